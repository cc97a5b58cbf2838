// The Windows programs without the C run time (tests/fixtures/nocrt.c), whose
// whole analysis the golden dumps keep, against what GNU objdump reads of
// them: the entry point, the imports at their slots and the instructions
// that read those slots, and exactly the functions the file and its code
// give: the entry point, the export, every direct call's target and, in the
// 64-bit program with its symbol table, the unwind table's functions with
// their extents and names and the import stubs.
#include "engine/zefra.h"
#include "tests/support/buildpaths.h"
#include "tests/support/commandoutput.h"
#include "tests/support/objdump.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace nocrtprogram_test {

namespace {

namespace fs = std::filesystem;
using namespace zefra;

struct Program {
    const char* file;
    const char* objdump;
    unsigned pointerSize;
    bool symbols; // linked with its COFF symbol table
};

// What objdump -p and -d say of the program, in virtual addresses.
struct ObjdumpFacts {
    std::uint64_t imageBase = 0;
    std::uint64_t entry = 0;
    std::map<std::uint64_t, std::string> imports;       // slot -> imported name
    std::map<std::uint64_t, std::string> exports;       // address -> exported name
    std::map<std::uint64_t, std::uint64_t> unwound;     // .pdata: start -> end
    std::map<std::uint64_t, std::string> labels;        // symbols objdump -d names code by
    std::map<std::uint64_t, std::uint64_t> slotReaders; // instruction -> the import slot it reads
    std::set<std::uint64_t> jumpsThroughSlot;           // "jmp [slot]"
};

std::uint64_t Hex(const std::string& text)
{
    return std::stoull(text, nullptr, 16);
}

ObjdumpFacts ReadObjdump(const std::string& tool, const fs::path& path, unsigned pointerSize)
{
    ObjdumpFacts facts;
    std::istringstream headers(RunCommand(tool + " -p '" + path.string() + "'"));
    const std::regex imageBase(R"(^ImageBase\s+([0-9a-f]+)$)"), entry(R"(^AddressOfEntryPoint\s+([0-9a-f]+)$)");
    // " 00006000\t00006028 00000000 00000000 0000610c 0000604c": a library's
    // descriptor, its first import slot last; then "\t6070\t  355  ExitProcess"
    // for each of its imports, in the order of their slots. The descriptor
    // of zeros ends the list.
    const std::regex descriptor(R"(^ [0-9a-f]+\t[0-9a-f]+ [0-9a-f]+ [0-9a-f]+ [0-9a-f]+ ([0-9a-f]+)$)");
    const std::regex imported(R"(^\t[0-9a-f]+\t\s*\d+\s+(\S+)$)");
    const std::regex exportRva(R"(^\t\[\s*(\d+)\] \+base\[\s*\d+\] ([0-9a-f]+) Export RVA$)");
    const std::regex exportName(R"(^\t\[\s*(\d+)\] (\S+)$)");
    const std::regex unwind(R"(^ [0-9a-f]+:\t([0-9a-f]+) ([0-9a-f]+) [0-9a-f]+$)");
    std::uint64_t slot = 0;
    std::map<unsigned long, std::uint64_t> exportRvas;
    std::smatch m;
    for (std::string line; std::getline(headers, line);) {
        if (std::regex_search(line, m, imageBase)) {
            facts.imageBase = Hex(m[1]);
        } else if (std::regex_search(line, m, entry)) {
            facts.entry = Hex(m[1]);
        } else if (std::regex_search(line, m, descriptor)) {
            slot = Hex(m[1]);
        } else if (slot && std::regex_search(line, m, imported)) {
            facts.imports[facts.imageBase + slot] = m[1];
            slot += pointerSize;
        } else if (std::regex_search(line, m, exportRva)) {
            exportRvas[std::stoul(m[1])] = Hex(m[2]);
        } else if (std::regex_search(line, m, exportName)) {
            facts.exports[facts.imageBase + exportRvas.at(std::stoul(m[1]))] = m[2];
        } else if (std::regex_search(line, m, unwind)) {
            facts.unwound[Hex(m[1])] = Hex(m[2]);
        }
    }
    facts.entry += facts.imageBase;

    // "0000000140001172 <mix>:" and the instructions that name an import
    // slot: "call DWORD PTR ds:0x406068",
    // "jmp QWORD PTR [rip+0x5df2]        # 1400070a8 <__imp_WriteFile>".
    std::istringstream code(RunCommand(tool + " -d -M intel -w '" + path.string() + "'"));
    const std::regex label(R"(^([0-9a-f]+) <([^>]+)>:$)");
    const std::regex instruction(R"(^\s*([0-9a-f]+):\t[^\t]*\t(\S+)\s.*(?:ds:0x|# )([0-9a-f]+))");
    for (std::string line; std::getline(code, line);) {
        if (std::regex_search(line, m, label) && m[2].str().front() != '.') {
            facts.labels[Hex(m[1])] = m[2];
        } else if (std::regex_search(line, m, instruction) && facts.imports.count(Hex(m[3]))) {
            facts.slotReaders[Hex(m[1])] = Hex(m[3]);
            if (m[2] == "jmp")
                facts.jumpsThroughSlot.insert(Hex(m[1]));
        }
    }
    return facts;
}

std::string HexText(std::uint64_t va)
{
    std::ostringstream s;
    s << "0x" << std::hex << va;
    return s.str();
}

class NoCrtProgram : public ::testing::TestWithParam<Program> {};

} // namespace

