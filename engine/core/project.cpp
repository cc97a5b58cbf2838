// Project files: the user's annotations of one file, kept beside it.
//
// The format is XML:
//   <quorix-project version="1">
//     <options><option key=".." type="bool|int|double|text|wtext" value=".."/></options>
//     <labels><label address="0x.." name=".."/></labels>
//     <comments><comment address="0x.." text=".."/></comments>
//     <types><type address="0x.." size=".." name=".."/></types>
//     <highlights><highlight address="0x.." size=".." category="0..11" name=".." comment=".."/></highlights>
//     <bookmarks><bookmark number="0..9" address="0x.."/></bookmarks>
//     <functions><function start=".." size=".." ...><prototype .../></function></functions>
//     <aliases><alias function="0x.." name=".." new=".."/></aliases>
//   </quorix-project>
//
// A project file lies beside the sample and is read when the sample is
// opened, so it is untrusted input: Load checks every value, builds the whole
// new state first and changes the analysis only when all of it is sound.
#include "engine/core/analysis.h"
#include "engine/core/atomicfile.h"
#include "engine/core/text.h"
#include "engine/core/user.h"
#include "engine/core/xmlnode.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <vector>

#include <sys/stat.h>

namespace zefra {

namespace {

constexpr const char* kRoot = "quorix-project";
constexpr int kVersion = 1;
// Far above any real project; a bigger file is refused before parsing.
constexpr std::uint64_t kMaxProjectBytes = 64ull << 20;

// Only options whose key ends in "_force" are kept: they are the user's own
// choices (image base, file type). Other options come from the settings; a
// project file beside a hostile sample must not switch scans off or lookups on.
bool IsProjectOption(const std::string& key)
{
    static const std::string suffix = "_force";
    return key.size() > suffix.size() && key.compare(key.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Wide text as UTF-8 for the file: characters that are no Unicode scalar
// value, and NUL (which an XML attribute cannot hold), become U+FFFD.
std::string ToUtf8(const std::wstring& text)
{
    std::string out;
    if (text.find(L'\0') == std::wstring::npos && TryConvertToUtf8(text, out))
        return out;
    std::wstring clean = text;
    for (auto& c : clean) {
        const auto v = static_cast<std::uint32_t>(c);
        if (v == 0 || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF))
            c = static_cast<wchar_t>(0xFFFD);
    }
    return ConvertToUtf8(clean);
}

std::string Hex(std::uint64_t value)
{
    char buf[24];
    std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(value));
    return buf;
}

[[noreturn]] void Damaged(const std::string& what)
{
    throw std::runtime_error("damaged project file: " + what);
}

std::string Where(const pugi::xml_node& node)
{
    return std::string("<") + node.name() + "> at offset " + std::to_string(node.offset_debug());
}

std::uint64_t ReadNumber(const pugi::xml_node& node, const char* name)
{
    const pugi::xml_attribute a = node.attribute(name);
    const std::string text = a ? a.value() : "";
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const std::string digits = hex ? text.substr(2) : text;
    bool ok = !digits.empty() && digits.size() <= 20;
    for (char c : digits)
        ok = ok && (hex ? std::isxdigit(static_cast<unsigned char>(c)) != 0 : (c >= '0' && c <= '9'));
    std::uint64_t value = 0;
    if (ok) {
        errno = 0;
        value = std::strtoull(digits.c_str(), nullptr, hex ? 16 : 10);
        ok = errno != ERANGE;
    }
    if (!ok)
        Damaged(Where(node) + " has no valid " + name);
    return value;
}

Address ReadAddress(const pugi::xml_node& node, const char* name)
{
    const std::uint64_t a = ReadNumber(node, name);
    if (a == kNoAddress)
        Damaged(Where(node) + " has no valid " + name);
    return a;
}

// A located element's size: at least 1, and its end must not wrap around.
std::uint64_t ReadSize(const pugi::xml_node& node, Address start)
{
    const std::uint64_t size = ReadNumber(node, "size");
    if (size == 0 || size > kNoAddress - start)
        Damaged(Where(node) + " has no valid size");
    return size;
}

std::wstring ReadText(const pugi::xml_node& node, const char* name, bool required)
{
    const pugi::xml_attribute a = node.attribute(name);
    if (!a && required)
        Damaged(Where(node) + " has no " + name);
    std::wstring text;
    if (!TryConvertFromUtf8(a.value(), text))
        Damaged(Where(node) + ": " + name + " is not valid UTF-8");
    if (required && text.empty())
        Damaged(Where(node) + ": " + name + " is empty");
    return text;
}

// The children of `parent` named `name`; any other element is an error (a
// file of another program or version).
std::vector<pugi::xml_node> Children(const pugi::xml_node& parent, const char* name)
{
    std::vector<pugi::xml_node> out;
    for (pugi::xml_node child : parent.children()) {
        if (child.type() != pugi::node_element)
            continue;
        if (std::strcmp(child.name(), name) != 0)
            Damaged("unexpected " + Where(child) + " in <" + parent.name() + ">");
        out.push_back(child);
    }
    return out;
}

template <class T>
std::shared_ptr<T> Current(const Analysis& analysis)
{
    return std::dynamic_pointer_cast<T>(analysis.GetAnnotation(T::tag));
}

} // namespace

bool Analysis::Save(const std::filesystem::path& path)
{
    if (path.empty())
        throw std::runtime_error("no project file path");
    // Cleared first: an edit made while the file is written marks it again.
    const bool wasDirty = m_projectDirty.exchange(false);
    try {
        pugi::xml_document doc;
        pugi::xml_node root = doc.append_child(kRoot);
        root.append_attribute("version").set_value(kVersion);

        pugi::xml_node options = root.append_child("options");
        {
            std::map<std::string, Option> forced; // sorted: stable files
            {
                std::lock_guard<std::mutex> lock(m_optionMutex);
                for (const auto& [key, option] : m_setOptions)
                    if (option.forced && IsProjectOption(key))
                        forced.emplace(key, option);
            }
            static const char* const kinds[] = {"bool", "int", "double", "text", "wtext"};
            for (const auto& [key, option] : forced) {
                pugi::xml_node o = options.append_child("option");
                o.append_attribute("key").set_value(key.c_str());
                o.append_attribute("type").set_value(kinds[option.value.index()]);
                std::string value;
                std::visit(
                    [&](const auto& v) {
                        using V = std::decay_t<decltype(v)>;
                        if constexpr (std::is_same_v<V, bool>)
                            value = v ? "true" : "false";
                        else if constexpr (std::is_same_v<V, std::int64_t>)
                            value = std::to_string(v);
                        else if constexpr (std::is_same_v<V, double>) {
                            char buf[40];
                            std::snprintf(buf, sizeof buf, "%.17g", v);
                            value = buf;
                        } else if constexpr (std::is_same_v<V, std::string>)
                            value = v;
                        else
                            value = ToUtf8(v);
                    },
                    option.value);
                o.append_attribute("value").set_value(value.c_str());
            }
        }

        pugi::xml_node labels = root.append_child("labels");
        if (auto c = Current<UserLabels>(*this))
            for (const auto& [a, e] : c->GetElements()) {
                pugi::xml_node n = labels.append_child("label");
                n.append_attribute("address").set_value(Hex(a).c_str());
                n.append_attribute("name").set_value(ToUtf8(e.GetName()).c_str());
            }
        pugi::xml_node comments = root.append_child("comments");
        if (auto c = Current<UserComments>(*this))
            for (const auto& [a, e] : c->GetElements()) {
                pugi::xml_node n = comments.append_child("comment");
                n.append_attribute("address").set_value(Hex(a).c_str());
                n.append_attribute("text").set_value(ToUtf8(e.GetText()).c_str());
            }
        pugi::xml_node types = root.append_child("types");
        if (auto c = Current<UserTypes>(*this))
            for (const auto& [a, e] : c->GetElements()) {
                pugi::xml_node n = types.append_child("type");
                n.append_attribute("address").set_value(Hex(a).c_str());
                n.append_attribute("size").set_value(Hex(e.GetSize()).c_str());
                n.append_attribute("name").set_value(e.GetTypeName().c_str());
            }
        pugi::xml_node highlights = root.append_child("highlights");
        if (auto c = Current<UserHighlights>(*this))
            for (const auto& [a, e] : c->GetElements()) {
                pugi::xml_node n = highlights.append_child("highlight");
                n.append_attribute("address").set_value(Hex(a).c_str());
                n.append_attribute("size").set_value(Hex(e.GetSize()).c_str());
                n.append_attribute("category").set_value(e.GetCategory());
                n.append_attribute("name").set_value(ToUtf8(e.GetName()).c_str());
                n.append_attribute("comment").set_value(ToUtf8(e.GetText()).c_str());
            }
        pugi::xml_node bookmarks = root.append_child("bookmarks");
        if (auto c = Current<UserBookmarks>(*this))
            for (unsigned number = 0; number < 10; ++number) {
                const Address a = c->GetBookmark(number);
                if (a == kNoAddress)
                    continue;
                pugi::xml_node n = bookmarks.append_child("bookmark");
                n.append_attribute("number").set_value(number);
                n.append_attribute("address").set_value(Hex(a).c_str());
            }
        pugi::xml_node functions = root.append_child("functions");
        if (auto c = Current<UserFunctions>(*this))
            for (const auto& [a, e] : c->GetElements()) {
                XmlNode n(functions.append_child("function"));
                if (!e.ToXml(n))
                    throw std::runtime_error("cannot write the function at " + Hex(a));
            }
        pugi::xml_node aliases = root.append_child("aliases");
        if (auto c = Current<UserAliases>(*this))
            for (const auto& [function, set] : c->GetAliases())
                for (const auto& [name, alias] : set.GetNames()) {
                    pugi::xml_node n = aliases.append_child("alias");
                    n.append_attribute("function").set_value(Hex(function).c_str());
                    n.append_attribute("name").set_value(ToUtf8(name).c_str());
                    n.append_attribute("new").set_value(ToUtf8(alias).c_str());
                }

        std::ostringstream out;
        doc.save(out, "  ", pugi::format_default, pugi::encoding_utf8);
        WriteFileAtomically(path, out.str());
    } catch (...) {
        if (wasDirty)
            m_projectDirty.store(true);
        throw;
    }
    return true;
}

// What a project file holds, read and checked, ready to replace the user
// annotations of the analysis it was read for.
struct ProjectContents {
    const Analysis* analysis = nullptr;
    std::vector<std::pair<std::string, OptionValue>> options;
    std::vector<std::shared_ptr<Annotation>> components;
};

namespace {

// The layout Save writes: the elements each element may hold. An element
// missing here may hold none.
struct Allowed {
    const char* parent;
    std::vector<const char*> children;
};
const std::vector<Allowed>& Layout()
{
    static const std::vector<Allowed> layout = {
        {kRoot, {"options", "labels", "comments", "types", "highlights", "bookmarks", "functions", "aliases"}},
        {"options", {"option"}},
        {"labels", {"label"}},
        {"comments", {"comment"}},
        {"types", {"type"}},
        {"highlights", {"highlight"}},
        {"bookmarks", {"bookmark"}},
        {"functions", {"function"}},
        {"aliases", {"alias"}},
        {"function", {"prototype"}},
        {"prototype", {"return", "param", "text"}},
    };
    return layout;
}

// Refuses any element that is not where Save puts it: unknown names, known
// names in the wrong place, and elements inside the records that hold only
// attributes (or, for <text>, only text). The walk is a loop, not a
// recursion, and goes no deeper than the layout allows.
void CheckLayout(const pugi::xml_node& root)
{
    std::vector<pugi::xml_node> pending{root};
    while (!pending.empty()) {
        const pugi::xml_node node = pending.back();
        pending.pop_back();
        const auto rule = std::find_if(Layout().begin(), Layout().end(),
                                       [&](const Allowed& a) { return std::strcmp(a.parent, node.name()) == 0; });
        for (pugi::xml_node child : node.children()) {
            if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) {
                if (std::strcmp(node.name(), "text") != 0)
                    Damaged("text inside " + Where(node));
                continue;
            }
            if (child.type() != pugi::node_element)
                continue;
            const bool allowed = rule != Layout().end() &&
                                 std::any_of(rule->children.begin(), rule->children.end(),
                                             [&](const char* name) { return std::strcmp(name, child.name()) == 0; });
            if (!allowed)
                Damaged("unexpected " + Where(child) + " in <" + node.name() + ">");
            pending.push_back(child);
        }
    }
}

// Every node and attribute of the parsed document costs a fixed record (64
// and 40 bytes); Save spends enough text on each that parsing what it wrote
// takes at most about 6 times the file's size (the densest records are the
// one-character <text> lines of a prototype). A file packed with empty
// elements or attributes (`<a/><a/>...`, ` a="" a=""...`) would take many
// times more: it is refused before it is parsed. Every node opens with '<'
// ('<' in values is always escaped), every attribute with `="` or `='`.
constexpr std::uint64_t kNodeCost = 64, kAttributeCost = 40, kParseCostFactor = 7;

void CheckParseCost(const std::string& content)
{
    std::uint64_t nodes = 0, attributes = 0;
    for (std::size_t i = 0; i < content.size(); ++i) {
        const char c = content[i];
        nodes += c == '<';
        attributes += c == '=' && i + 1 < content.size() && (content[i + 1] == '"' || content[i + 1] == '\'');
    }
    const std::uint64_t cost = nodes * kNodeCost + attributes * kAttributeCost;
    if (cost > kParseCostFactor * content.size() + (64u << 10))
        Damaged("too many elements or attributes for its size");
}

} // namespace

