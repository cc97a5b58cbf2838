// 'XREF': who refers to each address. One element per referenced address,
// its list holding the referring addresses by kind:
//   0 code       an instruction that jumps to or calls the address;
//   1 data       an instruction that reads, writes or takes the address;
//   2 symbol     the symbol-table record that names the address;
//   3 structure  a pointer field of a parsed structure that holds it.
// Within an element, references come in that kind order, each kind by
// referring address; of several references that tie on target, kind and
// referring address, the one found first is kept. Instructions are those of
// the control-flow analysis, read on "num_threads" threads; the sort and the
// elements are shared out over them by ranges of targets.
#include "engine/code/cfg.h"
#include "engine/code/codecontext.h"
#include "engine/code/components.h"
#include "engine/core/analysis.h"
#include "engine/core/chunkedlist.h"
#include "engine/core/components.h"
#include "engine/core/field.h"
#include "engine/core/mapping.h"
#include "engine/core/tasks.h"

#include <algorithm>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <functional>

namespace zefra {

namespace {

constexpr std::size_t kMaxStructureFields = 4000000;
constexpr std::size_t kMaxArrayElements = 1u << 20;
constexpr std::size_t kMaxReferencesPerTarget = 100000;

// One reference on its way into the elements. seq is its place in the
// order the references were found (instructions by address, each in the
// order it gives its references, then symbol records, then structure
// fields): of several that tie on target, kind and referring address, the
// first found is kept, whatever the sort and the threads did.
struct Edge {
    Address target = kNoAddress;
    Address address = kNoAddress; // the referring address
    std::uint32_t seq = 0;
    std::uint16_t size = 0;
    std::uint8_t kind = 0;
    std::uint8_t flags = 0;
};

// References as they are found: a chunk copied into the sorted array goes
// back to the system at once, so that the references are never held twice
// over.
using EdgeList = ChunkedList<Edge>;

bool EdgeBefore(const Edge& a, const Edge& b)
{
    if (a.target != b.target)
        return a.target < b.target;
    if (a.kind != b.kind)
        return a.kind < b.kind;
    if (a.address != b.address)
        return a.address < b.address;
    return a.seq < b.seq;
}

// The references of the instructions [first, last), as
// Instruction::GetOutgoingReferences gives them, read in place: the bytes
// of neighbouring instructions come from one region, the targets are found
// in a compact copy of the regions' virtual ranges, and one list of operand
// references serves them all.
void CollectInstructions(const InstructionList& list, std::size_t first, std::size_t last, EdgeList& out)
{
    std::optional<CodeBytes> bytes;
    std::vector<OperandReference> refs;
    for (std::size_t i = first; i < last; ++i) {
        const Instruction& insn = list[i];
        const CodeContext* context = insn.context;
        if (insn.IsData() || !context || (insn.flags & Instruction::NO_REFERENCES))
            continue;
        if (!bytes || &bytes->GetContext() != context)
            bytes.emplace(*context);
        std::size_t n = 0;
        const std::uint8_t* p = bytes->At(insn.GetStart(), std::min<std::uint64_t>(insn.GetSize(), 16), n);
        if (!n)
            continue;
        refs.clear();
        context->GetReferences(p, n, bytes->Ea2Va(insn.GetStart()), refs, insn.itState);
        for (const OperandReference& r : refs) {
            const Address target = bytes->Va2Ea(r.va);
            if (target == kNoAddress)
                continue;
            Edge e;
            e.target = target;
            e.address = insn.GetStart();
            e.size = r.size;
            e.kind = (r.flags & 4) ? 0 : 1;
            e.flags = r.flags;
            out.push_back(e);
        }
    }
}

// The number of targets in a run of edges sorted by EdgeBefore.
std::size_t CountTargets(const Edge* edges, std::size_t n)
{
    std::size_t count = 0;
    for (std::size_t i = 0; i < n; ++i)
        count += i == 0 || edges[i].target != edges[i - 1].target ? 1 : 0;
    return count;
}

// Of two neighbours in a run sorted by EdgeBefore, whether the second
// starts a reference of its own: another target, referring address or kind.
bool StartsReference(const Edge& previous, const Edge& e)
{
    return previous.target != e.target || previous.address != e.address || previous.kind != e.kind;
}

// The elements of a run of edges sorted by EdgeBefore, every target of the
// run in it: one per referenced address, the first of each (kind, referring
// address), at most kMaxReferencesPerTarget each. They are put in out, one
// after the other (CountTargets gives their number), and their references
// in `lists` (of References, or of NarrowReferences where every address
// fits in 32 bits), each element's a run of it that it reads in place.
template <class R>
void MakeElements(const Edge* edges, std::size_t n, References* out, std::vector<R>& lists)
{
    // The lists are kept for the whole analysis: the array is made at its size.
    std::size_t total = 0;
    for (std::size_t i = 0; i < n;) {
        std::size_t j = i + 1, count = 1;
        for (; j < n && edges[j].target == edges[i].target; ++j)
            count += StartsReference(edges[j - 1], edges[j]) ? 1 : 0;
        total += std::min(count, kMaxReferencesPerTarget);
        i = j;
    }
    lists.reserve(total);
    for (std::size_t i = 0; i < n;) {
        const std::size_t first = lists.size();
        std::size_t j = i;
        for (; j < n && edges[j].target == edges[i].target; ++j) {
            const Edge& e = edges[j];
            if ((j > i && !StartsReference(edges[j - 1], e)) || lists.size() - first >= kMaxReferencesPerTarget)
                continue;
            R r;
            r.address = static_cast<decltype(r.address)>(e.address);
            r.size = e.size;
            r.kind = e.kind;
            r.flags = e.flags;
            lists.push_back(r);
        }
        // The array was reserved whole: the run stays where it is.
        *out++ = References::Borrowed(edges[i].target, 1, lists.data() + first, lists.size() - first);
        i = j;
    }
}

class StructureWalker {
public:
    StructureWalker(const Analysis& analysis, const MappingAnnotation& mapping, EdgeList& out)
        : m_analysis(analysis), m_mapping(mapping), m_out(out)
    {
    }

