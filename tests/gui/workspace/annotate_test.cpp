// The user's annotations through the workspace, as the user sets them: a
// label prefilled from the symbol and then from the user's own label, a
// comment edited at its start, a type refused on bytes that are not in the
// file, highlights new and edited, refusals of the engine reported instead
// of the success text, cancelled dialogs that change nothing, each edit
// undone; and the undo history dialog's rows, buttons and row activation,
// and a step of it that waits for a run.
#include "engine/code/components.h"
#include "engine/core/analysis.h"
#include "engine/core/environment.h"
#include "engine/core/file.h"
#include "engine/core/mapping.h"
#include "engine/core/selection.h"
#include "engine/core/undo.h"
#include "engine/core/user.h"
#include "gui/app/events.h"
#include "gui/dialogs/commentdialog.h"
#include "gui/dialogs/undodialog.h"
#include "gui/markup/bmleditor.h"
#include "gui/views/asmview.h"
#include "gui/views/icgview.h"
#include "gui/views/symbolview.h"
#include "gui/views/view.h"
#include "gui/workspace/projectpanel.h"
#include "tests/support/buildpaths.h"
#include "tests/support/dialoginput.h"
#include "tests/support/findchild.h"
#include "tests/support/guitest.h"
#include "tests/support/heldrun.h"
#include "tests/support/runwatcher.h"
#include "tests/support/statuslog.h"
#include "tests/support/testapp.h"
#include "tests/support/userinput.h"

#include <gtest/gtest.h>
#include <wx/button.h>
#include <wx/choice.h>
#include <wx/dataview.h>
#include <wx/frame.h>
#include <wx/sizer.h>
#include <wx/stc/stc.h>
#include <wx/textctrl.h>
#include <wx/textdlg.h>

#include <algorithm>
#include <optional>
#include <type_traits>
#include <filesystem>

namespace annotate_test {

namespace {

namespace fs = std::filesystem;
using guitest::ClickOk;
using guitest::Retype;
using guitest::UserInput;

constexpr const char* kLabelDone =
    "Label successfully added. You can see all labels in symbol view (F5) or press l/L to jump to next/previous label.";

bool Logged(const StatusLog& log, const wxString& text)
{
    return std::find(log.messages.begin(), log.messages.end(), text) != log.messages.end();
}

class AnnotateTest : public testing::Test
{
protected:
    static void SetUpTestSuite() { GetTestApp().EnsureMainWindow(); }

    void SetUp() override
    {
        m_frame = new wxFrame(nullptr, wxID_ANY, "annotations", wxDefaultPosition, wxSize(700, 500));
        m_frame->SetSizer(new wxBoxSizer(wxHORIZONTAL));
        m_frame->Show();
        m_analysis = GetTestApp().GetAnalysisEnvironment()->NewAnalysis(
            std::make_shared<zefra::CFile>(fs::path(buildpaths::FixtureDir()) / "sample-native.elf"));
        ASSERT_NE(m_analysis, nullptr);
        m_analysis->Run();
        m_panel = new ProjectPanel(&GetTestApp(), m_analysis, m_frame, nullptr, wxDefaultSize, false);
        m_frame->GetSizer()->Add(m_panel, 1, wxEXPAND);
        m_frame->Layout();
        m_panel->CreateViews({VIEW_HEXA});
        m_panel->SwitchView(VIEW_HEXA, true, true);
        guitest::Flush();
        m_runs = std::make_unique<RunWatcher>(m_panel->GetAnalysisId());
    }

    void TearDown() override
    {
        WaitForRuns();
        m_runs.reset();
        m_frame->Destroy();
        guitest::Flush();
    }

    // Waits until no run of the analysis is queued or going on.
    void WaitForRuns()
    {
        guitest::WaitFor([&] { return !m_analysis->IsRunning(); }, std::chrono::seconds(60));
        guitest::Flush();
        guitest::WaitFor([&] { return !m_analysis->IsRunning(); }, std::chrono::seconds(60));
        guitest::Flush();
    }

