#include "engine/types/cparse.h"

#include "engine/core/structure.h"
#include "engine/types/cfields.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <stdexcept>
#include <unordered_map>

namespace zefra::ctypes {

namespace {

// Guards against hostile headers: how deep parsing may recurse, how deep
// types may nest (the field graph the views walk), how many tokens macro
// expansion may make, and how large a type may be.
constexpr int kMaxRecursion = 200;
constexpr int kMaxTypeDepth = 32;
constexpr std::size_t kMaxTokens = std::size_t{1} << 20;
constexpr std::uint64_t kMaxTypeSize = std::uint64_t{1} << 40;

class Failure {
public:
    explicit Failure(std::string file) : m_file(std::move(file)) {}
    [[noreturn]] void operator()(int line, const std::string& reason) const
    {
        throw std::runtime_error(m_file + ":" + std::to_string(line) + ": " + reason);
    }

private:
    std::string m_file;
};

// ---------------------------------------------------------------- tokens

enum class Kind { End, Ident, Number, Char, String, Punct, Pragma };

struct Token {
    Kind kind = Kind::End;
    std::string text;
    int line = 0;
    // Lines joined by a backslash or a comment are one logical line.
    int logical = 0;
    // Whitespace (or a line start) before the token.
    bool space = false;
    std::uint64_t value = 0;
};

bool Is(const Token& t, const char* punct)
{
    return t.kind == Kind::Punct && t.text == punct;
}

bool IsIdent(const Token& t, const char* name)
{
    return t.kind == Kind::Ident && t.text == name;
}

bool IdentStart(char c)
{
    return std::isalpha(static_cast<unsigned char>(c)) || c == '_';
}

bool IdentChar(char c)
{
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
}

// The value of the escape sequence or character at s[i] (s[i - 1] is the
// opening quote or an earlier character); advances i past it.
std::uint64_t CharValue(const std::string& s, std::size_t& i, int line, const Failure& fail)
{
    if (s[i] != '\\')
        return static_cast<unsigned char>(s[i++]);
    ++i;
    if (i >= s.size())
        fail(line, "unterminated character constant");
    const char c = s[i++];
    switch (c) {
    case 'n': return '\n';
    case 't': return '\t';
    case 'r': return '\r';
    case 'a': return '\a';
    case 'b': return '\b';
    case 'f': return '\f';
    case 'v': return '\v';
    case '\\': case '\'': case '"': case '?': return static_cast<unsigned char>(c);
    case 'x': {
        std::uint64_t v = 0;
        std::size_t digits = 0;
        while (i < s.size() && std::isxdigit(static_cast<unsigned char>(s[i]))) {
            const char d = static_cast<char>(std::tolower(static_cast<unsigned char>(s[i++])));
            v = (v * 16 + static_cast<std::uint64_t>(d <= '9' ? d - '0' : d - 'a' + 10)) & 0xFF;
            ++digits;
        }
        if (digits == 0)
            fail(line, "\\x used with no following hex digits");
        return v;
    }
    default:
        if (c >= '0' && c <= '7') {
            std::uint64_t v = static_cast<std::uint64_t>(c - '0');
            for (int k = 0; k < 2 && i < s.size() && s[i] >= '0' && s[i] <= '7'; ++k)
                v = v * 8 + static_cast<std::uint64_t>(s[i++] - '0');
            return v & 0xFF;
        }
        fail(line, std::string("unknown escape sequence '\\") + c + "'");
    }
}

// A character constant at s[i]: its value in `t`, i past it; false (i
// unchanged) when the quote opens none.
bool CharConstant(const std::string& s, std::size_t& i, Token& t, const Failure& fail)
{
    std::size_t j = i + 1;
    if (j >= s.size() || s[j] == '\'' || s[j] == '\n')
        return false;
    const std::uint64_t v = CharValue(s, j, t.line, fail);
    if (j >= s.size() || s[j] != '\'')
        return false;
    i = j + 1;
    // A plain char is signed.
    t.value = v >= 0x80 ? v - 0x100 : v;
    t.kind = Kind::Char;
    return true;
}

std::vector<Token> Lex(const std::string& s, const Failure& fail)
{
    static const char* const kPuncts[] = {"...", "<<", ">>", "<=", ">=", "==", "!=", "&&", "||", "##", "->"};
    // A quote without its closing one on the line is a punctuator that no
    // declaration takes: text in a skipped group may hold one.
    static const std::string kSingle = "{}()[];,:*=+-/%&|^~!<>?.#'\"";
    std::vector<Token> tokens;
    std::size_t i = 0;
    int line = 1;
    int logical = 0;
    bool space = true;
    // The end of the line at `at`, looked up once a line.
    std::size_t lineEnd = 0;
    auto LineEnd = [&](std::size_t at) {
        if (lineEnd <= at)
            lineEnd = std::min(s.find('\n', at), s.size());
        return lineEnd;
    };
    while (i < s.size()) {
        const char c = s[i];
        if (c == '\n') {
            ++line;
            ++logical;
            space = true;
            ++i;
            continue;
        }
        if (c == '\\' && (s.compare(i, 2, "\\\n") == 0 || s.compare(i, 3, "\\\r\n") == 0)) {
            i += s[i + 1] == '\n' ? 2 : 3;
            ++line;
            space = true;
            continue;
        }
        if (c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v') {
            ++i;
            space = true;
            continue;
        }
        if (s.compare(i, 2, "//") == 0) {
            while (i < s.size() && s[i] != '\n')
                ++i;
            space = true;
            continue;
        }
        if (s.compare(i, 2, "/*") == 0) {
            const std::size_t end = s.find("*/", i + 2);
            if (end == std::string::npos)
                fail(line, "unterminated comment");
            line += static_cast<int>(std::count(s.begin() + static_cast<std::ptrdiff_t>(i),
                                                s.begin() + static_cast<std::ptrdiff_t>(end), '\n'));
            i = end + 2;
            space = true;
            continue;
        }
        Token t;
        t.line = line;
        t.logical = logical;
        t.space = space;
        space = false;
        const std::size_t start = i;
        if (IdentStart(c)) {
            while (i < s.size() && IdentChar(s[i]))
                ++i;
            t.kind = Kind::Ident;
        } else if (std::isdigit(static_cast<unsigned char>(c)) ||
                   (c == '.' && i + 1 < s.size() && std::isdigit(static_cast<unsigned char>(s[i + 1])))) {
            while (i < s.size()) {
                if ((s[i] == '+' || s[i] == '-') && std::strchr("eEpP", s[i - 1]) != nullptr)
                    ++i;
                else if (IdentChar(s[i]) || s[i] == '.')
                    ++i;
                else
                    break;
            }
            t.kind = Kind::Number;
        } else if (c == '"' && s.find('"', i + 1) < LineEnd(i)) {
            ++i;
            while (i < s.size() && s[i] != '"' && s[i] != '\n')
                i += s[i] == '\\' && i + 1 < s.size() && s[i + 1] != '\n' ? 2 : 1;
            if (i >= s.size() || s[i] != '"')
                fail(line, "unterminated string");
            ++i;
            t.kind = Kind::String;
        } else if (c == '\'' && CharConstant(s, i, t, fail)) {
            // Read whole by CharConstant.
        } else {
            t.kind = Kind::Punct;
            for (const char* p : kPuncts) {
                if (s.compare(i, std::strlen(p), p) == 0) {
                    i += std::strlen(p);
                    break;
                }
            }
            if (i == start) {
                if (kSingle.find(c) == std::string::npos) {
                    if (std::isprint(static_cast<unsigned char>(c)))
                        fail(line, std::string("unexpected character '") + c + "'");
                    char hex[8];
                    std::snprintf(hex, sizeof hex, "0x%02X", static_cast<unsigned>(static_cast<unsigned char>(c)));
                    fail(line, std::string("unexpected byte ") + hex);
                }
                ++i;
            }
        }
        t.text = s.substr(start, i - start);
        tokens.push_back(std::move(t));
        if (tokens.size() > kMaxTokens)
            fail(line, "too many tokens");
    }
    Token end;
    end.line = line;
    end.logical = logical + 1;
    tokens.push_back(end);
    return tokens;
}

// ---------------------------------------------------------------- constant expressions

struct Value {
    std::uint64_t v = 0;
    bool isUnsigned = false;

