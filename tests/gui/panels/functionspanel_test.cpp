// The functions panel in the real main window: the caption against
// zefra_dump, module folders of a real file's imports, filtering by typing,
// Ctrl+A, the location's mark, and builds that arrive for a workspace no
// longer shown.
#include "gui/panels/functionspanel.h"
#include "gui/window/previewpanel.h"

#include "engine/code/cfg.h"
#include "engine/core/analysis.h"
#include "gui/app/events.h"
#include "gui/views/view.h"
#include "gui/window/disasmwin.h"
#include "gui/workspace/projectpanel.h"
#include "tests/support/buildpaths.h"
#include "tests/support/commandoutput.h"
#include "tests/support/guitest.h"
#include "tests/support/popupcatcher.h"
#include "tests/support/testapp.h"
#include "tests/support/userinput.h"

#include <gtest/gtest.h>

#include <wx/aui/framemanager.h>
#include <wx/srchctrl.h>

#include <filesystem>
#include <regex>

namespace functionspanel_test {

namespace {

namespace fs = std::filesystem;

using buildpaths::Fixture;

FunctionsPanel* FindPanel(wxWindow* window)
{
    for (wxWindow* child : window->GetChildren()) {
        if (auto* panel = dynamic_cast<FunctionsPanel*>(child))
            return panel;
        if (FunctionsPanel* panel = FindPanel(child))
            return panel;
    }
    return nullptr;
}

// The function count of the file's 'FUNC' as zefra_dump prints it; -1 when
// it cannot tell.
long DumpedFunctionCount(const fs::path& file)
{
    const fs::path dump = fs::path(buildpaths::BuildRoot()) / "bin" / "zefra_dump";
    if (!fs::exists(dump))
        return -1;
    const std::string out = RunCommand("'" + dump.string() + "' --only FUNC '" + file.string() + "'");
    std::smatch m;
    if (!std::regex_search(out, m, std::regex(R"re("type": "Functions", "count": (\d+))re")))
        return -1;
    return std::stol(m[1].str());
}

class FunctionsPanelTest : public testing::Test
{
protected:
    static void SetUpTestSuite() { GetTestApp().EnsureMainWindow(); }

    void SetUp() override
    {
        m_panel = FindPanel(Window());
        ASSERT_NE(m_panel, nullptr);
        auto& pane = wxAuiManager::GetManager(m_panel)->GetPane(m_panel);
        pane.Show();
        wxAuiManager::GetManager(m_panel)->Update();
    }
    void TearDown() override
    {
        m_panel->GetBuilds().Hold(false);
        wxCommandEvent blank;
        m_panel->ClearSearch(blank);
        GetTestApp().CloseAllProjects();
    }

    static DisasmWindow* Window() { return GetTestApp().GetWindow(); }

    ProjectPanel* Open(const std::string& name)
    {
        const fs::path path = Fixture(name);
        if (!fs::exists(path))
            return nullptr;
        ProjectPanel* project = OpenAndWaitForFirstRun(wxString::FromUTF8(path.string()));
        EXPECT_NE(project, nullptr) << name;
        if (project) {
            EXPECT_TRUE(WaitShown(project));
        }
        return project;
    }

    // Waits until the tree shows a finished build for the workspace.
    bool WaitShown(ProjectPanel* project)
    {
        const int id = project->GetAnalysisId();
        return guitest::WaitFor([&] {
            return m_panel->GetBuilds().IsIdle() && m_panel->GetModel()->GetTag().analysisId == id &&
                   m_panel->GetShownAnalysis() && m_panel->GetShownAnalysis()->GetId() == id;
        });
    }

    void SwitchTo(ProjectPanel* project)
    {
        PostToHub(AnalysisEvent(EVT_PROJECT_SWITCHED, project->GetAnalysisId()));
        guitest::Flush();
    }

    wxString Caption() const { return wxAuiManager::GetManager(m_panel)->GetPane(m_panel).caption; }

    // The rows the tree shows: the top level and the children of expanded folders.
    std::vector<wxDataViewItem> VisibleRows() const
    {
        std::vector<wxDataViewItem> rows;
        Collect(wxDataViewItem(), rows);
        return rows;
    }
    void Collect(const wxDataViewItem& parent, std::vector<wxDataViewItem>& rows) const
    {
        wxDataViewItemArray children;
        m_panel->GetModel()->GetChildren(parent, children);
        for (const wxDataViewItem& child : children) {
            rows.push_back(child);
            if (m_panel->GetTree()->IsExpanded(child))
                Collect(child, rows);
        }
    }

