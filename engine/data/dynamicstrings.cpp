// Strings that code builds, merged into the strings component: the code
// analysis finds them after the strings of the file's bytes are published,
// and a new component with both replaces the first one.
#include "engine/data/components.h"

#include "engine/core/scriptsnippet.h"
#include "engine/core/text.h"
#include "engine/data/strings.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <map>
#include <stdexcept>
#include <mutex>
#include <set>
#include <unordered_map>

namespace zefra {

namespace {

// The order of the list: highest score first, then by address and codec.
bool ListOrder(const std::shared_ptr<const String>& a, const std::shared_ptr<const String>& b)
{
    if (a->score != b->score)
        return a->score > b->score;
    if (a->GetStart() != b->GetStart())
        return a->GetStart() < b->GetStart();
    // Strings alike in score, start and codec count as equal, so the stable sort in FromList keeps
    // their incoming order.
    return a->GetSubKind() < b->GetSubKind();
}

// Null and notes that are not a String give false.
bool IsDynamic(const LocalizedNote* note)
{
    const auto* s = dynamic_cast<const String*>(note);
    return s && s->GetKind() == String::DYNAMIC;
}

using Lookup = OverlapLookup<Strings>;

// Compares addresses alone: entries that start together are equal, and stable sorts and merges
// keep them in the order they came.
bool ByStart(const Strings::Index::value_type& a, const Strings::Index::value_type& b)
{
    return a.first < b.first;
}

// Appends to `out` the items of `in` that `keep` keeps merged with the sorted
// `added`, as std::merge does (of equal items, those of `in` first).
template <class In, class Added, class Out, class Keep, class Less>
void MergeKept(const In& in, const Added& added, Out& out, Keep keep, Less less)
{
    // Example: `in` is 10, 20, 30 with 20 not kept, and `added` is 10, 25. The result is 10 from
    // `in`, 10 from `added`, 25, 30. Both inputs must already be sorted by `less`.
    auto next = added.begin();
    for (const auto& item : in) {
        // A dropped item leaves `next` where it is; smaller added items are placed before the next
        // kept one.
        if (!keep(item))
            continue;
        for (; next != added.end() && less(*next, item); ++next)
            out.push_back(*next);
        out.push_back(item);
    }
    out.insert(out.end(), next, added.end());
}

} // namespace

// A position in the index is a pair of positions, one in the shared array and one in the added
// array, so each is searched by itself. The shared notes are searched without regard to
// replacements: those are copies with the same start, so the order holds.
Strings::Index::const_iterator Strings::Index::lower_bound(Address a) const
{
    const auto less = [](const value_type& e, Address x) { return e.first < x; };
    const auto sharedLess = [](const LocalizedNote* note, Address x) { return note->GetStart() < x; };
    const std::size_t shared =
        m_shared ? static_cast<std::size_t>(std::lower_bound(m_shared->begin(), m_shared->end(), a, sharedLess) -
                                            m_shared->begin())
                 : 0;
    const auto added = static_cast<std::size_t>(std::lower_bound(m_added.begin(), m_added.end(), a, less) - m_added.begin());
    return {this, shared, added};
}

// Steps past every entry that starts at a, in both arrays. The comparisons take the address first
// because std::upper_bound passes it that way.
Strings::Index::const_iterator Strings::Index::upper_bound(Address a) const
{
    const auto less = [](Address x, const value_type& e) { return x < e.first; };
    const auto sharedLess = [](Address x, const LocalizedNote* note) { return x < note->GetStart(); };
    const std::size_t shared =
        m_shared ? static_cast<std::size_t>(std::upper_bound(m_shared->begin(), m_shared->end(), a, sharedLess) -
                                            m_shared->begin())
                 : 0;
    const auto added = static_cast<std::size_t>(std::upper_bound(m_added.begin(), m_added.end(), a, less) - m_added.begin());
    return {this, shared, added};
}

// Of several entries that start at a, gives the first in index order.
Strings::Index::const_iterator Strings::Index::find(Address a) const
{
    auto it = lower_bound(a);
    return it != end() && it->first == a ? it : end();
}

// Call it only for an entry whose bit in m_replacedBits is set. The search relies on m_replaced
// being sorted by position and does not check that it found the entry.
const LocalizedNote* Strings::Index::Replacement(std::size_t i) const
{
    const auto it = std::lower_bound(m_replaced.begin(), m_replaced.end(), i,
                                     [](const auto& r, std::size_t x) { return r.first < x; });
    return it->second; // the bit says it is there
}

// Keeps just the notes, since each can give its own start. The pointers own nothing: the
// component's m_owned must keep the notes alive.
std::shared_ptr<const Strings::Index::SharedEntries> Strings::Index::Share(const std::vector<value_type>& entries)
{
    auto notes = std::make_shared<SharedEntries>(entries.size());
    std::transform(entries.begin(), entries.end(), notes->begin(), [](const value_type& e) { return e.second; });
    return notes;
}

// The first batch becomes the shared array, which later components can reuse; further batches are
// merged into m_added and leave the shared array untouched.
void Strings::IndexAdded(std::vector<Index::value_type> added, bool scanned)
{
    if (!std::is_sorted(added.begin(), added.end(), ByStart)) // the scan adds them in order
        std::stable_sort(added.begin(), added.end(), ByStart);
    Index& index = m_byStart;
    if (!index.m_shared) {
        // With `scanned` the caller vouches that no string is dynamic, which saves the walk.
        // WithCodeResults reads the flag to decide whether the shared array can be reused.
        index.m_sharedHasDynamic = !scanned && std::any_of(added.begin(), added.end(), [](const Index::value_type& e) {
            return IsDynamic(e.second);
        });
        index.m_shared = Index::Share(added);
        // Frees the entries before the index is walked again.
        added = std::vector<Index::value_type>();
    } else if (!added.empty()) {
        std::vector<Index::value_type> merged;
        merged.reserve(index.m_added.size() + added.size());
        // At equal addresses the entries already present stay ahead of the new ones.
        std::merge(index.m_added.begin(), index.m_added.end(), added.begin(), added.end(), std::back_inserter(merged),
                   ByStart);
        index.m_added = std::move(merged);
    }
    IndexChanged();
}

// Rebuilds what the containing lookups depend on, and must run after each change of entries or
// positions. Long strings are listed apart so that one huge string does not lengthen the backward
// walk of every lookup; m_shortReach is the greatest size among the rest.
void Strings::IndexChanged()
{
    m_shortReach = 0;
    m_long.clear();
    for (auto it = m_byStart.begin(); it != m_byStart.end(); ++it) {
        const std::uint64_t size = it->second->GetSize();
        if (size > kLongString)
            m_long.push_back(it);
        else
            m_shortReach = std::max(m_shortReach, size);
    }
}

Strings::Index::const_iterator Strings::FindContaining(Address a) const
{
    // The last string in index order that starts at or before a and holds it.
    const auto after = m_byStart.upper_bound(a);
    auto found = m_byStart.end();
    for (auto it = after; it != m_byStart.begin();) {
        --it;
        // No short string starting here or earlier can reach a. With a reach of 40 and a = 100,
        // one at 60 ends at 99 at the latest. Entries before `after` start at or below a, so the
        // subtraction cannot wrap.
        if (a - it->first >= m_shortReach)
            break;
        if (it->second->Contains(a)) {
            found = it;
            break;
        }
    }
    for (auto p = m_long.rbegin(); p != m_long.rend(); ++p) {
        const auto it = *p;
        // Skips long strings that start after a, and those that would not come later than the one
        // already found. Going backwards, the first that holds a is the last in order.
        if (it >= after || (found != m_byStart.end() && it <= found))
            continue;
        if (it->second->Contains(a)) {
            found = it;
            break;
        }
    }
    return found;
}

Strings::Index::const_iterator Strings::FindContainingOrAfter(Address a) const
{
    // The first string in index order that holds a, else the first after a.
    const auto after = m_byStart.upper_bound(a);
    auto found = after;
    for (auto it = after; it != m_byStart.begin();) {
        --it;
        if (a - it->first >= m_shortReach)
            break;
        // The walk goes on after a hit, because an earlier string may hold a as well and the first
        // one is wanted.
        if (it->second->Contains(a))
            found = it;
    }
    for (const auto& it : m_long) {
        // m_long is in index order, so from here on none can come before the current answer.
        if (it >= found)
            break;
        if (it->second->Contains(a)) {
            found = it;
            break;
        }
    }
    return found;
}

Annotation::iterator Strings::begin() const
{
    return Lookup::Begin(*this);
}

Annotation::iterator Strings::end() const
{
    return Lookup::End(*this);
}

Annotation::iterator Strings::find_or_next(Address a) const
{
    return Lookup::FindOrNext(*this, a);
}

Annotation::iterator Strings::find_or_previous(Address a) const
{
    return Lookup::FindOrPrevious(*this, a);
}

Annotation::iterator Strings::find(Address a) const
{
    return Lookup::Find(*this, a);
}

// The tag and danger pairs by number: 0 none, then the classifier's tags,
// then every other pair as it first comes. The table grows in chunks that
// never move, so that a reader needs no lock.
class String::TraitsTable {
public:
    // Numbers split into chunk and slot: 1030 is slot 6 of chunk 1. The two sizes allow 4194304
    // pairs in all.
    static constexpr std::size_t kChunk = 1024;
    static constexpr std::size_t kChunks = 4096;
    // The order matters: SetTraits takes a tag's position plus one as its number without asking
    // the table, so the constructor must intern them in just this order.
    static constexpr std::array<const char*, 8> kKnown = {"URL", "EMAIL", "REGISTRY", "PATH", "IP", "GUID", "HEXA", "BASE64"};

