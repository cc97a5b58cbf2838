// The embedded interpreter's start and the engine's Python classes.
#include "engine/core/analysis.h"
#include "engine/core/environment.h"
#include "engine/core/file.h"
#include "engine/core/selection.h"
#include "engine/python/python.h"

#include <gtest/gtest.h>
#include <pybind11/embed.h>
#include <pybind11/stl.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <unistd.h>

namespace python_test {

namespace py = pybind11;
namespace fs = std::filesystem;

// The macro adds the module to the interpreter's built-in table during static initialisation,
// which has to happen before the interpreter starts. The body runs on the first import of
// zefra_test, so until then pybind11 cannot convert the engine's objects to Python through these
// bindings.
PYBIND11_EMBEDDED_MODULE(zefra_test, m)
{
    zefra::AnalysisEnvironment::MakePythonBindings(m);
}

namespace {

// The process id in the name keeps test processes that run side by side out of each other's files.
// TearDownTestSuite removes this whole tree, so everything the tests write belongs below it.
fs::path TestRoot()
{
    return fs::temp_directory_path() / ("quorix-pytest-" + std::to_string(getpid()));
}

fs::path TestFolder(const char* name)
{
    const fs::path folder = TestRoot() / name;
    // An existing folder is no error, so repeated calls with one name share the folder and
    // whatever it already holds.
    fs::create_directories(folder);
    return folder;
}

class PythonTest : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // Both folders are created here, before the environment receives their paths. One
        // environment then serves every test of the suite.
        s_env = std::make_shared<zefra::AnalysisEnvironment>(TestFolder("bindings"), TestFolder("data"), "", "", "", "");
        // False when an earlier suite of this process has already started the interpreter. Tests
        // that depend on these two folders being on sys.path look at this flag first.
        s_started = s_env->GetPython()->Start({s_env->GetBindingsPath(), s_env->GetDataPath()});
    }

    static void TearDownTestSuite()
    {
        std::error_code ignored;
        // The overload with an error code does not throw, so a file that cannot be removed does
        // not disturb the teardown.
        fs::remove_all(TestRoot(), ignored);
    }

    // The locks every caller into Python takes, in their order.
    struct Locks {
        // Members are built in declaration order and destroyed in reverse, so the mutex is taken
        // before the interpreter lock and released after it. Swapping the two could deadlock with
        // a thread that owns the mutex and waits for the interpreter lock.
        std::lock_guard<std::recursive_mutex> lock{s_env->GetPython()->GetPybindLock()};
        py::gil_scoped_acquire gil;
    };

    // Runs Python code with `env` and the test module's classes as globals;
    // answers the global `result`. Hold Locks around it and its result.
    static py::object Exec(const char* code)
    {
        // A new dictionary for each call keeps variables of one script from reaching the next.
        py::dict globals;
        // This import must come before the assignment of `env`: it registers the classes, and the
        // cast of the shared pointer needs them.
        globals["zt"] = py::module_::import("zefra_test");
        globals["env"] = s_env;
        py::exec(code, globals);
        // The conversion to py::object takes a reference of its own, so the result outlives the
        // local dictionary. A script that sets no `result` yields None.
        return globals.contains("result") ? py::object(globals["result"]) : py::object(py::none());
    }

    static std::shared_ptr<zefra::AnalysisEnvironment> s_env;
    static bool s_started;
};

std::shared_ptr<zefra::AnalysisEnvironment> PythonTest::s_env;
bool PythonTest::s_started = false;

