// A rule view (Yara or capa) in a window of its own, for the window tests: a
// folder of this process with a data and a user data folder (the user's rule
// files in "user/signatures" or "user/capa", the project's data files of that
// folder in "data/..."), an analysis of some bytes whose environment points
// there, and a workspace (RecordingPanel) in a frame that shows the view.
#pragma once

#include "engine/core/analysis.h"
#include "engine/core/environment.h"
#include "engine/capa/capa.h"
#include "engine/core/file.h"
#include "engine/signatures/signatures.h"
#include "gui/views/capaview.h"
#include "gui/views/sigview.h"
#include "tests/support/buildpaths.h"
#include "tests/support/guitest.h"
#include "tests/support/recordingpanel.h"
#include "tests/support/testapp.h"

#include <unistd.h>
#include <wx/frame.h>
#include <wx/sizer.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace testsupport {

/// A folder of this process, removed at the end: "data/<rules>" holds the
/// project's data files of that rule folder (and no shipped rules, so that
/// only the test's rules are scanned), "user/<rules>" the user's rule files.
class RulesFolder
{
public:
    /// `rules` names the rule folder ("signatures", "capa"); `dataFiles` the
    /// project's files of data/<rules> copied into it.
    RulesFolder(const std::string& rules, const std::vector<std::string>& dataFiles)
        : m_rules(rules)
    {
        namespace fs = std::filesystem;
        static std::atomic<int> counter{0};
        m_path = fs::temp_directory_path() /
                 ("quorix-" + rules + "view-" + std::to_string(getpid()) + "-" + std::to_string(counter++));
        fs::remove_all(m_path);
        fs::create_directories(m_path / "data" / rules);
        fs::create_directories(m_path / "user" / rules);
        for (const std::string& name : dataFiles) {
            const fs::path source = fs::path(buildpaths::SourceDir()) / "data" / rules / name;
            std::error_code ec;
            if (fs::exists(source, ec))
                fs::copy_file(source, m_path / "data" / rules / name, ec);
        }
    }
    ~RulesFolder()
    {
        std::error_code ec;
        std::filesystem::permissions(m_path, std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ec);
        std::filesystem::remove_all(m_path, ec);
    }
    RulesFolder(const RulesFolder&) = delete;
    RulesFolder& operator=(const RulesFolder&) = delete;

    const std::filesystem::path& Path() const { return m_path; }
    /// The user's rule folder and the data folder's.
    std::filesystem::path UserRules() const { return m_path / "user" / m_rules; }
    std::filesystem::path DataRules() const { return m_path / "data" / m_rules; }
    /// Writes `text` to `relative` (under the folder), making its folders.
    std::filesystem::path Write(const std::filesystem::path& relative, const std::string& text) const
    {
        const std::filesystem::path path = m_path / relative;
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
        return path;
    }
    std::shared_ptr<zefra::AnalysisEnvironment> Environment() const
    {
        return std::make_shared<zefra::AnalysisEnvironment>("", m_path / "data", m_path / "user", "", "", "");
    }

private:
    std::string m_rules;
    std::filesystem::path m_path;
};

/// The Yara view's folder: the template in "data/signatures", the user's
/// rule files in "user/signatures".
class YaraRulesFolder : public RulesFolder
{
public:
    YaraRulesFolder()
        : RulesFolder("signatures", {"new_yara_rule.tpl"})
    {
    }
    std::filesystem::path UserSignatures() const { return UserRules(); }
    /// Copies an index file of the public rule collection and the folders
    /// it includes into the user's signatures; false when the collection is
    /// not there.
    bool CopyCollection(const std::string& index, const std::vector<std::string>& folders) const
    {
        namespace fs = std::filesystem;
        const fs::path source = buildpaths::SharedData("yara-rules");
        if (!fs::exists(source / index))
            return false;
        fs::copy_file(source / index, UserSignatures() / index, fs::copy_options::overwrite_existing);
        for (const std::string& folder : folders)
            fs::copy(source / folder, UserSignatures() / folder,
                     fs::copy_options::recursive | fs::copy_options::overwrite_existing);
        return true;
    }
};

/// A frame with a workspace on an analysis of `file`, whose environment is
/// the folder's, showing the workspace's view `viewId`. Run() runs the
/// analysis on the test's thread and delivers its events; the program's job
/// runner serves the view's own rescans (the test application's threads
/// start).
class RuleViewWindow
{
public:
    RuleViewWindow(int viewId, const RulesFolder& folder, std::shared_ptr<zefra::File> file,
                   wxSize size = wxSize(1400, 900))
    {
        GetTestApp().EnsureMainWindow();
        m_analysis = std::make_shared<zefra::Analysis>(std::move(file), folder.Environment());
        m_frame = new wxFrame(nullptr, wxID_ANY, "rules", wxPoint(0, 0), size);
        m_frame->SetSizer(new wxBoxSizer(wxVERTICAL));
        m_panel = new RecordingPanel(m_analysis, m_frame);
        m_frame->GetSizer()->Add(m_panel, 1, wxEXPAND);
        m_frame->Show();
        // The workspace makes only the views it is asked for.
        m_panel->CreateViews({viewId});
        m_panel->SwitchView(viewId, false, true);
        m_frame->Layout();
        GetTestApp().Bind(EVT_ANALYSIS_FINISHED, &RuleViewWindow::OnFinished, this, m_analysis->GetId());
        guitest::Flush();
    }
    ~RuleViewWindow()
    {
        guitest::WaitFor([&] { return !m_analysis->IsRunning(); }, std::chrono::seconds(60));
        GetTestApp().Unbind(EVT_ANALYSIS_FINISHED, &RuleViewWindow::OnFinished, this, m_analysis->GetId());
        m_frame->Destroy();
        guitest::Flush();
    }
    RuleViewWindow(const RuleViewWindow&) = delete;
    RuleViewWindow& operator=(const RuleViewWindow&) = delete;

