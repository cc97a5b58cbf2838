// Undo history and edit operations: undo then redo of any sequence gives back
// the same bytes and annotations.
#include "engine/core/writeruns.h"
#include "engine/zefra.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <sstream>

namespace undo_test {

using namespace zefra;

namespace {

// Builds an analysis over bytes held in memory. The path stays empty unless a test wants to see it
// carried along.
std::shared_ptr<Analysis> MakeAnalysis(std::vector<std::uint8_t> bytes, std::wstring path = L"")
{
    auto file = std::make_shared<FileBuffer>(std::move(bytes), L"sample.bin", std::move(path));
    return std::make_shared<Analysis>(file, nullptr);
}

// Each byte equals its offset modulo 256, so in the small files used here every byte is unique and
// a moved, lost or overwritten one shows up in a comparison.
std::vector<std::uint8_t> Counting(std::size_t n)
{
    std::vector<std::uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i)
        v[i] = static_cast<std::uint8_t>(i);
    return v;
}

// Asks the analysis for its file on every call. Inserting and deleting put a new file object in
// place, so a pointer kept from before such an edit would go on showing the old bytes.
std::vector<std::uint8_t> Bytes(Analysis& a)
{
    auto f = a.GetFile();
    return f->ReadCopyVector(0, f->GetSize());
}

// Everything an edit can change, as one comparable text.
std::string State(Analysis& a)
{
    std::ostringstream out;
    for (auto b : Bytes(a))
        out << int(b) << ',';
    out << '\n';
    // A component that is missing prints the same text as one that is empty. This matters after an
    // undo: the first label may create its component and undoing it may leave an empty one behind,
    // which has to compare equal to the state before.
    auto dumpMap = [&](const char* what, const auto& component) {
        out << what << ':';
        if (component)
            for (const auto& [addr, e] : component->GetElements())
                out << addr << '+' << e.GetSize() << '=' << ConvertToUtf8(e.GetName()) << ';';
        out << '\n';
    };
    dumpMap("labels", std::dynamic_pointer_cast<UserLabels>(a.GetAnnotation(UserLabels::tag)));
    dumpMap("types", std::dynamic_pointer_cast<UserTypes>(a.GetAnnotation(UserTypes::tag)));
    dumpMap("functions", std::dynamic_pointer_cast<UserFunctions>(a.GetAnnotation(UserFunctions::tag)));
    // Highlights carry a category and a note besides their name, which the shared lambda does not
    // print, so they are written out here; otherwise an undo that lost either would go unnoticed.
    if (auto h = std::dynamic_pointer_cast<UserHighlights>(a.GetAnnotation(UserHighlights::tag)))
        for (const auto& [addr, e] : h->GetElements())
            out << "hl " << addr << '+' << e.GetSize() << ' ' << e.GetCategory() << ' ' << ConvertToUtf8(e.GetName())
                << '/' << ConvertToUtf8(e.GetText()) << ';';
    out << '\n';
    if (auto c = std::dynamic_pointer_cast<UserComments>(a.GetAnnotation(UserComments::tag)))
        for (const auto& [addr, e] : c->GetElements())
            out << "comment " << addr << '=' << ConvertToUtf8(e.GetText()) << ';';
    out << '\n';
    // Aliases are nested, a set of old and new names for each function, so they need two loops.
    if (auto al = std::dynamic_pointer_cast<UserAliases>(a.GetAnnotation(UserAliases::tag)))
        for (const auto& [f, set] : al->GetAliases())
            for (const auto& [n, v] : set.GetNames())
                out << "alias " << f << ' ' << ConvertToUtf8(n) << '>' << ConvertToUtf8(v) << ';';
    return out.str();
}

// Makes a function record whose flags are 1 to take back a forced function and 0 to force one.
DebugFunction ForceRecord(bool unforce)
{
    DebugFunction f;
    f.flags = unforce ? 1 : 0;
    return f;
}

// The number of bytes is given apart from the runs so that a test can make the two disagree. The
// content is filler, as these writes are meant to be refused.
std::shared_ptr<UndoableOperation> RunsWrite(std::vector<FileWriteRunsOperation::Run> runs, std::size_t bytes)
{
    return std::make_shared<FileWriteRunsOperation>(std::move(runs), std::vector<std::uint8_t>(bytes, 0xEE));
}

using Step = std::function<void(Analysis&, UndoRedoManager&)>;

// Takes a function that makes the operation, not the operation itself, so nothing is built before
// the step runs. ASSERT_TRUE needs a function that returns void and on failure leaves only this
// lambda, not the test that called it.
Step Op(std::function<std::shared_ptr<UndoableOperation>()> make)
{
    return [make](Analysis&, UndoRedoManager& m) { ASSERT_TRUE(m.Do(make())); };
}

} // namespace