    bool IsNegative() const { return !isUnsigned && static_cast<std::int64_t>(v) < 0; }
};

Value ParseNumber(const Token& t, const Failure& fail)
{
    if (t.kind == Kind::Char)
        return Value{t.value, false};
    const std::string& s = t.text;
    std::size_t i = 0;
    unsigned base = 10;
    if (s.size() > 1 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        base = 16;
        i = 2;
    } else if (s[0] == '0') {
        base = 8;
    }
    std::uint64_t v = 0;
    std::size_t digits = 0;
    for (; i < s.size(); ++i) {
        const int c = std::tolower(static_cast<unsigned char>(s[i]));
        unsigned d;
        if (c >= '0' && c <= '9')
            d = static_cast<unsigned>(c - '0');
        else if (base == 16 && c >= 'a' && c <= 'f')
            d = static_cast<unsigned>(c - 'a' + 10);
        else
            break;
        if (d >= base)
            fail(t.line, "invalid digit in constant '" + s + "'");
        if (v > (~std::uint64_t{0} - d) / base)
            fail(t.line, "integer constant '" + s + "' is too large");
        v = v * base + d;
        ++digits;
    }
    if (digits == 0 && base == 16)
        fail(t.line, "invalid integer constant '" + s + "'");
    std::string suffix = s.substr(i);
    std::transform(suffix.begin(), suffix.end(), suffix.begin(), [](char c) { return char(std::tolower(c)); });
    static const std::set<std::string> kSuffixes = {"", "u", "l", "ul", "lu", "ll", "ull", "llu"};
    if (!kSuffixes.count(suffix)) {
        if (suffix.find_first_of(".ep") != std::string::npos && base != 16)
            fail(t.line, "floating constants are not supported: '" + s + "'");
        fail(t.line, "invalid integer constant '" + s + "'");
    }
    const bool isUnsigned = suffix.find('u') != std::string::npos || v > std::uint64_t(INT64_MAX);
    return Value{v, isUnsigned};
}

// Where an expression's tokens come from and what its names mean.
class ExprSource {
public:
    virtual ~ExprSource() = default;
    virtual const Token& Peek() = 0;
    virtual Token Next() = 0;
    virtual Value Identifier(const Token& t) = 0;
    // `sizeof` has been read; reads "(type)".
    virtual Value SizeOf(const Token& at) = 0;
};

class Evaluator {
public:
    // `depth` counts the recursion of the caller too: expressions within
    // declarations within expressions stay within one bound.
    Evaluator(ExprSource& source, const Failure& fail, int& depth) : m_source(source), m_fail(fail), m_depth(depth)
    {
    }

    Value Expression() { return Binary(0); }

private:
    // Binary operators by precedence level, loosest first.
    static int Level(const Token& t)
    {
        if (t.kind != Kind::Punct)
            return -1;
        static const std::map<std::string, int> kLevels = {
            {"||", 0}, {"&&", 1}, {"|", 2},  {"^", 3},  {"&", 4},  {"==", 5}, {"!=", 5}, {"<", 6},  {">", 6},
            {"<=", 6}, {">=", 6}, {"<<", 7}, {">>", 7}, {"+", 8},  {"-", 8},  {"*", 9},  {"/", 9},  {"%", 9}};
        const auto it = kLevels.find(t.text);
        return it == kLevels.end() ? -1 : it->second;
    }

    Value Binary(int level)
    {
        if (level > 9)
            return Unary();
        Value left = Binary(level + 1);
        while (Level(m_source.Peek()) == level) {
            const Token op = m_source.Next();
            const Value right = Binary(level + 1);
            left = Apply(op, left, right);
        }
        return left;
    }

    Value Apply(const Token& op, Value a, Value b)
    {
        const std::string& o = op.text;
        const bool u = a.isUnsigned || b.isUnsigned;
        const auto sa = static_cast<std::int64_t>(a.v);
        const auto sb = static_cast<std::int64_t>(b.v);
        if (o == "||")
            return Value{(a.v != 0 || b.v != 0) ? 1u : 0u, false};
        if (o == "&&")
            return Value{(a.v != 0 && b.v != 0) ? 1u : 0u, false};
        if (o == "|")
            return Value{a.v | b.v, u};
        if (o == "^")
            return Value{a.v ^ b.v, u};
        if (o == "&")
            return Value{a.v & b.v, u};
        if (o == "==")
            return Value{a.v == b.v ? 1u : 0u, false};
        if (o == "!=")
            return Value{a.v != b.v ? 1u : 0u, false};
        if (o == "<" || o == ">" || o == "<=" || o == ">=") {
            const bool less = u ? a.v < b.v : sa < sb;
            const bool greater = u ? a.v > b.v : sa > sb;
            const bool r = o == "<" ? less : o == ">" ? greater : o == "<=" ? !greater : !less;
            return Value{r ? 1u : 0u, false};
        }
        if (o == "<<" || o == ">>") {
            if (b.IsNegative() || b.v >= 64)
                m_fail(op.line, "shift count out of range");
            if (o == "<<")
                return Value{a.v << b.v, a.isUnsigned};
            if (a.isUnsigned)
                return Value{a.v >> b.v, true};
            return Value{static_cast<std::uint64_t>(sa >> sb), false};
        }
        if (o == "+")
            return Value{a.v + b.v, u};
        if (o == "-")
            return Value{a.v - b.v, u};
        if (o == "*")
            return Value{a.v * b.v, u};
        // "/" and "%"
        if (b.v == 0)
            m_fail(op.line, "division by zero");
        if (u)
            return Value{o == "/" ? a.v / b.v : a.v % b.v, true};
        if (sa == INT64_MIN && sb == -1)
            return Value{o == "/" ? a.v : 0u, false};
        return Value{static_cast<std::uint64_t>(o == "/" ? sa / sb : sa % sb), false};
    }

    Value Unary()
    {
        const Token& t = m_source.Peek();
        if (++m_depth > kMaxRecursion)
            m_fail(t.line, "expression nested too deeply");
        Value r;
        if (Is(t, "-") || Is(t, "+") || Is(t, "~") || Is(t, "!")) {
            const Token op = m_source.Next();
            const Value v = Unary();
            if (op.text == "-")
                r = Value{0 - v.v, v.isUnsigned};
            else if (op.text == "+")
                r = v;
            else if (op.text == "~")
                r = Value{~v.v, v.isUnsigned};
            else
                r = Value{v.v == 0 ? 1u : 0u, false};
        } else {
            r = Primary();
        }
        --m_depth;
        return r;
    }

