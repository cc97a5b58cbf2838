{# Report of a PE file. Names come from the file: they are escaped. #}
[block0] {{type.name}} [/block0] [dim]{{type.architecture}}, image base[/dim] [va]{{type.image_base|hex}}[/va]{% if type.entry %} [dim]entry point[/dim] [va]{{type.entry|hex}}[/va] [dim]rva[/dim] [rva]{{type.entry_rva|hex}}[/rva]{% endif %}

{% include "sections" %}
{% if exports %}
[block2] Exports [/block2]
{% for e in exports limit 100 %}
  {% if e.has_va %}[va]{{e.va|hex}}[/va] {% endif %}{{e.name}}
{% endfor %}

{% endif %}
{% if imports %}
[block3] Imports [/block3]
{% for i in imports limit 200 %}
  {% if i.has_va %}[va]{{i.va|hex}}[/va] {% endif %}{{i.name}}
{% endfor %}

{% endif %}
{% include "structures" %}
