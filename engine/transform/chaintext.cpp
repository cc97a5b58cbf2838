// The text form of transform chains (transform.h): a small strict JSON
// reader and writer, enough for that form and nothing more. Chain texts come
// from template files the user may have edited, so the reader refuses
// anything it did not write: malformed JSON, text that is not UTF-8, lone
// surrogates, duplicate or unknown keys, numbers that do not fit, trailing
// garbage, and nesting deeper than kMaxDepth.
#include "engine/transform/transform.h"

#include "engine/core/text.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <memory>
#include <string_view>
#include <utility>

namespace zefra {

namespace {

// Serialize writes straight into one string through WriteString and WriteValue, with no tree in
// between. Deserialize works in two steps: Reader turns the text into a tree of Json nodes,
// checking syntax, encoding and duplicate keys, then Expect, OnlyKeys, ReadInteger and
// ReadTransformValue check what the tree means while the links are built from it. Numbers stay
// text in the tree, so each consumer chooses the type and range. Refusals go through Fail, which
// throws, so a caller gets a whole chain or an exception. Writer and reader must change together,
// since the reader refuses keys and value kinds it does not know.
constexpr int kMaxDepth = 32;
// Compared for equality when reading, so raising it refuses all texts written under the former
// number unless Deserialize learns to take both.
constexpr std::int64_t kVersion = 1;

// ---- JSON values ------------------------------------------------------------

struct JsonMember;

// One node of the tree. Only the fields that belong to its kind are filled and the rest keep their
// defaults, so check kind (Expect does) before using them.
struct Json {
    enum Kind { NUL, BOOLEAN, NUMBER, STRING, ARRAY, OBJECT };
    Kind kind = NUL;
    bool boolean = false;
    std::string text; // NUMBER: the literal as written; STRING: UTF-8
    std::vector<Json> items;
    // In text order, keys unique. A member is a struct of its own, declared
    // apart: a std::pair holding Json may not be named inside Json.
    std::vector<JsonMember> members;

    const Json* Find(std::string_view key) const;
};

struct JsonMember {
    std::string name;
    Json value;
};

// A linear scan, null when the key is absent or the node is not an object. The pointer leads into
// members, so adding a member may invalidate it.
const Json* Json::Find(std::string_view key) const
{
    for (const auto& [name, value] : members)
        if (name == key)
            return &value;
    return nullptr;
}

// The article is part of each name because Expect builds sentences from two of them, as in "the
// links is a string, not an array".
const char* KindName(Json::Kind kind)
{
    switch (kind) {
    case Json::NUL: return "null";
    case Json::BOOLEAN: return "a boolean";
    case Json::NUMBER: return "a number";
    case Json::STRING: return "a string";
    case Json::ARRAY: return "an array";
    case Json::OBJECT: return "an object";
    }
    return "a value";
}

// Being noreturn, it lets ReadTransformValue end without a return and ReadHex4 leave its digit
// unset in the failing branch.
[[noreturn]] void Fail(const std::string& what)
{
    throw std::runtime_error("transform chain: " + what);
}

// Recursive descent over one cursor, m_pos. Each Read method starts with the cursor on the first
// character of its piece and leaves it just past the last; skipping the space around a piece is
// the caller's task. The text is only viewed and must outlive the reader, while the tree owns
// copies of its strings.
class Reader {
public:
    explicit Reader(std::string_view text) : m_text(text) {}

    // Good for one call, since the cursor is not rewound. A value of any kind may stand at the
    // top; Deserialize insists on an object. For "{} x" the value ends at offset 2, the space is
    // skipped and the x is refused at offset 3.
    Json ReadDocument()
    {
        SkipSpace();
        Json value = ReadValue(0);
        SkipSpace();
        if (m_pos != m_text.size())
            FailAt("unexpected text after the end");
        return value;
    }

private:
    // The offset counts bytes from 0 and tells where the cursor stood when the fault was noticed,
    // which may lie past its cause: a duplicate key is reported after its closing quote.
    [[noreturn]] void FailAt(const std::string& what) const
    {
        Fail(what + " at offset " + std::to_string(m_pos));
    }

    void SkipSpace()
    {
        while (m_pos < m_text.size() &&
               (m_text[m_pos] == ' ' || m_text[m_pos] == '\t' || m_text[m_pos] == '\n' || m_text[m_pos] == '\r'))
            ++m_pos;
    }

