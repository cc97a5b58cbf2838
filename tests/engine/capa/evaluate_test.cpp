// Evaluating rules over a small hand-made set of features: scopes and
// subscopes, counting, negation, matches of other rules, and the places a
// match reports.
#include "engine/capa/evaluate.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

namespace evaluate_test {

using namespace zefra;
using namespace zefra::capa;

namespace {

// Two functions. f1 [0x100, 0x200): block 0x100 (a tight xor loop) and block
// 0x120 (VirtualAlloc with 0x40); f2 [0x200, 0x300): one block, nothing.
// The file has a string and an import.
std::unique_ptr<FeatureIndex> Sample()
{
    auto x = std::make_unique<FeatureIndex>();
    x->functions = {{0x100, 0x200}, {0x200, 0x300}};
    x->blocks = {{0x100, 0x120}, {0x120, 0x200}, {0x200, 0x300}};
    for (Address a = 0x100; a < 0x300; a += 4)
        x->instructions.push_back({a, a + 4});
    x->bits = 64;
    auto add = [&](FeatureKind kind, Scope level, const std::string& text, std::uint64_t number,
                   std::vector<Address> at, std::uint8_t operand = 0) {
        const FeatureId id = x->Intern(kind, level, text, number, operand);
        for (Address a : at)
            x->Add(id, a);
    };
    const auto I = Scope::INSTRUCTION;
    add(FeatureKind::MNEMONIC, I, "xor", 0, {0x104, 0x108});
    add(FeatureKind::CHARACTERISTIC, I, "nzxor", 0, {0x104});
    add(FeatureKind::CHARACTERISTIC, Scope::BASIC_BLOCK, "tight loop", 0, {0x100});
    add(FeatureKind::MNEMONIC, I, "mov", 0, {0x124, 0x130, 0x204});
    add(FeatureKind::NUMBER, I, "", 0x40, {0x124});
    add(FeatureKind::OPERAND_NUMBER, I, "", 0x40, {0x124}, 1);
    add(FeatureKind::NUMBER, I, "", 0x10, {0x130});
    add(FeatureKind::OFFSET, I, "", ~std::uint64_t{3}, {0x134}); // -4
    add(FeatureKind::API, I, "virtualalloc", 0, {0x128});
    add(FeatureKind::STRING, I, "hello World", 0, {0x12c});
    add(FeatureKind::STRING, Scope::FILE, "Software\\Run", 0, {0x1000});
    add(FeatureKind::IMPORT, Scope::FILE, "kernel32.virtualalloc", 0, {0x2000});
    add(FeatureKind::BYTES, I, std::string("\x01\x02\x03\x04", 4), 0, {0x138});
    add(FeatureKind::BASIC_BLOCK, Scope::BASIC_BLOCK, "", 0, {0x100, 0x120, 0x200});
    x->AddGlobal(FeatureKind::OS, "windows");
    x->AddGlobal(FeatureKind::ARCH, "amd64");
    x->Finish();
    return x;
}

std::string RuleYaml(const std::string& name, const std::string& scope, const std::string& features,
                 const std::string& nameSpace = "t")
{
    return "rule:\n  meta:\n    name: " + name + "\n    namespace: " + nameSpace + "\n    scopes:\n      static: " +
           scope + "\n  features:\n" + features;
}

// Match addresses of each rule, evaluated in rule-set order: by one
// Evaluator taking them one at a time, or side by side on `threads` threads.
std::map<std::string, std::vector<std::shared_ptr<RuleMatch>>> Evaluate(FeatureIndex& index,
                                                                      const std::vector<std::string>& texts,
                                                                      int threads = 0)
{
    std::vector<std::shared_ptr<zefra::capa::Rule>> rules;
    for (const auto& t : texts) {
        auto read = ReadRules(t, "t.yml", false);
        EXPECT_TRUE(read.errors.empty()) << t;
        rules.insert(rules.end(), read.rules.begin(), read.rules.end());
    }
    auto set = RuleSet::Link(rules, {}, texts.size());
    for (const auto& u : set->GetUnsupported())
        ADD_FAILURE() << u.rule->name << ": " << u.reason;
    std::map<std::string, std::vector<std::shared_ptr<RuleMatch>>> out;
    if (threads > 0) {
        auto evaluated = EvaluateRules(index, set->GetRules(), threads);
        for (std::size_t i = 0; i < set->GetRules().size(); ++i)
            out[set->GetRules()[i]->definition->name] = evaluated.matches[i];
        return out;
    }
    Evaluator evaluator(index);
    for (const auto& r : set->GetRules())
        out[r->definition->name] = evaluator.Evaluate(*r);
    return out;
}

std::vector<Address> Addresses(const std::vector<std::shared_ptr<RuleMatch>>& matches)
{
    std::vector<Address> out;
    for (const auto& m : matches)
        out.push_back(m->address);
    return out;
}

// Rules on the matches of other rules, by name and by namespace, of the
// same scope, of narrower and of wider ones, on the Sample features.
std::vector<std::string> RulesOnRules()
{
    return {
        RuleYaml("alloc", "instruction", "    - api: VirtualAlloc\n", "memory/alloc"),
        RuleYaml("loop", "basic block", "    - characteristic: tight loop\n", "lib"),
        RuleYaml("rwx", "basic block", "    - and:\n      - match: alloc\n      - number: 0x40\n"),
        RuleYaml("by namespace", "function", "    - and:\n      - match: memory\n      - match: loop\n"),
        RuleYaml("counted", "function", "    - count(match(loop)): 1\n"),
        RuleYaml("file rule", "file", "    - match: memory/alloc\n"),
        RuleYaml("on file rule", "file", "    - and:\n      - match: file rule\n      - os: windows\n"),
        RuleYaml("on rwx", "function", "    - match: rwx\n"),
        // Inside a block, a function rule holds where its function matched.
        RuleYaml("wider in block", "function",
                 "    - basic block:\n      - and:\n        - number: 0x40\n        - match: by namespace\n"),
        RuleYaml("wider block rule", "basic block", "    - and:\n      - match: by namespace\n      - mnemonic: mov\n"),
        RuleYaml("same scope", "basic block", "    - basic block:\n      - number: 0x40\n"),
        RuleYaml("never", "instruction", "    - api: absent\n", "never"),
        RuleYaml("on never", "function", "    - or:\n      - match: never\n      - api: absent\n"),
    };
}

} // namespace

TEST(CapaEvaluation, StatementsAndScopes)
{
    constexpr Address kFile = kNoAddress;
    struct Case {
        std::string scope, features;
        std::vector<Address> matches;
    } cases[] = {
        // Features, as the scope sees them.
        {"function", "    - api: kernel32.VirtualAlloc\n", {0x100}},
        {"basic block", "    - api: VirtualAlloc\n", {0x120}},
        {"instruction", "    - api: VirtualAlloc\n", {0x128}},
        {"function", "    - import: kernel32.VirtualAlloc\n", {}}, // imports belong to the file
        {"file", "    - import: kernel32.VirtualAlloc\n", {kFile}},
        {"file", "    - api: virtualalloc\n", {kFile}}, // the file sees what its functions do
        {"function", "    - string: \"hello World\"\n", {0x100}},
        {"function", "    - string: \"hello\"\n", {}},
        {"function", "    - substring: \"lo Wo\"\n", {0x100}},
        {"function", "    - string: /^hello world$/i\n", {0x100}},
        {"function", "    - string: /^hello world$/\n", {}},
        {"function", "    - string: /Software/\n", {}}, // a file string, not referenced by code
        {"file", "    - string: /Software/\n", {kFile}},
        // Caseless patterns read each string's own lower-case form.
        {"file", "    - string: /software.run/i\n", {kFile}},
        {"file", "    - string: /SOFTWARE/i\n", {kFile}},
        {"file", "    - string: /software/\n", {}},
        {"file", "    - string: /world.software/i\n", {}},
        {"function", "    - bytes: 01 02\n", {0x100}},
        {"function", "    - bytes: 02 03\n", {}},
        {"function", "    - offset: -0x4\n", {0x100}},
        {"function", "    - number: 0x40 = PAGE_EXECUTE_READWRITE\n", {0x100}},
        {"function", "    - operand[1].number: 0x40\n", {0x100}},
        {"function", "    - operand[0].number: 0x40\n", {}},
        {"function", "    - number/x32: 0x40\n", {}}, // a 64-bit file
        {"function", "    - number/x64: 0x40\n", {0x100}},
        {"function", "    - characteristic: tight loop\n", {0x100}},
        {"instruction", "    - characteristic: tight loop\n", {}}, // a block's feature
        {"function", "    - mnemonic: MOV\n", {0x100, 0x200}},
        // Globals hold everywhere.
        {"function", "    - and:\n      - os: windows\n      - mnemonic: mov\n", {0x100, 0x200}},
        {"function", "    - and:\n      - arch: i386\n      - mnemonic: mov\n", {}},
        {"file", "    - os: any\n", {kFile}},
        // Statements.
        {"function", "    - and:\n      - mnemonic: xor\n      - api: VirtualAlloc\n", {0x100}},
        {"basic block", "    - and:\n      - mnemonic: xor\n      - api: VirtualAlloc\n", {}},
        {"function", "    - or:\n      - api: nothing\n      - number: 0x10\n", {0x100}},
        {"function", "    - not:\n      - mnemonic: xor\n", {0x200}},
        {"function", "    - 2 or more:\n      - mnemonic: xor\n      - api: nothing\n      - number: 0x10\n", {0x100}},
        {"function", "    - 3 or more:\n      - mnemonic: xor\n      - api: nothing\n      - number: 0x10\n", {}},
        {"function", "    - and:\n      - mnemonic: mov\n      - optional:\n        - api: nothing\n", {0x100, 0x200}},
        // Counting.
        {"function", "    - count(mnemonic(xor)): 2\n", {0x100}},
        {"function", "    - count(mnemonic(xor)): 3 or more\n", {}},
        {"function", "    - count(mnemonic(xor)): 1 or fewer\n", {0x200}},
        {"function", "    - count(mnemonic(xor)): (1, 2)\n", {0x100}},
        {"function", "    - count(basic blocks): 2\n", {0x100}},
        {"function", "    - count(characteristic(nzxor)): 0\n", {0x200}},
        // Subscopes: the statements must hold in one block / instruction.
        {"function", "    - basic block:\n      - and:\n        - characteristic: tight loop\n        - characteristic: nzxor\n", {0x100}},
        {"function", "    - instruction:\n      - mnemonic: mov\n      - number: 0x40\n", {0x100}},
        {"function", "    - instruction:\n      - mnemonic: xor\n      - number: 0x40\n", {}},
        {"file", "    - function:\n      - count(basic blocks): 1\n", {kFile}},
        {"basic block", "    - instruction:\n      - mnemonic: mov\n      - number: 0x10\n", {0x120}},
    };
    for (const auto& c : cases) {
        auto index = Sample();
        auto result = Evaluate(*index, {RuleYaml("r", c.scope, c.features)});
        EXPECT_EQ(Addresses(result["r"]), c.matches) << c.scope << "\n" << c.features;
    }
}

// Where a match holds and why: the tree of statement results with the
// addresses of their hits, and the extent of the match.
TEST(CapaEvaluation, MatchResultsCarryTheirPlaces)
{
    auto index = Sample();
    auto result = Evaluate(
        *index, {RuleYaml("r", "function",
                      "    - and:\n      - count(mnemonic(xor)): 2 or more\n      - not:\n        - api: nothing\n"
                      "      - basic block:\n        - number: 0x40\n      - or:\n        - api: VirtualAlloc\n"
                      "        - api: absent\n")});
    ASSERT_EQ(result["r"].size(), 1u);
    const RuleMatch& m = *result["r"][0];
    EXPECT_EQ(m.address, 0x100u);
    EXPECT_EQ(m.size, 0x100u);
    const StatementResult& root = m.result;
    EXPECT_TRUE(root.matched);
    EXPECT_EQ(root.statement->ToString(), "and");
    ASSERT_EQ(root.children.size(), 4u);
    EXPECT_EQ(root.children[0].locations, (std::set<std::uint64_t>{0x104, 0x108}));
    EXPECT_TRUE(root.children[1].matched);
    EXPECT_TRUE(root.children[1].locations.empty());
    ASSERT_EQ(root.children[1].children.size(), 1u);
    EXPECT_FALSE(root.children[1].children[0].matched);
    // The subscope names the block; its child the instruction.
    EXPECT_EQ(root.children[2].locations, (std::set<std::uint64_t>{0x120}));
    ASSERT_EQ(root.children[2].children.size(), 1u);
    EXPECT_EQ(root.children[2].children[0].locations, (std::set<std::uint64_t>{0x124}));
    // Alternatives that did not hold are there, unmatched.
    ASSERT_EQ(root.children[3].children.size(), 2u);
    EXPECT_TRUE(root.children[3].children[0].matched);
    EXPECT_FALSE(root.children[3].children[1].matched);
    EXPECT_EQ(root.children[3].locations, (std::set<std::uint64_t>{0x128}));
    // The matched statements' places come together in the root.
    EXPECT_EQ(root.locations, (std::set<std::uint64_t>{0x104, 0x108, 0x120, 0x128}));
}

// Rules match the rules evaluated before them, by name and by namespace, at
// the places those matched.
TEST(CapaEvaluation, MatchesOfOtherRules)
{
    auto index = Sample();
    auto result = Evaluate(*index, RulesOnRules());
    EXPECT_EQ(Addresses(result["alloc"]), std::vector<Address>{0x128});
    EXPECT_EQ(Addresses(result["rwx"]), std::vector<Address>{0x120});
    EXPECT_EQ(Addresses(result["by namespace"]), std::vector<Address>{0x100});
    EXPECT_EQ(Addresses(result["counted"]), std::vector<Address>{0x100});
    EXPECT_EQ(Addresses(result["file rule"]), std::vector<Address>{kNoAddress});
    EXPECT_EQ(Addresses(result["on file rule"]), std::vector<Address>{kNoAddress});
    EXPECT_EQ(Addresses(result["on rwx"]), std::vector<Address>{0x100});
    EXPECT_TRUE(result["on never"].empty());
    EXPECT_EQ(Addresses(result["wider in block"]), std::vector<Address>{0x100});
    EXPECT_EQ(Addresses(result["wider block rule"]), std::vector<Address>{0x120});
    EXPECT_EQ(Addresses(result["same scope"]), std::vector<Address>{0x120});
    // The match statement's hits are where the other rule matched.
    const auto& rwx = result["rwx"][0]->result;
    EXPECT_EQ(rwx.children[0].locations, (std::set<std::uint64_t>{0x128}));
}

// Rules evaluated side by side see the matches one evaluator taking them in
// order sees: those of the rules before them, and not those of a later rule,
// also when that rule's namespace has the name a rule before it matches.
TEST(CapaEvaluation, RulesSideBySideSeeTheMatchesOfTheRulesBeforeThem)
{
    std::vector<std::string> texts = RulesOnRules();
    texts.insert(texts.end(), {
        // "net" is a rule (f1) and, later, the namespace of "later" (f2):
        // "reads net" comes between them and sees f1 only.
        RuleYaml("net", "function", "    - api: VirtualAlloc\n"),
        RuleYaml("reads net", "function", "    - match: net\n"),
        RuleYaml("later", "function", "    - and:\n      - mnemonic: mov\n      - not:\n        - mnemonic: xor\n", "net"),
    });
    auto serialIndex = Sample();
    auto serial = Evaluate(*serialIndex, texts);
    ASSERT_EQ(Addresses(serial["later"]), std::vector<Address>{0x200});
    ASSERT_EQ(Addresses(serial["reads net"]), std::vector<Address>{0x100});
    ASSERT_EQ(Addresses(serial["wider block rule"]), std::vector<Address>{0x120});
    for (int threads : {1, 2, 8}) {
        SCOPED_TRACE(threads);
        auto index = Sample();
        auto side = Evaluate(*index, texts, threads);
        ASSERT_EQ(side.size(), serial.size());
        for (const auto& [name, matches] : serial) {
            SCOPED_TRACE(name);
            EXPECT_EQ(Addresses(side[name]), Addresses(matches));
            for (std::size_t i = 0; i < matches.size() && i < side[name].size(); ++i)
                EXPECT_EQ(side[name][i]->result.locations, matches[i]->result.locations);
        }
        EXPECT_EQ(index->size(), serialIndex->size());
    }
}

// Places past 4 GiB are held apart from the others: counting and collecting
// inside an extent sees both kinds in address order, and places at no
// address count but are not collected.
TEST(CapaEvaluation, PlacesOnBothSidesOf4GiB)
{
    FeatureIndex x;
    const FeatureId id = x.Intern(FeatureKind::STRING, Scope::FILE, "s");
    for (Address a : {Address{0x2'0000'0000}, Address{0x10}, kNoAddress, Address{0xFFFF'FFFE}, Address{0xFFFF'FFFF},
                      Address{0x1'0000'0000}})
        x.Add(id, a);
    x.Finish();
    EXPECT_EQ(x.Places(id), (std::vector<Address>{0x10, 0xFFFF'FFFE, 0xFFFF'FFFF, 0x1'0000'0000, 0x2'0000'0000,
                                                   kNoAddress}));
    EXPECT_EQ(x.PlaceCount(id), 6u);
    struct Case {
        Extent extent;
        std::vector<Address> collected;
        std::size_t count;
    } cases[] = {
        {{0, kNoAddress}, {0x10, 0xFFFF'FFFE, 0xFFFF'FFFF, 0x1'0000'0000, 0x2'0000'0000}, 6},
        {{0x10, 0x11}, {0x10}, 1},
        {{0x11, 0xFFFF'FFFF}, {0xFFFF'FFFE}, 1},
        {{0xFFFF'FFFE, 0x1'0000'0001}, {0xFFFF'FFFE, 0xFFFF'FFFF, 0x1'0000'0000}, 3},
        {{0xFFFF'FFFF, 0x2'0000'0000}, {0xFFFF'FFFF, 0x1'0000'0000}, 2},
        {{0x1'0000'0001, kNoAddress}, {0x2'0000'0000}, 1},
        {{0x2'0000'0001, 0x3'0000'0000}, {}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.extent.start) + "-" + std::to_string(c.extent.end));
        std::vector<Address> collected;
        x.Collect(id, c.extent, collected);
        EXPECT_EQ(collected, c.collected);
        EXPECT_EQ(x.Count(id, c.extent), c.count);
        std::vector<Address> visited;
        x.VisitPlaces(id, c.extent, [&](Address a) { visited.push_back(a); });
        EXPECT_EQ(visited, c.collected);
    }
}

// Features found at thousands of places, on both sides of 4 GiB: the
// places where rules of each scope hold, also on the matches of wider
// rules and inside subscopes, are those a look at every instance finds.
TEST(CapaEvaluation, FrequentFeaturesHoldWhereTheyAre)
{
    // 40,000 instructions of 4 bytes, blocks of 4 instructions, functions
    // of 10 blocks; half of them above 4 GiB.
    constexpr std::size_t kInstructions = 40000, kPerBlock = 4, kBlocksPerFunction = 10;
    const Address base = 0x1'0000'0000 - 4 * kInstructions / 2;
    auto at = [&](std::size_t insn) { return base + 4 * insn; };
    FeatureIndex x;
    std::vector<Extent> blocks, functions;
    for (std::size_t i = 0; i < kInstructions; ++i)
        x.instructions.push_back({at(i), at(i + 1)});
    for (std::size_t b = 0; b < kInstructions / kPerBlock; ++b)
        blocks.push_back({at(b * kPerBlock), at((b + 1) * kPerBlock)});
    for (std::size_t f = 0; f < blocks.size() / kBlocksPerFunction; ++f)
        functions.push_back({blocks[f * kBlocksPerFunction].start, blocks[(f + 1) * kBlocksPerFunction - 1].end});
    x.blocks = Extents(blocks);
    x.functions = Extents(functions);
    x.bits = 64;
    auto hasMov = [](std::size_t block) { return block % 5 != 0; };
    auto hasNumber = [](std::size_t block) { return block % 13 == 0; };
    const FeatureId mov = x.Intern(FeatureKind::MNEMONIC, Scope::INSTRUCTION, "mov");
    const FeatureId number = x.Intern(FeatureKind::NUMBER, Scope::INSTRUCTION, "", 0x10);
    for (std::size_t b = 0; b < blocks.size(); ++b) {
        if (hasMov(b))
            x.Add(mov, at(b * kPerBlock + 1));
        if (hasNumber(b))
            x.Add(number, at(b * kPerBlock + 2));
    }
    x.Finish();

    auto matches = Evaluate(x, {
        RuleYaml("insn mov", "instruction", "    - mnemonic: mov\n"),
        RuleYaml("bb mov", "basic block", "    - mnemonic: mov\n"),
        RuleYaml("fn number", "function", "    - number: 0x10\n"),
        RuleYaml("bb mov or in fn", "basic block", "    - or:\n      - match: fn number\n      - mnemonic: mov\n"),
        RuleYaml("fn bb", "function",
                 "    - basic block:\n      - and:\n        - mnemonic: mov\n        - number: 0x10\n"),
    });
    std::map<std::string, std::vector<Address>> expected;
    auto functionHas = [&](std::size_t f, auto test) {
        for (std::size_t b = f * kBlocksPerFunction; b < (f + 1) * kBlocksPerFunction; ++b)
            if (test(b))
                return true;
        return false;
    };
    for (std::size_t b = 0; b < blocks.size(); ++b) {
        const std::size_t f = b / kBlocksPerFunction;
        if (hasMov(b)) {
            expected["insn mov"].push_back(at(b * kPerBlock + 1));
            expected["bb mov"].push_back(blocks[b].start);
        }
        if (hasMov(b) || functionHas(f, hasNumber))
            expected["bb mov or in fn"].push_back(blocks[b].start);
    }
    for (std::size_t f = 0; f < functions.size(); ++f) {
        if (functionHas(f, hasNumber))
            expected["fn number"].push_back(functions[f].start);
        if (functionHas(f, [&](std::size_t b) { return hasMov(b) && hasNumber(b); }))
            expected["fn bb"].push_back(functions[f].start);
    }
    ASSERT_GT(expected["bb mov"].size(), 4096u);
    ASSERT_FALSE(expected["fn bb"].empty());
    ASSERT_LT(expected["fn bb"].size(), functions.size());
    for (const char* rule : {"insn mov", "bb mov", "fn number", "bb mov or in fn", "fn bb"})
        EXPECT_EQ(Addresses(matches[rule]), expected[rule]) << rule;
}

} // namespace evaluate_test
