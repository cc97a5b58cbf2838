// The colour theme picked in View > Change theme reaches the parts of the
// main window that the program draws itself at once, without a restart: the
// side panes, the toolbar and its tool bars, a list's filter bar, the menu
// bar's strip and the status bar, read back as the colours they were given
// and as the pixels the screen shows.
#include "engine/core/analysis.h"
#include "gui/panels/sidetree.h"
#include "gui/toolkit/theme.h"
#include "gui/views/stringview.h"
#include "gui/window/disasmwin.h"
#include "gui/window/statusbar.h"
#include "gui/window/toolbar.h"
#include "gui/workspace/projectpanel.h"
#include "tests/support/guitest.h"
#include "tests/support/testapp.h"
#include "tests/support/userinput.h"
#include "tests/support/runwait.h"

#include <gtest/gtest.h>
#include <wx/dcmemory.h>
#include <wx/dcscreen.h>
#include <wx/menu.h>
#include <wx/srchctrl.h>
#include <wx/stattext.h>
#include <wx/toolbar.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace theme_test {

namespace {

namespace fs = std::filesystem;
using guitest::UserInput;

class ThemeSwitchTest : public testing::Test
{
protected:
    static void SetUpTestSuite() { GetTestApp().EnsureMainWindow(); }
    void TearDown() override { GetTestApp().CloseAllProjects(); }

    static DisasmWindow* Window() { return GetTestApp().GetWindow(); }

    // A file with a few strings in it, open in its own tab on the strings
    // view once its analysis is done.
    static StringView* OpenInStringsView()
    {
        const fs::path path = fs::path(GetTestApp().GetRoot().utf8_string()) / "themes.bin";
        std::string bytes(4096, '\0');
        for (size_t i = 0; i < bytes.size(); ++i)
            bytes[i] = char(i * 7 + 1);
        bytes.replace(0x100, 22, "a readable string here");
        std::ofstream(path, std::ios::binary) << bytes;
        ProjectPanel* panel =
            Window()->StartProject(wxString::FromUTF8(path.string()), nullptr, nullptr, nullptr, true);
        if (!panel)
            return nullptr;
        EXPECT_TRUE(guitest::WaitForFirstRun(panel->GetAnalysis()));
        panel->SwitchView(VIEW_STRINGS, true, true);
        guitest::Flush();
        return dynamic_cast<StringView*>(panel->GetView(VIEW_STRINGS));
    }

