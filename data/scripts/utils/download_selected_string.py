"""Download and Analyze: fetches the URL written in the selected bytes.

The URL comes from the analysed file, so it is checked before anything is
fetched: only http and https URLs with a host are accepted, redirects may
lead only to http and https, and the download stops at a size limit. The
fetch goes through urllib, never through a shell or another program.

selected_url(analysis) gives the URL of the current selection (the caller
shows it to the user); download(url) fetches it and answers its bytes.
"""

import urllib.error
import urllib.parse
import urllib.request

from scripts.utils.selection import selected_bytes

# The longest URL taken from a file, and the largest download.
MAX_URL = 8192
MAX_DOWNLOAD = 256 * 1024 * 1024
TIMEOUT = 30


def _decode(data):
    """The text of a string's bytes: UTF-16LE when every second byte is
    zero, else UTF-8 (bytes that are no UTF-8 refuse the text)."""
    data = data.rstrip(b"\0")
    if len(data) >= 2 and data[1::2] == bytes(len(data[1::2])):
        data = data[0::2]
    try:
        return data.decode("utf-8")
    except UnicodeDecodeError:
        raise ValueError("the selected bytes are not a text")


def check_url(text):
    """The URL in `text`, stripped of surrounding blanks; ValueError unless
    it is an http or https URL with a host and no control characters."""
    url = text.strip()
    if not url:
        raise ValueError("the selection holds no URL")
    if len(url) > MAX_URL:
        raise ValueError("the selected text is too long for a URL")
    if any(ord(c) < 0x21 or ord(c) == 0x7F for c in url):
        raise ValueError("the selected text holds blanks or control characters: not a URL")
    parts = urllib.parse.urlsplit(url)
    if parts.scheme.lower() not in ("http", "https"):
        raise ValueError("only http and https URLs are downloaded, not '%s'" % url[:200])
    if not parts.hostname:
        raise ValueError("the URL '%s' names no host" % url[:200])
    return url


def selected_url(analysis):
    """The http or https URL written in the current selection."""
    return check_url(_decode(selected_bytes(analysis, MAX_URL * 2)))


class _HttpOnlyRedirects(urllib.request.HTTPRedirectHandler):
    def redirect_request(self, req, fp, code, msg, headers, newurl):
        check_url(newurl)
        return super().redirect_request(req, fp, code, msg, headers, newurl)


def download(url, limit=MAX_DOWNLOAD, timeout=TIMEOUT):
    """The bytes at `url` (checked again here); ValueError for a refused URL
    or a body over `limit` bytes, OSError when the fetch fails."""
    url = check_url(url)
    opener = urllib.request.build_opener(_HttpOnlyRedirects())
    request = urllib.request.Request(url, headers={"User-Agent": "Quorix"})
    try:
        with opener.open(request, timeout=timeout) as response:
            data = response.read(limit + 1)
    except urllib.error.HTTPError as e:
        raise OSError("the server answered %d %s" % (e.code, e.reason))
    except urllib.error.URLError as e:
        raise OSError("cannot fetch %s: %s" % (url[:200], e.reason))
    if len(data) > limit:
        raise ValueError("the download is larger than %d bytes" % limit)
    return data


def file_name(url):
    """A name for the downloaded file: the URL's last path segment, else
    its host."""
    parts = urllib.parse.urlsplit(url)
    name = urllib.parse.unquote(parts.path.rsplit("/", 1)[-1])
    return name or parts.hostname or "download"
