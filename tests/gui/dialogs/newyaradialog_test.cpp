// "Add new Yara rule": the answers it starts with (the last dialog's, kept in
// cache.ini, and the file the rule goes into), the tags and categories it
// offers with their level icons, the "Create" button that waits for a name
// (and tag) Yara compiles with a line that says what is wrong, and the
// answers it keeps for the next time.
#include "engine/core/analysis.h"
#include "engine/core/file.h"
#include "engine/signatures/signatures.h"
#include "gui/app/configstore.h"
#include "gui/dialogs/newyaradialog.h"
#include "gui/toolkit/art.h"
#include "gui/toolkit/choice.h"
#include "tests/support/dialoginput.h"
#include "tests/support/guitest.h"
#include "tests/support/settingguard.h"
#include "tests/support/testapp.h"
#include "tests/support/userinput.h"
#include "tests/support/ruleview.h"

#include <gtest/gtest.h>
#include <wx/bmpcbox.h>
#include <wx/button.h>
#include <wx/combobox.h>
#include <wx/filepicker.h>
#include <wx/spinctrl.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace newyaradialog_test {

namespace {

using guitest::UserInput;
using testsupport::SettingGuard;
using testsupport::YaraRulesFolder;

const char* const kKeys[] = {"GUI/Yara/LastAuthor", "GUI/Yara/LastCategory", "GUI/Yara/LastTag",
                             "GUI/Yara/LastTlp"};

ConfigStore* Cache()
{
    return GetTestApp().GetCache();
}

// Puts the four keys back as they were at the end of the test.
struct LastAnswersGuard
{
    SettingGuard author{Cache(), kKeys[0]};
    SettingGuard category{Cache(), kKeys[1]};
    SettingGuard tag{Cache(), kKeys[2]};
    SettingGuard tlp{Cache(), kKeys[3]};
};

// The 'SIGN' results of a scan of a few bytes with the folder's rules.
std::shared_ptr<zefra::Signatures> Scan(const YaraRulesFolder& folder)
{
    auto analysis = std::make_shared<zefra::Analysis>(
        std::make_shared<zefra::FileBuffer>(std::vector<std::uint8_t>{'a', 'b', 'c'}, L"scan.bin", L""),
        folder.Environment());
    analysis->Run();
    return std::dynamic_pointer_cast<zefra::Signatures>(analysis->GetAnnotation(zefra::Signatures::tag));
}

bool SamePixels(const wxBitmap& a, const wxBitmap& b)
{
    if (!a.IsOk() || !b.IsOk() || a.GetSize() != b.GetSize())
        return false;
    const wxImage x = a.ConvertToImage();
    const wxImage y = b.ConvertToImage();
    const std::size_t bytes = std::size_t(x.GetWidth()) * std::size_t(x.GetHeight()) * 3;
    return std::equal(x.GetData(), x.GetData() + bytes, y.GetData());
}

TEST(NewYaraDialogTest, StartsWithTheLastAnswersOrTheDefaults)
{
    LastAnswersGuard guard;
    struct Case
    {
        std::optional<const char*> author, category, tag;
        std::optional<long> tlp;
        const char *expectedAuthor, *expectedCategory, *expectedTag;
        int expectedTlp;
    };
    const Case cases[] = {
        {std::nullopt, std::nullopt, std::nullopt, std::nullopt, "", "", "suspicious", 0},
        {"ann", "packer", "tool", 2, "ann", "packer", "tool", 2},
        {"", "", "", 3, "", "", "", 3},
        // An index that names no level falls back to the first.
        {"bob", "x", "odd", 7, "bob", "x", "odd", 0},
        {"bob", "x", "odd", -1, "bob", "x", "odd", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "tag " << c.expectedTag << " tlp " << c.expectedTlp);
        const auto set = [](const char* key, std::optional<const char*> value) {
            value ? Cache()->Write(key, wxString(*value)) : Cache()->DeleteEntry(key);
        };
        set(kKeys[0], c.author);
        set(kKeys[1], c.category);
        set(kKeys[2], c.tag);
        c.tlp ? Cache()->Write(kKeys[3], *c.tlp) : Cache()->DeleteEntry(kKeys[3]);

        NewYaraDialog dialog(nullptr, "", nullptr, nullptr, Cache());
        EXPECT_EQ(dialog.GetTitle(), "Add new Yara rule");
        EXPECT_EQ(dialog.GetAuthor(), c.expectedAuthor);
        EXPECT_EQ(dialog.GetCategory(), c.expectedCategory);
        EXPECT_EQ(dialog.GetTag(), c.expectedTag);
        EXPECT_EQ(dialog.GetTlpChoice()->GetSelection(), c.expectedTlp);
        EXPECT_EQ(dialog.GetRuleName(), "");
        EXPECT_EQ(dialog.GetDescription(), "");
        EXPECT_EQ(dialog.GetReliability(), 50);
        EXPECT_EQ(dialog.GetReliabilityField()->GetMin(), 0);
        EXPECT_EQ(dialog.GetReliabilityField()->GetMax(), 100);
        EXPECT_FALSE(dialog.GetCreateButton()->IsEnabled());
    }
}

// The file offered: the view's file when it lies in the user's folder (or
// when the user has no Yara file), else the user's first Yara file by name.
TEST(NewYaraDialogTest, OffersTheViewsFileOrTheUsersFirstRuleFile)
{
    YaraRulesFolder folder;
    const auto environment = folder.Environment();
    const wxString inUser = folder.UserSignatures().string() + "/mine.yar";
    const wxString outside = (folder.Path() / "data/signatures/shipped.yar").string();
    const wxString first = (folder.UserSignatures() / "a_first.yar").string();
    auto analysis = std::make_shared<zefra::Analysis>(
        std::make_shared<zefra::FileBuffer>(std::vector<std::uint8_t>{0}, L"f.bin", L""), environment);
    const zefra::Signatures signatures(*analysis);

    // No Yara file in the user's folder yet.
    EXPECT_EQ(NewYaraDialog::InitialFile(outside, environment.get(), &signatures), outside);
    EXPECT_EQ(NewYaraDialog::InitialFile("", environment.get(), &signatures), "");

    folder.Write("user/signatures/b_second.yar", "rule b { condition: true }\n");
    folder.Write("user/signatures/a_first.yar", "rule a { condition: true }\n");
    folder.Write("user/signatures/0_notes.txt", "not a rule file\n");
    struct Case
    {
        wxString current, expected;
    };
    const Case cases[] = {{inUser, inUser}, {outside, first}, {"", first}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.current);
        EXPECT_EQ(NewYaraDialog::InitialFile(c.current, environment.get(), &signatures), c.expected);
    }
    // Without an environment or results nothing is known of the user's files.
    EXPECT_EQ(NewYaraDialog::InitialFile(outside, nullptr, &signatures), outside);
    EXPECT_EQ(NewYaraDialog::InitialFile(outside, environment.get(), nullptr), outside);

