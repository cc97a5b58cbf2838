#!/usr/bin/env python3
"""Checks the built-in transforms of data/transforms against Python's own
codecs, compressors and straightforward byte loops, without the engine.

Usage: builtins_check.py [source root]; the root defaults to the tree this
file lies in. The package's modules are imported without its __init__.py,
which needs the engine.
"""
import base64
import binascii
import bz2
import codecs
import gzip
import importlib
import importlib.util
import inspect
import itertools
import lzma
import os
import random
import re
import sys
import tracemalloc
import types
import unittest
import urllib.parse
import zlib

ROOT = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "../../.."))
PACKAGE = os.path.join(ROOT, "data", "transforms")
# The modules of the data folder the package imports (userfiles), as the
# program's interpreter finds them.
sys.path.append(os.path.join(ROOT, "data"))

_package = types.ModuleType("transforms")
_package.__path__ = [PACKAGE]
sys.modules["transforms"] = _package
base = importlib.import_module("transforms.base")

CATALOGUE = {}  # name -> class, in file-name and definition order
for _file in sorted(os.listdir(PACKAGE)):
    if not _file.endswith(".py") or _file in ("__init__.py", "base.py"):
        continue
    _module = importlib.import_module("transforms." + _file[:-3])
    for _value in vars(_module).values():
        if (isinstance(_value, type) and issubclass(_value, base.Transform) and _value.name
                and _value.__module__ == _module.__name__):
            assert _value.name not in CATALOGUE, "two transforms named " + _value.name
            CATALOGUE[_value.name] = _value

rng = random.Random(52)
TYPICAL = bytes(rng.randrange(256) for _ in range(1000))
ALL_BYTES = bytes(range(256))
SAMPLES = [b"", b"\x00", b"\xff", b"A", b"hello, world\n", ALL_BYTES, TYPICAL]


def run(name, data, *values, max_output=0):
    transform = CATALOGUE[name]()
    transform.max_output = max_output
    result = transform.run(data, *values)
    assert isinstance(result, (bytes, bytearray)), "%s answered %s" % (name, type(result).__name__)
    return bytes(result)


