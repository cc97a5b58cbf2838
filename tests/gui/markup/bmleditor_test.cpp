// The markup control as a window: events from mouse and keys, painting and
// the file exports.
#include "gui/markup/bmleditor.h"
#include "tests/support/guitest.h"
#include "tests/support/userinput.h"

#include <gtest/gtest.h>
#include <wx/ffile.h>
#include <wx/filename.h>
#include <wx/frame.h>
#include <wx/image.h>
#include <wx/log.h>
#include <wx/panel.h>

#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

namespace bmleditor_test {

namespace {

// A path in the temporary folder for one exported file, removed when it goes
// out of scope with the empty file that reserved its name (an assertion that
// ends the test early included).
class TempExport
{
public:
    // CreateTempFileName creates the file as well as choosing the name, so the name stays taken.
    // The export goes to that name plus the extension, for example a reserved "bmlsvgXYZ" gives
    // "bmlsvgXYZ.svg".
    TempExport(const wxString& prefix, const wxString& extension)
        : m_reserved(wxFileName::CreateTempFileName(prefix))
        , m_path(m_reserved + extension)
    {
    }
    ~TempExport()
    {
        wxRemoveFile(m_path);
        wxRemoveFile(m_reserved);
    }
    const wxString& Path() const { return m_path; }

private:
    // Must stay declared before m_path: members are initialised in order of declaration, and
    // m_path is built from this one.
    wxString m_reserved;
    wxString m_path;
};

// Clear is a valid colour with alpha 0, which is not the same as wxNullColour, an invalid colour
// that sets nothing.
const wxColour White(255, 255, 255), Black(0, 0, 0), Red(255, 0, 0), Green(0, 200, 0),
    Blue(0, 0, 255), Yellow(255, 255, 0), Clear(0, 0, 0, 0);

wxFont CodeFont(bool bold = false)
{
    return wxFont(wxFontInfo(10).Family(wxFONTFAMILY_TELETYPE).Bold(bold));
}

// The parent window owns the result, so no test deletes it. Of the looks passed here, the painting
// test shows the white on blue one on selected elements and the black on red one on values
// excluded from a selection.
BinaryMarkupEditor* MakeEditor(wxWindow* parent, uint8_t style, bool readOnly = false)
{
    return new BinaryMarkupEditor(parent, style, MarkupStyle(Black, White, Clear),
                                  MarkupStyle(Black, Yellow, Black), MarkupStyle(White, Blue, Clear),
                                  MarkupStyle(Black, Red, Clear), CodeFont(), CodeFont(true), 0, readOnly);
}

// A copy of what an event carried, taken inside the handler because the event object does not
// outlive the call.
struct Recorded
{
    wxEventType type;
    int64_t value;
    wxString text;
    int markup;
    int64_t groupValue;
    bool shift;
    wxRect rect;
    // The unit depends on the event: whole cells in a resize event (30 and 12 in the resize test),
    // but the width of the element in a context menu event.
    int sizeX, sizeY;
};

// A frame with a panel holding one editor; records every markup event that
// reaches the panel.
class BmlWindow : public testing::Test
{
protected:
    // Creates the window tree, hooks up the recorder before the frame is shown, and leaves an
    // empty event list. Tests call it first, since each one needs its own style flags.
    void Build(uint8_t style, bool readOnly = false)
    {
        // A corner of the screen that other window tests leave alone: they
        // share the display and move the real pointer.
        frame = new wxFrame(nullptr, wxID_ANY, "markup", wxPoint(1340, 800), wxSize(250, 180));
        panel = new wxPanel(frame);
        editor = MakeEditor(panel, style, readOnly);
        // The panel has no sizer, so the editor keeps this size even though it is larger than the
        // frame around it.
        editor->SetSize(0, 0, 600, 300);
        // Only the types in this list are recorded. A markup event missing here would leave Count
        // at 0 and Last at null however often it is sent.
        const wxEventTypeTag<BmlEvent> types[] = {EVT_BML_RESIZE, EVT_BML_SELECTION, EVT_BML_GROUP_ENTER, EVT_BML_GROUP_LEAVE,
                                 EVT_BML_GROUP_CLICK, EVT_BML_ELEMENT_HOVER, EVT_BML_ELEMENT_LEAVE,
                                 EVT_BML_ELEMENT_DWELL, EVT_BML_LINK, EVT_BML_ELEMENT_EDIT, EVT_BML_CONTEXT_MENU};
        for (const auto& type : types) {
            // Bound on the parent, so a record also proves that the event travelled up from the
            // editor. The handler does not skip the event, so it ends here.
            panel->Bind(type, [this](BmlEvent& e) {
                events.push_back({e.GetEventType(), e.GetValue(), e.GetText(), e.GetMarkup(), e.GetGroupValue(),
                                  e.IsShiftDown(), e.GetRect(), e.GetSizeX(), e.GetSizeY()});
                // Though caught at the panel, the event must still name the editor as its source.
                EXPECT_EQ(e.GetEventObject(), editor);
            });
        }
        frame->Show();
        ASSERT_TRUE(guitest::WaitFor([&] { return editor->IsShownOnScreen(); }));
        guitest::Flush();
        // Drops whatever was sent while the window was built and shown, so that the counts in a
        // test start from zero.
        events.clear();
    }

