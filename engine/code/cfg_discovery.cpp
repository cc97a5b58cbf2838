// Code discovery of the control-flow analysis ('CFG'): the walk that
// follows code from the places the file states and from the sweeps'
// guesses (cfg_sweeps.cpp), recording per byte of each code region what it
// found; the jump tables of indirect jumps; the eviction of guessed code
// that code reached by flow overlaps; and the list of the instructions
// found.
#include "engine/code/cfg_internal.h"

#include "engine/core/file.h"
#include "engine/core/filetype.h"
#include "engine/core/tasks.h"

#include <algorithm>
#include <bit>
#include <functional>
#include <set>
#include <utility>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace zefra::cfgbuild {

namespace {

// The summary an Instruction keeps of a decoded instruction.
Instruction MakeInstruction(Address ea, const DecodedInstruction& d, const CodeContext* context)
{
    Instruction insn(ea, d.length, d.type);
    insn.flags = InstructionFlags(d);
    insn.SetTraits(d.traits, d.traitCount);
    insn.itState = d.itState;
    insn.context = context;
    return insn;
}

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

} // namespace

Discovery::Discovery(const CodeContext& context, const MappingAnnotation& mapping, const File& file, int threads)
    : m_context(context), m_mapping(mapping)
{
    const int arch = context.GetArchitecture();
    m_arm = arch == ARCH_ARM || arch == ARCH_ARM_THUMB;
    m_x86 = arch == ARCH_X86 || arch == ARCH_AMD64;
    m_s390 = arch == ARCH_S390;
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
        r.state = FreshVector<std::uint8_t>(r.bytes.size(), threads); // UNKNOWN
        if (m_x86)
            r.found.resize((r.bytes.size() + kListSlice - 1) / kListSlice, std::vector<std::vector<std::uint64_t>>(1));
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

std::vector<Address> Discovery::GetFailures() const
{
    std::vector<Address> out(m_failures);
    out.insert(out.end(), m_outerFailures.begin(), m_outerFailures.end());
    std::sort(out.begin(), out.end());
    return out;
}

void Discovery::SetKnownRanges(std::vector<std::pair<Address, Address>> ranges)
{
    std::sort(ranges.begin(), ranges.end());
    m_known = std::move(ranges);
    m_knownReach.resize(m_known.size());
    Address reach = 0;
    for (std::size_t i = 0; i < m_known.size(); ++i)
        m_knownReach[i] = reach = std::max(reach, m_known[i].second);
}

void Discovery::AddStart(Place p, std::uint8_t source, const NamedNote* named)
{
    if (p.ea == kNone || !IsCode(p.ea))
        return;
    if (named && !named->HasName())
        named = nullptr;
    auto [it, inserted] = m_starts.emplace(p.ea, CFG::FunctionStart{p.ea, source, named});
    if (inserted && m_speculative)
        m_guessStarts.push_back(p.ea);
    if (!inserted) {
        if (Rank(source) < Rank(it->second.source))
            it->second.source = source;
        if (!it->second.namedBy)
            it->second.namedBy = named;
    }
    MarkLeader(p.ea);
    m_queue.push_back(p);
}

void Discovery::DropGuess()
{
    // Lengths first: they are read from the states the clearing changes.
    std::vector<std::pair<Address, std::size_t>> dropped;
    dropped.reserve(m_guessed.size());
    for (Address a : m_guessed) {
        CodeRegion* r = RegionOf(a);
        if (r && r->Kind(a) == START && (r->state[a - r->start] & GUESSED))
            dropped.emplace_back(a, LengthAt(*r, a));
    }
    for (const auto& [a, length] : dropped) {
        CodeRegion& r = *RegionOf(a);
        const std::size_t at = static_cast<std::size_t>(a - r.start);
        for (std::size_t k = 1; k < length && at + k < r.state.size(); ++k)
            if ((r.state[at + k] & KIND) == INSIDE)
                r.state[at + k] &= static_cast<std::uint8_t>(~KIND);
        r.state[at] &= static_cast<std::uint8_t>(~(KIND | LEADER | THUMB | CONDITIONAL | SWEPT | GUESSED));
        m_tables.erase(a);
        m_itStates.erase(a);
    }
    for (std::size_t i = m_guessFailures; i < m_failures.size(); ++i)
        if (CodeRegion* r = RegionOf(m_failures[i]); r && r->Kind(m_failures[i]) == FAILED)
            r->state[m_failures[i] - r->start] &= static_cast<std::uint8_t>(~KIND);
    m_failures.resize(std::min(m_failures.size(), m_guessFailures));
    for (Address a : m_guessLeaders)
        if (CodeRegion* r = RegionOf(a))
            r->state[a - r->start] &= static_cast<std::uint8_t>(~LEADER);
    for (Address a : m_guessStarts)
        m_starts.erase(a);
    for (auto it = m_guessItStates.rbegin(); it != m_guessItStates.rend(); ++it) {
        CodeRegion* r = RegionOf(it->first);
        if (!r || r->Kind(it->first) != START)
            continue;
        if (it->second) {
            m_itStates[it->first] = it->second;
        } else {
            m_itStates.erase(it->first);
            r->state[it->first - r->start] &= static_cast<std::uint8_t>(~CONDITIONAL);
        }
    }
}

void Discovery::AddCode(Place p)
{
    if (p.ea == kNone || !IsCode(p.ea))
        return;
    MarkLeader(p.ea);
    m_queue.push_back(p);
}

void Discovery::Flush(int threads)
{
    // What flow reaches of x86 code does not depend on the order of the
    // walks (every place reached is decoded, the same way, and instructions
    // may overlap), so those walks run side by side; a guess's walk gives
    // way to code found before and to a jump table (the order matters), and
    // the states of 32-bit ARM code carry their "it" blocks: one walk at a
    // time.
    const bool sideBySide = threads > 1 && m_x86 && !m_speculative;
    while (!m_queue.empty() || !m_pendingJumps.empty()) {
        if (sideBySide)
            WalkSideBySide(threads);
        while (!m_queue.empty()) {
            const Place p = m_queue.front();
            m_queue.pop_front();
            Walk(p);
        }
        std::vector<Address> jumps;
        jumps.swap(m_pendingJumps);
        // The order of the walks side by side is not fixed: the tables are
        // read in address order.
        std::sort(jumps.begin(), jumps.end());
        for (Address a : jumps)
            ReadJumpTable(a);
    }
    if (m_speculative && m_guessConflict)
        DropGuess();
    m_guessConflict = false;
    m_guessStarts.clear();
    m_guessLeaders.clear();
    m_guessItStates.clear();
    m_guessFailures = m_failures.size();
    m_sweptStart = kNone;
    // Clearing costs as many steps as the set has buckets, which one
    // large guess leaves behind: a set that grew is dropped instead, so
    // that the sweeps' many small guesses stay linear.
    if (m_guessed.bucket_count() > 64)
        std::unordered_set<Address>().swap(m_guessed);
    else if (!m_guessed.empty())
        m_guessed.clear();
}

void Discovery::WalkSideBySide(int threads)
{
    // Each task walks its share of the queue and then what its own walks
    // queue, up to kBudget walks a round; what is left is shared out again
    // in the next round.
    constexpr std::size_t kBudget = 4096;
    const std::size_t taskCount = 4 * static_cast<std::size_t>(threads);
    std::vector<WalkLog> logs(taskCount);
    for (WalkLog& log : logs) {
        log.found.resize(m_regions.size());
        for (std::size_t i = 0; i < m_regions.size(); ++i)
            log.found[i].resize(m_regions[i].found.size());
    }
    std::vector<Place> round(m_queue.begin(), m_queue.end());
    m_queue.clear();
    while (!round.empty()) {
        const std::size_t per = (round.size() + taskCount - 1) / taskCount;
        ForRanges(round.size(), per, threads, [&](std::size_t from, std::size_t to) {
            WalkLog& log = logs[from / per];
            log.queue.assign(round.begin() + static_cast<std::ptrdiff_t>(from),
                             round.begin() + static_cast<std::ptrdiff_t>(to));
            for (std::size_t walks = 0; walks < kBudget && !log.queue.empty(); ++walks) {
                const Place p = log.queue.back();
                log.queue.pop_back();
                Walk(p, &log);
            }
        });
        round.clear();
        for (WalkLog& log : logs) {
            round.insert(round.end(), log.queue.begin(), log.queue.end());
            log.queue.clear();
        }
    }
    TakeIn(logs);
}

void Discovery::TakeIn(std::vector<WalkLog>& logs)
{
    std::vector<Address> callees;
    for (WalkLog& log : logs) {
        callees.insert(callees.end(), log.callees.begin(), log.callees.end());
        m_failures.insert(m_failures.end(), log.failures.begin(), log.failures.end());
        m_outerFailures.insert(log.outerFailures.begin(), log.outerFailures.end());
        m_outerLeaders.insert(log.outerLeaders.begin(), log.outerLeaders.end());
        m_coderefs.insert(m_coderefs.end(), log.coderefs.begin(), log.coderefs.end());
        m_pendingJumps.insert(m_pendingJumps.end(), log.pendingJumps.begin(), log.pendingJumps.end());
    }
    // Whether a call target becomes a start does not depend on the order
    // of the calls.
    std::sort(callees.begin(), callees.end());
    callees.erase(std::unique(callees.begin(), callees.end()), callees.end());
    for (Address ea : callees)
        AddCallee({ea, false});
    // The summaries join their slices' lists, as they are.
    for (std::size_t i = 0; i < m_regions.size(); ++i)
        for (std::size_t k = 0; k < m_regions[i].found.size(); ++k)
            for (WalkLog& log : logs)
                if (!log.found[i][k].empty())
                    m_regions[i].found[k].push_back(std::move(log.found[i][k]));
}

void Discovery::Walk(Place place, WalkLog* log)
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
            if (log)
                log->outerFailures.push_back(a);
            else
                m_outerFailures.insert(a);
            return;
        }
        const std::size_t at = static_cast<std::size_t>(a - r->start);
        const std::uint8_t s = r->Shared(at).load(std::memory_order_relaxed);
        // The place a sweep guessed; everything after it is
        // reached by flow.
        const bool swept = m_speculative && a == m_sweptStart && a == place.ea;
        // Only x86 instructions may overlap (a jump over a prefix, or
        // into an instruction of the same code); elsewhere they never
        // do, and a branch into one leads to no code.
        const bool exclusive = m_speculative || !m_x86;
        if ((s & KIND) == START && itState && (s & THUMB)) {
            // Inside an "it" block, reached before from elsewhere (a
            // branch or a guess at it): it carries the block's condition,
            // and a conditional transfer there falls through to the rest.
            const auto known = m_itStates.find(a);
            DecodedInstruction d;
            if ((!(s & CONDITIONAL) || known == m_itStates.end() || known->second != itState) &&
                DecodeIn(*r, a, d, context, itState) && d.length == LengthAt(*r, a)) {
                if (m_speculative)
                    m_guessItStates.emplace_back(a, (s & CONDITIONAL) && known != m_itStates.end() ? known->second : 0);
                r->state[at] |= CONDITIONAL;
                m_itStates[a] = d.itState;
                itState = d.itNext;
                const Address next = a + d.length;
                if (const Address t = MapVa(d.target); t != kNone && (d.isJump || d.isCall)) {
                    if (d.isJump)
                        MarkLeader(t, log);
                    Queue({t, m_arm && d.targetThumb}, log);
                }
                if (d.controlFlow || d.isCall)
                    MarkLeader(next, log);
                if (!d.fallsThrough || next <= a)
                    return;
                a = next;
                continue;
            }
        }
        if ((s & KIND) == START || (s & KIND) == FAILED) {
            // A branch reaches it: the sweep is no longer all that
            // vouches for it (falling into it from a guess does not).
            if (!swept && a == place.ea && (s & SWEPT))
                r->state[at] &= static_cast<std::uint8_t>(~SWEPT);
            return; // decoded (or failed) before
        }
        // A guess never decodes into or over an instruction found before
        // (on x86 but for a jump of its own inside one of its own), nor
        // in a jump table: only code the file states may overlap. What
        // nothing but a sweep vouches for gives way to code reached by
        // flow.
        if (m_speculative && (s & TABLE)) {
            m_guessConflict = true;
            return;
        }
        Address covering = kNone;
        if (exclusive && (s & KIND) == INSIDE) {
            covering = CoveringStart(*r, a);
            if (m_speculative && m_x86 && covering != kNone && m_guessed.count(covering)) {
                covering = kNone; // its own
            } else if (swept || covering == kNone || !(r->state[covering - r->start] & SWEPT)) {
                // A guess that lands inside code found before is not code
                // (a branch past the prefixes of an instruction is).
                if (m_speculative && !(m_x86 && covering != kNone && SkipsPrefixes(*r, covering, a)))
                    m_guessConflict = true;
                return;
            }
        }
        DecodedInstruction d;
        if (!DecodeIn(*r, a, d, context, itState)) {
            if (Claim(*r, at, FAILED))
                (log ? log->failures : m_failures).push_back(a);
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
                if (swept || !((t & SWEPT) || (a + k == runEnd && (t & GUESSED) && !(t & LEADER)))) {
                    m_guessConflict = m_guessConflict || m_speculative; // across code found before
                    return;
                }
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
        // An instruction of an "it" block carries its condition: a
        // conditional return or jump there falls through.
        const auto marks = static_cast<std::uint8_t>(START | (thumb ? THUMB : 0) | (d.itState ? CONDITIONAL : 0) |
                                                     (m_speculative ? GUESSED | (swept ? SWEPT : 0) : 0));
        if (!Claim(*r, at, marks))
            return; // a walk beside this one was first
        if (m_speculative)
            m_guessed.insert(a);
        Remember(*r, a, d, log);
        if (d.itState)
            m_itStates[a] = d.itState;
        itState = d.itNext;
        Cover(*r, at, d.length);
        const Address targetEa = MapVa(d.target);
        if (!d.isCall && !d.isJump && !m_coderefsTaken) {
            // Operand values that point at code: candidates of the code-reference sweep.
            for (std::uint64_t v : {d.values[0], d.values[1], d.memoryAddress}) {
                if (v == kNone)
                    continue;
                const Address t = MapVa(v);
                if (t != kNone && IsCode(t))
                    (log ? log->coderefs : m_coderefs).push_back(t);
            }
        }
        Address next = a + d.length;
        if (targetEa != kNone) {
            const Place target{targetEa, m_arm && d.targetThumb};
            if (d.isCall) {
                // "call next" reads the program counter; it calls nothing.
                if (targetEa != next) {
                    if (log)
                        log->callees.push_back(targetEa);
                    else
                        AddCallee(target);
                    Queue(target, log);
                }
            } else if (d.isJump) {
                MarkLeader(targetEa, log);
                Queue(target, log);
            }
        } else if (d.indirect && !d.isCall && !d.isReturn && d.controlFlow && m_x86) {
            (log ? log->pendingJumps : m_pendingJumps).push_back(a);
        }
        if (d.delaySlot && d.controlFlow && next > a) {
            // The delay slot runs before the transfer: it belongs to
            // this block, which ends after it.
            m_delaySlots = true;
            next = DecodeSlot(next, context, thumb);
        }
        if (d.controlFlow || d.isCall)
            MarkLeader(next, log);
        if (!d.fallsThrough)
            return;
        if (next <= a)
            return;
        a = next;
    }
}

