// The lookup commands from the keyboard, against a lookup service the test
// runs on 127.0.0.1: Ctrl+I asks the configured intelligence services about
// the file and shows their answers; Ctrl+K asks the similarity service at
// the configured end point about the file's functions and strings. Both
// refuse while the analysis runs. A hash typed in "Open path/url/hash"
// fetches the sample from the configured service.
#include "engine/core/analysis.h"
#include "engine/core/environment.h"
#include "engine/core/file.h"
#include "engine/lookup/lookup.h"
#include "gui/app/configstore.h"
#include "gui/app/intelligenceservices.h"
#include "gui/app/pymodule.h"
#include "gui/dialogs/downloaddialog.h"
#include "gui/toolkit/wraptext.h"
#include "gui/views/view.h"
#include "gui/window/disasmwin.h"
#include "gui/workspace/projectpanel.h"
#include "tests/support/buildpaths.h"
#include "tests/support/dialoginput.h"
#include "tests/support/guitest.h"
#include "tests/support/heldrun.h"
#include "tests/support/statuslog.h"
#include "tests/support/testapp.h"
#include "tests/support/userinput.h"
#include "tests/support/runwait.h"

#include <gtest/gtest.h>
#include <pybind11/embed.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

namespace lookupcommands_test {

namespace {

namespace fs = std::filesystem;
namespace py = pybind11;

class LookupCommandsTest : public testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        GetTestApp().EnsureMainWindow();
        if (!Py_IsInitialized())
            SetScriptEnvironment(GetTestApp().GetAnalysisEnvironment());
        // Another suite may have started the interpreter without the data
        // folder, where the lookup modules live.
        Locks locks;
        py::module_::import("sys").attr("path").attr("append")(std::string(buildpaths::SourceDir()) + "/data");
    }

    void SetUp() override
    {
        m_window = GetTestApp().GetWindow();
        // The services the engine finds in the data folders.
        GetTestApp().SetIntelligenceServiceLister({});
        Locks locks;
        py::module_::import("sys").attr("modules").attr("pop")("download", py::none());
    }

    void TearDown() override
    {
        if (m_panel)
            guitest::WaitForFirstRun(m_panel->GetAnalysis());
        GetTestApp().CloseAllProjects();
        StopServer();
        GetTestApp().SetIntelligenceServiceLister([] { return std::vector<IntelligenceServiceConfig>{}; });
        Config().DeleteGroup("Intelligence/jsonservice");
        Config().DeleteEntry("Tilmarex/EndPoint");
    }

    static ConfigStore& Config() { return *GetTestApp().GetConfig(); }

    struct Locks {
        std::shared_ptr<zefra::ZScript> python = GetTestApp().GetAnalysisEnvironment()->GetPython();
        std::lock_guard<std::recursive_mutex> lock{python->GetPybindLock()};
        py::gil_scoped_acquire gil;
    };

    // Starts the service with these keyword arguments; returns its address.
    std::string StartServer(const std::function<py::dict()>& arguments)
    {
        Locks locks;
        py::module_ sys = py::module_::import("sys");
        const std::string support = std::string(buildpaths::SourceDir()) + "/tests/support";
        if (!py::cast<bool>(sys.attr("path").attr("__contains__")(support)))
            sys.attr("path").attr("insert")(0, support);
        py::module_ module = py::module_::import("lookupserver");
        m_server = std::make_unique<py::object>(module.attr("LookupServer")(**arguments()));
        return m_server->attr("url")().cast<std::string>();
    }

    // Starts the service with one detection, `signature`, of the sample of
    // `sha256` (with its `link` when not empty), and points the configured
    // intelligence service at it.
    void ServeOneDetection(const std::string& sha256, const char* signature, const char* link)
    {
        const std::string url = StartServer([&] {
            py::dict detection;
            detection["engine"] = "local-engine";
            detection["level"] = 200;
            detection["signature"] = signature;
            py::dict sample;
            sample["detections"] = py::make_tuple(detection);
            if (*link)
                sample["link"] = link;
            py::dict samples;
            samples[py::str(sha256)] = sample;
            py::dict arguments;
            arguments["samples"] = samples;
            return arguments;
        });
        Config().Write("Intelligence/jsonservice/Url", wxString::FromUTF8(url));
    }

