/*
 * Gathers the answers for a new capa rule in a dialog and proposes a file path while the user
 * types. Changes of name or namespace run through OnRuleNameChanged, which first rebuilds the path
 * and then decides whether "Create" is enabled. The two optional lists share one set of methods,
 * each working on a Side that points at its own entry vector; the vectors hold the answers and the
 * rows on screen are rebuilt from them. Two flags separate a path set by the dialog from one
 * chosen by the user. The free functions at the top turn list files, scanned rules and names into
 * picker entries and file names.
 */
#include "gui/dialogs/newcapadialog.h"

#include "engine/capa/capa.h"
#include "engine/core/environment.h"
#include "gui/dialogs/newrule.h"
#include "gui/toolkit/art.h"
#include "gui/toolkit/choice.h"
#include "gui/toolkit/host.h"
#include "gui/toolkit/hover.h"
#include "gui/toolkit/labeledrow.h"

#include <wx/bmpbuttn.h>
#include <wx/button.h>
#include <wx/convauto.h>
#include <wx/filename.h>
#include <wx/filepicker.h>
#include <wx/log.h>
#include <wx/panel.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/textfile.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>

namespace {

// The positions here are also the positions in the scope control, so GetScope can map a selection
// straight back to its text; kDefaultScope picks "function".
const char* const kScopes[] = {"file", "function", "basic block", "instruction"};
constexpr int kDefaultScope = 1;
constexpr const char* kCapaWildcard = "Capa YAML files (*.yml; *.yaml)|*.yml;*.yaml|All files (*.*)|*.*";

wxString Trimmed(wxString text)
{
    text.Trim(true).Trim(false);
    return text;
}

// The parts of a list line: the text before its first "[", cut at "::"; of
// each piece only what comes before its first ":" counts.
std::vector<wxString> ListLineParts(const wxString& line)
{
    // With "A::B: C::D [X]" the head is "A::B: C::D". The pieces are "A", then "B: C", of which
    // only "B" is kept, then "D", so the result is A, B, D. A line that starts with "[" has an
    // empty head and gives no parts.
    const wxString head = Trimmed(line.BeforeFirst('['));
    std::vector<wxString> parts;
    for (std::size_t start = 0;;) {
        const std::size_t colon = head.find(':', start);
        const wxString part = Trimmed(head.substr(start, colon == wxString::npos ? wxString::npos : colon - start));
        if (!part.empty())
            parts.push_back(part);
        const std::size_t next = head.find("::", start);
        if (next == wxString::npos)
            break;
        start = next + 2;
    }
    return parts;
}

// The trimmed, non-empty "/"-separated pieces of a namespace.
std::vector<wxString> NamespaceParts(const wxString& nameSpace)
{
    std::vector<wxString> parts;
    // The '\0' escape switches off escaping in wxSplit; with its default a backslash before a "/"
    // would keep two pieces joined.
    for (const wxString& piece : wxSplit(nameSpace, '/', '\0')) {
        const wxString part = Trimmed(piece);
        if (!part.empty())
            parts.push_back(part);
    }
    return parts;
}

bool IsRefusedInFileName(wxUniChar c)
{
    switch (c.GetValue()) {
    case '\t': case ' ': case '"': case '\\': case '*': case '/': case ':': case '<': case '>': case '?': case '|':
        return true;
    default:
        return false;
    }
}

} // namespace

using newrule::FromPath;
using newrule::ToPath;

std::vector<HierarchyEntry> ReadTextFileLines(const wxString& path)
{
    std::vector<HierarchyEntry> entries;
    wxTextFile file;
    {
        // A missing list file only leaves its picker empty: no error box.
        wxLogNull quiet;
        // The silence covers just the check and the opening, as the logger comes back at the end
        // of this block.
        if (!wxFileName::FileExists(path) || !file.Open(path, wxConvAuto()))
            return entries;
    }
    for (std::size_t i = 0; i < file.GetLineCount(); ++i) {
        const wxString line = Trimmed(file[i]);
        if (line.empty())
            continue;
        std::vector<wxString> parts = ListLineParts(line);
        // The whole line, bracketed text included, stays the entry's value; the parts only place
        // it in the hierarchy.
        if (!parts.empty())
            entries.push_back({line, std::move(parts)});
    }
    return entries;
}

