// Library functions ('FLRT'): reading signature files, matching definitions
// on hand-made code, and the MinGW fixture built with and without its symbol
// table, whose recognised names must agree with that table (read by the
// MinGW nm).
#include "engine/flirt/libsig.h"
#include "engine/zefra.h"
#include "tests/support/buildpaths.h"
#include "tests/support/commandoutput.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>

#include <sys/stat.h>
#include <unistd.h>

namespace flirt_test {

namespace fs = std::filesystem;
using namespace zefra;
using zefra::flirt::Matcher;
using zefra::flirt::Program;
using zefra::flirt::SignatureSet;

namespace {

using Bytes = std::vector<std::uint8_t>;

// ---- hand-made definitions --------------------------------------------------------

struct Fixup {
    std::uint32_t offset;
    std::string text; // "R4=name", "A4-10"
    std::uint8_t width = 4;
};

// One definition line for `code` with the bytes of the fixups left open.
std::string Line(const Bytes& code, const std::vector<Fixup>& fixups, const std::string& names)
{
    std::vector<bool> open(code.size());
    for (const auto& f : fixups)
        for (std::uint32_t b = f.offset; b < f.offset + f.width && b < code.size(); ++b)
            open[b] = true;
    std::string lead;
    char hex[16];
    for (std::size_t i = 0; i < std::min<std::size_t>(code.size(), 32); ++i) {
        std::snprintf(hex, sizeof hex, "%02x", code[i]);
        lead += open[i] ? ".." : hex;
    }
    Bytes rest;
    for (std::size_t i = 32; i < code.size(); ++i)
        rest.push_back(open[i] ? 0 : code[i]);
    const auto crc = static_cast<unsigned>(crc32(0, rest.data(), static_cast<uInt>(rest.size())));
    std::ostringstream line;
    line << lead << ' ' << std::hex << code.size() << ' ';
    std::snprintf(hex, sizeof hex, "%08x", crc);
    line << hex << ' ' << names;
    for (const auto& f : fixups)
        line << ' ' << std::hex << f.offset << ':' << f.text;
    return line.str();
}

std::shared_ptr<const SignatureSet> Set(const std::vector<std::string>& lines, const char* arch = "x86_64")
{
    std::string text = std::string("format libsig 1\narch ") + arch + "\nlib libtest.a\n";
    for (const auto& l : lines)
        text += l + "\n";
    std::vector<std::string> problems;
    auto set = SignatureSet::Parse(text, problems);
    EXPECT_TRUE(problems.empty()) << problems.front();
    return set;
}

// A function of 42 bytes that calls `callee` (rel32 at 5) and loads a
// global (rel32 at 31, across the end of the leading bytes).
Bytes LongFunction()
{
    return {0x48, 0x83, 0xEC, 0x28, 0xE8, 0,    0,    0,    0,    0x89, 0xC1, 0x83, 0xC1, 0x07,
            0x01, 0xC8, 0x0F, 0xAF, 0xC1, 0x31, 0xD2, 0xF7, 0xF1, 0x89, 0xD0, 0x83, 0xF0, 0x5A,
            0x90, 0x8B, 0x05, 0,    0,    0,    0,    0x01, 0xC8, 0x48, 0x83, 0xC4, 0x28, 0xC3};
}
const std::vector<Fixup> kLongFixups = {{5, "R4=callee"}, {31, "R4"}};

// A program image: code at file offsets = analysis addresses, virtual
// addresses from 0x400000.
struct Image {
    explicit Image(Bytes bytes, Address base = 0x400000)
        : file(std::make_shared<FileBuffer>(std::move(bytes), L"image", L"")),
          analysis(std::make_shared<Analysis>(file, nullptr)), mapping(*analysis)
    {
        mapping.MapIdentity(file->GetSize(), base, L"code");
    }
    Program Make(bool is64 = true) const { return Program(*file, mapping, is64); }

