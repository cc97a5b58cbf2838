#include "gui/views/srcview.h"

#include "engine/code/decompiler.h"
#include "engine/core/analysis.h"
#include "engine/core/atomicfile.h"
#include "engine/core/file.h"
#include "engine/core/text.h"
#include "engine/transform/transform.h"
#include "gui/app/events.h"
#include "gui/app/settingsread.h"
#include "gui/dialogs/findtextdialog.h"
#include "gui/dialogs/transformdialog.h"
#include "gui/toolkit/art.h"
#include "gui/toolkit/choice.h"
#include "gui/toolkit/format.h"
#include "gui/toolkit/theme.h"
#include "gui/views/srclanguages.h"
#include "gui/views/viewhost.h"
#include "gui/views/viewfactory.h"

#include <wx/bmpbuttn.h>
#include <wx/checkbox.h>
#include <wx/filedlg.h>
#include <wx/log.h>
#include <wx/menu.h>
#include <wx/msgdlg.h>
#include <wx/panel.h>
#include <wx/settings.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/stc/stc.h>
#include <wx/weakref.h>

#include <algorithm>
#include <system_error>

namespace {

enum : int {
    ID_EDITOR = 1,
    ID_TRANSFORM = 2,
    ID_LANGUAGE = 3,
    ID_SAVE = 4,
    ID_WORDWRAP = 5,
};

// Margins are laid out from left to right by number: line numbers, change markers, fold boxes.
constexpr int kLineNumberMargin = 0;
constexpr int kMarkerMargin = 1;
constexpr int kFoldMargin = 2;

// The key of the text result among the analysis's annotations; finished events with another tag
// are ignored.
const zefra::Tag DecompilerTag = zefra::MakeTag("DCMP");

// The editor holds UTF-8. The decoded text of a file holds only Unicode
// scalar values; anything else would make the conversion refuse the whole
// text, so it is shown as U+FFFD.
std::string EditorBytes(const std::wstring& text)
{
    // The strict conversion is tried first, so a text that passes is not copied.
    std::string bytes;
    if (zefra::TryConvertToUtf8(text, bytes))
        return bytes;
    std::wstring clean(text);
    // Replacement is one for one: a lone 0xD800 becomes U+FFFD, which takes three bytes in UTF-8.
    // The cast makes a negative value, possible where wchar_t is signed, count as above 0x10FFFF.
    for (wchar_t& c : clean)
        if ((c >= 0xD800 && c <= 0xDFFF) || static_cast<std::uint32_t>(c) > 0x10FFFF)
            c = 0xFFFD;
    return zefra::ConvertToUtf8(clean);
}

} // namespace

