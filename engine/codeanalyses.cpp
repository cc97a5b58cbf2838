// Registration of the code analyses ('CFG', 'ASMB', 'FUNC', 'LOOP') and the
// linear decode used when the control-flow analysis is switched off.
#include "engine/analysis.h"
#include "engine/assembly.h"
#include "engine/cfg.h"
#include "engine/codecontext.h"
#include "engine/mapping.h"

namespace zefra {

void AddBuiltinComputation(Computation computation); // analysis.cpp

std::shared_ptr<InstructionList> DecodeLinear(const CodeContext& context, const MappingAnnotation& mapping)
{
    auto list = std::make_shared<InstructionList>();
    if (context.GetArchitecture() == 0)
        return list;
    std::uint8_t buf[32];
    // Without executable regions (raw code) every region is decoded.
    bool anyExecutable = false;
    for (const auto& [start, region] : mapping.GetElements())
        anyExecutable = anyExecutable || region.IsExecutable() || region.IsCode();
    for (const auto& [start, region] : mapping.GetElements()) {
        if (anyExecutable && !region.IsExecutable() && !region.IsCode())
            continue;
        const Address end = start + region.GetFileSize();
        const unsigned step = std::max(1u, context.GetAlignment());
        for (Address a = start; a < end;) {
            const std::size_t n = context.ReadAt(a, buf, std::min<std::size_t>(context.GetMaxLength(), sizeof buf));
            DecodedInstruction d;
            if (!n || !context.Decode(buf, n, context.Ea2Va(a), d) || d.length == 0) {
                a += step; // undecodable bytes stay data
                continue;
            }
            Instruction insn(a, d.length, d.type);
            insn.flags = static_cast<std::uint8_t>((d.controlFlow ? Instruction::CONTROL_FLOW : 0) |
                                                   (d.firstOperand != ~std::uint64_t{0} ? Instruction::HAS_TARGET : 0));
            insn.traitCount = d.traitCount;
            for (unsigned k = 0; k < 3; ++k)
                insn.traits[k] = d.traits[k];
            insn.context = &context;
            list->push_back(insn);
            a += d.length;
        }
    }
    return list;
}

void RegisterCodeComputations()
{
    Computation cfg;
    cfg.tag = CFG::tag;
    cfg.dependencies = {MakeTag("FTYP"), MakeTag("MAPP"), MakeTag("USFN")};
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
