// The transform dialog, driven with real keys and clicks over the built-in
// catalogue and a user transform file of its own (in a temporary user data
// folder): the catalogue tree's folders and filter, steps appended from the
// tree, the debounced preview run and its step colours, failures, switched
// off steps, the output buttons, the two previews, chain templates in the
// settings, the '+' user transform with its backup, and closing the dialog
// while a slow step runs.
#include "engine/core/environment.h"
#include "gui/app/pymodule.h"
#include "gui/app/pyrunner.h"
#include "engine/core/file.h"
#include "gui/app/configstore.h"
#include "gui/dialogs/pythoneditor.h"
#include "gui/dialogs/transformchain.h"
#include "gui/dialogs/transformdialog.h"
#include "gui/markup/bmleditor.h"
#include "gui/toolkit/theme.h"
#include "gui/toolkit/entryctrls.h"
#include "gui/views/hexview.h"
#include "gui/workspace/projectpanel.h"
#include "gui/workspace/transformpreview.h"
#include "gui/toolkit/wraptext.h"
#include "tests/support/buildpaths.h"
#include "tests/support/dialoginput.h"
#include "tests/support/findchild.h"
#include "tests/support/guitest.h"
#include "tests/support/statuslog.h"
#include "tests/support/testapp.h"
#include "tests/support/treeoutline.h"
#include "tests/support/userinput.h"

#include <gtest/gtest.h>
#include <wx/bmpbuttn.h>
#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/combobox.h>
#include <wx/dataview.h>
#include <wx/radiobut.h>
#include <wx/srchctrl.h>
#include <wx/stc/stc.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <unistd.h>

namespace transformdialog_test {

namespace fs = std::filesystem;

namespace {

// The user's transforms of these tests. "t slow" sleeps in short naps for
// thirty seconds and then leaves a mark beside the file.
const char kUserTransforms[] = R"(from transforms.base import *
import os
import time


class TUpper(Transform):
    """Upper-cases ASCII letters."""
    category = "test"
    name = "t upper"

    def run(self, data: bytes):
        return data.upper()


class TFail(Transform):
    """Refuses every input."""
    category = "test"
    name = "t fail"

    def run(self, data: bytes):
        raise ValueError("t fail refuses")


class TDouble(Transform):
    """Repeats the data twice, like a zebrine stripe."""
    category = "test"
    name = "t double"

    def run(self, data: bytes):
        return data + data


class TAdd(Transform):
    """Adds a number to every byte."""
    category = "test"
    name = "t add"

    def run(self, data: bytes, n: int = 0):
        return bytes((b + n) & 0xFF for b in data)


class TSlow(Transform):
    """Sleeps for thirty seconds."""
    category = "test"
    name = "t slow"

    def run(self, data: bytes):
        for _ in range(3000):
            time.sleep(0.01)
        open(os.path.join(os.path.dirname(__file__), "slow.done"), "w").close()
        return data


class TLoose(Transform):
    """Lies outside every folder."""
    name = "t loose"

    def run(self, data: bytes):
        return data
)";

// The process id keeps test processes that run side by side out of each other's folders, and every
// call within one process gives the same path.
fs::path TestRoot()
{
    return fs::temp_directory_path() / ("quorix-transformdialog-" + std::to_string(getpid()));
}

// Reads in binary so that tests can compare the text byte for byte; a file that cannot be opened
// gives an empty string.
std::string ReadFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Replaces the whole content of the file. The stream is a temporary, closed at the end of the
// statement, so the text can be read back as soon as the call returns. The folder has to exist
// already, as a stream does not create one.
void WriteFile(const fs::path& path, const std::string& text)
{
    std::ofstream(path, std::ios::binary) << text;
}

// The characters without a terminating zero: "abc" gives the three bytes 0x61, 0x62 and 0x63.
std::vector<std::uint8_t> Bytes(const std::string& text)
{
    return {text.begin(), text.end()};
}

// A null file gives an empty vector, so a test whose preview left no output fails in its
// comparison instead of crashing.
std::vector<std::uint8_t> Contents(const std::shared_ptr<zefra::File>& file)
{
    return file ? file->ReadCopyVector(0, file->GetSize()) : std::vector<std::uint8_t>();
}

// Builds a chain in the order given, with no arguments for its steps. The flag of a link says
// whether the step is on, while the last argument of Add says the opposite: {"t upper", false} is
// added with true.
zefra::TransformChain Chain(std::initializer_list<std::pair<const char*, bool>> links)
{
    zefra::TransformChain chain;
    for (const auto& [name, enabled] : links)
        chain.Add(name, {}, !enabled);
    return chain;
}

// Searches depth first, starting at the invisible root when no parent is given, and returns the
// first item with exactly this text. A folder is compared before its own children. When nothing
// matches the returned item is invalid, which callers test with IsOk().
wxDataViewItem FindItem(wxDataViewTreeCtrl* tree, const wxString& text, const wxDataViewItem& parent = {})
{
    for (int i = 0; i < tree->GetChildCount(parent); ++i) {
        const wxDataViewItem item = tree->GetNthChild(parent, i);
        if (tree->GetItemText(item) == text)
            return item;
        if (tree->IsContainer(item))
            if (const wxDataViewItem found = FindItem(tree, text, item); found.IsOk())
                return found;
    }
    return {};
}

// The states in the order of the steps, so one comparison with a list checks both the number of
// steps and the state of each.
std::vector<TransformControl::State> States(TransformDialog* dialog)
{
    std::vector<TransformControl::State> states;
    for (TransformControl* control : dialog->GetChainControl()->GetControls())
        states.push_back(control->GetState());
    return states;
}

// Shared ground of the dialog tests. The suite points the environment at a temporary user data
// folder, each test rewrites the transform file there and reloads the catalogue, and Open then
// creates the dialog on that catalogue. The derived fixtures call this SetUp first and add their
// own needs after it.
class TransformDialogTest : public ::testing::Test
{
protected:
    // Runs once for this suite and again for each suite derived from it, so the folder and the
    // file are made anew after an earlier suite has removed them.
    static void SetUpTestSuite()
    {
        const auto& environment = GetTestApp().GetAnalysisEnvironment();
        // The transforms are Python classes.
        if (!Py_IsInitialized())
            SetScriptEnvironment(environment);
        // Kept before the path is replaced below, because the application object is shared and has
        // to get its own folder back at the end of the suite.
        s_previousUserData = environment->GetUserDataPath();
        fs::create_directories(TestRoot() / "transforms");
        WriteFile(UserFile(), kUserTransforms);
        environment->SetUserDataPath(TestRoot());
    }
    static void TearDownTestSuite()
    {
        // The path is put back before the folder is deleted, so the environment never points to a
        // folder that is gone.
        GetTestApp().GetAnalysisEnvironment()->SetUserDataPath(s_previousUserData);
        std::error_code error;
        // The overload with an error code does not throw, so a file that cannot be removed does
        // not fail the suite.
        fs::remove_all(TestRoot(), error);
    }

