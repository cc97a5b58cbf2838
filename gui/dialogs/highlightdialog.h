// "Highlight annotations": a caption-less pop-up over a file view listing its
// highlight options; each click switches one option at once, saves it and
// tells every view of the same kind to repaint.
#pragma once

#include "gui/dialogs/highlightoptions.h"

#include <wx/dialog.h>

#include <set>
#include <vector>

class BinaryMarkupEditor;
class BmlEvent;

class HighlightDialog : public wxDialog
{
public:
    /// The code the dialog ends with on Tab or Escape.
    static constexpr int ClosedByKey = 4;
    /// Tab or Escape, pressed and released while the pop-up is open, closes
    /// it with ClosedByKey; a release alone (of the key that opened it) does
    /// not.

    /// Lists the options of `view` for a workspace with (`comparison`) or
    /// without a comparison partner. The caller centres it on its parent and
    /// shows it modally; the result carries no meaning.
    HighlightDialog(HighlightTarget& view, wxWindow* parent, bool comparison);

    /// Draws the list again from the view's current flags.
    void Render();

    BinaryMarkupEditor* GetEditor() const { return m_editor; }

private:
    void OnCharHook(wxKeyEvent& event);
    void OnKeyUp(wxKeyEvent& event);
    void OnLink(BmlEvent& event);

    HighlightTarget& m_view;
    std::vector<HighlightOption> m_options;
    BinaryMarkupEditor* m_editor = nullptr;
    // Closing keys pressed while the pop-up was open.
    std::set<int> m_pressed;

    wxDECLARE_EVENT_TABLE();
};