TEST_F(PythonTest, StartAppendsTheFoldersAndLeavesTheLockFree)
{
    ASSERT_TRUE(Py_IsInitialized());
    // Only the first start in a process starts; a second changes nothing.
    EXPECT_FALSE(s_env->GetPython()->Start({"/nonexistent"}));
    if (s_started) {
        EXPECT_EQ(s_env->GetPython()->GetModuleDirectories(),
                  (std::vector<fs::path>{s_env->GetBindingsPath(), s_env->GetDataPath()}));
    }

    // Another thread can take Python's lock at once: the start released it.
    auto other = std::async(std::launch::async, [] {
        py::gil_scoped_acquire gil;
        // The list is copied into C++ strings while the lock is held, so the test thread can
        // compare it later without the lock.
        return py::module_::import("sys").attr("path").cast<std::vector<std::string>>();
    });
    ASSERT_EQ(other.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    const auto path = other.get();
    EXPECT_EQ(std::find(path.begin(), path.end(), "/nonexistent"), path.end());
    if (!s_started)
        return; // another suite of this process started it, with its own folders
    EXPECT_NE(std::find(path.begin(), path.end(), s_env->GetDataPath().string()), path.end());
    EXPECT_NE(std::find(path.begin(), path.end(), s_env->GetBindingsPath().string()), path.end());
}

TEST_F(PythonTest, ScriptAnalysesABufferAndReadsItBack)
{
    // Declared before the Python objects, so these are destroyed first, while the interpreter lock
    // is still held.
    Locks locks;
    py::object result = Exec(R"(
f = zt.FileBuffer(b'\x01\x02\x03\x04\x05\x06\x07\x08', 'eight')
a = env.new_analysis(f)
a.set_option('str_disable', True)
status = a.run()
mapping = a.get_annotation('MAPP')
notes = [(n.address, n.size, n.name) for n in mapping]
result = (status, a.running, a.file.name, a.file.size, a.read(6, 10), a.read_word(0, 4),
          a.filetype_name == a.filetype.filetype_name != '', isinstance(a.filetype, zt.FileType), a.get_annotation('DIFF'),
          a.has_annotation('MAPP'), 'MAPP' in a.annotations, len(notes) >= 1,
          a.get_option('str_disable', False), a.get_option('missing', 'dflt'), a.id > 0,
          a.environment.data_path == env.data_path)
)");
    auto t = result.cast<py::tuple>();
    EXPECT_EQ(t[0].cast<int>(), 0);
    EXPECT_FALSE(t[1].cast<bool>());
    EXPECT_EQ(t[2].cast<std::string>(), "eight");
    EXPECT_EQ(t[3].cast<int>(), 8);
    // The read asks for ten bytes at offset 6 of an eight-byte buffer and gets the two that exist;
    // a short read is cut off, not refused.
    EXPECT_EQ(t[4].cast<std::string>(), std::string("\x07\x08", 2));
    // Words are little-endian: the bytes 01 02 03 04 give 0x04030201.
    EXPECT_EQ(t[5].cast<std::uint64_t>(), 0x04030201u);
    // Python chains the comparison, so this is true only if both names are equal and the name is
    // not empty.
    EXPECT_TRUE(t[6].cast<bool>());
    EXPECT_TRUE(t[7].cast<bool>());
    // A well-formed tag without an annotation answers None, whereas a malformed tag raises
    // ValueError, as the next test checks.
    EXPECT_TRUE(t[8].is_none());
    EXPECT_TRUE(t[9].cast<bool>());
    EXPECT_TRUE(t[10].cast<bool>());
    EXPECT_TRUE(t[11].cast<bool>());
    // The script passes False as the default, so True can only come from the stored option.
    EXPECT_TRUE(t[12].cast<bool>());
    EXPECT_EQ(t[13].cast<std::string>(), "dflt");
    EXPECT_TRUE(t[14].cast<bool>());
    EXPECT_TRUE(t[15].cast<bool>());
}

TEST_F(PythonTest, BadScriptInputRaisesPythonErrors)
{
    // Each line must raise the named Python exception, never crash.
    const std::pair<const char*, const char*> cases[] = {
        {"a.read_word(6, 4)", "IndexError"},           // runs past the end
        {"a.read_word(0, 3)", "ValueError"},           // no such width
        {"a.get_annotation('TOOLONG')", "ValueError"}, // not a tag
        {"a.get_annotation('')", "ValueError"},
        {"a.get_annotation(1.5)", "TypeError"},
        {"a.set_option('x', None)", "TypeError"},
        {"a.set_option('x', [1])", "TypeError"},
        {"a.set_option('n', 5); a.get_option('n', 'text')", "RuntimeError"}, // stored kind differs
        {"a.get_option('n', 1.5)", "TypeError"},
        {"zt.CFile('/nonexistent/quorix')", "RuntimeError"},
        {"zt.FileMapped('/nonexistent/quorix')", "RuntimeError"},
        {"zt.FileBuffer(12)", "TypeError"},
        {"zt.Analysis()", "TypeError"},
    };
    Locks locks;
    for (const auto& [code, expected] : cases) {
        SCOPED_TRACE(code);
        // The case is pasted into the try block as one indented line, so a case with two
        // statements joins them with a semicolon. The analysis is created outside the try: a
        // failure there leaves Exec as a C++ exception and is not mistaken for the expected one.
        // Each case gets its own analysis, so options set by one are not seen by another.
        const std::string script = std::string("a = env.new_analysis(zt.FileBuffer(b'abcdefgh'))\n"
                                               "try:\n    ") + code + "\n    result = 'no error'\n"
                                   "except Exception as e:\n    result = type(e).__name__\n";
        // The comparison is with the exact class name, so a subclass of the expected exception
        // also fails.
        EXPECT_EQ(Exec(script.c_str()).cast<std::string>(), expected);
    }
}

TEST_F(PythonTest, OptionValuesConvertStrictly)
{
    Locks locks;
    auto eval = [](const char* expr) { return py::eval(expr); };
    using zefra::OptionValue;
    // Python's bool is a subclass of int, so the conversion must tell them apart for True to
    // become a boolean and not the integer 1.
    EXPECT_EQ(zefra::OptionFromPython(eval("True")), OptionValue(true));
    EXPECT_EQ(zefra::OptionFromPython(eval("-7")), OptionValue(std::int64_t{-7}));
    // The largest value that fits 64 signed bits; one more, 2**63 in the refused list, must be
    // rejected and not wrapped to a negative number.
    EXPECT_EQ(zefra::OptionFromPython(eval("2**63-1")), OptionValue(std::int64_t{INT64_MAX}));
    EXPECT_EQ(zefra::OptionFromPython(eval("1.5")), OptionValue(1.5));
    EXPECT_EQ(zefra::OptionFromPython(eval("'\\u00e9'")), OptionValue(std::string("\xc3\xa9")));
    for (const char* refused : {"2**63", "None", "[1]", "b'x'", "'\\ud800'", "{}"}) {
        SCOPED_TRACE(refused);
        EXPECT_FALSE(zefra::OptionFromPython(eval(refused)).has_value());
        // A refusal must not leave a Python error pending, or it would surface in some later,
        // unrelated Python call.
        EXPECT_FALSE(PyErr_Occurred());
    }
    // Forced keys end with "_force"; the bare suffix counts, "force" does not.
    EXPECT_TRUE(zefra::IsForcedOptionKey("filetype_force"));
    EXPECT_TRUE(zefra::IsForcedOptionKey("_force"));
    EXPECT_FALSE(zefra::IsForcedOptionKey("force"));
    EXPECT_FALSE(zefra::IsForcedOptionKey("str_disable"));
    EXPECT_FALSE(zefra::IsForcedOptionKey("x_forced"));
    EXPECT_EQ(zefra::TagFromPython(eval("'CFG'")), zefra::MakeTag("CFG"));
    // The first letter sits in the highest byte: 0x46 0x54 0x59 0x50 are F, T, Y, P.
    EXPECT_EQ(zefra::TagFromPython(eval("0x46545950")), zefra::MakeTag("FTYP"));
}

TEST_F(PythonTest, InvalidateCacheReloadsEditedDataModules)
{
    ASSERT_TRUE(Py_IsInitialized());
    if (!s_started) // one start per process: the folders are another suite's
        GTEST_SKIP() << "the interpreter was started by another suite";
    const fs::path module = s_env->GetDataPath() / "quorix_reload_probe.py";
    auto write = [&](const char* text) {
        // The stream is a temporary, closed at the end of this statement, so the text is on disk
        // before the next import.
        std::ofstream(module, std::ios::binary | std::ios::trunc) << text;
    };
    auto value = [&] {
        // The locks last only for this lookup, so the analysis runs below start with neither lock
        // held by this thread.
        Locks locks;
        return py::module_::import("quorix_reload_probe").attr("VALUE").cast<int>();
    };
    auto run = [&](bool invalidate) {
        auto analysis = s_env->NewAnalysis(std::make_shared<zefra::FileBuffer>(std::vector<std::uint8_t>(64, 1), L"x", L""));
        analysis->SetOptionBool("invalidate_cache", invalidate, false);
        analysis->Run();
    };
    write("VALUE = 1\n");
    EXPECT_EQ(value(), 1);
    // The new text also differs in length, 21 bytes against 10. Python's default bytecode cache
    // compares the source's size and its modification time in whole seconds, so an edit within the
    // same second is still noticed.
    write("VALUE = 22  # edited\n");
    run(false);
    EXPECT_EQ(value(), 1); // still the module imported first
    run(true);
    EXPECT_EQ(value(), 22);
    {
        Locks locks; // modules from elsewhere stay
        py::module_::import("json");
    }
    // Nothing imports the probe after this run, so its absence from sys.modules below shows that
    // the run itself dropped it, while json from outside the folders survives.
    run(true);
    {
        Locks locks;
        EXPECT_TRUE(py::module_::import("sys").attr("modules").contains("json"));
        EXPECT_FALSE(py::module_::import("sys").attr("modules").contains("quorix_reload_probe"));
    }
}

TEST_F(PythonTest, PythonComputationReentersTheLockOfTheScriptThatRuns)
{
    // A script thread holds the interpreter lock and runs an analysis with a
    // computation that calls into Python; meanwhile another thread waits for
    // the interpreter lock. The computation runs on the script's thread and
    // re-enters the lock, so nothing waits for ever.
    auto python = s_env->GetPython();
    auto analysis = s_env->NewAnalysis(std::make_shared<zefra::FileBuffer>(std::vector<std::uint8_t>(64, 1), L"x", L""));
    ASSERT_TRUE(analysis);
    // A default id stands for no thread, so the final comparison also fails if the computation
    // never ran.
    std::thread::id computedOn;
    int computedValue = 0;
    zefra::Computation c;
    c.tag = zefra::MakeTag("PYTS");
    c.usesPython = true;
    c.compute = [&](zefra::ComputeContext&) -> std::shared_ptr<zefra::Annotation> {
        // The script's thread already owns this mutex during the run, and being recursive it lets
        // that thread in again. On any other thread this line would wait for the script, which
        // itself waits for the run to end.
        std::lock_guard<std::recursive_mutex> lock(python->GetPybindLock());
        py::gil_scoped_acquire gil;
        computedOn = std::this_thread::get_id();
        computedValue = py::eval("6 * 7").cast<int>();
        // No annotation is produced; the test looks only at the two captured variables.
        return nullptr;
    };
    analysis->RegisterComputation(c);

    std::promise<std::thread::id> done;
    auto finished = done.get_future();
    std::thread script([&] {
        std::lock_guard<std::recursive_mutex> lock(python->GetPybindLock());
        py::gil_scoped_acquire gil;
        py::module_::import("zefra_test"); // registers the classes
        py::object pyAnalysis = py::cast(analysis);
        pyAnalysis.attr("run")(); // releases Python's lock while the engine works
        done.set_value(std::this_thread::get_id());
    });
    std::thread waiter([&] {
        // The pause gives the script thread time to take the mutex first, so that this thread is
        // the one waiting while the analysis runs.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        std::lock_guard<std::recursive_mutex> lock(python->GetPybindLock());
        py::gil_scoped_acquire gil;
    });
    if (finished.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
        ADD_FAILURE() << "the analysis run deadlocked";
        // Deadlocked threads can never be joined, and destroying a joinable std::thread calls
        // std::terminate. Ending the process at once, without destructors, lets the test report
        // the failure instead of hanging.
        std::_Exit(1);
    }
    // Both joins come before the captured values are read, so the computation's writes are
    // complete and visible here.
    script.join();
    waiter.join();
    EXPECT_EQ(computedOn, finished.get());
    EXPECT_EQ(computedValue, 42);
}

} // namespace

