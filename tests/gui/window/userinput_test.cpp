// The main window driven as a user drives it: key presses and clicks sent
// through the X server to whatever has the focus. A find selects its match in
// both columns of the hexadecimal view, Ctrl+C copies it, Tab and the
// Highlighting command open the highlight pop-up, the bookmark keys and the
// image base work, Alt+Left and Alt+Right walk the history from the views,
// and the pop-ups of the bars give way to Escape and the shortcuts. Typing over bytes: tests/gui/views/hexedit_test.cpp.
#include "engine/core/analysis.h"
#include "engine/core/file.h"
#include "engine/core/mapping.h"
#include "engine/core/selection.h"
#include "engine/core/user.h"
#include "engine/data/components.h"
#include "gui/app/configstore.h"
#include "gui/dialogs/bytecountdialogs.h"
#include "gui/dialogs/finddialog.h"
#include "gui/dialogs/highlightdialog.h"
#include "gui/markup/bmleditor.h"
#include "gui/toolkit/choice.h"
#include "gui/toolkit/entryctrls.h"
#include "gui/toolkit/format.h"
#include "gui/toolkit/wraptext.h"
#include "gui/views/hexview.h"
#include "gui/window/disasmwin.h"
#include "gui/window/statusbar.h"
#include "gui/window/toolbar.h"
#include "gui/workspace/projectpanel.h"
#include "tests/support/dialoginput.h"
#include "tests/support/guitest.h"
#include "tests/support/statuslog.h"
#include "tests/support/testapp.h"
#include "tests/support/userinput.h"
#include "tests/support/runwait.h"

#include <gtest/gtest.h>
#include <wx/clipbrd.h>
#include <wx/menu.h>
#include <wx/popupwin.h>
#include <wx/statbmp.h>
#include <wx/textctrl.h>
#include <wx/textdlg.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace userinput_test {

namespace {

namespace fs = std::filesystem;
using guitest::UserInput;

constexpr std::uint64_t NeedleAt = 0x123;
const std::string Needle = "NEEDLE";

class UserInputTest : public testing::Test
{
protected:
    static void SetUpTestSuite() { GetTestApp().EnsureMainWindow(); }

    void SetUp() override
    {
        Window()->m_chooseFile = [this](const wxString&, const wxString&, const wxString&, bool) {
            ++m_chosen;
            return wxString();
        };
    }

    void TearDown() override
    {
        GetTestApp().CloseAllProjects();
        Window()->m_chooseFile = nullptr;
    }

    static DisasmWindow* Window() { return GetTestApp().GetWindow(); }

    // A file of counting bytes with the needle in it.
    static wxString MakeFile(const std::string& name, std::size_t size = 4096)
    {
        const fs::path path = fs::path(GetTestApp().GetRoot().utf8_string()) / name;
        std::string bytes(size, '\0');
        for (std::size_t i = 0; i < size; ++i)
            bytes[i] = char(i * 7 + 1);
        bytes.replace(NeedleAt, Needle.size(), Needle);
        std::ofstream(path, std::ios::binary) << bytes;
        return wxString::FromUTF8(path.string());
    }

    // Opens a file in a new tab, shows its hexadecimal view and waits until
    // its analysis is done.
    static HexView* OpenInHexView(const wxString& path, ProjectPanel** panelOut = nullptr)
    {
        ProjectPanel* panel = Window()->StartProject(path, nullptr, nullptr, nullptr, true);
        EXPECT_NE(panel, nullptr);
        if (!panel)
            return nullptr;
        EXPECT_TRUE(guitest::WaitForFirstRun(panel->GetAnalysis()));
        guitest::Flush();
        panel->SwitchView(VIEW_HEXA, true, true);
        guitest::Flush();
        if (panelOut)
            *panelOut = panel;
        return dynamic_cast<HexView*>(panel->GetView(VIEW_HEXA));
    }