    TraitsTable()
    {
        // The empty pair comes first to get number 0, which SetTraits writes directly for a string
        // with neither tag nor danger.
        Intern(Traits{});
        for (const char* tag : kKnown)
            Intern(Traits{tag, {}});
    }
    ~TraitsTable()
    {
        for (auto& chunk : m_chunks)
            delete[] chunk.load(std::memory_order_relaxed);
    }
    // The number must come from Intern. The acquire load pairs with the release store of the chunk
    // pointer, but the slot is filled after that store, so a number passed to another thread must
    // be handed over with synchronisation of its own.
    const Traits& At(std::uint32_t number) const
    {
        return m_chunks[number / kChunk].load(std::memory_order_acquire)[number % kChunk];
    }
    // Gives the existing number for a known pair, else the next free one. Pairs are not removed,
    // so a number stays good for the life of the table.
    std::uint32_t Intern(Traits wanted)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const auto found = m_numbers.find(wanted);
        if (found != m_numbers.end())
            return found->second;
        if (m_count == kChunk * kChunks)
            throw std::length_error("too many string tags");
        std::atomic<Traits*>& chunk = m_chunks[m_count / kChunk];
        // Chunks are allocated when first needed. Relaxed loads are enough here because the mutex
        // already orders the writers.
        if (!chunk.load(std::memory_order_relaxed))
            chunk.store(new Traits[kChunk], std::memory_order_release);
        // The slot takes a copy first, since the next line moves the pair into the map.
        chunk.load(std::memory_order_relaxed)[m_count % kChunk] = wanted;
        m_numbers.emplace(std::move(wanted), m_count);
        return m_count++;
    }

private:
    std::array<std::atomic<Traits*>, kChunks> m_chunks{};
    std::mutex m_mutex;
    std::map<Traits, std::uint32_t> m_numbers;
    std::uint32_t m_count = 0;
};

