"""Byte statistics shared by the entropy scripts."""

import collections
import math

CHUNK = 1024 * 1024


def entropy(counts):
    """Shannon entropy in bits per byte (0 to 8) of byte counts (a sequence
    of 256 numbers); 0 for no bytes."""
    total = sum(counts)
    if total == 0:
        return 0.0
    value = 0.0
    for n in counts:
        if n:
            p = n / total
            value -= p * math.log2(p)
    return value


def byte_counts(data):
    """The count of each byte value in `data`, as a list of 256 numbers."""
    counts = [0] * 256
    for value, n in collections.Counter(data).items():
        counts[value] = n
    return counts


def region_entropy(analysis, offset, size, idle=None):
    """Entropy of the file bytes [offset, offset + size), read a chunk at a
    time; `idle()` is called after each chunk (a script's gui.idle, where a
    stop request ends the script)."""
    counts = [0] * 256
    done = 0
    while done < size:
        chunk = analysis.read(offset + done, min(CHUNK, size - done))
        if not chunk:
            break
        for value, n in collections.Counter(chunk).items():
            counts[value] += n
        done += len(chunk)
        if idle is not None:
            idle()
    return entropy(counts)
