// The bytes at one address read as every common data type, with the
// references to the place.
#pragma once

#include "gui/previews/preview.h"

#include <cstdint>
#include <memory>

namespace zefra {
class Analysis;
}

class DataPreview : public Preview
{
public:
    DataPreview(wxWindow* parent, DisasmApp* app);

    void Update(std::shared_ptr<zefra::Analysis> analysis, std::uint64_t address);
};
