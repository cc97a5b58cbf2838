/*
 * Puts each toolkit widget into a real frame on screen, drives it and checks the value, text,
 * colours and events that result. Input comes in three ways: setters, hand-made events given to a
 * handler, and simulated mouse moves and clicks. Change events are queued, so tests pump the loop
 * with WaitFor before counting arrivals and with Flush before claiming that nothing came. A widget
 * joins the sizer before Show() lays the panel out, and its handlers refer to locals of the test,
 * which ends before the frame is destroyed. The last test checks nothing and holds all the widgets
 * on screen together.
 */
#include "gui/app/disasmapp.h"
#include "gui/toolkit/art.h"
#include "gui/toolkit/choice.h"
#include "gui/toolkit/entryctrls.h"
#include "gui/toolkit/hierarchypicker.h"
#include "gui/toolkit/histogram.h"
#include "gui/toolkit/rounded.h"
#include "gui/toolkit/splitbutton.h"
#include "gui/toolkit/theme.h"
#include "gui/toolkit/wraptext.h"
#include "tests/support/guitest.h"

#include <gtest/gtest.h>
#include <wx/frame.h>
#include <wx/menu.h>
#include <wx/sizer.h>
#include <wx/uiaction.h>

#include <cstdlib>

namespace widgets_test {

namespace {

// A shown frame holding the widget under test, destroyed with the fixture.
class WidgetTest : public testing::Test
{
protected:
    void SetUp() override
    {
        // The frame owns the panel, and the panel owns its sizer and the widgets the tests create,
        // so destroying the frame frees them all and no test deletes a widget.
        frame = new wxFrame(nullptr, wxID_ANY, "widgets", wxPoint(20, 20), wxSize(600, 400));
        panel = new wxPanel(frame);
        sizer = new wxBoxSizer(wxVERTICAL);
        panel->SetSizer(sizer);
    }
    void Show()
    {
        panel->Layout();
        frame->Show();
        // A timeout here fails the test but returns from Show() alone; the calling test body
        // carries on.
        ASSERT_TRUE(guitest::WaitFor([&] { return frame->IsShownOnScreen(); }));
        guitest::Flush();
    }
    void TearDown() override
    {
        // Destroy() merely schedules a top-level window for deletion, so the loop is pumped
        // afterwards to keep this frame out of the next test.
        frame->Destroy();
        guitest::Flush();
    }

