// The scripting module quorix as scripts use it.
#include "engine/core/analysis.h"
#include "engine/core/environment.h"
#include "gui/app/pymodule.h"

#include <gtest/gtest.h>
#include <pybind11/embed.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <unistd.h>

namespace pymodule_test {

namespace py = pybind11;
namespace fs = std::filesystem;

namespace {

// The process id keeps parallel runs apart.
fs::path TestRoot()
{
    return fs::temp_directory_path() / ("quorix-pymodule-" + std::to_string(getpid()));
}

// A computation that calls into Python, switched on by one test only.
std::atomic<bool> g_pythonComputationOn{false};
// Atomic because the computation may run on a thread other than the one that reads the count.
std::atomic<int> g_pythonComputationRuns{0};
// A plain value: it is written during the run and read only after the script thread has been
// joined.
std::thread::id g_pythonComputationThread;

// Tests run short Python scripts through Exec and look at the `result` they leave. The environment
// behind the module is shared by the suite, and Locks must be held from before the first Exec
// until its last Python object is gone.
class ScriptModuleTest : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        fs::create_directories(TestRoot() / "bindings");
        fs::create_directories(TestRoot() / "data");
        s_env = std::make_shared<zefra::AnalysisEnvironment>(TestRoot() / "bindings", TestRoot() / "data", "", "", "", "");
        SetScriptEnvironment(s_env);

        // Registered once for the suite and never removed, so it takes part in the other tests'
        // analyses too. There it returns at once without touching Python, because the switch is
        // off.
        zefra::Computation c;
        c.tag = zefra::MakeTag("PYTS");
        c.usesPython = true;
        c.compute = [](zefra::ComputeContext& ctx) -> std::shared_ptr<zefra::Annotation> {
            if (!g_pythonComputationOn)
                return nullptr;
            auto python = ctx.GetAnalysis().GetPyEnv();
            // Pybind lock before interpreter lock, as in Locks. A thread taking them the other way
            // round could block against one that follows this order.
            std::lock_guard<std::recursive_mutex> lock(python->GetPybindLock());
            py::gil_scoped_acquire gil;
            g_pythonComputationThread = std::this_thread::get_id();
            // Adds 1 only if Python really computed 2, so the count shows working calls and not
            // mere entries.
            g_pythonComputationRuns += py::eval("1 + 1").cast<int>() == 2;
            return nullptr;
        };
        zefra::RegisterComputation(c);
    }

    static void TearDownTestSuite()
    {
        std::error_code ignored;
        fs::remove_all(TestRoot(), ignored);
    }

    // NoEnvironmentIsAFatalError takes the environment away; setting it again here keeps a test
    // that ended early from spoiling the next one.
    void SetUp() override { SetScriptEnvironment(s_env); }

    // Members are built in the order they are declared and destroyed in reverse, which gives
    // pybind lock first and interpreter lock second. Swapping the two lines would change the
    // locking order.
    struct Locks {
        std::lock_guard<std::recursive_mutex> lock{s_env->GetPython()->GetPybindLock()};
        py::gil_scoped_acquire gil;
    };

    // Runs a script that has imported quorix; answers its global `result`.
    // Hold Locks around it and its result.
    static py::object Exec(const std::string& code)
    {
        // A new dictionary for each call, so no variable of one script reaches the next.
        py::dict globals;
        // The import is put in front as a line of its own, so the code must start without
        // indentation.
        py::exec("import quorix\n" + code, globals);
        // A script that sets no `result` gives None. The returned object holds its own reference
        // and outlives the dictionary.
        return globals.contains("result") ? py::object(globals["result"]) : py::object(py::none());
    }

    static std::shared_ptr<zefra::AnalysisEnvironment> s_env;
};

std::shared_ptr<zefra::AnalysisEnvironment> ScriptModuleTest::s_env;

TEST_F(ScriptModuleTest, TwoBytesGiveAFinishedAnalysisOfAUserBuffer)
{
    // Declared before any Python object in the test, so the objects are released while the locks
    // are still held.
    Locks locks;
    auto t = Exec(R"(
a = quorix.analyse(b'MZ')
result = (type(a) is quorix.Analysis, a.file.name, a.file.size, a.read(0, 2), a.running,
          a.has_annotation('MAPP'), a.filetype_name == a.filetype.filetype_name != '', a.file.path)
)").cast<py::tuple>();
    EXPECT_TRUE(t[0].cast<bool>());
    EXPECT_EQ(t[1].cast<std::string>(), "<user buffer>");
    EXPECT_EQ(t[2].cast<int>(), 2);
    EXPECT_EQ(t[3].cast<std::string>(), "MZ");
    EXPECT_FALSE(t[4].cast<bool>());
    EXPECT_TRUE(t[5].cast<bool>()); // computed: the run completed
    // The chained comparison holds only if both names are equal and not empty.
    EXPECT_TRUE(t[6].cast<bool>());
    EXPECT_EQ(t[7].cast<std::string>(), "");
}

