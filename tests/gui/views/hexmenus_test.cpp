// Clicks on the annotations of the hexadecimal view and its right-click
// menus: a click previews the annotation under the pointer (a nested one
// first), a click on a comment line edits the comment, and the right-click
// menu arranges the workspace's menus of the address, the selection, the
// section and each annotation there, as the user meets them with the mouse.
#include "engine/core/analysis.h"
#include "engine/core/environment.h"
#include "engine/core/field.h"
#include "engine/core/mapping.h"
#include "engine/core/selection.h"
#include "engine/core/tag.h"
#include "gui/app/events.h"
#include "gui/markup/bmleditor.h"
#include "gui/markup/bmlevent.h"
#include "gui/views/hexview.h"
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
#include <wx/menu.h>
#include <wx/sizer.h>
#include <wx/stattext.h>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace hexmenus_test {

namespace {

using guitest::Describe;
using guitest::PopupCatcher;
using testsupport::AnalysisBuilder;
using testsupport::TestNote;
using zefra::NoteCategory;

// Test elements whose annotation offers menu entries.
class MenuNotes : public testsupport::TestNotes
{
public:
    using TestNotes::TestNotes;
    bool HasMenuEntries() const override { return true; }
};

// Cross-reference lists drawn in the views and offering menu entries.
class MenuReferences : public zefra::UserMapAnnotation<zefra::References>
{
public:
    explicit MenuReferences(zefra::Analysis& analysis) : UserMapAnnotation(analysis) {}
    zefra::Tag GetTag() const override { return zefra::MakeTag("TXRF"); }
    std::string GetTypeName() const override { return "MenuReferences"; }
    bool IsDisplayable() const override { return true; }
    bool HasMenuEntries() const override { return true; }
};

using RecordingPanel = testsupport::RecordingPanel;

// The entries at the top level of a described menu: each item's label (an
// icon's "*" dropped) with what its braces hold, "" for a plain item.
std::vector<std::pair<wxString, wxString>> TopEntries(const wxString& described)
{
    std::vector<std::pair<wxString, wxString>> entries;
    int depth = 0;
    wxString label, inner;
    auto flush = [&] {
        label.Trim().Trim(false);
        if (label.EndsWith("*"))
            label.RemoveLast();
        entries.emplace_back(label, inner);
        label.clear();
        inner.clear();
    };
    for (std::size_t i = 0; i < described.length(); ++i) {
        const wxUniChar c = described[i];
        if (c == '{' && depth++ == 0)
            continue;
        if (c == '}' && --depth == 0)
            continue;
        if (depth > 0)
            inner += c;
        else if (c == '|')
            flush();
        else
            label += c;
    }
    if (!described.empty())
        flush();
    return entries;
}

// Counting bytes. ".text" holds the addresses 0-0xFF, ".data" 0x100-0x1FF
// (virtual addresses 0x401000 and 0x402000). Annotations offering menus:
// "outer" [0x10, 0x30) with "inner" [0x18, 0x1C) nested in it, and a
// cross-reference list at [0x1A, 0x1C); "plain" [0x40, 0x48) offers none.
// A comment at 0x60.
std::shared_ptr<zefra::Analysis> MenuAnalysis()
{
    using zefra::Region;
    auto analysis = AnalysisBuilder(testsupport::SteppedBytes(0x200, 7, 1), L"menus.bin")
                        .Mapping(0x400000, {Region(0, 0x100, 0, 0x100, 0x401000, true, L".text"),
                                            Region(0x100, 0x100, 0x100, 0x100, 0x402000, true, L".data")})
                        .Notes(zefra::MakeTag("TSTC"), {{0x40, 8, NoteCategory::DATA, L"plain"}}, 120)
                        .Comment(0x60, L"look here")
                        .Build(GetTestApp().GetAnalysisEnvironment());
    auto outer = std::make_shared<MenuNotes>(*analysis, zefra::MakeTag("TMNA"), 100);
    outer->Add(TestNote(0x10, 0x20, NoteCategory::CODE, L"outer"));
    analysis->Annotate(outer, false);
    auto inner = std::make_shared<MenuNotes>(*analysis, zefra::MakeTag("TMNB"), 110);
    inner->Add(TestNote(0x18, 4, NoteCategory::MATCH, L"inner"));
    analysis->Annotate(inner, false);
    auto references = std::make_shared<MenuReferences>(*analysis);
    references->SetElement(0x1A, zefra::References(0x1A, 2, {}));
    analysis->Annotate(references, false);
    return analysis;
}

class HexMenusTest : public testing::Test
{
protected:
    static void SetUpTestSuite() { GetTestApp().EnsureMainWindow(); }

