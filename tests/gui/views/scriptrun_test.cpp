// Script runs in the script editor view, and the `gui` object scripts get:
// print, write and the streams; errors and tracebacks; goto, select, cursor,
// progress, open_after, read_config and msgbox; the stop button on scripts
// that print and on scripts that never call back; refusals at launch; an
// unsaved buffer run from a temporary file; a `gui` kept after its run; the
// analysis run again afterwards; and a view closed in the middle of a run.
#include "engine/core/analysis.h"
#include "engine/core/environment.h"
#include "engine/core/file.h"
#include "engine/core/selection.h"
#include "gui/app/configstore.h"
#include "gui/app/pymodule.h"
#include "gui/app/pyrunner.h"
#include "gui/dialogs/calcdialog.h"
#include "gui/dialogs/pythoneditor.h"
#include "gui/dialogs/scriptlister.h"
#include "gui/markup/bmleditor.h"
#include "gui/views/scriptedit.h"
#include "tests/support/buildpaths.h"
#include "tests/support/dialoginput.h"
#include "tests/support/guitest.h"
#include "tests/support/heldrun.h"
#include "tests/support/recordingpanel.h"
#include "tests/support/runwatcher.h"
#include "tests/support/settingguard.h"
#include "tests/support/statuslog.h"
#include "tests/support/testapp.h"
#include "tests/support/userinput.h"

#include <gtest/gtest.h>
#include <pybind11/pybind11.h>
#include <wx/bmpbuttn.h>
#include <wx/dataview.h>
#include <wx/filename.h>
#include <wx/frame.h>
#include <wx/gauge.h>
#include <wx/sizer.h>
#include <wx/modalhook.h>
#include <wx/msgdlg.h>
#include <wx/stc/stc.h>
#include <wx/uiaction.h>
#include <wx/weakref.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace scriptrun_test {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A workspace that records the navigations and the files handed to it.
class ScriptPanel : public testsupport::RecordingPanel
{
public:
    using RecordingPanel::RecordingPanel;
    // Replaces the base's navigation outright and notes only the address and the view, so a
    // script's goto leaves the script view in front. The entries pile up over all runs of one
    // window; a test that runs twice clears them in between.
    void ViewAs(std::uint64_t address, int viewId, bool, bool) override { gotos.emplace_back(address, viewId); }
    // Keeps a share in the file, so its name and bytes can still be read once the run is over.
    // Nothing clears the list between runs: the second file of a window is at index 1.
    void OpenNewFile(std::shared_ptr<zefra::File> file) override { opened.push_back(std::move(file)); }

    std::vector<std::pair<std::uint64_t, int>> gotos;
    std::vector<std::shared_ptr<zefra::File>> opened;
};

// A frame with a workspace on a small analysed buffer, showing the script
// view; its script files live in a folder of the test's own.
class ScriptWindow
{
public:
    ScriptWindow()
    {
        GetTestApp().EnsureMainWindow();
        // Offsets 0 to 0x3f exist, so the places the tests go to or select (0x10, 0x20, 0x30, and
        // 4 up to 12) all lie inside the buffer.
        const std::string bytes(64, 'A');
        m_analysis = std::make_shared<zefra::Analysis>(
            std::make_shared<zefra::FileBuffer>(std::vector<std::uint8_t>(bytes.begin(), bytes.end()), L"run.bin", L""),
            GetTestApp().GetAnalysisEnvironment());
        m_analysis->Run();
        // The process id keeps test programs running side by side apart, the counter the windows
        // of one process: process 700 gets the folders ending in 700-0, 700-1 and so on. One test
        // makes two windows, so the id alone would not do.
        static std::atomic<int> counter{0};
        m_folder = fs::temp_directory_path() /
                   ("quorix-scriptrun-" + std::to_string(getpid()) + "-" + std::to_string(counter++));
        fs::create_directories(m_folder);
        m_frame = new wxFrame(nullptr, wxID_ANY, "scripts", wxPoint(0, 0), wxSize(1200, 800));
        m_frame->SetSizer(new wxBoxSizer(wxVERTICAL));
        m_panel = new ScriptPanel(m_analysis, m_frame);
        m_frame->GetSizer()->Add(m_panel, 1, wxEXPAND);
        m_frame->Show();
        // The view has to be created before it can be switched to, and the layout and flush let it
        // take its size. Later clicks aim at the middle of its buttons, which needs real
        // positions.
        m_panel->CreateViews({VIEW_SCRIPT});
        m_panel->SwitchView(VIEW_SCRIPT, false, true);
        m_frame->Layout();
        guitest::Flush();
    }
    ~ScriptWindow()
    {
        // A test may have closed the window itself; Close leaves the frame pointer null then, and
        // destroying twice is avoided.
        if (m_frame)
            Close();
        // A window closed in mid-run can leave the analysis busy. The wait comes before the folder
        // is removed and gives up after 60 seconds without failing the test.
        guitest::WaitFor([&] { return !m_analysis->IsRunning(); }, std::chrono::seconds(60));
        std::error_code ec;
        // The overload with an error code is used so that a folder that cannot be removed does not
        // throw out of a destructor.
        fs::remove_all(m_folder, ec);
    }
    ScriptWindow(const ScriptWindow&) = delete;
    ScriptWindow& operator=(const ScriptWindow&) = delete;

    void Close()
    {
        // wxWidgets puts off the deletion of a top-level window, so the flush is what really ends
        // the frame and the panel and view in it. The panel pointer is not reset: after Close,
        // neither the panel nor anything reached through it may be used.
        m_frame->Destroy();
        m_frame = nullptr;
        guitest::Flush();
    }

