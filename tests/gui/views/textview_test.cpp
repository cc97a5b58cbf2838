// The structure view: columns from the width, the line model and every way
// of moving through it (raw lines, structure headers, fields, multi-line
// fields, comments), the address column's forms, damaged structures that
// must not stall a move, typing and pasting over bytes, the HTML export and
// the right-click menus.
#include "engine/components.h"
#include "engine/core/analysis.h"
#include "engine/core/environment.h"
#include "engine/core/file.h"
#include "engine/core/selection.h"
#include "engine/core/structure.h"
#include "engine/core/undo.h"
#include "engine/core/user.h"
#include "gui/app/configstore.h"
#include "gui/app/disasmapp.h"
#include "gui/app/events.h"
#include "gui/markup/bmleditor.h"
#include "gui/toolkit/format.h"
#include "gui/views/entropyscroll.h"
#include "gui/views/datapopupcall.h"
#include "gui/views/textview.h"
#include "gui/views/view.h"
#include "gui/window/disasmwin.h"
#include "gui/workspace/projectpanel.h"
#include "tests/gui/views/grouplabels.h"
#include "tests/support/analysisbuilder.h"
#include "tests/support/buildpaths.h"
#include "tests/support/guitest.h"
#include "tests/support/runwait.h"
#include "tests/support/settingguard.h"
#include "tests/support/statuslog.h"
#include "tests/support/testapp.h"
#include "tests/support/userinput.h"

#include <gtest/gtest.h>
#include <wx/clipbrd.h>
#include <wx/dataobj.h>
#include <wx/ffile.h>
#include <wx/filename.h>
#include <wx/frame.h>
#include <wx/menu.h>
#include <wx/sizer.h>
#include <wx/sstream.h>
#include <wx/xml/xml.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace textview_test {

namespace {

using testsupport::AnalysisBuilder;

constexpr zefra::Address HeaderAt = 0x100;

std::vector<std::uint8_t> Pattern(std::size_t size)
{
    return testsupport::SteppedBytes(size, 7, 1);
}

wxString LineOf(const BinaryMarkupEditor* column, std::size_t line)
{
    const wxArrayString lines = wxSplit(column->GetText(), '\n', '\0');
    return line < lines.size() ? lines[line] : wxString();
}

// The text of the elements placed on line `line` of a column: empty lines
// count, which the column's text leaves out where nothing follows them.
wxString LineAt(const BinaryMarkupEditor* column, int line)
{
    wxString text;
    const int height = column->GetLineHeight();
    for (std::size_t i = 0; i < column->GetElementCount(); ++i)
        if (height > 0 && column->GetElements()[i].y / height == line)
            text += column->GetElementText(uint32_t(i));
    return text;
}

std::size_t LineCount(const BinaryMarkupEditor* column)
{
    return wxSplit(column->GetText(), '\n', '\0').size();
}

// A header with the kinds of field the view lays out differently: numbers,
// a nested structure (a header line of its own), a flags field (one line,
// not one per bit), a 300-byte string (several lines of characters) and a
// last number.
std::shared_ptr<const zefra::Field> HeaderDefinition()
{
    auto entry = std::make_shared<zefra::Structure>("ENTRY");
    entry->Add("Low", zefra::U16());
    entry->Add("High", zefra::U16());
    auto header = std::make_shared<zefra::Structure>("HEADER");
    header->Add("Magic", zefra::U32());
    header->Add("Count", zefra::U16());
    header->Add("Entry", entry);
    header->Add("Flags", std::make_shared<zefra::BitField>("Flags", 2, false, std::vector<std::string>{"Read", "Write"}));
    header->Add("Name", std::make_shared<zefra::StringField>(zefra::FIELD_STRING, "Name", 300, false));
    header->Add("Tail", zefra::U32());
    return header;
}
// Offsets of the fields above.
constexpr zefra::Address MagicAt = HeaderAt, CountAt = HeaderAt + 4, EntryAt = HeaderAt + 6,
                         HighAt = HeaderAt + 8, FlagsAt = HeaderAt + 10, NameAt = HeaderAt + 12,
                         TailAt = NameAt + 300, HeaderEnd = TailAt + 4;

using testsupport::SettingGuard;

class TextViewTest : public testing::Test
{
protected:
    void SetUp() override
    {
        for (const char* key : {"GUI/Data/MaxStructColumns", "GUI/Data/MinStructColumns", "GUI/FastScroll"})
            m_guards.push_back(std::make_unique<SettingGuard>(Config(), key));
        for (const char* key : {"GUI/ShowPhysicalAddress", "GUI/ShowRebased", "GUI/ShowHexadecimalNumbers"})
            m_guards.push_back(std::make_unique<SettingGuard>(Cache(), key));
        m_frame = new wxFrame(nullptr, wxID_ANY, "structures", wxDefaultPosition, wxSize(900, 400));
        m_frame->SetSizer(new wxBoxSizer(wxVERTICAL));
        m_frame->Show();
        m_frame->Bind(wxEVT_CHAR, &TextViewTest::OnPassedOnChar, this);
    }

    void TearDown() override
    {
        m_frame->Unbind(wxEVT_CHAR, &TextViewTest::OnPassedOnChar, this);
        m_frame->Destroy();
        guitest::Flush();
        m_guards.clear();
    }