    void SetUp() override
    {
        m_frame = new wxFrame(nullptr, wxID_ANY, "hexadecimal menus", wxDefaultPosition, wxSize(900, 420));
        m_frame->SetSizer(new wxBoxSizer(wxVERTICAL));
        m_frame->Show();
        m_analysis = MenuAnalysis();
    }
    void TearDown() override
    {
        m_frame->Destroy();
        guitest::Flush();
    }

    HexView* NewView(bool inMainWindow = true)
    {
        m_panel = new RecordingPanel(m_analysis, m_frame);
        m_panel->Hide();
        m_view = new HexView(m_panel, m_frame, inMainWindow);
        m_frame->GetSizer()->Add(m_view, 1, wxEXPAND);
        m_frame->Layout();
        m_view->Show();
        guitest::Flush();
        m_view->GoTo(0);
        guitest::Flush();
        return m_view;
    }

    // A view in a workspace of its own, whose menus are the workspace's.
    HexView* NewWorkspaceView()
    {
        auto* panel = new ProjectPanel(&GetTestApp(), m_analysis, m_frame, nullptr, wxDefaultSize, false);
        panel->Hide();
        m_view = new HexView(panel, m_frame, true);
        m_frame->GetSizer()->Add(m_view, 1, wxEXPAND);
        m_frame->Layout();
        guitest::Flush();
        m_view->GoTo(0);
        guitest::Flush();
        return m_view;
    }

    // The element of a column showing `value` (for a comment line, its
    // text), or null.
    static const BmlElement* Element(const BinaryMarkupEditor* column, std::int64_t value, const wxString& text = {})
    {
        for (std::uint32_t i = 0; i < column->GetElementCount(); ++i) {
            const BmlElement& e = column->GetElements()[i];
            if (text.empty() ? e.value == value : column->GetElementText(i) == text)
                return &e;
        }
        return nullptr;
    }

    // The right-click event the column sends for an element, as the control
    // fills it: the element's value, markup and data, and its group's.
    static BmlEvent RightClickOn(const BinaryMarkupEditor* column, const BmlElement& e)
    {
        BmlEvent event(EVT_BML_CONTEXT_MENU);
        event.m_value = e.value;
        event.m_markup = e.markup;
        event.m_data = e.data;
        if (e.group < column->GetGroups().size()) {
            event.m_groupMarkup = column->GetGroups()[e.group].markup;
            event.m_groupValue = column->GetGroups()[e.group].value;
        }
        return event;
    }

    // The page hit of the named element.
    std::int64_t HitOf(const wchar_t* name) const
    {
        const auto& hits = m_view->GetPageHits();
        for (std::size_t i = 0; i < hits.size(); ++i)
            if (auto* named = dynamic_cast<const zefra::NamedNote*>(hits[i].note); named && named->GetName() == name)
                return std::int64_t(i);
        return -1;
    }

    static wxPoint Centre(const BinaryMarkupEditor* column, const BmlElement& e)
    {
        const wxRect r = e.Rect();
        return column->CalcScrolledPosition(wxPoint(r.x + r.width / 2, r.y + r.height / 2));
    }