// Builds the bar and the editor, then binds the handlers, so that the setup calls do not reach
// them. No text is loaded here: it comes with ShowFinishedResults or a hub event. The menu id is
// reserved through NewControlId so that it does not clash with other automatic ids in a string
// menu.
SrcView::SrcView(ViewHost* workspace, wxWindow* parent)
    : View(workspace, parent, VIEW_SOURCE), m_analysisId(m_analysis->GetId()),
      m_transformStringId(wxWindow::NewControlId())
{
    SetFont(m_hub->GetInterfaceFont());
    auto* sizer = new wxBoxSizer(wxVERTICAL);

    m_bar = new wxPanel(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL | wxBORDER_NONE);
    auto* bar = new wxBoxSizer(wxHORIZONTAL);
    bar->Add(new wxStaticText(m_bar, wxID_ANY, "Source view"), 0, wxALL | wxALIGN_CENTER_VERTICAL, FromDIP(5));
    bar->AddStretchSpacer(1);
    m_wordwrap = new wxCheckBox(m_bar, ID_WORDWRAP, "Wordwrap");
    m_wordwrap->SetValue(true);
    bar->Add(m_wordwrap, 0, wxRIGHT | wxALIGN_CENTER_VERTICAL, FromDIP(5));
    const int iconSize = m_hub->GetIconSize(16);
    m_save = new wxBitmapButton(m_bar, ID_SAVE, GetArtBitmap("wxART_FILE_SAVE", iconSize));
    m_save->SetToolTip("Save text as ...");
    // UpdateChanges enables it once the editor holds unsaved edits.
    m_save->Disable();
    bar->Add(m_save, 0, wxRIGHT | wxALIGN_CENTER_VERTICAL, FromDIP(2));
    m_transform = new wxBitmapButton(m_bar, ID_TRANSFORM, GetArtBitmap("wxART_TRANSFORM", iconSize));
    m_transform->SetToolTip("Transform selected text (in-place or in a new file)");
    bar->Add(m_transform, 0, wxRIGHT | wxALIGN_CENTER_VERTICAL, FromDIP(2));
    bar->Add(new wxStaticText(m_bar, wxID_ANY, "Language:"), 0, wxALL | wxALIGN_CENTER_VERTICAL, FromDIP(5));
    wxArrayString names;
    for (const std::string& name : zefra::TextDecompiler::GetLanguageNames())
        names.Add(wxString::FromUTF8(name));
    m_choice = new MyChoice(m_bar, ID_LANGUAGE, wxDefaultPosition, wxDefaultSize, names);
    bar->Add(m_choice, 0, wxRIGHT | wxALIGN_CENTER_VERTICAL, FromDIP(5));
    m_bar->SetSizer(bar);
    sizer->Add(m_bar, 0, wxEXPAND | wxTOP | wxBOTTOM, FromDIP(2));

    m_editor = new wxStyledTextCtrl(this, ID_EDITOR, wxDefaultPosition, wxDefaultSize, wxBORDER_NONE, "stcwindow");
    m_editor->SetUseHorizontalScrollBar(false);
    m_editor->SetMinSize(wxSize(-1, 300));
    m_editor->SetLexer(wxSTC_LEX_PYTHON);
    m_editor->SetMarginType(kLineNumberMargin, wxSTC_MARGIN_NUMBER);
    m_editor->SetMarginType(kMarkerMargin, wxSTC_MARGIN_SYMBOL);
    m_editor->SetMarginWidth(kMarkerMargin, FromDIP(5));
    // The mask is 3, bits 0 and 1, so this margin draws the two change markers and leaves the
    // folding symbols to the next one.
    m_editor->SetMarginMask(kMarkerMargin, (1 << kSavedMarker) | (1 << kChangedMarker));
    m_editor->SetMarginType(kFoldMargin, wxSTC_MARGIN_SYMBOL);
    m_editor->StyleSetFont(wxSTC_STYLE_DEFAULT, m_hub->GetFont());
    // Only insertions and deletions are reported. UpdateChanges adds and removes markers itself,
    // and with marker changes reported too it would be called back for its own work.
    m_editor->SetModEventMask(wxSTC_MOD_INSERTTEXT | wxSTC_MOD_DELETETEXT);
    m_editor->SetWrapMode(wxSTC_WRAP_WORD);
    // The built-in menu is off because OnContextMenu shows the view's own.
    m_editor->UsePopUp(wxSTC_POPUP_NEVER);
    m_editor->SetProperty("fold", "1");
    m_editor->SetProperty("fold.comment", "1");
    m_editor->SetProperty("fold.compact", "0");
    m_editor->SetMarginWidth(kFoldMargin, FromDIP(11));
    m_editor->SetMarginMask(kFoldMargin, wxSTC_MASK_FOLDERS);
    // Without this the margin sends no click events and OnMarginClick would not run.
    m_editor->SetMarginSensitive(kFoldMargin, true);
    m_editor->MarkerDefine(wxSTC_MARKNUM_FOLDER, wxSTC_MARK_BOXPLUS);
    m_editor->MarkerDefine(wxSTC_MARKNUM_FOLDEROPEN, wxSTC_MARK_BOXMINUS);
    m_editor->MarkerDefine(wxSTC_MARKNUM_FOLDERSUB, wxSTC_MARK_VLINE);
    m_editor->MarkerDefine(wxSTC_MARKNUM_FOLDEREND, wxSTC_MARK_BOXPLUSCONNECTED);
    m_editor->MarkerDefine(wxSTC_MARKNUM_FOLDEROPENMID, wxSTC_MARK_BOXMINUSCONNECTED);
    m_editor->MarkerDefine(wxSTC_MARKNUM_FOLDERTAIL, wxSTC_MARK_LCORNER);
    m_editor->MarkerDefine(wxSTC_MARKNUM_FOLDERMIDTAIL, wxSTC_MARK_TCORNER);
    // Out-of-range settings are pulled to the nearest limit: 0 becomes 2 and 1000 becomes 256. The
    // indent is kept equal to the tab width.
    const int tabs = int(std::clamp(ReadLong(m_hub->GetConfigStore(), "GUI/TabsWidth", 4), 2L, 256L));
    m_editor->SetTabWidth(tabs);
    m_editor->SetIndent(tabs);
    m_editor->SetUseTabs(!ReadBool(m_hub->GetConfigStore(), "GUI/TabsAreSpace", false));
    m_editor->SetTabIndents(true);
    m_editor->SetBackSpaceUnIndents(true);
    sizer->Add(m_editor, 1, wxEXPAND);
    SetSizer(sizer);

    m_save->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { Save(); });
    m_transform->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { Transform(); });
    m_wordwrap->Bind(wxEVT_CHECKBOX, &SrcView::OnWordwrap, this);
    m_choice->Bind(wxEVT_CHOICE, &SrcView::OnLanguageChoice, this);
    m_editor->Bind(wxEVT_STC_MODIFIED, &SrcView::OnTextModified, this);
    m_editor->Bind(wxEVT_STC_SAVEPOINTREACHED, &SrcView::OnSavePoint, this);
    m_editor->Bind(wxEVT_STC_SAVEPOINTLEFT, &SrcView::OnSavePoint, this);
    m_editor->Bind(wxEVT_STC_MARGINCLICK, &SrcView::OnMarginClick, this);
    Bind(wxEVT_CONTEXT_MENU, &SrcView::OnContextMenu, this);
    Bind(wxEVT_MENU, [this](wxCommandEvent&) { Transform(); }, m_transformStringId);

    ApplyStyles();
    BindHub(true);
}

