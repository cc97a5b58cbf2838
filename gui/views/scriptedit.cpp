// The script editor view: its frame, the editor and its change marks, the
// commands, the output links, the analysis log and the colours (see
// scriptedit.h). Runs live in scriptrun.cpp.
#include "gui/views/scriptedit.h"

#include "engine/core/analysis.h"
#include "engine/core/environment.h"
#include "engine/core/mapping.h"
#include "engine/core/text.h"
#include "gui/app/events.h"
#include "gui/app/settingsread.h"
#include "gui/dialogs/scriptlister.h"
#include "gui/markup/bmleditor.h"
#include "gui/markup/themelooks.h"
#include "gui/toolkit/art.h"
#include "gui/toolkit/changemarks.h"
#include "gui/toolkit/pythonstyle.h"
#include "gui/toolkit/safeopen.h"
#include "gui/toolkit/format.h"
#include "gui/toolkit/theme.h"
#include "gui/views/viewhost.h"
#include "gui/views/viewfactory.h"

#include <wx/bmpbuttn.h>
#include <wx/filedlg.h>
#include <wx/gauge.h>
#include <wx/log.h>
#include <wx/msgdlg.h>
#include <wx/panel.h>
#include <wx/sizer.h>
#include <wx/stc/stc.h>
#include <wx/timer.h>
#include <wx/utils.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <system_error>
#include <variant>


namespace fs = std::filesystem;