    Value Primary()
    {
        const Token t = m_source.Next();
        if (t.kind == Kind::Number || t.kind == Kind::Char)
            return ParseNumber(t, m_fail);
        if (Is(t, "(")) {
            const Value v = Expression();
            if (!Is(m_source.Peek(), ")"))
                m_fail(m_source.Peek().line, "expected ')' in expression");
            m_source.Next();
            return v;
        }
        if (IsIdent(t, "sizeof"))
            return m_source.SizeOf(t);
        if (t.kind == Kind::Ident)
            return m_source.Identifier(t);
        if (t.kind == Kind::End)
            m_fail(t.line, "expected an expression");
        m_fail(t.line, "expected an expression before '" + t.text + "'");
    }

    ExprSource& m_source;
    const Failure& m_fail;
    int& m_depth;
};

// ---------------------------------------------------------------- preprocessor

class Preprocessor {
public:
    explicit Preprocessor(const Failure& fail) : m_fail(fail) {}

    std::vector<Token> Run(const std::vector<Token>& tokens)
    {
        std::size_t i = 0;
        while (tokens[i].kind != Kind::End) {
            const int logical = tokens[i].logical;
            std::size_t j = i;
            while (tokens[j].kind != Kind::End && tokens[j].logical == logical)
                ++j;
            if (Is(tokens[i], "#")) {
                Directive(tokens[i].line, std::vector<Token>(tokens.begin() + std::ptrdiff_t(i + 1),
                                                             tokens.begin() + std::ptrdiff_t(j)));
            } else if (Active()) {
                for (std::size_t k = i; k < j; ++k)
                    Expand(tokens[k], tokens[k].line, m_out, 0);
            }
            i = j;
        }
        if (!m_conds.empty())
            m_fail(m_conds.back().line, "unterminated #" + m_conds.back().directive);
        Token end = tokens[i];
        m_out.push_back(end);
        return std::move(m_out);
    }

private:
    struct Cond {
        std::string directive;
        int line = 0;
        bool parentActive = true;
        bool active = false;
        bool taken = false;
        bool sawElse = false;
    };

    // Expression tokens of a directive, read by the evaluator.
    class DirectiveSource : public ExprSource {
    public:
        DirectiveSource(std::vector<Token> tokens, int line, const Failure& fail)
            : m_tokens(std::move(tokens)), m_fail(fail)
        {
            Token end;
            end.line = line;
            m_tokens.push_back(end);
        }
        const Token& Peek() override { return m_tokens[m_pos]; }
        Token Next() override { return m_pos + 1 < m_tokens.size() ? m_tokens[m_pos++] : m_tokens[m_pos]; }
        // Names left after expansion are 0, as in C.
        Value Identifier(const Token&) override { return Value{}; }
        Value SizeOf(const Token& at) override { m_fail(at.line, "sizeof cannot be used in a directive"); }
        bool AtEnd() const { return m_tokens[m_pos].kind == Kind::End; }

    private:
        std::vector<Token> m_tokens;
        std::size_t m_pos = 0;
        const Failure& m_fail;
    };

    bool Active() const { return m_conds.empty() || m_conds.back().active; }

    void Expand(const Token& t, int line, std::vector<Token>& out, int depth)
    {
        if (t.kind == Kind::Ident) {
            const auto it = m_macros.find(t.text);
            if (it != m_macros.end() && !m_expanding.count(t.text)) {
                if (depth > kMaxRecursion)
                    m_fail(line, "macros nested too deeply");
                m_expanding.insert(t.text);
                for (const Token& b : it->second) {
                    Token copy = b;
                    copy.line = line;
                    Expand(copy, line, out, depth + 1);
                }
                m_expanding.erase(t.text);
                return;
            }
        }
        out.push_back(t);
        out.back().line = line;
        if (out.size() > kMaxTokens)
            m_fail(line, "macro expansion too large");
    }

    std::uint64_t Evaluate(const std::vector<Token>& d, std::size_t from, int line, const std::string& directive)
    {
        std::vector<Token> expanded;
        for (std::size_t k = from; k < d.size(); ++k) {
            if (IsIdent(d[k], "defined")) {
                std::size_t n = k + 1;
                const bool paren = n < d.size() && Is(d[n], "(");
                if (paren)
                    ++n;
                if (n >= d.size() || d[n].kind != Kind::Ident)
                    m_fail(line, "operator 'defined' requires a macro name");
                Token v = d[n];
                v.kind = Kind::Number;
                v.text = m_macros.count(d[n].text) ? "1" : "0";
                if (paren && (n + 1 >= d.size() || !Is(d[n + 1], ")")))
                    m_fail(line, "missing ')' after 'defined'");
                expanded.push_back(v);
                k = paren ? n + 1 : n;
                continue;
            }
            Expand(d[k], line, expanded, 0);
        }
        if (expanded.empty())
            m_fail(line, "#" + directive + " with no expression");
        DirectiveSource source(std::move(expanded), line, m_fail);
        int depth = 0;
        Evaluator evaluator(source, m_fail, depth);
        const Value v = evaluator.Expression();
        if (!source.AtEnd())
            m_fail(line, "missing binary operator before '" + source.Peek().text + "'");
        return v.v;
    }

    std::string Name(const std::vector<Token>& d, int line, const std::string& directive)
    {
        if (d.size() < 2 || d[1].kind != Kind::Ident)
            m_fail(line, "no macro name given in #" + directive);
        if (d.size() > 2 && directive != "define")
            m_fail(line, "extra tokens at end of #" + directive);
        return d[1].text;
    }

    void Directive(int line, const std::vector<Token>& d)
    {
        if (d.empty())
            return;
        const std::string name = d[0].kind == Kind::Ident ? d[0].text : std::string();
        if (name == "if" || name == "ifdef" || name == "ifndef") {
            Cond c{name, line, Active()};
            if (c.parentActive) {
                if (name == "if")
                    c.active = Evaluate(d, 1, line, name) != 0;
                else
                    c.active = (m_macros.count(Name(d, line, name)) != 0) == (name == "ifdef");
            }
            c.taken = c.active;
            m_conds.push_back(c);
            return;
        }
        if (name == "elif" || name == "else" || name == "endif") {
            if (m_conds.empty())
                m_fail(line, "#" + name + " without #if");
            Cond& c = m_conds.back();
            if (name == "endif") {
                m_conds.pop_back();
                return;
            }
            if (c.sawElse)
                m_fail(line, "#" + name + " after #else");
            if (name == "else") {
                c.sawElse = true;
                c.active = c.parentActive && !c.taken;
            } else {
                c.active = c.parentActive && !c.taken && Evaluate(d, 1, line, name) != 0;
            }
            c.taken = c.taken || c.active;
            return;
        }
        if (!Active())
            return;
        if (name == "define") {
            const std::string macro = Name(d, line, name);
            if (macro == "defined")
                m_fail(line, "\"defined\" cannot be used as a macro name");
            if (d.size() > 2 && Is(d[2], "(") && !d[2].space)
                m_fail(line, "function-like macros are not supported");
            m_macros[macro] = std::vector<Token>(d.begin() + 2, d.end());
        } else if (name == "undef") {
            m_macros.erase(Name(d, line, name));
        } else if (name == "include") {
            // Each header stands alone: its includes are not read.
        } else if (name == "pragma") {
            if (d.size() > 1 && IsIdent(d[1], "pack"))
                Pack(line, d);
        } else {
            m_fail(line, "unsupported directive #" + (name.empty() ? d[0].text : name));
        }
    }