    static ConfigStore* Cache() { return GetTestApp().GetCache(); }
    static ConfigStore* Config() { return GetTestApp().GetConfig(); }

    // Lines of exactly `columns` bytes, whatever the window's width.
    static void FixColumns(unsigned columns)
    {
        Config()->Write("GUI/Data/MaxStructColumns", long(columns));
        Config()->Write("GUI/Data/MinStructColumns", long(columns));
    }

    std::shared_ptr<zefra::Analysis> Build(const AnalysisBuilder& builder)
    {
        return builder.Build(GetTestApp().GetAnalysisEnvironment());
    }

    TextView* NewView(std::shared_ptr<zefra::Analysis> analysis, bool inMainWindow = true)
    {
        m_panel = new ProjectPanel(&GetTestApp(), std::move(analysis), m_frame, nullptr, wxDefaultSize, false);
        m_panel->Hide();
        auto* view = new TextView(m_panel, m_frame, inMainWindow);
        m_frame->GetSizer()->Add(view, 1, wxEXPAND);
        m_frame->Layout();
        view->Show();
        guitest::Flush();
        view->GoTo(0);
        guitest::Flush();
        return view;
    }

    // A key typed by the user with the text focused; true when the view
    // kept it.
    bool Char(TextView* view, int key, int modifiers = 0)
    {
        guitest::UserInput input;
        EXPECT_TRUE(input.Focus(view->GetTextColumn()));
        m_charsPassedOn = 0;
        if (key < WXK_START && wxIsprint(key) && modifiers == 0)
            input.Type(wxString(wxUniChar(key)));
        else
            input.Key(key, modifiers);
        return m_charsPassedOn == 0;
    }

