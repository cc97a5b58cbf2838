// Registration of the symbol analyses: symbols, known constants, exception
// scopes, the stack analysis and cross references.
#include "engine/analysis.h"
#include "engine/components.h"

namespace zefra {

void AddBuiltinComputation(Computation computation); // analysis.cpp

namespace {

template <class T>
Computation Computed(const char* disableOption)
{
    Computation c;
    c.tag = T::tag;
    c.disableOption = disableOption ? disableOption : "";
    c.compute = [](ComputeContext& ctx) -> std::shared_ptr<Annotation> {
        auto component = std::make_shared<T>(ctx.GetAnalysis());
        component->Compute(ctx);
        return component;
    };
    return c;
}

} // namespace

void RegisterSymbolComputations()
{
    Computation symbols = Computed<Symbols>(nullptr);
    symbols.dependencies = {MakeTag("FTYP"), MakeTag("MAPP")};
    AddBuiltinComputation(std::move(symbols));

    Computation constants = Computed<Constants>("cons_disable");
    constants.dependencies = {MakeTag("MAPP")};
    AddBuiltinComputation(std::move(constants));

    Computation exceptions = Computed<Exceptions>(nullptr);
    exceptions.dependencies = {MakeTag("FTYP"), MakeTag("MAPP"), MakeTag("SYMS")};
    AddBuiltinComputation(std::move(exceptions));

    // Cross references wait for the control flow when it is computed; without
    // it ("cfg_disable") they hold the symbol and structure references.
    Computation xrefs = Computed<CrossReference>("xref_disable");
    xrefs.dependencies = {MakeTag("MAPP"), MakeTag("CFG"), MakeTag("SYMS"), MakeTag("FSTC")};
    AddBuiltinComputation(std::move(xrefs));
}

} // namespace zefra
