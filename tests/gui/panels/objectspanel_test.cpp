// The objects panel in the main window: search results up to their cap,
// structures filtered down to a match and its containers, constants by
// family and what activating each does, the keys of its tree, and its
// caption against the analysis dump on real files.
#include "engine/code/cfg.h"
#include "engine/core/analysis.h"
#include "engine/core/components.h"
#include "engine/core/selection.h"
#include "engine/data/components.h"
#include "engine/data/search.h"
#include "gui/dialogs/finddialog.h"
#include "gui/panels/objectsmodel.h"
#include "gui/panels/objectspanel.h"
#include "gui/toolkit/format.h"
#include "gui/views/view.h"
#include "gui/window/disasmwin.h"
#include "gui/workspace/projectpanel.h"
#include "tests/support/buildpaths.h"
#include "tests/support/commandoutput.h"
#include "tests/support/popupcatcher.h"
#include "tests/support/runwatcher.h"
#include "tests/support/testapp.h"
#include "tests/support/userinput.h"

#include <gtest/gtest.h>
#include <wx/aui/framemanager.h>
#include <wx/srchctrl.h>

#include <filesystem>
#include <map>
#include <string>
#include <unistd.h>
#include <vector>

namespace objectspanel_test {

namespace {

namespace fs = std::filesystem;

using guitest::UserInput;

using buildpaths::Fixture;

// Drives the objects panel inside the real main window and compares its nodes, labels and caption
// with the annotations of the analysis that is open. Free helpers read the panel through its data
// view model, and the fixture shows the pane, opens a file, runs searches and closes the projects
// again. A test opens its file first, then takes a category root from the panel and walks its
// children, sending mouse and key events where behaviour is checked. The main window is shared
// between tests, so filter text and open projects have to be cleared after each one. Nodes found
// before a filter change are looked up again after it.
ObjectsPanel* FindObjectsPanel()
{
    // The cast gives null when the pane is missing or holds another kind of window, which SetUp
    // checks before a test uses the panel.
    return dynamic_cast<ObjectsPanel*>(GetTestApp().GetWindow()->GetAuiManager().GetPane("data").window);
}

wxString Caption()
{
    return GetTestApp().GetWindow()->GetAuiManager().GetPane("data").caption;
}

wxString Label(const ObjectBaseNode* node)
{
    // Reads the text through the model's column 0 value, as the tree control does, and drops the
    // icon that comes packed with it.
    wxVariant value;
    FindObjectsPanel()->GetModel()->GetValue(value, node->GetItem(), 0);
    wxDataViewIconText text;
    text << value;
    return text.GetText();
}

std::vector<wxString> Labels(const ObjectBaseNode* node)
{
    // Covers direct children only, in their stored order, so comparing the result with a vector
    // checks order and completeness together.
    std::vector<wxString> labels;
    for (const auto& child : node->children)
        labels.push_back(Label(child.get()));
    return labels;
}

const ObjectBaseNode* ChildLabelled(const ObjectBaseNode* node, const wxString& label)
{
    // Looks one level down and returns the first match, so a nested node is reached by chaining
    // calls, one per level.
    for (const auto& child : node->children)
        if (Label(child.get()) == label)
            return child.get();
    return nullptr;
}

template <class T>
std::shared_ptr<T> Annotation(const std::shared_ptr<zefra::Analysis>& analysis)
{
    // Asks for the tag first, so an absent annotation comes back as null and the test can assert
    // on it.
    return analysis->HasAnnotation(T::tag) ? analysis->GetAnnotation<T>() : nullptr;
}

zefra::SelectedRange SelectionOf(zefra::Analysis& analysis)
{
    // An analysis whose selection annotation is absent or of another type yields a default range,
    // so callers can read the result without a null check.
    const auto selected = std::dynamic_pointer_cast<zefra::Selected>(analysis.GetAnnotation(zefra::MakeTag("SEL")));
    return selected ? selected->GetLastSelection() : zefra::SelectedRange();
}

class ObjectsPanelTest : public testing::Test
{
protected:
    void SetUp() override
    {
        // Must come first, because the pane manager used below belongs to the main window.
        GetTestApp().EnsureMainWindow();
        wxAuiManager& aui = GetTestApp().GetWindow()->GetAuiManager();
        aui.GetPane("data").Show();
        // Show() only changes the pane's settings; the layout takes them up in Update(), and rows
        // need a visible pane to have rectangles and receive clicks.
        aui.Update();
        m_panel = FindObjectsPanel();
        // A fatal failure here leaves SetUp before the tree is read from a null panel, and the
        // test body does not run.
        ASSERT_NE(m_panel, nullptr);
        m_tree = m_panel->GetTree();
    }