    void Wheel(TextView* view, int rotation, int lines)
    {
        wxMouseEvent wheel(wxEVT_MOUSEWHEEL);
        wheel.m_wheelRotation = rotation;
        wheel.m_linesPerAction = lines;
        wheel.m_wheelAxis = wxMOUSE_WHEEL_VERTICAL;
        view->GetEventHandler()->ProcessEvent(wheel);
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

    wxFrame* m_frame = nullptr;
    ProjectPanel* m_panel = nullptr;
    std::vector<std::unique_ptr<SettingGuard>> m_guards;
    int m_charsPassedOn = 0;
};

// ---------------------------------------------------------------------------
// Columns and the line model

TEST_F(TextViewTest, ColumnsAreMultiplesOf16WithinTheLimitsTheMinimumWinning)
{
    TextView* view = NewView(Build(AnalysisBuilder(Pattern(8192))));
    const int cell = view->GetTextColumn()->GetCellWidth();
    ASSERT_GT(cell, 0);
    struct Case
    {
        unsigned cells;
        long minimum, maximum;
        unsigned expected;
    };
    const Case cases[] = {
        {120, 16, 192, 112}, // 120 cells: seven blocks of 16
        {120, 16, 64, 64},   // the maximum
        {20, 16, 192, 16},   // narrow: the minimum
        {120, 64, 32, 64},   // a minimum above the maximum wins
    };
    for (const Case& c : cases) {
        Config()->Write("GUI/Data/MinStructColumns", c.minimum);
        Config()->Write("GUI/Data/MaxStructColumns", c.maximum);
        PostToHub(wxCommandEvent(EVT_SETTINGS_CHANGED));
        guitest::Flush();
        // The text's room is the frame less the address column, its border
        // and the scroll bar; 16 pixels of it stay free.
        const int others = view->GetSize().x - view->GetTextColumn()->GetSize().x;
        Resize(others + int(c.cells) * cell + view->FromDIP(16), 400);
        EXPECT_EQ(view->GetColumns(), c.expected) << c.cells << " cells, " << c.minimum << "-" << c.maximum;
        EXPECT_EQ(view->GetShownEnd(), std::uint64_t(view->GetRows()) * c.expected) << c.cells << " cells";
    }
}

TEST_F(TextViewTest, ARawFileScrollsUntilItsLastByteIsTheSecondLine)
{
    FixColumns(16);
    TextView* view = NewView(Build(AnalysisBuilder(Pattern(4096))));
    ASSERT_EQ(view->GetColumns(), 16u);
    const unsigned rows = view->GetRows();
    ASSERT_GE(rows, 4u);
    const std::uint64_t last = 4096 - 17;
    EXPECT_EQ(view->GetLastTop(), last);

    struct Step
    {
        int key;
        std::uint64_t top;
    };
    const Step steps[] = {
        {WXK_DOWN, 16},
        {WXK_RIGHT, 17},
        {WXK_LEFT, 16},
        {WXK_UP, 0},
        {WXK_UP, 0},
        {WXK_PAGEDOWN, std::uint64_t(rows) * 16},
        {WXK_PAGEUP, 0},
        {WXK_END, last},
        {WXK_DOWN, last},
        {WXK_PAGEDOWN, last},
        {WXK_RIGHT, last},
        {WXK_UP, last - 16},
        {WXK_HOME, 0},
    };
    for (const Step& step : steps) {
        EXPECT_TRUE(Char(view, step.key)) << "key " << step.key;
        EXPECT_EQ(view->GetCurrentOffset(), step.top) << "key " << step.key;
    }
    Char(view, WXK_END);
    EXPECT_EQ(LineCount(view->GetTextColumn()), 2u) << "the last page shows two lines";
    EXPECT_EQ(LineOf(view->GetTextColumn(), 1).length(), 1u);
    EXPECT_EQ(view->GetShownEnd(), 4096u);

    // The wheel: three lines a notch, the last two steps reaching the end.
    Char(view, WXK_HOME);
    Wheel(view, -120, 3);
    EXPECT_EQ(view->GetCurrentOffset(), 48u);
    Wheel(view, 120, 2);
    EXPECT_EQ(view->GetCurrentOffset(), 16u);
}

TEST_F(TextViewTest, FieldLinesHeadersAndMultiLineFieldsMoveByWhatTheyShow)
{
    FixColumns(64);
    TextView* view = NewView(Build(AnalysisBuilder(Pattern(4096)).Structure(HeaderAt, HeaderDefinition(), L"HEADER")));
    ASSERT_EQ(view->GetColumns(), 64u);
    ASSERT_GE(view->GetRows(), 12u);
    view->GoTo(HeaderAt);
    guitest::Flush();

    // Headers of the structures starting here, then one line per field;
    // the flags as one line; the string's first 16 bytes after its name.
    const BinaryMarkupEditor* text = view->GetTextColumn();
    EXPECT_EQ(LineOf(text, 0).Trim(false), wxString(L"\u25cf HEADER:"));
    EXPECT_TRUE(LineOf(text, 1).Trim(false).StartsWith("Magic:"));
    EXPECT_TRUE(LineOf(text, 2).Trim(false).StartsWith("Count:"));
    EXPECT_EQ(LineOf(text, 3).Trim(false), wxString(L"\u25cf Entry:"));
    EXPECT_TRUE(LineOf(text, 4).StartsWith("        Low:"));
    EXPECT_TRUE(LineOf(text, 5).Trim(false).StartsWith("High:"));
    EXPECT_TRUE(LineOf(text, 6).Trim(false).StartsWith("Flags:"));
    EXPECT_TRUE(LineOf(text, 7).Trim(false).StartsWith("Name:"));
    EXPECT_FALSE(LineOf(text, 8).Trim(false).StartsWith("Read")) << "no line per flag";
    const std::vector<wxString>& glyphs = GetCharsetGlyphs(1);
    const std::vector<std::uint8_t> bytes = Pattern(4096);
    wxString first;
    for (std::size_t i = 0; i < 16; ++i)
        first += glyphs[bytes[NameAt + i]];
    EXPECT_EQ(LineOf(text, 7).Mid(48), first);
    EXPECT_EQ(LineOf(text, 8).length(), 64u) << "further lines of the string hold 64 bytes";
    // Header lines leave the address column empty.
    EXPECT_TRUE(LineAt(view->GetAddressColumn(), 0).empty());
    EXPECT_FALSE(LineAt(view->GetAddressColumn(), 1).empty());

    struct Step
    {
        int key;
        std::uint64_t top;
    };
    const Step steps[] = {
        {WXK_DOWN, CountAt}, // the header line and Magic go together
        {WXK_DOWN, EntryAt},
        {WXK_DOWN, HighAt},
        {WXK_DOWN, FlagsAt},
        {WXK_DOWN, NameAt},
        {WXK_DOWN, NameAt + 16}, // the string's first line
        {WXK_DOWN, NameAt + 80}, // then 64 bytes a line
        {WXK_UP, NameAt + 16},
        {WXK_UP, NameAt},        // back onto the field's first byte
        {WXK_UP, FlagsAt},       // a whole field
        {WXK_UP, HighAt},
    };
    for (const Step& step : steps) {
        Char(view, step.key);
        EXPECT_EQ(view->GetCurrentOffset(), step.top) << "key " << step.key;
    }

    // Just below the structure, a line up lands on its last field.
    view->GoTo(HeaderEnd);
    guitest::Flush();
    Char(view, WXK_UP);
    EXPECT_EQ(view->GetCurrentOffset(), TailAt);
    // Page Up leaves the old top as the line just below the new page.
    view->GoTo(HeaderEnd + 64 * 20);
    guitest::Flush();
    const std::uint64_t oldTop = view->GetCurrentOffset();
    Char(view, WXK_PAGEUP);
    EXPECT_LT(view->GetCurrentOffset(), oldTop);
    EXPECT_LE(view->GetShownEnd(), oldTop);
    const std::uint64_t newTop = view->GetCurrentOffset();
    EXPECT_GT(view->LineDown(true, newTop), newTop);
}

// The names of the annotations are drawn beside the text, never over the
// fields or characters they name: on a structure and on raw lines.
TEST_F(TextViewTest, LabelsNeverCoverTheTextTheyName)
{
    FixColumns(64);
    TextView* view = NewView(Build(AnalysisBuilder(Pattern(4096))
                                       .Structure(HeaderAt, HeaderDefinition(), L"HEADER")
                                       .Notes(zefra::MakeTag("TSTA"),
                                              {{0x20, 0x90, zefra::NoteCategory::DATA, L"raw run"},
                                               {HeaderAt, 12, zefra::NoteCategory::HEADERS, L"file header"}},
                                              100)));
    ASSERT_EQ(view->GetColumns(), 64u);
    std::set<wxString> drawn;
    for (unsigned top : {0u, unsigned(HeaderAt)}) {
        view->GoTo(top);
        guitest::Flush();
        for (const std::string& fault : labeltest::LabelsOverTheirText(view->GetTextColumn()))
            ADD_FAILURE() << fault << " (page at " << top << ")";
        for (const labeltest::DrawnLabel& label : labeltest::DrawnLabels(view->GetTextColumn()))
            drawn.insert(label.text);
    }
    // Each name is still shown, where the window has room for it.
    EXPECT_EQ(drawn.count("raw run"), 1u);
    EXPECT_EQ(drawn.count("file header"), 1u);
}

TEST_F(TextViewTest, CommentLinesComeBeforeTheirByteAndEndTheRawLine)
{
    FixColumns(16);
    Cache()->Write("GUI/ShowPhysicalAddress", true);
    TextView* view = NewView(Build(AnalysisBuilder(Pattern(4096)).Comment(0x14, L"one\ntwo")));
    const BinaryMarkupEditor* text = view->GetTextColumn();
    view->GoTo(0x10);
    guitest::Flush();
    EXPECT_EQ(LineOf(text, 0).length(), 4u) << "the raw line ends before the commented byte";
    EXPECT_EQ(LineOf(text, 1), "; one");
    EXPECT_EQ(LineOf(text, 2), "; two");
    EXPECT_EQ(LineOf(text, 3).length(), 16u);
    EXPECT_TRUE(LineAt(view->GetAddressColumn(), 1).empty());
    EXPECT_TRUE(LineAt(view->GetAddressColumn(), 3).EndsWith("#00000014:")) << LineAt(view->GetAddressColumn(), 3);
}

// ---------------------------------------------------------------------------
// The address column

TEST_F(TextViewTest, AddressFormsFollowTheTogglesAndBookmarksShortenThem)
{
    FixColumns(16);
    std::vector<zefra::Region> regions{zefra::Region(0x1000, 0x800, 0, 0x800, 0x401000, true, L".text"),
                                       zefra::Region(0x1800, 0x800, 0x800, 0x800, 0, false, L"overlay")};
    auto analysis = Build(AnalysisBuilder(Pattern(4096)).Mapping(0x400000, regions).Bookmark(1, 0x1042).Bookmark(3, 0x104f));
    TextView* view = NewView(analysis);
    analysis->Select(zefra::SelectedRange(0x1020, 0x1024));
    guitest::Flush();

    struct Case
    {
        bool physical, rebased, hexadecimal;
        zefra::Address top;
        wxString first;
    };
    const Case cases[] = {
        {false, false, true, 0x1010, L"   .text\u2502000401010:"},
        {false, false, false, 0x1010, L"   .text\u2502004198416:"},
        {true, false, true, 0x1010, L"   .text\u2502#00000010:"},
        {false, false, true, 0x1800, L" overlay\u2502#00000800:"},  // a region without addresses
        {false, true, true, 0x1020, L"-00000000000000000:"},       // the selection's own line
        {false, true, true, 0x1000, L"-00000000000000020:"},
        {false, true, true, 0x1030, L"+00000000000000010:"},
        {false, true, false, 0x1000, L"-0000000000000032:"},
    };
    for (const Case& c : cases) {
        Cache()->Write("GUI/ShowPhysicalAddress", c.physical);
        Cache()->Write("GUI/ShowRebased", c.rebased);
        Cache()->Write("GUI/ShowHexadecimalNumbers", c.hexadecimal);
        PostToHub(wxCommandEvent(EVT_SETTINGS_CHANGED));
        guitest::Flush();
        view->GoTo(c.top);
        guitest::Flush();
        EXPECT_EQ(LineAt(view->GetAddressColumn(), 0), c.first) << std::hex << c.top;
    }

    // Bookmarks 1 and 3 on one line: two glyphs, two characters fewer.
    Cache()->Write("GUI/ShowRebased", false);
    Cache()->Write("GUI/ShowHexadecimalNumbers", true);
    PostToHub(wxCommandEvent(EVT_SETTINGS_CHANGED));
    guitest::Flush();
    view->GoTo(0x1040);
    guitest::Flush();
    EXPECT_EQ(LineAt(view->GetAddressColumn(), 0), GetDigitString(1) + GetDigitString(3) + L" .text\u2502000401040:");
    EXPECT_EQ(LineAt(view->GetAddressColumn(), 1), L"   .text\u2502000401050:");
}

// ---------------------------------------------------------------------------
// Damaged structures

TEST_F(TextViewTest, EveryMoveEndsOnADamagedTruncatedFile)
{
    std::ifstream in(std::string(buildpaths::FixtureDir()) + "/sample-native.elf", std::ios::binary);
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_GT(bytes.size(), 4096u);
    // Cut inside the program headers, with the section table said to lie
    // at the very end of the address space and absurd counts.
    bytes.resize(0x150);
    for (std::size_t i = 0x28; i < 0x30; ++i)
        bytes[i] = 0xFF; // e_shoff
    bytes[0x38] = 0xFF, bytes[0x39] = 0xFF; // e_phnum
    bytes[0x3C] = 0xFF, bytes[0x3D] = 0xFF; // e_shnum
    auto analysis = Build(AnalysisBuilder(bytes, L"damaged.elf"));
    analysis->Run();
    FixColumns(16);
    TextView* view = NewView(analysis);
    const std::uint64_t end = analysis->GetMapping()->GetEnd();
    for (int round = 0; round < 2; ++round) {
        for (int key : {WXK_DOWN, WXK_DOWN, WXK_PAGEDOWN, WXK_END, WXK_PAGEUP, WXK_UP, WXK_PAGEUP, WXK_PAGEUP,
                        WXK_RIGHT, WXK_LEFT, WXK_HOME, WXK_PAGEDOWN, WXK_PAGEDOWN}) {
            Char(view, key);
            EXPECT_LE(view->GetCurrentOffset(), end) << "key " << key;
        }
        Wheel(view, -120, 5);
        Wheel(view, 120, 5);
        FixColumns(64);
        PostToHub(wxCommandEvent(EVT_SETTINGS_CHANGED));
        guitest::Flush();
    }
    // Every address as the top: each page is laid out and ends.
    for (std::uint64_t a = 0; a < end; a += 3)
        EXPECT_LE(view->Print(a, true), a);
}

// A click on one character or one field name paints only what it selected:
// the run of selected elements starts and ends on elements the selection
// holds, not on field values, whose places are not the file's.
TEST_F(TextViewTest, ASelectionPaintsOnlyTheElementsItHolds)
{
    FixColumns(64);
    TextView* view = NewView(Build(AnalysisBuilder(Pattern(4096)).Structure(HeaderAt, HeaderDefinition(), L"HEADER")));
    view->GoTo(HeaderAt);
    guitest::Flush();
    BinaryMarkupEditor* text = view->GetTextColumn();
    struct Case
    {
        const char* what;
        zefra::Address at;
        bool name;
    };
    const Case cases[] = {
        {"the first character of a string", NameAt, false},
        {"a character past the first of a string", NameAt + 3, false},
        {"the name of a number", CountAt, true},
        {"the name of the last number", TailAt, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::uint32_t clicked = bml::None;
        for (std::uint32_t i = 0; i < text->GetElementCount(); ++i) {
            const BmlElement& e = text->GetElements()[i];
            const bool isName = text->GetMarkup(e.markup).flags & bml::Link;
            if (e.value == std::int64_t(c.at) && (text->GetMarkup(e.markup).flags & bml::Selectable) &&
                isName == c.name) {
                clicked = i;
                break;
            }
        }
        ASSERT_NE(clicked, bml::None);
        const wxRect rect = text->GetElements()[clicked].Rect();
        guitest::UserInput input;
        ASSERT_TRUE(input.Focus(text));
        input.Click(text, text->CalcScrolledPosition(rect.GetPosition()) + wxPoint(rect.width / 2, rect.height / 2));
        guitest::Flush();
        ASSERT_TRUE(text->HasSelection());
        ASSERT_EQ(text->GetSelection().First(), std::int64_t(c.at));

        const auto [first, last] = text->FindSelectionRun();
        ASSERT_NE(first, bml::None);
        for (const std::uint32_t end : {first, last}) {
            const BmlElement& e = text->GetElements()[end];
            EXPECT_TRUE(text->GetMarkup(e.markup).flags & bml::Selectable) << "element " << end;
            EXPECT_TRUE(text->MeetsSelection(e.value, e.span)) << "element " << end;
        }
        EXPECT_EQ(text->GetElements()[first].y, text->GetElements()[last].y) << "the run spans lines";
    }
}

// ---------------------------------------------------------------------------
// Typing, pasting and exporting

// A file on disk with counting bytes, removed at the end.
class DiskFile
{
public:
    explicit DiskFile(std::size_t size) : m_bytes(Pattern(size))
    {
        m_path = wxFileName::CreateTempFileName("quorix-text");
        std::ofstream(m_path.ToStdString(), std::ios::binary)
            .write(reinterpret_cast<const char*>(m_bytes.data()), std::streamsize(m_bytes.size()));
    }
    ~DiskFile() { wxRemoveFile(m_path); }
    const wxString& GetPath() const { return m_path; }
    const std::vector<std::uint8_t>& GetBytes() const { return m_bytes; }
    std::vector<std::uint8_t> OnDisk() const
    {
        std::ifstream in(m_path.ToStdString(), std::ios::binary);
        return std::vector<std::uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }

private:
    wxString m_path;
    std::vector<std::uint8_t> m_bytes;
};

std::shared_ptr<zefra::Analysis> OpenDiskFile(const DiskFile& disk)
{
    auto file = std::make_shared<zefra::FileMapped>(std::filesystem::path(disk.GetPath().ToStdString()));
    return GetTestApp().GetAnalysisEnvironment()->NewAnalysis(file);
}

std::vector<std::uint8_t> InMemory(const zefra::Analysis& analysis, std::uint64_t offset, std::size_t size)
{
    const std::uint8_t* bytes = analysis.GetFile()->Read(offset, size);
    return bytes ? std::vector<std::uint8_t>(bytes, bytes + size) : std::vector<std::uint8_t>();
}

// The user clicks the character of `address` and presses Insert: the edit
// cursor stands on it.
void StartEditing(TextView* view, std::uint64_t address)
{
    BinaryMarkupEditor* text = view->GetTextColumn();
    const uint32_t element = text->FindEditable(std::int64_t(address), true);
    ASSERT_NE(element, bml::None) << address;
    const wxRect rect = text->GetElements()[element].Rect();
    guitest::UserInput input;
    ASSERT_TRUE(input.Focus(text));
    input.Click(text, text->CalcScrolledPosition(rect.GetPosition()) + wxPoint(rect.width / 2, rect.height / 2));
    if (!text->IsEditing())
        input.Key(WXK_INSERT);
    ASSERT_TRUE(text->IsEditing());
    ASSERT_EQ(text->GetSelection().First(), std::int64_t(address));
}

TEST_F(TextViewTest, TypingOverCharactersIsAnUndoableEditUntilSave)
{
    FixColumns(16);
    DiskFile disk(4096);
    auto analysis = OpenDiskFile(disk);
    TextView* view = NewView(analysis);
    view->GoTo(0x100);
    guitest::Flush();
    StartEditing(view, 0x104);

    guitest::UserInput input;
    guitest::WhenModal boxes([](wxDialog*) {});
    input.Type("AZ");
    // The write and the cursor's step each follow the edit's run.
    guitest::WaitFor(
        [&] {
            return InMemory(*analysis, 0x104, 2) == std::vector<std::uint8_t>{'A', 'Z'} &&
                   view->GetTextColumn()->GetSelection().First() == 0x106;
        },
        std::chrono::seconds(5));
    EXPECT_EQ(InMemory(*analysis, 0x104, 2), (std::vector<std::uint8_t>{'A', 'Z'}));
    EXPECT_EQ(view->GetTextColumn()->GetSelection().First(), 0x106) << "the cursor moves on with each character";
    EXPECT_EQ(disk.OnDisk(), disk.GetBytes()) << "nothing reaches the disk before Save";
    EXPECT_TRUE(boxes.GetMessages().empty());

    // Each character was its own edit: undone one by one to the old bytes.
    const std::vector<std::uint8_t> old(disk.GetBytes().begin() + 0x100, disk.GetBytes().begin() + 0x110);
    for (int i = 0; i < 2; ++i)
        EXPECT_NE(m_panel->StepHistory(ViewHost::HistoryStep::Undo), ViewHost::EditResult::Refused);
    EXPECT_TRUE(guitest::WaitFor([&] { return InMemory(*analysis, 0x100, 16) == old; }, std::chrono::seconds(10)));
    EXPECT_EQ(disk.OnDisk(), disk.GetBytes());
}

TEST_F(TextViewTest, PastingWritesTextAsCharactersAndBinaryDataAsItIs)
{
    FixColumns(16);
    DiskFile disk(4096);
    auto analysis = OpenDiskFile(disk);
    TextView* view = NewView(analysis);
    StatusLog log;
    guitest::WhenModal boxes([](wxDialog*) {});

    EXPECT_FALSE(view->Paste());
    EXPECT_EQ(log.messages.back(), "Not in edit mode !");
    StartEditing(view, 0x20);

    auto setClipboard = [](wxDataObject* data) {
        wxClipboardLocker locker;
        ASSERT_FALSE(!locker);
        wxTheClipboard->SetData(data);
    };
    struct Case
    {
        const char* what;
        std::function<wxDataObject*()> make;
        std::vector<std::uint8_t> written;
    };
    const std::vector<std::uint8_t> binary{0x00, 0xFF, 0x10};
    auto custom = [binary]() {
        auto* data = new wxCustomDataObject(wxDataFormat("application/octet-stream"));
        data->SetData(binary.size(), binary.data());
        return data;
    };
    const Case cases[] = {
        {"text", [] { return new wxTextDataObject("4142"); }, {'4', '1', '4', '2'}},
        // A character above 127 is the byte whose glyph the charset shows.
        {"glyph", [] { return new wxTextDataObject("A" + GetCharsetGlyphs(0xE9, 1)); }, {'A', 0xE9}},
        {"binary", custom, binary},
        {"both", [custom] {
             auto* both = new wxDataObjectComposite;
             both->Add(new wxTextDataObject("text"));
             both->Add(custom());
             return both;
         }, binary},
    };
    for (const Case& c : cases) {
        setClipboard(c.make());
        ASSERT_TRUE(view->Paste()) << c.what;
        EXPECT_EQ(log.messages.back(), wxString::Format("pasted %zd bytes at #20", c.written.size())) << c.what;
        EXPECT_TRUE(guitest::WaitFor([&] { return InMemory(*analysis, 0x20, c.written.size()) == c.written; },
                                     std::chrono::seconds(10)))
            << c.what;
        EXPECT_NE(m_panel->StepHistory(ViewHost::HistoryStep::Undo), ViewHost::EditResult::Refused) << c.what;
        const std::vector<std::uint8_t> old(disk.GetBytes().begin() + 0x20, disk.GetBytes().begin() + 0x24);
        EXPECT_TRUE(guitest::WaitFor([&] { return InMemory(*analysis, 0x20, 4) == old; }, std::chrono::seconds(10)))
            << c.what;
    }
    EXPECT_EQ(disk.OnDisk(), disk.GetBytes());

    // A character that no byte shows: refused, nothing written.
    setClipboard(new wxTextDataObject(L"a\u20ac"));
    EXPECT_FALSE(view->Paste());
    ASSERT_FALSE(boxes.GetMessages().empty());
    EXPECT_EQ(boxes.GetMessages().back(), L"\u20ac is not a valid ascii character");
    EXPECT_EQ(InMemory(*analysis, 0x20, 1)[0], disk.GetBytes()[0x20]);

    // Past the end of the file: refused, nothing written.
    view->GoTo(4096 - 16);
    guitest::Flush();
    StartEditing(view, 4094);
    setClipboard(new wxTextDataObject("four"));
    EXPECT_FALSE(view->Paste());
    ASSERT_FALSE(boxes.GetMessages().empty());
    EXPECT_TRUE(boxes.GetMessages().back().StartsWith("cannot paste 4 bytes at #ffe")) << boxes.GetMessages().back();
    EXPECT_EQ(InMemory(*analysis, 4094, 2), std::vector<std::uint8_t>(disk.GetBytes().end() - 2, disk.GetBytes().end()));
}

TEST_F(TextViewTest, TheHtmlExportIsWellFormedAndEscapesNames)
{
    FixColumns(64);
    auto analysis = Build(AnalysisBuilder(Pattern(4096))
                              .Structure(HeaderAt, HeaderDefinition(), L"<script>alert(1)</script>")
                              .Comment(0x20, L"a & b"));
    TextView* view = NewView(analysis);
    view->GoTo(0x10);
    guitest::Flush();
    const wxString path = wxFileName::CreateTempFileName("quorix-export");
    ASSERT_TRUE(view->WriteHtml(path));
    wxString html;
    ASSERT_TRUE(wxFFile(path).ReadAll(&html, wxConvUTF8));
    wxRemoveFile(path);
    EXPECT_EQ(html.Find("<script>"), wxNOT_FOUND);
    EXPECT_NE(html.Find("&lt;script&gt;alert(1)&lt;/script&gt;"), wxNOT_FOUND);
    EXPECT_NE(html.Find("; a &amp; b"), wxNOT_FOUND);
    EXPECT_NE(html.Find("<title>Quorix structure view</title>"), wxNOT_FOUND);
    wxStringInputStream stream(html);
    wxXmlDocument document;
    ASSERT_TRUE(document.Load(stream)) << "the page parses as XML";
    EXPECT_EQ(document.GetRoot()->GetName(), "html");
    EXPECT_FALSE(view->WriteHtml("/nonexistent-folder/structure_view.html"));
}

// ---------------------------------------------------------------------------
// Menus

TEST_F(TextViewTest, MenusFollowWhatLiesUnderTheMouse)
{
    FixColumns(64);
    std::vector<zefra::Region> regions{zefra::Region(0, 0x1000, 0, 0x1000, 0x400000, true, L".data")};
    auto analysis = Build(AnalysisBuilder(Pattern(4096)).Mapping(0x400000, regions)
                              .Structure(HeaderAt, HeaderDefinition(), L"HEADER"));
    TextView* view = NewView(analysis);
    const BinaryMarkupEditor* text = view->GetTextColumn();

    // The address column of a line inside a section: the section's menu and
    // a separator above the address menu.
    BmlEvent address(EVT_BML_CONTEXT_MENU);
    address.m_value = 0x20;
    address.m_data = 0x20;
    std::unique_ptr<wxMenu> menu = view->BuildContextMenu(address, true);
    ASSERT_TRUE(menu);
    ASSERT_GE(menu->GetMenuItemCount(), 2u);
    EXPECT_EQ(menu->FindItemByPosition(0)->GetItemLabelText(), "section");
    EXPECT_TRUE(menu->FindItemByPosition(0)->IsSubMenu());
    EXPECT_TRUE(menu->FindItemByPosition(1)->IsSeparator());

    // A value: the whole field becomes the selection before the menu opens.
    BmlEvent value(EVT_BML_CONTEXT_MENU);
    value.m_markup = std::uint8_t(text->FindMarkup("struct-number"));
    value.m_data = CountAt;
    value.m_value = -1;
    EXPECT_TRUE(view->BuildContextMenu(value, false));
    auto selected = std::dynamic_pointer_cast<zefra::Selected>(analysis->GetAnnotation(zefra::MakeTag("SEL")));
    ASSERT_TRUE(selected);
    EXPECT_EQ(selected->GetLastSelection().GetStart(), CountAt);
    EXPECT_EQ(selected->GetLastSelection().GetSize(), 2u);

    // A field name inside the selection: the selection's menu on top.
    BmlEvent name(EVT_BML_CONTEXT_MENU);
    name.m_markup = std::uint8_t(text->FindMarkup("field"));
    name.m_value = CountAt;
    menu = view->BuildContextMenu(name, false);
    ASSERT_TRUE(menu);
    ASSERT_GE(menu->GetMenuItemCount(), 2u);
    EXPECT_EQ(menu->FindItemByPosition(0)->GetItemLabelText(), "Selection");
    EXPECT_TRUE(menu->FindItemByPosition(1)->IsSeparator());
    // Outside any structure: no field menu.
    name.m_value = 0x10;
    EXPECT_FALSE(view->BuildContextMenu(name, false));
}

// ---------------------------------------------------------------------------
// Popups and embedded views

TEST_F(TextViewTest, APopupOverAPointerChoosesItsView)
{
    TextView* view = NewView(Build(AnalysisBuilder(Pattern(4096)).Structure(HeaderAt, HeaderDefinition(), L"HEADER")));
    EXPECT_EQ(ChooseDataPopupView(*view->GetAnalysis(), CountAt, false), VIEW_STRUCTURE);
    EXPECT_EQ(ChooseDataPopupView(*view->GetAnalysis(), 0x800, false), VIEW_HEXA);
}

TEST_F(TextViewTest, AnEmbeddedViewKeepsItsKeysAndOffersNoEditing)
{
    TextView* view = NewView(Build(AnalysisBuilder(Pattern(4096))), false);
    EXPECT_TRUE(Char(view, 'm')) << "no letter jumps outside the main window";
    EXPECT_TRUE(view->GetTextColumn()->IsReadOnly());
    TextView* main = NewView(Build(AnalysisBuilder(Pattern(4096))), true);
    EXPECT_FALSE(Char(main, '!')) << "the main window's views pass other keys on";
}

} // namespace

// ---------------------------------------------------------------------------
// Typing in the main window

// A program opened in the main window: there the analysis runs again after
// each write and the page is drawn anew. Typing goes on at the next
// character all the same, whether the user clicked first or pressed Insert
// with nothing chosen (typing then starts on the first character field,
// e_res at 0x1c).
class TextViewInWindowTest : public testing::Test
{
protected:
    static void SetUpTestSuite() { GetTestApp().EnsureMainWindow(); }

