// The text of a new capability rule: its YAML lists, the condition that
// always holds, the one-pass filling of the template's lines, and the proof
// that the project's template, filled with hostile answers, reads back as
// typed and matches in a scan beside the public rule collection.
#include "engine/capa/capa.h"
#include "engine/capa/rules.h"
#include "engine/core/analysis.h"
#include "engine/core/environment.h"
#include "engine/core/file.h"
#include "engine/core/filetype.h"
#include "engine/core/text.h"
#include "gui/views/capatemplate.h"
#include "tests/support/buildpaths.h"
#include "tests/support/shareddata.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <wx/textfile.h>
#include <yaml-cpp/yaml.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace capatemplate_test {

namespace {

namespace fs = std::filesystem;

using testsupport::kCapaRules;
const char* const kScopes[] = {"file", "function", "basic block", "instruction"};

// A folder of this process, removed at the end.
class TempFolder {
public:
    TempFolder()
    {
        static int counter = 0;
        m_path = fs::temp_directory_path() /
                 ("quorix-capatemplate-" + std::to_string(getpid()) + "-" + std::to_string(++counter));
        fs::remove_all(m_path);
        fs::create_directories(m_path);
    }
    ~TempFolder()
    {
        std::error_code ec;
        fs::remove_all(m_path, ec);
    }
    const fs::path& Path() const { return m_path; }

private:
    fs::path m_path;
};

// Answers as a user might type them: every text holds what YAML would take
// for syntax ("key: value", a comment, quotes, a list item) or a placeholder.
CapaTemplateValues HostileValues(const wxString& scope)
{
    CapaTemplateValues v;
    v.name = "- read: the \"key\" # 'now' %DATE%";
    v.author = "#me: o'brien %RULE_NAME%";
    v.nameSpace = "host-interaction/file: system/\"read\"";
    v.description = "%DATE%: reads \"x\" # not a comment\nsecond line";
    v.scope = scope;
    v.attack = {"Collection::Data from Local System [T1005]", "- a: b # c"};
    v.mbc = {"\"quoted\" %SHA256%"};
    v.sha256 = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
    v.condition = BuildDefaultCondition("PE", scope);
    v.date = wxDateTime(17, wxDateTime::Mar, 2026);
    return v;
}

// The project's template, every line filled, each followed by a line break.
std::string FillTemplate(const CapaTemplateValues& values)
{
    wxTextFile file;
    const fs::path path = fs::path(buildpaths::SourceDir()) / "data/capa/new_capa_rule.tpl";
    EXPECT_TRUE(file.Open(wxString(path.string()), wxConvAuto())) << path;
    wxString text;
    for (size_t i = 0; i < file.GetLineCount(); ++i)
        text += FillCapaTemplateLine(file.GetLine(i), values) + "\n";
    return text.utf8_string();
}

std::vector<std::string> Utf8(const std::vector<wxString>& texts)
{
    std::vector<std::string> out;
    for (const wxString& t : texts)
        out.push_back(t.utf8_string());
    return out;
}

} // namespace

