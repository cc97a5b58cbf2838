// The goto and find-text dialogs: the accept button follows what the
// address box resolves, Enter accepts, the workspace's history of goto texts,
// and the find data that the find-text dialog rewrites only on acceptance.
// The analysis maps file offsets 0x200..0x2FF to virtual addresses
// 0x401000..0x4010FF (internal addresses 0x1000..0x10FF).
#include "gui/dialogs/findtextdialog.h"
#include "gui/dialogs/gotodialog.h"
#include "gui/toolkit/addressctrl.h"
#include "tests/support/guitest.h"
#include "tests/support/analysisbuilder.h"
#include "tests/support/testapp.h"

#include <gtest/gtest.h>
#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/fdrepdlg.h>
#include <wx/radiobox.h>
#include <wx/textctrl.h>
#include <wx/textentry.h>

#include <memory>
#include <string>
#include <vector>

namespace gotodialog_test {

namespace {

// Sends the event directly to the button's handler, which works on a disabled button too. A test
// that wants a realistic click has to wait until the button is enabled.
void Click(wxWindow* button)
{
    wxCommandEvent event(wxEVT_BUTTON, button->GetId());
    event.SetEventObject(button);
    button->GetEventHandler()->ProcessEvent(event);
}

// The event carries no string, so the tests rely on the dialog reading the text from its field.
void Enter(wxWindow* field)
{
    wxCommandEvent event(wxEVT_TEXT_ENTER, field->GetId());
    event.SetEventObject(field);
    field->GetEventHandler()->ProcessEvent(event);
}

TEST(GotoDialog, AcceptFollowsWhetherTheTextResolves)
{
    GotoDialog dialog(nullptr, testsupport::MakeMappedAnalysis(), {}, "Goto");
    dialog.Show();
    guitest::Flush();
    EXPECT_EQ(dialog.GetTitle(), "Goto");
    EXPECT_EQ(dialog.GetAcceptButton()->GetLabel(), "Goto");
    EXPECT_EQ(dialog.GetAcceptButton()->GetId(), 5);
    EXPECT_FALSE(dialog.GetAcceptButton()->IsEnabled());

    struct Step
    {
        const char* text;
        std::uint64_t address;
    };
    // The three notations meet in internal addresses. "401010" is virtual: 0x401010 less 0x400000
    // gives 0x1010. "#210" is a file offset: 0x210 - 0x200 + 0x1000 is again 0x1010. "@1020" is
    // taken as it stands. Texts that resolve alternate with ones that do not, so the button has to
    // change at every step.
    const Step steps[] = {
        {"401010", 0x1010},
        {"zz", AddressCtrl::kNone},
        {"#210", 0x1010},
        {"", AddressCtrl::kNone},
        {"@1020", 0x1020},
    };
    for (const Step& step : steps) {
        dialog.GetAddressCtrl()->entry->SetValue(step.text);
        // Handles pending events first, because the button follows the box's report of a change
        // rather than the assignment itself.
        guitest::Flush();
        EXPECT_EQ(dialog.GetAddress(), step.address) << step.text;
        EXPECT_EQ(dialog.GetAcceptButton()->IsEnabled(), step.address != AddressCtrl::kNone) << step.text;
    }
    EXPECT_EQ(dialog.GetText(), "@1020");
}

TEST(GotoDialog, EnterAcceptsOnlyATextThatResolves)
{
    GotoDialog dialog(nullptr, testsupport::MakeMappedAnalysis(), {}, "Goto");
    dialog.CallAfter([&] {
        dialog.GetAddressCtrl()->entry->SetValue("nowhere");
        // The box exposes its text and its window separately: the text is set through entry, while
        // events have to be sent to entryWindow.
        Enter(dialog.GetAddressCtrl()->entryWindow);
        guitest::Flush();
        EXPECT_TRUE(dialog.IsModal());
        // The surrounding blanks do not hinder resolving, yet GetText returns them unchanged. No
        // flush comes before Enter, so acceptance cannot depend on pending events being handled
        // first.
        dialog.GetAddressCtrl()->entry->SetValue("  401080 ");
        Enter(dialog.GetAddressCtrl()->entryWindow);
    });
    EXPECT_EQ(dialog.ShowModal(), wxID_OK);
    EXPECT_EQ(dialog.GetAddress(), 0x1080u);
    EXPECT_EQ(dialog.GetText(), "  401080 ");
}

TEST(GotoDialog, ModalAcceptWithTheButton)
{
    GotoDialog dialog(nullptr, testsupport::MakeMappedAnalysis(), {}, "Goto");
    dialog.CallAfter([&] {
        // The last mapped byte: 0x2FF - 0x200 + 0x1000 is 0x10FF.
        dialog.GetAddressCtrl()->entry->SetValue("#2ff");
        // The button is enabled once the address box reports the change.
        guitest::WaitFor([&] { return dialog.GetAcceptButton()->IsEnabled(); });
        Click(dialog.GetAcceptButton());
    });
    EXPECT_EQ(dialog.ShowModal(), wxID_OK);
    EXPECT_EQ(dialog.GetAddress(), 0x10FFu);
}

TEST(GotoDialog, OffersTheHistoryNewestFirst)
{
    const std::vector<std::string> history = {"401040", "#200"};
    GotoDialog dialog(nullptr, testsupport::MakeMappedAnalysis(), history, "Goto");
    dialog.Show();
    guitest::Flush();
    // The box starts on the newest entry, which resolves.
    EXPECT_EQ(dialog.GetText(), "401040");
    EXPECT_EQ(dialog.GetAddress(), 0x1040u);
    EXPECT_TRUE(dialog.GetAcceptButton()->IsEnabled());
}

TEST(GotoHistory, KeepsOneEntryPerTextAndAtMostThirty)
{
    std::vector<std::string> history;
    // Blanks and the tab are stripped before storing, so the plain "401000" below counts as the
    // same text. "#200" goes in front of it, and the repeat does not move it back to the front.
    RememberGotoText(history, " 401000\t");
    RememberGotoText(history, "#200");
    RememberGotoText(history, "401000"); // already there: keeps its place
    RememberGotoText(history, "   ");   // nothing to remember
    EXPECT_EQ(history, (std::vector<std::string>{"#200", "401000"}));

    RememberGotoText(history, L"Entr\u00e9e");
    // Entries are kept as UTF-8. The literal is split because a hex escape swallows every hex
    // digit after it, and "e" is one.
    EXPECT_EQ(history.front(), "Entr\xc3\xa9"
                               "e");

    history.clear();
    // Adds 31 texts, "#0" to "#1e" in hexadecimal, one more than the history holds.
    for (int i = 0; i < 31; ++i)
        RememberGotoText(history, wxString::Format("#%x", i));
    ASSERT_EQ(history.size(), kGotoHistorySize);
    EXPECT_EQ(history.front(), "#1e");
    EXPECT_EQ(history.back(), "#1"); // "#0" was pushed out
}

TEST(FindTextDialog, ShowsTheDataAndRebuildsItsFlagsOnOk)
{
    // The data must outlive the dialog, which writes the accepted values back into this object.
    wxFindReplaceData data(wxFR_DOWN | wxFR_MATCHCASE);
    data.SetFindString("needle");
    FindTextDialog dialog(nullptr, data);
    EXPECT_EQ(dialog.GetTitle(), "Find text");
    EXPECT_EQ(dialog.GetTextField()->GetValue(), "needle");
    EXPECT_TRUE(dialog.GetCaseBox()->GetValue());
    EXPECT_FALSE(dialog.GetWholeWordBox()->GetValue());
    EXPECT_EQ(dialog.GetDirectionBox()->GetStringSelection(), "Down");

    // Flags other than the three are dropped on acceptance.
    data.SetFlags(wxFR_DOWN | wxFR_MATCHCASE | 0x100);
    dialog.CallAfter([&] { Click(dialog.FindWindow(wxID_OK)); });
    EXPECT_EQ(dialog.ShowModal(), wxID_OK);
    // The flags are rebuilt from the controls: wxFR_DOWN is 1 and wxFR_MATCHCASE is 4, which makes
    // 5. The extra 0x100, set after the dialog was built, is gone.
    EXPECT_EQ(data.GetFlags(), 5);
    EXPECT_EQ(data.GetFindString(), "needle");
}

TEST(FindTextDialog, EnterAcceptsWithTheEditedOptions)
{
    // With no flags set, the direction reads "Up", because upwards is expressed only by the
    // absence of wxFR_DOWN.
    wxFindReplaceData data(0);
    FindTextDialog dialog(nullptr, data);
    EXPECT_EQ(dialog.GetDirectionBox()->GetStringSelection(), "Up");
    dialog.CallAfter([&] {
        // Checked inside the modal loop, since the field can hold the focus only once the dialog
        // is shown.
        EXPECT_EQ(wxWindow::FindFocus(), dialog.GetTextField());
        dialog.GetTextField()->SetValue("main");
        dialog.GetWholeWordBox()->SetValue(true);
        // Index 1 is "Down", as the wxFR_DOWN expected at the end confirms.
        dialog.GetDirectionBox()->SetSelection(1);
        Enter(dialog.GetTextField());
    });
    EXPECT_EQ(dialog.ShowModal(), wxID_OK);
    EXPECT_EQ(data.GetFindString(), "main");
    EXPECT_EQ(data.GetFlags(), wxFR_WHOLEWORD | wxFR_DOWN);
}

TEST(FindTextDialog, CancelLeavesTheDataAlone)
{
    wxFindReplaceData data(wxFR_WHOLEWORD);
    data.SetFindString("old");
    FindTextDialog dialog(nullptr, data);
    // Both the text and a box are edited before Cancel, so a dialog that wrote its changes through
    // at once would be caught by either check below.
    dialog.CallAfter([&] {
        dialog.GetTextField()->SetValue("new");
        dialog.GetCaseBox()->SetValue(true);
        Click(dialog.FindWindow(wxID_CANCEL));
    });
    EXPECT_EQ(dialog.ShowModal(), wxID_CANCEL);
    EXPECT_EQ(data.GetFindString(), "old");
    EXPECT_EQ(data.GetFlags(), wxFR_WHOLEWORD);
}

} // namespace

} // namespace gotodialog_test
