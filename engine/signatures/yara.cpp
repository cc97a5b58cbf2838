#include "engine/signatures/yara.h"

#include "engine/core/fdguard.h"
#include "engine/core/tasks.h"
#include "engine/core/text.h"
#include "engine/data/rulecache.h"
#include "engine/signatures/yaraloader.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <map>
#include <set>
#include <stdexcept>
#include <string_view>
#include <unordered_map>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zefra {

namespace fs = std::filesystem;

namespace {

// libyara's functions, once EnsureYara has loaded them: every rule set is
// made after it, and only rule sets call them.
const YaraApi* g_yara = nullptr;

// libyara is loaded and set up once for the process and never taken down: a
// scan may still run on another thread while the program ends.
void EnsureYara()
{
    static const std::string failure = []() -> std::string {
        const YaraApi* api = LoadYara();
        if (!api)
            return YaraLoadError();
        if (const int result = api->yr_initialize(); result != ERROR_SUCCESS)
            return "libyara could not start (error " + std::to_string(result) + ")";
        g_yara = api;
        return std::string();
    }();
    if (!failure.empty())
        throw std::runtime_error(failure);
}

const YaraApi& Yara()
{
    return *g_yara;
}

std::string ScanErrorText(int code)
{
    switch (code) {
    case ERROR_INSUFFICIENT_MEMORY: return "not enough memory";
    case ERROR_TOO_MANY_SCAN_THREADS: return "too many Yara scans run at once";
    case ERROR_EXEC_STACK_OVERFLOW: return "a rule's condition overflowed libyara's evaluation stack";
    case ERROR_TOO_MANY_RE_FIBERS: return "a regular expression needs more paths than libyara allows";
    case ERROR_COULD_NOT_MAP_FILE:
    case ERROR_COULD_NOT_READ_FILE: return "the file's bytes could not be read";
    case ERROR_CALLBACK_ERROR: return "the results could not be collected";
    case ERROR_INTERNAL_FATAL_ERROR: return "libyara met an internal error";
    default: return "libyara error " + std::to_string(code);
    }
}

// ---- reading rule files ---------------------------------------------------------------------
//
// Every rule file, the included ones too, is read here and never opened by
// libyara: a named pipe would block the reader for ever and a device such as
// /dev/zero never ends. Only regular files (links followed) are read, up to
// a size far above that of any real rule collection (the largest known
// single files are a few MB).

constexpr std::uintmax_t kMaxRuleFileSize = std::uintmax_t{64} << 20;
// What one rule file and the files it includes may read together: a file
// may include the same large file many times, and libyara parses it anew
// each time.
constexpr std::uintmax_t kMaxCompileRead = kMaxRuleFileSize;

std::string NotRegular(mode_t mode)
{
    if (S_ISDIR(mode))
        return "is a folder";
    if (S_ISFIFO(mode))
        return "is a named pipe, not a regular file";
    if (S_ISCHR(mode))
        return "is a character device, not a regular file";
    if (S_ISBLK(mode))
        return "is a block device, not a regular file";
    if (S_ISSOCK(mode))
        return "is a socket, not a regular file";
    return "is not a regular file";
}

std::string TooLarge()
{
    return "is larger than the " + std::to_string(kMaxRuleFileSize >> 20) + " MB a rule file may have";
}

// The whole text of a rule file; false with the reason (a phrase that
// follows the file's name) when it is not a regular file, is too large or
// cannot be read.
bool ReadRuleFile(const fs::path& path, std::string& text, std::string& why)
{
    text.clear();
    const auto failed = [&why](const char* what) {
        why = std::string(what) + std::strerror(errno);
        return false;
    };
    // Looked at before it is opened: opening a device can have effects.
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0)
        return failed("cannot be read: ");
    if (!S_ISREG(info.st_mode)) {
        why = NotRegular(info.st_mode);
        return false;
    }
    // Not blocking, and looked at again once open: the file may have been
    // replaced by a named pipe meanwhile.
    const FdGuard opened{::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)};
    const int fd = opened.fd;
    if (fd < 0)
        return failed("cannot be read: ");
    if (::fstat(fd, &info) != 0)
        return failed("cannot be read: ");
    if (!S_ISREG(info.st_mode)) {
        why = NotRegular(info.st_mode);
        return false;
    }
    if (static_cast<std::uintmax_t>(info.st_size) > kMaxRuleFileSize) {
        why = TooLarge();
        return false;
    }
    // Read to its end, which a growing file may put past the limit.
    text.reserve(static_cast<std::size_t>(info.st_size));
    char buffer[1 << 16];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return failed("cannot be read: ");
        if (got == 0)
            return true;
        if (text.size() + static_cast<std::size_t>(got) > kMaxRuleFileSize) {
            text.clear();
            why = TooLarge();
            return false;
        }
        text.append(buffer, static_cast<std::size_t>(got));
    }
}

// ---- rule sources ---------------------------------------------------------------------------
//
// libyara keeps neither the file nor the line of a rule, so the sources are
// read once more: a small lexer that knows comments, text strings and
// regular expressions finds each `rule <identifier>` and follows each
// `include "<path>"` the way libyara does (relative to the including file).

struct SourceIndex {
    std::vector<fs::path> files; // every file read, in reading order
    std::set<std::string> seen;
    std::unordered_map<std::string, std::pair<fs::path, std::uint64_t>>* locations = nullptr;
    // What decides which rules a scan may take apart: the namespaces that
    // have a global rule, and each pair of rules (namespace + '\n' +
    // identifier) of which the first names the second. A rule names only
    // rules written before it, so a word of a rule that is the identifier of
    // one already read is taken as naming it (a word of its strings or
    // metadata too: that keeps more together, never less).
    std::set<std::string> globalSpaces;
    std::vector<std::pair<std::string, std::string>> mentions;
    // Where each rule of a file is written, from its `private` or `global`
    // to its closing brace, by file (its path as in `seen`).
    struct RuleSpan {
        std::size_t begin = 0, end = 0;
        std::string id;
    };
    std::map<std::string, std::vector<RuleSpan>> spans;
};

constexpr int kMaxIncludeDepth = 16; // libyara's own limit

