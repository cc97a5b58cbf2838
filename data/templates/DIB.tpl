{# Report of a DIB image. #}
{% include "image" %}
