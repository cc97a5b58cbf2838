// The engine as Python sees it: the conversions shared by the engine's own
// Python classes and the application's scripting module. Include only from
// sources that use pybind11; the rest of the engine does not need it.
//
// Every function here must be called with Python's global lock held.
#pragma once

#include "engine/core/analysis.h"
#include "engine/core/environment.h"
#include "engine/core/tag.h"

#include <pybind11/pybind11.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace zefra {

// Options as a script passes them: str keys to bool, int, float or str.
struct OptionDict {
    std::unordered_map<std::string, OptionValue> entries;
};

// A Python value as an option value, kinds 0 to 3 only: True/False give a
// boolean, an int that fits 64 bits a signed integer, a float a double, a str
// UTF-8 text. Anything else (None, a list, bytes, a huge int, a str holding
// lone surrogates) answers nothing; no Python error is left set.
std::optional<OptionValue> OptionFromPython(pybind11::handle value);

// An option value as the Python value of its kind (wide text as str).
pybind11::object OptionToPython(const OptionValue& value);

// Wide engine text (names from the file) as a str; a value that is no code
// point becomes U+FFFD.
pybind11::str WideToPython(const std::wstring& text);

// A tag from a script: a str of one to four ASCII characters ("FTYP", "STR")
// or an int. Throws pybind11::value_error for any other str and
// pybind11::type_error for other types.
Tag TagFromPython(pybind11::handle value);

// File-system paths between Python and the engine, the way os.fsdecode and
// os.fsencode do it (names that are not UTF-8 survive the round trip).
pybind11::str PathToPython(const std::filesystem::path& path);
// Throws pybind11::error_already_set for a str that cannot be encoded and
// pybind11::value_error for one holding a NUL character.
std::filesystem::path PathFromPython(const pybind11::str& text);

// A copy of the bytes of an object offering a contiguous buffer (bytes,
// bytearray, memoryview, ...). Throws pybind11::error_already_set (a
// BufferError or TypeError) when it offers none.
std::vector<std::uint8_t> BytesFromPython(pybind11::handle object);

// Whether an option key is set forced: it ends with "_force" (the key
// "_force" included).
bool IsForcedOptionKey(const std::string& key);

// Sets every entry on the analysis, forced by the key rule above.
void ApplyOptions(Analysis& analysis, const OptionDict& options);

// The interpreter's Python side, which the engine installs for ZScript::Start
// and AnalysisEnvironment::MakePythonBindings (environment.h describes both).
// Unlike the functions above, StartInterpreter is called without Python's
// global lock.
bool StartInterpreter(ZScript& interpreter, const std::vector<std::filesystem::path>& paths);
void MakeEngineBindings(pybind11::module_& module);
// Called with the interpreter's pybind lock held, not Python's.
std::size_t ForgetDataModules(ZScript& interpreter);
// ZScript::RunScript; called with both locks held.
bool RunScriptFile(ZScript& interpreter, const std::filesystem::path& path, const std::vector<std::wstring>& argv,
                   const pybind11::dict& globals, bool exitIsError);

} // namespace zefra

namespace pybind11::detail {

// Strict conversion of option dictionaries: unlike the library's map and
// variant casters it takes no bytes keys and turns no None into False, so a
// value of another type makes the call match no overload.
template <>
struct type_caster<zefra::OptionDict> {
    PYBIND11_TYPE_CASTER(zefra::OptionDict, const_name("dict[str, Union[bool, int, float, str, str]]"));

    bool load(handle src, bool /*convert*/)
    {
        if (!src || !PyDict_Check(src.ptr()))
            return false;
        zefra::OptionDict result;
        PyObject* key = nullptr;
        PyObject* item = nullptr;
        Py_ssize_t pos = 0;
        while (PyDict_Next(src.ptr(), &pos, &key, &item)) {
            if (!PyUnicode_Check(key))
                return false;
            Py_ssize_t length = 0;
            const char* text = PyUnicode_AsUTF8AndSize(key, &length);
            if (!text) {
                PyErr_Clear();
                return false;
            }
            auto option = zefra::OptionFromPython(item);
            if (!option)
                return false;
            result.entries[std::string(text, static_cast<std::size_t>(length))] = std::move(*option);
        }
        value = std::move(result);
        return true;
    }

    static handle cast(const zefra::OptionDict& src, return_value_policy, handle)
    {
        dict d;
        for (const auto& [key, option] : src.entries)
            d[str(key)] = zefra::OptionToPython(option);
        return d.release();
    }
};

} // namespace pybind11::detail
