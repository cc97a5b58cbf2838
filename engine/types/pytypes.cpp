// Dynamic user data types: the ".py" files of the "usertypes" folders. Each
// class of a file deriving from Struct is one type, whose layout method lays
// the members one after the other and may read what it laid (or any byte of
// the file) to size what follows.
//
// The API. Its names are made once per process in the module "quorix_types"
// and set in a type file's namespace before the file runs:
//
//   class Header(Struct):
//       def layout(self, t):
//           n = t.u16("length")             # lays a u16, answers its value
//           t.array("data", u8, n)          # n bytes, answered as a list
//           t.field("kind", enum_of(u8, {"FILE": 1, "DIR": 2}))
//           t.field("name", cstring())
//
//   Kinds      u8 s8 u16 s16 u32 s32 u64 s64 (little endian), u16be s16be
//              u32be s32be u64be s64be, f32 f64 f32be f64be, boolean (a byte,
//              0 is false), guid, char(n) (n bytes of text), cstring(limit)
//              (text up to and including a zero byte), utf16(n) and
//              utf16be(n) (n UTF-16 units), cutf16(limit) and cutf16be(limit)
//              (up to and including a zero unit), raw(n) (bytes shown as they
//              are), enum_of(kind, values) (an integer kind whose values have
//              names: a dict name -> number or an enum.Enum class), and any
//              Struct class (a nested structure).
//   t.field(name, kind)         lays a member, answers its value
//   t.u8(name) ... t.guid(name) the same for each kind of fixed size
//   t.array(name, kind, count)  lays count elements; t.array(name, kind,
//                               end=offset) lays them up to a file offset
//   t.offset, t.start           the file offsets of the next member and of
//                               the structure; t.file_size
//   t.read(offset, size)        bytes of the file
//   Values: int, float, bool, str (texts and GUIDs), None (raw bytes), a list
//   (arrays) and, for a nested structure, a dict of its members' values that
//   also answers them as attributes.
//   LayoutError: what the API raises for a member it cannot lay. It ends the
//   build even when the layout catches it.
//
// Every member has at least one byte, an array at most 1,000,000 elements, a
// build at most 1,000,000 members and 64 levels of nesting; a file's code
// and each build run at most the time limit (pytypes.h), after which a
// watchdog thread interrupts them.
//
// Everything that touches Python here holds the interpreter lock and then
// Python's global lock (engine/zefra.h), except the watchdog's thread
// (engine/python/watch.h).
#include "engine/types/pytypes.h"
#include "engine/types/types.h"

#include "engine/core/environment.h"
#include "engine/core/file.h"
#include "engine/core/structure.h"
#include "engine/python/boundedcall.h"
#include "engine/python/python.h"
#include "engine/python/watch.h"

#include <pybind11/eval.h>
#include <pybind11/pybind11.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <mutex>
#include <optional>
#include <sstream>
#include <typeinfo>

namespace py = pybind11;

