// The engine's Python classes: what scripts see of environments, files,
// analyses and their annotations.
//
// Objects cross into Python by shared pointer, so a script shares ownership
// with the application. Annotations are immutable once published, so a
// script walks them without locks for as long as it holds them.
#include "engine/python/python.h"

#include "engine/core/analysis.h"
#include "engine/core/environment.h"
#include "engine/core/file.h"
#include "engine/core/filetype.h"
#include "engine/core/mapping.h"
#include "engine/core/selection.h"
#include "engine/core/text.h"

#include <pybind11/stl.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <typeinfo>
#include <utility>
#include <variant>

namespace py = pybind11;
using namespace py::literals;

namespace zefra {

// ---- conversions --------------------------------------------------------------

std::optional<OptionValue> OptionFromPython(py::handle value)
{
    // Each branch below copies the value out of the Python object, so the option does not depend
    // on the object's lifetime. Every refusal gives nullopt with no Python exception left pending,
    // and the caller chooses the error to raise.
    PyObject* o = value.ptr();
    if (!o)
        return std::nullopt;
    // bool is a subclass of int in Python, so this test must come before the int one; otherwise
    // True would be stored as the integer 1.
    if (PyBool_Check(o))
        return OptionValue(o == Py_True);
    if (PyLong_Check(o)) {
        int overflow = 0;
        // -1 is both a valid result and the error value, so the overflow flag and the pending
        // exception tell the cases apart: -1 itself is stored, while 2**63 sets overflow to 1 and
        // gives nullopt.
        const long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
        if (overflow != 0 || (v == -1 && PyErr_Occurred())) {
            // An exception left set here would surface later at some unrelated Python call.
            PyErr_Clear();
            return std::nullopt;
        }
        return OptionValue(static_cast<std::int64_t>(v));
    }
    if (PyFloat_Check(o))
        return OptionValue(PyFloat_AsDouble(o));
    if (PyUnicode_Check(o)) {
        Py_ssize_t length = 0;
        // The pointer refers to a buffer owned by the str object, hence the copy below. Passing
        // the length keeps embedded NULs. A str with a lone surrogate has no UTF-8 form and ends
        // as nullopt.
        const char* text = PyUnicode_AsUTF8AndSize(o, &length);
        if (!text) {
            PyErr_Clear();
            return std::nullopt;
        }
        return OptionValue(std::string(text, static_cast<std::size_t>(length)));
    }
    // None, bytes, lists and other kinds end here; set_option turns the nullopt into a TypeError.
    return std::nullopt;
}

namespace {

py::str Utf8ToPython(const std::string& text)
{
    // Engine texts are meant to be UTF-8; a stray byte must not make the
    // value unreadable.
    PyObject* o = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
    // With the "replace" handler bad bytes become U+FFFD, so a null result means another failure,
    // such as no memory, and is passed on as the Python exception.
    if (!o)
        throw py::error_already_set();
    // The decoder returned a new reference; stealing it hands that one count to the py::str
    // without adding a second that nobody would drop.
    return py::reinterpret_steal<py::str>(o);
}

} // namespace

py::str WideToPython(const std::wstring& text)
{
    // One code point per wchar_t; a value that is no code point (a corrupt
    // name) becomes U+FFFD instead of failing the whole call.
    std::wstring clean(text);
    // The cast to an unsigned type also catches negative values where wchar_t is signed: -1
    // becomes 0xFFFFFFFF, which is above 0x10FFFF and is replaced.
    for (auto& c : clean)
        if (static_cast<std::uint32_t>(c) > 0x10FFFF)
            c = 0xFFFD;
    PyObject* o = PyUnicode_FromWideChar(clean.data(), static_cast<Py_ssize_t>(clean.size()));
    if (!o)
        throw py::error_already_set();
    return py::reinterpret_steal<py::str>(o);
}

namespace {

// Turns the engine's "no address" value into None, so that a script tests for None and never takes
// the marker for a real address. Entry points and the mapping conversions of Analysis go through
// here.
py::object AddressOrNone(Address a)
{
    if (a == kNoAddress)
        return py::none();
    return py::int_(a);
}

} // namespace

py::object OptionToPython(const OptionValue& value)
{
    // The counterpart of OptionFromPython, though not an exact mirror: a str from Python is stored
    // as UTF-8 text, while this direction also accepts the wide text alternative.
    return std::visit(
        [](const auto& v) -> py::object {
            using T = std::decay_t<decltype(v)>;
            // The branches are chosen at compile time by exact type, so bool and int64 cannot be
            // mixed up. The final else takes whatever alternative remains and compiles only if
            // that converts to std::wstring; a new alternative of another type needs its own
            // branch.
            if constexpr (std::is_same_v<T, bool>)
                return py::bool_(v);
            else if constexpr (std::is_same_v<T, std::int64_t>)
                return py::int_(v);
            else if constexpr (std::is_same_v<T, double>)
                return py::float_(v);
            else if constexpr (std::is_same_v<T, std::string>)
                return Utf8ToPython(v);
            else
                return WideToPython(v);
        },
        value);
}

Tag TagFromPython(py::handle value)
{
    PyObject* o = value.ptr();
    // bool is kept out although Python counts it as an int; True would otherwise be read as tag
    // number 1. It falls through to the TypeError at the end.
    if (o && PyLong_Check(o) && !PyBool_Check(o)) {
        // A negative number or one beyond 64 bits sets a Python exception here, while one such as
        // 0x100000000 converts without error and is refused by the range test. Both end as the
        // same ValueError, after the pending exception is cleared.
        const unsigned long long v = PyLong_AsUnsignedLongLong(o);
        if (PyErr_Occurred() || v > 0xFFFFFFFFull) {
            PyErr_Clear();
            throw py::value_error("a tag number must lie in 0..0xFFFFFFFF");
        }
        return static_cast<Tag>(v);
    }
    if (o && PyUnicode_Check(o)) {
        const std::string text = py::reinterpret_borrow<py::str>(value).cast<std::string>();
        // The test runs on UTF-8 bytes. A non-ASCII letter becomes bytes of 0x80 and above, which
        // are negative as signed char and over 0x7E as unsigned char, so it fails either way. Once
        // this holds, the byte count equals the character count that the length limit speaks of.
        const bool ascii = std::all_of(text.begin(), text.end(),
                                       [](char c) { return c >= 0x20 && c < 0x7F; });
        if (text.empty() || text.size() > 4 || !ascii)
            throw py::value_error("a tag is one to four ASCII characters, not '" + text + "'");
        return MakeTag(text);
    }
    // None ends here as well, so a method that gives None a meaning of its own, as invalidate
    // does, must test for it before calling.
    throw py::type_error("a tag is a str such as 'FTYP' or an int");
}

bool IsForcedOptionKey(const std::string& key)
{
    static constexpr std::string_view suffix = "_force";
    // The size test comes first because the subtraction would wrap for a shorter key. For
    // "x_force" the comparison starts at 7 - 6 = 1 and matches; "_force" alone matches too.
    return key.size() >= suffix.size() && key.compare(key.size() - suffix.size(), suffix.size(), suffix) == 0;
}

void ApplyOptions(Analysis& analysis, const OptionDict& options)
{
    // The key is handed on whole: the suffix sets the forced argument but is not cut off the name.
    // Options are applied in the order of the entries.
    for (const auto& [key, value] : options.entries)
        analysis.SetOption(key, value, IsForcedOptionKey(key));
}

py::str PathToPython(const std::filesystem::path& path)
{
    // The native form is a byte string and need not be valid UTF-8. Python's file system decoding
    // keeps bytes it cannot decode as lone surrogates, for example 0xFF as U+DCFF under UTF-8, and
    // PathFromPython turns them back into the same bytes.
    const std::string& bytes = path.native();
    PyObject* text = PyUnicode_DecodeFSDefaultAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size()));
    if (!text)
        throw py::error_already_set();
    return py::reinterpret_steal<py::str>(text);
}

