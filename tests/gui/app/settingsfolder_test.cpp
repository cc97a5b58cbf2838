// Where the settings live: config.ini and cache.ini stay in a writable
// application root; a read-only root (an installation, one shared by several
// users) puts them in the user's configuration folder, where the next start
// reads them back.
#include "gui/app/configstore.h"
#include "gui/window/disasmwin.h"
#include "tests/support/buildpaths.h"
#include "tests/support/guitest.h"
#include "tests/support/testapp.h"
#include "tests/support/userinput.h"

#include <gtest/gtest.h>
#include <wx/menu.h>
#include <wx/weakref.h>

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace settingsfolder_test {

namespace {

namespace fs = std::filesystem;

class SettingsFolderTest : public testing::Test
{
protected:
    void SetUp() override
    {
        m_base = fs::path(GetTestApp().GetRoot().utf8_string()) /
                 testing::UnitTest::GetInstance()->current_test_info()->name();
        fs::create_directories(m_base / "root");
        fs::create_directories(m_base / "xdg");
        // The root's data folders, as an installation has them.
        for (const char* dir : {"data", "static", "bindings"})
            fs::create_directory_symlink(fs::path(buildpaths::BuildRoot()) / dir, m_base / "root" / dir);
        setenv("XDG_CONFIG_HOME", (m_base / "xdg").c_str(), 1);
        m_oldRoot = GetTestApp().GetRoot().utf8_string();
    }

    void TearDown() override
    {
        if (m_mounted)
            umount2((m_base / "root").c_str(), MNT_DETACH);
        fs::permissions(m_base / "root", fs::perms::owner_all);
        unsetenv("XDG_CONFIG_HOME");
        Start(m_oldRoot);
    }

    // Makes the root read-only for this process: without write permission,
    // and, for a user whom permissions do not stop (root), as a read-only
    // mount in a mount namespace of this thread's own.
    bool MakeRootReadOnly()
    {
        const fs::path root = m_base / "root";
        fs::permissions(root, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                  fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
        if (access(root.c_str(), W_OK) != 0)
            return true;
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount(root.c_str(), root.c_str(), nullptr, MS_BIND, nullptr) != 0)
            return false;
        m_mounted = true;
        return mount(nullptr, root.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) == 0 &&
               access(root.c_str(), W_OK) != 0;
    }

    // The program's start-up as far as the stores, with `root` as the root.
    static void Start(const std::string& root)
    {
        setenv("QUORIX_ROOT", root.c_str(), 1);
        GetTestApp().InitBasics();
        GetTestApp().InitStores();
    }

    // A main window as a start builds it: the user ticks View > Hexadecimal
    // numbers off with its keys and quits with Ctrl+Q. Returns whether the
    // item was ticked when the window opened.
    static bool RunAndUntickHexadecimal()
    {
        guitest::ModalAnswerer answerer;
        auto* window = new DisasmWindow(&GetTestApp());
        window->m_endProcess = [] {};
        window->Show();
        guitest::Flush();
        const bool ticked = window->GetMenuBar()->IsChecked(cmd::ShowHexadecimalNumbers);
        guitest::UserInput input;
        EXPECT_TRUE(input.Focus(window->GetRootPanel()));
        if (ticked)
            input.Key('D', wxMOD_CONTROL | wxMOD_SHIFT);
        EXPECT_FALSE(window->GetMenuBar()->IsChecked(cmd::ShowHexadecimalNumbers));
        wxWeakRef<DisasmWindow> ref(window);
        input.Key('Q', wxMOD_CONTROL);
        EXPECT_TRUE(guitest::WaitFor([&] { return !ref; }));
        EXPECT_EQ(answerer.GetDialogCount(), 0) << (answerer.GetMessages().empty()
                                                        ? wxString()
                                                        : answerer.GetMessages()[0].text);
        return ticked;
    }

    fs::path m_base;
    std::string m_oldRoot;
    bool m_mounted = false;
};

TEST_F(SettingsFolderTest, AReadOnlyRootKeepsTheSettingsInTheUsersConfigurationFolder)
{
    if (!MakeRootReadOnly())
        GTEST_SKIP() << "no way to make a folder read-only here";
    const fs::path root = m_base / "root";
    const fs::path folder = m_base / "xdg" / "quorix";

    Start(root.string());
    EXPECT_EQ(GetTestApp().GetSettingsDir(), wxString::FromUTF8(folder.string() + "/"));
    EXPECT_TRUE(RunAndUntickHexadecimal());
    EXPECT_TRUE(fs::exists(folder / "config.ini"));
    EXPECT_TRUE(fs::exists(folder / "cache.ini"));
    EXPECT_FALSE(fs::exists(root / "config.ini"));
    EXPECT_FALSE(fs::exists(root / "cache.ini"));

    // The next start reads them back from there.
    Start(root.string());
    EXPECT_FALSE(RunAndUntickHexadecimal());
}

TEST_F(SettingsFolderTest, AWritableRootKeepsTheSettings)
{
    const fs::path root = m_base / "root";
    Start(root.string());
    EXPECT_EQ(GetTestApp().GetSettingsDir(), wxString::FromUTF8(root.string() + "/"));
    EXPECT_TRUE(RunAndUntickHexadecimal());
    EXPECT_TRUE(fs::exists(root / "config.ini"));
    EXPECT_TRUE(fs::exists(root / "cache.ini"));
    EXPECT_FALSE(fs::exists(m_base / "xdg" / "quorix"));

    Start(root.string());
    EXPECT_FALSE(RunAndUntickHexadecimal());
}

} // namespace

} // namespace settingsfolder_test
