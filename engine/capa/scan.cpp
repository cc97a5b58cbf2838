// The 'CAPA' component: loading the rules, extracting the features and
// evaluating; and the search for the places a rule matched.
#include "engine/capa/capa.h"

#include "engine/capa/evaluate.h"
#include "engine/capa/features.h"
#include "engine/capa/rules.h"
#include "engine/code/assembly.h"
#include "engine/core/analysis.h"
#include "engine/core/environment.h"
#include "engine/core/file.h"
#include "engine/core/tasks.h"
#include "engine/core/text.h"

#include <algorithm>
#include <chrono>
#include <utility>

namespace zefra {

namespace {

// Loads the capa rules, extracts the features of the analysed file, evaluates the rules on them
// and answers searches for the places where a rule matched. ReadRulesAhead may load the rules
// early and publish them through a shared future guarded by m_aheadMutex; Compute takes that
// result or loads the rules itself. Compute then pairs each rule with its matches, sorts the pairs
// and files the matches that have an address in m_elements. m_rules owns the evaluations, and the
// entries of the elements are plain pointers to them. CapaPattern::Search reads the finished scan,
// so Compute has to come first.
const std::vector<capa::UnsupportedRule> kNoUnsupported;
const std::vector<capa::RuleFileError> kNoErrors;

// The program's rules, then the user's.
std::vector<capa::RuleFolder> RuleFolders(const Analysis& analysis)
{
    std::vector<capa::RuleFolder> folders;
    if (auto env = analysis.GetEnvironment()) {
        // An empty base path is left out, because joining "capa" to it would give a relative path
        // that is looked up in the current directory.
        if (!env->GetDataPath().empty())
            folders.push_back({env->GetDataPath() / "capa", true});
        if (!env->GetUserDataPath().empty())
            folders.push_back({env->GetUserDataPath() / "capa", false});
    }
    return folders;
}

std::filesystem::path CacheFolder(const Analysis& analysis)
{
    const auto env = analysis.GetEnvironment();
    return env ? env->GetCachePath() : std::filesystem::path();
}

// A helper thread costs its start, its share of every round's wait, and the
// caches each evaluator keeps for itself (resolved statements, string
// searches): on a small file, extracting and evaluating on fewer threads is
// faster as well as cheaper. One thread for each run of instructions, or
// each so many bytes of the file (its strings and the search for embedded
// programs), up to the analysis' budget.
constexpr std::uint64_t kBytesPerThread = std::uint64_t{4} << 20;

int ThreadsForFile(const Analysis& analysis, int budget)
{
    std::uint64_t instructions = 0, bytes = 0;
    if (auto assembly = std::dynamic_pointer_cast<const Assembly>(analysis.GetAnnotation(Assembly::tag)))
        instructions = assembly->size();
    if (auto file = analysis.GetFile())
        bytes = file->GetSize();
    // A file of 40 MiB with few instructions asks for 10 threads, and a budget of 8 cuts that to
    // 8. A file of 3 MiB divides to 0 and gets one thread, as does a missing file or assembly.
    const std::uint64_t wanted =
        std::max<std::uint64_t>({1, instructions / capa::kInstructionsPerRun, bytes / kBytesPerThread});
    // The minimum is taken in 64 bits, so the cast to int loses nothing; a budget of 0 or less
    // counts as 1.
    return static_cast<int>(std::min<std::uint64_t>(static_cast<std::uint64_t>(std::max(budget, 1)), wanted));
}

} // namespace

CapaScan::CapaScan(Analysis& analysis) : MapAnnotation(analysis) {}

void CapaScan::ReadRulesAhead(const Analysis& analysis)
{
    std::promise<std::shared_ptr<const capa::RuleSet>> read;
    {
        // The lock covers only the publishing of the future. The loading below runs without it, so
        // TakeRulesReadAhead can fetch the future meanwhile and wait for the result.
        std::lock_guard<std::mutex> lock(m_aheadMutex);
        if (m_ahead.valid())
            return; // read already, or being read
        m_ahead = read.get_future().share();
    }
    try {
        read.set_value(capa::RuleSet::Load(RuleFolders(analysis), CacheFolder(analysis), ThreadBudget(analysis)));
    } catch (...) {
        // A failure is stored in the future and rethrown by get in TakeRulesReadAhead, so the
        // caller of this method sees no exception from the loading.
        read.set_exception(std::current_exception());
    }
}

std::shared_ptr<const capa::RuleSet> CapaScan::TakeRulesReadAhead()
{
    std::shared_future<std::shared_ptr<const capa::RuleSet>> ahead;
    {
        std::lock_guard<std::mutex> lock(m_aheadMutex);
        // A later scan of this component reads the folders again.
        ahead = std::exchange(m_ahead, {});
    }
    if (!ahead.valid())
        return nullptr;
    try {
        // Blocks until a load still in progress has finished, which is why the mutex has been
        // released by now.
        return ahead.get();
    } catch (const std::exception&) {
        return nullptr; // read again, and reported, by the scan
    }
}

CapaScan::~CapaScan() = default;

std::vector<Tag> CapaScan::GetDependencies() const
{
    // 'FLRT' names statically linked library functions when it runs.
    return {MakeTag("FTYP"), MakeTag("MAPP"), MakeTag("SYMS"), MakeTag("CFG"),
            MakeTag("ASMB"), MakeTag("FUNC"), MakeTag("STR"), MakeTag("FLRT")};
}

const capa::RuleEvaluation* CapaScan::GetRule(const std::string& name) const
{
    // m_rules is sorted by namespace before name, so a name alone needs a linear search. Should
    // two rules share a name, the one first in that order is returned; the pointer stays owned by
    // m_rules.
    for (const auto& e : m_rules)
        if (e->rule->name == name)
            return e.get();
    return nullptr;
}

const std::vector<capa::UnsupportedRule>& CapaScan::GetUnsupportedRules() const
{
    // m_ruleSet is null until Compute has loaded the rules. The getter returns a reference, so the
    // empty case needs an object that outlives the call.
    return m_ruleSet ? m_ruleSet->GetUnsupported() : kNoUnsupported;
}

const std::vector<capa::RuleFileError>& CapaScan::GetLoadErrors() const
{
    return m_ruleSet ? m_ruleSet->GetErrors() : kNoErrors;
}

void CapaScan::Compute(ComputeContext& ctx)
{
    Analysis& analysis = ctx.GetAnalysis();
    auto log = [&](int code, const std::string& text) { analysis.Error(code, text, tag, 0); };

    const std::vector<capa::RuleFolder> folders = RuleFolders(analysis);
    for (const auto& f : folders)
        m_folders.push_back(f.path);
    const auto started = std::chrono::steady_clock::now();
    const int threads = ThreadBudget(analysis);
    // Null means that nothing was read ahead or that reading failed. In the second case the load
    // below tries again, and an exception it throws leaves Compute.
    m_ruleSet = TakeRulesReadAhead();
    if (!m_ruleSet)
        m_ruleSet = capa::RuleSet::Load(folders, CacheFolder(analysis), threads);
    ctx.Progress(10);
    for (const auto& line : m_ruleSet->Summarise())
        log(0, "capa: " + line);
    const auto& errors = m_ruleSet->GetErrors();
    constexpr std::size_t kShownErrors = 20;
    for (std::size_t i = 0; i < errors.size() && i < kShownErrors; ++i)
        log(5, "capa: rule file " + errors[i].file.string() +
                   (errors[i].line ? ":" + std::to_string(errors[i].line) : std::string()) + " skipped: " +
                   errors[i].message);
    if (errors.size() > kShownErrors)
        log(5, "capa: " + std::to_string(errors.size() - kShownErrors) + " more rule files skipped");
    if (m_ruleSet->GetRules().empty()) {
        std::string where;
        for (const auto& f : m_folders)
            where += (where.empty() ? "" : ", ") + f.string();
        log(1, "capa: no rules to evaluate in " + (where.empty() ? std::string("(no rule folders)") : where) +
                   "; rule files (*.yml) go into the \"capa\" folder of the user data directory");
    }
    auto ms = [](auto from, auto to) {
        return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count()) + " ms";
    };
    const auto loaded = std::chrono::steady_clock::now();
    if (m_ruleSet->GetRules().empty()) {
        // Nothing would look at the features: none are extracted.
        log(0, "capa: 0 of 0 rules matched in " + ms(started, loaded) + " (rules read in " + ms(started, loaded) +
                   "; no features extracted without rules)");
        m_ran = true;
        return;
    }


