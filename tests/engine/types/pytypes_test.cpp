// Dynamic user types written in Python: the structures they lay over bytes
// made here, the shipped examples, and the error text of each kind of
// mistake, with the file and line it happened at.
#include "engine/core/analysis.h"
#include "engine/core/components.h"
#include "engine/core/environment.h"
#include "engine/core/file.h"
#include "engine/core/structure.h"
#include "engine/core/undo.h"
#include "engine/core/user.h"
#include "engine/types/pytypes.h"
#include "engine/types/types.h"
#include "tests/support/buildpaths.h"

#include <gtest/gtest.h>
#include <pybind11/embed.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>

#include <unistd.h>

namespace pytypes_test {

namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<std::uint8_t>;

// The process id keeps test processes that run at the same time out of each other's files. Within
// one process the path stays the same, so Place can rebuild it for the expected error texts.
fs::path TestRoot()
{
    return fs::temp_directory_path() / ("quorix-pytypes-" + std::to_string(getpid()));
}

// The stream is a temporary that is flushed and closed at the end of its statement, so the file is
// complete when the path is returned. A file of the same name is overwritten, and binary mode
// keeps the line ends as given.
fs::path WriteTypeFile(const std::string& name, const std::string& source)
{
    fs::create_directories(TestRoot());
    const fs::path path = TestRoot() / name;
    std::ofstream(path, std::ios::binary) << source;
    return path;
}

// Joins the parts in order, so a test can write its file one member at a time. Mind the two ways
// to write a part: {13, 1} is two bytes, while Bytes(13, 1) is thirteen bytes of value 1.
Bytes Concat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const auto& part : parts)
        out.insert(out.end(), part.begin(), part.end());
    return out;
}

// Adds no terminating zero; a test that needs one puts {0} after it.
Bytes Text(const std::string& text)
{
    return Bytes(text.begin(), text.end());
}

// Must run before any interpreter starts in this process (under ctest each
// test runs alone; in one run of every test it may come too late).
TEST(PythonTypesWithoutInterpreter, FilesAreSkipped)
{
    if (Py_IsInitialized())
        GTEST_SKIP() << "an interpreter already runs in this process";
    auto env = std::make_shared<zefra::AnalysisEnvironment>("", "", "", "", "", "");
    // Not even compiled: its syntax error would throw.
    const fs::path path = WriteTypeFile("skipped.py", "class A(Struct):\n    def layout(self, t) t.u8('x')\n");
    zefra::UserTypeDefinitions types;
    EXPECT_NO_THROW(zefra::ReadPythonTypes(*env, path, "skipped.", types));
    EXPECT_TRUE(types.empty());
    // The overload with an error code does not throw, so a failed cleanup cannot fail the test.
    // This test is outside the fixture and has to remove its files itself.
    std::error_code ignored;
    fs::remove_all(TestRoot(), ignored);
}

// Shares one environment, and with it one running interpreter, among its tests. A test passes
// Python source to Read, lays one of the resulting types over bytes with Build, and looks at the
// members through the returned FieldAccess. BuildError and ReadError do the same for sources that
// must fail, and return the error text.
class PythonTypesTest : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // The environment gets the source tree's data directory because
        // AnAppliedTypeIsLaidByTheRun uses formats.PascalString without reading its file itself.
        s_env = std::make_shared<zefra::AnalysisEnvironment>("", fs::path(buildpaths::SourceDir()) / "data", "", "", "", "");
        // Another test in the same process may already have started the interpreter, so it is
        // started only if none runs.
        if (!Py_IsInitialized())
            s_env->GetPython()->Start({});
    }

    static void TearDownTestSuite()
    {
        std::error_code ignored;
        fs::remove_all(TestRoot(), ignored);
    }

    // The prefix "t." becomes part of each type's name, so class A is found as "t.A". By default
    // every call overwrites the same t.py, which is the file Place names.
    static zefra::UserTypeDefinitions Read(const std::string& source, const std::string& name = "t.py")
    {
        zefra::UserTypeDefinitions types;
        zefra::ReadPythonTypes(*s_env, WriteTypeFile(name, source), "t.", types);
        return types;
    }

    // The type laid at `offset` of `bytes`, as the structure view reaches it.
    static zefra::FieldAccess Build(const zefra::UserTypeDefinitions& types, const std::string& name,
                                    const Bytes& bytes, std::uint64_t offset = 0)
    {
        auto file = std::make_shared<zefra::FileBuffer>(bytes, L"sample", L"");
        // An unknown name makes at() throw std::out_of_range. That is a logic_error, which
        // BuildError does not catch, so a misspelt type fails the test instead of passing as a
        // layout error.
        auto field = types.at(name).Build(*file, offset);
        return zefra::FieldAccess(file, field, offset, 0, name);
    }

    // The text of the error building the type throws.
    static std::string BuildError(const zefra::UserTypeDefinitions& types, const std::string& name,
                                  const Bytes& bytes)
    {
        try {
            Build(types, name, bytes);
        } catch (const std::runtime_error& e) {
            return e.what();
        }
        // Returned when nothing was thrown, so a missing error shows up as a plain text mismatch.
        return "(no error)";
    }

    // Covers only what goes wrong while the file is loaded, such as bad syntax or failing
    // top-level code. Errors inside layout come from BuildError.
    static std::string ReadError(const std::string& source)
    {
        try {
            Read(source);
        } catch (const std::runtime_error& e) {
            return e.what();
        }
        return "(no error)";
    }

    // The start of an error text: full path, line and a colon with a space, as in ".../t.py:4: ".
    static std::string Place(int line) { return (TestRoot() / "t.py").string() + ":" + std::to_string(line) + ": "; }

    static std::shared_ptr<zefra::AnalysisEnvironment> s_env;
};

