// The strings list: filters by kind, score, similarity verdict and text
// typed by the user; the String column's glyphs and cut; sorting by the
// column headers; copy, decode, menus and previews of the selection; the
// Danger colours and messages; the CSV export read back by Python.
#include "engine/core/analysis.h"
#include "engine/core/components.h"
#include "engine/data/components.h"
#include "engine/signatures/signatures.h"
#include "gui/app/events.h"
#include "gui/previews/preview.h"
#include "gui/toolkit/theme.h"
#include "gui/views/listexport.h"
#include "gui/views/stringview.h"
#include "gui/window/disasmwin.h"
#include "gui/previews/datapreview.h"

#include <wx/propgrid/propgrid.h>
#include "gui/window/previewpanel.h"
#include "tests/gui/views/listviews.h"
#include "tests/support/analysisbuilder.h"
#include "tests/support/statuslog.h"

#include <wx/bmpbuttn.h>
#include <wx/checkbox.h>
#include <wx/filedlg.h>
#include <wx/clipbrd.h>
#include <wx/spinctrl.h>
#include <wx/srchctrl.h>
#include <wx/stattext.h>

#include <algorithm>
#include <fstream>
#include <numeric>
#include <set>

namespace stringview_test {

namespace {

using listtest::RecordingPanel;
using listtest::SettingGuard;
using zefra::String;

struct StringSpec
{
    zefra::Address start;
    std::wstring text;
    std::uint8_t kind = String::SCAN;
    std::uint8_t score = 100;
    std::uint32_t xrefs = 0;
    std::string tag;
    std::uint8_t codec = String::ASCII;
};

String MakeString(const StringSpec& spec)
{
    String s(spec.start, spec.text.size() ? spec.text.size() : 1, spec.kind, spec.codec, spec.text);
    s.score = spec.score;
    s.xrefCount = spec.xrefs;
    if (!spec.tag.empty())
        s.SetTag(spec.tag);
    return s;
}

void PublishStrings(zefra::Analysis& analysis, const std::vector<StringSpec>& specs)
{
    std::vector<String> strings;
    for (const StringSpec& spec : specs)
        strings.push_back(MakeString(spec));
    analysis.Annotate(zefra::Strings::FromList(std::move(strings)), false);
}

// Similarity-service verdicts placed by hand.
class FakeTilmarex : public zefra::Tilmarex
{
public:
    using Tilmarex::Tilmarex;
    FakeTilmarex& Add(zefra::Address start, std::uint64_t size, std::uint8_t level, std::wstring text)
    {
        m_elements.emplace(start, zefra::TilmarexMatch(start, size, zefra::TilmarexKind::String, start, L"",
                                                       std::move(text), static_cast<zefra::SimilarityLevel>(level),
                                                       1.0f));
        return *this;
    }
};

// Yara matches placed by hand, with rules of their own.
class FakeSignatures : public zefra::Signatures
{
public:
    using Signatures::Signatures;
    FakeSignatures& Add(zefra::Address start, std::uint64_t size, const std::string& name, bool matched,
                        zefra::ScanRule::ScanRuleCategory level, std::wstring description)
    {
        auto rule = std::make_shared<zefra::ScanRule>();
        rule->name = name;
        rule->matched = matched;
        rule->level = level;
        rule->description = std::move(description);
        m_elements.emplace(start, zefra::PatternMatch(start, size, rule));
        return *this;
    }
};

class StringViewTest : public testing::Test
{
protected:
    void SetUp() override
    {
        m_frame = new wxFrame(nullptr, wxID_ANY, "strings", wxDefaultPosition, wxSize(1400, 600));
        m_frame->SetSizer(new wxBoxSizer(wxVERTICAL));
        m_frame->Show();
        for (const char* key : {"GUI/Strings/ShowCleanLib", "GUI/Strings/ShowScan", "GUI/Strings/ShowMeta",
                                "GUI/Strings/ShowUser", "GUI/Strings/ShowDyn", "GUI/Strings/MinScore", "LastCwd"})
            m_guards.push_back(std::make_unique<SettingGuard>(GetTestApp().GetCache(), key));
        m_guards.push_back(std::make_unique<SettingGuard>(GetTestApp().GetConfig(), "GUI/Charset"));
    }

    void TearDown() override
    {
        m_frame->Destroy();
        guitest::Flush();
        m_guards.clear();
    }

