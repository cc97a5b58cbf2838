/*
 * Checks the GUI test harness itself: a frame appears and goes away, a simulated click reaches a
 * button, and the application's root is a test directory.
 */
#include "gui/app/disasmapp.h"
#include "tests/support/guitest.h"

#include <gtest/gtest.h>
#include <wx/button.h>
#include <wx/frame.h>
#include <wx/uiaction.h>
#include <wx/weakref.h>

namespace frame_test {

namespace {

TEST(Harness, FrameIsShownAndDestroyed)
{
    wxWeakRef<wxFrame> frame = new wxFrame(nullptr, wxID_ANY, "harness");
    frame->Show();
    ASSERT_TRUE(guitest::WaitFor([&] { return frame->IsShownOnScreen(); }));
    // A top-level window is deleted later, from the event loop, so the test waits for the weak
    // reference to turn null.
    frame->Destroy();
    EXPECT_TRUE(guitest::WaitFor([&] { return !frame; }));
}

TEST(Harness, ClickReachesButton)
{
    auto* frame = new wxFrame(nullptr, wxID_ANY, "click", wxPoint(50, 50), wxSize(300, 200));
    auto* button = new wxButton(frame, wxID_ANY, "Press", wxPoint(10, 10), wxSize(120, 40));
    int clicks = 0;
    button->Bind(wxEVT_BUTTON, [&](wxCommandEvent&) { ++clicks; });
    frame->Show();
    frame->Raise();
    ASSERT_TRUE(guitest::WaitFor([&] { return button->IsShownOnScreen(); }));
    guitest::Flush();

    wxUIActionSimulator sim;
    // Screen coordinates are needed here; the offset (20, 20) falls inside the 120x40 button.
    sim.MouseMove(button->GetScreenPosition() + wxPoint(20, 20));
    guitest::Flush();
    sim.MouseClick();
    EXPECT_TRUE(guitest::WaitFor([&] { return clicks == 1; }));
    frame->Destroy();
    guitest::Flush();
}

} // namespace

namespace {

TEST(Harness, TestsRunInTheirOwnRoot)
{
    const wxString root = wxGetApp().GetRoot();
    EXPECT_TRUE(root.Contains("quorix-test-")) << root;
    // "data" is appended without a separator, so the root must already end in one.
    EXPECT_TRUE(wxDirExists(root + "data"));
}

} // namespace

} // namespace frame_test
