#include "gui/dialogs/scriptlister.h"

#include "engine/core/analysis.h"

ScriptListerDialog::ScriptListerDialog(wxWindow* parent, DisasmApp* app, std::shared_ptr<zefra::Analysis> analysis)
    : wxDialog(parent, wxID_ANY, "Load and run script (beta)"), m_app(app), m_analysis(std::move(analysis))
{
}

void ScriptListerDialog::FillScripts(const wxString&) {}
