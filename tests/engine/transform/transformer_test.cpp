// The transformer over a data folder made here: a copy of the shipped
// package's loader and base (and the module it reads files through) with one
// small module of test transforms, and a user folder with the user's file.
#include "engine/core/environment.h"
#include "engine/transform/transform.h"
#include "tests/support/buildpaths.h"

#include <gtest/gtest.h>
#include <pybind11/embed.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

namespace transformer_test {

namespace fs = std::filesystem;

namespace {

using zefra::TransformChain;
using zefra::TransformInfo;
using zefra::TransformParameter;
using zefra::TransformValue;
using Bytes = std::vector<std::uint8_t>;

// The built-in module of the tests. The line numbers of its classes are
// used below.
constexpr const char* kBuiltins = R"(import os
from transforms.base import Code, OutputTooLarge, Transform


class Echo(Transform):
    """Answers its values.

    One per line:
        indented further.
    """
    category = "test"
    name = "echo"

    def run(self, data: bytes, flag: bool = True, count: int = -3, ratio: float = 0.5,
            key: bytes = b"\x01\x02", code: Code = "x = 1", mode: ["low", "high"] = "high"):
        return repr((data, flag, count, ratio, key, code, mode)).encode()


class Base(Transform):
    """Not listed: it has no name."""


class Reverse(Base):
    name = "reverse"
    icon = "wxART_GO_BACK"

    def run(self, data: bytes):
        return data[::-1]


class Fails(Transform):
    name = "fails"

    def run(self, data: bytes):
        print("noise that is not part of the error")
        raise ValueError("bad input of %d bytes" % len(data))


class Results(Transform):
    name = "results"

    def run(self, data: bytes, kind: ["bytes", "bytearray", "memoryview", "str", "none"] = "bytes"):
        if kind == "bytes":
            return data
        if kind == "bytearray":
            return bytearray(data)
        if kind == "memoryview":
            return memoryview(bytearray(data))
        return None if kind == "none" else data.decode()


class Grow(Transform):
    name = "grow"

    def run(self, data: bytes, times: int = 10):
        return data * times


class Guarded(Transform):
    name = "guarded"

    def run(self, data: bytes):
        self.check_output(len(data) * 1000)
        return data * 1000


class Spin(Transform):
    name = "spin"

    def run(self, data: bytes, marker: Code = ""):
        if marker:
            open(marker, "w").close()
        while True:
            try:
                sum(range(100))
            except Exception:
                pass
)";

constexpr const char* kUserFile = R"(from transforms.base import *


class Upper(Transform):
    """Upper case."""
    category = "text"
    name = "upper"

    def run(self, data: bytes, times: int = 1):
        return data.upper() * times


class BadKind(Transform):
    name = "bad-kind"

    def run(self, data: bytes, level: dict = {}):
        return data


class Twin(Transform):
    name = "reverse"

    def run(self, data: bytes):
        return data


class Last(Transform):
    name = "last"

    def run(self, data: bytes, on: bool = False):
        return data
)";

// One folder per process, so test programs running side by side do not share files. The tests work
// in subfolders of it.
fs::path Root()
{
    return fs::temp_directory_path() / ("quorix-transform-" + std::to_string(getpid()));
}

// Replaces the whole file, making its folders when needed. The stream is a temporary, closed at
// the end of the statement, so the text is on disk before a following load reads it.
void Write(const fs::path& path, const std::string& text)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// Runs one transform on the bytes of a string. The size is passed along, so zero bytes in the
// input are kept.
std::string Apply(zefra::Transformer& transformer, const std::string& input, const std::string& name,
                const std::vector<TransformValue>& values = {}, const zefra::TransformLimits& limits = {})
{
    return transformer.Transform(reinterpret_cast<const std::uint8_t*>(input.data()), input.size(), name, values,
                                 limits);
}

// Keeps the catalogue's order, which the tests rely on when they look at the first or last name.
std::vector<std::string> Names(const std::vector<TransformInfo>& catalogue)
{
    std::vector<std::string> names;
    for (const auto& info : catalogue)
        names.push_back(info.name);
    return names;
}