    void TearDown() override
    {
        // The frame is null when Build was not reached. Destroy only schedules a top-level window
        // for deletion, taking the panel and editor with it as children, so Flush has to come
        // after it.
        if (frame)
            frame->Destroy();
        guitest::Flush();
    }

    int Count(wxEventType type) const
    {
        return int(std::count_if(events.begin(), events.end(), [&](const Recorded& r) { return r.type == type; }));
    }
    // Searches from the newest record backwards and returns null when there is none of this type.
    // The pointer goes into the events vector, so the next recorded event or a clear() can
    // invalidate it.
    const Recorded* Last(wxEventType type) const
    {
        for (auto it = events.rbegin(); it != events.rend(); ++it)
            if (it->type == type)
                return &*it;
        return nullptr;
    }

    // The window position of the middle of element i.
    wxPoint Centre(uint32_t i) const
    {
        const wxRect r = editor->GetElements().at(i).Rect();
        // Element rectangles are in document coordinates, mouse events in window coordinates. With
        // the view scrolled down by 60 pixels, a middle at y 100 becomes y 40.
        return editor->CalcScrolledPosition(wxPoint(r.x + r.width / 2, r.y + r.height / 2));
    }

    // Hands a made-up event straight to the control's handlers without moving the real pointer.
    // ProcessEvent is synchronous, so events the control sends during the call are already
    // recorded on return. The argument left tells whether the button is held, which is what makes
    // a motion a drag.
    void Mouse(wxEventType type, const wxPoint& pos, bool shift = false, bool ctrl = false, bool left = false)
    {
        wxMouseEvent e(type);
        e.SetPosition(pos);
        e.m_shiftDown = shift;
        e.m_controlDown = ctrl;
        e.m_leftDown = left;
        e.SetEventObject(editor);
        editor->GetEventHandler()->ProcessEvent(e);
    }
    // A press and a release. Centre is worked out anew for the release, so it still hits the
    // element if the press scrolled the view.
    void Click(uint32_t element, bool shift = false, bool ctrl = false)
    {
        Mouse(wxEVT_LEFT_DOWN, Centre(element), shift, ctrl, true);
        Mouse(wxEVT_LEFT_UP, Centre(element), shift, ctrl, false);
    }
    // Returns whether a handler consumed the key. Keys without a character, such as Escape, leave
    // unicode at WXK_NONE.
    bool Key(wxEventType type, int code, wxChar unicode = WXK_NONE)
    {
        wxKeyEvent e(type);
        e.m_keyCode = code;
        e.m_uniChar = unicode;
        e.SetEventObject(editor);
        return editor->GetEventHandler()->ProcessEvent(e);
    }

    // Starts as null because TearDown tests it. The panel and editor below are owned by the frame
    // through the window tree and must not be deleted on their own.
    wxFrame* frame = nullptr;
    wxPanel* panel = nullptr;
    BinaryMarkupEditor* editor = nullptr;
    std::vector<Recorded> events;
};

// Uses a frame of its own instead of the fixture, since it needs a parent that is still without
// children when the constructor throws.
TEST(BmlEditor, ConstructionMeasuresCellsAndRefusesWrapWithHScroll)
{
    auto* frame = new wxFrame(nullptr, wxID_ANY, "ctor");
    // EXPECT_THROW checks only the type of the exception. The inner try compares the message and
    // then rethrows, without which the outer check would see no exception at all.
    EXPECT_THROW(
        {
            try {
                MakeEditor(frame, bml::HScroll | bml::WordWrap);
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "wordwrap with hscroll");
                throw;
            }
        },
        std::runtime_error);
    // The failed constructor must leave no entry among the frame's children, or the frame would
    // later delete a window that no longer exists.
    EXPECT_EQ(frame->GetChildren().GetCount(), 0u);

    auto* editor = MakeEditor(frame, bml::HScroll | bml::VScroll);
    int w = 0, h = 0;
    // The cell width comes from a run of 64 zeros, not from a single one, which evens out
    // fractional advances. The division drops the remainder: a run of 515 pixels gives cells of 8.
    editor->GetTextExtent(wxString(wxUniChar('0'), 64), &w, &h);
    EXPECT_GT(editor->GetCellWidth(), 0);
    EXPECT_EQ(editor->GetCellWidth(), w / 64);
    // A line is one pixel taller than the text, so a text height of 16 gives lines of 17.
    EXPECT_EQ(editor->GetLineHeight(), h + 1);
    int ux = 0, uy = 0;
    editor->GetScrollPixelsPerUnit(&ux, &uy);
    // One scroll step is one cell across or one line down.
    EXPECT_EQ(ux, editor->GetCellWidth());
    EXPECT_EQ(uy, editor->GetLineHeight());
    // The default name that wxPanel gives its windows.
    EXPECT_EQ(editor->GetName(), "panel");

