// The about box, driven by real keys and clicks: its lines and the column
// its values start at, Ctrl+C with and without a selection, the keys it
// swallows, Escape, the rule of its links, and the main window's command.
#include "gui/dialogs/aboutdialog.h"
#include "gui/markup/bmleditor.h"
#include "gui/window/disasmwin.h"
#include "tests/support/clipboard.h"
#include "tests/support/guitest.h"
#include "tests/support/statuslog.h"
#include "tests/support/testapp.h"
#include "tests/support/userinput.h"

#include <gtest/gtest.h>
#include <wx/regex.h>
#include <wx/tokenzr.h>
#include <wx/weakref.h>

#include <iterator>
#include <vector>

namespace aboutdialog_test {

namespace {

using guitest::UserInput;

// An about box shown modeless for the test, its links recorded instead of
// opened.
struct Shown
{
    Shown() : dialog(new AboutDialog(nullptr, GetTestApp(), GetTestApp().GetStaticDir() + "icone2.png")), ref(dialog)
    {
        dialog->m_openUrl = [this](const wxString& url) {
            opened.push_back(url);
            return true;
        };
        dialog->Show();
        EXPECT_TRUE(guitest::WaitFor([&] { return dialog->IsShownOnScreen(); }));
        guitest::Settle();
    }
    ~Shown()
    {
        if (ref)
            dialog->Destroy();
        guitest::Flush();
    }
    BinaryMarkupEditor& Editor() const { return *dialog->GetEditor(); }

    // The first element showing `text`.
    uint32_t Find(const wxString& text) const
    {
        for (uint32_t i = 0; i < Editor().GetElementCount(); ++i)
            if (Editor().GetElementText(i) == text)
                return i;
        ADD_FAILURE() << "no element " << text;
        return 0;
    }
    void Click(UserInput& input, uint32_t element) const
    {
        const wxRect r = Editor().GetElements().at(element).Rect();
        input.Click(&Editor(), Editor().CalcScrolledPosition(wxPoint(r.x + r.width / 2, r.y + r.height / 2)));
    }

