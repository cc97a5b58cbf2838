// The intelligence lookup ('INTL') over the shipped "intelligence" package:
// the services it lists, and the answers of the JSON service of a local
// lookup server (tests/support/lookupserver.py) and of providers written to
// the user data folder.
#include "engine/lookup/lookup.h"
#include "lookuptest.h"

#include "engine/zefra.h"
#include "tests/support/buildpaths.h"

#include <gtest/gtest.h>

namespace intelligence_test {

namespace {

using namespace lookuptest;
using zefra::IntelligenceService;
using zefra::IntelligenceValue;

// The text holds no zero byte, so its conversions to std::string keep all of it. The analysed file
// and the digest AddSample files its entry under both come from this constant, which is why the
// server recognises the sample.
constexpr const char* kSample = "MZ intelligence lookup test sample\x01\x02\x03";
// An API key that must never show in a result or in the log.
constexpr const char* kSentinelKey = "SENTINEL-d41d8cd98f00b204";

// A provider that reports its settings back as a detection (the secret
// excepted) and fails, its key in the text, when told to.
constexpr const char* kEchoProvider = R"(NAME = "echoservice"
SETTINGS = [
    ("depth", 3, "How deep"),
    ("strict", True, "Strict matching"),
    ("label", "none", "A label"),
    ("secret_token", "", "A token"),
]


def check(hashes, settings, ssl_verify, timeout):
    if settings["label"] == "fail":
        raise RuntimeError("the service refused token " + settings["secret_token"])
    signature = "%r %r %r %s %s %r %d" % (settings["depth"], settings["strict"], settings["label"],
                                         hashes["name"], hashes["sha256"], ssl_verify, timeout)
    return {"status": 0, "error": "", "detections": [("echo", 300, signature)], "link": "about:" + hashes["md5"]}
)";

// Each test gets its own root folder and environment, while the Python interpreter is shared by
// the whole process and is not stopped here. A Server keeps a plain pointer to the environment, so
// it must be a local of the test body, which is destroyed before m_env.
class IntelligenceTest : public testing::Test {
protected:
    // Does nothing when another suite in the same process has already started the interpreter.
    static void SetUpTestSuite() { StartPython(); }
    static void TearDownTestSuite() { RemoveSuiteFolder("intelligence"); }

    void SetUp() override
    {
        // TestFolder takes its name from the running test and empties the folder first, so
        // providers written by another test or an earlier run cannot appear in this one's listing.
        m_root = TestFolder("intelligence");
        // The user folder does not exist yet; Write creates it when a test adds a provider. That
        // happens after the environment is made, so these tests depend on providers being looked
        // for at the time of the listing or check.
        m_env = std::make_shared<zefra::AnalysisEnvironment>("", fs::path(buildpaths::SourceDir()) / "data",
                                                             m_root / "user", "", "", "");
    }

    std::shared_ptr<zefra::Analysis> NewAnalysis()
    {
        const std::string bytes = kSample;
        return m_env->NewAnalysis(std::make_shared<zefra::FileBuffer>(
            std::vector<std::uint8_t>(bytes.begin(), bytes.end()), L"sample.exe", L""));
    }

    // Runs a check of the services; answers the component.
    std::shared_ptr<const zefra::Intelligence> Check(zefra::Analysis& analysis,
                                                     const std::vector<IntelligenceService>& services,
                                                     bool sslVerify = true, int timeout = 10)
    {
        // The services and the check have to be set before Run, which does the computing. The cast
        // gives null when the run left no component of this type under the tag, so callers assert
        // the pointer before using it.
        analysis.SetIntelligenceServices(services);
        analysis.CheckIntelligence(sslVerify, timeout);
        analysis.Run();
        return std::dynamic_pointer_cast<const zefra::Intelligence>(analysis.GetAnnotation(zefra::Intelligence::tag));
    }

    static IntelligenceService JsonService(const std::string& url, const std::string& key = "", bool enabled = true)
    {
        return {"jsonservice", enabled, {{"url", url}, {"api_key", key}}};
    }