    ScriptEdit* View() const { return dynamic_cast<ScriptEdit*>(m_panel->GetView(VIEW_SCRIPT)); }
    ScriptPanel* Panel() const { return m_panel; }
    const std::shared_ptr<zefra::Analysis>& Analysis() const { return m_analysis; }
    wxWindow* RunButton() const { return View()->FindWindow(5); }

    // An existing file of that name is overwritten, which lets each Run reuse script.py. The
    // stream is a temporary that closes at the end of its statement, so the text is complete on
    // disk before the path is returned.
    fs::path Write(const std::string& name, const std::string& text) const
    {
        const fs::path path = m_folder / name;
        std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
        return path;
    }
    // Runs a script from a file and waits for the end of the run and of the
    // analysis that follows it; false when either did not end in time.
    bool Run(const std::string& script)
    {
        // The watcher has to exist before the launch; made afterwards, it could miss the finish of
        // a very short run and the wait would time out.
        RunWatcher watcher(m_analysis->GetId());
        if (!View()->RunScriptFile(wxString(Write("script.py", script).native())))
            return false;
        return WaitForEnd(watcher);
    }
    bool WaitForEnd(const RunWatcher& watcher, std::chrono::milliseconds timeout = std::chrono::seconds(30)) const
    {
        // All three conditions are needed. Between the end of the script and the start of the
        // analysis neither is running, so those two alone could hold too early; the finish count
        // shows that the analysis following the script has really ended.
        return guitest::WaitFor([&] { return !View()->IsRunning() && watcher.finished > 0 && !m_analysis->IsRunning(); },
                                timeout);
    }

    // The pane's text, and the text of its elements in one markup.
    wxString Output() const { return View()->GetOutput()->GetText(); }
    wxString TextIn(const std::string& markup) const
    {
        const BinaryMarkupEditor* output = View()->GetOutput();
        // The matching elements are joined in order with nothing between them, whatever stands
        // between them in the pane. Log entries that follow the script's output count too, so an
        // empty "error" result also says that the log added no error.
        const std::uint8_t id = View()->GetMarkupId(markup);
        wxString text;
        for (std::uint32_t i = 0; i < output->GetElementCount(); ++i)
            if (output->GetElements()[i].markup == id)
                text += output->GetElementText(i);
        return text;
    }

private:
    std::shared_ptr<zefra::Analysis> m_analysis;
    fs::path m_folder;
    wxFrame* m_frame = nullptr;
    ScriptPanel* m_panel = nullptr;
};

class ScriptRunTest : public testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        GetTestApp().EnsureMainWindow();
        // The interpreter belongs to the whole process and another suite may have started it
        // already, so the script environment is set only when there is none yet.
        if (!Py_IsInitialized())
            SetScriptEnvironment(GetTestApp().GetAnalysisEnvironment());
    }
    // Each test gets its own analysis, panel and folder, so recorded gotos, opened files and pane
    // text cannot leak from one test into the next.
    void SetUp() override { m_window.emplace(); }
    void TearDown() override { m_window.reset(); }

    // Presses the run button (run, or stop during a run).
    void ClickRun()
    {
        ASSERT_TRUE(m_input.Focus(m_window->View()->GetEditor()));
        guitest::ClickMiddle(m_input, m_window->RunButton());
    }
    // Starts a script that keeps running; the run is under way once it
    // printed "started".
    void StartEndless(const std::string& body)
    {
        const std::string script = "gui.print('started')\n" + body;
        ASSERT_TRUE(m_window->View()->RunScriptFile(wxString(m_window->Write("endless.py", script).native())));
        ASSERT_TRUE(guitest::WaitFor([&] { return m_window->Output().Contains("started"); }));
    }

    // Presses the stop button during a run: the run ends within three
    // seconds with the stop's error.
    void PressStopAndExpectTheRunStopped(const RunWatcher& watcher)
    {
        // The clock starts before the click so that the time the press itself takes counts as
        // well. WaitForEnd allows 30 seconds, so a stop that takes ten is reported as too slow by
        // the three-second check and not as a run that never ended.
        const auto pressed = Clock::now();
        ClickRun();
        ASSERT_TRUE(m_window->WaitForEnd(watcher));
        EXPECT_LT(Clock::now() - pressed, std::chrono::seconds(3));
        EXPECT_TRUE(m_window->TextIn("error").StartsWith("RuntimeError: Script stopped by user"))
            << m_window->TextIn("error");
    }

    // The code editor checks with the interpreter of the workspace in front
    // of the main window.
    static void EnsureWorkspaceInFront()
    {
        // The workspace stays open after the call that opened it, so later calls return here
        // instead of loading the sample again.
        if (GetTestApp().GetWindow()->GetCurrentProject())
            return;
        const fs::path path = fs::path(buildpaths::FixtureDir()) / "sample-native.elf";
        ASSERT_NE(OpenAndWaitForFirstRun(wxString::FromUTF8(path.string())), nullptr) << path;
    }

    // Optional, so that a test can replace the window halfway: emplace first destroys the old one,
    // with its waiting and clean-up, and then builds the new one.
    std::optional<ScriptWindow> m_window;
    guitest::UserInput m_input;
};

// What the script printed, without the analysis log that follows it once the
// analysis ran again. Scripts end with the mark "|" and no line break.
wxString Printed(const wxString& output)
{
    // BeforeFirst gives the whole text when the mark is absent. A script that broke off before
    // printing it is therefore compared with its error and the log included, and the test fails
    // visibly.
    return output.BeforeFirst('|');
}