    zefra::Address SymbolAddress(const wchar_t* name) const
    {
        const auto symbols = m_analysis->GetOrCreate<zefra::Symbols>();
        for (const auto& [start, note] : symbols->GetIndex())
            if (auto* symbol = dynamic_cast<const zefra::Symbol*>(note); symbol && symbol->GetName() == name)
                return start;
        return zefra::kNoAddress;
    }

    std::size_t HistorySize() const { return m_analysis->GetUndoRedoManager().GetOperations().size(); }

    // A copy of the user element of T that holds the address, if any.
    template <class T>
    auto At(zefra::Address address) const
    {
        const auto annotation = m_analysis->GetOrCreate<T>();
        using Element = std::remove_cvref_t<decltype(*annotation->FindContaining(address))>;
        const Element* found = annotation->FindContaining(address);
        return found ? std::optional<Element>(*found) : std::nullopt;
    }

    wxFrame* m_frame = nullptr;
    std::shared_ptr<zefra::Analysis> m_analysis;
    ProjectPanel* m_panel = nullptr;
    std::unique_ptr<RunWatcher> m_runs;
};

// ---------------------------------------------------------------------------
// Labels

// Every leaf of the symbols list's tree under the category, by short name.
bool ListedUnder(const SymbolModel* model, std::size_t category, const std::wstring& name)
{
    if (!model)
        return false;
    std::vector<const SymbolBaseNode*> pending{model->GetCategories()[category].get()};
    while (!pending.empty()) {
        const SymbolBaseNode* node = pending.back();
        pending.pop_back();
        if (const auto* leaf = dynamic_cast<const SymbolNode*>(node)) {
            if (leaf->GetShortName() == name)
                return true;
        } else if (const auto* folder = dynamic_cast<const SymbolFolderNode*>(node)) {
            for (const auto& child : folder->children)
                pending.push_back(child.get());
        }
    }
    return false;
}

// The symbol's name is offered where the user has no label; after the
// rename the user's label is offered; undone, the symbol's name again. Each
// applied label says so in the status line and runs the analysis again.
TEST_F(AnnotateTest, ALabelIsPrefilledFromTheSymbolThenFromTheUsersLabel)
{
    const zefra::Address main = SymbolAddress(L"main");
    ASSERT_NE(main, zefra::kNoAddress);
    ASSERT_FALSE(At<zefra::UserLabels>(main));
    UserInput input;
    StatusLog log;

    struct Step
    {
        const char* offered;
        const char* typed; // null: cancel
        bool undoAfter;
    };
    const Step steps[] = {
        {"main", "entry_main", false},
        {"entry_main", nullptr, false},
        {"entry_main", "start", true},
        {"entry_main", nullptr, true},
        {"main", nullptr, false},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.offered);
        log.messages.clear();
        const int runs = m_runs->finished;
        const std::size_t history = HistorySize();
        guitest::WhenModal act([&](wxDialog* dialog) {
            auto* entry = dynamic_cast<wxTextEntryDialog*>(dialog);
            ASSERT_NE(entry, nullptr);
            EXPECT_EQ(dialog->GetTitle(), "Edit symbol");
            EXPECT_EQ(entry->GetValue(), step.offered);
            EXPECT_EQ(wxGetTopLevelParent(dialog->GetParent()), m_frame);
            if (!step.typed) {
                input.Key(WXK_ESCAPE);
                return;
            }
            Retype(input, guitest::FindChild<wxTextCtrl>(dialog), step.typed);
            ClickOk(input, dialog);
        });
        EXPECT_EQ(m_panel->InteractiveSetLabel(main), step.typed != nullptr);
        ASSERT_EQ(act.GetTitles().size(), 1u);
        if (step.typed) {
            const auto label = At<zefra::UserLabels>(main);
            ASSERT_TRUE(label);
            EXPECT_EQ(label->GetName(), wxString(step.typed).ToStdWstring());
            EXPECT_TRUE(Logged(log, kLabelDone));
            EXPECT_EQ(HistorySize(), history + 1);
            EXPECT_TRUE(guitest::WaitFor([&] { return m_runs->finished > runs; })) << "the analysis runs again";
        } else {
            EXPECT_FALSE(Logged(log, kLabelDone));
            EXPECT_EQ(HistorySize(), history);
        }
        WaitForRuns();
        if (step.undoAfter) {
            m_panel->StepHistory(ViewHost::HistoryStep::Undo);
            WaitForRuns();
        }
    }
    EXPECT_FALSE(At<zefra::UserLabels>(main));
}

// A label given in the dialog names its place where the file's symbol did:
// the function's title in the disassembly listing, the labels of the symbols
// list and the box of the call graph shown meanwhile, and l / L reach it;
// undone, the symbol's name comes back.
TEST_F(AnnotateTest, ALabelNamesItsPlaceInTheListingTheSymbolsListAndTheCallGraph)
{
    const zefra::Address main = SymbolAddress(L"main");
    ASSERT_NE(main, zefra::kNoAddress);
    m_panel->CreateViews({VIEW_DISASSEMBLY, VIEW_SYMBOLS, VIEW_CALLGRAPH});
    // The call graph of main, looked at before and after the label is given.
    auto* graph = dynamic_cast<IcgView*>(m_panel->SwitchView(VIEW_CALLGRAPH, true, true));
    ASSERT_NE(graph, nullptr);
    graph->GoTo(main);
    const auto box = [&] {
        m_panel->SwitchView(VIEW_CALLGRAPH, true, true);
        guitest::Flush();
        const auto node = graph->GetNodes().find(main);
        return node == graph->GetNodes().end() ? wxString() : node->second.label;
    };
    ASSERT_TRUE(guitest::WaitFor([&] { return box() == "main"; })) << box();
    const auto listing = [&] {
        auto* view = dynamic_cast<AsmView*>(m_panel->SwitchView(VIEW_DISASSEMBLY, true, true));
        if (!view)
            return wxString();
        view->GoTo(main);
        guitest::Flush();
        return view->GetListing()->GetText();
    };
    const auto symbols = [&] {
        auto* view = dynamic_cast<SymbolsView*>(m_panel->SwitchView(VIEW_SYMBOLS, true, true));
        guitest::Flush();
        return view ? view->GetModel() : nullptr;
    };
    WaitForRuns();
    ASSERT_TRUE(listing().Contains("main")) << listing();
    ASSERT_FALSE(listing().Contains("entry_main"));

    UserInput input;
    const int runs = m_runs->finished;
    guitest::WhenModal act([&](wxDialog* dialog) {
        Retype(input, guitest::FindChild<wxTextCtrl>(dialog), "entry_main");
        ClickOk(input, dialog);
    });
    ASSERT_TRUE(m_panel->InteractiveSetLabel(main));
    ASSERT_TRUE(guitest::WaitFor([&] { return m_runs->finished > runs; }));
    WaitForRuns();
    EXPECT_TRUE(guitest::WaitFor([&] { return box() == "entry_main"; })) << box();
    EXPECT_TRUE(guitest::WaitFor([&] { return listing().Contains("entry_main"); }, std::chrono::seconds(10)))
        << listing();
    EXPECT_TRUE(ListedUnder(symbols(), 0, L"entry_main")) << "among the labels";

    // l from before the label reaches it, and L from after it.
    for (const auto& [key, from] : {std::pair<int, zefra::Address>{'l', main - 1}, {'L', main + 8}}) {
        auto* view = dynamic_cast<AsmView*>(m_panel->SwitchView(VIEW_DISASSEMBLY, true, true));
        ASSERT_NE(view, nullptr);
        view->GoTo(from);
        guitest::Flush();
        ASSERT_TRUE(input.Focus(view->GetListing()));
        input.Key(key);
        EXPECT_TRUE(guitest::WaitFor([&] { return view->GetCurrentOffset() == main; }, std::chrono::seconds(2)))
            << char(key) << " left the listing at " << view->GetCurrentOffset();
    }

    m_panel->StepHistory(ViewHost::HistoryStep::Undo);
    WaitForRuns();
    EXPECT_TRUE(guitest::WaitFor([&] { return !listing().Contains("entry_main"); }, std::chrono::seconds(10)))
        << listing();
    EXPECT_FALSE(ListedUnder(symbols(), 0, L"entry_main"));
    EXPECT_TRUE(guitest::WaitFor([&] { return box() == "main"; })) << box();
}

// A label the engine refuses (an address that is none) is reported as such:
// no success text, nothing in the history, false.
TEST_F(AnnotateTest, ARefusedLabelIsReportedNotPraised)
{
    UserInput input;
    StatusLog log;
    guitest::WhenModal act([&](wxDialog* dialog) {
        Retype(input, guitest::FindChild<wxTextCtrl>(dialog), "nowhere");
        ClickOk(input, dialog);
    });
    EXPECT_FALSE(m_panel->InteractiveSetLabel(zefra::kNoAddress));
    EXPECT_FALSE(Logged(log, kLabelDone));
    EXPECT_EQ(HistorySize(), 0u);
    ASSERT_EQ(act.GetMessages().size(), 1u);
    EXPECT_TRUE(act.GetMessages()[0].Contains("label")) << act.GetMessages()[0];
}

// ---------------------------------------------------------------------------
// Comments

// A new comment, the same comment edited, a cancelled edit, an emptied one
// (which the engine takes as removing it), and each step undone in turn back
// to no comment.
TEST_F(AnnotateTest, CommentsAreAddedEditedAtTheirStartCancelledAndUndone)
{
    const zefra::Address at = SymbolAddress(L"main") + 4;
    UserInput input;
    struct Step
    {
        const char* offered;
        const char* typed; // null: Escape
        const char* after; // comment text afterwards, null for none
    };
    const Step steps[] = {
        {"", "decrypts the config", "decrypts the config"},
        {"decrypts the config", "decrypts\nthe config", "decrypts\nthe config"},
        {"decrypts\nthe config", nullptr, "decrypts\nthe config"},
        {"decrypts\nthe config", "", nullptr},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.offered);
        guitest::WhenModal act([&](wxDialog* dialog) {
            auto* comment = dynamic_cast<CommentDialog*>(dialog);
            ASSERT_TRUE(comment);
            EXPECT_EQ(comment->GetText(), step.offered);
            if (!step.typed) {
                input.Type("ignored");
                input.Key(WXK_ESCAPE);
                return;
            }
            Retype(input, comment->GetEditor(), wxString(step.typed).BeforeFirst('\n'));
            if (wxString(step.typed).Contains("\n")) {
                input.Key(WXK_RETURN);
                input.Type(wxString(step.typed).AfterFirst('\n'));
            }
            ClickOk(input, dialog);
        });
        m_panel->InteractiveSetComment(at);
        const auto comment = At<zefra::UserComments>(at);
        if (step.after) {
            ASSERT_TRUE(comment);
            EXPECT_EQ(comment->GetStart(), at);
            EXPECT_EQ(comment->GetText(), wxString(step.after).ToStdWstring());
        } else {
            EXPECT_FALSE(comment);
        }
        WaitForRuns();
    }
    // Three edits (the cancel made none); undone, newest first.
    EXPECT_EQ(HistorySize(), 3u);
    const wchar_t* undone[] = {L"decrypts\nthe config", L"decrypts the config", nullptr};
    for (const wchar_t* text : undone) {
        m_panel->StepHistory(ViewHost::HistoryStep::Undo);
        WaitForRuns();
        const auto comment = At<zefra::UserComments>(at);
        if (text) {
            ASSERT_TRUE(comment);
            EXPECT_EQ(comment->GetText(), text);
        } else {
            EXPECT_FALSE(comment);
        }
    }
}