    static wxString ClipboardText()
    {
        wxString text;
        if (wxTheClipboard->Open()) {
            wxTextDataObject data;
            if (wxTheClipboard->GetData(data))
                text = data.GetText();
            wxTheClipboard->Close();
        }
        return text;
    }

    // The centre of the element of a column that shows `value`.
    static wxPoint ElementCentre(BinaryMarkupEditor* column, std::int64_t value)
    {
        for (std::uint32_t i = 0; i < column->GetElementCount(); ++i) {
            const BmlElement& e = column->GetElements()[i];
            if (e.value == value) {
                const wxRect r = e.Rect();
                return column->CalcScrolledPosition(wxPoint(r.x + r.width / 2, r.y + r.height / 2));
            }
        }
        ADD_FAILURE() << "no element of value " << value;
        return wxPoint();
    }

    // Runs a menu command the way a keyboard user does: the menu opened by
    // its mnemonic, the item reached with the arrow keys, then Return.
    static void RunMenuCommand(UserInput& input, const wxString& menuTitle, int id)
    {
        wxMenuBar* bar = Window()->GetMenuBar();
        const int index = bar->FindMenu(menuTitle);
        ASSERT_NE(index, wxNOT_FOUND) << menuTitle;
        wxMenu* menu = bar->GetMenu(size_t(index));
        int steps = 0;
        bool found = false;
        for (wxMenuItem* item : menu->GetMenuItems()) {
            if (item->GetId() == id) {
                found = true;
                break;
            }
            if (!item->IsSeparator() && item->IsEnabled())
                ++steps;
        }
        ASSERT_TRUE(found) << id;
        const wxString label = bar->GetMenuLabel(size_t(index));
        const int mnemonic = label.Find('&');
        ASSERT_NE(mnemonic, wxNOT_FOUND) << label;
        input.Key(wxTolower(label[size_t(mnemonic) + 1]), wxMOD_ALT);
        for (int i = 0; i < steps; ++i)
            input.Key(WXK_DOWN);
        input.Key(WXK_RETURN);
    }

