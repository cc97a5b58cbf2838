// The rule views' file browser: a folder tree beside the editor that opens
// rule files, creates empty files and folders, deletes files (and scans
// again), and jumps to the user's own rule folder. It is built on its first
// showing and only shown and hidden afterwards.
#include "gui/views/rulefileview.h"

#include "engine/core/analysis.h"
#include "engine/core/environment.h"
#include "gui/app/configstore.h"
#include "gui/toolkit/art.h"
#include "gui/toolkit/theme.h"

#include <wx/bmpbuttn.h>
#include <wx/checkbox.h>
#include <wx/dirctrl.h>
#include <wx/file.h>
#include <wx/filename.h>
#include <wx/log.h>
#include <wx/msgdlg.h>
#include <wx/panel.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/textdlg.h>
#include <wx/treectrl.h>

#include <filesystem>

namespace {

// The main window's preferences command; it runs it for a button event of
// this id that a child window sends up, too.
constexpr int kPreferencesCommand = 30;

void ShowError(wxWindow* parent, const wxString& text)
{
    wxMessageBox(text, "Error", wxOK | wxICON_ERROR, parent);
}

// A name typed for a new file or folder must name an entry of the target
// folder itself: a separator, "." or ".." would lead somewhere else.
bool IsPlainName(const wxString& name)
{
    return !name.empty() && name != "." && name != ".." &&
           name.find_first_of(wxFileName::GetPathSeparators()) == wxString::npos;
}

// Asks for the name of a new entry of a folder; empty when the user cancels
// or types something that is not a plain name (told then).
wxString AskName(wxWindow* parent, const wxString& message, const wxString& caption, const wxString& initial)
{
    wxTextEntryDialog dialog(parent, message, caption, initial, wxOK | wxCANCEL);
    dialog.CentreOnScreen();
    if (dialog.ShowModal() != wxID_OK)
        return wxString();
    const wxString name = dialog.GetValue();
    if (!IsPlainName(name)) {
        ShowError(parent, wxString::Format("\"%s\" is not a valid name: type one name, without \"%s\", "
                                           "other than \".\" and \"..\"",
                                           name, wxFileName::GetPathSeparators()));
        return wxString();
    }
    return name;
}

// Brings the tree's selected entry into view: a tree made or expanded while
// it had no size yet shows its top otherwise.
void ScrollToSelection(wxGenericDirCtrl* tree)
{
    wxTreeCtrl* inner = tree->GetTreeCtrl();
    if (const wxTreeItemId item = inner->GetSelection(); item.IsOk())
        inner->EnsureVisible(item);
}

} // namespace

void RuleFileView::ToggleBrowser()
{
    m_browserShown = !m_browserShown;
    if (m_browserShown && !m_tree) {
        CreateBrowser();
    } else if (m_tree) {
        m_browserStrip->Show(m_browserShown);
        m_tree->Show(m_browserShown);
    }
    m_editorArea->Layout();
    if (m_browserShown)
        ScrollToSelection(m_tree);
}

void RuleFileView::CreateBrowser()
{
    m_browserStrip = new wxPanel(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL | wxBORDER_NONE);
    auto* strip = new wxBoxSizer(wxHORIZONTAL);
    const int border = FromDIP(2);
    strip->Add(new wxStaticText(m_browserStrip, wxID_ANY, m_texts.browserLabel), 0,
               wxRIGHT | wxALIGN_CENTER_VERTICAL, border);
    strip->AddStretchSpacer(1);
    m_showHidden = new wxCheckBox(m_browserStrip, ID_SHOW_HIDDEN, "Show hidden files");
    m_showHidden->SetValue(true);
    m_showHidden->Bind(wxEVT_CHECKBOX, [this](wxCommandEvent&) { m_tree->ShowHidden(m_showHidden->GetValue()); });
    strip->Add(m_showHidden, 0, wxRIGHT | wxALIGN_CENTER_VERTICAL, border);
    const struct
    {
        int id;
        const char* art;
        const char* tooltip;
        void (RuleFileView::*handler)(wxCommandEvent&);
    } buttons[] = {
        {ID_USER_DIRECTORY, "wxART_USER", m_texts.userDirectoryTip, &RuleFileView::OnUserDirectory},
        {ID_ADD_FILE, "wxART_FILE_ADD", m_texts.addFileTip, &RuleFileView::OnAddFile},
        {m_texts.addDirectoryId, "wxART_DIRECTORY_ADD", "Create a new directory", &RuleFileView::OnAddDirectory},
        {ID_DELETE_FILE, "wxART_FILE_DELETE", m_texts.deleteFileTip, &RuleFileView::OnDeleteFile},
    };
    const int iconSize = m_hub->GetIconSize(16);
    for (const auto& spec : buttons) {
        auto* button = new wxBitmapButton(m_browserStrip, spec.id, GetArtBitmap(spec.art, iconSize));
        button->SetToolTip(spec.tooltip);
        button->Bind(wxEVT_BUTTON, spec.handler, this);
        strip->Add(button, 0, wxRIGHT | wxALIGN_CENTER_VERTICAL, border);
    }
    m_browserStrip->SetSizer(strip);
    m_browserColumn->Add(m_browserStrip, 0, wxEXPAND);

    // The tree expands to its start folder (or file) and selects it.
    wxString start = m_currentFilePath;
    if (start.empty())
        if (const auto environment = m_analysis->GetEnvironment())
            start = wxString(environment->ResolveDataPath(m_texts.dataFolder).wstring());
    m_tree = new wxGenericDirCtrl(this, ID_TREE, start, wxDefaultPosition, wxDefaultSize,
                                  wxDIRCTRL_SHOW_FILTERS | wxDIRCTRL_EDIT_LABELS | wxBORDER_NONE,
                                  m_texts.browserFilter);
    m_tree->Bind(wxEVT_DIRCTRL_FILEACTIVATED, &RuleFileView::OnBrowserFileActivated, this);
    ApplyBrowserTheme();
    m_tree->ShowHidden(m_showHidden->GetValue());
    m_browserColumn->Add(m_tree, 1, wxEXPAND);
}

