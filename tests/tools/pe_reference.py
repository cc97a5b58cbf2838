#!/usr/bin/env python3
"""Prints what an independent PE reader (pefile) finds in a file, one
"key=value" line each, for the format tests to compare with.

With --exports, only the export directory: "export=<rva>,<ordinal>,<name>"
for each exported address (an empty name for one exported by ordinal).
With --imports, the entry point, the import directory and its hash:
"entry=<rva>", "import=<slot rva>,<library>,<name>" for each import
("ord<n>" for one imported by ordinal) and "imphash=<md5>" (empty without
imports)."""
import sys

import pefile

if sys.argv[1] == "--imports":
    pe = pefile.PE(sys.argv[2], fast_load=True)
    pe.parse_data_directories(directories=[pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_IMPORT"]])
    print("entry=%d" % pe.OPTIONAL_HEADER.AddressOfEntryPoint)
    for entry in getattr(pe, "DIRECTORY_ENTRY_IMPORT", []):
        for imp in entry.imports:
            name = "ord%d" % imp.ordinal if imp.import_by_ordinal else imp.name.decode("latin-1")
            print("import=%d,%s,%s" % (imp.address - pe.OPTIONAL_HEADER.ImageBase, entry.dll.decode("latin-1"), name))
    print("imphash=%s" % pe.get_imphash())
    sys.exit(0)
if sys.argv[1] == "--exports":
    pe = pefile.PE(sys.argv[2], fast_load=True)
    pe.parse_data_directories(directories=[pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_EXPORT"]])
    for exp in getattr(getattr(pe, "DIRECTORY_ENTRY_EXPORT", None), "symbols", []):
        if not exp.forwarder:
            print("export=%d,%d,%s" % (exp.address, exp.ordinal, (exp.name or b"").decode("latin-1")))
    sys.exit(0)

pe = pefile.PE(sys.argv[1])
print("machine=%d" % pe.FILE_HEADER.Machine)
print("timestamp=%d" % pe.FILE_HEADER.TimeDateStamp)
print("sections=%d" % pe.FILE_HEADER.NumberOfSections)
print("entry=%d" % pe.OPTIONAL_HEADER.AddressOfEntryPoint)
print("imagebase=%d" % pe.OPTIONAL_HEADER.ImageBase)
print("magic=%d" % pe.OPTIONAL_HEADER.Magic)
for s in pe.sections:
    print("section=%s,%d,%d,%d" % (s.Name.rstrip(b"\0").decode("latin-1"), s.VirtualAddress,
                                   s.SizeOfRawData, s.PointerToRawData))
print("imphash=%s" % pe.get_imphash())
for entry in getattr(pe, "DIRECTORY_ENTRY_IMPORT", []):
    for imp in entry.imports:
        if imp.name:
            print("import=%s!%s" % (entry.dll.decode("latin-1"), imp.name.decode("latin-1")))
for exp in getattr(getattr(pe, "DIRECTORY_ENTRY_EXPORT", None), "symbols", []):
    if exp.name:
        print("export=%s" % exp.name.decode("latin-1"))
for info in getattr(pe, "FileInfo", []):
    for entry in info:
        for table in getattr(entry, "StringTable", []):
            for k, v in table.entries.items():
                print("version=%s=%s" % (k.decode("latin-1"), v.decode("latin-1")))
rich = pe.parse_rich_header()
if rich:
    import hashlib
    print("richhash=%s" % hashlib.md5(rich["clear_data"]).hexdigest())
