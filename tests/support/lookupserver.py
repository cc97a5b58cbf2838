"""A local lookup service for the tests of the intelligence and similarity
modules: one server on 127.0.0.1 (a free port) speaking the JSON protocol
of data/intelligence/jsonservice.py and the similarity service's protocol
of data/tilmarex_client.py, run as threads of the interpreter the test
embeds.

    GET  /v1/files/<sha256>           {"detections": [...], "link": ...} or 404
    GET  /v1/files/<hash>/content     the sample's bytes (its name in
                                      Content-Disposition) or 404; <hash> an
                                      md5, sha1 or sha256 of the sample
    POST /v1/similarity, POST /lookup {"hits": [...], "families": {...}}
    POST /v1/search                   {"files": [{"url", "corpus"}]}

With an API key, every /v1/ request must bring "Authorization: Bearer
<key>", else it gets 401. A mode other than "ok" makes every request fail
in one way: "slow" answers after 5 seconds, "huge" streams a body without
end, "redirect_file" redirects to file:///etc/passwd, "error500" answers 500
with a text. Every request is recorded with its headers, and the JSON each
POST brought.

make_ca(folder) makes, with the openssl tool, a certificate authority and a
server certificate for 127.0.0.1 that it signed: trusted by nobody unless
the test names the authority in SSL_CERT_FILE.
"""

import hashlib
import http.server
import json
import os
import ssl
import subprocess
import threading
import time

MODES = ("ok", "slow", "huge", "redirect_file", "error500")
SLOW_SECONDS = 5
ERROR_TEXT = "the lookup service is out of order"


def make_ca(folder):
    """(ca_cert, server_cert, server_key): paths in `folder` of a new
    certificate authority and of a certificate for 127.0.0.1 it signed."""
    ca_key = os.path.join(folder, "ca.key")
    ca_cert = os.path.join(folder, "ca.pem")
    key = os.path.join(folder, "server.key")
    request = os.path.join(folder, "server.csr")
    cert = os.path.join(folder, "server.pem")
    extensions = os.path.join(folder, "server.ext")
    with open(extensions, "w") as f:
        f.write("subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\nkeyUsage=digitalSignature,keyEncipherment\n"
                "extendedKeyUsage=serverAuth\n")

    def run(*arguments):
        subprocess.run(["openssl"] + list(arguments), check=True, capture_output=True)

    run("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", ca_key, "-out", ca_cert, "-days", "2",
        "-subj", "/CN=Quorix test authority", "-addext", "basicConstraints=critical,CA:TRUE",
        "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    run("req", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", request, "-subj", "/CN=127.0.0.1")
    run("x509", "-req", "-in", request, "-CA", ca_cert, "-CAkey", ca_key, "-CAcreateserial", "-out", cert,
        "-days", "2", "-extfile", extensions)
    return ca_cert, cert, key


def _digests(data):
    return {hashlib.md5(data).hexdigest(), hashlib.sha1(data).hexdigest(), hashlib.sha256(data).hexdigest()}


