// The disassembly listing printed into a bare markup document: golden
// listings of a small hand-built analysis dumped with the markup name of
// each element, the measuring pass against the drawn one, jump arrows and
// their stubs, and the mnemonics of real programs against objdump.
#include "engine/components.h"
#include "engine/core/analysis.h"
#include "engine/core/file.h"
#include "engine/core/filetype.h"
#include "gui/app/asmlisting.h"
#include "gui/app/asmprinter.h"
#include "gui/markup/bmldocument.h"
#include "tests/support/analysisbuilder.h"
#include "tests/support/commandoutput.h"
#include "tests/support/testapp.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <regex>
#include <sstream>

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
    p->result = PrintDisassembly(start, end, *analysis, withGutter ? p->gutter.get() : nullptr, *p->text,
                                 *p->printer, nullptr, p->markups, &p->quickJumps, &p->lineGroups, options,
                                 &p->lines);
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

AnalysisBuilder SampleBuilder()
{
    using zefra::Region;
    AnalysisBuilder builder(SampleBytes(), L"sample.exe");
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

} // namespace
