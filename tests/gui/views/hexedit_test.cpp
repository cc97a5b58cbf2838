// Editing in the hexadecimal view as a user does it in the main window:
// selections of half-bytes made with the mouse become the engine's masked
// selection and come back from it, copies write "?" for the digits left
// out, typed digits and characters and pasted text change the bytes through
// the edit history (Undo brings the old bytes back, the disk changes only on
// Save), refusals say why, and the page is saved as well-formed HTML.
#include "engine/core/analysis.h"
#include "engine/core/file.h"
#include "engine/core/mapping.h"
#include "engine/core/selection.h"
#include "engine/core/undo.h"
#include "gui/app/configstore.h"
#include "gui/app/events.h"
#include "gui/dialogs/finddialog.h"
#include "gui/markup/bmleditor.h"
#include "gui/toolkit/format.h"
#include "gui/views/hexview.h"
#include "gui/views/byteedit.h"
#include "gui/window/disasmwin.h"
#include "gui/window/previewpanel.h"
#include "gui/window/statusbar.h"
#include "gui/workspace/projectpanel.h"
#include "tests/support/analysisbuilder.h"
#include "tests/support/buildpaths.h"
#include "tests/support/guitest.h"
#include "tests/support/settingguard.h"
#include "tests/support/statuslog.h"
#include "tests/support/testapp.h"
#include "tests/support/userinput.h"
#include "tests/support/runwait.h"

#include <gtest/gtest.h>
#include <wx/clipbrd.h>
#include <wx/dataobj.h>
#include <wx/filedlg.h>
#include <wx/log.h>
#include <wx/stattext.h>
#include <wx/xml/xml.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace hexedit_test {

namespace {

namespace fs = std::filesystem;
using guitest::UserInput;

constexpr std::size_t FileSize = 0x400;

class HexEditTest : public testing::Test
{
protected:
    static void SetUpTestSuite() { GetTestApp().EnsureMainWindow(); }

    void TearDown() override
    {
        GetTestApp().CloseAllProjects();
        for (const fs::path& path : m_files) {
            std::error_code ignored;
            fs::remove(path, ignored);
        }
    }

    static DisasmWindow* Window() { return GetTestApp().GetWindow(); }

    // Counting bytes (neighbours differ), with 3A at 0x40 and 0x41.
    static std::string Original()
    {
        std::string bytes(FileSize, '\0');
        for (std::size_t i = 0; i < FileSize; ++i)
            bytes[i] = char(i * 7 + 1);
        bytes[0x40] = bytes[0x41] = char(0x3A);
        return bytes;
    }

    // Counting bytes over several pages.
    static std::string Pages(std::size_t size)
    {
        std::string bytes(size, '\0');
        for (std::size_t i = 0; i < size; ++i)
            bytes[i] = char(i * 7 + 1);
        return bytes;
    }

    wxString MakeFile(const std::string& name, const std::string& bytes)
    {
        const fs::path path = fs::path(GetTestApp().GetRoot().utf8_string()) / name;
        std::ofstream(path, std::ios::binary) << bytes;
        m_files.push_back(path);
        return wxString::FromUTF8(path.string());
    }

