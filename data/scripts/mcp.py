"""A Model Context Protocol server over the open analysis.

Run from the script editor (Ctrl+M), it lets an assistant on this machine
read the analysis of the open file (its type, functions, their instructions
and decompiled source, strings, symbols, cross references and bytes) and
move the views (go to an address, select a range).

The server speaks JSON-RPC 2.0 over HTTP: every message is a POST to one
endpoint, answered with application/json. It listens on 127.0.0.1 only, on a
port the system picks, and answers only requests that carry the bearer token
it prints when it starts.

Addresses are those the views show: the virtual address where the place has
one ("0x140001000"), else "#" and its file offset ("#0x16400", the overlay
of a PE file, say). Every address an answer holds can be given back to any
tool and means the same place.

One thread serves every connection: each request must arrive whole within a
few seconds, the token is checked as soon as its headers are read, and a
client that sends slowly only holds its own connection. Between requests the
server waits in gui.wait, which gives the interpreter up, so the analysis
(a reanalysis, say) and the program's other Python work go on meanwhile; the
stop button ends the server.

Nothing a client sends is run or used as a path: the tools read the
analysis through its own calls, in bounded amounts.

Name: MCP server for assistants
Category: Assistants
Author: Quorix
Icon: wxART_VIEW_SCRIPT
Description: Serves the open analysis to an assistant on this machine through
    the Model Context Protocol (HTTP on 127.0.0.1, with a bearer token shown
    in the output) until the script is stopped.
"""

import hmac
import itertools
import json
import re
import secrets
import socket
import time

ENDPOINT = "/mcp"
PROTOCOL_VERSIONS = ("2025-06-18", "2025-03-26", "2024-11-05")
# The version of a request without an MCP-Protocol-Version header, as the
# 2025-06-18 transport says.
DEFAULT_VERSION = "2025-03-26"
# JSON-RPC batches: part of these versions, dropped by 2025-06-18.
BATCH_VERSIONS = ("2025-03-26", "2024-11-05")
SERVER_INFO = {"name": "quorix", "version": "1.1"}

MAX_HEAD = 16 * 1024      # bytes of a request's line and headers
MAX_BODY = 1 << 20        # bytes of one request's body
MAX_BATCH = 64            # messages of one batch
MAX_CONNECTIONS = 32      # connections open at once
MAX_LIST = 1000           # entries of one page of functions, strings, ...
MAX_OFFSET = 1 << 32      # entries a page may skip
MAX_READ = 4096           # bytes read_bytes answers at most
MAX_SELECT = 1 << 40      # bytes select takes at most
MAX_INSTRUCTIONS = 5000   # instructions disassemble_function answers at most
MAX_ADDRESS = (1 << 64) - 1
REQUEST_TIMEOUT = 5.0     # seconds a client has to send a whole request
RESPONSE_TIMEOUT = 30.0   # seconds it has to take the answer
LINGER = 1.0              # seconds an answered connection drains what it is sent
POLL_INTERVAL = 0.2       # seconds between two stop checks while idle

PARSE_ERROR = -32700
INVALID_REQUEST = -32600
METHOD_NOT_FOUND = -32601
INVALID_PARAMS = -32602
INTERNAL_ERROR = -32603

# The views goto can name, with the workspace's view ids.
VIEWS = {"auto": 22, "hexadecimal": 2, "structure": 3, "disassembly": 4, "source_code": 10}

_PLACE = re.compile(r"#?(0[xX][0-9a-fA-F]+|[0-9]+)")


class RpcError(Exception):
    """A JSON-RPC error answered to the client."""

    def __init__(self, code, message):
        super().__init__(message)
        self.code = code
        self.message = message


class ToolError(Exception):
    """A tool that ran and failed: answered as a result with isError set."""


# ---- arguments ------------------------------------------------------------------

def _count(arguments, name, default, maximum):
    value = arguments.get(name, default)
    if not isinstance(value, int) or isinstance(value, bool) or not 0 <= value <= maximum:
        raise RpcError(INVALID_PARAMS, "'%s' must be an int from 0 to %d" % (name, maximum))
    return value


