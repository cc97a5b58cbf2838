// The rule views' frame: tool strip, list, editor and the commands they
// share (see rulefileview.h).
#include "gui/views/rulefileview.h"

#include "engine/core/analysis.h"
#include "engine/core/text.h"
#include "engine/data/search.h"
#include "gui/app/configstore.h"
#include "gui/app/events.h"
#include "gui/app/settingsread.h"
#include "gui/toolkit/art.h"
#include "gui/toolkit/changemarks.h"
#include "gui/toolkit/safeopen.h"
#include "gui/toolkit/theme.h"
#include "gui/views/listexport.h"
#include "gui/views/viewhost.h"

#include <wx/bmpbuttn.h>
#include <wx/checkbox.h>
#include <wx/itemattr.h>
#include <wx/log.h>
#include <wx/menu.h>
#include <wx/msgdlg.h>
#include <wx/panel.h>
#include <wx/settings.h>
#include <wx/sizer.h>
#include <wx/srchctrl.h>
#include <wx/stattext.h>
#include <wx/stc/stc.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <system_error>


namespace fs = std::filesystem;

RuleFileView::RuleFileView(ViewHost* workspace, wxWindow* parent, int viewId, const RuleFileViewTexts& texts)
    : View(workspace, parent, viewId)
    , m_texts(texts)
    , m_analysisId(m_analysis->GetId())
{
    // Before any child is made: the children take the font from the view.
    SetFont(m_hub->GetInterfaceFont());
}

RuleFileView::~RuleFileView() = default;

// One list of handlers serves binding and unbinding, so the two cannot drift apart; a new hub
// event belongs here. The analysis events are bound for the id stored at construction, so runs of
// other analyses do not reach this view, while a theme change is taken whatever its id.
void RuleFileView::BindHub(bool bind)
{
    wxEvtHandler* hub = GetHub();
    if (!hub)
        return;
    BindToHub(hub, bind, EVT_ANNOTATION_FINISHED, &RuleFileView::OnAnnotationFinished, this, m_analysisId);
    BindToHub(hub, bind, EVT_ANALYSIS_FINISHED, &RuleFileView::OnAnalysisFinished, this, m_analysisId);
    BindToHub(hub, bind, EVT_THEME_CHANGED, &RuleFileView::OnThemeChanged, this, wxID_ANY);
}

void RuleFileView::OnThemeChanged(wxCommandEvent& event)
{
    // Skipping lets the event go on to other handlers. A change that comes before BuildFrame needs
    // no work here, since BuildFrame ends by applying the theme then in force.
    event.Skip();
    if (m_list)
        ApplyTheme();
}

// ApplyTheme must come last: it uses the tool strip, list, editor and path label without testing
// them for null, and the three calls before it create them.
void RuleFileView::BuildFrame(wxBoxSizer* sizer)
{
    CreateToolStrip(sizer);
    CreateList(sizer);
    CreateEditorArea(sizer);
    ApplyTheme();
}