    // #pragma pack(), (N), (push), (push, N) and (pop) become a token that
    // the parser applies where it stands.
    void Pack(int line, const std::vector<Token>& d)
    {
        auto malformed = [&]() { m_fail(line, "malformed #pragma pack"); };
        if (d.size() < 4 || !Is(d[2], "(") || !Is(d.back(), ")"))
            malformed();
        std::vector<Token> inside(d.begin() + 3, d.end() - 1);
        Token t;
        t.kind = Kind::Pragma;
        t.line = line;
        std::size_t from = 0;
        if (inside.empty()) {
            t.text = "reset";
        } else if (IsIdent(inside[0], "pop")) {
            if (inside.size() != 1)
                malformed();
            t.text = "pop";
        } else if (IsIdent(inside[0], "push")) {
            if (inside.size() == 1) {
                t.text = "push";
            } else {
                if (!Is(inside[1], ","))
                    malformed();
                t.text = "push-set";
                from = 2;
            }
        } else {
            t.text = "set";
        }
        if (t.text == "set" || t.text == "push-set") {
            if (from >= inside.size())
                malformed();
            const std::uint64_t n = Evaluate(inside, from, line, "pragma pack");
            if (n != 1 && n != 2 && n != 4 && n != 8 && n != 16)
                m_fail(line, "alignment must be 1, 2, 4, 8 or 16 in #pragma pack");
            t.value = n;
        }
        m_out.push_back(t);
    }

    const Failure& m_fail;
    std::unordered_map<std::string, std::vector<Token>> m_macros;
    std::set<std::string> m_expanding;
    std::vector<Cond> m_conds;
    std::vector<Token> m_out;
};

// ---------------------------------------------------------------- types

enum class TypeKind { Void, Integer, Float, Bool, Enum, Struct, Union, Pointer, Array };

struct CType;
using TypePtr = std::shared_ptr<CType>;

struct CType {
    TypeKind kind = TypeKind::Void;
    // The tag of a structure, union or enum (empty when anonymous), or the
    // spelling of a basic type.
    std::string name;
    std::uint64_t size = 0;
    std::uint64_t align = 1;
    bool isSigned = false;
    // Plain char (and its typedefs): arrays of it are text.
    bool plainChar = false;
    bool complete = true;
    // Between the braces of its definition.
    bool defining = false;
    // Pointer target or array element.
    TypePtr element;
    // The names of a structure's or union's members, those of anonymous
    // members included, and their lines.
    std::vector<std::pair<std::string, int>> memberNames;
    FieldPtr field;
    int depth = 1;
};

std::string Describe(const CType& t)
{
    switch (t.kind) {
    case TypeKind::Struct: return t.name.empty() ? "anonymous struct" : "struct " + t.name;
    case TypeKind::Union: return t.name.empty() ? "anonymous union" : "union " + t.name;
    case TypeKind::Enum: return t.name.empty() ? "anonymous enum" : "enum " + t.name;
    case TypeKind::Pointer: return "pointer";
    case TypeKind::Array: return "array";
    default: return t.name;
    }
}

FieldPtr IntegerField(std::uint64_t size, bool isSigned)
{
    switch (size) {
    case 1: return isSigned ? FieldPtr(std::make_shared<S8Field>()) : FieldPtr(std::make_shared<U8Field>());
    case 2: return isSigned ? FieldPtr(std::make_shared<S16Field>()) : FieldPtr(std::make_shared<U16Field>());
    case 4: return isSigned ? FieldPtr(std::make_shared<S32Field>()) : FieldPtr(std::make_shared<U32Field>());
    default: return isSigned ? FieldPtr(std::make_shared<S64Field>()) : FieldPtr(std::make_shared<U64Field>());
    }
}

std::uint64_t RoundUp(std::uint64_t v, std::uint64_t align)
{
    return (v + align - 1) / align * align;
}

// The basic types, one object each, so that typedefs of one type compare equal.
class BasicTypes {
public:
    BasicTypes()
    {
        m_void = std::make_shared<CType>();
        m_void->name = "void";
        m_void->complete = false;
        m_bool = Make(TypeKind::Bool, "_Bool", 1, false);
        m_bool->field = std::make_shared<U8Field>();
        m_char = Make(TypeKind::Integer, "char", 1, true);
        m_char->plainChar = true;
        m_float = Make(TypeKind::Float, "float", 4, true);
        m_float->field = std::make_shared<FloatField>();
        m_double = Make(TypeKind::Float, "double", 8, true);
        m_double->field = std::make_shared<DoubleField>();
        static const char* const kNames[2][4] = {{"unsigned char", "unsigned short", "unsigned int", "unsigned long"},
                                                 {"signed char", "short", "int", "long"}};
        for (int s = 0; s < 2; ++s)
            for (int k = 0; k < 4; ++k)
                m_integers[s][k] = Make(TypeKind::Integer, kNames[s][k], std::uint64_t{1} << k, s == 1);
        m_longLong[0] = Make(TypeKind::Integer, "unsigned long long", 8, false);
        m_longLong[1] = Make(TypeKind::Integer, "long long", 8, true);
        m_named = {{"int8_t", Integer(1, true)},    {"uint8_t", Integer(1, false)},   {"int16_t", Integer(2, true)},
                   {"uint16_t", Integer(2, false)}, {"int32_t", Integer(4, true)},    {"uint32_t", Integer(4, false)},
                   {"int64_t", Integer(8, true)},   {"uint64_t", Integer(8, false)},  {"intptr_t", Integer(8, true)},
                   {"uintptr_t", Integer(8, false)}, {"size_t", Integer(8, false)},   {"ssize_t", Integer(8, true)},
                   {"wchar_t", Integer(4, true)},   {"bool", m_bool}};
    }

    TypePtr Void() const { return m_void; }
    TypePtr Bool() const { return m_bool; }
    TypePtr Char() const { return m_char; }
    TypePtr Float() const { return m_float; }
    TypePtr Double() const { return m_double; }
    TypePtr LongLong(bool isSigned) const { return m_longLong[isSigned ? 1 : 0]; }
    TypePtr Integer(std::uint64_t size, bool isSigned) const
    {
        const int k = size == 1 ? 0 : size == 2 ? 1 : size == 4 ? 2 : 3;
        return m_integers[isSigned ? 1 : 0][k];
    }
    // A built-in typedef name (int8_t.. wchar_t, bool), or null.
    TypePtr Named(const std::string& name) const
    {
        const auto it = m_named.find(name);
        return it == m_named.end() ? nullptr : it->second;
    }

private:
    static TypePtr Make(TypeKind kind, const char* name, std::uint64_t size, bool isSigned)
    {
        auto t = std::make_shared<CType>();
        t->kind = kind;
        t->name = name;
        t->size = size;
        t->align = size;
        t->isSigned = isSigned;
        if (kind == TypeKind::Integer)
            t->field = IntegerField(size, isSigned);
        return t;
    }

