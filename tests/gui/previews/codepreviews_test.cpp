// The previews of code on a window of their own: the cross-references list
// (grouping, the 257-address cut, instruction lines, clicks that move the
// current workspace), the function listing, the user highlight's text and
// the instruction with its encoding parts and details.
#include "engine/code/assembly.h"
#include "engine/code/cfg.h"
#include "engine/code/codecontext.h"
#include "engine/core/analysis.h"
#include "engine/core/file.h"
#include "engine/core/mapping.h"
#include "engine/core/user.h"
#include "gui/app/configstore.h"
#include "gui/markup/bmleditor.h"
#include "gui/previews/asmpreview.h"
#include "gui/previews/functionpreview.h"
#include "gui/previews/userhighlightpreview.h"
#include "gui/previews/xrefpanel.h"
#include "gui/workspace/projectpanel.h"
#include "tests/support/analysisbuilder.h"
#include "tests/support/buildpaths.h"
#include "tests/support/forwardingcontext.h"
#include "tests/support/guitest.h"
#include "tests/support/settingguard.h"
#include "tests/support/testapp.h"
#include "tests/support/userinput.h"

#include <gtest/gtest.h>
#include <wx/frame.h>
#include <wx/propgrid/propgrid.h>
#include <wx/sizer.h>
#include <wx/stc/stc.h>

#include <filesystem>
#include <functional>

namespace codepreviews_test {

namespace {

using testsupport::AnalysisBuilder;
using zefra::Region;

// x86-64 code under one region at 0x1000 (virtual 0x401000), file offset 0;
// the region's last 0x100 bytes have no file bytes.
//   0x1000 add ecx, 0x12345678   (81 C1 78 56 34 12: opcode, ModRM, immediate)
//   0x1006 nop
//   0x1007 xor eax, eax
//   0x1009 ret
//   0x100A mov rax, rcx
//   0x100D ret
// Function "func" is 0x1000..0x1009, "second" 0x100A..0x100D.
const std::vector<std::uint8_t> kCode = {0x81, 0xC1, 0x78, 0x56, 0x34, 0x12, 0x90, 0x31,
                                         0xC0, 0xC3, 0x48, 0x89, 0xC8, 0xC3};

std::vector<std::uint8_t> CodeBytes()
{
    std::vector<std::uint8_t> bytes = kCode;
    bytes.resize(0x100, 0xCC);
    return bytes;
}

AnalysisBuilder CodeBuilder()
{
    AnalysisBuilder builder(CodeBytes(), L"code.bin");
    builder.Mapping(0x400000, {Region(0x1000, 0x200, 0, 0x100, 0x401000, true, L".text",
                                      Region::READABLE | Region::EXECUTABLE)});
    return builder;
}

testsupport::FunctionSpec Spec(zefra::Address start, std::uint64_t size, std::wstring name)
{
    testsupport::FunctionSpec spec;
    spec.start = start;
    spec.size = size;
    spec.name = std::move(name);
    return spec;
}

std::shared_ptr<zefra::Analysis> CodeAnalysis(AnalysisBuilder::ContextWrap wrap = {})
{
    return CodeBuilder()
        .Code(zefra::ARCH_AMD64, {}, std::move(wrap))
        .Functions({Spec(0x1000, 0xA, L"func"), Spec(0x100A, 4, L"second"), Spec(0x1180, 0x10, L"unbacked")})
        .Build(GetTestApp().GetAnalysisEnvironment());
}

std::vector<wxString> Lines(const BmlDocument& doc)
{
    const wxArrayString lines = wxSplit(doc.GetText(), '\n', '\0');
    return std::vector<wxString>(lines.begin(), lines.end());
}

// Runs of blanks as one blank (the printer pads mnemonics to a column).
wxString Squeezed(wxString text)
{
    while (text.Replace("  ", " "))
        ;
    return text;
}

// The first element of `doc` whose text is `text`, or bml::None.
std::uint32_t FindElement(const BmlDocument& doc, const wxString& text, std::uint32_t from = 0)
{
    for (std::uint32_t i = from; i < doc.GetElementCount(); ++i)
        if (doc.GetElementText(i) == text)
            return i;
    return bml::None;
}

class CodePreviewTest : public testing::Test
{
protected:
    void SetUp() override
    {
        m_frame = new wxFrame(nullptr, wxID_ANY, "preview", wxPoint(0, 0), wxSize(900, 700));
        m_frame->SetSizer(new wxBoxSizer(wxVERTICAL));
        m_frame->Show();
    }
    void TearDown() override
    {
        m_frame->Destroy();
        guitest::Flush();
    }