// A mixed sequence, with groups, undone step by step and redone step by step:
// each position shows exactly the state it had on the way forward.
TEST(UndoRedoManager, UndoThenRedoOfMixedSequenceRestoresEveryState)
{
    auto a = MakeAnalysis(Counting(64));
    auto& m = a->GetUndoRedoManager();

    // Later steps work on a file whose size has changed: 64 bytes, 69 after the insertion of 5,
    // and 62 after the deletion of 7. Keep the offsets within the size at that point when adding
    // or reordering steps, or the operation is refused.
    const std::vector<Step> steps = {
        Op([] { return std::make_shared<FileWriteOperation>(4, std::vector<std::uint8_t>{0xAA, 0xBB, 0xCC}); }),
        Op([] { return std::make_shared<UserLabelOperation>(8, L"start"); }),
        Op([] { return std::make_shared<UserLabelOperation>(8, L"renamed"); }),
        Op([] { return std::make_shared<UserCommentOperation>(8, L"line 1\nline 2"); }),
        Op([] { return std::make_shared<UserHighlightOperation>(10, 20, NoteCategory::DATA, L"table", L"x"); }),
        Op([] { return std::make_shared<UserHighlightOperation>(15, 2, NoteCategory::CODE, L"inner", L""); }),
        Op([] { return std::make_shared<FileMoveOperation>(0, 4, 10); }),
        [](Analysis&, UndoRedoManager& mm) {
            // The group closes when this guard goes out of scope at the end of the lambda. Its
            // three operations, two on bytes and one on an annotation, then count as a single
            // step.
            auto group = mm.Group();
            ASSERT_TRUE(mm.Do(std::make_shared<FileWriteOperation>(40, std::vector<std::uint8_t>{0, 0})));
            ASSERT_TRUE(mm.Do(std::make_shared<FileWriteOperation>(50, std::vector<std::uint8_t>{1, 1})));
            ASSERT_TRUE(mm.Do(std::make_shared<UserTypeOperation>(40, UserType("pe.IMAGE_DOS_HEADER", 4))));
        },
        Op([] { return std::make_shared<FileInsertOperation>(16, 5, true); }),
        Op([] { return std::make_shared<UserFunctionOperation>(20, 1, ForceRecord(false)); }),
        Op([] { return std::make_shared<UserAliasVariableOperation>(20, L"var_8", L"count"); }),
        Op([] { return std::make_shared<FileDeleteOperation>(2, 7, true); }),
        Op([] { return std::make_shared<UserHighlightOperation>(12, 4, NoteCategory::DATA, L"", L""); }),
        Op([] { return std::make_shared<UserCommentOperation>(8, L""); }),
        Op([] { return std::make_shared<UserFunctionOperation>(20, 1, ForceRecord(true)); }),
        Op([] { return std::make_shared<FileMoveOperation>(30, 6, -20); }),
        Op([] {
            // The runs hold 2 + 1 + 4 = 7 bytes, exactly the number supplied. The first ends at
            // offset 3, where the second begins: runs may touch but not overlap.
            return std::make_shared<FileWriteRunsOperation>(std::vector<FileWriteRunsOperation::Run>{{1, 2}, {3, 1}, {30, 4}},
                                                            std::vector<std::uint8_t>{9, 8, 7, 6, 5, 4, 3});
        }),
    };

    // Holds one state more than there are steps: states[i] is what step i found and states[i + 1]
    // what it left.
    std::vector<std::string> states{State(*a)};
    for (std::size_t i = 0; i < steps.size(); ++i) {
        steps[i](*a, m);
        states.push_back(State(*a));
        // A step without visible effect would make the undo check below pass without proving
        // anything. This also stops the test when a single operation was refused, since that
        // failure leaves only the step's own lambda.
        ASSERT_NE(states[i], states[i + 1]) << "step " << i << " changed nothing";
    }
    // The group of three adds one entry, so the 19 operations make 17 steps.
    ASSERT_EQ(m.GetOperations().size(), steps.size());
    ASSERT_EQ(m.GetAppliedCount(), steps.size());

    // The index is unsigned, so it is tested before it is lowered; a condition such as i >= 0
    // would always hold and the loop would run past zero.
    for (std::size_t i = steps.size(); i-- > 0;) {
        ASSERT_TRUE(m.Undo()) << "undo of step " << i;
        EXPECT_EQ(State(*a), states[i]) << "after undo of step " << i;
    }
    // With nothing left to undo the call returns false and there is no operation to offer. The
    // same holds for redo at the other end.
    EXPECT_FALSE(m.Undo());
    EXPECT_EQ(m.GetUndoeableOperation(), nullptr);
    for (std::size_t i = 0; i < steps.size(); ++i) {
        ASSERT_TRUE(m.Redo()) << "redo of step " << i;
        EXPECT_EQ(State(*a), states[i + 1]) << "after redo of step " << i;
    }
    EXPECT_FALSE(m.Redo());

    // Starts from the fully redone position, so this one call has to go back through all the
    // steps.
    ASSERT_TRUE(m.UndoAll());
    EXPECT_EQ(State(*a), states.front());
    EXPECT_EQ(m.GetAppliedCount(), 0u);
}

