/*
 * Works out where capability rules hold, against an index of features extracted from a program.
 * For each rule, Find asks whether the file could satisfy it at all, narrows the places of its
 * scope to likely ones, tests those with Eval and builds a detailed result with Full where the
 * test passes. Resolve serves all of these: it turns a statement into feature ids and keeps them
 * by the statement's address. Record puts the matches back into the index as features, so a rule
 * that reads another's matches has to come after it. EvaluateRules either takes the rules one by
 * one or groups them into rounds that read the index in parallel and write to it in between.
 */
#include "engine/capa/evaluate.h"

#include "engine/capa/regex.h"
#include "engine/core/tasks.h"

#include <algorithm>
#include <cctype>
#include <mutex>

namespace zefra::capa {

namespace {

// Candidates compares an extent with this one, start and end, to tell a search of the whole file
// from one inside a single place.
const Extent kWholeFile{0, kNoAddress};

// The cap is on the size of `to`, not on how much is added: a full set takes nothing more. As a
// set is walked in ascending order, the lowest addresses of `from` are the ones kept.
void AddLocations(std::set<std::uint64_t>& to, const std::set<std::uint64_t>& from)
{
    for (auto a : from) {
        if (to.size() >= Evaluator::kMaxLocations)
            break;
        to.insert(a);
    }
}

// One bit for each pair of neighbouring bytes (ASCII letters folded to lower
// case): a text holding another holds all of its pairs.
std::uint64_t Pairs(std::string_view text)
{
    // Different pairs can share a bit: "ab" gives (97 * 31 + 98) % 64 = 33, and "cd" gives 33 too.
    // So a set bit does not prove that a pair is there; a clear bit proves that it is not. Texts
    // of fewer than two bytes give 0.
    std::uint64_t bits = 0;
    for (std::size_t i = 1; i < text.size(); ++i)
        bits |= std::uint64_t{1} << ((static_cast<unsigned char>(AsciiLower(text[i - 1])) * 31u +
                                      static_cast<unsigned char>(AsciiLower(text[i]))) % 64);
    return bits;
}

std::string Shorten(const std::string& text)
{
    // The three dots count towards the limit: 61 bytes become 57 + 3 = 60, while a text of exactly
    // 60 stays whole.
    return text.size() > 60 ? text.substr(0, 57) + "..." : text;
}

// The note on a regular expression that gave up on `count` strings.
std::string GaveUp(const Regex& regex, std::size_t count)
{
    return "the regular expression /" + Shorten(regex.GetPattern()) + "/ gave up on " + std::to_string(count) +
           " strings (too much backtracking); they count as no match";
}

} // namespace

// A file scope has no list of its own and falls to the functions here, which is why Find uses
// kWholeFile for file rules instead of indexing this list.
const Extents& Evaluator::Instances(Scope scope) const
{
    switch (scope) {
    case Scope::INSTRUCTION: return m_index.instructions;
    case Scope::BASIC_BLOCK: return m_index.blocks;
    default: return m_index.functions;
    }
}

// Returns the ids of the texts visible in the statement's scope that pass `test`. The second
// argument of `test` is the lower-case form of the text, or null when the text is not pure ASCII
// or is a byte feature. `required` is text that every match must contain; it is used to pass over
// strings without running the test.
std::vector<FeatureId> Evaluator::Strings(const Node& n,
                                          const std::function<bool(std::string_view, const std::string_view*)>& test,
                                          const std::string& required, bool caseless)
{
    // Results depend on the pattern and on which strings the scope sees.
    std::string key = std::to_string(static_cast<int>(n.feature)) + '/' +
                      std::to_string(static_cast<int>(n.scope)) + '/';
    // Bytes go in raw, zeros included, which std::string can hold. Kind and scope are plain digits
    // closed by a slash, so a slash inside the pattern cannot make two keys alike.
    if (n.feature == FeatureKind::BYTES)
        key.append(n.bytes.begin(), n.bytes.end());
    else
        key += n.value;
    auto cached = m_textCache.find(key);
    if (cached != m_textCache.end())
        return cached->second;
    std::vector<FeatureId> out;
    // Substrings and regular expressions both search the STRING features; a BYTES statement
    // searches features of its own kind.
    const FeatureKind kind = n.feature == FeatureKind::BYTES ? FeatureKind::BYTES : FeatureKind::STRING;
    if (kind == FeatureKind::STRING) {
        // The table can be shared by evaluators on different threads (see ShareStrings). The first
        // to arrive builds it while the others wait, and from then on it is only read.
        std::call_once(m_strings->made, [&] {
            StringTable& table = *m_strings;
            const auto& ids = m_index.OfKind(kind);
            // Sized first: the table is made once and kept for the scan.
            auto lowered = [](std::string_view text) {
                bool capitals = false;
                for (char c : text) {
                    if (static_cast<unsigned char>(c) >= 0x80)
                        return false;
                    capitals = capitals || (c >= 'A' && c <= 'Z');
                }
                return capitals;
            };
            std::size_t bytes = 0;
            for (FeatureId id : ids)
                if (const std::string_view text = m_index.Get(id).Text(); lowered(text))
                    bytes += text.size();
            table.entries.reserve(ids.size());
            table.lowered.reserve(bytes);
            for (FeatureId id : ids) {
                const ExtractedFeature& f = m_index.Get(id);
                const std::string_view text = f.Text();
                const bool ascii = std::none_of(text.begin(), text.end(),
                                                [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
                StringEntry e{Pairs(text), StringEntry::kOwnText, id, f.level, ascii};
                if (lowered(text)) {
                    // An offset into the shared buffer is enough, without a length: lowering ASCII
                    // letters keeps the size, so the reader cuts out text.size() bytes from here.
                    e.lower = table.lowered.size();
                    for (char c : text)
                        table.lowered += AsciiLower(c);
                }
                table.entries.push_back(e);
            }
        });
        // Strings lacking a pair of the required text cannot hold it (for a
        // caseless pattern only ASCII strings are sure: Unicode folds more).
        const std::uint64_t need = required.size() >= 2 ? Pairs(required) : 0;
        // With a required text of under two bytes `need` is 0, and no string is passed over for
        // its pairs.
        for (const StringEntry& e : m_strings->entries) {
            // Features of a wider level than the statement's scope are not visible to it; Resolve
            // keeps the same limit when it looks up exact features.
            if (e.level > n.scope)
                continue;
            if ((need & ~e.pairs) && (!caseless || e.ascii))
                continue;
            // By id: the index may have grown since the entry was made.
            const std::string_view text = m_index.Get(e.id).Text();
            const std::string_view lower = e.lower == StringEntry::kOwnText
                                               ? std::string_view(text)
                                               : std::string_view(m_strings->lowered).substr(e.lower, text.size());
            if (test(text, e.ascii ? &lower : nullptr))
                out.push_back(e.id);
        }
    } else {
        for (FeatureId id : m_index.OfKind(kind)) {
            const ExtractedFeature& f = m_index.Get(id);
            if (f.level <= n.scope && test(f.Text(), nullptr))
                out.push_back(id);
        }
    }
    // An empty result is kept as well, so a pattern that matches nothing is not searched again.
    // The entries stay valid while rules are recorded, because Record adds MATCH features and no
    // strings or bytes.
    m_textCache.emplace(std::move(key), out);
    return out;
}

// Fills in the ids of a feature or count statement on first use and returns the kept entry
// afterwards; other kinds get an entry without ids. Entries are keyed by the node's address, so
// the rule trees must outlive the evaluator.
Evaluator::Info& Evaluator::Resolve(const Node& n)
{
    // Only looked up once resolved: evaluations on several threads share it.
    if (auto known = m_info.find(&n); known != m_info.end() && known->second.resolved)
        return known->second;
    Info& info = m_info[&n];
    if (info.resolved || (n.kind != Node::FEATURE && n.kind != Node::COUNT))
        return info;
    // The answer is final. A MATCH statement resolved before the rule it names is recorded would
    // keep its empty list, so the order in which rules are found and recorded matters.
    info.resolved = true;
    // Collects the feature from the narrowest level up to the statement's own scope, as a function
    // also sees what was extracted for its blocks and instructions. One statement can therefore
    // have several ids.
    auto find = [&](FeatureKind kind, std::string_view text, std::uint64_t number = 0, std::uint8_t operand = 0) {
        for (int level = 0; level <= static_cast<int>(n.scope); ++level) {
            const FeatureId id = m_index.Find(kind, static_cast<Scope>(level), text, number, operand);
            if (id != FeatureIndex::kNone)
                info.ids.push_back(id);
        }
    };
    switch (n.feature) {
    case FeatureKind::OS:
    case FeatureKind::ARCH:
    case FeatureKind::FORMAT:
        // "any" holds without a lookup, even if the index has no such feature.
        if (n.value == "any")
            info.always = true;
        else
            find(n.feature, n.value);
        break;
    case FeatureKind::NUMBER:
    case FeatureKind::OFFSET:
    case FeatureKind::OPERAND_NUMBER:
    case FeatureKind::OPERAND_OFFSET:
        // Zero bits means the statement does not care about the width. On a mismatch no id is
        // looked up, so the statement finds nothing anywhere in this file.
        if (!n.bits || n.bits == m_index.bits)
            find(n.feature, {}, n.number, n.operand);
        break;
    case FeatureKind::BASIC_BLOCK:
        find(n.feature, {});
        break;
    case FeatureKind::SUBSTRING:
        // The text searched for is also the required text, so strings lacking one of its pairs are
        // skipped before the search.
        info.ids = Strings(
            n, [&](std::string_view s, const std::string_view*) { return s.find(n.value) != std::string_view::npos; }, n.value);
        break;
    case FeatureKind::REGEX: {
        // The count of give-ups is noted before Strings runs the expression, so that TakeNotes can
        // report the increase. It is noted once for each expression; a second statement with the
        // same one must not reset the starting point.
        if (m_seenRegexes.insert(n.regex.get()).second)
            m_giveUps.emplace_back(n.regex.get(), n.regex->GetGiveUps());
        const Regex& re = *n.regex;
        info.ids = Strings(
            n, [&](std::string_view s, const std::string_view* lower) {
                return re.Search(s, lower ? *lower : std::string_view(), lower != nullptr);
            }, re.GetRequiredText(),
            re.IsCaseless());
        break;
    }
    case FeatureKind::BYTES:
        info.ids = Strings(n, [&](std::string_view s, const std::string_view*) {
            // The bytes must stand at the beginning of the feature, not anywhere in it. The size
            // is checked first because std::equal reads n.bytes.size() bytes from `s`.
            return s.size() >= n.bytes.size() && std::equal(n.bytes.begin(), n.bytes.end(), s.begin(),
                                                            [](std::uint8_t a, char b) { return a == static_cast<std::uint8_t>(b); });
        });
        break;
    // No ids are found, so the feature is false everywhere and a count of it is 0.
    case FeatureKind::UNEXTRACTABLE:
        break;
    case FeatureKind::MATCH:
        find(n.feature, n.value);
        // A block rule may name a function rule. Such a match lies at the start of the function,
        // usually outside the block, so counting inside the block would miss it; these ids are
        // kept apart and tested by WiderMatch.
        for (int level = static_cast<int>(n.scope) + 1; level < kScopeCount; ++level) {
            const FeatureId id = m_index.Find(n.feature, static_cast<Scope>(level), n.value);
            if (id != FeatureIndex::kNone)
                info.wider.push_back(id);
        }
        break;
    default:
        find(n.feature, n.value);
        break;
    }
    // A global feature holds at every place and needs no address. Matches of file rules are of
    // this sort, as Record makes them global.
    for (FeatureId id : info.ids)
        if (m_index.Get(id).global)
            info.always = true;
    for (FeatureId id : info.wider)
        if (m_index.Get(id).global)
            info.always = true;
    return info;
}

// Tells whether the wider instance around the start of `e` has the match `id`, and returns that
// instance. Record places a match at the start of its instance, so one address is enough to look
// at: for a block at 0x1010 in a function starting at 0x1000, the range is 0x1000 to 0x1001.
std::optional<Extent> Evaluator::WiderMatch(FeatureId id, const Extent& e) const
{
    const ExtractedFeature& f = m_index.Get(id);
    const Extents& all = Instances(f.level);
    const std::size_t w = all.Find(e.start);
    if (w == Extents::npos)
        return std::nullopt;
    const Address start = all.StartOf(w);
    if (!m_index.Count(id, {start, start + 1}))
        return std::nullopt;
    return all[w];
}

// Lists each costly statement and every statement above one, so a parent counts as costly if
// anything below it is.
bool Evaluator::MarkCostly(const Node& n)
{
    bool costly = (n.kind == Node::FEATURE || n.kind == Node::COUNT) &&
                  (n.feature == FeatureKind::REGEX || n.feature == FeatureKind::SUBSTRING || n.feature == FeatureKind::BYTES);
    // The call stands before `|| costly` on purpose: the other way round, the first costly child
    // would stop the later ones from being visited and listed.
    for (const auto& c : n.children)
        costly = MarkCostly(*c) || costly;
    if (costly)
        m_costly.push_back(&n);
    return costly;
}

// Answers for the rule Find marked last. A statement of another rule is not in the list and would
// pass for cheap.
bool Evaluator::IsCheap(const Node& n) const
{
    return std::find(m_costly.begin(), m_costly.end(), &n) == m_costly.end();
}

// Whether any place could satisfy the statement, from which features the
// file has at all. Cheap statements are looked at first, so that regular
// expressions run only for rules whose other parts can hold.
bool Evaluator::Possible(const Node& n)
{
    switch (n.kind) {
    case Node::FEATURE: {
        const Info& info = Resolve(n);
        return info.always || !info.ids.empty() || !info.wider.empty();
    }
    case Node::COUNT: {
        const Info& info = Resolve(n);
        // A count that may be zero can hold where the feature is missing. The upper limit is not
        // looked at, since the real number depends on the place.
        return n.countMin == 0 || info.always || !info.ids.empty() || !info.wider.empty();
    }
    // A feature the file has may still be absent from some place, so a negation cannot be ruled
    // out here.
    case Node::NOT:
        return true;
    case Node::SUBSCOPE:
        return Possible(*n.children.front());
    default:
        break;
    }
    const bool isAnd = n.kind == Node::AND;
    // An AND without children needs nothing and is possible, as in Eval; an OR without children
    // needs one and ends up impossible.
    const std::size_t need = isAnd ? n.children.size() : n.kind == Node::OR ? 1 : n.minimum;
    if (need == 0)
        return true;
    std::size_t possible = 0, left = n.children.size();
    // The first pass takes the cheap children, the second the costly ones, and `left` runs on
    // through both. For an AND of an absent number and a regular expression, need is 2; after the
    // number, possible + left is 0 + 1, so the answer is false and the expression is never run.
    for (int pass = 0; pass < 2; ++pass) {
        for (const auto& c : n.children) {
            if (IsCheap(*c) != (pass == 0))
                continue;
            --left;
            if (Possible(*c)) {
                if (++possible >= need)
                    return true;
            } else if (possible + left < need) {
                return false;
            }
        }
    }
    return false;
}

// Gathers the ids of all features below the statement, negated ones included, sorted and without
// duplicates. Global features are left out: they hold everywhere, so they cannot point to a place,
// and HoldsWithoutFeatures accounts for them.
Evaluator::Info& Evaluator::Leaves(const Node& n)
{
    if (auto known = m_info.find(&n); known != m_info.end() && known->second.leavesDone)
        return known->second;
    Info& info = m_info[&n];
    if (info.leavesDone)
        return info;
    std::vector<FeatureId> leaves, wider;
    if (n.kind == Node::FEATURE || n.kind == Node::COUNT) {
        const Info& resolved = Resolve(n);
        for (FeatureId id : resolved.ids)
            if (!m_index.Get(id).global)
                leaves.push_back(id);
        for (FeatureId id : resolved.wider)
            if (!m_index.Get(id).global)
                wider.push_back(id);
    }
    for (const auto& c : n.children) {
        const Info& sub = Leaves(*c);
        leaves.insert(leaves.end(), sub.leaves.begin(), sub.leaves.end());
        wider.insert(wider.end(), sub.widerLeaves.begin(), sub.widerLeaves.end());
    }
    for (auto* v : {&leaves, &wider}) {
        std::sort(v->begin(), v->end());
        v->erase(std::unique(v->begin(), v->end()), v->end());
    }
    info.leaves = std::move(leaves);
    info.widerLeaves = std::move(wider);
    info.leavesDone = true;
    return info;
}

// The value of the statement at a place where none of its located features
// occurs.
bool Evaluator::HoldsWithoutFeatures(const Node& n)
{
    // Candidates relies on this answer: if it is true, places without any of the features may
    // match too and all must be tried. A count of exactly 0 of a non-global feature gives true,
    // and so does the negation of such a feature.
    switch (n.kind) {
    case Node::FEATURE:
        return Resolve(n).always;
    case Node::COUNT: {
        const std::uint64_t c = Resolve(n).always ? 1 : 0;
        return c >= n.countMin && c <= n.countMax;
    }
    case Node::AND:
        return std::all_of(n.children.begin(), n.children.end(), [&](const auto& c) { return HoldsWithoutFeatures(*c); });
    case Node::OR:
        return std::any_of(n.children.begin(), n.children.end(), [&](const auto& c) { return HoldsWithoutFeatures(*c); });
    case Node::SOME:
        return static_cast<std::size_t>(std::count_if(n.children.begin(), n.children.end(), [&](const auto& c) {
                   return HoldsWithoutFeatures(*c);
               })) >= n.minimum;
    case Node::NOT:
        return !HoldsWithoutFeatures(*n.children.front());
    case Node::SUBSCOPE:
        return HoldsWithoutFeatures(*n.children.front());
    }
    return false;
}

// Returns ascending positions, without duplicates, of the instances starting inside `e` where the
// statement may hold. This is a preselection: callers still have to run Eval on each.
std::vector<std::uint32_t> Evaluator::Candidates(const Node& n, Scope scope, const Extent& e)
{
    const Extents& all = Instances(scope);
    std::vector<std::uint32_t> out;
    const std::size_t first = all.LowerBound(e.start);
    if (HoldsWithoutFeatures(n)) {
        for (std::size_t i = first; i < all.size() && all.StartOf(i) < e.end; ++i)
            out.push_back(static_cast<std::uint32_t>(i));
        return out;
    }
    const Info& info = Leaves(n);
    // Over the whole file, where the features occur often, the instances
    // are marked in a map of bits rather than found from a list of every
    // place: rules of common mnemonics and numbers have millions of places
    // in a large program, and several rules are evaluated at once.
    if (e.start == kWholeFile.start && e.end == kWholeFile.end) {
        std::size_t placeCount = 0;
        for (FeatureId id : info.leaves)
            placeCount += m_index.PlaceCount(id);
        // Both limits must be passed. With 100,000 instances the first is 6,250, so 5,000 places
        // use the list below and 7,000 the map; with 10,000 instances it is 625, and the 4,096
        // decides.
        if (placeCount > all.size() / 16 && placeCount > 4096)
            return MarkedCandidates(info, all, e);
    }
    std::vector<Address> places;
    for (FeatureId id : info.leaves)
        m_index.Collect(id, e, places);
    // The walk below needs ascending addresses, because each search starts from the instance found
    // last. Several features can also share an address.
    std::sort(places.begin(), places.end());
    places.erase(std::unique(places.begin(), places.end()), places.end());
    std::size_t from = all.size(); // an instance starting at or before the places left, once there is one
    for (Address a : places) {
        const std::size_t x = all.FindFrom(a, from);
        if (x == Extents::npos)
            continue;
        from = x;
        const Address start = all.StartOf(x);
        // A place inside `e` can belong to an instance that starts before it, which is not a
        // candidate. Since addresses ascend, places of one instance follow each other, and
        // comparing with the last entry is enough to avoid duplicates.
        if (start >= e.start && start < e.end && (out.empty() || out.back() != x))
            out.push_back(static_cast<std::uint32_t>(x));
    }
    // Where a wider rule matched, every instance inside its place.
    bool added = false;
    WiderInstances(info, all, e, [&](std::size_t i) {
        out.push_back(static_cast<std::uint32_t>(i));
        added = true;
    });
    // The instances from wider matches were appended after the others and may repeat them, so the
    // order is restored, but only when something was added.
    if (added) {
        std::sort(out.begin(), out.end());
        out.erase(std::unique(out.begin(), out.end()), out.end());
    }
    return out;
}

// Calls `add` for each instance of `all` that starts inside both `e` and a place where a wider
// rule matched. The same position may be passed more than once if wider matches overlap, so
// callers remove duplicates.
template <class Add>
void Evaluator::WiderInstances(const Info& info, const Extents& all, const Extent& e, Add&& add) const
{
    for (FeatureId id : info.widerLeaves) {
        const Extents& wider = Instances(m_index.Get(id).level);
        std::size_t from = wider.size(); // an instance starting at or before the places left, once there is one
        // Visits the whole file, not `e`: the match lies at the start of the wider instance, which
        // can be well before `e`.
        m_index.VisitPlaces(id, kWholeFile, [&](Address a) {
            const std::size_t k = wider.FindFrom(a, from);
            if (k == Extents::npos)
                return;
            from = k;
            const Extent w = wider[k];
            if (w.end <= e.start || w.start >= e.end)
                return;
            // For a function from 0x1000 to 0x1100 and an `e` from 0x1040 to 0x1200, the instances
            // taken start at 0x1040 or later and before 0x1100.
            const Address to = std::min(w.end, e.end);
            for (std::size_t i = all.LowerBound(std::max(w.start, e.start)); i < all.size() && all.StartOf(i) < to; ++i)
                add(i);
        });
    }
}

// Gives the same candidates as the list in Candidates, with memory that grows with the number of
// instances instead of places. Marking a bit twice changes nothing, so no duplicates need
// removing.
std::vector<std::uint32_t> Evaluator::MarkedCandidates(const Info& info, const Extents& all, const Extent& e) const
{
    // Rounded up to whole words: 130 instances take (130 + 63) / 64 = 3.
    std::vector<std::uint64_t> marks((all.size() + 63) / 64);
    auto mark = [&](std::size_t i) { marks[i / 64] |= std::uint64_t{1} << (i % 64); };
    for (FeatureId id : info.leaves) {
        std::size_t from = all.size(); // an instance starting at or before the places left, once there is one
        m_index.VisitPlaces(id, e, [&](Address a) {
            const std::size_t x = all.FindFrom(a, from);
            if (x == Extents::npos)
                return;
            from = x;
            const Address start = all.StartOf(x);
            if (start >= e.start && start < e.end)
                mark(x);
        });
    }
    WiderInstances(info, all, e, mark);
    std::vector<std::uint32_t> out;
    // Reading the bits from low to high gives ascending positions without a sort. `bits & (bits -
    // 1)` clears the lowest set bit: with bits 2 and 4 set in word 1, the positions are 66 and
    // then 68. The loop ends at zero, for which __builtin_ctzll is undefined.
    for (std::size_t word = 0; word < marks.size(); ++word)
        for (std::uint64_t bits = marks[word]; bits; bits &= bits - 1)
            out.push_back(static_cast<std::uint32_t>(word * 64 + static_cast<std::size_t>(__builtin_ctzll(bits))));
    return out;
}

std::size_t Evaluator::Count(const Node& n, const Extent& e)
{
    const Info& info = Resolve(n);
    std::size_t total = 0;
    for (FeatureId id : info.ids)
        total += m_index.Count(id, e);
    // A wider match counts once at most, however much of its instance `e` covers.
    for (FeatureId id : info.wider)
        total += WiderMatch(id, e) ? 1 : 0;
    return total;
}

// Gives just the yes or no and stops as soon as it is settled, which makes it fit for testing many
// places. Once the statements it reaches are resolved, it changes nothing, so threads can share
// it.
bool Evaluator::Eval(const Node& n, const Extent& e)
{
    switch (n.kind) {
    case Node::FEATURE: {
        const Info& info = Resolve(n);
        if (info.always)
            return true;
        for (FeatureId id : info.ids)
            if (m_index.Count(id, e))
                return true;
        for (FeatureId id : info.wider)
            if (WiderMatch(id, e))
                return true;
        return false;
    }
    case Node::COUNT: {
        const std::size_t c = Count(n, e);
        return c >= n.countMin && c <= n.countMax;
    }
    case Node::AND:
        for (const auto& c : n.children)
            if (!Eval(*c, e))
                return false;
        return true;
    case Node::OR:
        for (const auto& c : n.children)
            if (Eval(*c, e))
                return true;
        return false;
    case Node::SOME: {
        std::size_t hits = 0, left = n.children.size();
        if (n.minimum == 0)
            return true;
        for (const auto& c : n.children) {
            --left;
            if (Eval(*c, e) && ++hits >= n.minimum)
                return true;
            // Stops when the children left cannot make up the number. For 2 of 3, two misses leave
            // 0 + 1 < 2, and the third is not evaluated.
            if (hits + left < n.minimum)
                return false;
        }
        return false;
    }
    case Node::NOT:
        return !Eval(*n.children.front(), e);
    case Node::SUBSCOPE: {
        const Node& child = *n.children.front();
        const Extents& all = Instances(n.scope);
        // The child is evaluated on one instance at a time, so all its parts must come together in
        // the same one: two features in different blocks of a function do not satisfy an AND at
        // block scope.
        for (std::uint32_t x : Candidates(child, n.scope, e))
            if (Eval(child, all[x]))
                return true;
        return false;
    }
    }
    return false;
}

// Builds the result tree for a report, so unlike Eval it goes through all children of AND, OR and
// SOME even when the outcome is already settled. It is slower, and Find calls it after Eval has
// said yes.
StatementResult Evaluator::Full(const std::shared_ptr<Node>& node, const Extent& e)
{
    const Node& n = *node;
    StatementResult r;
    r.statement = node;
    switch (n.kind) {
    case Node::FEATURE:
    case Node::COUNT: {
        const Info& info = Resolve(n);
        r.matched = Eval(n, e);
        if (r.matched) {
            std::vector<Address> places;
            // Global features have no place to show, so a statement can match without locations.
            // The limit is looked at before each Collect, which may itself go past it; the loop
            // below therefore limits the set again.
            for (FeatureId id : info.ids)
                if (!m_index.Get(id).global && places.size() < kMaxLocations)
                    m_index.Collect(id, e, places);
            for (FeatureId id : info.wider)
                if (const auto w = WiderMatch(id, e))
                    places.push_back(w->start);
            for (Address a : places) {
                if (r.locations.size() >= kMaxLocations)
                    break;
                r.locations.insert(a);
            }
        }
        return r;
    }
    case Node::AND:
    case Node::OR:
    case Node::SOME: {
        std::size_t hits = 0;
        for (const auto& c : n.children) {
            r.children.push_back(Full(c, e));
            hits += r.children.back().matched ? 1 : 0;
        }
        r.matched = n.kind == Node::AND ? hits == n.children.size()
                    : n.kind == Node::OR ? hits > 0
                                         : hits >= n.minimum;
        // Locations come from the children that matched, and from none if the statement as a whole
        // failed.
        if (r.matched)
            for (const auto& c : r.children)
                if (c.matched)
                    AddLocations(r.locations, c.locations);
        return r;
    }
    // Keeps the child's result for the report but gives no locations, since what is reported is an
    // absence.
    case Node::NOT:
        r.children.push_back(Full(n.children.front(), e));
        r.matched = !r.children.front().matched;
        return r;
    case Node::SUBSCOPE: {
        const auto& child = n.children.front();
        const Extents& all = Instances(n.scope);
        for (std::uint32_t i : Candidates(*child, n.scope, e)) {
            const Extent x = all[i];
            if (!Eval(*child, x))
                continue;
            // Only the first matching instance is described in full; later ones just add their
            // start address, which keeps the result small when many match.
            if (!r.matched)
                r.children.push_back(Full(child, x));
            r.matched = true;
            if (r.locations.size() < kMaxLocations)
                r.locations.insert(x.start);
        }
        return r;
    }
    }
    return r;
}

// Changes the index, so it must not run while another evaluator reads the same index. The threaded
// path of EvaluateRules calls Find and Record separately for that reason.
std::vector<std::shared_ptr<RuleMatch>> Evaluator::Evaluate(const Rule& rule)
{
    auto matches = Find(rule);
    Record(rule, matches);
    return matches;
}

// Leaves the index as it is and changes only the evaluator, so several evaluators may run this at
// once on one index.
std::vector<std::shared_ptr<RuleMatch>> Evaluator::Find(const Rule& rule)
{
    std::vector<std::shared_ptr<RuleMatch>> matches;
    const Node& root = *rule.root;
    // The marks belong to one rule and must be in place before Possible, which uses them to put
    // off the costly statements.
    m_costly.clear();
    MarkCostly(root);
    if (Possible(root)) {
        // Positions among the instances of the rule's scope; the whole file
        // is the one place of a file rule.
        std::vector<std::uint32_t> places;
        if (rule.scope == Scope::FILE)
            places.push_back(0);
        else
            places = Candidates(root, rule.scope, kWholeFile);
        const Extents& all = Instances(rule.scope);
        auto place = [&](std::size_t i) { return rule.scope == Scope::FILE ? kWholeFile : all[places[i]]; };
        // Where the rule holds. Once every statement of the rule is resolved
        // (Candidates has done it, unless the rule holds without features)
        // evaluating only reads, and the places are shared out.
        std::vector<std::uint8_t> holds;
        if (m_threads > 1 && places.size() >= 2 * m_placesPerTask && rule.scope != Scope::FILE &&
            !HoldsWithoutFeatures(root)) {
            // One byte for each place, so that threads write to separate memory; the packed bits
            // of std::vector<bool> would make neighbouring writes collide.
            holds.resize(places.size());
            ForRanges(places.size(), m_placesPerTask, m_threads, [&](std::size_t first, std::size_t last) {
                for (std::size_t i = first; i < last; ++i)
                    holds[i] = Eval(root, place(i));
            });
        }
        for (std::size_t i = 0; i < places.size(); ++i) {
            const Extent x = place(i);
            // An empty `holds` means the places were not shared out and each is evaluated here.
            // Full runs on this thread either way, and the matches stay in the order of the
            // places.
            if (holds.empty() ? !Eval(root, x) : !holds[i])
                continue;
            // Checked once a further place is known to hold, so a rule with exactly kMaxMatches
            // matches gets no note.
            if (matches.size() >= kMaxMatches) {
                m_notes.push_back("rule '" + rule.definition->name + "' matches more than " +
                                  std::to_string(kMaxMatches) + " times; the rest is not listed");
                break;
            }
            auto m = std::make_shared<RuleMatch>();
            m->address = rule.scope == Scope::FILE ? kNoAddress : x.start;
            m->size = rule.scope == Scope::FILE ? 0 : x.end - x.start;
            m->result = Full(rule.root, x);
            matches.push_back(std::move(m));
        }
    }
    return matches;
}

// Writes to the index, so nothing else may be using it. A rule without matches leaves no feature
// behind, and statements naming it then find no id.
void Evaluator::Record(const Rule& rule, const std::vector<std::shared_ptr<RuleMatch>>& matches)
{
    // The matches are features of the rules that match this one.
    if (!matches.empty()) {
        for (const std::string& name : MatchNames(*rule.definition)) {
            if (name.empty())
                continue;
            const FeatureId id = m_index.Intern(FeatureKind::MATCH, rule.scope, name);
            if (rule.scope == Scope::FILE) {
                // A file match has no address to add; as a global feature it makes Resolve treat
                // the statements that name it as true everywhere.
                m_index.MakeGlobal(id);
                continue;
            }
            // The address is the start of the matched instance, which is where WiderMatch looks
            // for it.
            for (const auto& m : matches)
                m_index.Add(id, m->address);
            m_index.FinishOne(id);
        }
    }
}

std::vector<std::string> Evaluator::TakeNotes()
{
    for (const auto& [regex, before] : m_giveUps) {
        const std::size_t now = regex->GetGiveUps();
        if (now > before)
            m_notes.push_back(GaveUp(*regex, now - before));
    }
    // Both lists are emptied together, so an expression met again later gets a new starting count
    // and its earlier give-ups are not reported twice.
    m_giveUps.clear();
    m_seenRegexes.clear();
    return std::move(m_notes);
}

// Hands over the expressions without their counts. With several evaluators running, an
// expression's counter also rises through the others' searches, so EvaluateRules works out the
// increase itself.
std::vector<const Regex*> Evaluator::TakeRegexesSeen()
{
    std::vector<const Regex*> seen;
    seen.reserve(m_giveUps.size());
    for (const auto& [regex, before] : m_giveUps)
        seen.push_back(regex);
    m_giveUps.clear();
    m_seenRegexes.clear();
    return seen;
}

namespace {

// The texts the `match` statements of the tree name, its regular
// expressions, and how many of its statements search the text of every
// string (substrings, regular expressions, bytes: the costly ones).
void Reads(const Node& n, std::vector<std::string>& names, std::vector<const Regex*>& regexes, std::size_t& searches)
{
    if (n.kind == Node::FEATURE || n.kind == Node::COUNT) {
        if (n.feature == FeatureKind::MATCH)
            names.push_back(n.value);
        if (n.feature == FeatureKind::SUBSTRING || n.feature == FeatureKind::REGEX || n.feature == FeatureKind::BYTES)
            ++searches;
    }
    if (n.regex)
        regexes.push_back(n.regex.get());
    for (const auto& c : n.children)
        Reads(*c, names, regexes, searches);
}

// Counts the statement itself and everything below it: an AND of two features gives 3.
// EvaluateRules adds these up to reserve room in the evaluator.
std::size_t Statements(const Node& n)
{
    std::size_t count = 1;
    for (const auto& c : n.children)
        count += Statements(*c);
    return count;
}

} // namespace

// out.matches[i] belongs to rules[i]. A rule sees the matches of rules before it in the list, not
// of those after it, with one thread or many. `progress` is optional and gets the number of rules
// finished so far.
RulesEvaluation EvaluateRules(FeatureIndex& index, const std::vector<std::shared_ptr<const Rule>>& rules, int threads,
                              const std::function<void(std::size_t done)>& progress)
{
    threads = std::max(threads, 1);
    RulesEvaluation out;
    out.matches.resize(rules.size());
    if (threads == 1) {
        // One evaluator taking the rules one at a time, which the rounds
        // below stand in for: nothing to plan.
        constexpr std::size_t kRulesPerProgress = 64;
        Evaluator evaluator(index, 1);
        std::size_t statements = 0;
        for (const auto& rule : rules)
            statements += rule->root ? Statements(*rule->root) : 0;
        evaluator.Reserve(statements);
        for (std::size_t i = 0; i < rules.size(); ++i) {
            out.matches[i] = evaluator.Evaluate(*rules[i]);
            // For 130 rules it is called at 64, 128 and 130; the second condition makes sure that
            // the end is reported.
            if (progress && ((i + 1) % kRulesPerProgress == 0 || i + 1 == rules.size()))
                progress(i + 1);
        }
        out.notes = evaluator.TakeNotes();
        return out;
    }
    // The round of each rule: after every earlier rule whose matches it
    // reads, and not before any earlier rule reading its own (which must
    // not see them: their matches are recorded once their round is over).
    std::unordered_map<std::string, std::size_t> producedBefore; // name -> round after its last producer so far
    std::unordered_map<std::string, std::size_t> readIn;         // name -> latest round reading it so far
    // Taken while planning, before any rule has run, because the counter lives in the expression
    // and all evaluators raise the same one.
    std::unordered_map<const Regex*, std::size_t> giveUpsBefore;
    std::vector<std::vector<std::size_t>> rounds;
    std::vector<std::size_t> searches(rules.size());
    for (std::size_t i = 0; i < rules.size(); ++i) {
        std::vector<std::string> reads;
        std::vector<const Regex*> regexes;
        if (rules[i]->root)
            Reads(*rules[i]->root, reads, regexes, searches[i]);
        for (const Regex* r : regexes)
            giveUpsBefore.try_emplace(r, r->GetGiveUps());
        const std::vector<std::string> names = MatchNames(*rules[i]->definition);
        // If rule 0 produces A, rule 1 reads A and produces B, and rule 2 reads B, they get rounds
        // 0, 1 and 2. A later rule that also produces A goes to round 1 at the earliest: it may
        // share the round with the reader, as matches are recorded when the round is over.
        std::size_t round = 0;
        for (const auto& r : reads)
            if (auto it = producedBefore.find(r); it != producedBefore.end())
                round = std::max(round, it->second);
        for (const auto& n : names)
            if (auto it = readIn.find(n); it != readIn.end())
                round = std::max(round, it->second);
        for (const auto& r : reads)
            readIn[r] = std::max(readIn[r], round);
        for (const auto& n : names)
            producedBefore[n] = std::max(producedBefore[n], round + 1);
        // The round derives from that of an earlier rule and is at most one past the last, so no
        // round stays empty. The division by the size of the round below depends on that.
        if (round >= rounds.size())
            rounds.resize(round + 1);
        rounds[round].push_back(i);
    }

    // Evaluators keep what they learnt (resolved statements, string
    // searches) from one round to the next; each task takes a free one.
    std::vector<std::unique_ptr<Evaluator>> evaluators;
    // These pointers stay good while `evaluators` grows, since that vector holds each evaluator
    // through a unique_ptr.
    std::vector<Evaluator*> free;
    std::mutex freeMutex;
    auto take = [&]() -> Evaluator* {
        std::lock_guard<std::mutex> lock(freeMutex);
        if (free.empty()) {
            evaluators.push_back(std::make_unique<Evaluator>(index, 1));
            // Joined before the evaluator is first used, so that the string table is built once
            // and not again by each evaluator.
            if (evaluators.size() > 1)
                evaluators.back()->ShareStrings(*evaluators.front());
            return evaluators.back().get();
        }
        Evaluator* e = free.back();
        free.pop_back();
        return e;
    };
    // One slot for each rule lets the tasks store their results without a lock, and keeps the
    // order of the notes independent of which task ends first.
    std::vector<std::vector<std::string>> notes(rules.size());
    std::vector<std::vector<const Regex*>> seen(rules.size());
    std::size_t done = 0;
    for (const auto& round : rounds) {
        // Threads left over when a round has few rules evaluate their places.
        const int inner = std::max(1, threads / static_cast<int>(std::min<std::size_t>(round.size(), threads)));
        // The rules searching the most strings start first, so that none
        // of them is left to run alone at the end.
        std::vector<std::size_t> order = round;
        // Sorts a copy, because recording below needs the round in rule order. Being stable, it
        // also keeps that order among rules with equally many searches.
        std::stable_sort(order.begin(), order.end(),
                         [&](std::size_t a, std::size_t b) { return searches[a] > searches[b]; });
        std::vector<std::function<void()>> tasks;
        tasks.reserve(order.size());
        // The index is captured by value, as it changes with each turn of the loop; everything
        // else is captured by reference and has to live until the tasks are done.
        for (std::size_t i : order)
            tasks.push_back([&, i] {
                Evaluator* e = take();
                // Set for every task, since an evaluator is reused in rounds of other sizes. With
                // 8 threads, a round of 3 rules gives each 8 / 3 = 2, a single rule gets all 8,
                // and with 20 rules each gets 1.
                e->SetThreads(inner);
                out.matches[i] = e->Find(*rules[i]);
                notes[i] = e->TakeMatchNotes();
                seen[i] = e->TakeRegexesSeen();
                // The lock covers just the return to the free list; the search itself runs outside
                // it.
                std::lock_guard<std::mutex> lock(freeMutex);
                free.push_back(e);
            });
        // All tasks must be finished before the code goes on: recording writes to the index they
        // read.
        RunTasks(std::move(tasks), threads);
        // Recorded in rule order, as one evaluator would have made them.
        Evaluator& recorder = *take();
        for (std::size_t i : round)
            recorder.Record(*rules[i], out.matches[i]);
        free.push_back(&recorder);
        done += round.size();
        if (progress)
            progress(done);
    }

    for (auto& n : notes)
        for (auto& line : n)
            out.notes.push_back(std::move(line));
    std::unordered_set<const Regex*> listed;
    for (const auto& regexes : seen) {
        for (const Regex* regex : regexes) {
            // Many rules can use the same expression, and its counter covers them all, so it is
            // reported once.
            if (!listed.insert(regex).second)
                continue;
            const std::size_t now = regex->GetGiveUps();
            const std::size_t before = giveUpsBefore.count(regex) ? giveUpsBefore.at(regex) : now;
            if (now > before)
                out.notes.push_back(GaveUp(*regex, now - before));
        }
    }
    return out;
}

} // namespace zefra::capa
