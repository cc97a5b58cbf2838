// Copying to the clipboard: Ctrl+C in the hexadecimal view's two columns
// with a masked selection, the 6,000,000-byte limit reached by select-all,
// the text forms of the copy formats, the element under the cursor by its
// kind, and structure dumps: header lines, one line per field, flag sets and
// plain arrays as one value, long arrays of structures as one line, gaps and
// empty members passed over, and the section table of a real executable.
#include "engine/code/assembly.h"
#include "engine/code/components.h"
#include "engine/code/instruction.h"
#include "engine/core/analysis.h"
#include "engine/core/components.h"
#include "engine/core/environment.h"
#include "engine/core/file.h"
#include "engine/core/filetype.h"
#include "engine/core/mapping.h"
#include "engine/core/selection.h"
#include "engine/core/structaccess.h"
#include "engine/core/structure.h"
#include "engine/core/text.h"
#include "engine/data/components.h"
#include "gui/markup/bmleditor.h"
#include "gui/views/hexview.h"
#include "gui/window/disasmwin.h"
#include "gui/workspace/projectpanel.h"
#include "tests/support/analysisbuilder.h"
#include "tests/support/buildpaths.h"
#include "tests/support/bytes.h"
#include "tests/support/clipboard.h"
#include "tests/support/commandoutput.h"
#include "tests/support/guitest.h"
#include "tests/support/statuslog.h"
#include "tests/support/testapp.h"
#include "tests/support/userinput.h"
#include "tests/support/runwait.h"

#include <gtest/gtest.h>
#include <wx/clipbrd.h>
#include <wx/frame.h>
#include <wx/sizer.h>
#include <wx/tokenzr.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace copy_test {

namespace {

namespace fs = std::filesystem;
using guitest::UserInput;
using namespace zefra;
using testsupport::ClearClipboard;
using testsupport::Clipboard;
using testsupport::ReadClipboard;

const char* const LimitText = "Cannot copy such large amount of data, may crash on some distributions, try < 6MB";

// Lines of a text, each without its end.
std::vector<wxString> Lines(const wxString& text)
{
    std::vector<wxString> out;
    wxStringTokenizer lines(text, "\n", wxTOKEN_RET_EMPTY_ALL);
    while (lines.HasMoreTokens())
        out.push_back(lines.GetNextToken());
    return out;
}

// A line of a dump: the name at `indent`, the value from column 48.
wxString FieldLine(int indent, const wxString& name, const wxString& value)
{
    wxString line = wxString(' ', size_t(indent)) + name + ": ";
    line.Pad(48 - line.length());
    return line + value;
}

// ---------------------------------------------------------------------------
// In the main window, driven by keys

class CopyKeysTest : public testing::Test
{
protected:
    static void SetUpTestSuite() { GetTestApp().EnsureMainWindow(); }
    void TearDown() override { GetTestApp().CloseAllProjects(); }

    static DisasmWindow* Window() { return GetTestApp().GetWindow(); }

    static wxString MakeFile(const std::string& name, const std::string& bytes)
    {
        const fs::path path = fs::path(GetTestApp().GetRoot().utf8_string()) / name;
        std::ofstream(path, std::ios::binary) << bytes;
        return wxString::FromUTF8(path.string());
    }

