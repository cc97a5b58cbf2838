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

protected:
    // Start-up steps, in the order OnInit runs them. The window tests run the
    // steps that set up shared services, without a main window or threads.
    void InitBasics();
    void CreateMainWindow();

private:
    wxString m_root;
    DisasmWindow* m_window = nullptr;
};

wxDECLARE_APP(DisasmApp);
