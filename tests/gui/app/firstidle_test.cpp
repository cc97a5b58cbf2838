// The deferred start-up step that runs at the first idle event: the stamps in
// cache.ini, the repair of the user folders by a new version, the command
// line, the news check, the tip of the day and the end-user agreement.
#include "engine/core/analysis.h"
#include "engine/core/file.h"
#include "gui/app/configstore.h"
#include "gui/app/newscheck.h"
#include "gui/app/userfolders.h"
#include "gui/markup/bmleditor.h"
#include "gui/markup/wikidialog.h"
#include "gui/window/disasmwin.h"
#include "gui/window/firstpanel.h"
#include "gui/window/multiprojectspanel.h"
#include "gui/window/toolbar.h"
#include "gui/workspace/projectpanel.h"
#include "tests/support/guitest.h"
#include "tests/support/newsserver.h"
#include "tests/support/testapp.h"
#include "tests/support/userinput.h"

#include <gtest/gtest.h>
#include <wx/image.h>
#include <wx/log.h>
#include <wx/stattext.h>
#include <wx/msgdlg.h>
#include <wx/regex.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

namespace firstidle_test {

namespace {

namespace fs = std::filesystem;

constexpr const char* EulaTitle = "End User License Agreement";
constexpr const char* TipTitle = "Tip of the Day";

class FirstIdle : public testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        GetTestApp().EnsureMainWindow();
        guitest::NewsServer::TrustIn(Folder().string());
    }
    static void TearDownTestSuite()
    {
        unsetenv("SSL_CERT_FILE");
        fs::remove_all(Folder());
    }
    static fs::path Folder() { return fs::temp_directory_path() / ("quorix-firstidle-" + std::to_string(getpid())); }

    void SetUp() override
    {
        TestApp& app = GetTestApp();
        m_argc = app.argc;
        m_args = app.argv.GetArguments();
        m_root = fs::path(app.GetRoot().utf8_string());
        m_user = fs::path(app.GetUserDataDir().utf8_string());
        ASSERT_FALSE(m_user.empty());

        // Quiet defaults: no tip, the agreement accepted, this version known,
        // a news check that is not due, and a news server of our own.
        Config().Write("Tips/ShowAtStartup", false);
        Config().Write("License/EulaAccepted", true);
        Cache().Write("LastInstall", "0.9.15");
        Cache().Write("LastNewsCheck", FormatNewsCheckTime(wxDateTime::Now()));
        Config().Write("News/Server", wxString::Format("127.0.0.1:%d", m_news.GetPort()));
        std::ofstream(m_root / "EULA.txt") << "Terms of use of the test build\n";
        SetCommandLine({});
    }

    void TearDown() override
    {
        TestApp& app = GetTestApp();
        guitest::WaitFor([] { return NewsChecker::GetRunningCount() == 0; });
        guitest::Flush();
        while (!app.GetWindow()->GetProjects().empty())
            if (!app.GetWindow()->CloseProject(app.GetWindow()->GetProjects().begin()->second))
                break;
        guitest::Flush();
        std::vector<std::string> args;
        for (const wxString& arg : m_args)
            args.push_back(arg.utf8_string());
        std::vector<char*> pointers;
        for (std::string& arg : args)
            pointers.push_back(arg.data());
        app.argc = m_argc;
        app.argv.Init(m_argc, pointers.data());
        Config().DeleteEntry("News/Server");
        Config().Write("Tips/ShowAtStartup", false);
        Config().Write("License/EulaAccepted", true);
        EnsureDefaultYaraFile(wxString::FromUTF8(m_user.string()));
        fs::remove(m_root / "EULA.txt");
    }

    static ConfigStore& Config() { return *GetTestApp().GetConfig(); }
    static ConfigStore& Cache() { return *GetTestApp().GetCache(); }

    // The paths after the program's name.
    void SetCommandLine(const std::vector<std::string>& paths)
    {
        m_commandLine = {"quorix"};
        m_commandLine.insert(m_commandLine.end(), paths.begin(), paths.end());
        std::vector<char*> pointers;
        for (std::string& arg : m_commandLine)
            pointers.push_back(arg.data());
        GetTestApp().argc = int(pointers.size());
        GetTestApp().argv.Init(int(pointers.size()), pointers.data());
    }