TEST(CapaTemplateTest, FormatYamlListStartsAtThePlaceholderAndQuotesWhatYamlWouldRead)
{
    const struct {
        std::vector<wxString> entries;
        const char* expected;
    } cases[] = {
        {{}, "[]"},
        {{"Collection::Data from Local System [T1005]"}, "- Collection::Data from Local System [T1005]"},
        {{"A::B [T1]", "C::D::E [B0001.002]"}, "- A::B [T1]\n      - C::D::E [B0001.002]"},
        {{"x: y", "# z"}, "- \"x: y\"\n      - \"# z\""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(FormatYamlList(c.entries), c.expected);
}

TEST(CapaTemplateTest, DefaultConditionByScopeAndFileType)
{
    // The names FileType gives (engine/formats): "ELF", "MachO", "PE",
    // "unknown"; "" stands for an analysis without a file type.
    const struct {
        const char* type;
        const char* os;
    } types[] = {{"ELF", "linux"}, {"elf", "linux"}, {"MachO", "macos"}, {"macho", "macos"},
                 {"PE", "windows"}, {"unknown", "windows"}, {"", "windows"}};
    for (const auto& t : types) {
        for (const char* scope : kScopes) {
            const std::string feature = std::string(scope) == "file"          ? std::string("os: ") + t.os
                                        : std::string(scope) == "instruction" ? "mnemonic: mov"
                                                                              : "characteristic: nzxor";
            EXPECT_EQ(BuildDefaultCondition(t.type, scope).utf8_string(),
                      "# dummy condition to make the rule always match. replace it\n"
                      "      or:\n"
                      "        - " + feature + "\n"
                      "        - not:\n"
                      "            - " + feature)
                << t.type << ", " << scope;
        }
    }
}

TEST(CapaTemplateTest, PlaceholdersAreReplacedInOnePass)
{
    CapaTemplateValues v;
    v.name = "at %RULE_AUTHOR%";
    v.author = "me";
    v.description = "on %DATE%";
    v.scope = "function";
    v.sha256 = "ab12";
    v.condition = "%RULE_NAME%";
    v.date = wxDateTime(5, wxDateTime::Jan, 2026);
    const struct {
        const char* line;
        const char* expected;
    } cases[] = {
        {"    name: %RULE_NAME%", "    name: at %RULE_AUTHOR%"},
        {"    description: %RULE_DESCRIPTION%", "    description: on %DATE%"},
        {"# %DATE% by %RULE_AUTHOR%", "# 2026-01-05 by me"},
        {"%DATE_YEAR%/%DATE_MONTH%/%DATE_DAY% %SHA256_UPPER% %SHA256%", "2026/01/05 AB12 ab12"},
        {"%UNKNOWN% %RULE_SCOPE% 100%", "%UNKNOWN% function 100%"},
        {"- %RULE_CONDITION%", "- %RULE_NAME%"},
        {"%RULE_ATT&CK_LIST% %RULE_MBC_LIST%", "[] []"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(FillCapaTemplateLine(c.line, v), c.expected) << c.line;
}

// The filled template reads back exactly as typed, both through yaml-cpp
// and through the engine's rule reader; two rules appended to one text are
// two rules.
TEST(CapaTemplateTest, FilledTemplateReadsBackAsTyped)
{
    for (const char* scope : kScopes) {
        SCOPED_TRACE(scope);
        const CapaTemplateValues v = HostileValues(scope);
        const std::string text = FillTemplate(v);
        YAML::Node meta;
        ASSERT_NO_THROW(meta = YAML::Load(text)["rule"]["meta"]) << text;
        EXPECT_EQ(meta["name"].as<std::string>(), v.name.utf8_string());
        EXPECT_EQ(meta["namespace"].as<std::string>(), v.nameSpace.utf8_string());
        EXPECT_EQ(meta["authors"].as<std::vector<std::string>>(), std::vector{v.author.utf8_string()});
        EXPECT_EQ(meta["description"].as<std::string>(), v.description.utf8_string());
        EXPECT_EQ(meta["scopes"]["static"].as<std::string>(), scope);
        EXPECT_EQ(meta["att&ck"].as<std::vector<std::string>>(), Utf8(v.attack));
        EXPECT_EQ(meta["mbc"].as<std::vector<std::string>>(), Utf8(v.mbc));
        EXPECT_EQ(meta["examples"].as<std::vector<std::string>>(), std::vector{v.sha256.utf8_string()});

        CapaTemplateValues second = v;
        second.name = "second rule";
        second.attack.clear();
        second.mbc.clear();
        const auto read = zefra::capa::ReadRules(text + FillTemplate(second), "new.yml", false);
        ASSERT_TRUE(read.errors.empty()) << read.errors.front().message << "\n" << text;
        ASSERT_EQ(read.rules.size(), 2u) << text;
        for (const auto& rule : read.rules)
            EXPECT_EQ(rule->problem, "") << rule->definition->name;
        const auto& d = *read.rules[0]->definition;
        EXPECT_EQ(d.GetName(), v.name.utf8_string());
        EXPECT_EQ(d.GetDescription(), v.description.utf8_string());
        EXPECT_EQ(d.GetStaticScope(), scope);
        ASSERT_EQ(d.GetAttackTechniques().size(), 2u);
        EXPECT_EQ(d.GetAttackTechniques()[0].id, "T1005");
        EXPECT_EQ(read.rules[1]->definition->GetName(), "second rule");
        EXPECT_TRUE(read.rules[1]->definition->GetAttackTechniques().empty());
    }
}

// A rule made from the template, with the condition built for the analysed
// file's type, loads beside the whole public collection and matches the
// file at every scope.
TEST(CapaTemplateTest, NewRuleMatchesInAScanBesideTheCollection)
{
    const fs::path file = fs::path(buildpaths::FixtureDir()) / "sample-x86_64.exe";
    if (!fs::exists(file))
        GTEST_SKIP() << "no MinGW fixture " << file;
    REQUIRE_SHARED_DATA(kCapaRules);
    TempFolder folder;
    fs::create_directories(folder.Path() / "data");
    fs::create_directories(folder.Path() / "user/capa");
    fs::copy(kCapaRules, folder.Path() / "user/capa/public", fs::copy_options::recursive);
    auto env = std::make_shared<zefra::AnalysisEnvironment>("", folder.Path() / "data", folder.Path() / "user", "",
                                                            "", "");
    for (const char* scope : kScopes) {
        SCOPED_TRACE(scope);
        auto analysis = env->NewAnalysis(std::make_shared<zefra::CFile>(file.string()));
        for (const char* off : {"anom_disable", "etpy_disable", "cons_disable", "subf_disable", "xref_disable"})
            analysis->SetOptionBool(off, true, true);
        analysis->Run();
        auto type = analysis->GetAnnotation<zefra::FileType>();
        ASSERT_TRUE(type);
        CapaTemplateValues v = HostileValues(scope);
        v.condition = BuildDefaultCondition(wxString::FromUTF8(type->GetFiletypeName()), scope);
        // A file of its own for each scope: the engine keeps rule files it
        // read before while their size and time stay.
        const fs::path rules = folder.Path() / "user/capa" / (std::string("new-") + scope + ".yml");
        std::ofstream(rules, std::ios::binary) << FillTemplate(v);

        analysis->Annotate(std::make_shared<zefra::CapaScan>(*analysis), true);
        analysis->Run();
        auto scan = analysis->GetAnnotation<zefra::CapaScan>();
        ASSERT_TRUE(scan && scan->HasRun());
        for (const auto& e : scan->GetLoadErrors())
            ADD_FAILURE() << e.file << ":" << e.line << ": " << e.message;
        for (const auto& u : scan->GetUnsupportedRules())
            EXPECT_NE(u.rule->name, v.name.utf8_string()) << u.reason;
        const zefra::capa::RuleEvaluation* rule = scan->GetRule(v.name.utf8_string());
        ASSERT_TRUE(rule);
        EXPECT_FALSE(rule->matches.empty());
        EXPECT_GT(scan->GetRules().size(), 100u); // the collection loaded too
        fs::remove(rules);
    }
}

} // namespace capatemplate_test
