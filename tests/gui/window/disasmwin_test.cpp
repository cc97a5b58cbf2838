// The main window: menu tree, command routing, panes and their layout kept
// across a restart, the check toggles, the help pages and opening a file.
#include "gui/app/configstore.h"
#include "gui/app/disasmapp.h"
#include "gui/app/events.h"
#include "gui/toolkit/format.h"
#include "gui/window/disasmwin.h"
#include "gui/window/toolbar.h"
#include "gui/workspace/projectpanel.h"
#include "tests/support/guitest.h"
#include "tests/support/testapp.h"

#include <gtest/gtest.h>
#include <wx/aui/framemanager.h>
#include <wx/bmpcbox.h>
#include <wx/menu.h>
#include <wx/weakref.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <vector>

namespace disasmwin_test {

namespace {

namespace fs = std::filesystem;

// A window of its own that leaves the process alone when it closes.
DisasmWindow* NewWindow()
{
    // The pointer is never deleted by the tests: a top-level wx window destroys itself after
    // closing, so each caller ends it through CloseWindow or the Quit command and waits for the
    // object to go.
    auto* window = new DisasmWindow(&GetTestApp());
    window->m_endProcess = [] {};
    window->m_launchBrowser = [](const wxString&) {};
    // An empty path is what a cancelled file dialog gives. No real dialog opens, so nothing blocks
    // the run; tests that need a file or want to see the request replace this hook.
    window->m_chooseFile = [](const wxString&, const wxString&, const wxString&, bool) { return wxString(); };
    return window;
}

// Closes the window the way the user does and waits until it is gone.
void CloseWindow(DisasmWindow* window, bool force = false)
{
    // Closing a top-level window only schedules its deletion, so the weak reference, which turns
    // null when the object is destroyed, is polled while events run. A failed ASSERT here leaves
    // only this helper; the calling test goes on.
    wxWeakRef<DisasmWindow> ref(window);
    window->Close(force);
    ASSERT_TRUE(guitest::WaitFor([&] { return !ref; }));
}

// Creates or overwrites a file of `size` bytes in the test root and returns its full path. Byte i
// is i * 7 cut to eight bits, so byte 37 holds 259 - 256 = 3. The stream is flushed and closed by
// its destructor on return, so the caller can open the file at once.
wxString FileInRoot(const std::string& name, size_t size)
{
    const fs::path path = fs::path(GetTestApp().GetRoot().utf8_string()) / name;
    std::ofstream out(path, std::ios::binary);
    for (size_t i = 0; i < size; ++i)
        out.put(char(i * 7));
    return wxString::FromUTF8(path.string());
}

// The cache belongs to the one test application, so the layout stored by a closed window would
// shape the next one. Call this before NewWindow when a test counts on the default layout;
// afterwards the new window has already been set up.
void ForgetLayout()
{
    ConfigStore* cache = GetTestApp().GetCache();
    for (const char* key : {"GUI/AUILayout", "GUI/LastSizeW", "GUI/LastSizeH", "GUI/LastPositionX",
                            "GUI/LastPositionY", "GUI/LastMaximized"})
        cache->DeleteEntry(key);
}

// Returns null when no top-level menu has that title. FindMenu ignores the mnemonic mark, so
// "File" finds the menu labelled "&File".
wxMenu* TopMenu(DisasmWindow* window, const wxString& title)
{
    wxMenuBar* bar = window->GetMenuBar();
    const int index = bar->FindMenu(title);
    return index == wxNOT_FOUND ? nullptr : bar->GetMenu(size_t(index));
}

// Appends the ids in menu order, descending into submenus. The entry that opens a submenu is left
// out because it sends no command, and separators are left out because they share one id and would
// look like duplicates to the caller.
void CollectIds(wxMenu* menu, std::vector<int>& ids)
{
    for (wxMenuItem* item : menu->GetMenuItems()) {
        if (item->IsSubMenu())
            CollectIds(item->GetSubMenu(), ids);
        else if (!item->IsSeparator())
            ids.push_back(item->GetId());
    }
}

// ---------------------------------------------------------------------------
// Pure helpers

TEST(DisasmWindowCommands, PairCommandsToggleOrAskForTheLastUsedView)
{
    struct Case
    {
        // The command sent, the id of the view in front at that moment, whether the DNA view is
        // available, and the id of the view that must be chosen.
        int command;
        int current;
        bool dna;
        int target;
    };
    // Each of these commands stands for two views. With one of the pair in front it goes to the
    // other; from anywhere else it yields a "last used" id from 17 to 21 instead of a concrete
    // view.
    const int data = ViewCommand(VIEW_LAST_DATA), code = ViewCommand(VIEW_LAST_CODE),
              symbols = ViewCommand(VIEW_LAST_SYMBOLS), function = ViewCommand(VIEW_LAST_FUNCTION),
              signatures = ViewCommand(VIEW_LAST_SIGNATURE);
    // Traced for the data command: from view 2 it gives 3, from 3 it gives 2, and from 4 or 0 it
    // gives 17. The function command in view 10 normally gives 11, but with DNA off that partner
    // is not enabled and the answer is 20. Commands for a single view, such as the summary, give
    // that view whatever is in front.
    const Case cases[] = {
        {data, 2, true, 3},        {data, 3, true, 2},
        {data, 4, true, 17},       {data, 0, true, 17},
        {code, 4, true, 5},        {code, 5, true, 4},
        {code, 2, true, 18},       {symbols, 6, true, 15},
        {symbols, 15, true, 6},    {symbols, 7, true, 19},
        {function, 10, true, 11},  {function, 11, true, 10},
        {function, 10, false, 20}, {function, 4, true, 20},
        {signatures, 8, true, 16}, {signatures, 16, true, 8},
        {signatures, 1, true, 21}, {ViewCommand(VIEW_SUMMARY), 5, true, 1},
        {ViewCommand(VIEW_STRINGS), 0, true, 7}, {ViewCommand(VIEW_CALLGRAPH), 6, true, 15},
        {ViewCommand(VIEW_TILMAREX), 0, true, 14},
    };
    for (const Case& c : cases) {
        // Only the DNA view can be refused, so a row with `dna` false differs from its twin only
        // where that view would have been the target.
        const auto enabled = [&](int viewId) { return c.dna || viewId != VIEW_DNA; };
        EXPECT_EQ(ViewCommandTarget(c.command, c.current, enabled), c.target)
            << "command " << c.command << " in view " << c.current << " dna " << c.dna;
    }
}

TEST(DisasmWindowCommands, HelpPageFallsBackToTheIndex)
{
    // Only ui/page.html is created. The index is deliberately not required to exist here: the
    // fallback checks below compare the returned path and never touch the file.
    const fs::path doc = fs::path(GetTestApp().GetRoot().utf8_string()) / "helpdoc";
    fs::create_directories(doc / "ui");
    // The temporary stream closes at the end of this statement, so the page is on disk before the
    // first lookup.
    std::ofstream(doc / "ui" / "page.html") << "<p>page</p>";
    const wxString dir = wxString::FromUTF8(doc.string());
    EXPECT_EQ(ResolveHelpLocation(dir, "/ui/page.html"), dir + "/ui/page.html");
    EXPECT_EQ(ResolveHelpLocation(dir, "/ui/missing.html"), dir + "/index.html");
    EXPECT_EQ(ResolveHelpLocation(dir, ""), dir + "/index.html");
    // A folder is no page.
    EXPECT_EQ(ResolveHelpLocation(dir, "/ui"), dir + "/index.html");
}

// ---------------------------------------------------------------------------
// Menu tree

TEST(DisasmWindowMenus, RecentFilesStayTheThirdEntryOfTheFileMenu)
{
    TestApp& app = GetTestApp();
    // These are added before the window is built, so its menu must pick them up without a call to
    // UpdateRecentMenu. The exact count of five below holds only if no other file was in the
    // recent list beforehand.
    for (int i = 0; i < 5; ++i)
        app.AddRecentFile(FileInRoot("recent" + std::to_string(i), 10));
    DisasmWindow* window = NewWindow();
    wxMenu* file = TopMenu(window, "File");
    ASSERT_NE(file, nullptr);
    // Reads the top level of the File menu as text, with "-" for a separator, so that the whole
    // order can be compared at once, both now and after the recent files are updated.
    auto labels = [&] {
        std::vector<wxString> texts;
        for (wxMenuItem* item : file->GetMenuItems())
            texts.push_back(item->IsSeparator() ? wxString("-") : item->GetItemLabelText());
        return texts;
    };
    const std::vector<wxString> expected = {"Open File...", "Open Path/Url/Hash", "Recent Files",
                                            "Open Copy Of File ...", "Compare Against...", "-", "Save File",
                                            "Save Copy Of File As...", "Copy File Path", "-", "Close File", "Quit"};
    EXPECT_EQ(labels(), expected);

    wxMenu* recent = file->FindItemByPosition(2)->GetSubMenu();
    ASSERT_NE(recent, nullptr);
    ASSERT_EQ(recent->GetMenuItemCount(), 5u);
    const auto& entries = app.GetRecentFiles().GetEntries();
    for (size_t n = 0; n < 5; ++n) {
        wxMenuItem* item = recent->FindItemByPosition(n);
        // The offset from RecentFirst is the index into the recent list, so menu order and list
        // order must agree for a click to open the file that the label names.
        EXPECT_EQ(item->GetId(), cmd::RecentFirst + int(n));
        // The blank in "% 2d" keeps a place for the sign, so index 0 becomes " 0" and the label
        // starts with " 0: ".
        EXPECT_EQ(item->GetItemLabel(), wxString::Format("% 2d: %s", int(n), entries[n].path));
    }
    EXPECT_TRUE(recent->FindItemByPosition(0)->GetItemLabel().StartsWith(" 0: "));

    app.AddRecentFile(FileInRoot("recent5", 10));
    window->UpdateRecentMenu();
    EXPECT_EQ(labels(), expected);
    // The submenu is looked up again because the update may have replaced the object that the
    // earlier pointer refers to. Finding it at position 2 also shows that it went back to its
    // place. The newest file comes first.
    recent = file->FindItemByPosition(2)->GetSubMenu();
    ASSERT_EQ(recent->GetMenuItemCount(), 6u);
    EXPECT_TRUE(recent->FindItemByPosition(0)->GetItemLabel().EndsWith("recent5"));
    CloseWindow(window);
}

TEST(DisasmWindowMenus, BookmarkThemeAndCheckItems)
{
    ForgetLayout();
    // Stored check states would hide the defaults tested at the end, so they are removed before
    // the window reads them.
    for (const char* key : {"GUI/ShowHexadecimalNumbers", "GUI/ShowRebased", "GUI/ShowPhysicalAddress",
                            "Diff/SyncDiffScroll"})
        GetTestApp().GetCache()->DeleteEntry(key);
    DisasmWindow* window = NewWindow();
    wxMenuBar* bar = window->GetMenuBar();
    ASSERT_EQ(bar->GetMenuCount(), 5u);
    EXPECT_EQ(bar->GetMenuLabel(0), "&File");
    EXPECT_EQ(bar->GetMenuLabel(4), "Help");

    wxMenu* view = TopMenu(window, "View");
    ASSERT_NE(view, nullptr);
    // Each row gives the submenu title, the id just below its first item, and the shortcut
    // pattern.
    for (const auto& [title, base, format] : {std::tuple{"Set Bookmark", int(cmd::SetBookmarkBase), "Ctrl+Alt+%u"},
                                              std::tuple{"Goto Bookmark", int(cmd::GotoBookmarkBase), "Alt+%u"}}) {
        const int id = view->FindItem(title);
        ASSERT_NE(id, wxNOT_FOUND) << title;
        wxMenu* sub = view->FindItem(id)->GetSubMenu();
        ASSERT_EQ(sub->GetMenuItemCount(), 9u) << title;
        for (unsigned n = 1; n <= 9; ++n) {
            wxMenuItem* item = sub->FindItemByPosition(n - 1);
            // Bookmarks count from 1 while positions count from 0: the item at position 2 is
            // bookmark 3, with id base + 3 and Ctrl+Alt+3 or Alt+3. The base id itself belongs to
            // no item.
            EXPECT_EQ(item->GetId(), base + int(n));
            // GetAccel returns a new object that the caller owns, or null when the item has no
            // shortcut.
            std::unique_ptr<wxAcceleratorEntry> accel(item->GetAccel());
            ASSERT_TRUE(accel) << item->GetItemLabel();
            wxAcceleratorEntry expected;
            // The expected text is parsed into an entry too, so the comparison is about modifiers
            // and key, not about how the shortcut is spelled in the label.
            ASSERT_TRUE(expected.FromString(wxString::Format(format, n)));
            EXPECT_EQ(accel->GetFlags(), expected.GetFlags()) << item->GetItemLabel();
            EXPECT_EQ(accel->GetKeyCode(), expected.GetKeyCode()) << item->GetItemLabel();
        }
    }

    const int themeMenu = view->FindItem("Change theme");
    ASSERT_NE(themeMenu, wxNOT_FOUND);
    wxMenu* themes = view->FindItem(themeMenu)->GetSubMenu();
    const wxArrayString names = GetTestApp().ListThemes();
    ASSERT_EQ(themes->GetMenuItemCount(), names.size());
    for (size_t n = 0; n < names.size(); ++n) {
        EXPECT_EQ(themes->FindItemByPosition(n)->GetItemLabelText(), names[n]);
        // A theme command carries only its id, so id minus ThemeBase must be the theme's index in
        // ListThemes; a menu sorted differently would pick the wrong theme.
        EXPECT_EQ(themes->FindItemByPosition(n)->GetId(), cmd::ThemeBase + int(n));
    }

    // A first start: hexadecimal numbers and synchronised scrolling ticked.
    EXPECT_TRUE(bar->IsChecked(cmd::ShowHexadecimalNumbers));
    EXPECT_TRUE(bar->IsChecked(cmd::SyncDiffScroll));
    EXPECT_FALSE(bar->IsChecked(cmd::ShowRebased));
    EXPECT_FALSE(bar->IsChecked(cmd::ShowPhysicalAddress));
    CloseWindow(window);
}

// ---------------------------------------------------------------------------
// Command table

TEST(DisasmWindowCommands, EveryMenuCommandReachesAHandler)
{
    DisasmWindow* window = NewWindow();
    std::vector<wxString> browsed;
    std::vector<wxString> dialogs;
    // Both hooks record what the commands ask for instead of doing it. They refer to vectors of
    // this test, which is why the window has to be gone before the test ends.
    window->m_launchBrowser = [&](const wxString& location) { browsed.push_back(location); };
    window->m_chooseFile = [&](const wxString& title, const wxString&, const wxString&, bool) {
        dialogs.push_back(title);
        return wxString();
    };
    // Cancels each modal dialog that a command raises; otherwise the loop would stop at the first
    // one, waiting for a user.
    guitest::ModalAnswerer answerer(wxID_CANCEL);

    std::vector<int> ids;
    for (size_t i = 0; i < window->GetMenuBar()->GetMenuCount(); ++i)
        CollectIds(window->GetMenuBar()->GetMenu(i), ids);
    // A set drops repeats, so a smaller size than the list means that two menu items share an id.
    // It also gives the loop below one event per id.
    std::set<int> unique(ids.begin(), ids.end());
    EXPECT_EQ(unique.size(), ids.size()) << "a menu id is used twice";
    // Recent files beyond the list are handled too (and do nothing).
    for (int id = cmd::RecentFirst; id <= cmd::RecentLast; ++id)
        unique.insert(id);

    for (int id : unique) {
        if (id == cmd::Quit)
            continue; // ends the window: below
        wxCommandEvent event(wxEVT_MENU, id);
        event.SetEventObject(window);
        // The result is false when no handler takes the event or when the handler skips it, which
        // is how a command without a handler shows up.
        const bool handled = window->ProcessWindowEvent(event);
        // Select All lets the focused control have the keys while no view
        // has the focus; everything else is handled by the frame.
        if (id == cmd::SelectAll)
            EXPECT_FALSE(handled);
        else
            EXPECT_TRUE(handled) << "command " << id << " reaches no handler";
    }
    // Without an open file only the commands that need none did something.
    EXPECT_EQ(dialogs, std::vector<wxString>{"Open program to analyse"});
    ASSERT_EQ(browsed.size(), 1u);
    EXPECT_TRUE(browsed[0].EndsWith("doc/index.html")) << browsed[0];
    bool compareMessage = false;
    // Compare stops at this message while no file is open, which is also why its file chooser is
    // missing from `dialogs`. The other messages raised by the loop are of no interest, so one
    // match is enough.
    for (const auto& message : answerer.GetMessages())
        compareMessage |= message.text == "Please open a file first" && message.title == "Message";
    EXPECT_TRUE(compareMessage);

    // The start page's buttons send the same commands as button events.
    for (int id : {int(cmd::Open), int(cmd::OpenPathUrlHash), int(cmd::Preferences)}) {
        wxCommandEvent event(wxEVT_BUTTON, id);
        event.SetEventObject(window);
        EXPECT_TRUE(window->ProcessWindowEvent(event)) << "button " << id;
    }
    // One chooser request came from the menu loop and one from the Open button; the other two
    // buttons do not go through the file chooser.
    EXPECT_EQ(dialogs.size(), 2u);

    // Quit is sent last because it ends the window. The end-of-process hook must have run by the
    // time the event returns, while the object itself goes only once events are processed.
    bool ended = false;
    window->m_endProcess = [&] { ended = true; };
    wxWeakRef<DisasmWindow> ref(window);
    wxCommandEvent quit(wxEVT_MENU, cmd::Quit);
    window->ProcessWindowEvent(quit);
    EXPECT_TRUE(ended);
    EXPECT_TRUE(guitest::WaitFor([&] { return !ref; }));
}

TEST(DisasmWindowCommands, CheckTogglesWriteTheCacheAndNotify)
{
    TestApp& app = GetTestApp();
    ConfigStore* cache = app.GetCache();
    cache->DeleteEntry("GUI/ShowRebased");
    cache->DeleteEntry("Diff/SyncDiffScroll");
    DisasmWindow* window = NewWindow();
    int notified = 0;
    auto count = [&](wxCommandEvent& event) {
        // Without Skip this counter would swallow the event and keep it from handlers bound
        // earlier.
        event.Skip();
        ++notified;
    };
    app.Bind(EVT_SETTINGS_CHANGED, count);

    // A real click flips the check mark before the command is sent. An event made by hand does
    // not, so the mark is set first and the new state is put into the event as well.
    auto toggle = [&](int id) {
        const bool state = !window->GetMenuBar()->IsChecked(id);
        window->GetMenuBar()->Check(id, state);
        wxCommandEvent event(wxEVT_MENU, id);
        event.SetInt(state ? 1 : 0);
        window->ProcessWindowEvent(event);
    };
    toggle(cmd::ShowRebased);
    guitest::Flush();
    // The fallback passed to each read is the opposite of the expected value, so an entry that was
    // never written fails the check instead of passing by default.
    EXPECT_TRUE(cache->ReadBool("GUI/ShowRebased", false));
    EXPECT_EQ(notified, 1);
    toggle(cmd::ShowRebased);
    guitest::Flush();
    EXPECT_FALSE(cache->ReadBool("GUI/ShowRebased", true));
    EXPECT_EQ(notified, 2);

    // Synchronised scrolling is read at each move: no event.
    toggle(cmd::SyncDiffScroll);
    guitest::Flush();
    EXPECT_FALSE(cache->ReadBool("Diff/SyncDiffScroll", true));
    EXPECT_EQ(notified, 2);

    // The same named lambda must be given to Unbind, since wx finds a bound functor by its
    // address. It has to happen before `count` and `notified` go out of scope.
    app.Unbind(EVT_SETTINGS_CHANGED, count);
    CloseWindow(window);
}

// ---------------------------------------------------------------------------
// Panes and layout

bool PaneShown(DisasmWindow* window, const char* name)
{
    // The name must be that of a managed pane: wx answers an unknown name with a shared null pane,
    // whose shown state means nothing.
    return window->GetAuiManager().GetPane(name).IsShown();
}

TEST(DisasmWindowLayout, FirstStartStacksTheSidePanesOnTheLeft)
{
    ForgetLayout();
    DisasmWindow* window = NewWindow();
    window->Show();
    guitest::Flush();
    wxAuiManager& aui = window->GetAuiManager();
    const char* const names[] = {"files", "data", "code", "preview"};
    for (size_t i = 0; i < 4; ++i) {
        // Equal direction, layer and row put the panes in one dock; only the position within it
        // tells them apart.
        const wxAuiPaneInfo& pane = aui.GetPane(names[i]);
        ASSERT_TRUE(pane.IsOk()) << names[i];
        EXPECT_TRUE(pane.IsShown()) << names[i];
        EXPECT_EQ(pane.dock_direction, wxAUI_DOCK_LEFT) << names[i];
        EXPECT_EQ(pane.dock_layer, 0) << names[i];
        EXPECT_EQ(pane.dock_row, 0) << names[i];
        // One column, in this order, top to bottom.
        if (i > 0) {
            EXPECT_GT(pane.dock_pos, aui.GetPane(names[i - 1]).dock_pos) << names[i];
        }
        EXPECT_TRUE(pane.icon.IsOk()) << names[i];
    }
    EXPECT_EQ(aui.GetPane("files").caption, "Files");
    EXPECT_EQ(aui.GetPane("preview").caption, "Preview");
    const wxAuiPaneInfo& main = aui.GetPane("main");
    EXPECT_EQ(main.dock_direction, wxAUI_DOCK_CENTER);
    EXPECT_FALSE(main.HasCaption());
    // The workspace area waits for a file; the start page is not built yet.
    EXPECT_FALSE(window->GetWorkspaceArea()->IsShown());

    // Index 2 is the third side pane, after "files" at 0 and "data" at 1. An index beyond the four
    // panes, such as 7, must be passed over without harm.
    window->SetPaneCaption(2, "Code (12)");
    window->SetPaneCaption(7, "ignored");
    EXPECT_EQ(aui.GetPane("code").caption, "Code (12)");
    CloseWindow(window);
}

TEST(DisasmWindowLayout, LayoutAndGeometrySurviveARestart)
{
    ForgetLayout();
    // A window that starts maximized would not take the size set below, so the state is fixed
    // after ForgetLayout has removed the stored one.
    GetTestApp().GetCache()->Write("GUI/LastMaximized", false);
    DisasmWindow* window = NewWindow();
    window->Show();
    window->SetSize(wxSize(900, 640));
    guitest::Flush();
    // The window system may apply a new size later than the call, and closing too early would
    // store the old one.
    ASSERT_TRUE(guitest::WaitFor([&] { return window->GetSize() == wxSize(900, 640); }));
    // A moved pane and a hidden one.
    wxAuiManager& aui = window->GetAuiManager();
    aui.GetPane("data").Hide();
    aui.GetPane("preview").Right();
    aui.GetPane("code").Float();
    // Changes to pane settings reach the screen only with Update.
    aui.Update();
    guitest::Flush();
    CloseWindow(window);

    ConfigStore* cache = GetTestApp().GetCache();
    EXPECT_EQ(cache->ReadLong("GUI/LastSizeW", -1), 900);
    EXPECT_EQ(cache->ReadLong("GUI/LastSizeH", -1), 640);
    EXPECT_FALSE(cache->ReadBool("GUI/LastMaximized", true));
    EXPECT_FALSE(cache->Read("GUI/AUILayout", wxString()).empty());

    // The second window shares nothing with the first except the application and its cache, so
    // whatever it shows again must have come from there.
    DisasmWindow* again = NewWindow();
    again->Show();
    guitest::Flush();
    EXPECT_EQ(again->GetSize(), wxSize(900, 640));
    wxAuiManager& restored = again->GetAuiManager();
    EXPECT_FALSE(PaneShown(again, "data"));
    EXPECT_TRUE(PaneShown(again, "files"));
    EXPECT_EQ(restored.GetPane("preview").dock_direction, wxAUI_DOCK_RIGHT);
    // A floating pane was stored docked.
    EXPECT_FALSE(restored.GetPane("code").IsFloating());
    // A saved wxAUI perspective holds no icons, so they have to survive the loading of the stored
    // layout.
    EXPECT_TRUE(restored.GetPane("files").icon.IsOk());
    CloseWindow(again);
}

TEST(DisasmWindowLayout, MaximizeCollapsesAndRestoresTheSidePanes)
{
    ForgetLayout();
    DisasmWindow* window = NewWindow();
    window->Show();
    guitest::Flush();
    wxAuiManager& aui = window->GetAuiManager();
    aui.GetPane("preview").Hide(); // the layout the user had
    aui.Update();
    // The perspective string is the yardstick for the whole test: restoring must reproduce it
    // exactly, including the hidden preview.
    const wxString before = aui.SavePerspective();

    // Sends the event that wxAUI raises for a pane's maximize button. The veto is essential: it
    // stops wxAUI from maximizing the pane itself, which would also cover the main area.
    auto pressMaximize = [&](const char* name) {
        wxAuiManagerEvent event(wxEVT_AUI_PANE_MAXIMIZE);
        event.SetManager(&aui);
        event.SetPane(&aui.GetPane(name));
        aui.ProcessEvent(event);
        EXPECT_TRUE(event.GetVeto());
    };
    pressMaximize("code");
    EXPECT_TRUE(PaneShown(window, "code"));
    EXPECT_TRUE(PaneShown(window, "main"));
    EXPECT_FALSE(PaneShown(window, "files"));
    EXPECT_FALSE(PaneShown(window, "data"));
    EXPECT_FALSE(aui.GetPane("code").IsMaximized());
    // The layout from before the collapse is stored at the moment of collapsing, so the cache
    // already differs from what is on screen.
    EXPECT_EQ(GetTestApp().GetCache()->Read("GUI/AUILayout", wxString()), before);

    // The second press on the same pane undoes the first. "preview" stays hidden, which shows that
    // the old layout is brought back and not simply every pane shown.
    pressMaximize("code");
    EXPECT_EQ(aui.SavePerspective(), before);
    EXPECT_TRUE(PaneShown(window, "files"));
    EXPECT_FALSE(PaneShown(window, "preview"));

    // Closing while collapsed keeps the layout from before the collapse.
    pressMaximize("files");
    CloseWindow(window);
    EXPECT_EQ(GetTestApp().GetCache()->Read("GUI/AUILayout", wxString()), before);
}

TEST(DisasmWindowLayout, PaneCommandsShowHideAndReset)
{
    ForgetLayout();
    DisasmWindow* window = NewWindow();
    auto send = [&](int id) {
        wxCommandEvent event(wxEVT_MENU, id);
        window->ProcessWindowEvent(event);
    };
    // With all four panes visible at first the toggle hides them; it shows them again only when
    // none is left. The main area is not part of the toggle.
    send(cmd::ToggleAllPanes);
    for (const char* name : {"files", "data", "code", "preview"})
        EXPECT_FALSE(PaneShown(window, name)) << name;
    EXPECT_TRUE(PaneShown(window, "main"));
    send(cmd::ShowDataPane);
    EXPECT_TRUE(PaneShown(window, "data"));
    EXPECT_FALSE(PaneShown(window, "files"));
    // Not every pane is hidden, so the toggle hides them all.
    send(cmd::ToggleAllPanes);
    EXPECT_FALSE(PaneShown(window, "data"));
    send(cmd::ToggleAllPanes);
    for (const char* name : {"files", "data", "code", "preview"})
        EXPECT_TRUE(PaneShown(window, name)) << name;

    window->GetAuiManager().GetPane("files").Right();
    send(cmd::ResetLayout);
    EXPECT_EQ(window->GetAuiManager().GetPane("files").dock_direction, wxAUI_DOCK_LEFT);
    CloseWindow(window);
}

// ---------------------------------------------------------------------------
// With the application's own window

class DisasmWindowAppTest : public testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        TestApp& app = GetTestApp();
        app.EnsureMainWindow();
        // The main window is shared by the tests of this suite, so these harmless hooks stay in
        // place until a test sets its own.
        app.GetWindow()->m_endProcess = [] {};
        app.GetWindow()->m_launchBrowser = [](const wxString&) {};
    }
};