    const int fileThreads = ThreadsForFile(analysis, threads);
    std::vector<std::string> notes;
    auto index = capa::ExtractFeatures(analysis, notes, fileThreads, capa::kInstructionsPerRun,
                                       capa::ReadsStrings(m_ruleSet->GetRules()));
    const auto extracted = std::chrono::steady_clock::now();
    for (const auto& n : notes)
        log(1, "capa: " + n);
    if (index->unreadableInstructions)
        log(1, "capa: " + std::to_string(index->unreadableInstructions) + " instructions could not be decoded again");
    ctx.Progress(60);

    const auto& rules = m_ruleSet->GetRules();
    auto evaluated = capa::EvaluateRules(*index, rules, fileThreads, [&](std::size_t done) {
        // Maps the evaluated rules onto the progress values 60 to 250: 50 of 100 rules give 60 +
        // 190 * 50 / 100 = 155. The upper end still fits the 8-bit value.
        ctx.Progress(static_cast<std::uint8_t>(60 + 190 * done / std::max<std::size_t>(rules.size(), 1)));
    });
    m_rules.reserve(rules.size());
    for (std::size_t i = 0; i < rules.size(); ++i) {
        auto evaluation = std::make_shared<capa::RuleEvaluation>();
        // matches[i] belongs to rules[i], so the pairs have to be made before the sort. The rule
        // is a plain pointer into the rule set, which m_ruleSet keeps alive.
        evaluation->rule = rules[i]->definition.get();
        evaluation->matches = std::move(evaluated.matches[i]);
        m_rules.push_back(std::move(evaluation));
    }
    for (const auto& n : evaluated.notes)
        log(1, "capa: " + n);