void RuleFileView::CreateToolStrip(wxBoxSizer* sizer)
{
    m_toolStrip = new wxPanel(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL | wxBORDER_NONE);
    auto* strip = new wxBoxSizer(wxHORIZONTAL);
    const int border = FromDIP(4);
    m_status = new wxStaticText(m_toolStrip, wxID_ANY, wxString());
    strip->Add(m_status, 0, wxALL | wxALIGN_CENTER_VERTICAL, border);
    strip->AddStretchSpacer(1);
    m_onlyMatching = new wxCheckBox(m_toolStrip, m_texts.onlyMatchingId, "Only matching");
    // RememberOnlyMatching writes this same key. Setting the value from code sends no checkbox
    // event, so no filtering starts here.
    m_onlyMatching->SetValue(ReadBool(m_hub->GetCache(), m_texts.onlyMatchingKey, false));
    strip->Add(m_onlyMatching, 0, wxALL | wxALIGN_CENTER_VERTICAL, border);
    m_filter = new wxSearchCtrl(m_toolStrip, ID_FILTER, wxString(), wxDefaultPosition, wxSize(FromDIP(400), -1));
    m_filter->ShowCancelButton(true);
    strip->Add(m_filter, 0, wxALL | wxALIGN_CENTER_VERTICAL, border);
    m_export = new wxBitmapButton(m_toolStrip, wxID_ANY, GetArtBitmap("wxART_DUMP", m_hub->GetIconSize(16)));
    m_export->SetToolTip("Export view as CSV");
    strip->Add(m_export, 0, wxALL, border);
    m_toolStrip->SetSizer(strip);
    sizer->Add(m_toolStrip, 0, wxEXPAND);

    m_filter->Bind(wxEVT_TEXT, &RuleFileView::OnFilterChanged, this);
    // Clearing the field raises its text event, so the cancel button ends up in OnFilterChanged
    // just as typing does.
    m_filter->Bind(wxEVT_SEARCHCTRL_CANCEL_BTN, [this](wxCommandEvent&) { m_filter->Clear(); });
    m_filter->Bind(wxEVT_CHAR, &RuleFileView::OnFilterChar, this);
    m_onlyMatching->Bind(wxEVT_CHECKBOX, &RuleFileView::OnFilterChanged, this);
    // What the main window's export command does for the view in front.
    m_export->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { Export(); });
}

void RuleFileView::CreateList(wxBoxSizer* sizer)
{
    m_list = new wxDataViewCtrl(this, ID_LIST, wxDefaultPosition, wxDefaultSize,
                                wxDV_MULTIPLE | wxDV_HORIZ_RULES | wxDV_VERT_RULES | wxBORDER_NONE);
    // Set before CreateColumns, because ListTextWidth measures with the list's font and a column
    // sized from it must fit the text as drawn.
    m_list->SetFont(m_hub->GetInterfaceFont());
    CreateColumns();
    // The list and the editor area share the height 2 to 3: of 1000 free pixels the list gets
    // about 400 and the editor area about 600.
    sizer->Add(m_list, 2, wxEXPAND);

    m_list->Bind(wxEVT_DATAVIEW_SELECTION_CHANGED, &RuleFileView::OnRuleSelected, this);
    m_list->Bind(wxEVT_DATAVIEW_ITEM_ACTIVATED, &RuleFileView::OnRuleActivated, this);
    m_list->Bind(wxEVT_DATAVIEW_ITEM_CONTEXT_MENU, &RuleFileView::OnRuleContextMenu, this);
    m_list->Bind(wxEVT_SIZE, &RuleFileView::OnListSize, this);
}

// The width given is the lower bound for the column, not its starting width, which stays as the
// column was made. The list takes ownership of the column.
void RuleFileView::AddListColumn(wxDataViewColumn* column, int width)
{
    column->SetMinWidth(width);
    m_list->AppendColumn(column);
}

int RuleFileView::ListTextWidth(const wxString& text) const
{
    return m_list->GetTextExtent(text).GetWidth();
}

