// The threat-intelligence services as the application hands them out, and
// the data module that lists the on-demand similarity providers.
#include "engine/core/environment.h"
#include "gui/app/configstore.h"
#include "gui/app/intelligenceservices.h"
#include "gui/app/pymodule.h"
#include "gui/app/pyrunner.h"
#include "tests/support/guitest.h"
#include "tests/support/testapp.h"

#include <gtest/gtest.h>
#include <pybind11/embed.h>

#include <filesystem>
#include <stdexcept>

namespace intelligence_test {

namespace py = pybind11;

namespace {

// Between them the two services cover a text, a 32-bit integer and a boolean setting, and a
// service with no settings at all. Tests compare results with these defaults: "none", 4 and false.
std::vector<IntelligenceServiceConfig> TwoServices()
{
    return {
        {"alpha",
         {{"apikey", std::string("none"), "the account's key"},
          {"DailyLimit", std::int32_t(4), "lookups a day"},
          {"premium", false, "use the paid interface"}}},
        {"beta", {}},
    };
}

// The lister and the configuration belong to the application object that the tests of this process
// share. Whatever a test stores for alpha or beta has to be gone before the next one, or it would
// be read there in place of the defaults.
class IntelligenceProviders : public testing::Test
{
protected:
    void TearDown() override
    {
        GetTestApp().SetIntelligenceServiceLister([] { return std::vector<IntelligenceServiceConfig>{}; });
        Config().DeleteGroup("Intelligence/alpha");
        Config().DeleteGroup("Intelligence/beta");
    }
    static ConfigStore& Config() { return *GetTestApp().GetConfig(); }
};

TEST_F(IntelligenceProviders, StoredSettingsOverTheEngineDefaultsWhichAreRecorded)
{
    GetTestApp().SetIntelligenceServiceLister(TwoServices);
    Config().Write("Intelligence/alpha/Enable", false);
    // The stored key differs in letter case from the setting's own name, "DailyLimit", and is
    // still found. The long 250 replaces the default 4 and comes back as a 32-bit integer, which
    // matters because the comparison below is with an `IntelligenceValue` made from
    // `std::int32_t`.
    Config().Write("Intelligence/alpha/Dailylimit", 250L);
    Config().Write("intelligence/ALPHA/premium", "1");  // any letter case

    const auto providers = GetTestApp().GetIntelligenceProviders();
    ASSERT_EQ(providers.size(), 2u);
    EXPECT_EQ(providers[0].name, "alpha");
    EXPECT_FALSE(providers[0].enabled);
    ASSERT_EQ(providers[0].settings.size(), 3u);
    EXPECT_EQ(providers[0].settings[0].first, "apikey");
    // Nothing was stored for this setting, so the default from `TwoServices` comes through.
    EXPECT_EQ(providers[0].settings[0].second, IntelligenceValue(std::string("none")));
    EXPECT_EQ(providers[0].settings[1].first, "DailyLimit");
    EXPECT_EQ(providers[0].settings[1].second, IntelligenceValue(std::int32_t(250)));
    // The text "1" counts as true for a boolean setting, here against a default of false.
    EXPECT_EQ(providers[0].settings[2].second, IntelligenceValue(true));
    EXPECT_EQ(providers[1].name, "beta");
    // No Enable entry exists for beta before the call, and a service without one is enabled.
    EXPECT_TRUE(providers[1].enabled);
    EXPECT_TRUE(providers[1].settings.empty());

    // Missing keys now hold the defaults, under the names the preferences
    // page edits.
    EXPECT_EQ(Config().Read("Intelligence/alpha/Apikey", ""), "none");
    // The test never wrote this entry: `GetIntelligenceProviders` itself records what it falls
    // back to, even for a service without settings.
    EXPECT_TRUE(Config().HasEntry("Intelligence/beta/Enable"));
}

TEST_F(IntelligenceProviders, ValuesOfTheWrongKindReadAsTheDefault)
{
    GetTestApp().SetIntelligenceServiceLister(TwoServices);
    Config().Write("Intelligence/alpha/Dailylimit", "lots");
    Config().Write("Intelligence/alpha/Premium", "perhaps");
    const auto first = GetTestApp().GetIntelligenceProviders();
    ASSERT_EQ(first.size(), 2u);
    EXPECT_EQ(first[0].settings[1].second, IntelligenceValue(std::int32_t(4)));
    EXPECT_EQ(first[0].settings[2].second, IntelligenceValue(false));

    // Beyond 32 bits is no setting value either.
    Config().Write("Intelligence/alpha/Dailylimit", "8589934592");
    // 8589934592 is 2 to the power of 33, whose low 32 bits are all zero. A plain narrowing would
    // give 0, so the expected 4 shows that the default is used instead of a truncated number.
    const auto second = GetTestApp().GetIntelligenceProviders();
    EXPECT_EQ(second[0].settings[1].second, IntelligenceValue(std::int32_t(4)));
}

TEST_F(IntelligenceProviders, AFailingServiceListIsReportedAndGivesNone)
{
    GetTestApp().SetIntelligenceServiceLister([]() -> std::vector<IntelligenceServiceConfig> {
        throw std::runtime_error("service list unavailable");
    });
    // Has to exist before the call, because the exception from the lister is reported in a message
    // box while `GetIntelligenceProviders` runs. The exception doesn't reach the caller, which
    // gets an empty list.
    guitest::ModalAnswerer answerer(wxID_OK);
    EXPECT_TRUE(GetTestApp().GetIntelligenceProviders().empty());
    ASSERT_EQ(answerer.GetMessages().size(), 1u);
    EXPECT_EQ(answerer.GetMessages()[0].title, "Error while getting intelligence providers");
    EXPECT_EQ(answerer.GetMessages()[0].text, "service list unavailable");
}

// The module of the data folder, called as the provider button calls it:
// it lists the providers offering similarity lookups (none offline) without
// touching the network.
TEST(IntelligenceCheckModule, ListsTheSimilarityProvidersAndNeverConnects)
{
    namespace fs = std::filesystem;
    const fs::path data(GetTestApp().GetDataDir().utf8_string());
    ASSERT_TRUE(fs::exists(data / "intelligence_check.py"));
    // An earlier test may already have started Python in this process. The environment is set only
    // when none has, and before the `ZScript` is constructed.
    if (!Py_IsInitialized())
        SetScriptEnvironment(std::make_shared<zefra::AnalysisEnvironment>("", "", "", "", "", ""));
    zefra::ZScript interpreter("", "");
    interpreter.SetModuleDirectories({data});

    // The interpreter's lock is taken first and the GIL second. Both are declared before the
    // Python objects below, so those are destroyed, and their reference counts dropped, while the
    // GIL is still held.
    std::lock_guard<std::recursive_mutex> lock(interpreter.GetPybindLock());
    py::gil_scoped_acquire gil;
    py::module_ sys = py::module_::import("sys");
    // The network modules load before the socket is taken away (ssl's
    // classes derive from it); only connecting is refused.
    py::module_::import("ssl");
    py::module_::import("urllib.request");
    py::module_ socket = py::module_::import("socket");
    const py::object realSocket = socket.attr("socket");
    const py::object realConnection = socket.attr("create_connection");
    py::dict scope;
    // Stands in for both ways of opening a connection. A call raises AssertionError, which arrives
    // in C++ as an exception and ends up in `failure`.
    py::exec("def refuse(*args, **kwargs):\n    raise AssertionError('network access')\n", scope);
    socket.attr("socket") = scope["refuse"];
    socket.attr("create_connection") = scope["refuse"];
    // Forces a fresh import from the data folder, since Python would otherwise reuse a loaded
    // module of that name. The None default keeps `pop` from raising when there is none.
    sys.attr("modules").attr("pop")("intelligence_check", py::none());

    std::string failure;
    try {
        const py::object online =
            RunPythonFunction(interpreter, "intelligence_check", "get_checkers", data.string(), std::string(), true,
                              std::string("tilmarex"));
        EXPECT_TRUE(py::isinstance<py::list>(online));
        ASSERT_EQ(py::len(online), 1u) << "the JSON service offers similarity lookups";
        EXPECT_EQ(online[py::int_(0)].attr("name").cast<std::string>(), "jsonservice");
        EXPECT_EQ(online[py::int_(0)].attr("tilmarex_menu_name").cast<std::string>(), "jsonservice");
        // The same call with only the boolean changed: true listed one provider, false gives an
        // empty list.
        const py::object offline = RunPythonFunction(interpreter, "intelligence_check", "get_checkers", data.string(),
                                                     std::string(), false, std::string("tilmarex"));
        EXPECT_EQ(py::len(offline), 0u);
    } catch (const std::exception& e) {
        // Keeping the message instead of failing here lets an exception's path go on to put the
        // real socket functions back before the test reports it.
        failure = e.what();
    }
    socket.attr("socket") = realSocket;
    socket.attr("create_connection") = realConnection;
    // Other tests of this process bring a module of the same name.
    sys.attr("modules").attr("pop")("intelligence_check", py::none());
    EXPECT_EQ(failure, "");
}

} // namespace

} // namespace intelligence_test