    // Namespaces share long beginnings: each pair is compared once.
    std::sort(m_rules.begin(), m_rules.end(), [](const auto& a, const auto& b) {
        const int byNamespace = a->rule->nameSpace.compare(b->rule->nameSpace);
        return byNamespace != 0 ? byNamespace < 0 : a->rule->name < b->rule->name;
    });
    // Running after the sort gives m_matching and the entries of each element the same order by
    // namespace and name.
    for (const auto& e : m_rules) {
        if (e->matches.empty())
            continue;
        m_matching.push_back(e);
        if (e->rule->library)
            continue;
        for (const auto& m : e->matches) {
            // A match of the whole file has no address to attach a note to; CapaPattern::Search
            // finds its places through the statement results.
            if (m->address == kNoAddress)
                continue;
            // The note covers the instruction the match starts at.
            const std::size_t i = index->instructions.Find(m->address);
            const capa::Extent insn = i != capa::Extents::npos ? index->instructions[i] : capa::Extent{};
            // An instruction from 0x1000 to 0x1005 gives size 5 for a match at 0x1000. A match at
            // 0x1002, or one where no instruction is found, covers one byte.
            const std::uint64_t size = i != capa::Extents::npos && insn.start == m->address ? insn.end - insn.start : 1;
            // Further matches at an address join the element made by the first one, which also
            // fixed its size.
            auto it = m_elements.try_emplace(m->address, m->address, size).first;
            it->second.entries.push_back(e.get());
        }
    }
    const auto done = std::chrono::steady_clock::now();
    log(0, "capa: " + std::to_string(m_matching.size()) + " of " + std::to_string(m_rules.size()) + " rules matched in " +
               ms(started, done) + " (rules read in " + ms(started, loaded) + ", " + std::to_string(index->size() + index->countedOnly) +
               " distinct features found in " + ms(loaded, extracted) + ", rules evaluated in " + ms(extracted, done) + ")");
    m_ran = true;
}

// ---- search -------------------------------------------------------------------

CapaPattern::CapaPattern(const std::string& ruleName)
{
    const auto first = ruleName.find_first_not_of(" \t\r\n");
    if (first == std::string::npos)
        throw InvalidPatternSyntax("Enter the name of a capa rule.");
    // Only the ends are trimmed: with the first character kept at 1 and the last at 2, the length
    // is 2 - 1 + 1 = 2.
    m_name = ruleName.substr(first, ruleName.find_last_not_of(" \t\r\n") - first + 1);
}

std::vector<Tag> CapaPattern::GetDependencies() const
{
    return {CapaScan::tag, MakeTag("ASMB")};
}

std::wstring CapaPattern::GetDescription() const
{
    return L"capa rule " + ConvertFromUtf8Lossy(m_name);
}

bool CapaPattern::Search(Analysis& analysis, std::vector<FoundRange>& out, std::size_t limit,
                         std::string& note) const
{
    auto scan = std::dynamic_pointer_cast<const CapaScan>(analysis.GetAnnotation(CapaScan::tag));
    // False together with a note means no result or an incomplete one; a known rule without
    // matches returns true and adds nothing.
    if (!scan || !scan->HasRun()) {
        note = "no capa scan has run: run one before looking for the matches of '" + m_name + "'";
        return false;
    }
    const capa::RuleEvaluation* evaluation = scan->GetRule(m_name);
    if (!evaluation) {
        note = "the last capa scan has no rule named '" + m_name + "'";
        return false;
    }
    auto assembly = std::dynamic_pointer_cast<const Assembly>(analysis.GetAnnotation(Assembly::tag));
    auto sizeAt = [&](std::uint64_t a) -> std::uint64_t {
        const FoundInstruction i = assembly ? assembly->GetInstructionAt(a) : nullptr;
        return i ? i->GetSize() : 1;
    };
    // Whole-file matches are found where their features are: the places of
    // the innermost statements that held.
    std::function<void(const capa::StatementResult&)> leaves = [&](const capa::StatementResult& r) {
        // A statement that did not match ends the descent, so matched statements below it add no
        // places.
        if (!r.matched)
            return;
        if (r.children.empty())
            for (auto a : r.locations)
                out.push_back({a, sizeAt(a)});
        for (const auto& c : r.children)
            leaves(c);
    };
    for (const auto& m : evaluation->matches) {
        if (m->address != kNoAddress)
            out.push_back({m->address, std::max<std::uint64_t>(m->size, 1)});
        else
            leaves(m->result);
        // The size is checked after each match, so leaves may overshoot the limit before the cut.
        // Exactly limit places still count as a complete result; one more drops the surplus and
        // returns false.
        if (out.size() > limit) {
            out.resize(limit);
            note = "more than " + std::to_string(limit) + " places; the rest is not listed";
            return false;
        }
    }
    return true;
}

} // namespace zefra
