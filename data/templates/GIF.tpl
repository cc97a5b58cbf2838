{# Report of a GIF image. #}
{% include "image" %}
