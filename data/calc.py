"""Helpers of the program's Python tools.

verify_syntax is the code editor's check, run after every change of its text.
run is the calculator's evaluation, run about 150 ms after the last change of
its input, on a worker thread that the calculator may interrupt.
"""

import ast
import builtins
import struct

# The engine's classes are registered when the program's module is first
# imported; the analysis handed to run is one of them.
import quorix  # noqa: F401

# Bounds of the operators whose single native call could otherwise keep the
# interpreter busy for minutes or exhaust the memory: an integer result of
# '**' or '<<' of more bits, a repetition ('*') of more items, a read of more
# bytes. Loops written in the expression stay interruptible and need none.
MAX_BITS = 1 << 20
MAX_ITEMS = 1 << 24
# The longest text handed back; the calculator's output box shows it whole.
MAX_TEXT = 1 << 16

_SEQUENCES = (str, bytes, bytearray, list, tuple)


class LimitError(ArithmeticError):
    """An operation refused because its result would be too large."""


def verify_syntax(text, mode="exec"):
    """An empty str when `text` compiles in `mode` ("exec", "eval" or
    "single"); otherwise the text of the error, with its line when Python
    gives one. The code is compiled, never run."""
    try:
        compile(text, "<editor>", mode)
    except SyntaxError as error:  # IndentationError and TabError included
        where = "line %d: " % error.lineno if error.lineno else ""
        return "%s%s: %s" % (where, type(error).__name__, error.msg)
    except Exception as error:  # null bytes, nesting too deep, ...
        return "%s: %s" % (type(error).__name__, error)
    return ""


# ---- guarded operators ----------------------------------------------------------


def _is_int(value):
    return isinstance(value, int)


def _power(base, exponent, modulus=None):
    if modulus is None and _is_int(base) and _is_int(exponent) and exponent > 0 and abs(base) > 1:
        if (abs(base).bit_length() - 1) * exponent > MAX_BITS:
            raise LimitError("'**' refused: the result would have more than %d bits" % MAX_BITS)
    if modulus is None:
        return builtins.pow(base, exponent)
    return builtins.pow(base, exponent, modulus)


def _shift(value, count):
    if _is_int(value) and _is_int(count) and value != 0 and count > 0:
        if value.bit_length() + count > MAX_BITS:
            raise LimitError("'<<' refused: the result would have more than %d bits" % MAX_BITS)
    return value << count


def _repeat(left, right):
    for items, count in ((left, right), (right, left)):
        if isinstance(items, _SEQUENCES) and _is_int(count) and len(items) * count > MAX_ITEMS:
            raise LimitError("'*' refused: the repetition would have more than %d items" % MAX_ITEMS)
    return left * right


_GUARDS = {ast.Pow: "__calc_power", ast.LShift: "__calc_shift", ast.Mult: "__calc_repeat"}


class _Guard(ast.NodeTransformer):
    """Replaces the guarded binary operators by calls of their guards."""

    def visit_BinOp(self, node):
        self.generic_visit(node)
        guard = _GUARDS.get(type(node.op))
        if guard is None:
            return node
        call = ast.Call(func=ast.Name(id=guard, ctx=ast.Load()), args=[node.left, node.right], keywords=[])
        return ast.copy_location(call, node)


# ---- the names of the expression ------------------------------------------------


def _reader(analysis):
    def read(offset, size):
        if size > MAX_ITEMS:
            raise LimitError("read refused: at most %d bytes at once" % MAX_ITEMS)
        return analysis.read(offset, size)

    return read


def _integer(read, size, signed):
    formats = {1: "b", 2: "h", 4: "i", 8: "q"}
    code = formats[size] if signed else formats[size].upper()

    def value(offset, msb=False):
        data = read(offset, size)
        if len(data) != size:
            raise ValueError("cannot read %d bytes at offset 0x%x" % (size, offset))
        return struct.unpack((">" if msb else "<") + code, data)[0]

    return value


def _selection(analysis):
    """The selection as file offsets [s, S), or (None, None)."""
    selection = analysis.selection
    if selection is None or selection[1] <= selection[0]:
        return None, None
    start = analysis.address_to_offset(selection[0])
    last = analysis.address_to_offset(selection[1] - 1)
    return start, None if last is None else last + 1


def _names(analysis, location):
    read = _reader(analysis)
    s, S = _selection(analysis)
    names = {
        "a": analysis,
        "analysis": analysis,
        "v": location,
        "s": s,
        "S": S,
        "read": read,
        "struct": struct,
        "__calc_power": _power,
        "__calc_shift": _shift,
        "__calc_repeat": _repeat,
    }
    for bits in (8, 16, 32, 64):
        names["uint%d" % bits] = _integer(read, bits // 8, False)
        names["int%d" % bits] = _integer(read, bits // 8, True)
    table = dict(vars(builtins))
    table["pow"] = _power
    names["__builtins__"] = table
    return names


# ---- the result as text ---------------------------------------------------------


def _text(value):
    if isinstance(value, str):
        text = value
    elif isinstance(value, int) and not isinstance(value, bool):
        try:
            text = str(value)
        except ValueError:  # more digits than Python converts to decimal
            text = hex(value)
    elif isinstance(value, (bytes, bytearray, float)):
        text = repr(value)
    else:
        text = str(value)
    if len(text) > MAX_TEXT:
        text = text[:MAX_TEXT] + "... (%d characters in all)" % len(text)
    return text


def run(expression, analysis, location):
    """The value of the Python expression `expression` as text: numbers in
    decimal, a str as it is, bytes and floats by repr, anything else by str.
    The expression sees the names listed in the calculator's help (the
    analysis, the current location `v`, the selection `s` and `S`, readers
    of the file's bytes and the struct module). Only expressions, never
    statements; errors propagate."""
    tree = _Guard().visit(ast.parse(expression.strip(), "<expression>", "eval"))
    code = compile(ast.fix_missing_locations(tree), "<expression>", "eval")
    return _text(eval(code, _names(analysis, location)))
