#!/usr/bin/env python3
"""Writes the archive fixtures of the engine tests into the folder given.

Everything is made here from the standard library: zip (stored, deflated,
encrypted with the traditional zip cipher), tar, tar.gz, gzip, a truncated
zip and a zip whose entries unpack to far more than they take.
"""
import binascii
import gzip
import io
import os
import struct
import sys
import tarfile
import zipfile
import zlib

out = sys.argv[1]
os.makedirs(out, exist_ok=True)

HELLO = b"Hello from inside the archive.\n" * 10
BINARY = bytes(range(256)) * 4


def write(name, data):
    # Test processes run side by side and each makes the fixtures again: a
    # file appears whole under its name or not at all.
    path = os.path.join(out, name)
    temp = "%s.%d.tmp" % (path, os.getpid())
    with open(temp, "wb") as f:
        f.write(data)
    os.replace(temp, path)


# zip: one stored, one deflated, one in a folder
buf = io.BytesIO()
with zipfile.ZipFile(buf, "w") as z:
    z.writestr(zipfile.ZipInfo("hello.txt", (2020, 1, 2, 3, 4, 6)), HELLO, zipfile.ZIP_DEFLATED)
    z.writestr(zipfile.ZipInfo("dir/binary.bin", (2021, 5, 6, 7, 8, 10)), BINARY, zipfile.ZIP_STORED)
write("plain.zip", buf.getvalue())

# the same zip cut in the middle of its second entry
write("truncated.zip", buf.getvalue()[: len(buf.getvalue()) // 2])

# tar and tar.gz
def tar_bytes(mode):
    b = io.BytesIO()
    with tarfile.open(fileobj=b, mode=mode) as t:
        for name, data in (("docs/hello.txt", HELLO), ("binary.bin", BINARY)):
            info = tarfile.TarInfo(name)
            info.size = len(data)
            info.mtime = 1600000000
            t.addfile(info, io.BytesIO(data))
    return b.getvalue()

write("plain.tar", tar_bytes("w"))
write("plain.tar.gz", tar_bytes("w:gz"))
write("hello.txt.gz", gzip.compress(HELLO, mtime=0))


# zip with the traditional cipher, password "secret"
def crc32_byte(crc, b):
    return binascii.crc32(bytes([b]), crc ^ 0xFFFFFFFF) ^ 0xFFFFFFFF


class ZipCipher:
    def __init__(self, password):
        self.k = [0x12345678, 0x23456789, 0x34567890]
        for c in password:
            self.update(c)

    def update(self, c):
        self.k[0] = crc32_byte(self.k[0], c)
        self.k[1] = (self.k[1] + (self.k[0] & 0xFF)) & 0xFFFFFFFF
        self.k[1] = (self.k[1] * 134775813 + 1) & 0xFFFFFFFF
        self.k[2] = crc32_byte(self.k[2], (self.k[1] >> 24) & 0xFF)

    def encrypt(self, data):
        out = bytearray()
        for p in data:
            t = (self.k[2] | 2) & 0xFFFF
            out.append(p ^ (((t * (t ^ 1)) >> 8) & 0xFF))
            self.update(p)
        return bytes(out)


def encrypted_zip(name, data, password):
    crc = zlib.crc32(data) & 0xFFFFFFFF
    header = bytes(11) + bytes([crc >> 24])  # the last byte checks the password
    body = ZipCipher(password).encrypt(header + data)
    fname = name.encode()
    flags, method, time_, date = 1, 0, 0, (40 << 9) | (1 << 5) | 1
    local = struct.pack("<IHHHHHIIIHH", 0x04034B50, 20, flags, method, time_, date, crc,
                        len(body), len(data), len(fname), 0) + fname
    central = struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 20, 20, flags, method, time_, date, crc,
                          len(body), len(data), len(fname), 0, 0, 0, 0, 0, 0) + fname
    end = struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, 1, 1, len(central), len(local) + len(body), 0)
    return local + body + central + end

write("encrypted.zip", encrypted_zip("secret.txt", HELLO, b"secret"))

# entries that unpack to 128 MiB of zeros each from a few hundred kilobytes
buf = io.BytesIO()
with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED, compresslevel=9) as z:
    zeros = bytes(128 << 20)
    z.writestr("zeros1.bin", zeros)
    z.writestr("zeros2.bin", zeros)
write("bomb.zip", buf.getvalue())
print("ok")