bool IsWordStart(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

bool IsWordChar(char c)
{
    return IsWordStart(c) || (c >= '0' && c <= '9');
}

fs::path ResolveInclude(const fs::path& including, const std::string& name)
{
    const fs::path target(name);
    return target.is_absolute() ? target : including.parent_path() / target;
}

// A word of the rule `from`: the rule it names, or with `wildcard` (the word
// is followed by '*') every rule whose identifier begins with it.
void NoteMention(SourceIndex& index, const std::string& from, const std::string& key, bool wildcard)
{
    if (!wildcard) {
        if (key != from && index.locations->count(key))
            index.mentions.emplace_back(from, key);
        return;
    }
    for (const auto& [rule, where] : *index.locations)
        if (rule != from && rule.compare(0, key.size(), key) == 0)
            index.mentions.emplace_back(from, rule);
}

void IndexSource(const fs::path& file, const std::string& nameSpace, int depth, SourceIndex& index)
{
    const std::string normal = file.lexically_normal().string();
    if (depth > kMaxIncludeDepth || !index.seen.insert(normal).second)
        return;
    index.files.push_back(file);
    // A file refused here is refused again, with the reason, when compiled.
    std::string text;
    std::string why;
    if (!ReadRuleFile(file, text, why))
        return;

    // What came before, as far as it decides the meaning of the next token.
    enum class Prev { Other, Assign, Matches, Rule, Include } prev = Prev::Other;
    std::string currentRule; // the key of the rule being read
    // The rule being read: where it begins, its identifier, and the braces
    // open in it (its body's and those of hex strings).
    constexpr std::size_t kNone = std::string::npos;
    std::size_t spanStart = kNone, modifierStart = kNone, braces = 0;
    std::string spanId;
    std::uint64_t line = 1;
    std::uint64_t ruleLine = 0;
    const std::size_t n = text.size();
    std::size_t i = 0;
    while (i < n) {
        const char c = text[i];
        const char next = i + 1 < n ? text[i + 1] : '\0';
        if (c == '\n') {
            ++line;
            ++i;
        } else if (c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v') {
            ++i;
        } else if (c == '/' && next == '/') {
            while (i < n && text[i] != '\n')
                ++i;
        } else if (c == '/' && next == '*') {
            for (i += 2; i < n && !(text[i] == '*' && i + 1 < n && text[i + 1] == '/'); ++i)
                line += text[i] == '\n';
            i = std::min(n, i + 2);
        } else if (c == '"') {
            std::string value;
            for (++i; i < n && text[i] != '"' && text[i] != '\n'; ++i) {
                if (text[i] == '\\' && i + 1 < n && text[i + 1] != '\n')
                    value += text[++i];
                else
                    value += text[i];
            }
            if (i < n && text[i] == '"')
                ++i;
            if (prev == Prev::Include)
                IndexSource(ResolveInclude(file, value), nameSpace, depth + 1, index);
            prev = Prev::Other;
        } else if (c == '/' && (prev == Prev::Assign || prev == Prev::Matches)) {
            // A regular expression: a slash inside it is escaped.
            for (++i; i < n && text[i] != '/' && text[i] != '\n'; ++i)
                if (text[i] == '\\' && i + 1 < n && text[i + 1] != '\n')
                    ++i;
            if (i < n && text[i] == '/')
                ++i;
            prev = Prev::Other;
        } else if (IsWordStart(c)) {
            const std::size_t start = i;
            while (i < n && IsWordChar(text[i]))
                ++i;
            const std::string_view word(text.data() + start, i - start);
            if (prev == Prev::Rule) {
                currentRule = nameSpace + '\n' + std::string(word);
                index.locations->try_emplace(currentRule, file, ruleLine);
                if (spanStart != kNone)
                    spanId = word;
                prev = Prev::Other;
            } else if (word == "rule") {
                prev = Prev::Rule;
                ruleLine = line;
                if (braces == 0) {
                    spanStart = modifierStart != kNone ? modifierStart : start;
                    spanId.clear();
                }
                modifierStart = kNone;
            } else {
                if (braces == 0 && (word == "private" || word == "global")) {
                    if (modifierStart == kNone)
                        modifierStart = start;
                } else if (braces == 0) {
                    modifierStart = kNone;
                }
                if (word == "global")
                    index.globalSpaces.insert(nameSpace);
                if (!currentRule.empty())
                    NoteMention(index, currentRule, nameSpace + '\n' + std::string(word),
                                i < n && text[i] == '*' && (start == 0 || text[start - 1] != '$'));
                prev = word == "include" ? Prev::Include : word == "matches" ? Prev::Matches : Prev::Other;
            }
        } else {
            if (c == '{') {
                ++braces;
            } else if (c == '}' && braces > 0 && --braces == 0 && spanStart != kNone) {
                if (!spanId.empty())
                    index.spans[normal].push_back({spanStart, i + 1, spanId});
                spanStart = kNone;
            }
            prev = c == '=' ? Prev::Assign : Prev::Other;
            ++i;
        }
    }
}

// ---- compiling ------------------------------------------------------------------------------

struct CompileLog {
    fs::path current;
    std::vector<YaraRuleSet::Diagnostic> errors;
    // The included files read so far, by the name libyara knows them by:
    // the name in the `include` statement. libyara refuses a name already
    // being read (a circular include), so a name means one file at a time.
    std::unordered_map<std::string, fs::path> included;
    // Why the last include was refused, for the error libyara reports next.
    std::string includeFault;
    // What the rule file being compiled and its includes have read so far.
    std::uintmax_t read = 0;
    // The rules of other groups, blanked out of the text of each file read
    // when one group is compiled.
    const struct GroupFilter* filter = nullptr;
};

// The rules of one group: every other rule of a file read is blanked out
// (its bytes made spaces, its line breaks kept, so that lines stay where
// they were).
struct GroupFilter {
    const SourceIndex* index = nullptr;
    const std::unordered_map<std::string, std::uint8_t>* groupOfKey = nullptr;
    std::uint8_t group = 0;

    void Apply(const fs::path& file, const fs::path& nameSpace, std::string& text) const
    {
        const auto spans = index->spans.find(file.lexically_normal().string());
        if (spans == index->spans.end())
            return;
        for (const auto& span : spans->second) {
            const auto found = groupOfKey->find(nameSpace.string() + '\n' + span.id);
            if (found == groupOfKey->end() || found->second == group || span.end > text.size())
                continue;
            for (std::size_t i = span.begin; i < span.end; ++i)
                if (text[i] != '\n')
                    text[i] = ' ';
        }
    }
};

// The file behind a name libyara gives: the rule file or an included one.
fs::path FileNamed(const CompileLog& log, const char* name)
{
    if (!name || !*name)
        return log.current;
    const auto found = log.included.find(name);
    return found != log.included.end() ? found->second : fs::path(name);
}

void OnCompilerMessage(int level, const char* file, int line, const YR_RULE*, const char* message, void* data)
{
    // Warnings (slow strings and the like) do not keep a file out.
    if (level != YARA_ERROR_LEVEL_ERROR)
        return;
    auto* log = static_cast<CompileLog*>(data);
    try {
        std::string text = message ? message : "";
        if (!log->includeFault.empty())
            text = std::exchange(log->includeFault, {});
        log->errors.push_back(
            {log->current, FileNamed(*log, file), line > 0 ? static_cast<std::uint64_t>(line) : 0, std::move(text)});
    } catch (...) {
        // Out of memory while noting an error: the file is left out all the same.
    }
}

// libyara's request for an included file, read the way a rule file is.
// libyara hands the text back to OnIncludeDone.
const char* OnInclude(const char* name, const char* includingName, const char*, void* data)
{
    auto* log = static_cast<CompileLog*>(data);
    try {
        const fs::path file = ResolveInclude(FileNamed(*log, includingName), name);
        std::string text;
        std::string why;
        if (!ReadRuleFile(file, text, why)) {
            log->includeFault = "the included file " + file.string() + " " + why;
            return nullptr;
        }
        if (log->filter)
            log->filter->Apply(file, log->current, text);
        if (log->read + text.size() > kMaxCompileRead) {
            log->includeFault = "the included file " + file.string() + " is left out: with it, the rule file and "
                                "its includes would read more than the " +
                                std::to_string(kMaxCompileRead >> 20) + " MB they may read together";
            return nullptr;
        }
        log->read += text.size();
        // libyara reads the text up to its first zero byte, as it does a file it opens itself.
        char* copy = static_cast<char*>(std::malloc(text.size() + 1));
        if (!copy)
            return nullptr;
        std::memcpy(copy, text.c_str(), text.size() + 1);
        log->included[name] = file;
        return copy;
    } catch (...) {
        return nullptr;
    }
}

void OnIncludeDone(const char* text, void*)
{
    std::free(const_cast<char*>(text));
}

using CompilerHandle = std::unique_ptr<YR_COMPILER, decltype(&::yr_compiler_destroy)>;

CompilerHandle NewCompiler(CompileLog& log)
{
    YR_COMPILER* compiler = nullptr;
    if (Yara().yr_compiler_create(&compiler) != ERROR_SUCCESS)
        throw std::runtime_error("libyara could not make a rule compiler (not enough memory)");
    Yara().yr_compiler_set_callback(compiler, &OnCompilerMessage, &log);
    Yara().yr_compiler_set_include_callback(compiler, &OnInclude, &OnIncludeDone, &log);
    return {compiler, Yara().yr_compiler_destroy};
}

// Adds one rule file in a namespace of its own; false when it does not
// compile, with the reasons in the log. A compiler that refused a file
// takes no other.
bool AddRuleFile(YR_COMPILER* compiler, const fs::path& file, CompileLog& log)
{
    log.current = file;
    const std::size_t before = log.errors.size();
    std::string text;
    std::string why;
    if (!ReadRuleFile(file, text, why)) {
        log.errors.push_back({file, file, 0, why});
        return false;
    }
    if (log.filter)
        log.filter->Apply(file, file, text);
    log.read = text.size();
    // libyara reads the text as a file, so that its errors name it.
    FILE* f = fmemopen(text.data(), text.size(), "rb");
    if (!f) {
        log.errors.push_back({file, file, 0, std::string("cannot be read: ") + std::strerror(errno)});
        return false;
    }
    const int errors = Yara().yr_compiler_add_file(compiler, f, file.c_str(), file.c_str());
    std::fclose(f);
    if (!log.includeFault.empty())
        log.errors.push_back({file, file, 0, std::exchange(log.includeFault, {})});
    if (errors > 0 && log.errors.size() == before)
        log.errors.push_back({file, file, 0, "does not compile"});
    return errors == 0;
}

// ---- scanning -------------------------------------------------------------------------------

struct ScanState {
    const std::unordered_map<std::string, std::pair<fs::path, std::uint64_t>>* locations = nullptr;
    YaraRuleSet::ScanResult* result = nullptr;
    std::exception_ptr failure;
    // A scan of one group: each rule goes to its place in the set compiled
    // whole (the other groups fill the rest).
    const std::vector<std::uint32_t>* places = nullptr;
    std::vector<std::shared_ptr<ScanRule>>* byPlace = nullptr;
};

std::wstring MetaValue(const YR_META* meta)
{
    switch (meta->type) {
    case META_TYPE_INTEGER: return std::to_wstring(meta->integer);
    case META_TYPE_BOOLEAN: return meta->integer ? L"true" : L"false";
    default: return ConvertFromUtf8Lossy(meta->string ? meta->string : "");
    }
}

std::uint16_t Reliability(const YR_META* meta)
{
    std::int64_t value = 0;
    if (meta->type == META_TYPE_INTEGER) {
        value = meta->integer;
    } else if (meta->type == META_TYPE_STRING && meta->string) {
        const std::string_view text(meta->string);
        std::from_chars(text.data(), text.data() + text.size(), value);
    }
    return static_cast<std::uint16_t>(std::clamp<std::int64_t>(value, 0, 100));
}

// Whether a metadata key is the given lower-case word, case ignored.
bool IsKey(std::string_view key, std::string_view word)
{
    return std::equal(key.begin(), key.end(), word.begin(), word.end(),
                      [](char k, char w) { return (k >= 'A' && k <= 'Z' ? k - 'A' + 'a' : k) == w; });
}

std::shared_ptr<ScanRule> MakeRule(YR_SCAN_CONTEXT* context, const YR_RULE* rule, bool matched, const ScanState& state)
{
    auto r = std::make_shared<ScanRule>();
    r->id = rule->identifier;
    r->matched = matched;
    const std::string nameSpace = rule->ns && rule->ns->name ? rule->ns->name : "";
    const auto where = state.locations->find(nameSpace + '\n' + r->id);
    if (where != state.locations->end()) {
        r->file = where->second.first.lexically_normal();
        r->line = where->second.second;
    } else {
        r->file = nameSpace;
    }

    const char* tag = nullptr;
    yr_rule_tags_foreach(rule, tag)
    {
        r->tags.emplace_back(tag);
        r->level = std::max(r->level, ScanRule::Tag2Category(tag));
    }

    const YR_META* meta = nullptr;
    yr_rule_metas_foreach(rule, meta)
    {
        const std::string key = meta->identifier ? meta->identifier : "";
        if (IsKey(key, "name") && meta->type == META_TYPE_STRING && r->name.empty()) {
            r->name = meta->string ? meta->string : "";
        } else if (IsKey(key, "description") && r->description.empty()) {
            r->description = MetaValue(meta);
        } else if (IsKey(key, "category") && r->category.empty()) {
            r->category = MetaValue(meta);
        } else if (IsKey(key, "reliability")) {
            r->reliability = Reliability(meta);
        } else {
            auto same = std::find_if(r->metadata.begin(), r->metadata.end(),
                                     [&](const auto& entry) { return entry.first == key; });
            if (same == r->metadata.end())
                r->metadata.emplace_back(key, MetaValue(meta));
            else
                same->second += L", " + MetaValue(meta);
        }
    }
    if (r->name.empty())
        r->name = r->id;

    const YR_STRING* string = nullptr;
    yr_rule_strings_foreach(rule, string)
    {
        // A string split at a long gap is searched for in parts; its whole
        // matches are kept with the first part. Private strings report none.
        if ((STRING_IS_CHAIN_PART(string) && string->chained_to) || (string->flags & STRING_FLAGS_PRIVATE))
            continue;
        ScanRule::Pattern pattern;
        pattern.name = string->identifier ? string->identifier : "";
        // libyara keeps the match records packed without alignment: each
        // is copied out before it is read.
        const unsigned char* at = nullptr;
        std::memcpy(&at, &context->matches[string->idx].head, sizeof at);
        while (at) {
            YR_MATCH match;
            std::memcpy(&match, at, sizeof match);
            if (!match.is_private)
                pattern.matches.emplace_back(static_cast<std::uint64_t>(match.base + match.offset),
                                             static_cast<std::uint64_t>(std::max(match.match_length, 0)));
            std::memcpy(&at, &match.next, sizeof at);
        }
        r->patterns.push_back(std::move(pattern));
    }
    return r;
}

int OnScanMessage(YR_SCAN_CONTEXT* context, int message, void* data, void* user)
{
    auto* state = static_cast<ScanState*>(user);
    // Nothing may be thrown through libyara.
    try {
        if (message == CALLBACK_MSG_RULE_MATCHING || message == CALLBACK_MSG_RULE_NOT_MATCHING) {
            const auto* rule = static_cast<const YR_RULE*>(data);
            const bool matched = message == CALLBACK_MSG_RULE_MATCHING;
            if (!state->places) {
                state->result->rules.push_back(MakeRule(context, rule, matched, *state));
            } else {
                const auto at = static_cast<std::size_t>(rule - context->rules->rules_table);
                if (at < state->places->size() && (*state->places)[at] < state->byPlace->size())
                    (*state->byPlace)[(*state->places)[at]] = MakeRule(context, rule, matched, *state);
            }
        } else if (message == CALLBACK_MSG_TOO_MANY_MATCHES) {
            const auto* string = static_cast<const YR_STRING*>(data);
            const YR_RULE* rule = &context->rules->rules_table[string->rule_idx];
            state->result->warnings.push_back("rule " + std::string(rule->identifier) + ": string " +
                                              string->identifier + " matched more than " +
                                              std::to_string(YR_MAX_STRING_MATCHES) +
                                              " times; the matches past those are not kept and the rule's "
                                              "result may be wrong");
        }
    } catch (...) {
        state->failure = std::current_exception();
        return CALLBACK_ERROR;
    }
    return CALLBACK_CONTINUE;
}

} // namespace

