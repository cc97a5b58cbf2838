#!/usr/bin/env python3
"""Runs zefra_dump on a small generated file and checks its JSON."""
import json
import os
import subprocess
import sys
import tempfile

tool = sys.argv[1]
fixtures = sys.argv[2] if len(sys.argv) > 2 else None

# Every executable fixture dumps as valid JSON, raw structure bytes included.
if fixtures:
    for name in sorted(os.listdir(fixtures)):
        if name.endswith((".exe", ".elf")):
            out = subprocess.run([tool, os.path.join(fixtures, name)], check=True, capture_output=True).stdout
            data = json.loads(out.decode("utf-8"))
            assert "FSTC" in data["components"], name
with tempfile.TemporaryDirectory() as tmp:
    path = os.path.join(tmp, "sample \"odd\" name.bin")
    with open(path, "wb") as f:
        f.write(bytes(range(256)) * 5)  # 1280 bytes
    out = subprocess.run([tool, path, "num_threads=2", "imagebase_force=0x10000"],
                         check=True, capture_output=True).stdout
    data = json.loads(out)
    assert data["file"]["size"] == 1280, data["file"]
    assert data["status"] == 0, data
    for tag in ("FTYP", "MAPP", "SEL", "USBK"):
        assert tag in data["tags"], (tag, data["tags"])
        assert tag in data["components"], tag
    regions = data["mapping"]["regions"]
    assert len(regions) == 1, regions
    assert regions[0]["va"] == "0x10000" and regions[0]["size"] == "0x500", regions
    assert data["components"]["FTYP"]["filetype"] == "unknown"
    assert data["log"] == [], data["log"]

    # A file that cannot be opened is an error, not a crash.
    bad = subprocess.run([tool, os.path.join(tmp, "missing")], capture_output=True)
    assert bad.returncode == 1, bad
print("ok")
