// Project files: what Save writes, Load restores; a damaged or foreign file
// is refused with a reason and changes nothing.
#include "engine/zefra.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include <unistd.h>

namespace project_test {

using namespace zefra;
namespace fs = std::filesystem;

namespace {

// Gives each test its own temporary folder and the helpers the tests share. Annotate fills an
// analysis with user state, Summary turns that state into text, and Read and Write handle whole
// files, so a test can compare two analyses or two files as plain strings.
class ProjectTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp replaces the X's in place, so the template has to be a writable array and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/quorix-project-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        m_dir = tmpl;
    }
    void TearDown() override { fs::remove_all(m_dir); }

    // Each call builds a separate analysis over the same 256 bytes and the same name, so a project
    // saved from one can be loaded into another as if the file had been opened again.
    static std::shared_ptr<Analysis> NewAnalysis()
    {
        std::vector<std::uint8_t> bytes(256, 0x90);
        return std::make_shared<Analysis>(std::make_shared<FileBuffer>(std::move(bytes), L"s.bin", L""), nullptr);
    }

    // Yields an empty string when the file cannot be opened, so a missing file shows up as a
    // mismatch in the comparing test and not as an exception here.
    static std::string Read(const fs::path& p)
    {
        std::ifstream in(p, std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }
    static void Write(const fs::path& p, const std::string& text)
    {
        // The stream is a temporary destroyed at the end of this statement, so the bytes are
        // flushed and the file closed before a test goes on to load it.
        std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
    }

    // A readable summary of every user annotation and the forced options.
    static std::string Summary(Analysis& a)
    {
        // A missing annotation casts to null and adds no lines, so for most kinds absent and empty
        // look alike. Anything not printed here is invisible to the tests that compare summaries.
        std::ostringstream out;
        if (auto l = std::dynamic_pointer_cast<UserLabels>(a.GetAnnotation(UserLabels::tag)))
            for (const auto& [k, e] : l->GetElements())
                out << "L" << k << "=" << ConvertToUtf8(e.GetName()) << "\n";
        if (auto c = std::dynamic_pointer_cast<UserComments>(a.GetAnnotation(UserComments::tag)))
            for (const auto& [k, e] : c->GetElements())
                out << "C" << k << "=" << ConvertToUtf8(e.GetText()) << "\n";
        if (auto t = std::dynamic_pointer_cast<UserTypes>(a.GetAnnotation(UserTypes::tag)))
            for (const auto& [k, e] : t->GetElements())
                out << "T" << k << "+" << e.GetSize() << "=" << e.GetTypeName() << "\n";
        if (auto h = std::dynamic_pointer_cast<UserHighlights>(a.GetAnnotation(UserHighlights::tag)))
            for (const auto& [k, e] : h->GetElements())
                out << "H" << k << "+" << e.GetSize() << "/" << e.GetCategory() << "=" << ConvertToUtf8(e.GetName())
                    << "|" << ConvertToUtf8(e.GetText()) << "\n";
        // All ten slots are printed, set or not, so a bookmark that appears in the wrong slot
        // changes the text as much as a lost one.
        if (auto b = std::dynamic_pointer_cast<UserBookmarks>(a.GetAnnotation(UserBookmarks::tag)))
            for (unsigned n = 0; n < 10; ++n)
                out << "B" << n << "=" << b->GetBookmark(n) << "\n";
        if (auto f = std::dynamic_pointer_cast<UserFunctions>(a.GetAnnotation(UserFunctions::tag)))
            for (const auto& [k, e] : f->GetElements())
                out << "F" << k << "+" << e.GetSize() << "=" << ConvertToUtf8(e.GetFullSig(false)) << "\n";
        if (auto al = std::dynamic_pointer_cast<UserAliases>(a.GetAnnotation(UserAliases::tag)))
            for (const auto& [fn, set] : al->GetAliases())
                for (const auto& [n, v] : set.GetNames())
                    out << "A" << fn << ":" << ConvertToUtf8(n) << ">" << ConvertToUtf8(v) << "\n";
        // The fallback of -1 keeps an image base that was not set distinct from the values the
        // tests force.
        out << "imagebase " << a.GetOptionInt("imagebase_force", -1) << "\n";
        return out.str();
    }

    // Sets at least one record of every kind Summary prints. The damaged-file test edits the saved
    // text by searching for values given here, such as address 0x10, highlight size 8 and bookmark
    // 7, so changing them breaks its cases. An ASSERT that fails returns from this helper alone;
    // the calling test carries on.
    static void Annotate(Analysis& a)
    {
        auto& m = a.GetUndoRedoManager();
        ASSERT_TRUE(m.Do(std::make_shared<UserLabelOperation>(0x10, L"entry \u00e9\u4e2d")));
        // Line breaks, a tab, a trailing space and markup characters are what XML loses most
        // easily: a parser turns a raw CR LF or tab in an attribute into spaces, so they survive
        // only if they are written escaped.
        ASSERT_TRUE(m.Do(std::make_shared<UserCommentOperation>(0x20, L"two\r\nlines <&> \"q\"\tend ")));
        ASSERT_TRUE(m.Do(std::make_shared<UserTypeOperation>(0x30, UserType("pe.IMAGE_DOS_HEADER", 64))));
        ASSERT_TRUE(m.Do(std::make_shared<UserHighlightOperation>(0x40, 8, NoteCategory::ANOMALY, L"odd", L"why")));
        // Starts exactly where the previous highlight ends (0x40 + 8 = 0x48), so touching
        // neighbours must be accepted. Moving it to 0x44 makes the overlapping case of the
        // damaged-file test.
        ASSERT_TRUE(m.Do(std::make_shared<UserHighlightOperation>(0x48, 2, NoteCategory::DIFF, L"", L"only comment")));
        DebugFunction f(0, 1, L"", FunctionPrototype(L"handler", L"", {{Type(L"int", 4), L"code"}}, Type(L"void", 0),
                                                     {}, false, false, false, Visbility::Default,
                                                     CallingConvention::Unknown));
        ASSERT_TRUE(m.Do(std::make_shared<UserFunctionOperation>(0x80, 1, f)));
        // The alias belongs to the function at 0x80 set just above, and Summary prints it under
        // that address.
        ASSERT_TRUE(m.Do(std::make_shared<UserAliasVariableOperation>(0x80, L"var_4", L"length")));
        a.Bookmark(0, 0x10);
        // 0xff is the last byte of the 256-byte buffer.
        a.Bookmark(7, 0xff);
        a.SetOptionInt("imagebase_force", 0x400000, true);
        a.SetOptionBool("sign_disable", true, true); // not a project option
    }

    fs::path m_dir;
};

} // namespace

