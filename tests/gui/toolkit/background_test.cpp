// Work run off the GUI thread: the windows go on handling events meanwhile,
// user input held off, and the result (or the exception) comes back.
#include "gui/toolkit/background.h"
#include "tests/support/guitest.h"

#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/frame.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

namespace background_test {

namespace {

// The work waits for an event the GUI thread handles: were the GUI thread
// blocked, it would give up after five seconds and say so.
TEST(RunOffGuiThread, TheGuiThreadHandlesEventsWhileTheWorkRuns)
{
    auto* frame = new wxFrame(nullptr, wxID_ANY, "busy");
    frame->Show();
    std::atomic<bool> handled{false};
    bool enabledDuring = true;
    wxTheApp->CallAfter([&] {
        enabledDuring = frame->IsEnabled();
        handled = true;
    });
    const std::thread::id gui = std::this_thread::get_id();
    const int result = RunOffGuiThread([&] {
        EXPECT_NE(std::this_thread::get_id(), gui);
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!handled && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        return handled ? 42 : -1;
    });
    EXPECT_EQ(result, 42);
    EXPECT_FALSE(enabledDuring) << "user input is held off while the work runs";
    EXPECT_TRUE(frame->IsEnabled());

    EXPECT_THROW(RunOffGuiThread([]() -> int { throw std::runtime_error("cannot read"); }), std::runtime_error);
    frame->Destroy();
    guitest::Flush();
}

} // namespace

} // namespace background_test
