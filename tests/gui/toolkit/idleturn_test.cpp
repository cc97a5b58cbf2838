// One piece of idle work a turn across the window: windows that each have
// pieces waiting, a parent and its children, do one piece between them in
// each turn of the loop, and every piece gets done.
#include "gui/toolkit/idleturn.h"
#include "tests/support/guitest.h"

#include <gtest/gtest.h>
#include <wx/frame.h>
#include <wx/panel.h>

#include <string>
#include <vector>

namespace idleturn_test {

namespace {

// Binds an idle handler on `window` that does one of its `pieces` a turn
// unless another window did one earlier in the turn; each piece done is
// written to `done` under `name`.
void Waiting(wxWindow* window, const std::string& name, int pieces, std::vector<std::string>& done)
{
    auto left = std::make_shared<int>(pieces);
    window->Bind(wxEVT_IDLE, [=, &done](wxIdleEvent& event) {
        event.Skip();
        if (IdlePieceTaken(event) || *left == 0)
            return;
        --*left;
        done.push_back(name);
        event.RequestMore();
    });
}

} // namespace

TEST(IdleTurn, WindowsWithPiecesWaitingDoOneBetweenThemInEachTurn)
{
    auto* frame = new wxFrame(nullptr, wxID_ANY, "idle", wxPoint(1340, 60), wxSize(200, 120));
    auto* parent = new wxPanel(frame);
    auto* first = new wxPanel(parent);
    auto* second = new wxPanel(parent);
    frame->Show();
    guitest::Flush();

    std::vector<std::string> done;
    Waiting(parent, "parent", 2, done);
    Waiting(first, "first", 1, done);
    Waiting(second, "second", 2, done);

    std::vector<std::size_t> perTurn;
    bool more = true;
    for (int turn = 0; turn < 20 && more; ++turn) {
        const std::size_t before = done.size();
        more = wxTheApp->ProcessIdle();
        perTurn.push_back(done.size() - before);
    }
    // The parent's pieces first (it has the event first), then the
    // children's in their order; one a turn, then a turn that finds none.
    EXPECT_EQ(done, (std::vector<std::string>{"parent", "parent", "first", "second", "second"}));
    EXPECT_EQ(perTurn, (std::vector<std::size_t>{1, 1, 1, 1, 1, 0}));
    EXPECT_FALSE(more);
    frame->Destroy();
    guitest::Flush();
}

} // namespace idleturn_test
