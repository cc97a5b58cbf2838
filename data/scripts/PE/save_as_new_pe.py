"""Encapsulate in new PE file: the selected bytes as the code of a new,
minimal PE program.

The new file has one section, ".text" (code, readable and executable), that
holds the bytes at its start; the entry point is the first byte. The
machine follows the analysed file's architecture (x86 when it has none):
PE32 for 32-bit machines, PE32+ for 64-bit ones.

build_pe(code, architecture) answers the file's bytes; run(analysis) builds
it from the analysis' current selection.

Run as a script, it opens the new file when the script ends.

Name: Encapsulate selection in new PE file
Category: Selection
Author: Quorix
Icon: wxART_EXECUTABLE_FILE
Description: The selected bytes as the code of a new, minimal PE
    executable whose entry point is their first byte, opened as a new file
    when the script ends.
"""

import struct

from scripts.utils.alignment import align
from scripts.utils.selection import open_as_new_file, selected_bytes

# Engine architecture numbers to (machine, 64-bit).
_MACHINES = {
    1: (0x014C, False),   # x86
    2: (0x8664, True),    # amd64
    3: (0x01C4, False),   # ARM (Thumb-2)
    4: (0xAA64, True),    # ARM64
    20: (0x01C4, False),  # ARM in the Thumb state
}

FILE_ALIGNMENT = 0x200
SECTION_ALIGNMENT = 0x1000
HEADERS_SIZE = 0x200


def build_pe(code, architecture=1):
    """A PE program whose single section holds `code`, entry at its start."""
    if not code:
        raise ValueError("nothing to encapsulate: the selection is empty")
    machine, wide = _MACHINES.get(architecture, _MACHINES[1])
    image_base = 0x140000000 if wide else 0x400000
    raw_size = align(len(code), FILE_ALIGNMENT)
    virtual_size = align(len(code), SECTION_ALIGNMENT)
    text_rva = SECTION_ALIGNMENT
    size_of_image = text_rva + virtual_size

    dos = bytearray(0x40)
    dos[0:2] = b"MZ"
    struct.pack_into("<I", dos, 0x3C, 0x40)

    optional_size = 0xF0 if wide else 0xE0
    characteristics = 0x0002 | (0x0020 if wide else 0x0100)  # executable; large addresses or 32-bit
    coff = struct.pack("<HHIIIHH", machine, 1, 0, 0, 0, optional_size, characteristics)

    if wide:
        optional = struct.pack("<HBBIIIII", 0x20B, 14, 0, raw_size, 0, 0, text_rva, text_rva)
        optional += struct.pack("<Q", image_base)
    else:
        optional = struct.pack("<HBBIIIIII", 0x10B, 14, 0, raw_size, 0, 0, text_rva, text_rva, 0)
        optional += struct.pack("<I", image_base)
    optional += struct.pack("<IIHHHHHHIIII", SECTION_ALIGNMENT, FILE_ALIGNMENT, 6, 0, 0, 0, 6, 0, 0,
                            size_of_image, HEADERS_SIZE, 0)
    # Console subsystem; NX and dynamic-base compatible.
    optional += struct.pack("<HH", 3, 0x0140)
    stack = struct.pack("<QQQQ", 0x100000, 0x1000, 0x100000, 0x1000) if wide else \
        struct.pack("<IIII", 0x100000, 0x1000, 0x100000, 0x1000)
    optional += stack + struct.pack("<II", 0, 16) + bytes(16 * 8)
    assert len(optional) == optional_size

    section = struct.pack("<8sIIIIIIHHI", b".text", len(code), text_rva, raw_size, HEADERS_SIZE, 0, 0, 0, 0,
                          0x60000020)

    headers = bytes(dos) + b"PE\0\0" + coff + optional + section
    assert len(headers) <= HEADERS_SIZE
    headers += bytes(HEADERS_SIZE - len(headers))
    return headers + bytes(code) + bytes(raw_size - len(code))


def run(analysis):
    """The new PE file around the current selection of `analysis`."""
    return build_pe(selected_bytes(analysis), analysis.filetype.architecture)


def main(analysis, gui):
    open_as_new_file(analysis, gui, run(analysis), "new_pe", ".exe", "PE")


if __name__ == "__main__":
    main(analysis, gui)  # noqa: F821 (the globals of a script run)
