// Right-click commands on rules and searches: a Yara or capa rule's matches
// searched in the file, one Yara rule searched for in the sample collections,
// and the find dialog opened on a string's text or on a range's bytes (with
// the selection's nibble mask).
#include "gui/workspace/projectpanel.h"

#include "engine/capa/capa.h"
#include "engine/core/analysis.h"
#include "engine/core/file.h"
#include "engine/core/mapping.h"
#include "engine/core/selection.h"
#include "engine/data/components.h"
#include "engine/data/search.h"
#include "engine/lookup/lookup.h"
#include "engine/signatures/signatures.h"
#include "gui/app/configstore.h"
#include "gui/app/disasmapp.h"
#include "gui/app/mainframe.h"
#include "gui/app/settingsread.h"
#include "gui/views/capaview.h"
#include "gui/views/sigview.h"
#include "gui/workspace/clientdata.h"

#include <wx/dirdlg.h>
#include <wx/msgdlg.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <typeinfo>

namespace {

// The find dialog's pages.
constexpr int kRawBytesPage = 0;
constexpr int kTextPage = 2;

// The rule of that identifier in the last Yara scan, with the scan that
// holds it; a message box says so when there is none.
std::pair<std::shared_ptr<const zefra::Signatures>, const zefra::ScanRule*>
FindScannedRule(zefra::Analysis& analysis, const std::string& identifier, wxWindow* parent)
{
    // A missing annotation and one of another type both end as a null pointer, so the lookup below
    // handles a file never scanned and an unknown identifier in the same way.
    const auto signatures =
        analysis.HasAnnotation(zefra::Signatures::tag)
            ? std::dynamic_pointer_cast<const zefra::Signatures>(analysis.GetAnnotation(zefra::Signatures::tag))
            : nullptr;
    const zefra::ScanRule* rule = signatures ? signatures->GetRule(identifier) : nullptr;
    if (!rule)
        wxMessageBox(wxString::Format("The last Yara scan has no rule %s", wxString::FromUTF8(identifier)), "Message",
                     wxOK, parent);
    // The shared pointer travels with the raw rule pointer so that the scan holding the rule stays
    // alive while the caller uses it. Without a match the first member may still be set, so
    // callers test the second.
    return {signatures, rule};
}

// The local corpora of the preferences: name and folder, in the file's order.
std::vector<std::pair<wxString, wxString>> ConfiguredCorpora(ConfigStore* config)
{
    std::vector<std::pair<wxString, wxString>> corpora;
    if (!config)
        return corpora;
    // ResolveKey supplies the group that is actually read. A null config or an absent group gives
    // an empty list, not an error.
    const wxString group = config->ResolveKey("/Corpus");
    if (!config->HasGroup(group))
        return corpora;
    // Entry enumeration works on the config's current path, which other users of the same object
    // share. The path is therefore moved to the group for the loop and put back before returning;
    // an early return in between would leave later relative reads pointing at the corpora.
    const wxString previous = config->GetPath();
    config->SetPath(group);
    wxString entry;
    long cookie = 0;
    for (bool more = config->GetFirstEntry(entry, cookie); more; more = config->GetNextEntry(entry, cookie)) {
        const wxString path = config->Read(entry, wxString());
        // An entry with an empty folder is skipped, so each pair returned has a path to scan.
        if (!path.empty())
            corpora.emplace_back(entry, path);
    }
    config->SetPath(previous);
    return corpora;
}

// The files of the workspaces open in `window` other than `self`, once each.
void CollectProjectFiles(wxWindow* window, const ProjectPanel* self, std::vector<std::filesystem::path>& files)
{
    // Walks the window tree depth first and keeps descending below a matching panel too, so panels
    // are found however deeply they are nested.
    for (wxWindow* child : window->GetChildren()) {
        if (const auto* panel = dynamic_cast<const ProjectPanel*>(child); panel && panel != self) {
            const auto analysis = panel->GetAnalysis();
            const auto file = analysis ? analysis->GetFile() : nullptr;
            if (file && !file->GetPath().empty()) {
                const std::filesystem::path path(file->GetPath());
                // Duplicates are found by comparing paths as written, without asking the file
                // system. Two spellings of one file, such as a/b and a/./b, would both be kept.
                if (std::find(files.begin(), files.end(), path) == files.end())
                    files.push_back(path);
            }
        }
        CollectProjectFiles(child, self, files);
    }
}

std::vector<std::filesystem::path> OtherProjectFiles(wxWindow* top, const ProjectPanel* self)
{
    std::vector<std::filesystem::path> files;
    if (top)
        CollectProjectFiles(top, self, files);
    return files;
}

} // namespace

