#include "gui/app/crashreport.h"
#include "tests/support/testapp.h"

#include <gtest/gtest.h>
#include <wx/datetime.h>
#include <wx/sstream.h>
#include <wx/utils.h>
#include <wx/wfstream.h>
#include <wx/zipstrm.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <thread>

#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace crashreport_test {

namespace {

namespace fs = std::filesystem;

std::set<std::string> ZipEntries(const fs::path& zip)
{
    std::set<std::string> names;
    wxFFileInputStream in(zip.string());
    wxZipInputStream archive(in);
    while (wxZipEntry* entry = archive.GetNextEntry()) {
        names.insert(entry->GetName().ToStdString());
        delete entry;
    }
    return names;
}

// The text of every entry of a zip archive, by name.
std::map<std::string, std::string> ZipContents(const fs::path& zip)
{
    std::map<std::string, std::string> contents;
    wxFFileInputStream in(zip.string());
    wxZipInputStream archive(in);
    while (wxZipEntry* entry = archive.GetNextEntry()) {
        wxStringOutputStream text;
        archive.Read(text);
        contents[entry->GetName().ToStdString()] = text.GetString().utf8_string();
        delete entry;
    }
    return contents;
}

void WaitForNextSecond()
{
    const wxDateTime start = wxDateTime::Now();
    while (wxDateTime::Now().GetTicks() == start.GetTicks())
        wxMilliSleep(20);
}

std::vector<fs::path> Reports(const fs::path& root)
{
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(root))
        if (entry.path().string().ends_with(".crash.zip"))
            found.push_back(entry.path());
    return found;
}

class CrashReportTest : public testing::Test
{
protected:
    void SetUp() override
    {
        m_root = fs::temp_directory_path() / ("quorix-crash-" + std::to_string(::getpid()) + "-" +
                                              testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(m_root);
    }
    void TearDown() override { fs::remove_all(m_root); }
    fs::path m_root;
};

TEST_F(CrashReportTest, WritesDatedArchiveWithBuildInformation)
{
    std::ofstream(m_root / "metadata.txt") << "build 42\n";
    const wxString path = GenerateCrashReport(m_root.string() + "/", wxDebugReport::Context_Current, false);
    ASSERT_FALSE(path.empty());
    const auto reports = Reports(m_root);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].string(), path.ToStdString());
    // "<YYYY-mm-dd_HH-MM-SS>.crash.zip"
    EXPECT_EQ(reports[0].filename().string().size(), 19u + 10u);
    EXPECT_TRUE(ZipEntries(reports[0]).count("metadata.txt"));
}

TEST_F(CrashReportTest, WithoutMetadataHoldsOnlyTheToolkitFiles)
{
    // A report of this process may have been made this second already.
    WaitForNextSecond();
    const wxString path = GenerateCrashReport(m_root.string(), wxDebugReport::Context_Current, false);
    ASSERT_FALSE(path.empty());
    const auto entries = ZipEntries(path.ToStdString());
    EXPECT_FALSE(entries.empty());
    EXPECT_FALSE(entries.count("metadata.txt"));
}

// The name a report of the second `at` takes first.
std::string ReportName(const wxDateTime& at)
{
    return at.Format("%Y-%m-%d_%H-%M-%S").utf8_string() + ".crash.zip";
}

// Earlier reports of this second and the next few, as a crash a moment ago
// would have left them: a new report keeps each of them.
std::vector<fs::path> EarlierReports(const fs::path& root, int seconds)
{
    std::vector<fs::path> earlier;
    const wxDateTime now = wxDateTime::Now();
    for (int s = 0; s < seconds; ++s) {
        const fs::path path = root / ReportName(now + wxTimeSpan::Seconds(s));
        std::ofstream(path, std::ios::binary) << "earlier report";
        earlier.push_back(path);
    }
    return earlier;
}

TEST_F(CrashReportTest, AReportOfTheSameSecondKeepsTheEarlierOne)
{
    // Both reports fall in one second, at the start of it.
    WaitForNextSecond();
    const std::vector<fs::path> earlier = EarlierReports(m_root, 4);
    const wxString first = GenerateCrashReport(m_root.string() + "/", wxDebugReport::Context_Current, false);
    const wxString second = GenerateCrashReport(m_root.string() + "/", wxDebugReport::Context_Current, false);
    ASSERT_FALSE(first.empty());
    ASSERT_FALSE(second.empty());
    EXPECT_NE(first, second);
    for (const fs::path& path : earlier) {
        std::ifstream in(path, std::ios::binary);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "earlier report") << path;
    }
    EXPECT_EQ(Reports(m_root).size(), earlier.size() + 2);
    // "<YYYY-mm-dd_HH-MM-SS>-<n>.crash.zip"
    const std::string name = fs::path(first.ToStdString()).filename().string();
    EXPECT_EQ(name.substr(19, 1), "-") << name;
    EXPECT_TRUE(ZipEntries(first.ToStdString()).size() > 0);
}