void RuleFileView::CreateEditorArea(wxBoxSizer* sizer)
{
    // The browser column (empty until the browser is first shown) beside
    // the editor column: its tool strip over the editor.
    m_editorArea = new wxBoxSizer(wxHORIZONTAL);
    m_browserColumn = new wxBoxSizer(wxVERTICAL);
    // A sizer without shown items takes no room, so the editor column has the full width until the
    // browser is shown. The two then share it 1 to 3, for example 200 and 600 of 800 pixels.
    m_editorArea->Add(m_browserColumn, 1, wxEXPAND);
    auto* column = new wxBoxSizer(wxVERTICAL);
    m_editorArea->Add(column, 3, wxEXPAND);
    sizer->Add(m_editorArea, 3, wxEXPAND | wxTOP, FromDIP(2));

    m_editorStrip = new wxPanel(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL | wxBORDER_NONE);
    auto* strip = new wxBoxSizer(wxHORIZONTAL);
    const int iconSize = m_hub->GetIconSize(16);
    const auto addButton = [&](int id, const char* icon, const wxString& tip) {
        auto* button = new wxBitmapButton(m_editorStrip, id, GetArtBitmap(icon, iconSize));
        button->SetToolTip(tip);
        strip->Add(button, 0, wxRIGHT, FromDIP(2));
        return button;
    };
    m_toggleBrowser = addButton(ID_TOGGLE_BROWSER, "wxART_PANE_LEFT", "Show/hide file browser");
    m_save = addButton(ID_SAVE, "wxART_FILE_SAVE", m_texts.saveTip);
    // Nothing is edited yet. OnEditorModified switches the button on, and GetStatusText reads its
    // state as the sign of unsaved edits.
    m_save->Disable();
    m_newRule = addButton(ID_NEW_RULE, "wxART_SIG_ADD", m_texts.newRuleTip);

    m_pathStrip = new wxPanel(m_editorStrip, wxID_ANY, wxDefaultPosition,
                              wxSize(-1, GetTextExtent("yt").GetHeight()), wxBORDER_NONE);
    auto* pathSizer = new wxBoxSizer(wxHORIZONTAL);
    // Without automatic resizing a long path does not widen the label; it keeps the room the sizer
    // gives it.
    m_pathLabel = new wxStaticText(m_pathStrip, wxID_ANY, wxString(), wxDefaultPosition, wxDefaultSize,
                                   wxST_NO_AUTORESIZE);
    pathSizer->Add(m_pathLabel, 1, wxALL | wxALIGN_CENTER_VERTICAL, FromDIP(2));
    m_pathStrip->SetSizer(pathSizer);
    strip->Add(m_pathStrip, 1, wxEXPAND);
    m_editorStrip->SetSizer(strip);
    column->Add(m_editorStrip, 0, wxEXPAND);

    m_editor = new wxStyledTextCtrl(this, ID_EDITOR, wxDefaultPosition, wxDefaultSize, wxBORDER_NONE);
    m_editor->SetMinSize(wxSize(-1, 300));
    // Only the default style gets the font here; StyleClearAll in ApplyEditorTheme spreads it to
    // the other styles.
    m_editor->StyleSetFont(wxSTC_STYLE_DEFAULT, m_hub->GetFont());
    m_editor->SetWrapMode(wxSTC_WRAP_WORD);
    m_editor->SetMarginType(0, wxSTC_MARGIN_NUMBER);
    m_editor->SetMarginWidth(0, 0);
    m_editor->SetMarginType(1, wxSTC_MARGIN_SYMBOL);
    m_editor->SetMarginWidth(1, m_editor->FromDIP(10));
    m_editor->SetUseTabs(!ReadBool(m_hub->GetConfigStore(), "GUI/TabsAreSpace", false));
    m_editor->SetTabIndents(true);
    m_editor->SetBackSpaceUnIndents(true);
    // Just inserted and deleted text raises the modified event. Marker changes would raise it too
    // otherwise, and OnEditorModified would then run for marks that were merely set or removed,
    // such as those of MarkError.
    m_editor->SetModEventMask(wxSTC_MOD_INSERTTEXT | wxSTC_MOD_DELETETEXT);
    SetUpLanguage();
    column->Add(m_editor, 1, wxEXPAND | wxTOP, 1);

    m_editor->Bind(wxEVT_MOTION, &RuleFileView::OnEditorMotion, this);
    m_toggleBrowser->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { ToggleBrowser(); });
    m_save->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { SaveRuleFile(); });
    m_newRule->Bind(wxEVT_BUTTON, &RuleFileView::OnNewRule, this);
    m_editor->Bind(wxEVT_STC_MODIFIED, &RuleFileView::OnEditorModified, this);
}