// Switches to the Yara view before looking the rule up, so the view is shown even when its current
// scan has no rule of that name; the editor is then left as it was.
void ProjectPanel::OnContextOpenYaraRule(wxCommandEvent& event)
{
    const auto* data = GetMenuClientData<wxStringClientData>(event);
    if (!data)
        return;
    SwitchView(VIEW_YARA, true, true);
    SignatureView* view = GetYaraView();
    const zefra::ScanRule* rule =
        view && view->GetSignatures() ? view->GetSignatures()->GetRule(data->GetData().utf8_string()) : nullptr;
    if (rule)
        view->ShowRuleInEditor(*rule);
}

// Creates the capa view on first use. The result is null if the view still doesn't exist or has
// another type, so callers check it.
CapaView* ProjectPanel::GetCapaView()
{
    if (!GetView(VIEW_CAPA))
        CreateViews({VIEW_CAPA});
    return dynamic_cast<CapaView*>(GetView(VIEW_CAPA));
}

void ProjectPanel::OnContextOpenCapaRule(wxCommandEvent& event)
{
    const auto* data = GetMenuClientData<wxStringClientData>(event);
    if (!data)
        return;
    CapaView* view = GetCapaView();
    SwitchView(VIEW_CAPA, true, true);
    if (const zefra::capa::RuleEvaluation* rule = view ? view->FindRule(data->GetData().utf8_string()) : nullptr)
        view->ShowRuleInEditor(*rule);
}

// Takes a factory instead of a finished pattern so that the pattern is built inside the try block:
// a syntax error thrown while building it or while registering the search ends in the same message
// box, and no analysis is started. The factory is called before this method returns, which is why
// callers can capture their locals by reference.
void ProjectPanel::SearchRuleMatches(const std::function<std::shared_ptr<zefra::FindPattern>()>& makePattern)
{
    try {
        m_analysis->SearchInFile(makePattern());
    } catch (const zefra::InvalidPatternSyntax& e) {
        wxMessageBox(wxString::FromUTF8(e.what()), "Message", wxOK, wxGetTopLevelParent(this));
        return;
    }
    if (m_app)
        m_app->RunAnalysis(m_analysis, false);
}

void ProjectPanel::OnContextFindYaraMatches(wxCommandEvent& event)
{
    const auto* data = GetMenuClientData<wxStringClientData>(event);
    if (!data)
        return;
    const std::string identifier = data->GetData().utf8_string();
    SearchRuleMatches([&] { return std::make_shared<zefra::YaraPattern>(identifier, true); });
}

void ProjectPanel::OnContextFindCapaMatches(wxCommandEvent& event)
{
    const auto* data = GetMenuClientData<wxStringClientData>(event);
    if (!data)
        return;
    const std::string name = data->GetData().utf8_string();
    SearchRuleMatches([&] { return std::make_shared<zefra::CapaPattern>(name); });
}

void ProjectPanel::OnContextScanOtherFiles(wxCommandEvent& event)
{
    ScanOtherFiles(event, false);
}

void ProjectPanel::OnContextScanOtherFilesPartial(wxCommandEvent& event)
{
    ScanOtherFiles(event, true);
}

// Looks the rule up before showing the folder dialog, so nobody picks a folder for a rule that
// can't be used. Only the rule's presence matters here; ScanFolderWithRule does its own lookup and
// keeps the scan alive while it reads the rule.
void ProjectPanel::ScanOtherFiles(wxCommandEvent& event, bool partial)
{
    const auto* data = GetMenuClientData<wxStringClientData>(event);
    if (!data || !FindScannedRule(*m_analysis, data->GetData().utf8_string(), wxGetTopLevelParent(this)).second)
        return;
    const wxString start = ReadText(m_app ? m_app->GetCache() : nullptr, "LastCwd", GetDefaultDirectory());
    wxDirDialog dialog(this, wxString::Format("Scan the files of a folder with Yara rule %s", data->GetData()),
                       start, wxDD_DEFAULT_STYLE | wxDD_DIR_MUST_EXIST, wxDefaultPosition, wxDefaultSize, "wxDirCtrl");
    if (dialog.ShowModal() != wxID_OK)
        return;
    ScanFolderWithRule(data->GetData().utf8_string(), std::filesystem::path(dialog.GetPath().utf8_string()),
                       partial);
}

