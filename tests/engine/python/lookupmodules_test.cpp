// The Python side of the lookups, run in the embedded interpreter against
// the local lookup service of tests/support/lookupserver.py: the provider
// package and its JSON provider answer every way a service can fail (a
// status, never an exception), the similarity client and the sample download
// find what the server holds, and the API key appears in no answer, no
// message and nothing the interpreter printed.
#include "engine/core/environment.h"
#include "tests/support/buildpaths.h"

#include <gtest/gtest.h>
#include <pybind11/embed.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include <unistd.h>

namespace lookupmodules_test {

namespace py = pybind11;
namespace fs = std::filesystem;

namespace {

const char* const kKey = "SENTINEL-KEY-7f3a91c2e4d0";
const std::string kSample = "MZ\x90 a sample the service holds";

class LookupModulesTest : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        s_env = std::make_shared<zefra::AnalysisEnvironment>("", "", "", "", "", "");
        if (!Py_IsInitialized())
            s_env->GetPython()->Start({});
        Locks locks;
        py::list path = py::module_::import("sys").attr("path");
        path.attr("insert")(0, std::string(buildpaths::SourceDir()) + "/tests/support");
        path.attr("insert")(0, Data());
    }

    struct Locks {
        std::lock_guard<std::recursive_mutex> lock{s_env->GetPython()->GetPybindLock()};
        py::gil_scoped_acquire gil;
    };

    // What the interpreter prints (sys.stdout, sys.stderr and the log,
    // which writes to sys.stderr) while it lives; hold Locks.
    class CapturedOutput {
    public:
        CapturedOutput()
        {
            m_sys = py::module_::import("sys");
            m_stdout = m_sys.attr("stdout");
            m_stderr = m_sys.attr("stderr");
            m_buffer = py::module_::import("io").attr("StringIO")();
            m_sys.attr("stdout") = m_buffer;
            m_sys.attr("stderr") = m_buffer;
        }
        ~CapturedOutput()
        {
            m_sys.attr("stdout") = m_stdout;
            m_sys.attr("stderr") = m_stderr;
        }
        std::string Text() const { return m_buffer.attr("getvalue")().cast<std::string>(); }

    private:
        py::module_ m_sys;
        py::object m_stdout, m_stderr, m_buffer;
    };

    static std::string Data() { return std::string(buildpaths::SourceDir()) + "/data"; }

    static fs::path Temp(const std::string& name)
    {
        const fs::path folder =
            fs::temp_directory_path() / ("quorix-lookupmodules-" + std::to_string(getpid()) + "-" + name);
        fs::create_directories(folder);
        return folder;
    }

    static std::string Sha256(const std::string& bytes)
    {
        return py::module_::import("hashlib").attr("sha256")(py::bytes(bytes)).attr("hexdigest")().cast<std::string>();
    }

    // The samples of the server: kSample, with its detections and link.
    static py::dict Samples()
    {
        py::dict detection;
        detection["engine"] = "AV-One";
        detection["level"] = 200;
        detection["signature"] = "Trojan.Generic";
        py::dict sample;
        sample["detections"] = py::make_tuple(detection);
        sample["link"] = "https://intel.example/file/" + Sha256(kSample);
        sample["content"] = py::bytes(kSample);
        sample["name"] = "dropper.exe";
        py::dict samples;
        samples[py::str(Sha256(kSample))] = sample;
        return samples;
    }

    static py::dict Settings(const py::object& server, const std::string& key = kKey)
    {
        py::dict settings;
        settings["url"] = server.attr("url")();
        settings["api_key"] = key;
        return settings;
    }

    static py::dict Hashes(const std::string& sha256)
    {
        py::dict hashes;
        hashes["md5"] = "";
        hashes["sha1"] = "";
        hashes["sha256"] = sha256;
        hashes["size"] = kSample.size();
        hashes["name"] = "sample.bin";
        return hashes;
    }

    // The text of the Python exception `call` raises, empty when none.
    template <class Call>
    static std::string Raised(Call call)
    {
        try {
            call();
        } catch (const py::error_already_set& e) {
            return e.what();
        }
        return {};
    }

    static std::shared_ptr<zefra::AnalysisEnvironment> s_env;
};

std::shared_ptr<zefra::AnalysisEnvironment> LookupModulesTest::s_env;

#define EXPECT_NO_KEY(text) EXPECT_EQ(std::string(text).find(kKey), std::string::npos) << (text)