String::TraitsTable& String::TheTraits()
{
    // Built on first use; the language makes that initialisation happen once even with several
    // threads.
    static TraitsTable table;
    return table;
}

// The reference stays valid while the table lives, as chunks do not move.
const String::Traits& String::TraitsAt(std::uint32_t number)
{
    return TheTraits().At(number);
}

// Millions of strings: what they keep fits in 64 bytes.
static_assert(sizeof(void*) != 8 || sizeof(String) == 64);

std::uint8_t NarrowestWidth(std::wstring_view text)
{
    // The limits are all-ones masks, so the combined bits exceed one exactly when some character
    // does. For 0x41 and 0x20AC they are 0x20ED, which gives width 2. Empty text gives 1.
    std::uint32_t all = 0;
    for (const wchar_t c : text)
        all |= static_cast<std::uint32_t>(c);
    return all <= 0xFF ? 1 : all <= 0xFFFF ? 2 : 4;
}

bool TryConvertToUtf8(const StringChars& chars, std::string& out)
{
    // Wider characters take the general conversion, whose result is passed on; text of one byte a
    // character cannot fail.
    if (chars.width() != 1)
        return TryConvertToUtf8(chars.ToWstring(), out);
    // Latin-1: every character is a scalar value, two bytes from 0x80 on.
    const std::uint8_t* p = chars.data();
    const std::size_t n = chars.size();
    out.clear();
    if (std::all_of(p, p + n, [](std::uint8_t c) { return c < 0x80; })) {
        out.assign(reinterpret_cast<const char*>(p), n);
        return true;
    }
    out.reserve(2 * n);
    for (std::size_t i = 0; i < n; ++i) {
        if (p[i] < 0x80) {
            out.push_back(static_cast<char>(p[i]));
        } else {
            // The top two bits go to the lead byte and the low six to the second: 0xE9 becomes
            // 0xC3 0xA9.
            out.push_back(static_cast<char>(0xC0 | p[i] >> 6));
            out.push_back(static_cast<char>(0x80 | (p[i] & 0x3F)));
        }
    }
    return true;
}

