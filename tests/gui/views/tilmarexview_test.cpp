// The similarity-hit view: its three lists, the switches and the search box
// as the user works them (the lists and the export follow both), the CSV
// export (level texts, confidence, both addresses, the identification
// escaped), copy from each list and from the text pane, going to a hit,
// the transform of the selected hits, "Fuzzy matching" and the refill on
// each 'TLMX' event.
#include "engine/core/analysis.h"
#include "engine/core/mapping.h"
#include "engine/lookup/lookup.h"
#include "gui/views/tilmarexview.h"
#include "tests/gui/views/listviews.h"
#include "tests/gui/views/lookupviews.h"
#include "tests/support/analysisbuilder.h"
#include "tests/support/clipboard.h"
#include "tests/support/settingguard.h"
#include "tests/support/statuslog.h"
#include "tests/support/userinput.h"

#include <gtest/gtest.h>
#include <wx/checkbox.h>
#include <wx/filedlg.h>
#include <wx/frame.h>
#include <wx/notebook.h>
#include <wx/sizer.h>
#include <wx/srchctrl.h>
#include <wx/textctrl.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

namespace tilmarexview_test {

namespace {

namespace fs = std::filesystem;
using listtest::RecordingPanel;
using testsupport::SettingGuard;
using zefra::Region;

const char* const kKeys[] = {"GUI/Tilmarex/ShowClean", "GUI/Tilmarex/ShowUnknown", "GUI/Tilmarex/ShowLibrary",
                             "GUI/Tilmarex/FuzzyMatching", "LastCwd"};
constexpr const char* kHeader = "Type,Address (VA),Address (EA),Level,Confidence,Identification\n";

// Hits placed by hand, as a lookup would leave them.
class GivenTilmarex : public zefra::Tilmarex
{
public:
    using Tilmarex::Tilmarex;
    GivenTilmarex& Hit(zefra::Address at, std::int32_t kind, zefra::Address item, std::wstring label,
                       std::wstring identification, std::uint8_t level, float score)
    {
        m_elements.emplace(at, zefra::TilmarexMatch(at, 0x10, static_cast<zefra::TilmarexKind>(kind), item,
                                                    std::move(label), std::move(identification),
                                                    static_cast<zefra::SimilarityLevel>(level), score));
        return *this;
    }
    GivenTilmarex& Family(const std::string& name, float score)
    {
        m_families[name] = score;
        return *this;
    }
};

testsupport::FunctionSpec Function(zefra::Address start, std::wstring name)
{
    testsupport::FunctionSpec spec;
    spec.start = start;
    spec.size = 0x40;
    spec.name = std::move(name);
    return spec;
}

using lookuptest::ReadFile;

// The hits of the fixture, one line each as the export writes them (the
// region maps 0x1000 to the virtual address 0x401000).
const char* const kLineA = "function,4198400,4096,MALICIOUS,0.500000,\"Family, \"\"X\"\"\"\n";
const char* const kLineB = "function,4198464,4160,LIBRARY,1.000000,zlib\n";
const char* const kLineC = "function,4198528,4224,CLEAN,0.250000,msvcrt\n";
const char* const kLineD = "string,4198656,4352,UNKNOWN,0.750000,C2 host\n";
const char* const kLineE = "string,4198784,4480,MALICIOUS,0.125000,\"'=calc\"\n";

class TilmarexViewTest : public lookuptest::LookupViewTest<TilmarexView, RecordingPanel>
{
protected:
    void SetUp() override
    {
        for (const char* key : kKeys)
            m_guards.push_back(std::make_unique<SettingGuard>(GetTestApp().GetCache(), key));
        for (const char* key : kKeys)
            GetTestApp().GetCache()->DeleteEntry(key);
        zefra::String text(0x1100, 14, zefra::String::SCAN, zefra::String::ASCII, L"beacon.example");
        MakeWindow("similarity", wxSize(1400, 600),
                   testsupport::AnalysisBuilder(std::vector<std::uint8_t>(0x200, 0))
                       .Mapping(0x400000, {Region(0x1000, 0x200, 0, 0x200, 0x401000, true, L".text",
                                                  Region::READABLE | Region::EXECUTABLE | Region::CODE)})
                       .Functions({Function(0x1000, L"decrypt_config"), Function(0x1040, L"inflate_block")})
                       .Strings({text})
                       .Build(GetTestApp().GetAnalysisEnvironment()));
    }