bool Discovery::RunLandsInside(const CodeRegion& r, Address ea) const
{
    Address a = ea;
    for (int count = 0; count < 64; ++count) {
        if (a - r.start >= r.bytes.size())
            return false;
        const std::uint8_t kind = r.Kind(a);
        if (kind == START)
            return false; // joins the code found before
        if (kind == INSIDE) {
            const Address covering = CoveringStart(r, a);
            return !(m_x86 && covering != kNone && SkipsPrefixes(r, covering, a));
        }
        DecodedInstruction d;
        if (kind == FAILED || !DecodeIn(r, a, d, m_context))
            return true;
        // Zero fill decodes, but it is data.
        const std::uint8_t* bytes = r.bytes.data() + (a - r.start);
        if (d.length <= r.bytes.size() - (a - r.start) &&
            std::all_of(bytes, bytes + d.length, [](std::uint8_t b) { return b == 0; }))
            return true;
        for (std::size_t k = 1; k < d.length && a + k - r.start < r.state.size(); ++k)
            if (r.Kind(a + k) == START)
                return true; // across an instruction found before
        if (!d.fallsThrough)
            return false;
        a += d.length;
    }
    return false;
}

bool Discovery::SkipsPrefixes(const CodeRegion& r, Address start, Address ea) const
{
    if (ea <= start)
        return false;
    const std::uint8_t* bytes = r.bytes.data() + (start - r.start);
    return std::all_of(bytes, bytes + (ea - start), [](std::uint8_t b) {
        return b == 0xF0 || b == 0xF2 || b == 0xF3 || b == 0x2E || b == 0x36 || b == 0x3E || b == 0x26 ||
               b == 0x64 || b == 0x65 || b == 0x66 || b == 0x67;
    });
}

