"""The one way the data modules reach the network: bounded HTTP and HTTPS
requests through urllib.

A fetch takes only http and https URLs and follows at most five redirects,
each to http or https again; a redirect to another origin (scheme, host or
port) carries no credentials (the Authorization and Cookie headers, and
every header naming a key, token, secret or password or holding a secret).
The timeout bounds the connection and every read, and a deadline the whole
request: a watchdog thread cuts the connection when it passes, so a server
that sends a byte now and then cannot keep a request going. The answer's
body is read in pieces and refused once it passes `max_bytes`. Certificates
are verified against the default trust store (OpenSSL's default paths,
which SSL_CERT_FILE and SSL_CERT_DIR may name) unless the caller turns
verification off, which is logged.

`bounded()` narrows every request a thread makes inside it: an earlier end,
a stop function that cancels at once (the connection is cut, the request
fails as "cancelled") and a smaller size limit. A caller that hands the work
to code of its own (a provider module) bounds it this way.

Secrets (API keys, tokens, passwords) never appear in a message: every text
a FetchError carries has them replaced by "***", and URLs are shown without
the user name and password they may hold.
"""

import contextlib
import http.client
import logging
import socket
import ssl
import threading
import time
import urllib.error
import urllib.parse
import urllib.request

_LOG = logging.getLogger("quorix.netfetch")
_CHUNK = 64 * 1024
MAX_REDIRECTS = 5
# The part of an error answer's body quoted in the message.
_QUOTED = 300
# Setting names whose values are secrets.
_SECRET_WORDS = ("key", "token", "secret", "password")
# Request headers that carry credentials whatever their value.
_CREDENTIAL_HEADERS = ("authorization", "proxy-authorization", "cookie")
# How often a watchdog looks at the clock and the stop function.
_TICK = 0.05

KINDS = ("url", "timeout", "tls", "http", "network", "too_large", "redirect", "cancelled")


class FetchError(Exception):
    """A fetch that failed. `kind` is one of KINDS, `status` the HTTP status
    (0 without one); str(e) is the message, secrets already redacted."""

    def __init__(self, kind, message, status=0):
        super().__init__(message)
        self.kind = kind
        self.status = status


def _secret_forms(secret):
    """The ways a secret may be written in a message: as it is and as a URL
    encodes it."""
    forms = {secret, urllib.parse.quote(secret, safe=""), urllib.parse.quote_plus(secret)}
    return sorted((f for f in forms if f), key=len, reverse=True)


def redact(text, secrets):
    """`text` with every non-empty secret of `secrets` (also in its URL
    encoded forms) replaced by "***"."""
    text = str(text)
    for secret in secrets or ():
        if secret is None:
            continue
        secret = str(secret)
        if not secret:
            continue
        for form in _secret_forms(secret):
            text = text.replace(form, "***")
    return text


def setting_secrets(settings):
    """The values of the settings whose names say they are secrets (a name
    holding "key", "token", "secret" or "password")."""
    found = []
    for name, value in dict(settings or {}).items():
        if any(word in str(name).lower() for word in _SECRET_WORDS) and isinstance(value, str) and value:
            found.append(value)
    return found


def public_url(url):
    """`url` without the user name and password it may hold."""
    try:
        parts = urllib.parse.urlsplit(url)
    except ValueError:
        return url
    if "@" not in parts.netloc:
        return url
    return urllib.parse.urlunsplit(parts._replace(netloc=parts.netloc.rsplit("@", 1)[1]))


def _check_url(url, secrets):
    """FetchError "url" unless `url` is an http or https URL with a host."""
    shown = redact(public_url(url), secrets)[:200]
    try:
        parts = urllib.parse.urlsplit(url)
        host = parts.hostname
        parts.port  # a port that is no number raises here
    except ValueError:
        raise FetchError("url", "not a valid URL: %s" % shown) from None
    if parts.scheme.lower() not in ("http", "https"):
        raise FetchError("url", "only http and https URLs are fetched, not '%s'" % shown)
    if not host:
        raise FetchError("url", "the URL '%s' names no host" % shown)
    if any(ord(c) < 0x21 or ord(c) == 0x7F for c in url):
        raise FetchError("url", "the URL '%s' holds blanks or control characters" % shown.encode("unicode_escape").decode())


def origin(url):
    """(scheme, host, port) of `url`, the port its default when not given;
    None for a URL that cannot be read."""
    try:
        parts = urllib.parse.urlsplit(url)
        scheme = parts.scheme.lower()
        port = parts.port or {"http": 80, "https": 443}.get(scheme)
        return scheme, (parts.hostname or "").lower(), port
    except ValueError:
        return None


