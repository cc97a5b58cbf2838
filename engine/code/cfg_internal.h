// The control-flow analysis' own parts ('CFG', engine internal): what code
// discovery (cfg_discovery.cpp, its sweeps in cfg_sweeps.cpp), the making
// of blocks and edges (cfg_blocks.cpp) and the component itself (cfg.cpp)
// share. Nothing outside these files includes it.
#pragma once

#include "engine/code/cfg.h"
#include "engine/code/codecontext.h"
#include "engine/core/mapping.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <set>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace zefra {

class File;

namespace cfgbuild {

constexpr std::uint64_t kNone = ~std::uint64_t{0};

// The instructions are listed in slices of this many bytes of a region.
constexpr std::size_t kListSlice = std::size_t{1} << 20;

// What the decoding made of each byte of a code region: the low two bits
// say whether an instruction starts there, covers it or failed to decode
// there; LEADER marks where a block must begin; THUMB marks an instruction
// decoded in the Thumb state (32-bit ARM), CONDITIONAL one inside a Thumb
// "it" block (its IT state kept aside); TABLE marks the bytes of a jump
// table. GUESSED marks an instruction decoded while following a sweep's
// guess, SWEPT the place a sweep guessed while nothing else reaches it: code
// reached by flow takes its bytes.
enum ByteState : std::uint8_t {
    UNKNOWN = 0, START = 1, INSIDE = 2, FAILED = 3, KIND = 3, LEADER = 4, THUMB = 8, CONDITIONAL = 16, TABLE = 32,
    SWEPT = 64, GUESSED = 128
};

// The bytes of one region the analysis may decode, read once.
struct CodeRegion {
    Address start = 0;
    std::uint64_t va = 0;            // virtual address of start (kNone: none)
    std::span<const std::uint8_t> bytes; // the region's file bytes, in place
    std::vector<std::uint8_t> state; // per byte: a ByteState
    // x86: the summary of each instruction the walk decoded (see
    // Discovery::Remember), per kListSlice bytes of the region, so that the
    // list of instructions is made without decoding them again: the lists
    // of each slice, the first one the walk's own, then those of walks that
    // ran side by side (in no order).
    std::vector<std::vector<std::vector<std::uint64_t>>> found;
    bool executable = false;
    std::uint8_t Kind(Address ea) const { return state[ea - start] & KIND; }
    // The state of the byte at offset at, for walks that run side by side
    // (Discovery::Flush): every change a walk makes is one atomic step.
    std::atomic_ref<std::uint8_t> Shared(std::size_t at) { return std::atomic_ref<std::uint8_t>(state[at]); }
};

// Where the walk goes next: an address and, for 32-bit ARM, its
// instruction set.
struct Place {
    Address ea = kNone;
    bool thumb = false;
};

// What one walk of several running side by side finds besides the states
// of the bytes (which they share), kept apart and taken in once they are
// all done.
struct WalkLog {
    std::vector<Place> queue;     // places still to walk
    std::vector<Address> callees; // call targets (Discovery::AddCallee)
    std::vector<Address> failures, outerFailures, outerLeaders, coderefs, pendingJumps;
    // x86: the summaries of the instructions decoded, per region and slice
    // as CodeRegion::found keeps them.
    std::vector<std::vector<std::vector<std::uint64_t>>> found;
};

// Code discovery: walks the code from the places the file states (the
// seeds) and from the sweeps' guesses, recording per byte what it found;
// then lists the instructions found. The walk is cfg_discovery.cpp, the
// sweeps cfg_sweeps.cpp.
class Discovery {
public:
    // threads: how many may make its arrays ready.
    Discovery(const CodeContext& context, const MappingAnnotation& mapping, const File& file, int threads);

    CodeRegion* RegionOf(Address ea)
    {
        auto it = std::upper_bound(m_regions.begin(), m_regions.end(), ea,
                                   [](Address a, const CodeRegion& r) { return a < r.start; });
        if (it == m_regions.begin())
            return nullptr;
        --it;
        return ea - it->start < it->bytes.size() ? &*it : nullptr;
    }
    bool IsCode(Address ea) { return RegionOf(ea) != nullptr; }

