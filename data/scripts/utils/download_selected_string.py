"""Download and Analyze: fetches the URL written in the selected bytes.

The URL comes from the analysed file, so it is checked before anything is
fetched: only http and https URLs with a host are accepted, redirects may
lead only to http and https, and the download stops at a size limit and at
a deadline (scripts.utils.fetch, with the TLS context and redirect limit of
netfetch; certificates are verified unless the caller passes the program's
setting that turns it off). The fetch goes through urllib, never through a
shell or another program.

selected_url(analysis) gives the URL of the current selection;
public_url(url) its form without a user name or password, the one shown to
the user; download(url) fetches it and answers its bytes.

Run as a script (the program runs it once the user agreed to the URL it
showed), it downloads the selected URL with its progress in the script
view, whose stop button ends it, and opens what it fetched when the script
ends.
"""

import urllib.parse

from scripts.utils import fetch
from scripts.utils.selection import selected_bytes

# The longest URL taken from a file, the largest download, and the time the
# whole download may take (the user can cancel it before).
MAX_URL = 8192
MAX_DOWNLOAD = 256 * 1024 * 1024
DEADLINE = 600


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
    fetch.check_scheme(url, ("http", "https"))
    return url


def selected_url(analysis):
    """The http or https URL written in the current selection."""
    return check_url(_decode(selected_bytes(analysis, MAX_URL * 2)))


def public_url(url):
    """The URL as the user may see it: without a user name or password."""
    return fetch.public_url(url)


def download(url, should_stop=None, progress=None, ssl_verify=True, limit=MAX_DOWNLOAD, deadline=DEADLINE):
    """The bytes at `url` (checked again here), fetched within `deadline`
    seconds in all; ValueError for a refused URL or a body over `limit`
    bytes, fetch.Cancelled when `should_stop()` answered true, OSError when
    the fetch fails or takes too long. `progress(received, total)` follows
    the body (total -1 when the server does not say). `ssl_verify` false
    accepts any certificate (the program's TLS verification setting)."""
    url = check_url(url)
    return fetch.fetch(url, ("http", "https"), limit, deadline, "Quorix", should_stop, progress, bool(ssl_verify))


def file_name(url):
    """A name for the downloaded file: the URL's last path segment, else
    its host."""
    parts = urllib.parse.urlsplit(url)
    name = urllib.parse.unquote(parts.path.rsplit("/", 1)[-1])
    return name or parts.hostname or "download"


def main(analysis, gui):
    url = selected_url(analysis)
    shown = public_url(url)
    gui.print("Downloading %s ..." % shown, format=False)

    # The progress bar takes one step at a time, up to 255.
    shown_steps = [0]

    def progress(received, total):
        if total <= 0:
            return
        target = min(received, total) * 255 // total
        while shown_steps[0] < target:
            shown_steps[0] += 1
            gui.progress(shown_steps[0])

    def should_stop():
        # gui.idle raises once the user stopped the script (or the run is
        # over); the fetch's watchdog then cuts the connection.
        try:
            gui.idle()
            return False
        except RuntimeError:
            return True

    ssl_verify = bool(gui.read_config("Intelligence/SslVerify", True))
    try:
        data = download(url, should_stop, progress, ssl_verify)
    except fetch.Cancelled:
        gui.print("The download of %s was cancelled" % shown, format=False)
        return
    name = file_name(url)
    gui.open_after(data, name)
    gui.print("%d bytes downloaded from %s; %s opens when the script ends." % (len(data), shown, name),
              format=False)


if __name__ == "__main__":
    main(analysis, gui)  # noqa: F821 (the globals of a script run)