// Every way the JSON service answers, through the package's check: the
// detections of a known file, a file it does not know, its own failure, a
// server too slow for the timeout, an answer over the size limit, a
// redirect to a local file, and a certificate nobody trusts (refused while
// verifying; accepted once its authority is trusted through SSL_CERT_FILE,
// or with verification off). The key goes as a bearer token and comes back
// in no answer.
TEST_F(LookupModulesTest, JsonServiceCheckGivesAStatusForEachAnswer)
{
    const fs::path folder = Temp("tls");
    Locks locks;
    const CapturedOutput output;
    const py::module_ lookupserver = py::module_::import("lookupserver");
    const py::module_ intelligence = py::module_::import("intelligence");
    const py::tuple ca = lookupserver.attr("make_ca")(folder.string());
    const py::tuple certificate = py::make_tuple(ca[1], ca[2]);
    const py::object environ = py::module_::import("os").attr("environ");
    const std::string known = Sha256(kSample);

    struct Case {
        const char* what;
        const char* mode;
        bool tls;
        bool trustCa;
        bool verify;
        int timeout;
        std::string sha256;
        int status;
        const char* error; // a part of the error text
    };
    const Case cases[] = {
        {"detections", "ok", false, false, true, 5, known, 0, ""},
        {"unknown hash", "ok", false, false, true, 5, std::string(64, 'a'), 2, ""},
        {"server error", "error500", false, false, true, 5, known, 4, "the lookup service is out of order"},
        {"slow server", "slow", false, false, true, 1, known, 3, "in time"},
        {"huge answer", "huge", false, false, true, 5, known, 4, "larger than"},
        {"redirect to a file", "redirect_file", false, false, true, 5, known, 4, "refused a redirect to 'file:"},
        {"untrusted certificate", "ok", true, false, true, 5, known, 4, "TLS certificate verification failed"},
        {"trusted authority", "ok", true, true, true, 5, known, 0, ""},
        {"verification off", "ok", true, false, false, 5, known, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const py::object server = lookupserver.attr("LookupServer")(
            Samples(), py::arg("api_key") = kKey, py::arg("certificate") = c.tls ? py::object(certificate) : py::none(),
            py::arg("mode") = c.mode);
        if (c.trustCa)
            environ["SSL_CERT_FILE"] = ca[0];
        const py::dict answer = intelligence.attr("check")(Data(), "", "jsonservice", Hashes(c.sha256),
                                                           Settings(server), c.verify, c.timeout);
        environ.attr("pop")("SSL_CERT_FILE", py::none());
        server.attr("close")();

        EXPECT_EQ(answer["status"].cast<int>(), c.status);
        const std::string error = answer["error"].cast<std::string>();
        if (*c.error)
            EXPECT_NE(error.find(c.error), std::string::npos) << error;
        else
            EXPECT_EQ(error, "");
        EXPECT_NO_KEY(error);
        EXPECT_NO_KEY(py::repr(answer).cast<std::string>());
        if (c.status == 0) {
            using Detections = std::vector<std::tuple<std::string, int, std::string>>;
            EXPECT_EQ(answer["detections"].cast<Detections>(), (Detections{{"AV-One", 200, "Trojan.Generic"}}));
            EXPECT_EQ(answer["link"].cast<std::string>(), "https://intel.example/file/" + known);
            const py::list requests = server.attr("requests");
            ASSERT_GT(py::len(requests), 0u);
            EXPECT_EQ(requests[0].cast<py::tuple>()[0].cast<std::string>(), "/v1/files/" + known);
            EXPECT_EQ(requests[0].cast<py::tuple>()[1].attr("get")("Authorization").cast<std::string>(),
                      std::string("Bearer ") + kKey);
        }
    }

    // No address: the service is not asked. A wrong key is the service's
    // refusal, and that key is a secret too.
    py::dict unset;
    EXPECT_EQ(intelligence.attr("check")(Data(), "", "jsonservice", Hashes(known), unset, true, 5)["status"].cast<int>(),
              1);
    const py::object server = lookupserver.attr("LookupServer")(Samples(), py::arg("api_key") = "the right key");
    const py::dict refused =
        intelligence.attr("check")(Data(), "", "jsonservice", Hashes(known), Settings(server), true, 5);
    server.attr("close")();
    EXPECT_EQ(refused["status"].cast<int>(), 4);
    EXPECT_NE(refused["error"].cast<std::string>().find("401"), std::string::npos);
    EXPECT_NO_KEY(refused["error"].cast<std::string>());

    const std::string printed = output.Text();
    EXPECT_NE(printed.find("TLS certificate verification is off for 127.0.0.1"), std::string::npos) << printed;
    EXPECT_NO_KEY(printed);
    fs::remove_all(folder);
}

// Fetches directly: only http(s) URLs, five redirects at most (every one
// counts, also one back to an address seen before), and a secret written in
// the URL is redacted from the message of a failure.
TEST_F(LookupModulesTest, FetchKeepsToHttpAndRedactsTheUrl)
{
    Locks locks;
    const py::module_ netfetch = py::module_::import("netfetch");
    const py::module_ lookupserver = py::module_::import("lookupserver");
    for (const char* url : {"file:///etc/passwd", "ftp://127.0.0.1/x", "http:///no-host"}) {
        SCOPED_TRACE(url);
        const std::string raised = Raised([&] { netfetch.attr("fetch")(url); });
        EXPECT_NE(raised.find("FetchError"), std::string::npos) << raised;
    }
    py::dict chain;
    chain["netfetch"] = netfetch;
    chain["localservers"] = py::module_::import("localservers");
    py::exec(R"(
redirect = localservers.redirect
routes = {"/r%d" % i: redirect("/r%d" % (i + 1)) for i in range(6)}
routes["/r5"] = localservers.body(b"after five")
routes["/r6"] = localservers.body(b"after six")
routes["/loop"] = redirect("/loop")
server = localservers.Server(routes)
def outcome(path):
    try:
        return netfetch.fetch(server.url(path))[2].decode()
    except netfetch.FetchError as e:
        return "%s: %s" % (e.kind, e)
five = outcome("/r0")
routes["/r5"] = redirect("/r6")
six = outcome("/r0")
loop = outcome("/loop")
server.close()
)",
             chain);
    EXPECT_EQ(chain["five"].cast<std::string>(), "after five");
    EXPECT_EQ(chain["six"].cast<std::string>(), "redirect: more than 5 redirects");
    EXPECT_EQ(chain["loop"].cast<std::string>(), "redirect: more than 5 redirects");

    const py::object server = lookupserver.attr("LookupServer")(Samples(), py::arg("mode") = "error500");
    py::dict scope;
    scope["netfetch"] = netfetch;
    scope["url"] = server.attr("url")(std::string("/v1/files/x?key=") + kKey);
    scope["key"] = kKey;
    py::exec(R"(
try:
    netfetch.fetch(url, secrets=(key,))
    failure = None
except netfetch.FetchError as e:
    failure = (e.kind, e.status, str(e))
)",
             scope);
    server.attr("close")();
    ASSERT_FALSE(scope["failure"].is_none());
    const py::tuple failure = scope["failure"];
    EXPECT_EQ(failure[0].cast<std::string>(), "http");
    EXPECT_EQ(failure[1].cast<int>(), 500);
    const std::string text = failure[2].cast<std::string>();
    EXPECT_NE(text.find("key=***"), std::string::npos) << text;
    EXPECT_NE(text.find("the lookup service is out of order"), std::string::npos) << text;
    EXPECT_NO_KEY(text);
}

