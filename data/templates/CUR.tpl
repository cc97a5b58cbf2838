{# Report of a CUR image. #}
{% include "image" %}
