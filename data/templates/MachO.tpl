{# Report of a Mach-O file. #}
[block0] {{type.name}} [/block0] [dim]{{type.architecture}}[/dim]{% if type.entry %} [dim]entry point[/dim] [va]{{type.entry|hex}}[/va]{% endif %}

{% include "sections" %}
{% if exports %}
[block2] Exported symbols [/block2]
{% for e in exports limit 100 %}
  {% if e.has_va %}[va]{{e.va|hex}}[/va] {% endif %}{{e.name}}
{% endfor %}

{% endif %}
{% if imports %}
[block3] Imported symbols [/block3]
{% for i in imports limit 200 %}
  {% if i.has_va %}[va]{{i.va|hex}}[/va] {% endif %}{{i.name}}
{% endfor %}

{% endif %}
{% include "structures" %}
