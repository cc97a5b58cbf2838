// Big files in the main window: the "Big file mode" dialog asked from the
// size threshold, a confirmed dialog mapping the file and switching the
// costly analyses off for that file only, a huge sparse file opened through
// the window in flat memory, and a mapped file that another program
// truncates while it is open.
#include "engine/core/analysis.h"
#include "engine/core/file.h"
#include "engine/data/components.h"
#include "gui/app/configstore.h"
#include "gui/dialogs/bigfiledialog.h"
#include "gui/markup/bmleditor.h"
#include "gui/views/hexview.h"
#include "gui/window/disasmwin.h"
#include "gui/workspace/projectpanel.h"
#include "tests/support/guitest.h"
#include "tests/support/runwatcher.h"
#include "tests/support/testapp.h"
#include "tests/support/userinput.h"
#include "tests/support/runwait.h"

#include <gtest/gtest.h>
#include <wx/checkbox.h>
#include <wx/msgdlg.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace bigfile_test {

namespace {

namespace fs = std::filesystem;
using guitest::UserInput;

// Resident memory of this process, anonymous and file-backed, in bytes.
std::uint64_t ResidentBytes()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stoull(line.substr(6)) * 1024;
    return 0;
}

class BigFileTest : public testing::Test
{
protected:
    static void SetUpTestSuite() { GetTestApp().EnsureMainWindow(); }

    void SetUp() override { m_threshold = Config().ReadLong("Analysis/BigFileThreshold", 256); }

    void TearDown() override
    {
        GetTestApp().CloseAllProjects();
        Config().Write("Analysis/BigFileThreshold", m_threshold);
        for (const fs::path& path : m_files)
            fs::remove(path);
    }

    static ConfigStore& Config() { return *GetTestApp().GetConfig(); }
    static DisasmWindow* Window() { return GetTestApp().GetWindow(); }

    // A file of `size` bytes: written when `dense`, else a hole.
    wxString MakeFile(const std::string& name, std::uint64_t size, bool dense = true)
    {
        const fs::path path = fs::path(GetTestApp().GetRoot().utf8_string()) / name;
        m_files.push_back(path);
        const int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
        EXPECT_GE(fd, 0);
        if (dense) {
            std::string chunk(1 << 16, '\0');
            for (std::size_t i = 0; i < chunk.size(); ++i)
                chunk[i] = char(i * 13 + 5);
            for (std::uint64_t done = 0; done < size;) {
                const std::size_t n = std::size_t(std::min<std::uint64_t>(chunk.size(), size - done));
                EXPECT_EQ(::write(fd, chunk.data(), n), ssize_t(n));
                done += n;
            }
        } else {
            EXPECT_EQ(::ftruncate(fd, off_t(size)), 0);
        }
        ::close(fd);
        return wxString::FromUTF8(path.string());
    }

    static ProjectPanel* Open(const wxString& path)
    {
        ProjectPanel* panel = Window()->StartProject(path, nullptr, nullptr, nullptr, true);
        if (panel) {
            EXPECT_TRUE(guitest::WaitForFirstRun(panel->GetAnalysis(), std::chrono::seconds(60)));
            guitest::Flush();
        }
        return panel;
    }

    static void ClickBox(UserInput& input, wxCheckBox* box)
    {
        input.Click(box, wxPoint(8, box->GetClientSize().y / 2));
    }

    std::vector<fs::path> m_files;
    long m_threshold = 256;
};

// The threshold in millions of bytes: a file of exactly that size asks, one
// byte less does not, and 0 never asks.
TEST_F(BigFileTest, TheDialogComesFromTheThreshold)
{
    struct Case
    {
        long threshold;
        std::uint64_t size;
        bool asks;
    };
    for (const Case& c : {Case{1, 1000000, true}, Case{1, 999999, false}, Case{0, 3000000, false}}) {
        SCOPED_TRACE(c.size);
        Config().Write("Analysis/BigFileThreshold", c.threshold);
        std::vector<wxString> titles;
        guitest::ModalAnswerer answerer([&](wxDialog* dialog) {
            titles.push_back(dialog->GetTitle());
            return dynamic_cast<wxMessageDialogBase*>(dialog) ? int(wxID_YES) : int(wxID_CANCEL);
        });
        ProjectPanel* panel = Open(MakeFile("threshold.bin", c.size));
        ASSERT_NE(panel, nullptr);
        EXPECT_EQ(std::count(titles.begin(), titles.end(), "Big file mode"), c.asks ? 1 : 0);
        ASSERT_TRUE(Window()->CloseProject(panel));
        guitest::Flush();
    }
}

