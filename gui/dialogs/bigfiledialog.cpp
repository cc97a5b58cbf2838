/*
 * Builds a dialog that introduces a big file and offers check boxes for file mapping and for six
 * analyses. The constructor adds the controls from top to bottom to one column, then fits the
 * dialog and centres it. The check boxes are kept in members, which give access to the user's
 * choices while the dialog exists. It has to be shown with ShowModal, because Escape ends it with
 * wxID_CANCEL through EndModal, whereas the OK button ends it with wxID_OK.
 */
#include "gui/dialogs/bigfiledialog.h"

#include "gui/toolkit/host.h"

#include <wx/artprov.h>
#include <wx/checkbox.h>
#include <wx/filename.h>
#include <wx/sizer.h>
#include <wx/statbox.h>
#include <wx/stattext.h>

BigFileDialog::BigFileDialog(wxWindow* parent, const wxString& path, std::uint64_t size)
    : wxDialog(parent, wxID_ANY, "Big file mode", wxDefaultPosition, wxDefaultSize, wxDEFAULT_DIALOG_STYLE)
{
    // The font is set before any child exists, since children take it from their parent when
    // created and Wrap measures the text with it. Without a host the default font stays.
    if (ToolkitHost* host = GetToolkitHost())
        SetFont(host->GetInterfaceFont());
    auto* column = new wxBoxSizer(wxVERTICAL);

    // Traditional units step by 1024, here with one decimal, so 1610612736 bytes read "1.5 GB"; a
    // size of 0 reads "Not available".
    const wxString sizeText =
        wxFileName::GetHumanReadableSize(wxULongLong(size), "Not available", 1, wxSIZE_CONV_TRADITIONAL);
    // The long texts wrap to a readable width, which sets the dialog's; they
    // are wrapped before the dialog is sized, so that it never moves its
    // controls once shown.
    const int textWidth = FromDIP(560);
    auto* intro = new wxStaticText(this, wxID_ANY,
                                   wxString::Format("The file \"%s\" is pretty big: %s. The following dialog helps "
                                                    "you tailor the analysis for better performances.",
                                                    path, sizeText));
    intro->Wrap(textWidth);
    column->Add(intro, 0, wxEXPAND | wxALL, 10);

    auto* mode = new wxStaticBoxSizer(wxVERTICAL, this, "File open mode");
    // Controls inside a static box sizer are made children of its box, not of the dialog.
    auto* modeText = new wxStaticText(mode->GetStaticBox(), wxID_ANY,
                                      "Using memory mapping (i.e. mmap) to access files allows Quorix to open very "
                                      "large files that would otherwise not fit in memory.\n"
                                      "Note that we use WRITE_COPY (or MAP_PRIVATE) for the mapping, so changes you "
                                      "make on the file do consume memory and are not file-backed.\n"
                                      "Using file mapping has the following drawbacks:\n"
                                      "  * you won't be able to save the file in place (but Save As is still "
                                      "possible)\n"
                                      "  * performances may be a tiny bit worse (should not be noticeable though");
    modeText->Wrap(textWidth);
    mode->Add(modeText, 0, wxEXPAND | wxALL, 5);
    m_mapping = new wxCheckBox(mode->GetStaticBox(), wxID_ANY, "Use file mapping");
    m_mapping->SetValue(true);
    mode->Add(m_mapping, 0, wxEXPAND | wxALL, 5);
    column->Add(mode, 0, wxEXPAND | wxALL, 10);

    auto* analyses = new wxStaticBoxSizer(wxVERTICAL, this, "Analysis selective setup");
    wxWindow* box = analyses->GetStaticBox();
    auto* analysesText = new wxStaticText(box, wxID_ANY,
                                          "The following analyses have been DEACTIVATED in order to decrease "
                                          "analysis time for this very large file. Check the check-boxes below to "
                                          "reactivate the analyses you need, at the cost of an increased analysis "
                                          "time.");
    analysesText->Wrap(textWidth);
    analyses->Add(analysesText, 0, wxEXPAND | wxALL, 5);
    // A new check box starts unchecked, in keeping with the text above; the pointer is returned so
    // that each analysis gets its own member.
    auto addBox = [&](const wxString& label) {
        auto* check = new wxCheckBox(box, wxID_ANY, label);
        analyses->Add(check, 0, wxEXPAND | wxLEFT | wxRIGHT | wxBOTTOM, 5);
        return check;
    };
    m_subFiles = addBox("Scan for embedded files (can consume lot of CPU time since discovered files are validated "
                        "using python)");
    m_constants = addBox("Detects bytes constants (linear complexity in time)");
    m_entropy = addBox("Compute file entropy and hashes (linear complexity in time)");
    m_strings = addBox("Scan for strings using linear sweep algorithm (linear complexity in space and time)");
    m_signatures = addBox("Scan against Yara rules (Yara can be slow, depends on your ruleset)");
    m_references = addBox("Cross references (linear complexity in time)");
    column->Add(analyses, 0, wxEXPAND | wxALL, 10);

    column->Add(CreateStdDialogButtonSizer(wxOK), 0, wxALIGN_RIGHT | wxLEFT | wxRIGHT | wxTOP, 10);
    column->AddSpacer(FromDIP(50));
    // Fitting has to follow the last added item; it also makes the fitted size the dialog's
    // minimum.
    SetSizerAndFit(column);
    // Escape is the close box (the dialog's own handling would press OK,
    // its only button).
    Bind(wxEVT_CHAR_HOOK, [this](wxKeyEvent& event) {
        // The hook sees a key before the focused control does. Every key but a bare Escape is
        // skipped, so that Tab, Space and Enter still reach the controls.
        if (event.GetKeyCode() == WXK_ESCAPE && !event.HasAnyModifiers())
            EndModal(wxID_CANCEL);
        else
            event.Skip();
    });
    SetIcons(wxArtProvider::GetIconBundle("wxART_FILE_OPEN", "wxART_FRAME_ICON_C"));
    // Centring uses the final size, so it comes after the fit.
    CentreOnParent();
}
