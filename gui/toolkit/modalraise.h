// Raises the modal dialogs shown while it lives once they are on screen, so
// that a dialog shown while its parent is still being mapped (the start-up
// dialogs, right after the main window appears) never ends up under the
// window it blocks, which would then look hung.
#pragma once

#include <wx/dialog.h>
#include <wx/modalhook.h>

class RaiseModalDialogs : public wxModalDialogHook
{
public:
    RaiseModalDialogs() { Register(); }
    ~RaiseModalDialogs() override { Unregister(); }

protected:
    int Enter(wxDialog* dialog) override
    {
        // Queued on the dialog: runs inside its modal loop, once it shows.
        dialog->CallAfter([dialog] {
            dialog->Raise();
            dialog->SetFocus();
        });
        return wxID_NONE;
    }
    void Exit(wxDialog*) override {}
};