    std::shared_ptr<FileBuffer> file;
    std::shared_ptr<Analysis> analysis;
    MappingAnnotation mapping;
};

void Put(Bytes& image, std::size_t at, const Bytes& code)
{
    if (image.size() < at + code.size())
        image.resize(at + code.size(), 0xCC);
    std::copy(code.begin(), code.end(), image.begin() + static_cast<std::ptrdiff_t>(at));
}

void PutRel32(Bytes& image, std::size_t field, std::size_t target)
{
    const auto rel = static_cast<std::int32_t>(static_cast<std::int64_t>(target) - static_cast<std::int64_t>(field + 4));
    std::memcpy(image.data() + field, &rel, 4);
}

std::map<Address, std::string> Names(const std::vector<flirt::Recognised>& found)
{
    std::map<Address, std::string> names;
    for (const auto& r : found)
        names[r.start] = r.definition->names.front();
    return names;
}

TEST(FlirtSignatures, ReadsTheFormatAndReportsEachBadLine)
{
    const Bytes code = LongFunction();
    const std::string good = Line(code, kLongFixups, "good,alias");
    const std::string text = "# comment\nformat libsig 1\narch x86\nlib libone.a\n" + good +
                             "\n"
                             "zz 1 00000000 f\n"                   // 6
                             "c3 2 00000000 f\n"                   // 7
                             "c3 1 0000 f\n"                       // 8
                             "c3 1 00000000\n"                     // 9
                             "c3 1 00000000 f 5:R4=g\n"            // 10
                             "c3 1 00000000 f 0:X1\n"              // 11
                             "c3 0 00000000 f\n"                   // 12
                             "c3 1 00000000 f,,g\n"                // 13
                             "lib libtwo.a\n"
                             "c3 1 00000000 __imp__Beep@8 0:S1+2=_x\n";
    std::vector<std::string> problems;
    const auto set = SignatureSet::Parse(text, problems);
    ASSERT_TRUE(set);
    EXPECT_EQ(set->GetArchitecture(), ARCH_X86);
    const std::vector<std::string> lines = {"line 6:", "line 7:", "line 8:", "line 9:",
                                            "line 10:", "line 11:", "line 12:", "line 13:"};
    ASSERT_EQ(problems.size(), lines.size());
    for (std::size_t i = 0; i < lines.size(); ++i)
        EXPECT_EQ(problems[i].rfind(lines[i], 0), 0u) << problems[i];

    ASSERT_EQ(set->GetDefinitions().size(), 2u);
    const auto& first = set->GetDefinitions()[0];
    EXPECT_EQ(first.names, (std::vector<std::string>{"good", "alias"}));
    EXPECT_EQ(first.size, code.size());
    EXPECT_EQ(first.mask[5], 0);
    EXPECT_EQ(first.mask[4], 0xFF);
    ASSERT_EQ(first.references.size(), 2u);
    EXPECT_EQ(first.references[0].canonical, "callee");
    EXPECT_EQ(set->GetLibrary(first.library), "libone.a");
    const auto& second = set->GetDefinitions()[1];
    EXPECT_EQ(second.canonicals.front(), "Beep");
    EXPECT_EQ(second.references[0].correction, 2);
    EXPECT_EQ(second.references[0].canonical, "x");
    EXPECT_EQ(set->GetLibrary(second.library), "libtwo.a");
}

// Everything of two sets that matching reads.
void ExpectSameSets(const SignatureSet* a, const SignatureSet* b)
{
    ASSERT_EQ(!a, !b);
    if (!a)
        return;
    EXPECT_EQ(a->GetArchitecture(), b->GetArchitecture());
    ASSERT_EQ(a->GetDefinitions().size(), b->GetDefinitions().size());
    for (std::size_t i = 0; i < a->GetDefinitions().size(); ++i) {
        const auto& x = a->GetDefinitions()[i];
        const auto& y = b->GetDefinitions()[i];
        SCOPED_TRACE("definition " + std::to_string(i));
        EXPECT_EQ(x.lead, y.lead);
        EXPECT_EQ(x.mask, y.mask);
        EXPECT_EQ(x.leadSize, y.leadSize);
        EXPECT_EQ(x.size, y.size);
        EXPECT_EQ(x.crc, y.crc);
        EXPECT_EQ(x.names, y.names);
        EXPECT_EQ(x.canonicals, y.canonicals);
        EXPECT_EQ(x.restKey, y.restKey);
        EXPECT_EQ(a->GetLibrary(x.library), b->GetLibrary(y.library));
        ASSERT_EQ(x.references.size(), y.references.size());
        for (std::size_t r = 0; r < x.references.size(); ++r) {
            const auto& p = x.references[r];
            const auto& q = y.references[r];
            EXPECT_EQ(std::tie(p.offset, p.kind, p.width, p.correction, p.name, p.canonical, p.indirect),
                      std::tie(q.offset, q.kind, q.width, q.correction, q.name, q.canonical, q.indirect));
        }
    }
}

// A parsed file is kept in the cache folder and read back by the next
// reader, problems included; the cache serves only the very text it was
// made from (a file changed to the same size is parsed again), and a cache
// file whose bytes were damaged, cut short or swapped for another file's is
// ignored, the text parsed again and the cache file made whole again.
TEST(FlirtSignatures, ParsedFilesAreKeptInTheCacheFolderForTheirTextAlone)
{
    const fs::path folder = fs::temp_directory_path() / ("quorix-flirt-cache-" + std::to_string(::getpid()));
    fs::remove_all(folder);
    const Bytes code = LongFunction();
    const std::string text = "format libsig 1\narch x86\nlib libone.a\n" + Line(code, kLongFixups, "good,alias") +
                             "\nzz 1 00000000 broken\nlib libtwo.a\nc3 1 00000000 __imp__Beep@8 0:S1+2=*_x\n";
    const fs::path source = folder / "one.libsig";
    std::vector<std::string> parsedProblems;
    const auto parsed = SignatureSet::Parse(text, parsedProblems);
    ASSERT_TRUE(parsed);
    ASSERT_EQ(parsedProblems.size(), 1u);

    auto cached = [&](std::string_view asked, std::vector<std::string>& problems) {
        problems.clear();
        return SignatureSet::ParseCached(asked, source, folder, problems);
    };
    auto cacheFiles = [&] {
        std::vector<fs::path> files;
        for (const auto& entry : fs::directory_iterator(folder))
            files.push_back(entry.path());
        return files;
    };
    std::vector<std::string> problems;
    ExpectSameSets(cached(text, problems).get(), parsed.get()); // parsed, and written
    EXPECT_EQ(problems, parsedProblems);
    ASSERT_EQ(cacheFiles().size(), 1u);
    const fs::path cacheFile = cacheFiles().front();
    std::string whole;
    {
        std::ifstream in(cacheFile, std::ios::binary);
        whole.assign(std::istreambuf_iterator<char>(in), {});
    }
    // Read back: the file is not written again (a written file is a new one).
    auto inode = [&] {
        struct stat st {};
        return ::stat(cacheFile.c_str(), &st) == 0 ? st.st_ino : 0;
    };
    const auto written = inode();
    ExpectSameSets(cached(text, problems).get(), parsed.get());
    EXPECT_EQ(problems, parsedProblems);
    EXPECT_EQ(inode(), written);

    // Another text of the same size, as a file edited in place is: its own set.
    std::string edited = text;
    edited.replace(edited.find("good"), 4, "best");
    const auto changed = cached(edited, problems);
    ASSERT_TRUE(changed);
    EXPECT_EQ(changed->GetDefinitions()[0].names.front(), "best");
    ExpectSameSets(cached(text, problems).get(), parsed.get());

    // Damaged cache files: each ignored, and written again whole.
    auto write = [&](const std::string& bytes) { std::ofstream(cacheFile, std::ios::binary | std::ios::trunc) << bytes; };
    std::string flipped = whole;
    flipped[flipped.size() - 20] ^= 0x5A;
    std::string swapped;
    {
        // A whole cache file of another text, under this file's name.
        const fs::path other = folder / "other";
        fs::create_directories(other);
        cached(edited, problems);
        std::vector<std::string> ignored;
        SignatureSet::ParseCached(edited, source, other, ignored);
        for (const auto& entry : fs::directory_iterator(other)) {
            std::ifstream in(entry.path(), std::ios::binary);
            swapped.assign(std::istreambuf_iterator<char>(in), {});
        }
        fs::remove_all(other);
        ASSERT_FALSE(swapped.empty());
    }
    for (const std::string& damaged : {flipped, whole.substr(0, whole.size() / 2), std::string("nonsense"), swapped}) {
        write(damaged);
        ExpectSameSets(cached(text, problems).get(), parsed.get());
        EXPECT_EQ(problems, parsedProblems);
        std::ifstream in(cacheFile, std::ios::binary);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), whole);
    }