    editor->AppendText("abc", 0);
    editor->NewLine();
    editor->AppendText("de", 0);
    editor->Commit();
    EXPECT_EQ(editor->GetBestSize(), editor->GetDocumentSize());
    // The scrollable area never gets smaller than the visible one, even for a document of two
    // lines.
    EXPECT_EQ(editor->GetVirtualSize().y, std::max(editor->GetDocumentHeight(), editor->GetClientSize().y));
    EXPECT_EQ(editor->GetText(), "abc\nde");
    frame->Destroy();
    guitest::Flush();
}

TEST_F(BmlWindow, LinkClickSendsLink)
{
    Build(bml::VScroll);
    const uint8_t link = editor->AddMarkup(MarkupStyle(Blue, wxNullColour, wxNullColour), MarkupStyle(),
                                           bml::Link | bml::Selectable, "link");
    editor->AppendText("plain ", 0);
    // No length is passed, so the element covers one value per character: 19 characters from value
    // 100 make the selection 100 to 119 checked below, with the end excluded.
    editor->AppendText("https://example.org", link, 9, 100);
    editor->Commit(true);

    // Window tests share one display and its pointer, so the clicks are
    // delivered to the control directly.
    Click(1);
    ASSERT_EQ(Count(EVT_BML_LINK), 1);
    const Recorded* r = Last(EVT_BML_LINK);
    EXPECT_EQ(r->text, "https://example.org");
    EXPECT_EQ(r->value, 100);
    EXPECT_EQ(r->markup, link);
    EXPECT_EQ(r->rect, editor->GetElements()[1].Rect());
    EXPECT_EQ(editor->GetSelection(), IntervalMap(100, 119));
    Click(0); // markup 0: no event
    EXPECT_EQ(Count(EVT_BML_LINK), 1);

    // With shift held the link is not followed, but the element is selected.
    events.clear();
    // This call must send no selection event itself, because the single one counted below belongs
    // to the shift click.
    editor->ClearSelection(false);
    Click(1, true);
    EXPECT_EQ(Count(EVT_BML_LINK), 0);
    ASSERT_EQ(Count(EVT_BML_SELECTION), 1);
    EXPECT_TRUE(Last(EVT_BML_SELECTION)->shift);
    EXPECT_FALSE(editor->GetSelection().IsEmpty());
}

TEST_F(BmlWindow, ClicksOnValuelessElementsPassToTheNext)
{
    Build(bml::VScroll);
    const uint8_t sep = editor->AddMarkup(MarkupStyle(), MarkupStyle(), bml::NoValue | bml::Selectable, "sep");
    const uint8_t byte = editor->AddMarkup(MarkupStyle(), MarkupStyle(), bml::Selectable, "byte");
    // The last argument is the number of values the element covers: two hex digits, but one value.
    editor->AppendText("00", byte, 0, 0, 1);
    editor->AppendText(" ", sep);
    editor->AppendText("11", byte, 0, 1, 1);
    editor->Commit(true);
    // Element 1 is the blank between the bytes. It has no value to select, so the click counts for
    // "11" after it, value 1, and not for "00" before it.
    Click(1);
    ASSERT_EQ(Count(EVT_BML_SELECTION), 1);
    EXPECT_EQ(Last(EVT_BML_SELECTION)->value, 1);
    EXPECT_EQ(editor->GetSelection(), IntervalMap(1, 2));
}

TEST_F(BmlWindow, CtrlAndShiftClicksShapeTheSelectionAndPaintExcluded)
{
    Build(bml::VScroll);
    const uint8_t byte = editor->AddMarkup(MarkupStyle(Black, White, wxNullColour), MarkupStyle(),
                                           bml::Selectable, "byte");
    for (int i = 0; i < 8; ++i)
        editor->AppendText(wxString::Format("%02X", i), byte, 0, i, 1);
    editor->Commit(true);

    Click(1);
    // Shift extends from the value clicked before: from 1 through 5, which is the half-open
    // interval 1 to 6.
    Click(5, true);
    EXPECT_EQ(editor->GetSelection(), IntervalMap(1, 6));
    Click(3, false, true); // ctrl inside: only value 3 is excluded
    EXPECT_FALSE(editor->GetSelection().At(3));
    EXPECT_TRUE(editor->GetSelection().At(2));
    EXPECT_TRUE(editor->GetSelection().At(4));
    // One event for each of the three clicks, the excluding one included.
    EXPECT_EQ(Count(EVT_BML_SELECTION), 3);
    // Excluding a value does not take its text out: "03" is still there between "02" and "04".
    EXPECT_EQ(editor->GetSelectedText(), "0102030405");

    wxBitmap bitmap(editor->GetDocumentSize());
    {
        // The inner scope ends the DC before the bitmap is converted, since a bitmap should not be
        // read while it is still selected into a memory DC.
        wxMemoryDC dc(bitmap);
        editor->PaintDocument(dc, wxRect(editor->GetDocumentSize()));
    }
    const wxImage image = bitmap.ConvertToImage();
    const auto colourAt = [&](uint32_t element) {
        const wxRect r = editor->GetElements()[element].Rect();
        // Top-left corner: background, never glyph ink.
        return wxColour(image.GetRed(r.x, r.y), image.GetGreen(r.x, r.y), image.GetBlue(r.x, r.y));
    };
    // Elements 0 and 6 lie just outside the span from 1 through 5 and keep their own background,
    // while 3 lies inside it and shows that exclusion has a look of its own.
    EXPECT_EQ(colourAt(0), White);
    EXPECT_EQ(colourAt(2), Blue);
    EXPECT_EQ(colourAt(3), Red); // excluded look
    EXPECT_EQ(colourAt(4), Blue);
    EXPECT_EQ(colourAt(6), White);

    Click(7, false, true); // ctrl outside replaces
    EXPECT_EQ(editor->GetSelection(), IntervalMap(7, 8));
}

TEST_F(BmlWindow, HoverLeaveAndDwellFollowThePointer)
{
    Build(bml::VScroll);
    const uint8_t hover = editor->AddMarkup(MarkupStyle(), MarkupStyle(Red, wxNullColour, wxNullColour),
                                            bml::Hover | bml::Link, "hover");
    const uint8_t box = editor->AddMarkup(MarkupStyle(), MarkupStyle(), bml::Hover, "box");
    editor->AppendText("quiet ", 0);
    editor->BeginGroup(box, 77, "");
    // Beginning and ending a group adds no element, so this text is element 1, right after "quiet
    // ".
    editor->AppendText("name", hover, 5, 50);
    editor->EndGroup();
    editor->Commit(true);

    Mouse(wxEVT_MOTION, Centre(1));
    ASSERT_EQ(Count(EVT_BML_GROUP_ENTER), 1);
    ASSERT_EQ(Count(EVT_BML_ELEMENT_HOVER), 1);
    EXPECT_EQ(Last(EVT_BML_ELEMENT_HOVER)->text, "name");
    // The value of the group around the element, not the element's own value, which is 50.
    EXPECT_EQ(Last(EVT_BML_ELEMENT_HOVER)->groupValue, 77);
    EXPECT_EQ(editor->GetHoveredElement(), 1u);
    // The dwell event comes only after the pointer has rested for a while, so the test has to wait
    // for it, unlike the hover events that Mouse delivers at once.
    ASSERT_TRUE(guitest::WaitFor([&] { return Count(EVT_BML_ELEMENT_DWELL) == 1; }, std::chrono::seconds(3)));
    EXPECT_EQ(Last(EVT_BML_ELEMENT_DWELL)->value, 50);

    Mouse(wxEVT_MOTION, Centre(0));
    EXPECT_EQ(Count(EVT_BML_ELEMENT_LEAVE), 1);
    EXPECT_EQ(Count(EVT_BML_GROUP_LEAVE), 1);
    EXPECT_EQ(Last(EVT_BML_ELEMENT_LEAVE)->value, 50);
    // A leave event carries the value of the element but not its text.
    EXPECT_EQ(Last(EVT_BML_ELEMENT_LEAVE)->text, "");

    // Pressing on a link and moving with the button held sends no hover.
    events.clear();
    Mouse(wxEVT_LEFT_DOWN, Centre(1), false, false, true);
    // The link is sent on the press, before any release.
    EXPECT_EQ(Count(EVT_BML_LINK), 1);
    Mouse(wxEVT_MOTION, Centre(0), false, false, true);
    Mouse(wxEVT_MOTION, Centre(1), false, false, true);
    EXPECT_EQ(Count(EVT_BML_ELEMENT_HOVER), 0);
    // Passes the button as up, which ends the drag; the motion after it is a plain hover again.
    Mouse(wxEVT_LEFT_UP, Centre(1));

    // Leaving the window leaves the element.
    Mouse(wxEVT_MOTION, Centre(1));
    wxMouseEvent leave(wxEVT_LEAVE_WINDOW);
    leave.SetPosition(wxPoint(-1, -1));
    editor->GetEventHandler()->ProcessEvent(leave);
    EXPECT_EQ(editor->GetHoveredElement(), bml::None);
    // Counted since the clear above the press, so leaves sent during the drag would be included
    // too. Hence at least one and not exactly one.
    EXPECT_GE(Count(EVT_BML_ELEMENT_LEAVE), 1);
}

// A line that runs past the right edge of a window that cannot scroll
// there (the disassembly's comments) tells its whole text as the tooltip of
// the pointer's element; a line that fits tells nothing.
TEST_F(BmlWindow, ALineCutAtTheRightEdgeTellsItsTextWhenPointedAt)
{
    Build(bml::VScroll);
    // Plain text is split into words, so "short" and "line" are elements 0 and 1 and "mov" on the
    // next line is element 2.
    editor->AppendPlainText("short line", 0);
    editor->NewLine();
    editor->AppendPlainText("mov eax, ebx", 0);
    editor->PadToColumn(80);
    editor->AppendPlainText("; a comment that the right edge cuts", 0);
    editor->Commit(true);
    guitest::Flush();
    // The precondition of the test: with a font narrow enough for the whole line to fit, the
    // tooltip check would prove nothing.
    ASSERT_GT(editor->GetElements()[editor->GetElementCount() - 1].Right(), editor->GetClientSize().x);

    guitest::UserInput input;
    input.MoveTo(editor, Centre(2)); // "mov"
    // The tooltip tells the whole line, not just the element pointed at, and the padding up to
    // column 80 shrinks to one blank.
    EXPECT_EQ(editor->GetToolTipText(), "mov eax, ebx ; a comment that the right edge cuts");
    input.MoveTo(editor, Centre(0)); // "short"
    EXPECT_EQ(editor->GetToolTipText(), "");
}

TEST_F(BmlWindow, DraggingExtendsTheSelection)
{
    Build(bml::VScroll);
    const uint8_t byte = editor->AddMarkup(MarkupStyle(), MarkupStyle(), bml::Selectable, "byte");
    for (int i = 0; i < 6; ++i)
        editor->AppendText(wxString::Format("%02X", i), byte, 0, i, 1);
    editor->Commit(true);
    Mouse(wxEVT_LEFT_DOWN, Centre(1), false, false, true);
    Mouse(wxEVT_MOTION, Centre(4), false, false, true);
    // Checked before the release: the selection follows the pointer while the button is held. From
    // 1 through 4 is the interval 1 to 5.
    EXPECT_EQ(editor->GetSelection(), IntervalMap(1, 5));
    Mouse(wxEVT_LEFT_UP, Centre(4));
    // Press, motion and release make two selection events between them, not three.
    EXPECT_EQ(Count(EVT_BML_SELECTION), 2);
}

TEST_F(BmlWindow, RightClickSelectsThenSendsTheMenuEvent)
{
    Build(bml::VScroll);
    const uint8_t plain = editor->AddMarkup(MarkupStyle(), MarkupStyle(), bml::Selectable, "plain");
    const uint8_t menu = editor->AddMarkup(MarkupStyle(), MarkupStyle(), bml::Selectable | bml::ContextMenu, "menu");
    editor->AppendText("nomenu ", plain, 0, 0, 7);
    editor->AppendText("menu", menu, 3, 20, 4);
    editor->Commit(true);

    Mouse(wxEVT_RIGHT_UP, Centre(0));
    // The element is selectable but has no ContextMenu flag, and so a right click on it does not
    // select either.
    EXPECT_TRUE(events.empty());

    Mouse(wxEVT_RIGHT_UP, Centre(1), true);
    ASSERT_EQ(events.size(), 2u);
    // The order matters: a handler that opens a menu must already find the clicked element
    // selected.
    EXPECT_EQ(events[0].type, EVT_BML_SELECTION);
    EXPECT_EQ(events[1].type, EVT_BML_CONTEXT_MENU);
    EXPECT_EQ(events[1].value, 20);
    EXPECT_EQ(events[1].text, "menu");
    EXPECT_TRUE(events[1].shift);
    EXPECT_EQ(events[1].sizeX, editor->GetElements()[1].width);
    EXPECT_EQ(editor->GetSelection(), IntervalMap(20, 24));

    // Inside the selection: no new selection.
    events.clear();
    Mouse(wxEVT_RIGHT_UP, Centre(1));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].type, EVT_BML_CONTEXT_MENU);
}

