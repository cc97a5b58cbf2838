#!/bin/sh
# Screenshots of the summary page in the light and dark themes, for a look
# by eye: the MinGW PE and ELF fixtures, a zip, a PNG and a text file made
# here, and /usr/bin/node. Needs an X display (run under xvfb-run with a
# 1600x1000 screen) and ImageMagick's `import`.
#
#   bench/gui/summary/screenshots.sh BUILD_DIR OUT_DIR
set -eu
build=${1:?build directory}
out=${2:?output directory}
mkdir -p "$out/files"
files="$out/files"

python3 - "$files" <<'EOF'
import struct, sys, zipfile, zlib
folder = sys.argv[1]
with open(folder + "/notes.txt", "w") as f:
    f.write("Plain text notes.\nSecond line of the file.\n" * 40)
with zipfile.ZipFile(folder + "/bundle.zip", "w", zipfile.ZIP_DEFLATED) as z:
    z.writestr("readme.txt", "hello from the archive\n" * 20)
    z.writestr("data/table.bin", bytes(range(256)) * 16)
    z.writestr("data/[vfile]odd name[/vfile].txt", "a hostile member name\n")
def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)
width, height = 64, 48
rows = b"".join(b"\0" + b"".join(bytes((x * 4 % 256, y * 5 % 256, (x + y) * 2 % 256)) for x in range(width))
                for y in range(height))
png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)) \
      + chunk(b"tEXt", b"Comment\0made for the summary screenshots") \
      + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b"")
with open(folder + "/picture.png", "wb") as f:
    f.write(png)
EOF

fixtures="$build/tests/fixtures"
"$build/bin/bench_summary" --screenshots="$out" \
    "$fixtures/sample-x86_64.exe" "$fixtures/sample-native.elf" \
    "$files/bundle.zip" "$files/picture.png" "$files/notes.txt" /usr/bin/node