    AboutDialog* dialog;
    wxWeakRef<AboutDialog> ref;
    std::vector<wxString> opened;
};

std::vector<wxString> Lines(const wxString& text)
{
    std::vector<wxString> lines;
    for (const wxString& line : wxSplit(text, '\n', 0))
        lines.push_back(line);
    return lines;
}

// The product line, an empty line, then each label padded to column 16 and
// its value there: the values line up whatever their label's length.
TEST(AboutDialog, LinesAndValuesAtColumnSixteen)
{
    Shown d;
    EXPECT_EQ(d.dialog->GetTitle(), "About the program");
    EXPECT_EQ(d.Editor().GetId(), AboutDialog::EditorId);
    // The document's text leaves empty lines out; their room shows in the
    // places of the lines.
    const std::vector<wxString> lines = Lines(d.Editor().GetText());
    ASSERT_EQ(lines.size(), 3u) << d.Editor().GetText();
    EXPECT_EQ(lines[0], "Quorix - the binary file dissector (x64)");
    EXPECT_EQ(lines[1], "Version:        " QUORIX_VERSION);
    const int lineHeight = d.Editor().GetLineHeight();
    EXPECT_EQ(d.Editor().GetElements()[d.Find("Version:")].y, 2 * lineHeight) << "an empty line before";

    // The build date: a date of this century that has passed already.
    EXPECT_EQ(lines[2].Left(16), "Compilation:    ");
    const wxString date = lines[2].Mid(16);
    wxDateTime built;
    wxString::const_iterator end;
    ASSERT_TRUE(built.ParseFormat(date, "%Y-%m-%d", &end) && end == date.end()) << date;
    EXPECT_GE(built.GetYear(), 2020);
    EXPECT_LE(built, wxDateTime::Now());

    // Labels and values in the dialog's text colour, whatever the theme.
    for (unsigned markup : {0u, d.dialog->GetValueMarkup()})
        EXPECT_EQ(d.Editor().GetMarkup(markup).normal.text, d.dialog->GetForegroundColour()) << markup;

    const int column = 16 * d.Editor().GetCellWidth();
    for (const wxString& value : {wxString(QUORIX_VERSION), date})
        EXPECT_EQ(d.Editor().GetElements()[d.Find(value)].x, column) << value;
}

// Ctrl+C copies the selected values and says how many characters; without
// a selection it copies and says nothing. Other keys, typed into the
// markup control as the user does, change nothing and leave it open.
TEST(AboutDialog, CtrlCCopiesOnlyASelection)
{
    Shown d;
    UserInput input;
    StatusLog log;
    testsupport::ClearClipboard();
    ASSERT_TRUE(input.Focus(&d.Editor()));
    input.Key('c', wxMOD_CONTROL);
    EXPECT_EQ(testsupport::ReadClipboard().text, "(before)");
    EXPECT_TRUE(log.messages.empty());

    const wxString date = Lines(d.Editor().GetText())[2].Mid(16);
    struct Case
    {
        const char* what;
        std::vector<wxString> drag; // from the first element to the last
        wxString copied;
    };
    const Case cases[] = {
        {"the version", {QUORIX_VERSION}, QUORIX_VERSION},
        {"version and date", {QUORIX_VERSION, date}, wxString(QUORIX_VERSION) + "\n" + date},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testsupport::ClearClipboard();
        log.messages.clear();
        const wxRect from = d.Editor().GetElements()[d.Find(c.drag.front())].Rect();
        const wxRect to = d.Editor().GetElements()[d.Find(c.drag.back())].Rect();
        input.Drag(&d.Editor(), from.GetPosition() + wxPoint(2, from.height / 2),
                   to.GetPosition() + wxPoint(to.width - 2, to.height / 2));
        ASSERT_EQ(d.Editor().GetSelectedText(), c.copied);
        // Keys without a meaning here are swallowed: the selection stays.
        for (int key : {int('x'), int(WXK_DELETE), int(WXK_DOWN)})
            input.Key(key);
        input.Key('a', wxMOD_CONTROL);
        ASSERT_TRUE(d.dialog->IsShown());
        ASSERT_EQ(d.Editor().GetSelectedText(), c.copied);
        input.Key('c', wxMOD_CONTROL);
        EXPECT_EQ(testsupport::ReadClipboard().text, c.copied);
        EXPECT_EQ(log.messages, std::vector<wxString>{wxString::Format("%zu bytes copied", c.copied.length())});
    }
}

// A link element opens as written when it begins with "http" and is a web
// address; any other text is taken for a mail address and gets "mailto:".
// What is neither (another scheme, a path, an "http" text that is no web
// address) is not opened, and the status line says so.
TEST(AboutDialog, LinksOpenWebAndMailAddressesOnly)
{
    Shown d;
    UserInput input;
    struct Case
    {
        const char* text;
        const char* opened; // null: refused
    };
    const Case cases[] = {
        {"contact@quorix.example.org", "mailto:contact@quorix.example.org"},
        {"http://example.org/a?b=c", "http://example.org/a?b=c"},
        {"https://example.org/", "https://example.org/"},
        {"httpfoo", nullptr},
        {"javascript:alert(1)", nullptr},
        {"file:///etc/passwd", nullptr},
        {"data:text/html,x", nullptr},
        {"/usr/bin/xterm", nullptr},
        {"a@b.example:8080/x", nullptr},
    };
    BinaryMarkupEditor& editor = d.Editor();
    editor.Clear();
    for (const Case& c : cases) {
        editor.AppendText(wxString(c.text), d.dialog->GetLinkMarkup());
        editor.NewLine();
    }
    editor.Commit(true);
    editor.InvalidateBestSize();
    d.dialog->Fit();
    guitest::Settle();

    StatusLog log;
    for (uint32_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.text);
        d.opened.clear();
        log.messages.clear();
        d.Click(input, d.Find(c.text));
        if (c.opened) {
            EXPECT_EQ(d.opened, std::vector<wxString>{c.opened});
            EXPECT_TRUE(log.messages.empty());
        } else {
            EXPECT_TRUE(d.opened.empty());
            ASSERT_EQ(log.messages.size(), 1u);
            EXPECT_TRUE(log.messages[0].StartsWith("Not a web or e-mail address: ")) << log.messages[0];
        }
    }
}

// The main window's About command shows the box modally; Escape in it
// closes it.
TEST(AboutDialog, TheCommandShowsItAndEscapeClosesIt)
{
    GetTestApp().EnsureMainWindow();
    DisasmWindow* window = GetTestApp().GetWindow();
    UserInput input;
    int result = wxID_NONE;
    bool openAfterKeys = false;
    guitest::WhenModal modal([&](wxDialog* dialog) {
        auto* about = dynamic_cast<AboutDialog*>(dialog);
        ASSERT_NE(about, nullptr);
        ASSERT_TRUE(input.Focus(about->GetEditor()));
        input.Key('q');
        input.Key(WXK_RETURN);
        openAfterKeys = about->IsModal();
        input.Key(WXK_ESCAPE);
        guitest::WaitFor([&] { return !about->IsModal(); }, std::chrono::seconds(3));
        result = about->IsModal() ? wxID_NONE : about->GetReturnCode();
    });
    wxCommandEvent command(wxEVT_MENU, cmd::About);
    window->GetEventHandler()->ProcessEvent(command);
    guitest::Flush();
    EXPECT_EQ(modal.GetTitles(), std::vector<wxString>{"About the program"});
    EXPECT_TRUE(openAfterKeys);
    EXPECT_EQ(result, wxID_CANCEL) << "closed by Escape, not by the test's fallback";
}

} // namespace

} // namespace aboutdialog_test
