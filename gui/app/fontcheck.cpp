/*
 * Checks a font by drawing characters into small bitmaps and comparing the pixels with those of
 * U+007F, whose picture stands for a missing glyph, and by comparing text extents with those of a
 * blank. The tester draws its reference once, on construction. The report builder then puts the
 * 256 bytes of five charsets and a table of special symbols through it and writes a separate
 * verdict for each part. The modal entry point shows that text and turns the user's answer into a
 * bool.
 */
#include "gui/app/fontcheck.h"

#include "engine/core/text.h"
#include "gui/markup/wikidialog.h"

#include <wx/window.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

// Side in pixels of both square bitmaps; what a glyph draws beyond it is clipped and takes no part
// in the comparison.
constexpr int BitmapSize = 64;

// Indexed by the number that BuildFontReport casts to AsciiCharset, so the order has to follow
// that enum's values. The charset loop and its verdict count on five entries.
const char* const CharsetNames[] = {"Ascii", "IBM/CP437", "DOS Cyrilic/CP866", "DOS Latin-1/CP850", "Ansi/CP1252"};

struct SpecialGlyph
{
    wchar_t glyph;
    const char* description;
    // When set, the glyph must also measure exactly like a blank; otherwise being drawn is enough.
    bool size;
};

struct SpecialGroup
{
    const char* title;
    std::vector<SpecialGlyph> glyphs;
};

// Built on the first call and kept for the process, so the returned reference stays valid. Groups
// are reported in this order, each with its own OK or FAIL. Adding glyphs also moves the limit of
// the final verdict, which is a third of the number tested.
const std::vector<SpecialGroup>& SpecialGroups()
{
    static const std::vector<SpecialGroup> groups = {
        {"DNA view glyphs",
         {{0x2192, "jump-like opcodes", true},
          {0x220F, "call-like opcodes", true},
          {0x2195, "condjump-like opcodes", true},
          {0x00B6, "return-like opcodes", true},
          {0x25CA, "aulty opcodes", true},
          {0x2260, "cmp-like opcodes", true},
          {0x2030, "FPU opcodes", true},
          {0x2302, "MMX opcodes", true},
          {0x25D9, "XOR-like opcodes", true},
          {0x2248, "cast-like opcodes", true}}},
        {"Address bar (data views, code views)", {{0x2502, "Address column, sextion/address separator", true}}},
        {"Navigation bookmarks",
         {{0x24FF, "Bookmark (10+)", false},
          {0x2776, "Bookmark (1)", false},
          {0x2777, "Bookmark (2)", false},
          {0x2778, "Bookmark (3)", false},
          {0x2779, "Bookmark (4)", false},
          {0x277A, "Bookmark (5)", false},
          {0x277B, "Bookmark (6)", false},
          {0x277C, "Bookmark (7)", false},
          {0x277D, "Bookmark (8)", false},
          {0x277E, "Bookmark (9)", false}}},
        {"Misc. GUI symbols",
         {{0x25BA, "Project list, project separator", false},
          {0x2194, "Project list, comparison indicator", false},
          {0x25A0, "Highlight dialog, highlight is on", false},
          {0x25A1, "Highlight dialog, highlight is off", false},
          {0x25CF, "Structure view, sub-structure bullet point", false}}},
    };
    return groups;
}

wxString GlyphText(wchar_t glyph)
{
    return wxString(glyph);
}

} // namespace

// The window must outlive the tester, which keeps the pointer for Measure.
GlyphTester::GlyphTester(const wxFont& font, wxWindow* window)
    : m_font(font),
      m_window(window),
      m_referenceBitmap(BitmapSize, BitmapSize, 24),
      m_testBitmap(BitmapSize, BitmapSize, 24)
{
    int width = 0, height = 0;
    m_window->GetTextExtent(" ", &width, &height, nullptr, nullptr, &m_font);
    m_reference = wxSize(width, height);
    // Draw uses the font and the reference bitmap, which the initializers have set up by now. Each
    // later HasGlyph call compares with this one picture.
    m_referenceImage = Draw(m_referenceDc, wchar_t(0x7F));
}

