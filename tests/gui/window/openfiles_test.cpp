// Opening and closing files in the main window: files that cannot be opened,
// a file run on the job runner, and two files compared side by side.
#include "engine/core/analysis.h"
#include "gui/app/events.h"
#include "gui/window/disasmwin.h"
#include "gui/window/firstpanel.h"
#include "gui/window/multiprojectspanel.h"
#include "gui/workspace/projectpanel.h"
#include "tests/support/guitest.h"
#include "tests/support/testapp.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <vector>

namespace {

namespace fs = std::filesystem;

class AppWindowTest : public testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        GetTestApp().EnsureMainWindow();
    }

    wxString MakeFile(const std::string& name, size_t size)
    {
        const fs::path path = fs::path(GetTestApp().GetRoot().utf8_string()) / name;
        std::ofstream out(path, std::ios::binary);
        for (size_t i = 0; i < size; ++i)
            out.put(static_cast<char>(i * 7));
        return path.string();
    }
};

TEST_F(AppWindowTest, FilesThatCannotBeOpenedAreReportedAndChangeNothing)
{
    TestApp& app = GetTestApp();
    const size_t before = app.GetWindow()->GetProjects().size();
    const fs::path folder = fs::path(app.GetRoot().utf8_string()) / "a-folder";
    fs::create_directories(folder);
    for (const wxString& path : {wxString(app.GetRoot() + "missing.bin"), wxString(folder.string())}) {
        guitest::ModalAnswerer answerer;
        EXPECT_EQ(app.GetWindow()->StartProject(path, nullptr, nullptr, nullptr, true), nullptr);
        ASSERT_EQ(answerer.GetMessages().size(), 1u) << path;
        EXPECT_TRUE(answerer.GetMessages()[0].text.StartsWith("File ")) << answerer.GetMessages()[0].text;
        EXPECT_TRUE(answerer.GetMessages()[0].text.EndsWith(" does no exist"));
    }
    EXPECT_EQ(app.GetWindow()->GetProjects().size(), before);
    EXPECT_TRUE(app.GetWindow()->IsShown());
}

TEST_F(AppWindowTest, AFileRunsOnTheRunnerAndClosingTheLastShowsTheStartPage)
{
    TestApp& app = GetTestApp();
    std::vector<wxEventType> seen;
    int finishedId = -1;
    auto record = [&](AnalysisEvent& event) {
        event.Skip();
        seen.push_back(event.GetEventType());
        if (event.GetEventType() == EVT_ANALYSIS_FINISHED)
            finishedId = event.GetId();
    };
    for (wxEventType type : {EVT_PROJECT_OPENED, EVT_PROJECT_SWITCHED, EVT_ANALYSIS_STARTED, EVT_ANALYSIS_FINISHED,
                             EVT_PROJECT_CLOSED})
        app.Bind(wxEventTypeTag<AnalysisEvent>(type), record);

    guitest::ModalAnswerer answerer;
    ProjectPanel* panel = app.GetWindow()->StartProject(MakeFile("sample.bin", 4096), nullptr, nullptr, nullptr, true);
    ASSERT_NE(panel, nullptr);
    const int id = panel->GetAnalysisId();
    EXPECT_EQ(app.GetWindow()->FindProject(id), panel);
    EXPECT_EQ(app.GetWindow()->GetCurrentProject(), panel);
    ASSERT_TRUE(guitest::WaitFor([&] { return finishedId == id; }));
    ASSERT_GE(seen.size(), 4u);
    EXPECT_EQ(seen[0], EVT_PROJECT_OPENED);
    EXPECT_EQ(seen[1], EVT_PROJECT_SWITCHED);
    EXPECT_EQ(seen[2], EVT_ANALYSIS_STARTED);
    EXPECT_EQ(seen.back(), EVT_ANALYSIS_FINISHED);
    EXPECT_TRUE(panel->GetTimings().count(0));
    EXPECT_EQ(app.GetRecentFiles().GetEntries().front().path, wxString(GetTestApp().GetRoot() + "sample.bin"));

    ASSERT_TRUE(app.GetWindow()->CloseProject(panel));
    guitest::Flush();
    EXPECT_EQ(app.GetWindow()->FindProject(id), nullptr);
    EXPECT_EQ(app.GetWindow()->GetCurrentProject(), nullptr);
    EXPECT_EQ(seen.back(), EVT_PROJECT_CLOSED);
    ASSERT_NE(app.GetWindow()->GetStartPage(), nullptr);
    EXPECT_TRUE(app.GetWindow()->GetStartPage()->IsShown());
    EXPECT_TRUE(answerer.GetMessages().empty());

    for (wxEventType type : {EVT_PROJECT_OPENED, EVT_PROJECT_SWITCHED, EVT_ANALYSIS_STARTED, EVT_ANALYSIS_FINISHED,
                             EVT_PROJECT_CLOSED})
        app.Unbind(wxEventTypeTag<AnalysisEvent>(type), record);
}

// Closing either side of a comparison closes both and leaves nothing of
// them in the tab (the partner is never on the tab's stack).
TEST_F(AppWindowTest, TwoFilesOpenSideBySideAndCloseTogether)
{
    TestApp& app = GetTestApp();
    for (const bool closePartner : {false, true}) {
        SCOPED_TRACE(closePartner ? "closing the partner" : "closing the first");
        guitest::ModalAnswerer answerer;
        ProjectPanel* first = app.GetWindow()->StartProject(MakeFile("left.bin", 512), nullptr, nullptr, nullptr, true);
        ASSERT_NE(first, nullptr);
        ProjectPanel* second = app.GetWindow()->StartProject(MakeFile("right.bin", 512), nullptr, first, nullptr, false);
        ASSERT_NE(second, nullptr);
        EXPECT_EQ(first->GetPartner(), second);
        EXPECT_EQ(MultiProjectsPanel::Of(second), MultiProjectsPanel::Of(first));
        const int firstId = first->GetAnalysisId(), secondId = second->GetAnalysisId();
        ASSERT_TRUE(app.GetWindow()->CloseProject(closePartner ? second : first));
        guitest::Flush();
        EXPECT_EQ(app.GetWindow()->FindProject(firstId), nullptr);
        EXPECT_EQ(app.GetWindow()->FindProject(secondId), nullptr);
        EXPECT_TRUE(app.GetWindow()->GetProjects().empty());
        EXPECT_EQ(app.GetWindow()->GetCurrentProject(), nullptr);
        ASSERT_NE(app.GetWindow()->GetStartPage(), nullptr);
        EXPECT_TRUE(app.GetWindow()->GetStartPage()->IsShown());
    }
}

} // namespace
