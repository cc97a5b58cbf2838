{
  "file": {"name": "hello.txt.gz", "size": 56},
  "status": 0,
  "tags": ["ANOM", "ASMB", "CAPA", "CFG", "COMM", "CONS", "ETPY", "EXCP", "FIND", "FLRT", "FSTC", "FTYP", "FUNC", "LOOP", "MAPP", "SEL", "SIGN", "STCK", "STR", "SUBF", "SYMS", "USAL", "USBK", "USFN", "USHL", "USLB", "USTP", "XREF"],
  "mapping": {"image_base": "0x0", "end": "0x38", "regions": [{"start": "0x0", "size": "0x38", "name": "hello.txt.gz", "offset": "0x0", "file_size": "0x38", "va": "0x0", "flags": 3}]},
  "components": {
    "ANOM": {"type": "Anomalies", "count": 0, "records": [], "elements": []},
    "ASMB": {"type": "Assembly", "count": 0, "architecture": 0, "pointer_width": 4, "instructions": []},
    "CAPA": {"type": "CapaScan", "count": 0, "evaluated": 3, "unsupported": 0, "load_errors": 0, "matching": [], "elements": []},
    "CFG": {"type": "CFG", "count": 0, "elements": []},
    "COMM": {"type": "UserComments", "count": 0, "elements": []},
    "CONS": {"type": "Constants", "count": 0, "elements": []},
    "ETPY": {"type": "Entropy", "count": 0, "md5": "9cbada747ec3b32c5c430ff7a257485d", "sha1": "7c1e4310c2501192979b4b103e093c661f5a4024", "sha256": "c7bfb69597d769b1c340fd3fdd5bfec8d67660f854dc09e28e84a18e393554a2", "tlsh": "", "crc32": "ba293124", "imphash": "", "richhash": "", "resolution": 512, "blocks": [155], "elements": []},
    "EXCP": {"type": "Exceptions", "count": 0, "elements": []},
    "FIND": {"type": "SearchResults", "count": 0, "pattern": "", "truncated": false, "elements": []},
    "FLRT": {"type": "FlirtMatches", "count": 0, "elements": []},
    "FSTC": {"type": "FileStructure", "count": 0, "structures": []},
    "FTYP": {"type": "FileType", "count": 0, "filetype": "gzip", "category": 4, "architecture": 0, "entry_point": "0xffffffffffffffff", "image_base": "0x0", "text": false, "pointer_size": 4,
      "metadata": [{"name": "Archive", "entries": [["Format", "raw"], ["Entries", "1"], ["Declared size", "0"]]}],
      "vfs": [{"path": "hello.txt", "size": 0}], "elements": []},
    "FUNC": {"type": "Functions", "count": 0, "elements": []},
    "LOOP": {"type": "Loops", "count": 0, "elements": []},
    "MAPP": {"type": "MappingAnnotation", "count": 1, "elements": [
      {"start": "0x0", "size": "0x38", "name": "hello.txt.gz", "offset": "0x0", "file_size": "0x38", "va": "0x0", "flags": 3}]},
    "SEL": {"type": "Selected", "count": 0, "selection": ["0x0", "0x0"], "elements": []},
    "SIGN": {"type": "Signatures", "count": 0, "rules": 14, "matching": [], "elements": []},
    "STCK": {"type": "TopStackAnalysis", "count": 0, "has_results": false, "instructions": []},
    "STR": {"type": "Strings", "count": 2, "elements": [
      {"start": "0x19", "size": "0x4", "name": "LIU(", "kind": 0, "codec": 0, "score": 113, "tag": null},
      {"start": "0x1e", "size": "0x5", "name": "HUH,J", "kind": 0, "codec": 0, "score": 152, "tag": null}]},
    "SUBF": {"type": "SubFiles", "count": 0, "elements": []},
    "SYMS": {"type": "Symbols", "count": 0, "elements": []},
    "USAL": {"type": "UserAliases", "count": 0, "aliases": [], "elements": []},
    "USBK": {"type": "UserBookmarks", "count": 0, "elements": []},
    "USFN": {"type": "UserFunctions", "count": 0, "elements": []},
    "USHL": {"type": "UserHighlights", "count": 0, "elements": []},
    "USLB": {"type": "UserLabels", "count": 0, "elements": []},
    "USTP": {"type": "UserTypes", "count": 0, "elements": []},
    "XREF": {"type": "CrossReference", "count": 0, "elements": []}
  },
  "log": [
    {"code": 0, "tag": "CAPA", "text": "[CAPA] capa: 3 rules in 3 files: 3 evaluated"},
    {"code": 0, "tag": "CAPA", "text": "[CAPA] capa: 0 of 3 rules matched in <ms> ms (rules read in <ms> ms, 3 distinct features found in <ms> ms, rules evaluated in <ms> ms)"}]
}