namespace zefra {

namespace {

constexpr std::size_t kMaxMembers = 1000000;
constexpr std::int64_t kMaxCount = 1000000;
constexpr int kMaxDepth = 64;
constexpr std::int64_t kDefaultStringLimit = 65536;

std::atomic<long long> g_timeLimitMs{2000};

std::string Hex(std::uint64_t value)
{
    std::ostringstream out;
    out << "0x" << std::hex << std::uppercase << value;
    return out.str();
}

std::string LimitText()
{
    std::ostringstream out;
    out << "took longer than " << static_cast<double>(g_timeLimitMs.load()) / 1000.0 << " s";
    return out.str();
}

// A byte seen as true or false.
class BoolField : public Field {
public:
    BoolField() : Field(FIELD_BOOL, "") {}
    std::uint64_t GetSize() const override { return 1; }
    FieldValue GetDefault() const override { return FieldValue(false); }
    using Field::Read;
    using Field::Write;
    FieldValue Read(const File& file, std::uint64_t offset, std::uint8_t, std::uint64_t) const override
    {
        return FieldValue(*detail::ReadOrThrow(file, offset, 1) != 0);
    }
    bool Write(const FieldValue& value, File& file, std::uint64_t offset, std::uint8_t) const override
    {
        const std::uint8_t byte = std::get<bool>(value) ? 1 : 0;
        return detail::WriteThrough(file, offset, &byte, 1);
    }
    std::string ToString(const FieldValue& value) const override { return std::get<bool>(value) ? "true" : "false"; }
};

// A kind of member. Fixed kinds carry their field; zero-terminated strings
// measure theirs at the place they are laid.
struct Kind {
    enum Sizing { FIXED, CSTRING, CUTF16 };
    std::string label;
    FieldPtr field;
    Sizing sizing = FIXED;
    bool littleEndian = true;
    std::uint64_t limit = 0; // zero-terminated kinds: bytes (units for UTF-16) searched
};
using KindPtr = std::shared_ptr<Kind>;

KindPtr FixedKind(std::string label, FieldPtr field)
{
    auto kind = std::make_shared<Kind>();
    kind->label = std::move(label);
    kind->field = std::move(field);
    return kind;
}

// A Python int as a 64-bit number; nothing for a value too large either way.
// Throws py::type_error for what is no int.
std::optional<std::int64_t> IntOf(py::handle value, const char* what)
{
    if (!PyLong_Check(value.ptr()))
        throw py::type_error(std::string(what) + " must be an int, not " +
                             std::string(py::str(py::type::handle_of(value).attr("__name__"))));
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
    if (overflow != 0)
        return std::nullopt;
    if (v == -1 && PyErr_Occurred())
        throw py::error_already_set();
    return v;
}

// A length given to a kind (bytes or units). Only its sign and width are
// checked here: the file's end checks the rest where the member is laid.
std::uint64_t LengthOf(py::handle value)
{
    const auto v = IntOf(value, "a length");
    if (!v)
        throw py::value_error("length " + std::string(py::str(value)) + " is too large");
    if (*v < 0)
        throw py::value_error("negative length " + std::to_string(*v));
    return static_cast<std::uint64_t>(*v);
}

template <typename F>
FieldPtr EnumField(const std::vector<std::pair<std::string, py::object>>& items, const std::string& label)
{
    using T = typename F::ValueType;
    std::vector<std::pair<std::string, T>> table;
    for (const auto& item : items) {
        // Named, not bound: clang 14 lets no lambda capture a structured
        // binding.
        const std::string& name = item.first;
        const py::object& number = item.second;
        const auto fail = [&] {
            PyErr_Clear();
            return py::value_error("value " + std::string(py::str(number)) + " of " + name + " does not fit " +
                                   label);
        };
        if (!PyLong_Check(number.ptr()))
            throw py::type_error("value of " + name + " must be an int");
        if constexpr (std::is_signed_v<T>) {
            const long long v = PyLong_AsLongLong(number.ptr());
            if ((v == -1 && PyErr_Occurred()) || v < std::numeric_limits<T>::min() ||
                v > std::numeric_limits<T>::max())
                throw fail();
            table.emplace_back(name, static_cast<T>(v));
        } else {
            const unsigned long long v = PyLong_AsUnsignedLongLong(number.ptr());
            if ((v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) || v > std::numeric_limits<T>::max())
                throw fail();
            table.emplace_back(name, static_cast<T>(v));
        }
    }
    return std::make_shared<F>("", std::move(table));
}

// enum_of(kind, values): values is a dict name -> number or an enum class.
KindPtr EnumOf(const KindPtr& base, py::handle values)
{
    std::vector<std::pair<std::string, py::object>> items;
    if (py::hasattr(values, "__members__")) {
        for (auto item : py::reinterpret_borrow<py::object>(values.attr("__members__")).attr("items")()) {
            auto pair = py::reinterpret_borrow<py::tuple>(item);
            py::object member = pair[1];
            items.emplace_back(py::str(pair[0]), py::int_(py::getattr(member, "value", member)));
        }
    } else if (PyDict_Check(values.ptr())) {
        for (auto [name, number] : py::reinterpret_borrow<py::dict>(values))
            items.emplace_back(py::str(name), py::reinterpret_borrow<py::object>(number));
    } else {
        throw py::type_error("enum_of takes a dict of names and numbers or an enum class");
    }
    const std::string label = "enum_of(" + base->label + ")";
    FieldPtr field;
    switch (base->sizing == Kind::FIXED ? base->field->GetType() : -1) {
    case FIELD_U8: field = EnumField<U8Field>(items, base->label); break;
    case FIELD_S8: field = EnumField<S8Field>(items, base->label); break;
    case FIELD_U16: field = EnumField<U16Field>(items, base->label); break;
    case FIELD_U16_BE: field = EnumField<U16FieldBE>(items, base->label); break;
    case FIELD_S16: field = EnumField<S16Field>(items, base->label); break;
    case FIELD_S16_BE: field = EnumField<S16FieldBE>(items, base->label); break;
    case FIELD_U32: field = EnumField<U32Field>(items, base->label); break;
    case FIELD_U32_BE: field = EnumField<U32FieldBE>(items, base->label); break;
    case FIELD_S32: field = EnumField<S32Field>(items, base->label); break;
    case FIELD_S32_BE: field = EnumField<S32FieldBE>(items, base->label); break;
    case FIELD_U64: field = EnumField<U64Field>(items, base->label); break;
    case FIELD_U64_BE: field = EnumField<U64FieldBE>(items, base->label); break;
    case FIELD_S64: field = EnumField<S64Field>(items, base->label); break;
    case FIELD_S64_BE: field = EnumField<S64FieldBE>(items, base->label); break;
    default: throw py::type_error("enum_of needs an integer kind, not " + base->label);
    }
    return FixedKind(label, std::move(field));
}

// The API's error, raised in Python as LayoutError.
class LayoutFailure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// What the API module holds, made once per process and never freed (the
// interpreter is never finalised).
struct Api {
    py::module_ module;
    py::object structClass;
    py::object valuesClass;
    py::object timeLimit; // the exception the watchdog raises
};

Api& GetApi();

// One build of one type: what the nested layouts share.
struct BuildContext {
    const File* file = nullptr;
    std::string typeName;
    std::filesystem::path path;
    py::str pathText;
    std::size_t members = 0;
    std::optional<std::string> failure; // the first LayoutError, with its place
};

// The line of the innermost running frame of the type file, or 0.
int CurrentLine(const py::str& path)
{
    PyFrameObject* frame = PyEval_GetFrame();
    Py_XINCREF(frame);
    while (frame) {
        PyCodeObject* code = PyFrame_GetCode(frame);
        py::object filename = py::reinterpret_steal<py::object>(PyObject_GetAttrString(reinterpret_cast<PyObject*>(code), "co_filename"));
        Py_DECREF(code);
        if (!filename)
            PyErr_Clear();
        else if (filename.equal(path)) {
            const int line = PyFrame_GetLineNumber(frame);
            Py_DECREF(frame);
            return line;
        }
        PyFrameObject* back = PyFrame_GetBack(frame);
        Py_DECREF(frame);
        frame = back;
    }
    return 0;
}

// The line of the type file where a Python error was raised (the innermost
// frame of the file in its traceback, or a syntax error's line), or 0.
int ErrorLine(const py::error_already_set& e, const py::str& path)
{
    if (e.matches(PyExc_SyntaxError)) {
        py::object filename = py::getattr(e.value(), "filename", py::none());
        py::object line = py::getattr(e.value(), "lineno", py::none());
        if (!filename.is_none() && filename.equal(path) && PyLong_Check(line.ptr()))
            return line.cast<int>();
    }
    int line = 0;
    for (py::object tb = e.trace(); tb && !tb.is_none(); tb = tb.attr("tb_next")) {
        py::object filename = tb.attr("tb_frame").attr("f_code").attr("co_filename");
        if (filename.equal(path))
            line = tb.attr("tb_lineno").cast<int>();
    }
    return line;
}

// "Type: message" of a Python error, without its traceback.
std::string PythonErrorText(const py::error_already_set& e)
{
    std::string text = e.what();
    if (const auto eol = text.find('\n'); eol != std::string::npos)
        text.resize(eol);
    return text;
}

std::string Placed(const std::filesystem::path& path, int line, const std::string& text)
{
    return path.string() + ":" + std::to_string(line) + ": " + text;
}

// The watcher of one run of a type's code: interrupts it with the API's
// time-limit exception once the time limit has passed (engine/python/watch.h).
class Watchdog : public PythonWatch {
public:
    Watchdog()
        : PythonWatch(GetApi().timeLimit.ptr(),
                      PythonWatch::Clock::now() + std::chrono::milliseconds(g_timeLimitMs.load()))
    {
    }
};

// The `t` of one structure's layout. It is usable only while that layout
// runs (and not while a nested one does).
class Layout : public std::enable_shared_from_this<Layout> {
public:
    Layout(BuildContext& context, const std::string& name, std::uint64_t start, int depth)
        : m_context(&context), m_structure(std::make_shared<Structure>(name)), m_start(start), m_offset(start),
          m_depth(depth)
    {
    }