// The width must be at least NarrowestWidth of the text, or high bits are cut off. Units are
// stored in the machine's byte order.
void AppendChars(std::wstring_view text, std::uint8_t width, std::vector<std::uint8_t>& out)
{
    const std::size_t at = out.size();
    out.resize(at + text.size() * width);
    std::uint8_t* p = out.data() + at;
    for (const wchar_t c : text) {
        const auto u = static_cast<std::uint32_t>(c);
        if (width == 1) {
            *p = static_cast<std::uint8_t>(u);
        } else if (width == 2) {
            const auto unit = static_cast<std::uint16_t>(u);
            // Copied bytewise because the place in the byte buffer need not be aligned for the
            // unit.
            std::memcpy(p, &unit, 2);
        } else {
            std::memcpy(p, &u, 4);
        }
        p += width;
    }
}

namespace {

// A buffer of its own holding `bytes` bytes from `from` (null for none).
const std::uint8_t* OwnCopy(const std::uint8_t* from, std::size_t bytes)
{
    // The caller owns the result and must release it with delete[].
    if (!bytes)
        return nullptr;
    auto* chars = new std::uint8_t[bytes];
    std::memcpy(chars, from, bytes);
    return chars;
}

} // namespace

String::String(Address start, std::uint64_t size, std::uint8_t kind, std::uint8_t codec, std::wstring_view text)
    : LocalizedNote(start, size), m_kind(kind), m_codec(codec), m_width(NarrowestWidth(text))
{
    // The length is kept in 32 bits, so longer text is refused before anything is allocated.
    if (text.size() > UINT32_MAX)
        throw std::length_error("string too long");
    m_length = static_cast<std::uint32_t>(text.size());
    if (text.empty())
        return;
    std::vector<std::uint8_t> chars;
    chars.reserve(text.size() * m_width);
    AppendChars(text, m_width, chars);
    m_chars = OwnCopy(chars.data(), chars.size());
    m_owned = true;
}

String::String(const String& other)
    : LocalizedNote(other), m_kind(other.m_kind), m_codec(other.m_codec), m_width(other.m_width),
      score(other.score), m_length(other.m_length), m_traits(other.m_traits), xrefCount(other.xrefCount)
{
    // Copies the characters even when the other string only borrows them, so the new string does
    // not depend on that buffer's owner.
    m_chars = OwnCopy(other.m_chars, std::size_t{m_length} * m_width);
    m_owned = m_chars != nullptr;
}

// Borrows the characters without taking ownership. Whoever keeps this copy must keep the owner of
// the buffer alive too, as the block in SetXrefCounts does.
String::String(const String& other, SharedChars)
    : LocalizedNote(other), m_kind(other.m_kind), m_codec(other.m_codec), m_width(other.m_width),
      score(other.score), m_length(other.m_length), m_chars(other.m_chars), m_traits(other.m_traits),
      xrefCount(other.xrefCount)
{
}