// Returns true once the query is attached to the analysis, and false after a running analysis, an
// unknown rule or an unreadable rule file. True doesn't mean the scan has finished, nor that it
// was started when there is no application object.
bool ProjectPanel::ScanFolderWithRule(const std::string& identifier, const std::filesystem::path& folder, bool partial)
{
    wxWindow* top = wxGetTopLevelParent(this);
    if (WarnIfAnalysisRunning())
        return false;
    // The name signatures is not read again, but it owns the scan that rule points into and must
    // live as long as rule is used.
    const auto [signatures, rule] = FindScannedRule(*m_analysis, identifier, top);
    if (!rule)
        return false;

    zefra::CorpusQuery query;
    {
        std::ifstream source(rule->file, std::ios::binary);
        std::ostringstream text;
        text << source.rdbuf();
        // Streaming from rdbuf bypasses the state of source, so that state only tells whether the
        // file opened. Testing the text for emptiness covers an empty file and a read that yields
        // nothing.
        if (!source || text.str().empty()) {
            wxMessageBox(wxString::Format("Could not read the Yara rule file %s", wxString(rule->file.native())),
                         "Message", wxOK | wxCENTRE, top);
            return false;
        }
        query.ruleSource = text.str();
    }
    // The source above is the whole rule file, which may hold several rules, so the id is needed
    // to tell which one is meant.
    query.rule = rule->id;
    query.partial = partial;
    // The chosen folder comes first, labelled with its last component. A trailing separator makes
    // filename() empty, so for /samples/set/ the label set comes from the parent path.
    query.corpora.emplace_back(folder.filename().empty() ? folder.parent_path().filename().wstring()
                                                         : folder.filename().wstring(),
                               folder);
    for (const auto& [name, path] : ConfiguredCorpora(m_app ? m_app->GetConfig() : nullptr))
        query.corpora.emplace_back(name.ToStdWstring(), std::filesystem::path(path.utf8_string()));
    for (const std::filesystem::path& path : OtherProjectFiles(top, this))
        query.projects.push_back(path);
    wxConfigBase* config = m_app ? m_app->GetConfig() : nullptr;
    query.external = true;
    query.sslVerify = ReadBool(config, "Intelligence/SslVerify", true);
    query.timeoutSeconds = int(ReadLong(config, "Intelligence/Timeout", 20));

    SetupIntelligenceServices();
    m_analysis->Annotate(std::make_shared<zefra::CorpusMatches>(*m_analysis, std::move(query)), true);
    if (m_app)
        m_app->RunAnalysis(m_analysis, false);
    return true;
}

void ProjectPanel::OnContextSearchString(wxCommandEvent& event)
{
    // Note data is tried first and ends the command even if the note isn't a string; plain text
    // data is the fallback.
    if (const auto* data = GetMenuClientData<NoteClientData>(event)) {
        if (const auto* string = dynamic_cast<const zefra::String*>(data->GetNote()))
            Find(wxString(string->GetText()), kTextPage);
        return;
    }
    if (const auto* data = GetMenuClientData<wxStringClientData>(event))
        Find(data->GetData(), kTextPage);
}

void ProjectPanel::OnContextSearchSelection(wxCommandEvent& event)
{
    const auto* data = GetMenuClientData<RangeClientData>(event);
    if (!data)
        return;
    // Every byte whole, unless the element is the selection: then its own
    // bounds and nibble mask.
    zefra::SelectedRange range(data->GetAddress(), data->GetAddress() + data->GetSize());
    const auto* note = dynamic_cast<const NoteClientData*>(data);
    // The exact typeid comparison leaves out classes derived from LocalizedNote, which a
    // dynamic_cast would accept. The null test on the note must come before it, since typeid of a
    // dereferenced null pointer throws.
    if (note && note->GetAnnotation() && note->GetAnnotation()->GetTag() == zefra::Selected::tag && note->GetNote() &&
        typeid(*note->GetNote()) == typeid(zefra::LocalizedNote))
        range = m_analysis->GetOrCreate<zefra::Selected>()->GetLastSelection();
    // Taken after the range may have been replaced by the selection, so size, offset and mask all
    // describe the same range.
    const std::uint64_t size = range.GetSize();
    const std::uint64_t offset = m_analysis->GetMapping()->Ea2Off(range.GetStart());
    if (offset == zefra::kNoAddress) {
        wxMessageBox("Cannot convert address to file offset", "Message", wxOK, wxGetTopLevelParent(this));
        return;
    }
    const auto file = m_analysis->GetFile();
    // An empty range is never read and ends in the message below, just like a failed read.
    const std::uint8_t* bytes = file && size ? file->Read(offset, size) : nullptr;
    if (!bytes) {
        wxMessageBox("Cannot read file content at address", "Message", wxOK, wxGetTopLevelParent(this));
        return;
    }
    static const char digits[] = "0123456789ABCDEF";
    std::string pattern;
    pattern.reserve(std::size_t(size) * 2);
    for (std::uint64_t i = 0; i < size; ++i) {
        const std::uint8_t byte = bytes[i];
        switch (range.GetMask(range.GetStart() + i)) {
        case zefra::MASK_EXCLUDED:
            pattern += "??";
            break;
        case zefra::MASK_LOW:
            pattern += '?';
            pattern += digits[byte & 0xF];
            break;
        case zefra::MASK_HIGH:
            pattern += digits[byte >> 4];
            pattern += '?';
            break;
        default:
            pattern += digits[byte >> 4];
            pattern += digits[byte & 0xF];
            break;
        }
    }
    Find(wxString::FromAscii(pattern.c_str()), kRawBytesPage);
}