def _text(arguments, name):
    value = arguments.get(name, "")
    if not isinstance(value, str):
        raise RpcError(INVALID_PARAMS, "'%s' must be a text" % name)
    return value


# ---- addresses ------------------------------------------------------------------

class Places:
    """The addresses of the views and the analysis' own.

    A place is written as its virtual address ("0x401000") where it has one,
    else as "#" and its file offset; every tool takes both forms back (and a
    virtual address as an int)."""

    def __init__(self, analysis):
        self.analysis = analysis

    def text(self, address):
        """The place of an analysis address as the views show it; None for an
        address the file does not have."""
        va = self.analysis.address_to_va(address)
        if va is not None:
            return "0x%x" % va
        offset = self.analysis.address_to_offset(address)
        return None if offset is None else "#0x%x" % offset

    def address(self, arguments, name):
        """The analysis address of a place given by the client."""
        value = arguments.get(name)
        offset = False
        if isinstance(value, str):
            written = value.strip()
            if not _PLACE.fullmatch(written):
                raise RpcError(INVALID_PARAMS, "'%s' is no address: %.40r (give \"0x401000\", or \"#0x400\" "
                                               "for a file offset)" % (name, value))
            offset = written.startswith("#")
            value = int(written.lstrip("#"), 0)
        if not isinstance(value, int) or isinstance(value, bool) or not 0 <= value <= MAX_ADDRESS:
            raise RpcError(INVALID_PARAMS, "'%s' must be an address (an int or a text such as \"0x401000\")" % name)
        if offset:
            address = self.analysis.offset_to_address(value)
            if address is None:
                raise ToolError("the file has no offset 0x%x" % value)
        else:
            address = self.analysis.va_to_address(value)
            if address is None:
                raise ToolError("the file has no address 0x%x" % value)
        return address


# ---- tools ----------------------------------------------------------------------