    // Moves the cursor only on a match. Near the end substr yields a shorter piece, which simply
    // compares unequal. What follows the word is not looked at: in "truex" the x is left for the
    // caller to refuse.
    bool Consume(std::string_view word)
    {
        if (m_text.substr(m_pos, word.size()) != word)
            return false;
        m_pos += word.size();
        return true;
    }

    Json ReadValue(int depth)
    {
        if (m_pos >= m_text.size())
            FailAt("unexpected end of text");
        Json value;
        const char c = m_text[m_pos];
        if (c == '{' || c == '[') {
            // The depth is the number of containers already open, so 32 nested brackets pass and
            // the 33rd, met at depth 32, is refused before recursing. This bounds the use of the
            // call stack. A chain itself needs five levels: document, links, link, values, value.
            if (depth >= kMaxDepth)
                FailAt("nesting deeper than " + std::to_string(kMaxDepth) + " levels");
            if (c == '{')
                ReadObject(value, depth + 1);
            else
                ReadArray(value, depth + 1);
        } else if (c == '"') {
            value.kind = Json::STRING;
            value.text = ReadString();
        } else if (c == '-' || (c >= '0' && c <= '9')) {
            value.kind = Json::NUMBER;
            // Kept as written: going through a double would round large integers, such as
            // 9007199254740993 to 9007199254740992.
            value.text = ReadNumber();
        } else if (Consume("true")) {
            value.kind = Json::BOOLEAN;
            value.boolean = true;
        } else if (Consume("false")) {
            value.kind = Json::BOOLEAN;
        } else if (Consume("null")) {
            value.kind = Json::NUL;
        } else {
            FailAt("unexpected character");
        }
        return value;
    }

    void ReadObject(Json& value, int depth)
    {
        value.kind = Json::OBJECT;
        ++m_pos; // '{'
        SkipSpace();
        // The empty object is settled before the loop, which demands a key on every round. That
        // demand also refuses a trailing comma, as in {"a": 1,}.
        if (m_pos < m_text.size() && m_text[m_pos] == '}') {
            ++m_pos;
            return;
        }
        while (true) {
            SkipSpace();
            if (m_pos >= m_text.size() || m_text[m_pos] != '"')
                FailAt("expected a key");
            std::string key = ReadString();
            if (value.Find(key))
                FailAt("duplicate key \"" + key + "\"");
            SkipSpace();
            if (m_pos >= m_text.size() || m_text[m_pos] != ':')
                FailAt("expected ':'");
            ++m_pos;
            SkipSpace();
            Json member = ReadValue(depth);
            value.members.push_back({std::move(key), std::move(member)});
            SkipSpace();
            if (m_pos < m_text.size() && m_text[m_pos] == ',') {
                ++m_pos;
                continue;
            }
            if (m_pos < m_text.size() && m_text[m_pos] == '}') {
                ++m_pos;
                return;
            }
            FailAt("expected ',' or '}'");
        }
    }

    void ReadArray(Json& value, int depth)
    {
        value.kind = Json::ARRAY;
        ++m_pos; // '['
        SkipSpace();
        if (m_pos < m_text.size() && m_text[m_pos] == ']') {
            ++m_pos;
            return;
        }
        while (true) {
            SkipSpace();
            // After a comma a value must follow: for [1,] ReadValue meets the ']' and fails.
            value.items.push_back(ReadValue(depth));
            SkipSpace();
            if (m_pos < m_text.size() && m_text[m_pos] == ',') {
                ++m_pos;
                continue;
            }
            if (m_pos < m_text.size() && m_text[m_pos] == ']') {
                ++m_pos;
                return;
            }
            FailAt("expected ',' or ']'");
        }
    }

    // -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
    std::string ReadNumber()
    {
        const std::size_t start = m_pos;
        const auto digits = [this] {
            const std::size_t from = m_pos;
            while (m_pos < m_text.size() && m_text[m_pos] >= '0' && m_text[m_pos] <= '9')
                ++m_pos;
            return m_pos - from;
        };
        // No bounds check is needed, as ReadValue has already seen a '-' or a digit here.
        if (m_text[m_pos] == '-')
            ++m_pos;
        // A leading zero ends the integer part. Of "012" only "0" is taken, and the caller then
        // refuses the 1.
        if (m_pos < m_text.size() && m_text[m_pos] == '0')
            ++m_pos;
        else if (digits() == 0)
            FailAt("malformed number");
        if (m_pos < m_text.size() && m_text[m_pos] == '.') {
            ++m_pos;
            if (digits() == 0)
                FailAt("malformed number");
        }
        if (m_pos < m_text.size() && (m_text[m_pos] == 'e' || m_text[m_pos] == 'E')) {
            ++m_pos;
            if (m_pos < m_text.size() && (m_text[m_pos] == '+' || m_text[m_pos] == '-'))
                ++m_pos;
            if (digits() == 0)
                FailAt("malformed number");
        }
        return std::string(m_text.substr(start, m_pos - start));
    }