// ---- YaraRuleSet ----------------------------------------------------------------------------

std::string RuleFileError::ToString() const
{
    std::string text = "Yara rule file " + file.string() + " was skipped: " + where.string();
    if (line)
        text += "(" + std::to_string(line) + ")";
    return text + ": " + message;
}

YaraRuleSet::~YaraRuleSet()
{
    for (const Part& part : m_parts)
        Yara().yr_rules_destroy(part.rules);
    if (m_rules)
        Yara().yr_rules_destroy(m_rules);
}

YaraRuleSet::Stamp YaraRuleSet::StampOf(const fs::path& path)
{
    Stamp stamp{path, -1, 0};
    std::error_code ec;
    const auto time = fs::last_write_time(path, ec);
    if (!ec)
        stamp.time = static_cast<std::int64_t>(time.time_since_epoch().count());
    const auto size = fs::file_size(path, ec);
    if (!ec)
        stamp.size = size;
    return stamp;
}

bool YaraRuleSet::IsCurrent(const std::vector<fs::path>& files) const
{
    if (files != m_files)
        return false;
    return std::all_of(m_stamps.begin(), m_stamps.end(), [](const Stamp& s) { return StampOf(s.path) == s; });
}

namespace {

// The form of the cache records; a cache file of another form, or of
// another libyara, is not read.
constexpr std::uint64_t kCacheFormat = 3;
constexpr std::string_view kCacheKind = "yara rules";
constexpr std::size_t kMaxCacheFile = std::size_t{512} << 20;

// libyara's stream over a text: reads from it, or appends to it.
struct TextSource {
    std::string_view text;
    std::size_t offset = 0;
};

std::size_t ReadStream(void* ptr, std::size_t size, std::size_t count, void* data)
{
    auto* stream = static_cast<TextSource*>(data);
    if (size == 0 || count == 0)
        return 0;
    const std::size_t left = stream->text.size() - stream->offset;
    const std::size_t items = std::min(count, left / size);
    std::memcpy(ptr, stream->text.data() + stream->offset, items * size);
    stream->offset += items * size;
    return items;
}

std::size_t WriteStream(const void* ptr, std::size_t size, std::size_t count, void* data)
{
    static_cast<std::string*>(data)->append(static_cast<const char*>(ptr), size * count);
    return count;
}

void WriteDiagnostics(CacheWriter& out, const std::vector<YaraRuleSet::Diagnostic>& diagnostics)
{
    out.U64(diagnostics.size());
    for (const auto& d : diagnostics) {
        out.Text(d.file.string());
        out.Text(d.where.string());
        out.U64(d.line);
        out.Text(d.message);
    }
}

std::vector<YaraRuleSet::Diagnostic> ReadDiagnostics(CacheReader& in)
{
    std::vector<YaraRuleSet::Diagnostic> diagnostics(in.Count(8 * 4));
    for (auto& d : diagnostics) {
        d.file = in.Text();
        d.where = in.Text();
        d.line = in.U64();
        d.message = in.Text();
    }
    return diagnostics;
}

// A file read for a set as the system describes it: while its device,
// node, size and both times stay the same, so do its bytes (the change
// time cannot be set back). The cache keeps one for every file a set read,
// so that a set none of whose files changed is found without reading them.
struct FileIdentity {
    std::string path;
    bool exists = false;
    std::uint64_t device = 0, node = 0, size = 0;
    std::uint64_t modified = 0, changed = 0; // nanoseconds
    bool operator==(const FileIdentity&) const = default;
};

FileIdentity IdentityOf(const fs::path& path)
{
    FileIdentity identity;
    identity.path = path.string();
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0)
        return identity;
    auto nanoseconds = [](const timespec& t) {
        return static_cast<std::uint64_t>(t.tv_sec) * 1000000000u + static_cast<std::uint64_t>(t.tv_nsec);
    };
    identity.exists = true;
    identity.device = static_cast<std::uint64_t>(info.st_dev);
    identity.node = static_cast<std::uint64_t>(info.st_ino);
    identity.size = static_cast<std::uint64_t>(info.st_size);
    identity.modified = nanoseconds(info.st_mtim);
    identity.changed = nanoseconds(info.st_ctim);
    return identity;
}