// --- output ----------------------------------------------------------------------------

TEST_F(ScriptRunTest, PrintWriteAndTheStreamsFollowTheirRules)
{
    struct Case {
        const char* script;
        const char* printed;
    };
    // The expected texts fix the rules: blanks join the arguments even when sep is given, end
    // replaces the line break, and write adds nothing. In the first case "a b" without a break and
    // then "c" make "a bc" and one line break. Tags stay as typed with format=False and through
    // Python's own print.
    const Case cases[] = {
        {"gui.print('a', 'b', end='')\ngui.print('c')", "a bc\n"},
        {"gui.print('x', end='')\ngui.print()\ngui.print('y')", "x\ny\n"},
        {"gui.print('a', 'b', sep='-')", "a b\n"},
        {"gui.print(1, None, 2.5, end='!')", "1 None 2.5!"},
        {"gui.print([2], format=None)", "[2]\n"},
        {"gui.print('[nosuch]t[/nosuch]', format=False)", "[nosuch]t[/nosuch]\n"},
        {"print('[nosuch]t', 2)", "[nosuch]t 2\n"},
        {"import sys\nsys.stderr.write('to stderr\\n')", "to stderr\n"},
        {"gui.write('w')\ngui.write('v')", "wv"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.script);
        // The mark is printed with an empty end right behind the case's output, so a missing or
        // surplus line break shows in the comparison. One window serves all the cases, which
        // relies on a launch clearing the pane of the earlier run.
        ASSERT_TRUE(m_window->Run(std::string(c.script) + "\ngui.print('|', end='')\n"));
        EXPECT_EQ(Printed(m_window->Output()), wxString::FromUTF8(c.printed));
        EXPECT_TRUE(m_window->TextIn("error").empty()) << m_window->TextIn("error");
    }
}

TEST_F(ScriptRunTest, AScriptPrintingFasterThanThePaneTakesItInLosesNothing)
{
    ASSERT_TRUE(m_window->Run("for i in range(60000):\n    gui.print(i)\ngui.print('|', end='')\n"));
    const wxArrayString lines = wxSplit(Printed(m_window->Output()), '\n');
    // Numbers 0 to 59999 make 60000 lines, each ended by a break; the split adds one empty piece
    // after the last break, hence 60001. Index 59999 is the last number printed.
    ASSERT_EQ(lines.size(), 60001u);
    EXPECT_EQ(lines[0], "0");
    EXPECT_EQ(lines[59999], "59999");
}

TEST_F(ScriptRunTest, PrintReadsMarkupTagsUnlessToldNotTo)
{
    ASSERT_TRUE(m_window->Run("gui.print('[error]bad[/error] good')\ngui.print('|', end='')\n"));
    EXPECT_EQ(m_window->TextIn("error"), "bad");
    EXPECT_EQ(Printed(m_window->Output()), "bad good\n");

    ASSERT_TRUE(m_window->Run("gui.print('[nosuch]t[/nosuch]')\ngui.print('|', end='')\n"));
    // Only the difference from the raw text is checked: by default the tags are interpreted, but
    // what the pane makes of an unknown one is left open here.
    EXPECT_NE(Printed(m_window->Output()), "[nosuch]t[/nosuch]\n");
}

TEST_F(ScriptRunTest, ErrorsFollowTheOutputInTheErrorMarkup)
{
    struct Case {
        const char* script;
        const char* error;
    };
    // Each script first prints "before" without a line break, so the check for "before" plus a
    // break proves that the error starts on a line of its own. Arguments that do not fit, such as
    // -1 or 2**40, must end as a TypeError and not as a wrapped number. Errors are compared by
    // their beginning only.
    const Case cases[] = {
        {"gui.print('before', end='')\nraise ValueError('bad value')", "ValueError: bad value"},
        {"gui.print('before', end='')\nimport quorix\nquorix.UI()", "TypeError"},
        {"gui.print('before', end='')\ngui.progress(-1)", "TypeError"},
        {"gui.print('before', end='')\ngui.read_config('GUI/TabsWidth', 2**40)", "TypeError"},
        {"gui.print('before', end='')\nimport sys\nsys.stdout.flush()", "AttributeError"},
        {"gui.print('before', end='')\ngui.print('x', format=[1])", "RuntimeError"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.script);
        ASSERT_TRUE(m_window->Run(c.script));
        EXPECT_TRUE(m_window->Output().StartsWith("before\n")) << m_window->Output();
        EXPECT_TRUE(m_window->TextIn("error").StartsWith(c.error)) << m_window->TextIn("error");
    }
    // The traceback names the script's line.
    ASSERT_TRUE(m_window->Run("def f():\n    raise KeyError('k')\nf()\n"));
    // The raise stands on the second line of the script and Run stores it as script.py, hence
    // "script.py(2)". The "At:" heading is how pybind11 introduces a traceback in an error's text.
    const wxString error = m_window->TextIn("error");
    EXPECT_TRUE(error.StartsWith("KeyError: 'k'")) << error;
    EXPECT_TRUE(error.Contains("At:")) << error;
    EXPECT_TRUE(error.Contains("script.py(2)")) << error;
}

// --- what the script asks of the window ----------------------------------------------------

