/*
 * Builds the borderless panel under every preview and gives ShowElement an empty default, which
 * derived kinds override.
 */
#include "gui/previews/preview.h"

Preview::Preview(wxWindow* parent, DisasmApp* app)
    : wxPanel(parent, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL | wxBORDER_NONE, "panel")
    , m_app(app)
{
}

void Preview::ShowElement(const std::shared_ptr<zefra::Analysis>&, const std::shared_ptr<zefra::Annotation>&,
                          const zefra::Note&, std::uint64_t)
{
}