    void TearDown() override
    {
        GetTestApp().CloseAllProjects();
        std::error_code ignored;
        if (!m_copy.empty())
            std::filesystem::remove(m_copy, ignored);
    }

    // A copy of the sample program in the test's folder, opened in a new
    // tab, with its structure view shown once the analysis is done.
    TextView* Open()
    {
        const std::filesystem::path sample = buildpaths::Fixture("sample-x86_64.exe");
        if (!std::filesystem::exists(sample)) {
            ADD_FAILURE() << "no fixture " << sample;
            return nullptr;
        }
        m_copy = std::filesystem::path(GetTestApp().GetRoot().utf8_string()) / "typed-over.exe";
        std::filesystem::copy_file(sample, m_copy, std::filesystem::copy_options::overwrite_existing);
        m_panel = GetTestApp().GetWindow()->StartProject(wxString::FromUTF8(m_copy.string()), nullptr, nullptr,
                                                         nullptr, true);
        if (!m_panel) {
            ADD_FAILURE() << "the program did not open";
            return nullptr;
        }
        EXPECT_TRUE(guitest::WaitForFirstRun(m_panel->GetAnalysis()));
        m_panel->SwitchView(VIEW_STRUCTURE, true, true);
        guitest::Flush();
        return dynamic_cast<TextView*>(m_panel->GetView(VIEW_STRUCTURE));
    }

