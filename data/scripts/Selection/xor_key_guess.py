"""Guesses the key of data encoded by XOR with a repeating key.

Name: Guess XOR key of the selection
Category: Selection
Author: Quorix
Icon: wxART_DECRYPT
Description: For the selected bytes, the repeating XOR keys of 1 to 32
    bytes that most likely encoded them, best first, with the share of
    readable bytes once decoded and the start of the decoded text. It
    assumes that the plain data holds mostly zero bytes (programs,
    structures) or blanks (text).
"""

import collections

from scripts.utils.report import escape
from scripts.utils.selection import selected_bytes

MAX_KEY = 32
# The bytes of the selection used for the guess, and those shown decoded.
SAMPLE = 256 * 1024
PREVIEW = 64
SHOWN = 3
# The plain bytes assumed most frequent.
COMMON_PLAIN = (0x00, 0x20)
_READABLE = frozenset(list(range(0x20, 0x7F)) + [0x00, 0x09, 0x0A, 0x0D])


def xor(data, key):
    """`data` XOR the repeating `key`."""
    whole = (key * (len(data) // len(key) + 1))[:len(data)]
    return (int.from_bytes(data, "little") ^ int.from_bytes(whole, "little")).to_bytes(len(data), "little")


def shortest_period(key):
    """The shortest key that repeats into `key`."""
    for length in range(1, len(key)):
        if len(key) % length == 0 and key[:length] * (len(key) // length) == key:
            return key[:length]
    return key


def score(data):
    """(readable, lower): the shares (0 to 1) of bytes that are printable,
    blanks or zeros, and of lower-case letters. A key off by 0x20 in every
    byte decodes text as readably, but with its letters in the wrong case."""
    counts = collections.Counter(data)
    readable = sum(n for value, n in counts.items() if value in _READABLE)
    lower = sum(n for value, n in counts.items() if 0x61 <= value <= 0x7A)
    return readable / len(data), lower / len(data)


def guess_keys(data):
    """[(readable share, key)] of the candidate keys, best first: higher
    readable share, then more lower-case letters, then shorter key."""
    sample = data[:SAMPLE]
    candidates = set()
    for length in range(1, min(MAX_KEY, len(sample)) + 1):
        columns = [collections.Counter(sample[i::length]).most_common(1)[0][0] for i in range(length)]
        for plain in COMMON_PLAIN:
            candidates.add(shortest_period(bytes(c ^ plain for c in columns)))
    scored = [(score(xor(sample, key)), key) for key in candidates]
    # Shares equal to a tenth of a percent count as equal.
    scored.sort(key=lambda item: (-round(item[0][0], 3), -round(item[0][1], 3), len(item[1]), item[1]))
    return [(readable, key) for (readable, _), key in scored]


def main(analysis, gui):
    data = selected_bytes(analysis)
    gui.print("%d selected bytes" % len(data))
    for share, key in guess_keys(data)[:SHOWN]:
        preview = xor(data[:PREVIEW], key).decode("latin-1")
        gui.print("key %s (%d bytes): %.1f%% readable:" % (key.hex(), len(key), share * 100), escape(preview))


if __name__ == "__main__":
    main(analysis, gui)  # noqa: F821 (the globals of a script run)
