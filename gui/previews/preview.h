// The base of every preview of the preview pane: a panel on the pane, filled
// by the pane through the preview's own update calls. Each preview kind lives
// in this folder and says itself which elements it shows (its static
// Accepts, and ShowElement); it registers itself with the pane beside its
// class (previews/previewregistry.h).
#pragma once

#include <wx/panel.h>

#include <cstdint>
#include <memory>

namespace zefra {
class Analysis;
class Annotation;
class Note;
}
class DisasmApp;

class Preview : public wxPanel
{
public:
    Preview(wxWindow* parent, DisasmApp* app);

    /// Shows one element of `annotation` at `address` (all ones for none).
    /// The pane hands a preview only the elements its kind accepts; an
    /// element of another kind shows nothing. A kind that fills itself only
    /// through its own calls keeps this one empty.
    virtual void ShowElement(const std::shared_ptr<zefra::Analysis>& analysis,
                             const std::shared_ptr<zefra::Annotation>& annotation, const zefra::Note& note,
                             std::uint64_t address);

protected:
    DisasmApp* m_app;
};

/// Makes the preview of one kind as a child of the pane.
using PreviewFactory = Preview* (*)(wxWindow* parent, DisasmApp* app);
/// Whether a preview kind shows elements like `note`.
using PreviewAccepts = bool (*)(const zefra::Note& note);
