// The preferences dialog: what it reads, what it writes on OK (and only on
// OK), the page it opens on, the restart notice, the user data question,
// token styles, corpora and intelligence services.
#include "gui/app/configstore.h"
#include "gui/app/events.h"
#include "gui/app/settingskeys.h"
#include "gui/listing/tokenstyles.h"
#include "gui/dialogs/corpusdlg.h"
#include "gui/dialogs/optionsdialog.h"
#include "gui/markup/wikidialog.h"
#include "gui/toolkit/choice.h"
#include "gui/toolkit/splitbutton.h"
#include "gui/window/disasmwin.h"
#include "tests/support/guitest.h"
#include "tests/support/testapp.h"

#include <gtest/gtest.h>
#include <wx/bookctrl.h>
#include <wx/checkbox.h>
#include <wx/choicdlg.h>
#include <wx/editlbox.h>
#include <wx/filepicker.h>
#include <wx/fontpicker.h>
#include <wx/spinctrl.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/weakref.h>

#include <filesystem>
#include <map>
#include <stdexcept>

namespace optionsdialog_test {

namespace {

namespace fs = std::filesystem;

ConfigStore& Config()
{
    return *GetTestApp().GetConfig();
}

// The page last shown is kept here under "GUI/OptionsDialogPane", apart from Config(), so
// Snapshot() does not cover it.
ConfigStore& Cache()
{
    return *GetTestApp().GetCache();
}

// Every fixed key as its stored text.
std::map<std::string, wxString> Snapshot()
{
    // The fallback "<missing>" keeps an absent key apart from one stored as empty text, so
    // comparing two snapshots also shows entries that came or went. Token styles, corpora and
    // service settings are checked separately by the tests that need them.
    std::map<std::string, wxString> values;
    for (const setting::Key* key : setting::AllConfigKeys())
        values[key->path] = Config().Read(key->path, "<missing>");
    return values;
}

// What the main window hands the dialog: the application's stores, engine
// environment and themes.
PreferenceSources AppSources()
{
    TestApp& app = GetTestApp();
    // The services go in as a function, not as a list, so they can be asked for again at save
    // time. A test can thus let the dialog build and still make the save fail.
    return {app.GetConfig(), app.GetCache(), app.GetAnalysisEnvironment(), app.ListThemes(),
            [&app] { return app.ListIntelligenceServices(); }};
}

// A dialog built on the stores as they are now, destroyed with the test.
struct Dialog
{
    // The stores are read while the dialog is built, so a test must write its starting values and
    // install its service lister before this runs.
    Dialog() : dialog(new OptionsDialog(nullptr, AppSources())) {}
    ~Dialog()
    {
        // Destroy() on a top-level window puts off the actual deletion, hence the flush right
        // after it.
        dialog->Destroy();
        guitest::Flush();
    }
    OptionsDialog* operator->() const { return dialog; }
    // Finds the control by the key's path and casts it to the type the test expects. A missing
    // control or one of another type fails the test but does not end it, and null comes back, so a
    // caller that wants to go on must check the pointer.
    template <typename T> T* Field(const setting::Key& key) const
    {
        auto* control = dynamic_cast<T*>(dialog->FindField(key.path));
        EXPECT_NE(control, nullptr) << key.path;
        return control;
    }
    void Click(int id) const
    {
        // ProcessEvent() runs the handler before it returns. If the button opens a modal dialog,
        // the answerer for it must already be in place.
        wxCommandEvent event(wxEVT_BUTTON, id);
        dialog->GetEventHandler()->ProcessEvent(event);
    }
    OptionsDialog* dialog;
};

// Clicking a check box as the user does: the value and its event.
void Toggle(wxCheckBox* box)
{
    // SetValue() sends no event of its own, so one is built by hand. The value changes first
    // because the event carries the new state.
    box->SetValue(!box->GetValue());
    wxCommandEvent event(wxEVT_CHECKBOX, box->GetId());
    event.SetEventObject(box);
    event.SetInt(box->GetValue());
    box->GetEventHandler()->ProcessEvent(event);
}

// Gives each test an empty corpus group, the first page and no intelligence services, and
// afterwards deletes what the dialog may have written. The user data path is the one setting
// carried across a test.
class Preferences : public testing::Test
{
protected:
    void SetUp() override
    {
        m_userData = Config().Read("Analysis/UserDataPath", wxString());
        Config().DeleteGroup("Corpus");
        // A save stores the page being shown, so without this a test would open on whatever page
        // an earlier one left.
        Cache().Write("GUI/OptionsDialogPane", 0L);
        GetTestApp().SetIntelligenceServiceLister([] { return std::vector<IntelligenceServiceConfig>{}; });
    }
    void TearDown() override
    {
        // A test may have installed a lister that captures its local variables by reference. Those
        // are gone by now, so the lister is replaced before anything else can call it.
        GetTestApp().SetIntelligenceServiceLister([] { return std::vector<IntelligenceServiceConfig>{}; });
        // Leave the stores as the other tests expect them.
        for (const setting::Key* key : setting::AllConfigKeys())
            Config().DeleteEntry(key->path);
        // Token styles have one key per token kind, built by AsmTokenKey() and CTokenKey(), and
        // are cleared in loops of their own.
        for (const TokenKind& kind : AsmTokenKinds)
            Config().DeleteEntry(AsmTokenKey(kind));
        for (const TokenKind& kind : CTokenKinds)
            Config().DeleteEntry(CTokenKey(kind));
        Config().DeleteGroup("Corpus");
        // Has to follow the loop over the fixed keys, which would otherwise delete the restored
        // value again.
        Config().Write("Analysis/UserDataPath", m_userData);
        Config().Flush();
    }

