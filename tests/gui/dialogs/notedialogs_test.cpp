// The comment and user-highlight dialogs as the user works them: typing in
// the free-text editor (Tab as a tab character or as spaces, after the
// setting), the title field and the category list, and the buttons and keys
// that end them.
#include "gui/app/configstore.h"
#include "gui/dialogs/commentdialog.h"
#include "tests/support/dialoginput.h"
#include "tests/support/guitest.h"
#include "tests/support/testapp.h"
#include "tests/support/userinput.h"

#include <gtest/gtest.h>
#include <wx/button.h>
#include <wx/choice.h>
#include <wx/stc/stc.h>
#include <wx/textctrl.h>

#include <optional>

namespace notedialogs_test {

namespace {

using guitest::ClickOk;
using guitest::UserInput;

ConfigStore& Config()
{
    return *GetTestApp().GetConfig();
}

// Restores "GUI/TabsAreSpace" as it was.
class TabsSetting
{
public:
    TabsSetting() : m_had(Config().HasEntry("GUI/TabsAreSpace")), m_value(Config().ReadBool("GUI/TabsAreSpace", false))
    {
    }
    ~TabsSetting()
    {
        if (m_had)
            Config().Write("GUI/TabsAreSpace", m_value);
        else
            Config().DeleteEntry("GUI/TabsAreSpace");
    }
    void Set(std::optional<bool> value)
    {
        if (value)
            Config().Write("GUI/TabsAreSpace", *value);
        else
            Config().DeleteEntry("GUI/TabsAreSpace");
    }

private:
    bool m_had;
    bool m_value;
};

// Tab in either editor: a tab character unless the setting says spaces
// (missing counts as false); the text typed around it stays as typed.
TEST(NoteDialogs, TabInTheEditorFollowsTheSetting)
{
    TabsSetting setting;
    struct Case
    {
        std::optional<bool> spaces;
        const char* expected;
    };
    const Case cases[] = {{std::nullopt, "a\tb"}, {false, "a\tb"}, {true, "a   b"}};
    for (const Case& c : cases) {
        for (bool highlight : {false, true}) {
            SCOPED_TRACE(testing::Message() << "spaces " << (c.spaces ? int(*c.spaces) : -1) << " highlight "
                                            << highlight);
            setting.Set(c.spaces);
            UserInput input;
            auto typeInEditor = [&](wxStyledTextCtrl* editor, wxDialog* dialog) {
                ASSERT_TRUE(input.Focus(editor));
                input.Type("a");
                input.Key(WXK_TAB);
                input.Type("b");
                ClickOk(input, dialog);
            };
            if (highlight) {
                UserHighlightDialog dialog(nullptr, "", "", 1);
                guitest::WhenModal act([&](wxDialog*) { typeInEditor(dialog.GetEditor(), &dialog); });
                EXPECT_EQ(dialog.ShowModal(), wxID_OK);
                EXPECT_EQ(dialog.GetComment(), c.expected);
            } else {
                CommentDialog dialog(nullptr, "");
                guitest::WhenModal act([&](wxDialog*) { typeInEditor(dialog.GetEditor(), &dialog); });
                EXPECT_EQ(dialog.ShowModal(), wxID_OK);
                EXPECT_EQ(dialog.GetText(), c.expected);
            }
        }
    }
}

// The comment dialog opens on its text with the editor focused: what the
// user types goes in at once, lines break on Enter, and Escape cancels.
TEST(NoteDialogs, CommentDialogEditsItsTextAndEscapeCancels)
{
    UserInput input;
    {
        CommentDialog dialog(nullptr, L"first line caf\u00e9");
        EXPECT_EQ(dialog.wxDialog::GetTitle(), "Add comment");
        guitest::WhenModal act([&](wxDialog*) {
            EXPECT_EQ(wxWindow::FindFocus(), dialog.GetEditor());
            dialog.GetEditor()->DocumentEnd();
            input.Key(WXK_RETURN);
            input.Type("second");
            ClickOk(input, &dialog);
        });
        EXPECT_EQ(dialog.ShowModal(), wxID_OK);
        EXPECT_EQ(dialog.GetText(), L"first line caf\u00e9\nsecond");
        // Wrapped at words, no margin, no horizontal bar.
        EXPECT_EQ(dialog.GetEditor()->GetWrapMode(), wxSTC_WRAP_WORD);
        EXPECT_FALSE(dialog.GetEditor()->GetUseHorizontalScrollBar());
        EXPECT_EQ(dialog.GetEditor()->GetMarginWidth(1), 0);
        EXPECT_GE(dialog.GetEditor()->GetSize().x, dialog.FromDIP(600));
    }
    {
        CommentDialog dialog(nullptr, "kept");
        guitest::WhenModal act([&](wxDialog*) {
            input.Type("lost");
            input.Key(WXK_ESCAPE);
        });
        EXPECT_EQ(dialog.ShowModal(), wxID_CANCEL);
    }
}

// A new highlight opens with an empty title and comment, DEBUG chosen and
// the title field focused; the category list is fixed (the keyboard moves
// among its twelve names), and an existing highlight's values come back.
TEST(NoteDialogs, UserHighlightDialogTakesTitleCategoryAndComment)
{
    UserInput input;
    {
        UserHighlightDialog dialog(nullptr, "", "", 1);
        EXPECT_EQ(dialog.wxDialog::GetTitle(), "Add custom user annotation");
        guitest::WhenModal act([&](wxDialog*) {
            EXPECT_EQ(wxWindow::FindFocus(), dialog.GetTitleField());
            EXPECT_EQ(dialog.GetTitleField()->GetValue(), "");
            EXPECT_EQ(dialog.GetEditor()->GetText(), "");
            EXPECT_EQ(dialog.GetCategoryChoice()->GetStringSelection(), "DEBUG");
            input.Type("Decoder key");
            ASSERT_TRUE(input.Focus(dialog.GetCategoryChoice()));
            input.Key(WXK_DOWN);
            input.Key(WXK_DOWN);
            ASSERT_TRUE(input.Focus(dialog.GetEditor()));
            input.Type("xor 0x5A");
            ClickOk(input, &dialog);
        });
        EXPECT_EQ(dialog.ShowModal(), wxID_OK);
        EXPECT_EQ(dialog.GetTitle(), "Decoder key");
        EXPECT_EQ(dialog.GetCategoryChoice()->GetStringSelection(), "DATA");
        EXPECT_EQ(dialog.GetCategory(), 3);
        EXPECT_EQ(dialog.GetComment(), "xor 0x5A");
    }
    {
        UserHighlightDialog dialog(nullptr, "Old", "old text", 11);
        EXPECT_EQ(dialog.GetTitle(), "Old");
        EXPECT_EQ(dialog.GetComment(), "old text");
        EXPECT_EQ(dialog.GetCategoryChoice()->GetStringSelection(), "DIFF");
        // The list holds the twelve categories only; nothing can be typed.
        EXPECT_EQ(dialog.GetCategoryChoice()->GetCount(), 12u);
        EXPECT_EQ(dialog.GetCategoryChoice()->GetString(0), "HEADERS");
        guitest::WhenModal act([&](wxDialog*) {
            ASSERT_TRUE(input.Focus(dialog.GetCategoryChoice()));
            input.Key(WXK_DOWN); // past the last one: stays there
            input.Type("zz");
            ClickOk(input, &dialog);
        });
        EXPECT_EQ(dialog.ShowModal(), wxID_OK);
        EXPECT_EQ(dialog.GetCategory(), 11);
    }
    // A category outside the list opens on DEBUG.
    UserHighlightDialog outside(nullptr, "", "", 40);
    EXPECT_EQ(outside.GetCategory(), 1);
}

} // namespace

} // namespace notedialogs_test
