"""The ready-made scripts of the data folders, for the script lister.

get_scripts(data_dir, user_dir) walks the folder "scripts" of both folders
and describes every script as an 8-item tuple:

    (path, name, size, category, origin, author, description, icon)

origin is "data" or "user". A user script with the same place under
"scripts" as a data script replaces it, as every data file of the user
folder does. The list is sorted by category, then by name.

A script describes itself in its module docstring, one "Key: value" line
per item, anywhere in the docstring:

    \"\"\"Finds the functions of the file.

    Name: List functions
    Category: Code
    Author: Quorix
    Icon: wxART_SYMBOLS_FN
    Description: Every function with its address (a link), size and name.
    \"\"\"

A Description may go on over the following lines when they are indented.
Every item is optional: the name defaults to the file's name without
".py", the category to the script's folder under "scripts" (empty at the
top), the description to the docstring's first paragraph, the icon to
wxART_VIEW_SCRIPT. An icon that is not an art id ("wxART_" and capitals)
is replaced by the default.

Not listed: the folders named "utils" (helper modules that scripts import,
not meant to be run), files and folders whose names begin with "_" or ".",
anything but regular files (named pipes, devices), and files that cannot be
read as UTF-8 text.
"""

import ast
import codecs
import os
import re

import userfiles

DEFAULT_ICON = "wxART_VIEW_SCRIPT"
HELPER_FOLDERS = ("utils",)
# The docstring is looked for in the head of a file only: a script's
# header is short, and a huge file must not be read whole for it.
HEAD_SIZE = 64 * 1024

_KEYS = ("name", "category", "author", "icon", "description")
_KEY_LINE = re.compile(r"^\s*(%s)\s*:\s*(.*)$" % "|".join(_KEYS), re.IGNORECASE)
_ICON = re.compile(r"^wxART_[A-Z0-9_]+$")


def _docstring(text):
    """The module docstring at the head of a script, or "" when it has none.
    Only the docstring's literal is parsed: the rest of the head may be cut
    in the middle of a statement."""
    match = re.match(r'\s*(#[^\n]*\n\s*)*[rRuU]?("""|\'\'\')(.*?)\2', text, re.DOTALL)
    if not match:
        return ""
    try:
        module = ast.parse(match.group(0).lstrip())
    except (SyntaxError, ValueError):
        return ""
    return ast.get_docstring(module) or ""


def parse_header(docstring):
    """The items of a docstring's "Key: value" lines, keys in lower case."""
    items = {}
    key = None
    for line in docstring.splitlines():
        match = _KEY_LINE.match(line)
        if match:
            key = match.group(1).lower()
            items[key] = match.group(2).strip()
        elif key == "description" and line[:1].isspace() and line.strip():
            items[key] += " " + line.strip()
        else:
            key = None
    return items


def _first_paragraph(docstring):
    return " ".join(docstring.split("\n\n", 1)[0].split())


def describe(path, category, origin):
    """The tuple of one script, or None when it cannot be read."""
    try:
        # Regular files only: a named pipe would block the lister for ever.
        head, size = userfiles.read_head(path, HEAD_SIZE)
        # A head cut inside a character keeps the character's start back.
        text = codecs.getincrementaldecoder("utf-8")().decode(head, final=len(head) < HEAD_SIZE)
    except (OSError, UnicodeDecodeError):
        return None
    docstring = _docstring(text)
    items = parse_header(docstring)
    name = items.get("name") or os.path.splitext(os.path.basename(path))[0]
    icon = items.get("icon", "")
    if not _ICON.match(icon):
        icon = DEFAULT_ICON
    description = items["description"] if "description" in items else _first_paragraph(docstring)
    return (path, name, size, items.get("category", category), origin, items.get("author", ""), description, icon)


def _walk(root):
    """(relative path, full path) of the script files under root."""
    for folder, folders, files in os.walk(root):
        folders[:] = sorted(d for d in folders if not d.startswith(("_", ".")) and d not in HELPER_FOLDERS)
        for name in sorted(files):
            if name.endswith(".py") and not name.startswith(("_", ".")):
                path = os.path.join(folder, name)
                yield os.path.relpath(path, root), path


def get_scripts(data_dir, user_dir):
    """The scripts of both folders as 8-item tuples (see the top of this
    file). An empty or missing folder adds nothing."""
    found = {}
    for base, origin in ((data_dir, "data"), (user_dir, "user")):
        if not base:
            continue
        root = os.path.join(base, "scripts")
        for relative, path in _walk(root):
            category = os.path.dirname(relative).replace(os.sep, "/")
            entry = describe(path, category, origin)
            if entry is not None:
                found[relative] = entry
    return sorted(found.values(), key=lambda e: (e[3].lower(), e[1].lower(), e[0]))
