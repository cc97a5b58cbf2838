// The stack analysis ('STCK'): the values on top of the stack at each
// instruction and the arguments of calls, on small pieces of code and on the
// fixture programs, whose calls' arguments are known from their sources.
#include "engine/code/codecontext.h"
#include "engine/zefra.h"
#include "tests/support/buildpaths.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace stack_test {

namespace fs = std::filesystem;
using namespace zefra;

namespace {

using buildpaths::Fixture;

std::shared_ptr<Analysis> AnalyseBytes(std::vector<std::uint8_t> bytes, int architecture,
                                       std::map<std::string, OptionValue> options = {})
{
    auto file = std::make_shared<FileBuffer>(std::move(bytes), L"code.bin", L"");
    auto analysis = std::make_shared<Analysis>(file, nullptr);
    analysis->SetOptionInt("architecture_force", architecture, true);
    // Raw code has no entry point: the sweep of pointers would take the
    // operands of the pushes for function starts.
    analysis->SetOptionBool("cfg_disable_dataref_sweep", true, true);
    for (const auto& [k, v] : options)
        analysis->SetOption(k, v, true);
    analysis->Run();
    return analysis;
}

std::shared_ptr<Analysis> AnalyseFile(const fs::path& path)
{
    auto analysis = std::make_shared<Analysis>(std::make_shared<CFile>(path.string()), nullptr);
    analysis->Run();
    return analysis;
}

std::vector<std::wstring> Texts(const std::vector<StackValue>& values)
{
    std::vector<std::wstring> out;
    for (const auto& v : values)
        out.push_back(v.second);
    return out;
}

std::vector<std::wstring> StackAt(const TopStackAnalysis& stack, Address a)
{
    return Texts(stack.GetStackAtAddress(a).values);
}

// The assignments of an effect as "place = value".
std::vector<std::wstring> Assigned(const StackEffect& effect)
{
    std::vector<std::wstring> out;
    for (const auto& [place, value] : effect.assigned)
        out.push_back((place ? place->second : L"") + L" = " + value.second);
    return out;
}

using Texts_ = std::vector<std::wstring>;

// Code followed by the text "hello world" at 0x100 (raw code: addresses are
// file offsets).
std::vector<std::uint8_t> WithString(std::vector<std::uint8_t> code)
{
    code.resize(0x100, 0xCC);
    const std::string text = "hello world";
    code.insert(code.end(), text.begin(), text.end());
    code.resize(0x110, 0);
    return code;
}

} // namespace

// 32-bit code that pushes its arguments: the values on the stack before and
// inside a block, the arguments of the call and what is left after it.
TEST(StackAnalysis, PushedArgumentsOf32BitCode)
{
    const auto code = WithString({
        0x55,                          // 00 push ebp
        0x89, 0xE5,                    // 01 mov ebp, esp
        0x53,                          // 03 push ebx
        0x6A, 0x05,                    // 04 push 5
        0x68, 0x00, 0x01, 0, 0,        // 06 push 0x100 ("hello world")
        0xE8, 0x0B, 0, 0, 0,           // 0b call 0x1b
        0x83, 0xC4, 0x08,              // 10 add esp, 8
        0xB8, 0x34, 0x12, 0, 0,        // 13 mov eax, 0x1234
        0x50,                          // 18 push eax
        0x5B,                          // 19 pop ebx
        0xC9,                          // 1a leave  (not reached: the call's function follows)
        0xC3,                          // 1b ret
    });
    auto analysis = AnalyseBytes(code, ARCH_X86);
    auto stack = analysis->GetAnnotation<TopStackAnalysis>();
    ASSERT_TRUE(stack);
    EXPECT_TRUE(stack->HasResults());

    // Block start, inside the block, and the stack at the call.
    EXPECT_EQ(StackAt(*stack, 0x00), Texts_{});
    EXPECT_EQ(StackAt(*stack, 0x06), (Texts_{L"ebp", L"ebx", L"0x5"}));
    EXPECT_EQ(StackAt(*stack, 0x0B), (Texts_{L"ebp", L"ebx", L"0x5", L"\"hello world\""}));

    TopStack running;
    StackEffect push = stack->GetStackEffect(0x06, running);
    EXPECT_EQ(Texts(push.pushed), Texts_{L"\"hello world\""});
    EXPECT_EQ(running.values.back().first, 0x100);
    EXPECT_EQ(running.values.back().second, L"\"hello world\"");

    // The saved ebx (still the caller's) is no argument; the arguments are
    // used up by the call, and the caller removes them.
    StackEffect call = stack->GetStackEffect(0x0B, running);
    EXPECT_EQ(Assigned(call), (Texts_{L"arg1 = \"hello world\"", L"arg2 = 0x5"}));
    EXPECT_EQ(Texts(running.values), Texts_{});
    EXPECT_EQ(StackAt(*stack, 0x13), (Texts_{L"ebp", L"ebx"}));

    // A pop into a register names the register and the value.
    EXPECT_EQ(Assigned(stack->GetStackEffect(0x19, running)), Texts_{L"ebx = 0x1234"});
    EXPECT_EQ(Texts(stack->GetStackEffect(0x18, running).pushed), Texts_{L"0x1234"});
}