    void StopServer()
    {
        if (!m_server)
            return;
        Locks locks;
        m_server->attr("close")();
        m_server.reset();
    }

    std::vector<std::string> RequestPaths()
    {
        Locks locks;
        std::vector<std::string> paths;
        for (py::handle request : m_server->attr("requests"))
            paths.push_back(py::cast<std::string>(request[py::int_(0)]));
        return paths;
    }

    ProjectPanel* Open(const fs::path& path)
    {
        m_panel = m_window->StartProject(wxString::FromUTF8(path.string()), nullptr, nullptr, nullptr, true);
        if (m_panel)
            guitest::WaitForFirstRun(m_panel->GetAnalysis(), std::chrono::seconds(60));
        guitest::Flush();
        return m_panel;
    }

    // Presses the key in the workspace and waits for the run it starts.
    void Press(int key)
    {
        guitest::UserInput input;
        ASSERT_TRUE(input.Focus(m_panel));
        input.Key(key, wxMOD_CONTROL);
        guitest::Flush();
        ASSERT_TRUE(guitest::WaitFor([&] { return !m_panel->GetAnalysis()->IsRunning(); }, std::chrono::seconds(60)));
        guitest::Flush();
    }

    static std::string Sha256(const zefra::File& file)
    {
        Locks locks;
        const std::uint8_t* data = file.Read(0, file.GetSize());
        const py::bytes bytes(reinterpret_cast<const char*>(data), file.GetSize());
        return py::module_::import("hashlib").attr("sha256")(bytes).attr("hexdigest")().cast<std::string>();
    }

    DisasmWindow* m_window = nullptr;
    ProjectPanel* m_panel = nullptr;
    std::unique_ptr<py::object> m_server;
};

// Ctrl+I: the service configured in the preferences is asked about the
// file's digest; its detections become the 'INTL' hits, counted in the
// status line, and the intelligence view comes to the front.
TEST_F(LookupCommandsTest, CtrlIAsksTheConfiguredServiceAndShowsItsAnswer)
{
    ASSERT_NE(Open(fs::path(buildpaths::FixtureDir()) / "sample-native.elf"), nullptr);
    const std::string sha256 = Sha256(*m_panel->GetAnalysis()->GetFile());
    ServeOneDetection(sha256, "Test.Sample", "https://lookup.test/sample");

    StatusLog log;
    Press('I');

    // On a loaded machine the lookup may start after the key's events are
    // handled: its answer is waited for, not read at once.
    const auto& analysis = m_panel->GetAnalysis();
    ASSERT_TRUE(guitest::WaitFor(
        [&] { return analysis->HasAnnotation(zefra::Intelligence::tag) && !analysis->IsRunning(); },
        std::chrono::seconds(60)));
    guitest::Flush();
    const auto intel = std::dynamic_pointer_cast<zefra::Intelligence>(analysis->GetAnnotation(zefra::Intelligence::tag));
    ASSERT_NE(intel, nullptr);
    const auto results = intel->GetResultSet();
    ASSERT_EQ(results->results.count("jsonservice"), 1u);
    const zefra::IntelligenceResult& answer = results->results.at("jsonservice");
    EXPECT_EQ(answer.status, zefra::kIntelligenceOk) << wxString(answer.error);
    ASSERT_EQ(answer.detections.size(), 1u);
    EXPECT_EQ(answer.detections[0].signature, "Test.Sample");
    EXPECT_EQ(answer.link, L"https://lookup.test/sample");
    EXPECT_EQ(RequestPaths(), (std::vector<std::string>{"/v1/files/" + sha256}));
    EXPECT_NE(std::find(log.messages.begin(), log.messages.end(), "1 intelligence hits"), log.messages.end());
    EXPECT_EQ(m_panel->GetCurrentViewId(), VIEW_INTELLIGENCE);
}