std::shared_ptr<zefra::AnalysisEnvironment> PythonTypesTest::s_env;

// Earlier members decide the size of later ones: the value t.u16be returns becomes the length of
// the text, and h.count the number of records. Record and File therefore have no fixed size.
constexpr const char* kRecords = R"(
Color = enum_of(u8, {"RED": 1, "GREEN": 2})

class Record(Struct):
    def layout(self, t):
        t.field("color", Color)
        n = t.u16be("length")
        t.field("text", char(n))

class Header(Struct):
    def layout(self, t):
        t.field("magic", char(2))
        t.u8("count")

class File(Struct):
    def layout(self, t):
        h = t.field("header", Header)
        t.array("records", Record, h.count)
        t.field("name", cstring())
        t.array("words", s16, 2)
        t.field("wide", utf16be(2))
        t.guid("id")
        t.u32be("tail")
)";

TEST_F(PythonTypesTest, LaysStructuresWhoseSizesFollowTheData)
{
    const auto types = Read(kRecords);
    // Three and not four: Color is an enumeration kind, not a Struct class, and gives no type.
    ASSERT_EQ(types.size(), 3u);
    for (const char* name : {"t.Record", "t.Header", "t.File"}) {
        ASSERT_TRUE(types.count(name)) << name;
        EXPECT_TRUE(types.at(name).IsDynamic());
        EXPECT_EQ(types.at(name).GetName(), name);
    }

    // The header takes bytes 0 to 2, the records start at 3 and 9, name at 13, words at 16, wide
    // at 20, id at 24 and tail at 40. The layout ends at 44 and leaves out the last byte.
    const Bytes bytes = Concat({Text("QX"), {2},                      // header: two records
                                {2, 0, 3}, Text("abc"),               // GREEN, "abc"
                                {1, 0, 1}, Text("z"),                 // RED, "z"
                                Text("hi"), {0},                      // "hi\0"
                                {0xFE, 0xFF, 0x02, 0x00},             // -2, 2
                                {0, 'O', 0, 'K'},                     // "OK" big endian
                                {0x33, 0x22, 0x11, 0x00, 0x55, 0x44, 0x77, 0x66, 0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD,
                                 0xEE, 0xFF},
                                {0x12, 0x34, 0x56, 0x78}, {0xEE}});    // a byte that is no member
    const auto file = Build(types, "t.File", bytes);
    EXPECT_EQ(file.GetSize(), bytes.size() - 1);
    EXPECT_EQ(std::get<std::string>(file["header"]["magic"].Read()), "QX");

    // Records of different sizes: each element laid where the one before ended.
    const auto records = file["records"];
    EXPECT_EQ(records.GetOffset(), 3u);
    ASSERT_EQ(records.GetCount(), 2u);
    EXPECT_EQ(records[0]["color"].ReadEnum(), "GREEN");
    EXPECT_EQ(std::get<std::string>(records[0]["text"].Read()), "abc");
    // The first record takes 1 + 2 + 3 = 6 bytes, so the second starts at 3 + 6.
    EXPECT_EQ(records[1].GetOffset(), 9u);
    EXPECT_EQ(records[1]["color"].ReadEnum(), "RED");
    EXPECT_EQ(std::get<std::uint16_t>(records[1]["length"].Read()), 1u);
    EXPECT_EQ(std::get<std::string>(records[1]["text"].Read()), "z");

    EXPECT_EQ(std::get<std::string>(file["name"].Read()), "hi");
    // The size includes the terminating zero, which the value read above does not.
    EXPECT_EQ(file["name"].GetSize(), 3u);
    EXPECT_EQ(file["words"].GetField()->GetType(), zefra::FIELD_ARRAY);
    EXPECT_EQ(std::get<std::int16_t>(file["words"][0].Read()), -2);
    EXPECT_EQ(std::get<std::wstring>(file["wide"].Read()), L"OK");
    // The first three groups are stored little endian, so 33 22 11 00 reads as 00112233. The last
    // eight bytes keep their order.
    EXPECT_EQ(std::get<std::string>(file["id"].Read()), "00112233-4455-6677-8899-AABBCCDDEEFF");
    EXPECT_EQ(std::get<std::uint32_t>(file["tail"].Read()), 0x12345678u);

    // Another instance at another offset lays its own tree.
    const Bytes one = Concat({{0xAA}, Text("QX"), {1}, {1, 0, 1, 'x'}, {0}, {0, 0, 0, 0}, {0, 'A', 0, 'B'},
                              Bytes(16, 0), {0, 0, 0, 1}});
    // Offset 1 skips the 0xAA. The same definition gave two records before and gives one here, so
    // the count comes from the bytes of each instance and is not kept from an earlier build.
    EXPECT_EQ(Build(types, "t.File", one, 1)["records"].GetCount(), 1u);
}