def _is_credential(name, value, secrets):
    """Whether a request header carries credentials."""
    lower = str(name).lower()
    if lower in _CREDENTIAL_HEADERS or "auth" in lower or any(word in lower for word in _SECRET_WORDS):
        return True
    return any(str(secret) in str(value) for secret in secrets if secret)


def drop_credentials(request, secrets=()):
    """Removes from a urllib request every header that carries credentials
    (see _is_credential)."""
    for headers in (request.headers, request.unredirected_hdrs):
        for name in [name for name, value in headers.items() if _is_credential(name, value, secrets)]:
            del headers[name]


class _Redirects(urllib.request.HTTPRedirectHandler):
    """Follows redirects to http and https only, five at most; one to
    another origin goes without credentials."""

    # urllib's own limits lie beyond ours, which count every redirect.
    max_repeats = max_redirections = MAX_REDIRECTS + 1

    def __init__(self, secrets):
        super().__init__()
        self._secrets = secrets

    def http_error_302(self, req, fp, code, msg, headers):
        target = headers.get("location") or headers.get("uri")
        if target:
            newurl = urllib.parse.urljoin(req.full_url, target)
            scheme = urllib.parse.urlsplit(newurl).scheme.lower()
            if scheme not in ("http", "https"):
                fp.close()
                raise FetchError("redirect", "refused a redirect to '%s': only http and https are followed"
                                 % redact(public_url(newurl), self._secrets)[:200], code)
            if getattr(req, "redirect_count", 0) >= MAX_REDIRECTS:
                fp.close()
                raise FetchError("redirect", "more than %d redirects" % MAX_REDIRECTS, code)
        return super().http_error_302(req, fp, code, msg, headers)

    def redirect_request(self, req, fp, code, msg, headers, newurl):
        new = super().redirect_request(req, fp, code, msg, headers, newurl)
        if new is not None:
            # Every redirect counts, also one back to an address seen before.
            new.redirect_count = getattr(req, "redirect_count", 0) + 1
            # Credentials go only to the origin they were set for; once
            # dropped they stay dropped, also on a way back.
            if getattr(req, "credentials_dropped", False) or origin(req.full_url) != origin(new.full_url):
                drop_credentials(new, self._secrets)
                new.credentials_dropped = True
        return new

    http_error_301 = http_error_303 = http_error_307 = http_error_308 = http_error_302


def ssl_context(ssl_verify, url):
    """The TLS context of a fetch of `url`: the default one, verifying
    certificates, or (logged) one that verifies nothing."""
    context = ssl.create_default_context()
    if not ssl_verify:
        context.check_hostname = False
        context.verify_mode = ssl.CERT_NONE
        _LOG.warning("TLS certificate verification is off for %s", urllib.parse.urlsplit(url).hostname)
    return context


# ---- bounds ---------------------------------------------------------------------------------------------


class _Bounds:
    def __init__(self, end, should_stop, max_bytes):
        self.end = end  # time.monotonic() value, or None
        self.should_stop = should_stop  # callable or None
        self.max_bytes = max_bytes  # int or None


_local = threading.local()


def _current_bounds():
    return getattr(_local, "bounds", None)


@contextlib.contextmanager
def bounded(deadline=None, should_stop=None, max_bytes=None):
    """Bounds every fetch the calling thread makes inside the block: each
    ends at the latest `deadline` seconds after the block began (a fetch
    without a deadline of its own runs until then), fails as "cancelled" as
    soon as `should_stop()` answers true, and takes no body over
    `max_bytes`. Blocks nest; the narrower bound holds."""
    outer = _current_bounds()
    end = None if deadline is None else time.monotonic() + max(0.0, float(deadline))
    stops = [f for f in (outer.should_stop if outer else None, should_stop) if f is not None]
    if outer is not None and outer.end is not None:
        end = outer.end if end is None else min(end, outer.end)
    if outer is not None and outer.max_bytes is not None:
        max_bytes = outer.max_bytes if max_bytes is None else min(max_bytes, outer.max_bytes)
    stop = None
    if len(stops) == 1:
        stop = stops[0]
    elif stops:
        stop = lambda: any(f() for f in stops)  # noqa: E731
    _local.bounds = _Bounds(end, stop, max_bytes)
    try:
        yield
    finally:
        _local.bounds = outer


def stop_requested():
    """Whether the stop function of the calling thread's bounds answers
    true (false outside bounded())."""
    bounds = _current_bounds()
    return bool(bounds is not None and bounds.should_stop is not None and bounds.should_stop())