std::vector<HierarchyEntry> CollectNamespaces(const zefra::CapaScan* capa)
{
    // The set removes duplicates and sorts before the entries are made. It compares whole names as
    // they were decoded, so "a/b" and "a/ b" remain two entries although their trimmed parts are
    // equal.
    std::set<std::wstring> names;
    if (capa)
        for (const auto& evaluation : capa->GetRules())
            if (evaluation && evaluation->rule && !evaluation->rule->nameSpace.empty())
                names.insert(wxString::FromUTF8(evaluation->rule->nameSpace).ToStdWstring());
    std::vector<HierarchyEntry> entries;
    for (const std::wstring& name : names)
        if (!name.empty()) // text that is not UTF-8 decodes to nothing
            entries.push_back({wxString(name), NamespaceParts(name)});
    return entries;
}

wxString RuleFileName(const wxString& ruleName)
{
    wxString name = Trimmed(ruleName);
    // The loop variable is a reference proxy, so assigning to it changes the character inside the
    // string.
    for (wxUniCharRef c : name)
        if (IsRefusedInFileName(c))
            c = '_';
    // One pass of Replace does not look again at what it has just written: "____" becomes "__" and
    // needs a second pass to become "_". The loop therefore runs until nothing is replaced. For
    // example, "read  file: x" becomes "read__file__x" and then "read_file_x.yml". Underscores
    // typed by the user are merged as well.
    while (name.Replace("__", "_") > 0) {
    }
    if (!name.empty())
        name += ".yml";
    return name;
}

// The order matters: the handlers and the two update calls use the rows, the missing text and the
// button, so all of these exist before anything is bound or updated. The updates run before the
// sizer is fitted, so the first size already allows for the missing text. The bound lambdas refer
// to Side members, which live as long as the dialog.
NewCapaDialog::NewCapaDialog(wxWindow* parent, std::shared_ptr<const zefra::AnalysisEnvironment> environment,
                             std::shared_ptr<const zefra::CapaScan> capa, wxConfigBase* cache)
    : wxDialog(parent, wxID_ANY, "Add new Capa rule", wxDefaultPosition, wxDefaultSize, wxDEFAULT_DIALOG_STYLE)
    , m_environment(std::move(environment))
    , m_capa(std::move(capa))
    , m_cache(cache)
{
    auto* column = new wxBoxSizer(wxVERTICAL);
    CreateRows(newrule::AddRowsPanel(this, column));
    // What "Create" still waits for, above it.
    m_missing = new wxStaticText(this, wxID_ANY, wxString());
    column->Add(m_missing, 0, wxEXPAND | wxLEFT | wxRIGHT, FromDIP(15));
    m_create = newrule::AddCreateCancelRow(this, column, ID_CREATE);

    m_name->Bind(wxEVT_TEXT, &NewCapaDialog::OnRuleNameChanged, this);
    m_namespace->Bind(EVT_HIERARCHY_CHANGED, &NewCapaDialog::OnRuleNameChanged, this);
    m_file->Bind(wxEVT_FILEPICKER_CHANGED, &NewCapaDialog::OnRuleFileChanged, this);
    m_attack.picker->Bind(EVT_HIERARCHY_CHANGED, [this](HierarchyPickerEvent& e) { OnPicked(m_attack, e.GetValue()); });
    m_mbc.picker->Bind(EVT_HIERARCHY_CHANGED, [this](HierarchyPickerEvent& e) { OnPicked(m_mbc, e.GetValue()); });
    m_create->Bind(wxEVT_BUTTON, &NewCapaDialog::OnCreate, this);

    UpdateRuleFilePath();
    UpdateCreateButton();
    SetSizerAndFit(column);
    m_name->SetFocus();
    CentreOnScreen();
}

