// The intelligence view: the service rows with their state, icon and colour,
// the level colours of the detections, "Hide unknown" (tree, copy and select
// all, but not the export), copying detections, the CSV export (its header,
// every field escaped, the signature as UTF-8), identifiers that name
// nothing, more services than a byte counts, and the results that follow
// each 'INTL' event, also one whose fetch finds nothing.
#include "engine/core/analysis.h"
#include "engine/core/tag.h"
#include "engine/lookup/lookup.h"
#include "gui/app/events.h"
#include "gui/toolkit/safeopen.h"
#include "gui/toolkit/theme.h"
#include "gui/views/intelview.h"
#include "tests/gui/views/listviews.h"
#include "tests/gui/views/lookupviews.h"
#include "tests/support/analysisbuilder.h"
#include "tests/support/clipboard.h"
#include "tests/support/recordingpanel.h"
#include "tests/support/settingguard.h"
#include "tests/support/statuslog.h"
#include "tests/support/userinput.h"

#include <gtest/gtest.h>
#include <wx/bmpbuttn.h>
#include <wx/checkbox.h>
#include <wx/filedlg.h>
#include <wx/frame.h>
#include <wx/itemattr.h>
#include <wx/sizer.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

namespace intelview_test {

namespace {

namespace fs = std::filesystem;
using Level = zefra::IntelligenceLevel;
using testsupport::SettingGuard;

constexpr const char* kHideUnknownKey = "GUI/Intelligence/HideUnknown";

// Results placed by hand, as the lookup would leave them.
class GivenIntelligence : public zefra::Intelligence
{
public:
    using Intelligence::Intelligence;
    GivenIntelligence& Service(std::string name, std::uint8_t status, std::vector<zefra::Detection> detections = {},
                               std::wstring link = L"", std::wstring error = L"")
    {
        zefra::IntelligenceResult result;
        result.service = name;
        result.status = status;
        result.error = std::move(error);
        result.detections = std::move(detections);
        result.link = std::move(link);
        m_results->results[std::move(name)] = std::move(result);
        return *this;
    }
};

using lookuptest::ReadFile;

class IntelViewTest : public lookuptest::LookupViewTest<IntelView>
{
protected:
    IntelViewTest()
        : m_hide(GetTestApp().GetCache(), kHideUnknownKey)
        , m_lastCwd(GetTestApp().GetCache(), "LastCwd")
    {
    }

    void SetUp() override
    {
        GetTestApp().GetCache()->Write(kHideUnknownKey, false);
        MakeWindow("intelligence", wxSize(1200, 600),
                   testsupport::AnalysisBuilder(std::vector<std::uint8_t>(256, 0))
                       .Build(GetTestApp().GetAnalysisEnvironment()));
    }

    // Publishes the results as the lookup does; the view follows the event.
    void Publish(const std::shared_ptr<GivenIntelligence>& intelligence)
    {
        m_analysis->Annotate(intelligence, false);
        guitest::WaitFor([&] { return m_view->GetIntelligence() == intelligence; }, std::chrono::seconds(5));
        guitest::Flush();
    }

    std::shared_ptr<GivenIntelligence> Given() { return std::make_shared<GivenIntelligence>(*m_analysis); }

    IntelModel* Model() const { return m_view->GetModel(); }

    wxString Text(const wxDataViewItem& item, unsigned column) const
    {
        wxVariant value;
        Model()->GetValue(value, item, column);
        if (value.IsNull())
            return "<null>";
        if (value.GetType() == "wxDataViewIconText") {
            wxDataViewIconText cell;
            cell << value;
            return cell.GetText();
        }
        return value.GetString();
    }

    bool HasIcon(const wxDataViewItem& item) const
    {
        wxVariant value;
        Model()->GetValue(value, item, IntelModel::COLUMN_SOURCE);
        wxDataViewIconText cell;
        cell << value;
        return cell.GetBitmapBundle().IsOk();
    }

    // The engine names of the detections under service i, as the tree has them.
    std::vector<wxString> Children(std::size_t service) const
    {
        wxDataViewItemArray items;
        Model()->GetChildren(IntelModel::ServiceItem(service), items);
        std::vector<wxString> names;
        for (const wxDataViewItem& item : items)
            names.push_back(Text(item, IntelModel::COLUMN_SOURCE));
        return names;
    }

