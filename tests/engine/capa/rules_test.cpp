// Reading capability rules and linking them into a rule set: what is read
// and how, what is refused and why, and the rules of the public collection
// (read from the shared data folder, never copied here).
#include "engine/capa/regex.h"
#include "engine/capa/rules.h"
#include "tests/support/buildpaths.h"
#include "tests/support/cachefolder.h"
#include "tests/support/shareddata.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>

namespace rules_test {

namespace fs = std::filesystem;
using namespace zefra;
using namespace zefra::capa;

namespace {

using testsupport::kCapaRules;

// A rule document around a features block (indented by four).
std::string RuleText(const std::string& name, const std::string& scope, const std::string& features,
                     const std::string& extraMeta = "", const std::string& nameSpace = "")
{
    return "rule:\n  meta:\n    name: " + name + "\n    namespace: " + (nameSpace.empty() ? "test/" + name : nameSpace) +
           "\n    authors:\n      - a@example.com\n      - b\n    scopes:\n      static: " + scope +
           "\n      dynamic: unsupported\n" + extraMeta + "  features:\n" + features;
}

std::shared_ptr<const RuleSet> LinkTexts(const std::vector<std::string>& texts, bool readOnly = false)
{
    std::vector<std::shared_ptr<Rule>> rules;
    std::vector<capa::RuleFileError> errors;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        auto file = ReadRules(texts[i], "rule" + std::to_string(i) + ".yml", readOnly);
        rules.insert(rules.end(), file.rules.begin(), file.rules.end());
        errors.insert(errors.end(), file.errors.begin(), file.errors.end());
    }
    return RuleSet::Link(std::move(rules), std::move(errors), texts.size());
}

// The reason a rule is not evaluated, "" when it is, "(absent)" when the
// set does not hold it.
std::string Status(const RuleSet& set, const std::string& name)
{
    for (const auto& r : set.GetRules())
        if (r->definition->name == name)
            return "";
    for (const auto& u : set.GetUnsupported())
        if (u.rule->name == name)
            return u.reason;
    return "(absent)";
}

const Rule& Find(const RuleSet& set, const std::string& name)
{
    for (const auto& r : set.GetRules())
        if (r->definition->name == name)
            return *r;
    throw std::runtime_error("no rule " + name);
}

std::vector<std::string> Texts(const Node& n)
{
    std::vector<std::string> out{n.ToString()};
    for (const auto& c : n.children)
        for (auto& t : Texts(*c))
            out.push_back("  " + t);
    return out;
}

} // namespace

TEST(CapaRuleReading, MetadataAndDocuments)
{
    const std::string text =
        RuleText("first rule", "function", "    - api: kernel32.CreateFile\n",
                 "    description: reads a file\n    lib: true\n"
                 "    att&ck:\n      - Defense Evasion::Obfuscated Files or Information::Software Packing [T1027.002]\n"
                 "      - Discovery::Query Registry [T1012]\n"
                 "    mbc:\n      - Anti-Static Analysis::Software Packing [F0001]\n      - Process::Create Mutex\n") +
        "---\n" + RuleText("second rule", "file", "    - section: .text\n");
    auto file = ReadRules(text, "/x/two.yml", true);
    ASSERT_TRUE(file.errors.empty());
    ASSERT_EQ(file.rules.size(), 2u);
    const RuleDefinition& d = *file.rules[0]->definition;
    EXPECT_EQ(d.GetName(), "first rule");
    EXPECT_EQ(d.GetNamespace(), "test/first rule");
    EXPECT_EQ(d.GetAuthor(), "a@example.com, b");
    EXPECT_EQ(d.GetDescription(), "reads a file");
    EXPECT_EQ(d.GetStaticScope(), "function");
    EXPECT_EQ(d.GetDynamicScope(), "unsupported");
    EXPECT_TRUE(d.IsLibrary());
    EXPECT_TRUE(d.IsReadOnly());
    EXPECT_EQ(d.GetRuleFilePath(), fs::path("/x/two.yml"));
    ASSERT_EQ(d.GetAttackTechniques().size(), 2u);
    const auto& t = d.GetAttackTechniques()[0];
    EXPECT_EQ(t.tactic, "Defense Evasion");
    EXPECT_EQ(t.technique, "Obfuscated Files or Information");
    EXPECT_EQ(t.subTechnique, "Software Packing");
    EXPECT_EQ(t.id, "T1027.002");
    EXPECT_EQ(t.text, "Defense Evasion::Obfuscated Files or Information::Software Packing [T1027.002]");
    EXPECT_EQ(d.GetAttackTechniques()[1].subTechnique, "");
    ASSERT_EQ(d.GetMbcBehaviors().size(), 2u);
    EXPECT_EQ(d.GetMbcBehaviors()[0].objective, "Anti-Static Analysis");
    EXPECT_EQ(d.GetMbcBehaviors()[0].behavior, "Software Packing");
    EXPECT_EQ(d.GetMbcBehaviors()[0].id, "F0001");
    EXPECT_EQ(d.GetMbcBehaviors()[1].behavior, "Create Mutex");
    EXPECT_EQ(d.GetMbcBehaviors()[1].id, "");
    // Each rule shows its own document.
    EXPECT_NE(d.GetRuleText().find("first rule"), std::string::npos);
    EXPECT_EQ(d.GetRuleText().find("second rule"), std::string::npos);
    EXPECT_NE(file.rules[1]->definition->GetRuleText().find("second rule"), std::string::npos);
    EXPECT_EQ(file.rules[1]->definition->line, 22u);
}

// How statements read, shown as their texts (a statement per line, children
// indented).
TEST(CapaRuleReading, StatementsAsWritten)
{
    struct Case {
        std::string scope, features;
        std::vector<std::string> texts;
    } cases[] = {
        {"function",
         "    - and:\n      - description: both\n      - number: 0x40 = PAGE_EXECUTE_READWRITE\n"
         "      - string: \"a\\tb\"\n        description: tab\n      - 2 or more:\n        - mnemonic: XOR\n"
         "        - offset: -0x4\n        - operand[1].number: 0x10\n      - optional:\n        - count(basic blocks): 4 or more\n",
         {"and", "  number: 0x40 = PAGE_EXECUTE_READWRITE", "  string: \"a\\tb\"", "  2 or more", "    mnemonic: XOR",
          "    offset: -0x4", "    operand[1].number: 0x10", "  optional", "    count(basic blocks): 4 or more"}},
        // A map of statements instead of a list.
        {"file", "    or:\n      import: kernel32.WinExec\n      export: Install\n",
         {"or", "  import: kernel32.WinExec", "  export: Install"}},
        {"function",
         "    - or:\n      - basic block:\n        - count(api(user32.keybd_event)): (2, 0x3)\n"
         "      - instruction:\n        - mnemonic: cmp\n        - number: 0xCC\n      - not:\n        - string: /VBox/i\n",
         {"or", "  basic block", "    count(api(user32.keybd_event)): (2, 0x3)", "  instruction", "    and",
          "      mnemonic: cmp", "      number: 0xCC", "  not", "    string: /VBox/i"}},
    };
    for (const auto& c : cases) {
        auto set = LinkTexts({RuleText("r", c.scope, c.features)});
        ASSERT_EQ(Status(*set, "r"), "") << c.features;
        EXPECT_EQ(Texts(*Find(*set, "r").root), c.texts) << c.features;
    }
    // Values as they are matched.
    auto set = LinkTexts({RuleText("r", "function",
                                   "    - and:\n      - api: kernel32.CreateFileA\n      - api: ws2_32.#1\n"
                                   "      - number: 0x40 = x\n      - offset: -0x4\n      - bytes: 01 0a FF = key\n"
                                   "      - count(mnemonic(xor)): 3 or fewer\n      - number/x32: 4\n")});
    const auto& kids = Find(*set, "r").root->children;
    EXPECT_EQ(kids[0]->value, "createfilea");
    EXPECT_EQ(kids[1]->value, "ws2_32.#1");
    EXPECT_EQ(kids[2]->number, 0x40u);
    EXPECT_EQ(kids[2]->description, "x");
    EXPECT_EQ(kids[3]->number, ~std::uint64_t{3});
    EXPECT_EQ(kids[4]->bytes, (std::vector<std::uint8_t>{1, 10, 255}));
    EXPECT_EQ(kids[5]->countMin, 0u);
    EXPECT_EQ(kids[5]->countMax, 3u);
    EXPECT_EQ(kids[6]->bits, 32u);
}