TEST_F(ScriptRunTest, OnlyTheLastGotoOfATickNavigates)
{
    ASSERT_TRUE(m_window->Run("import quorix\ngui.goto(0x10)\ngui.goto(0x20, quorix.DISASSEMBLY)\n"));
    using Goto = std::pair<std::uint64_t, int>;
    // The first goto, to 0x10, must not reach the panel at all: one entry is expected, with the
    // second call's address and its view. It also ties quorix.DISASSEMBLY to the program's own
    // view number.
    EXPECT_EQ(m_window->Panel()->gotos, (std::vector<Goto>{{0x20, VIEW_DISASSEMBLY}}));

    // Without this the entry of the first run would still be in the list and the comparison with a
    // single goto would fail.
    m_window->Panel()->gotos.clear();
    ASSERT_TRUE(m_window->Run("gui.goto(0x30)\n"));
    EXPECT_EQ(m_window->Panel()->gotos, (std::vector<Goto>{{0x30, VIEW_AUTOMATIC}}));
}

TEST_F(ScriptRunTest, SelectSetsTheAnalysisSelection)
{
    const auto selection = [&] {
        const auto selected = std::dynamic_pointer_cast<zefra::Selected>(
            m_window->Analysis()->GetAnnotation(zefra::Selected::tag));
        // With no selection present the pair is all ones, a value no case expects, so the
        // comparison fails with a readable message instead of a null pointer being followed.
        return selected ? std::make_pair(selected->GetLastSelection().start, selected->GetLastSelection().end)
                        : std::make_pair(~std::uint64_t(0), ~std::uint64_t(0));
    };
    ASSERT_TRUE(m_window->Run("gui.select(4, 8)\n"));
    // The second argument of select is a length and the recorded end is exclusive: 4 + 8 = 12. A
    // length of 0, as in the next run, gives an empty range whose start and end are both 0x10.
    EXPECT_EQ(selection(), std::make_pair(std::uint64_t(4), std::uint64_t(12)));
    ASSERT_TRUE(m_window->Run("gui.select(0x10, 0)\n"));
    EXPECT_EQ(selection(), std::make_pair(std::uint64_t(0x10), std::uint64_t(0x10)));
}

TEST_F(ScriptRunTest, CursorIsTheWorkspaceLocationWhileTheScriptViewIsInFront)
{
    ASSERT_TRUE(m_window->Run("gui.select(4, 8)\ngui.print(hex(gui.cursor), end='|')\n"));
    // The expected value is the panel's own offset after the run, not the 4 that was selected. The
    // format matches Python's hex(): lower case digits with a 0x prefix.
    EXPECT_EQ(Printed(m_window->Output()),
              wxString::Format("0x%llx", (unsigned long long)m_window->Panel()->GetCurrentOffset()));
}

TEST_F(ScriptRunTest, ProgressNeverGoesBackAndFillsAtAHundred)
{
    struct Case {
        const char* script;
        int gauge;
    };
    // The cases run one after the other in the same window. The second leaves the gauge at 100, so
    // the third can reach 30 only if a new run lets it start low again; the rule against going
    // back holds within a run.
    const Case cases[] = {
        {"gui.progress(10)\ngui.progress(5)\n", 10},
        {"gui.progress(200)\n", 100},
        {"gui.progress(0)\ngui.progress(30)\ngui.progress(30)\n", 30},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.script);
        ASSERT_TRUE(m_window->Run(c.script));
        EXPECT_EQ(m_window->View()->GetGauge()->GetValue(), c.gauge);
        // The gauge is hidden once the run is over but keeps its last value, which is why it can
        // still be read above.
        EXPECT_FALSE(m_window->View()->GetGauge()->IsShown());
    }
}

TEST_F(ScriptRunTest, OnlyTheLastOpenAfterOpensAfterTheRun)
{
    const auto bytes = [](const std::shared_ptr<zefra::File>& file) {
        return file->ReadCopy(0, file->GetSize());
    };
    ASSERT_TRUE(m_window->Run("gui.open_after(b'first', 'one')\ngui.open_after('second')\n"));
    // Both calls succeed in the script, yet a single file arrives: the later request replaces the
    // earlier one, its name included. The text given as a str comes without a name and gets
    // "from_script".
    ASSERT_EQ(m_window->Panel()->opened.size(), 1u);
    EXPECT_EQ(m_window->Panel()->opened[0]->GetName(), L"from_script");
    EXPECT_EQ(bytes(m_window->Panel()->opened[0]), "second");

    ASSERT_TRUE(m_window->Run("gui.open_after(b'\\x00\\xff', name='two', filetype='PE')\n"));
    ASSERT_EQ(m_window->Panel()->opened.size(), 2u);
    EXPECT_EQ(m_window->Panel()->opened[1]->GetName(), L"two");
    // The length is given because a C string would end at the leading zero byte and compare as
    // empty. The check shows that binary content arrives whole.
    EXPECT_EQ(bytes(m_window->Panel()->opened[1]), std::string("\x00\xff", 2));
}

