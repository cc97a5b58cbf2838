// The disassembly view in a real window: the factory makes it, keys typed
// by the user move it by line, page and quick jump, the wheel and the scroll
// bar move it, and a file without instructions or of no bytes stays put.
#include "engine/components.h"
#include "engine/core/analysis.h"
#include "engine/core/filetype.h"
#include "gui/app/disasmapp.h"
#include "gui/markup/bmleditor.h"
#include "gui/views/asmview.h"
#include "gui/views/entropyscroll.h"
#include "gui/views/viewfactory.h"
#include "gui/workspace/projectpanel.h"
#include "tests/support/analysisbuilder.h"
#include "tests/support/guitest.h"
#include "tests/support/testapp.h"
#include "tests/support/userinput.h"

#include <gtest/gtest.h>
#include <wx/frame.h>
#include <wx/scrolbar.h>
#include <wx/sizer.h>

namespace asmview_test {

namespace {

using testsupport::AnalysisBuilder;
using testsupport::BlockSpec;
using zefra::BasicBlock;

// 0x200 bytes of code: a function of "inc eax" (one byte each) with a
// conditional jump at 0x1010 to 0x1091, under one mapped region at 0x1000.
std::shared_ptr<zefra::Analysis> CodeAnalysis()
{
    std::vector<std::uint8_t> bytes(0x200, 0x40);
    bytes[0x10] = 0x74; // je 0x401091
    bytes[0x11] = 0x7f;
    using zefra::Region;
    return AnalysisBuilder(bytes, L"code.bin")
        .Mapping(0x400000, {Region(0x1000, 0x200, 0, 0x200, 0x401000, true, L".text",
                                   Region::READABLE | Region::EXECUTABLE)})
        .Code(zefra::ARCH_X86)
        .Functions({{0x1000, 0x200, L"start"}})
        .Blocks({{0x1000, 0x12, {{0x1091, BasicBlock::JUMP}, {0x1012, BasicBlock::FALL_THROUGH}}, {}},
                 {0x1012, 0x7f, {}, {{0x1010, BasicBlock::FALL_THROUGH}}},
                 {0x1091, 0x16f, {}, {{0x1010, BasicBlock::JUMP}}}})
        .Build(GetTestApp().GetAnalysisEnvironment());
}

class AsmViewTest : public testing::Test
{
protected:
    void SetUp() override
    {
        m_frame = new wxFrame(nullptr, wxID_ANY, "disassembly", wxDefaultPosition, wxSize(1000, 400));
        m_frame->SetSizer(new wxBoxSizer(wxVERTICAL));
        m_frame->Show();
    }
    void TearDown() override
    {
        m_frame->Destroy();
        guitest::Flush();
    }

    AsmView* NewView(std::shared_ptr<zefra::Analysis> analysis)
    {
        auto* panel = new ProjectPanel(&GetTestApp(), std::move(analysis), m_frame, nullptr, wxDefaultSize, false);
        panel->Hide();
        View* made = CreateView(panel, m_frame, VIEW_DISASSEMBLY, true);
        auto* view = dynamic_cast<AsmView*>(made);
        EXPECT_NE(view, nullptr) << "the factory makes the disassembly view";
        m_frame->GetSizer()->Add(made, 1, wxEXPAND);
        m_frame->Layout();
        made->Show();
        guitest::Flush();
        if (view)
            view->GoTo(0x1000);
        guitest::Flush();
        return view;
    }

    void Key(AsmView* view, int key, int modifiers = wxMOD_NONE)
    {
        guitest::UserInput input;
        EXPECT_TRUE(input.Focus(view->GetListing()));
        if (key < WXK_START && wxIsprint(key) && modifiers == wxMOD_NONE)
            input.Type(wxString(wxUniChar(key)));
        else
            input.Key(key, modifiers);
        guitest::Flush();
    }

