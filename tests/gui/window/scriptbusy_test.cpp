// The main window's commands while a script runs in a workspace: the MCP
// server (Ctrl+M), which waits for its clients with the interpreter given
// up, lets Reanalyse (Ctrl+R) run and keeps serving; a script that keeps the
// interpreter makes Reanalyse refuse at once; Close (Ctrl+W) refuses,
// saying how to stop the script, with the window drawn behind the question.
#include "engine/core/analysis.h"
#include "gui/app/pymodule.h"
#include "gui/markup/bmleditor.h"
#include "gui/views/scriptedit.h"
#include "gui/window/disasmwin.h"
#include "gui/workspace/projectpanel.h"
#include "tests/support/buildpaths.h"
#include "tests/support/dialoginput.h"
#include "tests/support/guitest.h"
#include "tests/support/loopbackhttp.h"
#include "tests/support/runwatcher.h"
#include "tests/support/testapp.h"
#include "tests/support/userinput.h"

#include <gtest/gtest.h>
#include <pybind11/pybind11.h>
#include <wx/msgdlg.h>
#include <wx/stc/stc.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include <unistd.h>

namespace scriptbusy_test {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The status of one POST to the server on 127.0.0.1; 0 when it did not
// answer within five seconds.
int PostStatus(int port, const std::string& token, const std::string& body)
{
    // The token travels as an extra header line spliced into the request, so it has to bring its
    // own closing CRLF.
    return testsupport::ExchangeLoopback(port, testsupport::JsonPost("/mcp", body, "Authorization: Bearer " + token + "\r\n"),
                                         5)
        .status;
}

// Each test gets the sample program freshly opened in m_panel, and the helpers below act on that
// panel through simulated keys and clicks. A test may end with its script still running, since
// TearDown stops it.
class ScriptBusyTest : public testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        GetTestApp().EnsureMainWindow();
        // An interpreter that is already up in this process keeps the environment it has.
        if (!Py_IsInitialized())
            SetScriptEnvironment(GetTestApp().GetAnalysisEnvironment());
    }

    void SetUp() override
    {
        const fs::path path = fs::path(buildpaths::FixtureDir()) / "sample-native.elf";
        m_panel = OpenAndWaitForFirstRun(wxString::FromUTF8(path.string()));
        ASSERT_NE(m_panel, nullptr);
    }

    void TearDown() override
    {
        // The script has to end before the projects are closed, because closing a workspace is
        // refused while its script runs. The wait covers the analysis as well as the script, and
        // its result is not checked, so after 30 seconds the close is tried anyway.
        if (ScriptEdit* editor = Editor(); editor && editor->IsRunning()) {
            RunWatcher watcher(m_panel->GetAnalysisId());
            ClickStop();
            guitest::WaitFor([&] { return !editor->IsRunning() && !m_panel->GetAnalysis()->IsRunning(); },
                             std::chrono::seconds(30));
        }
        GetTestApp().CloseAllProjects();
    }

    // Null until the panel has a script view. Output() turns that into an empty string, so a wait
    // can poll it before the view exists.
    ScriptEdit* Editor() const { return dynamic_cast<ScriptEdit*>(m_panel->GetView(VIEW_SCRIPT)); }
    wxString Output() const { return Editor() ? Editor()->GetOutput()->GetText() : wxString(); }

    // A key of the main window's menus, pressed with the workspace in front.
    void Press(int key)
    {
        // A failed assertion here leaves only this helper: the key is not sent and the failure is
        // recorded, but the calling test runs on.
        ASSERT_TRUE(m_input.Focus(m_panel));
        m_input.Key(key, wxMOD_CONTROL);
    }
    // The run button of the script view, a stop button during a run.
    void ClickStop()
    {
        ASSERT_TRUE(m_input.Focus(Editor()->GetEditor()));
        // The button is looked up by its window id, 5. Call this only during a run, as the same
        // button starts a script when none is running.
        guitest::ClickMiddle(m_input, Editor()->FindWindow(5));
    }

    ProjectPanel* m_panel = nullptr;
    guitest::UserInput m_input;
};