    // A text that gives no set is kept as such, with its problem.
    const std::string headless = "c3 1 00000000 f\n";
    std::vector<std::string> expected;
    EXPECT_FALSE(SignatureSet::Parse(headless, expected));
    EXPECT_FALSE(cached(headless, problems));
    EXPECT_FALSE(cached(headless, problems));
    EXPECT_EQ(problems, expected);
    fs::remove_all(folder);
}

TEST(FlirtSignatures, RefusesFilesWithoutTheirHeader)
{
    const std::vector<std::string> texts = {
        "", "c3 1 00000000 f\n", "format libsig 2\narch x86\n", "format libsig 1\narch arm\n",
        "format libsig 1\nc3 1 00000000 f\n", "arch x86_64\n"};
    for (const auto& text : texts) {
        std::vector<std::string> problems;
        EXPECT_FALSE(SignatureSet::Parse(text, problems)) << text;
        EXPECT_FALSE(problems.empty()) << text;
        EXPECT_EQ(SignatureSet::HeaderArchitecture(text), 0) << text;
    }
}

TEST(FlirtSignatures, TheHeaderAloneGivesTheArchitectureOfTheSet)
{
    // Files for another architecture are read no further than their header:
    // it must name the architecture the whole file is read for, and leave
    // any file with a problem in its header lines to be read whole.
    const std::string def = Line(LongFunction(), kLongFixups, "f");
    const std::string longLine(flirt::kMaxLineLength + 1, 'c');
    struct Case {
        std::string text;
        int architecture; // of the header; the set's too when it is not 0
    };
    const std::vector<Case> cases = {
        {"format libsig 1\narch x86\n" + def + "\n", ARCH_X86},
        {"# made by hand\n\narch x86_64\nformat libsig 1\nzz 1 00000000 bad\n" + def + "\n", ARCH_AMD64},
        {"format libsig 1\narch x86\n" + def + "\narch x86_64\n", ARCH_AMD64},
        {"format libsig 1\narch x86\n" + def + "\nformat libsig 2\n", 0},
        {"format libsig 1\narch x86\n" + longLine + "\n", 0},
        {longLine + "\nformat libsig 1\narch x86\n", 0},
        // Header lines indented; definitions whose bytes start as a header
        // word does, before and after the header.
        {"  format libsig 1\n\t arch x86\n\t# note\n" + def + "\n", ARCH_X86},
        {"a1 1 00000000 f\nformat libsig 1\narch x86\n", 0},
        {"format libsig 1\nfa 1 00000000 f\narch x86\n", 0},
        {"format libsig 1\narch x86\nfa 1 00000000 f\nab 1 00000000 g\n" + def + "\n", ARCH_X86},
    };
    for (const auto& c : cases) {
        const int header = SignatureSet::HeaderArchitecture(c.text);
        EXPECT_EQ(header, c.architecture) << c.text.substr(0, 80);
        std::vector<std::string> problems;
        const auto set = SignatureSet::Parse(c.text, problems);
        if (header) {
            EXPECT_EQ(set ? set->GetArchitecture() : 0, header) << c.text.substr(0, 80);
        }
    }
}

