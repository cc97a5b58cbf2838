"""Malformed or suspicious layouts of PE files.

Each class is one anomaly, named as the anomaly list shows it. The engine
runs every class of this file that has a scan method: scan(ctx) yields
(description, [(file offset, size), ...]) for each occurrence. The class
attributes level (TRACE, ODD, WARNING or ERROR, set by the engine before
this file runs) and category describe the anomaly.

ctx.pe holds the PE headers read by the engine's bounded reader, or None
when the file is not a PE image.
"""

SCN_EXECUTE = 0x20000000
SCN_WRITE = 0x80000000
IMAGE_FILE_DLL = 0x2000


def hexa(value):
    return "0x%X" % value


def raw_start(section):
    # Loaders round the raw offset down to 512.
    return section.raw_offset & ~0x1FF


def entry_section(pe):
    """The section that holds the entry point, or None."""
    for s in pe.sections:
        span = max(s.virtual_size, s.raw_size)
        if s.virtual_address <= pe.entry_rva < s.virtual_address + span:
            return s
    return None


class PeHeaderInDosHeader:
    level = ODD
    category = "PE"

    def scan(self, ctx):
        pe = ctx.pe
        if pe and pe.pe_offset < 0x40:
            yield ("The PE header starts inside the DOS header (e_lfanew %s)." % hexa(pe.pe_offset),
                   [(0x3C, 4)])


class TooManySections:
    level = WARNING
    category = "PE"

    def scan(self, ctx):
        pe = ctx.pe
        if pe and pe.section_count > pe.max_sections:
            yield ("The header declares %d sections, more than loaders accept." % pe.section_count,
                   [(pe.pe_offset + 6, 2)])


class TruncatedSectionTable:
    level = ERROR
    category = "PE"

    def scan(self, ctx):
        pe = ctx.pe
        if pe and len(pe.sections) < min(pe.section_count, pe.max_sections):
            yield "The section table runs past the end of the file.", [(pe.pe_offset + 6, 2)]


class InvalidFileAlignment:
    level = ODD
    category = "PE"

    def scan(self, ctx):
        pe = ctx.pe
        if pe and pe.file_alignment and pe.file_alignment & (pe.file_alignment - 1):
            yield ("The file alignment %s is not a power of two." % hexa(pe.file_alignment),
                   [(pe.optional_offset + 36, 4)])


class EntryPointInWritableSection:
    level = WARNING
    category = "PE"

    def scan(self, ctx):
        pe = ctx.pe
        s = pe and entry_section(pe)
        if s and s.characteristics & SCN_WRITE and not s.characteristics & SCN_EXECUTE:
            yield ("The entry point lies in the writable, non-executable section %s." % s.name,
                   [(s.header_offset, 40)])


def stray_entry(pe):
    """Where an entry point that no section holds lies: "outside" (past the
    headers) or "headers"; None when a section holds it or there is none (a
    DLL may have the RVA 0)."""
    if entry_section(pe):
        return None
    if pe.entry_rva >= pe.size_of_headers:
        no_entry = pe.entry_rva == 0 and pe.characteristics & IMAGE_FILE_DLL
        return None if no_entry else "outside"
    return "headers" if pe.entry_rva != 0 else None


class EntryPointOutsideSections:
    level = WARNING
    category = "PE"

    def scan(self, ctx):
        pe = ctx.pe
        if pe and stray_entry(pe) == "outside":
            yield ("The entry point RVA %s lies in no section." % hexa(pe.entry_rva),
                   [(pe.optional_offset + 16, 4)])


class EntryPointInHeaders:
    level = WARNING
    category = "PE"

    def scan(self, ctx):
        pe = ctx.pe
        if pe and stray_entry(pe) == "headers":
            yield ("The entry point RVA %s lies in the headers." % hexa(pe.entry_rva),
                   [(pe.optional_offset + 16, 4)])


class SectionBeyondEndOfFile:
    level = ERROR
    category = "PE"

    def scan(self, ctx):
        pe = ctx.pe
        if not pe:
            return
        places = [(s.header_offset, 40) for s in pe.sections
                  if s.raw_size and raw_start(s) + s.raw_size > ctx.size]
        if places:
            yield ("Section data extends past the end of the file: the file is truncated or the "
                   "section table is forged.", places)


class WritableExecutableSection:
    level = WARNING
    category = "PE"

    def scan(self, ctx):
        pe = ctx.pe
        if not pe:
            return
        places = [(s.header_offset, 40) for s in pe.sections
                  if s.characteristics & SCN_EXECUTE and s.characteristics & SCN_WRITE]
        if places:
            yield "A section is both writable and executable, as unpacking stubs need.", places


class OverlappingSections:
    level = WARNING
    category = "PE"

    def scan(self, ctx):
        pe = ctx.pe
        if not pe:
            return
        places = []
        for i, s in enumerate(pe.sections):
            start = raw_start(s)
            for o in pe.sections[:i]:
                o_start = raw_start(o)
                if s.raw_size and o.raw_size and start < o_start + o.raw_size and o_start < start + s.raw_size:
                    places.append((s.header_offset, 40))
                    break
        if places:
            yield "The file data of two sections overlap.", places


class SizeOfImageTooSmall:
    level = ODD
    category = "PE"

    def scan(self, ctx):
        pe = ctx.pe
        if not pe or not pe.section_alignment:
            return
        last = max((s.virtual_address + max(s.virtual_size, s.raw_size) for s in pe.sections), default=0)
        if last > pe.size_of_image:
            yield ("SizeOfImage %s is below the end of the last section %s." % (hexa(pe.size_of_image), hexa(last)),
                   [(pe.optional_offset + 56, 4)])


class InvalidChecksum:
    level = ODD
    category = "PE"

    def scan(self, ctx):
        pe = ctx.pe
        if not pe or pe.checksum == 0:
            return
        actual = ctx.pe_checksum()
        if actual != pe.checksum:
            yield ("The header checksum %s does not match the file (%s)." % (hexa(pe.checksum), hexa(actual)),
                   [(pe.checksum_offset, 4)])


class TimestampInFuture:
    level = ODD
    category = "PE"

    def scan(self, ctx):
        pe = ctx.pe
        if pe and ctx.now + 86400 < pe.timestamp < 0xFFFFFFFF:
            yield "The link time stamp lies in the future.", [(pe.pe_offset + 8, 4)]


class Overlay:
    level = TRACE
    category = "PE"

    def scan(self, ctx):
        pe = ctx.pe
        if not pe or not pe.sections:
            return
        end = pe.raw_end()
        # The certificate table is addressed by file offset and may follow
        # the sections.
        if len(pe.directories) > 4:
            rva, size = pe.directories[4]
            if rva and size and rva >= end:
                end = max(end, rva + size)
        if end < ctx.size:
            yield ("%d bytes follow the last section (overlay)." % (ctx.size - end), [(end, ctx.size - end)])