class Transfer:
    """The connections of one request and the watchdog that cuts them when
    its deadline passes or its stop function answers true.

    Each socket is registered (as a duplicate descriptor, which stays valid
    whatever urllib does with its own) before it connects, so that a
    shutdown ends a connect, a TLS handshake or a read alike. The request's
    reads then end early; check() tells why."""

    def __init__(self, deadline, should_stop=None, timeout=None):
        self.deadline = deadline
        self._end = time.monotonic() + deadline
        self._timeout = timeout
        self._should_stop = should_stop
        self._lock = threading.Lock()
        self._sockets = []
        self._reason = None
        self._done = threading.Event()
        self._watchdog = threading.Thread(target=self._watch, name="fetch watchdog", daemon=True)
        self._watchdog.start()

    def _stopped(self):
        try:
            return self._should_stop is not None and bool(self._should_stop())
        except Exception:  # a stop function that fails asks to stop
            return True

    def _watch(self):
        while not self._done.wait(_TICK):
            if self._stopped():
                self._cut(FetchError("cancelled", "the request was cancelled"))
            elif time.monotonic() >= self._end:
                self._cut(FetchError("timeout", "no complete answer within %g seconds" % self.deadline))

    def _cut(self, reason):
        with self._lock:
            if self._reason is None:
                self._reason = reason
            for sock in self._sockets:
                try:
                    sock.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass

    def reason(self):
        """The FetchError of why the transfer was cut, or None."""
        with self._lock:
            reason = self._reason
        if reason is None and self._stopped():
            reason = FetchError("cancelled", "the request was cancelled")
        return reason

    def check(self):
        """Raises why the transfer was cut, if it was."""
        reason = self.reason()
        if reason is not None:
            raise reason

    def remaining(self):
        return max(0.001, self._end - time.monotonic())

    def connect(self, address, timeout=None, source_address=None):
        """socket.create_connection, with each socket watched; the connect
        takes at most the rest of the deadline."""
        host, port = address
        error = OSError("cannot resolve %s" % host)
        for family, kind, proto, _, target in socket.getaddrinfo(host, port, 0, socket.SOCK_STREAM):
            self.check()
            sock = socket.socket(family, kind, proto)
            try:
                with self._lock:
                    self._sockets.append(sock.dup())
                self.check()
                limit = self.remaining()
                if isinstance(timeout, (int, float)):
                    limit = min(limit, timeout)
                sock.settimeout(limit)
                if source_address:
                    sock.bind(source_address)
                sock.connect(target)
                # Each read then waits at most the caller's timeout; the
                # watchdog ends the whole at the deadline.
                sock.settimeout(timeout if isinstance(timeout, (int, float)) else self.remaining())
                return sock
            except OSError as e:
                sock.close()
                error = e
        raise error

    def handlers(self, context):
        """The urllib handlers of http and https whose connections this
        transfer watches; https with the TLS `context`."""
        return [_HttpHandler(self), _HttpsHandler(self, context)]

    def close(self):
        self._done.set()
        self._watchdog.join()
        with self._lock:
            for sock in self._sockets:
                sock.close()
            self._sockets = []


def _watched(base, transfer):
    class Connection(base):
        def __init__(self, *args, **kwargs):
            super().__init__(*args, **kwargs)
            self._create_connection = transfer.connect

    return Connection


class _HttpHandler(urllib.request.HTTPHandler):
    def __init__(self, transfer):
        super().__init__()
        self._transfer = transfer

    def http_open(self, req):
        return self.do_open(_watched(http.client.HTTPConnection, self._transfer), req)


class _HttpsHandler(urllib.request.HTTPSHandler):
    def __init__(self, transfer, context):
        super().__init__(context=context)
        self._transfer = transfer

    def https_open(self, req):
        return self.do_open(_watched(http.client.HTTPSConnection, self._transfer), req, context=self._context)


# ---- fetching -------------------------------------------------------------------------------------------


def _is_timeout(error):
    return isinstance(error, (socket.timeout, TimeoutError))


def _error_text(error):
    """The reason of a low-level failure, without urllib's wrapping."""
    if isinstance(error, ssl.SSLCertVerificationError):
        return error.verify_message or error.reason or str(error)
    text = getattr(error, "strerror", None) or str(error) or type(error).__name__
    return text


def _failure(error, shown, secrets, transfer):
    """The FetchError for an exception of urllib, socket or ssl: why the
    transfer was cut when it was."""
    cut = transfer.reason()
    if cut is not None:
        if cut.kind == "timeout":
            return FetchError("timeout", redact("no complete answer from %s in time (%g seconds)"
                                                % (shown, transfer.deadline), secrets))
        return FetchError(cut.kind, redact("the request to %s was cancelled" % shown, secrets))
    reason = error.reason if isinstance(error, urllib.error.URLError) and not isinstance(error, urllib.error.HTTPError) else error
    if _is_timeout(reason):
        return FetchError("timeout", redact("no answer from %s in time" % shown, secrets))
    if isinstance(reason, ssl.SSLCertVerificationError):
        return FetchError("tls", redact("TLS certificate verification failed: %s (%s)" % (_error_text(reason), shown),
                                        secrets))
    if isinstance(reason, ssl.SSLError):
        return FetchError("tls", redact("TLS failed with %s: %s" % (shown, reason.reason or reason), secrets))
    return FetchError("network", redact("cannot reach %s: %s" % (shown, _error_text(reason)), secrets))


