"""Bounded fetches over HTTP and HTTPS for the program's own network paths
(Download and Analyze, the news check).

A fetch ends at a size limit and at a deadline for the whole transfer, not
only for each socket read: a watchdog thread cuts the connection when the
deadline passes or when the caller's stop function answers true, so a server
that sends a byte now and then cannot keep a fetch going. The TLS context
and the redirect limit are those of netfetch: certificates are verified
against the system's trust store (OpenSSL's default paths, which
SSL_CERT_FILE and SSL_CERT_DIR may name) unless the caller turns that off. A user name and password written
in the URL are sent only to that URL's site when it asks for them, and never
appear in a message: public_url() is the form to show.
"""

import http.client
import socket
import threading
import time
import urllib.error
import urllib.parse
import urllib.request

import netfetch

# How often the watchdog looks at the clock and the stop function.
_TICK = 0.05
_CHUNK = 64 * 1024


class Cancelled(Exception):
    """The caller's stop function asked the fetch to end."""


def public_url(url):
    """`url` without the user name and password it may hold."""
    parts = urllib.parse.urlsplit(url)
    if "@" not in parts.netloc:
        return url
    return urllib.parse.urlunsplit(parts._replace(netloc=parts.netloc.rsplit("@", 1)[1]))


def check_scheme(url, schemes):
    """ValueError unless `url` has one of `schemes` and a host."""
    parts = urllib.parse.urlsplit(url)
    shown = public_url(url)[:200]
    if parts.scheme.lower() not in schemes:
        raise ValueError("only %s URLs are downloaded, not '%s'" % (" and ".join(schemes), shown))
    if not parts.hostname:
        raise ValueError("the URL '%s' names no host" % shown)


class _Transfer:
    """The connections of one fetch and the watchdog that cuts them.

    Each socket is registered (as a duplicate descriptor, which stays valid
    whatever urllib does with its own) before it connects, so that a
    shutdown ends a connect, a TLS handshake or a read alike."""

    def __init__(self, deadline, should_stop):
        self.deadline = deadline
        self._end = time.monotonic() + deadline
        self._should_stop = should_stop
        self._lock = threading.Lock()
        self._sockets = []
        self._reason = None
        self._done = threading.Event()
        self._watchdog = threading.Thread(target=self._watch, name="fetch watchdog", daemon=True)
        self._watchdog.start()

    def _watch(self):
        while not self._done.wait(_TICK):
            if self._should_stop is not None and self._should_stop():
                self._cut(Cancelled("the download was cancelled"))
            elif time.monotonic() >= self._end:
                self._cut(TimeoutError("no complete answer within %g seconds" % self.deadline))

    def _cut(self, reason):
        with self._lock:
            if self._reason is None:
                self._reason = reason
            for sock in self._sockets:
                try:
                    sock.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass

    def check(self):
        """Raises why the transfer was cut, if it was."""
        with self._lock:
            reason = self._reason
        if reason is None and self._should_stop is not None and self._should_stop():
            reason = Cancelled("the download was cancelled")
        if reason is not None:
            raise reason

    def remaining(self):
        return max(0.001, self._end - time.monotonic())

    def connect(self, address, timeout=None, source_address=None):
        """socket.create_connection, with each socket watched."""
        host, port = address
        error = OSError("cannot resolve %s" % host)
        for family, kind, proto, _, target in socket.getaddrinfo(host, port, 0, socket.SOCK_STREAM):
            self.check()
            sock = socket.socket(family, kind, proto)
            try:
                with self._lock:
                    self._sockets.append(sock.dup())
                self.check()
                sock.settimeout(self.remaining())
                if source_address:
                    sock.bind(source_address)
                sock.connect(target)
                return sock
            except OSError as e:
                sock.close()
                error = e
        raise error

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


class _CheckedRedirects(urllib.request.HTTPRedirectHandler):
    max_redirections = netfetch.MAX_REDIRECTS

    def __init__(self, schemes):
        super().__init__()
        self._schemes = schemes

    def redirect_request(self, req, fp, code, msg, headers, newurl):
        check_scheme(newurl, self._schemes)
        return super().redirect_request(req, fp, code, msg, headers, newurl)


def fetch(url, schemes, limit, deadline, user_agent, should_stop=None, progress=None, ssl_verify=True):
    """The bytes at `url`, fetched within `deadline` seconds in all, with
    the TLS context and redirect limit of netfetch (certificates verified
    unless `ssl_verify` is false).

    ValueError for a URL or redirect outside `schemes` and for a body over
    `limit` bytes; Cancelled when `should_stop()` answered true; OSError
    (TimeoutError at the deadline) when the fetch fails. `progress(received,
    total)` is called as the body arrives (total -1 when unknown)."""
    check_scheme(url, schemes)
    parts = urllib.parse.urlsplit(url)
    shown = public_url(url)
    transfer = _Transfer(deadline, should_stop)
    handlers = [_HttpHandler(transfer), _HttpsHandler(transfer, netfetch.ssl_context(ssl_verify, shown)),
                _CheckedRedirects(schemes)]
    if parts.username is not None:
        # Sent only when the site asks, and only to this site.
        passwords = urllib.request.HTTPPasswordMgrWithDefaultRealm()
        passwords.add_password(None, shown, urllib.parse.unquote(parts.username),
                               urllib.parse.unquote(parts.password or ""))
        handlers.append(urllib.request.HTTPBasicAuthHandler(passwords))
    opener = urllib.request.build_opener(*handlers)
    request = urllib.request.Request(shown, headers={"User-Agent": user_agent})
    data = bytearray()
    try:
        with opener.open(request, timeout=deadline) as response:
            length = response.headers.get("Content-Length", "")
            total = int(length) if length.isdigit() else -1
            if total > limit:
                raise ValueError("the download is larger than %d bytes" % limit)
            while True:
                transfer.check()
                chunk = response.read1(_CHUNK)
                if not chunk:
                    break
                data += chunk
                if len(data) > limit:
                    raise ValueError("the download is larger than %d bytes" % limit)
                if progress is not None:
                    progress(len(data), total)
            # A cut connection reads as the end of the body.
            transfer.check()
    except (Cancelled, ValueError):
        raise
    except urllib.error.HTTPError as e:
        raise OSError("the server answered %d %s" % (e.code, e.reason)) from None
    except (OSError, http.client.HTTPException) as e:
        reason = e.reason if isinstance(e, urllib.error.URLError) else e
        try:
            transfer.check()
        except Cancelled:
            raise Cancelled("the download was cancelled") from None
        except TimeoutError as cut:
            raise TimeoutError("cannot fetch %s: %s" % (shown[:200], cut)) from None
        raise OSError("cannot fetch %s: %s" % (shown[:200], reason)) from None
    finally:
        transfer.close()
    return bytes(data)
