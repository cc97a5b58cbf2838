"""Opens the selected bytes as a new file.

Name: Open selection as new file
Category: Selection
Author: Quorix
Icon: wxART_FILE_OPEN_NEW
Description: Copies the selected bytes (an embedded file, a decoded
    payload) into a new file that opens in its own tab when the script
    ends, named after the selection's start and end.
"""

from scripts.utils.selection import selected_bytes


def carve(analysis):
    """(bytes, name) of the new file."""
    data = selected_bytes(analysis)  # refuses an empty selection
    start, end = analysis.selection
    first, last = analysis.address_to_va(start), analysis.address_to_va(end - 1)
    if first is None or last is None:
        first, last = start, end - 1
    return data, "carved_%x-%x.bin" % (first, last + 1)


def main(analysis, gui):
    data, name = carve(analysis)
    gui.open_after(data, name)
    gui.print("%d bytes open as %s when the script ends." % (len(data), name))


if __name__ == "__main__":
    main(analysis, gui)  # noqa: F821 (the globals of a script run)
