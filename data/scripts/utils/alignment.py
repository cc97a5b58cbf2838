"""Rounding sizes and offsets up to an alignment, for the scripts that lay
out new executable files."""


def align(value, alignment):
    """`value` rounded up to the next multiple of `alignment` (itself when it
    is one already)."""
    return (value + alignment - 1) // alignment * alignment
