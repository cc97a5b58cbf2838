// Compiled Yara rule files and the scan of bytes with them, over libyara.
//
// Each rule file is compiled in a namespace of its own (its path), so that
// rule names of different files do not clash and a global rule only governs
// the rules of its file, as when the file is given to Yara alone. A file's
// `include` statements are followed relative to the including file.
//
// Rules whose strings have no atom to look for (a regular expression such as
// /[0-9a-f]{20}/) are tried at every byte of the file, and a few of them cost
// more than every other rule together. When a set has such rules, the set is
// compiled again in groups (the plan and the groups are kept in the cache): the
// costly rules are shared out over groups of their own, the others make one
// group. A rule stays in the group of every rule of its namespace that it
// names or that names it, and a namespace with a global rule (or a rule the
// sources were not read for) stays whole. Each group is compiled from the
// files that hold its rules, with the other groups' rules blanked out, and a
// scan scans the groups (on several threads when it may, within one time
// limit) and gives each rule's result in the order of the set compiled
// whole.
#pragma once

#include "engine/signatures/signatures.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

struct YR_RULES;

namespace zefra {

class YaraRuleSet {
public:
    // A file left out, and why.
    using Diagnostic = RuleFileError;

    // What one scan found: every rule (the private ones excepted) in rule
    // order, and warnings for the log (strings with too many matches).
    struct ScanResult {
        std::vector<std::shared_ptr<ScanRule>> rules;
        std::vector<std::string> warnings;
    };

    YaraRuleSet(const YaraRuleSet&) = delete;
    YaraRuleSet& operator=(const YaraRuleSet&) = delete;
    ~YaraRuleSet();

    // Compiles the files in the given order; a file that does not compile
    // (or cannot be read) is left out with its diagnostics. Never null.
    // With a cache folder, the compiled set is kept there and read back
    // while the bytes of every file read (the includes too) are the same.
    static std::shared_ptr<const YaraRuleSet> Compile(const std::vector<std::filesystem::path>& files,
                                                      const std::filesystem::path& cacheFolder = {});
    // The set of the process for these files: the one compiled before when
    // the list is the same and none of the files, nor any file they include,
    // changed (time and size) since; otherwise a new one. Safe on any thread.
    static std::shared_ptr<const YaraRuleSet> Load(const std::vector<std::filesystem::path>& files,
                                                   const std::filesystem::path& cacheFolder = {});
    // Compiles rule source text that is no file (a query the user wrote).
    // Its `include` statements are refused: the text may name no file.
    // Throws std::runtime_error with libyara's first error (and its line)
    // when it does not compile. Never null.
    static std::shared_ptr<const YaraRuleSet> CompileText(const std::string& source);

    // Scans the bytes (a null pointer is read as no bytes) with a time limit
    // in seconds (at least 1) that the groups of a set share, on up to
    // `threads` threads (the caller's included); the result is the same on
    // any number. Safe on any thread, several scans at once. Throws
    // std::runtime_error naming the cause when libyara refuses the scan or
    // it runs out of time (the first group's failure, in group order);
    // nothing is found then.
    ScanResult Scan(const std::uint8_t* bytes, std::size_t size, int timeoutSeconds, int threads = 1) const;

    // The files asked for, and those that were left out.
    const std::vector<std::filesystem::path>& GetFiles() const { return m_files; }
    const std::vector<Diagnostic>& GetSkipped() const { return m_skipped; }
    // Number of rules compiled (private rules included).
    std::size_t GetRuleCount() const { return m_ruleCount; }
    // The groups the set is scanned in (1: the set is scanned whole), and
    // the group of each rule, by rule order (empty with one).
    std::size_t GetGroupCount() const { return m_parts.empty() ? 1 : m_parts.size(); }
    std::vector<std::uint8_t> GetGroups() const;

private:
    YaraRuleSet() = default;
    struct Stamp {
        std::filesystem::path path;
        std::int64_t time = 0;
        std::uintmax_t size = 0;
        bool operator==(const Stamp&) const = default;
    };
    static Stamp StampOf(const std::filesystem::path& path);
    bool IsCurrent(const std::vector<std::filesystem::path>& files) const;
    // One group: its compiled rules, and the place of each of them (by their
    // order) in the set compiled whole.
    struct Part {
        YR_RULES* rules = nullptr;
        std::vector<std::uint32_t> index;
    };

    YR_RULES* m_rules = nullptr;
    std::size_t m_ruleCount = 0;
    std::vector<std::filesystem::path> m_files;
    std::vector<Diagnostic> m_skipped;
    // Every file read (the rule files and what they include), as they were.
    std::vector<Stamp> m_stamps;
    // Namespace (file path) + '\n' + rule identifier -> file and line.
    std::unordered_map<std::string, std::pair<std::filesystem::path, std::uint64_t>> m_locations;
    // The groups, when the set is scanned in groups (m_rules is null then).
    std::vector<Part> m_parts;
};

} // namespace zefra