    void TearDown() override
    {
        // ClearSearch has the signature of an event handler, so it gets an empty event. Without
        // this call a filter such as "tea d" would still be in force when the next test reads the
        // tree.
        wxCommandEvent blank;
        m_panel->ClearSearch(blank);
        GetTestApp().CloseAllProjects();
    }

    // The workspace of the fixture after its first run; skips without it.
    ProjectPanel* Open(const char* name)
    {
        const fs::path path = Fixture(name);
        // Null tells the caller to skip. GTEST_SKIP returns from the function it stands in, so it
        // has to be written in the test body and not here.
        if (!fs::exists(path))
            return nullptr;
        ProjectPanel* project = OpenAndWaitForFirstRun(wxString::FromUTF8(path.string()));
        guitest::Flush();
        return project;
    }

    // Searches the bytes with the workspace's find command, the dialog
    // answered as it opens, and waits for the run that takes the matches up.
    static void Search(ProjectPanel* project, const wxString& needle)
    {
        // Both helpers must exist before Find is called: the modal dialog blocks inside that call
        // until it is answered, and the watcher has to be in place when the run starts.
        guitest::ModalAnswerer answerer(wxID_OK);
        RunWatcher run(project->GetAnalysisId());
        project->Find(needle, FindDialog::RawBytes);
        EXPECT_TRUE(guitest::WaitFor([&] { return run.finished > 0; }));
        guitest::Flush();
    }

    // A double click on a node, scrolled into view first.
    void DoubleClick(UserInput& input, const ObjectBaseNode* node)
    {
        // A row scrolled out of sight has an empty rectangle, so the scrolling and the flush must
        // come before GetItemRect.
        m_tree->EnsureVisible(node->GetItem());
        guitest::Flush();
        const wxRect rect = m_tree->GetItemRect(node->GetItem(), m_tree->GetColumn(0));
        // A fatal assertion in a helper leaves only the helper; the calling test goes on and its
        // later expectations fail as well.
        ASSERT_FALSE(rect.IsEmpty());
        input.DoubleClick(m_tree->GetMainWindow(), rect.GetPosition() + wxPoint(rect.width / 2, rect.height / 2));
        guitest::Flush();
    }

    wxString ExpectedCaption(const std::shared_ptr<zefra::Analysis>& analysis) const
    {
        // An absent annotation counts as 0. The three numbers are structures, constants and search
        // results, taken from the annotations and not from the tree, so a search with 3000 matches
        // adds 3000 although the tree lists fewer nodes.
        const auto size = [&](zefra::Tag tag) {
            return analysis->HasAnnotation(tag) ? int(analysis->GetAnnotation(tag)->size()) : 0;
        };
        return wxString::Format("data (%d + %d + %d)", size(zefra::MakeTag("FSTC")), size(zefra::MakeTag("CONS")),
                                size(zefra::MakeTag("FIND")));
    }

