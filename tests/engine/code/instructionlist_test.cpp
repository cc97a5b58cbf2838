// The instruction list keeps records and makes instructions from them: every
// field an instruction carries comes back as it went in, long instructions
// included, however the list was filled.
#include "engine/code/codecontext.h"
#include "engine/code/instruction.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

namespace instructionlist_test {

using namespace zefra;

namespace {

struct Case {
    Address start;
    std::uint64_t size;
    std::uint8_t type;
    std::uint8_t flags;
    std::vector<Instruction::Trait> traits;
    std::uint8_t itState;
};

// Sizes on both sides of what a record's byte holds, starts on both sides
// of what a record's 32 bits hold, every flag, up to three traits with the
// highest row and level.
const std::vector<Case>& Cases()
{
    // The starts ascend, but elements may overlap: the one at 0xFFFFFFFF has size 3 and so runs
    // past the next start, 0x100000000. The last one ends exactly at the highest address, so start
    // plus size does not wrap.
    static const std::vector<Case> cases = {
        {0x1000, 1, INSN_NOP, 0, {}, 0},
        {0x1001, 15, INSN_CALL, Instruction::CONTROL_FLOW | Instruction::HAS_TARGET, {{1, 3}}, 0},
        {0x1010, 254, INSN_MOVE, Instruction::DATA, {{2, 1}, {3, 2}}, 0xE5},
        {0x1200, 255, INSN_STRING, Instruction::NO_FILE_BYTES, {{4, 0}, {5, 3}, {6, 3}}, 1},
        {0x1400, 300, INSN_JUMP, Instruction::CONTROL_FLOW, {}, 0},
        {0x2000, std::uint64_t{1} << 40, INSN_OTHER, Instruction::DATA | Instruction::NO_FILE_BYTES, {{7, 3}}, 0xFF},
        {0xFFFFFFFE, 2, INSN_NOP, 0, {}, 0},
        {0xFFFFFFFF, 3, INSN_MOVE, 0, {{1, 1}}, 0},
        {0x100000000, 400, INSN_CALL, Instruction::CONTROL_FLOW, {}, 0},
        {~Address{0} - 1, 1, INSN_RET, Instruction::CONTROL_FLOW, {}, 0},
    };
    return cases;
}

Instruction Make(const Case& c, const CodeContext* context)
{
    Instruction insn(c.start, c.size, c.type);
    insn.flags = c.flags;
    // For a case without traits the count is 0 and the data pointer may be null.
    insn.SetTraits(c.traits.data(), c.traits.size());
    insn.itState = c.itState;
    insn.context = context;
    return insn;
}

// Compares contexts by identity, not by content.
void ExpectSame(const Instruction& got, const Instruction& want)
{
    EXPECT_EQ(got.GetStart(), want.GetStart());
    EXPECT_EQ(got.GetSize(), want.GetSize()) << "at 0x" << std::hex << want.GetStart();
    EXPECT_EQ(got.type, want.type);
    EXPECT_EQ(got.flags, want.flags);
    EXPECT_EQ(got.itState, want.itState);
    EXPECT_EQ(got.context.get(), want.context.get());
    // Ends the helper on a mismatch, so that the loop below never asks for a trait that one side
    // lacks.
    ASSERT_EQ(got.GetTraitCount(), want.GetTraitCount());
    for (std::size_t i = 0; i < want.GetTraitCount(); ++i) {
        EXPECT_EQ(got.GetTrait(i).row, want.GetTrait(i).row);
        EXPECT_EQ(got.GetTrait(i).level, want.GetTrait(i).level);
    }
}

} // namespace

// Fills one list by push_back and one by Set from threads, then checks both, and a copy of each,
// against the same plain vector.
TEST(InstructionList, ElementsComeBackAsTheyWentIn)
{
    const auto context = CodeContext::Create(ARCH_AMD64, false, nullptr, nullptr);
    std::vector<Instruction> want;
    InstructionList pushed;
    for (const Case& c : Cases()) {
        // The size before the push is the element's index, so odd elements carry the context and
        // even ones a null context.
        want.push_back(Make(c, want.size() % 2 ? context.get() : nullptr));
        pushed.push_back(want.back());
    }
    // Filled out of order from several threads, as the control-flow
    // analysis fills it.
    InstructionList set;
    // All elements exist before a thread starts, so the threads only replace elements and none of
    // them grows the list.
    set.resize(want.size());
    std::vector<std::thread> threads;
    // Each thread takes its own copy of t, because the loop goes on changing it; want and set are
    // shared by reference until the joins below.
    for (std::size_t t = 0; t < 3; ++t)
        threads.emplace_back([&, t] {
            // Counts down to 0 without wrapping the unsigned index. With ten cases thread 0 sets
            // 9, 6, 3, 0 and thread 1 sets 7, 4, 1, so neighbouring elements are written by
            // different threads.
            for (std::size_t i = want.size(); i-- > 0;)
                if (i % 3 == t)
                    set.Set(i, want[i]);
        });
    for (auto& thread : threads)
        thread.join();

    for (const InstructionList* list : {&pushed, &set}) {
        ASSERT_EQ(list->size(), want.size());
        std::size_t i = 0;
        for (const Instruction& insn : *list)
            ExpectSame(insn, want[i++]);
        ExpectSame(list->back(), want.back());
        // A copy has its own long sizes.
        const InstructionList copy = *list;
        for (i = 0; i < want.size(); ++i)
            ExpectSame(copy[i], want[i]);
    }
}

TEST(InstructionList, ReplacedAndCutElementsLoseTheirLongSizesAndFarStarts)
{
    // Elements 1 and 2 both have a start beyond 32 bits and a size beyond a byte, so changing one
    // shows whether the other keeps its own values.
    InstructionList list = {Instruction(0x10, 2, INSN_NOP), Instruction(0x1FFFFFFF0, 4000, INSN_OTHER),
                            Instruction(0x200000000, 600, INSN_OTHER)};
    // A short, near element takes the place of a long, far one; element 2 must not change with it.
    list.Set(1, Instruction(0x20, 3, INSN_MOVE));
    EXPECT_EQ(list[1].GetStart(), 0x20u);
    EXPECT_EQ(list[1].GetSize(), 3u);
    EXPECT_EQ(list[2].GetStart(), 0x200000000u);
    EXPECT_EQ(list[2].GetSize(), 600u);
    // The other direction: a short element becomes long while a later one is long already, and
    // each must keep its own size.
    list.Set(0, Instruction(0x10, 500, INSN_OTHER));
    EXPECT_EQ(list[0].GetSize(), 500u);
    EXPECT_EQ(list[2].GetSize(), 600u);

    // Cut and grown again: the new element is empty, not the old long one.
    list.resize(2);
    list.resize(3);
    EXPECT_EQ(list[2].GetStart(), 0u);
    EXPECT_EQ(list[2].GetSize(), 0u);
    list.Set(2, Instruction(0x30, 1, INSN_NOP));
    EXPECT_EQ(list.StartAt(2), 0x30u);
    EXPECT_EQ(list[2].GetSize(), 1u);
    EXPECT_EQ(list[0].GetSize(), 500u);
    // This start belonged to the element that was cut. Find answers with the list's size, 3, when
    // no element has the start.
    EXPECT_EQ(list.Find(0x200000000), 3u);
}

// LowerBound gives the first index whose start is not below the address, UpperBound the first
// whose start is above it, and Find the index of an exact start.
TEST(InstructionList, SearchesByStart)
{
    // The element at 0x12 covers 0x14 as well, yet Find(0x14) gives 4, not found: sizes play no
    // part in the search, only starts do.
    const InstructionList list = {Instruction(0x10, 2, INSN_NOP), Instruction(0x12, 5, INSN_MOVE),
                                  Instruction(0x13, 1, INSN_NOP), Instruction(0x40, 300, INSN_OTHER)};
    struct Search {
        Address a;
        std::size_t lower, upper, found;
    };
    for (const Search& s : std::vector<Search>{{0x0, 0, 0, 4},
                                               {0x10, 0, 1, 0},
                                               {0x11, 1, 1, 4},
                                               {0x13, 2, 3, 2},
                                               {0x14, 3, 3, 4},
                                               {0x40, 3, 4, 3},
                                               {0x41, 4, 4, 4}}) {
        EXPECT_EQ(list.LowerBound(s.a), s.lower) << std::hex << s.a;
        EXPECT_EQ(list.UpperBound(s.a), s.upper) << std::hex << s.a;
        EXPECT_EQ(list.Find(s.a), s.found) << std::hex << s.a;
    }
    // The two further arguments limit the search to a half-open index range. Both starts in 0 to 2
    // lie below 0x40, so the answer is the range's end, 2.
    EXPECT_EQ(list.UpperBound(0x40, 0, 2), 2u);
    EXPECT_EQ(list.UpperBound(0x10, 1, 4), 1u);
    // Cut to 32 bits this address would be 0 and the answer 0 instead of 4. The next line asks for
    // the highest 32-bit value, where adding one in 32 bits would wrap.
    EXPECT_EQ(list.LowerBound(0x100000000), 4u);
    EXPECT_EQ(list.UpperBound(0xFFFFFFFF), 4u);

    // Starts beyond 32 bits, the one that fills them among them.
    const InstructionList far = {Instruction(0x10, 2, INSN_NOP), Instruction(0xFFFFFFFF, 1, INSN_NOP),
                                 Instruction(0x100000000, 5, INSN_MOVE), Instruction(0x100000010, 1, INSN_NOP)};
    for (const Search& s : std::vector<Search>{{0x0, 0, 0, 4},
                                               {0x10, 0, 1, 0},
                                               {0xFFFFFFFE, 1, 1, 4},
                                               {0xFFFFFFFF, 1, 2, 1},
                                               {0x100000000, 2, 3, 2},
                                               {0x100000001, 3, 3, 4},
                                               {0x100000010, 3, 4, 3},
                                               {~Address{0}, 4, 4, 4}}) {
        EXPECT_EQ(far.LowerBound(s.a), s.lower) << std::hex << s.a;
        EXPECT_EQ(far.UpperBound(s.a), s.upper) << std::hex << s.a;
        EXPECT_EQ(far.Find(s.a), s.found) << std::hex << s.a;
        // A lower bound of 4 is past the end, so the last element is compared instead.
        EXPECT_EQ(far.StartAt(s.lower < 4 ? s.lower : 3), far[s.lower < 4 ? s.lower : 3].GetStart());
    }
    EXPECT_EQ(far.UpperBound(0x100000000, 1, 3), 3u);
    // The iterators agree with the indices.
    const auto it = std::lower_bound(list.begin(), list.end(), Address{0x13},
                                     [](const Instruction& i, Address a) { return i.GetStart() < a; });
    EXPECT_EQ(it.Index(), 2u);
    EXPECT_EQ(it->GetStart(), 0x13u);
    EXPECT_EQ((list.end() - 1)->GetSize(), 300u);
}

// A copy taken through a handle must stay usable after the handle is gone; the inner block ends
// the handle's life before the checks.
TEST(InstructionList, ElementKeptPastItsHandle)
{
    const InstructionList list = {Instruction(0x10, 7, INSN_CALL)};
    std::shared_ptr<const Note> kept;
    {
        const FoundInstruction found(list[0]);
        kept = found->KeepCopy();
    }
    // KeepCopy returns the base type, so the cast also shows that the copy is still a whole
    // Instruction.
    const auto* insn = dynamic_cast<const Instruction*>(kept.get());
    ASSERT_NE(insn, nullptr);
    EXPECT_EQ(insn->GetStart(), 0x10u);
    EXPECT_EQ(insn->GetSize(), 7u);
    EXPECT_EQ(insn->type, INSN_CALL);
    // A handle made from nothing compares equal to null.
    EXPECT_EQ(FoundInstruction(), nullptr);
}

} // namespace instructionlist_test