// The dialog and the hub both hold handlers that point to this view, so both are detached before
// its members go.
SrcView::~SrcView()
{
    DestroyTransformDialog();
    BindHub(false);
}

// One function binds and unbinds, so the two lists cannot drift apart; a handler added here is
// also removed by the destructor. Theme events are taken from any source, finished annotations
// only from this view's analysis.
void SrcView::BindHub(bool bind)
{
    wxEvtHandler* hub = GetHub();
    if (!hub)
        return;
    BindToHub(hub, bind, EVT_THEME_CHANGED, &SrcView::OnThemeChanged, this, wxID_ANY);
    BindToHub(hub, bind, EVT_ANNOTATION_FINISHED, &SrcView::OnDecompilerOutput, this, m_analysisId);
}

// ---------------------------------------------------------------------------
// The text and its language

void SrcView::ShowFinishedResults()
{
    // Covers a result that was ready before the view began to listen. It goes through the normal
    // handler as an event made here, so the same checks on unsaved edits apply.
    if (!m_analysis->HasAnnotation(DecompilerTag))
        return;
    AnnotationEvent finished(EVT_ANNOTATION_FINISHED, m_analysisId, DecompilerTag);
    OnDecompilerOutput(finished);
}

// Takes a new result in one of three ways: loads it when the editor has no unsaved edits, adopts
// it silently when its text equals the last one, and otherwise asks the user.
void SrcView::OnDecompilerOutput(AnnotationEvent& event)
{
    // Lets the hub's other listeners see the event as well.
    event.Skip();
    // The message box below runs its own event loop, so another result can arrive while it is
    // open. It is dropped here instead of opening a second question, and is fetched again if the
    // user answers yes.
    if (event.GetTag() != DecompilerTag || m_asking)
        return;
    // Null when the annotation is gone or is of another type.
    auto text = std::dynamic_pointer_cast<const zefra::TextDecompiler>(m_analysis->GetAnnotation(DecompilerTag));
    if (!text)
        return;
    if (!m_editor->IsModified()) {
        LoadText(std::move(text));
        return;
    }
    // The editor holds edits not saved. A run that gave the same text again
    // has nothing new to show; a new text replaces the edits only when the
    // user says so.
    const bool sameText = m_decompiler && m_decompiler->GetText() == text->GetText();
    // The newer object replaces the old one, but the editor, its undo steps and its markers are
    // left alone.
    if (sameText) {
        m_decompiler = std::move(text);
        return;
    }
    m_asking = true;
    // The view can be destroyed while the message box is open. After that no member may be
    // touched, not even m_asking, so the weak reference is tested first.
    wxWeakRef<SrcView> alive(this);
    const int answer = wxMessageBox("The analysis has a new text for this file, but the source view holds edits "
                                    "that are not saved.\n\nReplace the edited text with the new one? Your edits "
                                    "will be lost.",
                                    "Source text changed", wxYES_NO | wxNO_DEFAULT | wxICON_QUESTION, this);
    if (!alive)
        return;
    m_asking = false;
    if (answer == wxYES) {
        // The newest text: another run may have ended while the user read.
        if (auto newest =
                std::dynamic_pointer_cast<const zefra::TextDecompiler>(m_analysis->GetAnnotation(DecompilerTag)))
            LoadText(std::move(newest));
        return;
    }
    // The refused text is still remembered as the latest, so a further run that gives the same
    // text takes the sameText path and does not ask again.
    m_decompiler = std::move(text);
    wxLogStatus("The source view keeps your edits; the new text of the analysis was not loaded");
}

