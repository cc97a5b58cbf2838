// The listing of one function, from a given address to the function's end
// (at most 1000 lines).
#pragma once

#include "gui/previews/preview.h"

#include <cstdint>
#include <memory>

namespace zefra {
class Analysis;
class Annotation;
class Function;
}

class FunctionPreview : public Preview
{
public:
    FunctionPreview(wxWindow* parent, DisasmApp* app);

    void Update(std::shared_ptr<zefra::Analysis> analysis, std::shared_ptr<zefra::Annotation> annotation,
                const zefra::Function& function, std::uint64_t address);
};
