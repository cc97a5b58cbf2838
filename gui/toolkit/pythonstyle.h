// What the Python code editors share (the script view's editor and the code
// editor dialog): their settings and their colours from the theme.
#pragma once

class Theme;
class wxFont;
class wxStyledTextCtrl;

namespace pythonstyle {

/// Python's keywords (the lexer's first word set).
extern const char* const kKeywords;

/// The lexer with `names` as the second word set; margin 0 for line numbers
/// (sized by changemarks::FitLineNumbers), 1 for the change marks (5 DIP), 2
/// for folding (11 DIP, box symbols, sensitive to clicks); modification
/// events for insertions and deletions only; word wrap without a horizontal
/// bar; indentation of `tabWidth` (2 to 256), with tabs unless
/// `tabsAreSpace`.
void SetUp(wxStyledTextCtrl* editor, const wxFont& font, const char* names, long tabWidth, bool tabsAreSpace);

/// The theme's colours: text and caret, line numbers, the Python styles,
/// the fold symbols and margin, and the change marks.
void Colour(wxStyledTextCtrl* editor, const Theme& theme);

} // namespace pythonstyle
