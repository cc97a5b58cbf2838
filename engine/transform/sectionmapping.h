// The address mapping of a file shown without an analysis run (the
// transform dialog's previews): the regions of its detected format, or one
// region over the whole file when it has none.
#pragma once

#include "engine/core/mapping.h"

namespace zefra {

class SectionMapping : public MappingAnnotation {
public:
    explicit SectionMapping(Analysis& analysis);

    // Detects the format of the analysis' file (publishing it as 'FTYP'),
    // lays its regions (or the identity mapping for a file of no known
    // format), and publishes the linear decode of its code regions as 'ASMB'
    // made over these regions. The caller then attaches the mapping itself
    // (Analysis::Annotate(mapping, false)). Runs on the calling thread.
    void Compute(ComputeContext& ctx) override;
};

} // namespace zefra
