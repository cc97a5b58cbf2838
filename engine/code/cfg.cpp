// 'CFG': code discovery and basic blocks; 'FUNC': functions; 'LOOP': loops.
#include "engine/code/cfg.h"

#include "engine/code/codecontext.h"
#include "engine/code/components.h"
#include "engine/core/analysis.h"
#include "engine/core/field.h"
#include "engine/core/file.h"
#include "engine/core/filetype.h"
#include "engine/core/mapping.h"
#include "engine/core/structure.h"
#include "engine/core/tasks.h"
#include "engine/core/user.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <functional>
#include <set>

namespace zefra {

namespace {

constexpr std::uint64_t kNone = ~std::uint64_t{0};

// What the decoding made of each byte of a code region: the low two bits
// say whether an instruction starts there, covers it or failed to decode
// there; LEADER marks where a block must begin.
enum ByteState : std::uint8_t { UNKNOWN = 0, START = 1, INSIDE = 2, FAILED = 3, KIND = 3, LEADER = 4 };

// The bytes of one region the analysis may decode, read once.
struct CodeRegion {
    Address start = 0;
    std::uint64_t va = 0;            // virtual address of start (kNone: none)
    std::vector<std::uint8_t> bytes; // the region's file bytes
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
    insn.traitCount = d.traitCount;
    for (unsigned k = 0; k < 3; ++k)
        insn.traits[k] = d.traits[k];
    insn.context = context;
    return insn;
}

class Discovery {
public:
    Discovery(const CodeContext& context, const MappingAnnotation& mapping, const File& file)
        : m_context(context), m_mapping(mapping)
    {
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
            r.bytes = file.ReadCopyVector(region.GetOffset(), region.GetFileSize());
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

    bool DecodeIn(const CodeRegion& r, Address ea, DecodedInstruction& d) const
    {
        const std::size_t at = static_cast<std::size_t>(ea - r.start);
        const std::size_t n = std::min<std::size_t>(r.bytes.size() - at, m_context.GetMaxLength());
        const std::uint64_t va = r.va == kNone ? kNone : r.va + at;
        return m_context.Decode(r.bytes.data() + at, n, va, d) && d.length > 0;
    }
    bool DecodeAt(Address ea, DecodedInstruction& d)
    {
        const CodeRegion* r = RegionOf(ea);
        return r && DecodeIn(*r, ea, d);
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

    void AddStart(Address ea, std::uint8_t source, const std::wstring& name)
    {
        if (ea == kNone || !IsCode(ea))
            return;
        auto [it, inserted] = m_starts.emplace(ea, CFG::FunctionStart{ea, source, name});
        if (!inserted) {
            if (source < it->second.source)
                it->second.source = source;
            if (it->second.name.empty() && !name.empty())
                it->second.name = name;
        }
        MarkLeader(ea);
        m_queue.push_back(ea);
    }

    // Whether a run of code starting at ea looks like code: it decodes up to
    // a block end without invalid or privileged instructions, and (with the
    // transition score) its instruction types follow each other plausibly.
    bool LooksLikeCode(Address ea, bool scored)
    {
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
            if (s == INSIDE || s == FAILED)
                return false;
            DecodedInstruction d;
            if (!DecodeIn(*r, a, d))
                return false;
            if (d.type == INSN_INVALID || (d.type == INSN_PRIVILEGED && !d.padding))
                return false;
            if (d.padding && count == 0)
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

    void CoderefSweep()
    {
        // Values in operands that point at decodable code become starts.
        std::vector<Address> candidates;
        candidates.swap(m_coderefs);
        std::sort(candidates.begin(), candidates.end());
        candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
        for (Address t : candidates) {
            CodeRegion* r = RegionOf(t);
            if (r && r->Kind(t) == UNKNOWN && LooksLikeCode(t, false))
                AddStart(t, CFG::FunctionStart::CODEREF, {});
        }
        Flush();
    }

    void DatarefSweep(const File& file, unsigned pointerWidth, bool bigEndian)
    {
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
                const Address t = MapVa(v);
                if (t == kNone)
                    continue;
                CodeRegion* r = RegionOf(t);
                if (!r || !r->executable || r->Kind(t) != UNKNOWN)
                    continue;
                if (LooksLikeCode(t, true))
                    AddStart(t, CFG::FunctionStart::DATAREF, {});
            }
            Flush();
        }
    }

    void LinearSweep(bool scored)
    {
        for (auto& r : m_regions) {
            if (!r.executable)
                continue;
            const unsigned step = std::max(1u, m_context.GetAlignment());
            std::size_t i = 0;
            while (i < r.bytes.size()) {
                if ((r.state[i] & KIND) != UNKNOWN) {
                    ++i;
                    continue;
                }
                // Skip filler between functions.
                if (r.bytes[i] == 0xCC || r.bytes[i] == 0x90 || r.bytes[i] == 0x00) {
                    ++i;
                    continue;
                }
                if (i % step) {
                    ++i;
                    continue;
                }
                const Address ea = r.start + i;
                if (LooksLikeCode(ea, scored)) {
                    AddStart(ea, CFG::FunctionStart::SWEEP, {});
                    Flush();
                    if ((r.state[i] & KIND) == UNKNOWN)
                        ++i;
                } else {
                    // Data: move to the next aligned place.
                    i = (i | 15) + 1;
                }
            }
        }
    }

    void Flush()
    {
        while (!m_queue.empty()) {
            Address a = m_queue.front();
            m_queue.pop_front();
            Walk(a);
        }
    }

    // The instructions found, in address order. The walk keeps only where
    // they start: slices of the regions decode them again on several
    // threads, straight into their places in the list (cheaper than keeping
    // what the walk decoded, and memory is written once).
    void Collect(InstructionList& list, const CodeContext* context, int threads) const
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
        list.resize(total);
        tasks.clear();
        for (std::size_t k = 0; k < slices.size(); ++k)
            tasks.push_back([this, &slices, &counts, &list, context, k] {
                const Slice& slice = slices[k];
                const CodeRegion& r = *slice.region;
                std::size_t at = slice.first;
                for (std::size_t i = slice.from; i < slice.to && at < slice.first + counts[k]; ++i) {
                    if ((r.state[i] & KIND) != START)
                        continue;
                    DecodedInstruction d;
                    if (!DecodeIn(r, r.start + i, d))
                        d.length = 1; // decoded before: cannot happen
                    list[at++] = MakeInstruction(r.start + i, d, context);
                }
            });
        RunTasks(std::move(tasks), threads);
    }