namespace {

// The event table matches controls by these ids. The output pane gets its id through SetId after
// it is built, not through its constructor.
enum ControlId : int {
    ID_GAUGE = 1,
    ID_TOGGLE_SOURCE = 3,
    ID_TOGGLE_OUTPUT = 4,
    ID_RUN = 5,
    ID_EDITOR = 6,
    ID_LOAD = 7,
    ID_SAVE = 8,
    ID_SAVE_OUTPUT = 10,
    ID_BLANK = 11,
    ID_OUTPUT = 14,
};
/// The script lister's endings: load only, and load and run.
constexpr int kListerLoad = 8;
constexpr int kListerLoadAndRun = 9;

/// The editor's second word set: the module and the names scripts use most.
const char* const kNames = "quorix analysis self next iter print range set list frozenset dict tuple bytes str int "
                           "oct chr pow";

// Alpha 0: passed as a background or border, it gives a look none of its own.
const wxColour kClear(0, 0, 0, 0);

// Goes through the wide string, so that non-ASCII characters of a path do not depend on the
// locale's narrow encoding.
fs::path ToPath(const wxString& path)
{
    return zefra::wstring2path(path.ToStdWstring());
}

bool IsRegularFile(const wxString& path)
{
    // With the error_code overload a path that cannot be examined gives false instead of an
    // exception.
    std::error_code error;
    return !path.empty() && fs::is_regular_file(ToPath(path), error);
}

/// An unsigned hexadecimal number, with or without "0x", nothing else.
bool ParseHexNumber(const wxString& text, std::uint64_t& value)
{
    // For " 0x1F " the blanks go, then the prefix, and "1F" gives 31. "0X" passes too, because the
    // test looks at a lowered copy.
    wxString digits = text;
    digits.Trim(true).Trim(false);
    if (digits.Lower().StartsWith("0x"))
        digits.erase(0, 2);
    const std::string ascii = digits.ToStdString();
    const char* end = ascii.data() + ascii.size();
    const auto result = std::from_chars(ascii.data(), end, value, 16);
    // The whole text must be used up: "12zz" stops at the first z and fails. A lone "0x" leaves
    // nothing and fails, and so does a number of more than 64 bits.
    return !ascii.empty() && result.ec == std::errc() && result.ptr == end;
}

/// The address a link of the output pane stands for; kNoAddress when its
/// text is no number or the mapping cannot place it.
zefra::Address LinkTarget(const ScriptEdit& view, std::uint8_t markup, const wxString& text)
{
    std::uint64_t number = 0;
    if (!ParseHexNumber(text, number))
        return zefra::kNoAddress;
    // An "ea" text already is the address, so it needs no mapping; the kinds below do, and give
    // kNoAddress without one.
    if (markup == view.GetMarkupId("ea"))
        return number;
    const auto mapping = view.GetAnalysis()->GetMapping();
    if (!mapping)
        return zefra::kNoAddress;
    // The range is checked before the cast: 0x100000000 would otherwise be cut to 0 and lead to a
    // wrong place.
    if (markup == view.GetMarkupId("rva"))
        return number <= 0xFFFFFFFFull ? mapping->Rva2Ea(std::uint32_t(number)) : zefra::kNoAddress;
    if (markup == view.GetMarkupId("va"))
        return mapping->Va2Ea(number);
    if (markup == view.GetMarkupId("fa"))
        return mapping->Offset2Ea(number);
    return zefra::kNoAddress;
}

void FollowOutputLink(ScriptEdit& view, const BmlEvent& event)
{
    // The link event is bound without an id, so the sender is compared here and links of another
    // control are left alone.
    if (event.GetEventObject() != view.GetOutput())
        return;
    // Taken before LinkTarget, which would try to read the web address as a hexadecimal number and
    // drop it.
    if (event.GetMarkup() == view.GetMarkupId("url")) {
        OpenWebAddress(event.GetText());
        return;
    }
    const zefra::Address address = LinkTarget(view, event.GetMarkup(), event.GetText());
    if (address != zefra::kNoAddress)
        view.GetPanel()->ViewAs(address, VIEW_AUTOMATIC, true, true);
}

/// Whether this run of the analysis follows a script run.
bool RunFromScript(const zefra::Analysis& analysis)
{
    try {
        // An option stored as another type than bool ends in the handler below and counts as no
        // script run.
        return analysis.GetOptionBool("run_from_script", false);
    } catch (const std::bad_variant_access&) {
        return false;
    }
}

/// The output pane's markup name of a log entry.
const char* LogMarkup(const zefra::AnalysisError& entry)
{
    // A warning is tested first, and an entry that is neither warning nor error becomes "info".
    // The three names must be among those ApplyTheme registers, or GetMarkupId gives 0.
    if (entry.IsWarning())
        return "warning";
    return entry.IsError() ? "error" : "info";
}

/// Everything but the change marks that follows an edit of the text: the
/// line-number margin and the save button, which is on only while a file
/// holds unsaved edits.
void FollowEdit(wxStyledTextCtrl* editor, wxWindow* saveButton, const wxString& scriptPath, int& lineCount)
{
    changemarks::FitLineNumbers(editor, lineCount);
    saveButton->Enable(!scriptPath.empty() && editor->IsModified());
}

/// After an undo or a redo, which make the control's own edit notifications:
/// the margin, the save button and, back at the save point, the marks.
/// Unlike an edit it marks no line itself (the first line would be marked
/// though no step touched it): the notifications mark the lines it changes.
void FollowHistoryStep(wxStyledTextCtrl* editor, wxWindow* saveButton, const wxString& scriptPath, int& lineCount)
{
    FollowEdit(editor, saveButton, scriptPath, lineCount);
    // The control has already sent its notifications by now, and OnModified has marked the lines
    // they name. Save, type a line, undo: the text equals the file again, so that fresh mark has
    // to go, which only works after the step.
    if (!editor->IsModified())
        editor->MarkerDeleteAll(changemarks::kUnsaved);
}

constexpr const char* kBlankScript = "import quorix";

/// The text of a new script, the caret after it.
void PutBlankScript(wxStyledTextCtrl* editor)
{
    // SetText leaves the caret at the start, hence DocumentEnd. The two line ends put it on the
    // third line, below an empty one. IsBlankScript must keep recognising this text.
    editor->SetText(kBlankScript);
    editor->DocumentEnd();
    editor->NewLine();
    editor->NewLine();
}

/// Whether the editor holds what PutBlankScript puts there.
bool IsBlankScript(wxStyledTextCtrl* editor)
{
    wxString rest;
    // Only white space may follow the import line: "import quorix" and two line ends leave an
    // empty rest and count as blank, while "import quorix2" leaves "2" and does not.
    return editor->GetText().StartsWith(kBlankScript, &rest) && rest.Trim().empty();
}

} // namespace

