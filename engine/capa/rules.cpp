// Reading capability rules from YAML and linking them into a rule set.
#include "engine/capa/rules.h"

#include "engine/capa/regex.h"
#include "engine/core/tasks.h"
#include "engine/core/text.h"
#include "engine/data/rulecache.h"

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

namespace zefra::capa {

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMaxStatements = 20000; // of one rule, aliases expanded
// Statements and list entries read from one file, aliases expanded: each
// rule of a file may reuse the lists of its anchors, so that without this a
// file of small rules builds millions of statements.
constexpr std::size_t kMaxFileVisits = 200000;
constexpr int kMaxDepth = 64;                 // nesting of statements
constexpr std::uintmax_t kMaxFileSize = 4u << 20;
constexpr std::size_t kMaxFiles = 100000;
constexpr std::size_t kMaxBytes = 0x100; // of a bytes feature
// YAML nodes of one file. yaml-cpp keeps a few hundred bytes a node (a
// 4 MiB file of one-letter items takes about 1 GB); the largest file of the
// public collection has fewer than 300, the whole collection about 58,000.
constexpr std::size_t kMaxYamlNodes = 200000;

// A rule that cannot be evaluated as written; the message says why.
class RuleProblem : public std::runtime_error {
public:
    RuleProblem(const std::string& message, std::string group = "invalid")
        : std::runtime_error(message), group(std::move(group)) {}
    std::string group;
};

std::string Trim(std::string_view s)
{
    const auto first = s.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos)
        return std::string();
    const auto last = s.find_last_not_of(" \t\r\n");
    return std::string(s.substr(first, last - first + 1));
}

bool StartsWith(std::string_view s, std::string_view prefix)
{
    return s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}

// "value = description" -> value, description (features other than strings).
// The value stays as written: YAML has already dropped the blanks around a
// plain value, and those of a quoted one belong to it (the section named
// "   " is three spaces, not the section without a name).
std::pair<std::string, std::string> SplitDescription(const std::string& text)
{
    const auto at = text.find(" = ");
    if (at == std::string::npos)
        return {text, std::string()};
    return {text.substr(0, at), Trim(std::string_view(text).substr(at + 3))};
}

// Features whose value is a name compared as it is written.
bool IsNameFeature(const std::string& key)
{
    return key == "api" || key == "import" || key == "function-name" || key == "export" || key == "section";
}

// Decimal or 0x-hexadecimal, optionally negative; false when it is not one.
bool ParseInteger(std::string_view text, bool& negative, std::uint64_t& magnitude)
{
    negative = false;
    if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
        negative = text[0] == '-';
        text.remove_prefix(1);
    }
    unsigned base = 10;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text.remove_prefix(2);
    }
    if (text.empty())
        return false;
    std::uint64_t value = 0;
    for (char c : text) {
        unsigned digit;
        if (c >= '0' && c <= '9')
            digit = static_cast<unsigned>(c - '0');
        else if (base == 16 && c >= 'a' && c <= 'f')
            digit = static_cast<unsigned>(c - 'a' + 10);
        else if (base == 16 && c >= 'A' && c <= 'F')
            digit = static_cast<unsigned>(c - 'A' + 10);
        else
            return false;
        if (value > (~std::uint64_t{0} - digit) / base)
            return false; // does not fit 64 bits
        value = value * base + digit;
    }
    magnitude = value;
    return true;
}

std::uint64_t ParseCount(const std::string& text)
{
    bool negative;
    std::uint64_t value;
    if (!ParseInteger(Trim(text), negative, value) || negative)
        throw RuleProblem("bad count '" + text + "'");
    return value;
}

std::string ScalarOf(const YAML::Node& node, const std::string& key)
{
    if (!node.IsScalar())
        throw RuleProblem("'" + key + "' needs a single value");
    return node.Scalar();
}

const std::set<std::string>& Characteristics()
{
    static const std::set<std::string> known = {
        "nzxor",       "peb access", "fs access",      "gs access", "cross section flow", "indirect call",
        "call $+5",    "tight loop", "stack string",   "loop",      "recursive call",     "calls from",
        "calls to",    "embedded pe", "forwarded export"};
    return known;
}

// Reads the statements of one rule.
class StatementReader {
public:
    // `visits` counts for the whole file.
    explicit StatementReader(std::size_t& visits) : m_visits(visits) {}

    std::shared_ptr<Node> Root(const YAML::Node& features, Scope scope)
    {
        std::string description;
        auto children = Children(features, scope, 0, description);
        if (children.size() != 1)
            throw RuleProblem("the features block must hold exactly one statement");
        return children.front();
    }

private:
    void Count()
    {
        if (++m_statements > kMaxStatements)
            throw RuleProblem("more than " + std::to_string(kMaxStatements) + " statements");
    }

    // One list entry (a statement or a description) looked at.
    void Visit()
    {
        if (++m_visits > kMaxFileVisits)
            throw RuleProblem("the rules of the file hold more than " + std::to_string(kMaxFileVisits) +
                              " statements and list entries, aliases expanded");
    }

    // The statements of a list (or of a map, one per key); a lone
    // `description:` entry describes the enclosing statement.
    std::vector<std::shared_ptr<Node>> Children(const YAML::Node& value, Scope scope, int depth,
                                                std::string& description)
    {
        if (depth > kMaxDepth)
            throw RuleProblem("statements nested deeper than " + std::to_string(kMaxDepth) + " levels");
        std::vector<std::shared_ptr<Node>> out;
        if (value.IsSequence()) {
            for (const auto& item : value) {
                Visit();
                if (!item.IsMap())
                    throw RuleProblem("a statement must be a 'key: value' entry");
                if (item.size() == 1 && item.begin()->first.Scalar() == "description") {
                    description = ScalarOf(item.begin()->second, "description");
                    continue;
                }
                out.push_back(Item(item, scope, depth));
            }
        } else if (value.IsMap()) {
            for (auto it = value.begin(); it != value.end(); ++it) {
                Visit();
                const std::string key = ScalarOf(it->first, "key");
                if (key == "description")
                    description = ScalarOf(it->second, key);
                else
                    out.push_back(Statement(key, it->second, std::string(), scope, depth + 1));
            }
        } else {
            throw RuleProblem("expected a list of statements");
        }
        return out;
    }

    // One list item: a statement and an optional description beside it.
    std::shared_ptr<Node> Item(const YAML::Node& item, Scope scope, int depth)
    {
        std::string key, description;
        YAML::Node value;
        for (auto it = item.begin(); it != item.end(); ++it) {
            const std::string k = ScalarOf(it->first, "key");
            if (k == "description") {
                description = ScalarOf(it->second, k);
            } else if (key.empty()) {
                key = k;
                value = it->second;
            } else {
                throw RuleProblem("one statement per list item ('" + key + "' and '" + k + "')");
            }
        }
        if (key.empty())
            throw RuleProblem("a list item without a statement");
        return Statement(key, value, description, scope, depth + 1);
    }

    std::shared_ptr<Node> Statement(const std::string& key, const YAML::Node& value, const std::string& description,
                                    Scope scope, int depth)
    {
        Count();
        if (key == "and" || key == "or" || key == "not" || key == "optional" || IsSome(key))
            return Composite(key, value, description, scope, depth);
        if (key == "instruction" || key == "basic block" || key == "function")
            return Subscope(key, value, description, scope, depth);
        if (key == "call" || key == "span of calls" || key == "thread" || key == "process") {
            // Dynamic analysis scopes: read (so that errors show), never evaluated.
            std::string ignored;
            Children(value, scope, depth, ignored);
            auto n = Leaf(key, FeatureKind::UNEXTRACTABLE, scope);
            n->unextractable = "dynamic-only scope '" + key + "'";
            n->group = "dynamic";
            n->description = description;
            return n;
        }
        if (StartsWith(key, "count(") && key.back() == ')')
            return CountStatement(key, value, description, scope);
        auto n = Feature(key, ScalarOf(value, key), scope);
        if (!description.empty())
            n->description = description;
        return n;
    }

    static bool IsSome(const std::string& key)
    {
        bool negative;
        std::uint64_t n;
        const auto at = key.find(" or more");
        return at != std::string::npos && at + 8 == key.size() && ParseInteger(key.substr(0, at), negative, n) &&
               !negative;
    }

    std::shared_ptr<Node> Composite(const std::string& key, const YAML::Node& value, const std::string& description,
                                    Scope scope, int depth)
    {
        auto n = std::make_shared<Node>();
        n->text = key;
        n->scope = scope;
        n->description = description;
        n->children = Children(value, scope, depth, n->description);
        if (key == "and") {
            n->kind = Node::AND;
        } else if (key == "or") {
            n->kind = Node::OR;
        } else if (key == "not") {
            n->kind = Node::NOT;
            if (n->children.size() != 1)
                throw RuleProblem("'not' takes exactly one statement");
        } else {
            n->kind = Node::SOME;
            if (key != "optional") {
                bool negative;
                std::uint64_t count = 0;
                ParseInteger(key.substr(0, key.find(' ')), negative, count);
                n->minimum = static_cast<unsigned>(std::min<std::uint64_t>(count, 1u << 30));
            }
        }
        if (n->children.empty())
            throw RuleProblem("'" + key + "' without statements");
        return n;
    }