class Catalogue(unittest.TestCase):
    def test_names_by_category(self):
        found = {}
        for name, cls in CATALOGUE.items():
            found.setdefault(cls.category, []).append(name)
        self.assertEqual(found, {
            "encoding": ["base64 decode", "base64 encode", "hex decode", "hex encode", "url decode", "url encode"],
            "text / scripts": ["change text encoding", "rot13", "python script"],
            "bitwise": ["xor", "add", "xor integer", "add integer", "rotate left", "rotate right"],
            "compression": ["zlib decompress", "gzip decompress", "bz2 decompress", "lzma decompress",
                            "zlib compress", "gzip compress", "bz2 compress", "lzma compress"],
            "bytes": ["reverse"],
        })

    def test_every_class_is_describable(self):
        # What the engine reads of a class: a description, a known icon and
        # parameters it can edit, each with a default of its kind.
        with open(os.path.join(ROOT, "gui", "toolkit", "art.cpp"), encoding="utf-8") as art:
            icons = set(re.findall(r'"(wxART_[A-Z0-9_]+)"', art.read()))
        kinds = {bool: bool, int: int, float: float, bytes: bytes, base.Code: str}
        for name, cls in CATALOGUE.items():
            with self.subTest(name):
                self.assertTrue((cls.__doc__ or "").strip())
                self.assertIn(cls.icon, icons)
                parameters = list(inspect.signature(cls.run).parameters.values())
                self.assertEqual([p.name for p in parameters[:2]], ["self", "data"])
                for p in parameters[2:]:
                    self.assertIsNot(p.default, inspect.Parameter.empty, p.name)
                    if isinstance(p.annotation, list):
                        self.assertTrue(p.annotation and all(isinstance(c, str) for c in p.annotation))
                        self.assertEqual(len(set(p.annotation)), len(p.annotation))
                        self.assertIn(p.default, p.annotation)
                    else:
                        self.assertIn(p.annotation, kinds, p.name)
                        self.assertIsInstance(p.default, kinds[p.annotation], p.name)

    def test_text_encoding_choices(self):
        parameters = list(inspect.signature(CATALOGUE["change text encoding"].run).parameters.values())[2:]
        self.assertEqual([p.annotation[0] for p in parameters], ["utf-16le", "utf-8", "strict"])
        self.assertEqual([p.default for p in parameters], ["utf-16le", "utf-8", "strict"])
        self.assertEqual(parameters[2].annotation, ["strict", "replace", "ignore"])
        for needed in ("utf-8", "utf-16le", "utf-16be", "utf-32le", "latin-1", "ascii", "cp1252", "cp437"):
            self.assertIn(needed, parameters[0].annotation)
            self.assertIn(needed, parameters[1].annotation)
        # Every offered name is a codec Python knows.
        for encoding in parameters[0].annotation + parameters[1].annotation:
            codecs.lookup(encoding)


    @unittest.skipUnless(os.path.exists(os.path.join(PACKAGE, "__init__.py")), "the package has no loader")
    def test_the_package_loader_takes_every_class(self):
        # Under a name of its own, so that its modules do not replace the
        # ones imported above.
        spec = importlib.util.spec_from_file_location("transforms_as_shipped", os.path.join(PACKAGE, "__init__.py"),
                                                      submodule_search_locations=[PACKAGE])
        package = importlib.util.module_from_spec(spec)
        sys.modules[spec.name] = package
        spec.loader.exec_module(package)
        entries, errors = package.load_catalogue()
        self.assertEqual(errors, [])
        self.assertEqual([entry[2] for entry in entries], list(CATALOGUE))


class Encodings(unittest.TestCase):
    def test_against_python(self):
        for data in SAMPLES:
            with self.subTest(data=data[:16]):
                self.assertEqual(run("base64 encode", data), base64.b64encode(data))
                self.assertEqual(run("base64 decode", base64.b64encode(data)), data)
                self.assertEqual(run("hex encode", data), binascii.hexlify(data))
                self.assertEqual(run("hex decode", binascii.hexlify(data)), data)
                self.assertEqual(run("hex decode", binascii.hexlify(data).upper()), data)
                self.assertEqual(run("url encode", data), urllib.parse.quote_from_bytes(data, safe="").encode())
                self.assertEqual(run("url decode", run("url encode", data)), data)

    def test_base64_decode_ignores_white_space(self):
        wrapped = base64.encodebytes(TYPICAL).replace(b"\n", b"\r\n")
        self.assertEqual(run("base64 decode", b"  " + wrapped + b"\t"), TYPICAL)

    def test_invalid_base64_is_an_error_with_the_codec_text(self):
        for text in (b"QUJD!", b"QQ", b"QUJDR", b"QU=JD", b"Q\x00UJD"):
            with self.subTest(text=text):
                with self.assertRaises(binascii.Error) as expected:
                    base64.b64decode(text, validate=True)
                with self.assertRaises(binascii.Error) as raised:
                    run("base64 decode", text)
                self.assertEqual(str(raised.exception), str(expected.exception))

    def test_hex_decode(self):
        self.assertEqual(run("hex decode", b" 41 42\r\n4a\t4B\x0b"), b"ABJK")
        for text, message in ((b"414", "odd number of hex digits (3)"), (b"41 4", "odd number of hex digits (3)"),
                              (b"4g", "not a hex digit at offset 1: b'g'"),
                              (b"41 0x42", "not a hex digit at offset 4: b'x'"),
                              (b"41\xff", "not a hex digit at offset 2: b'\\xff'")):
            with self.subTest(text=text):
                with self.assertRaises(ValueError) as raised:
                    run("hex decode", text)
                self.assertIn(message, str(raised.exception))

    def test_url_decode_keeps_what_is_no_escape(self):
        for text in (b"a%20b+c", b"%zz%4", b"100%", b"%41%4a%4B", b"\xff%ff"):
            with self.subTest(text=text):
                self.assertEqual(run("url decode", text), urllib.parse.unquote_to_bytes(text))
        self.assertEqual(run("url encode", b"a/b c~"), b"a%2Fb%20c~")