TEST_F(BmlWindow, InPlaceEditingSendsTypedCharacters)
{
    Build(bml::VScroll);
    const uint8_t edit = editor->AddMarkup(MarkupStyle(), MarkupStyle(), bml::Selectable | bml::Editable, "edit");
    editor->AppendText("AA", edit, 0, 0, 1);
    editor->AppendText("BBBB", edit, 0, 1, 2);
    editor->Commit(true);

    // An element of two values: a double click does not start editing.
    Click(1);
    Mouse(wxEVT_LEFT_DCLICK, Centre(1));
    EXPECT_FALSE(editor->IsEditing());

    Click(0);
    Mouse(wxEVT_LEFT_DCLICK, Centre(0));
    ASSERT_TRUE(editor->IsEditing());
    // The typed character arrives as the event's text, together with the value of the element
    // being edited. It need not be a hex digit, as "x" shows.
    Key(wxEVT_CHAR, 'x', 'x');
    ASSERT_EQ(Count(EVT_BML_ELEMENT_EDIT), 1);
    EXPECT_EQ(Last(EVT_BML_ELEMENT_EDIT)->text, "x");
    EXPECT_EQ(Last(EVT_BML_ELEMENT_EDIT)->value, 0);

    editor->SelectNextEditable();
    // "BBBB" covers values 1 and 2, but only its first one is selected.
    EXPECT_EQ(editor->GetSelection(), IntervalMap(1, 2));

    events.clear();
    // One Escape both ends editing and clears the selection, with a single selection event.
    Key(wxEVT_CHAR, WXK_ESCAPE);
    EXPECT_FALSE(editor->IsEditing());
    EXPECT_TRUE(editor->GetSelection().IsEmpty());
    EXPECT_EQ(Count(EVT_BML_SELECTION), 1);

    // Insert switches editing on even though the selection is empty at this point, and off again
    // the second time.
    Key(wxEVT_CHAR, WXK_INSERT);
    EXPECT_TRUE(editor->IsEditing());
    Key(wxEVT_CHAR, WXK_INSERT);
    EXPECT_FALSE(editor->IsEditing());
}

