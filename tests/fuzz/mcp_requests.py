"""Fuzzes the MCP server script's request handling for a time budget.

    mcp_requests.py --script data/scripts/mcp.py [--seconds N] [--seed S]

The script's protocol and its HTTP handler serve a small made-up analysis.
Each round sends one mutated request: most go to the protocol directly
(JSON-RPC messages of every shape, with arguments of every type and size),
the rest over HTTP to the real handler on 127.0.0.1 (mutated bodies,
lengths, paths and headers, with and without the token). A finding is:

- an exception out of the protocol (the handler turns it into "internal
  error", which hides the fault), or an answer that is not a JSON-RPC
  response;
- an HTTP answer that is not one of the statuses the handler gives, a
  request answered without the token or from a foreign Origin, or a JSON
  body of a wrong shape;
- a request that takes longer than a bound, or a handler thread that dies.

Findings are printed with the input that made them, and the exit status is
1; with none, 0.
"""

import argparse
import http.client
import importlib.util
import json
import random
import select
import sys
import threading
import time
import traceback

MAX_SECONDS_PER_REQUEST = 10.0


# ---- the analysis the tools read ------------------------------------------------

class Note:
    def __init__(self, address, size, name, references=()):
        self.address = address
        self.size = size
        self.name = name
        self.references = list(references)


class Annotation:
    def __init__(self, notes):
        self.notes = sorted(notes, key=lambda n: n.address)

    def __iter__(self):
        return iter(self.notes)

    def find(self, address):
        return next((n for n in self.notes if n.address == address), None)

    def find_or_next(self, address):
        return next((n for n in self.notes if n.address <= address < n.address + max(n.size, 1)),
                    next((n for n in self.notes if n.address >= address), None))

    def find_or_previous(self, address):
        before = [n for n in self.notes if n.address <= address]
        return before[-1] if before else None


class Bag:
    def __init__(self, **values):
        self.__dict__.update(values)


class Analysis:
    BYTES = bytes(range(256)) * 16

    def __init__(self):
        names = ["main", "", "\x00odd\u202e", "A" * 5000, "sub_401000"]
        functions = [Note(0x401000 + 0x100 * i, 0x80 if i else 0, name) for i, name in enumerate(names)]
        self.annotations_by_tag = {
            "FUNC": Annotation(functions),
            "STR": Annotation([Note(0x402000 + 16 * i, 8, "text %d" % i) for i in range(50)]),
            "SYMS": Annotation([Note(0x401000, 0, None), Note(0x401100, 4, "sym")]),
            "XREF": Annotation([Note(0x401000, 0, "", [(0x401100, 0, 0), (0x401200, 7, 1)])]),
        }
        self.file = Bag(name="sample.exe", size=len(self.BYTES))
        self.filetype = Bag(filetype_name="PE", architecture="x86_64", pointer_size=8, image_base=0x400000)
        self.entry_point = 0x401000
        self.annotations = sorted(self.annotations_by_tag)

    def get_annotation(self, tag):
        return self.annotations_by_tag.get(tag)

    def instructions(self, start, end, limit):
        return [(start + i, 1, "nop") for i in range(min(max(end - start, 0), limit, 64))]

    def decompile(self, address):
        return None if address & 0x100 else "int f(void) { return 0; }"

    # Analysis addresses are the virtual addresses here, from the image base
    # on; the file's bytes end a page before the image does (a .bss tail).
    running = False
    IMAGE_BASE = 0x400000
    IMAGE_END = IMAGE_BASE + len(BYTES) + 0x1000

    def address_to_offset(self, address):
        offset = address - self.IMAGE_BASE
        return offset if 0 <= offset < len(self.BYTES) else None

    def offset_to_address(self, offset):
        return offset + self.IMAGE_BASE if 0 <= offset < len(self.BYTES) else None

    def address_to_va(self, address):
        return address if self.IMAGE_BASE <= address < self.IMAGE_END else None

    def va_to_address(self, va):
        return va if self.IMAGE_BASE <= va < self.IMAGE_END else None

    def read(self, offset, size):
        return self.BYTES[offset:offset + size]


class Gui:
    """The calls the tools and the server make of the program: wait and idle
    as the script view answers them, idle raising once the harness stops."""

    def __init__(self):
        self.stopped = threading.Event()

    def idle(self):
        if self.stopped.is_set():
            raise RuntimeError("Script stopped by user")

    def wait(self, timeout, read=(), write=()):
        self.idle()
        ready_to_read, ready_to_write, _ = select.select(read, write, [], timeout)
        return ready_to_read, ready_to_write

    def goto(self, address, view):
        if not 0 <= address < 1 << 64:
            raise AssertionError("goto reached with %r" % address)

    def select(self, address, size):
        if not (0 <= address < 1 << 64 and 0 <= size):
            raise AssertionError("select reached with %r, %r" % (address, size))


# ---- inputs ----------------------------------------------------------------------