    void Close() { m_context = nullptr; }

    py::object Lay(const std::string& name, py::handle kind)
    {
        Check();
        auto [field, value] = LayOne(name, kind);
        m_structure->AddAt(field.second - m_start, name, field.first);
        m_values[py::str(name)] = value;
        return value;
    }

    py::object LayKind(const std::string& name, const KindPtr& kind) { return Lay(name, py::cast(kind)); }

    py::list LayArray(const std::string& name, py::handle kind, py::object count, py::object end)
    {
        Check();
        const std::uint64_t start = m_offset;
        std::optional<std::uint64_t> endOffset;
        std::uint64_t n = 0;
        if (count.is_none() == end.is_none())
            Fail("array " + name + " needs either a count or an end");
        if (!count.is_none()) {
            const auto v = IntOf(count, "a count");
            if (v && *v < 0)
                Fail("negative count " + std::to_string(*v) + " for " + name);
            if (!v || *v > kMaxCount)
                Fail("count " + std::string(py::str(count)) + " for " + name + " is too large (at most " +
                     std::to_string(kMaxCount) + ")");
            n = static_cast<std::uint64_t>(*v);
        } else {
            const auto v = IntOf(end, "an end");
            if (!v || *v < 0 || static_cast<std::uint64_t>(*v) < start)
                Fail("end " + std::string(py::str(end)) + " of " + name + " lies before the array");
            endOffset = static_cast<std::uint64_t>(*v);
        }
        Count(1);
        py::list values;
        FieldPtr field;
        auto* fixed = py::isinstance<Kind>(kind) ? kind.cast<const Kind*>() : nullptr;
        if (fixed && fixed->sizing == Kind::FIXED) {
            const std::uint64_t size = fixed->field->GetSize();
            if (size == 0)
                Fail("member " + name + " has no bytes");
            if (endOffset) {
                if ((*endOffset - start) % size != 0)
                    Fail("array " + name + " up to " + Hex(*endOffset) + " is no whole number of " + fixed->label);
                n = (*endOffset - start) / size;
                if (n > static_cast<std::uint64_t>(kMaxCount))
                    Fail("array " + name + " up to " + Hex(*endOffset) + " has too many elements (at most " +
                         std::to_string(kMaxCount) + ")");
            }
            // n is at most kMaxCount: a product that overflows is past any end.
            const std::uint64_t bytes = n > ~std::uint64_t{0} / size ? ~std::uint64_t{0} : n * size;
            CheckPlace(name, bytes);
            Count(n);
            for (std::uint64_t i = 0; i < n; ++i)
                values.append(ReadValue(*fixed->field, start + i * size));
            field = std::make_shared<ArrayField>("", fixed->field, n);
        } else {
            // Elements of data-dependent size: laid one by one, one shared
            // definition when they all came out alike.
            std::vector<std::pair<FieldPtr, std::uint64_t>> elements;
            for (std::uint64_t i = 0; endOffset ? m_offset < *endOffset : i < n; ++i) {
                if (elements.size() == static_cast<std::size_t>(kMaxCount))
                    Fail("array " + name + " up to " + Hex(*endOffset) + " has too many elements (at most " +
                         std::to_string(kMaxCount) + ")");
                auto [element, value] = LayOne(name + "[" + std::to_string(i) + "]", kind);
                elements.push_back(element);
                values.append(value);
            }
            if (endOffset && m_offset > *endOffset)
                Fail("the last element of " + name + " runs past its end " + Hex(*endOffset));
            m_offset = start;
            if (elements.empty())
                Fail("member " + name + " has no bytes");
            bool alike = true;
            for (const auto& element : elements)
                alike = alike && SameShape(*element.first, *elements.front().first);
            if (alike) {
                field = std::make_shared<ArrayField>("", elements.front().first, elements.size());
            } else {
                auto mixed = std::make_shared<Structure>(name);
                for (std::size_t i = 0; i < elements.size(); ++i)
                    mixed->AddAt(elements[i].second - start, "[" + std::to_string(i) + "]", elements[i].first);
                field = mixed;
            }
        }
        if (field->GetSize() == 0)
            Fail("member " + name + " has no bytes");
        m_offset = start + field->GetSize();
        m_structure->AddAt(start - m_start, name, field);
        m_values[py::str(name)] = values;
        return values;
    }