TEST_F(DisasmWindowAppTest, OpenStartsAWorkspaceAndNamesItsFileInTheTitle)
{
    TestApp& app = GetTestApp();
    DisasmWindow* window = app.GetWindow();
    // The bare title and the null project require that no file is open in the shared window, so
    // each test that opens one must close it again.
    EXPECT_EQ(window->GetTitle(), "Quorix");
    EXPECT_EQ(window->GetCurrentProject(), nullptr);

    const wxString path = FileInRoot("opened.bin", 4096);
    wxString folder;
    window->m_chooseFile = [&](const wxString& title, const wxString& start, const wxString&, bool save) {
        EXPECT_EQ(title, "Open program to analyse");
        EXPECT_FALSE(save);
        folder = start;
        return path;
    };
    wxCommandEvent open(wxEVT_MENU, cmd::Open);
    window->ProcessWindowEvent(open);
    guitest::Flush();

    ASSERT_EQ(app.GetWindow()->GetProjects().size(), 1u);
    ProjectPanel* panel = window->GetCurrentProject();
    ASSERT_NE(panel, nullptr);
    EXPECT_EQ(panel, app.GetWindow()->GetProjects().begin()->second);
    EXPECT_TRUE(window->GetWorkspaceArea()->IsShown());
    // The title is updated some time after the open command, hence the wait. It ends in a blank,
    // which is part of the comparison.
    EXPECT_TRUE(guitest::WaitFor([&] { return window->GetTitle() == "Quorix - " + path + " "; }))
        << window->GetTitle().utf8_string();
    EXPECT_FALSE(folder.empty());

    // The recent-file entry the open added is the menu's first.
    wxMenu* recent = TopMenu(window, "File")->FindItemByPosition(2)->GetSubMenu();
    ASSERT_GE(recent->GetMenuItemCount(), 1u);
    EXPECT_TRUE(recent->FindItemByPosition(0)->GetItemLabel().EndsWith("opened.bin"));

    // Compare asks for the partner and opens it beside the file in front.
    const wxString other = FileInRoot("other.bin", 2048);
    window->m_chooseFile = [&](const wxString& title, const wxString&, const wxString&, bool) {
        EXPECT_EQ(title, "Open program to compare against");
        return other;
    };
    wxCommandEvent compare(wxEVT_MENU, cmd::Compare);
    window->ProcessWindowEvent(compare);
    guitest::Flush();
    ProjectPanel* partner = panel->GetPartner();
    ASSERT_NE(partner, nullptr);
    // Commands and the title follow the side that has the focus.
    partner->SetFocus();
    guitest::Flush();
    // The window system may refuse to move the focus in a test run. The partner's title is then
    // not checked, since the current project follows the focus.
    if (HasFocusWithin(partner)) {
        EXPECT_EQ(window->GetCurrentProject(), partner);
        window->UpdateTitle();
        EXPECT_EQ(window->GetTitle().utf8_string(), ("Quorix - " + other + " ").utf8_string());
    }
    panel->SetFocus();
    guitest::Flush();
    EXPECT_EQ(window->GetCurrentProject(), panel);
    window->UpdateTitle();
    // The first file's title names both sides of a comparison, while the partner's names only its
    // own file.
    EXPECT_EQ(window->GetTitle().utf8_string(), ("Quorix - " + path + " VERSUS " + other + " ").utf8_string());

    // Closing the file brings the start page back.
    guitest::ModalAnswerer answerer(wxID_NO);
    wxCommandEvent close(wxEVT_MENU, cmd::CloseProject);
    window->ProcessWindowEvent(close);
    guitest::Flush();
    EXPECT_TRUE(guitest::WaitFor([&] { return app.GetWindow()->GetProjects().empty(); }));
    EXPECT_EQ(window->GetCurrentProject(), nullptr);
    EXPECT_TRUE(guitest::WaitFor([&] { return window->GetTitle() == "Quorix"; })) << window->GetTitle().utf8_string();
}

