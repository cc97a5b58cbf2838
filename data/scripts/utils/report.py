"""What the shipped scripts print in the output pane: addresses as links and
text from the analysed file made safe for the pane's markup."""

# Longest text of the file shown on one line.
MAX_TEXT = 160


def link(analysis, address):
    """The address as a link of the output pane: its virtual address when it
    has one (as the views show addresses), else the analysis address."""
    va = analysis.address_to_va(address)
    if va is None:
        return "[ea]%x[/ea]" % address
    return "[va]%x[/va]" % va


def escape(text, limit=MAX_TEXT):
    """Text of the file as one line of plain text: characters that are not
    printable become escapes, "[" no longer opens a markup tag, and a text
    longer than `limit` characters is cut with "..."."""
    text = str(text)
    cut = len(text) > limit
    text = text[:limit]
    out = []
    for c in text:
        if c.isprintable():
            out.append("\\[" if c == "[" else c)
        elif ord(c) < 0x100:
            out.append("\\x%02x" % ord(c))
        else:
            out.append("\\u%04x" % ord(c) if ord(c) < 0x10000 else "\\U%08x" % ord(c))
    return "".join(out) + ("..." if cut else "")


def report_progress(gui, done, total):
    """Progress of `done` out of `total` on the pane's 0..255 scale."""
    if total > 0:
        gui.progress(min(255, done * 255 // total))