bool Analysis::Load(const std::filesystem::path& path)
{
    ApplyProject(*ReadProject(path));
    return true;
}

std::shared_ptr<const ProjectContents> Analysis::ReadProject(const std::filesystem::path& path)
{
    // Read the file whole, refusing anything that is not a plain file of a
    // sane size.
    std::error_code ec;
    const auto status = std::filesystem::status(path, ec);
    if (ec || !std::filesystem::exists(status))
        throw std::runtime_error("cannot open project file " + path.string() + ": it does not exist");
    if (!std::filesystem::is_regular_file(status))
        throw std::runtime_error("cannot open project file " + path.string() + ": not a regular file");
    const auto size = std::filesystem::file_size(path, ec);
    if (ec)
        throw std::runtime_error("cannot open project file " + path.string() + ": " + ec.message());
    if (size > kMaxProjectBytes)
        throw std::runtime_error("refusing project file " + path.string() + ": it is too large");
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot open project file " + path.string() + ": " + std::strerror(errno));
    std::string content(static_cast<std::size_t>(size), '\0');
    in.read(content.data(), static_cast<std::streamsize>(content.size()));
    if (static_cast<std::uint64_t>(in.gcount()) != size)
        throw std::runtime_error("cannot read project file " + path.string());

    CheckParseCost(content);
    pugi::xml_document doc;
    // Parsed in place: the content is not copied once more.
    const pugi::xml_parse_result parsed =
        doc.load_buffer_inplace(content.data(), content.size(), pugi::parse_default, pugi::encoding_utf8);
    if (!parsed)
        Damaged(std::string(parsed.description()) + " at offset " + std::to_string(parsed.offset));
    const pugi::xml_node root = doc.document_element();
    if (std::strcmp(root.name(), kRoot) != 0)
        throw std::runtime_error("not a project file of this program (its root element is <" +
                                 std::string(root.name()) + ">)");
    const int version = root.attribute("version").as_int(0);
    if (version != kVersion)
        throw std::runtime_error("unsupported project file version " + std::string(root.attribute("version").value()));
    CheckLayout(root);

    // Build everything first.
    auto contents = std::make_shared<ProjectContents>();
    contents->analysis = this;
    std::vector<std::pair<std::string, OptionValue>>& options = contents->options;
    auto labels = std::make_shared<UserLabels>(*this);
    auto comments = std::make_shared<UserComments>(*this);
    auto types = std::make_shared<UserTypes>(*this);
    auto highlights = std::make_shared<UserHighlights>(*this);
    auto bookmarks = std::make_shared<UserBookmarks>(*this);
    auto functions = std::make_shared<UserFunctions>(*this);
    auto aliases = std::make_shared<UserAliases>(*this);

    for (pugi::xml_node section : root.children()) {
        if (section.type() != pugi::node_element)
            continue;
        if (root.find_child([&](pugi::xml_node n) { return n != section && std::strcmp(n.name(), section.name()) == 0; }))
            Damaged("more than one <" + std::string(section.name()) + ">");
    }
    for (const auto& n : Children(root.child("options"), "option")) {
        const std::string key = n.attribute("key").value();
        const std::string type = n.attribute("type").value();
        const std::string text = n.attribute("value").value();
        if (key.empty() || !n.attribute("value"))
            Damaged(Where(n) + " has no key or value");
        if (!IsProjectOption(key))
            Damaged(Where(n) + ": option " + key + " is not kept in project files");
        OptionValue value;
        if (type == "bool") {
            if (text != "true" && text != "false")
                Damaged(Where(n) + ": not a boolean");
            value = text == "true";
        } else if (type == "int") {
            errno = 0;
            char* end = nullptr;
            const long long v = std::strtoll(text.c_str(), &end, 10);
            if (text.empty() || errno == ERANGE || !end || *end != '\0')
                Damaged(Where(n) + ": not an integer");
            value = static_cast<std::int64_t>(v);
        } else if (type == "double") {
            errno = 0;
            char* end = nullptr;
            const double v = std::strtod(text.c_str(), &end);
            if (text.empty() || errno == ERANGE || !end || *end != '\0')
                Damaged(Where(n) + ": not a number");
            value = v;
        } else if (type == "text") {
            value = text;
        } else if (type == "wtext") {
            value = ReadText(n, "value", false);
        } else {
            Damaged(Where(n) + ": unknown option type " + type);
        }
        options.emplace_back(key, std::move(value));
    }
    for (const auto& n : Children(root.child("labels"), "label")) {
        const Address a = ReadAddress(n, "address");
        if (labels->FindAt(a))
            Damaged(Where(n) + ": a second label at " + Hex(a));
        labels->SetElement(a, UserLabel(a, ReadText(n, "name", true)));
    }
    for (const auto& n : Children(root.child("comments"), "comment")) {
        const Address a = ReadAddress(n, "address");
        if (comments->FindAt(a))
            Damaged(Where(n) + ": a second comment at " + Hex(a));
        comments->SetElement(a, UserComment(a, ReadText(n, "text", true)));
    }
    for (const auto& n : Children(root.child("types"), "type")) {
        const Address a = ReadAddress(n, "address");
        const std::uint64_t s = ReadSize(n, a);
        ReadText(n, "name", true); // must be valid text
        if (types->FindAt(a))
            Damaged(Where(n) + ": a second type at " + Hex(a));
        types->SetElement(a, UserType(a, s, n.attribute("name").value()));
    }
    for (const auto& n : Children(root.child("highlights"), "highlight")) {
        const Address a = ReadAddress(n, "address");
        const std::uint64_t s = ReadSize(n, a);
        const std::uint64_t category = ReadNumber(n, "category");
        if (category >= static_cast<std::uint64_t>(kNoteCategoryCount))
            Damaged(Where(n) + ": unknown category");
        const std::wstring name = ReadText(n, "name", false);
        const std::wstring comment = ReadText(n, "comment", false);
        if (name.empty() && comment.empty())
            Damaged(Where(n) + " has neither name nor comment");
        if (highlights->FindContainingOrNext(a) && highlights->FindContainingOrNext(a)->GetStart() < a + s)
            Damaged(Where(n) + " overlaps another highlight");
        highlights->SetElement(a, UserHighlight(a, s, static_cast<NoteCategory>(category), name, comment));
    }
    std::uint16_t seen = 0;
    for (const auto& n : Children(root.child("bookmarks"), "bookmark")) {
        const std::uint64_t number = ReadNumber(n, "number");
        if (number > 9 || (seen >> number) & 1u)
            Damaged(Where(n) + ": bad or repeated bookmark number");
        seen |= static_cast<std::uint16_t>(1u << number);
        bookmarks->SetBookmark(static_cast<unsigned>(number), ReadAddress(n, "address"));
    }
    for (const auto& n : Children(root.child("functions"), "function")) {
        const Address a = ReadAddress(n, "start");
        ReadSize(n, a);
        for (const char* text : {"label", "comment"})
            ReadText(n, text, false);
        DebugFunction f;
        if (!f.FromXml(XmlNode(n)) || f.GetStart() != a)
            Damaged(Where(n) + " is not a valid function record");
        if (functions->FindAt(a))
            Damaged(Where(n) + ": a second function at " + Hex(a));
        functions->SetElement(a, std::move(f));
    }
    for (const auto& n : Children(root.child("aliases"), "alias")) {
        const Address f = ReadAddress(n, "function");
        const std::wstring name = ReadText(n, "name", true);
        const std::wstring alias = ReadText(n, "new", true);
        if (const UserAlias* set = aliases->GetAlias(f); set && set->GetNames().count(name))
            Damaged(Where(n) + ": a second rename of " + ToUtf8(name));
        aliases->SetVariableName(f, name, alias);
    }

    contents->components = {labels, comments, types, highlights, bookmarks, functions, aliases};
    return contents;
}

void Analysis::ApplyProject(const ProjectContents& contents)
{
    if (contents.analysis != this)
        throw std::invalid_argument("project contents read for another analysis");
    // Options first, so that the next run sees them.
    for (const auto& [key, value] : contents.options)
        SetOption(key, value, true);
    // The user's own choices for this file outrank what the file says.
    {
        std::lock_guard<std::mutex> lock(m_optionMutex);
        for (const auto& [key, value] : m_userFlags)
            m_setOptions[key] = Option{value, true};
    }
    for (const auto& c : contents.components) {
        const Tag tag = c->GetTag();
        Annotate(c, false);
        Invalidate(tag);
    }
    if (!contents.options.empty())
        Invalidate();
    m_projectDirty.store(false);
}

} // namespace zefra
