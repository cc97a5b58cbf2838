/*
 * Turns report templates into marked-up text about an analysed file. RunReportTemplate drives the
 * whole path: it reads and parses the template, works out how many rows its loops can show, has
 * the report data built with just that many, and renders. Source text becomes tokens, then a tree
 * of nodes, which the renderer walks while looking names up in a tree of TemplateValue maps and
 * lists. Rows that are left out are still counted, so conditions and "more" lines stay right.
 * Errors carry a line number and get the template's name from the innermost InTemplate around
 * them. Nesting, steps and output length are bounded, and passing a bound throws.
 */
#include "engine/report/template.h"

#include "engine/code/components.h"
#include "engine/core/analysis.h"
#include "engine/core/file.h"
#include "engine/core/filetype.h"
#include "engine/core/mapping.h"
#include "engine/core/text.h"
#include "engine/data/components.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <unordered_set>

namespace zefra {

TemplateValue TemplateValue::Text(std::wstring text)
{
    TemplateValue v;
    v.kind = Kind::Text;
    v.text = std::move(text);
    return v;
}

TemplateValue TemplateValue::Number(std::uint64_t number)
{
    TemplateValue v;
    v.kind = Kind::Number;
    v.number = number;
    return v;
}

// Decides `if` in templates. A zero number and an empty text both count as false, which is why the
// report data has separate has_... flags for values that may properly be 0.
bool TemplateValue::IsTrue() const
{
    switch (kind) {
    case Kind::Text: return !text.empty();
    case Kind::Number: return number != 0;
    // A list whose rows were only counted still counts as true: a template that tests `imports`
    // without looping over it gets an empty list with omitted above 0.
    case Kind::List: return !list.empty() || omitted != 0;
    case Kind::Map: return !map.empty();
    default: return false;
    }
}

// One to 64 ASCII letters, digits, '_' or '-'. With neither a dot nor a separator allowed, a name
// taken from a template stays a single file name, and ".tpl" is its only extension.
bool IsValidTemplateName(const std::string& name)
{
    if (name.empty() || name.size() > 64)
        return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    });
}

// Gives a relative path, so "archive" becomes templates/archive.tpl; whoever opens it has to
// supply the base folder. Throws std::invalid_argument for a name that IsValidTemplateName
// refuses.
std::filesystem::path ReportTemplatePath(const std::string& name)
{
    if (!IsValidTemplateName(name))
        throw std::invalid_argument("invalid template name \"" + name + "\"");
    return std::filesystem::path("templates") / (name + ".tpl");
}

// Whatever contains other files shares one template: a non-empty virtual file system is enough,
// even when the category is neither archive nor file system. Other types use their own type name.
std::string ReportTemplateName(const FileType& type)
{
    if (!type.GetVirtualFileSystem().empty() || type.GetCategory() == CATEGORY_ARCHIVE ||
        type.GetCategory() == CATEGORY_FILESYSTEM)
        return "archive";
    return type.GetFiletypeName();
}

// True for the control characters that get a visible \xNN form: those below 0x20 except tab, line
// feed and carriage return, then 0x7F to 0x9F. NUL answers false, so a caller that wants it
// escaped tests for it separately, as EscapeMarkupText does.
bool IsShownEscaped(wchar_t c)
{
    return (c > 0 && c < 0x20 && c != L'\t' && c != L'\n' && c != L'\r') || (c >= 0x7F && c <= 0x9F);
}

// Writes two hex digits taken from the low eight bits, so 0x1B becomes \x1b. The callers here pass
// nothing above 0x9F, so no higher bits are lost.
void AppendEscapedControl(std::wstring& out, wchar_t c)
{
    static const wchar_t digits[] = L"0123456789abcdef";
    out += L"\\x";
    out += digits[(unsigned(c) >> 4) & 0xF];
    out += digits[unsigned(c) & 0xF];
}

// Keeps tabs and line breaks, unlike EscapeMarkupText, and leaves '[' alone: the result is plain
// text, not markup.
std::wstring EscapeControls(const std::wstring& text)
{
    // Text without such characters, the usual case, is returned without being rebuilt.
    if (std::none_of(text.begin(), text.end(), IsShownEscaped))
        return text;
    std::wstring out;
    out.reserve(text.size() + 8);
    for (wchar_t c : text) {
        if (IsShownEscaped(c))
            AppendEscapedControl(out, c);
        else
            out += c;
    }
    return out;
}

// Makes a value fit for the middle of a marked-up line: '[' can no longer open a tag, and line
// breaks and tabs become spaces, so that a name from the file cannot break a row apart. Apply it
// once only, since a second pass would escape the brackets again.
std::wstring EscapeMarkupText(const std::wstring& text)
{
    std::wstring out;
    out.reserve(text.size() + 4);
    for (wchar_t c : text) {
        if (c == L'[')
            out += L"\\[";
        else if (c == L'\n' || c == L'\r' || c == L'\t')
            out += L' ';
        else if (c == 0 || IsShownEscaped(c))
            AppendEscapedControl(out, c);
        else
            out += c;
    }
    // A value ending in a backslash would escape the '[' of a tag that the template puts right
    // after it. The zero-width space keeps the two apart without showing.
    if (!out.empty() && out.back() == L'\\')
        out += L'\u200B';
    return out;
}