// Each test gets its own data folder, environment and transformer, because many of them edit or
// delete module files.
class TransformerTest : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // Any environment's interpreter serves: there is one per process.
        if (!Py_IsInitialized())
            std::make_shared<zefra::AnalysisEnvironment>("", "", "", "", "", "")->GetPython()->Start({});
    }

    void SetUp() override
    {
        const auto* test = testing::UnitTest::GetInstance()->current_test_info();
        m_root = Root() / test->name();
        // A leftover of an earlier process with the same id would make copy_file throw.
        fs::remove_all(m_root);
        const fs::path package = m_root / "data" / "transforms";
        fs::create_directories(package);
        const fs::path data = fs::path(buildpaths::SourceDir()) / "data";
        // Leaving the other shipped modules out makes basic.py the sole source of built-in
        // transforms, hence the count of seven in the tests below.
        for (const char* file : {"__init__.py", "base.py"})
            fs::copy_file(data / "transforms" / file, package / file);
        fs::copy_file(data / "userfiles.py", package.parent_path() / "userfiles.py");
        Write(package / "basic.py", kBuiltins);
        // Getting the transformer does not load the catalogue yet: tests write their files after
        // this and still find them on the first call of GetAvailableTransforms(false).
        m_env = std::make_shared<zefra::AnalysisEnvironment>("", m_root / "data", m_root / "user", "", "", "");
        m_transformer = m_env->GetTransformer();
        ASSERT_TRUE(m_transformer);
    }

    // Removes the common folder once, with the subfolders of the tests that ran.
    static void TearDownTestSuite()
    {
        std::error_code ignored;
        fs::remove_all(Root(), ignored);
    }

    // SetUp makes neither this file nor its folder, so a test that does not write it runs without
    // user transforms.
    fs::path UserFile() const { return m_root / "user" / "transforms" / "my_transforms.py"; }
    fs::path BuiltinFile() const { return m_root / "data" / "transforms" / "basic.py"; }

    std::string Error(const std::string& input, const std::string& name, const std::vector<TransformValue>& values,
                      const zefra::TransformLimits& limits = {})
    {
        // Unknown names and wrong values raise invalid_argument, which is no runtime_error, so
        // they leave this helper as exceptions.
        try {
            Apply(*m_transformer, input, name, values, limits);
        } catch (const std::runtime_error& e) {
            return e.what();
        }
        return "(no error)";
    }

    fs::path m_root;
    std::shared_ptr<zefra::AnalysisEnvironment> m_env;
    std::shared_ptr<zefra::Transformer> m_transformer;
};

// ---------------------------------------------------------------- catalogue

TEST_F(TransformerTest, CatalogueListsBuiltinsThenTheUsersWithKindsAndDefaults)
{
    Write(UserFile(), kUserFile);
    EXPECT_EQ(m_transformer->GetUserTransformFile(), UserFile());
    const auto catalogue = m_transformer->GetAvailableTransforms(false);
    // The names follow the order of the classes in their files, built-ins first. Base is missing
    // because it has no name, BadKind because of its parameter and Twin because "reverse" is
    // taken.
    EXPECT_EQ(Names(catalogue),
              (std::vector<std::string>{"echo", "reverse", "fails", "results", "grow", "guarded", "spin", "upper",
                                        "last"}));

    const TransformInfo echo = m_transformer->GetTransform("echo");
    EXPECT_EQ(echo.source, BuiltinFile());
    EXPECT_EQ(echo.className, "Echo");
    EXPECT_EQ(echo.category, "test");
    // The docstring is cleaned of its source indentation: four spaces go from the later lines, so
    // the line indented by eight keeps four, and the blank end is cut.
    EXPECT_EQ(echo.description, "Answers its values.\n\nOne per line:\n    indented further.");
    // Echo sets no icon, so this is the default one.
    EXPECT_EQ(echo.icon, "wxART_VIEW_HEXA");
    struct Expected {
        const char* name;
        std::int32_t kind;
        TransformValue value;
    };
    // In the order of run's signature, without data, which is the input and no parameter.
    const Expected expected[] = {
        {"flag", TransformParameter::FLAG, true},
        {"count", TransformParameter::INTEGER, std::int64_t{-3}},
        {"ratio", TransformParameter::NUMBER, 0.5f},
        {"key", TransformParameter::BYTES, Bytes{1, 2}},
        {"code", TransformParameter::CODE, std::wstring(L"x = 1")},
        {"mode", TransformParameter::CHOICE, std::wstring(L"high")},
    };
    ASSERT_EQ(echo.parameters.size(), std::size(expected));
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        SCOPED_TRACE(expected[i].name);
        EXPECT_EQ(echo.parameters[i]->name, expected[i].name);
        EXPECT_EQ(echo.parameters[i]->kind, expected[i].kind);
        // Compares variants, so a default of equal value but another type, such as the integer 1
        // for true, would fail.
        EXPECT_EQ(echo.parameters[i]->defaultValue, expected[i].value);
    }
    EXPECT_EQ(echo.parameters[5]->choices, (std::vector<std::string>{"low", "high"}));

    const TransformInfo reverse = m_transformer->GetTransform("reverse");
    EXPECT_EQ(reverse.className, "Reverse"); // the built-in, not the user's twin
    EXPECT_EQ(reverse.icon, "wxART_GO_BACK");
    // Reverse has no docstring of its own, and the one of its parent class Base is not taken over.
    EXPECT_EQ(reverse.description, "");
    const TransformInfo upper = m_transformer->GetTransform("upper");
    EXPECT_EQ(upper.source, UserFile());
    EXPECT_EQ(upper.description, "Upper case.");
    EXPECT_EQ(upper.category, "text");

    // The invalid class and the duplicate name, each at its class' line.
    const auto errors = m_transformer->GetUserErrors();
    ASSERT_EQ(errors.size(), 2u);
    // rfind with position 0 can match nowhere but at the start, so a result of 0 means that the
    // message begins with this prefix.
    EXPECT_EQ(errors[0].rfind(UserFile().string() + ":13: BadKind: ", 0), 0u) << errors[0];
    EXPECT_NE(errors[0].find("'level'"), std::string::npos) << errors[0];
    EXPECT_EQ(errors[1].rfind(UserFile().string() + ":20: Twin: ", 0), 0u) << errors[1];
    EXPECT_NE(errors[1].find("'reverse'"), std::string::npos) << errors[1];
}

