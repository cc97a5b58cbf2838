// Entry of the window tests: starts the toolkit once for the whole process
// (against the X display of the environment) and runs the tests inside it.
#include "gui/app/disasmapp.h"
#include "tests/support/buildpaths.h"
#include "tests/support/guitest.h"
#include "tests/support/testapp.h"

#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/init.h>
#include <wx/log.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {


// A toolkit assertion would open a modal dialog and hang the run: make it a
// test failure instead.
void FailOnAssert(const wxString& file, int line, const wxString& func, const wxString& cond, const wxString& msg)
{
    // wxGTK 3.2 checks, after an event search that met handlers unbound
    // while it ran, that it removed them; but a search of the same object
    // nested in one of its handlers (an event that handler causes) removes
    // them first. The table stays consistent; the check is seen under load
    // only. Reported, not failed.
    if (func == "SearchDynamicEventTable" && cond == "nNew != dynamicEvents.size()") {
        fprintf(stderr, "toolkit assertion ignored (%s:%d): %s\n", static_cast<const char*>(file.utf8_str()), line,
                static_cast<const char*>(cond.utf8_str()));
        return;
    }
    ADD_FAILURE_AT(file.utf8_str(), line) << "toolkit assertion in " << func << ": " << cond << " " << msg;
}

// The tests of a suite run in one process (ctest starts one a suite). A
// test that started the main window (and its job runner) closes it when it
// ends, so that the next test starts without them as it would in a process
// of its own; a window the suite set up for all its tests stays until the
// suite ends.
class MainWindowPerTest : public testing::EmptyTestEventListener
{
    void OnTestStart(const testing::TestInfo&) override { m_hadWindow = GetTestApp().GetWindow() != nullptr; }
    void OnTestEnd(const testing::TestInfo&) override
    {
        if (!m_hadWindow)
            GetTestApp().CloseMainWindow();
    }
    void OnTestSuiteEnd(const testing::TestSuite&) override { GetTestApp().CloseMainWindow(); }

    bool m_hadWindow = false;
};

bool OnlyListing(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--gtest_list_tests") == 0)
            return true;
    return false;
}

// Each test process gets an application root of its own, so that tests never
// see or leave configuration files in the build tree. The data folders are
// linked from the build's root.
std::filesystem::path MakeTestRoot()
{
    namespace fs = std::filesystem;
    std::string pattern = (fs::temp_directory_path() / "quorix-test-XXXXXX").string();
    if (!mkdtemp(pattern.data()))
        return {};
    const fs::path root(pattern);
    for (const char* dir : {"data", "static", "bindings"})
        fs::create_directory_symlink(fs::path(buildpaths::BuildRoot()) / dir, root / dir);
    fs::create_directory(root / "bin");
    // Settings of the test root: a user data folder inside it, never the
    // user's own.
    fs::create_directory(root / "user");
    std::ofstream(root / "config.ini") << "[Analysis]\nUserDataPath=" << (root / "user").string() << "\n";
    setenv("QUORIX_ROOT", root.c_str(), 1);
    return root;
}

// Window tests that move the pointer or read the focus disturb each other
// when several processes share one display, so each test process starts an
// X server of its own unless QUORIX_TEST_SHARED_DISPLAY is set. Returns the
// server's process id, or 0 when the display of the environment is used.
pid_t StartPrivateDisplay()
{
    if (getenv("QUORIX_TEST_SHARED_DISPLAY") && getenv("DISPLAY"))
        return 0;
    int fds[2];
    if (pipe(fds) != 0)
        return 0;
    const pid_t pid = fork();
    if (pid == 0) {
        // The server ends with this process, even when a test crashes it.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        close(fds[0]);
        const std::string fd = std::to_string(fds[1]);
        execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1600x1000x24", "-nolisten", "tcp",
               static_cast<char*>(nullptr));
        _exit(127);
    }
    close(fds[1]);
    std::string number;
    char c;
    while (pid > 0 && read(fds[0], &c, 1) == 1 && c != '\n')
        number += c;
    close(fds[0]);
    if (pid <= 0 || number.empty()) {
        if (pid > 0)
            waitpid(pid, nullptr, 0);
        fprintf(stderr, "Could not start Xvfb; using the display of the environment\n");
        return 0;
    }
    setenv("DISPLAY", (":" + number).c_str(), 1);
    return pid;
}

void StopPrivateDisplay(pid_t pid)
{
    if (pid <= 0)
        return;
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
}

} // namespace

int main(int argc, char** argv)
{
    testing::InitGoogleTest(&argc, argv);
    if (OnlyListing(argc, argv))
        return RUN_ALL_TESTS();

    const pid_t display = StartPrivateDisplay();
    const std::filesystem::path root = MakeTestRoot();
    wxApp::SetInstance(new TestApp);
    if (!wxEntryStart(argc, argv)) {
        fprintf(stderr, "Cannot start the toolkit: is there an X display?\n");
        StopPrivateDisplay(display);
        return 1;
    }
    wxLog::SetActiveTarget(new wxLogStderr);
    wxSetAssertHandler(FailOnAssert);
    wxTheApp->CallOnInit();
    testing::UnitTest::GetInstance()->listeners().Append(new MainWindowPerTest);
    const int result = RUN_ALL_TESTS();
    // The runner and the janitor end before the toolkit and the statics
    // they use are torn down.
    static_cast<TestApp*>(wxTheApp)->StopThreads();
    wxTheApp->OnExit();
    wxEntryCleanup();
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
    StopPrivateDisplay(display);
    return result;
}