TEST_F(BmlWindow, ReadOnlyControlNeverEdits)
{
    Build(bml::VScroll, true);
    const uint8_t edit = editor->AddMarkup(MarkupStyle(), MarkupStyle(), bml::Selectable | bml::Editable, "edit");
    editor->AppendText("AA", edit, 0, 0, 1);
    editor->Commit(true);
    // The element itself is marked Editable, so it is the control's read-only flag that has to
    // keep editing off.
    editor->ToggleEditing();
    EXPECT_FALSE(editor->IsEditing());
}

TEST_F(BmlWindow, UnusedKeysTravelToTheParentWithForwarding)
{
    Build(bml::VScroll | bml::ForwardKeys);
    int parentKeys = 0;
    panel->Bind(wxEVT_CHAR, [&](wxKeyEvent&) { ++parentKeys; });
    // Both kinds of key event are forwarded; the expected total of 2 is one of each.
    panel->Bind(wxEVT_KEY_DOWN, [&](wxKeyEvent&) { ++parentKeys; });
    Key(wxEVT_CHAR, WXK_ESCAPE); // empty selection: not consumed
    Key(wxEVT_KEY_DOWN, 'A', 'A');
    EXPECT_EQ(parentKeys, 2);
}

TEST_F(BmlWindow, KeysStayWithoutForwarding)
{
    Build(bml::VScroll);
    int parentKeys = 0;
    panel->Bind(wxEVT_CHAR, [&](wxKeyEvent&) { ++parentKeys; });
    // The same unconsumed Escape as in the test before, this time without ForwardKeys, so the
    // panel must not see it.
    Key(wxEVT_CHAR, WXK_ESCAPE);
    EXPECT_EQ(parentKeys, 0);
}

