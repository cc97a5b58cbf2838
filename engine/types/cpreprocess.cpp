/*
 * Turns header text into tokens, resolves macros and conditionals over them, and evaluates integer
 * constant expressions. Lex runs first on the whole text and ends its list with an End token,
 * which the loops in the preprocessor depend on. Preprocess then walks those tokens one logical
 * line at a time, either obeying a directive or copying the line with its macros expanded.
 * Evaluate is a recursive-descent calculator that pulls tokens through ExprSource, so names and
 * sizeof get their meaning from whoever supplies the source. Errors go through the Failure
 * callback, which must not return, since the code after a call assumes the check has passed.
 */
#include "engine/types/cpreprocess.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <unordered_map>

namespace zefra::ctypes {

namespace {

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
    // The cast keeps bytes from 0x80 up in the range 128 to 255; the sign is applied later, in
    // CharConstant.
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
            // The mask at each digit keeps the low byte, so a long run of digits cannot overflow:
            // \x123 goes 0x01, 0x12, 0x23 and yields 0x23.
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
            // An octal escape takes at most three digits, the first being already in v. The mask
            // then cuts it to a byte: \777 is 511 and becomes 255.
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
    // Works on a copy of the position so that a refusal leaves i on the quote, which Lex then
    // takes as a punctuator. In don't do, the t is followed by a space and not by a quote, so the
    // result is the tokens don, ' and t.
    std::size_t j = i + 1;
    if (j >= s.size() || s[j] == '\'' || s[j] == '\n')
        return false;
    const std::uint64_t v = CharValue(s, j, t.line, fail);
    if (j >= s.size() || s[j] != '\'')
        return false;
    // The subtraction wraps in 64 bits and so sign-extends the byte: '\xff' gives 0xFF - 0x100,
    // which is all ones, or -1 when read as signed.
    i = j + 1;
    // A plain char is signed.
    t.value = v >= 0x80 ? v - 0x100 : v;
    t.kind = Kind::Char;
    return true;
}

} // namespace

