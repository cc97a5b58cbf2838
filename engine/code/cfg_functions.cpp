// 'FUNC': the functions the control-flow analysis' starts make, each
// measured over its blocks and named; 'LOOP': the natural loops of each
// function.
#include "engine/code/cfg.h"
#include "engine/code/codecontext.h"
#include "engine/code/components.h"
#include "engine/core/file.h"
#include "engine/core/filetype.h"

#include "engine/core/analysis.h"
#include "engine/core/mapping.h"
#include "engine/core/scriptsnippet.h"
#include "engine/core/tasks.h"
#include "engine/core/user.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

namespace zefra {

namespace {

constexpr std::uint64_t kNone = ~std::uint64_t{0};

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

} // namespace

// ---- functions ------------------------------------------------------------------

std::wstring Function::GetScriptSnippet(const std::shared_ptr<Analysis>& analysis) const
{
    return SnippetFindAt(analysis, "FUNC", m_start);
}

std::string Function::GetScriptHelp() const
{
    return "/scripting/functions.html";
}

FunctionPrototype Function::GetPrototype() const
{
    if (m_prototype)
        return *m_prototype;
    // The prototype of a name and a module alone: no parameters, the
    // default return type, convention and visibility.
    struct Plain : FunctionPrototype {
        Plain(const CompactText& name, const CompactText& module)
        {
            m_name = name;
            m_module = module;
        }
    };
    return Plain(m_name, m_module);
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

// The module of a function, for the functions the file places in one: the
// module of the symbol that names its start ("module.name"), else, for an
// import stub (its first instruction "jmp [slot]" on x86 or x86-64, after an
// optional endbr and bnd prefix), the module of the import at that slot.
class FunctionModules {
public:
    FunctionModules(Analysis& analysis, const CFG& cfg, std::shared_ptr<const MappingAnnotation> mapping)
        : m_file(analysis.GetFile()), m_mapping(std::move(mapping))
    {
        if (analysis.HasAnnotation(Symbols::tag))
            m_symbols = std::dynamic_pointer_cast<const Symbols>(analysis.GetAnnotation(Symbols::tag));
        const int architecture = cfg.GetContext() ? cfg.GetContext()->GetArchitecture() : 0;
        m_x86 = architecture == ARCH_X86 || architecture == ARCH_AMD64;
        m_is64 = architecture == ARCH_AMD64;
    }

    std::wstring Of(const CFG::FunctionStart& start) const
    {
        if (const auto* symbol = dynamic_cast<const Symbol*>(start.namedBy)) {
            std::wstring module = ModuleOf(*symbol);
            if (!module.empty())
                return module;
        }
        const Address slot = StubSlot(start.address);
        if (slot == kNoAddress || !m_symbols)
            return {};
        const auto [from, to] = m_symbols->GetIndex().equal_range(slot);
        for (auto it = from; it != to; ++it)
            if (const auto* symbol = dynamic_cast<const Symbol*>(it->second))
                if (symbol->GetType() == Symbol::IMPORT)
                    return ModuleOf(*symbol);
        return {};
    }

private:
    // The full name is "module.name" when the symbol has a module.
    static std::wstring ModuleOf(const Symbol& symbol)
    {
        const std::wstring full = symbol.GetFullName();
        const std::wstring name = symbol.GetName();
        if (full.size() <= name.size() + 1 || full.compare(full.size() - name.size(), name.size(), name) != 0 ||
            full[full.size() - name.size() - 1] != L'.')
            return {};
        return full.substr(0, full.size() - name.size() - 1);
    }

    // The analysis address of the slot an import stub at `ea` jumps through.
    Address StubSlot(Address ea) const
    {
        if (!m_x86 || !m_file || !m_mapping)
            return kNoAddress;
        const std::uint64_t offset = m_mapping->Ea2Off(ea);
        constexpr std::uint64_t kLength = 11; // endbr64, bnd, ff 25 and its displacement
        if (offset == kNoAddress || offset >= m_file->GetSize() || m_file->GetSize() - offset < kLength)
            return kNoAddress;
        const std::uint8_t* b = m_file->Read(offset, kLength);
        if (!b)
            return kNoAddress;
        std::uint64_t i = 0;
        if (b[0] == 0xF3 && b[1] == 0x0F && b[2] == 0x1E && (b[3] == 0xFA || b[3] == 0xFB))
            i = 4;
        if (b[i] == 0xF2)
            ++i;
        if (b[i] != 0xFF || b[i + 1] != 0x25)
            return kNoAddress;
        const std::int32_t disp = static_cast<std::int32_t>(b[i + 2] | b[i + 3] << 8 | b[i + 4] << 16 |
                                                            static_cast<std::uint32_t>(b[i + 5]) << 24);
        const Address va = m_mapping->Ea2Va(ea);
        if (va == kNoAddress)
            return kNoAddress;
        const std::uint64_t slot = m_is64 ? va + i + 6 + static_cast<std::int64_t>(disp) : static_cast<std::uint32_t>(disp);
        return m_mapping->Va2Ea(slot);
    }

    std::shared_ptr<File> m_file;
    std::shared_ptr<const MappingAnnotation> m_mapping;
    std::shared_ptr<const Symbols> m_symbols;
    bool m_x86 = false;
    bool m_is64 = false;
};

} // namespace

std::vector<Tag> Functions::GetDependencies() const
{
    return {MakeTag("CFG"), MakeTag("USFN"), MakeTag("FLRT"), MakeTag("USLB"), MakeTag("SYMS")};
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
            for (const auto& e : block.Successors()) {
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

    const FunctionModules modules(analysis, *cfg, mapping);
    // The functions, named, in address order.
    auto& functions = m_elements.GetStorage();
    functions.reserve(starts.size());
    for (std::size_t k = 0; k < starts.size(); ++k) {
        const Address s = starts[k].address;
        const Address va = mapping ? mapping->Ea2Va(s) : s;
        std::wstring name = starts[k].GetName();
        bool defaultName = false;
        std::optional<FunctionPrototype> prototype;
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
        }
        // One function a start: a start given twice keeps the first's name.
        if (functions.empty() || functions.back().GetStart() != s) {
            if (prototype)
                functions.emplace_back(s, extents[k].end - s, std::move(*prototype), defaultName);
            else
                functions.emplace_back(s, extents[k].end - s, name, modules.Of(starts[k]), defaultName);
        }
        Function& f = functions.back();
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
                    if (!block || top.edge >= block->Successors().size()) {
                        if (block)
                            stateOf(top.block) = DONE;
                        stack.pop_back();
                        continue;
                    }
                    const auto& e = block->Successors()[top.edge++];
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
