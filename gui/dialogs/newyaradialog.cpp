/*
 * Gathers the answers for a new Yara rule in a dialog whose "Create" button depends on the rule
 * name and tag alone. CreateRows builds the fields and fills them from the cache and from the
 * loaded signatures, both of which may be absent. Each change of name or tag goes through
 * CreateProblem, whose message is shown as the hint and whose empty result enables the button.
 * OnCreate runs the same check, stores the values that the next dialog starts with, and closes;
 * the caller then reads the answers through the getters.
 */
#include "gui/dialogs/newyaradialog.h"

#include "engine/core/environment.h"
#include "engine/signatures/signatures.h"
#include "gui/app/settingsread.h"
#include "gui/dialogs/newrule.h"
#include "gui/toolkit/art.h"
#include "gui/toolkit/choice.h"
#include "gui/toolkit/host.h"
#include "gui/toolkit/labeledrow.h"

#include <wx/bmpcbox.h>
#include <wx/button.h>
#include <wx/combobox.h>
#include <wx/config.h>
#include <wx/filepicker.h>
#include <wx/sizer.h>
#include <wx/spinctrl.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include <set>
#include <string>

namespace {

const char* const kBuiltInTags[] = {"malware", "adware", "apt",  "ransomware", "banker",  "trojan", "virus",
                                    "worm",    "suspicious", "pua", "tool", "hacktool", "odd"};
// The cache stores the position in this array, not the word, so a new order would change what a
// saved value means.
const char* const kTlpLevels[] = {"WHITE", "GREEN", "AMBER", "RED"};
constexpr const char* kYaraWildcard = "Yara files (*.yar; *.yara)|*.yar;*.yara|All files (*.*)|*.*";

} // namespace

using newrule::FromPath;
using newrule::ToPath;

// The hint and the button are created before the handlers are bound, as OnRuleNameChanged writes
// to both. The tag is bound to two events, so that both typing and picking from the list run the
// check.
NewYaraDialog::NewYaraDialog(wxWindow* parent, const wxString& currentFile,
                             std::shared_ptr<const zefra::AnalysisEnvironment> environment,
                             std::shared_ptr<const zefra::Signatures> signatures, wxConfigBase* cache)
    : wxDialog(parent, wxID_ANY, "Add new Yara rule", wxDefaultPosition, wxDefaultSize, wxDEFAULT_DIALOG_STYLE)
    , m_environment(std::move(environment))
    , m_signatures(std::move(signatures))
    , m_cache(cache)
{
    auto* column = new wxBoxSizer(wxVERTICAL);
    CreateRows(newrule::AddRowsPanel(this, column), currentFile);

    m_hint = new wxStaticText(this, wxID_ANY, wxString());
    column->Add(m_hint, 0, wxEXPAND | wxLEFT | wxRIGHT, FromDIP(10));
    m_create = newrule::AddCreateCancelRow(this, column, ID_CREATE);

    m_name->Bind(wxEVT_TEXT, &NewYaraDialog::OnRuleNameChanged, this);
    m_tag->Bind(wxEVT_TEXT, &NewYaraDialog::OnRuleNameChanged, this);
    m_tag->Bind(wxEVT_COMBOBOX, &NewYaraDialog::OnRuleNameChanged, this);
    m_create->Bind(wxEVT_BUTTON, &NewYaraDialog::OnCreate, this);

    // The handler ignores its event, so an empty one serves to run the first check. It comes
    // before the fitting, so the window is sized with the hint for the still empty name in place.
    wxCommandEvent check;
    OnRuleNameChanged(check);
    SetSizerAndFit(column);
    m_name->SetFocus();
    CentreOnScreen();
}

