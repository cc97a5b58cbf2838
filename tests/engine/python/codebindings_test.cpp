// What scripts read of the code analyses: instructions as text, decompiled
// functions and cross references, against the engine's own answers for a
// program the build compiles.
#include "engine/code/assembly.h"
#include "engine/code/cfg.h"
#include "engine/code/components.h"
#include "engine/code/decompiler.h"
#include "engine/core/analysis.h"
#include "engine/core/components.h"
#include "engine/core/environment.h"
#include "engine/core/file.h"
#include "engine/core/mapping.h"
#include "engine/data/components.h"
#include "tests/support/buildpaths.h"

#include <gtest/gtest.h>
#include <pybind11/embed.h>
#include <pybind11/stl.h>

#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

#include <unistd.h>

namespace codebindings_test {

namespace py = pybind11;
namespace fs = std::filesystem;
using namespace zefra;

// An embedded module has to be registered during static initialisation, before the interpreter
// starts, so it sits at namespace scope. Its body runs on the first import in Exec, and that is
// when the engine's classes become known to pybind11.
PYBIND11_EMBEDDED_MODULE(zefra_code_test, m)
{
    zefra::AnalysisEnvironment::MakePythonBindings(m);
}

namespace {

using Listing = std::vector<std::tuple<Address, std::uint64_t, std::wstring>>;

// The tests share one analysed program and one interpreter. Each test first works out the expected
// answer in C++, then takes Locks, runs a script through Exec and compares the result.
class CodeBindingsTest : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // The process id keeps test processes running at the same time out of each other's
        // directories. TearDownTestSuite builds the same path again to remove it.
        const fs::path root = fs::temp_directory_path() / ("quorix-codebindings-" + std::to_string(getpid()));
        fs::create_directories(root);
        s_env = std::make_shared<AnalysisEnvironment>(root, root, "", "", "", "");
        // The interpreter must be running before any test constructs Locks or calls Exec.
        s_env->GetPython()->Start({});
        s_program = std::make_shared<Analysis>(
            std::make_shared<CFile>(fs::path(buildpaths::FixtureDir()) / "sample-native.elf"), nullptr);
        s_program->Run();
    }

    static void TearDownTestSuite()
    {
        s_program.reset();
        std::error_code ignored;
        // The error_code overload reports a failed removal through its argument rather than by
        // throwing, so leftover files can't fail the suite.
        fs::remove_all(fs::temp_directory_path() / ("quorix-codebindings-" + std::to_string(getpid())), ignored);
    }

    // Members are built in declaration order and destroyed in reverse: the engine's mutex is taken
    // before the GIL and released after it. Declare a Locks ahead of any Python object in a test,
    // so that those objects are destroyed while the GIL is still held.
    struct Locks {
        std::lock_guard<std::recursive_mutex> lock{s_env->GetPython()->GetPybindLock()};
        py::gil_scoped_acquire gil;
    };

    // Runs `code` with the analysis as `a`; answers its global `result`.
    static py::object Exec(const std::shared_ptr<Analysis>& analysis, const std::string& code)
    {
        // The import has to come before the analysis is put into globals, because pybind11 can't
        // convert a C++ object whose class isn't registered yet. Later calls find the module
        // already loaded.
        py::module_::import("zefra_code_test"); // the engine's classes, as the application registers them
        // A new dictionary for each call keeps names set by one script out of the next. A script
        // that never sets `result` makes the final lookup throw.
        py::dict globals;
        globals["a"] = analysis;
        py::exec(code, globals);
        return globals["result"];
    }

    // A function of the program with a few instructions.
    static const Function& SomeFunction()
    {
        const auto& functions = s_program->GetOrCreate<Functions>()->GetElements();
        // Takes the first function that is long enough. Four instructions leave room to tell a
        // listing cut to two from a full one, and to start a range past the first instruction.
        for (const auto& [start, function] : functions)
            if (EngineListing(start, start + function.GetSize()).size() >= 4)
                return function;
        ADD_FAILURE() << "the program has no function of 4 instructions";
        return functions.begin()->second;
    }

