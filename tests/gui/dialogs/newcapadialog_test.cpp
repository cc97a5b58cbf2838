// "Add new Capa rule": the ATT&CK and MBC list files read into menu entries,
// the namespaces offered from a scan's rules, the file name made from a rule
// name, the rule file that follows the name and namespace until the user
// picks one, the "Create" button that waits for a name, a file and a
// namespace, the chosen entries listed once each, and the author kept for
// the next new-rule dialog only when the user creates the rule.
#include "engine/capa/capa.h"
#include "engine/core/analysis.h"
#include "engine/core/file.h"
#include "gui/app/configstore.h"
#include "gui/dialogs/newcapadialog.h"
#include "gui/dialogs/newyaradialog.h"
#include "gui/toolkit/choice.h"
#include "tests/support/dialoginput.h"
#include "tests/support/guitest.h"
#include "tests/support/pickerinput.h"
#include "tests/support/settingguard.h"
#include "tests/support/testapp.h"
#include "tests/support/ruleview.h"
#include "tests/support/userinput.h"

#include <gtest/gtest.h>
#include <wx/bmpbuttn.h>
#include <wx/button.h>
#include <wx/filepicker.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/timer.h>
#include <wx/uiaction.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace newcapadialog_test {

namespace {

namespace fs = std::filesystem;
using guitest::PickWithKeys;
using guitest::UserInput;
using testsupport::SettingGuard;
using testsupport::YaraRulesFolder;

ConfigStore* Cache()
{
    return GetTestApp().GetCache();
}

wxString Text(const fs::path& path)
{
    return wxString(path.wstring());
}

// The entries as "value = part | part".
std::vector<wxString> Describe(const std::vector<HierarchyEntry>& entries)
{
    std::vector<wxString> described;
    for (const HierarchyEntry& entry : entries) {
        wxString text = entry.value + " =";
        for (std::size_t i = 0; i < entry.path.size(); ++i)
            text += (i ? " | " : " ") + entry.path[i];
        described.push_back(text);
    }
    return described;
}

// A capa scan of a few bytes with one file-scope rule per namespace (an
// empty one: a rule without namespace) in the folder's data "capa" folder.
std::shared_ptr<zefra::CapaScan> ScanWithNamespaces(const YaraRulesFolder& folder,
                                                    const std::vector<std::string>& namespaces)
{
    for (std::size_t i = 0; i < namespaces.size(); ++i) {
        std::string rule = "rule:\n  meta:\n    name: rule " + std::to_string(i) + "\n";
        if (!namespaces[i].empty())
            rule += "    namespace: \"" + namespaces[i] + "\"\n";
        rule += "    scopes:\n      static: file\n      dynamic: unsupported\n  features:\n    - string: abc\n";
        folder.Write("data/capa/rule" + std::to_string(i) + ".yml", rule);
    }
    auto analysis = std::make_shared<zefra::Analysis>(
        std::make_shared<zefra::FileBuffer>(std::vector<std::uint8_t>{'a', 'b', 'c'}, L"capa.bin", L""),
        folder.Environment());
    analysis->Annotate(std::make_shared<zefra::CapaScan>(*analysis), true);
    analysis->Run();
    return analysis->GetAnnotation<zefra::CapaScan>();
}

// The chosen entries as the rows under a picker show them, top to bottom.
std::vector<wxString> ShownRows(wxWindow* side)
{
    std::vector<wxString> rows;
    for (wxWindow* row : side->GetChildren()) {
        if (dynamic_cast<HierarchyPicker*>(row))
            continue;
        for (wxWindow* child : row->GetChildren())
            if (auto* text = dynamic_cast<wxStaticText*>(child))
                rows.push_back(text->GetLabelText());
    }
    return rows;
}

wxWindow* RemoveButtonOf(wxWindow* side, const wxString& entry)
{
    for (wxWindow* row : side->GetChildren()) {
        wxWindow* button = nullptr;
        bool match = false;
        for (wxWindow* child : row->GetChildren()) {
            if (auto* text = dynamic_cast<wxStaticText*>(child))
                match = text->GetLabelText() == wxString(L"\u2022 ") + entry;
            if (dynamic_cast<wxBitmapButton*>(child))
                button = child;
        }
        if (match && !dynamic_cast<HierarchyPicker*>(row))
            return button;
    }
    return nullptr;
}

const std::vector<int> kFirstSubmenuSecondItem = {WXK_DOWN, WXK_RIGHT, WXK_DOWN, WXK_RETURN};

// A data folder with small ATT&CK and MBC lists and two rules, whose scan
// offers the namespaces "anti-analysis/anti-debugging" and "../../escape".
class NewCapaDialogTest : public testing::Test
{
protected:
    void SetUp() override
    {
        folder.Write("data/capa/attack.txt", "Collection::Screen Capture [T1113]\n"
                                             "Discovery::System Information Discovery [T1082]\n"
                                             "Discovery::Process Discovery [T1057]\n");
        folder.Write("data/capa/mbc.txt", "Execution [E1203]\n");
        scan = ScanWithNamespaces(folder, {"anti-analysis/anti-debugging", "../../escape"});
        ASSERT_TRUE(scan && scan->HasRun());
    }