    std::map<Address, CFG::FunctionStart>& GetStarts() { return m_starts; }

private:
    void Walk(Address a)
    {
        CodeRegion* r = nullptr;
        for (;;) {
            if (!r || a - r->start >= r->bytes.size())
                r = RegionOf(a);
            if (!r) {
                m_outerFailures.insert(a);
                return;
            }
            std::uint8_t& s = r->state[a - r->start];
            if ((s & KIND) == START || (s & KIND) == FAILED)
                return; // decoded (or failed) before
            DecodedInstruction d;
            if (!DecodeIn(*r, a, d)) {
                s = static_cast<std::uint8_t>((s & ~KIND) | FAILED);
                m_failures.push_back(a);
                return;
            }
            s = static_cast<std::uint8_t>((s & ~KIND) | START);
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
            if (targetEa != kNone) {
                if (d.isCall) {
                    AddStartNoQueue(targetEa, CFG::FunctionStart::CALL);
                    m_queue.push_back(targetEa);
                } else if (d.isJump) {
                    MarkLeader(targetEa);
                    m_queue.push_back(targetEa);
                }
            }
            if (d.controlFlow || d.isCall)
                MarkLeader(a + d.length);
            if (!d.fallsThrough)
                return;
            if (a + d.length < a)
                return;
            a += d.length;
        }
    }

    void AddStartNoQueue(Address ea, std::uint8_t source)
    {
        if (!IsCode(ea))
            return;
        auto [it, inserted] = m_starts.try_emplace(ea, CFG::FunctionStart{ea, source, {}});
        if (!inserted && source < it->second.source)
            it->second.source = source;
        MarkLeader(ea);
    }

