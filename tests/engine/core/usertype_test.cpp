// User data types as the core sees them: the files of the two "usertypes"
// folders, a type laid at an offset, and the applied types among the
// structures. A reader of a made-up kind of file stands in for the C and
// Python readers, which have tests of their own: each line of a ".qtt" file
// is "name size" and defines a structure of `size` bytes made of one raw
// member; "throw" makes the reader refuse the file.
#include "engine/core/structure.h"
#include "engine/core/usertype.h"
#include "engine/zefra.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include <unistd.h>

namespace usertype_test {

using namespace zefra;
namespace fs = std::filesystem;

namespace {

// Adds each type to the map as soon as it is read, so a file that says "throw" further down has
// already left some there. Keeping those out of the result is up to the code that calls the
// reader.
void ReadTestTypes(const AnalysisEnvironment&, const fs::path& file, const std::string& prefix,
                   UserTypeDefinitions& types)
{
    std::ifstream in(file);
    std::string name;
    std::uint64_t size = 0;
    int line = 0;
    while (in >> name) {
        // Counts entries, not line breaks, which is the same as long as each line holds one entry.
        // The tests look for this number in the message, as in "bad.qtt:2: refused".
        ++line;
        if (name == "throw")
            throw std::runtime_error(file.string() + ":" + std::to_string(line) + ": refused");
        in >> size;
        auto structure = std::make_shared<Structure>(name);
        // Size 0 leaves the structure without a member, which is how the tests get a type that has
        // no bytes.
        if (size)
            structure->Add("body", std::make_shared<RawField>("body", size));
        std::shared_ptr<const Field> field = structure;
        // The prefix already ends in a dot: "net.ip." and "Header" give "net.ip.Header".
        const std::string full = prefix + name;
        // The builder ignores the file and the offset and hands out the same shared field each
        // time. That suits a type marked as not dynamic, whose layout cannot depend on the data.
        types[full] = UserTypeDefinition(full, file, false, [field](const File&, std::uint64_t) { return field; });
    }
}

// Gives each test a temporary folder of its own with a "data" and a "user" side, and an
// environment that points to both. A test first writes its type files and then reads them,
// directly or through an analysis.
class UserTypeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        RegisterUserTypeReader(".qtt", &ReadTestTypes);
        // Has to be a writable array: mkdtemp replaces the X's in place with the name it picked.
        char tmpl[] = "/tmp/quorix-usertype-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        m_dir = tmpl;
        // The subfolders are made here because Write opens a file but does not create the folder
        // for it.
        fs::create_directories(m_dir / "data" / "usertypes" / "net");
        fs::create_directories(m_dir / "user" / "usertypes" / "net");
        m_environment = std::make_shared<AnalysisEnvironment>(m_dir / "bindings", m_dir / "data", m_dir / "user",
                                                              m_dir / "static", fs::path(), fs::path());
    }
    void TearDown() override { fs::remove_all(m_dir); }

    void Write(const fs::path& relative, const std::string& text)
    {
        // The stream is a temporary, so it is flushed and closed at the end of this statement and
        // the whole text is on disk before a reader opens the file.
        std::ofstream(m_dir / relative, std::ios::binary | std::ios::trunc) << text;
    }

    // Goes through the environment so that the analysis finds this test's type folders. With the
    // default size every byte equals its offset.
    std::shared_ptr<Analysis> NewAnalysis(std::size_t size = 256)
    {
        std::vector<std::uint8_t> bytes(size);
        for (std::size_t i = 0; i < size; ++i)
            bytes[i] = static_cast<std::uint8_t>(i);
        return m_environment->NewAnalysis(std::make_shared<FileBuffer>(std::move(bytes), L"s.bin", L""));
    }

    fs::path m_dir;
    std::shared_ptr<AnalysisEnvironment> m_environment;
};