    std::vector<wxString> SelectedTexts() const
    {
        wxDataViewItemArray items;
        m_view->GetTree()->GetSelections(items);
        std::vector<wxString> names;
        for (const wxDataViewItem& item : items)
            names.push_back(Text(item, IntelModel::COLUMN_SOURCE));
        return names;
    }

    void ClickRow(const wxDataViewItem& item)
    {
        wxDataViewCtrl* tree = m_view->GetTree();
        tree->EnsureVisible(item);
        guitest::Flush();
        const wxRect rect = tree->GetItemRect(item, tree->GetColumn(IntelModel::COLUMN_LEVEL));
        ASSERT_FALSE(rect.IsEmpty());
        m_input.Click(tree, rect.GetPosition() + wxPoint(rect.width / 2, rect.height / 2));
    }

    SettingGuard m_hide;
    SettingGuard m_lastCwd;
};

// Each query state reads as its text, with its icon or none, on the dim
// background for a service switched off or without the file, else on the
// alternate one. Services come in the result set's (name) order.
TEST_F(IntelViewTest, ServiceRowsShowTheStateOfTheirQuery)
{
    Open();
    struct Case
    {
        std::string name;
        std::uint8_t status;
        const char* text;
        bool icon;
        bool dim;
    };
    const std::vector<Case> cases = {
        {"a-ok", 0, "a-ok", true, false},
        {"b-off", 1, "b-off [DEACTIVATED]", false, true},
        {"c-absent", 2, "c-absent [NOT FOUND]", false, true},
        {"d-slow", 3, "d-slow [TIMEOUT]", true, false},
        {"e-broken", 4, "e-broken [FAILED] (HTTP 500: bad gateway)", true, false},
        {"f-odd", 9, "f-odd", false, false},
    };
    auto given = Given();
    for (const Case& c : cases)
        given->Service(c.name, c.status, {}, L"", c.status == 4 ? L"HTTP 500: bad gateway" : L"");
    Publish(given);

    ASSERT_EQ(Model()->GetRows().size(), cases.size());
    const Theme& theme = GetTestApp().GetTheme();
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        const wxDataViewItem item = IntelModel::ServiceItem(i + 1);
        EXPECT_EQ(Text(item, IntelModel::COLUMN_SOURCE), cases[i].text);
        EXPECT_EQ(HasIcon(item), cases[i].icon);
        EXPECT_EQ(Text(item, IntelModel::COLUMN_LEVEL), "<null>");
        wxDataViewItemAttr attr;
        ASSERT_TRUE(Model()->GetAttr(item, IntelModel::COLUMN_SOURCE, attr));
        EXPECT_EQ(attr.GetBackgroundColour(),
                  cases[i].dim ? theme.GetDimBackground() : theme.GetNormalBackgroundAlt());
        wxDataViewItemAttr other;
        EXPECT_FALSE(Model()->GetAttr(item, IntelModel::COLUMN_SIGNATURE, other));
        EXPECT_TRUE(Model()->IsContainer(item));
    }
    // The CSV texts of the same states.
    const std::vector<std::string> csv = {"OK", "DEACTIVATED", "NOT FOUND", "TIMEOUT", "FAILED", ""};
    for (std::size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(IntelModel::StatusCsvText(cases[i].status), csv[i]);
}

// A failed lookup's reason is longer than its row can show: the pointer
// resting on the row shows it whole; another row shows nothing.
TEST_F(IntelViewTest, AFailedLookupTellsItsWholeReasonWhenPointedAt)
{
    Open();
    const std::wstring reason =
        L"cannot reach https://intel.example.test/v1/files: the TLS handshake failed after the server sent a "
        L"certificate that is not valid for this name, and every retry of the request timed out as well";
    auto given = Given();
    given->Service("a-ok", 0, {}, L"", L"");
    given->Service("b-broken", 4, {}, L"", reason);
    Publish(given);
    wxDataViewCtrl* tree = m_view->GetTree();
    const auto pointAt = [&](std::size_t service) {
        const wxRect rect = tree->GetItemRect(IntelModel::ServiceItem(service), tree->GetColumn(0));
        // The pointer comes to rest on the row, as a hand moves it.
        const wxPoint at = rect.GetPosition() + wxPoint(std::min(rect.width / 2, 80), rect.height / 2);
        m_input.MoveTo(tree, at - wxPoint(2, 0));
        m_input.MoveTo(tree, at);
        guitest::Flush();
    };
    const wxString whole = wxString::Format("b-broken [FAILED] (%s)", wxString(reason));
    pointAt(2);
    EXPECT_TRUE(guitest::WaitFor([&] { return tree->GetToolTipText() == whole; })) << tree->GetToolTipText();
    pointAt(1);
    EXPECT_TRUE(guitest::WaitFor([&] { return tree->GetToolTipText().empty(); })) << tree->GetToolTipText();
}

// The level cell takes the theme's pair of its severity, only under a
// service whose query went through; unknown and library keep the list's
// colours, and every other cell is left alone.
TEST_F(IntelViewTest, LevelCellsAreColouredBySeverity)
{
    Open();
    const std::vector<std::uint8_t> levels = {0, 1, 2, 3, 29, 30, 99, 100, 255};
    std::vector<zefra::Detection> detections;
    for (std::uint8_t level : levels)
        detections.push_back({"engine" + std::to_string(level), static_cast<zefra::IntelligenceLevel>(level), "sig"});
    auto given = Given();
    given->Service("ok", 0, detections).Service("timeout", 3, detections);
    Publish(given);

    const Theme& theme = GetTestApp().GetTheme();
    struct Colours
    {
        wxColour background, text;
    };
    const auto expected = [&](std::uint8_t level) -> Colours {
        if (level == 0)
            return {theme.GetSuccessBackground(), theme.GetSuccessForeground()};
        if (level <= 2)
            return {};
        if (level < 30)
            return {theme.GetNeutralBackground(), theme.GetNeutralForeground()};
        if (level < 100)
            return {theme.GetWarningBackground(), theme.GetWarningForeground()};
        return {theme.GetErrorBackground(), theme.GetErrorForeground()};
    };
    ASSERT_EQ(Children(1).size(), levels.size());
    for (std::size_t j = 0; j < levels.size(); ++j) {
        SCOPED_TRACE(int(levels[j]));
        const wxDataViewItem item = IntelModel::DetectionItem(1, j + 1);
        wxDataViewItemAttr attr;
        ASSERT_TRUE(Model()->GetAttr(item, IntelModel::COLUMN_LEVEL, attr));
        const Colours want = expected(levels[j]);
        EXPECT_EQ(attr.HasBackgroundColour(), want.background.IsOk());
        EXPECT_EQ(attr.HasColour(), want.text.IsOk());
        if (want.background.IsOk()) {
            EXPECT_EQ(attr.GetBackgroundColour(), want.background);
            EXPECT_EQ(attr.GetColour(), want.text);
        }
        const auto level = static_cast<zefra::IntelligenceLevel>(levels[j]);
        EXPECT_EQ(Text(item, IntelModel::COLUMN_LEVEL), std::string(zefra::IntelligenceLevelName(level)));
        wxDataViewItemAttr other;
        EXPECT_FALSE(Model()->GetAttr(item, IntelModel::COLUMN_SOURCE, other));
        EXPECT_FALSE(Model()->GetAttr(item, IntelModel::COLUMN_SIGNATURE, other));
        // Under a service whose query timed out the levels keep the list's
        // colours.
        EXPECT_FALSE(Model()->GetAttr(IntelModel::DetectionItem(2, j + 1), IntelModel::COLUMN_LEVEL, other));
    }
}

// Identifiers carry positions: one that names no row is answered with
// nothing, and a detection's parent is its service.
TEST_F(IntelViewTest, IdentifiersThatNameNothingAreAnsweredWithNothing)
{
    Open();
    auto given = Given();
    given->Service("one", 0, {{"e1", Level{50}, "s1"}, {"e2", Level{0}, ""}}).Service("two", 0, {});
    Publish(given);

    EXPECT_EQ(Model()->GetParent(IntelModel::DetectionItem(1, 2)), IntelModel::ServiceItem(1));
    EXPECT_EQ(Model()->GetParent(IntelModel::ServiceItem(2)), wxDataViewItem());
    EXPECT_FALSE(Model()->IsContainer(IntelModel::DetectionItem(1, 1)));
    const std::vector<wxDataViewItem> nothing = {
        IntelModel::DetectionItem(0, 1), // no service part
        IntelModel::ServiceItem(3),      // past the services
        IntelModel::DetectionItem(3, 1),
        IntelModel::DetectionItem(1, 3), // past the service's detections
        IntelModel::DetectionItem(2, 1),
    };
    for (const wxDataViewItem& item : nothing) {
        SCOPED_TRACE(reinterpret_cast<std::uintptr_t>(item.GetID()));
        for (unsigned column = 0; column < IntelModel::COLUMN_COUNT; ++column)
            EXPECT_EQ(Text(item, column), "<null>");
        wxDataViewItemAttr attr;
        EXPECT_FALSE(Model()->GetAttr(item, IntelModel::COLUMN_LEVEL, attr));
        EXPECT_FALSE(Model()->GetAttr(item, IntelModel::COLUMN_SOURCE, attr));
        wxDataViewItemArray children;
        EXPECT_EQ(Model()->GetChildren(item, children), 0u);
        EXPECT_EQ(Model()->GetParent(item), wxDataViewItem());
        EXPECT_FALSE(Model()->IsContainer(item));
        EXPECT_EQ(Model()->DetectionOf(item), nullptr);
    }
}

// Far more services than a byte counts stay apart: the last one's row and
// its detection are reached and belong to it.
TEST_F(IntelViewTest, MoreThan255ServicesAreAddressed)
{
    Open();
    auto given = Given();
    for (int i = 0; i < 300; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "svc%03d", i);
        given->Service(name, 0, {{"engine-of-" + std::string(name), Level{100}, "sig"}});
    }
    Publish(given);

