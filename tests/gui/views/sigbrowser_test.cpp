// The Yara view's rule-file browser, driven through its buttons: built on
// its first showing, where it starts, new files and folders (names typed in
// the dialog), every refusal it reports, deleting files (the editor lets go
// first, then the file is scanned again), the user-folder button, hidden
// files and opening a file with a double click.
#include "gui/app/configstore.h"
#include "gui/views/sigview.h"
#include "tests/support/dialoginput.h"
#include "tests/support/guitest.h"
#include "tests/support/heldrun.h"
#include "tests/support/settingguard.h"
#include "tests/support/statuslog.h"
#include "tests/support/userinput.h"
#include "tests/support/ruleview.h"

#include <gtest/gtest.h>
#include <wx/bmpbuttn.h>
#include <wx/checkbox.h>
#include <wx/dirctrl.h>
#include <wx/stc/stc.h>
#include <wx/textdlg.h>
#include <wx/treectrl.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>

namespace sigbrowser_test {

namespace {

namespace fs = std::filesystem;
using testsupport::YaraRulesFolder;
using testsupport::YaraViewWindow;

// Two rule files of the user; the analysed bytes match both rules.
constexpr const char* kAlpha = "rule alpha\n{\n    strings:\n        $a = \"hello\"\n    condition:\n        $a\n}\n";
constexpr const char* kBeta = "rule beta\n{\n    strings:\n        $b = \"world\"\n    condition:\n        $b\n}\n";

// Paths are compared as whole strings throughout these tests, so two spellings of one file count
// as different. The wide string keeps characters that a narrow conversion could lose.
wxString Wx(const fs::path& path)
{
    return wxString(path.wstring());
}

// Binary mode leaves line ends alone, so the result can be compared byte for byte with kAlpha. A
// file that can't be opened reads as an empty string, just like an empty file; callers that care
// must check that it exists.
std::string ReadFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Every entry under `folder` with the contents of its files.
std::vector<std::pair<fs::path, std::string>> Snapshot(const fs::path& folder)
{
    std::vector<std::pair<fs::path, std::string>> entries;
    // Folders get "/" in place of contents, so replacing an empty file with a folder of the same
    // name still shows up as a difference.
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        entries.emplace_back(entry.path(), entry.is_regular_file() ? ReadFile(entry.path()) : "/");
    // Directory iteration has no fixed order. Without the sort, two snapshots of an unchanged
    // folder could compare unequal.
    std::sort(entries.begin(), entries.end());
    return entries;
}

// The tree's item of `path` among the items it has read so far; invalid when
// there is none.
wxTreeItemId FindItem(wxGenericDirCtrl* browser, const wxString& path)
{
    wxTreeCtrl* tree = browser->GetTreeCtrl();
    // The lambda calls itself, so it needs a named std::function captured by reference. It goes
    // depth first: a child is compared, then its own children are searched, before the next
    // sibling.
    std::function<wxTreeItemId(const wxTreeItemId&)> walk = [&](const wxTreeItemId& parent) {
        // Each level of the recursion has its own cookie, so searching a child's subtree doesn't
        // disturb the enumeration of its parent.
        wxTreeItemIdValue cookie;
        for (wxTreeItemId child = tree->GetFirstChild(parent, cookie); child.IsOk();
             child = tree->GetNextChild(parent, cookie)) {
            const auto* data = static_cast<wxDirItemData*>(tree->GetItemData(child));
            if (data && data->m_path == path)
                return child;
            if (const wxTreeItemId found = walk(child); found.IsOk())
                return found;
        }
        // A default-constructed id is not IsOk(), which tells the caller one level up to go on
        // with its next child.
        return wxTreeItemId();
    };
    // The search starts at the root's children; the root item itself is never compared with the
    // path.
    return walk(tree->GetRootItem());
}

// What the user answers: the name typed into the text dialog (none: Cancel)
// and Yes or No to each question, by its text. Message boxes are recorded.
class Answers : public guitest::ModalAnswerer
{
public:
    // With no arguments, a name dialog is cancelled and a question is answered Yes. The base class
    // receives a handler that captures this before m_name and m_question are constructed, so no
    // dialog may reach it until the constructor has finished.
    explicit Answers(std::optional<wxString> name = std::nullopt,
                     std::function<int(const wxString&)> question = [](const wxString&) { return wxID_YES; })
        : guitest::ModalAnswerer([this](wxDialog* dialog) { return Answer(dialog); })
        , m_name(std::move(name))
        , m_question(std::move(question))
    {
    }
    // The titles of the text dialogs shown, in order.
    std::vector<wxString> entryTitles;

private:
    // Picks the answer by the kind of dialog: a name dialog first, then a box with Yes and No
    // buttons, and OK for whatever is left, such as an error box. The returned id stands for the
    // button that the user would have pressed.
    int Answer(wxDialog* dialog)
    {
        if (auto* entry = dynamic_cast<wxTextEntryDialog*>(dialog)) {
            entryTitles.push_back(entry->GetTitle());
            // The title is recorded before this check, so a cancelled dialog still counts in
            // entryTitles.
            if (!m_name)
                return wxID_CANCEL;
            entry->SetValue(*m_name);
            return wxID_OK;
        }
        auto* box = dynamic_cast<wxMessageDialogBase*>(dialog);
        // The style is tested because error boxes are message dialogs too. They must not reach
        // m_question, whose answer is wxID_YES or wxID_NO.
        if (box && (box->GetMessageDialogStyle() & wxYES_NO))
            return m_question(box->GetMessage());
        return wxID_OK;
    }

