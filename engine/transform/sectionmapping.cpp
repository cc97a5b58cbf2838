#include "engine/transform/sectionmapping.h"

#include "engine/code/assembly.h"
#include "engine/core/analysis.h"
#include "engine/core/file.h"
#include "engine/core/filetype.h"

namespace zefra {

namespace {

// The regions of the detected type, or one region over the whole file (none
// for an empty file) when the type has none.
void Lay(MappingAnnotation& mapping, const FileType& type, std::uint64_t fileSize)
{
    if (!type.GetRegions().empty())
        mapping.MapFileType(type);
    else
        mapping.MapIdentity(fileSize, 0, L"transformed");
}

} // namespace

SectionMapping::SectionMapping(Analysis& analysis) : MappingAnnotation(analysis) {}

void SectionMapping::Compute(ComputeContext& ctx)
{
    Analysis& analysis = ctx.GetAnalysis();
    const auto file = analysis.GetFile();
    const std::uint64_t size = file ? file->GetSize() : 0;
    auto type = std::make_shared<FileType>(analysis); // detects the file's format
    analysis.Annotate(type, false);
    Lay(*this, *type, size);

    // The linear decode reads the analysis' published mapping, which is not
    // this one yet (the caller attaches it afterwards): publish a twin with
    // the same regions first, which the caller's attachment then replaces.
    auto twin = std::make_shared<MappingAnnotation>(analysis);
    Lay(*twin, *type, size);
    analysis.Annotate(twin, false);

    auto assembly = std::make_shared<Assembly>(analysis);
    ComputeContext assemblyContext(analysis, Assembly::tag);
    assembly->Compute(assemblyContext);
    analysis.Annotate(assembly, false);
}

} // namespace zefra