TEST_F(ProjectTest, SaveThenLoadRestoresEveryUserAnnotation)
{
    auto a = NewAnalysis();
    Annotate(*a);
    ASSERT_TRUE(a->IsProjectDirty());
    const fs::path project = m_dir / "s.bin.quorix";
    ASSERT_TRUE(a->Save(project));
    EXPECT_FALSE(a->IsProjectDirty());
    // Annotate forced this option too, so its absence from the text shows that being forced is not
    // enough for an option to be saved.
    EXPECT_EQ(Read(project).find("sign_disable"), std::string::npos);

    auto b = NewAnalysis();
    ASSERT_TRUE(b->Load(project));
    EXPECT_EQ(Summary(*b), Summary(*a));
    EXPECT_FALSE(b->IsProjectDirty());
    // The fallback is false, so a true here could only have come from the project file.
    EXPECT_FALSE(b->GetOptionBool("sign_disable", false));
    // The loaded state survives a run.
    b->Run();
    EXPECT_EQ(Summary(*b), Summary(*a));

    // Saving the loaded state writes the same file again.
    const fs::path again = m_dir / "again.quorix";
    // The analysis counts as clean after the load, so it is marked changed first; the comparison
    // then does not hinge on how Save treats a clean project.
    b->SetProjectDirty(true);
    ASSERT_TRUE(b->Save(again));
    // Byte equality is stricter than equal summaries: it also needs a stable order of records and
    // a stable way of writing each value.
    EXPECT_EQ(Read(again), Read(project));
}