    std::string MakeFile(const std::string& name)
    {
        const fs::path path = m_root / name;
        std::ofstream(path, std::ios::binary) << "MZ first idle " << name;
        return path.string();
    }

    // Runs the step, answering its modal dialogs with `decide`, and returns
    // the titles of the dialogs in the order they came.
    std::vector<wxString> RunFirstIdle(std::function<int(wxDialog*)> decide = nullptr)
    {
        std::vector<wxString> titles;
        guitest::ModalAnswerer answerer([&](wxDialog* dialog) {
            titles.push_back(dialog->GetTitle());
            return decide ? decide(dialog) : int(wxID_OK);
        });
        GetTestApp().OnFirstIdle();
        EXPECT_TRUE(guitest::WaitFor([] { return NewsChecker::GetRunningCount() == 0; }));
        guitest::Flush();
        return titles;
    }

    guitest::NewsServer m_news{"no news", 404};
    fs::path m_root;
    fs::path m_user;

private:
    int m_argc = 0;
    wxArrayString m_args;
    std::vector<std::string> m_commandLine;
};

TEST_F(FirstIdle, FirstRunOfAVersionStampsRepairsChecksNewsThenShowsTipAndAgreement)
{
    Cache().Write("LastInstall", "0.9.14");
    Cache().Write("LastNewsCheck", "2000-01-01T00:00:00");
    Config().Write("Tips/ShowAtStartup", true);
    Config().Write("License/EulaAccepted", false);
    fs::remove_all(m_user / "usertypes");
    fs::remove(m_user / "signatures" / "my_rules.yar");
    wxImage::RemoveHandler("JPEG file");

    wxString agreement;
    const wxDateTime before = wxDateTime::Now();
    const auto titles = RunFirstIdle([&](wxDialog* dialog) {
        if (auto* wiki = dynamic_cast<WikiDialog*>(dialog))
            agreement = wiki->GetEditor()->GetText();
        return int(wxID_OK);
    });

    // "LastRun": the local time of the step, "%Y-%m-%dT%H:%M:%S".
    const wxString lastRun = Cache().Read("LastRun", "");
    EXPECT_TRUE(wxRegEx("^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}$").Matches(lastRun)) << lastRun;
    wxDateTime stamped;
    ASSERT_TRUE(stamped.ParseFormat(lastRun, "%Y-%m-%dT%H:%M:%S"));
    EXPECT_GE(stamped, before - wxTimeSpan::Seconds(1));
    EXPECT_LE(stamped, wxDateTime::Now());

    EXPECT_EQ(Cache().Read("LastInstall", ""), "0.9.15");
    EXPECT_TRUE(fs::is_directory(m_user / "usertypes"));
    EXPECT_TRUE(fs::is_regular_file(m_user / "signatures" / "my_rules.yar"));

    EXPECT_TRUE(GetTestApp().GetWindow()->IsShown());
    ASSERT_NE(GetTestApp().GetWindow()->GetStartPage(), nullptr);
    EXPECT_TRUE(GetTestApp().GetWindow()->GetStartPage()->IsShown());
    EXPECT_NE(wxImage::FindHandler(wxBITMAP_TYPE_JPEG), nullptr);
    EXPECT_EQ(m_news.GetRequests(), 1);
    EXPECT_EQ(m_news.GetLastPath(), "/news.txt");

    // The tip comes before the agreement; accepting it is remembered.
    ASSERT_EQ(titles.size(), 2u);
    EXPECT_EQ(titles[0], TipTitle);
    EXPECT_EQ(titles[1], EulaTitle);
    EXPECT_NE(agreement.Find("Terms of use of the test build"), wxNOT_FOUND) << agreement;
    EXPECT_TRUE(Config().ReadBool("License/EulaAccepted", false));
}

TEST_F(FirstIdle, KnownVersionAcceptedAgreementAndNoTipsShowNothingAndRepairNothing)
{
    fs::remove_all(m_user / "usertypes");
    const auto titles = RunFirstIdle();
    EXPECT_TRUE(titles.empty());
    EXPECT_FALSE(fs::exists(m_user / "usertypes"));
    EXPECT_EQ(m_news.GetRequests(), 0) << "a check within the day makes no request";
}