// ---------------------------------------------------------------------------
// Types

// Bytes that are not in the file cannot be typed: the message, no types
// dialog and nothing applied. (Typing bytes of the file: settype_test.cpp.)
TEST_F(AnnotateTest, TypesAreRefusedOnBytesOutsideTheFile)
{
    const auto mapping = m_analysis->GetMapping();
    ASSERT_NE(mapping, nullptr);
    zefra::Address virtualOnly = zefra::kNoAddress;
    for (const zefra::Region& region : mapping->GetRegions())
        if (region.GetFileSize() < region.GetSize()) {
            virtualOnly = region.GetStart() + region.GetFileSize();
            break;
        }
    ASSERT_NE(virtualOnly, zefra::kNoAddress) << "the fixture has a section without file bytes";
    ASSERT_EQ(mapping->Ea2Off(virtualOnly), zefra::kNoAddress);

    guitest::ModalAnswerer answerer(wxID_OK);
    EXPECT_FALSE(m_panel->InteractiveSetType(virtualOnly));
    ASSERT_EQ(answerer.GetDialogCount(), 1);
    ASSERT_EQ(answerer.GetMessages().size(), 1u);
    EXPECT_EQ(answerer.GetMessages()[0].title, "Error");
    EXPECT_EQ(answerer.GetMessages()[0].text, "Could not type non-physical memory");
    EXPECT_EQ(HistorySize(), 0u);
    EXPECT_EQ(m_analysis->GetOrCreate<zefra::UserTypes>()->size(), 0u);
}