    // The instructions starting in [start, end) as the engine shows them.
    static Listing EngineListing(Address start, Address end)
    {
        auto assembly = s_program->GetOrCreate<Assembly>();
        Listing listing;
        // Only the start address decides membership, so an instruction that starts before `end`
        // but runs beyond it is still listed whole.
        for (const Instruction& insn : assembly->GetInstructions())
            if (insn.GetStart() >= start && insn.GetStart() < end)
                listing.emplace_back(insn.GetStart(), insn.GetSize(),
                                     insn.Disassemble(true, true, s_program->GetOrCreate<FileStructure>(),
                                                      s_program->GetOrCreate<Functions>(),
                                                      s_program->GetOrCreate<Symbols>(),
                                                      s_program->GetOrCreate<Strings>()));
        return listing;
    }

    static std::shared_ptr<AnalysisEnvironment> s_env;
    static std::shared_ptr<Analysis> s_program;
};

std::shared_ptr<AnalysisEnvironment> CodeBindingsTest::s_env;
std::shared_ptr<Analysis> CodeBindingsTest::s_program;

TEST_F(CodeBindingsTest, InstructionsAreTheEngineListingOfTheRange)
{
    const Function& function = SomeFunction();
    const Address start = function.GetStart();
    const Address end = start + function.GetSize();
    const Listing all = EngineListing(start, end);
    ASSERT_GE(all.size(), 4u);
    const Address second = std::get<0>(all[1]);

    Locks locks;
    const std::string range = std::to_string(start) + ", " + std::to_string(end);
    // Four queries: the whole range, the range limited to two, the range begun one byte late, and
    // a limit of zero. If the first instruction covers 100 to 103, the third query starts at 101
    // and its first entry must be the one at 104.
    const auto t = Exec(s_program, "result = (a.instructions(" + range + "), a.instructions(" + range +
                                       ", 2), a.instructions(" + std::to_string(start + 1) + ", " +
                                       std::to_string(end) + "), a.instructions(" + range + ", 0))")
                       .cast<std::tuple<Listing, Listing, Listing, Listing>>();
    EXPECT_EQ(std::get<0>(t), all);
    EXPECT_EQ(std::get<1>(t), Listing(all.begin(), all.begin() + 2));
    // An instruction that begins before the range is not part of it.
    ASSERT_FALSE(std::get<2>(t).empty());
    EXPECT_EQ(std::get<0>(std::get<2>(t).front()), second);
    // A limit of zero means no instructions, not an unlimited listing.
    EXPECT_TRUE(std::get<3>(t).empty());
}

TEST_F(CodeBindingsTest, DecompileAnswersTheFunctionSourceOrNone)
{
    const Function& function = SomeFunction();
    auto decompiler = std::dynamic_pointer_cast<const FunctionDecompiler>(s_program->GetOrCreate<Decompiler>());
    ASSERT_TRUE(decompiler);
    std::vector<DecompiledToken> tokens;
    ASSERT_TRUE(decompiler->Decompile(function.GetStart(), tokens));
    // The expected source is the token texts joined in order, with a newline in place of each
    // END_OF_LINE token.
    std::wstring expected;
    for (const auto& token : tokens)
        expected += token.kind == DecompiledToken::END_OF_LINE ? L"\n" : token.text;

    auto text = std::make_shared<Analysis>(
        std::make_shared<FileBuffer>(std::vector<std::uint8_t>{'h', 'e', 'l', 'l', 'o', '\n'}, L"note.txt", L""),
        nullptr);
    text->Run();

    Locks locks;
    const auto source =
        Exec(s_program, "result = a.decompile(" + std::to_string(function.GetStart()) + ")").cast<std::wstring>();
    EXPECT_EQ(source, expected);
    EXPECT_NE(source.find(L'\n'), std::wstring::npos);
    // Only where a function starts: not inside one, nor in data.
    const Address data = s_program->GetMapping()->Va2Ea(0x4010); // the program's .data
    // Checks that the address is mapped and lies in no function, so that None below really is the
    // answer for data.
    ASSERT_NE(data, kNoAddress);
    ASSERT_EQ(s_program->GetOrCreate<Functions>()->FindContaining(data), nullptr);
    // With at least four instructions the function is longer than one byte, so start + 1 is still
    // inside it.
    const auto elsewhere = Exec(s_program, "result = (a.decompile(" + std::to_string(function.GetStart() + 1) +
                                               "), a.decompile(" + std::to_string(data) + "))")
                               .cast<py::tuple>();
    EXPECT_TRUE(elsewhere[0].is_none());
    EXPECT_TRUE(elsewhere[1].is_none());
    // A text file has no code: nothing to list or decompile.
    const auto none = Exec(text, "result = (a.instructions(0, 6), a.decompile(0))").cast<py::tuple>();
    EXPECT_EQ(none[0].cast<py::list>().size(), 0u);
    EXPECT_TRUE(none[1].is_none());
}