    // 32-bit ARM: the state of a place the file or the code names without
    // saying (the architecture's own); elsewhere always false.
    bool DefaultThumb() const { return m_arm && m_context.IsThumb(); }
    // A place from an address of the file: on 32-bit ARM the low bit of a
    // code address selects the Thumb state.
    Place PlaceOf(Address ea) const
    {
        if (!m_arm || ea == kNone)
            return {ea, DefaultThumb()};
        return {ea & ~Address{1}, (ea & 1) != 0};
    }

    const CodeContext& ContextOf(bool thumb) const { return *m_context.ForThumb(thumb); }

    bool DecodeIn(const CodeRegion& r, Address ea, DecodedInstruction& d, const CodeContext& context,
                  std::uint8_t itState = 0) const
    {
        const std::size_t at = static_cast<std::size_t>(ea - r.start);
        const std::size_t n = std::min<std::size_t>(r.bytes.size() - at, context.GetMaxLength());
        const std::uint64_t va = r.va == kNone ? kNone : r.va + at;
        return context.Decode(r.bytes.data() + at, n, va, d, itState) && d.length > 0;
    }
    // Decodes the instruction the walk found at ea, in its instruction set
    // and with what the walk learnt about it (the Thumb "it" block it is in).
    bool DecodeFound(const CodeRegion& r, Address ea, DecodedInstruction& d, const CodeContext** used = nullptr) const
    {
        const std::uint8_t s = r.state[ea - r.start];
        const CodeContext& context = ContextOf((s & THUMB) != 0);
        if (used)
            *used = &context;
        std::uint8_t itState = 0;
        if (s & CONDITIONAL) {
            auto it = m_itStates.find(ea);
            itState = it != m_itStates.end() ? it->second : 0;
        }
        return DecodeIn(r, ea, d, context, itState);
    }
    bool DecodeAt(Address ea, DecodedInstruction& d)
    {
        const CodeRegion* r = RegionOf(ea);
        return r && DecodeFound(*r, ea, d);
    }

    Address MapVa(std::uint64_t va) const
    {
        if (va == kNone)
            return kNone;
        if (!m_fastVa)
            return m_context.Va2Ea(va);
        auto it = std::upper_bound(m_vaRanges.begin(), m_vaRanges.end(), va,
                                   [](std::uint64_t v, const VaRange& x) { return v < x.va; });
        if (it == m_vaRanges.begin())
            return kNone;
        --it;
        return va - it->va < it->size ? it->start + (va - it->va) : kNone;
    }

    // A block begins at ea (log: the walk's own, when walks run side by
    // side).
    void MarkLeader(Address ea, WalkLog* log = nullptr)
    {
        if (CodeRegion* r = RegionOf(ea)) {
            const std::uint8_t old =
                r->Shared(static_cast<std::size_t>(ea - r->start)).fetch_or(LEADER, std::memory_order_relaxed);
            if (m_speculative && !(old & LEADER))
                m_guessLeaders.push_back(ea);
        } else if (log)
            log->outerLeaders.push_back(ea);
        else
            m_outerLeaders.insert(ea);
    }
    bool IsLeader(Address ea)
    {
        if (CodeRegion* r = RegionOf(ea))
            return r->state[ea - r->start] & LEADER;
        return m_outerLeaders.count(ea) != 0;
    }
    // Decoding failed at ea (or ea lies outside the code).
    bool IsFailure(Address ea)
    {
        if (CodeRegion* r = RegionOf(ea))
            return r->Kind(ea) == FAILED;
        return m_outerFailures.count(ea) != 0;
    }
    // Every place where decoding failed, sorted.
    std::vector<Address> GetFailures() const;

    // The function ranges the file states (unwinding records, symbol
    // sizes), by start. Set before the walk.
    void SetKnownRanges(std::vector<std::pair<Address, Address>> ranges);
    // Whether a known function range holds ea without starting there.
    bool InsideKnown(Address ea) const
    {
        auto it = std::lower_bound(m_known.begin(), m_known.end(), std::make_pair(ea, Address{0}));
        if (it == m_known.begin())
            return false;
        return m_knownReach[static_cast<std::size_t>(it - m_known.begin()) - 1] > ea;
    }
    // The end of the known range starting at ea (the longest), or kNone.
    Address KnownEnd(Address ea) const
    {
        auto it = std::lower_bound(m_known.begin(), m_known.end(), std::make_pair(ea, Address{0}));
        Address end = kNone;
        for (; it != m_known.end() && it->first == ea; ++it)
            end = end == kNone ? it->second : std::max(end, it->second);
        return end;
    }

