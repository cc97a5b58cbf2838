// The news check: the document built from a news file (the file's own text
// shown as written), and the check itself against small servers on
// 127.0.0.1 started by the test: HTTPS with a certificate made for the
// test, no request to an untrusted or plain server, none at all with
// online tools switched off, and a User-Agent with the name and version.
#include "engine/core/environment.h"
#include "gui/app/configstore.h"
#include "gui/app/newscheck.h"
#include "gui/app/pymodule.h"
#include "gui/markup/bmleditor.h"
#include "gui/markup/wikidialog.h"
#include "tests/support/guitest.h"
#include "tests/support/httpserver.h"
#include "tests/support/newsserver.h"
#include "tests/support/testapp.h"

#include <gtest/gtest.h>
#include <pybind11/pybind11.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include <unistd.h>

namespace newscheck_test {

namespace {

namespace fs = std::filesystem;
namespace py = pybind11;
using guitest::NewsServer;

wxDateTime Day(int year, wxDateTime::Month month, int day)
{
    return wxDateTime(wxDateTime::wxDateTime_t(day), month, year);
}

TEST(NewsDocument, MarksNewReleasesAndShowsTheTextAsWritten)
{
    const std::string body = "[2024-04-02] Quorix 1.2\n"
                             "New [b]graph[/b] view\n"
                             "[2024-02-10] Quorix 1.1\n"
                             "Old [b]fix[/b]\n";
    const auto news = BuildNewsDocument(body, Day(2024, wxDateTime::Mar, 1));
    ASSERT_TRUE(news);
    EXPECT_EQ(FormatNewsDate(news->newest), "2024-04-02");
    EXPECT_EQ(news->text,
              "\n[block1]A new version of QUORIX is available ![/block1]\n\n"
              "Install it with your system's package manager.\n\n\n"
              "[block2]CHANGELOG:[/block2]\n\n"
              "[block1]\\[2024-04-02][/block1] [color2]QUORIX 1.2[/color2]\n"
              "New \\[b]graph\\[/b] view\n"
              "[dim]-------------------------------------------- OLDER RELEASES "
              "--------------------------------------------\n\n"
              "\\[2024-02-10] Quorix 1.1\nOld \\[b]fix\\[/b]\n[/dim]");
}

TEST(NewsDocument, EdgeCases)
{
    const wxDateTime build = Day(2024, wxDateTime::Mar, 1);
    // No release line: only the changelog heading and the text.
    auto news = BuildNewsDocument("nothing to see\n", build);
    ASSERT_TRUE(news);
    EXPECT_EQ(news->text, "[block2]CHANGELOG:[/block2]\n\nnothing to see\n");
    EXPECT_LE(news->newest, build);

    // Month 13 is no date: the line stays and is no release.
    news = BuildNewsDocument("[2024-13-02] Broken\n", build);
    ASSERT_TRUE(news);
    EXPECT_NE(news->text.Find("[2024-13-02] Broken"), wxNOT_FOUND);
    EXPECT_LE(news->newest, build);

    // Two identical new lines are both replaced.
    news = BuildNewsDocument("[2025-01-01] X\n[2025-01-01] X\n", build);
    ASSERT_TRUE(news);
    EXPECT_EQ(news->text.Replace("[block1]\\[2025-01-01][/block1] [color2]X[/color2]", ""), 2u);

    // Text that is not UTF-8 is no news file.
    EXPECT_FALSE(BuildNewsDocument(std::string("[2025-01-01] \xff\xfe\n"), build));
}

TEST(NewsDocument, OneCheckADay)
{
    const wxDateTime now = Day(2024, wxDateTime::Jun, 10);
    EXPECT_FALSE(IsNewsCheckDue(FormatNewsCheckTime(now - wxTimeSpan::Hours(23)), now));
    EXPECT_TRUE(IsNewsCheckDue(FormatNewsCheckTime(now - wxTimeSpan::Hours(25)), now));
    EXPECT_FALSE(IsNewsCheckDue(FormatNewsCheckTime(now + wxTimeSpan::Hours(1)), now)) << "future";
    EXPECT_TRUE(IsNewsCheckDue("yesterday", now));
    EXPECT_EQ(GetKnownNewsDate("2000-01-01", now), now) << "never before the build";
    EXPECT_EQ(GetKnownNewsDate("junk", now), now);
    EXPECT_EQ(GetKnownNewsDate("2030-05-06", now), Day(2030, wxDateTime::May, 6));

    wxString host;
    unsigned short port = 0;
    EXPECT_TRUE(ParseNewsServer("127.0.0.1:8080", &host, &port));
    EXPECT_EQ(host, "127.0.0.1");
    EXPECT_EQ(port, 8080);
    EXPECT_TRUE(ParseNewsServer("news.example.org", &host, &port));
    EXPECT_EQ(port, 443);
    EXPECT_FALSE(ParseNewsServer("host:99999", &host, &port));
    EXPECT_FALSE(ParseNewsServer("a b", &host, &port));
}

class NewsCheck : public testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        s_trusted = NewsServer::TrustIn(Folder().string());
    }
    static void TearDownTestSuite() { fs::remove_all(Folder()); }
    void SetUp() override
    {
        Cache().Write("LastNewsCheck", "2000-01-01T00:00:00");
        Cache().Write("LastNewsKnown", "2000-01-01");
        // The servers' certificate is the one trusted store (OpenSSL reads
        // SSL_CERT_FILE when a connection's context is made).
        setenv("SSL_CERT_FILE", s_trusted.c_str(), 1);
    }
    void TearDown() override
    {
        unsetenv("SSL_CERT_FILE");
        Cache().DeleteEntry("LastNewsCheck");
        Cache().DeleteEntry("LastNewsKnown");
        GetTestApp().GetConfig()->DeleteEntry("News/Server");
        GetTestApp().GetConfig()->DeleteEntry("Analysis/OnlineTools");
    }
    static fs::path Folder() { return fs::temp_directory_path() / ("quorix-news-" + std::to_string(getpid())); }
    static ConfigStore& Cache() { return *GetTestApp().GetCache(); }
    static void UseServer(int port)
    {
        GetTestApp().GetConfig()->Write("News/Server", wxString::Format("127.0.0.1:%d", port));
    }
    // Starts a check and waits until its thread is gone and what it handed
    // over has been processed.
    static void Check()
    {
        ASSERT_TRUE(StartNewsCheck(&GetTestApp()));
        ASSERT_TRUE(guitest::WaitFor([] { return NewsChecker::GetRunningCount() == 0; }, std::chrono::seconds(30)));
        guitest::Flush();
    }

