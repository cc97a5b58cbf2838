{# Report of a BMP image. #}
{% include "image" %}
