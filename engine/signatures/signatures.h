// Yara rule matches ('SIGN'): every rule of the rule files in the data and
// user "signatures" folders, evaluated on the analysed file, and the search
// pattern that finds one rule's matches again.
//
// The rule files are compiled once per process (yara.h) and again only when
// one of them, or a file one of them includes, changes. A rule file that does
// not compile is left out, with its file, line and message in the analysis
// log; the others still load. The scan has a time limit (the option
// "sign_timeout", in seconds); a scan that fails or runs out of time fails the
// component with the reason in the log. "sign_disable" switches it off.
#pragma once

#include "engine/core/annotation.h"
#include "engine/data/search.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zefra {

class AnalysisEnvironment;

// One Yara rule as evaluated on the file. Texts of the rule file are UTF-8:
// the narrow fields hold them as written, the wide ones decoded.
class ScanRule {
public:
    enum ScanRuleCategory : int { INFO = 1, ODD = 3, SUSPICIOUS = 5, TOOL = 8, MALICIOUS = 10 };
    // One string of the rule ("$a", "$" when anonymous) and where it matched:
    // file offset and length of each match, ascending.
    struct Pattern {
        std::string name;
        std::vector<std::pair<std::uint64_t, std::uint64_t>> matches;
    };

    virtual ~ScanRule() = default;

    const std::string& GetName() const { return name; }
    // Whether the rule matched the file.
    bool GetFlag() const { return matched; }
    // The level of a rule tag, case ignored: "malicious", "malware" and the
    // malware kinds ("apt", "trojan", "ransomware", ...) MALICIOUS; "tool",
    // "hacktool" TOOL; "suspicious", "pua", "adware" SUSPICIOUS; "odd" ODD;
    // INFO for every other tag.
    static ScanRuleCategory Tag2Category(const std::string& tag);
    // "INFO", "ODD", "SUSPICIOUS", "TOOL" or "MALICIOUS"; empty for a value
    // that is none of the levels.
    static std::string_view GetLevelName(ScanRuleCategory level);
    // The level as a colour level of the theme: 2 info, 3 odd or tool,
    // 4 suspicious, 5 malicious.
    virtual std::uint8_t GetLevelByte() const;

    // The rule file and the line (from 1) of the rule's `rule` keyword; for
    // a rule of an included file, that file.
    std::filesystem::path file;
    std::uint64_t line = 0;
    // The identifier after `rule`.
    std::string id;
    // The metadata "name", else the identifier.
    std::string name;
    std::vector<std::string> tags;
    // The metadata "category"; empty when none.
    std::wstring category;
    // The metadata "reliability", 0 to 100 (larger values are cut to 100);
    // 0 when the rule gives none.
    std::uint16_t reliability = 0;
    // The other metadata in the order written, one entry a key (values of a
    // key written twice are joined with ", ").
    std::vector<std::pair<std::string, std::wstring>> metadata;
    // The highest level of the tags (Tag2Category); INFO without tags.
    ScanRuleCategory level = INFO;
    // The metadata "description".
    std::wstring description;
    std::vector<Pattern> patterns;
    bool matched = false;
};

// One run of file bytes that a matching rule's string matched, placed at its
// analysis address. It shares its rule, so the rule outlives a re-run of
// the component for as long as the match is held.
class PatternMatch : public LocalizedNote, public CategorizedNote {
public:
    PatternMatch() = default;
    PatternMatch(Address start, std::uint64_t size, std::shared_ptr<const ScanRule> rule)
        : LocalizedNote(start, size), CategorizedNote(static_cast<int>(NoteCategory::MATCH)), m_rule(std::move(rule))
    {
    }
    const ScanRule* GetRule() const { return m_rule.get(); }
    const std::shared_ptr<const ScanRule>& GetSharedRule() const { return m_rule; }

private:
    std::shared_ptr<const ScanRule> m_rule;
};

// A rule file that the last scan left out because it does not compile (or
// cannot be read): the file and the line libyara names (an included file
// when the fault is there; line 0 when it names none).
struct RuleFileError {
    std::filesystem::path file;  // the file that was left out
    std::filesystem::path where; // the file holding the fault
    std::uint64_t line = 0;
    std::string message;
    // "<file> was skipped: <where>(<line>): <message>"
    std::string ToString() const;
};

// What a scan of other files with one rule found in one file.
struct RuleFileResult {
    std::filesystem::path file;
    // The rule matched; false when only some of its strings did.
    bool matched = false;
    // The rule's strings that matched, in the rule's order, each with its
    // number of matches.
    std::vector<std::pair<std::string, std::size_t>> strings;
    // Why the file could not be scanned; empty when it was.
    std::string error;
};