// Provider files: a user file replaces the data file of its name, files
// starting with "_" are no providers, a file that fails to load or lacks
// what a provider defines is left out and reported with its line, and
// nothing is written beside them. A provider that raises with its key in
// the text fails without showing it.
TEST_F(LookupModulesTest, ProvidersLoadFromBothFoldersAndFailWithoutSecrets)
{
    const fs::path user = Temp("user");
    const fs::path folder = user / "intelligence";
    fs::create_directories(folder);
    std::ofstream(folder / "jsonservice.py") << "NAME = 'jsonservice'\n"
                                                "SETTINGS = [('api_key', '', 'key')]\n"
                                                "def check(hashes, settings, ssl_verify, timeout):\n"
                                                "    raise ValueError('refused ' + settings['api_key'])\n";
    std::ofstream(folder / "broken.py") << "NAME = 'broken'\n\ndef check(:\n";
    std::ofstream(folder / "nocheck.py") << "NAME = 'nocheck'\nSETTINGS = []\n";
    std::ofstream(folder / "_helper.py") << "raise RuntimeError('a helper is no provider')\n";

    Locks locks;
    const CapturedOutput output;
    const py::module_ intelligence = py::module_::import("intelligence");
    const auto services = intelligence.attr("list_services")(Data(), user.string())
                              .cast<std::vector<std::pair<std::string, py::object>>>();
    ASSERT_EQ(services.size(), 1u);
    EXPECT_EQ(services[0].first, "jsonservice");
    EXPECT_EQ(py::len(services[0].second), 1u) << "the user's file, with its one setting";

    const auto errors = intelligence.attr("errors")().cast<std::vector<std::string>>();
    std::string all;
    for (const std::string& error : errors)
        all += error + "\n";
    EXPECT_NE(all.find((folder / "broken.py").string() + ":3: SyntaxError"), std::string::npos) << all;
    EXPECT_NE(all.find((folder / "nocheck.py").string() + ":1: "), std::string::npos) << all;
    EXPECT_EQ(all.find("_helper"), std::string::npos) << all;

    py::dict settings;
    settings["api_key"] = kKey;
    const py::dict answer =
        intelligence.attr("check")(Data(), user.string(), "jsonservice", Hashes(Sha256(kSample)), settings, true, 5);
    EXPECT_EQ(answer["status"].cast<int>(), 4);
    EXPECT_EQ(answer["error"].cast<std::string>(), "ValueError: refused ***");
    EXPECT_EQ(intelligence.attr("check")(Data(), "", "nothing such", Hashes(""), settings, true, 5)["status"].cast<int>(),
              4);
    const std::string missing = Raised([&] {
        intelligence.attr("similarity")(Data(), user.string(), "jsonservice", py::list(), settings, true, 5);
    });
    EXPECT_NE(missing.find("jsonservice offers no similarity lookup"), std::string::npos) << missing;

    EXPECT_FALSE(fs::exists(folder / "__pycache__"));
    const fs::path cache = fs::path(Data()) / "intelligence" / "__pycache__";
    if (fs::exists(cache)) {
        for (const auto& entry : fs::directory_iterator(cache))
            EXPECT_NE(entry.path().filename().string().rfind("jsonservice.", 0), 0u) << entry.path();
    }
    EXPECT_NO_KEY(output.Text());
    fs::remove_all(user);
}

