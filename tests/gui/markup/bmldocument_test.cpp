// The markup document without a window: building, layout, the markup text
// language, selection algebra and the HTML export.
#include "gui/markup/bmldocument.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace bmldocument_test {

namespace {

// Fixed cell size in pixels, so that expected positions can be worked out by hand: column 3 is x =
// 24 and the second line starts at y = 16. Values given in cells below are multiplied by these.
constexpr int CW = 8;
constexpr int LH = 16;

const wxColour Red(255, 0, 0), Green(0, 255, 0), Blue(0, 0, 255);

// Sets the metrics in its constructor, so layout has a cell size without a window or a font. The
// using-declarations make AssignSelection and Rewrap callable from the tests, which set a
// selection with its anchor directly and wrap again after a resize.
class Doc : public BmlDocument
{
public:
    explicit Doc(uint8_t style = 0, int maxWrap = 0) : BmlDocument(style, maxWrap) { SetMetrics(CW, LH); }
    using BmlDocument::AssignSelection;
    using BmlDocument::Rewrap;
};

struct ElementView
{
    std::wstring text;
    int markup;
    uint64_t data;
};

// Copies what the tests compare out of the document. The text is read through GetElementText, not
// from the element's own characters, so elements that store only a number of blanks show those
// blanks here too.
std::vector<ElementView> Elements(const BmlDocument& doc)
{
    std::vector<ElementView> out;
    for (uint32_t i = 0; i < doc.GetElementCount(); ++i)
        out.push_back({doc.GetElementText(i).ToStdWstring(), doc.GetElements()[i].markup, doc.GetElements()[i].data});
    return out;
}

std::vector<std::wstring> Texts(const BmlDocument& doc)
{
    std::vector<std::wstring> out;
    for (const auto& e : Elements(doc))
        out.push_back(e.text);
    return out;
}

// Turns an expected throw into a string that one EXPECT_EQ can compare. Only std::runtime_error is
// caught: another exception type leaves the function and fails the test. std::out_of_range is a
// logic_error, which is why the interval map test catches it by itself.
std::string ThrownText(const std::function<void()>& f)
{
    try {
        f();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "(nothing thrown)";
}

TEST(BmlDocument, AppendingPlacesElementsAndAdvancesRunningValue)
{
    Doc doc;
    const uint8_t nv = doc.AddMarkup(MarkupStyle(), MarkupStyle(), bml::NoValue, "sep");
    const uint8_t sel = doc.AddMarkup(MarkupStyle(), MarkupStyle(), bml::Selectable, "sel");

    // Empty text adds no element and leaves the pen where it was. The 0 returned is also the index
    // the next real element gets, so the return value alone does not tell whether something was
    // added.
    EXPECT_EQ(doc.AppendText(L"", 0, 0, sel), 0u);
    EXPECT_EQ(doc.GetElementCount(), 0u);
    EXPECT_EQ(doc.GetPenX(), 0);

    EXPECT_EQ(doc.AppendText(L"ab", 2, 2, sel), 0u);       // value 0, running 2
    EXPECT_EQ(doc.AppendText(L" ", 1, 1, nv), 1u);         // no value
    EXPECT_EQ(doc.AppendText(L"cde", 3, 3, sel), 2u);      // value 2, not 3
    doc.AppendText(L"x", 1, 1, sel, 7, 100, 4, 20);        // explicit value, span, width
    // The running value goes on from the explicit 100 by the count of 1 passed with "x", not by
    // its span of 4, so "y" gets 101 and not 104.
    doc.AppendText(L"y", 1, 1, sel);                        // continues at 101

    const auto& e = doc.GetElements();
    EXPECT_EQ(e[0].value, 0);
    EXPECT_EQ(e[1].value, -1);
    EXPECT_EQ(e[2].value, 2);
    EXPECT_EQ(e[2].x, 3 * CW);
    EXPECT_EQ(e[2].span, 3);
    EXPECT_EQ(e[3].value, 100);
    EXPECT_EQ(e[3].span, 4);
    EXPECT_EQ(e[3].data, 7u);
    EXPECT_EQ(e[3].width, 20);
    EXPECT_EQ(e[4].value, 101);
    // The texts before "x" take 2 + 1 + 3 = 6 cells, and "x" takes its explicit 20 pixels instead
    // of one cell, so "y" starts at 48 + 20 = 68.
    EXPECT_EQ(e[4].x, 6 * CW + 20);
    EXPECT_EQ(doc.GetDocumentWidth(), 7 * CW + 20);
    EXPECT_EQ(doc.GetDocumentHeight(), LH + 1);
    // The pen stands at 76 pixels, which is no whole number of cells: the column is rounded down,
    // 76 / 8 = 9.
    EXPECT_EQ(doc.GetCurrentColumn(), (7 * CW + 20) / CW);
}

TEST(BmlDocument, MarkupTableHoldsAtMost256AndUpdatesByName)
{
    Doc doc;
    const MarkupStyle red(Red, wxNullColour, wxNullColour);
    const MarkupStyle blue(Blue, wxNullColour, wxNullColour);
    const uint8_t first = doc.AddMarkup(red, red, bml::Link, "first");
    // A new document already holds markup 0, so the first one added gets id 1.
    EXPECT_EQ(first, 1);
    // Adding a name that is already in the table overwrites that entry and gives back its id, so
    // elements that refer to the id take the new style.
    EXPECT_EQ(doc.AddMarkup(blue, blue, bml::Hover, "first"), first);
    EXPECT_EQ(doc.GetMarkup(first).normal.text, Blue);
    EXPECT_EQ(doc.GetMarkup(first).flags, bml::Hover);
    // Empty names are not matched against each other: each such call makes a new entry, and
    // looking up the empty name finds none.
    EXPECT_EQ(doc.AddMarkup(red, red, 0, ""), 2);
    EXPECT_EQ(doc.AddMarkup(red, red, 0, ""), 3);
    EXPECT_EQ(doc.FindMarkup(""), -1);

    // Fills ids 4 to 255, the last an uint8_t can hold. As each name carries its own id, "m100" is
    // known to be entry 100 further down.
    for (int i = 4; i < 256; ++i)
        doc.AddMarkup(red, red, 0, wxString::Format("m%d", i));
    EXPECT_EQ(doc.GetMarkupCount(), 256u);
    EXPECT_EQ(ThrownText([&] { doc.AddMarkup(red, red, 0, "one too many"); }), "too many markups");
    EXPECT_EQ(doc.AddMarkup(blue, blue, 0, "m100"), 100);   // re-adding still works when full
    EXPECT_EQ(ThrownText([&] { doc.SetMarkup(255, red, red); }), "(nothing thrown)");

    Doc small;
    EXPECT_EQ(ThrownText([&] { small.SetMarkup(1, red, red); }), "invalid markup id");
    // Reading and writing treat an unknown id differently: SetMarkup throws, while GetMarkup falls
    // back to entry 0. The addresses are compared to show that it is the same entry and not an
    // equal copy.
    EXPECT_EQ(&small.GetMarkup(200), &small.GetMarkup(0));
}

TEST(BmlDocument, BuildErrorsLeaveStateUnchanged)
{
    Doc doc;
    EXPECT_EQ(ThrownText([&] { doc.BeginGroup(5, 0, ""); }), "invalid markup id");
    doc.BeginGroup(0, 1, "");
    EXPECT_EQ(ThrownText([&] { doc.BeginGroup(0, 2, ""); }), "rec group");
    // Groups do not nest. The refused call must not leave a second group behind, and the invalid
    // markup id before it must not have opened one either.
    EXPECT_EQ(doc.GetGroups().size(), 1u);

    Doc wrapped(bml::WordWrap | bml::VScroll);
    EXPECT_EQ(ThrownText([&] { wrapped.GoTo(10, 10); }), "no goto with wordwrap");
    // The check for word wrap has to come before the switch to float mode, or the failed GoTo
    // would leave the document in a mode that it cannot wrap in.
    EXPECT_FALSE(wrapped.IsFloatMode());

    Doc floating;
    floating.GoTo(10, 10);
    EXPECT_EQ(ThrownText([&] { floating.Update(); }), "cannot use update in float mode");
    floating.Clear();
    EXPECT_TRUE(floating.IsFloatMode()); // float mode lasts
}

TEST(BmlDocument, GroupLabelsAreCutAt64Characters)
{
    Doc doc;
    // One label over the limit and one exactly at it. The 70 characters become 62 and two dots,
    // which makes 64 again; the label of 64 is kept whole.
    const wxString seventy(wxUniChar('x'), 70), sixtyFour(wxUniChar('y'), 64);
    doc.BeginGroup(0, 0, seventy);
    doc.EndGroup();
    doc.BeginGroup(0, 0, sixtyFour);
    doc.EndGroup();
    EXPECT_EQ(doc.GetGroups()[0].label, wxString(wxUniChar('x'), 62) + "..");
    EXPECT_EQ(doc.GetGroups()[1].label, sixtyFour);
    // No element was appended between BeginGroup and EndGroup. Such a group stays in the list, so
    // code that walks from first to last has to ask IsEmpty before it uses them.
    EXPECT_TRUE(doc.GetGroups()[0].IsEmpty());
}

TEST(BmlDocument, PolylineKeepsFirst23PointsAndTheLast)
{
    Doc doc;
    std::vector<wxPoint> points;
    for (int i = 1; i <= 30; ++i)
        points.emplace_back(i * 10, 500 - i);
    // Of 30 points, those for i = 1 to 23 are kept and the 24th place goes to the last one, i =
    // 30, so the line still ends where the caller wanted it to.
    doc.AddPolyline(points, 3, 0);
    const BmlPolyline& p = doc.GetPolylines().at(0);
    ASSERT_EQ(p.count, 24u);
    EXPECT_EQ(p.points[0], wxPoint(10, 499));
    EXPECT_EQ(p.points[22], wxPoint(230, 477));
    EXPECT_EQ(p.points[23], wxPoint(300, 470));
    // The bounds include both end pixels: x runs from 10 to 300, which is 291 wide, and y from 470
    // to 499, which is 30 high. The document reaches one pixel past the largest coordinates, to
    // 301 and 500.
    EXPECT_EQ(p.bounds, wxRect(10, 470, 291, 30));
    EXPECT_EQ(p.flag, 3);
    EXPECT_EQ(doc.GetDocumentWidth(), 301);
    EXPECT_EQ(doc.GetDocumentHeight(), 500);
}

TEST(BmlDocument, ConsecutiveNewLinesShareOneEntryAndGetTextTrims)
{
    Doc doc;
    doc.AppendText("one  ", 0);
    doc.NewLine();
    doc.NewLine();
    doc.AppendText("two", 0);
    doc.AppendSpaces(3, 0);
    // The argument is the x in pixels at which the new line starts. It moves the pen without
    // adding an element, so the indent of "three" does not show in the text read back.
    doc.NewLine(4 * CW);
    doc.AppendText("three", 0);
    doc.Commit();
    ASSERT_EQ(doc.GetLineBreaks().size(), 2u);
    EXPECT_EQ(doc.GetLineBreaks()[0].first, 1u);
    EXPECT_EQ(doc.GetLineBreaks()[0].count, 2);
    EXPECT_EQ(doc.GetElements()[1].y, 2 * LH);
    EXPECT_EQ(doc.GetElements()[3].x, 4 * CW);
    // Trailing blanks are dropped from each line, whether they are part of an element ("one  ") or
    // an element of their own. The double break after "one" comes out as a single one.
    EXPECT_EQ(doc.GetText(), "one\ntwo\nthree");
}

TEST(BmlDocument, PadToColumnAppendsBlanksOnlyWhenShort)
{
    Doc doc;
    doc.AppendText("abc", 0);
    doc.PadToColumn(8);
    EXPECT_EQ(doc.GetPenX(), 8 * CW);
    EXPECT_EQ(doc.GetElementCount(), 2u);
    // The pen is already at column 8, past the wanted column 4: nothing is appended and the pen
    // does not move back.
    doc.PadToColumn(4);
    EXPECT_EQ(doc.GetElementCount(), 2u);
    // The second argument is the x from which the column is counted: 8 cells plus 2 gives column
    // 10, so two blanks are added.
    doc.PadToColumn(2, 8 * CW);
    EXPECT_EQ(doc.GetPenX(), 10 * CW);
}

// Blank elements keep no characters of their own: every reader still sees
// their blanks, and the text of the elements around them stays in place.
TEST(BmlDocument, BlankElementsReadAsBlanksEverywhere)
{
    Doc doc;
    const uint8_t sel = doc.AddMarkup(MarkupStyle(), MarkupStyle(), bml::Selectable, "sel");
    doc.AppendText("ab", sel);
    doc.AppendSpaces(3, sel);
    doc.AppendText("cd", sel);
    doc.PadToColumn(12);
    doc.NewLine();
    doc.AppendSpaces(2, 0);
    doc.AppendText("ef", sel);
    // Zero blanks make no element; the list of six texts below would show an extra empty one.
    EXPECT_EQ(doc.AppendSpaces(0, 0), 0u);
    doc.Commit();

    EXPECT_EQ(Texts(doc), (std::vector<std::wstring>{L"ab", L"   ", L"cd", L"     ", L"  ", L"ef"}));
    EXPECT_EQ(std::wstring(doc.GetElementChars(doc.GetElements()[2]), 2), L"cd");
    EXPECT_EQ(doc.GetElements()[2].x, 5 * CW);
    EXPECT_EQ(doc.GetText(), "ab   cd\n  ef");
    doc.AssignSelection(IntervalMap(0, 100), 0);
    // The two blanks before "ef" have markup 0, which is not selectable, so the copy leaves them
    // out although GetText keeps them. The padding at the end of the first line is dropped by
    // both.
    EXPECT_EQ(doc.GetSelectedText(), "ab   cd\nef");
    // A highlight compares the whole element: the three blanks match, while the five of the
    // padding do not, although they contain three.
    doc.HighlightText("   ");
    EXPECT_TRUE(doc.GetElements()[1].highlighted);
    EXPECT_FALSE(doc.GetElements()[3].highlighted);
    // Inner blanks are exported, a line's last blanks are not.
    EXPECT_EQ(doc.ExportHtml("").second, "<div id='beml'>\n<pre class='s1'>ab   cd</pre><br/>\n"
                                         "<pre class='s0'>  </pre><pre class='s1'>ef</pre>\n</div>");
}

TEST(BmlDocument, GroupsMeasureTheirElementsAndOutlineTwoLines)
{
    Doc doc;
    const uint8_t g = doc.AddMarkup(MarkupStyle(Red, Green, Blue), MarkupStyle(), bml::Link, "g");
    doc.AppendText("xx", 0);
    doc.BeginGroup(g, 42, "label");
    doc.AppendText("abcd", 0); // line 1, x = 2..6 cells
    doc.NewLine();
    doc.AppendText("efghijkl", 0); // line 2, 8 cells
    doc.NewLine();
    doc.AppendText("mn", 0); // line 3, 2 cells
    doc.EndGroup();
    doc.BeginGroup(g, 43, "");
    doc.AppendText("single", 0);
    doc.EndGroup();
    doc.Commit();

    const BmlGroup& two = doc.GetGroups()[0];
    EXPECT_EQ(two.first, 1u);
    EXPECT_EQ(two.last, 3u);
    // The rectangle covers all three lines. It starts at x = 0, left of the group's first element
    // at 16, because the later lines begin there, and is as wide as the longest line.
    EXPECT_EQ(two.Rect(), wxRect(0, 0, 8 * CW, 3 * LH));
    EXPECT_TRUE(two.multiLine);
    // The outline runs clockwise from the inner corner at (16, 16), around the start of the first
    // line, down the right side, and in again where the last line ends after two cells. The last
    // point joins the first. Right and bottom edges lie on the last pixel inside, hence the - 1.
    const wxPoint expected[8] = {{2 * CW, LH},     {2 * CW, 0},          {8 * CW - 1, 0},
                                 {8 * CW - 1, 2 * LH}, {2 * CW - 1, 2 * LH}, {2 * CW - 1, 3 * LH - 1},
                                 {0, 3 * LH - 1},  {0, LH}};
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(two.outline[i], expected[i]) << "point " << i;

    const BmlGroup& one = doc.GetGroups()[1];
    EXPECT_FALSE(one.multiLine);
    EXPECT_EQ(one.Rect(), wxRect(2 * CW, 2 * LH, 6 * CW, LH));
    EXPECT_EQ(doc.GetElements()[4].group, 1u);
}

TEST(BmlDocument, UpdateKeepsAnOpenGroupOpen)
{
    Doc doc;
    doc.BeginGroup(0, 0, "");
    doc.AppendText("a", 0);
    // Update in the middle of a group must not close it: "b" still joins group 0, and only
    // EndGroup stops later elements from joining. The group's last index is inclusive, so it is 1
    // here, and its width covers "a" and "b".
    doc.Update();
    doc.AppendText("b", 0);
    doc.EndGroup();
    doc.AppendText("c", 0);
    EXPECT_EQ(doc.GetElements()[1].group, 0u);
    EXPECT_EQ(doc.GetElements()[2].group, bml::None);
    EXPECT_EQ(doc.GetGroups()[0].last, 1u);
    EXPECT_EQ(doc.GetGroups()[0].width, 2 * CW);
}

TEST(BmlDocument, FloatModeSortsElementsAndRederivesGroups)
{
    Doc doc;
    doc.BeginGroup(0, 1, "");
    doc.GoTo(100, 50);
    doc.AppendText("late", 0);
    doc.GoTo(10, 50);
    doc.AppendText("early", 0);
    doc.EndGroup();
    doc.GoTo(0, 0);
    doc.AppendText("top", 0);
    doc.Commit();
    // The order is by y and then by x, not by time of appending. The indices change with the sort,
    // so the group, appended as elements 0 and 1, has to be found again as 1 to 2.
    EXPECT_EQ(Texts(doc), (std::vector<std::wstring>{L"top", L"early", L"late"}));
    EXPECT_EQ(doc.GetGroups()[0].first, 1u);
    EXPECT_EQ(doc.GetGroups()[0].last, 2u);
    EXPECT_EQ(doc.HitTest(105, 55), 2u);
    // Below and right of everything the result is the element count, 3. It is no valid index, so a
    // caller must compare it with the count first.
    EXPECT_EQ(doc.HitTest(500, 500), 3u);
}

TEST(BmlDocument, HitTestFindsTheElementAtOrAfterThePoint)
{
    Doc doc;
    doc.AppendText("aaa", 0);
    doc.AppendText("bb", 0);
    doc.NewLine();
    doc.AppendText("c", 0);
    doc.Commit();
    EXPECT_EQ(doc.HitTest(0, 0), 0u);
    // The left edge belongs to an element and the right edge does not: x = 24 is the end of "aaa"
    // and the first pixel of "bb".
    EXPECT_EQ(doc.HitTest(3 * CW, 5), 1u);
    EXPECT_EQ(doc.HitTest(5 * CW + 1, 5), 2u); // right of line 1: next line's first
    EXPECT_EQ(doc.HitTest(0, LH + 2), 2u);
    EXPECT_EQ(doc.HitTest(CW + 1, LH + 2), 3u); // past the end
}

TEST(BmlDocument, RewrapFlowsWordsToTheVisibleWidth)
{
    Doc doc(bml::VScroll | bml::WordWrap);
    doc.SetVisibleSize(10, 5);
    doc.AppendPlainText("alpha beta gamma\ndelta", 0);
    doc.Commit();
    // "alpha " (6) + "beta " (5) > 10 -> wraps; "gamma" fits after "beta ".
    const auto& e = doc.GetElements();
    ASSERT_EQ(e.size(), 4u);
    EXPECT_EQ(wxPoint(e[0].x, e[0].y), wxPoint(0, 0));
    EXPECT_EQ(wxPoint(e[1].x, e[1].y), wxPoint(0, LH));
    EXPECT_EQ(wxPoint(e[2].x, e[2].y), wxPoint(5 * CW, LH));
    EXPECT_EQ(wxPoint(e[3].x, e[3].y), wxPoint(0, 2 * LH));
    EXPECT_EQ(doc.GetDocumentHeight(), 3 * LH + 1);

    // The second constructor argument limits the line to 6 cells although 40 are visible. "alpha "
    // fills them exactly, so "beta" goes to the next line.
    Doc capped(bml::VScroll | bml::WordWrap, 6);
    capped.SetVisibleSize(40, 5);
    capped.AppendPlainText("alpha beta", 0);
    capped.Commit();
    EXPECT_EQ(capped.GetElements()[1].y, LH);

    Doc keep(bml::VScroll | bml::WordWrap | bml::KeepSizeOnWrap);
    keep.AppendPlainText("alpha beta", 0);
    // Taken before the narrow width is set. With KeepSizeOnWrap the elements still move to new
    // lines, but the document goes on reporting this size.
    const wxSize before = keep.GetDocumentSize();
    keep.SetVisibleSize(3, 5);
    keep.Commit();
    EXPECT_EQ(keep.GetElements()[1].y, LH);
    EXPECT_EQ(keep.GetDocumentSize(), before);
}

// A copy of word-wrapped text (the script output) keeps the text's own line
// breaks, blanks included, and adds none where a line ran out of room.
TEST(BmlDocument, CopiedWrappedTextBreaksOnlyWhereTheTextDoes)
{
    Doc doc(bml::VScroll | bml::WordWrap);
    const uint8_t sel = doc.AddMarkup(MarkupStyle(), MarkupStyle(), bml::Selectable, "sel");
    doc.SetVisibleSize(10, 5);
    doc.AppendPlainText("alpha beta gamma\ndelta epsilon", sel);
    doc.Commit();
    // Makes sure that wrapping took place, or the copy below would prove nothing. The text has two
    // lines of its own; a last element below y = 32 stands on the fourth row at least.
    ASSERT_GT(doc.GetElements().back().y, 2 * LH); // wrapped within both lines
    doc.AssignSelection(IntervalMap(0, 1000), 0);
    EXPECT_EQ(doc.GetSelectedText(), "alpha beta gamma\ndelta epsilon");
    // A part of it, starting inside the first line.
    doc.AssignSelection(IntervalMap(6, 20), 6);
    // Value 6 is the start of "beta ", after the six characters of "alpha ". The end, 20, falls
    // inside "delta ", and an element that the selection touches is copied whole, its blank
    // included.
    EXPECT_EQ(doc.GetSelectedText(), "beta gamma\ndelta ");
}

// An unbroken run wider than the line (a name of thousands of characters
// from a file) is cut to the line with an ellipsis; the element keeps its
// whole text for links, copies and exports, and its tooltip shows it.
TEST(BmlDocument, RunsWiderThanTheLineAreCutAndKeepTheirWholeText)
{
    const std::wstring name = std::wstring(5000, L'N') + L".txt";
    Doc doc(bml::WordWrap);
    doc.SetVisibleSize(40, 5);
    doc.AppendText("head ", 0);
    doc.AppendText(wxString(name), 0);
    doc.AppendText(" tail", 0);
    doc.Commit();
    ASSERT_EQ(doc.GetElementCount(), 3u);
    const BmlElement& cut = doc.GetElements()[1];
    EXPECT_TRUE(cut.elided);
    EXPECT_EQ(cut.width, 40 * CW);
    EXPECT_EQ(doc.GetDocumentWidth(), 40 * CW);
    EXPECT_EQ(doc.GetElementText(1), name);
    // The ellipsis takes one of the 40 cells, so 39 characters of the name are shown.
    EXPECT_EQ(doc.GetShownText(1), wxString(std::wstring(39, L'N') + L"\u2026"));
    wxString tip = doc.GetElidedTip(1);
    // The tooltip breaks the 5004 characters into 51 lines. Taking the breaks out again must give
    // back the exact name, so none may replace or drop a character.
    EXPECT_EQ(tip.Freq('\n'), 50);
    tip.Replace("\n", "");
    EXPECT_EQ(tip, name);
    EXPECT_NE(doc.GetText().Find(name), wxNOT_FOUND);
    EXPECT_NE(doc.ExportHtml("").second.Find(name), wxNOT_FOUND);
    // The text around it stays whole, each on a line of its own.
    EXPECT_FALSE(doc.GetElements()[0].elided);
    EXPECT_FALSE(doc.GetElements()[2].elided);
    EXPECT_EQ(doc.GetElements()[2].y, 2 * LH);
    EXPECT_EQ(doc.GetElidedTip(0), "");

    // A wider window shows more of it; one wide enough shows it whole.
    doc.SetVisibleSize(100, 5);
    doc.Rewrap();
    // The cut is worked out again from the whole text at each wrap, so an element that was cut to
    // 40 cells can grow to 100.
    EXPECT_EQ(doc.GetElements()[1].width, 100 * CW);
    // Before the window is sized the cut is a line of 80 cells.
    Doc unsized(bml::WordWrap);
    unsized.AppendText(wxString(name), 0);
    unsized.Commit();
    EXPECT_EQ(unsized.GetDocumentWidth(), bml::UnsizedWrapCells * CW);
    Doc shortName(bml::WordWrap);
    shortName.SetVisibleSize(40, 5);
    shortName.AppendText("short", 0);
    shortName.Commit();
    EXPECT_FALSE(shortName.GetElements()[0].elided);

    // Without wrapping, no element is wider than the toolkit can draw.
    Doc plain;
    plain.AppendText(wxString(std::wstring(20000, L'W')), 0);
    plain.AppendText("after", 0);
    EXPECT_TRUE(plain.GetElements()[0].elided);
    EXPECT_EQ(plain.GetElements()[0].width, bml::MaxElementWidth);
    // The next element follows the cut width, not the 160000 pixels that 20000 characters would
    // take, so everything behind a long run stays within reach.
    EXPECT_EQ(plain.GetElements()[1].x, bml::MaxElementWidth);
    EXPECT_EQ(plain.GetShownText(0).length(), size_t(bml::MaxElementWidth / CW));
    // A tooltip holds at most MaxTipChars characters and says it is cut.
    EXPECT_TRUE(plain.GetElidedTip(0).EndsWith(wxString(wxUniChar(0x2026))));
    // The bound counts the characters kept, one line break for each full tooltip line, and one
    // more for the ellipsis.
    EXPECT_LE(plain.GetElidedTip(0).length(), bml::MaxTipChars + bml::MaxTipChars / bml::TipLineChars + 1);
}

// --- the markup text language ------------------------------------------

struct LanguageCase
{
    const char* name;
    const wchar_t* input;
    // What AppendMarkupText returns. False means that it stopped at a faulty tag; the expected
    // elements then end with the error message.
    bool result;
    std::vector<ElementView> expected;
};

TEST(BmlLanguage, TagsWordsAndErrors)
{
    Doc doc;
    const uint8_t b = doc.AddMarkup(MarkupStyle(), MarkupStyle(), bml::Selectable, "b");
    const uint8_t i = doc.AddMarkup(MarkupStyle(), MarkupStyle(), bml::Selectable, "i");
    const uint8_t joined = doc.AddMarkup(MarkupStyle(), MarkupStyle(), bml::NoSplit, "j");
    // The markup handed in by the caller, used for text outside any tag. It differs from 0 so that
    // the cases can tell it from the error texts and the tabs, which take markup 0.
    const uint8_t caller = doc.AddMarkup(MarkupStyle(), MarkupStyle(), 0, "caller");

    // Error messages are appended as elements themselves, and the text after a faulty tag is
    // dropped: "after" does not appear. Data that is not wholly a number, such as 1x, counts as 0,
    // and -3 is kept as its unsigned 64-bit form. Closing an inner tag brings back the outer
    // markup but not its data, so "z" has 0 and not 5.
    const LanguageCase cases[] = {
        {"escaped bracket", L"a \\[b] c", true, {{L"a ", caller, 0}, {L"[b] ", caller, 0}, {L"c", caller, 0}}},
        {"bold run", L"[b]bold [/b]plain", true, {{L"bold ", b, 0}, {L"plain", caller, 0}}},
        {"unknown tag", L"[x]text", false, {{L"Unknown tag name ", 0, 0}, {L"x", 0, 0}}},
        {"unbalanced", L"ok [/b]after", false, {{L"ok ", caller, 0}, {L"Unbalanced tag ", 0, 0}, {L"b", 0, 0}}},
        {"mismatch", L"[b]x[/i]", false,
         {{L"x", b, 0}, {L"Tag", 0, 0}, {L"i", 0, 0}, {L" not matching opener tag ", 0, 0}, {L"b", 0, 0}}},
        {"data value", L"[b:12]x", true, {{L"x", b, 12}}},
        {"bad data value", L"[b:1x]x", true, {{L"x", b, 0}}},
        {"negative data", L"[b:-3]x", true, {{L"x", b, uint64_t(-3)}}},
        {"data resets at every tag", L"[b:5]x[i]y[/i]z[/b]", true, {{L"x", b, 5}, {L"y", i, 0}, {L"z", b, 0}}},
        {"tab in a run", L"[b]a\tb[/b]", true, {{L"a", b, 0}, {L"    ", 0, 0}, {L"b", b, 0}}},
        {"no split", L"[j]two words[/j] x", true, {{L"two words", joined, 0}, {L" ", caller, 0}, {L"x", caller, 0}}},
        {"split", L"[i]two words[/i]", true, {{L"two ", i, 0}, {L"words", i, 0}}},
        {"unclosed tag at end", L"[b]x[/b", true, {{L"x", b, 0}}},
        {"carriage return", L"a\r\nb", true, {{L"a", caller, 0}, {L"b", caller, 0}}},
        {"backslash alone", L"a\\b ]", true, {{L"a\\b ", caller, 0}, {L"]", caller, 0}}},
    };
    for (const LanguageCase& c : cases) {
        // Clear removes the content but keeps the markups, so the tags and ids set up above stay
        // good for each case.
        doc.Clear();
        EXPECT_EQ(doc.AppendMarkupText(c.input, caller), c.result) << c.name;
        const auto got = Elements(doc);
        // An ASSERT and not an EXPECT, as the loop below indexes both lists by the same k and
        // would run past the shorter one.
        ASSERT_EQ(got.size(), c.expected.size()) << c.name;
        for (size_t k = 0; k < got.size(); ++k) {
            EXPECT_EQ(got[k].text, c.expected[k].text) << c.name << " element " << k;
            EXPECT_EQ(got[k].markup, c.expected[k].markup) << c.name << " element " << k;
            EXPECT_EQ(got[k].data, c.expected[k].data) << c.name << " element " << k;
        }
    }
}

TEST(BmlLanguage, LineBreaksAndPlainText)
{
    Doc doc;
    const uint8_t j = doc.AddMarkup(MarkupStyle(), MarkupStyle(), bml::NoSplit, "j");
    doc.AppendMarkupText("one\n\ntwo", 0);
    EXPECT_EQ(doc.GetLineBreaks().size(), 1u);
    EXPECT_EQ(doc.GetLineBreaks()[0].count, 2);
    EXPECT_EQ(doc.GetElements()[1].y, 2 * LH);

    doc.Clear();
    // Plain text ignores tags and always splits at blanks, even in a no-split markup.
    EXPECT_TRUE(doc.AppendPlainText("[b]x y\tz", j));
    // The tab becomes an element of four blanks with markup 0 and splits the run, while the text
    // on both sides keeps the caller's markup.
    EXPECT_EQ(Texts(doc), (std::vector<std::wstring>{L"[b]x ", L"y", L"    ", L"z"}));
    EXPECT_EQ(doc.GetElements()[2].markup, 0);
    EXPECT_EQ(doc.GetElements()[3].markup, j);
}

// --- selection ------------------------------------------------------------

TEST(IntervalMap, SetJoinsNeighboursAndNeverGrows)
{
    // Ranges are half-open: this one holds 10 to 19, all switched on. Its bounds are fixed from
    // here on, so the Set from 16 to 30 below is cut off at 20.
    IntervalMap map(10, 20);
    EXPECT_FALSE(map.IsEmpty());
    map.Set(12, 14, false);
    map.Set(16, 30, false);
    using Runs = std::vector<std::pair<std::pair<int64_t, int64_t>, bool>>;
    EXPECT_EQ(map.Runs(), (Runs{{{10, 12}, true}, {{12, 14}, false}, {{14, 16}, true}, {{16, 20}, false}}));
    // Switching off the gap from 14 to 16 leaves three neighbouring runs with the same flag, which
    // have to become one, 12 to 20. Otherwise equal maps could differ in their runs.
    map.Set(14, 16, false);
    EXPECT_EQ(map.Runs(), (Runs{{{10, 12}, true}, {{12, 20}, false}}));
    // Flips each value by itself: 11 was on and goes off, 12 was off and comes on. The run is
    // split at 12, where the old flag changed.
    map.Invert(11, 13);
    EXPECT_EQ(map.Runs(), (Runs{{{10, 11}, true}, {{11, 12}, false}, {{12, 13}, true}, {{13, 20}, false}}));
    map.Set(0, 5, false); // outside: nothing
    EXPECT_EQ(map.First(), 10);
    EXPECT_EQ(map.End(), 20);
    EXPECT_TRUE(map.At(12));
    EXPECT_THROW(map.At(9), std::out_of_range);
    try {
        map.At(3);
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "IntervalMap::at: index is out of bounds.");
    }
    EXPECT_TRUE(IntervalMap().IsEmpty());
    EXPECT_EQ(IntervalMap().First(), -1);
    EXPECT_TRUE(IntervalMap(5, 5).IsEmpty());
}

TEST(BmlSelection, ClicksWithCtrlAndShift)
{
    Doc doc;
    struct Step
    {
        const char* name;
        // The value of the clicked element and its span: a click on v = 10 with s = 2 selects 10
        // and 11, so the end is 12.
        int64_t v, s;
        bool ctrl, shift;
        int64_t first, end, anchor;
        std::vector<int64_t> excluded; // values whose flag is off
    };
    // The steps build on each other, as each starts from the selection and anchor the one before
    // it left. Ctrl on 14 turns 14 and 15 off and moves the anchor there; ctrl-shift on 18 then
    // spreads the anchor's flag, now off, over 14 to 18. Shift on 4 selects up to and including
    // the anchor, so it ends at 15, with all values on again.
    const Step steps[] = {
        {"shift without anchor is a plain click", 10, 2, false, true, 10, 12, 10, {}},
        {"shift extends from the anchor", 20, 2, false, true, 10, 22, 10, {}},
        {"ctrl inside flips only the element", 14, 2, true, false, 10, 22, 14, {14, 15}},
        {"ctrl-shift sets the anchor's flag", 18, 1, true, true, 10, 22, 14, {14, 15, 16, 17, 18}},
        {"shift backwards keeps the anchor", 4, 2, false, true, 4, 15, 14, {}},
        {"ctrl outside replaces", 40, 4, true, false, 40, 44, 40, {}},
        {"plain click replaces", 7, 1, false, false, 7, 8, 7, {}},
    };
    for (const Step& s : steps) {
        IntervalMap result;
        // No step expects -2, so a click that failed to set the anchor would be noticed.
        int64_t anchor = -2;
        doc.ClickSelection(s.v, s.s, s.ctrl, s.shift, false, result, anchor);
        // ClickSelection only works out the new selection; it takes effect for the next step
        // through this call.
        doc.AssignSelection(result, anchor);
        EXPECT_EQ(result.First(), s.first) << s.name;
        EXPECT_EQ(result.End(), s.end) << s.name;
        EXPECT_EQ(anchor, s.anchor) << s.name;
        for (int64_t v = result.First(); v < result.End(); ++v) {
            const bool off = std::find(s.excluded.begin(), s.excluded.end(), v) != s.excluded.end();
            EXPECT_EQ(result.At(v), !off) << s.name << " value " << v;
        }
    }

    // While editing, shift changes nothing and ctrl behaves as a plain click.
    IntervalMap result;
    int64_t anchor = 0;
    EXPECT_FALSE(doc.ClickSelection(30, 1, false, true, true, result, anchor));
    doc.ClickSelection(30, 1, true, false, true, result, anchor);
    EXPECT_EQ(result, IntervalMap(30, 31));
}

TEST(BmlSelection, DragAndSetSelectionKeepTheAnchorInside)
{
    Doc doc;
    doc.ReplaceSelection(IntervalMap(10, 12));
    EXPECT_EQ(doc.GetAnchor(), 10);
    IntervalMap result;
    ASSERT_TRUE(doc.DragSelection(20, 2, result));
    EXPECT_EQ(result, IntervalMap(10, 22));
    // The document still holds 10 to 12, as DragSelection writes only to result. A drag to 11
    // would end at 12 again, so there is nothing to change.
    EXPECT_FALSE(doc.DragSelection(11, 1, result)); // end == v + 1: nothing changes
    ASSERT_TRUE(doc.DragSelection(5, 1, result));
    // Dragging to the left of the anchor keeps the anchor's own value selected: from 5 up to and
    // including 10.
    EXPECT_EQ(result, IntervalMap(5, 11));

    doc.ReplaceSelection(IntervalMap(8, 30));
    // The anchor stays at 10 because 8 to 30 contains it. The next range, 50 to 60, does not, so
    // the anchor moves to its first value.
    EXPECT_EQ(doc.GetAnchor(), 10);
    doc.ReplaceSelection(IntervalMap(50, 60));
    EXPECT_EQ(doc.GetAnchor(), 50);
    // Setting the same selection again reports no change.
    EXPECT_FALSE(doc.ReplaceSelection(IntervalMap(50, 60)));
    doc.ReplaceSelection(IntervalMap());
    EXPECT_EQ(doc.GetAnchor(), -1);
}

TEST(BmlSelection, SelectedTextAndNextEditable)
{
    Doc doc;
    const uint8_t sel = doc.AddMarkup(MarkupStyle(), MarkupStyle(), bml::Selectable | bml::Editable, "sel");
    const uint8_t other = doc.AddMarkup(MarkupStyle(), MarkupStyle(), 0, "other");
    const uint8_t sep = doc.AddMarkup(MarkupStyle(), MarkupStyle(), bml::NoValue, "sep");
    doc.AppendText("00", sel, 0, 0, 1);
    doc.AppendText(" ", sep);
    doc.AppendText("01", sel, 0, 1, 1);
    doc.AppendText("|", other, 0, 2, 1); // in the bounds, not selectable
    doc.AppendText("02", sel, 0, 3, 1);
    doc.NewLine();
    doc.AppendText("03", sel, 0, 4, 1);
    doc.AppendText("04", sel, 0, 5, 1);
    doc.Commit();

    EXPECT_EQ(doc.GetSelectedText(), "");
    IntervalMap map(1, 5);
    map.Set(3, 4, false); // excluded values are collected too
    doc.ReplaceSelection(map);
    // Value 2 belongs to the "|", which is not selectable; skipping it puts a line break between
    // "01" and "02", though both stand on one line. "02" is copied although its flag is off: only
    // the bounds count here.
    EXPECT_EQ(doc.GetSelectedText(), "01\n02\n03");

    EXPECT_EQ(doc.FindEditable(4, true), 5u);
    ASSERT_TRUE(doc.SelectNextEditableValue());
    EXPECT_EQ(doc.GetSelection(), IntervalMap(5, 6));
    ASSERT_TRUE(doc.SelectNextEditableValue());
    // The step past the last editable value still returns true, because the selection changed to
    // empty. Only the next call, with no selection to start from, returns false.
    EXPECT_TRUE(doc.GetSelection().IsEmpty()); // nothing after: cleared
    EXPECT_FALSE(doc.SelectNextEditableValue());
}

TEST(BmlDocument, HighlightTextMarksExactMatches)
{
    Doc doc;
    const uint8_t m = doc.AddMarkup(MarkupStyle(), MarkupStyle(), 0, "m");
    doc.AppendText("eax", m);
    doc.AppendText("eax", 0);
    doc.AppendText("eaxx", m);
    // With a markup given, an element must match in both text and markup. "eaxx" has the right
    // markup but only begins with the text, so it is left alone.
    doc.HighlightText("eax", m);
    EXPECT_TRUE(doc.GetElements()[0].highlighted);
    EXPECT_FALSE(doc.GetElements()[1].highlighted);
    EXPECT_FALSE(doc.GetElements()[2].highlighted);
    doc.HighlightText("eax");
    EXPECT_TRUE(doc.GetElements()[1].highlighted);
    // Empty text clears highlights, here just those of markup 0, so the first element keeps its
    // own. Without a markup the call clears all of them.
    doc.HighlightText("", 0);
    EXPECT_TRUE(doc.GetElements()[0].highlighted);
    EXPECT_FALSE(doc.GetElements()[1].highlighted);
    doc.HighlightText("");
    EXPECT_FALSE(doc.GetElements()[0].highlighted);
}

// --- HTML export ----------------------------------------------------------

TEST(BmlHtml, EscapesMergesRunsAndBreaksLines)
{
    Doc doc;
    doc.SetDefaultStyle(MarkupStyle(wxColour(1, 2, 3), wxColour(250, 251, 252), wxNullColour));
    doc.AddMarkup(MarkupStyle(Red, wxNullColour, wxNullColour), MarkupStyle(), 0, "one");
    doc.AddMarkup(MarkupStyle(wxNullColour, Green, wxNullColour), MarkupStyle(), 0, "two");
    // Splits into three elements at the blanks. They share a markup, so the export joins them into
    // one pre element.
    doc.AppendPlainText("a<b & c", 2);
    doc.NewLine();
    doc.NewLine();
    doc.NewLine();
    // The length is passed because the literal holds a NUL, at which the string would otherwise
    // end. In the export it becomes a blank.
    doc.AppendText(wxString("x>\0y", 4), 1);
    doc.AppendText("z", 2);
    // Blanks at the end of a line do not reach the export, so no s0 run follows "z".
    doc.AppendSpaces(2, 0);
    doc.NewLine();
    doc.AppendText("q", 1);
    doc.Commit();

    const auto [css, body] = doc.ExportHtml("");
    EXPECT_EQ(body,
              "<div id='beml'>\n"
              "<pre class='s2'>a&lt;b &amp; c</pre><br/>\n<br/>\n<br/>\n"
              "<pre class='s1'>x&gt; y</pre><pre class='s2'>z</pre><br/>\n"
              "<pre class='s1'>q</pre>\n</div>");
    EXPECT_TRUE(css.StartsWith("#beml { font: 12px Consolas; white-space: nowrap !important; "
                               "word-break: keep-all !important; background-color: rgb(250, 251, 252); "
                               "color: rgb(1, 2, 3) }\n#beml table"))
        << css;
    // A rule names only the colours its markup sets: class s1 has a text colour and s2 a
    // background. The number in the class is the markup id.
    EXPECT_NE(css.Find("#beml .s1 {color: rgb(255, 0, 0);}\n"), wxNOT_FOUND) << css;
    EXPECT_NE(css.Find("#beml .s2 {background-color: rgb(0, 255, 0);}\n"), wxNOT_FOUND) << css;
    EXPECT_NE(css.Find("#beml .s0 {background-color: rgba(0, 0, 0, 0.000);color: rgba(0, 0, 0, 0.000);}\n"),
              wxNOT_FOUND)
        << css;

    // Control characters take the form the report shows them in; NUL
    // stays a blank.
    Doc controls;
    // The characters from 0x80 to 0x9F are escaped like those below 0x20 and 0x7F, while the
    // no-break space just above that range passes unchanged.
    controls.AppendText(wxString(L"a\x01\x07\x1B[m\x7F\x85\x9F\u00A0z"), 0);
    controls.Commit();
    EXPECT_EQ(controls.ExportHtml("").second,
              wxString(L"<div id='beml'>\n<pre class='s0'>a\\x01\\x07\\x1b[m\\x7f\\x85\\x9f\u00A0z</pre>\n</div>"));

    const auto named = doc.ExportHtml("view");
    EXPECT_TRUE(named.second.StartsWith("<div id='view'>"));
    // The name replaces the default id in the style sheet too. If it did so only in the body, the
    // rules would match nothing.
    EXPECT_EQ(named.first.Find("beml"), wxNOT_FOUND);
}

// --- geometry helpers -------------------------------------------------------

// Labels sit beside the text they name, never over it: on the group's
// first line with room, right of the line's last text (padding blanks do not
// count) and of a label already there; without room on any line, none.
TEST(BmlGeometry, GroupLabelsGoBesideTheirTextOrAreLeftOut)
{
    Doc doc;
    // Line 0: 10 cells of text, a group from cell 4 that runs on to line 1
    // (8 cells, then 20 blank cells of padding); a second group on line 1.
    doc.AppendText("head", 0);
    doc.BeginGroup(0, 0, " first ");
    doc.AppendText("abcdef", 0);
    doc.NewLine();
    doc.AppendText("ghij", 0);
    doc.EndGroup();
    doc.BeginGroup(0, 1, " second ");
    doc.AppendText("klmn", 0);
    doc.EndGroup();
    doc.AppendSpaces(20, 0);
    doc.NewLine();
    doc.BeginGroup(0, 2, "");
    doc.AppendText("unlabelled", 0);
    doc.EndGroup();
    doc.Commit();

    // Each beside the text of its group's first line.
    auto boxes = doc.LayOutGroupLabels(40 * CW);
    ASSERT_EQ(boxes.size(), 2u);
    EXPECT_EQ(boxes[0], std::make_pair(0u, wxRect(11 * CW, 0, 7 * CW, LH)));
    EXPECT_EQ(boxes[1], std::make_pair(1u, wxRect(9 * CW, LH, 8 * CW, LH))) << "over line 1's padding";

    // Room just enough for both.
    boxes = doc.LayOutGroupLabels(18 * CW);
    // The first label ends at 11 + 7 = 18, exactly at the limit, which still counts as room.
    ASSERT_EQ(boxes.size(), 2u);
    EXPECT_EQ(boxes[0].second, wxRect(11 * CW, 0, 7 * CW, LH));
    EXPECT_EQ(boxes[1].second, wxRect(9 * CW, LH, 8 * CW, LH));

    // Too little room right of the text: the first label moves to the
    // group's next line, after the second group's text; none is left for
    // the second.
    boxes = doc.LayOutGroupLabels(17 * CW);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0], std::make_pair(0u, wxRect(9 * CW, LH, 7 * CW, LH)));

    // No label ever meets an element of its group.
    for (int limit : {8 * CW, 17 * CW, 18 * CW, 40 * CW})
        for (const auto& [group, box] : doc.LayOutGroupLabels(limit))
            for (uint32_t e = doc.GetGroups()[group].first; e <= doc.GetGroups()[group].last; ++e)
                EXPECT_FALSE(box.Intersects(doc.GetElements()[e].Rect())) << limit << " " << e;
    EXPECT_TRUE(doc.LayOutGroupLabels(8 * CW).empty());
}

TEST(BmlGeometry, ArrowHeadPointsAlongTheLastSegment)
{
    wxPoint head[3];
    // The tip is the end point. The two other corners lie 5 pixels back along the segment and half
    // of the width 4 to each side, at y = 2 and y = -2.
    ASSERT_TRUE(ComputeArrowHead({0, 0}, {10, 0}, 5, 4, head));
    EXPECT_EQ(head[0], wxPoint(10, 0));
    EXPECT_EQ(head[1], wxPoint(5, 2));
    EXPECT_EQ(head[2], wxPoint(5, -2));
    ASSERT_TRUE(ComputeArrowHead({0, 0}, {0, 20}, 7, 7, head));
    EXPECT_EQ(head[1], wxPoint(-4, 13)); // -3.5 rounds away from zero
    // A segment without length has no direction to point in, so the call returns false and the
    // points in head are not to be used.
    EXPECT_FALSE(ComputeArrowHead({3, 3}, {3, 3}, 5, 4, head));
}

} // namespace

} // namespace bmldocument_test
