"""The byte transforms: the catalogue loader the engine calls.

The built-in transforms are the classes of this package's modules (every
.py file here but this one and base.py, read in file-name order); the user's
are the classes of one file of the user data folder, loaded under its own
module name so that it never shadows this package. See base.py for how a
transform is written.

Modules are compiled from their text, so no byte code is written beside them
and an edited file counts at the next load. The engine loads the built-in
transforms (load_builtins) and the user's file (load_user) in two steps, the
second with a time limit of its own, so that a user file that hangs or fails
leaves the built-in transforms usable. Only a regular file is read as the
user's file.
"""

import ast
import inspect
import os
import sys
import types

import userfiles

from .base import Code, OutputTooLarge, Transform

__all__ = ["Code", "OutputTooLarge", "Transform", "load_builtins", "load_catalogue", "load_user"]

# Parameter kinds, as the engine numbers them.
FLAG, INTEGER, NUMBER, BYTES, CODE, CHOICE = range(6)

_INT64_MIN = -(1 << 63)
_INT64_MAX = (1 << 63) - 1

_SKIPPED = ("__init__.py", "base.py")


class _Rejected(Exception):
    """A class that is not a valid transform; the text says why."""


def _error_text(path, line, text):
    return "%s:%d: %s" % (path, line, text)


def _exception_line(error, path):
    """The line of `path` where the exception was raised, or 1."""
    if isinstance(error, SyntaxError) and error.filename == path and error.lineno:
        return error.lineno
    line = 0
    tb = error.__traceback__
    while tb is not None:
        if tb.tb_frame.f_code.co_filename == path:
            line = tb.tb_lineno
        tb = tb.tb_next
    return line or 1


def _exception_text(error):
    message = error.msg if isinstance(error, SyntaxError) else str(error)
    name = type(error).__name__
    return "%s: %s" % (name, message) if message else name


def _exec_file(module_name, path, package=None):
    """Runs a Python file as the module `module_name`, registered in
    sys.modules while it runs and afterwards (removed again when it fails)."""
    source = userfiles.read_regular(path)
    module = types.ModuleType(module_name)
    module.__file__ = path
    module.__package__ = package if package is not None else ""
    module.__loader__ = None
    module.__spec__ = None
    sys.modules[module_name] = module
    try:
        code = compile(source, path, "exec", dont_inherit=True)
        exec(code, module.__dict__)
    except BaseException:
        if sys.modules.get(module_name) is module:
            del sys.modules[module_name]
        raise
    return module, source


def _class_lines(source):
    """The line of each class statement by qualified name (the last one of
    a name, as the module keeps the last)."""
    lines = {}
    try:
        tree = ast.parse(source)
    except (SyntaxError, ValueError):
        return lines

    def walk(body, prefix):
        for node in body:
            if isinstance(node, ast.ClassDef):
                name = prefix + node.name
                lines[name] = node.lineno
                walk(node.body, name + ".")
            elif isinstance(node, (ast.If, ast.Try, ast.With, ast.For, ast.While)):
                for part in ("body", "orelse", "finalbody"):
                    walk(getattr(node, part, []), prefix)
                for handler in getattr(node, "handlers", []):
                    walk(handler.body, prefix)

    walk(tree.body, "")
    return lines


def _parameter(parameter):
    """(name, kind, choices, default) of one parameter of run."""
    name = parameter.name
    if parameter.kind in (parameter.VAR_POSITIONAL, parameter.VAR_KEYWORD):
        raise _Rejected("run's parameter '%s' takes any number of values" % name)
    if parameter.kind == parameter.POSITIONAL_ONLY:
        raise _Rejected("run's parameter '%s' cannot be given by name" % name)
    annotation = parameter.annotation
    default = parameter.default
    if annotation is parameter.empty:
        raise _Rejected("parameter '%s' has no annotation" % name)
    if default is parameter.empty:
        raise _Rejected("parameter '%s' has no default value" % name)

    def wrong_default(expected):
        return _Rejected("the default of parameter '%s' is %r, not %s" % (name, default, expected))

    if annotation is bool:
        if not isinstance(default, bool):
            raise wrong_default("a bool")
        return name, FLAG, [], default
    if annotation is int:
        if not isinstance(default, int) or isinstance(default, bool):
            raise wrong_default("an int")
        if not _INT64_MIN <= default <= _INT64_MAX:
            raise _Rejected("the default of parameter '%s' does not fit 64 bits" % name)
        return name, INTEGER, [], default
    if annotation is float:
        # An int stands for a float, as everywhere in Python.
        if not isinstance(default, (float, int)) or isinstance(default, bool):
            raise wrong_default("a float")
        return name, NUMBER, [], float(default)
    if annotation is bytes:
        if not isinstance(default, bytes):
            raise wrong_default("bytes")
        return name, BYTES, [], default
    if annotation is Code:
        if not isinstance(default, str):
            raise wrong_default("a str")
        return name, CODE, [], str(default)
    if isinstance(annotation, list):
        if not annotation or not all(type(choice) is str for choice in annotation):
            raise _Rejected("the choices of parameter '%s' are not a list of str" % name)
        if len(set(annotation)) != len(annotation):
            raise _Rejected("the choices of parameter '%s' repeat a choice" % name)
        if type(default) is not str or default not in annotation:
            raise wrong_default("one of its choices")
        return name, CHOICE, list(annotation), default
    raise _Rejected("parameter '%s' has an annotation that is no parameter kind: %r" % (name, annotation))