// ---------------------------------------------------------------------------
// Highlights

// A new highlight opens empty on DEBUG; edited from inside its range it
// opens on its values and is applied over the caller's range; a size the
// engine refuses is reported; cancelling changes nothing; undone, the first
// one comes back whole.
TEST_F(AnnotateTest, HighlightsAreSetEditedOverTheCallersRangeRefusedAndUndone)
{
    const zefra::Address start = SymbolAddress(L"main");
    UserInput input;
    auto fill = [&](UserHighlightDialog* dialog, const char* title, int downs, const char* comment) {
        Retype(input, dialog->GetTitleField(), title);
        ASSERT_TRUE(input.Focus(dialog->GetCategoryChoice()));
        for (int i = 0; i < downs; ++i)
            input.Key(WXK_DOWN);
        Retype(input, dialog->GetEditor(), comment);
        ClickOk(input, dialog);
    };

    {
        guitest::WhenModal act([&](wxDialog* dialog) {
            auto* highlight = dynamic_cast<UserHighlightDialog*>(dialog);
            ASSERT_NE(highlight, nullptr);
            EXPECT_EQ(highlight->GetTitle(), "");
            EXPECT_EQ(highlight->GetComment(), "");
            EXPECT_EQ(highlight->GetCategoryChoice()->GetStringSelection(), "DEBUG");
            fill(highlight, "key schedule", 2, "16 round keys"); // DEBUG -> DATA
        });
        m_panel->InteractiveSetHighlight(start, 0x20);
        WaitForRuns();
    }
    const auto first = At<zefra::UserHighlights>(start);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->GetStart(), start);
    EXPECT_EQ(first->GetSize(), 0x20u);
    EXPECT_EQ(first->GetName(), L"key schedule");
    EXPECT_EQ(first->GetText(), L"16 round keys");
    EXPECT_EQ(first->GetNoteCategory(), zefra::NoteCategory::DATA);

    {
        guitest::WhenModal act([&](wxDialog* dialog) {
            auto* highlight = dynamic_cast<UserHighlightDialog*>(dialog);
            ASSERT_NE(highlight, nullptr);
            EXPECT_EQ(highlight->GetTitle(), "key schedule");
            EXPECT_EQ(highlight->GetComment(), "16 round keys");
            EXPECT_EQ(highlight->GetCategoryChoice()->GetStringSelection(), "DATA");
            fill(highlight, "round 3", 1, "third key"); // DATA -> MATCH
        });
        m_panel->InteractiveSetHighlight(start + 8, 4);
        WaitForRuns();
    }
    const auto inner = At<zefra::UserHighlights>(start + 8);
    ASSERT_TRUE(inner);
    EXPECT_EQ(inner->GetStart(), start + 8);
    EXPECT_EQ(inner->GetSize(), 4u);
    EXPECT_EQ(inner->GetName(), L"round 3");
    EXPECT_EQ(inner->GetNoteCategory(), zefra::NoteCategory::MATCH);

    // Cancelled, and refused (an empty range): nothing changes.
    const std::size_t history = HistorySize();
    {
        guitest::WhenModal act([&](wxDialog*) { input.Key(WXK_ESCAPE); });
        m_panel->InteractiveSetHighlight(start, 0x20);
        EXPECT_TRUE(act.GetMessages().empty());
    }
    {
        guitest::WhenModal act([&](wxDialog* dialog) {
            fill(dynamic_cast<UserHighlightDialog*>(dialog), "empty", 0, "");
        });
        m_panel->InteractiveSetHighlight(start + 0x40, 0);
        ASSERT_EQ(act.GetMessages().size(), 1u);
        EXPECT_TRUE(act.GetMessages()[0].Contains("highlight")) << act.GetMessages()[0];
    }
    EXPECT_EQ(HistorySize(), history);
    EXPECT_FALSE(At<zefra::UserHighlights>(start + 0x40));

    m_panel->StepHistory(ViewHost::HistoryStep::Undo);
    WaitForRuns();
    const auto back = At<zefra::UserHighlights>(start + 8);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->GetStart(), start);
    EXPECT_EQ(back->GetName(), L"key schedule");
}