TEST_F(UserTypeTest, TypesAreNamedByTheirFolderAndFileAndTheUserFolderWins)
{
    Write("data/usertypes/net/ip.qtt", "Header 20\nOption 4\n");
    Write("data/usertypes/top.qtt", "Word 2\n");
    Write("data/usertypes/notes.txt", "throw\n"); // no reader: skipped
    Write("user/usertypes/net/ip.qtt", "Header 24\n");
    const UserTypeDefinitions types = ReadUserTypes(*m_environment);
    // The user's "Header" replaces the shipped one, but "Option", which only the shipped file
    // defines, stays: files of the same name are merged type by type.
    ASSERT_EQ(types.size(), 3u);
    ASSERT_TRUE(types.count("net.ip.Header"));
    ASSERT_TRUE(types.count("net.ip.Option"));
    ASSERT_TRUE(types.count("top.Word"));
    const UserTypeDefinition& header = types.at("net.ip.Header");
    EXPECT_EQ(header.GetName(), "net.ip.Header");
    EXPECT_EQ(header.GetPath(), m_dir / "user" / "usertypes" / "net" / "ip.qtt");
    EXPECT_FALSE(header.IsDynamic());
    // Eight bytes are fewer than the type's 24, so building a type describes its layout and does
    // not check that the data is there.
    FileBuffer file(std::vector<std::uint8_t>(8), L"f", L"");
    EXPECT_EQ(header.Build(file, 0)->GetSize(), 24u);
}

// A file the reader refuses adds none of its types and is named with its
// reason; the files around it, the shipped ones included, still load, and so
// does a shipped type the refused user file would have replaced.
TEST_F(UserTypeTest, AFileTheReaderRefusesCostsOnlyItsOwnTypes)
{
    std::vector<std::string> problems;
    // Folders without type files are a normal case and no problem to report.
    EXPECT_TRUE(ReadUserTypes(*m_environment, &problems).empty());
    EXPECT_TRUE(problems.empty());
    Write("data/usertypes/net/ip.qtt", "Header 20\n");
    Write("user/usertypes/a.qtt", "First 4\n");
    Write("user/usertypes/bad.qtt", "Good 4\nthrow\n");
    Write("user/usertypes/net/ip.qtt", "Header 24\nthrow\n");
    Write("user/usertypes/z.qtt", "Last 8\n");
    const UserTypeDefinitions types = ReadUserTypes(*m_environment, &problems);
    std::vector<std::string> names;
    for (const auto& [name, type] : types)
        names.push_back(name);
    // Sorted so that the comparison does not depend on the order in which the map lists its
    // entries.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"a.First", "net.ip.Header", "z.Last"}));
    FileBuffer file(std::vector<std::uint8_t>(8), L"f", L"");
    // The user file defined a "Header" of 24 bytes before it was refused. Size 20 shows that this
    // one was discarded and did not overwrite the shipped type.
    EXPECT_EQ(types.at("net.ip.Header").Build(file, 0)->GetSize(), 20u);
    ASSERT_EQ(problems.size(), 2u);
    EXPECT_NE(problems[0].find("bad.qtt:2: refused"), std::string::npos) << problems[0];
    EXPECT_NE(problems[1].find("ip.qtt:2: refused"), std::string::npos) << problems[1];

    // The analysis keeps the reasons of its last read.
    auto analysis = NewAnalysis();
    const auto structures = analysis->GetOrCreate<FileStructure>();
    EXPECT_EQ(structures->ParseTypesDefinitions().size(), 3u);
    EXPECT_EQ(structures->GetTypeProblems(), problems);

    // Missing folders count as empty ones, so a user who never made any gets no error.
    fs::remove_all(m_dir / "data");
    fs::remove_all(m_dir / "user");
    problems.clear();
    EXPECT_TRUE(ReadUserTypes(*m_environment, &problems).empty());
    EXPECT_TRUE(problems.empty());
}

TEST_F(UserTypeTest, PrefixesFollowTheFoldersBelowUsertypes)
{
    // The extension is dropped, each slash becomes a dot, and a dot is added at the end so that
    // the type name can follow directly.
    EXPECT_EQ(UserTypePrefix("pe/dos.h"), "pe.dos.");
    EXPECT_EQ(UserTypePrefix("top.py"), "top.");
    EXPECT_EQ(UserTypePrefix("a/b/c.h"), "a.b.c.");
}

