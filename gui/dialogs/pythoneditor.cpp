/*
 * Provides a modal Python editor that checks its text as it changes, and two button panels that
 * open it, one for a file on disk and one for code held in memory. Each change in the editor goes
 * through OnVerifySyntax to CheckSyntax, whose answer ShowCheck displays and uses to decide
 * whether "Save && Apply" is enabled. A busy interpreter gives no verdict, so a one-shot timer
 * repeats the check. The dialog itself stores nothing: the panels read its editor after ShowModal
 * returns wxID_OK, then queue an event for their listeners.
 */
#include "gui/dialogs/pythoneditor.h"

#include "engine/core/analysis.h"
#include "engine/core/environment.h"
#include "gui/app/pyrunner.h"
#include "gui/app/settingsread.h"
#include "gui/toolkit/changemarks.h"
#include "gui/toolkit/host.h"
#include "gui/toolkit/pythonstyle.h"
#include "gui/toolkit/theme.h"

#include <wx/artprov.h>
#include <wx/button.h>
#include <wx/filename.h>
#include <wx/log.h>
#include <wx/sizer.h>
#include <wx/stc/stc.h>
#include <wx/timer.h>

#include <mutex>
#include <stdexcept>

// Sent only after an edited file was written successfully.
wxDEFINE_EVENT(EVT_PYTHON_FILE_SAVED, wxCommandEvent);
// Sent after every accepted dialog, even when the text is unchanged.
wxDEFINE_EVENT(EVT_PYTHON_CODE_EDITED, wxCommandEvent);

namespace {

constexpr int kEditorId = 1;
constexpr int kOutputId = 2;
constexpr int kFoldMargin = 2;

const char* const kNames = "quorix self next iter print range set list frozenset dict tuple bytes str int oct chr pow";

// Milliseconds until the next try; each busy answer arms the timer again.
constexpr int kBusyRetryMs = 500;

// The timer that repeats a check which found the interpreter busy. The
// dialog keeps it as its client object, which it deletes when it goes.
class CheckRetry : public wxClientData
{
public:
    // The owner receives the wxEVT_TIMER, so the handler bound in the dialog's constructor runs
    // the repeated check.
    explicit CheckRetry(wxEvtHandler* owner) : timer(owner) {}
    wxTimer timer;
};

// The default style's colours given to every style.
void ResetStyles(wxStyledTextCtrl* control, const wxColour& foreground, const wxColour& background)
{
    // StyleClearAll copies the default style over all others, so the colours must be set first. A
    // font set on the default style earlier is carried along too.
    control->StyleSetForeground(wxSTC_STYLE_DEFAULT, foreground);
    control->StyleSetBackground(wxSTC_STYLE_DEFAULT, background);
    control->StyleClearAll();
}

} // namespace

// Only the editor's id is bound for modifications. ShowCheck changes the output control's text,
// and handling that as well would start another check from inside the display of the last one.
wxBEGIN_EVENT_TABLE(ScintillaEditorDialog, wxDialog)
    EVT_STC_MODIFIED(kEditorId, ScintillaEditorDialog::OnVerifySyntax)
    EVT_STC_MARGINCLICK(kEditorId, ScintillaEditorDialog::OnMarginClick)
wxEND_EVENT_TABLE()

