"""Fetches a sample to analyse from what the user typed: the path of a local
file, an http or https URL, or the MD5, SHA-1 or SHA-256 of a sample one of
the enabled intelligence services can download.

download(text, providers) answers (content, name, message): the bytes and a
file name for them when the sample was found, else empty bytes and name and
a message saying why. Expected failures never raise, and no message holds a
secret of a service's settings.

The caller's size limit holds while the bytes arrive, not only once they
are all there, and its stop function ends a download at once (the
connection is cut): the caller then gets the message that it was cancelled.
"""

import os
import re
import stat
import urllib.parse

import intelligence
import netfetch

URL_TIMEOUT = 30
PROVIDER_TIMEOUT = 30
# The longest a whole download may take (each read still waits at most the
# timeout above).
DEADLINE = 600
MAX_DOWNLOAD = 1 << 30
CANCELLED = "The download was cancelled"

NO_SERVICE = ("No intelligence service that downloads samples is set up: enable one and set its address in "
              "Preferences, Intelligence")
_HASH = re.compile(r"[0-9a-fA-F]{32}|[0-9a-fA-F]{40}|[0-9a-fA-F]{64}")
# The keys of a provider's entry that are no setting of the provider.
_OWN_KEYS = ("enable", "ssl_verify")


def _entries(providers):
    """{name: entry dict} of the caller's providers."""
    return {str(name): dict(entry or {}) for name, entry in dict(providers or {}).items()}


def _secrets(entries):
    found = []
    for entry in entries.values():
        found.extend(netfetch.setting_secrets(entry))
    return found


def _ssl_verify(entries):
    """Verification is on unless every provider entry that says turns it
    off."""
    stated = [bool(entry["ssl_verify"]) for entry in entries.values() if "ssl_verify" in entry]
    return any(stated) if stated else True


def _too_large(size, limit):
    return "The sample (%d bytes) is larger than the limit of %d bytes" % (size, limit)


def _from_path(path, limit):
    try:
        info = os.stat(path)
    except OSError as e:
        return b"", "", "Cannot read %s: %s" % (path, e.strerror or e)
    if not stat.S_ISREG(info.st_mode):
        return b"", "", "%s is not a regular file" % path
    if info.st_size > limit:
        return b"", "", _too_large(info.st_size, limit)
    try:
        # Not blocking: the path may have become a named pipe meanwhile.
        fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | getattr(os, "O_NOCTTY", 0))
        with os.fdopen(fd, "rb") as f:
            if not stat.S_ISREG(os.fstat(f.fileno()).st_mode):
                return b"", "", "%s is not a regular file" % path
            content = f.read(limit + 1)
    except OSError as e:
        return b"", "", "Cannot read %s: %s" % (path, e.strerror or e)
    if len(content) > limit:
        return b"", "", _too_large(len(content), limit)
    return content, os.path.basename(path), ""


def _url_name(url):
    parts = urllib.parse.urlsplit(url)
    name = urllib.parse.unquote(parts.path.rsplit("/", 1)[-1])
    name = "".join(c for c in name if c.isprintable() and c not in "/\\")
    return name if name not in ("", ".", "..") else (parts.hostname or "download")


def _from_url(url, entries, secrets, limit):
    try:
        _, _, content = netfetch.fetch(url, ssl_verify=_ssl_verify(entries), timeout=URL_TIMEOUT,
                                       max_bytes=limit, secrets=secrets)
    except netfetch.FetchError as e:
        if e.kind == "cancelled":
            return b"", "", CANCELLED
        return b"", "", netfetch.redact(str(e), secrets)
    return content, _url_name(url), ""


def _from_services(digest, entries, secrets, data_dir, user_data_dir, limit):
    modules = intelligence.providers(data_dir, user_data_dir)
    failures = []
    offered = False
    for name in sorted(entries):
        if netfetch.stop_requested():
            return b"", "", CANCELLED
        entry = entries[name]
        module = modules.get(name)
        if not entry.get("enable", True) or module is None or not callable(getattr(module, "download", None)):
            continue
        settings = {entry_name: entry_value for entry_name, entry_value in entry.items() if entry_name not in _OWN_KEYS}
        # A service without its address could not have found the sample.
        if not intelligence.is_configured(module, settings):
            continue
        offered = True
        merged = {setting[0]: setting[1] for setting in module.SETTINGS}
        merged.update(settings)
        try:
            found = module.download(digest, merged, bool(entry.get("ssl_verify", True)), PROVIDER_TIMEOUT)
            if found is None:
                continue
            content, file_name = found
            if len(content) > limit:
                failures.append("%s: %s" % (name, _too_large(len(content), limit)))
                continue
            return bytes(content), str(file_name or digest), ""
        except Exception as e:
            if netfetch.stop_requested():
                return b"", "", CANCELLED
            text = str(e) if isinstance(e, netfetch.FetchError) else "%s: %s" % (type(e).__name__, e)
            failures.append("%s: %s" % (name, netfetch.redact(text, secrets)))
    if not offered:
        return b"", "", NO_SERVICE
    message = "Sample %s was not found" % digest
    if failures:
        message += "\n" + "\n".join(failures)
    return b"", "", message


def download(text, providers, data_dir=None, user_data_dir="", max_bytes=None, should_stop=None):
    """(content bytes, name, message) of the sample `text` names: a local
    file's path, an http(s) URL or an md5/sha1/sha256 hash.

    `providers` maps each intelligence service's name to its entry
    {"enable": bool, "ssl_verify": bool, <settings>...}. The message is
    empty when the sample was found. data_dir and user_data_dir are the
    folders holding the provider modules ("intelligence" folders); the data
    folder defaults to this module's. `max_bytes` (at most MAX_DOWNLOAD)
    bounds the sample while it arrives; `should_stop()` answering true
    cancels the download, which then answers the message CANCELLED."""
    entries = _entries(providers)
    secrets = _secrets(entries)
    limit = MAX_DOWNLOAD if max_bytes is None else max(0, min(int(max_bytes), MAX_DOWNLOAD))
    try:
        with netfetch.bounded(deadline=DEADLINE, should_stop=should_stop, max_bytes=limit):
            text = str(text or "").strip()
            if text and os.path.lexists(text):
                return _from_path(text, limit)
            scheme = urllib.parse.urlsplit(text).scheme.lower() if text else ""
            if scheme in ("http", "https"):
                return _from_url(text, entries, secrets, limit)
            if _HASH.fullmatch(text):
                if data_dir is None:
                    data_dir = os.path.dirname(os.path.abspath(__file__))
                return _from_services(text.lower(), entries, secrets, data_dir, user_data_dir or "", limit)
            return b"", "", netfetch.redact("Not a local path, an http(s) url or an md5/sha1/sha256 hash: %s" % text,
                                            secrets)
    except Exception as e:
        return b"", "", netfetch.redact("%s: %s" % (type(e).__name__, e), secrets)