    void SetUp() override
    {
        m_transformer = GetTestApp().GetAnalysisEnvironment()->GetTransformer();
        ASSERT_NE(m_transformer, nullptr);
        // Each test starts from the test file and a fresh catalogue.
        WriteFile(UserFile(), kUserTransforms);
        m_transformer->GetAvailableTransforms(true);
        // A user file that did not load would otherwise appear only later, as steps and tree items
        // that are missing for no visible reason.
        ASSERT_TRUE(m_transformer->GetUserErrors().empty());
    }
    // Destroys the dialog a test left open. A test that destroys its dialog itself must set
    // m_dialog to null, or it would be destroyed twice. Destroying a top-level window only
    // schedules its deletion, hence the flush that follows.
    void TearDown() override
    {
        if (m_dialog)
            m_dialog->Destroy();
        guitest::Flush();
    }

    // Lies in the transforms folder below the temporary user data folder; both the tests and the
    // catalogue read this one file.
    static fs::path UserFile() { return TestRoot() / "transforms" / "my_transforms.py"; }

    // Shows the dialog without a modal loop, so the test keeps control and drives it with events.
    // Only the latest dialog is remembered: a test that opens several must destroy each before the
    // next. The run counter is not reset here either.
    TransformDialog* Open(const std::string& input, zefra::TransformChain chain = {}, bool textMode = false)
    {
        m_input = std::make_shared<zefra::FileBuffer>(Bytes(input), L"input", L"");
        m_dialog = new TransformDialog(GetTestApp(), MakeTransformDialogInputs(&GetTestApp()), m_transformer, m_input,
                                       textMode, std::move(chain));
        // Bound before the dialog is shown, so that the first run is counted as well. Skip()
        // passes the event on, so counting does not take it away from the dialog's other handlers.
        m_dialog->Bind(wxEVT_THREAD, [this](wxThreadEvent& event) {
            ++m_runs;
            event.Skip();
        }, TransformDialog::ID_PREVIEW_DONE);
        m_dialog->Show();
        EXPECT_TRUE(guitest::WaitFor([&] { return m_dialog->IsShownOnScreen(); }));
        guitest::Settle();
        return m_dialog;
    }

    // Waits until a preview ran and ended.
    bool WaitForPreview(int runs = 1)
    {
        // Both conditions are needed. During the debounce delay no preview is running yet, so the
        // flag alone would end the wait too early; the counter alone could be satisfied while a
        // further run is still under way.
        return guitest::WaitFor([&] { return m_runs >= runs && !m_dialog->IsPreviewRunning(); },
                                std::chrono::seconds(20));
    }

    template <class T>
    T* Control(int id) const
    {
        // Gives null both when no window has this id and when the window is of another class.
        return dynamic_cast<T*>(m_dialog->FindWindow(id));
    }