// Replaces the whole content and leaves the editor unmodified, with no undo steps, no markers and
// no remembered match. Callers must have settled what happens to unsaved edits.
void SrcView::LoadText(std::shared_ptr<const zefra::TextDecompiler> text)
{
    m_decompiler = std::move(text);
    const std::wstring& t = m_decompiler->GetText();
    // The limit is compared with the count of wide characters, not of bytes. Above it the text
    // gets no wrapping, and ApplyLanguage gives it no lexer unless the user picked a language.
    const bool styled = t.size() <= kStyledTextLimit;
    // Clearing and filling the editor send modification events, which would mark the new lines as
    // changed. The UpdateChanges call at the end does the refresh once for all of them.
    m_loading = true;
    m_editor->SetUndoCollection(false);
    m_editor->SetWrapMode(styled ? wxSTC_WRAP_WORD : wxSTC_WRAP_NONE);
    m_wordwrap->SetValue(styled);
    ApplyLanguage();
    const std::string bytes = EditorBytes(t);
    m_editor->ClearAll();
    // With its length, so that a NUL character does not end the text.
    m_editor->AddTextRaw(bytes.data(), int(bytes.size()));
    m_editor->SetEmptySelection(0);
    m_editor->MarkerDeleteAll(kSavedMarker);
    m_editor->MarkerDeleteAll(kChangedMarker);
    // Steps recorded on the text before would not apply to this one.
    m_editor->EmptyUndoBuffer();
    m_editor->SetUndoCollection(true);
    // From here IsModified is false, so the next result can be loaded without a question.
    m_editor->SetSavePoint();
    m_loading = false;
    // The old match positions belong to the previous text; -1 makes the next search start from the
    // selection.
    m_lastMatchStart = m_lastMatchEnd = -1;
    UpdateChanges(-1, 0, 0);
}

void SrcView::ApplyLanguage()
{
    // The user's pick wins over the language that came with the text, at any text size. Without a
    // pick, the choice control is moved to the text's own language, and a name it does not list
    // leaves its selection as it was.
    wxString language = m_override;
    if (language.empty() && m_decompiler) {
        if (m_decompiler->GetText().size() <= kStyledTextLimit)
            language = wxString::FromUTF8(m_decompiler->GetLanguage());
        for (unsigned i = 0; i < m_choice->GetCount(); ++i)
            if (m_choice->GetString(int(i)) == language)
                m_choice->SetSelection(int(i));
    }
    SetLanguage(language);
}

