/*
 * Configures a wxStyledTextCtrl for Python source and colours it from a Theme. SetUp fixes
 * behaviour and the default font, Colour sets the colours, and both keep their results in the
 * editor alone. SetUp belongs first: Colour copies the default style, font included, into the
 * other styles. Colour starts by resetting the styles, so it can run again when the theme changes.
 */
#include "gui/toolkit/pythonstyle.h"

#include "gui/toolkit/changemarks.h"
#include "gui/toolkit/theme.h"

#include <wx/stc/stc.h>

#include <algorithm>

namespace pythonstyle {

const char* const kKeywords =
    "False None True and as assert break class continue def del elif else except finally for from global if "
    "import in is lambda nonlocal not or pass raise return try while with yield";

namespace {
constexpr int kFoldMargin = 2;
}

void SetUp(wxStyledTextCtrl* editor, const wxFont& font, const char* names, long tabWidth, bool tabsAreSpace)
{
    editor->StyleSetFont(wxSTC_STYLE_DEFAULT, font);
    editor->SetUseHorizontalScrollBar(false);
    editor->SetLexer(wxSTC_LEX_PYTHON);
    editor->SetMarginType(0, wxSTC_MARGIN_NUMBER);
    editor->SetMarginType(1, wxSTC_MARGIN_SYMBOL);
    editor->SetMarginWidth(1, editor->FromDIP(5));
    editor->SetProperty("fold", "1");
    editor->SetProperty("fold.comment", "1");
    // With compact folding off, blank lines after a block stay visible when the block is folded.
    editor->SetProperty("fold.compact", "0");
    editor->SetMarginType(kFoldMargin, wxSTC_MARGIN_SYMBOL);
    editor->SetMarginWidth(kFoldMargin, editor->FromDIP(11));
    // The mask confines this margin to the fold markers; markers set for other purposes do not
    // show up here.
    editor->SetMarginMask(kFoldMargin, wxSTC_MASK_FOLDERS);
    editor->SetMarginSensitive(kFoldMargin, true);
    editor->MarkerDefine(wxSTC_MARKNUM_FOLDER, wxSTC_MARK_BOXPLUS);
    editor->MarkerDefine(wxSTC_MARKNUM_FOLDEROPEN, wxSTC_MARK_BOXMINUS);
    editor->MarkerDefine(wxSTC_MARKNUM_FOLDERSUB, wxSTC_MARK_VLINE);
    editor->MarkerDefine(wxSTC_MARKNUM_FOLDEREND, wxSTC_MARK_BOXPLUSCONNECTED);
    editor->MarkerDefine(wxSTC_MARKNUM_FOLDEROPENMID, wxSTC_MARK_BOXMINUSCONNECTED);
    editor->MarkerDefine(wxSTC_MARKNUM_FOLDERTAIL, wxSTC_MARK_LCORNER);
    editor->MarkerDefine(wxSTC_MARKNUM_FOLDERMIDTAIL, wxSTC_MARK_TCORNER);
    editor->SetModEventMask(wxSTC_MOD_INSERTTEXT | wxSTC_MOD_DELETETEXT);
    editor->SetWrapMode(wxSTC_WRAP_WORD);
    editor->SetKeyWords(0, kKeywords);
    editor->SetKeyWords(1, names);
    // Clamping comes before the narrowing to int, so even a huge long fits: 0 becomes 2, 4 stays 4
    // and 1000 becomes 256.
    const int tabs = int(std::clamp(tabWidth, 2L, 256L));
    editor->SetTabWidth(tabs);
    // The indent equals the tab width, so one level of indentation is exactly one tab stop,
    // whether tabs or spaces are written.
    editor->SetIndent(tabs);
    editor->SetUseTabs(!tabsAreSpace);
    editor->SetTabIndents(true);
    editor->SetBackSpaceUnIndents(true);
}

void Colour(wxStyledTextCtrl* editor, const Theme& theme)
{
    editor->StyleSetForeground(wxSTC_STYLE_DEFAULT, theme.GetNormalForeground());
    editor->StyleSetBackground(wxSTC_STYLE_DEFAULT, theme.GetNormalBackground());
    // Copies the default style over every other style. It must follow the two default colours
    // above and precede the specific styles below, which it would otherwise wipe out.
    editor->StyleClearAll();
    editor->SetCaretLineBackground(theme.GetDimBackground());
    editor->SetCaretForeground(theme.GetNormalForeground());
    editor->StyleSetForeground(wxSTC_STYLE_LINENUMBER, theme.GetNormalForeground());
    editor->StyleSetBackground(wxSTC_STYLE_LINENUMBER, theme.GetNormalBackgroundAlt());

    const struct {
        int style;
        unsigned palette;
    } coloured[] = {
        {wxSTC_P_WORD, 0},   {wxSTC_P_WORD2, 1},   {wxSTC_P_NUMBER, 2},
        {wxSTC_P_STRING, 3}, {wxSTC_P_DEFNAME, 4}, {wxSTC_P_CLASSNAME, 4},
    };
    for (const auto& entry : coloured)
        editor->StyleSetForeground(entry.style, theme.GetPaletteBorder(entry.palette));
    editor->StyleSetForeground(wxSTC_P_COMMENTBLOCK, theme.GetDimForeground());
    editor->StyleSetBackground(wxSTC_P_COMMENTBLOCK, theme.GetDimBackground());
    editor->StyleSetForeground(wxSTC_P_COMMENTLINE, theme.GetDimForeground());
    editor->StyleSetBackground(wxSTC_P_COMMENTLINE, theme.GetNormalBackground());

    // Relies on the fold markers having consecutive numbers from FOLDEREND to FOLDEROPEN; these
    // are the seven markers that SetUp defines.
    for (int marker = wxSTC_MARKNUM_FOLDEREND; marker <= wxSTC_MARKNUM_FOLDEROPEN; ++marker) {
        editor->MarkerSetForeground(marker, theme.GetDimBackground());
        editor->MarkerSetBackground(marker, theme.GetDimForeground());
    }
    // The fold margin is drawn as a fine pattern of two colours; giving both the same value makes
    // it plain.
    editor->SetFoldMarginColour(true, theme.GetDimBackground());
    editor->SetFoldMarginHiColour(true, theme.GetDimBackground());
    changemarks::Define(editor, wxSTC_MARK_FULLRECT);
}

} // namespace pythonstyle