def _describe(cls, path):
    """The catalogue entry of a transform class (without its line)."""
    for attribute in ("name", "category", "icon"):
        if not isinstance(getattr(cls, attribute, None), str):
            raise _Rejected("its %s is not a str" % attribute)
    run = getattr(cls, "run", None)
    if not callable(run):
        raise _Rejected("it has no run method")
    try:
        signature = inspect.signature(run, eval_str=True)
    except Exception as error:  # an annotation that cannot be evaluated
        raise _Rejected("the signature of run cannot be read: %s" % _exception_text(error))
    parameters = list(signature.parameters.values())
    if len(parameters) < 2 or parameters[0].kind not in (
            inspect.Parameter.POSITIONAL_ONLY, inspect.Parameter.POSITIONAL_OR_KEYWORD) or \
            parameters[1].kind not in (inspect.Parameter.POSITIONAL_ONLY,
                                       inspect.Parameter.POSITIONAL_OR_KEYWORD):
        raise _Rejected("run does not take (self, data, ...)")
    doc = cls.__dict__.get("__doc__")
    return (path, cls.__name__, cls.name, cls.category,
            inspect.cleandoc(doc) if isinstance(doc, str) else "", cls.icon,
            [_parameter(p) for p in parameters[2:]], cls)


def _collect(module, source, path, entries, names, errors):
    """Adds the transforms defined in `module`, in definition order."""
    lines = _class_lines(source)
    seen = set()
    for value in list(vars(module).values()):
        if not isinstance(value, type) or value is Transform or id(value) in seen:
            continue
        seen.add(id(value))
        try:
            is_transform = issubclass(value, Transform)
        except Exception:
            continue
        if not is_transform or getattr(value, "__module__", None) != module.__name__:
            continue
        if not getattr(value, "name", ""):
            continue  # an abstract base of other transforms
        line = lines.get(getattr(value, "__qualname__", ""), 1)
        where = "%s: " % value.__name__
        try:
            entry = _describe(value, path)
        except _Rejected as error:
            errors.append(_error_text(path, line, where + str(error)))
            continue
        except Exception as error:
            errors.append(_error_text(path, line, where + _exception_text(error)))
            continue
        if entry[2] in names:
            errors.append(_error_text(path, line, where + "the name '%s' is taken by %s" %
                                      (entry[2], names[entry[2]])))
            continue
        names[entry[2]] = "%s.%s" % (os.path.basename(path), value.__name__)
        entries.append(entry)


def _load(module_name, path, package, entries, names, errors):
    try:
        module, source = _exec_file(module_name, path, package)
    except Exception as error:
        errors.append(_error_text(path, _exception_line(error, path), _exception_text(error)))
        return None
    except SystemExit as error:
        errors.append(_error_text(path, _exception_line(error, path), _exception_text(error)))
        return None
    _collect(module, source, path, entries, names, errors)
    return module


def load_builtins():
    """Loads the built-in transforms: (entries, errors), see
    load_catalogue."""
    entries, names, errors = [], {}, []
    package = sys.modules[__name__]
    folder = os.path.dirname(os.path.abspath(__file__))
    for file_name in sorted(os.listdir(folder)):
        if not file_name.endswith(".py") or file_name in _SKIPPED:
            continue
        stem = file_name[:-3]
        if not stem.isidentifier():
            continue
        module = _load(__name__ + "." + stem, os.path.join(folder, file_name), __name__,
                       entries, names, errors)
        if module is not None:
            setattr(package, stem, module)
    return entries, errors


def load_user(user_file, user_module="quorix_user_transforms", taken=()):
    """Loads the user's file (a path or None) after the entries `taken`
    (whose names it may not take again): (entries, errors), see
    load_catalogue. A path that names no regular file loads nothing and
    says why; a missing file is no error."""
    entries, errors = [], []
    names = {entry[2]: "%s.%s" % (os.path.basename(entry[0]), entry[1]) for entry in taken}
    if not user_file or not os.path.lexists(user_file):
        return entries, errors
    if not userfiles.is_regular(user_file):
        errors.append(_error_text(user_file, 1, "not a regular file: it is not read"))
        return entries, errors
    _load(user_module, user_file, None, entries, names, errors)
    return entries, errors


def load_catalogue(user_file=None, user_module="quorix_user_transforms"):
    """Loads the built-in transforms, then the user's file (a path or None).

    Answers (entries, errors). An entry is (source file, class name, name,
    category, description, icon, parameters, class), a parameter (name,
    kind, choices, default); an error is "<file>:<line>: <reason>".
    """
    entries, errors = load_builtins()
    user_entries, user_errors = load_user(user_file, user_module, entries)
    return entries + user_entries, errors + user_errors
