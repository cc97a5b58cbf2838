/*
 * Finds the Yara rule files, runs their rules over the analysed file and turns the matches into
 * address ranges that never overlap. Compute drives this: it loads the rule set, scans the whole
 * file, keeps the resulting rules in m_rules and then fills m_elements from the matched ones, so
 * lookups by identifier find nothing until it has run. ScanFolder loads the rule set again and
 * applies one rule to each regular file under a folder, and YaraPattern searches the ranges that a
 * finished Signatures annotation already holds. The text helpers at the top check rule identifiers
 * and escape text for use inside a Yara string.
 */
#include "engine/signatures/signatures.h"

#include "engine/core/analysis.h"
#include "engine/core/environment.h"
#include "engine/core/file.h"
#include "engine/core/mapping.h"
#include "engine/core/tasks.h"
#include "engine/core/text.h"
#include "engine/signatures/yara.h"

#include <algorithm>
#include <iterator>
#include <limits>
#include <map>
#include <stdexcept>
#include <variant>

namespace zefra {

namespace fs = std::filesystem;

namespace {

// The Yara files of one folder (not its sub-folders: rule collections keep
// the files that their index files include there), by file name.
void ListYaraFiles(const fs::path& folder, std::map<std::string, fs::path>& files)
{
    // The error_code overloads keep a missing or unreadable folder from throwing; it simply adds
    // nothing to the map.
    std::error_code ec;
    if (folder.empty() || !fs::is_directory(folder, ec))
        return;
    // An error while stepping ends the listing, and the files found up to then stay in the map.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        // Only the extension is lower-cased, so "A.YAR" is taken too, while the map key keeps the
        // file name as it is spelled.
        const std::string extension = AsciiLower(it->path().extension().string());
        std::error_code kind;
        if ((extension == ".yar" || extension == ".yara") && it->is_regular_file(kind))
            files[it->path().filename().string()] = it->path();
    }
}

} // namespace

// ---- rule text ----------------------------------------------------------------------------

std::string YaraIdentifierProblem(std::string_view name)
{
    // The reserved words of the language (libyara 4); none can name a rule.
    static const char* const keywords[] = {
        "all",        "and",        "any",         "ascii",      "at",       "base64",   "base64wide", "condition",
        "contains",   "defined",    "endswith",    "entrypoint", "false",    "filesize", "for",        "fullword",
        "global",     "icontains",  "iendswith",   "iequals",    "import",   "in",       "include",    "int16",
        "int16be",    "int32",      "int32be",     "int8",       "int8be",   "istartswith", "matches", "meta",
        "nocase",     "none",       "not",         "of",         "or",       "private",  "rule",       "startswith",
        "strings",    "them",       "true",        "uint16",     "uint16be", "uint32",   "uint32be",   "uint8",
        "uint8be",    "wide",       "xor"};
    // Must come first, since the digit test further down reads name[0].
    if (name.empty())
        return "it is empty";
    if (name.size() > 128)
        return "it is longer than 128 characters";
    for (const char c : name)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'))
            return "it may hold only letters A-Z, digits and underscores";
    if (name[0] >= '0' && name[0] <= '9')
        return "it may not begin with a digit";
    // The comparison is case-sensitive, as Yara's keywords are: "rule" is refused, "Rule" passes.
    if (std::find(std::begin(keywords), std::end(keywords), name) != std::end(keywords))
        return "\"" + std::string(name) + "\" is a keyword of the Yara language";
    return {};
}

// Returns only the text between the quotes; the caller adds the quotes themselves. Each continue
// in the switch goes on to the next character, so only characters without a short escape reach the
// test below it.
std::string YaraQuotedText(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        // Through unsigned char, a byte of 0x80 or more cannot turn negative and pass for a
        // control character; such bytes, UTF-8 sequences among them, are copied unchanged.
        const auto b = static_cast<unsigned char>(c);
        switch (c) {
        case '\\': out += "\\\\"; continue;
        case '"': out += "\\\""; continue;
        case '\n': out += "\\n"; continue;
        case '\r': out += "\\r"; continue;
        case '\t': out += "\\t"; continue;
        case '\0': continue; // Yara would end the text there
        default: break;
        }
        if (b < 0x20 || b == 0x7F) {
            static const char digits[] = "0123456789ABCDEF";
            out += "\\x";
            // High half first, then the low one: byte 0x1B gives digits[1] and digits[11], written
            // as \x1B.
            out += digits[b >> 4];
            out += digits[b & 15];
        } else {
            out += c;
        }
    }
    return out;
}

// ---- ScanRule -------------------------------------------------------------------------------