class LookupServer:
    """The service on 127.0.0.1. `samples` maps a sha256 (lower-case hex) to
    dict(detections=[{"engine", "level", "signature"}], link=str,
    content=bytes, name=str), each entry optional. `similar` maps an item's
    hash to (level, score, identification); `families` is the families
    answer; `corpus_files` the [(url, corpus)] of every search.
    `certificate` is (cert, key), or make_ca's triple: then it speaks
    HTTPS."""

    def __init__(self, samples, api_key=None, certificate=None, mode="ok", similar=None, families=None,
                 corpus_files=()):
        if mode not in MODES:
            raise ValueError("unknown mode %r" % mode)
        self.samples = {k.lower(): dict(v) for k, v in dict(samples or {}).items()}
        self.api_key = api_key
        self.mode = mode
        self.similar = dict(similar or {})
        self.families = dict(families or {})
        self.corpus_files = list(corpus_files)
        self.requests = []  # (path, headers) of every request
        self.posted = []  # (path, JSON) of every POST
        server = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def do_GET(self):
                server._serve(self, None)

            def do_POST(self):
                length = int(self.headers.get("Content-Length") or 0)
                data = self.rfile.read(length) if length > 0 else b""
                server._serve(self, data)

            def log_message(self, *args):
                pass

        self._server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self._server.daemon_threads = True
        self.scheme = "http"
        if certificate:
            cert, key = tuple(certificate)[-2:]
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            context.load_cert_chain(cert, key)
            self._server.socket = context.wrap_socket(self._server.socket, server_side=True)
            self.scheme = "https"
        self.port = self._server.server_address[1]
        self._thread = threading.Thread(target=self._server.serve_forever, daemon=True)
        self._thread.start()

    def url(self, path=""):
        return "%s://127.0.0.1:%d%s" % (self.scheme, self.port, path)

    def close(self):
        self._server.shutdown()
        self._server.server_close()

    # ---- answers --------------------------------------------------------------

    @staticmethod
    def _send(handler, status, data, content_type="application/json", headers=()):
        handler.send_response(status)
        handler.send_header("Content-Type", content_type)
        handler.send_header("Content-Length", str(len(data)))
        for name, value in headers:
            handler.send_header(name, value)
        handler.end_headers()
        handler.wfile.write(data)

    def _json(self, handler, value, status=200):
        self._send(handler, status, json.dumps(value).encode("utf-8"))

    def _text(self, handler, status, text):
        self._send(handler, status, text.encode("utf-8"), "text/plain; charset=utf-8")

    def _serve(self, handler, posted):
        path = handler.path.split("?", 1)[0]
        self.requests.append((handler.path, dict(handler.headers.items())))
        try:
            if posted is not None:
                try:
                    self.posted.append((path, json.loads(posted.decode("utf-8") or "null")))
                except ValueError:
                    self.posted.append((path, None))
            if self.mode == "slow":
                time.sleep(SLOW_SECONDS)
            elif self.mode == "huge":
                handler.send_response(200)
                handler.send_header("Content-Type", "application/json")
                handler.send_header("Connection", "close")
                handler.end_headers()
                block = b" " * 65536
                while True:
                    handler.wfile.write(block)
            elif self.mode == "redirect_file":
                self._send(handler, 302, b"", "text/plain", [("Location", "file:///etc/passwd")])
                return
            elif self.mode == "error500":
                self._text(handler, 500, ERROR_TEXT)
                return
            if path.startswith("/v1/") and self.api_key is not None:
                if handler.headers.get("Authorization") != "Bearer " + self.api_key:
                    self._text(handler, 401, "a valid API key is needed")
                    return
            self._route(handler, path, posted)
        except OSError:
            pass  # the client went

    def _route(self, handler, path, posted):
        parts = path.strip("/").split("/")
        if posted is None and len(parts) == 3 and parts[:2] == ["v1", "files"]:
            sample = self.samples.get(parts[2].lower())
            if sample is None:
                self._text(handler, 404, "no such file")
                return
            self._json(handler, {"detections": list(sample.get("detections", [])), "link": sample.get("link", "")})
            return
        if posted is None and len(parts) == 4 and parts[:2] == ["v1", "files"] and parts[3] == "content":
            wanted = parts[2].lower()
            for sha256, sample in self.samples.items():
                content = sample.get("content")
                if content is not None and (wanted == sha256 or wanted in _digests(content)):
                    name = sample.get("name", sha256)
                    self._send(handler, 200, content, "application/octet-stream",
                               [("Content-Disposition", 'attachment; filename="%s"' % name)])
                    return
            self._text(handler, 404, "no such file")
            return
        if posted is not None and path in ("/v1/similarity", "/lookup"):
            request = self.posted[-1][1] or {}
            hits = []
            for item in request.get("items", []):
                found = self.similar.get(item.get("hash"))
                if found is not None:
                    level, score, identification = found
                    hits.append({"address": item.get("address"), "level": level, "score": score,
                                 "identification": identification})
            self._json(handler, {"hits": hits, "families": self.families})
            return
        if posted is not None and path == "/v1/search":
            self._json(handler, {"files": [{"url": url, "corpus": corpus} for url, corpus in self.corpus_files]})
            return
        self._text(handler, 404, "no such path")
