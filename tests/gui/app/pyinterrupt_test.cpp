// Stopping Python code on another thread without waiting for it.
#include "engine/core/environment.h"
#include "gui/app/pyinterrupt.h"
#include "gui/app/pymodule.h"

#include <gtest/gtest.h>
#include <pybind11/embed.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

namespace pyinterrupt_test {

namespace py = pybind11;

namespace {

using namespace std::chrono_literals;

class PythonInterruptTest : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        if (!Py_IsInitialized())
            SetScriptEnvironment(std::make_shared<zefra::AnalysisEnvironment>("", "", "", "", "", ""));
    }

    // Runs `code` on a thread of its own inside the interrupt, and answers
    // what ended it: "done", or the Python error's type name and message.
    static std::future<std::string> RunProtected(std::shared_ptr<PythonInterrupt> interrupt, std::string code)
    {
        return std::async(std::launch::async, [interrupt, code] {
            py::gil_scoped_acquire gil;
            interrupt->Enter();
            std::string outcome = "done";
            try {
                py::exec(code, py::dict());
            } catch (py::error_already_set& e) {
                outcome = std::string(py::str(e.type().attr("__name__"))) + ": " + std::string(py::str(e.value())) +
                          (e.matches(PyExc_RuntimeError) ? " (a RuntimeError)" : "");
            }
            interrupt->Leave();
            // Python code after the protected part never sees a raise.
            py::exec("for _ in range(200000): pass");
            return outcome;
        });
    }

    static void WaitUntilEntered(const PythonInterrupt& interrupt)
    {
        for (int i = 0; i < 2000 && !interrupt.IsEntered(); ++i)
            std::this_thread::sleep_for(1ms);
        ASSERT_TRUE(interrupt.IsEntered());
    }
};

TEST_F(PythonInterruptTest, ALoopThatNeverCallsOutEndsWithTheMessage)
{
    const char* const loops[] = {
        "while True: pass",
        "try:\n    while True: pass\nexcept KeyError:\n    pass",
        "import time\nwhile True: time.sleep(0.05)", // a native call that returns often
    };
    for (const char* code : loops) {
        SCOPED_TRACE(code);
        auto interrupt = std::make_shared<PythonInterrupt>();
        auto outcome = RunProtected(interrupt, code);
        WaitUntilEntered(*interrupt);
        const auto asked = std::chrono::steady_clock::now();
        PythonInterrupt::Request(interrupt, "Script stopped by user");
        ASSERT_EQ(outcome.wait_for(20s), std::future_status::ready) << "the loop was never stopped";
        EXPECT_LT(std::chrono::steady_clock::now() - asked, 5s);
        EXPECT_EQ(outcome.get(), "RuntimeError: Script stopped by user (a RuntimeError)");
    }
}

TEST_F(PythonInterruptTest, RequestsOutsideTheProtectedPartDoNothing)
{
    auto interrupt = std::make_shared<PythonInterrupt>();
    // Before any thread entered: nothing to stop, and nothing kept for later.
    PythonInterrupt::Request(interrupt, "too early");
    auto outcome = RunProtected(interrupt, "import time\ntime.sleep(0.3)\nx = sum(range(1000))");
    ASSERT_EQ(outcome.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(outcome.get(), "done");

    // After the thread left: the request is dropped, even when the helper
    // only reaches it later.
    auto second = RunProtected(interrupt, "x = 1");
    ASSERT_EQ(second.wait_for(20s), std::future_status::ready);
    PythonInterrupt::Request(interrupt, "too late");
    EXPECT_EQ(second.get(), "done");
    std::this_thread::sleep_for(100ms);
    py::gil_scoped_acquire gil;
    EXPECT_NO_THROW(py::exec("for _ in range(100000): pass"));
}

TEST_F(PythonInterruptTest, TheAskingThreadNeverWaitsForPythonsLock)
{
    // A thread holds Python's global lock in a native call that does not
    // let it go; asking for the interrupt still returns at once.
    auto interrupt = std::make_shared<PythonInterrupt>();
    auto outcome = RunProtected(interrupt, "import time\nwhile True: time.sleep(0.01)");
    WaitUntilEntered(*interrupt);
    std::promise<void> holding;
    std::promise<void> release;
    std::thread holder([&] {
        py::gil_scoped_acquire gil;
        holding.set_value();
        release.get_future().wait(); // keeps the lock without running Python
    });
    holding.get_future().wait();
    const auto asked = std::chrono::steady_clock::now();
    PythonInterrupt::Request(interrupt, "Script stopped by user");
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 200ms);
    release.set_value();
    holder.join();
    ASSERT_EQ(outcome.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(outcome.get(), "RuntimeError: Script stopped by user (a RuntimeError)");
}

} // namespace

} // namespace pyinterrupt_test
