// The application object's start-up: the settings it records and the user
// data folder it resolves.
#include "engine/core/environment.h"
#include "gui/app/configstore.h"
#include "tests/support/guitest.h"
#include "tests/support/testapp.h"

#include <gtest/gtest.h>
#include <wx/textfile.h>

#include <filesystem>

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

} // namespace

} // namespace appcore_test