    static std::string Disk(const wxString& path)
    {
        std::ifstream in(path.utf8_string(), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    // Opens the file in a new tab and shows its hexadecimal view once the
    // analysis is done.
    HexView* Open(const wxString& path)
    {
        m_panel = Window()->StartProject(path, nullptr, nullptr, nullptr, true);
        EXPECT_NE(m_panel, nullptr);
        if (!m_panel)
            return nullptr;
        EXPECT_TRUE(guitest::WaitForFirstRun(m_panel->GetAnalysis()));
        m_panel->SwitchView(VIEW_HEXA, true, true);
        guitest::Flush();
        return dynamic_cast<HexView*>(m_panel->GetView(VIEW_HEXA));
    }

    void WaitForRun() const
    {
        EXPECT_TRUE(guitest::WaitFor([&] { return !m_panel->GetAnalysis()->IsRunning(); }));
        guitest::Flush();
    }

    std::string Memory(std::uint64_t offset, std::uint64_t size) const
    {
        return m_panel->GetAnalysis()->GetFile()->ReadCopy(offset, size);
    }
    std::string Memory() const { return Memory(0, FileSize); }

    zefra::SelectedRange Selection() const
    {
        return m_panel->GetAnalysis()->GetOrCreate<zefra::Selected>()->GetLastSelection();
    }

    // The centre of the element of a column that shows `value`.
    static wxPoint ElementCentre(BinaryMarkupEditor* column, std::int64_t value)
    {
        for (std::uint32_t i = 0; i < column->GetElementCount(); ++i) {
            const BmlElement& e = column->GetElements()[i];
            if (e.value == value) {
                const wxRect r = e.Rect();
                return column->CalcScrolledPosition(wxPoint(r.x + r.width / 2, r.y + r.height / 2));
            }
        }
        ADD_FAILURE() << "no element of value " << value;
        return wxPoint();
    }

    // Whether the element of a column that shows `value` lies wholly on
    // the screen.
    static bool InSight(BinaryMarkupEditor* column, std::int64_t value)
    {
        for (std::uint32_t i = 0; i < column->GetElementCount(); ++i) {
            const BmlElement& e = column->GetElements()[i];
            if (e.value == value) {
                const wxPoint top = column->CalcScrolledPosition(wxPoint(e.x, e.y));
                return top.y >= 0 && top.y + e.height <= column->GetClientSize().y;
            }
        }
        return false;
    }

    // A click on an element, with Shift or Ctrl held when asked.
    void Click(BinaryMarkupEditor* column, std::int64_t value, int modifier = WXK_NONE)
    {
        ASSERT_TRUE(m_input.Focus(column));
        if (modifier != WXK_NONE)
            m_input.KeyDown(modifier);
        m_input.Click(column, ElementCentre(column, value));
        if (modifier != WXK_NONE)
            m_input.KeyUp(modifier);
    }

    // The selection the status bar shows.
    static wxString StatusSelection()
    {
        auto* status = dynamic_cast<DisasmStatus*>(Window()->GetStatusBar());
        return status ? status->GetSelectionText()->GetLabel() : wxString();
    }

    static wxString ClipboardText()
    {
        wxString text;
        wxClipboardLocker locker;
        wxTextDataObject data;
        if (!!locker && wxTheClipboard->IsSupported(wxDF_UNICODETEXT) && wxTheClipboard->GetData(data))
            text = data.GetText();
        return text;
    }

    // The bytes a copy put on the clipboard beside its text.
    static std::string ClipboardBytes()
    {
        std::vector<std::uint8_t> bytes;
        wxString text;
        wxClipboardLocker locker;
        if (!!locker)
            ReadClipboardBytes(bytes, text);
        return std::string(bytes.begin(), bytes.end());
    }

    // What another program put on the clipboard: a text, or nothing.
    static void SetClipboardText(const wxString& text)
    {
        wxClipboardLocker locker;
        ASSERT_TRUE(!!locker);
        if (text.empty())
            wxTheClipboard->Clear();
        else
            wxTheClipboard->SetData(new wxTextDataObject(text));
    }

    static std::string Hex(const std::string& bytes)
    {
        return BytesToHexText(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()).ToStdString();
    }

    ProjectPanel* m_panel = nullptr;
    UserInput m_input;
    std::vector<fs::path> m_files;
};

// ---------------------------------------------------------------------------
// Selections and copies

// A drag from the low digit of one byte to the high digit of another selects
// half of each end byte; a Ctrl+click leaves one digit out. The engine's
// selection carries the halves as its mask, the copy from the byte column
// writes "?" for the digits left out, and the copy from the character column
// the characters.
TEST_F(HexEditTest, HalfByteSelectionsBecomeTheEngineMaskAndCopyWithQuestionMarks)
{
    HexView* view = Open(MakeFile("select.bin", Original()));
    ASSERT_NE(view, nullptr);
    BinaryMarkupEditor* bytes = view->GetBytes();
    const std::string at10 = Hex(Memory(0x10, 4));

    ASSERT_TRUE(m_input.Focus(bytes));
    m_input.Drag(bytes, ElementCentre(bytes, 2 * 0x10 + 1), ElementCentre(bytes, 2 * 0x13));
    ASSERT_TRUE(guitest::WaitFor([&] { return Selection().GetStart() == 0x10 && Selection().GetEnd() == 0x14; }))
        << Selection().GetStart() << ".." << Selection().GetEnd();
    EXPECT_EQ(Selection().GetMask(0x10), zefra::MASK_LOW);
    EXPECT_EQ(Selection().GetMask(0x11), zefra::MASK_BYTE);
    EXPECT_EQ(Selection().GetMask(0x13), zefra::MASK_HIGH);
    m_input.Key('C', wxMOD_CONTROL);
    EXPECT_EQ(ClipboardText(), wxString("?" + at10.substr(1, 6) + "?"));
    // Beside the text, the clipboard holds the whole bytes the selection
    // covers (a paste writes them).
    EXPECT_EQ(ClipboardBytes(), Memory(0x10, 4));

    // Ctrl+click on the high digit of 0x11 leaves it out: its low digit stays.
    Click(bytes, 2 * 0x11, WXK_CONTROL);
    ASSERT_TRUE(guitest::WaitFor([&] { return Selection().GetMask(0x11) == zefra::MASK_LOW; }));
    EXPECT_EQ(Selection().GetStart(), 0x10u);
    EXPECT_EQ(Selection().GetEnd(), 0x14u);
    m_input.Key('C', wxMOD_CONTROL);
    EXPECT_EQ(ClipboardText(), wxString("?" + at10.substr(1, 1) + "?" + at10.substr(3, 4) + "?"));

    // From the character column: whole bytes, copied as characters; the byte
    // column follows with both digits of each byte.
    BinaryMarkupEditor* chars = view->GetChars();
    Click(chars, 0x20);
    Click(chars, 0x23, WXK_SHIFT);
    ASSERT_TRUE(guitest::WaitFor([&] { return Selection().GetStart() == 0x20 && Selection().GetEnd() == 0x24; }));
    EXPECT_FALSE(Selection().HasMask());
    ASSERT_TRUE(guitest::WaitFor([&] { return bytes->GetSelection() == IntervalMap(0x40, 0x48); }))
        << bytes->GetSelection().First() << ".." << bytes->GetSelection().End();
    ASSERT_TRUE(m_input.Focus(chars));
    m_input.Key('C', wxMOD_CONTROL);
    const std::string text = Memory(0x20, 4);
    EXPECT_EQ(ClipboardText(), BytesToCharsetText(reinterpret_cast<const std::uint8_t*>(text.data()), 4, 1));
}

// A masked selection made elsewhere (a search, a script) shows in both
// columns: half bytes as one selected and one excluded digit, an excluded
// byte excluded in both.
TEST_F(HexEditTest, TheEngineSelectionShowsWithItsHalvesInBothColumns)
{
    HexView* view = Open(MakeFile("shown.bin", Original()));
    ASSERT_NE(view, nullptr);
    zefra::SelectedRange range(0x30, 0x34);
    range.SetMask(0x30, 0x31, zefra::MASK_LOW);
    range.SetMask(0x31, 0x32, zefra::MASK_EXCLUDED);
    range.SetMask(0x33, 0x34, zefra::MASK_HIGH);
    m_panel->GetAnalysis()->Select(range);

    IntervalMap digits(2 * 0x30 + 1, 2 * 0x34 - 1);
    digits.Set(2 * 0x31, 2 * 0x32, false);
    IntervalMap characters(0x30, 0x34);
    characters.Set(0x31, 0x32, false);
    EXPECT_TRUE(guitest::WaitFor([&] { return view->GetBytes()->GetSelection() == digits; }));
    EXPECT_EQ(view->GetChars()->GetSelection(), characters);
}

// ---------------------------------------------------------------------------
// Keys

// After a click in either column the arrow keys move the cursor of that
// column as far as the page reaches: half a byte at a time in the byte
// column, a byte at a time in the character column. The cursor moved is the
// selection: both columns and the status bar show it. Home, End, Page Up and
// Page Down move the page and leave the cursor where it is.
TEST_F(HexEditTest, TheKeysMoveTheCursorThatBothColumnsAndTheStatusBarShow)
{
    HexView* view = Open(MakeFile("keys.bin", Pages(0x10000)));
    ASSERT_NE(view, nullptr);
    auto analysis = m_panel->GetAnalysis();
    const std::int64_t line = view->GetBytesPerLine();
    ASSERT_GE(view->GetLines(), 4u);
    const std::uint64_t page = std::uint64_t(view->GetLines() - 1) * std::uint64_t(line);
    const std::uint64_t last = view->GetLastStart();
    ASSERT_GT(last, page);
    // A byte on the third line of the first page.
    const std::int64_t b = 2 * line + 5;

    struct Step
    {
        int key;
        std::int64_t cursor; // in the column's positions: half-bytes or bytes
        std::uint64_t top;   // the page's first address
    };
    struct Case
    {
        bool bytes; // clicked in the byte column, else the character column
        std::int64_t clicked;
        std::vector<Step> steps;
    };
    const Case cases[] = {
        {true, 2 * b,
         {{WXK_RIGHT, 2 * b + 1, 0},
          {WXK_RIGHT, 2 * b + 2, 0},
          {WXK_LEFT, 2 * b + 1, 0},
          {WXK_DOWN, 2 * (b + line) + 1, 0},
          {WXK_UP, 2 * b + 1, 0},
          {WXK_PAGEDOWN, 2 * b + 1, page},
          {WXK_PAGEUP, 2 * b + 1, 0},
          {WXK_END, 2 * b + 1, last},
          {WXK_HOME, 2 * b + 1, 0},
          {WXK_LEFT, 2 * b, 0}}},
        {false, b,
         {{WXK_RIGHT, b + 1, 0},
          {WXK_LEFT, b, 0},
          {WXK_DOWN, b + line, 0},
          {WXK_UP, b, 0},
          {WXK_UP, b - line, 0},
          {WXK_PAGEDOWN, b - line, page},
          {WXK_PAGEUP, b - line, 0},
          {WXK_END, b - line, last},
          {WXK_HOME, b - line, 0},
          {WXK_LEFT, b - line - 1, 0}}},
    };
    for (const Case& c : cases) {
        BinaryMarkupEditor* column = c.bytes ? view->GetBytes() : view->GetChars();
        BinaryMarkupEditor* other = c.bytes ? view->GetChars() : view->GetBytes();
        const std::int64_t unit = c.bytes ? 2 : 1;
        // Clicked again, as a user would, when the click came before the
        // page settled.
        Click(column, c.clicked);
        ASSERT_TRUE(guitest::WaitFor([&] {
            if (column->GetSelection() == IntervalMap(c.clicked, c.clicked + 1) &&
                Selection().GetStart() == zefra::Address(c.clicked / unit))
                return true;
            Click(column, c.clicked);
            return false;
        }));
        int n = 0;
        for (const Step& step : c.steps) {
            SCOPED_TRACE(std::string(c.bytes ? "byte column, step " : "character column, step ") +
                         std::to_string(++n));
            m_input.Key(step.key);
            const auto byte = zefra::Address(step.cursor / unit);
            const IntervalMap shown = c.bytes ? IntervalMap(std::int64_t(byte), std::int64_t(byte) + 1)
                                              : IntervalMap(2 * std::int64_t(byte), 2 * std::int64_t(byte) + 2);
            const wxString address(analysis->ppa(byte, true, false));
            EXPECT_TRUE(guitest::WaitFor([&] {
                return column->GetSelection() == IntervalMap(step.cursor, step.cursor + 1) &&
                       other->GetSelection() == shown && Selection().GetStart() == byte &&
                       Selection().GetSize() == 1 && StatusSelection().StartsWith(address + " ");
            })) << "cursor " << column->GetSelection().First() << ", other column " << other->GetSelection().First()
                << ", selection " << Selection().GetStart() << ", status " << StatusSelection();
            EXPECT_EQ(view->GetCurrentOffset(), step.top);
        }
    }
}

// Once the view is idle, a one-byte selection shows its typed data in the
// preview pane and a longer one the range.

TEST_F(HexEditTest, TheSelectionIsPreviewedWhenTheViewIsIdle)
{
    HexView* view = Open(MakeFile("preview.bin", Original()));
    ASSERT_NE(view, nullptr);
    PreviewPanel* preview = Window()->GetPreviewPanel();
    ASSERT_NE(preview, nullptr);
    Click(view->GetChars(), 0x30);
    EXPECT_TRUE(guitest::WaitFor([&] { return preview->GetTitle()->GetLabel() == "Data"; }))
        << preview->GetTitle()->GetLabel();
    Click(view->GetChars(), 0x3F, WXK_SHIFT);
    EXPECT_TRUE(guitest::WaitFor([&] { return preview->GetTitle()->GetLabel() == "Histogram"; }))
        << preview->GetTitle()->GetLabel();
}

// ---------------------------------------------------------------------------
// Typing

// Insert starts typing on the digit or character under the cursor. A digit
// replaces its half of the byte and the cursor moves on; a letter that is
// not a digit is refused with a message. Each change is one step of the
// edit history: Undo brings every old byte back, and the file on disk does
// not change until it is saved.
TEST_F(HexEditTest, TypedDigitsAndCharactersChangeTheBytesThroughTheHistory)
{
    const std::string original = Original();
    const wxString path = MakeFile("typed.bin", original);
    HexView* view = Open(path);
    ASSERT_NE(view, nullptr);
    StatusLog log;
    struct Case
    {
        bool bytes;          // the byte column, else the character column
        std::int64_t value;  // element typed over
        const char* typed;
        std::uint64_t offset;
        int expected;        // the byte afterwards; -1: unchanged
        const char* message; // the status line afterwards
    };
    const Case cases[] = {
        {true, 2 * 0x44, "G", 0x44, -1, "G is not a valid hexadecimal character !!!"},
        {true, 2 * 0x40, "4", 0x40, 0x4A, ""},
        {true, 2 * 0x41 + 1, "4", 0x41, 0x34, ""},
        {true, 2 * 0x43 + 1, "f", 0x43, 0xDF, ""}, // D6 before
        {false, 0x50, "Z", 0x50, 'Z', ""},
    };
    std::size_t steps = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.typed);
        BinaryMarkupEditor* column = c.bytes ? view->GetBytes() : view->GetChars();
        Click(column, c.value);
        m_input.Key(WXK_INSERT);
        ASSERT_TRUE(column->IsEditing());
        m_input.Type(c.typed);
        if (c.expected < 0) {
            EXPECT_NE(std::find(log.messages.begin(), log.messages.end(), c.message), log.messages.end());
            EXPECT_EQ(column->GetSelection(), IntervalMap(c.value, c.value + 1)) << "the cursor stays";
            EXPECT_EQ(Memory(), original);
        } else {
            ++steps;
            EXPECT_TRUE(guitest::WaitFor([&] { return Memory(c.offset, 1) == std::string(1, char(c.expected)); }))
                << Hex(Memory(c.offset, 1));
            EXPECT_EQ(column->GetSelection(), IntervalMap(c.value + 1, c.value + 2))
                << "the cursor moves on: " << column->GetSelection().First() << ".." << column->GetSelection().End()
                << (column->IsEditing() ? " editing" : "");
        }
        m_input.Key(WXK_INSERT);
        EXPECT_FALSE(column->IsEditing());
        WaitForRun();
    }
    auto& history = m_panel->GetAnalysis()->GetUndoRedoManager();
    EXPECT_EQ(history.GetAppliedCount(), steps);
    EXPECT_EQ(Disk(path), original) << "nothing reaches the disk before Save";

