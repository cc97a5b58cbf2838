"""Finds the strings that tell what a file reaches out to.

Name: Interesting strings
Category: Strings
Author: Quorix
Icon: wxART_VIEW_STR
Description: The strings of the file that look like URLs, IP addresses,
    e-mail addresses, registry keys, file paths or shell commands, grouped
    by kind, each with its address (a link that shows it).
"""

import re

from scripts.utils.report import escape, link, report_progress

# The kinds in the order they are shown; a string counts for the first kind
# it matches.
KINDS = [
    ("URLs", re.compile(r"\b(?:https?|ftp)://[^\s\"'<>]+", re.IGNORECASE)),
    ("IP addresses", re.compile(r"(?<![\d.])(?:(?:25[0-5]|2[0-4]\d|1?\d?\d)\.){3}(?:25[0-5]|2[0-4]\d|1?\d?\d)(?![\d.])")),
    ("E-mail addresses", re.compile(r"\b[\w.+-]+@[\w-]+(?:\.[\w-]+)*\.[a-z]{2,}\b", re.IGNORECASE)),
    ("Registry keys", re.compile(r"\b(?:HKEY_[A-Z_]+|HKLM|HKCU|HKCR)\b|\\CurrentVersion\\", re.IGNORECASE)),
    ("Shell commands", re.compile(r"\b(?:cmd(?:\.exe)?\s+/c|powershell|rundll32|regsvr32|schtasks|vssadmin|wmic|"
                                  r"/bin/(?:ba)?sh|bash\s+-c|wget\s|curl\s|chmod\s|crontab)\b", re.IGNORECASE)),
    ("File paths", re.compile(r"\b[a-z]:\\|%[a-z_]+%\\|\\\\[\w.$-]+\\|(?:^|\s)/(?:bin|etc|tmp|usr|dev|proc|var|home)/",
                              re.IGNORECASE)),
]
# Strings shown per kind; the rest are counted.
MAX_PER_KIND = 200


def classify(text):
    """The name of the first kind that the text matches, or None."""
    for name, pattern in KINDS:
        if pattern.search(text):
            return name
    return None


def interesting_strings(analysis, gui=None):
    """{kind: [(address, text)]} for the strings of the analysis."""
    found = {name: [] for name, _ in KINDS}
    if not analysis.has_annotation("STR"):
        return found
    strings = analysis.get_annotation("STR")
    total = len(strings)
    for index, s in enumerate(strings):
        kind = classify(s.name or "")
        if kind:
            found[kind].append((s.address, s.name))
        if gui is not None and index % 4096 == 0:
            report_progress(gui, index, total)
    return found


def main(analysis, gui):
    found = interesting_strings(analysis, gui)
    if not any(found.values()):
        gui.print("No interesting string found.")
        return
    for kind, entries in found.items():
        if not entries:
            continue
        gui.print("%s (%d)" % (kind, len(entries)))
        for address, text in entries[:MAX_PER_KIND]:
            gui.print("   ", link(analysis, address), escape(text))
        if len(entries) > MAX_PER_KIND:
            gui.print("    ... and %d more" % (len(entries) - MAX_PER_KIND))


if __name__ == "__main__":
    main(analysis, gui)  # noqa: F821 (the globals of a script run)