    // No value and an empty string differ: nullopt cancels the dialog, while "" is entered and
    // confirmed with OK, which is how the empty name gets tested.
    std::optional<wxString> m_name;
    std::function<int(const wxString&)> m_question;
};

// Each test works on its own rules folder with alpha.yar, beta.yar and an empty folder "sub".
// Open() builds the window and runs the first scan, OpenBrowser() also presses the toggle, and
// Click() needs the browser built by then. Tests that loop over cases reset m_window between
// rounds, but the folder on disk carries over from one round to the next.
class SignatureBrowserTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_alpha = m_folder.Write("user/signatures/alpha.yar", kAlpha);
        m_beta = m_folder.Write("user/signatures/beta.yar", kBeta);
        fs::create_directories(Signatures() / "sub");
    }
    void TearDown() override
    {
        // The window is null when a test has already reset it. Otherwise the handler is unbound
        // while the frame still exists, since it points into this fixture.
        if (m_window)
            m_window->Frame()->Unbind(wxEVT_BUTTON, &SignatureBrowserTest::OnPreferences, this, kPreferences);
        m_window.reset();
    }

    fs::path Signatures() const { return m_folder.UserSignatures(); }

    // The view on bytes that both rules match, scanned once.
    SignatureView* Open()
    {
        const std::string text = "hello world";
        m_window = std::make_unique<YaraViewWindow>(m_folder, std::vector<std::uint8_t>(text.begin(), text.end()));
        // Button commands travel up the parent chain, so a handler on the frame sees a command
        // sent from the view below it. It is bound for the one id, and other buttons don't count.
        m_window->Frame()->Bind(wxEVT_BUTTON, &SignatureBrowserTest::OnPreferences, this, kPreferences);
        // The view is returned with results in place: the scan has listed the rules and put the
        // first rule's file in the editor. Tests that need an empty editor must clear it
        // themselves.
        m_window->Run();
        return m_window->View();
    }
    void Toggle(SignatureView* view)
    {
        guitest::ClickMiddle(m_input, view->GetToggleBrowserButton());
    }
    // The view with its browser shown.
    SignatureView* OpenBrowser()
    {
        SignatureView* view = Open();
        Toggle(view);
        EXPECT_NE(view->GetBrowser(), nullptr);
        return view;
    }
    void Click(SignatureView* view, int buttonId)
    {
        // The assertions here return from this helper, not from the test that called it, so a test
        // goes on after a failed click. Checking that the button is on screen keeps the simulated
        // mouse from clicking whatever lies at that spot instead.
        wxBitmapButton* button = view->GetBrowserButton(buttonId);
        ASSERT_NE(button, nullptr) << buttonId;
        ASSERT_TRUE(button->IsShownOnScreen()) << buttonId;
        guitest::ClickMiddle(m_input, button);
    }
    // The names of the rules in the view's results.
    std::vector<std::string> RuleNames(SignatureView* view) const
    {
        std::vector<std::string> names;
        // Before there are results the pointer is null and the list comes back empty. Otherwise
        // the names keep the order of the results, and callers compare that order too.
        if (view->GetSignatures())
            for (const auto& rule : view->GetSignatures()->GetRules())
                names.push_back(rule->id);
        return names;
    }
    void OnPreferences(wxCommandEvent&) { ++m_preferences; }