TEST(FlirtSignatures, CanonicalNamesOfEachSide)
{
    struct Case {
        const char* name;
        bool decorated, x86;
        const char* expected;
    };
    const Case cases[] = {
        {"__imp__Sleep@4", true, true, "Sleep"},  {"_malloc", true, true, "malloc"},
        {"___errno", true, true, "__errno"},      {"@fast@8", true, true, "fast"},
        {"__imp_Sleep", true, false, "Sleep"},    {"_errno", true, false, "_errno"},
        {"_errno", false, true, "_errno"},        {"name@x", true, true, "name@x"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(flirt::CanonicalName(c.name, c.decorated, c.x86), c.expected) << c.name;
}

TEST(FlirtMatching, BytesChecksumAndSizeDecide)
{
    const Bytes code = LongFunction();
    const auto set = Set({Line(code, kLongFixups, "long_function")});
    const Matcher matcher({set});

    // The same function with other relocated bytes, and copies that differ
    // in a fixed byte of the lead, of the rest, and one cut by the file's end.
    Bytes image(0x200, 0xCC);
    Put(image, 0x10, code);
    PutRel32(image, 0x15, 0x150);
    image[0x10 + 32] = 0x44;
    Bytes lead = code, rest = code;
    lead[10] ^= 1;
    rest[36] ^= 1;
    Put(image, 0x60, lead);
    Put(image, 0xB0, rest);
    Put(image, 0x1E0, Bytes(code.begin(), code.begin() + 32));
    const Image program(image);
    flirt::MatchStatistics stats;
    const auto found = matcher.Match(program.Make(), {0x10, 0x60, 0xB0, 0x1E0, 0x1F0}, 8, &stats);
    EXPECT_EQ(Names(found), (std::map<Address, std::string>{{0x10, "long_function"}}));
    EXPECT_EQ(stats.starts, 5u);
    EXPECT_EQ(stats.candidates, 1u);
}

TEST(FlirtMatching, SmallFunctionsNeedAReference)
{
    // jmp [rip+slot]: 6 bytes, the slot named by the import table or not.
    const Bytes thunk = {0xFF, 0x25, 0, 0, 0, 0};
    const auto set = Set({Line(thunk, {{2, "R4=__imp_Sleep"}}, "Sleep_thunk")});
    const Matcher matcher({set});
    Bytes image(0x100, 0xCC);
    Put(image, 0x10, thunk);
    PutRel32(image, 0x12, 0x80);
    Put(image, 0x20, thunk);
    PutRel32(image, 0x22, 0x88);
    Put(image, 0x30, thunk);
    PutRel32(image, 0x32, 0x90);
    const Image bytes(image);

    Program program = bytes.Make();
    program.AddImport(0x80, "Sleep");
    program.AddImport(0x88, "Beep");
    flirt::MatchStatistics stats;
    // 0x10 confirmed, 0x20 refuted, 0x30 unknown and too small...
    EXPECT_EQ(Names(matcher.Match(program, {0x10, 0x20, 0x30}, 8, &stats)),
              (std::map<Address, std::string>{{0x10, "Sleep_thunk"}}));
    EXPECT_EQ(stats.tooSmall, 1u);
    // ...unless small functions are allowed without a reference.
    EXPECT_EQ(Names(matcher.Match(program, {0x10, 0x20, 0x30}, 0)),
              (std::map<Address, std::string>{{0x10, "Sleep_thunk"}, {0x30, "Sleep_thunk"}}));
}

TEST(FlirtMatching, NamesLookedUpWhenAskedDecideAsAddedNamesDo)
{
    // The thunks of SmallFunctionsNeedAReference, with the import names
    // given by a lookup: only the places the references lead to are asked.
    const Bytes thunk = {0xFF, 0x25, 0, 0, 0, 0};
    const auto set = Set({Line(thunk, {{2, "R4=__imp_Sleep"}}, "Sleep_thunk")});
    const Matcher matcher({set});
    Bytes image(0x100, 0xCC);
    for (std::size_t i = 0; i < 3; ++i) {
        Put(image, 0x10 * (i + 1), thunk);
        PutRel32(image, 0x10 * (i + 1) + 2, 0x80 + 8 * i);
    }
    const Image bytes(image);
    const std::map<Address, std::string> imports = {{0x80, "Sleep"}, {0x88, "Beep"}};
    std::set<Address> asked;
    Program program = bytes.Make();
    program.SetNameLookup([&](Address ea, std::vector<std::string>&, std::vector<std::string>& found) {
        asked.insert(ea);
        if (auto it = imports.find(ea); it != imports.end())
            found.push_back(it->second);
    });
    EXPECT_EQ(Names(matcher.Match(program, {0x10, 0x20, 0x30}, 8)),
              (std::map<Address, std::string>{{0x10, "Sleep_thunk"}}));
    EXPECT_EQ(asked, (std::set<Address>{0x80, 0x88, 0x90}));

    // No start with the bytes of a definition: no name is looked up.
    asked.clear();
    EXPECT_TRUE(matcher.Match(program, {0x00, 0x40}, 0).empty());
    EXPECT_TRUE(asked.empty());
}

TEST(FlirtMatching, ReferencesChooseBetweenEqualBytesAndChainAcrossRounds)
{
    const Bytes code = LongFunction();
    // Two definitions of the same bytes that call different functions, and
    // a 5-byte jump whose name only its target can confirm.
    const Bytes jump = {0xE9, 0, 0, 0, 0};
    const auto set = Set({Line(code, {{5, "R4=alpha"}, {31, "R4"}}, "calls_alpha"),
                          Line(code, {{5, "R4=beta"}, {31, "R4"}}, "calls_beta"),
                          Line(jump, {{1, "R4=calls_beta"}}, "jumps_to_beta")});
    const Matcher matcher({set});
    Bytes image(0x200, 0xCC);
    Put(image, 0x10, code);
    PutRel32(image, 0x15, 0x100);
    Put(image, 0x60, code);
    PutRel32(image, 0x65, 0x180);
    Put(image, 0xC0, jump);
    PutRel32(image, 0xC1, 0x10);
    const Image bytes(image);

    Program program = bytes.Make();
    program.AddName(0x100, "beta");
    flirt::MatchStatistics stats;
    const auto found = matcher.Match(program, {0x10, 0x60, 0xC0}, 8, &stats);
    // 0x10 calls beta: the second definition; the jump to it is named in
    // the next round; 0x60 calls an unknown function: either could be it.
    EXPECT_EQ(Names(found), (std::map<Address, std::string>{{0x10, "calls_beta"}, {0xC0, "jumps_to_beta"}}));
    EXPECT_EQ(stats.ambiguous, 1u);
    for (const auto& r : found)
        EXPECT_TRUE(r.confirmed);
}

TEST(FlirtMatching, PointerCellsAndOtherNamesOfAnImport)
{
    // mov rax, [rip+cell]; mov rax, [rax]; ret, where the cell holds the
    // address of the import slot of _fmode; a jump to a jump through the
    // slot of _strdup, made for "strdup"; a call through that slot, made
    // either for "free" or for "strdup".
    const Bytes load = {0x48, 0x8B, 0x05, 0, 0, 0, 0, 0x48, 0x8B, 0x00, 0xC3};
    const Bytes jump = {0xE9, 0, 0, 0, 0};
    const Bytes call = {0xFF, 0x15, 0, 0, 0, 0, 0xC3};
    const auto set = Set({Line(load, {{3, "R4=*__imp__fmode"}}, "get_fmode"), Line(jump, {{1, "R4=strdup"}}, "to_strdup"),
                          Line(call, {{2, "R4=__imp_free"}}, "call_free"),
                          Line(call, {{2, "R4=__imp_strdup"}}, "call_strdup")});
    const Matcher matcher({set});
    Bytes image(0x100, 0xCC);
    Put(image, 0x10, load);
    PutRel32(image, 0x13, 0x90);
    Put(image, 0x90, {0x80, 0x00, 0x40, 0x00, 0x00, 0x00, 0x00, 0x00});
    Put(image, 0x30, {0xFF, 0x25, 0, 0, 0, 0});
    PutRel32(image, 0x32, 0x88);
    Put(image, 0x40, jump);
    PutRel32(image, 0x41, 0x30);
    Put(image, 0x50, call);
    PutRel32(image, 0x52, 0x88);
    const Image bytes(image);
    Program program = bytes.Make();
    program.AddImport(0x80, "_fmode");
    program.AddImport(0x88, "_strdup");

    // The cell leads to _fmode; "_strdup" is another name of strdup, which
    // refutes nothing but confirms nothing either; "free" is refuted.
    EXPECT_EQ(Names(matcher.Match(program, {0x10, 0x40, 0x50}, 0)),
              (std::map<Address, std::string>{{0x10, "get_fmode"}, {0x40, "to_strdup"}, {0x50, "call_strdup"}}));
    EXPECT_EQ(Names(matcher.Match(program, {0x10, 0x40, 0x50}, 32)),
              (std::map<Address, std::string>{{0x10, "get_fmode"}}));
}

TEST(FlirtMatching, AbsoluteReferencesOf32BitCodeFollowAMovedImage)
{
    // call [abs32]: the slot's address as linked for 0x400000.
    const Bytes call = {0xFF, 0x15, 0x80, 0x00, 0x40, 0x00, 0x90, 0x90, 0xC3};
    const auto set = Set({Line(call, {{2, "A4=__imp__Sleep@4"}}, "_calls_sleep")}, "x86");
    const Matcher matcher({set});
    Bytes image(0x100, 0xCC);
    Put(image, 0x10, call);
    const Image bytes(image);
    Program program = bytes.Make(false);
    program.AddImport(0x80, "Sleep");
    EXPECT_EQ(matcher.Match(program, {0x10}, 32).size(), 1u);

    // The analysis moved the image by 0x10000: the same field still means
    // the slot.
    const Image moved(image, 0x410000);
    Program shifted(*moved.file, moved.mapping, false, 0x10000);
    shifted.AddImport(0x80, "Sleep");
    EXPECT_EQ(matcher.Match(shifted, {0x10}, 32).size(), 1u);
}

TEST(FlirtMatching, AStartInsideARecognisedFunctionIsNotOneOfItsOwn)
{
    const Bytes code = LongFunction();
    const Bytes tail(code.begin() + 9, code.end());
    const auto set = Set({Line(code, kLongFixups, "whole"), Line(tail, {{22, "R4"}}, "tail")});
    const Matcher matcher({set});
    Bytes image(0x100, 0xCC);
    Put(image, 0x10, code);
    Put(image, 0x80, tail);
    const Image bytes(image);
    EXPECT_EQ(Names(matcher.Match(bytes.Make(), {0x10, 0x19, 0x80}, 8)),
              (std::map<Address, std::string>{{0x10, "whole"}, {0x80, "tail"}}));
}

// ---- the engine on the MinGW fixture ------------------------------------------------

using buildpaths::Fixture;

std::shared_ptr<AnalysisEnvironment> Environment(const fs::path& userData = {})
{
    return std::make_shared<AnalysisEnvironment>("", fs::path(buildpaths::BuildRoot()) / "data", userData, "", "", "");
}

std::shared_ptr<Analysis> Analyse(const fs::path& path, const std::shared_ptr<AnalysisEnvironment>& environment,
                                  std::map<std::string, OptionValue> options = {})
{
    auto analysis = environment->NewAnalysis(std::make_shared<CFile>(path.string()));
    for (const auto& [k, v] : options)
        analysis->SetOption(k, v, false);
    analysis->Run();
    return analysis;
}

// Virtual address -> names of the text symbols of a program, as the MinGW
// nm lists them.
std::map<std::uint64_t, std::set<std::string>> TextSymbols(const std::string& prefix, const fs::path& program)
{
    std::map<std::uint64_t, std::set<std::string>> symbols;
    std::istringstream lines(RunCommand(prefix + "-w64-mingw32-nm --defined-only '" + program.string() + "'"));
    std::string address, kind, name;
    while (lines >> address >> kind >> name) {
        if (kind == "T" || kind == "t")
            symbols[std::stoull(address, nullptr, 16)].insert(name);
    }
    return symbols;
}

struct Agreement {
    std::size_t named = 0;      // functions FLRT named
    std::size_t wrong = 0;      // ...whose name the symbol table does not give there
    std::size_t recognisable = 0; // function starts whose symbol is a name of the signatures
    std::vector<std::string> mistakes;
};

class FlirtFixture : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override
    {
        prefix = GetParam();
        unstripped = Fixture(std::string("libfuncs-") + prefix + ".exe");
        stripped = Fixture(std::string("libfuncs-") + prefix + "-stripped.exe");
        if (!fs::exists(stripped) || !fs::exists(unstripped))
            GTEST_SKIP() << "no MinGW fixture for " << prefix;
        signatures = fs::path(buildpaths::BuildRoot()) / "data" / "flirt" / ("mingw-" + prefix + ".libsig");
        ASSERT_TRUE(fs::exists(signatures)) << signatures;
    }

    // The names that the signatures know.
    std::set<std::string> SignatureNames() const
    {
        std::ifstream in(signatures);
        std::stringstream text;
        text << in.rdbuf();
        std::vector<std::string> problems;
        const auto set = SignatureSet::Parse(text.str(), problems);
        EXPECT_TRUE(problems.empty());
        std::set<std::string> names;
        for (const auto& d : set->GetDefinitions())
            names.insert(d.names.begin(), d.names.end());
        return names;
    }

    Agreement Compare(const Analysis& analysis) const
    {
        Agreement result;
        const auto symbols = TextSymbols(prefix, unstripped);
        const auto known = SignatureNames();
        auto& a = const_cast<Analysis&>(analysis);
        const auto flirt = a.GetAnnotation<FlirtMatches>();
        const auto functions = a.GetAnnotation<Functions>();
        const auto mapping = a.GetMapping();
        if (!flirt || !functions)
            return result;
        for (const auto& [start, match] : flirt->GetElements()) {
            ++result.named;
            const std::string name = ConvertToUtf8(match.GetName());
            auto it = symbols.find(mapping->Ea2Va(start));
            if (it == symbols.end() || !it->second.count(name)) {
                ++result.wrong;
                result.mistakes.push_back(name + " at " + ConvertToUtf8(analysis.ppa(start)));
            }
        }
        for (const auto& [start, function] : functions->GetElements()) {
            auto it = symbols.find(mapping->Ea2Va(start));
            // Jumps through import slots come from import libraries, which
            // the signatures leave out.
            const std::uint8_t* code = a.GetFile()->Read(mapping->Ea2Off(start), 2);
            if (it == symbols.end() || !code || (code[0] == 0xFF && code[1] == 0x25))
                continue;
            for (const auto& name : it->second) {
                if (known.count(name)) {
                    ++result.recognisable;
                    break;
                }
            }
        }
        return result;
    }

    std::string prefix;
    fs::path unstripped, stripped, signatures;
};

TEST_P(FlirtFixture, NamesOfTheStrippedProgramAgreeWithTheSymbolTable)
{
    const auto analysis = Analyse(stripped, Environment());
    const Agreement agreement = Compare(*analysis);
    std::printf("[ FLRT %s ] named %zu library functions, %zu wrong, of %zu function starts the signatures know\n",
                prefix.c_str(), agreement.named, agreement.wrong, agreement.recognisable);
    ::testing::Test::RecordProperty("named", static_cast<int>(agreement.named));
    ::testing::Test::RecordProperty("wrong", static_cast<int>(agreement.wrong));
    // A wrapper that the run time's headers compile into the program itself
    // (snprintf calling __mingw_vsnprintf) has the bytes and references of
    // the library's own wrapper (__mingw_snprintf), so it gets that name:
    // such copies are the only disagreements there may be.
    EXPECT_LE(agreement.wrong * 50, agreement.named) << ::testing::PrintToString(agreement.mistakes);
    // Most of the run time the program holds is found.
    EXPECT_GE(agreement.named * 10, agreement.recognisable * 8);
    EXPECT_GE(agreement.named, 100u);

    // The names are the functions' names where they had none of their own.
    const auto flirt = analysis->GetAnnotation<FlirtMatches>();
    const auto functions = analysis->GetAnnotation<Functions>();
    ASSERT_TRUE(flirt && functions);
    EXPECT_EQ(flirt->GetMatchedDefinitionCount(), agreement.named);
    std::size_t renamed = 0;
    for (const auto& [start, match] : flirt->GetElements()) {
        const Function* function = functions->FindAt(start);
        ASSERT_TRUE(function);
        if (function->source == CFG::FunctionStart::ENTRY || function->source == CFG::FunctionStart::EXPORT)
            continue;
        EXPECT_EQ(function->GetName(), match.GetName());
        EXPECT_FALSE(function->HasDefaultName());
        ++renamed;
    }
    EXPECT_GT(renamed, agreement.named / 2);
}

TEST_P(FlirtFixture, OptionsSwitchOffAndRaiseTheSizeOfUnconfirmedMatches)
{
    const auto environment = Environment();
    const auto normal = Analyse(stripped, environment);
    const auto off = Analyse(stripped, environment, {{"flirt_disable", true}});
    const auto strict = Analyse(stripped, environment, {{"flirt_min_noref_fnsize", std::int64_t{100000}}});

    EXPECT_FALSE(off->HasAnnotation(FlirtMatches::tag));
    const auto functions = off->GetAnnotation<Functions>();
    const auto named = normal->GetAnnotation<FlirtMatches>();
    ASSERT_TRUE(functions && named);
    for (const auto& [start, match] : named->GetElements()) {
        const Function* function = functions->FindAt(start);
        if (function && function->source != CFG::FunctionStart::ENTRY) {
            EXPECT_TRUE(function->HasDefaultName()) << ConvertToUtf8(function->GetName());
        }
    }

    // Only matches that a reference confirms stay, and they are matches of
    // the normal run.
    const auto confirmed = strict->GetAnnotation<FlirtMatches>();
    ASSERT_TRUE(confirmed);
    EXPECT_GT(confirmed->size(), 0u);
    EXPECT_LT(confirmed->size(), named->size());
    for (const auto& [start, match] : confirmed->GetElements()) {
        const FlirtMatch* same = named->FindAt(start);
        ASSERT_TRUE(same);
        EXPECT_EQ(same->GetName(), match.GetName());
    }

    // With its symbol table the program has more function starts; the
    // names found there agree too.
    const auto full = Analyse(unstripped, environment);
    const Agreement withSymbols = Compare(*full);
    std::printf("[ FLRT %s ] with its symbol table: named %zu library functions, %zu wrong\n", prefix.c_str(),
                withSymbols.named, withSymbols.wrong);
    EXPECT_GE(withSymbols.named, confirmed->size());
    EXPECT_LE(withSymbols.wrong * 50, withSymbols.named) << ::testing::PrintToString(withSymbols.mistakes);
}

INSTANTIATE_TEST_SUITE_P(MinGW, FlirtFixture, ::testing::Values("x86_64", "i686"));

// The lines of the shipped x86-64 signatures that define `name`.
std::string ShippedDefinitions(const std::string& name)
{
    std::ifstream in(fs::path(buildpaths::BuildRoot()) / "data" / "flirt" / "mingw-x86_64.libsig");
    std::string line, lines;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string lead, size, crc, names;
        fields >> lead >> size >> crc >> names;
        if (names.size() >= name.size() && names.compare(0, name.size(), name) == 0 &&
            (names.size() == name.size() || names[name.size()] == ','))
            lines += line + "\n";
    }
    return lines;
}

