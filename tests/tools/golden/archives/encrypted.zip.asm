{
  "file": {"name": "encrypted.zip", "size": 440},
  "status": 0,
  "tags": ["ANOM", "ASMB", "CAPA", "CFG", "COMM", "CONS", "ETPY", "EXCP", "FIND", "FLRT", "FSTC", "FTYP", "FUNC", "LOOP", "MAPP", "SEL", "SIGN", "STCK", "STR", "SUBF", "SYMS", "TLMX", "USAL", "USBK", "USFN", "USHL", "USLB", "USTP", "XREF"],
  "mapping": {"image_base": "0x0", "end": "0x1b8", "regions": [{"start": "0x0", "size": "0x1b8", "name": "encrypted.zip", "offset": "0x0", "file_size": "0x1b8", "va": "0x0", "flags": 3}]},
  "components": {
    "ANOM": {"type": "Anomalies", "count": 1, "records": [
      {"name": "EncryptedEntries", "level": 0, "category": "Archive", "description": "Some entries are encrypted; opening them needs a password.", "script": "<root>/data/anomalies/archive.py", "locations": [["0x0", "0x1b8"]]}], "elements": [
      {"start": "0x0", "size": "0x1b8", "category": 7, "anomaly": "EncryptedEntries", "level": 0}]},
    "ASMB": {"type": "Assembly", "count": 0, "architecture": 0, "pointer_width": 4, "instructions": []},
    "CAPA": {"type": "CapaScan", "count": 0, "evaluated": 3, "unsupported": 0, "load_errors": 0, "matching": [], "elements": []},
    "CFG": {"type": "CFG", "count": 0, "elements": []},
    "COMM": {"type": "UserComments", "count": 0, "elements": []},
    "CONS": {"type": "Constants", "count": 0, "elements": []},
    "ETPY": {"type": "Entropy", "count": 0, "md5": "0207202688572b65f6e98b6151c483ef", "sha1": "b145e40f0ac6e04eb05d003f5d9dc592bf6bc6d5", "sha256": "eed7b2b67eedf89e55d1b21bc1dbf6c9582eaa509d493d3a73a8238151c0b528", "tlsh": "T101F0AB19EFBB1113FC4696BB94046B5B639AD4454548F78A87E822DB2C1B0CB8888398", "crc32": "fcb03468", "imphash": "", "richhash": "", "resolution": 512, "blocks": [221], "elements": []},
    "EXCP": {"type": "Exceptions", "count": 0, "elements": []},
    "FIND": {"type": "SearchResults", "count": 0, "pattern": "", "truncated": false, "elements": []},
    "FLRT": {"type": "FlirtMatches", "count": 0, "elements": []},
    "FSTC": {"type": "FileStructure", "count": 0, "structures": []},
    "FTYP": {"type": "FileType", "count": 0, "filetype": "zip", "category": 4, "architecture": 0, "entry_point": "0xffffffffffffffff", "image_base": "0x0", "text": false, "pointer_size": 4,
      "metadata": [{"name": "Archive", "entries": [["Format", "ZIP 2.0 (uncompressed)"], ["Entries", "1"], ["Declared size", "310"], ["Encrypted", "yes"]]}],
      "vfs": [{"path": "secret.txt", "size": 310}], "elements": []},
    "FUNC": {"type": "Functions", "count": 0, "elements": []},
    "LOOP": {"type": "Loops", "count": 0, "elements": []},
    "MAPP": {"type": "MappingAnnotation", "count": 1, "elements": [
      {"start": "0x0", "size": "0x1b8", "name": "encrypted.zip", "offset": "0x0", "file_size": "0x1b8", "va": "0x0", "flags": 3}]},
    "SEL": {"type": "Selected", "count": 0, "selection": ["0x0", "0x0"], "elements": []},
    "SIGN": {"type": "Signatures", "count": 0, "rules": 14, "matching": [], "elements": []},
    "STCK": {"type": "TopStackAnalysis", "count": 0, "has_results": false, "instructions": []},
    "STR": {"type": "Strings", "count": 6, "elements": [
      {"start": "0x1e", "size": "0xa", "name": "secret.txt", "kind": 0, "codec": 0, "score": 162, "tag": null},
      {"start": "0x37", "size": "0x4", "name": "WC[)", "kind": 0, "codec": 0, "score": 66, "tag": null},
      {"start": "0x6a", "size": "0x5", "name": "!2QWn", "kind": 0, "codec": 0, "score": 105, "tag": null},
      {"start": "0xca", "size": "0x4", "name": "L9U\\", "kind": 0, "codec": 0, "score": 92, "tag": null},
      {"start": "0x137", "size": "0x4", "name": "X(lh", "kind": 0, "codec": 0, "score": 113, "tag": null},
      {"start": "0x198", "size": "0xc", "name": "secret.txtPK", "kind": 0, "codec": 0, "score": 127, "tag": null}]},
    "SUBF": {"type": "SubFiles", "count": 0, "elements": []},
    "SYMS": {"type": "Symbols", "count": 0, "elements": []},
    "TLMX": {"type": "Tilmarex", "count": 0, "elements": []},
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
    {"code": 0, "tag": "CAPA", "text": "[CAPA] capa: 0 of 3 rules matched in <ms> ms (rules read in <ms> ms, 7 distinct features found in <ms> ms, rules evaluated in <ms> ms)"}]
}