TEST_F(ProjectTest, DamagedOrForeignFilesAreRefusedAndChangeNothing)
{
    auto a = NewAnalysis();
    Annotate(*a);
    const fs::path good = m_dir / "good.quorix";
    ASSERT_TRUE(a->Save(good));
    const std::string text = Read(good);

    // Changes the first match only and works on a copy of the good text. A pattern that is not
    // found is reported, since the case would otherwise load the undamaged file. Patterns include
    // the closing quote so that version="1" cannot match an XML declaration's version="1.0".
    auto replace = [&](const std::string& from, const std::string& to) {
        std::string t = text;
        const auto at = t.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        if (at != std::string::npos)
            t.replace(at, from.size(), to);
        return t;
    };
    // The reason is a fragment that must occur in the exception's message, compared with case. It
    // ties each case to its own check, so a file refused on other grounds still fails the test.
    // Most cases differ from a valid file in one place: the overflowing address, for instance,
    // needs 65 bits.
    const struct {
        const char* name;
        std::string content;
        const char* reason;
    } cases[] = {
        {"truncated", text.substr(0, text.size() / 2), "damaged"},
        {"empty", "", "damaged"},
        {"not xml", "MZ\x90\x00\x03 binary", "damaged"},
        {"foreign xml", "<?xml version=\"1.0\"?><settings><a/></settings>", "not a project file"},
        {"newer version", replace("version=\"1\"", "version=\"7\""), "version"},
        {"bad address", replace("address=\"0x10\"", "address=\"0x1z\""), "address"},
        {"address overflow", replace("address=\"0x10\"", "address=\"0x1ffffffffffffffff\""), "address"},
        {"bad category", replace("category=\"7\"", "category=\"12\""), "category"},
        {"overlapping highlight", replace("address=\"0x48\"", "address=\"0x44\""), "overlaps"},
        {"zero size", replace("size=\"0x8\"", "size=\"0x0\""), "size"},
        {"bookmark number", replace("number=\"7\"", "number=\"10\""), "bookmark"},
        {"unknown section", replace("<labels>", "<labels><script/>"), "unexpected"},
        {"other option", replace("key=\"imagebase_force\"", "key=\"web_disable\""), "not kept"},
        {"invalid utf8", replace("name=\"odd\"", "name=\"\xff\xfe\""), "UTF-8"},
        // Elements are refused wherever Save does not put them.
        {"element inside a label",
         replace("<labels>", "<labels><label address=\"0x99\" name=\"n\"><label address=\"0x98\" name=\"m\" /></label>"),
         "unexpected <label>"},
        {"record in another section", replace("<labels>", "<labels><bookmark number=\"1\" address=\"0x1\" />"),
         "unexpected <bookmark>"},
        {"unknown element in a prototype", replace("<prototype", "<prototype><script /></prototype><prototype"),
         "unexpected <script>"},
        {"text inside a comment", replace("<comments>", "<comments><comment address=\"0x99\" text=\"t\">x</comment>"),
         "text inside <comment>"},
    };
    for (const auto& c : cases) {
        auto b = NewAnalysis();
        auto& m = b->GetUndoRedoManager();
        // Existing state makes both kinds of partial load visible: a load that clears first would
        // lose this label, and one that applies records as it reads would add lines to the
        // summary.
        ASSERT_TRUE(m.Do(std::make_shared<UserLabelOperation>(1, L"mine")));
        const std::string before = Summary(*b);
        const fs::path bad = m_dir / "bad.quorix";
        Write(bad, c.content);
        try {
            b->Load(bad);
            ADD_FAILURE() << c.name << " was loaded";
        } catch (const std::exception& e) {
            EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos) << c.name << ": " << e.what();
        }
        EXPECT_EQ(Summary(*b), before) << c.name;
        // The label made the analysis dirty before the load, and a refused file must not clear
        // that, or the user's unsaved change would look saved.
        EXPECT_TRUE(b->IsProjectDirty()) << c.name;
    }

    auto b = NewAnalysis();
    EXPECT_THROW(b->Load(m_dir / "missing.quorix"), std::runtime_error);
    // On Linux a folder can be opened for reading and fails only when it is read, so this covers
    // an error that comes after a successful open.
    EXPECT_THROW(b->Load(m_dir), std::runtime_error); // a folder
}

