{
  "file": {"name": "truncated.zip", "size": 641},
  "status": 0,
  "tags": ["ANOM", "ASMB", "CAPA", "CFG", "COMM", "CONS", "ETPY", "EXCP", "FIND", "FLRT", "FSTC", "FTYP", "FUNC", "LOOP", "MAPP", "SEL", "SIGN", "STCK", "STR", "SUBF", "SYMS", "TLMX", "USAL", "USBK", "USFN", "USHL", "USLB", "USTP", "XREF"],
  "mapping": {"image_base": "0x0", "end": "0x281", "regions": [{"start": "0x0", "size": "0x281", "name": "truncated.zip", "offset": "0x0", "file_size": "0x281", "va": "0x0", "flags": 3}]},
  "components": {
    "ANOM": {"type": "Anomalies", "count": 1, "records": [
      {"name": "DamagedArchive", "level": 3, "category": "Archive", "description": "The archive cannot be read to its end: Truncated input file (needed 1024 bytes, only 520 available)", "script": "<root>/data/anomalies/archive.py", "locations": [["0x0", "0x281"]]}], "elements": [
      {"start": "0x0", "size": "0x281", "category": 7, "anomaly": "DamagedArchive", "level": 3}]},
    "ASMB": {"type": "Assembly", "count": 0, "architecture": 0, "pointer_width": 4, "instructions": []},
    "CAPA": {"type": "CapaScan", "count": 0, "evaluated": 3, "unsupported": 0, "load_errors": 0, "matching": [], "elements": []},
    "CFG": {"type": "CFG", "count": 0, "elements": []},
    "COMM": {"type": "UserComments", "count": 0, "elements": []},
    "CONS": {"type": "Constants", "count": 0, "elements": []},
    "ETPY": {"type": "Entropy", "count": 0, "md5": "af2ce15b8b6076fbd084bb51a9bcbca1", "sha1": "7d7bf92133e8b5aaf8ad368e0804925dc5a324ec", "sha256": "d0cdb97ea31a6ca99132f88f45630238f633406584932dacc467d7810a10da29", "tlsh": "T1F5F0D328E2554D3D5E175AFCD04E44DB1A4BCAD302C5002617F595D185103F0540EE5D", "crc32": "c5dc8d2f", "imphash": "", "richhash": "", "resolution": 512, "blocks": [245,223], "elements": []},
    "EXCP": {"type": "Exceptions", "count": 0, "elements": []},
    "FIND": {"type": "SearchResults", "count": 0, "pattern": "", "truncated": false, "elements": []},
    "FLRT": {"type": "FlirtMatches", "count": 0, "elements": []},
    "FSTC": {"type": "FileStructure", "count": 0, "structures": []},
    "FTYP": {"type": "FileType", "count": 0, "filetype": "zip", "category": 4, "architecture": 0, "entry_point": "0xffffffffffffffff", "image_base": "0x0", "text": false, "pointer_size": 4,
      "metadata": [{"name": "Archive", "entries": [["Format", "ZIP 2.0 (deflation)"], ["Entries", "2"], ["Declared size", "1334"], ["Listing error", "Truncated input file (needed 1024 bytes, only 520 available)"]]}],
      "vfs": [{"path": "hello.txt", "size": 310}, {"path": "dir/binary.bin", "size": 1024}], "elements": []},
    "FUNC": {"type": "Functions", "count": 0, "elements": []},
    "LOOP": {"type": "Loops", "count": 0, "elements": []},
    "MAPP": {"type": "MappingAnnotation", "count": 1, "elements": [
      {"start": "0x0", "size": "0x281", "name": "truncated.zip", "offset": "0x0", "file_size": "0x281", "va": "0x0", "flags": 3}]},
    "SEL": {"type": "Selected", "count": 0, "selection": ["0x0", "0x0"], "elements": []},
    "SIGN": {"type": "Signatures", "count": 0, "rules": 14, "matching": [], "elements": []},
    "STCK": {"type": "TopStackAnalysis", "count": 0, "has_results": false, "instructions": []},
    "STR": {"type": "Strings", "count": 6, "elements": [
      {"start": "0x1e", "size": "0x9", "name": "hello.txt", "kind": 0, "codec": 0, "score": 162, "tag": null},
      {"start": "0x36", "size": "0x4", "name": "LIU(", "kind": 0, "codec": 0, "score": 113, "tag": null},
      {"start": "0x3b", "size": "0x5", "name": "HUH,J", "kind": 0, "codec": 0, "score": 152, "tag": null},
      {"start": "0x6b", "size": "0xe", "name": "dir/binary.bin", "kind": 0, "codec": 0, "score": 162, "tag": null},
      {"start": "0x99", "size": "0x5f", "name": " !\"#$%&'()*+,-./0123456789:;<=>?@ABCDEFGHIJKLMNOPQRSTUVWXYZ[\\]^_`abcdefghijklmnopqrstuvwxyz{|}~", "kind": 0, "codec": 0, "score": 181, "tag": null},
      {"start": "0x199", "size": "0x5f", "name": " !\"#$%&'()*+,-./0123456789:;<=>?@ABCDEFGHIJKLMNOPQRSTUVWXYZ[\\]^_`abcdefghijklmnopqrstuvwxyz{|}~", "kind": 0, "codec": 0, "score": 181, "tag": null}]},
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
    {"code": 0, "tag": "CAPA", "text": "[CAPA] capa: 0 of 3 rules matched in <ms> ms (rules read in <ms> ms, 6 distinct features found in <ms> ms, rules evaluated in <ms> ms)"}]
}
