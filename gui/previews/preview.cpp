#include "gui/previews/preview.h"

Preview::Preview(wxWindow* parent, DisasmApp* app)
    : wxPanel(parent, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL | wxBORDER_NONE, "panel")
    , m_app(app)
{
}