void SrcView::OnLanguageChoice(wxCommandEvent&)
{
    const int selection = m_choice->GetSelection();
    // Entry 0, like no selection at all (-1), drops the override and returns to the text's own
    // language. A higher entry stays in force for texts loaded later too.
    m_override = selection > 0 ? m_choice->GetString(selection) : wxString();
    // Only the colours change: the text, edited or not, stays as it is.
    ApplyLanguage();
}

// m_language must be set before ApplyStyles, which reads it; a later theme change reads it again
// to recolour without touching the lexer.
void SrcView::SetLanguage(const wxString& name)
{
    SetSourceLanguage(*m_editor, name);
    m_language = name;
    ApplyStyles();
}

void SrcView::OnThemeChanged(wxCommandEvent& event)
{
    event.Skip();
    ApplyStyles();
}

void SrcView::ApplyStyles()
{
    const Theme& theme = m_hub->GetTheme();
    ApplySourceStyles(*m_editor, m_language, theme);
    ApplyGuiColours(m_bar, theme);
    SetBackgroundColour(theme.gui.background);
    Refresh();
}

void SrcView::OnWordwrap(wxCommandEvent&)
{
    // Lasts until the next LoadText, which sets both the box and the wrap mode by the size of the
    // text.
    m_editor->SetWrapMode(m_wordwrap->GetValue() ? wxSTC_WRAP_WORD : wxSTC_WRAP_NONE);
}

// ---------------------------------------------------------------------------
// Changes

void SrcView::OnTextModified(wxStyledTextEvent& event)
{
    if (!m_loading)
        UpdateChanges(event.GetPosition(), event.GetLength(), event.GetLinesAdded());
}

void SrcView::OnSavePoint(wxStyledTextEvent&)
{
    // Undoing back to the saved text also reaches the save point, so markers and the save button
    // follow without a save.
    if (!m_loading)
        UpdateChanges(-1, 0, 0);
}

// Brings the margin, markers and button in line with the editor. A position of -1 means that no
// particular lines changed and only the general state needs a refresh.
void SrcView::UpdateChanges(int position, int length, int linesAdded)
{
    const int lines = m_editor->GetLineCount();
    // The width is measured again only when the line count changes. The extra 0 in the format
    // leaves one digit of room: 250 lines are measured as "2500".
    if (lines != m_lineCount) {
        m_lineCount = lines;
        m_editor->SetMarginWidth(kLineNumberMargin,
                                 m_editor->TextWidth(wxSTC_STYLE_LINENUMBER, wxString::Format("%d0", lines)));
    }
    const bool modified = m_editor->IsModified();
    if (!modified) {
        // Back at the save point no line counts as changed. The saved markers stay, as they tell
        // of earlier saves.
        m_editor->MarkerDeleteAll(kChangedMarker);
    } else if (position >= 0 && linesAdded < lines) {
        const int first = m_editor->LineFromPosition(position);
        const int last = linesAdded > 0 ? m_editor->LineFromPosition(position + length) : first;
        // The editor stores a marker again each time it is added to a line, so a line that already
        // has one is skipped to keep copies from piling up.
        for (int line = first; line <= last; ++line)
            if (!(m_editor->MarkerGet(line) & (1 << kChangedMarker)))
                m_editor->MarkerAdd(line, kChangedMarker);
    }
    m_save->Enable(modified);
}

void SrcView::OnMarginClick(wxStyledTextEvent& event)
{
    if (event.GetMargin() != kFoldMargin)
        return;
    const int line = m_editor->LineFromPosition(event.GetPosition());
    // Only a line that starts a fold has something to toggle; clicks beside other lines do
    // nothing.
    if (m_editor->GetFoldLevel(line) & wxSTC_FOLDLEVELHEADERFLAG)
        m_editor->ToggleFold(line);
}

wxString SrcView::GetStatusText() const
{
    return m_editor->IsModified() ? wxString(" ") : wxString();
}

// ---------------------------------------------------------------------------
// Editing commands

bool SrcView::Copy()
{
    m_editor->Copy();
    return true;
}