    template <class P>
    P* Make()
    {
        auto* preview = new P(m_frame, &GetTestApp());
        m_frame->GetSizer()->Add(preview, 1, wxEXPAND);
        m_frame->Layout();
        guitest::Flush();
        return preview;
    }

    static zefra::FoundInstruction InstructionAt(const zefra::Analysis& analysis, std::uint64_t address)
    {
        auto assembly = const_cast<zefra::Analysis&>(analysis).GetAnnotation<zefra::Assembly>();
        return assembly ? assembly->GetInstructionAt(address) : nullptr;
    }

    static const zefra::Function* FunctionAt(zefra::Analysis& analysis, std::uint64_t address)
    {
        return analysis.GetOrCreate<zefra::Functions>()->FindAt(address);
    }

    wxFrame* m_frame = nullptr;
};

// ---- cross references ----------------------------------------------------------

std::vector<zefra::Reference> CodeReferences(std::size_t count)
{
    std::vector<zefra::Reference> list;
    for (std::size_t i = 0; i < count; ++i)
        list.push_back({0x1000 + i, 0, 0, 4});
    return list;
}

// A group lists at most 257 addresses, then says how many it left out; the
// addresses are the engine's text of each, in the list's order. Without an
// instructions annotation the code group has no instruction lines.
TEST_F(CodePreviewTest, XRefGroupsStopAfter257Addresses)
{
    struct Case
    {
        std::size_t count;
        std::size_t rows;
        wxString last;
    };
    for (const Case& c : {Case{300, 257, "... and 43 more"}, Case{257, 257, ""}, Case{3, 3, ""}}) {
        SCOPED_TRACE(c.count);
        auto analysis = CodeBuilder().Build(GetTestApp().GetAnalysisEnvironment());
        auto* panel = Make<XRefPanel>();
        panel->Update(analysis, nullptr, zefra::References(0x1000, 1, CodeReferences(c.count)));
        const std::vector<wxString> lines = Lines(*panel->GetEditor());
        ASSERT_EQ(lines.size(), c.rows + 1 + (c.last.empty() ? 0 : 1));
        EXPECT_EQ(lines[0], wxString::Format(L"\u25BC Code references (%zu)", c.count));
        for (std::size_t i = 0; i < c.rows; ++i)
            EXPECT_EQ(lines[i + 1], L"  \u25CB " + wxString(analysis->ppa(0x1000 + i, true, false))) << i;
        if (!c.last.empty()) {
            EXPECT_EQ(lines.back(), c.last);
        }
        panel->Destroy();
    }
}

// Groups come by kind whatever the list's order; code references show the
// instruction at their address, data references never do, and a code
// reference outside the code has none. A second update replaces all.
TEST_F(CodePreviewTest, XRefKindsInOrderWithInstructionsOfCodeOnly)
{
    auto analysis = CodeAnalysis();
    auto* panel = Make<XRefPanel>();
    panel->Update(analysis, nullptr,
                  zefra::References(0x1000, 1, {{0x1006, 0, 1, 0}, {0x1000, 0, 0, 4}, {0x5000, 0, 0, 4},
                                                {0x1007, 0, 1, 0}}));
    const auto ppa = [&](std::uint64_t a) { return L"  \u25CB " + wxString(analysis->ppa(a, true, false)); };
    std::vector<wxString> lines = Lines(*panel->GetEditor());
    for (wxString& line : lines)
        line = Squeezed(line);
    const std::vector<wxString> expected = {
        L"\u25BC Code references (2)", Squeezed(ppa(0x1000)), L" \u255A add ecx, 0x12345678", Squeezed(ppa(0x5000)),
        L"\u25BC Data references (2)", Squeezed(ppa(0x1006)), Squeezed(ppa(0x1007))};
    EXPECT_EQ(lines, expected) << panel->GetEditor()->GetText();
    // The instruction line starts four blanks in.
    EXPECT_TRUE(Lines(*panel->GetEditor())[2].StartsWith(L"    \u255A add"));

    panel->Update(analysis, nullptr, zefra::References(0x1000, 1, {}));
    EXPECT_EQ(panel->GetEditor()->GetText(), "");
}

// A click on a referring address or on the call target of a code
// reference's instruction moves the workspace in front, although the
// preview shows another analysis (of the same file). (The printer makes a
// mnemonic a link only when its token colour is set.)
TEST_F(CodePreviewTest, XRefClicksMoveTheCurrentWorkspace)
{
    const std::filesystem::path path = std::filesystem::path(buildpaths::FixtureDir()) / "sample-native.elf";
    ASSERT_TRUE(std::filesystem::exists(path)) << path;
    GetTestApp().EnsureMainWindow();
    ProjectPanel* project = OpenAndWaitForFirstRun(wxString::FromUTF8(path.string()));
    ASSERT_NE(project, nullptr);
    ASSERT_EQ(GetTestApp().GetWindow()->GetCurrentProject(), project);

    auto analysis = std::make_shared<zefra::Analysis>(std::make_shared<zefra::CFile>(path.string()), nullptr);
    analysis->Run();
    ASSERT_NE(analysis->GetId(), project->GetAnalysisId());
    auto assembly = analysis->GetAnnotation<zefra::Assembly>();
    auto functions = analysis->GetAnnotation<zefra::Functions>();
    ASSERT_TRUE(assembly && functions);
    // A direct call from one function to another.
    zefra::FoundInstruction call;
    std::uint64_t callee = zefra::kNoAddress;
    for (const zefra::Instruction& insn : assembly->GetInstructions()) {
        const std::uint64_t target = insn.GetFirstOperandTarget();
        if (insn.type == zefra::INSN_CALL && target != zefra::kNoAddress &&
            functions->FindAt(analysis->GetMapping()->Va2Ea(target))) {
            call = zefra::FoundInstruction(insn);
            callee = analysis->GetMapping()->Va2Ea(target);
            break;
        }
    }
    ASSERT_NE(call, nullptr);

    auto* panel = Make<XRefPanel>();
    panel->Update(analysis, nullptr, zefra::References(callee, 1, {{call->GetStart(), 0, 0, 4}}));
    BinaryMarkupEditor* editor = panel->GetEditor();
    const std::uint32_t link = FindElement(*editor, wxString(analysis->ppa(call->GetStart(), true, false)));
    const std::uint32_t corner = FindElement(*editor, L"    \u255A ");
    ASSERT_NE(link, bml::None) << editor->GetText();
    ASSERT_NE(corner, bml::None) << editor->GetText();
    const std::uint32_t mnemonic = corner + 1;
    ASSERT_EQ(editor->GetElementText(mnemonic), "call");
    std::uint32_t operand = bml::None;
    for (std::uint32_t i = mnemonic + 1; i < editor->GetElementCount(); ++i)
        if (editor->GetElements()[i].data == call->GetFirstOperandTarget())
            operand = i;
    ASSERT_NE(operand, bml::None) << editor->GetText();

    struct Case
    {
        const char* what;
        std::uint32_t element;
        std::uint64_t target;
    };
    guitest::UserInput input;
    for (const Case& c : {Case{"address", link, call->GetStart()}, Case{"callee", operand, callee}}) {
        SCOPED_TRACE(c.what);
        ASSERT_NE(project->GetCurrentOffset(), c.target);
        m_frame->Raise();
        guitest::Settle();
        const wxRect box = editor->GetElements()[c.element].Rect();
        input.Click(editor, editor->CalcScrolledPosition(box.GetPosition() + wxPoint(box.width / 2, box.height / 2)));
        EXPECT_TRUE(guitest::WaitFor([&] { return project->GetCurrentOffset() == c.target; }))
            << std::hex << project->GetCurrentOffset() << " for " << c.target;
    }
    GetTestApp().CloseAllProjects();
}

// ---- function listing -----------------------------------------------------------

// The listing runs from the given address to the function's last byte: from
// its start, from a place inside (a dynamic string's address), a function
// of one byte; a function without file bytes leaves the listing as it was.
TEST_F(CodePreviewTest, FunctionListsFromTheAddressToTheFunctionsEnd)
{
    auto analysis = CodeAnalysis();
    auto* preview = Make<FunctionPreview>();
    BinaryMarkupEditor* editor = preview->GetEditor();
    const zefra::Function* func = FunctionAt(*analysis, 0x1000);
    ASSERT_NE(func, nullptr);
    const zefra::Function oneByte(0x1009, 1, func->GetPrototype(), false);

    struct Case
    {
        const char* what;
        const zefra::Function& function;
        std::uint64_t address;
        std::vector<wxString> shown, hidden;
    };
    const Case cases[] = {
        {"start", *func, 0x1000, {"add ecx, 0x12345678", "nop", "xor eax, eax", "ret"}, {"mov rax, rcx"}},
        {"inside", *func, 0x1007, {"xor eax, eax", "ret"}, {"add ecx", "nop", "mov rax, rcx"}},
        {"one byte", oneByte, 0x1009, {"ret"}, {"xor eax, eax", "mov rax, rcx"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        preview->Update(analysis, nullptr, c.function, c.address);
        const wxString text = Squeezed(editor->GetText());
        EXPECT_EQ(editor->GetElementText(0), "    ");
        for (const wxString& s : c.shown)
            EXPECT_TRUE(text.Contains(s)) << s << " in\n" << text;
        for (const wxString& s : c.hidden)
            EXPECT_FALSE(text.Contains(s)) << s << " in\n" << text;
    }

    const wxString before = editor->GetText();
    const std::uint64_t builds = editor->GetBuildCount();
    const zefra::Function* unbacked = FunctionAt(*analysis, 0x1180);
    ASSERT_NE(unbacked, nullptr);
    preview->Update(analysis, nullptr, *unbacked, 0x1180);
    // A function that starts in the file but ends past its bytes as well.
    preview->Update(analysis, nullptr, zefra::Function(0x10F0, 0x20, func->GetPrototype(), false), 0x10F0);
    EXPECT_EQ(editor->GetText(), before);
    EXPECT_EQ(editor->GetBuildCount(), builds);
}

// ---- user highlight -------------------------------------------------------------

// The control shows the highlight's text, the empty text too, with or
// without the highlights annotation, and the user cannot change it.
TEST_F(CodePreviewTest, UserHighlightShowsItsTextReadOnly)
{
    auto analysis = CodeBuilder().Build(GetTestApp().GetAnalysisEnvironment());
    auto highlights = std::make_shared<zefra::UserHighlights>(*analysis);
    auto* preview = Make<UserHighlightPreview>();
    wxStyledTextCtrl* text = preview->GetTextControl();
    wxString words;
    for (int i = 0; i < 100; ++i)
        words += "word ";
    struct Case
    {
        wxString text;
        std::shared_ptr<zefra::UserHighlights> annotation;
    };
    for (const Case& c : {Case{words, highlights}, Case{"", highlights}, Case{"no annotation", nullptr}}) {
        SCOPED_TRACE(c.text);
        preview->Update(analysis, c.annotation,
                        zefra::UserHighlight(0x1000, 4, zefra::NoteCategory::CODE, L"name", c.text.ToStdWstring()));
        EXPECT_EQ(text->GetValue(), c.text);
        EXPECT_TRUE(text->GetReadOnly());
    }
    // The long line takes several lines on screen.
    preview->Update(analysis, highlights, zefra::UserHighlight(0x1000, 4, zefra::NoteCategory::CODE, L"n",
                                                               words.ToStdWstring()));
    guitest::Flush();
    EXPECT_EQ(text->GetLineCount(), 1);
    EXPECT_GT(text->WrapCount(0), 1);

    preview->Update(analysis, highlights, zefra::UserHighlight(0x1000, 4, zefra::NoteCategory::CODE, L"n", L"kept"));
    guitest::UserInput input;
    ASSERT_TRUE(input.Focus(text));
    input.Key(WXK_END);
    input.Type("typed");
    input.Key(WXK_BACK);
    input.Key(WXK_HOME);
    input.Key(WXK_DELETE);
    EXPECT_EQ(text->GetValue(), "kept");
}

// ---- instruction --------------------------------------------------------------

// The value of each grid row, by label, in order.
std::vector<std::pair<wxString, wxString>> GridRows(wxPropertyGrid& grid)
{
    std::vector<std::pair<wxString, wxString>> rows;
    for (auto it = grid.GetIterator(); !it.AtEnd(); ++it) {
        EXPECT_TRUE((*it)->HasFlag(wxPG_PROP_READONLY)) << (*it)->GetLabel();
        rows.emplace_back((*it)->GetLabel(), (*it)->GetValueAsString());
    }
    return rows;
}

wxString RowValue(wxPropertyGrid& grid, const wxString& label)
{
    for (const auto& [l, v] : GridRows(grid))
        if (l == label)
            return v;
    return "<none>";
}

// Three parts of 1, 1 and 4 bytes: their digits with a blank after each,
// then the tree, the last part named first, each stroke under the first
// digit of its part; the grid has the text, the engine's details and the
// function with its signature and virtual address.
TEST_F(CodePreviewTest, InstructionBytesByPartAndGrid)
{
    auto analysis = CodeAnalysis();
    auto* preview = Make<AsmPreview>();
    preview->Update(analysis, nullptr, InstructionAt(*analysis, 0x1000).get(), 0x1000);

    const std::vector<wxString> bytes = Lines(*preview->GetBytesEditor());
    const std::vector<wxString> expected = {"81 C1 78563412", L"\u2502  \u2502  \u2514\u2500 immediate",
                                    L"\u2502  \u2514\u2500 ModRM", L"\u2514\u2500 opcode"};
    EXPECT_EQ(bytes, expected) << preview->GetBytesEditor()->GetText();
    EXPECT_EQ(Squeezed(preview->GetTitleEditor()->GetText()), L"\u25BA add ecx, 0x12345678");

    wxPropertyGrid& grid = *preview->GetGrid();
    const auto rows = GridRows(grid);
    ASSERT_GE(rows.size(), 3u);
    EXPECT_EQ(rows.front(), std::make_pair(wxString("Text"), wxString("add ecx, 0x12345678")));
    EXPECT_EQ(RowValue(grid, "Mnemonic"), "add");
    EXPECT_EQ(RowValue(grid, "Length"), "6");
    const zefra::Function* func = FunctionAt(*analysis, 0x1000);
    ASSERT_NE(func, nullptr);
    EXPECT_EQ(rows.back(),
              std::make_pair(wxString("Function"), wxString(func->GetPrototype().GetFullSig(false)) + " (401000)"));

    // Another instruction, outside every function: nothing of the first stays.
    const zefra::FoundInstruction other = InstructionAt(*analysis, 0x100E);
    ASSERT_NE(other, nullptr);
    preview->Update(analysis, nullptr, other.get(), 0x100E);
    EXPECT_EQ(Squeezed(preview->GetTitleEditor()->GetText()), L"\u25BA int3");
    EXPECT_EQ(Lines(*preview->GetBytesEditor()), (std::vector<wxString>{"CC", L"\u2514\u2500 opcode"}));
    EXPECT_EQ(GridRows(grid).front().second, "int3");
    EXPECT_EQ(RowValue(grid, "Function"), "<none>");
    EXPECT_EQ(RowValue(grid, "Length"), "1");
}

// Numbers follow the hexadecimal setting of cache.ini, in the title and in
// the "Text" row.
TEST_F(CodePreviewTest, InstructionNumbersFollowTheHexadecimalSetting)
{
    testsupport::SettingGuard guard(GetTestApp().GetCache(), "GUI/ShowHexadecimalNumbers");
    auto analysis = CodeAnalysis();
    auto* preview = Make<AsmPreview>();
    for (const bool hex : {false, true}) {
        SCOPED_TRACE(hex);
        GetTestApp().GetCache()->Write("GUI/ShowHexadecimalNumbers", hex);
        preview->Update(analysis, nullptr, InstructionAt(*analysis, 0x1000).get(), 0x1000);
        const wxString number = hex ? "0x12345678" : "305419896";
        EXPECT_EQ(Squeezed(preview->GetTitleEditor()->GetText()), L"\u25BA add ecx, " + number);
        EXPECT_EQ(RowValue(*preview->GetGrid(), "Text"), "add ecx, " + number);
    }
}

// A decoder whose parts claim more bytes than the instruction has, with
// kinds outside the table.
class InflatedParts : public testsupport::ForwardingContext
{
public:
    using ForwardingContext::ForwardingContext;
    bool GetEncodingParts(const std::uint8_t*, std::size_t, std::uint64_t,
                          std::vector<zefra::Instruction::EncodingPart>& parts, std::uint8_t) const override
    {
        parts = {{1, 1, "opcode"}, {12, 100, "huge"}, {-3, 4, "negative"}};
        return true;
    }
};

// Parts that add up to more than the instruction show only its own bytes;
// kinds outside the table take the plain look.
TEST_F(CodePreviewTest, InstructionPartsNeverReadPastTheInstruction)
{
    auto analysis =
        CodeAnalysis([](std::shared_ptr<zefra::CodeContext> inner) { return std::make_shared<InflatedParts>(inner); });
    auto* preview = Make<AsmPreview>();
    preview->Update(analysis, nullptr, InstructionAt(*analysis, 0x1000).get(), 0x1000);
    BinaryMarkupEditor& bytes = *preview->GetBytesEditor();
    const std::vector<wxString> expected = {"81 C178563412", L"\u2502  \u2502          \u2514\u2500 negative",
                                    L"\u2502  \u2514\u2500 huge", L"\u2514\u2500 opcode"};
    EXPECT_EQ(Lines(bytes), expected) << bytes.GetText();
    // The unknown kinds' digits, strokes, corners and names are plain; the
    // opcode's are not.
    const auto markupOf = [&](std::uint32_t i) { return i < bytes.GetElementCount() ? bytes.GetElements()[i].markup : -1; };
    for (const char* digits : {"C1", "78", "56", "34", "12"})
        EXPECT_EQ(markupOf(FindElement(bytes, digits)), 0) << digits;
    for (const char* name : {"huge", "negative"}) {
        const std::uint32_t i = FindElement(bytes, name);
        ASSERT_NE(i, bml::None) << name;
        EXPECT_EQ(markupOf(i), 0) << name;
        EXPECT_EQ(markupOf(i - 1), 0) << name;
    }
    EXPECT_NE(markupOf(FindElement(bytes, "opcode")), 0);
    EXPECT_NE(bytes.GetElements()[FindElement(bytes, "81")].markup, 0);
}

} // namespace

} // namespace codepreviews_test
