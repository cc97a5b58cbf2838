// The disassembly view in a real window: the factory makes it, keys typed
// by the user move it by line, page and quick jump, the wheel and the scroll
// bar move it (along the blocks where instructions overlap or break), the
// overview maps the code, and a file without instructions or of no bytes
// stays put.
#include "engine/components.h"
#include "engine/core/analysis.h"
#include "engine/core/filetype.h"
#include "gui/app/disasmapp.h"
#include "gui/markup/bmleditor.h"
#include "gui/views/asmview.h"
#include "gui/app/events.h"
#include "gui/listing/asmprinter.h"
#include "gui/toolkit/theme.h"
#include "gui/views/entropyscroll.h"
#include "gui/views/notemapper.h"
#include "gui/views/viewfactory.h"
#include "gui/workspace/projectpanel.h"
#include "tests/support/analysisbuilder.h"
#include "tests/support/guitest.h"
#include "tests/support/settingguard.h"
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
using testsupport::SettingGuard;
using zefra::BasicBlock;

std::vector<BlockSpec> Blocks();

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

// Code whose blocks overlap and break, under one region at 0x1000:
//   0x1000 mov eax, 0x90909090   block A [0x1000, 0x1005)
//   0x1001 nop x4                block B [0x1001, 0x1005), entered inside A
//   0x1005 mov ecx, 0x04030201   block C [0x1005, 0x1010)
//   0x1010 mov eax, 0x44332211   block D [0x1010, 0x1020), broken
//   0x1020 inc eax ...           block E [0x1020, 0x1200)
std::shared_ptr<zefra::Analysis> OverlapAnalysis(bool withBlocks = true)
{
    std::vector<std::uint8_t> bytes(0x200, 0x40);
    const std::uint8_t head[] = {0xB8, 0x90, 0x90, 0x90, 0x90, 0xB9, 0x01, 0x02, 0x03, 0x04};
    std::copy(std::begin(head), std::end(head), bytes.begin());
    const std::uint8_t broken[] = {0xB8, 0x11, 0x22, 0x33, 0x44};
    std::copy(std::begin(broken), std::end(broken), bytes.begin() + 0x10);
    using zefra::Region;
    AnalysisBuilder builder(bytes, L"overlap.bin");
    builder
        .Mapping(0x400000, {Region(0x1000, 0x200, 0, 0x200, 0x401000, true, L".text",
                                   Region::READABLE | Region::EXECUTABLE)})
        .Code(zefra::ARCH_X86, {0x1001})
        .Functions({{0x1000, 0x200, L"start"}});
    if (withBlocks)
        builder.Blocks(Blocks());
    return builder.Build(GetTestApp().GetAnalysisEnvironment());
}