// Two line counts run side by side: line is the physical line for error messages, and logical
// groups the tokens of one directive. Lexing comes before conditionals are known, so a character
// refused here is refused inside a skipped group too.
std::vector<Token> Lex(const std::string& s, const Failure& fail)
{
    // The first match wins, so an entry that begins with another must stand before it. A spelling
    // not listed splits up: <<= becomes << and =.
    static const char* const kPuncts[] = {"...", "<<", ">>", "<=", ">=", "==", "!=", "&&", "||", "##", "->"};
    // A quote without its closing one on the line is a punctuator that no
    // declaration takes: text in a skipped group may hold one.
    static const std::string kSingle = "{}()[];,:*=+-/%&|^~!<>?.#'\"";
    std::vector<Token> tokens;
    std::size_t i = 0;
    int line = 1;
    int logical = 0;
    // True at the start of the text and after blanks, comments and line ends. The preprocessor
    // needs it to tell #define F(x) from #define F (x).
    bool space = true;
    // The end of the line at `at`, looked up once a line.
    std::size_t lineEnd = 0;
    auto LineEnd = [&](std::size_t at) {
        if (lineEnd <= at)
            lineEnd = std::min(s.find('\n', at), s.size());
        // The min turns "no newline found" into the end of the text, so a last line without a
        // newline works as well. The cached value holds as long as the positions asked for only
        // move forward.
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
            // A spliced line advances line but not logical, so a directive continued with a
            // backslash stays one group for Preprocessor::Run.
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
            // Newlines inside the comment count for error lines only. As logical stays put, a
            // directive goes on after a block comment that spans lines.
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
            // A number is taken greedily, sign after an exponent letter included, and judged later
            // by ParseNumber. So 1e+5 is one token and is reported as a floating constant, while
            // 1+5 is three. The s[i - 1] is in range because the first character is a digit or a
            // dot, never a sign.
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
            // A backslash skips the character after it, so an escaped quote does not end the
            // string. It never skips a newline, which keeps the scan on this line.
            while (i < s.size() && s[i] != '"' && s[i] != '\n')
                i += s[i] == '\\' && i + 1 < s.size() && s[i + 1] != '\n' ? 2 : 1;
            // Reached when the only later quote on the line is an escaped one, as in "a\".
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
            // No multi-character punctuator matched, so i has not moved and the single character
            // must stand on its own.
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
    // The End token takes a logical line of its own, so it never falls into the group of the last
    // real line.
    Token end;
    end.line = line;
    end.logical = logical + 1;
    tokens.push_back(end);
    return tokens;
}

// ---------------------------------------------------------------- constant expressions

namespace {

// Accepts decimal, octal and hexadecimal integers with the usual u and l suffixes. Character
// constants arrive with their value already computed by CharConstant and count as signed.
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
        // A lone 0 also comes this way: its one digit is valid in base 8 and gives zero.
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
        // Tests before multiplying, so v never wraps. With v at 1844674407370955161 in base 10, a
        // next digit of 5 just fits and gives 2^64 - 1; for a 6 the limit drops to
        // 1844674407370955160 and the constant is refused.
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
        // Digits stop at the first character that is none, so 1.5 leaves ".5" and 1e3 leaves "e3".
        // Hexadecimal is left out because e is a digit there.
        if (suffix.find_first_of(".ep") != std::string::npos && base != 16)
            fail(t.line, "floating constants are not supported: '" + s + "'");
        fail(t.line, "invalid integer constant '" + s + "'");
    }
    // All arithmetic is in 64 bits, so a constant is unsigned if it says so or does not fit in a
    // signed 64-bit integer: 0x8000000000000000 is unsigned without a suffix.
    const bool isUnsigned = suffix.find('u') != std::string::npos || v > std::uint64_t(INT64_MAX);
    return Value{v, isUnsigned};
}

// Computes while it parses, with no tree in between. It holds references only, so the source, the
// callback and the depth counter must outlive it.
class Evaluator {
public:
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