// Where paths meet, what they agree on stays; a path whose stack pointer
// is lost, or paths that disagree on it, leave the rest of the function
// without a stack.
TEST(StackAnalysis, JoinsAndUnknownEffects)
{
    struct Case {
        const char* name;
        std::vector<std::uint8_t> code;
        Address at;
        Texts_ expected;
    };
    const std::vector<Case> cases = {
        {"paths agree",
         {0x6A, 0x01, 0x85, 0xC0, 0x74, 0x05, 0xB8, 0x05, 0, 0, 0, // push 1; test; jz +5; mov eax, 5
          0x6A, 0x03, 0xC3},                                       // 0b: push 3; ret
         0x0B, {L"0x1"}},
        {"paths disagree on the stack pointer",
         {0x6A, 0x01, 0x85, 0xC0, 0x74, 0x02, 0x6A, 0x02,          // push 1; test; jz +2; push 2
          0x6A, 0x03, 0xC3},                                       // 08: push 3; ret
         0x08, {}},
        {"paths disagree on a value",
         {0x6A, 0x01, 0x85, 0xC0, 0x74, 0x04, 0x59, 0x6A, 0x02, 0x90, // push 1; test; jz +4; pop ecx; push 2; nop
          0x6A, 0x03, 0xC3},                                          // 0a: push 3; ret
         0x0C, {L"0x3"}},
        {"a subtraction of a register", {0x6A, 0x07, 0x29, 0xC4, 0x6A, 0x01, 0xC3}, 0x06, {}},
        {"a load of the stack pointer", {0x6A, 0x07, 0x8B, 0x20, 0x6A, 0x01, 0xC3}, 0x06, {}},
        {"pushes in a row", {0x6A, 0x07, 0x6A, 0x01, 0xC3}, 0x04, {L"0x7", L"0x1"}},
        // The loop's start is met from before the loop and again from its
        // end, which is followed after it.
        {"a loop changes a value",
         {0xB8, 0x05, 0, 0, 0, 0x85, 0xC0, 0x74, 0x07,             // mov eax, 5; 05: test; jz 0x10
          0xB8, 0x07, 0, 0, 0, 0xEB, 0xF5,                         // mov eax, 7; jmp 0x05
          0x50, 0x6A, 0x01, 0xC3},                                 // 10: push eax; push 1; ret
         0x13, {L"eax", L"0x1"}},
        {"a loop keeps a value",
         {0xB8, 0x05, 0, 0, 0, 0x85, 0xC0, 0x74, 0x07,             // mov eax, 5; 05: test; jz 0x10
          0xB8, 0x05, 0, 0, 0, 0xEB, 0xF5,                         // mov eax, 5; jmp 0x05
          0x50, 0x6A, 0x01, 0xC3},                                 // 10: push eax; push 1; ret
         0x13, {L"0x5", L"0x1"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto analysis = AnalyseBytes(c.code, ARCH_X86);
        auto stack = analysis->GetAnnotation<TopStackAnalysis>();
        ASSERT_TRUE(stack);
        EXPECT_EQ(StackAt(*stack, c.at), c.expected);
    }
}

// x86-64 code passes its first arguments in registers: a call names the
// argument registers that hold known values (System V order in raw code).
TEST(StackAnalysis, RegisterArgumentsOf64BitCode)
{
    const auto code = WithString({
        0x48, 0x8D, 0x3D, 0xF9, 0, 0, 0,   // 00 lea rdi, [rip+0xf9] (0x100)
        0xBE, 0x07, 0, 0, 0,               // 07 mov esi, 7
        0x48, 0x89, 0xF2,                  // 0c mov rdx, rsi
        0x31, 0xC9,                        // 0f xor ecx, ecx
        0xE8, 0x06, 0, 0, 0,               // 11 call 0x1c
        0xE8, 0x01, 0, 0, 0,               // 16 call 0x1c: nothing known any more
        0xC3,                              // 1b ret
        0xC3,                              // 1c ret
    });
    auto analysis = AnalyseBytes(code, ARCH_AMD64);
    auto stack = analysis->GetAnnotation<TopStackAnalysis>();
    ASSERT_TRUE(stack);
    TopStack running;
    EXPECT_EQ(Assigned(stack->GetStackEffect(0x11, running)),
              (Texts_{L"rdi = \"hello world\"", L"rsi = 0x7", L"rdx = 0x7", L"rcx = 0x0"}));
    EXPECT_EQ(Assigned(stack->GetStackEffect(0x16, running)), Texts_{});
}

// The fixture programs: MessageBoxA(0, "sample", "sample", 0) in the PE
// programs (stored to the stack in 32-bit code, in registers in 64-bit
// code) and printf("%d\n", 6) in the native program.
TEST(StackAnalysis, CallArgumentsOfTheFixturePrograms)
{
    struct Case {
        const char* file;
        const char* callee; // the import or function the call reaches
        Texts_ arguments;   // "@" stands for the address of `text` in the file
        std::string text;
    };
    const std::vector<Case> cases = {
        {"sample-i686.exe", "MessageBoxA", {L"arg1 = 0x0", L"arg2 = \"sample\"", L"arg3 = \"sample\"", L"arg4 = 0x0"}, ""},
        {"sample-x86_64.exe", "MessageBoxA",
         {L"rcx = 0x0", L"rdx = \"sample\"", L"r8 = \"sample\"", L"r9 = 0x0"}, ""},
        // "%d\n" is too short for a string of the file: its address is shown.
        {"sample-native.elf", "printf", {L"rdi = @", L"rsi = 0x6"}, std::string("%d\n", 4)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        if (!fs::exists(Fixture(c.file)))
            GTEST_SKIP() << "fixture not built (cross compiler missing)";
        auto analysis = AnalyseFile(Fixture(c.file));
        auto stack = analysis->GetAnnotation<TopStackAnalysis>();
        auto assembly = analysis->GetAnnotation<Assembly>();
        auto functions = analysis->GetAnnotation<Functions>();
        auto symbols = analysis->GetAnnotation<Symbols>();
        ASSERT_TRUE(stack && assembly && functions && symbols);
        ASSERT_TRUE(stack->HasResults());
        const Function* main = nullptr;
        for (const auto& [start, f] : functions->GetElements())
            if (f.GetName() == L"main" || f.GetName() == L"_main")
                main = &f;
        ASSERT_TRUE(main);
        Texts_ expected = c.arguments;
        if (!c.text.empty()) {
            std::ifstream in(Fixture(c.file), std::ios::binary);
            const std::string bytes((std::istreambuf_iterator<char>(in)), {});
            const std::size_t offset = bytes.find(c.text);
            ASSERT_NE(offset, std::string::npos);
            const Address ea = analysis->GetMapping()->Offset2Ea(offset);
            for (auto& e : expected)
                if (auto at = e.find(L'@'); at != std::wstring::npos)
                    e.replace(at, 1, FormatNumber(analysis->GetMapping()->Ea2Va(ea), true));
        }
        // The call in main whose outgoing reference names the callee.
        bool found = false;
        for (Address a = main->GetStart(); a < main->GetEnd();) {
            const FoundInstruction insn = assembly->GetInstructionAt(a);
            if (!insn)
                break;
            a = insn->GetEnd();
            if (insn->type != INSN_CALL)
                continue;
            std::wstring text = insn->Disassemble(true, true, {}, functions, symbols);
            if (text.find(std::wstring(c.callee, c.callee + std::strlen(c.callee))) == std::wstring::npos)
                continue;
            found = true;
            TopStack running;
            EXPECT_EQ(Assigned(stack->GetStackEffect(insn->GetStart(), running)), expected) << text;
        }
        EXPECT_TRUE(found);
    }
}

// The functions are followed in slices on several threads: every
// instruction gets the stack and the effect a single pass on one thread
// gives it.
TEST(StackAnalysis, ThreadsGiveTheResultsOfOnePass)
{
    for (const char* name : {"libfuncs-x86_64.exe", "libfuncs-i686.exe"}) {
        SCOPED_TRACE(name);
        if (!fs::exists(Fixture(name)))
            continue; // a cross compiler missing
        auto run = [&](int threads) {
            auto analysis = std::make_shared<Analysis>(std::make_shared<CFile>(Fixture(name).string()), nullptr);
            analysis->SetOptionInt("num_threads", threads, true);
            analysis->Run();
            return analysis;
        };
        auto one = run(1), many = run(8);
        auto assembly = one->GetAnnotation<Assembly>();
        auto stackOne = one->GetAnnotation<TopStackAnalysis>();
        auto stackMany = many->GetAnnotation<TopStackAnalysis>();
        ASSERT_TRUE(assembly && stackOne && stackMany);
        ASSERT_TRUE(stackOne->HasResults());
        std::size_t shown = 0;
        for (const Instruction& insn : assembly->GetInstructions()) {
            const Address a = insn.GetStart();
            TopStack afterOne, afterMany;
            const StackEffect e1 = stackOne->GetStackEffect(a, afterOne);
            const StackEffect e2 = stackMany->GetStackEffect(a, afterMany);
            ASSERT_EQ(Texts(afterOne.values), Texts(afterMany.values)) << std::hex << a;
            ASSERT_EQ(StackAt(*stackOne, a), StackAt(*stackMany, a)) << std::hex << a;
            ASSERT_EQ(Assigned(e1), Assigned(e2)) << std::hex << a;
            ASSERT_EQ(Texts(e1.pushed), Texts(e2.pushed)) << std::hex << a;
            ASSERT_EQ(Texts(e1.dropped), Texts(e2.dropped)) << std::hex << a;
            shown += !afterOne.values.empty();
        }
        EXPECT_GT(shown, 100u);
    }
}

// Hostile code: noise, a program cut short, calls and jumps into the middle
// of instructions. The analysis finishes and answers from what it has.
TEST(StackAnalysis, HostileCode)
{
    std::mt19937 rng(24);
    std::vector<std::uint8_t> noise(1 << 19);
    for (auto& b : noise)
        b = static_cast<std::uint8_t>(rng());
    for (int arch : {ARCH_X86, ARCH_AMD64}) {
        auto analysis = AnalyseBytes(noise, arch);
        auto stack = analysis->GetAnnotation<TopStackAnalysis>();
        ASSERT_TRUE(stack);
        for (Address a = 0; a < 4096; ++a) {
            TopStack running;
            stack->GetStackEffect(a, running);
            EXPECT_LE(running.values.size(), 8u);
            EXPECT_LE(stack->GetStackAtAddress(a).values.size(), 8u);
        }
    }
    {
        // A loop that pushes forever: the values shown stay bounded and the
        // analysis settles (the loop's start disagrees on the stack pointer).
        auto analysis = AnalyseBytes({0x6A, 0x01, 0xEB, 0xFC}, ARCH_X86);
        auto stack = analysis->GetAnnotation<TopStackAnalysis>();
        ASSERT_TRUE(stack);
        EXPECT_EQ(StackAt(*stack, 0x02), Texts_{});
    }
    {
        // jmp into its own second byte (overlapping instructions).
        auto analysis = AnalyseBytes({0x6A, 0x01, 0xEB, 0xFF, 0xC0, 0xC3}, ARCH_X86);
        EXPECT_TRUE(analysis->GetAnnotation<TopStackAnalysis>());
    }
    if (fs::exists(Fixture("sample-i686.exe"))) {
        std::ifstream in(Fixture("sample-i686.exe"), std::ios::binary);
        std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
        bytes.resize(bytes.size() * 2 / 5);
        auto file = std::make_shared<FileBuffer>(std::move(bytes), L"cut.exe", L"");
        auto analysis = std::make_shared<Analysis>(file, nullptr);
        analysis->Run();
        EXPECT_TRUE(analysis->GetOrCreate<TopStackAnalysis>());
    }
}

// "stack_disable" switches the analysis off; code without a stack model
// (another architecture) gives an empty component.
TEST(StackAnalysis, SwitchedOffAndOtherArchitectures)
{
    const std::vector<std::uint8_t> code = {0x6A, 0x05, 0xC3};
    auto off = AnalyseBytes(code, ARCH_X86, {{"stack_disable", true}});
    EXPECT_EQ(off->GetAnnotation(TopStackAnalysis::tag), nullptr);
    EXPECT_FALSE(off->GetOrCreate<TopStackAnalysis>()->HasResults());

    auto arm = AnalyseBytes({0x00, 0xB5, 0x00, 0xBD}, ARCH_ARM64);
    auto stack = arm->GetAnnotation<TopStackAnalysis>();
    ASSERT_TRUE(stack);
    EXPECT_FALSE(stack->HasResults());
}

namespace {

std::shared_ptr<const TopStack> MakeTop(std::vector<StackValue> values)
{
    return std::make_shared<const TopStack>(TopStack{std::move(values)});
}

bool SameEffect(const StackEffect& a, const StackEffect& b)
{
    return a.pushed == b.pushed && a.assigned == b.assigned && a.dropped == b.dropped;
}

// The stack the component gives before each address.
struct ExpectedStack {
    Address a;
    std::vector<StackValue> before;
};

void ExpectStacks(const TopStackAnalysis& stack, const std::vector<ExpectedStack>& cases)
{
    for (const ExpectedStack& c : cases) {
        SCOPED_TRACE(c.a);
        EXPECT_EQ(stack.GetStackAtAddress(c.a).values, c.before);
    }
}

} // namespace

// The component's own storage: what the setters were given comes back from
// the getters, whatever the order of the calls and however the stacks were
// shared.
TEST(StackStorage, GivesBackWhatWasSet)
{
    auto analysis = std::make_shared<Analysis>(std::make_shared<FileBuffer>(std::vector<std::uint8_t>(16), L"x", L""),
                                               nullptr);
    TopStackAnalysis stack(*analysis);
    EXPECT_FALSE(stack.HasResults());

    // Two stacks equal by value but separate objects, one empty stack, and
    // texts that differ only after their start.
    auto one = MakeTop({{1, L"1"}, {0x4000, L"\"héllo\""}});
    auto same = MakeTop({{1, L"1"}, {0x4000, L"\"héllo\""}});
    auto other = MakeTop({{0, L"eax"}});
    stack.SetBlockStack(0x100, other);
    stack.SetBlockStack(0x200, nullptr);
    stack.SetStackAfter(0x100, 0x102, one);
    stack.SetStackAfter(0x102, 0x104, same);
    stack.SetStackAfter(0x104, 0x105, other);
    // Out of order: before the others.
    stack.SetStackAfter(0x80, 0x82, other);
    EXPECT_TRUE(stack.HasResults());

    StackEffect call;
    call.assigned.push_back({StackValue{0, L"arg1"}, StackValue{0x4000, L"\"héllo\""}});
    call.assigned.push_back({std::nullopt, StackValue{0, L""}});
    call.assigned.push_back({StackValue{0, L""}, StackValue{-1, L"-1"}});
    call.dropped.push_back({7, L"7"});
    StackEffect push;
    push.pushed.push_back({1, L"1"});
    stack.SetEffect(0x104, push);
    stack.SetEffect(0x102, call); // out of order
    stack.SetEffect(0x103, StackEffect{}); // empty: not kept
    StackEffect replaced;
    replaced.pushed.push_back({2, L"2"});
    stack.SetEffect(0x104, replaced);
    stack.SetEffect(0x104, push);

    const std::vector<StackValue> oneValues = one->values;
    ExpectStacks(stack, {
        {0x100, other->values}, // the block's own stack
        {0x101, oneValues},     // inside a run
        {0x102, oneValues},     // after the run before it
        {0x104, oneValues},
        {0x105, {}},            // past the last instruction with a stack
        {0x200, {}},            // block start without a stack
        {0x81, other->values},
        {0x300, {}},
    });

    TopStack running;
    EXPECT_TRUE(SameEffect(stack.GetStackEffect(0x102, running), call));
    EXPECT_EQ(running.values, oneValues);
    ASSERT_FALSE(stack.GetStackEffect(0x102, running).assigned[1].first.has_value());
    ASSERT_TRUE(stack.GetStackEffect(0x102, running).assigned[2].first.has_value());
    EXPECT_TRUE(SameEffect(stack.GetStackEffect(0x104, running), push));
    EXPECT_EQ(running.values, other->values);
    EXPECT_TRUE(stack.GetStackEffect(0x103, running).empty());
    EXPECT_TRUE(stack.GetStackEffect(0x300, running).empty());
    EXPECT_TRUE(running.values.empty());
}

// A run's length takes 32 bits: runs of neighbours that would not fit one
// are kept in pieces, and a range longer than a length holds is split;
// either way the stacks come back as for one run.
TEST(StackStorage, RunsLongerThanALengthHolds)
{
    auto analysis = std::make_shared<Analysis>(std::make_shared<FileBuffer>(std::vector<std::uint8_t>(16), L"x", L""),
                                               nullptr);
    TopStackAnalysis stack(*analysis);
    auto one = MakeTop({{1, L"1"}});
    auto other = MakeTop({{0, L"eax"}});
    constexpr Address k4G = 0x100000000ull;
    // One range of 10 GB, then neighbours that join up past 4 GB, in order.
    stack.SetStackAfter(0x1000, 0x1000 + 10 * k4G / 4, one);
    const Address next = 0x1000 + 10 * k4G / 4;
    stack.SetStackAfter(next, next + k4G - 2, other);
    stack.SetStackAfter(next + k4G - 2, next + k4G + 6, other);
    stack.SetStackAfter(next + k4G + 6, next + k4G + 7, one);
    // Out of order, joining the run before it only where it fits.
    stack.SetStackAfter(0x10, 0x20, other);
    stack.SetStackAfter(0x20, 0x30, other);
    ExpectStacks(stack, {
        {0x1000, {}},
        {0x1001, one->values},
        {0x1000 + k4G - 1, one->values},
        {0x1000 + k4G, one->values}, // where the first piece ends
        {0x1000 + k4G + 1, one->values},
        {0x1000 + 2 * k4G, one->values},
        {next, one->values},
        {next + 1, other->values},
        {next + k4G - 2, other->values},
        {next + k4G, other->values},
        {next + k4G + 6, other->values},
        {next + k4G + 7, {}}, // past the last run
        {0x11, other->values},
        {0x20, other->values},
        {0x2F, other->values},
        {0x30, {}},
    });
    TopStack running;
    stack.GetStackEffect(0x1000 + 2 * k4G + 5, running);
    EXPECT_EQ(running.values, one->values);
}

// Numbers are kept in two halves and an effect's three counts share one
// word: every bit of each comes back, the largest counts too, and an effect
// past them is refused without touching what was kept.
TEST(StackStorage, NumbersAndCountsAtTheirLimits)
{
    auto analysis = std::make_shared<Analysis>(std::make_shared<FileBuffer>(std::vector<std::uint8_t>(16), L"x", L""),
                                               nullptr);
    TopStackAnalysis stack(*analysis);
    stack.Reserve(1, 1, 2, 16);

    const std::vector<StackValue> numbers = {
        {std::numeric_limits<std::int64_t>::min(), L"min"}, {std::numeric_limits<std::int64_t>::max(), L"max"},
        {-1, L"-1"}, {0x100000000ll, L"2^32"}, {0xFFFFFFFFll, L"2^32-1"}, {-0x80000000ll, L"-2^31"}};
    stack.SetBlockStack(0x10, MakeTop(numbers));
    stack.SetStackAfter(0x10, 0x12, MakeTop({numbers.rbegin(), numbers.rend()}));
    StackEffect small;
    small.pushed = numbers;
    small.assigned.push_back({StackValue{-1, L"arg1"}, numbers[0]});
    small.dropped = {numbers[1], numbers[3]};
    stack.SetEffect(0x10, small);

    StackEffect largest;
    largest.pushed.assign(2047, StackValue{-2, L"p"});
    largest.assigned.assign(1023, {StackValue{0, L"arg"}, StackValue{0x123456789ll, L"a"}});
    largest.dropped.assign(2047, StackValue{3, L"d"});
    stack.SetEffect(0x11, largest);

    struct TooMany {
        std::size_t pushed, assigned, dropped;
    };
    for (const TooMany& c : {TooMany{2048, 0, 0}, TooMany{0, 1024, 0}, TooMany{0, 0, 2048}}) {
        SCOPED_TRACE(testing::Message() << c.pushed << "/" << c.assigned << "/" << c.dropped);
        StackEffect over;
        over.pushed.assign(c.pushed, StackValue{1, L"1"});
        over.assigned.assign(c.assigned, {std::nullopt, StackValue{1, L"1"}});
        over.dropped.assign(c.dropped, StackValue{1, L"1"});
        EXPECT_THROW(stack.SetEffect(0x11, over), std::length_error);
    }

    EXPECT_EQ(stack.GetStackAtAddress(0x10).values, numbers);
    EXPECT_EQ(stack.GetStackAtAddress(0x11).values, std::vector<StackValue>(numbers.rbegin(), numbers.rend()));
    TopStack running;
    EXPECT_TRUE(SameEffect(stack.GetStackEffect(0x10, running), small));
    EXPECT_TRUE(SameEffect(stack.GetStackEffect(0x11, running), largest));
}

} // namespace stack_test
