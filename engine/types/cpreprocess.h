// The front of the C type reader: the tokens of a header, its
// preprocessing (object-like macros, conditionals, #pragma pack) and the
// integer constant expressions of directives and declarations.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace zefra::ctypes {

// Guards against hostile headers: how deep parsing may recurse (directives,
// expressions and declarations together) and how many tokens a header and
// its macro expansion may make.
constexpr int kMaxRecursion = 200;
constexpr std::size_t kMaxTokens = std::size_t{1} << 20;

// Throws std::runtime_error "<file>:<line>: <reason>".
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

enum class Kind { End, Ident, Number, Char, String, Punct, Pragma };

// One token. A #pragma pack becomes a Pragma token ("reset", "set",
// "push", "push-set" or "pop", the alignment in `value`) that the parser
// applies where it stands.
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

inline bool Is(const Token& t, const char* punct)
{
    return t.kind == Kind::Punct && t.text == punct;
}

inline bool IsIdent(const Token& t, const char* name)
{
    return t.kind == Kind::Ident && t.text == name;
}

// The value of an integer constant expression: its 64 bits, and whether C
// takes it as unsigned (which decides division, shifts and comparisons).
struct Value {
    std::uint64_t v = 0;
    bool isUnsigned = false;

    bool IsNegative() const { return !isUnsigned && static_cast<std::int64_t>(v) < 0; }
};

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

// The value of the expression at the source's next token; `depth` counts
// the caller's recursion too, so that expressions within declarations
// within expressions stay within one bound.
Value Evaluate(ExprSource& source, const Failure& fail, int& depth);

// The tokens of a header's text, an End token last.
std::vector<Token> Lex(const std::string& text, const Failure& fail);

// The tokens left once directives are obeyed and macros expanded.
std::vector<Token> Preprocess(const std::vector<Token>& tokens, const Failure& fail);

} // namespace zefra::ctypes