    ASSERT_EQ(Model()->GetRows().size(), 300u);
    wxDataViewItemArray services;
    EXPECT_EQ(Model()->GetChildren(wxDataViewItem(), services), 300u);
    for (std::size_t i : {1u, 255u, 256u, 257u, 300u}) {
        SCOPED_TRACE(i);
        char name[16];
        std::snprintf(name, sizeof name, "svc%03zu", i - 1);
        EXPECT_EQ(Text(IntelModel::ServiceItem(i), IntelModel::COLUMN_SOURCE), name);
        EXPECT_EQ(Children(i), std::vector<wxString>{wxString("engine-of-") + name});
        EXPECT_EQ(Model()->GetParent(IntelModel::DetectionItem(i, 1)), IntelModel::ServiceItem(i));
    }
    // Select all reaches the detections of every service.
    EXPECT_TRUE(m_view->SelectAll());
    EXPECT_EQ(SelectedTexts().size(), 300u);
}

// "Hide unknown", clicked: level-1 detections leave the tree, and with it
// copy and select all; levels 0 and 2 stay, the switch is stored, and the
// export still writes every detection.
TEST_F(IntelViewTest, HideUnknownLeavesTheExportWhole)
{
    Open();
    auto given = Given();
    given->Service("svc", 0,
                   {{"clean", Level{0}, ""}, {"unknown", Level{1}, ""}, {"library", Level{2}, ""},
                    {"bad", Level{120}, "Evil"}});
    Publish(given);
    EXPECT_EQ(Children(1), (std::vector<wxString>{"clean", "unknown", "library", "bad"}));

    auto* box = wxDynamicCast(m_view->FindWindow(IntelView::ID_HIDE_UNKNOWN), wxCheckBox);
    ASSERT_NE(box, nullptr);
    m_input.Click(box, wxPoint(8, box->GetSize().y / 2));
    guitest::Flush();
    ASSERT_TRUE(box->GetValue());
    bool stored = false;
    EXPECT_TRUE(GetTestApp().GetCache()->Read(kHideUnknownKey, &stored));
    EXPECT_TRUE(stored);
    EXPECT_EQ(Children(1), (std::vector<wxString>{"clean", "library", "bad"}));

    EXPECT_TRUE(m_view->SelectAll());
    EXPECT_EQ(SelectedTexts(), (std::vector<wxString>{"clean", "library", "bad"}));
    testsupport::ClearClipboard();
    {
        StatusLog log;
        EXPECT_TRUE(m_view->Copy());
        ASSERT_FALSE(log.messages.empty());
        EXPECT_EQ(log.messages.back(), "3 detections copied");
    }
    EXPECT_EQ(testsupport::ReadClipboard().text,
              "svc::clean -> CLEAN\nsvc::library -> LIBRARY\nsvc::bad -> MALICIOUS (Evil)\n");

    const fs::path path = listtest::TempCsv("intel-hidden");
    ASSERT_TRUE(m_view->ExportTo(wxString::FromUTF8(path.string())));
    const auto rows = listtest::ReadCsvWithPython(path);
    fs::remove(path);
    ASSERT_EQ(rows.size(), 5u);
    EXPECT_EQ(rows[2], (std::vector<std::wstring>{L"svc", L"OK", L"unknown", L"UNKNOWN", L""}));

    // Clicked again: the unknown detection is back.
    m_input.Click(box, wxPoint(8, box->GetSize().y / 2));
    guitest::Flush();
    EXPECT_EQ(Children(1).size(), 4u);
}

// Two detections picked with a click and Shift+Down: two lines, the one
// without a signature without its parentheses, and the count in the status
// line. Service rows alone copy nothing and say nothing.
TEST_F(IntelViewTest, CopyWritesOneLinePerSelectedDetection)
{
    Open();
    auto given = Given();
    given->Service("Alpha Intel", 0,
                   {{"Scanner A", Level{100}, "Trojan.Gen"}, {"Scanner B", Level{40}, ""}, {"Scanner C", Level{0}, ""}});
    Publish(given);

    ClickRow(IntelModel::DetectionItem(1, 1));
    ASSERT_TRUE(m_input.Focus(m_view->GetTree()));
    m_input.Key(WXK_DOWN, wxMOD_SHIFT);
    ASSERT_EQ(SelectedTexts().size(), 2u);
    testsupport::ClearClipboard();
    {
        StatusLog log;
        EXPECT_TRUE(m_view->Copy());
        ASSERT_FALSE(log.messages.empty());
        EXPECT_EQ(log.messages.back(), "2 detections copied");
    }
    EXPECT_EQ(testsupport::ReadClipboard().text,
              "Alpha Intel::Scanner A -> MALICIOUS (Trojan.Gen)\nAlpha Intel::Scanner B -> SUSPICIOUS\n");

    ClickRow(IntelModel::ServiceItem(1));
    ASSERT_EQ(SelectedTexts(), std::vector<wxString>{"Alpha Intel"});
    testsupport::ClearClipboard();
    {
        StatusLog log;
        EXPECT_TRUE(m_view->Copy());
        EXPECT_TRUE(log.messages.empty());
    }
    EXPECT_EQ(testsupport::ReadClipboard().text, "(before)");
}

// The export button asks for the file ("intel.csv" in "LastCwd") and writes
// the fixed header, then one line per detection of every service that has
// any: fields escaped so that a comma, a quote or a formula stays one text
// field, and the signature read as UTF-8.
TEST_F(IntelViewTest, ExportWritesEveryDetectionEscaped)
{
    Open();
    auto given = Given();
    given->Service("Beta, Inc.", 4, {{"eng \"quoted\"", Level{100}, "=cmd|calc"}}, L"", L"refused")
        .Service("Alpha", 0, {{"A", Level{0}, ""}, {"B", Level{35}, "Troj\xc3\xa9n,\xe2\x82\xac"}})
        .Service("Gamma", 1, {});
    Publish(given);

    const fs::path folder = fs::temp_directory_path() / ("quorix-intel-" + std::to_string(::getpid()));
    fs::create_directories(folder);
    GetTestApp().GetCache()->Write("LastCwd", wxString::FromUTF8(folder.string()));
    const fs::path path = folder / "chosen.csv";
    wxString title, name, directory;
    {
        guitest::FileDialogAnswer answer(m_input, wxString::FromUTF8(path.string()), [&](wxFileDialog* chooser) {
            title = chooser->GetMessage();
            name = chooser->GetFilename();
            directory = chooser->GetDirectory();
        });
        wxBitmapButton* button = nullptr;
        for (wxWindow* child : m_view->GetChildren())
            for (wxWindow* inner : child->GetChildren())
                if (auto* candidate = wxDynamicCast(inner, wxBitmapButton))
                    if (candidate->GetToolTipText() == "Export view as CSV")
                        button = candidate;
        ASSERT_NE(button, nullptr);
        m_input.Click(button, wxPoint(button->GetSize().x / 2, button->GetSize().y / 2));
        guitest::WaitFor([&] { return fs::exists(path); }, std::chrono::seconds(5));
        guitest::Flush();
    }
    EXPECT_EQ(title, "Save threat intelligence results as");
    EXPECT_EQ(name, "intel.csv");
    EXPECT_EQ(directory, wxString::FromUTF8(folder.string()));
    const std::string text = ReadFile(path);
    EXPECT_EQ(text.substr(0, 62), "Intelligence source,Query status,Engine/Entry,Level,Signature\n");
    EXPECT_EQ(text.substr(62), "Alpha,OK,A,CLEAN,\n"
                               "Alpha,OK,B,SUSPICIOUS,\"Troj\xc3\xa9n,\xe2\x82\xac\"\n"
                               "\"Beta, Inc.\",FAILED,\"eng \"\"quoted\"\"\",MALICIOUS,\"'=cmd|calc\"\n");
    const auto rows = listtest::ReadCsvWithPython(path);
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[2][4], L"Troj\u00e9n,\u20ac");
    EXPECT_EQ(rows[3][0], L"Beta, Inc.");
    EXPECT_EQ(rows[3][2], L"eng \"quoted\"");
    fs::remove_all(folder);
}

