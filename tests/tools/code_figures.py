#!/usr/bin/env python3
"""Code-analysis figures of real files against the toolchain's readers.

    code_figures.py ZEFRA_DUMP FILE...

For each file: the functions the engine finds, how many of them start
strictly inside another function's range as the unwinding data gives it
(ELF .eh_frame FDEs through readelf, PE x64 .pdata through pefile) where
no symbol (nm) or linkage stub (objdump's "name@plt") starts, how
many FDE ranges hold no function start, the instructions the engine decodes
against objdump's count, and the seconds the analysis took. A measuring
aid: nothing runs it in the tests.
"""
import bisect
import json
import re
import subprocess
import sys
import time

SKIP = ["str_disable=true", "etpy_disable=true", "xref_disable=true", "cons_disable=true",
        "anom_disable=true", "subf_disable=true", "loop_disable=true", "sign_disable=true"]


def run(cmd):
    return subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, check=False).stdout


def is_pe(path):
    with open(path, "rb") as f:
        return f.read(2) == b"MZ"


def fde_ranges(path):
    """(start VA, end VA) of every unwinding record."""
    if is_pe(path):
        import pefile
        pe = pefile.PE(path, fast_load=True)
        pe.parse_data_directories(directories=[pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_EXCEPTION"]])
        base = pe.OPTIONAL_HEADER.ImageBase
        return sorted((base + e.struct.BeginAddress, base + e.struct.EndAddress)
                      for e in getattr(pe, "DIRECTORY_ENTRY_EXCEPTION", []))
    text = run(["readelf", "--debug-dump=frames", path]).decode("latin-1")
    out = []
    for m in re.finditer(r"FDE cie=\S+ pc=([0-9a-f]+)\.\.([0-9a-f]+)", text):
        s, e = int(m.group(1), 16), int(m.group(2), 16)
        if e > s:
            out.append((s, e))
    return sorted(set(out))


def named_starts(path):
    """Addresses where a function symbol or a linkage stub starts: one record
    may rightly cover several of them (the .plt's)."""
    out = set()
    for table in ([], ["-D"]):
        text = run(["nm"] + table + ["--defined-only", path]).decode("latin-1")
        out.update(int(m.group(1), 16) for m in re.finditer(r"^([0-9a-f]+) [Tt] [^.]", text, re.M))
    text = run(["objdump", "-d", path]).decode("latin-1")
    out.update(int(m.group(1), 16) for m in re.finditer(r"^([0-9a-f]+) <[^>]*@plt>:$", text, re.M))
    return out


def objdump_count(path):
    tool = "objdump"
    if is_pe(path):
        tool = "x86_64-w64-mingw32-objdump"
    text = run([tool, "-d", "-w", "--insn-width=16", path]).decode("latin-1")
    return sum(1 for line in text.splitlines() if re.match(r"^\s*[0-9a-f]+:\t[0-9a-f ]+\t\S", line)
               and "(bad)" not in line)


def main():
    dump = sys.argv[1]
    print("| file | functions | starting inside another's range | FDE ranges without a start | "
          "instructions | objdump | seconds |")
    print("|---|---|---|---|---|---|---|")
    for path in sys.argv[2:]:
        started = time.time()
        raw = run([dump, "--asm", path] + SKIP)
        seconds = time.time() - started
        data = json.loads(raw)
        comps = data["components"]
        regions = [(int(e["start"], 16), int(e["size"], 16), int(e["va"], 16))
                   for e in data["mapping"]["regions"]]

        def va(ea):
            for start, size, v in regions:
                if start <= ea < start + size:
                    return v + (ea - start)
            return None

        starts = sorted(filter(None, (va(int(e["start"], 16)) for e in comps["FUNC"]["elements"])))
        count = len(comps["ASMB"].get("instructions", []))
        ranges = fde_ranges(path)
        named = named_starts(path)
        inside = 0
        for s in starts:
            if s in named:
                continue
            i = bisect.bisect_right(ranges, (s, float("inf"))) - 1
            # any range strictly holding s (ranges may nest: look back a little)
            for k in range(i, max(-1, i - 8), -1):
                if ranges[k][0] < s < ranges[k][1]:
                    inside += 1
                    break
        covered = sum(1 for r in ranges if starts[bisect.bisect_left(starts, r[0]):bisect.bisect_left(starts, r[0]) + 1]
                      != [r[0]])
        print(f"| {path} | {len(starts)} | {inside} of {len(ranges)} ranges | {covered} | {count} | "
              f"{objdump_count(path)} | {seconds:.1f} |")


if __name__ == "__main__":
    main()