namespace {

// ---- parsing ------------------------------------------------------------------

struct Node {
    enum class Type { Text, Output, For, If, Include };
    Type type = Type::Text;
    // Line of the tag or text in its own template, counted from 1; errors found while rendering
    // report it too.
    int line = 1;
    std::string text;                 // Text: literal; Output/For/If: the path; Include: the name
    std::vector<std::string> filters; // Output
    std::string variable;             // For
    std::size_t limit = kDefaultRowLimit;
    bool negate = false;              // If
    // `body` holds the inside of a loop or the true branch of an `if`, `otherwise` what follows
    // `else`. A negated `if` keeps this layout and swaps the two only when rendered.
    std::vector<Node> body, otherwise;
};

// An error in a template: "template NAME line N: what", the name left out
// until the caller that knows which template it was adds it (InTemplate).
class TemplateError : public std::runtime_error {
public:
    TemplateError(const std::string& name, int line, const std::string& message)
        : std::runtime_error("template " + (name.empty() ? std::string() : name + " ") + "line " +
                             std::to_string(line) + ": " + message),
          m_named(!name.empty()), m_line(line), m_message(message)
    {
    }
    // The parts are kept beside the finished what() text so that InTemplate can build the same
    // error again with a name added.
    bool m_named;
    int m_line;
    std::string m_message;
};

[[noreturn]] void Fail(int line, const std::string& message)
{
    throw TemplateError({}, line, message);
}

// Runs `work` on the template `name`: an error from it that names no
// template yet is about this one.
template <typename Work>
auto InTemplate(const std::string& name, Work&& work) -> decltype(work())
{
    try {
        return work();
    } catch (const TemplateError& e) {
        // An included template has its own InTemplate inside that of the including one. The inner
        // one names the error first, and the outer ones must pass it on unchanged or they would
        // blame the wrong template.
        if (e.m_named || name.empty())
            throw;
        throw TemplateError(name, e.m_line, e.m_message);
    }
}

// Counts one level of nesting (a block or an include) for as long as it
// lives; past kMaxNesting levels the template is refused, before the
// recursion of the parser or the renderer can run out of stack.
class NestingLevel {
public:
    NestingLevel(int& level, int line) : m_level(level)
    {
        // Tested before counting: when this throws, the destructor does not run, so the level must
        // not have been raised yet.
        if (m_level >= int(kMaxNesting))
            Fail(line, "blocks and includes nested more than " + std::to_string(kMaxNesting) + " deep");
        ++m_level;
    }
    ~NestingLevel() { --m_level; }
    NestingLevel(const NestingLevel&) = delete;
    NestingLevel& operator=(const NestingLevel&) = delete;

private:
    int& m_level;
};

// Strips spaces and tabs only; text made up of nothing else gives an empty string.
std::string Trim(const std::string& s)
{
    const auto b = s.find_first_not_of(" \t");
    if (b == std::string::npos)
        return {};
    const auto e = s.find_last_not_of(" \t");
    return s.substr(b, e - b + 1);
}

// Splits at any white space, line breaks included, so the words of a `for` or `if` may be spread
// over several lines.
std::vector<std::string> Words(const std::string& s)
{
    std::vector<std::string> out;
    std::istringstream in(s);
    std::string w;
    while (in >> w)
        out.push_back(w);
    return out;
}

// Accepts dotted names such as "loop.index". The string must not be empty nor begin or end with a
// dot, so the first part that Lookup takes from it is never empty.
bool IsPath(const std::string& s)
{
    if (s.empty() || s.front() == '.' || s.back() == '.')
        return false;
    return std::all_of(s.begin(), s.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.';
    });
}

// For Output and Statement, `text` is what stands between the delimiters, with its spaces; `line`
// is where the token begins.
struct Token {
    enum class Kind { Text, Output, Statement };
    Kind kind;
    std::string text;
    int line;
};

