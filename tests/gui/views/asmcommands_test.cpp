// What the user does inside the disassembly view: keys that jump, label and
// comment, the mouse selecting lines and bytes (the engine's selection and
// the previews follow), hovering and resting on operands, typing over bytes
// and pasting through the edit history, the right-click menus as the view
// arranges them, and the listing following the selection and the theme.
#include "engine/components.h"
#include "engine/core/analysis.h"
#include "engine/core/file.h"
#include "engine/core/selection.h"
#include "engine/core/tag.h"
#include "engine/core/undo.h"
#include "gui/listing/asmprinter.h"
#include "gui/app/configstore.h"
#include "gui/app/disasmapp.h"
#include "gui/app/events.h"
#include "gui/markup/bmleditor.h"
#include "gui/previews/datapopup.h"
#include "gui/views/asmview.h"
#include "gui/views/entropyscroll.h"
#include "gui/views/viewfactory.h"
#include "gui/window/disasmwin.h"
#include "gui/previews/asmpreview.h"
#include "gui/previews/xrefpanel.h"
#include "gui/window/previewpanel.h"
#include "gui/workspace/projectpanel.h"
#include "tests/support/analysisbuilder.h"
#include "tests/support/guitest.h"
#include "tests/support/popupcatcher.h"
#include "tests/support/recordingpanel.h"
#include "tests/support/settingguard.h"
#include "tests/support/statuslog.h"
#include "tests/support/testapp.h"
#include "tests/support/userinput.h"

#include <gtest/gtest.h>
#include <wx/clipbrd.h>
#include <wx/dataobj.h>
#include <wx/frame.h>
#include <wx/menu.h>
#include <wx/scrolbar.h>
#include <wx/sizer.h>
#include <wx/stattext.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace asmcommands_test {

namespace {

using guitest::Describe;
using testsupport::AnalysisBuilder;
using testsupport::SettingGuard;
using zefra::BasicBlock;

constexpr std::uint64_t kNone = ~std::uint64_t{0};

// The shared recording workspace, which also records the jumps, copies and
// edits the view asks for.
class RecordingPanel : public testsupport::RecordingPanel
{
public:
    using testsupport::RecordingPanel::RecordingPanel;

    void ViewAs(std::uint64_t address, int viewId, bool record, bool) override
    {
        requests.push_back(wxString::Format("view %d 0x%llx%s", viewId, (unsigned long long)address,
                                            record ? " recorded" : ""));
    }
    void Copy(std::uint64_t start, std::uint64_t size, int format, const std::vector<std::uint8_t>* mask) override
    {
        wxString masks;
        if (mask)
            for (std::uint8_t m : *mask)
                masks += wxString::Format(" %u", unsigned(m));
        requests.push_back(wxString::Format("copy 0x%llx %llu format %d%s", (unsigned long long)start,
                                            (unsigned long long)size, format, mask ? " mask" + masks : ""));
    }
    // Made at once through the history, without the run that follows an
    // edit (it would replace the test's analysis by a real one).
    EditResult ApplyEdit(std::shared_ptr<zefra::UndoableOperation> operation, const wxString& refusal) override
    {
        requests.push_back("edit");
        refusals.push_back(refusal);
        return GetAnalysis()->GetUndoRedoManager().Do(operation) ? EditResult::Done : EditResult::Refused;
    }