    // Opens the file in a new tab, shows its hexadecimal view and waits
    // until its analysis is done.
    static HexView* OpenInHexView(const wxString& path, ProjectPanel*& panel)
    {
        panel = Window()->StartProject(path, nullptr, nullptr, nullptr, true);
        EXPECT_NE(panel, nullptr);
        if (!panel)
            return nullptr;
        EXPECT_TRUE(guitest::WaitForFirstRun(panel->GetAnalysis()));
        guitest::Flush();
        panel->SwitchView(VIEW_HEXA, true, true);
        guitest::Flush();
        return dynamic_cast<HexView*>(panel->GetView(VIEW_HEXA));
    }
};

// Ctrl+C copies the selection from the byte column as hexadecimal digits,
// with '?' for the half-bytes the mask leaves out, and from the character
// column as characters of the charset; the bytes go along both times.
TEST_F(CopyKeysTest, CtrlCCopiesTheSelectionAsDigitsOrCharacters)
{
    std::string bytes(4096, '\0');
    const std::string sample = "\x8B\x45" "AB\xE9";
    bytes.replace(0x100, sample.size(), sample);
    ProjectPanel* panel = nullptr;
    HexView* view = OpenInHexView(MakeFile("copykeys.bin", bytes), panel);
    ASSERT_NE(view, nullptr);
    UserInput input;

    SelectedRange selection(0x100, 0x105);
    selection.SetMask(0x100, 0x101, MASK_LOW);
    selection.SetMask(0x101, 0x102, MASK_HIGH);
    panel->GetAnalysis()->Select(selection);
    guitest::Flush();
    const std::vector<std::uint8_t> expectedBytes(sample.begin(), sample.end());

    StatusLog log;
    ASSERT_TRUE(input.Focus(view->GetBytes()));
    ClearClipboard();
    input.Key('C', wxMOD_CONTROL);
    Clipboard copied = ReadClipboard();
    EXPECT_EQ(copied.text, "?B4?4142E9");
    EXPECT_EQ(copied.bytes, expectedBytes);

    ASSERT_TRUE(input.Focus(view->GetChars()));
    ClearClipboard();
    input.Key('C', wxMOD_CONTROL);
    copied = ReadClipboard();
    const auto glyph = [&](std::uint8_t b) { return wxString(ByteToWcharCustom(b, AsciiCharset(panel->GetCharset()))); };
    EXPECT_EQ(copied.text, glyph(0x8B) + "EAB" + glyph(0xE9));
    EXPECT_EQ(copied.bytes, expectedBytes);
    ASSERT_FALSE(log.messages.empty());
    EXPECT_EQ(log.messages.back(), "copied");
}

// Ctrl+A then Ctrl+C: 6,000,000 bytes are copied, one byte more is refused
// with a message and leaves the clipboard as it was.
TEST_F(CopyKeysTest, SelectAllCopiesUpToSixMillionBytes)
{
    struct Case
    {
        std::size_t size;
        bool copied;
    };
    for (const Case& c : {Case{6000001, false}, Case{6000000, true}}) {
        std::string bytes(c.size, 'x');
        bytes[c.size - 1] = 'y';
        ProjectPanel* panel = nullptr;
        HexView* view = OpenInHexView(MakeFile("copylimit.bin", bytes), panel);
        ASSERT_NE(view, nullptr);
        UserInput input;
        ASSERT_TRUE(input.Focus(view->GetChars()));
        input.Key('A', wxMOD_CONTROL);
        ClearClipboard();
        guitest::ModalAnswerer answers(wxID_YES);
        input.Key('C', wxMOD_CONTROL);
        const Clipboard copied = ReadClipboard();
        std::vector<wxString> errors;
        for (const auto& message : answers.GetMessages())
            if (message.title == "Error")
                errors.push_back(message.text);
        if (c.copied) {
            EXPECT_TRUE(errors.empty()) << c.size;
            ASSERT_EQ(copied.bytes.size(), c.size);
            EXPECT_EQ(copied.bytes.back(), 'y');
            EXPECT_EQ(copied.text.length(), c.size);
        } else {
            ASSERT_EQ(errors.size(), 1u) << c.size;
            EXPECT_EQ(errors[0], LimitText);
            EXPECT_EQ(copied.text, "(before)");
            EXPECT_TRUE(copied.bytes.empty());
        }
        GetTestApp().CloseAllProjects();
    }
}

// ---------------------------------------------------------------------------
// The workspace's two forms of Copy, called as the menus call them

class CopyTest : public testing::Test
{
protected:
    void SetUp() override
    {
        m_frame = new wxFrame(nullptr, wxID_ANY, "copy", wxDefaultPosition, wxSize(600, 400));
        m_frame->SetSizer(new wxBoxSizer(wxHORIZONTAL));
        m_frame->Show();
    }

    void TearDown() override
    {
        m_frame->Destroy();
        guitest::Flush();
    }

    ProjectPanel* NewPanel(std::shared_ptr<Analysis> analysis)
    {
        auto* panel = new ProjectPanel(&GetTestApp(), std::move(analysis), m_frame, nullptr, wxDefaultSize, false);
        m_frame->GetSizer()->Add(panel, 1, wxEXPAND);
        m_frame->Layout();
        guitest::Flush();
        return panel;
    }

