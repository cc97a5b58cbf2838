// The main window at sizes smaller than its bars need: a window left small
// in the last run, or shrunk by the user, lays out without handing the
// toolkit a negative size (which it reports as a critical on the terminal).
#include "gui/app/configstore.h"
#include "gui/window/disasmwin.h"
#include "tests/support/buildpaths.h"
#include "tests/support/guitest.h"
#include "tests/support/settingguard.h"
#include "tests/support/testapp.h"
#include "tests/support/toolkitmessages.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace smallwindow_test {

namespace {

using testsupport::SettingGuard;
using testsupport::ToolkitMessages;

std::string Joined(const std::vector<std::string>& messages)
{
    std::string text;
    for (const std::string& message : messages)
        text += "\n  " + message;
    return text;
}

class SmallWindowTest : public testing::Test
{
protected:
    SmallWindowTest()
    {
        ConfigStore* cache = GetTestApp().GetCache();
        for (const char* key : {"GUI/LastSizeW", "GUI/LastSizeH", "GUI/LastMaximized", "GUI/LastPositionX",
                                "GUI/LastPositionY"})
            m_guards.push_back(std::make_unique<SettingGuard>(cache, key));
    }

    // The next main window opens at `size`, not maximized, as a window the
    // user left at that size in the last run does.
    static void StoreFrameSize(wxSize size)
    {
        ConfigStore* cache = GetTestApp().GetCache();
        cache->Write("GUI/LastSizeW", long(size.x));
        cache->Write("GUI/LastSizeH", long(size.y));
        cache->Write("GUI/LastMaximized", false);
        cache->Write("GUI/LastPositionX", 40L);
        cache->Write("GUI/LastPositionY", 40L);
    }

    static void Settle()
    {
        guitest::Flush();
        wxMilliSleep(50);
        guitest::Flush();
    }

    std::vector<std::unique_ptr<SettingGuard>> m_guards;
};

} // namespace

TEST_F(SmallWindowTest, OpensSmallAndShrinksWithoutToolkitComplaints)
{
    ToolkitMessages heard;
    ASSERT_TRUE(heard.Listening());
    StoreFrameSize(wxSize(200, 200));
    GetTestApp().EnsureMainWindow();
    DisasmWindow* window = GetTestApp().GetWindow();
    ASSERT_NE(window, nullptr);
    Settle();
    EXPECT_EQ(Joined(heard.Take()), "") << "opening at 200x200";

    // The window manager shrinks and grows the window as the user drags its
    // border; each size is laid out and painted.
    for (const wxSize size : {wxSize(120, 90), wxSize(60, 40), wxSize(900, 600), wxSize(300, 120)}) {
        window->SetSize(size);
        Settle();
        EXPECT_EQ(Joined(heard.Take()), "") << "at " << size.x << "x" << size.y;
    }

    // A file opened in the small window fills the status bar's choosers,
    // which lays the bar out again. (The views' scroll bars, shorter than
    // their arrows at this size, are clipped by the toolkit, which says so;
    // what is checked here is the sizes the window hands it.)
    ASSERT_NE(OpenAndWaitForFirstRun(wxString::FromUTF8(buildpaths::Fixture("sample-i686.exe").string())), nullptr);
    Settle();
    std::vector<std::string> refused;
    for (const std::string& message : heard.Take())
        if (message.find("gtk_widget_set_size_request") != std::string::npos)
            refused.push_back(message);
    EXPECT_EQ(Joined(refused), "") << "with a file open";
}

} // namespace smallwindow_test
