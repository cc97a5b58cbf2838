// The menus of several selected list entries (sub-files, strings,
// functions), of one Yara or capa rule, and of a piece of text.
#include "gui/workspace/clientdata.h"
#include "gui/workspace/menubuilder.h"
#include "gui/workspace/projectpanel.h"

#include "engine/capa/capa.h"
#include "engine/code/cfg.h"
#include "engine/data/components.h"
#include "engine/signatures/signatures.h"

#include <wx/menu.h>

#include <exception>

std::unique_ptr<wxMenu> ProjectPanel::CreateMultiFilesMenu(std::vector<std::shared_ptr<const zefra::Note>> files)
{
    // The count is taken before the vector is moved into the client data below.
    auto menu = std::make_unique<wxMenu>(wxString::Format("%zu files selected", files.size()));
    if (files.empty())
        return menu;
    // An exception while the menu is filled is reported, and the menu is returned with the entries
    // added so far, so the result is never null.
    try {
        // The menu owns its client object and deletes it. OnContextDumpFiles reads the list back
        // from there, so it stays valid as long as the menu does.
        menu->SetClientObject(new MultiFilesClientData(std::move(files)));
        MenuBuilder b(*this, *menu);
        b.Add(*menu, "Dump all to ...", "wxART_DUMP", &ProjectPanel::OnContextDumpFiles);
    } catch (const std::exception& e) {
        ReportMenuFailure(e.what());
    }
    return menu;
}

// Builds a main menu and a "Fill" submenu that both work on the whole selection. An empty
// selection gives a menu with only its title, without client data.
std::unique_ptr<wxMenu> ProjectPanel::CreateMultiStringsMenu(std::vector<std::shared_ptr<const zefra::String>> strings)
{
    auto menu = std::make_unique<wxMenu>(wxString::Format("%zu strings selected", strings.size()));
    if (strings.empty())
        return menu;
    try {
        // Copied and not moved, because the submenu below needs the same list; after a move here
        // its commands would have no strings to work on.
        menu->SetClientObject(new MultiStringsClientData(strings));
        MenuBuilder b(*this, *menu);
        wxMenu& m = *menu;
        const wxString rule = GetCurrentYaraRule();
        b.Add(m, "Copy all", "wxART_COPY_TEXT", &ProjectPanel::OnContextCopyMultiStrings);
        m.AppendSeparator();
        // Without a current rule the name in the label is empty and the last argument is false.
        // The entry for a new rule needs no current one and takes no such condition.
        b.Add(m, wxString::Format("Add to Yara rule %s (string)", rule), "wxART_VIEW_SIGS",
              &ProjectPanel::OnContextAddStringToYara, !rule.empty());
        b.Add(m, "Add to new Yara rule (string)", "wxART_SIG_ADD", &ProjectPanel::OnContextAddStringToNewYara);
        m.AppendSeparator();
        auto fill = std::make_unique<wxMenu>();
        // A client object belongs to one menu, which deletes it, so the submenu gets its own;
        // sharing the pointer would delete it twice. This is the last use of the list, so it can
        // be moved.
        fill->SetClientObject(new MultiStringsClientData(std::move(strings)));
        b.Add(*fill, "Zero out", "wxART_EDIT_DEL", &ProjectPanel::OnContextZeroOut);
        fill->AppendSeparator();
        b.Add(*fill, "Zero out all but these strings", "wxART_EDIT_ADD", &ProjectPanel::OnContextZeroOutAllBut);
        // Hands the finished submenu over; fill must not be used after this line.
        b.AddSubmenu(m, std::move(fill), "Fill", "wxART_EDIT");
    } catch (const std::exception& e) {
        ReportMenuFailure(e.what());
    }
    return menu;
}

std::unique_ptr<wxMenu> ProjectPanel::CreateMultiFunctionsMenu(
    std::vector<std::shared_ptr<const zefra::Function>> functions)
{
    auto menu = std::make_unique<wxMenu>(wxString::Format("%zu functions selected", functions.size()));
    if (functions.empty())
        return menu;
    try {
        // A copy again, for the same reason as in the strings menu: the submenu takes the original
        // list further down.
        menu->SetClientObject(new MultiFunctionsClientData(functions));
        MenuBuilder b(*this, *menu);
        wxMenu& m = *menu;
        const wxString rule = GetCurrentYaraRule();
        // Shared by the two entries that add to the current rule, so both follow the same
        // condition.
        const bool current = !rule.empty();
        b.Add(m, "Copy function names", "wxART_COPY_TEXT", &ProjectPanel::OnContextCopyMultiFunctionsNamesToClipboard);
        m.AppendSeparator();
        b.Add(m, wxString::Format("Add to Yara rule %s (disassembly)", rule), "wxART_DISASM",
              &ProjectPanel::OnContextAddOpcodesToYara, current);
        b.Add(m, wxString::Format("Add to Yara rule %s (disassembly, magic mask)", rule), "wxART_MAGIC",
              &ProjectPanel::OnContextAddOpcodesMagicToYara, current);
        b.Add(m, "Add to new Yara rule (disassembly)", "wxART_DISASM", &ProjectPanel::OnContextAddOpcodesToNewYara);
        b.Add(m, "Add to new Yara rule (disassembly, magic mask)", "wxART_MAGIC",
              &ProjectPanel::OnContextAddOpcodesMagicToNewYara);
        m.AppendSeparator();
        auto fill = std::make_unique<wxMenu>();
        fill->SetClientObject(new MultiFunctionsClientData(std::move(functions)));
        // The strings menu uses this same command with MultiStringsClientData, so the handler has
        // to work with either kind of client data. The same holds for "Zero out all but".
        b.Add(*fill, "Zero out", "wxART_EDIT_DEL", &ProjectPanel::OnContextZeroOut);
        b.Add(*fill, "Fill with nop", "wxART_EDIT_DEL", &ProjectPanel::OnContextFillNop);
        fill->AppendSeparator();
        b.Add(*fill, "Zero out all but these functions", "wxART_EDIT_ADD", &ProjectPanel::OnContextZeroOutAllBut);
        b.Add(*fill, "Fill with nop all but these functions", "wxART_EDIT_ADD", &ProjectPanel::OnContextFillNopAllBut);
        b.AddSubmenu(m, std::move(fill), "Fill", "wxART_EDIT");
    } catch (const std::exception& e) {
        ReportMenuFailure(e.what());
    }
    return menu;
}

