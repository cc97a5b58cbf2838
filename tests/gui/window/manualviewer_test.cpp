// Help > User manual where no web browser can be started: the user is told
// what is missing, and the manual opens in the built-in markup viewer, where
// its links between pages work.
#include "gui/markup/bmleditor.h"
#include "gui/markup/htmltext.h"
#include "gui/markup/wikidialog.h"
#include "gui/window/disasmwin.h"
#include "gui/window/firstpanel.h"
#include "tests/support/guitest.h"
#include "tests/support/testapp.h"
#include "tests/support/userinput.h"

#include <gtest/gtest.h>
#include <wx/log.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace manualviewer_test {

namespace {

namespace fs = std::filesystem;

// While it lives, nothing can start a web browser: no program on the path
// (xdg-open and the desktops' openers), a browser variable naming none, and
// no application registered for web pages in the data folders.
class NoWebBrowser
{
public:
    NoWebBrowser()
    {
        const fs::path empty = fs::path(GetTestApp().GetRoot().utf8_string()) / "no-browser";
        fs::create_directories(empty);
        Set("PATH", empty.string().c_str());
        Set("BROWSER", (empty / "missing-browser").string().c_str());
        Set("XDG_DATA_HOME", empty.string().c_str());
        Set("XDG_DATA_DIRS", empty.string().c_str());
        for (const char* name : {"XDG_CURRENT_DESKTOP", "DESKTOP_SESSION", "KDE_FULL_SESSION",
                                 "GNOME_DESKTOP_SESSION_ID", "DBUS_SESSION_BUS_ADDRESS"})
            Set(name, nullptr);
    }
    ~NoWebBrowser()
    {
        for (const auto& [name, value] : m_saved) {
            if (value.second)
                setenv(name.c_str(), value.first.c_str(), 1);
            else
                unsetenv(name.c_str());
        }
    }

private:
    void Set(const char* name, const char* value)
    {
        const char* old = getenv(name);
        m_saved.emplace(name, std::make_pair(std::string(old ? old : ""), old != nullptr));
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }

    std::map<std::string, std::pair<std::string, bool>> m_saved;
};

// Records the errors logged while it lives (the toolkit shows them in a
// message box in the program).
class ErrorLog : public wxLog
{
public:
    ErrorLog() : m_previous(wxLog::SetActiveTarget(this)) {}
    ~ErrorLog() override { wxLog::SetActiveTarget(m_previous); }

    std::vector<wxString> errors;

protected:
    void DoLogRecord(wxLogLevel level, const wxString& text, const wxLogRecordInfo&) override
    {
        if (level <= wxLOG_Warning)
            errors.push_back(text);
    }

private:
    wxLog* m_previous;
};

// The centre of the first element of `editor` that reads `text`.
wxPoint ElementCentre(BinaryMarkupEditor* editor, const wxString& text)
{
    for (std::uint32_t i = 0; i < editor->GetElementCount(); ++i) {
        if (editor->GetElementText(i).Strip(wxString::both) == text) {
            const wxRect r = editor->GetElements()[i].Rect();
            return editor->CalcScrolledPosition(wxPoint(r.x + r.width / 2, r.y + r.height / 2));
        }
    }
    ADD_FAILURE() << "no element reads " << text;
    return wxPoint();
}

TEST(ManualViewer, WithoutAWebBrowserTheManualOpensInTheBuiltInViewer)
{
    TestApp& app = GetTestApp();
    app.EnsureMainWindow();
    DisasmWindow* window = app.GetWindow();
    window->m_launchBrowser = nullptr;
    window->ShowStartPage();
    guitest::UserInput input;

    struct Seen
    {
        wxString title;
        wxString text;
    };
    std::vector<Seen> pages;
    guitest::WhenModal watcher([&](wxDialog* dialog) {
        auto* viewer = dynamic_cast<WikiDialog*>(dialog);
        if (!viewer)
            return;
        BinaryMarkupEditor* editor = viewer->GetEditor();
        pages.push_back({dialog->GetTitle(), editor->GetText()});
        // The link to the page about the main window turns the page.
        input.Click(editor, ElementCentre(editor, "ui/index.html"));
        pages.push_back({dialog->GetTitle(), editor->GetText()});
        input.Key(WXK_ESCAPE);
    });

    ErrorLog errors;
    {
        NoWebBrowser noBrowser;
        ASSERT_TRUE(input.Focus(window->GetStartPage()));
        input.Key('H', wxMOD_CONTROL);
    }
    EXPECT_EQ(errors.errors, std::vector<wxString>{});
    EXPECT_EQ(window->GetStatusBar()->GetStatusText(0),
              "No web browser could be started: the manual is shown in the built-in viewer");
    ASSERT_EQ(watcher.GetTitles(), std::vector<wxString>{"Quorix manual"});
    ASSERT_EQ(pages.size(), 2u);
    EXPECT_NE(pages[0].text.Find("Opening files"), wxNOT_FOUND) << pages[0].text;
    EXPECT_NE(pages[0].text.Find("File > Open File..."), wxNOT_FOUND) << pages[0].text;
    EXPECT_EQ(pages[0].text.Find("<"), wxNOT_FOUND) << pages[0].text;
    EXPECT_EQ(pages[1].title, "Quorix manual: the main window");
    EXPECT_NE(pages[1].text.Find("Keyboard shortcuts"), wxNOT_FOUND) << pages[1].text;
}

// The conversion keeps the text and the structure a reader needs, and no
// text of the page can act as a tag of the viewer.
TEST(ManualViewer, PagesBecomeMarkupText)
{
    struct Case
    {
        const char* html;
        const char* title;
        const char* markup;
    };
    const Case cases[] = {
        {"<html><head><title>T &amp; U</title><style>p { x }</style></head><body><h1>Head</h1><p>One\n  two</p>"
         "<p>three</p></body></html>",
         "T & U", "[b]Head[/b]\n\nOne two\n\nthree"},
        {"<ul><li>a <b>bold</b></li><li><kbd>Ctrl+O</kbd> opens</li></ul>", "", "  - a [b]bold[/b]\n  - [b]Ctrl+O[/b] opens"},
        {"<table><tr><th>Keys</th><th>Command</th></tr><tr><td>F1</td><td>Summary</td></tr></table>", "",
         "[b]Keys[/b]\t[b]Command[/b]\nF1\tSummary"},
        {"<p>See <a href=\"ui/index.html\">the window</a>.</p>", "", "See the window ([url]ui/index.html[/url])."},
        {"<nav><a href=\"a.html\">A</a><a href=\"b.html\">B</a></nav>", "",
         "A ([url]a.html[/url]) B ([url]b.html[/url])"},
        {"<pre>for s in x:\n    print(s[0])</pre>", "", "for s in x:\n    print(s\\[0])"},
        {"<p>[b]not bold[/b] &lt;tag&gt; &#65;&#x42;</p>", "", "\\[b]not bold\\[/b] <tag> AB"},
        {"<p>cut <b", "", "cut"},
    };
    for (const Case& c : cases) {
        const MarkupPage page = HtmlToMarkup(wxString::FromUTF8(c.html));
        EXPECT_EQ(page.title, wxString::FromUTF8(c.title)) << c.html;
        EXPECT_EQ(page.markup, wxString::FromUTF8(c.markup)) << c.html;
    }
}

} // namespace

} // namespace manualviewer_test