    // Both pointers are borrowed: the panel belongs to the main window and the tree to the panel,
    // so the fixture deletes neither.
    ObjectsPanel* m_panel = nullptr;
    wxDataViewCtrl* m_tree = nullptr;
};

// ---------------------------------------------------------------------------
// Search results

TEST_F(ObjectsPanelTest, SearchResultsAreListedUpToTheCapAndTheLastOneStandsForTheRest)
{
    ProjectPanel* project = Open("objects.exe");
    if (!project)
        GTEST_SKIP() << "no objects.exe fixture";
    const auto analysis = project->GetAnalysis();
    struct Case
    {
        const char* needle;
        std::size_t results;
        std::size_t nodes;
        const char* last; // the last node's label; null: an address label
    };
    // The cases sit on both sides of the cap. Up to 1025 results each have a plain node. With
    // 3000, the 1025th node still carries the 1025th result, but its label counts those after it:
    // 3000 - 1025 = 1975.
    const Case cases[] = {
        {"AA 11 22 33", 1024, 1024, nullptr},
        {"BB 11 22 33", 1025, 1025, nullptr},
        {"CC 11 22 33", 3000, 1025, "... and 1975 more"},
    };
    UserInput input;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.needle);
        Search(project, c.needle);
        // Fetched again after every search, and its size must equal the latest search's matches
        // alone, so results of earlier needles may not add up.
        const auto results = Annotation<zefra::SearchResults>(analysis);
        ASSERT_TRUE(results);
        ASSERT_EQ(results->size(), c.results);
        const ObjectBaseNode* root = m_panel->GetRoot(ObjectsPanel::Results);
        ASSERT_EQ(root->children.size(), c.nodes);
        EXPECT_TRUE(m_tree->IsExpanded(root->GetItem()));
        EXPECT_EQ(Label(root), "Search result");

        // Each node in address order, labelled with its address and size.
        auto result = results->GetElements().begin();
        // The iterator advances with the index, so node i is compared with the i-th result in the
        // annotation's own order.
        for (std::size_t i = 0; i < c.nodes; ++i, ++result) {
            const auto* node = dynamic_cast<const ObjectNode*>(root->children[i].get());
            ASSERT_NE(node, nullptr);
            // Compares addresses, not contents: a node points at the element inside the annotation
            // and holds no copy of it.
            EXPECT_EQ(node->data, &result->second) << i;
            EXPECT_EQ(node->value, result->first) << i;
            const wxString label = wxString::Format("%s (4 bytes)", FormatAddress(result->first, analysis, true));
            if (i + 1 < c.nodes || !c.last)
                EXPECT_EQ(Label(node), label) << i;
            else
                EXPECT_EQ(Label(node), c.last);
        }
        EXPECT_EQ(Caption(), ExpectedCaption(analysis));
        // The third number is the full count of matches, so the last case ends in " + 3000)" while
        // the branch has 1025 nodes.
        EXPECT_TRUE(Caption().EndsWith(wxString::Format(" + %zu)", c.results)));
    }

    // The last node still opens its own result: the view moves there and
    // the result's bytes are selected.
    const ObjectBaseNode* root = m_panel->GetRoot(ObjectsPanel::Results);
    const auto* last = dynamic_cast<const ObjectNode*>(root->children.back().get());
    ASSERT_NE(last, nullptr);
    const auto* result = dynamic_cast<const zefra::SearchResult*>(last->data);
    ASSERT_NE(result, nullptr);
    // Starts from offset 0 in the hex view, so that the move to the result can be told from where
    // the view stood before.
    project->ViewAs(0, VIEW_HEXA, true, false);
    // End goes to the last row of the tree, Return opens it.
    ASSERT_TRUE(input.Focus(m_tree));
    input.Key(WXK_END);
    // Holds because the results are the last category in the tree and their branch is expanded; a
    // category added below them would take the End key's row.
    EXPECT_EQ(m_tree->GetSelection(), last->GetItem());
    input.Key(WXK_RETURN);
    EXPECT_EQ(SelectionOf(*analysis).GetStart(), result->GetStart());
    // The end is exclusive: a four-byte match at 0x100 is selected as 0x100 to 0x104.
    EXPECT_EQ(SelectionOf(*analysis).GetEnd(), result->GetStart() + 4);
    auto* view = dynamic_cast<FileView*>(project->GetCurrentView());
    ASSERT_NE(view, nullptr);
    const auto [begin, end] = view->GetDisplayedRange();
    EXPECT_TRUE(result->GetStart() >= begin && result->GetStart() < end);
}

