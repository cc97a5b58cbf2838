// Calling functions of data modules through RunPythonFunction.
#include "engine/core/environment.h"
#include "gui/app/pymodule.h"
#include "gui/app/pyrunner.h"

#include <gtest/gtest.h>
#include <pybind11/embed.h>
#include <pybind11/stl.h>

#include <filesystem>
#include <fstream>

#include <unistd.h>

namespace pyrunner_test {

namespace py = pybind11;
namespace fs = std::filesystem;

namespace {

// Identity, like Python's `is`, not equality.
bool Same(py::handle a, py::handle b)
{
    return a.ptr() == b.ptr();
}

fs::path TestRoot()
{
    return fs::temp_directory_path() / ("quorix-pyrunner-" + std::to_string(getpid()));
}

class PythonRunnerTest : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        fs::create_directories(TestRoot() / "modules");
        std::ofstream(TestRoot() / "modules" / "qrun_sample.py") << R"(import sys

not_callable = 12

def echo(*args):
    return args

def chatty(a):
    print("out", a)
    sys.stderr.write("err\n")
    print("again")
    return list(sys.path)

def failing():
    print("before failing")
    raise ValueError("boom")

def nothing():
    pass

def nested(callback):
    print("outer before")
    callback()
    print("outer after")
)";
        // Only for starting the interpreter; the runner uses its own object.
        if (!Py_IsInitialized())
            SetScriptEnvironment(std::make_shared<zefra::AnalysisEnvironment>("", "", "", "", "", ""));
        // Both the module folders and the collected output belong to this object, so the tests
        // work apart from the environment that started Python.
        s_interpreter = std::make_shared<zefra::ZScript>("", "");
        s_interpreter->SetModuleDirectories({TestRoot() / "modules"});
    }

    static void TearDownTestSuite()
    {
        std::error_code ignored;
        fs::remove_all(TestRoot(), ignored);
    }

    // The object is shared by all tests, so text left by an earlier one has to be taken out before
    // outputs are compared.
    void SetUp() override { s_interpreter->TakeOutput(); }

    // Pybind lock first, interpreter lock second, by order of declaration. Declare it first in a
    // test, so that Python objects are released before the locks are.
    struct Locks {
        std::lock_guard<std::recursive_mutex> lock{s_interpreter->GetPybindLock()};
        py::gil_scoped_acquire gil;
    };

    // The cast copies the entries, so a later change of sys.path does not alter a list taken
    // before it.
    static std::vector<std::string> SysPath() { return py::module_::import("sys").attr("path").cast<std::vector<std::string>>(); }

    static std::shared_ptr<zefra::ZScript> s_interpreter;
};

std::shared_ptr<zefra::ZScript> PythonRunnerTest::s_interpreter;

TEST_F(PythonRunnerTest, CapturesBothStreamsAndAddsTheFoldersOnlyDuringTheCall)
{
    Locks locks;
    // Text already there must stay in front: a call adds its output and does not replace it.
    s_interpreter->AppendOutput("earlier|");
    const auto pathBefore = SysPath();
    py::object stdoutBefore = py::module_::import("sys").attr("stdout");
    py::object stderrBefore = py::module_::import("sys").attr("stderr");

    py::object result = RunPythonFunction(*s_interpreter, "qrun_sample", "chatty", std::string("X"));

    // `chatty` returns a copy of sys.path made inside the call, which is the only view of the path
    // while the folders are added.
    const auto pathDuring = result.cast<std::vector<std::string>>();
    EXPECT_EQ(pathDuring.back(), (TestRoot() / "modules").string());
    EXPECT_EQ(SysPath(), pathBefore);
    EXPECT_TRUE(Same(py::module_::import("sys").attr("stdout"), stdoutBefore));
    EXPECT_TRUE(Same(py::module_::import("sys").attr("stderr"), stderrBefore));
    // Both streams go to one buffer in the order they were written, so "err" stands between the
    // two prints.
    EXPECT_EQ(s_interpreter->GetOutput(), "earlier|out X\nerr\nagain\n");
}