    static constexpr int kPreferences = 30;
    // Declared before m_window and so destroyed after it: the window is built on this folder and
    // must not outlive it.
    YaraRulesFolder m_folder;
    fs::path m_alpha, m_beta;
    std::unique_ptr<YaraViewWindow> m_window;
    guitest::UserInput m_input;
    int m_preferences = 0;
};

TEST_F(SignatureBrowserTest, TheToggleBuildsTheBrowserOnceThenHidesAndShowsIt)
{
    SignatureView* view = Open();
    EXPECT_EQ(view->GetBrowser(), nullptr);
    EXPECT_EQ(view->GetBrowserButton(SignatureView::ID_ADD_FILE), nullptr);
    // Measured before the browser exists, as the width that the editor must get back when the
    // browser is hidden.
    const int fullWidth = view->GetEditor()->GetSize().x;

    Toggle(view);
    wxGenericDirCtrl* browser = view->GetBrowser();
    ASSERT_NE(browser, nullptr);
    EXPECT_TRUE(view->IsBrowserShown());
    EXPECT_TRUE(browser->IsShownOnScreen());
    EXPECT_TRUE(view->GetShowHidden()->GetValue());
    // The explicit int list makes id a plain int, the type that GetBrowserButton takes from
    // Click() as well, instead of the view's enumeration.
    for (const int id : std::initializer_list<int>{SignatureView::ID_USER_DIRECTORY, SignatureView::ID_ADD_FILE,
                                                   SignatureView::ID_ADD_DIRECTORY, SignatureView::ID_DELETE_FILE})
        ASSERT_NE(view->GetBrowserButton(id), nullptr) << id;
    EXPECT_EQ(view->GetBrowserButton(SignatureView::ID_ADD_DIRECTORY)->GetToolTipText(), "Create a new directory");
    // The browser takes its part of the width beside the editor.
    EXPECT_GT(browser->GetSize().x, 100);
    EXPECT_LT(view->GetEditor()->GetSize().x, fullWidth);
    EXPECT_GE(view->GetEditor()->GetPosition().x, browser->GetRect().GetRight());

    Toggle(view);
    EXPECT_FALSE(view->IsBrowserShown());
    EXPECT_FALSE(browser->IsShown());
    EXPECT_FALSE(view->GetShowHidden()->IsShownOnScreen());
    EXPECT_EQ(view->GetEditor()->GetSize().x, fullWidth) << "the editor takes the width back";

    Toggle(view);
    EXPECT_EQ(view->GetBrowser(), browser) << "shown again, not built again";
    EXPECT_TRUE(browser->IsShownOnScreen());
    EXPECT_LT(view->GetEditor()->GetSize().x, fullWidth);
}

