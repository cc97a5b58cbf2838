// The files panel in the main window, driven by real key presses and clicks:
// the tree of a nested archive (folders first, counts, labels, sizes,
// icons), the frame's keys and search box, the Name column's minimum width,
// carved files grouped by type, selection and activation, the element
// remembered per workspace, the right-click menus, and "Dump all to ..." of
// an archive whose member names lead out of any folder.
#include "engine/zefra.h"
#include "gui/panels/filespanel.h"
#include "gui/panels/objectsmodel.h"
#include "gui/toolkit/format.h"
#include "gui/window/disasmwin.h"
#include "gui/workspace/projectpanel.h"
#include "tests/support/buildpaths.h"
#include "tests/support/findchild.h"
#include "tests/support/guitest.h"
#include "tests/support/heldrun.h"
#include "tests/support/popupcatcher.h"
#include "tests/support/testapp.h"
#include "tests/support/userinput.h"

#include <gtest/gtest.h>

#include <wx/aui/framemanager.h>
#include <wx/settings.h>
#include <wx/srchctrl.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

namespace filespanel_test {

namespace {

namespace fs = std::filesystem;

fs::path ArchiveFixture(const char* name)
{
    return fs::path(buildpaths::FixtureDir()) / "archives" / name;
}

std::string ReadAll(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class FilesPanelTest : public testing::Test
{
protected:
    static void SetUpTestSuite() { GetTestApp().EnsureMainWindow(); }

    void SetUp() override
    {
        m_panel = guitest::FindChild<FilesPanel>(GetTestApp().GetWindow());
        ASSERT_NE(m_panel, nullptr);
        m_tree = m_panel->GetTree();
        m_dir = fs::temp_directory_path() / ("filespanel-" + std::to_string(getpid()));
        fs::create_directories(m_dir);
    }
    void TearDown() override
    {
        GetTestApp().CloseAllProjects();
        fs::remove_all(m_dir);
    }

    ProjectPanel* Open(const fs::path& path)
    {
        ProjectPanel* project = OpenAndWaitForFirstRun(wxString::FromUTF8(path.string()));
        guitest::Flush();
        return project;
    }

    ObjectsModel& Model() const { return *m_panel->GetModel(); }
    ObjectBaseNode* Root(int index) const { return Model().GetRoots()[index].get(); }

    wxString Label(const ObjectBaseNode* node) const
    {
        wxVariant value;
        Model().GetValue(value, node->GetItem(), 0);
        wxDataViewIconText text;
        text << value;
        return text.GetText();
    }
    wxString SizeText(const ObjectBaseNode* node) const
    {
        if (!Model().HasValue(node->GetItem(), 1))
            return "-";
        wxVariant value;
        Model().GetValue(value, node->GetItem(), 1);
        return value.IsNull() ? wxString("-") : value.GetString();
    }

    // The branch as text: one line a node, indented by depth, "label|size|icon".
    void Describe(const ObjectBaseNode* node, int depth, std::vector<wxString>& lines) const
    {
        for (const auto& child : node->children) {
            lines.push_back(wxString(' ', 2 * depth) + Label(child.get()) + "|" + SizeText(child.get()) + "|" +
                            child->icon);
            Describe(child.get(), depth + 1, lines);
        }
    }
    std::vector<wxString> Describe(int root) const
    {
        std::vector<wxString> lines;
        Describe(Root(root), 0, lines);
        return lines;
    }
    std::size_t Elements(int root) const { return Root(root)->CountObjects(); }

    wxString Caption() const { return wxAuiManager::GetManager(m_panel)->GetPane(m_panel).caption; }

    bool TreeHasFocus() const
    {
        const wxWindow* focus = wxWindow::FindFocus();
        return focus && (focus == m_tree || m_tree->IsDescendant(const_cast<wxWindow*>(focus)));
    }
    bool BoxHasFocus() const
    {
        const wxWindow* focus = wxWindow::FindFocus();
        wxSearchCtrl* box = m_panel->GetSearchBox();
        return focus && (focus == box || box->IsDescendant(const_cast<wxWindow*>(focus)));
    }

    ObjectNode* FindElement(const ObjectBaseNode* node, const wxString& label) const
    {
        for (const auto& child : node->children) {
            if (auto* element = dynamic_cast<ObjectNode*>(child.get()); element && Label(element) == label)
                return element;
            if (ObjectNode* below = FindElement(child.get(), label))
                return below;
        }
        return nullptr;
    }

    // Selects the node as the user does: the tree focused, the cursor moved
    // to the top, then down row by row until the node is selected.
    void SelectByKeys(guitest::UserInput& input, const ObjectBaseNode* node)
    {
        ASSERT_TRUE(input.Focus(m_tree));
        m_tree->EnsureVisible(node->GetItem());
        input.Key(WXK_HOME);
        for (int row = 0; row < 200 && m_tree->GetSelection() != node->GetItem(); ++row)
            input.Key(WXK_DOWN);
        ASSERT_EQ(m_tree->GetSelection(), node->GetItem());
    }

    // A blob of no known format holding two copies of a zip between runs of
    // zeros, the last far from its end so that the blob is no archive itself.
    fs::path CarvedBlob()
    {
        const std::string zip = ReadAll(ArchiveFixture("plain.zip"));
        std::string bytes(0x200, '\0');
        for (int copy = 0; copy < 2; ++copy) {
            bytes += zip;
            bytes += std::string(0x200, '\0');
        }
        bytes += std::string(0x20000, '\0');
        const fs::path path = m_dir / "carved.bin";
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }

    FilesPanel* m_panel = nullptr;
    wxDataViewCtrl* m_tree = nullptr;
    fs::path m_dir;
};

// Folders come before files at every level, both sorted without regard to
// case; a folder counts the files at every depth below it, a root shows its
// bare name; doubled separators make no empty folder; sizes show for files
// only; a compressed member has its own icon; the caption gives the totals.
TEST_F(FilesPanelTest, NestedArchiveShowsFoldersFirstWithCounts)
{
    ProjectPanel* project = Open(ArchiveFixture("nested.zip"));
    ASSERT_NE(project, nullptr);
    const std::vector<wxString> expected = {
        "a (3)|-|wxART_FOLDER_OPEN",
        "  b (1)|-|wxART_FOLDER_OPEN",
        "    c|5 B|wxART_FILE",
        "  d|3 B|wxART_FILE",
        "  e|4 B|wxART_FILE",
        "packed (1)|-|wxART_FOLDER_OPEN",
        "  long.txt|6.1 KiB|wxART_FILE_COMPRESSED",
        "x (1)|-|wxART_FOLDER_OPEN",
        "  y (1)|-|wxART_FOLDER_OPEN",
        "    z (1)|-|wxART_FOLDER_OPEN",
        "      deep.txt|14 B|wxART_FILE",
        "A|1 B|wxART_FILE",
        "b|1 B|wxART_FILE",
        "c|1 B|wxART_FILE",
    };
    EXPECT_EQ(Describe(FilesPanel::VirtualFileSystemRoot), expected);
    EXPECT_TRUE(Describe(FilesPanel::CarvedFilesRoot).empty());

    // Roots: bare labels in bold italics, the file system open, its folders closed.
    wxDataViewItemAttr attr;
    EXPECT_EQ(Label(Root(0)), "Virtual File System");
    EXPECT_EQ(Label(Root(1)), "Carved Files");
    EXPECT_TRUE(Model().GetAttr(Root(0)->GetItem(), 0, attr));
    EXPECT_TRUE(attr.GetBold() && attr.GetItalic());
    EXPECT_FALSE(Model().GetAttr(Root(0)->children[0]->GetItem(), 0, attr));
    EXPECT_TRUE(m_tree->IsExpanded(Root(0)->GetItem()));
    EXPECT_FALSE(m_tree->IsExpanded(Root(0)->children[0]->GetItem()));

    const auto analysis = project->GetAnalysis();
    const auto type = analysis->GetAnnotation<zefra::FileType>();
    const auto carved = analysis->GetAnnotation<zefra::SubFiles>();
    ASSERT_TRUE(type && carved);
    EXPECT_EQ(type->GetVirtualFileSystem().size(), 8u);
    EXPECT_EQ(Caption(), wxString::Format("files (8 + %zu)", carved->size()));
}

// The frame's keys, pressed for real: a letter in the tree opens the search
// box holding it and filters; typing goes on in the box; Escape from the box
// and from the tree, and Backspace to an empty box, hide it, rebuild the
// whole tree and leave the focus on the tree; Alt with a letter is left to
// the menus; Ctrl+A in the tree selects every row shown, Ctrl+Shift+A types
// into the search box.
TEST_F(FilesPanelTest, KeysOfTheFrame)
{
    ASSERT_NE(Open(ArchiveFixture("nested.zip")), nullptr);
    const wxString caption = Caption();
    guitest::UserInput input;
    wxSearchCtrl* box = m_panel->GetSearchBox();

    struct Step
    {
        const char* what;
        bool fromTree; // the focus given to the tree first
        std::vector<std::pair<int, int>> keys;
        const char* text;   // the search box's text after
        bool boxShown;
        bool focusInBox;
        std::size_t files;  // files in the tree after
    };
    const Step steps[] = {
        {"a letter in the tree", true, {{'d', 0}}, "d", true, true, 3},
        {"typing on in the box", false, {{'e', 0}, {'e', 0}}, "dee", true, true, 1},
        {"Escape in the box", false, {{WXK_ESCAPE, 0}}, "", false, false, 8},
        {"Escape in the tree, box empty", true, {{WXK_ESCAPE, 0}}, "", false, false, 8},
        {"another letter", true, {{'x', 0}}, "x", true, true, 2}, // "x/..." and ".txt"
        {"Escape in the tree, box full", true, {{WXK_ESCAPE, 0}}, "", false, false, 8},
        {"Backspace to empty", true, {{'p', 0}, {WXK_BACK, 0}}, "", false, false, 8},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        if (step.fromTree) {
            ASSERT_TRUE(input.Focus(m_tree));
        }
        for (const auto& [key, modifiers] : step.keys)
            input.Key(key, modifiers);
        guitest::Flush();
        EXPECT_EQ(box->GetValue(), step.text);
        EXPECT_EQ(box->IsShown(), step.boxShown);
        EXPECT_EQ(BoxHasFocus(), step.focusInBox);
        EXPECT_EQ(TreeHasFocus(), !step.focusInBox);
        EXPECT_EQ(Elements(FilesPanel::VirtualFileSystemRoot), step.files);
        EXPECT_EQ(Caption(), caption); // the totals, whatever the filter hides
    }

    // A filter opens every folder of the files it keeps; matching is by the
    // name the container gives, without regard to case.
    ASSERT_TRUE(input.Focus(m_tree));
    input.Type("DEEP");
    ASSERT_EQ(box->GetValue(), "DEEP");
    const std::vector<wxString> deep = {"x (1)|-|wxART_FOLDER_OPEN", "  y (1)|-|wxART_FOLDER_OPEN",
                                        "    z (1)|-|wxART_FOLDER_OPEN", "      deep.txt|14 B|wxART_FILE"};
    EXPECT_EQ(Describe(FilesPanel::VirtualFileSystemRoot), deep);
    for (const ObjectBaseNode* node = Root(0); !node->children.empty(); node = node->children[0].get())
        EXPECT_TRUE(m_tree->IsExpanded(node->GetItem())) << Label(node);
    input.Key(WXK_ESCAPE);
    ASSERT_TRUE(TreeHasFocus());

    // A letter with Alt held is the menu bar's, not the filter's.
    input.Key('v', wxMOD_ALT);
    guitest::Flush();
    EXPECT_EQ(box->GetValue().utf8_string(), "");
    EXPECT_FALSE(box->IsShown());
    input.Key(WXK_ESCAPE); // closes the View menu
    ASSERT_TRUE(input.Focus(m_tree));

    // Select all: the two roots and the six rows of the open root. With
    // Shift held too it is the capital letter typed into the search box.
    input.Key('a', wxMOD_CONTROL | wxMOD_SHIFT);
    EXPECT_LE(m_tree->GetSelectedItemsCount(), 1);
    EXPECT_EQ(box->GetValue(), "A");
    input.Key(WXK_ESCAPE);
    ASSERT_TRUE(input.Focus(m_tree));
    input.Key('a', wxMOD_CONTROL);
    EXPECT_EQ(m_tree->GetSelectedItemsCount(), 8);
    EXPECT_FALSE(box->IsShown());
}

// The Name column takes the width the Size column leaves, less a vertical
// scroll bar when one is shown, but never less than 220 pixels.
TEST_F(FilesPanelTest, NameColumnKeepsItsMinimumWidth)
{
    ASSERT_NE(Open(ArchiveFixture("many.zip")), nullptr);
    const int sample = m_panel->GetTextExtent(SideTreePanel::SizeSample).GetWidth();
    wxDataViewColumn* name = m_tree->GetColumn(0);
    wxDataViewColumn* size = m_tree->GetColumn(1);
    const wxSize original = m_panel->GetSize();

    struct Case
    {
        int width;
        bool manyRows; // every folder open: a vertical scroll bar
    };
    // The second row changes no size: only the rows opening bring the bar.
    for (const Case c : {Case{600, false}, Case{600, true}, Case{150, true}, Case{150, false}}) {
        SCOPED_TRACE(wxString::Format("%d %d", c.width, c.manyRows).utf8_string());
        if (c.manyRows)
            m_tree->ExpandChildren(Root(0)->GetItem());
        else
            m_tree->Collapse(Root(0)->GetItem());
        m_panel->SetSize(wxSize(c.width, 400));
        // The scroll bar follows the rows once the tree has laid them out,
        // and the columns follow the scroll bar.
        EXPECT_TRUE(guitest::WaitFor([&] { return m_panel->ShowsVerticalScrollBar() == c.manyRows; },
                                     std::chrono::seconds(2)));
        const auto expectedName = [&] {
            int client = m_tree->GetClientSize().GetWidth();
            if (c.manyRows)
                client -= wxSystemSettings::GetMetric(wxSYS_VSCROLL_X, m_tree);
            return std::max(client - sample, 220);
        };
        // The docking manager lays the pane out again when a late caption
        // comes in, which puts the pane's own width back: set it again.
        guitest::WaitFor(
            [&] {
                if (m_panel->GetSize().GetWidth() != c.width)
                    m_panel->SetSize(wxSize(c.width, 400));
                return m_tree->GetClientSize().GetWidth() == c.width && name->GetWidth() == expectedName();
            },
            std::chrono::seconds(3));
        EXPECT_EQ(m_tree->GetClientSize().GetWidth(), c.width);
        EXPECT_EQ(name->GetWidth(), expectedName());
        // The toolkit widens the last column to the tree's edge.
        EXPECT_GE(size->GetWidth(), sample);
        if (c.width == 150) {
            EXPECT_EQ(name->GetWidth(), 220);
        }
    }
    m_panel->SetSize(original);
}

// Carved files are grouped by the name of their type, in address order;
// selecting one previews it, moves the workspace to its start and keeps the
// focus on the tree; selecting a folder changes nothing.
TEST_F(FilesPanelTest, CarvedFilesAreGroupedAndSelectionMovesTheView)
{
    ProjectPanel* project = Open(CarvedBlob());
    ASSERT_NE(project, nullptr);
    const auto carved = project->GetAnalysis()->GetAnnotation<zefra::SubFiles>();
    ASSERT_TRUE(carved);
    ASSERT_EQ(carved->size(), 2u);
    const wxString size = FormatHumanSize(ReadAll(ArchiveFixture("plain.zip")).size());
    std::vector<wxString> expected = {"zip (2)|-|wxART_FILETYPE_ARCHIVE"};
    for (const auto& [start, file] : carved->GetElements())
        expected.push_back("  " + wxString(file.GetName()) + "|" + size + "|wxART_FILETYPE_ARCHIVE");
    EXPECT_EQ(Describe(FilesPanel::CarvedFilesRoot), expected);
    EXPECT_EQ(Caption(), "files (0 + 2)");

    const ObjectNode* second = dynamic_cast<ObjectNode*>(Root(1)->children[0]->children.at(1).get());
    ASSERT_NE(second, nullptr);
    EXPECT_TRUE(m_tree->IsExpanded(Root(1)->children[0]->GetItem()));
    guitest::UserInput input;
    SelectByKeys(input, second);
    guitest::Flush();
    EXPECT_EQ(project->GetCursorAddress(), second->value);
    EXPECT_TRUE(TreeHasFocus());
}

// The caption gives the totals of the analysis, as the analysis dump prints
// them: a MinGW program holds two carved files (its icon and its bitmap
// resources), a native ELF none, the same program with a zip appended one
// more, which selecting shows in the workspace at its address.
TEST_F(FilesPanelTest, RealProgramsCaptionsAndCarvedOverlay)
{
    const fs::path fixtures(buildpaths::FixtureDir());
    const fs::path overlay = m_dir / "with-zip.exe";
    std::ofstream(overlay, std::ios::binary) << ReadAll(fixtures / "sample-x86_64.exe")
                                             << ReadAll(ArchiveFixture("plain.zip"));
    struct Case
    {
        fs::path file;
        const char* caption;
    };
    const Case cases[] = {
        {fixtures / "sample-x86_64.exe", "files (0 + 2)"},
        {fixtures / "sample-native.elf", "files (0 + 0)"},
        {overlay, "files (0 + 3)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file.string());
        ProjectPanel* project = Open(c.file);
        ASSERT_NE(project, nullptr);
        EXPECT_EQ(Caption(), c.caption);
        EXPECT_TRUE(Root(0)->children.empty());
    }
    std::vector<wxString> kinds;
    const ObjectBaseNode* zip = nullptr;
    for (const auto& kind : Root(1)->children) {
        kinds.push_back(Label(kind.get()));
        if (kinds.back() == "zip (1)")
            zip = kind.get();
    }
    EXPECT_EQ(kinds, (std::vector<wxString>{"DIB (2)", "zip (1)"}));
    ASSERT_NE(zip, nullptr);
    const auto* carved = dynamic_cast<ObjectNode*>(zip->children.at(0).get());
    ASSERT_NE(carved, nullptr);
    guitest::UserInput input;
    SelectByKeys(input, carved);
    guitest::Flush();
    EXPECT_EQ(GetTestApp().GetWindow()->GetCurrentProject()->GetCursorAddress(), carved->value);
    EXPECT_TRUE(TreeHasFocus());
}

// While the analysis runs, activating anything only says so; afterwards a
// folder toggles, a virtual file opens as a new workspace above this one
// and a carved file opens as well.
TEST_F(FilesPanelTest, ActivationWaitsForTheAnalysisThenOpens)
{
    ProjectPanel* project = Open(ArchiveFixture("nested.zip"));
    ASSERT_NE(project, nullptr);
    const std::uint16_t id = project->GetAnalysisId();
    guitest::UserInput input;
    const ObjectBaseNode* folder = Root(0)->children[0].get();
    SelectByKeys(input, folder);
    {
        HeldRun held(project->GetAnalysis());
        guitest::ModalAnswerer answers;
        input.Key(WXK_RETURN);
        ASSERT_EQ(answers.GetMessages().size(), 1u);
        EXPECT_EQ(answers.GetMessages()[0].text, "Please wait for analysis to finish");
        EXPECT_EQ(answers.GetMessages()[0].title, "Message");
        EXPECT_FALSE(m_tree->IsExpanded(folder->GetItem()));
    }
    ASSERT_TRUE(guitest::WaitFor([&] { return !project->GetAnalysis()->IsRunning(); }));
    guitest::Flush();
    folder = Root(0)->children[0].get(); // rebuilt when the run finished
    SelectByKeys(input, folder);
    input.Key(WXK_RETURN);
    EXPECT_TRUE(m_tree->IsExpanded(folder->GetItem()));
    input.Key(WXK_RETURN);
    EXPECT_FALSE(m_tree->IsExpanded(folder->GetItem()));

    const ObjectNode* deep = FindElement(Root(0), "deep.txt");
    ASSERT_NE(deep, nullptr);
    m_tree->Expand(Root(0)->children[2]->GetItem());
    m_tree->ExpandChildren(Root(0)->children[2]->GetItem());
    SelectByKeys(input, deep);
    const std::size_t before = GetTestApp().GetWindow()->GetProjects().size();
    input.Key(WXK_RETURN);
    ASSERT_TRUE(guitest::WaitFor([&] { return GetTestApp().GetWindow()->GetProjects().size() == before + 1; }));
    ProjectPanel* opened = GetTestApp().GetWindow()->GetCurrentProject();
    ASSERT_NE(opened, nullptr);
    EXPECT_NE(opened->GetAnalysisId(), id);
    EXPECT_EQ(opened->GetAnalysis()->GetFile()->GetSize(), 14u);
}

// A carved file opens as a new workspace holding its bytes.
TEST_F(FilesPanelTest, ActivatingACarvedFileOpensItsBytes)
{
    ProjectPanel* project = Open(CarvedBlob());
    ASSERT_NE(project, nullptr);
    const ObjectNode* first = dynamic_cast<ObjectNode*>(Root(1)->children.at(0)->children.at(0).get());
    ASSERT_NE(first, nullptr);
    guitest::UserInput input;
    SelectByKeys(input, first);
    const std::size_t before = GetTestApp().GetWindow()->GetProjects().size();
    input.Key(WXK_RETURN);
    ASSERT_TRUE(guitest::WaitFor([&] { return GetTestApp().GetWindow()->GetProjects().size() == before + 1; }));
    ProjectPanel* opened = GetTestApp().GetWindow()->GetCurrentProject();
    ASSERT_NE(opened, nullptr);
    EXPECT_EQ(opened->GetAnalysis()->GetFile()->GetSize(), ReadAll(ArchiveFixture("plain.zip")).size());
}

// The element selected in a workspace is selected again when the panel
// comes back to that workspace, and forgotten when it closes.
TEST_F(FilesPanelTest, RememberedElementFollowsTheWorkspace)
{
    ProjectPanel* nested = Open(ArchiveFixture("nested.zip"));
    ASSERT_NE(nested, nullptr);
    guitest::UserInput input;
    const ObjectNode* b = FindElement(Root(0), "b");
    ASSERT_NE(b, nullptr);
    const zefra::Note* element = b->data;
    SelectByKeys(input, b);

    ProjectPanel* tar = Open(ArchiveFixture("plain.tar"));
    ASSERT_NE(tar, nullptr);
    EXPECT_EQ(Caption(), "files (2 + 0)");
    EXPECT_EQ(FindElement(Root(0), "b"), nullptr);

    PostToHub(AnalysisEvent(EVT_PROJECT_SWITCHED, nested->GetAnalysisId()));
    guitest::Flush();
    const auto* selected = dynamic_cast<ObjectNode*>(NodeOf(m_tree->GetSelection()));
    ASSERT_NE(selected, nullptr);
    EXPECT_EQ(selected->data, element);
    EXPECT_EQ(Caption(), "files (8 + 0)");

    // A workspace that is not shown closing changes nothing here.
    ASSERT_TRUE(GetTestApp().GetWindow()->CloseProject(tar));
    guitest::Flush();
    PostToHub(AnalysisEvent(EVT_PROJECT_SWITCHED, nested->GetAnalysisId()));
    guitest::Flush();
    EXPECT_EQ(Elements(FilesPanel::VirtualFileSystemRoot), 8u);

    // The shown one closing leaves the bare roots.
    ASSERT_TRUE(GetTestApp().GetWindow()->CloseProject(nested));
    guitest::Flush();
    ASSERT_EQ(Model().GetRoots().size(), 2u);
    EXPECT_TRUE(Root(0)->children.empty());
    EXPECT_TRUE(Root(1)->children.empty());
}

// Right clicks: on one file the workspace's menu of that element, titled
// with its name; on several the several-files menu; on a folder alone the
// "Expand All" menu, which opens everything below it.
TEST_F(FilesPanelTest, RightClickMenus)
{
    ASSERT_NE(Open(ArchiveFixture("nested.zip")), nullptr);
    guitest::UserInput input;
    std::vector<wxString> titles;
    auto rightClick = [&](const ObjectBaseNode* node) {
        m_tree->EnsureVisible(node->GetItem());
        guitest::Flush();
        const wxRect rect = m_tree->GetItemRect(node->GetItem(), m_tree->GetColumn(0));
        guitest::PopupCatcher catcher(m_panel);
        auto title = [&](wxMenuEvent& event) {
            event.Skip();
            if (event.GetMenu() && !event.GetMenu()->GetParent())
                titles.push_back(event.GetMenu()->GetTitle());
        };
        m_panel->Bind(wxEVT_MENU_OPEN, title);
        input.Click(m_tree, rect.GetPosition() + wxPoint(rect.width / 2, rect.height / 2), wxMOUSE_BTN_RIGHT);
        guitest::WaitFor([&] { return !catcher.shown.empty(); }, std::chrono::seconds(3));
        m_panel->Unbind(wxEVT_MENU_OPEN, title);
        guitest::Flush();
        return catcher.shown.empty() ? wxString("(none)") : catcher.shown.back();
    };

    const ObjectNode* file = FindElement(Root(0), "A");
    SelectByKeys(input, file);
    const wxString one = rightClick(file);
    EXPECT_NE(one, "(none)");
    ASSERT_FALSE(titles.empty());
    EXPECT_EQ(titles.back(), "A");

    ASSERT_TRUE(input.Focus(m_tree));
    input.Key('a', wxMOD_CONTROL);
    const wxString several = rightClick(file);
    EXPECT_TRUE(several.Contains("Dump all to ...")) << several;
    EXPECT_NE(several, one);

    const ObjectBaseNode* folder = Root(0)->children[0].get();
    SelectByKeys(input, folder);
    EXPECT_EQ(rightClick(folder), "Expand All*");
}

// "Dump all to ..." of every member of an archive whose member names hold
// "..", absolute paths and empty segments writes each one into the chosen
// folder and nothing anywhere else.
TEST_F(FilesPanelTest, DumpingAHostileArchiveStaysInTheChosenFolder)
{
    ProjectPanel* project = Open(ArchiveFixture("hostile.tar"));
    ASSERT_NE(project, nullptr);
    EXPECT_EQ(Caption(), "files (6 + 0)");
    std::vector<std::shared_ptr<const zefra::Note>> files;
    const auto type = project->GetAnalysis()->GetAnnotation<zefra::FileType>();
    for (const auto& member : type->GetVirtualFileSystem())
        files.emplace_back(type, &member);

    const fs::path chosen = m_dir / "deep" / "chosen";
    fs::create_directories(chosen);
    {
        guitest::ModalAnswerer answers;
        EXPECT_EQ(project->DumpFilesTo(files, wxString::FromUTF8(chosen.string())), 6u);
    }
    std::set<std::string> written;
    for (const auto& entry : fs::recursive_directory_iterator(m_dir))
        written.insert(fs::relative(entry.path(), m_dir).string());
    const std::set<std::string> expected = {"deep", "deep/chosen", "deep/chosen/vfs_.._up.txt",
                                            "deep/chosen/vfs__abs.txt", "deep/chosen/vfs_a__b.txt",
                                            "deep/chosen/vfs_a_.._.._x.txt", "deep/chosen/vfs_._c_.._.._.._y.txt",
                                            "deep/chosen/vfs_ok.txt"};
    EXPECT_EQ(written, expected);
    EXPECT_EQ(ReadAll(chosen / "vfs_.._up.txt"), "../up.txt");
}

} // namespace

} // namespace filespanel_test