    unsigned ReadHex4()
    {
        // The cursor is never past the end, so the subtraction cannot wrap.
        if (m_text.size() - m_pos < 4)
            FailAt("truncated \\u escape");
        unsigned value = 0;
        for (int i = 0; i < 4; ++i) {
            const char c = m_text[m_pos++];
            unsigned digit;
            if (c >= '0' && c <= '9')
                digit = static_cast<unsigned>(c - '0');
            else if (c >= 'a' && c <= 'f')
                digit = static_cast<unsigned>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F')
                digit = static_cast<unsigned>(c - 'A' + 10);
            else
                FailAt("malformed \\u escape");
            // For "00e9" the value goes 0, 0, 14, 233, which is 0xE9.
            value = value * 16 + digit;
        }
        return value;
    }

    // Expects a code point up to 0x10FFFF that is no surrogate, which ReadString ensures. 0xE9
    // takes the two-byte branch and gives C3 A9; 0x20AC takes the three-byte one and gives E2 82
    // AC.
    static void AppendUtf8(std::string& out, unsigned cp)
    {
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }

    // A string starting at the opening quote, as UTF-8.
    std::string ReadString()
    {
        ++m_pos; // '"'
        std::string out;
        std::size_t rawStart = m_pos; // raw bytes are validated when flushed
        // Copies the stretch since the last escape. Checking stretch by stretch is enough: the
        // bytes of a multi-byte character are all 0x80 or above, so a quote or backslash never
        // falls inside a valid one.
        const auto flushRaw = [&] {
            const std::string_view raw = m_text.substr(rawStart, m_pos - rawStart);
            if (!IsUtf8(reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size()))
                FailAt("text that is not UTF-8");
            out.append(raw);
        };
        while (true) {
            if (m_pos >= m_text.size())
                FailAt("unterminated string");
            // Unsigned, because where char is signed the bytes from 0x80 up would be negative and
            // be taken for control characters below.
            const auto c = static_cast<unsigned char>(m_text[m_pos]);
            if (c == '"') {
                flushRaw();
                ++m_pos;
                return out;
            }
            if (c < 0x20)
                FailAt("control character in a string");
            if (c != '\\') {
                ++m_pos;
                continue;
            }
            // The text before the backslash must go out before the decoded character, or the two
            // would change places.
            flushRaw();
            ++m_pos;
            if (m_pos >= m_text.size())
                FailAt("unterminated string");
            const char e = m_text[m_pos++];
            switch (e) {
            case '"': out += '"'; break;
            case '\\': out += '\\'; break;
            case '/': out += '/'; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'u': {
                unsigned cp = ReadHex4();
                // A low surrogate is valid only as the second half of a pair, and that half is
                // consumed further down, so one met here stands alone.
                if (cp >= 0xDC00 && cp <= 0xDFFF)
                    FailAt("lone low surrogate");
                if (cp >= 0xD800 && cp <= 0xDBFF) {
                    if (!Consume("\\u"))
                        FailAt("lone high surrogate");
                    const unsigned low = ReadHex4();
                    if (low < 0xDC00 || low > 0xDFFF)
                        FailAt("lone high surrogate");
                    // Each half carries ten bits. D83D and DE00 give 0x10000 + (0x3D << 10) +
                    // 0x200 = 0x1F600.
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                }
                AppendUtf8(out, cp);
                break;
            }
            default: FailAt("unknown escape");
            }
            // The next raw stretch starts after the escape; otherwise its source characters would
            // be copied as well.
            rawStart = m_pos;
        }
    }