class Text(unittest.TestCase):
    ENCODINGS = list(inspect.signature(CATALOGUE["change text encoding"].run).parameters.values())[2].annotation

    def test_lone_surrogate(self):
        data = "A".encode("utf-16le") + b"\x00\xd8" + "B".encode("utf-16le")
        with self.assertRaises(UnicodeDecodeError) as raised:
            run("change text encoding", data, "utf-16le", "utf-8", "strict")
        self.assertIn("surrogate", str(raised.exception))
        self.assertEqual(run("change text encoding", data, "utf-16le", "utf-8", "replace"), "A\ufffdB".encode())
        self.assertEqual(run("change text encoding", data, "utf-16le", "utf-8", "ignore"), b"AB")
        # The defaults are that same chain.
        self.assertEqual(run("change text encoding", "Zé".encode("utf-16le")), "Zé".encode())

    def test_text_the_target_cannot_hold(self):
        data = "né ✓".encode()
        with self.assertRaises(UnicodeEncodeError):
            run("change text encoding", data, "utf-8", "latin-1", "strict")
        self.assertEqual(run("change text encoding", data, "utf-8", "latin-1", "replace"), "né ?".encode("latin-1"))
        self.assertEqual(run("change text encoding", data, "utf-8", "ascii", "ignore"), b"n ")

    def test_round_trips_between_every_pair(self):
        for source, target in itertools.product(self.ENCODINGS, repeat=2):
            for text in ("Hello, World 0123456789", "naïve café Ωμέγα Дом 漢字"):
                try:
                    data, expected = text.encode(source), text.encode(target)
                except UnicodeEncodeError:
                    continue
                with self.subTest(source=source, target=target, text=text):
                    there = run("change text encoding", data, source, target, "strict")
                    self.assertEqual(there, expected)
                    self.assertEqual(run("change text encoding", there, target, source, "strict").decode(source),
                                     text)

    def test_unknown_choice_is_refused(self):
        for values in (("rot_13", "utf-8", "strict"), ("utf-8", "hex", "strict"), ("utf-8", "utf-8", "bogus")):
            with self.subTest(values=values):
                with self.assertRaises(ValueError):
                    run("change text encoding", b"abc", *values)

    def test_rot13(self):
        for data in SAMPLES:
            with self.subTest(data=data[:16]):
                expected = bytes(ord(codecs.encode(chr(b), "rot13")) if chr(b).isascii() and chr(b).isalpha()
                                 else b for b in data)
                self.assertEqual(run("rot13", data), expected)
                self.assertEqual(run("rot13", run("rot13", data)), data)


class PythonScript(unittest.TestCase):
    def test_default_code_passes_the_data_through(self):
        for data in (b"", TYPICAL):
            self.assertEqual(run("python script", data), data)

    def test_user_code(self):
        cases = [
            ("def transform(data):\n    return data.upper()\n", b"abc", b"ABC"),
            ("import zlib\ndef transform(data):\n    return bytearray(zlib.crc32(data).to_bytes(4, 'big'))\n",
             b"abc", zlib.crc32(b"abc").to_bytes(4, "big")),
            ("KEY = 7\ndef helper(b):\n    return b ^ KEY\ndef transform(data):\n"
             "    return memoryview(bytes(map(helper, data)))\n", b"\x07\x00", b"\x00\x07"),
        ]
        for code, data, expected in cases:
            with self.subTest(code=code):
                self.assertEqual(run("python script", data, code), expected)

    def test_user_code_errors(self):
        cases = [
            ("def transform(data):\n    return data.decode()\n", TypeError, "must answer bytes, not str"),
            ("def convert(data):\n    return data\n", ValueError, "no function transform(data)"),
            ("transform = 3\n", ValueError, "no function transform(data)"),
            ("def transform(data)\n    return data\n", SyntaxError, "line 1"),
            ("def transform(data):\n    raise KeyError('missing')\n", KeyError, "missing"),
        ]
        for code, error, message in cases:
            with self.subTest(code=code):
                with self.assertRaises(error) as raised:
                    run("python script", b"abc", code)
                self.assertIn(message, str(raised.exception))