    // Where a tree item is shown, in the client coordinates of the tree's
    // main window; scrolled into view first.
    wxPoint ItemCentre(const wxString& name)
    {
        wxDataViewTreeCtrl* tree = m_dialog->GetTree();
        const wxDataViewItem item = FindItem(tree, name);
        // EXPECT and not ASSERT, because a function that returns a value cannot use the fatal
        // form.
        EXPECT_TRUE(item.IsOk()) << name;
        // The tree scrolls when it next draws.
        tree->EnsureVisible(item);
        wxRect rect;
        // An item that is not laid out yet has an empty rectangle, so the height tells when the
        // scrolling has taken effect.
        EXPECT_TRUE(guitest::WaitFor([&] {
            rect = tree->GetItemRect(item, tree->GetColumn(0));
            return rect.height > 0;
        })) << name;
        guitest::Settle();
        // Read again after settling, since the first usable rectangle may come from a tree that
        // was still moving.
        rect = tree->GetItemRect(item, tree->GetColumn(0));
        // Stays near the left edge of a wide cell: a width of 300 gives min(150, 40) = 40 pixels,
        // a width of 60 gives its middle, 30.
        return rect.GetPosition() + wxPoint(std::min(rect.width / 2, 40), rect.height / 2);
    }

    // A double click on a tree item, found with the search box (`filter`,
    // or its name).
    void Activate(const wxString& name, const wxString& filter = wxString())
    {
        // The filter comes first, as it changes which items the tree shows; the item is looked up
        // only afterwards, in ItemCentre. A separate filter serves for folders, which are reached
        // by searching for a transform inside them.
        guitest::Retype(m_input_, Control<wxSearchCtrl>(TransformDialog::ID_SEARCH), filter.empty() ? name : filter);
        wxDataViewTreeCtrl* tree = m_dialog->GetTree();
        // A failed ASSERT leaves only this helper, and the calling test goes on to its own checks.
        ASSERT_TRUE(m_input_.Focus(tree));
        m_input_.DoubleClick(tree->GetMainWindow(), ItemCentre(name));
    }

    // The folders of the tree and whether each is open.
    std::map<std::string, bool> Folders() const
    {
        // Looks at the top level only and leaves out plain items there, such as "t loose", which
        // is no folder.
        std::map<std::string, bool> folders;
        wxDataViewTreeCtrl* tree = m_dialog->GetTree();
        for (int i = 0; i < tree->GetChildCount(wxDataViewItem()); ++i) {
            const wxDataViewItem item = tree->GetNthChild(wxDataViewItem(), i);
            if (tree->IsContainer(item))
                folders[tree->GetItemText(item).utf8_string()] = tree->IsExpanded(item);
        }
        return folders;
    }

