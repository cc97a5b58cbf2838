// The text of one user highlight, read-only and word-wrapped.
#pragma once

#include "gui/previews/preview.h"

#include <cstdint>
#include <memory>

namespace zefra {
class Analysis;
class UserHighlight;
class UserHighlights;
}

class UserHighlightPreview : public Preview
{
public:
    UserHighlightPreview(wxWindow* parent, DisasmApp* app);

    void Update(std::shared_ptr<zefra::Analysis> analysis, std::shared_ptr<zefra::UserHighlights> highlights,
                const zefra::UserHighlight& highlight);
};
