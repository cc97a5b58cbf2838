"""Bounded fetches over HTTP and HTTPS for the program's own network paths
(Download and Analyze, the news check).

A fetch ends at a size limit and at a deadline for the whole transfer, not
only for each socket read: netfetch's watchdog cuts the connection when the
deadline passes or when the caller's stop function answers true, so a server
that sends a byte now and then cannot keep a fetch going. The TLS context,
the redirect limit and the rule that credentials never follow a redirect to
another origin are those of netfetch: certificates are verified
against the system's trust store (OpenSSL's default paths, which
SSL_CERT_FILE and SSL_CERT_DIR may name) unless the caller turns that off. A user name and password written
in the URL are sent only to that URL's site when it asks for them, and never
appear in a message: public_url() is the form to show.
"""

import http.client
import urllib.error
import urllib.parse
import urllib.request

import netfetch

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


def _check(transfer):
    """Raises why the transfer was cut, if it was: Cancelled when the stop
    function asked, TimeoutError at the deadline."""
    cut = transfer.reason()
    if cut is None:
        return
    if cut.kind == "cancelled":
        raise Cancelled("the download was cancelled")
    raise TimeoutError("no complete answer within %g seconds" % transfer.deadline)


class _CheckedRedirects(urllib.request.HTTPRedirectHandler):
    max_redirections = netfetch.MAX_REDIRECTS

    def __init__(self, schemes):
        super().__init__()
        self._schemes = schemes

    def redirect_request(self, req, fp, code, msg, headers, newurl):
        check_scheme(newurl, self._schemes)
        new = super().redirect_request(req, fp, code, msg, headers, newurl)
        if new is not None and netfetch.origin(req.full_url) != netfetch.origin(new.full_url):
            netfetch.drop_credentials(new)
        return new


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
    transfer = netfetch.Transfer(deadline, should_stop)
    handlers = transfer.handlers(netfetch.ssl_context(ssl_verify, shown)) + [_CheckedRedirects(schemes)]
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
                _check(transfer)
                chunk = response.read1(_CHUNK)
                if not chunk:
                    break
                data += chunk
                if len(data) > limit:
                    raise ValueError("the download is larger than %d bytes" % limit)
                if progress is not None:
                    progress(len(data), total)
            # A cut connection reads as the end of the body.
            _check(transfer)
    except (Cancelled, ValueError):
        raise
    except urllib.error.HTTPError as e:
        raise OSError("the server answered %d %s" % (e.code, e.reason)) from None
    except (OSError, http.client.HTTPException) as e:
        reason = e.reason if isinstance(e, urllib.error.URLError) else e
        try:
            _check(transfer)
        except TimeoutError as cut:
            raise TimeoutError("cannot fetch %s: %s" % (shown[:200], cut)) from None
        raise OSError("cannot fetch %s: %s" % (shown[:200], reason)) from None
    finally:
        transfer.close()
    return bytes(data)