    // One variable for this fixture and those derived from it; each suite stores the path at its
    // start and restores it at its end.
    static inline fs::path s_previousUserData;
    std::shared_ptr<zefra::Transformer> m_transformer;
    std::shared_ptr<zefra::File> m_input;
    // A plain pointer, as the window is deleted through Destroy(); null means there is nothing for
    // TearDown to destroy.
    TransformDialog* m_dialog = nullptr;
    // Preview runs that ended since the test began, or since the test last set it to zero.
    int m_runs = 0;
    // Sends the keys and clicks. Not to be confused with m_input, which is the file the dialog
    // transforms.
    guitest::UserInput m_input_;
};

// --- the catalogue tree ------------------------------------------------------------

// Opened under the dark theme, the dialog's own parts (its background, the
// chain's header with its labels, the transform tree) are dark too.
TEST_F(TransformDialogTest, TheDialogFollowsTheTheme)
{
    // A destructor restores the theme even when an ASSERT leaves the test early. It runs at the
    // end of the test body, before TearDown, so the dialog is still open when the theme changes
    // back.
    struct ThemeRestorer
    {
        ~ThemeRestorer()
        {
            GetTestApp().LoadTheme("vs", true);
            guitest::Flush();
        }
    } restore;
    GetTestApp().LoadTheme("dark", true);
    guitest::Flush();
    const Theme& theme = GetTestApp().GetTheme();
    TransformDialog* dialog = Open("abc");
    auto* autoPreview = Control<wxCheckBox>(TransformDialog::ID_AUTO_PREVIEW);
    ASSERT_NE(autoPreview, nullptr);
    EXPECT_EQ(dialog->GetBackgroundColour(), theme.gui.background);
    EXPECT_EQ(autoPreview->GetBackgroundColour(), theme.gui.background);
    EXPECT_EQ(autoPreview->GetForegroundColour(), theme.gui.foreground);
    EXPECT_EQ(autoPreview->GetParent()->GetBackgroundColour(), theme.gui.background) << "the chain's panel";
    EXPECT_EQ(Control<wxRadioButton>(TransformDialog::ID_HEXA)->GetForegroundColour(), theme.gui.foreground);
    // The tree is compared with the theme's normal background, not with the GUI background that
    // the dialog and its panels take.
    EXPECT_EQ(dialog->GetTree()->GetBackgroundColour(), theme.GetNormalBackground());
}

TEST_F(TransformDialogTest, FoldersOpenForTheDialogsKind)
{
    for (bool textMode : {false, true}) {
        SCOPED_TRACE(textMode ? "text mode" : "bytes");
        Open("abc", {}, textMode);
        // The two folders are asserted before the loop, because with an empty map the loop would
        // check nothing and pass.
        const std::map<std::string, bool> folders = Folders();
        ASSERT_TRUE(folders.count("text / scripts"));
        ASSERT_TRUE(folders.count("test"));
        // A folder is expected open when both sides agree. For bytes, "test" gives false == false,
        // so open, and "text / scripts" gives true == false, so closed; text mode turns both
        // round.
        for (const auto& [name, open] : folders)
            EXPECT_EQ(open, (name == "text / scripts") == textMode) << name;
        // A transform without a category lies at the top level.
        const wxDataViewItem loose = FindItem(m_dialog->GetTree(), "t loose");
        ASSERT_TRUE(loose.IsOk());
        // An invalid parent item stands for the root of the tree.
        EXPECT_FALSE(m_dialog->GetTree()->GetModel()->GetParent(loose).IsOk());
        // Destroyed within the loop, since the next Open overwrites the only pointer to this
        // dialog.
        m_dialog->Destroy();
        m_dialog = nullptr;
        guitest::Flush();
    }
}

TEST_F(TransformDialogTest, SearchMatchesNamesAndDescriptionsUnderOpenFolders)
{
    Open("abc", {}, true);
    auto* search = Control<wxSearchCtrl>(TransformDialog::ID_SEARCH);
    ASSERT_NE(search, nullptr);
    // Only a description holds this word; the folder opens although the
    // text-mode dialog keeps it closed without a filter.
    guitest::Retype(m_input_, search, "ZEBRINE");
    // The word stands in lower case in the description of "t double" and is typed in capitals, so
    // the match has to ignore case. The outline lists the whole tree, which also proves that
    // everything else is filtered out.
    EXPECT_EQ(guitest::Outline(m_dialog->GetTree()), (std::vector<std::string>{"test/", "  t double"}));
    guitest::Retype(m_input_, search, "t upp");
    // Part of a name is enough for a match.
    EXPECT_EQ(guitest::Outline(m_dialog->GetTree()), (std::vector<std::string>{"test/", "  t upper"}));
    guitest::Retype(m_input_, search, "no transform is called this");
    EXPECT_TRUE(guitest::Outline(m_dialog->GetTree()).empty());
}

TEST_F(TransformDialogTest, ActivatingATransformAppendsOneStepAndFoldersNone)
{
    Open("abc");
    Activate("t upper");
    Activate("t double");
    auto& controls = m_dialog->GetChainControl()->GetControls();
    ASSERT_EQ(controls.size(), 2u);
    EXPECT_EQ(controls[0]->GetInfo().name, "t upper");
    EXPECT_EQ(controls[1]->GetInfo().name, "t double");
    // The filter keeps the "test" folder in sight, and the double click then goes to the folder
    // itself. The number of steps must stay at two.
    Activate("test", "t upper");
    EXPECT_EQ(m_dialog->GetChainControl()->GetControls().size(), 2u);
}

TEST_F(TransformDialogTest, SelectingATransformShowsItsDescriptionAndSource)
{
    Open("abc");
    wxDataViewTreeCtrl* tree = m_dialog->GetTree();
    auto* button = guitest::FindChild<PythonFileEditorButton>(m_dialog);
    ASSERT_NE(button, nullptr);
    // Before a choice the panel says where the user's own transforms go.
    auto* info = guitest::FindChild<WrapFitText>(m_dialog);
    ASSERT_NE(info, nullptr);
    wxString hint = info->GetLabel();
    // The label contains the line breaks of its wrapping, which could fall inside the phrase
    // looked for; as spaces they do no harm.
    hint.Replace("\n", " ");
    EXPECT_TRUE(hint.Contains("transforms/my_transforms.py of your user data folder")) << hint;
    EXPECT_FALSE(hint.Contains("data/transforms/")) << hint;
    const struct {
        const char* name;
        bool builtIn;
    } cases[] = {{"xor", true}, {"t upper", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Found with the search box, then clicked, as the user picks it,
        // apart from the click before (not a double click).
        guitest::Retype(m_input_, Control<wxSearchCtrl>(TransformDialog::ID_SEARCH), c.name);
        ASSERT_TRUE(m_input_.Focus(tree));
        const wxPoint at = ItemCentre(c.name);
        wxMilliSleep(600);
        m_input_.Click(tree->GetMainWindow(), at);
        // The result of the wait is not checked here: if the selection never arrives, the
        // comparisons below fail and name the case.
        guitest::WaitFor([&] { return m_dialog->GetTree()->GetSelection() == FindItem(tree, c.name); },
                         std::chrono::seconds(2));
        // The expected file and class come from the catalogue, so the test does not depend on
        // where the built-in transforms are installed.
        const zefra::TransformInfo info = m_transformer->GetTransform(c.name);
        EXPECT_EQ(button->GetFile(), wxString(info.source.native()));
        EXPECT_EQ(button->GetSearchText(), "class " + wxString(info.className));
        EXPECT_EQ(button->GetButton()->GetLabel().StartsWith("View"), c.builtIn) << button->GetButton()->GetLabel();
    }
}

// --- previews ------------------------------------------------------------------------

TEST_F(TransformDialogTest, QuickEditsGiveOneRun)
{
    Open("abc", Chain({{"t add", true}}));
    ASSERT_TRUE(WaitForPreview());
    // Opening with a chain has already caused a run, so the runs caused by typing are counted from
    // here.
    const int before = m_runs;
    wxWindow* editor = m_dialog->GetChainControl()->GetControls().at(0)->GetEditor(0);
    ASSERT_NE(editor, nullptr);
    // Three digits typed at once: three edits within the debounce delay.
    guitest::Retype(m_input_, editor, "123");
    ASSERT_TRUE(WaitForPreview(before + 1));
    // Time for a second run, were there one.
    wxMilliSleep(700);
    guitest::Flush();
    // Exactly one more: three separate runs, or a late second one, would raise the counter
    // further.
    EXPECT_EQ(m_runs, before + 1);
    auto* entry = dynamic_cast<IntegerCtrl*>(editor);
    ASSERT_NE(entry, nullptr);
    // Adding zero would leave "abc" unchanged, and the comparison below could not tell a run with
    // the typed number from one without it.
    ASSERT_NE(entry->value, 0);
    std::vector<std::uint8_t> added;
    // The expected bytes use the number the control holds. The cast wraps just as the mask in the
    // "t add" transform does: with 200, 'a' would give 97 + 200 = 297, stored as 41.
    for (std::uint8_t c : Bytes("abc"))
        added.push_back(std::uint8_t(c + entry->value));
    EXPECT_EQ(Contents(m_dialog->GetOutput()), added);
}

TEST_F(TransformDialogTest, AFailingStepStopsTheChainAndShowsItsError)
{
    Open("abc", Chain({{"t upper", true}, {"t fail", true}, {"t upper", true}}));
    ASSERT_TRUE(WaitForPreview());
    using State = TransformControl::State;
    // The third step is the same transform as the first, which succeeded, so it is waiting only
    // because the chain stopped before it.
    EXPECT_EQ(States(m_dialog), (std::vector<State>{State::Done, State::Failed, State::Waiting}));
    // The result of the first step is not offered as the output of a chain that failed later.
    EXPECT_EQ(m_dialog->GetOutput(), nullptr);
    EXPECT_TRUE(m_dialog->GetErrorText()->IsShown());
    EXPECT_NE(m_dialog->GetErrorText()->GetText().Find("t fail refuses"), wxNOT_FOUND)
        << m_dialog->GetErrorText()->GetText();
    EXPECT_FALSE(m_dialog->GetOutputPreview()->GetWindow()->IsShown());
    for (int id : {TransformDialog::ID_IN_PLACE, TransformDialog::ID_NEW_FILE, TransformDialog::ID_CLIPBOARD})
        EXPECT_FALSE(Control<wxButton>(id)->IsEnabled()) << id;
}

TEST_F(TransformDialogTest, AFailureAfterASwitchedOffStepMarksTheFailingStep)
{
    Open("abc", Chain({{"t upper", false}, {"t fail", true}}));
    ASSERT_TRUE(WaitForPreview());
    using State = TransformControl::State;
    // The switched-off step keeps its place in the count. If only enabled steps were counted, the
    // failure would have index 0 and mark the wrong control.
    EXPECT_EQ(States(m_dialog), (std::vector<State>{State::Waiting, State::Failed}));
}

TEST_F(TransformDialogTest, SwitchedOffStepsLeaveTheInput)
{
    Open("abc", Chain({{"t upper", false}, {"t double", false}}));
    ASSERT_TRUE(WaitForPreview());
    const auto output = m_dialog->GetOutput();
    ASSERT_NE(output, nullptr);
    // Even when no step changes anything the output is a file object of its own, with its own
    // name, and not the input handed through.
    EXPECT_NE(output, m_input);
    EXPECT_EQ(output->GetName(), L"transformed");
    EXPECT_EQ(Contents(output), Bytes("abc"));
    EXPECT_TRUE(m_dialog->GetOutputPreview()->GetWindow()->IsShown());
    EXPECT_FALSE(m_dialog->GetErrorText()->IsShown());
}

TEST_F(TransformDialogTest, InPlaceOnlyForOutputsThatFitOrText)
{
    const struct {
        const char* transform;
        bool textMode;
        bool inPlace;
    } cases[] = {
        {"t upper", false, true},
        {"t double", false, false},
        {"t double", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.transform) + (c.textMode ? " text" : " bytes"));
        // Open does not reset the counter. With the count of the case before, WaitForPreview could
        // return before this dialog has run anything.
        m_runs = 0;
        Open("abc", Chain({{c.transform, true}}), c.textMode);
        ASSERT_TRUE(WaitForPreview());
        // "t double" makes six bytes of three, which do not fit in the place of the input, so only
        // text mode allows it; "t upper" keeps the length.
        EXPECT_EQ(Control<wxButton>(TransformDialog::ID_IN_PLACE)->IsEnabled(), c.inPlace);
        EXPECT_TRUE(Control<wxButton>(TransformDialog::ID_NEW_FILE)->IsEnabled());
        EXPECT_TRUE(Control<wxButton>(TransformDialog::ID_CLIPBOARD)->IsEnabled());
        m_dialog->Destroy();
        m_dialog = nullptr;
        guitest::Flush();
    }
}

TEST_F(TransformDialogTest, PreviewsSwitchTogetherAndHideAddresses)
{
    Open("abc");
    auto panel = [](TransformPreview* preview) { return dynamic_cast<ProjectPanel*>(preview->GetWindow()); };
    ProjectPanel* input = panel(m_dialog->GetInputPreview());
    ProjectPanel* output = panel(m_dialog->GetOutputPreview());
    ASSERT_NE(input, nullptr);
    ASSERT_NE(output, nullptr);
    for (ProjectPanel* workspace : {input, output}) {
        // View 2 is the hex view, as the cast below confirms, and both previews start in it.
        EXPECT_EQ(workspace->GetCurrentViewId(), 2);
        auto* hex = dynamic_cast<HexView*>(workspace->GetView(2));
        ASSERT_NE(hex, nullptr);
        EXPECT_FALSE(hex->GetGutter()->IsShown());
    }
    // Hex comes last because it is already current at the start: each click therefore has to
    // change the view, and the last one shows the way back.
    const std::pair<int, int> modes[] = {
        {TransformDialog::ID_TEXT, 3}, {TransformDialog::ID_DISASSEMBLY, 4}, {TransformDialog::ID_HEXA, 2}};
    for (const auto& [id, view] : modes) {
        guitest::ClickMiddle(m_input_, Control<wxRadioButton>(id));
        EXPECT_EQ(input->GetCurrentViewId(), view);
        EXPECT_EQ(output->GetCurrentViewId(), view);
    }
}

TEST_F(TransformDialogTest, CtrlCCopiesOnlyInAPreview)
{
    Open("abc");
    StatusLog log;
    // With the focus in the search box the key belongs to that text field, so no preview may
    // report a copy.
    ASSERT_TRUE(m_input_.Focus(Control<wxSearchCtrl>(TransformDialog::ID_SEARCH)));
    m_input_.Key('C', wxMOD_CONTROL);
    EXPECT_EQ(std::count(log.messages.begin(), log.messages.end(), "Selection copied"), 0);
    auto* hex = dynamic_cast<HexView*>(dynamic_cast<ProjectPanel*>(m_dialog->GetInputPreview()->GetWindow())->GetView(2));
    ASSERT_TRUE(m_input_.Focus(hex->GetBytes()));
    m_input_.Key('C', wxMOD_CONTROL);
    // The log still covers the first key press too, so a count of one means that only the press in
    // the hex view copied.
    EXPECT_EQ(std::count(log.messages.begin(), log.messages.end(), "Selection copied"), 1);
}

TEST_F(TransformDialogTest, ClosingDuringASlowStepReturnsAtOnce)
{
    // "t slow" writes this file next to the user file, and only after its last nap.
    const fs::path mark = TestRoot() / "transforms" / "slow.done";
    Open("abc", Chain({{"t slow", true}}));
    ASSERT_TRUE(guitest::WaitFor([&] { return m_dialog->IsPreviewRunning(); }));
    // Time for the step to get into its naps, 3000 of 10 milliseconds each, so that the dialog
    // closes in the middle of one.
    wxMilliSleep(200);
    const auto start = std::chrono::steady_clock::now();
    m_dialog->Close();
    m_dialog->Destroy();
    m_dialog = nullptr;
    guitest::Flush();
    // A guard far below the step's thirty seconds, not a measure.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
    // The missing mark shows that closing did not simply wait for the step to finish.
    EXPECT_FALSE(fs::exists(mark));
}

// --- templates -------------------------------------------------------------------------

class TransformTemplateTest : public TransformDialogTest
{
protected:
    // Templates are kept in the shared settings, so those of an earlier test are removed before a
    // dialog can list them.
    void SetUp() override
    {
        TransformDialogTest::SetUp();
        Config()->DeleteGroup("/Transforms/Templates");
    }
    // The base class goes first and destroys the dialog, then the templates are deleted; Flush()
    // writes the deletion out so that nothing stays for later runs.
    void TearDown() override
    {
        TransformDialogTest::TearDown();
        Config()->DeleteGroup("/Transforms/Templates");
        Config()->Flush();
    }
    static ConfigStore* Config() { return GetTestApp().GetConfig(); }
    // Limits the Backspace presses of Save to a hundred over the whole test, so a combo box that
    // never becomes empty cannot hang it.
    int m_backspaces = 0;

