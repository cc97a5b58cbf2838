"""Malformed or suspicious layouts of ELF files.

Each class is one anomaly (see pe_layout.py for how the engine runs them).
ctx.elf holds the ELF headers read by the engine's bounded reader, or None
when the file is not an ELF file.
"""

PT_LOAD = 1
PF_X = 1
PF_W = 2
SHT_NULL = 0
SHT_NOBITS = 8
ET_EXEC = 2
ET_DYN = 3


def hexa(value):
    return "0x%X" % value


def end(offset, size):
    """offset + size, saturated like the engine's 64-bit sums."""
    return min(offset + size, 0xFFFFFFFFFFFFFFFF)


def loads(elf):
    """(place of the program header, segment) of each PT_LOAD segment."""
    for i, s in enumerate(elf.segments):
        if s.type == PT_LOAD:
            yield (elf.ph_offset + i * elf.ph_entry_size, elf.ph_entry_size), s


class ProgramHeadersBeyondEndOfFile:
    level = ERROR
    category = "ELF"

    def scan(self, ctx):
        elf = ctx.elf
        if elf and elf.ph_count and end(elf.ph_offset, elf.ph_count * elf.ph_entry_size) > ctx.size:
            yield ("The program header table runs past the end of the file.",
                   [(32 if elf.is64 else 28, 8 if elf.is64 else 4)])


class SectionHeadersBeyondEndOfFile:
    level = ERROR
    category = "ELF"

    def scan(self, ctx):
        elf = ctx.elf
        if elf and elf.sh_count and end(elf.sh_offset, elf.sh_count * elf.sh_entry_size) > ctx.size:
            yield ("The section header table runs past the end of the file.",
                   [(40 if elf.is64 else 32, 8 if elf.is64 else 4)])


class NoSectionHeaders:
    level = ODD
    category = "ELF"

    def scan(self, ctx):
        elf = ctx.elf
        if elf and elf.sh_count == 0 and elf.type in (ET_EXEC, ET_DYN):
            yield "The file has no section headers (stripped or packed).", [(60 if elf.is64 else 48, 2)]


class InvalidSectionNameTable:
    level = ODD
    category = "ELF"

    def scan(self, ctx):
        elf = ctx.elf
        if elf and elf.sh_count and elf.sh_count <= elf.sh_string_index < 0xFF00:
            yield ("The section name table index %d names no section." % elf.sh_string_index,
                   [(62 if elf.is64 else 50, 2)])


class InvalidHeaderEntrySize:
    level = WARNING
    category = "ELF"

    def scan(self, ctx):
        elf = ctx.elf
        if not elf:
            return
        ph_entry, sh_entry = (56, 64) if elf.is64 else (32, 40)
        if (elf.ph_count and elf.ph_entry_size < ph_entry) or (elf.sh_count and elf.sh_entry_size < sh_entry):
            yield "A header table declares entries smaller than the format's.", [(54 if elf.is64 else 42, 2)]


class EntryPointOutsideSegments:
    level = WARNING
    category = "ELF"

    def scan(self, ctx):
        elf = ctx.elf
        if not elf or elf.entry == 0:
            return
        segments = [s for _, s in loads(elf)]
        if segments and not any(s.flags & PF_X and s.vaddr <= elf.entry < s.vaddr + s.mem_size for s in segments):
            yield ("The entry point %s lies in no executable segment." % hexa(elf.entry),
                   [(24, 8 if elf.is64 else 4)])


class SegmentBeyondEndOfFile:
    level = ERROR
    category = "ELF"

    def scan(self, ctx):
        elf = ctx.elf
        places = [where for where, s in (loads(elf) if elf else []) if end(s.offset, s.file_size) > ctx.size]
        if places:
            yield "Segment data extends past the end of the file: the file is truncated.", places


class WritableExecutableSegment:
    level = WARNING
    category = "ELF"

    def scan(self, ctx):
        places = [where for where, s in (loads(ctx.elf) if ctx.elf else []) if s.flags & PF_X and s.flags & PF_W]
        if places:
            yield "A loaded segment is both writable and executable.", places


class SegmentFileSizeAboveMemorySize:
    level = ODD
    category = "ELF"

    def scan(self, ctx):
        places = [where for where, s in (loads(ctx.elf) if ctx.elf else []) if s.file_size > s.mem_size]
        if places:
            yield "A loaded segment holds more file bytes than it maps.", places


class SectionBeyondEndOfFile:
    level = ERROR
    category = "ELF"

    def scan(self, ctx):
        elf = ctx.elf
        if not elf:
            return
        places = [(elf.sh_offset + i * elf.sh_entry_size, elf.sh_entry_size)
                  for i, s in enumerate(elf.sections)
                  if s.type not in (SHT_NOBITS, SHT_NULL) and end(s.offset, s.size) > ctx.size]
        if places:
            yield "Section data extends past the end of the file.", places