    std::shared_ptr<Node> Subscope(const std::string& key, const YAML::Node& value, const std::string& description,
                                   Scope scope, int depth)
    {
        const Scope inner = key == "instruction" ? Scope::INSTRUCTION
                            : key == "basic block" ? Scope::BASIC_BLOCK
                                                   : Scope::FUNCTION;
        if (inner > scope)
            throw RuleProblem("'" + key + "' cannot be used inside the " + ScopeName(scope) + " scope");
        auto n = std::make_shared<Node>();
        n->kind = Node::SUBSCOPE;
        n->text = key;
        n->scope = inner;
        n->description = description;
        auto children = Children(value, inner, depth, n->description);
        if (children.size() == 1) {
            n->children = std::move(children);
        } else if (!children.empty()) {
            // Several statements under a scope: all of them, in one place.
            auto all = std::make_shared<Node>();
            all->kind = Node::AND;
            all->text = "and";
            all->scope = inner;
            all->children = std::move(children);
            n->children.push_back(std::move(all));
        } else {
            throw RuleProblem("'" + key + "' without statements");
        }
        return n;
    }

    std::shared_ptr<Node> CountStatement(const std::string& key, const YAML::Node& value,
                                         const std::string& description, Scope scope)
    {
        const std::string inner = Trim(std::string_view(key).substr(6, key.size() - 7));
        std::shared_ptr<Node> n;
        if (inner == "basic blocks") {
            n = Leaf(inner, FeatureKind::BASIC_BLOCK, scope);
        } else {
            const auto open = inner.find('(');
            if (open == std::string::npos || inner.back() != ')')
                throw RuleProblem("bad count statement '" + key + "'");
            n = Feature(Trim(std::string_view(inner).substr(0, open)),
                        inner.substr(open + 1, inner.size() - open - 2), scope);
        }
        n->kind = Node::COUNT;
        const std::string text = Trim(ScalarOf(value, key));
        n->text = key + ": " + text;
        n->description = description;
        if (text.size() > 2 && text.front() == '(' && text.back() == ')') {
            const auto comma = text.find(',');
            if (comma == std::string::npos)
                throw RuleProblem("bad count range '" + text + "'");
            n->countMin = ParseCount(text.substr(1, comma - 1));
            n->countMax = ParseCount(text.substr(comma + 1, text.size() - comma - 2));
            if (n->countMin > n->countMax)
                throw RuleProblem("empty count range '" + text + "'");
        } else if (text.size() > 8 && text.compare(text.size() - 8, 8, " or more") == 0) {
            n->countMin = ParseCount(text.substr(0, text.size() - 8));
        } else if (text.size() > 9 && text.compare(text.size() - 9, 9, " or fewer") == 0) {
            n->countMin = 0;
            n->countMax = ParseCount(text.substr(0, text.size() - 9));
        } else {
            n->countMin = n->countMax = ParseCount(text);
        }
        return n;
    }

    static std::shared_ptr<Node> Leaf(const std::string& text, FeatureKind kind, Scope scope)
    {
        auto n = std::make_shared<Node>();
        n->kind = Node::FEATURE;
        n->feature = kind;
        n->scope = scope;
        n->text = text;
        return n;
    }

    static std::shared_ptr<Node> Unextractable(const std::string& key, const std::string& raw, Scope scope,
                                               const std::string& what, const std::string& group)
    {
        auto n = Leaf(key + ": " + raw, FeatureKind::UNEXTRACTABLE, scope);
        n->unextractable = what;
        n->group = group;
        return n;
    }

    std::shared_ptr<Node> Feature(const std::string& key, const std::string& raw, Scope scope)
    {
        if (key == "string" || key == "substring")
            return StringFeature(key, raw, scope);
        // Not a structured binding: clang 14 cannot capture those in a lambda.
        auto split = SplitDescription(raw);
        std::string& value = split.first;
        const std::string& description = split.second;
        if (!IsNameFeature(key))
            value = Trim(value); // numbers and keywords read with blanks around them
        std::shared_ptr<Node> n;
        auto make = [&](FeatureKind kind) {
            n = Leaf(key + ": " + raw, kind, scope);
            n->description = description;
            return n;
        };
        if (key == "api" || key == "import" || key == "function-name") {
            // .NET names: "Namespace.Class::Method", or a namespace path before
            // the method ("System.Threading.Thread.Abort"), where a library
            // has one name before its function ("kernel32.CreateFile").
            const auto dot = value.rfind('.');
            const bool dottedPath = dot != std::string::npos && value.substr(0, dot).find('.') != std::string::npos;
            if (value.find("::") != std::string::npos || (key == "api" && dottedPath))
                return Unextractable(key, raw, scope, ".NET " + key, ".NET");
            make(key == "api" ? FeatureKind::API : key == "import" ? FeatureKind::IMPORT : FeatureKind::FUNCTION_NAME);
            if (key == "api") {
                // The module is documentation only, except for ordinals.
                const auto dot = value.rfind('.');
                if (dot != std::string::npos && value.compare(dot + 1, 1, "#") != 0)
                    value = value.substr(dot + 1);
                n->value = AsciiLower(value);
            } else {
                n->value = key == "import" ? AsciiLower(value) : value;
            }
        } else if (key == "export") {
            make(FeatureKind::EXPORT)->value = AsciiLower(value);
        } else if (key == "section") {
            make(FeatureKind::SECTION)->value = value;
        } else if (key == "mnemonic") {
            make(FeatureKind::MNEMONIC)->value = AsciiLower(value);
        } else if (key == "characteristic") {
            const std::string name = AsciiLower(value);
            if (name == "mixed mode" || name == "unmanaged call")
                return Unextractable(key, raw, scope, ".NET characteristic '" + name + "'", ".NET");
            if (!Characteristics().count(name))
                throw RuleProblem("unknown characteristic '" + value + "'");
            make(FeatureKind::CHARACTERISTIC)->value = name;
        } else if (key == "os" || key == "arch" || key == "format") {
            make(key == "os" ? FeatureKind::OS : key == "arch" ? FeatureKind::ARCH : FeatureKind::FORMAT)->value =
                AsciiLower(value);
        } else if (key == "match") {
            make(FeatureKind::MATCH)->value = Trim(raw);
            n->description.clear();
        } else if (key == "bytes") {
            make(FeatureKind::BYTES);
            std::string digits;
            for (char c : value) {
                if (std::isxdigit(static_cast<unsigned char>(c)))
                    digits += c;
                else if (c != ' ' && c != '\t')
                    throw RuleProblem("bad bytes '" + value + "'");
            }
            if (digits.empty() || digits.size() % 2 || digits.size() / 2 > kMaxBytes)
                throw RuleProblem("bytes must be 1 to 256 whole bytes: '" + value + "'");
            for (std::size_t i = 0; i < digits.size(); i += 2)
                n->bytes.push_back(static_cast<std::uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
        } else if (key == "number" || key == "offset" || StartsWith(key, "number/") || StartsWith(key, "offset/")) {
            const bool isNumber = key[0] == 'n';
            make(isNumber ? FeatureKind::NUMBER : FeatureKind::OFFSET);
            const auto slash = key.find('/');
            if (slash != std::string::npos) {
                const std::string flavour = key.substr(slash + 1);
                if (flavour != "x32" && flavour != "x64")
                    throw RuleProblem("unknown flavour '" + key + "'");
                n->bits = flavour == "x32" ? 32 : 64;
            }
            SetNumber(*n, value, isNumber);
        } else if (StartsWith(key, "operand[")) {
            const auto close = key.find(']');
            bool negative;
            std::uint64_t index;
            const std::string what = close == std::string::npos ? std::string() : key.substr(close + 1);
            if (close == std::string::npos || !ParseInteger(key.substr(8, close - 8), negative, index) || negative ||
                index > 7 || (what != ".number" && what != ".offset"))
                throw RuleProblem("unknown feature '" + key + "'");
            make(what == ".number" ? FeatureKind::OPERAND_NUMBER : FeatureKind::OPERAND_OFFSET);
            n->operand = static_cast<std::uint8_t>(index);
            SetNumber(*n, value, what == ".number");
        } else if (key == "namespace" || key == "class" || key == "property" || StartsWith(key, "property/")) {
            return Unextractable(key, raw, scope, ".NET " + key, ".NET");
        } else if (StartsWith(key, "com/")) {
            return Unextractable(key, raw, scope, "COM " + key.substr(4), "COM");
        } else {
            throw RuleProblem("unknown feature '" + key + "'");
        }
        return n;
    }

    static void SetNumber(Node& n, const std::string& value, bool isNumber)
    {
        bool negative;
        std::uint64_t magnitude;
        if (!ParseInteger(value, negative, magnitude))
            throw RuleProblem("bad number '" + value + "'");
        if (negative && isNumber)
            throw RuleProblem("negative number '" + value + "' (numbers are unsigned)");
        n.number = negative ? ~magnitude + 1 : magnitude;
    }

    std::shared_ptr<Node> StringFeature(const std::string& key, const std::string& raw, Scope scope)
    {
        std::shared_ptr<Node> n;
        if (key == "string" && raw.size() >= 2 && raw.front() == '/' &&
            (raw.back() == '/' || (raw.size() >= 3 && raw.compare(raw.size() - 2, 2, "/i") == 0))) {
            const bool caseless = raw.back() == 'i';
            const std::string pattern = raw.substr(1, raw.size() - (caseless ? 3 : 2));
            n = Leaf(key + ": " + raw, FeatureKind::REGEX, scope);
            try {
                n->regex = std::make_shared<Regex>(pattern, caseless);
            } catch (const std::invalid_argument& e) {
                throw RuleProblem("bad regular expression " + raw.substr(0, 80) + (raw.size() > 80 ? "..." : "") +
                                  ": " + e.what());
            }
            n->value = raw;
            return n;
        }
        n = Leaf(key + ": " + CstringEscape(raw), key == "string" ? FeatureKind::STRING : FeatureKind::SUBSTRING, scope);
        n->value = raw;
        if (raw.empty())
            throw RuleProblem("empty " + key);
        return n;
    }

    std::size_t m_statements = 0;
    std::size_t& m_visits;
};

// "Tactic::Technique::Sub [ID]" -> the parts, the identifier and the text.
std::vector<std::string> SplitEntry(const std::string& text, std::string& id)
{
    std::string body = Trim(text);
    id.clear();
    if (!body.empty() && body.back() == ']') {
        const auto open = body.rfind('[');
        if (open != std::string::npos) {
            id = Trim(std::string_view(body).substr(open + 1, body.size() - open - 2));
            body = Trim(std::string_view(body).substr(0, open));
        }
    }
    std::vector<std::string> parts;
    std::size_t at = 0;
    while (parts.size() < 2) {
        const auto next = body.find("::", at);
        if (next == std::string::npos)
            break;
        parts.push_back(Trim(std::string_view(body).substr(at, next - at)));
        at = next + 2;
    }
    parts.push_back(Trim(std::string_view(body).substr(at)));
    parts.resize(3);
    return parts;
}

std::vector<std::string> StringList(const YAML::Node& node)
{
    std::vector<std::string> out;
    if (!node || node.IsNull())
        return out;
    if (node.IsScalar()) {
        out.push_back(node.Scalar());
        return out;
    }
    if (!node.IsSequence())
        throw RuleProblem("expected a list of texts");
    for (const auto& item : node)
        if (item.IsScalar())
            out.push_back(item.Scalar());
    return out;
}

std::string OptionalScalar(const YAML::Node& map, const char* key)
{
    const YAML::Node value = map[key];
    return value && value.IsScalar() ? value.Scalar() : std::string();
}

// The text of each YAML document of a file: the file cut at "---" lines.
std::vector<std::pair<std::string, std::uint32_t>> DocumentTexts(const std::string& text)
{
    std::vector<std::pair<std::string, std::uint32_t>> docs;
    std::string current;
    std::uint32_t line = 1, start = 1;
    bool content = false;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l); ++line) {
        if (StartsWith(l, "---") && Trim(std::string_view(l).substr(3)).empty()) {
            if (content)
                docs.emplace_back(std::move(current), start);
            current.clear();
            content = false;
            start = line + 1;
            continue;
        }
        const std::string t = Trim(l);
        if (!t.empty() && t[0] != '#')
            content = true;
        current += l;
        current += '\n';
    }
    if (content)
        docs.emplace_back(std::move(current), start);
    return docs;
}