    std::uint64_t GetOffset() const
    {
        Check();
        return m_offset;
    }
    std::uint64_t GetStart() const
    {
        Check();
        return m_start;
    }
    std::uint64_t GetFileSize() const
    {
        Check();
        return m_context->file->GetSize();
    }

    py::bytes Read(py::object offset, py::object size)
    {
        Check();
        const auto at = IntOf(offset, "an offset");
        const auto n = IntOf(size, "a size");
        const std::uint64_t fileSize = m_context->file->GetSize();
        if (!at || !n || *at < 0 || *n < 0 || static_cast<std::uint64_t>(*at) > fileSize ||
            static_cast<std::uint64_t>(*n) > fileSize - static_cast<std::uint64_t>(*at))
            Fail("read of " + std::string(py::str(size)) + " bytes at " + std::string(py::str(offset)) +
                 " runs past the end of the file (" + std::to_string(fileSize) + " bytes)");
        const std::uint8_t* p = m_context->file->Read(static_cast<std::uint64_t>(*at), static_cast<std::uint64_t>(*n));
        if (!p)
            Fail("the file gives no bytes at " + Hex(static_cast<std::uint64_t>(*at)));
        return py::bytes(reinterpret_cast<const char*>(p), static_cast<std::size_t>(*n));
    }

    // The structure laid, once its layout returned.
    std::shared_ptr<Structure> Finish()
    {
        if (m_structure->GetMembers().empty())
            Fail(m_structure->GetName() + " lays no members");
        return m_structure;
    }

    const py::dict& GetValues() const { return m_values; }

    // Records the first failure of the build with the place of the type
    // file running now, and raises it.
    [[noreturn]] void Fail(const std::string& reason) const
    {
        BuildContext& context = *m_context;
        const std::string text = context.typeName + ": " + reason;
        if (!context.failure) {
            const int line = CurrentLine(context.pathText);
            context.failure = line > 0 ? Placed(context.path, line, text) : text;
        }
        throw LayoutFailure(text);
    }

private:
    void Check() const
    {
        if (!m_context)
            throw std::runtime_error("the layout of " + m_structure->GetName() + " is over");
        if (m_suspended)
            throw std::runtime_error("the layout of " + m_structure->GetName() + " waits for a nested structure");
    }

