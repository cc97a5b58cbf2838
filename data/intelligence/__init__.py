"""The threat-intelligence services: one provider module for each service.

Provider modules are the .py files of the "intelligence" folder of the data
folder and of the user's data folder; a user file replaces the data file of
the same name, and files whose names start with "_" are not providers. Each
is loaded from its text into a module object of its own (nothing is written
beside it), and kept until the file changes.

A provider module defines:
  NAME      the service's name (text, unique among the providers);
  SETTINGS  a list of (name, default, description), the default a bool, an
            int or a str; a setting whose name holds "key", "token",
            "secret" or "password" is a secret and never shown;
  check(hashes, settings, ssl_verify, timeout) -> dict with "status"
            (0 OK, 1 DEACTIVATED, 2 NOT FOUND, 3 TIMEOUT, 4 FAILED),
            "error", "detections" [(engine, level 0-255, signature)] and
            "link";
and may define:
  configured(settings) -> bool: whether the settings let it reach its
            service (an address is set); without it a provider always can;
  download(hash_text, settings, ssl_verify, timeout) -> (bytes, name) or None
  similarity_lookup(items, settings, ssl_verify, timeout) -> {"hits", "families"}
  corpus_search(query, settings, ssl_verify, timeout) -> [(url, corpus)]

The functions here call them for the program: check never raises, the
others raise RuntimeError with a text free of secrets.
"""

import os
import traceback
import types

import netfetch

OK, DEACTIVATED, NOT_FOUND, TIMEOUT, FAILED = range(5)

_FOLDER = "intelligence"
# path -> (modification time, size, module or None, error or None)
_cache = {}
_errors = []


def _files(data_dir, user_data_dir):
    """The provider files by file name, a user file replacing a data file of
    the same name, in file name order."""
    found = {}
    for base in (data_dir, user_data_dir):
        if not base:
            continue
        folder = os.path.join(str(base), _FOLDER)
        try:
            names = os.listdir(folder)
        except OSError:
            continue
        for name in names:
            path = os.path.join(folder, name)
            if name.endswith(".py") and not name.startswith("_") and os.path.isfile(path):
                found[name] = path
    return [found[name] for name in sorted(found)]


def _where(path, error):
    """The line of `path` where `error` was raised, 1 when it is not known."""
    if isinstance(error, SyntaxError) and error.lineno:
        return error.lineno
    line = 1
    for frame in traceback.extract_tb(error.__traceback__):
        if frame.filename == path:
            line = frame.lineno or line
    return line


def _check_module(module):
    """The reason `module` is no provider, None when it is one."""
    name = getattr(module, "NAME", None)
    if not isinstance(name, str) or not name.strip():
        return "defines no NAME text"
    settings = getattr(module, "SETTINGS", None)
    if not isinstance(settings, (list, tuple)):
        return "defines no SETTINGS list"
    for entry in settings:
        if (not isinstance(entry, (list, tuple)) or len(entry) != 3 or not isinstance(entry[0], str)
                or not isinstance(entry[1], (bool, int, str)) or not isinstance(entry[2], str)):
            return "SETTINGS holds %r, not a (name, default, description) with a bool, int or str default" % (entry,)
    if not callable(getattr(module, "check", None)):
        return "defines no check function"
    return None


def _load_file(path):
    """(module, None) for a good provider file, (None, "reason") else."""
    try:
        with open(path, "rb") as f:
            source = f.read()
        code = compile(source, path, "exec", dont_inherit=True)
        module = types.ModuleType("intelligence." + os.path.splitext(os.path.basename(path))[0])
        module.__file__ = path
        exec(code, module.__dict__)
    except Exception as e:
        return None, "%s:%d: %s: %s" % (path, _where(path, e), type(e).__name__, e)
    reason = _check_module(module)
    if reason:
        return None, "%s:1: %s" % (path, reason)
    return module, None


def providers(data_dir, user_data_dir):
    """{NAME: module} of the good provider files, in file name order. The
    files that fail are left out; errors() tells why."""
    global _errors
    errors = []
    modules = {}
    for path in _files(data_dir, user_data_dir):
        try:
            stat = os.stat(path)
            key = (stat.st_mtime_ns, stat.st_size)
        except OSError as e:
            errors.append("%s:1: %s" % (path, e))
            continue
        cached = _cache.get(path)
        if cached is None or cached[0] != key:
            cached = (key,) + _load_file(path)
            _cache[path] = cached
        module, error = cached[1], cached[2]
        if error:
            errors.append(error)
            continue
        if module.NAME in modules:
            errors.append("%s:1: the name %s is already taken by %s" % (path, module.NAME,
                                                                        modules[module.NAME].__file__))
            continue
        modules[module.NAME] = module
    _errors = errors
    return modules


def errors():
    """The failures of the last load, as "file:line: reason" texts."""
    return list(_errors)


def list_services(data_dir, user_data_dir):
    """[(name, [(setting, default, description)])] of the good providers."""
    return [(name, [tuple(entry) for entry in module.SETTINGS])
            for name, module in providers(data_dir, user_data_dir).items()]


def _settings(module, settings):
    """The provider's defaults with the given values over them."""
    merged = {entry[0]: entry[1] for entry in module.SETTINGS}
    merged.update(dict(settings or {}))
    return merged