// The fields start from what OnCreate stored last time. On a first run, or without a cache, the
// tag is "suspicious", the category is empty and the TLP is the first level.
void NewYaraDialog::CreateRows(wxWindow* panel, const wxString& currentFile)
{
    const wxSize width(FromDIP(400), -1);
    const wxString initial = InitialFile(currentFile, m_environment.get(), m_signatures.get());
    m_file = new wxFilePickerCtrl(panel, ID_FILE, initial, "Select a Yara file where the rule should be created",
                                  kYaraWildcard, wxDefaultPosition, width, wxFLP_SAVE | wxFLP_USE_TEXTCTRL);
    if (m_environment)
        m_file->SetInitialDirectory(FromPath(m_environment->ResolveDataPath("signatures")));
    // The save-mode picker of GTK leaves its text field empty at first.
    m_file->SetPath(initial);
    AddLabeledRow(m_file, "Yara file",
                  "In which Yara file should the rule be added. If the file does not exist yet, Quorix will "
                  "create it.");

    m_name = new wxTextCtrl(panel, ID_NAME, wxString(), wxDefaultPosition, width);
    AddLabeledRow(m_name, "Rule name", "The identifier of the rule");

    m_author = new wxTextCtrl(panel, ID_AUTHOR, newrule::ReadLastAuthor(m_cache),
                              wxDefaultPosition, width);
    AddLabeledRow(m_author, "Rule author", "author of the rule (free field)");

    m_tag = new wxBitmapComboBox(panel, ID_TAG, wxString(), wxDefaultPosition, width);
    FillTags(ReadText(m_cache, "GUI/Yara/LastTag", "suspicious"));
    AddLabeledRow(m_tag, "Rule tag", "Tag of the rule, quorix uses the tag name to select the rule danger level/color");

    m_category = new wxComboBox(panel, ID_CATEGORY, wxString(), wxDefaultPosition, width);
    FillCategories(ReadText(m_cache, "GUI/Yara/LastCategory", wxString()));
    AddLabeledRow(m_category, "Rule category",
                  "Category of the rule, quorix uses this to group matching rules in summary view");

    m_description = new wxTextCtrl(panel, ID_DESCRIPTION, wxString(), wxDefaultPosition, width);
    AddLabeledRow(m_description, "Rule description",
                  "describe shortly what your rule is trying to detect (free field)");

    // The last three numbers are the minimum, the maximum and the starting value.
    m_reliability = new wxSpinCtrl(panel, ID_RELIABILITY, wxString(), wxDefaultPosition, width, wxSP_ARROW_KEYS,
                                   0, 100, 50);
    AddLabeledRow(m_reliability, "Rule reliability",
                  "A score between 0 and 100 saying how much you trust this rule (100 = perfect score, i.e. no FP "
                  "and no FN)");

    wxArrayString levels;
    for (const char* level : kTlpLevels)
        levels.Add(level);
    m_tlp = new MyChoice(panel, ID_TLP, wxDefaultPosition, width, levels);
    const long tlp = ReadLong(m_cache, "GUI/Yara/LastTlp", 0);
    // A stored position outside the list, such as 7 or -1 with four levels, falls back to 0,
    // "WHITE".
    m_tlp->SetSelection(tlp >= 0 && tlp < long(levels.size()) ? int(tlp) : 0);
    AddLabeledRow(m_tlp, "Rule TLP", "The Traffic Light Protocol (TLP) defines the sharing policy of an information");
}

void NewYaraDialog::FillTags(const wxString& value)
{
    // The set merges the built-in tags with those of the loaded rules, so a tag found in both
    // appears once, and the list comes out sorted by bytes.
    std::set<std::string> tags(std::begin(kBuiltInTags), std::end(kBuiltInTags));
    if (m_signatures)
        for (const auto& rule : m_signatures->GetRules())
            tags.insert(rule->tags.begin(), rule->tags.end());
    const int size = GetHostIconSize(16);
    for (const std::string& tag : tags) {
        const wxString text = wxString::FromUTF8(tag);
        const wxString art = TagArtId(text);
        // A tag without an art name gets an invalid bitmap, which adds the item without a picture.
        m_tag->Append(text, art.empty() ? wxBitmap() : GetArtBitmap(art, size));
    }
    // Set after the list is filled; the value is free text and need not be one of the items.
    m_tag->SetValue(value);
}

void NewYaraDialog::FillCategories(const wxString& value)
{
    std::set<std::wstring> categories;
    if (m_signatures)
        for (const auto& rule : m_signatures->GetRules())
            if (!rule->category.empty())
                categories.insert(rule->category);
    for (const std::wstring& category : categories)
        m_category->Append(wxString(category));
    m_category->SetValue(value);
}

