// The event bindings of the files panel, the preferences dialog and the
// markup viewer, one row each as the user meets it: the event, the control
// it comes from and what its handler does, driven through real key presses
// and clicks on the control in the main window or the shown dialog.
#include "engine/zefra.h"
#include "gui/app/configstore.h"
#include "gui/app/intelligenceservices.h"
#include "gui/app/openwithentry.h"
#include "gui/dialogs/corpusdlg.h"
#include "gui/dialogs/optionsdialog.h"
#include "gui/markup/bmleditor.h"
#include "gui/markup/wikidialog.h"
#include "gui/panels/filespanel.h"
#include "gui/panels/objectsmodel.h"
#include "gui/window/disasmwin.h"
#include "gui/workspace/projectpanel.h"
#include "tests/support/buildpaths.h"
#include "tests/support/findchild.h"
#include "tests/support/guitest.h"
#include "tests/support/popupcatcher.h"
#include "tests/support/settingguard.h"
#include "tests/support/testapp.h"
#include "tests/support/userinput.h"

#include <gtest/gtest.h>

#include <wx/bookctrl.h>
#include <wx/button.h>
#include <wx/editlbox.h>
#include <wx/filepicker.h>
#include <wx/fontpicker.h>
#include <wx/scrolwin.h>
#include <wx/srchctrl.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>

