// "Open path/url/hash", driven as the user drives it: the text typed and
// Return pressed, the answer of the data module download (a stand-in whose
// behaviour the text picks) shown or opened, Cancel while the module is
// still busy, content above the memory guard, and the main window's command
// that opens the fetched file in a tab of its own.
#include "engine/core/analysis.h"
#include "engine/core/environment.h"
#include "engine/core/file.h"
#include "gui/app/configstore.h"
#include "gui/app/intelligenceservices.h"
#include "gui/app/pyrunner.h"
#include "gui/app/pymodule.h"
#include "gui/dialogs/downloaddialog.h"
#include "gui/toolkit/wraptext.h"
#include "gui/window/disasmwin.h"
#include "gui/workspace/projectpanel.h"
#include "tests/support/dialoginput.h"
#include "tests/support/guitest.h"
#include "tests/support/menucommand.h"
#include "tests/support/testapp.h"
#include "tests/support/userinput.h"
#include "tests/support/runwait.h"

#include <gtest/gtest.h>
#include <pybind11/embed.h>
#include <wx/button.h>
#include <wx/textctrl.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <unistd.h>

namespace downloaddialog_test {

namespace {

namespace fs = std::filesystem;
namespace py = pybind11;

fs::path TestRoot()
{
    return fs::temp_directory_path() / ("quorix-download-" + std::to_string(getpid()));
}

// The stand-in module: the text, stripped, picks the answer; "echo" answers
// with what arrived (the text as given and the providers) as its message.
const char* const kModule = R"(import json, os, time

def download(text, providers, *folders):
    word = text.strip()
    if word == "echo":
        return (b"", "", json.dumps([text, providers], sort_keys=True))
    if word == "remark":
        return [b"MZ remark", "remark.bin", "found on a mirror, check it"]
    if word == "fail":
        print("noise printed before failing")
        raise ValueError("no such sample")
    if word == "nothing":
        return (b"", "", "")
    if word == "text":
        return ("caf\u00e9", "note.txt", "")
    if word == "huge":
        return (b"\x00" * (3 << 20), "big.bin", "")
    if word == "slow":
        release = os.path.join(os.path.dirname(__file__), "release")
        for _ in range(400):
            if os.path.exists(release):
                break
            time.sleep(0.05)
        return (b"late", "late.bin", "")
    if word == "wait":
        # folders: data folder, user folder, size limit, stop function
        stop = folders[3] if len(folders) > 3 else None
        for _ in range(400):
            if stop is not None and stop():
                return (b"", "", "stopped")
            time.sleep(0.05)
        return (b"late", "late.bin", "")
    if word == "limit":
        return (b"", "", "limit %r" % (folders[2] if len(folders) > 2 else None))
    if word == "ok":
        return (b"MZ" + bytes(range(256)), "fetched.exe", "")
    return 5
)";

std::vector<IntelligenceServiceConfig> TwoServices()
{
    return {{"alpha",
             {{"url", std::string(""), "where"},
              {"ssl_verify", true, "a setting named like a fixed key"},
              {"Limit", std::int32_t(3), "a number"}}},
            {"beta", {}}};
}

class DownloadDialogTest : public testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        fs::create_directories(TestRoot());
        std::ofstream(TestRoot() / "download.py") << kModule;
        if (!Py_IsInitialized())
            SetScriptEnvironment(GetTestApp().GetAnalysisEnvironment());
    }
    static void TearDownTestSuite()
    {
        std::error_code ignored;
        fs::remove_all(TestRoot(), ignored);
    }

    void SetUp() override
    {
        m_python = GetTestApp().GetAnalysisEnvironment()->GetPython();
        // First on the path, before a data folder that has its own module.
        {
            std::lock_guard<std::recursive_mutex> lock(m_python->GetPybindLock());
            py::gil_scoped_acquire gil;
            py::module_::import("sys").attr("path").attr("insert")(0, TestRoot().string());
        }
        ForgetModule();
        fs::remove(TestRoot() / "release");
        GetTestApp().SetIntelligenceServiceLister(TwoServices);
        Config().Write("Intelligence/alpha/Url", "https://example.test/api");
        Config().Write("Intelligence/SslVerify", false);
    }

    void TearDown() override
    {
        // A worker left running finishes before the next test.
        std::ofstream(TestRoot() / "release") << "";
        {
            std::lock_guard<std::recursive_mutex> lock(m_python->GetPybindLock());
        }
        ForgetModule();
        {
            std::lock_guard<std::recursive_mutex> lock(m_python->GetPybindLock());
            py::gil_scoped_acquire gil;
            py::module_::import("sys").attr("path").attr("remove")(TestRoot().string());
        }
        GetTestApp().SetIntelligenceServiceLister([] { return std::vector<IntelligenceServiceConfig>{}; });
        Config().DeleteGroup("Intelligence/alpha");
        Config().DeleteGroup("Intelligence/beta");
        Config().DeleteEntry("Intelligence/SslVerify");
        Config().DeleteEntry("Analysis/BigFileThreshold");
        guitest::Flush();
    }

    static ConfigStore& Config() { return *GetTestApp().GetConfig(); }

    void ForgetModule()
    {
        std::lock_guard<std::recursive_mutex> lock(m_python->GetPybindLock());
        py::gil_scoped_acquire gil;
        py::module_::import("sys").attr("modules").attr("pop")("download", py::none());
    }

    struct Outcome {
        int code = wxID_NONE;
        std::vector<wxString> messages; // the message line after each try
        std::shared_ptr<zefra::File> file;
    };

    // Opens the dialog with `initial` and types each of `texts` in turn,
    // pressing Return and waiting for the answer; `then` acts at the end
    // while the dialog is still up.
    Outcome Drive(const wxString& initial, const std::vector<wxString>& texts,
                  const std::function<void(DownloadDialog*, guitest::UserInput&)>& then = {})
    {
        Outcome outcome;
        guitest::UserInput input;
        guitest::WhenModal act([&](wxDialog* shown) {
            auto* dialog = dynamic_cast<DownloadDialog*>(shown);
            ASSERT_NE(dialog, nullptr);
            if (!initial.empty()) {
                ASSERT_TRUE(guitest::WaitFor([&] { return !dialog->IsSearching() || !dialog->IsModal(); },
                                             std::chrono::seconds(20)));
                if (dialog->IsModal())
                    outcome.messages.push_back(dialog->GetMessage()->GetLabel());
            }
            for (const wxString& text : texts) {
                if (!dialog->IsModal())
                    break;
                guitest::Retype(input, dialog->GetText(), text);
                input.Key(WXK_RETURN);
                ASSERT_TRUE(guitest::WaitFor([&] { return !dialog->IsSearching() || !dialog->IsModal(); },
                                             std::chrono::seconds(20)));
                if (dialog->IsModal())
                    outcome.messages.push_back(dialog->GetMessage()->GetLabel());
            }
            if (then && dialog->IsModal())
                then(dialog, input);
        });
        DownloadDialog dialog(nullptr, GetTestApp(), [] { return GetTestApp().GetServiceRequestSettings(); }, initial);
        outcome.code = dialog.ShowModal();
        outcome.file = dialog.GetFile();
        return outcome;
    }

    std::shared_ptr<zefra::ZScript> m_python;
};