    wxFrame* frame = nullptr;
    wxPanel* panel = nullptr;
    wxBoxSizer* sizer = nullptr;
};

using Bytes = std::vector<std::uint8_t>;

TEST_F(WidgetTest, InlineDataParsing)
{
    auto* ctrl = new InlineDataCtrl(panel);
    sizer->Add(ctrl, 0, wxEXPAND);
    int events = 0;
    ctrl->Bind(EVT_INLINEDATA_CHANGED, [&](wxCommandEvent&) { ++events; });
    Show();
    // Drops whatever was counted while the control was built and shown, so that the total below
    // can be compared with the number of cases.
    events = 0;

    // An empty error means the text is accepted; otherwise it is the exact tooltip expected.
    struct Case { const char* text; Bytes bytes; const char* error; };
    // Numbers become little-endian bytes. Hexadecimal takes its width from the digits written:
    // 0x123 is padded to 0123 and gives 23 01, 0x0001 keeps two bytes, and 18 digits exceed eight
    // bytes and fail. Decimal takes a width that fits the value: 256 needs two bytes, 65536 four,
    // 4294967296 eight, and -1 fills eight. Quoted text and braces keep the order as written, and
    // a quote inside the outer pair is data.
    const Case cases[] = {
        {"0x6F6C6568", {0x68, 0x65, 0x6C, 0x6F}, ""},
        {"0x123", {0x23, 0x01}, ""},
        {"0x0001", {0x01, 0x00}, ""},
        {"0x", {}, "Unrecognized data format"},
        {"0X10", {}, "Unrecognized data format"},
        {"0x1234567890abcdef12", {}, "Invalid hexadecimal value"},
        {"1869374824", {0x68, 0x65, 0x6C, 0x6F}, ""},
        {"256", {0x00, 0x01}, ""},
        {"65536", {0x00, 0x00, 0x01, 0x00}, ""},
        {"4294967296", {0, 0, 0, 0, 1, 0, 0, 0}, ""},
        {"-1", {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, ""},
        {"-", {}, "Invalid number"},
        {"99999999999999999999", {}, "Invalid number"},
        {"\"helo\"", {'h', 'e', 'l', 'o'}, ""},
        {"\"\"", {}, ""},
        {"\"a\"b\"", {'a', '"', 'b'}, ""},
        {"{ 68 65 6C 6F }", {0x68, 0x65, 0x6C, 0x6F}, ""},
        {"{68656C6F}", {0x68, 0x65, 0x6C, 0x6F}, ""},
        {"{   }", {}, ""},
        {"{6}", {}, "Odd number of digits in byte sequence:6"},
        {"{zz}", {}, "Invalid byte: zz"},
        {"hello", {}, "Unrecognized data format"},
        {"  ", {}, ""},
    };
    for (const Case& c : cases) {
        ctrl->GetTextCtrl()->SetValue(c.text);
        // Rejected text must also empty the data: "0x" comes right after "0x0001" and may not
        // leave 01 00 behind.
        EXPECT_EQ(ctrl->data, c.bytes) << c.text;
        EXPECT_EQ(ctrl->GetTextCtrl()->GetToolTipText(), c.error) << c.text;
        EXPECT_EQ(ctrl->GetTextCtrl()->GetBackgroundColour() == InvalidEntryBackground, *c.error != 0) << c.text;
    }
    // Each case posts one event, the rejected ones included.
    EXPECT_TRUE(guitest::WaitFor([&] { return events == int(std::size(cases)); }));

    const Bytes helo = {'h', 'e', 'l', 'o'};
    ctrl->SetData(helo.data(), helo.size());
    EXPECT_EQ(ctrl->GetTextCtrl()->GetValue(), "\"helo\"");
    EXPECT_EQ(ctrl->data, helo);
    // Bytes that don't suit the quoted form are written in braces: a high byte, a zero in the
    // middle, and also '~', although it is printable. Whichever notation is chosen, parsing it
    // must give the same bytes back.
    for (const Bytes& raw : {Bytes{0x4D, 0x5A, 0x90}, Bytes{'a', 0, 'b'}, Bytes{'a', '~'}}) {
        ctrl->SetData(raw.data(), raw.size());
        EXPECT_EQ(ctrl->GetTextCtrl()->GetValue()[0], '{');
        EXPECT_EQ(ctrl->data, raw);
    }
    // SetData may have queued events whose handler increments a local; they must run before that
    // local goes out of scope, not during TearDown.
    guitest::Flush();
}

TEST_F(WidgetTest, IntegerControl)
{
    auto* ctrl = new IntegerCtrl(panel, 42, -16);
    sizer->Add(ctrl, 0, wxEXPAND);
    int events = 0;
    ctrl->Bind(EVT_INTEGER_CHANGED, [&](wxCommandEvent& e) { ++events; EXPECT_EQ(e.GetId(), 42); });
    Show();
    EXPECT_EQ(ctrl->GetTextCtrl()->GetValue(), "-16");
    EXPECT_EQ(events, 0);

    auto type = [&](const char* text) { ctrl->GetTextCtrl()->SetValue(text); };
    // In decimal mode a 0x prefix is an error. The field is marked, but the last good value, -16,
    // stays, whereas InlineDataCtrl empties its data.
    type("0x10");
    EXPECT_EQ(ctrl->GetTextCtrl()->GetBackgroundColour(), InvalidEntryBackground);
    EXPECT_EQ(ctrl->value, -16);
    // Valid again, yet equal to the current value, so no change is announced.
    type("-16");
    type("9223372036854775808"); // one past the range
    EXPECT_EQ(ctrl->value, -16);
    // Without pumping first, the zero below would hold even if an event were waiting in the queue.
    guitest::Flush();
    EXPECT_EQ(events, 0);
    // A trailing space is tolerated, and 25 is the first real change from -16.
    type("25 ");
    EXPECT_NE(ctrl->GetTextCtrl()->GetBackgroundColour(), InvalidEntryBackground);
    EXPECT_EQ(ctrl->value, 25);
    EXPECT_TRUE(guitest::WaitFor([&] { return events == 1; }));

    // Switching the base rewrites the text and posts nothing.
    ctrl->GetHexaButton()->SetValue(true);
    // SetValue on a radio button sends no event, so the one a user's click would cause is made by
    // hand. Sent to the button, it propagates up to the control.
    wxCommandEvent radio(wxEVT_RADIOBUTTON, ctrl->GetHexaButton()->GetId());
    radio.SetEventObject(ctrl->GetHexaButton());
    ctrl->GetHexaButton()->GetEventHandler()->ProcessEvent(radio);
    EXPECT_EQ(ctrl->GetTextCtrl()->GetValue(), "0x19");
    // With the hexadecimal base chosen the prefix is optional: "10" reads as 16.
    type("10");
    EXPECT_EQ(ctrl->value, 16);
    // The magnitude here is 2^63, one more than INT64_MAX, so neither parsing nor formatting can
    // go through a positive int64. The base event that follows forces the value back into text to
    // check the second direction.
    type("-0x8000000000000000");
    EXPECT_EQ(ctrl->value, INT64_MIN);
    ctrl->GetEventHandler()->ProcessEvent(radio);
    EXPECT_EQ(ctrl->GetTextCtrl()->GetValue(), "-0x8000000000000000");
    EXPECT_EQ(ctrl->value, INT64_MIN);
    // The three changes are 25, 16 and INT64_MIN; the two base events add none.
    EXPECT_TRUE(guitest::WaitFor([&] { return events == 3; }));
}

TEST_F(WidgetTest, HierarchyPickerMenus)
{
    auto* picker = new HierarchyPicker(panel, 200, "choose");
    sizer->Add(picker);
    wxString chosen;
    picker->Bind(EVT_HIERARCHY_CHANGED, [&](HierarchyPickerEvent& e) { chosen = e.GetValue(); });
    Show();
    // Each choice is a value and its path through the menus. An empty value stands for the path
    // joined with slashes, so {a, c} yields "a/c", while x, y, z yields "V".
    picker->SetChoices({{"", {wxString("a"), "b"}}, {"", {wxString("a"), "c"}}, {"V", {"x", "y", "z"}}, {"", {"B"}}});
    // The caller owns the built menu, and the submenus fetched below belong to it, so it has to
    // outlive them. Its item ids are what Choose() takes.
    std::unique_ptr<wxMenu> menu(picker->BuildMenu());
    // The two paths under "a" share one submenu, which leaves B, a and x.
    ASSERT_EQ(menu->GetMenuItemCount(), 3u);
    EXPECT_EQ(menu->FindItemByPosition(0)->GetItemLabelText(), "B"); // code-unit order
    wxMenu* a = menu->FindItemByPosition(1)->GetSubMenu();
    ASSERT_NE(a, nullptr);
    // The entries are <this>, a separator, b and c, so children start at position 2.
    ASSERT_EQ(a->GetMenuItemCount(), 4u);
    EXPECT_EQ(a->FindItemByPosition(0)->GetItemLabelText(), "<this>");
    EXPECT_TRUE(a->FindItemByPosition(1)->IsSeparator());

    // <this> selects the inner node itself, even though no choice was given for plain "a".
    picker->Choose(a->FindItemByPosition(0)->GetId());
    EXPECT_EQ(picker->GetValue(), "a");
    EXPECT_TRUE(guitest::WaitFor([&] { return chosen == "a"; }));
    picker->Choose(a->FindItemByPosition(3)->GetId());
    EXPECT_EQ(picker->GetValue(), "a/c");
    wxMenu* y = menu->FindItemByPosition(2)->GetSubMenu()->FindItemByPosition(2)->GetSubMenu();
    picker->Choose(y->FindItemByPosition(0)->GetId()); // <this> of x/y
    EXPECT_EQ(picker->GetValue(), "x/y");
    picker->Choose(y->FindItemByPosition(2)->GetId());
    EXPECT_EQ(picker->GetValue(), "V");
    picker->Choose(-12345); // unknown id: ignored
    EXPECT_EQ(picker->GetValue(), "V");
    picker->Reset();
    EXPECT_EQ(picker->GetValue(), "");
    guitest::Flush(); // the queued events name locals of this test
}

TEST_F(WidgetTest, HistogramBars)
{
    auto* histogram = new wxHistogram(panel, wxDefaultPosition, wxSize(300, 120));
    // The bar positions checked below depend on a client width of exactly 300, so the minimum is
    // fixed and the sizer is not asked to expand it.
    histogram->SetMinClientSize(wxSize(300, 120));
    sizer->Add(histogram, 0);
    Show();
    histogram->SetCounts(std::vector<std::uint32_t>(256, 0));
    // These writes bypass SetCounts(), hence the explicit repaint afterwards.
    histogram->counts[0] = 10;
    histogram->counts[20] = 30;
    histogram->Refresh();
    histogram->Update();
    // 256 counts over 16 bars make 16 per bar: index 20 falls in bar 1, which covers 16 to 31, and
    // bar 2 stays flat.
    ASSERT_TRUE(guitest::WaitFor([&] { return histogram->GetBars().size() == 16; }));
    const auto& bars = histogram->GetBars();
    ASSERT_EQ(histogram->GetClientSize().x, 300);
    ASSERT_EQ(bars.size(), 16u);
    EXPECT_EQ(bars[0].first, 0u);
    EXPECT_EQ(bars[0].end, 16u);
    EXPECT_EQ(bars[1].sum, 30u);
    EXPECT_EQ(bars[2].rect.height, 0);
    // The width is divided by 17, one more than the number of bars: 300 / 17 is 17.6, cut to 17.
    EXPECT_EQ(bars[1].rect.x, int(300.0f / 17));
    // The share is of all counts, 10 of 10 + 30, and the end of the range is exclusive.
    EXPECT_TRUE(histogram->GetLabel(bars[0]).StartsWith("[0x00-0x10[ = 10 (25.00%)"));
    // Nothing counted (an empty range): a bar holds none of it, not 0 / 0.
    const std::vector<std::uint32_t> kept = histogram->counts;
    histogram->SetCounts(std::vector<std::uint32_t>(256, 0));
    EXPECT_EQ(histogram->GetLabel(wxHistogram::Bar{wxRect(), 0, 16, 0}), "[0x00-0x10[ = 0 (0.00%)");
    histogram->SetCounts(kept);

    wxUIActionSimulator sim;
    // Bar 1 holds the highest sum, so a point three pixels inside its top left corner is still on
    // the bar.
    sim.MouseMove(histogram->ClientToScreen(bars[1].rect.GetPosition() + wxPoint(3, 3)));
    EXPECT_TRUE(guitest::WaitFor([&] { return histogram->GetHovered() == 1; }));
}

TEST_F(WidgetTest, ChoiceBox)
{
    wxArrayString items;
    items.Add("Alpha");
    items.Add("Beta");
    auto* choice = new MyChoice(panel, 77, wxDefaultPosition, wxSize(200, -1), items);
    auto* empty = new MyChoice(panel, 78);
    sizer->Add(choice);
    sizer->Add(empty);
    int picks = 0;
    // Bound on the parent, so this also checks that the event propagates. The id check would fail
    // for an event from the empty box, whose id is 78.
    panel->Bind(wxEVT_CHOICE, [&](wxCommandEvent& e) { ++picks; EXPECT_EQ(e.GetId(), 77); });
    Show();
    EXPECT_EQ(empty->GetCount(), 0u);
    // Selecting from code changes the value without announcing a pick.
    choice->SetSelection(1);
    EXPECT_EQ(choice->GetValue(), "Beta");
    EXPECT_EQ(picks, 0);
    // Case-insensitive match when the popup receives the text.
    choice->GetPopup()->SetStringValue("alpha");
    EXPECT_EQ(choice->GetPopup()->GetRememberedIndex(), 0);
    EXPECT_EQ(choice->GetPopup()->GetSelection(), 0);
    choice->GetPopup()->SetStringValue("nothing");
    EXPECT_EQ(choice->GetPopup()->GetRememberedIndex(), -1);

    choice->Popup();
    ASSERT_TRUE(guitest::WaitFor([&] { return choice->GetPopup()->IsShownOnScreen(); }));
    wxListBox* list = choice->GetPopup();
    wxUIActionSimulator sim;
    // A strip of 8 pixels at the top of the list stays within the first row, so no row height is
    // needed.
    const wxRect row = wxRect(list->GetScreenPosition(), wxSize(list->GetClientSize().x, 8));
    sim.MouseMove(row.GetPosition() + wxPoint(10, 4));
    guitest::Flush();
    sim.MouseMove(row.GetPosition() + wxPoint(12, 5));
    // Hovering alone must select the row, and the click is held back until it has.
    ASSERT_TRUE(guitest::WaitFor([&] { return list->GetSelection() == 0; }));
    sim.MouseClick();
    EXPECT_TRUE(guitest::WaitFor([&] { return picks == 1; }));
    EXPECT_EQ(choice->GetValue(), "Alpha");
    // The wait above stops at the first event; pumping once more would reveal a second one for the
    // same click.
    guitest::Flush();
    EXPECT_EQ(picks, 1);
}

TEST_F(WidgetTest, SplitButtonClicks)
{
    class Counting : public SplitButton
    {
    public:
        using SplitButton::SplitButton;
        wxMenu* CreateMenu() override { ++menus; return SplitButton::CreateMenu(); }
        int menus = 0;
    };
    auto* button = new Counting(panel, wxID_ANY, "Provider");
    sizer->Add(button, 0, wxALL, 10);
    int clicks = 0;
    button->Bind(wxEVT_BUTTON, [&](wxCommandEvent&) { ++clicks; });
    Show();
    EXPECT_GE(button->GetSize().x, button->GetTextExtent("Provider").x + button->GetArrowWidth());

    wxUIActionSimulator sim;
    // Close to the left edge the pointer is on the label part, away from the arrow that opens the
    // menu.
    sim.MouseMove(button->GetScreenPosition() + wxPoint(10, button->GetSize().y / 2));
    guitest::Flush();
    sim.MouseClick();
    EXPECT_TRUE(guitest::WaitFor([&] { return clicks == 1; }));
    guitest::Flush();
    EXPECT_EQ(clicks, 1);

    button->Enable(false);
    EXPECT_EQ(button->GetButtonState(), wxCONTROL_DISABLED);
    EXPECT_EQ(button->GetMenuState(), wxCONTROL_DISABLED);
    button->Enable(true);
    // The state starts again from 0 although the pointer was left resting on the button.
    EXPECT_EQ(button->GetButtonState(), 0);
    button->ChangeLabel("A much longer provider label");
    EXPECT_GT(button->GetMinSize().x, button->GetTextExtent("A much longer provider label").x);
}

TEST_F(WidgetTest, RoundedTitlePanelColours)
{
    auto* box = new RoundedTitlePanel(panel, wxID_ANY, "Title");
    sizer->Add(box, 1, wxEXPAND | wxALL, 10);
    Show();
    // Corner 0 is a square as high as the title text plus a scaled margin of 10, and corner 2 has
    // half that side, rounded down: a text height of 17 at normal scale gives 27 and 13.
    const int t = box->GetTextExtent("Title").y + box->FromDIP(10);
    EXPECT_EQ(box->GetCorner(0)->GetSize(), wxSize(t, t));
    EXPECT_EQ(box->GetCorner(2)->GetSize(), wxSize(t / 2, t / 2));

    box->SetBackgroundColour(wxColour(200, 200, 200));
    // The outline is a darker shade derived from the background, 200 down to 140 per channel,
    // while the corner beside the title has a fully transparent one.
    EXPECT_EQ(box->GetCorner(2)->GetOutlineColour(), wxColour(140, 140, 140));
    EXPECT_EQ(box->GetCorner(0)->GetOutlineColour(), wxColour(0, 0, 0, 0));
    box->SetForegroundColour(wxColour(10, 20, 30));
    // The panel's foreground colour is used as the fill of the title bar.
    EXPECT_EQ(box->GetTitleBar()->GetBackgroundColour(), wxColour(10, 20, 30));
    const wxFont before = box->GetFont();
    box->SetFont(before.Scaled(1.2f));
    // A new font goes to the title text alone; the panel keeps its own.
    EXPECT_EQ(box->GetFont(), before);
    EXPECT_NE(box->GetTitleText()->GetFont(), before);
}

TEST_F(WidgetTest, WrapFitTextWraps)
{
    auto* text = new WrapFitText(panel, "one two three four five six seven eight nine ten\nfirst");
    Show(); // placed by hand, not by the sizer
    text->SetSize(wxSize(80, 200));
    guitest::Flush();
    const wxString wrapped = text->GetWrappedText();
    // One line break is already in the source text, so more than one proves that the width caused
    // a wrap.
    EXPECT_GT(wrapped.Freq('\n'), 1);
    EXPECT_TRUE(wrapped.EndsWith("\nfirst"));
    const int count = text->GetWrapCount();
    // Repeated size events with an unchanged width must not wrap again each time; one further wrap
    // for the pair is tolerated.
    wxSizeEvent same(wxSize(80, 200));
    text->GetEventHandler()->ProcessEvent(same);
    text->GetEventHandler()->ProcessEvent(same);
    EXPECT_LE(text->GetWrapCount(), count + 1);
    text->SetLabel("short");
    EXPECT_EQ(text->GetLabel(), "short");
}

} // namespace

namespace {

// Not a check: shows every widget of the toolkit for a few seconds in the
// theme named by QUORIX_SHOWCASE_THEME, so that a screenshot can be taken.
// Run with --gtest_also_run_disabled_tests --gtest_filter=*Showcase*.
TEST(Showcase, DISABLED_AllWidgets)
{
    auto& app = wxGetApp();
    const char* name = std::getenv("QUORIX_SHOWCASE_THEME");
    app.LoadTheme(name ? name : "vs", false);
    if (app.GetTheme().IsDark())
        app.LoadTheme(name, false); // appearance follows with GUI/DarkMode 3 only
    // Taken after the last load, because the widgets below get their colours by hand from this
    // theme.
    const Theme& theme = app.GetTheme();

    auto* frame = new wxFrame(nullptr, wxID_ANY, "toolkit", wxPoint(0, 0), wxSize(900, 640));
    auto* panel = new wxPanel(frame);
    panel->SetBackgroundColour(theme.GetNormalBackground());
    panel->SetForegroundColour(theme.GetNormalForeground());
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    auto* box = new RoundedTitlePanel(panel, wxID_ANY, "Rounded title panel");
    box->SetBackgroundColour(theme.GetNormalBackground());
    // A background colour is passed as foreground since it fills the title bar; the title text has
    // its own setter.
    box->SetForegroundColour(theme.GetNormalBackgroundAlt());
    box->SetTitleForegroundColour(theme.GetNormalForeground());
    auto* wrap = new WrapFitText(box, "Wrapping text: this explanation is long enough to take several lines "
                                      "when the box is narrow, and it follows the width of its parent.");
    wrap->SetForegroundColour(theme.GetNormalForeground());
    box->GetContentSizer()->Add(wrap, 0, wxEXPAND | wxALL, 6);
    sizer->Add(box, 0, wxEXPAND | wxALL, 8);

    auto* inlineData = new InlineDataCtrl(panel);
    // Five digits are an odd count, so the control is shown in its error look.
    inlineData->GetTextCtrl()->SetValue("{ 4D 5A 9 }");
    sizer->Add(inlineData, 0, wxEXPAND | wxALL, 8);
    auto* integer = new IntegerCtrl(panel, wxID_ANY, 4096, wxDefaultPosition, wxDefaultSize, true);
    sizer->Add(integer, 0, wxEXPAND | wxALL, 8);
    auto* picker = new HierarchyPicker(panel, 300, "choose a namespace");
    sizer->Add(picker, 0, wxALL, 8);
    wxArrayString items;
    items.Add("Ascii");
    items.Add("IBM/CP437");
    auto* choice = new MyChoice(panel, wxID_ANY, wxDefaultPosition, wxSize(200, -1), items);
    choice->SetSelection(1);
    sizer->Add(choice, 0, wxALL, 8);
    auto* split = new SplitButton(panel, wxID_ANY, "Provider", GetArtBitmap("wxART_INTERNET", 16));
    sizer->Add(split, 0, wxALL, 8);
    auto* histogram = new wxHistogram(panel);
    histogram->SetBackgroundColour(theme.GetNormalBackground());
    histogram->SetForegroundColour(theme.GetPaletteBackground(2));
    histogram->lineColour = theme.GetPaletteBorder(2);
    std::vector<std::uint32_t> counts(256);
    // Made-up data with a varied outline and a tall start: index 3 gives 111 % 101 = 10, plus 300
    // for being among the first 16.
    for (unsigned i = 0; i < 256; ++i)
        counts[i] = (i * 37) % 101 + (i < 16 ? 300 : 0);
    histogram->SetCounts(counts);
    sizer->Add(histogram, 1, wxEXPAND | wxALL, 8);
    panel->SetSizer(sizer);
    frame->Show();
    // The condition is never met, so this simply keeps the loop painting for six seconds.
    guitest::WaitFor([] { return false; }, std::chrono::seconds(6));
    frame->Destroy();
    guitest::Flush();
}

} // namespace

} // namespace widgets_test
