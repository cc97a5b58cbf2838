/*
 * Wraps an editable list box in a modal dialog to edit a list of names. The names are taken from
 * the labels of the given rows once, in the constructor; afterwards the list box alone holds the
 * state and the rows are not touched. The caller reads the result back with GetNames and applies
 * it.
 */
#include "gui/dialogs/corpusdlg.h"

#include "gui/toolkit/host.h"

#include <wx/artprov.h>
#include <wx/bmpbuttn.h>
#include <wx/editlbox.h>
#include <wx/filepicker.h>
#include <wx/sizer.h>
#include <wx/stattext.h>

wxString GetCorpusName(const CorpusRow& row)
{
    if (!row.label)
        return wxString();
    const wxString text = row.label->GetLabel();
    // Drops the last character whatever it is: "samples:" gives "samples". The empty test comes
    // first because length() is unsigned and 0 - 1 would wrap round.
    return text.empty() ? text : text.Left(text.length() - 1);
}

CorpusDlg::CorpusDlg(wxWindow* parent, const std::vector<CorpusRow>& rows)
    : wxDialog(parent, wxID_ANY, "Corpus editing", wxDefaultPosition, wxWindow::FromDIP(wxSize(400, -1), parent),
               wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX | wxRESIZE_BORDER, "dialog")
{
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    m_list = new wxEditableListBox(this, wxID_ANY, "Add/Edit/Remove corpus", wxDefaultPosition, wxDefaultSize,
                                   wxEL_ALLOW_NEW | wxEL_ALLOW_EDIT | wxEL_ALLOW_DELETE, "editableListBox");
    const int size = GetHostIconSize(16);
    const auto icon = [size](const char* id) {
        return wxArtProvider::GetBitmapBundle(id, "wxART_OTHER_C").GetBitmap(wxSize(size, size));
    };
    const struct
    {
        wxBitmapButton* button;
        const char* id;
    } buttons[] = {
        {m_list->GetUpButton(), "wxART_GO_UP"},     {m_list->GetDownButton(), "wxART_GO_DOWN"},
        {m_list->GetNewButton(), "wxART_NEW"},      {m_list->GetEditButton(), "wxART_EDIT"},
        {m_list->GetDelButton(), "wxART_DELETE"},
    };
    for (const auto& entry : buttons) {
        const wxBitmap bitmap = icon(entry.id);
        // A button that does not exist is skipped, and one whose art is not found keeps its
        // built-in picture.
        if (entry.button && bitmap.IsOk())
            entry.button->SetBitmap(bitmap);
    }

    wxArrayString names;
    for (const CorpusRow& row : rows) {
        const wxString name = GetCorpusName(row);
        // Nameless rows are left out, so an index in the list need not equal the index in `rows`.
        if (!name.empty())
            names.Add(name);
    }
    m_list->SetStrings(names);

    sizer->Add(m_list, 1, wxEXPAND | wxALL, FromDIP(10));
    // Must precede SetSizerAndFit, which derives the dialog's size from this minimum.
    m_list->SetMinClientSize(FromDIP(wxSize(400, 300)));
    sizer->Add(CreateStdDialogButtonSizer(wxOK | wxCANCEL), 0, wxALIGN_RIGHT | wxALL, FromDIP(10));
    SetIcons(wxArtProvider::GetIconBundle("wxART_CORPUS_SEARCH", "wxART_FRAME_ICON_C"));
    SetSizerAndFit(sizer);
    Centre(wxBOTH);
}

wxArrayString CorpusDlg::GetNames() const
{
    wxArrayString names;
    m_list->GetStrings(names);
    return names;
}