bool SrcView::Paste()
{
    m_editor->Paste();
    return true;
}

bool SrcView::Undo()
{
    m_editor->Undo();
    // The editor's events have already run during the undo; this call settles markers and button
    // by the state after the whole step.
    UpdateChanges(-1, 0, 0);
    return true;
}

bool SrcView::Redo()
{
    m_editor->Redo();
    UpdateChanges(-1, 0, 0);
    return true;
}

bool SrcView::SelectAll()
{
    m_editor->SelectAll();
    return true;
}

void SrcView::SetFocus()
{
    m_editor->SetFocus();
}

// ---------------------------------------------------------------------------
// Saving

bool SrcView::Save()
{
    // The first save asks for a place and later ones reuse it, until a failed write clears it. A
    // result of false means that the user cancelled; SaveTo reports a failed write itself.
    if (m_savePath.empty()) {
        wxFileDialog dialog(this, "Save modified text as", m_panel->GetDefaultDirectory(), wxString(), "*",
                            wxFD_SAVE | wxFD_OVERWRITE_PROMPT);
        if (dialog.ShowModal() != wxID_OK)
            return false;
        SaveTo(dialog.GetPath());
        return true;
    }
    SaveTo(m_savePath);
    return true;
}

bool SrcView::SaveTo(const wxString& path)
{
    m_savePath = path;
    wxString error;
    if (!WriteText(m_savePath, error)) {
        // Save passes m_savePath itself as the path, so clearing the member empties the parameter
        // too; the message has to be built before that.
        wxMessageBox(wxString::Format("Could not save to file %s", m_savePath) + "\n\n" + error, "Error",
                     wxOK | wxICON_ERROR, this);
        // The next save asks for a place again instead of failing on this one.
        m_savePath.clear();
        return false;
    }
    // Turns each changed marker into a saved one. This must come before SetSavePoint: that call
    // sends an event whose handler, through UpdateChanges, deletes the changed markers, and there
    // would be nothing left to convert. MarkerNext gives -1 after the last marked line, which ends
    // the loop.
    for (int line = m_editor->MarkerNext(0, 1 << kChangedMarker); line >= 0;
         line = m_editor->MarkerNext(line + 1, 1 << kChangedMarker))
        if (!(m_editor->MarkerGet(line) & (1 << kSavedMarker)))
            m_editor->MarkerAdd(line, kSavedMarker);
    m_editor->MarkerDeleteAll(kChangedMarker);
    m_editor->SetSavePoint();
    UpdateChanges(-1, 0, 0);
    return true;
}

bool SrcView::WriteText(const wxString& path, wxString& error) const
{
    // The buffer's own length is used, so a NUL character inside the text does not cut the file
    // short.
    const wxCharBuffer text = m_editor->GetTextRaw();
    const std::string bytes(text.data(), text.length());
    // Checked before the file is touched, so a refused text leaves the target as it was.
    if (!zefra::IsUtf8(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size())) {
        error = "The text is not valid UTF-8.";
        return false;
    }
    try {
        zefra::WriteFileAtomically(zefra::wstring2path(path.ToStdWstring()), bytes);
    } catch (const std::system_error& e) {
        error = wxString::FromUTF8(e.what());
        return false;
    }
    return true;
}

// ---------------------------------------------------------------------------
// Transforms and the right-click menu

