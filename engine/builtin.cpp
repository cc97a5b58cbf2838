// The computations this engine registers for every analysis.
#include "engine/analysis.h"
#include "engine/file.h"
#include "engine/mapping.h"
#include "engine/selection.h"
#include "engine/user.h"

#include <mutex>

namespace zefra {

void AddBuiltinComputation(Computation computation); // analysis.cpp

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
}

} // namespace zefra