void WriteIdentities(CacheWriter& out, const std::vector<FileIdentity>& identities)
{
    out.U64(identities.size());
    for (const FileIdentity& f : identities) {
        out.Text(f.path);
        out.U8(f.exists ? 1 : 0);
        for (std::uint64_t number : {f.device, f.node, f.size, f.modified, f.changed})
            out.U64(number);
    }
}

std::vector<FileIdentity> ReadIdentities(CacheReader& in)
{
    std::vector<FileIdentity> identities(in.Count(8 + 1 + 5 * 8));
    for (FileIdentity& f : identities) {
        f.path = in.Text();
        f.exists = in.U8() != 0;
        for (std::uint64_t* number : {&f.device, &f.node, &f.size, &f.modified, &f.changed})
            *number = in.U64();
    }
    return identities;
}

using Locations = std::unordered_map<std::string, std::pair<fs::path, std::uint64_t>>;

void WriteLocations(CacheWriter& out, const Locations& locations)
{
    out.U64(locations.size());
    for (const auto& [rule, where] : locations) {
        out.Text(rule);
        out.Text(where.first.string());
        out.U64(where.second);
    }
}

Locations ReadLocations(CacheReader& in)
{
    Locations locations;
    const std::size_t count = in.Count(3 * 8);
    locations.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        std::string rule = in.Text();
        fs::path file = in.Text();
        const std::uint64_t line = in.U64();
        locations.try_emplace(std::move(rule), std::move(file), line);
    }
    return locations;
}