// Names are matched as written: the blanks of a quoted value are part of
// the name (a section of three spaces is not the section without a name),
// in a count as in a feature of its own; a number may have blanks around it.
TEST(CapaRuleReading, NamesKeepTheirBlanks)
{
    const struct {
        const char* statement;
        std::string value;
    } cases[] = {
        {"section: \"   \"", "   "},
        {"section: \"        \"", "        "},
        {"count(section(        )): 2 or more", "        "},
        {"section: \" .text\"", " .text"},
        {"section: .text = the code", ".text"},
        {"export: \"Run \"", "run "},
        {"mnemonic: \" xor \"", "xor"},
    };
    for (const auto& c : cases) {
        auto set = LinkTexts({RuleText("r", "file", std::string("    - ") + c.statement + "\n")});
        ASSERT_EQ(Status(*set, "r"), "") << c.statement;
        EXPECT_EQ(Find(*set, "r").root->value, c.value) << c.statement;
    }
    auto set = LinkTexts({RuleText("r", "function", "    - number: \" 0x10 \"\n")});
    ASSERT_EQ(Status(*set, "r"), "");
    EXPECT_EQ(Find(*set, "r").root->number, 0x10u);
}

// Rules that read but cannot be evaluated, and documents that are no rules.
TEST(CapaRuleReading, RefusedWithTheirReason)
{
    struct Case {
        std::string scope, features, reason;
    } cases[] = {
        {"function", "    - foo: bar\n", "unknown feature 'foo'"},
        {"function", "    - number: zero\n", "bad number 'zero'"},
        {"function", "    - number: -1\n", "negative number"},
        {"function", "    - count(mnemonic(xor)): many\n", "bad count"},
        {"function", "    - count(mnemonic(xor)): (5, 2)\n", "empty count range"},
        {"function", "    - not:\n      - api: a\n      - api: b\n", "'not' takes exactly one statement"},
        {"basic block", "    - function:\n      - api: a\n", "'function' cannot be used inside the basic block scope"},
        {"function", "    - characteristic: warp drive\n", "unknown characteristic"},
        {"function", "    - string: /a(b/\n", "bad regular expression /a(b/"},
        {"function", "    - string: /" + std::string(Regex::kMaxPatternLength + 1, 'a') + "/\n", "longer than"},
        {"function", "    - bytes: 0g\n", "bad bytes"},
        {"function", "    - api: a\n    - api: b\n", "exactly one statement"},
        {"function", "    - or:\n      - 3 or more:\n        - api: a\n        - api: b\n      - 2 or more:\n        - api: c\n",
         "can never match"},
        {"function", "    - and:\n      - api: a\n        mnemonic: b\n", "one statement per list item"},
        {"span of calls", "    - api: a\n", "unknown static scope"},
        {"unsupported", "    - api: a\n", "no static scope (dynamic analysis only)"},
    };
    for (const auto& c : cases) {
        auto set = LinkTexts({RuleText("r", c.scope, c.features)});
        ASSERT_EQ(set->GetRules().size(), 0u) << c.features;
        EXPECT_NE(Status(*set, "r").find(c.reason), std::string::npos) << Status(*set, "r");
    }
    // Nesting and size are bounded, also through YAML aliases.
    std::string deep = "    - ";
    for (int i = 0; i < 100; ++i)
        deep += "and:\n" + std::string(6 + 2 * i, ' ') + "- ";
    deep += "api: a\n";
    EXPECT_NE(Status(*LinkTexts({RuleText("r", "function", deep)}), "r").find("nested deeper"), std::string::npos);
    std::string bomb = "rule:\n  meta:\n    name: r\n    scopes:\n      static: function\n  x0: &x0 [{api: a}, {api: a}]\n";
    for (int i = 1; i < 30; ++i)
        bomb += "  x" + std::to_string(i) + ": &x" + std::to_string(i) + " [{or: *x" + std::to_string(i - 1) +
                "}, {or: *x" + std::to_string(i - 1) + "}]\n";
    bomb += "  features:\n    - or: *x29\n";
    EXPECT_NE(Status(*LinkTexts({bomb}), "r").find("more than"), std::string::npos);

    // Documents that are no rules are errors of their file, with the line.
    struct Broken {
        std::string text, message;
        std::uint32_t line;
    } broken[] = {
        {"rule:\n  meta:\n    name: [unclosed\n", "", 4},
        {"just text\n", "no 'rule' entry", 1},
        {"rule:\n  meta:\n    namespace: x\n  features:\n    - api: a\n", "no name", 1},
        {"rule:\n  features: []\n", "no 'meta' entry", 1},
    };
    for (const auto& b : broken) {
        auto file = ReadRules(b.text, "bad.yml", false);
        EXPECT_TRUE(file.rules.empty()) << b.text;
        ASSERT_EQ(file.errors.size(), 1u) << b.text;
        EXPECT_NE(file.errors[0].message.find(b.message), std::string::npos) << file.errors[0].message;
        EXPECT_EQ(file.errors[0].line, b.line) << b.text;
    }
}

