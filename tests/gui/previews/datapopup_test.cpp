// The data popup over a view of the main window: it shows an address of a
// copy of the analysis in a small workspace of four views; the space bar
// flips between the views of a pair, the wheel over the opening view scrolls
// the popup's view, and leaving, clicking or typing anything else closes it,
// once. A rest of the pointer on an operand of the listing opens it.
#include "engine/components.h"
#include "engine/core/analysis.h"
#include "engine/core/structure.h"
#include "gui/app/disasmapp.h"
#include "gui/markup/bmleditor.h"
#include "gui/previews/datapopup.h"
#include "gui/views/asmview.h"
#include "gui/views/datapopupcall.h"
#include "gui/views/viewfactory.h"
#include "gui/window/disasmwin.h"
#include "gui/window/previewpanel.h"
#include "gui/workspace/projectpanel.h"
#include "tests/support/analysisbuilder.h"
#include "tests/support/guitest.h"
#include "tests/support/popupcatcher.h"
#include "tests/support/recordingpanel.h"
#include "tests/support/testapp.h"
#include "tests/support/userinput.h"

#include <gtest/gtest.h>
#include <wx/frame.h>
#include <wx/sizer.h>
#include <wx/textctrl.h>
#include <wx/weakref.h>

#include <chrono>
#include <functional>
#include <vector>

namespace datapopup_test {

namespace {

using testsupport::AnalysisBuilder;
using zefra::BasicBlock;

// Code at 0x1000 (a jump at 0x1010 to 0x1091 among "inc eax"), with a
// structure laid over the code at 0x10a0; a structure of three words at
// 0x1200, then plain bytes up to 0x2000.
constexpr std::uint64_t kStructureAt = 0x1200, kOverCodeAt = 0x10a0;

std::shared_ptr<zefra::Analysis> CodeAndData()
{
    std::vector<std::uint8_t> bytes(0x1000, 0x40);
    bytes[0x10] = 0x74; // je 0x401091
    bytes[0x11] = 0x7f;
    using zefra::Region;
    auto header = std::make_shared<zefra::Structure>("HEADER");
    header->Add("Magic", zefra::U32());
    header->Add("Count", zefra::U32());
    header->Add("Tail", zefra::U32());
    return AnalysisBuilder(bytes, L"popup.bin")
        .Mapping(0x400000, {Region(0x1000, 0x1000, 0, 0x1000, 0x401000, true, L".text",
                                   Region::READABLE | Region::EXECUTABLE)})
        .Code(zefra::ARCH_X86)
        .Functions({{0x1000, 0x100, L"start"}})
        .Blocks({{0x1000, 0x12, {{0x1091, BasicBlock::JUMP}, {0x1012, BasicBlock::FALL_THROUGH}}, {}},
                 {0x1012, 0x7f, {}, {{0x1010, BasicBlock::FALL_THROUGH}}},
                 {0x1091, 0x6f, {}, {{0x1010, BasicBlock::JUMP}}}})
        .Structure(kStructureAt, header, L"HEADER")
        .Structure(kOverCodeAt, header, L"OVER")
        .Build(GetTestApp().GetAnalysisEnvironment());
}

class DataPopupTest : public testing::Test
{
protected:
    void SetUp() override
    {
        GetTestApp().EnsureMainWindow();
        m_pane = GetTestApp().GetWindow()->GetPreviewPanel();
        m_frame = new wxFrame(nullptr, wxID_ANY, "opener", wxPoint(0, 0), wxSize(760, 700));
        m_frame->SetSizer(new wxBoxSizer(wxVERTICAL));
        m_analysis = CodeAndData();
        m_panel = new testsupport::RecordingPanel(m_analysis, m_frame);
        m_panel->Hide();
        m_view = dynamic_cast<AsmView*>(CreateView(m_panel, m_frame, VIEW_DISASSEMBLY, true));
        ASSERT_NE(m_view, nullptr);
        m_frame->GetSizer()->Add(m_view, 1, wxEXPAND);
        m_frame->Show();
        m_frame->Layout();
        guitest::Flush();
        m_view->GoTo(0x1000);
        guitest::Flush();
    }
    void TearDown() override
    {
        m_frame->Destroy();
        guitest::Flush();
    }

    BinaryMarkupEditor* Listing() const { return m_view->GetListing(); }

    // A point of the listing's last line, past its text: no element there.
    wxPoint Blank() const
    {
        const wxSize size = Listing()->GetClientSize();
        return wxPoint(size.x - 20, size.y - Listing()->GetLineHeight() / 2 - 2);
    }