// ---------------------------------------------------------------------------
// Structures

TEST_F(ObjectsPanelTest, FilterShowsADeepMatchWithItsContainersAndNoFilterOnlyTheTopLevel)
{
    ProjectPanel* project = Open("objects.exe");
    if (!project)
        GTEST_SKIP() << "no objects.exe fixture";
    const auto structures = Annotation<zefra::FileStructure>(project->GetAnalysis());
    ASSERT_TRUE(structures);
    std::size_t topLevel = 0;
    // A parent of ~0ull marks a structure that has no container.
    for (const auto& [address, structure] : structures->GetElements())
        topLevel += structure.GetParent() == ~0ull ? 1 : 0;
    // Without nested structures in the fixture, the top-level and total counts would be equal and
    // the checks below could not tell them apart.
    ASSERT_LT(topLevel, structures->size()) << "the imports nest";
    const ObjectBaseNode* root = m_panel->GetRoot(ObjectsPanel::Structures);

    // Without a filter: the top-level structures alone show, each closed,
    // with its content below it opened already.
    const auto unfiltered = [&] {
        // Called before the filter and again after Escape with the same root pointer, so the root
        // node has to stay in place while its children change.
        EXPECT_EQ(root->children.size(), topLevel);
        EXPECT_TRUE(m_tree->IsExpanded(root->GetItem()));
        for (const auto& child : root->children)
            EXPECT_FALSE(m_tree->IsExpanded(child->GetItem())) << Label(child.get());
    };
    unfiltered();
    // Counts nested structures too, which shows that the whole hierarchy is in the nodes although
    // the tree shows the top level closed.
    EXPECT_EQ(root->CountObjects(), structures->size());
    const ObjectBaseNode* descriptors = ChildLabelled(root, "Import descriptors");
    ASSERT_NE(descriptors, nullptr);
    const ObjectBaseNode* library = ChildLabelled(descriptors, "needles.dll");
    ASSERT_NE(library, nullptr);
    EXPECT_NE(ChildLabelled(library, "OtherFunction"), nullptr);


    // Typed into the tree, the filter keeps the match three levels down and
    // the two structures that contain it, all open.
    UserInput input;
    ASSERT_TRUE(input.Focus(m_tree));
    // The keys go to the tree, not to the search box, and the panel passes them on. Lower case
    // must find "DeepFunctionName", so the match ignores case.
    input.Type("deepfunc");
    EXPECT_TRUE(m_panel->GetSearchBox()->IsShown());
    EXPECT_EQ(m_panel->GetSearchBox()->GetValue(), "deepfunc");
    EXPECT_EQ(Labels(root), std::vector<wxString>{"Import descriptors"});
    // Nodes are taken from the root again, since filtering changes the children and the pointers
    // found earlier need not belong to the tree any more.
    descriptors = root->children.at(0).get();
    EXPECT_EQ(Labels(descriptors), std::vector<wxString>{"needles.dll"});
    library = descriptors->children.at(0).get();
    EXPECT_EQ(Labels(library), std::vector<wxString>{"DeepFunctionName"});
    for (const ObjectBaseNode* node : {root, descriptors, library})
        EXPECT_TRUE(m_tree->IsExpanded(node->GetItem())) << Label(node);
    // The caption counts the annotations, not what the filter keeps.
    EXPECT_EQ(Caption(), ExpectedCaption(project->GetAnalysis()));

    // A filter nothing matches empties the branch; Escape brings it all back.
    input.Type("zz");
    EXPECT_TRUE(root->children.empty());
    input.Key(WXK_ESCAPE);
    EXPECT_FALSE(m_panel->GetSearchBox()->IsShown());
    unfiltered();
}