// Cuts the source at "{{", "{%" and "{#"; comments yield no token. The cuts fall on ASCII
// characters only, so a UTF-8 sequence in the text around them is never split. Throws a
// TemplateError for a tag that is not closed.
std::vector<Token> Tokenise(const std::string& source)
{
    std::vector<Token> tokens;
    std::size_t pos = 0;
    int line = 1;
    const auto countLines = [&](std::size_t from, std::size_t to) {
        line += int(std::count(source.begin() + std::ptrdiff_t(from), source.begin() + std::ptrdiff_t(to), '\n'));
    };
    while (pos < source.size()) {
        const std::size_t open = source.find('{', pos);
        // Without another brace, or with one as the very last character, the rest is plain text.
        if (open == std::string::npos || open + 1 >= source.size()) {
            tokens.push_back({Token::Kind::Text, source.substr(pos), line});
            break;
        }
        const char second = source[open + 1];
        // A brace that opens no tag is text. The token ends just after it, so that the search goes
        // on with the next character.
        if (second != '{' && second != '%' && second != '#') {
            tokens.push_back({Token::Kind::Text, source.substr(pos, open + 1 - pos), line});
            countLines(pos, open + 1);
            pos = open + 1;
            continue;
        }
        const char* closer = second == '{' ? "}}" : second == '%' ? "%}" : "#}";
        const std::size_t close = source.find(closer, open + 2);
        if (close == std::string::npos)
            Fail(line + int(std::count(source.begin() + std::ptrdiff_t(pos), source.begin() + std::ptrdiff_t(open), '\n')),
                 std::string("\"") + source.substr(open, 2) + "\" is not closed");
        // A statement or comment alone on its line takes the line with it.
        std::size_t textEnd = open, next = close + 2;
        if (second != '{') {
            // Walks back over the indentation, but never past `pos`, since what lies before has
            // already been handed out. Looking at the character before `lineStart` is still right
            // there: it is the line break that the previous tag took with it.
            std::size_t lineStart = open;
            while (lineStart > pos && (source[lineStart - 1] == ' ' || source[lineStart - 1] == '\t'))
                --lineStart;
            const bool atLineStart = lineStart == 0 || source[lineStart - 1] == '\n';
            std::size_t after = next;
            while (after < source.size() && (source[after] == ' ' || source[after] == '\t'))
                ++after;
            // In "a\n  {% if x %}\nb" the tag opens at 4 and its line starts at 2, so the text
            // before it is "a\n" and reading goes on at 15, the "b". Without this, each statement
            // line would leave an empty line in the report.
            if (atLineStart && (after == source.size() || source[after] == '\n')) {
                textEnd = lineStart;
                next = after < source.size() ? after + 1 : after;
            }
        }
        if (textEnd > pos)
            tokens.push_back({Token::Kind::Text, source.substr(pos, textEnd - pos), line});
        // Lines are counted in two steps, so that a tag gets the line it opens on, not the one its
        // text began on or the one it ends on.
        countLines(pos, open);
        const int tagLine = line;
        if (second == '{')
            tokens.push_back({Token::Kind::Output, source.substr(open + 2, close - open - 2), tagLine});
        else if (second == '%')
            tokens.push_back({Token::Kind::Statement, source.substr(open + 2, close - open - 2), tagLine});
        countLines(open, next);
        pos = next;
    }
    return tokens;
}

// Recursive descent over the tokens: a block parses statements, and `for` and `if` parse their own
// blocks in turn. All of them advance the shared m_pos, so a block goes on right after the closer
// of the one nested in it.
class Parser {
public:
    explicit Parser(std::vector<Token> tokens) : m_tokens(std::move(tokens)) {}

    std::vector<Node> ParseAll()
    {
        std::string end;
        // No closers are passed at the top level, so a stray "endif" or "endfor" ends up as an
        // unexpected keyword.
        std::vector<Node> nodes = ParseBlock({}, end);
        return nodes;
    }

private:
    // Parses until one of the closers; `found` is the closer met ("" at the end).
    std::vector<Node> ParseBlock(const std::vector<std::string>& closers, std::string& found)
    {
        std::vector<Node> nodes;
        while (m_pos < m_tokens.size()) {
            const Token& t = m_tokens[m_pos++];
            if (t.kind == Token::Kind::Text) {
                Node n;
                n.type = Node::Type::Text;
                n.text = t.text;
                n.line = t.line;
                nodes.push_back(std::move(n));
                continue;
            }
            if (t.kind == Token::Kind::Output) {
                nodes.push_back(ParseOutput(t));
                continue;
            }
            const std::vector<std::string> words = Words(t.text);
            if (words.empty())
                Fail(t.line, "empty statement");
            const std::string& keyword = words[0];
            // Closers are looked for before the keywords, and only those of the innermost block
            // are known here. An "endfor" inside an open `if` is therefore an error rather than
            // the end of the outer loop.
            if (std::find(closers.begin(), closers.end(), keyword) != closers.end()) {
                if (words.size() != 1)
                    Fail(t.line, "\"" + keyword + "\" takes nothing after it");
                found = keyword;
                return nodes;
            }
            if (keyword == "for")
                nodes.push_back(ParseFor(t, words));
            else if (keyword == "if")
                nodes.push_back(ParseIf(t, words));
            else if (keyword == "include")
                nodes.push_back(ParseInclude(t));
            else
                Fail(t.line, "unexpected \"" + keyword + "\"");
        }
        // Running out of tokens is no error here: the caller sees the empty `found` and reports
        // the unclosed block at the line where it opened.
        found.clear();
        return nodes;
    }

    // Splits "path | filter | filter" and checks the filters now, so a misspelt one is reported
    // even if the value would never be printed.
    Node ParseOutput(const Token& t)
    {
        Node n;
        n.type = Node::Type::Output;
        n.line = t.line;
        std::vector<std::string> parts;
        std::string part;
        std::istringstream in(t.text);
        while (std::getline(in, part, '|'))
            parts.push_back(Trim(part));
        if (parts.empty() || !IsPath(parts[0]))
            Fail(t.line, "\"{{" + t.text + "}}\" does not name a value");
        n.text = parts[0];
        for (std::size_t i = 1; i < parts.size(); ++i) {
            const std::string& f = parts[i];
            const std::string base = f.substr(0, f.find(':'));
            const bool known = base == "hex" || base == "dec" || base == "size" || base == "shade" ||
                               base == "pad" || base == "cut";
            if (!known)
                Fail(t.line, "unknown filter \"" + f + "\"");
            if (base == "pad" || base == "cut") {
                const auto colon = f.find(':');
                const std::string digits = colon == std::string::npos ? std::string() : f.substr(colon + 1);
                // At most four digits, so a width ends at 9999 and the std::stoul in Format cannot
                // overflow.
                if (digits.empty() || digits.size() > 4 || !std::all_of(digits.begin(), digits.end(), ::isdigit))
                    Fail(t.line, "filter \"" + base + "\" needs a width, as in " + base + ":12");
            }
            n.filters.push_back(f);
        }
        return n;
    }