TEST_F(BmlWindow, ResizeReportsWholeCellsOnly)
{
    Build(bml::VScroll);
    const int cw = editor->GetCellWidth(), lh = editor->GetLineHeight();
    editor->SetSize(0, 0, 40 * cw, 10 * lh);
    guitest::Flush();
    // The resize to 40 by 10 cells is only the starting point, so its event is dropped.
    events.clear();
    // Half a cell more each way: with cells of 8 pixels, 324 pixels still hold 40 whole cells, so
    // there is nothing to report.
    editor->SetSize(0, 0, 40 * cw + cw / 2, 10 * lh + lh / 2);
    guitest::Flush();
    EXPECT_EQ(Count(EVT_BML_RESIZE), 0);
    editor->SetSize(0, 0, 30 * cw, 12 * lh);
    guitest::Flush();
    ASSERT_EQ(Count(EVT_BML_RESIZE), 1);
    EXPECT_EQ(Last(EVT_BML_RESIZE)->sizeX, 30);
    EXPECT_EQ(Last(EVT_BML_RESIZE)->sizeY, 12);
}

TEST_F(BmlWindow, WordWrapReflowsOnResize)
{
    Build(bml::VScroll | bml::WordWrap);
    const int cw = editor->GetCellWidth(), lh = editor->GetLineHeight();
    editor->SetSize(0, 0, 40 * cw, 10 * lh);
    guitest::Flush();
    editor->Clear();
    // 27 characters, which fit on one line of 40 cells but not of 10.
    editor->AppendPlainText("one two three four five six", 0);
    editor->Commit(true);
    EXPECT_EQ(editor->GetElements().back().y, 0);
    editor->SetSize(0, 0, 10 * cw, 10 * lh);
    guitest::Flush();
    // At 10 cells a line holds at most two of these words, so the last of the six is on the third
    // line or below. No Commit follows the resize: the control wraps again by itself.
    EXPECT_GT(editor->GetElements().back().y, lh);
}