TOOLS = ["file_info", "list_functions", "list_strings", "list_symbols", "disassemble_function",
         "decompile_function", "cross_references", "read_bytes", "goto", "select"]
KEYS = ["address", "offset", "limit", "filter", "size", "view"]
METHODS = ["initialize", "ping", "tools/list", "tools/call", "notifications/initialized", "x", ""]


def any_value(rng, depth=0):
    choice = rng.randrange(16 if depth < 4 else 10)
    if choice == 0:
        return None
    if choice == 1:
        return rng.choice([True, False])
    if choice == 2:
        return rng.choice([0, 1, -1, 0x401000, 0x401100, 2 ** 62, 2 ** 63, 2 ** 64, -2 ** 63, 10 ** 30])
    if choice == 3:
        return rng.randrange(-2 ** 70, 2 ** 70)
    if choice == 4:
        return rng.choice([0.5, -0.0, 1e308, float("inf"), float("nan")])
    if choice == 5:
        return rng.choice(["0x401000", "0x", "-1", "1e3", "0b101", " 12 ", "0x" + "f" * 40, "", "\ud800"])
    if choice == 6:
        return "".join(chr(rng.randrange(0, 0x3000)) for _ in range(rng.randrange(0, 20)))
    if choice == 7:
        return rng.choice(TOOLS + KEYS + METHODS + list("auto hexadecimal structure disassembly".split()))
    if choice == 8:
        return "x" * rng.choice([1000, 70000])
    if choice == 9:
        return rng.randrange(0, 5000)
    if choice < 13:
        return [any_value(rng, depth + 1) for _ in range(rng.randrange(0, 4))]
    return {rng.choice(KEYS + ["name", "arguments", "id"]): any_value(rng, depth + 1)
            for _ in range(rng.randrange(0, 4))}


def message(rng):
    """A JSON-RPC message, mostly well formed, with one part or another off."""
    m = {"jsonrpc": "2.0", "id": rng.randrange(0, 1000), "method": rng.choice(METHODS)}
    if m["method"] == "tools/call" or rng.random() < 0.3:
        m["method"] = "tools/call"
        arguments = {key: any_value(rng) for key in rng.sample(KEYS, rng.randrange(0, len(KEYS) + 1))}
        m["params"] = {"name": rng.choice(TOOLS) if rng.random() < 0.9 else any_value(rng),
                       "arguments": arguments if rng.random() < 0.9 else any_value(rng)}
    elif m["method"] == "initialize":
        m["params"] = {"protocolVersion": any_value(rng)}
    for _ in range(rng.randrange(0, 3)):
        key = rng.choice(["jsonrpc", "id", "method", "params", "result", "error", "extra"])
        if rng.random() < 0.5:
            m.pop(key, None)
        else:
            m[key] = any_value(rng)
    if rng.random() < 0.05:
        return [m] if rng.random() < 0.5 else any_value(rng)
    return m


def mutate_bytes(rng, data):
    data = bytearray(data)
    for _ in range(rng.randrange(0, 4)):
        kind = rng.randrange(5)
        if kind == 0 and data:
            data[rng.randrange(len(data))] ^= 1 << rng.randrange(8)
        elif kind == 1 and data:
            del data[rng.randrange(len(data)):]
        elif kind == 2:
            at = rng.randrange(len(data) + 1)
            data[at:at] = rng.choice([b"[" * 5000, b"{", b"\xff\xfe", b"\x00", b'"\\ud800"', b"1" * 5000])
        elif kind == 3 and data:
            at = rng.randrange(len(data))
            data[at:at + 1] = bytes([rng.randrange(256)])
    return bytes(data)


# ---- checks ----------------------------------------------------------------------

def check_response(response, why):
    if response is None:
        return
    if isinstance(response, list):  # the answer to a batch
        if not response:
            raise AssertionError("%s: an empty batch answer" % why)
        for each in response:
            check_response(each, why)
        return
    if not isinstance(response, dict) or response.get("jsonrpc") != "2.0" or "id" not in response:
        raise AssertionError("%s: not a JSON-RPC response: %.300r" % (why, response))
    if ("result" in response) == ("error" in response):
        raise AssertionError("%s: a response holds a result or an error: %.300r" % (why, response))
    if "error" in response:
        error = response["error"]
        if not isinstance(error.get("code"), int) or not isinstance(error.get("message"), str):
            raise AssertionError("%s: malformed error: %.300r" % (why, response))
    json.dumps(response, allow_nan=False)


class Server:
    """The script's own server on 127.0.0.1, on a thread of its own; a fault
    that ends it is a finding."""

    def __init__(self, mcp, token):
        self.errors = []
        self.gui = Gui()
        self.server = mcp.Server(None, self.gui)
        self.port = self.server.port
        self.server.exchange = mcp.Exchange(mcp.Protocol(mcp.Tools(Analysis(), self.gui)), token, self.port,
                                            self.gui.idle)
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        try:
            self.server.serve_forever()
        except RuntimeError:
            if not self.gui.stopped.is_set():
                self.errors.append(traceback.format_exc())
        except Exception:
            self.errors.append(traceback.format_exc())

    def close(self):
        self.gui.stopped.set()
        self.thread.join(5)
        self.server.close()