    // Queues p as a function start found the way source says (a
    // CFG::FunctionStart::Source). named: what names the start (null, or a
    // note with an empty name: no name); the first name a start gets stays.
    void AddStart(Place p, std::uint8_t source, const NamedNote* named);

    // Code the file states without it being a function start (a part of a
    // function placed away from it).
    void AddCode(Place p);

    // The sweeps (cfg_sweeps.cpp), each walking what it guesses. Values in
    // operands that point at code:
    void CoderefSweep();
    // pointers stored in the file's data that point at code:
    void DatarefSweep(const File& file, unsigned pointerWidth, bool bigEndian);
    // what is left of the executable regions, where it looks like code
    // (scored: with the transition score).
    void LinearSweep(bool scored);

    // Walks everything queued, and the jump tables of what it found, until
    // nothing is left. The sweeps walk each guess on its own: on x86 what
    // one guess decoded may overlap itself (a jump into one of its own
    // instructions), never another's code. x86 code reached by flow is
    // walked on up to threads threads.
    void Flush(int threads = 1);

    // The instructions found, in address order, decoded on up to threads
    // threads.
    void Collect(InstructionList& list, int threads);

    // The function starts found, by address.
    std::map<Address, CFG::FunctionStart>& GetStarts() { return m_starts; }
    // The targets of each jump table, by the address of the jump reading it.
    const std::map<Address, std::vector<Address>>& GetTables() const { return m_tables; }
    bool HasDelaySlots() const { return m_delaySlots; }

private:
    // Follows the code from place until a transfer that does not fall
    // through, or code found before. log: what the walk finds goes there
    // rather than to the discovery (walks side by side, never a guess's).
    void Walk(Place place, WalkLog* log = nullptr);
    // The queue walked side by side, round after round, on up to threads
    // threads; then what the walks found is taken in (TakeIn).
    void WalkSideBySide(int threads);
    void TakeIn(std::vector<WalkLog>& logs);
    void Queue(Place p, WalkLog* log)
    {
        if (log)
            log->queue.push_back(p);
        else
            m_queue.push_back(p);
    }

    // Whether a run of code starting at ea looks like code: it decodes up to
    // a block end without invalid or privileged instructions or zero fill,
    // and (with the transition score) its instruction types follow each
    // other plausibly.
    bool LooksLikeCode(Address ea, bool thumb, bool scored);
    // Hand-weighted plausibility of one instruction type following another.
    static int TransitionScore(std::uint8_t from, std::uint8_t to);
    // A place a sweep guesses to be code: a function start outside the
    // functions the file states, the rest of a stated function inside one.
    // Walked by the next Flush.
    void Guess(Place p, std::uint8_t source);
    // Guesses code in [from, to) of a region where nothing was found; freed
    // (from, to, thumb) is told the bytes below a guess that its code took
    // from guesses before.
    template <class Freed>
    void SweepSpan(CodeRegion& r, std::size_t from, std::size_t to, bool thumb, bool scored, Freed&& freed);
    // 32-bit ARM: whether the words from the region's byte at (4-aligned)
    // read as ARM-state instructions by their condition fields.
    bool LooksLikeArmWords(const CodeRegion& r, std::size_t at);
    // Whether ea lies inside the place a sweep guessed.
    bool InsideSwept(const CodeRegion& r, Address ea) const;
    // x86 and s390 (instructions of more than one length): whether ea lies
    // inside an instruction of the stream that the code found before it
    // (up to 4096 bytes back) starts, decoded on through what nothing
    // reached: a guess there starts inside code.
    bool InsideStream(const CodeRegion& r, Address ea);
    // Undoes the guess walked last, which landed inside or across code found
    // before (m_guessConflict): its instructions, the failures, block starts
    // and function starts it made.
    void DropGuess();
    // Whether the straight run of instructions from ea (up to a transfer
    // that does not fall through, or the code found before that it joins)
    // lands inside or across an instruction found before, fails to decode
    // or decodes zero fill: code does not run that way.
    bool RunLandsInside(const CodeRegion& r, Address ea) const;
    // x86: whether ea lies past nothing but prefixes of the instruction at
    // start (a branch over a "lock").
    bool SkipsPrefixes(const CodeRegion& r, Address start, Address ea) const;

