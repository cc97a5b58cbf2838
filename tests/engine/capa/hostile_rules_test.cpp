// Rule files written to stop the reader: texts the YAML parser would read
// for ever or grow without end on. Each is read in a child process with a
// deadline, so that a reader that hangs fails the test instead of stopping
// the suite.
#include "engine/capa/rules.h"
#include "tests/support/boundedchild.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>


namespace hostile_rules_test {

namespace fs = std::filesystem;
using namespace zefra::capa;

namespace {

constexpr int kDeadlineSeconds = 10;

// A child may take 3 GiB: far more than any rule file needs.
std::optional<std::string> InChild(const std::function<std::string()>& body)
{
    return testsupport::RunInChild(body, kDeadlineSeconds, std::uint64_t{3} << 30);
}

// Errors and rules, one a line: "error <file name> <line> <message>",
// "rule <name>" and, for a rule that is not evaluated, "problem <reason>".
std::string Describe(const std::vector<std::shared_ptr<Rule>>& rules, const std::vector<RuleFileError>& errors)
{
    std::ostringstream out;
    for (const auto& e : errors)
        out << "error " << e.file.filename().string() << " " << e.line << " " << e.message << "\n";
    for (const auto& r : rules) {
        out << "rule " << r->definition->name << "\n";
        if (!r->problem.empty())
            out << "problem " << r->problem << "\n";
    }
    return out.str();
}

struct Hostile {
    const char* name;
    std::string text;
    std::uint32_t line;  // of the error
    std::string message; // part of it
};

std::vector<Hostile> HostileTexts()
{
    const std::string rule =
        "rule:\n  meta:\n    name: r\n    scopes:\n      static: function\n      dynamic: unsupported\n"
        "  features:\n    - api: a\n";
    // A list of one-letter items: about 250 bytes of the parser's memory for
    // each two bytes of text.
    std::string items;
    for (int i = 0; i < 1000000; ++i)
        items += "a,";
    return {
        // A ',' where a document starts or after its top node: yaml-cpp
        // 0.7 reads an empty document there without consuming the ',',
        // again and again.
        {"comma", ",", 1, "','"},
        {"comma-line", "\n\n  ,\n", 3, "','"},
        {"comma-after-quoted", "'api', 'a'\n", 1, "','"},
        {"comma-after-flow-map", "{a: b}, x\n", 1, "','"},
        {"comma-after-list", "[a]\n,\n", 2, "','"},
        {"comma-after-block-list", "- a\n,\n", 2, "','"},
        {"comma-after-block-text", "|\n a\n,\n", 3, "','"},
        {"comma-after-anchor", "&x ,\n", 1, "','"},
        {"comma-after-tag", "!t ,\n", 1, "','"},
        {"comma-after-start", "--- ,\n", 1, "','"},
        {"comma-after-end", "...\n,\n", 2, "','"},
        {"comma-after-directive", "%YAML 1.2\n---\n,\n", 3, "','"},
        {"comma-after-rule", rule + "...\n,\n", 10, "','"},
        // A '?' key after a top node that leaves the scanner without a map
        // to put it in: the same.
        {"key-after-flow-map", "{}x\n? a\n", 2, "'?'"},
        // Nodes beyond what any rule file holds.
        {"many-nodes", "rule:\n  meta:\n    name: big\n    references: [" + items + "a]\n  features:\n    - api: a\n", 4,
         "YAML nodes"},
    };
}

} // namespace

// Each hostile text is read in bounded time, with one error at its place;
// nothing of it is taken for a rule.
TEST(CapaHostileRules, ReadWithAnErrorInBoundedTime)
{
    for (const auto& h : HostileTexts()) {
        const auto out = InChild([&] {
            auto read = ReadRules(h.text, h.name + std::string(".yml"), false);
            return Describe(read.rules, read.errors);
        });
        if (!out) {
            ADD_FAILURE() << h.name << ": the reader did not end within " << kDeadlineSeconds << " s";
            continue;
        }
        std::istringstream lines(*out);
        std::string word, file;
        std::uint32_t line = 0;
        std::string message;
        lines >> word >> file >> line;
        std::getline(lines, message);
        EXPECT_EQ(word, "error") << h.name << ":\n" << *out;
        EXPECT_EQ(file, h.name + std::string(".yml")) << h.name;
        EXPECT_EQ(line, h.line) << h.name << ": " << message;
        EXPECT_NE(message.find(h.message), std::string::npos) << h.name << ": " << message;
        EXPECT_EQ(out->find("\n", out->find("\n") + 1), std::string::npos) << h.name << ": more than one line:\n"
                                                                          << *out;
    }
}

// A folder holding every hostile file and a good rule: the good rule loads,
// each hostile file is an error of its own.
TEST(CapaHostileRules, GoodFileBesideThemLoads)
{
    const fs::path dir = fs::temp_directory_path() / ("quorix-capa-hostile-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    const auto hostile = HostileTexts();
    for (const auto& h : hostile)
        std::ofstream(dir / (h.name + std::string(".yml")), std::ios::binary) << h.text;
    std::ofstream(dir / "good.yml", std::ios::binary)
        << "rule:\n  meta:\n    name: good\n    scopes:\n      static: function\n      dynamic: unsupported\n"
           "  features:\n    - and:\n      - api: CreateFileA\n      - string: \"a, b\"\n";

    const auto out = InChild([&] {
        auto set = RuleSet::Load({{dir, false}});
        std::vector<std::shared_ptr<Rule>> none;
        std::string text = Describe(none, set->GetErrors());
        for (const auto& r : set->GetRules())
            text += "rule " + r->definition->name + "\n";
        return text;
    });
    fs::remove_all(dir);
    ASSERT_TRUE(out.has_value()) << "loading the folder did not end within " << kDeadlineSeconds << " s";
    EXPECT_NE(out->find("rule good\n"), std::string::npos) << *out;
    for (const auto& h : hostile)
        EXPECT_NE(out->find("error " + std::string(h.name) + ".yml " + std::to_string(h.line) + " "),
                  std::string::npos)
            << h.name << ":\n"
            << *out;
}

// Rules that reuse the lists of their anchors are read within one budget
// for the whole file: a list of descriptions walked once for each of
// thousands of statements, and many rules each built of doubling aliases,
// are refused with the reason instead of taking minutes and gigabytes.
TEST(CapaHostileRules, AliasesExpandWithinAFileBudget)
{
    const std::string head = "rule:\n  meta:\n    name: r\n    scopes:\n      static: function\n";
    std::string descriptions = head + "  x: &x {description: d}\n  d: &d [";
    for (int i = 0; i < 10000; ++i)
        descriptions += "*x, ";
    descriptions += "{api: a}]\n  e: &e [";
    for (int i = 0; i < 1000; ++i)
        descriptions += "{or: *d}, ";
    descriptions += "{api: b}]\n  features:\n    - or: [{or: *e}, {or: *e}, {or: *e}, {or: *e}, {or: *e}, {or: *e}]\n";
    // Each rule 8,191 statements, under the bound of one rule.
    std::string doubling;
    for (int d = 0; d < 300; ++d) {
        doubling += "---\nrule:\n  meta:\n    name: r" + std::to_string(d) +
                    "\n    scopes:\n      static: function\n  x0: &x0 {api: a}\n";
        for (int i = 1; i < 13; ++i)
            doubling += "  x" + std::to_string(i) + ": &x" + std::to_string(i) + " [{or: *x" + std::to_string(i - 1) +
                        "}, {or: *x" + std::to_string(i - 1) + "}]\n";
        doubling += "  features:\n    - or: *x12\n";
    }
    const std::pair<const char*, std::string> cases[] = {{"descriptions", descriptions}, {"doubling", doubling}};
    for (const auto& [name, text] : cases) {
        const auto out = InChild([&] {
            auto read = ReadRules(text, "aliases.yml", false);
            return Describe(read.rules, read.errors);
        });
        if (!out) {
            ADD_FAILURE() << name << ": the reader did not end within " << kDeadlineSeconds << " s";
            continue;
        }
        // The last rule is refused for the file's budget; none is an error.
        const std::string lines = "\n" + *out;
        const auto last = lines.rfind("\nrule ");
        ASSERT_NE(last, std::string::npos) << name << ":\n" << lines.substr(0, 2000);
        EXPECT_NE(lines.find("problem the rules of the file hold more than", last), std::string::npos)
            << name << ":\n" << lines.substr(last);
        EXPECT_EQ(lines.find("\nerror "), std::string::npos) << name;
    }
}

} // namespace hostile_rules_test
