"""A service speaking the program's own JSON protocol (the manual's
"Lookups" page describes it): GET {url}/v1/files/{sha256} for the
detections, GET {url}/v1/files/{hash}/content for a sample, POST
{url}/v1/similarity for functions and strings, POST {url}/v1/search for
related samples. The API key, when set, goes as a bearer token.
"""

import email.message
import json
import os
import re

import netfetch

NAME = "jsonservice"
SETTINGS = [
    ("url", "", "Base address of the service, https://host[:port]/path"),
    ("api_key", "", "API key, sent as a bearer token"),
]

# The largest answers taken: a JSON answer, and a sample.
_MAX_JSON = 32 << 20
_MAX_SAMPLE = 1 << 30
_HASH = re.compile(r"^[0-9a-fA-F]{32}$|^[0-9a-fA-F]{40}$|^[0-9a-fA-F]{64}$")
# Exact matches only, unless the settings ask for fuzzy ones.
_DEFAULT_THRESHOLD = 101


def _base(settings):
    return str(settings.get("url") or "").strip().rstrip("/")


def configured(settings):
    return bool(_base(settings))


def _headers(settings, json_body=False):
    headers = {"Accept": "application/json", "User-Agent": "Quorix"}
    key = str(settings.get("api_key") or "")
    if key:
        headers["Authorization"] = "Bearer " + key
    if json_body:
        headers["Content-Type"] = "application/json"
    return headers


def _fetch(settings, path, ssl_verify, timeout, payload=None, max_bytes=_MAX_JSON):
    body = None if payload is None else json.dumps(payload).encode("utf-8")
    return netfetch.fetch(_base(settings) + path, method="GET" if payload is None else "POST", body=body,
                          headers=_headers(settings, payload is not None), ssl_verify=ssl_verify, timeout=timeout,
                          max_bytes=max_bytes, secrets=netfetch.setting_secrets(settings))


def _json(content):
    try:
        return json.loads(content.decode("utf-8"))
    except (UnicodeDecodeError, ValueError):
        raise ValueError("the service's answer is not JSON") from None


def _hash(text):
    text = str(text or "").strip()
    if not _HASH.match(text):
        raise ValueError("not an md5, sha1 or sha256 hash: %r" % text[:80])
    return text.lower()


def check(hashes, settings, ssl_verify, timeout):
    if not _base(settings):
        return {"status": 1, "error": "", "detections": [], "link": ""}
    sha256 = _hash(hashes.get("sha256"))
    try:
        _, _, content = _fetch(settings, "/v1/files/" + sha256, ssl_verify, timeout)
    except netfetch.FetchError as e:
        if e.kind == "http" and e.status == 404:
            return {"status": 2, "error": "", "detections": [], "link": ""}
        raise
    answer = _json(content)
    if not isinstance(answer, dict):
        raise ValueError("the service's answer is not a JSON object")
    detections = []
    for entry in answer.get("detections") or ():
        detections.append((str(entry.get("engine", "")), int(entry.get("level", 1)), str(entry.get("signature") or "")))
    return {"status": 0, "error": "", "detections": detections, "link": str(answer.get("link") or "")}


def _file_name(headers, fallback):
    """The file name of a Content-Disposition header, reduced to a plain
    name; `fallback` without one."""
    message = email.message.Message()
    message["content-disposition"] = headers.get("content-disposition", "")
    name = message.get_filename() or ""
    name = os.path.basename(name.replace("\\", "/")).strip()
    name = "".join(c for c in name if c.isprintable())
    if name in ("", ".", ".."):
        return fallback
    return name


def download(hash_text, settings, ssl_verify, timeout):
    if not _base(settings):
        return None
    digest = _hash(hash_text)
    try:
        _, headers, content = _fetch(settings, "/v1/files/%s/content" % digest, ssl_verify, timeout,
                                     max_bytes=_MAX_SAMPLE)
    except netfetch.FetchError as e:
        if e.kind == "http" and e.status == 404:
            return None
        raise
    return content, _file_name(headers, digest)


def similarity_lookup(items, settings, ssl_verify, timeout):
    if not _base(settings):
        raise RuntimeError("no service address is set")
    payload = {"threshold": int(settings.get("threshold", _DEFAULT_THRESHOLD)), "items": list(items)}
    _, _, content = _fetch(settings, "/v1/similarity", ssl_verify, timeout, payload)
    answer = _json(content)
    if not isinstance(answer, dict):
        raise ValueError("the service's answer is not a JSON object")
    return {"hits": list(answer.get("hits") or []), "families": dict(answer.get("families") or {})}


def corpus_search(query, settings, ssl_verify, timeout):
    if not _base(settings):
        raise RuntimeError("no service address is set")
    _, _, content = _fetch(settings, "/v1/search", ssl_verify, timeout, dict(query))
    answer = _json(content)
    if not isinstance(answer, dict):
        raise ValueError("the service's answer is not a JSON object")
    return [(str(entry["url"]), str(entry.get("corpus", ""))) for entry in answer.get("files") or ()]
