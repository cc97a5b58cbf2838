"""The bytes of an analysis' current selection, shared by the data scripts."""

# A selection larger than this is refused rather than copied into memory.
MAX_SELECTION = 256 * 1024 * 1024


def selected_bytes(analysis, limit=MAX_SELECTION):
    """The file bytes behind the current selection of `analysis`.

    Raises ValueError when nothing is selected, when the selection is larger
    than `limit`, or when part of it has no bytes in the file (memory that
    only the loaded program has, such as .bss).
    """
    selection = analysis.selection
    if selection is None or selection[1] <= selection[0]:
        raise ValueError("nothing is selected")
    start, end = selection
    size = end - start
    if size > limit:
        raise ValueError("the selection holds %d bytes, more than %d" % (size, limit))
    first = analysis.address_to_offset(start)
    last = analysis.address_to_offset(end - 1)
    if first is not None and last is not None and last - first == size - 1:
        data = analysis.read(first, size)
        if len(data) == size:
            return data
    # The selection crosses regions: each byte through the mapping.
    out = bytearray()
    for address in range(start, end):
        offset = analysis.address_to_offset(address)
        if offset is None:
            raise ValueError("the byte at %s is not in the file" % analysis.ppa(address))
        byte = analysis.read(offset, 1)
        if len(byte) != 1:
            raise ValueError("the byte at %s cannot be read" % analysis.ppa(address))
        out += byte
    return bytes(out)


def open_as_new_file(analysis, gui, data, stem, extension, kind):
    """Has the script view open `data` when the script ends, named `stem`
    "_at_" the selection's start as the program prints addresses, then
    `extension`; says so in the output."""
    name = "%s_at_%s%s" % (stem, analysis.ppa(analysis.selection[0], False, False), extension)
    gui.open_after(data, name)
    gui.print("%d bytes of a new %s file; %s opens when the script ends." % (len(data), kind, name), format=False)
