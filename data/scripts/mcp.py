"""A Model Context Protocol server over the open analysis.

Run from the script editor (Ctrl+M), it lets an assistant on this machine
read the analysis of the open file (its type, functions, their instructions
and decompiled source, strings, symbols, cross references and bytes) and
move the views (go to an address, select a range).

The server speaks JSON-RPC 2.0 over HTTP: every message is a POST to one
endpoint, answered with application/json. It listens on 127.0.0.1 only, on a
port the system picks, and answers only requests that carry the bearer token
it prints when it starts. Requests come one at a time on the script's own
thread, between calls of gui.idle(), so the stop button ends the server.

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
import http.server
import itertools
import json
import secrets
import socketserver

ENDPOINT = "/mcp"
PROTOCOL_VERSIONS = ("2025-06-18", "2025-03-26", "2024-11-05")
SERVER_INFO = {"name": "quorix", "version": "1.0"}

MAX_BODY = 1 << 20        # bytes of one request
MAX_LIST = 1000           # entries of one page of functions, strings, ...
MAX_READ = 4096           # bytes read_bytes answers at most
MAX_INSTRUCTIONS = 5000   # instructions disassemble_function answers at most
SOCKET_TIMEOUT = 5.0      # seconds a client may take to send its request
POLL_INTERVAL = 0.2       # seconds between two stop checks while idle

PARSE_ERROR = -32700
INVALID_REQUEST = -32600
METHOD_NOT_FOUND = -32601
INVALID_PARAMS = -32602
INTERNAL_ERROR = -32603

# The views goto can name, with the workspace's view ids.
VIEWS = {"auto": 22, "hexadecimal": 2, "structure": 3, "disassembly": 4, "source_code": 10}


class RpcError(Exception):
    """A JSON-RPC error answered to the client."""

    def __init__(self, code, message):
        super().__init__(message)
        self.code = code
        self.message = message


class ToolError(Exception):
    """A tool that ran and failed: answered as a result with isError set."""


# ---- arguments ------------------------------------------------------------------

def _address(arguments, name):
    """A non-negative 64-bit number given as an int or as a decimal or "0x"
    hexadecimal text."""
    value = arguments.get(name)
    if isinstance(value, str):
        try:
            value = int(value, 0)
        except ValueError:
            raise RpcError(INVALID_PARAMS, "'%s' is not a number: %.40r" % (name, value)) from None
    if not isinstance(value, int) or isinstance(value, bool) or not 0 <= value < 1 << 64:
        raise RpcError(INVALID_PARAMS, "'%s' must be an address (an int or a text such as \"0x401000\")" % name)
    return value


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


def _hex(value):
    return None if value is None else "0x%x" % value


# ---- tools ----------------------------------------------------------------------

class Tools:
    """The tools, each a method `tool_<name>(arguments)` answering a JSON value."""

    def __init__(self, analysis, gui):
        self.analysis = analysis
        self.gui = gui

    def _annotation(self, tag, what):
        annotation = self.analysis.get_annotation(tag)
        if annotation is None:
            raise ToolError("the analysis has no %s" % what)
        return annotation

    def _page(self, tag, what, arguments):
        """One page of an annotation's named elements, filtered by a text the
        name must contain (any case)."""
        offset = _count(arguments, "offset", 0, 1 << 62)
        limit = _count(arguments, "limit", 100, MAX_LIST)
        needle = _text(arguments, "filter").lower()
        notes = iter(self._annotation(tag, what))
        if needle:
            notes = (n for n in notes if needle in (n.name or "").lower())
        items = [{"address": _hex(n.address), "size": n.size, "name": n.name}
                 for n in itertools.islice(notes, offset, offset + limit)]
        return {"offset": offset, "count": len(items), "items": items}

    def _function(self, arguments):
        address = _address(arguments, "address")
        functions = self._annotation("FUNC", "functions")
        # find_or_next answers the function holding the address when one
        # does; find_or_previous the one starting there or before the next.
        for note in (functions.find_or_next(address), functions.find_or_previous(address)):
            if note is not None and note.address <= address < note.address + max(note.size, 1):
                return note
        raise ToolError("no function holds the address %s" % _hex(address))

    def tool_file_info(self, arguments):
        a = self.analysis
        filetype = a.filetype
        return {
            "name": a.file.name,
            "size": a.file.size,
            "filetype": filetype.filetype_name,
            "architecture": filetype.architecture,
            "pointer_size": filetype.pointer_size,
            "entry_point": _hex(a.entry_point),
            "image_base": _hex(filetype.image_base),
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
        return {"function": function.name, "address": _hex(function.address), "size": function.size,
                "instructions": [{"address": _hex(at), "size": size, "text": text} for at, size, text in lines]}

    def tool_decompile_function(self, arguments):
        function = self._function(arguments)
        source = self.analysis.decompile(function.address)
        if source is None:
            raise ToolError("the function at %s cannot be decompiled" % _hex(function.address))
        return {"function": function.name, "address": _hex(function.address), "source": source}

    def tool_cross_references(self, arguments):
        address = _address(arguments, "address")
        note = self._annotation("XREF", "cross references").find(address)
        kinds = ("code", "data", "symbol", "structure")
        references = [] if note is None else note.references
        return {"address": _hex(address),
                "references": [{"from": _hex(at), "kind": kinds[kind] if kind < len(kinds) else kind}
                               for at, kind, flags in references[:MAX_LIST]]}

    def tool_read_bytes(self, arguments):
        address = _address(arguments, "address")
        size = _count(arguments, "size", 256, MAX_READ)
        offset = self.analysis.address_to_offset(address)
        if offset is None:
            raise ToolError("the address %s has no bytes in the file" % _hex(address))
        data = self.analysis.read(offset, size)
        return {"address": _hex(address), "file_offset": _hex(offset), "size": len(data), "hex": data.hex()}

    def tool_goto(self, arguments):
        address = _address(arguments, "address")
        view = arguments.get("view", "auto")
        if not isinstance(view, str) or view not in VIEWS:
            raise RpcError(INVALID_PARAMS, "'view' must be one of " + ", ".join(VIEWS))
        self.gui.goto(address, _view_id(view))
        return {"shown": _hex(address), "view": view}

    def tool_select(self, arguments):
        address = _address(arguments, "address")
        size = _count(arguments, "size", 1, 1 << 62)
        self.gui.select(address, size)
        return {"selected": _hex(address), "size": size}


def _view_id(name):
    """The view as the gui object takes it: a quorix.ViewId where the
    scripting module has them."""
    try:
        import quorix
        return getattr(quorix.ViewId, name.upper())
    except (ImportError, AttributeError):
        return VIEWS[name]


_ADDRESS = {"type": ["string", "integer"], "description": "An analysis address, such as \"0x401000\""}
_PAGE = {
    "offset": {"type": "integer", "minimum": 0, "description": "Entries to skip"},
    "limit": {"type": "integer", "minimum": 0, "maximum": MAX_LIST, "description": "Entries to answer (100 when left out)"},
    "filter": {"type": "string", "description": "Only names holding this text (any case)"},
}


def _schema(properties=None, required=()):
    return {"type": "object", "properties": properties or {}, "required": list(required)}


TOOLS = [
    ("file_info", "Name, size, format, architecture, entry point and image base of the open file, "
                  "and the components its analysis holds", _schema()),
    ("list_functions", "The functions the analysis found: address, size and name, a page at a time", _schema(_PAGE)),
    ("disassemble_function", "The instructions of the function holding an address",
     _schema({"address": _ADDRESS, "limit": {"type": "integer", "minimum": 0, "maximum": MAX_INSTRUCTIONS}},
             ["address"])),
    ("decompile_function", "The decompiled C-like source of the function holding an address",
     _schema({"address": _ADDRESS}, ["address"])),
    ("list_strings", "The strings found in the file: address, size and text, a page at a time", _schema(_PAGE)),
    ("list_symbols", "The symbols of the file (imports, exports, debug names): address, size and name, "
                     "a page at a time", _schema(_PAGE)),
    ("cross_references", "The places that refer to an address, with the kind of each reference",
     _schema({"address": _ADDRESS}, ["address"])),
    ("read_bytes", "Up to %d bytes of the file at an analysis address, in hexadecimal" % MAX_READ,
     _schema({"address": _ADDRESS, "size": {"type": "integer", "minimum": 0, "maximum": MAX_READ}}, ["address"])),
    ("goto", "Show an address in the application's views",
     _schema({"address": _ADDRESS, "view": {"type": "string", "enum": list(VIEWS)}}, ["address"])),
    ("select", "Select size bytes from an address in the application's views",
     _schema({"address": _ADDRESS, "size": {"type": "integer", "minimum": 0}}, ["address"])),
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

    def answer(self, message):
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


# ---- HTTP -----------------------------------------------------------------------

def make_handler(protocol, token, port):
    expected = ("Bearer " + token).encode()
    origins = {"http://127.0.0.1:%d" % port, "http://localhost:%d" % port}

    class Handler(http.server.BaseHTTPRequestHandler):
        timeout = SOCKET_TIMEOUT
        server_version = "quorix-mcp"
        sys_version = ""

        def log_message(self, format, *args):
            pass  # the script output is for the user, not for each request

        def _send(self, status, body=None, headers=()):
            self.send_response(status)
            for name, value in headers:
                self.send_header(name, value)
            data = b"" if body is None else json.dumps(body).encode()
            if body is not None:
                self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

        def _refused(self):
            """The HTTP answer that refuses the request, or None to serve it."""
            if self.path.split("?", 1)[0] != ENDPOINT:
                return 404, None, ()
            # A page in a browser must not reach the server (DNS rebinding).
            origin = self.headers.get("Origin")
            if origin is not None and origin not in origins:
                return 403, None, ()
            given = (self.headers.get("Authorization") or "").encode("latin-1", "replace")
            if not hmac.compare_digest(given, expected):
                return 401, None, (("WWW-Authenticate", "Bearer"),)
            return None

        def _refuse_or_continue(self):
            refusal = self._refused()
            if refusal is not None:
                self._send(*refusal)
            return refusal is None

        def do_GET(self):
            if self._refuse_or_continue():
                self._send(405, None, (("Allow", "POST"),))

        do_DELETE = do_GET
        do_PUT = do_GET

        def do_POST(self):
            # The body is read before any refusal: a socket closed on unread
            # bytes resets the connection, and the client may never see the
            # answer.
            body = self._read_body()
            if body is None or not self._refuse_or_continue():
                return
            try:
                message = json.loads(body)
            except (ValueError, RecursionError):
                self._send(400, _error(None, PARSE_ERROR, "parse error"))
                return
            try:
                response = protocol.answer(message)
            except RecursionError:
                response = _error(None, INVALID_REQUEST, "the message is nested too deeply")
            except Exception as e:  # a fault of a tool must not end the server
                response = _error(message.get("id") if isinstance(message, dict) else None,
                                  INTERNAL_ERROR, "%s: %s" % (type(e).__name__, e))
            if response is None:
                self._send(202)
            else:
                # A message the server could not read at all is a bad request.
                unread = "error" in response and response["id"] is None
                self._send(400 if unread else 200, response)

        def _read_body(self):
            if "chunked" in (self.headers.get("Transfer-Encoding") or "").lower():
                self._send(411)
                return None
            try:
                length = int(self.headers.get("Content-Length", ""))
            except ValueError:
                self._send(411)
                return None
            if length < 0 or length > MAX_BODY:
                self._send(413)
                return None
            try:
                body = self.rfile.read(length)
            except OSError:
                return None  # the client stalled past the timeout or went away
            return body if len(body) == length else None

    return Handler


def serve(analysis, gui):
    """Serves until the script is stopped (gui.idle raises RuntimeError)."""
    token = secrets.token_urlsafe(32)
    # The handler needs the port, which the bound socket gives.
    server = socketserver.TCPServer(("127.0.0.1", 0), http.server.BaseHTTPRequestHandler)
    try:
        port = server.server_address[1]
        server.RequestHandlerClass = make_handler(Protocol(Tools(analysis, gui)), token, port)
        server.timeout = POLL_INTERVAL
        gui.print("MCP server listening on http://127.0.0.1:%d%s" % (port, ENDPOINT), format=False)
        gui.print("Bearer token: " + token, format=False)
        gui.print("Give both to the MCP client (header \"Authorization: Bearer <token>\"); "
                  "stop the script to end the server.", format=False)
        while True:
            server.handle_request()
            gui.idle()
    finally:
        server.server_close()


if __name__ == "__main__":
    serve(analysis, gui)  # noqa: F821 (globals of the script run)
