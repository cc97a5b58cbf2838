/*
 * Holds one static table that ties each language name to its lexer, its two keyword sets and the
 * colours of its lexer's styles, and applies a row of it to an editor. Both setters look a name up
 * by the same exact search, so a name without a row falls back to plain text in either.
 * SetSourceLanguage decides how the text is split into styles, ApplySourceStyles how those styles
 * look. They share no state, so a change of language needs both calls with the same name, while a
 * change of theme needs the second alone.
 */
#include "gui/views/srclanguages.h"

#include "gui/toolkit/theme.h"

#include <wx/stc/stc.h>

#include <iterator>

namespace {

// Colours of a style: a palette entry's border colour, or one of the
// theme's roles.
enum : int {
    // The roles are negative so that they cannot meet a palette entry, which counts from 0.
    kDimForeground = -1,
    kNormalForeground = -2,
};
// None leaves the background that StyleClearAll copied from the default style; the other two set
// one from the theme.
enum class Back { None, Dim, Normal };

struct StyleColour
{
    int style;
    int colour; // palette entry, or kDimForeground / kNormalForeground
    Back back = Back::None;
};

// Style numbers as the lexers number them.
const StyleColour kPythonStyles[] = {
    {5, 0}, {14, 1},                                   // keywords, second keyword set
    {12, kDimForeground, Back::Dim}, {1, kDimForeground, Back::Normal}, // comment block, comment line
    {2, 2}, {3, 3}, {9, 4}, {8, 4},                    // number, string, def name, class name
};
const StyleColour kBasicStyles[] = {
    {3, 0}, {10, 1}, {11, 0}, {12, 1},                 // the four keyword sets
    {19, kDimForeground, Back::Dim}, {1, kDimForeground, Back::Normal}, // comment block, comment
    {2, 2}, {17, 2}, {4, 3},                           // number, hexadecimal number, string
};
const StyleColour kAutoItStyles[] = {
    {5, 0},                                            // keyword
    {2, kDimForeground, Back::Dim}, {1, kDimForeground, Back::Normal}, // comment block, comment
    {3, 2}, {7, 3}, {9, 4}, {11, 5}, {14, 6}, {6, 5}, // number, string, variable, preprocessor, object, macro
};
// The markup languages; the batch lexer's text takes the same numbers.
const StyleColour kMarkupStyles[] = {
    {9, kDimForeground, Back::Dim},                    // comment
    {5, 2}, {6, 3}, {3, 5}, {17, kNormalForeground},   // number, double-quoted string, attribute, CDATA
    {7, 3}, {1, 4}, {11, 4}, {19, 1}, {12, 6}, {13, 6}, // single-quoted string, tag, tag end, value, <? ?>
};
const StyleColour kShellStyles[] = {
    {2, kDimForeground, Back::Dim},                    // comment
    {3, 2}, {5, 3}, {6, 4}, {10, 1}, {11, 6}, {7, 6}, {4, 0}, // number, strings, parameter, backticks, operator, word
};
const StyleColour kCStyles[] = {
    {5, 0}, {16, 1},                                   // keywords, second keyword set
    {1, kDimForeground, Back::Dim}, {2, kDimForeground}, // comment, line comment
    {4, 2}, {6, 3}, {7, 6}, {9, 5},                    // number, string, character, preprocessor
};
const StyleColour kJsonStyles[] = {
    {6, kDimForeground}, {7, kDimForeground, Back::Dim}, // line comment, block comment
    {1, 2}, {2, 3}, {5, 4}, {4, 1}, {11, 6}, {12, 5},  // number, string, escape, property name, keywords
};

// A begin and end pointer pair, so that style tables of different lengths fit one row type. It
// owns nothing: the arrays it points into are static and last as long as the program.
struct StyleSet
{
    const StyleColour* begin;
    const StyleColour* end;
};
// The length is deduced from the array's type, so a table can grow without a count to update:
// kPythonStyles has 8 entries, which gives an end of begin + 8.
template <std::size_t N>
constexpr StyleSet Styles(const StyleColour (&styles)[N])
{
    return {styles, styles + N};
}

// FindSourceLanguage hands out a pointer to the first member; the styles stay inside this file and
// are reached through FindRow.
struct LanguageRow
{
    SourceLanguage language;
    StyleSet styles;
};

// Names must be unique, since FindRow takes the first match. Rows may share a style table when
// their lexers number the styles alike: Javascript and C++ both use kCStyles. A keyword string is
// one list split at spaces, so a literal continued on the next line needs a space before its
// closing quote, or two words would run together.
const LanguageRow kLanguages[] = {
    {{"Python", wxSTC_LEX_PYTHON,
      "False None True and as assert break class continue def del elif else except finally for from global if "
      "import in is lambda nonlocal not or pass raise return try while with yield",
      "quorix self next iter print range set list frozenset dict tuple bytes str int oct chr pow"},
     Styles(kPythonStyles)},
    {{"VBA", wxSTC_LEX_VB,
      "Alias And As Base Boolean Byte ByRef ByVal Call Case CBool CByte CCur CDate CDbl CInt CLng CLngLng CLngPtr "
      "Compare Const CSng CStr Currency CVar Database Date Declare DefBool DefByte DefDate DefDec DefDouble DefInt "
      "DefLng DefLngLng DefLngPtr DefObj DefSng DefStr Dim Do Double Each Else ElseIf Empty End Enum Erase Error "
      "Event Exit Explicit False For Friend Function Get Global GoTo If IIf Implements Integer Is Let LBound Lib "
      "Like Long LongLong Loop LSet Me Mod New Next Not Nothing Null Object On Option Optional Or ParamArray "
      "Preserve Private Property Public RaiseEvent ReDim Resume Return RSet Select Set Single Static Step Stop "
      "String Sub Text Then To True Type TypeOf UBound Until Variant Wend While With WithEvents",
      "#If #Else #Else #End #Const"},
     Styles(kBasicStyles)},
    {{"AutoIT", wxSTC_LEX_AU3,
      "#include-once #include #NoTrayIcon #OnAutoItStartRegister #pragma #RequireAdmin False True Null If Else "
      "ElseIf EndIf For To Step Next ContinueCase ContinueLoop Default Dim Global Local Const Exit ExitLoop In "
      "Func Return EndFunc Select Case EndSelect ReDim Static Swtich Ternary Volatile While WEnd With EndWith",
      ""},
     Styles(kAutoItStyles)},
    {{"Bash", wxSTC_LEX_BASH, "for endfor fi if eval case esac do done", ""}, Styles(kShellStyles)},
    {{"Excel", wxSTC_LEX_BASH, "", ""}, Styles(kShellStyles)},
    {{"Batch", wxSTC_LEX_BATCH, "goto errorlevel", ""}, Styles(kMarkupStyles)},
    {{"Javascript", wxSTC_LEX_CPP,
      "await break case catch class const continue debugger default delete do else enum export extends false "
      "finally for function if implements import in instanceof interface let new null package private protected "
      "public return super switch static this throw try true typeof var void while with yield ",
      "eval unescape parseInt substr length indexOf console"},
     Styles(kCStyles)},
    {{"C++", wxSTC_LEX_CPP,
      "this for int unsigned signed char double float bool long static virtual void for if else switch break "
      "while do goto register nullptr const continue return short default inline sizeof extern constexpr",
      "auto std class typedef union struct enum true false"},
     Styles(kCStyles)},
    {{"Json", wxSTC_LEX_JSON, "", ""}, Styles(kJsonStyles)},
    {{"Xml", wxSTC_LEX_XML, "", ""}, Styles(kMarkupStyles)},
    {{"Html", wxSTC_LEX_HTML,
      "html body head div span p b br em hr table tbody tr td ul ol li a script object param meta", ""},
     Styles(kMarkupStyles)},
};

// The result points into the static table, so it stays valid for the whole run and the caller
// frees nothing.
const LanguageRow* FindRow(const wxString& name)
{
    for (const LanguageRow& row : kLanguages)
        if (name == row.language.name)
            return &row;
    return nullptr;
}

} // namespace