    // Undo, step by step, back to the old bytes.
    ASSERT_TRUE(m_input.Focus(view->GetBytes()));
    for (std::size_t i = 0; i < steps; ++i) {
        m_input.Key('Z', wxMOD_CONTROL);
        WaitForRun();
    }
    EXPECT_TRUE(guitest::WaitFor([&] { return Memory() == original; }));
    EXPECT_EQ(Disk(path), original);

    // Redone and saved: now the disk has them.
    for (std::size_t i = 0; i < steps; ++i) {
        m_input.Key('Y', wxMOD_CONTROL);
        WaitForRun();
    }
    EXPECT_TRUE(guitest::WaitFor([&] { return Memory(0x40, 2) == "\x4A\x34"; }));
    m_input.Key('S', wxMOD_CONTROL);
    EXPECT_TRUE(guitest::WaitFor([&] { return Disk(path) == Memory(); }));
    EXPECT_NE(Disk(path), original);
}

// A burst of digits typed one after the other: each lands on the next half
// byte, whether it was made at once or waited for the run the one before it
// started.
TEST_F(HexEditTest, ABurstOfDigitsLandsInOrder)
{
    const std::string original = Original();
    HexView* view = Open(MakeFile("burst.bin", original));
    ASSERT_NE(view, nullptr);
    Click(view->GetBytes(), 2 * 0x40);
    m_input.Key(WXK_INSERT);
    m_input.Type("123456");
    EXPECT_TRUE(guitest::WaitFor([&] { return Memory(0x40, 3) == "\x12\x34\x56"; })) << Hex(Memory(0x40, 3));
    WaitForRun();
    EXPECT_EQ(m_panel->GetAnalysis()->GetUndoRedoManager().GetAppliedCount(), 6u);
    m_input.Key(WXK_INSERT);
}

// Page Down moves the page and leaves the cursor on its byte; what is typed
// then goes to that byte, and the page comes back to show it.
TEST_F(HexEditTest, TypingAfterThePageMovedAwayWritesAtTheCursor)
{
    HexView* view = Open(MakeFile("away.bin", Pages(0x10000)));
    ASSERT_NE(view, nullptr);
    const std::int64_t line = view->GetBytesPerLine();
    BinaryMarkupEditor* column = view->GetBytes();
    ASSERT_TRUE(m_input.Focus(column));
    const std::int64_t at = line + 3; // a byte of the second line
    Click(column, 2 * at);
    m_input.Key(WXK_INSERT);
    ASSERT_TRUE(column->IsEditing());
    m_input.Key(WXK_PAGEDOWN);
    m_input.Key(WXK_PAGEDOWN);
    ASSERT_TRUE(guitest::WaitFor([&] { return view->GetCurrentOffset() > std::uint64_t(at); }));
    m_input.Type("5");
    m_input.Type("a");
    EXPECT_TRUE(guitest::WaitFor([&] { return Memory(std::uint64_t(at), 1) == "\x5a"; }))
        << Hex(Memory(std::uint64_t(at), 1));
    EXPECT_EQ(view->GetCurrentOffset(), std::uint64_t(line)) << "the cursor's line at the top";
    EXPECT_TRUE(guitest::WaitFor([&] { return InSight(column, 2 * at + 2); }));
    m_input.Key(WXK_INSERT);
    WaitForRun();
}

// Typing moves the cursor on, and the page goes with it: a cursor that
// moves past the last whole line on the screen takes the page a line down,
// in either column.
TEST_F(HexEditTest, TypingKeepsTheCursorInSight)
{
    HexView* view = Open(MakeFile("follow.bin", Pages(0x10000)));
    ASSERT_NE(view, nullptr);
    const std::int64_t line = view->GetBytesPerLine();
    ASSERT_GE(view->GetLines(), 3u);
    // The last byte of the last whole line of the first page.
    const std::int64_t last = std::int64_t(view->GetLines()) * line - 1;
    struct Case
    {
        bool bytes; // the byte column, else the character column
        std::string typed;
        std::string written; // the bytes from `last` afterwards
    };
    const Case cases[] = {{true, "1234", "\x12\x34"}, {false, "ab", "ab"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes ? "byte column" : "character column");
        BinaryMarkupEditor* column = c.bytes ? view->GetBytes() : view->GetChars();
        const std::int64_t unit = c.bytes ? 2 : 1;
        ASSERT_TRUE(m_input.Focus(column));
        m_input.Key(WXK_HOME);
        ASSERT_TRUE(guitest::WaitFor([&] { return view->GetCurrentOffset() == 0; }));
        Click(column, unit * last);
        m_input.Key(WXK_INSERT);
        ASSERT_TRUE(column->IsEditing());
        for (std::size_t i = 0; i < c.typed.size(); ++i) {
            SCOPED_TRACE(i);
            m_input.Type(wxString(c.typed[i]));
            const std::int64_t cursor = unit * last + std::int64_t(i) + 1;
            EXPECT_TRUE(guitest::WaitFor([&] {
                return column->GetSelection() == IntervalMap(cursor, cursor + 1) && InSight(column, cursor);
            })) << "cursor " << column->GetSelection().First() << ", expected " << cursor << ", page at "
                << view->GetCurrentOffset();
        }
        EXPECT_EQ(view->GetCurrentOffset(), std::uint64_t(line)) << "one line down";
        EXPECT_TRUE(guitest::WaitFor([&] { return Memory(std::uint64_t(last), 2) == c.written; }))
            << Hex(Memory(std::uint64_t(last), 2));
        m_input.Key(WXK_INSERT);
        WaitForRun();
    }
}

// Insert with nothing clicked starts typing on the page's first digit, and
// the digits typed go one after the other from there.
TEST_F(HexEditTest, InsertWithNothingClickedTypesFromTheFirstDigit)
{
    const std::string original = Original();
    HexView* view = Open(MakeFile("unclicked.bin", original));
    ASSERT_NE(view, nullptr);
    ASSERT_TRUE(m_input.Focus(view->GetBytes()));
    m_input.Key(WXK_INSERT);
    ASSERT_TRUE(view->GetBytes()->IsEditing());
    const std::int64_t first = view->GetBytes()->GetSelection().First();
    ASSERT_EQ(first % 2, 0);
    const std::uint64_t offset = std::uint64_t(first) / 2;
    m_input.Type("35");
    EXPECT_TRUE(guitest::WaitFor([&] { return Memory(offset, 1) == "\x35"; })) << Hex(Memory(offset, 1));
    WaitForRun();
    EXPECT_EQ(Memory(offset + 1, 16), original.substr(offset + 1, 16));
    m_input.Key(WXK_INSERT);
}

// Digits typed while the analysis runs wait for its end: the GUI goes on at
// once, the bytes that the run reads do not change under it, and once it
// ends every digit is written in order (two on one byte both land) and one
// more run follows. The run here is held open by a step that keeps reading
// the whole file until the test lets it end.
TEST_F(HexEditTest, DigitsTypedWhileTheAnalysisRunsWaitForItsEnd)
{
    const std::string original = Original();
    HexView* view = Open(MakeFile("running.bin", original));
    ASSERT_NE(view, nullptr);
    auto analysis = m_panel->GetAnalysis();
    auto open = std::make_shared<std::atomic<bool>>(false);
    auto entered = std::make_shared<std::atomic<bool>>(false);
    auto sum = std::make_shared<std::atomic<unsigned>>(0);
    zefra::Computation gate;
    gate.tag = zefra::MakeTag("GATE");
    gate.everyRun = true;
    gate.compute = [open, entered, sum](zefra::ComputeContext& ctx) -> std::shared_ptr<zefra::Annotation> {
        entered->store(true);
        const auto file = ctx.GetAnalysis().GetFile();
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!open->load() && std::chrono::steady_clock::now() < until) {
            const std::uint8_t* bytes = file->Read(0, file->GetSize());
            unsigned total = 0;
            for (std::uint64_t i = 0; bytes && i < file->GetSize(); ++i)
                total += bytes[i];
            sum->store(total);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return nullptr;
    };
    analysis->RegisterComputation(gate);
    int runs = 0;
    auto onStarted = [&](AnalysisEvent& event) {
        event.Skip();
        ++runs;
    };
    GetTestApp().Bind(EVT_ANALYSIS_STARTED, onStarted, analysis->GetId());
    GetTestApp().RunAnalysis(analysis, false);
    ASSERT_TRUE(guitest::WaitFor([&] { return entered->load(); }));

    Click(view->GetBytes(), 2 * 0x40);
    m_input.Key(WXK_INSERT);
    const auto typing = std::chrono::steady_clock::now();
    m_input.Type("125");
    EXPECT_LT(std::chrono::steady_clock::now() - typing, std::chrono::seconds(20)) << "the window waited";
    EXPECT_TRUE(analysis->IsRunning());
    EXPECT_EQ(Memory(), original) << "written while the run reads the file";
    EXPECT_EQ(view->GetBytes()->GetSelection(), IntervalMap(2 * 0x41 + 1, 2 * 0x41 + 2)) << "the cursor moved on";

    const int runsBefore = runs;
    open->store(true);
    EXPECT_TRUE(guitest::WaitFor([&] { return Memory(0x40, 2) == "\x12\x5A"; })) << Hex(Memory(0x40, 2));
    EXPECT_EQ(analysis->GetUndoRedoManager().GetAppliedCount(), 3u);
    EXPECT_TRUE(guitest::WaitFor([&] { return runs > runsBefore && !analysis->IsRunning(); }));
    guitest::Flush();
    EXPECT_EQ(runs, runsBefore + 1) << "one run for the whole burst";
    GetTestApp().Unbind(EVT_ANALYSIS_STARTED, onStarted, analysis->GetId());
    m_input.Key(WXK_INSERT);
}

// Components of the run finish between the typed digits, and each finished
// one that the view shows draws its page again: typing goes on at the
// cursor across the redraws, and every digit, waiting for the run's end, is
// written in order. The components are real steps of the run, each ending
// when the test lets it, and report as every component does.
TEST_F(HexEditTest, TypingGoesOnAcrossRedrawsOfComponentsThatFinishMeanwhile)
{
    const std::string original = Original();
    HexView* view = Open(MakeFile("redrawn.bin", original));
    ASSERT_NE(view, nullptr);
    auto analysis = m_panel->GetAnalysis();
    constexpr int Steps = 4;
    auto released = std::make_shared<std::atomic<int>>(0);
    auto open = std::make_shared<std::atomic<bool>>(false);
    const auto waitUntil = [](const std::function<bool()>& done) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!done() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    std::vector<zefra::Tag> tags;
    for (int i = 0; i < Steps; ++i) {
        const std::string name = "STP" + std::to_string(i);
        zefra::Computation step;
        step.tag = zefra::MakeTag(name.c_str());
        step.everyRun = true;
        if (i > 0)
            step.dependencies = {tags.back()};
        step.compute = [released, i, waitUntil, tag = step.tag](zefra::ComputeContext& ctx) {
            waitUntil([&] { return released->load() > i; });
            // Shown by the view: drawn over the bytes typed over.
            auto notes = std::make_shared<testsupport::TestNotes>(ctx.GetAnalysis(), tag, 100);
            notes->Add(testsupport::TestNote(0x40 + zefra::Address(i), 2, zefra::NoteCategory::MATCH, L"step"));
            return std::shared_ptr<zefra::Annotation>(notes);
        };
        tags.push_back(step.tag);
        analysis->RegisterComputation(step);
    }
    // Holds the run open after the last step, so that every digit waits.
    zefra::Computation gate;
    gate.tag = zefra::MakeTag("GATE");
    gate.everyRun = true;
    gate.dependencies = {tags.back()};
    gate.compute = [open, waitUntil](zefra::ComputeContext&) -> std::shared_ptr<zefra::Annotation> {
        waitUntil([&] { return open->load(); });
        return nullptr;
    };
    analysis->RegisterComputation(gate);
    int finished = 0;
    auto onFinished = [&](AnnotationEvent& event) {
        event.Skip();
        if (std::find(tags.begin(), tags.end(), event.GetTag()) != tags.end())
            ++finished;
    };
    GetTestApp().Bind(EVT_ANNOTATION_FINISHED, onFinished, analysis->GetId());
    GetTestApp().RunAnalysis(analysis, false);
    ASSERT_TRUE(guitest::WaitFor([&] { return analysis->IsRunning(); }));

    BinaryMarkupEditor* bytes = view->GetBytes();
    Click(bytes, 2 * 0x40);
    m_input.Key(WXK_INSERT);
    const std::string digits = "123456";
    for (int i = 0; i < Steps; ++i) {
        SCOPED_TRACE(i);
        m_input.Type(wxString(digits[std::size_t(i)]));
        released->store(i + 1);
        EXPECT_TRUE(guitest::WaitFor([&] { return finished == i + 1; })) << "the step did not report";
        guitest::Flush();
        EXPECT_TRUE(bytes->IsEditing()) << "the redraw ended the typing";
        EXPECT_EQ(bytes->GetSelection(), IntervalMap(2 * 0x40 + i + 1, 2 * 0x40 + i + 2)) << "the cursor moved";
    }
    m_input.Type(digits.substr(Steps));
    EXPECT_TRUE(analysis->IsRunning());
    EXPECT_EQ(Memory(), original) << "written while the run reads the file";

    open->store(true);
    EXPECT_TRUE(guitest::WaitFor([&] { return Memory(0x40, 3) == "\x12\x34\x56"; })) << Hex(Memory(0x40, 3));
    EXPECT_EQ(analysis->GetUndoRedoManager().GetAppliedCount(), digits.size());
    WaitForRun();
    GetTestApp().Unbind(EVT_ANNOTATION_FINISHED, onFinished, analysis->GetId());
    m_input.Key(WXK_INSERT);
}

// Keys held with Alt while typing over the bytes are the window's
// shortcuts: Alt+3 goes to bookmark 3 and writes nothing.
TEST_F(HexEditTest, ShortcutsWithAltAreNotTypedOverTheBytes)
{
    const std::string original = Pages(0x10000);
    HexView* view = Open(MakeFile("shortcut.bin", original));
    ASSERT_NE(view, nullptr);
    m_panel->GetAnalysis()->Bookmark(3, 0x8000);
    Click(view->GetBytes(), 2 * 0x40);
    m_input.Key(WXK_INSERT);
    ASSERT_TRUE(view->GetBytes()->IsEditing());
    m_input.Key('3', wxMOD_ALT);
    const auto [begin, end] = view->GetDisplayedRange();
    EXPECT_TRUE(begin <= 0x8000 && 0x8000 < end) << "the page shows " << begin << ".." << end;
    WaitForRun();
    EXPECT_EQ(Memory(0, original.size()), original);
    EXPECT_TRUE(m_panel->GetAnalysis()->GetUndoRedoManager().GetOperations().empty());
    m_input.Key(WXK_INSERT);
}

// After a Find, every digit typed runs the analysis again, and with it the
// search: the run leaves the page, the selection and the typing cursor where
// they are, and both digits typed over a byte away from the match land on it.
TEST_F(HexEditTest, DigitsTypedAfterAFindLandWhereTheyAreTyped)
{
    testsupport::SettingGuard tab(GetTestApp().GetCache(), "GUI/Find/Tab");
    GetTestApp().GetCache()->Write("GUI/Find/Tab", long(FindDialog::Text));
    std::string original = Pages(0x10000);
    original.replace(0x8000, 6, "NEEDLE");
    HexView* view = Open(MakeFile("found.bin", original));
    ASSERT_NE(view, nullptr);
    ASSERT_TRUE(m_input.Focus(view->GetBytes()));
    guitest::WhenModal typed([&](wxDialog* dialog) {
        auto* find = dynamic_cast<FindDialog*>(dialog);
        if (!find)
            return;
        ASSERT_TRUE(m_input.Focus(find->GetTextField(FindDialog::Text)));
        m_input.Key('A', wxMOD_CONTROL);
        m_input.Type("NEEDLE");
        m_input.Key(WXK_RETURN);
    });
    m_input.Key('F', wxMOD_CONTROL);
    ASSERT_TRUE(guitest::WaitFor([&] { return Selection().GetStart() == 0x8000; }));
    WaitForRun();

    // Back to the top, typing over the byte at 0x40 (3A before), a digit
    // at a time as a person types: each after the run of the one before.
    ASSERT_TRUE(m_input.Focus(view->GetBytes()));
    m_input.Key(WXK_HOME);
    ASSERT_EQ(view->GetCurrentOffset(), 0u);
    Click(view->GetBytes(), 2 * 0x40);
    m_input.Key(WXK_INSERT);
    ASSERT_TRUE(view->GetBytes()->IsEditing());
    for (const char* digit : {"C", "C"}) {
        m_input.Type(digit);
        EXPECT_TRUE(guitest::WaitFor([&] { return m_panel->GetWaitingEdits() == 0; }));
        WaitForRun();
        EXPECT_EQ(view->GetCurrentOffset(), 0u) << "the run moved the page";
    }
    EXPECT_EQ(Hex(Memory(0x40, 2)), Hex(std::string("\xCC") + original[0x41]));
    EXPECT_EQ(view->GetBytes()->GetSelection(), IntervalMap(2 * 0x41, 2 * 0x41 + 1));
    EXPECT_EQ(Selection().GetStart(), 0x41u) << "the engine's selection follows the cursor, not the match";
    m_input.Key(WXK_INSERT);
}

// ---------------------------------------------------------------------------
// Paste

// Ctrl+V writes the clipboard over the bytes at the cursor: hexadecimal text
// in the byte column, characters of the charset in the character column,
// the raw bytes when a copy left them; each paste is one step of the
// history. Text that is not pairs of digits, an empty clipboard and a paste
// that would pass the end of the file are refused and change nothing.
TEST_F(HexEditTest, PastesWriteTheClipboardOverTheBytesOrSayWhyNot)
{
    const std::string original = Original();
    const wxString path = MakeFile("pasted.bin", original);
    HexView* view = Open(path);
    ASSERT_NE(view, nullptr);
    ASSERT_EQ(GetTestApp().GetConfig()->ReadLong("GUI/Charset", 1), 1) << "the glyphs below are those of CP437";
    const std::uint8_t raw[] = {0x00, 0xFF};
    struct Case
    {
        const char* what;
        bool bytes;       // cursor in the byte column, else the character column
        std::uint64_t at; // address of the cursor
        std::function<void()> clipboard;
        std::string written; // bytes at `at` afterwards; empty: nothing written
        wxString message;    // the status line afterwards
        wxString box;        // a message box, or nothing
    };
    const Case cases[] = {
        {"digits with blanks", true, 0x60, [] { SetClipboardText("41 42 43"); }, "ABC", "pasted 3 bytes at #60", ""},
        {"odd count of digits", true, 0x60, [] { SetClipboardText("41 4"); }, "", "Invalid hexa string: 414", ""},
        {"not digits", true, 0x60, [] { SetClipboardText("4G"); }, "", "Invalid hexa string: 4G", ""},
        {"characters", false, 0x70, [] { SetClipboardText(wxString::FromUTF8("h\xC3\xA9!")); }, "h\x82!",
         "pasted 3 bytes at #70", ""},
        {"a character without a byte", false, 0x70, [] { SetClipboardText(wxString::FromUTF8("\xE2\x82\xAC")); },
         "", wxString::FromUTF8("\xE2\x82\xAC is not a valid ascii character !!!"), ""},
        {"raw bytes of a copy", true, 0x80, [&] { CopyBytesToClipboard("zz", raw, 2); }, std::string("\x00\xFF", 2),
         "pasted 2 bytes at #80", ""},
        {"empty clipboard", true, 0x80, [] { SetClipboardText(""); }, "", "nothing to paste", ""},
        {"past the end", true, FileSize - 1, [] { SetClipboardText("4142"); }, "", "",
         "could not paste 2 bytes at #3ff: the file ends at #400"},
    };
    std::size_t steps = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The paste before has landed and the page shows the cursor's place
        // before the click (a slow machine may be behind on both).
        WaitForRun();
        ASSERT_TRUE(guitest::WaitFor([&] { return m_panel->GetWaitingEdits() == 0; }));
        const std::string before = Memory();
        m_panel->ViewAs(c.at, VIEW_HEXA, false, false);
        guitest::Flush();
        BinaryMarkupEditor* column = c.bytes ? view->GetBytes() : view->GetChars();
        const std::int64_t target = c.bytes ? std::int64_t(2 * c.at) : std::int64_t(c.at);
        ASSERT_TRUE(guitest::WaitFor([&] {
            for (std::uint32_t i = 0; i < column->GetElementCount(); ++i)
                if (column->GetElements()[i].value == target)
                    return true;
            return false;
        }));
        // Clicked again, as a user would, when the click came before the
        // page settled.
        ASSERT_TRUE(guitest::WaitFor([&] {
            if (column->HasSelection() && column->GetSelection().First() == target)
                return true;
            Click(column, target);
            return false;
        }));
        c.clipboard();
        StatusLog log;
        guitest::ModalAnswerer boxes;
        ASSERT_TRUE(m_input.Focus(column));
        m_input.Key('V', wxMOD_CONTROL);
        if (!c.written.empty()) {
            ++steps;
            EXPECT_TRUE(guitest::WaitFor([&] { return Memory(c.at, c.written.size()) == c.written; }))
                << Hex(Memory(c.at, c.written.size()));
        } else {
            EXPECT_EQ(Memory(), before);
        }
        if (!c.message.empty()) {
            EXPECT_NE(std::find(log.messages.begin(), log.messages.end(), c.message), log.messages.end())
                << c.message;
        }
        ASSERT_EQ(boxes.GetMessages().size(), c.box.empty() ? 0u : 1u);
        if (!c.box.empty()) {
            EXPECT_EQ(boxes.GetMessages()[0].text, c.box);
        }
        WaitForRun();
    }
    EXPECT_EQ(m_panel->GetAnalysis()->GetUndoRedoManager().GetAppliedCount(), steps);
    EXPECT_EQ(Disk(path), original);
    ASSERT_TRUE(m_input.Focus(view->GetBytes()));
    for (std::size_t i = 0; i < steps; ++i) {
        m_input.Key('Z', wxMOD_CONTROL);
        WaitForRun();
    }
    EXPECT_TRUE(guitest::WaitFor([&] { return Memory() == original; }));
    EXPECT_EQ(Disk(path), original);
}