TEST_F(ScriptBusyTest, ReanalyseRunsWhileTheMcpServerWaitsForClients)
{
    guitest::ModalAnswerer answers;
    Press('M');
    ASSERT_TRUE(guitest::WaitFor([&] { return Output().Contains("Bearer token: "); }, std::chrono::seconds(20)))
        << Output();
    std::smatch found;
    const std::string printed = Output().utf8_string();
    ASSERT_TRUE(std::regex_search(printed, found,
                                  std::regex(R"(http://127\.0\.0\.1:(\d+)/mcp\s+Bearer token: ([A-Za-z0-9_-]+))")))
        << printed;
    const int port = std::stoi(found[1]);
    const std::string token = found[2];

    // With no message so far, one found later must come from Ctrl+R. The text after << is
    // evaluated only on failure, when the list has a first element.
    ASSERT_TRUE(answers.GetMessages().empty()) << answers.GetMessages()[0].text;
    // Watching starts before the key is pressed, so that even a very quick run is counted.
    RunWatcher watcher(m_panel->GetAnalysisId());
    const auto pressed = Clock::now();
    Press('R');
    EXPECT_TRUE(guitest::WaitFor([&] { return watcher.finished > 0; }, std::chrono::seconds(60)))
        << "the reanalysis waited for the server";
    EXPECT_LT(Clock::now() - pressed, std::chrono::seconds(60));
    EXPECT_TRUE(answers.GetMessages().empty()) << answers.GetMessages()[0].text;
    // The server goes on serving the analysis it reads, and its output stays.
    EXPECT_TRUE(Editor()->IsRunning());
    EXPECT_TRUE(Output().Contains("Bearer token: " + token)) << Output();
    // Only the HTTP status is compared, not the functions listed in the reply; 0 would mean no
    // answer.
    EXPECT_EQ(PostStatus(port, token, R"({"jsonrpc": "2.0", "id": 1, "method": "tools/call", "params":
        {"name": "list_functions", "arguments": {"limit": 5}}})"),
              200);
}

TEST_F(ScriptBusyTest, ReanalyseRefusesAtOnceWhileAScriptKeepsTheInterpreter)
{
    guitest::ModalAnswerer answers;
    ScriptEdit* editor = dynamic_cast<ScriptEdit*>(m_panel->SwitchView(VIEW_SCRIPT, true, true));
    ASSERT_NE(editor, nullptr);
    // The process id keeps test programs running side by side from overwriting each other's
    // script.
    const fs::path script = fs::temp_directory_path() / ("quorix-scriptbusy-" + std::to_string(getpid()) + ".py");
    // The temporary stream closes at the end of this statement, so the whole script is on disk
    // before it is run. It prints first, which gives the test a sign that the endless loop is
    // about to start.
    std::ofstream(script) << "gui.print('started')\nwhile True:\n    pass\n";
    ASSERT_TRUE(editor->RunScriptFile(wxString(script.native())));
    ASSERT_TRUE(guitest::WaitFor([&] { return Output().Contains("started"); }));

    ASSERT_TRUE(answers.GetMessages().empty()) << answers.GetMessages()[0].text;
    RunWatcher watcher(m_panel->GetAnalysisId());
    const auto pressed = Clock::now();
    Press('R');
    ASSERT_TRUE(guitest::WaitFor([&] { return !answers.GetMessages().empty(); }, std::chrono::seconds(5)));
    // Stricter than the wait above: a refusal after 4 seconds would end that wait but fail here.
    EXPECT_LT(Clock::now() - pressed, std::chrono::seconds(3));
    EXPECT_EQ(answers.GetMessages()[0].title, "Busy");
    EXPECT_TRUE(answers.GetMessages()[0].text.Contains("stop button")) << answers.GetMessages()[0].text;
    // Events still queued are handled first, so a run that had started and finished regardless
    // would show in the count.
    guitest::Flush();
    EXPECT_EQ(watcher.finished, 0);
    EXPECT_FALSE(m_panel->GetAnalysis()->IsRunning());
    std::error_code ignored;
    // The error code overload keeps a failed removal from throwing out of the test.
    fs::remove(script, ignored);
}

TEST_F(ScriptBusyTest, CloseRefusesWithTheWayToStopTheScriptAndTheWindowDrawn)
{
    DisasmWindow* window = GetTestApp().GetWindow();
    // Starts as true so that the check below fails unless the callback really saw the window
    // unfrozen.
    bool frozenBehind = true;
    // The callback samples the window while the question is up, which the test body cannot do
    // after the answer. Returning wxID_OK then answers it.
    guitest::ModalAnswerer answers([&](wxDialog*) {
        frozenBehind = window->IsFrozen();
        return wxID_OK;
    });
    Press('M');
    ASSERT_TRUE(guitest::WaitFor([&] { return Output().Contains("Bearer token: "); }, std::chrono::seconds(20)));
    ASSERT_TRUE(answers.GetMessages().empty()) << answers.GetMessages()[0].text;
    Press('W');
    ASSERT_TRUE(guitest::WaitFor([&] { return !answers.GetMessages().empty(); }, std::chrono::seconds(5)));
    ASSERT_EQ(answers.GetMessages().size(), 1u);
    EXPECT_EQ(answers.GetMessages()[0].title, "Busy");
    EXPECT_TRUE(answers.GetMessages()[0].text.StartsWith("A python script is still running"));
    EXPECT_TRUE(answers.GetMessages()[0].text.Contains("stop button")) << answers.GetMessages()[0].text;
    EXPECT_FALSE(frozenBehind) << "the window was frozen while the question was up";
    // Lets any close still pending take effect before the workspace is checked to be intact.
    guitest::Flush();
    EXPECT_FALSE(window->IsFrozen());
    EXPECT_EQ(m_panel->GetCurrentViewId(), VIEW_SCRIPT);
    EXPECT_TRUE(Editor()->IsRunning());
    EXPECT_NE(window->GetProjects().size(), 0u);
}

} // namespace

} // namespace scriptbusy_test