ScanRule::ScanRuleCategory ScanRule::Tag2Category(const std::string& tag)
{
    // Tags are compared without regard to case, and a tag found in none of the lists below counts
    // as INFO.
    const std::string t = AsciiLower(tag);
    static const char* const malicious[] = {"malicious", "malware", "apt",   "ransomware", "banker",
                                            "trojan",    "virus",   "worm",  "backdoor",   "rat"};
    if (std::find(std::begin(malicious), std::end(malicious), t) != std::end(malicious))
        return MALICIOUS;
    if (t == "tool" || t == "hacktool")
        return TOOL;
    if (t == "suspicious" || t == "pua" || t == "adware")
        return SUSPICIOUS;
    if (t == "odd")
        return ODD;
    return INFO;
}

std::string_view ScanRule::GetLevelName(ScanRuleCategory level)
{
    switch (level) {
    case INFO: return "INFO";
    case ODD: return "ODD";
    case SUSPICIOUS: return "SUSPICIOUS";
    case TOOL: return "TOOL";
    case MALICIOUS: return "MALICIOUS";
    }
    return {};
}

// TOOL and ODD share the byte 3, so a level cannot be recovered from it. Compute ranks matches by
// the enum value, not by this byte.
std::uint8_t ScanRule::GetLevelByte() const
{
    switch (level) {
    case MALICIOUS: return 5;
    case SUSPICIOUS: return 4;
    case TOOL:
    case ODD: return 3;
    case INFO: return 2;
    }
    return 0;
}

// ---- Signatures -----------------------------------------------------------------------------

Signatures::Signatures(Analysis& analysis) : MapAnnotation(analysis), m_environment(analysis.GetEnvironment()) {}

std::vector<fs::path> Signatures::FindRuleFiles(const AnalysisEnvironment* environment)
{
    if (!environment)
        return {};
    // Keyed by file name, so each name occurs once and the result comes out in name order. The
    // shipped folder has to be listed first, because the later listing overwrites equal names.
    std::map<std::string, fs::path> byName;
    ListYaraFiles(environment->GetDataPath() / "signatures", byName);
    const fs::path user = environment->GetUserDataPath();
    if (!user.empty())
        ListYaraFiles(user / "signatures", byName); // the user's copy replaces the shipped file
    std::vector<fs::path> files;
    for (auto& [name, path] : byName)
        files.push_back(std::move(path));
    return files;
}

fs::path Signatures::CachePath() const
{
    return m_environment ? m_environment->GetCachePath() : fs::path();
}

fs::path Signatures::GetFirstUserYaraFile() const
{
    if (!m_environment)
        return {};
    const fs::path user = m_environment->GetUserDataPath();
    if (user.empty())
        return {};
    std::map<std::string, fs::path> files;
    ListYaraFiles(user / "signatures", files);
    // The map is sorted, so the first entry is the lowest file name, not the newest file.
    return files.empty() ? fs::path() : files.begin()->second;
}

// Returns the first rule with the identifier, or null when there is none. The pointer is borrowed
// from m_rules and must not outlive it.
const ScanRule* Signatures::GetRule(const std::string& identifier) const
{
    for (const auto& rule : m_rules)
        if (rule->id == identifier)
            return rule.get();
    return nullptr;
}