    // Types the name into the combo box and clicks the save button; `answer`
    // answers the overwrite question.
    std::vector<guitest::ModalAnswerer::Message> Save(const wxString& name, int answer = wxID_YES)
    {
        // Only message boxes with Yes and No buttons get `answer`; any other dialog, such as the
        // success message or a refusal, is closed with OK. The answerer must exist before the
        // click that opens them.
        guitest::ModalAnswerer answerer([answer](wxDialog* dialog) {
            auto* box = dynamic_cast<wxMessageDialogBase*>(dialog);
            return box && (box->GetMessageDialogStyle() & wxYES_NO) ? answer : int(wxID_OK);
        });
        auto* combo = Control<wxComboBox>(TransformDialog::ID_TEMPLATES);
        if (name.empty()) {
            // The text erased character by character.
            EXPECT_TRUE(m_input_.Focus(combo));
            m_input_.Key(WXK_END);
            while (!combo->GetValue().empty() && m_backspaces++ < 100)
                m_input_.Key(WXK_BACK);
        } else {
            guitest::Retype(m_input_, combo, name);
        }
        guitest::ClickMiddle(m_input_, Control<wxBitmapButton>(TransformDialog::ID_SAVE_TEMPLATE));
        return answerer.GetMessages();
    }

    // Picks the template from the combo box's list with the keyboard.
    std::vector<guitest::ModalAnswerer::Message> Load(const wxString& name)
    {
        guitest::ModalAnswerer answerer(wxID_OK);
        auto* combo = Control<wxComboBox>(TransformDialog::ID_TEMPLATES);
        // The position in the list decides how many key presses are needed below.
        const int index = combo->FindString(name);
        EXPECT_NE(index, wxNOT_FOUND) << name;
        // After a Save the box still holds the name, and the wait below would be satisfied before
        // anything was picked.
        combo->SetValue(wxString());
        EXPECT_TRUE(m_input_.Focus(combo));
        m_input_.Key(WXK_DOWN, wxMOD_ALT);
        // One press more than the index, as the first one only enters the list: index 0 takes one
        // press, index 2 takes three.
        for (int i = 0; i <= index; ++i)
            m_input_.Key(WXK_DOWN);
        m_input_.Key(WXK_RETURN);
        guitest::WaitFor([&] { return combo->GetValue() == name; }, std::chrono::seconds(2));
        guitest::Flush();
        return answerer.GetMessages();
    }