    std::vector<wxString> refusals;
};

// 0x200 bytes: "inc eax" (0x40) everywhere, a conditional jump at 0x1010 to
// 0x1091 and a call at 0x1018 to 0x1100, a second function at 0x1100, the
// jump target referred to once; one region at 0x1000 (image base 0x400000).
std::shared_ptr<zefra::Analysis> CodeAnalysis()
{
    std::vector<std::uint8_t> bytes(0x200, 0x40);
    bytes[0x10] = 0x74; // je 0x401091
    bytes[0x11] = 0x7f;
    const std::uint8_t call[] = {0xe8, 0xe3, 0x00, 0x00, 0x00}; // call 0x401100
    std::copy(std::begin(call), std::end(call), bytes.begin() + 0x18);
    using zefra::Region;
    zefra::Reference from;
    from.address = 0x1010;
    from.flags = 4;
    const zefra::References refs(0x1091, 1, {from});
    return AnalysisBuilder(bytes, L"code.bin")
        .Mapping(0x400000, {Region(0x1000, 0x200, 0, 0x200, 0x401000, true, L".text",
                                   Region::READABLE | Region::EXECUTABLE)})
        .Code(zefra::ARCH_X86)
        .Functions({{0x1000, 0x100, L"start"}, {0x1100, 0x100, L"helper"}})
        .Blocks({{0x1000, 0x12, {{0x1091, BasicBlock::JUMP}, {0x1012, BasicBlock::FALL_THROUGH}}, {}},
                 {0x1012, 0x7f, {}, {{0x1010, BasicBlock::FALL_THROUGH}}},
                 {0x1091, 0x6f, {}, {{0x1010, BasicBlock::JUMP}}},
                 {0x1100, 0x100, {}, {}}})
        .CrossReferences({refs})
        .Build(GetTestApp().GetAnalysisEnvironment());
}

class AsmCommandsTest : public testing::Test
{
protected:
    void SetUp() override
    {
        GetTestApp().EnsureMainWindow();
        m_pane = GetTestApp().GetWindow()->GetPreviewPanel();
        m_pane->CreatePreviews();
        m_frame = new wxFrame(nullptr, wxID_ANY, "disassembly", wxPoint(0, 0), wxSize(1200, 900));
        m_frame->SetSizer(new wxBoxSizer(wxVERTICAL));
        m_frame->Show();
    }
    void TearDown() override
    {
        m_frame->Destroy();
        guitest::Flush();
        m_pane->CreatePreviews();
    }

    AsmView* NewView(std::shared_ptr<zefra::Analysis> analysis, bool interactive = true)
    {
        m_analysis = analysis;
        m_panel = new RecordingPanel(std::move(analysis), m_frame);
        m_panel->Hide();
        View* made = CreateView(m_panel, m_frame, VIEW_DISASSEMBLY, interactive);
        auto* view = dynamic_cast<AsmView*>(made);
        EXPECT_NE(view, nullptr);
        m_frame->GetSizer()->Add(made, 1, wxEXPAND);
        m_frame->Layout();
        made->Show();
        guitest::Flush();
        if (view)
            view->GoTo(0x1000);
        guitest::Flush();
        m_view = view;
        return view;
    }

    void Key(int key, int modifiers = wxMOD_NONE)
    {
        EXPECT_TRUE(m_input.Focus(m_view->GetListing()));
        if (key < WXK_START && wxIsprint(key) && modifiers == wxMOD_NONE)
            m_input.Type(wxString(wxUniChar(key)));
        else
            m_input.Key(key, modifiers);
        guitest::Flush();
    }

    // The element of the listing that `match` picks; fails the test when
    // there is none.
    template <class Match>
    const BmlElement* Element(Match match) const
    {
        for (const BmlElement& e : m_view->GetListing()->GetElements())
            if (match(e))
                return &e;
        ADD_FAILURE() << "no such element";
        return nullptr;
    }
    // The first element of the instruction at `address`.
    const BmlElement* Instruction(std::uint64_t address) const
    {
        const std::int64_t position = std::int64_t((std::uint64_t{1} << 63) + address * 4096);
        return Element([&](const BmlElement& e) { return e.value == position; });
    }
    // A point of the line of the item at `address` past its text, where a
    // click selects the line (the mnemonic itself is a link).
    wxPoint Line(std::uint64_t address) const
    {
        for (const ListingLineGroup& line : m_view->GetLineGroups())
            if (line.start == address) {
                const wxRect r = m_view->GetListing()->GetGroups()[line.group].Rect();
                return wxPoint(r.GetRight() - 3 * m_view->GetListing()->GetCellWidth(), r.y + r.height / 2);
            }
        ADD_FAILURE() << "no line at " << std::hex << address;
        return wxPoint(-1, -1);
    }
    // The high (or low) digit of the byte at `address`.
    const BmlElement* Digit(std::uint64_t address, bool low = false) const
    {
        return Element([&](const BmlElement& e) {
            return e.value == std::int64_t(2 * address + (low ? 1 : 0)) &&
                   e.markup == m_view->GetMarkups()[LM_HEXDIGITS];
        });
    }
    static wxPoint Centre(const BmlElement* e) { return wxPoint(e->x + e->width / 2, e->y + e->height / 2); }

