/*
 * Checks the C header reader, ReadCTypes, end to end: header text goes in, and the sizes, offsets,
 * values and error messages that come out are compared with known answers. A test usually writes a
 * header into its own folder, reads it into a map of type definitions, then lays one of those
 * types over a file with Lay and inspects the resulting FieldAccess. The expected answers come
 * from a native compiler's probe, from bytes spelled out by hand, or from real executables. The
 * error tests rely on messages that start with the header's path and a line number.
 */
#include "engine/types/types.h"

#include "engine/core/environment.h"
#include "engine/core/file.h"
#include "engine/core/structure.h"
#include "engine/types/cfields.h"
#include "tests/support/buildpaths.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <unistd.h>

namespace ctypes_test {

namespace fs = std::filesystem;

namespace {

using namespace zefra;
using Bytes = std::vector<std::uint8_t>;

// The environment is built on the first call and shared by all later ones. The static pointer owns
// it until the program exits, so the returned reference stays valid between tests.
const AnalysisEnvironment& Environment()
{
    static const auto environment = std::make_shared<AnalysisEnvironment>("", "", "", "", "", "");
    return *environment;
}

// A folder of its own for each test, removed at its end.
class CTypes : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp replaces the six trailing X characters in place, so the pattern has to be a
        // writable string that ends in them. Afterwards the same string holds the name of the
        // folder created.
        std::string pattern = (fs::temp_directory_path() / "zefra-ctypes-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        // Reached only when mkdtemp succeeded, because ASSERT_NE returns from SetUp on failure and
        // leaves m_dir empty.
        m_dir = pattern;
    }
    void TearDown() override { fs::remove_all(m_dir); }

    fs::path Write(const std::string& name, const std::string& text) const
    {
        const fs::path path = m_dir / name;
        // The stream is a temporary, so it is flushed and closed at the end of this statement,
        // before a caller can open the path. Binary mode keeps the text byte for byte, which keeps
        // line numbers and sizes predictable.
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }

    // Starts from an empty map on each call, so the result holds this header's types alone. A test
    // that needs types to build up over several headers calls ReadCTypes itself.
    static UserTypeDefinitions Read(const fs::path& header, const std::string& prefix = "")
    {
        UserTypeDefinitions types;
        ReadCTypes(Environment(), header, prefix, types);
        return types;
    }

    // The name is always t.h, so a second call in one test overwrites the first header. The error
    // tests build their expected path from this name.
    UserTypeDefinitions ReadText(const std::string& text) const { return Read(Write("t.h", text)); }

    // The error ReadCTypes gives for the header, or "" when it reads it.
    std::string ErrorOf(const std::string& text) const
    {
        // Only std::runtime_error counts as a refusal. An exception of another kind passes through
        // and fails the test, which lets the damaged-header test tell an orderly error from an
        // unexpected one.
        try {
            ReadText(text);
        } catch (const std::runtime_error& e) {
            return e.what();
        }
        return "";
    }