// Button and editor events are command events and climb from the child windows to this view. The
// timer entry takes any id, so each timer owned by the view ends in OnFlushTimer. Links and hub
// events are bound in the constructor instead.
wxBEGIN_EVENT_TABLE(ScriptEdit, View)
    EVT_BUTTON(ID_BLANK, ScriptEdit::OnBlankScript)
    EVT_BUTTON(ID_RUN, ScriptEdit::OnRunScript)
    EVT_BUTTON(ID_LOAD, ScriptEdit::OnLoadFromLister)
    EVT_BUTTON(ID_SAVE, ScriptEdit::OnSaveScript)
    EVT_BUTTON(ID_SAVE_OUTPUT, ScriptEdit::SaveOutput)
    EVT_STC_MODIFIED(ID_EDITOR, ScriptEdit::OnModified)
    EVT_STC_MARGINCLICK(ID_EDITOR, ScriptEdit::OnMarginClick)
    EVT_BUTTON(ID_TOGGLE_SOURCE, ScriptEdit::OnToggleSource)
    EVT_BUTTON(ID_TOGGLE_OUTPUT, ScriptEdit::OnToggleOutput)
    EVT_TIMER(wxID_ANY, ScriptEdit::OnFlushTimer)
    EVT_THREAD(9, ScriptEdit::OnScriptFinished)
wxEND_EVENT_TABLE()

ScriptEdit::ScriptEdit(ViewHost* workspace, wxWindow* parent) : View(workspace, parent, VIEW_SCRIPT)
{
    // The order matters. CreateTools comes before any text is put in, because each edit reaches
    // OnModified, which uses the save button. ApplyTheme needs both the editor and the output
    // pane, and SetInitialText comes last, when everything its edits touch exists.
    auto* sizer = new wxBoxSizer(wxHORIZONTAL);
    m_editor = new wxStyledTextCtrl(this, ID_EDITOR, wxDefaultPosition, wxDefaultSize, wxBORDER_NONE, "stcwindow");
    CreateTools();
    const ThemeLooks looks = MakeThemeLooks(m_hub->GetTheme(), kClear);
    m_output = new BinaryMarkupEditor(this, bml::VScroll | bml::WordWrap, looks.normal, looks.label, looks.selection,
                                      looks.excluded, m_hub->GetFont(), m_hub->GetFont(true), 0, true);
    m_output->SetId(ID_OUTPUT);

    const wxSize minimum = FromDIP(wxSize(150, 100));
    m_editor->SetMinSize(minimum);
    m_output->SetMinSize(minimum);
    // Editor and output pane both have proportion 1 and share the width equally; the tool strip
    // between them has 0 and keeps its own width.
    sizer->Add(m_editor, 1, wxEXPAND);
    sizer->Add(m_tools, 0, wxEXPAND | wxLEFT | wxRIGHT, FromDIP(2));
    sizer->Add(m_output, 1, wxEXPAND | wxALL, FromDIP(1));
    SetSizer(sizer);

    SetUpEditor();
    // The link is bound here: the pane sends it as its own event type.
    Bind(EVT_BML_LINK, [this](BmlEvent& event) { FollowOutputLink(*this, event); });
    // Method bindings on the hub end with the view: the toolkit undoes a
    // binding whose handler object is destroyed.
    BindToHub(GetHub(), true, EVT_THEME_CHANGED, &ScriptEdit::OnThemeChanged, this, wxID_ANY);
    // Bound with this analysis' id, the same one ShowFinishedResults puts into the event it makes.
    BindToHub(GetHub(), true, EVT_ANALYSIS_FINISHED, &ScriptEdit::OnAnalysisFinished, this, m_analysis->GetId());
    // Fills m_markups; until then GetMarkupId answers 0 for every name.
    ApplyTheme();
    SetInitialText();
}