TEST_F(ScriptRunTest, ReadConfigReadsEachKindAndFallsBack)
{
    ConfigStore* config = GetTestApp().GetConfig();
    // The guards are made before the writes so that each key gets its earlier state back at the
    // end of the test, also when an assertion leaves it early.
    testsupport::SettingGuard flag(config, "ScriptRunTest/Flag"), number(config, "ScriptRunTest/Number"),
        real(config, "ScriptRunTest/Real"), text(config, "ScriptRunTest/Text");
    config->Write("ScriptRunTest/Flag", true);
    config->Write("ScriptRunTest/Number", 42);
    config->Write("ScriptRunTest/Real", 2.5);
    config->Write("ScriptRunTest/Text", "words");
    // The type of the default decides how an entry is read: a number default gives 42, although
    // the key is spelled in lower case, while "words" read with the default 7 is no number and
    // falls back to 7. A key that does not exist gives back its default, here 'kept'.
    ASSERT_TRUE(m_window->Run("r = gui.read_config\n"
                              "gui.print(repr(r('ScriptRunTest/Flag', False)))\n"
                              "gui.print(repr(r('scriptruntest/number', 7)))\n"
                              "gui.print(repr(r('ScriptRunTest/Real', 1.0)))\n"
                              "gui.print(repr(r('ScriptRunTest/Text', '')))\n"
                              "gui.print(repr(r('ScriptRunTest/Text', 7)))\n"
                              "gui.print(repr(r('ScriptRunTest/Missing', 'kept')))\n"
                              "gui.print('|', end='')\n"));
    EXPECT_EQ(Printed(m_window->Output()), "True\n42\n2.5\n'words'\n7\n'kept'\n");
    // Falling back to the default must not store it: reading leaves the settings as they were.
    EXPECT_FALSE(config->HasEntry("ScriptRunTest/Missing"));
}

TEST_F(ScriptRunTest, MsgboxWaitsForTheUserWithTheWindowResponsive)
{
    wxString shown;
    bool pressed = false;
    // The box is shown for real; the user reads it and presses Return.
    class Pressing : public wxModalDialogHook
    {
    public:
        // Registration lasts as long as the object, so the hook sees every modal dialog opened
        // until the end of the test.
        explicit Pressing(std::function<void(wxDialog*)> act) : m_act(std::move(act)) { Register(); }
        ~Pressing() override { Unregister(); }

    protected:
        int Enter(wxDialog* dialog) override
        {
            m_act(dialog);
            // wxID_NONE tells wxWidgets to go on and show the dialog; another value would become
            // its result without it appearing.
            return wxID_NONE;
        }
        void Exit(wxDialog*) override {}

    private:
        std::function<void(wxDialog*)> m_act;
    };
    // Declared before the hook, which starts it, so the hook is gone before the timer is
    // destroyed.
    wxTimer press;
    Pressing hook([&](wxDialog* dialog) {
        if (auto* box = dynamic_cast<wxMessageDialogBase*>(dialog)) {
            shown = box->GetMessage() + "|" + box->GetTitle();
            // The hook is called before the box is on screen, so a key pressed there would miss
            // it. The timer fires later, inside the box's own event loop, and that it fires at all
            // shows that the window still handles events while the script waits.
            press.StartOnce(300);
        }
    });
    press.Bind(wxEVT_TIMER, [&](wxTimerEvent&) {
        // Without a window manager the keyboard follows the pointer, which
        // the user moves over the box.
        wxUIActionSimulator sim;
        for (wxWindow* top : wxTopLevelWindows)
            if (dynamic_cast<wxMessageDialogBase*>(top)) {
                const wxRect area = top->GetScreenRect();
                sim.MouseMove(area.GetLeft() + area.GetWidth() / 2, area.GetTop() + area.GetHeight() / 2);
            }
        guitest::Settle();
        sim.Char(WXK_RETURN);
        pressed = true;
    });
    ASSERT_TRUE(m_window->Run("gui.msgbox('hello there')\ngui.print('after|', end='')\n"));
    EXPECT_TRUE(pressed);
    EXPECT_EQ(shown, "hello there|Message");
    // "after" can be printed only when msgbox has returned, so the box both held the script and
    // let it go on.
    EXPECT_EQ(Printed(m_window->Output()), "after");
}

// --- stopping ----------------------------------------------------------------------------

TEST_F(ScriptRunTest, TheStopButtonEndsScriptsThatPrintAndScriptsThatNeverCallBack)
{
    // The first script keeps calling into gui, where a stop can be noticed; the second never
    // leaves plain Python and has to be interrupted from outside. Both ask for a file first, to
    // see what becomes of the request.
    for (const char* body : {"gui.open_after(b'x')\nwhile True:\n    gui.print('x')\n",
                             "gui.open_after(b'x')\nwhile True:\n    pass\n"}) {
        SCOPED_TRACE(body);
        RunWatcher watcher(m_window->Analysis()->GetId());
        StatusLog status;
        StartEndless(body);
        PressStopAndExpectTheRunStopped(watcher);
        // A stopped run gives up its open_after request, although the script made the call before
        // it was stopped.
        EXPECT_TRUE(m_window->Panel()->opened.empty());
        EXPECT_NE(std::find(status.messages.begin(), status.messages.end(), "Asking script to finish ..."),
                  status.messages.end());
    }
}

TEST_F(ScriptRunTest, ClosingTheViewDuringARunReturnsPromptly)
{
    StartEndless("while True:\n    pass\n");
    const auto closing = Clock::now();
    m_window->Close();
    // The script would never end by itself, so the limit shows that closing interrupts it and does
    // not wait for it. The time covers the deletion of the view, as Close flushes before it
    // returns.
    EXPECT_LT(Clock::now() - closing, std::chrono::milliseconds(2500));
    // The interpreter is free again for the next run.
    m_window.emplace();
    ASSERT_TRUE(m_window->Run("gui.print('next|', end='')\n"));
    EXPECT_EQ(Printed(m_window->Output()), "next");
}

// --- launching ----------------------------------------------------------------------------