// The text a pattern certainly contains lets most subjects be answered
// without the expression; the answers must be the expression's.
TEST(CapaRegex, ShortcutsAgreeWithTheExpression)
{
    struct Pattern {
        std::string text;
        bool caseless;
        std::string required;
    } patterns[] = {
        {"VBox", true, "vbox"},
        {"^Software\\\\Microsoft\\\\Windows$", true, "software\\microsoft\\windows"},
        {"ollydbg(\\.exe)?", true, "ollydbg"},
        {"SELECT.*FROM.*WHERE", false, "SELECT"},
        {"\\bida[gqtuw]?(\\.exe)?$", true, "ida"},
        {"abc?d", false, "ab"},
        {"ab+c", false, "ab"},
        {"x{2}yz", false, "yz"},
        {"a|bcdef", false, ""},
        {"(?i)vbox", false, ""},
        {"\\x41BC", false, ""},
        {"\\Qa.b\\E", false, ""},
        {"k[ey]+", true, "k"},
        {"caf\u00e9", true, ""},
        {"[]a]bc", false, "bc"},
    };
    const std::string subjects[] = {"", "VBoxService.exe", "c:\\vbox", "software\\microsoft\\windows",
                                    "SOFTWARE\\Microsoft\\Windows\n", "OllyDbg.EXE", "select * FROM x WHERE y",
                                    "SELECT * FROM x WHERE y", "IDAQ64.exe", "myida.exe", "abd", "abcd", "abbbc", "xxyz",
                                    "bcdef", "ABC", "\u212Aey", "Key", "CAF\u00c9", "]bc", "a.b"};
    for (const auto& p : patterns) {
        Regex re(p.text, p.caseless);
        EXPECT_EQ(re.GetRequiredText(), p.required) << p.text;
        for (const auto& subject : subjects) {
            std::string lower = subject;
            bool ascii = true;
            for (char& c : lower) {
                ascii = ascii && static_cast<unsigned char>(c) < 0x80;
                c = AsciiLower(c);
            }
            EXPECT_EQ(re.Search(subject, ascii ? &lower : nullptr), re.Search(subject)) << p.text << " on " << subject;
        }
    }
    // Catastrophic backtracking gives up instead of hanging.
    Regex slow("^(\\w+)+\\s$", false);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(slow.Search(std::string(64, 'a')));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    EXPECT_EQ(slow.GetGiveUps(), 1u);
}

// An expression searches a small file's strings with the interpreter and is
// compiled to machine code once it has searched a good deal of text: the
// answers, and the give-ups on runaway backtracking, are the same before
// and after.
TEST(CapaRegex, SameAnswersBeforeAndAfterItIsCompiled)
{
    const std::vector<std::pair<std::string, bool>> subjects = {
        {"VMwareTray.exe", true}, {"vmware", false},        {"\u00c9VMWARETRAY.EXE", true},
        {"tray.exe", false},      {"vmwaretray-exe", false}, {std::string("vmwaretray\0.exe", 15), false},
        {"x\xff\xfevmwaretray.exe", true}};
    Regex re("vmware(tray|user)\\.exe", true);
    Regex slow("^(\\w+)+\\s$", false);
    const std::string runaway(64, 'a');
    // Far more text than is interpreted before the expression is compiled.
    for (int round = 0; round < 4000; ++round) {
        for (const auto& [subject, matches] : subjects)
            ASSERT_EQ(re.Search(subject), matches) << subject << " in round " << round;
        if (round % 1000 == 0)
            EXPECT_FALSE(slow.Search(runaway));
        else
            EXPECT_TRUE(slow.Search(std::string(round % 50 + 1, 'b') + " "));
    }
    EXPECT_EQ(re.GetGiveUps(), 0u);
    EXPECT_EQ(slow.GetGiveUps(), 4u);

    // Threads searching one expression while it is compiled.
    Regex shared("vmware(tray|user)\\.exe", true);
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int round = 0; round < 1000; ++round)
                for (const auto& [subject, matches] : subjects)
                    if (shared.Search(subject) != matches)
                        ++wrong;
        });
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(wrong.load(), 0);
}

// A pattern taken from the rule cache is compiled at its first search: it
// answers as one compiled at once, refuses a pattern over the length
// limit at once, and one that does not compile after all matches nothing.
TEST(CapaRegex, CompiledAtItsFirstSearch)
{
    for (const auto& [pattern, caseless] : std::vector<std::pair<std::string, bool>>{
             {"vbox(service|tray)\\.exe", true}, {"^ida(q|w)(64)?\\.exe$", true}, {"SELECT \\*", false}}) {
        Regex now(pattern, caseless);
        Regex later(pattern, caseless, Regex::Known{});
        EXPECT_EQ(later.GetRequiredText(), now.GetRequiredText()) << pattern;
        for (const char* subject : {"VBoxService.exe", "c:\\vboxtray.exe", "idaq64.exe", "IDAW.EXE", "SELECT * FROM",
                                    "select * from", ""})
            EXPECT_EQ(later.Search(subject), now.Search(subject)) << pattern << " on " << subject;
    }
    EXPECT_THROW(Regex(std::string(Regex::kMaxPatternLength + 1, 'a'), false, Regex::Known{}), std::invalid_argument);
    Regex broken("(unclosed", false, Regex::Known{});
    EXPECT_FALSE(broken.Search("(unclosed"));
    EXPECT_EQ(broken.GetGiveUps(), 0u);
}

TEST(CapaRuleLinking, DependenciesCyclesAndWhatCannotBeExtracted)
{
    auto set = LinkTexts({
        RuleText("base", "basic block", "    - api: a\n", "", "lib/base/x"),
        RuleText("by name", "function", "    - match: base\n"),
        RuleText("by namespace", "function", "    - match: lib/base\n"),
        RuleText("cycle a", "function", "    - match: cycle b\n"),
        RuleText("cycle b", "function", "    - or:\n      - match: cycle a\n      - api: b\n"),
        RuleText("self", "function", "    - or:\n      - match: self\n      - api: c\n"),
        RuleText("after cycle", "function", "    - match: cycle a\n"),
        RuleText("cycle as alternative", "function", "    - or:\n      - match: cycle a\n      - api: d\n"),
        RuleText("missing", "function", "    - match: nothing like it\n"),
        RuleText("wider", "basic block", "    - match: by name\n"),
        RuleText("dotnet only", "function", "    - and:\n      - class: System.IO.File\n      - api: e\n"),
        RuleText("dotnet alternative", "function", "    - or:\n      - property/read: System.Environment::OSVersion\n      - api: f\n"),
        RuleText("dotnet api", "function", "    - api: System.Threading.Mutex::ctor\n"),
        RuleText("dotnet path", "function", "    - api: System.Threading.Thread.Abort\n"),
        RuleText("negated dotnet", "function", "    - and:\n      - api: g\n      - not:\n        - class: System.IO.File\n"),
        RuleText("counted dotnet", "function", "    - count(property(System.X::Y)): 2 or fewer\n"),
        RuleText("com", "function", "    - com/class: InternetExplorer\n"),
        RuleText("dynamic scope", "function", "    - call:\n      - api: h\n"),
        RuleText("dynamic alternative", "function", "    - or:\n      - call:\n        - api: h\n      - basic block:\n        - api: h\n"),
        RuleText("needs dotnet rule", "function", "    - match: dotnet only\n"),
    });
    EXPECT_EQ(Status(*set, "base"), "");
    EXPECT_EQ(Status(*set, "by name"), "");
    EXPECT_EQ(Status(*set, "by namespace"), "");
    EXPECT_NE(Status(*set, "cycle a").find("cycle: "), std::string::npos);
    EXPECT_NE(Status(*set, "cycle b").find("cycle: "), std::string::npos);
    EXPECT_NE(Status(*set, "self").find("cycle: self -> self"), std::string::npos);
    EXPECT_NE(Status(*set, "after cycle").find("needs rule 'cycle a', which is not evaluated"), std::string::npos);
    EXPECT_EQ(Status(*set, "cycle as alternative"), "");
    EXPECT_NE(Status(*set, "missing").find("'nothing like it', which is not loaded"), std::string::npos);
    EXPECT_EQ(Status(*set, "wider"), ""); // holds in blocks of functions where "by name" matched
    EXPECT_NE(Status(*set, "dotnet only").find("needs .NET class"), std::string::npos);
    EXPECT_EQ(Status(*set, "dotnet alternative"), "");
    EXPECT_NE(Status(*set, "dotnet api").find(".NET api"), std::string::npos);
    EXPECT_NE(Status(*set, "dotnet path").find(".NET api"), std::string::npos); // not the C library's abort
    EXPECT_NE(Status(*set, "negated dotnet").find("negates .NET class"), std::string::npos);
    EXPECT_NE(Status(*set, "counted dotnet").find("negates .NET property"), std::string::npos);
    EXPECT_NE(Status(*set, "com").find("COM class"), std::string::npos);
    EXPECT_NE(Status(*set, "dynamic scope").find("dynamic-only scope 'call'"), std::string::npos);
    EXPECT_EQ(Status(*set, "dynamic alternative"), "");
    EXPECT_NE(Status(*set, "needs dotnet rule").find("rule 'dotnet only'"), std::string::npos);

    // Every rule comes after the rules it matches.
    std::map<std::string, std::size_t> order;
    for (std::size_t i = 0; i < set->GetRules().size(); ++i)
        order[set->GetRules()[i]->definition->name] = i;
    EXPECT_LT(order.at("base"), order.at("by name"));
    EXPECT_LT(order.at("base"), order.at("by namespace"));

    // The log summary counts by reason.
    const auto lines = set->Summarise();
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines[0].find(std::to_string(set->GetRules().size()) + " evaluated"), std::string::npos) << lines[0];
    bool dotnet = false;
    for (const auto& l : lines)
        dotnet = dotnet || l.find("need .NET metadata") != std::string::npos;
    EXPECT_TRUE(dotnet);
}