std::shared_ptr<Rule> ReadRule(const YAML::Node& doc, const fs::path& file, bool readOnly, std::string text,
                               std::uint32_t line, std::vector<RuleFileError>& errors, std::size_t& visits)
{
    auto fail = [&](const std::string& message) {
        errors.push_back({file, line, message});
        return nullptr;
    };
    if (!doc.IsMap() || !doc["rule"] || !doc["rule"].IsMap())
        return fail("not a rule: the document has no 'rule' entry");
    const YAML::Node rule = doc["rule"];
    const YAML::Node meta = rule["meta"];
    if (!meta || !meta.IsMap())
        return fail("the rule has no 'meta' entry");
    const std::string name = Trim(OptionalScalar(meta, "name"));
    if (name.empty())
        return fail("the rule has no name");

    auto r = std::make_shared<Rule>();
    auto d = std::make_shared<RuleDefinition>();
    r->definition = d;
    d->name = name;
    d->file = file;
    d->line = line;
    d->readOnly = readOnly;
    d->text = std::move(text);
    try {
        d->nameSpace = Trim(OptionalScalar(meta, "namespace"));
        d->description = OptionalScalar(meta, "description");
        std::vector<std::string> authors = StringList(meta["authors"]);
        if (authors.empty())
            authors = StringList(meta["author"]);
        for (const auto& a : authors)
            d->author += (d->author.empty() ? "" : ", ") + a;
        const std::string lib = AsciiLower(OptionalScalar(meta, "lib"));
        d->library = lib == "true" || lib == "yes";
        d->references = StringList(meta["references"]);
        for (const auto& entry : StringList(meta["att&ck"])) {
            RuleAttackTechnique t;
            auto parts = SplitEntry(entry, t.id);
            t.tactic = parts[0], t.technique = parts[1], t.subTechnique = parts[2], t.text = entry;
            d->attack.push_back(std::move(t));
        }
        for (const auto& entry : StringList(meta["mbc"])) {
            RuleMbcBehavior b;
            auto parts = SplitEntry(entry, b.id);
            b.objective = parts[0], b.behavior = parts[1], b.method = parts[2], b.text = entry;
            d->mbc.push_back(std::move(b));
        }
        const YAML::Node scopes = meta["scopes"];
        if (scopes && scopes.IsMap()) {
            d->staticScope = Trim(OptionalScalar(scopes, "static"));
            d->dynamicScope = Trim(OptionalScalar(scopes, "dynamic"));
        } else {
            d->staticScope = Trim(OptionalScalar(meta, "scope"));
            if (d->staticScope.empty())
                d->staticScope = "function";
        }
        const std::string& s = d->staticScope;
        if (s == "instruction")
            r->scope = Scope::INSTRUCTION;
        else if (s == "basic block")
            r->scope = Scope::BASIC_BLOCK;
        else if (s == "function")
            r->scope = Scope::FUNCTION;
        else if (s == "file")
            r->scope = Scope::FILE;
        else if (s == "unsupported" || s.empty())
            throw RuleProblem("no static scope (dynamic analysis only)", "dynamic");
        else
            throw RuleProblem("unknown static scope '" + s + "'");
        const YAML::Node features = rule["features"];
        if (!features)
            throw RuleProblem("the rule has no 'features' entry");
        r->root = StatementReader(visits).Root(features, r->scope);
    } catch (const RuleProblem& e) {
        r->problem = e.what();
        r->problemGroup = e.group;
        r->root.reset();
    } catch (const YAML::Exception& e) {
        r->problem = std::string("bad rule: ") + e.what();
        r->problemGroup = "invalid";
        r->root.reset();
    }
    return r;
}

// ---- linking --------------------------------------------------------------

void CollectMatches(const Node& node, std::vector<const Node*>& out)
{
    if ((node.kind == Node::FEATURE || node.kind == Node::COUNT) && node.feature == FeatureKind::MATCH)
        out.push_back(&node);
    for (const auto& c : node.children)
        CollectMatches(*c, out);
}

struct Entry {
    std::shared_ptr<Rule> rule;
    std::string problem, group;
    std::vector<std::size_t> deps;
};

// Whether a rule can still match when what this engine cannot extract is
// absent, and whether it would match falsely because such a thing is
// negated. Leaves for which `unknown` answers a text are unknown.
struct SupportCheck {
    std::function<std::string(const Node&)> unknown;
    std::vector<std::pair<std::string, std::string>> needed; // what, group
    std::string negated, negatedGroup;

    // True when the statement can be satisfied with unknown leaves false.
    bool Satisfiable(const Node& n, bool positive)
    {
        switch (n.kind) {
        case Node::FEATURE:
        case Node::COUNT: {
            const std::string what = unknown(n);
            if (what.empty())
                return true;
            const bool bounded = n.kind == Node::COUNT && n.countMax != ~std::uint64_t{0};
            if ((!positive || bounded) && negated.empty()) {
                negated = what;
                negatedGroup = n.feature == FeatureKind::MATCH ? "dependency" : n.group;
            }
            needed.emplace_back(what, n.feature == FeatureKind::MATCH ? "dependency" : n.group);
            return n.kind == Node::COUNT && n.countMin == 0;
        }
        case Node::AND: {
            bool all = true;
            for (const auto& c : n.children)
                all = Satisfiable(*c, positive) && all;
            return all;
        }
        case Node::OR: {
            bool any = false;
            for (const auto& c : n.children)
                any = Satisfiable(*c, positive) || any;
            return any;
        }
        case Node::SOME: {
            unsigned count = 0;
            for (const auto& c : n.children)
                count += Satisfiable(*c, positive) ? 1 : 0;
            return count >= n.minimum;
        }
        case Node::NOT:
            Satisfiable(*n.children.front(), !positive);
            return true;
        case Node::SUBSCOPE:
            return Satisfiable(*n.children.front(), positive);
        }
        return true;
    }
};

// ---- checking the documents before they are loaded -------------------------

// yaml-cpp 0.7 starts a document at a token that cannot begin a node (a ','
// outside brackets, or a '?' key the scanner opened no map for, first in a
// document or after its top node), ends it empty without consuming the
// token, and starts the next one there, so that LoadAll adds empty
// documents for ever. The parser's events alone, without the nodes, show
// it: documents keep starting at one place. (Two documents may start at one
// place when the first holds only tokens of no width; never many.)
class DocumentCheck : public YAML::EventHandler {
public:
    explicit DocumentCheck(const std::string& text) : m_text(text) {}