    // A view of an analysis of `size` bytes holding the strings, mapped by
    // `regions` when there are any.
    StringView* NewView(const std::vector<StringSpec>& strings, std::size_t size = 0x10000,
                        std::vector<zefra::Region> regions = {})
    {
        testsupport::AnalysisBuilder builder(std::vector<std::uint8_t>(size, 0));
        if (!regions.empty())
            builder.Mapping(0x400000, std::move(regions));
        m_analysis = builder.Build(GetTestApp().GetAnalysisEnvironment());
        m_panel = new RecordingPanel(m_analysis, m_frame);
        m_panel->Hide();
        m_view = new StringView(m_panel, m_frame);
        m_frame->GetSizer()->Add(m_view, 1, wxEXPAND);
        m_frame->Layout();
        PublishStrings(*m_analysis, strings);
        guitest::Flush();
        EXPECT_NE(m_view->GetModel(), nullptr);
        return m_view;
    }

    // The String cells of the rows in display order.
    std::vector<wxString> Texts() const
    {
        std::vector<wxString> out;
        StringModel* model = m_view->GetModel();
        if (!model)
            return out;
        for (std::size_t row = 0; row < model->GetRowCount(); ++row)
            out.push_back(model->GetCellText(row, StringModel::COL_STRING));
        return out;
    }

    // A click on a check box of the bar, as the user makes it.
    void ClickBox(int id)
    {
        wxCheckBox* box = m_view->GetBox(id);
        guitest::UserInput input;
        input.Click(box, wxPoint(8, box->GetSize().y / 2));
    }

    // Text typed into the search box (after selecting what it held).
    void TypeSearch(const wxString& text)
    {
        guitest::UserInput input;
        ASSERT_TRUE(input.Focus(m_view->GetSearch()));
        m_view->GetSearch()->SelectAll();
        if (text.empty())
            input.Key(WXK_DELETE);
        else
            input.Type(text);
        guitest::Flush();
    }

    // A click on a row's String cell, where the list draws it (right: the
    // menu's button).
    void ClickRow(std::size_t row, int button = wxMOUSE_BTN_LEFT)
    {
        VirtualList* list = m_view->GetList();
        const wxRect rect = list->GetRowRect(row);
        ASSERT_FALSE(rect.IsEmpty()) << row;
        guitest::UserInput input;
        input.Click(list, wxPoint(rect.GetLeft() + 20, rect.GetTop() + rect.GetHeight() / 2), button);
    }

    void TypeMinScore(int value)
    {
        guitest::UserInput input;
        wxSpinCtrl* spin = m_view->GetMinScore();
        ASSERT_TRUE(input.Focus(spin));
        input.Key('A', wxMOD_CONTROL);
        input.Type(wxString::Format("%d", value));
        input.Key(WXK_TAB);
        guitest::Flush();
    }

    // Selects rows with the keyboard: the first row, then `extra` more below.
    void SelectFirstRows(unsigned extra)
    {
        guitest::UserInput input;
        VirtualList* list = m_view->GetList();
        ASSERT_TRUE(input.Focus(list));
        list->UnselectAll();
        // A click on the first row, where the control says it is drawn.
        ClickRow(0);
        for (unsigned i = 0; i < extra; ++i)
            input.Key(WXK_DOWN, wxMOD_SHIFT);
        guitest::Flush();
    }

