"""Encapsulate in new ELF file: the selected bytes as the code of a new,
minimal ELF executable.

The new file has one loadable segment (readable and executable) that maps
the whole file, a ".text" section over the bytes and the section-name table;
the entry point is the first byte. The machine follows the analysed file's
architecture (x86-64 when it has none): ELF32 for 32-bit machines, ELF64
for 64-bit ones, little-endian.

build_elf(code, architecture) answers the file's bytes; run(analysis)
builds it from the analysis' current selection.

Run as a script, it opens the new file when the script ends.

Name: Encapsulate selection in new ELF file
Category: Selection
Author: Quorix
Icon: wxART_EXECUTABLE_FILE
Description: The selected bytes as the code of a new, minimal ELF
    executable whose entry point is their first byte, opened as a new file
    when the script ends.
"""

import struct

from scripts.utils.alignment import align
from scripts.utils.selection import open_as_new_file, selected_bytes

# Engine architecture numbers to (e_machine, 64-bit).
_MACHINES = {
    1: (3, False),     # x86
    2: (62, True),     # x86-64
    3: (40, False),    # ARM
    4: (183, True),    # AArch64
    11: (243, False),  # RISC-V 32
    12: (243, True),   # RISC-V 64
    20: (40, False),   # ARM in the Thumb state
}

BASE = 0x400000
CODE_ALIGNMENT = 16


def build_elf(code, architecture=2):
    """An ELF executable whose single segment holds `code`, entry at its start."""
    if not code:
        raise ValueError("nothing to encapsulate: the selection is empty")
    machine, wide = _MACHINES.get(architecture, _MACHINES[2])
    ehsize, phsize, shsize = (64, 56, 64) if wide else (52, 32, 40)
    code_offset = align(ehsize + phsize, CODE_ALIGNMENT)
    names = b"\0.text\0.shstrtab\0"
    names_offset = code_offset + len(code)
    sh_offset = align(names_offset + len(names), 8)
    file_size = code_offset + len(code)
    entry = BASE + code_offset
    if wide:
        header = struct.pack("<4sBBBBB7sHHIQQQIHHHHHH", b"\x7fELF", 2, 1, 1, 0, 0, bytes(7), 2, machine, 1,
                             entry, ehsize, sh_offset, 0, ehsize, phsize, 1, shsize, 3, 2)
        program = struct.pack("<IIQQQQQQ", 1, 5, 0, BASE, BASE, file_size, file_size, 0x1000)
    else:
        header = struct.pack("<4sBBBBB7sHHIIIIIHHHHHH", b"\x7fELF", 1, 1, 1, 0, 0, bytes(7), 2, machine, 1,
                             entry, ehsize, sh_offset, 0, ehsize, phsize, 1, shsize, 3, 2)
        program = struct.pack("<IIIIIIII", 1, 0, BASE, BASE, file_size, file_size, 5, 0x1000)

    def section(name, kind, flags, address, offset, size, alignment):
        if wide:
            return struct.pack("<IIQQQQIIQQ", name, kind, flags, address, offset, size, 0, 0, alignment, 0)
        return struct.pack("<IIIIIIIIII", name, kind, flags, address, offset, size, 0, 0, alignment, 0)

    sections = section(0, 0, 0, 0, 0, 0, 0)
    sections += section(1, 1, 0x6, entry, code_offset, len(code), CODE_ALIGNMENT)  # PROGBITS, alloc + exec
    sections += section(7, 3, 0, 0, names_offset, len(names), 1)                  # STRTAB

    out = bytearray(header + program)
    out += bytes(code_offset - len(out))
    out += bytes(code)
    out += names
    out += bytes(sh_offset - len(out))
    out += sections
    return bytes(out)


def run(analysis):
    """The new ELF file around the current selection of `analysis`."""
    return build_elf(selected_bytes(analysis), analysis.filetype.architecture)


def main(analysis, gui):
    open_as_new_file(analysis, gui, run(analysis), "new_elf", ".elf", "ELF")


if __name__ == "__main__":
    main(analysis, gui)  # noqa: F821 (the globals of a script run)