TEST_F(PythonTypesTest, AlikeElementsShareOneDefinitionAndValuesReachTheLayout)
{
    const auto types = Read(R"(
class Pair(Struct):
    def layout(self, t):
        t.u8("a")
        t.u8("b")

class Sum(Struct):
    def layout(self, t):
        pairs = t.array("pairs", Pair, 3)
        # Values of laid members and bytes of the file size what follows.
        t.array("rest", u8, sum(p.a + p["b"] for p in pairs))
        assert t.read(t.start, 2) == bytes([1, 0])
        t.field("flag", boolean)
)");
    const Bytes bytes = Concat({{1, 0, 0, 2, 0, 0}, {7, 8, 9}, {5}});
    // The pairs are (1, 0), (0, 2) and (0, 0). Their sum is 3, so rest takes the bytes 7, 8, 9 and
    // flag the 5. The assert in the layout is part of the test too: if it failed, Build would
    // throw.
    const auto sum = Build(types, "t.Sum", bytes);
    const auto pairs = sum["pairs"];
    ASSERT_EQ(pairs.GetField()->GetType(), zefra::FIELD_ARRAY);
    EXPECT_EQ(pairs.GetCount(), 3u);
    EXPECT_EQ(std::get<std::uint8_t>(pairs[1]["b"].Read()), 2u);
    EXPECT_EQ(sum["rest"].GetCount(), 3u);
    EXPECT_EQ(std::get<std::uint8_t>(sum["rest"][2].Read()), 9u);
    EXPECT_TRUE(std::get<bool>(sum["flag"].Read()));
    // 3 * 2 + 3 + 1 = 10 bytes, all of them members.
    EXPECT_EQ(sum.GetSize(), bytes.size());
}