// Confirmed as it comes (the user ticks only the Yara scan): the file is
// mapped and the five other costly analyses are off for this file, forced
// over the settings, which stay as they were. The close box reads the file
// whole, after the memory question, with the analyses as configured.
TEST_F(BigFileTest, AConfirmedDialogMapsTheFileAndSwitchesTheCostlyAnalysesOff)
{
    Config().Write("Analysis/BigFileThreshold", 1);
    Config().Write("Analysis/Yara", false);
    const wxString path = MakeFile("big.bin", 2000000);
    UserInput input;

    {
        guitest::WhenModal confirm([&](wxDialog* dialog) {
            auto* big = dynamic_cast<BigFileDialog*>(dialog);
            ASSERT_NE(big, nullptr) << dialog->GetTitle();
            EXPECT_TRUE(big->GetMapping()->GetValue());
            for (wxCheckBox* box : {big->GetSubFiles(), big->GetConstants(), big->GetEntropy(), big->GetStrings(),
                                    big->GetSignatures(), big->GetReferences()})
                EXPECT_FALSE(box->GetValue()) << box->GetLabel();
            ClickBox(input, big->GetSignatures());
            EXPECT_TRUE(big->GetSignatures()->GetValue());
            ASSERT_TRUE(input.Focus(big->FindWindow(wxID_OK)));
            input.Key(WXK_RETURN);
        });
        ProjectPanel* panel = Open(path);
        ASSERT_NE(panel, nullptr);
        EXPECT_EQ(confirm.GetTitles(), std::vector<wxString>{"Big file mode"});
        EXPECT_TRUE(confirm.GetMessages().empty()) << "a mapped file needs no memory question";
        auto analysis = panel->GetAnalysis();
        EXPECT_NE(dynamic_cast<zefra::FileMapped*>(analysis->GetFile().get()), nullptr);
        for (const char* off : {"subf_disable", "cons_disable", "etpy_disable", "str_disable", "xref_disable"})
            EXPECT_TRUE(analysis->GetOptionBool(off, false)) << off;
        EXPECT_FALSE(analysis->GetOptionBool("sign_disable", true));
        // Forced: the settings applied again do not undo them.
        panel->ApplyAnalysisOptions();
        EXPECT_TRUE(analysis->GetOptionBool("str_disable", false));
        EXPECT_FALSE(analysis->GetOptionBool("sign_disable", true));
        // They are the user's choices for this file: the window's Reanalyse
        // runs everything again and the strings stay off.
        EXPECT_FALSE(analysis->HasAnnotation(zefra::Strings::tag));
        {
            RunWatcher runs(analysis->GetId());
            wxCommandEvent reanalyse(wxEVT_MENU, cmd::Reanalyse);
            Window()->GetEventHandler()->ProcessEvent(reanalyse);
            ASSERT_TRUE(guitest::WaitFor([&] { return runs.finished > 0; }, std::chrono::seconds(60)));
        }
        EXPECT_FALSE(analysis->HasAnnotation(zefra::Strings::tag));
        EXPECT_TRUE(analysis->GetOptionBool("str_disable", false));
        EXPECT_FALSE(Config().ReadBool("Analysis/Yara", true));
        EXPECT_TRUE(Config().ReadBool("Analysis/Strings", true));
        ASSERT_TRUE(Window()->CloseProject(panel));
        guitest::Flush();
    }

    // The close box (Escape): read whole after the memory question.
    guitest::WhenModal dismiss([&](wxDialog*) { input.Key(WXK_ESCAPE); });
    ProjectPanel* panel = Open(path);
    ASSERT_NE(panel, nullptr);
    EXPECT_EQ(dismiss.GetTitles(), std::vector<wxString>{"Big file mode"});
    ASSERT_EQ(dismiss.GetMessages().size(), 1u);
    EXPECT_TRUE(dismiss.GetMessages()[0].StartsWith("This operation would consume a lot of memory"))
        << dismiss.GetMessages()[0];
    const auto analysis = panel->GetAnalysis();
    EXPECT_NE(dynamic_cast<zefra::CFile*>(analysis->GetFile().get()), nullptr);
    EXPECT_FALSE(analysis->GetOptionBool("str_disable", true));
    EXPECT_TRUE(analysis->HasAnnotation(zefra::Strings::tag));
    EXPECT_TRUE(analysis->GetOptionBool("sign_disable", false)) << "Yara is off in the settings";
    Config().Write("Analysis/Yara", true);
}