// ---------------------------------------------------------------------------
// Undo history

class UndoHistoryTest : public AnnotateTest
{
protected:
    // Rows as shown: applied tick, address, size, description.
    struct Row
    {
        bool applied;
        wxString address, size, description;
    };
    static std::vector<Row> Rows(UndoDialog* dialog)
    {
        std::vector<Row> rows;
        wxDataViewListCtrl* list = dialog->GetList();
        for (unsigned i = 0; i < unsigned(list->GetItemCount()); ++i)
            rows.push_back({list->GetToggleValue(i, 0), list->GetTextValue(i, 1), list->GetTextValue(i, 2),
                            list->GetTextValue(i, 3)});
        return rows;
    }
    static int SelectedRow(UndoDialog* dialog) { return dialog->GetList()->GetSelectedRow(); }

    zefra::SelectedRange Selection() const
    {
        const auto selected =
            std::dynamic_pointer_cast<zefra::Selected>(m_analysis->GetAnnotation(zefra::MakeTag("SEL")));
        return selected ? selected->GetLastSelection() : zefra::SelectedRange();
    }
};

// Three edits, the last one undone: two ticks, the second row selected, both
// buttons on. The undo button then takes back the rest one by one; with
// nothing applied there is no tick, no selected row and no undo. An edit
// without a place shows size "0".
TEST_F(UndoHistoryTest, RowsTicksAndButtonsFollowTheHistory)
{
    const zefra::Address main = SymbolAddress(L"main");
    ASSERT_EQ(m_panel->ApplyEdit(std::make_shared<zefra::UserLabelOperation>(main, L"one"), "refused"),
              ViewHost::EditResult::Done);
    ASSERT_EQ(m_panel->ApplyEdit(std::make_shared<zefra::UserHighlightOperation>(
                                     main, 0x1800, zefra::NoteCategory::DATA, L"two", L""),
                                 "refused"),
              ViewHost::EditResult::Done);
    ASSERT_EQ(m_panel->ApplyEdit(std::make_shared<zefra::UserAliasVariableOperation>(main, L"var_8", L"count"),
                                 "refused"),
              ViewHost::EditResult::Done);
    WaitForRuns();
    m_panel->StepHistory(ViewHost::HistoryStep::Undo);
    WaitForRuns();

    UserInput input;
    const wxString mainText = wxString(m_analysis->ppa(main, true, false));
    guitest::WhenModal act([&](wxDialog* shown) {
        auto* dialog = dynamic_cast<UndoDialog*>(shown);
        ASSERT_NE(dialog, nullptr);
        EXPECT_EQ(dialog->GetTitle(), "Undo history");
        const std::vector<Row> rows = Rows(dialog);
        ASSERT_EQ(rows.size(), 3u);
        EXPECT_TRUE(rows[0].applied);
        EXPECT_TRUE(rows[1].applied);
        EXPECT_FALSE(rows[2].applied);
        EXPECT_EQ(rows[0].address, mainText);
        EXPECT_EQ(rows[0].size, "1 B");
        EXPECT_EQ(rows[1].size, "6.0 KiB");
        EXPECT_EQ(rows[2].size, "0");
        EXPECT_EQ(rows[0].description, "Set label one");
        EXPECT_EQ(SelectedRow(dialog), 1);
        EXPECT_TRUE(dialog->GetUndoButton()->IsEnabled());
        EXPECT_TRUE(dialog->GetRedoButton()->IsEnabled());

        // Undo twice with the button: the place of each step is selected.
        guitest::ClickMiddle(input, dialog->GetUndoButton());
        EXPECT_EQ(Selection().GetStart(), main);
        EXPECT_EQ(Selection().GetEnd(), main + 0x1800);
        ASSERT_TRUE(guitest::WaitFor([&] { return !Rows(dialog)[1].applied; }));
        EXPECT_EQ(SelectedRow(dialog), 0);
        guitest::ClickMiddle(input, dialog->GetUndoButton());
        ASSERT_TRUE(guitest::WaitFor([&] { return !Rows(dialog)[0].applied; }));
        for (const Row& row : Rows(dialog))
            EXPECT_FALSE(row.applied);
        EXPECT_EQ(SelectedRow(dialog), wxNOT_FOUND);
        EXPECT_FALSE(dialog->GetUndoButton()->IsEnabled());
        EXPECT_TRUE(dialog->GetRedoButton()->IsEnabled());

        // Redo once: the label is back, its row ticked and selected.
        guitest::ClickMiddle(input, dialog->GetRedoButton());
        ASSERT_TRUE(guitest::WaitFor([&] { return Rows(dialog)[0].applied; }));
        EXPECT_EQ(SelectedRow(dialog), 0);
        input.Key(WXK_ESCAPE); // closes like OK: nothing rolls back
    });
    m_panel->ShowUndoHistory();
    ASSERT_EQ(act.GetTitles().size(), 1u);
    WaitForRuns();
    ASSERT_TRUE(At<zefra::UserLabels>(main));
    EXPECT_FALSE(At<zefra::UserHighlights>(main));
    EXPECT_EQ(m_analysis->GetUndoRedoManager().GetAppliedCount(), 1u);
}

