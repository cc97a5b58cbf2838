// The font self-check: its verdicts for a fixed-pitch and a proportional
// font, and the report's own markup.
#include "gui/app/fontcheck.h"
#include "tests/support/guitest.h"
#include "tests/support/testapp.h"

#include <gtest/gtest.h>
#include <wx/frame.h>

namespace fontcheck_test {

namespace {

struct Report
{
    explicit Report(const wxString& face) : frame(new wxFrame(nullptr, wxID_ANY, "font"))
    {
        const wxFont font(wxFontInfo(10).FaceName(face));
        GlyphTester tester(font, frame);
        text = BuildFontReport(tester);
    }
    ~Report() { frame->Destroy(); guitest::Flush(); }
    int Count(const wxString& part) const
    {
        int n = 0;
        for (size_t at = text.find(part); at != wxString::npos; at = text.find(part, at + 1))
            ++n;
        return n;
    }
    wxFrame* frame;
    wxString text;
};

// The text layout of this platform draws the soft hyphen (U+00AD, byte
// 0xad of CP1252 and 0xf0 of CP850) with no width at all, so those two sets
// fail even for a fixed-pitch font that has every glyph; the others pass,
// and so do the special glyphs.
TEST(FontSelfCheck, AFixedPitchFontPassesTheSetsWithoutASoftHyphen)
{
    Report r("DejaVu Sans Mono");
    EXPECT_TRUE(r.text.StartsWith("[block2]FONT SELF-CHECK RESULTS[/block2]\n======================\n\n"));
    EXPECT_EQ(r.Count("Font test for charset [block3]"), 5);
    for (const char* set : {"Ascii", "IBM/CP437", "DOS Cyrilic/CP866"})
        EXPECT_NE(r.text.Find(wxString::Format("[block3]%s[/block3] ........... [clean]OK[/clean]\n\n", set)),
                  wxNOT_FOUND)
            << set << "\n" << r.text;
    EXPECT_NE(r.text.Find("Inconsistent glyph size for byte [odd]0xad[/odd] (u00ad aka"), wxNOT_FOUND);
    EXPECT_EQ(r.Count("Inconsistent glyph size for byte"), 2) << r.text;
    EXPECT_NE(r.text.Find("[warn]/!\\This font can be used, but only if you choose one of the following charsets for "
                          "the data views:[/warn]\n\t\t\t- [clean]Ascii[/clean]\n\t\t\t- [clean]IBM/CP437[/clean]\n"
                          "\t\t\t- [clean]DOS Cyrilic/CP866[/clean]\n"),
              wxNOT_FOUND);
    EXPECT_NE(r.text.Find("[b]VERDICT:[/b] [clean]This is font can be used without issue![/clean]"), wxNOT_FOUND);
}

TEST(FontSelfCheck, AProportionalFontFailsEverySet)
{
    Report r("DejaVu Sans");
    EXPECT_EQ(r.Count("[error]FAIL[/error]\n  * "), 5 + 2) << r.text;
    EXPECT_NE(r.text.Find("[b]VERDICT:[/b] [error]/!\\ Please chose another font![/error]"), wxNOT_FOUND);
    // The '[' of byte 0x5b is escaped, so the markup stays whole.
    EXPECT_NE(r.text.Find("0x5b[/odd] (u005b aka '\\[')"), wxNOT_FOUND);
    EXPECT_EQ(r.text.Find("aka '[')"), wxNOT_FOUND);
}

} // namespace

} // namespace fontcheck_test
