// The commands that change the file's bytes or the selection's extent, as a
// right-click menu reports them (the handler reads the menu's client data)
// with their dialogs answered by real key presses and clicks: fills of
// ranges, strings and functions and of all the others, one Undo for each
// command, nothing written while a run reads the file; shifting, removing
// and inserting bytes with their refusals; resizing the selection; typing
// in place from any view.
#include "engine/core/analysis.h"
#include "engine/core/environment.h"
#include "engine/core/file.h"
#include "engine/core/filetype.h"
#include "engine/core/mapping.h"
#include "engine/core/selection.h"
#include "engine/core/undo.h"
#include "engine/data/components.h"
#include "gui/dialogs/bytecountdialogs.h"
#include "gui/markup/bmleditor.h"
#include "gui/toolkit/entryctrls.h"
#include "gui/toolkit/wraptext.h"
#include "gui/views/asmview.h"
#include "gui/views/hexview.h"
#include "gui/views/view.h"
#include "gui/workspace/clientdata.h"
#include "gui/workspace/projectpanel.h"
#include "tests/support/buildpaths.h"
#include "tests/support/dialoginput.h"
#include "tests/support/guitest.h"
#include "tests/support/heldrun.h"
#include "tests/support/menucommand.h"
#include "tests/support/runwatcher.h"
#include "tests/support/statuslog.h"
#include "tests/support/testapp.h"
#include "tests/support/userinput.h"

#include <gtest/gtest.h>
#include <wx/frame.h>
#include <wx/menu.h>
#include <wx/sizer.h>
#include <wx/textctrl.h>

#include <algorithm>
#include <filesystem>

namespace byteedits_test {

namespace {

namespace fs = std::filesystem;
using guitest::ClickOk;
using guitest::Retype;
using guitest::UserInput;

constexpr int kStrings = 10;
constexpr std::uint64_t kBlock = 32;

// Ten strings "string number N!" (16 characters) each followed by 16 bytes
// of 0x01, which no string scan takes for text.
std::vector<std::uint8_t> StringsFile()
{
    std::vector<std::uint8_t> bytes;
    for (int i = 0; i < kStrings; ++i) {
        const std::string text = "string number " + std::to_string(i) + "!";
        bytes.insert(bytes.end(), text.begin(), text.end());
        bytes.resize((i + 1) * kBlock, 0x01);
    }
    return bytes;
}

bool Logged(const StatusLog& log, const wxString& text)
{
    return std::find(log.messages.begin(), log.messages.end(), text) != log.messages.end();
}

class ByteEditTest : public testing::Test
{
protected:
    static void SetUpTestSuite() { GetTestApp().EnsureMainWindow(); }

    void Open(std::shared_ptr<zefra::File> file, int architecture = 0)
    {
        m_frame = new wxFrame(nullptr, wxID_ANY, "byte edits", wxDefaultPosition, wxSize(800, 600));
        m_frame->SetSizer(new wxBoxSizer(wxHORIZONTAL));
        m_frame->Show();
        m_analysis = GetTestApp().GetAnalysisEnvironment()->NewAnalysis(std::move(file));
        ASSERT_NE(m_analysis, nullptr);
        if (architecture)
            m_analysis->SetOptionInt("architecture_force", architecture, true);
        m_analysis->Run();
        m_panel = new ProjectPanel(&GetTestApp(), m_analysis, m_frame, nullptr, wxDefaultSize, false);
        m_frame->GetSizer()->Add(m_panel, 1, wxEXPAND);
        m_frame->Layout();
        guitest::Flush();
    }

    void OpenStrings(int architecture = 0)
    {
        Open(std::make_shared<zefra::FileBuffer>(StringsFile(), L"strings.bin", L""), architecture);
    }

    void TearDown() override
    {
        WaitForRuns();
        if (m_frame)
            m_frame->Destroy();
        guitest::Flush();
    }

    void WaitForRuns()
    {
        if (!m_analysis)
            return;
        for (int i = 0; i < 2; ++i) {
            guitest::WaitFor([&] { return !m_analysis->IsRunning() && m_panel->GetWaitingEdits() == 0; },
                             std::chrono::seconds(60));
            guitest::Flush();
        }
    }