    wxFrame* m_frame = nullptr;
    std::shared_ptr<zefra::Analysis> m_analysis;
    RecordingPanel* m_panel = nullptr;
    StringView* m_view = nullptr;
    std::vector<std::unique_ptr<SettingGuard>> m_guards;
};

const std::vector<StringSpec> kMixed = {
    {0x100, L"top scan", String::SCAN, 255, 3, "URL"},
    {0x200, L"second top", String::METADATA, 255},
    {0x300, L"user string", String::USER, 200},
    {0x400, L"built string", String::DYNAMIC, 150},
    {0x500, L"\u041F\u0440\u0438\u0432\u0435\u0442 \u043C\u0438\u0440", String::SCAN, 120, 0, "", String::UTF8},
    {0x600, L"in library code", String::SCAN, 100},
    {0x700, L"in clean code", String::SCAN, 90},
    {0x800, L"low", String::SCAN, 10},
};

// The filters as the user sets them: kind boxes, minimum score, search text
// (any script, any case, the tag too) and the similarity verdict, with the
// count label of what is listed.
TEST_F(StringViewTest, FiltersFollowTheBarsControls)
{
    NewView(kMixed);
    StringModel* model = m_view->GetModel();
    ASSERT_TRUE(model);
    EXPECT_TRUE(model->SharesList());
    EXPECT_EQ(model->GetRowCount(), kMixed.size());
    EXPECT_EQ(m_view->GetCountLabel()->GetLabel(),
              wxString::Format("8 strings found (%zu bytes / %.2f%% of file)",
                               std::size_t(m_analysis->GetAnnotation<zefra::Strings>()->GetTotalSize()),
                               100.0 * double(m_analysis->GetAnnotation<zefra::Strings>()->GetTotalSize()) / 0x10000));

    struct Case
    {
        const char* what;
        std::function<void()> act;
        std::set<std::wstring> expected;
    };
    const std::set<std::wstring> all = {L"top scan", L"second top", L"user string", L"built string",
                                        L"\u041F\u0440\u0438\u0432\u0435\u0442 \u043C\u0438\u0440",
                                        L"in library code", L"in clean code", L"low"};
    auto without = [&](std::initializer_list<const wchar_t*> gone) {
        std::set<std::wstring> out = all;
        for (const wchar_t* g : gone)
            out.erase(g);
        return out;
    };
    const Case cases[] = {
        {"SCAN off", [&] { ClickBox(StringView::ID_SCAN); },
         {L"second top", L"user string", L"built string"}},
        {"SCAN on, META off", [&] { ClickBox(StringView::ID_SCAN); ClickBox(StringView::ID_META); },
         without({L"second top"})},
        {"USER off too", [&] { ClickBox(StringView::ID_USER); }, without({L"second top", L"user string"})},
        {"DYN off too", [&] { ClickBox(StringView::ID_DYN); },
         without({L"second top", L"user string", L"built string"})},
        {"all on, minimum 255", [&] {
             ClickBox(StringView::ID_META); ClickBox(StringView::ID_USER); ClickBox(StringView::ID_DYN);
             TypeMinScore(255);
         }, {L"top scan", L"second top"}},
        {"minimum 100", [&] { TypeMinScore(100); },
         without({L"in clean code", L"low"})},
        // The X server's keyboard has no Cyrillic keys: the text arrives as
        // a paste would, through the control.
        {"minimum 0, Cyrillic capitals", [&] {
             TypeMinScore(0);
             m_view->GetSearch()->SetValue(L"\u041F\u0420\u0418\u0412\u0415\u0422");
             guitest::Flush();
         },
         {L"\u041F\u0440\u0438\u0432\u0435\u0442 \u043C\u0438\u0440"}},
        {"the tag", [&] { TypeSearch("url"); }, {L"top scan"}},
        {"mixed case", [&] { TypeSearch("IN L"); }, {L"in library code"}},
        {"cleared", [&] { TypeSearch(""); }, all},
    };
    for (const Case& c : cases) {
        c.act();
        std::set<std::wstring> shown;
        for (const wxString& text : Texts())
            shown.insert(text.ToStdWstring());
        EXPECT_EQ(shown, c.expected) << c.what << " [" << m_view->GetSearch()->GetValue() << "]";
        EXPECT_EQ(m_view->GetModel()->GetRowCount(), c.expected.size()) << c.what;
    }
    // The boxes went to the cache.
    bool scan = false;
    EXPECT_TRUE(GetTestApp().GetCache()->Read("GUI/Strings/ShowScan", &scan));
    EXPECT_TRUE(scan);
}

// "CLEAN/LIB" hides strings in clean or library code; a similarity result
// that arrives later hides the strings it classifies at once; ticking the
// box brings them back.
TEST_F(StringViewTest, CleanAndLibraryCodeFollowLaterVerdicts)
{
    NewView(kMixed);
    auto verdicts = std::make_shared<FakeTilmarex>(*m_analysis);
    verdicts->Add(0x600, 0x20, 2, L"libfoo");
    m_analysis->Annotate(verdicts, false);
    guitest::Flush();
    ClickBox(StringView::ID_CLEAN_LIB);
    auto texts = Texts();
    EXPECT_EQ(std::count(texts.begin(), texts.end(), "in library code"), 0);
    EXPECT_EQ(std::count(texts.begin(), texts.end(), "in clean code"), 1);
    EXPECT_FALSE(m_view->GetModel()->SharesList());

    auto later = std::make_shared<FakeTilmarex>(*m_analysis);
    later->Add(0x600, 0x20, 2, L"libfoo").Add(0x700, 0x20, 1, L"clean").Add(0x800, 0x10, 4, L"a family");
    m_analysis->Annotate(later, false);
    guitest::Flush();
    texts = Texts();
    EXPECT_EQ(std::count(texts.begin(), texts.end(), "in clean code"), 0);
    EXPECT_EQ(std::count(texts.begin(), texts.end(), "low"), 1); // level 4 is no verdict of clean code
    EXPECT_EQ(texts.size(), kMixed.size() - 2);

    ClickBox(StringView::ID_CLEAN_LIB);
    EXPECT_EQ(Texts().size(), kMixed.size());
    EXPECT_TRUE(m_view->GetModel()->SharesList());
}

// The String column: line feeds and carriage returns as the charset's
// glyphs, texts cut at 128 characters with "..", and the charset of the
// settings, applied when it changes.
TEST_F(StringViewTest, StringCellsShowGlyphsCutsAndTheCharset)
{
    SettingGuard charset(GetTestApp().GetConfig(), "GUI/Charset");
    GetTestApp().GetConfig()->Write("GUI/Charset", 1L);
    const std::wstring longText(130, L'x');
    NewView({{0x10, L"two\nlines\r", String::SCAN, 200}, {0x100, longText, String::SCAN, 100},
             {0x300, L"bell\x07 caf\u00e9", String::SCAN, 50}});
    const auto texts = Texts();
    ASSERT_EQ(texts.size(), 3u);
    EXPECT_EQ(texts[0], wxString(L"two") + ByteToWcharCustom(10, ASCII_CHARSET_CP437) + L"lines" +
                            ByteToWcharCustom(13, ASCII_CHARSET_CP437));
    EXPECT_EQ(texts[1], wxString(std::wstring(128, L'x') + L".."));
    EXPECT_EQ(texts[2], wxString(L"bell") + ByteToWcharCustom(7, ASCII_CHARSET_CP437) + L" caf\u00e9");

    // "Ascii": the same rows in the new charset.
    GetTestApp().GetConfig()->Write("GUI/Charset", 0L);
    wxCommandEvent changed(EVT_SETTINGS_CHANGED, 0);
    GetTestApp().ProcessEvent(changed);
    guitest::Flush();
    EXPECT_EQ(m_view->GetCharset(), ASCII_CHARSET_ASCII);
    const auto ascii = Texts();
    ASSERT_EQ(ascii.size(), 3u);
    EXPECT_EQ(ascii[0], "two.lines.");
    EXPECT_EQ(ascii[2], "bell. caf.");
}

// Copy of three strings whose first text is empty: the other two on two
// lines, three strings reported.
TEST_F(StringViewTest, CopyJoinsTheSelectedTexts)
{
    const std::vector<StringSpec> specs = {{0x10, L"", String::SCAN, 250}, {0x20, L"alpha", String::SCAN, 240},
                                           {0x30, L"beta\ngamma", String::SCAN, 230}, {0x40, L"rest", String::SCAN, 1}};
    NewView(specs);
    SelectFirstRows(2);
    ASSERT_EQ(m_view->GetSelectedStrings().size(), 3u);
    StatusLog log;
    EXPECT_TRUE(m_view->Copy());
    ASSERT_FALSE(log.messages.empty());
    EXPECT_EQ(log.messages.back(), "3 strings copied");
    wxString copied;
    if (wxTheClipboard->Open()) {
        wxTextDataObject data;
        wxTheClipboard->GetData(data);
        copied = data.GetText();
        wxTheClipboard->Close();
    }
    EXPECT_EQ(copied, "alpha\nbeta\ngamma");

    // Only empty texts: nothing copied, nothing said.
    log.messages.clear();
    StringView::CopyStrings({m_view->GetSelectedStrings().front()}, ASCII_CHARSET_CP437);
    EXPECT_TRUE(log.messages.empty());
}

// One selected string previews its cross-references (or itself), decodes
// and asks for the element's menu; two only clear the status line, decode
// nothing and ask for the several-strings menu; Enter jumps.
TEST_F(StringViewTest, OneOrTwoSelectedStrings)
{
    GetTestApp().EnsureMainWindow();
    PreviewPanel* pane = GetTestApp().GetWindow()->GetPreviewPanel();
    ASSERT_TRUE(pane);
    pane->CreatePreviews();

    NewView({{0x10, L"first", String::SCAN, 250}, {0x20, L"second", String::SCAN, 240}});
    StatusLog log;
    SelectFirstRows(0);
    EXPECT_EQ(pane->GetTitle()->GetLabel(), "first");
    EXPECT_EQ(pane->GetCurrentPreview(), pane->GetPreview<DataPreview>());
    auto* data = dynamic_cast<DataPreview*>(pane->GetCurrentPreview());
    ASSERT_NE(data, nullptr);
    EXPECT_NE(data->GetGrid()->GetPropertyByLabel("Ascii string"), nullptr);

    guitest::UserInput input;
    input.Key(WXK_RETURN);
    EXPECT_EQ(m_panel->requests.back(), "view 22 recorded");
    EXPECT_EQ(m_panel->lastAddress, 0x10u);
    EXPECT_TRUE(m_view->Transform());
    EXPECT_EQ(m_panel->requests.back(), "decode");
    ASSERT_TRUE(m_panel->decoded);
    EXPECT_EQ(m_panel->decoded->GetText(), L"first");
    ClickRow(0, wxMOUSE_BTN_RIGHT);
    ASSERT_FALSE(m_panel->requests.empty());
    EXPECT_EQ(m_panel->requests.back(), "element");
    EXPECT_EQ(m_panel->lastNote, m_panel->decoded);

    // Two: the status line is cleared and the preview stays.
    log.messages.clear();
    m_panel->requests.clear();
    input.Key(WXK_DOWN, wxMOD_SHIFT);
    ASSERT_EQ(m_view->GetSelectedStrings().size(), 2u);
    ASSERT_FALSE(log.messages.empty());
    EXPECT_EQ(log.messages.back(), "");
    EXPECT_EQ(pane->GetTitle()->GetLabel(), "first");
    EXPECT_TRUE(m_view->Transform());
    EXPECT_TRUE(m_panel->requests.empty());
    ClickRow(0, wxMOUSE_BTN_RIGHT); // on a selected row: the selection stays
    ASSERT_EQ(m_view->GetSelectedStrings().size(), 2u);
    ASSERT_FALSE(m_panel->requests.empty());
    ASSERT_EQ(m_panel->requests.back(), "strings");
    ASSERT_EQ(m_panel->lastStrings.size(), 2u);
    EXPECT_EQ(m_panel->lastStrings[1]->GetText(), L"second");

}

// Clicking a column header sorts by its values (numbers as numbers), a
// second click reverses, equal values stay in list order; the selection
// stays on its strings.
TEST_F(StringViewTest, HeadersSortByTypedValues)
{
    NewView({{0x10, L"b", String::SCAN, 200, 9}, {0x20, L"a", String::SCAN, 150, 10}, {0x30, L"c", String::SCAN, 100, 9},
             {0x40, L"B", String::SCAN, 50, 100}});
    StringModel* model = m_view->GetModel();
    auto order = [&] {
        std::wstring out;
        for (std::size_t row = 0; row < model->GetRowCount(); ++row)
            out += model->GetStringAt(row)->GetText();
        return out;
    };
    EXPECT_EQ(order(), L"bacB");
    struct Case
    {
        unsigned column;
        bool ascending;
        const wchar_t* expected;
    };
    const Case cases[] = {
        {StringModel::COL_XREFS, true, L"bcaB"},   // 9, 9, 10, 100: list order among the nines
        {StringModel::COL_XREFS, false, L"Babc"},
        {StringModel::COL_STRING, true, L"Babc"},  // code point order of the shown text
        {StringModel::COL_ADDRESS, false, L"Bcab"},
        {StringModel::COL_SCORE, true, L"Bcab"},
        {StringModel::COL_CHARS, true, L"bacB"},   // all equal: list order
    };
    for (const Case& c : cases) {
        model->Sort(c.column, c.ascending);
        EXPECT_EQ(order(), c.expected) << c.column << (c.ascending ? " ascending" : " descending");
    }

    // A real click on the XRefs header sorts the list shown.
    model->Sort(StringModel::COL_SCORE, false);
    m_view->GetList()->RefreshRows();
    guitest::Flush();
    SelectFirstRows(0); // "b"
    VirtualList* list = m_view->GetList();
    int x = 0;
    for (unsigned i = 0; i < list->GetColumnCount(); ++i) {
        const VirtualListColumn& column = list->GetColumn(i);
        if (column.id == StringModel::COL_XREFS) {
            x += column.width / 2;
            break;
        }
        x += column.width;
    }
    guitest::UserInput input;
    // The header is the top band of the control.
    input.Click(list, list->ScreenToClient(list->GetScreenPosition() + wxPoint(x, 8)));
    ASSERT_TRUE(guitest::WaitFor([&] { return list->GetSortColumn() >= 0; }, std::chrono::seconds(3)));
    EXPECT_EQ(list->GetSortColumn(), int(StringModel::COL_XREFS));
    EXPECT_EQ(order(), list->IsSortAscending() ? L"bcaB" : L"Babc");
    const auto selected = m_view->GetSelectedStrings();
    ASSERT_EQ(selected.size(), 1u);
    EXPECT_EQ(selected.front()->GetText(), L"b");
}

// Enough strings for the filter and the String sort to share their work
// among threads: the rows are those a plain loop over the list keeps, in
// list order, and the String sort is a plain stable sort of the cells shown
// (charset, line-feed glyphs, cuts at 128 characters).
TEST_F(StringViewTest, ManyStringsFilterAndSortAsAPlainPassWould)
{
    auto analysis = testsupport::AnalysisBuilder(std::vector<std::uint8_t>(0x100, 0))
                        .Build(GetTestApp().GetAnalysisEnvironment());
    const std::wstring alphabet = L"ab\x00E9\x00E8\n\x0416.";
    const std::vector<std::wstring> beginnings = {L"", L"_ZN2v88internal", std::wstring(126, L'q'), L"E"};
    std::vector<String> list;
    std::uint32_t seed = 11;
    auto next = [&seed] { return seed = seed * 1103515245u + 12345u, (seed >> 8) & 0xFFFF; };
    for (std::uint32_t i = 0; i < 150000; ++i) {
        std::wstring text = beginnings[next() % beginnings.size()];
        for (std::size_t n = next() % 7; n > 0; --n)
            text += alphabet[next() % alphabet.size()];
        const std::uint8_t kind = i % 5 == 0 ? String::METADATA : String::SCAN;
        String s(0x10 + i % 0x80, std::max<std::size_t>(1, text.size()), kind, String::ASCII, text);
        s.score = static_cast<std::uint8_t>(next() % 256);
        list.push_back(std::move(s));
    }
    const auto strings = zefra::Strings::FromList(std::move(list));
    const auto& all = strings->GetStrings();

    StringFilter filter;
    filter.search = L"\x00C9";  // any case, as the charset shows it
    filter.meta = false;
    filter.minScore = 40;
    // A charset with glyphs maps the characters; the decoded text is read
    // as it is.
    for (AsciiCharset charset : {ASCII_CHARSET_CP1252, ASCII_CHARSET_DECODED}) {
        StringModel filtered(analysis, strings, nullptr, charset, filter);
        const zefra::NoCaseMatcher matcher(filter.search);
        std::vector<const String*> expected;
        for (const auto& s : all)
            if (s->score >= filter.minScore && s->GetKind() != String::METADATA &&
                matcher.In(zefra::TextInCharset(s->GetText(), charset)))
                expected.push_back(s.get());
        ASSERT_GT(expected.size(), 1000u) << "charset " << charset;
        ASSERT_EQ(filtered.GetRowCount(), expected.size()) << "charset " << charset;
        for (std::size_t row = 0; row < expected.size(); ++row)
            ASSERT_EQ(filtered.GetStringAt(row), expected[row]) << "charset " << charset << ", row " << row;
    }

    for (AsciiCharset charset : {ASCII_CHARSET_ASCII, ASCII_CHARSET_CP1252})
        for (bool ascending : {true, false}) {
            StringModel model(analysis, strings, nullptr, charset, StringFilter());
            std::vector<std::wstring> cells;
            for (std::size_t row = 0; row < model.GetRowCount(); ++row)
                cells.push_back(model.GetCellText(row, StringModel::COL_STRING).ToStdWstring());
            std::vector<std::uint32_t> order(cells.size());
            std::iota(order.begin(), order.end(), 0u);
            std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
                return ascending ? cells[a] < cells[b] : cells[b] < cells[a];
            });
            model.Sort(StringModel::COL_STRING, ascending);
            for (std::size_t row = 0; row < order.size(); ++row)
                ASSERT_EQ(model.GetStringAt(row), all[order[row]].get())
                    << "charset " << charset << (ascending ? " ascending" : " descending") << ", row " << row;
        }
}