def http_round(rng, server, token):
    body = json.dumps(message(rng)).encode()
    if rng.random() < 0.5:
        body = mutate_bytes(rng, body)
    headers = {"Content-Type": "application/json"}
    authorised = rng.random() < 0.8
    if authorised:
        headers["Authorization"] = "Bearer " + token
    elif rng.random() < 0.5:
        # The scheme's name is read in any case.
        headers["Authorization"] = rng.choice(["Bearer", "Bearer " + token[:-1], "bearer " + token, "\xe9" * 10])
        authorised = headers["Authorization"] == "bearer " + token
    foreign = False
    if rng.random() < 0.2:
        origin = rng.choice(["http://127.0.0.1:%d" % server.port, "http://evil.example", "null",
                             "http://localhost:%d" % server.port])
        headers["Origin"] = origin
        foreign = origin not in ("http://127.0.0.1:%d" % server.port, "http://localhost:%d" % server.port)
    path = "/mcp" if rng.random() < 0.9 else rng.choice(["/", "/mcp/", "/mcp?x=1", "/MCP", "/%00"])
    method = "POST" if rng.random() < 0.9 else rng.choice(["GET", "PUT", "DELETE"])
    declared = len(body)
    if rng.random() < 0.05:
        headers["Content-Length"] = rng.choice(["-1", "x", str(2 ** 70), str((1 << 20) + 1), "0"])
    else:
        headers["Content-Length"] = str(declared)
    why = "%s %s %r body %.200r" % (method, path, headers, body)
    started = time.monotonic()
    connection = http.client.HTTPConnection("127.0.0.1", server.port, timeout=MAX_SECONDS_PER_REQUEST)
    try:
        connection.putrequest(method, path, skip_accept_encoding=True)
        for name, value in headers.items():
            connection.putheader(name, value.encode("latin-1", "replace"))
        connection.endheaders()
        if method == "POST" or rng.random() < 0.5:
            connection.send(body)
        answer = connection.getresponse()
        status = answer.status
        data = answer.read()
    except (ConnectionError, http.client.HTTPException) as e:
        # A refused length ends the connection early; nothing else may.
        if headers["Content-Length"] == str(declared):
            raise AssertionError("%s: the connection broke: %r" % (why, e))
        return
    finally:
        connection.close()
    if time.monotonic() - started > MAX_SECONDS_PER_REQUEST:
        raise AssertionError("%s: took %.1f s" % (why, time.monotonic() - started))
    if status not in (200, 202, 400, 401, 403, 404, 405, 411, 413, 431):
        raise AssertionError("%s: status %d" % (why, status))
    if status in (200, 202) and (not authorised or foreign or path.split("?")[0] != "/mcp"):
        raise AssertionError("%s: served without the token, from a foreign origin or on another path" % why)
    if status in (200, 400) and data:
        check_response(json.loads(data), why)


def protocol_round(rng, protocol):
    m = message(rng)
    try:
        response = protocol.answer(m)
    except RecursionError:
        return
    except Exception:
        raise AssertionError("the protocol raised on %.300r:\n%s" % (m, traceback.format_exc()))
    check_response(response, "message %.300r" % (m,))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--script", required=True)
    parser.add_argument("--seconds", type=float, default=10)
    parser.add_argument("--seed", type=int, default=None)
    args = parser.parse_args()
    seed = args.seed if args.seed is not None else random.randrange(2 ** 32)
    rng = random.Random(seed)

    spec = importlib.util.spec_from_file_location("mcp_under_test", args.script)
    mcp = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(mcp)
    protocol = mcp.Protocol(mcp.Tools(Analysis(), Gui()))
    token = "T0KEN-" + "%x" % rng.randrange(2 ** 64)
    server = Server(mcp, token)

    findings = []
    rounds = {"protocol": 0, "http": 0}
    deadline = time.monotonic() + args.seconds
    try:
        while time.monotonic() < deadline and len(findings) < 10:
            over_http = rng.random() < 0.2
            try:
                if over_http:
                    http_round(rng, server, token)
                else:
                    protocol_round(rng, protocol)
            except AssertionError as e:
                findings.append(str(e))
            rounds["http" if over_http else "protocol"] += 1
            if server.errors:
                findings.extend("the handler raised:\n" + error for error in server.errors)
                del server.errors[:]
            if not server.thread.is_alive():
                findings.append("the server thread ended")
                break
    finally:
        server.close()
    print("mcp_requests: seed %d, %d protocol and %d HTTP requests in %.0f s, %d findings"
          % (seed, rounds["protocol"], rounds["http"], args.seconds, len(findings)))
    for finding in findings:
        print("FINDING: " + finding[:4000])
    return 1 if findings else 0


if __name__ == "__main__":
    sys.exit(main())