    TypePtr m_void, m_bool, m_char, m_float, m_double;
    TypePtr m_integers[2][4];
    TypePtr m_longLong[2];
    std::map<std::string, TypePtr> m_named;
};

// ---------------------------------------------------------------- parser

struct MemberDecl {
    std::string name;
    TypePtr type;
    bool bitField = false;
    std::uint64_t width = 0;
    // An anonymous structure or union whose members belong to this one.
    bool anonymous = false;
    int line = 0;
};

// A bit field as laid out: its bits from the start of the structure.
struct PlacedBits {
    std::string name;
    std::uint64_t start = 0;
    std::uint64_t width = 0;
    // GCC began a new storage unit for it (it would have crossed one, or a
    // zero-width bit field came before).
    bool newUnit = false;
    TypePtr type;
};

struct Specifiers {
    TypePtr type;
    bool isTypedef = false;
    // A structure or union without a tag, defined here.
    bool anonymousAggregate = false;
    int line = 0;
};

struct DeclaratorOp {
    bool pointer = false;
    std::uint64_t count = 0;
    int line = 0;
};

class Parser : private ExprSource {
public:
    Parser(std::vector<Token> tokens, const Failure& fail) : m_tokens(std::move(tokens)), m_fail(fail) {}

    std::vector<DefinedType> Run()
    {
        while (Peek().kind != Kind::End) {
            if (Is(Peek(), ";")) {
                Next();
                continue;
            }
            TopLevelDeclaration();
        }
        return Defined();
    }

private:
    // RAII count of the parser's recursion.
    class Depth {
    public:
        Depth(Parser& parser, int line) : m_parser(parser)
        {
            if (++m_parser.m_depth > kMaxRecursion)
                m_parser.m_fail(line, "declarations nested too deeply");
        }
        ~Depth() { --m_parser.m_depth; }
        Depth(const Depth&) = delete;
        Depth& operator=(const Depth&) = delete;

    private:
        Parser& m_parser;
    };

    struct Definition {
        std::string name;
        TypePtr type;
        int line = 0;
    };

    // ---- tokens

    const Token& Peek() override
    {
        while (m_tokens[m_pos].kind == Kind::Pragma)
            ApplyPragma(m_tokens[m_pos++]);
        return m_tokens[m_pos];
    }

    Token Next() override
    {
        const Token& t = Peek();
        if (t.kind == Kind::End)
            return t;
        return m_tokens[m_pos++];
    }

    void Expect(const char* punct)
    {
        const Token& t = Peek();
        if (!Is(t, punct))
            m_fail(t.line, std::string("expected '") + punct + "'" + Before(t));
        Next();
    }

    static std::string Before(const Token& t)
    {
        return t.kind == Kind::End ? " at end of file" : " before '" + t.text + "'";
    }

    void ApplyPragma(const Token& t)
    {
        if (t.text == "reset") {
            m_pack = 0;
        } else if (t.text == "set") {
            m_pack = t.value;
        } else if (t.text == "push" || t.text == "push-set") {
            if (m_packStack.size() > 1024)
                m_fail(t.line, "#pragma pack pushed too often");
            m_packStack.push_back(m_pack);
            if (t.text == "push-set")
                m_pack = t.value;
        } else if (!m_packStack.empty()) {
            // A pop with nothing pushed leaves the packing as it is.
            m_pack = m_packStack.back();
            m_packStack.pop_back();
        }
    }

    // ---- expressions

    Value Identifier(const Token& t) override
    {
        const auto it = m_constants.find(t.text);
        if (it == m_constants.end())
            m_fail(t.line, "'" + t.text + "' is not a constant");
        return Value{static_cast<std::uint64_t>(it->second), false};
    }

    Value SizeOf(const Token& at) override
    {
        Expect("(");
        const Specifiers specs = ParseSpecifiers(false);
        std::string name;
        const TypePtr type = ParseDeclarator(specs.type, name, true);
        if (!name.empty())
            m_fail(at.line, "expected a type name in sizeof");
        Expect(")");
        if (!type->complete)
            m_fail(at.line, "invalid application of sizeof to incomplete type '" + Describe(*type) + "'");
        return Value{type->size, true};
    }

    Value Constant()
    {
        Evaluator evaluator(*this, m_fail, m_depth);
        return evaluator.Expression();
    }

    // ---- declarations

    void TopLevelDeclaration()
    {
        const Specifiers specs = ParseSpecifiers(true);
        if (Is(Peek(), ";")) {
            Next();
            return;
        }
        if (!specs.isTypedef)
            m_fail(specs.line, "only types can be declared here, not objects or functions");
        for (;;) {
            std::string name;
            const int line = Peek().line;
            const TypePtr type = ParseDeclarator(specs.type, name, false);
            DeclareTypedef(name, type, line);
            if (Is(Peek(), ",")) {
                Next();
                continue;
            }
            Expect(";");
            return;
        }
    }

    void DeclareTypedef(const std::string& name, const TypePtr& type, int line)
    {
        const auto it = m_typedefs.find(name);
        if (it != m_typedefs.end() && it->second != type)
            m_fail(line, "conflicting types for '" + name + "'");
        if (m_constants.count(name))
            m_fail(line, "'" + name + "' redeclared as a different kind of symbol");
        if (it == m_typedefs.end()) {
            m_typedefs[name] = type;
            m_defined.push_back({name, type, line});
        }
    }

    TypePtr LookupTypedef(const std::string& name) const
    {
        const auto it = m_typedefs.find(name);
        if (it != m_typedefs.end())
            return it->second;
        return m_basic.Named(name);
    }

    Specifiers ParseSpecifiers(bool allowTypedef)
    {
        static const std::set<std::string> kBasic = {"void",   "char",     "short", "int",    "long",
                                                     "signed", "unsigned", "float", "double", "_Bool"};
        static const std::set<std::string> kQualifiers = {"const", "volatile", "restrict"};
        static const std::set<std::string> kStorage = {"static", "extern", "register", "auto", "inline"};
        Specifiers specs;
        specs.line = Peek().line;
        std::map<std::string, int> counts;
        bool any = false;
        for (;;) {
            const Token& t = Peek();
            if (t.kind != Kind::Ident)
                break;
            if (t.text == "typedef") {
                if (!allowTypedef || specs.isTypedef)
                    m_fail(t.line, "unexpected 'typedef'");
                specs.isTypedef = true;
                Next();
            } else if (kQualifiers.count(t.text)) {
                Next();
            } else if (kStorage.count(t.text)) {
                m_fail(t.line, "'" + t.text + "' is not supported in a type file");
            } else if (kBasic.count(t.text)) {
                if (specs.type)
                    m_fail(t.line, "two or more data types in declaration");
                ++counts[t.text];
                any = true;
                Next();
            } else if (t.text == "struct" || t.text == "union" || t.text == "enum") {
                if (specs.type || any)
                    m_fail(t.line, "two or more data types in declaration");
                if (t.text == "enum") {
                    specs.type = ParseEnum();
                } else {
                    bool anonymous = false;
                    specs.type = ParseAggregate(anonymous);
                    specs.anonymousAggregate = anonymous;
                }
            } else if (!specs.type && !any && LookupTypedef(t.text)) {
                specs.type = LookupTypedef(t.text);
                Next();
            } else {
                break;
            }
        }
        if (!specs.type && !any) {
            const Token& t = Peek();
            if (t.kind == Kind::Ident)
                m_fail(t.line, "unknown type name '" + t.text + "'");
            m_fail(t.line, "expected a type" + Before(t));
        }
        if (!specs.type)
            specs.type = Combine(counts, specs.line);
        return specs;
    }

