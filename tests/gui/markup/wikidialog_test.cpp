// The markup viewer dialog: its tag vocabulary, links and re-flow.
#include "gui/app/disasmapp.h"
#include "gui/markup/bmleditor.h"
#include "gui/markup/wikidialog.h"
#include "gui/toolkit/theme.h"
#include "tests/support/guitest.h"
#include "tests/support/userinput.h"

#include <gtest/gtest.h>

#include <vector>

namespace wikidialog_test {

namespace {

// Builds real dialogs from short markup strings and checks the parsed text, the registered styles,
// the links that open and the line layout. Each test holds its dialog in this fixture, whose
// replacement for the URL opener records addresses in a list, so a click can be judged by what was
// added to it. Links are clicked in two ways: synthetic events handed straight to the editor,
// which need no visible window, and real pointer input, which needs the dialog on screen first.
// Style checks compare against the application's current theme, state shared by all the tests.
struct Dialog
{
    explicit Dialog(const wxString& text) : dialog(new WikiDialog(nullptr, text, "Version history", "Accept"))
    {
        // The callback captures this, so the fixture must stay where it was built for as long as
        // the dialog can call it. Returning true reports the address as opened.
        dialog->m_openUrl = [this](const wxString& url) {
            opened.push_back(url);
            return true;
        };
    }
    ~Dialog()
    {
        // Destroy may only queue a top-level window for deletion; the flush lets that happen while
        // the list the callback writes to still exists.
        dialog->Destroy();
        guitest::Flush();
    }
    BinaryMarkupEditor& Editor() { return *dialog->GetEditor(); }

    WikiDialog* dialog;
    std::vector<wxString> opened;
};

// Element rectangles are in content coordinates while mouse events carry window coordinates, hence
// the conversion. The event is processed before this returns, so callers can check the recorded
// addresses at once.
void SendLink(BinaryMarkupEditor& editor, uint32_t element)
{
    const wxRect r = editor.GetElements().at(element).Rect();
    wxMouseEvent down(wxEVT_LEFT_DOWN);
    down.SetPosition(editor.CalcScrolledPosition(wxPoint(r.x + 2, r.y + 2)));
    down.m_leftDown = true;
    editor.GetEventHandler()->ProcessEvent(down);
}

TEST(WikiDialog, RegistersTheTagVocabularyFromTheTheme)
{
    Dialog d("[block2]x[/block2] [b]y[/b] [url]https://example.org/a[/url]");
    BinaryMarkupEditor& e = d.Editor();
    const Theme& theme = wxGetApp().GetTheme();
    EXPECT_EQ(d.dialog->GetTitle(), "Version history");
    EXPECT_EQ(e.GetText(), "x y https://example.org/a");
    // The sum is 42, so one tag more or fewer fails here even if every lookup below still
    // succeeds.
    EXPECT_EQ(e.GetMarkupCount(), 1u + 32 + 3 + 5 + 1);

    const auto& block6 = e.GetMarkup(e.FindMarkup("block6"));
    EXPECT_EQ(block6.normal.brush->GetColour(), theme.GetPaletteBackground(6));
    EXPECT_EQ(block6.flags, bml::Selectable);
    EXPECT_EQ(e.GetMarkup(e.FindMarkup("block1-diag")).normal.brush->GetStyle(), wxBRUSHSTYLE_FDIAGONAL_HATCH);
    EXPECT_EQ(e.GetMarkup(e.FindMarkup("block7-cross")).normal.brush->GetStyle(), wxBRUSHSTYLE_CROSSDIAG_HATCH);
    EXPECT_EQ(e.GetMarkup(e.FindMarkup("color3")).normal.text, theme.GetPaletteBorder(3));
    const auto& url = e.GetMarkup(e.FindMarkup("url"));
    // Equality, not a bit test: an additional flag on links would fail too.
    EXPECT_EQ(url.flags, bml::Link | bml::Hover);
    EXPECT_EQ(url.normal.text, theme.GetPaletteForeground(6));
    EXPECT_EQ(url.hover.brush->GetColour(), theme.GetPaletteBackground(6).ChangeLightness(120));
    EXPECT_EQ(e.GetMarkup(e.FindMarkup("warn")).hover.pen->GetColour(), theme.GetWarningForeground());
    EXPECT_TRUE(e.GetMarkup(e.FindMarkup("b")).normal.bold);
    // A missing name gives -1; the numbered blocks looked up above go as far as 7.
    EXPECT_EQ(e.FindMarkup("block8"), -1);
}

TEST(WikiDialog, UnknownTagsShowInline)
{
    Dialog d("before [block9]x[/block9]");
    // The unknown tag's content is dropped along with it: the x does not appear after the message.
    EXPECT_EQ(d.Editor().GetText(), "before Unknown tag name block9");
}

TEST(WikiDialog, LinksOpenTheirOwnWordOnly)
{
    Dialog d("see [url]https://example.org/x[/url] and [url]two words[/url]");
    BinaryMarkupEditor& e = d.Editor();
    const int url = e.FindMarkup("url");
    std::vector<uint32_t> links;
    for (uint32_t i = 0; i < e.GetElementCount(); ++i)
        if (e.GetElements()[i].markup == url)
            links.push_back(i);
    // One element for the address plus two for "two words", as text is split at spaces.
    ASSERT_EQ(links.size(), 3u);
    SendLink(e, links[0]);
    ASSERT_EQ(d.opened.size(), 1u);
    EXPECT_EQ(d.opened[0], "https://example.org/x");
    // "two " and "words" are separate links; neither is a web address.
    SendLink(e, links[1]);
    SendLink(e, links[2]);
    EXPECT_EQ(d.opened.size(), 1u);
}

// Clicked for real: a web address and a mail link open as written; any
// other scheme a page may carry (javascript:, file:, data:) or a mailto:
// that holds no mail address is not opened.
TEST(WikiDialog, OnlyWebAndMailLinksOpen)
{
    struct Case
    {
        const char* link;
        bool opens;
    };
    const Case cases[] = {
        {"https://example.org/news", true},
        {"mailto:someone@example.org", true},
        {"mailto:someone@example.org?subject=news", true},
        {"javascript:alert(1)", false},
        {"file:///etc/passwd", false},
        {"data:text/html,x", false},
        {"mailto:javascript:alert(1)", false},
        {"mailto:", false},
    };
    // The list is filled from the same cases that are clicked later, one link to a line.
    wxString text;
    for (const Case& c : cases)
        text += wxString::Format("[url]%s[/url]\n", c.link);
    Dialog d(text);
    d.dialog->Show();
    ASSERT_TRUE(guitest::WaitFor([&] { return d.dialog->IsShownOnScreen(); }));
    guitest::Settle();
    BinaryMarkupEditor& e = d.Editor();
    const int url = e.FindMarkup("url");
    guitest::UserInput input;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.link);
        uint32_t element = bml::None;
        // Stops at the first match. Trimming matters because an element can keep its trailing
        // space, as "two " does.
        for (uint32_t i = 0; i < e.GetElementCount() && element == bml::None; ++i)
            if (e.GetElements()[i].markup == url && e.GetElementText(i).Trim() == c.link)
                element = i;
        ASSERT_NE(element, bml::None);
        // Emptied for each case, so the comparison below sees this click alone.
        d.opened.clear();
        const wxRect r = e.GetElements()[element].Rect();
        input.Click(&e, e.CalcScrolledPosition(wxPoint(r.x + r.width / 2, r.y + r.height / 2)));
        // Comparing the whole list also catches a link that opens twice.
        EXPECT_EQ(d.opened, c.opens ? std::vector<wxString>{c.link} : std::vector<wxString>{});
    }
}