// The intelligence view's own "Intelligence Lookup" button, clicked as a
// user clicks it, asks the services about the file of the view's workspace
// and keeps the view in front with the count of its hits.
TEST_F(LookupCommandsTest, TheIntelligenceViewsButtonAsksAboutItsOwnFile)
{
    ASSERT_NE(Open(fs::path(buildpaths::FixtureDir()) / "sample-native.elf"), nullptr);
    const std::string sha256 = Sha256(*m_panel->GetAnalysis()->GetFile());
    ServeOneDetection(sha256, "Test.Button", "");

    View* view = m_panel->SwitchView(VIEW_INTELLIGENCE, true, true);
    ASSERT_NE(view, nullptr);
    guitest::Flush();
    wxWindow* button = wxWindow::FindWindowByLabel("Intelligence Lookup", view);
    ASSERT_NE(button, nullptr);
    StatusLog log;
    guitest::UserInput input;
    input.Click(button, wxPoint(button->GetSize().x / 2, button->GetSize().y / 2));

    const auto& analysis = m_panel->GetAnalysis();
    ASSERT_TRUE(guitest::WaitFor(
        [&] { return analysis->HasAnnotation(zefra::Intelligence::tag) && !analysis->IsRunning(); },
        std::chrono::seconds(60)));
    guitest::Flush();
    const auto intel = std::dynamic_pointer_cast<zefra::Intelligence>(analysis->GetAnnotation(zefra::Intelligence::tag));
    ASSERT_NE(intel, nullptr);
    EXPECT_EQ(RequestPaths(), (std::vector<std::string>{"/v1/files/" + sha256}));
    EXPECT_NE(std::find(log.messages.begin(), log.messages.end(), "1 intelligence hits"), log.messages.end());
    EXPECT_EQ(m_panel->GetCurrentViewId(), VIEW_INTELLIGENCE);
}

// Ctrl+K with the built-in provider: the similarity service at
// "Tilmarex/EndPoint" is asked about the file's items, exact matches only
// (the similarity view does not ask for fuzzy ones), and its hits become
// 'TLMX' online hits, counted in the status line.
TEST_F(LookupCommandsTest, CtrlKAsksTheSimilarityServiceAtTheEndPoint)
{
    ASSERT_NE(Open(fs::path(buildpaths::FixtureDir()) / "sample-native.elf"), nullptr);
    const auto& analysis = m_panel->GetAnalysis();
    const std::vector<zefra::TilmarexItem> items = zefra::Tilmarex::ComputeItems(*analysis);
    ASSERT_FALSE(items.empty());
    const std::string url = StartServer([&] {
        py::dict similar;
        similar[py::str(items.front().hash)] = py::make_tuple(200, 100.0, "Family.Test");
        py::dict arguments;
        arguments["samples"] = py::dict();
        arguments["similar"] = similar;
        return arguments;
    });
    Config().Write("Intelligence/DefaultTilmarexProvider",
                   wxString::FromUTF8(zefra::Tilmarex::GetTilmarexProviderName()));

    // No server is preset: Ctrl+K says where to set one up and asks nobody.
    {
        guitest::ModalAnswerer answerer;
        Press('K');
        ASSERT_EQ(answerer.GetMessages().size(), 1u);
        EXPECT_NE(answerer.GetMessages()[0].text.Find("\"Tilmarex server\""), wxNOT_FOUND);
        EXPECT_FALSE(analysis->HasAnnotation(zefra::Tilmarex::tag)
                     && std::dynamic_pointer_cast<zefra::TilmarexOnline>(analysis->GetAnnotation(zefra::Tilmarex::tag)));
    }

    Config().Write("Tilmarex/EndPoint", wxString::FromUTF8(url));
    StatusLog log;
    Press('K');

    const auto online = std::dynamic_pointer_cast<zefra::TilmarexOnline>(analysis->GetAnnotation(zefra::Tilmarex::tag));
    ASSERT_NE(online, nullptr);
    EXPECT_GE(online->GetHitCount(), 1u);
    bool found = false;
    for (auto it = online->begin(); it != online->end(); ++it)
        if (const auto* match = dynamic_cast<const zefra::TilmarexMatch*>(it.Get()))
            found = found || match->GetIdentification() == L"Family.Test";
    EXPECT_TRUE(found);
    {
        Locks locks;
        const py::list posted = m_server->attr("posted");
        ASSERT_EQ(py::len(posted), 1u);
        EXPECT_EQ(py::cast<std::string>(posted[0][py::int_(0)]), "/lookup");
        EXPECT_EQ(py::cast<int>(posted[0][py::int_(1)]["threshold"]), 101);
    }
    EXPECT_NE(std::find(log.messages.begin(), log.messages.end(),
                        wxString::Format("%zu tilmarex hits", online->GetHitCount())),
              log.messages.end());
    Config().DeleteEntry("Intelligence/DefaultTilmarexProvider");
}