TEST_F(SignatureBrowserTest, StartsAtTheOpenFileOrElseAtTheSignaturesDataFolder)
{
    // "before" prepares the view and "start" gives the expected path. The latter is a function so
    // that it is evaluated after the preparation, when the browser is already up.
    struct Case
    {
        const char* what;
        std::function<void(SignatureView*)> before;
        std::function<fs::path()> start;
    } cases[] = {
        // The scan put the first rule's file in the editor: emptied first.
        {"no file open: the user's signatures",
         [](SignatureView* view) { ASSERT_TRUE(view->OpenYaraFile(wxString())); }, [&] { return Signatures(); }},
        {"a file open: that file",
         [&](SignatureView* view) { ASSERT_TRUE(view->OpenYaraFile(Wx(m_beta))); }, [&] { return m_beta; }},
        {"no user copy of the folder: the data folder's",
         [&](SignatureView* view) {
             // The editor is emptied first, or the open file would decide the start. The removed
             // folder is not written again, so this case has to stay last.
             ASSERT_TRUE(view->OpenYaraFile(wxString()));
             fs::remove_all(Signatures());
         },
         [&] { return m_folder.Path() / "data/signatures"; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SignatureView* view = Open();
        // Must come before the toggle: the browser takes its starting path when it is built, on
        // its first showing.
        c.before(view);
        Toggle(view);
        ASSERT_NE(view->GetBrowser(), nullptr);
        EXPECT_EQ(view->GetBrowser()->GetPath(), Wx(c.start()));
        // The browser is built once per view, so the next case needs a new window to see a first
        // showing again.
        m_window.reset();
    }
}

TEST_F(SignatureBrowserTest, ANewFileTypedInTheDialogLandsBesideTheSelectedFileAndOpens)
{
    SignatureView* view = OpenBrowser();
    ASSERT_TRUE(view->OpenYaraFile(Wx(m_alpha)));
    ASSERT_EQ(view->GetBrowser()->GetPath(), Wx(m_alpha)) << "opening a file selects it in the tree";

    // Set up before the click, because the dialog is modal: the click's handler doesn't return
    // until the dialog closes, and the answer has to come from inside it.
    guitest::WhenModal act([&](wxDialog* dialog) {
        wxTextCtrl* entry = guitest::FindTextEntry(dialog);
        ASSERT_NE(entry, nullptr);
        EXPECT_EQ(entry->GetValue(), "myrules.yar");
        guitest::Retype(m_input, entry, "fresh.yar");
        guitest::ClickOk(m_input, dialog);
    });
    Click(view, SignatureView::ID_ADD_FILE);

    EXPECT_EQ(act.GetTitles(), std::vector<wxString>{"Create new empty Yara file"});
    EXPECT_TRUE(act.GetMessages().empty());
    const fs::path fresh = Signatures() / "fresh.yar";
    ASSERT_TRUE(fs::is_regular_file(fresh));
    EXPECT_EQ(fs::file_size(fresh), 0u);
    EXPECT_EQ(view->GetCurrentFilePath(), Wx(fresh)) << "the new file is open in the editor";
    EXPECT_EQ(view->GetEditor()->GetText(), "");
    EXPECT_EQ(view->GetBrowser()->GetPath(), Wx(fresh)) << "and selected in the tree read again";
    EXPECT_TRUE(FindItem(view->GetBrowser(), Wx(m_alpha)).IsOk());
}

TEST_F(SignatureBrowserTest, EveryRefusalIsReportedAndChangesNothing)
{
    const fs::path gone = Signatures() / "gone";
    struct Case
    {
        const char* what;
        // Selected in the tree before the click; empty: nothing selected.
        fs::path selected;
        // Done behind the tree's back after the selection.
        std::function<void()> meanwhile;
        int button;
        std::optional<wxString> name;
        wxString message;
    } cases[] = {
        {"new file, nothing selected", {}, {}, SignatureView::ID_ADD_FILE, "x.yar", "No directory selected"},
        {"new folder, nothing selected", {}, {}, SignatureView::ID_ADD_DIRECTORY, "x", "No directory selected"},
        {"new file over a file", m_beta, {}, SignatureView::ID_ADD_FILE, "alpha.yar", "File already exists"},
        {"new file over a folder", Signatures(), {}, SignatureView::ID_ADD_FILE, "sub", "File already exists"},
        {"new file in a folder that vanished", gone, [&] { fs::remove_all(gone); }, SignatureView::ID_ADD_FILE,
         "x.yar", "Cannot create file " + Wx(gone / "x.yar")},
        {"new folder over a folder", Signatures(), {}, SignatureView::ID_ADD_DIRECTORY, "sub",
         "Directory already exists"},
        {"new folder over a file", Signatures(), {}, SignatureView::ID_ADD_DIRECTORY, "alpha.yar",
         "Cannot create directory " + Wx(m_alpha)},
        {"delete, a folder selected", Signatures() / "sub", {}, SignatureView::ID_DELETE_FILE, std::nullopt,
         "No file selected"},
        {"delete, nothing selected", {}, {}, SignatureView::ID_DELETE_FILE, std::nullopt, "No file selected"},
        {"delete a file that vanished", Signatures() / "vanishing.yar",
         [&] { fs::remove(Signatures() / "vanishing.yar"); }, SignatureView::ID_DELETE_FILE, std::nullopt,
         "File cannot be deleted"},
    };
    SignatureView* view = OpenBrowser();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Earlier rounds delete this folder or the file below. Both are put back, and the tree is
        // read again so that it has items for them to select.
        fs::create_directories(gone);
        m_folder.Write("user/signatures/vanishing.yar", "");
        view->RebuildBrowser();
        if (c.selected.empty()) {
            view->GetBrowser()->GetTreeCtrl()->Unselect();
            ASSERT_EQ(view->GetBrowser()->GetPath(), "");
        } else {
            view->RevealInBrowser(Wx(c.selected));
            ASSERT_EQ(view->GetBrowser()->GetPath(), Wx(c.selected));
        }
        // Runs after the selection, so the tree still points at an entry that is no longer on disk
        // when the button is clicked.
        if (c.meanwhile)
            c.meanwhile();
        // Taken after "meanwhile", so that its own deletion isn't mistaken for a change made by
        // the click.
        const auto entries = Snapshot(m_folder.Path());
        Answers answers(c.name);
        Click(view, c.button);
        std::vector<wxString> errors;
        // Deleting the vanished file first asks for confirmation, which Answers accepts. Filtering
        // by title drops that question and leaves the one error to compare.
        for (const auto& message : answers.GetMessages())
            if (message.title == "Error")
                errors.push_back(message.text);
        EXPECT_EQ(errors, std::vector<wxString>{c.message});
        EXPECT_EQ(Snapshot(m_folder.Path()), entries) << "nothing changed on disk";
    }
}

TEST_F(SignatureBrowserTest, NamesThatLeaveTheFolderAreRefused)
{
    SignatureView* view = OpenBrowser();
    const wxString open = view->GetCurrentFilePath();
    // The first name would land beside the signatures folder. The second would succeed if it were
    // merely joined to the path, as "sub" exists. The dots name existing folders, and the last is
    // no name at all.
    const wxString escapes[] = {"../escaped.yar", "sub/inner.yar", ".", "..", ""};
    for (const int button : std::initializer_list<int>{SignatureView::ID_ADD_FILE, SignatureView::ID_ADD_DIRECTORY}) {
        for (const wxString& name : escapes) {
            SCOPED_TRACE(wxString::Format("button %d, name \"%s\"", button, name).ToStdString());
            // A valid folder is selected for each name, so a refusal can't come from a missing
            // selection.
            view->RevealInBrowser(Wx(Signatures()));
            Answers answers(name);
            Click(view, button);
            // An assertion, not an expectation, because the lines below index the first message.
            ASSERT_EQ(answers.GetMessages().size(), 1u);
            EXPECT_EQ(answers.GetMessages()[0].title, "Error");
            EXPECT_TRUE(answers.GetMessages()[0].text.StartsWith("\"" + name + "\" is not a valid name"))
                << answers.GetMessages()[0].text;
            EXPECT_FALSE(fs::exists(Signatures().parent_path() / "escaped.yar"));
            EXPECT_FALSE(fs::exists(Signatures() / "sub/inner.yar"));
        }
    }
    EXPECT_EQ(view->GetCurrentFilePath(), open);
}

TEST_F(SignatureBrowserTest, ANewFolderIsCreatedAndReported)
{
    SignatureView* view = OpenBrowser();
    view->RevealInBrowser(Wx(m_alpha));
    StatusLog status;
    Answers answers(wxString("more"));
    Click(view, SignatureView::ID_ADD_DIRECTORY);

    EXPECT_EQ(answers.entryTitles, std::vector<wxString>{"Create new sub-directory"});
    EXPECT_TRUE(answers.GetMessages().empty());
    const fs::path more = Signatures() / "more";
    EXPECT_TRUE(fs::is_directory(more)) << "beside the selected file";
    EXPECT_NE(std::find(status.messages.begin(), status.messages.end(), "Created directory " + Wx(more)),
              status.messages.end());
    EXPECT_TRUE(FindItem(view->GetBrowser(), Wx(more)).IsOk()) << "the tree was read again";
    EXPECT_EQ(view->GetBrowser()->GetPath(), Wx(m_alpha)) << "keeping its selection";

    // Cancelling the name creates nothing.
    Answers cancel;
    Click(view, SignatureView::ID_ADD_DIRECTORY);
    EXPECT_EQ(cancel.entryTitles.size(), 1u);
    EXPECT_FALSE(fs::exists(Signatures() / "myfolder"));
}

TEST_F(SignatureBrowserTest, DeletingAFileEmptiesTheEditorThenScansAgain)
{
    struct Case
    {
        const char* what;
        bool deleteTheOpenFile;
    } cases[] = {{"the open file", true}, {"another file", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The first round deletes this file, and the folder outlives the window, so the second
        // round has to write it again.
        m_alpha = m_folder.Write("user/signatures/alpha.yar", kAlpha);
        SignatureView* view = OpenBrowser();
        ASSERT_EQ(RuleNames(view), (std::vector<std::string>{"alpha", "beta"}));
        ASSERT_TRUE(view->OpenYaraFile(Wx(c.deleteTheOpenFile ? m_alpha : m_beta)));
        // The deletion acts on the tree's selection, not on the open file. Opening a file moves
        // the selection, so this must follow it: in the second round beta.yar is open while
        // alpha.yar is selected.
        view->RevealInBrowser(Wx(m_alpha));

        std::vector<wxString> questions;
        Answers answers(std::nullopt, [&](const wxString& text) {
            questions.push_back(text);
            return int(wxID_YES);
        });
        // Read before the click, or a rescan that finishes quickly would already be in the count
        // and the wait below would miss it.
        const int runs = m_window->GetFinishedRuns();
        Click(view, SignatureView::ID_DELETE_FILE);
        EXPECT_EQ(questions, std::vector<wxString>{"Really delete " + Wx(m_alpha) + " ?"});
        EXPECT_EQ(answers.GetMessages()[0].title, "Confirmation");
        EXPECT_FALSE(fs::exists(m_alpha));
        EXPECT_TRUE(fs::exists(m_beta));
        ASSERT_TRUE(m_window->WaitForRunsAfter(runs));
        // Emptied, then the scan's first rule (in the file left) opened.
        EXPECT_EQ(view->GetCurrentFilePath(), Wx(m_beta));
        EXPECT_EQ(view->GetEditor()->GetText(), wxString::FromUTF8(kBeta));
        EXPECT_EQ(RuleNames(view), std::vector<std::string>{"beta"}) << "the deleted file's rules are gone";
        EXPECT_EQ(view->GetBrowser()->GetPath(), Wx(m_beta)) << "the tree follows the editor";
        EXPECT_FALSE(FindItem(view->GetBrowser(), Wx(m_alpha)).IsOk());
        m_window.reset();
    }
}

TEST_F(SignatureBrowserTest, AnsweringNoKeepsTheFile)
{
    SignatureView* view = OpenBrowser();
    ASSERT_TRUE(view->OpenYaraFile(Wx(m_alpha)));
    ASSERT_TRUE(m_input.Focus(view->GetEditor()));
    // Leaves an unsaved edit in the editor, without which the second question, about leaving the
    // edits, would not come up.
    m_input.Type("x");
    const wxString edited = view->GetEditor()->GetText();
    ASSERT_NE(edited, kAlpha);
    view->RevealInBrowser(Wx(m_alpha));

    struct Case
    {
        const char* what;
        bool confirm;
        bool keepEdits;
    } cases[] = {{"no to the deletion", false, false}, {"no to leaving the unsaved edits", true, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The two questions are told apart by their text. Saying No to the first ends it with one
        // message; saying Yes brings up the second, so two are counted.
        Answers answers(std::nullopt, [&](const wxString& text) {
            if (text.StartsWith("Really delete"))
                return int(c.confirm ? wxID_YES : wxID_NO);
            return int(c.keepEdits ? wxID_NO : wxID_YES);
        });
        const int runs = m_window->GetFinishedRuns();
        Click(view, SignatureView::ID_DELETE_FILE);
        EXPECT_EQ(answers.GetMessages().size(), c.confirm ? 2u : 1u);
        EXPECT_EQ(ReadFile(m_alpha), kAlpha);
        EXPECT_EQ(view->GetCurrentFilePath(), Wx(m_alpha));
        EXPECT_EQ(view->GetEditor()->GetText(), edited);
        // That nothing starts can only be seen by waiting, so each round spends the full 300 ms
        // here when it passes.
        EXPECT_FALSE(m_window->WaitForRunsAfter(runs, std::chrono::milliseconds(300))) << "no scan";
    }
}

// Deleting while the analysis runs deletes the file at once; the rescan
// waits for the run and starts when it ends.
TEST_F(SignatureBrowserTest, DeletingWhileTheAnalysisRunsRescansAfterTheRun)
{
    SignatureView* view = OpenBrowser();
    view->RevealInBrowser(Wx(m_alpha));
    int runs = 0;
    {
        HeldRun held(m_window->Analysis());
        Answers answers;
        Click(view, SignatureView::ID_DELETE_FILE);
        ASSERT_EQ(answers.GetMessages().size(), 1u) << "only the confirmation";
        EXPECT_TRUE(answers.GetMessages()[0].text.StartsWith("Really delete"));
        EXPECT_FALSE(fs::exists(m_alpha)) << "the deletion waited for the run";
        EXPECT_TRUE(view->IsRescanWaiting());
        // Read while the run is still held, so that run is not yet counted. If it reads 1, the
        // held run makes it 2 and the rescan 3.
        runs = m_window->GetFinishedRuns();
    }
    // The extra one skips the held run's own end; waiting after plain "runs" would be satisfied
    // without a rescan.
    EXPECT_TRUE(m_window->WaitForRunsAfter(runs + 1));
    EXPECT_FALSE(view->IsRescanWaiting());
}

TEST_F(SignatureBrowserTest, TheUserFolderButtonSelectsItOrOffersThePreferences)
{
    SignatureView* view = OpenBrowser();
    // Starts away from the user's folder, so that the selection checked below must have been moved
    // by the button.
    view->RevealInBrowser(Wx(m_folder.Path() / "data/signatures"));
    {
        Answers answers;
        Click(view, SignatureView::ID_USER_DIRECTORY);
        EXPECT_EQ(answers.GetDialogCount(), 0);
        EXPECT_EQ(view->GetBrowser()->GetPath(), Wx(Signatures()));
    }

    // Without a user data folder the button offers the preferences, on
    // their first pane; the command reaches the window above the view.
    m_window->Analysis()->GetEnvironment()->SetUserDataPath({});
    ConfigStore* cache = GetTestApp().GetCache();
    // The loop overwrites this setting in the test application's own store, which other tests use
    // as well.
    testsupport::SettingGuard guard(cache, "GUI/OptionsDialogPane");
    // No comes first because m_preferences is not reset between rounds: it must still be 0 after
    // No and become 1 after Yes.
    for (bool yes : {false, true}) {
        SCOPED_TRACE(yes ? "yes" : "no");
        // A value other than 0 makes the change visible: Yes sets the first pane, 0, while No must
        // leave the 3. The default of -1 in the later read would reveal a lost key.
        cache->Write("GUI/OptionsDialogPane", 3L);
        Answers answers(std::nullopt, [&](const wxString&) { return int(yes ? wxID_YES : wxID_NO); });
        Click(view, SignatureView::ID_USER_DIRECTORY);
        guitest::Flush();
        ASSERT_EQ(answers.GetMessages().size(), 1u);
        EXPECT_EQ(answers.GetMessages()[0].text,
                  "You don't have any user data directory registered, do you want to set it up now?");
        EXPECT_EQ(answers.GetMessages()[0].title, "User data dir missing");
        EXPECT_EQ(cache->ReadLong("GUI/OptionsDialogPane", -1), yes ? 0 : 3);
        EXPECT_EQ(m_preferences, yes ? 1 : 0);
    }
}

TEST_F(SignatureBrowserTest, HiddenFilesShowOnlyWhileTheBoxIsTicked)
{
    const fs::path hidden = m_folder.Write("user/signatures/.hidden.yar", kBeta);
    SignatureView* view = OpenBrowser();
    ASSERT_TRUE(view->GetShowHidden()->GetValue());
    EXPECT_TRUE(FindItem(view->GetBrowser(), Wx(hidden)).IsOk());

    // The box starts ticked, so the first click clears it and the second ticks it again, matching
    // the order of the values.
    for (bool shown : {false, true}) {
        guitest::ClickMiddle(m_input, view->GetShowHidden());
        ASSERT_EQ(view->GetShowHidden()->GetValue(), shown);
        // FindItem sees only items that the tree has read, so the folder is opened again after the
        // box changes. Finding alpha.yar in both rounds shows that a missing hidden file isn't
        // just an unread folder.
        view->RevealInBrowser(Wx(Signatures()));
        EXPECT_EQ(FindItem(view->GetBrowser(), Wx(hidden)).IsOk(), shown);
        EXPECT_TRUE(FindItem(view->GetBrowser(), Wx(m_alpha)).IsOk());
    }
}

TEST_F(SignatureBrowserTest, ADoubleClickOpensTheFile)
{
    SignatureView* view = OpenBrowser();
    wxTreeCtrl* tree = view->GetBrowser()->GetTreeCtrl();
    const wxTreeItemId item = FindItem(view->GetBrowser(), Wx(m_beta));
    ASSERT_TRUE(item.IsOk());
    // An item scrolled out of view has no bounding rectangle, so it is brought into view, and
    // pending events are handled before it is measured.
    tree->EnsureVisible(item);
    guitest::Flush();
    wxRect rect;
    // The last argument limits the rectangle to the label, so its middle lies on the text. A label
    // at (40, 60) sized 80 by 20 is clicked at (80, 70).
    ASSERT_TRUE(tree->GetBoundingRect(item, rect, true));
    m_input.DoubleClick(tree, rect.GetPosition() + wxPoint(rect.GetWidth() / 2, rect.GetHeight() / 2));

    // The scan left the first rule's file, alpha.yar, in the editor, so beta.yar can get there
    // only through the double click.
    ASSERT_TRUE(guitest::WaitFor([&] { return view->GetCurrentFilePath() == Wx(m_beta); }));
    EXPECT_EQ(view->GetEditor()->GetText(), kBeta);
}

} // namespace

} // namespace sigbrowser_test