void ScriptEdit::CreateTools()
{
    auto* tools = new wxPanel(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxBORDER_NONE);
    m_tools = tools;
    auto* column = new wxBoxSizer(wxVERTICAL);
    const int iconSize = m_hub->GetIconSize(16);
    // The buttons are children of the strip's panel, not of the view, and the panel owns them;
    // only those needed later are kept in members.
    const auto addButton = [&](int id, const char* icon, const wxString& tip) {
        auto* button = new wxBitmapButton(tools, id, GetArtBitmap(icon, iconSize));
        button->SetToolTip(tip);
        column->Add(button, 0, wxALIGN_CENTER_HORIZONTAL | wxTOP, FromDIP(5));
        return button;
    };
    addButton(ID_TOGGLE_SOURCE, "wxART_PANE_LEFT", "Show/hide script source code");
    addButton(ID_TOGGLE_OUTPUT, "wxART_PANE_RIGHT", "Show/hide script output");
    addButton(ID_BLANK, "wxART_FILE", "New blank script");
    addButton(ID_LOAD, "wxART_FILE_OPEN", "Load new script");
    m_saveButton = addButton(ID_SAVE, "wxART_FILE_SAVE", "Save current script to disk");
    // Starts off, as there is no file yet; FollowEdit turns it on once a script with a path is
    // edited.
    m_saveButton->Disable();
    m_runButton = addButton(ID_RUN, "wxART_GO_FORWARD", "Run current script");
    addButton(ID_SAVE_OUTPUT, "wxART_DUMP", "Save output");

    m_gauge = new wxGauge(tools, ID_GAUGE, 100, wxDefaultPosition, wxDefaultSize, wxGA_VERTICAL);
    m_gauge->SetMinClientSize(wxSize(-1, FromDIP(200)));
    // The hidden gauge keeps its place in the column, so showing it does not shift the layout.
    column->Add(m_gauge, 1, wxALIGN_CENTER_HORIZONTAL | wxTOP | wxBOTTOM | wxRESERVE_SPACE_EVEN_IF_HIDDEN,
                FromDIP(5));
    m_gauge->Hide();
    tools->SetSizer(column);
}

void ScriptEdit::SetUpEditor()
{
    pythonstyle::SetUp(m_editor, m_hub->GetFont(), kNames, ReadLong(m_hub->GetConfigStore(), "GUI/TabsWidth", 4),
                       ReadBool(m_hub->GetConfigStore(), "GUI/TabsAreSpace", false));
    // Keeps the width the constructor has set and replaces only the height, so the constructor's
    // SetMinSize must come first.
    m_editor->SetMinSize(wxSize(m_editor->GetMinSize().x, 300));
}

void ScriptEdit::SetInitialText()
{
    // A default script is shown as a new buffer: saving it asks for a name.
    const wxString script = ReadText(m_hub->GetConfigStore(), "GUI/DefaultScript", wxString());
    // LoadFile takes the path over as the script's own, which is why it is cleared again right
    // after. A missing or unreadable default script falls back to the blank one.
    if (IsRegularFile(script) && LoadFile(script)) {
        m_scriptPath.clear();
    } else {
        PutBlankScript(m_editor);
    }
    // Putting text into the editor sends edit notifications that mark lines, so the marks are
    // cleared once the text is in.
    changemarks::Clear(m_editor);
    m_editor->DocumentEnd();
}

// ---------------------------------------------------------------------------
// Panes

void ScriptEdit::ShowPanes(bool source, bool output)
{
    // The flags are what the toggles and InsertSnippet go by, so panes should be shown and hidden
    // through here. Both may be off at once; the tool strip stays to bring them back.
    m_sourceShown = source;
    m_outputShown = output;
    m_editor->Show(source);
    m_output->Show(output);
    Layout();
}

void ScriptEdit::OnToggleSource(wxCommandEvent&)
{
    ShowPanes(!m_sourceShown, m_outputShown);
    if (m_sourceShown)
        m_editor->SetFocus();
}

void ScriptEdit::OnToggleOutput(wxCommandEvent&)
{
    ShowPanes(m_sourceShown, !m_outputShown);
}