// The Danger cell takes the most severe of the anomaly at the string's
// start, a flagged Yara match reaching into it and the similarity verdict;
// clicking the string says why, the most severe message last.
TEST_F(StringViewTest, DangerColoursAndMessages)
{
    NewView({{0x100, L"anomalous", String::SCAN, 250}, {0x200, L"matched", String::SCAN, 240},
             {0x300, L"unflagged", String::SCAN, 230}, {0x400, L"plain", String::SCAN, 220},
             {0x500, L"both", String::SCAN, 210}});
    auto anomalies = std::make_shared<zefra::Anomalies>();
    auto record = std::make_shared<zefra::AnomalyRecord>();
    record->level = 2;
    record->name = L"Odd string";
    record->description = L"a string where none belongs";
    record->locations = {{0x100, 4}, {0x500, 4}};
    anomalies->AddRecord(record);
    m_analysis->Annotate(anomalies, false);
    auto signatures = std::make_shared<FakeSignatures>(*m_analysis);
    signatures->Add(0x204, 2, "evil", true, zefra::ScanRule::MALICIOUS, L"bad pattern")
        .Add(0x300, 2, "quiet", false, zefra::ScanRule::MALICIOUS, L"never matched")
        .Add(0x500, 2, "tool", true, zefra::ScanRule::TOOL, L"a tool");
    m_analysis->Annotate(signatures, false);
    guitest::Flush();

    const Theme& theme = GetTestApp().GetTheme();
    StringModel* model = m_view->GetModel();
    struct Case
    {
        const wchar_t* text;
        std::uint8_t level;
        const char* message;
    };
    const Case cases[] = {
        {L"anomalous", 4, "/!\\ Odd string (a string where none belongs)"},
        {L"matched", 5, "Pattern of YARA rule evil (bad pattern)"},
        {L"unflagged", 0, ""},
        {L"plain", 0, ""},
        {L"both", 4, "/!\\ Odd string (a string where none belongs)"}, // the tool rule is level 3
    };
    for (std::size_t row = 0; row < model->GetRowCount(); ++row) {
        const String* s = model->GetStringAt(row);
        const Case& c = cases[row];
        ASSERT_EQ(s->GetText(), c.text);
        wxItemAttr attr;
        EXPECT_EQ(model->GetCellAttr(row, StringModel::COL_DANGER, attr), c.level != 0) << c.text;
        if (c.level) {
            EXPECT_EQ(attr.GetBackgroundColour(), theme.GetLevelBackground(c.level)) << c.text;
        }
        wxItemAttr other;
        EXPECT_FALSE(model->GetCellAttr(row, StringModel::COL_STRING, other));

        StatusLog log;
        ClickRow(row);
        ASSERT_FALSE(log.messages.empty());
        EXPECT_EQ(log.messages.back(), c.message) << c.text;
    }
}