TEST_F(ProjectTest, FailedSaveKeepsTheProjectDirtyAndTheOldFile)
{
    auto a = NewAnalysis();
    Annotate(*a);
    // The parent folder does not exist, so nothing can be created at this path.
    EXPECT_THROW(a->Save(m_dir / "no-such-folder" / "x.quorix"), std::exception);
    EXPECT_TRUE(a->IsProjectDirty());

    const fs::path project = m_dir / "keep.quorix";
    Write(project, "old content");
    // Without write permission no entry can be created or renamed in the folder, though an
    // existing file could still be overwritten in place. Expecting Save to throw therefore also
    // requires it to go through a new entry and not write over the old file directly.
    fs::permissions(m_dir, fs::perms::owner_read | fs::perms::owner_exec);
    // Permission bits do not bind root, for whom access succeeds, so the refusal is checked only
    // where it can happen.
    if (::access(m_dir.c_str(), W_OK) != 0) { // not when the tests run as root
        EXPECT_THROW(a->Save(project), std::exception);
        EXPECT_EQ(Read(project), "old content");
        EXPECT_TRUE(a->IsProjectDirty());
    }
    // Restored before the save that must succeed, and also so that TearDown can delete the
    // folder's contents.
    fs::permissions(m_dir, fs::perms::owner_all);
    ASSERT_TRUE(a->Save(project));
    EXPECT_NE(Read(project), "old content");
    // rfind with position 0 can match only at the start, so this rejects names beginning with
    // ".keep", while keep.quorix itself passes.
    for (const auto& entry : fs::directory_iterator(m_dir))
        EXPECT_EQ(entry.path().filename().string().rfind(".keep", 0), std::string::npos) << "temporary file left";
}

TEST_F(ProjectTest, SavedFileBytesReachTheDiskAndClearFileDirty)
{
    const fs::path sample = m_dir / "sample.bin";
    Write(sample, std::string(32, 'A'));
    auto a = std::make_shared<Analysis>(std::make_shared<FileMapped>(sample), nullptr);
    auto& m = a->GetUndoRedoManager();
    ASSERT_TRUE(m.Do(std::make_shared<FileWriteOperation>(0, std::vector<std::uint8_t>{'B', 'C'})));
    ASSERT_TRUE(m.Do(std::make_shared<FileInsertOperation>(2, 2, true)));
    EXPECT_EQ(Read(sample), std::string(32, 'A')); // nothing on disk before saving
    ASSERT_TRUE(a->IsFileDirty());
    // Saving the file's bytes is separate from saving the project: it goes through the file
    // object, and the analysis must see the result in IsFileDirty.
    ASSERT_TRUE(a->GetFile()->Save()) << a->GetFile()->GetLastError();
    EXPECT_FALSE(a->IsFileDirty());
    // The write replaces the first two of 32 bytes, leaving 30 A's; the insertion at offset 2 then
    // adds two zero bytes between them, giving 2 + 2 + 30 = 34 bytes.
    EXPECT_EQ(Read(sample), std::string("BC") + std::string(2, '\0') + std::string(30, 'A'));
}

// A load reads on any thread and applies apart; what was read changes
// nothing until it is applied, and only to the analysis it was read for.
TEST_F(ProjectTest, ReadingAndApplyingAreSeparateSteps)
{
    auto a = NewAnalysis();
    Annotate(*a);
    const fs::path project = m_dir / "s.bin.quorix";
    ASSERT_TRUE(a->Save(project));

    auto b = NewAnalysis();
    const std::string before = Summary(*b);
    std::shared_ptr<const ProjectContents> contents;
    std::thread reader([&] { contents = b->ReadProject(project); });
    // The join orders the thread's write to contents before the reads below, so no lock is needed.
    reader.join();
    ASSERT_NE(contents, nullptr);
    EXPECT_EQ(Summary(*b), before);
    // The new analysis has the same bytes and name as b and is still refused: what counts is the
    // analysis object the contents were read for, not an equal file.
    EXPECT_THROW(NewAnalysis()->ApplyProject(*contents), std::invalid_argument);
    b->ApplyProject(*contents);
    EXPECT_EQ(Summary(*b), Summary(*a));
}

