/*
 * Copies the text of a user highlight into a locked Scintilla control: ShowElement narrows the
 * generic element to a highlight, and Update replaces the text and holds the analysis and the
 * highlights until the next update.
 */
#include "gui/previews/userhighlightpreview.h"

#include "engine/core/analysis.h"
#include "engine/core/user.h"
#include "gui/app/disasmapp.h"
#include "gui/previews/previewregistry.h"
#include "gui/toolkit/theme.h"

#include <wx/sizer.h>
#include <wx/stc/stc.h>

UserHighlightPreview::UserHighlightPreview(wxWindow* parent, DisasmApp* app) : Preview(parent, app)
{
    const Theme& theme = app->GetTheme();
    SetBackgroundColour(theme.GetNormalBackground());
    SetForegroundColour(theme.GetNormalForeground());
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    m_text = new wxStyledTextCtrl(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, 0, "stcwindow");
    m_text->SetForegroundColour(theme.GetNormalForeground());
    m_text->SetWrapMode(wxSTC_WRAP_WORD);
    m_text->SetReadOnly(true);
    sizer->Add(m_text, 1, wxEXPAND | wxALL, 0);
    SetSizer(sizer);
}

void UserHighlightPreview::Update(std::shared_ptr<zefra::Analysis> analysis,
                                  std::shared_ptr<zefra::UserHighlights> highlights,
                                  const zefra::UserHighlight& highlight)
{
    m_highlights = std::move(highlights);
    m_analysis = std::move(analysis);
    // Scintilla drops text changes while it is read-only, so the lock comes off around SetValue;
    // otherwise the previous text would stay.
    m_text->SetReadOnly(false);
    m_text->SetValue(wxString(highlight.GetText()));
    m_text->SetReadOnly(true);
}

// ---------------------------------------------------------------------------
// The elements the pane hands over

bool UserHighlightPreview::Accepts(const zefra::Note& note)
{
    // Casting the address gives null for another kind of element, where casting the reference
    // would throw std::bad_cast.
    return dynamic_cast<const zefra::UserHighlight*>(&note) != nullptr;
}

void UserHighlightPreview::ShowElement(const std::shared_ptr<zefra::Analysis>& analysis,
                                       const std::shared_ptr<zefra::Annotation>& annotation, const zefra::Note& note,
                                       std::uint64_t)
{
    // An element of another kind leaves the current text in place.
    const auto* highlight = dynamic_cast<const zefra::UserHighlight*>(&note);
    if (!highlight)
        return;
    // The cast yields null when the annotation is not a UserHighlights; Update merely stores the
    // pointer, so null is allowed.
    Update(analysis, std::dynamic_pointer_cast<zefra::UserHighlights>(annotation), *highlight);
}

// ---------------------------------------------------------------------------
// Registration

namespace {

const PreviewRegistration<UserHighlightPreview> kRegistration({
    .order = 120,
    .caption = "Highlight",
    .accepts = &UserHighlightPreview::Accepts,
});

} // namespace
