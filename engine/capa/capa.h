// Capability rules ('CAPA'): rules in the public YAML capability-rule format,
// loaded from the "capa" folders of the data and the user data directories
// (recursively, *.yml and *.yaml), evaluated over what the code and symbol
// analyses found: the instructions ('ASMB'), basic blocks ('CFG'), functions
// ('FUNC'), imports and exports ('SYMS'), strings ('STR') and sections.
//
// A scan is started by hand (Analysis::Annotate with a new CapaScan and
// compute = true); the next run computes it after the analyses it reads.
// Rules that need what this engine cannot extract (.NET metadata, COM
// names, dynamic-analysis scopes) are reported unsupported with the reason
// and never evaluated: a rule either matches on features the engine really
// found or is left out, never guessed.
#pragma once

#include "engine/core/annotation.h"
#include "engine/data/search.h"

#include <cstdint>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace zefra {

namespace capa {

// "Tactic::Technique::Sub-technique [T1234.001]" as the rule writes it, in
// parts; missing parts are empty.
struct RuleAttackTechnique {
    std::string tactic, technique, subTechnique, id, text;
};
// "Objective::Behavior::Method [B0001.002]", in parts.
struct RuleMbcBehavior {
    std::string objective, behavior, method, id, text;
};

class RuleDefinition {
public:
    std::string GetName() const { return name; }
    std::string GetDescription() const { return description; }
    std::string GetNamespace() const { return nameSpace; }
    // The authors, joined by ", ".
    std::string GetAuthor() const { return author; }
    // "instruction", "basic block", "function" or "file" (as written).
    std::string GetStaticScope() const { return staticScope; }
    std::string GetDynamicScope() const { return dynamicScope; }
    std::filesystem::path GetRuleFilePath() const { return file; }
    const std::vector<RuleAttackTechnique>& GetAttackTechniques() const { return attack; }
    const std::vector<RuleMbcBehavior>& GetMbcBehaviors() const { return mbc; }
    // Rules of the data folder (the rules shipped with the program) are not
    // edited in place; the user's rules are.
    bool IsReadOnly() const { return readOnly; }
    // The YAML text of the rule (its document, when a file holds several).
    std::string GetRuleText() const { return text; }
    // A building block for other rules ("lib: true").
    bool IsLibrary() const { return library; }

    std::string name, description, nameSpace, author, staticScope, dynamicScope, text;
    std::filesystem::path file;
    std::uint32_t line = 0; // of the rule's document in its file, from 1
    std::vector<RuleAttackTechnique> attack;
    std::vector<RuleMbcBehavior> mbc;
    std::vector<std::string> references;
    bool readOnly = false;
    bool library = false;
};

// One statement or feature of a rule's condition.
class Statement {
public:
    virtual ~Statement() = default;
    // As written in the rule: "and", "2 or more", "api: CreateFile",
    // "count(mnemonic(xor)): 2 or more", "basic block", "match: PEB access".
    virtual std::string ToString() const = 0;
};

// How one statement evaluated at one match: its children in rule order, and
// the addresses where it hit (analysis addresses: instructions, blocks,
// functions, imports, strings, sections). A statement that did not match has
// no hits.
struct StatementResult {
    bool matched = false;
    std::shared_ptr<Statement> statement;
    std::vector<StatementResult> children;
    std::set<std::uint64_t> locations;
};

// One place where a rule matched: the start of the instruction, basic block
// or function of the rule's scope, or all ones for a whole-file match; size
// is the extent of that instruction, block or function (0 for the file).
struct RuleMatch {
    std::uint64_t address = ~std::uint64_t{0};
    std::uint64_t size = 0;
    StatementResult result;
};

// A rule and its matches, ascending by address; no match: the rule did not
// match.
struct RuleEvaluation {
    const RuleDefinition* rule = nullptr;
    std::vector<std::shared_ptr<RuleMatch>> matches;
};

// A rule that was read but is not evaluated, and why.
struct UnsupportedRule {
    std::shared_ptr<const RuleDefinition> rule;
    std::string reason;
};

// A rule file, or one document of it, that could not be read as a rule.
struct RuleFileError {
    std::filesystem::path file;
    std::uint32_t line = 0; // 0 when the whole file is concerned
    std::string message;
};

class RuleSet;

} // namespace capa

// The rules that matched at one place (the start of an instruction, block or
// function), for the listings.
class CapaNote : public LocalizedNote, public CategorizedNote {
public:
    CapaNote() = default;
    CapaNote(Address start, std::uint64_t size)
        : LocalizedNote(start, size), CategorizedNote(static_cast<int>(NoteCategory::MATCH)) {}
    std::vector<const capa::RuleEvaluation*> entries;
};

// 'CAPA': the evaluated rules and, by address, the places where rules other
// than library rules matched.
class CapaScan : public MapAnnotation<CapaNote> {
    ZEFRA_COMPONENT(CapaScan, "CAPA")
public:
    explicit CapaScan(Analysis& analysis);
    ~CapaScan() override;
    void Compute(ComputeContext& ctx) override;
    std::vector<Tag> GetDependencies() const override;

    // Whether a scan has run (false for a fresh component).
    bool HasRun() const { return m_ran; }
    // Every evaluated rule, by namespace and then by name.
    const std::vector<std::shared_ptr<capa::RuleEvaluation>>& GetRules() const { return m_rules; }
    // The rules that matched, in the same order.
    const std::vector<std::shared_ptr<capa::RuleEvaluation>>& GetMatchingRules() const { return m_matching; }
    // The evaluated rule of that name, or null.
    const capa::RuleEvaluation* GetRule(const std::string& name) const;
    // Rules read but not evaluated, with the reason, in file order.
    const std::vector<capa::UnsupportedRule>& GetUnsupportedRules() const;
    // Files and documents that were not rules.
    const std::vector<capa::RuleFileError>& GetLoadErrors() const;
    // The folders the rules came from, data folder first.
    const std::vector<std::filesystem::path>& GetRuleFolders() const { return m_folders; }

    // Reads, on the calling thread, the rules this scan of the analysis will
    // evaluate, so that the scan takes them rather than listing and reading
    // the folders again: a batch run calls it while the analyses the scan
    // waits for run, and the scan waits for a read under way. Reading is all
    // it does: the scan reports what is wrong with the rules, and reads them
    // itself when this read failed or was not asked for.
    void ReadRulesAhead(const Analysis& analysis);

private:
    // The rules read ahead, taken once by the scan.
    std::shared_ptr<const capa::RuleSet> TakeRulesReadAhead();

    bool m_ran = false;
    std::mutex m_aheadMutex;
    std::shared_future<std::shared_ptr<const capa::RuleSet>> m_ahead;
    std::shared_ptr<const capa::RuleSet> m_ruleSet; // owns the definitions and statements
    std::vector<std::shared_ptr<capa::RuleEvaluation>> m_rules;
    std::vector<std::shared_ptr<capa::RuleEvaluation>> m_matching;
    std::vector<std::filesystem::path> m_folders;
};

// Search for the places a rule of the last capa scan matched: the extent of
// each match (instruction, block or function) and, for whole-file matches,
// the places its features were found.
class CapaPattern : public FindPattern {
public:
    // Throws InvalidPatternSyntax for an empty name.
    explicit CapaPattern(const std::string& ruleName);
    bool IsEmpty() const override { return false; }
    std::vector<Tag> GetDependencies() const override;
    bool Search(Analysis& analysis, std::vector<FoundRange>& out, std::size_t limit,
                std::string& note) const override;
    std::wstring GetDescription() const override;

private:
    std::string m_name;
};

} // namespace zefra