// A 4 GiB file with nothing on disk, opened through the window with the
// dialog confirmed as it comes: mapped, analysed and shown to its last
// line without the process growing by anything like the file's size.
TEST_F(BigFileTest, AHugeSparseFileOpensThroughTheWindowInFlatMemory)
{
    Config().Write("Analysis/BigFileThreshold", 256);
    const wxString path = MakeFile("huge.bin", 4ull << 30, false);
    UserInput input;
    guitest::WhenModal confirm([&](wxDialog* dialog) {
        ASSERT_TRUE(input.Focus(dialog->FindWindow(wxID_OK)));
        input.Key(WXK_RETURN);
    });
    const std::uint64_t before = ResidentBytes();
    ProjectPanel* panel = Open(path);
    ASSERT_NE(panel, nullptr);
    EXPECT_EQ(confirm.GetTitles(), std::vector<wxString>{"Big file mode"});
    EXPECT_EQ(panel->GetAnalysis()->GetFile()->GetSize(), 4ull << 30);
    panel->SwitchView(VIEW_HEXA, true, true);
    auto* view = dynamic_cast<HexView*>(panel->GetView(VIEW_HEXA));
    ASSERT_NE(view, nullptr);
    ASSERT_TRUE(input.Focus(view->GetBytes()));
    input.Key(WXK_END);
    EXPECT_GT(view->GetCurrentOffset(), (4ull << 30) - 4096);
    const std::uint64_t after = ResidentBytes();
    EXPECT_LT(after, before + (128u << 20)) << "resident " << (after >> 20) << " MiB, " << (before >> 20)
                                            << " MiB before";
}

// Another program truncates the mapped file while it is open: the window
// goes on (the vanished bytes read as zeros) and says once what happened.
TEST_F(BigFileTest, AMappedFileTruncatedByAnotherProgramDoesNotEndTheProgram)
{
    Config().Write("Analysis/BigFileThreshold", 1);
    const wxString path = MakeFile("shrinking.bin", 3000000);
    UserInput input;
    guitest::WhenModal confirm([&](wxDialog* dialog) {
        ASSERT_TRUE(input.Focus(dialog->FindWindow(wxID_OK)));
        input.Key(WXK_RETURN);
    });
    ProjectPanel* panel = Open(path);
    ASSERT_NE(panel, nullptr);
    ASSERT_NE(dynamic_cast<zefra::FileMapped*>(panel->GetAnalysis()->GetFile().get()), nullptr);
    panel->SwitchView(VIEW_HEXA, true, true);
    auto* view = dynamic_cast<HexView*>(panel->GetView(VIEW_HEXA));
    ASSERT_NE(view, nullptr);

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0)
        ::_exit(::truncate(path.utf8_str(), 4096) == 0 ? 0 : 1);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_EQ(WEXITSTATUS(status), 0);

    ASSERT_TRUE(input.Focus(view->GetBytes()));
    input.Key(WXK_END);
    EXPECT_GT(view->GetCurrentOffset(), 2900000u);
    EXPECT_NE(view->GetBytes()->GetText().Find("00 00 00 00"), wxNOT_FOUND);
    const auto& messages = confirm.GetMessages();
    ASSERT_TRUE(guitest::WaitFor([&] { return !messages.empty(); }, std::chrono::seconds(5)));
    EXPECT_TRUE(messages[0].Contains("was truncated by another program")) << messages[0];
    // Once per file.
    wxMilliSleep(1200);
    guitest::Flush();
    EXPECT_EQ(messages.size(), 1u);
}

} // namespace

} // namespace bigfile_test
