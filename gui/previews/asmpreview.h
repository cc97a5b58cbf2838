// One instruction: its listing line, its bytes by encoding part, and the
// engine's details about it.
#pragma once

#include "gui/previews/preview.h"

#include <cstdint>
#include <memory>

namespace zefra {
class Analysis;
class Annotation;
class Instruction;
}

class AsmPreview : public Preview
{
public:
    AsmPreview(wxWindow* parent, DisasmApp* app);

    void Update(std::shared_ptr<zefra::Analysis> analysis, std::shared_ptr<zefra::Annotation> annotation,
                const zefra::Instruction* instruction, std::uint64_t address);
};