def word_reference(data, key, size, order, operation):
    """Word by word: pads a last partial word with zero bytes and cuts it back."""
    bits, out = 8 * size, bytearray()
    for start in range(0, len(data), size):
        piece = data[start:start + size]
        word = int.from_bytes(piece + bytes(size - len(piece)), order)
        out += (operation(word, key % (1 << bits)) % (1 << bits)).to_bytes(size, order)[:len(piece)]
    return bytes(out)


class Bitwise(unittest.TestCase):
    def test_byte_keys(self):
        for data in SAMPLES:
            for key in (b"\x01", b"\xff", b"\x12\x34\x56", bytes(range(7, 250, 3)), TYPICAL + b"\x99"):
                with self.subTest(data=data[:16], key=key[:8]):
                    k = len(key)
                    self.assertEqual(run("xor", data, key), bytes(b ^ key[i % k] for i, b in enumerate(data)))
                    self.assertEqual(run("add", data, key),
                                     bytes((b + key[i % k]) % 256 for i, b in enumerate(data)))

    def test_empty_key_is_an_error(self):
        for name in ("xor", "add"):
            for data in (b"", b"abc"):
                with self.subTest(name=name, data=data):
                    with self.assertRaisesRegex(ValueError, "the key is empty"):
                        run(name, data, b"")

    def test_integer_keys_of_each_size_and_order(self):
        operations = {"xor integer": lambda w, k: w ^ k, "add integer": lambda w, k: w + k}
        for (name, operation), size, order in itertools.product(operations.items(), (1, 2, 4, 8), ("little", "big")):
            bits = 8 * size
            keys = (0, 1, 0x7F, (1 << bits) - 1, -1, -(1 << (bits - 1)), 0x0123456789ABCDEF % (1 << bits))
            for key, length in itertools.product(keys, (0, 1, size, 3 * size, 3 * size + 1, 101)):
                data = TYPICAL[:length] if length != 101 else b"\xff" * 101  # all-ones: carries everywhere
                with self.subTest(name=name, size=size, order=order, key=key, length=length):
                    self.assertEqual(run(name, data, key, str(size), order),
                                     word_reference(data, key, size, order, operation))

    def test_add_integer_carries_stay_in_their_word(self):
        self.assertEqual(run("add integer", b"\xff\xff\x00\x00\xfe\xff", 1, "2", "little"), b"\x00\x00\x01\x00\xff\xff")
        self.assertEqual(run("add integer", b"\xff\xff\x00\x00\xff", 1, "2", "big"), b"\x00\x00\x00\x01\xff")
        self.assertEqual(run("add integer", b"\x00\x00\xff", 0x0101, "2", "big"), b"\x01\x01\x00")

    def test_integer_key_that_does_not_fit(self):
        for key, size in ((256, "1"), (-129, "1"), (1 << 16, "2"), (1 << 64, "8"), (-(1 << 63) - 1, "8")):
            for name in ("xor integer", "add integer"):
                with self.subTest(name=name, key=key, size=size):
                    with self.assertRaisesRegex(ValueError, "does not fit"):
                        run(name, b"abcdefgh", key, size, "little")

    def test_rotation(self):
        for bits in (-17, -9, -1, 0, 1, 3, 7, 8, 9, 100):
            n = bits % 8
            expected = bytes(((b << n) | (b >> (8 - n))) & 0xFF for b in ALL_BYTES)
            with self.subTest(bits=bits):
                self.assertEqual(run("rotate left", ALL_BYTES, bits), expected)
                self.assertEqual(run("rotate right", expected, bits), ALL_BYTES)
                self.assertEqual(run("rotate right", ALL_BYTES, -bits), expected)
        self.assertEqual(run("rotate left", b"\x81\x01", 1), b"\x03\x02")
        self.assertEqual(run("rotate right", b"\x81\x01", 1), b"\xc0\x80")
        self.assertEqual(run("rotate left", b""), b"")


