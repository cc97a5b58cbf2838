// The features of one file that capability rules look at (engine internal),
// extracted from the engine's own analyses, and the places they were found.
//
// Every distinct feature (kind, value, the scope it belongs to) is one entry
// with the sorted list of the analysis addresses where it occurs. Places
// below 4 GiB (all of them, in files of ordinary size) take 32 bits each;
// the others are kept apart, in a list of the index. A feature
// is seen by its own scope and by every wider one: what an instruction
// shows, its block, its function and the file show too; imports, exports,
// sections and the strings of the file belong to the file only. os, arch
// and format hold everywhere and have no place.
#pragma once

#include "engine/capa/rules.h"
#include "engine/code/instruction.h"
#include "engine/core/annotation.h"
#include "engine/core/indexediterator.h"

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace zefra {
class Analysis;
}

namespace zefra::capa {

using FeatureId = std::uint32_t;

// The places of one feature below kFarPlace, read as a vector is. Most
// features are found once (a string of the file, a number used once): one
// place is held in the list itself, more in an array of their own; 16
// bytes a list, where a vector takes 24 and an allocation for each.
class PlaceList {
public:
    PlaceList() = default;
    PlaceList(const PlaceList& other) { Append(other.begin(), other.end()); }
    PlaceList(PlaceList&& other) noexcept : m_store(other.m_store), m_size(other.m_size), m_capacity(other.m_capacity)
    {
        other.m_capacity = 1;
        other.m_size = 0;
    }
    PlaceList& operator=(const PlaceList& other)
    {
        if (this != &other) {
            clear();
            Append(other.begin(), other.end());
        }
        return *this;
    }
    PlaceList& operator=(PlaceList&& other) noexcept
    {
        if (this != &other) {
            Free();
            m_store = other.m_store;
            m_size = other.m_size;
            m_capacity = other.m_capacity;
            other.m_capacity = 1;
            other.m_size = 0;
        }
        return *this;
    }
    ~PlaceList() { Free(); }

    std::size_t size() const { return m_size; }
    bool empty() const { return m_size == 0; }
    std::size_t capacity() const { return m_capacity; }
    const std::uint32_t* begin() const { return Data(); }
    const std::uint32_t* end() const { return Data() + m_size; }
    std::uint32_t* begin() { return Data(); }
    std::uint32_t* end() { return Data() + m_size; }

    void push_back(std::uint32_t place)
    {
        if (m_size == m_capacity)
            Reallocate(std::max<std::size_t>(2 * std::size_t{m_capacity}, 4));
        Data()[m_size++] = place;
    }
    // Appends the places [first, last).
    void Append(const std::uint32_t* first, const std::uint32_t* last);
    void reserve(std::size_t n)
    {
        if (n > m_capacity)
            Reallocate(n);
    }
    // Empty, keeping the room.
    void clear() { m_size = 0; }
    void shrink_to_fit()
    {
        if (m_size < m_capacity)
            Reallocate(m_size);
    }

private:
    bool OnHeap() const { return m_capacity > 1; }
    const std::uint32_t* Data() const { return OnHeap() ? m_store.many : &m_store.one; }
    std::uint32_t* Data() { return OnHeap() ? m_store.many : &m_store.one; }
    // Moves the places to room for `n` (at least the size; one is held
    // inline).
    void Reallocate(std::size_t n);
    void Free() noexcept
    {
        if (OnHeap())
            delete[] m_store.many;
        m_capacity = 1;
    }

    union Store {
        std::uint32_t one;
        std::uint32_t* many;
    } m_store{};
    std::uint32_t m_size = 0;
    std::uint32_t m_capacity = 1; // 1: the place inline
};

// The texts of an index's features, copied into blocks of their own: no
// allocation and no string header for each (hundreds of thousands of
// strings of a large file). A text keeps its place while the store lives.
class TextStore {
public:
    TextStore() = default;
    TextStore(TextStore&&) noexcept = default;
    TextStore& operator=(TextStore&&) noexcept = default;
    TextStore(const TextStore&) = delete;
    TextStore& operator=(const TextStore&) = delete;

    // A copy of text, held here.
    const char* Keep(std::string_view text);
    // Room for n bytes in a block of its own (n > 0).
    char* Allocate(std::size_t n);

private:
    std::vector<std::unique_ptr<char[]>> m_blocks;
    char* m_free = nullptr;
    std::size_t m_left = 0;
    std::size_t m_next = 4096; // the size of the next shared block
};

struct ExtractedFeature {
    FeatureKind kind = FeatureKind::API;
    Scope level = Scope::INSTRUCTION;
    bool global = false;      // holds everywhere, at no address
    std::uint8_t operand = 0;
    std::uint32_t far = 0;    // 1 + the index's list of its places from kFarPlace on; 0 for none
    std::uint64_t number = 0; // NUMBER, OFFSET, OPERAND_*
    PlaceList at;             // its places below kFarPlace; ascending once the index is finished
    // API .. FUNCTION_NAME, MATCH: the value; BYTES: the bytes. Held by the
    // index's text store.
    std::string_view Text() const { return {m_text, m_textSize}; }

private:
    friend class FeatureIndex;
    const char* m_text = "";
    std::uint32_t m_textSize = 0;
};

// Places from here on (kNoAddress among them) are not held in 32 bits.
constexpr Address kFarPlace = 0xFFFFFFFFull;

// [start, end) of one instruction, basic block or function.
struct Extent {
    Address start = 0;
    Address end = 0;
};

// The instances of one scope, ascending and not overlapping, by their
// position. Blocks and functions are held as extents, of 32-bit addresses
// while every one fits (8 bytes an extent, for millions of blocks); the
// instructions are read from the analysis's own list (millions of them: a
// copy of their extents would be the largest part of the scan's memory).
class Extents {
public:
    static constexpr std::size_t npos = ~std::size_t{0};