std::filesystem::path PathFromPython(const py::str& text)
{
    // The inverse of PathToPython: surrogates that stand for undecodable bytes become those bytes
    // again, so a path given to a script can be passed back unchanged.
    PyObject* bytes = PyUnicode_EncodeFSDefault(text.ptr());
    if (!bytes)
        throw py::error_already_set();
    // The bytes object takes over the new reference, so it is released even when the NUL check
    // throws. The std::string is built with the object's length, not up to the first NUL, which is
    // what lets that check see one.
    py::bytes owned = py::reinterpret_steal<py::bytes>(bytes);
    std::string native = owned;
    // The system cuts a name at its first NUL: refuse it, as os functions do,
    // rather than open some other file.
    if (native.find('\0') != std::string::npos)
        throw py::value_error("embedded null byte");
    return std::filesystem::path(std::move(native));
}

std::vector<std::uint8_t> BytesFromPython(py::handle object)
{
    // Accepts an object that offers the buffer protocol, such as bytes, bytearray or a contiguous
    // memoryview. On failure Python has already set the exception, which is passed on as it is.
    Py_buffer view;
    // A simple request needs a contiguous buffer, so the copy below reads
    // exactly the object's bytes.
    if (PyObject_GetBuffer(object.ptr(), &view, PyBUF_SIMPLE) != 0)
        throw py::error_already_set();
    const auto* first = static_cast<const std::uint8_t*>(view.buf);
    // view.len counts bytes, whatever the element size of the exporter. An empty buffer gives an
    // empty vector.
    std::vector<std::uint8_t> bytes(first, first + view.len);
    // Until the view is released its exporter stays locked; a bytearray, for instance, refuses to
    // be resized. The pointer must not be used after this.
    PyBuffer_Release(&view);
    return bytes;
}