    void Count(std::uint64_t members)
    {
        if (members > kMaxMembers || m_context->members + members > kMaxMembers)
            Fail("more than " + std::to_string(kMaxMembers) + " members");
        m_context->members += static_cast<std::size_t>(members);
    }

    void CheckPlace(const std::string& name, std::uint64_t size) const
    {
        if (size == 0)
            Fail("member " + name + " has no bytes");
        const std::uint64_t fileSize = m_context->file->GetSize();
        if (m_offset > fileSize || size > fileSize - m_offset)
            Fail("member " + name + " (" + std::to_string(size) + " bytes at " + Hex(m_offset) +
                 ") runs past the end of the file (" + std::to_string(fileSize) + " bytes)");
    }

    py::object ReadValue(const zefra::Field& field, std::uint64_t offset) const
    {
        if (dynamic_cast<const RawField*>(&field))
            return py::none();
        FieldValue value;
        try {
            value = field.Read(*m_context->file, offset, 0, 0);
        } catch (const std::exception& e) {
            Fail(std::string("cannot read at ") + Hex(offset) + ": " + e.what());
        }
        return std::visit(
            [&](const auto& v) -> py::object {
                using T = std::decay_t<decltype(v)>;
                if constexpr (std::is_same_v<T, bool>)
                    return py::bool_(v);
                else if constexpr (std::is_integral_v<T>)
                    return py::int_(v);
                else if constexpr (std::is_floating_point_v<T>)
                    return py::float_(v);
                else if constexpr (std::is_same_v<T, std::string>)
                    // Text of single bytes: each byte is the code point of
                    // its value, so no byte is lost.
                    return py::reinterpret_steal<py::object>(
                        PyUnicode_DecodeLatin1(v.data(), static_cast<Py_ssize_t>(v.size()), nullptr));
                else if constexpr (std::is_same_v<T, std::wstring>)
                    return WideToPython(v);
                else
                    return py::none();
            },
            value);
    }

    // The length of the zero-terminated string of `kind` at the offset, its
    // terminator included (bytes for text, units for UTF-16).
    std::uint64_t MeasureString(const Kind& kind, const std::string& name) const
    {
        const std::uint64_t fileSize = m_context->file->GetSize();
        const std::uint64_t unit = kind.sizing == Kind::CUTF16 ? 2 : 1;
        const std::uint64_t available = m_offset < fileSize ? (fileSize - m_offset) / unit : 0;
        const std::uint64_t units = std::min(kind.limit, available);
        const std::uint8_t* p = m_context->file->Read(m_offset, units * unit);
        for (std::uint64_t i = 0; p && i < units; ++i) {
            if (p[i * unit] == 0 && (unit == 1 || p[i * unit + 1] == 0))
                return i + 1;
        }
        if (units < kind.limit)
            Fail("member " + name + " (" + kind.label + " at " + Hex(m_offset) +
                 ") runs past the end of the file without its terminating zero");
        Fail("member " + name + " (" + kind.label + " at " + Hex(m_offset) + ") has no terminating zero within " +
             std::to_string(kind.limit) + (unit == 1 ? " bytes" : " units"));
    }

    // Lays one member at the offset and moves past it; answers its field
    // with its file offset, and its value.
    std::pair<std::pair<FieldPtr, std::uint64_t>, py::object> LayOne(const std::string& name, py::handle kind)
    {
        const std::uint64_t at = m_offset;
        if (py::isinstance<Kind>(kind)) {
            const Kind& k = *kind.cast<const Kind*>();
            FieldPtr field = k.field;
            if (k.sizing == Kind::CSTRING)
                field = std::make_shared<StringField>(FIELD_STRING, "", MeasureString(k, name), true);
            else if (k.sizing == Kind::CUTF16)
                field = std::make_shared<U16StringField>(k.littleEndian ? FIELD_UTF16_STRING : FIELD_UTF16_STRING_BE,
                                                         "", MeasureString(k, name), true, k.littleEndian);
            CheckPlace(name, field->GetSize());
            Count(1);
            py::object value = ReadValue(*field, at);
            m_offset = at + field->GetSize();
            return {{field, at}, value};
        }
        Api& api = GetApi();
        if (!PyType_Check(kind.ptr()) || kind.is(api.structClass) ||
            PyObject_IsSubclass(kind.ptr(), api.structClass.ptr()) != 1) {
            PyErr_Clear();
            Fail("member " + name + " has no kind: " + std::string(py::repr(kind)) +
                 " is neither a kind nor a Struct class");
        }
        if (m_depth >= kMaxDepth)
            Fail("member " + name + " nests structures deeper than " + std::to_string(kMaxDepth) +
                 " levels (does a type contain itself?)");
        Count(1);
        const std::string className = py::str(kind.attr("__name__"));
        auto nested = std::make_shared<Layout>(*m_context, className, at, m_depth + 1);
        struct Resume {
            Layout& parent;
            Layout& child;
            ~Resume()
            {
                parent.m_suspended = false;
                child.Close();
            }
        } resume{*this, *nested};
        m_suspended = true;
        RunLayout(kind, nested);
        auto structure = nested->Finish();
        py::object value = api.valuesClass(nested->GetValues());
        m_offset = at + structure->GetSize();
        return {{structure, at}, value};
    }

