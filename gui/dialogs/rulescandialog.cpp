/*
 * Lists what one rule found in a folder and lets the user pick a file from it. The constructor
 * turns each scan result into a table row through RowTexts, in the order of m_found, so that a
 * row's number is also its index there. Activating a row stores that file and ends the modal loop,
 * after which the caller reads the choice.
 */
#include "gui/dialogs/rulescandialog.h"

#include "gui/toolkit/host.h"

#include <wx/artprov.h>
#include <wx/dataview.h>
#include <wx/sizer.h>
#include <wx/stattext.h>

namespace fs = std::filesystem;

RuleScanDialog::RuleScanDialog(wxWindow* parent, const wxString& rule, const wxString& summary,
                               std::vector<zefra::RuleFileResult> found, const fs::path& folder)
    : wxDialog(parent, wxID_ANY, wxString::Format("Yara rule %s: files scanned", rule), wxDefaultPosition,
               wxDefaultSize, wxCAPTION | wxCLOSE_BOX | wxRESIZE_BORDER, "ruleScanDialog"),
      m_found(std::move(found))
{
    // Set before the children exist, because they take their font from the parent when they are
    // created.
    if (ToolkitHost* host = GetToolkitHost())
        SetFont(host->GetInterfaceFont());
    const int border = FromDIP(10);
    auto* column = new wxBoxSizer(wxVERTICAL);
    m_summary = new wxStaticText(this, wxID_ANY, summary);
    column->Add(m_summary, 0, wxALL, border);
    m_list = new wxDataViewListCtrl(this, wxID_ANY, wxDefaultPosition, FromDIP(wxSize(700, 350)),
                                    wxDV_ROW_LINES | wxDV_SINGLE);
    const int flags = wxDATAVIEW_COL_RESIZABLE;
    m_list->AppendTextColumn("File", wxDATAVIEW_CELL_INERT, FromDIP(300), wxALIGN_NOT, flags);
    m_list->AppendTextColumn("Result", wxDATAVIEW_CELL_INERT, wxCOL_WIDTH_AUTOSIZE, wxALIGN_NOT, flags);
    m_list->AppendTextColumn("Strings", wxDATAVIEW_CELL_INERT, wxCOL_WIDTH_AUTOSIZE, wxALIGN_NOT, flags);
    for (const auto& entry : m_found) {
        wxVector<wxVariant> row;
        for (const wxString& text : RowTexts(entry, folder))
            row.push_back(wxVariant(text));
        m_list->AppendItem(row);
    }
    column->Add(m_list, 1, wxEXPAND | wxLEFT | wxRIGHT, border);
    column->Add(CreateStdDialogButtonSizer(wxOK), 0, wxALIGN_RIGHT | wxALL, border);
    m_list->Bind(wxEVT_DATAVIEW_ITEM_ACTIVATED, &RuleScanDialog::OnItemActivated, this);

    SetIcons(wxArtProvider::GetIconBundle("wxART_CORPUS_SEARCH", "wxART_FRAME_ICON_C"));
    SetSizerAndFit(column);
    // There is no Cancel button, so Escape is mapped to OK; closing that way leaves m_chosen
    // empty.
    SetEscapeId(wxID_OK);
    CentreOnParent();
}

std::vector<wxString> RuleScanDialog::RowTexts(const zefra::RuleFileResult& entry, const fs::path& folder)
{
    // Works on the text of the paths alone. For the folder /a/b, /a/b/c/x becomes c/x, while /a/d
    // becomes ../d and is shown by its full path instead. An empty result means that no relative
    // path exists.
    fs::path shown = entry.file.lexically_relative(folder);
    if (shown.empty() || *shown.begin() == "..")
        shown = entry.file;
    if (!entry.error.empty())
        return {wxString::FromUTF8(shown.string()), "not scanned", wxString::FromUTF8(entry.error)};
    wxString strings;
    for (const auto& [name, count] : entry.strings) {
        if (!strings.empty())
            strings += ", ";
        strings += wxString::Format("%s (%zu)", wxString::FromUTF8(name), count);
    }
    return {wxString::FromUTF8(shown.string()), entry.matched ? "match" : "partial match", strings};
}

wxString RuleScanDialog::GetSummary() const
{
    return m_summary->GetLabel();
}

void RuleScanDialog::OnItemActivated(wxDataViewEvent& event)
{
    // The row is checked against m_found before it serves as an index, as an event without a valid
    // item gives a negative one.
    const int row = m_list->ItemToRow(event.GetItem());
    if (row < 0 || static_cast<std::size_t>(row) >= m_found.size())
        return;
    m_chosen = m_found[static_cast<std::size_t>(row)].file;
    EndModal(wxID_OPEN);
}
