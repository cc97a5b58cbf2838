// The preview pane picks the real preview that suits what it is handed, and
// titles it after the element it was given.
#include "gui/app/disasmapp.h"
#include "gui/markup/bmleditor.h"
#include "gui/previews/anomalypreview.h"
#include "gui/previews/asmpreview.h"
#include "gui/previews/capapreview.h"
#include "gui/previews/datapreview.h"
#include "gui/previews/filepreview.h"
#include "gui/previews/functionpreview.h"
#include "gui/previews/proppreview.h"
#include "gui/previews/rangepreview.h"
#include "gui/previews/userhighlightpreview.h"
#include "gui/previews/virtualfilepreview.h"
#include "gui/previews/xrefpanel.h"
#include "gui/previews/yarapreview.h"
#include "gui/window/previewpanel.h"
#include "tests/support/analysisbuilder.h"
#include "tests/support/guitest.h"
#include "tests/support/testapp.h"

#include "engine/zefra.h"

#include <gtest/gtest.h>
#include <wx/frame.h>
#include <wx/sizer.h>
#include <wx/propgrid/propgrid.h>
#include <wx/stattext.h>
#include <wx/stc/stc.h>

#include <functional>
#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

namespace previewdispatch_test {

namespace {

using testsupport::AnalysisBuilder;

std::shared_ptr<const zefra::Field> Header()
{
    auto header = std::make_shared<zefra::Structure>("Header");
    header->Add("first", zefra::U32()).Add("second", zefra::U32());
    return header;
}

// One function of "inc eax" at 0x1000-0x10FF, code outside it up to 0x11FF,
// references to 0x1180-0x1187 and three constants: one in the function's
// code, one in those references, one elsewhere.
std::shared_ptr<zefra::Analysis> PaneAnalysis()
{
    std::vector<std::uint8_t> bytes(0x200, 0x40);
    using zefra::Region;
    zefra::Reference from;
    from.address = 0x1010;
    return AnalysisBuilder(bytes, L"code.bin")
        .Mapping(0x400000, {Region(0x1000, 0x200, 0, 0x200, 0x401000, true, L".text",
                                   Region::READABLE | Region::EXECUTABLE)})
        .Code(zefra::ARCH_X86)
        .Functions({{0x1000, 0x100, L"start"}})
        .CrossReferences({zefra::References(0x1180, 8, {from})})
        .Constants({zefra::Constant(0x1018, 4, L"IN_CODE", "test", true),
                    zefra::Constant(0x1180, 4, L"IN_REFERENCES", "test", false),
                    zefra::Constant(0x11c0, 4, L"ELSEWHERE", "test", false)})
        .Highlight(0x1040, 4, zefra::NoteCategory::DATA, L"mark", L"the user's own words")
        .Structure(0x1100, Header(), L"Header")
        .Build(GetTestApp().GetAnalysisEnvironment());
}

class PreviewDispatchTest : public testing::Test
{
protected:
    void SetUp() override
    {
        m_frame = new wxFrame(nullptr, wxID_ANY, "previews", wxPoint(0, 0), wxSize(700, 700));
        m_pane = new PreviewPanel(&GetTestApp(), m_frame);
        m_frame->SetSizer(new wxBoxSizer(wxVERTICAL));
        m_frame->GetSizer()->Add(m_pane, 1, wxEXPAND);
        m_frame->Show();
        m_analysis = PaneAnalysis();
    }
    void TearDown() override
    {
        m_frame->Destroy();
        guitest::Flush();
    }

    const zefra::Constant& ConstantAt(zefra::Address address)
    {
        auto constants = m_analysis->GetAnnotation<zefra::Constants>();
        auto it = constants->find(address);
        EXPECT_FALSE(it.AtEnd());
        return *static_cast<const zefra::Constant*>(it.Get());
    }
    wxString Ppa(zefra::Address address, bool prefix = false) { return wxString(m_analysis->ppa(address, prefix, false)); }
    // The value of a row of the shown preview's grid, by the row's name.
    wxString Row(const wxString& name)
    {
        auto* grid = m_pane->GetCurrentPreview()
                         ? dynamic_cast<wxPropertyGrid*>(m_pane->GetCurrentPreview()->FindWindow("wxPropertyGrid"))
                         : nullptr;
        wxPGProperty* row = grid ? grid->GetPropertyByName(name) : nullptr;
        return row ? row->GetValueAsString() : wxString("<no row " + name + ">");
    }

