"""Local HTTP and HTTPS servers for the tests of the program's network
paths, run as threads of the interpreter the test embeds: nothing reaches
beyond 127.0.0.1. Each path answers in its own way (a fixed body, a byte a
second, an endless stream, a password check), and every request is recorded
with its headers.

The HTTPS server's certificate is made at test time with the openssl tool,
for 127.0.0.1, and trusted by nobody unless the test names it in
SSL_CERT_FILE.
"""

import base64
import http.server
import os
import ssl
import subprocess
import threading
import time


def make_certificate(folder):
    """A self-signed certificate and its key for 127.0.0.1, in `folder`."""
    cert = os.path.join(folder, "cert.pem")
    key = os.path.join(folder, "key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
                    "-days", "2", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"],
                   check=True, capture_output=True)
    return cert, key


def body(data, status=200):
    """A route that answers `data` (bytes) with `status`."""
    def answer(handler):
        handler.send_response(status)
        handler.send_header("Content-Length", str(len(data)))
        handler.end_headers()
        handler.wfile.write(data)
    return answer


def drip(count, every=1.0):
    """A route that announces `count` bytes and sends one every `every`
    seconds."""
    def answer(handler):
        handler.send_response(200)
        handler.send_header("Content-Length", str(count))
        handler.end_headers()
        for _ in range(count):
            handler.wfile.write(b"x")
            handler.wfile.flush()
            time.sleep(every)
    return answer


def endless(sent=None):
    """A route that streams without a length until the client goes; `sent`
    (a one-item list) counts the bytes written."""
    def answer(handler):
        handler.send_response(200)
        handler.end_headers()
        block = b"y" * 65536
        while True:
            handler.wfile.write(block)
            if sent is not None:
                sent[0] += len(block)
    return answer


def redirect(to, status=302):
    """A route that answers a redirect to `to`."""
    def answer(handler):
        handler.send_response(status)
        handler.send_header("Location", to)
        handler.send_header("Content-Length", "0")
        handler.end_headers()
    return answer


def basic_auth(user, password, data):
    """A route that asks for a user name and password, then answers."""
    expected = "Basic " + base64.b64encode(("%s:%s" % (user, password)).encode()).decode()

    def answer(handler):
        if handler.headers.get("Authorization") != expected:
            handler.send_response(401)
            handler.send_header("WWW-Authenticate", 'Basic realm="test"')
            handler.send_header("Content-Length", "0")
            handler.end_headers()
            return
        body(data)(handler)
    return answer


class Server:
    """A server on 127.0.0.1 (a free port) answering `routes`, a dict from
    path to route; other paths get 404. With `certificate` (cert, key) it
    speaks HTTPS."""

    def __init__(self, routes, certificate=None):
        self.requests = []
        server = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                server.requests.append((self.path, dict(self.headers.items())))
                route = routes.get(self.path, body(b"not here", 404))
                try:
                    route(self)
                except OSError:
                    pass  # the client went

            def log_message(self, *args):
                pass

        self._server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self._server.daemon_threads = True
        self.scheme = "http"
        if certificate:
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            context.load_cert_chain(*certificate)
            self._server.socket = context.wrap_socket(self._server.socket, server_side=True)
            self.scheme = "https"
        self.port = self._server.server_address[1]
        self._thread = threading.Thread(target=self._server.serve_forever, daemon=True)
        self._thread.start()

    def url(self, path, credentials=""):
        return "%s://%s127.0.0.1:%d%s" % (self.scheme, credentials, self.port, path)

    def close(self):
        self._server.shutdown()
        self._server.server_close()
