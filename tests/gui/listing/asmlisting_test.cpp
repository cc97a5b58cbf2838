// The disassembly listing printed into a bare markup document: golden
// listings of a small hand-built analysis dumped with the markup name of
// each element, the measuring pass against the drawn one, jump arrows and
// their stubs, and the mnemonics of real programs against objdump.
#include "engine/code/assembly.h"
#include "engine/components.h"
#include "engine/core/analysis.h"
#include "engine/core/file.h"
#include "engine/core/environment.h"
#include "engine/core/filetype.h"
#include "engine/core/mapping.h"
#include "gui/listing/asmlisting.h"
#include "gui/listing/asmprinter.h"
#include "gui/listing/dnaprinter.h"
#include "gui/markup/bmldocument.h"
#include "tests/support/analysisbuilder.h"
#include "tests/support/buildpaths.h"
#include "tests/support/forwardingcontext.h"
#include "tests/support/commandoutput.h"
#include "tests/support/objdump.h"
#include "tests/support/testapp.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <regex>
#include <sstream>

namespace asmlisting_test {

namespace {

using testsupport::AnalysisBuilder;
using testsupport::BlockSpec;
using zefra::BasicBlock;

constexpr int kCell = 8, kLine = 16;

// The document as text: one line per text line, each element as
// "[markup]text"; blank elements are left out.
std::string Dump(const BmlDocument& doc)
{
    std::map<int, wxString> names;
    names[0] = "0";
    auto addName = [&](const wxString& name) {
        const int id = doc.FindMarkup(name);
        if (id > 0)
            names[id] = name;
    };
    for (unsigned i = 0; i < LM_COUNT; ++i)
        addName(ListingMarkupName(i));
    for (unsigned k = 0; k < 16; ++k)
        addName(wxString::Format("asm-style%u", k));
    for (unsigned k = 0; k < 8; ++k)
        addName(wxString::Format("asm-hl%u", k));
    addName("asm-normal");
    addName("asm-comment");

    wxString out;
    int line = 0;
    const auto& elements = doc.GetElements();
    for (std::uint32_t i = 0; i < elements.size(); ++i) {
        const BmlElement& e = elements[i];
        const wxString text = doc.GetElementText(i);
        if (text.find_first_not_of(' ') == wxString::npos)
            continue;
        const int y = e.y / kLine;
        while (line < y) {
            out += "\n";
            ++line;
        }
        out += "[" + names[e.markup] + "]" + text;
    }
    return out.ToStdString(wxConvUTF8);
}

struct Printed
{
    std::unique_ptr<BmlDocument> gutter = std::make_unique<BmlDocument>();
    std::unique_ptr<BmlDocument> text = std::make_unique<BmlDocument>();
    std::unique_ptr<AsmPrettyPrinter> printer;
    ListingMarkups markups{};
    std::vector<std::uint64_t> quickJumps;
    std::vector<ListingLineGroup> lineGroups;
    std::uint64_t result = 0;
    std::uint64_t lines = 0;
};

// A listing of the whole file, as the disassembly view draws it.
ListingOptions ViewOptions()
{
    ListingOptions options;
    options.maxLines = 1000;
    options.commentColumn = 60;
    options.jumpArrows = true;
    options.showBytes = true;
    options.headers = true;
    return options;
}

std::unique_ptr<Printed> Print(const std::shared_ptr<zefra::Analysis>& analysis, std::uint64_t start,
                               std::uint64_t end, const ListingOptions& options, bool withGutter = true)
{
    auto p = std::make_unique<Printed>();
    for (BmlDocument* doc : {p->gutter.get(), p->text.get()}) {
        doc->SetMetrics(kCell, kLine);
        doc->SetVisibleSize(100, 40);
    }
    p->printer = std::make_unique<AsmPrettyPrinter>(*p->text, analysis, &GetTestApp(), true, true);
    p->markups = RegisterListingMarkups(*p->text, GetTestApp().GetTheme());
    RegisterListingMarkups(*p->gutter, GetTestApp().GetTheme());
    ListingOutputs outputs;
    outputs.gutter = withGutter ? p->gutter.get() : nullptr;
    outputs.quickJumps = &p->quickJumps;
    outputs.lineGroups = &p->lineGroups;
    outputs.lines = &p->lines;
    p->result = PrintDisassembly(start, end, *analysis, *p->text, *p->printer, p->markups, options, outputs);
    return p;
}

// A small 32-bit program: main (0x1000..0x1015) whose last instruction runs
// three bytes into helper (0x1015..0x1020), then a data region after a gap
// in analysis addresses holding a pointer to a string.
//
//   1000 55              push ebp
//   1001 89 e5           mov ebp, esp
//   1003 6a 41           push 0x41
//   1005 83 f8 00        cmp eax, 0
//   1008 74 05           je 0x40100f
//   100a e8 06 00 00 00  call 0x401015
//   100f 31 c0           xor eax, eax
//   1011 5d              pop ebp
//   1012 c3              ret
//   1013 b8 90 55 89 e5  mov eax, 0xe5895590   (helper starts at 1015)
//   1015 55              push ebp
//   1016 89 e5           mov ebp, esp
//   1018 a1 00 20 40 00  mov eax, [0x402000]
//   101d 5d              pop ebp
//   101e c3              ret
//   101f 90              nop
std::vector<std::uint8_t> SampleBytes()
{
    std::vector<std::uint8_t> bytes = {0x55, 0x89, 0xe5, 0x6a, 0x41, 0x83, 0xf8, 0x00, 0x74, 0x05, 0xe8,
                                       0x06, 0x00, 0x00, 0x00, 0x31, 0xc0, 0x5d, 0xc3, 0xb8, 0x90, 0x55,
                                       0x89, 0xe5, 0xa1, 0x00, 0x20, 0x40, 0x00, 0x5d, 0xc3, 0x90};
    // .data: a pointer to the string at 0x402008, then "hello".
    const std::uint8_t data[16] = {0x08, 0x20, 0x40, 0x00, 0, 0, 0, 0, 'h', 'e', 'l', 'l', 'o', 0, 0, 0};
    bytes.insert(bytes.end(), data, data + 16);
    return bytes;
}

AnalysisBuilder SampleBuilder(std::vector<std::uint8_t> bytes = SampleBytes())
{
    using zefra::Region;
    AnalysisBuilder builder(std::move(bytes), L"sample.exe");
    builder
        .Mapping(0x400000,
                 {Region(0x1000, 0x20, 0, 0x20, 0x401000, true, L".text",
                         Region::READABLE | Region::EXECUTABLE | Region::CODE),
                  Region(0x2000, 0x10, 0x20, 0x10, 0x402000, true, L".data", Region::READABLE | Region::WRITABLE)})
        .Code(zefra::ARCH_X86, {0x1015})
        .Functions({{0x1000, 0x15, L"main"}, {0x1015, 0xb, L"helper", 2, L"net"}})
        .Blocks({
            {0x1000, 0xa, {{0x100f, BasicBlock::JUMP}, {0x100a, BasicBlock::FALL_THROUGH}}, {}},
            {0x100a, 0x5, {{0x1015, BasicBlock::CALL}, {0x100f, BasicBlock::FALL_THROUGH}},
             {{0x1008, BasicBlock::FALL_THROUGH}}},
            {0x100f, 0x4, {}, {{0x1008, BasicBlock::JUMP}, {0x100a, BasicBlock::FALL_THROUGH}}},
            {0x1015, 0xa, {}, {{0x100a, BasicBlock::CALL}}},
        })
        .Strings({zefra::String(0x2008, 6, zefra::String::SCAN, zefra::String::ASCII, L"hello"),
                  zefra::String(0x1015, 3, zefra::String::DYNAMIC, zefra::String::ASCII, L"ab")})
        .Comment(0x1001, L"first line\nsecond line\nthird line")
        .CapaMatches({{0x1001, {"set up a frame"}}})
        .Highlight(0x1003, 7, zefra::NoteCategory::DATA, L"args", L"one\ntwo")
        .Highlight(0x100f, 3, zefra::NoteCategory::CODE, L"", L"h1\nh2\nh3\nh4")
        .Bookmark(3, 0x100f);
    zefra::TryBlock tryBlock(0x101d, 2);
    tryBlock.handlers.push_back({0, L"std::exception", 0x101d, 2});
    builder.TryBlocks({tryBlock});
    return builder;
}

class AsmListingTest : public ::testing::Test
{
};

TEST_F(AsmListingTest, ListingOfFunctionsBlocksBytesAndComments)
{
    auto analysis = SampleBuilder().Build();
    auto p = Print(analysis, 0, 0x30, ViewOptions());
    const std::string text = Dump(*p->text);
    const std::string gutter = Dump(*p->gutter);
    // Each piece, in listing order: the text must hold them one after the
    // other.
    const char* const pieces[] = {
        // main: blank line, rule, signature
        "[dim];", " main ", "\n[functiontitle]int main()[normal] {",
        "[hexdigits]5[hexdigits]5", "[asm-style1]push",
        // the user comment's three lines, then the capa rule on a fourth
        "; first line ", "\n", "; second line ", "\n", "; third line ", "\n",
        "; capa: [caparule]set up a frame",
        // push 0x41 with its character, and the highlight's title
        "[asm-style8]0x41[asm-comment] = [asm-style11]'A'", "; ===== args =====",
        // the jump's quick jump before the highlight's line, then the call's
        "; one ", "\u2193" "1", "; two ", "[asm-style7]helper", "\u2193" "2",
        // the block reached by the jump, its label and the short highlight
        "loc_40100F", "; h1 ", "; h2 ", "; h3 ", "; h4 ",
        // the mov whose last three bytes are helper's first
        "[hexdigits]B[hexdigits]8[hexdigits]9[hexdigits]0[hexdigits-ovl]5[hexdigits-ovl]5",
        "[normal]}",
        // helper: rule in its danger level, its tag, the built string
        "[dim-danger2];", "helper [net]", "[functiontitle]int helper()",
        "; start of \"ab\"", "; end of \"ab\"",
        // the try block the pop begins
        "; catch(std::exception) for [asm-style4]try block [", "40101d", "-", "40101f", "[",
    };
    std::size_t at = 0;
    for (const char* piece : pieces) {
        const std::string wanted = piece;
        const std::size_t found = text.find(wanted, at);
        ASSERT_NE(found, std::string::npos) << "missing after " << at << ": " << wanted << "\n" << text;
        at = found + wanted.size();
    }
    EXPECT_EQ(p->quickJumps, (std::vector<std::uint64_t>{0x100f, 0x1015}));
    // The gutter: region and virtual address, the bookmark digit in place of
    // the first character, the reference counts, and the data region after
    // the gap in addresses.
    EXPECT_NE(gutter.find("[address]   .text\xe2\x94\x82" "000401000:"), std::string::npos) << gutter;
    EXPECT_NE(gutter.find("[bookmark]3[address]  .text\xe2\x94\x82" "00040100f:"), std::string::npos) << gutter;
    EXPECT_NE(gutter.find("[reflink]1 reference"), std::string::npos) << gutter;
    EXPECT_NE(gutter.find("[address]   .data\xe2\x94\x82" "000402000:"), std::string::npos) << gutter;
    // One line group per item, in order, ending with the data items.
    ASSERT_FALSE(p->lineGroups.empty());
    EXPECT_EQ(p->lineGroups.front().start, 0x1000u);
    EXPECT_EQ(p->lineGroups.back().start, 0x2008u);
    EXPECT_EQ(p->result, 0x28u) << "the file offset of the last item";
    // The jump arrow inside main, drawn in its own markup.
    ASSERT_EQ(p->text->GetPolylines().size(), 1u);
    EXPECT_EQ(p->text->GetPolylines()[0].markup, p->markups[LM_ARROW]);
}

// Symbols of the file whose ranges hold an operand's address: a jump into
// the middle of a function goes to the place's own label, not to the
// function's name, and a word inside a variable is named with its offset.
TEST_F(AsmListingTest, AddressesInsideASymbolAreNotNamedAsItsStart)
{
    auto bytes = SampleBytes();
    bytes[0x19] = 0x04; // helper reads [0x402004], inside `table`
    auto analysis = SampleBuilder(std::move(bytes))
                        .Symbols({zefra::Symbol(0x1000, 0x15, zefra::Symbol::FUNCTION, L"main_sym", L"main_sym"),
                                  zefra::Symbol(0x2000, 0x8, zefra::Symbol::VARIABLE, L"table", L"table")})
                        .Build();
    auto p = Print(analysis, 0, 0x30, ViewOptions());
    const std::string text = Dump(*p->text);
    const std::size_t jz = text.find("]jz");
    ASSERT_NE(jz, std::string::npos) << text;
    const std::string jzLine = text.substr(jz, text.find('\n', jz) - jz);
    EXPECT_NE(jzLine.find("loc_40100F"), std::string::npos) << jzLine;
    EXPECT_EQ(jzLine.find("main_sym"), std::string::npos) << jzLine;
    EXPECT_NE(text.find("table+0x4"), std::string::npos) << text;
}

// Eight jumps to one target in one function: more arrows than tracks.
std::shared_ptr<zefra::Analysis> JumpFan()
{
    std::vector<std::uint8_t> bytes;
    std::vector<BlockSpec> blocks;
    BlockSpec target{0x1010, 1, {}, {}};
    for (unsigned i = 0; i < 8; ++i) {
        bytes.push_back(0xeb);
        bytes.push_back(std::uint8_t(0x0e - 2 * i));
        blocks.push_back({0x1000 + 2 * i, 2, {{0x1010, BasicBlock::JUMP}}, {}});
        target.predecessors.push_back({0x1000 + 2 * i, BasicBlock::JUMP});
    }
    bytes.push_back(0xc3);
    blocks.push_back(target);
    using zefra::Region;
    return AnalysisBuilder(bytes, L"fan.exe")
        .Mapping(0x400000, {Region(0x1000, bytes.size(), 0, bytes.size(), 0x401000, true, L".text",
                                   Region::READABLE | Region::EXECUTABLE)})
        .Code(zefra::ARCH_X86)
        .Functions({{0x1000, bytes.size(), L"fan"}})
        .Blocks(blocks)
        .Build();
}

TEST_F(AsmListingTest, ArrowsWithoutFreeTrackBecomeStubs)
{
    auto analysis = JumpFan();
    auto p = Print(analysis, 0, 0x11, ViewOptions());
    // 8 px cells and 4 px tracks leave room for six tracks: the six shortest
    // arrows are drawn whole (four points), the two longest become stubs at
    // their jumps (three points); their other ends find every track taken.
    const auto& polylines = p->text->GetPolylines();
    ASSERT_EQ(polylines.size(), 8u);
    std::vector<int> stubRows;
    unsigned whole = 0;
    for (const BmlPolyline& line : polylines) {
        if (line.count == 4)
            ++whole;
        else if (line.count == 3)
            stubRows.push_back(line.points[0].y / kLine);
    }
    EXPECT_EQ(whole, 6u);
    ASSERT_EQ(stubRows.size(), 2u);
    std::sort(stubRows.begin(), stubRows.end());
    // The jumps at 0x1000 and 0x1002 stand on the lines after the blank
    // line, the rule and the signature.
    EXPECT_EQ(stubRows, (std::vector<int>{3, 4}));
    EXPECT_EQ(p->text->GetMarkup(polylines[0].markup).normal.pen != nullptr, true);
}

// Ten short jumps, each to the next instruction, then a ret reached by
// three jumps: the first nine targets are numbered in the order they
// appear, the tenth is not; the gutter counts each block's references.
TEST_F(AsmListingTest, NineQuickJumpsAreNumberedAndBlocksCountTheirReferences)
{
    std::vector<std::uint8_t> bytes;
    std::vector<BlockSpec> blocks;
    for (unsigned i = 0; i < 10; ++i) {
        bytes.insert(bytes.end(), {0xeb, 0x00});
        const zefra::Address at = 0x1000 + 2 * i;
        BlockSpec block{at, 2, {{at + 2, BasicBlock::JUMP}}, {}};
        if (i > 0)
            block.predecessors.push_back({at - 2, BasicBlock::JUMP});
        blocks.push_back(block);
    }
    bytes.push_back(0xc3);
    blocks.push_back({0x1014, 1, {}, {{0x1012, BasicBlock::JUMP}, {0x1000, BasicBlock::JUMP}, {0x1002, BasicBlock::JUMP}}});
    using zefra::Region;
    auto analysis = AnalysisBuilder(bytes, L"jumps.exe")
                        .Mapping(0x400000, {Region(0x1000, bytes.size(), 0, bytes.size(), 0x401000, true, L".text",
                                                   Region::READABLE | Region::EXECUTABLE)})
                        .Code(zefra::ARCH_X86)
                        .Functions({{0x1000, bytes.size(), L"jumps"}})
                        .Blocks(blocks)
                        .Build();
    auto p = Print(analysis, 0, bytes.size(), ViewOptions());
    std::vector<std::uint64_t> numbered;
    for (unsigned i = 1; i <= 9; ++i)
        numbered.push_back(0x1000 + 2 * i);
    EXPECT_EQ(p->quickJumps, numbered);
    const std::string text = Dump(*p->text);
    std::size_t at = 0;
    for (unsigned i = 1; i <= 9; ++i) {
        const std::string marker = "[dim]     \u2193" + std::to_string(i);
        const std::size_t found = text.find(marker, at);
        ASSERT_NE(found, std::string::npos) << marker << "\n" << text;
        at = found + marker.size();
    }
    EXPECT_EQ(text.find("\u2193", at), std::string::npos) << "the tenth target has no number\n" << text;

    const std::string gutter = Dump(*p->gutter);
    std::size_t one = 0;
    for (std::size_t f = gutter.find("[reflink]1 reference\n"); f != std::string::npos;
         f = gutter.find("[reflink]1 reference\n", f + 1))
        ++one;
    EXPECT_EQ(one, 9u) << gutter;
    EXPECT_NE(gutter.find("[reflink]3 references"), std::string::npos) << gutter;
}

TEST_F(AsmListingTest, MeasuringCountsTheLinesDrawingWrites)
{
    auto analysis = SampleBuilder().Build();
    const std::uint64_t starts[] = {0, 1, 3, 0xa, 0xf, 0x13, 0x15, 0x18, 0x1d, 0x20};
    for (std::uint32_t budget : {1u, 2u, 5u, 9u, 40u}) {
        for (std::uint64_t start : starts) {
            ListingOptions draw = ViewOptions();
            draw.maxLines = budget;
            ListingOptions measure = draw;
            measure.measureOnly = true;
            measure.jumpArrows = false;
            measure.showBytes = false;
            auto drawn = Print(analysis, start, 0x30, draw);
            auto measured = Print(analysis, start, 0x30, measure);
            EXPECT_EQ(measured->lines, drawn->lines) << "start " << start << " budget " << budget;
            EXPECT_EQ(measured->result, drawn->result) << "start " << start << " budget " << budget;
            EXPECT_EQ(measured->text->GetElementCount(), 0u);
            // Every counted line was written: the last element stands on
            // a line below the count.
            if (drawn->text->GetElementCount()) {
                EXPECT_LT(std::uint64_t(drawn->text->GetElements().back().y / kLine), drawn->lines + 1);
            }
        }
    }
}

// main pushes ebp and 0x10, calls callee with 0x10 as its argument, drops
// it and pops ebp:
//   1000 55              push ebp
//   1001 6a 10           push 0x10
//   1003 e8 05 00 00 00  call callee (0x100d)
//   1008 83 c4 04        add esp, 4
//   100b 5d              pop ebp
//   100c c3              ret
//   100d c3              callee: ret
std::shared_ptr<zefra::Analysis> StackSample()
{
    using zefra::StackValue;
    const std::vector<std::uint8_t> bytes = {0x55, 0x6a, 0x10, 0xe8, 0x05, 0x00, 0x00, 0x00, 0x83, 0xc4, 0x04, 0x5d, 0xc3, 0xc3};
    const auto stack = [](std::vector<StackValue> values) {
        return std::make_shared<const zefra::TopStack>(zefra::TopStack{std::move(values)});
    };
    const StackValue ebp{0, L"ebp"}, arg{0x10, L"0x10"};
    using zefra::Region;
    return AnalysisBuilder(bytes, L"stack.exe")
        .Mapping(0x400000, {Region(0x1000, bytes.size(), 0, bytes.size(), 0x401000, true, L".text",
                                   Region::READABLE | Region::EXECUTABLE)})
        .Code(zefra::ARCH_X86)
        .Functions({{0x1000, 0xd, L"main"}, {0x100d, 1, L"callee"}})
        .Blocks({{0x1000, 0xd, {}, {}}, {0x100d, 1, {}, {}}})
        .Stack([=](zefra::TopStackAnalysis& s) {
            s.SetBlockStack(0x1000, nullptr);
            s.SetStackAfter(0x1000, 0x1001, stack({ebp}));
            s.SetStackAfter(0x1001, 0x1003, stack({ebp, arg}));
            s.SetStackAfter(0x1003, 0x100b, stack({ebp}));
            s.SetStackAfter(0x100b, 0x100c, stack({}));
            s.SetEffect(0x1000, {{ebp}, {}, {}});
            s.SetEffect(0x1001, {{arg}, {}, {}});
            s.SetEffect(0x1003, {{}, {{StackValue{0, L"arg1"}, arg}}, {}});
            s.SetEffect(0x1008, {{}, {}, {arg}});
            s.SetEffect(0x100b, {{}, {{StackValue{0, L"ebp"}, ebp}}, {}});
        })
        .Build();
}

// The stack comments by level: 3 the values on the stack before each
// instruction, 2 the values it places there, and from 1 the arguments of a
// call and the values popped or dropped, on lines of their own under the
// instruction. A measured listing counts the same lines.
TEST_F(AsmListingTest, StackLevelsShowValuesAndEffects)
{
    auto analysis = StackSample();
    const auto column = [](const char* insn, const char* comment) {
        wxString line(insn);
        line.Pad(60 - line.length());
        return line + wxString(' ', 8) + comment;
    };
    const wxString rule = ";" + wxString('=', 46) + " main " + wxString('=', 46);
    // (The document's text leaves out the blank line above the rule.)
    const std::vector<wxString> head = {rule, "int main() {"};
    struct Case
    {
        int level;
        std::vector<wxString> body;
    };
    const Case cases[] = {
        {0, {"push         ebp", "push         0x10", "call         callee", "add          esp, 0x04", "pop          ebp", "ret"}},
        {1,
         {"push         ebp", "push         0x10", "call         callee", "; arg1 = 0x10", "add          esp, 0x04",
          "; 0x10", "pop          ebp", "; ebp = ebp", "ret"}},
        {2,
         {column("push         ebp", "; TOS = ebp"), column("push         0x10", "; TOS = 0x10"),
          "call         callee", "; arg1 = 0x10", "add          esp, 0x04", "; 0x10", "pop          ebp",
          "; ebp = ebp", "ret"}},
        {3,
         {"push         ebp", column("push         0x10", "; TOS = ebp"), column("call         callee", "; TOS = 0x10"),
          wxString(' ', 68) + "; TOS1 = ebp", "; arg1 = 0x10", column("add          esp, 0x04", "; TOS = ebp"), "; 0x10",
          column("pop          ebp", "; TOS = ebp"), "; ebp = ebp", "ret"}},
    };
    for (const Case& c : cases) {
        ListingOptions options;
        options.maxLines = 1000;
        options.commentColumn = 60;
        options.stackDetails = c.level;
        auto p = Print(analysis, 0, 0xd, options, false);
        std::vector<wxString> expected = head;
        expected.insert(expected.end(), c.body.begin(), c.body.end());
        expected.push_back("}");
        const wxArrayString got = wxSplit(p->text->GetText(), '\n', 0);
        ASSERT_GE(got.size(), expected.size()) << c.level << "\n" << p->text->GetText();
        EXPECT_EQ(std::vector<wxString>(got.begin(), got.begin() + expected.size()), expected)
            << "level " << c.level << "\n" << p->text->GetText();
        // The stack strings are comments.
        for (std::uint32_t i = 0; i < p->text->GetElementCount(); ++i)
            if (p->text->GetElementText(i).StartsWith("; ")) {
                EXPECT_EQ(p->text->GetElements()[i].markup, p->markups[LM_COMMENT]) << p->text->GetElementText(i);
            }

        ListingOptions measure = options;
        measure.measureOnly = true;
        for (std::uint32_t budget : {3u, 6u, 8u, 1000u}) {
            options.maxLines = measure.maxLines = budget;
            EXPECT_EQ(Print(analysis, 0, 0xd, measure, false)->lines, Print(analysis, 0, 0xd, options, false)->lines)
                << "level " << c.level << " budget " << budget;
        }
    }
}

// A decoder that reports extra data reads for the instruction at one
// address: reads no operand shows, or more than any real instruction makes.
class ExtraReferences : public testsupport::ForwardingContext
{
public:
    ExtraReferences(std::shared_ptr<zefra::CodeContext> inner, std::uint64_t va,
                    std::vector<zefra::OperandReference> extra)
        : ForwardingContext(std::move(inner)), m_va(va), m_extra(std::move(extra))
    {
    }
    void GetReferences(const std::uint8_t* bytes, std::size_t n, std::uint64_t va,
                       std::vector<zefra::OperandReference>& refs, std::uint8_t itState) const override
    {
        ForwardingContext::GetReferences(bytes, n, va, refs, itState);
        if (va == m_va)
            refs.insert(refs.end(), m_extra.begin(), m_extra.end());
    }
    // The instruction at va refers to something now.
    bool Decode(const std::uint8_t* bytes, std::size_t n, std::uint64_t va, zefra::DecodedInstruction& out,
                std::uint8_t itState) const override
    {
        const bool decoded = ForwardingContext::Decode(bytes, n, va, out, itState);
        if (va == m_va && !m_extra.empty())
            out.noReferences = false;
        return decoded;
    }

private:
    std::uint64_t m_va;
    std::vector<zefra::OperandReference> m_extra;
};

// The comment of the first line of a listing of `analysis` (its text after
// the first "; ", up to the end of the line).
std::string FirstComment(const std::shared_ptr<zefra::Analysis>& analysis, std::uint64_t end)
{
    ListingOptions options = ViewOptions();
    options.headers = false;
    auto p = Print(analysis, 0, end, options, false);
    const std::string text = Dump(*p->text);
    const std::size_t start = text.find("; ");
    if (start == std::string::npos)
        return std::string();
    return text.substr(start, text.find('\n', start) - start);
}

// An x86-64 reader: the first instruction (a nop the decoder is told reads
// eight bytes) reads the word at 0x402000, an address no operand shows;
// .data holds the word and, at 0x402008, "hello".
std::shared_ptr<zefra::Analysis> PointerReader(std::uint64_t word, bool withString)
{
    std::vector<std::uint8_t> bytes(8, 0x90);
    for (int i = 0; i < 8; ++i)
        bytes.push_back(std::uint8_t(word >> (8 * i)));
    for (char c : std::string("hello\0\0\0", 8))
        bytes.push_back(std::uint8_t(c));
    using zefra::Region;
    AnalysisBuilder builder(bytes, L"reader.exe");
    builder
        .Mapping(0x400000, {Region(0x1000, 8, 0, 8, 0x401000, true, L".text",
                                   Region::READABLE | Region::EXECUTABLE | Region::CODE),
                            Region(0x2000, 0x10, 8, 0x10, 0x402000, true, L".data",
                                   Region::READABLE | Region::WRITABLE)})
        .Code(zefra::ARCH_AMD64, {},
              [](std::shared_ptr<zefra::CodeContext> inner) -> std::shared_ptr<zefra::CodeContext> {
                  return std::make_shared<ExtraReferences>(std::move(inner), 0x401000,
                                                           std::vector<zefra::OperandReference>{{0x402000, 8, 1}});
              })
        .Functions({{0x1000, 8, L"reader"}})
        .Blocks({{0x1000, 8, {}, {}}});
    if (withString)
        builder.Strings({zefra::String(0x2008, 6, zefra::String::SCAN, zefra::String::ASCII, L"hello")});
    return builder.Build();
}

// A read of an unnamed word that the operand does not show: its address in
// the comment, then "=> " and what the word points to, when the word lies in
// writable data only if it points to a known string.
TEST_F(AsmListingTest, AWordReadThroughAnUnshownAddressShowsWhatItPointsTo)
{
    const std::string toString = FirstComment(PointerReader(0x402008, true), 0x18);
    std::size_t at = 0;
    for (const char* piece : {"\u2190", "0x00402000", "=> ", "\"hello\""}) {
        at = toString.find(piece, at);
        ASSERT_NE(at, std::string::npos) << piece << " in " << toString;
    }

    // The same word without a string there: writable data may change before
    // it is read, so nothing is shown past the address.
    const std::string plain = FirstComment(PointerReader(0x402008, false), 0x18);
    EXPECT_NE(plain.find("402000"), std::string::npos) << plain;
    EXPECT_EQ(plain.find("=> "), std::string::npos) << plain;
}

// At most ten references are listed; ", ... " follows the tenth even when
// there is no eleventh.
TEST_F(AsmListingTest, TenReferencesFillTheComment)
{
    const std::vector<std::uint8_t> bytes(0x20, 0x90);
    for (std::size_t count : {9u, 10u, 11u}) {
        std::vector<zefra::OperandReference> reads;
        for (std::size_t i = 0; i < count; ++i)
            reads.push_back({0x402000 + i, 1, 1});
        using zefra::Region;
        auto analysis =
            AnalysisBuilder(bytes, L"reads.exe")
                .Mapping(0x400000, {Region(0x1000, 0x10, 0, 0x10, 0x401000, true, L".text",
                                           Region::READABLE | Region::EXECUTABLE | Region::CODE),
                                    Region(0x2000, 0x10, 0x10, 0x10, 0x402000, true, L".data",
                                           Region::READABLE | Region::WRITABLE)})
                .Code(zefra::ARCH_X86, {},
                      [&](std::shared_ptr<zefra::CodeContext> inner) -> std::shared_ptr<zefra::CodeContext> {
                          return std::make_shared<ExtraReferences>(std::move(inner), 0x401000, reads);
                      })
                .Functions({{0x1000, 0x10, L"reads"}})
                .Blocks({{0x1000, 0x10, {}, {}}})
                .Build();
        const std::string comment = FirstComment(analysis, 0x10);
        std::size_t listed = 0;
        for (std::size_t at = comment.find("\u2190"); at != std::string::npos; at = comment.find("\u2190", at + 1))
            ++listed;
        EXPECT_EQ(listed, std::min<std::size_t>(count, 10)) << count << ": " << comment;
        EXPECT_EQ(comment.find(", ... ") != std::string::npos, count >= 10) << count << ": " << comment;
        EXPECT_NE(comment.find("402008"), std::string::npos) << comment;
    }
}

// Calls to functions of 10 and of 41 instructions, to one with a danger
// tag, and a jump to the middle of a function: the comment column sums the
// callee up in its DNA characters, at most 32 of them and then "..".
TEST_F(AsmListingTest, CallSummariesShowTheCalleesFirstDnaCharacters)
{
    std::vector<std::uint8_t> bytes(0x100, 0x40); // inc eax: "+"
    const std::uint8_t code[] = {0xe8, 0x3b, 0x00, 0x00, 0x00,  // 1000 call 0x401040
                                 0xe8, 0x76, 0x00, 0x00, 0x00,  // 1005 call 0x401080
                                 0xe8, 0xc1, 0x00, 0x00, 0x00,  // 100a call 0x4010d0
                                 0xe9, 0x37, 0x00, 0x00, 0x00,  // 100f jmp 0x40104b (not a start)
                                 0xc3};
    std::copy(std::begin(code), std::end(code), bytes.begin());
    bytes[0x49] = 0xc3;  // f10: nine "inc eax" and a ret
    bytes[0xa8] = 0xc3;  // f41: forty "inc eax" and a ret
    bytes[0xd0] = 0x55;  // fd: push ebp; ret
    bytes[0xd1] = 0xc3;
    using zefra::Region;
    auto analysis =
        AnalysisBuilder(bytes, L"calls.exe")
            .Mapping(0x400000, {Region(0x1000, 0x100, 0, 0x100, 0x401000, true, L".text",
                                       Region::READABLE | Region::EXECUTABLE | Region::CODE)})
            .Code(zefra::ARCH_X86)
            .Functions({{0x1000, 0x15, L"main"}, {0x1040, 0x0a, L"f10"}, {0x1080, 0x29, L"f41"},
                        {0x10d0, 0x02, L"fd", 2, L"net"}})
            .Blocks({{0x1000, 0x05, {{0x1040, BasicBlock::CALL}, {0x1005, BasicBlock::FALL_THROUGH}}, {}},
                     {0x1005, 0x05, {{0x1080, BasicBlock::CALL}, {0x100a, BasicBlock::FALL_THROUGH}}, {}},
                     {0x100a, 0x05, {{0x10d0, BasicBlock::CALL}, {0x100f, BasicBlock::FALL_THROUGH}}, {}},
                     {0x100f, 0x05, {{0x104b, BasicBlock::JUMP}}, {}},
                     {0x1040, 0x0a, {}, {}},
                     {0x1080, 0x29, {}, {}},
                     {0x10d0, 0x02, {}, {}}})
            .Build();
    auto p = std::make_unique<Printed>();
    for (BmlDocument* doc : {p->gutter.get(), p->text.get()}) {
        doc->SetMetrics(kCell, kLine);
        doc->SetVisibleSize(200, 60);
    }
    p->printer = std::make_unique<AsmPrettyPrinter>(*p->text, analysis, &GetTestApp(), true, true);
    DnaPrettyPrinter dna(*p->text, analysis, &GetTestApp(), false, 0x01);
    p->markups = RegisterListingMarkups(*p->text, GetTestApp().GetTheme());
    ListingOptions options = ViewOptions();
    options.maxLines = 40;
    ListingOutputs outputs;
    outputs.dnaPrinter = &dna;
    PrintDisassembly(0, 0x15, *analysis, *p->text, *p->printer, p->markups, options, outputs);
    wxArrayString lines = wxSplit(p->text->GetText(), '\n');
    // The listing line of the first instruction holding both words.
    auto line = [&](const char* mnemonic, const char* operand = "") {
        for (const wxString& l : lines)
            if (l.Contains(mnemonic) && l.Contains(operand))
                return l.ToStdWstring();
        return std::wstring();
    };
    const std::wstring arrow = L"; \u2192 ";
    EXPECT_NE(line("call", "f10").find(arrow + L"+++++++++\u00B6"), std::wstring::npos) << wxString(line("call", "f10"));
    EXPECT_EQ(line("call", "f10").find(L".."), std::wstring::npos) << "ten characters, no ellipsis";
    EXPECT_NE(line("call", "f41").find(arrow + std::wstring(32, L'+') + L".."), std::wstring::npos)
        << wxString(line("call", "f41"));
    EXPECT_NE(line("call", "fd").find(arrow + L"[net](\u00B6"), std::wstring::npos) << wxString(line("call", "fd"));
    EXPECT_EQ(line("jmp").find(arrow), std::wstring::npos) << "a jump into a function's middle has no summary";

    // The danger tag takes the dimmed danger look of its level.
    bool tagged = false;
    for (std::uint32_t i = 0; i < p->text->GetElementCount(); ++i)
        if (p->text->GetElementText(i) == "[net]")
            tagged = p->text->GetElements()[i].markup == p->markups[LM_DANGER + 2];
    EXPECT_TRUE(tagged);

    // Measuring lays out no summary; a listing without the DNA printer has
    // none either.
    auto plain = Print(analysis, 0, 0x15, options);
    EXPECT_FALSE(plain->text->GetText().Contains(wxString(arrow)));
}

TEST_F(AsmListingTest, MissingInstructionsListNothing)
{
    auto analysis = AnalysisBuilder(std::vector<std::uint8_t>(16, 0x90))
                        .Mapping(0, {zefra::Region(0, 16, 0, 16, 0, true, L"raw")})
                        .Build();
    auto p = Print(analysis, 4, 16, ViewOptions());
    EXPECT_EQ(p->result, 4u);
    EXPECT_EQ(p->text->GetElementCount(), 0u);
    EXPECT_EQ(p->lines, 0u);
}

// The listing of real programs says what objdump says: every instruction
// line of the executable regions, printed as the view prints it, has the
// mnemonic objdump gives at its address (with the table of equivalent
// spellings of tests/support/objdump.h), and most of objdump's instructions
// are listed.
TEST_F(AsmListingTest, MnemonicsOfRealProgramsAgreeWithObjdump)
{
    namespace fs = std::filesystem;
    struct Case
    {
        const char* file;
        const char* objdump;
    };
    const Case cases[] = {{"sample-x86_64.exe", "x86_64-w64-mingw32-objdump"},
                          {"sample-i686.exe", "i686-w64-mingw32-objdump"},
                          {"sample-native.elf", "objdump"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const fs::path path = fs::path(buildpaths::FixtureDir()) / c.file;
        if (!fs::exists(path))
            GTEST_SKIP() << "no fixture " << path;
        if (RunCommand(std::string("command -v ") + c.objdump).empty())
            GTEST_SKIP() << "no " << c.objdump;
        const auto reference = testsupport::Objdump(c.objdump, path);
        ASSERT_GT(reference.size(), 50u);
        auto analysis =
            GetTestApp().GetAnalysisEnvironment()->NewAnalysis(std::make_shared<zefra::CFile>(path.string()));
        ASSERT_NE(analysis, nullptr);
        analysis->Run();
        const auto mapping = analysis->GetMapping();
        const auto assembly = analysis->GetAnnotation<zefra::Assembly>();
        ASSERT_TRUE(mapping && assembly);

        ListingOptions options;
        options.maxLines = 1000000;
        options.headers = false;
        std::size_t compared = 0, mismatches = 0;
        for (const auto& [start, region] : mapping->GetElements()) {
            if (!region.IsExecutable() && !region.IsCode())
                continue;
            auto p = Print(analysis, region.GetOffset(), region.GetOffset() + region.GetFileSize(), options, false);
            const BmlDocument& text = *p->text;
            for (const ListingLineGroup& line : p->lineGroups) {
                const zefra::FoundInstruction insn = assembly->GetInstructionAt(line.start);
                const auto it = reference.find(mapping->Ea2Va(line.start));
                if (!insn || insn->IsData() || it == reference.end())
                    continue;
                const BmlGroup& group = text.GetGroups().at(line.group);
                wxString printed;
                for (std::uint32_t e = group.first; e != bml::None && e <= group.last; ++e)
                    printed += text.GetElementText(e);
                std::istringstream words(printed.ToStdString(wxConvUTF8));
                std::string word;
                while (words >> word && testsupport::IsPrefixWord(word))
                    ;
                ++compared;
                if (!testsupport::SameMnemonic(testsupport::Canonical(word), it->second.mnemonic) && ++mismatches <= 10)
                    ADD_FAILURE() << std::hex << "at 0x" << it->first << ": listed \"" << printed << "\", objdump "
                                  << it->second.mnemonic;
            }
        }
        EXPECT_EQ(mismatches, 0u);
        EXPECT_GT(compared * 10, reference.size() * 7) << compared << " of " << reference.size();
    }
}

} // namespace

} // namespace asmlisting_test