bool Discovery::Claim(CodeRegion& r, std::size_t at, std::uint8_t marks)
{
    std::atomic_ref<std::uint8_t> state = r.Shared(at);
    std::uint8_t old = state.load(std::memory_order_relaxed);
    do {
        if ((old & KIND) == START || (old & KIND) == FAILED)
            return false;
    } while (!state.compare_exchange_weak(old, static_cast<std::uint8_t>((old & ~KIND) | marks),
                                          std::memory_order_relaxed));
    return true;
}

void Discovery::Cover(CodeRegion& r, std::size_t at, std::size_t length)
{
    for (std::size_t k = 1; k < length && at + k < r.state.size(); ++k) {
        std::atomic_ref<std::uint8_t> state = r.Shared(at + k);
        std::uint8_t old = state.load(std::memory_order_relaxed);
        while ((old & KIND) == UNKNOWN &&
               !state.compare_exchange_weak(old, static_cast<std::uint8_t>(old | INSIDE), std::memory_order_relaxed)) {
        }
    }
}

std::size_t Discovery::LengthAt(const CodeRegion& r, Address ea) const
{
    DecodedInstruction d;
    return DecodeFound(r, ea, d) ? d.length : 1;
}

void Discovery::Evict(CodeRegion& r, Address ea)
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
        at += length;
        if (at >= r.state.size() || (r.state[at] & KIND) != START || !(r.state[at] & GUESSED) ||
            (r.state[at] & LEADER))
            return;
    }
}