namespace {

// Writes `text` to a script file of its own in a fresh folder.
fs::path WriteScript(const char* folder, const char* name, const std::string& text)
{
    const fs::path path = TestFolder(folder) / name;
    // Opening truncates, so writing the same name again replaces the earlier script. The temporary
    // stream is closed before the path is returned.
    std::ofstream(path, std::ios::binary) << text;
    return path;
}

// The inherited suite setup runs again for this suite and replaces s_env. If PythonTest ran
// earlier in the process, s_started is then false; these tests do not need it, since they run
// scripts by path. Callers of Run must hold Locks.
class RunScriptTest : public PythonTest {
protected:
    // Runs the file with the globals and answers the global `result`; the
    // state the run must restore is compared before and after.
    py::object Run(const fs::path& path, py::dict globals, bool exitIsError = false)
    {
        py::module_ sys = py::module_::import("sys");
        const auto pathBefore = sys.attr("path").cast<std::vector<std::string>>();
        const py::object argvBefore = py::getattr(sys, "argv", py::none());
        // The checks sit in a destructor so that they also run when RunScript throws, which most
        // of the failure cases rely on.
        struct Restored {
            py::module_& sys;
            std::vector<std::string> path;
            py::object argv;
            ~Restored()
            {
                EXPECT_EQ(sys.attr("path").cast<std::vector<std::string>>(), path);
                // This compares identity, not equality: the very same argv object must be back. If
                // argv was missing before, None stands for it on both sides.
                EXPECT_TRUE(py::getattr(sys, "argv", py::none()).is(argv));
            }
        } restored{sys, pathBefore, argvBefore};
        EXPECT_TRUE(s_env->GetPython()->RunScript(path, {L"sample \u00e9.exe"}, globals, exitIsError));
        return globals.contains("result") ? py::object(globals["result"]) : py::object(py::none());
    }
};

TEST_F(RunScriptTest, RunsTheFileAsTheMainModuleWithItsArguments)
{
    // The script can import this file only if its own folder is searched during the run. Run then
    // checks that sys.path is back to what it was.
    const fs::path helper = WriteScript("main", "helper_beside.py", "VALUE = 7\n");
    const fs::path path = WriteScript("main", "main.py",
                                      "# -*- coding: utf-8 -*-\n"
                                      "import sys, helper_beside\n"
                                      "result = (__name__, __file__, list(sys.argv), given, helper_beside.VALUE, '\u00e9')\n");
    Locks locks;
    py::dict globals;
    globals["given"] = 5;
    const auto result = Run(path, globals).cast<py::tuple>();
    EXPECT_EQ(result[0].cast<std::string>(), "__main__");
    EXPECT_EQ(result[1].cast<std::string>(), path.string());
    // The script's path comes first, followed by the wide-character argument, which reads back as
    // UTF-8.
    EXPECT_EQ(result[2].cast<std::vector<std::string>>(),
              (std::vector<std::string>{path.string(), "sample \u00e9.exe"}));
    EXPECT_EQ(result[3].cast<int>(), 5); // the caller's globals are the script's
    EXPECT_EQ(result[4].cast<int>(), 7); // the script's folder is on sys.path
    EXPECT_EQ(result[5].cast<std::string>(), "\u00e9");
    (void)helper;
}

TEST_F(RunScriptTest, FailuresArriveAsExceptionsWithTheScriptsFrames)
{
    struct Case {
        const char* script;
        bool exitIsError;
        const char* expected; // nullptr: the run ends normally
    };
    // A bare sys.exit() or status 0 ends the run normally: in the third script `result` stays 1,
    // as the line after the exit is never reached. Status 3 arrives as an exception, and with
    // exitIsError set even status 0 does.
    const Case cases[] = {
        {"def f():\n    raise ValueError('boom')\nf()\n", false, "ValueError: boom"},
        {"x = (\n", false, "SyntaxError"},
        {"import sys\nresult = 1\nsys.exit()\nresult = 2\n", false, nullptr},
        {"import sys\nresult = 1\nsys.exit(0)\n", false, nullptr},
        {"import sys\nsys.exit(3)\n", false, "SystemExit: 3"},
        {"import sys\nsys.exit(0)\n", true, "SystemExit: 0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.script);
        const fs::path path = WriteScript("failures", "script.py", c.script);
        // Taken outside the try block, so the caught exception, which holds Python objects, is
        // destroyed while the lock is still held.
        Locks locks;
        py::dict globals;
        if (!c.expected) {
            EXPECT_EQ(Run(path, globals, c.exitIsError).cast<int>(), 1);
            continue;
        }
        try {
            Run(path, globals, c.exitIsError);
            ADD_FAILURE() << "no exception";
        } catch (const py::error_already_set& e) {
            const std::string text = e.what();
            // Searching backwards from position 0 can match only at the start, so this is a prefix
            // test. It leaves room for the traceback, and for SyntaxError wording that differs
            // between Python versions.
            EXPECT_EQ(text.rfind(c.expected, 0), 0u) << text;
            if (std::string(c.expected) == "ValueError: boom") {
                EXPECT_NE(text.find("\n\nAt:\n"), std::string::npos) << text;
                // pybind11 lists frames as file(line): function. The raise is on the second line
                // of the script, inside f.
                EXPECT_NE(text.find(path.string() + "(2): f"), std::string::npos) << text;
            }
        }
        // The C++ exception has taken the error over, so the interpreter must have none pending.
        EXPECT_FALSE(PyErr_Occurred());
    }
}

TEST_F(RunScriptTest, AnUnreadableFileIsAClearError)
{
    Locks locks;
    py::dict globals;
    try {
        s_env->GetPython()->RunScript(TestRoot() / "missing.py", {}, globals, false);
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        // The message has to name the file, so a user can tell which script could not be read.
        EXPECT_NE(std::string(e.what()).find("missing.py"), std::string::npos);
    }
}

TEST(AnalysisSelectTest, SelectingFromAnotherThreadWhileReadingIsSafe)
{
    // A script selects on its worker while the GUI thread reads the
    // selection: every reader sees one whole selection, never a torn one.
    auto env = std::make_shared<zefra::AnalysisEnvironment>("", "", "", "", "", "");
    auto analysis = env->NewAnalysis(std::make_shared<zefra::FileBuffer>(std::vector<std::uint8_t>(4096, 0), L"x", L""));
    ASSERT_TRUE(analysis);
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        // Each range encodes its own check: its size is its start modulo 7. For i = 10 it is 10 to
        // 13, size 3; for i = 11 it is 11 to 15, size 4. A mix of start 10 and end 15 would have
        // size 5 and be caught. Starts stay below 1000, so every range lies within the 4096 bytes.
        for (std::uint64_t i = 0; !stop; i = (i + 1) % 1000)
            analysis->Select(zefra::SelectedRange(i, i + i % 7));
    });
    for (int i = 0; i < 20000; ++i) {
        // The first reads may come before the writer's first Select, so the initial selection must
        // satisfy the same rule, as an empty range at 0 does.
        const zefra::SelectedRange range = analysis->GetOrCreate<zefra::Selected>()->GetLastSelection();
        ASSERT_EQ(range.GetSize(), range.GetStart() % 7);
    }
    // The writer loops until it sees this flag, so it must be set before the join.
    stop = true;
    writer.join();
}

} // namespace

} // namespace python_test
