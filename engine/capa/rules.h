// Capability rules as the engine holds them (engine internal): the statement
// tree of a rule, the reading of rule files, and the rule set that links
// rules to the rules they match and decides which ones can be evaluated.
#pragma once

#include "engine/capa/capa.h"
#include "engine/core/text.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace zefra::capa {

class Regex;

// Static scopes, smallest first; a feature found at one scope is seen by
// every wider one.
enum class Scope : std::uint8_t { INSTRUCTION = 0, BASIC_BLOCK = 1, FUNCTION = 2, FILE = 3 };
constexpr int kScopeCount = 4;
const char* ScopeName(Scope scope);

// What a feature of a rule asks for. The kinds up to MATCH are also the
// kinds of the features extracted from a file; SUBSTRING and REGEX look at
// extracted STRING features; UNEXTRACTABLE is what this engine cannot find.
enum class FeatureKind : std::uint8_t {
    API, IMPORT, EXPORT, STRING, BYTES, NUMBER, OFFSET, MNEMONIC, OPERAND_NUMBER, OPERAND_OFFSET,
    CHARACTERISTIC, SECTION, FUNCTION_NAME, OS, ARCH, FORMAT, BASIC_BLOCK, MATCH,
    SUBSTRING, REGEX, UNEXTRACTABLE
};

// One statement of a rule's condition. Immutable once the rule is read.
class Node : public Statement {
public:
    enum Kind : std::uint8_t { AND, OR, NOT, SOME, SUBSCOPE, FEATURE, COUNT };

    std::string ToString() const override { return text; }

    Kind kind = AND;
    // The scope the statement is evaluated in (for SUBSCOPE, the inner one).
    Scope scope = Scope::FUNCTION;
    std::string text;
    std::string description;
    std::vector<std::shared_ptr<Node>> children;
    unsigned minimum = 0; // SOME: children that must match

    // FEATURE and COUNT
    FeatureKind feature = FeatureKind::UNEXTRACTABLE;
    // Matching text: lower case where matching ignores case (api, import,
    // export, mnemonic, characteristic, os, arch, format); "any" for an os,
    // arch or format that always matches.
    std::string value;
    std::uint64_t number = 0; // NUMBER; OFFSET as two's complement
    std::uint8_t operand = 0; // OPERAND_NUMBER, OPERAND_OFFSET
    unsigned bits = 0;        // number/x32, offset/x64, ...: only in files of that width
    std::vector<std::uint8_t> bytes;
    std::shared_ptr<const Regex> regex;
    // UNEXTRACTABLE: what it is (".NET class", "COM interface",
    // "dynamic-only scope 'call'") and its group (".NET", "COM", "dynamic").
    std::string unextractable;
    std::string group;
    std::uint64_t countMin = 0, countMax = ~std::uint64_t{0}; // COUNT
};

// A rule as read from its file.
struct Rule {
    std::shared_ptr<RuleDefinition> definition;
    std::shared_ptr<Node> root;
    Scope scope = Scope::FUNCTION;
    // Why it cannot be evaluated, found while reading; empty when it can.
    std::string problem;
    std::string problemGroup;
};

// Whether any statement of the rules looks at strings (string, substring
// and regular expression features).
bool ReadsStrings(const std::vector<std::shared_ptr<const Rule>>& rules);

// A folder of rule files.
struct RuleFolder {
    std::filesystem::path path;
    bool readOnly = false; // the program's own rules
};

// Reads the rules of one file's text (one rule per YAML document).
struct FileRules {
    std::vector<std::shared_ptr<Rule>> rules;
    std::vector<RuleFileError> errors;
};
FileRules ReadRules(const std::string& text, const std::filesystem::path& file, bool readOnly);

// The rules of a set of folders, linked: the supported rules in an order in
// which every rule comes after the rules it matches, and the others with
// the reason.
class RuleSet {
public:
    // Reads every *.yml / *.yaml file under the folders (recursively, in
    // name order; a missing folder is skipped), on up to `threads` threads.
    // Files read before are taken from a process-wide cache while the
    // system's stamp of the file (its device, inode, size, modification and
    // status-change times) is unchanged. Rules of a later folder replace
    // rules of the same name of an earlier one. With a cache folder, the
    // rules read are also kept there, by the digest of each file's path and
    // bytes, and a later process takes a file's rules from there while its
    // bytes are the same: without reading the file when its stamp is the
    // one it had when its bytes were read, and that read came well after
    // its last change.
    static std::shared_ptr<const RuleSet> Load(const std::vector<RuleFolder>& folders,
                                               const std::filesystem::path& cacheFolder = {}, int threads = 1);
    // Links rules already read (tests).
    static std::shared_ptr<const RuleSet> Link(std::vector<std::shared_ptr<Rule>> rules,
                                               std::vector<RuleFileError> errors, std::size_t files);

    const std::vector<std::shared_ptr<const Rule>>& GetRules() const { return m_rules; }
    const std::vector<UnsupportedRule>& GetUnsupported() const { return m_unsupported; }
    // The group of each unsupported rule's reason (".NET", "COM", "dynamic",
    // "cycle", "dependency", "invalid", ...), parallel to GetUnsupported.
    const std::vector<std::string>& GetUnsupportedGroups() const { return m_groups; }
    const std::vector<RuleFileError>& GetErrors() const { return m_errors; }
    std::size_t GetFileCount() const { return m_files; }
    // Of those, the files whose bytes the load read (the others came from
    // the process' memory or the cache folder).
    std::size_t GetFilesRead() const { return m_filesRead; }
    // Forgets the files this process read, so that the next load takes
    // them from the cache folder or their bytes (tests).
    static void ForgetFilesRead();
    // Lines for the analysis log: how many rules there are, and the rules
    // not evaluated by the group of their reason, with a few examples.
    std::vector<std::string> Summarise() const;

private:
    static std::shared_ptr<RuleSet> Linked(std::vector<std::shared_ptr<Rule>> rules, std::vector<RuleFileError> errors,
                                           std::size_t files);

    std::vector<std::shared_ptr<const Rule>> m_rules;
    std::vector<UnsupportedRule> m_unsupported;
    std::vector<std::string> m_groups;
    std::vector<RuleFileError> m_errors;
    std::size_t m_files = 0;
    std::size_t m_filesRead = 0;
};


// The names a `match:` statement may stand for: the rule name itself and,
// for a namespace "a/b/c", "a", "a/b" and "a/b/c".
std::vector<std::string> MatchNames(const RuleDefinition& rule);

} // namespace zefra::capa