// The controls are created in the order in which they are shown, which is also the order the Tab
// key follows.
void NewCapaDialog::CreateRows(wxWindow* panel)
{
    const wxSize width(FromDIP(700), -1);
    m_name = new wxTextCtrl(panel, ID_NAME, wxString(), wxDefaultPosition, width);
    AddLabeledRow(m_name, "Rule name", "The display name stored in the capa rule metadata.");

    m_file = new wxFilePickerCtrl(panel, ID_FILE, wxString(), "Select the Capa rule file to create", kCapaWildcard,
                                  wxDefaultPosition, width, wxFLP_USE_TEXTCTRL | wxFLP_SAVE | wxFLP_SMALL);
    if (m_environment)
        m_file->SetInitialDirectory(FromPath(m_environment->ResolveDataPath("capa")));
    AddLabeledRow(m_file, "Rule file", "The user capa YAML file where the new rule will be created.");

    m_namespace = MakePicker(panel, "type a new namespace, or pick one with the button");
    m_namespace->SetChoices(CollectNamespaces(m_capa.get()));
    m_namespace->AllowTyping();
    AddLabeledRow(m_namespace, "Namespace",
                  "Type a new capa rule namespace (parts separated by \"/\"), or pick one already used by the "
                  "current ruleset with the button.");

    wxArrayString scopes;
    for (const char* scope : kScopes)
        scopes.Add(scope);
    m_scope = new MyChoice(panel, wxID_ANY, wxDefaultPosition, width, scopes);
    m_scope->SetSelection(kDefaultScope);
    AddLabeledRow(m_scope, "Scope", "Static capa rule scope.");

    m_author = new wxTextCtrl(panel, wxID_ANY, newrule::ReadLastAuthor(m_cache), wxDefaultPosition, width);
    AddLabeledRow(m_author, "Rule author", "Author of the rule.");

    m_description = new wxTextCtrl(panel, wxID_ANY, wxString(), wxDefaultPosition, width);
    AddLabeledRow(m_description, "Rule description", "Short description of what the rule detects.");

    CreateSide(m_attack, panel, m_attackEntries, "attack.txt");
    // A tooltip shows its text as it is: one "&" there.
    AddLabeledRow(m_attack.panel, "ATT&&CK", "Optional ATT&CK tactic, technique, or sub-technique values.");
    CreateSide(m_mbc, panel, m_mbcEntries, "mbc.txt");
    AddLabeledRow(m_mbc.panel, "MBC", "Optional Malware Behavior Catalog objective, behavior, or method values.");
}

// Without a toolkit host the picker works the same but gets no hover effect.
HierarchyPicker* NewCapaDialog::MakePicker(wxWindow* parent, const wxString& hint)
{
    auto* picker = new HierarchyPicker(parent, FromDIP(700), hint);
    picker->SetBackgroundColour(GetBackgroundColour());
    if (ToolkitHost* host = GetToolkitHost())
        AddHoverEffect(picker, host->GetTheme());
    return picker;
}

// The Side keeps a pointer to the caller's vector, which must outlive it; both are members of the
// dialog. The panel stacks the picker above an initially empty sizer that RebuildEntryList fills.
// Without an environment the picker gets no choices.
void NewCapaDialog::CreateSide(Side& side, wxWindow* parent, std::vector<wxString>& entries,
                               const wxString& listFile)
{
    side.entries = &entries;
    side.panel = new wxPanel(parent, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxBORDER_NONE);
    side.picker = MakePicker(side.panel, "click to add entry");
    side.picker->separator = "::";
    if (m_environment)
        side.picker->SetChoices(ReadTextFileLines(
            FromPath(m_environment->ResolveDataPath(std::filesystem::path("capa") / ToPath(listFile)))));
    auto* column = new wxBoxSizer(wxVERTICAL);
    column->Add(side.picker, 0, wxEXPAND);
    side.rows = new wxBoxSizer(wxVERTICAL);
    column->Add(side.rows, 0, wxEXPAND | wxLEFT, FromDIP(5));
    side.panel->SetSizer(column);
}

void NewCapaDialog::OnPicked(Side& side, const wxString& entry)
{
    std::vector<wxString>& entries = *side.entries;
    // An empty value or one already chosen adds nothing, yet the picker is still reset below,
    // ready for the next pick.
    if (!entry.empty() && std::find(entries.begin(), entries.end(), entry) == entries.end())
        entries.push_back(entry);
    RebuildEntryList(side);
    side.picker->Reset();
}

void NewCapaDialog::RemoveEntry(Side& side, const wxString& entry)
{
    std::vector<wxString>& entries = *side.entries;
    // The vector changes at once, so the getters are right even before the rows catch up. If the
    // entry is already gone, as after a second click before the rebuild, nothing is erased.
    if (const auto it = std::find(entries.begin(), entries.end(), entry); it != entries.end())
        entries.erase(it);
    // The click comes from a button of a row that the rebuild destroys.
    CallAfter([this, &side] { RebuildEntryList(side); });
}

