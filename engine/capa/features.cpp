// The index of a file's features: entries interned by hash, their places,
// and the instances of each scope.
#include "engine/capa/features.h"

#include "engine/core/tasks.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>

namespace zefra::capa {

// ---- places -------------------------------------------------------------------

void PlaceList::Append(const std::uint32_t* first, const std::uint32_t* last)
{
    // The range must not point into this list: Reallocate frees or overwrites the old storage
    // before the copy below reads the range.
    const auto n = static_cast<std::size_t>(last - first);
    if (n == 0)
        return;
    // Checked by subtraction against the 32-bit size, so that the cast when m_size is raised
    // cannot wrap.
    if (n > UINT32_MAX - m_size)
        throw std::length_error("too many places of one capability feature");
    // Doubling keeps repeated appends cheap. Reallocate may cut the doubled figure to UINT32_MAX,
    // which still has room because the check above bounds m_size + n.
    if (m_size + n > m_capacity)
        Reallocate(std::max(m_size + n, 2 * std::size_t{m_capacity}));
    std::copy(first, last, Data() + m_size);
    m_size += static_cast<std::uint32_t>(n);
}

// Sets the capacity to `n`, but never below the places held, so a small `n` shrinks the list
// without losing any. A list of at most one place is held in the object itself, a longer one on
// the heap.
void PlaceList::Reallocate(std::size_t n)
{
    n = std::max<std::size_t>(n, m_size);
    if (n > UINT32_MAX) {
        // Sizes are held in 32 bits: growth stops there.
        if (m_size == UINT32_MAX)
            throw std::length_error("too many places of one capability feature");
        n = UINT32_MAX;
    }
    if (n <= 1) {
        if (OnHeap()) {
            // Read before the array is deleted; an emptied list gets 0 as a filler that its size
            // of 0 keeps out of sight.
            const std::uint32_t kept = m_size ? m_store.many[0] : 0;
            delete[] m_store.many;
            m_store.one = kept;
            m_capacity = 1;
        }
        return;
    }
    // The new array is allocated and filled before the old one is freed: if the allocation throws,
    // the list is unchanged.
    auto* room = new std::uint32_t[n];
    std::copy(Data(), Data() + m_size, room);
    Free();
    m_store.many = room;
    m_capacity = static_cast<std::uint32_t>(n);
}

// ---- texts --------------------------------------------------------------------

const char* TextStore::Keep(std::string_view text)
{
    // An empty text takes no room, and the pointer is still not null. Kept texts have no
    // terminating zero, so their length must be held beside the pointer.
    if (text.empty())
        return "";
    const std::size_t n = text.size();
    // Opening a new shared block gives up the rest of the current one. That rest is smaller than
    // `n`, which is below m_next / 4, so less than a quarter of the new block's size is lost. At 1
    // MiB blocks, a text of 256 KiB or more goes to its own block and leaves the current one in
    // use.
    if (n > m_left) {
        // A long text takes a block of its own; short ones share blocks
        // that grow up to 1 MiB.
        if (n >= m_next / 4)
            return static_cast<const char*>(std::memcpy(Allocate(n), text.data(), n));
        m_blocks.push_back(std::make_unique_for_overwrite<char[]>(m_next));
        m_free = m_blocks.back().get();
        m_left = m_next;
        m_next = std::min<std::size_t>(2 * m_next, std::size_t{1} << 20);
    }
    char* at = m_free;
    std::memcpy(at, text.data(), n);
    m_free += n;
    m_left -= n;
    return at;
}

// Gives uninitialised room that the caller must fill. The shared block being filled is left as it
// is, and texts kept earlier don't move, as m_blocks holds only pointers to them.
char* TextStore::Allocate(std::size_t n)
{
    m_blocks.push_back(std::make_unique_for_overwrite<char[]>(n));
    return m_blocks.back().get();
}

// ---- the index --------------------------------------------------------------

// Hundreds of thousands of entries: 48 bytes each.
static_assert(sizeof(void*) != 8 || sizeof(ExtractedFeature) == 48);

// Depends on the arguments alone, so an entry has the same hash in each index of the process:
// Absorb takes over the hashes of the parts without computing them again.
std::uint64_t FeatureIndex::Hash(FeatureKind kind, Scope level, std::string_view text, std::uint64_t number,
                                 std::uint8_t operand)
{
    std::uint64_t h = text.empty() ? 0 : std::hash<std::string_view>{}(text);
    h ^= (number + 0x9E3779B97F4A7C15ull) * 0xBF58476D1CE4E5B9ull;
    h ^= static_cast<std::uint64_t>(kind) << 40 | static_cast<std::uint64_t>(level) << 48 |
         static_cast<std::uint64_t>(operand) << 56;
    // The table uses the low bits and FindFirsts the top six, so the shifts and the multiplication
    // have to carry the fields above into both ends.
    h ^= h >> 31;
    h *= 0x94D049BB133111EBull;
    return h ^ (h >> 29);
}

// Finds the slot of the feature or, if it has no entry, the free slot where it would go. The table
// must not be empty, its size must be a power of two for the mask, and it needs a free slot, or
// the search for an absent feature would not end.
std::size_t FeatureIndex::Slot(std::uint64_t hash, FeatureKind kind, Scope level, std::string_view text,
                               std::uint64_t number, std::uint8_t operand) const
{
    const std::size_t mask = m_table.size() - 1;
    for (std::size_t slot = hash & mask;; slot = (slot + 1) & mask) {
        const FeatureId id = m_table[slot];
        if (id == kNone)
            return slot;
        // Comparing the stored hashes first avoids reading the entry and its text for nearly all
        // collisions of slots.
        if (m_hashes[id] != hash)
            continue;
        const ExtractedFeature& f = m_features[id];
        if (f.kind == kind && f.level == level && f.number == number && f.operand == operand && f.Text() == text)
            return slot;
    }
}

// Sizes go 0, 64, 128, 256 and so on, which keeps them powers of two.
void FeatureIndex::Grow()
{
    Rehash(std::max<std::size_t>(64, m_table.size() * 2));
}

// Builds the table anew from the stored hashes. Ids stay as they are, but slots found before are
// no longer valid. `slots` must be a power of two above the number of entries.
void FeatureIndex::Rehash(std::size_t slots)
{
    std::vector<FeatureId> table(slots, kNone);
    for (FeatureId id = 0; id < m_features.size(); ++id)
        Place(id, table);
    m_table = std::move(table);
}

// Puts an id into the first free slot without comparing features, so the caller must know that the
// table doesn't hold this feature yet.
void FeatureIndex::Place(FeatureId id, std::vector<FeatureId>& table) const
{
    const std::size_t mask = table.size() - 1;
    std::size_t slot = m_hashes[id] & mask;
    while (table[slot] != kNone)
        slot = (slot + 1) & mask;
    table[slot] = id;
}

// Doubles until the table is at most half full, and never goes below the present size. For 100
// entries and a table of 64: 200 > 64 gives 128, 200 > 128 gives 256.
std::size_t FeatureIndex::SlotsFor(std::size_t entries) const
{
    std::size_t slots = std::max<std::size_t>(64, m_table.size());
    while (2 * entries > slots)
        slots *= 2;
    return slots;
}

// Gives the id of the feature, making an entry if there is none. It records no place: a new entry
// starts with an empty list.
FeatureId FeatureIndex::Intern(FeatureKind kind, Scope level, std::string_view text, std::uint64_t number,
                               std::uint8_t operand)
{
    // Growing comes before the search, since a rehash would invalidate the slot found, and it also
    // makes the first table. With 64 slots, the 32nd entry still fits (2 * 32 = 64) and the 33rd
    // doubles the table.
    if (2 * (m_features.size() + 1) > m_table.size())
        Grow();
    const std::uint64_t hash = Hash(kind, level, text, number, operand);
    const std::size_t slot = Slot(hash, kind, level, text, number, operand);
    if (m_table[slot] != kNone)
        return m_table[slot];
    // The id is the position in both m_features and m_hashes, so the two must grow together and
    // entries must not be reordered.
    const auto id = static_cast<FeatureId>(m_features.size());
    ExtractedFeature& f = m_features.emplace_back();
    f.kind = kind;
    f.level = level;
    if (text.size() > UINT32_MAX)
        throw std::length_error("capability feature text too long");
    // The text is copied, so the caller's view need not outlive the call.
    f.m_text = m_texts.Keep(text);
    f.m_textSize = static_cast<std::uint32_t>(text.size());
    f.number = number;
    f.operand = operand;
    m_hashes.push_back(hash);
    m_table[slot] = id;
    m_byKind[static_cast<int>(kind)].push_back(id);
    return id;
}

// `entries` is the total expected, not an addition to those present. For 1000 entries the table
// gets 2048 slots, so Intern won't rehash on the way there.
void FeatureIndex::Reserve(std::size_t entries)
{
    ReserveLarge(m_features, entries, 1);
    m_hashes.reserve(entries);
    const std::size_t slots = SlotsFor(entries);
    if (slots > m_table.size())
        Rehash(slots);
}

// Adds a place to the list of full-width addresses, kept apart from the 32-bit ones in `at`. An
// entry's `far` is the number of its list counted from 1, so that 0 can mean it has none: the
// first list made gets 1 and lies at m_far[0].
void FeatureIndex::AddFar(FeatureId id, Address at)
{
    ExtractedFeature& f = m_features[id];
    if (!f.far) {
        m_far.emplace_back();
        f.far = static_cast<std::uint32_t>(m_far.size());
    }
    m_far[f.far - 1].push_back(at);
}

// The reference lasts only until m_far grows, as AddFar and Absorb make it do.
const std::vector<Address>& FeatureIndex::Far(const ExtractedFeature& f) const
{
    static const std::vector<Address> kNoPlaces;
    return f.far ? m_far[f.far - 1] : kNoPlaces;
}

// Marks the entry instead of giving it places: Count then answers 1 for it whatever the extent.
void FeatureIndex::AddGlobal(FeatureKind kind, std::string_view text)
{
    m_features[Intern(kind, Scope::INSTRUCTION, text)].global = true;
}

FeatureId FeatureIndex::Find(FeatureKind kind, Scope level, std::string_view text, std::uint64_t number,
                             std::uint8_t operand) const
{
    // Slot's mask needs a table, and there is none before the first entry.
    if (m_table.empty())
        return kNone;
    // An absent feature leads to a free slot, whose content is the kNone to return.
    return m_table[Slot(Hash(kind, level, text, number, operand), kind, level, text, number, operand)];
}

namespace {

bool SameFeature(const ExtractedFeature& a, const ExtractedFeature& b)
{
    return a.kind == b.kind && a.level == b.level && a.number == b.number && a.operand == b.operand && a.Text() == b.Text();
}

// A feature of a part: the part and the feature's entry in it.
struct PartFeature {
    std::uint32_t part;
    FeatureId feature;
    bool operator==(const PartFeature& o) const { return part == o.part && feature == o.feature; }
};

} // namespace

// Tells for each feature of each part where it occurs first: as an entry here, or in the lowest
// part that has it. Equal features have equal hashes and so fall into the same share, which lets
// the threads work on shares without locks. Nothing in this index or the parts is changed.
std::vector<std::vector<FeatureIndex::FirstOf>> FeatureIndex::FindFirsts(const std::vector<FeatureIndex>& parts,
                                                                        int threads) const
{
    // The features of the parts are shared out by the top bits of their
    // hash: each share is looked up here and among its own share only.
    constexpr unsigned kShareBits = 6;
    constexpr std::size_t kShares = std::size_t{1} << kShareBits;
    auto shareOf = [](std::uint64_t hash) { return static_cast<std::size_t>(hash >> (64 - kShareBits)); };
    // Each part's features ordered by share, and where each share begins.
    struct Shares {
        std::vector<FeatureId> order;
        std::array<std::uint32_t, kShares + 1> start{};
    };
    std::vector<Shares> byShare(parts.size());
    ForRanges(parts.size(), 1, threads, [&](std::size_t first, std::size_t last) {
        for (std::size_t p = first; p < last; ++p) {
            Shares& s = byShare[p];
            const auto& hashes = parts[p].m_hashes;
            // A counting sort: counts go one place further on, so that the running sum turns them
            // into starts. Features in shares 0, 0 and 2 give starts 0, 2, 2, 3: share 0 is [0,
            // 2), share 1 is empty and share 2 is [2, 3).
            for (std::uint64_t h : hashes)
                ++s.start[shareOf(h) + 1];
            for (std::size_t i = 0; i < kShares; ++i)
                s.start[i + 1] += s.start[i];
            std::array<std::uint32_t, kShares> next;
            std::copy(s.start.begin(), s.start.end() - 1, next.begin());
            s.order.resize(hashes.size());
            for (FeatureId k = 0; k < hashes.size(); ++k)
                s.order[next[shareOf(hashes[k])]++] = k;
        }
    });
    std::vector<std::vector<FirstOf>> firsts(parts.size());
    // Sized before the threads start, so that they write to separate elements and no vector grows
    // under them.
    for (std::size_t p = 0; p < parts.size(); ++p)
        firsts[p].resize(parts[p].size());
    ForRanges(kShares, 1, threads, [&](std::size_t first, std::size_t last) {
        for (std::size_t share = first; share < last; ++share) {
            std::size_t count = 0;
            for (const Shares& s : byShare)
                count += s.start[share + 1] - s.start[share];
            // Open addressing over the share's first occurrences.
            std::size_t slots = 16;
            // `count` includes repeats, so the table is at most half full and a search always
            // meets an empty slot. A count of 20 gives 64 slots.
            while (slots < 2 * count)
                slots *= 2;
            constexpr PartFeature kEmpty{~std::uint32_t{0}, kNone};
            std::vector<PartFeature> table(slots, kEmpty);
            // Parts are gone through in ascending order, which makes the entry in the table the
            // one of the lowest part, whatever the threads' timing.
            for (std::uint32_t p = 0; p < parts.size(); ++p) {
                const Shares& s = byShare[p];
                for (std::uint32_t i = s.start[share]; i < s.start[share + 1]; ++i) {
                    const FeatureId k = s.order[i];
                    const ExtractedFeature& f = parts[p].m_features[k];
                    const std::uint64_t hash = parts[p].m_hashes[k];
                    if (!m_table.empty()) {
                        const FeatureId here = m_table[Slot(hash, f.kind, f.level, f.Text(), f.number, f.operand)];
                        if (here != kNone) {
                            firsts[p][k] = {true, here, 0};
                            continue;
                        }
                    }
                    // The low bits choose the slot, as the top bits are the same throughout a
                    // share.
                    std::size_t slot = hash & (slots - 1);
                    for (; !(table[slot] == kEmpty); slot = (slot + 1) & (slots - 1)) {
                        const PartFeature& o = table[slot];
                        if (parts[o.part].m_hashes[o.feature] == hash && SameFeature(parts[o.part].m_features[o.feature], f))
                            break;
                    }
                    if (table[slot] == kEmpty)
                        table[slot] = {p, k};
                    // A first occurrence refers to itself here, which is how Absorb knows it; a
                    // repeat refers to the earlier part's feature.
                    firsts[p][k] = {false, table[slot].feature, table[slot].part};
                }
            }
        }
    });
    return firsts;
}

// Takes over the parts as if their features had been interned here one part after another: ids and
// the order of places don't depend on the number of threads. The parts are left empty.
void FeatureIndex::Absorb(std::vector<FeatureIndex>& parts, int threads)
{
    // The first occurrence of each part's feature: an entry here already,
    // or the first part feature of its kind, which becomes a new entry
    // (in part order) and is taken over whole, places and all.
    auto firsts = FindFirsts(parts, threads);
    auto isNew = [&](std::size_t p, FeatureId k) {
        const FirstOf& f = firsts[p][k];
        return !f.here && f.part == p && f.id == k;
    };
    // The first element stays at the present number of entries; the others are replaced by each
    // part's number of new ones and then summed. With 100 entries here and parts bringing 5 and 3,
    // base becomes 100, 105, 108, so the second part's new entries start at 105.
    std::vector<std::size_t> base(parts.size() + 1, m_features.size());
    std::vector<std::size_t> textBytes(parts.size(), 0); // of the new entries of each part
    ForRanges(parts.size(), 1, threads, [&](std::size_t first, std::size_t last) {
        for (std::size_t p = first; p < last; ++p) {
            std::size_t fresh = 0;
            for (FeatureId k = 0; k < parts[p].size(); ++k)
                if (isNew(p, k)) {
                    ++fresh;
                    textBytes[p] += parts[p].m_features[k].m_textSize;
                }
            base[p + 1] = fresh;
        }
    });
    // The new entries' texts move here (the parts and their texts go):
    // each part's into one block, filled side by side.
    std::vector<char*> textRoom(parts.size(), nullptr);
    // Done on this thread, because the text store is shared; the threads later fill only their own
    // part's block.
    for (std::size_t p = 0; p < parts.size(); ++p)
        if (textBytes[p])
            textRoom[p] = m_texts.Allocate(textBytes[p]);
    for (std::size_t p = 0; p < parts.size(); ++p)
        base[p + 1] += base[p];
    // The entry of each part's feature here: new ones numbered first.
    std::vector<std::vector<FeatureId>> ids(parts.size());
    // A pass of its own: a repeat looks up the id of a feature in another part, which must be
    // numbered by then.
    ForRanges(parts.size(), 1, threads, [&](std::size_t first, std::size_t last) {
        for (std::size_t p = first; p < last; ++p) {
            ids[p].assign(parts[p].size(), kNone);
            auto next = static_cast<FeatureId>(base[p]);
            for (FeatureId k = 0; k < parts[p].size(); ++k)
                if (isNew(p, k))
                    ids[p][k] = next++;
        }
    });
    // Room grows by half at least: the index takes over parts several times.
    // Only the entries made now are made ready on the threads: room made
    // ready ahead would take memory it may never use.
    if (base.back() > m_features.capacity())
        ReserveLarge(m_features, std::max(base.back(), m_features.size() + m_features.size() / 2), 1);
    PrepareLargeArray(m_features.data() + m_features.size(), (base.back() - m_features.size()) * sizeof(ExtractedFeature),
                      threads);
    // Both arrays get their final size here, so that each thread can write the entries of its
    // parts without moving the others'.
    m_features.resize(base.back());
    m_hashes.resize(base.back());
    std::vector<std::vector<FeatureId>> madeGlobal(parts.size());
    std::vector<std::vector<FeatureId>> movedFar(parts.size()); // new entries holding a part's far places
    ForRanges(parts.size(), 1, threads, [&](std::size_t first, std::size_t last) {
        for (std::size_t p = first; p < last; ++p) {
            for (FeatureId k = 0; k < parts[p].size(); ++k) {
                const FirstOf& f = firsts[p][k];
                ExtractedFeature& feature = parts[p].m_features[k];
                if (isNew(p, k)) {
                    m_hashes[ids[p][k]] = parts[p].m_hashes[k];
                    // The pointer has to be turned to the copy before the entry moves, since the
                    // part's own text store is destroyed in AppendPlaces.
                    if (feature.m_textSize) {
                        std::memcpy(textRoom[p], feature.m_text, feature.m_textSize);
                        feature.m_text = textRoom[p];
                        textRoom[p] += feature.m_textSize;
                    }
                    m_features[ids[p][k]] = std::move(feature);
                    feature.at.clear(); // moved: its places are in already
                    // The moved entry still carries the part's list number, which is translated
                    // below on one thread because m_far grows. Clearing it in the part keeps
                    // AppendPlaces from adding the same places again.
                    if (feature.far) {
                        movedFar[p].push_back(ids[p][k]);
                        feature.far = 0;
                    }
                    continue;
                }
                ids[p][k] = f.here ? f.id : ids[f.part][f.id];
                // Only noted here: several parts can have the same feature, and their threads
                // would write to one entry.
                if (feature.global)
                    madeGlobal[p].push_back(ids[p][k]);
            }
            // Only the parts' places are read from here on.
            std::vector<FeatureId>().swap(parts[p].m_table);
            std::vector<std::uint64_t>().swap(parts[p].m_hashes);
            for (auto& kind : parts[p].m_byKind)
                std::vector<FeatureId>().swap(kind);
        }
    });
    // Frees the memory before the places are joined. isNew reads `firsts`, so it can't be called
    // from here on.
    decltype(firsts)().swap(firsts);
    for (std::size_t p = 0; p < parts.size(); ++p) {
        for (FeatureId id : madeGlobal[p])
            m_features[id].global = true;
        for (FeatureId id : movedFar[p]) {
            m_far.push_back(std::move(parts[p].m_far[m_features[id].far - 1]));
            m_features[id].far = static_cast<std::uint32_t>(m_far.size());
        }
        unreadableInstructions += parts[p].unreadableInstructions;
    }
    // A larger table is rebuilt with all entries; otherwise only the new ones are placed, which
    // FindFirsts has shown to be absent and distinct, as Place requires.
    const std::size_t slots = SlotsFor(m_features.size());
    if (slots > m_table.size())
        Rehash(slots); // with the new entries
    else
        for (std::size_t id = base.front(); id < m_features.size(); ++id)
            Place(static_cast<FeatureId>(id), m_table);
    // Going by ascending id keeps each kind's list in the order Intern would have given it.
    for (std::size_t id = base.front(); id < m_features.size(); ++id)
        m_byKind[static_cast<int>(m_features[id].kind)].push_back(static_cast<FeatureId>(id));
    AppendPlaces(parts, ids, threads);
}

// Adds the parts' places to the entries that `ids` names, then empties the parts. Each id must be
// a valid entry here. The near places are grouped by entry first, so that each entry's list is
// changed by one thread only.
void FeatureIndex::AppendPlaces(std::vector<FeatureIndex>& parts, const std::vector<std::vector<FeatureId>>& ids,
                                int threads)
{
    // For each entry, the part features whose places it takes, in part order.
    std::vector<std::size_t> first(m_features.size() + 1);
    // Counting and summing give each entry its range of `sources`, [first[id], first[id + 1]).
    // Filling them by ascending part then keeps the places in part order.
    for (const auto& part : ids)
        for (FeatureId id : part)
            ++first[id + 1];
    for (std::size_t id = 0; id < m_features.size(); ++id)
        first[id + 1] += first[id];
    std::vector<std::pair<std::uint32_t, FeatureId>> sources(first.back()); // part, feature of the part
    {
        std::vector<std::size_t> next(first.begin(), first.end() - 1);
        for (std::size_t p = 0; p < ids.size(); ++p)
            for (FeatureId k = 0; k < ids[p].size(); ++k)
                sources[next[ids[p][k]]++] = {static_cast<std::uint32_t>(p), k};
    }
    ForRanges(m_features.size(), 1024, threads, [&](std::size_t from, std::size_t to) {
        for (std::size_t id = from; id < to; ++id) {
            if (first[id] == first[id + 1])
                continue;
            PlaceList& at = m_features[id].at;
            // The exact total is reserved at once instead of growing by doubling. A new entry's
            // own source adds nothing here, as its places came along with the move and its list
            // was cleared.
            std::size_t total = at.size();
            for (std::size_t s = first[id]; s < first[id + 1]; ++s)
                total += parts[sources[s].first].m_features[sources[s].second].at.size();
            at.reserve(total);
            for (std::size_t s = first[id]; s < first[id + 1]; ++s) {
                auto& more = parts[sources[s].first].m_features[sources[s].second].at;
                at.Append(more.begin(), more.end());
                // Released at once: the parts and the index would otherwise
                // hold every place twice until the end.
                more = PlaceList();
            }
        }
    });
    // The far places, in part order too (a feature is once in a part).
    for (std::size_t p = 0; p < parts.size(); ++p) {
        if (parts[p].m_far.empty())
            continue;
        for (FeatureId k = 0; k < parts[p].m_features.size(); ++k)
            if (const std::uint32_t far = parts[p].m_features[k].far)
                for (Address a : parts[p].m_far[far - 1])
                    AddFar(ids[p][k], a);
    }
    // Freeing the parts' memory is shared out over the threads too.
    ForRanges(parts.size(), 1, threads, [&](std::size_t from, std::size_t to) {
        for (std::size_t p = from; p < to; ++p)
            parts[p] = FeatureIndex();
    });
}

// Sorts the places of all entries. Count and Collect search them by halving, so this has to run
// after the last place is added, or FinishOne for an entry that gets places later.
void FeatureIndex::Finish(int threads)
{
    // Places mostly come in ascending order already.
    ForRanges(m_features.size(), 4096, threads, [&](std::size_t first, std::size_t last) {
        for (std::size_t id = first; id < last; ++id) {
            auto& at = m_features[id].at;
            if (!std::is_sorted(at.begin(), at.end()))
                std::sort(at.begin(), at.end());
            // Lists that grew by doubling hold up to as much room again,
            // kept for as long as the index lives.
            if (at.size() >= 16 && at.capacity() - at.size() > at.size() / 4)
                at.shrink_to_fit();
        }
    });
    for (auto& far : m_far)
        std::sort(far.begin(), far.end());
}

// Sorts one entry's places as Finish does, without going through the others and without giving
// back spare room.
void FeatureIndex::FinishOne(FeatureId id)
{
    std::sort(m_features[id].at.begin(), m_features[id].at.end());
    if (m_features[id].far)
        std::sort(m_far[m_features[id].far - 1].begin(), m_far[m_features[id].far - 1].end());
}

namespace {

bool Below(std::uint32_t place, Address a)
{
    // The place is widened for the comparison. Narrowing the address instead would cut off its
    // high bits and let a far address match a near place.
    return place < a;
}

} // namespace

// The number of places in the half-open extent, repeats included. The lists must be sorted and the
// extent's start must not lie after its end.
std::size_t FeatureIndex::Count(FeatureId id, const Extent& extent) const
{
    const ExtractedFeature& f = m_features[id];
    const auto& at = f.at;
    const auto& far = Far(f);
    if (f.global)
        return 1;
    // The whole range is answered from the sizes, which also counts places at kNoAddress: the
    // search below would leave them out, as an extent's end is exclusive.
    if (extent.start == 0 && extent.end == kNoAddress)
        return at.size() + far.size();
    // Positions in the near places followed by the far ones.
    auto position = [&](Address a) {
        return static_cast<std::size_t>(std::lower_bound(at.begin(), at.end(), a, Below) - at.begin()) +
               static_cast<std::size_t>(std::lower_bound(far.begin(), far.end(), a) - far.begin());
    };
    // For near places 0x10, 0x20, 0x30 and the extent [0x10, 0x30), the positions are 2 and 0, so
    // 2 places are in it.
    return position(extent.end) - position(extent.start);
}

// Appends to `out` without clearing it, near places first and then far ones. The `global` mark
// isn't looked at, so such an entry gives only the places it really holds.
void FeatureIndex::Collect(FeatureId id, const Extent& extent, std::vector<Address>& out) const
{
    const ExtractedFeature& f = m_features[id];
    const auto& at = f.at;
    auto first = std::lower_bound(at.begin(), at.end(), extent.start, Below);
    auto last = std::lower_bound(first, at.end(), extent.end, Below);
    out.insert(out.end(), first, last);
    if (!f.far)
        return;
    const auto& far = Far(f);
    auto from = std::lower_bound(far.begin(), far.end(), extent.start);
    auto to = std::lower_bound(from, far.end(), extent.end);
    for (auto it = from; it != to; ++it)
        if (*it != kNoAddress)
            out.push_back(*it);
}

// Counts the places held, also for a global entry, for which Count would say 1.
std::size_t FeatureIndex::PlaceCount(FeatureId id) const
{
    return m_features[id].at.size() + Far(m_features[id]).size();
}

// A copy in the order held, near places before far ones; each of the two groups is ascending only
// once it has been sorted.
std::vector<Address> FeatureIndex::Places(FeatureId id) const
{
    const ExtractedFeature& f = m_features[id];
    std::vector<Address> out(f.at.begin(), f.at.end());
    const auto& far = Far(f);
    out.insert(out.end(), far.begin(), far.end());
    return out;
}

// One extent that doesn't fit 32 bits makes the whole list wide: the two forms are not mixed, so
// an index means the same in either.
Extents::Extents(std::vector<Extent> extents)
{
    if (!std::all_of(extents.begin(), extents.end(), Fits)) {
        m_owned = std::move(extents);
        m_wide = true;
        return;
    }
    m_narrow.reserve(extents.size());
    for (const Extent& e : extents)
        m_narrow.push_back({static_cast<std::uint32_t>(e.start), static_cast<std::uint32_t>(e.end)});
}

// The first extent that doesn't fit moves all earlier ones to the wide form, in the same order.
// The list then stays wide, even if later extents would fit.
void Extents::push_back(const Extent& e)
{
    if (!m_wide && !Fits(e)) {
        m_owned.reserve(m_narrow.size() + 1);
        for (const NarrowExtent& n : m_narrow)
            m_owned.push_back({n.start, n.end});
        std::vector<NarrowExtent>().swap(m_narrow);
        m_wide = true;
    }
    if (m_wide)
        m_owned.push_back(e);
    else
        m_narrow.push_back({static_cast<std::uint32_t>(e.start), static_cast<std::uint32_t>(e.end)});
}

// The instances are the instructions that `code` picks from the list; an empty `code` stands for
// all of them. The count is read from the members because the parameters have been moved from, so
// m_count must stay declared after m_list and m_code.
Extents::Extents(std::shared_ptr<const InstructionList> list, std::vector<std::uint32_t> code)
    : m_list(std::move(list)), m_code(std::move(code)), m_count(m_code.empty() ? m_list->size() : m_code.size())
{
}

// The first instance starting at `a` or after, or size() if there is none. The instances must be
// in ascending order of start. With starts 10, 20, 30 and `a` = 20, it gives 1.
std::size_t Extents::LowerBound(Address a) const
{
    std::size_t first = 0, count = size();
    while (count > 0) {
        const std::size_t half = count / 2;
        if (StartOf(first + half) < a) {
            first += half + 1;
            count -= half + 1;
        } else {
            count = half;
        }
    }
    return first;
}

// Like LowerBound, but passes over instances starting exactly at `a`, and looks only at `count`
// instances from `first` on. With starts 10, 20, 30 and `a` = 20, it gives 2; if none starts
// later, it gives first + count.
std::size_t Extents::FirstAfter(Address a, std::size_t first, std::size_t count) const
{
    while (count > 0) {
        const std::size_t half = count / 2;
        if (StartOf(first + half) <= a) {
            first += half + 1;
            count -= half + 1;
        } else {
            count = half;
        }
    }
    return first;
}

std::size_t Extents::Find(Address a) const
{
    // The last instance starting at `a` or before.
    const std::size_t first = FirstAfter(a, 0, size());
    if (first == 0)
        return npos;
    // Ends are exclusive, so an address in a gap between instances, or at the end of the last one,
    // gives npos. Only the last start at or before `a` is checked, not an earlier instance that
    // might reach further.
    return a < (*this)[first - 1].end ? first - 1 : npos;
}

// Gives the same answer as Find, but searches outwards from the instance `from`, which is quick
// when addresses are asked for in ascending order. A hint past the end or after `a` falls back to
// the full search.
std::size_t Extents::FindFrom(Address a, std::size_t from) const
{
    const std::size_t n = size();
    if (from >= n || StartOf(from) > a)
        return Find(a);
    // [low, high): the first instance starting after `a` is in there.
    std::size_t low = from + 1, step = 1, high = low;
    // Steps double until an instance starts after `a`. From 0 with `a` in instance 5 of 10, `high`
    // goes 1, 2, 4, 8 and `low` ends at 5, so only instances 5 to 7 are left to search. If none of
    // them starts after `a`, the result is `high` itself.
    while (high < n && StartOf(high) <= a) {
        low = high + 1;
        high = std::min(n, high + step);
        step *= 2;
    }
    const std::size_t first = FirstAfter(a, low, high > low ? high - low : 0);
    // No check for 0 is needed: the instance `from` starts at or before `a`, so `first` is at
    // least from + 1.
    return a < (*this)[first - 1].end ? first - 1 : npos;
}

} // namespace zefra::capa