Address Discovery::DecodeSlot(Address ea, const CodeContext& context, bool thumb)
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
    Remember(*r, ea, d);
    Cover(*r, static_cast<std::size_t>(ea - r->start), d.length);
    return ea + d.length;
}

void Discovery::AddCallee(Place p)
{
    if (!IsCode(p.ea))
        return;
    MarkLeader(p.ea);
    if (InsideKnown(p.ea) && KnownEnd(p.ea) == kNone && !m_starts.count(p.ea))
        return;
    auto [it, inserted] = m_starts.try_emplace(p.ea, CFG::FunctionStart{p.ea, CFG::FunctionStart::CALL, nullptr});
    if (inserted && m_speculative)
        m_guessStarts.push_back(p.ea);
    if (!inserted && Rank(CFG::FunctionStart::CALL) < Rank(it->second.source))
        it->second.source = CFG::FunctionStart::CALL;
}

std::vector<RunInstruction> Discovery::RunBefore(Address ea)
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

void Discovery::ReadJumpTable(Address jump)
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
        bool valid = r && r->Kind(t) != INSIDE && (lo == kNone || (t >= lo && t < hi));
        // Past its end a table without a bound reads other data, whose
        // "targets" land inside or across the code of the real ones: the
        // table ends at the first of them, each target's code found before
        // the next entry is judged.
        if (valid && !table.count && RunLandsInside(*r, t))
            valid = false;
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
            if (!table.count)
                while (!m_queue.empty()) {
                    const Place p = m_queue.front();
                    m_queue.pop_front();
                    Walk(p);
                }
        }
    }
    if (targets.empty())
        m_tables.erase(jump);
}