    void OnDocumentStart(const YAML::Mark& mark) override
    {
        m_repeats = m_started && mark.pos == m_start.pos ? m_repeats + 1 : 0;
        m_started = true;
        m_start = mark;
        if (m_repeats < kRepeats)
            return;
        std::string what = "the text here cannot start a document";
        if (mark.pos >= 0 && static_cast<std::size_t>(mark.pos) < m_text.size()) {
            const char c = m_text[static_cast<std::size_t>(mark.pos)];
            if (c == ',')
                what = "a ',' outside brackets where a document should start or end (a text with a ',' goes in "
                       "quotes)";
            else if (c > ' ' && c < 0x7F)
                what = std::string("'") + c + "' where a document should start or end";
        }
        throw YAML::ParserException(mark, what);
    }
    void OnDocumentEnd() override {}
    void OnNull(const YAML::Mark& mark, YAML::anchor_t) override { Node(mark); }
    void OnAlias(const YAML::Mark& mark, YAML::anchor_t) override { Node(mark); }
    void OnScalar(const YAML::Mark& mark, const std::string&, YAML::anchor_t, const std::string&) override
    {
        Node(mark);
    }
    void OnSequenceStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override
    {
        Node(mark);
    }
    void OnSequenceEnd() override {}
    void OnMapStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override
    {
        Node(mark);
    }
    void OnMapEnd() override {}

private:
    void Node(const YAML::Mark& mark)
    {
        if (++m_nodes > kMaxYamlNodes)
            throw YAML::ParserException(mark, "more than " + std::to_string(kMaxYamlNodes) + " YAML nodes in the file");
    }

    static constexpr int kRepeats = 8;
    const std::string& m_text;
    bool m_started = false;
    YAML::Mark m_start;
    int m_repeats = 0;
    std::size_t m_nodes = 0;
};

// Throws the parser's exception for a text LoadAll could not read, or would
// never end reading, or would take more memory for than a rule file needs.
void CheckDocuments(const std::string& text)
{
    std::istringstream in(text);
    YAML::Parser parser(in);
    DocumentCheck check(text);
    while (parser.HandleNextDocument(check)) {
    }
}

} // namespace

const char* ScopeName(Scope scope)
{
    switch (scope) {
    case Scope::INSTRUCTION: return "instruction";
    case Scope::BASIC_BLOCK: return "basic block";
    case Scope::FUNCTION: return "function";
    case Scope::FILE: return "file";
    }
    return "?";
}

std::vector<std::string> MatchNames(const RuleDefinition& rule)
{
    std::vector<std::string> names{rule.name};
    const std::string& ns = rule.nameSpace;
    for (std::size_t at = 0; !ns.empty();) {
        const auto slash = ns.find('/', at);
        names.push_back(ns.substr(0, slash));
        if (slash == std::string::npos)
            break;
        at = slash + 1;
    }
    return names;
}

FileRules ReadRules(const std::string& text, const fs::path& file, bool readOnly)
{
    FileRules out;
    std::vector<YAML::Node> docs;
    try {
        CheckDocuments(text);
        docs = YAML::LoadAll(text);
    } catch (const YAML::Exception& e) {
        out.errors.push_back({file, static_cast<std::uint32_t>(e.mark.line + 1), e.msg});
        return out;
    }
    docs.erase(std::remove_if(docs.begin(), docs.end(), [](const YAML::Node& d) { return !d || d.IsNull(); }),
               docs.end());
    auto texts = DocumentTexts(text);
    if (texts.size() != docs.size()) {
        // Documents the cutting at "---" did not find alike: every rule
        // shows the whole file.
        texts.assign(docs.size(), {text, 1});
    }
    std::size_t visits = 0; // statements and list entries of the file's rules
    for (std::size_t i = 0; i < docs.size(); ++i) {
        const std::uint32_t line =
            docs[i].Mark().line >= 0 ? static_cast<std::uint32_t>(docs[i].Mark().line + 1) : texts[i].second;
        if (auto rule = ReadRule(docs[i], file, readOnly, std::move(texts[i].first), line, out.errors, visits))
            out.rules.push_back(std::move(rule));
    }
    return out;
}

std::shared_ptr<const RuleSet> RuleSet::Link(std::vector<std::shared_ptr<Rule>> rules,
                                             std::vector<RuleFileError> errors, std::size_t files)
{
    return Linked(std::move(rules), std::move(errors), files);
}

std::shared_ptr<RuleSet> RuleSet::Linked(std::vector<std::shared_ptr<Rule>> rules, std::vector<RuleFileError> errors,
                                         std::size_t files)
{
    auto set = std::make_shared<RuleSet>();
    set->m_errors = std::move(errors);
    set->m_files = files;

    std::vector<Entry> entries;
    entries.reserve(rules.size());
    for (auto& r : rules)
        entries.push_back({r, r->problem, r->problemGroup, {}});

    // Names: a user rule replaces a program rule of its name; two rules of
    // one name otherwise keep the first.
    std::unordered_map<std::string, std::size_t> byName;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const RuleDefinition& d = *entries[i].rule->definition;
        auto [it, added] = byName.emplace(d.name, i);
        if (added)
            continue;
        Entry& first = entries[it->second];
        if (first.rule->definition->readOnly && !d.readOnly) {
            if (first.problem.empty() || first.group != "replaced") {
                first.problem = "replaced by the user's rule of the same name in " + d.file.string();
                first.group = "replaced";
            }
            it->second = i;
        } else {
            entries[i].problem = "another rule has the same name (" + first.rule->definition->file.string() + ")";
            entries[i].group = "invalid";
        }
    }
    auto owns = [&](std::size_t i) { return byName.at(entries[i].rule->definition->name) == i; };
    std::unordered_map<std::string, std::vector<std::size_t>> byNamespace;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (!owns(i))
            continue;
        auto names = MatchNames(*entries[i].rule->definition);
        for (std::size_t k = 1; k < names.size(); ++k)
            byNamespace[names[k]].push_back(i);
    }

    // What each rule matches.
    for (std::size_t i = 0; i < entries.size(); ++i) {
        Entry& e = entries[i];
        if (!e.problem.empty() || !e.rule->root)
            continue;
        std::vector<const Node*> matches;
        CollectMatches(*e.rule->root, matches);
        for (const Node* m : matches) {
            auto name = byName.find(m->value);
            if (name != byName.end()) {
                e.deps.push_back(name->second);
                continue;
            }
            auto ns = byNamespace.find(m->value);
            if (ns == byNamespace.end()) {
                e.problem = "needs the rule or namespace '" + m->value + "', which is not loaded";
                e.group = "dependency";
                break;
            }
            e.deps.insert(e.deps.end(), ns->second.begin(), ns->second.end());
        }
        std::sort(e.deps.begin(), e.deps.end());
        e.deps.erase(std::unique(e.deps.begin(), e.deps.end()), e.deps.end());
    }

    // Strongly connected components (Tarjan, without recursion). They come
    // out dependencies first, which is the order of evaluation.
    const std::size_t n = entries.size();
    constexpr std::size_t kUnvisited = ~std::size_t{0};
    std::vector<std::size_t> index(n, kUnvisited), low(n, 0);
    std::vector<bool> onStack(n, false);
    std::vector<std::size_t> stack;
    std::vector<std::vector<std::size_t>> components;
    std::size_t counter = 0;
    for (std::size_t root = 0; root < n; ++root) {
        if (index[root] != kUnvisited)
            continue;
        std::vector<std::pair<std::size_t, std::size_t>> work{{root, 0}}; // node, next dependency
        while (!work.empty()) {
            auto& [v, next] = work.back();
            if (next == 0 && index[v] == kUnvisited) {
                index[v] = low[v] = counter++;
                stack.push_back(v);
                onStack[v] = true;
            }
            if (next < entries[v].deps.size()) {
                const std::size_t w = entries[v].deps[next++];
                if (index[w] == kUnvisited)
                    work.push_back({w, 0});
                else if (onStack[w])
                    low[v] = std::min(low[v], index[w]);
                continue;
            }
            if (low[v] == index[v]) {
                std::vector<std::size_t> component;
                std::size_t w;
                do {
                    w = stack.back();
                    stack.pop_back();
                    onStack[w] = false;
                    component.push_back(w);
                } while (w != v);
                components.push_back(std::move(component));
            }
            const std::size_t done = v;
            work.pop_back();
            if (!work.empty())
                low[work.back().first] = std::min(low[work.back().first], low[done]);
        }
    }

    for (const auto& component : components) {
        const std::size_t first = component.front();
        const bool cycle = component.size() > 1 ||
                           std::binary_search(entries[first].deps.begin(), entries[first].deps.end(), first);
        if (cycle) {
            constexpr std::size_t kShown = 6;
            std::string path;
            std::size_t shown = 0;
            for (auto it = component.rbegin(); it != component.rend() && shown < kShown; ++it, ++shown)
                path += entries[*it].rule->definition->name + " -> ";
            if (component.size() > kShown)
                path += "... (" + std::to_string(component.size()) + " rules) -> ";
            path += entries[component.back()].rule->definition->name;
            for (std::size_t i : component) {
                if (entries[i].problem.empty()) {
                    entries[i].problem = "matches itself through a cycle: " + path;
                    entries[i].group = "cycle";
                }
            }
            continue;
        }
        Entry& e = entries[first];
        if (!e.problem.empty())
            continue;
        SupportCheck check;
        check.unknown = [&](const Node& leaf) -> std::string {
            if (leaf.feature == FeatureKind::UNEXTRACTABLE)
                return leaf.unextractable;
            if (leaf.feature != FeatureKind::MATCH)
                return std::string();
            // A match is unknown when every rule it stands for is unsupported.
            auto name = byName.find(leaf.value);
            std::vector<std::size_t> targets;
            if (name != byName.end())
                targets.push_back(name->second);
            else if (auto ns = byNamespace.find(leaf.value); ns != byNamespace.end())
                targets = ns->second;
            for (std::size_t t : targets)
                if (entries[t].problem.empty())
                    return std::string();
            return "rule '" + leaf.value + "', which is not evaluated";
        };
        const bool satisfiable = check.Satisfiable(*e.rule->root, true);
        // Features the engine cannot extract are named with that said;
        // rules that are not evaluated say so themselves.
        auto because = [](const std::string& group) {
            return group == "dependency" ? std::string() : std::string(", which this engine cannot extract");
        };
        if (!check.negated.empty()) {
            e.problem = "negates " + check.negated + because(check.negatedGroup);
            e.group = check.negatedGroup;
        } else if (!satisfiable && check.needed.empty()) {
            // Nothing unknown, yet never true: only a count of statements
            // above what its list holds does that.
            e.problem = "can never match: an 'N or more' asks for more statements than it holds";
            e.group = "invalid";
        } else if (!satisfiable) {
            std::vector<std::string> seen;
            for (const auto& [what, group] : check.needed)
                if (std::find(seen.begin(), seen.end(), what) == seen.end())
                    seen.push_back(what);
            std::string list;
            for (std::size_t k = 0; k < seen.size() && k < 4; ++k)
                list += (k ? "; " : "") + seen[k];
            if (seen.size() > 4)
                list += "; ...";
            e.group = check.needed.front().second;
            e.problem = "needs " + list + because(e.group);
        } else {
            set->m_rules.push_back(e.rule);
        }
    }
    for (const Entry& e : entries) {
        if (e.problem.empty())
            continue;
        set->m_unsupported.push_back({e.rule->definition, e.problem});
        set->m_groups.push_back(e.group);
    }
    return set;
}