String::String(String&& other) noexcept
    : LocalizedNote(other), m_kind(other.m_kind), m_codec(other.m_codec), m_width(other.m_width),
      m_owned(other.m_owned), score(other.score), m_length(other.m_length), m_chars(other.m_chars),
      m_traits(other.m_traits), xrefCount(other.xrefCount)
{
    // The buffer and the duty to free it have moved together; clearing both here prevents a second
    // delete.
    other.m_chars = nullptr;
    other.m_length = 0;
    other.m_owned = false;
}

// Serves copy and move assignment: the argument is already a separate string, and after the swaps
// it frees the old buffer as it goes out of scope.
String& String::operator=(String other) noexcept
{
    static_cast<LocalizedNote&>(*this) = other;
    std::swap(m_kind, other.m_kind);
    std::swap(m_codec, other.m_codec);
    const std::uint8_t width = m_width;
    m_width = other.m_width;
    other.m_width = width;
    std::swap(score, other.score);
    std::swap(m_length, other.m_length);
    std::swap(m_chars, other.m_chars);
    std::swap(m_traits, other.m_traits);
    std::swap(xrefCount, other.xrefCount);
    // Ownership must change sides along with m_chars, or a borrowed buffer would be freed and an
    // owned one leaked.
    const bool owned = m_owned;
    m_owned = other.m_owned;
    other.m_owned = owned;
    return *this;
}

String::~String()
{
    if (m_owned)
        delete[] m_chars;
}

void String::SetTraits(const std::optional<std::string>& tag, std::wstring_view danger)
{
    // No pair, or a classifier's tag without a danger: their numbers are
    // known, with no lock.
    if (danger.empty()) {
        if (!tag) {
            m_traits = 0;
            return;
        }
        // "EMAIL" at position 1 gets number 2. A tag not in the list goes on to the table below,
        // which takes its lock.
        for (std::size_t k = 0; k < TraitsTable::kKnown.size(); ++k) {
            if (*tag == TraitsTable::kKnown[k]) {
                m_traits = static_cast<std::uint32_t>(k + 1);
                return;
            }
        }
    }
    m_traits = TheTraits().Intern(Traits{tag, std::wstring(danger)});
}

// Pairs in the table are shared between strings, so changing one half means looking up a new pair
// with the other half kept.
void String::SetDanger(std::wstring_view danger)
{
    SetTraits(GetTag(), danger);
}

std::wstring String::GetScriptSnippet(const std::shared_ptr<Analysis>& analysis) const
{
    return SnippetFindAt(analysis, "STR", m_start);
}

std::string String::GetScriptHelp() const
{
    return "/scripting/strings.html";
}

void String::SetTag(std::string_view tag)
{
    SetTraits(std::optional<std::string>(std::string(tag)), GetDanger());
}

bool Strings::HasDynamicStrings() const
{
    // Walks the list on each call until it meets a built string; the answer is not stored.
    return std::any_of(m_strings.begin(), m_strings.end(),
                       [](const std::shared_ptr<const String>& s) { return s->GetKind() == String::DYNAMIC; });
}

std::wstring String::GetDisplayText(std::size_t maxChars, std::wstring_view ellipsis, AsciiCharset charset) const
{
    if (m_length <= maxChars)
        return GetText(charset);
    std::wstring prefix;
    // Only the characters to be shown are widened, however long the string is. The ellipsis comes
    // on top of the limit: "abcdefg" cut at 5 with "..." gives "abcde...".
    GetChars().AppendTo(prefix, maxChars);
    std::wstring out = TextInCharset(prefix, charset);
    out += ellipsis;
    return out;
}

std::shared_ptr<Strings> Strings::FromList(std::vector<String> strings)
{
    auto out = std::make_shared<Strings>();
    std::vector<Index::value_type> entries;
    entries.reserve(strings.size());
    // Each string is held by m_owned and the list, while the index gets a bare pointer to it. That
    // pointer is taken before the last line moves `shared` away.
    for (auto& s : strings) {
        auto shared = std::make_shared<const String>(std::move(s));
        entries.emplace_back(shared->GetStart(), shared.get());
        out->m_owned.push_back(shared);
        out->m_strings.push_back(std::move(shared));
    }
    out->IndexAdded(std::move(entries));
    std::stable_sort(out->m_strings.begin(), out->m_strings.end(), ListOrder);
    return out;
}