TEST_F(UserTypeTest, InstanciatingLaysTheTypeAtTheOffsetOrSaysWhyNot)
{
    Write("data/usertypes/t.qtt", "Sixteen 16\nEmpty 0\nHuge 1000\n");
    auto analysis = NewAnalysis();
    analysis->RestrictRuns({FileStructure::tag});
    analysis->Run();
    const auto structures = analysis->GetOrCreate<FileStructure>();
    ASSERT_EQ(structures->ParseTypesDefinitions().size(), 3u);

    const StructAccess placed = structures->InstanciateType(0x20, "t.Sixteen");
    EXPECT_EQ(placed.GetSize(), 16u);
    EXPECT_EQ(placed.GetOffset(), 0x20u);
    // The start of a placed type is an address, not a file offset, so it is mapped back before the
    // comparison.
    EXPECT_EQ(analysis->GetMapping()->Ea2Off(placed.GetStart()), 0x20u);
    // The chain runs from the outside in: the structure first, then the member that holds the
    // byte, here the only one.
    const auto chain = FileStructure::FullAccess(placed, placed.GetStart() + 3);
    ASSERT_EQ(chain.size(), 2u);
    EXPECT_EQ(chain[1].GetFieldName(), "body");

    // The file has 256 bytes. A 16-byte type at 250 would end at 266, while 256 is the first
    // offset that is already outside, and the two get different reasons.
    const struct {
        std::uint64_t offset;
        const char* name;
        const char* reason;
    } refusals[] = {
        {0, "t.Missing", "unknown type t.Missing"},
        {0, "t.Empty", "type t.Empty has no bytes"},
        {0, "t.Huge", "runs past the end of the file"},
        {250, "t.Sixteen", "runs past the end of the file"},
        {256, "t.Sixteen", "lies past the end of the file"},
    };
    for (const auto& r : refusals) {
        try {
            structures->InstanciateType(r.offset, r.name);
            ADD_FAILURE() << r.name << " at " << r.offset << " was laid";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(r.reason), std::string::npos) << e.what();
        }
    }
}

TEST_F(UserTypeTest, AppliedTypesBecomeStructuresAndUndoRemovesThem)
{
    Write("data/usertypes/t.qtt", "Eight 8\nMissingLater 4\n");
    auto analysis = NewAnalysis();
    analysis->Run();
    auto& undo = analysis->GetUndoRedoManager();
    ASSERT_TRUE(undo.Do(std::make_shared<UserTypeOperation>(0x10, UserType("t.Eight", 8))));
    // A type no file defines can still be applied and is recorded in the history; the name is
    // looked up only in the run, which logs the failure and goes on with the other types.
    ASSERT_TRUE(undo.Do(std::make_shared<UserTypeOperation>(0x40, UserType("t.Nowhere", 4))));
    analysis->Run();
    auto structures = analysis->GetOrCreate<FileStructure>();
    const StructAccess* laid = structures->FindContaining(0x13);
    ASSERT_NE(laid, nullptr);
    EXPECT_EQ(laid->GetStart(), 0x10u);
    EXPECT_EQ(laid->GetSize(), 8u);
    EXPECT_EQ(structures->FindContaining(0x40), nullptr);
    bool reported = false;
    for (const auto& error : analysis->GetLog())
        reported = reported || error.ToString().find("t.Nowhere not applied: unknown type") != std::string::npos;
    EXPECT_TRUE(reported);

    ASSERT_TRUE(undo.Undo());
    ASSERT_TRUE(undo.Undo());
    // Undo takes back the applied types, but the structures are made by a run, so another one is
    // needed before they disappear.
    analysis->Run();
    structures = analysis->GetOrCreate<FileStructure>();
    EXPECT_EQ(structures->FindContaining(0x13), nullptr);
}

} // namespace

} // namespace usertype_test
