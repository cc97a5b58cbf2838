// Entry of the window tests: starts the toolkit once for the whole process
// (against the X display of the environment) and runs the tests inside it.
#include "gui/disasmapp.h"
#include "tests/support/guitest.h"

#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/init.h>
#include <wx/log.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

namespace {

// The real application object, set up with its shared services (root,
// image handlers, ...) but without the main window and its threads, so that
// widgets reach the application as they do in the program.
class TestApp : public DisasmApp
{
public:
    bool OnInit() override
    {
        InitBasics();
        return true;
    }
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
        fs::create_directory_symlink(fs::path(QUORIX_BUILD_ROOT) / dir, root / dir);
    fs::create_directory(root / "bin");
    setenv("QUORIX_ROOT", root.c_str(), 1);
    return root;
}

} // namespace

int main(int argc, char** argv)
{
    testing::InitGoogleTest(&argc, argv);
    if (OnlyListing(argc, argv))
        return RUN_ALL_TESTS();

    const std::filesystem::path root = MakeTestRoot();
    wxApp::SetInstance(new TestApp);
    if (!wxEntryStart(argc, argv)) {
        fprintf(stderr, "Cannot start the toolkit: is there an X display?\n");
        return 1;
    }
    wxLog::SetActiveTarget(new wxLogStderr);
    wxTheApp->CallOnInit();
    const int result = RUN_ALL_TESTS();
    wxTheApp->OnExit();
    wxEntryCleanup();
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
    return result;
}