const SourceLanguage* FindSourceLanguage(const wxString& name)
{
    const LanguageRow* row = FindRow(name);
    return row ? &row->language : nullptr;
}

void SetSourceLanguage(wxStyledTextCtrl& editor, const wxString& name)
{
    if (const SourceLanguage* language = FindSourceLanguage(name)) {
        // The lexer goes first: word lists belong to the lexer in use, so keywords set before the
        // switch would go to the previous one.
        editor.SetLexer(language->lexer);
        // These lexers lower-case a word before they look it up: their
        // keywords must be given in lower case to match at all.
        const bool folded = language->lexer == wxSTC_LEX_VB || language->lexer == wxSTC_LEX_AU3 ||
                            language->lexer == wxSTC_LEX_BATCH;
        // Both sets are written each time, as two languages may share a lexer: going from
        // Javascript to C++ keeps wxSTC_LEX_CPP, and a set left out would keep its old words. For
        // a folded lexer, the VBA word ByRef is passed as byref.
        for (int set = 0; set < 2; ++set) {
            const wxString words = set == 0 ? language->keywords0 : language->keywords1;
            editor.SetKeyWords(set, folded ? words.Lower() : words);
        }
    } else {
        editor.SetKeyWords(0, wxString());
        editor.SetKeyWords(1, wxString());
        editor.SetLexer(wxSTC_LEX_NULL);
    }
    // Set after the lexer in both branches, so that they reach the one now in use. The markup
    // lexers need fold.html besides fold, and fold.compact at 0 keeps blank lines after a block
    // out of its fold.
    editor.SetProperty("fold", "1");
    editor.SetProperty("fold.html", "1");
    editor.SetProperty("fold.comment", "1");
    editor.SetProperty("fold.compact", "0");
}