    // The handler run as the menu holding `data` reports it.
    void Invoke(void (ProjectPanel::*handler)(wxCommandEvent&), wxClientData* data)
    {
        guitest::InvokeMenuCommand(*m_panel, handler, data);
    }

    std::vector<std::uint8_t> Bytes(std::uint64_t offset, std::uint64_t count) const
    {
        return m_analysis->GetFile()->ReadCopyVector(offset, count);
    }
    std::vector<std::uint8_t> All() const { return Bytes(0, m_analysis->GetFile()->GetSize()); }
    std::size_t History() const { return m_analysis->GetUndoRedoManager().GetAppliedCount(); }
    zefra::SelectedRange Selection() const
    {
        return m_analysis->GetOrCreate<zefra::Selected>()->GetLastSelection();
    }

    std::vector<std::shared_ptr<const zefra::String>> StringHandles(std::initializer_list<int> which) const
    {
        const auto strings = m_analysis->GetOrCreate<zefra::Strings>();
        std::vector<std::shared_ptr<const zefra::String>> out;
        for (int i : which) {
            auto it = strings->find(std::uint64_t(i) * kBlock);
            const auto* string = it.AtEnd() ? nullptr : dynamic_cast<const zefra::String*>(it.Get());
            EXPECT_TRUE(string && string->GetStart() == std::uint64_t(i) * kBlock) << i;
            if (string)
                out.emplace_back(strings, string);
        }
        return out;
    }

    // Undoes the last edit and waits for the run it starts (which begins
    // after the undo returns) to end.
    void Undo()
    {
        RunWatcher runs(m_panel->GetAnalysisId());
        m_panel->StepHistory(ViewHost::HistoryStep::Undo);
        guitest::WaitFor([&] { return runs.finished > 0; }, std::chrono::seconds(60));
        WaitForRuns();
    }

