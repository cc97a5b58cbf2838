{% if files %}{% for f in files limit 1 %}
{% if files %}{% for f in files limit 2 %}
{% if files %}{% for f in files limit 3 %}
{% if files %}{% for f in files limit 4 %}
{% if files %}{% for f in files limit 5 %}
{% if files %}{% for f in files limit 6 %}
{% if files %}{% for f in files limit 7 %}
{% if files %}{% for f in files limit 8 %}
{% if files %}{% for f in files limit 9 %}
{% if files %}{% for f in files limit 10 %}
{% if files %}{% for f in files limit 11 %}
{% if files %}{% for f in files limit 12 %}
{% if files %}{% for f in files limit 13 %}
{% if files %}{% for f in files limit 14 %}
{% if files %}{% for f in files limit 15 %}
{% if files %}{% for f in files limit 16 %}
{% if files %}{% for f in files limit 17 %}
{% if files %}{% for f in files limit 18 %}
{% if files %}{% for f in files limit 19 %}
{% if files %}{% for f in files limit 20 %}
{% if files %}{% for f in files limit 21 %}
{% if files %}{% for f in files limit 22 %}
{% if files %}{% for f in files limit 23 %}
{% if files %}{% for f in files limit 24 %}
{% if files %}{% for f in files limit 25 %}
{% if files %}{% for f in files limit 26 %}
{% if files %}{% for f in files limit 27 %}
{% if files %}{% for f in files limit 28 %}
{% if files %}{% for f in files limit 29 %}
{% if files %}{% for f in files limit 30 %}
{% if files %}{% for f in files limit 31 %}
{% if files %}{% for f in files limit 32 %}
{% if files %}{% for f in files limit 33 %}
{% if files %}{% for f in files limit 34 %}
{% if files %}{% for f in files limit 35 %}
{% if files %}{% for f in files limit 36 %}
{% if files %}{% for f in files limit 37 %}
{% if files %}{% for f in files limit 38 %}
{% if files %}{% for f in files limit 39 %}
{% if files %}{% for f in files limit 40 %}
{% if files %}{% for f in files limit 41 %}
{% if files %}{% for f in files limit 42 %}
{% if files %}{% for f in files limit 43 %}
{% if files %}{% for f in files limit 44 %}
{% if files %}{% for f in files limit 45 %}
{% if files %}{% for f in files limit 46 %}
{% if files %}{% for f in files limit 47 %}
{% if files %}{% for f in files limit 48 %}
{% if files %}{% for f in files limit 49 %}
{% if files %}{% for f in files limit 50 %}
{{f.path|cut:20|pad:30}} {{f.size|size}}
{% endfor %}{% else %}none{% endif %}
{% endfor %}{% else %}none{% endif %}
{% endfor %}{% else %}none{% endif %}
{% endfor %}{% else %}none{% endif %}
{% endfor %}{% else %}none{% endif %}
{% endfor %}{% else %}none{% endif %}
{% endfor %}{% else %}none{% endif %}
{% endfor %}{% else %}none{% endif %}
{% endfor %}{% else %}none{% endif %}
{% endfor %}{% else %}none{% endif %}
{% endfor %}{% else %}none{% endif %}
{% endfor %}{% else %}none{% endif %}
{% endfor %}{% else %}none{% endif %}
{% endfor %}{% else %}none{% endif %}
{% endfor %}{% else %}none{% endif %}
{% endfor %}{% else %}none{% endif %}
{% endfor %}{% else %}none{% endif %}
{% endfor %}{% else %}none{% endif %}
{% endfor %}{% else %}none{% endif %}
{% endfor %}{% else %}none{% endif %}
{% endfor %}{% else %}none{% endif %}
{% endfor %}{% else %}none{% endif %}
{% endfor %}{% else %}none{% endif %}
{% endfor %}{% else %}none{% endif %}
{% endfor %}{% else %}none{% endif %}
{% endfor %}{% else %}none{% endif %}
{% endfor %}{% else %}none{% endif %}
{% endfor %}{% else %}none{% endif %}
{% endfor %}{% else %}none{% endif %}
{% endfor %}{% else %}none{% endif %}
{% endfor %}{% else %}none{% endif %}
{% endfor %}{% else %}none{% endif %}
{% endfor %}{% else %}none{% endif %}
{% endfor %}{% else %}none{% endif %}
{% endfor %}{% else %}none{% endif %}
{% endfor %}{% else %}none{% endif %}
{% endfor %}{% else %}none{% endif %}
{% endfor %}{% else %}none{% endif %}
{% endfor %}{% else %}none{% endif %}
{% endfor %}{% else %}none{% endif %}
{% endfor %}{% else %}none{% endif %}
{% endfor %}{% else %}none{% endif %}
{% endfor %}{% else %}none{% endif %}
{% endfor %}{% else %}none{% endif %}
{% endfor %}{% else %}none{% endif %}
{% endfor %}{% else %}none{% endif %}
{% endfor %}{% else %}none{% endif %}
{% endfor %}{% else %}none{% endif %}
{% endfor %}{% else %}none{% endif %}
{% endfor %}{% else %}none{% endif %}