    void ClickAt(const BmlElement* e) { ClickAt(e ? Centre(e) : wxPoint(-1, -1)); }
    void ClickAt(const wxPoint& at, int modifiers = wxMOD_NONE)
    {
        ASSERT_GE(at.x, 0);
        if (modifiers)
            m_input.KeyDown(WXK_SHIFT);
        m_input.Click(m_view->GetListing(), at);
        if (modifiers)
            m_input.KeyUp(WXK_SHIFT);
        guitest::Flush();
    }

    // Moves the pointer onto `at` until `done`, nudging it by a pixel when
    // the first motion brought nothing (under a loaded server a motion
    // into a freshly drawn window is sometimes not reported).
    bool PointAt(const wxPoint& at, const std::function<bool()>& done)
    {
        for (int i = 0; i < 4; ++i) {
            m_input.MoveTo(m_view->GetListing(), at + wxPoint(i % 2, 0));
            if (guitest::WaitFor(done, std::chrono::seconds(2)))
                return true;
        }
        return false;
    }

    zefra::SelectedRange Selection() const
    {
        return m_analysis->GetOrCreate<zefra::Selected>()->GetLastSelection();
    }
    wxString PreviewTitle() const { return m_pane->GetTitle()->GetLabel(); }

    wxFrame* m_frame = nullptr;
    PreviewPanel* m_pane = nullptr;
    RecordingPanel* m_panel = nullptr;
    AsmView* m_view = nullptr;
    std::shared_ptr<zefra::Analysis> m_analysis;
    guitest::UserInput m_input;
};

// Digits follow the numbered jumps only without modifiers and only up to
// the count on screen; Left and Right step a byte, not with Alt; N labels
// the address under the pointer and ";" comments the clicked line, each
// only once there is one.
TEST_F(AsmCommandsTest, KeysJumpLabelCommentAndStep)
{
    ASSERT_NE(NewView(CodeAnalysis()), nullptr);
    ASSERT_TRUE(m_input.Focus(m_view->GetListing()));
    m_input.MoveTo(m_view->GetListing(), Centre(Digit(0x1002)));
    ASSERT_EQ(m_view->GetQuickJumps(), std::vector<std::uint64_t>{0x1091});

    struct Case
    {
        const char* what;
        int key;
        int modifiers;
        const char* request; // nullptr: the workspace is asked nothing
    };
    const Case cases[] = {
        {"1 follows the first jump", '1', wxMOD_NONE, "view 4 0x1091 recorded"},
        {"2 has no target", '2', wxMOD_NONE, nullptr},
        {"Ctrl+1 passes on", '1', wxMOD_CONTROL, nullptr},
        {"Alt+1 passes on", '1', wxMOD_ALT, nullptr},
        {"N with nothing under the pointer", 'n', wxMOD_NONE, nullptr},
        {"; with no line clicked", ';', wxMOD_NONE, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        m_panel->requests.clear();
        Key(c.key, c.modifiers);
        if (c.request) {
            ASSERT_EQ(m_panel->requests.size(), 1u);
            EXPECT_EQ(m_panel->requests[0], c.request);
        } else {
            EXPECT_TRUE(m_panel->requests.empty()) << m_panel->requests.front();
        }
    }

    // Left and Right move by one byte (to the item holding it); with Alt
    // they are left to the window.
    m_view->GoTo(0x1040);
    guitest::Flush();
    struct Step
    {
        int key;
        int modifiers;
        std::uint64_t expected;
    };
    for (const Step& step : {Step{WXK_LEFT, wxMOD_NONE, 0x103f}, Step{WXK_RIGHT, wxMOD_NONE, 0x1040},
                             Step{WXK_LEFT, wxMOD_ALT, 0x1040}, Step{WXK_RIGHT, wxMOD_ALT, 0x1040}}) {
        Key(step.key, step.modifiers);
        EXPECT_EQ(m_view->GetCurrentOffset(), step.expected) << step.key << " " << step.modifiers;
    }

    // A clicked line takes the comment; an operand under the pointer the
    // label.
    m_view->GoTo(0x1000);
    guitest::Flush();
    ClickAt(Line(0x1003));
    m_panel->requests.clear();
    Key(';');
    ASSERT_EQ(m_panel->requests.size(), 1u);
    EXPECT_EQ(m_panel->requests[0], "comment 0x1003");
    const BmlElement* target = Element([](const BmlElement& e) { return e.data == 0x401100 && e.value < 0; });
    ASSERT_NE(target, nullptr);
    m_input.MoveTo(m_view->GetListing(), Centre(target));
    EXPECT_EQ(m_view->GetHoveredAddress(), 0x1100u);
    m_panel->requests.clear();
    Key('n');
    ASSERT_EQ(m_panel->requests.size(), 1u);
    EXPECT_EQ(m_panel->requests[0], "label 0x1100");
}

// A click selects its line and previews the instruction; Shift+click
// stretches the selection to another line and previews the range when the
// view is idle; a drag with the button held grows it line by line; a click
// on one hex digit selects its byte's half and previews the typed data at
// once. The selected lines are marked without a new render.
TEST_F(AsmCommandsTest, ClicksAndDragsSelectLinesAndBytes)
{
    ASSERT_NE(NewView(CodeAnalysis()), nullptr);
    EXPECT_TRUE(m_view->Copy()) << "nothing selected: nothing copied, still handled";
    EXPECT_TRUE(m_panel->requests.empty());

    ClickAt(Line(0x1003));
    EXPECT_EQ(Selection().GetStart(), 0x1003u);
    EXPECT_EQ(Selection().GetEnd(), 0x1004u);
    EXPECT_EQ(m_pane->GetCurrentPreview(), m_pane->GetPreview<AsmPreview>());
    auto* instruction = dynamic_cast<AsmPreview*>(m_pane->GetCurrentPreview());
    ASSERT_NE(instruction, nullptr);
    EXPECT_NE(instruction->GetTitleEditor()->GetText().Find("inc"), wxNOT_FOUND)
        << instruction->GetTitleEditor()->GetText();
    EXPECT_FALSE(m_view->IsCopyAsHex());

    ClickAt(Line(0x1006), wxMOD_SHIFT);
    EXPECT_EQ(Selection().GetStart(), 0x1003u);
    EXPECT_EQ(Selection().GetEnd(), 0x1007u);
    EXPECT_TRUE(guitest::WaitFor([&] { return PreviewTitle() == "Histogram"; })) << PreviewTitle();
    m_panel->requests.clear();
    EXPECT_TRUE(m_view->Copy());
    EXPECT_EQ(m_panel->requests, std::vector<wxString>{"copy 0x1003 4 format 5"}) << "lines copy as listing";

    // The marks follow the engine's selection.
    const std::size_t elements = m_view->GetListing()->GetElementCount();
    const auto& groups = m_view->GetListing()->GetGroups();
    for (const ListingLineGroup& line : m_view->GetLineGroups()) {
        const bool selected = line.start >= 0x1003 && line.start < 0x1007;
        EXPECT_EQ(groups[line.group].markup, m_view->GetMarkups()[selected ? LM_SELECTED_LINE : LM_UNSELECTED_LINE])
            << std::hex << line.start;
    }
    EXPECT_EQ(m_view->GetListing()->GetElementCount(), elements);

    // Backwards drag: from 0x100a up to 0x1008. The press previews the
    // line, which may move the listing under a loaded server: the places
    // passed over are read once that has settled, as a user aims at what
    // is on screen.
    m_input.Press(m_view->GetListing(), Line(0x100a));
    for (int i = 0; i < 4; ++i) {
        guitest::Flush();
        wxMilliSleep(25);
    }
    m_input.MoveTo(m_view->GetListing(), Line(0x1009));
    m_input.Release(m_view->GetListing(), Line(0x1008));
    EXPECT_TRUE(guitest::WaitFor([&] { return Selection().GetStart() == 0x1008; })) << Selection().GetStart();
    EXPECT_EQ(Selection().GetEnd(), 0x100bu);

    // One hex digit: the byte with only that half, the typed data at once.
    ClickAt(Digit(0x1005, true));
    EXPECT_EQ(PreviewTitle(), "Data");
    EXPECT_EQ(Selection().GetStart(), 0x1005u);
    EXPECT_EQ(Selection().GetSize(), 1u);
    EXPECT_EQ(Selection().GetMask(0x1005), zefra::MASK_LOW);
    EXPECT_TRUE(m_view->IsCopyAsHex());
    m_panel->requests.clear();
    EXPECT_TRUE(m_view->Copy());
    EXPECT_EQ(m_panel->requests, std::vector<wxString>{"copy 0x1005 1 format 1 mask 1"}) << "bytes copy as digits";
    guitest::Flush();
    EXPECT_EQ(PreviewTitle(), "Data") << "no range preview follows a one-byte selection";

    // Both digits of two bytes: the whole bytes, the range at idle.
    const BmlElement* first = Digit(0x1006);
    const BmlElement* last = Digit(0x1007, true);
    ASSERT_TRUE(first && last);
    m_input.Drag(m_view->GetListing(), Centre(first), Centre(last));
    EXPECT_TRUE(guitest::WaitFor([&] { return Selection().GetSize() == 2; }));
    EXPECT_EQ(Selection().GetStart(), 0x1006u);
    EXPECT_FALSE(Selection().HasMask() && Selection().GetMask(0x1006) != zefra::MASK_BYTE);
    EXPECT_TRUE(guitest::WaitFor([&] { return PreviewTitle() == "Histogram"; })) << PreviewTitle();
}

// Hovering an operand remembers its address (for N) and previews its
// cross-references unless "GUI/ASM/ShowXrefOnHover" is off; resting on it
// chooses the listing for a popup of code; a register rested on marks its
// other places until the pointer leaves.
TEST_F(AsmCommandsTest, HoverAndDwell)
{
    ASSERT_NE(NewView(CodeAnalysis()), nullptr);
    ConfigStore* config = GetTestApp().GetConfig();
    ASSERT_NE(config, nullptr);
    SettingGuard guard(config, "GUI/ASM/ShowXrefOnHover");
    const BmlElement* jump = Element([](const BmlElement& e) { return e.data == 0x401091 && e.value < 0; });
    const BmlElement* blank = Instruction(0x1020);
    ASSERT_TRUE(jump && blank);
    ASSERT_TRUE(m_input.Focus(m_view->GetListing()));

    for (bool show : {false, true}) {
        SCOPED_TRACE(show ? "previews on" : "previews off");
        config->Write("GUI/ASM/ShowXrefOnHover", show);
        m_pane->SetPreview(nullptr, "", "");
        EXPECT_TRUE(PointAt(Centre(blank), [&] { return m_view->GetHoveredAddress() == kNone; }));
        EXPECT_TRUE(PointAt(Centre(jump), [&] { return m_view->GetHoveredAddress() == 0x1091; }))
            << m_view->GetHoveredAddress();
        EXPECT_EQ(m_pane->GetCurrentPreview() == m_pane->GetPreview<XRefPanel>(), show);
        if (auto* xrefs = dynamic_cast<XRefPanel*>(m_pane->GetCurrentPreview()); show && xrefs) {
            EXPECT_NE(xrefs->GetEditor()->GetText().Find("Code references (1)"), wxNOT_FOUND)
                << xrefs->GetEditor()->GetText();
        }
    }
    // The rest on the jump's operand opens the data popup of its target.
    const auto popupView = [&] {
        for (wxWindow* child : m_view->GetChildren())
            if (auto* popup = dynamic_cast<DataPopup*>(child); popup && !popup->IsClosing())
                return popup->GetWorkspace()->GetCurrentViewId();
        return 0;
    };
    EXPECT_TRUE(guitest::WaitFor([&] { return popupView() == VIEW_DISASSEMBLY; }));

    // The register of "inc eax".
    const std::uint8_t reg = m_view->GetPrinter().GetStyle(AsmPrettyPrinter::S_REGISTER);
    const BmlElement* eax = Element([&](const BmlElement& e) { return e.markup == reg && e.y > blank->y - 1; });
    ASSERT_NE(eax, nullptr);
    m_input.MoveTo(m_view->GetListing(), Centre(eax));
    auto marked = [&] {
        std::size_t n = 0;
        for (const BmlElement& e : m_view->GetListing()->GetElements())
            n += e.markup == reg && e.highlighted;
        return n;
    };
    EXPECT_TRUE(guitest::WaitFor([&] { return marked() > 1; }));
    m_input.MoveTo(m_view->GetListing(), Centre(Digit(0x1020)));
    EXPECT_TRUE(guitest::WaitFor([&] { return marked() == 0; })) << marked();

    // The gutter's reference count previews the references; an operand's
    // link moves in the view the workspace chooses.
    m_view->GoTo(0x1090);
    guitest::Flush();
    m_pane->SetPreview(nullptr, "", "");
    const int reflink = m_view->GetGutter()->FindMarkup("reflink");
    const BmlElement* count = nullptr;
    for (const BmlElement& e : m_view->GetGutter()->GetElements())
        if (e.markup == reflink)
            count = &e;
    ASSERT_NE(count, nullptr) << m_view->GetGutter()->GetText();
    m_input.Click(m_view->GetGutter(), Centre(count));
    EXPECT_EQ(m_pane->GetCurrentPreview(), m_pane->GetPreview<XRefPanel>());
    m_view->GoTo(0x1000);
    guitest::Flush();
    m_panel->requests.clear();
    ClickAt(Element([](const BmlElement& e) { return e.data == 0x401091 && e.value < 0; }));
    EXPECT_EQ(m_panel->requests, std::vector<wxString>{"view 22 0x1091 recorded"});
}

// The right-click menu of each kind of place, as the view arranges the
// workspace's menus: the gutter, the byte columns (inside and outside a
// wider selection), operands naming a function start or another address,
// a function's title, a line (selected alone, inside a wider selection, not
// selected) and a plain value.
TEST_F(AsmCommandsTest, RightClickMenusArrangeTheWorkspaceMenus)
{
    ASSERT_NE(NewView(CodeAnalysis()), nullptr);
    const ListingMarkups& mk = m_view->GetMarkups();
    const AsmPrettyPrinter& printer = m_view->GetPrinter();
    struct Case
    {
        const char* what;
        bool gutter;
        std::uint8_t markup;
        std::int64_t value;
        std::uint64_t data;
        std::uint8_t groupMarkup;
        std::int64_t groupValue;
        std::pair<std::uint64_t, std::uint64_t> selection;
        const char* menu;
    };
    const Case cases[] = {
        {"gutter address", true, mk[LM_ADDRESS], 0x1004, 0x1004, 0, 0, {0, 0},
         "address 0x1004 | - | section* {element MAPP 0x1000 with references}"},
        {"a byte", false, mk[LM_HEXDIGITS], 2 * 0x1004, 0x1004, 0, 0, {0, 0},
         "current function (start)* {element FUNC 0x1000 with references} | - | address 0x1004"},
        {"a byte, selected alone", false, mk[LM_HEXDIGITS_OVL], 2 * 0x1004 + 1, 0x1004, 0, 0, {0x1004, 0x1005},
         "current function (start)* {element FUNC 0x1000 with references} | - | Selection* {selection} | - | address 0x1004"},
        {"a byte in a wider selection", false, mk[LM_SUBCATEGORY + 3], 2 * 0x1004, 0x1004, 0, 0,
         {0x1000, 0x1008}, "selection"},
        {"an operand naming a function", false, printer.GetStyle(AsmPrettyPrinter::S_ADDRESS), -1, 0x401100,
         mk[LM_UNSELECTED_LINE], 0x1018, {0, 0}, "element FUNC 0x1100 with references"},
        {"an operand inside a function", false, printer.GetStyle(AsmPrettyPrinter::S_LABEL), -1, 0x401091,
         mk[LM_SELECTED_LINE], 0x1010, {0x1010, 0x1012},
         "Selection* {selection} | - | address 0x1091 with annotations"},
        {"an operand outside the file", false, printer.GetStyle(AsmPrettyPrinter::S_ADDRESS), -1, 0x900000,
         mk[LM_UNSELECTED_LINE], 0x1010, {0, 0}, "(none)"},
        {"a function title", false, mk[LM_FUNCTION_TITLE], -1, 0x1100, 0, 0, {0, 0}, "element FUNC 0x1100 with references"},
        {"a line selected alone", false, mk[LM_NORMAL], -1, 0, mk[LM_SELECTED_LINE], 0x1010, {0x1010, 0x1012},
         "Selection* {selection} | - | start* {element FUNC 0x1000 with references} | - | element ASMB 0x1010 with references"},
        {"a line in a wider selection", false, mk[LM_NORMAL], -1, 0, mk[LM_SELECTED_LINE], 0x1010,
         {0x1008, 0x1012}, "selection"},
        {"a line not selected", false, mk[LM_NORMAL], -1, 0, mk[LM_UNSELECTED_LINE], 0x1012, {0x1008, 0x1012},
         "start* {element FUNC 0x1000 with references} | - | element ASMB 0x1012 with references"},
        {"a line without an item", false, mk[LM_NORMAL], -1, 0, mk[LM_UNSELECTED_LINE], 0x5000, {0, 0}, "(none)"},
        {"a plain value", false, mk[LM_DIM], -1, 0x401020, 0, 0, {0, 0}, "address 0x1020 with annotations"},
        {"nothing", false, mk[LM_DIM], -1, 0, 0, 0, {0, 0}, "(none)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        m_analysis->Select(zefra::SelectedRange(c.selection.first, c.selection.second));
        BmlEvent event(EVT_BML_CONTEXT_MENU);
        event.m_markup = c.markup;
        event.m_value = c.value;
        event.m_data = c.data;
        event.m_groupMarkup = c.groupMarkup;
        event.m_groupValue = c.groupValue;
        std::unique_ptr<wxMenu> menu = m_view->BuildContextMenu(event, c.gutter);
        EXPECT_EQ(Describe(menu.get()).utf8_string(), c.menu);
    }
}

// A new selection only re-marks the shown lines, unless addresses are shown
// relative to it: then the listing is rendered again with the new base. A
// theme change keeps every markup id, so the shown listing takes the new
// colours without a render.
TEST_F(AsmCommandsTest, SelectionAndThemeFollowTheListing)
{
    ConfigStore* cache = GetTestApp().GetCache();
    ASSERT_NE(cache, nullptr);
    SettingGuard guard(cache, "GUI/ShowRebased");
    cache->Write("GUI/ShowRebased", false);
    ASSERT_NE(NewView(CodeAnalysis()), nullptr);
    const wxString plain = m_view->GetGutter()->GetText();
    m_analysis->Select(zefra::SelectedRange(0x1004, 0x1006));
    guitest::Flush();
    EXPECT_EQ(m_view->GetGutter()->GetText(), plain);

    cache->Write("GUI/ShowRebased", true);
    GetTestApp().QueueEvent(new wxCommandEvent(EVT_SETTINGS_CHANGED));
    guitest::Flush();
    const wxString rebased = m_view->GetGutter()->GetText();
    EXPECT_NE(rebased, plain);
    EXPECT_TRUE(rebased.Contains("-00000000000000004:")) << rebased;
    m_analysis->Select(zefra::SelectedRange(0x1002, 0x1003));
    EXPECT_TRUE(guitest::WaitFor([&] { return m_view->GetGutter()->GetText().Contains("-00000000000000002:"); }))
        << m_view->GetGutter()->GetText();
    cache->Write("GUI/ShowRebased", false);
    GetTestApp().QueueEvent(new wxCommandEvent(EVT_SETTINGS_CHANGED));
    guitest::Flush();

    // Theme: same elements with the same markups, new looks, and no new
    // render (the marks of a rested-on register stay).
    const std::uint8_t reg = m_view->GetPrinter().GetStyle(AsmPrettyPrinter::S_REGISTER);
    m_view->GetListing()->HighlightText("eax", reg);
    auto marked = [&] {
        return std::count_if(m_view->GetListing()->GetElements().begin(), m_view->GetListing()->GetElements().end(),
                             [&](const BmlElement& e) { return e.highlighted; });
    };
    const auto marks = marked();
    EXPECT_GT(marks, 1);
    std::vector<std::uint8_t> markups;
    for (const BmlElement& e : m_view->GetListing()->GetElements())
        markups.push_back(e.markup);
    const std::uint8_t title = m_view->GetMarkups()[LM_FUNCTION_TITLE];
    const wxColour before = m_view->GetListing()->GetMarkup(title).normal.text;
    const wxString oldTheme = GetTestApp().GetThemeName();
    const wxString newTheme = oldTheme == "dark" ? "vs" : "dark";
    GetTestApp().LoadTheme(newTheme, true);
    guitest::Flush();
    std::vector<std::uint8_t> after;
    for (const BmlElement& e : m_view->GetListing()->GetElements())
        after.push_back(e.markup);
    EXPECT_EQ(after, markups);
    EXPECT_EQ(m_view->GetMarkups()[LM_FUNCTION_TITLE], title);
    EXPECT_EQ(m_view->GetListing()->FindMarkup("functiontitle"), title);
    EXPECT_NE(m_view->GetListing()->GetMarkup(title).normal.text, before);
    EXPECT_EQ(marked(), marks);
    GetTestApp().LoadTheme(oldTheme, true);
    guitest::Flush();
}

// The scroll bar's page events move a screen; its own position changes
// nothing.
TEST_F(AsmCommandsTest, ScrollBarPagesAndStaysPut)
{
    ASSERT_NE(NewView(CodeAnalysis()), nullptr);
    const std::uint64_t shownEnd = m_view->GetDisplayedRange().second;
    auto scroll = [&](wxEventType type, int position) {
        wxScrollEvent event(type, wxID_ANY, position, wxVERTICAL);
        event.SetEventObject(m_view);
        m_view->GetEventHandler()->ProcessEvent(event);
        guitest::Flush();
    };
    // The bar reports the thumb where its own page step put it.
    scroll(wxEVT_SCROLL_PAGEDOWN, 0x10);
    EXPECT_EQ(m_view->GetCurrentOffset(), shownEnd);
    scroll(wxEVT_SCROLL_PAGEUP, 0);
    EXPECT_EQ(m_view->GetCurrentOffset(), 0x1000u);
}

// Typing over a hex digit changes its half of the byte through the edit
// history and moves on; a letter that is no digit is refused. A paste
// writes the clipboard's digits from the edited byte; odd digits, a paste
// past the end and a paste outside editing are refused and write nothing.
TEST_F(AsmCommandsTest, TypingAndPastingChangeBytesThroughTheHistory)
{
    ASSERT_NE(NewView(CodeAnalysis()), nullptr);
    StatusLog log;
    auto byte = [&](std::uint64_t offset) { return std::uint8_t(m_analysis->GetFile()->ReadCopy(offset, 1)[0]); };
    auto clipboard = [](const wxString& text) {
        wxClipboardLocker locker;
        ASSERT_TRUE(!!locker);
        wxTheClipboard->SetData(new wxTextDataObject(text));
    };
    // A click moves an edit in progress; Insert starts one.
    auto edit = [&](std::uint64_t address, bool low) {
        ClickAt(Digit(address, low));
        if (!m_view->GetListing()->IsEditing())
            Key(WXK_INSERT);
        ASSERT_TRUE(m_view->GetListing()->IsEditing());
    };

    clipboard("4142");
    EXPECT_FALSE(m_view->Paste());
    EXPECT_EQ(log.messages.back(), "Not in edit mode !");

    edit(0x1020, true);
    Key('g');
    EXPECT_EQ(log.messages.back(), "g is not a valid hexadecimal character !!!");
    EXPECT_EQ(byte(0x20), 0x40);
    EXPECT_TRUE(m_panel->requests.empty());
    Key('a');
    EXPECT_EQ(byte(0x20), 0x4a);
    ASSERT_EQ(m_panel->requests, std::vector<wxString>{"edit"});
    EXPECT_EQ(m_panel->refusals.back(), "could not write value '4a' at #20");
    EXPECT_EQ(m_view->GetListing()->GetSelection().First(), std::int64_t(2 * 0x1021)) << "on to the next digit";
    Key('0');
    EXPECT_EQ(byte(0x21), 0x00) << "the high digit of the next byte";

    edit(0x1024, false);
    {
        guitest::WhenModal boxes([](wxDialog*) {});
        clipboard("414");
        EXPECT_FALSE(m_view->Paste());
        ASSERT_EQ(boxes.GetMessages().size(), 1u);
        EXPECT_EQ(boxes.GetMessages()[0], "Invalid hexa string: 414");
        EXPECT_EQ(log.messages.back(), "nothing to paste");
    }
    clipboard("01 02");
    m_panel->requests.clear();
    EXPECT_TRUE(m_view->Paste());
    EXPECT_EQ(log.messages.back(), "pasted 2 bytes at #24");
    EXPECT_EQ(byte(0x24), 1);
    EXPECT_EQ(byte(0x25), 2);
    EXPECT_EQ(m_panel->requests, std::vector<wxString>{"edit"});
    EXPECT_EQ(m_analysis->GetUndoRedoManager().GetAppliedCount(), 3u);

    // Past the end of the file: refused, nothing written.
    Key(WXK_ESCAPE);
    ASSERT_FALSE(m_view->GetListing()->IsEditing());
    m_view->GoTo(0x11f6);
    guitest::Flush();
    edit(0x11fe, false);
    {
        guitest::WhenModal boxes([](wxDialog*) {});
        clipboard("010203");
        m_panel->requests.clear();
        EXPECT_FALSE(m_view->Paste());
        ASSERT_EQ(boxes.GetMessages().size(), 1u);
        EXPECT_EQ(boxes.GetMessages()[0], "could not paste 3 bytes at #1fe: the file ends at #200");
    }
    EXPECT_TRUE(m_panel->requests.empty());
    EXPECT_EQ(byte(0x1fe), 0x40);
}

} // namespace

} // namespace asmcommands_test
