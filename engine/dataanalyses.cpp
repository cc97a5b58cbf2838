// Registration of the data analyses: strings, entropy and digests, carved
// files, anomalies, and the archive file systems that file type detection
// offers containers to.
#include "engine/dataanalyses.h"

#include "engine/analysis.h"
#include "engine/anomalies.h"
#include "engine/archive.h"
#include "engine/components.h"

namespace zefra {

void AddBuiltinComputation(Computation computation); // analysis.cpp

namespace {

template <class T>
Computation Computed(const char* disableOption)
{
    Computation c;
    c.tag = T::tag;
    c.disableOption = disableOption;
    c.compute = [](ComputeContext& ctx) -> std::shared_ptr<Annotation> {
        auto component = std::make_shared<T>(ctx.GetAnalysis());
        component->Compute(ctx);
        return component;
    };
    return c;
}

} // namespace

void RegisterDataComputations()
{
    Computation strings = Computed<Strings>("str_disable");
    strings.dependencies = {MakeTag("MAPP")};
    AddBuiltinComputation(std::move(strings));

    Computation entropy = Computed<Entropy>("etpy_disable");
    entropy.dependencies = {MakeTag("MAPP")};
    AddBuiltinComputation(std::move(entropy));

    Computation subFiles = Computed<SubFiles>("subf_disable");
    subFiles.dependencies = {MakeTag("FTYP"), MakeTag("MAPP")};
    AddBuiltinComputation(std::move(subFiles));

    Computation anomalies = Computed<Anomalies>("anom_disable");
    anomalies.dependencies = {MakeTag("FTYP"), MakeTag("MAPP"), MakeTag("FSTC")};
    anomalies.usesPython = true; // the scanners of the "anomalies" data folder
    AddBuiltinComputation(std::move(anomalies));

    RegisterNativeAnomalyScanners();
    RegisterVirtualFileSystem([](const std::shared_ptr<File>& file) -> std::shared_ptr<VirtualFileSystem> {
        return ArchiveFileSystem::Open(file);
    });
}

} // namespace zefra