// A cache file's payload: the files read as they were, the digest of their
// bytes, then the set: compiled whole, or its groups, each with the place
// of its rules in the set compiled whole.
struct CachedSet {
    std::vector<FileIdentity> files;
    std::string contentKey;
    std::vector<YaraRuleSet::Diagnostic> skipped;
    Locations locations;
    std::string_view compiled; // in the payload; empty with groups
    std::vector<std::pair<std::vector<std::uint32_t>, std::string_view>> parts;
};

CachedSet ReadCachedSet(std::string_view payload)
{
    CacheReader in(payload);
    CachedSet set;
    set.files = ReadIdentities(in);
    set.contentKey = in.Text();
    set.skipped = ReadDiagnostics(in);
    set.locations = ReadLocations(in);
    const std::size_t parts = in.Count(8 + 8);
    if (parts == 0)
        set.compiled = in.TextView();
    for (std::size_t part = 0; part < parts; ++part) {
        std::vector<std::uint32_t> index(in.Count(4));
        for (std::uint32_t& place : index)
            place = in.U32();
        set.parts.emplace_back(std::move(index), in.TextView());
    }
    if (!in.AtEnd())
        throw CacheDamaged("bytes after the rules");
    return set;
}

// The compiled rules of a cache file; null when libyara refuses them.
YR_RULES* LoadCompiled(std::string_view compiled)
{
    TextSource source{compiled, 0};
    YR_STREAM stream{};
    stream.user_data = &source;
    stream.read = &ReadStream;
    YR_RULES* rules = nullptr;
    if (Yara().yr_rules_load_stream(&stream, &rules) != ERROR_SUCCESS)
        return nullptr;
    return rules;
}

// ---- groups ---------------------------------------------------------------------------------

// Groups the rules of a set with costly rules may be scanned in besides the
// rest (group 0).
constexpr std::size_t kMaxCostlyGroups = 7;

struct GroupPlan {
    std::size_t count = 0;             // groups; 0 when the set is scanned whole
    std::vector<std::uint8_t> groupOf; // by rule order
    std::unordered_map<std::string, std::uint8_t> groupOfKey;
    std::unordered_map<std::string, std::uint32_t> indexOfKey;
};

std::string KeyOf(const YR_RULE* rule)
{
    return std::string(rule->ns && rule->ns->name ? rule->ns->name : "") + '\n' +
           (rule->identifier ? rule->identifier : "");
}

// The group of each rule of a set compiled from the indexed sources; none
// when no rule is costly (the set is scanned whole). A rule's cost is the
// number of its strings that libyara tries at every byte: those in the match
// list of the search automaton's root.
GroupPlan PlanGroups(const YR_RULES* rules, const SourceIndex& index)
{
    std::vector<const YR_RULE*> table;
    const YR_RULE* rule = nullptr;
    yr_rules_foreach(rules, rule)
    {
        table.push_back(rule);
    }
    const std::size_t n = table.size();
    std::vector<std::size_t> cost(n, 0);
    bool costly = false;
    if (const std::uint32_t first = rules->ac_match_table ? rules->ac_match_table[0] : 0; first != 0)
        for (const YR_AC_MATCH* match = &rules->ac_match_pool[first - 1]; match; match = match->next)
            if (match->string && match->string->rule_idx < n) {
                ++cost[match->string->rule_idx];
                costly = true;
            }
    if (!costly)
        return {};
    GroupPlan plan;

    std::vector<std::size_t> leader(n);
    for (std::size_t i = 0; i < n; ++i)
        leader[i] = i;
    const auto root = [&leader](std::size_t i) {
        while (leader[i] != i)
            i = leader[i] = leader[leader[i]];
        return i;
    };
    const auto join = [&](std::size_t a, std::size_t b) {
        a = root(a);
        b = root(b);
        if (a != b)
            leader[std::max(a, b)] = std::min(a, b);
    };

    std::unordered_map<std::string, std::size_t> byKey;
    std::unordered_map<std::string, std::vector<std::size_t>> bySpace;
    std::set<std::string> whole = index.globalSpaces;
    for (std::size_t i = 0; i < n; ++i) {
        const std::string space = table[i]->ns && table[i]->ns->name ? table[i]->ns->name : "";
        std::string key = KeyOf(table[i]);
        // A rule the sources were not read for: what it names is unknown.
        if (!index.locations->count(key))
            whole.insert(space);
        plan.indexOfKey.emplace(key, static_cast<std::uint32_t>(i));
        byKey.emplace(std::move(key), i);
        bySpace[space].push_back(i);
    }
    for (const auto& space : whole)
        if (const auto found = bySpace.find(space); found != bySpace.end())
            for (const std::size_t i : found->second)
                join(found->second.front(), i);
    for (const auto& [from, to] : index.mentions) {
        const auto a = byKey.find(from);
        const auto b = byKey.find(to);
        if (a != byKey.end() && b != byKey.end())
            join(a->second, b->second);
    }

    // The costly units, the costliest first, each to the group with the
    // least cost so far; the others stay in group 0.
    std::vector<std::size_t> unitCost(n, 0);
    for (std::size_t i = 0; i < n; ++i)
        unitCost[root(i)] += cost[i];
    std::vector<std::size_t> units;
    for (std::size_t i = 0; i < n; ++i)
        if (root(i) == i && unitCost[i] > 0)
            units.push_back(i);
    std::stable_sort(units.begin(), units.end(),
                     [&unitCost](std::size_t a, std::size_t b) { return unitCost[a] > unitCost[b]; });
    std::vector<std::size_t> load(std::min(units.size(), kMaxCostlyGroups), 0);
    std::vector<std::uint8_t> groupOfUnit(n, 0);
    for (const std::size_t unit : units) {
        const auto least = static_cast<std::size_t>(std::min_element(load.begin(), load.end()) - load.begin());
        load[least] += unitCost[unit];
        groupOfUnit[unit] = static_cast<std::uint8_t>(least + 1);
    }
    plan.count = load.size() + 1;
    plan.groupOf.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        plan.groupOf[i] = groupOfUnit[root(i)];
        plan.groupOfKey.emplace(KeyOf(table[i]), plan.groupOf[i]);
    }
    return plan;
}