TEST_F(ScriptModuleTest, OptionKeysEndingInForceAreSetForced)
{
    const fs::path sample = TestRoot() / "sample.bin";
    // Twelve bytes, which the size check below relies on. The temporary stream closes at the end
    // of the statement, so the file is complete before it is analysed.
    std::ofstream(sample, std::ios::binary) << "sample bytes";
    Locks locks;
    // After the call, an unforced set replaces only the unforced options.
    for (const bool mapped : {false, true}) {
        SCOPED_TRACE(mapped);
        // The same checks run for both ways of reading the file, so the options and the name must
        // not depend on the mapping.
        auto t = Exec("a = quorix.analyse('" + sample.string() + R"(', {'filetype_force': 'pe', 'str_disable': True,
                                  'force': 3, '_force': 4, 'ratio': 0.5}, use_file_mapping=)" +
                      (mapped ? "True" : "False") + R"()
a.set_option('filetype_force', 'elf')
a.set_option('str_disable', False)
a.set_option('force', 5)
a.set_option('_force', 6)
result = (a.get_option('filetype_force', ''), a.get_option('str_disable', True),
          a.get_option('force', 0), a.get_option('_force', 0), a.file.name, a.file.size)
)").cast<py::tuple>();
        // "filetype_force" was set forced by the call, so the later unforced "elf" does not
        // replace "pe".
        EXPECT_EQ(t[0].cast<std::string>(), "pe");
        // The default passed to get_option is True, so False can only come from the stored option.
        EXPECT_FALSE(t[1].cast<bool>());
        // "force" has no underscore in front and counts as an ordinary key, so 5 replaces 3.
        EXPECT_EQ(t[2].cast<int>(), 5);
        // "_force" does end in the suffix, even with nothing before it, so 4 stays and 6 is
        // ignored.
        EXPECT_EQ(t[3].cast<int>(), 4);
        EXPECT_EQ(t[4].cast<std::string>(), "sample.bin");
        EXPECT_EQ(t[5].cast<int>(), 12);
    }
}

TEST_F(ScriptModuleTest, FormsAreChosenByTheFirstArgument)
{
    Locks locks;
    // A File object, a bytes object or a keyword name each select their own form. The name comes
    // from the buffer in the first two calls and from `nice_name` in the third.
    auto t = Exec(R"(
f = quorix.FileBuffer(b'abc', 'mine')
a = quorix.analyse(f)
b = quorix.analyse(file=f, options={'x': 1})
c = quorix.analyse(bytes=b'xyz', nice_name='named')
result = (a.file.name, b.file.name, c.file.name, a.id != b.id, b.get_option('x', 0))
)").cast<py::tuple>();
    EXPECT_EQ(t[0].cast<std::string>(), "mine");
    EXPECT_EQ(t[1].cast<std::string>(), "mine");
    EXPECT_EQ(t[2].cast<std::string>(), "named");
    EXPECT_TRUE(t[3].cast<bool>());
    EXPECT_EQ(t[4].cast<int>(), 1);
}

TEST_F(ScriptModuleTest, CallsMatchingNoFormRaiseTypeError)
{
    Locks locks;
    // Bad argument types, option values and keywords fail while a form is being chosen and give
    // TypeError. A missing file fails later, in the analysis, with RuntimeError. The doubled
    // backslash leaves it to Python to make the null character; a single one would end the C
    // string early.
    const std::pair<const char*, const char*> cases[] = {
        {"quorix.analyse(bytearray(b'ab'))", "TypeError"},
        {"quorix.analyse(memoryview(b'ab'))", "TypeError"},
        {"quorix.analyse(None)", "TypeError"},
        {"quorix.analyse(b'ab', {'k': None})", "TypeError"},
        {"quorix.analyse(b'ab', {'k': [1]})", "TypeError"},
        {"quorix.analyse(b'ab', {1: True})", "TypeError"},
        {"quorix.analyse(b'ab', {'k': 2**64})", "TypeError"},
        {"quorix.analyse('/nonexistent/quorix/file')", "RuntimeError"},
        {"quorix.analyse('/nonexistent/quorix/file', use_file_mapping=True)", "RuntimeError"},
        {"quorix.analyse(b'ab', nicename='x')", "TypeError"},
        {"quorix.analyse('/etc/hostname\\0.bin')", "ValueError"},
    };
    for (const auto& [code, expected] : cases) {
        SCOPED_TRACE(code);
        // The code goes on one line inside the try block, so each case must be a single statement.
        // The exact class name is reported, so a subclass would not pass for its base.
        const std::string script = std::string("try:\n    ") + code +
                                   "\n    result = 'no error'\nexcept Exception as e:\n    result = type(e).__name__\n";
        EXPECT_EQ(Exec(script).cast<std::string>(), expected);
    }
    const std::string message = Exec(R"(
try:
    quorix.analyse(bytearray(b'ab'))
except TypeError as e:
    result = str(e)
)").cast<std::string>();
    EXPECT_NE(message.find("incompatible function arguments"), std::string::npos) << message;
}