    // Whether two laid fields show alike: same kinds, sizes and members.
    static bool SameShape(const zefra::Field& a, const zefra::Field& b)
    {
        if (&a == &b)
            return true;
        if (typeid(a) != typeid(b) || a.GetType() != b.GetType() || a.GetSize() != b.GetSize() ||
            a.GetName() != b.GetName() || a.HasNamedValues() || b.HasNamedValues())
            return false;
        if (const auto* sa = dynamic_cast<const Structure*>(&a)) {
            const auto& ma = sa->GetMembers();
            const auto& mb = static_cast<const Structure&>(b).GetMembers();
            if (ma.size() != mb.size())
                return false;
            for (std::size_t i = 0; i < ma.size(); ++i)
                if (ma[i].name != mb[i].name || ma[i].offset != mb[i].offset || !SameShape(*ma[i].field, *mb[i].field))
                    return false;
            return true;
        }
        if (const auto* aa = dynamic_cast<const ArrayField*>(&a))
            return aa->GetElementCount() == b.GetElementCount() &&
                   SameShape(*aa->GetElementField(), *static_cast<const ArrayField&>(b).GetElementField());
        if (const auto* s = dynamic_cast<const StringField*>(&a))
            return s->IsNulTerminated() == static_cast<const StringField&>(b).IsNulTerminated();
        if (const auto* s = dynamic_cast<const U16StringField*>(&a))
            return s->IsNulTerminated() == static_cast<const U16StringField&>(b).IsNulTerminated();
        return true;
    }

public:
    // Runs the layout of a new instance of `cls` on `layout` (a layout
    // written as a generator is run to its end).
    static void RunLayout(py::handle cls, const std::shared_ptr<Layout>& layout)
    {
        py::object instance = cls();
        py::object result = instance.attr("layout")(layout);
        if (PyGen_Check(result.ptr()))
            for (auto item : result)
                (void)item;
    }

private:
    BuildContext* m_context;
    std::shared_ptr<Structure> m_structure;
    std::uint64_t m_start;
    std::uint64_t m_offset;
    int m_depth;
    bool m_suspended = false;
    py::dict m_values;
};

constexpr const char* kApiSource = R"(
class Struct:
    """A dynamic type: override layout(self, t) to lay its members."""

    def layout(self, t):
        raise NotImplementedError(type(self).__name__ + " defines no layout")


class Values(dict):
    """The values of a laid structure by member name, also as attributes."""

    __slots__ = ()