void Signatures::Compute(ComputeContext& ctx)
{
    Analysis& analysis = ctx.GetAnalysis();
    const auto rules = YaraRuleSet::Load(FindRuleFiles(m_environment.get()), CachePath());
    // Rules that could not be used are reported and remembered, but do not stop the scan with the
    // remaining ones.
    for (const auto& skipped : rules->GetSkipped())
        analysis.Error(5, skipped.ToString(), tag, 0);
    m_errors = rules->GetSkipped();

    const auto file = analysis.GetFile();
    // The size is tested before the cast below, which would drop high bits where size_t is
    // narrower than the file size.
    if (!file || file->GetSize() > std::numeric_limits<std::size_t>::max())
        throw std::runtime_error("the file is too large to be scanned with Yara rules");
    const auto size = static_cast<std::size_t>(file->GetSize());
    const std::uint8_t* bytes = file->Read(0, size);
    if (!bytes)
        throw std::runtime_error("the file's bytes cannot be read for the Yara scan");

    auto result = rules->Scan(bytes, size, GetTimeout(analysis), ThreadBudget(analysis));
    for (const auto& warning : result.warnings)
        analysis.Error(1, warning, tag, 0);
    // The rules move into m_rules before m_matching is filled, since m_matching holds plain
    // pointers to rules that m_rules keeps alive.
    m_rules = std::move(result.rules);
    for (const auto& rule : m_rules)
        if (rule->matched)
            m_matching.push_back(rule.get());

    // Place the matches, the bytes going to the higher level first (the
    // earlier rule among equals); a later match keeps only the bytes that no
    // earlier one holds, so the elements never overlap. A run that goes on
    // from one of the same rule joins it: a string that matches at every
    // offset of a large area makes one element, not one per match.
    struct Candidate {
        Address start;
        std::uint64_t size;
        std::shared_ptr<const ScanRule> rule;
        // Position of the rule among the matched ones; it breaks ties between rules of equal
        // level.
        std::size_t order;
    };
    const auto mapping = analysis.GetMapping();
    std::vector<Candidate> candidates;
    std::size_t order = 0;
    for (const auto& rule : m_rules) {
        if (!rule->matched)
            continue;
        for (const auto& pattern : rule->patterns)
            for (const auto& [offset, length] : pattern.matches) {
                const Address start = mapping->Off2Ea(offset);
                // Matches at offsets that map to no address are dropped, as are empty ones, which
                // would make elements without bytes.
                if (start != kNoAddress && length > 0)
                    candidates.push_back({start, length, rule, order});
            }
        ++order;
    }
    std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
        if (a.rule->level != b.rule->level)
            return a.rule->level > b.rule->level;
        return a.order != b.order ? a.order < b.order : a.start < b.start;
    });
    for (const auto& c : candidates) {
        Address s = c.start;
        // The end is exclusive. A sum that wraps past the top of the address range is replaced by
        // kNoAddress, or the loop below would not run at all.
        const Address e = c.start + c.size < c.start ? kNoAddress : c.start + c.size;
        // If an element already placed reaches past the start, begin where it ends. A match wholly
        // covered by it then has s >= e and adds nothing.
        if (auto held = FindNoteAtOrBefore(m_elements, s); held != m_elements.end())
            s = std::max(s, held->second.GetEnd());
        // Fills the gaps between placed elements. With 0x10-0x20 held by another rule, a match
        // over 0x08-0x28 becomes 0x08-0x10, then s jumps to 0x20 and the rest becomes 0x20-0x28.
        while (s < e) {
            const auto next = m_elements.lower_bound(s);
            const Address stop = next == m_elements.end() ? e : std::min(e, next->first);
            // False when an element begins right at s; there is no gap then, and s just moves on
            // to that element's end.
            if (stop > s) {
                auto before = next == m_elements.begin() ? m_elements.end() : std::prev(next);
                // Four-byte matches of one rule at 0x100, 0x101 and 0x102 grow a single element
                // from 0x100-0x104 to 0x100-0x105 and 0x100-0x106. Looking backwards is enough,
                // because the candidates of one rule come in order of their start.
                if (before != m_elements.end() && before->second.GetRule() == c.rule.get() &&
                    before->second.GetEnd() == s)
                    before->second = PatternMatch(before->first, stop - before->first, c.rule);
                else
                    m_elements.emplace_hint(next, s, PatternMatch(s, stop - s, c.rule));
            }
            if (next == m_elements.end() || next->first >= e)
                break;
            s = next->second.GetEnd();
        }
    }
}

// Seconds, held between 1 and one day: 0 becomes 1 and 100000 becomes 86400. An option of another
// type is reported and the default used, so a bad setting does not stop the scan.
int Signatures::GetTimeout(Analysis& analysis)
{
    try {
        return static_cast<int>(
            std::clamp<std::int64_t>(analysis.GetOptionInt("sign_timeout", kDefaultYaraTimeout), 1, 24 * 3600));
    } catch (const std::bad_variant_access&) {
        analysis.Error(4, "option sign_timeout is not an integer", Signatures::tag, 0);
        return kDefaultYaraTimeout;
    }
}