bool SrcView::Transform()
{
    // With no selection the whole text is taken. If that is empty too, start and end are equal and
    // the user is told so.
    if (m_editor->GetSelectionEmpty())
        m_editor->SelectAll();
    // Kept in members because the dialog is not modal: Transform has returned long before
    // OnTransformDialogButton needs the range.
    m_transformStart = m_editor->GetSelectionStart();
    m_transformEnd = m_editor->GetSelectionEnd();
    if (m_transformEnd <= m_transformStart) {
        wxMessageBox("Nothing selected !", "Message", wxOK, this);
        return true;
    }
    const wxCharBuffer selected = m_editor->GetTextRangeRaw(m_transformStart, m_transformEnd);
    if (!zefra::IsUtf8(reinterpret_cast<const std::uint8_t*>(selected.data()), selected.length())) {
        wxMessageBox("Cannot convert text to utf8 !", "Message", wxOK, this);
        return true;
    }
    // Closes the dialog of an earlier call, so that one range and one dialog belong together.
    DestroyTransformDialog();
    std::shared_ptr<zefra::Transformer> transformer = m_analysis->GetTransformer();
    if (!transformer) {
        wxLogStatus("Transforms need the application's interpreter");
        return true;
    }
    const auto* begin = reinterpret_cast<const std::uint8_t*>(selected.data());
    // The dialog works on its own copy of the bytes, not on the editor's text.
    auto input = std::make_shared<zefra::FileBuffer>(std::vector<std::uint8_t>(begin, begin + selected.length()),
                                                     L"input", L"");
    auto* dialog = new TransformDialog(*m_hub, m_panel->GetTransformDialogInputs(), std::move(transformer),
                                       std::move(input), true, zefra::TransformChain());
    // Stored before the dialog is bound and shown, as the button handler finds it through this
    // member.
    m_transformDialog = dialog;
    dialog->BindOpener(this, &SrcView::OnTransformDialogButton, &SrcView::OnTransformDialogClose, true);
    dialog->Show();
    return true;
}

void SrcView::DestroyTransformDialog()
{
    TransformDialog::Dismiss(m_transformDialog, this, &SrcView::OnTransformDialogButton,
                             &SrcView::OnTransformDialogClose);
}

void SrcView::OnTransformDialogClose(wxCloseEvent&)
{
    DestroyTransformDialog();
}

// Delivers the dialog's result to a new file, back into the editor, or to the clipboard.
// Cancelling, or having no output, just closes the dialog.
void SrcView::OnTransformDialogButton(wxCommandEvent& event)
{
    TransformDialog* dialog = m_transformDialog;
    const std::shared_ptr<zefra::File> output = dialog ? dialog->GetOutput() : nullptr;
    if (event.GetId() == wxID_CANCEL || !output) {
        DestroyTransformDialog();
        return;
    }
    std::vector<std::uint8_t> bytes = output->ReadCopyVector(0, output->GetSize());
    // Handled before the UTF-8 check, because a new file may hold bytes of any kind while the
    // editor and the clipboard need text.
    if (event.GetId() == TransformDialog::ID_NEW_FILE) {
        m_panel->OpenNewFile(std::make_shared<zefra::FileBuffer>(std::move(bytes), L"transformed", L""));
        DestroyTransformDialog();
        return;
    }
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (!zefra::IsUtf8(bytes.data(), bytes.size())) {
        // The dialog stays: the user may open the result as a new file.
        wxMessageBox("The result of the transform chain is not valid utf8 text, open the result in a new file "
                     "instead",
                     "Cannot update text view", wxOK | wxICON_ERROR, dialog);
        return;
    }
    if (event.GetId() == TransformDialog::ID_IN_PLACE) {
        // Replaces the remembered range and selects the result: 7 bytes put over 10 to 14 leave 10
        // to 17 selected. The length is passed along, so NUL characters survive. It counts as an
        // ordinary edit, so the lines get their changed markers.
        m_editor->SetTargetRange(m_transformStart, m_transformEnd);
        m_editor->ReplaceTargetRaw(text.data(), static_cast<int>(text.size()));
        m_editor->SetSelection(m_transformStart, m_transformStart + static_cast<int>(text.size()));
    } else {
        CopyTextToClipboard(wxString::FromUTF8(text.data(), text.size()));
    }
    DestroyTransformDialog();
}

std::unique_ptr<wxMenu> SrcView::BuildContextMenu()
{
    if (m_editor->GetSelectionEmpty())
        return nullptr;
    std::unique_ptr<wxMenu> menu = m_panel->CreateStringMenu(m_editor->GetSelectedText());
    // The panel may have no menu for this string; the transform entry is then offered on its own.
    if (!menu)
        menu = std::make_unique<wxMenu>();
    wxMenuItem* item = menu->Append(m_transformStringId, "Transform string ...");
    item->SetBitmap(wxArtProvider::GetBitmapBundle("wxART_TRANSFORM", "wxART_MENU_C"));
    return menu;
}