    Extents() = default;
    Extents(std::vector<Extent> extents);
    Extents(std::initializer_list<Extent> extents) : Extents(std::vector<Extent>(extents)) {}
    // The code items of the list (neither data nor empty): `code` holds
    // their positions in it, ascending, or is empty when every item is
    // code. Each ends where the next begins at the latest. The list is
    // kept alive with the extents.
    Extents(std::shared_ptr<const InstructionList> list, std::vector<std::uint32_t> code);

    void push_back(const Extent& e);
    std::size_t size() const { return m_list ? m_count : m_wide ? m_owned.size() : m_narrow.size(); }
    bool empty() const { return size() == 0; }

    Address StartOf(std::size_t i) const
    {
        if (m_list)
            return m_list->StartAt(Index(i));
        return m_wide ? m_owned[i].start : m_narrow[i].start;
    }
    Extent operator[](std::size_t i) const
    {
        if (!m_list) {
            if (m_wide)
                return m_owned[i];
            return {m_narrow[i].start, m_narrow[i].end};
        }
        const Instruction insn = (*m_list)[Index(i)];
        Extent e{insn.GetStart(), insn.GetEnd()};
        if (i + 1 < m_count)
            e.end = std::min(e.end, StartOf(i + 1));
        return e;
    }
    // The first instance starting at `a` or later (size() when none).
    std::size_t LowerBound(Address a) const;
    // The instance holding `a`, or npos.
    std::size_t Find(Address a) const;
    // The same, for an `a` that the instance `from` starts at or before
    // (ascending addresses looked up one after the other): searched from
    // there, in steps that double.
    std::size_t FindFrom(Address a, std::size_t from) const;

    using const_iterator = IndexedIterator<Extents, Extent>;
    const_iterator begin() const { return {this, 0}; }
    const_iterator end() const { return {this, size()}; }

private:
    // The first of the `count` instances from `first` on that starts after
    // `a` (first + count when none does).
    std::size_t FirstAfter(Address a, std::size_t first, std::size_t count) const;
    std::size_t Index(std::size_t i) const { return m_code.empty() ? i : m_code[i]; }

    struct NarrowExtent {
        std::uint32_t start;
        std::uint32_t end;
    };
    static bool Fits(const Extent& e) { return e.start <= 0xFFFFFFFFu && e.end <= 0xFFFFFFFFu; }
    std::vector<NarrowExtent> m_narrow; // while every extent fits in 32 bits
    std::vector<Extent> m_owned;        // once one does not
    bool m_wide = false;
    std::shared_ptr<const InstructionList> m_list;
    std::vector<std::uint32_t> m_code;
    std::size_t m_count = 0;
};

class FeatureIndex {
public:
    // The entry of a feature, made when it is new.
    FeatureId Intern(FeatureKind kind, Scope level, std::string_view text, std::uint64_t number = 0,
                     std::uint8_t operand = 0);
    void Add(FeatureId id, Address at)
    {
        if (at < kFarPlace)
            m_features[id].at.push_back(static_cast<std::uint32_t>(at));
        else
            AddFar(id, at);
    }
    void AddGlobal(FeatureKind kind, std::string_view text);
    // Room for this many entries in all: a bound (the strings of a file,
    // many of them alike), of which only the pages entries are made in
    // take memory.
    void Reserve(std::size_t entries);
    void MakeGlobal(FeatureId id) { m_features[id].global = true; }
    // The entry of a feature, or kNone.
    static constexpr FeatureId kNone = ~FeatureId{0};
    FeatureId Find(FeatureKind kind, Scope level, std::string_view text, std::uint64_t number = 0,
                   std::uint8_t operand = 0) const;
    // Takes over the features of parts extracted apart, in order, as if
    // each part's entries had been made and its places added here one
    // after the other: the entries new here are made in the order the
    // parts made them, and the places follow those already here. The
    // parts are left empty. The work is shared out over `threads`: the
    // parts' features are matched up by shares of their hashes, not one
    // feature after the other.
    void Absorb(std::vector<FeatureIndex>& parts, int threads);
    // Sorts the places of every feature (after extraction; shared out over
    // `threads`), or of one.
    void Finish(int threads = 1);
    void FinishOne(FeatureId id);