// ---- classes ------------------------------------------------------------------

namespace {

// One element of an annotation, valid as long as the annotation it holds
// (or, for an element made when asked, the copy it keeps).
struct NoteRef {
    // Keeps the annotation alive while a script holds the element, even after the analysis has let
    // go of that component.
    std::shared_ptr<const Annotation> owner;
    // Points into the owner's data or at the kept copy, and may be null. The readers allow for
    // that: size gives 0, and a dynamic_cast of null gives null, hence None.
    const Note* note = nullptr;
    // Taken from the iterator when the element is made, so it is available even when the note
    // pointer is null.
    Address address = 0;
    // Null when KeepCopy returned nothing; the note then belongs to the owner.
    std::shared_ptr<const Note> kept;
};

// The iterator refers to the annotation's data, so it carries the owner too. A loop over a
// temporary annotation would otherwise outlive what it walks.
struct NoteIterator {
    std::shared_ptr<const Annotation> owner;
    Annotation::iterator it;
};

// Makes the Python element for an iterator position. An end position gives None, which is how the
// find methods report a miss; __next__ tests for the end itself, since it has to raise
// StopIteration instead.
py::object MakeNote(const std::shared_ptr<const Annotation>& owner, const Annotation::iterator& it)
{
    if (it.AtEnd())
        return py::none();
    const Note* note = it.Get();
    // An element made when asked may not last beyond the iterator's position, so the copy, when
    // there is one, replaces the pointer. The copy's address does not change when its shared
    // pointer is moved into the NoteRef below.
    std::shared_ptr<const Note> kept = note ? note->KeepCopy() : nullptr;
    if (kept)
        note = kept.get();
    return py::cast(NoteRef{owner, note, it.GetAddress(), std::move(kept)});
}

std::string NoteRepr(const NoteRef& n)
{
    // Large enough for the longest text: two numbers of 16 hexadecimal digits plus 17 fixed
    // characters make 49, and the terminator 50.
    char text[96];
    std::snprintf(text, sizeof text, "<Note 0x%llx size 0x%llx>", static_cast<unsigned long long>(n.address),
                  static_cast<unsigned long long>(n.note ? n.note->GetSize() : 0));
    return text;
}

// Turns a missing file into an exception, which reaches Python as a RuntimeError, rather than a
// null pointer used by the caller's ReadCopy.
std::shared_ptr<File> RequireFile(const Analysis& analysis)
{
    auto file = analysis.GetFile();
    if (!file)
        throw std::runtime_error("the analysis has no file");
    return file;
}

void BindEnvironment(py::module_& m)
{
    // No constructor is bound, so scripts cannot make an environment; they use one handed to them.
    // The shared_ptr holder must stay, because objects arrive from C++ already owned by one.
    py::class_<AnalysisEnvironment, std::shared_ptr<AnalysisEnvironment>>(
        m, "AnalysisEnvironment", "The application's analysis environment: data folders and the analysis factory")
        .def_property_readonly("bindings_path", [](const AnalysisEnvironment& e) { return PathToPython(e.GetBindingsPath()); })
        .def_property_readonly("data_path", [](const AnalysisEnvironment& e) { return PathToPython(e.GetDataPath()); })
        .def_property_readonly("user_data_path", [](const AnalysisEnvironment& e) { return PathToPython(e.GetUserDataPath()); })
        .def_property_readonly("static_path", [](const AnalysisEnvironment& e) { return PathToPython(e.GetStaticPath()); })
        .def_property_readonly("python_home", [](const AnalysisEnvironment& e) { return PathToPython(e.GetPythonHome()); })
        .def(
            "resolve_data_path",
            [](const AnalysisEnvironment& e, const py::str& relative) -> py::object {
                const auto path = e.ResolveDataPath(PathFromPython(relative));
                // An empty path means there is no result. As an empty str it could be joined or
                // opened by mistake, so None is given.
                if (path.empty())
                    return py::none();
                return PathToPython(path);
            },
            "relative"_a, "The path of a data file (the user data folder's copy first); None for a path leaving the folders")
        .def(
            "is_in_user_path",
            [](const AnalysisEnvironment& e, const py::str& path) { return e.IsInUserPath(PathFromPython(path)); },
            "path"_a)
        .def("new_analysis", &AnalysisEnvironment::NewAnalysis, "file"_a,
             "A new analysis of the file, not run yet; None when none can be made")
        .def_static("get_application_name", &AnalysisEnvironment::GetApplicationName, "with_version"_a = true);
}

void BindFiles(py::module_& m)
{
    // File has no constructor here; scripts make one of the derived classes below. Python's len()
    // cannot exceed a signed size, so __len__ is capped at SSIZE_MAX, while the size property
    // gives the full 64-bit value.
    py::class_<File, std::shared_ptr<File>>(m, "File", "Bytes under analysis")
        .def_property_readonly("name", [](const File& f) { return WideToPython(f.GetName()); })
        .def_property_readonly("path", [](const File& f) { return WideToPython(f.GetPath()); })
        .def_property_readonly("size", &File::GetSize)
        .def_property_readonly("dirty", &File::IsDirty)
        .def("__len__", [](const File& f) { return static_cast<std::size_t>(std::min<std::uint64_t>(f.GetSize(), SSIZE_MAX)); })
        .def(
            "read", [](const File& f, std::uint64_t offset, std::uint64_t size) { return py::bytes(f.ReadCopy(offset, size)); },
            "offset"_a, "size"_a, "The bytes of [offset, offset + size) inside the file (fewer at its end)")
        .def("__repr__", [](const File& f) {
            // The name is converted to UTF-8 because pybind11 decodes a returned std::string as
            // UTF-8.
            return "<File '" + ConvertToUtf8(f.GetName()) + "' of " + std::to_string(f.GetSize()) + " bytes>";
        });

    py::class_<FileBuffer, File, std::shared_ptr<FileBuffer>>(m, "FileBuffer", "Bytes in memory under a display name")
        .def(py::init([](const py::buffer& data, const std::wstring& name) {
                 // The bytes are copied, so later changes to a bytearray passed in do not show in
                 // the file. The path is left empty, as the data comes from no file on disk.
                 return std::make_shared<FileBuffer>(BytesFromPython(data), name, std::wstring());
             }),
             "data"_a, "name"_a = std::wstring(L"<user buffer>"));

    // The path goes through PathFromPython here and for FileMapped, so it must be a str, and one
    // holding a NUL raises ValueError before any file is opened.
    py::class_<CFile, File, std::shared_ptr<CFile>>(m, "CFile", "A file on disk, read whole into memory")
        .def(py::init([](const py::str& path) { return std::make_shared<CFile>(PathFromPython(path)); }), "path"_a);

    py::class_<FileMapped, File, std::shared_ptr<FileMapped>>(m, "FileMapped", "A file on disk, mapped into memory")
        .def(py::init([](const py::str& path) { return std::make_shared<FileMapped>(PathFromPython(path)); }), "path"_a);
}

void BindAnnotations(py::module_& m)
{
    // Elements come from MakeNote only; no constructor is bound. The properties below look at the
    // dynamic type of the note, so one Python class serves every kind of element and answers None
    // for what a kind does not have.
    py::class_<NoteRef>(m, "Note", "One element of an annotation")
        .def_property_readonly("address", [](const NoteRef& n) { return n.address; })
        .def_property_readonly("size", [](const NoteRef& n) { return n.note ? n.note->GetSize() : 0; })
        .def_property_readonly("name", [](const NoteRef& n) -> py::object {
            if (auto* named = dynamic_cast<const NamedNote*>(n.note))
                return WideToPython(named->GetName());
            return py::none();
        })
        .def_property_readonly("category", [](const NoteRef& n) -> py::object {
            if (auto* categorized = dynamic_cast<const CategorizedNote*>(n.note))
                return py::int_(categorized->GetCategory());
            return py::none();
        })
        .def_property_readonly(
            "references",
            [](const NoteRef& n) -> py::object {
                auto* references = dynamic_cast<const References*>(n.note);
                if (!references)
                    return py::none();
                // A new list is built at each access, so a script may change it without touching
                // the annotation, and should keep it rather than read the property again in a
                // loop.
                py::list list;
                for (const Reference& r : references->GetList())
                    list.append(py::make_tuple(r.address, r.kind, r.flags));
                return list;
            },
            "An element of cross references ('XREF'): its references as (address, kind, flags) tuples, kind 0 "
            "code, 1 data, 2 symbol, 3 structure; None for other elements")
        .def("__repr__", &NoteRepr);

    py::class_<NoteIterator>(m, "NoteIterator")
        .def("__iter__", [](NoteIterator& self) -> NoteIterator& { return self; }, py::return_value_policy::reference_internal)
        .def("__next__", [](NoteIterator& self) {
            if (self.it.AtEnd())
                throw py::stop_iteration();
            // The element must be made before the iterator moves on, as MakeNote reads the current
            // position. It holds its own share of the annotation, so it stays usable after the
            // iterator is gone.
            py::object note = MakeNote(self.owner, self.it);
            ++self.it;
            return note;
        });

    // The methods that give out elements take the shared pointer rather than a reference, because
    // each NoteRef or NoteIterator needs a share of the annotation to keep.
    py::class_<Annotation, std::shared_ptr<Annotation>>(m, "Annotation", "A component of an analysis, by tag")
        .def_property_readonly("tag", [](const Annotation& a) { return TagToString(a.GetTag()); })
        .def_property_readonly("type_name", &Annotation::GetTypeName)
        .def("__len__", &Annotation::size)
        .def("__iter__", [](const std::shared_ptr<Annotation>& a) { return NoteIterator{a, a->begin()}; })
        .def(
            "find", [](const std::shared_ptr<Annotation>& a, Address address) { return MakeNote(a, a->find(address)); },
            "address"_a, "The element for the address, or None")
        .def(
            "find_or_next",
            [](const std::shared_ptr<Annotation>& a, Address address) { return MakeNote(a, a->find_or_next(address)); },
            "address"_a, "The element holding the address, else the next one, or None")
        .def(
            "find_or_previous",
            [](const std::shared_ptr<Annotation>& a, Address address) { return MakeNote(a, a->find_or_previous(address)); },
            "address"_a, "The element starting at the address, else the one before the element find_or_next gives, or None")
        .def("__repr__", [](const Annotation& a) { return "<Annotation " + a.GetNiceID() + ">"; });

    // Annotation is named as the base, so the lookup and iteration methods bound for it work on a
    // FileType as well. An entry point that does not exist is given as None.
    py::class_<FileType, Annotation, std::shared_ptr<FileType>>(m, "FileType", "The detected format of a file")
        .def_property_readonly("filetype_name", &FileType::GetFiletypeName)
        .def_property_readonly("architecture", &FileType::GetArchitecture)
        .def_property_readonly("category", [](const FileType& t) { return static_cast<int>(t.GetCategory()); })
        .def_property_readonly("is_text", &FileType::IsText)
        .def_property_readonly("pointer_size", &FileType::GetPointerSize)
        .def_property_readonly("entry_point", [](const FileType& t) { return AddressOrNone(t.GetEntryPoint()); })
        .def_property_readonly("image_base", &FileType::GetImageBase)
        .def_static("known_filetypes", &FileType::GetKnownFiletypes);

    py::class_<Selected, Annotation, std::shared_ptr<Selected>>(m, "Selected", "The selection")
        .def_property_readonly("last_selection", [](const Selected& s) {
            const auto range = s.GetLastSelection();
            return py::make_tuple(range.GetStart(), range.GetEnd());
        });
}

void BindAnalysis(py::module_& m)
{
    py::class_<Analysis, std::shared_ptr<Analysis>>(m, "Analysis", "The analysis of one file")
        .def_property_readonly("id", &Analysis::GetId)
        .def_property_readonly("file", &Analysis::GetFile)
        .def_property_readonly("environment", &Analysis::GetEnvironment)
        .def_property_readonly("running", &Analysis::IsRunning)
        .def_property_readonly("dirty", &Analysis::IsDirty)
        .def(
            "run",
            [](Analysis& a) {
                // Declared outside the inner block so that the result outlives it: the interpreter
                // lock is taken again at the block's end, before anything is returned to Python.
                AnalysisStatus status;
                {
                    // Run blocks until the work is done. With the lock still held, other Python
                    // threads would stand still, and an engine thread that needed the interpreter
                    // would wait for this one forever. No Python object may be touched inside this
                    // block.
                    py::gil_scoped_release release; // the engine's threads do the work
                    status = a.Run();
                }
                return static_cast<int>(status);
            },
            "Compute what is out of date; blocks until done. 0 on success, 1 when a component failed (see log)")
        .def(
            "invalidate",
            [](Analysis& a, const py::object& tag) {
                // None has to be tested before TagFromPython, which would refuse it with a
                // TypeError.
                if (tag.is_none())
                    a.Invalidate();
                else
                    a.Invalidate(TagFromPython(tag));
            },
            "tag"_a = py::none(), "Have the next run recompute the tag (every tag when None) and what depends on it")
        .def(
            "set_option",
            [](Analysis& a, const std::string& key, const py::object& value, bool forced) {
                // An int outside the signed 64-bit range is refused here too, with the same
                // TypeError as an unsupported kind.
                auto option = OptionFromPython(value);
                if (!option)
                    throw py::type_error("an option value is a bool, int, float or str");
                // Only the argument decides whether the option is forced; the key's "_force"
                // suffix is not examined here, unlike in ApplyOptions.
                a.SetOption(key, std::move(*option), forced);
            },
            "key"_a, "value"_a, "forced"_a = false)
        .def(
            "get_option",
            [](const Analysis& a, const std::string& key, const py::object& defaultValue) -> py::object {
                // The default's kind selects the typed getter. bool is tested before int for the
                // same reason as in OptionFromPython: False would otherwise be read as the integer
                // 0 and the answer would be an int.
                PyObject* d = defaultValue.ptr();
                if (PyBool_Check(d))
                    return py::bool_(a.GetOptionBool(key, d == Py_True));
                if (PyLong_Check(d))
                    return py::int_(a.GetOptionInt(key, defaultValue.cast<std::int64_t>()));
                if (PyUnicode_Check(d))
                    return Utf8ToPython(a.GetOptionString(key, defaultValue.cast<std::string>()));
                // A float or None as the default ends here, since neither selects one of the
                // getters above.
                throw py::type_error("the default of an option is a bool, int or str");
            },
            "key"_a, "default"_a, "The option's value, read as the default's kind")
        .def("has_annotation", [](const Analysis& a, const py::object& tag) { return a.HasAnnotation(TagFromPython(tag)); }, "tag"_a)
        .def(
            "get_annotation",
            [](const Analysis& a, const py::object& tag) { return a.GetAnnotation(TagFromPython(tag)); }, "tag"_a,
            "The component of the tag, or None")
        .def_property_readonly(
            "annotations",
            [](const Analysis& a) {
                std::vector<std::string> tags;
                for (const auto& [tag, annotation] : a.GetAnnotations())
                    tags.push_back(TagToString(tag));
                // Sorted by text, so the order a script sees does not depend on how the analysis
                // stores its components.
                std::sort(tags.begin(), tags.end());
                return tags;
            },
            "The tags of the components the analysis holds, sorted")
        .def_property_readonly(
            "log",
            [](const Analysis& a) {
                // The messages go through Utf8ToPython, so one stray byte in a message does not
                // make the whole log unreadable.
                py::list entries;
                for (const auto& e : a.GetLog())
                    entries.append(py::make_tuple(e.code, Utf8ToPython(e.message), TagToString(e.tag), e.address));
                return entries;
            },
            "The log as (code, message, tag, address) tuples")
        .def_property_readonly(
            "filetype", [](Analysis& a) { return a.GetOrCreate<FileType>(); }, "The file type component ('FTYP')")
        .def_property_readonly("filetype_name", [](Analysis& a) { return a.GetOrCreate<FileType>()->GetFiletypeName(); })
        .def(
            "read",
            [](const Analysis& a, std::uint64_t offset, std::uint64_t size) { return py::bytes(RequireFile(a)->ReadCopy(offset, size)); },
            "offset"_a, "size"_a, "The file's bytes of [offset, offset + size) (fewer at its end)")
        .def("read_word", &Analysis::ReadWord, "offset"_a, "width"_a,
             "The little-endian word of 1, 2, 4 or 8 bytes at a file offset")
        .def(
            "select", [](Analysis& a, Address start, Address end) { a.Select(SelectedRange(start, end)); }, "start"_a,
            "end"_a, "Select [start, end) (analysis addresses)")
        .def_property_readonly(
            "selection",
            [](Analysis& a) -> py::object {
                // GetAnnotation only looks the component up, so reading the selection does not
                // create one. The filetype properties use GetOrCreate instead and therefore need a
                // mutable analysis.
                auto selected = a.GetAnnotation(Selected::tag);
                if (!selected)
                    return py::none();
                // The cast is unchecked: it relies on the component stored under Selected::tag
                // being a Selected.
                const auto range = std::static_pointer_cast<Selected>(selected)->GetLastSelection();
                return py::make_tuple(range.GetStart(), range.GetEnd());
            },
            "The selection as (start, end), or None")
        .def(
            "ppa", [](const Analysis& a, Address address, bool prefix, bool region) { return WideToPython(a.ppa(address, prefix, region)); },
            "address"_a, "prefix"_a = true, "region"_a = false, "An address as the views show it")
        .def_property_readonly("entry_point", [](const Analysis& a) { return AddressOrNone(a.GetEntryPoint()); })
        .def(
            "address_to_offset", [](const Analysis& a, Address ea) { return AddressOrNone(a.GetMapping()->Ea2Off(ea)); },
            "address"_a, "The file offset behind an analysis address, or None")
        .def(
            "offset_to_address", [](const Analysis& a, std::uint64_t offset) { return AddressOrNone(a.GetMapping()->Off2Ea(offset)); },
            "offset"_a, "The analysis address of a file offset, or None")
        .def(
            "address_to_va", [](const Analysis& a, Address ea) { return AddressOrNone(a.GetMapping()->Ea2Va(ea)); },
            "address"_a, "The virtual address of an analysis address, or None")
        .def(
            "va_to_address", [](const Analysis& a, Address va) { return AddressOrNone(a.GetMapping()->Va2Ea(va)); },
            "va"_a, "The analysis address of a virtual address, or None")
        .def("__repr__", [](const Analysis& a) {
            // An analysis without a file is shown with an empty name; a repr should not throw, so
            // RequireFile is not used.
            auto file = a.GetFile();
            return "<Analysis " + std::to_string(a.GetId()) + " of '" + (file ? ConvertToUtf8(file->GetName()) : "") + "'>";
        });
}

} // namespace

