/*
 * Builds two note dialogs from shared pieces. Both constructors set the font and icon first,
 * create their controls, put a styled text editor from one factory where it takes the spare
 * height, add the OK and Cancel row, and fit the window last. The dialogs hold no copy of the
 * text: the getters read the controls live, so the dialog must still exist when they are called.
 */
#include "gui/dialogs/commentdialog.h"

#include "gui/app/settingsread.h"
#include "gui/dialogs/highlightoptions.h"
#include "gui/toolkit/host.h"
#include "gui/toolkit/theme.h"

#include <wx/artprov.h>
#include <wx/choice.h>
#include <wx/sizer.h>
#include <wx/stc/stc.h>
#include <wx/textctrl.h>

namespace {

// The editor takes what height the dialog has left; the rows around it are
// this far from the edges.
constexpr int kBorder = 10;

// Called before any child is created, so that the controls made afterwards can take over the
// dialog's font. Without a host the default font stays.
void SetCommonLook(wxDialog* dialog, const wxString& icon)
{
    if (ToolkitHost* host = GetToolkitHost())
        dialog->SetFont(host->GetInterfaceFont());
    dialog->SetIcons(wxArtProvider::GetIconBundle(icon, "wxART_FRAME_ICON_C"));
}

void AddButtons(wxDialog* dialog, wxSizer* column)
{
    column->Add(dialog->CreateStdDialogButtonSizer(wxOK | wxCANCEL), 0, wxALIGN_RIGHT | wxALL,
                dialog->FromDIP(kBorder));
}

} // namespace

// The parent owns the returned control and destroys it with itself. Callers only add it to a sizer
// and keep a plain pointer.
wxStyledTextCtrl* CreateNoteEditor(wxWindow* parent, const wxString& text)
{
    auto* editor = new wxStyledTextCtrl(parent, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxBORDER_THEME,
                                        "noteEditor");
    editor->SetMinSize(parent->FromDIP(wxSize(600, 400)));
    editor->SetUseHorizontalScrollBar(false);
    editor->SetWrapMode(wxSTC_WRAP_WORD);
    // The upper bound is inclusive. Margins have a width of their own by default, so each one is
    // set to zero.
    for (int margin = 0; margin <= wxSTC_MAX_MARGIN; ++margin)
        editor->SetMarginWidth(margin, 0);
    editor->SetUseTabs(!ReadSettingBool("GUI/TabsAreSpace", false));
    editor->SetTabWidth(4);
    editor->SetIndent(4);

    // Plain text in the theme's colours, so that it reads in dark themes too.
    if (ToolkitHost* host = GetToolkitHost()) {
        const Theme& theme = host->GetTheme();
        editor->StyleSetFont(wxSTC_STYLE_DEFAULT, host->GetInterfaceFont());
        editor->StyleSetForeground(wxSTC_STYLE_DEFAULT, theme.GetNormalForeground());
        editor->StyleSetBackground(wxSTC_STYLE_DEFAULT, theme.GetNormalBackground());
        // Copies the default style into all other styles, so font and colours must be set on
        // wxSTC_STYLE_DEFAULT before this call.
        editor->StyleClearAll();
        editor->SetCaretForeground(theme.GetNormalForeground());
        editor->SetSelForeground(true, theme.GetSelectedForeground());
        editor->SetSelBackground(true, theme.GetSelectedBackground());
    }
    editor->SetText(text);
    // Setting the text counts as an edit. Dropping it from the history keeps the first Undo from
    // emptying the editor.
    editor->EmptyUndoBuffer();
    return editor;
}

CommentDialog::CommentDialog(wxWindow* parent, const wxString& text)
    : wxDialog(parent, wxID_ANY, "Add comment", wxDefaultPosition, wxDefaultSize,
               wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER, "commentDialog")
{
    SetCommonLook(this, "wxART_COMMENTS");
    auto* column = new wxBoxSizer(wxVERTICAL);
    m_editor = CreateNoteEditor(this, text);
    column->Add(m_editor, 1, wxEXPAND | wxLEFT | wxRIGHT | wxTOP, FromDIP(kBorder));
    AddButtons(this, column);
    // Fits the window around its rows and makes that its minimum size, so the editor's minimum of
    // 600 by 400 also limits how far the user can shrink the dialog.
    SetSizerAndFit(column);
    Centre(wxBOTH);
    m_editor->SetFocus();
}

wxString CommentDialog::GetText() const
{
    return m_editor->GetText();
}

UserHighlightDialog::UserHighlightDialog(wxWindow* parent, const wxString& title, const wxString& comment,
                                         int category)
    : wxDialog(parent, wxID_ANY, "Add custom user annotation", wxDefaultPosition, wxDefaultSize,
               wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER, "userHighlightDialog")
{
    SetCommonLook(this, "wxART_COMMENTS");
    auto* column = new wxBoxSizer(wxVERTICAL);
    const int border = FromDIP(kBorder);

    m_title = new wxTextCtrl(this, wxID_ANY, title, wxDefaultPosition, wxDefaultSize, wxTE_CENTRE, wxDefaultValidator,
                             "title");
    column->Add(m_title, 0, wxEXPAND | wxLEFT | wxRIGHT | wxTOP, border);

    // A fixed list: whatever the user does, the choice names a category.
    wxArrayString names;
    for (const char* name : kCategoryNames)
        names.push_back(name);
    m_category = new wxChoice(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, names, 0, wxDefaultValidator,
                              "category");
    // The cast keeps the comparison signed. With twelve names, 11 is kept, while -1 and 12 both
    // fall back to index 1.
    const bool known = category >= 0 && category < int(names.size());
    m_category->SetSelection(known ? category : 1);
    column->Add(m_category, 0, wxEXPAND | wxLEFT | wxRIGHT | wxTOP, border);

    m_editor = CreateNoteEditor(this, comment);
    column->Add(m_editor, 1, wxEXPAND | wxLEFT | wxRIGHT | wxTOP, border);
    AddButtons(this, column);
    SetSizerAndFit(column);
    Centre(wxBOTH);
    m_title->SetFocus();
}

wxString UserHighlightDialog::GetTitle() const
{
    return m_title->GetValue();
}

wxString UserHighlightDialog::GetComment() const
{
    return m_editor->GetText();
}

int UserHighlightDialog::GetCategory() const
{
    const int selected = m_category->GetSelection();
    // Uses the same fallback as the constructor, so callers never receive wxNOT_FOUND.
    return selected == wxNOT_FOUND ? 1 : selected;
}