    wxFrame* m_frame = nullptr;
    PreviewPanel* m_pane = nullptr;
    std::shared_ptr<zefra::Analysis> m_analysis;
};

// Every preview kind of the program registers itself from its own source
// file, which nothing else names: a kind the linker dropped would be missing
// here. The kinds come in the order the pane asks them, each with its
// caption, and the pane makes each one as a preview of the kind's class.
TEST_F(PreviewDispatchTest, EveryPreviewIsRegisteredInThePanesOrder)
{
    struct Expected
    {
        const char* caption;
        const std::type_info& type;
        bool chosenByElement;
    };
    const Expected expected[] = {
        {"Anomaly", typeid(AnomalyPreview), true},
        {"Structure", typeid(PropPreview), true},
        {"Disassembly", typeid(AsmPreview), true},
        {"Data", typeid(DataPreview), true},
        {"File", typeid(FilePreview), true},
        {"Virtual file", typeid(VirtualFilePreview), true},
        {"Function", typeid(FunctionPreview), true},
        {"Histogram", typeid(RangePreview), false},
        {"References", typeid(XRefPanel), true},
        {"Yara rule", typeid(YaraPreview), true},
        {"Capa rule", typeid(CapaPreview), true},
        {"Highlight", typeid(UserHighlightPreview), true},
    };
    const std::vector<const PreviewDescriptor*> kinds = ListPreviews();
    std::vector<std::string> captions;
    for (const PreviewDescriptor* kind : kinds)
        captions.push_back(kind->caption);
    std::vector<std::string> expectedCaptions;
    for (const Expected& kind : expected)
        expectedCaptions.push_back(kind.caption);
    ASSERT_EQ(captions, expectedCaptions);

    m_pane->CreatePreviews();
    for (std::size_t i = 0; i < kinds.size(); ++i) {
        SCOPED_TRACE(kinds[i]->caption);
        ASSERT_NE(kinds[i]->type, nullptr);
        EXPECT_EQ(*kinds[i]->type, expected[i].type);
        EXPECT_EQ(kinds[i]->accepts != nullptr, expected[i].chosenByElement);
        EXPECT_EQ(FindPreview(expected[i].type), kinds[i]);
        Preview* preview = m_pane->GetPreview(kinds[i]);
        ASSERT_NE(preview, nullptr);
        EXPECT_EQ(typeid(*preview), expected[i].type);
        EXPECT_FALSE(preview->IsShown());
    }
    // An element of no registered kind is seen as its range.
    EXPECT_EQ(PreviewPanel::ChooseKind(zefra::LocalizedNote(0x10, 4)), FindPreview<RangePreview>());
}

// A constant in a function's code is seen as its instruction; one inside
// references as those references; any other as typed data. The title and
// subtitle name what is shown, and each preview has filled itself.
TEST_F(PreviewDispatchTest, ConstantsGoToTheirInstructionTheirReferencesOrTheirBytes)
{
    auto constants = m_analysis->GetAnnotation<zefra::Constants>();
    ASSERT_NE(constants, nullptr);

    m_pane->PreviewNote(m_analysis, constants, &ConstantAt(0x1018), 0x1019);
    auto* instruction = dynamic_cast<AsmPreview*>(m_pane->GetCurrentPreview());
    ASSERT_NE(instruction, nullptr);
    EXPECT_EQ(m_pane->GetTitle()->GetLabel(), "Instruction");
    EXPECT_EQ(m_pane->GetSubtitle()->GetLabel(), Ppa(0x1018));
    EXPECT_NE(instruction->GetTitleEditor()->GetText().Find("inc"), wxNOT_FOUND)
        << instruction->GetTitleEditor()->GetText();

    m_pane->PreviewNote(m_analysis, constants, &ConstantAt(0x1180), 0x1181);
    auto* references = dynamic_cast<XRefPanel*>(m_pane->GetCurrentPreview());
    ASSERT_NE(references, nullptr);
    EXPECT_EQ(m_pane->GetSubtitle()->GetLabel(), Ppa(0x1180));
    EXPECT_NE(references->GetEditor()->GetText().Find("Code references (1)"), wxNOT_FOUND)
        << references->GetEditor()->GetText();

    m_pane->PreviewNote(m_analysis, constants, &ConstantAt(0x11c0), 0x11c2);
    auto* data = dynamic_cast<DataPreview*>(m_pane->GetCurrentPreview());
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(m_pane->GetTitle()->GetLabel(), "ELSEWHERE");
    EXPECT_EQ(m_pane->GetSubtitle()->GetLabel(), Ppa(0x11c2));
    EXPECT_TRUE(data->IsShown());
}

// A string that code builds is seen as the listing of its function, from
// the string's address on, under the string's own title; any other string
// is typed data.
TEST_F(PreviewDispatchTest, DynamicStringsInAFunctionShowItsListing)
{
    const zefra::String built(0x1020, 4, zefra::String::DYNAMIC, zefra::String::ASCII, L"@@@@");
    m_pane->PreviewNote(m_analysis, nullptr, &built, 0x1020);
    auto* listing = dynamic_cast<FunctionPreview*>(m_pane->GetCurrentPreview());
    ASSERT_NE(listing, nullptr);
    EXPECT_EQ(m_pane->GetTitle()->GetLabel(), "@@@@");
    const wxString text = listing->GetEditor()->GetText();
    EXPECT_NE(text.Find("inc"), wxNOT_FOUND) << text;
    EXPECT_EQ(text.Find(Ppa(0x101f)), wxNOT_FOUND) << "the listing starts at the string: " << text;

    const zefra::String outside(0x1180, 4, zefra::String::DYNAMIC, zefra::String::ASCII, L"@@@@");
    m_pane->PreviewNote(m_analysis, nullptr, &outside, 0x1180);
    EXPECT_NE(dynamic_cast<DataPreview*>(m_pane->GetCurrentPreview()), nullptr);
    const zefra::String scanned(0x1020, 4, zefra::String::SCAN, zefra::String::ASCII, L"@@@@");
    m_pane->PreviewNote(m_analysis, nullptr, &scanned, 0x1020);
    EXPECT_NE(dynamic_cast<DataPreview*>(m_pane->GetCurrentPreview()), nullptr);
}

// A user highlight shows its text; a structure asked for by name shows its
// fields.
TEST_F(PreviewDispatchTest, HighlightsAndStructuresFillTheirPreviews)
{
    ASSERT_TRUE(m_analysis->HasAnnotation(zefra::UserHighlights::tag));
    m_pane->PreviewAddress(m_analysis, zefra::UserHighlights::tag, 0x1040);
    ASSERT_NE(m_pane->GetCurrentPreview(), nullptr) << m_pane->GetTitle()->GetLabel();
    auto* highlight = dynamic_cast<UserHighlightPreview*>(m_pane->GetCurrentPreview());
    ASSERT_NE(highlight, nullptr);
    EXPECT_EQ(m_pane->GetTitle()->GetLabel(), "mark");
    EXPECT_EQ(highlight->GetTextControl()->GetText(), "the user's own words");

    auto structures = m_analysis->GetOrCreate<zefra::FileStructure>();
    auto it = structures->find(0x1100);
    ASSERT_FALSE(it.AtEnd());
    const auto& structure = *static_cast<const zefra::StructAccess*>(it.Get());
    for (bool asked : {false, true}) {
        SCOPED_TRACE(asked ? "asked for" : "under the cursor");
        m_pane->SetPreview(nullptr, "", "");
        if (asked)
            m_pane->PreviewStructure(m_analysis, structures, structure, 0x1104);
        else
            m_pane->PreviewNote(m_analysis, structures, &structure, 0x1104);
        auto* properties = dynamic_cast<PropPreview*>(m_pane->GetCurrentPreview());
        ASSERT_NE(properties, nullptr);
        EXPECT_EQ(m_pane->GetTitle()->GetLabel(), "Header");
        auto* grid = dynamic_cast<wxPropertyGrid*>(properties->FindWindow("wxPropertyGrid"));
        ASSERT_NE(grid, nullptr);
        EXPECT_NE(grid->GetPropertyByLabel("second"), nullptr);
    }
}

// Sub-files, entries of a virtual file system, Yara and capa matches and
// anomalies each fill their own preview; an element of no other kind shows
// its extent as a range. The entry points that are handed a rule, an
// evaluation, an anomaly or a range fill the same previews.
TEST_F(PreviewDispatchTest, FilesMatchesAnomaliesAndRangesFillTheirPreviews)
{
    std::vector<std::uint8_t> text(64, 'a');
    auto inner = std::make_shared<zefra::FileBuffer>(text, L"inner.txt", L"");
    auto type = std::make_shared<zefra::FileType>(*m_analysis, inner);
    const zefra::SubFile carved(0x1100, 64, L"inner_100", inner, type);
    m_pane->PreviewNote(m_analysis, nullptr, &carved, 0x1100);
    ASSERT_NE(dynamic_cast<FilePreview*>(m_pane->GetCurrentPreview()), nullptr);
    EXPECT_EQ(m_pane->GetTitle()->GetLabel(), "inner_100");
    EXPECT_EQ(Row("type"), wxString(type->GetFiletypeName()));

    const zefra::VirtualFile entry(L"dir/member.bin", 12);
    m_pane->PreviewNote(m_analysis, nullptr, &entry, ~std::uint64_t(0));
    ASSERT_NE(dynamic_cast<VirtualFilePreview*>(m_pane->GetCurrentPreview()), nullptr);
    EXPECT_EQ(m_pane->GetTitle()->GetLabel(), "dir/member.bin");
    EXPECT_EQ(Row("path"), "dir/member.bin");

    auto rule = std::make_shared<zefra::ScanRule>();
    rule->id = "shown_rule";
    rule->name = "Shown rule";
    rule->matched = true;
    const zefra::PatternMatch match(0x1040, 4, rule);
    m_pane->PreviewNote(m_analysis, nullptr, &match, 0x1040);
    ASSERT_NE(dynamic_cast<YaraPreview*>(m_pane->GetCurrentPreview()), nullptr);
    EXPECT_EQ(Row("rname"), "Shown rule");
    m_pane->SetPreview(nullptr, "", "");
    m_pane->PreviewYaraMatch(m_analysis, nullptr, *rule);
    ASSERT_NE(dynamic_cast<YaraPreview*>(m_pane->GetCurrentPreview()), nullptr);
    EXPECT_EQ(m_pane->GetTitle()->GetLabel(), "Shown rule");

    auto record = std::make_shared<zefra::AnomalyRecord>();
    record->level = 2;
    record->name = L"odd thing";
    record->category = L"layout";
    record->locations = {{0x1010, 4}};
    const zefra::AnomalyInstance anomaly(0x1010, 4, record);
    m_pane->PreviewNote(m_analysis, nullptr, &anomaly, 0x1010);
    ASSERT_NE(dynamic_cast<AnomalyPreview*>(m_pane->GetCurrentPreview()), nullptr);
    EXPECT_EQ(Row("name"), "odd thing");
    EXPECT_EQ(Row("type"), "warning");
    m_pane->SetPreview(nullptr, "", "");
    m_pane->PreviewAnomaly(m_analysis, nullptr, record);
    ASSERT_NE(dynamic_cast<AnomalyPreview*>(m_pane->GetCurrentPreview()), nullptr);
    EXPECT_EQ(m_pane->GetTitle()->GetLabel(), "odd thing");
    EXPECT_EQ(m_pane->GetSubtitle()->GetLabel(), "layout");

    const zefra::FormatElement header(0x1100, 8, L"a header");
    m_pane->PreviewNote(m_analysis, nullptr, &header, 0x1100);
    ASSERT_NE(dynamic_cast<RangePreview*>(m_pane->GetCurrentPreview()), nullptr);
    EXPECT_EQ(Row("start"), Ppa(0x1100, true));
    EXPECT_EQ(Row("end"), Ppa(0x1107, true));
    m_pane->PreviewRange(m_analysis, 0x1000, 0x10);
    EXPECT_EQ(m_pane->GetTitle()->GetLabel(), "Histogram");
    EXPECT_EQ(m_pane->GetSubtitle()->GetLabel(), " [" + Ppa(0x1000) + " -- " + Ppa(0x100f) + "]");
    EXPECT_EQ(Row("end"), Ppa(0x100f, true));
    // An empty range does not end before it starts.
    m_pane->PreviewRange(m_analysis, 0x1000, 0);
    EXPECT_EQ(m_pane->GetSubtitle()->GetLabel(), " [" + Ppa(0x1000) + " -- " + Ppa(0x1000) + "]");
}

// A capa note shows the first rule that matched there; an evaluation handed
// by name shows under its rule's name.
TEST_F(PreviewDispatchTest, CapaNotesShowTheirFirstRule)
{
    auto analysis = AnalysisBuilder(std::vector<std::uint8_t>(0x100, 0x90), L"capa.bin")
                        .CapaMatches({{0x10, {"first rule", "second rule"}}})
                        .Build(GetTestApp().GetAnalysisEnvironment());
    auto capa = analysis->GetAnnotation<zefra::CapaScan>();
    ASSERT_NE(capa, nullptr);
    auto it = capa->find(0x10);
    ASSERT_FALSE(it.AtEnd());
    const auto* note = static_cast<const zefra::CapaNote*>(it.Get());
    m_pane->PreviewNote(analysis, capa, note, 0x10);
    ASSERT_NE(dynamic_cast<CapaPreview*>(m_pane->GetCurrentPreview()), nullptr);
    EXPECT_EQ(Row("rname"), "first rule");
    m_pane->PreviewCapaRule(analysis, capa, *note->entries[1]);
    EXPECT_EQ(m_pane->GetTitle()->GetLabel(), "second rule");
    EXPECT_EQ(Row("rname"), "second rule");
    // Without the capa annotation nothing is chosen.
    m_pane->PreviewNote(analysis, nullptr, note, 0x10);
    EXPECT_EQ(m_pane->GetCurrentPreview(), nullptr);
}

} // namespace

} // namespace previewdispatch_test