std::string SaveCompiled(YR_RULES* rules)
{
    std::string compiled;
    YR_STREAM stream{};
    stream.user_data = &compiled;
    stream.write = &WriteStream;
    if (Yara().yr_rules_save_stream(rules, &stream) != ERROR_SUCCESS)
        return {};
    return compiled;
}

using CompiledPart = std::pair<YR_RULES*, std::vector<std::uint32_t>>;

void DestroyParts(std::vector<CompiledPart>& parts)
{
    for (auto& part : parts)
        if (part.first)
            Yara().yr_rules_destroy(part.first);
    parts.clear();
}

// The groups of the plan, each compiled from the files that compiled whole
// and hold rules of the group (a file is a namespace: the others change
// nothing for it, and their imports would be read for nothing at each scan),
// with the other groups' rules blanked out, and the place of each of its
// rules in the set compiled whole; none when a group does not compile or
// does not hold exactly the rules the plan gives it, in their order (the set
// is then scanned whole).
std::vector<CompiledPart> CompileParts(const std::vector<fs::path>& paths, const std::vector<bool>& usable,
                                       const SourceIndex& index, const GroupPlan& plan)
{
    std::vector<CompiledPart> parts;
    std::vector<bool> placed(plan.groupOf.size(), false);
    std::set<std::pair<std::string, std::uint8_t>> groupsOfSpace;
    for (const auto& [key, group] : plan.groupOfKey)
        groupsOfSpace.emplace(key.substr(0, key.find('\n')), group);
    for (std::size_t group = 0; group < plan.count; ++group) {
        GroupFilter filter{&index, &plan.groupOfKey, static_cast<std::uint8_t>(group)};
        CompileLog log;
        log.filter = &filter;
        CompilerHandle compiler = NewCompiler(log);
        bool compiled = true;
        for (std::size_t i = 0; i < paths.size() && compiled; ++i)
            if (usable[i] && groupsOfSpace.count({paths[i].string(), static_cast<std::uint8_t>(group)}) &&
                !AddRuleFile(compiler.get(), paths[i], log))
                compiled = false;
        YR_RULES* made = nullptr;
        if (!compiled || Yara().yr_compiler_get_rules(compiler.get(), &made) != ERROR_SUCCESS) {
            DestroyParts(parts);
            return parts;
        }
        // The compiler's rules keep room to grow (megabytes a group): the
        // group is kept as a cache file would give it back.
        const std::string saved = SaveCompiled(made);
        Yara().yr_rules_destroy(made);
        YR_RULES* rules = saved.empty() ? nullptr : LoadCompiled(saved);
        if (!rules) {
            DestroyParts(parts);
            return parts;
        }
        parts.emplace_back(rules, std::vector<std::uint32_t>());
        const YR_RULE* rule = nullptr;
        yr_rules_foreach(rules, rule)
        {
            const auto found = plan.indexOfKey.find(KeyOf(rule));
            auto& order = parts.back().second;
            if (found == plan.indexOfKey.end() || plan.groupOf[found->second] != group || placed[found->second] ||
                (!order.empty() && found->second < order.back())) {
                DestroyParts(parts);
                return parts;
            }
            placed[found->second] = true;
            order.push_back(found->second);
        }
    }
    if (std::find(placed.begin(), placed.end(), false) != placed.end())
        DestroyParts(parts);
    return parts;
}

} // namespace