// Activating a row that is not applied selects its place and shows it,
// recording the move, without redoing it.
TEST_F(UndoHistoryTest, ActivatingARowShowsItsPlaceWithoutRedoingIt)
{
    const zefra::Address main = SymbolAddress(L"main");
    // A place in the read-only data, which the automatic view shows as it is.
    zefra::Address far = zefra::kNoAddress;
    for (const zefra::Region& region : m_analysis->GetMapping()->GetRegions())
        if (region.GetName() == L".rodata")
            far = region.GetStart() + 4;
    ASSERT_NE(far, zefra::kNoAddress);
    ASSERT_EQ(m_panel->ApplyEdit(std::make_shared<zefra::UserCommentOperation>(far, L"later"), "refused"),
              ViewHost::EditResult::Done);
    WaitForRuns();
    m_panel->StepHistory(ViewHost::HistoryStep::Undo);
    WaitForRuns();
    m_panel->ViewAs(main, VIEW_HEXA, true, false);
    const std::size_t historyIndex = m_panel->GetHistoryIndex();

    UserInput input;
    guitest::WhenModal act([&](wxDialog* shown) {
        auto* dialog = dynamic_cast<UndoDialog*>(shown);
        ASSERT_NE(dialog, nullptr);
        ASSERT_EQ(Rows(dialog).size(), 1u);
        EXPECT_EQ(SelectedRow(dialog), wxNOT_FOUND);
        // Double-click on the row.
        wxDataViewListCtrl* list = dialog->GetList();
        const wxRect rect = list->GetItemRect(list->RowToItem(0), list->GetColumn(3));
        ASSERT_FALSE(rect.IsEmpty());
        wxWindow* main = list->GetMainWindow();
        input.DoubleClick(main, rect.GetPosition() + wxPoint(rect.width / 2, rect.height / 2));
        guitest::Flush();
        EXPECT_FALSE(Rows(dialog)[0].applied);
        ClickOk(input, dialog);
    });
    m_panel->ShowUndoHistory();
    EXPECT_EQ(Selection().GetStart(), far);
    EXPECT_EQ(Selection().GetEnd(), far + 1);
    EXPECT_EQ(m_panel->GetCurrentOffset(), far);
    EXPECT_GT(m_panel->GetHistoryIndex(), historyIndex) << "the move is recorded";
    EXPECT_FALSE(At<zefra::UserComments>(far)) << "not redone";
    EXPECT_EQ(m_analysis->GetUndoRedoManager().GetAppliedCount(), 0u);
}