void MakeEngineBindings(py::module_& module)
{
    // A C++ class has one Python class per process: a second module gets the
    // classes the first one registered.
    if (py::detail::get_type_info(typeid(Analysis))) {
        // The names must match those given to py::class_ in the Bind functions. A class added
        // there needs a line here as well, or a second module would lack it.
        const std::pair<const char*, const std::type_info*> classes[] = {
            {"AnalysisEnvironment", &typeid(AnalysisEnvironment)},
            {"File", &typeid(File)},
            {"FileBuffer", &typeid(FileBuffer)},
            {"CFile", &typeid(CFile)},
            {"FileMapped", &typeid(FileMapped)},
            {"Note", &typeid(NoteRef)},
            {"NoteIterator", &typeid(NoteIterator)},
            {"Annotation", &typeid(Annotation)},
            {"FileType", &typeid(FileType)},
            {"Selected", &typeid(Selected)},
            {"Analysis", &typeid(Analysis)},
        };
        // A type that is not registered is skipped without an error. The handle only borrows the
        // class object; setting the attribute makes the module take its own reference.
        for (const auto& [name, type] : classes)
            if (auto* info = py::detail::get_type_info(*type))
                module.attr(name) = py::handle(reinterpret_cast<PyObject*>(info->type));
        // Going on would register the same C++ types again, which pybind11 refuses with an
        // exception.
        return;
    }
    // Base classes before the classes derived from them.
    BindEnvironment(module);
    // BindEnvironment may run before File and Analysis are known, because pybind11 looks up
    // argument and result types when a method is called. A base class, by contrast, must exist
    // when a derived one is registered.
    BindFiles(module);
    BindAnnotations(module);
    // Analysis is registered last, so finding it at the top of this function means that the other
    // classes were registered before it. Keep it last, or probe for another type there.
    BindAnalysis(module);
}

} // namespace zefra