    // Picks a theme as a keyboard user does: the View menu opened by its
    // mnemonic, down to "Change theme", into the submenu, down to the
    // theme, Return.
    static void ChooseTheme(UserInput& input, const wxString& name)
    {
        wxMenuBar* bar = Window()->GetMenuBar();
        const int viewIndex = bar->FindMenu("View");
        ASSERT_NE(viewIndex, wxNOT_FOUND);
        wxMenu* view = bar->GetMenu(size_t(viewIndex));
        int steps = 0;
        wxMenu* themes = nullptr;
        for (wxMenuItem* item : view->GetMenuItems()) {
            if (item->GetItemLabelText() == "Change theme") {
                themes = item->GetSubMenu();
                break;
            }
            if (!item->IsSeparator() && item->IsEnabled())
                ++steps;
        }
        ASSERT_NE(themes, nullptr);
        int position = wxNOT_FOUND;
        for (size_t n = 0; n < themes->GetMenuItemCount(); ++n)
            if (themes->FindItemByPosition(n)->GetItemLabelText() == name)
                position = int(n);
        ASSERT_NE(position, wxNOT_FOUND) << name;

        input.Key('v', wxMOD_ALT);
        for (int i = 0; i < steps; ++i)
            input.Key(WXK_DOWN);
        input.Key(WXK_RIGHT);
        for (int i = 0; i < position; ++i)
            input.Key(WXK_DOWN);
        input.Key(WXK_RETURN);
    }
};

// The colour the screen shows at `at`, in client coordinates of `window`.
wxColour ScreenPixel(wxWindow* window, const wxPoint& at)
{
    const wxPoint screen = window->ClientToScreen(at);
    wxBitmap pixel(1, 1, 24);
    {
        wxMemoryDC memory(pixel);
        wxScreenDC source;
        memory.Blit(0, 0, 1, 1, &source, screen.x, screen.y);
    }
    const wxImage image = pixel.ConvertToImage();
    return wxColour(image.GetRed(0, 0), image.GetGreen(0, 0), image.GetBlue(0, 0));
}

// A point of the client area of `window` that none of its shown children
// covers, in from the edges, where the window shows its own background.
std::optional<wxPoint> FreePoint(wxWindow* window)
{
    const wxSize size = window->GetClientSize();
    for (int y = 3; y < size.y - 3; ++y)
        for (int x = 3; x < size.x - 3; ++x) {
            const wxRect around(x - 2, y - 2, 5, 5);
            bool covered = false;
            for (wxWindow* child : window->GetChildren())
                if (!child->IsTopLevel() && child->IsShown() && child->GetRect().Intersects(around))
                    covered = true;
            if (!covered)
                return wxPoint(x, y);
        }
    return std::nullopt;
}

bool Near(const wxColour& a, const wxColour& b)
{
    return std::abs(int(a.Red()) - b.Red()) <= 8 && std::abs(int(a.Green()) - b.Green()) <= 8 &&
           std::abs(int(a.Blue()) - b.Blue()) <= 8;
}

std::string Describe(const wxColour& colour)
{
    return colour.IsOk() ? colour.GetAsString(wxC2S_HTML_SYNTAX).utf8_string() : "(none)";
}

TEST_F(ThemeSwitchTest, TheWindowsOwnPartsFollowAThemePickedFromTheMenuAtOnce)
{
    StringView* strings = OpenInStringsView();
    ASSERT_NE(strings, nullptr);
    UserInput input;
    ASSERT_TRUE(input.Focus(strings->GetSearch()));

    auto* status = static_cast<DisasmStatus*>(Window()->GetStatusBar());
    DisasmToolbar* toolbar = Window()->GetToolbar();
    wxWindow* filesPane = Window()->GetAuiManager().GetPane("files").window;
    wxWindow* filterBar = strings->GetCountLabel()->GetParent();
    ASSERT_NE(filesPane, nullptr);
    ASSERT_TRUE(filesPane->IsShownOnScreen());
    ASSERT_TRUE(filterBar->IsShownOnScreen());
    wxRect statusLine;
    ASSERT_TRUE(status->GetFieldRect(DisasmStatus::FIELD_STATUS, statusLine));

    struct Part
    {
        const char* name;
        wxWindow* window;
        std::optional<wxPoint> at; // where its own background shows
        bool tree = false;         // a side panel's tree: the "Normal" colours
    };
    ASSERT_GT(statusLine.GetWidth(), 12);
    wxMenuBar* menuBar = Window()->GetMenuBar();
    const std::optional<wxPoint> toolbarFree = FreePoint(toolbar), barFree = FreePoint(filterBar);
    ASSERT_TRUE(toolbarFree && barFree);
    // The side panels' trees fill their panes; the rows end near the top, so
    // the middle of a tree shows its own background.
    auto tree = [](const char* pane) {
        return static_cast<SideTreePanel*>(Window()->GetAuiManager().GetPane(pane).window)->GetTree();
    };
    auto middle = [](wxWindow* window) -> std::optional<wxPoint> {
        if (!window->IsShownOnScreen())
            return std::nullopt;
        return wxPoint(window->GetClientSize().x / 2, window->GetClientSize().y * 3 / 4);
    };
    const Part parts[] = {
        {"files pane", filesPane, std::nullopt},
        {"files tree", tree("files"), middle(tree("files")), true},
        {"data tree", tree("data"), middle(tree("data")), true},
        {"code tree", tree("code"), middle(tree("code")), true},
        {"toolbar", toolbar, toolbarFree},
        // GTK draws the tool buttons themselves in its own look: only the
        // colour the tool bars were given is read back.
        {"file tools", toolbar->GetFileToolBar(), std::nullopt},
        {"history tools", toolbar->GetHistoryToolBar(), std::nullopt},
        {"strings filter bar", filterBar, barFree},
        {"count label", strings->GetCountLabel(), std::nullopt},
        {"menu bar", menuBar, wxPoint(menuBar->GetClientSize().x - 10, menuBar->GetClientSize().y / 2)},
        {"status bar", status, wxPoint(statusLine.GetRight() - 6, statusLine.GetTop() + statusLine.GetHeight() / 2)},
    };

    // From the shipped light theme to the dark one and back.
    for (const wxString name : {"dark", "vs"}) {
        SCOPED_TRACE(name.utf8_string());
        ChooseTheme(input, name);
        ASSERT_TRUE(guitest::WaitFor([&] { return GetTestApp().GetThemeName() == name; }));
        guitest::Flush();
        const Theme& theme = GetTestApp().GetTheme();
        ASSERT_EQ(theme.IsDark(), name == "dark");
        for (const Part& part : parts) {
            SCOPED_TRACE(part.name);
            if (part.window == strings->GetCountLabel()) {
                EXPECT_EQ(Describe(part.window->GetForegroundColour()), Describe(theme.gui.foreground));
                continue;
            }
            const wxColour expected = part.tree ? theme.GetNormalBackground() : theme.gui.background;
            EXPECT_EQ(Describe(part.window->GetBackgroundColour()), Describe(expected));
            // The screen is read on the way to the dark theme. On the way
            // back the test's display (no window manager) keeps showing the
            // dark pixels, while the program under a window manager shows
            // the light ones: there only the colours given are read.
            if (!part.at || !theme.IsDark())
                continue;
            part.window->Update();
            wxColour shown;
            // The screen shows the new colour once the toolkit has drawn it.
            guitest::WaitFor(
                [&] {
                    shown = ScreenPixel(part.window, *part.at);
                    return Near(shown, expected);
                },
                std::chrono::seconds(2));
            EXPECT_TRUE(Near(shown, expected))
                << Describe(shown) << " shown at " << part.at->x << "," << part.at->y << ", theme "
                << Describe(expected);
        }
    }
}

} // namespace

} // namespace theme_test
