/*
 * Turns Python strings and caught Python errors into UTF-8 text for C++, with the error path
 * encoding both type name and message through the string helper.
 */
#include "engine/python/pytext.h"

namespace py = pybind11;

namespace zefra {

std::string Utf8Of(py::handle text)
{
    // With "replace", a lone surrogate becomes "?" instead of raising.
    py::object encoded = py::reinterpret_steal<py::object>(PyUnicode_AsEncodedString(text.ptr(), "utf-8", "replace"));
    if (!encoded)
        throw py::error_already_set();
    // The explicit size keeps embedded null characters.
    return std::string(PyBytes_AS_STRING(encoded.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(encoded.ptr())));
}

std::string PythonErrorText(const py::error_already_set& e)
{
    py::handle value = e.value();
    std::string type = "Exception";
    std::string message;
    try {
        type = Utf8Of(py::type::handle_of(value).attr("__name__"));
        py::object text = py::reinterpret_steal<py::object>(PyObject_Str(value.ptr()));
        if (!text)
            throw py::error_already_set();
        message = Utf8Of(text);
    } catch (const py::error_already_set&) {
        PyErr_Clear();
        // A type name already read survives a raising __str__.
        message = "(the error's text cannot be read)";
    }
    // A bare ValueError() gives just "ValueError".
    return message.empty() ? type : type + ": " + message;
}

} // namespace zefra