    // The start of the instruction covering ea (inside it), or kNone.
    Address CoveringStart(const CodeRegion& r, Address ea) const
    {
        const unsigned maxLength = m_context.GetMaxLength();
        for (unsigned back = 1; back < maxLength && back <= ea - r.start; ++back)
            if (r.Kind(ea - back) == START)
                return ea - back;
        return kNone;
    }

    // Sets the kind of the byte at offset at (with the other marks of
    // marks) unless an instruction was found there or decoding failed
    // there already; whether it did.
    static bool Claim(CodeRegion& r, std::size_t at, std::uint8_t marks);
    // Marks the bytes after at that an instruction of length bytes covers
    // and nothing else claimed.
    static void Cover(CodeRegion& r, std::size_t at, std::size_t length);

    // The length of the instruction found at ea.
    std::size_t LengthAt(const CodeRegion& r, Address ea) const;

    // Drops the instruction at ea, which only a sweep vouched for, for code
    // reached by flow that overlaps it, and the run after it that nothing
    // else reached (guessed instructions up to a block start): their bytes
    // are free again for the flow and the linear sweep, and the function
    // start the guess made goes.
    void Evict(CodeRegion& r, Address ea);

    // x86: keeps the summary of the instruction the walk just decoded at ea
    // for Collect (decoding is the walk's main cost: done once).
    void Remember(CodeRegion& r, Address ea, const DecodedInstruction& d, WalkLog* log = nullptr)
    {
        if (!m_x86)
            return;
        const std::size_t at = static_cast<std::size_t>(ea - r.start);
        const std::uint64_t summary = PackSummary(at % kListSlice, d);
        if (log)
            log->found[static_cast<std::size_t>(&r - m_regions.data())][at / kListSlice].push_back(summary);
        else
            r.found[at / kListSlice].front().push_back(summary);
    }
    static std::uint64_t PackSummary(std::size_t offset, const DecodedInstruction& d);

    // Decodes the delay slot at ea; the address after it.
    Address DecodeSlot(Address ea, const CodeContext& context, bool thumb);

    // A call target: a function start, unless the file's function ranges
    // put it inside another function (a call to a label of its own code).
    void AddCallee(Place p);

    // The straight run of instructions ending with the indirect jump at ea
    // (each falling through to the next), at most 32 of them.
    std::vector<RunInstruction> RunBefore(Address ea);

    // Reads the table of the indirect jump at jump and queues its targets.
    void ReadJumpTable(Address jump);

