#include "gui/views/view.h"

#include "gui/projectpanel.h"

View::View(DisasmApp* app, ProjectPanel* panel, std::shared_ptr<zefra::Analysis> analysis, int viewId)
    : wxPanel(panel, wxID_ANY), m_app(app), m_panel(panel), m_analysis(std::move(analysis)), m_viewId(viewId)
{
}
