// The hexadecimal view and what it shares with the other data views: bytes
// per line from the width and the block limits, scrolling and its end, the
// letter jumps between annotations with their messages, highlight options
// shared by the views of two workspaces, the drawing of a page and the
// overview scroll bar.
#include "engine/core/analysis.h"
#include "engine/core/environment.h"
#include "engine/core/file.h"
#include "engine/core/selection.h"
#include "engine/core/undo.h"
#include "engine/core/user.h"
#include "gui/app/configstore.h"
#include "gui/app/disasmapp.h"
#include "gui/app/events.h"
#include "gui/markup/bmleditor.h"
#include "gui/toolkit/format.h"
#include "gui/toolkit/theme.h"
#include "gui/views/entropyscroll.h"
#include "gui/views/hexview.h"
#include "gui/views/notemapper.h"
#include "gui/views/viewkeys.h"
#include "gui/workspace/projectpanel.h"
#include "tests/gui/views/grouplabels.h"
#include "tests/support/analysisbuilder.h"
#include "tests/support/buildpaths.h"
#include "tests/support/guitest.h"
#include "tests/support/settingguard.h"
#include "tests/support/statuslog.h"
#include "tests/support/testapp.h"
#include "tests/support/userinput.h"

#include <gtest/gtest.h>
#include <wx/frame.h>
#include <wx/log.h>
#include <wx/scrolbar.h>
#include <wx/sizer.h>
#include <wx/tokenzr.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace hexview_test {

namespace {

constexpr zefra::Tag Tag(const char* text)
{
    return zefra::MakeTag(text);
}

using testsupport::AnalysisBuilder;

// Counting bytes, so that neighbouring bytes differ.
std::vector<std::uint8_t> Pattern(std::size_t size)
{
    return testsupport::SteppedBytes(size, 7, 1);
}

// The analysis of a memory file, made as the program makes its analyses.
std::shared_ptr<zefra::Analysis> Build(const AnalysisBuilder& builder)
{
    return builder.Build(GetTestApp().GetAnalysisEnvironment());
}

std::shared_ptr<zefra::Analysis> MemoryAnalysis(std::vector<std::uint8_t> bytes)
{
    return Build(AnalysisBuilder(std::move(bytes)));
}

wxString LineOf(const BinaryMarkupEditor* column, std::size_t line)
{
    const wxArrayString lines = wxSplit(column->GetText(), '\n', '\0');
    return line < lines.size() ? lines[line] : wxString();
}

using testsupport::SettingGuard;

class HexViewTest : public testing::Test
{
protected:
    void SetUp() override
    {
        m_frame = new wxFrame(nullptr, wxID_ANY, "hexadecimal", wxDefaultPosition, wxSize(900, 400));
        m_frame->SetSizer(new wxBoxSizer(wxVERTICAL));
        m_frame->Show();
        // Keys a view passes on travel up to the window.
        m_frame->Bind(wxEVT_CHAR, &HexViewTest::OnPassedOnChar, this);
        m_frame->Bind(wxEVT_KEY_DOWN, &HexViewTest::OnPassedOnKey, this);
        for (const HighlightOption& option : MakeCategoryOptions(GetTestApp().GetTheme(), false))
            m_guards.push_back(std::make_unique<SettingGuard>(Cache(), HighlightKey(false, VIEW_HEXA, option.name)));
        for (const char* name : {"User comments", "Dim 00s and FFs", "Show danger levels"})
            m_guards.push_back(std::make_unique<SettingGuard>(Cache(), HighlightKey(false, VIEW_HEXA, name)));
    }

    void TearDown() override
    {
        m_frame->Unbind(wxEVT_CHAR, &HexViewTest::OnPassedOnChar, this);
        m_frame->Unbind(wxEVT_KEY_DOWN, &HexViewTest::OnPassedOnKey, this);
        m_frame->Destroy();
        guitest::Flush();
        m_guards.clear();
    }

    static ConfigStore* Cache() { return GetTestApp().GetCache(); }
    static ConfigStore* Config() { return GetTestApp().GetConfig(); }

    HexView* NewView(std::shared_ptr<zefra::Analysis> analysis, wxFrame* frame = nullptr)
    {
        frame = frame ? frame : m_frame;
        auto* panel = new ProjectPanel(&GetTestApp(), std::move(analysis), frame, nullptr, wxDefaultSize, false);
        panel->Hide();
        auto* view = new HexView(panel, frame, true);
        frame->GetSizer()->Add(view, 1, wxEXPAND);
        frame->Layout();
        view->Show();
        guitest::Flush();
        view->GoTo(0);
        guitest::Flush();
        return view;
    }

    // A key typed by the user while the view's byte column (or `column`)
    // has the focus; true when the view kept it, false when it went on to
    // the window.
    bool Char(HexView* view, int key, int modifiers = 0, wxWindow* column = nullptr)
    {
        guitest::UserInput input;
        EXPECT_TRUE(input.Focus(column ? column : view->GetBytes()));
        m_charsPassedOn = 0;
        if (key < WXK_START && wxIsprint(key) && modifiers == 0)
            input.Type(wxString(wxUniChar(key)));
        else
            input.Key(key, modifiers);
        return m_charsPassedOn == 0;
    }

    // A key pressed (and released) by the user with the byte column
    // focused; true when the view kept its key-down.
    bool KeyDown(HexView* view, int key, int modifiers = 0)
    {
        guitest::UserInput input;
        EXPECT_TRUE(input.Focus(view->GetBytes()));
        m_keysPassedOn = 0;
        input.Key(key, modifiers);
        return m_keysPassedOn == 0;
    }

    void Resize(int width, int height)
    {
        m_frame->SetClientSize(width, height);
        m_frame->Layout();
        guitest::Flush();
    }