    static inline std::string s_trusted;
};

// Over HTTPS, asking with the program's name and version only; the file's
// own tags show as written.
TEST_F(NewsCheck, ShowsANewReleaseOnceADay)
{
    NewsServer server("[2999-01-01] Quorix 9.0 [b]bold[/b]\nEverything [color2]new[/color2] in C:\\[x]\n"
                      "[2001-01-01] Quorix 0.1\nFirst\n");
    UseServer(server.GetPort());
    wxString title, text;
    guitest::ModalAnswerer answers([&](wxDialog* dialog) {
        title = dialog->GetTitle();
        if (auto* wiki = dynamic_cast<WikiDialog*>(dialog))
            text = wiki->GetEditor()->GetText();
        return int(wxID_OK);
    });
    Check();
    EXPECT_EQ(server.GetRequests(), 1);
    EXPECT_EQ(server.GetLastHeaders()["User-Agent"], "Quorix/0.9.15");
    EXPECT_EQ(answers.GetDialogCount(), 1);
    EXPECT_EQ(title, "Version history");
    EXPECT_NE(text.Find("A new version of QUORIX is available !"), wxNOT_FOUND);
    EXPECT_NE(text.Find("QUORIX 9.0 [B]BOLD[/B]"), wxNOT_FOUND) << text;
    EXPECT_NE(text.Find("Everything [color2]new[/color2] in C:\\[x]"), wxNOT_FOUND) << text;
    EXPECT_EQ(Cache().Read("LastNewsKnown", ""), "2999-01-01");
    EXPECT_FALSE(IsNewsCheckDue(Cache().Read("LastNewsCheck", ""), wxDateTime::Now()));

    // Within the day: no request at all.
    Check();
    EXPECT_EQ(server.GetRequests(), 1);
    EXPECT_EQ(answers.GetDialogCount(), 1);
}