TEST(FlirtUserFolder, ReplacesShippedFilesAndReportsBrokenOnes)
{
    const fs::path stripped = Fixture("libfuncs-x86_64-stripped.exe");
    if (!fs::exists(stripped))
        GTEST_SKIP() << "no MinGW fixture";
    const fs::path user = fs::path(::testing::TempDir()) / "flirt-user";
    fs::remove_all(user);
    fs::create_directories(user / "flirt");
    const auto before = Analyse(stripped, Environment(user))->GetAnnotation<FlirtMatches>();
    ASSERT_TRUE(before && before->size() > 10);

    // The user's copy of the shipped file keeps one definition: only its
    // function is named. A broken file is logged with its line; the others
    // still load.
    std::string wanted;
    for (const auto& [start, match] : before->GetElements())
        if (match.GetSize() >= 64)
            wanted = ConvertToUtf8(match.GetName());
    ASSERT_FALSE(wanted.empty());
    std::ostringstream copy;
    copy << "format libsig 1\narch x86_64\n" << ShippedDefinitions(wanted);
    std::ofstream(user / "flirt" / "mingw-x86_64.libsig") << copy.str();
    std::ofstream(user / "flirt" / "broken.libsig") << "format libsig 1\narch x86_64\nnot a definition\n";
    std::ofstream(user / "flirt" / "ignored.txt") << "not read\n";

    const auto analysis = Analyse(stripped, Environment(user));
    const auto after = analysis->GetAnnotation<FlirtMatches>();
    ASSERT_TRUE(after);
    ASSERT_EQ(after->size(), 1u);
    EXPECT_EQ(ConvertToUtf8(after->GetElements().begin()->second.GetName()), wanted);
    bool logged = false;
    for (const auto& e : analysis->GetLog())
        logged = logged || (e.tag == FlirtMatches::tag && e.message.find("broken.libsig: line 3:") != std::string::npos);
    EXPECT_TRUE(logged);
    EXPECT_TRUE(analysis->HasAnnotation(Functions::tag));
    fs::remove_all(user);
}