// The user's own choices for a file, committed when it was opened (strings
// off, an image base), hold for the analysis' life: through runs, the
// settings applied again unforced as the workspace does, and project files
// saved and loaded, even one that says otherwise.
TEST_F(ProjectTest, CommittedUserFlagsHoldThroughRunsSettingsAndProjects)
{
    const auto withText = [] {
        // Zero bytes on both sides set the text apart from its surroundings, so it stands as one
        // string in the buffer.
        std::string text(64, '\0');
        text += "a string the strings analysis finds";
        text += std::string(64, '\0');
        return std::make_shared<Analysis>(
            std::make_shared<FileBuffer>(std::vector<std::uint8_t>(text.begin(), text.end()), L"t.bin", L""), nullptr);
    };
    {
        // Guards the checks below: if the fixture never produced strings, finding none with
        // str_disable set would prove nothing.
        auto plain = withText();
        plain->Run();
        ASSERT_TRUE(plain->HasAnnotation(Strings::tag)) << "the fixture has strings when nothing switches them off";
    }

    // Another user's project of the same file, with another image base.
    const fs::path foreign = m_dir / "foreign.quorix";
    {
        auto other = withText();
        other->SetOptionInt("imagebase_force", 0x10000, true);
        ASSERT_TRUE(other->Save(foreign));
        // Without committed flags, a loaded project sets its forced options.
        auto uncommitted = withText();
        uncommitted->SetOptionInt("imagebase_force", 0x400000, true);
        ASSERT_TRUE(uncommitted->Load(foreign));
        EXPECT_EQ(uncommitted->GetOptionInt("imagebase_force", -1), 0x10000);
    }

    auto a = withText();
    a->SetOptionBool("str_disable", true, true);
    a->SetOptionInt("imagebase_force", 0x400000, true);
    // Comes after both options are set, and before the first run, as when a file is opened with
    // the user's choices.
    a->CommitUserFlags();
    const auto strings = [&] { return a->HasAnnotation(Strings::tag); };
    // The last argument is false, so this is an unforced attempt to switch strings back on, which
    // the committed choice must outlast.
    const auto settingsAgain = [&] { a->SetOptionBool("str_disable", false, false); };

    a->Run();
    EXPECT_FALSE(strings()) << "first run";
    settingsAgain();
    // Drops the earlier results so that the second run computes again with the settings just
    // applied.
    a->Invalidate();
    a->Run();
    EXPECT_FALSE(strings()) << "second run";
    EXPECT_TRUE(a->GetOptionBool("str_disable", false));

    const fs::path own = m_dir / "t.bin.quorix";
    ASSERT_TRUE(a->Save(own));
    // The first project agrees with the committed image base of 0x400000, the second says 0x10000;
    // the outcome must be the same for both.
    for (const fs::path& project : {own, foreign}) {
        SCOPED_TRACE(project.filename().string());
        ASSERT_TRUE(a->Load(project));
        settingsAgain();
        a->Run();
        EXPECT_FALSE(strings());
        EXPECT_TRUE(a->GetOptionBool("str_disable", false));
        EXPECT_EQ(a->GetOptionInt("imagebase_force", -1), 0x400000);
    }

    // A copy of the analysis keeps them; a removed option is forgotten.
    auto copy = std::make_shared<Analysis>(*a);
    ASSERT_TRUE(copy->Load(foreign));
    EXPECT_EQ(copy->GetOptionInt("imagebase_force", -1), 0x400000);
    // Removing the option also ends its commitment, so the same project that was overruled just
    // above now sets 0x10000.
    copy->RemoveOption("imagebase_force");
    ASSERT_TRUE(copy->Load(foreign));
    EXPECT_EQ(copy->GetOptionInt("imagebase_force", -1), 0x10000);
}