    def __getattr__(self, name):
        try:
            return self[name]
        except KeyError:
            raise AttributeError(name) from None
)";

Api MakeApi()
{
    Api api;
    api.module = py::reinterpret_steal<py::module_>(PyModule_New("quorix_types"));
    if (!api.module)
        throw py::error_already_set();
    py::module_& m = api.module;
    py::list names;

    py::class_<Kind, std::shared_ptr<Kind>>(m, "Kind").def("__repr__", [](const Kind& kind) { return kind.label; });

    py::class_<Layout, std::shared_ptr<Layout>> layout(m, "Layout");
    layout.def("field", &Layout::Lay, py::arg("name"), py::arg("kind"))
        .def("array", &Layout::LayArray, py::arg("name"), py::arg("kind"), py::arg("count") = py::none(), py::kw_only(),
             py::arg("end") = py::none())
        .def_property_readonly("offset", &Layout::GetOffset)
        .def_property_readonly("start", &Layout::GetStart)
        .def_property_readonly("file_size", &Layout::GetFileSize)
        .def("read", &Layout::Read, py::arg("offset"), py::arg("size"));

    const std::pair<const char*, FieldPtr> fixed[] = {
        {"u8", std::make_shared<U8Field>()},        {"s8", std::make_shared<S8Field>()},
        {"u16", std::make_shared<U16Field>()},      {"s16", std::make_shared<S16Field>()},
        {"u32", std::make_shared<U32Field>()},      {"s32", std::make_shared<S32Field>()},
        {"u64", std::make_shared<U64Field>()},      {"s64", std::make_shared<S64Field>()},
        {"u16be", std::make_shared<U16FieldBE>()},  {"s16be", std::make_shared<S16FieldBE>()},
        {"u32be", std::make_shared<U32FieldBE>()},  {"s32be", std::make_shared<S32FieldBE>()},
        {"u64be", std::make_shared<U64FieldBE>()},  {"s64be", std::make_shared<S64FieldBE>()},
        {"f32", std::make_shared<FloatField>()},    {"f64", std::make_shared<DoubleField>()},
        {"f32be", std::make_shared<FloatFieldBE>()}, {"f64be", std::make_shared<DoubleFieldBE>()},
        {"boolean", std::make_shared<BoolField>()}, {"guid", std::make_shared<GUIDField>(true)},
    };
    for (const auto& [name, field] : fixed) {
        KindPtr kind = FixedKind(name, field);
        m.attr(name) = py::cast(kind);
        layout.def(name, [kind](Layout& t, const std::string& member) { return t.LayKind(member, kind); },
                   py::arg("name"));
        names.append(name);
    }

    const auto sized = [](const char* label, std::uint64_t length) {
        return std::string(label) + "(" + std::to_string(length) + ")";
    };
    m.def("char", [sized](py::object n) {
        const std::uint64_t length = LengthOf(n);
        return (FixedKind(sized("char", length), std::make_shared<StringField>(FIELD_STRING, "", length, false)));
    }, py::arg("n"));
    m.def("raw", [sized](py::object n) {
        const std::uint64_t length = LengthOf(n);
        return (FixedKind(sized("raw", length), std::make_shared<RawField>("", length)));
    }, py::arg("n"));
    for (const bool little : {true, false}) {
        m.def(little ? "utf16" : "utf16be", [sized, little](py::object n) {
            const std::uint64_t length = LengthOf(n);
            return (FixedKind(
                sized(little ? "utf16" : "utf16be", length),
                std::make_shared<U16StringField>(little ? FIELD_UTF16_STRING : FIELD_UTF16_STRING_BE, "", length,
                                                 false, little)));
        }, py::arg("n"));
        m.def(little ? "cutf16" : "cutf16be", [sized, little](py::object limit) {
            auto kind = std::make_shared<Kind>();
            kind->limit = LengthOf(limit);
            kind->label = sized(little ? "cutf16" : "cutf16be", kind->limit);
            kind->sizing = Kind::CUTF16;
            kind->littleEndian = little;
            return kind;
        }, py::arg("limit") = kDefaultStringLimit);
    }
    m.def("cstring", [sized](py::object limit) {
        auto kind = std::make_shared<Kind>();
        kind->limit = LengthOf(limit);
        kind->label = sized("cstring", kind->limit);
        kind->sizing = Kind::CSTRING;
        return kind;
    }, py::arg("limit") = kDefaultStringLimit);
    m.def("enum_of", [](const std::shared_ptr<Kind>& base, py::object values) {
        return (EnumOf(base, values));
    }, py::arg("kind"), py::arg("values"));
    for (const char* name : {"char", "raw", "utf16", "utf16be", "cutf16", "cutf16be", "cstring", "enum_of"})
        names.append(name);

    py::register_exception<LayoutFailure>(m, "LayoutError");
    py::exec(kApiSource, m.attr("__dict__"));
    api.structClass = m.attr("Struct");
    api.valuesClass = m.attr("Values");
    api.timeLimit = py::reinterpret_steal<py::object>(
        PyErr_NewException("quorix_types.TimeLimit", PyExc_BaseException, nullptr));
    if (!api.timeLimit)
        throw py::error_already_set();
    for (const char* name : {"Struct", "Values", "LayoutError"})
        names.append(name);
    m.attr("__all__") = names;
    return api;
}

Api& GetApi()
{
    // Made under the interpreter lock, which every caller holds.
    static Api* api = nullptr;
    if (!api)
        api = new Api(MakeApi());
    return *api;
}

// A Python object kept by a type definition, which copies and frees it on
// any thread: it is let go under both locks.
class PythonObject {
public:
    PythonObject(std::shared_ptr<ZScript> python, py::object object)
        : m_python(std::move(python)), m_object(std::move(object))
    {
    }
    ~PythonObject()
    {
        if (!Py_IsInitialized()) {
            m_object.release(); // the interpreter is gone, and the object with it
            return;
        }
        std::lock_guard<std::recursive_mutex> lock(m_python->GetPybindLock());
        py::gil_scoped_acquire gil;
        m_object = py::object();
    }
    PythonObject(const PythonObject&) = delete;
    PythonObject& operator=(const PythonObject&) = delete;