void ScriptEdit::InsertSnippet(const wxString& snippet)
{
    // The output pane keeps its state; only a hidden editor is brought back, since it could not
    // take the focus below.
    if (!m_sourceShown)
        ShowPanes(true, m_outputShown);
    m_editor->SetFocus();
    const int at = m_editor->GetCurrentPos();
    m_editor->InsertText(at, snippet);
    // Editor positions count UTF-8 bytes, not characters: a snippet of one "é" put in at 10 must
    // leave the caret at 12. InsertText itself does not move the caret past text inserted at it.
    m_editor->GotoPos(at + int(snippet.utf8_str().length()));
}

void ScriptEdit::FocusOutput()
{
    m_output->SetFocus();
}

void ScriptEdit::SetFocus()
{
    // With the editor hidden the output pane gets the focus, whatever had it before. Otherwise the
    // focus returns to the pane that had it when the view was last hidden.
    if (m_sourceShown && !m_outputHadFocus)
        m_editor->SetFocus();
    else
        m_output->SetFocus();
}

bool ScriptEdit::Show(bool show)
{
    // Must be asked before View::Show hides the view, as hiding takes the focus away from the
    // panes.
    if (!show)
        m_outputHadFocus = HasFocusWithin(m_output);
    return View::Show(show);
}

// ---------------------------------------------------------------------------
// Commands

void ScriptEdit::OnBlankScript(wxCommandEvent&)
{
    // The path goes first, so that the edits below leave the save button off.
    m_scriptPath.clear();
    m_editor->ClearAll();
    PutBlankScript(m_editor);
    wxLogStatus("New blank script");
}

void ScriptEdit::OnSaveScript(wxCommandEvent&)
{
    SaveScript();
}

bool ScriptEdit::SaveScript()
{
    // Only a buffer without a path asks for one. Cancelling returns before anything is changed, so
    // the text still counts as unsaved.
    if (m_scriptPath.empty()) {
        const auto environment = m_analysis->GetEnvironment();
        const wxString folder =
            environment ? wxString(zefra::path2wstring(environment->ResolveDataPath("scripts"))) : wxString();
        wxFileDialog dialog(this, "Save current script as", folder, wxString(), "Python files (*.py)|*.py",
                            wxFD_SAVE | wxFD_OVERWRITE_PROMPT);
        if (dialog.ShowModal() != wxID_OK)
            return false;
        m_scriptPath = dialog.GetPath();
    }
    // The raw bytes are passed on with their length, so the text is written in the editor's own
    // encoding and a zero byte does not cut it short.
    const wxCharBuffer text = m_editor->GetTextRaw();
    if (!WriteUserFile(m_scriptPath, std::string(text.data(), text.length()))) {
        wxMessageBox("Could not save file", "Message", wxOK, this);
        return false;
    }
    // Done only after the write succeeded. From here IsModified is false, which the status text,
    // HoldsUnsavedScript and the history steps rely on.
    m_editor->SetSavePoint();
    // Setting the save point sends no text modification, so OnModified does not run and the button
    // has to be turned off here.
    m_saveButton->Disable();
    changemarks::Commit(m_editor);
    wxLogStatus("Script saved to %s", m_scriptPath);
    return true;
}

// Serves the button and Export alike; the event is not looked at.
void ScriptEdit::SaveOutput(wxCommandEvent&)
{
    const wxString text = m_output->GetText();
    if (text.empty()) {
        wxMessageBox("Nothing to save", "Message", wxOK, this);
        return;
    }
    wxFileDialog dialog(this, "Save text output as",
                        ReadText(m_hub->GetCacheStore(), "LastCwd", m_panel->GetDefaultDirectory()), wxString(),
                        "Text files (*.txt)|*.txt", wxFD_SAVE | wxFD_OVERWRITE_PROMPT);
    if (dialog.ShowModal() != wxID_OK)
        return;
    // The length is taken from the UTF-8 buffer: it can be larger than the number of characters in
    // the text.
    const wxScopedCharBuffer bytes = text.utf8_str();
    if (!WriteUserFile(dialog.GetPath(), std::string(bytes.data(), bytes.length())))
        wxMessageBox("Cannot save current contents in file " + dialog.GetPath(), "Error", wxOK | wxICON_ERROR, this);
}

// ---------------------------------------------------------------------------
// The editor