TEST_F(BmlWindow, PaintedLooksGroupsAndTransparentText)
{
    Build(bml::VScroll);
    const uint8_t red = editor->AddMarkup(MarkupStyle(White, Red, wxNullColour), MarkupStyle(), 0, "red");
    const uint8_t group = editor->AddMarkup(MarkupStyle(wxNullColour, Green, wxNullColour), MarkupStyle(), 0, "g");
    const uint8_t line = editor->AddMarkup(MarkupStyle(wxNullColour, Black, Black), MarkupStyle(), 0, "line");
    editor->AppendText("    ", red);
    editor->AppendText("MMMMMMMM", 0);
    editor->NewLine();
    editor->AppendSpaces(4, 0);
    // The group starts at cell 4 of this line and at cell 0 of the next, so its outline has a
    // step. Cells 0 to 4 of the upper line are inside the bounding box but outside the group.
    editor->BeginGroup(group, 1, "");
    editor->AppendText("gggg", 0);
    editor->NewLine();
    editor->AppendText("hhhhhhhh", 0);
    editor->EndGroup();
    editor->NewLine();
    // Makes the document at least 30 cells wide, so that the pixel sampled at 30 * cw - 1 exists
    // in the image.
    editor->AppendSpaces(30, 0);
    editor->AddPolyline({wxPoint(5, 120)}, 0, line); // one point: nothing
    editor->Commit(true);

    const TempExport file("bmlpaint", ".png");
    const wxString& path = file.Path();
    ASSERT_TRUE(editor->ExportBitmap(path));
    wxImage image;
    ASSERT_TRUE(image.LoadFile(path));
    const auto at = [&](int x, int y) { return wxColour(image.GetRed(x, y), image.GetGreen(x, y), image.GetBlue(x, y)); };
    const int cw = editor->GetCellWidth(), lh = editor->GetLineHeight();

    EXPECT_EQ(at(1, 1), Red);
    EXPECT_EQ(at(30 * cw - 1, 3 * lh + 2), White); // default background
    // The black text of markup 0 (its colour is fully transparent).
    bool ink = false;
    // Cells 4 to 12 hold the eight letters M. The limit of 64 accepts smoothed glyph edges that
    // are not fully black, and testing ink in both loops keeps a hit from being overwritten.
    for (int x = 4 * cw; x < 12 * cw && !ink; ++x)
        for (int y = 0; y < lh && !ink; ++y)
            ink = image.GetRed(x, y) < 64 && image.GetGreen(x, y) < 64 && image.GetBlue(x, y) < 64;
    EXPECT_TRUE(ink);
    // The two-line group fills its outline, not its bounding box.
    EXPECT_EQ(at(4 * cw + 1, lh + 1), Green);
    EXPECT_EQ(at(1, 2 * lh + 1), Green);
    EXPECT_EQ(at(1, lh + 1), White);
    // No polyline ink.
    EXPECT_EQ(at(5, 120 < image.GetHeight() ? 120 : image.GetHeight() - 1), White);
    // A file that cannot be written gives false, not an exception.
    EXPECT_FALSE(editor->ExportBitmap("/nonexistent-dir/x.png"));
}

// Blank elements keep no characters of their own: a run of one look that
// mixes them with text still draws each text in its own cells.
TEST_F(BmlWindow, TextAfterBlankElementsIsDrawnInItsCells)
{
    Build(bml::VScroll);
    editor->AppendText("MM", 0);
    // If these blanks were skipped when the run is drawn, the second "MM" would land in cells 2 to
    // 4 instead of 5 to 7.
    editor->AppendSpaces(3, 0);
    editor->AppendText("MM", 0);
    editor->PadToColumn(12);
    editor->NewLine();
    editor->AppendSpaces(4, 0);
    editor->AppendText("MM", 0);
    editor->Commit(true);

    const TempExport file("bmlblank", ".png");
    const wxString& path = file.Path();
    ASSERT_TRUE(editor->ExportBitmap(path));
    wxImage image;
    ASSERT_TRUE(image.LoadFile(path));
    const int cw = editor->GetCellWidth(), lh = editor->GetLineHeight();
    // Whether cells [first, end) of a line hold dark ink.
    const auto ink = [&](int line, int first, int end) {
        // Stops at the image's edges, because a cell range may reach past them and wxImage must
        // not be asked for pixels outside.
        for (int x = first * cw; x < end * cw && x < image.GetWidth(); ++x)
            for (int y = line * lh; y < (line + 1) * lh && y < image.GetHeight(); ++y)
                if (image.GetRed(x, y) < 64 && image.GetGreen(x, y) < 64 && image.GetBlue(x, y) < 64)
                    return true;
        return false;
    };
    EXPECT_TRUE(ink(0, 0, 2));
    EXPECT_FALSE(ink(0, 2, 5)) << "the blanks draw nothing";
    EXPECT_TRUE(ink(0, 5, 7));
    EXPECT_FALSE(ink(0, 7, 12));
    EXPECT_FALSE(ink(1, 0, 4));
    EXPECT_TRUE(ink(1, 4, 6));
}