    // The basic type that a set of keywords names.
    TypePtr Combine(const std::map<std::string, int>& counts, int line)
    {
        auto n = [&](const char* k) {
            const auto it = counts.find(k);
            return it == counts.end() ? 0 : it->second;
        };
        for (const auto& [keyword, count] : counts) {
            if (count > 1 && keyword != "long")
                m_fail(line, "duplicate '" + keyword + "'");
        }
        const int longs = n("long");
        if (longs > 2)
            m_fail(line, "'long long long' is too long");
        if (n("signed") && n("unsigned"))
            m_fail(line, "both 'signed' and 'unsigned' in declaration specifiers");
        const bool sign = n("signed") || n("unsigned");
        const int others = n("void") + n("_Bool") + n("float") + n("double") + n("char") + n("short") + (longs ? 1 : 0);
        auto invalid = [&]() { m_fail(line, "invalid combination of type specifiers"); };
        if (n("void") || n("_Bool") || n("float")) {
            if (counts.size() != 1)
                invalid();
            return n("void") ? m_basic.Void() : n("_Bool") ? m_basic.Bool() : m_basic.Float();
        }
        if (n("double")) {
            if (longs)
                m_fail(line, "long double is not supported");
            if (counts.size() != 1)
                invalid();
            return m_basic.Double();
        }
        if (n("char")) {
            if (others != 1 || n("int"))
                invalid();
            return sign ? m_basic.Integer(1, n("signed") != 0) : m_basic.Char();
        }
        if (n("short")) {
            if (others != 1)
                invalid();
            return m_basic.Integer(2, !n("unsigned"));
        }
        if (longs == 2)
            return m_basic.LongLong(!n("unsigned"));
        return m_basic.Integer(longs ? 8 : 4, !n("unsigned"));
    }

    TypePtr ParseAggregate(bool& anonymous)
    {
        const Token keyword = Next();
        const TypeKind kind = keyword.text == "struct" ? TypeKind::Struct : TypeKind::Union;
        Depth depth(*this, keyword.line);
        std::string tag;
        if (Peek().kind == Kind::Ident)
            tag = Next().text;
        const bool defines = Is(Peek(), "{");
        if (tag.empty() && !defines)
            m_fail(Peek().line, "expected '{'" + Before(Peek()));
        TypePtr type = tag.empty() ? nullptr : Tag(tag, kind, keyword.line);
        if (!defines)
            return type;
        if (!type) {
            type = std::make_shared<CType>();
            type->kind = kind;
            type->complete = false;
        } else if (type->complete || type->defining) {
            m_fail(keyword.line, "redefinition of '" + Describe(*type) + "'");
        }
        anonymous = tag.empty();
        type->defining = true;
        ParseBody(type, keyword.line);
        type->defining = false;
        if (!tag.empty())
            m_defined.push_back({tag, type, keyword.line});
        return type;
    }

    // The type of a tag, made incomplete when it is new.
    TypePtr Tag(const std::string& tag, TypeKind kind, int line)
    {
        const auto it = m_tags.find(tag);
        if (it != m_tags.end()) {
            if (it->second->kind != kind)
                m_fail(line, "'" + tag + "' defined as wrong kind of tag");
            return it->second;
        }
        auto type = std::make_shared<CType>();
        type->kind = kind;
        type->name = tag;
        type->complete = false;
        m_tags[tag] = type;
        return type;
    }

    void ParseBody(const TypePtr& type, int line)
    {
        Expect("{");
        std::vector<MemberDecl> members;
        while (!Is(Peek(), "}")) {
            if (Peek().kind == Kind::End)
                m_fail(Peek().line, "expected '}' at end of file");
            const Specifiers specs = ParseSpecifiers(false);
            if (Is(Peek(), ";")) {
                Next();
                if (specs.anonymousAggregate)
                    members.push_back({"", specs.type, false, 0, true, specs.line});
                continue;
            }
            for (;;) {
                MemberDecl m;
                m.line = Peek().line;
                m.type = Is(Peek(), ":") ? specs.type : ParseDeclarator(specs.type, m.name, false);
                if (Is(Peek(), ":")) {
                    Next();
                    if (m.type != specs.type)
                        m_fail(m.line, "bit-field '" + m.name + "' has invalid type");
                    const Value width = Constant();
                    if (width.IsNegative())
                        m_fail(m.line, "negative width in bit-field '" + m.name + "'");
                    m.bitField = true;
                    m.width = width.v;
                }
                members.push_back(std::move(m));
                if (Is(Peek(), ",")) {
                    Next();
                    continue;
                }
                Expect(";");
                break;
            }
        }
        Next();
        if (type->kind == TypeKind::Struct)
            LayStruct(*type, members, line);
        else
            LayUnion(*type, members, line);
    }

    // Checks a member and adds its names to `names`.
    void CheckMember(const CType& owner, const MemberDecl& m, std::set<std::string>& names)
    {
        const CType& t = *m.type;
        if (m.bitField) {
            const bool integer = t.kind == TypeKind::Integer || t.kind == TypeKind::Bool ||
                                 (t.kind == TypeKind::Enum && t.complete);
            if (!integer)
                m_fail(m.line, "bit-field '" + m.name + "' has invalid type");
            const std::uint64_t bits = t.kind == TypeKind::Bool ? 1 : 8 * t.size;
            if (m.width > bits)
                m_fail(m.line, "width of '" + m.name + "' exceeds its type");
            if (m.width == 0 && !m.name.empty())
                m_fail(m.line, "zero width for bit-field '" + m.name + "'");
        } else if (&t == &owner) {
            m_fail(m.line, "member '" + m.name + "' contains its own type '" + Describe(t) + "'");
        } else if (!t.complete) {
            m_fail(m.line, "member '" + m.name + "' has incomplete type '" + Describe(t) + "'");
        }
        auto add = [&](const std::string& name, int line) {
            if (!name.empty() && !names.insert(name).second)
                m_fail(line, "duplicate member '" + name + "'");
        };
        if (m.anonymous) {
            for (const auto& [name, line] : t.memberNames)
                add(name, line);
        } else {
            add(m.name, m.line);
        }
    }

    std::uint64_t Packed(std::uint64_t align) const { return m_pack ? std::min(align, m_pack) : align; }

    void CheckSize(const CType& t, std::uint64_t bytes, int line)
    {
        if (bytes > kMaxTypeSize)
            m_fail(line, "'" + Describe(t) + "' is larger than 2^40 bytes");
    }

    void Finish(CType& type, std::shared_ptr<Structure> structure, std::uint64_t size, std::uint64_t align,
                const std::vector<MemberDecl>& members, int line)
    {
        if (size == 0)
            m_fail(line, "'" + Describe(type) + "' has no bytes");
        CheckSize(type, size, line);
        structure->SetSize(size);
        type.size = size;
        type.align = align;
        int depth = 1;
        for (const auto& m : members)
            depth = std::max(depth, m.type->depth + 1);
        SetDepth(type, depth, line);
        for (const auto& m : members) {
            if (m.anonymous)
                type.memberNames.insert(type.memberNames.end(), m.type->memberNames.begin(),
                                        m.type->memberNames.end());
            else if (!m.name.empty())
                type.memberNames.emplace_back(m.name, m.line);
        }
        type.field = std::move(structure);
        type.complete = true;
    }