TEST_F(TransformerTest, BadParametersLeaveOnlyTheirClassOut)
{
    // Each parameter text is paired with a piece of the reason expected for it. Some are near
    // misses: True is an int to Python but is refused for an int parameter, and 2 ** 63 is one
    // more than the largest signed 64-bit value.
    const std::pair<const char*, const char*> cases[] = {
        {"level: dict = {}", "'level'"},
        {"level = 1", "no annotation"},
        {"level: int", "no default"},
        {"level: int = 1.5", "'level'"},
        {"level: int = True", "'level'"},
        {"level: int = 2 ** 63", "64 bits"},
        {"level: bool = 0", "'level'"},
        {"level: bytes = 'x'", "'level'"},
        {"level: Code = b'x'", "'level'"},
        {"level: [] = ''", "choices"},
        {"level: ['a', 1] = 'a'", "choices"},
        {"level: ['a', 'b'] = 'c'", "'level'"},
        {"*levels: int", "any number"},
        {"level: 'Undefined' = 1", "signature"},
    };
    for (const auto& [parameter, reason] : cases) {
        SCOPED_TRACE(parameter);
        Write(UserFile(), std::string("from transforms.base import *\n\n\nclass Odd(Transform):\n    name = 'odd'\n\n"
                                      "    def run(self, data: bytes, ") +
                              parameter + "):\n        return data\n\n\nclass Fine(Transform):\n    name = 'fine'\n");
        // The file changes with each case while the transformer stays, so the catalogue has to be
        // read again.
        const auto names = Names(m_transformer->GetAvailableTransforms(true));
        EXPECT_EQ(std::count(names.begin(), names.end(), "odd"), 0);
        // Fine defines no run, and it is listed all the same.
        EXPECT_EQ(names.back(), "fine");
        const auto errors = m_transformer->GetUserErrors();
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0].rfind(UserFile().string() + ":4: Odd: ", 0), 0u) << errors[0];
        EXPECT_NE(errors[0].find(reason), std::string::npos) << errors[0];
    }
}

