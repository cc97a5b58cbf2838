"""Lists the functions that the code analysis found.

Name: List functions
Category: Code
Author: Quorix
Icon: wxART_SYMBOLS_FN
Description: Every function of the file in address order: its address (a
    link that shows it), its size in bytes and its name.
"""

from scripts.utils.report import escape, link


def functions(analysis):
    """(address, size, name) of each function, in address order."""
    if not analysis.has_annotation("FUNC"):
        return []
    found = [(f.address, f.size, f.name or "") for f in analysis.get_annotation("FUNC")]
    return sorted(found)


def main(analysis, gui):
    found = functions(analysis)
    if not found:
        gui.print("No function found: the analysis recognised no code in this file.")
        return
    gui.print("%d functions" % len(found))
    for address, size, name in found:
        gui.print(link(analysis, address), "%8d" % size, escape(name))


if __name__ == "__main__":
    main(analysis, gui)  # noqa: F821 (the globals of a script run)