// Thousands of rules matching one another in a chain, and a long cycle:
// linking neither recurses nor loops.
TEST(CapaRuleLinking, LongChainsAndCycles)
{
    std::vector<std::string> texts;
    constexpr int kChain = 5000;
    texts.push_back(RuleText("link0", "function", "    - api: a\n"));
    for (int i = 1; i < kChain; ++i)
        texts.push_back(RuleText("link" + std::to_string(i), "function", "    - match: link" + std::to_string(i - 1) + "\n"));
    for (int i = 0; i < kChain; ++i)
        texts.push_back(RuleText("ring" + std::to_string(i), "function",
                                 "    - match: ring" + std::to_string((i + 1) % kChain) + "\n"));
    auto set = LinkTexts(texts);
    ASSERT_EQ(set->GetRules().size(), static_cast<std::size_t>(kChain));
    for (int i = 0; i < kChain; ++i)
        EXPECT_EQ(set->GetRules()[i]->definition->name, "link" + std::to_string(i));
    EXPECT_EQ(set->GetUnsupported().size(), static_cast<std::size_t>(kChain));
    EXPECT_NE(set->GetUnsupported()[0].reason.find("cycle"), std::string::npos);
}

TEST(CapaRuleLinking, NamesAcrossFolders)
{
    std::vector<std::shared_ptr<Rule>> rules;
    auto add = [&](const std::string& text, const char* file, bool readOnly) {
        auto read = ReadRules(text, file, readOnly);
        rules.insert(rules.end(), read.rules.begin(), read.rules.end());
    };
    add(RuleText("shared", "function", "    - api: program\n"), "data/shared.yml", true);
    add(RuleText("shared", "function", "    - api: user\n"), "user/shared.yml", false);
    add(RuleText("twice", "function", "    - api: first\n"), "user/a.yml", false);
    add(RuleText("twice", "function", "    - api: second\n"), "user/b.yml", false);
    auto set = RuleSet::Link(rules, {}, 4);
    // The user's rule replaces the program's; of two user rules the first stays.
    ASSERT_EQ(set->GetRules().size(), 2u);
    EXPECT_EQ(Find(*set, "shared").root->value, "user");
    EXPECT_EQ(Find(*set, "twice").root->value, "first");
    ASSERT_EQ(set->GetUnsupported().size(), 2u);
    EXPECT_NE(set->GetUnsupported()[0].reason.find("replaced by the user's rule"), std::string::npos);
    EXPECT_NE(set->GetUnsupported()[1].reason.find("same name (user/a.yml)"), std::string::npos);
}