    // The function rows of the model (every level), by name.
    std::vector<const FunctionNode*> FunctionRows(const wxString& name = wxString()) const
    {
        std::vector<const FunctionNode*> rows;
        std::vector<wxDataViewItem> stack{wxDataViewItem()};
        while (!stack.empty()) {
            const wxDataViewItem item = stack.back();
            stack.pop_back();
            wxDataViewItemArray children;
            m_panel->GetModel()->GetChildren(item, children);
            for (const wxDataViewItem& child : children) {
                stack.push_back(child);
                const auto* node = dynamic_cast<const FunctionNode*>(FunctionsModel::NodeOf(child));
                if (node && (name.empty() || wxString(node->GetFunction().GetName()) == name))
                    rows.push_back(node);
            }
        }
        return rows;
    }

    // The middle of the row, in the tree's main window, scrolled into view.
    wxPoint RowCentre(const FunctionBaseNode* node)
    {
        const wxDataViewItem item = FunctionsModel::ItemOf(node);
        m_panel->GetTree()->EnsureVisible(item);
        guitest::Settle();
        const wxRect rect = m_panel->GetTree()->GetItemRect(item, m_panel->GetTree()->GetColumn(0));
        EXPECT_FALSE(rect.IsEmpty());
        return rect.GetPosition() + wxPoint(rect.width / 2, rect.height / 2);
    }
    void ClickRow(const FunctionBaseNode* node, int button)
    {
        m_input.Click(m_panel->GetTree()->GetMainWindow(), RowCentre(node), button);
    }

    bool IsMarked(const FunctionNode* node) const
    {
        wxDataViewItemAttr attribute;
        return m_panel->GetModel()->GetAttr(FunctionsModel::ItemOf(node), 0, attribute);
    }