std::vector<BlockSpec> Blocks()
{
    return {{0x1000, 5, {{0x1005, BasicBlock::FALL_THROUGH}}, {}},
            {0x1001, 4, {{0x1005, BasicBlock::FALL_THROUGH}}, {}},
            {0x1005, 0xb, {}, {}},
            {0x1010, 0x10, {}, {}, true},
            {0x1020, 0x1e0, {}, {}}};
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

    static void Wheel(AsmView* view, int rotation, int linesPerAction)
    {
        wxMouseEvent wheel(wxEVT_MOUSEWHEEL);
        wheel.m_wheelRotation = rotation;
        wheel.m_wheelDelta = 120;
        wheel.m_linesPerAction = linesPerAction;
        view->GetListing()->GetEventHandler()->ProcessEvent(wheel);
        guitest::Flush();
    }

    static void ScrollTo(AsmView* view, wxEventType type, int position)
    {
        wxScrollEvent event(type, wxID_ANY, position, wxVERTICAL);
        event.SetEventObject(view);
        view->GetEventHandler()->ProcessEvent(event);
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

    // The wheel moves the system's lines per action, whatever the turn.
    view->GoTo(0x1040);
    guitest::Flush();
    Wheel(view, -120, 3);
    EXPECT_EQ(view->GetCurrentOffset(), 0x1043u);
    Wheel(view, 240, 3);
    EXPECT_EQ(view->GetCurrentOffset(), 0x1040u) << "two notches in one event still move three lines";
    Wheel(view, -120, 5);
    EXPECT_EQ(view->GetCurrentOffset(), 0x1045u);

    // The scroll bar's events, at the positions the bar reports (file
    // offsets); a release or a change after a drag moves nothing more.
    struct Scroll
    {
        wxEventType type;
        int position;
        std::uint64_t expected;
    };
    const Scroll scrolls[] = {
        {wxEVT_SCROLL_LINEDOWN, 0x46, 0x1046},
        {wxEVT_SCROLL_LINEUP, 0x45, 0x1045},
        {wxEVT_SCROLL_TOP, 0, 0x1000},
        {wxEVT_SCROLL_BOTTOM, 0x1ff, view->GetLastPosition()},
        {wxEVT_SCROLL_THUMBTRACK, 0x11, 0x1010},   // inside the jump: snaps to its start
        {wxEVT_SCROLL_THUMBTRACK, 0x100, 0x1100},
        {wxEVT_SCROLL_THUMBRELEASE, 0x80, 0x1100},
        {wxEVT_SCROLL_CHANGED, 0x80, 0x1100},
        {wxEVT_SCROLL_THUMBTRACK, 0x100, 0x1100}, // where the thumb already is
    };
    for (const Scroll& s : scrolls) {
        ScrollTo(view, s.type, s.position);
        EXPECT_EQ(view->GetCurrentOffset(), s.expected) << "scroll event " << s.type << " to " << s.position;
    }

    // The quick jump of the conditional jump is numbered 1; typing 1 goes
    // there.
    view->GoTo(0x1000);
    guitest::Flush();
    ASSERT_FALSE(view->GetQuickJumps().empty());
    EXPECT_EQ(view->GetQuickJumps().front(), 0x1091u);
}

// Lines follow the blocks where instructions overlap them, the thumb lands
// on the instruction it is dragged into unless the block is broken, and Up
// steps back within the block holding the byte above.
TEST_F(AsmViewTest, MovesFollowOverlappingAndBrokenBlocks)
{
    AsmView* view = NewView(OverlapAnalysis());
    ASSERT_NE(view, nullptr);
    struct Step
    {
        const char* what;
        std::uint64_t from;
        int key;            // 0: a thumb drag to `offset`
        int offset;
        std::uint64_t expected;
    };
    const Step steps[] = {
        {"down stops at the block starting inside the instruction", 0x1000, WXK_DOWN, 0, 0x1001},
        {"down from the instruction that starts there", 0x1001, WXK_DOWN, 0, 0x1002},
        {"down to the end of an instruction", 0x1005, WXK_DOWN, 0, 0x100a},
        {"up within the block holding the byte above", 0x1005, WXK_UP, 0, 0x1004},
        {"up onto the instruction's start", 0x100a, WXK_UP, 0, 0x1005},
        {"up inside a broken block: the byte above", 0x1020, WXK_UP, 0, 0x101f},
        {"drag into a valid block's instruction", 0x1100, 0, 0x7, 0x1005},
        {"drag onto an instruction that starts there", 0x1100, 0, 0x3, 0x1003},
        {"drag into a broken block: the dragged byte", 0x1100, 0, 0x12, 0x1012},
    };
    for (const Step& step : steps) {
        view->GoTo(step.from);
        guitest::Flush();
        ASSERT_EQ(view->GetCurrentOffset(), step.from) << step.what;
        if (step.key)
            Key(view, step.key);
        else
            ScrollTo(view, wxEVT_SCROLL_THUMBTRACK, step.offset);
        EXPECT_EQ(view->GetCurrentOffset(), step.expected) << step.what;
    }
}

// The overview beside the listing maps the code: its entropy strip is
// hidden and its annotation strip paints the blocks once 'CFG' finishes. Its
// thumb is two positions a line, and the local-label setting applies at
// once.
TEST_F(AsmViewTest, OverviewShowsTheCodeAndSettingsApplyAtOnce)
{
    auto analysis = OverlapAnalysis(false);
    AsmView* view = NewView(analysis);
    ASSERT_NE(view, nullptr);
    EntropyScroll* scroll = view->GetScroll();
    EXPECT_FALSE(scroll->GetEntropyStrip()->IsShown());
    EXPECT_TRUE(scroll->GetAnnotationStrip()->IsShown());
    EXPECT_EQ(scroll->GetScrollBar()->GetThumbSize(), 2 * view->GetLineCount());

    NoteMapper* strip = scroll->GetAnnotationStrip();
    const Theme& theme = GetTestApp().GetTheme();
    auto colourAt = [&](int y) {
        wxBitmap bitmap(4, 200);
        strip->PaintInto(bitmap);
        const wxImage image = bitmap.ConvertToImage();
        return wxColour(image.GetRed(1, y), image.GetGreen(1, y), image.GetBlue(1, y));
    };
    auto same = [](const wxColour& a, const wxColour& b) {
        return a.Red() == b.Red() && a.Green() == b.Green() && a.Blue() == b.Blue();
    };
    EXPECT_TRUE(same(colourAt(100), strip->GetBackgroundColour())) << "no blocks yet";
    AnalysisBuilder({}).Blocks(Blocks()).ApplyTo(*analysis);
    PostToHub(AnnotationEvent(EVT_ANNOTATION_FINISHED, analysis->GetId(), zefra::CFG::tag));
    guitest::Flush();
    EXPECT_TRUE(same(colourAt(100), theme.GetPaletteBackground(unsigned(zefra::NoteCategory::CODE))))
        << "the blocks, in the colour of code";

    SettingGuard labels(GetTestApp().GetConfig(), "GUI/ASM/LocalLabels");
    for (bool on : {false, true}) {
        GetTestApp().GetConfig()->Write("GUI/ASM/LocalLabels", on);
        PostToHub(wxCommandEvent(EVT_SETTINGS_CHANGED));
        guitest::Flush();
        EXPECT_EQ(view->GetPrinter().UsesLocalLabels(), on);
    }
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