void NewCapaDialog::RebuildEntryList(Side& side)
{
    // Passing true destroys the old row windows too, and with them their buttons and handlers.
    side.rows->Clear(true);
    const int iconSize = GetHostIconSize(12);
    for (const wxString& entry : *side.entries) {
        auto* row = new wxPanel(side.panel, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxBORDER_NONE);
        auto* line = new wxBoxSizer(wxHORIZONTAL);
        // Escaping keeps an "&" in an entry visible; a static text would otherwise take it as a
        // mnemonic mark.
        line->Add(new wxStaticText(row, wxID_ANY, wxControl::EscapeMnemonics(wxString(L"\u2022 ") + entry)), 1,
                  wxALIGN_CENTER_VERTICAL | wxRIGHT, FromDIP(4));
        auto* remove = new wxBitmapButton(row, wxID_ANY, GetArtBitmap("wxART_DELETE", iconSize));
        remove->SetToolTip("Remove");
        // The entry is captured by value, because a reference into the vector would dangle once an
        // entry is added or erased.
        remove->Bind(wxEVT_BUTTON, [this, &side, entry](wxCommandEvent&) { RemoveEntry(side, entry); });
        line->Add(remove, 0, wxALIGN_CENTER_VERTICAL);
        row->SetSizer(line);
        side.rows->Add(row, 0, wxEXPAND | wxTOP, FromDIP(3));
    }
    // The panel's cached best size still reflects the old rows. It is dropped first so that the
    // layouts and the final Fit can grow or shrink the dialog to the new number of rows.
    side.panel->InvalidateBestSize();
    side.panel->Layout();
    Layout();
    Fit();
}

// With user data folder U, the name "read file" and the namespace "host/../os", the proposal is
// U/capa/host/os/read_file.yml. Without a user data folder the resolved "capa" data path is the
// base. Once the user has chosen a file, this returns early for the rest of the dialog's life,
// since the flag is not cleared again.
void NewCapaDialog::UpdateRuleFilePath()
{
    if (m_fileChosenByUser || !m_environment)
        return;
    const std::filesystem::path user = m_environment->GetUserDataPath();
    std::filesystem::path path = user.empty() ? m_environment->ResolveDataPath("capa") : user / "capa";
    // Namespaces come from rule files: a "." or ".." piece must not move the
    // file out of the capa folder.
    for (const wxString& piece : NamespaceParts(GetNamespace()))
        if (piece != "." && piece != "..")
            path /= ToPath(piece);
    path /= ToPath(RuleFileName(GetRuleName()));
    // A change event raised during SetPath would otherwise count as the user's choice in
    // OnRuleFileChanged and stop the path from following the name.
    m_updatingPath = true;
    m_file->SetPath(FromPath(path));
    m_updatingPath = false;
}

void NewCapaDialog::UpdateCreateButton()
{
    // A blank name gives no file name: the path would name the folder.
    std::vector<wxString> missing;
    if (Trimmed(GetRuleName()).empty())
        missing.push_back("a rule name");
    if (GetNamespace().empty())
        missing.push_back("a namespace (type one, or pick one with the button)");
    if (GetFilePath().empty())
        missing.push_back("a rule file");
    wxString text;
    // With the name and the file missing this gives "To create the rule, enter a rule name, a rule
    // file." The same list enables the button, so text and button cannot disagree.
    for (const wxString& item : missing)
        text += (text.empty() ? "To create the rule, enter " : ", ") + item;
    if (!text.empty())
        text += ".";
    m_create->Enable(missing.empty());
    m_create->SetToolTip(text);
    if (m_missing->GetLabel() != text) {
        m_missing->SetLabel(text);
        Layout();
    }
}

void NewCapaDialog::OnRuleNameChanged(wxCommandEvent&)
{
    // The path comes first because the button check reads it.
    UpdateRuleFilePath();
    UpdateCreateButton();
}

void NewCapaDialog::OnRuleFileChanged(wxFileDirPickerEvent&)
{
    if (!m_updatingPath)
        m_fileChosenByUser = true;
    UpdateCreateButton();
}

void NewCapaDialog::OnCreate(wxCommandEvent&)
{
    // The author is remembered only on "Create"; cancelling leaves the stored one as it was.
    newrule::WriteLastAuthor(m_cache, GetAuthor());
    EndModal(wxID_OK);
}

wxString NewCapaDialog::GetRuleName() const { return m_name->GetValue(); }
wxString NewCapaDialog::GetFilePath() const { return m_file->GetPath(); }
// Trimmed here, so a namespace of blanks counts as missing; the rule name is returned as typed.
wxString NewCapaDialog::GetNamespace() const { return Trimmed(m_namespace->GetValue()); }
wxString NewCapaDialog::GetScope() const
{
    const int index = m_scope->GetSelection();
    // With nothing selected the index is -1 and the default scope is returned.
    return kScopes[index >= 0 && index < int(std::size(kScopes)) ? index : kDefaultScope];
}
wxString NewCapaDialog::GetAuthor() const { return m_author->GetValue(); }
wxString NewCapaDialog::GetDescription() const { return m_description->GetValue(); }