std::vector<std::string> RuleSet::Summarise() const
{
    std::vector<std::string> lines;
    static const std::map<std::string, std::string> labels = {
        {"dynamic", "dynamic analysis only"},
        {".NET", "need .NET metadata"},
        {"COM", "need COM class or interface names"},
        {"dependency", "match rules that are missing or not supported"},
        {"cycle", "match themselves through a cycle"},
        {"invalid", "are not valid rules"},
        {"replaced", "replaced by user rules of the same name"}};
    std::map<std::string, std::vector<std::size_t>> byGroup;
    for (std::size_t i = 0; i < m_unsupported.size(); ++i)
        byGroup[m_groups[i]].push_back(i);
    std::string summary = std::to_string(m_rules.size() + m_unsupported.size()) + " rules in " +
                          std::to_string(m_files) + " files: " + std::to_string(m_rules.size()) + " evaluated";
    if (!m_unsupported.empty())
        summary += ", " + std::to_string(m_unsupported.size()) + " not evaluated";
    lines.push_back(summary);
    for (const auto& [group, list] : byGroup) {
        auto label = labels.find(group);
        std::string line = std::to_string(list.size()) + " rules not evaluated: " +
                           (label != labels.end() ? label->second : group) + " (";
        for (std::size_t k = 0; k < list.size() && k < 3; ++k) {
            const auto& u = m_unsupported[list[k]];
            line += (k ? "; " : "") + u.rule->name + ": " + u.reason;
        }
        line += list.size() > 3 ? "; ...)" : ")";
        lines.push_back(std::move(line));
    }
    return lines;
}

namespace {

// The form of the records below; a cache file of another form is not read.
constexpr std::uint64_t kCacheFormat = 2;
constexpr std::string_view kCacheKind = "capability rules";
// A cache file larger than this is not read (the rules of a collection of
// a thousand files take a few MiB).
constexpr std::size_t kMaxCacheFile = std::size_t{512} << 20;

void WriteDefinition(CacheWriter& out, const RuleDefinition& d)
{
    for (const std::string* text :
         {&d.name, &d.description, &d.nameSpace, &d.author, &d.staticScope, &d.dynamicScope, &d.text})
        out.Text(*text);
    out.Text(d.file.string());
    out.U32(d.line);
    out.U64(d.attack.size());
    for (const auto& a : d.attack)
        for (const std::string* text : {&a.tactic, &a.technique, &a.subTechnique, &a.id, &a.text})
            out.Text(*text);
    out.U64(d.mbc.size());
    for (const auto& m : d.mbc)
        for (const std::string* text : {&m.objective, &m.behavior, &m.method, &m.id, &m.text})
            out.Text(*text);
    out.U64(d.references.size());
    for (const auto& r : d.references)
        out.Text(r);
    out.U8(d.readOnly);
    out.U8(d.library);
}

std::shared_ptr<RuleDefinition> ReadDefinition(CacheReader& in)
{
    auto d = std::make_shared<RuleDefinition>();
    for (std::string* text : {&d->name, &d->description, &d->nameSpace, &d->author, &d->staticScope,
                              &d->dynamicScope, &d->text})
        *text = in.Text();
    d->file = in.Text();
    d->line = in.U32();
    d->attack.resize(in.Count(5 * 8));
    for (auto& a : d->attack)
        for (std::string* text : {&a.tactic, &a.technique, &a.subTechnique, &a.id, &a.text})
            *text = in.Text();
    d->mbc.resize(in.Count(5 * 8));
    for (auto& m : d->mbc)
        for (std::string* text : {&m.objective, &m.behavior, &m.method, &m.id, &m.text})
            *text = in.Text();
    d->references.resize(in.Count(8));
    for (auto& r : d->references)
        r = in.Text();
    d->readOnly = in.U8() != 0;
    d->library = in.U8() != 0;
    return d;
}

void WriteNode(CacheWriter& out, const Node& n)
{
    out.U8(n.kind);
    out.U8(static_cast<std::uint8_t>(n.scope));
    out.Text(n.text);
    out.Text(n.description);
    out.U32(n.minimum);
    out.U8(static_cast<std::uint8_t>(n.feature));
    out.Text(n.value);
    out.U64(n.number);
    out.U8(n.operand);
    out.U32(n.bits);
    out.Text(std::string_view(reinterpret_cast<const char*>(n.bytes.data()), n.bytes.size()));
    out.U8(n.regex ? 1 : 0);
    if (n.regex) {
        out.Text(n.regex->GetPattern());
        out.U8(n.regex->IsCaseless());
    }
    out.Text(n.unextractable);
    out.Text(n.group);
    out.U64(n.countMin);
    out.U64(n.countMax);
    out.U64(n.children.size());
    for (const auto& child : n.children)
        WriteNode(out, *child);
}

std::shared_ptr<Node> ReadNode(CacheReader& in, int depth)
{
    // The reader of rule files refuses deeper nesting; a cache file holding
    // it was not written here.
    if (depth > 4 * kMaxDepth)
        throw CacheDamaged("statements nested too deep");
    auto n = std::make_shared<Node>();
    const std::uint8_t kind = in.U8();
    const std::uint8_t scope = in.U8();
    if (kind > Node::COUNT || scope >= kScopeCount)
        throw CacheDamaged("unknown statement");
    n->kind = static_cast<Node::Kind>(kind);
    n->scope = static_cast<Scope>(scope);
    n->text = in.Text();
    n->description = in.Text();
    n->minimum = in.U32();
    const std::uint8_t feature = in.U8();
    if (feature > static_cast<std::uint8_t>(FeatureKind::UNEXTRACTABLE))
        throw CacheDamaged("unknown feature");
    n->feature = static_cast<FeatureKind>(feature);
    n->value = in.Text();
    n->number = in.U64();
    n->operand = in.U8();
    n->bits = in.U32();
    const std::string bytes = in.Text();
    n->bytes.assign(bytes.begin(), bytes.end());
    if (in.U8()) {
        const std::string pattern = in.Text();
        const bool caseless = in.U8() != 0;
        // It compiled when its rule was read: compiled again at its first
        // search, which most patterns of a collection never need.
        try {
            n->regex = std::make_shared<Regex>(pattern, caseless, Regex::Known{});
        } catch (const std::invalid_argument&) {
            throw CacheDamaged("a pattern that is too long");
        }
    }
    n->unextractable = in.Text();
    n->group = in.Text();
    n->countMin = in.U64();
    n->countMax = in.U64();
    n->children.resize(in.Count(8));
    for (auto& child : n->children)
        child = ReadNode(in, depth + 1);
    return n;
}

std::string WriteFileRules(const FileRules& rules)
{
    CacheWriter out;
    out.U64(rules.rules.size());
    for (const auto& rule : rules.rules) {
        out.U8(rule->definition ? 1 : 0);
        if (rule->definition)
            WriteDefinition(out, *rule->definition);
        out.U8(rule->root ? 1 : 0);
        if (rule->root)
            WriteNode(out, *rule->root);
        out.U8(static_cast<std::uint8_t>(rule->scope));
        out.Text(rule->problem);
        out.Text(rule->problemGroup);
    }
    out.U64(rules.errors.size());
    for (const auto& error : rules.errors) {
        out.Text(error.file.string());
        out.U32(error.line);
        out.Text(error.message);
    }
    return out.Take();
}

std::shared_ptr<FileRules> ReadFileRules(std::string_view data)
{
    CacheReader in(data);
    auto rules = std::make_shared<FileRules>();
    rules->rules.resize(in.Count(4));
    for (auto& rule : rules->rules) {
        rule = std::make_shared<Rule>();
        if (in.U8())
            rule->definition = ReadDefinition(in);
        if (in.U8())
            rule->root = ReadNode(in, 0);
        const std::uint8_t scope = in.U8();
        if (scope >= kScopeCount)
            throw CacheDamaged("unknown scope");
        rule->scope = static_cast<Scope>(scope);
        rule->problem = in.Text();
        rule->problemGroup = in.Text();
        // Every rule that is read has its definition; the set links by it.
        if (!rule->definition)
            throw CacheDamaged("a rule without its definition");
    }
    rules->errors.resize(in.Count(8 + 4 + 8));
    for (auto& error : rules->errors) {
        error.file = in.Text();
        error.line = in.U32();
        error.message = in.Text();
    }
    if (!in.AtEnd())
        throw CacheDamaged("bytes after the rules");
    return rules;
}

// The rules of one load's cache file: what it held (by the key of a file's
// path and bytes, and by path with the stamp of the file those bytes were
// read from) and, in the folders' order, what the load used.
struct DiskCache {
    struct Held {
        std::string_view key;
        FileStamp stamp;
        bool settled = false;
    };
    struct Used {
        std::string path;
        std::string key; // empty: not kept (the file could not be read)
        FileStamp stamp;
        bool settled = false;
        std::shared_ptr<const FileRules> rules;
        std::string_view record; // the record in the payload, when it came from there
        bool bytesRead = false;  // the file's bytes were read by this load
    };