    std::string Memory(std::uint64_t offset, std::uint64_t size) const
    {
        return m_panel->GetAnalysis()->GetFile()->ReadCopy(offset, size);
    }

    ProjectPanel* m_panel = nullptr;
    std::filesystem::path m_copy;
};

TEST_F(TextViewInWindowTest, TypingInAProgramsHeaderMovesOnAfterEachWrite)
{
    constexpr std::uint64_t eRes = 0x1c;
    for (const bool click : {false, true}) {
        SCOPED_TRACE(click ? "clicked first" : "Insert alone");
        TextView* view = Open();
        ASSERT_NE(view, nullptr);
        auto analysis = m_panel->GetAnalysis();
        BinaryMarkupEditor* text = view->GetTextColumn();
        guitest::UserInput input;
        guitest::WhenModal boxes([](wxDialog*) {});
        if (click) {
            StartEditing(view, eRes + 2);
        } else {
            ASSERT_TRUE(input.Focus(text));
            input.Key(WXK_INSERT);
            ASSERT_TRUE(text->IsEditing());
            ASSERT_EQ(text->GetSelection().First(), std::int64_t(eRes));
        }
        const std::uint64_t start = std::uint64_t(text->GetSelection().First());

        // One key at a time, each write and the run after it over before the
        // next key, as a user types.
        const std::string typed = "CDE";
        for (std::size_t i = 0; i < typed.size(); ++i) {
            const std::uint32_t runs = analysis->GetFinishedRuns();
            input.Type(wxString(typed[i]));
            ASSERT_TRUE(guitest::WaitFor([&] { return Memory(start + i, 1) == typed.substr(i, 1); },
                                         std::chrono::seconds(10)))
                << typed[i];
            EXPECT_TRUE(guitest::WaitForRunsAfter(analysis, runs));
            ASSERT_TRUE(text->HasSelection());
            EXPECT_EQ(text->GetSelection().First(), std::int64_t(start + i + 1))
                << "the cursor moves on after " << typed[i];
        }
        EXPECT_EQ(Memory(start, 3), "CDE");
        EXPECT_TRUE(boxes.GetMessages().empty());
        input.Key(WXK_INSERT);
        GetTestApp().CloseAllProjects();
        guitest::Flush();
    }
}

} // namespace textview_test
