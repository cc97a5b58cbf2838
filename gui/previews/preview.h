// The base of every preview of the preview pane: a panel on the pane, filled
// by the pane through the preview's own update call. Each preview kind lives
// in this folder; the main window registers its factory with the pane.
#pragma once

#include <wx/panel.h>

class DisasmApp;

class Preview : public wxPanel
{
public:
    Preview(wxWindow* parent, DisasmApp* app);

protected:
    DisasmApp* m_app;
};

/// Makes the preview of one kind as a child of the pane.
using PreviewFactory = Preview* (*)(wxWindow* parent, DisasmApp* app);