    std::filesystem::path file;
    std::once_flag readOnce;
    bool read = false;
    std::string payload;
    // The records of each file's rules, in place in the payload.
    std::unordered_map<std::string_view, std::string_view> held;
    std::unordered_map<std::string_view, Held> byPath;
    std::vector<Used> used;

    // Read at the first need, by one of the threads reading rule files.
    void Read()
    {
        std::call_once(readOnce, [this] { ReadOnce(); });
    }

    void ReadOnce()
    {
        read = true;
        auto bytes = ReadCacheFile(file, kCacheKind, std::to_string(kCacheFormat), kMaxCacheFile);
        if (!bytes)
            return;
        payload = std::move(*bytes);
        try {
            CacheReader in(payload);
            const std::size_t count = in.Count(3 * 8 + 5 * 8 + 1);
            held.reserve(count);
            byPath.reserve(count);
            for (std::size_t i = 0; i < count; ++i) {
                Held entry;
                entry.key = in.TextView();
                const std::string_view path = in.TextView();
                entry.stamp = ReadStamp(in);
                entry.settled = in.U8() != 0;
                held[entry.key] = in.TextView();
                byPath[path] = entry;
            }
        } catch (const CacheDamaged&) {
            held.clear();
            byPath.clear();
        }
    }

    // The held record of the file's rules when its stamp stands for the
    // bytes they were read from.
    std::optional<std::pair<std::string_view, std::string_view>> Unchanged(const std::string& p,
                                                                           const FileStamp& stamp) const
    {
        const auto entry = byPath.find(p);
        if (entry == byPath.end() || !entry->second.settled || !(entry->second.stamp == stamp))
            return std::nullopt;
        const auto record = held.find(entry->second.key);
        if (record == held.end())
            return std::nullopt;
        return std::pair{entry->second.key, record->second};
    }

    // Whether the file holds other than what this load used.
    bool Stale() const
    {
        std::size_t kept = 0;
        for (const Used& u : used) {
            if (u.key.empty())
                continue;
            ++kept;
            const auto entry = byPath.find(u.path);
            if (entry == byPath.end() || entry->second.key != u.key || !(entry->second.stamp == u.stamp) ||
                entry->second.settled != u.settled || !held.count(u.key))
                return true;
        }
        return kept != byPath.size() || kept != held.size();
    }

    void Write() const
    {
        CacheWriter out;
        std::size_t kept = 0;
        for (const Used& u : used)
            kept += u.key.empty() ? 0 : 1;
        out.U64(kept);
        for (const Used& u : used) {
            if (u.key.empty())
                continue;
            out.Text(u.key);
            out.Text(u.path);
            WriteStamp(out, u.stamp);
            out.U8(u.settled ? 1 : 0);
            if (!u.record.empty())
                out.Text(u.record);
            else
                out.Text(WriteFileRules(*u.rules));
        }
        WriteCacheFile(file, kCacheKind, std::to_string(kCacheFormat), out.Data());
    }
};

struct CachedFile {
    FileStamp stamp;
    std::int64_t readAt = 0; // when its bytes were read
    bool readOnly = false;
    std::shared_ptr<const FileRules> rules;
    std::string key; // of the cache file's entry; empty when none was made
};

// Guards only the map: files are read and parsed outside it, so that one
// slow file holds up no other load.
std::mutex g_cacheMutex;
std::unordered_map<std::string, CachedFile> g_cache;

bool IsRuleFile(const fs::path& p)
{
    const std::string ext = AsciiLower(p.extension().string());
    return ext == ".yml" || ext == ".yaml";
}

// The rules of one file's text: from the cache file when it holds the rules
// of these very bytes at this path, else read from the text.
std::shared_ptr<const FileRules> RulesOfText(const std::string& text, const fs::path& p, bool readOnly,
                                             DiskCache* disk, DiskCache::Used& use)
{
    if (!disk)
        return std::make_shared<FileRules>(ReadRules(text, p, readOnly));
    use.key = CacheKey().Add(kCacheFormat).Add(p.string()).Add(readOnly ? 1 : 0).Add(text).Finish();
    disk->Read();
    if (auto held = disk->held.find(use.key); held != disk->held.end()) {
        try {
            auto rules = ReadFileRules(held->second);
            use.record = held->second;
            return rules;
        } catch (const CacheDamaged&) {
        }
    }
    return std::make_shared<FileRules>(ReadRules(text, p, readOnly));
}

// The rules of one file: from the process' memory while its stamp is the
// one it was read with, else from the cache file while its stamp stands
// for the bytes they were read from, else read now (without the lock) and
// kept. `use` (with a cache file) receives what the cache file should hold
// for it. Called for several files at once.
std::shared_ptr<const FileRules> FileRulesOf(const std::string& path, const std::optional<FileStamp>& stamp,
                                             bool readOnly, DiskCache* disk, DiskCache::Used& use)
{
    use.path = path;
    if (stamp) {
        use.stamp = *stamp;
        std::lock_guard<std::mutex> lock(g_cacheMutex);
        auto cached = g_cache.find(path);
        if (cached != g_cache.end() && cached->second.stamp == *stamp && cached->second.readOnly == readOnly &&
            (!disk || !cached->second.key.empty())) {
            use.key = cached->second.key;
            use.settled = Settled(*stamp, cached->second.readAt);
            use.rules = cached->second.rules;
            return use.rules;
        }
    }
    const fs::path p(path);
    std::shared_ptr<const FileRules> rules;
    std::int64_t readAt = 0;
    if (!stamp) {
        rules = std::make_shared<FileRules>(FileRules{{}, {{p, 0, "cannot read the file"}}});
    } else if (stamp->size > kMaxFileSize) {
        rules = std::make_shared<FileRules>(
            FileRules{{}, {{p, 0, "larger than " + std::to_string(kMaxFileSize >> 20) + " MiB"}}});
    } else if (auto unchanged = disk ? (disk->Read(), disk->Unchanged(p, *stamp)) : std::nullopt) {
        try {
            rules = ReadFileRules(unchanged->second);
            use.key = std::string(unchanged->first);
            use.record = unchanged->second;
            use.settled = true;
            // Read when the stamp was settled: as good as read long ago.
            readAt = std::max(stamp->modified, stamp->changed) + kSettledNanoseconds;
        } catch (const CacheDamaged&) {
        }
    }
    if (!rules) {
        readAt = StampNow();
        use.bytesRead = true;
        std::ifstream in(p, std::ios::binary);
        std::string text(static_cast<std::size_t>(stamp->size), '\0');
        in.read(text.data(), static_cast<std::streamsize>(text.size()));
        // A file that shrank meanwhile is read as far as it goes.
        text.resize(static_cast<std::size_t>(std::max<std::streamsize>(in.gcount(), 0)));
        if (in.bad() || !in.is_open()) {
            rules = std::make_shared<FileRules>(FileRules{{}, {{p, 0, "cannot read the file"}}});
        } else {
            rules = RulesOfText(text, p, readOnly, disk, use);
            use.settled = Settled(*stamp, readAt);
        }
    }
    use.rules = rules;
    if (!stamp)
        return rules;
    std::lock_guard<std::mutex> lock(g_cacheMutex);
    auto& entry = g_cache[path];
    // Another load that read the same file meanwhile keeps its rules, so
    // that every load sees the same ones.
    if (entry.rules && entry.stamp == *stamp && entry.readOnly == readOnly && entry.key == use.key) {
        use.rules = entry.rules;
        return entry.rules;
    }
    entry = CachedFile{*stamp, readAt, readOnly, rules, use.key};
    return rules;
}

// A rule folder opened once, so that what lies below it is asked for from
// there: the system then walks only the part of each path below it, not
// the whole path (and the links on its way) again for every file.
class TopFolder {
public:
    explicit TopFolder(const std::string& top) : m_prefix(top)
    {
        m_fd = ::open(top.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (!m_prefix.empty() && m_prefix.back() != '/')
            m_prefix += '/';
    }
    TopFolder(const TopFolder&) = delete;
    TopFolder& operator=(const TopFolder&) = delete;
    ~TopFolder()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }

    std::optional<FileStamp> StampOf(const std::string& path) const
    {
        const char* below = Below(path);
        if (!below)
            return zefra::StampOf(path);
        struct stat st {};
        if (::fstatat(m_fd, below, &st, 0) != 0)
            return std::nullopt;
        return zefra::StampOf(st);
    }

    // A handle of the folder at `path` for fstatat; -1 when it cannot be opened.
    int OpenFolder(const std::string& path) const
    {
        const char* below = Below(path);
        return below ? ::openat(m_fd, below, O_PATH | O_DIRECTORY | O_CLOEXEC)
                     : ::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    }

private:
    // The part of the path below the folder; null when it lies elsewhere or
    // the folder could not be opened.
    const char* Below(const std::string& path) const
    {
        if (m_fd < 0 || path.size() <= m_prefix.size() || path.compare(0, m_prefix.size(), m_prefix) != 0)
            return nullptr;
        return path.c_str() + m_prefix.size();
    }

    std::string m_prefix;
    int m_fd = -1;
};

// The stamps of files asked for in the order of their paths: the files of
// one folder come together, and are asked for in the folder, opened once,
// rather than each by its path. A file whose folder holds no next file
// (most folders of a collection hold one) is asked for by its path below
// its rule folder: opening its own folder would cost as much.
class FolderHandles {
public:
    FolderHandles() = default;
    FolderHandles(const FolderHandles&) = delete;
    FolderHandles& operator=(const FolderHandles&) = delete;
    ~FolderHandles()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }

    // `next`: the path asked for after this one, or null; `top`: the rule
    // folder the path lies in.
    std::optional<FileStamp> StampOf(const std::string& path, const std::string* next, const TopFolder& top)
    {
        const std::size_t slash = path.rfind('/');
        if (slash == std::string::npos || slash == 0)
            return zefra::StampOf(path);
        const std::string_view folder(path.data(), slash);
        if (folder != m_folder || m_fd < 0) {
            const bool nextHere = next && next->size() > slash && next->compare(0, slash + 1, path, 0, slash + 1) == 0 &&
                                  next->find('/', slash + 1) == std::string::npos;
            if (!nextHere)
                return top.StampOf(path);
            if (m_fd >= 0)
                ::close(m_fd);
            m_folder.assign(folder);
            m_fd = top.OpenFolder(m_folder);
        }
        if (m_fd < 0)
            return top.StampOf(path);
        struct stat st {};
        if (::fstatat(m_fd, path.c_str() + slash + 1, &st, 0) != 0)
            return std::nullopt;
        return zefra::StampOf(st);
    }

private:
    std::string m_folder;
    int m_fd = -1;
};

// Adds the rule files under the folder to `paths` (at most one more than
// kMaxFiles), in no particular order: files and folders whose names start
// with a dot are left out, linked folders are followed, each real folder
// once (by device and inode), so that a link cycle ends, and folders that
// may not be read are passed over. Read with the system's own calls, which
// tell most entries' kinds without asking for each: a collection has a
// thousand files. Returns what stopped the listing, or nothing.
// What a listing of a rule folder went through: each folder it listed with
// the stamp it had, and the files it found. A folder's change time moves
// whenever an entry is added to it, removed or renamed (a link replaced
// included), so while every folder has the stamp it had, and had it long
// enough before the listing (Settled), a listing again finds the same files.
// A listing that met a link to nothing is not kept: what appears at the
// link's target changes no folder of the listing.
struct FolderListing {
    std::string top;
    std::int64_t listedAt = 0;
    std::vector<std::pair<std::string, FileStamp>> folders;
    std::vector<std::string> files;
    bool keepable = true;
};

std::string ListRuleFiles(const fs::path& top, std::vector<std::string>& paths, FolderListing* listing = nullptr)
{
    std::set<std::pair<dev_t, ino_t>> seen;
    auto firstVisit = [&](const std::string& path, const struct stat& st) {
        if (!seen.insert({st.st_dev, st.st_ino}).second)
            return false;
        if (listing)
            listing->folders.emplace_back(path, StampOf(st));
        return true;
    };
    if (listing)
        listing->listedAt = StampNow();
    struct stat st {};
    if (::stat(top.c_str(), &st) != 0)
        return std::strerror(errno);
    firstVisit(top.native(), st);
    std::vector<std::string> pending{top.native()};
    while (!pending.empty()) {
        const std::string folder = std::move(pending.back());
        pending.pop_back();
        DIR* dir = ::opendir(folder.c_str());
        if (!dir) {
            if (errno != EACCES)
                return std::strerror(errno);
            continue;
        }
        std::string path = folder;
        if (path.back() != '/')
            path += '/';
        const std::size_t stem = path.size();
        while (const struct dirent* entry = ::readdir(dir)) {
            const char* name = entry->d_name;
            if (name[0] == '.')
                continue; // ".", "..", and hidden files and folders
            path.resize(stem);
            path += name;
            bool isDirectory = entry->d_type == DT_DIR, isFile = entry->d_type == DT_REG;
            if (entry->d_type == DT_LNK || entry->d_type == DT_UNKNOWN || isDirectory) {
                if (::stat(path.c_str(), &st) != 0) {
                    if (listing)
                        listing->keepable = false;
                    continue; // a dangling link
                }
                isDirectory = S_ISDIR(st.st_mode);
                isFile = S_ISREG(st.st_mode);
            }
            if (isDirectory) {
                if (firstVisit(path, st))
                    pending.push_back(path);
            } else if (isFile && IsRuleFile(fs::path(name))) {
                paths.push_back(path);
                if (paths.size() > kMaxFiles)
                    break;
            }
        }
        ::closedir(dir);
        if (paths.size() > kMaxFiles)
            break;
    }
    if (listing) {
        listing->top = top.native();
        listing->keepable = listing->keepable && paths.size() <= kMaxFiles;
        listing->files = paths;
    }
    return std::string();
}

// The listings of one load's folders, kept in a cache file of their own
// beside the rules' (small, and read before any rule file is looked at).
constexpr std::string_view kListingKind = "capability rule folders";
constexpr std::uint64_t kListingFormat = 1;
constexpr std::size_t kMaxListingFile = std::size_t{64} << 20;

std::vector<FolderListing> ReadListings(const fs::path& file)
{
    std::vector<FolderListing> listings;
    const auto bytes = ReadCacheFile(file, kListingKind, std::to_string(kListingFormat), kMaxListingFile);
    if (!bytes)
        return listings;
    try {
        CacheReader in(*bytes);
        listings.resize(in.Count(8 + 8 + 8 + 8));
        for (FolderListing& listing : listings) {
            listing.top = in.Text();
            listing.listedAt = static_cast<std::int64_t>(in.U64());
            listing.folders.resize(in.Count(8 + 5 * 8));
            for (auto& [path, stamp] : listing.folders) {
                path = in.Text();
                stamp = ReadStamp(in);
            }
            listing.files.resize(in.Count(8));
            for (std::string& path : listing.files)
                path = in.Text();
        }
        if (!in.AtEnd())
            throw CacheDamaged("bytes after the listings");
    } catch (const CacheDamaged&) {
        listings.clear();
    }
    return listings;
}

void WriteListings(const fs::path& file, const std::vector<FolderListing>& listings)
{
    CacheWriter out;
    out.U64(listings.size());
    for (const FolderListing& listing : listings) {
        out.Text(listing.top);
        out.U64(static_cast<std::uint64_t>(listing.listedAt));
        out.U64(listing.folders.size());
        for (const auto& [path, stamp] : listing.folders) {
            out.Text(path);
            WriteStamp(out, stamp);
        }
        out.U64(listing.files.size());
        for (const std::string& path : listing.files)
            out.Text(path);
    }
    WriteCacheFile(file, kListingKind, std::to_string(kListingFormat), out.Data());
}

// Whether the kept listing still stands for the folder: every folder it
// went through has the stamp it had, settled before the listing.
bool ListingStands(const FolderListing& listing, const fs::path& top, const TopFolder& opened)
{
    if (!listing.keepable || listing.top != top.native() || listing.folders.empty())
        return false;
    for (const auto& [path, stamp] : listing.folders) {
        const std::optional<FileStamp> now = opened.StampOf(path);
        if (!now || !(*now == stamp) || !Settled(stamp, listing.listedAt))
            return false;
    }
    return true;
}