// Without any lookup the view walks an empty result: an empty tree and an
// export of the header alone; so does an 'INTL' event whose fetch finds
// nothing. Events of other tags leave the results shown alone.
TEST_F(IntelViewTest, MissingResultsShowAsAnEmptyTree)
{
    Open();
    const auto check = [&](const char* when) {
        SCOPED_TRACE(when);
        ASSERT_NE(m_view->GetIntelligence(), nullptr);
        EXPECT_TRUE(Model()->GetRows().empty());
        const fs::path path = listtest::TempCsv("intel-empty");
        ASSERT_TRUE(m_view->ExportTo(wxString::FromUTF8(path.string())));
        EXPECT_EQ(ReadFile(path), "Intelligence source,Query status,Engine/Entry,Level,Signature\n");
        fs::remove(path);
    };
    check("at construction");
    QueueToHub(new AnnotationEvent(EVT_ANNOTATION_FINISHED, m_analysis->GetId(), zefra::Intelligence::tag));
    guitest::Flush();
    check("after an event without results");

    auto given = Given();
    given->Service("svc", 0, {{"e", Level{100}, "s"}});
    Publish(given);
    EXPECT_EQ(Children(1), std::vector<wxString>{"e"});
    QueueToHub(new AnnotationEvent(EVT_ANNOTATION_FINISHED, m_analysis->GetId(), zefra::MakeTag("TLMX")));
    guitest::Flush();
    EXPECT_EQ(m_view->GetIntelligence(), given);
}