TEST_F(TransformerTest, UserFilesThatFailToLoadAreReportedAtTheirLine)
{
    const struct {
        const char* source;
        int line;
        const char* error;
    } cases[] = {
        {"from transforms.base import *\n\nclass A(Transform):\n    name = 'a'\n    def run(self, data) return data\n",
         5, "SyntaxError: "},
        {"import os\nimport no_such_module_of_quorix\n", 2, "ModuleNotFoundError: No module named"},
        {"def f():\n    return 1 / 0\n\nf()\n", 2, "ZeroDivisionError: division by zero"},
        {"import sys\nsys.exit(3)\n", 2, "SystemExit: 3"},
        {"x = 1\nraise KeyError()\n", 2, "KeyError"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.source);
        Write(UserFile(), c.source);
        const auto names = Names(m_transformer->GetAvailableTransforms(true));
        EXPECT_EQ(names.size(), 7u); // the built-ins alone
        const auto errors = m_transformer->GetUserErrors();
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0].rfind(UserFile().string() + ":" + std::to_string(c.line) + ": " + c.error, 0), 0u)
            << errors[0];
    }
    // The failed module is not left behind for a later import.
    Write(UserFile(), "");
    // An empty file is a valid module without transforms, so the error of the last case has to be
    // gone after this reload.
    m_transformer->GetAvailableTransforms(true);
    EXPECT_TRUE(m_transformer->GetUserErrors().empty());
}

// The user's file runs off the thread that asks (the window's) and with a
// time limit: one that loops, sleeps or is a named pipe costs only its own
// transforms, with the reason; the built-in ones load, Python stays usable,
// and a fixed file loads again.
TEST_F(TransformerTest, AUserFileThatHangsOrIsNoFileCostsOnlyItsOwnTransforms)
{
    const struct {
        const char* what;
        const char* source; // null: a named pipe
        const char* reason;
    } cases[] = {
        {"a loop", "while True:\n    pass\n", "did not finish within 5 s"},
        {"a sleep", "import time\ntime.sleep(30)\n", "did not finish within 5 s"},
        {"a named pipe", nullptr, "not a regular file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Clears the file of the previous case, since mkfifo fails on a path that exists.
        fs::remove(UserFile());
        if (c.source) {
            Write(UserFile(), c.source);
        } else {
            fs::create_directories(UserFile().parent_path());
            ASSERT_EQ(mkfifo(UserFile().c_str(), 0600), 0);
        }
        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(Names(m_transformer->GetAvailableTransforms(true)).size(), 7u); // the built-ins
        // Eight seconds lie between the limit of 5 s and the 30 s of the sleeping file, so waiting
        // for the sleep to end would fail here.
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(8));
        const auto errors = m_transformer->GetUserErrors();
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0].rfind(UserFile().string() + ":1: ", 0), 0u) << errors[0];
        EXPECT_NE(errors[0].find(c.reason), std::string::npos) << errors[0];
        // A run right after the failed load shows that the interrupted file does not keep the
        // interpreter.
        EXPECT_EQ(Apply(*m_transformer, "abc", "reverse"), "cba");
    }
    // The last case left a named pipe here. Opening it for writing would block until someone
    // reads, so it has to go before Write.
    fs::remove(UserFile());
    Write(UserFile(), "");
    EXPECT_EQ(Names(m_transformer->GetAvailableTransforms(true)).size(), 7u);
    EXPECT_TRUE(m_transformer->GetUserErrors().empty());
}

// A thread with a bounded patience (the window's) waits no longer than
// that for an interpreter another thread holds: the catalogue and a run
// are refused with InterpreterBusy instead.
TEST_F(TransformerTest, AThreadWithPatienceIsRefusedWhileTheInterpreterIsHeld)
{
    // Loads the catalogue while the interpreter is free, so the run below has its transform known
    // and is refused for the held lock.
    m_transformer->GetAvailableTransforms(false);
    std::promise<void> held, release;
    // The future is taken on this thread and moved into the lambda. The checks up to the join are
    // not fatal ones on purpose: returning early would destroy a joinable thread, which ends the
    // process.
    std::thread holder([&, released = release.get_future()] {
        // The mutex is recursive, so it has to be held by another thread; the test's own thread
        // could simply lock it again.
        std::lock_guard<std::recursive_mutex> lock(m_env->GetPython()->GetPybindLock());
        held.set_value();
        released.wait();
    });
    // Without this wait the calls below could reach the interpreter before the holder has locked
    // it.
    held.get_future().wait();
    zefra::SetInterpreterPatience(std::chrono::milliseconds(200));
    const auto started = std::chrono::steady_clock::now();
    EXPECT_THROW(m_transformer->GetAvailableTransforms(true), zefra::InterpreterBusy);
    EXPECT_THROW(Apply(*m_transformer, "abc", "reverse"), zefra::InterpreterBusy);
    // Two refusals of 200 ms come to about 0.4 s; the rest is room for a slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
    // Has to come before the join, because the holder keeps the lock until this value arrives.
    release.set_value();
    holder.join();
    EXPECT_EQ(Apply(*m_transformer, "abc", "reverse"), "cba");
    // Takes the bound off again, so that later tests on this thread wait as long as they need.
    zefra::SetInterpreterPatience(std::nullopt);
}