    fs::path m_dir;
};

// Places a named type at an offset of a file and returns the access to it. The offset goes both to
// Build and to the access, so offsets read back from members count from the start of the file, not
// of the type. An unknown name throws, which ends the test with that name in the message.
FieldAccess Lay(const UserTypeDefinitions& types, const std::string& name, const std::shared_ptr<File>& file,
                std::uint64_t offset = 0)
{
    const auto it = types.find(name);
    if (it == types.end())
        throw std::runtime_error("no type " + name);
    return FieldAccess(file, it->second.Build(*file, offset), offset, 0, name);
}

// Takes the bytes by value and moves them into the file, so a caller can hand over a temporary or
// keep its own copy.
std::shared_ptr<File> Buffer(Bytes bytes)
{
    return std::make_shared<FileBuffer>(std::move(bytes), L"buffer", L"");
}

// Lets a test compare an integer without naming its exact stored type, as std::get would require.
// Signed values are sign-extended: an int32 of -2 becomes 0xFFFFFFFFFFFFFFFE. A bool counts as an
// integer and gives 0 or 1; strings and floating values throw.
std::uint64_t Number(const FieldValue& value)
{
    return std::visit(
        [](const auto& v) -> std::uint64_t {
            using T = std::decay_t<decltype(v)>;
            // The test has to be made at compile time, since the cast in the first branch would
            // not compile for a string alternative.
            if constexpr (std::is_integral_v<T>)
                return static_cast<std::uint64_t>(v);
            else
                throw std::runtime_error("not an integer");
        },
        value);
}

// A member path as offsetof takes it ("grid[1][1].ll") walked from the
// access of a type.
FieldAccess Walk(FieldAccess access, const std::string& path)
{
    // For "grid[1][1].ll", i goes 0, 4, 7, 10, 11, 13: the name "grid", two indices, the dot, then
    // "ll" up to the end. Every step replaces the access with that of the member or element, so
    // the last one carries the offset of the whole path. An empty path returns the type itself.
    std::size_t i = 0;
    while (i < path.size()) {
        if (path[i] == '.') {
            ++i;
        } else if (path[i] == '[') {
            const std::size_t end = path.find(']', i);
            access = access[static_cast<std::size_t>(std::stoul(path.substr(i + 1, end - i - 1)))];
            i = end + 1;
        } else {
            // A name runs up to the next dot or bracket, or to the end of the path when neither
            // follows.
            const std::size_t end = path.find_first_of(".[", i);
            access = access[path.substr(i, end == std::string::npos ? end : end - i)];
            i = end == std::string::npos ? path.size() : end;
        }
    }
    return access;
}

// The first bit (from the type's start) and the width of a bit field member.
std::pair<std::uint64_t, unsigned> BitsOf(const FieldAccess& type, const std::string& member)
{
    const auto* structure = dynamic_cast<const Structure*>(type.GetField());
    if (!structure)
        throw std::runtime_error("not a structure");
    // Bit fields are not direct members of the structure: neighbours are grouped in a CBitFields
    // run, so the search goes through the runs and then through the names inside them. A member
    // split over two runs is found in the earlier one first.
    for (const auto& m : structure->GetMembers()) {
        const auto* run = dynamic_cast<const CBitFields*>(m.field.get());
        if (!run)
            continue;
        for (const auto& bits : run->GetMembers()) {
            // In a run at byte 18, a member whose first bit is 1 starts at 8 * 18 + 1 = 145. The
            // unsigned sum wraps, so a negative first bit would also come out right: byte 8 with
            // first bit -59 gives 5.
            if (bits.name == member)
                return {8 * m.offset + static_cast<std::uint64_t>(bits.firstBit), bits.width};
        }
    }
    throw std::runtime_error("no bit field " + member);
}

// The map of types is keyed by the bare tag, while the probe prints types as C spells them:
// "struct S" becomes "S", and a typedef name passes unchanged.
std::string TypeName(const std::string& spelled)
{
    for (const char* keyword : {"struct ", "union ", "enum "}) {
        // Searching backwards from position 0 can only match at the start, so a keyword later in
        // the text is left alone.
        if (spelled.rfind(keyword, 0) == 0)
            return spelled.substr(std::strlen(keyword));
    }
    return spelled;
}

// ---------------------------------------------------------------- layout

// Every size, offset and bit position the native compiler gives the types
// of layout.h (printed by the probe built from the same header) is the one
// the reader gives.
TEST_F(CTypes, LayoutMatchesTheNativeCompiler)
{
    const auto types = Read(fs::path(buildpaths::SourceDir()) / "tests/engine/types/layout.h");
    FILE* probe = ::popen(buildpaths::LayoutProbe(), "r");
    ASSERT_NE(probe, nullptr);
    std::string output;
    std::array<char, 4096> chunk;
    // The whole output is drained before pclose. Closing the pipe early could stop the probe in
    // the middle of a write, and its exit status would then no longer show whether it worked.
    for (std::size_t n; (n = std::fread(chunk.data(), 1, chunk.size(), probe)) > 0;)
        output.append(chunk.data(), n);
    // A probe that crashes or exits with an error fails here, even if it had already printed some
    // usable lines.
    ASSERT_EQ(::pclose(probe), 0);

    // Big enough for every type of the header, all zero.
    const auto file = Buffer(Bytes(4096));
    std::istringstream lines(output);
    std::string line;
    std::size_t checked = 0;
    // Each line is "size TYPE n", "offset TYPE path n" or "bits TYPE member start width". Another
    // first word is caught by the assertion in the last branch.
    while (std::getline(lines, line)) {
        SCOPED_TRACE(line);
        std::istringstream words(line);
        std::string kind, first, second;
        words >> kind >> first;
        // A tagged type takes two words, so the second is read here. Otherwise the tag would be
        // taken for the member name or the number that follows.
        if (first == "struct" || first == "union" || first == "enum") {
            words >> second;
            first += " " + second;
        }
        const FieldAccess type = Lay(types, TypeName(first), file);
        if (kind == "size") {
            std::uint64_t size = 0;
            words >> size;
            EXPECT_EQ(type.GetSize(), size);
        } else if (kind == "offset") {
            std::string member;
            std::uint64_t offset = 0;
            words >> member >> offset;
            // The type was laid at offset 0, so the member's offset in the file equals its
            // offsetof value.
            EXPECT_EQ(Walk(type, member).GetOffset(), offset);
        } else {
            ASSERT_EQ(kind, "bits");
            std::string member;
            std::uint64_t start = 0;
            unsigned width = 0;
            words >> member >> start >> width;
            EXPECT_EQ(BitsOf(type, member), std::make_pair(start, width));
        }
        ++checked;
    }
    // With no output the loop would check nothing and the test would pass, so at least one line is
    // required.
    EXPECT_GT(checked, 0u) << "the probe printed nothing";
}

// Covers the ways a name can come up: a tag with its typedefs, a forward declaration completed
// later, an unnamed struct known by its typedef, and a typedef repeated with the same meaning. The
// prefix is put in front of every resulting name.
TEST_F(CTypes, DefinesEveryNamedTypeOnce)
{
    const fs::path header = Write("names.h", R"(
        typedef struct _X { int a; } X, *PX;
        struct Forward;
        typedef struct Forward Later;
        struct Forward { char c; };
        typedef struct { short s; } Anonymous;
        enum E { A };
        union U { int i; };
        typedef int Int;
        typedef Int Int;
        typedef unsigned char uint8_t;
        struct Undefined;
        typedef struct Undefined Opaque;
        typedef void Nothing;
    )");
    const auto types = Read(header, "dir.names.");
    std::set<std::string> names;
    for (const auto& [name, type] : types) {
        names.insert(name);
        EXPECT_EQ(type.GetName(), name);
        EXPECT_EQ(type.GetPath(), header);
        EXPECT_FALSE(type.IsDynamic());
    }
    // Undefined, Opaque and Nothing are absent: a struct that is never completed, a typedef of it
    // and a typedef of void have no size to lay out, yet they do not make the header fail.
    const std::set<std::string> expected = {"dir.names._X",     "dir.names.X",  "dir.names.PX",
                                            "dir.names.Forward", "dir.names.Later", "dir.names.Anonymous",
                                            "dir.names.E",      "dir.names.U",  "dir.names.Int",
                                            "dir.names.uint8_t"};
    EXPECT_EQ(names, expected);

    // One field, built once, whatever the bytes.
    const auto file = Buffer(Bytes(16));
    const auto& x = types.at("dir.names.X");
    // These comparisons are between field pointers, not contents. Building at two offsets gives
    // the same field, and the typedef X shares the field of its tag _X.
    EXPECT_EQ(x.Build(*file, 0), x.Build(*file, 8));
    EXPECT_EQ(x.Build(*file, 0), types.at("dir.names._X").Build(*file, 0));
    EXPECT_EQ(types.at("dir.names.PX").Build(*file, 0)->GetType(), FIELD_POINTER_VA64);
    // Later was declared while struct Forward was still incomplete. Its size of 1 shows that the
    // alias picks up the body given afterwards.
    EXPECT_EQ(types.at("dir.names.Later").Build(*file, 0)->GetSize(), 1u);
}

// ---------------------------------------------------------------- values

TEST_F(CTypes, ReadsValuesOfALaidType)
{
    // The bit fields start right after raw, at byte 18, and take 1 + 4 + 4 = 9 bits, so they
    // occupy bytes 18 and 19. Alignment then moves big to 24 and ratio to 48, for 56 bytes in all.
    const auto types = ReadText(R"(
        enum Mode { MODE_OFF, MODE_ON = 7, MODE_AUTO };
        struct Record {
            unsigned short magic;
            int delta;
            char name[8];
            unsigned char raw[2];
            unsigned ready : 1;
            int level : 4;
            enum Mode mode : 4;
            unsigned long long big;
            struct Record *next;
            enum Mode mode2;
            double ratio;
        };
    )");
    // The filler differs from the record's first bytes, so a read that ignored the offset of 8
    // would give a wrong magic.
    Bytes bytes(8, 0xEE);  // the record starts at 8
    const Bytes record = {
        0x4D, 0x5A, 0, 0,                 // magic 0x5a4d, padding
        0xFE, 0xFF, 0xFF, 0xFF,           // delta -2
        'h', 'e', 'l', 'l', 'o', 0, 'x', 'y',  // name
        0x12, 0x34,                       // raw
        // ready = 1 (bit 0), level = -3 (bits 1..4: 1101), mode = 8 (bits 5..8)
        0x1B, 0x01, 0, 0, 0, 0,
        0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11,  // big
        0x00, 0x10, 0x40, 0, 0, 0, 0, 0,  // next
        8, 0, 0, 0,                       // mode2 MODE_AUTO
        0, 0, 0, 0,                       // padding
        0, 0, 0, 0, 0, 0, 0xF8, 0x3F,     // 1.5
    };
    bytes.insert(bytes.end(), record.begin(), record.end());
    const auto file = Buffer(bytes);
    const FieldAccess r = Lay(types, "Record", file, 8);
    // Ties the hand-written bytes to the computed layout. If the two sizes differed, the value
    // checks below would be reading the wrong places.
    ASSERT_EQ(r.GetSize(), record.size());

    EXPECT_EQ(std::get<std::uint16_t>(r["magic"].Read()), 0x5A4D);
    EXPECT_EQ(std::get<std::int32_t>(r["delta"].Read()), -2);
    // A plain char array is read as a string that ends at the first zero byte, so the 'x' and 'y'
    // after it do not appear. The unsigned char array stays an array of numbers.
    EXPECT_EQ(r["name"].GetField()->GetType(), FIELD_STRING);
    EXPECT_EQ(std::get<std::string>(r["name"].Read()), "hello");
    EXPECT_EQ(r["raw"].GetField()->GetType(), FIELD_ARRAY);
    EXPECT_EQ(std::get<std::uint8_t>(r["raw"][1].Read()), 0x34);
    EXPECT_EQ(std::get<std::uint64_t>(r["big"].Read()), 0x1122334455667788ull);
    EXPECT_EQ(std::get<std::uint64_t>(r["next"].Read()), 0x401000u);
    EXPECT_EQ(r["next"].GetField()->GetType(), FIELD_POINTER_VA64);
    // MODE_AUTO has no value of its own in the header and follows MODE_ON = 7, so the stored 8 has
    // to map back to its name.
    EXPECT_EQ(r["mode2"].ReadEnum(), "MODE_AUTO");
    EXPECT_DOUBLE_EQ(std::get<double>(r["ratio"].Read()), 1.5);

    // The bit fields share one member of type 30, named after them.
    const FieldAccess bits = r["ready, level, mode"];
    EXPECT_EQ(bits.GetField()->GetType(), FIELD_BITS);
    // The record starts at 8 and the run lies 18 bytes into it. The run covers only the two bytes
    // its 9 bits touch, not a whole int.
    EXPECT_EQ(bits.GetOffset(), 8u + 18);
    EXPECT_EQ(bits.GetSize(), 2u);
    EXPECT_EQ(std::get<std::uint16_t>(bits.Read()), 0x011B);
    // Indexing by number gives single bits, all 16 of them, including the unused ones. A one-bit
    // member keeps its plain name, a wider one adds the bit's place within it (bit 8 is mode.3,
    // since mode starts at 5), and an unused bit is named by its position.
    ASSERT_EQ(bits.GetCount(), 16u);
    EXPECT_EQ(bits[0].GetName(), "ready");
    EXPECT_EQ(bits[2].GetName(), "level.1");
    EXPECT_EQ(bits[8].GetName(), "mode.3");
    EXPECT_EQ(bits[9].GetName(), "bit9");
    EXPECT_TRUE(std::get<bool>(bits[8].Read()));
    EXPECT_EQ(std::get<std::uint32_t>(bits["ready"].Read()), 1u);
    // Indexing by name gives the whole member in its declared type. Level holds 1101, which is -3
    // as a signed 4-bit value, while mode holds 1000 and reads as 8, not -8, because the enum is
    // unsigned here.
    EXPECT_EQ(std::get<std::int32_t>(bits["level"].Read()), -3);
    EXPECT_EQ(std::get<std::uint32_t>(bits["mode"].Read()), 8u);
}

// A member value written through its run changes its bits only, and a
// value the width cannot hold is refused.
TEST_F(CTypes, WritesABitFieldMember)
{
    // Packing to 1 lets wide follow c without a gap, across the 8-byte boundary: c takes bits 0 to
    // 4 and wide bits 5 to 66. The 67 bits need 9 bytes, split into a run of 8 and a run of 1.
    const auto types = ReadText("#pragma pack(1)\nstruct S { char c : 5; long long wide : 62; };");
    const auto file = std::make_shared<FileBuffer>(Bytes(9, 0), L"buffer", L"");
    const FieldAccess s = Lay(types, "S", file);
    ASSERT_EQ(s.GetSize(), 9u);
    // 67 bits: the second member starts in the first run and ends in the second.
    const FieldAccess first = s["c, wide"];
    const FieldAccess second = s[1];
    EXPECT_EQ(second.GetName(), "wide");
    EXPECT_EQ(second.GetOffset(), 8u);
    // Written through the first run and read back through the second, which shows that both reach
    // the same 62 bits. Of these, 59 lie in the first run and 3 in the last byte, hence 0x07
    // there, with its upper five bits still zero.
    EXPECT_TRUE(first["wide"].Write(FieldValue(std::int64_t{-1})));
    EXPECT_EQ(std::get<std::int64_t>(second["wide"].Read()), -1);
    EXPECT_EQ(std::get<std::int8_t>(first["c"].Read()), 0);
    EXPECT_EQ(std::get<std::uint8_t>(second.Read()), 0x07);
    // A signed 5-bit member holds -16 to 15, so -16 is the lowest value accepted and 16 the first
    // one refused. The last check shows that neither write disturbed the neighbouring bits of
    // wide.
    EXPECT_TRUE(first["c"].Write(FieldValue(std::int8_t{-16})));
    EXPECT_EQ(std::get<std::int8_t>(first["c"].Read()), -16);
    EXPECT_FALSE(first["c"].Write(FieldValue(std::int8_t{16})));
    EXPECT_EQ(std::get<std::int64_t>(first["wide"].Read()), -1);
}

// ---------------------------------------------------------------- errors

TEST_F(CTypes, RefusesBadHeadersNamingTheLine)
{
    // The nesting inputs are far deeper than a real header would be, so the reader has to stop at
    // a limit of its own before the recursion exhausts the stack.
    const std::string deepParens = "struct S { char a[" + std::string(5000, '(') + "1" + std::string(5000, ')') + "]; };";
    // None of these structs is closed. The expected reason is the nesting, so the depth limit has
    // to be reached before the end of the text is.
    std::string deepStructs;
    for (int i = 0; i < 300; ++i)
        deepStructs += "struct S" + std::to_string(i) + " { ";
    std::string deepTypes = "typedef char T0[1];\n";
    for (int i = 1; i < 100; ++i)
        deepTypes += "typedef T" + std::to_string(i - 1) + " T" + std::to_string(i) + "[1];\n";
    std::string bomb = "#define M0 x x\n";
    for (int i = 1; i < 40; ++i)
        bomb += "#define M" + std::to_string(i) + " M" + std::to_string(i - 1) + " M" + std::to_string(i - 1) + "\n";
    bomb += "M39\n";

    struct Case {
        const char* what;
        std::string text;
        int line;
        const char* reason;
    };
    // The line is where the reader notices the problem. A missing semicolon is reported at the
    // brace after it, but an unterminated #ifndef at the line that opened it. The size cases sit
    // around the 2^40 limit: 2^39 ints make 2^41 bytes, and the struct needs its third member,
    // since two of 2^39 bytes add up to exactly 2^40.
    const Case cases[] = {
        {"syntax", "struct S {\n int a\n};", 3, "expected ';' before '}'"},
        {"unknown type", "\nstruct S { FOO x; };", 2, "unknown type name 'FOO'"},
        {"incomplete member", "struct A;\nstruct B {\n struct A a; };", 3, "incomplete type 'struct A'"},
        {"contains itself", "struct A {\n struct A a; };", 2, "contains its own type 'struct A'"},
        {"array of itself", "struct A { struct A a[2]; };", 1, "incomplete element type"},
        {"flexible array", "struct S { int n;\n char data[]; };", 2, "array 'data' has no size"},
        {"zero-length array", "struct S { int n; char data[0]; };", 1, "array 'data' has no bytes"},
        {"empty struct", "\n\nstruct S { };", 3, "'struct S' has no bytes"},
        {"negative array", "struct S { char a[1 - 2]; };", 1, "size of array 'a' is negative"},
        {"huge array", "struct S { int a[1ull << 39]; };", 1, "larger than 2^40 bytes"},
        {"overflowing array", "typedef char A[1 << 30];\ntypedef A B[1 << 30];", 2, "larger than 2^40 bytes"},
        {"huge struct", "typedef char A[1ull << 39];\nstruct S { A a; A b; A c; };", 2, "larger than 2^40 bytes"},
        {"duplicate member", "struct S { int a;\n char a; };", 2, "duplicate member 'a'"},
        {"duplicate anonymous member", "struct S { int a; union {\n int a; }; };", 2, "duplicate member 'a'"},
        {"wide bit field", "struct S {\n char c : 9; };", 2, "width of 'c' exceeds its type"},
        {"wide bool bit field", "struct S { _Bool b : 2; };", 1, "width of 'b' exceeds its type"},
        {"negative width", "struct S { int b : -1; };", 1, "negative width in bit-field 'b'"},
        {"named zero width", "struct S { int b : 0; };", 1, "zero width for bit-field 'b'"},
        {"float bit field", "struct S { float f : 3; };", 1, "bit-field 'f' has invalid type"},
        {"function-like macro", "#define A 1\n#define F(x) x", 2, "function-like macros are not supported"},
        {"other directive", "#line 5\n", 1, "unsupported directive #line"},
        {"error directive", "\n#error stop", 2, "unsupported directive #error"},
        {"unterminated if", "#ifndef G\n#define G\n", 1, "unterminated #ifndef"},
        {"stray endif", "\n#endif", 2, "#endif without #if"},
        {"else after else", "#if 1\n#else\n#else\n#endif", 3, "#else after #else"},
        {"division by zero", "#if 1 / 0\n#endif", 1, "division by zero"},
        {"unknown name in size", "struct S { char a[N]; };", 1, "'N' is not a constant"},
        {"floating constant", "struct S { char a[1.5]; };", 1, "floating constants are not supported"},
        {"bad pack", "#pragma pack(3)", 1, "#pragma pack"},
        {"function", "int main(void);", 1, "only types can be declared here"},
        {"conflicting typedef", "typedef int T;\ntypedef char T;", 2, "conflicting types for 'T'"},
        {"redefined struct", "struct S { int a; };\nstruct S { int a; };", 2, "redefinition of 'struct S'"},
        {"wide enum", "enum E {\n A = 0x100000000 };", 2, "does not fit in 4 bytes"},
        {"unterminated comment", "\n/* no end", 2, "unterminated comment"},
        {"stray character", "struct S { int a; };\n@", 2, "unexpected character '@'"},
        {"long double", "struct S { long double d; };", 1, "long double is not supported"},
        {"expression nesting", deepParens, 1, "nested too deeply"},
        {"struct nesting", deepStructs, 1, "nested too deeply"},
        {"type nesting", deepTypes, 32, "types nested too deeply"},
        {"macro bomb", bomb, 41, "macro expansion too large"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string error = ErrorOf(c.text);
        const std::string where = (m_dir / "t.h").string() + ":" + std::to_string(c.line) + ": ";
        // The message has to begin with path and line, not merely contain them. A header that was
        // wrongly accepted gives an empty string and fails both checks, and the loop still goes on
        // to the remaining cases.
        EXPECT_EQ(error.rfind(where, 0), 0u) << error;
        EXPECT_NE(error.find(c.reason), std::string::npos) << error;
    }
}

// Damaged copies of the layout fixture (cut short, or with bytes changed,
// dropped or repeated; fixed seed) are read or refused with an error, never
// anything worse.
TEST_F(CTypes, DamagedHeadersAreReadOrRefused)
{
    std::ifstream in(fs::path(buildpaths::SourceDir()) / "tests/engine/types/layout.h", std::ios::binary);
    const std::string original((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(original.empty());
    // The standard fixes the sequence of mt19937 for a given seed, so a failing round number from
    // the trace can be reproduced by running the test again.
    std::mt19937 random(54321);
    const std::string alphabet = "{}()[];:,*#/\\'\"\n 0123456789abxXzZ_-+<>!~&|^%.=";
    std::size_t refused = 0;
    for (int round = 0; round < 400; ++round) {
        std::string text = original;
        // Every fourth round cuts the text to between 0 and size - 1 characters, so at least one
        // character is lost and an empty header is possible.
        if (round % 4 == 0) {
            text.resize(random() % text.size());
        } else {
            // One to four edits are made, but the loop stops once an erase has emptied the text,
            // because the position below is taken modulo its size.
            for (int edits = 1 + int(random() % 4); edits-- > 0 && !text.empty();) {
                const std::size_t at = random() % text.size();
                // The length is 1 to 40 characters, clipped so that the erased or repeated piece
                // ends within the text.
                const std::size_t n = std::min<std::size_t>(1 + random() % 40, text.size() - at);
                switch (random() % 3) {
                case 0: text[at] = alphabet[random() % alphabet.size()]; break;
                case 1: text.erase(at, n); break;
                default: text.insert(at, text.substr(at, n)); break;
                }
            }
        }
        SCOPED_TRACE(round);
        const std::string error = ErrorOf(text);
        // Damage can leave a valid header, for instance when it falls inside a comment, so an
        // empty error is fine. A refusal still has to name the header it came from.
        if (!error.empty()) {
            EXPECT_EQ(error.rfind((m_dir / "t.h").string() + ":", 0), 0u) << error;
            ++refused;
        }
    }
    // Makes sure the damage was strong enough to reach the error paths at all.
    EXPECT_GT(refused, 0u);
}

// A refused file adds nothing, and earlier types stay.
TEST_F(CTypes, ARefusedFileAddsNothing)
{
    UserTypeDefinitions types;
    ReadCTypes(Environment(), Write("good.h", "struct Good { int a; };"), "", types);
    // The struct Fine is complete and valid before the broken one follows. It must not reach the
    // map, so types are handed over only once the whole file has been read.
    EXPECT_THROW(ReadCTypes(Environment(), Write("bad.h", "struct Fine { int a; };\nstruct Bad {"), "", types),
                 std::runtime_error);
    EXPECT_EQ(types.size(), 1u);
    EXPECT_EQ(types.count("Good"), 1u);
}

TEST_F(CTypes, RefusesFilesItCannotRead)
{
    const fs::path missing = m_dir / "missing.h";
    const fs::path large = Write("large.h", "");
    // One byte above the limit of 16 MiB, the smallest size that has to be refused. The file is
    // grown by resizing, which avoids building that much text in memory.
    fs::resize_file(large, (std::uintmax_t{16} << 20) + 1);
    for (const auto& [path, reason] : {std::pair{missing, "cannot read"}, std::pair{large, "larger than 16 MiB"}}) {
        try {
            Read(path);
            // Reached only when Read did not throw. It records the failure without leaving the
            // loop, so the other path is still tried.
            ADD_FAILURE() << path << " was read";
        } catch (const std::runtime_error& e) {
            const std::string text = e.what();
            EXPECT_EQ(text.rfind(path.string() + ":1: ", 0), 0u) << text;
            EXPECT_NE(text.find(reason), std::string::npos) << text;
        }
    }
}

TEST_F(CTypes, PreprocessorConditionsAndConstants)
{
    // No other.h is written, so the include has to be passed over without being opened. The #error
    // sits in a branch not taken and must stay silent. In the last condition all three parts are
    // false: TWO is undefined again, 5 > 3 holds, and -1 compared with 0u is converted to a huge
    // unsigned value.
    const auto types = ReadText(R"(
        #pragma once
        #pragma weak something
        #include "other.h"
        #define ONE 1
        #define TWO (ONE + ONE)
        #define EMPTY
        #ifdef MISSING
        #error skipped
        struct Skipped { int a; };
        #elif TWO * 3 == 6 && defined EMPTY
        struct Taken { char a[TWO << 2]; char b[0x10 % 7 * 3 - 010 / 4 << 1 | (~0 & 5) ^ 1]; };
        #else
        struct Skipped { int a; };
        #endif
        #undef TWO
        #if defined(TWO) || !(5 > 3) || -1 < 0u
        struct Skipped2 { int a; };
        #endif
        enum Values { FIRST = 'A', SECOND, THIRD = SECOND * 2 };
        struct UsesEnum { char a[THIRD - SECOND]; char b[sizeof(struct Taken) + sizeof(int *)]; };
    )");
    const auto file = Buffer(Bytes(256));
    EXPECT_EQ(types.count("Skipped"), 0u);
    EXPECT_EQ(types.count("Skipped2"), 0u);
    const FieldAccess taken = Lay(types, "Taken", file);
    // TWO expands to (1 + 1), so the shift gives 2 << 2 = 8. Without the effect of its
    // parentheses, TWO * 3 in the condition above would not be 6 either.
    EXPECT_EQ(taken["a"].GetSize(), 8u);
    // ((((16 % 7) * 3) - (8 / 4)) << 1) | ((~0 & 5) ^ 1), as C ranks them.
    EXPECT_EQ(taken["b"].GetSize(), 12u);
    const FieldAccess uses = Lay(types, "UsesEnum", file);
    // 'A' is 65, so SECOND is 66, THIRD is 132, and their difference is 66.
    EXPECT_EQ(uses["a"].GetSize(), 66u);
    // The struct's size is usable in an array bound as soon as it is complete. Pointers count as 8
    // bytes.
    EXPECT_EQ(uses["b"].GetSize(), taken.GetSize() + 8);
}

// ---------------------------------------------------------------- shipped types

TEST_F(CTypes, ShippedPeHeaderReadsARealPe)
{
    const fs::path pe = fs::path(buildpaths::FixtureDir()) / "sample-x86_64.exe";
    // This sample depends on a cross compiler that a machine may lack, so its absence skips the
    // test, whereas the ELF test requires its sample.
    if (!fs::exists(pe))
        GTEST_SKIP() << "no MinGW compiler made " << pe;
    const auto types = Read(fs::path(buildpaths::SourceDir()) / "data/usertypes/pe.h", "pe.");
    const auto file = std::make_shared<FileMapped>(pe.string());
    const FieldAccess dos = Lay(types, "pe.IMAGE_DOS_HEADER", file);
    EXPECT_EQ(dos.GetSize(), 64u);
    EXPECT_EQ(std::get<std::uint16_t>(dos["e_magic"].Read()), 0x5A4D);
    const std::uint32_t lfanew = Number(dos["e_lfanew"].Read());
    // The header as the file holds it at 0x3c.
    const std::uint8_t* raw = file->Read(0x3C, 4);
    ASSERT_NE(raw, nullptr);
    // Assembles the little-endian value by hand, so the check does not depend on the field reader.
    // The top byte is widened to 32 bits unsigned before the shift, which keeps it out of the sign
    // bit of an int.
    EXPECT_EQ(lfanew, raw[0] | raw[1] << 8 | raw[2] << 16 | std::uint32_t{raw[3]} << 24);

    // The NT headers have no fixed place: they start where e_lfanew says. Their size is the 4-byte
    // signature, the 20-byte file header and the 240-byte optional header, 264 in all.
    const FieldAccess nt = Lay(types, "pe.IMAGE_NT_HEADERS64", file, lfanew);
    EXPECT_EQ(Number(nt["Signature"].Read()), 0x4550u);
    EXPECT_EQ(Number(nt["FileHeader"]["Machine"].Read()), 0x8664u);
    EXPECT_EQ(Number(nt["FileHeader"]["SizeOfOptionalHeader"].Read()), 240u);
    EXPECT_EQ(Number(nt["OptionalHeader"]["Magic"].Read()), 0x20Bu);
    EXPECT_EQ(nt["OptionalHeader"].GetSize(), 240u);
    EXPECT_EQ(nt.GetSize(), 264u);
    // The section table follows the optional header directly. Adding 264 is right because
    // SizeOfOptionalHeader was found above to be 240, the same as the struct.
    const FieldAccess sections = Lay(types, "pe.IMAGE_SECTION_HEADER", file, lfanew + 264);
    EXPECT_EQ(sections.GetSize(), 40u);
    EXPECT_EQ(std::get<std::string>(sections["Name"].Read()), ".text");
    // Only the sizes matter here, so these types are laid at the start of the file although no
    // such header stands there.
    EXPECT_EQ(Lay(types, "pe.IMAGE_OPTIONAL_HEADER32", file).GetSize(), 224u);
    EXPECT_EQ(Lay(types, "pe.IMAGE_FILE_HEADER", file).GetSize(), 20u);
}

TEST_F(CTypes, ShippedElfHeaderReadsARealElf)
{
    const fs::path elf = fs::path(buildpaths::FixtureDir()) / "sample-native.elf";
    ASSERT_TRUE(fs::exists(elf));
    const auto types = Read(fs::path(buildpaths::SourceDir()) / "data/usertypes/elf.h", "elf.");
    const auto file = std::make_shared<FileMapped>(elf.string());
    const FieldAccess ehdr = Lay(types, "elf.Elf64_Ehdr", file);
    EXPECT_EQ(ehdr.GetSize(), 64u);
    EXPECT_EQ(Number(ehdr["e_ident"][0].Read()), 0x7Fu);
    // The file records the sizes of its own header and table entries. These are the same numbers
    // the 64-bit structs are checked against, so the shipped header agrees with what the toolchain
    // wrote.
    EXPECT_EQ(Number(ehdr["e_ehsize"].Read()), 64u);
    EXPECT_EQ(Number(ehdr["e_phentsize"].Read()), 56u);
    EXPECT_EQ(Number(ehdr["e_shentsize"].Read()), 64u);
    EXPECT_EQ(Lay(types, "elf.Elf64_Phdr", file).GetSize(), 56u);
    EXPECT_EQ(Lay(types, "elf.Elf64_Shdr", file).GetSize(), 64u);
    EXPECT_EQ(Lay(types, "elf.Elf32_Ehdr", file).GetSize(), 52u);
    // The program header table is found through e_phoff, so this also depends on the ELF header
    // having been laid out correctly.
    const FieldAccess phdr = Lay(types, "elf.Elf64_Phdr", file, Number(ehdr["e_phoff"].Read()));
    // A position-independent program's first program header describes the table itself.
    EXPECT_EQ(phdr["p_type"].ReadEnum(), "PT_PHDR");
    // The entry's file offset has to lead back to the table it was read from, a check that holds
    // whatever the actual offset is.
    EXPECT_EQ(Number(phdr["p_offset"].Read()), Number(ehdr["e_phoff"].Read()));
}

} // namespace

} // namespace ctypes_test