std::shared_ptr<const YaraRuleSet> YaraRuleSet::Compile(const std::vector<fs::path>& files,
                                                        const fs::path& cacheFolder)
{
    EnsureYara();
    std::shared_ptr<YaraRuleSet> set(new YaraRuleSet);
    set->m_files = files;

    std::vector<fs::path> paths;
    for (const auto& file : files) {
        std::error_code ec;
        fs::path full = fs::absolute(file, ec);
        paths.push_back(ec ? file : full.lexically_normal());
    }
    // The set read back from a cache file; false when it cannot be.
    auto restore = [&set](const CachedSet& cached) {
        const auto countRules = [](const YR_RULES* rules) {
            std::size_t count = 0;
            const YR_RULE* rule = nullptr;
            yr_rules_foreach(rules, rule)
            {
                ++count;
            }
            return count;
        };
        if (cached.parts.empty()) {
            YR_RULES* rules = LoadCompiled(cached.compiled);
            if (!rules)
                return false;
            set->m_rules = rules;
            set->m_ruleCount = countRules(rules);
        } else {
            // Every rule of the set in exactly one group, each group as
            // many rules as places.
            std::size_t total = 0;
            for (const auto& part : cached.parts)
                total += part.first.size();
            std::vector<bool> placed(total, false);
            std::vector<CompiledPart> loaded;
            for (const auto& [index, compiled] : cached.parts) {
                YR_RULES* rules = LoadCompiled(compiled);
                if (!rules) {
                    DestroyParts(loaded);
                    return false;
                }
                loaded.emplace_back(rules, index);
                bool fits = countRules(rules) == index.size();
                for (const std::uint32_t place : index)
                    if (place >= total || placed[place])
                        fits = false;
                    else
                        placed[place] = true;
                if (!fits) {
                    DestroyParts(loaded);
                    return false;
                }
            }
            for (auto& [rules, index] : loaded)
                set->m_parts.push_back({rules, std::move(index)});
            set->m_ruleCount = total;
        }
        set->m_skipped = cached.skipped;
        set->m_locations = cached.locations;
        for (const FileIdentity& file : cached.files)
            set->m_stamps.push_back(StampOf(file.path));
        return true;
    };

    // The cache: one file for each list of rule files, holding the set
    // compiled from the very bytes of every file read (the includes too) by
    // this libyara. Files that all look as they did when the set was kept
    // are not read; otherwise the digest of their bytes decides.
    fs::path cacheFile;
    std::string namesKey;
    std::optional<std::string> payload;
    std::optional<CachedSet> cached;
    if (!cacheFolder.empty()) {
        CacheKey names;
        names.Add(kCacheFormat).Add(std::uint64_t{YR_VERSION_HEX});
        for (const auto& path : paths)
            names.Add(path.string());
        namesKey = names.Finish();
        cacheFile = cacheFolder / ("yara-" + namesKey.substr(0, 24) + ".bin");
        payload = ReadCacheFile(cacheFile, kCacheKind, namesKey, kMaxCacheFile);
        if (payload) {
            try {
                cached = ReadCachedSet(*payload);
            } catch (const CacheDamaged&) {
            }
        }
        if (cached && std::all_of(cached->files.begin(), cached->files.end(),
                                  [](const FileIdentity& f) { return IdentityOf(f.path) == f; })) {
            if (restore(*cached))
                return set;
            cached.reset();
        }
    }

    SourceIndex index;
    index.locations = &set->m_locations;
    for (const auto& path : paths)
        IndexSource(path, path.string(), 0, index);
    // Stamped before compiling: a file that changes meanwhile is compiled
    // again at the next load.
    std::vector<FileIdentity> identities;
    for (const auto& path : index.files) {
        set->m_stamps.push_back(StampOf(path));
        identities.push_back(IdentityOf(path));
    }
    std::string contentKey;
    auto writeCache = [&] {
        std::vector<std::string> compiled;
        for (const auto& part : set->m_parts)
            compiled.push_back(SaveCompiled(part.rules));
        if (set->m_rules)
            compiled.push_back(SaveCompiled(set->m_rules));
        if (std::find(compiled.begin(), compiled.end(), std::string()) != compiled.end())
            return;
        CacheWriter out;
        WriteIdentities(out, identities);
        out.Text(contentKey);
        WriteDiagnostics(out, set->m_skipped);
        WriteLocations(out, set->m_locations);
        out.U64(set->m_parts.size());
        for (std::size_t part = 0; part < set->m_parts.size(); ++part) {
            out.U64(set->m_parts[part].index.size());
            for (const std::uint32_t place : set->m_parts[part].index)
                out.U32(place);
            out.Text(compiled[part]);
        }
        if (set->m_parts.empty())
            out.Text(compiled.front());
        WriteCacheFile(cacheFile, kCacheKind, namesKey, out.Data());
    };
    if (!cacheFolder.empty()) {
        CacheKey content;
        for (const auto& path : index.files) {
            std::string text;
            std::string why;
            content.Add(path.string()).Add(ReadRuleFile(path, text, why) ? 1 : 0).Add(text);
        }
        contentKey = content.Finish();
        // Files touched but not changed: the set kept is theirs, and the
        // cache learns how they look now.
        if (cached && cached->contentKey == contentKey) {
            auto locations = std::move(set->m_locations);
            auto stamps = std::move(set->m_stamps);
            if (restore(*cached)) {
                set->m_stamps = std::move(stamps);
                writeCache();
                return set;
            }
            set->m_locations = std::move(locations);
            set->m_stamps = std::move(stamps);
        }
    }
    // Whether the compiler read only files the index read (and the key
    // holds): otherwise the set is not kept.
    bool keyHoldsEveryFile = true;

    // All files go to one compiler. When one fails, the compiler is spent:
    // the files after it are tried alone, and the ones that compile go to a
    // fresh compiler together.
    std::vector<bool> usable(paths.size(), true);
    std::vector<std::vector<Diagnostic>> diagnostics(paths.size());
    for (;;) {
        CompileLog log;
        CompilerHandle compiler = NewCompiler(log);
        std::size_t failed = paths.size();
        for (std::size_t i = 0; i < paths.size() && failed == paths.size(); ++i)
            if (usable[i] && !AddRuleFile(compiler.get(), paths[i], log))
                failed = i;
        if (failed == paths.size()) {
            for (const auto& [name, included] : log.included)
                if (!index.seen.count(included.lexically_normal().string()))
                    keyHoldsEveryFile = false;
            YR_RULES* rules = nullptr;
            const int result = Yara().yr_compiler_get_rules(compiler.get(), &rules);
            if (result != ERROR_SUCCESS)
                throw std::runtime_error("the Yara rules could not be made ready: " + ScanErrorText(result));
            set->m_rules = rules;
            break;
        }
        usable[failed] = false;
        diagnostics[failed] = std::move(log.errors);
        for (std::size_t j = failed + 1; j < paths.size(); ++j) {
            if (!usable[j])
                continue;
            CompileLog alone;
            CompilerHandle check = NewCompiler(alone);
            if (!AddRuleFile(check.get(), paths[j], alone)) {
                usable[j] = false;
                diagnostics[j] = std::move(alone.errors);
            }
        }
    }
    for (std::size_t i = 0; i < paths.size(); ++i)
        for (auto& d : diagnostics[i]) {
            d.file = files[i];
            set->m_skipped.push_back(std::move(d));
        }

    const YR_RULE* rule = nullptr;
    yr_rules_foreach(set->m_rules, rule)
    {
        ++set->m_ruleCount;
    }
    if (const GroupPlan plan = PlanGroups(set->m_rules, index); plan.count > 1) {
        // The whole set is let go while the groups are compiled, and read
        // back when they cannot be.
        const std::string whole = SaveCompiled(set->m_rules);
        if (!whole.empty()) {
            Yara().yr_rules_destroy(set->m_rules);
            set->m_rules = nullptr;
            std::vector<CompiledPart> parts = CompileParts(paths, usable, index, plan);
            for (auto& [rules, order] : parts)
                set->m_parts.push_back({rules, std::move(order)});
            if (parts.empty())
                set->m_rules = LoadCompiled(whole);
            if (!set->m_rules && set->m_parts.empty())
                throw std::runtime_error("the Yara rules could not be made ready: " +
                                         ScanErrorText(ERROR_INSUFFICIENT_MEMORY));
        }
    }

    if (!cacheFile.empty() && keyHoldsEveryFile)
        writeCache();
    return set;
}