    wxFrame* m_frame = nullptr;
    std::shared_ptr<zefra::Analysis> m_analysis;
    RecordingPanel* m_panel = nullptr;
    HexView* m_view = nullptr;
};

// Each kind of place, as the control reports it: the gutter (with and
// without a section), digits and characters outside and inside annotations
// (entries in reverse walk order, none for the cross-reference list or for
// an annotation that offers no menu), inside a one-byte and a wider
// selection, a group without an element, a comment line and empty space.
TEST_F(HexMenusTest, RightClickMenusArrangeTheWorkspaceMenus)
{
    NewView();
    BinaryMarkupEditor* gutter = m_view->GetGutter();
    BinaryMarkupEditor* bytes = m_view->GetBytes();
    BinaryMarkupEditor* chars = m_view->GetChars();
    ASSERT_GE(HitOf(L"outer"), 0);
    ASSERT_GE(HitOf(L"plain"), 0);

    // A group's own place on no element: a separator inside it.
    auto groupOnly = [&](const wchar_t* name) {
        BmlEvent event(EVT_BML_CONTEXT_MENU);
        const std::int64_t hit = HitOf(name);
        for (const BmlGroup& group : bytes->GetGroups())
            if (group.value == hit) {
                event.m_groupMarkup = group.markup;
                event.m_groupValue = group.value;
            }
        EXPECT_NE(event.m_groupMarkup, 0) << "no group of " << name;
        return event;
    };
    auto digit = [&](std::uint64_t address) {
        const BmlElement* e = Element(bytes, std::int64_t(2 * address) + 1);
        EXPECT_NE(e, nullptr) << address;
        return e ? RightClickOn(bytes, *e) : BmlEvent(EVT_BML_CONTEXT_MENU);
    };
    auto character = [&](std::uint64_t address) {
        const BmlElement* e = Element(chars, std::int64_t(address));
        EXPECT_NE(e, nullptr) << address;
        return e ? RightClickOn(chars, *e) : BmlEvent(EVT_BML_CONTEXT_MENU);
    };
    auto line = [&](std::uint64_t address) {
        const BmlElement* e = Element(gutter, std::int64_t(address));
        EXPECT_NE(e, nullptr) << address;
        return e ? RightClickOn(gutter, *e) : BmlEvent(EVT_BML_CONTEXT_MENU);
    };
    const BmlElement* comment = Element(bytes, 0, "; look here");
    ASSERT_NE(comment, nullptr);
    BmlEvent nowhere(EVT_BML_CONTEXT_MENU);

    const wxString nested = "inner* {element TMNB 0x18} | outer* {element TMNA 0x10}";
    struct Case
    {
        const char* what;
        BmlEvent event;
        const wxWindow* column;
        std::pair<zefra::Address, zefra::Address> selection;
        wxString menu;
    };
    const Case cases[] = {
        {"gutter", line(0x20), gutter, {0, 0}, "section* {element MAPP 0x0} | - | address 0x20"},
        {"gutter of the second section", line(0x100), gutter, {0, 0},
         "section* {element MAPP 0x100} | - | address 0x100"},
        {"a digit outside annotations", digit(0x34), bytes, {0, 0}, "address 0x34"},
        {"a digit in two annotations and a reference list", digit(0x1A), bytes, {0, 0},
         nested + " | - | address 0x1a"},
        {"a character in two annotations", character(0x19), chars, {0, 0}, nested + " | - | address 0x19"},
        {"a digit in the outer annotation only", digit(0x12), bytes, {0, 0},
         "outer* {element TMNA 0x10} | - | address 0x12"},
        {"a digit selected alone", digit(0x19), bytes, {0x19, 0x1A},
         "Selection* {selection} | - | " + nested + " | - | address 0x19"},
        {"a digit in a wider selection", digit(0x19), bytes, {0x18, 0x1C}, "selection"},
        {"a character selected alone, outside annotations", character(0x34), chars, {0x34, 0x35},
         "Selection* {selection} | - | address 0x34"},
        {"an annotation that offers no menu", digit(0x42), bytes, {0, 0}, "address 0x42"},
        {"a group on no element", groupOnly(L"outer"), bytes, {0, 0}, "outer* {element TMNA 0x10}"},
        {"a group on no element, no menu offered", groupOnly(L"plain"), bytes, {0, 0},
         "plain* {element TSTC 0x40}"},
        {"a comment line", RightClickOn(bytes, *comment), bytes, {0, 0}, "address 0x60"},
        {"no element, no group", nowhere, bytes, {0, 0}, ""},
        {"no line", nowhere, gutter, {0, 0}, "(none)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        m_analysis->Select(zefra::SelectedRange(c.selection.first, c.selection.second));
        std::unique_ptr<wxMenu> menu = m_view->BuildContextMenu(c.event, c.column);
        EXPECT_EQ(Describe(menu.get()), c.menu);
    }
}

// With the workspace's own builders the view's entries hold the builders'
// menus: "section" the region's, "Selection" the selection's, an
// annotation's entry that element's, each under the title its builder gives.
TEST_F(HexMenusTest, TheEntriesHoldTheWorkspacesOwnMenus)
{
    NewWorkspaceView();

    auto titles = [](const wxMenu* menu, std::size_t count) {
        wxString text;
        for (std::size_t i = 0; i < count && i < menu->GetMenuItemCount(); ++i) {
            const wxMenuItem* item = menu->FindItemByPosition(i);
            text += item->IsSeparator() ? wxString("-")
                                        : item->GetItemLabelText() + "=" +
                                              (item->IsSubMenu() ? item->GetSubMenu()->GetTitle() : wxString("?"));
            text += ";";
        }
        return text;
    };
    const BmlElement* line = Element(m_view->GetGutter(), 0x100);
    ASSERT_NE(line, nullptr);
    std::unique_ptr<wxMenu> menu = m_view->BuildContextMenu(RightClickOn(m_view->GetGutter(), *line), m_view->GetGutter());
    ASSERT_NE(menu, nullptr);
    EXPECT_EQ(titles(menu.get(), 2), "section=.data;-;");

    m_analysis->Select(zefra::SelectedRange(0x19, 0x1A));
    const BmlElement* digit = Element(m_view->GetBytes(), 2 * 0x19);
    ASSERT_NE(digit, nullptr);
    menu = m_view->BuildContextMenu(RightClickOn(m_view->GetBytes(), *digit), m_view->GetBytes());
    ASSERT_NE(menu, nullptr);
    const wxString top = titles(menu.get(), 4);
    EXPECT_TRUE(top.StartsWith("Selection=SELECTION: [")) << top;
    EXPECT_TRUE(top.EndsWith("-;inner=inner;outer=outer;")) << top;
}

// A click on an annotation's bytes previews it; on the bytes of an
// annotation nested inside, the nested one. A click on a comment line edits
// that comment.
TEST_F(HexMenusTest, ClicksPreviewTheAnnotationAndEditTheComment)
{
    // The pane shows the range preview, titled by the previewed element.
    PreviewPanel* pane = GetTestApp().GetWindow()->GetPreviewPanel();
    ASSERT_NE(pane, nullptr);
    pane->CreatePreviews();
    NewView();
    guitest::UserInput input;
    BinaryMarkupEditor* bytes = m_view->GetBytes();

    // Each click shows another element than the one before it.
    struct Case
    {
        std::uint64_t address;
        const char* previewed;
    };
    ASSERT_NE(pane->GetTitle()->GetLabel(), "outer");
    for (const Case& c : {Case{0x12, "outer"}, Case{0x19, "inner"}, Case{0x2F, "outer"}}) {
        SCOPED_TRACE(c.previewed);
        const BmlElement* e = Element(bytes, std::int64_t(2 * c.address));
        ASSERT_NE(e, nullptr);
        input.Click(bytes, Centre(bytes, *e));
        // The idle preview of the new selection does not replace it.
        guitest::Flush();
        EXPECT_EQ(pane->GetTitle()->GetLabel(), c.previewed);
    }

    const BmlElement* comment = Element(bytes, 0, "; look here");
    ASSERT_NE(comment, nullptr);
    input.Click(bytes, Centre(bytes, *comment));
    EXPECT_EQ(m_panel->comments, std::vector<wxString>{"comment 0x60"});
}

// Right clicks with the mouse: on a byte outside the selection the byte
// becomes the selection first (in the byte column only the digit under the
// pointer), so "Selection" heads the menu; inside a wider selection only the
// selection's menu shows; the gutter offers the section. Outside the main
// window neither clicks nor right clicks do anything.
TEST_F(HexMenusTest, RightClicksWithTheMouseShowTheMenus)
{
    NewView();
    guitest::UserInput input;
    BinaryMarkupEditor* bytes = m_view->GetBytes();
    const BmlElement* low = Element(bytes, 2 * 0x19 + 1);
    ASSERT_NE(low, nullptr);
    {
        PopupCatcher catcher(m_view);
        input.Click(bytes, Centre(bytes, *low), wxMOUSE_BTN_RIGHT);
        const zefra::SelectedRange selection = m_analysis->GetOrCreate<zefra::Selected>()->GetLastSelection();
        EXPECT_EQ(selection.GetStart(), 0x19u);
        EXPECT_EQ(selection.GetSize(), 1u);
        EXPECT_EQ(selection.GetMask(0x19), zefra::MASK_LOW);
        ASSERT_EQ(catcher.shown.size(), 1u);
        EXPECT_EQ(catcher.shown[0], "Selection* {selection} | - | inner* {element TMNB 0x18} | "
                                    "outer* {element TMNA 0x10} | - | address 0x19");
    }
    {
        m_analysis->Select(zefra::SelectedRange(0x18, 0x1C));
        guitest::Flush();
        PopupCatcher catcher(m_view);
        input.Click(bytes, Centre(bytes, *Element(bytes, 2 * 0x1A)), wxMOUSE_BTN_RIGHT);
        EXPECT_EQ(catcher.shown, std::vector<wxString>{"selection"});
    }
    {
        PopupCatcher catcher(m_view);
        const BmlElement* line = Element(m_view->GetGutter(), 0x100);
        ASSERT_NE(line, nullptr);
        input.Click(m_view->GetGutter(), Centre(m_view->GetGutter(), *line), wxMOUSE_BTN_RIGHT);
        EXPECT_EQ(catcher.shown, std::vector<wxString>{"section* {element MAPP 0x100} | - | address 0x100"});
    }
}

// The engine's annotations whose elements have menus of their own, met with
// the mouse in a workspace: a right click on a byte of a parsed structure,
// inside a user annotation nested in it, shows an entry for each, named
// after the element and holding the workspace's menu of that kind. An
// annotation without menus adds none, and neither does the function around
// them: functions are not drawn in the data views (their menus come with
// the listings and the menus of an address).
TEST_F(HexMenusTest, TheEnginesElementsWithMenusHaveEntries)
{
    using zefra::Region;
    m_analysis = AnalysisBuilder(testsupport::SteppedBytes(0x200, 7, 1), L"elements.bin")
                     .Mapping(0x400000, {Region(0, 0x200, 0, 0x200, 0x401000, true, L".text")})
                     .Functions({{0x80, 0x40, L"routine"}})
                     .Structure(0x88, std::make_shared<zefra::U32Field>("magic"), L"Header")
                     .Highlight(0x8A, 2, NoteCategory::DATA, L"mark", L"a note")
                     .Notes(zefra::MakeTag("TSTC"), {{0xA0, 8, NoteCategory::DATA, L"plain"}}, 120)
                     .Build(GetTestApp().GetAnalysisEnvironment());
    NewWorkspaceView();

    guitest::UserInput input;
    BinaryMarkupEditor* bytes = m_view->GetBytes();
    struct Case
    {
        std::uint64_t address;
        std::vector<wxString> top; // up to the address menu's first item
        std::vector<std::pair<wxString, wxString>> heads; // entry and its menu's first item
    };
    const Case cases[] = {
        {0x8B, {"Selection", "-", "mark", "Header", "-"},
         {{"mark", "Edit user annotation"}, {"Header", "Display in structure view"}}},
        {0x89, {"Selection", "-", "Header", "-"}, {{"Header", "Display in structure view"}}},
        {0xA2, {"Selection", "-"}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        const BmlElement* digit = Element(bytes, std::int64_t(2 * c.address));
        ASSERT_NE(digit, nullptr);
        PopupCatcher catcher(m_view);
        input.Click(bytes, Centre(bytes, *digit), wxMOUSE_BTN_RIGHT);
        ASSERT_EQ(catcher.shown.size(), 1u);
        const auto entries = TopEntries(catcher.shown[0]);
        std::vector<wxString> top;
        for (const auto& [label, inner] : entries) {
            if (label.StartsWith("Preview data at"))
                break;
            top.push_back(label);
        }
        // The address menu's own title and separator end the head.
        std::vector<wxString> expected = c.top;
        expected.push_back(wxString::Format("%08llX", 0x401000ull + c.address));
        expected.push_back("-");
        EXPECT_EQ(top, expected) << catcher.shown[0];
        for (const auto& [name, first] : c.heads) {
            const auto entry =
                std::find_if(entries.begin(), entries.end(), [&](const auto& e) { return e.first == name; });
            ASSERT_NE(entry, entries.end()) << name;
            // GTK shows the element's menu title as its first item.
            const auto items = TopEntries(entry->second);
            ASSERT_GE(items.size(), 3u) << entry->second;
            EXPECT_EQ(items[0].first, name);
            EXPECT_EQ(items[2].first, first) << entry->second;
        }
    }
}

TEST_F(HexMenusTest, OutsideTheMainWindowClicksDoNothing)
{
    PreviewPanel* pane = GetTestApp().GetWindow()->GetPreviewPanel();
    ASSERT_NE(pane, nullptr);
    NewView(false);
    guitest::UserInput input;
    BinaryMarkupEditor* bytes = m_view->GetBytes();
    PopupCatcher catcher(m_view);
    const wxString before = pane->GetTitle()->GetLabel();
    for (const std::int64_t value : {std::int64_t(2 * 0x19), std::int64_t(2 * 0x34)}) {
        const BmlElement* e = Element(bytes, value);
        ASSERT_NE(e, nullptr);
        input.Click(bytes, Centre(bytes, *e));
        input.Click(bytes, Centre(bytes, *e), wxMOUSE_BTN_RIGHT);
    }
    const BmlElement* comment = Element(bytes, 0, "; look here");
    ASSERT_NE(comment, nullptr);
    input.Click(bytes, Centre(bytes, *comment));
    EXPECT_TRUE(catcher.shown.empty());
    EXPECT_EQ(pane->GetTitle()->GetLabel(), before);
    EXPECT_TRUE(m_panel->comments.empty());
}

} // namespace

} // namespace hexmenus_test
