"""The one way the data modules reach the network: bounded HTTP and HTTPS
requests through urllib.

A fetch takes only http and https URLs and follows at most five redirects,
each to http or https again. The timeout bounds the connection and every
read; the answer's body is read in pieces and refused once it passes
`max_bytes`. Certificates are verified against the default trust store
(OpenSSL's default paths, which SSL_CERT_FILE and SSL_CERT_DIR may name)
unless the caller turns verification off, which is logged.

Secrets (API keys, tokens, passwords) never appear in a message: every text
a FetchError carries has them replaced by "***", and URLs are shown without
the user name and password they may hold.
"""

import http.client
import logging
import socket
import ssl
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

KINDS = ("url", "timeout", "tls", "http", "network", "too_large", "redirect")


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


class _Redirects(urllib.request.HTTPRedirectHandler):
    """Follows redirects to http and https only, five at most."""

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
            if len(getattr(req, "redirect_dict", {})) >= MAX_REDIRECTS:
                fp.close()
                raise FetchError("redirect", "more than %d redirects" % MAX_REDIRECTS, code)
        return super().http_error_302(req, fp, code, msg, headers)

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


def _is_timeout(error):
    return isinstance(error, (socket.timeout, TimeoutError))


def _error_text(error):
    """The reason of a low-level failure, without urllib's wrapping."""
    if isinstance(error, ssl.SSLCertVerificationError):
        return error.verify_message or error.reason or str(error)
    text = getattr(error, "strerror", None) or str(error) or type(error).__name__
    return text


def _failure(error, shown, secrets):
    """The FetchError for an exception of urllib, socket or ssl."""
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
          secrets=()):
    """(status, headers with lower-case names, body bytes) of `url`.

    Raises FetchError: "url" for a URL that is not http(s) with a host,
    "redirect" for a refused redirect, "timeout" when the connection or a
    read takes longer than `timeout` seconds, "tls" when the secure
    connection fails (an unverified certificate among others), "http" for a
    status of 400 and above (its `status` set, the start of the answer's
    text in the message), "too_large" for a body over `max_bytes`, "network"
    for the rest. `secrets` are redacted from every message."""
    secrets = tuple(s for s in (secrets or ()) if s)
    url = str(url)
    _check_url(url, secrets)
    shown = redact(public_url(url), secrets)[:200]
    request = urllib.request.Request(url, data=body, headers=dict(headers or {}), method=method)
    opener = urllib.request.build_opener(urllib.request.HTTPSHandler(context=ssl_context(ssl_verify, url)),
                                         _Redirects(secrets))
    try:
        response = opener.open(request, timeout=timeout)
    except FetchError:
        raise
    except urllib.error.HTTPError as e:
        text = _quote_body(e)
        e.close()
        message = "%s answered HTTP %d %s" % (shown, e.code, e.reason)
        if text:
            message += ": " + text
        raise FetchError("http", redact(message, secrets), e.code) from None
    except (urllib.error.URLError, OSError, http.client.HTTPException, ValueError) as e:
        raise _failure(e, shown, secrets) from None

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
        except FetchError:
            raise
        except (OSError, http.client.HTTPException, ValueError) as e:
            raise _failure(e, shown, secrets) from None
    return status, answer_headers, b"".join(parts)