// The export: every string holding the search text whatever the boxes, in
// address order, as Python's csv module reads it back: hostile texts stay
// text (formula characters behind an apostrophe), commas, quotes and line
// breaks survive, non-ASCII text is UTF-8.
TEST_F(StringViewTest, ExportIsSafeAndReadsBack)
{
    const std::vector<StringSpec> specs = {
        {0x10, L"=cmd|'/C calc'!A0", String::SCAN, 200, 2, "PATH"},
        {0x20, L"+SUM(1,2)", String::METADATA, 10},
        {0x30, L"-2+3", String::USER, 20},
        {0x40, L"@import", String::SCAN, 30},
        {0x50, L"say \"hi\", then\nleave\r\n", String::SCAN, 40},
        {0x60, L"caf\u00e9 \u65e5\u672c \u041f\u0440\u0438\u0432\u0435\u0442", String::SCAN, 50, 0, "", String::UTF16},
        {0x70, L"\ttabbed", String::SCAN, 60},
        {0x80, L"plain", String::DYNAMIC, 70},
    };
    NewView(specs);
    ClickBox(StringView::ID_SCAN); // the boxes do not matter to the export
    const auto path = listtest::TempCsv("strings");
    ASSERT_TRUE(m_view->ExportTo(wxString(path.string())));
    std::ifstream raw(path, std::ios::binary);
    std::string header;
    std::getline(raw, header);
    EXPECT_EQ(header + "\n", "String,Address (VA),Address (EA),Danger,Type,Codec,Tag,Chars,Score,Xrefs\n");
    EXPECT_EQ(header.size() + 1, 73u);

    const auto rows = listtest::ReadCsvWithPython(path);
    ASSERT_EQ(rows.size(), specs.size() + 1);
    const wchar_t* kinds[] = {L"SCAN", L"META", L"USER", L"DYN"};
    const wchar_t* codecs[] = {L"Ascii", L"Utf16", L"Utf8", L"-"};
    for (std::size_t i = 0; i < specs.size(); ++i) {
        const auto& row = rows[i + 1];
        const StringSpec& spec = specs[i];
        ASSERT_EQ(row.size(), 10u) << i;
        const bool formula = std::wstring(L"=+-@\t\r").find(spec.text.front()) != std::wstring::npos;
        EXPECT_EQ(row[0], (formula ? L"'" : L"") + spec.text) << i;
        EXPECT_EQ(row[2], std::to_wstring(spec.start));
        EXPECT_EQ(row[4], kinds[spec.kind]);
        EXPECT_EQ(row[5], codecs[spec.codec]);
        EXPECT_EQ(row[6], std::wstring(spec.tag.begin(), spec.tag.end()));
        EXPECT_EQ(row[7], std::to_wstring(spec.text.size()));
        EXPECT_EQ(row[8], std::to_wstring(spec.score));
        EXPECT_EQ(row[9], std::to_wstring(spec.xrefs));
    }

    // The search text selects, in the text or the tag.
    TypeSearch("path");
    ASSERT_TRUE(m_view->ExportTo(wxString(path.string())));
    EXPECT_EQ(listtest::ReadCsvWithPython(path).size(), 2u);
    std::filesystem::remove(path);
}