// Signature files read ahead of an analysis (a program reads them while the
// code analysis runs) serve it only while they are unchanged.
TEST(FlirtUserFolder, FilesReadAheadServeOnlyWhileUnchanged)
{
    const fs::path stripped = Fixture("libfuncs-x86_64-stripped.exe");
    if (!fs::exists(stripped))
        GTEST_SKIP() << "no MinGW fixture";
    const fs::path user = fs::path(::testing::TempDir()) / "flirt-ahead";
    fs::remove_all(user);
    fs::create_directories(user / "flirt");
    const fs::path replaced = user / "flirt" / "mingw-x86_64.libsig";
    const auto environment = Environment(user);

    // No definitions in the user's file that replaces the shipped one.
    std::ofstream(replaced) << "format libsig 1\narch x86_64\n";
    zefra::PreloadFlirtSignatures(*environment, zefra::ARCH_AMD64);
    const auto none = Analyse(stripped, environment)->GetAnnotation<FlirtMatches>();
    ASSERT_TRUE(none);
    EXPECT_EQ(none->size(), 0u);

    // Read ahead, then given the shipped definitions: these are the ones used.
    zefra::PreloadFlirtSignatures(*environment, zefra::ARCH_AMD64);
    fs::copy_file(fs::path(buildpaths::BuildRoot()) / "data" / "flirt" / "mingw-x86_64.libsig", replaced,
                  fs::copy_options::overwrite_existing);
    const auto all = Analyse(stripped, environment)->GetAnnotation<FlirtMatches>();
    ASSERT_TRUE(all);
    EXPECT_GT(all->size(), 10u);
    fs::remove_all(user);
}

