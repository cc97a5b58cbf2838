// The DNA form of instructions printed into a bare markup document: which
// text an instruction gets (a symbol, a function name, a string, a constant
// or its type's character) with each switch, the look its traits give, the
// width limit, measuring against drawing, and the looks after a theme
// change.
#include "engine/code/assembly.h"
#include "engine/components.h"
#include "engine/core/analysis.h"
#include "gui/listing/dnaprinter.h"
#include "gui/app/events.h"
#include "gui/markup/bmldocument.h"
#include "gui/toolkit/theme.h"
#include "tests/support/analysisbuilder.h"
#include "tests/support/guitest.h"
#include "tests/support/testapp.h"

#include <gtest/gtest.h>

#include <map>

namespace dnaprinter_test {

namespace {

using testsupport::AnalysisBuilder;
using zefra::Region;

constexpr int kCell = 8, kLine = 16;

// A 32-bit program (.text at 0x1000, .data at 0x2000):
//   1000 call 0x401020    a symbol "ExitProcess", the function "named" and
//                         a string all sit at the target
//   1005 call 0x401030    a function with an engine-made name
//   100a call 0x401040    the function "helper" (and PREV) at the target
//   100f mov eax, [0x402000]   a string and a constant both start there
//   1014 mov eax, [0x402011]   a constant there, a string one byte after
//   1019 mov eax, 0x12345678   the constant MAGIC inside its own bytes
//   101e nop, 101f ret
//   1040 ret              the constant PREV starts here and reaches into
//   1041 mov eax, 1       this one
//   1046 nop              NEXT starts right after it
//   1047 nop
std::vector<std::uint8_t> ProgramBytes()
{
    std::vector<std::uint8_t> text(0x50, 0x90);
    const std::vector<std::uint8_t> code = {0xe8, 0x1b, 0x00, 0x00, 0x00, 0xe8, 0x26, 0x00, 0x00, 0x00, 0xe8,
                                            0x31, 0x00, 0x00, 0x00, 0xa1, 0x00, 0x20, 0x40, 0x00, 0xa1, 0x11,
                                            0x20, 0x40, 0x00, 0xb8, 0x78, 0x56, 0x34, 0x12, 0x90, 0xc3};
    std::copy(code.begin(), code.end(), text.begin());
    text[0x20] = text[0x30] = text[0x40] = 0xc3;
    const std::uint8_t mov[] = {0xb8, 0x01, 0x00, 0x00, 0x00};
    std::copy(std::begin(mov), std::end(mov), text.begin() + 0x41);
    std::vector<std::uint8_t> data(0x20, 0);
    const char hi[] = "hi\n", late[] = "late";
    std::copy(hi, hi + 3, data.begin());
    std::copy(late, late + 4, data.begin() + 0x12);
    text.insert(text.end(), data.begin(), data.end());
    return text;
}

std::shared_ptr<zefra::Analysis> Program()
{
    using zefra::Constant;
    using zefra::String;
    return AnalysisBuilder(ProgramBytes(), L"dna.exe")
        .Mapping(0x400000, {Region(0x1000, 0x50, 0, 0x50, 0x401000, true, L".text",
                                   Region::READABLE | Region::EXECUTABLE | Region::CODE),
                            Region(0x2000, 0x20, 0x50, 0x20, 0x402000, true, L".data",
                                   Region::READABLE | Region::WRITABLE)})
        .Code(zefra::ARCH_X86)
        .Functions({{0x1000, 0x20, L"main"},
                    {0x1020, 0x10, L"named"},
                    {0x1030, 0x10, L"sub_401030", 0, L"", 0, true},
                    {0x1040, 0x10, L"helper"}})
        .Symbols({zefra::Symbol(0x1020, 1, zefra::Symbol::IMPORT, L"ExitProcess", L"ExitProcess")})
        .Strings({String(0x1020, 1, String::SCAN, String::ASCII, L"code"),
                  String(0x2000, 4, String::SCAN, String::ASCII, L"hi\n"),
                  String(0x2012, 5, String::SCAN, String::ASCII, L"late")})
        .Constants({Constant(0x2000, 4, L"CONST_A", "test", false), Constant(0x2011, 1, L"KEY", "test", false),
                    Constant(0x101a, 4, L"MAGIC", "test", true), Constant(0x1040, 2, L"PREV", "test", true),
                    Constant(0x1047, 1, L"NEXT", "test", true)})
        .Build(GetTestApp().GetAnalysisEnvironment());
}

struct Printed
{
    BmlDocument doc;
    std::unique_ptr<DnaPrettyPrinter> printer;
};

std::unique_ptr<Printed> NewPrinter(const std::shared_ptr<zefra::Analysis>& analysis, bool themed = true)
{
    auto p = std::make_unique<Printed>();
    p->doc.SetMetrics(kCell, kLine);
    p->printer = std::make_unique<DnaPrettyPrinter>(p->doc, analysis, &GetTestApp(), themed, 0x26);
    return p;
}

// "name" of a printer markup: base, name, string, constant or gRL (grid row
// R, level L).
std::string MarkupName(const DnaPrettyPrinter& printer, unsigned markup)
{
    for (unsigned i = 0; i < DnaPrettyPrinter::M_COUNT; ++i)
        if (printer.GetMarkup(i) == markup) {
            static const char* const fixed[] = {"base", "name", "string", "constant"};
            if (i >= DnaPrettyPrinter::M_BASE)
                return fixed[i - DnaPrettyPrinter::M_BASE];
            return "g" + std::to_string(i / 4) + std::to_string(i % 4);
        }
    return "?" + std::to_string(markup);
}

// Each instruction of the text region on a line of its own, as
// "address [markup]text".
std::string PrintAll(Printed& p, zefra::Analysis& analysis)
{
    auto assembly = analysis.GetAnnotation<zefra::Assembly>();
    std::string out;
    for (const zefra::Instruction& insn : assembly->GetInstructions()) {
        const bool fill = (insn.GetStart() > 0x1020 && insn.GetStart() < 0x1040) || insn.GetStart() > 0x1047;
        if (fill && insn.type == zefra::INSN_NOP)
            continue; // the fill between and after the small functions
        const std::size_t before = p.doc.GetElementCount();
        const auto drawn = p.printer->PrintLine(insn, insn.GetStart(), 0, false, insn.GetStart());
        EXPECT_EQ(p.doc.GetElementCount(), before + 1) << std::hex << insn.GetStart();
        const BmlElement& e = p.doc.GetElements().back();
        EXPECT_EQ(e.data, insn.GetStart());
        EXPECT_EQ(std::uint64_t(e.value), insn.GetStart());
        EXPECT_EQ(drawn.first, p.doc.GetElementText(std::uint32_t(before)).length());
        char address[16];
        std::snprintf(address, sizeof address, "%llx ", (unsigned long long)insn.GetStart());
        out += address + std::string("[") + MarkupName(*p.printer, e.markup) + "]" +
               p.doc.GetElementText(std::uint32_t(before)).ToStdString(wxConvUTF8) + "\n";
        p.doc.NewLine();
    }
    return out;
}

// Strips the trait looks ("[g..]" becomes "[char]") so that the golden
// texts do not depend on which traits the decoder gives.
std::string WithoutTraits(std::string text)
{
    for (std::size_t at = text.find("[g"); at != std::string::npos; at = text.find("[g", at))
        text.replace(at, 4, "[char");
    for (std::size_t at = text.find("[base]"); at != std::string::npos; at = text.find("[base]", at))
        text.replace(at, 6, "[char]");
    return text;
}

TEST(DnaPrinterTest, NameBeatsStringBeatsConstantAndEachSwitchStepsAside)
{
    auto analysis = Program();
    struct Case
    {
        const char* what;
        bool names, strings, constants;
        std::string expected;
    };
    const std::string tail = "1014 [constant]KEY\n1019 [constant]MAGIC\n101e [char] \n101f [char]\u00B6\n"
                             "1020 [char]\u00B6\n1030 [char]\u00B6\n1040 [constant]PREV\n1041 [constant]PREV\n"
                             "1046 [char] \n1047 [constant]NEXT\n";
    const Case cases[] = {
        // A call to a function with an engine-made name shows the call's
        // character; a named callee's name wins over the constant there.
        {"all on", true, true, true,
         "1000 [name]ExitProcess\n1005 [char]\u220F\n100a [name]helper\n100f [string]\"hi\\n\"\n" + tail},
        // Without names the call's targets show their string and constant.
        {"names off", false, true, true,
         "1000 [string]\"code\"\n1005 [char]\u220F\n100a [constant]PREV\n100f [string]\"hi\\n\"\n" + tail},
        {"strings off", true, false, true,
         "1000 [name]ExitProcess\n1005 [char]\u220F\n100a [name]helper\n100f [constant]CONST_A\n" + tail},
        {"all off", false, false, false,
         "1000 [char]\u220F\n1005 [char]\u220F\n100a [char]\u220F\n100f [char]@\n1014 [char]@\n1019 [char].\n"
         "101e [char] \n101f [char]\u00B6\n1020 [char]\u00B6\n1030 [char]\u00B6\n1040 [char]\u00B6\n"
         "1041 [char].\n1046 [char] \n1047 [char] \n"},
    };
    for (const Case& c : cases) {
        auto p = NewPrinter(analysis);
        p->printer->showNames = c.names;
        p->printer->showStrings = c.strings;
        p->printer->showConstants = c.constants;
        EXPECT_EQ(WithoutTraits(PrintAll(*p, *analysis)), c.expected) << c.what;
    }
}

TEST(DnaPrinterTest, TheAlphabetCoversEveryTypeAndGuardsTheOthers)
{
    std::wstring all;
    for (unsigned type = 0; type < zefra::INSN_TYPE_COUNT; ++type)
        all += DnaCharacter(type);
    EXPECT_EQ(all, L"!\u2192\u220F\u2195\u00B6@.\u25CA ?():\u2260+-*/<>\u2030\u2302\u25D9&|\u2248");

    // A type past the table prints a character of its own instead of
    // reading beyond the table.
    auto analysis = Program();
    auto p = NewPrinter(analysis);
    for (unsigned type : {26u, 200u, 255u}) {
        zefra::Instruction insn(0x101e, 1, std::uint8_t(type));
        EXPECT_EQ(p->printer->PrintLine(insn, 0x101e, 0, false), std::make_pair(1u, std::uint32_t(kCell)));
        EXPECT_EQ(p->doc.GetElementText(std::uint32_t(p->doc.GetElementCount() - 1)), "?") << type;
    }
}

TEST(DnaPrinterTest, TraitsPickTheGreatestRowThenLevel)
{
    auto analysis = Program();
    auto p = NewPrinter(analysis);
    using Trait = zefra::Instruction::Trait;
    struct Case
    {
        std::vector<Trait> traits;
        unsigned grid; // 28: the base look
    };
    const Case cases[] = {
        {{}, DnaPrettyPrinter::M_BASE},
        {{{0, 0}}, 0},
        {{{3, 1}}, 13},
        {{{2, 3}, {5, 0}, {1, 2}}, 20},
        {{{6, 0}, {6, 2}}, 26},
        {{{4, 3}, {4, 1}}, 19},
        {{{7, 0}}, DnaPrettyPrinter::M_BASE}, // a row the grid does not have
    };
    for (const Case& c : cases) {
        zefra::Instruction insn(0x101e, 1, zefra::INSN_NOP);
        insn.SetTraits(c.traits.data(), c.traits.size());
        p->printer->PrintLine(insn, 0x101e, 0, false);
        EXPECT_EQ(p->doc.GetElements().back().markup, p->printer->GetMarkup(c.grid)) << c.grid;
    }
}

TEST(DnaPrinterTest, MeasuringEqualsDrawingAndARoomOfOneCellTakesNothing)
{
    auto analysis = Program();
    auto p = NewPrinter(analysis);
    auto assembly = analysis->GetAnnotation<zefra::Assembly>();
    for (const zefra::Instruction& insn : assembly->GetInstructions()) {
        const std::size_t before = p->doc.GetElementCount();
        const int penBefore = p->doc.GetPenX();
        const auto measured = p->printer->PrintLine(insn, insn.GetStart(), 0, true);
        EXPECT_EQ(p->doc.GetElementCount(), before) << "measuring writes nothing";
        EXPECT_EQ(p->doc.GetPenX(), penBefore);
        const auto drawn = p->printer->PrintLine(insn, insn.GetStart(), 0, false);
        EXPECT_EQ(measured, drawn) << std::hex << insn.GetStart();
        EXPECT_EQ(p->doc.GetPenX() - penBefore, int(drawn.second));

        // A room of exactly one cell fits nothing, not even one character;
        // a room one pixel wider fits a character but no longer name.
        const std::size_t count = p->doc.GetElementCount();
        for (bool measure : {false, true})
            EXPECT_EQ(p->printer->PrintLine(insn, insn.GetStart(), kCell, measure), std::make_pair(0u, 0u));
        const auto tight = p->printer->PrintLine(insn, insn.GetStart(), drawn.second - 1, false);
        if (drawn.first > 1) {
            EXPECT_EQ(tight, std::make_pair(0u, 0u)) << std::hex << insn.GetStart();
        }
        EXPECT_EQ(p->doc.GetElementCount(), count + (tight.first ? 1 : 0));
        const auto exact = p->printer->PrintLine(insn, insn.GetStart(), std::max<std::uint32_t>(drawn.second, kCell + 1), true);
        EXPECT_EQ(exact, drawn) << "a name exactly as wide as the room fits";
    }
}

TEST(DnaPrinterTest, ThemeChangesKeepIdsAndThePlainFirstRow)
{
    auto analysis = Program();
    auto themed = NewPrinter(analysis, true);
    auto plain = NewPrinter(analysis, false);
    const MarkupStyle own(*wxRED, *wxBLUE, wxNullColour);
    plain->printer->SetAllStyles(own);
    std::vector<std::uint8_t> ids;
    for (unsigned i = 0; i < DnaPrettyPrinter::M_COUNT; ++i)
        ids.push_back(themed->printer->GetMarkup(i));

    const wxString before = GetTestApp().GetThemeName();
    GetTestApp().LoadTheme(before == "dark" ? "vs" : "dark", true);
    guitest::Flush();
    for (unsigned i = 0; i < DnaPrettyPrinter::M_COUNT; ++i) {
        EXPECT_EQ(themed->printer->GetMarkup(i), ids[i]);
        const MarkupEntry& entry = plain->doc.GetMarkup(plain->printer->GetMarkup(i));
        EXPECT_EQ(entry.normal.text, *wxRED) << "the owner's look stays: " << i;
    }
    for (unsigned level = 0; level < 4; ++level) {
        const MarkupEntry& entry = themed->doc.GetMarkup(themed->printer->GetMarkup(level));
        EXPECT_EQ(entry.normal.text, GetTestApp().GetTheme().GetNormalForeground()) << "row 0 reads on any theme";
        EXPECT_TRUE(!entry.normal.brush || entry.normal.brush->GetColour().Alpha() == 0) << "row 0 has no background";
    }
    const MarkupEntry& name = themed->doc.GetMarkup(themed->printer->GetMarkup(DnaPrettyPrinter::M_NAME));
    EXPECT_EQ(name.normal.text, GetTestApp().GetTheme().GetPaletteForeground(3));
    EXPECT_TRUE(name.normal.bold);
    GetTestApp().LoadTheme(before, true);
    guitest::Flush();
}

TEST(DnaPrinterTest, AFullEditorRefusesTheMarkups)
{
    auto analysis = Program();
    BmlDocument doc;
    doc.SetMetrics(kCell, kLine);
    for (int i = 0; i < 230; ++i)
        doc.AddMarkup(MarkupStyle(), MarkupStyle(), 0, wxString::Format("m%d", i));
    EXPECT_THROW(DnaPrettyPrinter(doc, analysis, &GetTestApp(), true, 0x26), std::runtime_error);
}

} // namespace

} // namespace dnaprinter_test