// An empty history: no rows, both buttons off, no selection.
TEST_F(UndoHistoryTest, AnEmptyHistoryOffersNothing)
{
    guitest::WhenModal act([&](wxDialog* shown) {
        auto* dialog = dynamic_cast<UndoDialog*>(shown);
        ASSERT_NE(dialog, nullptr);
        EXPECT_EQ(dialog->GetList()->GetItemCount(), 0);
        EXPECT_FALSE(dialog->GetUndoButton()->IsEnabled());
        EXPECT_FALSE(dialog->GetRedoButton()->IsEnabled());
        EXPECT_EQ(SelectedRow(dialog), wxNOT_FOUND);
    });
    m_panel->ShowUndoHistory();
    EXPECT_EQ(act.GetTitles(), std::vector<wxString>{"Undo history"});
}

// An undo of a byte edit asked while a run reads the file waits for the run:
// the rows keep showing the edit applied until it is undone, then follow.
TEST_F(UndoHistoryTest, AStepThatWaitsForTheRunShowsOnceMade)
{
    constexpr std::uint64_t offset = 0x40;
    const std::uint8_t before = *m_analysis->GetFile()->Read(offset, 1);
    ASSERT_EQ(m_panel->ApplyEdit(std::make_shared<zefra::FileWriteOperation>(
                                     offset, std::vector<std::uint8_t>{std::uint8_t(before ^ 0xFF)}),
                                 "refused"),
              ViewHost::EditResult::Done);
    WaitForRuns();
    ASSERT_NE(*m_analysis->GetFile()->Read(offset, 1), before);

    UserInput input;
    HeldRun run(m_analysis);
    guitest::WhenModal act([&](wxDialog* shown) {
        auto* dialog = dynamic_cast<UndoDialog*>(shown);
        ASSERT_NE(dialog, nullptr);
        ASSERT_EQ(Rows(dialog).size(), 1u);
        EXPECT_TRUE(Rows(dialog)[0].applied);
        guitest::ClickMiddle(input, dialog->GetUndoButton());
        EXPECT_EQ(m_panel->GetWaitingEdits(), 1u);
        EXPECT_TRUE(Rows(dialog)[0].applied) << "not undone while the run reads the file";
        EXPECT_NE(*m_analysis->GetFile()->Read(offset, 1), before);

        run.Release();
        EXPECT_TRUE(guitest::WaitFor([&] { return !Rows(dialog)[0].applied; }));
        EXPECT_EQ(*m_analysis->GetFile()->Read(offset, 1), before);
        EXPECT_FALSE(dialog->GetUndoButton()->IsEnabled());
        EXPECT_TRUE(dialog->GetRedoButton()->IsEnabled());
        input.Key(WXK_ESCAPE);
    });
    m_panel->ShowUndoHistory();
    EXPECT_EQ(act.GetTitles().size(), 1u);
}

} // namespace

} // namespace annotate_test
