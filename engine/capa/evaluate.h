// Evaluation of capability rules over the features of one file (engine
// internal).
//
// Rules are evaluated in the rule set's order, so that the rules a rule
// matches are done before it; each match is then a feature of its own (the
// rule's name and every level of its namespace) at the place it matched.
// EvaluateRules evaluates the rules that do not wait for one another side by
// side, with the results of one Evaluator taking them one at a time. A rule is tried only where one of its features occurs, unless
// it can hold where none does (it negates, or counts from zero); a rule none
// of whose features occur in the file is not tried at all.
#pragma once

#include "engine/capa/features.h"
#include "engine/capa/rules.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace zefra::capa {

class Evaluator {
public:
    // At most this many matches of one rule, and this many hit addresses of
    // one statement, are kept (the counts are honest either way).
    static constexpr std::size_t kMaxMatches = 100000;
    static constexpr std::size_t kMaxLocations = 10000;

    // Places of one rule evaluated by one task.
    static constexpr std::size_t kPlacesPerTask = 512;

    // `threads`: how many threads may evaluate the places of one rule, in
    // tasks of `placesPerTask` (when the rule has two tasks' worth).
    explicit Evaluator(FeatureIndex& index, int threads = 1, std::size_t placesPerTask = kPlacesPerTask)
        : m_index(index), m_threads(threads), m_placesPerTask(std::max<std::size_t>(placesPerTask, 1))
    {
    }

    // The matches of the rule, ascending by address; records them as
    // features for the rules that match this one.
    std::vector<std::shared_ptr<RuleMatch>> Evaluate(const Rule& rule);
    // The same in two steps: the matches, which only read the index (several
    // evaluators may look for theirs at once while nothing records), and
    // their recording.
    std::vector<std::shared_ptr<RuleMatch>> Find(const Rule& rule);
    void Record(const Rule& rule, const std::vector<std::shared_ptr<RuleMatch>>& matches);

    // What the log should hear: rules cut at kMaxMatches, regular
    // expressions that gave up.
    std::vector<std::string> TakeNotes();
    // The notes of the rules cut at kMaxMatches, and the regular
    // expressions looked at first since the last call, in that order.
    std::vector<std::string> TakeMatchNotes() { return std::move(m_notes); }
    std::vector<const Regex*> TakeRegexesSeen();

    // Uses the string table of `other` (made once, by the first of them to
    // need it), before either evaluates.
    void ShareStrings(const Evaluator& other) { m_strings = other.m_strings; }
    // How many threads may evaluate the places of one rule from now on.
    void SetThreads(int threads) { m_threads = std::max(threads, 1); }
    // Room for what is learnt of this many statements, made at once rather
    // than as the rules are evaluated.
    void Reserve(std::size_t statements) { m_info.reserve(statements); }

private:
    struct Info {
        bool resolved = false;
        std::vector<FeatureId> ids; // leaves: the features it stands for
        // Matches of rules of a wider scope than the statement's: they hold
        // where the instance of their scope holding the place matched.
        std::vector<FeatureId> wider;
        bool always = false;        // leaves: holds everywhere (os, arch, format, file-scope matches)
        bool leavesDone = false;
        std::vector<FeatureId> leaves;      // the located features of the subtree
        std::vector<FeatureId> widerLeaves; // and its matches of wider rules
    };

    Info& Resolve(const Node& n);
    Info& Leaves(const Node& n);
    // Lists the statements of the tree whose subtree has a regular
    // expression, a substring or bytes (m_costly); whether n has one.
    bool MarkCostly(const Node& n);
    // Whether the statement, of the rule being found, is not listed there.
    bool IsCheap(const Node& n) const;
    bool Possible(const Node& n);
    bool HoldsWithoutFeatures(const Node& n);
    std::size_t Count(const Node& n, const Extent& e);
    // The instance of a wider rule's scope holding e, when that rule matched there.
    std::optional<Extent> WiderMatch(FeatureId id, const Extent& e) const;
    bool Eval(const Node& n, const Extent& e);
    StatementResult Full(const std::shared_ptr<Node>& n, const Extent& e);
    const Extents& Instances(Scope scope) const;
    // Instances of `scope` starting inside e where the statement may hold,
    // by their positions among Instances(scope), ascending.
    std::vector<std::uint32_t> Candidates(const Node& n, Scope scope, const Extent& e);
    // The same, for statements whose features occur often: the instances
    // marked in a map of bits.
    std::vector<std::uint32_t> MarkedCandidates(const Info& info, const Extents& all, const Extent& e) const;
    // Calls add(i) for each instance i of `all` inside e and inside a place
    // where a wider rule of the statement matched.
    template <class Add>
    void WiderInstances(const Info& info, const Extents& all, const Extent& e, Add&& add) const;
    // The string (or bytes) features the scope of n sees that pass the test,
    // which gets the text and, for all-ASCII strings, its lower-case form.
    // `required`: text every passing string contains (in ASCII lower case
    // when `caseless`), for a quick sieve; empty when none is known.
    std::vector<FeatureId> Strings(const Node& n,
                                   const std::function<bool(std::string_view, const std::string_view*)>& test,
                                   const std::string& required = std::string(), bool caseless = false);

    FeatureIndex& m_index;
    int m_threads;
    const std::size_t m_placesPerTask;
    std::unordered_map<const Node*, Info> m_info;
    // The statements of the rule being found that search the text of
    // strings, or hold one that does: a few, most rules have none.
    std::vector<const Node*> m_costly;
    std::unordered_map<std::string, std::vector<FeatureId>> m_textCache; // substring / regex / bytes results
    // A file has up to millions of strings: an entry is 24 bytes, and the
    // lower-case forms of the ASCII strings that have capitals are kept
    // end to end in one text of the table.
    struct StringEntry {
        static constexpr std::uint64_t kOwnText = ~std::uint64_t{0};
        std::uint64_t pairs; // a bit per pair of neighbouring characters, ASCII letters in lower case
        std::uint64_t lower; // where its ASCII lower case starts in the table's text; kOwnText: the text itself
        FeatureId id;
        Scope level;
        bool ascii; // false for other text (no lower case form)
    };
    // Every string feature, made at the first need; evaluators working side
    // by side share one (ShareStrings).
    struct StringTable {
        std::once_flag made;
        std::vector<StringEntry> entries;
        std::string lowered;
    };
    std::shared_ptr<StringTable> m_strings = std::make_shared<StringTable>();
    std::vector<std::string> m_notes;
    // The regular expressions looked at, in the order they were first, with
    // their count of give-ups at that time (the notes come in that order).
    std::vector<std::pair<const Regex*, std::size_t>> m_giveUps;
    std::unordered_set<const Regex*> m_seenRegexes;
};

// The matches of each rule, in the order of `rules` (a rule set's order:
// the rules a rule matches come before it), and the notes of the log: what
// one Evaluator taking the rules one at a time gives, whatever the threads.
// Rules that neither read the matches of one another nor wait for a rule
// that does are evaluated side by side on up to `threads` threads; the
// matches of each round are recorded in rule order once it is over. On one
// thread the rules are taken one at a time, without rounds. `progress`,
// when set, hears how many rules are done after each round (on one thread,
// after every few rules).
struct RulesEvaluation {
    std::vector<std::vector<std::shared_ptr<RuleMatch>>> matches; // by rule
    std::vector<std::string> notes;
};
RulesEvaluation EvaluateRules(FeatureIndex& index, const std::vector<std::shared_ptr<const Rule>>& rules, int threads,
                              const std::function<void(std::size_t done)>& progress = {});

} // namespace zefra::capa