    // The sample's entry of the server, with a detection per engine; call
    // under the locks.
    static void AddSample(py::dict& samples, std::initializer_list<const char*> detections = {"Engine-A", "Engine-B"})
    {
        // Builds Python objects, hence the need for the locks; a Server's fill function already
        // runs under them.
        py::list list;
        // Levels count up from 100 in list order, so the default pair gives Engine-A 100 and
        // Engine-B 101.
        std::int32_t level = 100;
        for (const char* engine : detections) {
            py::dict d;
            d["engine"] = engine;
            d["level"] = level++;
            d["signature"] = std::string("Sig.") + engine;
            list.append(d);
        }
        py::dict entry;
        entry["detections"] = list;
        entry["link"] = "https://lookup.test/file";
        samples[py::str(Sha256(kSample))] = entry;
    }

    fs::path m_root;
    std::shared_ptr<zefra::AnalysisEnvironment> m_env;
};

// ---------------------------------------------------------------- listing

TEST_F(IntelligenceTest, ListsTheShippedServiceAndTheUsersProvidersWithTypedDefaults)
{
    Write(m_root / "user" / "intelligence" / "echo.py", kEchoProvider);
    // The first line alone would give a valid name, but the second is a syntax error, so Python
    // refuses the whole module. The listing is expected to leave such a provider out without
    // failing.
    Write(m_root / "user" / "intelligence" / "broken.py", "NAME = 'broken'\nthis is no Python\n");
    // SystemExit does not derive from Python's Exception, so a loader that ran this file and
    // caught only Exception would not hide the mistake.
    Write(m_root / "user" / "intelligence" / "_private.py", "raise SystemExit('never loaded')\n");

    const auto services = zefra::Intelligence::GetIntelligenceServicesConfig(*m_env);
    std::vector<std::string> names;
    for (const auto& service : services)
        names.push_back(service.name);
    // Comparing the whole list checks the order as well as the absence of the other two files; the
    // indexes into services below rely on that order.
    EXPECT_EQ(names, (std::vector<std::string>{"echoservice", "jsonservice"}));

    ASSERT_EQ(services.size(), 2u);
    const auto& echo = services[0].settings;
    ASSERT_EQ(echo.size(), 4u);
    EXPECT_EQ(echo[0].name, "depth");
    EXPECT_EQ(echo[0].value, IntelligenceValue(std::int32_t{3}));
    EXPECT_EQ(echo[0].description, "How deep");
    // Python's True is also an int, so this checks that a bool default stays a bool and does not
    // arrive as the number 1.
    EXPECT_EQ(echo[1].value, IntelligenceValue(true));
    EXPECT_EQ(echo[2].value, IntelligenceValue(std::string("none")));
    EXPECT_EQ(echo[3].name, "secret_token");

    const auto& json = services[1].settings;
    ASSERT_EQ(json.size(), 2u);
    EXPECT_EQ(json[0].name, "url");
    EXPECT_EQ(json[0].value, IntelligenceValue(std::string()));
    EXPECT_EQ(json[1].name, "api_key");
}

TEST_F(IntelligenceTest, ListingRefusesADefaultOutOfRangeAndAMissingPackage)
{
    // 1 << 40 is 1099511627776, far above the int32 maximum of 2147483647. Unlike a provider with
    // a syntax error, which is skipped, this one makes the whole listing throw, and the message
    // must name the setting.
    Write(m_root / "user" / "intelligence" / "wide.py",
          "NAME = 'wide'\nSETTINGS = [('limit', 1 << 40, 'Too large')]\n"
          "def check(hashes, settings, ssl_verify, timeout):\n    return {'status': 1}\n");
    try {
        zefra::Intelligence::GetIntelligenceServicesConfig(*m_env);
        ADD_FAILURE() << "a default of 2^40 was taken";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("limit"), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find("out of the range"), std::string::npos) << e.what();
    }

    // The user folder is left empty so that wide.py cannot cause the error. The data folder is
    // created but stays empty, so it is the package that is lacking and not the folder.
    auto bare = std::make_shared<zefra::AnalysisEnvironment>("", m_root / "nodata", "", "", "", "");
    fs::create_directories(m_root / "nodata");
    try {
        zefra::Intelligence::GetIntelligenceServicesConfig(*bare);
        ADD_FAILURE() << "a data folder without the package listed services";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("intelligence package cannot be loaded"), std::string::npos)
            << e.what();
    }
}

// ---------------------------------------------------------------- lookups