def _quote_body(response):
    """The start of an error answer's body as one line of text."""
    try:
        data = response.read(4096) or b""
    except Exception:  # the body of a failed answer is only a courtesy
        return ""
    text = data.decode("utf-8", "replace")
    text = " ".join("".join(c if c.isprintable() else " " for c in text).split())
    return text[:_QUOTED] + ("..." if len(text) > _QUOTED else "")


def fetch(url, *, method="GET", body=None, headers=None, ssl_verify=True, timeout=20, max_bytes=64 << 20,
          secrets=(), deadline=None):
    """(status, headers with lower-case names, body bytes) of `url`.

    `timeout` bounds the connection and each read, `deadline` (seconds,
    `timeout` when not given, or the end of the thread's bounded() block)
    the whole request.

    Raises FetchError: "url" for a URL that is not http(s) with a host,
    "redirect" for a refused redirect, "timeout" when the connection or a
    read takes longer than `timeout` seconds or the whole longer than the
    deadline, "cancelled" when the thread's stop function asked for it,
    "tls" when the secure connection fails (an unverified certificate among
    others), "http" for a status of 400 and above (its `status` set, the
    start of the answer's text in the message), "too_large" for a body over
    `max_bytes`, "network" for the rest. `secrets` are redacted from every
    message."""
    secrets = tuple(s for s in (secrets or ()) if s)
    url = str(url)
    _check_url(url, secrets)
    shown = redact(public_url(url), secrets)[:200]
    bounds = _current_bounds()
    now = time.monotonic()
    end = None if deadline is None else now + max(0.0, float(deadline))
    should_stop = None
    if bounds is not None:
        if bounds.end is not None:
            end = bounds.end if end is None else min(end, bounds.end)
        if bounds.max_bytes is not None:
            max_bytes = min(max_bytes, bounds.max_bytes)
        should_stop = bounds.should_stop
    if end is None:
        end = now + float(timeout)
    transfer = Transfer(max(0.001, end - now), should_stop, timeout)
    try:
        transfer.check()
        return _fetch(url, method, body, headers, ssl_verify, timeout, max_bytes, secrets, shown, transfer)
    finally:
        transfer.close()


def _fetch(url, method, body, headers, ssl_verify, timeout, max_bytes, secrets, shown, transfer):
    request = urllib.request.Request(url, data=body, headers=dict(headers or {}), method=method)
    opener = urllib.request.build_opener(*transfer.handlers(ssl_context(ssl_verify, url)), _Redirects(secrets))
    try:
        response = opener.open(request, timeout=timeout)
    except FetchError:
        raise
    except urllib.error.HTTPError as e:
        text = _quote_body(e)
        e.close()
        if transfer.reason() is not None:
            raise _failure(e, shown, secrets, transfer) from None
        message = "%s answered HTTP %d %s" % (shown, e.code, " ".join(str(e.reason).split()))
        if text:
            message += ": " + text
        raise FetchError("http", redact(message, secrets), e.code) from None
    except (urllib.error.URLError, OSError, http.client.HTTPException, ValueError) as e:
        raise _failure(e, shown, secrets, transfer) from None

    with response:
        status = response.status
        answer_headers = {k.lower(): v for k, v in response.headers.items()}
        length = answer_headers.get("content-length", "")
        if length.isdigit() and int(length) > max_bytes:
            raise FetchError("too_large", redact("the answer of %s is larger than %d bytes" % (shown, max_bytes),
                                                 secrets), status)
        parts = []
        received = 0
        try:
            while True:
                piece = response.read(min(_CHUNK, max_bytes + 1 - received))
                if not piece:
                    break
                received += len(piece)
                if received > max_bytes:
                    raise FetchError("too_large", redact("the answer of %s is larger than %d bytes"
                                                         % (shown, max_bytes), secrets), status)
                parts.append(piece)
            # A cut connection reads as the end of the body.
            if transfer.reason() is not None:
                raise _failure(None, shown, secrets, transfer)
        except FetchError:
            raise
        except (OSError, http.client.HTTPException, ValueError) as e:
            raise _failure(e, shown, secrets, transfer) from None
    return status, answer_headers, b"".join(parts)
