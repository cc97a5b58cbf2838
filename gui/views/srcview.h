// The source text view: the text of a script or document (the analysis'
// text decompiler) in an editable styled-text editor, coloured by language,
// with line numbers, folding and change markers. The user edits, searches
// and saves the text to a file of its own; the analysed file is never
// written from here. Unsaved edits are never replaced without the user's
// word: a new text from the analysis asks first, a language change only
// colours the text anew.
#pragma once

#include "gui/views/view.h"

#include <wx/fdrepdlg.h>

#include <memory>
#include <string>

namespace zefra {
class TextDecompiler;
}
class AnnotationEvent;
class MyChoice;
class TransformDialog;
class wxBitmapButton;
class wxCheckBox;
class wxMenu;
class wxPanel;
class wxStyledTextCtrl;
class wxStyledTextEvent;

class SrcView : public View
{
public:
    /// Texts longer than this many characters are shown without word wrap
    /// and without a lexer (the user can switch either on).
    static constexpr std::size_t kStyledTextLimit = 1000000;

    SrcView(ViewHost* workspace, wxWindow* parent);
    ~SrcView() override;

    bool Copy() override;
    bool Paste() override;
    bool Undo() override;
    bool Redo() override;
    bool Find() override;
    bool FindNext() override;
    bool FindPrevious() override;
    /// Writes the text to its own file (asked for the first time); false
    /// only when the user cancels the file dialog. A failed write is told
    /// and leaves the text unsaved.
    bool Save() override;
    /// Writes the text to `path`, which becomes the save path; a failure is
    /// told, leaves the text unsaved and forgets the path. False on failure.
    bool SaveTo(const wxString& path);
    bool Transform() override;
    bool SelectAll() override;
    /// " " while the text holds edits not saved, else empty.
    wxString GetStatusText() const override;
    void SetFocus() override;
    void ShowFinishedResults() override;

    /// Applies a language by name: lexer, keywords, folding and colours.
    void SetLanguage(const wxString& name);
    /// Colours the editor and the tool bar for the current language.
    void ApplyStyles();
    /// One search step from the last match (or the selection) towards the
    /// end (`down`) or the start of the text; no wrap.
    void DoSearch(bool down);
    /// The right-click menu of the selected text: the workspace's string
    /// menu with "Transform string ..." at its end; null without selection.
    std::unique_ptr<wxMenu> BuildContextMenu();

    wxStyledTextCtrl* GetEditor() const { return m_editor; }
    MyChoice* GetLanguageChoice() const { return m_choice; }
    wxCheckBox* GetWordwrapBox() const { return m_wordwrap; }
    wxBitmapButton* GetSaveButton() const { return m_save; }
    wxBitmapButton* GetTransformButton() const { return m_transform; }
    /// The language applied last (empty: none).
    const wxString& GetCurrentLanguage() const { return m_language; }
    const wxString& GetSavePath() const { return m_savePath; }
    wxFindReplaceData& GetFindData() { return m_findData; }
    /// The range the last transform was asked for.
    int GetTransformStart() const { return m_transformStart; }
    int GetTransformEnd() const { return m_transformEnd; }
    /// The id of the menu's "Transform string ..." item.
    int GetTransformStringId() const { return m_transformStringId; }
    /// The transform dialog this view opened, or null.
    TransformDialog* GetTransformDialog() const { return m_transformDialog; }

private:
    void BindHub(bool bind);
    void OnDecompilerOutput(AnnotationEvent& event);
    void OnThemeChanged(wxCommandEvent& event);
    void OnLanguageChoice(wxCommandEvent& event);
    void OnWordwrap(wxCommandEvent& event);
    void OnTextModified(wxStyledTextEvent& event);
    void OnSavePoint(wxStyledTextEvent& event);
    void OnMarginClick(wxStyledTextEvent& event);
    void OnContextMenu(wxContextMenuEvent& event);
    /// The output buttons of the transform dialog: 8 replaces the selected
    /// text, 10 copies the output as text, 9 opens it as a new file.
    void OnTransformDialogButton(wxCommandEvent& event);
    void OnTransformDialogClose(wxCloseEvent& event);
    void DestroyTransformDialog();

    /// Puts the decompiler's text into the editor, with its language.
    void LoadText(std::shared_ptr<const zefra::TextDecompiler> text);
    /// The override, or the decompiler's language (none for a long text);
    /// the choice follows the decompiler's language.
    void ApplyLanguage();
    /// Line-number margin, change markers and the save button after a change
    /// at `position` of `length` characters that added `linesAdded` lines
    /// (a position of -1: no change to mark, only the state to follow).
    void UpdateChanges(int position, int length, int linesAdded);
    /// Writes the text as UTF-8 through a temporary file renamed over `path`.
    bool WriteText(const wxString& path, wxString& error) const;

    wxPanel* m_bar = nullptr;
    wxCheckBox* m_wordwrap = nullptr;
    wxBitmapButton* m_save = nullptr;
    wxBitmapButton* m_transform = nullptr;
    MyChoice* m_choice = nullptr;
    wxStyledTextCtrl* m_editor = nullptr;

    std::uint16_t m_analysisId;
    // The text last loaded or offered by the analysis.
    std::shared_ptr<const zefra::TextDecompiler> m_decompiler;
    wxString m_savePath;
    int m_lineCount = 0;
    wxString m_override;
    wxString m_language;
    wxFindReplaceData m_findData;
    int m_lastMatchStart = -1;
    int m_lastMatchEnd = -1;
    int m_transformStart = -1;
    int m_transformEnd = -1;
    int m_transformStringId;
    TransformDialog* m_transformDialog = nullptr;
    bool m_loading = false;
    bool m_asking = false;
};