TEST_F(ScriptModuleTest, NoEnvironmentIsAFatalError)
{
    Locks locks;
    SetScriptEnvironment(nullptr);
    const std::string message = Exec(R"(
try:
    quorix.analyse(b'ab')
    result = 'no error'
except RuntimeError as e:
    result = str(e)
)").cast<std::string>();
    // Put back before the comparison, so a wrong message cannot leave the module without an
    // environment.
    SetScriptEnvironment(s_env);
    EXPECT_EQ(message, "Fatal error");
}

TEST_F(ScriptModuleTest, SetupChangesNothing)
{
    Locks locks;
    // `before` is a copy. Keeping sys.path itself would compare the list with itself and hide a
    // change.
    auto t = Exec(R"(
import sys
before = list(sys.path)
r = quorix.setup()
result = (r is None, before == sys.path)
)").cast<py::tuple>();
    EXPECT_TRUE(t[0].cast<bool>());
    EXPECT_TRUE(t[1].cast<bool>());
}

TEST_F(ScriptModuleTest, ModuleShowsItsDocumentedSurface)
{
    Locks locks;
    // The list collects the names that are missing, so an empty one means that all five exist.
    auto t = Exec(R"(
result = (quorix.setup.__doc__, quorix.analyse.__doc__, quorix.env.data_path,
          [n for n in ('Analysis', 'File', 'FileBuffer', 'AnalysisEnvironment', 'Annotation') if not hasattr(quorix, n)])
)").cast<py::tuple>();
    EXPECT_EQ(t[0].cast<std::string>(), "setup() -> None\n\nAdd Quorix's data directories to sys.path\n");
    const std::string doc = t[1].cast<std::string>();
    // pybind11 numbers the forms in the order they were registered, so the numbers fix that order
    // as well as the signatures.
    const char* const expected[] = {
        "1. analyse(path: str, options: dict[str, Union[bool, int, float, str, str]] = {}, "
        "use_file_mapping: bool = False) -> quorix.Analysis\n\nAnalyse a file on disk\n",
        "2. analyse(file: quorix.File, options: dict[str, Union[bool, int, float, str, str]] = {}) -> "
        "quorix.Analysis\n\nAnalyse a file\n",
        "3. analyse(bytes: bytes, options: dict[str, Union[bool, int, float, str, str]] = {}, "
        "nice_name: str = '<user buffer>') -> quorix.Analysis\n\nAnalyse a bytes buffer\n",
    };
    for (const char* part : expected)
        EXPECT_NE(doc.find(part), std::string::npos) << doc;
    EXPECT_EQ(t[2].cast<std::string>(), (TestRoot() / "data").string());
    EXPECT_EQ(t[3].cast<py::list>().size(), 0u);
}

// The test thread itself takes no Locks: holding them would keep both threads below from getting
// started.
TEST_F(ScriptModuleTest, AnalyseUnderTheInterpreterLockDoesNotDeadlock)
{
    // A script thread holds the interpreter lock and analyses; a computation
    // of the run calls into Python, and another thread (the GUI, say) waits
    // for the interpreter lock meanwhile.
    g_pythonComputationOn = true;
    g_pythonComputationRuns = 0;
    auto python = s_env->GetPython();
    std::promise<std::thread::id> done;
    auto finished = done.get_future();
    std::thread script([&] {
        std::lock_guard<std::recursive_mutex> lock(python->GetPybindLock());
        py::gil_scoped_acquire gil;
        Exec("a = quorix.analyse(b'\\x90' * 4096)");
        // Set while the locks are still held, so the main thread learns that the analysis ended
        // even if releasing them were to hang.
        done.set_value(std::this_thread::get_id());
    });
    std::thread other([&] {
        // Gives the script thread time to take the locks first, so this thread waits for them
        // during the analysis.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        std::lock_guard<std::recursive_mutex> lock(python->GetPybindLock());
        py::gil_scoped_acquire gil;
    });
    if (finished.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
        ADD_FAILURE() << "analyse deadlocked";
        // Threads that are stuck cannot be joined, and destroying them unjoined would terminate
        // the program. Leaving at once, without destructors, still reports the failure through the
        // exit code.
        std::_Exit(1);
    }
    const auto scriptThread = finished.get();
    script.join();
    other.join();
    g_pythonComputationOn = false;
    EXPECT_EQ(g_pythonComputationRuns, 1);
    // The computation ran on the thread that called analyse. That thread already holds both locks
    // and can take them again, where a worker thread would have waited for them forever.
    EXPECT_EQ(g_pythonComputationThread, scriptThread);
}

} // namespace

} // namespace pymodule_test
