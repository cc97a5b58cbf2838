// Right-click commands on rules and searches: a Yara or capa rule's matches
// searched in the file, one Yara rule scanned for in the files of a folder,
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
#include "engine/signatures/signatures.h"
#include "gui/app/configstore.h"
#include "gui/app/disasmapp.h"
#include "gui/app/mainframe.h"
#include "gui/app/settingsread.h"
#include "gui/dialogs/rulescandialog.h"
#include "gui/views/capaview.h"
#include "gui/views/sigview.h"
#include "gui/workspace/clientdata.h"

#include <wx/dirdlg.h>
#include <wx/msgdlg.h>
#include <wx/progdlg.h>

#include <atomic>
#include <chrono>
#include <future>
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
    const auto signatures =
        analysis.HasAnnotation(zefra::Signatures::tag)
            ? std::dynamic_pointer_cast<const zefra::Signatures>(analysis.GetAnnotation(zefra::Signatures::tag))
            : nullptr;
    const zefra::ScanRule* rule = signatures ? signatures->GetRule(identifier) : nullptr;
    if (!rule)
        wxMessageBox(wxString::Format("The last Yara scan has no rule %s", wxString::FromUTF8(identifier)), "Message",
                     wxOK, parent);
    return {signatures, rule};
}

} // namespace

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

std::vector<zefra::RuleFileResult> ProjectPanel::ScanFolderWithRule(const std::string& identifier,
                                                                    const std::filesystem::path& folder,
                                                                    bool partial)
{
    wxWindow* top = wxGetTopLevelParent(this);
    const auto [signatures, rule] = FindScannedRule(*m_analysis, identifier, top);
    if (!rule)
        return {};
    const wxString name = wxString::FromUTF8(rule->GetName());
    const wxString folderText = wxString::FromUTF8(folder.string());

    // The worker holds the rules (its own handle) and reports through these
    // counters; the dialog's Cancel asks it to stop after the file at hand.
    struct Progress
    {
        std::atomic<std::size_t> done{0};
        std::atomic<std::size_t> total{0};
        std::atomic<bool> stop{false};
    };
    auto progress = std::make_shared<Progress>();
    auto work = std::async(std::launch::async, [signatures, rule, folder, partial, progress,
                                                timeout = zefra::Signatures::GetTimeout(*m_analysis)] {
        return signatures->ScanFolder(*rule, folder, partial, timeout, [&](std::size_t done, std::size_t total) {
            progress->done = done;
            progress->total = total;
            return !progress->stop;
        });
    });
    {
        constexpr int kSteps = 1000;
        wxProgressDialog dialog("Scanning files", wxString::Format("Listing the files of %s ...", folderText), kSteps,
                                top, wxPD_APP_MODAL | wxPD_CAN_ABORT | wxPD_ELAPSED_TIME | wxPD_AUTO_HIDE);
        while (work.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
            const std::size_t total = progress->total;
            const std::size_t done = std::min<std::size_t>(progress->done, total);
            const bool goOn =
                total == 0 ? dialog.Pulse()
                           : dialog.Update(static_cast<int>(done * (kSteps - 1) / total),
                                           wxString::Format("Scanning file %zu of %zu ...", done + 1, total));
            if (!goOn)
                progress->stop = true;
        }
    }
    std::vector<zefra::RuleFileResult> found;
    try {
        found = work.get();
    } catch (const std::exception& e) {
        wxMessageBox(wxString::FromUTF8(e.what()), wxString::Format("Could not scan %s", folderText), wxOK | wxCENTRE,
                     top);
        return {};
    }

    std::size_t matched = 0, partly = 0, failed = 0;
    for (const auto& entry : found)
        ++(!entry.error.empty() ? failed : entry.matched ? matched : partly);
    const std::size_t scanned = progress->done, total = progress->total;
    wxString summary = wxString::Format("%zu of %zu files in %s match", matched, scanned, folderText);
    if (partial)
        summary += wxString::Format(", %zu in part", partly);
    if (failed)
        summary += wxString::Format("; %zu could not be scanned", failed);
    if (total == 0 && progress->stop)
        summary += " (stopped while listing the files)";
    else if (scanned < total)
        summary += wxString::Format(" (stopped after %zu of %zu files)", scanned, total);
    wxLogStatus("%s", summary);

    RuleScanDialog results(top, name, summary, found, folder);
    if (results.ShowModal() == wxID_OPEN) {
        if (MainFrame* window = m_app ? m_app->GetWindow() : nullptr)
            window->OpenFiles(wxString::FromUTF8(results.GetChosenFile().string()), wxString(), true);
    }
    return found;
}

void ProjectPanel::OnContextSearchString(wxCommandEvent& event)
{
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
    if (note && note->GetAnnotation() && note->GetAnnotation()->GetTag() == zefra::Selected::tag && note->GetNote() &&
        typeid(*note->GetNote()) == typeid(zefra::LocalizedNote))
        range = m_analysis->GetOrCreate<zefra::Selected>()->GetLastSelection();
    const std::uint64_t size = range.GetSize();
    const std::uint64_t offset = m_analysis->GetMapping()->Ea2Off(range.GetStart());
    if (offset == zefra::kNoAddress) {
        wxMessageBox("Cannot convert address to file offset", "Message", wxOK, wxGetTopLevelParent(this));
        return;
    }
    const auto file = m_analysis->GetFile();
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
