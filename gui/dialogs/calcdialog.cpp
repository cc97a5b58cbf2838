#include "gui/dialogs/calcdialog.h"

#include "engine/core/analysis.h"
#include "gui/app/pyinterrupt.h"

CalcDialog::CalcDialog(DisasmApp* app, wxWindow* parent, CalcContext context)
    : wxDialog(parent, wxID_ANY, "Calc"), m_app(app), m_context(std::move(context))
{
}

CalcDialog::~CalcDialog() = default;

void CalcDialog::Evaluate() {}
bool CalcDialog::IsEvaluating() const { return false; }
