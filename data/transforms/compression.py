"""zlib, gzip, bzip2 and xz/lzma compression.

The decompressors never hold more than max_output bytes of output (plus one
that tells it is exceeded): a small hostile input can expand a thousandfold.
Concatenated streams (gzip members, bzip2 and xz streams) are decompressed
one after the other, as the command-line tools do.
"""

import bz2
import gzip
import lzma
import zlib

from .base import Transform


def _check_level(level, lowest, highest):
    if not lowest <= level <= highest:
        raise ValueError("the level must be %d to %d, not %d" % (lowest, highest, level))


class _Inflate(Transform):
    """Shared by the zlib and gzip decompressors."""

    wbits = zlib.MAX_WBITS
    label = "zlib"

    def room(self, produced):
        """The most output the next call may give: one byte past the guard, or 0 (unbounded)."""
        return self.max_output - produced + 1 if self.max_output else 0

    def run(self, data: bytes):
        out = bytearray()
        pending = bytes(data)
        while True:
            stream = zlib.decompressobj(self.wbits)
            while not stream.eof:
                room = self.room(len(out))
                try:
                    chunk = stream.decompress(pending, room)
                except zlib.error as error:
                    raise ValueError("the %s data is corrupt (%s)" % (self.label, error)) from None
                out += chunk
                self.check_output(len(out))
                pending = stream.unconsumed_tail
                # Input used up, and the output was not cut short by `room`:
                # the stream has nothing more to give.
                if not pending and (not room or len(chunk) < room):
                    break
            if not stream.eof:
                raise ValueError("the %s data is truncated: it ends before its end marker" % self.label)
            pending = self.next_member(stream.unused_data)
            if not pending:
                return out

    def next_member(self, rest):
        """What follows a stream that is decompressed as well; zlib ignores it."""
        return b""


class ZlibDecompress(_Inflate):
    """Decompress zlib data (deflate with a 2-byte header and an Adler-32 check); trailing bytes are ignored."""

    category = "compression"
    name = "zlib decompress"
    icon = "wxART_FILE_COMPRESSED"


class GzipDecompress(_Inflate):
    """Decompress gzip data, every member of it; bytes after the last member are ignored."""

    category = "compression"
    name = "gzip decompress"
    icon = "wxART_FILE_COMPRESSED"
    wbits = 16 + zlib.MAX_WBITS
    label = "gzip"

    def run(self, data: bytes):
        # An empty file holds no member.
        return super().run(data) if data else b""

    def next_member(self, rest):
        # Zero bytes are padding; what does not start like a member is
        # ignored, and a damaged member fails.
        rest = rest.lstrip(b"\0")
        return rest if rest.startswith(b"\x1f\x8b") else b""


class _Unpack(Transform):
    """Shared by the bzip2 and lzma decompressors, whose objects buffer their input."""

    label = ""

    def decompressor(self):
        raise NotImplementedError

    def run(self, data: bytes):
        out = bytearray()
        pending = bytes(data)
        first = True
        while pending or first:
            start = len(out)
            stream = self.decompressor()
            try:
                while not stream.eof:
                    room = self.max_output - len(out) + 1 if self.max_output else -1
                    out += stream.decompress(pending, room)
                    pending = b""
                    self.check_output(len(out))
                    if stream.needs_input and not stream.eof:
                        raise ValueError("the %s data is truncated: it ends before its end marker" % self.label)
            except (OSError, lzma.LZMAError) as error:
                # Bytes after a complete stream that are no stream are
                # ignored, as the command-line tools do.
                if first:
                    raise ValueError("the %s data is corrupt (%s)" % (self.label, error)) from None
                del out[start:]
                break
            pending = stream.unused_data
            first = False
        return out


class Bz2Decompress(_Unpack):
    """Decompress bzip2 data, every stream of it; bytes after the last stream are ignored."""

    category = "compression"
    name = "bz2 decompress"
    icon = "wxART_FILE_COMPRESSED"
    label = "bzip2"

    def decompressor(self):
        return bz2.BZ2Decompressor()

    def run(self, data: bytes):
        # An empty input is an empty file, not a truncated one.
        return super().run(data) if data else b""


class LzmaDecompress(_Unpack):
    """Decompress .xz or legacy .lzma data (the format is detected); bytes after the last stream are ignored."""

    category = "compression"
    name = "lzma decompress"
    icon = "wxART_FILE_COMPRESSED"
    label = "lzma"

    def decompressor(self):
        return lzma.LZMADecompressor(lzma.FORMAT_AUTO)


class ZlibCompress(Transform):
    """Compress with zlib (deflate with a 2-byte header and an Adler-32 check); level 0 stores, 9 packs best."""

    category = "compression"
    name = "zlib compress"
    icon = "wxART_FILE_COMPRESSED"

    def run(self, data: bytes, level: int = 6):
        _check_level(level, 0, 9)
        return zlib.compress(data, level)


class GzipCompress(Transform):
    """Compress as one gzip member, without file name or time; level 0 stores, 9 packs best."""

    category = "compression"
    name = "gzip compress"
    icon = "wxART_FILE_COMPRESSED"

    def run(self, data: bytes, level: int = 6):
        _check_level(level, 0, 9)
        return gzip.compress(data, level, mtime=0)


class Bz2Compress(Transform):
    """Compress as one bzip2 stream; the level 1 to 9 is the block size in units of 100 kB."""

    category = "compression"
    name = "bz2 compress"
    icon = "wxART_FILE_COMPRESSED"

    def run(self, data: bytes, level: int = 9):
        _check_level(level, 1, 9)
        return bz2.compress(data, level)


class LzmaCompress(Transform):
    """Compress as an .xz stream; the level is the preset, 0 fastest to 9 smallest."""

    category = "compression"
    name = "lzma compress"
    icon = "wxART_FILE_COMPRESSED"

    def run(self, data: bytes, level: int = 6):
        _check_level(level, 0, 9)
        return lzma.compress(data, lzma.FORMAT_XZ, preset=level)