// A move changes no byte values and no file size: the bytes it passes over slide into the gap.
// Moving "cd" in "abcdefgh" forward by 2 lets "ef" slip in front of it and gives "abefcdgh";
// moving it back by 2 gives "cdabefgh". The last two cases carry one byte from end to end, the
// furthest a move can go in eight bytes.
TEST(UndoRedoManager, MoveRotatesTheBytesPassedOver)
{
    struct Case {
        std::uint64_t offset, size;
        std::int64_t amount;
        std::string expected;
    } cases[] = {
        {2, 2, 2, "abefcdgh"},
        {2, 2, -2, "cdabefgh"},
        {0, 1, 7, "bcdefgha"},
        {7, 1, -7, "habcdefg"},
    };
    for (const auto& c : cases) {
        auto a = MakeAnalysis({'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'});
        auto& m = a->GetUndoRedoManager();
        ASSERT_TRUE(m.Do(std::make_shared<FileMoveOperation>(c.offset, c.size, c.amount)));
        const auto bytes = Bytes(*a);
        EXPECT_EQ(std::string(bytes.begin(), bytes.end()), c.expected) << c.offset << " by " << c.amount;
        ASSERT_TRUE(m.Undo());
        const auto back = Bytes(*a);
        EXPECT_EQ(std::string(back.begin(), back.end()), "abcdefgh");
    }
}

// Half-byte writes take the other half from the byte as it is when they are
// made: two that were built from the same old byte, each for one half, both
// land, and undo and redo step through them one at a time.
TEST(UndoRedoManager, HalfByteWritesKeepTheOtherHalfOfTheByteAsItIsThen)
{
    auto a = MakeAnalysis({0x3A, 0x3A, 0x3A});
    auto& m = a->GetUndoRedoManager();
    // The last argument is a mask of the bits to keep: (0x3A & 0x0F) | 0x40 = 0x4A.
    ASSERT_TRUE(m.Do(std::make_shared<FileWriteOperation>(1, std::vector<std::uint8_t>{0x40}, 0x0F)));
    EXPECT_EQ(Bytes(*a), (std::vector<std::uint8_t>{0x3A, 0x4A, 0x3A}));
    // Here the upper half is kept from the byte as it is now: (0x4A & 0xF0) | 0x01 = 0x41. Had it
    // been taken from the first value 0x3A, the result would be 0x31 and the earlier write would
    // be lost.
    ASSERT_TRUE(m.Do(std::make_shared<FileWriteOperation>(1, std::vector<std::uint8_t>{0x01}, 0xF0)));
    EXPECT_EQ(Bytes(*a), (std::vector<std::uint8_t>{0x3A, 0x41, 0x3A}));
    ASSERT_TRUE(m.Undo());
    EXPECT_EQ(Bytes(*a), (std::vector<std::uint8_t>{0x3A, 0x4A, 0x3A}));
    ASSERT_TRUE(m.Undo());
    EXPECT_EQ(Bytes(*a), (std::vector<std::uint8_t>{0x3A, 0x3A, 0x3A}));
    ASSERT_TRUE(m.Redo());
    ASSERT_TRUE(m.Redo());
    EXPECT_EQ(Bytes(*a), (std::vector<std::uint8_t>{0x3A, 0x41, 0x3A}));
    // Whole bytes, the default, ignore what was there.
    ASSERT_TRUE(m.Do(std::make_shared<FileWriteOperation>(0, std::vector<std::uint8_t>{0x04, 0x05})));
    EXPECT_EQ(Bytes(*a), (std::vector<std::uint8_t>{0x04, 0x05, 0x3A}));
}

