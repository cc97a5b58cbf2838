// The change marks of the code editors: the lines edited since the last
// save, the lines edited and saved since the file was loaded, and the width
// of the line-number margin, which follows the line count.
#pragma once

class wxStyledTextCtrl;
class wxStyledTextEvent;

namespace changemarks {

/// A line edited and saved since the file was loaded (green).
constexpr int kSaved = 0;
/// A line edited since the last save (yellow).
constexpr int kUnsaved = 1;

/// Defines the two markers with `symbol` (a wxSTC_MARK_... shape) in their
/// colours: RGB 108, 226, 108 and 255, 238, 98.
void Define(wxStyledTextCtrl* editor, int symbol);
/// Marks the lines of one insertion or deletion (a modification event):
/// none, and every unsaved mark removed, when the text is back at its save
/// point; nothing for a change that adds as many lines as the text has (a
/// load); else the line of the change, or every line from its start to its
/// end when it added lines.
void Mark(wxStyledTextCtrl* editor, const wxStyledTextEvent& event);
/// After a save: every unsaved mark becomes a saved one.
void Commit(wxStyledTextCtrl* editor);
/// Removes markers 0 to 9 from every line (a file was loaded).
void Clear(wxStyledTextCtrl* editor);
/// Sizes margin 0 to the line count followed by one more digit, when the
/// count differs from `lineCount`, which it then takes.
void FitLineNumbers(wxStyledTextCtrl* editor, int& lineCount);

} // namespace changemarks
