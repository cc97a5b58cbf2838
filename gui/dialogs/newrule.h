// What the two new-rule dialogs, Yara and capa, share: their frame (the grid
// of labelled rows above "Create" and "Cancel"), the author they keep for
// each other, and paths as the user reads them.
#pragma once

#include <wx/string.h>

#include <filesystem>

class wxButton;
class wxConfigBase;
class wxDialog;
class wxPanel;
class wxSizer;

namespace newrule {

wxString FromPath(const std::filesystem::path& path);
std::filesystem::path ToPath(const wxString& text);

/// The author of the last rule created (cache.ini; `cache` may be null).
wxString ReadLastAuthor(wxConfigBase* cache);
void WriteLastAuthor(wxConfigBase* cache, const wxString& author);

/// Gives the dialog the interface font and the new-rule icon; adds to
/// `column` the panel whose two-column grid takes the rows (AddLabeledRow).
wxPanel* AddRowsPanel(wxDialog* dialog, wxSizer* column);
/// Adds to `column` the row of "Create" (`createId`) at the left and
/// "Cancel" at the right; returns "Create".
wxButton* AddCreateCancelRow(wxDialog* dialog, wxSizer* column, int createId);

} // namespace newrule
