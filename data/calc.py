"""Helpers of the program's Python tools.

verify_syntax is the code editor's check, run after every change of its text.
"""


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