// Real faults, for the child processes below.
void WriteToProtectedPage()
{
    void* page = mmap(nullptr, size_t(getpagesize()), PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    *static_cast<volatile char*>(page) = 1;
}

void DivideByZero()
{
    // Not 1 / x, which compilers compute without dividing.
    volatile int zero = 0;
    volatile int quotient = 7 / zero;
    (void)quotient;
}

// Calls itself until the stack runs out (the first condition never holds,
// so that the compiler keeps the recursion as it is).
[[gnu::noinline]] std::size_t Recurse(std::size_t depth)
{
    volatile char frame[512];
    frame[0] = char(depth);
    if (depth == std::numeric_limits<std::size_t>::max())
        return 0;
    return Recurse(depth + 1) + std::size_t(frame[0]);
}

void OverflowStack()
{
    // A bounded stack even where the environment's limit is none.
    rlimit limit{8 << 20, 8 << 20};
    setrlimit(RLIMIT_STACK, &limit);
    std::printf("%zu\n", Recurse(0));
}

void OverflowStackOfAThread()
{
    std::thread worker([] { std::printf("%zu\n", Recurse(0)); });
    worker.join();
}

void Abort()
{
    std::abort();
}

// Waits for a child process; false when it did not end within `timeout`
// (it is then killed).
bool WaitForChild(pid_t child, int& status, std::chrono::seconds timeout)
{
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        if (waitpid(child, &status, WNOHANG) == child)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
    return false;
}

// The program's own fault handling, in a child of this test process (whose
// application object is the program's): a fatal signal, also one from a
// stack that has overflowed, in the main thread or in another, writes the
// report into the application root at once, without the preview or any
// other dialog, and the process then ends by that signal.
TEST(CrashReportSignal, FatalSignalLeavesAReportInTheRoot)
{
    const fs::path root(GetTestApp().GetRoot().utf8_string());
    std::ofstream(root / "metadata.txt") << "quorix test build\n";
    struct Fault
    {
        const char* name;
        void (*cause)();
        int signal;
        bool mainThread;
    };
    for (const Fault& fault : {Fault{"segmentation fault", &WriteToProtectedPage, SIGSEGV, true},
                               Fault{"division by zero", &DivideByZero, SIGFPE, true},
                               Fault{"stack overflow", &OverflowStack, SIGSEGV, true},
                               Fault{"stack overflow of a thread", &OverflowStackOfAThread, SIGSEGV, false},
                               Fault{"abort", &Abort, SIGABRT, true}}) {
        SCOPED_TRACE(fault.name);
        WaitForNextSecond();
        const auto before = Reports(root);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            fault.cause();
            _exit(0);
        }
        int status = 0;
        ASSERT_TRUE(WaitForChild(child, status, std::chrono::seconds(120))) << "the crashed process did not end";
        ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << status;
        EXPECT_EQ(WTERMSIG(status), fault.signal);

        std::vector<fs::path> made;
        for (const fs::path& report : Reports(root))
            if (std::find(before.begin(), before.end(), report) == before.end())
                made.push_back(report);
        ASSERT_EQ(made.size(), 1u);
        // "<YYYY-mm-dd_HH-MM-SS>.crash.zip"
        const std::string name = made[0].filename().string();
        EXPECT_EQ(name.size(), 19u + 10u) << name;
        EXPECT_EQ(name[4], '-');
        EXPECT_EQ(name[10], '_');

        const auto contents = ZipContents(made[0]);
        ASSERT_TRUE(contents.count("metadata.txt")) << name;
        EXPECT_EQ(contents.at("metadata.txt"), "quorix test build\n");
        std::string context;
        for (const auto& [entry, text] : contents)
            if (entry.ends_with(".xml"))
                context = text;
        // The description of the fault's context: the system, the loaded
        // modules and the call stack of the faulting thread.
        EXPECT_NE(context.find("kind=\"exception\""), std::string::npos) << context.substr(0, 400);
        EXPECT_NE(context.find("<system"), std::string::npos);
        EXPECT_NE(context.find("<modules"), std::string::npos);
        EXPECT_NE(context.find("<frame"), std::string::npos);
        EXPECT_NE(context.find(std::string("signal=\"SIG") + sigabbrev_np(fault.signal) + "\""), std::string::npos) << context.substr(0, 600);
        EXPECT_NE(context.find(fault.mainThread ? "main_thread=\"yes\"" : "main_thread=\"no\""), std::string::npos);
        fs::remove(made[0]);
    }
    fs::remove(root / "metadata.txt");
}

// A fault in the second of an earlier report leaves both.
TEST(CrashReportSignal, AFaultInTheSecondOfAnEarlierReportKeepsIt)
{
    const fs::path root(GetTestApp().GetRoot().utf8_string());
    WaitForNextSecond();
    const std::vector<fs::path> earlier = EarlierReports(root, 6);
    const auto before = Reports(root);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        Abort();
        _exit(0);
    }
    int status = 0;
    ASSERT_TRUE(WaitForChild(child, status, std::chrono::seconds(120)));
    ASSERT_TRUE(WIFSIGNALED(status));
    std::vector<fs::path> made;
    for (const fs::path& report : Reports(root))
        if (std::find(before.begin(), before.end(), report) == before.end())
            made.push_back(report);
    ASSERT_EQ(made.size(), 1u) << "the report replaced an earlier one";
    EXPECT_NE(made[0].filename().string().find("-2.crash.zip"), std::string::npos) << made[0];
    for (const fs::path& path : earlier) {
        std::ifstream in(path, std::ios::binary);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "earlier report") << path;
        fs::remove(path);
    }
    fs::remove(made[0]);
}

} // namespace

} // namespace crashreport_test