// A listing taller than any drawing surface (32,767 pixels): the export
// still paints every line, down to the last one, instead of a black image.
TEST_F(BmlWindow, AnImageExportOfATallDocumentPaintsItWhole)
{
    Build(bml::VScroll);
    const uint8_t red = editor->AddMarkup(MarkupStyle(White, Red, wxNullColour), MarkupStyle(), 0, "red");
    // The lines that fit into the limit plus 200 more: at 17 pixels a line, 1927 + 200 = 2127
    // lines, or 36,159 pixels. The max keeps the division away from zero.
    const int lines = 32767 / std::max(editor->GetLineHeight(), 1) + 200;
    for (int i = 0; i < lines; ++i) {
        editor->AppendText(wxString::Format("line %05d", i), 0);
        // Blanks widen the document past every line's text, so the right
        // edge is background whatever the font's glyphs reach.
        if (i == 0)
            editor->AppendText(wxString(' ', 20), 0);
        editor->NewLine();
    }
    // The loop ended with a new line, so these cells stand on line number lines, counted from 0,
    // which is why they are looked for at lines * lh.
    editor->AppendText("   ", red);
    editor->Commit(true);
    ASSERT_GT(editor->GetDocumentSize().y, 32767);

    const TempExport file("bmltall", ".png");
    const wxString& path = file.Path();
    ASSERT_TRUE(editor->ExportBitmap(path)) << editor->GetExportError();
    wxImage image;
    ASSERT_TRUE(image.LoadFile(path));
    // The image must have the full height of the document, neither scaled down nor cut.
    ASSERT_EQ(image.GetHeight(), editor->GetDocumentSize().y);
    const auto at = [&](int x, int y) { return wxColour(image.GetRed(x, y), image.GetGreen(x, y), image.GetBlue(x, y)); };
    const int lh = editor->GetLineHeight();
    // The background at the top, past the first tile and past 32,767; the
    // red cells of the last line; ink in a line of the last tile.
    EXPECT_EQ(at(image.GetWidth() - 1, 1), White);
    EXPECT_EQ(at(image.GetWidth() - 1, BinaryMarkupEditor::kExportTileSize + 1), White);
    EXPECT_EQ(at(image.GetWidth() - 1, 32768), White);
    EXPECT_EQ(at(1, lines * lh + 1), Red);
    bool ink = false;
    // The last numbered line, just above the red cells.
    for (int x = 0; x < image.GetWidth() && !ink; ++x)
        for (int y = (lines - 1) * lh; y < lines * lh && !ink; ++y)
            ink = image.GetRed(x, y) < 64 && image.GetGreen(x, y) < 64 && image.GetBlue(x, y) < 64;
    EXPECT_TRUE(ink);
}

TEST_F(BmlWindow, SvgExportHoldsTheTexts)
{
    Build(bml::VScroll);
    const uint8_t g = editor->AddMarkup(MarkupStyle(Black, Yellow, Blue), MarkupStyle(), 0, "g");
    editor->BeginGroup(g, 1, "lbl");
    editor->AppendText("hello_markup", 0);
    editor->EndGroup();
    editor->NewLine();
    editor->AppendText("second_line", 0);
    editor->AddPolyline({wxPoint(0, 40), wxPoint(80, 40)}, 0, g);
    editor->Commit(true);
    const TempExport file("bmlsvg", ".svg");
    const wxString& path = file.Path();
    ASSERT_TRUE(editor->ExportSvg(path));
    wxString content;
    // The temporary wxFFile closes the file at the end of this statement, before TempExport
    // removes it.
    wxFFile(path).ReadAll(&content);
    // Found only if the export writes the run as one piece of text and not as outlines or single
    // glyphs.
    EXPECT_NE(content.Find("hello_markup"), wxNOT_FOUND);
    EXPECT_NE(content.Find("second_line"), wxNOT_FOUND);
    EXPECT_NE(content.Find("Quorix export"), wxNOT_FOUND);
    EXPECT_FALSE(editor->ExportSvg("/nonexistent-dir/x.svg"));
}

// Captures status messages.
class StatusCapture : public wxLog
{
public:
    std::vector<wxString> messages;

protected:
    void DoLogRecord(wxLogLevel level, const wxString& msg, const wxLogRecordInfo&) override
    {
        // Messages of other levels are dropped, so an unrelated warning cannot upset the
        // comparison in the test.
        if (level == wxLOG_Status)
            messages.push_back(msg);
    }
};

TEST_F(BmlWindow, AppendingOffTheGuiThreadIsReportedInTheStatusLine)
{
    Build(bml::VScroll);
    auto* capture = new StatusCapture;
    // Returns the target that was active, which has to be put back before the capture is deleted.
    wxLog* previous = wxLog::SetActiveTarget(capture);
    std::thread worker([&] {
        editor->AppendText("from a worker", 0);
        editor->AppendText("again", 0);
    });
    // The GUI thread is blocked here, so an append that waited for it would never return.
    worker.join();
    EXPECT_EQ(editor->GetElementCount(), 2u);
    // The result is ignored because the comparison below decides. The wait lets the GUI thread
    // handle events, in case the report reaches it that way.
    guitest::WaitFor([&] { return !capture->messages.empty(); }, std::chrono::seconds(2));
    // wxLog holds back records from other threads until the main thread flushes them.
    wxLog::FlushActive();
    // Two appends from the worker, but only one message. EXPECT and not ASSERT, so that the old
    // log target is restored below even on a failure.
    EXPECT_EQ(capture->messages, std::vector<wxString>{"Error!"});
    wxLog::SetActiveTarget(previous);
    delete capture;
}

} // namespace

} // namespace bmleditor_test
