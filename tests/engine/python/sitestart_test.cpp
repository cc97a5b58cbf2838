// The interpreter's start with its site step left for later: what scripts
// see must equal a whole start. Each case starts an interpreter of its own
// in a child process (an interpreter starts once per process).
#include "engine/core/environment.h"
#include "engine/python/python.h"
#include "tests/support/boundedchild.h"
#include "tests/support/tempfolder.h"

#include <gtest/gtest.h>
#include <pybind11/embed.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace sitestart_test {

namespace py = pybind11;
namespace fs = std::filesystem;

enum class Site { Whole, Deferred, DeferredThenCompleted };

struct Start {
    fs::path home;     // empty: the system's interpreter
    fs::path data;     // a module directory
    Site site = Site::Whole;
};

// Runs `code` (which sets the str `out`) in a freshly started interpreter of
// a child process and answers `out`; "no fresh start" when this process had
// started one before the child was made.
std::string RunFresh(const Start& start, const std::string& code, const fs::path& script = {})
{
    const auto answer = testsupport::RunInChild(
        [&]() -> std::string {
            if (Py_IsInitialized())
                return "no fresh start";
            auto env = std::make_shared<zefra::AnalysisEnvironment>("", start.data, "", "", start.home, "");
            if (start.site != Site::Whole)
                zefra::DeferSiteStart();
            if (!env->GetPython()->Start({start.data}))
                return "not started";
            if (start.site == Site::DeferredThenCompleted)
                zefra::CompleteSiteStart(); // without Python's global lock
            std::lock_guard<std::recursive_mutex> lock(env->GetPython()->GetPybindLock());
            py::gil_scoped_acquire gil;
            py::dict globals;
            globals["__builtins__"] = py::module_::import("builtins");
            try {
                if (!script.empty())
                    env->GetPython()->RunScript(script, {}, globals, true);
                py::exec(code, globals);
                return globals["out"].cast<std::string>();
            } catch (const py::error_already_set& e) {
                return std::string("python: ") + e.what();
            }
        },
        60, std::uint64_t{4} << 30);
    return answer.value_or("the child did not end");
}

#define SKIP_WITHOUT_FRESH_START(text)                                                                               \
    if ((text) == "no fresh start")                                                                                  \
    GTEST_SKIP() << "an interpreter ran in this process before"

void Write(const fs::path& path, const std::string& text)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

// A virtual environment made by the embedded interpreter's own executable,
// holding a module in its site-packages, a .pth naming a folder with another,
// and a module the module directory holds too.
class VirtualEnvironment {
public:
    VirtualEnvironment() : m_folder("quorix-sitestart")
    {
        const std::string python = RunFresh({}, "import sys, sysconfig\n"
                                                "out = sysconfig.get_config_var('BINDIR') + '/python%d.%d' % "
                                                "sys.version_info[:2]");
        if (python.empty() || python.front() != '/')
            return;
        const std::string command = python + " -m venv --without-pip '" + Venv().string() + "' >/dev/null 2>&1";
        if (std::system(command.c_str()) != 0)
            return;
        const std::string site = RunFresh({}, "import sys\nout = 'lib/python%d.%d/site-packages' % sys.version_info[:2]");
        const fs::path packages = Venv() / site;
        if (!fs::is_directory(packages))
            return;
        Write(packages / "sitedemo.py", "where = 'site-packages'\n");
        Write(packages / "shadowed.py", "where = 'site-packages'\n");
        Write(packages / "extra.pth", (m_folder.Path() / "extra").string() + "\n");
        Write(m_folder.Path() / "extra" / "pthdemo.py", "where = 'pth'\n");
        Write(Data() / "shadowed.py", "where = 'module directory'\n");
        m_made = true;
    }

    bool Made() const { return m_made; }
    fs::path Venv() const { return m_folder.Path() / "venv"; }
    fs::path Data() const { return m_folder.Path() / "data"; }
    const fs::path& Folder() const { return m_folder.Path(); }

private:
    testsupport::TempFolder m_folder;
    bool m_made = false;
};

const char* const kBuiltins = "import builtins\n"
                              "names = ('exit', 'quit', 'help', 'copyright', 'credits', 'license')\n"
                              "missing = [n for n in names if not hasattr(builtins, n)]\n";

TEST(SiteStartTest, DeferredStartGivesTheBuiltinsAndCompletesToTheSamePath)
{
    // The system's interpreter with its own site-packages folders and .pth files.
    const std::string code = std::string(kBuiltins) + "import sys\nout = repr((missing, sys.path))";
    const std::string whole = RunFresh({}, code);
    SKIP_WITHOUT_FRESH_START(whole);
    ASSERT_EQ(whole.rfind("([], [", 0), 0u) << whole;
    EXPECT_EQ(RunFresh({{}, {}, Site::DeferredThenCompleted}, code), whole);

    const std::string pending = RunFresh({{}, {}, Site::Deferred}, code);
    EXPECT_EQ(pending.rfind("([], [", 0), 0u) << pending;
}

TEST(SiteStartTest, VirtualEnvironmentModulesImportAsAfterAWholeStart)
{
    VirtualEnvironment venv;
    if (!venv.Made())
        GTEST_SKIP() << "no virtual environment could be made";
    // Imported before anything completes the step: a module of the
    // site-packages folder, one of the .pth's folder, and one in both the
    // site-packages folder and the module directory (site-packages first).
    const std::string code = "import shadowed, sitedemo, pthdemo, sys\n"
                              "out = repr((shadowed.where, sitedemo.where, pthdemo.where, sys.path, sys.prefix))";
    const std::string whole = RunFresh({venv.Venv(), venv.Data(), Site::Whole}, code);
    SKIP_WITHOUT_FRESH_START(whole);
    ASSERT_EQ(whole.rfind("('site-packages', 'site-packages', 'pth', [", 0), 0u) << whole;
    EXPECT_EQ(RunFresh({venv.Venv(), venv.Data(), Site::Deferred}, code), whole);

    // Until then no site-packages folder is read.
    const std::string pending =
        RunFresh({venv.Venv(), venv.Data(), Site::Deferred},
                 "import sys\nout = repr([p for p in sys.path if 'site-packages' in p or p.endswith('extra')])");
    EXPECT_EQ(pending, "[]");
}

TEST(SiteStartTest, AScriptRunsAfterTheSiteStep)
{
    VirtualEnvironment venv;
    if (!venv.Made())
        GTEST_SKIP() << "no virtual environment could be made";
    // The script reads sys.path and imports nothing: the run completes the
    // step before it.
    const fs::path script = venv.Folder() / "script" / "paths.py";
    Write(script, "import sys\nseen = repr(sys.path)\n");
    const std::string code = "out = seen";
    const std::string whole = RunFresh({venv.Venv(), venv.Data(), Site::Whole}, code, script);
    SKIP_WITHOUT_FRESH_START(whole);
    ASSERT_NE(whole.find("site-packages"), std::string::npos) << whole;
    EXPECT_EQ(RunFresh({venv.Venv(), venv.Data(), Site::Deferred}, code, script), whole);
}

} // namespace sitestart_test