TEST_F(DisasmWindowAppTest, UserManualOpensTheViewsPageOrTheIndex)
{
    DisasmWindow* window = GetTestApp().GetWindow();
    std::vector<wxString> browsed;
    window->m_launchBrowser = [&](const wxString& location) { browsed.push_back(location); };
    // With the start page in front there is no view to take a help page from, so the manual
    // command leads to the index.
    window->ShowStartPage();
    wxCommandEvent manual(wxEVT_MENU, cmd::UserManual);
    window->ProcessWindowEvent(manual);
    window->OpenHelpPage("/ui/index.html");
    window->OpenHelpPage("/no/such/page.html");
    ASSERT_EQ(browsed.size(), 3u);
    // The static folder's path is joined without a separator, so it has to end in one.
    const wxString doc = GetTestApp().GetStaticDir() + "doc";
    EXPECT_EQ(browsed[0], doc + "/index.html");
    EXPECT_EQ(browsed[1], doc + "/ui/index.html");
    EXPECT_EQ(browsed[2], doc + "/index.html");
    // Unlike the helper test with its made-up folder, this one also checks that the real index and
    // interface pages exist on disk.
    EXPECT_TRUE(wxFileExists(browsed[0]));
    EXPECT_TRUE(wxFileExists(browsed[1]));
}

} // namespace