// The export as the user makes it, through the bar's button and the save
// dialog: a string in a region mapped to virtual addresses gets its address,
// one in a region that has none gets an empty cell, never the no-address
// marker, which a reader would take for an address.
TEST_F(StringViewTest, TheExportButtonLeavesTheAddressOfAnUnmappedStringEmpty)
{
    NewView({{0x10, L"mapped text"}, {0x110, L"overlay text"}}, 0x200,
            {zefra::Region(0, 0x100, 0, 0x100, 0x401000, true, L"text"),
             zefra::Region(0x100, 0x100, 0x100, 0x100, 0, false, L"overlay")});
    const auto path = listtest::TempCsv("strings-button");
    std::filesystem::remove(path);
    guitest::UserInput input;
    wxString title;
    {
        guitest::FileDialogAnswer answer(input, wxString::FromUTF8(path.string()),
                                         [&](wxFileDialog* chooser) { title = chooser->GetMessage(); });
        wxBitmapButton* button = m_view->GetExportButton();
        input.Click(button, wxPoint(button->GetSize().x / 2, button->GetSize().y / 2));
        guitest::WaitFor([&] { return std::filesystem::exists(path); }, std::chrono::seconds(5));
        guitest::Flush();
    }
    EXPECT_EQ(title, "Save strings as");
    ASSERT_TRUE(std::filesystem::exists(path));
    const auto rows = listtest::ReadCsvWithPython(path);
    ASSERT_EQ(rows.size(), 3u);
    ASSERT_EQ(rows[1].size(), 10u);
    ASSERT_EQ(rows[2].size(), 10u);
    EXPECT_EQ(rows[1][0], L"mapped text");
    EXPECT_EQ(rows[1][1], std::to_wstring(0x401010));
    EXPECT_EQ(rows[1][2], std::to_wstring(0x10));
    EXPECT_EQ(rows[2][0], L"overlay text");
    EXPECT_EQ(rows[2][1], L"") << "no virtual address, no number";
    EXPECT_EQ(rows[2][2], std::to_wstring(0x110));
    std::filesystem::remove(path);
}

