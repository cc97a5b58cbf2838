// One parsed structure of the file as an editable tree of its fields.
#pragma once

#include "gui/previews/preview.h"

#include <cstdint>
#include <memory>

namespace zefra {
class Analysis;
class Annotation;
class StructAccess;
}

class PropPreview : public Preview
{
public:
    PropPreview(wxWindow* parent, DisasmApp* app);

    virtual void View(std::shared_ptr<zefra::Analysis> analysis, std::shared_ptr<zefra::Annotation> annotation,
                      const zefra::StructAccess& structure, std::uint64_t address, bool focus);
};