    wxFrame* m_frame = nullptr;
};

// Bytes 0x8B 0x45 'A' 'B' 0xE9 '"' 'z' at addresses 0x1000.. (file offset
// 0x10), in a file of 0x40 bytes mapped from offset 0x10 only.
std::shared_ptr<Analysis> SmallAnalysis()
{
    std::vector<std::uint8_t> bytes(0x40, 0);
    const std::uint8_t sample[] = {0x8B, 0x45, 'A', 'B', 0xE9, '"', 'z'};
    std::copy(std::begin(sample), std::end(sample), bytes.begin() + 0x10);
    return testsupport::AnalysisBuilder(bytes, L"small.bin")
        .Mapping(0x400000, {Region(0x1000, 0x30, 0x10, 0x30, 0x401000, true, L"data")})
        .Build(GetTestApp().GetAnalysisEnvironment());
}

TEST_F(CopyTest, FormatsGiveTheirTextBesideTheBytes)
{
    ProjectPanel* panel = NewPanel(SmallAnalysis());
    const std::vector<std::uint8_t> bytes = {0x8B, 0x45, 'A', 'B', 0xE9, '"', 'z'};
    const std::vector<std::uint8_t> mask = {1, 2, 0, 3, 3, 3, 3};
    const wxString e9(ByteToWcharCustom(0xE9, AsciiCharset(panel->GetCharset())));
    const wxString ef(ByteToWcharCustom(0x8B, AsciiCharset(panel->GetCharset())));
    struct Case
    {
        int format;
        const std::vector<std::uint8_t>* mask;
        bool hasText;
        wxString text;
    };
    const Case cases[] = {
        {0, nullptr, false, ""},
        {1, nullptr, true, "8B454142E9227A"},
        {1, &mask, true, "?B4???42E9227A"},
        {2, nullptr, true, ef + "EAB" + e9 + "\"z"},
        {3, nullptr, true, R"("\x8BEAB\xE9\"z")"},
    };
    for (const Case& c : cases) {
        ClearClipboard();
        panel->Copy(0x1000, bytes.size(), c.format, c.mask);
        const Clipboard copied = ReadClipboard();
        EXPECT_EQ(copied.bytes, bytes) << c.format;
        if (c.hasText)
            EXPECT_EQ(copied.text, c.text) << c.format;
        else
            EXPECT_FALSE(copied.hasText) << "format 0 puts no text";
    }
}

TEST_F(CopyTest, WhatCannotBeCopiedSaysSoOrLeavesTheClipboard)
{
    ProjectPanel* panel = NewPanel(SmallAnalysis());
    StatusLog log;
    guitest::ModalAnswerer answers(wxID_OK);
    // Addresses without file bytes, empty ranges and the limit.
    ClearClipboard();
    panel->Copy(0x2000, 4, 1);
    panel->Copy(0x102E, 4, 1);  // runs off the mapping
    panel->Copy(0x1000, 0, 1);
    EXPECT_EQ(ReadClipboard().text, "(before)");
    EXPECT_TRUE(answers.GetMessages().empty());
    panel->Copy(0x1000, 6000001, 1);
    ASSERT_EQ(answers.GetMessages().size(), 1u);
    EXPECT_EQ(answers.GetMessages()[0].title, "Error");
    EXPECT_EQ(answers.GetMessages()[0].text, LimitText);
    EXPECT_EQ(ReadClipboard().text, "(before)");
}

// The element under the cursor, by its kind; the status line names it.
TEST_F(CopyTest, ElementsAreCopiedInTheFormOfTheirKind)
{
    auto analysis = SmallAnalysis();
    ProjectPanel* panel = NewPanel(analysis);
    SelectedRange selection(0x1000, 0x1002);
    selection.SetMask(0x1000, 0x1001, MASK_LOW);
    selection.SetMask(0x1001, 0x1002, MASK_HIGH);
    analysis->Select(selection);
    guitest::Flush();

    struct Case
    {
        const char* what;
        std::shared_ptr<Note> element;
        wxString text;
        std::vector<std::uint8_t> bytes;
        wxString status;
    };
    const std::vector<Case> cases = {
        {"string", std::make_shared<String>(0x1002, 2, String::SCAN, String::ASCII, L"AB"), "AB", {'A', 'B'},
         "string copied"},
        {"symbol", std::make_shared<Symbol>(0x1000, 4, Symbol::FUNCTION, L"start", L"start()"), "start", {},
         "symbol copied"},
        {"selection", std::make_shared<LocalizedNote>(0x1000, 2), "?B4?", {0x8B, 0x45}, "selection copied"},
        {"other place", std::make_shared<LocalizedNote>(0x1000, 3), "8B4541", {0x8B, 0x45, 'A'}, "bytes copied"},
        {"other element", std::make_shared<testsupport::TestNote>(0x1000, 2, NoteCategory::DATA, L"n"), "8B45",
         {0x8B, 0x45}, "bytes copied"},
    };
    StatusLog log;
    for (const Case& c : cases) {
        ClearClipboard();
        log.messages.clear();
        panel->Copy(0x1000, *c.element);
        const Clipboard copied = ReadClipboard();
        EXPECT_EQ(copied.text, c.text) << c.what;
        EXPECT_EQ(copied.bytes, c.bytes) << c.what;
        ASSERT_FALSE(log.messages.empty()) << c.what;
        EXPECT_EQ(log.messages.back(), c.status) << c.what;
    }

    // An element of size 0 copies nothing and says nothing.
    ClearClipboard();
    log.messages.clear();
    panel->Copy(0x1000, LocalizedNote(0x1000, 0));
    EXPECT_EQ(ReadClipboard().text, "(before)");
    EXPECT_TRUE(log.messages.empty());
}

// ---------------------------------------------------------------------------
// Listings

// main at 0x401000 (file offset 0x10): push ebp / mov ebp, esp / xor eax,
// eax / pop ebp / ret, then a jump back to main outside any function.
std::shared_ptr<Analysis> CodeAnalysis()
{
    std::vector<std::uint8_t> bytes(0x10, 0);
    const std::uint8_t code[] = {0x55, 0x89, 0xE5, 0x31, 0xC0, 0x5D, 0xC3, 0xEB, 0xF7};
    bytes.insert(bytes.end(), std::begin(code), std::end(code));
    return testsupport::AnalysisBuilder(bytes, L"code.exe")
        .Mapping(0x400000, {Region(0x1000, sizeof code, 0x10, sizeof code, 0x401000, true, L".text",
                                   Region::READABLE | Region::EXECUTABLE | Region::CODE)})
        .Code(ARCH_X86)
        .Functions({{0x1000, 7, L"main"}})
        .Blocks({{0x1000, 7, {}, {}}, {0x1007, 2, {{0x1000, BasicBlock::JUMP}}, {}}})
        .Build(GetTestApp().GetAnalysisEnvironment());
}

// The two listing formats print the range with the function's lines, the
// second with the instruction bytes in front; the bytes go along. A range
// that starts inside the function has no header; the view's number format
// changes the operands.
TEST_F(CopyTest, ListingFormatsPrintTheDisassembly)
{
    ProjectPanel* panel = NewPanel(CodeAnalysis());
    const std::vector<std::uint8_t> bytes = {0x55, 0x89, 0xE5, 0x31, 0xC0, 0x5D, 0xC3, 0xEB, 0xF7};
    const wxString rule = ";" + wxString('=', 36) + " main " + wxString('=', 36);
    const auto bytesColumn = [](const char* hex) {
        wxString column = wxString("    ") + hex;
        return column.Pad(32 - column.length());
    };
    struct Case
    {
        std::uint64_t start, size;
        int format;
        std::vector<wxString> lines;
    };
    const Case cases[] = {
        {0x1000, 9, 4,
         {"", rule, "int main() {", "push         ebp", "mov          ebp, esp", "xor          eax, eax",
          "pop          ebp", "ret", "}", "", "jmp          main"}},
        {0x1000, 3, 5,
         {"", rule, "int main() {", bytesColumn("55") + "push         ebp",
          bytesColumn("89E5") + "mov          ebp, esp"}},
        {0x1005, 4, 4, {"pop          ebp", "ret", "}", "", "jmp          main"}},
    };
    StatusLog log;
    for (const Case& c : cases) {
        ClearClipboard();
        log.messages.clear();
        panel->Copy(c.start, c.size, c.format);
        const Clipboard copied = ReadClipboard();
        EXPECT_EQ(Lines(copied.text), c.lines) << c.format << " at " << c.start << "\n" << copied.text;
        EXPECT_EQ(copied.bytes, std::vector<std::uint8_t>(bytes.begin() + (c.start - 0x1000),
                                                          bytes.begin() + (c.start - 0x1000 + c.size)));
        ASSERT_FALSE(log.messages.empty());
        EXPECT_EQ(log.messages.back(), "copied");
    }
}

// A long range is cut at 10,000 lines of listing; all its bytes are copied.
TEST_F(CopyTest, ListingsStopAtTenThousandLines)
{
    const std::vector<std::uint8_t> bytes(25000, 0x90);
    auto analysis = testsupport::AnalysisBuilder(bytes, L"nops.bin")
                        .Mapping(0, {Region(0, bytes.size(), 0, bytes.size(), 0, true, L".text",
                                            Region::READABLE | Region::EXECUTABLE)})
                        .Code(ARCH_X86)
                        .Build(GetTestApp().GetAnalysisEnvironment());
    ProjectPanel* panel = NewPanel(analysis);
    ClearClipboard();
    panel->Copy(0, bytes.size(), 5);
    const Clipboard copied = ReadClipboard();
    const std::vector<wxString> lines = Lines(copied.text);
    ASSERT_EQ(lines.size(), 10000u);
    EXPECT_EQ(lines.front(), lines.back());
    EXPECT_TRUE(lines.back().EndsWith("nop")) << lines.back();
    EXPECT_EQ(copied.bytes.size(), bytes.size());
}

// An instruction element is copied as its printed text, named through the
// analysis, in the workspace's number format.
TEST_F(CopyTest, AnInstructionIsCopiedAsItsText)
{
    auto analysis = CodeAnalysis();
    ProjectPanel* panel = NewPanel(analysis);
    const auto assembly = analysis->GetAnnotation<Assembly>();
    ASSERT_NE(assembly, nullptr);
    StatusLog log;
    const struct
    {
        Address at;
        wxString text;
    } cases[] = {{0x1001, "mov          ebp, esp"}, {0x1007, "jmp          main"}};
    for (const auto& c : cases) {
        const FoundInstruction insn = assembly->GetInstructionAt(c.at);
        ASSERT_NE(insn, nullptr) << c.at;
        ClearClipboard();
        panel->Copy(c.at, *insn);
        const Clipboard copied = ReadClipboard();
        EXPECT_EQ(copied.text, c.text);
        EXPECT_TRUE(copied.bytes.empty()) << "an instruction is copied as text alone";
        ASSERT_FALSE(log.messages.empty());
        EXPECT_EQ(log.messages.back(), "instruction copied");
    }
}

// ---------------------------------------------------------------------------
// Structure dumps

FieldPtr U8Of() { return std::make_shared<U8Field>(); }
FieldPtr U16Of() { return std::make_shared<U16Field>(); }

// A file of 0x400 bytes mapped at 0x10000 with its own structures:
//   HDR at 0: Magic, Count, Flags (bits C and A set), Name, Inner {X, Y},
//     Values[3], an empty member and a gap, Tail, and two trailing bytes
//     that no member covers;
//   Pairs at 0x100: 20 structures {a, b};
//   Long at 0x200: 40 structures {a, b}.
class StructureDumpTest : public CopyTest
{
protected:
    void SetUp() override
    {
        CopyTest::SetUp();
        std::vector<std::uint8_t> bytes(0x400, 0);
        testsupport::Put16(bytes, 0x00, 0x5A4D);
        testsupport::Put32(bytes, 0x02, 7);
        bytes[0x06] = 0x05;
        const char name[] = "abc";
        std::copy(name, name + 3, bytes.begin() + 0x08);
        testsupport::Put16(bytes, 0x10, 1);
        testsupport::Put16(bytes, 0x12, 2);
        for (int i = 0; i < 3; ++i)
            testsupport::Put16(bytes, 0x14 + 2 * i, std::uint16_t(i + 1));
        testsupport::Put16(bytes, 0x1C, 7);
        for (int i = 0; i < 80; ++i) {
            bytes[0x100 + i] = std::uint8_t(i);
            bytes[0x200 + i] = std::uint8_t(i);
        }
        m_analysis = testsupport::AnalysisBuilder(bytes, L"structures.bin")
                         .Mapping(0, {Region(0x10000, 0x400, 0, 0x400, 0x10000, true, L"all")})
                         .Build(GetTestApp().GetAnalysisEnvironment());

        auto inner = std::make_shared<Structure>("INNER");
        inner->Add("X", U16Of()).Add("Y", U16Of());
        auto header = std::make_shared<Structure>("HDR");
        header->Add("Magic", U16Of()).Add("Count", std::make_shared<U32Field>());
        header->Add("Flags", std::make_shared<BitField>("", 1, false, std::vector<std::string>{"A", "B", "C"}));
        header->AddAt(0x08, "Name", std::make_shared<StringField>(FIELD_STRING, "", 8, true));
        header->Add("Inner", inner).Add("Values", std::make_shared<ArrayField>("", U16Of(), 3));
        header->Add("Empty", std::make_shared<StringField>(FIELD_STRING, "", 0, true));
        header->AddAt(0x1C, "Tail", U16Of());
        header->SetSize(0x20);
        auto pair = std::make_shared<Structure>("PAIR");
        pair->Add("a", U8Of()).Add("b", U8Of());

        auto structures = std::make_shared<FileStructure>(*m_analysis);
        const auto file = m_analysis->GetFile();
        const auto place = [&](FieldPtr field, std::uint64_t offset, const wchar_t* label) {
            StructAccess s(FieldAccess(file, field, offset, 0, wxString(label).utf8_string()), 0x10000 + offset,
                           dynamic_cast<const Structure*>(field.get()));
            s.SetDisplayName(label);
            EXPECT_TRUE(structures->Add(s)) << wxString(label);
            return s;
        };
        m_header = place(header, 0, L"HDR");
        m_pairs = place(std::make_shared<ArrayField>("", pair, 20), 0x100, L"Pairs");
        m_long = place(std::make_shared<ArrayField>("", pair, 40), 0x200, L"Long");
        m_analysis->Annotate(structures, false);
        m_panel = NewPanel(m_analysis);
    }