TEST_F(PythonTypesTest, ShippedExamplesReadAPngAndATlvList)
{
    zefra::UserTypeDefinitions types;
    const fs::path path = fs::path(buildpaths::SourceDir()) / "data" / "usertypes" / "formats.py";
    // Reads the shipped file itself and not a copy, so a change to a class name or member there
    // has to be matched here.
    zefra::ReadPythonTypes(*s_env, path, "formats.", types);
    for (const char* name : {"formats.PascalString", "formats.PngChunk", "formats.PngImage", "formats.TlvRecord",
                             "formats.TlvList"})
        EXPECT_TRUE(types.count(name)) << name;

    // Eight signature bytes, an IHDR chunk of 4 + 4 + 13 + 4 bytes, an IEND chunk without data,
    // then eight bytes the image must not take in. The first checksum is made up and is only
    // expected to be read back as stored.
    const Bytes png = Concat({{0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A},
                              {0, 0, 0, 13}, Text("IHDR"), Bytes(13, 1), {0xDE, 0xAD, 0xBE, 0xEF},
                              {0, 0, 0, 0}, Text("IEND"), {0xAE, 0x42, 0x60, 0x82},
                              Text("trailing")});
    const auto image = Build(types, "formats.PngImage", png);
    // Two chunks and one member for the signature before them.
    ASSERT_EQ(image.GetCount(), 3u);
    EXPECT_EQ(std::get<std::uint32_t>(image["chunk0"]["length"].Read()), 13u);
    EXPECT_EQ(image["chunk0"]["data"].GetSize(), 13u);
    EXPECT_EQ(std::get<std::uint32_t>(image["chunk0"]["crc"].Read()), 0xDEADBEEFu);
    EXPECT_EQ(std::get<std::string>(image["chunk1"]["type"].Read()), "IEND");
    EXPECT_EQ(image.GetSize(), png.size() - 8);

    // The leading 14 is the length of the records in bytes: 3 + 3 for "abc", 3 + 2 for the two
    // data bytes and 3 for the end record, whose length is 0.
    const Bytes tlv = Concat({{14, 0, 0, 0}, {1, 3, 0}, Text("abc"), {3, 2, 0, 0xFF, 0xFE}, {0, 0, 0}});
    const auto list = Build(types, "formats.TlvList", tlv);
    const auto records = list["records"];
    ASSERT_EQ(records.GetCount(), 3u);
    EXPECT_EQ(records[0]["type"].ReadEnum(), "NAME");
    EXPECT_EQ(std::get<std::string>(records[0]["value"].Read()), "abc");
    EXPECT_EQ(records[1]["type"].ReadEnum(), "DATA");
    EXPECT_EQ(records[1]["value"].GetSize(), 2u);
    EXPECT_EQ(records[2]["type"].ReadEnum(), "END");
    EXPECT_EQ(list.GetSize(), tlv.size());

    // The length byte says 2, so the "!" stays outside the text.
    const auto name = Build(types, "formats.PascalString", Concat({{2}, Text("ok!")}));
    EXPECT_EQ(std::get<std::string>(name["text"].Read()), "ok");
}

TEST_F(PythonTypesTest, BadLayoutsGiveTheirErrorWithTypeFileAndLine)
{
    // One faulty layout with the bytes it is laid over and the error it must give. The field line
    // counts the first line of the body as 3; the comparison below turns it into the line of the
    // file.
    struct Case {
        const char* what;
        const char* layout; // the body of layout(self, t), starting on line 3
        Bytes bytes;
        std::string error; // the whole text after "<file>:<line>: t.T: "
        int line;
    };
    // Several cases pin down which error wins. A huge count is refused as too large even though
    // the file is also too short, and before the element type T could nest in itself. A read error
    // stays in force although the layout catches it and goes on with a member that fits. In the
    // last case each array is below the limit of 1000000 and only the sum of 1200000 exceeds it.
    const Case cases[] = {
        {"raises", "        raise ValueError('bad magic')\n", {1}, "ValueError: bad magic", 3},
        {"reads past the end", "        t.u8('a')\n        t.array('data', u32, 2)\n", {1, 2, 3, 4, 5},
         "member data (8 bytes at 0x1) runs past the end of the file (5 bytes)", 4},
        {"reads bytes past the end", "        t.u8('a')\n        t.read(4, 2)\n", {1, 2, 3, 4, 5},
         "read of 2 bytes at 4 runs past the end of the file (5 bytes)", 4},
        {"negative count", "        t.array('data', u8, t.s8('n'))\n", {0xFF, 0},
         "negative count -1 for data", 3},
        {"absurd count", "        t.array('data', u8, 1 << 40)\n", {0}, "count 1099511627776 for data is too large (at most 1000000)", 3},
        {"count beyond 64 bits", "        t.array('data', T, 1 << 70)\n", {0}, "count 1180591620717411303424 for data is too large (at most 1000000)", 3},
        {"member of no bytes", "        t.u8('a')\n        t.field('empty', char(0))\n", {1, 2},
         "member empty has no bytes", 4},
        {"struct of no members", "        t.field('inner', Empty)\n", {1}, "Empty lays no members", 3},
        {"no kind", "        t.field('x', 4)\n", {1}, "member x has no kind: 4 is neither a kind nor a Struct class", 3},
        {"unterminated text", "        t.field('s', cstring())\n", {'a', 'b'},
         "member s (cstring(65536) at 0x0) runs past the end of the file without its terminating zero", 3},
        {"text without zero in its limit", "        t.field('s', cstring(2))\n", {'a', 'b', 'c', 0},
         "member s (cstring(2) at 0x0) has no terminating zero within 2 bytes", 3},
        {"caught and ignored", "        try:\n            t.u32('a')\n        except LayoutError:\n            pass\n        t.u8('b')\n",
         {1}, "member a (4 bytes at 0x0) runs past the end of the file (1 bytes)", 4},
        {"contains itself", "        t.field('again', T)\n", {1},
         "member again nests structures deeper than 64 levels (does a type contain itself?)", 3},
        {"too many members", "        t.array('a', u8, 600000)\n        t.array('b', u8, 600000)\n", Bytes(1200000),
         "more than 1000000 members", 4},
    };
    for (const Case& c : cases) {
        // Adds the name of the case to a failure, as every case fails at the same line of this
        // loop.
        SCOPED_TRACE(c.what);
        // Empty is needed by the case of a struct without members. It also takes up two lines, so
        // adding or removing a line here shifts every expected line number.
        const std::string source =
            "class Empty(Struct):\n    def layout(self, t): pass\nclass T(Struct):\n    def layout(self, t):\n";
        // The layout's body starts on line 5 of the file.
        const auto types = Read(source + c.layout);
        // Adding 2 turns the case's count into the file's: 3 becomes 5, the first line of the
        // body, and 4 becomes 6.
        EXPECT_EQ(BuildError(types, "t.T", c.bytes), Place(c.line + 2) + "t.T: " + c.error);
    }
}