TEST(WikiDialog, ResizingReflowsTheText)
{
    wxString text;
    for (int i = 0; i < 60; ++i)
        text += "word ";
    Dialog d(text);
    d.dialog->Show();
    ASSERT_TRUE(guitest::WaitFor([&] { return d.dialog->IsShownOnScreen(); }));
    guitest::Flush();
    // Taken after the flush, so it is the last word's position in the finished layout at the
    // initial size.
    const int wide = d.Editor().GetElements().back().y;
    // A narrower window must push the last word to a lower line; the size is scaled to the
    // display's pixel density.
    d.dialog->SetSize(d.dialog->FromDIP(wxSize(300, 600)));
    guitest::Flush();
    EXPECT_GT(d.Editor().GetElements().back().y, wide);
}

} // namespace

TEST(WikiDialog, PlainTextFollowsTheThemeInTheDarkToo)
{
    // Markup 0 and all-transparent colours paint black, which a dark
    // background hides: plain, "normal" and bold text take the theme's colour.
    DisasmApp& app = wxGetApp();
    app.LoadTheme("dark", false);
    {
        // The inner scope destroys the dialog before the theme is loaded again. The checks are all
        // EXPECT, so a failure still reaches that second load.
        Dialog d("plain [normal]normal[/normal] [b]bold[/b]");
        BinaryMarkupEditor& e = d.Editor();
        const wxColour text = app.GetTheme().GetNormalForeground();
        EXPECT_GT(text.GetLuminance(), 0.5); // light text on the dark background
        EXPECT_EQ(e.GetMarkup(0).normal.text, text);
        for (const char* name : {"normal", "b"}) {
            const MarkupStyle& look = e.GetMarkup(e.FindMarkup(name)).normal;
            EXPECT_FALSE(look.text.IsOk()) << name; // no colour of its own: the default look's
        }
        EXPECT_EQ(e.GetDefaultStyle().text, text);
    }
    app.LoadTheme("", false);
}

} // namespace wikidialog_test