// A certificate nobody trusts ends the check before the request; a server
// that speaks plain HTTP gets no request either.
TEST_F(NewsCheck, OnlyAVerifiedServerIsAsked)
{
    unsetenv("SSL_CERT_FILE");
    guitest::ModalAnswerer answers(wxID_OK);
    {
        NewsServer untrusted("[2999-01-01] Quorix 9.0\n");
        UseServer(untrusted.GetPort());
        Check();
        EXPECT_EQ(untrusted.GetRequests(), 0);
    }
    setenv("SSL_CERT_FILE", s_trusted.c_str(), 1);
    {
        NewsServer plain("[2999-01-01] Quorix 9.0\n", 200, false);
        UseServer(plain.GetPort());
        Check();
        EXPECT_EQ(plain.GetRequests(), 0);
    }
    EXPECT_EQ(answers.GetDialogCount(), 0);
    EXPECT_EQ(Cache().Read("LastNewsCheck", ""), "2000-01-01T00:00:00") << "retried next time";
}

// With online tools switched off no check starts and nothing connects.
TEST_F(NewsCheck, SwitchedOffMakesNoConnection)
{
    guitest::HttpServer server("[2999-01-01] Quorix 9.0\n");
    UseServer(server.GetPort());
    GetTestApp().GetConfig()->Write("Analysis/OnlineTools", false);
    guitest::ModalAnswerer answers(wxID_OK);
    EXPECT_FALSE(StartNewsCheck(&GetTestApp()));
    ASSERT_TRUE(guitest::WaitFor([] { return NewsChecker::GetRunningCount() == 0; }, std::chrono::seconds(30)));
    guitest::Flush();
    EXPECT_EQ(server.GetRequests(), 0);
    EXPECT_EQ(answers.GetDialogCount(), 0);
}

TEST_F(NewsCheck, KnownNewsShowsNothingButCountsAsACheck)
{
    NewsServer server("[2999-01-01] Quorix 9.0\n");
    UseServer(server.GetPort());
    Cache().Write("LastNewsKnown", "2999-01-01");
    guitest::ModalAnswerer answers(wxID_OK);
    Check();
    EXPECT_EQ(server.GetRequests(), 1);
    EXPECT_EQ(answers.GetDialogCount(), 0);
    EXPECT_NE(Cache().Read("LastNewsCheck", ""), "2000-01-01T00:00:00");
}

TEST_F(NewsCheck, FailuresAreQuietAndRetriedNextTime)
{
    guitest::ModalAnswerer answers(wxID_OK);
    int port = 0;
    {
        guitest::HttpServer gone("");
        port = gone.GetPort();
    }
    UseServer(port); // nobody listens there any more
    Check();
    {
        NewsServer missing("not here", 404);
        UseServer(missing.GetPort());
        Check();
        EXPECT_EQ(missing.GetRequests(), 1);
    }
    EXPECT_EQ(answers.GetDialogCount(), 0);
    EXPECT_EQ(Cache().Read("LastNewsCheck", ""), "2000-01-01T00:00:00");
    EXPECT_EQ(Cache().Read("LastNewsKnown", ""), "2000-01-01");
}

} // namespace

} // namespace newscheck_test
