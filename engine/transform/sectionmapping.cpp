#include "engine/transform/sectionmapping.h"

namespace zefra {

SectionMapping::SectionMapping(Analysis& analysis) : MappingAnnotation(analysis) {}

void SectionMapping::Compute(ComputeContext& ctx)
{
    // Skeleton: filled by the transform work.
    MappingAnnotation::Compute(ctx);
}

} // namespace zefra
