// Registration of the code analyses ('CFG', 'ASMB', 'FUNC', 'LOOP') and the
// linear decode used when the control-flow analysis is switched off.
#include "engine/analysis.h"
#include "engine/assembly.h"
#include "engine/cfg.h"
#include "engine/codecontext.h"
#include "engine/file.h"
#include "engine/mapping.h"

namespace zefra {

void AddBuiltinComputation(Computation computation); // analysis.cpp

// Walks each chosen region from its first byte to its last and appends what it decodes, going on
// right behind each instruction. The result is never null: without an architecture or a file it is
// an empty list.
std::shared_ptr<InstructionList> DecodeLinear(const CodeContext& context, const MappingAnnotation& mapping)
{
    auto list = std::make_shared<InstructionList>();
    if (context.GetArchitecture() == 0 || !context.GetFile())
        return list;
    const File& file = *context.GetFile();
    // Without executable regions (raw code) every region is decoded.
    bool anyExecutable = false;
    // Serves only the reservation below. 1,000 bytes to decode reserve room for 516 instructions,
    // and no sum, however large, asks for more than 268,435,456.
    std::uint64_t bytes = 0;
    for (const auto& [start, region] : mapping.GetElements())
        anyExecutable = anyExecutable || region.IsExecutable() || region.IsCode();
    for (const auto& [start, region] : mapping.GetElements())
        if (!anyExecutable || region.IsExecutable() || region.IsCode())
            bytes += region.GetFileSize();
    // Room for the shortest instructions on average: capacity never written
    // costs no memory, and the list is not copied while it grows.
    list->reserve(static_cast<std::size_t>(std::min<std::uint64_t>(bytes / 2 + 16, 1ull << 28)));
    // An alignment of 0 would leave the loop on the same undecodable byte for ever, so the step is
    // at least 1.
    const unsigned step = std::max(1u, context.GetAlignment());
    for (const auto& [start, region] : mapping.GetElements()) {
        if (anyExecutable && !region.IsExecutable() && !region.IsCode())
            continue;
        // The loop ends at the size of what was read, not at the region's stated size, so a
        // shorter read is never overrun.
        const std::vector<std::uint8_t> code = file.ReadCopyVector(region.GetOffset(), region.GetFileSize());
        const std::uint64_t va = region.Ea2Va(start);
        for (std::size_t at = 0; at < code.size();) {
            // Near the end of a region the decoder is offered only what is left: with a maximum
            // length of 15 and 4 bytes to go, it gets 4.
            const std::size_t n = std::min<std::size_t>(context.GetMaxLength(), code.size() - at);
            DecodedInstruction d;
            // A length of 0 counts as a failure because the position would not advance. A region
            // without a virtual address passes kNoAddress on as it is, since adding the offset
            // would turn it into a number that looks like an address.
            if (!context.Decode(code.data() + at, n, va == kNoAddress ? kNoAddress : va + at, d) || d.length == 0) {
                at += step; // undecodable bytes stay data
                continue;
            }
            // Instructions are listed under the mapping's own addresses; the virtual address goes
            // to the decoder alone.
            Instruction insn(start + at, d.length, d.type);
            insn.flags = static_cast<std::uint8_t>((d.controlFlow ? Instruction::CONTROL_FLOW : 0) |
                                                   (d.firstOperand != ~std::uint64_t{0} ? Instruction::HAS_TARGET : 0));
            insn.traitCount = d.traitCount;
            for (unsigned k = 0; k < 3; ++k)
                insn.traits[k] = d.traits[k];
            // This is a plain pointer to the caller's object, so the context has to outlive the
            // list.
            insn.context = &context;
            list->push_back(insn);
            at += d.length;
        }
    }
    return list;
}

// Each entry pairs a tag and its dependencies with a function that builds a new component,
// computes it and hands it over only if Compute returns. Calling this again replaces the entries
// instead of doubling them, as AddBuiltinComputation keeps one per tag.
void RegisterCodeComputations()
{
    Computation cfg;
    cfg.tag = CFG::tag;
    cfg.dependencies = {MakeTag("FTYP"), MakeTag("MAPP"), MakeTag("SYMS"), MakeTag("USFN")};
    cfg.disableOption = "cfg_disable";
    cfg.compute = [](ComputeContext& ctx) -> std::shared_ptr<Annotation> {
        auto c = std::make_shared<CFG>(ctx.GetAnalysis());
        c->Compute(ctx);
        return c;
    };
    AddBuiltinComputation(std::move(cfg));

    Computation assembly;
    assembly.tag = Assembly::tag;
    assembly.dependencies = {MakeTag("FTYP"), MakeTag("MAPP"), CFG::tag};
    assembly.compute = [](ComputeContext& ctx) -> std::shared_ptr<Annotation> {
        auto a = std::make_shared<Assembly>(ctx.GetAnalysis());
        a->Compute(ctx);
        return a;
    };
    AddBuiltinComputation(std::move(assembly));

    Computation functions;
    functions.tag = Functions::tag;
    functions.dependencies = {CFG::tag, MakeTag("USFN")};
    functions.disableOption = "func_disable";
    functions.compute = [](ComputeContext& ctx) -> std::shared_ptr<Annotation> {
        auto f = std::make_shared<Functions>(ctx.GetAnalysis());
        f->Compute(ctx);
        return f;
    };
    AddBuiltinComputation(std::move(functions));

    Computation loops;
    loops.tag = Loops::tag;
    loops.dependencies = {CFG::tag, Functions::tag};
    loops.disableOption = "loop_disable";
    loops.compute = [](ComputeContext& ctx) -> std::shared_ptr<Annotation> {
        auto l = std::make_shared<Loops>(ctx.GetAnalysis());
        l->Compute(ctx);
        return l;
    };
    AddBuiltinComputation(std::move(loops));
}

} // namespace zefra