TEST_F(FirstIdle, RefusedAgreementAsksTheWindowToCloseAndAsksAgainNextTime)
{
    Config().Write("License/EulaAccepted", false);
    std::vector<bool> closes;
    auto veto = [&](wxCloseEvent& event) {
        closes.push_back(event.CanVeto());
        event.Veto();
    };
    DisasmWindow* window = GetTestApp().GetWindow();
    window->Bind(wxEVT_CLOSE_WINDOW, veto);
    const auto titles = RunFirstIdle([](wxDialog* dialog) {
        return dynamic_cast<WikiDialog*>(dialog) ? int(wxID_CANCEL) : int(wxID_OK);
    });
    window->Unbind(wxEVT_CLOSE_WINDOW, veto);

    EXPECT_EQ(titles, std::vector<wxString>{EulaTitle});
    ASSERT_EQ(closes.size(), 1u);
    EXPECT_TRUE(closes[0]) << "an ordinary close, which the window may refuse";
    EXPECT_FALSE(Config().ReadBool("License/EulaAccepted", true));
    EXPECT_TRUE(window->IsShown());
}

TEST_F(FirstIdle, UnreadableAgreementIsReportedAndCountsAsAccepted)
{
    Config().Write("License/EulaAccepted", false);
    fs::remove(m_root / "EULA.txt");
    guitest::ModalAnswerer answerer(wxID_OK);
    GetTestApp().OnFirstIdle();
    ASSERT_EQ(answerer.GetMessages().size(), 1u);
    EXPECT_EQ(answerer.GetMessages()[0].title, "ERROR");
    EXPECT_EQ(answerer.GetMessages()[0].text, "Cannot display EULA.txt file, please read carefully EULA.txt in the "
                                              "application root directory");
    EXPECT_TRUE(Config().ReadBool("License/EulaAccepted", false));
}

TEST_F(FirstIdle, CommandLineOpensOneFileOrAComparisonAndIgnoresMore)
{
    struct Case
    {
        std::vector<std::string> paths;
        size_t workspaces;
    };
    const std::string left = MakeFile("left.exe"), right = MakeFile("right.exe"), extra = MakeFile("extra.exe");
    for (const Case& c : {Case{{left}, 1}, Case{{left, right}, 2}, Case{{left, right, extra}, 2}}) {
        SCOPED_TRACE(c.paths.size());
        SetCommandLine(c.paths);
        const auto titles = RunFirstIdle();
        EXPECT_TRUE(titles.empty());
        TestApp& app = GetTestApp();
        ASSERT_EQ(app.GetWindow()->GetProjects().size(), c.workspaces);
        // The first path is the tab's own workspace, the second its partner.
        ProjectPanel* first = app.GetWindow()->GetToolbar()->GetCurrentTab()->Back();
        ASSERT_NE(first, nullptr);
        EXPECT_EQ(fs::path(first->GetAnalysis()->GetFile()->GetPath()), fs::path(left));
        if (c.workspaces == 2) {
            ASSERT_NE(first->GetPartner(), nullptr);
            EXPECT_EQ(fs::path(first->GetPartner()->GetAnalysis()->GetFile()->GetPath()), fs::path(right));
        }
        ASSERT_TRUE(app.GetWindow()->CloseProject(app.GetWindow()->GetCurrentProject()));
        guitest::Flush();
        EXPECT_TRUE(app.GetWindow()->GetProjects().empty());
    }
}

// The tip of the day comes up with the main window as its parent and above
// it: a click on its Close button reaches it and closes it.
TEST_F(FirstIdle, TheTipOfTheDayTakesClicksAboveTheMainWindow)
{
    Config().Write("Tips/ShowAtStartup", true);
    guitest::UserInput input;
    wxWindow* parent = nullptr;
    bool closedByClick = false;
    guitest::WhenModal act([&](wxDialog* dialog) {
        if (dialog->GetTitle() != TipTitle)
            return;
        parent = dialog->GetParent();
        wxWindow* close = dialog->FindWindow(wxID_CLOSE);
        ASSERT_NE(close, nullptr);
        input.Click(close, wxPoint(close->GetClientSize().x / 2, close->GetClientSize().y / 2));
        closedByClick = !dialog->IsModal();
    });
    GetTestApp().OnFirstIdle();
    EXPECT_TRUE(guitest::WaitFor([] { return NewsChecker::GetRunningCount() == 0; }));
    guitest::Flush();
    EXPECT_EQ(act.GetTitles(), std::vector<wxString>{TipTitle});
    EXPECT_EQ(parent, GetTestApp().GetWindow());
    EXPECT_TRUE(closedByClick);
}