    FunctionsPanel* m_panel = nullptr;
    guitest::UserInput m_input;
};

} // namespace

// The caption counts what zefra_dump counts; imports' stubs sit in the folder
// of their library, and only top-level folders are open.
TEST_F(FunctionsPanelTest, RealFilesCountTheirFunctionsAndFileStubsByLibrary)
{
    struct Case
    {
        const char* file;
        const char* library;
    };
    for (const Case& c : {Case{"sample-native.elf", "libc"}, Case{"sample-x86_64.exe", "user32"}}) {
        ProjectPanel* project = Open(c.file);
        if (!project)
            continue;
        const long dumped = DumpedFunctionCount(Fixture(c.file));
        const std::size_t count = project->GetAnalysis()->GetAnnotation<zefra::Functions>()->size();
        EXPECT_EQ(Caption(), wxString::Format("code (%zu)", count)) << c.file;
        if (dumped >= 0) {
            EXPECT_EQ(static_cast<std::size_t>(dumped), count) << c.file;
        }
        EXPECT_EQ(FunctionRows().size(), count);

        bool library = false;
        for (const auto& top : m_panel->GetModel()->GetTopLevel()) {
            const auto* folder = dynamic_cast<const ModuleNode*>(top.get());
            if (!folder)
                continue;
            library = library || folder->GetName() == wxString(c.library).ToStdWstring();
            EXPECT_TRUE(m_panel->GetTree()->IsExpanded(FunctionsModel::ItemOf(folder))) << c.file;
            for (const auto& child : folder->GetChildren())
                if (dynamic_cast<const ModuleNode*>(child.get())) {
                    EXPECT_FALSE(m_panel->GetTree()->IsExpanded(FunctionsModel::ItemOf(child.get())));
                }
        }
        EXPECT_TRUE(library) << c.file << " has no folder " << c.library;
    }
}

// Typing into the tree opens the search box and filters by the full name
// without regard to case; Ctrl+A selects every row shown; Escape empties it.
TEST_F(FunctionsPanelTest, TypingFiltersAndCtrlASelectsEveryRow)
{
    ProjectPanel* project = Open("sample-native.elf");
    if (!project)
        GTEST_SKIP() << "no native fixture";
    const std::size_t all = FunctionRows().size();
    ASSERT_GT(all, 3u);
    ASSERT_TRUE(m_input.Focus(m_panel->GetTree()));
    m_input.Type("MAI");
    guitest::Settle();
    EXPECT_TRUE(m_panel->GetSearchBox()->IsShown());
    EXPECT_EQ(m_panel->GetSearchBox()->GetValue(), "MAI");
    ASSERT_TRUE(WaitShown(project));
    const auto rows = FunctionRows();
    ASSERT_FALSE(rows.empty());
    EXPECT_LT(rows.size(), all);
    for (const FunctionNode* node : rows)
        EXPECT_TRUE(wxString(node->GetFunction().GetPrototype().GetFullName()).Lower().Contains("mai"));
    EXPECT_EQ(FunctionRows("main").size(), 1u);
    EXPECT_EQ(Caption(), wxString::Format("code (%zu)", all)) << "the caption counts every function";

    m_input.Key(WXK_ESCAPE);
    guitest::Settle();
    ASSERT_TRUE(WaitShown(project));
    EXPECT_FALSE(m_panel->GetSearchBox()->IsShown());
    EXPECT_EQ(FunctionRows().size(), all);

    ASSERT_TRUE(m_input.Focus(m_panel->GetTree()));
    m_input.Key('A', wxMOD_CONTROL);
    guitest::Settle();
    EXPECT_FALSE(m_panel->GetSearchBox()->IsShown()) << "Ctrl+A is no character for the search box";
    EXPECT_EQ(static_cast<std::size_t>(m_panel->GetTree()->GetSelectedItemsCount()), VisibleRows().size());
}

// Filtering keeps the selection and the preview inside the rows shown: a
// chosen row that the filter hides is no longer selected, and neither the
// selection nor the preview moves to another row of its own accord.
TEST_F(FunctionsPanelTest, FilteringKeepsTheSelectionAndThePreviewInTheList)
{
    ProjectPanel* project = Open("sample-native.elf");
    if (!project)
        GTEST_SKIP() << "no native fixture";
    PreviewPanel* preview = Window()->GetPreviewPanel();
    const auto selectedNames = [&] {
        std::vector<wxString> names;
        wxDataViewItemArray selected;
        m_panel->GetTree()->GetSelections(selected);
        for (const wxDataViewItem& item : selected)
            if (const auto* node = dynamic_cast<const FunctionNode*>(FunctionsModel::NodeOf(item)))
                names.push_back(wxString(node->GetFunction().GetName()));
        return names;
    };
    // A function that is not main, chosen by a click.
    const FunctionNode* other = nullptr;
    for (const FunctionNode* node : FunctionRows())
        if (wxString(node->GetFunction().GetName()).Lower().Find("main") == wxNOT_FOUND)
            other = other ? other : node;
    ASSERT_NE(other, nullptr);
    const wxString otherName = wxString(other->GetFunction().GetName());
    ASSERT_TRUE(m_input.Focus(m_panel->GetTree()));
    ClickRow(other, wxMOUSE_BTN_LEFT);
    ASSERT_TRUE(guitest::WaitFor([&] { return selectedNames() == std::vector<wxString>{otherName}; }));
    ASSERT_TRUE(guitest::WaitFor([&] { return preview->GetTitle()->GetLabel() == otherName; }))
        << preview->GetTitle()->GetLabel();

    // Filtered to main: the chosen row is hidden.
    m_input.Type("main");
    ASSERT_TRUE(WaitShown(project));
    guitest::Settle();
    ASSERT_EQ(FunctionRows().size(), 1u);
    EXPECT_TRUE(selectedNames().empty());
    EXPECT_EQ(preview->GetTitle()->GetLabel(), otherName) << "the preview stays with the user's choice";

    // main chosen, then the filter emptied: nothing else is chosen for the
    // user.
    // GTK may place the filtered rows a moment after the model arrives: a
    // click that met no row yet is made again.
    for (int attempt = 0; attempt < 3 && selectedNames().empty(); ++attempt) {
        ClickRow(FunctionRows("main").front(), wxMOUSE_BTN_LEFT);
        guitest::WaitFor([&] { return !selectedNames().empty(); }, std::chrono::seconds(3));
    }
    ASSERT_TRUE(guitest::WaitFor([&] { return preview->GetTitle()->GetLabel() == "main"; }))
        << preview->GetTitle()->GetLabel() << ", " << selectedNames().size() << " selected";
    m_input.Key(WXK_ESCAPE);
    ASSERT_TRUE(WaitShown(project));
    guitest::Settle();
    for (const wxString& name : selectedNames())
        EXPECT_EQ(name, "main");
    EXPECT_EQ(preview->GetTitle()->GetLabel(), "main");
}

// A location of another workspace is remembered but marks nothing in the
// tree shown; the workspace's own model, when it arrives, is marked against it.
TEST_F(FunctionsPanelTest, ALocationOfAnotherWorkspaceMarksOnlyItsOwnTree)
{
    ProjectPanel* first = Open("sample-native.elf");
    ProjectPanel* second = Open("sample-native.elf");
    if (!first || !second)
        GTEST_SKIP() << "no native fixture";
    ASSERT_NE(first->GetAnalysisId(), second->GetAnalysisId());
    const auto mains = FunctionRows("main");
    ASSERT_EQ(mains.size(), 1u);
    const std::uint64_t inside = mains.front()->GetStart() + 1;

    PostToHub(NavigationEvent(EVT_LOCATION_CHANGED, first->GetAnalysisId(), inside, inside));
    guitest::Flush();
    EXPECT_EQ(m_panel->GetLocation(), inside);
    EXPECT_FALSE(IsMarked(FunctionRows("main").front())) << "the shown tree is the second workspace's";

    SwitchTo(first);
    ASSERT_TRUE(WaitShown(first));
    // Switching may bring the workspace's own location; the one row marked
    // is the function holding the remembered location.
    const std::uint64_t location = m_panel->GetLocation();
    std::vector<std::uint64_t> marked;
    for (const FunctionNode* node : FunctionRows())
        if (IsMarked(node))
            marked.push_back(node->GetStart());
    const auto& elements = first->GetAnalysis()->GetAnnotation<zefra::Functions>()->GetElements();
    const auto holder = zefra::FindNoteContaining(elements, location);
    if (holder == elements.end())
        EXPECT_TRUE(marked.empty());
    else
        EXPECT_EQ(marked, std::vector<std::uint64_t>{holder->first});
    if (location == inside) {
        EXPECT_TRUE(IsMarked(FunctionRows("main").front()));
    }
}

// A build still on its way when the user switches to another workspace is
// dropped: the tree (and its context menu) never shows the functions of a
// workspace that is not the shown one.
TEST_F(FunctionsPanelTest, AStaleBuildAfterASwitchIsDropped)
{
    ProjectPanel* elf = Open("sample-native.elf");
    ProjectPanel* pe = Open("sample-x86_64.exe");
    if (!elf || !pe)
        GTEST_SKIP() << "no fixtures";
    FunctionsModel* before = m_panel->GetModel();
    ASSERT_EQ(before->GetTag().analysisId, pe->GetAnalysisId());

    // The ELF's build finishes but is held back; the switch back to the PE
    // asks for a newer build.
    m_panel->GetBuilds().Hold(true);
    SwitchTo(elf);
    ASSERT_TRUE(guitest::WaitFor([&] { return !m_panel->GetBuilds().IsIdle(); }));
    SwitchTo(pe);
    const std::uint64_t delivered = m_panel->GetBuilds().GetDelivered();
    m_panel->GetBuilds().Hold(false);
    // Both models are queued before the GUI thread takes the first.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!m_panel->GetBuilds().IsIdle() && std::chrono::steady_clock::now() < end)
        wxMilliSleep(2);
    ASSERT_EQ(m_panel->GetBuilds().GetDelivered(), delivered + 2);
    static_cast<wxEvtHandler*>(m_panel)->ProcessPendingEvents(); // one event: the ELF's model
    EXPECT_EQ(m_panel->GetModel(), before) << "the stale model was applied";
    EXPECT_EQ(m_panel->GetModel()->GetTag().analysisId, pe->GetAnalysisId());
    guitest::Flush();
    EXPECT_NE(m_panel->GetModel(), before);
    EXPECT_EQ(m_panel->GetModel()->GetTag().analysisId, pe->GetAnalysisId());
    EXPECT_EQ(m_panel->GetFunctions(), pe->GetAnalysis()->GetAnnotation<zefra::Functions>());
}

// A build that finishes after its workspace closed never reaches the tree.
TEST_F(FunctionsPanelTest, ABuildFinishingAfterItsWorkspaceClosedIsDropped)
{
    ProjectPanel* project = Open("sample-native.elf");
    if (!project)
        GTEST_SKIP() << "no native fixture";
    m_panel->GetBuilds().Hold(true);
    ASSERT_TRUE(m_input.Focus(m_panel->GetTree()));
    m_input.Type("m");
    guitest::Settle();
    ASSERT_FALSE(m_panel->GetBuilds().IsIdle());
    const wxString caption = Caption();
    GetTestApp().CloseAllProjects();
    EXPECT_TRUE(FunctionRows().empty());
    EXPECT_EQ(m_panel->GetFunctions(), nullptr);
    m_panel->GetBuilds().Hold(false);
    ASSERT_TRUE(guitest::WaitFor([&] { return m_panel->GetBuilds().IsIdle(); }));
    guitest::Flush();
    EXPECT_TRUE(FunctionRows().empty());
    EXPECT_EQ(m_panel->GetFunctions(), nullptr);
    EXPECT_EQ(Caption(), caption) << "closing keeps the last count";
}

// A right click offers the workspace's menu of the selected function, the
// menu of several functions after Ctrl+A, and nothing once the workspace
// closed.
TEST_F(FunctionsPanelTest, RightClickOffersTheMenuOfOneOrSeveralFunctions)
{
    ProjectPanel* project = Open("sample-native.elf");
    if (!project)
        GTEST_SKIP() << "no native fixture";
    guitest::PopupCatcher menus(m_panel);
    // The row of main alone, at the top.
    ASSERT_TRUE(m_input.Focus(m_panel->GetTree()));
    m_input.Type("main");
    ASSERT_TRUE(WaitShown(project));
    ASSERT_EQ(FunctionRows().size(), 1u);
    const FunctionNode* main = FunctionRows("main").front();
    ClickRow(main, wxMOUSE_BTN_LEFT);
    ClickRow(main, wxMOUSE_BTN_RIGHT);
    ASSERT_EQ(menus.shown.size(), 1u);
    EXPECT_TRUE(menus.shown.back().StartsWith("main | - | Rename")) << menus.shown.back();

    // Every row selected, the first one clicked.
    m_input.Key(WXK_ESCAPE);
    ASSERT_TRUE(WaitShown(project));
    const std::size_t all = FunctionRows().size();
    ASSERT_GT(all, 2u);
    m_input.Key('A', wxMOD_CONTROL);
    ClickRow(m_panel->GetModel()->GetTopLevel().front().get(), wxMOUSE_BTN_RIGHT);
    ASSERT_EQ(menus.shown.size(), 2u);
    // The folders' rows count for nothing; every function row is shown (the
    // folders of the top level are open).
    EXPECT_TRUE(menus.shown.back().StartsWith(wxString::Format("%zu functions selected | - | Copy function names", all)))
        << menus.shown.back();

    GetTestApp().CloseAllProjects();
    m_input.Click(m_panel->GetTree()->GetMainWindow(), wxPoint(20, 10), wxMOUSE_BTN_RIGHT);
    EXPECT_EQ(menus.shown.size(), 2u);
}

// A double click on a function opens it in the workspace's code view, and
// the location it brings marks the row.
TEST_F(FunctionsPanelTest, ActivationOpensTheFunctionAndMarksItsRow)
{
    ProjectPanel* project = Open("sample-native.elf");
    if (!project)
        GTEST_SKIP() << "no native fixture";
    ASSERT_TRUE(m_input.Focus(m_panel->GetTree()));
    m_input.Type("main");
    ASSERT_TRUE(WaitShown(project));
    const FunctionNode* main = FunctionRows("main").front();
    m_input.DoubleClick(m_panel->GetTree()->GetMainWindow(), RowCentre(main));
    ASSERT_TRUE(guitest::WaitFor([&] { return project->GetCursorAddress() == main->GetStart(); }))
        << std::hex << project->GetCursorAddress();
    const int view = project->GetCurrentViewId();
    EXPECT_TRUE(view == VIEW_DISASSEMBLY || view == VIEW_CFG) << view;
    EXPECT_TRUE(guitest::WaitFor([&] { return IsMarked(main); }));
}

} // namespace functionspanel_test
