{
  "file": {"name": "thread-ppc.macho", "size": 4096},
  "status": 0,
  "tags": ["ANOM", "ASMB", "CAPA", "CFG", "COMM", "CONS", "DCMP", "ETPY", "EXCP", "FIND", "FLRT", "FSTC", "FTYP", "FUNC", "LOOP", "MAPP", "SEL", "SIGN", "STCK", "STR", "SUBF", "SYMS", "TLMX", "USAL", "USBK", "USFN", "USHL", "USLB", "USTP", "XREF"],
  "mapping": {"image_base": "0x1000", "end": "0x1000", "regions": [{"start": "0x0", "size": "0x400", "name": "__TEXT", "offset": "0x0", "file_size": "0x400", "va": "0x1000", "flags": 1}, {"start": "0x400", "size": "0x2c", "name": "__TEXT,__text", "offset": "0x400", "file_size": "0x2c", "va": "0x1400", "flags": 13}, {"start": "0x42c", "size": "0xbd4", "name": "__TEXT", "offset": "0x42c", "file_size": "0xbd4", "va": "0x142c", "flags": 1}]},
  "components": {
    "ANOM": {"type": "Anomalies", "count": 0, "records": [], "elements": []},
    "ASMB": {"type": "Assembly", "count": 11, "architecture": 7, "pointer_width": 4, "instructions": [
      ["0x400", 4, 9, "mflr r0"],
      ["0x404", 4, 5, "stwu r1, -0x10(r1)"],
      ["0x408", 4, 5, "stw r0, 0x14(r1)"],
      ["0x40c", 4, 6, "li r3, 0x14"],
      ["0x410", 4, 2, "bl 0x1424"],
      ["0x414", 4, 5, "lwz r0, 0x14(r1)"],
      ["0x418", 4, 14, "addi r1, r1, 0x10"],
      ["0x41c", 4, 9, "mtlr r0"],
      ["0x420", 4, 4, "blr"],
      ["0x424", 4, 14, "add r3, r3, r3"],
      ["0x428", 4, 4, "blr"]]},
    "CAPA": {"type": "CapaScan", "count": 0, "evaluated": 3, "unsupported": 0, "load_errors": 0, "matching": [], "elements": []},
    "CFG": {"type": "CFG", "count": 3, "elements": [
      {"start": "0x400", "size": "0x14", "length": 20, "flags": 2, "successors": [["0x424", 2], ["0x414", 0]], "predecessors": []},
      {"start": "0x414", "size": "0x10", "length": 16, "flags": 0, "successors": [], "predecessors": [["0x410", 0]]},
      {"start": "0x424", "size": "0x8", "length": 8, "flags": 0, "successors": [], "predecessors": [["0x410", 2]]}]},
    "COMM": {"type": "UserComments", "count": 0, "elements": []},
    "CONS": {"type": "Constants", "count": 0, "elements": []},
    "DCMP": {"type": "FunctionDecompiler", "count": 0, "no_cast": false, "functions": [], "elements": []},
    "ETPY": {"type": "Entropy", "count": 0, "md5": "6b891efba796ddd2fddbd027666511ef", "sha1": "0d0cc826692784f90e181aee19f4e0b831b3400f", "sha256": "01a1b8f2013ed0fdf0256a706a3fb094aa212e34cc9e0b277b3042dec00f4154", "tlsh": "T1E8818C42CB1C406AC00E3330D5360B432B21FCC18BA622038600C58CEE2060CE8A0D1F", "crc32": "bb607ba1", "imphash": "", "richhash": "", "resolution": 512, "blocks": [34,0,21,0,0,0,0,0], "elements": []},
    "EXCP": {"type": "Exceptions", "count": 0, "elements": []},
    "FIND": {"type": "SearchResults", "count": 0, "pattern": "", "truncated": false, "elements": []},
    "FLRT": {"type": "FlirtMatches", "count": 0, "elements": []},
    "FSTC": {"type": "FileStructure", "count": 4, "structures": [
      {"start": "0x0", "name": "Mach-O header", "field": {"name": "mach_header", "type": 31, "offset": "0x0", "size": "0x1c", "count": 7, "children": [{"name": "magic", "type": 18, "offset": "0x0", "size": "0x4", "value": 4277009102}, {"name": "cputype", "type": 18, "offset": "0x4", "size": "0x4", "value": 18, "enum": "CPU_TYPE_POWERPC"}, {"name": "cpusubtype", "type": 18, "offset": "0x8", "size": "0x4", "value": 0}, {"name": "filetype", "type": 18, "offset": "0xc", "size": "0x4", "value": 2, "enum": "MH_EXECUTE"}, {"name": "ncmds", "type": 18, "offset": "0x10", "size": "0x4", "value": 3}, {"name": "sizeofcmds", "type": 18, "offset": "0x14", "size": "0x4", "value": 356}, {"name": "flags", "type": 18, "offset": "0x18", "size": "0x4", "value": 1}]}},
      {"start": "0x1c", "name": "LC_UNIXTHREAD", "field": {"name": "thread_command", "type": 31, "offset": "0x1c", "size": "0xb0", "count": 5, "children": [{"name": "cmd", "type": 18, "offset": "0x1c", "size": "0x4", "value": 5}, {"name": "cmdsize", "type": 18, "offset": "0x20", "size": "0x4", "value": 176}, {"name": "flavor", "type": 18, "offset": "0x24", "size": "0x4", "value": 1}, {"name": "count", "type": 18, "offset": "0x28", "size": "0x4", "value": 40}, {"name": "state", "type": 32, "offset": "0x2c", "size": "0xa0", "count": 40, "children": [{"name": "state[0]", "type": 18, "offset": "0x2c", "size": "0x4", "value": 5120}, {"name": "state[1]", "type": 18, "offset": "0x30", "size": "0x4", "value": 0}, {"name": "state[2]", "type": 18, "offset": "0x34", "size": "0x4", "value": 0}, {"name": "state[3]", "type": 18, "offset": "0x38", "size": "0x4", "value": 0}, {"name": "state[4]", "type": 18, "offset": "0x3c", "size": "0x4", "value": 0}, {"name": "state[5]", "type": 18, "offset": "0x40", "size": "0x4", "value": 0}, {"name": "state[6]", "type": 18, "offset": "0x44", "size": "0x4", "value": 0}, {"name": "state[7]", "type": 18, "offset": "0x48", "size": "0x4", "value": 0}, {"name": "state[8]", "type": 18, "offset": "0x4c", "size": "0x4", "value": 0}, {"name": "state[9]", "type": 18, "offset": "0x50", "size": "0x4", "value": 0}, {"name": "state[10]", "type": 18, "offset": "0x54", "size": "0x4", "value": 0}, {"name": "state[11]", "type": 18, "offset": "0x58", "size": "0x4", "value": 0}, {"name": "state[12]", "type": 18, "offset": "0x5c", "size": "0x4", "value": 0}, {"name": "state[13]", "type": 18, "offset": "0x60", "size": "0x4", "value": 0}, {"name": "state[14]", "type": 18, "offset": "0x64", "size": "0x4", "value": 0}, {"name": "state[15]", "type": 18, "offset": "0x68", "size": "0x4", "value": 0}, {"name": "state[16]", "type": 18, "offset": "0x6c", "size": "0x4", "value": 0}, {"name": "state[17]", "type": 18, "offset": "0x70", "size": "0x4", "value": 0}, {"name": "state[18]", "type": 18, "offset": "0x74", "size": "0x4", "value": 0}, {"name": "state[19]", "type": 18, "offset": "0x78", "size": "0x4", "value": 0}, {"name": "state[20]", "type": 18, "offset": "0x7c", "size": "0x4", "value": 0}, {"name": "state[21]", "type": 18, "offset": "0x80", "size": "0x4", "value": 0}, {"name": "state[22]", "type": 18, "offset": "0x84", "size": "0x4", "value": 0}, {"name": "state[23]", "type": 18, "offset": "0x88", "size": "0x4", "value": 0}, {"name": "state[24]", "type": 18, "offset": "0x8c", "size": "0x4", "value": 0}, {"name": "state[25]", "type": 18, "offset": "0x90", "size": "0x4", "value": 0}, {"name": "state[26]", "type": 18, "offset": "0x94", "size": "0x4", "value": 0}, {"name": "state[27]", "type": 18, "offset": "0x98", "size": "0x4", "value": 0}, {"name": "state[28]", "type": 18, "offset": "0x9c", "size": "0x4", "value": 0}, {"name": "state[29]", "type": 18, "offset": "0xa0", "size": "0x4", "value": 0}, {"name": "state[30]", "type": 18, "offset": "0xa4", "size": "0x4", "value": 0}, {"name": "state[31]", "type": 18, "offset": "0xa8", "size": "0x4", "value": 0}, {"name": "state[32]", "type": 18, "offset": "0xac", "size": "0x4", "value": 0}, {"name": "state[33]", "type": 18, "offset": "0xb0", "size": "0x4", "value": 0}, {"name": "state[34]", "type": 18, "offset": "0xb4", "size": "0x4", "value": 0}, {"name": "state[35]", "type": 18, "offset": "0xb8", "size": "0x4", "value": 0}, {"name": "state[36]", "type": 18, "offset": "0xbc", "size": "0x4", "value": 0}, {"name": "state[37]", "type": 18, "offset": "0xc0", "size": "0x4", "value": 0}, {"name": "state[38]", "type": 18, "offset": "0xc4", "size": "0x4", "value": 0}, {"name": "state[39]", "type": 18, "offset": "0xc8", "size": "0x4", "value": 0}]}]}},
      {"start": "0xcc", "name": "__PAGEZERO", "field": {"name": "segment_command", "type": 31, "offset": "0xcc", "size": "0x38", "count": 11, "children": [{"name": "cmd", "type": 18, "offset": "0xcc", "size": "0x4", "value": 1}, {"name": "cmdsize", "type": 18, "offset": "0xd0", "size": "0x4", "value": 56}, {"name": "segname", "type": 34, "offset": "0xd4", "size": "0x10", "value": "__PAGEZERO"}, {"name": "vmaddr", "type": 18, "offset": "0xe4", "size": "0x4", "value": 0}, {"name": "vmsize", "type": 18, "offset": "0xe8", "size": "0x4", "value": 4096}, {"name": "fileoff", "type": 18, "offset": "0xec", "size": "0x4", "value": 0}, {"name": "filesize", "type": 18, "offset": "0xf0", "size": "0x4", "value": 0}, {"name": "maxprot", "type": 18, "offset": "0xf4", "size": "0x4", "value": 0}, {"name": "initprot", "type": 18, "offset": "0xf8", "size": "0x4", "value": 0}, {"name": "nsects", "type": 18, "offset": "0xfc", "size": "0x4", "value": 0}, {"name": "flags", "type": 18, "offset": "0x100", "size": "0x4", "value": 0}]}},
      {"start": "0x104", "name": "__TEXT", "field": {"name": "segment_command", "type": 31, "offset": "0x104", "size": "0x7c", "count": 12, "children": [{"name": "cmd", "type": 18, "offset": "0x104", "size": "0x4", "value": 1}, {"name": "cmdsize", "type": 18, "offset": "0x108", "size": "0x4", "value": 124}, {"name": "segname", "type": 34, "offset": "0x10c", "size": "0x10", "value": "__TEXT"}, {"name": "vmaddr", "type": 18, "offset": "0x11c", "size": "0x4", "value": 4096}, {"name": "vmsize", "type": 18, "offset": "0x120", "size": "0x4", "value": 4096}, {"name": "fileoff", "type": 18, "offset": "0x124", "size": "0x4", "value": 0}, {"name": "filesize", "type": 18, "offset": "0x128", "size": "0x4", "value": 4096}, {"name": "maxprot", "type": 18, "offset": "0x12c", "size": "0x4", "value": 5}, {"name": "initprot", "type": 18, "offset": "0x130", "size": "0x4", "value": 5}, {"name": "nsects", "type": 18, "offset": "0x134", "size": "0x4", "value": 1}, {"name": "flags", "type": 18, "offset": "0x138", "size": "0x4", "value": 0}, {"name": "sections", "type": 32, "offset": "0x13c", "size": "0x44", "count": 1, "children": [{"name": "sections[0]", "type": 31, "offset": "0x13c", "size": "0x44", "count": 11, "children": [{"name": "sectname", "type": 34, "offset": "0x13c", "size": "0x10", "value": "__text"}, {"name": "segname", "type": 34, "offset": "0x14c", "size": "0x10", "value": "__TEXT"}, {"name": "addr", "type": 18, "offset": "0x15c", "size": "0x4", "value": 5120}, {"name": "size", "type": 18, "offset": "0x160", "size": "0x4", "value": 44}, {"name": "offset", "type": 18, "offset": "0x164", "size": "0x4", "value": 1024}, {"name": "align", "type": 18, "offset": "0x168", "size": "0x4", "value": 2}, {"name": "reloff", "type": 18, "offset": "0x16c", "size": "0x4", "value": 0}, {"name": "nreloc", "type": 18, "offset": "0x170", "size": "0x4", "value": 0}, {"name": "flags", "type": 18, "offset": "0x174", "size": "0x4", "value": 2147484672}, {"name": "reserved1", "type": 18, "offset": "0x178", "size": "0x4", "value": 0}, {"name": "reserved2", "type": 18, "offset": "0x17c", "size": "0x4", "value": 0}]}]}]}}]},
    "FTYP": {"type": "FileType", "count": 4, "filetype": "MachO", "category": 1, "architecture": 7, "entry_point": "0x400", "image_base": "0x1000", "text": false, "pointer_size": 4,
      "metadata": [{"name": "Mach-O", "entries": [["Class", "32-bit"], ["Byte order", "big-endian"], ["Type", "MH_EXECUTE"], ["Load commands", "3"]]}],
      "vfs": [], "elements": [
      {"start": "0x0", "size": "0x1c", "name": "Mach-O header"},
      {"start": "0x1c", "size": "0xb0", "name": "LC_UNIXTHREAD"},
      {"start": "0xcc", "size": "0x38", "name": "__PAGEZERO"},
      {"start": "0x104", "size": "0x7c", "name": "__TEXT"}]},
    "FUNC": {"type": "Functions", "count": 2, "elements": [
      {"start": "0x400", "size": "0x24", "name": "EntryPoint", "blocks": 2, "default_name": false, "source": 0, "signature": "void EntryPoint()"},
      {"start": "0x424", "size": "0x8", "name": "sub_1424", "blocks": 1, "default_name": true, "source": 4, "signature": "void sub_1424()"}]},
    "LOOP": {"type": "Loops", "count": 0, "elements": []},
    "MAPP": {"type": "MappingAnnotation", "count": 3, "elements": [
      {"start": "0x0", "size": "0x400", "name": "__TEXT", "offset": "0x0", "file_size": "0x400", "va": "0x1000", "flags": 1},
      {"start": "0x400", "size": "0x2c", "name": "__TEXT,__text", "offset": "0x400", "file_size": "0x2c", "va": "0x1400", "flags": 13},
      {"start": "0x42c", "size": "0xbd4", "name": "__TEXT", "offset": "0x42c", "file_size": "0xbd4", "va": "0x142c", "flags": 1}]},
    "SEL": {"type": "Selected", "count": 0, "selection": ["0x0", "0x0"], "elements": []},
    "SIGN": {"type": "Signatures", "count": 0, "rules": 14, "matching": [], "elements": []},
    "STCK": {"type": "TopStackAnalysis", "count": 0, "has_results": false, "instructions": []},
    "STR": {"type": "Strings", "count": 4, "elements": [
      {"start": "0xd3", "size": "0xb", "name": "8__PAGEZERO", "kind": 1, "codec": 0, "score": 155, "tag": null},
      {"start": "0x10b", "size": "0x7", "name": "|__TEXT", "kind": 1, "codec": 0, "score": 122, "tag": null},
      {"start": "0x13c", "size": "0x6", "name": "__text", "kind": 1, "codec": 0, "score": 140, "tag": null},
      {"start": "0x14c", "size": "0x6", "name": "__TEXT", "kind": 1, "codec": 0, "score": 140, "tag": null}]},
    "SUBF": {"type": "SubFiles", "count": 0, "elements": []},
    "SYMS": {"type": "Symbols", "count": 1, "elements": [
      {"start": "0x400", "size": "0x1", "name": "EntryPoint", "type": 3, "full_name": "EntryPoint", "record": "0xffffffffffffffff"}]},
    "TLMX": {"type": "Tilmarex", "count": 0, "elements": []},
    "USAL": {"type": "UserAliases", "count": 0, "aliases": [], "elements": []},
    "USBK": {"type": "UserBookmarks", "count": 0, "elements": []},
    "USFN": {"type": "UserFunctions", "count": 0, "elements": []},
    "USHL": {"type": "UserHighlights", "count": 0, "elements": []},
    "USLB": {"type": "UserLabels", "count": 0, "elements": []},
    "USTP": {"type": "UserTypes", "count": 0, "elements": []},
    "XREF": {"type": "CrossReference", "count": 1, "elements": [
      {"start": "0x424", "size": "0x1", "references": [["0x410", 0, 4]]}]}
  },
  "log": [
    {"code": 0, "tag": "CAPA", "text": "[CAPA] capa: 3 rules in 3 files: 3 evaluated"},
    {"code": 0, "tag": "CAPA", "text": "[CAPA] capa: 0 of 3 rules matched in <ms> ms (rules read in <ms> ms, 28 distinct features found in <ms> ms, rules evaluated in <ms> ms)"}]
}