    const CodeContext& m_context;
    const MappingAnnotation& m_mapping;
    struct VaRange {
        std::uint64_t va, size;
        Address start;
    };
    std::vector<CodeRegion> m_regions;
    std::vector<VaRange> m_vaRanges; // every region with an address, by address
    bool m_fastVa = false;           // no two of them overlap
    std::uint64_t m_minVa = kNone, m_maxVa = 0; // virtual addresses the code regions cover
    std::deque<Address> m_queue;
    std::size_t m_count = 0; // instructions found
    std::vector<Address> m_coderefs;
    std::vector<Address> m_failures;     // inside the code regions
    std::set<Address> m_outerLeaders;    // block starts outside the code regions
    std::set<Address> m_outerFailures;   // branches out of the code regions
    std::map<Address, CFG::FunctionStart> m_starts;
};

// Function starts the file's symbols name ('SYMS'): exports, functions of
// the symbol tables (ELF symbol tables, COFF symbols, PLT stubs) and the
// other entry points (TLS callbacks, init arrays). Named symbols come first
// so that a start found several ways keeps the most telling name.
std::vector<CFG::FunctionStart> SymbolFunctionStarts(const Symbols& symbols)
{
    std::vector<CFG::FunctionStart> out;
    std::vector<CFG::FunctionStart> entries;
    for (const auto& [ea, note] : symbols.GetIndex()) {
        const auto* symbol = dynamic_cast<const Symbol*>(note);
        if (!symbol)
            continue;
        switch (symbol->GetType()) {
        case Symbol::EXPORT: out.push_back({ea, CFG::FunctionStart::EXPORT, symbol->GetName()}); break;
        case Symbol::FUNCTION: out.push_back({ea, CFG::FunctionStart::SYMBOL, symbol->GetName()}); break;
        case Symbol::ENTRY_POINT: entries.push_back({ea, CFG::FunctionStart::ENTRY, symbol->GetName()}); break;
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
// index.
class BlockIndex {
public:
    static constexpr std::size_t npos = ~std::size_t{0};
    explicit BlockIndex(const std::map<Address, BasicBlock>& map)
    {
        starts.reserve(map.size());
        blocks.reserve(map.size());
        for (const auto& [start, block] : map) {
            starts.push_back(start);
            blocks.push_back(&block);
        }
    }
    std::size_t Find(Address a) const
    {
        auto it = std::lower_bound(starts.begin(), starts.end(), a);
        return it != starts.end() && *it == a ? static_cast<std::size_t>(it - starts.begin()) : npos;
    }
    std::vector<Address> starts;
    std::vector<const BasicBlock*> blocks;
};

} // namespace

// ---- CFG ----------------------------------------------------------------------

std::vector<Tag> CFG::GetDependencies() const
{
    return {MakeTag("FTYP"), MakeTag("MAPP"), MakeTag("SYMS"), MakeTag("USFN")};
}

void CFG::Compute(ComputeContext& ctx)
{
    Analysis& analysis = ctx.GetAnalysis();
    auto type = std::dynamic_pointer_cast<FileType>(analysis.GetAnnotation(FileType::tag));
    std::shared_ptr<const MappingAnnotation> mapping = analysis.GetMapping();
    std::shared_ptr<File> file = analysis.GetFile();
    const int arch = type ? type->GetArchitecture() : 0;
    auto context = CodeContext::Create(arch, file, mapping);
    m_context = context;
    auto list = std::make_shared<InstructionList>();
    m_instructions = list;
    if (!file || !mapping || context->GetArchitecture() == 0)
        return; // nothing to decode: no blocks

    Discovery discovery(*context, *mapping, *file);
    // Seeds: entry point, exports and symbols, the user's function starts.
    if (type && type->GetEntryPoint() != kNone)
        discovery.AddStart(type->GetEntryPoint(), FunctionStart::ENTRY, {});
    if (auto symbols = std::dynamic_pointer_cast<Symbols>(analysis.GetAnnotation(Symbols::tag)))
        for (const auto& f : SymbolFunctionStarts(*symbols))
            discovery.AddStart(f.address, f.source, f.name);
    if (auto user = std::dynamic_pointer_cast<UserFunctions>(analysis.GetAnnotation(UserFunctions::tag)))
        for (const auto& [start, fn] : user->GetElements())
            discovery.AddStart(start, FunctionStart::USER, fn.GetName());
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
    discovery.Collect(*list, context.get(), threads);
    const InstructionList& found = *list;

    // Blocks: runs of adjacent instructions between leaders, made in address
    // order; each with the index of its last instruction.
    std::vector<std::pair<BasicBlock*, std::size_t>> made;
    std::size_t i = 0;
    while (i < found.size()) {
        const Address start = found[i].GetStart();
        std::size_t j = i;
        for (;;) {
            const Instruction& f = found[j];
            const Address next = f.GetStart() + f.GetSize();
            if (f.IsControlFlow())
                break;
            if (j + 1 >= found.size() || found[j + 1].GetStart() != next || discovery.IsLeader(next))
                break;
            ++j;
        }
        const Instruction& last = found[j];
        const Address end = last.GetStart() + last.GetSize();
        BasicBlock block(start, end - start, static_cast<std::uint32_t>(std::min<std::uint64_t>(end - start, 0xFFFFFFFFu)), 0);
        if (!last.IsControlFlow() && discovery.IsFailure(end))
            block = BasicBlock(start, end - start + 1, block.length, BasicBlock::ERROR);
        auto it = m_elements.emplace_hint(m_elements.end(), start, std::move(block));
        made.emplace_back(&it->second, j);
        i = j + 1;
        // Overlapping instructions that start inside this block begin blocks of their own.
    }
    // Failed places reached by a branch: one-byte error blocks.
    for (Address a : discovery.GetFailures())
        if (discovery.IsLeader(a) && !m_elements.count(a) && !FindContaining(a))
            m_elements.emplace(a, BasicBlock(a, 1, 0, BasicBlock::ERROR));

    // Edges, with the blocks in a sorted array for the lookups. A block's
    // predecessors come in the order of their sources' addresses.
    std::vector<std::pair<Address, BasicBlock*>> index;
    index.reserve(m_elements.size());
    for (auto& [start, block] : m_elements)
        index.emplace_back(start, &block);
    auto blockAt = [&index](Address a) -> BasicBlock* {
        auto it = std::lower_bound(index.begin(), index.end(), a,
                                   [](const std::pair<Address, BasicBlock*>& x, Address v) { return x.first < v; });
        return it != index.end() && it->first == a ? it->second : nullptr;
    };
    for (std::size_t k = 0; k < made.size(); ++k) {
        BasicBlock* block = made[k].first;
        // How the last instruction leaves the block: only transfers need
        // decoding again, the others fall through.
        const Instruction& f = found[made[k].second];
        const Address source = f.GetStart();
        const Address next = f.GetStart() + f.GetSize();
        DecodedInstruction d;
        Address targetEa = kNone;
        if (f.IsControlFlow()) {
            if (!discovery.DecodeAt(f.GetStart(), d))
                d.fallsThrough = false;
            targetEa = discovery.MapVa(d.target);
        }
        BasicBlock* jump = targetEa != kNone && (d.isJump || d.isCall) ? blockAt(targetEa) : nullptr;
        BasicBlock* fall = nullptr;
        if (d.fallsThrough && !(block->flags & BasicBlock::ERROR))
            fall = k + 1 < made.size() && made[k + 1].first->GetStart() == next ? made[k + 1].first : blockAt(next);
        block->successors.reserve((jump != nullptr) + (fall != nullptr));
        if (jump) {
            const std::uint8_t kind = d.isCall ? BasicBlock::CALL : BasicBlock::JUMP;
            block->successors.push_back({targetEa, kind});
            jump->predecessors.push_back({source, kind});
        }
        if (fall) {
            block->successors.push_back({next, BasicBlock::FALL_THROUGH});
            fall->predecessors.push_back({source, BasicBlock::FALL_THROUGH});
            if (!f.IsControlFlow() || d.isCall)
                block->flags |= BasicBlock::CONTINUES;
        }
    }

    for (const auto& [ea, s] : discovery.GetStarts())
        if (blockAt(ea))
            m_starts.push_back(s);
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

std::vector<Tag> Functions::GetDependencies() const
{
    return {MakeTag("CFG"), MakeTag("USFN"), MakeTag("FLRT")};
}

void Functions::Compute(ComputeContext& ctx)
{
    Analysis& analysis = ctx.GetAnalysis();
    auto cfg = std::dynamic_pointer_cast<CFG>(analysis.GetAnnotation(CFG::tag));
    if (!cfg)
        return;
    auto user = std::dynamic_pointer_cast<UserFunctions>(analysis.GetAnnotation(UserFunctions::tag));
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
            const BasicBlock& block = *blocks.blocks[stack.back()];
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
            if (blocks.starts[b] < end)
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
            auto stamp = ZeroedArray<std::uint32_t>(blocks.starts.size());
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
        std::wstring name = starts[k].name;
        bool defaultName = false;
        FunctionPrototype prototype;
        const DebugFunction* userFn = user ? user->FindAt(s) : nullptr;
        if (userFn && !userFn->GetPrototypeName().empty()) {
            prototype = *userFn;
            name = prototype.GetPrototypeName();
        } else {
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
        auto it = m_elements.emplace_hint(m_elements.end(), s, Function(s, extents[k].end - s, std::move(prototype), defaultName));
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
            auto stamp = ZeroedArray<std::uint32_t>(blocks.starts.size());
            auto state = ZeroedArray<std::uint8_t>(blocks.starts.size());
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
                    const BasicBlock* block = top.block == BlockIndex::npos ? nullptr : blocks.blocks[top.block];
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