// Replaces the strings built earlier and leaves the reference counts as they are.
std::shared_ptr<Strings> Strings::WithDynamicStrings(std::vector<String> built) const
{
    return WithCodeResults(std::move(built), true, nullptr);
}

// Builds a new component and leaves this one unchanged, so readers of the old one are not
// disturbed. Unchanged strings are shared between the two.
std::shared_ptr<Strings> Strings::WithCodeResults(std::vector<String> built, bool replaceBuilt,
                                                  const XrefCounter& xrefs) const
{
    auto out = std::make_shared<Strings>();
    // False when there is nothing to drop, which spares the filtering below.
    const bool dropBuilt = replaceBuilt && HasDynamicStrings();
    out->m_owned = m_owned;
    if (dropBuilt)
        std::erase_if(out->m_owned, [](const auto& note) { return IsDynamic(note.get()); });
    std::vector<std::shared_ptr<const String>> added;
    added.reserve(built.size());
    std::vector<Index::value_type> entries;
    entries.reserve(built.size());
    for (auto& b : built) {
        // Read before the string is moved from.
        const std::wstring text = b.GetText();
        auto tag = ClassifyString(text);
        auto s = std::make_shared<String>(std::move(b));
        s->m_kind = String::DYNAMIC;
        s->score = ScoreString(text, tag);
        // The tag is worked out afresh, while a danger the builder set is kept. All this happens
        // before the string becomes const in the new component.
        s->SetTraits(tag, s->GetDanger());
        entries.emplace_back(s->GetStart(), s.get());
        out->m_owned.push_back(s);
        added.push_back(std::move(s));
    }
    // The list and the index are this one's, less the built strings they
    // replace, merged with the new ones straight into the new component:
    // never copied whole first (a large file has millions of strings).
    if (!std::is_sorted(entries.begin(), entries.end(), ByStart))
        std::stable_sort(entries.begin(), entries.end(), ByStart);
    // The type test on each note is skipped when nothing is to be dropped.
    auto kept = [dropBuilt](const LocalizedNote* note) { return !dropBuilt || !IsDynamic(note); };
    const auto keptEntry = [&](const Index::value_type& e) { return kept(e.second); };
    Index& index = out->m_byStart;
    // The shared array can be reused unless it holds built strings that must go.
    if (!m_byStart.m_shared || !(dropBuilt && m_byStart.m_sharedHasDynamic)) {
        // The shared entries stay as they are: only the added ones change.
        index.m_shared = m_byStart.m_shared;
        // Replacements are recorded by position in the shared array, so they remain right only
        // together with that same array.
        index.m_sharedHasDynamic = m_byStart.m_sharedHasDynamic;
        index.m_replacedBits = m_byStart.m_replacedBits;
        index.m_replaced = m_byStart.m_replaced;
        index.m_added.reserve(m_byStart.m_added.size() + entries.size());
        MergeKept(m_byStart.m_added, entries, index.m_added, keptEntry, ByStart);
    } else {
        // Strings to drop among the shared entries: one new array.
        std::vector<Index::value_type> items;
        // Shared and added entries end up in one array, so the new index starts with no added
        // entries and no replacements.
        items.reserve(m_byStart.size() + entries.size());
        MergeKept(m_byStart, entries, items, keptEntry, ByStart);
        // The new built strings now sit in the shared array too, so the flag is worked out again;
        // a later replacement then comes through this branch once more.
        index.m_sharedHasDynamic =
            std::any_of(items.begin(), items.end(), [](const Index::value_type& e) { return IsDynamic(e.second); });
        index.m_shared = Index::Share(items);
    }
    // Positions differ from the old component's, so its reach and long strings cannot be taken
    // over.
    out->IndexChanged();
    // The merge below needs list order, whereas the index entries were sorted by address.
    std::sort(added.begin(), added.end(), ListOrder);
    out->m_strings.reserve(m_strings.size() + added.size());
    MergeKept(m_strings, added, out->m_strings, [&](const auto& s) { return kept(s.get()); }, ListOrder);
    // Comes last because SetXrefCounts goes through the finished list, index and owned set.
    if (xrefs)
        out->SetXrefCounts(xrefs);
    return out;
}

