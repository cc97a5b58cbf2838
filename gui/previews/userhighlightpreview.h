// The text of one user highlight, read-only and word-wrapped.
#pragma once

#include "gui/previews/preview.h"

#include <memory>

namespace zefra {
class Analysis;
class UserHighlight;
class UserHighlights;
} // namespace zefra
class wxStyledTextCtrl;

class UserHighlightPreview : public Preview
{
public:
    /// Whether the preview shows elements like `note`.
    static bool Accepts(const zefra::Note& note);
    void ShowElement(const std::shared_ptr<zefra::Analysis>& analysis,
                     const std::shared_ptr<zefra::Annotation>& annotation, const zefra::Note& note,
                     std::uint64_t address) override;
    UserHighlightPreview(wxWindow* parent, DisasmApp* app);

    /// Shows the highlight's text (read, not kept); `highlights` may be empty.
    void Update(std::shared_ptr<zefra::Analysis> analysis, std::shared_ptr<zefra::UserHighlights> highlights,
                const zefra::UserHighlight& highlight);
    using wxWindow::Update;

    wxStyledTextCtrl* GetTextControl() const { return m_text; }

private:
    wxStyledTextCtrl* m_text = nullptr;
    std::shared_ptr<zefra::Analysis> m_analysis;
    std::shared_ptr<zefra::UserHighlights> m_highlights;
};