// gui.wait answers the sockets that are ready, or nothing when the time ran
// out; meanwhile the interpreter is free for the program's other Python
// work, and the stop button ends a wait without a limit at once.
TEST_F(ScriptRunTest, WaitAnswersReadySocketsAndGivesTheInterpreterUp)
{
    // The byte sent by b makes a readable, and b has room to write, so the first wait answers [a]
    // and [b] at once. After recv nothing is left to read, and the second wait runs out with two
    // empty lists. An object that is no socket raises TypeError.
    ASSERT_TRUE(m_window->Run(R"(import socket
a, b = socket.socketpair()
b.send(b'x')
r, w = gui.wait(5, [a, b], [b])
gui.print(r == [a], w == [b], end=' ')
a.recv(1)
r, w = gui.wait(0.05, [a, b])
gui.print(len(r), len(w), end=" ")
try:
    gui.wait(1, [object()])
except TypeError as e:
    gui.print('TypeError', end='')
gui.print('|', end='')
)"));
    EXPECT_EQ(Printed(m_window->Output()), "True True 0 0 TypeError");
    EXPECT_TRUE(m_window->TextIn("error").empty()) << m_window->TextIn("error");

    RunWatcher watcher(m_window->Analysis()->GetId());
    StartEndless("import socket\na, b = socket.socketpair()\nwhile True:\n    gui.wait(None, [a])\n");
    const auto interpreter = m_window->Analysis()->GetPyEnv();
    ASSERT_TRUE(interpreter);
    // Nothing is ever sent to a, so the script sits in the wait while the lock is tried; getting
    // it shows that gui.wait gave the interpreter up. The lock is a temporary released at the end
    // of this statement, before the stop button is pressed.
    EXPECT_TRUE(TryLockInterpreter(*interpreter, std::chrono::seconds(2)).owns_lock());
    PressStopAndExpectTheRunStopped(watcher);
}

TEST_F(ScriptRunTest, LaunchesAreRefusedWhileAnalysingOrRunning)
{
    {
        // The hold lasts for this block only and has to end before the endless script below can be
        // launched. Each block has an answerer of its own, so each counts exactly one message.
        HeldRun held(m_window->Analysis());
        guitest::ModalAnswerer answers;
        EXPECT_FALSE(m_window->View()->LaunchScript(false));
        ASSERT_EQ(answers.GetMessages().size(), 1u);
        EXPECT_EQ(answers.GetMessages()[0].text, "Please wait for analysis to finish");
        EXPECT_FALSE(m_window->View()->IsRunning());
    }
    RunWatcher watcher(m_window->Analysis()->GetId());
    StartEndless("while True:\n    pass\n");
    {
        guitest::ModalAnswerer answers;
        EXPECT_FALSE(m_window->View()->LaunchScript(false));
        ASSERT_EQ(answers.GetMessages().size(), 1u);
        EXPECT_EQ(answers.GetMessages()[0].text, "Another script is still running");
    }
    ClickRun();
    EXPECT_TRUE(m_window->WaitForEnd(watcher));
}

TEST_F(ScriptRunTest, AnUnsavedBufferRunsFromATemporaryFileThatGoesAway)
{
    m_window->View()->GetEditor()->SetText("gui.print('from the buffer|', end='')\r\n");
    // The mode decides only what new line breaks look like and does not convert the text already
    // there. The buffer thus keeps its \r\n ending under an LF mode, and the script has to run all
    // the same.
    m_window->View()->GetEditor()->SetEOLMode(wxSTC_EOL_LF);
    StatusLog status;
    RunWatcher watcher(m_window->Analysis()->GetId());
    ClickRun();
    ASSERT_TRUE(m_window->WaitForEnd(watcher));
    EXPECT_EQ(Printed(m_window->Output()), "from the buffer");
    ASSERT_FALSE(status.messages.empty());
    const wxString last = status.messages.back();
    ASSERT_TRUE(last.StartsWith("script '")) << last;
    // The path is what stands between the first two quotes of the message: from "script
    // '/data/scriptsX' ..." it takes /data/scriptsX. The folder check below passes the data folder
    // through wxFileName too, so a trailing separator makes no difference.
    const wxFileName temporary(last.AfterFirst('\'').BeforeFirst('\''));
    EXPECT_TRUE(temporary.GetName().StartsWith("scripts")) << last;
    EXPECT_EQ(temporary.GetPath(), wxFileName::DirName(GetTestApp().GetUserDataDir()).GetPath()) << last;
    EXPECT_FALSE(temporary.FileExists());
    EXPECT_TRUE(m_window->View()->GetScriptPath().empty());
}

TEST_F(ScriptRunTest, AFailedSaveBeforeALaunchStopsIt)
{
    const fs::path file = m_window->Write("saved.py", "gui.print('old|', end='')\n");
    RunWatcher watcher(m_window->Analysis()->GetId());
    ASSERT_TRUE(m_window->View()->RunScriptFile(wxString(file.native())));
    ASSERT_TRUE(m_window->WaitForEnd(watcher));
    // WaitForEnd has also waited for the analysis, so its log is already in the pane and no late
    // text can alter the comparison at the end.
    const wxString before = m_window->Output();
    // The file's place is taken by a folder: saving there fails.
    fs::remove(file);
    fs::create_directory(file);
    ASSERT_TRUE(m_input.Focus(m_window->View()->GetEditor()));
    m_window->View()->GetEditor()->DocumentEnd();
    // The first run tied the buffer to saved.py; this change gives the next launch something to
    // save there, and that save is what fails.
    m_input.Type("x = 1");
    guitest::ModalAnswerer answers;
    ClickRun();
    guitest::Flush();
    EXPECT_FALSE(m_window->View()->IsRunning());
    ASSERT_EQ(answers.GetMessages().size(), 1u);
    EXPECT_EQ(answers.GetMessages()[0].text, "Could not save file");
    // The refused launch must leave the earlier output alone: the pane may not be cleared before
    // the save has succeeded.
    EXPECT_EQ(m_window->Output(), before);
}

// --- after the run -------------------------------------------------------------------------

TEST_F(ScriptRunTest, EveryRunEndsWithTheAnalysisRunAgainForTheScript)
{
    // One script ends normally and one raises, as the analysis must follow in both cases. The
    // option is read with false as its default, so true means the run set it; the missing bindings
    // mean that the view let go of the run's gui object.
    for (const char* script : {"gui.print('fine')\n", "raise SystemError('failed')\n"}) {
        SCOPED_TRACE(script);
        RunWatcher watcher(m_window->Analysis()->GetId());
        ASSERT_TRUE(m_window->Run(script));
        EXPECT_TRUE(m_window->Analysis()->GetOptionBool("run_from_script", false));
        EXPECT_FALSE(m_window->View()->GetBindings());
    }
}

TEST_F(ScriptRunTest, AGuiKeptAfterItsRunRaises)
{
    // An attribute of the module outlives the run because both runs use the same interpreter. The
    // second script deletes it again, so later tests find the module unchanged.
    ASSERT_TRUE(m_window->Run("import quorix\nquorix.kept = gui\ngui.print('first')\n"));
    ASSERT_TRUE(m_window->Run("import quorix\nkept = quorix.kept\ndel quorix.kept\n"
                              "for call in (lambda: kept.print('x'), lambda: kept.cursor, lambda: kept.msgbox('m'),\n"
                              "             lambda: kept.goto(1), lambda: kept.read_config('a', 1)):\n"
                              "    try:\n"
                              "        call()\n"
                              "    except RuntimeError:\n"
                              "        gui.print('raised', end=' ')\n"
                              "gui.print('|', end='')\n"));
    // Five calls on the kept object, five times "raised" with a blank after each. The printing
    // itself goes through the second run's own gui, which works as usual.
    EXPECT_EQ(Printed(m_window->Output()), "raised raised raised raised raised ");
}

} // namespace