    // Reads the settings directly and not through the dialog; a template that does not exist gives
    // an empty string.
    wxString Stored(const wxString& name) const
    {
        return Config()->Read("/Transforms/Templates/" + name, wxString());
    }
};

TEST_F(TransformTemplateTest, SaveAsksBeforeOverwritingAndLoadsBack)
{
    Open("abc", Chain({{"t upper", false}, {"t double", true}}));
    auto messages = Save("first");
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].text, "Transform chain successfully saved as template 'first'");
    // Kept so that the text can be compared again after the overwrite has been declined.
    const wxString stored = Stored("first");
    ASSERT_FALSE(stored.empty());
    // The switched-off step is kept by name.
    EXPECT_EQ(zefra::TransformChain::Deserialize(stored.utf8_string()),
              m_dialog->GetChainControl()->GetTemplateChain());
    // The group was emptied in SetUp, so the new template is the first in the list.
    EXPECT_EQ(Control<wxComboBox>(TransformDialog::ID_TEMPLATES)->FindString("first"), 0);

    // Another chain under the same name: No keeps the stored text.
    Activate("t fail");
    messages = Save("first", wxID_NO);
    // One message is the question alone: after No, no success message may follow.
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].title, "Overwrite template");
    EXPECT_EQ(messages[0].text, "The transform chain template 'first' is already defined, overwrite?");
    EXPECT_EQ(Stored("first"), stored);

    // Loading replaces the steps; the switched-off one comes back off.
    messages = Load("first");
    EXPECT_TRUE(messages.empty());
    const auto& controls = m_dialog->GetChainControl()->GetControls();
    ASSERT_EQ(controls.size(), 2u);
    EXPECT_EQ(controls[0]->GetInfo().name, "t upper");
    EXPECT_FALSE(controls[0]->IsEnabledStep());
    EXPECT_EQ(controls[1]->GetInfo().name, "t double");
    EXPECT_TRUE(controls[1]->IsEnabledStep());
}