// A signature file read when it was settled (its last change well before)
// is known to later processes by its stamp alone: the architecture of its
// header and its parsed set come from the cache folder. A file changed
// since, even to the same size, is read again, and a file that names
// another architecture there is not taken for one of it when it changes.
TEST(FlirtUserFolder, SettledFilesAreKnownByTheirStampUntilTheyChange)
{
    const fs::path stripped = Fixture("libfuncs-x86_64-stripped.exe");
    if (!fs::exists(stripped))
        GTEST_SKIP() << "no MinGW fixture";
    const fs::path user = fs::path(::testing::TempDir()) / "flirt-settled";
    fs::remove_all(user);
    fs::create_directories(user / "flirt");
    const auto environment = Environment(user);
    environment->SetCachePath(user / "cache");
    // As a new process finds them: the files read by this one forgotten.
    auto names = [&] {
        zefra::ForgetFlirtSignaturesRead();
        std::set<std::string> found;
        const auto matches = Analyse(stripped, environment)->GetAnnotation<FlirtMatches>();
        for (const auto& [start, match] : matches->GetElements())
            found.insert(ConvertToUtf8(match.GetName()));
        return found;
    };
    auto sourceRecords = [&] {
        std::size_t count = 0;
        for (const auto& entry : fs::directory_iterator(user / "cache"))
            count += entry.path().extension() == ".source" ? 1 : 0;
        return count;
    };
    const std::set<std::string> shipped = names();
    ASSERT_GT(shipped.size(), 10u);
    EXPECT_EQ(names(), shipped) << "from the stamps kept";
    std::string wanted;
    for (const auto& name : shipped)
        if (wanted.empty() && !ShippedDefinitions(name).empty())
            wanted = name;
    ASSERT_FALSE(wanted.empty());

    // The user's x86-64 file defines nothing; the other holds a definition,
    // for 32-bit x86 (and as long as the same file made for x86-64).
    const fs::path replaced = user / "flirt" / "mingw-x86_64.libsig";
    const fs::path other = user / "flirt" / "other.libsig";
    const std::string definitions = ShippedDefinitions(wanted);
    std::ofstream(replaced) << "format libsig 1\narch x86_64\n";
    std::ofstream(other) << "format libsig 1\narch x86\n#  \n" << definitions;
    std::this_thread::sleep_for(std::chrono::milliseconds(2200));
    EXPECT_TRUE(names().empty());
    EXPECT_GE(sourceRecords(), 2u);
    EXPECT_TRUE(names().empty()) << "from the stamps kept";

    // Changed to the same size: now for x86-64, read again (not yet settled).
    std::ofstream(other, std::ios::trunc) << "format libsig 1\narch x86_64\n" << definitions;
    EXPECT_EQ(names(), std::set<std::string>{wanted});
    EXPECT_EQ(names(), std::set<std::string>{wanted});
    // Settled again: known by its new stamp.
    std::this_thread::sleep_for(std::chrono::milliseconds(2200));
    EXPECT_EQ(names(), std::set<std::string>{wanted});
    EXPECT_EQ(names(), std::set<std::string>{wanted}) << "from the stamps kept";

    // Removed: the shipped file serves again.
    fs::remove(replaced);
    fs::remove(other);
    EXPECT_EQ(names(), shipped);
    fs::remove_all(user);
}

} // namespace

} // namespace flirt_test