class Tools:
    """The tools, each a method `tool_<name>(arguments)` answering a JSON value."""

    def __init__(self, analysis, gui):
        self.analysis = analysis
        self.gui = gui
        self.places = Places(analysis)

    def _annotation(self, tag, what):
        annotation = self.analysis.get_annotation(tag)
        if annotation is None:
            if self.analysis.running:
                raise ToolError("the file is being analysed: ask again when the analysis has finished")
            raise ToolError("the analysis has no %s" % what)
        return annotation

    def _page(self, tag, what, arguments):
        """One page of an annotation's named elements, filtered by a text the
        name must contain (any case)."""
        offset = _count(arguments, "offset", 0, MAX_OFFSET)
        limit = _count(arguments, "limit", 100, MAX_LIST)
        needle = _text(arguments, "filter").lower()
        notes = iter(self._annotation(tag, what))
        if needle:
            notes = (n for n in notes if needle in (n.name or "").lower())
        items = [{"address": self.places.text(n.address), "size": n.size, "name": n.name}
                 for n in itertools.islice(notes, offset, offset + limit)]
        return {"offset": offset, "count": len(items), "items": items}

    def _function(self, arguments):
        address = self.places.address(arguments, "address")
        functions = self._annotation("FUNC", "functions")
        # find_or_next answers the function holding the address when one
        # does; find_or_previous the one starting there or before the next.
        for note in (functions.find_or_next(address), functions.find_or_previous(address)):
            if note is not None and note.address <= address < note.address + max(note.size, 1):
                return note
        raise ToolError("no function holds the address %s" % self.places.text(address))

    def tool_file_info(self, arguments):
        a = self.analysis
        filetype = a.filetype
        entry = a.entry_point
        return {
            "name": a.file.name,
            "size": a.file.size,
            "filetype": filetype.filetype_name,
            "architecture": filetype.architecture,
            "pointer_size": filetype.pointer_size,
            "entry_point": None if entry is None else self.places.text(entry),
            "image_base": "0x%x" % filetype.image_base,
            "components": a.annotations,
        }

    def tool_list_functions(self, arguments):
        return self._page("FUNC", "functions", arguments)

    def tool_list_strings(self, arguments):
        return self._page("STR", "strings", arguments)

    def tool_list_symbols(self, arguments):
        return self._page("SYMS", "symbols", arguments)

    def tool_disassemble_function(self, arguments):
        function = self._function(arguments)
        limit = _count(arguments, "limit", 1000, MAX_INSTRUCTIONS)
        end = function.address + function.size
        lines = self.analysis.instructions(function.address, end, limit)
        place = self.places.text
        return {"function": function.name, "address": place(function.address), "size": function.size,
                "instructions": [{"address": place(at), "size": size, "text": text} for at, size, text in lines]}

    def tool_decompile_function(self, arguments):
        function = self._function(arguments)
        source = self.analysis.decompile(function.address)
        if source is None:
            raise ToolError("the function at %s cannot be decompiled" % self.places.text(function.address))
        return {"function": function.name, "address": self.places.text(function.address), "source": source}

    def tool_cross_references(self, arguments):
        address = self.places.address(arguments, "address")
        note = self._annotation("XREF", "cross references").find(address)
        kinds = ("code", "data", "symbol", "structure")
        references = [] if note is None else note.references
        return {"address": self.places.text(address),
                "references": [{"from": self.places.text(at), "kind": kinds[kind] if kind < len(kinds) else kind}
                               for at, kind, flags in references[:MAX_LIST]]}

    def tool_read_bytes(self, arguments):
        address = self.places.address(arguments, "address")
        size = _count(arguments, "size", 256, MAX_READ)
        offset = self.analysis.address_to_offset(address)
        if offset is None:
            raise ToolError("the address %s has no bytes in the file" % self.places.text(address))
        # Only the file bytes behind these very addresses: the region holding
        # the address may end in memory the file does not fill, or the next
        # file bytes may belong to other addresses.
        count = 0
        while count < size and self.analysis.address_to_offset(address + count) == offset + count:
            count += 1
        data = self.analysis.read(offset, count)
        return {"address": self.places.text(address), "file_offset": "0x%x" % offset, "size": len(data),
                "hex": data.hex()}

    def tool_goto(self, arguments):
        view = arguments.get("view", "auto")
        if not isinstance(view, str) or view not in VIEWS:
            raise RpcError(INVALID_PARAMS, "'view' must be one of " + ", ".join(VIEWS))
        address = self.places.address(arguments, "address")
        self.gui.goto(address, _view_id(view))
        return {"shown": self.places.text(address), "view": view}

    def tool_select(self, arguments):
        address = self.places.address(arguments, "address")
        size = _count(arguments, "size", 1, MAX_SELECT)
        self.gui.select(address, size)
        return {"selected": self.places.text(address), "size": size}


def _view_id(name):
    """The view as the gui object takes it: a quorix.ViewId where the
    scripting module has them."""
    try:
        import quorix
        return getattr(quorix.ViewId, name.upper())
    except (ImportError, AttributeError):
        return VIEWS[name]


_ADDRESS = {
    "type": ["string", "integer"],
    "pattern": "^" + _PLACE.pattern + "$",
    "minimum": 0,
    "maximum": MAX_ADDRESS,
    "description": "A place of the file as the views show it: a virtual address (\"0x401000\", or an int), "
                   "or \"#\" and a file offset (\"#0x400\") for a place without one. The addresses the "
                   "tools answer are given in this form.",
}
_PAGE = {
    "offset": {"type": "integer", "minimum": 0, "maximum": MAX_OFFSET, "description": "Entries to skip"},
    "limit": {"type": "integer", "minimum": 0, "maximum": MAX_LIST, "description": "Entries to answer (100 when left out)"},
    "filter": {"type": "string", "description": "Only names holding this text (any case)"},
}
_ANSWERED = (" Addresses are answered as the views show them: the virtual address (\"0x401000\"), "
             "or \"#\" and the file offset for a place without one.")