// --- the interpreter held for a whole run ------------------------------------------------

// Ends the process when a test hangs: a deadlock of the GUI thread would
// otherwise stop the whole suite without a word.
class HangGuard
{
public:
    explicit HangGuard(std::chrono::seconds limit)
        : m_thread([this, limit] {
              std::unique_lock<std::mutex> lock(m_mutex);
              // The predicate is checked under the lock before and after each wait, so a test that
              // ends before the thread gets here is noticed, and a stray wake-up does not count as
              // the end.
              if (!m_done.wait_for(lock, limit, [this] { return m_finished; })) {
                  std::fprintf(stderr, "the test hung for %lld s\n", static_cast<long long>(limit.count()));
                  // _Exit skips destructors and exit handlers, which could block on the very
                  // thread that hangs.
                  std::_Exit(1);
              }
          })
    {
    }
    ~HangGuard()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_finished = true;
        }
        m_done.notify_one();
        // A thread that is still joinable when destroyed ends the program, so the guard always
        // joins; the notification above keeps that from lasting until the limit.
        m_thread.join();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_done;
    bool m_finished = false;
    // Has to stay the last member: members are built in the order of declaration, and the thread
    // uses the mutex, the condition and the flag as soon as it starts.
    std::thread m_thread;
};

// While a script waits in gui.msgbox it holds the interpreter: the user
// types into a calculator and into the code editor, both say a script is
// running instead of waiting for it, and both finish their work once the box
// is answered and the script has ended.
TEST_F(ScriptRunTest, CalculatorAndCodeEditorNeverWaitForAScriptInAMessageBox)
{
    // Declared first and so destroyed last, it also covers the clean-up of everything below it.
    HangGuard guard(std::chrono::seconds(120));
    EnsureWorkspaceInFront();
    // Weak references, because the dialogs are created inside the answerer's callback and looked
    // at after the run; should one be deleted meanwhile, its reference turns null and the
    // assertion below catches it.
    wxWeakRef<CalcDialog> calc;
    wxWeakRef<ScintillaEditorDialog> editor;
    bool boxShown = false;
    guitest::ModalAnswerer answerer([&](wxDialog* dialog) {
        if (!dynamic_cast<wxMessageDialogBase*>(dialog))
            return int(wxID_CANCEL);
        // From here to the return the script is blocked in msgbox with the interpreter held, so
        // both dialogs meet a busy interpreter. Returning wxID_OK answers the box and lets the
        // script go on.
        boxShown = true;
        CalcContext context;
        context.current = [this] { return std::make_pair(m_window->Analysis(), std::uint64_t(0)); };
        context.show = [](std::uint16_t, std::uint64_t) {};
        calc = new CalcDialog(GetTestApp(), nullptr, std::move(context));
        calc->Show();
        guitest::Settle();
        EXPECT_TRUE(m_input.Focus(calc->GetInput()));
        guitest::Retype(m_input, calc->GetInput(), "6*7");
        EXPECT_TRUE(guitest::WaitFor([&] { return calc->GetOutput()->GetValue() == kInterpreterBusy; }));

        // The editor checks with the application's current analysis, not the script's own, and
        // still has to report the interpreter as busy while the box is open.
        editor = new ScintillaEditorDialog(GetTestApp(), [] { return GetTestApp().GetCurrentAnalysis(); }, nullptr, wxDefaultPosition,
                                           wxSize(700, 500), "check", wxString(), false);
        editor->Show();
        guitest::Settle();
        EXPECT_TRUE(m_input.Focus(editor->GetEditor()));
        // The open bracket is a mistake only the interpreter can report, so the "never closed"
        // text awaited after the run proves that the check was really made.
        m_input.Type("x = (");
        EXPECT_TRUE(guitest::WaitFor([&] { return editor->GetOutput()->GetText() == kInterpreterBusy; }));
        return int(wxID_OK);
    });
    ASSERT_TRUE(m_window->Run("gui.msgbox('waiting')\ngui.print('answered|', end='')\n"));
    EXPECT_TRUE(boxShown);
    EXPECT_EQ(Printed(m_window->Output()), "answered");
    ASSERT_TRUE(calc && editor);
    // Nothing is typed again after the box is answered: the dialogs have to repeat their work by
    // themselves. 6*7 may be shown in decimal or in hexadecimal, and both forms are accepted.
    EXPECT_TRUE(guitest::WaitFor([&] {
        const wxString value = calc->GetOutput()->GetValue();
        return value == "42" || value == "0x2a";
    }))
        << calc->GetOutput()->GetValue();
    EXPECT_TRUE(guitest::WaitFor([&] { return editor->GetOutput()->GetText().Contains("never closed"); }))
        << editor->GetOutput()->GetText();
    // Both must go before the test ends, since the calculator's context reaches into the fixture
    // and its window.
    calc->Destroy();
    editor->Destroy();
    guitest::Flush();
}