// Runs at the end of BuildFrame and again on each theme change, so it must stay repeatable. The
// browser's part returns at once while no tree has been built.
void RuleFileView::ApplyTheme()
{
    const Theme& theme = m_hub->GetTheme();
    ApplyGuiColours(m_toolStrip, theme);
    m_list->SetBackgroundColour(theme.GetNormalBackground());
    m_list->SetForegroundColour(theme.GetNormalForeground());
    // Only the generic list lets its header be coloured; GTK's draws its own.
    m_list->SetHeaderAttr(wxItemAttr(wxSystemSettings::GetColour(wxSYS_COLOUR_MENUTEXT),
                                     wxSystemSettings::GetColour(wxSYS_COLOUR_MENU), m_hub->GetInterfaceFont()));
    ApplyEditorTheme();
    ApplyBrowserTheme();
    Refresh();
}

void RuleFileView::ApplyEditorTheme()
{
    const Theme& theme = m_hub->GetTheme();
    m_editor->StyleSetForeground(wxSTC_STYLE_DEFAULT, theme.GetNormalForeground());
    m_editor->StyleSetBackground(wxSTC_STYLE_DEFAULT, theme.GetNormalBackground());
    // This copies the default style over all others. The default colours must therefore be set
    // before it, and the line number and language colours after it, or they would be lost.
    m_editor->StyleClearAll();
    m_editor->SetCaretForeground(theme.GetNormalForeground());
    m_editor->StyleSetForeground(wxSTC_STYLE_LINENUMBER, theme.GetNormalForeground());
    m_editor->StyleSetBackground(wxSTC_STYLE_LINENUMBER, theme.GetNormalBackgroundAlt());
    changemarks::Define(m_editor, m_texts.changeMarkSymbol);
    ApplyLanguageTheme(theme);

    m_pathStrip->SetBackgroundColour(theme.GetNormalBackground());
    m_pathLabel->SetBackgroundColour(theme.GetNormalBackground());
    m_pathLabel->SetForegroundColour(theme.GetNormalForeground());
}

// ---------------------------------------------------------------------------
// The list

void RuleFileView::OnFilterChar(wxKeyEvent& event)
{
    // These keys leave the filter for the list. They are not skipped, so the field does not handle
    // them as well; other keys go on to it as usual.
    const int key = event.GetKeyCode();
    if (key == WXK_TAB || key == WXK_RETURN || key == WXK_NUMPAD_ENTER || key == WXK_DOWN)
        m_list->SetFocus();
    else
        event.Skip();
}

// Gives the name column the width the other columns leave, but at least 300 units. At normal
// scaling a list 1000 pixels wide with 450 taken by the others gives it 550; at 600 only 150 would
// be left, so it gets 300 and the columns run past the edge.
void RuleFileView::OnListSize(wxSizeEvent& event)
{
    event.Skip();
    wxDataViewColumn* name = nullptr;
    int others = 0;
    for (unsigned i = 0; i < m_list->GetColumnCount(); ++i) {
        wxDataViewColumn* column = m_list->GetColumn(i);
        // The column is found by its model column rather than its place. Without such a column no
        // width is changed.
        if (column->GetModelColumn() == GetNameColumn())
            name = column;
        else
            others += column->GetWidth();
    }
    if (name)
        name->SetWidth(std::max(FromDIP(300), m_list->GetClientSize().x - others));
}

void RuleFileView::PopupRuleMenu(std::unique_ptr<wxMenu> menu, const wxDataViewEvent& event)
{
    // A null menu means there is nothing to offer for this row.
    if (!menu)
        return;
    // Popped up by the view, whose menu events reach the workspace above it.
    wxPoint position = event.GetPosition();
    // The event's position is relative to the list, but the menu is popped up by the view, so it
    // goes through screen coordinates. The default position is no real point and is passed on
    // unconverted, which makes the menu open at the mouse.
    if (position != wxDefaultPosition)
        position = ScreenToClient(m_list->ClientToScreen(position));
    // The call returns when the menu has closed and does not take ownership, so the pointer may
    // free the menu afterwards.
    PopupMenu(menu.get(), position);
}