// Slices of the regions make the list of instructions on several threads,
// each instruction written once, straight into its place: on x86 from the
// summary the walk kept of it, elsewhere decoded again.
// A summary: length (8 bits), type (5), the CONTROL_FLOW and HAS_TARGET
// flags, the trait count (2), the traits as Instruction::SetTraits packs
// them (15), the NO_REFERENCES and NO_OFFSETS flags (bits 32 and 33): all
// an x86 Instruction keeps; the offset in the slice (20 bits) above them.
constexpr unsigned kOffsetShift = 44;

std::uint64_t Discovery::PackSummary(std::size_t offset, const DecodedInstruction& d)
{
    static_assert(kListSlice <= (std::size_t{1} << (64 - kOffsetShift)) && INSN_TYPE_COUNT <= 32);
    const unsigned count = d.traitCount < 3 ? d.traitCount : 3;
    std::uint64_t traits = 0;
    for (unsigned i = 0; i < count; ++i)
        traits |= std::uint64_t{(d.traits[i].row & 7u) << 2 | (d.traits[i].level & 3u)} << (5 * i);
    return std::uint64_t{offset} << kOffsetShift | std::uint64_t{d.length} | std::uint64_t{d.type & 31u} << 8 |
           std::uint64_t{d.controlFlow} << 13 | std::uint64_t{d.firstOperand != kNone} << 14 |
           std::uint64_t{count} << 15 | traits << 17 | std::uint64_t{d.noReferences} << 32 |
           std::uint64_t{d.noOffsets} << 33;
}