void Strings::SetXrefCounts(const XrefCounter& xrefs)
{
    // A published string never changes: a string whose count differs is
    // replaced by a copy in the list, the index and the owned set. The
    // copies sit in one block and read their characters where the
    // originals keep them: the block holds the originals' owners.
    std::vector<std::uint32_t> counts(m_strings.size());
    // A first pass asks for each count once and learns how many copies are needed; when none
    // differ, nothing is replaced.
    std::size_t changed = 0;
    for (std::size_t i = 0; i < m_strings.size(); ++i) {
        counts[i] = xrefs(m_strings[i]->GetStart());
        changed += counts[i] != m_strings[i]->xrefCount;
    }
    if (changed == 0)
        return;
    // The owners are compared by control block, so originals that came together from an earlier
    // block are held by a single entry.
    struct Block {
        std::vector<String> copies;
        std::set<std::shared_ptr<const void>, std::owner_less<>> owners;
    };
    auto block = std::make_shared<Block>();
    // The reserve is required: pointers to the copies are handed out while the vector fills, and
    // growth would leave them dangling.
    block->copies.reserve(changed);
    std::unordered_map<const LocalizedNote*, const String*> replaced;
    replaced.reserve(changed);
    for (std::size_t i = 0; i < m_strings.size(); ++i) {
        auto& s = m_strings[i];
        if (counts[i] == s->xrefCount)
            continue;
        String& copy = block->copies.emplace_back(String(*s, String::SharedChars{}));
        copy.xrefCount = counts[i];
        replaced.emplace(s.get(), &copy);
        // Must come before the next line, which lets go of the list's hold on the original whose
        // characters the copy reads.
        block->owners.insert(s);
        // Points at one copy but shares ownership of the whole block, so the block lives until its
        // last string is released.
        s = std::shared_ptr<const String>(block, &copy);
    }
    counts = std::vector<std::uint32_t>();
    // The index's own entries are changed in place; shared ones are
    // replaced here, and stay as they are for the components sharing them.
    Index& index = m_byStart;
    for (auto& [start, note] : index.m_added) {
        auto it = replaced.find(note);
        if (it != replaced.end())
            note = it->second;
    }
    // Filled by rising position, which the merge below and the search in Replacement rely on.
    std::vector<std::pair<std::size_t, const LocalizedNote*>> more;
    for (std::size_t i = 0; i < index.SharedSize(); ++i) {
        auto it = replaced.find(index.SharedAt(i).second);
        if (it != replaced.end())
            more.emplace_back(i, it->second);
    }
    if (!more.empty()) {
        // One bit for each shared entry, rounded up to whole words: 130 entries take 3.
        if (index.m_replacedBits.empty())
            index.m_replacedBits.assign((index.SharedSize() + 63) / 64, 0);
        // A later replacement of one entry takes the place of the earlier.
        std::vector<std::pair<std::size_t, const LocalizedNote*>> merged;
        merged.reserve(index.m_replaced.size() + more.size());
        auto next = more.begin();
        // Earlier replacements at 3 and 9 with new ones at 3 and 5 give the new 3, the new 5 and
        // the old 9.
        for (const auto& r : index.m_replaced) {
            for (; next != more.end() && next->first < r.first; ++next)
                merged.push_back(*next);
            if (next != more.end() && next->first == r.first)
                merged.push_back(*next++);
            else
                merged.push_back(r);
        }
        merged.insert(merged.end(), next, more.end());
        index.m_replaced = std::move(merged);
        // Entry 70 is bit 6 of word 1. Bits set earlier stay set, as their entries are still in
        // m_replaced.
        for (const auto& [i, note] : more)
            index.m_replacedBits[i / 64] |= std::uint64_t{1} << (i % 64);
    }
    // The owned set lets go of the originals, which the block now keeps. IndexChanged is not
    // needed: the copies have the same starts, sizes and positions.
    for (auto& note : m_owned) {
        auto it = replaced.find(note.get());
        if (it != replaced.end())
            note = std::shared_ptr<const String>(block, it->second);
    }
}

} // namespace zefra
