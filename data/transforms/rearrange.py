"""Transforms that move bytes without changing them."""

from .base import Transform


class Reverse(Transform):
    """Reverse the order of the bytes: the last byte comes first."""

    category = "bytes"
    name = "reverse"
    icon = "wxART_VIEW_HEXA"

    def run(self, data: bytes):
        return data[::-1]