    void Walk(const FieldAccess& access, int depth)
    {
        if (m_visited >= kMaxStructureFields || depth > 16)
            return;
        ++m_visited;
        std::size_t count = 0;
        try {
            count = access.GetCount();
        } catch (const std::exception&) {
            return;
        }
        if (count == 0) {
            const std::uint64_t target = access.GetTarget(m_analysis);
            if (target == kNoAddress)
                return;
            const Address from = m_mapping.Off2Ea(access.GetOffset());
            if (from == kNoAddress || !m_mapping.ContainsEa(target))
                return;
            Edge e;
            e.target = target;
            e.address = from;
            e.size = static_cast<std::uint16_t>(std::min<std::uint64_t>(access.GetSize(), 0xFFFF));
            e.kind = 3;
            m_out.push_back(e);
            return;
        }
        count = std::min(count, kMaxArrayElements);
        for (std::size_t i = 0; i < count && m_visited < kMaxStructureFields; ++i) {
            try {
                Walk(access[i], depth + 1);
            } catch (const std::exception&) {
                return; // a child past the end of the file: the rest is too
            }
        }
    }

private:
    const Analysis& m_analysis;
    const MappingAnnotation& m_mapping;
    EdgeList& m_out;
    std::size_t m_visited = 0;
};

} // namespace

void CrossReference::Compute(ComputeContext& ctx)
{
    Analysis& analysis = ctx.GetAnalysis();
    auto mapping = analysis.GetMapping();
    if (!mapping)
        throw std::runtime_error("no mapping");
    const int budget = ThreadBudget(analysis);
    // The references in the order they are found, in parts: the
    // instructions in slices, the symbol records, the
    // structure fields. The parts are collected together, the structures
    // (one walk, the longest part on a large file) first.
    std::vector<EdgeList> parts;
    std::shared_ptr<CFG> cfg;
    if (analysis.HasAnnotation(CFG::tag))
        cfg = analysis.GetAnnotation<CFG>();
    std::shared_ptr<Symbols> symbols;
    if (analysis.HasAnnotation(Symbols::tag))
        symbols = analysis.GetAnnotation<Symbols>();
    std::shared_ptr<FileStructure> structures;
    if (analysis.HasAnnotation(FileStructure::tag))
        structures = analysis.GetAnnotation<FileStructure>();
    const InstructionList* list = cfg ? &cfg->GetInstructions() : nullptr;
    // Instructions, split over the engine's threads, a few slices each so
    // that the threads finish together.
    const std::size_t slices = !list ? 0 : list->size() < 4096 || budget == 1 ? 1 : static_cast<std::size_t>(budget) * 4;
    parts.resize(slices + (symbols ? 1 : 0) + (structures ? 1 : 0));
    std::vector<std::function<void()>> tasks;
    if (structures) {
        // Pointer fields of the parsed structures.
        tasks.push_back([&, part = parts.size() - 1] {
            StructureWalker walker(analysis, *mapping, parts[part]);
            for (const auto& [start, element] : structures->GetElements())
                walker.Walk(element.GetAccess(), 0);
        });
    }
    if (symbols) {
        // Symbol-table records.
        tasks.push_back([&, part = slices] {
            for (const auto& [start, note] : symbols->GetIndex()) {
                auto* s = dynamic_cast<const Symbol*>(note);
                if (!s || s->record == kNoAddress || s->record == start)
                    continue;
                Edge e;
                e.target = start;
                e.address = s->record;
                e.kind = 2;
                parts[part].push_back(e);
            }
        });
    }
    if (slices > 0) {
        const std::size_t chunk = (list->size() + slices - 1) / slices;
        for (std::size_t t = 0; t < slices; ++t)
            tasks.push_back([&, t, chunk] {
                CollectInstructions(*list, std::min(list->size(), t * chunk), std::min(list->size(), (t + 1) * chunk),
                                    parts[t]);
            });
    }
    RunTasks(std::move(tasks), budget);
    ctx.Progress(160);

    std::size_t total = 0;
    for (const auto& p : parts)
        total += p.size();
    if (total == 0)
        return;
    if (total > std::numeric_limits<std::uint32_t>::max())
        throw std::runtime_error("too many references");

    // The targets fall into ranges of about equal counts (cut at the
    // quantiles of a sample); each range is sorted and made into elements
    // on a thread of its own, and the ranges follow each other in address
    // order.
    const std::size_t threads = total < 65536 ? 1 : static_cast<std::size_t>(budget);
    std::vector<Address> cuts; // range r holds the targets in [cuts[r - 1], cuts[r])
    if (threads > 1) {
        std::vector<Address> sample;
        const std::size_t step = std::max<std::size_t>(1, total / (threads * 256));
        std::size_t k = 0;
        for (const auto& p : parts)
            p.ForEach([&](const Edge& e) {
                if (k++ % step == 0)
                    sample.push_back(e.target);
            });
        std::sort(sample.begin(), sample.end());
        for (std::size_t r = 1; r < threads * 4; ++r) {
            const Address cut = sample[sample.size() * r / (threads * 4)];
            if (cuts.empty() || cut > cuts.back())
                cuts.push_back(cut);
        }
    }
    const std::size_t ranges = cuts.size() + 1;
    auto rangeOf = [&cuts](Address target) {
        return static_cast<std::size_t>(std::upper_bound(cuts.begin(), cuts.end(), target) - cuts.begin());
    };

    // Where each part's edges of each range go: each range in an array of
    // its own, with the parts in order.
    std::vector<std::vector<std::size_t>> place(parts.size(), std::vector<std::size_t>(ranges, 0));
    tasks.clear();
    for (std::size_t p = 0; p < parts.size(); ++p)
        tasks.push_back([&, p] {
            parts[p].ForEach([&](const Edge& e) { ++place[p][rangeOf(e.target)]; });
        });
    RunTasks(std::move(tasks), static_cast<int>(threads));
    std::vector<std::size_t> rangeSize(ranges, 0);
    for (std::size_t r = 0; r < ranges; ++r) {
        for (std::size_t p = 0; p < parts.size(); ++p) {
            const std::size_t n = place[p][r];
            place[p][r] = rangeSize[r];
            rangeSize[r] += n;
        }
    }
    // Not filled beforehand: their pages are taken only as the parts, freed
    // chunk by chunk, are copied in; each range's array is freed as soon as
    // its elements are made, so that the sorted references and the elements
    // are not held whole together.
    struct Free {
        void operator()(Edge* p) const { ::operator delete(p); }
    };
    std::vector<std::unique_ptr<Edge, Free>> sorted(ranges);
    for (std::size_t r = 0; r < ranges; ++r)
        sorted[r].reset(static_cast<Edge*>(::operator new(std::max<std::size_t>(rangeSize[r], 1) * sizeof(Edge))));
    std::vector<std::size_t> firstSeq(parts.size(), 0);
    for (std::size_t p = 1; p < parts.size(); ++p)
        firstSeq[p] = firstSeq[p - 1] + parts[p - 1].size();
    tasks.clear();
    for (std::size_t p = 0; p < parts.size(); ++p)
        tasks.push_back([&, p] {
            std::vector<std::size_t>& next = place[p];
            std::uint32_t seq = static_cast<std::uint32_t>(firstSeq[p]);
            parts[p].Drain([&](Edge& e) {
                e.seq = seq++;
                const std::size_t r = rangeOf(e.target);
                sorted[r].get()[next[r]++] = e;
            });
        });
    RunTasks(std::move(tasks), static_cast<int>(threads));
    ctx.Progress(200);

    // Each range sorted and its targets counted; then the elements, made at
    // their number, are filled in range by range.
    std::vector<std::size_t> firstElement(ranges + 1, 0);
    tasks.clear();
    for (std::size_t r = 0; r < ranges; ++r)
        tasks.push_back([&, r] {
            Edge* first = sorted[r].get();
            std::sort(first, first + rangeSize[r], EdgeBefore);
            firstElement[r + 1] = CountTargets(first, rangeSize[r]);
        });
    RunTasks(std::move(tasks), static_cast<int>(threads));
    for (std::size_t r = 0; r < ranges; ++r)
        firstElement[r + 1] += firstElement[r];
    auto& out = m_elements.GetStorage();
    ReserveLarge(out, firstElement[ranges], static_cast<int>(threads));
    out.resize(firstElement[ranges]);
    m_lists.assign(ranges, {});
    m_narrowLists.assign(ranges, {});
    tasks.clear();
    for (std::size_t r = 0; r < ranges; ++r)
        tasks.push_back([&, r] {
            const Edge* first = sorted[r].get();
            const bool narrow = std::all_of(first, first + rangeSize[r], [](const Edge& e) {
                return e.address <= std::numeric_limits<std::uint32_t>::max();
            });
            if (narrow)
                MakeElements(first, rangeSize[r], out.data() + firstElement[r], m_narrowLists[r]);
            else
                MakeElements(first, rangeSize[r], out.data() + firstElement[r], m_lists[r]);
            sorted[r].reset();
        });
    RunTasks(std::move(tasks), static_cast<int>(threads));
}

} // namespace zefra
