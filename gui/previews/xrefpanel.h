// Lists the references the engine recorded for one place, by kind, each
// referring address a link (code references with their instruction).
#pragma once

#include "gui/previews/preview.h"

#include <cstdint>
#include <memory>

namespace zefra {
class Analysis;
class Annotation;
class References;
}

class XRefPanel : public Preview
{
public:
    XRefPanel(wxWindow* parent, DisasmApp* app);

    void Update(std::shared_ptr<zefra::Analysis> analysis, std::shared_ptr<zefra::Annotation> annotation,
                const zefra::References& references);
};
