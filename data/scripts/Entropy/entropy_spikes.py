"""Finds the runs of high-entropy bytes and the strings around them.

Name: High-entropy blocks and nearby strings
Category: Entropy
Author: Quorix
Icon: wxART_CRYPT
Description: The runs of file blocks whose entropy is high (compressed or
    encrypted data, embedded keys, packed code), each with its place (a
    link that shows it), its mean entropy and the strings just before,
    inside and just after it: a name or a key often sits next to the data.
"""

from scripts.utils.measure import byte_counts, entropy
from scripts.utils.report import escape, link, report_progress

BLOCK = 4096
# A last block shorter than this is not judged.
MIN_BLOCK = 1024
HIGH_ENTROPY = 7.2
# How far before and after a run strings are looked for, and how many are
# shown per run.
NEAR = 1024
MAX_STRINGS = 20


def spikes(analysis, gui=None):
    """[(offset, size, mean entropy)] of the runs of high-entropy blocks,
    in file order."""
    size = analysis.file.size
    runs = []
    current = None
    for offset in range(0, size, BLOCK):
        data = analysis.read(offset, BLOCK)
        value = entropy(byte_counts(data)) if len(data) >= MIN_BLOCK else 0.0
        if value >= HIGH_ENTROPY:
            if current and current[0] + current[1] == offset:
                current[1] += len(data)
                current[2].append(value)
            else:
                current = [offset, len(data), [value]]
                runs.append(current)
        if gui is not None and offset // BLOCK % 64 == 0:
            report_progress(gui, offset, size)
    return [(o, n, sum(values) / len(values)) for o, n, values in runs]


def strings_near(analysis, start, end):
    """(address, text) of the strings that meet [start - NEAR, end + NEAR)
    (analysis addresses), at most MAX_STRINGS, and how many there are."""
    if not analysis.has_annotation("STR"):
        return [], 0
    strings = analysis.get_annotation("STR")
    found = []
    seen = set()
    # Strings may overlap: the place looked at only moves forward, and a
    # string met twice counts once.
    position = max(0, start - NEAR)
    while position < end + NEAR:
        s = strings.find_or_next(position)
        if s is None or s.address >= end + NEAR:
            break
        position = max(position + 1, s.address + s.size)
        if (s.address, s.size) in seen:
            continue
        seen.add((s.address, s.size))
        if len(found) < MAX_STRINGS:
            found.append((s.address, s.name or ""))
    return found, len(seen)


def main(analysis, gui):
    runs = spikes(analysis, gui)
    if not runs:
        gui.print("No run of high-entropy bytes (%.1f bits per byte or more) in the file." % HIGH_ENTROPY)
        return
    for offset, size, value in runs:
        start = analysis.offset_to_address(offset)
        last = analysis.offset_to_address(offset + size - 1)
        where = link(analysis, start) if start is not None else "file offset %x" % offset
        gui.print("%d bytes at" % size, where, "entropy %.2f" % value)
        if start is None or last is None:
            continue
        near, count = strings_near(analysis, start, last + 1)
        for address, text in near:
            gui.print("   ", link(analysis, address), escape(text))
        if count > len(near):
            gui.print("    ... and %d more strings" % (count - len(near)))


if __name__ == "__main__":
    main(analysis, gui)  # noqa: F821 (the globals of a script run)