// A current file inside the user path is kept. Otherwise the first Yara file of the user is
// proposed, and if there is none, the current file again. Without an environment or signatures the
// choice cannot be made, and the current file stays.
wxString NewYaraDialog::InitialFile(const wxString& currentFile, const zefra::AnalysisEnvironment* environment,
                                    const zefra::Signatures* signatures)
{
    if (!environment || !signatures || environment->IsInUserPath(ToPath(currentFile)))
        return currentFile;
    const std::filesystem::path first = signatures->GetFirstUserYaraFile();
    return first.empty() ? currentFile : FromPath(first);
}

// Returns the first problem found, or an empty string when the rule can be created. The name is
// tested before the tag, so with both invalid only the name is reported until it is corrected.
wxString NewYaraDialog::CreateProblem(const wxString& name, const wxString& tag)
{
    if (const std::string problem = zefra::YaraIdentifierProblem(name.utf8_string()); !problem.empty())
        return "Not a valid rule name: " + wxString::FromUTF8(problem) + ".";
    // The tag is optional: an empty one passes, while an empty name still goes to the identifier
    // check above.
    if (tag.empty())
        return wxString();
    if (const std::string problem = zefra::YaraIdentifierProblem(tag.utf8_string()); !problem.empty())
        return "Not a valid rule tag: " + wxString::FromUTF8(problem) + ".";
    return wxString();
}

// The tag is first reduced to a category, so different tags can share one icon. A category without
// a case here gives an empty name, which FillTags shows as no icon.
wxString NewYaraDialog::TagArtId(const wxString& tag)
{
    switch (zefra::ScanRule::Tag2Category(tag.utf8_string())) {
    case zefra::ScanRule::ODD: return "wxART_ANOMALY_UNCOMMON";
    case zefra::ScanRule::SUSPICIOUS: return "wxART_ANOMALY_SUSPICIOUS";
    case zefra::ScanRule::TOOL: return "wxART_ANOMALY_WEIRD";
    case zefra::ScanRule::MALICIOUS: return "wxART_ANOMALY_ERROR";
    default: return wxString();
    }
}

wxString NewYaraDialog::GetFilePath() const { return m_file->GetPath(); }
wxString NewYaraDialog::GetRuleName() const { return m_name->GetValue(); }
wxString NewYaraDialog::GetAuthor() const { return m_author->GetValue(); }
wxString NewYaraDialog::GetTag() const { return m_tag->GetValue(); }
wxString NewYaraDialog::GetCategory() const { return m_category->GetValue(); }
wxString NewYaraDialog::GetDescription() const { return m_description->GetValue(); }
int NewYaraDialog::GetReliability() const { return m_reliability->GetValue(); }
// No selection is -1, which the lower bound turns into 0, giving "WHITE"; OnCreate stores the
// position with the same bound.
wxString NewYaraDialog::GetTlp() const { return kTlpLevels[std::max(m_tlp->GetSelection(), 0)]; }

void NewYaraDialog::OnRuleNameChanged(wxCommandEvent&)
{
    const wxString problem = CreateProblem(GetRuleName(), GetTag());
    m_create->Enable(problem.empty());
    // A layout is needed only when the message changes, so most typing within a valid name leaves
    // the window alone.
    if (m_hint->GetLabel() != problem) {
        m_hint->SetLabel(problem);
        Layout();
    }
}

void NewYaraDialog::OnCreate(wxCommandEvent&)
{
    // Checked again before anything is stored: with an invalid name or tag the dialog stays open
    // and the cache keeps its old values.
    if (!CreateProblem(GetRuleName(), GetTag()).empty())
        return;
    newrule::WriteLastAuthor(m_cache, GetAuthor());
    // These keys are the ones CreateRows reads. The file, name, description and reliability are
    // not stored.
    if (m_cache) {
        m_cache->Write("GUI/Yara/LastCategory", GetCategory());
        m_cache->Write("GUI/Yara/LastTag", GetTag());
        m_cache->Write("GUI/Yara/LastTlp", long(std::max(m_tlp->GetSelection(), 0)));
    }
    EndModal(wxID_OK);
}