// Folders are read recursively; files are read again only when they change.
TEST(CapaRuleLoading, FoldersAndChanges)
{
    const fs::path dir = fs::temp_directory_path() / ("quorix-capa-load-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir / "user" / "deep" / "er");
    fs::create_directories(dir / "user" / ".hidden");
    auto write = [](const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; };
    write(dir / "user" / "deep" / "er" / "one.yml", RuleText("one", "function", "    - api: a\n"));
    write(dir / "user" / "two.YAML", RuleText("two", "function", "    - api: b\n"));
    write(dir / "user" / ".hidden" / "three.yml", RuleText("three", "function", "    - api: c\n"));
    write(dir / "user" / "notes.txt", "not a rule");
    write(dir / "user" / "broken.yml", "rule: [\n");
    // A linked folder is read; a link back up does not loop.
    fs::create_directories(dir / "elsewhere");
    write(dir / "elsewhere" / "four.yml", RuleText("four", "function", "    - api: d\n"));
    fs::create_directory_symlink(dir / "elsewhere", dir / "user" / "linked");
    fs::create_directory_symlink(dir / "user", dir / "user" / "deep" / "up");
    const std::vector<RuleFolder> folders{{dir / "missing", true}, {dir / "user", false}};

    auto set = RuleSet::Load(folders);
    EXPECT_EQ(Status(*set, "one"), "");
    EXPECT_EQ(Status(*set, "two"), "");
    EXPECT_EQ(Status(*set, "three"), "(absent)");
    EXPECT_EQ(Status(*set, "four"), "");
    EXPECT_EQ(set->GetFileCount(), 4u);
    ASSERT_EQ(set->GetErrors().size(), 1u);
    EXPECT_EQ(set->GetErrors()[0].file, dir / "user" / "broken.yml");

    // A changed file is read again; the unchanged one comes from the cache.
    auto before = Find(*set, "two").definition;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    write(dir / "user" / "deep" / "er" / "one.yml", RuleText("one renamed", "function", "    - api: a\n"));
    fs::last_write_time(dir / "user" / "deep" / "er" / "one.yml",
                        fs::last_write_time(dir / "user" / "two.YAML") + std::chrono::seconds(5));
    auto again = RuleSet::Load(folders);
    EXPECT_EQ(Status(*again, "one"), "(absent)");
    EXPECT_EQ(Status(*again, "one renamed"), "");
    EXPECT_EQ(Find(*again, "two").definition, before);
    fs::remove_all(dir);
}

namespace {

// Two statement trees are the same, field by field.
void ExpectSameNode(const Node& a, const Node& b, const std::string& where)
{
    EXPECT_EQ(a.kind, b.kind) << where;
    EXPECT_EQ(a.scope, b.scope) << where;
    EXPECT_EQ(a.text, b.text) << where;
    EXPECT_EQ(a.description, b.description) << where;
    EXPECT_EQ(a.minimum, b.minimum) << where;
    EXPECT_EQ(a.feature, b.feature) << where;
    EXPECT_EQ(a.value, b.value) << where;
    EXPECT_EQ(a.number, b.number) << where;
    EXPECT_EQ(a.operand, b.operand) << where;
    EXPECT_EQ(a.bits, b.bits) << where;
    EXPECT_EQ(a.bytes, b.bytes) << where;
    ASSERT_EQ(!a.regex, !b.regex) << where;
    if (a.regex) {
        EXPECT_EQ(a.regex->GetPattern(), b.regex->GetPattern()) << where;
        EXPECT_EQ(a.regex->IsCaseless(), b.regex->IsCaseless()) << where;
    }
    EXPECT_EQ(a.unextractable, b.unextractable) << where;
    EXPECT_EQ(a.group, b.group) << where;
    EXPECT_EQ(a.countMin, b.countMin) << where;
    EXPECT_EQ(a.countMax, b.countMax) << where;
    ASSERT_EQ(a.children.size(), b.children.size()) << where;
    for (std::size_t i = 0; i < a.children.size(); ++i)
        ExpectSameNode(*a.children[i], *b.children[i], where + "/" + std::to_string(i));
}

void ExpectSameDefinition(const RuleDefinition& a, const RuleDefinition& b)
{
    EXPECT_EQ(a.name, b.name);
    EXPECT_EQ(a.description, b.description) << a.name;
    EXPECT_EQ(a.nameSpace, b.nameSpace) << a.name;
    EXPECT_EQ(a.author, b.author) << a.name;
    EXPECT_EQ(a.staticScope, b.staticScope) << a.name;
    EXPECT_EQ(a.dynamicScope, b.dynamicScope) << a.name;
    EXPECT_EQ(a.text, b.text) << a.name;
    EXPECT_EQ(a.file, b.file) << a.name;
    EXPECT_EQ(a.line, b.line) << a.name;
    ASSERT_EQ(a.attack.size(), b.attack.size()) << a.name;
    for (std::size_t i = 0; i < a.attack.size(); ++i)
        EXPECT_EQ(a.attack[i].text + a.attack[i].id + a.attack[i].tactic + a.attack[i].technique +
                      a.attack[i].subTechnique,
                  b.attack[i].text + b.attack[i].id + b.attack[i].tactic + b.attack[i].technique +
                      b.attack[i].subTechnique)
            << a.name;
    ASSERT_EQ(a.mbc.size(), b.mbc.size()) << a.name;
    for (std::size_t i = 0; i < a.mbc.size(); ++i)
        EXPECT_EQ(a.mbc[i].text + a.mbc[i].id + a.mbc[i].objective + a.mbc[i].behavior + a.mbc[i].method,
                  b.mbc[i].text + b.mbc[i].id + b.mbc[i].objective + b.mbc[i].behavior + b.mbc[i].method)
            << a.name;
    EXPECT_EQ(a.references, b.references) << a.name;
    EXPECT_EQ(a.readOnly, b.readOnly) << a.name;
    EXPECT_EQ(a.library, b.library) << a.name;
}

void ExpectSameSet(const RuleSet& a, const RuleSet& b)
{
    ASSERT_EQ(a.GetRules().size(), b.GetRules().size());
    for (std::size_t i = 0; i < a.GetRules().size(); ++i) {
        const Rule& x = *a.GetRules()[i];
        const Rule& y = *b.GetRules()[i];
        ExpectSameDefinition(*x.definition, *y.definition);
        EXPECT_EQ(x.scope, y.scope) << x.definition->name;
        ASSERT_EQ(!x.root, !y.root) << x.definition->name;
        if (x.root)
            ExpectSameNode(*x.root, *y.root, x.definition->name);
    }
    ASSERT_EQ(a.GetUnsupported().size(), b.GetUnsupported().size());
    for (std::size_t i = 0; i < a.GetUnsupported().size(); ++i) {
        ExpectSameDefinition(*a.GetUnsupported()[i].rule, *b.GetUnsupported()[i].rule);
        EXPECT_EQ(a.GetUnsupported()[i].reason, b.GetUnsupported()[i].reason);
    }
    EXPECT_EQ(a.GetUnsupportedGroups(), b.GetUnsupportedGroups());
    ASSERT_EQ(a.GetErrors().size(), b.GetErrors().size());
    for (std::size_t i = 0; i < a.GetErrors().size(); ++i)
        EXPECT_EQ(a.GetErrors()[i].file.string() + ":" + std::to_string(a.GetErrors()[i].line) + " " +
                      a.GetErrors()[i].message,
                  b.GetErrors()[i].file.string() + ":" + std::to_string(b.GetErrors()[i].line) + " " +
                      b.GetErrors()[i].message);
    EXPECT_EQ(a.GetFileCount(), b.GetFileCount());
}

// Moves the time of every file under the folder an hour on, so that the
// process' own memory of the files counts them as changed and reads them
// again; until then they count as changed just now, whose rules a load
// never takes from the cache folder without reading their bytes.
void TouchAll(const fs::path& dir)
{
    for (const auto& entry : fs::recursive_directory_iterator(dir))
        if (entry.is_regular_file())
            fs::last_write_time(entry.path(), fs::last_write_time(entry.path()) + std::chrono::hours(1));
}

// The cache's temporary folder, removed at the end.
struct CacheFolders {
    fs::path root = fs::temp_directory_path() / ("quorix-capa-cache-" + std::to_string(::getpid()));
    fs::path rules = root / "rules";
    fs::path cache = root / "cache";
    CacheFolders()
    {
        fs::remove_all(root);
        fs::create_directories(rules);
    }
    ~CacheFolders() { fs::remove_all(root); }
    static void Write(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }
    // one.yml (api aaaa), two.yml (api b), three.yml (api c).
    void WriteThreeRules() const
    {
        Write(rules / "one.yml", RuleText("one", "function", "    - api: aaaa\n"));
        Write(rules / "two.yml", RuleText("two", "function", "    - api: b\n"));
        Write(rules / "three.yml", RuleText("three", "function", "    - api: c\n"));
    }
};

} // namespace

// The rules of the whole collection come back from the cache folder as
// they were read from their files.
TEST(CapaRuleCache, CollectionComesBackWhole)
{
    REQUIRE_SHARED_DATA(kCapaRules);
    CacheFolders dirs;
    fs::copy(kCapaRules, dirs.rules, fs::copy_options::recursive);
    const std::vector<RuleFolder> folders{{dirs.rules, false}};
    auto read = RuleSet::Load(folders, dirs.cache);
    const fs::path cacheFile = testsupport::OnlyFileIn(dirs.cache, ".bin");
    const std::string written = testsupport::FileBytes(cacheFile);
    ASSERT_FALSE(written.empty());

    EXPECT_EQ(read->GetFilesRead(), read->GetFileCount());

    // Every file's rules come from the cache: the files were touched, so
    // their bytes are read, and the cache file is written again only to
    // hold their new times.
    TouchAll(dirs.rules);
    auto cached = RuleSet::Load(folders, dirs.cache);
    ExpectSameSet(*read, *cached);
    EXPECT_EQ(cached->GetFilesRead(), cached->GetFileCount());
    const std::string rewritten = testsupport::FileBytes(cacheFile);
    EXPECT_EQ(rewritten.size(), written.size());
    // Nothing changed since: the cache file is not written again.
    RuleSet::ForgetFilesRead();
    const auto rewrittenTime = fs::last_write_time(cacheFile);
    ExpectSameSet(*read, *RuleSet::Load(folders, dirs.cache));
    EXPECT_EQ(testsupport::FileBytes(cacheFile), rewritten);
    EXPECT_EQ(fs::last_write_time(cacheFile), rewrittenTime);
}

// A file unchanged for a while when its bytes were read is not read again
// by a later process while the system's stamp of it is the same: a change
// of its bytes, of its time or of the file in its place is read again, and
// so is a file changed just before it was read.
TEST(CapaRuleCache, SettledFilesAreTakenFromItUnread)
{
    CacheFolders dirs;
    dirs.WriteThreeRules();
    // Settled: their last change well before they are read.
    std::this_thread::sleep_for(std::chrono::milliseconds(2200));
    // Changed just now, as far as the clock can tell (a time ahead of it).
    CacheFolders::Write(dirs.rules / "fresh.yml", RuleText("fresh", "function", "    - api: d\n"));
    fs::last_write_time(dirs.rules / "fresh.yml", fs::last_write_time(dirs.rules / "fresh.yml") + std::chrono::hours(1));
    const std::vector<RuleFolder> folders{{dirs.rules, false}};
    RuleSet::ForgetFilesRead();
    auto first = RuleSet::Load(folders, dirs.cache);
    EXPECT_EQ(first->GetFilesRead(), 4u);
    const fs::path cacheFile = testsupport::OnlyFileIn(dirs.cache, ".bin");
    const std::string written = testsupport::FileBytes(cacheFile);

    // As in a new process: only the file changed just before it was read
    // is read again, and the cache file stays as it is.
    RuleSet::ForgetFilesRead();
    auto second = RuleSet::Load(folders, dirs.cache);
    ExpectSameSet(*first, *second);
    EXPECT_EQ(second->GetFilesRead(), 1u);
    EXPECT_EQ(testsupport::FileBytes(cacheFile), written);

    // New bytes of the same size and time; the same bytes at a new time;
    // another file in the place of one.
    const auto time = fs::last_write_time(dirs.rules / "one.yml");
    CacheFolders::Write(dirs.rules / "one.yml", RuleText("one", "function", "    - api: zzzz\n"));
    fs::last_write_time(dirs.rules / "one.yml", time);
    fs::last_write_time(dirs.rules / "two.yml", fs::last_write_time(dirs.rules / "two.yml") + std::chrono::seconds(1));
    CacheFolders::Write(dirs.rules / "three.new", RuleText("three", "function", "    - api: cc\n"));
    fs::rename(dirs.rules / "three.new", dirs.rules / "three.yml");
    RuleSet::ForgetFilesRead();
    auto third = RuleSet::Load(folders, dirs.cache);
    EXPECT_EQ(third->GetFilesRead(), 4u);
    EXPECT_EQ(Find(*third, "one").root->value, "zzzz");
    EXPECT_EQ(Find(*third, "two").root->value, "b");
    EXPECT_EQ(Find(*third, "three").root->value, "cc");
}

// The files a listing of settled folders found are found again without
// listing while no folder changed; a file added or removed anywhere in
// them, a new folder, or a link to nothing that comes to point at a folder,
// is seen by the next load.
TEST(CapaRuleCache, SettledFoldersAreListedAgainOnlyWhenTheyChange)
{
    CacheFolders dirs;
    fs::create_directories(dirs.rules / "sub");
    CacheFolders::Write(dirs.rules / "one.yml", RuleText("one", "function", "    - api: a\n"));
    CacheFolders::Write(dirs.rules / "sub" / "two.yml", RuleText("two", "function", "    - api: b\n"));
    const fs::path linked = dirs.root / "linked";
    fs::create_directories(linked);
    fs::create_directory_symlink(dirs.root / "not yet", linked / "later");
    std::this_thread::sleep_for(std::chrono::milliseconds(2200));
    const std::vector<RuleFolder> folders{{dirs.rules, false}};
    auto load = [&] {
        RuleSet::ForgetFilesRead(); // as a new process
        return RuleSet::Load(folders, dirs.cache);
    };
    auto first = load();
    EXPECT_EQ(Status(*first, "one"), "");
    EXPECT_EQ(Status(*first, "two"), "");
    const fs::path listingFile = testsupport::OnlyFileIn(dirs.cache, ".folders");
    const std::string listing = testsupport::FileBytes(listingFile);
    const auto listingTime = fs::last_write_time(listingFile);
    ExpectSameSet(*first, *load());
    EXPECT_EQ(testsupport::FileBytes(listingFile), listing);
    EXPECT_EQ(fs::last_write_time(listingFile), listingTime) << "settled folders were listed again";

    CacheFolders::Write(dirs.rules / "sub" / "three.yml", RuleText("three", "function", "    - api: c\n"));
    EXPECT_EQ(Status(*load(), "three"), "");
    fs::create_directories(dirs.rules / "new" / "deeper");
    CacheFolders::Write(dirs.rules / "new" / "deeper" / "four.yml", RuleText("four", "function", "    - api: d\n"));
    EXPECT_EQ(Status(*load(), "four"), "");
    fs::remove(dirs.rules / "one.yml");
    auto last = load();
    EXPECT_EQ(Status(*last, "one"), "(absent)");
    EXPECT_EQ(Status(*last, "two"), "");

    // The link's folder is settled; its target, made later, changes none
    // of the folders the listing went through.
    const std::vector<RuleFolder> linkedFolders{{linked, false}};
    const fs::path linkedCache = dirs.root / "linked cache";
    RuleSet::ForgetFilesRead();
    EXPECT_EQ(Status(*RuleSet::Load(linkedFolders, linkedCache), "five"), "(absent)");
    fs::create_directories(dirs.root / "not yet");
    CacheFolders::Write(dirs.root / "not yet" / "five.yml", RuleText("five", "function", "    - api: e\n"));
    RuleSet::ForgetFilesRead();
    EXPECT_EQ(Status(*RuleSet::Load(linkedFolders, linkedCache), "five"), "");
}

// A changed file is read again, even with the same size and time; a
// removed one leaves the cache; the rules of the others stay.
TEST(CapaRuleCache, ChangedFilesAreNeverTakenFromIt)
{
    CacheFolders dirs;
    dirs.WriteThreeRules();
    const std::vector<RuleFolder> folders{{dirs.rules, false}};
    auto first = RuleSet::Load(folders, dirs.cache);
    EXPECT_EQ(Find(*first, "one").root->value, "aaaa");

    // Same size, same time: only the bytes tell.
    const auto time = fs::last_write_time(dirs.rules / "one.yml");
    CacheFolders::Write(dirs.rules / "one.yml", RuleText("one", "function", "    - api: zzzz\n"));
    fs::last_write_time(dirs.rules / "one.yml", time);
    fs::remove(dirs.rules / "three.yml");
    TouchAll(dirs.rules); // the process' memory of the files goes by time
    auto second = RuleSet::Load(folders, dirs.cache);
    EXPECT_EQ(Find(*second, "one").root->value, "zzzz");
    EXPECT_EQ(Status(*second, "two"), "");
    EXPECT_EQ(Status(*second, "three"), "(absent)");

    // The cache now holds what the files hold.
    const std::string written = testsupport::FileBytes(testsupport::OnlyFileIn(dirs.cache, ".bin"));
    RuleSet::ForgetFilesRead();
    auto third = RuleSet::Load(folders, dirs.cache);
    ExpectSameSet(*second, *third);
    EXPECT_EQ(testsupport::FileBytes(testsupport::OnlyFileIn(dirs.cache, ".bin")), written);
}

// A file is looked at in its own folder wherever it lies: beside others,
// alone in its folder, after a subfolder's files. A change to any one of
// them alone is seen, and no other rule changes with it.
TEST(CapaRuleCache, EachFileIsLookedAtWhereverItLies)
{
    CacheFolders dirs;
    const std::vector<std::string> files = {"mixed/a.yml", "mixed/b.yml", "mixed/sub/a.yml", "mixed/z.yml", "solo/a.yml"};
    auto nameOf = [](const std::string& file) {
        std::string name = file.substr(0, file.size() - 4);
        std::replace(name.begin(), name.end(), '/', '-');
        return name;
    };
    for (const auto& f : files) {
        fs::create_directories((dirs.rules / f).parent_path());
        CacheFolders::Write(dirs.rules / f, RuleText(nameOf(f), "function", "    - api: aaaa\n"));
    }
    const std::vector<RuleFolder> folders{{dirs.rules, false}};
    RuleSet::ForgetFilesRead();
    auto first = RuleSet::Load(folders, dirs.cache, 2);
    ASSERT_EQ(first->GetRules().size(), files.size());
    for (std::size_t changed = 0; changed < files.size(); ++changed) {
        SCOPED_TRACE(files[changed]);
        const fs::path p = dirs.rules / files[changed];
        CacheFolders::Write(p, RuleText(nameOf(files[changed]), "function", "    - api: zzzz\n"));
        fs::last_write_time(p, fs::last_write_time(p) + std::chrono::hours(1)); // a stamp of its own
        auto set = RuleSet::Load(folders, dirs.cache, 2);
        EXPECT_TRUE(set->GetErrors().empty());
        for (std::size_t k = 0; k < files.size(); ++k)
            EXPECT_EQ(Find(*set, nameOf(files[k])).root->value, k <= changed ? "zzzz" : "aaaa") << files[k];
    }
}

// A damaged, truncated, foreign or unreadable cache file is not trusted:
// the rules are read from their files and the cache is written anew.
TEST(CapaRuleCache, DamagedCacheFilesAreIgnored)
{
    CacheFolders dirs;
    std::ofstream(dirs.rules / "one.yml", std::ios::binary)
        << RuleText("one", "function", "    - or:\n      - api: a\n      - string: /x+y/i\n");
    TouchAll(dirs.rules);
    const std::vector<RuleFolder> folders{{dirs.rules, false}};
    auto read = RuleSet::Load(folders, dirs.cache);
    const fs::path cacheFile = testsupport::OnlyFileIn(dirs.cache, ".bin");
    const std::string good = testsupport::FileBytes(cacheFile);

    std::string flipped = good;
    flipped[flipped.size() - 10] ^= 0x55;
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"empty", ""},
        {"truncated", good.substr(0, good.size() / 2)},
        {"one byte changed", flipped},
        {"foreign", "rule:\n  meta:\n    name: not a cache\n"},
        {"huge lengths", std::string(64, '\xff')},
    };
    for (const auto& [what, bytes] : cases) {
        SCOPED_TRACE(what);
        std::ofstream(cacheFile, std::ios::binary | std::ios::trunc) << bytes;
        RuleSet::ForgetFilesRead();
        auto again = RuleSet::Load(folders, dirs.cache);
        ExpectSameSet(*read, *again);
        EXPECT_EQ(testsupport::FileBytes(cacheFile), good);
    }
    // A folder in the cache file's place: nothing read, nothing written, the rules still read.
    fs::remove(cacheFile);
    fs::create_directories(cacheFile);
    RuleSet::ForgetFilesRead();
    ExpectSameSet(*read, *RuleSet::Load(folders, dirs.cache));
}

