// What the status bar shows of the file in front as files close, what it
// counts of the analysis log, and the log that its "Press F8 for more
// details" and its result icon lead to.
#include "engine/core/analysis.h"
#include "engine/core/filetype.h"
#include "engine/core/selection.h"
#include "engine/core/tasks.h"
#include "gui/app/events.h"
#include "gui/markup/bmleditor.h"
#include "gui/toolkit/choice.h"
#include "gui/views/hexview.h"
#include "gui/views/scriptedit.h"
#include "gui/window/disasmwin.h"
#include "gui/window/statusbar.h"
#include "gui/workspace/projectpanel.h"
#include "tests/support/buildpaths.h"
#include "tests/support/guitest.h"
#include "tests/support/statuslog.h"
#include "tests/support/testapp.h"
#include "tests/support/userinput.h"

#include <gtest/gtest.h>
#include <wx/activityindicator.h>
#include <wx/dialog.h>
#include <wx/statbmp.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <new>
#include <string>
#include <thread>
#include <vector>

namespace statusbar_test {

namespace {

namespace fs = std::filesystem;
using guitest::UserInput;

class StatusBarFileTest : public testing::Test
{
protected:
    static void SetUpTestSuite() { GetTestApp().EnsureMainWindow(); }
    void TearDown() override { GetTestApp().CloseAllProjects(); }

    static DisasmWindow* Window() { return GetTestApp().GetWindow(); }
    static DisasmStatus* Bar() { return dynamic_cast<DisasmStatus*>(Window()->GetStatusBar()); }

    static wxString WriteFile(const std::string& name, const std::string& bytes)
    {
        const fs::path path = fs::path(GetTestApp().GetRoot().utf8_string()) / name;
        std::ofstream(path, std::ios::binary) << bytes;
        return wxString::FromUTF8(path.string());
    }