namespace {
// The include callback of text compiled alone: every include is refused.
const char* RefuseInclude(const char*, const char*, const char*, void* data)
{
    static_cast<CompileLog*>(data)->includeFault = "include statements are not allowed here";
    return nullptr;
}
} // namespace

std::shared_ptr<const YaraRuleSet> YaraRuleSet::CompileText(const std::string& source)
{
    EnsureYara();
    CompileLog log;
    CompilerHandle compiler = NewCompiler(log);
    Yara().yr_compiler_set_include_callback(compiler.get(), &RefuseInclude, nullptr, &log);
    // libyara reads the text up to its first zero byte.
    const int errors = Yara().yr_compiler_add_string(compiler.get(), source.c_str(), nullptr);
    if (errors > 0 || !log.errors.empty()) {
        std::string text = "the Yara rule does not compile";
        if (!log.errors.empty()) {
            if (log.errors.front().line)
                text += " (line " + std::to_string(log.errors.front().line) + ")";
            text += ": " + log.errors.front().message;
        }
        throw std::runtime_error(text);
    }
    std::shared_ptr<YaraRuleSet> set(new YaraRuleSet);
    YR_RULES* rules = nullptr;
    if (const int result = Yara().yr_compiler_get_rules(compiler.get(), &rules); result != ERROR_SUCCESS)
        throw std::runtime_error("the Yara rules could not be made ready: " + ScanErrorText(result));
    set->m_rules = rules;
    const YR_RULE* rule = nullptr;
    yr_rules_foreach(set->m_rules, rule)
    {
        ++set->m_ruleCount;
    }
    return set;
}

std::shared_ptr<const YaraRuleSet> YaraRuleSet::Load(const std::vector<fs::path>& files, const fs::path& cacheFolder)
{
    static std::mutex mutex;
    static std::shared_ptr<const YaraRuleSet> current;
    std::lock_guard<std::mutex> lock(mutex);
    if (!current || !current->IsCurrent(files))
        current = Compile(files, cacheFolder);
    return current;
}

namespace {

std::runtime_error OutOfTime(int seconds)
{
    return std::runtime_error("the Yara scan ran out of time after " + std::to_string(seconds) +
                              " s (the option sign_timeout sets the limit)");
}

// One scan of the bytes with the rules, stopped at the deadline; the
// results go to the state. `seconds` is the limit the deadline was set by.
void ScanWith(YR_RULES* rules, ScanState& state, const std::uint8_t* bytes, std::size_t size,
              std::chrono::steady_clock::time_point deadline, int seconds)
{
    // libyara counts whole seconds: what is left, rounded up.
    const auto left = std::chrono::ceil<std::chrono::seconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0)
        throw OutOfTime(seconds);
    YR_SCANNER* raw = nullptr;
    if (const int error = Yara().yr_scanner_create(rules, &raw); error != ERROR_SUCCESS)
        throw std::runtime_error("the Yara scan could not start: " + ScanErrorText(error));
    const std::unique_ptr<YR_SCANNER, decltype(&::yr_scanner_destroy)> scanner(raw, Yara().yr_scanner_destroy);

    Yara().yr_scanner_set_callback(raw, &OnScanMessage, &state);
    Yara().yr_scanner_set_flags(raw, SCAN_FLAGS_REPORT_RULES_MATCHING | SCAN_FLAGS_REPORT_RULES_NOT_MATCHING);
    Yara().yr_scanner_set_timeout(raw, static_cast<int>(std::min<std::int64_t>(left, seconds)));
    static const std::uint8_t none = 0;
    const int error = Yara().yr_scanner_scan_mem(raw, bytes ? bytes : &none, bytes ? size : 0);
    if (state.failure)
        std::rethrow_exception(state.failure);
    if (error == ERROR_SCAN_TIMEOUT)
        throw OutOfTime(seconds);
    if (error != ERROR_SUCCESS) {
        std::string text = "the Yara scan failed: " + ScanErrorText(error);
        if (const YR_RULE* rule = Yara().yr_scanner_last_error_rule(raw))
            text += std::string(" (rule ") + rule->identifier + ")";
        throw std::runtime_error(text);
    }
}

} // namespace

YaraRuleSet::ScanResult YaraRuleSet::Scan(const std::uint8_t* bytes, std::size_t size, int timeoutSeconds,
                                          int threads) const
{
    ScanResult result;
    const int seconds = std::max(timeoutSeconds, 1);
    // The groups share the time limit: those scanned one after the other
    // have what the ones before left.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    if (m_rules) {
        ScanState state;
        state.locations = &m_locations;
        state.result = &result;
        ScanWith(m_rules, state, bytes, size, deadline, seconds);
        return result;
    }
    if (m_parts.empty())
        return result;

    // Each group on a thread; a failure is kept with its group, so that the
    // one reported does not depend on which thread met it first.
    std::vector<std::shared_ptr<ScanRule>> byPlace(m_ruleCount);
    std::vector<ScanResult> parts(m_parts.size());
    std::vector<std::exception_ptr> failures(m_parts.size());
    std::atomic<bool> failed{false}; // the groups not started yet are not scanned
    std::vector<std::function<void()>> tasks;
    for (std::size_t part = 0; part < m_parts.size(); ++part)
        tasks.push_back([&, part] {
            if (failed)
                return;
            try {
                ScanState state;
                state.locations = &m_locations;
                state.result = &parts[part];
                state.places = &m_parts[part].index;
                state.byPlace = &byPlace;
                ScanWith(m_parts[part].rules, state, bytes, size, deadline, seconds);
            } catch (...) {
                failures[part] = std::current_exception();
                failed = true;
            }
        });
    RunTasks(std::move(tasks), std::max(threads, 1));
    for (const auto& failure : failures)
        if (failure)
            std::rethrow_exception(failure);
    for (auto& rule : byPlace)
        if (rule)
            result.rules.push_back(std::move(rule));
    for (auto& part : parts)
        for (auto& warning : part.warnings)
            result.warnings.push_back(std::move(warning));
    return result;
}

std::vector<std::uint8_t> YaraRuleSet::GetGroups() const
{
    std::vector<std::uint8_t> groups;
    if (m_parts.empty())
        return groups;
    groups.resize(m_ruleCount);
    for (std::size_t part = 0; part < m_parts.size(); ++part)
        for (const std::uint32_t place : m_parts[part].index)
            groups[place] = static_cast<std::uint8_t>(part);
    return groups;
}

} // namespace zefra