    void OnPassedOnChar(wxKeyEvent& event)
    {
        ++m_charsPassedOn;
        event.Skip();
    }
    void OnPassedOnKey(wxKeyEvent& event)
    {
        // The modifiers held around a key are keys of their own.
        const int key = event.GetKeyCode();
        if (key != WXK_SHIFT && key != WXK_CONTROL && key != WXK_ALT && key != WXK_RAW_CONTROL)
            ++m_keysPassedOn;
        event.Skip();
    }

    wxFrame* m_frame = nullptr;
    std::vector<std::unique_ptr<SettingGuard>> m_guards;
    int m_charsPassedOn = 0;
    int m_keysPassedOn = 0;
};

// ---------------------------------------------------------------------------
// Bytes per line

TEST(HexLayout, BytesPerLineKeepsWholePairsOfBlocksWithinTheLimitsAndTheWidth)
{
    struct Case
    {
        unsigned cells, blockWidth;
        bool grouped;
        unsigned minBlocks, maxBlocks, expected;
    };
    // A pair of 8-byte blocks takes 48 + 16 cells, or 34 + 16 when grouped.
    const Case cases[] = {
        {128, 8, false, 2, 64, 32},     // exactly two pairs
        {127, 8, false, 2, 64, 16},
        {64, 8, false, 2, 64, 16},      // exactly one pair
        {63, 8, false, 2, 64, 16},      // narrower than one pair: still a pair
        {4, 8, false, 2, 64, 16},
        {0, 8, false, 0, 64, 16},       // never less than a pair
        {10, 4, false, 2, 64, 8},       // ... of the blocks' own width
        {100000, 8, false, 2, 64, 512}, // wide: max blocks / 2 pairs
        {100000, 8, false, 3, 5, 32},   // odd limits are halved: at most two pairs
        {100000, 8, false, 8, 2, 64},   // a minimum above the maximum wins
        {300, 8, false, 8, 64, 64},     // the minimum, when it fits
        {200, 8, false, 8, 64, 64},     // ... and when it does not
        {100, 8, true, 2, 64, 32},      // grouped bytes take less room
        {49, 8, true, 2, 64, 16},       // grouped, narrower than a pair
        {100, 4, false, 2, 64, 24},     // 4-byte blocks: lines of multiples of 8
        {10, 0, false, 2, 64, 2},       // a zero block width counts as one byte
    };
    for (const Case& c : cases)
        EXPECT_EQ(HexBytesPerLine(c.cells, c.blockWidth, c.grouped, c.minBlocks, c.maxBlocks), c.expected)
            << c.cells << " cells, width " << c.blockWidth << (c.grouped ? " grouped" : "") << ", blocks "
            << c.minBlocks << "-" << c.maxBlocks;
}

TEST_F(HexViewTest, BytesPerLineFollowTheWidthTheLimitsAndTheSettings)
{
    HexView* view = NewView(MemoryAnalysis(Pattern(8192)));
    const int cell = view->GetBytes()->GetCellWidth();
    ASSERT_GT(cell, 0);

    // Narrower than two blocks: still two blocks a line, the start of each
    // line shown and the scroll bar kept at the window's edge.
    Resize(300, 300);
    EXPECT_EQ(view->GetBytesPerLine(), 16u);
    EXPECT_EQ(LineOf(view->GetChars(), 0).length(), 16u);
    EXPECT_LE(view->GetChars()->GetRect().GetRight(), view->GetScrollBar()->GetPosition().x);
    EXPECT_LE(view->GetScrollBar()->GetRect().GetRight(), view->GetClientSize().x);

    // As wide as the screen allows: whole pairs of blocks in the room left
    // between the gutter and the scroll bar, less a 16-pixel margin.
    Resize(1580, 300);
    ASSERT_TRUE(guitest::WaitFor([&] { return view->GetBytesPerLine() > 16; }, std::chrono::seconds(3)));
    const int inner = view->GetScrollBar()->GetPosition().x - view->GetBytes()->GetPosition().x;
    const unsigned wide = view->GetBytesPerLine();
    EXPECT_EQ(wide, HexBytesPerLine(unsigned(inner - view->FromDIP(16)) / unsigned(cell), 8, false, 2, 64));
    // The line drawn holds exactly that many bytes, and the columns are
    // sized for them.
    EXPECT_EQ(view->GetChars()->GetMinSize().x, int(wide) * view->GetChars()->GetCellWidth());
    EXPECT_EQ(view->GetBytes()->GetMinSize().x, cell * int(wide * 3));
    EXPECT_EQ(LineOf(view->GetChars(), 0).length(), wide);
    EXPECT_EQ(view->GetLines(), unsigned(view->GetBytes()->GetSize().y / view->GetBytes()->GetLineHeight()));

    // The limits come from the settings and apply at once.
    SettingGuard maxGuard(Config(), "GUI/Data/MaxHexaBlock");
    SettingGuard minGuard(Config(), "GUI/Data/MinHexaBlock");
    SettingGuard groupGuard(Config(), "GUI/Data/HexaGroupBytes");
    Config()->Write("GUI/Data/MaxHexaBlock", 3);
    PostToHub(wxCommandEvent(EVT_SETTINGS_CHANGED));
    guitest::Flush();
    EXPECT_EQ(view->GetBytesPerLine(), 16u);
    EXPECT_EQ(LineOf(view->GetChars(), 0).length(), 16u);
    EXPECT_EQ(LineOf(view->GetBytes(), 0), "01 08 0F 16 1D 24 2B 32 39 40 47 4E 55 5C 63 6A");

    // Grouping alone changes the page even with the same bytes per line.
    Config()->Write("GUI/Data/HexaGroupBytes", true);
    PostToHub(wxCommandEvent(EVT_SETTINGS_CHANGED));
    guitest::Flush();
    EXPECT_EQ(view->GetBytesPerLine(), 16u);
    EXPECT_EQ(LineOf(view->GetBytes(), 0), "01080F161D242B32 3940474E555C636A");
    EXPECT_EQ(view->GetBytes()->GetMinSize().x, cell * 34);

    // A minimum above what fits holds: the lines are cut at the window's
    // edge, which keeps the scroll bar.
    Config()->Write("GUI/Data/MaxHexaBlock", 64);
    Config()->Write("GUI/Data/MinHexaBlock", 8);
    Config()->Write("GUI/Data/HexaGroupBytes", false);
    Resize(700, 300);
    PostToHub(wxCommandEvent(EVT_SETTINGS_CHANGED));
    guitest::Flush();
    EXPECT_EQ(view->GetBytesPerLine(), 64u);
    EXPECT_EQ(LineOf(view->GetChars(), 0).length(), view->GetBytesPerLine());
    EXPECT_LE(view->GetChars()->GetRect().GetRight(), view->GetScrollBar()->GetPosition().x);
    EXPECT_LE(view->GetScrollBar()->GetRect().GetRight(), view->GetClientSize().x);
}

// ---------------------------------------------------------------------------
// Scrolling

TEST_F(HexViewTest, ScrollingStopsWithTheLastLineThirdOnThePage)
{
    SettingGuard physical(Cache(), "GUI/ShowPhysicalAddress");
    Cache()->Write("GUI/ShowPhysicalAddress", true);
    Resize(900, 400);
    HexView* view = NewView(MemoryAnalysis(Pattern(4096)));
    ASSERT_EQ(view->GetBytesPerLine(), 16u);
    ASSERT_GE(view->GetLines(), 3u);
    const std::uint64_t last = 4096 - 3 * 16; // the last line (0xFF0) third on the page

    Char(view, WXK_END);
    EXPECT_EQ(view->GetCurrentOffset(), last);
    EXPECT_EQ(LineOf(view->GetGutter(), 2).Right(10), "#00000ff0:");
    EXPECT_EQ(view->GetShownEnd(), 4096u);
    for (int key : {WXK_DOWN, WXK_PAGEDOWN, WXK_RIGHT, WXK_END}) {
        Char(view, key);
        EXPECT_EQ(view->GetCurrentOffset(), last) << "key " << key;
    }
    wxMouseEvent wheel(wxEVT_MOUSEWHEEL);
    wheel.m_wheelRotation = -120;
    wheel.m_linesPerAction = 3;
    view->GetEventHandler()->ProcessEvent(wheel);
    EXPECT_EQ(view->GetCurrentOffset(), last);

    // Up, left (one byte), page up, wheel up and home.
    Char(view, WXK_UP);
    EXPECT_EQ(view->GetCurrentOffset(), last - 16);
    Char(view, WXK_LEFT);
    EXPECT_EQ(view->GetCurrentOffset(), last - 17);
    EXPECT_EQ(LineOf(view->GetGutter(), 0).Right(10), "#00000fbf:") << "lines need not start at multiples of 16";
    Char(view, WXK_PAGEUP);
    EXPECT_EQ(view->GetCurrentOffset(), last - 17 - (view->GetLines() - 1) * 16);
    wheel.m_wheelRotation = 120;
    const std::uint64_t before = view->GetCurrentOffset();
    view->GetEventHandler()->ProcessEvent(wheel);
    EXPECT_EQ(view->GetCurrentOffset(), before - 48);
    Char(view, WXK_HOME);
    EXPECT_EQ(view->GetCurrentOffset(), 0u);
    Char(view, WXK_UP);
    EXPECT_EQ(view->GetCurrentOffset(), 0u);

    // The thumb: dragged to the middle, then past the end.
    EntropyScroll* scroll = view->GetScrollBar();
    EXPECT_EQ(scroll->GetRange(), 4096u + 32);
    wxScrollEvent drag(wxEVT_SCROLL_THUMBTRACK, scroll->GetScrollBar()->GetId(), 2001, wxVERTICAL);
    drag.SetEventObject(scroll->GetScrollBar());
    scroll->GetScrollBar()->GetEventHandler()->ProcessEvent(drag);
    EXPECT_EQ(view->GetCurrentOffset(), 2016u) << "rounded up to a whole line";
    EXPECT_EQ(scroll->GetThumbPosition(), 2016u);
    drag.SetPosition(4100);
    scroll->GetScrollBar()->GetEventHandler()->ProcessEvent(drag);
    EXPECT_EQ(view->GetCurrentOffset(), last);
}

TEST_F(HexViewTest, AFileThatFitsOnThePageDoesNotScroll)
{
    Resize(900, 400);
    HexView* view = NewView(MemoryAnalysis(Pattern(40)));
    for (int key : {WXK_DOWN, WXK_PAGEDOWN, WXK_END, WXK_RIGHT}) {
        Char(view, key);
        EXPECT_EQ(view->GetCurrentOffset(), 0u) << "key " << key;
    }
    EXPECT_EQ(view->GetShownEnd(), 40u);
    EXPECT_EQ(LineOf(view->GetChars(), 2).length(), 8u) << "the page ends at the file's last byte";
}

TEST_F(HexViewTest, ArrowsMoveAColumnCursorWithoutLeavingThePage)
{
    Resize(900, 400);
    HexView* view = NewView(MemoryAnalysis(Pattern(4096)));
    BinaryMarkupEditor* chars = view->GetChars();
    chars->SetSelection(IntervalMap(16, 17));
    Char(view, WXK_UP, 0, chars);
    EXPECT_EQ(chars->GetSelection().First(), 0);
    Char(view, WXK_UP, 0, chars);
    Char(view, WXK_LEFT, 0, chars);
    EXPECT_EQ(chars->GetSelection().First(), 0) << "a cursor never scrolls the page";
    EXPECT_EQ(view->GetCurrentOffset(), 0u);
    Char(view, WXK_RIGHT, 0, chars);
    EXPECT_EQ(chars->GetSelection().First(), 1);

    chars->SetSelection(IntervalMap());
    BinaryMarkupEditor* bytes = view->GetBytes();
    const std::int64_t lastDigit = 2 * std::int64_t(view->GetShownEnd()) - 1;
    bytes->SetSelection(IntervalMap(lastDigit, lastDigit + 1));
    Char(view, WXK_RIGHT);
    Char(view, WXK_DOWN);
    EXPECT_EQ(bytes->GetSelection().First(), lastDigit);
    Char(view, WXK_LEFT);
    EXPECT_EQ(bytes->GetSelection().First(), lastDigit - 1) << "one half-byte to the left";
    // Alt+Left goes back in the workspace's history, not the cursor.
    EXPECT_TRUE(Char(view, WXK_LEFT, wxMOD_ALT));
    EXPECT_EQ(bytes->GetSelection().First(), lastDigit - 1);
}

// ---------------------------------------------------------------------------
// Letter jumps

TEST_F(HexViewTest, LettersJumpBetweenAnnotationsAndSayWhyTheyStop)
{
    auto analysis = Build(AnalysisBuilder(Pattern(4096))
                              .Comment(0x40, L"first")
                              .Comment(0x200, L"second")
                              .Notes(Tag("XREF"), {{0x100, 4, zefra::NoteCategory::REFERENCE, L"ref"}}, 128, false)
                              .Notes(Tag("USHL"), {}));
    HexView* view = NewView(analysis);
    StatusLog log;

    struct Step
    {
        int key;
        std::uint64_t offset;
        const char* message;
    };
    const Step steps[] = {
        {'m', 0x40, ""},
        {'m', 0x200, ""},
        {'m', 0x40, "No more element, resuming from start of file"},
        {'M', 0x200, "No previous element, resuming from end of file"},
        {'x', 0x200, "No more element"},
        {'X', 0x100, ""},
        {'X', 0x100, "No previous element"},
        {'h', 0x100, "No element"},
        {'H', 0x100, "No element"},
    };
    for (const Step& step : steps) {
        log.messages.clear();
        EXPECT_TRUE(Char(view, step.key)) << char(step.key);
        EXPECT_EQ(view->GetCurrentOffset(), step.offset) << char(step.key);
        ASSERT_FALSE(log.messages.empty()) << char(step.key);
        EXPECT_EQ(log.messages.back(), step.message) << char(step.key);
    }

    // Keys of no command, and letters with Ctrl or Alt, are passed on.
    EXPECT_FALSE(Char(view, 'n'));
    EXPECT_FALSE(Char(view, 'm', wxMOD_CONTROL));
    EXPECT_FALSE(Char(view, 'm', wxMOD_ALT));
    EXPECT_EQ(view->GetCurrentOffset(), 0x100u);
}

TEST_F(HexViewTest, AViewOutsideTheMainWindowKeepsItsKeys)
{
    auto analysis = MemoryAnalysis(Pattern(4096));
    auto* panel = new ProjectPanel(&GetTestApp(), analysis, m_frame, nullptr, wxDefaultSize, false);
    panel->Hide();
    auto* view = new HexView(panel, m_frame, false);
    m_frame->GetSizer()->Add(view, 1, wxEXPAND);
    m_frame->Layout();
    guitest::Flush();
    EXPECT_TRUE(Char(view, 'n'));
    EXPECT_TRUE(Char(view, 'q'));
}

// ---------------------------------------------------------------------------
// Highlight options

TEST_F(HexViewTest, HighlightChangesReachTheViewsOfEveryWorkspace)
{
    auto makeAnalysis = [] {
        return Build(AnalysisBuilder(Pattern(1024))
                         .Notes(Tag("TSTA"), {{0x10, 0x20, zefra::NoteCategory::CODE, L"code"},
                                              {0x80, 0x10, zefra::NoteCategory::ANOMALY, L"odd"}}));
    };
    auto* otherFrame = new wxFrame(nullptr, wxID_ANY, "second", wxDefaultPosition, wxSize(900, 400));
    otherFrame->SetSizer(new wxBoxSizer(wxVERTICAL));
    otherFrame->Show();
    HexView* first = NewView(makeAnalysis());
    HexView* second = NewView(makeAnalysis(), otherFrame);
    for (HexView* view : {first, second})
        for (const auto& option : view->GetHighlightOptions(false))
            Cache()->DeleteEntry(HighlightKey(false, VIEW_HEXA, option.name));
    PostToHub(wxCommandEvent(EVT_HIGHLIGHTING_CHANGED, VIEW_HEXA));
    guitest::Flush();

    // Defaults: every category but ANOMALY.
    for (HexView* view : {first, second}) {
        ASSERT_EQ(view->GetBytes()->GetGroups().size(), 1u);
        EXPECT_EQ(view->GetChars()->GetGroups()[0].label, " code ");
        EXPECT_FALSE(view->IsHighlightEnabled(7));
        EXPECT_EQ(view->GetScrollBar()->GetAnnotationStrip()->GetCategories().count(7), 0u);
        EXPECT_EQ(view->GetScrollBar()->GetAnnotationStrip()->GetCategories().size(), 11u);
    }

    // Shift+Tab in one view: everything off, in both workspaces.
    EXPECT_TRUE(KeyDown(first, WXK_TAB, wxMOD_SHIFT));
    for (HexView* view : {first, second}) {
        EXPECT_TRUE(view->GetBytes()->GetGroups().empty());
        EXPECT_FALSE(view->IsHighlightEnabled(2));
        EXPECT_FALSE(view->IsHighlightEnabled(HexView::OptionComments));
        EXPECT_TRUE(view->GetScrollBar()->GetAnnotationStrip()->GetCategories().empty());
    }
    EXPECT_FALSE(Cache()->ReadBool("GUI/Highlighting/0/2/CODE", true));

    // Again, from the other workspace: everything on, ANOMALY included.
    EXPECT_TRUE(KeyDown(second, WXK_TAB, wxMOD_SHIFT));
    for (HexView* view : {first, second}) {
        ASSERT_EQ(view->GetBytes()->GetGroups().size(), 2u);
        EXPECT_EQ(view->GetChars()->GetGroups()[1].label, " odd ");
        EXPECT_EQ(view->GetScrollBar()->GetAnnotationStrip()->GetCategories().size(), 12u);
    }
    EXPECT_TRUE(Cache()->ReadBool("GUI/Highlighting/0/2/ANOMALY", false));

    // Other keys go on to the window.
    EXPECT_FALSE(KeyDown(first, 'A'));
    otherFrame->Destroy();
}

TEST_F(HexViewTest, TheOptionsListTheCategoriesThenTheViewsOwn)
{
    HexView* view = NewView(MemoryAnalysis(Pattern(64)));
    for (bool comparison : {false, true}) {
        const auto options = view->GetHighlightOptions(comparison);
        ASSERT_EQ(options.size(), 15u);
        EXPECT_EQ(options[0].name, "HEADERS");
        EXPECT_EQ(options[11].name, "DIFF");
        EXPECT_FALSE(options[7].enabledByDefault) << "ANOMALY is off in both";
        EXPECT_EQ(options[11].enabledByDefault, true);
        EXPECT_EQ(options[2].enabledByDefault, !comparison);
        EXPECT_EQ(options[12].name, "User comments");
        EXPECT_EQ(options[12].glyph, L";");
        EXPECT_TRUE(options[12].enabledByDefault);
        EXPECT_EQ(options[13].name, "Dim 00s and FFs");
        EXPECT_FALSE(options[13].enabledByDefault);
        EXPECT_EQ(options[14].name, "Show danger levels");
        EXPECT_EQ(options[14].glyph, L"X");
    }
}

// ---------------------------------------------------------------------------
// Drawing

TEST_F(HexViewTest, APageShowsGroupsNestedAnnotationsDangerCommentsBookmarksAndDimming)
{
    std::vector<std::uint8_t> bytes = Pattern(1024);
    bytes[0x48] = 0x00;
    bytes[0x49] = 0xFF;
    bytes[0x18] = 0x00;
    auto analysis = Build(AnalysisBuilder(bytes)
                              .Notes(Tag("TSTA"),
                                     {{0x10, 0x20, zefra::NoteCategory::CODE, L"body"},
                                      {0x60, 0x10, zefra::NoteCategory::DATA, L"table", 5, L"evil"}},
                                     100)
                              .Notes(Tag("TSTB"),
                                     {{0x18, 4, zefra::NoteCategory::MATCH, L"hit"},
                                      // Starts and ends inside the better-ranked group: not drawn.
                                      {0x12, 2, zefra::NoteCategory::DATA, L"hidden"}},
                                     110)
                              .Comment(0x40, L"one\ntwo")
                              .Bookmark(1, 0x20)
                              .Bookmark(3, 0x20));
    SettingGuard physical(Cache(), "GUI/ShowPhysicalAddress");
    Cache()->Write("GUI/ShowPhysicalAddress", true);
    Resize(900, 500);
    HexView* view = NewView(analysis);
    ASSERT_EQ(view->GetBytesPerLine(), 16u);
    PostToHub(AnnotationEvent(EVT_ANNOTATION_FINISHED, analysis->GetId(), Tag("USBK")));
    guitest::Flush();

    BinaryMarkupEditor* gutter = view->GetGutter();
    BinaryMarkupEditor* column = view->GetBytes();
    // Gutter: region name cut or padded to eight, the file offset; the
    // bookmark glyphs take the place of the first characters.
    EXPECT_EQ(LineOf(gutter, 0).length(), 19u);
    EXPECT_EQ(LineOf(gutter, 0).Right(11), L"\u2502#00000000:");
    EXPECT_EQ(LineOf(gutter, 2), GetDigitString(1) + GetDigitString(3) + LineOf(gutter, 1).Mid(2, 14) + "20:");
    // The comment's two lines come before the bytes of its address.
    EXPECT_EQ(LineOf(column, 4), "; one");
    EXPECT_EQ(LineOf(column, 5), "; two");
    EXPECT_TRUE(LineOf(column, 6).StartsWith("C1 ")) << LineOf(column, 6);
    EXPECT_EQ(LineOf(gutter, 4).Right(10), "#00000040:") << "comment lines leave the gutter empty";

    // One group per drawn annotation in both columns, labelled with the
    // name and the danger text in the character column.
    const auto& groups = column->GetGroups();
    ASSERT_EQ(groups.size(), 2u);
    ASSERT_EQ(view->GetChars()->GetGroups().size(), 2u);
    EXPECT_EQ(view->GetChars()->GetGroups()[0].label, " body ");
    EXPECT_EQ(view->GetChars()->GetGroups()[1].label, " table [evil] ");
    EXPECT_EQ(groups[0].markup, column->FindMarkup("cat2"));
    EXPECT_EQ(groups[1].markup, column->FindMarkup("danger5"));
    ASSERT_EQ(view->GetPageHits().size(), 3u);
    EXPECT_EQ(view->GetPageHits()[1].start, 0x18u) << "the nested annotation";

    auto markupOfDigit = [&](std::uint64_t address) {
        for (const BmlElement& e : column->GetElements())
            if (e.value == std::int64_t(2 * address))
                return int(e.markup);
        return -1;
    };
    EXPECT_EQ(markupOfDigit(0x18), column->FindMarkup("subcat4")) << "a 00 inside a nested annotation keeps its colour";
    EXPECT_EQ(markupOfDigit(0x12), column->FindMarkup("normal"));
    EXPECT_EQ(markupOfDigit(0x48), column->FindMarkup("normal")) << "dimming is off by default";

    // Dimming on, danger levels off.
    Cache()->Write(HighlightKey(false, VIEW_HEXA, "Dim 00s and FFs"), true);
    Cache()->Write(HighlightKey(false, VIEW_HEXA, "Show danger levels"), false);
    PostToHub(wxCommandEvent(EVT_HIGHLIGHTING_CHANGED, VIEW_HEXA));
    guitest::Flush();
    EXPECT_EQ(markupOfDigit(0x48), column->FindMarkup("zero"));
    EXPECT_EQ(markupOfDigit(0x49), column->FindMarkup("zero"));
    EXPECT_EQ(markupOfDigit(0x18), column->FindMarkup("subcat4"));
    ASSERT_EQ(column->GetGroups().size(), 2u);
    EXPECT_EQ(column->GetGroups()[1].markup, column->FindMarkup("cat3"));
    EXPECT_EQ(view->GetChars()->GetGroups()[1].label, " table [evil] ") << "the danger text stays";

    // Comments off: no comment lines.
    Cache()->Write(HighlightKey(false, VIEW_HEXA, "User comments"), false);
    PostToHub(wxCommandEvent(EVT_HIGHLIGHTING_CHANGED, VIEW_HEXA));
    guitest::Flush();
    EXPECT_TRUE(LineOf(column, 4).StartsWith("C1 ")) << LineOf(column, 4);
}

// Results that land together when a run ends are merged into the page once,
// when the window is next idle, and the page then shows each of them.
TEST_F(HexViewTest, ResultsLandingTogetherAreMergedOnceAndAllShown)
{
    auto analysis = MemoryAnalysis(Pattern(1024));
    Resize(900, 500);
    HexView* view = NewView(analysis);
    ASSERT_EQ(view->GetBytesPerLine(), 16u);
    ASSERT_TRUE(view->GetPageHits().empty());
    const std::uint64_t merges = view->GetMergeCount();

    const std::vector<const char*> tags = {"TSTA", "TSTB", "TSTC", "TSTD"};
    for (std::size_t i = 0; i < tags.size(); ++i) {
        auto notes = std::make_shared<testsupport::TestNotes>(*analysis, Tag(tags[i]));
        notes->Add({0x10 + 0x20 * i, 0x08, zefra::NoteCategory::DATA, L"part"});
        analysis->Annotate(notes, false);
    }
    for (const char* tag : tags)
        PostToHub(AnnotationEvent(EVT_ANNOTATION_FINISHED, analysis->GetId(), Tag(tag)));
    wxTheApp->ProcessPendingEvents();
    guitest::Flush();

    EXPECT_EQ(view->GetMergeCount(), merges + 1);
    std::vector<std::uint64_t> starts;
    for (const auto& hit : view->GetPageHits())
        starts.push_back(hit.start);
    EXPECT_EQ(starts, (std::vector<std::uint64_t>{0x10, 0x30, 0x50, 0x70}));
}

// The names of the annotations are drawn beside the bytes, never over the
// bytes or characters they name: a group that runs over several lines from
// the middle of one, a group within one line, and two groups that start on
// the same line.
TEST_F(HexViewTest, LabelsNeverCoverTheBytesTheyName)
{
    auto analysis = Build(AnalysisBuilder(Pattern(1024))
                              .Notes(Tag("TSTA"),
                                     {{0x08, 0x50, zefra::NoteCategory::HEADERS, L"IMAGE_NT_HEADERS"},
                                      {0x60, 0x08, zefra::NoteCategory::DATA, L"stub"},
                                      {0x68, 0x40, zefra::NoteCategory::CODE, L"Sections"}},
                                     100));
    Resize(900, 500);
    HexView* view = NewView(analysis);
    ASSERT_EQ(view->GetBytesPerLine(), 16u);
    std::set<wxString> drawn;
    for (BinaryMarkupEditor* column : {view->GetBytes(), view->GetChars()}) {
        for (const std::string& fault : labeltest::LabelsOverTheirText(column))
            ADD_FAILURE() << fault;
        for (const labeltest::DrawnLabel& label : labeltest::DrawnLabels(column))
            drawn.insert(label.text);
    }
    // Each name is still shown, where the window has room for it.
    EXPECT_EQ(drawn, (std::set<wxString>{"IMAGE_NT_HEADERS", "stub", "Sections"}));
}

// Bytes that lie between two regions of the file are not shown: the next
// region starts a line of its own, so that the rows of a table in it (here
// 16-byte records from its first byte) start in the first column, each line
// under the name of the region its bytes belong to.
TEST_F(HexViewTest, ARegionAfterAGapStartsItsOwnLineAndKeepsItsColumns)
{
    auto analysis = Build(AnalysisBuilder(Pattern(0x400))
                              .Mapping(0x400000, {zefra::Region(0x1000, 0x34, 0, 0x34, 0x401000, true, L"one"),
                                                  zefra::Region(0x1038, 0x200, 0x38, 0x200, 0x401038, true, L"two")}));
    Resize(900, 500);
    HexView* view = NewView(analysis);
    ASSERT_EQ(view->GetBytesPerLine(), 16u);
    view->GoTo(0x1000);
    guitest::Flush();
    BinaryMarkupEditor* column = view->GetBytes();
    BinaryMarkupEditor* gutter = view->GetGutter();
    const auto firstDigit = [&](zefra::Address address) -> const BmlElement* {
        for (const BmlElement& e : column->GetElements())
            if (e.value == std::int64_t(2 * address))
                return &e;
        return nullptr;
    };
    const BmlElement* start = firstDigit(0x1000);
    ASSERT_NE(start, nullptr);
    for (zefra::Address row = 0x1038; row < 0x1038 + 8 * 16; row += 16) {
        const BmlElement* e = firstDigit(row);
        ASSERT_NE(e, nullptr) << std::hex << row;
        EXPECT_EQ(e->x, start->x) << "the record at " << std::hex << row << " starts a line";
        const std::size_t line = std::size_t(e->y / column->GetLineHeight());
        EXPECT_TRUE(LineOf(gutter, line).StartsWith("     two")) << LineOf(gutter, line);
        EXPECT_TRUE(LineOf(gutter, line).EndsWith(wxString::Format("%09llx:", 0x400000ull + row)))
            << LineOf(gutter, line);
    }
    // The last line of the first region holds its last four bytes only.
    EXPECT_TRUE(LineOf(column, 3).Trim().EndsWith(
        wxString::Format("%02X", unsigned(Pattern(0x400)[0x33]))))
        << LineOf(column, 3);
}

TEST_F(HexViewTest, DeltaAddressesCountFromTheSelection)
{
    auto analysis = MemoryAnalysis(Pattern(1024));
    analysis->Select(zefra::SelectedRange(0x20, 0x30));
    SettingGuard rebased(Cache(), "GUI/ShowRebased");
    SettingGuard hex(Cache(), "GUI/ShowHexadecimalNumbers");
    Cache()->Write("GUI/ShowRebased", true);
    Resize(900, 400);
    HexView* view = NewView(analysis);
    PostToHub(wxCommandEvent(EVT_SETTINGS_CHANGED));
    guitest::Flush();
    EXPECT_EQ(LineOf(view->GetGutter(), 0), "-00000000000000020:");
    EXPECT_EQ(LineOf(view->GetGutter(), 2), "-00000000000000000:");
    EXPECT_EQ(LineOf(view->GetGutter(), 3), "+00000000000000010:");
    Cache()->Write("GUI/ShowHexadecimalNumbers", false);
    PostToHub(wxCommandEvent(EVT_SETTINGS_CHANGED));
    guitest::Flush();
    EXPECT_EQ(LineOf(view->GetGutter(), 2), "+0000000000000000:");
    EXPECT_EQ(LineOf(view->GetGutter(), 0), "-0000000000000032:");
}

// ---------------------------------------------------------------------------
// A real executable

TEST_F(HexViewTest, AnAnalysedExecutableShowsItsSectionsAndStructures)
{
    const std::string path = std::string(buildpaths::FixtureDir()) + "/sample-x86_64.exe";
    ASSERT_TRUE(wxFileExists(path)) << path;
    auto analysis = GetTestApp().GetAnalysisEnvironment()->NewAnalysis(std::make_shared<zefra::CFile>(path));
    Resize(1100, 700);
    HexView* view = NewView(analysis);
    analysis->Run();
    ASSERT_TRUE(guitest::WaitFor([&] { return !view->GetBytes()->GetGroups().empty(); }));
    PostToHub(AnalysisEvent(EVT_ANALYSIS_FINISHED, analysis->GetId()));
    guitest::Flush();

    // The first line is the DOS header, in the image's first region, at the
    // image base.
    EXPECT_TRUE(LineOf(view->GetBytes(), 0).StartsWith("4D 5A")) << LineOf(view->GetBytes(), 0);
    EXPECT_TRUE(LineOf(view->GetChars(), 0).StartsWith("MZ")) << LineOf(view->GetChars(), 0);
    EXPECT_EQ(LineOf(view->GetGutter(), 0).length(), 19u);
    EXPECT_FALSE(view->GetPageHits().empty());
    // The overview strip received the merged annotations.
    EXPECT_EQ(view->GetScrollBar()->GetRange() % view->GetBytesPerLine(), 0u);

    // Sections follow each other: jumping with "s" reaches the next region.
    StatusLog log;
    const std::uint64_t before = view->GetCurrentOffset();
    Char(view, 's');
    EXPECT_GT(view->GetCurrentOffset(), before);
    EXPECT_TRUE(LineOf(view->GetGutter(), 0).Contains(L"\u2502")) << LineOf(view->GetGutter(), 0);

    // For looking at the view by hand: QUORIX_TEST_HOLD_MS keeps the window
    // up, in the light theme and then in the dark one.
    if (const char* hold = std::getenv("QUORIX_TEST_HOLD_MS")) {
        const auto pause = std::chrono::milliseconds(std::atoi(hold));
        view->GoTo(0);
        for (const char* theme : {"vs", "dark"}) {
            GetTestApp().LoadTheme(theme, true);
            guitest::Flush();
            std::fprintf(stderr, "holding the %s theme\n", theme);
            guitest::WaitFor([] { return false; }, pause);
        }
        GetTestApp().LoadTheme("vs", true);
        guitest::Flush();
    }
}

// ---------------------------------------------------------------------------
// Overview scroll bar

TEST(EntropyScrollScale, PositionsAreScaledBelowTheNativeLimit)
{
    EXPECT_EQ(ScrollScaleFor(0), 1u);
    EXPECT_EQ(ScrollScaleFor(2147483646ull), 1u);
    EXPECT_EQ(ScrollScaleFor(2147483647ull), 2u);
    EXPECT_EQ(ScrollScaleFor(4294967296ull), 4u);
    EXPECT_EQ(ScrollScaleFor(~0ull), 1ull << 34);
}

TEST_F(HexViewTest, TheStripsPaintCategoriesTheyAreGivenAndKeepTheirPainting)
{
    auto analysis = Build(AnalysisBuilder(Pattern(4000))
                              .Notes(Tag("TSTA"), {{1000, 1000, zefra::NoteCategory::CODE, L"code"},
                                                   {3000, 500, zefra::NoteCategory::ANOMALY, L"odd"}}));
    HexView* view = NewView(analysis);
    PostToHub(AnalysisEvent(EVT_ANALYSIS_FINISHED, analysis->GetId()));
    guitest::Flush();

    NoteMapper* strip = view->GetScrollBar()->GetAnnotationStrip();
    strip->SetRange(4000);
    const Theme& theme = GetTestApp().GetTheme();
    auto colourAt = [&](wxBitmap& bitmap, int y) {
        wxImage image = bitmap.ConvertToImage();
        return wxColour(image.GetRed(1, y), image.GetGreen(1, y), image.GetBlue(1, y));
    };
    auto same = [](const wxColour& a, const wxColour& b) {
        return a.Red() == b.Red() && a.Green() == b.Green() && a.Blue() == b.Blue();
    };
    wxBitmap bitmap(4, 400);
    strip->PaintInto(bitmap);
    EXPECT_TRUE(same(colourAt(bitmap, 50), strip->GetBackgroundColour()));
    EXPECT_TRUE(same(colourAt(bitmap, 150), theme.GetPaletteBackground(2))) << "a quarter of the file, a quarter of the strip";
    EXPECT_TRUE(same(colourAt(bitmap, 250), strip->GetBackgroundColour()));
    EXPECT_TRUE(same(colourAt(bitmap, 325), strip->GetBackgroundColour())) << "ANOMALY is not among the categories";

    std::set<std::uint8_t> all;
    for (std::uint8_t c = 0; c < 12; ++c)
        all.insert(c);
    strip->SetCategories(all);
    strip->PaintInto(bitmap);
    EXPECT_TRUE(same(colourAt(bitmap, 325), theme.GetPaletteBackground(7)));

    // One pixel high or wide still paints.
    wxBitmap line(1, 1);
    strip->PaintInto(line);
    wxBitmap column(1, 40);
    strip->PaintInto(column);

    // Exposures reuse the painting; a change of data drops it.
    strip->SetSize(6, 100);
    strip->Refresh();
    EXPECT_TRUE(guitest::WaitFor([&] { return strip->HasCachedBitmap(); }, std::chrono::seconds(2)));
    strip->SetCategories(all);
    EXPECT_TRUE(strip->HasCachedBitmap()) << "the same set changes nothing";
    strip->SetAnnotations(nullptr);
    EXPECT_FALSE(strip->HasCachedBitmap());
}

// Elements nested in one another, a deep tree of hidden ones among them
// (deeper than a row walks before the strip lists its coloured elements):
// each row shows the first element, in address order, of a painted
// category that reaches into it.
TEST_F(HexViewTest, TheStripPaintsNestedElementsByTheFirstPaintedOneInEachRow)
{
    using zefra::NoteCategory;
    std::vector<testsupport::TestNote> notes = {{0, 4000, NoteCategory::ANOMALY, L"outer"},
                                                {1000, 1000, NoteCategory::CODE, L"code"},
                                                {1200, 100, NoteCategory::ANOMALY, L"inside the code"},
                                                {2900, 100, NoteCategory::CODE, L"deep code"}};
    for (zefra::Address level = 1; level <= 600; ++level)
        notes.push_back({2000 + level, 1800 - 2 * level, NoteCategory::ANOMALY, L"level"});
    auto analysis = Build(AnalysisBuilder(Pattern(4000)).Notes(Tag("TSTA"), notes));
    HexView* view = NewView(analysis);
    PostToHub(AnalysisEvent(EVT_ANALYSIS_FINISHED, analysis->GetId()));
    guitest::Flush();

    NoteMapper* strip = view->GetScrollBar()->GetAnnotationStrip();
    strip->SetRange(4000);
    const wxColour background = strip->GetBackgroundColour();
    const wxColour code = GetTestApp().GetTheme().GetPaletteBackground(2);
    const wxColour anomaly = GetTestApp().GetTheme().GetPaletteBackground(7);
    wxBitmap bitmap(4, 400); // ten bytes a row
    auto expectRows = [&](const std::vector<std::pair<int, wxColour>>& rows) {
        strip->PaintInto(bitmap);
        const wxImage image = bitmap.ConvertToImage();
        for (const auto& [y, colour] : rows) {
            const wxColour painted(image.GetRed(1, y), image.GetGreen(1, y), image.GetBlue(1, y));
            EXPECT_EQ(painted.GetRGB(), colour.GetRGB()) << "row " << y;
        }
    };
    // Anomalies are not painted at first: the code shows through them.
    expectRows({{50, background}, {110, code}, {125, code}, {190, code}, {205, background}, {250, background},
                {295, code}, {310, background}, {390, background}});

    std::set<std::uint8_t> all;
    for (std::uint8_t c = 0; c < 12; ++c)
        all.insert(c);
    strip->SetCategories(all);
    // The outer anomaly comes first and covers the whole file.
    expectRows({{50, anomaly}, {150, anomaly}, {295, anomaly}, {390, anomaly}});
}

TEST_F(HexViewTest, TheScrollRangeKeepsTheThumbAcrossScales)
{
    HexView* view = NewView(MemoryAnalysis(Pattern(64)));
    EntropyScroll* scroll = view->GetScrollBar();
    scroll->SetRange(1000000);
    scroll->SetThumbPosition(500000);
    EXPECT_EQ(scroll->GetThumbPosition(), 500000u);
    scroll->SetRange(4294967296ull);
    EXPECT_EQ(scroll->GetScale(), 4u);
    EXPECT_EQ(scroll->GetScrollBar()->GetRange(), 1073741824);
    EXPECT_EQ(scroll->GetThumbPosition(), 500000u);
    EXPECT_EQ(scroll->GetAnnotationStrip()->GetRange(), 4294967296ull);
}

} // namespace

} // namespace hexview_test
