// The application object's start-up: the settings it records and the user
// data folder it resolves.
#include "engine/core/environment.h"
#include "gui/app/configstore.h"
#include "tests/support/guitest.h"
#include "tests/support/testapp.h"

#include <gtest/gtest.h>
#include <wx/textfile.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace appcore_test {

namespace {

namespace fs = std::filesystem;

wxString FileText(const wxString& path)
{
    wxTextFile file(path);
    wxString text;
    if (file.Open())
        for (auto line = file.GetFirstLine(); !file.Eof(); line = file.GetNextLine())
            text += line + "\n";
    return text;
}

TEST(AppCore, StartupRecordsDefaultsInTheSettingsOnly)
{
    TestApp& app = GetTestApp();
    app.GetConfig()->Flush();
    app.GetCache()->Flush();
    const wxString config = FileText(app.GetRoot() + "config.ini");
    for (const char* expected : {"Theme=vs", "FontSize=10", "FontName=DejaVu Sans Mono", "DarkMode=1",
                                 "IconScaleFactor=100", "UseSystemPython=0", "PythonVirtualEnv=", "HiDPI=1"})
        EXPECT_NE(config.Find(expected), wxNOT_FOUND) << expected << "\n" << config;
    const wxString cache = FileText(app.GetRoot() + "cache.ini");
    EXPECT_EQ(cache.Find("Theme"), wxNOT_FOUND) << cache;
}

TEST(AppCore, UserDataDirIsResolvedAgainstTheRootAndCheckedForExistence)
{
    TestApp& app = GetTestApp();
    const fs::path root(app.GetRoot().utf8_string());
    fs::create_directories(root / "relative-user");
    app.CheckUserDataDir("relative-user");
    EXPECT_EQ(fs::path(app.GetAnalysisEnvironment()->GetUserDataPath()), root / "relative-user");

    guitest::ModalAnswerer answerer;
    app.CheckUserDataDir("does-not-exist");
    EXPECT_TRUE(app.GetAnalysisEnvironment()->GetUserDataPath().empty());
    ASSERT_EQ(answerer.GetMessages().size(), 1u);
    EXPECT_TRUE(answerer.GetMessages()[0].text.StartsWith("Path '")) << answerer.GetMessages()[0].text;
    EXPECT_TRUE(answerer.GetMessages()[0].text.EndsWith("is not a valid user data dir. User data dir will be ignored"));
    app.CheckUserDataDir((root / "user").string());
}

// Nothing draws with OpenGL, so the toolkit is started without the system's
// GL drivers (tens of megabytes with a software renderer), and the setting
// that does it is not passed on to the programs started from here.
TEST(AppCore, TheToolkitRunsWithoutTheGLDriversAndPassesNoSettingOn)
{
    GetTestApp();
    std::ifstream maps("/proc/self/maps");
    ASSERT_TRUE(maps.is_open());
    std::string line;
    while (std::getline(maps, line))
        for (const char* driver : {"libGLX_mesa", "_dri.so", "libLLVM"})
            EXPECT_EQ(line.find(driver), std::string::npos) << line;
    // The environment the process was started with, as the system keeps it.
    std::ifstream startEnvironment("/proc/self/environ");
    const std::string given((std::istreambuf_iterator<char>(startEnvironment)), std::istreambuf_iterator<char>());
    const bool userGaveIt = given.starts_with("GDK_GL=") || given.find(std::string("\0GDK_GL=", 8)) != std::string::npos;
    if (!userGaveIt) {
        EXPECT_EQ(std::getenv("GDK_GL"), nullptr);
    }
}

} // namespace

} // namespace appcore_test