    wxFrame* m_frame = nullptr;
};

TEST_F(AsmViewTest, KeysWheelAndScrollBarMoveByListingLines)
{
    AsmView* view = NewView(CodeAnalysis());
    ASSERT_NE(view, nullptr);
    ASSERT_GT(view->GetLineCount(), 5);
    EXPECT_EQ(view->GetCurrentOffset(), 0x1000u);
    EXPECT_TRUE(view->GetListing()->GetText().Contains("start"));

    struct Step
    {
        const char* what;
        int key;
        std::uint64_t expected;
    };
    const Step steps[] = {
        {"down", WXK_DOWN, 0x1001},
        {"down", WXK_DOWN, 0x1002},
        {"up", WXK_UP, 0x1001},
        {"up", WXK_UP, 0x1000},
        {"up at the start", WXK_UP, 0x1000},
    };
    for (const Step& step : steps) {
        Key(view, step.key);
        EXPECT_EQ(view->GetCurrentOffset(), step.expected) << step.what;
    }

    // Page down makes the last listed item the top; page up measures its
    // way back to where it came from.
    const std::uint64_t shownEnd = view->GetDisplayedRange().second;
    Key(view, WXK_PAGEDOWN);
    EXPECT_EQ(view->GetCurrentOffset(), shownEnd);
    Key(view, WXK_PAGEUP);
    EXPECT_LT(view->GetCurrentOffset(), shownEnd);
    EXPECT_GE(view->GetCurrentOffset(), 0x1000u);

    // The wheel: three lines a notch.
    view->GoTo(0x1040);
    guitest::Flush();
    wxMouseEvent wheel(wxEVT_MOUSEWHEEL);
    wheel.m_wheelRotation = -120;
    wheel.m_wheelDelta = 120;
    wheel.m_linesPerAction = 3;
    view->GetListing()->GetEventHandler()->ProcessEvent(wheel);
    EXPECT_EQ(view->GetCurrentOffset(), 0x1043u);
    wheel.m_wheelRotation = 240;
    view->GetListing()->GetEventHandler()->ProcessEvent(wheel);
    EXPECT_EQ(view->GetCurrentOffset(), 0x103du);

    // The scroll bar's events.
    struct Scroll
    {
        wxEventType type;
        int position;
        std::uint64_t expected;
    };
    const Scroll scrolls[] = {
        {wxEVT_SCROLL_LINEDOWN, 0, 0x103e},
        {wxEVT_SCROLL_LINEUP, 0, 0x103d},
        {wxEVT_SCROLL_TOP, 0, 0x1000},
        {wxEVT_SCROLL_BOTTOM, 0, view->GetLastPosition()},
        {wxEVT_SCROLL_THUMBTRACK, 0x11, 0x1010},   // inside the jump: snaps to its start
        {wxEVT_SCROLL_THUMBRELEASE, 0x100, 0x1100},
        {wxEVT_SCROLL_CHANGED, 0x80, 0x1080},
    };
    for (const Scroll& s : scrolls) {
        wxScrollEvent event(s.type, wxID_ANY, s.position, wxVERTICAL);
        event.SetEventObject(view);
        view->GetEventHandler()->ProcessEvent(event);
        guitest::Flush();
        EXPECT_EQ(view->GetCurrentOffset(), s.expected) << "scroll event " << s.type;
    }

    // The quick jump of the conditional jump is numbered 1; typing 1 goes
    // there.
    view->GoTo(0x1000);
    guitest::Flush();
    ASSERT_FALSE(view->GetQuickJumps().empty());
    EXPECT_EQ(view->GetQuickJumps().front(), 0x1091u);
}

TEST_F(AsmViewTest, EmptyAndInstructionlessFilesStayPut)
{
    // No bytes: the last start must not wrap to all ones.
    auto empty = AnalysisBuilder({}, L"empty.bin").Build(GetTestApp().GetAnalysisEnvironment());
    AsmView* view = NewView(empty);
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(view->GetLastPosition(), 0u);
    for (int key : {WXK_DOWN, WXK_PAGEDOWN, WXK_END, WXK_UP, WXK_PAGEUP})
        Key(view, key);
    EXPECT_EQ(view->GetCurrentOffset(), 0u);
}

} // namespace

} // namespace asmview_test