// A setting written twice in config.ini is reported at start in a box that
// comes up in the start step itself, above the window that has just appeared
// (a box shown by a later idle turn came up under it and blocked it unseen);
// the user's Return reaches it, and the start goes on to the news check.
TEST_F(FirstIdle, ASettingWrittenTwiceIsReportedAboveTheMainWindowThenTheStartGoesOn)
{
    // The stores are read again from their files, as at start.
    Cache().Write("LastNewsCheck", "2000-01-01T00:00:00");
    ASSERT_TRUE(Cache().Flush());
    ASSERT_TRUE(Config().Flush());
    std::ofstream(m_root / "config.ini", std::ios::app) << "[Probe]\nWrittenTwice=1\nWrittenTwice=2\n";

    // The program's own log target, which shows what was logged in a box.
    wxLogGui shown;
    wxLog* const previous = wxLog::SetActiveTarget(&shown);
    GetTestApp().InitStores();

    guitest::UserInput input;
    std::vector<wxString> titles;
    wxString reported;
    bool focusInBox = false, closedByReturn = false;
    guitest::WhenModal act([&](wxDialog* dialog) {
        titles.push_back(dialog->GetTitle());
        std::function<void(wxWindow*)> collect = [&](wxWindow* window) {
            if (auto* text = dynamic_cast<wxStaticText*>(window))
                reported += text->GetLabel() + "\n";
            for (wxWindow* child : window->GetChildren())
                collect(child);
        };
        collect(dialog);
        focusInBox = guitest::WaitForFocusIn(dialog);
        input.Key(WXK_RETURN);
        closedByReturn = guitest::WaitFor([dialog] { return !dialog->IsModal(); }, std::chrono::seconds(3));
    });
    GetTestApp().OnFirstIdle();
    const std::vector<wxString> inTheStep = titles;
    EXPECT_TRUE(guitest::WaitFor([] { return NewsChecker::GetRunningCount() == 0; }));
    guitest::Flush();
    wxLog::SetActiveTarget(previous);
    Config().DeleteGroup("Probe");
    EXPECT_TRUE(Config().Flush());

    ASSERT_EQ(inTheStep.size(), 1u) << "no report within the start step";
    EXPECT_TRUE(inTheStep[0].EndsWith("Warning")) << inTheStep[0];
    EXPECT_EQ(titles, inTheStep);
    EXPECT_NE(reported.Find("WrittenTwice"), wxNOT_FOUND) << reported;
    EXPECT_TRUE(focusInBox) << "the keyboard went to the window behind the box";
    EXPECT_TRUE(closedByReturn);
    EXPECT_EQ(m_news.GetRequests(), 1);
}

// A path on the command line that does not exist: the message, then the
// start page, never an empty window.
TEST_F(FirstIdle, AMissingPathOnTheCommandLineLeavesTheStartPage)
{
    DisasmWindow* window = GetTestApp().GetWindow();
    // The workspace area shown, as after a file was closed elsewhere.
    window->ShowWorkspaceArea();
    SetCommandLine({(m_root / "no-such-sample.exe").string()});
    std::vector<wxString> texts;
    const auto titles = RunFirstIdle([&](wxDialog* dialog) {
        if (auto* box = dynamic_cast<wxMessageDialogBase*>(dialog))
            texts.push_back(box->GetMessage());
        return int(wxID_OK);
    });
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_TRUE(texts[0].EndsWith("no-such-sample.exe does not exist")) << texts[0];
    EXPECT_TRUE(window->GetProjects().empty());
    ASSERT_NE(window->GetStartPage(), nullptr);
    EXPECT_TRUE(window->GetStartPage()->IsShown());
    EXPECT_FALSE(window->GetWorkspaceArea()->IsShown());
}

} // namespace

} // namespace firstidle_test