    void SetDepth(CType& type, int depth, int line)
    {
        if (depth > kMaxTypeDepth)
            m_fail(line, "types nested too deeply");
        type.depth = depth;
    }

    // Adds a member, or the members of an anonymous one, at `offset`.
    static void AddMember(Structure& structure, const MemberDecl& m, std::uint64_t offset)
    {
        if (!m.anonymous) {
            structure.AddAt(offset, m.name, m.type->field);
            return;
        }
        const auto* inner = static_cast<const Structure*>(m.type->field.get());
        for (const auto& member : inner->GetMembers())
            structure.AddAt(offset + member.offset, member.name, member.field);
    }

    static CBitMember BitMember(const PlacedBits& b, std::int64_t firstBit)
    {
        CBitMember m;
        m.name = b.name;
        m.firstBit = firstBit;
        m.width = static_cast<unsigned>(b.width);
        m.bytes = static_cast<unsigned>(b.type->size);
        m.isSigned = b.type->isSigned;
        m.isBool = b.type->kind == TypeKind::Bool;
        if (b.type->kind == TypeKind::Enum)
            m.isSigned = b.type->isSigned;
        return m;
    }

    // The members of a run of consecutive bit fields: one per stretch of
    // storage that GCC began afresh, cut into pieces of at most 8 bytes.
    static void AddBitRuns(Structure& structure, const std::vector<PlacedBits>& bits)
    {
        std::size_t first = 0;
        while (first < bits.size()) {
            std::size_t last = first + 1;
            while (last < bits.size() && !bits[last].newUnit)
                ++last;
            std::uint64_t end = 0;
            for (std::size_t k = first; k < last; ++k)
                end = std::max(end, bits[k].start + bits[k].width);
            const std::uint64_t startByte = bits[first].start / 8;
            const std::uint64_t endByte = (end + 7) / 8;
            // The bits of a stretch start in order and are at most 64 wide,
            // so each piece looks only at the members that can reach it.
            std::size_t from = first;
            for (std::uint64_t piece = startByte; piece < endByte; piece += 8) {
                const std::uint64_t n = std::min<std::uint64_t>(8, endByte - piece);
                while (from < last && bits[from].start + 64 <= 8 * piece)
                    ++from;
                std::vector<CBitMember> members;
                std::string name;
                for (std::size_t k = from; k < last && bits[k].start < 8 * (piece + n); ++k) {
                    const PlacedBits& b = bits[k];
                    if (b.name.empty() || b.start + b.width <= 8 * piece)
                        continue;
                    members.push_back(BitMember(b, static_cast<std::int64_t>(b.start) -
                                                       static_cast<std::int64_t>(8 * piece)));
                    name += (name.empty() ? "" : ", ") + b.name;
                }
                if (!members.empty())
                    structure.AddAt(piece, name,
                                    std::make_shared<CBitFields>(name, static_cast<unsigned>(n), std::move(members)));
            }
            first = last;
        }
    }

    // GCC's layout on x86-64: a bit field goes at the next free bit unless
    // it would span more units of its type's alignment than its type has,
    // then at the next such unit (not so under #pragma pack, which packs bit
    // fields tightly); a named bit field gives the structure its type's
    // alignment (capped by the packing), an unnamed one none; ":0" moves to
    // the next unit of its type whatever the packing.
    void LayStruct(CType& type, const std::vector<MemberDecl>& members, int line)
    {
        auto structure = std::make_shared<Structure>(type.name);
        std::set<std::string> names;
        std::uint64_t bit = 0;
        std::uint64_t align = 1;
        std::vector<PlacedBits> run;
        bool afterZero = false;
        for (const auto& m : members) {
            CheckMember(type, m, names);
            const CType& t = *m.type;
            if (!m.bitField) {
                AddBitRuns(*structure, run);
                run.clear();
                const std::uint64_t a = Packed(t.align);
                bit = RoundUp(bit, 8 * a);
                AddMember(*structure, m, bit / 8);
                bit += 8 * t.size;
                align = std::max(align, a);
            } else if (m.width == 0) {
                bit = RoundUp(bit, 8 * t.align);
                afterZero = true;
            } else {
                const std::uint64_t unit = 8 * t.align;
                bool moved = false;
                if (m_pack == 0) {
                    const std::uint64_t within = bit % unit;
                    if ((within + m.width + unit - 1) / unit > 8 * t.size / unit) {
                        bit = RoundUp(bit, unit);
                        moved = true;
                    }
                }
                if (!m.name.empty())
                    align = std::max(align, Packed(t.align));
                run.push_back({m.name, bit, m.width, run.empty() || moved || afterZero, m.type});
                afterZero = false;
                bit += m.width;
            }
            CheckSize(type, bit / 8, m.line);
        }
        AddBitRuns(*structure, run);
        const std::uint64_t size = RoundUp((bit + 7) / 8, align);
        Finish(type, std::move(structure), size, align, members, line);
    }

    void LayUnion(CType& type, const std::vector<MemberDecl>& members, int line)
    {
        auto structure = std::make_shared<Structure>(type.name);
        std::set<std::string> names;
        std::uint64_t size = 0;
        std::uint64_t align = 1;
        for (const auto& m : members) {
            CheckMember(type, m, names);
            const CType& t = *m.type;
            if (!m.bitField) {
                AddMember(*structure, m, 0);
                size = std::max(size, t.size);
                align = std::max(align, Packed(t.align));
            } else if (m.width != 0) {
                size = std::max(size, (m.width + 7) / 8);
                if (!m.name.empty()) {
                    align = std::max(align, Packed(t.align));
                    AddBitRuns(*structure, {{m.name, 0, m.width, true, m.type}});
                }
            }
        }
        Finish(type, std::move(structure), RoundUp(size, align), align, members, line);
    }

