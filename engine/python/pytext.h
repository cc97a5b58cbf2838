// Texts of Python objects for the engine's C++ side. Include only from
// sources that use pybind11; call with Python's global lock held.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace zefra {

// A str as UTF-8; what is no Unicode scalar value (a lone surrogate)
// becomes '?'. Throws pybind11::error_already_set for an object that is no
// str.
[[gnu::visibility("hidden")]] std::string Utf8Of(pybind11::handle text);
// "Type: message" of a Python error (the exception's own text, no
// traceback).
[[gnu::visibility("hidden")]] std::string PythonErrorText(const pybind11::error_already_set& e);

} // namespace zefra