def lzma_alone(data):
    return lzma.compress(data, lzma.FORMAT_ALONE)


# Each decompressor, its Python compressor and Python's own decompressor.
CODECS = {
    "zlib decompress": (zlib.compress, zlib.decompress),
    "gzip decompress": (lambda d: gzip.compress(d, mtime=0), gzip.decompress),
    "bz2 decompress": (bz2.compress, bz2.decompress),
    "lzma decompress": (lzma.compress, lzma.decompress),
}


class Compression(unittest.TestCase):
    def test_decompress_like_python(self):
        inputs = SAMPLES + [TYPICAL * 300]
        for (name, (compress, decompress)), data in itertools.product(CODECS.items(), inputs):
            with self.subTest(name=name, size=len(data)):
                packed = compress(data)
                self.assertEqual(run(name, packed), decompress(packed))
                self.assertEqual(run(name, packed, max_output=len(data)), data)
                # Concatenated streams all count, except in zlib, which has
                # no such form: what follows its stream is ignored.
                tail = b"" if name == "zlib decompress" else b"tail"
                self.assertEqual(run(name, packed + compress(b"tail")), data + tail)
        self.assertEqual(run("lzma decompress", lzma_alone(TYPICAL)), TYPICAL)
        self.assertEqual(run("lzma decompress", lzma.compress(TYPICAL, lzma.FORMAT_XZ, check=lzma.CHECK_SHA256)),
                         TYPICAL)

    def test_empty_input(self):
        # An empty gzip or bzip2 file holds nothing; a zlib or lzma stream
        # has at least a header.
        self.assertEqual(run("gzip decompress", b""), gzip.decompress(b""))
        self.assertEqual(run("bz2 decompress", b""), bz2.decompress(b""))
        with self.assertRaisesRegex(ValueError, "corrupt"):
            run("gzip decompress", bytes(16))
        for name in ("zlib decompress", "lzma decompress"):
            with self.assertRaisesRegex(ValueError, "truncated"):
                run(name, b"")

    def test_bytes_after_the_last_stream_are_ignored(self):
        self.assertEqual(run("zlib decompress", zlib.compress(TYPICAL) + b"junk"), TYPICAL)
        self.assertEqual(run("gzip decompress", gzip.compress(TYPICAL) + bytes(512)), TYPICAL)
        self.assertEqual(run("gzip decompress", gzip.compress(TYPICAL) + b"junk"), TYPICAL)
        self.assertEqual(run("bz2 decompress", bz2.compress(TYPICAL) + b"junk"), bz2.decompress(bz2.compress(TYPICAL) + b"junk"))
        self.assertEqual(run("lzma decompress", lzma.compress(TYPICAL) + b"junk"),
                         lzma.decompress(lzma.compress(TYPICAL) + b"junk"))

    def test_truncated_data_is_an_error(self):
        data = TYPICAL * 20
        streams = dict(CODECS)
        streams["lzma decompress (.lzma)"] = (lzma_alone, None)
        for name, (compress, _) in streams.items():
            packed = compress(data)
            for cut in (1, 2, len(packed) // 2, len(packed) - 1):
                with self.subTest(name=name, cut=cut):
                    with self.assertRaisesRegex(ValueError, "truncated"):
                        run(name.split(" (")[0], packed[:cut])
            # A damaged second stream is an error too.
            if name != "zlib decompress":
                with self.subTest(name=name, second=True):
                    with self.assertRaisesRegex(ValueError, "truncated"):
                        run(name.split(" (")[0], packed + packed[:len(packed) // 2])

    def test_corrupt_data_is_an_error(self):
        for name, (compress, _) in CODECS.items():
            packed = bytearray(compress(TYPICAL * 20))
            packed[0] ^= 0x55  # the header's first byte
            with self.subTest(name=name):
                with self.assertRaisesRegex(ValueError, "corrupt"):
                    run(name, bytes(packed))
        # Damage inside a stream rather than at its start.
        packed = bytearray(zlib.compress(TYPICAL * 20))
        packed[-3] ^= 0xFF  # the Adler-32 check
        with self.assertRaisesRegex(ValueError, "corrupt"):
            run("zlib decompress", bytes(packed))

    def test_bombs_stop_at_the_guard(self):
        limit = 1 << 20
        bomb = bytes(32 << 20)
        bombs = {name: compress(bomb) for name, (compress, _) in CODECS.items()}
        bombs["gzip decompress"] = gzip.compress(bomb[:len(bomb) // 2]) * 2  # the second member overflows
        # The decoder's dictionary is allocated whole and counted below: keep
        # it small, so that only output could pass the bound.
        bombs["lzma decompress"] = lzma.compress(bomb, filters=[{"id": lzma.FILTER_LZMA2, "dict_size": limit}])
        for name, packed in bombs.items():
            with self.subTest(name=name):
                tracemalloc.start()
                try:
                    with self.assertRaises(base.OutputTooLarge):
                        run(name, packed, max_output=limit)
                    _, peak = tracemalloc.get_traced_memory()
                finally:
                    tracemalloc.stop()
                # Never near the 32 MiB the data holds.
                self.assertLess(peak, 4 * limit + 2 * len(packed))

    def test_guard_boundary(self):
        data = TYPICAL * 50
        for name, (compress, _) in CODECS.items():
            packed = compress(data)
            with self.subTest(name=name):
                self.assertEqual(run(name, packed, max_output=len(data)), data)
                with self.assertRaisesRegex(base.OutputTooLarge, "memory guard \\(%d bytes\\)" % (len(data) - 1)):
                    run(name, packed, max_output=len(data) - 1)

    def test_compress_like_python(self):
        cases = [
            ("zlib compress", "zlib decompress", range(0, 10), lambda d, l: zlib.compress(d, l)),
            ("gzip compress", "gzip decompress", range(0, 10), lambda d, l: gzip.compress(d, l, mtime=0)),
            ("bz2 compress", "bz2 decompress", range(1, 10), lambda d, l: bz2.compress(d, l)),
            ("lzma compress", "lzma decompress", range(0, 10), lambda d, l: lzma.compress(d, preset=l)),
        ]
        for name, inverse, levels, reference in cases:
            for level, data in itertools.product((levels[0], levels[-1]), (b"", TYPICAL * 3)):
                with self.subTest(name=name, level=level, size=len(data)):
                    packed = run(name, data, level)
                    self.assertEqual(packed, reference(data, level))
                    self.assertEqual(run(inverse, packed), data)
            default = inspect.signature(CATALOGUE[name].run).parameters["level"].default
            self.assertEqual(run(name, TYPICAL), reference(TYPICAL, default))
            for level in (levels[0] - 1, levels[-1] + 1):
                with self.subTest(name=name, level=level):
                    with self.assertRaisesRegex(ValueError, "the level must be %d to %d" % (levels[0], levels[-1])):
                        run(name, b"abc", level)


class Bytes(unittest.TestCase):
    def test_reverse(self):
        for data in SAMPLES:
            self.assertEqual(run("reverse", data), bytes(reversed(data)))


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=1)