namespace eventtables_test {

namespace {

namespace fs = std::filesystem;
using guitest::UserInput;

std::string ReadAll(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

bool FocusIn(wxWindow* window)
{
    const wxWindow* focus = wxWindow::FindFocus();
    return focus && (focus == window || window->IsDescendant(const_cast<wxWindow*>(focus)));
}

wxPoint Centre(const wxRect& rect)
{
    return rect.GetPosition() + wxPoint(rect.width / 2, rect.height / 2);
}

// One row of a window's event table: what the user does to the control and
// what the handler must have done, checked by `drive`.
struct Row
{
    const char* window;
    const char* event;
    int id; // the control's id; wxID_ANY for any control
    const char* handler;
    std::function<void()> drive;
};

class EventTables : public testing::Test
{
protected:
    static void SetUpTestSuite() { GetTestApp().EnsureMainWindow(); }

    void SetUp() override
    {
        m_dir = fs::temp_directory_path() / ("eventtables-" + std::to_string(getpid()));
        fs::create_directories(m_dir);
        m_panel = guitest::FindChild<FilesPanel>(GetTestApp().GetWindow());
        ASSERT_NE(m_panel, nullptr);
        m_tree = m_panel->GetTree();
        m_box = m_panel->GetSearchBox();
    }
    void TearDown() override
    {
        GetTestApp().CloseAllProjects();
        fs::remove_all(m_dir);
    }

    // --- the files panel ---------------------------------------------------

    ProjectPanel* Open(const fs::path& path)
    {
        ProjectPanel* project = OpenAndWaitForFirstRun(wxString::FromUTF8(path.string()));
        guitest::Flush();
        return project;
    }
    ObjectsModel& Model() const { return *m_panel->GetModel(); }
    ObjectBaseNode* Root(int index) const { return Model().GetRoots().at(index).get(); }
    wxString Label(const ObjectBaseNode* node) const
    {
        wxVariant value;
        Model().GetValue(value, node->GetItem(), 0);
        wxDataViewIconText text;
        text << value;
        return text.GetText();
    }
    const ObjectNode* FindFile(const ObjectBaseNode* node, const wxString& label) const
    {
        for (const auto& child : node->children) {
            if (auto* file = dynamic_cast<ObjectNode*>(child.get()); file && Label(file) == label)
                return file;
            if (const ObjectNode* below = FindFile(child.get(), label))
                return below;
        }
        return nullptr;
    }
    // The files of the virtual file system the tree shows.
    std::size_t Files() const { return Root(FilesPanel::VirtualFileSystemRoot)->CountObjects(); }
    void SelectByKeys(UserInput& input, const ObjectBaseNode* node)
    {
        ASSERT_TRUE(input.Focus(m_tree));
        m_tree->EnsureVisible(node->GetItem());
        input.Key(WXK_HOME);
        for (int row = 0; row < 200 && m_tree->GetSelection() != node->GetItem(); ++row)
            input.Key(WXK_DOWN);
        ASSERT_EQ(m_tree->GetSelection(), node->GetItem());
    }
    // A blob of no known format holding a zip between runs of zeros: one
    // carved file with a start offset.
    fs::path CarvedBlob() const
    {
        const std::string zip = ReadAll(fs::path(buildpaths::FixtureDir()) / "archives" / "plain.zip");
        const fs::path path = m_dir / "carved.bin";
        std::ofstream(path, std::ios::binary) << std::string(0x200, '\0') << zip << std::string(0x20000, '\0');
        return path;
    }

    std::vector<Row> FilesPanelRows();
    std::vector<Row> PreferencesRows(OptionsDialog* dialog);
    std::vector<Row> ViewerRows(WikiDialog* viewer, std::vector<wxString>& opened);

    UserInput m_input;
    fs::path m_dir;
    FilesPanel* m_panel = nullptr;
    wxDataViewCtrl* m_tree = nullptr;
    wxSearchCtrl* m_box = nullptr;
};

std::vector<Row> EventTables::FilesPanelRows()
{
    const fs::path nested = fs::path(buildpaths::FixtureDir()) / "archives" / "nested.zip";
    return {
        {"FilesPanel", "wxEVT_DATAVIEW_ITEM_ACTIVATED", 5, "FilesPanel::OnItemActivated",
         [&, nested] {
             ProjectPanel* project = Open(nested);
             ASSERT_NE(project, nullptr);
             const ObjectNode* deep = FindFile(Root(0), "deep.txt");
             ASSERT_NE(deep, nullptr);
             m_tree->ExpandAncestors(deep->GetItem());
             SelectByKeys(m_input, deep);
             const std::size_t before = GetTestApp().GetWindow()->GetProjects().size();
             m_input.Key(WXK_RETURN); // the tree reports Return on a row as its activation
             ASSERT_TRUE(guitest::WaitFor(
                 [&] { return GetTestApp().GetWindow()->GetProjects().size() == before + 1; }));
             ProjectPanel* opened = GetTestApp().GetWindow()->GetCurrentProject();
             ASSERT_NE(opened, nullptr);
             EXPECT_NE(opened, project);
             EXPECT_EQ(opened->GetAnalysis()->GetFile()->GetSize(), 14u);
             GetTestApp().CloseAllProjects();
         }},
        {"FilesPanel", "wxEVT_DATAVIEW_SELECTION_CHANGED", 5, "FilesPanel::OnSelectionChanged",
         [&] {
             ProjectPanel* project = Open(CarvedBlob());
             ASSERT_NE(project, nullptr);
             ASSERT_FALSE(Root(1)->children.empty());
             const auto* carved = dynamic_cast<const ObjectNode*>(Root(1)->children[0]->children.at(0).get());
             ASSERT_NE(carved, nullptr);
             ASSERT_NE(carved->value, project->GetCursorAddress());
             SelectByKeys(m_input, carved);
             guitest::Flush();
             EXPECT_EQ(project->GetCursorAddress(), carved->value);
             EXPECT_TRUE(FocusIn(m_tree)) << "the focus comes back to the tree";
             GetTestApp().CloseAllProjects();
         }},
        {"FilesPanel", "wxEVT_DATAVIEW_ITEM_CONTEXT_MENU", 5, "FilesPanel::OnContextMenu",
         [&, nested] {
             ASSERT_NE(Open(nested), nullptr);
             const ObjectNode* file = FindFile(Root(0), "A");
             ASSERT_NE(file, nullptr);
             SelectByKeys(m_input, file);
             m_tree->EnsureVisible(file->GetItem());
             guitest::Flush();
             // Idle work the windows left for later turns may still move the
             // rows, and a busy machine lays the tree out late: the click goes
             // where the row is once that work has ended and the row has kept
             // its place for a while.
             guitest::WaitFor([] { return !wxTheApp->ProcessIdle(); }, std::chrono::seconds(3));
             wxRect place;
             int still = 0;
             guitest::WaitFor(
                 [&] {
                     const wxRect now = m_tree->GetItemRect(file->GetItem(), m_tree->GetColumn(0));
                     still = now == place ? still + 1 : 0;
                     place = now;
                     return still >= 10;
                 },
                 std::chrono::seconds(5));
             wxString title;
             auto record = [&](wxMenuEvent& event) {
                 event.Skip();
                 if (event.GetMenu() && !event.GetMenu()->GetParent())
                     title = event.GetMenu()->GetTitle();
             };
             guitest::PopupCatcher catcher(m_panel);
             m_panel->Bind(wxEVT_MENU_OPEN, record);
             m_input.Click(m_tree, Centre(m_tree->GetItemRect(file->GetItem(), m_tree->GetColumn(0))),
                           wxMOUSE_BTN_RIGHT);
             guitest::WaitFor([&] { return !catcher.shown.empty(); }, std::chrono::seconds(10));
             m_panel->Unbind(wxEVT_MENU_OPEN, record);
             ASSERT_EQ(catcher.shown.size(), 1u);
             EXPECT_EQ(title, "A") << "the workspace's menu of that file";
             EXPECT_NE(catcher.shown[0], "Expand All*");
         }},
        {"FilesPanel", "wxEVT_CHAR", wxID_ANY, "FilesPanel::OnChar",
         [&] {
             // The workspace of the row before is still open.
             ASSERT_EQ(Files(), 8u);
             struct Key
             {
                 const char* what;
                 int code, modifiers;
                 const char* box; // the search box's text after
                 bool boxFocused;
                 std::size_t files;    // shown after
                 int selected;         // rows selected after, -1: not checked
             };
             const Key keys[] = {
                 {"a printable key opens the box", 'd', wxMOD_NONE, "d", true, 3, -1},
                 {"Escape empties and hides it", WXK_ESCAPE, wxMOD_NONE, "", false, 8, -1},
                 {"Ctrl+A selects every row", 'a', wxMOD_CONTROL, "", false, 8, 8},
                 {"Ctrl+Shift+A is typed", 'a', wxMOD_CONTROL | wxMOD_SHIFT, "A", true, 5, -1},
                 {"Escape again", WXK_ESCAPE, wxMOD_NONE, "", false, 8, -1},
                 {"another key goes on to the tree", WXK_END, wxMOD_NONE, "", false, 8, 1},
             };
             for (const Key& key : keys) {
                 SCOPED_TRACE(key.what);
                 ASSERT_TRUE(m_input.Focus(m_tree));
                 m_input.Key(key.code, key.modifiers);
                 guitest::Flush();
                 EXPECT_EQ(m_box->GetValue(), key.box);
                 EXPECT_EQ(m_box->IsShown(), !wxString(key.box).empty());
                 EXPECT_EQ(FocusIn(m_box), key.boxFocused);
                 EXPECT_EQ(Files(), key.files);
                 if (key.boxFocused) {
                     EXPECT_EQ(m_box->GetInsertionPoint(), m_box->GetLastPosition());
                 }
                 if (key.selected >= 0) {
                     EXPECT_EQ(m_tree->GetSelectedItemsCount(), key.selected);
                 }
             }
             // End moved the tree's cursor to its last row.
             wxDataViewItemArray roots;
             Model().GetChildren(wxDataViewItem(), roots);
             EXPECT_EQ(m_tree->GetSelection(), roots.back());
         }},
        {"FilesPanel", "wxEVT_TEXT", 6, "FilesPanel::OnSearchText",
         [&] {
             ASSERT_EQ(m_box->GetId(), 6);
             ASSERT_TRUE(m_input.Focus(m_tree));
             m_input.Type("dee");
             ASSERT_TRUE(FocusIn(m_box));
             EXPECT_TRUE(m_box->IsShown());
             EXPECT_EQ(Files(), 1u) << "deep.txt";
             for (int n = 0; n < 3; ++n)
                 m_input.Key(WXK_BACK);
             guitest::Flush();
             EXPECT_FALSE(m_box->IsShown());
             EXPECT_TRUE(FocusIn(m_tree));
             EXPECT_EQ(Files(), 8u);
         }},
        {"FilesPanel", "wxEVT_SEARCH_CANCEL", 6, "FilesPanel::ClearSearch",
         [&] {
             ASSERT_TRUE(m_input.Focus(m_tree));
             m_input.Type("x");
             ASSERT_EQ(m_box->GetValue(), "x");
             // The cancel button sits at the right end of the search box.
             const wxSize size = m_box->GetSize();
             m_input.Click(m_box, wxPoint(size.x - size.y / 2, size.y / 2));
             guitest::Flush();
             EXPECT_EQ(m_box->GetValue(), "");
             EXPECT_FALSE(m_box->IsShown());
             EXPECT_TRUE(FocusIn(m_tree));
             EXPECT_EQ(Files(), 8u);
         }},
    };
}

std::vector<Row> EventTables::PreferencesRows(OptionsDialog* dialog)
{
    // The button of a row: shown on its page and scrolled into view, as the
    // user brings it up before clicking it.
    const auto reveal = [dialog](int id) -> wxWindow* {
        wxWindow* control = dialog->FindWindow(id);
        if (!control)
            return nullptr;
        wxBookCtrlBase* book = dialog->GetNotebook();
        for (size_t n = 0; n < book->GetPageCount(); ++n)
            if (book->GetPage(n)->IsDescendant(control))
                book->SetSelection(n);
        if (auto* scrolled = dynamic_cast<wxScrolledWindow*>(control->GetParent())) {
            int unitX = 1, unitY = 1;
            scrolled->GetScrollPixelsPerUnit(&unitX, &unitY);
            const wxPoint at = scrolled->CalcUnscrolledPosition(control->GetPosition());
            if (unitY > 0)
                scrolled->Scroll(-1, std::max(0, at.y - 20) / unitY);
        }
        guitest::Settle();
        return control;
    };
    // A button of the table, known by its id and its text (its label, or
    // the tooltip of a picture button), clicked.
    const auto click = [this, reveal](int id, const wxString& text) {
        auto* button = dynamic_cast<wxButton*>(reveal(id));
        ASSERT_NE(button, nullptr) << text;
        ASSERT_TRUE(button->GetLabel() == text || button->GetToolTipText() == text) << id << " is not " << text;
        ASSERT_TRUE(button->IsShownOnScreen()) << text;
        m_input.Click(button, Centre(wxRect(button->GetClientSize())));
    };
    // A reset button: its picker, set to a path, is emptied; nothing is
    // stored before the dialog's settings are saved.
    const auto reset = [dialog, click](int id, const char* tip, const char* key) {
        auto* picker = dynamic_cast<wxPickerBase*>(dialog->FindField(key));
        ASSERT_NE(picker, nullptr) << key;
        ASSERT_TRUE(picker->IsEnabled()) << key;
        const wxString stored = GetTestApp().GetConfig()->Read(key, "<none>");
        picker->GetTextCtrl()->SetValue(wxString::FromUTF8(fs::temp_directory_path().string()));
        click(id, tip);
        EXPECT_EQ(picker->GetTextCtrl()->GetValue(), "");
        EXPECT_EQ(GetTestApp().GetConfig()->Read(key, "<none>"), stored);
    };
    return {
        {"OptionsDialog", "wxEVT_BUTTON", OptionsDialog::ID_EDIT_CORPORA, "OptionsDialog::OnEditCorpora",
         [=, this] {
             // The corpus dialog's own editing has its tests; here the user
             // leaves it with the list "alpha", "beta" and OK.
             guitest::WhenModal edit([&](wxDialog* shown) {
                 auto* corpus = dynamic_cast<CorpusDlg*>(shown);
                 ASSERT_NE(corpus, nullptr) << shown->GetTitle();
                 corpus->GetListBox()->SetStrings(wxArrayString(2, std::vector<wxString>{"alpha", "beta"}.data()));
                 ASSERT_TRUE(m_input.Focus(corpus->FindWindow(wxID_OK)));
                 m_input.Key(WXK_RETURN);
             });
             click(OptionsDialog::ID_EDIT_CORPORA, "Add/Remove Corpus");
             EXPECT_EQ(edit.GetTitles().size(), 1u);
             const auto& rows = dialog->GetCorpusRows();
             ASSERT_EQ(rows.size(), 2u);
             EXPECT_EQ(GetCorpusName(rows[1]), "beta");
             EXPECT_EQ(rows[1].picker->GetPickerCtrl()->GetToolTipText(), "Path to samples directory for corpus beta");
         }},
        {"OptionsDialog", "wxEVT_BUTTON", OptionsDialog::ID_EXPLORER_MENU, "RegisterExplorerMenu",
         [=, this] {
             // The entry goes to a folder of the test's own.
             wxString oldHome;
             const bool hadHome = wxGetEnv("XDG_DATA_HOME", &oldHome);
             wxSetEnv("XDG_DATA_HOME", wxString::FromUTF8(m_dir.string()));
             guitest::WhenModal answers([](wxDialog*) {});
             click(OptionsDialog::ID_EXPLORER_MENU, "Add to explorer context menu");
             if (hadHome)
                 wxSetEnv("XDG_DATA_HOME", oldHome);
             else
                 wxUnsetEnv("XDG_DATA_HOME");
             EXPECT_EQ(answers.GetMessages(), std::vector<wxString>{"Entry created successfully"});
             std::string entry = ReadAll(m_dir / "applications" / "quorix-open-with.desktop");
             EXPECT_NE(entry.find("Name=Open with Quorix"), std::string::npos) << entry;
         }},
        {"OptionsDialog", "wxEVT_BUTTON", OptionsDialog::ID_RESET_USER_DATA, "OptionsDialog::OnResetUserDataPath",
         [=] { reset(OptionsDialog::ID_RESET_USER_DATA, "Reset / do not use any user directory", "Analysis/UserDataPath"); }},
        {"OptionsDialog", "wxEVT_BUTTON", OptionsDialog::ID_RESET_VIRTUAL_ENV, "OptionsDialog::OnResetVirtualEnv",
         [=] { reset(OptionsDialog::ID_RESET_VIRTUAL_ENV, "Reset / no virtual env", "Analysis/PythonVirtualEnv"); }},
        {"OptionsDialog", "wxEVT_BUTTON", OptionsDialog::ID_RESET_SCRIPT, "OptionsDialog::OnResetDefaultScript",
         [=] { reset(OptionsDialog::ID_RESET_SCRIPT, "Reset / do not load any script", "GUI/DefaultScript"); }},
        {"OptionsDialog", "wxEVT_FONTPICKER_CHANGED", OptionsDialog::ID_FONT, "FontSelfCheck",
         [=] {
             wxFontPickerCtrl* picker = dialog->GetFontPicker();
             ASSERT_EQ(picker->GetId(), OptionsDialog::ID_FONT);
             reveal(OptionsDialog::ID_FONT);
             // The font chooser the picker's button opens is the system's own
             // window, outside the toolkit's dialogs, which the simulated
             // input cannot work reliably: the event is sent to the picker
             // as its native button sends it when the user has chosen.
             std::vector<wxString> titles;
             guitest::WhenModal check([&](wxDialog* shown) { titles.push_back(shown->GetTitle()); });
             const wxFont chosen(wxFontInfo(14).FaceName("DejaVu Sans Mono"));
             picker->SetSelectedFont(chosen);
             wxFontPickerEvent event(picker, picker->GetId(), chosen);
             picker->GetEventHandler()->ProcessEvent(event);
             EXPECT_EQ(titles, std::vector<wxString>{"Font self-check"}) << "at once, not when the dialog is saved";
         }},
    };
}

std::vector<Row> EventTables::ViewerRows(WikiDialog* viewer, std::vector<wxString>& opened)
{
    return {
        {"WikiDialog", "EVT_BML_LINK", wxID_ANY, "WikiDialog::OnLink",
         [this, viewer, &opened] {
             BinaryMarkupEditor& editor = *viewer->GetEditor();
             const int url = editor.FindMarkup("url");
             uint32_t link = bml::None;
             for (uint32_t i = 0; i < editor.GetElementCount() && link == bml::None; ++i)
                 if (editor.GetElements()[i].markup == url)
                     link = i;
             ASSERT_NE(link, bml::None);
             m_input.Click(&editor, editor.CalcScrolledPosition(Centre(editor.GetElements()[link].Rect())));
             EXPECT_EQ(opened, std::vector<wxString>{"https://example.org/news?a=1&b=2"}) << "unchanged";
         }},
    };
}

// Every row of the three tables, in table order, and the files panel's root
// categories.
TEST_F(EventTables, EveryRowDoesWhatItsHandlerMust)
{
    // The root categories: numbers, labels and icons, made in key order.
    ASSERT_EQ(FilesPanel::CategoryTable.size(), 2u);
    EXPECT_EQ(wxString(FilesPanel::CategoryTable.at(0).first), "Virtual File System");
    EXPECT_EQ(wxString(FilesPanel::CategoryTable.at(0).second), "wxART_TAB_CONTENT");
    EXPECT_EQ(wxString(FilesPanel::CategoryTable.at(1).first), "Carved Files");
    EXPECT_EQ(wxString(FilesPanel::CategoryTable.at(1).second), "wxART_DUMP");
    ASSERT_EQ(Model().GetRoots().size(), 2u);
    EXPECT_EQ(Label(Root(0)), "Virtual File System");
    EXPECT_EQ(Root(0)->icon, "wxART_TAB_CONTENT");
    EXPECT_EQ(Label(Root(1)), "Carved Files");
    EXPECT_EQ(Root(1)->icon, "wxART_DUMP");
    EXPECT_EQ(m_tree->GetId(), SideTreePanel::TreeId);
    EXPECT_EQ(m_tree->GetId(), 5);
    EXPECT_TRUE(m_tree->HasFlag(wxDV_MULTIPLE) && m_tree->HasFlag(wxDV_NO_HEADER));
    EXPECT_EQ(m_box->GetDescriptiveText(), "Filter the files by name");

    for (const Row& row : FilesPanelRows()) {
        SCOPED_TRACE(wxString::Format("%s %s %d %s", row.window, row.event, row.id, row.handler).utf8_string());
        row.drive();
    }

    // The preferences, shown as the user sees them, on settings of the test.
    testsupport::SettingGuard venv(GetTestApp().GetConfig(), "Analysis/PythonVirtualEnv");
    testsupport::SettingGuard script(GetTestApp().GetConfig(), "GUI/DefaultScript");
    testsupport::SettingGuard userData(GetTestApp().GetConfig(), "Analysis/UserDataPath");
    GetTestApp().GetConfig()->DeleteGroup("Corpus");
    // This test starts no interpreter, which the engine's service list
    // needs: the services' rows are another suite's.
    GetTestApp().SetIntelligenceServiceLister([] { return std::vector<IntelligenceServiceConfig>{}; });
    struct ListerReset {
        ~ListerReset() { GetTestApp().SetIntelligenceServiceLister({}); }
    } listerReset;
    {
        TestApp& app = GetTestApp();
        auto* dialog = new OptionsDialog(nullptr, {app.GetConfig(), app.GetCache(), app.GetAnalysisEnvironment(),
                                                   app.ListThemes(), [&app] { return app.ListIntelligenceServices(); }});
        dialog->Show();
        ASSERT_TRUE(guitest::WaitFor([&] { return dialog->IsShownOnScreen(); }));
        guitest::Settle();
        for (const Row& row : PreferencesRows(dialog)) {
            SCOPED_TRACE(wxString::Format("%s %s %d %s", row.window, row.event, row.id, row.handler).utf8_string());
            row.drive();
        }
        dialog->Destroy();
        guitest::Flush();
    }
    GetTestApp().GetConfig()->DeleteGroup("Corpus");

    // The markup viewer with a link in its text.
    std::vector<wxString> opened;
    auto* viewer = new WikiDialog(nullptr, "Read [url]https://example.org/news?a=1&b=2[/url] first", "News", "");
    viewer->m_openUrl = [&](const wxString& url) {
        opened.push_back(url);
        return true;
    };
    viewer->Show();
    ASSERT_TRUE(guitest::WaitFor([&] { return viewer->IsShownOnScreen(); }));
    guitest::Settle();
    for (const Row& row : ViewerRows(viewer, opened)) {
        SCOPED_TRACE(wxString::Format("%s %s %d %s", row.window, row.event, row.id, row.handler).utf8_string());
        row.drive();
    }
    viewer->Destroy();
    guitest::Flush();
}

} // namespace

} // namespace eventtables_test