def _schema(properties=None, required=()):
    return {"type": "object", "properties": properties or {}, "required": list(required)}


TOOLS = [
    ("file_info", "Name, size, format, architecture, entry point and image base of the open file, "
                  "and the components its analysis holds." + _ANSWERED, _schema()),
    ("list_functions", "The functions the analysis found: address, size and name, a page at a time." + _ANSWERED,
     _schema(_PAGE)),
    ("disassemble_function", "The instructions of the function holding an address." + _ANSWERED,
     _schema({"address": _ADDRESS, "limit": {"type": "integer", "minimum": 0, "maximum": MAX_INSTRUCTIONS,
                                             "description": "Instructions to answer (1000 when left out)"}},
             ["address"])),
    ("decompile_function", "The decompiled C-like source of the function holding an address." + _ANSWERED,
     _schema({"address": _ADDRESS}, ["address"])),
    ("list_strings", "The strings found in the file: address, size and text, a page at a time." + _ANSWERED,
     _schema(_PAGE)),
    ("list_symbols", "The symbols of the file (imports, exports, debug names): address, size and name, "
                     "a page at a time." + _ANSWERED, _schema(_PAGE)),
    ("cross_references", "The places that refer to an address, with the kind of each reference." + _ANSWERED,
     _schema({"address": _ADDRESS}, ["address"])),
    ("read_bytes", "Up to %d bytes of the file at an address, in hexadecimal; fewer where the file's bytes "
                   "behind the address end (the end of a section, say)." % MAX_READ + _ANSWERED,
     _schema({"address": _ADDRESS, "size": {"type": "integer", "minimum": 0, "maximum": MAX_READ,
                                            "description": "Bytes to read (256 when left out)"}}, ["address"])),
    ("goto", "Show an address in the application's views." + _ANSWERED,
     _schema({"address": _ADDRESS, "view": {"type": "string", "enum": list(VIEWS),
                                            "description": "The view to show it in (auto when left out)"}},
             ["address"])),
    ("select", "Select size bytes from an address in the application's views." + _ANSWERED,
     _schema({"address": _ADDRESS, "size": {"type": "integer", "minimum": 0, "maximum": MAX_SELECT,
                                            "description": "Bytes to select (1 when left out)"}}, ["address"])),
]


# ---- JSON-RPC ---------------------------------------------------------------------

class Protocol:
    """The MCP methods over one analysis."""

    def __init__(self, tools):
        self.tools = tools

    def initialize(self, params):
        requested = params.get("protocolVersion")
        version = requested if requested in PROTOCOL_VERSIONS else PROTOCOL_VERSIONS[0]
        return {"protocolVersion": version, "capabilities": {"tools": {"listChanged": False}},
                "serverInfo": SERVER_INFO}

    def ping(self, params):
        return {}

    def tools_list(self, params):
        return {"tools": [{"name": name, "description": description, "inputSchema": schema}
                          for name, description, schema in TOOLS]}

    def tools_call(self, params):
        name = params.get("name")
        arguments = params.get("arguments", {})
        if not isinstance(name, str) or not any(name == tool[0] for tool in TOOLS):
            raise RpcError(INVALID_PARAMS, "unknown tool: %.60r" % (name,))
        if not isinstance(arguments, dict):
            raise RpcError(INVALID_PARAMS, "'arguments' must be an object")
        try:
            value = getattr(self.tools, "tool_" + name)(arguments)
        except ToolError as e:
            return {"content": [{"type": "text", "text": str(e)}], "isError": True}
        return {"content": [{"type": "text", "text": json.dumps(value)}], "structuredContent": value,
                "isError": False}

    METHODS = {"initialize": initialize, "ping": ping, "tools/list": tools_list, "tools/call": tools_call}

    def answer(self, message, batched=False):
        """The response to one parsed message; None for a notification or a
        client's response, which get no answer."""
        if not isinstance(message, dict):
            return _error(None, INVALID_REQUEST, "a message is a JSON object")
        if "method" not in message and "id" in message and ("result" in message or "error" in message):
            return None
        notification = "id" not in message
        request_id = message.get("id") if _valid_id(message.get("id")) else None
        try:
            method = _check_request(message)
            if notification:
                return None  # notifications/initialized and the like need no answer
            if batched and method == "initialize":
                raise RpcError(INVALID_REQUEST, "initialize cannot be part of a batch")
            handler = self.METHODS.get(method)
            if handler is None:
                raise RpcError(METHOD_NOT_FOUND, "method not found: %.60r" % method)
            return {"jsonrpc": "2.0", "id": request_id, "result": handler(self, message.get("params", {}))}
        except RpcError as e:
            if notification and e.code != INVALID_REQUEST:
                return None
            return _error(request_id, e.code, e.message)