TEST_F(PythonRunnerTest, ArgumentsArriveAsPythonValues)
{
    Locks locks;
    // Four UTF-16 units, since the middle character needs two.
    const std::u16string utf16 = u"a\U0001F600b";   // a surrogate pair in the middle
    const std::wstring wide = L"w\U0001F600";
    const char* nullText = nullptr;
    py::dict extra;
    extra["k"] = 1;
    py::object result = RunPythonFunction(*s_interpreter, "qrun_sample", "echo", utf16, wide, std::string("\xc3\xa9"),
                                          "exec", nullText, std::uint64_t{0xFFFFFFFFFFFFFFFFull}, true, extra);
    auto t = result.cast<py::tuple>();
    ASSERT_EQ(t.size(), 8u);
    // The doubled backslash passes the escape on to Python, which builds the expected character
    // itself.
    EXPECT_TRUE(py::str(t[0]).equal(py::eval("'a\\U0001F600b'")));
    // Three characters, not four: the surrogate pair has been joined into one.
    EXPECT_EQ(py::len(t[0]), 3u);
    EXPECT_TRUE(py::str(t[1]).equal(py::eval("'w\\U0001F600'")));
    // The two bytes c3 a9 are read as UTF-8 and arrive as one character.
    EXPECT_TRUE(py::object(t[2]).equal(py::eval("'\\u00e9'")));
    EXPECT_EQ(t[3].cast<std::string>(), "exec");
    // A null C string becomes None rather than an empty string.
    EXPECT_TRUE(t[4].is_none());
    // The largest 64-bit value must stay positive; passed as a signed number it would arrive as
    // -1.
    EXPECT_TRUE(py::object(t[5]).equal(py::eval("2**64 - 1")));
    EXPECT_TRUE(Same(t[6], Py_True));
    // The dictionary arrives as the same object, so a function can change the caller's.
    EXPECT_TRUE(Same(t[7], extra));

    EXPECT_TRUE(RunPythonFunction(*s_interpreter, "qrun_sample", "nothing").is_none());
}

TEST_F(PythonRunnerTest, PythonErrorsNameTheModuleAndRestoreTheState)
{
    Locks locks;
    const auto pathBefore = SysPath();
    py::object stdoutBefore = py::module_::import("sys").attr("stdout");
    py::object stderrBefore = py::module_::import("sys").attr("stderr");

    struct Case {
        const char* module;
        const char* function;
        // Only the beginning is compared, because the text that follows depends on the traceback
        // or on Python's wording.
        std::string start;
    } cases[] = {
        {"qrun_sample", "failing", "Python failed running qrun_sample: ValueError: boom\n\nAt:\n"},
        {"qrun_missing", "run", "Python failed running qrun_missing: ModuleNotFoundError: No module named 'qrun_missing'"},
        {"qrun_sample", "absent", "Python failed running qrun_sample: AttributeError: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.function);
        try {
            RunPythonFunction(*s_interpreter, c.module, c.function);
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error& e) {
            // rfind from position 0 can match only at the very start, so 0 means that the message
            // begins with the expected text.
            EXPECT_EQ(std::string(e.what()).rfind(c.start, 0), 0u) << e.what();
        }
        // An error left set in the interpreter would surface in some later, unrelated Python call.
        EXPECT_FALSE(PyErr_Occurred());
        EXPECT_EQ(SysPath(), pathBefore);
        EXPECT_TRUE(Same(py::module_::import("sys").attr("stdout"), stdoutBefore));
        EXPECT_TRUE(Same(py::module_::import("sys").attr("stderr"), stderrBefore));
    }
    // What the failing function printed before it raised is kept.
    EXPECT_EQ(s_interpreter->GetOutput(), "before failing\n");

    // A name that exists but is no function fails in the conversion to py::function. That gives
    // pybind11's own type error, without the "Python failed running" text in front.
    try {
        RunPythonFunction(*s_interpreter, "qrun_sample", "not_callable");
        ADD_FAILURE() << "no error";
    } catch (const py::type_error& e) {
        EXPECT_STREQ(e.what(), "Object of type 'int' is not an instance of 'function'");
    }
    EXPECT_TRUE(Same(py::module_::import("sys").attr("stdout"), stdoutBefore));
    EXPECT_EQ(SysPath(), pathBefore);
}

TEST_F(PythonRunnerTest, NestedCallsCaptureSeparately)
{
    Locks locks;
    // Called by `nested` while the outer capture is active, on a thread that already holds both
    // locks.
    py::cpp_function inner([] {
        RunPythonFunction(*s_interpreter, "qrun_sample", "chatty", std::string("inner"));
    });
    RunPythonFunction(*s_interpreter, "qrun_sample", "nested", inner);
    // A call's text is added when that call ends. The inner one ends first, so its lines come
    // before "outer before", although that was printed earlier.
    EXPECT_EQ(s_interpreter->GetOutput(), "out inner\nerr\nagain\nouter before\nouter after\n");
}

} // namespace

} // namespace pyrunner_test