// Whether path a comes before path b in the order of std::filesystem::path
// (component by component), for the paths of one folder's listing: they
// share the folder's own path and below it are joined by single slashes,
// so that comparing their texts with the slash below every other character
// gives that order without splitting them into components.
bool PathBefore(const std::string& a, const std::string& b)
{
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        if (a[i] == b[i])
            continue;
        if (a[i] == '/' || b[i] == '/')
            return a[i] == '/';
        return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]);
    }
    return a.size() < b.size();
}

// The set the last load linked, and what it was linked from: a load that
// finds the same rules in the same files takes it rather than linking
// them again.
struct LinkedSet {
    std::vector<std::pair<std::string, bool>> folders; // path, read-only
    std::vector<std::shared_ptr<const FileRules>> files;
    std::shared_ptr<const RuleSet> set;
};
std::mutex g_lastMutex;
LinkedSet g_last;
// One load at a time: a load started while another reads the same files
// (the read-ahead of a batch run, then the scan) takes them from the
// process' memory once the first is done, instead of reading them too.
std::mutex g_loadMutex;

} // namespace

std::shared_ptr<const RuleSet> RuleSet::Load(const std::vector<RuleFolder>& folders, const fs::path& cacheFolder,
                                             int threads)
{
    std::lock_guard<std::mutex> loading(g_loadMutex);
    LinkedSet linked;
    for (const RuleFolder& folder : folders)
        linked.folders.emplace_back(folder.path.native(), folder.readOnly);
    bool whole = true; // every folder listed whole
    std::vector<std::shared_ptr<Rule>> rules;
    std::vector<RuleFileError> errors;
    std::unordered_set<std::string> seen;
    std::size_t files = 0, filesRead = 0;
    // One cache file for each list of folders, so that environments with
    // other folders do not replace each other's; and one of the listings
    // of those folders.
    std::optional<DiskCache> disk;
    fs::path listingFile;
    std::vector<FolderListing> keptListings, listings;
    bool listedAgain = false;
    // A process that knows no rule file yet (a batch run's) takes them all
    // from the cache file: it is read beside the listings rather than after.
    struct ReadAhead {
        std::thread thread;
        ~ReadAhead()
        {
            if (thread.joinable())
                thread.join();
        }
    } diskAhead;
    if (!cacheFolder.empty()) {
        CacheKey folderKey;
        for (const RuleFolder& folder : folders)
            folderKey.Add(folder.path.string()).Add(folder.readOnly ? 1 : 0);
        const std::string name = folderKey.Finish().substr(0, 24);
        disk.emplace();
        disk->file = cacheFolder / ("capa-" + name + ".bin");
        listingFile = cacheFolder / ("capa-" + name + ".folders");
        bool firstLoad = false;
        {
            std::lock_guard<std::mutex> lock(g_cacheMutex);
            firstLoad = g_cache.empty();
        }
        if (firstLoad) {
            try {
                diskAhead.thread = std::thread([&disk] {
                    try {
                        disk->Read();
                    } catch (...) {
                        // Out of memory: the first file that needs it reads it again.
                    }
                });
            } catch (const std::system_error&) {
                // No thread: read when first needed.
            }
        }
        keptListings = ReadListings(listingFile);
    }
    // Every folder is listed first, then the files of all of them are read
    // side by side; their rules are taken in the folders' order.
    struct FolderFiles {
        const RuleFolder* folder;
        std::vector<RuleFileError> problems; // of the listing
        std::vector<std::string> paths;
        std::size_t first = 0; // of its files among all
        std::unique_ptr<TopFolder> top;
    };
    std::vector<FolderFiles> listed;
    std::size_t total = 0;
    for (const RuleFolder& folder : folders) {
        std::error_code ec;
        if (folder.path.empty() || !fs::is_directory(folder.path, ec))
            continue;
        FolderFiles& f = listed.emplace_back(
            FolderFiles{&folder, {}, {}, total, std::make_unique<TopFolder>(folder.path.native())});
        std::vector<std::string>& paths = f.paths;
        const auto kept = std::find_if(keptListings.begin(), keptListings.end(), [&](const FolderListing& l) {
            return ListingStands(l, folder.path, *f.top);
        });
        if (kept != keptListings.end()) {
            paths = kept->files;
            listings.push_back(std::move(*kept));
        } else {
            FolderListing listing;
            if (const std::string problem = ListRuleFiles(folder.path, paths, &listing); !problem.empty()) {
                f.problems.push_back({folder.path, 0, "cannot list the folder: " + problem});
                whole = false;
            } else if (listing.keepable) {
                // Kept in the order the files are taken in.
                std::sort(listing.files.begin(), listing.files.end(), PathBefore);
                listings.push_back(std::move(listing));
            }
            listedAgain = true;
        }
        if (paths.size() > kMaxFiles) {
            f.problems.push_back(
                {folder.path, 0, "more than " + std::to_string(kMaxFiles) + " rule files; the rest is skipped"});
            paths.resize(kMaxFiles);
            whole = false;
        }
        if (!std::is_sorted(paths.begin(), paths.end(), PathBefore))
            std::sort(paths.begin(), paths.end(), PathBefore);
        total += paths.size();
    }
    std::vector<DiskCache::Used> uses(total);
    std::vector<std::shared_ptr<const FileRules>> read(total);
    constexpr std::size_t kFilesPerTask = 32;
    ForRanges(total, kFilesPerTask, threads, [&](std::size_t first, std::size_t last) {
        // The folder of file `first`, then of the ones after it.
        auto f = std::upper_bound(listed.begin(), listed.end(), first,
                                  [](std::size_t i, const FolderFiles& folder) { return i < folder.first; }) - 1;
        FolderHandles folders;
        for (std::size_t i = first; i < last; ++i) {
            while (i >= f->first + f->paths.size())
                ++f;
            const std::string& path = f->paths[i - f->first];
            const std::string* next = i + 1 < last && i + 1 < f->first + f->paths.size() ? &f->paths[i + 1 - f->first] : nullptr;
            read[i] = FileRulesOf(path, folders.StampOf(path, next, *f->top), f->folder->readOnly, disk ? &*disk : nullptr, uses[i]);
        }
    });
    for (const FolderFiles& f : listed) {
        errors.insert(errors.end(), f.problems.begin(), f.problems.end());
        for (std::size_t k = 0; k < f.paths.size(); ++k) {
            const std::size_t i = f.first + k;
            ++files;
            filesRead += uses[i].bytesRead ? 1 : 0;
            seen.insert(f.paths[k]);
            rules.insert(rules.end(), read[i]->rules.begin(), read[i]->rules.end());
            errors.insert(errors.end(), read[i]->errors.begin(), read[i]->errors.end());
        }
    }
    std::move(read.begin(), read.end(), std::back_inserter(linked.files));
    if (disk)
        std::move(uses.begin(), uses.end(), std::back_inserter(disk->used));
    if (diskAhead.thread.joinable())
        diskAhead.thread.join();
    // The cache file is written again when rules were read from their files
    // or it holds rules no longer used (changed or removed files). Not read
    // at all, when the process knew every file.
    if (disk && disk->read && disk->Stale())
        disk->Write();
    if (!listingFile.empty() && listedAgain)
        WriteListings(listingFile, listings);
    // Forget files that are gone from the folders read now (unless every
    // file remembered was seen now).
    if (std::lock_guard<std::mutex> lock(g_cacheMutex); g_cache.size() > seen.size()) {
        std::vector<std::string> prefixes;
        for (const RuleFolder& folder : folders) {
            std::string prefix = folder.path.native();
            if (!prefix.empty() && prefix.back() != '/')
                prefix += '/';
            prefixes.push_back(std::move(prefix));
        }
        for (auto it = g_cache.begin(); it != g_cache.end();) {
            const std::string& file = it->first;
            bool inFolder = false;
            for (const std::string& prefix : prefixes)
                if (!prefix.empty() && std::string_view(file).starts_with(prefix))
                    inFolder = true;
            it = inFolder && !seen.count(file) ? g_cache.erase(it) : std::next(it);
        }
    }
    {
        std::lock_guard<std::mutex> lock(g_lastMutex);
        if (whole && g_last.set && g_last.folders == linked.folders && g_last.files == linked.files) {
            auto same = std::make_shared<RuleSet>(*g_last.set);
            same->m_filesRead = filesRead;
            return same;
        }
    }
    auto set = Linked(std::move(rules), std::move(errors), files);
    set->m_filesRead = filesRead;
    std::lock_guard<std::mutex> lock(g_lastMutex);
    linked.set = set;
    g_last = whole ? std::move(linked) : LinkedSet();
    return set;
}

void RuleSet::ForgetFilesRead()
{
    {
        std::lock_guard<std::mutex> lock(g_cacheMutex);
        g_cache.clear();
    }
    std::lock_guard<std::mutex> lock(g_lastMutex);
    g_last = LinkedSet();
}

namespace {

bool ReadsStrings(const Node& n)
{
    if ((n.kind == Node::FEATURE || n.kind == Node::COUNT) &&
        (n.feature == FeatureKind::STRING || n.feature == FeatureKind::SUBSTRING || n.feature == FeatureKind::REGEX))
        return true;
    return std::any_of(n.children.begin(), n.children.end(), [](const auto& c) { return ReadsStrings(*c); });
}

} // namespace

bool ReadsStrings(const std::vector<std::shared_ptr<const Rule>>& rules)
{
    return std::any_of(rules.begin(), rules.end(), [](const auto& r) { return r->root && ReadsStrings(*r->root); });
}

} // namespace zefra::capa
