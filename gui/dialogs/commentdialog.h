// The two editors of a user's notes at an address: "Add comment" edits the
// free text of a comment, "Add custom user annotation" a highlight's title,
// category and comment. Both only collect the text: the workspace that opens
// them applies the change as an undoable edit.
#pragma once

#include <wx/dialog.h>

class wxChoice;
class wxStyledTextCtrl;
class wxTextCtrl;

/// The free-text editor of both dialogs: word-wrapped, no margins and no
/// horizontal scroll bar, tab width 4, tabs typed as spaces when
/// "GUI/TabsAreSpace" is set; coloured by the theme and filled with `text`.
wxStyledTextCtrl* CreateNoteEditor(wxWindow* parent, const wxString& text);

class CommentDialog : public wxDialog
{
public:
    /// The caller shows it modally and, after wxID_OK, reads GetText().
    CommentDialog(wxWindow* parent, const wxString& text);

    wxString GetText() const;
    wxStyledTextCtrl* GetEditor() const { return m_editor; }

private:
    wxStyledTextCtrl* m_editor = nullptr;
};

class UserHighlightDialog : public wxDialog
{
public:
    /// `category`: index into the annotation categories (HEADERS = 0 ...
    /// DIFF = 11); one outside them selects the second, DEBUG.
    UserHighlightDialog(wxWindow* parent, const wxString& title, const wxString& comment, int category);

    /// The title typed in the title field (not the dialog's caption).
    wxString GetTitle() const override;
    wxString GetComment() const;
    /// The chosen category's index, always one of the twelve.
    int GetCategory() const;

    wxTextCtrl* GetTitleField() const { return m_title; }
    wxChoice* GetCategoryChoice() const { return m_category; }
    wxStyledTextCtrl* GetEditor() const { return m_editor; }

private:
    wxTextCtrl* m_title = nullptr;
    wxChoice* m_category = nullptr;
    wxStyledTextCtrl* m_editor = nullptr;
};