wxImage GlyphTester::Draw(wxMemoryDC& dc, wchar_t glyph)
{
    // The context's address picks the bitmap, so callers pass one of the two members; any other
    // context would draw into the test bitmap.
    wxBitmap& bitmap = &dc == &m_referenceDc ? m_referenceBitmap : m_testBitmap;
    dc.SelectObject(bitmap);
    dc.SetFont(m_font);
    dc.SetBackground(*wxWHITE_BRUSH);
    dc.SetTextForeground(*wxBLACK);
    // The bitmap is reused, so without this the pixels of the previous glyph would count as
    // differences.
    dc.Clear();
    dc.DrawText(GlyphText(glyph), 0, 0);
    // The drawing reaches the bitmap once the context lets it go.
    dc.SelectObject(wxNullBitmap);
    return bitmap.ConvertToImage();
}

bool GlyphTester::HasGlyph(wchar_t glyph)
{
    const wxImage image = Draw(m_testDc, glyph);
    // A failed conversion counts as no glyph and so shows up as an issue in the report.
    if (!image.IsOk() || !m_referenceImage.IsOk())
        return false;
    // The smaller pixel count keeps the comparison inside both buffers. wxImage holds three bytes
    // per pixel, so two 64 x 64 images compare 12288 bytes, and one differing byte is enough to
    // report a glyph.
    const std::size_t pixels = std::min(std::size_t(image.GetWidth()) * image.GetHeight(),
                                        std::size_t(m_referenceImage.GetWidth()) * m_referenceImage.GetHeight());
    return std::memcmp(image.GetData(), m_referenceImage.GetData(), pixels * 3) != 0;
}

// Takes text extents, not bitmap contents, with the same window and font as the reference size, so
// that the two can be compared for equality.
wxSize GlyphTester::Measure(wchar_t glyph) const
{
    int width = 0, height = 0;
    m_window->GetTextExtent(GlyphText(glyph), &width, &height, nullptr, nullptr, &m_font);
    return wxSize(width, height);
}