    Node ParseFor(const Token& t, const std::vector<std::string>& w)
    {
        // Lives until the body has been parsed, so it counts every loop and `if` around the
        // current one.
        const NestingLevel level(m_nesting, t.line);
        Node n;
        n.type = Node::Type::For;
        n.line = t.line;
        // The loop variable must be a single name without dots, as Lookup matches only the first
        // part of a path against the scopes; the list itself may be a dotted path.
        if (!((w.size() == 4 || w.size() == 6) && w[2] == "in" && IsPath(w[1]) && w[1].find('.') == std::string::npos &&
              IsPath(w[3]) && (w.size() == 4 || w[4] == "limit")))
            Fail(t.line, "expected \"for name in path\" or \"for name in path limit N\"");
        n.variable = w[1];
        n.text = w[3];
        if (w.size() == 6) {
            const std::string& digits = w[5];
            if (digits.empty() || digits.size() > 6 || !std::all_of(digits.begin(), digits.end(), ::isdigit))
                Fail(t.line, "the limit must be a number");
            // Six digits at most keep std::stoul in range; larger limits are silently lowered to
            // kMaxRowLimit. A limit of 0 is allowed and shows only the line with the number of
            // entries.
            n.limit = std::min<std::size_t>(std::stoul(digits), kMaxRowLimit);
        }
        std::string found;
        n.body = ParseBlock({"endfor"}, found);
        if (found.empty())
            Fail(t.line, "\"for\" without \"endfor\"");
        return n;
    }

    Node ParseIf(const Token& t, const std::vector<std::string>& w)
    {
        const NestingLevel level(m_nesting, t.line);
        Node n;
        n.type = Node::Type::If;
        n.line = t.line;
        if (w.size() == 3 && w[1] == "not" && IsPath(w[2])) {
            n.negate = true;
            n.text = w[2];
        } else if (w.size() == 2 && IsPath(w[1])) {
            n.text = w[1];
        } else {
            Fail(t.line, "expected \"if path\" or \"if not path\"");
        }
        std::string found;
        n.body = ParseBlock({"else", "endif"}, found);
        if (found == "else") {
            // After "else" only "endif" closes the block, so a second "else" is refused as
            // unexpected.
            n.otherwise = ParseBlock({"endif"}, found);
            if (found.empty())
                Fail(t.line, "\"if\" without \"endif\"");
        } else if (found.empty()) {
            Fail(t.line, "\"if\" without \"endif\"");
        }
        return n;
    }

    Node ParseInclude(const Token& t)
    {
        Node n;
        n.type = Node::Type::Include;
        n.line = t.line;
        // Drops the seven letters of "include" and keeps the quoted name. Three characters are the
        // least that can hold two quotes and a name.
        const std::string rest = Trim(Trim(t.text).substr(7));
        if (rest.size() < 3 || rest.front() != '"' || rest.back() != '"')
            Fail(t.line, "expected include \"name\"");
        n.text = rest.substr(1, rest.size() - 2);
        if (!IsValidTemplateName(n.text))
            Fail(t.line, "invalid template name \"" + n.text + "\"");
        return n;
    }

    std::vector<Token> m_tokens;
    std::size_t m_pos = 0;
    int m_nesting = 0;
};

std::vector<Node> ParseTemplate(const std::string& text, const std::string& name)
{
    return InTemplate(name, [&] { return Parser(Tokenise(text)).ParseAll(); });
}