ScintillaEditorDialog::ScintillaEditorDialog(ToolkitHost& host, PythonCheckSource check, wxWindow* parent,
                                             const wxPoint& pos, const wxSize& size, const wxString& title,
                                             const wxString& text, bool readOnly)
    : wxDialog(parent, wxID_ANY, title, pos, size,
               wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER | wxMAXIMIZE_BOX | wxCLOSE_BOX),
      m_host(host), m_check(std::move(check)), m_readOnly(readOnly)
{
    SetIcon(wxArtProvider::GetIcon("wxART_VIEW_SCRIPT", "wxART_FRAME_ICON_C"));
    // Must be in place before any text is set, because ShowCheck casts the client object to
    // CheckRetry without testing it. Nothing else may replace it.
    SetClientObject(new CheckRetry(this));
    Bind(wxEVT_TIMER, [this](wxTimerEvent&) {
        if (m_apply)
            m_apply->Disable();
        ShowCheck(CheckSyntax());
    });
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    m_editor = new wxStyledTextCtrl(this, kEditorId, wxDefaultPosition, wxDefaultSize, wxBORDER_SUNKEN);
    SetUpEditor();
    sizer->Add(m_editor, 1, wxEXPAND | wxALL, FromDIP(5));
    m_output = CreateOutput();
    sizer->Add(m_output, 0, wxEXPAND | wxALL, FromDIP(5));
    sizer->Add(CreateButtons(), 0, wxEXPAND | wxALL, FromDIP(5));
    SetSizer(sizer);
    if (m_readOnly)
        m_output->Hide();
    // The editor's minimum height can exceed the given size: the dialog then
    // grows, so that the buttons stay inside it.
    const wxSize least = ClientToWindowSize(sizer->GetMinSize());
    // Taken after the output is hidden, so a read-only dialog reserves no room for it. At 100%
    // scaling the editor needs 750 + 10 pixels and the output 100 + 10, so a requested height of
    // 768 grows beyond 870 once the buttons are added; IncTo never shrinks either dimension.
    SetMinSize(least);
    wxSize grown = GetSize();
    grown.IncTo(least);
    SetSize(grown);
    Layout();

    CentreOnScreen();
    // Setting text raises the modification event and so a check, which uses m_output and m_apply;
    // both have to exist by now. Read-only mode comes last because Scintilla ignores text changes
    // while it is on.
    m_editor->SetText(text);
    changemarks::Clear(m_editor);
    if (m_readOnly)
        m_editor->SetReadOnly(true);
}

void ScintillaEditorDialog::SetUpEditor()
{
    wxConfigBase* store = m_host.GetConfigStore();
    pythonstyle::SetUp(m_editor, m_host.GetFont(), kNames, ReadLong(store, "GUI/TabsWidth", 4),
                       ReadBool(store, "GUI/TabsAreSpace", false));
    m_editor->SetMinSize(wxSize(-1, 750));
    pythonstyle::Colour(m_editor, m_host.GetTheme());
}

wxStyledTextCtrl* ScintillaEditorDialog::CreateOutput()
{
    const Theme& theme = m_host.GetTheme();
    auto* output = new wxStyledTextCtrl(this, kOutputId, wxDefaultPosition, wxDefaultSize, wxBORDER_SIMPLE);
    // Set before ResetStyles, which spreads the default style, font included, to every other
    // style.
    output->StyleSetFont(wxSTC_STYLE_DEFAULT, m_host.GetFont());
    output->SetUseHorizontalScrollBar(false);
    output->SetMinSize(wxSize(-1, 100));
    output->SetReadOnly(true);
    output->SetWrapMode(wxSTC_WRAP_WORD);
    ResetStyles(output, theme.GetNormalForeground(), theme.GetNormalBackground());
    return output;
}

// In read-only mode m_apply stays null, hence the tests before each use. "Close" carries
// wxID_CANCEL, so it never makes ShowModal return wxID_OK and the callers store nothing.
wxSizer* ScintillaEditorDialog::CreateButtons()
{
    auto* row = new wxBoxSizer(wxHORIZONTAL);
    row->AddStretchSpacer();
    auto add = [&](wxWindowID id, const wxString& label) {
        auto* button = new wxButton(this, id, label);
        row->Add(button, 0, wxLEFT | wxRIGHT, FromDIP(10));
        return button;
    };
    if (m_readOnly) {
        add(wxID_CANCEL, "Close");
    } else {
        m_apply = add(wxID_OK, "Save && Apply");
        add(wxID_CANCEL, "Cancel");
    }
    return row;
}

void ScintillaEditorDialog::OnVerifySyntax(wxStyledTextEvent& event)
{
    changemarks::FitLineNumbers(m_editor, m_lineCount);
    changemarks::Mark(m_editor, event);
    // Text that has not been checked yet must not be accepted; only ShowCheck enables the button
    // again, on an empty answer.
    if (m_apply)
        m_apply->Disable();
    ShowCheck(CheckSyntax());
}