    const CodeContext& m_context;
    const MappingAnnotation& m_mapping;
    struct VaRange {
        std::uint64_t va, size;
        Address start;
    };
    bool m_arm = false;
    bool m_x86 = false;
    bool m_s390 = false;
    bool m_speculative = false; // the walk follows a sweep's guess
    bool m_delaySlots = false;  // a transfer with a delay slot was found
    std::uint64_t m_gotVa = 0;
    std::vector<CodeRegion> m_regions;
    std::vector<VaRange> m_vaRanges; // every region with an address, by address
    bool m_fastVa = false;           // no two of them overlap
    std::uint64_t m_minVa = kNone, m_maxVa = 0; // virtual addresses the code regions cover
    std::deque<Place> m_queue;
    std::vector<Address> m_coderefs;     // candidates of the code-reference sweep
    bool m_coderefsTaken = false;        // the sweep took them: no more are kept
    std::vector<Address> m_failures;     // inside the code regions
    std::set<Address> m_outerLeaders;    // block starts outside the code regions
    std::set<Address> m_outerFailures;   // branches out of the code regions
    std::map<Address, CFG::FunctionStart> m_starts;
    std::vector<std::pair<Address, Address>> m_known; // function ranges the file states, by start
    std::vector<Address> m_knownReach;                // the furthest end of m_known[0..i]
    std::vector<Address> m_pendingJumps;              // indirect jumps whose tables are not read yet
    std::unordered_set<Address> m_guessed;            // instructions the current guesses decoded
    bool m_guessConflict = false;                     // the current guess ran into code found before
    std::vector<Address> m_guessStarts;               // function starts it added,
    std::vector<Address> m_guessLeaders;              // the block starts it marked
    std::size_t m_guessFailures = 0;                  // the failures before it (m_failures' size),
    // and the "it" states it gave instructions found before (with the state
    // each had, 0 for none)
    std::vector<std::pair<Address, std::uint8_t>> m_guessItStates;
    std::unordered_map<Address, std::uint8_t> m_itStates; // Thumb: the IT state of each CONDITIONAL instruction
    Address m_sweptStart = kNone;                     // the place a sweep guessed last
    struct Stream {
        const CodeRegion* region = nullptr;
        std::size_t from = 0, pos = 0; // where InsideStream's stream began, its last instruction
    } m_stream;
    Address m_joined = kNone;                         // the code found before that LooksLikeCode's run joined
    Address m_freed = kNone;                          // the bytes dropped since the guess: first,
    Address m_freedEnd = 0;                           // end,
    bool m_freedThumb = false;                        // and the instruction set of the first
    std::map<Address, std::vector<Address>> m_tables; // jump -> the targets of its table
};

// ---- blocks and edges (cfg_blocks.cpp) ----------------------------------------

// A block made of a run of found instructions, by index in the list: its
// index in the block array, its last instruction and the instruction that
// transfers control (the one before a delay slot). Millions of them while
// the edges are made: indexes of 32 bits (FindBlocks and MakeBlocks refuse
// more instructions or blocks than they count).
struct MadeBlock {
    std::uint32_t at;
    std::uint32_t last;
    std::uint32_t transfer;
};
constexpr std::size_t kMaxMadeIndex = 0xFFFFFFFFu;

// A try block's range and where one of its handlers goes.
struct TryEdge {
    Address start, end, target;
};

// The start of every block in one compact array, for the many lookups (the
// blocks' own array is sparser for the cache).
class BlockStarts {
public:
    static constexpr std::size_t npos = ~std::size_t{0};
    BlockStarts(const CFG::Map::Storage& blocks, int workers);
    // The index of the block starting at a, or npos.
    std::size_t Find(Address a) const
    {
        auto it = std::lower_bound(m_starts.begin(), m_starts.end(), a);
        return it != m_starts.end() && *it == a ? static_cast<std::size_t>(it - m_starts.begin()) : npos;
    }

private:
    std::vector<Address> m_starts;
};

// The runs of found instructions between leaders, in address order.
std::vector<MadeBlock> FindBlocks(const InstructionList& found, Discovery& discovery, int workers);
// The places decoding failed that a branch reaches outside the made blocks.
std::vector<Address> ErrorBlockStarts(const InstructionList& found, const std::vector<MadeBlock>& made,
                                      Discovery& discovery);
// Fills the block array with the made blocks and one-byte error blocks.
void MakeBlocks(CFG::Map::Storage& blocks, std::vector<MadeBlock>& made, std::vector<Address> failed,
                const InstructionList& found, Discovery& discovery, int workers);
// (made block, handler target) of the made blocks that overlap a try block.
std::vector<std::pair<std::size_t, Address>> RaisingBlocks(const std::vector<TryEdge>& tries,
                                                           const std::vector<MadeBlock>& made,
                                                           const CFG::Map::Storage& blocks);
// Makes the edges of every block in one table, each block's lists a run of
// it: narrow when every address fits in 32 bits (edges is then emptied),
// else edges.
void LinkBlocks(std::vector<BasicBlock::Edge>& edges, std::vector<BasicBlock::NarrowEdge>& narrow,
                CFG::Map::Storage& blocks, const std::vector<MadeBlock>& made, const InstructionList& found, Discovery& discovery, const BlockStarts& starts,
                const std::vector<std::pair<std::size_t, Address>>& raising, int threads, int workers);

} // namespace cfgbuild

} // namespace zefra