// The order matters. StyleClearAll copies the default style, font included, over the other styles,
// so the default colours come before it and the special ones after it. That copy also wipes what
// the previous language or theme left behind, so the function can be called again at any time.
void ApplySourceStyles(wxStyledTextCtrl& editor, const wxString& language, const Theme& theme)
{
    editor.StyleSetForeground(wxSTC_STYLE_DEFAULT, theme.GetNormalForeground());
    editor.StyleSetBackground(wxSTC_STYLE_DEFAULT, theme.GetNormalBackground());
    editor.SetSelForeground(true, theme.GetSelectedForeground());
    editor.SetSelBackground(true, theme.GetSelectedBackground());
    editor.StyleClearAll();
    // The caret in the text's colour, so that it shows on dark backgrounds.
    editor.SetCaretForeground(theme.GetNormalForeground());
    editor.StyleSetForeground(wxSTC_STYLE_LINENUMBER, theme.GetNormalForeground());
    editor.StyleSetBackground(wxSTC_STYLE_LINENUMBER, theme.GetNormalBackgroundAlt());

    if (const LanguageRow* row = FindRow(language)) {
        // Python's style 9 with colour 4 gets the border colour of palette entry 4 and keeps the
        // default background; its style 1 gets the dim foreground on the normal background. The
        // cast to unsigned is reached only once both negative roles are ruled out.
        for (const StyleColour* s = row->styles.begin; s != row->styles.end; ++s) {
            const wxColour colour = s->colour == kDimForeground      ? theme.GetDimForeground()
                                    : s->colour == kNormalForeground ? theme.GetNormalForeground()
                                                                     : theme.GetPaletteBorder(unsigned(s->colour));
            editor.StyleSetForeground(s->style, colour);
            if (s->back == Back::Dim)
                editor.StyleSetBackground(s->style, theme.GetDimBackground());
            else if (s->back == Back::Normal)
                editor.StyleSetBackground(s->style, theme.GetNormalBackground());
        }
    }

    // The folding markers have consecutive numbers, so one loop covers them. In the box symbols
    // the marker's foreground fills the box and its background draws the outline and sign, hence
    // the dim background colour as foreground.
    for (int marker = wxSTC_MARKNUM_FOLDEREND; marker <= wxSTC_MARKNUM_FOLDEROPEN; ++marker) {
        editor.MarkerSetForeground(marker, theme.GetDimBackground());
        editor.MarkerSetBackground(marker, theme.GetDimForeground());
    }
    // The margin is drawn as a pattern of these two colours; giving both the same one makes it
    // plain.
    editor.SetFoldMarginColour(true, theme.GetDimBackground());
    editor.SetFoldMarginHiColour(true, theme.GetDimBackground());

    // Fixed colours, the same in each theme. A line edited again after a save carries both
    // markers; the higher number is drawn on top, so kChangedMarker covers kSavedMarker.
    editor.MarkerDefine(kSavedMarker, wxSTC_MARK_FULLRECT, wxNullColour, wxColour(108, 226, 108));
    editor.MarkerDefine(kChangedMarker, wxSTC_MARK_FULLRECT, wxNullColour, wxColour(255, 238, 98));
}