namespace {

// The Instruction a summary of PackSummary describes.
Instruction UnpackSummary(Address ea, std::uint64_t summary, const CodeContext* context)
{
    Instruction insn(ea, summary & 0xFF, static_cast<std::uint8_t>((summary >> 8) & 31));
    insn.flags = static_cast<std::uint8_t>(((summary >> 13) & 1 ? Instruction::CONTROL_FLOW : 0) |
                                           ((summary >> 14) & 1 ? Instruction::HAS_TARGET : 0) |
                                           ((summary >> 32) & 1 ? Instruction::NO_REFERENCES : 0) |
                                           ((summary >> 33) & 1 ? Instruction::NO_OFFSETS : 0));
    Instruction::Trait traits[3];
    const auto count = static_cast<std::size_t>((summary >> 15) & 3);
    for (std::size_t i = 0; i < count; ++i) {
        const auto bits = static_cast<unsigned>(summary >> (17 + 5 * i)) & 31u;
        traits[i] = {static_cast<std::uint8_t>(bits >> 2), static_cast<std::uint8_t>(bits & 3)};
    }
    insn.SetTraits(traits, count);
    insn.context = context;
    return insn;
}

// Where the instruction starts are among 16 bytes of the states from
// `at`: a bit each, the first byte lowest.
std::uint32_t StartMask(const std::uint8_t* state, std::size_t n)
{
    std::uint32_t mask = 0;
#if defined(__SSE2__)
    if (n == 16) {
        const __m128i kinds = _mm_and_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state)),
                                            _mm_set1_epi8(static_cast<char>(KIND)));
        return static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(kinds, _mm_set1_epi8(START))));
    }
#endif
    for (std::size_t k = 0; k < n; ++k)
        mask |= static_cast<std::uint32_t>((state[k] & KIND) == START) << k;
    return mask;
}

// The number of instruction starts among the states [from, to).
std::size_t CountStarts(const std::vector<std::uint8_t>& state, std::size_t from, std::size_t to)
{
    std::size_t count = 0;
    for (std::size_t i = from; i < to; i += 16)
        count += static_cast<std::size_t>(std::popcount(StartMask(state.data() + i, std::min<std::size_t>(16, to - i))));
    return count;
}

