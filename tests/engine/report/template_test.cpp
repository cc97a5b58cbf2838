// Report templates: the language, its escaping of file text, its limits and
// the shipped templates on real files.
#include "engine/report/template.h"
#include "engine/zefra.h"
#include "tests/support/buildpaths.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cwchar>
#include <unistd.h>
#include <filesystem>
#include <fstream>

namespace template_test {

namespace {

namespace fs = std::filesystem;
using zefra::TemplateValue;

// The tags markup text opens, as the markup control reads it: "\[" is a
// literal bracket, any other "[" opens a tag up to "]". Closing tags are
// listed with their slash.
std::vector<std::wstring> Tags(const std::wstring& markup)
{
    std::vector<std::wstring> tags;
    // Collects the plain characters since the last blank, line break or tag. Only its last
    // character counts: it decides whether the next "[" is a literal one.
    std::wstring pending;
    for (std::size_t i = 0; i < markup.size(); ++i) {
        const wchar_t c = markup[i];
        if (c == L'\n' || c == L' ') {
            pending.clear();
            continue;
        }
        // The bracket takes the place of the backslash, so one backslash covers one bracket only:
        // "\[[b]" gives a literal "[" and then the tag b.
        if (c == L'[' && !pending.empty() && pending.back() == L'\\') {
            pending.back() = L'[';
            continue;
        }
        if (c == L'[') {
            // Without a closing bracket the rest of the text becomes the tag, and the index is set
            // to the end so that the loop stops. Otherwise it is left on the "]", which the loop's
            // own increment steps over.
            const std::size_t close = markup.find(L']', i);
            tags.push_back(markup.substr(i + 1, close == std::wstring::npos ? std::wstring::npos : close - i - 1));
            pending.clear();
            i = close == std::wstring::npos ? markup.size() : close;
            continue;
        }
        pending += c;
    }
    return tags;
}

// Builds the data that the tests of the language render: a map whose "items" is a list of maps,
// one for each name in the given order, each with a "name" text and the same "va" number. No key
// called "missing" exists, and several templates rely on that.
TemplateValue Names(const std::vector<std::wstring>& names)
{
    TemplateValue root = TemplateValue::Map();
    TemplateValue list = TemplateValue::List();
    for (const std::wstring& name : names) {
        TemplateValue entry = TemplateValue::Map();
        entry.map["name"] = TemplateValue::Text(name);
        entry.map["va"] = TemplateValue::Number(0x401000);
        list.list.push_back(entry);
    }
    root.map["items"] = list;
    return root;
}

// Puts each name between tags of the template's own and reads the output back with Tags. A bracket
// that got through unescaped would add a tag, and a backslash at the end of a name would take away
// the "[/dim]" behind it, so comparing the whole tag list catches both.
TEST(ReportTemplate, FileTextNeverOpensATagOrALink)
{
    // The names ending in a backslash matter because the template's "[/dim]" follows them
    // directly. The one that already holds "\[" checks that a bracket with a backslash before it
    // stays literal after escaping.
    const std::vector<std::wstring> hostile = {
        L"[vfile]x[/vfile]", L"[/dim]", L"name\\", L"a\\[b", L"<script>alert(1)</script>", L"it's", L"[va]0x1000[/va]",
        L"line\nbreak[rva]", L"\\", L"[[[", L"]]]",
    };
    const std::wstring out = zefra::RenderTemplate(
        "{% for i in items %}[dim]{{i.name}}[/dim] [va]{{i.va|hex}}[/va]\n{% endfor %}", Names(hostile));
    // Four tags for each name, in template order: the 11 names must give exactly 44.
    std::vector<std::wstring> expected;
    for (std::size_t i = 0; i < hostile.size(); ++i)
        expected.insert(expected.end(), {L"dim", L"/dim", L"va", L"/va"});
    EXPECT_EQ(Tags(out), expected) << std::string(out.begin(), out.end());
    // One output line per name: a line break in a name becomes a blank.
    EXPECT_EQ(std::count(out.begin(), out.end(), L'\n'), std::ptrdiff_t(hostile.size()));
    // The text keeps its characters: the bracket comes back, the angle
    // brackets are markup text's ordinary characters.
    EXPECT_NE(out.find(L"\\[vfile]x\\[/vfile]"), std::wstring::npos);
    EXPECT_NE(out.find(L"<script>"), std::wstring::npos);
}

// Pins the exact output for one value at a time. A backslash inside the text stays as it is, but
// one at the end gets a zero width space (U+200B) after it, so that it no longer touches a tag's
// bracket that follows. Tab, carriage return and line feed become one blank each, which is why
// "\r\n" gives two.
TEST(ReportTemplate, EscapingOfSingleValues)
{
    // The case with a null character passes its length of 7, since a string built from the bare
    // literal would end at "nul".
    const struct {
        std::wstring in, out;
    } cases[] = {
        {L"plain", L"plain"},
        {L"[b]", L"\\[b]"},
        {L"end\\", L"end\\\u200B"},
        {L"a\\b", L"a\\b"},
        {L"tab\there\r\n", L"tab here  "},
        {L"", L""},
        // Control characters show in the form a C string spells them.
        {std::wstring(L"nul\0end", 7), L"nul\\x00end"},
        {L"\x01\x07\x08\x0B\x0C\x0E\x1F", L"\\x01\\x07\\x08\\x0b\\x0c\\x0e\\x1f"},
        {L"\x1B[31mred", L"\\x1b\\[31mred"},
        {L"del\x7F", L"del\\x7f"},
        {L"\x80\x85\x9B\x9F", L"\\x80\\x85\\x9b\\x9f"},
        // Printable neighbours stay as they are.
        {L"~\xA0\xE9\u2026\u202E", L"~\xA0\xE9\u2026\u202E"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(zefra::EscapeMarkupText(c.in), c.out);
}

// The check and the path builder must agree: what IsValidTemplateName refuses, ReportTemplatePath
// answers with std::invalid_argument instead of a path.
TEST(ReportTemplate, TemplateNamesStayInTheTemplatesFolder)
{
    for (const char* good : {"PE", "ELF", "MachO", "archive", "x86_64-ok"}) {
        EXPECT_TRUE(zefra::IsValidTemplateName(good)) << good;
        EXPECT_EQ(zefra::ReportTemplatePath(good), fs::path("templates") / (std::string(good) + ".tpl"));
    }
    // Dots are refused altogether, so "tar.gz" fails just as ".." does, although it would not
    // leave the folder. The last two cases hold a letter outside ASCII and a line break after an
    // otherwise good name.
    for (const char* bad : {"", "tar.gz", "../etc", "a/b", "a\\b", "x y", "..", "/abs", "n\xc3\xa9", "PE\n"}) {
        EXPECT_FALSE(zefra::IsValidTemplateName(bad)) << bad;
        EXPECT_THROW(zefra::ReportTemplatePath(bad), std::invalid_argument) << bad;
    }
    // Length is limited too: 65 letters are refused even though each of them is allowed.
    EXPECT_FALSE(zefra::IsValidTemplateName(std::string(65, 'a')));
    // An include is held to the same rule.
    EXPECT_THROW(zefra::RenderTemplate("{% include \"../x\" %}", TemplateValue::Map(), "/tmp"), std::runtime_error);
}

TEST(ReportTemplate, ErrorsNameTheLineAndTheFault)
{
    // Each message is searched for within the error, so a case gives the "template line N" part
    // only where the line number is what it checks.
    const struct {
        const char* text;
        const char* message;
    } cases[] = {
        {"ok\n{{ missing }}", "template line 2: unknown name \"missing\""},
        {"{% for x in items %}\nno end", "template line 1: \"for\" without \"endfor\""},
        {"{% if items %}", "\"if\" without \"endif\""},
        {"{{ items | shout }}", "unknown filter \"shout\""},
        {"a\n\n{% while x %}", "template line 3: unexpected \"while\""},
        {"{{ items }}", "\"items\" is not a single value"},
        {"{{ 'x' }}", "does not name a value"},
        {"{% for x in items limit many %}{% endfor %}", "the limit must be a number"},
        {"{{ n | pad }}", "needs a width"},
        {"{{ open", "\"{{\" is not closed"},
        {"{% endfor %}", "unexpected \"endfor\""},
    };
    // The number "n" has to exist, or the case with "pad" would fail on an unknown name before it
    // got to the missing width. Likewise "items" must be a list for the "not a single value" case.
    TemplateValue root = Names({L"a"});
    root.map["n"] = TemplateValue::Number(1);
    for (const auto& c : cases) {
        try {
            zefra::RenderTemplate(c.text, root);
            ADD_FAILURE() << "no error for " << c.text;
        } catch (const std::runtime_error& e) {
            // Only std::runtime_error is accepted as a template fault; another exception type
            // would leave the loop and fail the test.
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
    }
}

// `depth` blocks, each opening on a line of its own, closed or not.
std::string Nested(std::size_t depth, const std::string& open, const std::string& close, bool closed = true)
{
    std::string text;
    for (std::size_t i = 0; i < depth; ++i)
        text += open + "\n";
    text += "deep\n";
    // With `closed` false no closing line is written, which leaves the text with open blocks only.
    for (std::size_t i = 0; closed && i < depth; ++i)
        text += close + "\n";
    return text;
}

// The error of rendering `text`, "" when it renders.
std::string RenderError(const std::string& text, const TemplateValue& root, const fs::path& folder = {})
{
    // The empty string stands for success, so callers can compare with "" to require that a text
    // renders.
    try {
        zefra::RenderTemplate(text, root, folder);
        return {};
    } catch (const std::runtime_error& e) {
        return e.what();
    }
}

TEST(ReportTemplate, DeepNestingIsRefusedWithoutRunningOutOfStack)
{
    const std::size_t deep = 50000; // about a megabyte of template
    // The mixed case fits this text as well: its opening spans two lines with one block on each,
    // and half the depth gives the same 50000 blocks.
    const std::string tooDeep = "line 65: blocks and includes nested more than 64 deep";
    const struct {
        const char* what;
        std::string text;
    } cases[] = {
        {"if", Nested(deep, "{% if items %}", "{% endif %}")},
        {"if not", Nested(deep, "{% if not missing %}", "{% endif %}")},
        {"else", Nested(deep, "{% if missing %}{% else %}", "{% endif %}")},
        {"for", Nested(deep, "{% for i in items %}", "{% endfor %}")},
        {"mixed", Nested(deep / 2, "{% for i in items %}\n{% if i.name %}", "{% endif %}{% endfor %}")},
        {"never closed", Nested(deep, "{% if items %}", "", false)},
    };
    // An unknown name in an "if" counts as false and raises no error, so the "if not" and "else"
    // cases go down into their nested part and fail on depth alone.
    const TemplateValue root = Names({L"a"});
    for (const auto& c : cases) {
        // In a child process: before the limit, this overflowed the stack.
        EXPECT_EXIT(
            {
                const std::string error = RenderError(c.text, root);
                std::fprintf(stderr, "%s\n", error.c_str());
                std::_Exit(error.find(tooDeep) != std::string::npos ? 0 : 1);
            },
            ::testing::ExitedWithCode(0), "")
            << c.what;
    }
    // The limit itself still renders.
    EXPECT_EQ(RenderError(Nested(64, "{% if items %}", "{% endif %}"), root), "");
    EXPECT_NE(RenderError(Nested(65, "{% if items %}", "{% endif %}"), root).find(tooDeep), std::string::npos);

    // Includes count towards the depth, and the error names the template
    // it is in: 40 blocks, the include, then the 24th block of the included.
    const fs::path dir = fs::temp_directory_path() / ("report_nesting_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    std::ofstream(dir / "inner.tpl") << Nested(40, "{% if items %}", "{% endif %}");
    std::string outer;
    // Each pass wraps the text so far in one more block, so all 40 openings come before the first
    // "endif".
    for (int i = 0; i < 40; ++i)
        outer = "{% if items %}\n" + outer + "{% endif %}\n";
    // The first "endif" closes the innermost block, so the include lands inside all 40. The
    // include itself counts as one level: 40 + 1 + 23 makes 64, and the included template's 24th
    // block is the 65th.
    outer.insert(outer.find("{% endif %}"), "{% include \"inner\" %}\n");
    const std::string error = RenderError(outer, root, dir);
    fs::remove_all(dir);
    EXPECT_NE(error.find("template inner.tpl line 24: blocks and includes nested more than 64 deep"),
              std::string::npos)
        << error;
}

// Loops nested over long lists that write nothing would render for ever:
// rendering stops at its step limit and says so, at the loop's line.
TEST(ReportTemplate, NestedLoopsThatWriteNothingStopAtTheStepLimit)
{
    // Each of the twelve levels multiplies the passes by the length of the list, while the text
    // holds nothing but loop tags, so a limit on output size would not end it.
    const TemplateValue root = Names(std::vector<std::wstring>(200, L"s"));
    std::string text;
    for (int i = 0; i < 12; ++i)
        text = "{% for s in items %}\n" + text + "{% endfor %}\n";
    // Before the limit, this never ended.
    const std::string error = RenderError(text, root);
    EXPECT_NE(error.find("rendering stopped after 1000000 steps: loops nest too deep over long lists"),
              std::string::npos)
        << error;
    // Two levels over the same list are far from it.
    EXPECT_EQ(RenderError("{% for s in items %}{% for t in items %}{% endfor %}{% endfor %}", root), "");
}

TEST(ReportTemplate, LongListsAreCutWithAMoreLine)
{
    // The list must stay longer than both kDefaultRowLimit and kMaxRowLimit. Otherwise nothing
    // would be cut in the later renders and their counts would be wrong.
    std::vector<std::wstring> names(5000, L"n");
    const TemplateValue root = Names(names);
    std::wstring out = zefra::RenderTemplate("{% for i in items limit 10 %}{{i.name}}\n{% endfor %}", root);
    // Ten rows and the closing "more" line, which reports 5000 - 10 = 4990.
    EXPECT_EQ(std::count(out.begin(), out.end(), L'\n'), 11);
    EXPECT_NE(out.find(L"[dim]... 4990 more[/dim]\n"), std::wstring::npos);
    // No limit: the default; a larger one: the ceiling.
    out = zefra::RenderTemplate("{% for i in items %}x\n{% endfor %}", root);
    EXPECT_EQ(std::count(out.begin(), out.end(), L'\n'), std::ptrdiff_t(zefra::kDefaultRowLimit + 1));
    out = zefra::RenderTemplate("{% for i in items limit 999999 %}x\n{% endfor %}", root);
    EXPECT_EQ(std::count(out.begin(), out.end(), L'\n'), std::ptrdiff_t(zefra::kMaxRowLimit + 1));
    // Entries the data left out (past what a loop can show) count too.
    TemplateValue counted = Names({L"a"});
    // One entry is present and shown, so the 7 in the "more" line come from `omitted` alone.
    counted.map["items"].omitted = 7;
    EXPECT_EQ(zefra::RenderTemplate("{% if items %}{% for i in items limit 1 %}{{i.name}}\n{% endfor %}{% endif %}",
                                    counted),
              L"a\n[dim]... 7 more[/dim]\n");
    // Nested loops cannot make the report unbounded.
    TemplateValue nested = TemplateValue::Map();
    nested.map["items"] = TemplateValue::List();
    // Each of the 200 outer entries is itself a list of 200 names with 30 characters, up to 1.2
    // million characters in all. The inner loop runs over the loop variable `l` directly.
    nested.map["items"].list.assign(200, Names(std::vector<std::wstring>(200, L"a long name to fill the report")).map["items"]);
    EXPECT_THROW(zefra::RenderTemplate("{% for l in items %}{% for i in l %}{{i.name}}{% endfor %}{% endfor %}", nested),
                 std::runtime_error);
}

// A line with only a comment or a loop tag disappears with its indentation and line break, while
// the "if" line stays because it prints "none".
TEST(ReportTemplate, StatementLinesLeaveNoLineAndFiltersFormat)
{
    // The longer name shows both filters at work: cut:8 keeps six characters and adds "..", and
    // pad:9 then adds one blank. "first" is short enough to be left whole and gets four blanks.
    TemplateValue root = Names({L"first", L"a-much-longer-name"});
    root.map["n"] = TemplateValue::Number(0x1234);
    // 5 MiB and a half, which the size filter must print as "5.5 MiB".
    root.map["big"] = TemplateValue::Number(5 * 1024 * 1024 + 1024 * 512);
    root.map["e"] = TemplateValue::Number(200);
    const std::wstring out = zefra::RenderTemplate("{# a comment #}\n"
                                                   "  {% for i in items %}\n"
                                                   "{{loop.index}}:{{i.name|cut:8|pad:9}}|\n"
                                                   "  {% endfor %}\n"
                                                   "{% if not missing %}none{% else %}some{% endif %}\n"
                                                   "{{n|hex}} {{n}} {{big|size}} {{e|shade}}\n",
                                                   root);
    EXPECT_EQ(out, L"1:first    |\n2:a-much.. |\nnone\n0x1234 4660 5.5 MiB 50\n");
}

// ---- the shipped templates on real files ------------------------------------------

std::shared_ptr<zefra::AnalysisEnvironment> Environment()
{
    // The data folder of the build tree is where the shipped templates are looked up, under
    // "templates".
    return std::make_shared<zefra::AnalysisEnvironment>("", fs::path(buildpaths::BuildRoot()) / "data", fs::path(), "", "",
                                                        "");
}

// Takes the path of a real report: analyse the file, derive the template's name from the detected
// file type, resolve it in the data folder and render it. The caller never picks the template, so
// a wrongly detected type shows up as a wrong report.
std::wstring Report(const std::shared_ptr<zefra::File>& file)
{
    auto environment = Environment();
    auto analysis = std::make_shared<zefra::Analysis>(file, environment);
    analysis->Run();
    const auto type = analysis->GetOrCreate<zefra::FileType>();
    const fs::path path = environment->ResolveDataPath(zefra::ReportTemplatePath(zefra::ReportTemplateName(*type)));
    return analysis->RunTemplate(path);
}

std::wstring Report(const fs::path& path) { return Report(std::make_shared<zefra::CFile>(path)); }

// Answers whether each tag in the report is one of the listed names or belongs to the block, color
// or ent- families. An empty tag "[]" counts as unknown.
bool AllTagsKnown(const std::wstring& report)
{
    for (const std::wstring& tag : Tags(report)) {
        // Closing tags are checked under the same name as their opening ones, and anything from a
        // colon on is dropped before the comparison.
        std::wstring name = tag[0] == L'/' ? tag.substr(1) : tag;
        name = name.substr(0, name.find(L':'));
        const bool known = name == L"dim" || name == L"normal" || name == L"rva" || name == L"va" || name == L"fa" ||
                           name == L"vfile" || name == L"error" || name.rfind(L"block", 0) == 0 ||
                           name.rfind(L"color", 0) == 0 || name.rfind(L"ent-", 0) == 0;
        if (!known)
            return false;
    }
    return true;
}

// Each fixture must show one text typical of its format and contain no unknown tag.
TEST(ReportTemplate, ShippedTemplatesRenderRealFiles)
{
    const fs::path fixtures(buildpaths::FixtureDir());
    const struct {
        const char* file;
        const wchar_t* expected;
    } cases[] = {
        {"sample-x86_64.exe", L"[va]0x140001000[/va]"}, // .text
        {"sample-i686.exe", L"Imports"},
        {"sample-native.elf", L"[block1] Sections [/block1]"},
        {"sample-x86_64.macho", L"Mach-O"},
    };
    for (const auto& c : cases) {
        const std::wstring report = Report(fixtures / c.file);
        EXPECT_NE(report.find(c.expected), std::wstring::npos) << c.file << "\n" << std::string(report.begin(), report.end());
        EXPECT_TRUE(AllTagsKnown(report)) << c.file;
    }
    // A PE's section line links its virtual address and its raw offset and
    // shades its entropy.
    const std::wstring pe = Report(fixtures / "sample-x86_64.exe");
    // The blanks between the columns are part of the expected text, so changing the column widths
    // in the shipped template means changing this line too.
    EXPECT_NE(pe.find(L".text         [va]0x140001000[/va]  [fa]0x600[/fa]"), std::wstring::npos);
    EXPECT_NE(pe.find(L"[ent-"), std::wstring::npos);
    EXPECT_NE(pe.find(L"GetLastError"), std::wstring::npos);
}

TEST(ReportTemplate, ArchiveMembersBecomeFileLinks)
{
    const fs::path dir = fs::temp_directory_path() / ("report_zip_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    // Member names as a hostile archive spells them.
    const std::string command = "cd '" + dir.string() + "' && /usr/bin/python3 -c \"import zipfile;"
                                "z=zipfile.ZipFile('t.zip','w');"
                                "[z.writestr(n, 'x') for n in ('a.txt', '[vfile]x[/vfile]')];z.close()\"";
    // The archive is written by the system's Python, and without it there is nothing to report on,
    // so a failure ends the test here.
    ASSERT_EQ(std::system(command.c_str()), 0);
    const std::wstring report = Report(dir / "t.zip");
    fs::remove_all(dir);
    EXPECT_NE(report.find(L"[vfile]a.txt[/vfile]"), std::wstring::npos);
    // The outer tags are the template's link; the member's own brackets appear inside it as
    // literal ones.
    EXPECT_NE(report.find(L"[vfile]\\[vfile]x\\[/vfile][/vfile]"), std::wstring::npos);
    const std::vector<std::wstring> tags = Tags(report);
    // One opening tag for each member. If the second name's brackets were read as tags, the count
    // would be 3.
    EXPECT_EQ(std::count(tags.begin(), tags.end(), L"vfile"), 2);
}

TEST(ReportTemplate, MemberNamesReachTheReportWholeWithControlsEscaped)
{
    const fs::path dir = fs::temp_directory_path() / ("report_names_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    // The doubled backslashes reach Python as escapes such as \x1b, and Python turns them into the
    // real control characters in the member names.
    const std::string command = "cd '" + dir.string() + "' && /usr/bin/python3 -c \"import zipfile;"
                                "z=zipfile.ZipFile('t.zip','w');"
                                "[z.writestr(n, 'x') for n in ('L'*5000+'.txt', 'a\\x1b[31mred\\x07.txt',"
                                " 'b\\x7f.txt', 'c\\x01\\x1f.txt')];z.close()\"";
    ASSERT_EQ(std::system(command.c_str()), 0);
    const std::wstring report = Report(dir / "t.zip");
    fs::remove_all(dir);
    // Narrowed character by character, for the failure message only.
    const std::string shown(report.begin(), report.end());
    // A name of thousands of characters stays one whole link: the report box
    // cuts what it draws and opens the member by the whole name.
    EXPECT_NE(report.find(L"[vfile]" + std::wstring(5000, L'L') + L".txt[/vfile]"), std::wstring::npos);
    // Here "\x1b" is four visible characters in the report, and the "[" that followed the control
    // character is escaped like any other bracket.
    for (const wchar_t* name : {L"[vfile]a\\x1b\\[31mred\\x07.txt[/vfile]", L"[vfile]b\\x7f.txt[/vfile]",
                                L"[vfile]c\\x01\\x1f.txt[/vfile]"})
        EXPECT_NE(report.find(name), std::wstring::npos) << std::string(name, name + std::wcslen(name));
    // Looks at the whole report, so a raw control character outside the member links fails the
    // test as well.
    EXPECT_EQ(std::count_if(report.begin(), report.end(), zefra::IsShownEscaped), 0) << shown;
    EXPECT_TRUE(AllTagsKnown(report));
}

TEST(ReportTemplate, ImagesAndMissingTemplates)
{
    // A 1 x 1 PNG.
    static const std::uint8_t png[] = {
        0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A, 0x00, 0x00, 0x00, 0x0D, 0x49, 0x48, 0x44, 0x52, 0x00, 0x00,
        0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x06, 0x00, 0x00, 0x00, 0x1F, 0x15, 0xC4, 0x89, 0x00, 0x00, 0x00,
        0x0D, 0x49, 0x44, 0x41, 0x54, 0x78, 0x9C, 0x63, 0xF8, 0xCF, 0xC0, 0xF0, 0x1F, 0x00, 0x05, 0x00, 0x01, 0xFF,
        0x89, 0x99, 0x3D, 0x1D, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4E, 0x44, 0xAE, 0x42, 0x60, 0x82};
    auto file = std::make_shared<zefra::FileBuffer>(std::vector<std::uint8_t>(std::begin(png), std::end(png)),
                                                    L"dot.png", L"");
    const std::wstring report = Report(file);
    // Searching backwards from position 0 can match only at the start, so the heading must be the
    // very first text of the report.
    EXPECT_EQ(report.rfind(L"[block0] PNG [/block0]", 0), 0u) << std::string(report.begin(), report.end());
    EXPECT_TRUE(AllTagsKnown(report));

    // Used for both failing renders: after the first one throws, the same analysis must still be
    // able to take another template.
    auto analysis = std::make_shared<zefra::Analysis>(file, Environment());
    try {
        analysis->RunTemplate(fs::path(buildpaths::BuildRoot()) / "data" / "templates" / "nothing.tpl");
        ADD_FAILURE() << "a missing template rendered";
    } catch (const std::runtime_error& e) {
        // The message gives the file name without its folder.
        EXPECT_STREQ(e.what(), "cannot find template nothing.tpl");
    }
    // An error in a template file names the file.
    const fs::path broken = fs::temp_directory_path() / ("broken_" + std::to_string(::getpid()) + ".tpl");
    // The fault is on the second line, so the error has to count lines within the file. The path
    // lies outside the data folder, as RunTemplate takes the path it is given.
    std::ofstream(broken) << "ok\n{{ missing }}\n";
    try {
        analysis->RunTemplate(broken);
        ADD_FAILURE() << "a broken template rendered";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "template " + broken.filename().string() + " line 2: unknown name \"missing\"");
    }
    fs::remove(broken);
}

} // namespace

} // namespace template_test