// Replaces the whole selection with this one item and scrolls to it; an invalid item just clears
// the selection.
void RuleFileView::SelectOnly(const wxDataViewItem& item)
{
    if (!item.IsOk()) {
        m_list->UnselectAll();
        return;
    }
    wxDataViewItemArray items;
    items.push_back(item);
    m_list->SetSelections(items);
    m_list->EnsureVisible(item);
}

// ---------------------------------------------------------------------------
// The editor

bool RuleFileView::EditorHasFocus() const
{
    wxWindow* focus = wxWindow::FindFocus();
    return m_editor && focus && (focus == m_editor || m_editor->IsDescendant(focus));
}

bool RuleFileView::LoadIntoEditor(const wxString& path)
{
    // Only a regular file is read (a folder or a device never is); the
    // load's own error report is replaced by the caller's.
    std::error_code error;
    // With an error code a missing or unreachable path simply gives false instead of throwing.
    if (!fs::is_regular_file(zefra::wstring2path(path.ToStdWstring()), error))
        return false;
    wxLogNull quiet;
    return m_editor->LoadFile(path);
}

// A failed write returns before anything else changes: the text still counts as modified and Save
// stays enabled. The result tells of the write alone, as the outcome of Rescan is not passed on.
bool RuleFileView::WriteEditorTo(const wxString& path)
{
    // The raw bytes are taken with their length, so nothing is converted and a zero byte does not
    // cut the text short.
    const wxCharBuffer text = m_editor->GetTextRaw();
    if (!WriteRuleFile(path, std::string(text.data(), text.length()))) {
        wxMessageBox(wxString::Format("Could not save to file %s", path), "Error", wxOK | wxICON_ERROR);
        return false;
    }
    m_editor->SetSavePoint();
    // Setting the save point changes no text, so OnEditorModified does not run and the button has
    // to be switched off here.
    m_save->Disable();
    changemarks::Commit(m_editor);
    wxLogStatus("%s rule file saved to %s", m_texts.kind, path);
    Rescan();
    return true;
}

// Returns true even when the user cancels the file dialog, so the result does not tell whether
// anything was exported.
bool RuleFileView::AskAndExport(const wxString& title, const wxString& name)
{
    const wxString path =
        AskCsvPath(this, title, ReadText(m_hub->GetCache(), "LastCwd", m_panel->GetDefaultDirectory()), name);
    if (!path.empty())
        ExportTo(path);
    return true;
}

std::string RuleFileView::GetFilterText() const
{
    return m_filter->GetValue().utf8_string();
}

bool RuleFileView::IsOnlyMatching() const
{
    return m_onlyMatching->GetValue();
}

void RuleFileView::RememberOnlyMatching()
{
    m_hub->GetCache()->Write(m_texts.onlyMatchingKey, IsOnlyMatching());
}

// Null while this view is hidden, so callers must test the result.
PreviewPane* RuleFileView::GetShownPreviewPane() const
{
    return IsShown() ? m_panel->GetPreviewPane() : nullptr;
}

// The pattern is built inside the try block because bad syntax is reported by an exception, which
// is shown to the user. A null pattern ends the search quietly, and the analysis is run only once
// a pattern has been handed over.
void RuleFileView::SearchInFile(const std::function<std::shared_ptr<zefra::FindPattern>()>& create)
{
    try {
        std::shared_ptr<zefra::FindPattern> pattern = create();
        if (!pattern)
            return;
        m_analysis->SearchInFile(std::move(pattern));
    } catch (const zefra::InvalidPatternSyntax& e) {
        wxMessageBox(wxString::FromUTF8(e.what()), "Message", wxOK, this);
        return;
    }
    m_hub->RunAnalysis(m_analysis, false);
}

bool RuleFileView::WriteRuleFile(const wxString& path, const std::string& text)
{
    return WriteUserFile(path, text);
}

// The file system is asked first, which also recognises links and other spellings of one file.
// When that fails, for instance because neither file exists, the normalised paths decide: "a/../b"
// still equals "b".
bool RuleFileView::SameFile(const fs::path& a, const fs::path& b)
{
    std::error_code error;
    return fs::equivalent(a, b, error) || a.lexically_normal() == b.lexically_normal();
}