// The rank of each instruction start among the starts of [from, to) of a
// region, from the count before each 16 bytes and where the starts are
// among them.
class StartRanks {
public:
    StartRanks(const std::vector<std::uint8_t>& state, std::size_t from, std::size_t to)
        : m_from(from), m_before((to - from + kBlock - 1) / kBlock), m_masks(m_before.size())
    {
        std::uint32_t count = 0;
        for (std::size_t b = 0; b < m_before.size(); ++b) {
            const std::size_t at = from + b * kBlock;
            m_masks[b] = static_cast<std::uint16_t>(StartMask(state.data() + at, std::min(kBlock, to - at)));
            m_before[b] = count;
            count += static_cast<std::uint32_t>(std::popcount(m_masks[b]));
        }
    }
    std::size_t Of(std::size_t i) const
    {
        const std::size_t block = (i - m_from) / kBlock;
        const unsigned below = static_cast<unsigned>((i - m_from) % kBlock);
        return m_before[block] + static_cast<std::size_t>(std::popcount(
                                     static_cast<std::uint32_t>(m_masks[block]) & ((std::uint32_t{1} << below) - 1)));
    }

private:
    static constexpr std::size_t kBlock = 16;
    std::size_t m_from;
    std::vector<std::uint32_t> m_before;
    std::vector<std::uint16_t> m_masks;
};

} // namespace

void Discovery::Collect(InstructionList& list, int threads)
{
    std::vector<Address>().swap(m_coderefs); // the walk is over

    struct Slice {
        CodeRegion* region;
        std::size_t from, to;
        std::size_t first = 0; // index of the slice's first instruction in the list
    };
    std::vector<Slice> slices;
    for (auto& r : m_regions)
        for (std::size_t from = 0; from < r.bytes.size(); from += kListSlice)
            slices.push_back({&r, from, std::min(r.bytes.size(), from + kListSlice)});
    std::vector<std::size_t> counts(slices.size(), 0);
    std::vector<std::function<void()>> tasks;
    for (std::size_t k = 0; k < slices.size(); ++k)
        tasks.push_back([&slices, &counts, k] {
            const Slice& slice = slices[k];
            counts[k] = CountStarts(slice.region->state, slice.from, slice.to);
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
            CodeRegion& r = *slice.region;
            const std::size_t out = slice.first;
            const std::size_t count = counts[k];
            // x86: each of the walk's summaries goes to the place of its
            // instruction, its rank among the starts of the slice. An
            // instruction decoded again after an eviction has two, the
            // same (the decoding of the same bytes); one evicted since has
            // no start any more.
            std::vector<bool> placed;
            std::size_t placedCount = 0;
            if (!r.found.empty()) {
                const StartRanks ranks(r.state, slice.from, slice.to);
                placed.assign(count, false);
                for (std::vector<std::uint64_t>& summaries : r.found[slice.from / kListSlice]) {
                    for (const std::uint64_t summary : summaries) {
                        const std::size_t i = slice.from + static_cast<std::size_t>(summary >> kOffsetShift);
                        if ((r.state[i] & KIND) != START)
                            continue;
                        const std::size_t rank = ranks.Of(i);
                        list.Set(out + rank, UnpackSummary(r.start + i, summary, &ContextOf((r.state[i] & THUMB) != 0)));
                        placedCount += placed[rank] ? 0 : 1;
                        placed[rank] = true;
                    }
                    std::vector<std::uint64_t>().swap(summaries);
                }
            }
            if (placedCount == count)
                return; // every one had its summary
            // The others (all but x86) are decoded again.
            std::size_t at = 0;
            for (std::size_t i = slice.from; i < slice.to && at < count; ++i) {
                if ((r.state[i] & KIND) != START)
                    continue;
                if (at < placed.size() && placed[at]) {
                    ++at;
                    continue;
                }
                const CodeContext* used = nullptr;
                DecodedInstruction d;
                if (!DecodeFound(r, r.start + i, d, &used))
                    d.length = 1; // decoded before: cannot happen
                list.Set(out + at++, MakeInstruction(r.start + i, d, used));
            }
        });
    RunTasks(std::move(tasks), threads);
}

} // namespace zefra::cfgbuild