void ScriptEdit::OnModified(wxStyledTextEvent& event)
{
    // Runs for typing, but also for text put in by SetText, LoadFile, undo and redo. That is why
    // SetInitialText, LoadFile and FollowHistoryStep tidy up the marks afterwards.
    FollowEdit(m_editor, m_saveButton, m_scriptPath, m_lineCount);
    changemarks::Mark(m_editor, event);
}

void ScriptEdit::OnMarginClick(wxStyledTextEvent& event)
{
    if (event.GetMargin() != 2)
        return;
    const int line = m_editor->LineFromPosition(event.GetPosition());
    // The fold level holds a depth number and flag bits together. The header bit tells that a fold
    // starts at this line; on other lines a click does nothing.
    if (m_editor->GetFoldLevel(line) & wxSTC_FOLDLEVELHEADERFLAG)
        m_editor->ToggleFold(line);
}

bool ScriptEdit::LoadFile(const wxString& path)
{
    // Only a regular file is read: a FIFO or a device would block or never
    // end. The control's own error report is replaced by the caller's.
    if (!IsRegularFile(path))
        return false;
    wxLogNull quiet;
    // A failure returns before m_scriptPath changes, so the view does not take on the path of a
    // file it could not read.
    if (!m_editor->LoadFile(path))
        return false;
    changemarks::Clear(m_editor);
    m_scriptPath = path;
    // Notifications during the load were handled with the old path still set, so margin and button
    // are worked out again with the new one. A freshly loaded text is unmodified, which leaves the
    // button off.
    FollowEdit(m_editor, m_saveButton, m_scriptPath, m_lineCount);
    return true;
}

bool ScriptEdit::HoldsUnsavedScript() const
{
    // IsModified alone is not enough: PutBlankScript edits the control, so an untouched new script
    // is already modified.
    return m_editor->IsModified() && !IsBlankScript(m_editor);
}

bool ScriptEdit::ConfirmReplaceScript()
{
    if (!HoldsUnsavedScript())
        return true;
    const wxString question =
        m_scriptPath.empty()
            ? wxString("The new script has not been saved... do you want to save it?")
            : wxString::Format("The script %s has not been saved... do you want to save it?", m_scriptPath);
    const int answer = wxMessageBox(question, "Unsaved script", wxYES_NO | wxCANCEL | wxICON_QUESTION, this);
    if (answer == wxCANCEL)
        return false;
    // No lets the caller replace the text. Yes does so only if the save went through: cancelling
    // the file dialog or a failed write gives false, and the script stays in the editor.
    return answer == wxNO || SaveScript();
}

bool ScriptEdit::LoadFromScriptLister()
{
    ScriptListerDialog lister(m_panel, *m_hub, m_analysis);
    const int ending = lister.ShowModal();
    const fs::path chosen = lister.GetSelectedScript().path;
    // Both conditions are needed: another ending means the dialog was left without a choice, and a
    // load ending may still come with no script selected.
    if ((ending != kListerLoad && ending != kListerLoadAndRun) || chosen.empty())
        return false;
    // Asked only after a script was chosen, so leaving the lister does not bring up the question
    // about unsaved text.
    if (!ConfirmReplaceScript())
        return false;
    if (!LoadFile(wxString(zefra::path2wstring(chosen)))) {
        wxMessageBox("Could not load file", "Message", wxOK, this);
        return false;
    }
    // Loading only is a success by itself. Otherwise the answer is LaunchScript's, so a refused
    // run gives false although the new script is already in the editor.
    return ending == kListerLoad || LaunchScript(false);
}

void ScriptEdit::OnLoadFromLister(wxCommandEvent&)
{
    LoadFromScriptLister();
}

// ---------------------------------------------------------------------------
// View operations

bool ScriptEdit::Copy()
{
    // The focus decides which pane is copied. With the focus in neither, or nothing selected in
    // the output, the clipboard is left as it is, and the result is still true.
    if (HasFocusWithin(m_editor)) {
        m_editor->Copy();
    } else if (HasFocusWithin(m_output)) {
        const wxString text = m_output->GetSelectedText();
        if (!text.empty() && CopyTextToClipboard(text))
            wxLogStatus("%zu bytes copied from script output", text.length());
    }
    return true;
}