// Returns an empty string for valid code, kInterpreterBusy when no check was possible yet, and
// otherwise the message to show. Standard exceptions become messages too, so a missing analysis is
// reported in the output pane like a syntax error.
wxString ScintillaEditorDialog::CheckSyntax() const
{
    try {
        // The local shared pointers keep the analysis and its Python environment alive until the
        // locks declared below them are released.
        const std::shared_ptr<zefra::Analysis> analysis = m_check ? m_check() : nullptr;
        if (!analysis)
            throw std::runtime_error("no analysis loaded");
        const std::shared_ptr<zefra::ZScript> python = analysis->GetPyEnv();
        if (!python || !Py_IsInitialized())
            throw std::runtime_error("the Python interpreter is not running");
        // A running script holds the interpreter for its whole run: the
        // check does not wait for it but comes back later.
        const auto lock = TryLockInterpreter(*python);
        if (!lock.owns_lock())
            return kInterpreterBusy;
        // Taken after the script lock and, by reverse destruction, released before it.
        pybind11::gil_scoped_acquire gil;
        const DiscardedOutput discarded(*python); // the check's output is nobody's to read
        // Python's objects, and an exception that holds one, end while both
        // locks are still held.
        wxString answer;
        try {
            const pybind11::object result =
                RunPythonFunction(*python, "calc", "verify_syntax", m_editor->GetText(), std::string("exec"));
            // Only a str counts as an answer, since an empty one means that the code is valid.
            if (!pybind11::isinstance<pybind11::str>(result))
                throw std::runtime_error("Python failed running calc: verify_syntax did not return a str");
            answer = wxString::FromUTF8(result.cast<std::string>());
        } catch (const std::exception& e) {
            answer = wxString::FromUTF8(e.what());
        }
        return answer;
    } catch (const std::exception& e) {
        return wxString::FromUTF8(e.what());
    }
}

void ScintillaEditorDialog::ShowCheck(const wxString& result)
{
    m_output->SetReadOnly(false);
    // Compared before the emptiness test, because the busy answer arrives through the same string
    // and must count neither as an error nor as a pass.
    if (result == kInterpreterBusy) {
        // Not a verdict on the code: the theme's colours, "Save && Apply"
        // stays disabled, and the check runs again shortly.
        const Theme& theme = m_host.GetTheme();
        ResetStyles(m_output, theme.GetNormalForeground(), theme.GetNormalBackground());
        m_output->SetText(result);
        // Starting a running timer restarts it, so edits made while the interpreter is busy leave
        // one pending check: busy answers at 0 ms and 300 ms lead to a single retry at 800 ms.
        static_cast<CheckRetry*>(GetClientObject())->timer.StartOnce(kBusyRetryMs);
    } else if (!result.empty()) {
        ResetStyles(m_output, *wxBLACK, wxColour(255, 235, 235));
        m_output->SetText(result);
    } else {
        const Theme& theme = m_host.GetTheme();
        ResetStyles(m_output, theme.GetNormalForeground(), theme.GetNormalBackground());
        m_output->SetText("# no error");
        if (m_apply)
            m_apply->Enable();
    }
    m_output->SetReadOnly(true);
    m_output->Refresh();
}

void ScintillaEditorDialog::OnMarginClick(wxStyledTextEvent& event)
{
    if (event.GetMargin() != kFoldMargin)
        return;
    const int line = m_editor->LineFromPosition(event.GetPosition());
    // The fold level also holds the nesting depth, so the header bit is masked out; clicks beside
    // lines that start no fold do nothing.
    if (m_editor->GetFoldLevel(line) & wxSTC_FOLDLEVELHEADERFLAG)
        m_editor->ToggleFold(line);
}

// ---- the file button ------------------------------------------------------------

wxBEGIN_EVENT_TABLE(PythonFileEditorButton, wxPanel)
    EVT_BUTTON(1, PythonFileEditorButton::OnClick)
wxEND_EVENT_TABLE()

PythonFileEditorButton::PythonFileEditorButton(const wxString& path, ToolkitHost& host, PythonCheckSource check,
                                               wxWindow* parent, const wxPoint& pos, const wxSize& size,
                                               const wxString& search)
    : wxPanel(parent, wxID_ANY, pos, size, wxTAB_TRAVERSAL | wxBORDER_NONE, "panel"), m_search(search), m_host(host),
      m_check(std::move(check))
{
    auto* sizer = new wxBoxSizer(wxHORIZONTAL);
    // The id must match the EVT_BUTTON entry above.
    m_button = new wxButton(this, 1, wxEmptyString);
    sizer->Add(m_button, 1, wxEXPAND);
    SetSizer(sizer);
    SetFile(path);
}

