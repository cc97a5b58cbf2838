"""The client of the online similarity service: the file's functions and
strings, as hashes, against the service's database.

POST {endpoint}/lookup with {"threshold": int, "items": [...]} answers
{"hits": [{"address", "level", "score", "identification"}], "families":
{name: score}}. A threshold of 101 asks for exact matches only.
"""

import json

import netfetch

# The largest answer taken.
_MAX_ANSWER = 64 << 20


def lookup(endpoint, items, threshold, ssl_verify, timeout):
    """The service's answer for `items` (dicts with "address", "kind",
    "hash" and "label"), in the shape {"hits": [...], "families": {...}};
    RuntimeError with a clear text when the service cannot be asked or
    answers something else."""
    endpoint = str(endpoint or "").strip().rstrip("/")
    if not endpoint:
        raise RuntimeError("no similarity service address is set")
    payload = json.dumps({"threshold": int(threshold), "items": list(items)}).encode("utf-8")
    try:
        _, _, content = netfetch.fetch(endpoint + "/lookup", method="POST", body=payload,
                                       headers={"Content-Type": "application/json", "Accept": "application/json",
                                                "User-Agent": "Quorix"},
                                       ssl_verify=ssl_verify, timeout=timeout, max_bytes=_MAX_ANSWER)
    except netfetch.FetchError as e:
        raise RuntimeError("the similarity service failed: %s" % e) from None
    try:
        answer = json.loads(content.decode("utf-8"))
    except (UnicodeDecodeError, ValueError):
        raise RuntimeError("the similarity service's answer is not JSON") from None
    try:
        return _clean(answer)
    except (TypeError, ValueError, KeyError, AttributeError) as e:
        raise RuntimeError("the similarity service's answer has an unexpected shape: %s" % e) from None


def _clean(answer):
    if not isinstance(answer, dict):
        raise TypeError("not an object")
    hits = []
    for hit in answer.get("hits") or ():
        hits.append({"address": int(hit["address"]), "level": max(0, min(255, int(hit.get("level", 1)))),
                     "score": float(hit.get("score", 0)), "identification": str(hit.get("identification", ""))})
    families = {str(k): max(0.0, min(100.0, float(v))) for k, v in dict(answer.get("families") or {}).items()}
    return {"hits": hits, "families": families}