    const py::object& Get() const { return m_object; }

private:
    std::shared_ptr<ZScript> m_python;
    py::object m_object;
};

std::shared_ptr<const Field> BuildType(const std::shared_ptr<ZScript>& python, const PythonObject& cls,
                                       const std::string& typeName, const std::filesystem::path& path,
                                       const File& file, std::uint64_t offset)
{
    if (!Py_IsInitialized())
        throw std::runtime_error(typeName + ": no Python interpreter runs");
    // Bounded on a thread that may not wait for it (the window's).
    const auto lock = python->Lock();
    py::gil_scoped_acquire gil;
    BuildContext context;
    context.file = &file;
    context.typeName = typeName;
    context.path = path;
    context.pathText = PathToPython(path);
    const std::string className = py::str(cls.Get().attr("__name__"));
    auto layout = std::make_shared<Layout>(context, className, offset, 1);
    std::shared_ptr<Structure> structure;
    std::optional<std::string> error;
    {
        Watchdog watchdog;
        int line = 0;
        std::string reason;
        try {
            Layout::RunLayout(cls.Get(), layout);
            structure = layout->Finish();
        } catch (const LayoutFailure&) {
        } catch (const py::error_already_set& e) {
            watchdog.Stop();
            line = ErrorLine(e, context.pathText);
            reason = PythonErrorText(e);
        } catch (const std::exception& e) {
            reason = e.what();
        }
        watchdog.Stop();
        layout->Close();
        // A layout that caught the interruption and went on still took too long.
        if (watchdog.Fired())
            reason = LimitText();
        if (!reason.empty())
            error = line > 0 ? Placed(path, line, typeName + ": " + reason) : typeName + ": " + reason;
    }
    // The API's own error comes first, even when the layout caught it.
    if (context.failure)
        throw std::runtime_error(*context.failure);
    if (error)
        throw std::runtime_error(*error);
    return structure;
}

} // namespace

std::chrono::milliseconds GetPythonTypeTimeLimit()
{
    return std::chrono::milliseconds(g_timeLimitMs.load());
}

void SetPythonTypeTimeLimit(std::chrono::milliseconds limit)
{
    g_timeLimitMs.store(limit.count());
}

void ReadPythonTypes(const AnalysisEnvironment& environment, const std::filesystem::path& file,
                     const std::string& prefix, UserTypeDefinitions& types)
{
    // Dynamic types run in the application's interpreter; without one there
    // is nothing to build them with.
    std::shared_ptr<ZScript> python = environment.GetPython();
    if (!python || !Py_IsInitialized())
        return;
    // Compiled from its text rather than imported, so that no byte code is
    // written beside the type files.
    std::ifstream in(file, std::ios::binary);
    if (!in)
        throw std::runtime_error(Placed(file, 1, "cannot read the file"));
    const std::string source((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

    // Bounded on a thread that may not wait for it (the window's).
    const auto lock = python->Lock();
    py::gil_scoped_acquire gil;
    Api& api = GetApi();
    std::string moduleName = "quorix_usertypes";
    if (!prefix.empty())
        moduleName += "." + prefix.substr(0, prefix.size() - 1);
    py::str pathText = PathToPython(file);
    py::module_ module = py::reinterpret_steal<py::module_>(PyModule_New(moduleName.c_str()));
    if (!module)
        throw std::runtime_error(Placed(file, 1, "cannot make a module"));
    module.attr("__file__") = pathText;
    for (auto name : api.module.attr("__all__"))
        module.attr(name) = api.module.attr(name);
    {
        // The file runs off this thread (the window's, often) with the time
        // limit: one that loops, sleeps or blocks costs only its own types.
        int line = 0;
        std::string reason;
        try {
            const py::bytes code(source);
            CallWithTimeLimit(
                [code, pathText, module] {
                    py::module_ builtins = py::module_::import("builtins");
                    builtins.attr("exec")(builtins.attr("compile")(code, pathText, "exec"), module.attr("__dict__"));
                    return py::object(py::none());
                },
                GetPythonTypeTimeLimit());
        } catch (const PythonTimeLimit&) {
            reason = LimitText();
        } catch (const py::error_already_set& e) {
            line = ErrorLine(e, pathText);
            reason = PythonErrorText(e);
        }
        if (!reason.empty())
            throw std::runtime_error(Placed(file, line > 0 ? line : 1, reason));
    }

    py::list values(module.attr("__dict__").attr("values")());
    for (py::handle value : values) {
        if (!PyType_Check(value.ptr()) || value.is(api.structClass) ||
            PyObject_IsSubclass(value.ptr(), api.structClass.ptr()) != 1 ||
            !py::str(value.attr("__module__")).equal(py::str(moduleName))) {
            PyErr_Clear();
            continue;
        }
        const std::string name = prefix + std::string(py::str(value.attr("__name__")));
        if (types.count(name) && types.at(name).GetPath() == file)
            continue; // the same class under a second name
        auto cls = std::make_shared<PythonObject>(python, py::reinterpret_borrow<py::object>(value));
        types[name] = UserTypeDefinition(name, file, true, [python, cls, name, file](const File& f, std::uint64_t offset) {
            return BuildType(python, *cls, name, file, f, offset);
        });
    }
}

} // namespace zefra