TEST(UndoRedoManager, RefusedEditsAreNotRecordedAndChangeNothing)
{
    auto a = MakeAnalysis(Counting(16));
    auto& m = a->GetUndoRedoManager();
    const std::string before = State(*a);
    // The file has 16 bytes, so many entries miss by just one: a write of 2 at 15, a move that
    // would end at 17, a deletion from 10 to 17. The huge offsets catch a check that adds offset
    // and size first, since the sum wraps round to a small number. The smallest 64-bit amount has
    // no positive counterpart, so a check cannot simply negate it.
    const std::shared_ptr<UndoableOperation> refused[] = {
        std::make_shared<FileWriteOperation>(15, std::vector<std::uint8_t>{1, 2}),     // past the end
        std::make_shared<FileWriteOperation>(~0ull, std::vector<std::uint8_t>{1}),     // offset wraps
        std::make_shared<FileWriteOperation>(0, std::vector<std::uint8_t>{}),          // nothing to write
        RunsWrite({{2, 2}, {15, 2}}, 4),                                               // a run past the end
        RunsWrite({{2, 2}, {3, 2}}, 4),                                                // runs overlap
        RunsWrite({{8, 2}, {2, 2}}, 4),                                                // out of order
        RunsWrite({{2, 2}, {6, 0}}, 2),                                                // an empty run
        RunsWrite({{2, 2}, {6, 2}}, 3),                                                // bytes do not match
        RunsWrite({{2, 2}, {~0ull, 2}}, 4),                                            // offset wraps
        RunsWrite({}, 0),                                                              // nothing to write
        std::make_shared<FileMoveOperation>(10, 4, 3),                                 // past the end
        std::make_shared<FileMoveOperation>(2, 4, -3),                                 // before the start
        std::make_shared<FileMoveOperation>(2, 4, std::numeric_limits<std::int64_t>::min()),
        std::make_shared<FileDeleteOperation>(10, 7, true),                            // past the end
        std::make_shared<FileInsertOperation>(17, 1, true),                            // past the end
        std::make_shared<FileInsertOperation>(0, ~0ull, true),                         // cannot be held
        std::make_shared<UserHighlightOperation>(~0ull - 1, 5, NoteCategory::DATA, L"x", L""), // wraps
        std::make_shared<UserFunctionOperation>(3, 1, ForceRecord(true)),              // nothing to unforce
        nullptr,
    };
    // The list ends with a null operation, which Do refuses like the others; the message must
    // therefore not ask it for a description.
    for (const auto& op : refused)
        EXPECT_FALSE(m.Do(op)) << (op ? ConvertToUtf8(op->GetDescription()) : "null");
    EXPECT_TRUE(m.GetOperations().empty());
    EXPECT_EQ(State(*a), before);
    // A refused edit must not mark anything as changed either, or the user would be asked to save
    // work that does not exist.
    EXPECT_FALSE(a->IsFileDirty());
    EXPECT_FALSE(a->IsProjectDirty());
}

TEST(UndoRedoManager, GroupIsOneStepAndClosesWhenAnExceptionLeaves)
{
    auto a = MakeAnalysis(Counting(32));
    auto& m = a->GetUndoRedoManager();
    const std::string before = State(*a);
    try {
        auto group = m.Group();
        ASSERT_TRUE(m.Do(std::make_shared<FileWriteOperation>(0, std::vector<std::uint8_t>{9})));
        {
            auto inner = m.Group(); // nested groups make no step of their own
            ASSERT_TRUE(m.Do(std::make_shared<FileWriteOperation>(20, std::vector<std::uint8_t>{9, 9})));
        }
        // The writes have already been made, but the history gets its entry only when the
        // outermost group closes.
        EXPECT_TRUE(m.GetOperations().empty());
        EXPECT_FALSE(m.Undo()); // not while a group is open
        // Leaving the block by an exception destroys the guard, and that closes the group. The
        // writes made so far are kept as one step, not rolled back, so the user can undo a
        // half-finished job at once.
        throw std::runtime_error("fill failed");
    } catch (const std::runtime_error&) {
    }
    ASSERT_EQ(m.GetOperations().size(), 1u);
    auto step = m.GetUndoeableOperation();
    ASSERT_NE(step, nullptr);
    EXPECT_EQ(step->GetStart(), 0u);
    // The step spans from the lowest start to the highest end of its parts: one byte at 0 and two
    // bytes at 20 give 0 to 22, gap included.
    EXPECT_EQ(step->GetSize(), 22u); // covers both writes
    EXPECT_TRUE(step->ChangesFile());
    ASSERT_TRUE(m.Undo());
    EXPECT_EQ(State(*a), before);

    {
        auto empty = m.Group();
    }
    EXPECT_EQ(m.GetOperations().size(), 1u); // an empty group records nothing
}