    std::string_view m_text;
    std::size_t m_pos = 0;
};

// ---- writing ------------------------------------------------------------------

void WriteString(std::string& out, std::string_view utf8, const char* what)
{
    // Checked before anything is appended, because bytes from 0x80 up are copied unchanged below
    // and the reader refuses text that is not UTF-8.
    if (!IsUtf8(reinterpret_cast<const std::uint8_t*>(utf8.data()), utf8.size()))
        Fail(std::string(what) + " is not UTF-8");
    static const char* const kHex = "0123456789abcdef";
    out += '"';
    for (const char ch : utf8) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
            if (c < 0x20) {
                out += "\\u00";
                out += kHex[c >> 4];
                out += kHex[c & 15];
            } else {
                out += ch;
            }
        }
    }
    out += '"';
}

// Each value becomes an object whose single key names its kind, so the float 1 and the integer 1
// stay apart as {"float": 1} and {"int": 1}. The case numbers follow the order of alternatives in
// TransformValue; reordering those would make std::get throw here.
void WriteValue(std::string& out, const TransformValue& value)
{
    static const char* const kHex = "0123456789abcdef";
    switch (value.index()) {
    case 0: out += std::get<bool>(value) ? "{\"bool\": true}" : "{\"bool\": false}"; break;
    case 1: {
        const float f = std::get<float>(value);
        // JSON has no infinity or NaN, and Reader would refuse the words to_chars writes for them.
        if (!std::isfinite(f))
            Fail("a float value is not finite");
        // The shortest text that reads back as the same float.
        char buffer[64];
        const auto result = std::to_chars(buffer, buffer + sizeof buffer, f);
        out += "{\"float\": ";
        // to_chars adds no terminating zero, so the end comes from result.ptr.
        out.append(buffer, result.ptr);
        out += '}';
        break;
    }
    case 2: out += "{\"int\": " + std::to_string(std::get<std::int64_t>(value)) + "}"; break;
    case 3:
        out += "{\"bytes\": \"";
        // Two digits for each byte, 0x0A as "0a", so that the reader can take them in pairs.
        for (const std::uint8_t b : std::get<std::vector<std::uint8_t>>(value)) {
            out += kHex[b >> 4];
            out += kHex[b & 15];
        }
        out += "\"}";
        break;
    case 4: {
        std::string utf8;
        if (!TryConvertToUtf8(std::get<std::wstring>(value), utf8))
            Fail("a text value holds a character that is not a Unicode scalar value (a lone surrogate?)");
        out += "{\"text\": ";
        WriteString(out, utf8, "a text value");
        out += '}';
        break;
    }
    }
}

// ---- reading the chain --------------------------------------------------------

const Json& Expect(const Json* value, Json::Kind kind, const std::string& what)
{
    // Find's null is accepted as the argument, so one call covers both a missing key and a wrong
    // kind. The reference returned leads into the tree and lives only as long as it does.
    if (!value)
        Fail(what + " is missing");
    if (value->kind != kind)
        Fail(what + " is " + KindName(value->kind) + ", not " + KindName(kind));
    return *value;
}

// Catches extra keys only; missing ones are left to Expect. Without it a misspelt "disabled" would
// be ignored and the link would run.
void OnlyKeys(const Json& object, std::initializer_list<std::string_view> keys, const std::string& what)
{
    for (const auto& [name, value] : object.members) {
        bool known = false;
        for (const auto key : keys)
            known = known || key == name;
        if (!known)
            Fail(what + " has an unknown key \"" + name + "\"");
    }
}

std::int64_t ReadInteger(const Json& number, const std::string& what)
{
    std::int64_t v = 0;
    const char* begin = number.text.data();
    const char* end = begin + number.text.size();
    const auto result = std::from_chars(begin, end, v);
    if (result.ec == std::errc::result_out_of_range)
        Fail(what + " " + number.text + " does not fit 64 bits");
    // from_chars stops at the first character that is no part of an integer: "1.5" and "1e3" both
    // read as 1 with text left over, and are refused here.
    if (result.ec != std::errc() || result.ptr != end)
        Fail(what + " " + number.text + " is not an integer");
    return v;
}

