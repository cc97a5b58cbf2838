{
  "file": {"name": "sample-x86_64.macho", "size": 4142},
  "status": 0,
  "tags": ["ANOM", "ASMB", "CAPA", "CFG", "COMM", "CONS", "DCMP", "ETPY", "EXCP", "FIND", "FLRT", "FSTC", "FTYP", "FUNC", "LOOP", "MAPP", "SEL", "SIGN", "STCK", "STR", "SUBF", "SYMS", "USAL", "USBK", "USFN", "USHL", "USLB", "USTP", "XREF"],
  "mapping": {"image_base": "0x100000000", "end": "0x2000", "regions": [{"start": "0x0", "size": "0x400", "name": "__TEXT", "offset": "0x0", "file_size": "0x400", "va": "0x100000000", "flags": 1}, {"start": "0x400", "size": "0x14", "name": "__TEXT,__text", "offset": "0x400", "file_size": "0x14", "va": "0x100000400", "flags": 13}, {"start": "0x414", "size": "0xbec", "name": "__TEXT", "offset": "0x414", "file_size": "0xbec", "va": "0x100000414", "flags": 1}, {"start": "0x1000", "size": "0x1000", "name": "__LINKEDIT", "offset": "0x1000", "file_size": "0x2e", "va": "0x100001000", "flags": 1}]},
  "components": {
    "ANOM": {"type": "Anomalies", "count": 0, "records": [], "elements": []},
    "ASMB": {"type": "Assembly", "count": 8, "architecture": 2, "pointer_width": 8, "instructions": [
      ["0x400", 1, 10, "push rbp"],
      ["0x401", 3, 6, "mov rbp, rsp"],
      ["0x404", 5, 6, "mov edi, 0x14"],
      ["0x409", 5, 2, "call 0x0000000100000410"],
      ["0x40e", 1, 11, "pop rbp"],
      ["0x40f", 1, 4, "ret"],
      ["0x410", 3, 6, "lea eax, [rdi+rdi*1]"],
      ["0x413", 1, 4, "ret"]]},
    "CAPA": {"type": "CapaScan", "count": 0, "evaluated": 3, "unsupported": 0, "load_errors": 0, "matching": [], "elements": []},
    "CFG": {"type": "CFG", "count": 3, "elements": [
      {"start": "0x400", "size": "0xe", "length": 14, "flags": 2, "successors": [["0x410", 2], ["0x40e", 0]], "predecessors": []},
      {"start": "0x40e", "size": "0x2", "length": 2, "flags": 0, "successors": [], "predecessors": [["0x409", 0]]},
      {"start": "0x410", "size": "0x4", "length": 4, "flags": 0, "successors": [], "predecessors": [["0x409", 2]]}]},
    "COMM": {"type": "UserComments", "count": 0, "elements": []},
    "CONS": {"type": "Constants", "count": 0, "elements": []},
    "DCMP": {"type": "FunctionDecompiler", "count": 0, "no_cast": false, "functions": [], "elements": []},
    "ETPY": {"type": "Entropy", "count": 0, "md5": "4b44497c8f3931f0030a09b473f40b41", "sha1": "3ef8190bd170d17a2d47137fb0d79381fe20fa0f", "sha256": "e9d980b0e067414eac49cada84676cc40adfdf61c88f74a9b001e9599a7ed335", "tlsh": "T1FF81C952DB4C8925D0AE5634E8A7079FB724F5C60BF2032308C1C8093E2020C7D72C4F", "crc32": "85ffa0b7", "imphash": "", "richhash": "", "resolution": 512, "blocks": [48,0,9,0,0,0,0,0,86], "elements": []},
    "EXCP": {"type": "Exceptions", "count": 0, "elements": []},
    "FIND": {"type": "SearchResults", "count": 0, "pattern": "", "truncated": false, "elements": []},
    "FLRT": {"type": "FlirtMatches", "count": 0, "elements": []},
    "FSTC": {"type": "FileStructure", "count": 6, "structures": [
      {"start": "0x0", "name": "Mach-O header", "field": {"name": "mach_header_64", "type": 31, "offset": "0x0", "size": "0x20", "count": 8, "children": [{"name": "magic", "type": 16, "offset": "0x0", "size": "0x4", "value": 4277009103}, {"name": "cputype", "type": 16, "offset": "0x4", "size": "0x4", "value": 16777223, "enum": "CPU_TYPE_X86_64"}, {"name": "cpusubtype", "type": 16, "offset": "0x8", "size": "0x4", "value": 3}, {"name": "filetype", "type": 16, "offset": "0xc", "size": "0x4", "value": 2, "enum": "MH_EXECUTE"}, {"name": "ncmds", "type": 16, "offset": "0x10", "size": "0x4", "value": 5}, {"name": "sizeofcmds", "type": 16, "offset": "0x14", "size": "0x4", "value": 344}, {"name": "flags", "type": 16, "offset": "0x18", "size": "0x4", "value": 2097285}, {"name": "reserved", "type": 16, "offset": "0x1c", "size": "0x4", "value": 0}]}},
      {"start": "0x20", "name": "__PAGEZERO", "field": {"name": "segment_command_64", "type": 31, "offset": "0x20", "size": "0x48", "count": 11, "children": [{"name": "cmd", "type": 16, "offset": "0x20", "size": "0x4", "value": 25}, {"name": "cmdsize", "type": 16, "offset": "0x24", "size": "0x4", "value": 72}, {"name": "segname", "type": 34, "offset": "0x28", "size": "0x10", "value": "__PAGEZERO"}, {"name": "vmaddr", "type": 21, "offset": "0x38", "size": "0x8", "value": 0}, {"name": "vmsize", "type": 21, "offset": "0x40", "size": "0x8", "value": 4294967296}, {"name": "fileoff", "type": 21, "offset": "0x48", "size": "0x8", "value": 0}, {"name": "filesize", "type": 21, "offset": "0x50", "size": "0x8", "value": 0}, {"name": "maxprot", "type": 16, "offset": "0x58", "size": "0x4", "value": 0}, {"name": "initprot", "type": 16, "offset": "0x5c", "size": "0x4", "value": 0}, {"name": "nsects", "type": 16, "offset": "0x60", "size": "0x4", "value": 0}, {"name": "flags", "type": 16, "offset": "0x64", "size": "0x4", "value": 0}]}},
      {"start": "0x68", "name": "__TEXT", "field": {"name": "segment_command_64", "type": 31, "offset": "0x68", "size": "0x98", "count": 12, "children": [{"name": "cmd", "type": 16, "offset": "0x68", "size": "0x4", "value": 25}, {"name": "cmdsize", "type": 16, "offset": "0x6c", "size": "0x4", "value": 152}, {"name": "segname", "type": 34, "offset": "0x70", "size": "0x10", "value": "__TEXT"}, {"name": "vmaddr", "type": 21, "offset": "0x80", "size": "0x8", "value": 4294967296}, {"name": "vmsize", "type": 21, "offset": "0x88", "size": "0x8", "value": 4096}, {"name": "fileoff", "type": 21, "offset": "0x90", "size": "0x8", "value": 0}, {"name": "filesize", "type": 21, "offset": "0x98", "size": "0x8", "value": 4096}, {"name": "maxprot", "type": 16, "offset": "0xa0", "size": "0x4", "value": 5}, {"name": "initprot", "type": 16, "offset": "0xa4", "size": "0x4", "value": 5}, {"name": "nsects", "type": 16, "offset": "0xa8", "size": "0x4", "value": 1}, {"name": "flags", "type": 16, "offset": "0xac", "size": "0x4", "value": 0}, {"name": "sections", "type": 32, "offset": "0xb0", "size": "0x50", "count": 1, "children": [{"name": "sections[0]", "type": 31, "offset": "0xb0", "size": "0x50", "count": 12, "children": [{"name": "sectname", "type": 34, "offset": "0xb0", "size": "0x10", "value": "__text"}, {"name": "segname", "type": 34, "offset": "0xc0", "size": "0x10", "value": "__TEXT"}, {"name": "addr", "type": 21, "offset": "0xd0", "size": "0x8", "value": 4294968320}, {"name": "size", "type": 21, "offset": "0xd8", "size": "0x8", "value": 20}, {"name": "offset", "type": 16, "offset": "0xe0", "size": "0x4", "value": 1024}, {"name": "align", "type": 16, "offset": "0xe4", "size": "0x4", "value": 4}, {"name": "reloff", "type": 16, "offset": "0xe8", "size": "0x4", "value": 0}, {"name": "nreloc", "type": 16, "offset": "0xec", "size": "0x4", "value": 0}, {"name": "flags", "type": 16, "offset": "0xf0", "size": "0x4", "value": 2147484672}, {"name": "reserved1", "type": 16, "offset": "0xf4", "size": "0x4", "value": 0}, {"name": "reserved2", "type": 16, "offset": "0xf8", "size": "0x4", "value": 0}, {"name": "reserved3", "type": 16, "offset": "0xfc", "size": "0x4", "value": 0}]}]}]}},
      {"start": "0x100", "name": "__LINKEDIT", "field": {"name": "segment_command_64", "type": 31, "offset": "0x100", "size": "0x48", "count": 11, "children": [{"name": "cmd", "type": 16, "offset": "0x100", "size": "0x4", "value": 25}, {"name": "cmdsize", "type": 16, "offset": "0x104", "size": "0x4", "value": 72}, {"name": "segname", "type": 34, "offset": "0x108", "size": "0x10", "value": "__LINKEDIT"}, {"name": "vmaddr", "type": 21, "offset": "0x118", "size": "0x8", "value": 4294971392}, {"name": "vmsize", "type": 21, "offset": "0x120", "size": "0x8", "value": 4096}, {"name": "fileoff", "type": 21, "offset": "0x128", "size": "0x8", "value": 4096}, {"name": "filesize", "type": 21, "offset": "0x130", "size": "0x8", "value": 46}, {"name": "maxprot", "type": 16, "offset": "0x138", "size": "0x4", "value": 1}, {"name": "initprot", "type": 16, "offset": "0x13c", "size": "0x4", "value": 1}, {"name": "nsects", "type": 16, "offset": "0x140", "size": "0x4", "value": 0}, {"name": "flags", "type": 16, "offset": "0x144", "size": "0x4", "value": 0}]}},
      {"start": "0x148", "name": "Load command", "field": {"name": "load_command", "type": 31, "offset": "0x148", "size": "0x8", "count": 2, "children": [{"name": "cmd", "type": 16, "offset": "0x148", "size": "0x4", "value": 2, "enum": "LC_SYMTAB"}, {"name": "cmdsize", "type": 16, "offset": "0x14c", "size": "0x4", "value": 24}]}},
      {"start": "0x160", "name": "LC_MAIN", "field": {"name": "entry_point_command", "type": 31, "offset": "0x160", "size": "0x18", "count": 4, "children": [{"name": "cmd", "type": 16, "offset": "0x160", "size": "0x4", "value": 2147483688}, {"name": "cmdsize", "type": 16, "offset": "0x164", "size": "0x4", "value": 24}, {"name": "entryoff", "type": 21, "offset": "0x168", "size": "0x8", "value": 1024}, {"name": "stacksize", "type": 21, "offset": "0x170", "size": "0x8", "value": 0}]}}]},
    "FTYP": {"type": "FileType", "count": 6, "filetype": "MachO", "category": 1, "architecture": 2, "entry_point": "0x400", "image_base": "0x100000000", "text": false, "pointer_size": 8,
      "metadata": [{"name": "Mach-O", "entries": [["Class", "64-bit"], ["Byte order", "little-endian"], ["Type", "MH_EXECUTE"], ["Load commands", "5"]]}],
      "vfs": [], "elements": [
      {"start": "0x0", "size": "0x20", "name": "Mach-O header"},
      {"start": "0x20", "size": "0x48", "name": "__PAGEZERO"},
      {"start": "0x68", "size": "0x98", "name": "__TEXT"},
      {"start": "0x100", "size": "0x48", "name": "__LINKEDIT"},
      {"start": "0x148", "size": "0x8", "name": "Load command"},
      {"start": "0x160", "size": "0x18", "name": "LC_MAIN"}]},
    "FUNC": {"type": "Functions", "count": 2, "elements": [
      {"start": "0x400", "size": "0x10", "name": "EntryPoint", "blocks": 2, "default_name": false, "source": 0, "signature": "void EntryPoint()"},
      {"start": "0x410", "size": "0x4", "name": "sub_100000410", "blocks": 1, "default_name": true, "source": 4, "signature": "void sub_100000410()"}]},
    "LOOP": {"type": "Loops", "count": 0, "elements": []},
    "MAPP": {"type": "MappingAnnotation", "count": 4, "elements": [
      {"start": "0x0", "size": "0x400", "name": "__TEXT", "offset": "0x0", "file_size": "0x400", "va": "0x100000000", "flags": 1},
      {"start": "0x400", "size": "0x14", "name": "__TEXT,__text", "offset": "0x400", "file_size": "0x14", "va": "0x100000400", "flags": 13},
      {"start": "0x414", "size": "0xbec", "name": "__TEXT", "offset": "0x414", "file_size": "0xbec", "va": "0x100000414", "flags": 1},
      {"start": "0x1000", "size": "0x1000", "name": "__LINKEDIT", "offset": "0x1000", "file_size": "0x2e", "va": "0x100001000", "flags": 1}]},
    "SEL": {"type": "Selected", "count": 0, "selection": ["0x0", "0x0"], "elements": []},
    "SIGN": {"type": "Signatures", "count": 0, "rules": 14, "matching": [], "elements": []},
    "STCK": {"type": "TopStackAnalysis", "count": 0, "has_results": true, "instructions": [
      {"start": "0x400", "after": ["rbp"]},
      {"start": "0x401", "after": ["rbp"]},
      {"start": "0x404", "after": ["rbp"]},
      {"start": "0x409", "after": ["rbp"], "assigned": [["rdi", "0x14"]]}]},
    "STR": {"type": "Strings", "count": 7, "elements": [
      {"start": "0x28", "size": "0xa", "name": "__PAGEZERO", "kind": 1, "codec": 0, "score": 158, "tag": null},
      {"start": "0x70", "size": "0x6", "name": "__TEXT", "kind": 1, "codec": 0, "score": 140, "tag": null},
      {"start": "0xb0", "size": "0x6", "name": "__text", "kind": 1, "codec": 0, "score": 140, "tag": null},
      {"start": "0xc0", "size": "0x6", "name": "__TEXT", "kind": 1, "codec": 0, "score": 140, "tag": null},
      {"start": "0x108", "size": "0xa", "name": "__LINKEDIT", "kind": 1, "codec": 0, "score": 158, "tag": null},
      {"start": "0x1021", "size": "0x5", "name": "_main", "kind": 0, "codec": 0, "score": 158, "tag": null},
      {"start": "0x1027", "size": "0x6", "name": "_twice", "kind": 0, "codec": 0, "score": 161, "tag": null}]},
    "SUBF": {"type": "SubFiles", "count": 0, "elements": []},
    "SYMS": {"type": "Symbols", "count": 1, "elements": [
      {"start": "0x400", "size": "0x1", "name": "EntryPoint", "type": 3, "full_name": "EntryPoint", "record": "0xffffffffffffffff"}]},
    "USAL": {"type": "UserAliases", "count": 0, "aliases": [], "elements": []},
    "USBK": {"type": "UserBookmarks", "count": 0, "elements": []},
    "USFN": {"type": "UserFunctions", "count": 0, "elements": []},
    "USHL": {"type": "UserHighlights", "count": 0, "elements": []},
    "USLB": {"type": "UserLabels", "count": 0, "elements": []},
    "USTP": {"type": "UserTypes", "count": 0, "elements": []},
    "XREF": {"type": "CrossReference", "count": 1, "elements": [
      {"start": "0x410", "size": "0x1", "references": [["0x409", 0, 4]]}]}
  },
  "log": [
    {"code": 0, "tag": "CAPA", "text": "[CAPA] capa: 3 rules in 3 files: 3 evaluated"},
    {"code": 0, "tag": "CAPA", "text": "[CAPA] capa: 0 of 3 rules matched in <ms> ms (rules read in <ms> ms, 26 distinct features found in <ms> ms, rules evaluated in <ms> ms)"}]
}
