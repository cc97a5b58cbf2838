// The application object: owns the main window and everything that lives as
// long as the process.
#pragma once

#include <wx/app.h>
#include <wx/string.h>

class DisasmWindow;

class DisasmApp : public wxApp
{
public:
    DisasmApp();

    bool OnInit() override;

    // The application root, ending with a path separator.
    const wxString& GetRoot() const { return m_root; }
    DisasmWindow* GetWindow() const { return m_window; }

private:
    wxString m_root;
    DisasmWindow* m_window = nullptr;
};

wxDECLARE_APP(DisasmApp);