// The nested structures reach the tree control when their folder opens: a
// click on a folder's expander lists every child row.
TEST_F(ObjectsPanelTest, NestedStructuresAreListedWhenTheirFolderOpens)
{
    ProjectPanel* project = Open("objects.exe");
    if (!project)
        GTEST_SKIP() << "no objects.exe fixture";
    const ObjectBaseNode* root = m_panel->GetRoot(ObjectsPanel::Structures);
    const ObjectBaseNode* descriptors = ChildLabelled(root, "Import descriptors");
    ASSERT_NE(descriptors, nullptr);
    UserInput input;
    const auto rowOf = [&](const ObjectBaseNode* node) {
        // Scrolls each time it is asked, so a child below the visible part of a long list can
        // still give a rectangle.
        m_tree->EnsureVisible(node->GetItem());
        guitest::Flush();
        return m_tree->GetItemRect(node->GetItem(), m_tree->GetColumn(0));
    };
    const auto open = [&](const ObjectBaseNode* node) {
        EXPECT_FALSE(m_tree->IsExpanded(node->GetItem())) << Label(node);
        const wxRect row = rowOf(node);
        ASSERT_FALSE(row.IsEmpty()) << Label(node);
        // The expander sits left of the row's cell.
        input.Click(m_tree->GetMainWindow(), wxPoint(row.x - m_tree->FromDIP(8), row.y + row.height / 2));
        guitest::Flush();
        ASSERT_TRUE(m_tree->IsExpanded(node->GetItem())) << Label(node);
        // With no children the loop below would pass without checking a single row.
        ASSERT_FALSE(node->children.empty()) << Label(node);
        // Having a node is not enough here: a rectangle that is not empty shows that the tree
        // control itself knows the child as a row.
        for (const auto& child : node->children)
            EXPECT_FALSE(rowOf(child.get()).IsEmpty()) << Label(child.get());
    };
    open(descriptors);
    const ObjectBaseNode* library = ChildLabelled(descriptors, "needles.dll");
    ASSERT_NE(library, nullptr);
    // This looks at the nodes alone. The library's folder has not been clicked open, so its
    // children need not be rows yet.
    EXPECT_NE(ChildLabelled(library, "DeepFunctionName"), nullptr);
}

// ---------------------------------------------------------------------------
// Constants

