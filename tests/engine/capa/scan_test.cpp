// The 'CAPA' component on real programs: the MinGW fixture written for it
// matches the public collection's rules for the behaviours it has, at the
// functions that have them, and not the rules for behaviours it lacks; the
// places can be searched for; hostile rule folders leave the scan usable.
#include "engine/zefra.h"
#include "tests/support/buildpaths.h"
#include "tests/support/shareddata.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <string>

namespace scan_test {

namespace fs = std::filesystem;
using namespace zefra;

namespace {

using testsupport::kCapaRules;

// A user data folder in a temporary directory; removed at the end.
class UserFolder {
public:
    UserFolder()
    {
        static int counter = 0;
        m_dir = fs::temp_directory_path() /
                ("quorix-capa-" + std::to_string(::getpid()) + "-" + std::to_string(++counter));
        fs::remove_all(m_dir);
        fs::create_directories(m_dir);
    }
    ~UserFolder() { fs::remove_all(m_dir); }
    const fs::path& Path() const { return m_dir; }
    void Write(const std::string& relative, const std::string& text) const
    {
        fs::create_directories((m_dir / "capa" / relative).parent_path());
        std::ofstream(m_dir / "capa" / relative, std::ios::binary) << text;
    }

private:
    fs::path m_dir;
};

// An analysis of the file with the program's rules and the user's, without
// the analyses the scan does not read.
std::shared_ptr<Analysis> ScanAnalysis(const fs::path& file, const fs::path& userData)
{
    auto env = std::make_shared<AnalysisEnvironment>("", fs::path(buildpaths::SourceDir()) / "data", userData, "", "", "");
    auto analysis = env->NewAnalysis(std::make_shared<CFile>(file.string()));
    for (const char* off : {"anom_disable", "etpy_disable", "cons_disable", "subf_disable", "xref_disable", "loop_disable"})
        analysis->SetOptionBool(off, true, true);
    return analysis;
}

std::shared_ptr<Analysis> Scan(const fs::path& file, const fs::path& userData)
{
    auto analysis = ScanAnalysis(file, userData);
    analysis->Annotate(std::make_shared<CapaScan>(*analysis), true);
    analysis->Run();
    return analysis;
}

std::string Rule(const std::string& name, const std::string& scope, const std::string& features)
{
    return "rule:\n  meta:\n    name: " + name + "\n    namespace: test\n    scopes:\n      static: " + scope +
           "\n  features:\n" + features;
}

// [start, end) of the function the fixture names so (i686 names carry a
// leading underscore).
std::pair<Address, Address> FunctionNamed(Analysis& analysis, const std::string& name)
{
    auto functions = analysis.GetAnnotation<Functions>();
    for (const auto& [start, f] : functions->GetElements()) {
        const std::wstring n = f.GetName();
        if (n == ConvertFromUtf8(name) || n == ConvertFromUtf8("_" + name))
            return {start, f.GetEnd()};
    }
    return {kNoAddress, kNoAddress};
}

std::string CapaLog(Analysis& analysis)
{
    std::string text;
    for (const auto& e : analysis.GetLog())
        if (e.tag == CapaScan::tag)
            text += std::to_string(e.code) + " " + e.message + "\n";
    return text;
}

bool CapaFailed(Analysis& analysis)
{
    for (const auto& e : analysis.GetLog())
        if (e.tag == CapaScan::tag && e.code == 2)
            return true;
    return false;
}

class CapaFixture : public ::testing::TestWithParam<const char*> {};

} // namespace

TEST_P(CapaFixture, MatchesTheBehavioursItHasAndNoOthers)
{
    const fs::path file = fs::path(buildpaths::FixtureDir()) / (std::string("capa-behaviours-") + GetParam() + ".exe");
    if (!fs::exists(file))
        GTEST_SKIP() << "no MinGW fixture " << file;
    REQUIRE_SHARED_DATA(kCapaRules);
    UserFolder user;
    // The collection linked into the user's folder, beside a rule of the user.
    user.Write("hkey.yml", Rule("open the current user's registry hive", "function",
                                "    - number: 0x80000001 = HKEY_CURRENT_USER\n"));
    user.Write("pid.yml", Rule("call GetCurrentProcessId", "instruction", "    - api: GetCurrentProcessId\n"));
    user.Write("marker.yml", Rule("compare with -52", "instruction",
                                  "    - and:\n      - mnemonic: cmp\n      - number: 0xFFFFFFCC\n"));
    fs::create_directory_symlink(kCapaRules, user.Path() / "capa" / "public");
    auto analysis = Scan(file, user.Path());
    auto scan = analysis->GetAnnotation<CapaScan>();
    ASSERT_TRUE(scan);
    ASSERT_TRUE(scan->HasRun());
    EXPECT_TRUE(scan->GetLoadErrors().empty());
    const std::string log = CapaLog(*analysis);
    EXPECT_NE(log.find("not evaluated"), std::string::npos) << log;
    EXPECT_FALSE(CapaFailed(*analysis)) << log;

    // Rule -> the fixture function it must match in (the collection's rules
    // and, last, one of the program's own).
    const std::pair<const char*, const char*> expected[] = {
        {"check for debugger via API", "debugger_via_api"},
        {"check for PEB BeingDebugged flag", "peb_being_debugged"},
        {"PEB access", "peb_being_debugged"},
        {"create or open mutex on Windows", "make_mutex"},
        {"encode data using XOR", "xor_buffer"},
        {"contain loop", "xor_buffer"},
        {"persist via Run registry key", "persist"},
        {"set registry value", "persist"},
        {"allocate or change RWX memory", "executable_memory"},
        {"get hostname", "host_name"},
        {"create process on Windows", "run_command"},
        {"create thread", "start_worker"},
        {"check for debugger via IsDebuggerPresent", "debugger_flag"},
        {"open the current user's registry hive", "persist"}, // sign-extended in 64-bit code
        // The call and the compare of its result in one basic block.
        {"check if file exists", "file_exists"},
        {"check for software breakpoints", "find_breakpoint"},
        {"compare with -52", "count_markers"}, // an 8-bit immediate, sign-extended
    };
    for (const auto& [rule, function] : expected) {
        const capa::RuleEvaluation* e = scan->GetRule(rule);
        ASSERT_NE(e, nullptr) << rule << " was not evaluated";
        const auto [start, end] = FunctionNamed(*analysis, function);
        ASSERT_NE(start, kNoAddress) << function;
        bool inside = false;
        for (const auto& m : e->matches)
            inside = inside || (m->address >= start && m->address < end);
        EXPECT_TRUE(inside) << rule << " does not match in " << function << " (" << e->matches.size() << " matches)";
    }
    // Rules that match there and nowhere else: "cmp reg, -52" in
    // count_markers compares with 0xFFFFFFCC, not with the breakpoint byte.
    for (const auto& [rule, function] : {std::pair{"check if file exists", "file_exists"},
                                         std::pair{"check for software breakpoints", "find_breakpoint"}}) {
        const auto [start, end] = FunctionNamed(*analysis, function);
        for (const auto& m : scan->GetRule(rule)->matches)
            EXPECT_TRUE(m->address >= start && m->address < end) << rule << " matches outside " << function << " at "
                                                                 << std::hex << m->address;
    }
    // A register loaded from an import slot holds the import until a call:
    // a second "call rax" in the same block goes to what the first returned.
    {
        const auto [start, end] = FunctionNamed(*analysis, "call_what_returned");
        ASSERT_NE(start, kNoAddress);
        std::vector<Address> calls;
        for (const auto& m : scan->GetRule("call GetCurrentProcessId")->matches)
            if (m->address >= start && m->address < end)
                calls.push_back(m->address);
        EXPECT_EQ(calls.size(), 1u);
    }
    // Behaviours the program does not have.
    for (const char* rule : {"create TCP socket", "encrypt data using RC4 PRGA", "hash data with MD5",
                             "capture screenshot", "packed with UPX",
                             "create service", "enumerate processes", "check for time delay via GetTickCount"}) {
        const capa::RuleEvaluation* e = scan->GetRule(rule);
        ASSERT_NE(e, nullptr) << rule << " was not evaluated";
        EXPECT_TRUE(e->matches.empty()) << rule << " matches at " << std::hex << e->matches.front()->address;
    }

    // The listing's notes: the mutex call carries its rule.
    const capa::RuleEvaluation* mutex = scan->GetRule("create or open mutex on Windows");
    const Address call = mutex->matches.front()->address;
    const CapaNote* note = scan->FindAt(call);
    ASSERT_NE(note, nullptr);
    EXPECT_NE(std::find(note->entries.begin(), note->entries.end(), mutex), note->entries.end());
    EXPECT_GT(note->GetSize(), 1u); // the call instruction
    // Matching rules come by namespace, then name.
    const auto& matching = scan->GetMatchingRules();
    for (std::size_t i = 1; i < matching.size(); ++i)
        EXPECT_LE(matching[i - 1]->rule->nameSpace, matching[i]->rule->nameSpace);

    // Searching for a rule's matches finds the instruction it matched.
    analysis->SearchInFile(std::make_shared<CapaPattern>("create or open mutex on Windows"));
    analysis->Run();
    auto found = analysis->GetAnnotation<SearchResults>();
    ASSERT_TRUE(found);
    EXPECT_NE(found->FindAt(call), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Mingw, CapaFixture, ::testing::Values("x86_64", "i686"));

TEST(CapaPattern, RefusesAndExplains)
{
    EXPECT_THROW(CapaPattern("  "), InvalidPatternSyntax);
    // Without a scan the search says so in the log and finds nothing.
    auto analysis = std::make_shared<Analysis>(std::make_shared<FileBuffer>(std::vector<std::uint8_t>(64, 0x90), L"x", L""), nullptr);
    analysis->SearchInFile(std::make_shared<CapaPattern>("create thread"));
    analysis->Run();
    EXPECT_EQ(analysis->GetAnnotation<SearchResults>()->size(), 0u);
    bool explained = false;
    for (const auto& e : analysis->GetLog())
        explained = explained || e.message.find("no capa scan has run") != std::string::npos;
    EXPECT_TRUE(explained);
}

// A folder of broken, huge, slow, cyclic and deeply chained rules: the good
// rules still match, each problem has its log entry, and nothing hangs.
TEST(CapaScanHostile, BadRuleFoldersLeaveTheScanUsable)
{
    const fs::path file = fs::path(buildpaths::FixtureDir()) / "capa-behaviours-x86_64.exe";
    if (!fs::exists(file))
        GTEST_SKIP() << "no MinGW fixture " << file;
    UserFolder user;
    user.Write("good.yml", Rule("find mutex", "instruction", "    - api: CreateMutex\n"));
    user.Write("broken/syntax.yml", "rule:\n  meta:\n    name: [broken\n");
    std::string junk(4096, '\0');
    std::mt19937 random(7);
    for (char& c : junk)
        c = static_cast<char>(random());
    user.Write("junk.yml", junk);
    user.Write("huge.yml", std::string(5u << 20, '#'));
    user.Write("big regex.yml", Rule("big regex", "file", "    - string: /" + std::string(20000, 'x') + "/\n"));
    // Exponential backtracking on every string of the file that is long
    // enough: each search runs out of its budget.
    user.Write("slow regex.yml", Rule("slow regex", "file", "    - string: /^(\\w+)+\\s$/\n"));
    user.Write("cycle.yml", Rule("ping", "function", "    - match: pong\n") + "---\n" +
                                Rule("pong", "function", "    - match: ping\n"));
    std::string chain = Rule("chain0", "function", "    - match: find mutex\n");
    for (int i = 1; i < 2000; ++i)
        chain += "---\n" + Rule("chain" + std::to_string(i), "function", "    - match: chain" + std::to_string(i - 1) + "\n");
    user.Write("chain.yml", chain);
    std::string deep = "    - ";
    for (int i = 0; i < 500; ++i)
        deep += "or:\n" + std::string(6 + 2 * i, ' ') + "- ";
    user.Write("deep.yml", Rule("deep", "function", deep + "api: CreateMutex\n"));

    const auto started = std::chrono::steady_clock::now();
    auto analysis = Scan(file, user.Path());
    const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    EXPECT_LT(seconds, 120.0);
    auto scan = analysis->GetAnnotation<CapaScan>();
    ASSERT_TRUE(scan && scan->HasRun());
    const std::string log = CapaLog(*analysis);
    ASSERT_NE(scan->GetRule("find mutex"), nullptr);
    EXPECT_FALSE(scan->GetRule("find mutex")->matches.empty());
    ASSERT_NE(scan->GetRule("chain1999"), nullptr);
    EXPECT_FALSE(scan->GetRule("chain1999")->matches.empty());
    EXPECT_EQ(scan->GetRule("ping"), nullptr);
    for (const char* expected : {"syntax.yml:", "junk.yml", "huge.yml skipped: larger than", "big regex: bad regular expression",
                                 "match themselves through a cycle", "gave up on", "deep.yml"})
        EXPECT_NE(log.find(expected), std::string::npos) << expected << "\n" << log;
    EXPECT_FALSE(CapaFailed(*analysis)) << log;
    // The program's own rules were read alongside.
    ASSERT_NE(scan->GetRule("check for debugger via IsDebuggerPresent"), nullptr);
    EXPECT_TRUE(scan->GetRule("check for debugger via IsDebuggerPresent")->rule->IsReadOnly());
    EXPECT_FALSE(scan->GetRule("find mutex")->rule->IsReadOnly());
}

// Section names against the public packer rules: names of blanks match the
// rules that name such sections, sections named by zero bytes (whose name
// is empty, as pefile reads it) match none of them.
TEST(CapaSections, BlankNamesAreNotEmptyNames)
{
    REQUIRE_SHARED_DATA(kCapaRules);
    UserFolder user;
    for (const char* rule : {"anti-analysis/packer/themida/packed-with-themida.yml",
                             "internal/limitation/static/internal-packer-file-limitation.yml"}) {
        fs::create_directories((user.Path() / "capa" / rule).parent_path());
        fs::copy_file(kCapaRules / rule, user.Path() / "capa" / rule);
    }
    user.Write("blanks.yml", Rule("section of three spaces", "file", "    - section: \"   \"\n") + "---\n" +
                                 Rule("section without a name", "file", "    - section: \"\"\n"));
    const struct {
        const char* file;
        std::set<std::string> matching;
    } cases[] = {
        {"sections-unnamed-32.exe", {"section without a name"}},
        {"sections-blank-32.exe", {"packed with Themida", "(internal) packer file limitation", "section of three spaces"}},
    };
    for (const auto& c : cases) {
        auto analysis = Scan(fs::path(buildpaths::FixtureDir()) / "pe-layouts" / c.file, user.Path());
        auto scan = analysis->GetAnnotation<CapaScan>();
        ASSERT_TRUE(scan && scan->HasRun()) << c.file;
        EXPECT_TRUE(scan->GetLoadErrors().empty()) << c.file;
        ASSERT_NE(scan->GetRule("packed with Themida"), nullptr) << CapaLog(*analysis);
        std::set<std::string> matching; // of the rules of the user's folder
        for (const auto& e : scan->GetMatchingRules())
            if (!e->rule->IsReadOnly())
                matching.insert(e->rule->GetName());
        EXPECT_EQ(matching, c.matching) << c.file;
    }
}

// Rules read ahead of the scan (as a batch run reads them while the code is
// analysed) are the ones the scan evaluates: it does not list the folders
// again, so a file added after the read is not in it, and its matches are
// those of a scan that read the rules itself.
TEST(CapaScanReadAhead, EvaluatesTheRulesReadAhead)
{
    const fs::path file = fs::path(buildpaths::FixtureDir()) / "capa-behaviours-x86_64.exe";
    if (!fs::exists(file))
        GTEST_SKIP() << "no MinGW fixture " << file;
    UserFolder user;
    user.Write("mutex.yml", Rule("find mutex", "instruction", "    - api: CreateMutex\n"));
    auto analysis = ScanAnalysis(file, user.Path());
    auto scan = std::make_shared<CapaScan>(*analysis);
    scan->ReadRulesAhead(*analysis);
    user.Write("later.yml", Rule("added later", "instruction", "    - api: CreateMutex\n"));
    analysis->Annotate(scan, true);
    analysis->Run();
    ASSERT_TRUE(scan->HasRun()) << CapaLog(*analysis);
    EXPECT_FALSE(CapaFailed(*analysis)) << CapaLog(*analysis);
    ASSERT_NE(scan->GetRule("find mutex"), nullptr);
    EXPECT_EQ(scan->GetRule("added later"), nullptr);

    auto reading = Scan(file, user.Path());
    auto itself = reading->GetAnnotation<CapaScan>();
    ASSERT_TRUE(itself && itself->HasRun());
    ASSERT_NE(itself->GetRule("added later"), nullptr);
    ASSERT_NE(itself->GetRule("find mutex"), nullptr);
    auto places = [](const capa::RuleEvaluation& e) {
        std::vector<std::pair<std::uint64_t, std::uint64_t>> found;
        for (const auto& m : e.matches)
            found.emplace_back(m->address, m->size);
        return found;
    };
    EXPECT_FALSE(scan->GetRule("find mutex")->matches.empty());
    EXPECT_EQ(places(*scan->GetRule("find mutex")), places(*itself->GetRule("find mutex")));
    std::set<std::string> aheadMatching, itselfMatching;
    for (const auto& e : scan->GetMatchingRules())
        aheadMatching.insert(e->rule->GetName());
    for (const auto& e : itself->GetMatchingRules())
        if (e->rule->GetName() != "added later")
            itselfMatching.insert(e->rule->GetName());
    EXPECT_EQ(aheadMatching, itselfMatching);
}

// Without a rule to evaluate (no rule files, or only rules this engine
// cannot evaluate) the scan says so and looks at nothing of the file.
TEST(CapaScanWithoutRules, ExtractsNothing)
{
    const fs::path file = fs::path(buildpaths::FixtureDir()) / "capa-behaviours-x86_64.exe";
    if (!fs::exists(file))
        GTEST_SKIP() << "no MinGW fixture " << file;
    const struct {
        const char* what;
        std::string rules; // of the user's folder; none: no folder
    } cases[] = {
        {"no rule files", ""},
        {"only unsupported rules", Rule("dotnet only", "function", "    - class: System.Net.WebClient\n")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        UserFolder user;
        if (!c.rules.empty())
            user.Write("only.yml", c.rules);
        // A data folder without rules: the program's own rules stay out.
        auto env = std::make_shared<AnalysisEnvironment>("", user.Path() / "data", user.Path(), "", "", "");
        auto analysis = env->NewAnalysis(std::make_shared<CFile>(file.string()));
        analysis->Annotate(std::make_shared<CapaScan>(*analysis), true);
        analysis->Run();
        auto scan = analysis->GetAnnotation<CapaScan>();
        ASSERT_TRUE(scan && scan->HasRun());
        EXPECT_TRUE(scan->GetRules().empty());
        EXPECT_TRUE(scan->GetMatchingRules().empty());
        EXPECT_TRUE(scan->GetElements().empty());
        EXPECT_EQ(scan->GetUnsupportedRules().size(), c.rules.empty() ? 0u : 1u);
        const std::string log = CapaLog(*analysis);
        EXPECT_NE(log.find("no rules to evaluate in"), std::string::npos) << log;
        EXPECT_NE(log.find("0 of 0 rules matched"), std::string::npos) << log;
        EXPECT_NE(log.find("no features extracted"), std::string::npos) << log;
        EXPECT_EQ(log.find("distinct features found"), std::string::npos) << log;
        EXPECT_FALSE(CapaFailed(*analysis)) << log;
    }
}

} // namespace scan_test
