{# Report of a container: its members open as files of their own. #}
[block0] {{type.name}} [/block0] [dim]{{type.category}}[/dim]

{% if files %}
[block1] Files [/block1]
{% for f in files limit 500 %}
  [vfile]{{f.path}}[/vfile] [dim]{{f.size|size}}{% if f.method %}, {{f.method}}{% endif %}{% if f.date %}, {{f.date}}{% endif %}[/dim]
{% endfor %}
{% else %}
[dim]no file listed[/dim]
{% endif %}