bool ScriptEdit::Paste()
{
    // The output pane takes no text, so a paste there does nothing.
    if (HasFocusWithin(m_editor))
        m_editor->Paste();
    return true;
}

bool ScriptEdit::Undo()
{
    // Acts on the editor wherever the focus is. The notifications arrive during this call, so
    // FollowHistoryStep has to come after it.
    m_editor->Undo();
    FollowHistoryStep(m_editor, m_saveButton, m_scriptPath, m_lineCount);
    return true;
}

bool ScriptEdit::Redo()
{
    m_editor->Redo();
    FollowHistoryStep(m_editor, m_saveButton, m_scriptPath, m_lineCount);
    return true;
}

bool ScriptEdit::Save()
{
    // The result is dropped: true here does not mean that a file was written. SaveScript tells the
    // user about a failed write itself.
    SaveScript();
    return true;
}

bool ScriptEdit::SelectAll()
{
    // Everything but focus in the editor selects the output.
    if (HasFocusWithin(m_editor)) {
        m_editor->SelectAll();
        return true;
    }
    std::int64_t first = -1;
    std::int64_t end = -1;
    // Builds one range over the elements with a value: values 0 and 5 with spans 5 and 3 give 0 to
    // 8. Negative values are skipped. The start is the first value met, not the smallest, so this
    // counts on the elements coming in rising order.
    for (const BmlElement& element : m_output->GetElements()) {
        if (element.value < 0)
            continue;
        if (first < 0)
            first = element.value;
        end = std::max(end, element.value + element.span);
    }
    // Without such an element both ends are still -1, and the empty map clears the selection.
    m_output->SetSelection(first < end ? IntervalMap(first, end) : IntervalMap());
    return true;
}

bool ScriptEdit::Export()
{
    // A stand-alone event is enough, because SaveOutput does not read it.
    wxCommandEvent event;
    SaveOutput(event);
    return true;
}

wxString ScriptEdit::GetStatusText() const
{
    // Shows the path only while the file has unsaved edits; a new buffer gives an empty text even
    // when edited.
    return !m_scriptPath.empty() && m_editor->IsModified() ? m_scriptPath : wxString();
}

// ---------------------------------------------------------------------------
// The output pane: the analysis log and the colours

void ScriptEdit::ShowFinishedResults()
{
    // While the analysis runs, its finish event will list the log later. With an empty log there
    // is nothing to list, and the handler would only clear the pane.
    if (m_analysis->IsRunning() || m_analysis->GetLog().empty())
        return;
    AnalysisEvent finished(EVT_ANALYSIS_FINISHED, m_analysis->GetId());
    // Called directly and not sent through the hub, so other listeners do not see a second finish.
    OnAnalysisFinished(finished);
}

void ScriptEdit::OnAnalysisFinished(AnalysisEvent& event)
{
    // Lets the event go on to other handlers bound to it.
    event.Skip();
    m_output->ClearSelection(false);
    // After a script its output stays, and the log follows it; so it does
    // for a run made while a script still runs (Reanalyse beside the MCP
    // server): the pane is the script's.
    if (m_running || RunFromScript(*m_analysis))
        m_output->NewLine();
    else
        m_output->Clear();
    for (const zefra::AnalysisError& entry : m_analysis->GetLog()) {
        m_output->AppendPlainText(wxString(zefra::ConvertFromUtf8Lossy(entry.ToString())),
                                  GetMarkupId(LogMarkup(entry)));
        m_output->NewLine();
    }
    // Commits once for the whole log, not once per entry.
    m_output->Commit(true);
}

std::uint8_t ScriptEdit::GetMarkupId(const std::string& name) const
{
    // Uses find, as operator[] would add unknown names and does not work in a const method. Since
    // 0 also is the pane's default look, LinkTarget can only tell kinds apart whose names are
    // registered.
    const auto found = m_markups.find(name);
    return found == m_markups.end() ? 0 : found->second;
}