bool RuleFileView::Rescan()
{
    // The rule files are already written: only the scan waits for the run
    // that reads the analysis now.
    if (m_analysis->IsRunning()) {
        // Several requests during one run share a single flag, so they lead to one scan later and
        // one message now.
        if (!m_rescanWaiting)
            wxLogStatus("The rules are scanned again when the analysis is done");
        m_rescanWaiting = true;
        return true;
    }
    // Cleared before the scan starts, so that StartWaitingRescan does not start a second one for
    // the same request.
    m_rescanWaiting = false;
    return StartScan();
}

void RuleFileView::StartWaitingRescan()
{
    // Another run may already have begun (the job runner queues them): the
    // rescan then waits for that one too.
    if (m_rescanWaiting)
        Rescan();
}

void RuleFileView::MarkError(int line, const wxString& reason)
{
    for (auto& [handle, text] : m_errorReasons) {
        if (m_editor->MarkerLineFromHandle(handle) == line) {
            text += "\n" + reason;
            return;
        }
    }
    const int handle = m_editor->MarkerAdd(line, kErrorMarker);
    // A negative handle means the marker could not be set, for example for a line that does not
    // exist; its reason is then dropped.
    if (handle >= 0)
        m_errorReasons[handle] = reason;
}

// Markers, reasons and tooltip go together; a reason left behind would belong to a handle that no
// longer marks a line.
void RuleFileView::ClearErrorMarks()
{
    m_editor->MarkerDeleteAll(kErrorMarker);
    m_errorReasons.clear();
    m_editor->UnsetToolTip();
}

wxString RuleFileView::GetErrorReason(int line) const
{
    // MarkerGet returns one bit for each marker number on the line, so marker 3 would be bit value
    // 8. The test spares the search through the reasons for unmarked lines, which matters as this
    // runs while the mouse moves.
    if (!(m_editor->MarkerGet(line) & (1 << kErrorMarker)))
        return wxString();
    for (const auto& [handle, text] : m_errorReasons)
        if (m_editor->MarkerLineFromHandle(handle) == line)
            return text;
    return wxString();
}

void RuleFileView::OnEditorMotion(wxMouseEvent& event)
{
    event.Skip();
    const int margins = m_editor->GetMarginWidth(0) + m_editor->GetMarginWidth(1);
    wxString reason;
    if (event.GetX() < margins) {
        // Wrapped lines take several rows of the margin.
        const int row = m_editor->GetFirstVisibleLine() + event.GetY() / std::max(1, m_editor->TextHeight(0));
        reason = GetErrorReason(m_editor->DocLineFromVisible(row));
    }
    // Outside the margins the reason is empty as well, which removes the tooltip. An unchanged
    // text is left alone, so moving along one line does not set the tooltip again and again.
    if (reason.empty()) {
        if (m_editor->GetToolTip())
            m_editor->UnsetToolTip();
    } else if (!m_editor->GetToolTip() || m_editor->GetToolTipText() != reason) {
        m_editor->SetToolTip(reason);
    }
}

void RuleFileView::OnEditorModified(wxStyledTextEvent& event)
{
    changemarks::FitLineNumbers(m_editor, m_lineCount);
    // Asking the editor, rather than enabling outright, switches the button off again when the
    // user undoes back to the saved text.
    m_save->Enable(m_editor->IsModified());
    changemarks::Mark(m_editor, event);
}

// ---------------------------------------------------------------------------
// Writing rules

