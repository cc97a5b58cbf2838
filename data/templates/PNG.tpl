{# Report of a PNG image. #}
{% include "image" %}
