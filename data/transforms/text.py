"""Text encodings, ROT13 and the user's own Python code."""

from .base import Code, Transform

# The encodings met in binaries and documents: Unicode forms, the Windows
# and DOS code pages, and the common East Asian and Cyrillic ones.
_ENCODINGS = [
    "utf-8", "utf-16le", "utf-16be", "utf-16", "utf-32le", "utf-32be", "utf-7",
    "latin-1", "ascii", "cp1252", "cp1250", "cp1251", "cp437", "cp850", "cp866",
    "koi8-r", "shift_jis", "euc-jp", "gbk", "big5", "euc-kr", "cp037",
]
_SOURCE_ENCODINGS = ["utf-16le"] + [e for e in _ENCODINGS if e != "utf-16le"]
_TARGET_ENCODINGS = _ENCODINGS
_ERRORS = ["strict", "replace", "ignore"]

_ROT13 = bytes.maketrans(
    b"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz",
    b"NOPQRSTUVWXYZABCDEFGHIJKLMnopqrstuvwxyzabcdefghijklm")


class ChangeTextEncoding(Transform):
    """Decode text in the source encoding, encode it in the target; a misfit stops, is replaced or is left out."""

    category = "text / scripts"
    name = "change text encoding"
    icon = "wxART_VIEW_STR"

    def run(self, data: bytes, source: _SOURCE_ENCODINGS = "utf-16le", target: _TARGET_ENCODINGS = "utf-8",
            errors: _ERRORS = "strict"):
        if source not in _ENCODINGS or target not in _ENCODINGS:
            raise ValueError("unknown encoding '%s'" % (target if source in _ENCODINGS else source))
        if errors not in _ERRORS:
            raise ValueError("unknown error handling '%s'" % errors)
        return bytes(data).decode(source, errors).encode(target, errors)


class Rot13(Transform):
    """Rotate the ASCII letters by 13 places; every other byte is unchanged."""

    category = "text / scripts"
    name = "rot13"
    icon = "wxART_VIEW_STR"

    def run(self, data: bytes):
        return bytes(data).translate(_ROT13)


_SCRIPT_TEMPLATE = Code('''\
def transform(data: bytes) -> bytes:
    """Answers the output of this step; `data` holds its input."""
    return data
''')


class PythonScript(Transform):
    """Run your own Python code: it defines transform(data), which answers the output bytes."""

    category = "text / scripts"
    name = "python script"
    icon = "wxART_VIEW_SCRIPT"

    def run(self, data: bytes, code: Code = _SCRIPT_TEMPLATE):
        # Running the user's code is what this transform is for: it gets a
        # namespace of its own, nothing of the package's.
        namespace = {"__name__": "python_script"}
        exec(compile(code, "<python script>", "exec"), namespace)
        function = namespace.get("transform")
        if not callable(function):
            raise ValueError("the code defines no function transform(data)")
        result = function(bytes(data))
        if not isinstance(result, (bytes, bytearray, memoryview)):
            raise TypeError("transform(data) must answer bytes, not %s" % type(result).__name__)
        return bytes(result)