// Without a cursor there is nothing to paste onto; addresses without a byte
// in the file (uninitialised data of a program) take nothing either.
TEST_F(HexEditTest, APasteNeedsACursorOnABytePresentInTheFile)
{
    const wxString elf = wxString(buildpaths::FixtureDir()) + "/sample-native.elf";
    ASSERT_TRUE(wxFileExists(elf)) << elf;
    HexView* view = Open(elf);
    ASSERT_NE(view, nullptr);
    auto analysis = m_panel->GetAnalysis();
    const std::string before = analysis->GetFile()->ReadCopy(0, analysis->GetFile()->GetSize());
    SetClipboardText("41");
    StatusLog log;

    ASSERT_TRUE(m_input.Focus(view->GetBytes()));
    m_input.Key(WXK_ESCAPE); // no selection
    ASSERT_FALSE(view->GetBytes()->HasSelection());
    m_input.Key('V', wxMOD_CONTROL);
    EXPECT_NE(std::find(log.messages.begin(), log.messages.end(), "Not in edit mode !"), log.messages.end());

    // The first address past a region's bytes in the file, selected as
    // another view would select it.
    zefra::Address uninitialised = zefra::kNoAddress;
    for (const zefra::Region& region : analysis->GetMapping()->GetRegions())
        if (region.GetFileSize() < region.GetSize()) {
            uninitialised = region.GetStart() + region.GetFileSize();
            break;
        }
    ASSERT_NE(uninitialised, zefra::kNoAddress) << "the program has no uninitialised data";
    ASSERT_EQ(analysis->GetMapping()->Ea2Off(uninitialised), zefra::kNoAddress);
    analysis->Select(zefra::SelectedRange(uninitialised, uninitialised + 4));
    ASSERT_TRUE(guitest::WaitFor([&] { return view->GetBytes()->HasSelection(); }));
    ASSERT_TRUE(m_input.Focus(view->GetBytes()));
    m_input.Key('V', wxMOD_CONTROL);
    EXPECT_NE(std::find(log.messages.begin(), log.messages.end(), "Cannot modify non physical space !"),
              log.messages.end());
    EXPECT_EQ(analysis->GetFile()->ReadCopy(0, analysis->GetFile()->GetSize()), before);
    EXPECT_TRUE(analysis->GetUndoRedoManager().GetOperations().empty());
}

