{# Report of an image file: its structures and what follows them. #}
[block0] {{type.name}} [/block0] [dim]image, {{file.size|size}}[/dim]

{% include "structures" %}
{% include "sections" %}
