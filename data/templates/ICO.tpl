{# Report of a ICO image. #}
{% include "image" %}
