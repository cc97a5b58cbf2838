/*
 * Keeps two line markers in a Scintilla editor in step with its text. Mark runs on each
 * modification, Commit turns its marks into saved ones, and Clear wipes them. The marks live in
 * the control, so Define has to give the markers their look there.
 */
#include "gui/toolkit/changemarks.h"

#include <wx/stc/stc.h>

namespace changemarks {

void Define(wxStyledTextCtrl* editor, int symbol)
{
    editor->MarkerDefine(kSaved, symbol, wxNullColour, wxColour(108, 226, 108));
    editor->MarkerDefine(kUnsaved, symbol, wxNullColour, wxColour(255, 238, 98));
}

void Mark(wxStyledTextCtrl* editor, const wxStyledTextEvent& event)
{
    if (!editor->IsModified()) {
        editor->MarkerDeleteAll(kUnsaved);
        return;
    }
    const int added = event.GetLinesAdded();
    if (added >= editor->GetLineCount())
        return;
    const int first = editor->LineFromPosition(event.GetPosition());
    // A deletion (a negative count) marks the line it joined, like an edit
    // inside one line.
    const int last = added > 0 ? editor->LineFromPosition(event.GetPosition() + event.GetLength()) : first;
    for (int line = first; line <= last; ++line)
        editor->MarkerAdd(line, kUnsaved);
}

void Commit(wxStyledTextCtrl* editor)
{
    // The unsaved marks stay until the loop is over, so the search has to resume at line + 1 or it
    // would find the same line forever; MarkerNext returns -1 after the last one.
    for (int line = editor->MarkerNext(0, 1 << kUnsaved); line >= 0; line = editor->MarkerNext(line + 1, 1 << kUnsaved))
        editor->MarkerAdd(line, kSaved);
    editor->MarkerDeleteAll(kUnsaved);
}

void Clear(wxStyledTextCtrl* editor)
{
    for (int marker = 0; marker <= 9; ++marker)
        editor->MarkerDeleteAll(marker);
}

void FitLineNumbers(wxStyledTextCtrl* editor, int& lineCount)
{
    const int lines = editor->GetLineCount();
    if (lines == lineCount)
        return;
    lineCount = lines;
    // With 250 lines the text measured is "2500".
    editor->SetMarginWidth(0, editor->TextWidth(wxSTC_STYLE_LINENUMBER, wxString::Format("%d0", lines)));
}

} // namespace changemarks