TEST_F(TransformerTest, ReloadReadsEditedFilesAgain)
{
    Write(UserFile(), "from transforms.base import *\n\nclass A(Transform):\n    name = 'aaa'\n");
    EXPECT_EQ(Names(m_transformer->GetAvailableTransforms(false)).back(), "aaa");
    // Edits of the same size, made at once: nothing may rely on file times.
    Write(UserFile(), "from transforms.base import *\n\nclass A(Transform):\n    name = 'bbb'\n");
    // The six characters include the quotes, and "ohce" is as long as "echo", so the size of the
    // file does not change either.
    std::string builtins = kBuiltins;
    builtins.replace(builtins.find("\"echo\""), 6, "\"ohce\"");
    Write(BuiltinFile(), builtins);
    // Both files have changed on disk, but without the reload flag the catalogue in memory
    // answers.
    EXPECT_EQ(Names(m_transformer->GetAvailableTransforms(false)).back(), "aaa"); // cached
    const auto names = Names(m_transformer->GetAvailableTransforms(true));
    EXPECT_EQ(names.front(), "ohce");
    EXPECT_EQ(names.back(), "bbb");
    // A reload replaces the old catalogue instead of adding to it, so the former name is unknown.
    EXPECT_THROW(m_transformer->GetTransform("aaa"), std::invalid_argument);
    // The 13 characters compared are the start of the echoed tuple, enough to show that the edited
    // class runs and gets its value.
    EXPECT_EQ(Apply(*m_transformer, "ab", "ohce", {false}).substr(0, 13), "(b'ab', False");
    // No byte code is written beside the user's file.
    EXPECT_FALSE(fs::exists(UserFile().parent_path() / "__pycache__"));
}

TEST_F(TransformerTest, BrokenBuiltinModulesAreReportedAndTheRestLoads)
{
    // The names sort before and after basic.py, so the broken module is met first and a good one
    // still follows the others.
    Write(m_root / "data" / "transforms" / "aaa_broken.py", "x = (\n");
    Write(m_root / "data" / "transforms" / "zzz_more.py",
          "from .base import Transform\n\nclass More(Transform):\n    name = 'more'\n");
    const auto names = Names(m_transformer->GetAvailableTransforms(false));
    EXPECT_EQ(names.front(), "echo");
    EXPECT_EQ(names.back(), "more");
    // Despite its name, GetUserErrors also reports built-in modules that fail to load.
    const auto errors = m_transformer->GetUserErrors();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].rfind((m_root / "data" / "transforms" / "aaa_broken.py").string() + ":1: SyntaxError", 0), 0u)
        << errors[0];
}

TEST_F(TransformerTest, WithoutThePackageTheCatalogueCannotLoad)
{
    // The environment already exists, but nothing has been loaded yet, so the first request meets
    // the missing package.
    fs::remove_all(m_root / "data" / "transforms");
    EXPECT_THROW(m_transformer->GetAvailableTransforms(false), std::runtime_error);
    // A transformer without an environment reaches no interpreter.
    zefra::Transformer orphan(nullptr);
    EXPECT_THROW(orphan.GetAvailableTransforms(false), std::runtime_error);
    // Asking for the path does not throw without an environment; it answers with an empty one.
    EXPECT_TRUE(orphan.GetUserTransformFile().empty());
}

TEST_F(TransformerTest, UnknownNamesAreRefused)
{
    // Neither the class name nor its dotted path is accepted: a transform is found by the exact
    // text of its name attribute, here "echo".
    for (const std::string name : {"", "nothing", "Echo", "transforms.basic.Echo"}) {
        try {
            m_transformer->GetTransform(name);
            ADD_FAILURE() << name << " was found";
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()), "unknown transform '" + name + "'");
        }
        // A run refuses an unknown name with the same exception type as the lookup.
        EXPECT_THROW(Apply(*m_transformer, "x", name), std::invalid_argument) << name;
    }
}

// ---------------------------------------------------------------- runs