def _valid_id(value):
    return isinstance(value, (str, int)) and not isinstance(value, bool)


def _check_request(message):
    """The method of a request or notification; RpcError when the message
    is none."""
    if message.get("jsonrpc") != "2.0":
        raise RpcError(INVALID_REQUEST, "not a JSON-RPC 2.0 message")
    if "id" in message and not _valid_id(message["id"]):
        raise RpcError(INVALID_REQUEST, "'id' must be a text or an integer")
    method = message.get("method")
    if not isinstance(method, str):
        raise RpcError(INVALID_REQUEST, "'method' must be a text")
    if not isinstance(message.get("params", {}), dict):
        raise RpcError(INVALID_PARAMS, "'params' must be an object")
    return method


def _error(request_id, code, message):
    return {"jsonrpc": "2.0", "id": request_id, "error": {"code": code, "message": message}}


def _is_initialize(message):
    return isinstance(message, dict) and message.get("method") == "initialize"


# ---- HTTP -----------------------------------------------------------------------

REASONS = {200: "OK", 202: "Accepted", 400: "Bad Request", 401: "Unauthorized", 403: "Forbidden",
           404: "Not Found", 405: "Method Not Allowed", 411: "Length Required", 413: "Content Too Large",
           431: "Request Header Fields Too Large", 500: "Internal Server Error"}


class Exchange:
    """The HTTP side of one request: its head, checked before any body is
    read, then its body."""

    def __init__(self, protocol, token, port, stopping):
        self.protocol = protocol
        self.token = token.encode("ascii")
        self.origins = {"http://127.0.0.1:%d" % port, "http://localhost:%d" % port}
        self.stopping = stopping  # raises when the user stopped the script

    def check_head(self, method, path, headers):
        """The refusal of a request from its line and headers, as (status,
        body, headers), or the length of the body to read."""
        if path.split("?", 1)[0] != ENDPOINT:
            return 404, None, ()
        # A page in a browser must not reach the server (DNS rebinding).
        origin = headers.get("origin")
        if origin is not None and origin not in self.origins:
            return 403, None, ()
        scheme, _, credentials = (headers.get("authorization") or "").strip().partition(" ")
        given = credentials.strip().encode("latin-1", "replace")
        # compare_digest of texts of any length, in a time that does not say
        # how much of the token was right.
        if scheme.lower() != "bearer" or not hmac.compare_digest(given, self.token):
            return 401, None, (("WWW-Authenticate", "Bearer"),)
        if method != "POST":
            return 405, None, (("Allow", "POST"),)
        if "chunked" in (headers.get("transfer-encoding") or "").lower():
            return 411, None, ()
        try:
            length = int(headers.get("content-length", ""))
        except ValueError:
            return 411, None, ()
        if length < 0 or length > MAX_BODY:
            return 413, None, ()
        return length

    def answer(self, headers, body):
        """The answer to an accepted request's body, as (status, body, headers)."""
        try:
            message = json.loads(body)
        except (ValueError, RecursionError):
            return 400, _error(None, PARSE_ERROR, "parse error"), ()
        # The version header is checked on every request but initialize,
        # which negotiates the version the header will carry.
        version = headers.get("mcp-protocol-version")
        if version is not None and version.strip() not in PROTOCOL_VERSIONS and not _is_initialize(message):
            return 400, _error(None, INVALID_REQUEST, "unsupported MCP-Protocol-Version %.40r; this server "
                                                      "speaks %s" % (version, ", ".join(PROTOCOL_VERSIONS))), ()
        version = DEFAULT_VERSION if version is None else version.strip()
        if isinstance(message, list):
            if version not in BATCH_VERSIONS:
                return 400, _error(None, INVALID_REQUEST, "protocol version %s has no batches" % version), ()
            if not message or len(message) > MAX_BATCH:
                return 400, _error(None, INVALID_REQUEST, "a batch holds 1 to %d messages" % MAX_BATCH), ()
            responses = [r for r in (self._respond(m, True) for m in message) if r is not None]
            return (202, None, ()) if not responses else (200, responses, ())
        response = self._respond(message, False)
        if response is None:
            return 202, None, ()
        # A message the server could not read at all is a bad request.
        return 400 if "error" in response and response["id"] is None else 200, response, ()

    def _respond(self, message, batched):
        try:
            return self.protocol.answer(message, batched)
        except RecursionError:
            return _error(None, INVALID_REQUEST, "the message is nested too deeply")
        except Exception as e:  # a fault of a tool must not end the server
            self.stopping()  # unless it was the user's stop
            return _error(message.get("id") if isinstance(message, dict) and _valid_id(message.get("id")) else None,
                          INTERNAL_ERROR, "%s: %s" % (type(e).__name__, e))


