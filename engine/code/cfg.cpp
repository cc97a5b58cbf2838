// 'CFG': code discovery and basic blocks. This file holds the component:
// the seeds of discovery (what the file and the user state of code and
// functions), the order of the analysis' steps, and the queries. The steps
// are cfg_discovery.cpp and cfg_sweeps.cpp (finding code) and
// cfg_blocks.cpp (blocks and edges); 'FUNC' and 'LOOP' are
// cfg_functions.cpp.
#include "engine/code/cfg.h"

#include "engine/code/cfg_internal.h"
#include "engine/code/codecontext.h"
#include "engine/code/components.h"
#include "engine/code/unwind.h"
#include "engine/core/analysis.h"
#include "engine/core/file.h"
#include "engine/core/filetype.h"
#include "engine/core/mapping.h"
#include "engine/core/structure.h"
#include "engine/core/tasks.h"
#include "engine/core/user.h"

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <new>
#include <stdexcept>
#include <utility>
#include <vector>

namespace zefra {

namespace cfgbuild {

namespace {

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

// What the file states of its functions: its unwinding records (moved to
// analysis addresses, kNoAddress where none answers) and the function
// ranges they and the sizes of its function symbols give.
struct StatedFunctions {
    std::vector<UnwindRange> unwind;
    std::vector<std::pair<Address, Address>> ranges;
};

// Reads the functions the file states (type may be null).
StatedFunctions ReadStatedFunctions(const FileType* type, const File& file, const MappingAnnotation& mapping,
                                    const Symbols* symbols, Discovery& discovery)
{
    StatedFunctions stated;
    std::vector<std::pair<Address, Address>>& known = stated.ranges;
    std::vector<UnwindRange>& unwind = stated.unwind;
    if (type) {
        unwind = ReadUnwindRanges(*type, file);
        // Unwinding records give the file's own addresses; a forced image
        // base moves them.
        const std::uint64_t delta = mapping.GetImageBase() - type->GetImageBase();
        for (auto& u : unwind) {
            const Address s = mapping.Va2Ea(u.start + delta);
            const Address e = s == kNoAddress ? kNoAddress : mapping.Va2Ea(u.end - 1 + delta);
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
    return stated;
}

// Queues the function starts the file and the user state: the entry point,
// exports and symbols, the user's function starts, the unwinding records
// (and the parts of functions they place away from their start). namers
// keeps the components whose notes name the starts.
void SeedStatedStarts(Analysis& analysis, const FileType* type, const std::shared_ptr<Symbols>& symbols,
                      const std::vector<UnwindRange>& unwind, Discovery& discovery,
                      std::vector<std::shared_ptr<const Annotation>>& namers)
{
    using FunctionStart = CFG::FunctionStart;
    if (type && type->GetEntryPoint() != kNone)
        discovery.AddStart(discovery.PlaceOf(type->GetEntryPoint()), FunctionStart::ENTRY, nullptr);
    if (symbols) {
        namers.push_back(symbols);
        for (const auto& s : SymbolFunctionStarts(*symbols))
            discovery.AddStart({s.start.address, s.thumb || discovery.DefaultThumb()}, s.start.source, s.start.namedBy);
    }
    if (auto user = std::dynamic_pointer_cast<UserFunctions>(analysis.GetAnnotation(UserFunctions::tag))) {
        namers.push_back(user);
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
}


std::vector<TryEdge> TryEdges(const Exceptions& exceptions)
{
    std::vector<TryEdge> out;
    for (const TryBlock& block : exceptions.GetElements())
        for (const auto& h : block.handlers)
            if (h.target != kNoAddress && h.trySize && h.tryStart + h.trySize > h.tryStart)
                out.push_back({h.tryStart, h.tryStart + h.trySize, h.target});
    return out;
}

// Queues the handlers of try blocks ('EXCP'): code that only the runtime
// reaches. Returns the try blocks' edges.
std::vector<TryEdge> SeedHandlers(Analysis& analysis, Discovery& discovery)
{
    std::vector<TryEdge> tries;
    if (auto exceptions = std::dynamic_pointer_cast<Exceptions>(analysis.GetAnnotation(Exceptions::tag)))
        tries = TryEdges(*exceptions);
    for (const TryEdge& t : tries)
        discovery.AddCode({t.target, discovery.DefaultThumb()});
    return tries;
}

bool IsGuessed(std::uint8_t source)
{
    return source == CFG::FunctionStart::CODEREF || source == CFG::FunctionStart::DATAREF ||
           source == CFG::FunctionStart::SWEEP;
}

// The function starts found that begin a block, each with the end the file
// states for it, into out in address order. Code reached from a function's
// blocks stays in it: a start that only a sweep guessed, which the code of
// another start reaches other than by a call, goes (of two guesses that
// reach each other, the lower stays).
void KeepFunctionStarts(Discovery& discovery, const BlockStarts& starts, const CFG::Map::Storage& blocks,
                        std::vector<CFG::FunctionStart>& out)
{
    std::vector<CFG::FunctionStart*> found;
    std::vector<std::size_t> blockOf;
    for (auto& [ea, s] : discovery.GetStarts()) {
        const std::size_t block = starts.Find(ea);
        if (block == BlockStarts::npos)
            continue;
        found.push_back(&s);
        blockOf.push_back(block);
    }
    // The start each block begins, and which starts' code enters another's
    // first block (walked up to the first block of another start).
    constexpr std::uint32_t kNoStart = ~std::uint32_t{0};
    std::vector<std::uint32_t> startAt(blocks.size(), kNoStart);
    for (std::size_t k = 0; k < found.size(); ++k)
        startAt[blockOf[k]] = static_cast<std::uint32_t>(k);
    std::vector<std::vector<std::uint32_t>> enteredBy(found.size());
    std::vector<std::uint32_t> stamp(blocks.size(), kNoStart);
    std::vector<std::size_t> stack;
    for (std::size_t k = 0; k < found.size(); ++k) {
        const auto mark = static_cast<std::uint32_t>(k);
        stack.assign(1, blockOf[k]);
        stamp[blockOf[k]] = mark;
        while (!stack.empty()) {
            const BasicBlock& block = blocks[stack.back()];
            stack.pop_back();
            for (const BasicBlock::Edge& e : block.Successors()) {
                if (e.kind != BasicBlock::JUMP && e.kind != BasicBlock::FALL_THROUGH)
                    continue;
                const std::size_t b = starts.Find(e.address);
                if (b == BlockStarts::npos || stamp[b] == mark)
                    continue;
                stamp[b] = mark;
                if (startAt[b] != kNoStart) {
                    if (IsGuessed(found[startAt[b]]->source))
                        enteredBy[startAt[b]].push_back(mark);
                    continue;
                }
                stack.push_back(b);
            }
        }
    }
    // From the highest down: what enters a guess from below is decided
    // after it (kept by then), what enters it from above before it.
    std::vector<bool> dropped(found.size(), false);
    for (std::size_t k = found.size(); k-- > 0;)
        for (std::uint32_t by : enteredBy[k])
            if (!dropped[by])
                dropped[k] = true;
    out.reserve(found.size());
    for (std::size_t k = 0; k < found.size(); ++k) {
        if (dropped[k])
            continue;
        found[k]->end = discovery.KnownEnd(found[k]->address);
        out.push_back(std::move(*found[k]));
    }
}

} // namespace

} // namespace cfgbuild

// ---- CFG ----------------------------------------------------------------------

// A block keeps its place, summary and both edge lists in 40 bytes.
static_assert(sizeof(void*) != 8 || sizeof(BasicBlock) == 40);
static_assert(sizeof(BasicBlock::Edge) == 12 && BasicBlock::EXCEPTION <= 3);
static_assert(sizeof(BasicBlock::NarrowEdge) == 8 && alignof(BasicBlock::NarrowEdge) >= 4 &&
              alignof(BasicBlock::Edge) >= 4);

template <class It>
void BasicBlock::EdgeList::Assign(It first, It last)
{
    const auto n = static_cast<std::size_t>(std::distance(first, last));
    if (n > kMaxSize)
        throw std::length_error("too many edges for one block");
    Edge* copy = nullptr;
    if (n) {
        copy = static_cast<Edge*>(std::malloc(n * sizeof(Edge)));
        if (!copy)
            throw std::bad_alloc();
        Edge* out = copy;
        for (It it = first; it != last; ++it, ++out)
            new (out) Edge(*it);
        copy->m_listSize = static_cast<std::uint32_t>(n);
    }
    Release();
    m_bits = copy ? reinterpret_cast<std::uintptr_t>(copy) | kOwned : 0;
}

template void BasicBlock::EdgeList::Assign(std::vector<Edge>::const_iterator, std::vector<Edge>::const_iterator);
template void BasicBlock::EdgeList::Assign(const_iterator, const_iterator);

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
    for (std::size_t i = 0; i < n; ++i)
        new (grown + i) Edge((*this)[i]);
    new (grown + n) Edge(edge);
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

void BasicBlock::EdgeList::Borrow(NarrowEdge* edges, std::size_t n)
{
    if (n > kMaxSize)
        throw std::length_error("too many edges for one block");
    Release();
    if (n) {
        edges->m_listSize = static_cast<std::uint32_t>(n);
        m_bits = reinterpret_cast<std::uintptr_t>(edges) | kNarrow;
    }
}


BasicBlock::BasicBlock(const BasicBlock& other) : LocalizedNote(other), length(other.length), flags(other.flags)
{
    if (other.m_lists)
        OwnEdges(other.AllEdges(), other.Successors().size());
}

BasicBlock& BasicBlock::operator=(const BasicBlock& other)
{
    if (this != &other) {
        std::vector<Edge> all = other.AllEdges();
        const std::size_t successors = other.Successors().size();
        LocalizedNote::operator=(other);
        length = other.length;
        flags = other.flags;
        OwnEdges(all, successors);
    }
    return *this;
}

BasicBlock& BasicBlock::operator=(BasicBlock&& other) noexcept
{
    if (this != &other) {
        ReleaseEdges();
        LocalizedNote::operator=(other);
        length = other.length;
        flags = other.flags;
        std::swap(m_lists, other.m_lists);
        std::swap(m_edges, other.m_edges);
    }
    return *this;
}

BasicBlock::EdgeList BasicBlock::Predecessors() const
{
    if (!(m_lists & HAS_PREDECESSORS))
        return EdgeList();
    const std::size_t skip = (m_lists & HAS_SUCCESSORS) ? Successors().size() : 0;
    const std::uintptr_t first = m_edges & ~EdgeList::kFlags;
    const std::uintptr_t narrow = m_edges & EdgeList::kNarrow;
    return EdgeList(first + skip * (narrow ? sizeof(NarrowEdge) : sizeof(Edge)) + narrow);
}

std::vector<BasicBlock::Edge> BasicBlock::AllEdges() const
{
    const EdgeList successors = Successors(), predecessors = Predecessors();
    std::vector<Edge> all;
    all.reserve(successors.size() + predecessors.size());
    all.insert(all.end(), successors.begin(), successors.end());
    all.insert(all.end(), predecessors.begin(), predecessors.end());
    return all;
}

void BasicBlock::OwnEdges(const std::vector<Edge>& all, std::size_t successors)
{
    const std::size_t predecessors = all.size() - successors;
    if (successors > EdgeList::kMaxSize || predecessors > EdgeList::kMaxSize)
        throw std::length_error("too many edges for one block");
    Edge* copy = nullptr;
    if (!all.empty()) {
        copy = static_cast<Edge*>(std::malloc(all.size() * sizeof(Edge)));
        if (!copy)
            throw std::bad_alloc();
        for (std::size_t i = 0; i < all.size(); ++i)
            new (copy + i) Edge(all[i]);
    }
    ReleaseEdges();
    if (copy) {
        Lend(copy, successors, predecessors, 0);
        m_edges |= EdgeList::kOwned;
    }
}

void BasicBlock::SetEdges(const std::vector<Edge>& successors, const std::vector<Edge>& predecessors)
{
    std::vector<Edge> all(successors);
    all.insert(all.end(), predecessors.begin(), predecessors.end());
    OwnEdges(all, successors.size());
}

void BasicBlock::AddSuccessor(const Edge& edge)
{
    std::vector<Edge> all = AllEdges();
    const std::size_t successors = Successors().size();
    all.insert(all.begin() + static_cast<std::ptrdiff_t>(successors), edge);
    OwnEdges(all, successors + 1);
}

void BasicBlock::AddPredecessor(const Edge& edge)
{
    std::vector<Edge> all = AllEdges();
    all.push_back(edge);
    OwnEdges(all, Successors().size());
}

template <class E>
void BasicBlock::Lend(E* edges, std::size_t successors, std::size_t predecessors, std::uintptr_t narrow)
{
    if (successors > EdgeList::kMaxSize || predecessors > EdgeList::kMaxSize)
        throw std::length_error("too many edges for one block");
    ReleaseEdges();
    if (successors)
        edges[0].m_listSize = static_cast<std::uint32_t>(successors);
    if (predecessors)
        edges[successors].m_listSize = static_cast<std::uint32_t>(predecessors);
    m_lists = static_cast<std::uint8_t>((successors ? HAS_SUCCESSORS : 0) | (predecessors ? HAS_PREDECESSORS : 0));
    m_edges = m_lists ? reinterpret_cast<std::uintptr_t>(edges) | narrow : 0;
}

void BasicBlock::BorrowEdges(Edge* edges, std::size_t successors, std::size_t predecessors)
{
    Lend(edges, successors, predecessors, 0);
}

void BasicBlock::BorrowEdges(NarrowEdge* edges, std::size_t successors, std::size_t predecessors)
{
    Lend(edges, successors, predecessors, EdgeList::kNarrow);
}

void BasicBlock::ReleaseEdges()
{
    if (m_edges & EdgeList::kOwned)
        std::free(reinterpret_cast<void*>(m_edges & ~EdgeList::kFlags));
    m_edges = 0;
    m_lists = 0;
}

std::vector<Tag> CFG::GetDependencies() const
{
    return {MakeTag("FTYP"), MakeTag("MAPP"), MakeTag("SYMS"), MakeTag("USFN"), MakeTag("EXCP")};
}

void CFG::Compute(ComputeContext& ctx)
{
    using namespace cfgbuild;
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
        analysis.Error(1, NoDecoderText(arch), tag, 0);
    if (!file || !mapping || context->GetArchitecture() == 0)
        return; // nothing to decode: no blocks

    const int workers = ThreadBudget(analysis);
    Discovery discovery(*context, *mapping, *file, workers);
    auto symbols = std::dynamic_pointer_cast<Symbols>(analysis.GetAnnotation(Symbols::tag));
    StatedFunctions stated = ReadStatedFunctions(type.get(), *file, *mapping, symbols.get(), discovery);
    discovery.SetKnownRanges(std::move(stated.ranges));
    SeedStatedStarts(analysis, type.get(), symbols, stated.unwind, discovery, m_namers);
    const std::vector<TryEdge> tries = SeedHandlers(analysis, discovery);
    ctx.Progress(10);
    // x86 decodes on several threads (capstone handles are not shared
    // between threads).
    const bool x86 = context->GetArchitecture() == ARCH_X86 || context->GetArchitecture() == ARCH_AMD64;
    const int threads = x86 ? workers : 1;
    discovery.Flush(threads);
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
    discovery.Collect(*list, threads);
    const InstructionList& found = *list;

    // Blocks, each ending at a transfer, before a leader or where decoding
    // failed; then their edges.
    auto& blocks = m_elements.GetStorage();
    std::vector<MadeBlock> made = FindBlocks(found, discovery, workers);
    MakeBlocks(blocks, made, ErrorBlockStarts(found, made, discovery), found, discovery, workers);
    const BlockStarts starts(blocks, workers);
    LinkBlocks(m_edges, m_narrowEdges, blocks, made, found, discovery, starts, RaisingBlocks(tries, made, blocks), threads, workers);

    KeepFunctionStarts(discovery, starts, blocks, m_starts);
    ctx.Progress(99);
}

const InstructionList& CFG::GetInstructions() const
{
    static const InstructionList empty;
    return m_instructions ? *m_instructions : empty;
}

FoundInstruction CFG::GetInstructionAt(Address a) const
{
    const auto& list = GetInstructions();
    const std::size_t i = list.Find(a);
    return i < list.size() ? FoundInstruction(list[i]) : nullptr;
}

Address CFG::GetInstructionStart(Address a, const BasicBlock* block) const
{
    if (!block)
        block = FindContaining(a);
    if (!block || !block->IsCode() || !block->Contains(a))
        return kNoAddress;
    // The last instruction of the block starting at or before a.
    const auto& list = GetInstructions();
    for (std::size_t i = list.UpperBound(a); i > 0;) {
        const Instruction insn = list[--i];
        if (insn.GetStart() < block->GetStart())
            break;
        if (insn.Contains(a))
            return insn.GetStart();
        if (insn.GetEnd() <= a)
            break;
    }
    return kNoAddress;
}

const BasicBlock* CFG::GetNextBlock(const BasicBlock& block) const
{
    auto it = m_elements.upper_bound(block.GetStart());
    return it == m_elements.end() ? nullptr : &it->second;
}

} // namespace zefra
