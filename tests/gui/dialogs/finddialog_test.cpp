// The find dialog: the page it opens on, the pattern each page builds from
// its text and check boxes, syntax errors, the "Find" button, and what it
// remembers in cache.ini between openings.
#include "engine/core/analysis.h"
#include "engine/core/file.h"
#include "engine/data/search.h"
#include "gui/app/configstore.h"
#include "gui/dialogs/finddialog.h"
#include "gui/toolkit/wraptext.h"
#include "tests/support/guitest.h"
#include "tests/support/testapp.h"

#include <gtest/gtest.h>
#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/choicebk.h>
#include <wx/ffile.h>
#include <wx/textctrl.h>

#include <memory>
#include <string>

namespace finddialog_test {

namespace {

// Fetches the store from the running test application on each call and dereferences it unchecked,
// so the application must be up before a test uses it. The dialog works on the same store, so a
// key written here is what the next dialog opens with.
ConfigStore& Cache()
{
    return *GetTestApp().GetCache();
}

// Check box ids of the dialog, as its callers and its event table know them.
constexpr int kStringCase = 11;
constexpr int kRegexCase = 15;
constexpr int kNumberMsb = 23;
constexpr int kNumberByte = 26;
constexpr int kNumberDword = 28;
constexpr int kNumberQword = 29;
constexpr int kNumberFloat = 24;

// The store outlives a single test, so the fixture drops the dialog's whole group on both sides of
// each one. Without that, a text or page left by one test would become the opening state of the
// next.
class FindDialogTest : public testing::Test
{
protected:
    void SetUp() override
    {
        Cache().DeleteGroup("GUI/Find");
    }
    void TearDown() override
    {
        Cache().DeleteGroup("GUI/Find");
        guitest::Flush();
    }