bool RuleFileView::OpenTargetFile(const wxString& path)
{
    const fs::path file = zefra::wstring2path(path.ToStdWstring());
    const fs::path folder = file.parent_path();
    std::error_code ec;
    if (!folder.empty() && !fs::is_directory(folder, ec)) {
        fs::create_directories(folder, ec);
        // The folder is tested again instead of trusting the return value, which is also false
        // when the folder has come into being meanwhile.
        if (!fs::is_directory(folder, ec)) {
            wxMessageBox(wxString::Format("Cannot create directory %s", wxString(zefra::path2wstring(folder))),
                         "Error", wxOK | wxICON_ERROR, this);
            return false;
        }
    }
    // The link itself is examined, not its target, so a link that leads nowhere counts as existing
    // and no file is created through it.
    if (!fs::exists(fs::symlink_status(file, ec))) {
        // Appending creates the file without cutting one that appeared since.
        if (path.empty() || !std::ofstream(file, std::ios::binary | std::ios::app)) {
            wxMessageBox(wxString::Format("Cannot create file %s", path), "Error", wxOK | wxICON_ERROR, this);
            return false;
        }
        RebuildBrowser();
    }
    // A file already in the editor is not loaded again, which keeps its unsaved edits. The paths
    // are compared as spelled.
    return path == m_currentFilePath || OpenRuleFile(path);
}

// Adds the lines at the end as one undo step. A line break goes first if the editor has text or
// `separate` asks for it: "a" plus the line "b" gives "a", "b" and a final break, while an empty
// editor without `separate` starts directly with "b".
void RuleFileView::AppendLines(const std::vector<wxString>& lines, bool separate)
{
    const wxString eol = LineBreak();
    // AddText inserts at the caret, so the caret has to be at the end first.
    m_editor->DocumentEnd();
    m_editor->BeginUndoAction();
    if (separate || m_editor->GetLength() > 0)
        m_editor->AddText(eol);
    for (const wxString& line : lines)
        m_editor->AddText(line + eol);
    m_editor->EndUndoAction();
}

// Inserted text is not converted by the editor, so added lines must bring the break of its current
// mode or the file would mix line endings.
wxString RuleFileView::LineBreak() const
{
    switch (m_editor->GetEOLMode()) {
    case wxSTC_EOL_CRLF: return "\r\n";
    case wxSTC_EOL_CR: return "\r";
    default: return "\n";
    }
}

// ---------------------------------------------------------------------------
// Commands

bool RuleFileView::Copy()
{
    // With the focus in the editor its selected text is copied; otherwise the names of the
    // selected rows, one to a line without a break after the last.
    if (EditorHasFocus()) {
        m_editor->Copy();
        return true;
    }
    if (!m_list)
        return true;
    wxDataViewItemArray items;
    m_list->GetSelections(items);
    std::wstring names;
    for (const wxDataViewItem& item : items) {
        if (!names.empty())
            names += L'\n';
        names += GetRowName(item);
    }
    CopyLines(names, m_texts.copied, items.size());
    return true;
}

bool RuleFileView::Paste()
{
    if (EditorHasFocus())
        m_editor->Paste();
    return true;
}

bool RuleFileView::Undo()
{
    if (EditorHasFocus())
        m_editor->Undo();
    return true;
}

bool RuleFileView::Redo()
{
    if (EditorHasFocus())
        m_editor->Redo();
    return true;
}

// Searching means filtering here: the command moves the focus to the filter field, if it has been
// made.
bool RuleFileView::Find()
{
    if (m_filter)
        m_filter->SetFocus();
    return true;
}

bool RuleFileView::Save()
{
    // Unlike the other edit commands this returns false when the editor lacks the focus. With the
    // focus it returns true even if nothing needed saving or SaveRuleFile did not succeed.
    if (!EditorHasFocus())
        return false;
    if (m_editor->IsModified())
        SaveRuleFile();
    return true;
}

bool RuleFileView::SelectAll()
{
    if (EditorHasFocus())
        m_editor->SelectAll();
    else if (m_list)
        m_list->SelectAll();
    return true;
}

wxString RuleFileView::GetStatusText() const
{
    // The path appears only while there are unsaved edits, and the null test covers calls made
    // before the editor strip exists.
    return m_save && m_save->IsEnabled() ? m_currentFilePath : wxString();
}
