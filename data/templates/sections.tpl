{# The regions of the address mapping, with their entropy. #}
{% if sections %}
[block1] Sections [/block1]
[dim]  name          virtual address     raw offset   size         rights  entropy[/dim]
{% for s in sections limit 200 %}
  {{s.name|cut:12|pad:12}}  {% if s.has_va %}[va]{{s.va|hex}}[/va]{% else %}[dim]-[/dim]{% endif %}  {% if s.file_size %}[fa]{{s.offset|hex}}[/fa]{% else %}[dim]-[/dim]{% endif %}  {{s.size|size|pad:11}}  {{s.rights}}  {% if s.has_entropy %}[ent-{{s.entropy|shade}}:{{s.entropy}}]  [/ent-{{s.entropy|shade}}] {{s.entropy}}/255{% endif %}
{% endfor %}

{% endif %}
