// The languages of the source text view: the lexer and the two keyword sets
// of each language name, and the theme colours of each lexer's styles.
// Lexer and style numbers are those of the styled-text control.
#pragma once

#include <wx/string.h>

class Theme;
class wxStyledTextCtrl;

struct SourceLanguage
{
    const char* name;
    int lexer;
    const char* keywords0;
    const char* keywords1;
};

/// The language of a name, compared exactly (case and whole text); null for
/// any other name, which gets no lexer ("<None>", "Powershell", empty).
const SourceLanguage* FindSourceLanguage(const wxString& name);

/// Sets the lexer and keyword sets of `name` (the null lexer and empty sets
/// when it has none) and the folding properties. The text is styled again.
void SetSourceLanguage(wxStyledTextCtrl& editor, const wxString& name);

/// Colours the editor for `language`: the default and line-number styles,
/// the language's own styles from the theme's palette, the fold margin and
/// markers, and the two change markers.
void ApplySourceStyles(wxStyledTextCtrl& editor, const wxString& language, const Theme& theme);

/// The change markers: lines changed since the last save, and lines changed
/// and saved.
constexpr int kChangedMarker = 1;
constexpr int kSavedMarker = 0;