TEST_F(PythonTypesTest, FileErrorsNameTheirLine)
{
    // These errors arise while the file is loaded, before a type exists, so no type name stands
    // between the place and the message. For the syntax error and the division the message is
    // Python's own wording.
    EXPECT_EQ(ReadError("x = 1\n\nclass A(Struct):\n    def layout(self, t) t.u8('x')\n"),
              Place(4) + "SyntaxError: expected ':' (t.py, line 4)");
    EXPECT_EQ(ReadError("x = 1\ny = x / 0\n"), Place(2) + "ZeroDivisionError: division by zero");
    EXPECT_EQ(ReadError("A = enum_of(char(4), {'X': 1})\n"), Place(1) + "TypeError: enum_of needs an integer kind, not char(4)");
    // 256 is the first value above the range of u8, which ends at 255.
    EXPECT_EQ(ReadError("A = enum_of(u8, {'X': 256})\n"), Place(1) + "ValueError: value 256 of X does not fit u8");
}

TEST_F(PythonTypesTest, FilesWithoutStructClassesGiveNoTypes)
{
    // Plain has a layout method but does not derive from Struct, Base is only another name for
    // Struct itself, and K is a kind. None of them counts as a type.
    EXPECT_TRUE(Read("import enum\nclass Plain:\n    def layout(self, t): t.u8('x')\nBase = Struct\nK = u8\n").empty());
    // A second name of a class is no second type.
    EXPECT_EQ(Read("class A(Struct):\n    def layout(self, t): t.u8('x')\nB = A\n").size(), 1u);
}