    void TearDown() override
    {
        LookupViewTest::TearDown();
        m_guards.clear();
    }

    // A: a function hit whose label is not its function's name; B: a library
    // function; C: a clean hit outside any function; D: a string hit; E: a
    // hit of another kind, malicious.
    void PublishHits()
    {
        auto hits = std::make_shared<GivenTilmarex>(*m_analysis);
        hits->Hit(0x1000, 0, 0x1000, L"sub_1000", L"Family, \"X\"", 7, 0.5f)
            .Hit(0x1040, 0, 0x1040, L"inflate", L"zlib", 2, 1.0f)
            .Hit(0x1080, 0, 0x1080, L"clean_fn", L"msvcrt", 0, 0.25f)
            .Hit(0x1100, 1, 0x1100, L"str_1100", L"C2 host", 1, 0.75f)
            .Hit(0x1180, 5, 0x1180, L"other", L"=calc", 200, 0.125f)
            .Family("Familia", 87.5f);
        m_analysis->Annotate(hits, false);
        guitest::WaitFor([&] { return m_view->GetList(TilmarexView::LIST_ALL)->GetRowCount() == 5; },
                         std::chrono::seconds(5));
        guitest::Flush();
    }

    std::string Export() { return LookupViewTest::Export("tilmarex", kHeader); }

    std::vector<wxString> Column(int list, unsigned column) const
    {
        VirtualList* ctrl = m_view->GetList(list);
        std::vector<wxString> out;
        for (std::size_t row = 0; row < ctrl->GetRowCount(); ++row)
            out.push_back(ctrl->GetSource()->GetCellText(row, column));
        return out;
    }

    void ClickBox(int id)
    {
        auto* box = wxDynamicCast(m_view->FindWindow(id), wxCheckBox);
        ASSERT_NE(box, nullptr);
        m_input.Click(box, wxPoint(8, box->GetSize().y / 2));
        guitest::Flush();
    }

    void TypeSearch(const wxString& text)
    {
        ASSERT_TRUE(m_input.Focus(m_view->GetSearch()));
        m_view->GetSearch()->SelectAll();
        if (text.empty())
            m_input.Key(WXK_DELETE);
        else
            m_input.Type(text);
        guitest::Flush();
    }

    // Shows the list's page and clicks its row.
    void ClickRow(int list, int row)
    {
        VirtualList* ctrl = m_view->GetList(list);
        auto* notebook = wxDynamicCast(ctrl->GetParent(), wxNotebook);
        ASSERT_NE(notebook, nullptr);
        // The tab of the page, found along the tab strip.
        for (int x = 2; x < notebook->GetSize().x && notebook->GetSelection() != list; x += 6)
            if (notebook->HitTest(wxPoint(x, 10)) == list) {
                m_input.Click(notebook, wxPoint(x + 6, 10));
                break;
            }
        ASSERT_EQ(notebook->GetSelection(), list);
        ctrl->EnsureVisible(row);
        guitest::Flush();
        const wxRect rect = ctrl->GetRowRect(row, 1);
        ASSERT_FALSE(rect.IsEmpty());
        m_input.Click(ctrl, rect.GetPosition() + wxPoint(rect.width / 2, rect.height / 2));
    }