TEST(UndoRedoManager, NewEditDropsRedoAndSavePointBeyondIt)
{
    auto a = MakeAnalysis(Counting(8));
    auto& m = a->GetUndoRedoManager();
    ASSERT_TRUE(m.Do(std::make_shared<UserLabelOperation>(1, L"a")));
    ASSERT_TRUE(m.Do(std::make_shared<UserLabelOperation>(2, L"b")));
    // The save point is the position after two edits. It can be reached from either side: the
    // first restore redoes two steps, the second undoes one.
    m.SetSavePoint();
    const std::string saved = State(*a);
    ASSERT_TRUE(m.Undo());
    ASSERT_TRUE(m.Undo());
    ASSERT_TRUE(m.RestoreSavePoint());
    EXPECT_EQ(State(*a), saved);
    ASSERT_TRUE(m.Do(std::make_shared<UserLabelOperation>(3, L"c")));
    ASSERT_TRUE(m.RestoreSavePoint()); // back by one undo
    EXPECT_EQ(State(*a), saved);

    ASSERT_TRUE(m.Undo());
    // Only "a" is applied at this moment, so the new edit drops "b" and "c" and the history
    // becomes "a", "d". Two edits are applied again, as at the save point, but they are not the
    // same two, so comparing the counts alone would wrongly call that position restored.
    ASSERT_TRUE(m.Do(std::make_shared<UserLabelOperation>(4, L"d"))); // branches off before the save point
    EXPECT_EQ(m.GetRedoeableOperation(), nullptr);
    EXPECT_EQ(m.GetOperations().size(), 2u);
    EXPECT_FALSE(m.RestoreSavePoint());
}

TEST(UndoRedoManager, InsertAndDeleteReplaceTheFileKeepingItsPath)
{
    auto a = MakeAnalysis(Counting(10), L"/tmp/nowhere/sample.bin");
    auto& m = a->GetUndoRedoManager();
    // Kept across the edits to show that an insertion builds a new file and leaves the old object
    // alone.
    auto original = a->GetFile();
    ASSERT_TRUE(m.Do(std::make_shared<FileInsertOperation>(10, 3, true))); // at the very end
    EXPECT_EQ(a->GetFile()->GetSize(), 13u);
    EXPECT_EQ(a->GetFile()->GetPath(), L"/tmp/nowhere/sample.bin");
    EXPECT_EQ(a->GetFile()->GetName(), L"sample.bin");
    EXPECT_TRUE(a->IsFileDirty());
    EXPECT_EQ(original->GetSize(), 10u); // a holder of the old file keeps it whole
    // Of the 13 bytes only the one at offset 12 remains. It is the last of the three inserted, so
    // this also shows that inserted bytes are zero.
    ASSERT_TRUE(m.Do(std::make_shared<FileDeleteOperation>(0, 12, false)));
    EXPECT_EQ(Bytes(*a), std::vector<std::uint8_t>{0});
    ASSERT_TRUE(m.UndoAll());
    EXPECT_EQ(Bytes(*a), Counting(10));
    // Undone operations stay in the list, ready for redo, and can still report their place and
    // description.
    const auto ops = m.GetOperations();
    EXPECT_EQ(ops[0]->GetStart(), 10u);
    EXPECT_EQ(ops[0]->GetSize(), 3u);
    EXPECT_EQ(ops[1]->GetDescription(), L"Delete 12 bytes");
}