    // Precedence climbing: each level reads its operands from the next tighter one and loops over
    // its own operators, which makes them left-associative. In 10 - 4 - 3 the loop at level 8
    // first gets 6, then 3; in 1 + 2 * 3 the right operand is read at level 9 and comes back as 6.
    // Tokens that are no binary operator have level -1, which matches no loop and ends it.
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
        // If either side is unsigned, both are treated so, as in C. Hence -1 < 1 is true, but -1 <
        // 1u compares 2^64 - 1 with 1 and is false.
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
            // Shifting a 64-bit value by 64 or more is undefined in C++, so such counts must be
            // stopped here.
            if (b.IsNegative() || b.v >= 64)
                m_fail(op.line, "shift count out of range");
            // Shifts take their signedness from the left operand alone. The shift works on the
            // unsigned bits, which avoids signed overflow.
            if (o == "<<")
                return Value{a.v << b.v, a.isUnsigned};
            if (a.isUnsigned)
                return Value{a.v >> b.v, true};
            // Shifts the signed copy so that the sign is kept: -8 >> 1 gives -4.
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
        // This quotient, 2^63, does not fit in a signed 64-bit integer, and the division traps on
        // x86. The result is the wrapped one: the dividend itself for / and 0 for %.
        if (sa == INT64_MIN && sb == -1)
            return Value{o == "/" ? a.v : 0u, false};
        return Value{static_cast<std::uint64_t>(o == "/" ? sa / sb : sa % sb), false};
    }

    Value Unary()
    {
        // The reference from Peek is used only before the next token is taken; the operator is
        // copied because the source may move on while the operand is read.
        const Token& t = m_source.Peek();
        // Every nested parenthesis and prefix operator passes through here, so this one count
        // bounds the recursion of the whole evaluator. It lives with the caller, so evaluations
        // that share it add up.
        if (++m_depth > kMaxRecursion)
            m_fail(t.line, "expression nested too deeply");
        Value r;
        if (Is(t, "-") || Is(t, "+") || Is(t, "~") || Is(t, "!")) {
            const Token op = m_source.Next();
            const Value v = Unary();
            // Subtracting from zero in unsigned arithmetic is defined for every value, the
            // smallest signed one included, and -1u gives 2^64 - 1.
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
        // Must come before the test for identifiers, since sizeof is lexed as one. The source
        // reads the operand itself, starting at the token after sizeof.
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

} // namespace

// Stops at the first token that cannot continue the expression and leaves it in the source, so the
// caller must check that what follows is what it expects.
Value Evaluate(ExprSource& source, const Failure& fail, int& depth)
{
    Evaluator evaluator(source, fail, depth);
    return evaluator.Expression();
}

// ---------------------------------------------------------------- preprocessor

namespace {

// Holds the macro table, the stack of open conditionals and the output for one run. Run moves the
// output away, so an object serves one token list.
class Preprocessor {
public:
    explicit Preprocessor(const Failure& fail) : m_fail(fail) {}

    std::vector<Token> Run(const std::vector<Token>& tokens)
    {
        std::size_t i = 0;
        while (tokens[i].kind != Kind::End) {
            const int logical = tokens[i].logical;
            std::size_t j = i;
            // The End test keeps j in bounds; the list must therefore end with an End token, as
            // the one from Lex does.
            while (tokens[j].kind != Kind::End && tokens[j].logical == logical)
                ++j;
            // A # opens a directive only as the first token of a logical line. Directives are
            // handed over in skipped groups too, because nested conditionals must still be counted
            // there.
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
        // The input's End token is passed on, so the output is terminated in the same way.
        Token end = tokens[i];
        m_out.push_back(end);
        return std::move(m_out);
    }

private:
    // One open #if group. While active says whether the current branch is kept, taken records that
    // some branch has been, which shuts out later #elif and #else branches. parentActive is fixed
    // at the opening and keeps everything inside a skipped group skipped.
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
            // Closes the list with an End token carrying the directive's line, so errors at the
            // end of an expression point there.
            Token end;
            end.line = line;
            m_tokens.push_back(end);
        }
        const Token& Peek() override { return m_tokens[m_pos]; }
        // Never steps past the End token, so Peek stays valid however often Next is called.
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

    // Replaces a macro name by its body, recursively, and appends the result to out. Every token
    // gets the line of the use, so that errors point there and not at the #define.
    void Expand(const Token& t, int line, std::vector<Token>& out, int depth)
    {
        if (t.kind == Kind::Ident) {
            const auto it = m_macros.find(t.text);
            // A name that is being expanded is left as it is, which ends cycles: with A defined as
            // B and B as A, using A goes to B, then to A, and yields the token A.
            if (it != m_macros.end() && !m_expanding.count(t.text)) {
                if (depth > kMaxRecursion)
                    m_fail(line, "macros nested too deeply");
                m_expanding.insert(t.text);
                for (const Token& b : it->second) {
                    Token copy = b;
                    copy.line = line;
                    Expand(copy, line, out, depth + 1);
                }
                // The name is blocked only within its own body; a later use on the same line
                // expands again.
                m_expanding.erase(t.text);
                return;
            }
        }
        out.push_back(t);
        out.back().line = line;
        // A few macros that each repeat the previous one twice grow exponentially, so the output
        // is bounded here as well as in Lex.
        if (out.size() > kMaxTokens)
            m_fail(line, "macro expansion too large");
    }

    std::uint64_t Evaluate(const std::vector<Token>& d, std::size_t from, int line, const std::string& directive)
    {
        std::vector<Token> expanded;
        for (std::size_t k = from; k < d.size(); ++k) {
            // Handled before expansion, as the operand is a name to look up and must not be
            // replaced by its body. The whole operator becomes the number 1 or 0.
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
                // Leaves k on the last token consumed, the parenthesis or the name; the loop's own
                // step moves past it.
                k = paren ? n + 1 : n;
                continue;
            }
            Expand(d[k], line, expanded, 0);
        }
        // Tested after expansion, so #if with a macro whose body is empty is refused too.
        if (expanded.empty())
            m_fail(line, "#" + directive + " with no expression");
        DirectiveSource source(std::move(expanded), line, m_fail);
        int depth = 0;
        // The qualifier is needed because this member function hides the free function of the same
        // name.
        const Value v = ctypes::Evaluate(source, m_fail, depth);
        // Catches leftovers such as the 2 in #if 1 2, where the evaluator stops after the 1.
        if (!source.AtEnd())
            m_fail(line, "missing binary operator before '" + source.Peek().text + "'");
        return v.v;
    }

    std::string Name(const std::vector<Token>& d, int line, const std::string& directive)
    {
        // d starts with the directive's own name, so the macro name is d[1]. Only #define may have
        // more tokens after it, which form the body.
        if (d.size() < 2 || d[1].kind != Kind::Ident)
            m_fail(line, "no macro name given in #" + directive);
        if (d.size() > 2 && directive != "define")
            m_fail(line, "extra tokens at end of #" + directive);
        return d[1].text;
    }

    void Directive(int line, const std::vector<Token>& d)
    {
        // A # alone on its line is valid and does nothing.
        if (d.empty())
            return;
        const std::string name = d[0].kind == Kind::Ident ? d[0].text : std::string();
        if (name == "if" || name == "ifdef" || name == "ifndef") {
            Cond c{name, line, Active()};
            // In a skipped group the condition is not evaluated, so it may hold anything. The
            // entry is still pushed so that its #endif closes this group and not the outer one.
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
        // These must be handled before the Active test below, since they are what ends a skipped
        // branch.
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
                // The order matters: once a branch has been taken, or the parent is skipped, the
                // expression is not evaluated and cannot raise an error. For #if 1 followed by
                // #elif 1, taken is already true and the second branch stays off.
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
            // Only a parenthesis that touches the name makes a parameter list. With a space before
            // it, it starts the body, so #define N (4) defines N as the tokens ( 4 ).
            if (d.size() > 2 && Is(d[2], "(") && !d[2].space)
                m_fail(line, "function-like macros are not supported");
            // The body is stored unexpanded, so the macros named in it are looked up at each use
            // and may be defined later. A new definition replaces the old one, and an empty body
            // makes the name vanish.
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
                // Skips push and the comma: for (push, 8) the value starts at the third token
                // inside.
                from = 2;
            }
        } else {
            t.text = "set";
        }
        if (t.text == "set" || t.text == "push-set") {
            if (from >= inside.size())
                malformed();
            // The value goes through the same path as #if, so it may be a macro or an expression
            // such as 2 * 4.
            const std::uint64_t n = Evaluate(inside, from, line, "pragma pack");
            if (n != 1 && n != 2 && n != 4 && n != 8 && n != 16)
                m_fail(line, "alignment must be 1, 2, 4, 8 or 16 in #pragma pack");
            t.value = n;
        }
        // Put into the output among the ordinary tokens, so the order of pack changes and
        // declarations is kept.
        m_out.push_back(t);
    }

    // Held by reference, so the callback must outlive this object; Preprocess keeps it within one
    // call.
    const Failure& m_fail;
    std::unordered_map<std::string, std::vector<Token>> m_macros;
    std::set<std::string> m_expanding;
    std::vector<Cond> m_conds;
    std::vector<Token> m_out;
};

} // namespace

std::vector<Token> Preprocess(const std::vector<Token>& tokens, const Failure& fail)
{
    Preprocessor preprocessor(fail);
    return preprocessor.Run(tokens);
}

} // namespace zefra::ctypes