// Throws std::runtime_error, not TemplateError, so InTemplate passes these messages on as they
// are. They hold the file name only, not the folder.
std::string ReadTemplateFile(const std::filesystem::path& path)
{
    std::error_code ec;
    if (path.empty() || !std::filesystem::is_regular_file(path, ec))
        throw std::runtime_error("cannot find template " + path.filename().string());
    if (std::filesystem::file_size(path, ec) > 1000000)
        throw std::runtime_error("template " + path.filename().string() + " is too large");
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read template " + path.filename().string());
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The rows of each top-level list that the loops of `nodes` (and of the
// templates they include) can show: the largest limit over that list.
void CollectRowNeeds(const std::vector<Node>& nodes, const std::filesystem::path& folder, int depth,
                     std::vector<std::string>& variables, RowNeeds& needs)
{
    for (const Node& n : nodes) {
        switch (n.type) {
        case Node::Type::For: {
            const std::string head = n.text.substr(0, n.text.find('.'));
            const bool ofRoot = n.text.find('.') == std::string::npos &&
                                std::find(variables.begin(), variables.end(), head) == variables.end();
            // Only a plain name that no enclosing loop has taken refers to a list of the root. Two
            // loops over `imports` with limits 10 and 500 give 500, so the data serves both.
            if (ofRoot)
                needs[n.text] = std::max(needs[n.text], n.limit);
            // `variables` works as a stack of the names bound around the current node, the same
            // ones that the renderer puts in its scope. Included templates see them too, which is
            // why it is passed on to them.
            variables.push_back(n.variable);
            variables.push_back("loop");
            CollectRowNeeds(n.body, folder, depth, variables, needs);
            variables.resize(variables.size() - 2);
            break;
        }
        case Node::Type::If:
            CollectRowNeeds(n.body, folder, depth, variables, needs);
            CollectRowNeeds(n.otherwise, folder, depth, variables, needs);
            break;
        case Node::Type::Include:
            // The renderer reports what is wrong with an include.
            if (folder.empty() || depth >= 4)
                break;
            // A failure here only means that no rows are counted for this include. If the renderer
            // reaches the include, it meets the same error and reports it; if not, the template
            // still works.
            try {
                const std::string name = n.text + ".tpl";
                const std::vector<Node> included = ParseTemplate(ReadTemplateFile(folder / name), name);
                CollectRowNeeds(included, folder, depth + 1, variables, needs);
            } catch (const std::exception&) {
            }
            break;
        default:
            break;
        }
    }
}

// ---- rendering ----------------------------------------------------------------

std::wstring HumanSize(std::uint64_t size)
{
    if (size == 0)
        return L"0";
    if (size < 1024)
        return std::to_wstring(size) + L" bytes";
    static const wchar_t* units[] = {L"KiB", L"MiB", L"GiB", L"TiB", L"PiB", L"EiB"};
    double value = double(size) / 1024.0;
    int unit = 0;
    // Stops at the last entry of `units`; the largest 64-bit size comes to 16.0 EiB there.
    while (value >= 1024.0 && unit < 5) {
        value /= 1024.0;
        ++unit;
    }
    wchar_t buffer[64];
    std::swprintf(buffer, 64, L"%.1f %ls", value, units[unit]);
    return buffer;
}

// Walks the nodes and appends to m_out. It keeps a reference to the root and plain pointers into
// it, so the data must outlive the renderer and stay unchanged. After an error the scopes are not
// unwound, so a renderer that has thrown is not to be used again.
class Renderer {
public:
    Renderer(const TemplateValue& root, std::filesystem::path folder) : m_root(root), m_folder(std::move(folder)) {}

    void Render(const std::vector<Node>& nodes, int depth = 0)
    {
        for (const Node& n : nodes) {
            Step(n.line);
            switch (n.type) {
            case Node::Type::Text:
                // The template's own text goes out unescaped, which is how its markup tags take
                // effect; only values pass through EscapeMarkupText.
                Write(ConvertFromUtf8Lossy(n.text), n.line);
                break;
            case Node::Type::Output:
                Write(Format(n), n.line);
                break;
            case Node::Type::If: {
                // A missing name counts as false instead of being an error, so a template can test
                // for values that are set only for some files or rows.
                const TemplateValue* v = Lookup(n.text, n.line, true);
                const bool truth = v && v->IsTrue();
                const NestingLevel level(m_nesting, n.line);
                Render(truth != n.negate ? n.body : n.otherwise, depth);
                break;
            }
            case Node::Type::For: {
                const TemplateValue* v = Lookup(n.text, n.line, true);
                if (!v || v->kind == TemplateValue::Kind::None)
                    break;
                if (v->kind != TemplateValue::Kind::List)
                    Fail(n.line, "\"" + n.text + "\" is not a list");
                // The smaller of the rows held and this loop's own limit: the list may hold more
                // because another loop asked for more.
                const std::size_t shown = std::min(v->list.size(), n.limit);
                const NestingLevel level(m_nesting, n.line);
                for (std::size_t i = 0; i < shown; ++i) {
                    Step(n.line); // a loop over an empty body counts too
                    TemplateValue loop = TemplateValue::Map();
                    loop.map["index"] = TemplateValue::Number(i + 1);
                    loop.map["first"] = TemplateValue::Number(i == 0);
                    // Compared with the full count, omitted rows included. With 3 entries and a
                    // limit of 2, no row shown is the last one.
                    loop.map["last"] = TemplateValue::Number(i + 1 == v->list.size() + v->omitted);
                    // The scope points at the local `loop` and at the list entry, so it has to be
                    // popped before this turn ends.
                    m_scopes.push_back({{n.variable, &v->list[i]}, {"loop", &loop}});
                    Render(n.body, depth);
                    m_scopes.pop_back();
                }
                const std::size_t total = v->list.size() + v->omitted;
                // With 1000 rows held, 500 omitted and a limit of 100, the total is 1500 and the
                // line says 1400 more.
                if (total > shown)
                    Write(L"[dim]... " + std::to_wstring(total - shown) + L" more[/dim]\n", n.line);
                break;
            }
            case Node::Type::Include: {
                if (m_folder.empty())
                    Fail(n.line, "includes are not available here");
                // The main template has depth 0, so includes go four levels down. This also ends a
                // template that includes itself.
                if (depth >= 4)
                    Fail(n.line, "includes nested too deep");
                const NestingLevel level(m_nesting, n.line);
                const std::string name = n.text + ".tpl";
                // Read and parsed each time the include is reached, so once per turn inside a
                // loop. The included nodes are rendered by this same renderer and see the loop
                // variables around the include.
                const std::vector<Node> included = ParseTemplate(ReadTemplateFile(m_folder / name), name);
                InTemplate(name, [&] { Render(included, depth + 1); });
                break;
            }
            }
        }
    }

    std::wstring Take() { return std::move(m_out); }

private:
    // Counts one node or one turn of a loop.
    void Step(int line)
    {
        // Bounds the work even where nothing is written, as with nested loops over empty bodies,
        // which the length check in Write would not notice.
        if (++m_steps > kMaxRenderSteps)
            Fail(line, "rendering stopped after " + std::to_string(kMaxRenderSteps) +
                           " steps: loops nest too deep over long lists");
    }

    void Write(const std::wstring& text, int line)
    {
        // Checked before appending, so m_out never grows past the limit.
        if (m_out.size() + text.size() > kMaxReportChars)
            Fail(line, "the report is longer than " + std::to_string(kMaxReportChars) + " characters");
        m_out += text;
    }

    // Finds the first part of the path in the innermost scope that has it, then in the root, and
    // follows the remaining parts through maps. Returns null for a missing name if `allowMissing`
    // is set and throws otherwise. The pointer refers to the data itself and is not a copy.
    const TemplateValue* Lookup(const std::string& path, int line, bool allowMissing)
    {
        std::vector<std::string> parts;
        std::string part;
        std::istringstream in(path);
        while (std::getline(in, part, '.'))
            parts.push_back(part);
        const TemplateValue* v = nullptr;
        // Goes from the innermost loop outwards, so an inner variable hides an outer one or a root
        // entry of the same name. Once the first part is found, a failure further along the path
        // does not fall back to an outer scope.
        for (auto scope = m_scopes.rbegin(); scope != m_scopes.rend() && !v; ++scope) {
            auto it = scope->find(parts[0]);
            if (it != scope->end())
                v = it->second;
        }
        if (!v) {
            auto it = m_root.map.find(parts[0]);
            if (it != m_root.map.end())
                v = &it->second;
        }
        for (std::size_t i = 1; v && i < parts.size(); ++i) {
            if (v->kind != TemplateValue::Kind::Map) {
                v = nullptr;
                break;
            }
            auto it = v->map.find(parts[i]);
            v = it == v->map.end() ? nullptr : &it->second;
        }
        if (!v && !allowMissing)
            Fail(line, "unknown name \"" + path + "\"");
        return v;
    }

    // Applies the filters from left to right. Unlike `if` and `for`, printing a name that does not
    // exist is an error.
    std::wstring Format(const Node& n)
    {
        const TemplateValue* v = Lookup(n.text, n.line, false);
        if (v->kind == TemplateValue::Kind::List || v->kind == TemplateValue::Kind::Map)
            Fail(n.line, "\"" + n.text + "\" is not a single value");
        bool isNumber = v->kind == TemplateValue::Kind::Number;
        std::uint64_t number = v->number;
        std::wstring text = isNumber ? std::to_wstring(number) : v->text;
        for (const std::string& f : n.filters) {
            const std::string base = f.substr(0, f.find(':'));
            // Only these two filters have a width, and the parser has already made sure that
            // digits follow the colon.
            const std::size_t width = base == "pad" || base == "cut" ? std::stoul(f.substr(f.find(':') + 1)) : 0;
            if (base == "hex" && isNumber) {
                wchar_t buffer[32];
                std::swprintf(buffer, 32, L"0x%" PRIX64, number);
                text = buffer;
            } else if (base == "dec" && isNumber) {
                text = std::to_wstring(number);
            } else if (base == "size" && isNumber) {
                text = HumanSize(number);
            } else if (base == "shade" && isNumber) {
                // Maps 0 to 255 onto 0 to 63: 200 gives 50, and anything above 255 counts as 255.
                text = std::to_wstring(std::min<std::uint64_t>(number, 255) / 4);
            } else if (base == "pad") {
                // Widths are counted before the escaping below, so the backslash put before a '['
                // does not shorten the padding.
                if (text.size() < width)
                    text.append(width - text.size(), L' ');
            } else if (base == "cut") {
                // The two dots are part of the width: "abcdefgh" cut to 5 is "abc..". Widths 0 and
                // 1 leave no room for them and simply cut.
                if (text.size() > width)
                    text = width >= 2 ? text.substr(0, width - 2) + L".." : text.substr(0, width);
            } else if (base != "hex" && base != "dec" && base != "size" && base != "shade") {
                Fail(n.line, "unknown filter \"" + f + "\"");
            } else {
                Fail(n.line, "filter \"" + base + "\" needs a number");
            }
            // After any filter the value is text, so "size | pad:12" works while "pad:12 | size"
            // fails for want of a number.
            isNumber = false;
        }
        // Numbers and their forms hold no tag characters; text is escaped.
        return EscapeMarkupText(text);
    }

    const TemplateValue& m_root;
    std::filesystem::path m_folder;
    std::vector<std::map<std::string, const TemplateValue*>> m_scopes;
    std::wstring m_out;
    int m_nesting = 0;
    std::size_t m_steps = 0;
};

TemplateValue Text(const std::string& utf8) { return TemplateValue::Text(ConvertFromUtf8Lossy(utf8)); }

// How many entries of the named list the data holds: what the template's
// loops show (all that any loop can show without a template).
std::size_t RowsOf(const RowNeeds* needs, const char* name)
{
    // Without a template to go by, as many rows are kept as the largest allowed limit could show.
    // With one, a list that no loop names gets 0 rows and is only counted.
    if (!needs)
        return kMaxRowLimit;
    const auto it = needs->find(name);
    return it == needs->end() ? 0 : std::min(it->second, kMaxRowLimit);
}

// Whether a list takes another entry; past what the loops show, the entry
// is only counted, so that a file with a million symbols costs no more
// than one with a thousand.
bool Takes(TemplateValue& list, std::size_t rows)
{
    // Call this once per entry and only after the entry has passed every other test, because a
    // refusal raises the omitted count.
    if (list.list.size() < rows)
        return true;
    ++list.omitted;
    return false;
}

std::wstring Rights(const Region& r)
{
    std::wstring s;
    s += r.IsReadable() ? L'R' : L'-';
    s += r.IsWritable() ? L'W' : L'-';
    s += r.IsExecutable() ? L'X' : L'-';
    return s;
}

// The table is indexed by the enumerator's value, so its order must follow FileCategory. A value
// outside the table, negative ones included, gives "UNKNOWN".
const wchar_t* CategoryName(FileCategory category)
{
    static const wchar_t* names[] = {L"UNKNOWN", L"Program", L"Image", L"Sound",
                                     L"Archive", L"Document", L"FileSystem", L"Database"};
    return unsigned(category) < 8 ? names[category] : L"UNKNOWN";
}

} // namespace

// Errors in `text` itself carry a line but no name, as there is no file to name. An empty `folder`
// makes any include that is reached an error.
std::wstring RenderTemplate(const std::string& text, const TemplateValue& root, const std::filesystem::path& folder)
{
    const std::vector<Node> nodes = ParseTemplate(text, {});
    Renderer renderer(root, folder);
    renderer.Render(nodes);
    return renderer.Take();
}

// Builds the root map whose keys are the names templates use; renaming one breaks the templates
// that read it. Lists with a row limit hold the first entries in their source's order and count
// the others. A null `needs` means no template is known.
TemplateValue BuildReportData(Analysis& analysis, const RowNeeds* needs)
{
    TemplateValue root = TemplateValue::Map();
    const std::shared_ptr<File> file = analysis.GetFile();
    TemplateValue f = TemplateValue::Map();
    f.map["name"] = TemplateValue::Text(file ? file->GetName() : std::wstring());
    f.map["size"] = TemplateValue::Number(file ? file->GetSize() : 0);
    root.map["file"] = std::move(f);

    const std::shared_ptr<FileType> type = analysis.GetOrCreate<FileType>();
    const std::shared_ptr<MappingAnnotation> mapping = analysis.GetMapping();
    const Address imageBase = mapping->GetImageBase();
    TemplateValue t = TemplateValue::Map();
    t.map["name"] = Text(type->GetFiletypeName());
    t.map["category"] = TemplateValue::Text(CategoryName(type->GetCategory()));
    t.map["architecture"] = Text(GetArchitectureName(type->GetArchitecture()));
    t.map["pointer_size"] = TemplateValue::Number(type->GetPointerSize());
    t.map["image_base"] = TemplateValue::Number(imageBase);
    const Address entry = type->GetEntryPoint();
    // Without an entry point both keys are left out, so `if type.entry` is false and the template
    // can skip the line. The type gives the address relative to the image base: 0x1000 with a base
    // of 0x400000 makes `entry` 0x401000.
    if (entry != kNoAddress) {
        t.map["entry"] = TemplateValue::Number(entry + imageBase);
        t.map["entry_rva"] = TemplateValue::Number(entry);
    }
    root.map["type"] = std::move(t);

    TemplateValue metadata = TemplateValue::List();
    // Metadata is copied in full whatever `needs` says; Renderer still applies each loop's own
    // limit.
    for (const MetadataGroup& group : type->GetMetadata()) {
        TemplateValue g = TemplateValue::Map();
        g.map["name"] = Text(group.name);
        TemplateValue entries = TemplateValue::List();
        for (const auto& [key, value] : group.entries) {
            TemplateValue e = TemplateValue::Map();
            e.map["key"] = Text(key);
            e.map["value"] = TemplateValue::Text(value);
            entries.list.push_back(std::move(e));
        }
        g.map["entries"] = std::move(entries);
        metadata.list.push_back(std::move(g));
    }
    root.map["metadata"] = std::move(metadata);

    // Entropy is used only when the analysis already has it, so making a report does not add that
    // annotation.
    const std::shared_ptr<Entropy> entropy =
        analysis.HasAnnotation(Entropy::tag) ? analysis.GetOrCreate<Entropy>() : nullptr;
    TemplateValue sections = TemplateValue::List();
    const std::size_t sectionRows = RowsOf(needs, "sections");
    for (const Region& r : mapping->GetRegions()) {
        if (!Takes(sections, sectionRows))
            continue;
        TemplateValue s = TemplateValue::Map();
        s.map["name"] = TemplateValue::Text(r.GetName());
        s.map["address"] = TemplateValue::Number(r.GetStart());
        s.map["size"] = TemplateValue::Number(r.GetSize());
        s.map["offset"] = TemplateValue::Number(r.GetOffset());
        s.map["file_size"] = TemplateValue::Number(r.GetFileSize());
        s.map["rights"] = TemplateValue::Text(Rights(r));
        s.map["section"] = TemplateValue::Number(r.GetSection() != 0);
        s.map["code"] = TemplateValue::Number(r.IsCode());
        // The flag goes along with the addresses because an `rva` of 0 is a proper value, yet
        // would test as false.
        if (r.HasVirtualRange()) {
            s.map["has_va"] = TemplateValue::Number(1);
            s.map["va"] = TemplateValue::Number(r.GetVa());
            s.map["rva"] = TemplateValue::Number(r.GetVa() - imageBase);
        }
        // A region without bytes in the file gets no entropy. The flag tells that case apart from
        // an entropy of 0.
        if (entropy && r.GetFileSize() != 0)
            s.map["has_entropy"] = TemplateValue::Number(1);
        if (entropy && r.GetFileSize() != 0)
            s.map["entropy"] = TemplateValue::Number(entropy->GetEntropyForRange(r.GetStart(), r.GetEnd()));
        sections.list.push_back(std::move(s));
    }
    root.map["sections"] = std::move(sections);

    TemplateValue structures = TemplateValue::List();
    const std::size_t structureRows = RowsOf(needs, "structures");
    for (auto it = type->begin(); !it.AtEnd(); ++it) {
        const auto* element = dynamic_cast<const FormatElement*>(it.Get());
        // The type test comes first, so items that are not format elements are not counted as
        // omitted rows.
        if (!element || !Takes(structures, structureRows))
            continue;
        TemplateValue s = TemplateValue::Map();
        s.map["name"] = TemplateValue::Text(element->GetName());
        s.map["address"] = TemplateValue::Number(element->GetStart());
        s.map["size"] = TemplateValue::Number(element->GetSize());
        const std::uint64_t offset = mapping->Ea2Off(element->GetStart());
        if (offset != kNoAddress) {
            s.map["has_offset"] = TemplateValue::Number(1);
            s.map["offset"] = TemplateValue::Number(offset);
        }
        structures.list.push_back(std::move(s));
    }
    root.map["structures"] = std::move(structures);

    TemplateValue imports = TemplateValue::List(), exports = TemplateValue::List(), entries = TemplateValue::List();
    // As with entropy, symbols are read only if they are already there; otherwise the three lists
    // stay empty and test as false.
    if (analysis.HasAnnotation(Symbols::tag)) {
        const std::shared_ptr<Symbols> symbols = analysis.GetOrCreate<Symbols>();
        // Per list: the names met so far, and the rows it holds.
        std::unordered_set<std::wstring> seen[3];
        // `rows`, `seen` and `lists` share one order, imports, exports, entry points, and `which`
        // below is the index into all three.
        const std::size_t rows[3] = {RowsOf(needs, "imports"), RowsOf(needs, "exports"), RowsOf(needs, "entries")};
        TemplateValue* lists[3] = {&imports, &exports, &entries};
        for (const auto& [address, note] : symbols->GetIndex()) {
            const auto* symbol = dynamic_cast<const Symbol*>(note);
            if (!symbol)
                continue;
            const int which = symbol->GetType() == Symbol::IMPORT        ? 0
                              : symbol->GetType() == Symbol::EXPORT      ? 1
                              : symbol->GetType() == Symbol::ENTRY_POINT ? 2
                                                                         : -1;
            if (which < 0)
                continue;
            // Imports are listed at their slot and at each call stub: once.
            auto [name, added] = seen[which].insert(symbol->GetName());
            // Names are remembered even when their row is not kept, so `omitted` counts distinct
            // names. The same name may still appear once in each of the three lists, and the first
            // address in the index is the one shown.
            TemplateValue* list = lists[which];
            if (!added || !Takes(*list, rows[which]))
                continue;
            TemplateValue s = TemplateValue::Map();
            s.map["name"] = TemplateValue::Text(*name);
            s.map["full_name"] = TemplateValue::Text(symbol->GetFullName());
            s.map["address"] = TemplateValue::Number(address);
            const Address va = mapping->Ea2Va(address);
            if (va != kNoAddress) {
                s.map["has_va"] = TemplateValue::Number(1);
                s.map["va"] = TemplateValue::Number(va);
            }
            list->list.push_back(std::move(s));
        }
    }
    root.map["imports"] = std::move(imports);
    root.map["exports"] = std::move(exports);
    root.map["entries"] = std::move(entries);

    TemplateValue files = TemplateValue::List();
    const std::size_t fileRows = RowsOf(needs, "files");
    // Filled for any type that has a virtual file system, the same condition that makes
    // ReportTemplateName choose the archive template.
    for (const VirtualFile& vf : type->GetVirtualFileSystem()) {
        if (!Takes(files, fileRows))
            continue;
        TemplateValue v = TemplateValue::Map();
        v.map["path"] = TemplateValue::Text(vf.GetNormalizedPath());
        v.map["size"] = TemplateValue::Number(vf.GetSize());
        v.map["method"] = Text(vf.method);
        v.map["date"] = Text(vf.date);
        v.map["link"] = TemplateValue::Text(vf.link);
        files.list.push_back(std::move(v));
    }
    root.map["files"] = std::move(files);
    return root;
}

// Throws for a template that cannot be read, parsed or rendered, and returns no partial report.
// Includes are looked for in the template's own folder.
std::wstring RunReportTemplate(Analysis& analysis, const std::filesystem::path& path)
{
    const std::string text = ReadTemplateFile(path);
    const std::string name = path.filename().string();
    // Parsed before any data is built, so a syntax error shows up without the cost of going
    // through the analysis.
    const std::vector<Node> nodes = ParseTemplate(text, name);
    // Only the rows the loops show are made; the rest are only counted.
    RowNeeds needs;
    std::vector<std::string> variables;
    // Has to get the same folder as the renderer below, or the loops of included templates would
    // be missed and their lists come out without rows.
    CollectRowNeeds(nodes, path.parent_path(), 0, variables, needs);
    const TemplateValue data = BuildReportData(analysis, &needs);
    Renderer renderer(data, path.parent_path());
    // ParseTemplate names its own errors; those found while rendering need this wrapper to get the
    // template's name.
    InTemplate(name, [&] { renderer.Render(nodes); });
    return renderer.Take();
}

} // namespace zefra