TEST(UndoRedoManager, HighlightsAreTrimmedRemovedAndRestoredWhole)
{
    auto a = MakeAnalysis(Counting(64));
    auto& m = a->GetUndoRedoManager();
    ASSERT_TRUE(m.Do(std::make_shared<UserHighlightOperation>(10, 20, NoteCategory::DATA, L"big", L"note")));
    // A new highlight inside an old one splits it: 10 to 30 becomes 10 to 15, the new one at 15,
    // and 16 to 30, so the sizes are 5 + 1 + 14 = 20. The tail keeps the note of the highlight it
    // was cut from.
    ASSERT_TRUE(m.Do(std::make_shared<UserHighlightOperation>(15, 1, NoteCategory::CODE, L"one", L"")));
    auto h = a->GetAnnotation<UserHighlights>();
    ASSERT_EQ(h->size(), 3u);
    EXPECT_EQ(h->FindAt(10)->GetSize(), 5u);
    EXPECT_EQ(h->FindAt(15)->GetName(), L"one");
    EXPECT_EQ(h->FindAt(15)->GetCategory(), static_cast<int>(NoteCategory::CODE));
    EXPECT_EQ(h->FindAt(16)->GetSize(), 14u);
    EXPECT_EQ(h->FindAt(16)->GetText(), L"note");

    // Empty name and comment remove what the range covers.
    ASSERT_TRUE(m.Do(std::make_shared<UserHighlightOperation>(0, 64, NoteCategory::DATA, L"", L"")));
    EXPECT_EQ(a->GetAnnotation<UserHighlights>()->size(), 0u);
    ASSERT_TRUE(m.Undo());
    // The second undo takes back the split, so the two outer pieces have to become one highlight
    // of 20 bytes again and not merely lie side by side.
    ASSERT_TRUE(m.Undo());
    // Fetched again so that the checks read the component the analysis holds after the undo.
    h = a->GetAnnotation<UserHighlights>();
    ASSERT_EQ(h->size(), 1u);
    EXPECT_EQ(h->FindAt(10)->GetSize(), 20u);
    EXPECT_EQ(h->FindAt(10)->GetName(), L"big");
}

TEST(UndoRedoManager, EditsMarkTheRightDirtyStateAndReportTheirPlace)
{
    auto a = MakeAnalysis(Counting(16));
    auto& m = a->GetUndoRedoManager();
    ASSERT_TRUE(m.Do(std::make_shared<UserLabelOperation>(5, L"x")));
    // An annotation belongs to the project and a byte to the file, so each kind of edit sets only
    // its own flag.
    EXPECT_TRUE(a->IsProjectDirty());
    EXPECT_FALSE(a->IsFileDirty());
    ASSERT_TRUE(m.Do(std::make_shared<FileWriteOperation>(3, std::vector<std::uint8_t>{1, 2, 3, 4})));
    EXPECT_TRUE(a->IsFileDirty());
    auto last = m.GetUndoeableOperation();
    EXPECT_EQ(last->GetStart(), 3u);
    EXPECT_EQ(last->GetSize(), 4u);
    EXPECT_EQ(last->GetDescription(), L"Write 4 bytes");
    ASSERT_TRUE(m.Do(std::make_shared<UserAliasVariableOperation>(5, L"a", L"b")));
    // An alias names a variable of a function and covers no range of bytes, so the operation
    // reports no address as its start.
    EXPECT_EQ(m.GetUndoeableOperation()->GetStart(), kNoAddress);
    EXPECT_EQ(a->GetAnnotation<UserAliases>()->GetAlias(5)->GetNewVariableName(L"a"), L"b");
}

TEST(UndoRedoManager, UserEditsSurviveARunAndRerunWhatDependsOnThem)
{
    auto a = MakeAnalysis(Counting(16));
    a->Run();
    std::vector<Tag> finished;
    // The progress value 255 marks a component as finished, so the list gets one entry each time a
    // component completes.
    a->RegisterCB(Analysis::ProgressCallback([&](std::uint32_t tag, std::uint8_t p) {
        if (p == 255)
            finished.push_back(tag);
    }));
    // The edit is made between two runs: the comment has to outlive the second one, which must not
    // rebuild user annotations from nothing.
    ASSERT_TRUE(a->GetUndoRedoManager().Do(std::make_shared<UserCommentOperation>(2, L"hello")));
    a->Run();
    ASSERT_NE(a->GetAnnotation<UserComments>(), nullptr);
    EXPECT_EQ(a->GetAnnotation<UserComments>()->FindAt(2)->GetText(), L"hello");
    EXPECT_GE(std::count(finished.begin(), finished.end(), UserComments::tag), 2); // at once, and by the run
    // The callback holds a reference to the local list, which is destroyed before the analysis
    // because it was declared later. Without this call the analysis could still reach a list that
    // is gone.
    a->ClearAllCallbacks();
}

} // namespace undo_test
