"""The sections of the file with the entropy of their bytes.

Name: Sections with entropy
Category: Entropy
Author: Quorix
Icon: wxART_STRUCTURES
Description: Every mapped region (the sections of an executable) with its
    address (a link that shows it), its size, the file bytes behind it and
    their entropy in bits per byte; regions that look packed or encrypted
    are marked.
"""

from scripts.utils.measure import region_entropy
from scripts.utils.report import escape, link

# Entropy from which a region's bytes look compressed or encrypted, and the
# fewest bytes for which that says anything.
PACKED_ENTROPY = 7.2
PACKED_MIN_BYTES = 512


def file_bytes(analysis, start, size):
    """(offset, count) of the file bytes behind a region: the region's
    first bytes are backed by the file, the rest (zero-filled memory) is
    not."""
    first = analysis.address_to_offset(start)
    if first is None or size == 0:
        return None, 0
    low, high = 1, size  # the first `low` bytes are backed
    while low < high:
        middle = (low + high + 1) // 2
        if analysis.address_to_offset(start + middle - 1) == first + middle - 1:
            low = middle
        else:
            high = middle - 1
    return first, low


def sections(analysis, idle=None):
    """(address, size, name, file byte count, entropy or None) of each
    region, in address order."""
    if not analysis.has_annotation("MAPP"):
        return []
    found = []
    for region in analysis.get_annotation("MAPP"):
        offset, count = file_bytes(analysis, region.address, region.size)
        value = region_entropy(analysis, offset, count, idle) if count else None
        found.append((region.address, region.size, region.name or "", count, value))
    return sorted(found)


def main(analysis, gui):
    found = sections(analysis, gui.idle)
    if not found:
        gui.print("The file has no mapped region.")
        return
    gui.print("address   size  file bytes  entropy  name")
    for address, size, name, count, value in found:
        shown = "   -   " if value is None else "%7.2f" % value
        mark = ""
        if value is not None and value >= PACKED_ENTROPY and count >= PACKED_MIN_BYTES:
            mark = "  [warning]packed or encrypted?[/warning]"
        gui.print(link(analysis, address), "%8d" % size, "%10d" % count, shown, escape(name) + mark)


if __name__ == "__main__":
    main(analysis, gui)  # noqa: F821 (the globals of a script run)