    // Types as the user does: the field changes and reports it.
    static void Type(FindDialog& dialog, int page, const wxString& text)
    {
        // wxTextCtrl::SetValue sends wxEVT_TEXT by itself, unlike ChangeValue, so no event has to
        // be built by hand here.
        dialog.GetTextField(page)->SetValue(text);
    }
    static void Toggle(FindDialog& dialog, int id)
    {
        auto* check = wxDynamicCast(dialog.FindWindow(id), wxCheckBox);
        // A fatal assertion returns from this helper only, not from the test that called it. The
        // id is printed to tell which box was missing.
        ASSERT_NE(check, nullptr) << id;
        // wxCheckBox::SetValue changes the box without sending an event. The state is therefore
        // flipped first, and the event below carries the new value, as after a real click.
        check->SetValue(!check->GetValue());
        wxCommandEvent event(wxEVT_CHECKBOX, id);
        event.SetEventObject(check);
        event.SetInt(check->GetValue());
        // ProcessEvent runs the handlers before it returns, and a command event climbs from the
        // box to its parents. The callers can thus check the pattern and the cache right after
        // Toggle.
        check->GetEventHandler()->ProcessEvent(event);
    }
    // Gives false for a missing box as well as for a cleared one, so only a true result also
    // proves that the box exists.
    static bool IsChecked(FindDialog& dialog, int id)
    {
        auto* check = wxDynamicCast(dialog.FindWindow(id), wxCheckBox);
        return check && check->GetValue();
    }
    static void PressEnter(FindDialog& dialog, int page)
    {
        wxTextCtrl* field = dialog.GetTextField(page);
        wxCommandEvent event(wxEVT_TEXT_ENTER, field->GetId());
        event.SetEventObject(field);
        event.SetString(field->GetValue());
        field->GetEventHandler()->ProcessEvent(event);
    }
    // The event goes straight to the button's handler, which does not look at whether the button
    // is enabled. A click on a disabled "Find" therefore still reaches the dialog, and a test can
    // check that the dialog itself refuses it.
    static void ClickButton(wxButton* button)
    {
        wxCommandEvent event(wxEVT_BUTTON, button->GetId());
        event.SetEventObject(button);
        button->GetEventHandler()->ProcessEvent(event);
    }
};

// Starts of the matches of a pattern in `bytes`, found by a real analysis run.
std::vector<zefra::Address> Matches(const std::string& bytes, const std::shared_ptr<zefra::FindPattern>& pattern)
{
    // The iterator pair copies every byte of the string, embedded zeros included, which the UTF-16
    // sample needs.
    auto file = std::make_shared<zefra::FileBuffer>(std::vector<std::uint8_t>(bytes.begin(), bytes.end()), L"t", L"");
    auto analysis = std::make_shared<zefra::Analysis>(file, nullptr);
    // The pattern has to be registered before Run, and the results are read only after Run has
    // returned.
    analysis->SearchInFile(pattern);
    analysis->Run();
    std::vector<zefra::Address> starts;
    // When the analysis holds no search results, the list stays empty, so "nothing found" compares
    // equal to an empty vector.
    if (auto results = analysis->GetAnnotation<zefra::SearchResults>())
        for (const auto& [start, result] : results->GetElements())
            starts.push_back(start);
    return starts;
}

TEST_F(FindDialogTest, OpensOnTheRequestedOrStoredPage)
{
    struct Case
    {
        long stored; // -1: nothing stored
        int requested;
        int shown;
    };
    // A page asked for by the caller wins over the stored one: with 3 stored and Text requested,
    // Text is shown. The stored number counts only for LastPage. The last row requests 5, one past
    // the end of a book of five pages.
    const Case cases[] = {
        {-1, FindDialog::LastPage, FindDialog::RawBytes},
        {3, FindDialog::LastPage, FindDialog::RegularExpression},
        {3, FindDialog::Text, FindDialog::Text},
        {9, FindDialog::LastPage, FindDialog::RawBytes}, // out of range: the book's first page
        {-1, 5, FindDialog::RawBytes},
    };
    for (const Case& c : cases) {
        // Clears what the previous row stored. The rows with -1 would otherwise open on that row's
        // page.
        Cache().DeleteGroup("GUI/Find");
        if (c.stored >= 0)
            Cache().Write("GUI/Find/Tab", c.stored);
        FindDialog dialog(nullptr, wxString(), c.requested);
        EXPECT_EQ(dialog.GetBook()->GetSelection(), c.shown) << c.stored << " " << c.requested;
        EXPECT_EQ(dialog.GetBook()->GetPageCount(), 5u);
    }
}

TEST_F(FindDialogTest, InitialTextReplacesTheRememberedOneInEveryPage)
{
    Cache().Write("GUI/Find/Needle", "remembered");
    {
        // The inner scope destroys this dialog before the second one is built, so the second
        // starts from the cache alone.
        FindDialog dialog(nullptr, wxString(), FindDialog::Text);
        for (int page = 0; page < FindDialog::PageCount; ++page)
            EXPECT_EQ(dialog.GetTextField(page)->GetValue(), "remembered") << page;
    }
    FindDialog dialog(nullptr, "kernel32", FindDialog::Text);
    for (int page = 0; page < FindDialog::PageCount; ++page)
        EXPECT_EQ(dialog.GetTextField(page)->GetValue(), "kernel32") << page;
    ASSERT_NE(dialog.GetPattern(), nullptr);
    EXPECT_TRUE(dialog.GetFindButton()->IsEnabled());
    // The text of a valid pattern is remembered at once.
    EXPECT_EQ(Cache().Read("GUI/Find/Needle", wxString()), "kernel32");
}

TEST_F(FindDialogTest, EachPageBuildsItsKindOfPattern)
{
    // The lambdas in the table capture nothing, so they convert to plain function pointers. Each
    // one yields false when the dynamic_cast gives null, that is, for a pattern of another kind.
    struct Case
    {
        int page;
        const char* text;
        bool (*isKind)(const zefra::FindPattern*);
    };
    const Case cases[] = {
        {FindDialog::RawBytes, "0d 1? 56 fd", [](const zefra::FindPattern* p) { return !!dynamic_cast<const zefra::HexPattern*>(p); }},
        {FindDialog::Number, "0x1234", [](const zefra::FindPattern* p) { return !!dynamic_cast<const zefra::NumberPattern*>(p); }},
        {FindDialog::Text, "GetProcAddress", [](const zefra::FindPattern* p) { return !!dynamic_cast<const zefra::StringPattern*>(p); }},
        {FindDialog::RegularExpression, "Get[A-Z]\\w+", [](const zefra::FindPattern* p) { return !!dynamic_cast<const zefra::RegexPattern*>(p); }},
        {FindDialog::StructureField, "Machine", [](const zefra::FindPattern* p) { return !!dynamic_cast<const zefra::StructurePattern*>(p); }},
    };
    for (const Case& c : cases) {
        // The cache is not cleared between turns, so a dialog opens with the text typed on the
        // previous page; the number page, for one, starts with "0d 1? 56 fd". Type replaces it
        // before anything is checked.
        FindDialog dialog(nullptr, wxString(), c.page);
        Type(dialog, c.page, c.text);
        // Must be fatal, because the next lines dereference the pattern.
        ASSERT_NE(dialog.GetPattern(), nullptr) << c.text;
        EXPECT_TRUE(c.isKind(dialog.GetPattern().get())) << c.text;
        EXPECT_FALSE(dialog.GetPattern()->IsEmpty()) << c.text;
        EXPECT_TRUE(dialog.GetFindButton()->IsEnabled()) << c.text;
        EXPECT_TRUE(dialog.GetMessageLine()->GetWrappedText().empty()) << c.text;
    }
}

TEST_F(FindDialogTest, TypingReachesEveryPageAndSwitchingRebuildsForTheNewPage)
{
    FindDialog dialog(nullptr, wxString(), FindDialog::RawBytes);
    // The focus check further down needs a window that is on screen.
    dialog.Show();
    Type(dialog, FindDialog::RawBytes, "41 42");
    for (int page = 0; page < FindDialog::PageCount; ++page)
        EXPECT_EQ(dialog.GetTextField(page)->GetValue(), "41 42") << page;
    EXPECT_NE(dynamic_cast<const zefra::HexPattern*>(dialog.GetPattern().get()), nullptr);

    dialog.GetBook()->SetSelection(FindDialog::Text);
    // SetSelection sends the page-changed events, which ChangeSelection would not. The flush lets
    // pending events, the focus change among them, be handled before the checks.
    guitest::Flush();
    EXPECT_NE(dynamic_cast<const zefra::StringPattern*>(dialog.GetPattern().get()), nullptr);
    // The same five characters that meant the two bytes 0x41 0x42 on the first page are now
    // searched as text.
    EXPECT_EQ(dialog.GetPattern()->GetDescription(), L"text 41 42");
    wxTextCtrl* field = dialog.GetTextField(FindDialog::Text);
    EXPECT_EQ(wxWindow::FindFocus(), field);
    long from = 0, to = 0;
    field->GetSelection(&from, &to);
    EXPECT_EQ(from, 0);
    // "41 42" has five characters, so 0 to 5 is the whole text: typing after a page switch
    // replaces it.
    EXPECT_EQ(to, 5);
}

TEST_F(FindDialogTest, TextPageDefaultsSearchEveryEncodingInAnyCase)
{
    FindDialog dialog(nullptr, "abc", FindDialog::Text);
    // ASCII (which is also UTF-8), UTF-16LE, and the upper-case spelling.
    const std::string bytes("..abc..a\0b\0c\0..ABC..", 20);
    // "abc" starts at 2, the UTF-16LE form at 7 after two more dots, and "ABC" at 15. The explicit
    // length of 20 keeps the embedded zeros, where a plain literal would end at the first one.
    // Offset 2 is listed once although it fits both ASCII and UTF-8.
    EXPECT_EQ(Matches(bytes, dialog.GetPattern()), (std::vector<zefra::Address>{2, 7, 15}));
    EXPECT_FALSE(IsChecked(dialog, 12)); // "Only referenced strings"

    Toggle(dialog, kStringCase);
    // The box starts cleared, so one toggle makes the search case-sensitive and only the match at
    // 15 is lost.
    EXPECT_EQ(Matches(bytes, dialog.GetPattern()), (std::vector<zefra::Address>{2, 7}));
    EXPECT_TRUE(Cache().ReadBool("GUI/Find/StringCaseSensitive", false));
}

TEST_F(FindDialogTest, NumberCheckBoxesChooseOrdersAndSizes)
{
    FindDialog dialog(nullptr, "0x1234", FindDialog::Number);
    // Defaults: LSB, integer and float, every size. 0x1234 fits a word, a
    // dword and a qword; as floats it is a dword and a qword.
    const auto needles = [&] {
        // The pattern is fetched anew on every call because each toggle can replace it. A missing
        // pattern, or one of another kind, counts as zero needles.
        auto* number = dynamic_cast<const zefra::NumberPattern*>(dialog.GetPattern().get());
        return number ? number->GetNeedles().size() : 0u;
    };
    const std::size_t all = needles();
    EXPECT_GE(all, 3u);
    Toggle(dialog, kNumberFloat);
    Toggle(dialog, kNumberDword);
    Toggle(dialog, kNumberQword);
    // With float, dword and qword off, byte and word remain. 0x1234 is more than a byte can hold,
    // so the word is the only needle left, stored low byte first as 34 12.
    ASSERT_EQ(needles(), 1u);
    auto* number = dynamic_cast<const zefra::NumberPattern*>(dialog.GetPattern().get());
    EXPECT_EQ(number->GetNeedles()[0], (std::vector<std::uint8_t>{0x34, 0x12}));
    Toggle(dialog, kNumberMsb);
    // The two byte orders are independent boxes: switching MSB on adds 12 34 beside 34 12 and does
    // not replace it.
    EXPECT_EQ(needles(), 2u);
    // The fallback passed to ReadBool is the opposite of the expected value here and below, so an
    // entry that was never written fails the check.
    EXPECT_TRUE(Cache().ReadBool("GUI/Find/NumberMsb", false));
    EXPECT_FALSE(Cache().ReadBool("GUI/Find/NumberQWord", true));
}

TEST_F(FindDialogTest, SyntaxErrorShowsTheEngineMessageAndWritesNothing)
{
    FindDialog dialog(nullptr, wxString(), FindDialog::Number);
    wxTextCtrl* field = dialog.GetTextField(FindDialog::Number);
    Type(dialog, FindDialog::Number, "12z");
    EXPECT_EQ(dialog.GetPattern(), nullptr);
    EXPECT_FALSE(dialog.GetFindButton()->IsEnabled());
    std::string expected;
    try {
        // Building the same pattern directly yields the engine's own message, so the test does not
        // repeat its wording. If nothing were thrown, the text would stay empty and the assertion
        // below would stop the test before it compared two empty strings.
        zefra::NumberPattern("12z", true, false, true, true, true, true, true, true);
    } catch (const zefra::InvalidPatternSyntax& error) {
        expected = error.what();
    }
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(dialog.GetMessageLine()->GetLabel(), wxString::FromUTF8(expected));
    EXPECT_EQ(field->GetBackgroundColour(), wxColour(255, 245, 245));
    EXPECT_EQ(field->GetForegroundColour(), *wxBLACK);
    // The failing text reaches the other pages but is not remembered: the
    // empty text of the opening is.
    EXPECT_EQ(dialog.GetTextField(FindDialog::RawBytes)->GetValue(), "12z");
    EXPECT_EQ(Cache().Read("GUI/Find/Needle", "<none>"), "");

    // A box changed while the text is wrong is not written either...
    ASSERT_TRUE(Cache().ReadBool("GUI/Find/NumberByte", false));
    Toggle(dialog, kNumberByte);
    EXPECT_TRUE(Cache().ReadBool("GUI/Find/NumberByte", false));
    // ...until the next valid keystroke, which writes the whole page.
    Type(dialog, FindDialog::Number, "12");
    // "12" is valid, so this keystroke also writes the byte box cleared during the error, which
    // the cache still held as true.
    ASSERT_NE(dialog.GetPattern(), nullptr);
    EXPECT_TRUE(dialog.GetFindButton()->IsEnabled());
    EXPECT_TRUE(dialog.GetMessageLine()->GetLabel().empty());
    // Only the difference from the error colour is checked, since the normal background depends on
    // the system theme.
    EXPECT_NE(field->GetBackgroundColour(), wxColour(255, 245, 245));
    EXPECT_FALSE(Cache().ReadBool("GUI/Find/NumberByte", true));
    EXPECT_EQ(Cache().Read("GUI/Find/Needle", wxString()), "12");
}

TEST_F(FindDialogTest, FindOnlyClosesWithASearchablePattern)
{
    // A page other than the one opened is stored, so the entry shows whether the dialog was
    // accepted: it stays 1 until then.
    Cache().Write("GUI/Find/Tab", 1L);
    FindDialog dialog(nullptr, wxString(), FindDialog::RegularExpression);
    // The lambda is queued and runs inside the event loop that ShowModal starts. Only there does
    // IsModal tell whether the dialog is still open.
    dialog.CallAfter([&] {
        // The empty text makes the empty pattern: "Find" and Enter do nothing.
        ASSERT_NE(dialog.GetPattern(), nullptr);
        EXPECT_TRUE(dialog.GetPattern()->IsEmpty());
        EXPECT_FALSE(dialog.GetFindButton()->IsEnabled());
        PressEnter(dialog, FindDialog::RegularExpression);
        ClickButton(dialog.GetFindButton());
        EXPECT_TRUE(dialog.IsModal());
        EXPECT_EQ(Cache().ReadLong("GUI/Find/Tab", -1), 1);
        // An invalid expression neither.
        Type(dialog, FindDialog::RegularExpression, "(ab");
        // "(ab" leaves its group open, so there is no pattern and Enter must leave the dialog as
        // it is.
        PressEnter(dialog, FindDialog::RegularExpression);
        EXPECT_TRUE(dialog.IsModal());
        EXPECT_FALSE(dialog.GetMessageLine()->GetLabel().empty());

        Type(dialog, FindDialog::RegularExpression, "(ab)+");
        PressEnter(dialog, FindDialog::RegularExpression);
    });
    // Returns once the last Enter, on the valid "(ab)+", has ended the modal loop. The page number
    // is written with that acceptance.
    EXPECT_EQ(dialog.ShowModal(), wxID_OK);
    EXPECT_EQ(Cache().ReadLong("GUI/Find/Tab", -1), FindDialog::RegularExpression);
}

TEST_F(FindDialogTest, CancelKeepsTheStoredPageButRemembersTheText)
{
    Cache().Write("GUI/Find/Tab", 2L);
    FindDialog dialog(nullptr, wxString(), FindDialog::LastPage);
    dialog.CallAfter([&] {
        dialog.GetBook()->SetSelection(FindDialog::RawBytes);
        // "cc cc" is a valid byte pattern, so its text is written while typing, before Cancel. The
        // page is written only on acceptance, which is why 2 survives the switch to RawBytes.
        Type(dialog, FindDialog::RawBytes, "cc cc");
        wxButton* cancel = wxDynamicCast(dialog.FindWindow(wxID_CANCEL), wxButton);
        ASSERT_NE(cancel, nullptr);
        ClickButton(cancel);
    });
    EXPECT_EQ(dialog.ShowModal(), wxID_CANCEL);
    EXPECT_EQ(Cache().ReadLong("GUI/Find/Tab", -1), 2);
    EXPECT_EQ(Cache().Read("GUI/Find/Needle", wxString()), "cc cc");
}

TEST_F(FindDialogTest, ModalFindReturnsOkAndTheStateSurvivesTheNextOpening)
{
    {
        FindDialog dialog(nullptr, wxString(), FindDialog::RegularExpression);
        dialog.CallAfter([&] {
            // This box starts checked, unlike its counterpart on the text page, so one toggle
            // stores 0.
            Toggle(dialog, kRegexCase);
            Type(dialog, FindDialog::RegularExpression, "a.c");
            ClickButton(dialog.GetFindButton());
        });
        ASSERT_EQ(dialog.ShowModal(), wxID_OK);
        ASSERT_NE(dialog.GetPattern(), nullptr);
        EXPECT_NE(dynamic_cast<const zefra::RegexPattern*>(dialog.GetPattern().get()), nullptr);
    }
    // On disk, in the volatile-state file.
    ASSERT_TRUE(Cache().Flush());
    wxString stored;
    ASSERT_TRUE(wxFFile(GetTestApp().GetRoot() + "cache.ini").ReadAll(&stored));
    EXPECT_NE(stored.Find("RegexpCaseSensitive=0"), wxNOT_FOUND) << stored;
    EXPECT_NE(stored.Find("Needle=a.c"), wxNOT_FOUND) << stored;

    // LastPage makes the dialog take its page from the cache, where "Find" stored it. The
    // remembered "a.c" is turned into a pattern during opening, so the button is enabled without a
    // keystroke.
    FindDialog again(nullptr, wxString(), FindDialog::LastPage);
    EXPECT_EQ(again.GetBook()->GetSelection(), FindDialog::RegularExpression);
    EXPECT_EQ(again.GetTextField(FindDialog::RegularExpression)->GetValue(), "a.c");
    EXPECT_FALSE(IsChecked(again, kRegexCase));
    EXPECT_TRUE(IsChecked(again, 16)); // "Multi-line" kept its default
    EXPECT_TRUE(again.GetFindButton()->IsEnabled());
}

} // namespace

} // namespace finddialog_test