TEST_F(TransformerTest, ValuesReachRunByKindAndMissingOnesTakeDefaults)
{
    // The explicit length keeps the zero byte and the b after it.
    const std::string input("a\0b", 3);
    EXPECT_EQ(Apply(*m_transformer, input, "echo"),
              "(b'a\\x00b', True, -3, 0.5, b'\\x01\\x02', 'x = 1', 'high')");
    // This is -(2^53 + 1), which a double cannot hold, so a detour through floating point would
    // change its last digit. The four values not given take their defaults.
    EXPECT_EQ(Apply(*m_transformer, input, "echo", {false, std::int64_t{-9007199254740993}}),
              "(b'a\\x00b', False, -9007199254740993, 0.5, b'\\x01\\x02', 'x = 1', 'high')");
    // An empty byte list counts as a value given: the key arrives as b'' and not as its default.
    // The numbers 0.5 and 1.25 are exact in binary, so a float reaches Python without extra
    // digits.
    EXPECT_EQ(Apply(*m_transformer, "", "echo",
                  {true, std::int64_t{7}, 1.25f, Bytes{}, std::wstring(L"caf\u00e9"), std::wstring(L"low")}),
              "(b'', True, 7, 1.25, b'', 'caf\xc3\xa9', 'low')");
    EXPECT_EQ(Apply(*m_transformer, "abc", "reverse"), "cba");
}

TEST_F(TransformerTest, ValuesOfTheWrongKindAreRefused)
{
    // In each list but the last two the final value has the wrong kind for its place, and nothing
    // is converted: 1 is no flag and 2.0 no integer. "medium" has the right kind but is not among
    // the choices, and the last list has one value more than echo has parameters.
    const struct {
        std::vector<TransformValue> values;
        const char* parameter;
    } cases[] = {
        {{std::int64_t{1}}, "'flag'"},
        {{true, 2.0f}, "'count'"},
        {{true, std::int64_t{2}, std::int64_t{1}}, "'ratio'"},
        {{true, std::int64_t{2}, 1.0f, std::wstring(L"01")}, "'key'"},
        {{true, std::int64_t{2}, 1.0f, Bytes{}, Bytes{}}, "'code'"},
        {{true, std::int64_t{2}, 1.0f, Bytes{}, std::wstring(), false}, "'mode'"},
        {{true, std::int64_t{2}, 1.0f, Bytes{}, std::wstring(), std::wstring(L"medium")}, "'mode'"},
        {{true, std::int64_t{2}, 1.0f, Bytes{}, std::wstring(), std::wstring(L"low"), true}, "7 values"},
    };
    for (const auto& c : cases) {
        try {
            Apply(*m_transformer, "x", "echo", c.values);
            ADD_FAILURE() << c.parameter << " took a wrong value";
        } catch (const std::invalid_argument& e) {
            EXPECT_NE(std::string(e.what()).find(c.parameter), std::string::npos) << e.what();
        }
    }
}

TEST_F(TransformerTest, FailuresCarryTheTransformsOwnText)
{
    // Fails prints a line before it raises; the exact comparison shows that printed text stays out
    // of the error.
    EXPECT_EQ(Error("abcd", "fails", {}), "fails: ValueError: bad input of 4 bytes");
    // Text is not encoded silently: a str result is an error, while the three byte-like types
    // below are accepted.
    EXPECT_EQ(Error("abcd", "results", {std::wstring(L"str")}), "results: run returned str, not bytes");
    EXPECT_EQ(Error("abcd", "results", {std::wstring(L"none")}), "results: run returned NoneType, not bytes");
    for (const wchar_t* kind : {L"bytes", L"bytearray", L"memoryview"})
        EXPECT_EQ(Apply(*m_transformer, std::string("a\0b", 3), "results", {std::wstring(kind)}),
                  std::string("a\0b", 3));
}

TEST_F(TransformerTest, OutputsBeyondTheMemoryGuardFail)
{
    // Grow repeats its input ten times by default, so "ab" gives exactly 20 bytes and passes,
    // while "abc" gives 30 and fails.
    zefra::TransformLimits limits;
    limits.maxOutput = 20;
    EXPECT_EQ(Apply(*m_transformer, "ab", "grow", {}, limits), "abababababababababab"); // at the limit
    EXPECT_EQ(Error("abc", "grow", {}, limits), "output of 'grow' is larger than the memory guard (20 bytes)");
    // A transform that checks the guard itself, before building its output.
    EXPECT_EQ(Error("a", "guarded", {}, limits), "output of 'guarded' is larger than the memory guard (20 bytes)");
    // With default limits the same check lets 1000 bytes through.
    EXPECT_EQ(Apply(*m_transformer, "a", "guarded").size(), 1000u);
}

