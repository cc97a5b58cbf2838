// The computations this engine registers for every analysis.
#include "engine/analysis.h"
#include "engine/components.h"
#include "engine/file.h"
#include "engine/filetype.h"
#include "engine/mapping.h"
#include "engine/search.h"
#include "engine/selection.h"
#include "engine/user.h"

#include <mutex>

namespace zefra {

void AddBuiltinComputation(Computation computation); // analysis.cpp
void RegisterDataComputations();                      // dataanalyses.cpp
void RegisterCodeComputations();                      // codeanalyses.cpp
void RegisterSymbolComputations();                    // symbolanalyses.cpp

namespace {

template <class T>
Computation UserState()
{
    // The user's own annotations start empty; a run never replaces them.
    Computation c;
    c.tag = T::tag;
    c.keepExisting = true;
    c.compute = [](ComputeContext& ctx) -> std::shared_ptr<Annotation> {
        return std::make_shared<T>(ctx.GetAnalysis());
    };
    return c;
}

} // namespace

void RegisterBuiltinComputations()
{
    // 'FILE': the analysed bytes are there; reported on every run so that the
    // views re-read the file.
    Computation file;
    file.tag = MakeTag("FILE");
    file.everyRun = true;
    file.compute = [](ComputeContext& ctx) -> std::shared_ptr<Annotation> {
        if (!ctx.GetAnalysis().GetFile())
            throw std::runtime_error("no file");
        return nullptr;
    };
    AddBuiltinComputation(std::move(file));

    // 'FTYP': the analysis creates one at once; every run that recomputes it
    // detects again with the options of the moment.
    Computation fileType;
    fileType.tag = FileType::tag;
    fileType.compute = [](ComputeContext& ctx) -> std::shared_ptr<Annotation> {
        auto t = std::make_shared<FileType>(ctx.GetAnalysis(), nullptr);
        t->Compute(ctx);
        return t;
    };
    AddBuiltinComputation(std::move(fileType));

    Computation structures;
    structures.tag = FileStructure::tag;
    structures.dependencies = {FileType::tag, MappingAnnotation::tag};
    structures.compute = [](ComputeContext& ctx) -> std::shared_ptr<Annotation> {
        auto s = std::make_shared<FileStructure>(ctx.GetAnalysis());
        s->Compute(ctx);
        return s;
    };
    AddBuiltinComputation(std::move(structures));

    Computation mapping;
    mapping.tag = MappingAnnotation::tag;
    mapping.dependencies = {MakeTag("FTYP")};
    mapping.compute = [](ComputeContext& ctx) -> std::shared_ptr<Annotation> {
        auto m = std::make_shared<MappingAnnotation>(ctx.GetAnalysis());
        m->Compute(ctx);
        return m;
    };
    AddBuiltinComputation(std::move(mapping));

    AddBuiltinComputation(UserState<Selected>());
    AddBuiltinComputation(UserState<UserBookmarks>());
    AddBuiltinComputation(UserState<UserComments>());
    AddBuiltinComputation(UserState<UserHighlights>());
    AddBuiltinComputation(UserState<UserLabels>());
    AddBuiltinComputation(UserState<UserTypes>());
    AddBuiltinComputation(UserState<UserFunctions>());
    AddBuiltinComputation(UserState<UserAliases>());
    // 'FIND' with the empty pattern until SearchInFile gives one.
    AddBuiltinComputation(MakeSearchComputation(nullptr));

    RegisterDataComputations(); // dataanalyses.cpp
    RegisterCodeComputations(); // codeanalyses.cpp
    RegisterSymbolComputations(); // symbolanalyses.cpp
    RegisterDecompilerComputation(); // textdecompiler.cpp
}

} // namespace zefra