TEST_F(ObjectsPanelTest, ConstantsGroupByFamilyAndOnlyThoseInCodeOpenTheCode)
{
    ProjectPanel* project = Open("objects.exe");
    if (!project)
        GTEST_SKIP() << "no objects.exe fixture";
    const auto analysis = project->GetAnalysis();
    const auto constants = Annotation<zefra::Constants>(analysis);
    ASSERT_TRUE(constants);

    // The families in the order of their first constant, with their counts.
    std::vector<std::string> families;
    std::map<std::string, std::size_t> counts;
    const zefra::Constant* inCode = nullptr;
    const zefra::Constant* inData = nullptr;
    for (const auto& [address, constant] : constants->GetElements()) {
        // The map creates a missing count as 0, so the condition is true only at a family's first
        // constant. Families A, B, A give the order A, B with counts 2 and 1.
        if (!counts[constant.GetFamily()]++)
            families.push_back(constant.GetFamily());
        if (constant.GetName() == L"MD5/SHA-1 A")
            inCode = &constant;
        if (constant.GetName() == L"TEA delta")
            inData = &constant;
    }
    ASSERT_NE(inCode, nullptr);
    ASSERT_NE(inData, nullptr);
    EXPECT_TRUE(inCode->IsInCode());
    EXPECT_FALSE(inData->IsInCode());
    std::vector<wxString> groups;
    for (const std::string& family : families)
        groups.push_back(wxString::Format("%s (%zu)", family, counts[family]));
    const ObjectBaseNode* root = m_panel->GetRoot(ObjectsPanel::Constants);
    EXPECT_EQ(Labels(root), groups);

    const auto nodeOf = [&](const zefra::Constant* constant) -> const ObjectBaseNode* {
        // Matches by the address of the constant inside the annotation. The static cast relies on
        // every child of a family group being an ObjectNode.
        for (const auto& group : root->children)
            for (const auto& child : group->children)
                if (static_cast<const ObjectNode*>(child.get())->data == constant)
                    return child.get();
        return nullptr;
    };
    const ObjectBaseNode* dataNode = nodeOf(inData);
    const ObjectBaseNode* codeNode = nodeOf(inCode);
    ASSERT_TRUE(dataNode && codeNode);
    EXPECT_EQ(Label(codeNode), "MD5/SHA-1 A");

    // A constant in data opens nothing.
    UserInput input;
    // Puts the workspace at a known view and offset, so that both "nothing opened" and the later
    // jump into code can be seen.
    project->ViewAs(0, VIEW_HEXA, true, false);
    const std::uint64_t before = project->GetCurrentOffset();
    DoubleClick(input, dataNode);
    EXPECT_EQ(project->GetCurrentViewId(), VIEW_HEXA);
    EXPECT_EQ(project->GetCurrentOffset(), before);

    // One in code opens the code at the instruction that holds it.
    const zefra::Address instruction =
        analysis->GetOrCreate<zefra::CFG>()->GetInstructionStart(inCode->GetStart());
    ASSERT_NE(instruction, ~0ull);
    // The constant lies inside the instruction, after its start. This strict order lets the final
    // offset check tell a jump to the instruction from a jump to the constant's own bytes.
    ASSERT_LT(instruction, inCode->GetStart());
    DoubleClick(input, codeNode);
    // Either code view is accepted; the test fixes where the workspace lands, not which of the two
    // it picks.
    EXPECT_TRUE(project->GetCurrentViewId() == VIEW_DISASSEMBLY || project->GetCurrentViewId() == VIEW_CFG)
        << project->GetCurrentViewId();
    EXPECT_EQ(project->GetCurrentOffset(), instruction);

    // The filter keeps the constants whose name holds it, in their group.
    ASSERT_TRUE(input.Focus(m_tree));
    input.Type("tea d");
    // Families without a match disappear altogether, and the remaining group's label gives the
    // number of constants kept, here 1.
    ASSERT_EQ(root->children.size(), 1u);
    EXPECT_EQ(Label(root->children[0].get()), wxString::Format("%s (1)", inData->GetFamily()));
    EXPECT_TRUE(m_tree->IsExpanded(root->children[0]->GetItem()));
}

// ---------------------------------------------------------------------------
// Right clicks

