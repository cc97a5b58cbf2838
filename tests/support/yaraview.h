// The Yara view in a window of its own, for the window tests: a folder of
// this process with a data and a user data folder (the user's rule files in
// "user/signatures", the project's rule template in "data/signatures"), an
// analysis of some bytes whose environment points there, and a workspace
// (RecordingPanel) in a frame that shows its Yara view.
#pragma once

#include "engine/core/analysis.h"
#include "engine/core/environment.h"
#include "engine/core/file.h"
#include "engine/signatures/signatures.h"
#include "gui/views/sigview.h"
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

/// A folder of this process, removed at the end: "data/signatures" holds the
/// project's rule template (and no shipped rules, so that only the test's
/// rules are scanned), "user/signatures" the user's rule files.
class YaraRulesFolder
{
public:
    YaraRulesFolder()
    {
        namespace fs = std::filesystem;
        static std::atomic<int> counter{0};
        m_path = fs::temp_directory_path() /
                 ("quorix-yaraview-" + std::to_string(getpid()) + "-" + std::to_string(counter++));
        fs::remove_all(m_path);
        fs::create_directories(m_path / "data/signatures");
        fs::create_directories(m_path / "user/signatures");
        const fs::path tpl = fs::path(QUORIX_SOURCE_DIR) / "data/signatures/new_yara_rule.tpl";
        std::error_code ec;
        if (fs::exists(tpl, ec))
            fs::copy_file(tpl, m_path / "data/signatures/new_yara_rule.tpl", ec);
    }
    ~YaraRulesFolder()
    {
        std::error_code ec;
        std::filesystem::permissions(m_path, std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ec);
        std::filesystem::remove_all(m_path, ec);
    }
    YaraRulesFolder(const YaraRulesFolder&) = delete;
    YaraRulesFolder& operator=(const YaraRulesFolder&) = delete;

    const std::filesystem::path& Path() const { return m_path; }
    std::filesystem::path UserSignatures() const { return m_path / "user/signatures"; }
    /// Writes `text` to `relative` (under the folder), making its folders.
    std::filesystem::path Write(const std::filesystem::path& relative, const std::string& text) const
    {
        const std::filesystem::path path = m_path / relative;
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
        return path;
    }
    /// Copies an index file of the public rule collection and the folders
    /// it includes into the user's signatures; false when the collection is
    /// not there.
    bool CopyCollection(const std::string& index, const std::vector<std::string>& folders) const
    {
        namespace fs = std::filesystem;
        const fs::path source = "/work/shared/data/yara-rules";
        if (!fs::exists(source / index))
            return false;
        fs::copy_file(source / index, UserSignatures() / index, fs::copy_options::overwrite_existing);
        for (const std::string& folder : folders)
            fs::copy(source / folder, UserSignatures() / folder,
                     fs::copy_options::recursive | fs::copy_options::overwrite_existing);
        return true;
    }
    std::shared_ptr<zefra::AnalysisEnvironment> Environment() const
    {
        return std::make_shared<zefra::AnalysisEnvironment>("", m_path / "data", m_path / "user", "", "", "");
    }

private:
    std::filesystem::path m_path;
};

/// A frame with a workspace on an analysis of `file`, whose environment is
/// the folder's, showing the workspace's Yara view. Run() runs the analysis
/// on the test's thread and delivers its events; the program's job runner
/// serves the view's own rescans (the test application's threads start).
class YaraViewWindow
{
public:
    YaraViewWindow(const YaraRulesFolder& folder, std::shared_ptr<zefra::File> file, wxSize size = wxSize(1400, 900))
    {
        GetTestApp().EnsureMainWindow();
        m_analysis = std::make_shared<zefra::Analysis>(std::move(file), folder.Environment());
        m_frame = new wxFrame(nullptr, wxID_ANY, "yara", wxPoint(0, 0), size);
        m_frame->SetSizer(new wxBoxSizer(wxVERTICAL));
        m_panel = new RecordingPanel(m_analysis, m_frame);
        m_frame->GetSizer()->Add(m_panel, 1, wxEXPAND);
        m_frame->Show();
        m_panel->CreateViews({VIEW_YARA});
        m_panel->SwitchView(VIEW_YARA, false, true);
        m_frame->Layout();
        GetTestApp().Bind(EVT_ANALYSIS_FINISHED, &YaraViewWindow::OnFinished, this, m_analysis->GetId());
        guitest::Flush();
    }
    /// On bytes held in memory, named "yara.bin".
    YaraViewWindow(const YaraRulesFolder& folder, std::vector<std::uint8_t> bytes, wxSize size = wxSize(1400, 900))
        : YaraViewWindow(folder, std::make_shared<zefra::FileBuffer>(std::move(bytes), L"yara.bin", L""), size)
    {
    }
    ~YaraViewWindow()
    {
        guitest::WaitFor([&] { return !m_analysis->IsRunning(); }, std::chrono::seconds(60));
        GetTestApp().Unbind(EVT_ANALYSIS_FINISHED, &YaraViewWindow::OnFinished, this, m_analysis->GetId());
        m_frame->Destroy();
        guitest::Flush();
    }
    YaraViewWindow(const YaraViewWindow&) = delete;
    YaraViewWindow& operator=(const YaraViewWindow&) = delete;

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
        const int before = m_finished;
        return guitest::WaitFor([&] { return m_finished > before && !m_analysis->IsRunning(); }, timeout);
    }

    SignatureView* View() const { return dynamic_cast<SignatureView*>(m_panel->GetView(VIEW_YARA)); }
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

} // namespace testsupport
