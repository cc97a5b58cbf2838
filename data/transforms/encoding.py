"""Base64, hex and URL (percent) encodings of bytes."""

import base64
import binascii
import re
import urllib.parse

from .base import Transform

# bytes.split() without argument splits at these, and only these.
_NOT_HEX = re.compile(rb"[^0-9A-Fa-f \t\n\r\x0b\x0c]")


class Base64Decode(Transform):
    """Decode Base64 text; line breaks and other white space are ignored."""

    category = "encoding"
    name = "base64 decode"
    icon = "wxART_VIEW_HEXA"

    def run(self, data: bytes):
        # Anything outside the alphabet is an error rather than skipped:
        # silently dropped characters would hide a wrong selection.
        return base64.b64decode(b"".join(data.split()), validate=True)


class Base64Encode(Transform):
    """Encode bytes as Base64 text, on one line."""

    category = "encoding"
    name = "base64 encode"
    icon = "wxART_VIEW_HEXA"

    def run(self, data: bytes):
        return base64.b64encode(data)


class HexDecode(Transform):
    """Decode hexadecimal digits (upper or lower case) into bytes; white space is ignored."""

    category = "encoding"
    name = "hex decode"
    icon = "wxART_VIEW_HEXA"

    def run(self, data: bytes):
        bad = _NOT_HEX.search(data)
        if bad:
            raise ValueError("not a hex digit at offset %d: %r" % (bad.start(), bad.group()))
        digits = b"".join(data.split())
        if len(digits) % 2:
            raise ValueError("odd number of hex digits (%d): the last byte is incomplete" % len(digits))
        return binascii.unhexlify(digits)


class HexEncode(Transform):
    """Encode bytes as lower-case hexadecimal digits, two per byte."""

    category = "encoding"
    name = "hex encode"
    icon = "wxART_VIEW_HEXA"

    def run(self, data: bytes):
        return binascii.hexlify(data)


class UrlDecode(Transform):
    """Decode %XX escapes of URL text; a '+' stays a '+' and a malformed escape is kept as it is."""

    category = "encoding"
    name = "url decode"
    icon = "wxART_VIEW_HEXA"

    def run(self, data: bytes):
        return urllib.parse.unquote_to_bytes(data)


class UrlEncode(Transform):
    """Escape every byte except letters, digits and '-._~' as %XX."""

    category = "encoding"
    name = "url encode"
    icon = "wxART_VIEW_HEXA"

    def run(self, data: bytes):
        return urllib.parse.quote_from_bytes(data, safe="").encode("ascii")