    NewYaraDialog dialog(nullptr, outside, environment, std::make_shared<zefra::Signatures>(*analysis), Cache());
    EXPECT_EQ(dialog.GetFilePath(), first);
    // The path shows in the picker's text field, where the user reads it.
    ASSERT_NE(dialog.GetFilePicker()->GetTextCtrl(), nullptr);
    EXPECT_EQ(dialog.GetFilePicker()->GetTextCtrl()->GetValue(), first);
}

// The tags offered: the built-in ones and those of the scanned rules, in
// byte order, each with the icon of its level; the categories of the rules.
TEST(NewYaraDialogTest, OffersTheTagsWithTheirLevelIconsAndTheRulesCategories)
{
    YaraRulesFolder folder;
    folder.Write("user/signatures/tags.yar",
                 "rule one : Beacon apt { meta: category = \"network\" condition: true }\n"
                 "rule two : zzz_custom { meta: category = \"dropper\" condition: false }\n"
                 "rule three { condition: false }\n");
    const auto signatures = Scan(folder);
    ASSERT_TRUE(signatures);
    ASSERT_EQ(signatures->GetRules().size(), 3u);
    LastAnswersGuard guard;
    Cache()->DeleteEntry("GUI/Yara/LastTag");
    NewYaraDialog dialog(nullptr, "", folder.Environment(), signatures, Cache());

    wxBitmapComboBox* tags = dialog.GetTagBox();
    std::vector<std::string> offered;
    for (unsigned i = 0; i < tags->GetCount(); ++i)
        offered.push_back(tags->GetString(i).utf8_string());
    const std::vector<std::string> expected = {"Beacon", "adware",     "apt",  "banker", "hacktool",
                                               "malware", "odd",       "pua",  "ransomware", "suspicious",
                                               "tool",   "trojan",     "virus", "worm",   "zzz_custom"};
    EXPECT_EQ(offered, expected);

    struct Icon
    {
        const char* tag;
        const char* art;
    };
    const Icon icons[] = {{"odd", "wxART_ANOMALY_UNCOMMON"}, {"pua", "wxART_ANOMALY_SUSPICIOUS"},
                          {"adware", "wxART_ANOMALY_SUSPICIOUS"}, {"hacktool", "wxART_ANOMALY_WEIRD"},
                          {"tool", "wxART_ANOMALY_WEIRD"},        {"apt", "wxART_ANOMALY_ERROR"},
                          {"worm", "wxART_ANOMALY_ERROR"},         {"Beacon", ""},
                          {"zzz_custom", ""}};
    const int size = GetTestApp().GetIconSize(16);
    for (const Icon& icon : icons) {
        SCOPED_TRACE(icon.tag);
        EXPECT_EQ(NewYaraDialog::TagArtId(icon.tag), icon.art);
        const int index = tags->FindString(icon.tag, true);
        ASSERT_NE(index, wxNOT_FOUND);
        const wxBitmap shown = tags->GetItemBitmap(unsigned(index));
        if (*icon.art)
            EXPECT_TRUE(SamePixels(shown, GetArtBitmap(icon.art, size)));
        else
            EXPECT_FALSE(shown.IsOk());
    }
    // Suspicious and malicious tags do not share an icon.
    EXPECT_FALSE(SamePixels(GetArtBitmap("wxART_ANOMALY_SUSPICIOUS", size), GetArtBitmap("wxART_ANOMALY_ERROR", size)));

    wxComboBox* categories = dialog.GetCategoryBox();
    ASSERT_EQ(categories->GetCount(), 2u);
    EXPECT_EQ(categories->GetString(0), "dropper");
    EXPECT_EQ(categories->GetString(1), "network");
    EXPECT_EQ(dialog.GetTag(), "suspicious");
}