TEST_F(CodeBindingsTest, CrossReferenceElementsListTheirReferences)
{
    auto xrefs = s_program->GetOrCreate<CrossReference>();
    // Points into the cross references' own container, so `xrefs` has to stay alive while it is
    // used.
    const References* element = nullptr;
    for (const auto& [start, refs] : xrefs->GetElements())
        if (refs.GetList().size() >= 2) {
            element = &refs;
            break;
        }
    ASSERT_TRUE(element) << "no address is referred to twice";
    // Kind and flags are held as plain ints, the form the script's tuples are cast to. The
    // comparison covers the order of the references too.
    std::vector<std::tuple<Address, int, int>> expected;
    for (const Reference& r : element->GetList())
        expected.emplace_back(r.address, r.kind, r.flags);

    Locks locks;
    const auto t = Exec(s_program, "result = (a.get_annotation('XREF').find(" + std::to_string(element->GetStart()) +
                                       ").references, next(iter(a.get_annotation('FUNC'))).references)")
                       .cast<py::tuple>();
    EXPECT_EQ(t[0].cast<decltype(expected)>(), expected);
    EXPECT_TRUE(t[1].is_none()); // a function is no list of references
}

TEST_F(CodeBindingsTest, InstructionElementsOutliveTheirLookups)
{
    // Instructions of different sizes, each found by its own lookup and read
    // only once all were found.
    auto assembly = s_program->GetOrCreate<Assembly>();
    std::vector<std::pair<Address, std::uint64_t>> expected;
    std::uint64_t lastSize = 0;
    for (const Instruction& insn : assembly->GetInstructions())
        if (insn.GetSize() != lastSize && expected.size() < 8) {
            // Each pick differs in size from the pick before it, though sizes may recur: sizes 1,
            // 3, 3, 4, 1 give 1, 3, 4, 1. If lookups shared one reused object, every note would
            // show the last instruction found, and the comparison would fail.
            expected.emplace_back(insn.GetStart(), insn.GetSize());
            lastSize = insn.GetSize();
        }
    ASSERT_EQ(expected.size(), 8u);
    std::string starts;
    for (const auto& [start, size] : expected)
        starts += std::to_string(start) + ",";

    Locks locks;
    // The list of notes is complete before any address or size is read. The trailing comma in
    // `starts` is valid in a Python tuple. The zip with range(3) ends the walk after three
    // elements, matching the C++ loop below.
    const auto got = Exec(s_program, "asmb = a.get_annotation('ASMB')\n"
                                     "notes = [asmb.find(x) for x in (" + starts + ")]\n"
                                     "walked = [n for n, _ in zip(iter(asmb), range(3))]\n"
                                     "result = ([(n.address, n.size) for n in notes], [n.size for n in walked])")
                         .cast<py::tuple>();
    EXPECT_EQ(got[0].cast<decltype(expected)>(), expected);
    std::vector<std::uint64_t> walked;
    for (auto it = assembly->begin(); !it.AtEnd() && walked.size() < 3; ++it)
        walked.push_back(it.Get()->GetSize());
    EXPECT_EQ(got[1].cast<std::vector<std::uint64_t>>(), walked);
}

} // namespace

} // namespace codebindings_test