// The script lister's "Load and Run" (and "Load") over a script typed in
// the editor and never saved asks first: Cancel keeps the typed text and
// runs nothing; No loads the chosen script and runs it.
TEST_F(ScriptRunTest, TheListerAsksBeforeReplacingAnUnsavedScript)
{
    ScriptEdit* view = m_window->View();
    ASSERT_TRUE(m_input.Focus(view->GetEditor()));
    view->GetEditor()->DocumentEnd();
    m_input.Type("mine = 1");
    ASSERT_TRUE(view->HoldsUnsavedScript());
    const wxString typed = view->GetEditor()->GetText();

    // In the lister: a click on the "List functions" script, then on
    // "Load and Run".
    const auto choose = [&](wxDialog* shown) {
        auto* lister = dynamic_cast<ScriptListerDialog*>(shown);
        ASSERT_NE(lister, nullptr);
        wxDataViewTreeCtrl* tree = lister->GetTree();
        // Searches depth first from the invisible root, which an invalid item stands for, and
        // gives an invalid item when no entry has that name. It is a std::function because a
        // lambda cannot call itself by name.
        std::function<wxDataViewItem(const wxDataViewItem&)> find = [&](const wxDataViewItem& parent) {
            for (int i = 0; i < tree->GetChildCount(parent); ++i) {
                const wxDataViewItem item = tree->GetNthChild(parent, i);
                if (tree->GetItemText(item) == "List functions")
                    return item;
                if (const wxDataViewItem found = find(item); found.IsOk())
                    return found;
            }
            return wxDataViewItem();
        };
        const wxDataViewItem item = find(wxDataViewItem());
        ASSERT_TRUE(item.IsOk());
        tree->EnsureVisible(item);
        guitest::Flush();
        const wxRect rect = tree->GetItemRect(item, tree->GetColumn(0));
        // Clicks in the middle of a narrow entry but at most 60 pixels from its left edge: a width
        // of 80 gives 40, a width of 300 gives 60.
        m_input.Click(tree->GetMainWindow(), wxPoint(rect.x + std::min(rect.width / 2, 60), rect.y + rect.height / 2));
        ASSERT_FALSE(lister->GetSelectedScript().path.empty());
        guitest::ClickMiddle(m_input, lister->FindWindow(9));
    };
    const auto loadAndRun = [&](int answer) {
        std::vector<guitest::ModalAnswerer::Message> asked;
        guitest::WhenModal lister(choose);
        // The answerer is told of both dialogs. It passes the lister on, where the choose callback
        // works, and answers only the message box, so the returned list holds just the questions
        // put to the user.
        guitest::ModalAnswerer question([&](wxDialog* shown) {
            auto* box = dynamic_cast<wxMessageDialogBase*>(shown);
            if (!box)
                return int(wxID_NONE); // the lister, which the user works in
            asked.push_back({box->GetTitle(), box->GetMessage()});
            return answer;
        });
        guitest::ClickMiddle(m_input, view->FindWindow(7)); // "Load new script"
        guitest::Flush();
        return asked;
    };

    const auto kept = loadAndRun(wxID_CANCEL);
    ASSERT_EQ(kept.size(), 1u) << "the typed script was replaced without a question";
    EXPECT_EQ(kept[0].title, "Unsaved script");
    EXPECT_EQ(kept[0].text, "The new script has not been saved... do you want to save it?");
    EXPECT_EQ(view->GetEditor()->GetText(), typed);
    EXPECT_FALSE(view->IsRunning());
    EXPECT_TRUE(view->GetScriptPath().empty());

    // Made after the cancelled round and before the second one, so the finish it waits for can
    // only belong to the script that was loaded and run.
    RunWatcher watcher(m_window->Analysis()->GetId());
    const auto dropped = loadAndRun(wxID_NO);
    ASSERT_EQ(dropped.size(), 1u);
    EXPECT_TRUE(view->GetScriptPath().EndsWith("list_functions.py")) << view->GetScriptPath();
    EXPECT_EQ(view->GetEditor()->GetText().Find("mine = 1"), wxNOT_FOUND);
    EXPECT_TRUE(m_window->WaitForEnd(watcher));
}

} // namespace scriptrun_test