std::vector<RuleFileResult> Signatures::ScanFolder(const ScanRule& rule, const fs::path& folder, bool partial,
                                                   int timeoutSeconds,
                                                   const std::function<bool(std::size_t, std::size_t)>& progress) const
{
    const auto rules = YaraRuleSet::Load(FindRuleFiles(m_environment.get()), CachePath());
    // The rule as this rule set has it: same file, same identifier.
    const auto pick = [&](const YaraRuleSet::ScanResult& result) -> const ScanRule* {
        for (const auto& r : result.rules)
            if (r->id == rule.id && r->file == rule.file)
                return r.get();
        return nullptr;
    };
    // Scanning zero bytes still lists the rules, matched or not, so a rule that has gone is
    // noticed before the folder is walked.
    if (!pick(rules->Scan(nullptr, 0, timeoutSeconds)))
        throw std::runtime_error("the Yara rule " + rule.id + " is no longer in " + rule.file.string());

    std::error_code ec;
    if (!fs::is_directory(folder, ec))
        throw std::runtime_error("\"" + folder.string() + "\" is not a folder");
    std::vector<fs::path> files;
    fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
    if (ec)
        throw std::runtime_error("the folder \"" + folder.string() + "\" cannot be read: " + ec.message());
    for (const fs::recursive_directory_iterator end{}; it != end; it.increment(ec)) {
        if (ec)
            break;
        std::error_code kind;
        if (it->is_regular_file(kind))
            files.push_back(it->path());
        // A total of 0 tells the callback that files are still being listed. It is asked whenever
        // the count is a multiple of 1024, which includes 0, so also at entries before the first
        // file; stopping here returns nothing.
        if (files.size() % 1024 == 0 && !progress(0, 0))
            return {};
    }
    // A failed increment can leave the iterator at the end, which finishes the loop before its own
    // check, so the error is tested again here.
    if (ec)
        throw std::runtime_error("the folder \"" + folder.string() + "\" cannot be read: " + ec.message());
    std::sort(files.begin(), files.end());

    std::vector<RuleFileResult> found;
    bool stopped = false;
    for (std::size_t i = 0; i < files.size(); ++i) {
        // Unlike a stop during listing, a stop here keeps the results found so far and skips the
        // final progress call.
        if (!progress(i, files.size())) {
            stopped = true;
            break;
        }
        RuleFileResult entry;
        entry.file = files[i];
        // A file that cannot be opened, read or scanned becomes an entry with its error text, and
        // the loop goes on with the next file.
        try {
            const FileMapped file(files[i]);
            const auto size = static_cast<std::size_t>(file.GetSize());
            // An empty file is scanned as a null pointer with size 0, so a null pointer counts as
            // a read failure only when there are bytes to read.
            const std::uint8_t* bytes = size ? file.Read(0, size) : nullptr;
            if (size && !bytes)
                throw std::runtime_error("its bytes cannot be read");
            const auto result = rules->Scan(bytes, size, timeoutSeconds);
            const ScanRule* scanned = pick(result);
            if (!scanned)
                continue;
            for (const auto& pattern : scanned->patterns)
                if (!pattern.matches.empty())
                    entry.strings.emplace_back(pattern.name, pattern.matches.size());
            entry.matched = scanned->matched;
            // With partial set, a file is also kept when some strings were found but the condition
            // failed, such as one holding only $a for a rule that needs $a and $b.
            if (!entry.matched && !(partial && !entry.strings.empty()))
                continue;
        } catch (const std::exception& e) {
            entry.strings.clear();
            entry.error = e.what();
        }
        found.push_back(std::move(entry));
    }
    if (!stopped)
        progress(files.size(), files.size());
    return found;
}

// ---- YaraPattern ----------------------------------------------------------------------------

YaraPattern::YaraPattern(const std::string& text, bool byIdentifier) : m_text(text), m_byIdentifier(byIdentifier)
{
    if (text.empty())
        throw InvalidPatternSyntax("Give the Yara rule whose matches are searched for.");
    // Only identifiers are checked; a rule name may be any non-empty text.
    if (const std::string problem = byIdentifier ? YaraIdentifierProblem(text) : std::string(); !problem.empty())
        throw InvalidPatternSyntax("\"" + text + "\" is not a Yara rule identifier: " + problem + ".");
}

// Returns true only when the search ran to its end; otherwise note says why. Ranges added before a
// stop stay in out.
bool YaraPattern::Search(Analysis& analysis, std::vector<FoundRange>& out, std::size_t limit, std::string& note) const
{
    const auto signatures = std::dynamic_pointer_cast<const Signatures>(analysis.GetAnnotation(Signatures::tag));
    if (!signatures) {
        note = "no Yara results to search: the Yara scan is switched off or failed";
        return false;
    }
    const auto mapping = analysis.GetMapping();
    bool known = false;
    for (const auto& rule : signatures->GetRules()) {
        // The loop does not end at the first hit, so rules that share a name all contribute their
        // matches.
        if ((m_byIdentifier ? rule->id : rule->name) != m_text)
            continue;
        // Set before the matches are looked at: a rule that exists but matched nothing gives true
        // with no ranges.
        known = true;
        for (const auto& pattern : rule->patterns)
            for (const auto& [offset, length] : pattern.matches) {
                // Tested before adding, and counting what out held on entry. With a limit of 100
                // and an empty out, exactly 100 matches complete normally; a 101st ends the search
                // with 100 kept.
                if (out.size() >= limit) {
                    note = "search stopped after " + std::to_string(limit) + " matches";
                    return false;
                }
                const Address start = mapping->Off2Ea(offset);
                if (start != kNoAddress)
                    out.push_back({start, length});
            }
    }
    if (!known) {
        note = std::string("no Yara rule ") + (m_byIdentifier ? "has the identifier" : "is named") + " \"" + m_text +
               "\"";
        return false;
    }
    return true;
}

std::wstring YaraPattern::GetDescription() const
{
    return L"Yara rule " + ConvertFromUtf8Lossy(m_text);
}

} // namespace zefra