// "Create" follows what the user types: disabled, with the reason under the
// rows, until the name (and a tag, when there is one) can name a rule.
TEST(NewYaraDialogTest, CreateWaitsForANameAndTagYaraAccepts)
{
    LastAnswersGuard guard;
    Cache()->Write("GUI/Yara/LastTag", wxString("suspicious"));
    UserInput input;
    NewYaraDialog dialog(nullptr, "", nullptr, nullptr, Cache());
    struct Step
    {
        bool tag; // typed into the tag box, else the name field
        const char* text;
        bool enabled;
        const char* hint; // part of the reason shown; "" for none
    };
    const Step steps[] = {
        {false, "", false, "it is empty"},
        {false, "a", true, ""},
        {false, "rule", false, "\"rule\" is a keyword"},
        {false, "condition", false, "keyword"},
        {false, "9lives", false, "may not begin with a digit"},
        {false, "two words", false, "only letters"},
        {false, "Valid_Rule_2", true, ""},
        {true, "two tags", false, "Not a valid rule tag"},
        {true, "private", false, "\"private\" is a keyword"},
        {true, "", true, ""},
        {true, "my_tag", true, ""},
    };
    guitest::WhenModal act([&](wxDialog*) {
        EXPECT_EQ(wxWindow::FindFocus(), dialog.GetNameField());
        for (const Step& step : steps) {
            SCOPED_TRACE(testing::Message() << (step.tag ? "tag " : "name ") << step.text);
            guitest::Retype(input, step.tag ? static_cast<wxWindow*>(dialog.GetTagBox()) : dialog.GetNameField(),
                            wxString::FromUTF8(step.text));
            EXPECT_EQ(dialog.GetCreateButton()->IsEnabled(), step.enabled);
            const wxString hint = dialog.GetHint()->GetLabel();
            if (*step.hint)
                EXPECT_NE(hint.Find(wxString::FromUTF8(step.hint)), wxNOT_FOUND) << hint;
            else
                EXPECT_TRUE(hint.empty()) << hint;
        }
        guitest::ClickMiddle(input, dialog.FindWindow(wxID_CANCEL));
    });
    EXPECT_EQ(dialog.ShowModal(), wxID_CANCEL);
    // Cancel keeps the last answers.
    EXPECT_EQ(Cache()->Read("GUI/Yara/LastTag", wxString()), "suspicious");
}