    // Copies the element and answers the clipboard's text.
    wxString Dump(const StructAccess& element)
    {
        ClearClipboard();
        m_panel->Copy(element.GetStart(), element);
        return ReadClipboard().text;
    }

    std::shared_ptr<Analysis> m_analysis;
    ProjectPanel* m_panel = nullptr;
    StructAccess m_header, m_pairs, m_long;
};

TEST_F(StructureDumpTest, AStructureGivesHeadersAndOneLinePerField)
{
    StatusLog log;
    const std::vector<wxString> expected = {
        " \u25CF HDR:",
        FieldLine(4, "Magic", "0x5a4d"),
        FieldLine(4, "Count", "0x7"),
        FieldLine(4, "Flags", "C(4) + A(1)"),
        FieldLine(4, "Name", "\"abc\""),
        "    \u25CF Inner:",
        FieldLine(8, "X", "0x1"),
        FieldLine(8, "Y", "0x2"),
        FieldLine(4, "Values", "[0x1, 0x2, 0x3]"),
        FieldLine(4, "Tail", "0x7"),
    };
    EXPECT_EQ(Lines(Dump(m_header)), expected);
    EXPECT_EQ(log.messages.back(), "structure copied");

    // From inside the structure the dump starts at that field.
    ClearClipboard();
    m_panel->Copy(0x10010, m_header);
    EXPECT_EQ(Lines(ReadClipboard().text),
              std::vector<wxString>(expected.begin() + 5, expected.end()));
}

TEST_F(StructureDumpTest, ASingleFieldGivesItsValueAndItsName)
{
    StatusLog log;
    EXPECT_EQ(Dump(m_header.Child("Count")), "0x7");
    EXPECT_EQ(log.messages.back(), "Count copied");
    // One bit stands for its whole flag set.
    EXPECT_EQ(Dump(m_header.Child("Flags").Child(2)), "C(4) + A(1)");
    EXPECT_EQ(log.messages.back(), "Flags copied");
}

TEST_F(StructureDumpTest, ShortArraysOfStructuresAreListedLongOnesAreOneLine)
{
    const std::vector<wxString> pairs = Lines(Dump(m_pairs));
    ASSERT_EQ(pairs.size(), 1u + 20 * 3);
    EXPECT_EQ(pairs[0], " \u25CF Pairs:");
    EXPECT_EQ(pairs[1], "    \u25CF Pairs[0]:");
    EXPECT_EQ(pairs[2], FieldLine(8, "a", "0x0"));
    EXPECT_EQ(pairs[3], FieldLine(8, "b", "0x1"));
    EXPECT_EQ(pairs[58], "    \u25CF Pairs[19]:");
    EXPECT_EQ(pairs[60], FieldLine(8, "b", "0x27"));

    const std::vector<wxString> longOne = Lines(Dump(m_long));
    ASSERT_EQ(longOne.size(), 1u);
    EXPECT_TRUE(longOne[0].StartsWith(FieldLine(1, "Long", "["))) << longOne[0];
    EXPECT_TRUE(longOne[0].EndsWith("... (80 bytes)]")) << longOne[0];
}

// The section table of the PE fixture: a header line per section, and the
// values of pefile's reading.
TEST(StructureDumpFixture, TheSectionTableOfAnExecutable)
{
    const fs::path path = fs::path(buildpaths::FixtureDir()) / "sample-x86_64.exe";
    if (!fs::exists(path))
        GTEST_SKIP() << "no " << path;
    auto analysis = GetTestApp().GetAnalysisEnvironment()->NewAnalysis(std::make_shared<CFile>(path.string()));
    ASSERT_NE(analysis, nullptr);
    analysis->SetOptionBool("cfg_disable", true, true);
    analysis->Run();
    auto structures = analysis->GetOrCreate<FileStructure>();
    const StructAccess* table = nullptr;
    for (const auto& [start, s] : structures->GetElements())
        if (s.GetName() == L"Section headers")
            table = &s;
    ASSERT_NE(table, nullptr);

    auto* frame = new wxFrame(nullptr, wxID_ANY, "copy");
    auto* panel = new ProjectPanel(&GetTestApp(), analysis, frame, nullptr, wxDefaultSize, false);
    (void)panel;
    ClearClipboard();
    panel->Copy(table->GetStart(), *table);
    const std::vector<wxString> lines = Lines(ReadClipboard().text);
    frame->Destroy();
    guitest::Flush();

    const std::string reference =
        RunCommand("/usr/bin/python3 " + std::string(buildpaths::SourceDir()) + "/tests/tools/pe_reference.py '" + path.string() + "'");
    std::vector<std::string> sections;
    std::istringstream in(reference);
    for (std::string line; std::getline(in, line);)
        if (line.rfind("section=", 0) == 0)
            sections.push_back(line.substr(8));
    ASSERT_FALSE(sections.empty()) << "pefile gave no sections";
    std::size_t headers = 0;
    for (const wxString& line : lines)
        headers += line.StartsWith("    \u25CF ") ? 1 : 0;
    EXPECT_EQ(headers, sections.size());
    // name, virtual address, raw size, raw offset of the first section
    std::istringstream first(sections[0]);
    std::string name, va, rawSize, rawOffset;
    std::getline(first, name, ',');
    std::getline(first, va, ',');
    std::getline(first, rawSize, ',');
    std::getline(first, rawOffset, ',');
    const auto has = [&](const wxString& text) {
        return std::find(lines.begin(), lines.end(), text) != lines.end();
    };
    EXPECT_TRUE(has(FieldLine(8, "VirtualAddress", wxString::Format("@0x%llx", std::stoull(va))))) << va;
    EXPECT_TRUE(has(FieldLine(8, "PointerToRawData", wxString::Format("#0x%llx", std::stoull(rawOffset)))))
        << rawOffset;
    EXPECT_TRUE(has(FieldLine(8, "SizeOfRawData", wxString::Format("0x%llx", std::stoull(rawSize))))) << rawSize;
    EXPECT_TRUE(has(FieldLine(8, "Name", "\"" + wxString(name) + "\""))) << name;
}

} // namespace

} // namespace copy_test
