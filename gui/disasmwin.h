// The main window.
#pragma once

#include <wx/frame.h>

class DisasmApp;

class DisasmWindow : public wxFrame
{
public:
    explicit DisasmWindow(DisasmApp* app);

private:
    // Set by the constructor; this class does not delete it.
    DisasmApp* m_app;
};