// ---------------------------------------------------------------------------
// Export

// Ctrl+Shift+E saves the page as HTML in the file the user chooses: a
// well-formed document titled "Quorix hexadecimal view" whose one table row
// holds the gutter, the bytes and the characters of the page, with "<" and
// "&" of the character column escaped. A cancelled dialog is no failure.
TEST_F(HexEditTest, TheExportIsWellFormedHtmlOfThePageShown)
{
    std::string bytes = Original();
    bytes.replace(0x10, 9, "<script>&");
    HexView* view = Open(MakeFile("export.bin", bytes));
    ASSERT_NE(view, nullptr);
    const fs::path target = fs::path(GetTestApp().GetRoot().utf8_string()) / "page.html";
    m_files.push_back(target);
    std::vector<wxString> titles, names;

    // The user types the path into the dialog's name field and presses
    // Return, or Escape.
    const auto exportTo = [&](const wxString& path, bool accept) {
        bool acted = false;
        guitest::WhenModal dialogs([&](wxDialog* dialog) {
            // The native dialog reports itself modal twice: act once (the
            // second act's keys would land in the view).
            auto* chooser = dynamic_cast<wxFileDialog*>(dialog);
            if (!chooser || acted)
                return;
            acted = true;
            titles.push_back(chooser->GetMessage());
            names.push_back(chooser->GetFilename());
            EXPECT_EQ(chooser->GetWildcard(), "HTML document (*.html)|*.html");
            EXPECT_TRUE(chooser->HasFlag(wxFD_OVERWRITE_PROMPT));
            if (accept) {
                guitest::TypeFileDialogPath(m_input, chooser, path);
            } else {
                m_input.Key(WXK_ESCAPE);
                guitest::WaitFor([&] { return !chooser->IsModal(); }, std::chrono::seconds(5));
            }
        });
        EXPECT_TRUE(m_input.Focus(view->GetBytes()));
        m_input.Key('E', wxMOD_CONTROL | wxMOD_SHIFT);
        return dialogs.GetMessages();
    };

    std::vector<wxString> messages = exportTo(wxString::FromUTF8(target.string()), true);
    EXPECT_TRUE(messages.empty());
    ASSERT_FALSE(titles.empty());
    EXPECT_EQ(titles.front(), "Save hexadecimal view as");
    EXPECT_EQ(names.front(), "hexadecimal_view.html");
    ASSERT_TRUE(fs::exists(target));

    wxXmlDocument html;
    ASSERT_TRUE(html.Load(wxString::FromUTF8(target.string()))) << "not well-formed";
    wxXmlNode* root = html.GetRoot();
    ASSERT_EQ(root->GetName(), "html");
    wxXmlNode* head = root->GetChildren();
    ASSERT_NE(head, nullptr);
    EXPECT_EQ(head->GetName(), "head");
    wxXmlNode* title = head->GetChildren();
    ASSERT_NE(title, nullptr);
    EXPECT_EQ(title->GetNodeContent(), "Quorix hexadecimal view");
    wxXmlNode* body = head->GetNext();
    ASSERT_NE(body, nullptr);
    wxXmlNode* row = body->GetChildren() ? body->GetChildren()->GetChildren() : nullptr;
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->GetName(), "tr");
    std::vector<wxString> cells;
    const std::function<void(wxXmlNode*, wxString&)> textOf = [&](wxXmlNode* node, wxString& out) {
        for (wxXmlNode* n = node->GetChildren(); n; n = n->GetNext())
            if (n->GetType() == wxXML_TEXT_NODE)
                out += n->GetContent();
            else
                textOf(n, out);
    };
    for (wxXmlNode* cell = row->GetChildren(); cell; cell = cell->GetNext()) {
        if (cell->GetType() != wxXML_ELEMENT_NODE)
            continue;
        EXPECT_EQ(cell->GetName(), "td");
        cells.emplace_back();
        textOf(cell, cells.back());
    }
    ASSERT_EQ(cells.size(), 3u);
    const wxString firstAddress = view->GetGutter()->GetText().BeforeFirst('\n').AfterLast(wxUniChar(0x2502));
    EXPECT_FALSE(firstAddress.empty());
    EXPECT_TRUE(cells[0].Contains(firstAddress)) << cells[0] << " / " << firstAddress;
    for (const char* digits : {"3C", "73", "63", "72", "69", "70", "74", "3E"})
        EXPECT_TRUE(cells[1].Contains(digits)) << digits;
    EXPECT_TRUE(cells[2].Contains("<script>&")) << cells[2];

    // Cancelled: nothing written, nothing said.
    fs::remove(target);
    messages = exportTo(wxString::FromUTF8(target.string()), false);
    EXPECT_TRUE(messages.empty());
    EXPECT_FALSE(fs::exists(target));
}

} // namespace

} // namespace hexedit_test