    // The popup open on the opening view now, or null.
    DataPopup* OpenPopup() const
    {
        for (wxWindow* child : m_view->GetChildren())
            if (auto* popup = dynamic_cast<DataPopup*>(child); popup && !popup->IsClosing())
                return popup;
        return nullptr;
    }

    // The listing's operand of the jump to 0x1091, or null.
    const BmlElement* JumpOperand() const
    {
        const BmlElement* jump = nullptr;
        for (const BmlElement& e : Listing()->GetElements())
            if (e.data == 0x401091 && e.value < 0)
                jump = &e;
        return jump;
    }

    // Rests the pointer on `element` of the listing, as the user does, until
    // its popup opens (a loaded server may drop the first rest's motion);
    // the popup, or null.
    DataPopup* RestOn(const BmlElement& element)
    {
        EXPECT_TRUE(m_input.Focus(Listing()));
        const wxPoint at(element.x + element.width / 2, element.y + element.height / 2);
        DataPopup* popup = nullptr;
        for (int i = 0; i < 4 && !popup; ++i) {
            m_input.MoveTo(Listing(), Blank());
            m_input.MoveTo(Listing(), at + wxPoint(i % 2, 0));
            guitest::WaitFor([&] { return (popup = OpenPopup()) != nullptr; }, std::chrono::seconds(2));
        }
        return popup;
    }

    // Opens the popup through the preview pane, as a view does, with the
    // keyboard in the listing and the pointer on a blank spot of it; counts
    // the popup's destruction in `m_destroyed`.
    DataPopup* Open(std::uint64_t address, int viewId)
    {
        m_input.MoveTo(Listing(), Blank());
        EXPECT_TRUE(m_input.Focus(Listing()));
        guitest::Flush();
        // Beside a spot right of the frame, so that the popup covers none of
        // the listing the pointer moves over.
        const wxRect beside(m_frame->GetScreenRect().GetTopRight() + wxPoint(10, 20), wxSize(60, 16));
        m_pane->ShowDataPopup(m_view, m_analysis, address, viewId, beside);
        guitest::Settle();
        DataPopup* popup = OpenPopup();
        EXPECT_NE(popup, nullptr);
        if (!popup)
            return nullptr;
        m_destroyed = 0;
        popup->Bind(wxEVT_DESTROY, [this, popup](wxWindowDestroyEvent& event) {
            event.Skip();
            m_destroyed += event.GetEventObject() == popup;
        });
        m_popup = popup;
        EXPECT_TRUE(guitest::WaitFor([&] { return popup->IsShownOnScreen(); }));
        return popup;
    }

    // Whether the popup opened by Open is gone, destroyed exactly once.
    bool ClosedOnce()
    {
        return guitest::WaitFor([&] { return !m_popup; }) && m_destroyed == 1;
    }