// The files of each folder are taken in the order of their paths, folder
// by folder (component by component: "a/x.yml" before "a-b/x.yml"), which
// decides which of two rules of one name stays and the order of the
// errors: alike when the files are read and when their rules come from
// the cache file.
TEST(CapaRuleCache, FilesAreTakenInTheOrderOfTheirPaths)
{
    CacheFolders dirs;
    const fs::path program = dirs.root / "program";
    fs::create_directories(program);
    fs::create_directories(dirs.rules / "a");
    fs::create_directories(dirs.rules / "a-b");
    CacheFolders::Write(program / "b.yml", RuleText("program", "function", "    - api: p\n"));
    CacheFolders::Write(program / "broken.yml", "rule: [\n");
    CacheFolders::Write(dirs.rules / "a-b" / "x.yml", RuleText("twice", "function", "    - api: second\n"));
    CacheFolders::Write(dirs.rules / "a" / "x.yml", RuleText("twice", "function", "    - api: first\n"));
    CacheFolders::Write(dirs.rules / "a" / "broken.yml", "rule: [\n");
    const std::vector<RuleFolder> folders{{program, true}, {dirs.rules, false}};
    for (const bool fromCache : {false, true}) {
        SCOPED_TRACE(fromCache ? "from the cache file" : "read from the files");
        RuleSet::ForgetFilesRead();
        EXPECT_EQ(fs::exists(dirs.cache), fromCache);
        auto set = RuleSet::Load(folders, dirs.cache);
        EXPECT_EQ(Status(*set, "program"), "");
        EXPECT_EQ(Find(*set, "twice").root->value, "first");
        ASSERT_EQ(set->GetUnsupported().size(), 1u);
        EXPECT_NE(set->GetUnsupported()[0].reason.find("same name (" + (dirs.rules / "a" / "x.yml").string() + ")"),
                  std::string::npos)
            << set->GetUnsupported()[0].reason;
        ASSERT_EQ(set->GetErrors().size(), 2u);
        EXPECT_EQ(set->GetErrors()[0].file, program / "broken.yml");
        EXPECT_EQ(set->GetErrors()[1].file, dirs.rules / "a" / "broken.yml");
    }
}