void SrcView::OnContextMenu(wxContextMenuEvent&)
{
    const std::unique_ptr<wxMenu> menu = BuildContextMenu();
    // PopupMenu returns when the menu is closed, so the local owner keeps it alive long enough.
    // The transform entry arrives at the handler bound to m_transformStringId.
    if (menu && menu->GetMenuItemCount() > 0)
        PopupMenu(menu.get());
}

// ---------------------------------------------------------------------------
// Search

bool SrcView::Find()
{
    const wxString selected = m_editor->GetSelectedText();
    if (!selected.empty())
        m_findData.SetFindString(selected);
    FindTextDialog dialog(this, m_findData);
    if (dialog.ShowModal() == wxID_OK) {
        // Forgets the last match, so the new search starts from the selection.
        m_lastMatchStart = -1;
        DoSearch((m_findData.GetFlags() & wxFR_DOWN) != 0);
    }
    return true;
}

bool SrcView::FindNext()
{
    DoSearch((m_findData.GetFlags() & wxFR_DOWN) != 0);
    return true;
}

bool SrcView::FindPrevious()
{
    // The opposite of the direction chosen in the dialog: after an upward search, this one goes
    // down.
    DoSearch((m_findData.GetFlags() & wxFR_DOWN) == 0);
    return true;
}

// Searches from the last match, or from the selection when there is none, to the end of the text
// in the given direction; it does not wrap around.
void SrcView::DoSearch(bool down)
{
    if (m_findData.GetFindString().empty())
        return;
    const int length = m_editor->GetLength();
    const bool fresh = m_lastMatchStart < 0;
    // After a match at 10 to 14, the next search down starts at 14 and the next one up at 10. A
    // fresh search starts at the near edge of the selection, so a selected word is itself the
    // first match. The cap at the length covers a text that has become shorter since.
    const int from = std::min(length, down ? (fresh ? m_editor->GetSelectionStart() : m_lastMatchEnd)
                                           : (fresh ? m_editor->GetSelectionEnd() : m_lastMatchStart));
    // A range whose start lies after its end makes FindText search backwards.
    const int to = down ? length : 0;
    // The two wxFR bits have the same values as the editor's own whole-word and match-case flags,
    // so they are passed on unchanged.
    const int flags = m_findData.GetFlags() & (wxFR_WHOLEWORD | wxFR_MATCHCASE);
    int end = -1;
    const int start = m_editor->FindText(from, to, m_findData.GetFindString(), flags, &end);
    m_lastMatchStart = start;
    m_lastMatchEnd = end;
    // The stored start is now -1, so the next search is a fresh one from the position kept here.
    // Searching down, that is the start of the selection, so repeating the command finds a match
    // still selected there once more.
    if (start < 0) {
        wxLogStatus("Text not found");
        const int keep = down ? m_editor->GetSelectionStart() : m_editor->GetSelectionEnd();
        m_editor->SetEmptySelection(keep);
        return;
    }
    // Moves the caret and scrolls the match into view before it is selected.
    m_editor->GotoPos(start);
    m_editor->SetSelection(start, end);
    wxLogStatus(wxString());
}

// ---------------------------------------------------------------------------
// Registration

View* CreateTextSourceView(ViewHost* workspace, wxWindow* parent)
{
    return new SrcView(workspace, parent);
}

namespace {

// Slot 10 holds one of the two source views, the one that suits the
// decompiler (CreateFunctionSourceView, CreateTextSourceView): the workspace
// makes both itself.

const ViewRegistration kRegistration({
    .id = VIEW_SOURCE,
    .name = "Source code / text",
    .icon = "wxART_VIEW_DECOMPILER",
    .functionKey = 4,
    .pair = VIEW_LAST_FUNCTION,
    .helpPage = "/ui/views/decompiler.html",
    .menu = {5, "&Dna/Text view", "Switch to dna/text display (file type dependent)"},
});

} // namespace