TEST_F(IntelligenceTest, EachKindOfAnswerOfTheJsonServiceBecomesItsStatus)
{
    struct Row {
        const char* name;
        const char* mode;
        bool known; // the server knows the sample
        bool enabled;
        int timeout;
        std::uint8_t status;
        std::size_t detections;
        bool asked; // the server saw a request
    };
    // The rows for failure, timeout and deactivation keep the sample known to the server, so their
    // zero detections can only come from the mode or the switch. The slow row lowers the timeout
    // to 1 second, while the others allow 10.
    const Row rows[] = {
        {"detections", "ok", true, true, 10, zefra::kIntelligenceOk, 2, true},
        {"not found", "ok", false, true, 10, zefra::kIntelligenceNotFound, 0, true},
        {"failed", "error500", true, true, 10, zefra::kIntelligenceFailed, 0, true},
        {"timeout", "slow", true, true, 1, zefra::kIntelligenceTimeout, 0, true},
        {"deactivated", "ok", true, false, 10, zefra::kIntelligenceDeactivated, 0, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A new server for each row starts with no requests recorded, so the count below belongs
        // to this row alone. The function runs inside the constructor, so capturing the row by
        // reference is enough.
        Server server(*m_env, [&](py::dict& samples, py::dict& arguments) {
            if (row.known)
                AddSample(samples);
            arguments["mode"] = row.mode;
        });
        auto analysis = NewAnalysis();
        const auto intel = Check(*analysis, {JsonService(server.Url(), "", row.enabled)}, true, row.timeout);
        ASSERT_TRUE(intel) << LogText(*analysis);
        EXPECT_EQ(intel->GetTimeout(), row.timeout);
        const auto results = intel->GetResultSet();
        ASSERT_EQ(results->results.count("jsonservice"), 1u);
        const auto& result = results->results.at("jsonservice");
        EXPECT_EQ(result.service, "jsonservice");
        // The status is an 8-bit number, which a stream would print as a character; the casts make
        // a failure readable.
        EXPECT_EQ(int(result.status), int(row.status)) << zefra::ConvertToUtf8(result.error);
        EXPECT_EQ(result.detections.size(), row.detections);
        EXPECT_EQ(intel->GetHitCount(), row.detections);
        // Checks only whether the server was contacted, not how often. A deactivated service must
        // not cause any request.
        EXPECT_EQ(server.RequestCount() > 0, row.asked);
        if (row.status == zefra::kIntelligenceFailed || row.status == zefra::kIntelligenceTimeout) {
            EXPECT_FALSE(result.error.empty());
        }
        if (row.status == zefra::kIntelligenceOk) {
            EXPECT_EQ(result.link, L"https://lookup.test/file");
            EXPECT_EQ(result.detections[0].engine, "Engine-A");
            EXPECT_EQ(int(result.detections[0].level), 100);
            EXPECT_EQ(result.detections[1].signature, "Sig.Engine-B");
        }
    }
}

TEST_F(IntelligenceTest, ResultsAreKeyedByServiceWithSettingsAndDigestsHandedOver)
{
    Write(m_root / "user" / "intelligence" / "echo.py", kEchoProvider);
    Server server(*m_env, [](py::dict& samples, py::dict&) { AddSample(samples, {"Only"}); });
    auto analysis = NewAnalysis();
    const IntelligenceService echoService{
        "echoservice", true, {{"depth", std::int32_t{7}}, {"strict", false}, {"label", std::string("x")}}};
    // One service of each sort: a provider from the user folder, the shipped one, a name nobody
    // provides and one switched off. Each must get its own entry in the results, and an unknown
    // name must not spoil the others.
    const auto intel = Check(*analysis,
                             {echoService, JsonService(server.Url()), {"nosuchservice", true, {}},
                              {"switchedoff", false, {}}},
                             true, 9);
    ASSERT_TRUE(intel) << LogText(*analysis);
    const auto& results = intel->GetResultSet()->results;
    ASSERT_EQ(results.size(), 4u);
    EXPECT_EQ(int(results.at("switchedoff").status), int(zefra::kIntelligenceDeactivated));

    const auto& echo = results.at("echoservice");
    ASSERT_EQ(echo.detections.size(), 1u);
    // The echo's format string writes the settings with %r, so depth 7, strict false and label x
    // become 7 False 'x'. The file name and SHA-256 follow, then the verification flag and the
    // timeout of 9 passed to Check.
    EXPECT_EQ(echo.detections[0].signature, "7 False 'x' sample.exe " + Sha256(kSample) + " True 9");
    // The provider reports 300, which does not fit in 8 bits; cutting it off would give 44, so 255
    // shows that it was clamped.
    EXPECT_EQ(int(echo.detections[0].level), 255); // clamped by the package
    // The md5 of 'ETPY' reached the provider.
    const auto entropy = analysis->GetAnnotation<zefra::Entropy>();
    ASSERT_TRUE(entropy);
    EXPECT_EQ(echo.link, zefra::ConvertFromUtf8Lossy("about:" + entropy->GetMd5()));

    EXPECT_EQ(results.at("jsonservice").detections.size(), 1u);
    EXPECT_EQ(int(results.at("nosuchservice").status), int(zefra::kIntelligenceFailed));
    EXPECT_EQ(results.at("nosuchservice").error, L"unknown service");
    // One detection from the echo and one from the JSON service; the unknown and the deactivated
    // service add none.
    EXPECT_EQ(intel->GetHitCount(), 2u);
}

TEST_F(IntelligenceTest, KeysStayOutOfResultsAndLogAndVerificationOffIsLogged)
{
    Write(m_root / "user" / "intelligence" / "echo.py", kEchoProvider);
    // The key opens the server, and the echo provider fails with a token in
    // its text.
    Server server(*m_env, [](py::dict& samples, py::dict& arguments) {
        AddSample(samples);
        // The server now demands this key, so the Ok status expected below proves that the key was
        // really sent. Without that, finding no trace of it would prove little.
        arguments["api_key"] = kSentinelKey;
    });
    auto analysis = NewAnalysis();
    // Depth and strict can be left out because the label "fail" makes the provider raise before it
    // reads them.
    const IntelligenceService echoService{
        "echoservice", true, {{"label", std::string("fail")}, {"secret_token", std::string(kSentinelKey)}}};
    const auto intel = Check(*analysis, {JsonService(server.Url(), kSentinelKey), echoService}, false);
    ASSERT_TRUE(intel) << LogText(*analysis);
    const auto& results = intel->GetResultSet()->results;
    EXPECT_EQ(int(results.at("jsonservice").status), int(zefra::kIntelligenceOk)) << "the bearer key opens the server";
    const auto& echo = results.at("echoservice");
    EXPECT_EQ(int(echo.status), int(zefra::kIntelligenceFailed));
    // Only the secret is replaced by asterisks; the rest of the provider's message must survive so
    // that the user can see what failed.
    EXPECT_NE(echo.error.find(L"refused token ***"), std::wstring::npos) << zefra::ConvertToUtf8(echo.error);

    // Errors and links are wide strings while engines and signatures are narrow, so the key is
    // searched for in both forms.
    const std::wstring key = zefra::ConvertFromUtf8Lossy(kSentinelKey);
    for (const auto& [name, result] : results) {
        EXPECT_EQ(result.error.find(key), std::wstring::npos) << name;
        EXPECT_EQ(result.link.find(key), std::wstring::npos) << name;
        for (const auto& d : result.detections)
            EXPECT_EQ((d.engine + d.signature).find(kSentinelKey), std::string::npos) << name;
    }
    const std::string log = LogText(*analysis);
    EXPECT_EQ(log.find(kSentinelKey), std::string::npos) << log;
    // The false passed to Check turned verification off; the last test checks that the message
    // does not appear when it is on.
    EXPECT_NE(log.find("certificate verification is off for the intelligence lookups"), std::string::npos) << log;
}

TEST_F(IntelligenceTest, VerificationOnLogsNothingAndAFreshComponentHoldsNoResult)
{
    auto analysis = NewAnalysis();
    // Built directly and never computed: its result set must already exist, and be empty, before
    // any check has run.
    zefra::Intelligence fresh(*analysis);
    EXPECT_EQ(fresh.GetResultSet()->GetServiceCount(), 0u);
    // The service is enabled but has an empty url, so no server is needed. It must end as
    // deactivated, the same status as one switched off, and not as failed.
    const auto intel = Check(*analysis, {JsonService("")});
    ASSERT_TRUE(intel);
    // No url: the service is not set up.
    EXPECT_EQ(int(intel->GetResultSet()->results.at("jsonservice").status), int(zefra::kIntelligenceDeactivated));
    EXPECT_EQ(LogText(*analysis).find("certificate verification"), std::string::npos);
}

} // namespace

} // namespace intelligence_test