// The elements are the matches of the matching rules' strings, one per start
// address and never overlapping: where matches overlap, the rule of the
// higher level keeps the bytes (the earlier rule among equals) and the other
// keeps what is left. Matches at file offsets that have no address are not
// placed; the rules' patterns keep every match.
class Signatures : public MapAnnotation<PatternMatch> {
    ZEFRA_COMPONENT(Signatures, "SIGN")
public:
    explicit Signatures(Analysis& analysis);

    // Compiles (or reuses) the rule files and scans the file. Throws
    // std::runtime_error when the file's bytes cannot be read or the scan
    // fails or runs out of time.
    void Compute(ComputeContext& ctx) override;
    std::vector<Tag> GetDependencies() const override { return {MakeTag("MAPP")}; }
    bool IsDisplayable() const override { return true; }
    bool HasMenuEntries() const override { return true; }

    // Every rule, in the order of the rule files (by file name) and of the
    // rules in each file.
    const std::vector<std::shared_ptr<ScanRule>>& GetRules() const { return m_rules; }
    // The rules that matched, in the same order.
    const std::vector<const ScanRule*>& GetMatchingRules() const { return m_matching; }
    // The first rule with the identifier; null when none.
    const ScanRule* GetRule(const std::string& identifier) const;
    // The rule files that this scan left out, in the order of the files.
    const std::vector<RuleFileError>& GetCompileErrors() const { return m_errors; }
    // The first Yara file (by name) of the user's "signatures" folder; empty
    // when there is no user data folder or no Yara file in it.
    std::filesystem::path GetFirstUserYaraFile() const;

    // Scans every file of a folder and its sub-folders (links to folders not
    // followed) with the rule files as they are now, and reports, in path
    // order, the files that `rule` (one of GetRules()) matched or, with
    // `partial`, in which at least one of its strings matched, and every file
    // that could not be read or scanned, with the reason. `progress` is called
    // before each file with the number of files scanned and their total (0
    // while the folder is being listed), and once more when all are done; it
    // stops the scan when it returns false, and the files done are still
    // reported. Throws std::runtime_error when the folder cannot be
    // listed or the rule is no longer in its rule file. Safe on any thread
    // while the component is held.
    std::vector<RuleFileResult> ScanFolder(const ScanRule& rule, const std::filesystem::path& folder, bool partial,
                                           int timeoutSeconds,
                                           const std::function<bool(std::size_t, std::size_t)>& progress) const;
    // The scan's time limit in seconds: the option "sign_timeout", or the
    // default when it is not set or not a number.
    static int GetTimeout(Analysis& analysis);

    // The Yara files of the data and user "signatures" folders (not their
    // sub-folders), by file name; a user file replaces the data file of the
    // same name. Empty without an environment.
    static std::vector<std::filesystem::path> FindRuleFiles(const AnalysisEnvironment* environment);

private:
    // Where compiled rule sets are kept (the environment's cache folder).
    std::filesystem::path CachePath() const;
    std::shared_ptr<AnalysisEnvironment> m_environment;
    std::vector<std::shared_ptr<ScanRule>> m_rules;
    std::vector<const ScanRule*> m_matching;
    std::vector<RuleFileError> m_errors;
};

// The seconds a scan may take when "sign_timeout" is not set.
constexpr std::int64_t kDefaultYaraTimeout = 60;

// Searches the matches of one rule's strings, as the last 'SIGN' results hold
// them (matching or not). The text names the rule by its identifier
// (byIdentifier) or by its name; all rules of that name count.
class YaraPattern : public FindPattern {
public:
    // Throws InvalidPatternSyntax for an empty text, or an identifier that
    // Yara would not accept.
    YaraPattern(const std::string& text, bool byIdentifier);
    bool IsEmpty() const override { return false; }
    std::vector<Tag> GetDependencies() const override { return {Signatures::tag}; }
    // Stops with a note when there are no 'SIGN' results or no such rule.
    bool Search(Analysis& analysis, std::vector<FoundRange>& out, std::size_t limit,
                std::string& note) const override;
    std::wstring GetDescription() const override;

private:
    std::string m_text;
    bool m_byIdentifier;
};

// Why `name` cannot be the identifier of a rule (or a tag) that Yara
// compiles: empty, longer than 128 bytes, a character other than an ASCII
// letter, digit or underscore, a leading digit, or a keyword of the
// language. Empty when it can.
std::string YaraIdentifierProblem(std::string_view name);

// UTF-8 text made fit to stand between the double quotes of a Yara text
// string (a metadata value): backslash and double quote escaped, line
// breaks and tabs as \n, \r, \t, other control bytes as \xNN, NUL bytes
// (where Yara would end the text) left out; every other byte, UTF-8
// sequences among them, as it is.
std::string YaraQuotedText(std::string_view text);

} // namespace zefra