TEST_F(TransformerTest, CancelInterruptsARunningStepAndPythonStaysUsable)
{
    zefra::TransformLimits limits;
    // The token is shared through a pointer, so cancelling it here is seen by the run on the other
    // thread.
    limits.cancel = std::make_shared<zefra::TransformCancel>();
    // Spin creates this file once its run has begun, which tells the test that the step really
    // holds the interpreter.
    const fs::path marker = m_root / "running";
    auto transformer = m_transformer;
    // The async policy forces a thread of its own; a deferred call would not start until get.
    auto running = std::async(std::launch::async, [&] {
        return Apply(*transformer, "x", "spin", {std::wstring(marker.wstring())}, limits);
    });
    // Bounds the wait, so a step that fails to start is reported instead of polled for without
    // end.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!fs::exists(marker) && std::chrono::steady_clock::now() < giveUp)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(fs::exists(marker)) << "the step did not start";

    // The catalogue answers while the step holds the interpreter.
    auto lookup = std::async(std::launch::async, [&] {
        return m_transformer->GetAvailableTransforms(false).size() + m_transformer->GetTransform("echo").parameters.size();
    });
    ASSERT_EQ(lookup.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    // Seven built-in transforms and the six parameters of echo.
    EXPECT_EQ(lookup.get(), 7u + 6u);
    // The step has to be running still, otherwise the lookup above would have proved nothing about
    // a busy interpreter.
    EXPECT_EQ(running.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);

    // Spin catches Exception inside its loop, so cancelling has to end even a step that swallows
    // ordinary errors.
    limits.cancel->Cancel();
    ASSERT_EQ(running.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    // get throws again on this thread what ended the run on the other.
    EXPECT_THROW(running.get(), zefra::TransformCancelled);

    // No interruption is left pending for the next run.
    EXPECT_EQ(Apply(*m_transformer, "abc", "reverse"), "cba");
    // A cancelled token stops a run before it starts.
    EXPECT_THROW(Apply(*m_transformer, "abc", "reverse", {}, limits), zefra::TransformCancelled);
}

TEST_F(TransformerTest, ChainsRunTheirEnabledLinksAndNameTheFailingStep)
{
    // Two links are skipped, one by its flag and one by its empty name, so "abc" becomes "cba" and
    // then "cbacba".
    TransformChain chain;
    chain.Add("reverse", {});
    chain.Add("grow", {std::int64_t{5}}, true); // disabled
    chain.Add("", {std::int64_t{5}});           // switched off in a preview
    chain.Add("grow", {std::int64_t{2}});
    const std::string input = "abc";
    const auto run = [&](const TransformChain& c, const zefra::TransformLimits& limits = {}) {
        return m_transformer->ChainTransform(reinterpret_cast<const std::uint8_t*>(input.data()), input.size(), c,
                                             limits);
    };
    EXPECT_EQ(run(chain), "cbacba");
    // A chain without links gives its input back.
    EXPECT_EQ(run(TransformChain()), "abc");

    // The fifth link, though the third to run: the step number in the message counts skipped links
    // too, so it matches the position in the chain. The 6 bytes are the length of "cbacba".
    chain.Add("fails", {});
    try {
        run(chain);
        ADD_FAILURE() << "the chain did not fail";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "step 5: fails: ValueError: bad input of 6 bytes");
    }
    TransformChain unknown;
    unknown.Add("reverse", {});
    unknown.Add("nothing", {});
    // An unknown name keeps its own exception type inside a chain, even after a valid first step.
    EXPECT_THROW(run(unknown), std::invalid_argument);

    zefra::TransformLimits cancelled;
    cancelled.cancel = std::make_shared<zefra::TransformCancel>();
    cancelled.cancel->Cancel();
    // The chain still ends in the failing step, so getting the cancellation instead of its error
    // shows that the run stopped before that step.
    EXPECT_THROW(run(chain, cancelled), zefra::TransformCancelled);
}

} // namespace

} // namespace transformer_test
