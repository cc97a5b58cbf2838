// Decompiled source printed into a bare markup document: every token kind in
// its markup, numbers and addresses turned into names in the printer's order
// of preference, addresses without file bytes, the character and constant
// comments with the element values the view relies on, and the colours the
// settings give each kind.
#include "engine/code/decompiler.h"
#include "engine/components.h"
#include "engine/core/analysis.h"
#include "engine/core/mapping.h"
#include "gui/app/configstore.h"
#include "gui/listing/cprinter.h"
#include "gui/app/events.h"
#include "gui/listing/tokenstyles.h"
#include "gui/markup/bmldocument.h"
#include "gui/toolkit/theme.h"
#include "tests/support/analysisbuilder.h"
#include "tests/support/settingguard.h"
#include "tests/support/testapp.h"

#include <gtest/gtest.h>

#include <map>

namespace cprinter_test {

namespace {

using testsupport::AnalysisBuilder;
using testsupport::SettingGuard;
using zefra::DecompiledToken;
using zefra::Region;
using Kind = DecompiledToken::Kind;

std::shared_ptr<const zefra::Field> Header()
{
    auto header = std::make_shared<zefra::Structure>("HEADER");
    header->Add("Magic", zefra::U32());
    header->Add("Count", zefra::U32());
    return header;
}

// Code at 0x1000 (virtual 0x401000) with the functions "main" (0x1000) and
// "helper" (0x1040) and the symbol "sym_1004"; no file bytes behind 0x2000
// (virtual 0x402000); data at 0x3000 with the string "hi\n" at 0x3010 and a
// HEADER structure at 0x3100; a region at 0x5000 mapped at virtual 0x8000
// with a HEADER there too.
std::shared_ptr<zefra::Analysis> Sample(bool withFunctions = true)
{
    std::vector<std::uint8_t> bytes(0x600, 0);
    AnalysisBuilder builder(bytes, L"sample.bin");
    builder
        .Mapping(0x400000, {Region(0x1000, 0x200, 0, 0x200, 0x401000, true, L".text",
                                   Region::READABLE | Region::EXECUTABLE),
                            Region(0x2000, 0x100, 0x200, 0, 0x402000, true, L".bss", Region::READABLE),
                            Region(0x3000, 0x200, 0x200, 0x200, 0x403000, true, L".data", Region::READABLE),
                            Region(0x5000, 0x100, 0x400, 0x100, 0x8000, true, L".low", Region::READABLE)})
        .Symbols({zefra::Symbol(0x1004, 4, zefra::Symbol::LABEL, L"sym_1004", L"sym_1004")})
        .Strings({zefra::String(0x3010, 4, zefra::String::SCAN, zefra::String::ASCII, L"hi\n")})
        .Structure(0x3100, Header(), L"HEADER")
        .Structure(0x5000, Header(), L"HEADER")
        .ScannedConstants();
    if (withFunctions)
        builder.Functions({{0x1000, 0x40, L"main"}, {0x1040, 0x40, L"helper"}});
    return builder.Build();
}

// The document as text: one line per text line, each element as
// "[markup]text" with "@value" when its value is not 0.
std::string Dump(const BmlDocument& doc)
{
    std::map<int, wxString> names;
    for (unsigned k = 0; k < CTokenKindCount; ++k)
        names[doc.FindMarkup(wxString::Format("c-style%u", k))] = CTokenKinds[k].name;
    names[doc.FindMarkup("c-comment")] = "c-comment";
    wxString out;
    int y = -1;
    for (const BmlElement& e : doc.GetElements()) {
        if (y >= 0 && e.y != y)
            out += "\n";
        y = e.y;
        out += "[" + (names.count(e.markup) ? names[e.markup] : wxString::Format("%u", e.markup)) + "]" +
               wxString(doc.GetElementChars(e), e.textLength);
        if (e.data)
            out += wxString::Format("@%llu", (unsigned long long)e.data);
    }
    return out.ToStdString(wxConvUTF8);
}

class CPrinterTest : public testing::Test
{
protected:
    // Prints `tokens` on one line, each with its index as value.
    std::string Print(const std::shared_ptr<zefra::Analysis>& analysis, const std::vector<DecompiledToken>& tokens)
    {
        BmlDocument doc;
        doc.SetMetrics(8, 16);
        CPrettyPrinter printer(doc, analysis, &GetTestApp());
        for (std::size_t i = 0; i < tokens.size(); ++i)
            printer.PrintToken(tokens[i], i);
        return Dump(doc);
    }
};

TEST_F(CPrinterTest, EveryTokenKindInItsMarkup)
{
    const std::vector<DecompiledToken> tokens = {
        {Kind::ERROR, L"?"},          {Kind::END_OF_LINE, L"ignored"}, {Kind::SEPARATOR, L" "},
        {Kind::VARIABLE, L"local_C"}, {Kind::OPERATOR, L"="},          {Kind::BRACKET_OPEN, L"("},
        {Kind::BRACKET_CLOSE, L")"},  {Kind::KEYWORD, L"return"},      {Kind::TYPE, L"uint32_t"},
        {Kind::SYMBOL, L"printf"},    {Kind::COMMENT, L"/* tail */"},  {Kind::NUMBER, L"0x10", 0x10},
        {Kind(77), L"odd"},
    };
    // Kinds the decompiler does not have print as errors; the end of line
    // prints nothing; no number of these is an address of the file.
    EXPECT_EQ(Print(Sample(), tokens),
              "[Error]?[Separator] @2[Variable]local_C@3[Operator]=@4[Bracket](@5[Bracket])@6"
              "[Keyword]return@7[Type]uint32_t@8[Symbol]printf@9[c-comment]/* tail */@10[Number]0x10@11"
              "[Error]odd@12");
}

TEST_F(CPrinterTest, NamesAddressesInOrderOfPreference)
{
    struct Case
    {
        const char* what;
        DecompiledToken token;
        const char* expected;
    };
    const Case cases[] = {
        {"a function's start beats the number", {Kind::NUMBER, L"0x401000", 0x401000}, "[Address]main"},
        {"a label keeps the label look", {Kind::LABEL, L"label_401000", 0x401000}, "[Label]main"},
        {"an address named by the decompiler keeps its name over a symbol",
         {Kind::ADDRESS, L"sub_x", 0x401004},
         "[Address]sub_x"},
        {"a symbol names a number", {Kind::NUMBER, L"0x401004", 0x401004}, "[Address]sym_1004"},
        {"a string, escaped", {Kind::NUMBER, L"0x403010", 0x403010}, "[Address]\"hi\\n\""},
        {"a string as a label", {Kind::LABEL, L"0x403010", 0x403010}, "[String]\"hi\\n\""},
        {"inside a function but not at its start", {Kind::ADDRESS, L"0x401008", 0x401008}, "[Address]0x401008"},
        {"a field above 0xFFFF", {Kind::NUMBER, L"0x403104", 0x403104}, "[Address]#HEADER.Count"},
        {"a field as a label", {Kind::LABEL, L"label_403104", 0x403104}, "[Label]label_403104"},
        {"no field at or below 0xFFFF", {Kind::NUMBER, L"0x8000", 0x8000}, "[Address]0x8000"},
        {"no bytes in the file", {Kind::NUMBER, L"0x402010", 0x402010}, "[Address (pure virtual)]0x402010"},
        {"a symbol with a value is an address", {Kind::SYMBOL, L"printf", 0x401040}, "[Address]helper"},
        {"a symbol without one keeps its look", {Kind::SYMBOL, L"printf", 0}, "[Symbol]printf"},
        {"a variable is never an address", {Kind::VARIABLE, L"rax", 0}, "[Variable]rax"},
        {"a number outside the file", {Kind::NUMBER, L"0x12345", 0x12345}, "[Number]0x12345"},
    };
    const auto analysis = Sample();
    for (const Case& c : cases) {
        // The element carries the value given (the token's index: 0 here).
        EXPECT_EQ(Print(analysis, {c.token}), c.expected) << c.what;
    }
}

TEST_F(CPrinterTest, CharacterAndConstantComments)
{
    const auto analysis = Sample();
    // The quoted character and the constant's name carry the number's
    // element value, the delimiters none.
    EXPECT_EQ(Print(analysis, {{Kind::SEPARATOR, L" "}, {Kind::NUMBER, L"0x41", 0x41}}),
              "[Separator] [Number]0x41@1[c-comment] /* [String]'A'@1[c-comment] */");
    EXPECT_EQ(Print(analysis, {{Kind::NUMBER, L"0x20", 0x20}}), "[Number]0x20[c-comment] /* [String]' '[c-comment] */");
    EXPECT_EQ(Print(analysis, {{Kind::NUMBER, L"0x7f", 0x7F}}), "[Number]0x7f");
    EXPECT_EQ(Print(analysis, {{Kind::NUMBER, L"0x1f", 0x1F}}), "[Number]0x1f");
    // Only numbers get comments.
    EXPECT_EQ(Print(analysis, {{Kind::ERROR, L"A", 0x41}}), "[Error]A");
    EXPECT_EQ(Print(analysis, {{Kind::NUMBER, L"0x9e3779b9", 0x9E3779B9}}),
              "[Number]0x9e3779b9[c-comment] /* [Number]TEA delta[c-comment] */");
    // Before the constants are scanned there is no scanner to ask.
    const auto bare = AnalysisBuilder(std::vector<std::uint8_t>(0x10, 0)).Build();
    EXPECT_EQ(Print(bare, {{Kind::NUMBER, L"0x9e3779b9", 0x9E3779B9}}), "[Number]0x9e3779b9");
}

TEST_F(CPrinterTest, FinishedAnnotationsReplaceTheHandles)
{
    const auto analysis = Sample(false);
    BmlDocument doc;
    doc.SetMetrics(8, 16);
    CPrettyPrinter printer(doc, analysis, &GetTestApp());
    printer.PrintToken({Kind::NUMBER, L"0x401040", 0x401040}, 0);
    EXPECT_EQ(Dump(doc), "[Address]0x401040") << "no functions yet";

    auto functions = std::make_shared<testsupport::TestFunctions>(*analysis);
    zefra::FunctionPrototype prototype(L"helper", L"", {}, zefra::Type(L"int", 4), {}, false, false, false,
                                       zefra::Visbility{}, zefra::CallingConvention{});
    functions->Put(zefra::Function(0x1040, 0x40, prototype, false));
    analysis->Annotate(functions, false);
    AnnotationEvent finished(EVT_ANNOTATION_FINISHED, analysis->GetId(), zefra::Functions::tag);
    GetTestApp().ProcessEvent(finished);
    doc.Clear();
    printer.PrintToken({Kind::NUMBER, L"0x401040", 0x401040}, 0);
    EXPECT_EQ(Dump(doc), "[Address]helper");
}

TEST_F(CPrinterTest, ColoursFromSettingsAndTheme)
{
    ConfigStore* config = GetTestApp().GetConfig();
    SettingGuard symbol(config, "GUI/C/Symbol"), keyword(config, "GUI/C/Keyword"), label(config, "GUI/C/Label");
    config->Write("GUI/C/Symbol", 10);
    config->Write("GUI/C/Keyword", -5);
    const Theme& theme = GetTestApp().GetTheme();
    ASSERT_EQ(Theme::PaletteSize, 8u);

    BmlDocument doc;
    CPrettyPrinter printer(doc, Sample(), &GetTestApp());
    auto entry = [&](unsigned kind) { return doc.GetMarkup(printer.GetStyle(kind)); };
    // 10 with eight entries is entry 2; -5 is dim as -2 is; -1 is the normal
    // text, but a link of -1 lights in entry 7 (-1 read as unsigned).
    EXPECT_EQ(entry(CPrettyPrinter::S_SYMBOL).normal.text, theme.GetPaletteBorder(2));
    EXPECT_EQ(entry(CPrettyPrinter::S_KEYWORD).normal.text, theme.GetDimForeground());
    EXPECT_TRUE(entry(CPrettyPrinter::S_KEYWORD).normal.bold);
    EXPECT_EQ(entry(CPrettyPrinter::S_SEPARATOR).normal.text, theme.GetDimForeground());
    EXPECT_EQ(entry(CPrettyPrinter::S_VARIABLE).normal.text, theme.GetNormalForeground());
    EXPECT_EQ(entry(CPrettyPrinter::S_VARIABLE).hover.text, theme.GetPaletteBorder(7));
    ASSERT_NE(entry(CPrettyPrinter::S_VARIABLE).hover.brush, nullptr);
    EXPECT_EQ(entry(CPrettyPrinter::S_VARIABLE).hover.brush->GetColour(), theme.GetPaletteBackground(7));

    // Links, hover-only addresses without bytes, and plain kinds.
    EXPECT_EQ(entry(CPrettyPrinter::S_ADDRESS).flags, 0x36);
    EXPECT_EQ(entry(CPrettyPrinter::S_PURE_VIRTUAL).flags, 0x34);
    EXPECT_EQ(entry(CPrettyPrinter::S_STRING).flags, 0x36);
    EXPECT_EQ(entry(CPrettyPrinter::S_NUMBER).flags, 0x10);
    EXPECT_EQ(doc.GetMarkup(printer.GetCommentMarkup()).flags, 0);

    // A theme change after the label's key changed re-colours it in place.
    const std::uint8_t labelId = printer.GetStyle(CPrettyPrinter::S_LABEL);
    const std::size_t count = doc.GetMarkupCount();
    EXPECT_EQ(entry(CPrettyPrinter::S_LABEL).normal.text, theme.GetPaletteBorder(7));
    config->Write("GUI/C/Label", 4);
    wxCommandEvent changed(EVT_THEME_CHANGED);
    GetTestApp().ProcessEvent(changed);
    EXPECT_EQ(printer.GetStyle(CPrettyPrinter::S_LABEL), labelId);
    EXPECT_EQ(doc.GetMarkupCount(), count);
    EXPECT_EQ(entry(CPrettyPrinter::S_LABEL).normal.text, theme.GetPaletteBorder(4));
}

} // namespace

} // namespace cprinter_test
