// 'CFG': code discovery and basic blocks; 'FUNC': functions; 'LOOP': loops.
#include "engine/code/cfg.h"

#include "engine/code/codecontext.h"
#include "engine/code/components.h"
#include "engine/code/unwind.h"
#include "engine/core/analysis.h"
#include "engine/core/field.h"
#include "engine/core/file.h"
#include "engine/core/filetype.h"
#include "engine/core/mapping.h"
#include "engine/core/scriptsnippet.h"
#include "engine/core/structure.h"
#include "engine/core/tasks.h"
#include "engine/core/user.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <functional>
#include <limits>
#include <memory>
#include <set>
#include <span>
#include <stdexcept>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

namespace zefra {

namespace {

constexpr std::uint64_t kNone = ~std::uint64_t{0};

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
    bool executable = false;
    std::uint8_t Kind(Address ea) const { return state[ea - start] & KIND; }
};

// The summary an Instruction keeps of a decoded instruction.
Instruction MakeInstruction(Address ea, const DecodedInstruction& d, const CodeContext* context)
{
    Instruction insn(ea, d.length, d.type);
    insn.flags = static_cast<std::uint8_t>((d.controlFlow ? Instruction::CONTROL_FLOW : 0) |
                                           (d.firstOperand != kNone ? Instruction::HAS_TARGET : 0));
    insn.SetTraits(d.traits, d.traitCount);
    insn.itState = d.itState;
    insn.context = context;
    return insn;
}

// Where the walk goes next: an address and, for 32-bit ARM, its
// instruction set.
struct Place {
    Address ea = kNone;
    bool thumb = false;
};

// Whether a function start is a sweep's guess.
bool IsGuess(std::uint8_t source)
{
    return source == CFG::FunctionStart::CODEREF || source == CFG::FunctionStart::DATAREF ||
           source == CFG::FunctionStart::SWEEP;
}

// How much a function start found one way tells: the lower, the better.
int Rank(std::uint8_t source)
{
    switch (source) {
    case CFG::FunctionStart::ENTRY: return 0;
    case CFG::FunctionStart::EXPORT: return 1;
    case CFG::FunctionStart::SYMBOL: return 2;
    case CFG::FunctionStart::USER: return 3;
    case CFG::FunctionStart::UNWIND: return 4;
    case CFG::FunctionStart::CALL: return 5;
    case CFG::FunctionStart::CODEREF: return 6;
    case CFG::FunctionStart::DATAREF: return 7;
    default: return 8;
    }
}

class Discovery {
public:
    Discovery(const CodeContext& context, const MappingAnnotation& mapping, const File& file)
        : m_context(context), m_mapping(mapping)
    {
        const int arch = context.GetArchitecture();
        m_arm = arch == ARCH_ARM || arch == ARCH_ARM_THUMB;
        m_x86 = arch == ARCH_X86 || arch == ARCH_AMD64;
        bool anyExecutable = false;
        for (const auto& [start, region] : mapping.GetElements())
            anyExecutable = anyExecutable || region.IsExecutable() || region.IsCode();
        for (const auto& [start, region] : mapping.GetElements()) {
            const bool exec = region.IsExecutable() || region.IsCode();
            if (anyExecutable && !exec)
                continue;
            if (region.GetFileSize() == 0)
                continue;
            CodeRegion r;
            r.start = start;
            r.executable = exec || !anyExecutable;
            // The bytes inside the file (a region may claim more).
            const std::uint64_t offset = region.GetOffset();
            const std::uint64_t count = offset < file.GetSize() ? std::min(region.GetFileSize(), file.GetSize() - offset) : 0;
            const std::uint8_t* bytes = count ? file.Read(offset, count) : nullptr;
            if (bytes)
                r.bytes = {bytes, static_cast<std::size_t>(count)};
            r.state.reserve(r.bytes.size());
            AdviseHugePages(r.state.data(), r.bytes.size());
            r.state.assign(r.bytes.size(), UNKNOWN);
            if (r.bytes.empty())
                continue;
            // The virtual addresses the region's bytes answer, for the quick
            // rejection of pointers in the data-reference sweep.
            const std::uint64_t va = m_context.Ea2Va(start);
            r.va = va;
            if (va != kNone && va + r.bytes.size() > va) {
                m_minVa = std::min(m_minVa, va);
                m_maxVa = std::max(m_maxVa, va + r.bytes.size());
            } else {
                m_minVa = 0;
                m_maxVa = kNone;
            }
            m_regions.push_back(std::move(r));
        }
        // Virtual addresses to analysis addresses without a walk over every
        // region, when no two regions claim the same address.
        for (const auto& [start, region] : mapping.GetElements())
            if (region.GetSize() && region.Va2Ea(region.GetVa()) != kNone)
                m_vaRanges.push_back({region.GetVa(), region.GetSize(), start});
        std::sort(m_vaRanges.begin(), m_vaRanges.end(),
                  [](const VaRange& x, const VaRange& y) { return x.va < y.va; });
        m_fastVa = true;
        for (std::size_t i = 0; i < m_vaRanges.size(); ++i) {
            const VaRange& x = m_vaRanges[i];
            if (x.va + x.size < x.va || (i + 1 < m_vaRanges.size() && x.va + x.size > m_vaRanges[i + 1].va))
                m_fastVa = false;
        }
        // 32-bit x86 position-independent code addresses its data from the
        // global offset table, which a register holds.
        if (arch == ARCH_X86) {
            for (const auto& [start, region] : mapping.GetElements()) {
                if (region.GetName() == L".got.plt" || (region.GetName() == L".got" && !m_gotVa))
                    m_gotVa = region.GetVa();
            }
        }
    }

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