TEST_F(TransformTemplateTest, BadNamesAndMissingTemplatesAreRefused)
{
    Open("abc", Chain({{"t upper", true}}));
    const struct {
        const char* name;
        const char* message;
    } refused[] = {
        {"", "Please give a template name in the combo box"},
        {"a/b", "Template names cannot contain '/'"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        // The empty name takes the branch of Save that erases the box with Backspace.
        const auto messages = Save(c.name);
        ASSERT_EQ(messages.size(), 1u);
        EXPECT_EQ(messages[0].text, c.message);
    }
    // A refused save must not even create the settings group.
    EXPECT_FALSE(Config()->HasGroup("/Transforms/Templates"));

    // Listed, then removed from the settings behind the dialog's back.
    ASSERT_EQ(Save("gone").size(), 1u);
    // The combo box keeps its entry, so the template can still be picked although its text is
    // gone.
    Config()->DeleteEntry("/Transforms/Templates/gone");
    const auto messages = Load("gone");
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].text, "Template not found");
    // The failed load leaves the present chain as it was.
    EXPECT_EQ(m_dialog->GetChainControl()->GetControls().size(), 1u);
}

// --- the user's transforms --------------------------------------------------------------

class UserTransformTest : public TransformDialogTest
{
protected:
    // The editor checks the code it saves with the interpreter of an open
    // file: a file is open in the main window.
    void SetUp() override
    {
        TransformDialogTest::SetUp();
        GetTestApp().EnsureMainWindow();
        // A project that an earlier test left open is used again, so the sample is loaded only
        // when there is none.
        if (!GetTestApp().GetWindow()->GetCurrentProject()) {
            const fs::path path = fs::path(buildpaths::FixtureDir()) / "sample-native.elf";
            ASSERT_NE(OpenAndWaitForFirstRun(wxString::FromUTF8(path.string())), nullptr) << path;
        }
    }