// A file that cannot be opened, and one whose writing fails, are told to
// the user; neither passes for an export.
TEST_F(StringViewTest, ExportFailuresAreReported)
{
    NewView(kMixed);
    guitest::ModalAnswerer answerer;
    EXPECT_FALSE(m_view->ExportTo("/nonexistent-folder/strings.csv"));
    ASSERT_EQ(answerer.GetMessages().size(), 1u);
    EXPECT_EQ(answerer.GetMessages()[0].text, "Cannot save current content in file /nonexistent-folder/strings.csv");
    EXPECT_EQ(answerer.GetMessages()[0].title, "Error");
    if (std::filesystem::exists("/dev/full")) {
        EXPECT_FALSE(m_view->ExportTo("/dev/full"));
        ASSERT_EQ(answerer.GetMessages().size(), 2u);
        EXPECT_TRUE(answerer.GetMessages()[1].text.StartsWith("Could not write /dev/full: ")) << answerer.GetMessages()[1].text;
        EXPECT_TRUE(std::filesystem::exists("/dev/full"));
    }
}

// Before the strings are known the list has no model, and the commands
// that need a selection do nothing.
TEST_F(StringViewTest, NoStringsNoRows)
{
    m_analysis = testsupport::AnalysisBuilder(std::vector<std::uint8_t>(0x100, 0)).Build(GetTestApp().GetAnalysisEnvironment());
    m_panel = new RecordingPanel(m_analysis, m_frame);
    m_panel->Hide();
    m_view = new StringView(m_panel, m_frame);
    m_frame->GetSizer()->Add(m_view, 1, wxEXPAND);
    m_frame->Layout();
    guitest::Flush();
    EXPECT_EQ(m_view->GetModel(), nullptr);
    EXPECT_EQ(m_view->GetCountLabel()->GetLabel(), "0 string found");
    EXPECT_TRUE(m_view->Copy());
    EXPECT_TRUE(m_view->Transform());
    EXPECT_TRUE(m_panel->requests.empty());
    PublishStrings(*m_analysis, {{0x10, L"one"}});
    guitest::Flush();
    ASSERT_NE(m_view->GetModel(), nullptr);
}

} // namespace

} // namespace stringview_test