// While the analysis runs, both commands ask the user to wait and start
// nothing.
TEST_F(LookupCommandsTest, BothRefuseWhileTheAnalysisRuns)
{
    ASSERT_NE(Open(fs::path(buildpaths::FixtureDir()) / "sample-native.elf"), nullptr);
    const auto& analysis = m_panel->GetAnalysis();
    for (int key : {'I', 'K'}) {
        guitest::ModalAnswerer answerer(wxID_OK);
        {
            HeldRun held(analysis);
            ASSERT_TRUE(analysis->IsRunning());
            guitest::UserInput input;
            ASSERT_TRUE(input.Focus(m_panel));
            input.Key(key, wxMOD_CONTROL);
        }
        ASSERT_EQ(answerer.GetMessages().size(), 1u) << char(key);
        EXPECT_EQ(answerer.GetMessages()[0].text, "Please wait till analysis is done.");
        EXPECT_FALSE(analysis->HasAnnotation(zefra::Intelligence::tag));
        EXPECT_EQ(std::dynamic_pointer_cast<zefra::TilmarexOnline>(analysis->GetAnnotation(zefra::Tilmarex::tag)),
                  nullptr);
    }
}

// "Open path/url/hash" with a sample's SHA-256: the data module asks the
// configured service for the content, and the sample opens in a new tab.
TEST_F(LookupCommandsTest, AHashTypedInTheDownloadDialogFetchesTheSampleFromTheService)
{
    const std::string content = "MZ a sample that only the service has";
    std::string sha256;
    const std::string url = StartServer([&] {
        const py::bytes bytes(content);
        sha256 = py::module_::import("hashlib").attr("sha256")(bytes).attr("hexdigest")().cast<std::string>();
        py::dict sample;
        sample["content"] = bytes;
        sample["name"] = "served.exe";
        py::dict samples;
        samples[py::str(sha256)] = sample;
        py::dict arguments;
        arguments["samples"] = samples;
        return arguments;
    });
    Config().Write("Intelligence/jsonservice/Url", wxString::FromUTF8(url));
    const std::size_t before = m_window->GetProjects().size();

    guitest::UserInput input;
    wxString message;
    {
        guitest::WhenModal act([&](wxDialog* dialog) {
            auto* download = dynamic_cast<DownloadDialog*>(dialog);
            ASSERT_NE(download, nullptr);
            guitest::Retype(input, download->GetText(), wxString::FromUTF8(sha256));
            input.Key(WXK_RETURN);
            guitest::WaitFor([&] { return !download->IsModal() || !download->IsSearching(); },
                             std::chrono::seconds(30));
            if (download->IsModal())
                message = download->GetMessage()->GetLabel();
        });
        ASSERT_TRUE(input.Focus(m_window));
        input.Key('X', wxMOD_CONTROL | wxMOD_SHIFT);
        guitest::Flush();
    }
    EXPECT_EQ(message, "");
    ASSERT_TRUE(guitest::WaitFor([&] { return m_window->GetProjects().size() == before + 1; },
                                 std::chrono::seconds(20)));
    for (const auto& [id, panel] : m_window->GetProjects())
        if (panel->GetAnalysis()->GetFile()->GetName() == L"served.exe")
            m_panel = panel;
    ASSERT_NE(m_panel, nullptr);
    const zefra::File& file = *m_panel->GetAnalysis()->GetFile();
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(file.Read(0, file.GetSize())), file.GetSize()), content);
    const auto paths = RequestPaths();
    EXPECT_NE(std::find(paths.begin(), paths.end(), "/v1/files/" + sha256 + "/content"), paths.end());
}

} // namespace

} // namespace lookupcommands_test