// What a parse may cost is bounded by the file's size: a file packed with
// empty elements is refused before it is parsed, while a real project of
// the same size, with many small records, loads.
TEST_F(ProjectTest, AParseNeverTakesMoreThanASmallMultipleOfTheFileSize)
{
    auto a = NewAnalysis();
    auto& m = a->GetUndoRedoManager();
    for (Address at = 0; at < 3000; ++at)
        ASSERT_TRUE(m.Do(std::make_shared<UserLabelOperation>(at, L"l")));
    for (Address at = 0; at < 200; ++at) {
        DebugFunction f(0, 1, L"", FunctionPrototype(L"f", L"", {{Type(L"int", 4), L"a"}, {Type(L"char*", 8), L"b"}},
                                                     Type(L"int", 4), {L"t", L"u"}, false, false, false,
                                                     Visbility::Default, CallingConvention::Unknown));
        // Functions are 16 bytes apart and one byte long, so none overlap, and they start at
        // 0x100000, well clear of the 3000 labels.
        ASSERT_TRUE(m.Do(std::make_shared<UserFunctionOperation>(0x100000 + at * 16, 1, f)));
        ASSERT_TRUE(m.Do(std::make_shared<UserAliasVariableOperation>(0x100000 + at * 16, L"v", L"w")));
    }
    for (unsigned n = 0; n < 10; ++n)
        a->Bookmark(n, n);
    const fs::path real = m_dir / "real.quorix";
    ASSERT_TRUE(a->Save(real));
    auto b = NewAnalysis();
    EXPECT_NO_THROW(b->Load(real));

    // The same size of `<x/>` inside a label (and of bare attributes).
    const std::size_t size = fs::file_size(real);
    // 64u << 10 is 65,536 bytes. Below the fixed allowance a packed file could be accepted, so the
    // records above must be numerous enough for the saved project to exceed it.
    ASSERT_GT(size, 64u << 10) << "the packed files must pass the fixed allowance";
    for (const std::string unit : {"<x/>", " a=\"\""}) {
        std::string packed = "<quorix-project version=\"1\"><labels><label address=\"0x1\" name=\"n\"";
        // Elements go inside the label, so its start tag is closed first; attributes go into the
        // start tag, which stays open until the loop is done.
        packed += unit == "<x/>" ? ">" : "";
        // Stops at the first length not below the real project's, so the packed file is at least
        // as large as one that loads, and size alone cannot explain the refusal.
        while (packed.size() < size)
            packed += unit;
        packed += unit == "<x/>" ? "</label>" : "/>";
        packed += "</labels></quorix-project>";
        const fs::path bad = m_dir / "packed.quorix";
        Write(bad, packed);
        try {
            b->Load(bad);
            ADD_FAILURE() << unit << " was loaded";
        } catch (const std::runtime_error& e) {
            // Repeating an attribute is already malformed XML, so the message matters: it shows
            // the count was what refused the file, not the parser. Another exception type, such as
            // one for exhausted memory, is not caught and fails the test.
            EXPECT_NE(std::string(e.what()).find("too many elements or attributes"), std::string::npos) << e.what();
        }
    }
}

// Function names are kept compactly when they are ASCII; every name, ASCII
// or not, comes back exactly as given.
TEST(FunctionPrototypeNames, ComeBackAsGiven)
{
    // Covers the edges of a compact form: empty, plain ASCII, a first character that fits one byte
    // without being ASCII, one beyond 16 bits, and an embedded zero, which needs the explicit
    // length 3 because a plain literal would end at it.
    const std::wstring names[] = {
        L"",
        L"sub_401000",
        L"std::vector<int, std::allocator<int> >::_M_realloc_insert(int const&)",
        L"\u00FFstart",             // its first character's low byte is 0xFF
        L"fonction_\u00E9t\u00E9",
        L"\U0001F600",
        std::wstring(L"a\0b", 3),
        std::wstring(1, static_cast<wchar_t>(0xD800)), // a lone surrogate, as a hostile file may give
    };
    for (const std::wstring& name : names) {
        // Name and module vary independently, so an ASCII name is also paired with a non-ASCII
        // module and the other way round.
        for (const std::wstring& module : {std::wstring(), std::wstring(L"kernel32"), std::wstring(L"m\u00F6d")}) {
            SCOPED_TRACE(ConvertToUtf8(module + L"." + name));
            const FunctionPrototype p(name, module, {}, Type{}, {}, false, false, false, Visbility::Default,
                                      CallingConvention::Unknown);
            // Reading through a copy checks that copying preserves the stored form as well as that
            // the constructor keeps it.
            const FunctionPrototype copy = p;
            EXPECT_EQ(copy.GetPrototypeName(), name);
            EXPECT_EQ(copy.GetModule(), module);
            // The dot depends on the module alone: kernel32 with sub_401000 gives
            // kernel32.sub_401000, and with an empty name it gives "kernel32.".
            EXPECT_EQ(copy.GetFullName(), module.empty() ? name : module + L"." + name);
        }
    }
}

} // namespace project_test