TEST_F(ObjectsPanelTest, RightClickOffersExpandAllOnCategoriesAndTheWorkspaceMenuOnElements)
{
    ProjectPanel* project = Open("objects.exe");
    if (!project)
        GTEST_SKIP() << "no objects.exe fixture";
    const ObjectBaseNode* root = m_panel->GetRoot(ObjectsPanel::Structures);
    const ObjectBaseNode* descriptors = ChildLabelled(root, "Import descriptors");
    ASSERT_NE(descriptors, nullptr);
    std::vector<wxString> titles;
    const auto title = [&](wxMenuEvent& event) {
        // Skipping lets the event go on to other handlers, so listening does not change how the
        // menu behaves.
        event.Skip();
        // Submenus have a parent menu and are left out, so the list holds titles of the popups
        // themselves.
        if (event.GetMenu() && !event.GetMenu()->GetParent())
            titles.push_back(event.GetMenu()->GetTitle());
    };
    m_panel->Bind(wxEVT_MENU_OPEN, title);
    UserInput input;
    const auto rightClick = [&](const ObjectBaseNode* node) {
        // Has to be in place before the click, as the popup opens in response to it.
        guitest::PopupCatcher catcher(m_panel);
        const wxRect rect = m_tree->GetItemRect(node->GetItem(), m_tree->GetColumn(0));
        EXPECT_FALSE(rect.IsEmpty());
        input.Click(m_tree->GetMainWindow(), rect.GetPosition() + wxPoint(rect.width / 2, rect.height / 2),
                    wxMOUSE_BTN_RIGHT);
        // The result of the wait is not used: if no menu appears within two seconds, the returned
        // list is empty and the caller's comparison fails.
        guitest::WaitFor([&] { return !catcher.shown.empty(); }, std::chrono::seconds(2));
        return catcher.shown;
    };
    EXPECT_EQ(rightClick(root), std::vector<wxString>{"Expand All*"});
    const std::vector<wxString> element = rightClick(descriptors);
    ASSERT_EQ(element.size(), 1u);
    EXPECT_NE(element[0], "Expand All*");
    // The last title is the one of the latest popup, since the earlier click on the root may have
    // added its own.
    EXPECT_EQ(titles.back(), "Import descriptors");
    // The panel outlives the test and the handler refers to the local list of titles, so it must
    // be removed. Unbind finds it by the same lambda object that was bound, which is why it has a
    // name.
    m_panel->Unbind(wxEVT_MENU_OPEN, title);
}

// ---------------------------------------------------------------------------
// Keys

TEST_F(ObjectsPanelTest, ControlAInTheTreeTypesIntoTheSearchBox)
{
    ProjectPanel* project = Open("objects.exe");
    if (!project)
        GTEST_SKIP() << "no objects.exe fixture";
    UserInput input;
    ASSERT_TRUE(input.Focus(m_tree));
    input.Key('A', wxMOD_CONTROL);
    // Control+A must not select all rows; the key counts as a typed "a", in lower case, and goes
    // to the filter.
    EXPECT_LE(m_tree->GetSelectedItemsCount(), 1);
    EXPECT_TRUE(m_panel->GetSearchBox()->IsShown());
    EXPECT_EQ(m_panel->GetSearchBox()->GetValue(), "a");
}

// ---------------------------------------------------------------------------
// Real files

TEST_F(ObjectsPanelTest, CaptionAgreesWithTheAnalysisDump)
{
    // The link leads to the running test binary, so the dump tool is looked for beside it,
    // whatever the working directory is.
    const fs::path dump = fs::read_symlink("/proc/self/exe").parent_path() / "zefra_dump";
    if (!fs::exists(dump))
        GTEST_SKIP() << "no zefra_dump built";
    for (const char* name : {"sample-x86_64.exe", "sample-native.elf"}) {
        SCOPED_TRACE(name);
        ProjectPanel* project = Open(name);
        if (!project)
            continue;
        // The script prints the same format as the caption and counts a component missing from the
        // JSON as 0, as the panel's caption is expected to do.
        const std::string counts = RunCommand(
            "'" + dump.string() + "' '" + Fixture(name).string() +
            "' | /usr/bin/python3 -c \"import json,sys; c=json.load(sys.stdin)['components']; "
            "print('data (%d + %d + %d)' % tuple(c.get(t, {}).get('count', 0) for t in ('FSTC','CONS','FIND')))\"");
        // No output means that the command failed, which is reported here and not as a caption
        // mismatch.
        ASSERT_FALSE(counts.empty());
        // The newline matches the one Python's print adds.
        EXPECT_EQ(Caption() + "\n", wxString::FromUTF8(counts));
        // TearDown would close the project only after the loop, so it is closed here to keep the
        // next file's caption apart from this one's.
        GetTestApp().CloseAllProjects();
    }
}

} // namespace

} // namespace objectspanel_test