void RuleFileView::ApplyBrowserTheme()
{
    if (!m_tree)
        return;
    const Theme& theme = m_hub->GetTheme();
    ApplyGuiColours(m_browserStrip, theme);
    for (wxWindow* window : {static_cast<wxWindow*>(m_tree), static_cast<wxWindow*>(m_tree->GetTreeCtrl())}) {
        window->SetBackgroundColour(theme.GetNormalBackground());
        window->SetForegroundColour(theme.GetNormalForeground());
        window->Refresh();
    }
}

void RuleFileView::RebuildBrowser()
{
    if (!m_tree)
        return;
    // Reading the disk again forgets the selection: it goes back to the
    // entry selected before, or to the nearest folder above it that is left.
    const wxString selected = m_tree->GetPath();
    m_tree->ReCreateTree();
    if (!selected.empty())
        m_tree->ExpandPath(selected);
}

void RuleFileView::RevealInBrowser(const wxString& path)
{
    if (!m_tree || path.empty())
        return;
    m_tree->SetPath(path);
    ScrollToSelection(m_tree);
}

wxBitmapButton* RuleFileView::GetBrowserButton(int id) const
{
    if (!m_browserStrip)
        return nullptr;
    return dynamic_cast<wxBitmapButton*>(m_browserStrip->FindWindow(id));
}

wxString RuleFileView::GetTargetFolder() const
{
    if (!m_tree)
        return wxString();
    const wxString file = m_tree->GetFilePath();
    return file.empty() ? m_tree->GetPath() : wxFileName(file).GetPath();
}

void RuleFileView::OnBrowserFileActivated(wxTreeEvent&)
{
    const wxString path = m_tree->GetFilePath();
    if (!path.empty() && wxFileName::FileExists(path))
        OpenRuleFile(path);
}

void RuleFileView::OnUserDirectory(wxCommandEvent&)
{
    const auto environment = m_analysis->GetEnvironment();
    const std::filesystem::path user = environment ? environment->GetUserDataPath() : std::filesystem::path();
    if (!user.empty()) {
        m_tree->ExpandPath(wxString((user / m_texts.dataFolder).wstring()));
        return;
    }
    if (wxMessageBox("You don't have any user data directory registered, do you want to set it up now?",
                     "User data dir missing", wxYES_NO | wxICON_QUESTION, this) != wxYES)
        return;
    m_hub->GetCache()->Write("GUI/OptionsDialogPane", 0L);
    // A command event travels up the parents to the main window.
    wxCommandEvent command(wxEVT_BUTTON, kPreferencesCommand);
    command.SetEventObject(this);
    wxPostEvent(this, command);
}

void RuleFileView::OnAddFile(wxCommandEvent&)
{
    const wxString folder = GetTargetFolder();
    if (folder.empty()) {
        ShowError(this, "No directory selected");
        return;
    }
    const wxString name = AskName(this, wxString::Format("Enter file name to create in %s", folder),
                                  m_texts.newFileCaption, m_texts.newFileName);
    if (name.empty())
        return;
    const wxString path = wxFileName(folder, name).GetFullPath();
    if (wxFileName::Exists(path, wxFILE_EXISTS_ANY | wxFILE_EXISTS_NO_FOLLOW)) {
        ShowError(this, "File already exists");
        return;
    }
    bool created = false;
    {
        wxLogNull quiet;
        wxFile file;
        // Never over an entry that appeared meanwhile.
        created = file.Create(path, false);
    }
    if (!created) {
        ShowError(this, wxString::Format("Cannot create file %s", path));
        return;
    }
    RebuildBrowser();
    OpenRuleFile(path);
}

void RuleFileView::OnAddDirectory(wxCommandEvent&)
{
    const wxString folder = GetTargetFolder();
    if (folder.empty()) {
        ShowError(this, "No directory selected");
        return;
    }
    const wxString name = AskName(this, wxString::Format("Enter sub-folder name to create in %s", folder),
                                  "Create new sub-directory", "myfolder");
    if (name.empty())
        return;
    const wxString path = wxFileName(folder, name).GetFullPath();
    if (wxFileName::DirExists(path)) {
        ShowError(this, "Directory already exists");
        return;
    }
    bool created = false;
    {
        wxLogNull quiet;
        created = wxFileName::Mkdir(path, wxS_DIR_DEFAULT, wxPATH_MKDIR_FULL);
    }
    if (!created) {
        ShowError(this, wxString::Format("Cannot create directory %s", path));
        return;
    }
    wxLogStatus("Created directory %s", path);
    RebuildBrowser();
}

void RuleFileView::OnDeleteFile(wxCommandEvent&)
{
    const wxString path = m_tree->GetFilePath();
    if (path.empty()) {
        ShowError(this, "No file selected");
        return;
    }
    if (wxMessageBox(wxString::Format("Really delete %s ?", path), "Confirmation", wxYES_NO | wxICON_QUESTION,
                     this) != wxYES)
        return;
    // The editor lets go of its file first; a user who keeps unsaved edits
    // keeps the file too.
    if (!ReleaseRuleFile(path))
        return;
    bool removed = false;
    {
        wxLogNull quiet;
        removed = wxRemoveFile(path);
    }
    if (!removed) {
        ShowError(this, "File cannot be deleted");
        return;
    }
    RebuildBrowser();
    Rescan();
}