    TypePtr ParseEnum()
    {
        const Token keyword = Next();
        std::string tag;
        if (Peek().kind == Kind::Ident)
            tag = Next().text;
        if (!Is(Peek(), "{")) {
            if (tag.empty())
                m_fail(Peek().line, "expected '{'" + Before(Peek()));
            return Tag(tag, TypeKind::Enum, keyword.line);
        }
        TypePtr type = tag.empty() ? nullptr : Tag(tag, TypeKind::Enum, keyword.line);
        if (!type) {
            type = std::make_shared<CType>();
            type->kind = TypeKind::Enum;
        } else if (type->complete) {
            m_fail(keyword.line, "redefinition of '" + Describe(*type) + "'");
        }
        Next();
        std::vector<std::pair<std::string, std::int64_t>> values;
        std::vector<int> lines;
        std::int64_t next = 0;
        bool overflow = false;
        while (!Is(Peek(), "}")) {
            const Token name = Next();
            if (name.kind != Kind::Ident)
                m_fail(name.line, "expected an enumerator name" + Before(name));
            if (m_constants.count(name.text))
                m_fail(name.line, "redefinition of enumerator '" + name.text + "'");
            if (m_typedefs.count(name.text))
                m_fail(name.line, "'" + name.text + "' redeclared as a different kind of symbol");
            if (Is(Peek(), "=")) {
                Next();
                const Value v = Constant();
                if (v.isUnsigned && v.v > std::uint64_t(INT64_MAX))
                    m_fail(name.line, "value of enumerator '" + name.text + "' does not fit in 4 bytes");
                next = static_cast<std::int64_t>(v.v);
                overflow = false;
            } else if (overflow) {
                m_fail(name.line, "overflow in enumeration values");
            }
            m_constants[name.text] = next;
            values.emplace_back(name.text, next);
            lines.push_back(name.line);
            if (values.size() > kMaxTokens)
                m_fail(name.line, "too many enumerators");
            overflow = next == INT64_MAX;
            next = overflow ? next : next + 1;
            if (!Is(Peek(), ","))
                break;
            Next();
        }
        Expect("}");
        if (values.empty())
            m_fail(keyword.line, "empty enum '" + Describe(*type) + "'");
        // GCC: unsigned int unless a value is negative, then int; wider
        // values would make it 8 bytes, which a type file does not take.
        const bool negative =
            std::any_of(values.begin(), values.end(), [](const auto& v) { return v.second < 0; });
        for (std::size_t k = 0; k < values.size(); ++k) {
            const std::int64_t v = values[k].second;
            const bool fits = negative ? (v >= INT32_MIN && v <= INT32_MAX) : (v <= std::int64_t(UINT32_MAX));
            if (!fits)
                m_fail(lines[k], "value of enumerator '" + values[k].first + "' does not fit in 4 bytes");
        }
        type->size = 4;
        type->align = 4;
        type->isSigned = negative;
        if (negative) {
            std::vector<std::pair<std::string, std::int32_t>> table;
            for (const auto& [name, v] : values)
                table.emplace_back(name, static_cast<std::int32_t>(v));
            type->field = std::make_shared<S32Field>(type->name, std::move(table));
        } else {
            std::vector<std::pair<std::string, std::uint32_t>> table;
            for (const auto& [name, v] : values)
                table.emplace_back(name, static_cast<std::uint32_t>(v));
            type->field = std::make_shared<U32Field>(type->name, std::move(table));
        }
        type->complete = true;
        if (!tag.empty())
            m_defined.push_back({tag, type, keyword.line});
        return type;
    }

    // A declarator over `base`: its name (empty for an abstract one, when
    // allowed) and the type it gives.
    TypePtr ParseDeclarator(const TypePtr& base, std::string& name, bool abstract)
    {
        std::vector<DeclaratorOp> ops;
        int line = Peek().line;
        ParseDeclaratorOps(ops, name, line, abstract);
        TypePtr type = base;
        for (const auto& op : ops)
            type = op.pointer ? Pointer(type, op.line) : Array(type, op.count, name, op.line);
        return type;
    }

    // The derivations of a declarator, innermost first: `*p[4]` is an array
    // of pointers, `(*p)[4]` a pointer to an array.
    void ParseDeclaratorOps(std::vector<DeclaratorOp>& ops, std::string& name, int& line, bool abstract)
    {
        Depth depth(*this, Peek().line);
        std::vector<DeclaratorOp> pointers;
        while (Is(Peek(), "*")) {
            pointers.push_back({true, 0, Next().line});
            while (Peek().kind == Kind::Ident &&
                   (Peek().text == "const" || Peek().text == "volatile" || Peek().text == "restrict"))
                Next();
        }
        std::vector<DeclaratorOp> inner;
        if (Is(Peek(), "(")) {
            Next();
            ParseDeclaratorOps(inner, name, line, abstract);
            Expect(")");
        } else if (Peek().kind == Kind::Ident) {
            line = Peek().line;
            name = Next().text;
        } else if (!abstract) {
            m_fail(Peek().line, "expected a name" + Before(Peek()));
        }
        std::vector<DeclaratorOp> dims;
        while (Is(Peek(), "[")) {
            const int at = Next().line;
            if (Is(Peek(), "]"))
                m_fail(at, "array '" + name + "' has no size");
            const Value v = Constant();
            Expect("]");
            if (v.IsNegative())
                m_fail(at, "size of array '" + name + "' is negative");
            if (v.v == 0)
                m_fail(at, "array '" + name + "' has no bytes");
            dims.push_back({false, v.v, at});
        }
        if (Is(Peek(), "("))
            m_fail(Peek().line, "function declarators are not supported");
        ops.insert(ops.end(), pointers.begin(), pointers.end());
        ops.insert(ops.end(), dims.rbegin(), dims.rend());
        ops.insert(ops.end(), inner.begin(), inner.end());
    }

    TypePtr Pointer(const TypePtr& target, int line)
    {
        auto t = std::make_shared<CType>();
        t->kind = TypeKind::Pointer;
        t->size = 8;
        t->align = 8;
        t->element = target;
        // A pointer to a type that is not complete yet (itself, say) points
        // to unparsed data: the field graph has no cycles.
        const FieldPtr targetField = target->complete ? target->field : nullptr;
        SetDepth(*t, targetField ? target->depth + 1 : 1, line);
        t->field = std::make_shared<PointerField>(FIELD_POINTER_VA64, "", targetField);
        return t;
    }

    TypePtr Array(const TypePtr& element, std::uint64_t count, const std::string& name, int line)
    {
        if (!element->complete)
            m_fail(line, "array '" + name + "' has incomplete element type '" + Describe(*element) + "'");
        if (count > kMaxTypeSize / element->size)
            m_fail(line, "size of array '" + name + "' is larger than 2^40 bytes");
        auto t = std::make_shared<CType>();
        t->kind = TypeKind::Array;
        t->size = element->size * count;
        t->align = element->align;
        t->element = element;
        SetDepth(*t, element->depth + 1, line);
        if (element->plainChar)
            t->field = std::make_shared<StringField>(FIELD_STRING, "", count, true);
        else
            t->field = std::make_shared<ArrayField>("", element->field, count);
        return t;
    }

    // The types to register, in order of definition; a name given to two
    // different types is refused.
    std::vector<DefinedType> Defined()
    {
        std::vector<DefinedType> out;
        std::map<std::string, TypePtr> seen;
        for (const auto& d : m_defined) {
            if (!d.type->complete || !d.type->field)
                continue;
            const auto [it, inserted] = seen.emplace(d.name, d.type);
            if (!inserted) {
                if (it->second != d.type)
                    m_fail(d.line, "'" + d.name + "' names two different types");
                continue;
            }
            out.push_back({d.name, d.type->field});
        }
        return out;
    }

    std::vector<Token> m_tokens;
    std::size_t m_pos = 0;
    const Failure& m_fail;
    int m_depth = 0;
    std::uint64_t m_pack = 0;
    std::vector<std::uint64_t> m_packStack;
    BasicTypes m_basic;
    std::map<std::string, TypePtr> m_tags;
    std::map<std::string, TypePtr> m_typedefs;
    std::map<std::string, std::int64_t> m_constants;
    std::vector<Definition> m_defined;
};

} // namespace

std::vector<DefinedType> ParseHeader(const std::string& file, const std::string& text)
{
    const Failure fail(file);
    Preprocessor preprocessor(fail);
    Parser parser(preprocessor.Run(Lex(text, fail)), fail);
    return parser.Run();
}

} // namespace zefra::ctypes