void ScriptEdit::OnThemeChanged(wxCommandEvent& event)
{
    event.Skip();
    ApplyTheme();
}

// Runs at construction and again at each theme change, adding the same names anew. GuiBindings
// copies markup ids at launch, so a theme change during a run counts on a name getting its old id
// back.
void ScriptEdit::ApplyTheme()
{
    const Theme& theme = m_hub->GetTheme();
    // The button strip between the editor and the output.
    ApplyGuiColours(this, theme);
    const ThemeLooks looks = MakeThemeLooks(theme, kClear);
    m_output->SetDefaultStyle(looks.normal);
    m_output->SetCursorStyle(looks.label);
    m_output->SetSelectionStyles(looks.selection, looks.excluded);

    // A look that changes nothing: text colour, background and border are
    // those of the element's surroundings.
    const MarkupStyle none;
    const auto keep = [&](const char* name, const MarkupStyle& look, const MarkupStyle& hover, std::uint8_t flags) {
        // Records the id under its name for GetMarkupId. Markups added to the pane directly, such
        // as "dim" below, are not found there and give 0.
        m_markups[name] = m_output->AddMarkup(look, hover, flags, name);
    };
    keep("normal", none, none, bml::Selectable);
    const auto level = [&](const char* name, const wxColour& foreground, const wxColour& background) {
        keep(name, MarkupStyle(foreground, background, kClear), none, bml::Selectable);
    };
    level("error", theme.GetErrorForeground(), theme.GetErrorBackground());
    level("warning", theme.GetWarningForeground(), theme.GetWarningBackground());
    level("odd", theme.GetNeutralForeground(), theme.GetNeutralBackground());
    level("info", theme.GetInfoForeground(), theme.GetInfoBackground());
    level("clean", theme.GetSuccessForeground(), theme.GetSuccessBackground());
    m_output->AddMarkup(MarkupStyle(theme.GetDimForeground(), kClear, kClear), none, bml::Selectable, "dim");
    const auto link = [&](const char* name, unsigned entry) {
        const wxColour foreground = theme.GetPaletteForeground(entry);
        const wxColour background = theme.GetPaletteBackground(entry);
        // At rest the border has the background's colour and does not show. Under the mouse the
        // background turns lighter (100 would leave it unchanged) and the palette's border
        // appears.
        keep(name, MarkupStyle(foreground, background, background),
             MarkupStyle(foreground, background.ChangeLightness(120), theme.GetPaletteBorder(entry)),
             bml::Link | bml::Hover);
    };
    // These names are the ones FollowOutputLink and LinkTarget compare with; a new kind of link
    // needs an entry here and a case there.
    link("rva", 2);
    link("fa", 4);
    link("va", 3);
    link("ea", 5);
    link("url", 6);
    // Gives block0 to block7, palette text on its palette background, and color0 to color7, the
    // palette's border colour as text on the normal background.
    for (unsigned i = 0; i < 8; ++i) {
        m_output->AddMarkup(MarkupStyle(theme.GetPaletteForeground(i), theme.GetPaletteBackground(i), kClear), none,
                            bml::Selectable, wxString::Format("block%u", i));
        m_output->AddMarkup(MarkupStyle(theme.GetPaletteBorder(i), theme.GetNormalBackground(), kClear), none,
                            bml::Selectable, wxString::Format("color%u", i));
    }
    pythonstyle::Colour(m_editor, theme);
    m_output->Refresh();
}

// ---------------------------------------------------------------------------
// Registration

namespace {

// Constructing this object makes the view known; nothing in this file calls it. The created window
// belongs to its parent, as wxWidgets child windows do, and the lambda ignores its last argument.
const ViewRegistration kRegistration({
    .id = VIEW_SCRIPT,
    .name = "Script editor / console",
    .icon = "wxART_VIEW_SCRIPT",
    .functionKey = 8,
    .helpPage = "/scripting/index.html",
    .create = [](ViewHost* workspace, wxWindow* parent, bool) -> View* {
        return new ScriptEdit(workspace, parent);
    },
    .menu = {9, "Scri&pt editor", "Script editor"},
});

} // namespace