TEST_P(NoCrtProgram, AgreesWithObjdump)
{
    const Program program = GetParam();
    const fs::path path = buildpaths::Fixture(program.file);
    if (!fs::exists(path))
        GTEST_SKIP() << "no MinGW cross compiler built " << path;
    if (RunCommand(std::string("command -v ") + program.objdump).empty())
        GTEST_SKIP() << "no " << program.objdump;
    const ObjdumpFacts facts = ReadObjdump(program.objdump, path, program.pointerSize);
    ASSERT_NE(facts.imageBase, 0u);
    ASSERT_GE(facts.imports.size(), 8u) << "objdump listed no imports";
    ASSERT_EQ(facts.exports.size(), 1u);
    ASSERT_EQ(facts.unwound.empty(), program.pointerSize == 4) << "only the 64-bit program has an unwind table";

    auto file = std::make_shared<CFile>(path.string());
    auto analysis = std::make_shared<Analysis>(file, nullptr);
    analysis->Run();
    auto functions = analysis->GetAnnotation<Functions>();
    auto symbols = analysis->GetAnnotation<Symbols>();
    auto xrefs = analysis->GetAnnotation<CrossReference>();
    ASSERT_TRUE(functions && symbols && xrefs);
    auto mapping = analysis->GetMapping();
    auto ea = [&](std::uint64_t va) { return mapping->Va2Ea(va); };

    EXPECT_EQ(mapping->Ea2Va(analysis->GetEntryPoint()), facts.entry);

    // Each import at its slot, and nothing else taken for one.
    std::size_t imports = 0;
    for (const auto& [start, note] : symbols->GetIndex()) {
        const auto* symbol = dynamic_cast<const Symbol*>(note);
        imports += symbol && symbol->GetType() == Symbol::IMPORT;
    }
    EXPECT_EQ(imports, facts.imports.size());
    for (const auto& [slot, name] : facts.imports) {
        bool found = false;
        for (const Symbol* s : symbols->GetSymbolsAt(ea(slot)))
            found = found || (s->GetType() == Symbol::IMPORT && ConvertToUtf8(s->GetName()) == name);
        EXPECT_TRUE(found) << name << " at " << HexText(slot);
    }
    // Every instruction that calls or reads through a slot refers to it.
    ASSERT_GE(facts.slotReaders.size(), facts.imports.size()) << "every import is used";
    for (const auto& [va, slot] : facts.slotReaders) {
        const References* refs = xrefs->FindAt(ea(slot));
        bool found = false;
        for (const Reference& r : refs ? refs->GetList() : zefra::ReferenceList{})
            found = found || r.address == ea(va);
        EXPECT_TRUE(found) << HexText(va) << " reads the slot of " << facts.imports.at(slot);
    }

    // The functions the file and its code give, with the names objdump
    // gives them where it has one; an unnamed entry point is "EntryPoint".
    std::map<std::uint64_t, std::string> expected; // start -> name, empty for a made-up one
    expected[facts.entry] = "EntryPoint";
    for (const auto& [va, insn] : testsupport::Objdump(program.objdump, path))
        if (insn.callTarget)
            expected[insn.callTarget] = "";
    for (const auto& [va, end] : facts.unwound)
        expected[va] = "";
    for (const auto& va : facts.jumpsThroughSlot)
        expected[va] = facts.imports.at(facts.slotReaders.at(va));
    for (auto& [va, name] : expected)
        if (program.symbols && facts.labels.count(va))
            name = facts.labels.at(va);
    for (const auto& [va, name] : facts.exports)
        expected[va] = name;
    EXPECT_EQ(program.symbols, !facts.labels.empty()) << "a stripped program gives objdump no label";
    // Sanity of the fixture: the program's own functions and the import stubs.
    EXPECT_GE(expected.size(), program.symbols ? 17u : 9u);

    std::vector<std::string> found, wanted;
    for (const auto& [start, function] : functions->GetElements())
        found.push_back(HexText(mapping->Ea2Va(start)));
    for (const auto& [va, name] : expected)
        wanted.push_back(HexText(va));
    EXPECT_EQ(found, wanted);
    for (const auto& [va, name] : expected) {
        const Function* f = functions->FindAt(ea(va));
        if (!f)
            continue; // reported above
        if (name.empty()) {
            EXPECT_TRUE(f->HasDefaultName()) << HexText(va) << " " << ConvertToUtf8(f->GetName());
        } else {
            EXPECT_EQ(ConvertToUtf8(f->GetName()), name) << HexText(va);
        }
        if (facts.unwound.count(va)) {
            EXPECT_EQ(f->GetSize(), facts.unwound.at(va) - va) << name;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Programs, NoCrtProgram,
                         ::testing::Values(Program{"nocrt-x86_64.exe", "x86_64-w64-mingw32-objdump", 8, true},
                                           Program{"nocrt-i686.exe", "i686-w64-mingw32-objdump", 4, false}),
                         [](const auto& info) { return info.param.pointerSize == 8 ? "x86_64" : "i686"; });

} // namespace nocrtprogram_test