    fs::path UserCapa(const std::string& rest) const { return folder.Path() / "user/capa" / rest; }

    // Menu: ".." {<this>, -, ".." {<this>, -, escape}}, "anti-analysis" {<this>, -, anti-debugging}.
    void ChooseAntiDebugging(NewCapaDialog& dialog)
    {
        PickWithKeys(input, dialog.GetNamespacePicker(), {WXK_DOWN, WXK_DOWN, WXK_RIGHT, WXK_DOWN, WXK_RETURN});
        EXPECT_EQ(dialog.GetNamespace(), "anti-analysis/anti-debugging");
    }
    void ChooseEscape(NewCapaDialog& dialog)
    {
        PickWithKeys(input, dialog.GetNamespacePicker(),
                     {WXK_DOWN, WXK_RIGHT, WXK_DOWN, WXK_RIGHT, WXK_DOWN, WXK_RETURN});
        EXPECT_EQ(dialog.GetNamespace(), "../../escape");
    }

    YaraRulesFolder folder;
    std::shared_ptr<zefra::CapaScan> scan;
    UserInput input;
};

TEST_F(NewCapaDialogTest, ListFileLinesBecomeMenuPaths)
{
    struct Case
    {
        const char* name;
        std::string bytes;
        std::vector<wxString> expected;
    };
    const Case cases[] = {
        {"three levels and blanks",
         "Defense Evasion::Obfuscated Files or Information::Software Packing [T1027.002]\n\n   \t\n"
         "  Discovery [T1082]  \r\n",
         {"Defense Evasion::Obfuscated Files or Information::Software Packing [T1027.002] = Defense Evasion | "
          "Obfuscated Files or Information | Software Packing",
          "Discovery [T1082] = Discovery"}},
        {"no separator, bracket only, empty parts",
         "no separator here\n[T1000]\n  [  ] \n a :: b \na::::b\n::\n",
         {"no separator here = no separator here", "a :: b = a | b", "a::::b = a | b"}},
        // Of each piece only the text before a single ":" counts; a "::"
        // inside the brackets is no separator.
        {"single colons and brackets", "a:x::b\nc::d [X::Y]\n",
         {"a:x::b = a | b", "c::d [X::Y] = c | d"}},
        {"UTF-8 with a signature", "\xEF\xBB\xBF\xC3\x89tape::Zw\xC3\xB6lf [Z1]\n",
         {L"\u00c9tape::Zw\u00f6lf [Z1] = \u00c9tape | Zw\u00f6lf"}},
        {"not UTF-8: one byte a character", "\xC9tape::Deux\n", {L"\u00c9tape::Deux = \u00c9tape | Deux"}},
        {"empty file", "", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path path = folder.Write("lists/list.txt", c.bytes);
        EXPECT_EQ(Describe(ReadTextFileLines(Text(path))), c.expected);
    }
    EXPECT_TRUE(ReadTextFileLines(Text(folder.Path() / "lists/missing.txt")).empty());
    EXPECT_TRUE(ReadTextFileLines(Text(folder.Path() / "lists")).empty());
}

TEST_F(NewCapaDialogTest, RuleNamesBecomeSafeFileNames)
{
    struct Case
    {
        const wchar_t* name;
        const wchar_t* expected;
    };
    const Case cases[] = {
        {L"check for debugger", L"check_for_debugger.yml"},
        {L"a: b?", L"a_b_.yml"},
        {L"x/y\\z", L"x_y_z.yml"},
        {L"say \"hi\"", L"say_hi_.yml"},
        {L"<a>|*", L"_a_.yml"},
        {L"tab\tname", L"tab_name.yml"},
        {L"a___b", L"a_b.yml"},
        {L"  padded name \t", L"padded_name.yml"},
        {L"\u00e9t\u00e9", L"\u00e9t\u00e9.yml"},
        {L"..", L"...yml"},
        {L"", L""},
        {L" \t ", L""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(wxString(c.name));
        EXPECT_EQ(RuleFileName(c.name), wxString(c.expected));
    }
}

TEST_F(NewCapaDialogTest, NamespacesOfTheScanOnceEachInCodeUnitOrder)
{
    YaraRulesFolder other;
    const auto scan = ScanWithNamespaces(
        other, {"collection", "anti-analysis/anti-debugging", "", "spaced / parts //x", "\xC3\xBC-last", "zeta",
                 "Zulu", "anti-analysis/anti-debugging"});
    ASSERT_TRUE(scan && scan->HasRun());
    ASSERT_EQ(scan->GetRules().size(), 8u);
    const std::vector<wxString> expected = {
        "Zulu = Zulu",
        "anti-analysis/anti-debugging = anti-analysis | anti-debugging",
        "collection = collection",
        "spaced / parts //x = spaced | parts | x",
        "zeta = zeta",
        L"\u00fc-last = \u00fc-last",
    };
    EXPECT_EQ(Describe(CollectNamespaces(scan.get())), expected);
    EXPECT_TRUE(CollectNamespaces(nullptr).empty());
}

// The dialog as it opens: the rows' first answers, the lists offered, and
// the first file proposed: in the user's capa folder, or without a user
// data folder in the data folder's.
TEST_F(NewCapaDialogTest, OpensWithTheLastAuthorAndAFileInTheCapaFolder)
{
    SettingGuard guard(Cache(), "GUI/Yara/LastAuthor");
    Cache()->Write("GUI/Yara/LastAuthor", wxString("ann"));
    const auto withUser = folder.Environment();
    const auto withoutUser = std::make_shared<zefra::AnalysisEnvironment>("", folder.Path() / "data", "", "", "", "");
    struct Case
    {
        std::shared_ptr<zefra::AnalysisEnvironment> environment;
        fs::path folder;
    };
    const Case cases[] = {{withUser, folder.Path() / "user/capa"}, {withoutUser, folder.Path() / "data/capa"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.folder.string());
        NewCapaDialog dialog(nullptr, c.environment, nullptr, Cache());
        EXPECT_EQ(dialog.GetTitle(), "Add new Capa rule");
        EXPECT_EQ(dialog.GetAuthor(), "ann");
        EXPECT_EQ(dialog.GetScope(), "function");
        EXPECT_EQ(dialog.GetScopeChoice()->GetCount(), 4u);
        EXPECT_EQ(dialog.GetRuleName(), "");
        EXPECT_EQ(dialog.GetDescription(), "");
        EXPECT_EQ(dialog.GetNamespace(), "");
        EXPECT_FALSE(dialog.GetCreateButton()->IsEnabled());
        EXPECT_EQ(dialog.GetFilePath(), Text(c.folder / ""));
        EXPECT_EQ(dialog.GetAttackPicker()->GetRoot().children.size(), 2u);
        EXPECT_EQ(dialog.GetMbcPicker()->GetRoot().children.size(), 1u);
        EXPECT_TRUE(dialog.GetNamespacePicker()->GetRoot().children.empty());
        const auto field = [](HierarchyPicker* picker) {
            return static_cast<wxTextCtrl*>(picker->GetChildren().front());
        };
        // The namespace is typed or picked: its field is empty, with a hint.
        EXPECT_EQ(field(dialog.GetNamespacePicker())->GetValue(), "");
        EXPECT_EQ(field(dialog.GetNamespacePicker())->GetHint(), "type a new namespace, or pick one with the button");
        EXPECT_TRUE(field(dialog.GetNamespacePicker())->IsEditable());
        EXPECT_EQ(field(dialog.GetAttackPicker())->GetValue(), "click to add entry");
        EXPECT_FALSE(field(dialog.GetAttackPicker())->IsEditable());

        dialog.Show();
        EXPECT_TRUE(guitest::WaitForFocusIn(dialog.GetNameField()));
        guitest::Retype(input, dialog.GetNameField(), "r");
        EXPECT_EQ(dialog.GetFilePath(), Text(c.folder / "r.yml"));
        // The path shows in the picker's text field, where the user reads it.
        EXPECT_EQ(dialog.GetFilePicker()->GetTextCtrl()->GetValue(), Text(c.folder / "r.yml"));
    }
    // Without list files, scan or environment the dialog still opens.
    NewCapaDialog bare(nullptr, nullptr, nullptr, nullptr);
    EXPECT_TRUE(bare.GetAttackPicker()->GetRoot().children.empty());
    EXPECT_EQ(bare.GetFilePath(), "");
    EXPECT_EQ(bare.GetAuthor(), "");
}

// The file follows the name and the namespace, two folders below the user's
// capa folder for a two-level namespace and never above it, until the user
// picks a file: by the browse dialog or by typing it.
TEST_F(NewCapaDialogTest, FileFollowsNameAndNamespaceUntilTheUserPicksOne)
{
    const fs::path mine = folder.Path() / "elsewhere/mine.yml";
    fs::create_directories(mine.parent_path()); // the browse dialog opens no missing folder
    for (const bool browse : {true, false}) {
        SCOPED_TRACE(browse ? "browsed" : "typed");
        NewCapaDialog dialog(nullptr, folder.Environment(), scan, nullptr);
        dialog.Show();
        ASSERT_TRUE(guitest::WaitForFocusIn(dialog.GetNameField()));
        guitest::Retype(input, dialog.GetNameField(), "Find: the PEB?");
        EXPECT_EQ(dialog.GetFilePath(), Text(UserCapa("Find_the_PEB_.yml")));
        ChooseAntiDebugging(dialog);
        EXPECT_EQ(dialog.GetFilePath(), Text(UserCapa("anti-analysis/anti-debugging/Find_the_PEB_.yml")));
        ChooseEscape(dialog);
        EXPECT_EQ(dialog.GetFilePath(), Text(UserCapa("escape/Find_the_PEB_.yml")));
        guitest::Retype(input, dialog.GetNameField(), "  spaced name ");
        EXPECT_EQ(dialog.GetFilePath(), Text(UserCapa("escape/spaced_name.yml")));

        if (browse) {
            guitest::FileDialogAnswer answer(input, Text(mine));
            guitest::ClickMiddle(input, dialog.GetFilePicker()->GetPickerCtrl());
        } else {
            guitest::Retype(input, dialog.GetFilePicker()->GetTextCtrl(), Text(mine));
        }
        EXPECT_EQ(dialog.GetFilePath(), Text(mine));
        guitest::Retype(input, dialog.GetNameField(), "other");
        ChooseAntiDebugging(dialog);
        EXPECT_EQ(dialog.GetFilePath(), Text(mine));
        EXPECT_TRUE(dialog.GetCreateButton()->IsEnabled());
    }
}

TEST_F(NewCapaDialogTest, CreateWaitsForANameAFileAndANamespace)
{
    NewCapaDialog dialog(nullptr, folder.Environment(), scan, nullptr);
    dialog.Show();
    ASSERT_TRUE(guitest::WaitForFocusIn(dialog.GetNameField()));
    wxButton* create = dialog.GetCreateButton();
    const auto missing = [&] { return dialog.GetMissingText()->GetLabel(); };
    EXPECT_FALSE(create->IsEnabled());
    EXPECT_EQ(missing(), "To create the rule, enter a rule name, a namespace (type one, or pick one with the button).");
    guitest::Retype(input, dialog.GetNameField(), "r");
    EXPECT_FALSE(create->IsEnabled()) << "no namespace";
    EXPECT_EQ(missing(), "To create the rule, enter a namespace (type one, or pick one with the button).");
    EXPECT_EQ(create->GetToolTipText(), missing());

    // A namespace of the user's own, typed: the file goes below it.
    wxWindow* field = dialog.GetNamespacePicker()->GetChildren().front();
    guitest::Retype(input, field, " my/new space ");
    EXPECT_EQ(dialog.GetNamespace(), "my/new space");
    EXPECT_EQ(dialog.GetFilePath(), Text(UserCapa("my/new space/r.yml")));
    EXPECT_TRUE(create->IsEnabled());
    EXPECT_EQ(missing(), "");
    guitest::Retype(input, field, "  ");
    EXPECT_FALSE(create->IsEnabled()) << "a blank namespace";

    ChooseAntiDebugging(dialog);
    EXPECT_TRUE(create->IsEnabled());
    struct Step
    {
        bool file; // typed into the file field, else the name field
        const char* text;
        bool enabled;
    };
    const Step steps[] = {
        {false, "", false},
        // A blank name makes no file name: the path would be the folder.
        {false, "   ", false},
        {false, "x", true},
        {true, "", false},
        {false, "y", false}, // the file is the user's now: it stays empty
        {true, "/tmp/r.yml", true},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(testing::Message() << (step.file ? "file '" : "name '") << step.text << "'");
        guitest::Retype(input,
                        step.file ? static_cast<wxWindow*>(dialog.GetFilePicker()->GetTextCtrl())
                                  : dialog.GetNameField(),
                        step.text);
        EXPECT_EQ(create->IsEnabled(), step.enabled);
        EXPECT_EQ(missing().empty(), step.enabled) << missing();
    }
}

// Entries are listed in the order of choice, each once; the picker shows
// its hint again after each choice.
TEST_F(NewCapaDialogTest, ChosenEntriesAreListedOnceEach)
{
    const wxString capture = "Collection::Screen Capture [T1113]";
    const wxString process = "Discovery::Process Discovery [T1057]";
    NewCapaDialog dialog(nullptr, folder.Environment(), scan, nullptr);
    dialog.Show();
    ASSERT_TRUE(guitest::WaitForFocusIn(dialog.GetNameField()));
    HierarchyPicker* attack = dialog.GetAttackPicker();
    wxWindow* hintField = attack->GetChildren().front();
    const int startHeight = dialog.GetSize().y;

    PickWithKeys(input, attack, kFirstSubmenuSecondItem);
    PickWithKeys(input, attack, {WXK_DOWN, WXK_DOWN, WXK_RIGHT, WXK_DOWN, WXK_RETURN});
    PickWithKeys(input, attack, kFirstSubmenuSecondItem);
    const std::vector<wxString> both = {capture, process};
    EXPECT_EQ(dialog.GetAttackEntries(), both);
    EXPECT_EQ(ShownRows(dialog.GetAttackPanel()),
              (std::vector<wxString>{wxString(L"\u2022 ") + capture, wxString(L"\u2022 ") + process}));
    EXPECT_EQ(attack->GetValue(), "");
    EXPECT_EQ(static_cast<wxTextCtrl*>(hintField)->GetValue(), "click to add entry");
    EXPECT_GT(dialog.GetSize().y, startHeight) << "the dialog grows with its lists";

    guitest::ClickMiddle(input, RemoveButtonOf(dialog.GetAttackPanel(), capture));
    ASSERT_TRUE(guitest::WaitFor([&] { return ShownRows(dialog.GetAttackPanel()).size() == 1; }));
    EXPECT_EQ(dialog.GetAttackEntries(), std::vector<wxString>{process});
    PickWithKeys(input, attack, kFirstSubmenuSecondItem);
    const std::vector<wxString> reordered = {process, capture};
    EXPECT_EQ(dialog.GetAttackEntries(), reordered);
    EXPECT_EQ(ShownRows(dialog.GetAttackPanel()),
              (std::vector<wxString>{wxString(L"\u2022 ") + process, wxString(L"\u2022 ") + capture}));

    // The MBC side keeps its own list.
    PickWithKeys(input, dialog.GetMbcPicker(), {WXK_DOWN, WXK_RETURN});
    EXPECT_EQ(dialog.GetMbcEntries(), std::vector<wxString>{"Execution [E1203]"});
    EXPECT_EQ(dialog.GetAttackEntries(), reordered);
    EXPECT_EQ(ShownRows(dialog.GetMbcPanel()), std::vector<wxString>{L"\u2022 Execution [E1203]"});
}

// The author goes to cache.ini only when the rule is created; the next
// new-rule dialog of either kind starts with it.
TEST_F(NewCapaDialogTest, CreateKeepsTheAuthorForBothNewRuleDialogs)
{
    SettingGuard guard(Cache(), "GUI/Yara/LastAuthor");
    Cache()->Write("GUI/Yara/LastAuthor", wxString("old"));
    {
        NewCapaDialog dialog(nullptr, folder.Environment(), scan, Cache());
        guitest::WhenModal act([&](wxDialog*) {
            guitest::Retype(input, dialog.GetAuthorField(), "cancelled");
            guitest::ClickMiddle(input, dialog.FindWindow(wxID_CANCEL));
        });
        EXPECT_EQ(dialog.ShowModal(), wxID_CANCEL);
        EXPECT_EQ(Cache()->Read("GUI/Yara/LastAuthor", wxString()), "old");
    }
    NewCapaDialog dialog(nullptr, folder.Environment(), scan, Cache());
    guitest::WhenModal act([&](wxDialog*) {
        guitest::Retype(input, dialog.GetNameField(), "new rule");
        ChooseAntiDebugging(dialog);
        guitest::Retype(input, dialog.GetAuthorField(), "J. \"Doe\"");
        guitest::Retype(input, dialog.GetDescriptionField(), "finds: things # here");
        guitest::ClickMiddle(input, dialog.GetCreateButton());
    });
    EXPECT_EQ(dialog.ShowModal(), wxID_OK);
    EXPECT_EQ(Cache()->Read("GUI/Yara/LastAuthor", wxString()), "J. \"Doe\"");
    EXPECT_EQ(dialog.GetRuleName(), "new rule");
    EXPECT_EQ(dialog.GetDescription(), "finds: things # here");
    EXPECT_EQ(dialog.GetFilePath(), Text(UserCapa("anti-analysis/anti-debugging/new_rule.yml")));

    EXPECT_EQ(NewCapaDialog(nullptr, folder.Environment(), scan, Cache()).GetAuthor(), "J. \"Doe\"");
    EXPECT_EQ(NewYaraDialog(nullptr, "", nullptr, nullptr, Cache()).GetAuthor(), "J. \"Doe\"");
}

} // namespace

} // namespace newcapadialog_test
