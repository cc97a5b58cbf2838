// New capa rules from the view: the New-rule button asks the dialog, writes
// the rule from the template into the file the dialog proposes, saves it
// once and the rescan's list selects it; a second rule in the same file
// keeps the first; without a template nothing is asked.
#include "engine/capa/capa.h"
#include "engine/core/file.h"
#include "gui/dialogs/newcapadialog.h"
#include "gui/views/capaview.h"
#include "tests/support/buildpaths.h"
#include "tests/support/dialoginput.h"
#include "tests/support/guitest.h"
#include "tests/support/pickerinput.h"
#include "tests/support/ruleview.h"
#include "tests/support/userinput.h"

#include <gtest/gtest.h>
#include <wx/bmpbuttn.h>
#include <wx/button.h>
#include <wx/filepicker.h>
#include <wx/srchctrl.h>
#include <wx/stc/stc.h>
#include <wx/textctrl.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace caparules_test {

namespace {

namespace fs = std::filesystem;
using guitest::UserInput;
using testsupport::CapaRulesFolder;
using testsupport::CapaViewWindow;

// A user rule whose namespace the dialog offers; it never matches.
const char* const kExisting = "rule:\n"
                              "  meta:\n"
                              "    name: existing rule\n"
                              "    namespace: testing\n"
                              "    scopes:\n"
                              "      static: function\n"
                              "      dynamic: unsupported\n"
                              "  features:\n"
                              "    - api: NoSuchApi9\n";

struct Answers
{
    wxString name;
    wxString description;
    /// Typed over the proposed file when not empty.
    wxString file;
};

// Types the answers, picks the one namespace offered ("testing") and
// presses Create.
void Answer(UserInput& input, wxDialog* shown, const Answers& answers)
{
    auto* dialog = dynamic_cast<NewCapaDialog*>(shown);
    ASSERT_NE(dialog, nullptr);
    guitest::Retype(input, dialog->GetNameField(), answers.name);
    guitest::PickWithKeys(input, dialog->GetNamespacePicker(), {WXK_DOWN, WXK_RETURN});
    guitest::Retype(input, dialog->GetDescriptionField(), answers.description);
    if (!answers.file.empty())
        guitest::Retype(input, dialog->GetFilePicker()->GetTextCtrl(), answers.file);
    ASSERT_TRUE(dialog->GetCreateButton()->IsEnabled());
    guitest::ClickMiddle(input, dialog->GetCreateButton());
}

class CapaRulesTest : public testing::Test
{
protected:
    void SetUp() override
    {
        m_folder.Write("user/capa/existing.yml", kExisting);
        m_window = std::make_unique<CapaViewWindow>(
            m_folder,
            std::make_shared<zefra::CFile>((fs::path(buildpaths::FixtureDir()) / "sample-x86_64.exe").string()));
        ASSERT_TRUE(m_window->RunCapa());
        ASSERT_TRUE(View()->HasList());
    }
    CapaView* View() const { return m_window->View(); }

    // The New-rule button, answered; the dialog's messages, after the rescan
    // the save starts.
    std::vector<wxString> NewRule(const Answers& answers)
    {
        UserInput input;
        const int runs = m_window->GetFinishedRuns();
        guitest::WhenModal act([&](wxDialog* dialog) { Answer(input, dialog, answers); });
        guitest::ClickMiddle(input, View()->GetNewRuleButton());
        EXPECT_TRUE(m_window->WaitForRunsAfter(runs));
        return act.GetMessages();
    }

    CapaRulesFolder m_folder;
    std::unique_ptr<CapaViewWindow> m_window;
};

} // namespace

// The rule goes into the file the dialog proposes (the namespace's folder
// of the user's rules), is saved once with the values as typed, loads,
// matches by its placeholder condition and is the list's selection.
TEST_F(CapaRulesTest, TheNewRuleButtonWritesSavesAndSelectsTheRule)
{
    View()->GetFilter()->SetValue("nothing like it");
    const wxString name = "said: \"hi\" #1 %DATE%";
    const std::vector<wxString> messages = NewRule({name, "- leading dash: and # a hash", {}});
    EXPECT_TRUE(messages.empty()) << messages.front();

    const fs::path file = m_folder.UserRules() / "testing" / "said_hi_#1_%DATE%.yml";
    ASSERT_TRUE(fs::exists(file)) << file;
    EXPECT_EQ(View()->GetCurrentFilePath(), wxString(file.wstring()));
    EXPECT_FALSE(View()->GetEditor()->IsModified());
    EXPECT_EQ(View()->GetFilter()->GetValue(), "");
    ASSERT_TRUE(View()->GetScan());
    const zefra::capa::RuleEvaluation* rule = View()->FindRule(name.utf8_string());
    ASSERT_NE(rule, nullptr);
    EXPECT_EQ(rule->rule->GetDescription(), "- leading dash: and # a hash");
    EXPECT_EQ(rule->rule->GetNamespace(), "testing");
    EXPECT_FALSE(rule->matches.empty());
    EXPECT_EQ(View()->GetSelectedRule(), rule);
    EXPECT_EQ(View()->GetCurrentRuleName(), name);
}

// A second rule written into the file the editor shows follows the first;
// both load, and the list selects the second.
TEST_F(CapaRulesTest, TwoRulesInOneFileBothStay)
{
    ASSERT_TRUE(NewRule({"first rule", "one", {}}).empty());
    const wxString file = View()->GetCurrentFilePath();
    ASSERT_FALSE(file.empty());
    ASSERT_TRUE(NewRule({"second rule", "two", file}).empty());
    EXPECT_EQ(View()->GetCurrentFilePath(), file);
    ASSERT_NE(View()->FindRule("first rule"), nullptr);
    const zefra::capa::RuleEvaluation* second = View()->FindRule("second rule");
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->rule->GetRuleFilePath(), fs::path(file.ToStdWstring()));
    EXPECT_EQ(View()->GetSelectedRule(), second);
    EXPECT_TRUE(View()->GetScan()->GetLoadErrors().empty());
}

// Without the template the user is told, and no dialog is shown.
TEST_F(CapaRulesTest, AMissingTemplateIsReportedBeforeTheDialog)
{
    fs::remove(m_folder.DataRules() / "new_capa_rule.tpl");
    std::vector<wxString> shown;
    {
        guitest::WhenModal act([&](wxDialog* dialog) { shown.push_back(dialog->GetTitle()); });
        EXPECT_TRUE(View()->NewRuleFromTemplate("true").empty());
        EXPECT_EQ(act.GetMessages(), std::vector<wxString>{"Could not read new_capa_rule.tpl"});
    }
    EXPECT_TRUE(shown.empty());
}

} // namespace caparules_test