    std::vector<std::unique_ptr<SettingGuard>> m_guards;
};

// Every hit in address order: "function," for kind 0, "string," for any
// other; the virtual and effective addresses in plain decimal; the level
// text (any level beyond 2 is malicious); six decimals of confidence; the
// identification escaped. Without hits: the header alone.
TEST_F(TilmarexViewTest, ExportWritesEveryHitOnItsLine)
{
    Open();
    EXPECT_EQ(Export(), "");
    PublishHits();
    EXPECT_EQ(Export(), std::string(kLineA) + kLineB + kLineC + kLineD + kLineE);
}

// The lists split the hits by kind (the list of every hit holds them all),
// and each switch, clicked, leaves its level out of the lists and the
// export and is kept in cache.ini; malicious hits always stay.
TEST_F(TilmarexViewTest, SwitchesLeaveTheirLevelOut)
{
    Open();
    PublishHits();
    EXPECT_EQ(Column(TilmarexView::LIST_FUNCTIONS, 0), (std::vector<wxString>{"sub_1000", "inflate", "clean_fn"}));
    EXPECT_EQ(Column(TilmarexView::LIST_STRINGS, 0), std::vector<wxString>{"str_1100"});
    EXPECT_EQ(Column(TilmarexView::LIST_ALL, 0),
              (std::vector<wxString>{"function", "function", "function", "string", "string"}));
    EXPECT_EQ(Column(TilmarexView::LIST_ALL, 3),
              (std::vector<wxString>{"Family, \"X\"", "zlib", "msvcrt", "C2 host", "=calc"}));
    EXPECT_EQ(Column(TilmarexView::LIST_FUNCTIONS, 1), (std::vector<wxString>{"0x401000", "0x401040", "0x401080"}));

    struct Case
    {
        int id;
        const char* key;
        std::string kept;
        std::vector<wxString> functions;
    };
    const std::vector<Case> cases = {
        {TilmarexView::ID_SHOW_CLEAN, "GUI/Tilmarex/ShowClean", std::string(kLineA) + kLineB + kLineD + kLineE,
         {"sub_1000", "inflate"}},
        {TilmarexView::ID_SHOW_UNKNOWN, "GUI/Tilmarex/ShowUnknown", std::string(kLineA) + kLineB + kLineE,
         {"sub_1000", "inflate"}},
        {TilmarexView::ID_SHOW_LIBRARY, "GUI/Tilmarex/ShowLibrary", std::string(kLineA) + kLineE, {"sub_1000"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        ClickBox(c.id);
        bool stored = true;
        EXPECT_TRUE(GetTestApp().GetCache()->Read(c.key, &stored));
        EXPECT_FALSE(stored);
        EXPECT_EQ(Export(), c.kept);
        EXPECT_EQ(Column(TilmarexView::LIST_FUNCTIONS, 0), c.functions);
    }
    EXPECT_TRUE(Column(TilmarexView::LIST_STRINGS, 0).empty());
    EXPECT_EQ(Column(TilmarexView::LIST_ALL, 3), (std::vector<wxString>{"Family, \"X\"", "=calc"}));
}

// The search text, typed, finds a hit by its label, by the name of the
// function holding a function hit, or by the text of a string hit, whatever
// the case; never by its identification.
TEST_F(TilmarexViewTest, SearchFindsLabelsFunctionNamesAndStringTexts)
{
    Open();
    PublishHits();
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"DECRYPT", kLineA},      // the function at the hit's item start
        {"inflate", kLineB},      // label and function name alike
        {"Beacon.Ex", kLineD},    // the string's text
        {"str_11", kLineD},       // the string hit's label
        {"other", kLineE},        // a hit of another kind, by its label
        {"calc", ""},             // identifications are not searched
        {"", std::string(kLineA) + kLineB + kLineC + kLineD + kLineE},
    };
    for (const auto& [search, lines] : cases) {
        SCOPED_TRACE(search);
        TypeSearch(search);
        EXPECT_EQ(Export(), lines);
    }
    TypeSearch("decrypt");
    EXPECT_EQ(Column(TilmarexView::LIST_FUNCTIONS, 0), std::vector<wxString>{"sub_1000"});
    EXPECT_TRUE(Column(TilmarexView::LIST_STRINGS, 0).empty());
}

// Copy takes the first column of the function and string lists and the
// fourth (the identification) of the list of every hit, one row a line,
// and reports the characters copied; with the text pane focused, its
// selection. Select all and the transform act on the list last used.
TEST_F(TilmarexViewTest, CopyTakesTheCurrentListsColumn)
{
    Open();
    PublishHits();
    // No row selected: nothing copied, nothing said, nothing transformed.
    testsupport::ClearClipboard();
    {
        StatusLog log;
        EXPECT_TRUE(m_view->Copy());
        EXPECT_TRUE(log.messages.empty());
        EXPECT_TRUE(m_view->Transform());
    }
    EXPECT_EQ(testsupport::ReadClipboard().text, "(before)");
    EXPECT_TRUE(m_panel->requests.empty());

    ClickRow(TilmarexView::LIST_ALL, 0);
    ASSERT_TRUE(m_input.Focus(m_view->GetList(TilmarexView::LIST_ALL)));
    m_input.Key(WXK_DOWN, wxMOD_SHIFT);
    ASSERT_EQ(m_view->GetCurrentList(), m_view->GetList(TilmarexView::LIST_ALL));
    {
        StatusLog log;
        EXPECT_TRUE(m_view->Copy());
        ASSERT_FALSE(log.messages.empty());
        EXPECT_EQ(log.messages.back(), "16 bytes copied");
    }
    EXPECT_EQ(testsupport::ReadClipboard().text, "Family, \"X\"\nzlib");
    // The pane shows the families and the hit selected.
    EXPECT_NE(m_view->GetDetails()->GetValue().Find("Familia"), wxNOT_FOUND);

    ClickRow(TilmarexView::LIST_FUNCTIONS, 1);
    EXPECT_TRUE(m_view->SelectAll());
    EXPECT_EQ(m_view->GetList(TilmarexView::LIST_FUNCTIONS)->GetSelectedCount(), 3u);
    EXPECT_TRUE(m_view->Copy());
    EXPECT_EQ(testsupport::ReadClipboard().text, "sub_1000\ninflate\nclean_fn");
    EXPECT_TRUE(m_view->Transform());
    EXPECT_EQ(m_panel->requests, (std::vector<std::string>{"decode", "decode", "decode"}));

    // The text pane, focused with a selection, gives its own text.
    wxTextCtrl* pane = m_view->GetDetails();
    ASSERT_TRUE(m_input.Focus(pane));
    const wxString value = pane->GetValue();
    const long at = value.Find("Familia");
    ASSERT_NE(at, wxNOT_FOUND);
    pane->SetSelection(at, at + 7);
    {
        StatusLog log;
        EXPECT_TRUE(m_view->Copy());
        ASSERT_FALSE(log.messages.empty());
        EXPECT_EQ(log.messages.back(), "7 bytes copied");
    }
    EXPECT_EQ(testsupport::ReadClipboard().text, "Familia");
}

// A click on a column's header orders its list by it, a second click the
// other way round: confidences as numbers, texts whatever their case; the
// selected hit stays selected, and a refill keeps the order.
TEST_F(TilmarexViewTest, HeaderClickSortsAndKeepsTheSelection)
{
    Open();
    PublishHits();
    ClickRow(TilmarexView::LIST_ALL, 0); // sub_1000's hit, "Family, \"X\""
    VirtualList* list = m_view->GetList(TilmarexView::LIST_ALL);
    const auto clickHeader = [&](unsigned column) {
        int x = 0;
        for (unsigned i = 0; i < column; ++i)
            x += list->GetColumn(i).width;
        wxWindow* header = list->GetHeader();
        m_input.Click(header, wxPoint(x + list->GetColumn(column).width / 2, header->GetSize().y / 2));
        guitest::Flush();
    };
    clickHeader(4);
    EXPECT_EQ(Column(TilmarexView::LIST_ALL, 4),
              (std::vector<wxString>{"0.125", "0.250", "0.500", "0.750", "1.000"}));
    EXPECT_EQ(list->GetSelectedRows(), std::vector<std::size_t>{2});
    clickHeader(4);
    EXPECT_EQ(Column(TilmarexView::LIST_ALL, 4),
              (std::vector<wxString>{"1.000", "0.750", "0.500", "0.250", "0.125"}));
    EXPECT_EQ(list->GetSelectedRows(), std::vector<std::size_t>{2});
    EXPECT_TRUE(m_view->Copy());
    EXPECT_EQ(testsupport::ReadClipboard().text, "Family, \"X\"");

    clickHeader(3);
    EXPECT_EQ(Column(TilmarexView::LIST_ALL, 3),
              (std::vector<wxString>{"=calc", "C2 host", "Family, \"X\"", "msvcrt", "zlib"}));
    // New hits arrive in the order chosen.
    TypeSearch("_1");
    EXPECT_EQ(Column(TilmarexView::LIST_ALL, 3), (std::vector<wxString>{"C2 host", "Family, \"X\""}));
}

// A double click on a hit shows its address in the view that suits it.
TEST_F(TilmarexViewTest, DoubleClickGoesToTheHit)
{
    Open();
    PublishHits();
    ClickRow(TilmarexView::LIST_STRINGS, 0);
    VirtualList* list = m_view->GetList(TilmarexView::LIST_STRINGS);
    const wxRect rect = list->GetRowRect(0, 1);
    m_panel->requests.clear();
    m_input.DoubleClick(list, rect.GetPosition() + wxPoint(rect.width / 2, rect.height / 2));
    guitest::Flush();
    ASSERT_FALSE(m_panel->requests.empty());
    EXPECT_EQ(m_panel->requests.back(), "view 22 recorded");
    EXPECT_EQ(m_panel->lastAddress, 0x1100u);
}

// "Fuzzy matching", clicked, is what the next lookup asks for, and a later
// view starts with it.
TEST_F(TilmarexViewTest, FuzzyMatchingIsKept)
{
    Open();
    EXPECT_FALSE(m_view->IsFuzzyMatching());
    ClickBox(TilmarexView::ID_FUZZY);
    EXPECT_TRUE(m_view->IsFuzzyMatching());
    bool stored = false;
    EXPECT_TRUE(GetTestApp().GetCache()->Read("GUI/Tilmarex/FuzzyMatching", &stored));
    EXPECT_TRUE(stored);
    auto* later = new TilmarexView(m_panel, m_frame);
    EXPECT_TRUE(later->IsFuzzyMatching());
    later->Destroy();
}

// The export dialog: its title, file name and starting folder.
TEST_F(TilmarexViewTest, ExportAsksWhereToSave)
{
    Open();
    PublishHits();
    const fs::path folder = fs::temp_directory_path() / ("quorix-tlmx-" + std::to_string(::getpid()));
    fs::create_directories(folder);
    GetTestApp().GetCache()->Write("LastCwd", wxString::FromUTF8(folder.string()));
    const fs::path path = folder / "hits.csv";
    wxString title, name, directory;
    {
        guitest::FileDialogAnswer answer(m_input, wxString::FromUTF8(path.string()), [&](wxFileDialog* chooser) {
            title = chooser->GetMessage();
            name = chooser->GetFilename();
            directory = chooser->GetDirectory();
        });
        EXPECT_TRUE(m_view->Export());
        guitest::WaitFor([&] { return fs::exists(path); }, std::chrono::seconds(10));
        guitest::Flush();
    }
    EXPECT_EQ(title, "Save tilmarex hits as");
    EXPECT_EQ(name, "tilmarex.csv");
    EXPECT_EQ(directory, wxString::FromUTF8(folder.string()));
    EXPECT_EQ(ReadFile(path), std::string(kHeader) + kLineA + kLineB + kLineC + kLineD + kLineE);
    fs::remove_all(folder);
}

} // namespace

} // namespace tilmarexview_test