    wxFrame* m_frame = nullptr;
    PreviewPanel* m_pane = nullptr;
    testsupport::RecordingPanel* m_panel = nullptr;
    AsmView* m_view = nullptr;
    std::shared_ptr<zefra::Analysis> m_analysis;
    guitest::UserInput m_input;
    wxWeakRef<DataPopup> m_popup;
    int m_destroyed = 0;
};

// The popup's workspace works on its own copy of the analysis, offers only
// the four views and is not the main window's; it shows the address in the
// view asked for.
TEST_F(DataPopupTest, HostsAPrivateWorkspaceOfFourViews)
{
    DataPopup* popup = Open(kStructureAt, VIEW_STRUCTURE);
    ASSERT_NE(popup, nullptr);
    ProjectPanel* workspace = popup->GetWorkspace();
    EXPECT_FALSE(workspace->IsInMainWindow());
    EXPECT_NE(workspace->GetAnalysis(), m_analysis);
    EXPECT_NE(workspace->GetAnalysis()->GetId(), m_analysis->GetId());
    EXPECT_EQ(workspace->GetAnalysis()->GetFile(), m_analysis->GetFile());
    for (int id = VIEW_SUMMARY; id < VIEW_LAST_DATA; ++id) {
        const bool offered = id == VIEW_HEXA || id == VIEW_STRUCTURE || id == VIEW_DISASSEMBLY || id == VIEW_CALLGRAPH;
        EXPECT_EQ(workspace->GetView(id) != nullptr, offered) << "view " << id;
    }
    EXPECT_EQ(workspace->GetCurrentViewId(), VIEW_STRUCTURE);
    auto* shown = dynamic_cast<FileView*>(workspace->GetCurrentView());
    ASSERT_NE(shown, nullptr);
    EXPECT_EQ(shown->GetCurrentOffset(), kStructureAt);
    const wxSize most = popup->FromDIP(wxSize(800, 500));
    EXPECT_LE(workspace->GetClientSize().x, most.x);
    EXPECT_LE(workspace->GetClientSize().y, most.y);
}

// Space typed in the opening view flips the popup between the views of a
// pair and leaves it open.
TEST_F(DataPopupTest, SpaceFlipsBetweenTheViewsOfAPair)
{
    struct Case
    {
        int opened;
        std::vector<int> flips;
    };
    const Case cases[] = {
        {VIEW_HEXA, {VIEW_STRUCTURE, VIEW_HEXA, VIEW_STRUCTURE}},
        {VIEW_STRUCTURE, {VIEW_HEXA, VIEW_STRUCTURE, VIEW_HEXA}},
        {VIEW_DISASSEMBLY, {VIEW_CALLGRAPH, VIEW_DISASSEMBLY, VIEW_CALLGRAPH}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.opened);
        DataPopup* popup = Open(c.opened == VIEW_DISASSEMBLY ? 0x1000 : kStructureAt, c.opened);
        ASSERT_NE(popup, nullptr);
        EXPECT_EQ(popup->GetWorkspace()->GetCurrentViewId(), c.opened);
        std::vector<int> seen;
        for (std::size_t i = 0; i < c.flips.size(); ++i) {
            m_input.Type(" ");
            guitest::Flush();
            seen.push_back(m_popup ? popup->GetWorkspace()->GetCurrentViewId() : -1);
        }
        EXPECT_EQ(seen, c.flips);
        EXPECT_TRUE(m_popup && !popup->IsClosing()) << "space never closes the popup";
        m_input.Type("q");
        EXPECT_TRUE(ClosedOnce());
    }
}

// Each way out closes the popup, and destroys it once even where two
// windows report it (a key reaches the listing and then the view; the
// pointer leaves an element and the view).
TEST_F(DataPopupTest, EveryWayOutClosesItOnce)
{
    struct Case
    {
        const char* what;
        std::function<void()> act;
    };
    const Case cases[] = {
        {"another key", [&] { m_input.Type("x"); }},
        {"Escape", [&] { m_input.Key(WXK_ESCAPE); }},
        {"the pointer leaves the view", [&] { m_input.MoveTo(m_frame, wxPoint(1000, 800)); }},
        {"the pointer leaves the hovered element",
         [&] {
             const BmlElement* jump = nullptr;
             for (const BmlElement& e : Listing()->GetElements())
                 if (e.data == 0x401091 && e.value < 0)
                     jump = &e;
             ASSERT_NE(jump, nullptr);
             // Onto the operand without a dwell's popup of its own (the
             // pointer rests only briefly), then off it again.
             m_input.MoveTo(Listing(), wxPoint(jump->x + jump->width / 2, jump->y + jump->height / 2));
             // The listing has taken the pointer as over the operand.
             ASSERT_TRUE(guitest::WaitFor([&] { return m_view->GetHoveredAddress() == 0x1091; }));
             ASSERT_TRUE(m_popup && !m_popup->IsClosing());
             m_input.MoveTo(Listing(), Blank());
         }},
        {"left button up over the listing", [&] { m_input.Click(Listing(), Blank() - wxPoint(40, 0)); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_NE(Open(0x1000, VIEW_HEXA), nullptr);
        c.act();
        EXPECT_TRUE(ClosedOnce()) << m_destroyed;
        guitest::Flush();
    }
}

// The wheel over the opening view scrolls the popup's view; the opening
// view stays where it was.
TEST_F(DataPopupTest, TheWheelScrollsThePopupNotTheOpener)
{
    DataPopup* popup = Open(0x1000, VIEW_HEXA);
    ASSERT_NE(popup, nullptr);
    auto* shown = dynamic_cast<FileView*>(popup->GetWorkspace()->GetCurrentView());
    ASSERT_NE(shown, nullptr);
    const std::uint64_t popupBefore = shown->GetCurrentOffset();
    const std::uint64_t openerBefore = m_view->GetCurrentOffset();
    ASSERT_TRUE(m_input.Wheel(-3));
    guitest::Flush();
    EXPECT_TRUE(m_popup && !popup->IsClosing());
    EXPECT_GT(shown->GetCurrentOffset(), popupBefore);
    EXPECT_EQ(m_view->GetCurrentOffset(), openerBefore);
}

// A window the view makes after the popup opened is not watched: a key
// typed there leaves the popup open, where the same key in the listing
// closes it.
TEST_F(DataPopupTest, WindowsMadeAfterOpeningAreNotWatched)
{
    DataPopup* popup = Open(0x1000, VIEW_HEXA);
    ASSERT_NE(popup, nullptr);
    // Placed under the pointer, so that giving it the keyboard moves nothing.
    auto* late = new wxTextCtrl(m_view, wxID_ANY, "", Listing()->GetPosition() + Blank() - wxPoint(60, 10),
                                wxSize(120, 30));
    late->Raise();
    guitest::Settle();
    late->SetFocus();
    ASSERT_TRUE(guitest::WaitFor([&] { return wxWindow::FindFocus() == late; }));
    m_input.Type("x");
    guitest::Flush();
    EXPECT_TRUE(m_popup && !popup->IsClosing());
    EXPECT_EQ(late->GetValue(), "x");
    late->Destroy();
    guitest::Flush();
}

// Resting the pointer on an operand of the listing opens the popup of its
// target, in the listing for code; inside a popup a view opens none.
TEST_F(DataPopupTest, ARestOnAnOperandOfTheListingOpensIt)
{
    const BmlElement* jump = JumpOperand();
    ASSERT_NE(jump, nullptr);
    DataPopup* popup = RestOn(*jump);
    ASSERT_NE(popup, nullptr);
    EXPECT_EQ(popup->GetWorkspace()->GetCurrentViewId(), VIEW_DISASSEMBLY);
    auto* shown = dynamic_cast<FileView*>(popup->GetWorkspace()->GetCurrentView());
    ASSERT_NE(shown, nullptr);
    EXPECT_EQ(shown->GetCurrentOffset(), 0x1091u);
    // Beside the operand, not over it.
    const wxRect operand(Listing()->ClientToScreen(Listing()->CalcScrolledPosition(wxPoint(jump->x, jump->y))),
                         wxSize(jump->width, jump->height));
    EXPECT_FALSE(popup->GetScreenRect().Intersects(operand));
}

// A right click on the operand whose popup is open closes the popup before
// the listing's context menu comes up, and no popup comes back while the
// menu is open.
TEST_F(DataPopupTest, TheContextMenuClosesThePopupFirst)
{
    const BmlElement* jump = JumpOperand();
    ASSERT_NE(jump, nullptr);
    const wxPoint at(jump->x + jump->width / 2, jump->y + jump->height / 2);
    DataPopup* popup = RestOn(*jump);
    ASSERT_NE(popup, nullptr);
    wxWeakRef<DataPopup> opened(popup);

    // What is on screen while the menu is open: checked when it opens and
    // again just before the catcher closes it.
    std::vector<bool> popupWithMenu;
    auto look = [&](wxMenuEvent& event) {
        event.Skip();
        popupWithMenu.push_back(OpenPopup() != nullptr);
    };
    Listing()->Bind(wxEVT_MENU_OPEN, look);
    Listing()->Bind(wxEVT_MENU_CLOSE, look);
    {
        guitest::PopupCatcher catcher(Listing());
        m_input.Click(Listing(), at, wxMOUSE_BTN_RIGHT);
        guitest::WaitFor([&] { return popupWithMenu.size() >= 2; }, std::chrono::seconds(3));
        EXPECT_EQ(catcher.shown.size(), 1u);
    }
    Listing()->Unbind(wxEVT_MENU_OPEN, look);
    Listing()->Unbind(wxEVT_MENU_CLOSE, look);
    EXPECT_EQ(popupWithMenu, (std::vector<bool>{false, false}));
    EXPECT_TRUE(guitest::WaitFor([&] { return !opened; }));
}

// The view a popup shows an address in: code first for the listing,
// structures first elsewhere, bytes for the rest.
TEST_F(DataPopupTest, ChoosesTheViewByWhatLiesAtTheAddress)
{
    struct Case
    {
        std::uint64_t address;
        bool codeFirst;
        int view;
    };
    const Case cases[] = {
        {0x1000, true, VIEW_DISASSEMBLY},      {0x1000, false, VIEW_DISASSEMBLY},
        {kOverCodeAt + 4, true, VIEW_DISASSEMBLY}, {kOverCodeAt + 4, false, VIEW_STRUCTURE},
        {kStructureAt, true, VIEW_STRUCTURE},  {kStructureAt + 8, false, VIEW_STRUCTURE},
        {0x1800, false, VIEW_HEXA},            {0x1800, true, VIEW_HEXA},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ChooseDataPopupView(*m_analysis, c.address, c.codeFirst), c.view)
            << std::hex << c.address << (c.codeFirst ? " code first" : "");
}

} // namespace

} // namespace datapopup_test
