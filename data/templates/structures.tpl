{# The format's structures as the parser placed them. #}
{% if structures %}
[block4] Structures [/block4]
{% for s in structures limit 60 %}
  {% if s.has_offset %}[fa]{{s.offset|hex}}[/fa]{% else %}[dim]-[/dim]{% endif %} {{s.name|cut:48}} [dim]{{s.size|size}}[/dim]
{% endfor %}

{% endif %}
