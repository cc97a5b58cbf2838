"""Byte-wise and word-wise XOR, addition and bit rotation."""

from .base import Transform

_SIZES = ["1", "2", "4", "8"]
_ORDERS = ["little", "big"]


def _lanes(data, key, table):
    """Maps byte i of `data` through table(key[i % len(key)]): one translation per key byte."""
    if not key:
        raise ValueError("the key is empty")
    data = bytes(data)
    out = bytearray(len(data))
    width = len(key)
    for lane, k in enumerate(key[:len(data)]):
        out[lane::width] = data[lane::width].translate(table(k))
    return out


def _xor_table(k):
    return bytes(b ^ k for b in range(256))


def _add_table(k):
    return bytes((b + k) & 0xFF for b in range(256))


def _word_key(key, size, order):
    """The key as `size` bytes in `order`; negative keys are two's complement."""
    if size not in _SIZES:
        raise ValueError("unknown word size '%s'" % size)
    if order not in _ORDERS:
        raise ValueError("unknown byte order '%s'" % order)
    bits = 8 * int(size)
    if not -(1 << (bits - 1)) <= key < (1 << bits):
        raise ValueError("the key %d does not fit in %s byte%s" % (key, size, "" if size == "1" else "s"))
    return (key & ((1 << bits) - 1)).to_bytes(int(size), order)


class Xor(Transform):
    """XOR every byte with the key, repeated over the data."""

    category = "bitwise"
    name = "xor"
    icon = "wxART_DECRYPT"

    def run(self, data: bytes, key: bytes = b"\x01"):
        return _lanes(data, key, _xor_table)


class Add(Transform):
    """Add the key to the bytes, one key byte to each data byte in turn, modulo 256."""

    category = "bitwise"
    name = "add"
    icon = "wxART_DECRYPT"

    def run(self, data: bytes, key: bytes = b"\x01"):
        return _lanes(data, key, _add_table)


class XorInteger(Transform):
    """XOR every word of the data with the integer key; a last partial word is XORed with the key's leading bytes."""

    category = "bitwise"
    name = "xor integer"
    icon = "wxART_DECRYPT"

    def run(self, data: bytes, key: int = 0x01, size: _SIZES = "4", byte_order: _ORDERS = "little"):
        # XOR has no carry, so the word key is the same as its bytes repeated.
        return _lanes(data, _word_key(key, size, byte_order), _xor_table)


class AddInteger(Transform):
    """Add the integer key to every word, modulo the word size; a last partial word is zero-padded, then cut back."""

    category = "bitwise"
    name = "add integer"
    icon = "wxART_DECRYPT"

    def run(self, data: bytes, key: int = 0x01, size: _SIZES = "4", byte_order: _ORDERS = "little"):
        word = _word_key(key, size, byte_order)
        width = len(word)
        if width == 1:
            return _lanes(data, word, _add_table)
        data = bytes(data)
        padded = data + bytes(-len(data) % width)
        # All words at once as one integer: adding without the top bit of each
        # word can carry no further than that bit, which is then set by XOR,
        # so no carry crosses into the next word. Big-endian words are turned
        # around first, the data being read as little-endian.
        count = len(padded) // width
        if byte_order == "big":
            padded = _swap_words(padded, width)
        high = int.from_bytes((bytes(width - 1) + b"\x80") * count, "little")
        keys = int.from_bytes((word if byte_order == "little" else word[::-1]) * count, "little")
        words = int.from_bytes(padded, "little")
        total = ((words & ~high) + (keys & ~high)) ^ ((words ^ keys) & high)
        out = total.to_bytes(len(padded), "little")
        if byte_order == "big":
            out = _swap_words(out, width)
        return out[:len(data)]


def _swap_words(data, width):
    """The data with the bytes of each `width`-byte word in reverse order."""
    out = bytearray(len(data))
    for i in range(width):
        out[i::width] = data[width - 1 - i::width]
    return bytes(out)


def _rotation_table(bits):
    bits %= 8
    return bytes(((b << bits) | (b >> (8 - bits))) & 0xFF for b in range(256))


class RotateLeft(Transform):
    """Rotate the bits of every byte to the left; the count is taken modulo 8."""

    category = "bitwise"
    name = "rotate left"
    icon = "wxART_VIEW_HEXA"

    def run(self, data: bytes, bits: int = 1):
        return bytes(data).translate(_rotation_table(bits))


class RotateRight(Transform):
    """Rotate the bits of every byte to the right; the count is taken modulo 8."""

    category = "bitwise"
    name = "rotate right"
    icon = "wxART_VIEW_HEXA"

    def run(self, data: bytes, bits: int = 1):
        return bytes(data).translate(_rotation_table(-bits))