    static std::string Fixture(const char* name)
    {
        std::ifstream in(fs::path(buildpaths::FixtureDir()) / name, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    // Opens a file in a new tab and waits until its first run has finished
    // and been shown; the hexadecimal view is in front.
    // The status line's messages, without the blank ones with which a view
    // clears it as the user (or the pointer) moves through it.
    static std::vector<wxString> Said(const StatusLog& status)
    {
        std::vector<wxString> said;
        for (const wxString& message : status.messages)
            if (!message.empty())
                said.push_back(message);
        return said;
    }

    static ProjectPanel* Open(const wxString& path)
    {
        ProjectPanel* panel = OpenAndWaitForFirstRun(path);
        if (!panel)
            return nullptr;
        panel->SwitchView(VIEW_HEXA, true, true);
        guitest::Flush();
        return panel;
    }

    static wxWindow* HexBytes(ProjectPanel* panel)
    {
        auto* view = dynamic_cast<HexView*>(panel->GetView(VIEW_HEXA));
        return view ? view->GetBytes() : nullptr;
    }

    UserInput m_input;
};

// Ctrl+W on the file in front shows the file now in front, and on the last
// file leaves nothing of it: no selection, file type, processor, duration
// or log.
TEST_F(StatusBarFileTest, ClosingFilesLeavesNothingOfThemInTheBar)
{
    DisasmStatus* bar = Bar();
    ASSERT_NE(bar, nullptr);
    ProjectPanel* plain = Open(WriteFile("plain.bin", std::string(0x300, 'A')));
    ASSERT_NE(plain, nullptr);
    ProjectPanel* program = Open(WriteFile("program.elf", Fixture("sample-native.elf")));
    ASSERT_NE(program, nullptr);
    ASSERT_EQ(Window()->GetCurrentProject(), program);

    // The program in front, everything of it selected with Ctrl+A.
    ASSERT_TRUE(m_input.Focus(HexBytes(program)));
    m_input.Key('A', wxMOD_CONTROL);
    ASSERT_TRUE(guitest::WaitFor([&] { return bar->GetSelectionText()->GetLabel().StartsWith("["); }))
        << bar->GetSelectionText()->GetLabel();
    const auto programType = program->GetAnalysis()->GetAnnotation<zefra::FileType>();
    ASSERT_NE(programType, nullptr);
    ASSERT_EQ(programType->GetArchitecture(), 2);
    EXPECT_EQ(bar->GetArchitectureChooser()->GetSelection(), 2);
    EXPECT_EQ(bar->GetFileTypeChooser()->GetValue(), wxString::FromUTF8(programType->GetFiletypeName()));

    // Ctrl+W: the plain file is in front again, and the bar shows it.
    m_input.Key('W', wxMOD_CONTROL);
    ASSERT_TRUE(guitest::WaitFor([&] { return Window()->GetProjects().size() == 1; }));
    guitest::Flush();
    ASSERT_EQ(Window()->GetCurrentProject(), plain);
    const auto plainAnalysis = plain->GetAnalysis();
    const auto plainType = plainAnalysis->GetAnnotation<zefra::FileType>();
    ASSERT_NE(plainType, nullptr);
    EXPECT_EQ(bar->GetSelectionText()->GetLabel(),
              wxString(plainAnalysis->ppa(plain->GetCursorAddress(), true, false)));
    EXPECT_EQ(bar->GetFileTypeChooser()->GetValue(), wxString::FromUTF8(plainType->GetFiletypeName()));
    EXPECT_EQ(bar->GetArchitectureChooser()->GetSelection(), 0);

    // Ctrl+W on the last file: nothing of it stays.
    Window()->SetStatusText("Analysis finished in 20 ms with 1 error(s) (Press F8 for more details)", 0);
    ASSERT_TRUE(m_input.Focus(HexBytes(plain)));
    m_input.Key('W', wxMOD_CONTROL);
    ASSERT_TRUE(guitest::WaitFor([&] { return Window()->GetProjects().empty(); }));
    guitest::Flush();
    EXPECT_EQ(bar->GetSelectionText()->GetLabel(), "");
    EXPECT_EQ(bar->GetFileTypeChooser()->GetValue(), "");
    EXPECT_EQ(bar->GetArchitectureChooser()->GetValue(), "auto CPU");
    EXPECT_EQ(bar->GetDurationLabel()->GetLabel(), "");
    EXPECT_EQ(bar->GetResultArtId(), "wxART_OK");
    EXPECT_EQ(bar->GetResultIcon()->GetToolTipText(), "");
    EXPECT_FALSE(bar->GetActivityIndicator()->IsShown());
    EXPECT_EQ(bar->GetStatusText(DisasmStatus::FIELD_STATUS), "");
}

// F8, where the status line sends the user for the details of a run's
// errors, shows the script editor, whose console lists the analysis log of
// the file in front; so does a click on the bar's result icon.
TEST_F(StatusBarFileTest, F8AndTheResultIconShowTheAnalysisLogOfTheFileInFront)
{
    // A damaged program: its symbol tables claim sizes that overlap every
    // section after them, which the analysis logs.
    std::string program = Fixture("sample-native.elf");
    ASSERT_GT(program.size(), 0x40u);
    const auto read = [&](std::size_t at, std::size_t size) {
        std::uint64_t value = 0;
        for (std::size_t i = size; i-- > 0;)
            value = value << 8 | std::uint8_t(program.at(at + i));
        return value;
    };
    const std::uint64_t sections = read(0x28, 8);
    const std::uint64_t entrySize = read(0x3A, 2);
    for (std::uint64_t i = 0; i < read(0x3C, 2); ++i) {
        const std::size_t entry = std::size_t(sections + i * entrySize);
        const std::uint64_t type = read(entry + 4, 4);
        if (type == 2 || type == 11) // the symbol tables
            for (std::size_t b = 0; b < 8; ++b)
                program.at(entry + 0x20 + b) = char((0x7FFFFFFF0ull >> (8 * b)) & 0xFF);
    }
    ProjectPanel* panel = Open(WriteFile("damaged.elf", program));
    ASSERT_NE(panel, nullptr);
    const auto log = panel->GetAnalysis()->GetLog();
    ASSERT_FALSE(log.empty()) << "the damaged program logs nothing";

    ASSERT_TRUE(m_input.Focus(HexBytes(panel)));
    m_input.Key(WXK_F8);
    ASSERT_EQ(panel->GetCurrentView()->GetViewId(), VIEW_SCRIPT);
    auto* console = dynamic_cast<ScriptEdit*>(panel->GetCurrentView());
    ASSERT_NE(console, nullptr);
    const wxString listed = console->GetOutput()->GetText();
    for (const zefra::AnalysisError& entry : log)
        EXPECT_NE(listed.Find(wxString::FromUTF8(entry.ToString())), wxNOT_FOUND) << entry.ToString() << "\n" << listed;


    // Back to the hexadecimal view; a click on the bar's result icon, which
    // sums the log up, shows the console with the log again.
    panel->SwitchView(VIEW_HEXA, true, true);
    guitest::Flush();
    wxStaticBitmap* icon = Bar()->GetResultIcon();
    m_input.Click(icon, wxPoint(icon->GetSize().x / 2, icon->GetSize().y / 2));
    ASSERT_TRUE(guitest::WaitFor([&] { return panel->GetCurrentViewId() == VIEW_SCRIPT; }));
    EXPECT_TRUE(guitest::WaitForFocusIn(panel->GetCurrentView()));
    for (const zefra::AnalysisError& entry : log)
        EXPECT_NE(console->GetOutput()->GetText().Find(wxString::FromUTF8(entry.ToString())), wxNOT_FOUND);
    EXPECT_FALSE(wxWindow::FindFocus() && dynamic_cast<wxDialog*>(wxGetTopLevelParent(wxWindow::FindFocus())))
        << "no window of its own";
}

// Lines that only inform are listed, not counted as errors; a component
// that runs again replaces its earlier lines, so an error fixed since goes.
TEST_F(StatusBarFileTest, InformationIsNotCountedAndARescanReplacesItsLines)
{
    ProjectPanel* panel = Open(WriteFile("informs.bin", std::string(4096, '\x90')));
    ASSERT_NE(panel, nullptr);
    const auto analysis = panel->GetAnalysis();
    const zefra::Tag tag = zefra::MakeTag("INFM");
    auto broken = std::make_shared<std::atomic<bool>>(true);
    zefra::Computation informs;
    informs.tag = tag;
    informs.compute = [broken, tag](zefra::ComputeContext& context) -> std::shared_ptr<zefra::Annotation> {
        // Long enough for the status line to sum the run up.
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        context.GetAnalysis().Error(0, "scanned 12 rules", tag, 0);
        context.GetAnalysis().Error(0, "3 rules matched", tag, 0);
        if (broken->load())
            context.GetAnalysis().Error(5, "rule file broken.yar: syntax error", tag, 0);
        return nullptr;
    };
    analysis->RegisterComputation(informs);

    const auto run = [&] {
        int finished = -1;
        auto record = [&](AnalysisEvent& event) {
            event.Skip();
            finished = event.GetId();
        };
        GetTestApp().Bind(EVT_ANALYSIS_FINISHED, record);
        analysis->Invalidate(tag);
        GetTestApp().QueueAnalysis(analysis);
        const bool done = guitest::WaitFor([&] { return finished == int(analysis->GetId()); });
        GetTestApp().Unbind(EVT_ANALYSIS_FINISHED, record);
        guitest::Flush();
        return done;
    };

    const auto count = [&](const std::string& message) {
        std::size_t n = 0;
        for (const zefra::AnalysisError& entry : analysis->GetLog())
            n += entry.message == message;
        return n;
    };
    {
        StatusLog status;
        ASSERT_TRUE(run());
        EXPECT_EQ(count("scanned 12 rules"), 1u);
        EXPECT_EQ(count("rule file broken.yar: syntax error"), 1u);
        const std::vector<wxString> said = Said(status);
        ASSERT_FALSE(said.empty());
        EXPECT_TRUE(said.back().EndsWith("with 1 error(s) (Press F8 for more details)")) << said.back();
        EXPECT_EQ(Bar()->GetResultArtId(), "wxART_WARNING");
    }
    // The rule fixed, the component runs again: its lines are the new run's.
    broken->store(false);
    {
        StatusLog status;
        ASSERT_TRUE(run());
        EXPECT_EQ(count("scanned 12 rules"), 1u) << "the earlier run's lines stay";
        EXPECT_EQ(count("rule file broken.yar: syntax error"), 0u);
        for (const wxString& message : status.messages)
            EXPECT_EQ(message.Find("error(s)"), wxNOT_FOUND) << message;
        EXPECT_EQ(Bar()->GetResultArtId(), "wxART_OK");
        EXPECT_TRUE(Bar()->GetResultIcon()->GetToolTipText().Contains("3 rules matched"));
    }
}

// A file whose analysis runs out of memory: the status line says that the
// file needs more memory, by its name, and the result icon shows an error.
// A real limit on the address space would take the test program's windows
// down with the analysis, which runs in the same process; so the file is
// opened as the user opens it, and a computation added to its analysis runs
// out of memory in a task on the analysis' threads.
TEST_F(StatusBarFileTest, AnAnalysisOutOfMemorySaysTheFileNeedsMore)
{
    ProjectPanel* panel = Open(WriteFile("hungry.bin", std::string(4096, '\x90')));
    ASSERT_NE(panel, nullptr);
    const auto analysis = panel->GetAnalysis();
    zefra::Computation hungry;
    hungry.tag = zefra::MakeTag("HUNG");
    hungry.compute = [](zefra::ComputeContext&) -> std::shared_ptr<zefra::Annotation> {
        std::vector<std::function<void()>> tasks(8, [] {});
        tasks[5] = [] { throw std::bad_alloc(); };
        zefra::RunTasks(std::move(tasks), 4);
        return nullptr;
    };
    analysis->RegisterComputation(hungry);

    StatusLog status;
    int finished = -1;
    auto record = [&](AnalysisEvent& event) {
        event.Skip();
        finished = event.GetId();
    };
    GetTestApp().Bind(EVT_ANALYSIS_FINISHED, record);
    GetTestApp().QueueAnalysis(analysis);
    const bool done = guitest::WaitFor([&] { return finished == int(analysis->GetId()); });
    GetTestApp().Unbind(EVT_ANALYSIS_FINISHED, record);
    ASSERT_TRUE(done);
    guitest::Flush();

    const std::vector<wxString> said = Said(status);
    wxString all;
    for (const wxString& message : said)
        all << "\n  " << message;
    ASSERT_EQ(said.size(), 1u) << all;
    const wxString& shown = said[0];
    EXPECT_TRUE(shown.StartsWith("hungry.bin needs more memory")) << shown;
    EXPECT_EQ(shown, DisasmStatus::FormatOutOfMemoryMessage("hungry.bin", 1));
    EXPECT_EQ(Bar()->GetResultArtId(), "wxART_ERROR");
    EXPECT_TRUE(Bar()->GetResultIcon()->GetToolTipText().Contains(zefra::kOutOfMemoryText));
}

} // namespace

} // namespace statusbar_test