    // The user data path as SetUp() found it, empty if there was none.
    wxString m_userData;
};

TEST_F(Preferences, OpeningOnceRecordsEveryKeyWithItsDefault)
{
    // With the entries gone first, whatever is found below was written by building the dialog;
    // nothing is saved in this test.
    for (const setting::Key* key : setting::AllConfigKeys())
        Config().DeleteEntry(key->path);
    for (const TokenKind& kind : AsmTokenKinds)
        Config().DeleteEntry(AsmTokenKey(kind));
    Dialog d;
    for (const setting::Key* key : setting::AllConfigKeys()) {
        ASSERT_TRUE(Config().HasEntry(key->path)) << key->path;
        // Text keys are compared with their default text and the others with their numeric
        // default. The font name and size are checked for presence alone.
        if (key->type == setting::Type::Text && key != &setting::FontName) {
            EXPECT_EQ(Config().Read(key->path, "x"), setting::DefaultText(*key)) << key->path;
        } else if (key->type != setting::Type::Text && key != &setting::FontSize) {
            EXPECT_EQ(Config().ReadLong(key->path, -99), key->def) << key->path;
        }
    }
    // This is the key of one assembler token kind, deleted above, so the 5 is the default recorded
    // for that kind.
    EXPECT_EQ(Config().ReadLong("GUI/ASM/Address (pure virtual)", -99), 5);
    // The fresh buttons show the defaults' names.
    EXPECT_EQ(d->GetTokenButton(true, 0)->GetLabel(), "Theme (border) color 1");
    // The first argument picks the set of kinds: true for the assembler ones, false for the C
    // ones.
    EXPECT_EQ(d->GetTokenButton(false, 0)->GetLabel(), "Normal");
}

TEST_F(Preferences, SavingUntouchedRewritesTheSameValues)
{
    // These values test the mapping between stored numbers and list items: 8 shows as "Yara
    // signatures", and 5 shows as "Source", although "Source" is saved as 10.
    Config().Write("GUI/FirstView", 8L);
    Config().Write("GUI/FirstViewPureText", 5L);
    Config().Write("GUI/DarkMode", 3L);
    Config().Write("GUI/ASM/Mnemonic", 9L);
    Dialog d;
    EXPECT_EQ(d.Field<MyChoice>(setting::FirstView)->GetValue(), "Yara signatures");
    EXPECT_EQ(d.Field<MyChoice>(setting::FirstViewPureText)->GetValue(), "Source");
    // The stored 3 matches no item, so nothing is selected. The comparison below shows that saving
    // then leaves the 3 in place instead of writing -1.
    EXPECT_EQ(d.Field<MyChoice>(setting::DarkMode)->GetSelection(), -1);
    const auto before = Snapshot();

    // Any dialog that came up would be cancelled and counted, so the test cannot hang on an
    // unexpected question.
    guitest::ModalAnswerer answers(wxID_CANCEL);
    d->SaveSettings();
    EXPECT_EQ(answers.GetDialogCount(), 0) << "no question and no restart notice";

    // The one permitted difference is the old number for "Source", 5 becoming 10. It is checked
    // here and then put back in the copy, so that the remaining keys can be compared in one go.
    auto after = Snapshot();
    EXPECT_EQ(after["GUI/FirstViewPureText"], "10");
    after["GUI/FirstViewPureText"] = before.at("GUI/FirstViewPureText");
    EXPECT_EQ(after, before);
    // Styles run from -2 to 7, so 9 has no name; it still has to survive a save that did not touch
    // it.
    EXPECT_EQ(Config().ReadLong("GUI/ASM/Mnemonic", 0), 9);
}

// Every control of the fixed rows changed to another value: each key gets
// the control's value, clamped or mapped as its kind says.
TEST_F(Preferences, EveryPageWritesItsKeysOnSave)
{
    Dialog d;
    std::map<std::string, long> expected;
    for (const setting::Key* key : setting::AllConfigKeys()) {
        // Null for a key without a control; the casts below then all fail and the key is passed
        // over.
        wxWindow* control = d->FindField(key->path);
        if (auto* box = dynamic_cast<wxCheckBox*>(control)) {
            Toggle(box);
            expected[key->path] = box->GetValue();
        } else if (auto* spin = dynamic_cast<wxSpinCtrl*>(control)) {
            // Goes to the maximum, or to the minimum if the box already stands there, so the value
            // differs from the one shown.
            const int value = spin->GetValue() == spin->GetMax() ? spin->GetMin() : spin->GetMax();
            spin->SetValue(value);
            expected[key->path] = value;
        } else if (auto* choice = dynamic_cast<MyChoice*>(control)) {
            // The theme is stored as its name, such as "vs", and does not fit this map of numbers.
            if (key == &setting::ThemeName)
                continue;
            // Takes the first item, or the last if the first is selected. With no selection (-1)
            // it also takes the first.
            const int item = choice->GetSelection() == 0 ? int(choice->GetCount()) - 1 : 0;
            choice->SetSelection(item);
            // Most lists here store the item's index. The first view stores index + 1, so item 0
            // is saved as 1; the pure text view does the same except for item 3, which is saved as
            // 10.
            long value = item;
            if (key == &setting::FirstView)
                value = item + 1;
            else if (key == &setting::FirstViewPureText)
                value = item == 3 ? 10 : item + 1;
            expected[key->path] = value;
        }
    }
    // Every page but the intelligence one has rows of its own here.
    EXPECT_GE(expected.size(), 60u);

    // Must exist before the save, which opens its messages modally and waits for an answer.
    guitest::ModalAnswerer answers(wxID_OK);
    d->SaveSettings();
    // The unlikely fallback makes a key that was not written fail instead of passing by chance.
    for (const auto& [key, value] : expected)
        EXPECT_EQ(Config().ReadLong(key, -12345), value) << key;
    // The Python and tab keys changed: a restart is announced.
    ASSERT_FALSE(answers.GetMessages().empty());
    // Other questions may come first; the restart notice is the last one.
    EXPECT_EQ(answers.GetMessages().back().title, "Requires restart");
}

// A stored value outside a spin box's range shows at the nearest end and is
// saved there; so is a value typed beyond the range.
TEST_F(Preferences, OutOfRangeIntegersAreSavedClamped)
{
    // The integer keys that have a spin box (the font size has the picker).
    std::vector<const setting::Key*> integers;
    {
        // This dialog serves to find the keys and is gone at the end of the block, before the
        // stores are changed for the real checks.
        Dialog d;
        for (const setting::Key* key : setting::AllConfigKeys())
            if (key->type == setting::Type::Integer && dynamic_cast<wxSpinCtrl*>(d->FindField(key->path)))
                integers.push_back(key);
    }
    // Without this the loops below could pass by running over an empty list.
    ASSERT_GE(integers.size(), 5u);
    for (const bool above : {true, false}) {
        SCOPED_TRACE(above ? "above" : "below");
        // Written before the dialog is built, because that is when the boxes take their values.
        // For a range of 0 to 100, the two rounds would store 1100 and -1000.
        for (const setting::Key* key : integers)
            Config().Write(key->path, above ? key->max + 1000 : key->min - 1000);
        {
            Dialog d;
            for (const setting::Key* key : integers) {
                auto* spin = d.Field<wxSpinCtrl>(*key);
                ASSERT_NE(spin, nullptr);
                EXPECT_EQ(spin->GetValue(), above ? key->max : key->min) << key->path;
            }
            guitest::ModalAnswerer answers(wxID_OK);
            d->SaveSettings();
        }
        for (const setting::Key* key : integers)
            EXPECT_EQ(Config().ReadLong(key->path, -12345), above ? key->max : key->min) << key->path;
    }

    // Typed text beyond the range.
    Dialog d;
    auto* timeout = d.Field<wxSpinCtrl>(setting::Timeout);
    ASSERT_NE(timeout, nullptr);
    // The overload taking text enters it as if typed, without the range check that setting a
    // number would bring.
    timeout->SetValue("5000");
    guitest::ModalAnswerer answers(wxID_OK);
    d->SaveSettings();
    EXPECT_EQ(Config().ReadLong(setting::Timeout.path, -1), setting::Timeout.max);
}

TEST_F(Preferences, OnlyTheListedKeysAskForARestart)
{
    // Each case makes one change in a freshly built dialog and says whether saving it should
    // announce a restart.
    const struct
    {
        const char* what;
        std::function<void(Dialog&)> change;
        bool restart;
    } cases[] = {
        {"theme", [](Dialog& d) { d.Field<MyChoice>(setting::ThemeName)->SetSelection(0); }, false},
        {"DNA view", [](Dialog& d) { Toggle(d.Field<wxCheckBox>(setting::EnableDNA)); }, false},
        {"developer mode", [](Dialog& d) { Toggle(d.Field<wxCheckBox>(setting::InvalidateCache)); }, true},
        {"tab width", [](Dialog& d) { d.Field<wxSpinCtrl>(setting::TabsWidth)->SetValue(8); }, true},
    };
    for (const auto& c : cases) {
        // Every round starts from the same theme and tab width, so the last case is a real change
        // from 4 to 8 and earlier saves have no influence.
        Config().Write("GUI/Theme", "vs");
        Config().Write("GUI/TabsWidth", 4L);
        Dialog d;
        c.change(d);
        guitest::ModalAnswerer answers(wxID_OK);
        d->SaveSettings();
        // All messages are searched, and both title and text must match, so another message
        // neither hides the notice nor passes for it.
        bool restart = false;
        for (const auto& message : answers.GetMessages())
            restart |= message.title == "Requires restart" &&
                       message.text == "Please restart the application for your changes to take effect";
        EXPECT_EQ(restart, c.restart) << c.what;
    }
}

TEST_F(Preferences, OpensOnTheStoredPageAndStoresTheShownOne)
{
    Cache().Write("GUI/OptionsDialogPane", 4L);
    {
        Dialog d;
        EXPECT_EQ(d->GetNotebook()->GetSelection(), 4);
        EXPECT_EQ(d->GetNotebook()->GetPageText(4), "Code view");
        // The page is switched in code and then saved; the store must receive 6, the page shown at
        // that moment, not the 4 it opened on.
        d->GetNotebook()->SetSelection(6);
        guitest::ModalAnswerer answers(wxID_OK);
        d->SaveSettings();
        EXPECT_EQ(Cache().ReadLong("GUI/OptionsDialogPane", -1), 6);
    }
    // The seven pages are numbered 0 to 6, so 9 is out of range and the dialog falls back to the
    // first page.
    Cache().Write("GUI/OptionsDialogPane", 9L);
    Dialog d;
    EXPECT_EQ(d->GetNotebook()->GetSelection(), 0);
    EXPECT_EQ(d->GetNotebook()->GetPageCount(), 7u);
}

TEST_F(Preferences, ResettingTheUserDataFolderAsksNothing)
{
    Dialog d;
    d.Click(OptionsDialog::ID_RESET_USER_DATA);
    // Answering yes would let a question through, so the proof that none was asked is the dialog
    // count below.
    guitest::ModalAnswerer answers(wxID_YES);
    d->SaveSettings();
    EXPECT_EQ(Config().Read("Analysis/UserDataPath", "x"), "");
    EXPECT_EQ(answers.GetDialogCount(), 0);
}

TEST_F(Preferences, ANewUserDataFolderIsSetUpWhenTheUserAgrees)
{
    const fs::path folder = fs::path(GetTestApp().GetRoot().utf8_string()) / "newuser";
    // Starts from an existing but empty folder, so the rules file found at the end can come from
    // this save and not from an earlier run.
    fs::remove_all(folder);
    fs::create_directory(folder);
    Dialog d;
    d.Field<wxDirPickerCtrl>(setting::UserDataPath)->SetPath(wxString::FromUTF8(folder.string()));
    guitest::ModalAnswerer answers(wxID_YES);
    d->SaveSettings();
    // The first message is the question, the second the confirmation after the folders were made.
    // The exact count also shows that a new user folder brings no restart notice.
    ASSERT_EQ(answers.GetMessages().size(), 2u);
    EXPECT_EQ(answers.GetMessages()[0].title, "User data directory changed");
    EXPECT_EQ(answers.GetMessages()[1].text, "User dir structure created");
    EXPECT_TRUE(fs::exists(folder / "signatures" / "my_rules.yar"));
    EXPECT_EQ(Config().Read("Analysis/UserDataPath", ""), wxString::FromUTF8(folder.string()));
}

// Scripts run in the system's interpreter: no choice of another is offered,
// and the virtual environment can be set whatever an old setting says.
TEST_F(Preferences, TheVirtualEnvironmentIsOfferedWithoutAnInterpreterChoice)
{
    // Both values of the old setting are tried, since neither may disable the folder field or
    // bring the interpreter choice back.
    for (const bool old : {false, true}) {
        SCOPED_TRACE(old ? "old setting on" : "old setting off");
        Config().Write("Analysis/UseSystemPython", old);
        Config().Write("Analysis/PythonVirtualEnv", "my-venv");
        Dialog d;
        EXPECT_EQ(d->FindField(setting::UseSystemPython.path), nullptr);
        auto* venv = d.Field<wxDirPickerCtrl>(setting::PythonVirtualEnv);
        ASSERT_NE(venv, nullptr);
        EXPECT_TRUE(venv->IsEnabled());
        EXPECT_EQ(venv->GetPath(), "my-venv");
        EXPECT_FALSE(venv->GetToolTipText().Contains("embedded")) << venv->GetToolTipText();
    }
}

TEST_F(Preferences, TokenStylesAreChosenAndWrittenOnlyOnSave)
{
    Dialog d;
    std::vector<int> preselected;
    int pick = 0;
    // Holds pick and preselected by reference, so each click uses the pick assigned just before
    // it. The selection is noted before it is changed, which records what the dialog offered.
    guitest::ModalAnswerer answers([&](wxDialog* dialog) {
        auto* chooser = dynamic_cast<wxSingleChoiceDialog*>(dialog);
        // Dialogs other than the style chooser, such as a notice during the save, are simply
        // accepted.
        if (!chooser)
            return int(wxID_OK);
        EXPECT_EQ(chooser->GetTitle(), "Token colors");
        preselected.push_back(chooser->GetSelection());
        chooser->SetSelection(pick);
        return int(wxID_OK);
    });
    wxButton* prefix = d->GetTokenButton(true, 0);
    // Sends the event to the button itself; as a command event it travels up through the parents
    // to the dialog's handler.
    const auto click = [](wxButton* button) {
        wxCommandEvent event(wxEVT_BUTTON, button->GetId());
        event.SetEventObject(button);
        button->GetEventHandler()->ProcessEvent(event);
    };
    pick = 0; // "Dimmed"
    click(prefix);
    EXPECT_EQ(prefix->GetLabel(), "Dimmed");
    // The stored value is the list index minus 2: index 0 gives -2 and index 9 gives 7.
    EXPECT_EQ(d->GetTokenStyle(true, 0), -2);
    pick = 9; // the last name
    click(prefix);
    EXPECT_EQ(d->GetTokenStyle(true, 0), 7);
    ASSERT_EQ(preselected.size(), 2u);
    // The same rule read backwards: value 1 is at index 3, and -2 at index 0.
    EXPECT_EQ(preselected[0], 3); // value 1, the default
    EXPECT_EQ(preselected[1], 0); // what the first choice picked
    // The key may well exist already, since opening the dialog records defaults. What must not be
    // there yet is the newly picked 7.
    EXPECT_FALSE(Config().HasEntry("GUI/ASM/Prefix") && Config().ReadLong("GUI/ASM/Prefix", 0) == 7);

    d->SaveSettings();
    EXPECT_EQ(Config().ReadLong("GUI/ASM/Prefix", 0), 7);
}

TEST_F(Preferences, CorpusRowsFollowTheEditedListAndTheGroupIsRewritten)
{
    Config().Write("/Corpus/alpha", "/samples/a");
    Config().Write("/Corpus/beta", "/samples/b");
    Dialog d;
    ASSERT_EQ(d->GetCorpusRows().size(), 2u);
    EXPECT_EQ(GetCorpusName(d->GetCorpusRows()[0]), "alpha");

    // Cancel keeps the rows and their pickers.
    {
        guitest::ModalAnswerer cancel(wxID_CANCEL);
        // Comparing the label's address, not its text, shows that the rows were left alone and not
        // rebuilt with equal contents.
        const wxStaticText* first = d->GetCorpusRows()[0].label;
        d.Click(OptionsDialog::ID_EDIT_CORPORA);
        ASSERT_EQ(d->GetCorpusRows().size(), 2u);
        EXPECT_EQ(d->GetCorpusRows()[0].label, first);
    }
    // beta kept (with its folder, moved first), alpha renamed to gamma.
    guitest::ModalAnswerer edit([](wxDialog* dialog) {
        if (auto* corpus = dynamic_cast<CorpusDlg*>(dialog)) {
            EXPECT_EQ(corpus->GetNames(), wxArrayString(2, std::vector<wxString>{"alpha", "beta"}.data()));
            // The constructor copies the two names, so the temporary vector may go at the end of
            // the statement.
            corpus->GetListBox()->SetStrings(wxArrayString(2, std::vector<wxString>{"beta", "gamma"}.data()));
        }
        return int(wxID_OK);
    });
    d.Click(OptionsDialog::ID_EDIT_CORPORA);
    // Rows are matched to the old ones by name, not by position. Thus beta keeps "/samples/b"
    // while moving from second to first, and gamma counts as new and starts with an empty folder
    // instead of taking over alpha's.
    const auto& rows = d->GetCorpusRows();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(GetCorpusName(rows[0]), "beta");
    EXPECT_EQ(rows[0].picker->GetPath(), "/samples/b");
    EXPECT_EQ(GetCorpusName(rows[1]), "gamma");
    EXPECT_EQ(rows[1].picker->GetPath(), "");
    EXPECT_EQ(Config().Read("/Corpus/alpha", ""), "/samples/a") << "nothing is written before OK";

    // The group is replaced as a whole: alpha's entry disappears, and gamma gets one even though
    // its folder is empty.
    d->SaveSettings();
    EXPECT_FALSE(Config().HasEntry("/Corpus/alpha"));
    EXPECT_EQ(Config().Read("/Corpus/beta", ""), "/samples/b");
    EXPECT_TRUE(Config().HasEntry("/Corpus/gamma"));
}

// One service with text, number and yes/no settings, and one with no settings at all.
std::vector<IntelligenceServiceConfig> TwoServices()
{
    return {
        {"scanhub",
         {{"apiKey", std::string("none"), "account key"},
          {"password", std::string("secret"), "the password"},
          {"maxResults", std::int32_t(25), "most results"},
          {"useCache", true, "cache replies"}}},
        {"other", {}},
    };
}

TEST_F(Preferences, ServicesHaveRowsAndSaveUnderCapitalisedNames)
{
    GetTestApp().SetIntelligenceServiceLister(TwoServices);
    // Stored under the capitalised name before the dialog is built. It must win over the 25 that
    // the service itself reports, as the check for 40 after saving shows.
    Config().Write("Intelligence/scanhub/Maxresults", 40L);
    Dialog d;
    d->GetNotebook()->SetSelection(6);
    auto* page = d->GetNotebook()->GetPage(6);
    std::vector<wxWindow*> all;
    // Gathers all windows below the page at any depth. It is a std::function so that the lambda
    // can call itself by name.
    std::function<void(wxWindow*)> collect = [&](wxWindow* w) {
        for (wxWindow* child : w->GetChildren()) {
            all.push_back(child);
            collect(child);
        }
    };
    collect(page);
    int passwords = 0;
    wxArrayString labels;
    for (wxWindow* w : all) {
        if (auto* text = dynamic_cast<wxTextCtrl*>(w); text && text->HasFlag(wxTE_PASSWORD))
            ++passwords;
        if (auto* label = dynamic_cast<wxStaticText*>(w))
            labels.Add(label->GetLabel());
    }
    // The account key and the password.
    EXPECT_EQ(passwords, 2);
    // Labels keep the service's own spelling ("maxResults"), while the stored key has a capital
    // first letter and the rest in lower case ("Maxresults"). A service without settings still
    // gets its enable box.
    EXPECT_NE(labels.Index("Enable scanhub:"), wxNOT_FOUND);
    EXPECT_NE(labels.Index("scanhub maxResults:"), wxNOT_FOUND);
    EXPECT_NE(labels.Index("Enable other:"), wxNOT_FOUND);

    d->SaveSettings();
    EXPECT_TRUE(Config().ReadBool("Intelligence/scanhub/Enable", false));
    EXPECT_EQ(Config().Read("Intelligence/scanhub/Apikey", ""), "none");
    EXPECT_EQ(Config().Read("Intelligence/scanhub/Password", ""), "secret");
    EXPECT_EQ(Config().ReadLong("Intelligence/scanhub/Maxresults", 0), 40);
    EXPECT_TRUE(Config().ReadBool("Intelligence/scanhub/Usecache", false));
}

TEST_F(Preferences, AServiceListFailingAtSaveStopsBeforeTheLastKeys)
{
    Config().Write("/Corpus/alpha", "/samples/a");
    Config().Write("Intelligence/Timeout", 20L);
    // Puts the starting state on disk, which the last check compares with what the failed save
    // left there.
    Config().Flush();
    // Captured by reference and still false while the dialog is built, so the rows appear normally
    // and the failure strikes during the save. Declared before the dialog, it also outlives it.
    bool fail = false;
    GetTestApp().SetIntelligenceServiceLister([&]() -> std::vector<IntelligenceServiceConfig> {
        if (fail)
            throw std::runtime_error("service list unavailable");
        return TwoServices();
    });
    Dialog d;
    d->GetCorpusRows()[0].picker->SetPath("/elsewhere");
    // The timeout box is found by its maximum of 180 among the controls on the page's panels.
    for (wxWindow* w : d->GetNotebook()->GetPage(6)->GetChildren())
        if (auto* panel = dynamic_cast<wxPanel*>(w))
            for (wxWindow* child : panel->GetChildren())
                if (auto* spin = dynamic_cast<wxSpinCtrl*>(child); spin && spin->GetMax() == 180)
                    spin->SetValue(99);
    Toggle(d.Field<wxCheckBox>(setting::FastScroll));

    fail = true;
    guitest::ModalAnswerer answers(wxID_OK);
    d->SaveSettings();
    // Exactly one message: the save ends with the error and gives no further notice.
    ASSERT_EQ(answers.GetMessages().size(), 1u);
    EXPECT_EQ(answers.GetMessages()[0].title, "Error while getting intelligence providers");
    EXPECT_EQ(answers.GetMessages()[0].text, "service list unavailable");
    // The corpus folder and the service timeout were changed in the dialog but keep their old
    // values, because the service list is asked for before they are written.
    EXPECT_EQ(Config().Read("/Corpus/alpha", ""), "/samples/a");
    EXPECT_EQ(Config().ReadLong("Intelligence/Timeout", 0), 20);
    EXPECT_TRUE(Config().ReadBool("GUI/FastScroll", false)) << "keys before the failure stay written";
    // A second store read straight from the file sees what was flushed, not what the running store
    // holds in memory.
    ConfigStore onDisk(GetTestApp().GetRoot() + "config.ini", false);
    EXPECT_FALSE(onDisk.ReadBool("GUI/FastScroll", false)) << "and are not flushed";
}

TEST_F(Preferences, AFailingServiceListAtBuildShowsTheErrorAndNoRows)
{
    GetTestApp().SetIntelligenceServiceLister([]() -> std::vector<IntelligenceServiceConfig> {
        throw std::runtime_error("no services");
    });
    // Comes before the dialog because the error is shown while the dialog is being built.
    guitest::ModalAnswerer answers(wxID_OK);
    Dialog d;
    ASSERT_EQ(answers.GetMessages().size(), 1u);
    EXPECT_EQ(answers.GetMessages()[0].title, "Error while getting intelligence providers");
}

TEST_F(Preferences, PickingAFontRunsTheSelfCheckAndARefusalRestoresTheFont)
{
    Dialog d;
    wxString title;
    // Cancelling stands for the user refusing the font; the title is noted to tell which dialog
    // asked.
    guitest::ModalAnswerer answers([&](wxDialog* dialog) {
        title = dialog->GetTitle();
        return int(wxID_CANCEL);
    });
    const wxFont picked(wxFontInfo(14).FaceName("DejaVu Sans"));
    // Setting the font in code sends no event, so the picker's event is built by hand with the
    // same font.
    d->GetFontPicker()->SetSelectedFont(picked);
    wxFontPickerEvent event(d->GetFontPicker(), OptionsDialog::ID_FONT, picked);
    d->GetEventHandler()->ProcessEvent(event);
    EXPECT_EQ(title, "Font self-check");
    EXPECT_EQ(d->GetFontPicker()->GetSelectedFont().GetFaceName(), GetTestApp().GetFont().GetFaceName());
}

// The main window's Preferences command: OK saves and announces, Cancel
// writes nothing and posts nothing.
TEST_F(Preferences, TheCommandSavesOnlyOnOk)
{
    auto* window = new DisasmWindow(&GetTestApp());
    window->m_endProcess = [] {};
    int announced = 0;
    // Kept in a named variable because Unbind() below must be given the same object that was
    // bound. Skip() lets other handlers of the event run as well.
    const auto count = [&](wxCommandEvent& event) {
        ++announced;
        event.Skip();
    };
    GetHub()->Bind(EVT_SETTINGS_CHANGED, count);
    Config().Write("GUI/FastScroll", false);
    // Both runs flip the same box, so the answer is the one thing that differs between them.
    const auto run = [&](int answer) {
        guitest::ModalAnswerer answers([&](wxDialog* dialog) {
            if (auto* options = dynamic_cast<OptionsDialog*>(dialog))
                Toggle(static_cast<wxCheckBox*>(options->FindField("GUI/FastScroll")));
            return answer;
        });
        wxCommandEvent command(wxEVT_MENU, cmd::Preferences);
        window->GetEventHandler()->ProcessEvent(command);
        // The announcement is posted, not sent directly, so pending events are worked off before
        // the counter is read.
        guitest::Flush();
    };
    run(wxID_CANCEL);
    // The fallback is the opposite of the expected value, so a missing entry would fail the check.
    EXPECT_FALSE(Config().ReadBool("GUI/FastScroll", true));
    EXPECT_EQ(announced, 0);
    run(wxID_OK);
    EXPECT_TRUE(Config().ReadBool("GUI/FastScroll", false));
    EXPECT_EQ(announced, 1);
    EXPECT_EQ(window->GetStatusBar()->GetStatusText(0), "Preferences saved");
    // The handler refers to a local counter, so it must be removed before the test returns.
    GetHub()->Unbind(EVT_SETTINGS_CHANGED, count);
    // The reference becomes null once the window is really deleted. Close() just starts that, so
    // the test waits for it and leaves no window behind.
    wxWeakRef<DisasmWindow> ref(window);
    window->Close(true);
    EXPECT_TRUE(guitest::WaitFor([&] { return !ref; }));
}

TEST(SettingsCatalogue, NamesAndKeys)
{
    const wxArrayString names = TokenStyleNames();
    ASSERT_EQ(names.size(), 10u);
    EXPECT_EQ(names[0], "Dimmed");
    EXPECT_EQ(names[1], "Normal");
    EXPECT_EQ(names[9], "Theme (border) color 7");
    // Takes a style value, not a list index; values below the lowest, -2, get the first name.
    EXPECT_EQ(TokenStyleName(-5), "Dimmed");
    EXPECT_EQ(AsmTokenKey(AsmTokenKinds[10]), "GUI/ASM/Address (pure virtual)");
    EXPECT_EQ(CTokenKey(CTokenKinds[12]), "GUI/C/Type");
    EXPECT_EQ(setting::ServiceSettingKey("vt", "apiKEY"), "Intelligence/vt/Apikey");
    EXPECT_EQ(setting::Clamp(setting::BigFileThreshold, -4), 0);
    // 1 << 20 is 1048576, which is cut to the key's upper end; the line above does the same at the
    // lower end, where -4 becomes 0.
    EXPECT_EQ(setting::Clamp(setting::EntropyResolution, 1 << 20), 65536);
    EXPECT_EQ(setting::Clamp(setting::FirstView, 99), 99) << "only integer keys clamp";
}

} // namespace

} // namespace optionsdialog_test