std::unique_ptr<wxMenu> ProjectPanel::CreateYaraRuleMenu(const zefra::ScanRule& rule)
{
    // The title and the identifier are copied into strings of the menu's own, so the menu keeps no
    // reference to the rule.
    auto menu = std::make_unique<wxMenu>(wxString::FromUTF8(rule.GetName()));
    try {
        // The commands find the rule by its identifier, which may differ
        // from the name shown.
        menu->SetClientObject(new wxStringClientData(wxString::FromUTF8(rule.id)));
        MenuBuilder b(*this, *menu);
        wxMenu& m = *menu;
        b.Add(m, "Open rule in editor", "wxART_VIEW_SIGS", &ProjectPanel::OnContextOpenYaraRule);
        b.Add(m, "Find matching patterns in current file", "wxART_FIND", &ProjectPanel::OnContextFindYaraMatches);
        b.Add(m, "Scan other files ...", "wxART_CORPUS_SEARCH", &ProjectPanel::OnContextScanOtherFiles);
        b.Add(m, "Scan other files (partial matches allowed) ...", "wxART_CORPUS_SEARCH",
              &ProjectPanel::OnContextScanOtherFilesPartial);
    } catch (const std::exception& e) {
        ReportMenuFailure(e.what());
    }
    return menu;
}

std::unique_ptr<wxMenu> ProjectPanel::CreateCapaRuleMenu(const zefra::capa::RuleDefinition& rule)
{
    // Serves as both the title and the key: unlike the Yara menu, the commands here receive the
    // displayed name. Changing the text for display alone would also change what they look up.
    const wxString name = wxString::FromUTF8(rule.GetName());
    auto menu = std::make_unique<wxMenu>(name);
    try {
        menu->SetClientObject(new wxStringClientData(name));
        MenuBuilder b(*this, *menu);
        b.Add(*menu, "Open rule in editor", "wxART_VIEW_CAPA", &ProjectPanel::OnContextOpenCapaRule);
        b.Add(*menu, "Find matches in current file", "wxART_FIND", &ProjectPanel::OnContextFindCapaMatches);
    } catch (const std::exception& e) {
        ReportMenuFailure(e.what());
    }
    return menu;
}

// The closing separator is added outside the try block, so callers can append their own group in
// the same way even when filling the menu failed.
std::unique_ptr<wxMenu> ProjectPanel::CreateStringMenu(const wxString& text)
{
    auto menu = std::make_unique<wxMenu>("string menu");
    try {
        menu->SetClientObject(new wxStringClientData(text));
        MenuBuilder b(*this, *menu);
        wxMenu& m = *menu;
        b.Add(m, "Copy", "wxART_COPY", &ProjectPanel::OnContextStringToClipboard);
        m.AppendSeparator();
        b.Add(m, "Open as utf8", "wxART_FILE_OPEN", &ProjectPanel::OnContextOpenString);
        b.Add(m, "Open in new tab as utf8", "wxART_FILE_OPEN_NEW", &ProjectPanel::OnContextOpenStringNewTab);
        b.Add(m, "Dump to file (utf8)", "wxART_DUMP", &ProjectPanel::OnContextDumpString);
        m.AppendSeparator();
        b.Add(m, "Download and Analyze", "wxART_DOWNLOAD", &ProjectPanel::OnContextDownloadString);
        m.AppendSeparator();
        b.Add(m, "Search in current file ...", "wxART_FIND", &ProjectPanel::OnContextSearchString);
        // Added without a command, unlike the entries around it.
        b.AddInert(m, "Search in other files ...", "wxART_CORPUS_SEARCH");
        m.AppendSeparator();
        const wxString rule = GetCurrentYaraRule();
        auto yara = std::make_unique<wxMenu>();
        // A second object with the same text, since each menu deletes its own.
        yara->SetClientObject(new wxStringClientData(text));
        // This command is also used by the menu of several strings, where the client data is a
        // list; here it is a single text, and the handler must accept both.
        b.Add(*yara, wxString::Format("Add to Yara rule %s (string)", rule), "wxART_VIEW_SIGS",
              &ProjectPanel::OnContextAddStringToYara, !rule.empty());
        b.Add(*yara, "Add to new Yara rule (string)", "wxART_SIG_ADD", &ProjectPanel::OnContextAddStringToNewYara);
        b.AddSubmenu(m, std::move(yara), "Add selection to Yara", "wxART_NOTE_MATCH");
    } catch (const std::exception& e) {
        ReportMenuFailure(e.what());
    }
    // Callers append their own group after this separator.
    menu->AppendSeparator();
    return menu;
}
