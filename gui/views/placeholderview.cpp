/*
 * Fills each placeholder view with one label in a vertical sizer, laid out by a shared helper. The
 * file view keeps the label and rewrites it with its name and address when ShowOffset moves it.
 */
#include "gui/views/placeholderview.h"

#include "engine/core/analysis.h"

#include <wx/sizer.h>
#include <wx/stattext.h>

namespace {

wxStaticText* AddLabel(wxWindow* view, const wxString& text)
{
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    auto* label = new wxStaticText(view, wxID_ANY, text);
    sizer->Add(label, 0, wxALL, view->FromDIP(10));
    view->SetSizer(sizer);
    return label;
}

} // namespace

PlaceholderView::PlaceholderView(ViewHost* workspace, wxWindow* parent, int viewId, const wxString& name)
    : View(workspace, parent, viewId)
{
    AddLabel(this, name);
}

PlaceholderFileView::PlaceholderFileView(ViewHost* workspace, wxWindow* parent, int viewId,
                                         const wxString& name)
    : FileView(workspace, parent, viewId), m_name(name), m_text(AddLabel(this, name))
{
}

std::pair<std::uint64_t, std::uint64_t> PlaceholderFileView::GetDisplayedRange() const
{
    // The end is one past the offset: {16, 17} after ShowOffset(16), {0, 1} before any call.
    return {m_shown, m_shown + 1};
}

std::uint64_t PlaceholderFileView::ShowOffset(std::uint64_t offset)
{
    m_shown = offset;
    m_text->SetLabel(wxString::Format("%s - %s", m_name, wxString(m_analysis->ppa(offset, true, false))));
    // The new text can need more room than the old.
    Layout();
    return offset;
}