    // A block begins at ea.
    void MarkLeader(Address ea)
    {
        if (CodeRegion* r = RegionOf(ea))
            r->state[ea - r->start] |= LEADER;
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
    std::vector<Address> GetFailures() const
    {
        std::vector<Address> out(m_failures);
        out.insert(out.end(), m_outerFailures.begin(), m_outerFailures.end());
        std::sort(out.begin(), out.end());
        return out;
    }

    // The function ranges the file states (unwinding records, symbol
    // sizes), by start. Set before the walk.
    void SetKnownRanges(std::vector<std::pair<Address, Address>> ranges)
    {
        std::sort(ranges.begin(), ranges.end());
        m_known = std::move(ranges);
        m_knownReach.resize(m_known.size());
        Address reach = 0;
        for (std::size_t i = 0; i < m_known.size(); ++i)
            m_knownReach[i] = reach = std::max(reach, m_known[i].second);
    }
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

    // named: what names the start (null, or a note with an empty name: no
    // name); the first name a start gets stays.
    void AddStart(Place p, std::uint8_t source, const NamedNote* named)
    {
        if (p.ea == kNone || !IsCode(p.ea))
            return;
        if (named && !named->HasName())
            named = nullptr;
        auto [it, inserted] = m_starts.emplace(p.ea, CFG::FunctionStart{p.ea, source, named});
        if (!inserted) {
            if (Rank(source) < Rank(it->second.source))
                it->second.source = source;
            if (!it->second.namedBy)
                it->second.namedBy = named;
        }
        MarkLeader(p.ea);
        m_queue.push_back(p);
    }

    // Code the file states without it being a function start (a part of a
    // function placed away from it).
    void AddCode(Place p)
    {
        if (p.ea == kNone || !IsCode(p.ea))
            return;
        MarkLeader(p.ea);
        m_queue.push_back(p);
    }

    // Whether a run of code starting at ea looks like code: it decodes up to
    // a block end without invalid or privileged instructions or zero fill,
    // and (with the transition score) its instruction types follow each
    // other plausibly.
    bool LooksLikeCode(Address ea, bool thumb, bool scored)
    {
        const CodeContext& context = ContextOf(thumb);
        int score = 0;
        std::uint8_t previous = INSN_INVALID;
        Address a = ea;
        CodeRegion* r = nullptr;
        for (int count = 0; count < 64; ++count) {
            if (!r || a - r->start >= r->bytes.size())
                r = RegionOf(a);
            if (!r)
                return false;
            const std::uint8_t s = r->Kind(a);
            if (s == START)
                return count > 0 && (!scored || score >= 0); // joins known code
            if (s == FAILED || (r->state[a - r->start] & TABLE))
                return false;
            // Inside known code; the walk that follows the run takes the
            // bytes of the place a sweep guessed.
            if (s == INSIDE && (count == 0 || !InsideSwept(*r, a)))
                return false;
            DecodedInstruction d;
            if (!DecodeIn(*r, a, d, context))
                return false;
            if (d.type == INSN_INVALID || (d.type == INSN_PRIVILEGED && !d.padding))
                return false;
            if (d.padding && count == 0)
                return false;
            // Zero fill decodes on most architectures ("add [eax], al" on
            // x86), but it is data.
            const std::uint8_t* bytes = r->bytes.data() + (a - r->start);
            if (d.length <= r->bytes.size() - (a - r->start) &&
                std::all_of(bytes, bytes + d.length, [](std::uint8_t b) { return b == 0; }))
                return false;
            if (d.isJump || d.isCall) {
                const Address t = MapVa(d.target);
                if (t == kNone || !IsCode(t))
                    return false; // a branch out of the code
            }
            if (scored) {
                score += TransitionScore(previous, d.type);
                previous = d.type;
            }
            if (d.controlFlow && !d.fallsThrough)
                return count >= 1 && (!scored || score >= 0);
            a += d.length;
        }
        return !scored || score >= 0;
    }

    // Hand-weighted plausibility of one instruction type following another.
    static int TransitionScore(std::uint8_t from, std::uint8_t to)
    {
        if (from == INSN_COMPARE && (to == INSN_CJUMP || to == INSN_MOVE))
            return 3;
        if (from == INSN_PUSH && (to == INSN_PUSH || to == INSN_MOVE || to == INSN_SUB || to == INSN_CALL))
            return 2;
        if ((from == INSN_MOVE || from == INSN_MEMORY) && (to == INSN_MOVE || to == INSN_MEMORY || to == INSN_CALL))
            return 1;
        if (to == INSN_CJUMP && from != INSN_COMPARE && from != INSN_AND && from != INSN_SUB && from != INSN_ADD &&
            from != INSN_XOR && from != INSN_OR && from != INSN_SHR && from != INSN_SHL)
            return -2;
        if (to == INSN_FPU || to == INSN_STRING || to == INSN_OTHER)
            return -1;
        if (to == INSN_SIMD && from != INSN_SIMD && from != INSN_MOVE && from != INSN_MEMORY)
            return -1;
        return 0;
    }

    // A place a sweep guesses to be code: a function start outside the
    // functions the file states, the rest of a stated function inside one.
    // Walked by the next Flush.
    void Guess(Place p, std::uint8_t source)
    {
        m_sweptStart = p.ea;
        if (InsideKnown(p.ea))
            AddCode(p);
        else
            AddStart(p, source, {});
    }

    void CoderefSweep()
    {
        // Values in operands that point at decodable code become starts.
        std::vector<Address> candidates;
        candidates.swap(m_coderefs);
        std::sort(candidates.begin(), candidates.end());
        candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
        m_speculative = true;
        for (Address t : candidates) {
            const Place p = PlaceOf(t);
            CodeRegion* r = RegionOf(p.ea);
            if (r && r->Kind(p.ea) == UNKNOWN && !(r->state[p.ea - r->start] & TABLE) &&
                LooksLikeCode(p.ea, p.thumb, false)) {
                Guess(p, CFG::FunctionStart::CODEREF);
                Flush();
            }
        }
        m_speculative = false;
    }

    void DatarefSweep(const File& file, unsigned pointerWidth, bool bigEndian)
    {
        m_speculative = true;
        for (const auto& [start, region] : m_mapping.GetElements()) {
            if (region.GetFileSize() < pointerWidth || region.IsResource())
                continue;
            const std::uint64_t limit = std::min<std::uint64_t>(region.GetFileSize(), 256ull << 20);
            const std::uint8_t* p = file.Read(region.GetOffset(), limit);
            if (!p)
                continue;
            for (std::uint64_t i = 0; i + pointerWidth <= limit; i += pointerWidth) {
                std::uint64_t v = 0;
                for (unsigned k = 0; k < pointerWidth; ++k) {
                    const unsigned shift = bigEndian ? 8 * (pointerWidth - 1 - k) : 8 * k;
                    v |= static_cast<std::uint64_t>(p[i + k]) << shift;
                }
                if (v == 0 || v < m_minVa || v >= m_maxVa)
                    continue; // cannot point into the code
                // 32-bit ARM pointers to Thumb code carry the low bit.
                const Address t = MapVa(m_arm ? v & ~std::uint64_t{1} : v);
                if (t == kNone)
                    continue;
                const Place target{t, m_arm && (v & 1) != 0};
                CodeRegion* r = RegionOf(target.ea);
                if (!r || !r->executable || r->Kind(target.ea) != UNKNOWN || (r->state[target.ea - r->start] & TABLE))
                    continue;
                if (LooksLikeCode(target.ea, target.thumb, true)) {
                    Guess(target, CFG::FunctionStart::DATAREF);
                    Flush();
                }
            }
        }
        m_speculative = false;
    }

    void LinearSweep(bool scored)
    {
        m_speculative = true;
        for (auto& r : m_regions) {
            if (!r.executable)
                continue;
            // The spans to sweep, each with the instruction set (32-bit
            // ARM) of the code before it: the region, then what code reached
            // by flow left of the guesses before the place guessed last (a
            // bounded number of them).
            struct Span {
                std::size_t from, to;
                bool thumb;
            };
            std::vector<Span> spans = {{0, r.bytes.size(), DefaultThumb()}};
            std::size_t again = 64 + r.bytes.size() / 4096;
            while (!spans.empty()) {
                const Span span = spans.back();
                spans.pop_back();
                SweepSpan(r, span.from, span.to, span.thumb, scored, [&](std::size_t from, std::size_t to, bool thumb) {
                    if (again) {
                        --again;
                        spans.push_back({from, to, thumb});
                    }
                });
            }
        }
        m_speculative = false;
    }

    // Guesses code in [from, to) of a region where nothing was found; freed
    // (from, to, thumb) is told the bytes below a guess that its code took
    // from guesses before.
    template <class Freed>
    void SweepSpan(CodeRegion& r, std::size_t from, std::size_t to, bool thumb, bool scored, Freed&& freed)
    {
        std::size_t i = from;
        while (i < to) {
            if ((r.state[i] & KIND) != UNKNOWN || (r.state[i] & TABLE)) {
                // ARM: the instruction set of the code before (compilers
                // keep one set for a whole object).
                if ((r.state[i] & KIND) == START && m_arm)
                    thumb = (r.state[i] & THUMB) != 0;
                ++i;
                continue;
            }
            // Skip filler between functions.
            if (r.bytes[i] == 0xCC || r.bytes[i] == 0x90 || r.bytes[i] == 0x00) {
                ++i;
                continue;
            }
            const unsigned step = std::max(1u, ContextOf(thumb).GetAlignment());
            if (i % step) {
                ++i;
                continue;
            }
            const Address ea = r.start + i;
            if (LooksLikeCode(ea, thumb, scored)) {
                m_freed = kNone;
                m_freedEnd = 0;
                Guess({ea, thumb}, CFG::FunctionStart::SWEEP);
                Flush();
                if (m_freed >= r.start && m_freed < ea)
                    freed(static_cast<std::size_t>(m_freed - r.start),
                          static_cast<std::size_t>(std::min(m_freedEnd, ea) - r.start), m_freedThumb);
                if ((r.state[i] & KIND) == UNKNOWN)
                    ++i;
            } else {
                // Data: move to the next aligned place.
                i = (i | 15) + 1;
            }
        }
    }

    // Walks everything queued, and the jump tables of what it found, until
    // nothing is left. The sweeps walk each guess on its own: on x86 what
    // one guess decoded may overlap itself (a jump into one of its own
    // instructions), never another's code.
    void Flush()
    {
        while (!m_queue.empty() || !m_pendingJumps.empty()) {
            while (!m_queue.empty()) {
                const Place p = m_queue.front();
                m_queue.pop_front();
                Walk(p);
            }
            std::vector<Address> jumps;
            jumps.swap(m_pendingJumps);
            for (Address a : jumps)
                ReadJumpTable(a);
        }
        m_sweptStart = kNone;
        // Clearing costs as many steps as the set has buckets, which one
        // large guess leaves behind: a set that grew is dropped instead, so
        // that the sweeps' many small guesses stay linear.
        if (m_guessed.bucket_count() > 64)
            std::unordered_set<Address>().swap(m_guessed);
        else if (!m_guessed.empty())
            m_guessed.clear();
    }

    // The instructions found, in address order. The walk keeps only where
    // they start: slices of the regions decode them again on several
    // threads, straight into their places in the list (cheaper than keeping
    // what the walk decoded, and memory is written once).
    void Collect(InstructionList& list, int threads) const
    {
        constexpr std::size_t kSlice = 1 << 20;
        struct Slice {
            const CodeRegion* region;
            std::size_t from, to;
            std::size_t first = 0; // index of the slice's first instruction in the list
        };
        std::vector<Slice> slices;
        for (const auto& r : m_regions)
            for (std::size_t from = 0; from < r.bytes.size(); from += kSlice)
                slices.push_back({&r, from, std::min(r.bytes.size(), from + kSlice)});
        std::vector<std::size_t> counts(slices.size(), 0);
        std::vector<std::function<void()>> tasks;
        for (std::size_t k = 0; k < slices.size(); ++k)
            tasks.push_back([&slices, &counts, k] {
                const Slice& slice = slices[k];
                for (std::size_t i = slice.from; i < slice.to; ++i)
                    counts[k] += (slice.region->state[i] & KIND) == START;
            });
        RunTasks(std::move(tasks), threads);
        std::size_t total = 0;
        for (std::size_t k = 0; k < slices.size(); ++k) {
            slices[k].first = total;
            total += counts[k];
        }
        // Millions of instructions: the list's memory is made ready on the
        // threads (huge pages, touched once) so that making its elements on
        // this one costs little more than writing them.
        ReserveLarge(list, total, threads);
        list.resize(total);
        tasks.clear();
        for (std::size_t k = 0; k < slices.size(); ++k)
            tasks.push_back([this, &slices, &counts, &list, k] {
                const Slice& slice = slices[k];
                const CodeRegion& r = *slice.region;
                std::size_t at = slice.first;
                for (std::size_t i = slice.from; i < slice.to && at < slice.first + counts[k]; ++i) {
                    if ((r.state[i] & KIND) != START)
                        continue;
                    DecodedInstruction d;
                    const CodeContext* used = &m_context;
                    if (!DecodeFound(r, r.start + i, d, &used))
                        d.length = 1; // decoded before: cannot happen
                    list[at++] = MakeInstruction(r.start + i, d, used);
                }
            });
        RunTasks(std::move(tasks), threads);
    }

    std::map<Address, CFG::FunctionStart>& GetStarts() { return m_starts; }
    // The targets of each jump table, by the address of the jump reading it.
    const std::map<Address, std::vector<Address>>& GetTables() const { return m_tables; }
    bool HasDelaySlots() const { return m_delaySlots; }

private:
    void Walk(Place place)
    {
        Address a = place.ea;
        const bool thumb = place.thumb;
        const CodeContext& context = ContextOf(thumb);
        std::uint8_t itState = 0; // Thumb: the "it" block the walk is in
        CodeRegion* r = nullptr;
        for (;;) {
            if (!r || a - r->start >= r->bytes.size())
                r = RegionOf(a);
            if (!r) {
                m_outerFailures.insert(a);
                return;
            }
            std::uint8_t& s = r->state[a - r->start];
            // The place a sweep guessed; everything after it is
            // reached by flow.
            const bool swept = m_speculative && a == m_sweptStart && a == place.ea;
            // Only x86 instructions may overlap (a jump over a prefix, or
            // into an instruction of the same code); elsewhere they never
            // do, and a branch into one leads to no code.
            const bool exclusive = m_speculative || !m_x86;
            if ((s & KIND) == START || (s & KIND) == FAILED) {
                // A branch reaches it: the sweep is no longer all that
                // vouches for it (falling into it from a guess does not).
                if (!swept && a == place.ea)
                    s &= static_cast<std::uint8_t>(~SWEPT);
                return; // decoded (or failed) before
            }
            // A guess never decodes into or over an instruction found before
            // (on x86 but for a jump of its own inside one of its own), nor
            // in a jump table: only code the file states may overlap. What
            // nothing but a sweep vouches for gives way to code reached by
            // flow.
            if (m_speculative && (s & TABLE))
                return;
            Address covering = kNone;
            if (exclusive && (s & KIND) == INSIDE) {
                covering = CoveringStart(*r, a);
                if (m_speculative && m_x86 && covering != kNone && m_guessed.count(covering))
                    covering = kNone; // its own
                else if (swept || covering == kNone || !(r->state[covering - r->start] & SWEPT))
                    return;
            }
            DecodedInstruction d;
            if (!DecodeIn(*r, a, d, context, itState)) {
                s = static_cast<std::uint8_t>((s & ~KIND) | FAILED);
                m_failures.push_back(a);
                return;
            }
            if (exclusive) {
                // The starts it covers: each one only a sweep
                // vouches for, or the next of a run that gives way with it
                // (reached from nothing else).
                std::size_t covered = 0;
                Address runEnd = covering != kNone ? covering + LengthAt(*r, covering) : kNone;
                for (std::size_t k = 1; k < d.length && a + k - r->start < r->state.size(); ++k) {
                    const std::uint8_t t = r->state[a + k - r->start];
                    if ((t & KIND) != START)
                        continue;
                    if (swept || !((t & SWEPT) || (a + k == runEnd && (t & GUESSED) && !(t & LEADER))))
                        return;
                    runEnd = a + k + LengthAt(*r, a + k);
                    ++covered;
                }
                if (covering != kNone)
                    Evict(*r, covering);
                for (std::size_t k = 1; covered && k < d.length && a + k - r->start < r->state.size(); ++k)
                    if ((r->state[a + k - r->start] & KIND) == START) {
                        Evict(*r, a + k);
                        --covered;
                    }
            }
            if (m_speculative) {
                s |= static_cast<std::uint8_t>(GUESSED | (swept ? SWEPT : 0));
                m_guessed.insert(a);
            }
            s = static_cast<std::uint8_t>((s & ~KIND) | START | (thumb ? THUMB : 0));
            // An instruction of an "it" block carries its condition: a
            // conditional return or jump there falls through.
            if (d.itState) {
                s |= CONDITIONAL;
                m_itStates[a] = d.itState;
            }
            itState = d.itNext;
            const std::size_t at = static_cast<std::size_t>(a - r->start);
            for (std::size_t k = 1; k < d.length && at + k < r->state.size(); ++k)
                if ((r->state[at + k] & KIND) == UNKNOWN)
                    r->state[at + k] |= INSIDE;
            ++m_count;
            const Address targetEa = MapVa(d.target);
            if (!d.isCall && !d.isJump) {
                // Operand values that point at code: candidates of the code-reference sweep.
                for (std::uint64_t v : {d.values[0], d.values[1], d.memoryAddress}) {
                    if (v == kNone)
                        continue;
                    const Address t = MapVa(v);
                    if (t != kNone && IsCode(t))
                        m_coderefs.push_back(t);
                }
            }
            Address next = a + d.length;
            if (targetEa != kNone) {
                const Place target{targetEa, m_arm && d.targetThumb};
                if (d.isCall) {
                    // "call next" reads the program counter; it calls nothing.
                    if (targetEa != next) {
                        AddCallee(target);
                        m_queue.push_back(target);
                    }
                } else if (d.isJump) {
                    MarkLeader(targetEa);
                    m_queue.push_back(target);
                }
            } else if (d.indirect && !d.isCall && !d.isReturn && d.controlFlow && m_x86) {
                m_pendingJumps.push_back(a);
            }
            if (d.delaySlot && d.controlFlow && next > a) {
                // The delay slot runs before the transfer: it belongs to
                // this block, which ends after it.
                m_delaySlots = true;
                next = DecodeSlot(next, context, thumb);
            }
            if (d.controlFlow || d.isCall)
                MarkLeader(next);
            if (!d.fallsThrough)
                return;
            if (next <= a)
                return;
            a = next;
        }
    }

    // Whether ea lies inside the place a sweep guessed.
    bool InsideSwept(const CodeRegion& r, Address ea) const
    {
        const Address covering = CoveringStart(r, ea);
        return covering != kNone && (r.state[covering - r.start] & SWEPT);
    }

    // The start of the instruction covering ea (inside it), or kNone.
    Address CoveringStart(const CodeRegion& r, Address ea) const
    {
        const unsigned maxLength = m_context.GetMaxLength();
        for (unsigned back = 1; back < maxLength && back <= ea - r.start; ++back)
            if (r.Kind(ea - back) == START)
                return ea - back;
        return kNone;
    }

    // The length of the instruction found at ea.
    std::size_t LengthAt(const CodeRegion& r, Address ea) const
    {
        DecodedInstruction d;
        return DecodeFound(r, ea, d) ? d.length : 1;
    }

    // Drops the instruction at ea, which only a sweep vouched for, for code
    // reached by flow that overlaps it, and the run after it that nothing
    // else reached (guessed instructions up to a block start): their bytes
    // are free again for the flow and the linear sweep, and the function
    // start the guess made goes.
    void Evict(CodeRegion& r, Address ea)
    {
        for (std::size_t at = static_cast<std::size_t>(ea - r.start);;) {
            const std::size_t length = LengthAt(r, r.start + at);
            if (r.start + at < m_freed)
                m_freedThumb = (r.state[at] & THUMB) != 0;
            m_freed = std::min(m_freed, r.start + at);
            m_freedEnd = std::max(m_freedEnd, r.start + at + length);
            r.state[at] &= static_cast<std::uint8_t>(~(KIND | LEADER | THUMB | CONDITIONAL | SWEPT | GUESSED));
            for (std::size_t k = 1; k < length && at + k < r.state.size(); ++k)
                if ((r.state[at + k] & KIND) == INSIDE)
                    r.state[at + k] &= static_cast<std::uint8_t>(~KIND);
            if (auto it = m_starts.find(r.start + at); it != m_starts.end() && IsGuess(it->second.source))
                m_starts.erase(it);
            m_tables.erase(r.start + at);
            m_guessed.erase(r.start + at);
            --m_count;
            at += length;
            if (at >= r.state.size() || (r.state[at] & KIND) != START || !(r.state[at] & GUESSED) ||
                (r.state[at] & LEADER))
                return;
        }
    }

    // Decodes the delay slot at ea; the address after it.
    Address DecodeSlot(Address ea, const CodeContext& context, bool thumb)
    {
        CodeRegion* r = RegionOf(ea);
        if (!r)
            return ea;
        std::uint8_t& s = r->state[ea - r->start];
        DecodedInstruction d;
        if ((s & KIND) == START) {
            if (!DecodeFound(*r, ea, d))
                return ea;
            return ea + d.length;
        }
        if ((s & KIND) != UNKNOWN || !DecodeIn(*r, ea, d, context))
            return ea;
        s = static_cast<std::uint8_t>((s & ~KIND) | START | (thumb ? THUMB : 0));
        const std::size_t at = static_cast<std::size_t>(ea - r->start);
        for (std::size_t k = 1; k < d.length && at + k < r->state.size(); ++k)
            if ((r->state[at + k] & KIND) == UNKNOWN)
                r->state[at + k] |= INSIDE;
        ++m_count;
        return ea + d.length;
    }

    // A call target: a function start, unless the file's function ranges
    // put it inside another function (a call to a label of its own code).
    void AddCallee(Place p)
    {
        if (!IsCode(p.ea))
            return;
        MarkLeader(p.ea);
        if (InsideKnown(p.ea) && KnownEnd(p.ea) == kNone && !m_starts.count(p.ea))
            return;
        auto [it, inserted] = m_starts.try_emplace(p.ea, CFG::FunctionStart{p.ea, CFG::FunctionStart::CALL, nullptr});
        if (!inserted && Rank(CFG::FunctionStart::CALL) < Rank(it->second.source))
            it->second.source = CFG::FunctionStart::CALL;
    }

    // The straight run of instructions ending with the indirect jump at ea
    // (each falling through to the next), at most 32 of them.
    std::vector<RunInstruction> RunBefore(Address ea)
    {
        std::vector<RunInstruction> run;
        CodeRegion* r = RegionOf(ea);
        if (!r)
            return run;
        const unsigned maxLength = m_context.GetMaxLength();
        auto add = [&](Address at, std::size_t length) {
            const std::size_t o = static_cast<std::size_t>(at - r->start);
            run.push_back({r->va == kNone ? kNone : r->va + o, r->bytes.data() + o, length});
        };
        DecodedInstruction d;
        if (!DecodeFound(*r, ea, d))
            return run;
        add(ea, d.length);
        Address cur = ea;
        while (run.size() < 32 && cur > r->start) {
            // The instruction ending where this one starts.
            Address found = kNone;
            DecodedInstruction prev;
            for (unsigned back = 1; back <= maxLength && back <= cur - r->start; ++back) {
                const Address p = cur - back;
                if (r->Kind(p) != START)
                    continue;
                if (DecodeFound(*r, p, prev) && p + prev.length == cur)
                    found = p;
                break;
            }
            if (found == kNone || (prev.controlFlow && (!prev.fallsThrough || prev.isCall)))
                break;
            add(found, prev.length);
            cur = found;
        }
        std::reverse(run.begin(), run.end());
        return run;
    }

    void ReadJumpTable(Address jump)
    {
        JumpTable table;
        const CodeRegion* at = RegionOf(jump);
        if (!at || at->Kind(jump) != START) // dropped since
            return;
        if (m_tables.count(jump) || !m_context.FindJumpTable(RunBefore(jump), m_gotVa, table))
            return;
        // Without a bound the table runs while its entries point into the
        // function the file states around the jump.
        Address lo = kNone, hi = kNone;
        if (!table.count) {
            auto it = std::upper_bound(m_known.begin(), m_known.end(), std::make_pair(jump, kNone));
            while (it != m_known.begin()) {
                --it;
                if (it->first <= jump && jump < it->second) {
                    lo = it->first;
                    hi = it->second;
                    break;
                }
                if (m_knownReach[static_cast<std::size_t>(it - m_known.begin())] <= jump)
                    break;
            }
            if (lo == kNone)
                return;
        }
        const std::uint64_t limit = table.count ? table.count : 1024;
        std::vector<Address>& targets = m_tables[jump];
        std::set<Address> seen;
        for (std::uint64_t i = 0; i < limit; ++i) {
            const std::uint64_t slotVa = table.tableVa + i * table.entrySize;
            const Address slot = MapVa(slotVa);
            std::uint8_t buf[8];
            if (slot == kNone || m_context.ReadAt(slot, buf, table.entrySize) != table.entrySize)
                break;
            std::uint64_t entry = 0; // x86 tables: little-endian
            for (unsigned k = 0; k < table.entrySize; ++k)
                entry |= std::uint64_t{buf[k]} << (8 * k);
            if (table.isSigned && table.entrySize < 8 && (entry >> (8 * table.entrySize - 1)) & 1)
                entry |= ~std::uint64_t{0} << (8 * table.entrySize);
            std::uint64_t va = table.relative ? table.base + entry : entry;
            if (m_context.GetPointerWidth() == 4)
                va &= 0xFFFFFFFFull;
            const Address t = MapVa(va);
            CodeRegion* r = t == kNone ? nullptr : RegionOf(t);
            const bool valid = r && r->Kind(t) != INSIDE && (lo == kNone || (t >= lo && t < hi));
            if (!valid) {
                if (!table.count)
                    break;
                continue;
            }
            // A table inside the code is data the sweeps must leave alone.
            if (CodeRegion* tr = RegionOf(slot))
                for (unsigned k = 0; k < table.entrySize && slot + k - tr->start < tr->state.size(); ++k)
                    tr->state[slot + k - tr->start] |= TABLE;
            if (seen.insert(t).second) {
                targets.push_back(t);
                MarkLeader(t);
                m_queue.push_back({t, false});
            }
        }
        if (targets.empty())
            m_tables.erase(jump);
    }

    const CodeContext& m_context;
    const MappingAnnotation& m_mapping;
    struct VaRange {
        std::uint64_t va, size;
        Address start;
    };
    bool m_arm = false;
    bool m_x86 = false;
    bool m_speculative = false; // the walk follows a sweep's guess
    bool m_delaySlots = false;  // a transfer with a delay slot was found
    std::uint64_t m_gotVa = 0;
    std::vector<CodeRegion> m_regions;
    std::vector<VaRange> m_vaRanges; // every region with an address, by address
    bool m_fastVa = false;           // no two of them overlap
    std::uint64_t m_minVa = kNone, m_maxVa = 0; // virtual addresses the code regions cover
    std::deque<Place> m_queue;
    std::size_t m_count = 0; // instructions found
    std::vector<Address> m_coderefs;
    std::vector<Address> m_failures;     // inside the code regions
    std::set<Address> m_outerLeaders;    // block starts outside the code regions
    std::set<Address> m_outerFailures;   // branches out of the code regions
    std::map<Address, CFG::FunctionStart> m_starts;
    std::vector<std::pair<Address, Address>> m_known; // function ranges the file states, by start
    std::vector<Address> m_knownReach;                // the furthest end of m_known[0..i]
    std::vector<Address> m_pendingJumps;              // indirect jumps whose tables are not read yet
    std::unordered_set<Address> m_guessed;            // instructions the current guesses decoded
    std::unordered_map<Address, std::uint8_t> m_itStates; // Thumb: the IT state of each CONDITIONAL instruction
    Address m_sweptStart = kNone;                     // the place a sweep guessed last
    Address m_freed = kNone;                          // the bytes dropped since the guess: first,
    Address m_freedEnd = 0;                           // end,
    bool m_freedThumb = false;                        // and the instruction set of the first
    std::map<Address, std::vector<Address>> m_tables; // jump -> the targets of its table
};

// A function start the file's symbols name ('SYMS'), with the instruction
// set of 32-bit ARM code.
struct SymbolStart {
    CFG::FunctionStart start;
    bool thumb = false;
};

// Function starts the file's symbols name: exports, functions of the
// symbol tables (ELF symbol tables, COFF symbols, PLT stubs) and the other
// entry points (TLS callbacks, init arrays). Named symbols come first so
// that a start found several ways keeps the most telling name.
std::vector<SymbolStart> SymbolFunctionStarts(const Symbols& symbols)
{
    std::vector<SymbolStart> out;
    std::vector<SymbolStart> entries;
    out.reserve(symbols.GetIndex().size());
    for (const auto& [ea, note] : symbols.GetIndex()) {
        const auto* symbol = dynamic_cast<const Symbol*>(note);
        if (!symbol)
            continue;
        switch (symbol->GetType()) {
        case Symbol::EXPORT: out.push_back({{ea, CFG::FunctionStart::EXPORT, symbol}, symbol->thumb}); break;
        case Symbol::FUNCTION: out.push_back({{ea, CFG::FunctionStart::SYMBOL, symbol}, symbol->thumb}); break;
        case Symbol::ENTRY_POINT: entries.push_back({{ea, CFG::FunctionStart::ENTRY, symbol}, symbol->thumb}); break;
        default: break;
        }
    }
    out.insert(out.end(), entries.begin(), entries.end());
    return out;
}

// n zeroed values. calloc's pages of zeros cost nothing until written: a
// slice of the functions touches only the part of the array its blocks use.
template <class T>
std::unique_ptr<T[], void (*)(void*)> ZeroedArray(std::size_t n)
{
    T* p = static_cast<T*>(std::calloc(std::max<std::size_t>(n, 1), sizeof(T)));
    if (!p)
        throw std::bad_alloc();
    return {p, &std::free};
}

// The blocks of a control-flow analysis in address order, for lookups by
// index (a view of its block array).
class BlockIndex {
public:
    static constexpr std::size_t npos = ~std::size_t{0};
    explicit BlockIndex(const CFG::Map& map) : m_map(map) {}
    std::size_t Find(Address a) const
    {
        auto it = m_map.find(a);
        return it != m_map.end() ? static_cast<std::size_t>(it - m_map.begin()) : npos;
    }
    // The index of the first block starting at or after a.
    std::size_t LowerBound(Address a) const { return static_cast<std::size_t>(m_map.lower_bound(a) - m_map.begin()); }
    std::size_t size() const { return m_map.size(); }
    Address Start(std::size_t i) const { return m_map.begin()[i].first; }
    const BasicBlock* Block(std::size_t i) const { return &m_map.begin()[i].second; }

private:
    const CFG::Map& m_map;
};

// A try block's range and where one of its handlers goes.
struct TryEdge {
    Address start, end, target;
};

std::vector<TryEdge> TryEdges(const Exceptions& exceptions)
{
    std::vector<TryEdge> out;
    for (const TryBlock& block : exceptions.GetElements())
        for (const auto& h : block.handlers)
            if (h.target != kNoAddress && h.trySize && h.tryStart + h.trySize > h.tryStart)
                out.push_back({h.tryStart, h.tryStart + h.trySize, h.target});
    return out;
}

} // namespace

// ---- CFG ----------------------------------------------------------------------

// A block keeps its place, summary and two edge lists in 48 bytes.
static_assert(sizeof(void*) != 8 || sizeof(BasicBlock) == 48);
static_assert(sizeof(BasicBlock::Edge) == 12 && BasicBlock::EXCEPTION <= 3);

void BasicBlock::EdgeList::Assign(const Edge* edges, std::size_t n)
{
    if (n > kMaxSize)
        throw std::length_error("too many edges for one block");
    Edge* copy = nullptr;
    if (n) {
        copy = static_cast<Edge*>(std::malloc(n * sizeof(Edge)));
        if (!copy)
            throw std::bad_alloc();
        std::uninitialized_copy(edges, edges + n, copy);
        copy->m_listSize = static_cast<std::uint32_t>(n);
    }
    Release();
    m_bits = copy ? reinterpret_cast<std::uintptr_t>(copy) | kOwned : 0;
}

void BasicBlock::EdgeList::Release()
{
    if (m_bits & kOwned)
        std::free(Data());
    m_bits = 0;
}

void BasicBlock::EdgeList::push_back(const Edge& edge)
{
    const std::size_t n = size();
    if (n >= kMaxSize)
        throw std::length_error("too many edges for one block");
    auto* grown = static_cast<Edge*>(std::malloc((n + 1) * sizeof(Edge)));
    if (!grown)
        throw std::bad_alloc();
    std::uninitialized_copy(begin(), end(), grown);
    grown[n] = edge;
    grown->m_listSize = static_cast<std::uint32_t>(n + 1);
    Release();
    m_bits = reinterpret_cast<std::uintptr_t>(grown) | kOwned;
}

void BasicBlock::EdgeList::Borrow(Edge* edges, std::size_t n)
{
    if (n > kMaxSize)
        throw std::length_error("too many edges for one block");
    Release();
    if (n) {
        edges->m_listSize = static_cast<std::uint32_t>(n);
        m_bits = reinterpret_cast<std::uintptr_t>(edges);
    }
}


std::vector<Tag> CFG::GetDependencies() const
{
    return {MakeTag("FTYP"), MakeTag("MAPP"), MakeTag("SYMS"), MakeTag("USFN"), MakeTag("EXCP")};
}

void CFG::Compute(ComputeContext& ctx)
{
    Analysis& analysis = ctx.GetAnalysis();
    auto type = std::dynamic_pointer_cast<FileType>(analysis.GetAnnotation(FileType::tag));
    std::shared_ptr<const MappingAnnotation> mapping = analysis.GetMapping();
    std::shared_ptr<File> file = analysis.GetFile();
    const int arch = type ? type->GetArchitecture() : 0;
    auto context = type ? CodeContext::Create(*type, file, mapping) : CodeContext::Create(0, false, file, mapping);
    m_context = context;
    auto list = std::make_shared<InstructionList>();
    m_instructions = list;
    if (arch != ARCH_NONE && context->GetArchitecture() == 0)
        analysis.Error(1, "no decoder for " + GetArchitectureName(arch) + " code: its bytes are shown as data", tag, 0);
    if (!file || !mapping || context->GetArchitecture() == 0)
        return; // nothing to decode: no blocks

    Discovery discovery(*context, *mapping, *file);
    auto symbols = std::dynamic_pointer_cast<Symbols>(analysis.GetAnnotation(Symbols::tag));
    // The function ranges the file states: its unwinding records, and the
    // sizes of its function symbols.
    std::vector<std::pair<Address, Address>> known;
    std::vector<UnwindRange> unwind;
    if (type && mapping) {
        unwind = ReadUnwindRanges(*type, *file);
        // Unwinding records give the file's own addresses; a forced image
        // base moves them.
        const std::uint64_t delta = mapping->GetImageBase() - type->GetImageBase();
        for (auto& u : unwind) {
            const Address s = mapping->Va2Ea(u.start + delta);
            const Address e = s == kNoAddress ? kNoAddress : mapping->Va2Ea(u.end - 1 + delta);
            u.start = s;
            u.end = e == kNoAddress ? kNoAddress : e + 1;
            if (s != kNoAddress && e != kNoAddress && e >= s && !u.fragment)
                known.emplace_back(s, e + 1);
        }
    }
    if (symbols) {
        for (const auto& [ea, note] : symbols->GetIndex()) {
            const auto* symbol = dynamic_cast<const Symbol*>(note);
            if (symbol && (symbol->GetType() == Symbol::FUNCTION || symbol->GetType() == Symbol::EXPORT) &&
                symbol->GetSize() > 1 && discovery.IsCode(ea))
                known.emplace_back(ea, ea + symbol->GetSize());
        }
    }
    discovery.SetKnownRanges(std::move(known));

    // Seeds: entry point, exports and symbols, the user's function starts,
    // the unwinding records.
    if (type && type->GetEntryPoint() != kNone)
        discovery.AddStart(discovery.PlaceOf(type->GetEntryPoint()), FunctionStart::ENTRY, nullptr);
    if (symbols) {
        m_namers.push_back(symbols);
        for (const auto& s : SymbolFunctionStarts(*symbols))
            discovery.AddStart({s.start.address, s.thumb || discovery.DefaultThumb()}, s.start.source, s.start.namedBy);
    }
    if (auto user = std::dynamic_pointer_cast<UserFunctions>(analysis.GetAnnotation(UserFunctions::tag))) {
        m_namers.push_back(user);
        for (const auto& [start, fn] : user->GetElements())
            discovery.AddStart({start, discovery.DefaultThumb()}, FunctionStart::USER, &fn);
    }
    for (const auto& u : unwind) {
        if (u.start == kNoAddress || u.end == kNoAddress)
            continue;
        if (u.fragment)
            discovery.AddCode({u.start, discovery.DefaultThumb()});
        else
            discovery.AddStart({u.start, discovery.DefaultThumb()}, FunctionStart::UNWIND, nullptr);
    }
    // The handlers of try blocks: code that only the runtime reaches.
    std::vector<TryEdge> tries;
    if (auto exceptions = std::dynamic_pointer_cast<Exceptions>(analysis.GetAnnotation(Exceptions::tag)))
        tries = TryEdges(*exceptions);
    for (const TryEdge& t : tries)
        discovery.AddCode({t.target, discovery.DefaultThumb()});
    ctx.Progress(10);
    discovery.Flush();
    ctx.Progress(40);
    if (!analysis.GetOptionBool("cfg_disable_coderef_sweep", false))
        discovery.CoderefSweep();
    if (!analysis.GetOptionBool("cfg_disable_dataref_sweep", false))
        discovery.DatarefSweep(*file, context->GetPointerWidth(), type && type->GetLayout() && type->GetLayout()->IsBigEndian());
    ctx.Progress(60);
    if (!analysis.GetOptionBool("cfg_disable_linear_sweep", false))
        discovery.LinearSweep(!analysis.GetOptionBool("cfg_disable_markov", false));
    ctx.Progress(80);

    // Instructions in address order.
    const int threads = context->GetArchitecture() == ARCH_X86 || context->GetArchitecture() == ARCH_AMD64
                            ? ThreadBudget(analysis)
                            : 1; // capstone handles are not shared between threads
    discovery.Collect(*list, threads);
    const InstructionList& found = *list;
    const bool delaySlots = discovery.HasDelaySlots();

    // The block arrays hold millions of entries: each is made ready on the
    // threads first (see PrepareLargeArray), then filled.
    const int workers = ThreadBudget(analysis);
    constexpr std::size_t kSlice = std::size_t{1} << 16;

    // Blocks: runs of adjacent instructions between leaders, made in address
    // order; each with the index of its last instruction and of the
    // instruction that transfers control (the one before a delay slot).
    // Whether an instruction ends a block depends on it and its neighbours
    // only, so slices of the instructions find their block ends side by
    // side: counted first, so that the array is made at its size.
    const std::size_t count = found.size();
    // The instruction at j is the delay slot of the transfer before it.
    auto delaySlot = [&](std::size_t j) {
        if (!delaySlots || j == 0 || j >= count)
            return false;
        const Instruction& transfer = found[j - 1];
        return transfer.IsControlFlow() && found[j].GetStart() == transfer.GetStart() + transfer.GetSize() &&
               !found[j].IsControlFlow() && !discovery.IsLeader(found[j].GetStart());
    };
    auto endsBlock = [&](std::size_t j) {
        const Instruction& f = found[j];
        if (f.IsControlFlow())
            return !delaySlot(j + 1);
        if (delaySlot(j))
            return true;
        // Overlapping instructions that start inside a block begin blocks
        // of their own.
        const Address next = f.GetStart() + f.GetSize();
        return j + 1 >= count || found[j + 1].GetStart() != next || discovery.IsLeader(next);
    };
    struct Made {
        std::size_t at; // the block's index in the block array
        std::size_t last;
        std::size_t transfer;
    };
    const std::size_t slices = (count + kSlice - 1) / kSlice;
    std::vector<std::size_t> madeFirst(slices + 1, 0);
    ForRanges(count, kSlice, workers, [&](std::size_t from, std::size_t to) {
        const std::size_t slice = from / kSlice;
        std::size_t ends = 0;
        for (std::size_t j = from; j < to; ++j)
            ends += endsBlock(j);
        madeFirst[slice + 1] = ends;
    });
    for (std::size_t k = 0; k < slices; ++k)
        madeFirst[k + 1] += madeFirst[k];
    std::vector<Made> made = FreshVector<Made>(madeFirst[slices], workers);
    ForRanges(count, kSlice, workers, [&](std::size_t from, std::size_t to) {
        const std::size_t slice = from / kSlice;
        std::size_t k = madeFirst[slice];
        for (std::size_t j = from; j < to; ++j)
            if (endsBlock(j))
                made[k++] = {0, j, delaySlot(j) ? j - 1 : j};
    });
    std::vector<std::size_t>().swap(madeFirst);
    // Failed places reached by a branch outside the blocks: one-byte error
    // blocks among them.
    auto madeStart = [&](std::size_t k) { return found[k ? made[k - 1].last + 1 : 0].GetStart(); };
    std::vector<Address> failed;
    for (Address a : discovery.GetFailures()) {
        if (!discovery.IsLeader(a) || (!failed.empty() && failed.back() == a))
            continue;
        // The block starting last at or before a.
        std::size_t lo = 0, hi = made.size();
        while (lo < hi) {
            const std::size_t mid = lo + (hi - lo) / 2;
            if (madeStart(mid) <= a)
                lo = mid + 1;
            else
                hi = mid;
        }
        if (lo > 0) {
            const Instruction& last = found[made[lo - 1].last];
            const Address end = last.GetStart() + last.GetSize();
            const bool errorEnd = !found[made[lo - 1].transfer].IsControlFlow() && discovery.IsFailure(end);
            if (a < end + (errorEnd ? 1 : 0))
                continue; // inside that block
        }
        failed.push_back(a);
    }
    auto& blocks = m_elements.GetStorage();
    ReserveLarge(blocks, made.size() + failed.size(), workers);
    for (std::size_t k = 0, e = 0; k < made.size() || e < failed.size();) {
        if (k == made.size() || (e < failed.size() && failed[e] < madeStart(k))) {
            blocks.emplace_back(failed[e], BasicBlock(failed[e], 1, 0, BasicBlock::ERROR));
            ++e;
            continue;
        }
        const Address start = madeStart(k);
        const Instruction& last = found[made[k].last];
        const Address end = last.GetStart() + last.GetSize();
        BasicBlock block(start, end - start, static_cast<std::uint32_t>(std::min<std::uint64_t>(end - start, 0xFFFFFFFFu)), 0);
        if (!found[made[k].transfer].IsControlFlow() && discovery.IsFailure(end))
            block = BasicBlock(start, end - start + 1, block.length, BasicBlock::ERROR);
        blocks.emplace_back(start, std::move(block));
        made[k++].at = blocks.size() - 1;
    }
    std::vector<Address>().swap(failed);

    // Edges. A block's predecessors come in the order of their sources'
    // addresses. The successors are made first, with the index of each
    // one's block; each block's predecessors then fill a run of their exact
    // count.
    // The block starts in one compact array for the many lookups (the
    // blocks' own array is sparser for the cache).
    constexpr std::size_t npos = ~std::size_t{0};
    std::vector<Address> starts = FreshVector<Address>(blocks.size(), workers);
    ForRanges(blocks.size(), kSlice, workers, [&](std::size_t from, std::size_t to) {
        for (std::size_t b = from; b < to; ++b)
            starts[b] = blocks[b].first;
    });
    auto blockAt = [&starts](Address a) -> std::size_t {
        auto it = std::lower_bound(starts.begin(), starts.end(), a);
        return it != starts.end() && *it == a ? static_cast<std::size_t>(it - starts.begin()) : npos;
    };
    // (block in made, handler target) of the blocks that overlap a try block.
    std::vector<std::pair<std::size_t, Address>> raising;
    for (const TryEdge& t : tries) {
        auto k = static_cast<std::size_t>(
            std::lower_bound(made.begin(), made.end(), t.start,
                             [&](const Made& m, Address v) { return blocks[m.at].first < v; }) -
            made.begin());
        if (k > 0 && blocks[made[k - 1].at].first + blocks[made[k - 1].at].second.GetSize() > t.start)
            --k;
        for (; k < made.size() && blocks[made[k].at].first < t.end; ++k)
            raising.emplace_back(k, t.target);
    }
    std::sort(raising.begin(), raising.end());
    raising.erase(std::unique(raising.begin(), raising.end()), raising.end());
    // The successors of each slice of the made blocks, found side by side
    // (a transfer is decoded again to see where it goes), each slice in
    // arrays of its own; then copied into the one table, the successors of
    // the made blocks first in their order, then the predecessors of every
    // block in the order of the blocks. Each block's lists are runs of the
    // table.
    struct Leaving {
        std::vector<BasicBlock::Edge> edges;
        std::vector<std::size_t> targets; // the block of each edge
        std::size_t first = 0;            // where the slice's edges go in the table
    };
    const std::size_t madeSlices = (made.size() + kSlice - 1) / kSlice;
    std::vector<Leaving> leaving(madeSlices);
    std::vector<std::size_t> firstSuccessor = FreshVector<std::size_t>(made.size() + 1, workers);
    std::vector<std::uint32_t> predecessorCount = FreshVector<std::uint32_t>(blocks.size(), workers);
    const auto& tables = discovery.GetTables();
    ForRanges(made.size(), kSlice, threads, [&](std::size_t from, std::size_t to) {
        const std::size_t slice = from / kSlice;
        Leaving& out = leaving[slice];
        out.edges.reserve(2 * (to - from));
        out.targets.reserve(2 * (to - from));
        auto r = static_cast<std::size_t>(
            std::lower_bound(raising.begin(), raising.end(), std::make_pair(from, Address{0})) - raising.begin());
        for (std::size_t k = from; k < to; ++k) {
            const std::size_t at = made[k].at;
            BasicBlock& block = blocks[at].second;
            firstSuccessor[k] = out.edges.size();
            // How the transfer leaves the block: only transfers need
            // decoding again, the others fall through.
            const Instruction& f = found[made[k].transfer];
            const Instruction& last = found[made[k].last];
            const Address next = last.GetStart() + last.GetSize();
            DecodedInstruction d;
            Address targetEa = kNone;
            if (f.IsControlFlow()) {
                if (!discovery.DecodeAt(f.GetStart(), d))
                    d.fallsThrough = false;
                targetEa = discovery.MapVa(d.target);
            }
            const std::size_t jump = targetEa != kNone && (d.isJump || d.isCall) ? blockAt(targetEa) : npos;
            std::size_t fall = npos;
            if (d.fallsThrough && !(block.flags & BasicBlock::ERROR))
                fall = at + 1 < blocks.size() && blocks[at + 1].first == next ? at + 1 : blockAt(next);
            auto table = f.IsControlFlow() && d.indirect ? tables.find(f.GetStart()) : tables.end();
            auto add = [&](Address target, std::uint8_t kind, std::size_t b) {
                out.edges.push_back({target, kind});
                out.targets.push_back(b);
                std::atomic_ref<std::uint32_t>(predecessorCount[b]).fetch_add(1, std::memory_order_relaxed);
            };
            if (jump != npos)
                add(targetEa, d.isCall ? BasicBlock::CALL : BasicBlock::JUMP, jump);
            if (table != tables.end()) {
                for (Address t : table->second) {
                    const std::size_t b = blockAt(t);
                    if (b != npos)
                        add(t, BasicBlock::JUMP, b);
                }
            }
            if (fall != npos) {
                add(next, BasicBlock::FALL_THROUGH, fall);
                if (!f.IsControlFlow() || d.isCall)
                    block.flags |= BasicBlock::CONTINUES;
            }
            for (; r < raising.size() && raising[r].first == k; ++r) {
                const std::size_t b = blockAt(raising[r].second);
                if (b != npos)
                    add(raising[r].second, BasicBlock::EXCEPTION, b);
            }
        }
    });
    std::size_t successorCount = 0;
    for (Leaving& slice : leaving) {
        slice.first = successorCount;
        successorCount += slice.edges.size();
    }
    firstSuccessor[made.size()] = successorCount;
    // Where each block's predecessors begin; predecessorCount then counts
    // those placed so far.
    std::vector<std::size_t> firstPredecessor = FreshVector<std::size_t>(blocks.size() + 1, workers);
    firstPredecessor[0] = successorCount;
    for (std::size_t b = 0; b < blocks.size(); ++b) {
        firstPredecessor[b + 1] = firstPredecessor[b] + predecessorCount[b];
        predecessorCount[b] = 0;
    }
    m_edges.clear();
    ReserveLarge(m_edges, 2 * successorCount, workers);
    m_edges.resize(2 * successorCount);
    // Each slice's successors go to their place in the table.
    ForRanges(made.size(), kSlice, workers, [&](std::size_t from, std::size_t to) {
        const std::size_t slice = from / kSlice;
        const Leaving& in = leaving[slice];
        std::copy(in.edges.begin(), in.edges.end(), m_edges.begin() + static_cast<std::ptrdiff_t>(in.first));
        for (std::size_t k = from; k < to; ++k)
            firstSuccessor[k] += in.first;
    });
    // Predecessors: each task places those of one range of blocks, reading
    // every successor in order, so that each block's keep the order of
    // their sources.
    const std::size_t ranges = static_cast<std::size_t>(std::max(workers, 1));
    ForRanges(ranges, 1, workers, [&](std::size_t range, std::size_t) {
        const std::size_t lo = blocks.size() * range / ranges, hi = blocks.size() * (range + 1) / ranges;
        std::size_t k = 0;
        for (const Leaving& in : leaving) {
            for (std::size_t e = 0; e < in.edges.size(); ++e) {
                while (firstSuccessor[k + 1] <= in.first + e)
                    ++k;
                const std::size_t b = in.targets[e];
                if (b < lo || b >= hi)
                    continue;
                const Address source = found[made[k].transfer].GetStart();
                m_edges[firstPredecessor[b] + predecessorCount[b]++] = {source, static_cast<std::uint8_t>(in.edges[e].kind)};
            }
        }
    });
    std::vector<Leaving>().swap(leaving);
    // The table is complete: the blocks take their runs of it.
    ForRanges(made.size(), kSlice, workers, [&](std::size_t from, std::size_t to) {
        for (std::size_t k = from; k < to; ++k)
            blocks[made[k].at].second.successors.Borrow(m_edges.data() + firstSuccessor[k],
                                                       firstSuccessor[k + 1] - firstSuccessor[k]);
    });
    ForRanges(blocks.size(), kSlice, workers, [&](std::size_t from, std::size_t to) {
        for (std::size_t b = from; b < to; ++b)
            blocks[b].second.predecessors.Borrow(m_edges.data() + firstPredecessor[b],
                                                 firstPredecessor[b + 1] - firstPredecessor[b]);
    });

    for (auto& [ea, s] : discovery.GetStarts()) {
        if (blockAt(ea) == npos)
            continue;
        s.end = discovery.KnownEnd(ea);
        m_starts.push_back(std::move(s));
    }
    ctx.Progress(99);
}

const InstructionList& CFG::GetInstructions() const
{
    static const InstructionList empty;
    return m_instructions ? *m_instructions : empty;
}

const Instruction* CFG::GetInstructionAt(Address a) const
{
    const auto& list = GetInstructions();
    auto it = std::lower_bound(list.begin(), list.end(), a,
                               [](const Instruction& i, Address v) { return i.GetStart() < v; });
    return it != list.end() && it->GetStart() == a ? &*it : nullptr;
}

Address CFG::GetInstructionStart(Address a, const BasicBlock* block) const
{
    if (!block)
        block = FindContaining(a);
    if (!block || !block->IsCode() || !block->Contains(a))
        return kNoAddress;
    // The last instruction of the block starting at or before a.
    const auto& list = GetInstructions();
    auto it = std::upper_bound(list.begin(), list.end(), a,
                               [](Address v, const Instruction& i) { return v < i.GetStart(); });
    while (it != list.begin()) {
        --it;
        if (it->GetStart() < block->GetStart())
            break;
        if (it->Contains(a))
            return it->GetStart();
        if (it->GetEnd() <= a)
            break;
    }
    return kNoAddress;
}

const BasicBlock* CFG::GetNextBlock(const BasicBlock& block) const
{
    auto it = m_elements.upper_bound(block.GetStart());
    return it == m_elements.end() ? nullptr : &it->second;
}

// ---- functions ------------------------------------------------------------------

std::wstring Function::GetScriptSnippet(const std::shared_ptr<Analysis>&) const
{
    return SnippetFindAt("FUNC", m_start);
}

std::string Function::GetScriptHelp() const
{
    return "/scripting/functions.html";
}

std::wstring Function::GetLabel(Address va, bool localLabels) const
{
    if (va < vaStart || va - vaStart >= m_size)
        return {};
    if (va == vaStart)
        return GetName();
    wchar_t buf[48];
    if (localLabels)
        std::swprintf(buf, sizeof buf / sizeof buf[0], L"loc_%llX", static_cast<unsigned long long>(va));
    else
        std::swprintf(buf, sizeof buf / sizeof buf[0], L"+0x%llX", static_cast<unsigned long long>(va - vaStart));
    return localLabels ? std::wstring(buf) : GetName() + buf;
}

namespace {

// The user's prototype under the user's label.
struct RenamedPrototype : FunctionPrototype {
    RenamedPrototype(const FunctionPrototype& prototype, const std::wstring& name) : FunctionPrototype(prototype)
    {
        m_name = CompactText(name);
    }
};

} // namespace

std::vector<Tag> Functions::GetDependencies() const
{
    return {MakeTag("CFG"), MakeTag("USFN"), MakeTag("FLRT"), MakeTag("USLB")};
}

void Functions::Compute(ComputeContext& ctx)
{
    Analysis& analysis = ctx.GetAnalysis();
    auto cfg = std::dynamic_pointer_cast<CFG>(analysis.GetAnnotation(CFG::tag));
    if (!cfg)
        return;
    auto user = std::dynamic_pointer_cast<UserFunctions>(analysis.GetAnnotation(UserFunctions::tag));
    // A user label at a start is the function's name, before every other:
    // it is the user's choice.
    std::shared_ptr<const UserLabels> labels;
    if (analysis.HasAnnotation(UserLabels::tag))
        labels = std::dynamic_pointer_cast<const UserLabels>(analysis.GetAnnotation(UserLabels::tag));
    // The library functions recognised at the starts ('FLRT', when computed)
    // name the functions that have no name of their own.
    const std::shared_ptr<const Annotation> library = analysis.GetAnnotation(MakeTag("FLRT"));
    std::shared_ptr<const MappingAnnotation> mapping = analysis.GetMapping();
    const BlockIndex blocks(cfg->GetElements());
    const auto& starts = cfg->GetFunctionStarts();
    constexpr std::size_t kMaxBlocksPerFunction = 100000;

    // The extent of one function: its blocks are those reachable without
    // calls from its start and below the next start.
    struct Extent {
        Address end;
        std::uint32_t blockCount;
    };
    auto measure = [&](std::size_t k, std::uint32_t* stamp, std::vector<std::size_t>& stack,
                       std::vector<std::size_t>& seen) {
        const Address s = starts[k].address;
        const Address next = k + 1 < starts.size() ? starts[k + 1].address : kNone;
        if (starts[k].end != kNone && starts[k].end > s) {
            // The file states the range: its blocks are the function's.
            const Address end = std::min(starts[k].end, next);
            const std::size_t first = blocks.LowerBound(s);
            const std::size_t last = blocks.LowerBound(end);
            return Extent{end, static_cast<std::uint32_t>(last - first)};
        }
        const auto mark = static_cast<std::uint32_t>(k + 1);
        Address end = s;
        std::uint32_t count = 0;
        const std::size_t first = blocks.Find(s);
        stack.clear();
        seen.clear();
        if (first != BlockIndex::npos) {
            stack.push_back(first);
            seen.push_back(first);
            stamp[first] = mark;
        }
        while (!stack.empty() && seen.size() < kMaxBlocksPerFunction) {
            const BasicBlock& block = *blocks.Block(stack.back());
            stack.pop_back();
            end = std::max(end, std::min(block.GetEnd(), next));
            for (const auto& e : block.successors) {
                if (e.kind == BasicBlock::CALL || e.address < s || e.address >= next)
                    continue;
                const std::size_t b = blocks.Find(e.address);
                if (b != BlockIndex::npos && stamp[b] != mark) {
                    stamp[b] = mark;
                    seen.push_back(b);
                    stack.push_back(b);
                }
            }
        }
        for (std::size_t b : seen)
            if (blocks.Start(b) < end)
                ++count;
        if (end <= s)
            end = s + 1;
        return Extent{end, count};
    };

    // Extents on "num_threads" threads, slices of the starts each.
    std::vector<Extent> extents(starts.size());
    std::vector<std::function<void()>> tasks;
    const int threads = ThreadBudget(analysis);
    const std::size_t per = std::max<std::size_t>(4096, (starts.size() + threads - 1) / threads);
    for (std::size_t from = 0; from < starts.size(); from += per) {
        tasks.push_back([&, from] {
            auto stamp = ZeroedArray<std::uint32_t>(blocks.size());
            std::vector<std::size_t> stack, seen;
            for (std::size_t k = from; k < std::min(starts.size(), from + per); ++k)
                extents[k] = measure(k, stamp.get(), stack, seen);
        });
    }
    RunTasks(std::move(tasks), threads);

    // The functions, named, in address order.
    for (std::size_t k = 0; k < starts.size(); ++k) {
        const Address s = starts[k].address;
        const Address va = mapping ? mapping->Ea2Va(s) : s;
        std::wstring name = starts[k].GetName();
        bool defaultName = false;
        FunctionPrototype prototype;
        const DebugFunction* userFn = user && user->size() ? user->FindAt(s) : nullptr;
        const UserLabel* label = labels ? labels->FindAt(s) : nullptr;
        if (userFn && !userFn->GetPrototypeName().empty()) {
            prototype = label ? RenamedPrototype(*userFn, label->GetName()) : FunctionPrototype(*userFn);
        } else {
            if (label)
                name = label->GetName();
            if (name.empty() && library) {
                const Annotation::iterator found = library->find(s);
                if (const auto* named = dynamic_cast<const NamedNote*>(found.Get()))
                    name = named->GetName();
            }
            if (name.empty()) {
                wchar_t buf[32];
                std::swprintf(buf, 32, L"sub_%llX", static_cast<unsigned long long>(va));
                name = buf;
                defaultName = true;
            }
            prototype = FunctionPrototype(name, L"", {}, Type{}, {}, false, false, false, Visbility::Default,
                                          CallingConvention::Unknown);
        }
        auto it = m_elements.emplace_hint(m_elements.end(), std::piecewise_construct, std::forward_as_tuple(s),
                                          std::forward_as_tuple(s, extents[k].end - s, std::move(prototype), defaultName));
        Function& f = it->second;
        f.blockCount = extents[k].blockCount;
        f.source = starts[k].source;
        f.vaStart = va;
    }
    ctx.Progress(99);
}

// ---- loops ------------------------------------------------------------------------

std::vector<Tag> Loops::GetDependencies() const
{
    return {MakeTag("CFG"), MakeTag("FUNC")};
}

void Loops::Compute(ComputeContext& ctx)
{
    Analysis& analysis = ctx.GetAnalysis();
    auto cfg = std::dynamic_pointer_cast<CFG>(analysis.GetAnnotation(CFG::tag));
    auto functions = std::dynamic_pointer_cast<Functions>(analysis.GetAnnotation(Functions::tag));
    if (!cfg || !functions)
        return;
    const BlockIndex blocks(cfg->GetElements());
    std::vector<const Function*> list;
    list.reserve(functions->size());
    for (const auto& [s, fn] : functions->GetElements())
        list.push_back(&fn);

    // Depth-first walk of each function; an edge to a block on the walk's
    // stack is a back edge, and its target heads a loop. Each slice of the
    // functions collects (header, end) pairs on its own.
    enum : std::uint8_t { NEW = 0, ACTIVE = 1, DONE = 2 };
    struct Frame {
        std::size_t block; // BlockIndex::npos: a start without a block
        std::size_t edge;
    };
    const int threads = ThreadBudget(analysis);
    const std::size_t per = std::max<std::size_t>(4096, (list.size() + threads - 1) / threads);
    std::vector<std::vector<std::pair<Address, Address>>> found((list.size() + per - 1) / per);
    std::vector<std::function<void()>> tasks;
    for (std::size_t from = 0, slice = 0; from < list.size(); from += per, ++slice) {
        tasks.push_back([&, from, slice] {
            auto stamp = ZeroedArray<std::uint32_t>(blocks.size());
            auto state = ZeroedArray<std::uint8_t>(blocks.size());
            std::vector<Frame> stack;
            auto& out = found[slice];
            for (std::size_t k = from; k < std::min(list.size(), from + per); ++k) {
                const Function& fn = *list[k];
                const auto mark = static_cast<std::uint32_t>(k + 1);
                auto stateOf = [&](std::size_t b) -> std::uint8_t& {
                    if (stamp[b] != mark) {
                        stamp[b] = mark;
                        state[b] = NEW;
                    }
                    return state[b];
                };
                const std::size_t first = blocks.Find(fn.GetStart());
                stack.assign(1, Frame{first, 0});
                if (first != BlockIndex::npos)
                    stateOf(first) = ACTIVE;
                std::size_t visited = 0;
                while (!stack.empty() && visited < 100000) {
                    Frame& top = stack.back();
                    const BasicBlock* block = top.block == BlockIndex::npos ? nullptr : blocks.Block(top.block);
                    if (!block || top.edge >= block->successors.size()) {
                        if (block)
                            stateOf(top.block) = DONE;
                        stack.pop_back();
                        continue;
                    }
                    const auto& e = block->successors[top.edge++];
                    if (e.kind == BasicBlock::CALL || !fn.Contains(e.address))
                        continue;
                    const std::size_t target = blocks.Find(e.address);
                    if (target == BlockIndex::npos)
                        continue; // edges lead to blocks; kept for safety
                    std::uint8_t& st = stateOf(target);
                    if (st == ACTIVE) {
                        out.emplace_back(e.address, block->GetEnd());
                    } else if (st == NEW) {
                        st = ACTIVE;
                        ++visited;
                        stack.push_back({target, 0});
                    }
                }
            }
        });
    }
    RunTasks(std::move(tasks), threads);
    std::map<Address, Address> loops; // header -> end
    for (const auto& slice : found)
        for (const auto& [header, end] : slice) {
            Address& e = loops[header];
            e = std::max(e, end);
        }
    for (const auto& [header, end] : loops)
        if (end > header)
            m_elements.emplace_hint(m_elements.end(), header, Loop(header, end - header));
    ctx.Progress(99);
}

} // namespace zefra
