/*
 * Copies the find data's string and flags into controls when the dialog is built, and writes them
 * back in one step when the user accepts. The OK button and Enter in the text field share one
 * handler, so both store the same result. Cancelling bypasses that handler and leaves the caller's
 * data as it was.
 */
#include "gui/dialogs/findtextdialog.h"

#include "gui/toolkit/host.h"

#include <wx/artprov.h>
#include <wx/checkbox.h>
#include <wx/fdrepdlg.h>
#include <wx/radiobox.h>
#include <wx/sizer.h>
#include <wx/statbox.h>
#include <wx/textctrl.h>

// clang-format off
wxBEGIN_EVENT_TABLE(FindTextDialog, wxDialog)
    EVT_BUTTON(wxID_OK, FindTextDialog::OnOk)
    EVT_TEXT_ENTER(wxID_ANY, FindTextDialog::OnOk)
wxEND_EVENT_TABLE()
// clang-format on

FindTextDialog::FindTextDialog(wxWindow* parent, wxFindReplaceData& data)
    : wxDialog(parent, wxID_ANY, "Find text", wxDefaultPosition, wxDefaultSize, wxDEFAULT_DIALOG_STYLE, "dialog"),
      m_data(data)
{
    SetFont(GetToolkitHost()->GetInterfaceFont());
    const int flags = data.GetFlags();
    const int border = FromDIP(10);

    auto* sizer = new wxBoxSizer(wxVERTICAL);
    // Without wxTE_PROCESS_ENTER the field would send no text-enter event, and the table entry for
    // Enter would never run.
    m_text = new wxTextCtrl(this, wxID_ANY, data.GetFindString(), wxDefaultPosition, wxDefaultSize,
                            wxTE_PROCESS_ENTER);
    sizer->Add(m_text, 0, wxEXPAND | wxLEFT | wxRIGHT | wxTOP, border);

    auto* row = new wxBoxSizer(wxHORIZONTAL);
    auto* options = new wxStaticBoxSizer(wxVERTICAL, this, "Options");
    m_matchCase = new wxCheckBox(options->GetStaticBox(), wxID_ANY, "Case sensitive");
    m_matchCase->SetValue((flags & wxFR_MATCHCASE) != 0);
    m_wholeWord = new wxCheckBox(options->GetStaticBox(), wxID_ANY, "Full word only");
    m_wholeWord->SetValue((flags & wxFR_WHOLEWORD) != 0);
    options->Add(m_matchCase, 0, wxALL, FromDIP(3));
    options->Add(m_wholeWord, 0, wxALL, FromDIP(3));
    row->Add(options, 1, wxEXPAND | wxRIGHT, border);

    const wxString directions[] = {"Up", "Down"};
    m_direction = new wxRadioBox(this, wxID_ANY, "Direction", wxDefaultPosition, wxDefaultSize, 2, directions, 1,
                                 wxRA_SPECIFY_COLS);
    // Index 0 is Up and 1 is Down; OnOk relies on the same order when it turns the selection back
    // into wxFR_DOWN.
    m_direction->SetSelection((flags & wxFR_DOWN) ? 1 : 0);
    row->Add(m_direction, 0, wxEXPAND);
    sizer->Add(row, 0, wxEXPAND | wxALL, border);

    sizer->Add(CreateStdDialogButtonSizer(wxOK | wxCANCEL), 0, wxEXPAND | wxLEFT | wxRIGHT | wxBOTTOM, border);
    SetSizerAndFit(sizer);
    m_text->SetFocus();
    SetIcons(wxArtProvider::GetIconBundle("wxART_FIND", "wxART_FRAME_ICON_C"));
    Centre(wxBOTH);
}

void FindTextDialog::OnOk(wxCommandEvent&)
{
    m_data.SetFindString(m_text->GetValue());
    // The flags are built from zero, so bits other than these three do not survive an accept. Down
    // with case sensitivity gives wxFR_DOWN | wxFR_MATCHCASE, 1 | 4 = 5.
    int flags = 0;
    if (m_wholeWord->GetValue())
        flags |= wxFR_WHOLEWORD;
    if (m_matchCase->GetValue())
        flags |= wxFR_MATCHCASE;
    if (m_direction->GetSelection() == 1)
        flags |= wxFR_DOWN;
    m_data.SetFlags(flags);
    EndDialog(wxID_OK);
}
