#!/usr/bin/env python3
"""Checks that the built program holds every preview kind of the source tree.

Each preview registers itself from its own source file
(`PreviewRegistration<Class>` in gui/previews/*.cpp), which nothing else in
the program names, so a linker that leaves out an unreferenced object file
drops the kind without a word. The registration's factory is a function of
its own, so the kind is in the program exactly when that function's symbol
is. Usage: previews_linked.py PROGRAM SOURCE_ROOT"""
import glob
import os
import re
import subprocess
import sys

program, source_root = sys.argv[1], sys.argv[2]

registered = set()
for path in glob.glob(os.path.join(source_root, "gui", "previews", "*.cpp")):
    with open(path, encoding="utf-8") as source:
        registered.update(re.findall(r"\bPreviewRegistration<(\w+)>\s+\w+\s*\(", source.read()))
if not registered:
    sys.exit("no preview registration found under gui/previews")

symbols = subprocess.run(["nm", "--demangle", program], capture_output=True, text=True, check=True).stdout
linked = set(re.findall(r"\bPreviewRegistration<(\w+)>::PreviewRegistration\(", symbols))

missing = sorted(registered - linked)
if missing:
    sys.exit("the program lacks the preview kinds: " + ", ".join(missing))
print(f"all {len(registered)} preview kinds linked")