def _response(status, body=None, headers=()):
    data = b"" if body is None else json.dumps(body).encode()
    lines = ["HTTP/1.1 %d %s" % (status, REASONS.get(status, "Error")), "Server: quorix-mcp", "Connection: close",
             "Content-Length: %d" % len(data)]
    if body is not None:
        lines.append("Content-Type: application/json")
    lines.extend("%s: %s" % header for header in headers)
    return ("\r\n".join(lines) + "\r\n\r\n").encode("ascii") + data


def _parse_head(head):
    """(method, path, headers by lower-case name) of a request's head, or
    None when it is no HTTP request."""
    lines = head.decode("latin-1").split("\r\n")
    parts = lines[0].split()
    if len(parts) != 3 or not parts[2].startswith("HTTP/1."):
        return None
    headers = {}
    for line in lines[1:]:
        name, colon, value = line.partition(":")
        if not colon or not name or name != name.strip():
            return None
        headers[name.lower()] = value.strip()
    return parts[0], parts[1], headers


class Connection:
    """One client connection: it reads one request, answers it and closes."""

    READING, WRITING, DRAINING = range(3)

    def __init__(self, sock, now):
        self.sock = sock
        self.state = Connection.READING
        self.deadline = now + REQUEST_TIMEOUT
        self.started = now
        self.inbox = bytearray()
        self.head = None    # (method, path, headers) once read and accepted
        self.length = 0     # of the body
        self.outbox = b""
        self.sent = 0

    @property
    def authorised(self):
        return self.head is not None

    def send(self, data, now):
        self.outbox = data
        self.sent = 0
        self.inbox = bytearray()
        self.state = Connection.WRITING
        self.deadline = now + RESPONSE_TIMEOUT