std::string Bytes(const zefra::File& file)
{
    const std::uint8_t* data = file.Read(0, file.GetSize());
    return data ? std::string(reinterpret_cast<const char*>(data), file.GetSize()) : std::string();
}

// What reaches the module: the text with its trailing blanks removed (the
// leading ones kept) and every provider's settings under "enable" and
// "ssl_verify" (a setting of the same name wins); a blank text starts nothing.
TEST_F(DownloadDialogTest, TheTextAndTheProvidersReachTheModule)
{
    bool blankStarted = true;
    const Outcome outcome = Drive("", {"  echo   "}, [&](DownloadDialog* dialog, guitest::UserInput& input) {
        guitest::Retype(input, dialog->GetText(), "   ");
        input.Key(WXK_RETURN);
        blankStarted = dialog->IsSearching() || dialog->GetMessage()->GetLabel() == "Searching ...";
        input.Key(WXK_ESCAPE);
    });
    EXPECT_EQ(outcome.code, wxID_CANCEL);
    EXPECT_FALSE(blankStarted);
    ASSERT_EQ(outcome.messages.size(), 1u);
    EXPECT_EQ(outcome.messages[0],
              R"(["  echo", {"alpha": {"Limit": 3, "enable": true, "ssl_verify": true, )"
              R"("url": "https://example.test/api"}, "beta": {"enable": true, "ssl_verify": false}}])");
    EXPECT_EQ(outcome.file, nullptr);
}

// Answers that keep the dialog open, each showing what came back: a remark
// beside content (kept, but not opened), nothing at all (an empty line), a
// Python error (its own text, not what the module printed), an answer that
// is no sequence; then a new try that succeeds ends the dialog with OK.
TEST_F(DownloadDialogTest, AnswersThatKeepTheDialogOpenThenOneThatEndsIt)
{
    const Outcome outcome = Drive("remark", {"nothing", "fail", "other", "text"});
    ASSERT_EQ(outcome.messages.size(), 4u);
    EXPECT_EQ(outcome.messages[0], "found on a mirror, check it");
    EXPECT_EQ(outcome.messages[1], "");
    EXPECT_TRUE(outcome.messages[2].StartsWith("Python failed running download: ")) << outcome.messages[2];
    EXPECT_TRUE(outcome.messages[2].Contains("no such sample")) << outcome.messages[2];
    EXPECT_FALSE(outcome.messages[2].Contains("noise")) << outcome.messages[2];
    EXPECT_FALSE(outcome.messages[3].empty());
    EXPECT_EQ(outcome.code, wxID_OK);
    ASSERT_NE(outcome.file, nullptr);
    EXPECT_EQ(outcome.file->GetName(), L"note.txt");
    EXPECT_EQ(Bytes(*outcome.file), "caf\xc3\xa9");
}

// Content larger than the memory guard lets pass is refused, and not kept.
TEST_F(DownloadDialogTest, ContentAboveTheMemoryGuardIsRefused)
{
    Config().Write("Analysis/BigFileThreshold", 1L); // 1 MB: the guard's least limit, 1 MiB, applies
    const Outcome outcome = Drive("huge", {});
    ASSERT_EQ(outcome.messages.size(), 1u);
    EXPECT_TRUE(outcome.messages[0].Contains("larger than the memory limit")) << outcome.messages[0];
    EXPECT_EQ(outcome.code, wxID_ABORT);
    EXPECT_EQ(outcome.file, nullptr);
}

// Cancel while the module is still busy ends the dialog at once; the late
// answer is dropped.
TEST_F(DownloadDialogTest, CancelDuringADownloadReturnsAtOnce)
{
    std::chrono::steady_clock::duration took{};
    bool wasSearching = false;
    const auto started = std::make_shared<std::chrono::steady_clock::time_point>();
    const Outcome outcome = Drive("", {}, [&](DownloadDialog* dialog, guitest::UserInput& input) {
        guitest::Retype(input, dialog->GetText(), "slow");
        input.Key(WXK_RETURN);
        wasSearching = dialog->IsSearching() && dialog->GetMessage()->GetLabel() == "Searching ..." &&
                       !dialog->GetText()->IsEnabled() && !dialog->GetDownloadButton()->IsShown();
        *started = std::chrono::steady_clock::now();
        guitest::ClickMiddle(input, dialog->FindWindow(wxID_CANCEL));
    });
    took = std::chrono::steady_clock::now() - *started;
    EXPECT_TRUE(wasSearching);
    EXPECT_EQ(outcome.code, wxID_CANCEL);
    EXPECT_EQ(outcome.file, nullptr);
    // The module waits up to 20 s for its release; the dialog did not.
    EXPECT_LT(took, std::chrono::seconds(10));
    std::ofstream(TestRoot() / "release") << "";
    guitest::WaitFor([] { return false; }, std::chrono::milliseconds(300)); // a late answer has nowhere to go
}

// Cancel stops the module's request through its stop function, so the
// worker lets go of the interpreter at once instead of holding it until the
// request ends by itself; the memory guard reaches the module as its size
// limit, so that it holds while the bytes arrive.
TEST_F(DownloadDialogTest, CancelLetsGoOfTheInterpreterAndTheLimitReachesTheModule)
{
    Config().Write("Analysis/BigFileThreshold", 1L); // the guard's least limit, 1 MiB
    const Outcome limited = Drive("limit", {});
    ASSERT_EQ(limited.messages.size(), 1u);
    EXPECT_EQ(limited.messages[0], "limit 1048576");

    const Outcome outcome = Drive("", {}, [&](DownloadDialog* dialog, guitest::UserInput& input) {
        guitest::Retype(input, dialog->GetText(), "wait");
        input.Key(WXK_RETURN);
        ASSERT_TRUE(dialog->IsSearching());
        // The worker holds the interpreter while the module runs.
        ASSERT_TRUE(guitest::WaitFor([&] { return !TryLockInterpreter(*m_python).owns_lock(); }));
        guitest::ClickMiddle(input, dialog->FindWindow(wxID_CANCEL));
    });
    EXPECT_EQ(outcome.code, wxID_CANCEL);
    const auto cancelled = std::chrono::steady_clock::now();
    // The module would wait 20 s; stopped, it returns within a tick.
    EXPECT_TRUE(TryLockInterpreter(*m_python, std::chrono::seconds(3)).owns_lock());
    EXPECT_LT(std::chrono::steady_clock::now() - cancelled, std::chrono::seconds(3));
}

// The main window's command (Ctrl+Shift+X): the fetched file opens in a tab
// of its own.
TEST_F(DownloadDialogTest, TheFileMenuCommandOpensTheFetchedFileInANewTab)
{
    TestApp& app = GetTestApp();
    app.EnsureMainWindow();
    DisasmWindow* window = app.GetWindow();
    const std::size_t before = window->GetProjects().size();
    guitest::UserInput input;
    std::vector<wxString> titles;
    {
        guitest::WhenModal act([&](wxDialog* dialog) {
            titles.push_back(dialog->GetTitle());
            auto* download = dynamic_cast<DownloadDialog*>(dialog);
            ASSERT_NE(download, nullptr);
            guitest::Retype(input, download->GetText(), "ok");
            input.Key(WXK_RETURN);
            guitest::WaitFor([&] { return !download->IsModal(); }, std::chrono::seconds(20));
        });
        ASSERT_TRUE(input.Focus(window));
        input.Key('X', wxMOD_CONTROL | wxMOD_SHIFT);
        guitest::Flush();
    }
    EXPECT_EQ(titles, (std::vector<wxString>{"Open path/url/hash"}));
    ASSERT_TRUE(guitest::WaitFor([&] { return window->GetProjects().size() == before + 1; },
                                 std::chrono::seconds(20)));
    ProjectPanel* opened = nullptr;
    for (const auto& [id, panel] : window->GetProjects())
        if (panel->GetAnalysis()->GetFile()->GetName() == L"fetched.exe")
            opened = panel;
    ASSERT_NE(opened, nullptr);
    std::string expected = "MZ";
    for (int i = 0; i < 256; ++i)
        expected += char(i);
    EXPECT_EQ(Bytes(*opened->GetAnalysis()->GetFile()), expected);
    app.CloseAllProjects();
}

// The workspace's entry for a text (a hash or URL found in the file) opens
// the dialog already searching, and the fetched file opens in a new tab.
TEST_F(DownloadDialogTest, TheWorkspaceEntryStartsAtOnceWithItsText)
{
    TestApp& app = GetTestApp();
    app.EnsureMainWindow();
    DisasmWindow* window = app.GetWindow();
    const std::string bytes = "a file that names a sample";
    ProjectPanel* panel = window->StartProject(
        wxString(),
        std::make_shared<zefra::FileBuffer>(std::vector<std::uint8_t>(bytes.begin(), bytes.end()), L"names.txt", L""),
        nullptr, nullptr, true);
    ASSERT_NE(panel, nullptr);
    guitest::WaitForFirstRun(panel->GetAnalysis(), std::chrono::seconds(60));
    const std::size_t before = window->GetProjects().size();

    bool searchingWhenShown = false;
    {
        guitest::WhenModal act([&](wxDialog* dialog) {
            auto* download = dynamic_cast<DownloadDialog*>(dialog);
            ASSERT_NE(download, nullptr);
            searchingWhenShown = download->IsSearching() || !download->IsModal();
            guitest::WaitFor([&] { return !download->IsModal(); }, std::chrono::seconds(20));
        });
        guitest::InvokeMenuCommand(*panel, &ProjectPanel::OnContextDownloadString, new wxStringClientData(" ok"));
        guitest::Flush();
    }
    EXPECT_TRUE(searchingWhenShown);
    ASSERT_TRUE(guitest::WaitFor([&] { return window->GetProjects().size() == before + 1; },
                                 std::chrono::seconds(20)));
    bool opened = false;
    for (const auto& [id, project] : window->GetProjects())
        opened = opened || project->GetAnalysis()->GetFile()->GetName() == L"fetched.exe";
    EXPECT_TRUE(opened);
    app.CloseAllProjects();
}

} // namespace

} // namespace downloaddialog_test