    int m_chosen = 0;
};

// A find through Ctrl+F selects its match, and the selection shows in both
// columns of the hexadecimal view; Ctrl+C then copies it as digits from the
// byte column and as characters from the character column.
TEST_F(UserInputTest, AFindSelectsItsMatchInBothColumnsAndCtrlCCopiesIt)
{
    GetTestApp().GetCache()->Write("GUI/Find/Tab", long(FindDialog::Text));
    HexView* view = OpenInHexView(MakeFile("needle.bin"));
    ASSERT_NE(view, nullptr);
    UserInput input;
    ASSERT_TRUE(input.Focus(view->GetBytes()));

    int finds = 0;
    guitest::WhenModal typed([&](wxDialog* dialog) {
        auto* find = dynamic_cast<FindDialog*>(dialog);
        if (!find)
            return;
        ++finds;
        ASSERT_TRUE(input.Focus(find->GetTextField(FindDialog::Text)));
        input.Key('A', wxMOD_CONTROL);
        input.Type(Needle);
        input.Key(WXK_RETURN);
    });
    input.Key('F', wxMOD_CONTROL);
    EXPECT_EQ(finds, 1);

    const auto first = std::int64_t(NeedleAt), end = std::int64_t(NeedleAt + Needle.size());
    ASSERT_TRUE(guitest::WaitFor([&] { return view->GetChars()->HasSelection(); }));
    EXPECT_EQ(view->GetChars()->GetSelection(), IntervalMap(first, end));
    EXPECT_EQ(view->GetBytes()->GetSelection(), IntervalMap(2 * first, 2 * end));

    ASSERT_TRUE(input.Focus(view->GetBytes()));
    input.Key('C', wxMOD_CONTROL);
    EXPECT_EQ(ClipboardText(), "4E4545444C45");
    ASSERT_TRUE(input.Focus(view->GetChars()));
    input.Key('C', wxMOD_CONTROL);
    EXPECT_EQ(ClipboardText(), wxString(Needle));
}

// Tab opens the highlight pop-up, which stays open (the release of that Tab
// does not close it), takes clicks, and closes on the next Tab. The
// Highlighting command of the View menu opens the same pop-up.
TEST_F(UserInputTest, TabAndTheHighlightingCommandOpenThePopUpUntilTabIsPressedAgain)
{
    HexView* view = OpenInHexView(MakeFile("tab.bin"));
    ASSERT_NE(view, nullptr);
    UserInput input;
    const bool headersBefore = view->IsHighlightEnabled(0);

    for (const bool fromMenu : {false, true}) {
        SCOPED_TRACE(fromMenu ? "the menu command" : "the Tab key");
        bool stayedOpen = false;
        int closedWith = 0;
        guitest::WhenModal popUp([&](wxDialog* dialog) {
            auto* highlight = dynamic_cast<HighlightDialog*>(dialog);
            ASSERT_NE(highlight, nullptr) << dialog->GetTitle();
            stayedOpen = highlight->IsModal() && highlight->IsShownOnScreen();
            if (!stayedOpen)
                return;
            // A click on the first option's name switches it.
            BinaryMarkupEditor* list = highlight->GetEditor();
            for (std::uint32_t i = 0; i < list->GetElementCount(); ++i) {
                if (list->GetElementText(i) == "HEADERS") {
                    const wxRect r = list->GetElements()[i].Rect();
                    input.Click(list, list->CalcScrolledPosition(r.GetPosition() + wxPoint(r.width / 2, r.height / 2)));
                    break;
                }
            }
            ASSERT_TRUE(input.Focus(list));
            input.Key(WXK_TAB);
            closedWith = highlight->IsModal() ? 0 : highlight->GetReturnCode();
        });
        ASSERT_TRUE(input.Focus(view->GetBytes()));
        if (fromMenu)
            RunMenuCommand(input, "View", cmd::Highlighting);
        else
            input.Key(WXK_TAB);
        EXPECT_EQ(popUp.GetTitles(), std::vector<wxString>{"Highlight annotations"});
        EXPECT_TRUE(stayedOpen);
        EXPECT_EQ(closedWith, HighlightDialog::ClosedByKey);
    }
    // Two clicks on the same option: as it was.
    EXPECT_EQ(view->IsHighlightEnabled(0), headersBefore);
}

// Ctrl+Alt+n sets bookmark n at the selection (or the place shown), again
// removes it; Alt+n goes there.
TEST_F(UserInputTest, TheBookmarkKeysSetRemoveAndReachBookmarks)
{
    ProjectPanel* panel = nullptr;
    HexView* view = OpenInHexView(MakeFile("marks.bin", 8192), &panel);
    ASSERT_NE(view, nullptr);
    auto analysis = panel->GetAnalysis();
    analysis->Select(zefra::SelectedRange(0x40, 0x48));
    guitest::Flush();
    UserInput input;
    StatusLog log;
    ASSERT_TRUE(input.Focus(view->GetBytes()));
    input.Key('3', wxMOD_CONTROL | wxMOD_ALT);
    auto bookmarks = analysis->GetOrCreate<zefra::UserBookmarks>();
    EXPECT_EQ(bookmarks->GetBookmark(3), 0x40u);
    // Other status lines (a closed analysis' clean-up) may follow it.
    const auto said = [&log](const wxString& start) {
        return std::any_of(log.messages.begin(), log.messages.end(),
                           [&start](const wxString& message) { return message.StartsWith(start); });
    };
    EXPECT_TRUE(said("Bookmark #3 set to "));

    // Away and back with Alt+3.
    panel->ViewAs(0x1800, VIEW_HEXA, true, false);
    guitest::Flush();
    ASSERT_TRUE(input.Focus(view->GetBytes()));
    input.Key('3', wxMOD_ALT);
    EXPECT_EQ(view->GetCurrentOffset(), 0x40u);

    log.messages.clear();
    input.Key('3', wxMOD_CONTROL | wxMOD_ALT);
    EXPECT_EQ(analysis->GetOrCreate<zefra::UserBookmarks>()->GetBookmark(3), zefra::kNoAddress);
    EXPECT_TRUE(said("Bookmark #3 removed"));
}

// Alt+Left and Alt+Right, the keys of the View menu's Previous and Next
// Location, step back and forth through the places visited while the
// hexadecimal or the disassembly view has the focus.
TEST_F(UserInputTest, AltLeftAndAltRightWalkTheHistoryFromTheHexAndDisassemblyViews)
{
    ProjectPanel* panel = nullptr;
    ASSERT_NE(OpenInHexView(MakeFile("history.bin", 0x10000), &panel), nullptr);
    UserInput input;
    for (const int id : {VIEW_HEXA, VIEW_DISASSEMBLY}) {
        SCOPED_TRACE(id == VIEW_HEXA ? "hexadecimal view" : "disassembly view");
        auto* view = dynamic_cast<FileView*>(panel->GetView(id));
        ASSERT_NE(view, nullptr);
        panel->ViewAs(0x2000, id, true, false);
        guitest::Flush();
        const std::uint64_t first = view->GetCurrentOffset();
        panel->ViewAs(0x6000, id, true, false);
        guitest::Flush();
        const std::uint64_t second = view->GetCurrentOffset();
        ASSERT_NE(first, second);
        ASSERT_EQ(panel->GetCurrentView(), view);

        ASSERT_TRUE(input.Focus(view));
        input.Key(WXK_LEFT, wxMOD_ALT);
        EXPECT_EQ(view->GetCurrentOffset(), first);
        EXPECT_EQ(panel->GetCurrentOffset(), first);
        input.Key(WXK_RIGHT, wxMOD_ALT);
        EXPECT_EQ(view->GetCurrentOffset(), second);
        EXPECT_EQ(panel->GetCurrentOffset(), second);
    }
}

// "Set imagebase address" asks for a number in hexadecimal, refuses one off
// a page boundary, one too big and a negative one (which passes the other
// two checks), forces a good one on the analysis, which runs again, and
// removes the forced one for 0.
TEST_F(UserInputTest, TheImageBaseIsAskedCheckedAndForced)
{
    ProjectPanel* panel = nullptr;
    HexView* view = OpenInHexView(MakeFile("base.bin"), &panel);
    ASSERT_NE(view, nullptr);
    UserInput input;
    struct Case
    {
        const char* typed;
        const char* message;  // empty: accepted
        std::int64_t forced;  // -1: no forced image base
    };
    const Case cases[] = {
        {"0x10001", "Imagebase must be aligned on a page boundary (0x1000)", -1},
        {"0x100000000000", "Imagebase too big (must be < 0x100000000000)", -1},
        {"0x7fffffffffff000", "Imagebase too big (must be < 0x100000000000)", -1},
        {"-0x1000", "Imagebase must not be negative", -1},
        {"0x7f0000", "", 0x7f0000},
        {"0xfffff000", "", 0xfffff000},
        {"0", "", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.typed);
        wxString prompt;
        guitest::WhenModal entry([&](wxDialog* dialog) {
            auto* integer = dynamic_cast<IntegerDialog*>(dialog);
            ASSERT_NE(integer, nullptr) << dialog->GetTitle();
            prompt = integer->GetPrompt()->GetLabel();
            EXPECT_TRUE(integer->GetIntegerCtrl()->GetHexaButton()->GetValue());
            guitest::Retype(input, integer->GetIntegerCtrl()->GetTextCtrl(), c.typed);
            guitest::ClickOk(input, integer);
        });
        ASSERT_TRUE(input.Focus(view->GetBytes()));
        RunMenuCommand(input, "Analysis", cmd::SetImagebase);
        EXPECT_EQ(entry.GetTitles().size(), 1u);
        EXPECT_EQ(prompt, "Enter new imagebase (0 for default):");
        ASSERT_TRUE(guitest::WaitFor([&] { return !panel->GetAnalysis()->IsRunning(); }));
        if (*c.message)
            EXPECT_EQ(entry.GetMessages(), std::vector<wxString>{c.message});
        else
            EXPECT_TRUE(entry.GetMessages().empty());
        EXPECT_EQ(panel->GetAnalysis()->GetOptionInt("imagebase_force", -1), c.forced);
    }
}

// The file-type chooser of the status bar and the open-files chooser of the
// toolbar close on Escape, and a shortcut typed while one is open closes it
// and runs (Ctrl+O here: the open command asks for a file).
TEST_F(UserInputTest, ThePopUpsOfTheBarsGiveWayToEscapeAndShortcuts)
{
    HexView* view = OpenInHexView(MakeFile("popups.bin"));
    ASSERT_NE(view, nullptr);
    UserInput input;
    auto* status = static_cast<DisasmStatus*>(Window()->GetStatusBar());
    MyChoice* fileType = status->GetFileTypeChooser();
    ProjectCombo* files = Window()->GetToolbar()->GetProjectCombo();
    ASSERT_TRUE(fileType->IsShownOnScreen());
    ASSERT_TRUE(files->IsShownOnScreen());

    const auto fileTypeOpen = [&] { return fileType->IsPopupShown(); };
    const auto filesOpen = [&] { return files->GetPopup()->IsShownOnScreen(); };
    struct Case
    {
        const char* name;
        wxWindow* opener;
        std::function<bool()> open;
        int key, modifiers;
        bool runsOpen;
    };
    // The open-files pop-up is opened once: under Xvfb without a window
    // manager it does not open again after it was closed from the keyboard.
    for (const Case& c : {Case{"file type, Escape", fileType, fileTypeOpen, WXK_ESCAPE, wxMOD_NONE, false},
                          Case{"file type, Ctrl+O", fileType, fileTypeOpen, 'O', wxMOD_CONTROL, true},
                          Case{"open files, Escape", files, filesOpen, WXK_ESCAPE, wxMOD_NONE, false}}) {
        SCOPED_TRACE(c.name);
        const wxSize size = c.opener->GetClientSize();
        input.MoveTo(view, wxPoint(20, 20));
        input.Click(c.opener, wxPoint(size.x - 8, size.y / 2));
        ASSERT_TRUE(guitest::WaitFor(c.open, std::chrono::seconds(3)));
        if (c.opener == files) {
            // The row of the open file shows what its finished analysis found.
            ProjectComboPopup* list = files->GetPopup();
            ASSERT_GE(list->GetCurrentIndex(), 0);
            const ProjectComboPopupItem* row = list->GetRow(size_t(list->GetCurrentIndex()));
            const std::string sha = view->GetAnalysis()->GetAnnotation<zefra::Entropy>()->GetSha256();
            EXPECT_EQ(sha.size(), 64u);
            EXPECT_EQ(row->GetShaText()->GetLabel(), wxString::FromUTF8(sha));
            EXPECT_FALSE(row->GetTypeText()->GetLabel().empty());
            EXPECT_TRUE(row->GetIcon()->GetBitmap().IsOk());
            EXPECT_EQ(row->GetSizeText()->GetLabel(), FormatHumanSize(4096));
        }
        const int chosen = m_chosen;
        input.Key(c.key, c.modifiers);
        EXPECT_TRUE(guitest::WaitFor([&] { return !c.open(); }, std::chrono::seconds(3)));
        if (c.runsOpen)
            EXPECT_TRUE(guitest::WaitFor([&] { return m_chosen == chosen + 1; }, std::chrono::seconds(3)));
        else
            EXPECT_EQ(m_chosen, chosen);
    }
}

} // namespace

} // namespace userinput_test