    wxFrame* m_frame = nullptr;
    std::shared_ptr<zefra::Analysis> m_analysis;
    ProjectPanel* m_panel = nullptr;
};

} // namespace

// ---------------------------------------------------------------------------
// Fills

// A pattern longer than one byte repeats from each range's own first byte
// and ends partial; the ranges are one undo step; an empty pattern or list
// writes nothing.
TEST_F(ByteEditTest, FillRepeatsThePatternFromEachRangesFirstByte)
{
    OpenStrings();
    const auto before = All();
    m_panel->FillRanges({{3, 10}, {40, 42}}, {0xA, 0xB, 0xC});
    WaitForRuns();
    EXPECT_EQ(Bytes(3, 7), (std::vector<std::uint8_t>{0xA, 0xB, 0xC, 0xA, 0xB, 0xC, 0xA}));
    EXPECT_EQ(Bytes(40, 2), (std::vector<std::uint8_t>{0xA, 0xB}));
    EXPECT_EQ(Bytes(2, 1), std::vector<std::uint8_t>{before[2]});
    EXPECT_EQ(Bytes(10, 1), std::vector<std::uint8_t>{before[10]});
    EXPECT_EQ(History(), 1u);
    Undo();
    EXPECT_EQ(All(), before);

    m_panel->FillRanges({{3, 10}}, {});
    m_panel->FillRanges({}, {0});
    WaitForRuns();
    EXPECT_EQ(All(), before);
    EXPECT_EQ(m_analysis->GetUndoRedoManager().GetOperations().size(), 1u) << "no new step";
}

// Overlapping and touching ranges, in any order, give the bytes of writing
// them one after the other (the later range wins where they overlap, each
// repeating the pattern from its own first byte); Undo gives back every old
// byte and Redo the same fill again.
TEST_F(ByteEditTest, OverlappingFillRangesAreWrittenAsIfInTurnAndUndoneExactly)
{
    OpenStrings();
    const auto before = All();
    const std::vector<ProjectPanel::FileRange> ranges = {{8, 14}, {3, 10}, {14, 20}, {5, 7}, {40, 42}, {41, 41}, {60, 64}};
    const std::vector<std::uint8_t> pattern = {0xA, 0xB, 0xC};
    auto expected = before;
    for (const auto& [first, end] : ranges)
        for (std::uint64_t i = first; i < end; ++i)
            expected[i] = pattern[(i - first) % pattern.size()];

    m_panel->FillRanges(ranges, pattern);
    WaitForRuns();
    EXPECT_EQ(All(), expected);
    EXPECT_EQ(History(), 1u);
    Undo();
    EXPECT_EQ(All(), before);
    m_panel->StepHistory(ViewHost::HistoryStep::Redo);
    WaitForRuns();
    EXPECT_EQ(All(), expected);
    Undo();
    EXPECT_EQ(All(), before);
}

// "Zero out" of two listed strings, of a range and of an element: each is
// one undo step, and one Undo restores every byte of it.
TEST_F(ByteEditTest, ZeroOutIsOneUndoStepPerCommand)
{
    OpenStrings();
    const auto before = All();
    Invoke(&ProjectPanel::OnContextZeroOut, new MultiStringsClientData(StringHandles({2, 5})));
    WaitForRuns();
    EXPECT_EQ(Bytes(2 * kBlock, 16), std::vector<std::uint8_t>(16, 0));
    EXPECT_EQ(Bytes(5 * kBlock, 16), std::vector<std::uint8_t>(16, 0));
    EXPECT_EQ(Bytes(2 * kBlock + 16, 1), std::vector<std::uint8_t>{0x01}) << "only the strings";
    EXPECT_EQ(Bytes(3 * kBlock, 16), std::vector<std::uint8_t>(before.begin() + 3 * kBlock, before.begin() + 3 * kBlock + 16));
    EXPECT_EQ(History(), 1u);
    Undo();
    EXPECT_EQ(All(), before);

    Invoke(&ProjectPanel::OnContextZeroOut, new RangeClientData(7, 20));
    WaitForRuns();
    EXPECT_EQ(Bytes(7, 20), std::vector<std::uint8_t>(20, 0));
    EXPECT_EQ(Bytes(27, 1), std::vector<std::uint8_t>{before[27]});
    Undo();
    EXPECT_EQ(All(), before);

    // A client data of another class does nothing.
    Invoke(&ProjectPanel::OnContextZeroOut, new AddressClientData(7));
    Invoke(&ProjectPanel::OnContextZeroOut, nullptr);
    WaitForRuns();
    EXPECT_EQ(All(), before);
    EXPECT_EQ(History(), 0u);
}

// With 2 of the 10 strings listed, "Zero out all but these strings" zeroes
// the other 8 and nothing else, in one step. An element whose first byte
// lies in a kept range is spared even when it reaches beyond it.
TEST_F(ByteEditTest, ZeroOutAllButTheseStringsSparesTheListedOnes)
{
    OpenStrings();
    const auto before = All();
    // Every string zeroed but the spared ones; the bytes between them kept.
    const auto expectSpared = [&](int a, int b) {
        for (int i = 0; i < kStrings; ++i) {
            SCOPED_TRACE(i);
            const auto text = Bytes(i * kBlock, 16);
            if (i == a || i == b)
                EXPECT_EQ(text, std::vector<std::uint8_t>(before.begin() + i * kBlock, before.begin() + i * kBlock + 16));
            else
                EXPECT_EQ(text, std::vector<std::uint8_t>(16, 0));
            EXPECT_EQ(Bytes(i * kBlock + 16, 16), std::vector<std::uint8_t>(16, 0x01));
        }
    };
    Invoke(&ProjectPanel::OnContextZeroOutAllBut, new MultiStringsClientData(StringHandles({1, 6})));
    WaitForRuns();
    expectSpared(1, 6);
    EXPECT_EQ(History(), 1u);
    Undo();
    EXPECT_EQ(All(), before);

    // Kept ranges that overlap and touch: [40, 50) and [45, 65) hold the
    // first byte of string 2, [150, 155) and [155, 161) that of string 5.
    m_panel->FillAllBut({{45, 65}, {40, 50}, {155, 161}, {150, 155}}, {0}, m_analysis->GetOrCreate<zefra::Strings>());
    WaitForRuns();
    expectSpared(2, 5);
    Undo();
    EXPECT_EQ(All(), before);

    // Kept: one byte, the first of string 3; string 3 is spared whole.
    m_panel->FillAllBut({{3 * kBlock, 3 * kBlock + 1}}, {0}, m_analysis->GetOrCreate<zefra::Strings>());
    WaitForRuns();
    EXPECT_EQ(Bytes(3 * kBlock, 16), std::vector<std::uint8_t>(before.begin() + 3 * kBlock, before.begin() + 3 * kBlock + 16));
    EXPECT_EQ(Bytes(4 * kBlock, 16), std::vector<std::uint8_t>(16, 0));
    Undo();

    // "all but this": the element's own annotation, the element kept.
    const auto strings = StringHandles({8});
    Invoke(&ProjectPanel::OnContextZeroOutAllBut,
           new NoteClientData(m_analysis->GetOrCreate<zefra::Strings>(), strings[0].get(), 8 * kBlock, 16));
    WaitForRuns();
    EXPECT_EQ(Bytes(8 * kBlock, 16), std::vector<std::uint8_t>(before.begin() + 8 * kBlock, before.begin() + 8 * kBlock + 16));
    EXPECT_EQ(Bytes(9 * kBlock, 16), std::vector<std::uint8_t>(16, 0));
    EXPECT_EQ(History(), 1u);
}

// "Fill with nop" writes the architecture's no-operation instruction; a
// file without code has none and nothing is written.
TEST_F(ByteEditTest, FillWithNopUsesTheCodesNoOperation)
{
    OpenStrings();
    const auto before = All();
    Invoke(&ProjectPanel::OnContextFillNop, new RangeClientData(0, 8));
    Invoke(&ProjectPanel::OnContextFillNopAllBut,
           new NoteClientData(m_analysis->GetOrCreate<zefra::Strings>(), StringHandles({0})[0].get(), 0, 16));
    WaitForRuns();
    EXPECT_EQ(All(), before);
    EXPECT_EQ(History(), 0u);
    m_frame->Destroy();
    guitest::Flush();

    OpenStrings(zefra::ARCH_X86);
    Invoke(&ProjectPanel::OnContextFillNop, new RangeClientData(0, 8));
    WaitForRuns();
    EXPECT_EQ(Bytes(0, 8), std::vector<std::uint8_t>(8, 0x90));
    EXPECT_EQ(History(), 1u);
}

// A fill chosen while a run reads the file waits for its end: nothing is
// written meanwhile, the window goes on, and the fill lands afterwards.
TEST_F(ByteEditTest, AFillWaitsForTheRunThatReadsTheFile)
{
    OpenStrings();
    const auto before = All();
    {
        HeldRun held(m_analysis);
        Invoke(&ProjectPanel::OnContextZeroOut, new RangeClientData(0, 16));
        guitest::Flush();
        EXPECT_EQ(All(), before);
        EXPECT_EQ(m_panel->GetWaitingEdits(), 1u);
    }
    EXPECT_TRUE(guitest::WaitFor([&] { return Bytes(0, 16) == std::vector<std::uint8_t>(16, 0); },
                                 std::chrono::seconds(30)));
    WaitForRuns();
    EXPECT_EQ(History(), 1u);
}

// ---------------------------------------------------------------------------
// Selection: resize, shift, remove

TEST_F(ByteEditTest, ResizingTheSelectionStopsAtTheEndOfTheFile)
{
    OpenStrings();
    UserInput input;
    const std::uint64_t size = m_analysis->GetFile()->GetSize();
    struct Step {
        const char* typed; // null: Escape
        std::uint64_t end;
        bool refused;
    };
    const Step steps[] = {
        {"10", 0x14, false},      // hexadecimal, from the selection's start 4
        {"100000", size, false},  // beyond the file: its last byte
        {nullptr, size, false},   // cancelled: unchanged
        {"-8", size, true},       // a negative size is refused
        {"0", 4, false},          // empty
    };
    m_analysis->Select(zefra::SelectedRange(4, 8));
    for (const Step& step : steps) {
        SCOPED_TRACE(step.typed ? step.typed : "Escape");
        guitest::WhenModal act([&](wxDialog* dialog) {
            auto* integer = dynamic_cast<IntegerDialog*>(dialog);
            ASSERT_NE(integer, nullptr);
            EXPECT_EQ(integer->GetPrompt()->GetLabel(), "Enter new selection size:");
            if (!step.typed) {
                input.Key(WXK_ESCAPE);
                return;
            }
            Retype(input, integer->GetIntegerCtrl()->GetTextCtrl(), step.typed);
            ClickOk(input, dialog);
        });
        Invoke(&ProjectPanel::OnContextResizeSelection, nullptr);
        EXPECT_EQ(act.GetTitles().size(), 1u);
        EXPECT_EQ(act.GetMessages().size(), step.refused ? 1u : 0u);
        EXPECT_EQ(Selection().GetStart(), 4u);
        EXPECT_EQ(Selection().GetEnd(), step.end);
    }
}

TEST_F(ByteEditTest, ShiftingTheSelectionMovesItsBytesOrNothingWhenCancelled)
{
    OpenStrings();
    UserInput input;
    StatusLog log;
    const auto before = All();
    m_analysis->Select(zefra::SelectedRange(2 * kBlock, 2 * kBlock + 16));
    {
        guitest::WhenModal act([&](wxDialog*) { input.Key(WXK_ESCAPE); });
        Invoke(&ProjectPanel::OnContextMoveSelection, nullptr);
        EXPECT_EQ(act.GetTitles().size(), 1u);
    }
    WaitForRuns();
    EXPECT_EQ(All(), before);
    EXPECT_TRUE(log.messages.empty());

    {
        guitest::WhenModal act([&](wxDialog* dialog) {
            auto* move = dynamic_cast<MoveDialog*>(dialog);
            ASSERT_NE(move, nullptr);
            guitest::ChooseRadio(input, move->GetChoiceBox(), MoveDialog::MoveToTop);
            ClickOk(input, dialog);
        });
        Invoke(&ProjectPanel::OnContextMoveSelection, nullptr);
    }
    WaitForRuns();
    EXPECT_EQ(Bytes(0, 16), std::vector<std::uint8_t>(before.begin() + 2 * kBlock, before.begin() + 2 * kBlock + 16));
    EXPECT_TRUE(Logged(log, "16 bytes shifted successfully"));
    EXPECT_EQ(History(), 1u);
    Undo();
    EXPECT_EQ(All(), before);
}

TEST_F(ByteEditTest, RemovingBytesIsRefusedForTheWholeFileAndDuringARun)
{
    OpenStrings();
    StatusLog log;
    const auto before = All();
    const std::uint64_t size = before.size();
    {
        guitest::WhenModal act([](wxDialog*) {});
        m_analysis->Select(zefra::SelectedRange(0, size));
        Invoke(&ProjectPanel::OnContextDeleteSelection, nullptr);
        {
            HeldRun held(m_analysis);
            m_analysis->Select(zefra::SelectedRange(4, 8));
            Invoke(&ProjectPanel::OnContextDeleteSelection, nullptr);
        }
        EXPECT_EQ(act.GetMessages(),
                  (std::vector<wxString>{"Cannot delete whole file", "Please wait for analysis to finish"}));
    }
    WaitForRuns();
    EXPECT_EQ(All(), before);
    EXPECT_EQ(History(), 0u);

    m_analysis->Select(zefra::SelectedRange(4, 8));
    Invoke(&ProjectPanel::OnContextDeleteSelection, nullptr);
    WaitForRuns();
    EXPECT_EQ(m_analysis->GetFile()->GetSize(), size - 4);
    EXPECT_EQ(Bytes(4, 4), std::vector<std::uint8_t>(before.begin() + 8, before.begin() + 12));
    EXPECT_TRUE(Selection().IsEmpty());
    EXPECT_TRUE(Logged(log, "4 bytes deleted successfully"));
    Undo();
    EXPECT_EQ(All(), before);
}

// ---------------------------------------------------------------------------
// Insert and edit at an address

TEST_F(ByteEditTest, InsertingBytesSelectsExactlyTheInsertedOnes)
{
    OpenStrings();
    UserInput input;
    StatusLog log;
    const auto before = All();
    struct Step {
        const char* typed;  // null: OK on the 16 offered; "": Escape
        std::uint64_t added;
        std::size_t messages;
    };
    const Step steps[] = {{"", 0, 0}, {"0", 0, 0}, {"-4", 0, 1}, {nullptr, 16, 0}};
    for (const Step& step : steps) {
        SCOPED_TRACE(step.typed ? step.typed : "16");
        guitest::WhenModal act([&](wxDialog* dialog) {
            auto* integer = dynamic_cast<IntegerDialog*>(dialog);
            ASSERT_NE(integer, nullptr);
            EXPECT_EQ(integer->GetPrompt()->GetLabel(), "How many bytes to insert?");
            EXPECT_EQ(integer->GetValue(), 16);
            if (step.typed && !*step.typed) {
                input.Key(WXK_ESCAPE);
                return;
            }
            if (step.typed)
                Retype(input, integer->GetIntegerCtrl()->GetTextCtrl(), step.typed);
            ClickOk(input, dialog);
        });
        Invoke(&ProjectPanel::OnContextInsert, new AddressClientData(2 * kBlock));
        WaitForRuns();
        EXPECT_EQ(act.GetMessages().size(), step.messages);
        EXPECT_EQ(m_analysis->GetFile()->GetSize(), before.size() + step.added);
    }
    EXPECT_EQ(Selection().GetStart(), 2 * kBlock);
    EXPECT_EQ(Selection().GetEnd(), 2 * kBlock + 16);
    EXPECT_EQ(Bytes(2 * kBlock, 16), std::vector<std::uint8_t>(16, 0));
    EXPECT_EQ(Bytes(2 * kBlock + 16, 16), std::vector<std::uint8_t>(before.begin() + 2 * kBlock, before.begin() + 2 * kBlock + 16));
    EXPECT_TRUE(Logged(log, "16 bytes inserted successfully"));
    EXPECT_EQ(History(), 1u);
    Undo();
    EXPECT_EQ(All(), before);

    // No file byte at the address; a run going on.
    guitest::WhenModal act([](wxDialog*) {});
    Invoke(&ProjectPanel::OnContextInsert, new AddressClientData(0x100000));
    {
        HeldRun held(m_analysis);
        Invoke(&ProjectPanel::OnContextInsert, new AddressClientData(8));
    }
    EXPECT_EQ(act.GetMessages(),
              (std::vector<wxString>{"Address is not a physical offset", "Please wait for analysis to finish"}));
    EXPECT_TRUE(act.GetTitles().empty()) << "no count asked";
}

// "Edit bytes at": from a view without bytes the last data view comes to
// the front and types at the address; the disassembly view keeps the
// front and types there itself. An address without file bytes says so.
TEST_F(ByteEditTest, EditBytesAtStartsTypingInTheRightView)
{
    Open(std::make_shared<zefra::CFile>((fs::path(buildpaths::FixtureDir()) / "sample-native.elf").string()));
    StatusLog log;
    m_panel->CreateViews({VIEW_SUMMARY, VIEW_HEXA, VIEW_DISASSEMBLY});
    const zefra::Address entry = m_analysis->GetEntryPoint();
    ASSERT_NE(entry, zefra::kNoAddress);

    m_panel->SwitchView(VIEW_SUMMARY, true, true);
    guitest::Flush();
    Invoke(&ProjectPanel::OnContextEdit, new AddressClientData(entry + 3));
    guitest::Flush();
    EXPECT_EQ(m_panel->GetCurrentViewId(), VIEW_HEXA);
    auto* hex = dynamic_cast<HexView*>(m_panel->GetView(VIEW_HEXA));
    ASSERT_NE(hex, nullptr);
    EXPECT_TRUE(hex->GetBytes()->IsEditing());
    EXPECT_EQ(hex->GetBytes()->GetSelection().First(), std::int64_t(2 * (entry + 3)));
    EXPECT_EQ(Selection().GetStart(), entry + 3);
    EXPECT_EQ(Selection().GetSize(), 1u);

    m_panel->SwitchView(VIEW_DISASSEMBLY, true, true);
    guitest::Flush();
    Invoke(&ProjectPanel::OnContextEdit, new AddressClientData(entry));
    guitest::Flush();
    EXPECT_EQ(m_panel->GetCurrentViewId(), VIEW_DISASSEMBLY);
    auto* listing = dynamic_cast<AsmView*>(m_panel->GetView(VIEW_DISASSEMBLY));
    ASSERT_NE(listing, nullptr);
    EXPECT_TRUE(listing->GetListing()->IsEditing());
    EXPECT_EQ(listing->GetListing()->GetSelection().First(), std::int64_t(2 * entry));

    // The mapping's end has no file bytes behind it.
    Invoke(&ProjectPanel::OnContextEdit, new AddressClientData(m_analysis->GetMapping()->GetEnd() + 16));
    EXPECT_TRUE(Logged(log, "Not a physical address"));
}

} // namespace byteedits_test
