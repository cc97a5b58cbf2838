// 'XREF': who refers to each address. One element per referenced address,
// its list holding the referring addresses by kind:
//   0 code       an instruction that jumps to or calls the address;
//   1 data       an instruction that reads, writes or takes the address;
//   2 symbol     the symbol-table record that names the address;
//   3 structure  a pointer field of a parsed structure that holds it.
// Within an element, references come in that kind order, each kind by
// referring address. Instructions are those of the control-flow analysis,
// read on "num_threads" threads.
#include "engine/code/cfg.h"
#include "engine/code/components.h"
#include "engine/core/analysis.h"
#include "engine/core/components.h"
#include "engine/core/field.h"
#include "engine/core/mapping.h"
#include "engine/core/tasks.h"

#include <algorithm>
#include <stdexcept>
#include <functional>

namespace zefra {

namespace {

constexpr std::size_t kMaxStructureFields = 4000000;
constexpr std::size_t kMaxArrayElements = 1u << 20;
constexpr std::size_t kMaxReferencesPerTarget = 100000;

struct Edge {
    Address target;
    Reference source; // address = the referring address
};

void CollectInstructions(const InstructionList& list, std::size_t first, std::size_t last, std::vector<Edge>& out)
{
    for (std::size_t i = first; i < last; ++i) {
        const Instruction& insn = list[i];
        if (insn.IsData())
            continue;
        for (const Reference& r : insn.GetOutgoingReferences()) {
            Reference from;
            from.address = insn.GetStart();
            from.size = r.size;
            from.kind = (r.flags & 4) ? 0 : 1;
            from.flags = r.flags;
            out.push_back({r.address, from});
        }
    }
}

class StructureWalker {
public:
    StructureWalker(const Analysis& analysis, const MappingAnnotation& mapping, std::vector<Edge>& out)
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
            Reference r;
            r.address = from;
            r.size = static_cast<std::uint16_t>(std::min<std::uint64_t>(access.GetSize(), 0xFFFF));
            r.kind = 3;
            m_out.push_back({target, r});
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
    std::vector<Edge>& m_out;
    std::size_t m_visited = 0;
};

} // namespace

void CrossReference::Compute(ComputeContext& ctx)
{
    Analysis& analysis = ctx.GetAnalysis();
    auto mapping = analysis.GetMapping();
    if (!mapping)
        throw std::runtime_error("no mapping");
    std::vector<Edge> edges;

    // Instructions, split over the engine's threads.
    if (analysis.HasAnnotation(CFG::tag)) {
        if (auto cfg = analysis.GetAnnotation<CFG>()) {
            const InstructionList& list = cfg->GetInstructions();
            const int threads = list.size() < 4096 ? 1 : ThreadBudget(analysis);
            std::vector<std::vector<Edge>> parts(static_cast<std::size_t>(threads));
            const std::size_t chunk = (list.size() + parts.size() - 1) / parts.size();
            std::vector<std::function<void()>> tasks;
            for (std::size_t t = 0; t < parts.size(); ++t)
                tasks.push_back([&, t] {
                    CollectInstructions(list, std::min(list.size(), t * chunk), std::min(list.size(), (t + 1) * chunk),
                                        parts[t]);
                });
            RunTasks(std::move(tasks), threads);
            for (auto& p : parts)
                edges.insert(edges.end(), p.begin(), p.end());
        }
    }
    ctx.Progress(128);

    // Symbol-table records.
    if (analysis.HasAnnotation(Symbols::tag)) {
        if (auto symbols = analysis.GetAnnotation<Symbols>()) {
            for (const auto& [start, note] : symbols->GetIndex()) {
                auto* s = dynamic_cast<const Symbol*>(note);
                if (!s || s->record == kNoAddress || s->record == start)
                    continue;
                Reference r;
                r.address = s->record;
                r.kind = 2;
                edges.push_back({start, r});
            }
        }
    }

    // Pointer fields of the parsed structures.
    if (analysis.HasAnnotation(FileStructure::tag)) {
        if (auto structures = analysis.GetAnnotation<FileStructure>()) {
            StructureWalker walker(analysis, *mapping, edges);
            for (const auto& [start, element] : structures->GetElements())
                walker.Walk(element.GetAccess(), 0);
        }
    }
    ctx.Progress(200);

    std::sort(edges.begin(), edges.end(), [](const Edge& a, const Edge& b) {
        if (a.target != b.target)
            return a.target < b.target;
        if (a.source.kind != b.source.kind)
            return a.source.kind < b.source.kind;
        return a.source.address < b.source.address;
    });
    for (std::size_t i = 0; i < edges.size();) {
        std::size_t j = i;
        std::vector<Reference> list;
        for (; j < edges.size() && edges[j].target == edges[i].target; ++j) {
            const Reference& r = edges[j].source;
            // One entry per referring address and kind.
            if (!list.empty() && list.back().address == r.address && list.back().kind == r.kind)
                continue;
            if (list.size() < kMaxReferencesPerTarget)
                list.push_back(r);
        }
        m_elements.emplace(edges[i].target, References(edges[i].target, 1, std::move(list)));
        i = j;
    }
}

} // namespace zefra