// The label shows only the file name, while the dialog's title shows the full path. An empty path
// blanks the label and disables the whole panel, the inner button included.
void PythonFileEditorButton::SetFile(const wxString& path)
{
    m_path = path;
    if (path.empty())
        m_button->SetLabel(wxEmptyString);
    else
        m_button->SetLabel(wxString::Format("%s python file %s", Verb(), wxFileName(path).GetFullName()));
    Enable(!path.empty());
}

void PythonFileEditorButton::OnClick(wxCommandEvent&)
{
    if (m_path.empty())
        return;
    ScintillaEditorDialog dialog(m_host, m_check, this, wxDefaultPosition, FromDIP(wxSize(1024, 768)),
                                 wxString::Format("%s python file %s", Verb(), m_path), wxEmptyString, m_readOnly);
    wxStyledTextCtrl* editor = dialog.GetEditor();
    // The constructor may have made the editor read-only, which would block the load; the mode is
    // restored afterwards.
    editor->SetReadOnly(false);
    {
        // A file that cannot be read leaves the editor empty; the load
        // reports nothing of its own.
        wxLogNull quiet;
        editor->LoadFile(m_path);
    }
    // Loading raises modification events that mark the lines as changed; the marks should show the
    // user's edits only.
    changemarks::Clear(editor);
    editor->SetReadOnly(m_readOnly);
    if (!m_search.empty()) {
        // The search covers the whole text, and a hit moves the target onto the match. Searching
        // "run" in "def run():" gives 4 with target end 7, so 4 to 7 is selected; "runner" and
        // "Run" do not match. Without a hit the result is negative and the caret stays put.
        editor->SetTargetStart(0);
        editor->SetTargetEnd(editor->GetLength());
        editor->SetSearchFlags(wxSTC_FIND_WHOLEWORD | wxSTC_FIND_MATCHCASE);
        const int found = editor->SearchInTarget(m_search);
        if (found >= 0) {
            editor->GotoPos(found);
            editor->SetSelection(found, editor->GetTargetEnd());
        }
    }
    // LoadFile sets a save point, so IsModified reports only later edits; accepting an untouched
    // file neither writes it nor sends an event.
    if (dialog.ShowModal() != wxID_OK || !editor->IsModified())
        return;
    bool saved = false;
    {
        // Confined to this block, because wxLogNull would also swallow the wxLogError below.
        wxLogNull quiet;
        saved = editor->SaveFile(m_path);
    }
    if (!saved) {
        wxLogError("Could not save the Python file %s", m_path);
        return;
    }
    // Carries the panel's id, not the inner button's. Posting queues a copy, so listeners run
    // after this handler has returned and the dialog is gone.
    wxCommandEvent event(EVT_PYTHON_FILE_SAVED, GetId());
    event.SetEventObject(this);
    wxPostEvent(this, event);
}

// ---- the code button ------------------------------------------------------------

wxBEGIN_EVENT_TABLE(PythonEditorButton, wxPanel)
    EVT_BUTTON(1, PythonEditorButton::OnClick)
wxEND_EVENT_TABLE()

PythonEditorButton::PythonEditorButton(const wxString& code, ToolkitHost& host, PythonCheckSource check,
                                       wxWindow* parent, const wxString& label, const wxPoint& pos, const wxSize& size)
    : wxPanel(parent, wxID_ANY, pos, size, wxTAB_TRAVERSAL | wxBORDER_NONE, "panel"), m_code(code), m_host(host),
      m_check(std::move(check))
{
    auto* sizer = new wxBoxSizer(wxHORIZONTAL);
    m_button = new wxButton(this, 1, label);
    sizer->Add(m_button, 1, wxEXPAND);
    SetSizer(sizer);
}

void PythonEditorButton::OnClick(wxCommandEvent&)
{
    ScintillaEditorDialog dialog(m_host, m_check, this, wxDefaultPosition, FromDIP(wxSize(1024, 768)),
                                 "Edit python code", m_code, false);
    if (dialog.ShowModal() != wxID_OK)
        return;
    // The dialog works on its own copy, so cancelling leaves m_code as it was.
    m_code = dialog.GetEditor()->GetText();
    // wxQueueEvent takes ownership of the event, which is why it is allocated here and not
    // deleted. It carries no text; m_code is already updated when listeners run.
    auto* edited = new wxCommandEvent(EVT_PYTHON_CODE_EDITED, GetId());
    edited->SetEventObject(this);
    wxQueueEvent(this, edited);
}