// The reasons behind a disabled "Create", for what cannot be typed as easily.
TEST(NewYaraDialogTest, NamesAndTagsYaraRefusesHaveAReason)
{
    struct Case
    {
        const wchar_t* name;
        const wchar_t* tag;
        const char* reason; // part of it; "" when the rule can be written
    };
    const Case cases[] = {
        {L"caf\u00e9", L"", "Not a valid rule name: it may hold only letters"},
        {L"a", L"t\u00e4g", "Not a valid rule tag: it may hold only letters"},
        {L"tab\tname", L"", "Not a valid rule name"},
        {L"x", L"wide", "Not a valid rule tag: \"wide\" is a keyword"},
        {L"_", L"_2", ""},
    };
    for (const Case& c : cases) {
        const wxString reason = NewYaraDialog::CreateProblem(c.name, c.tag);
        SCOPED_TRACE(reason);
        if (*c.reason)
            EXPECT_TRUE(reason.StartsWith(c.reason));
        else
            EXPECT_TRUE(reason.empty());
    }
    const wxString longName(L'a', 129);
    EXPECT_NE(NewYaraDialog::CreateProblem(longName, "").Find("longer than 128"), wxNOT_FOUND);
    EXPECT_TRUE(NewYaraDialog::CreateProblem(longName.Left(128), "").empty());
}

// Create keeps the author, category, tag and sharing level for the next
// dialog and ends it with OK.
TEST(NewYaraDialogTest, CreateKeepsTheAnswersForNextTime)
{
    LastAnswersGuard guard;
    for (const char* key : kKeys)
        Cache()->DeleteEntry(key);
    UserInput input;
    NewYaraDialog dialog(nullptr, "", nullptr, nullptr, Cache());
    guitest::WhenModal act([&](wxDialog*) {
        guitest::Retype(input, dialog.GetNameField(), "new_rule");
        guitest::Retype(input, dialog.GetAuthorField(), "J. \"Doe\"");
        guitest::Retype(input, dialog.GetTagBox(), "hacktool");
        guitest::Retype(input, dialog.GetCategoryBox(), "lateral movement");
        dialog.GetTlpChoice()->SetSelection(2);
        guitest::ClickMiddle(input, dialog.GetCreateButton());
    });
    EXPECT_EQ(dialog.ShowModal(), wxID_OK);
    EXPECT_EQ(Cache()->Read("GUI/Yara/LastAuthor", wxString()), "J. \"Doe\"");
    EXPECT_EQ(Cache()->Read("GUI/Yara/LastCategory", wxString()), "lateral movement");
    EXPECT_EQ(Cache()->Read("GUI/Yara/LastTag", wxString()), "hacktool");
    EXPECT_EQ(Cache()->ReadLong("GUI/Yara/LastTlp", -1), 2);
    EXPECT_EQ(dialog.GetTlp(), "AMBER");

    NewYaraDialog next(nullptr, "", nullptr, nullptr, Cache());
    EXPECT_EQ(next.GetAuthor(), "J. \"Doe\"");
    EXPECT_EQ(next.GetTag(), "hacktool");
    EXPECT_EQ(next.GetCategory(), "lateral movement");
    EXPECT_EQ(next.GetTlp(), "AMBER");
}

} // namespace

} // namespace newyaradialog_test