TEST_F(DisasmWindowAppTest, ToolbarRowKeepsItsHeightWhenAFileOpens)
{
    TestApp& app = GetTestApp();
    DisasmWindow* window = app.GetWindow();
    const wxString path = FileInRoot("row.bin", 4096);
    window->m_chooseFile = [&](const wxString&, const wxString&, const wxString&, bool) { return path; };
    wxCommandEvent open(wxEVT_MENU, cmd::Open);
    window->ProcessWindowEvent(open);
    ASSERT_TRUE(guitest::WaitFor([&] { return window->GetCurrentProject() != nullptr; }));
    guitest::Flush();

    DisasmToolbar* toolbar = window->GetToolbar();
    ASSERT_NE(toolbar, nullptr);
    const std::vector<wxWindow*> row = {toolbar->GetFileToolBar(), toolbar->GetProjectCombo(),
                                        toolbar->GetHistoryToolBar(), toolbar->GetViewChooser()};
    for (wxWindow* control : row) {
        // A control lower than its best size would be cut off. The second check catches a best
        // size that is itself too small: 22 units become 33 pixels on a display scaled to 150
        // percent.
        EXPECT_GE(control->GetSize().y, control->GetBestSize().y) << control->GetName().utf8_string();
        EXPECT_GE(control->GetSize().y, window->FromDIP(22)) << control->GetName().utf8_string();
    }
    // The workspace starts below the row, not over it.
    ProjectPanel* panel = window->GetCurrentProject();
    const int rowBottom = toolbar->GetViewChooser()->GetScreenRect().GetBottom();
    // GetBottom is the last pixel row inside the rectangle: a chooser at 10 with a height of 22
    // gives 31, so the panel may start at 32 without overlapping.
    EXPECT_GT(panel->GetScreenRect().GetTop(), rowBottom);
    EXPECT_GT(panel->GetSize().y, 100);

    guitest::ModalAnswerer answerer(wxID_NO);
    wxCommandEvent close(wxEVT_MENU, cmd::CloseProject);
    window->ProcessWindowEvent(close);
    EXPECT_TRUE(guitest::WaitFor([&] { return app.GetWindow()->GetProjects().empty(); }));
}

} // namespace disasmwin_test