    // Clicks '+' and types `lines` at the end of the editor, then presses
    // its OK button.
    std::vector<wxString> AddTransform(const std::vector<wxString>& lines, wxString* shown = nullptr)
    {
        // Set up before the click, because the click opens a modal editor and the handler has to
        // act while that is open. The ASSERTs inside leave only the handler.
        guitest::WhenModal modal([&](wxDialog* dialog) {
            auto* editor = dynamic_cast<ScintillaEditorDialog*>(dialog);
            ASSERT_NE(editor, nullptr);
            // Taken before the first key, so it holds the file's text with the skeleton but
            // nothing typed.
            if (shown)
                *shown = editor->GetEditor()->GetText();
            ASSERT_TRUE(m_input_.Focus(editor->GetEditor()));
            m_input_.Key(WXK_END, wxMOD_CONTROL);
            for (const wxString& line : lines) {
                m_input_.Type(line);
                m_input_.Key(WXK_RETURN);
            }
            // The button is pressed from the keyboard: it gets the focus, then Space.
            ASSERT_TRUE(m_input_.Focus(editor->GetApplyButton()));
            m_input_.Key(WXK_SPACE);

        });
        guitest::ClickMiddle(m_input_, Control<wxBitmapButton>(TransformDialog::ID_NEW_TRANSFORM));
        // A recorded title proves that the editor did open; without it, an empty list of messages
        // could also mean that nothing happened.
        EXPECT_TRUE(guitest::WaitFor([&] { return !modal.GetTitles().empty(); }));
        guitest::Flush();
        return modal.GetMessages();
    }
};

TEST_F(UserTransformTest, ANewClassJoinsTheCatalogue)
{
    Open("abc");
    wxString shown;
    const auto messages = AddTransform({"class TTyped(Transform):", "    name = \"t typed\"",
                                        "    category = \"test\"", "", "    def run(self, data: bytes):",
                                        "        return data[::-1]"},
                                       &shown);
    EXPECT_TRUE(messages.empty());
    // The skeleton follows the file's classes, under one import line.
    EXPECT_TRUE(shown.StartsWith("from transforms.base import *\n"));
    // The import line holds the only asterisk of the text, so a count of one shows that the
    // skeleton brought no second import.
    EXPECT_EQ(shown.Freq('*'), 1);
    EXPECT_NE(shown.Find("class MyCustomTransform(Transform):    # <-- change this"), wxNOT_FOUND);
    const std::string saved = ReadFile(UserFile());
    // Searching backwards from position 0 can match only at the start, so this checks that the
    // saved file begins with the old text unchanged.
    EXPECT_EQ(saved.rfind(kUserTransforms, 0), 0u);
    EXPECT_TRUE(FindItem(m_dialog->GetTree(), "t typed").IsOk());
    // The skeleton was left in place and the new class typed after it, so both join the catalogue.
    EXPECT_TRUE(FindItem(m_dialog->GetTree(), "my_custom_transform").IsOk());
    // Runs the new class through the transformer, not just the tree: reversing "abc" gives "cba".
    EXPECT_EQ(m_transformer->Transform(reinterpret_cast<const std::uint8_t*>("abc"), 3, "t typed", {}), "cba");
}

TEST_F(UserTransformTest, BrokenCodeRestoresTheBackup)
{
    Open("abc");
    // Good syntax, but it cannot load.
    const auto messages = AddTransform({"import quorix_no_such_module"});
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_TRUE(messages[0].StartsWith("Error when parsing file: ")) << messages[0];
    EXPECT_TRUE(messages[0].EndsWith(" .. restoring backup")) << messages[0];
    EXPECT_NE(messages[0].Find("my_transforms.py"), wxNOT_FOUND) << messages[0];
    // The comparison covers the whole file, so neither the skeleton nor the typed import may
    // remain.
    EXPECT_EQ(ReadFile(UserFile()), kUserTransforms);
    EXPECT_TRUE(m_dialog->IsShown());
    // After the failure the tree must still offer the built-in transforms as well as those of the
    // restored file.
    EXPECT_TRUE(FindItem(m_dialog->GetTree(), "xor").IsOk());
    EXPECT_TRUE(FindItem(m_dialog->GetTree(), "t upper").IsOk());
}

TEST_F(UserTransformTest, CancellingTheEditorWritesNothing)
{
    Open("abc");
    // The handler cancels at once, without typing, so the only text that could reach the file is
    // the skeleton the editor offers.
    guitest::WhenModal modal([&](wxDialog* dialog) { guitest::ClickMiddle(m_input_, dialog->FindWindow(wxID_CANCEL)); });
    guitest::ClickMiddle(m_input_, Control<wxBitmapButton>(TransformDialog::ID_NEW_TRANSFORM));
    ASSERT_TRUE(guitest::WaitFor([&] { return !modal.GetTitles().empty(); }));
    EXPECT_EQ(modal.GetTitles()[0], "Edit python file " + wxString(UserFile().native()));
    // The file is unchanged, so the skeleton is not written before the editor is confirmed.
    EXPECT_EQ(ReadFile(UserFile()), kUserTransforms);
}

} // namespace

} // namespace transformdialog_test
