/*
 * Turns debug functions, their prototypes and types into XML nodes and back, stores texts
 * compactly and writes a prototype as a C-like signature. DebugFunction keeps its own fields as
 * attributes and hands a "prototype" child to FunctionPrototype, which lets Type fill the return
 * and parameter nodes. Each reader depends on the attribute names its writer uses, so the two must
 * change together.
 */
#include "engine/core/debuginfo.h"

#include "engine/core/text.h"
#include "engine/core/xmlnode.h"

#include <algorithm>
#include <cstring>

namespace zefra {


bool Type::ToXml(XmlNode& node) const
{
    node.append_attribute("name").set_value(ConvertToUtf8(name).c_str());
    node.append_attribute("value").set_value(static_cast<unsigned long long>(value));
    return true;
}

// Has no failing case; FunctionPrototype::FromXml ignores the result.
bool Type::FromXml(const XmlNode& node)
{
    name = ConvertFromUtf8(node.attribute("name").as_string());
    value = node.attribute("value").as_ullong();
    return true;
}

namespace {
constexpr char kWide = '\xFF'; // never an ASCII text's first byte
}

// Plain ASCII takes one byte a character; other text keeps its wchar_t units behind a marker byte.
// With a 4-byte wchar_t, "abc" takes 3 bytes and a two-character text with an accent 1 + 2 * 4 =
// 9. A NUL inside also selects the wide form; an empty text stores nothing, not even the marker.
CompactText::CompactText(const std::wstring& text)
{
    if (std::all_of(text.begin(), text.end(), [](wchar_t c) { return c > 0 && c < 0x80; })) {
        m_bytes.assign(text.begin(), text.end());
        return;
    }
    m_bytes.reserve(1 + text.size() * sizeof(wchar_t));
    m_bytes.push_back(kWide);
    m_bytes.append(reinterpret_cast<const char*>(text.data()), text.size() * sizeof(wchar_t));
}

std::wstring CompactText::Get() const
{
    return Get(0, std::wstring::npos);
}

// Counts characters, not bytes: the 9 bytes of a two-character wide text give (9 - 1) / 4 = 2.
std::size_t CompactText::size() const
{
    if (m_bytes.empty() || m_bytes[0] != kWide)
        return m_bytes.size();
    return (m_bytes.size() - 1) / sizeof(wchar_t);
}

std::wstring CompactText::Get(std::size_t from, std::size_t count) const
{
    const std::size_t length = size();
    if (from >= length)
        return {};
    // Clamping to length - from, rather than adding from and count, keeps npos from overflowing:
    // from 1 in a text of 3, npos becomes 2.
    count = std::min(count, length - from);
    if (m_bytes.empty() || m_bytes[0] != kWide)
        return std::wstring(m_bytes.begin() + static_cast<std::ptrdiff_t>(from),
                            m_bytes.begin() + static_cast<std::ptrdiff_t>(from + count));
    std::wstring text(count, L'\0');
    // The units follow the one-byte marker and may be unaligned for wchar_t, so they are copied as
    // bytes. With 4-byte units, character 1 begins at byte 1 + 1 * 4 = 5.
    std::memcpy(text.data(), m_bytes.data() + 1 + from * sizeof(wchar_t), count * sizeof(wchar_t));
    return text;
}

FunctionPrototype::FunctionPrototype(std::wstring name, std::wstring module, std::vector<FunctionParameter> parameters,
                                     Type returnType, std::vector<std::wstring> texts, bool isVariadic,
                                     bool isNoReturn, bool isStatic, Visbility visibility, CallingConvention convention)
    : m_name(name), m_module(module), m_returnType(std::move(returnType)),
      m_parameters(std::move(parameters)), m_texts(std::move(texts)), m_isVariadic(isVariadic),
      m_isNoReturn(isNoReturn), m_isStatic(isStatic), m_visibility(visibility), m_convention(convention)
{
}

std::wstring FunctionPrototype::GetFullName() const
{
    return m_module.empty() ? m_name.Get() : m_module.Get() + L"." + m_name.Get();
}

// Gives, for example, "int m.f(int a, char*, ...)" for a variadic f of module m whose second
// parameter has no name.
std::wstring FunctionPrototype::GetFullSig(bool withConvention) const
{
    // Indexed by the value of m_convention, so the order must follow the enum; FromXml accepts the
    // same range, 0 to 7. Entry 0 prints nothing.
    static const wchar_t* const conventions[] = {L"", L"__cdecl", L"__stdcall", L"__fastcall",
                                                 L"__thiscall", L"__vectorcall", L"__sysv", L"__win64"};
    std::wstring out = m_returnType.name.empty() ? L"void" : m_returnType.name;
    out += L" ";
    const auto c = static_cast<std::size_t>(m_convention);
    if (withConvention && c > 0 && c < std::size(conventions))
        out += std::wstring(conventions[c]) + L" ";
    out += GetFullName() + L"(";
    for (std::size_t i = 0; i < m_parameters.size(); ++i) {
        if (i)
            out += L", ";
        out += m_parameters[i].type.name;
        if (!m_parameters[i].name.empty())
            out += L" " + m_parameters[i].name;
    }
    if (m_isVariadic)
        out += m_parameters.empty() ? L"..." : L", ...";
    out += L")";
    return out;
}

bool FunctionPrototype::ToXml(XmlNode& node) const
{
    node.append_attribute("name").set_value(ConvertToUtf8(m_name.Get()).c_str());
    node.append_attribute("module").set_value(ConvertToUtf8(m_module.Get()).c_str());
    node.append_attribute("variadic").set_value(m_isVariadic);
    node.append_attribute("noreturn").set_value(m_isNoReturn);
    node.append_attribute("static").set_value(m_isStatic);
    node.append_attribute("visibility").set_value(static_cast<int>(m_visibility));
    node.append_attribute("convention").set_value(static_cast<int>(m_convention));
    XmlNode ret(node.append_child("return"));
    m_returnType.ToXml(ret);
    for (const auto& p : m_parameters) {
        XmlNode child(node.append_child("param"));
        p.type.ToXml(child);
        // "name" on this node already holds the type's name, so the parameter's own name goes in
        // "pname".
        child.append_attribute("pname").set_value(ConvertToUtf8(p.name).c_str());
    }
    for (const auto& t : m_texts)
        node.append_child("text").text().set(ConvertToUtf8(t).c_str());
    return true;
}

bool FunctionPrototype::FromXml(const XmlNode& node)
{
    m_name = ConvertFromUtf8(node.attribute("name").as_string());
    m_module = ConvertFromUtf8(node.attribute("module").as_string());
    m_isVariadic = node.attribute("variadic").as_bool();
    m_isNoReturn = node.attribute("noreturn").as_bool();
    m_isStatic = node.attribute("static").as_bool();
    const int visibility = node.attribute("visibility").as_int();
    const int convention = node.attribute("convention").as_int();
    // Checked before the casts, so a number outside these ranges never becomes an enum value. On
    // false the name, module and flags are already replaced, while the return type, parameters and
    // texts are still the old ones.
    if (visibility < 0 || visibility > 3 || convention < 0 || convention > 7)
        return false;
    m_visibility = static_cast<Visbility>(visibility);
    m_convention = static_cast<CallingConvention>(convention);
    m_returnType.FromXml(XmlNode(node.child("return")));
    // Emptied first because the loop appends: reading into a used object would otherwise keep its
    // old parameters.
    m_parameters.clear();
    for (auto child : node.children("param")) {
        FunctionParameter p;
        p.type.FromXml(XmlNode(child));
        p.name = ConvertFromUtf8(child.attribute("pname").as_string());
        m_parameters.push_back(std::move(p));
    }
    m_texts.clear();
    for (auto child : node.children("text"))
        m_texts.push_back(ConvertFromUtf8(child.text().as_string()));
    return true;
}

bool DebugFunction::ToXml(XmlNode& node) const
{
    node.append_attribute("start").set_value(static_cast<unsigned long long>(m_start));
    node.append_attribute("size").set_value(static_cast<unsigned long long>(m_size));
    node.append_attribute("category").set_value(m_category);
    // A debug function carries two names: the one of DebugElement goes out as "label", the
    // prototype's as "name" on the child node.
    node.append_attribute("label").set_value(ConvertToUtf8(DebugElement::m_name).c_str());
    node.append_attribute("frame").set_value(static_cast<long long>(frameSize));
    node.append_attribute("comment").set_value(ConvertToUtf8(comment).c_str());
    node.append_attribute("flags").set_value(static_cast<long long>(flags));
    XmlNode proto(node.append_child("prototype"));
    return FunctionPrototype::ToXml(proto);
}

bool DebugFunction::FromXml(const XmlNode& node)
{
    m_start = node.attribute("start").as_ullong();
    m_size = node.attribute("size").as_ullong();
    m_category = node.attribute("category").as_int();
    DebugElement::m_name = ConvertFromUtf8(node.attribute("label").as_string());
    frameSize = node.attribute("frame").as_llong();
    comment = ConvertFromUtf8(node.attribute("comment").as_string());
    flags = node.attribute("flags").as_llong();
    // Without a "prototype" child the read fails, as it does when the prototype refuses its
    // numbers; the fields above have been set by then.
    auto proto = node.child("prototype");
    return proto && FunctionPrototype::FromXml(XmlNode(proto));
}

} // namespace zefra