// Similarity and corpus search through the JSON provider, the similarity
// service's own client, and the checkers of the provider button: the items
// go to the server with the threshold, the hits come back on the items'
// addresses. A service that cannot be reached is a clear error.
TEST_F(LookupModulesTest, SimilarityAndSearchReachTheService)
{
    Locks locks;
    const CapturedOutput output;
    const py::module_ lookupserver = py::module_::import("lookupserver");
    const py::module_ intelligence = py::module_::import("intelligence");
    py::dict similar;
    similar["tlsh:T1ABCDEF"] = py::make_tuple(150, 87.5, "Backdoor.Family");
    similar["exact:00ff"] = py::make_tuple(2, 100.0, "zlib inflate");
    py::dict families;
    families["Family"] = 87.5;
    const py::object server = lookupserver.attr("LookupServer")(
        Samples(), py::arg("api_key") = kKey, py::arg("similar") = similar, py::arg("families") = families,
        py::arg("corpus_files") = py::make_tuple(py::make_tuple("https://intel.example/s/1", "zoo")));

    py::list items;
    const std::tuple<int, int, const char*, const char*> sent[] = {
        {0x401000, 0, "tlsh:T1ABCDEF", "main"}, {0x402000, 0, "exact:00ff", "inflate"}, {0x403000, 1, "exact:1234", "hi"}};
    for (const auto& [address, kind, hash, label] : sent) {
        py::dict item;
        item["address"] = address;
        item["kind"] = kind;
        item["hash"] = hash;
        item["label"] = label;
        items.append(item);
    }
    using Hit = std::tuple<int, int, double, std::string>;
    const std::vector<Hit> expected = {{0x401000, 150, 87.5, "Backdoor.Family"}, {0x402000, 2, 100.0, "zlib inflate"}};
    const auto hits = [](const py::dict& answer) {
        std::vector<Hit> out;
        for (const py::handle hit : answer["hits"].cast<py::list>())
            out.emplace_back(hit["address"].cast<int>(), hit["level"].cast<int>(), hit["score"].cast<double>(),
                             hit["identification"].cast<std::string>());
        return out;
    };

    py::dict settings = Settings(server);
    settings["threshold"] = 80;
    const py::dict answer = intelligence.attr("similarity")(Data(), "", "jsonservice", items, settings, true, 5);
    EXPECT_EQ(hits(answer), expected);
    using Families = std::map<std::string, double>;
    EXPECT_EQ(answer["families"].cast<Families>(), (Families{{"Family", 87.5}}));
    const py::tuple posted = server.attr("posted").cast<py::list>()[0];
    EXPECT_EQ(posted[0].cast<std::string>(), "/v1/similarity");
    EXPECT_EQ(posted[1]["threshold"].cast<int>(), 80);
    EXPECT_EQ(py::len(posted[1]["items"]), 3u);

    py::dict query;
    query["sha256"] = Sha256(kSample);
    query["rule_source"] = "rule r { condition: true }";
    query["rule"] = "r";
    using Files = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(intelligence.attr("search")(Data(), "", "jsonservice", query, settings, true, 5).cast<Files>(),
              (Files{{"https://intel.example/s/1", "zoo"}}));

    const py::module_ client = py::module_::import("tilmarex_client");
    EXPECT_EQ(hits(client.attr("lookup")(server.attr("url")(), items, 101, true, 5)), expected);
    const py::list allPosted = server.attr("posted");
    const py::tuple lookup = allPosted[py::len(allPosted) - 1];
    EXPECT_EQ(lookup[0].cast<std::string>(), "/lookup");
    EXPECT_EQ(lookup[1]["threshold"].cast<int>(), 101);

    const py::module_ checkers = py::module_::import("intelligence_check");
    const py::list online = checkers.attr("get_checkers")(Data(), "", true, "tilmarex");
    ASSERT_EQ(py::len(online), 1u);
    EXPECT_EQ(online[0].attr("name").cast<std::string>(), "jsonservice");
    EXPECT_TRUE(py::hasattr(online[0].attr("module"), "similarity_lookup"));
    EXPECT_EQ(py::len(checkers.attr("get_checkers")(Data(), "", false, "tilmarex")), 0u);

    const std::string url = server.attr("url")().cast<std::string>();
    server.attr("close")();
    const std::string gone = Raised([&] { client.attr("lookup")(url, items, 101, true, 2); });
    EXPECT_NE(gone.find("RuntimeError: the similarity service failed: cannot reach"), std::string::npos) << gone;
    const std::string failed =
        Raised([&] { intelligence.attr("similarity")(Data(), "", "jsonservice", items, settings, true, 2); });
    EXPECT_NE(failed.find("RuntimeError: jsonservice: cannot reach"), std::string::npos) << failed;
    EXPECT_NO_KEY(failed);
    EXPECT_NO_KEY(output.Text());
}