// Every rule of the public collection is read: evaluated, or not evaluated
// with its reason; no file fails.
TEST(CapaCollection, EveryRuleLoadsOrSaysWhyNot)
{
    REQUIRE_SHARED_DATA(kCapaRules);
    auto set = RuleSet::Load({{kCapaRules, false}});
    for (const auto& e : set->GetErrors())
        ADD_FAILURE() << e.file << ":" << e.line << ": " << e.message;
    std::set<fs::path> files;
    std::size_t count = 0;
    for (const auto& entry : fs::recursive_directory_iterator(kCapaRules))
        if (entry.is_regular_file() && entry.path().extension() == ".yml")
            files.insert(entry.path());
    EXPECT_EQ(set->GetFileCount(), files.size());
    std::set<fs::path> seen;
    for (const auto& r : set->GetRules()) {
        seen.insert(r->definition->file);
        ++count;
    }
    for (std::size_t i = 0; i < set->GetUnsupported().size(); ++i) {
        const auto& u = set->GetUnsupported()[i];
        seen.insert(u.rule->file);
        ++count;
        EXPECT_FALSE(u.reason.empty()) << u.rule->name;
        // Only what this engine cannot see is a reason in the collection:
        // no invalid rules, no cycles, no missing dependencies.
        const std::string& group = set->GetUnsupportedGroups()[i];
        EXPECT_TRUE(group == ".NET" || group == "COM" || group == "dynamic" || group == "dependency")
            << u.rule->name << ": " << u.reason;
    }
    EXPECT_EQ(seen, files);
    EXPECT_EQ(count, files.size());
    // Most of the collection is evaluated.
    EXPECT_GT(set->GetRules().size(), set->GetUnsupported().size() * 2);

    // Known rules, by what they need.
    const std::pair<const char*, const char*> known[] = {
        {"create TCP socket", ""},
        {"encode data using XOR", ""},
        {"check for PEB BeingDebugged flag", ""},
        {"create or open mutex on Windows", ""},
        {"capture screenshot via keybd event", ""}, // its dynamic alternative is left out
        {"check for debugger via API", ""},         // its .NET alternatives are left out
        {"create new application domain in .NET", "needs .NET"},
    };
    for (const auto& [name, reason] : known)
        EXPECT_NE(Status(*set, name).find(reason), std::string::npos) << name << ": " << Status(*set, name);
}

