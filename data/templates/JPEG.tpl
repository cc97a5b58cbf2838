{# Report of a JPEG image. #}
{% include "image" %}
