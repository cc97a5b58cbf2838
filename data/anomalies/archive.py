"""Damaged, encrypted or oversized archives, and links that leave them.

Each class is one anomaly (see pe_layout.py for how the engine runs them).
ctx.metadata(group, key) reads the file type's metadata ("" when absent);
ctx.files lists the entries: path, size, link (the target a link names, ""
for other entries), hard_link, and linked_path (where a link leads inside
the archive, None when it leads outside).
"""

CATEGORY_ARCHIVE = 4
CATEGORY_FILESYSTEM = 6

# Ratios real data never reaches: a compression bomb.
BOMB_SIZE = 64 << 20
BOMB_RATIO = 200


def is_container(ctx):
    return ctx.category in (CATEGORY_ARCHIVE, CATEGORY_FILESYSTEM)


class DamagedArchive:
    level = ERROR
    category = "Archive"

    def scan(self, ctx):
        error = ctx.metadata("Archive", "Listing error") if is_container(ctx) else ""
        if error:
            yield "The archive cannot be read to its end: " + error, [(0, ctx.size)]


class CompressionBomb:
    level = WARNING
    category = "Archive"

    def scan(self, ctx):
        if not is_container(ctx):
            return
        try:
            total = int(ctx.metadata("Archive", "Declared size") or 0)
        except ValueError:
            total = 0
        if total > BOMB_SIZE and ctx.size and total // ctx.size >= BOMB_RATIO:
            yield ("The entries unpack to %d MiB from %d bytes." % (total >> 20, ctx.size), [(0, ctx.size)])


class EncryptedEntries:
    level = TRACE
    category = "Archive"

    def scan(self, ctx):
        if is_container(ctx) and ctx.metadata("Archive", "Encrypted") == "yes":
            yield "Some entries are encrypted; opening them needs a password.", [(0, ctx.size)]


class LinkOutsideArchive:
    level = WARNING
    category = "Archive"

    def scan(self, ctx):
        # Unpacked as they are, such links write or read outside the folder
        # the archive goes to.
        if not is_container(ctx):
            return
        for f in ctx.files:
            if f.link and f.linked_path is None:
                kind = "hard" if f.hard_link else "symbolic"
                yield ("The %s link %s leads outside the archive, to %s." % (kind, f.path, f.link), [(0, ctx.size)])