TEST_F(PythonTypesTest, EndlessCodeIsInterruptedWithinTheLimit)
{
    // Shortens the limit for this test and puts the old one back on every way out, including an
    // ASSERT that returns early. The member is initialised before the constructor body runs, so it
    // holds the old value.
    struct Limit {
        std::chrono::milliseconds before = zefra::GetPythonTypeTimeLimit();
        Limit() { zefra::SetPythonTypeTimeLimit(std::chrono::milliseconds(300)); }
        ~Limit() { zefra::SetPythonTypeTimeLimit(before); }
    } limit;
    // The loop catches Exception on purpose: the interruption has to end the layout even when it
    // strikes inside the try block.
    const auto types = Read(R"(
class Spin(Struct):
    def layout(self, t):
        t.u8("a")
        while True:
            try:
                pass
            except Exception:
                pass
)");
    // Built on a thread of its own, as the structure view does.
    auto built = std::async(std::launch::async, [&] { return BuildError(types, "t.Spin", {1}); });
    // The wait is far longer than the limit of 0.3 s, so a slow machine does not fail the test.
    // The future is declared after types and limit and its destructor waits for the thread, so
    // both outlive the thread's use of them.
    ASSERT_EQ(built.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    const std::string error = built.get();
    const std::string file = (TestRoot() / "t.py").string() + ":";
    // rfind with position 0 tests for a prefix. The line number is left out of the comparison
    // because the interruption may strike at any line of the loop.
    EXPECT_EQ(error.rfind(file, 0), 0u) << error;
    EXPECT_NE(error.find(": t.Spin: took longer than 0.3 s"), std::string::npos) << error;

    // The interpreter is usable afterwards, and a file whose own code spins
    // is interrupted too.
    EXPECT_EQ(Build(Read("class A(Struct):\n    def layout(self, t): t.u8('x')\n"), "t.A", {7}).GetSize(), 1u);
    const std::string spun = ReadError("x = 0\nwhile True:\n    x += 1\n");
    EXPECT_EQ(spun.rfind(file, 0), 0u) << spun;
    // No type is being laid while the file loads, so the message follows the line number directly.
    EXPECT_NE(spun.find(": took longer than 0.3 s"), std::string::npos) << spun;

    // A file that sleeps as it loads (a native call no interruption
    // reaches) costs the caller no more than the limit and a short grace.
    const auto started = std::chrono::steady_clock::now();
    const std::string slept = ReadError("import time\ntime.sleep(8)\n");
    // Three seconds leave room for the limit and the grace but are well below the eight the file
    // sleeps, so the caller cannot have waited for the sleep to end.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
    EXPECT_EQ(slept, Place(1) + "took longer than 0.3 s");
    EXPECT_EQ(Build(Read("class A(Struct):\n    def layout(self, t): t.u8('x')\n"), "t.A", {7}).GetSize(), 1u);
}

// A type applied by the user is laid by the next run: the structure
// computation calls into Python then, on the thread that runs the analysis.
TEST_F(PythonTypesTest, AnAppliedTypeIsLaidByTheRun)
{
    // The string starts at 16 with its length byte 5, followed by "hello" at 17 to 21. Zeros
    // surround it.
    Bytes bytes = Concat({Bytes(16, 0), {5}, Text("hello"), Bytes(10, 0)});
    auto analysis = s_env->NewAnalysis(std::make_shared<zefra::FileBuffer>(bytes, L"p.bin", L""));
    ASSERT_TRUE(analysis);
    analysis->Run();
    // Applies the type at offset 16 with a size of 6, the length byte and five characters. Nothing
    // is laid yet; that happens in the second run below.
    ASSERT_TRUE(analysis->GetUndoRedoManager().Do(
        std::make_shared<zefra::UserTypeOperation>(16, zefra::UserType("formats.PascalString", 6))));
    // As a script runs an analysis: holding the interpreter lock, not
    // Python's. A worker of the run would wait for that lock for ever.
    auto run = std::async(std::launch::async, [&] {
        // The mutex is recursive, so this thread can take it again if the run calls into Python on
        // the same thread. Another thread would block on it.
        std::lock_guard<std::recursive_mutex> lock(s_env->GetPython()->GetPybindLock());
        analysis->Run();
    });
    // With a time limit, a run that is stuck on the lock fails this assertion.
    ASSERT_EQ(run.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    const auto structures = analysis->GetOrCreate<zefra::FileStructure>();
    // Offset 18 is the "e" of "hello", so the structure has to be found from a byte in its middle
    // and not only from its start.
    const zefra::StructAccess* laid = structures->FindContaining(18);
    ASSERT_NE(laid, nullptr);
    EXPECT_EQ(laid->GetStart(), 16u);
    EXPECT_EQ(laid->GetSize(), 6u);
    const auto chain = zefra::FileStructure::FullAccess(*laid, 18);
    // The chain leads from the structure to the member that holds the byte, so the text comes
    // second.
    ASSERT_EQ(chain.size(), 2u);
    EXPECT_EQ(chain[1].GetFieldName(), "text");
    EXPECT_EQ(std::get<std::string>(chain[1].Read()), "hello");
}

} // namespace

} // namespace pytypes_test