    /// Runs the analysis here and delivers its events to the view.
    void Run()
    {
        m_analysis->Run();
        guitest::Flush();
    }
    /// Waits until a run on the job runner (a rescan) has finished and its
    /// events were delivered; false when none ended in time.
    bool WaitForRescan(std::chrono::milliseconds timeout = std::chrono::seconds(60))
    {
        return WaitForRunsAfter(m_finished, timeout);
    }
    /// The runs finished so far. A rescan of a small file may end while the
    /// click that started it is still being delivered: count before it, and
    /// wait with WaitForRunsAfter.
    int GetFinishedRuns() const { return m_finished; }
    /// Waits until more than `runs` runs have finished and none goes on.
    bool WaitForRunsAfter(int runs, std::chrono::milliseconds timeout = std::chrono::seconds(60))
    {
        return guitest::WaitFor([&] { return m_finished > runs && !m_analysis->IsRunning(); }, timeout);
    }

    RecordingPanel* Panel() const { return m_panel; }
    wxFrame* Frame() const { return m_frame; }
    const std::shared_ptr<zefra::Analysis>& Analysis() const { return m_analysis; }

private:
    void OnFinished(AnalysisEvent& event)
    {
        event.Skip();
        ++m_finished;
    }

    std::shared_ptr<zefra::Analysis> m_analysis;
    wxFrame* m_frame = nullptr;
    RecordingPanel* m_panel = nullptr;
    int m_finished = 0;
};

/// The Yara view in its window.
class YaraViewWindow : public RuleViewWindow
{
public:
    YaraViewWindow(const YaraRulesFolder& folder, std::shared_ptr<zefra::File> file, wxSize size = wxSize(1400, 900))
        : RuleViewWindow(VIEW_YARA, folder, std::move(file), size)
    {
    }
    /// On bytes held in memory, named "yara.bin".
    YaraViewWindow(const YaraRulesFolder& folder, std::vector<std::uint8_t> bytes, wxSize size = wxSize(1400, 900))
        : YaraViewWindow(folder, std::make_shared<zefra::FileBuffer>(std::move(bytes), L"yara.bin", L""), size)
    {
    }
    SignatureView* View() const { return dynamic_cast<SignatureView*>(Panel()->GetView(VIEW_YARA)); }
};

/// The capa view's folder: the template and the ATT&CK and MBC lists in
/// "data/capa", the user's rule files in "user/capa".
class CapaRulesFolder : public RulesFolder
{
public:
    CapaRulesFolder()
        : RulesFolder("capa", {"new_capa_rule.tpl", "attack.txt", "mbc.txt"})
    {
    }
    /// Copies the public rule collection (every rule file, keeping its
    /// folders) into `target` (the user's rules by default); false when the
    /// collection is not there.
    bool CopyCollection(std::filesystem::path target = {}) const
    {
        namespace fs = std::filesystem;
        const fs::path source = buildpaths::SharedData("capa-rules");
        if (!fs::exists(source))
            return false;
        if (target.empty())
            target = UserRules();
        for (const auto& entry : fs::recursive_directory_iterator(source)) {
            const fs::path extension = entry.path().extension();
            if (!entry.is_regular_file() || (extension != ".yml" && extension != ".yaml"))
                continue;
            const fs::path to = target / fs::relative(entry.path(), source);
            fs::create_directories(to.parent_path());
            fs::copy_file(entry.path(), to, fs::copy_options::overwrite_existing);
        }
        return true;
    }
};

/// The capa view in its window. RunCapa() starts a capa scan as the
/// workspace does and waits for it.
class CapaViewWindow : public RuleViewWindow
{
public:
    CapaViewWindow(const CapaRulesFolder& folder, std::shared_ptr<zefra::File> file, wxSize size = wxSize(1400, 900))
        : RuleViewWindow(VIEW_CAPA, folder, std::move(file), size)
    {
    }
    /// Scans with the capa rules on the job runner (the workspace's own
    /// command) and waits for the results; false when the scan did not end.
    bool RunCapa()
    {
        const int runs = GetFinishedRuns();
        return Panel()->RunCapa() && WaitForRunsAfter(runs);
    }
    CapaView* View() const { return dynamic_cast<CapaView*>(Panel()->GetView(VIEW_CAPA)); }
};

} // namespace testsupport