// A character adds at most one issue, because a missing glyph skips the size test.
wxString BuildFontReport(GlyphTester& tester)
{
    const wxSize reference = tester.GetReferenceSize();
    wxString report =
        "[block2]FONT SELF-CHECK RESULTS[/block2]\n======================\n\nThis self-check aims to see if the "
        "selected font can be used in Quorix's different views by checking the availability of glyphs and their "
        "relative sizes. Note that even if a font passes all the tests, it may miss a few glyphs used elsewhere in "
        "the GUI, but that should not impact the global user experience that much. We still recommend to stick to "
        "the default font (Consolas for Windows and DejaVu Sans Mono for Linux), as they look nice, render "
        "relatively fast and cover a large portion of the unicode range.\n\n";
    report += "[block3]CHARSET TEST FOR HEXADECIMAL AND STRUCTURE VIEWS[/block3]\n\n";

    // Indexes of the charsets without a single issue, in ascending order; the first verdict rests
    // on this list.
    std::vector<int> usable;
    for (int set = 0; set < 5; ++set) {
        wxString notes;
        unsigned issues = 0;
        for (int byte = 0; byte < 256; ++byte) {
            // The byte is tested as the character the charset shows for it, not as a character
            // code of its own.
            const wchar_t glyph = ByteToWcharCustom(std::uint8_t(byte), AsciiCharset(set));
            // A '[' would open a tag of the report's own markup.
            const wxString shown = glyph == L'[' ? wxString("\\[") : GlyphText(glyph);
            if (!tester.HasGlyph(glyph)) {
                ++issues;
                notes += wxString::Format("  * No glyph for byte [odd]0x%02x[/odd] (u%04x aka '%s')\n", byte,
                                          unsigned(glyph), shown);
                continue;
            }
            const wxSize size = tester.Measure(glyph);
            // Width and height must both match; a difference of one pixel is an issue.
            if (size != reference) {
                ++issues;
                notes += wxString::Format("  * Inconsistent glyph size for byte [odd]0x%02x[/odd] (u%04x aka '%s'): "
                                          "[error]%dx%d[/error] versus reference [clean]%dx%d[/clean]\n",
                                          byte, unsigned(glyph), shown, size.x, size.y, reference.x, reference.y);
            }
        }
        report += wxString::Format("Font test for charset [block3]%s[/block3] ........... ", CharsetNames[set]);
        if (issues == 0) {
            report += "[clean]OK[/clean]\n\n";
            usable.push_back(set);
        } else {
            report += "[error]FAIL[/error]\n" + notes + "\n";
        }
    }

    // One issue among its 256 characters rules a charset out, so the middle case lists just those
    // that passed completely.
    if (usable.empty()) {
        report += "[b]VERDICT:[/b] [error]/!\\ Please chose another font![/error]";
    } else if (usable.size() == 5) {
        report += "[b]VERDICT:[/b] [clean]This is font can be used in data views with all charsets![/clean]";
    } else {
        report += "[b]VERDICT:[/b] [warn]/!\\This font can be used, but only if you choose one of the following "
                  "charsets for the data views:[/warn]\n";
        for (const int set : usable)
            report += wxString::Format("\t\t\t- [clean]%s[/clean]\n", CharsetNames[set]);
    }

    report += "\n\n[block3]OTHER VIEWS TESTS[/block3]\n\n";
    // Counts from zero again: the charset results have no part in the final verdict.
    std::size_t issues = 0;
    std::size_t tested = 0;
    for (const SpecialGroup& group : SpecialGroups()) {
        wxString notes;
        // The issue count runs on across the groups, so a group has passed when it still equals
        // the value taken here.
        const std::size_t before = issues;
        for (const SpecialGlyph& special : group.glyphs) {
            ++tested;
            // Shown unescaped, which works because the table holds no '['; one added to it would
            // be read as markup.
            const wxString shown = GlyphText(special.glyph);
            if (!tester.HasGlyph(special.glyph)) {
                ++issues;
                notes += wxString::Format("  * No glyph for [odd]%s[/odd] (u%04x aka '%s')\n", special.description,
                                          unsigned(special.glyph), shown);
                continue;
            }
            if (!special.size)
                continue;
            const wxSize size = tester.Measure(special.glyph);
            if (size != reference) {
                ++issues;
                notes += wxString::Format("  * Inconsistent glyph size for [odd]%s[/odd] (u%04x aka '%s'): "
                                          "[error]%dx%d[/error] versus reference [clean]%dx%d[/clean]\n",
                                          special.description, unsigned(special.glyph), shown, size.x, size.y,
                                          reference.x, reference.y);
            }
        }
        report += wxString::Format("Font test for [block3]%s[/block3] ........... ", group.title);
        if (issues == before)
            report += "[clean]OK[/clean]\n\n";
        else
            report += "[error]FAIL[/error]\n" + notes + "\n";
    }

    // The table holds 26 glyphs and 26 / 3 is 8 in integer division, so 1 to 7 issues give the
    // warning and 8 or more the error.
    if (issues == 0)
        report += "[b]VERDICT:[/b] [clean]This is font can be used without issue![/clean]";
    else if (issues < tested / 3)
        report += wxString::Format("[b]VERDICT:[/b] [warn]%zu issues, could still be used[/warn]", issues);
    else
        report += wxString::Format("[b]VERDICT:[/b] [error]%zu issues, sub-optimal user experience[/error]", issues);
    return report;
}

bool RunFontSelfCheck(const wxFont& font, wxWindow* window)
{
    wxString report;
    {
        // The enclosing block destroys the tester, with its bitmaps and contexts, before the modal
        // dialog opens; from there on just the text is needed.
        GlyphTester tester(font, window);
        report = BuildFontReport(tester);
    }
    WikiDialog dialog(window, report, "Font self-check", "Confirm font change");
    // Blocks until the dialog closes. The user decides, whatever the verdicts say, and a result
    // other than wxID_OK leaves the font unconfirmed.
    return dialog.ShowModal() == wxID_OK;
}