    const ExtractedFeature& Get(FeatureId id) const { return m_features[id]; }
    std::size_t size() const { return m_features.size(); }
    // Entries of a kind (all levels), in the order they were made.
    const std::vector<FeatureId>& OfKind(FeatureKind kind) const { return m_byKind[static_cast<int>(kind)]; }

    // Places of a feature inside [start, end).
    std::size_t Count(FeatureId id, const Extent& extent) const;
    void Collect(FeatureId id, const Extent& extent, std::vector<Address>& out) const;
    // Calls visit(a) for each place of a feature inside [start, end), in
    // the order they are held (ascending once finished), without a copy.
    template <class Visit>
    void VisitPlaces(FeatureId id, const Extent& extent, Visit&& visit) const
    {
        const ExtractedFeature& f = m_features[id];
        auto first = std::lower_bound(f.at.begin(), f.at.end(), extent.start,
                                      [](std::uint32_t place, Address a) { return place < a; });
        for (auto it = first; it != f.at.end() && *it < extent.end; ++it)
            visit(Address{*it});
        if (!f.far)
            return;
        const auto& far = Far(f);
        for (auto it = std::lower_bound(far.begin(), far.end(), extent.start); it != far.end() && *it < extent.end; ++it)
            if (*it != kNoAddress)
                visit(*it);
    }
    // All places of a feature, in the order they are held (ascending once
    // finished).
    std::size_t PlaceCount(FeatureId id) const;
    std::vector<Address> Places(FeatureId id) const;

    // The instances of each scope, ascending and not overlapping.
    Extents instructions, blocks, functions;
    // Width of the code in bits (32, 64; 0 unknown).
    unsigned bits = 0;
    // Statistics for the log.
    std::size_t unreadableInstructions = 0;
    // Distinct features found but not entered, as no rule reads them.
    std::size_t countedOnly = 0;

private:
    static std::uint64_t Hash(FeatureKind kind, Scope level, std::string_view text, std::uint64_t number,
                              std::uint8_t operand);
    // The slot of the table holding the feature, or the empty slot where it
    // would go.
    std::size_t Slot(std::uint64_t hash, FeatureKind kind, Scope level, std::string_view text, std::uint64_t number,
                     std::uint8_t operand) const;
    void Grow();
    void AddFar(FeatureId id, Address at);
    // The places from kFarPlace on of a feature (empty for most).
    const std::vector<Address>& Far(const ExtractedFeature& f) const;
    // Where each feature of the parts occurs first: an entry here already
    // (here, id), or the feature `id` of part `part`, itself when first.
    struct FirstOf {
        bool here = false;
        FeatureId id = kNone;
        std::uint32_t part = 0;
    };
    std::vector<std::vector<FirstOf>> FindFirsts(const std::vector<FeatureIndex>& parts, int threads) const;
    // Appends the places of the parts' features to their entries here
    // (`ids`), in part order, and empties the parts.
    void AppendPlaces(std::vector<FeatureIndex>& parts, const std::vector<std::vector<FeatureId>>& ids, int threads);
    // Rebuilds the table with this many slots (a power of two).
    void Rehash(std::size_t slots);
    // Puts an entry into the first free slot of its chain.
    void Place(FeatureId id, std::vector<FeatureId>& table) const;
    // The slots a table needs to hold this many entries at most half full.
    std::size_t SlotsFor(std::size_t entries) const;
    std::vector<ExtractedFeature> m_features;
    std::vector<std::vector<Address>> m_far; // the far places of entries, by their `far` - 1
    std::vector<std::uint64_t> m_hashes;     // of each entry
    // Open addressing: entries by hash, kNone where empty; a power of two
    // long, at most half full.
    std::vector<FeatureId> m_table;
    std::vector<FeatureId> m_byKind[static_cast<int>(FeatureKind::UNEXTRACTABLE) + 1];
    TextStore m_texts; // the entries' texts
};


// Instructions (or strings) one thread reads at a time.
constexpr std::size_t kInstructionsPerRun = 1 << 15;

// Extracts the features of the analysed file from its analyses ('FTYP',
// 'MAPP', 'SYMS', 'CFG', 'ASMB', 'FUNC', 'STR', and 'FLRT' when present).
// Missing analyses leave their features out; `notes` receives what the log
// should say about it. The code is read on up to `threads` threads, in
// runs of about `perRun` instructions that each begin a basic block, and
// the strings of the file in runs of `perRun`; the index is the same for
// every count of threads and every run length. Without `keepFileStrings`
// the strings of the file are counted (countedOnly) but not entered: for
// rules none of which reads strings (ReadsStrings).
std::unique_ptr<FeatureIndex> ExtractFeatures(Analysis& analysis, std::vector<std::string>& notes, int threads = 1,
                                              std::size_t perRun = kInstructionsPerRun, bool keepFileStrings = true);

} // namespace zefra::capa