TransformValue ReadTransformValue(const Json& value, const std::string& what)
{
    // The key decides the type, so with none or several the kind would be unclear. It also makes
    // front() below valid.
    if (value.kind != Json::OBJECT || value.members.size() != 1)
        Fail(what + " is not an object of one key");
    const auto& [key, item] = value.members.front();
    if (key == "bool")
        return Expect(&item, Json::BOOLEAN, what).boolean;
    if (key == "int")
        return ReadInteger(Expect(&item, Json::NUMBER, what), what);
    if (key == "float") {
        const std::string& text = Expect(&item, Json::NUMBER, what).text;
        float f = 0;
        const auto result = std::from_chars(text.data(), text.data() + text.size(), f);
        // A literal may be sound JSON and still not fit: 1e39 is above the largest float and is
        // refused rather than turned into infinity.
        if (result.ec != std::errc() || result.ptr != text.data() + text.size() || !std::isfinite(f))
            Fail(what + " " + text + " is not a float");
        return f;
    }
    if (key == "bytes") {
        const std::string& hex = Expect(&item, Json::STRING, what).text;
        // Must come before the loop below, which reads hex[i + 1] for each pair.
        if (hex.size() % 2 != 0)
            Fail(what + " has an odd number of hex digits");
        const auto digit = [&](char c) {
            if (c >= '0' && c <= '9')
                return c - '0';
            if (c >= 'a' && c <= 'f')
                return c - 'a' + 10;
            Fail(what + " holds a character that is not a lower-case hex digit");
        };
        std::vector<std::uint8_t> bytes;
        bytes.reserve(hex.size() / 2);
        // For "0aff" the pairs give 0 * 16 + 10 = 10 and 15 * 16 + 15 = 255.
        for (std::size_t i = 0; i < hex.size(); i += 2)
            bytes.push_back(static_cast<std::uint8_t>(digit(hex[i]) * 16 + digit(hex[i + 1])));
        return bytes;
    }
    if (key == "text") {
        std::wstring text;
        if (!TryConvertFromUtf8(Expect(&item, Json::STRING, what).text, text))
            Fail(what + " is not UTF-8");
        return text;
    }
    Fail(what + " is of an unknown kind \"" + key + "\"");
}

} // namespace

std::string TransformChain::Serialize() const
{
    std::string out = "{\"version\": " + std::to_string(kVersion) + ", \"links\": [";
    for (std::size_t i = 0; i < m_links.size(); ++i) {
        const Link& link = m_links[i];
        if (i)
            out += ", ";
        out += "{\"name\": ";
        WriteString(out, link.name, "a transform name");
        // Written only when set; the reader takes the key as optional for this reason.
        if (link.disabled)
            out += ", \"disabled\": true";
        out += ", \"values\": [";
        for (std::size_t v = 0; v < link.values.size(); ++v) {
            if (v)
                out += ", ";
            WriteValue(out, link.values[v]);
        }
        out += "]}";
    }
    out += "]}";
    return out;
}

TransformChain TransformChain::Deserialize(const std::string& text)
{
    // Has to stay alive to the end of the method: the links and values below are references into
    // it.
    const Json document = Reader(text).ReadDocument();
    Expect(&document, Json::OBJECT, "the chain");
    OnlyKeys(document, {"version", "links"}, "the chain");
    const std::int64_t version = ReadInteger(Expect(document.Find("version"), Json::NUMBER, "the version"),
                                             "the version");
    if (version != kVersion)
        Fail("unsupported version " + std::to_string(version));
    const Json& links = Expect(document.Find("links"), Json::ARRAY, "the links");
    // Refused before any link is built.
    if (links.items.size() > kMaxLinks)
        Fail(std::to_string(links.items.size()) + " links, more than the " + std::to_string(kMaxLinks) +
             " a chain may have");

    TransformChain chain;
    for (std::size_t i = 0; i < links.items.size(); ++i) {
        // Counted from 1 for messages, such as "link 2, value 1 is not an object of one key".
        const std::string what = "link " + std::to_string(i + 1);
        const Json& link = Expect(&links.items[i], Json::OBJECT, what);
        OnlyKeys(link, {"name", "disabled", "values"}, what);
        Link out;
        // Only the shape is checked here. Whether such a transform exists, and whether the values
        // suit its parameters, is found out by Transformer::Transform when the chain runs.
        out.name = Expect(link.Find("name"), Json::STRING, what + ": its name").text;
        // Without the key the link keeps the default of Link.
        if (const Json* disabled = link.Find("disabled"))
            out.disabled = Expect(disabled, Json::BOOLEAN, what + ": its switch").boolean;
        const Json& values = Expect(link.Find("values"), Json::ARRAY, what + ": its values");
        for (std::size_t v = 0; v < values.items.size(); ++v)
            out.values.push_back(ReadTransformValue(values.items[v], what + ", value " + std::to_string(v + 1)));
        chain.m_links.push_back(std::move(out));
    }
    return chain;
}

} // namespace zefra