// A sample by local path, by URL and by hash through the JSON provider
// (with its key); what is neither, what no service holds, and what no
// service can fetch (none enabled, or none with an address) get their
// messages, none of which shows the key.
TEST_F(LookupModulesTest, DownloadFindsASampleByPathUrlOrHash)
{
    const fs::path folder = Temp("download");
    const std::string local = (folder / "local.bin").string();
    std::ofstream(local, std::ios::binary) << "local bytes";

    Locks locks;
    const CapturedOutput output;
    const py::module_ lookupserver = py::module_::import("lookupserver");
    const py::module_ download = py::module_::import("download");
    const py::object server = lookupserver.attr("LookupServer")(Samples(), py::arg("api_key") = kKey);
    const auto providers = [&](bool enable, const std::string& key) {
        py::dict entry = Settings(server, key);
        entry["enable"] = enable;
        entry["ssl_verify"] = true;
        py::dict all;
        all["jsonservice"] = entry;
        return all;
    };
    using Answer = std::tuple<std::string, std::string, std::string>;
    const auto fetch = [&](const std::string& text, const py::dict& with) {
        const py::tuple answer = download.attr("download")(text, with);
        Answer out{answer[0].cast<std::string>(), answer[1].cast<std::string>(), answer[2].cast<std::string>()};
        EXPECT_NO_KEY(std::get<2>(out));
        return out;
    };
    const py::dict enabled = providers(true, kKey);
    const std::string sha256 = Sha256(kSample);
    const std::string unknown(64, 'b');
    const std::string garbage = "Not a local path, an http(s) url or an md5/sha1/sha256 hash: ";
    const std::string noService = "No intelligence service that downloads samples is set up: enable one and set "
                                  "its address in Preferences, Intelligence";
    py::dict unset = providers(true, kKey);
    unset["jsonservice"]["url"] = "";

    struct Case {
        std::string text;
        py::dict providers;
        Answer expected;
    };
    const Case cases[] = {
        {"  " + local + "\n", enabled, {"local bytes", "local.bin", ""}},
        {folder.string(), enabled, {"", "", folder.string() + " is not a regular file"}},
        {server.attr("url")("/v1/files/" + sha256 + "/content").cast<std::string>(), enabled,
         {"", "", server.attr("url")("/v1/files/" + sha256 + "/content").cast<std::string>() +
                      " answered HTTP 401 Unauthorized: a valid API key is needed"}},
        {sha256, enabled, {kSample, "dropper.exe", ""}},
        {py::str(sha256).attr("upper")().cast<std::string>(), enabled, {kSample, "dropper.exe", ""}},
        {unknown, enabled, {"", "", "Sample " + unknown + " was not found"}},
        {unknown, providers(false, kKey), {"", "", noService}},
        // Enabled without an address: nothing could have been asked.
        {unknown, unset, {"", "", noService}},
        {"", enabled, {"", "", garbage}},
        {"   ", enabled, {"", "", garbage}},
        {"not a sample", enabled, {"", "", garbage + "not a sample"}},
        {std::string(63, 'c'), enabled, {"", "", garbage + std::string(63, 'c')}},
        {"ftp://127.0.0.1/x", enabled, {"", "", garbage + "ftp://127.0.0.1/x"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(fetch(c.text, c.providers), c.expected);
    }

    // A plain URL the server answers (its file name from the path), and a
    // service that refuses the key: not found, with the service's reason.
    const py::module_ localservers = py::module_::import("localservers");
    py::dict routes;
    routes["/dir/payload.bin"] = localservers.attr("body")(py::bytes("payload bytes"));
    const py::object files = localservers.attr("Server")(routes);
    EXPECT_EQ(fetch(files.attr("url")("/dir/payload.bin").cast<std::string>(), enabled),
              (Answer{"payload bytes", "payload.bin", ""}));
    files.attr("close")();
    const Answer refused = fetch(unknown, providers(true, std::string("wrong-") + kKey));
    EXPECT_EQ(std::get<2>(refused).rfind("Sample " + unknown + " was not found\njsonservice: ", 0), 0u)
        << std::get<2>(refused);
    EXPECT_NE(std::get<2>(refused).find("401"), std::string::npos);
    server.attr("close")();

    EXPECT_NO_KEY(output.Text());
    fs::remove_all(folder);
}

// Credentials go only to the origin they were set for: a redirect to
// another port of the same host carries neither the Authorization header
// nor any other header holding the key, while a redirect within the origin
// keeps them. The same holds for the bounded fetch of the data scripts.
TEST_F(LookupModulesTest, CredentialsNeverFollowARedirectToAnotherOrigin)
{
    Locks locks;
    py::dict scope;
    scope["netfetch"] = py::module_::import("netfetch");
    scope["fetch"] = py::module_::import("scripts.utils.fetch");
    scope["localservers"] = py::module_::import("localservers");
    scope["key"] = kKey;
    py::exec(R"(
redirect = localservers.redirect
other = localservers.Server({"/land": localservers.body(b"landed")})
routes = {"/away": redirect(other.url("/land")), "/home": redirect("/stay"), "/stay": localservers.body(b"stayed"),
          "/back": redirect(other.url("/land"))}
server = localservers.Server(routes)
headers = {"Authorization": "Bearer " + key, "X-Api-Key": key, "X-Note": "token=" + key, "Accept": "text/plain"}
away = netfetch.fetch(server.url("/away"), headers=headers, secrets=(key,))[2]
home = netfetch.fetch(server.url("/home"), headers=headers, secrets=(key,))[2]
landed = [dict(h) for path, h in other.requests]
stayed = [dict(h) for path, h in server.requests if path == "/stay"]
other.requests.clear()
script = fetch.fetch(server.url("/back"), ("http",), 1 << 20, 10, "Quorix")
script_landed = [dict(h) for path, h in other.requests]
server.close()
other.close()
)",
             scope);
    EXPECT_EQ(scope["away"].cast<std::string>(), "landed");
    EXPECT_EQ(scope["home"].cast<std::string>(), "stayed");
    const auto lowerKeys = [](const py::handle& headers) {
        std::vector<std::string> names;
        for (const auto& item : headers.cast<py::dict>())
            names.push_back(py::str(item.first).attr("lower")().cast<std::string>());
        return names;
    };
    const py::list landed = scope["landed"];
    ASSERT_EQ(py::len(landed), 1u);
    EXPECT_NO_KEY(py::repr(landed).cast<std::string>());
    const std::vector<std::string> names = lowerKeys(landed[0]);
    EXPECT_EQ(std::count(names.begin(), names.end(), "authorization"), 0);
    EXPECT_EQ(std::count(names.begin(), names.end(), "accept"), 1) << "other headers still go";
    const py::list stayed = scope["stayed"];
    ASSERT_EQ(py::len(stayed), 1u);
    EXPECT_EQ(stayed[0].attr("get")("Authorization").cast<std::string>(), std::string("Bearer ") + kKey);
    EXPECT_EQ(scope["script"].cast<std::string>(), "landed");
    EXPECT_NO_KEY(py::repr(scope["script_landed"]).cast<std::string>());
}

// A server that sends a byte now and then keeps no request past its
// deadline (the timeout, or the end of a bounded block), a stop function
// cancels a request at once, and a download stops at its size limit while
// the bytes arrive, with no length announced, having read little more.
TEST_F(LookupModulesTest, RequestsEndAtTheirDeadlineTheirStopAndTheirSizeLimit)
{
    Locks locks;
    py::dict scope;
    scope["netfetch"] = py::module_::import("netfetch");
    scope["download"] = py::module_::import("download");
    scope["localservers"] = py::module_::import("localservers");
    py::exec(R"(
import threading, time
sent = [0]
counted_endless = localservers.endless(sent)
server = localservers.Server({"/drip": localservers.drip(200, 0.3), "/endless": counted_endless})
def timed(call):
    start = time.monotonic()
    try:
        call()
        kind = "none"
    except netfetch.FetchError as e:
        kind = e.kind
    return kind, time.monotonic() - start
deadline = timed(lambda: netfetch.fetch(server.url("/drip"), timeout=2))
def in_block():
    with netfetch.bounded(deadline=1.5):
        netfetch.fetch(server.url("/drip"), timeout=30)
block = timed(in_block)
flag = threading.Event()
def cancelled():
    threading.Timer(0.5, flag.set).start()
    with netfetch.bounded(should_stop=flag.is_set):
        netfetch.fetch(server.url("/drip"), timeout=30)
cancel = timed(cancelled)
flag.clear()
threading.Timer(0.5, flag.set).start()
start = time.monotonic()
stopped = download.download(server.url("/drip"), {}, None, "", None, flag.is_set)
stopped_took = time.monotonic() - start
start = time.monotonic()
large = download.download(server.url("/endless"), {}, max_bytes=1 << 20)
large_took = time.monotonic() - start
time.sleep(0.2)
large_sent = sent[0]
server.close()
)",
             scope);
    const auto outcome = [&](const char* name) {
        const py::tuple t = scope[name];
        return std::make_pair(t[0].cast<std::string>(), t[1].cast<double>());
    };
    const auto [deadlineKind, deadlineTook] = outcome("deadline");
    EXPECT_EQ(deadlineKind, "timeout");
    EXPECT_LT(deadlineTook, 5.0);
    const auto [blockKind, blockTook] = outcome("block");
    EXPECT_EQ(blockKind, "timeout");
    EXPECT_LT(blockTook, 4.0);
    const auto [cancelKind, cancelTook] = outcome("cancel");
    EXPECT_EQ(cancelKind, "cancelled");
    EXPECT_LT(cancelTook, 2.0);

    const py::tuple stopped = scope["stopped"];
    EXPECT_EQ(stopped[2].cast<std::string>(), "The download was cancelled");
    EXPECT_LT(scope["stopped_took"].cast<double>(), 2.0);
    const py::tuple large = scope["large"];
    EXPECT_EQ(py::len(large[0]), 0u);
    EXPECT_NE(large[2].cast<std::string>().find("larger than 1048576 bytes"), std::string::npos)
        << large[2].cast<std::string>();
    EXPECT_LT(scope["large_took"].cast<double>(), 10.0);
    EXPECT_LT(scope["large_sent"].cast<long long>(), 64ll << 20);
}

} // namespace

} // namespace lookupmodules_test