// Double-clicking a detection opens its service's link only when it is a
// web address: a script link, a local file or a bare path from a service's
// answer never reaches the system; a service row opens nothing.
TEST_F(IntelViewTest, OnlyWebAddressesOpenFromADetection)
{
    static std::vector<wxString> launched;
    launched.clear();
    const BrowserLauncher previous = SetBrowserLauncher([](const wxString& url) {
        launched.push_back(url);
        return true;
    });
    Open();
    auto given = Given();
    given->Service("a-script", 0, {{"e1", Level{100}, "s"}}, L"javascript:alert(1)")
        .Service("b-file", 0, {{"e2", Level{100}, "s"}}, L"file:///etc/passwd")
        .Service("c-path", 0, {{"e3", Level{100}, "s"}}, L"/usr/bin/xterm")
        .Service("d-web", 0, {{"e4", Level{100}, "s"}}, L"HTTPS://intel.example/file/1");
    Publish(given);
    wxDataViewCtrl* tree = m_view->GetTree();
    for (std::size_t service = 1; service <= 4; ++service) {
        wxDataViewItemArray detections;
        Model()->GetChildren(IntelModel::ServiceItem(service), detections);
        ASSERT_EQ(detections.size(), 1u);
        for (const wxDataViewItem& item : {IntelModel::ServiceItem(service), detections[0]}) {
            tree->EnsureVisible(item);
            guitest::Flush();
            const wxRect rect = tree->GetItemRect(item, tree->GetColumn(IntelModel::COLUMN_LEVEL));
            ASSERT_FALSE(rect.IsEmpty());
            m_input.DoubleClick(tree, rect.GetPosition() + wxPoint(rect.width / 2, rect.height / 2));
            guitest::Flush();
        }
    }
    SetBrowserLauncher(previous);
    EXPECT_EQ(launched, std::vector<wxString>{"HTTPS://intel.example/file/1"});
}

} // namespace

} // namespace intelview_test