class Server:
    """Every connection on one thread: gui.wait gives the interpreter up
    while nothing is ready."""

    def __init__(self, exchange, gui):
        self.exchange = exchange
        self.gui = gui
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(128)
        self.listener.setblocking(False)
        self.connections = {}  # by socket

    @property
    def port(self):
        return self.listener.getsockname()[1]

    def close(self):
        for connection in list(self.connections.values()):
            self._drop(connection)
        self.listener.close()

    def serve_forever(self):
        while True:
            now = time.monotonic()
            for connection in [c for c in self.connections.values() if c.deadline <= now]:
                self._drop(connection)
            readable = [self.listener] + [c.sock for c in self.connections.values()
                                          if c.state != Connection.WRITING]
            writable = [c.sock for c in self.connections.values() if c.state == Connection.WRITING]
            wait = min([POLL_INTERVAL] + [c.deadline - now for c in self.connections.values()])
            ready_to_read, ready_to_write = self.gui.wait(max(wait, 0.0), readable, writable)
            now = time.monotonic()
            for sock in ready_to_write:
                if sock in self.connections:
                    self._write(self.connections[sock], now)
            for sock in ready_to_read:
                if sock is self.listener:
                    self._accept(now)
                elif sock in self.connections:
                    self._read(self.connections[sock], now)
            self.gui.idle()

    def _accept(self, now):
        while True:
            try:
                sock, _ = self.listener.accept()
            except (BlockingIOError, InterruptedError):
                return
            except OSError:
                return  # out of descriptors, say: the client tries again
            sock.setblocking(False)
            if len(self.connections) >= MAX_CONNECTIONS:
                # Room goes to clients that showed the token: the oldest
                # connection that has not yet is dropped for the new one.
                waiting = [c for c in self.connections.values() if not c.authorised and c.state == Connection.READING]
                if not waiting:
                    sock.close()
                    continue
                self._drop(min(waiting, key=lambda c: c.started))
            self.connections[sock] = Connection(sock, now)

    def _read(self, connection, now):
        try:
            data = connection.sock.recv(65536)
        except (BlockingIOError, InterruptedError):
            return
        except OSError:
            self._drop(connection)
            return
        if not data or connection.state == Connection.DRAINING:
            if not data:
                self._drop(connection)
            return
        connection.inbox += data
        if connection.head is None:
            end = connection.inbox.find(b"\r\n\r\n")
            if end < 0:
                if len(connection.inbox) > MAX_HEAD:
                    connection.send(_response(431), now)
                return
            if end > MAX_HEAD:
                connection.send(_response(431), now)
                return
            head = _parse_head(bytes(connection.inbox[:end]))
            if head is None:
                connection.send(_response(400), now)
                return
            checked = self.exchange.check_head(*head)
            if isinstance(checked, tuple):
                connection.send(_response(*checked), now)
                return
            connection.head = head
            connection.length = checked
            del connection.inbox[:end + 4]
        if len(connection.inbox) >= connection.length:
            body = bytes(connection.inbox[:connection.length])
            connection.send(_response(*self.exchange.answer(connection.head[2], body)), now)
            self._write(connection, now)

    def _write(self, connection, now):
        try:
            connection.sent += connection.sock.send(connection.outbox[connection.sent:connection.sent + 65536])
        except (BlockingIOError, InterruptedError):
            return
        except OSError:
            self._drop(connection)
            return
        if connection.sent < len(connection.outbox):
            return
        # The answer is out: the connection is closed once the client has
        # seen it. Bytes the client still sends (the body of a refused
        # request) are read and dropped meanwhile, as a socket closed on
        # unread bytes resets the connection and may lose the answer.
        try:
            connection.sock.shutdown(socket.SHUT_WR)
        except OSError:
            self._drop(connection)
            return
        connection.state = Connection.DRAINING
        connection.deadline = now + LINGER

    def _drop(self, connection):
        self.connections.pop(connection.sock, None)
        try:
            connection.sock.close()
        except OSError:
            pass


def serve(analysis, gui):
    """Serves until the script is stopped (gui.wait or gui.idle raises
    RuntimeError)."""
    token = secrets.token_urlsafe(32)
    server = None
    try:
        server = Server(None, gui)
        server.exchange = Exchange(Protocol(Tools(analysis, gui)), token, server.port, gui.idle)
        gui.print("MCP server listening on http://127.0.0.1:%d%s" % (server.port, ENDPOINT), format=False)
        gui.print("Bearer token: " + token, format=False)
        gui.print("Give both to the MCP client (header \"Authorization: Bearer <token>\"); "
                  "stop the script to end the server.", format=False)
        server.serve_forever()
    finally:
        if server is not None:
            server.close()


if __name__ == "__main__":
    serve(analysis, gui)  # noqa: F821 (globals of the script run)