def is_configured(module, settings):
    """Whether provider `module` can reach its service with `settings`
    (over its defaults)."""
    test = getattr(module, "configured", None)
    if not callable(test):
        return True
    try:
        return bool(test(_settings(module, settings)))
    except Exception:
        return False


def configured(data_dir, user_data_dir, name, settings):
    """Whether service `name` is set up to be asked (False for a name no
    provider has)."""
    module = providers(data_dir, user_data_dir).get(name)
    return module is not None and is_configured(module, settings)


def _result(status, error="", detections=(), link=""):
    return {"status": status, "error": error, "detections": list(detections), "link": link}


def _level(value):
    return max(0, min(255, int(value)))


def _clean_check(answer, secrets):
    """A provider's answer in the shape the engine reads, without secrets."""
    if not isinstance(answer, dict):
        raise TypeError("check answered %s, not a dict" % type(answer).__name__)
    status = int(answer.get("status", OK))
    if status not in range(5):
        raise ValueError("check answered the unknown status %d" % status)
    detections = []
    for entry in answer.get("detections") or ():
        engine, level, signature = entry
        detections.append((netfetch.redact(engine, secrets), _level(level), netfetch.redact(signature or "", secrets)))
    return _result(status, netfetch.redact(answer.get("error") or "", secrets), detections,
                   netfetch.redact(answer.get("link") or "", secrets))


def _describe(error, secrets):
    """The text of a provider's failure, without secrets."""
    if isinstance(error, netfetch.FetchError):
        return netfetch.redact(str(error), secrets)
    text = str(error)
    return netfetch.redact("%s: %s" % (type(error).__name__, text) if text else type(error).__name__, secrets)


def check(data_dir, user_data_dir, name, hashes, settings, ssl_verify, timeout):
    """The answer of service `name` about the file of `hashes` (md5, sha1,
    sha256, size, name). Never raises: a failure is a FAILED answer (a
    timeout TIMEOUT, an HTTP 404 NOT FOUND) with its text."""
    secrets = netfetch.setting_secrets(settings)
    try:
        module = providers(data_dir, user_data_dir).get(name)
        if module is None:
            return _result(FAILED, netfetch.redact("no intelligence service is called %s" % name, secrets))
        merged = _settings(module, settings)
        secrets = netfetch.setting_secrets(merged)
        answer = module.check(dict(hashes), merged, bool(ssl_verify), timeout)
        return _clean_check(answer, secrets)
    except netfetch.FetchError as e:
        if e.kind == "timeout":
            return _result(TIMEOUT, _describe(e, secrets))
        if e.kind == "http" and e.status == 404:
            return _result(NOT_FOUND)
        return _result(FAILED, _describe(e, secrets))
    except TimeoutError as e:
        return _result(TIMEOUT, _describe(e, secrets))
    except Exception as e:
        return _result(FAILED, _describe(e, secrets))


def _call(data_dir, user_data_dir, name, function, what, argument, settings, ssl_verify, timeout):
    """module.function(argument, settings, ...) of service `name`;
    RuntimeError without secrets when it fails."""
    secrets = netfetch.setting_secrets(settings)
    module = providers(data_dir, user_data_dir).get(name)
    if module is None:
        raise RuntimeError(netfetch.redact("no intelligence service is called %s" % name, secrets))
    if not callable(getattr(module, function, None)):
        raise RuntimeError("%s offers no %s" % (name, what))
    merged = _settings(module, settings)
    secrets = netfetch.setting_secrets(merged)
    try:
        return getattr(module, function)(argument, merged, bool(ssl_verify), timeout), secrets
    except Exception as e:
        raise RuntimeError("%s: %s" % (name, _describe(e, secrets))) from None


def similarity(data_dir, user_data_dir, name, items, settings, ssl_verify, timeout):
    """{"hits": [...], "families": {...}} of service `name` for `items`."""
    answer, secrets = _call(data_dir, user_data_dir, name, "similarity_lookup", "similarity lookup", list(items),
                            settings, ssl_verify, timeout)
    try:
        return clean_similarity(answer)
    except Exception as e:
        raise RuntimeError("%s: %s" % (name, _describe(e, secrets))) from None


def clean_similarity(answer):
    """A similarity answer in the shape the engine reads; raises for one
    that has another."""
    if not isinstance(answer, dict):
        raise TypeError("the similarity answer is a %s, not an object" % type(answer).__name__)
    hits = []
    for hit in answer.get("hits") or ():
        hits.append({"address": int(hit["address"]), "level": _level(hit.get("level", 1)),
                     "score": float(hit.get("score", 0)), "identification": str(hit.get("identification", ""))})
    families = {str(k): max(0.0, min(100.0, float(v))) for k, v in dict(answer.get("families") or {}).items()}
    return {"hits": hits, "families": families}


def search(data_dir, user_data_dir, name, query, settings, ssl_verify, timeout):
    """[(url, corpus)] of the samples service `name` holds that match
    `query`."""
    answer, secrets = _call(data_dir, user_data_dir, name, "corpus_search", "corpus search", dict(query), settings,
                            ssl_verify, timeout)
    try:
        return [(str(url), str(corpus)) for url, corpus in answer]
    except Exception as e:
        raise RuntimeError("%s: %s" % (name, _describe(e, secrets))) from None