// The rules shipped in the data folder load and are evaluated; the ATT&CK
// and MBC lists the new-rule dialog offers are entries a rule reads into
// their parts, they hold every entry of the shipped rules, and where the
// public collection uses an identifier of the lists, it names the same
// technique or behaviour (a technique may sit under several tactics, so the
// first part is not compared).
TEST(CapaShippedData, RulesAndEntryLists)
{
    const fs::path data = fs::path(buildpaths::SourceDir()) / "data" / "capa";
    auto shipped = RuleSet::Load({{data, true}});
    for (const auto& e : shipped->GetErrors())
        ADD_FAILURE() << e.file << ":" << e.line << ": " << e.message;
    for (const auto& u : shipped->GetUnsupported())
        ADD_FAILURE() << u.rule->name << ": " << u.reason;
    ASSERT_FALSE(shipped->GetRules().empty());

    // Each list line as an entry of a rule, read by the rule reader.
    auto lines = [&](const char* name) {
        std::ifstream in(data / name);
        std::vector<std::string> out;
        for (std::string line; std::getline(in, line);)
            if (!line.empty())
                out.push_back(line);
        return out;
    };
    const auto attackLines = lines("attack.txt"), mbcLines = lines("mbc.txt");
    ASSERT_FALSE(attackLines.empty());
    ASSERT_FALSE(mbcLines.empty());
    std::string meta = "    att&ck:\n";
    for (const auto& l : attackLines)
        meta += "      - '" + l + "'\n";
    meta += "    mbc:\n";
    for (const auto& l : mbcLines)
        meta += "      - '" + l + "'\n";
    auto read = ReadRules(RuleText("lists", "function", "    - api: a\n", meta), "lists.yml", true);
    ASSERT_TRUE(read.errors.empty()) << read.errors.front().message;
    ASSERT_EQ(read.rules.size(), 1u);
    const RuleDefinition& lists = *read.rules[0]->definition;
    ASSERT_EQ(lists.GetAttackTechniques().size(), attackLines.size());
    ASSERT_EQ(lists.GetMbcBehaviors().size(), mbcLines.size());
    std::set<std::string> attackTexts, mbcTexts;
    for (const auto& t : lists.GetAttackTechniques()) {
        EXPECT_TRUE(!t.tactic.empty() && !t.technique.empty() && t.id.size() >= 5 && t.id[0] == 'T') << t.text;
        EXPECT_TRUE(attackTexts.insert(t.text).second) << "twice: " << t.text;
    }
    for (const auto& b : lists.GetMbcBehaviors()) {
        EXPECT_TRUE(!b.objective.empty() && !b.behavior.empty() && b.id.size() >= 5) << b.text;
        EXPECT_TRUE(mbcTexts.insert(b.text).second) << "twice: " << b.text;
    }
    for (const auto& r : shipped->GetRules()) {
        for (const auto& t : r->definition->GetAttackTechniques())
            EXPECT_TRUE(attackTexts.count(t.text)) << r->definition->name << ": " << t.text;
        for (const auto& b : r->definition->GetMbcBehaviors())
            EXPECT_TRUE(mbcTexts.count(b.text)) << r->definition->name << ": " << b.text;
    }

    REQUIRE_SHARED_DATA(kCapaRules);
    auto collection = RuleSet::Load({{kCapaRules, false}});
    std::map<std::string, std::set<std::string>> named; // identifier -> "technique::sub" as the collection writes it
    auto note = [&](const RuleDefinition& d) {
        for (const auto& t : d.GetAttackTechniques())
            named["A" + t.id].insert(t.technique + "::" + t.subTechnique);
        for (const auto& b : d.GetMbcBehaviors())
            named["M" + b.id].insert(b.behavior + "::" + b.method);
    };
    for (const auto& r : collection->GetRules())
        note(*r->definition);
    for (const auto& u : collection->GetUnsupported())
        note(*u.rule);
    std::size_t compared = 0;
    auto check = [&](const std::string& key, const std::string& name, const std::string& text) {
        auto it = named.find(key);
        if (it == named.end() || key.size() == 1)
            return;
        ++compared;
        EXPECT_TRUE(it->second.count(name)) << text << " is named otherwise in the collection: " << *it->second.begin();
    };
    for (const auto& t : lists.GetAttackTechniques())
        check("A" + t.id, t.technique + "::" + t.subTechnique, t.text);
    for (const auto& b : lists.GetMbcBehaviors())
        check("M" + b.id, b.behavior + "::" + b.method, b.text);
    EXPECT_GT(compared, 0u);
}

// Only rules with a string, substring or regular expression statement
// anywhere in their tree read the strings of the file; unsupported rules
// are never evaluated.
TEST(CapaRules, ReadsStringsOnlyWithAStringStatement)
{
    struct Case {
        const char* features;
        bool reads;
    };
    const Case cases[] = {
        {"    - api: kernel32.CreateFileA\n", false},
        {"    - and:\n      - mnemonic: cmp\n      - number: 0x5A4D\n", false},
        {"    - bytes: 4D 5A\n", false},
        {"    - characteristic: stack string\n", false},
        {"    - string: hello\n", true},
        {"    - and:\n      - mnemonic: cmp\n      - or:\n        - number: 1\n        - substring: ell\n", true},
        {"    - count(string(/he.lo/i)): 2 or more\n", true},
        {"    - not:\n      - string: /^x/\n", true},
        {"    - and:\n      - string: hello\n      - com/class: Foo\n", false}, // unsupported: not evaluated
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.features);
        auto set = LinkTexts({RuleText("r", "function", c.features)});
        EXPECT_EQ(capa::ReadsStrings(set->GetRules()), c.reads);
    }
    // One reading rule among others is enough.
    auto mixed = LinkTexts({RuleText("a", "function", cases[0].features), RuleText("b", "file", cases[4].features)});
    EXPECT_TRUE(capa::ReadsStrings(mixed->GetRules()));
    EXPECT_FALSE(capa::ReadsStrings({}));
}

} // namespace rules_test
