// Symbols ('SYMS'), known constants ('CONS'), exception scopes ('EXCP') and
// cross references ('XREF'): checked against the toolchain's own readers
// (nm, readelf) on fixtures the build compiles, on small files built here,
// and on damaged copies.
#include "engine/code/symbols.h"
#include "engine/zefra.h"
#include "tests/support/buildpaths.h"
#include "tests/support/bytes.h"
#include "tests/support/commandoutput.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <tuple>

namespace symbols_test {

namespace {

namespace fs = std::filesystem;
using zefra::Address;
using zefra::Symbol;

using buildpaths::Fixture;

// Options that keep a run to the components under test.
std::map<std::string, zefra::OptionValue> Quiet()
{
    return {{"str_disable", true}, {"etpy_disable", true}, {"subf_disable", true}, {"anom_disable", true}};
}

std::shared_ptr<zefra::Analysis> Analyse(std::vector<std::uint8_t> bytes,
                                         std::map<std::string, zefra::OptionValue> options = Quiet())
{
    auto file = std::make_shared<zefra::FileBuffer>(std::move(bytes), L"sample", L"");
    auto a = std::make_shared<zefra::Analysis>(file, nullptr);
    a->SetOptionInt("num_threads", 2, false);
    for (const auto& [k, v] : options)
        a->SetOption(k, v, true);
    a->Run();
    return a;
}

struct Found {
    Address address;
    Symbol::Type type;
    std::wstring name, full;
    Address record;
};

std::vector<Found> SymbolsOf(zefra::Analysis& a)
{
    std::vector<Found> out;
    if (!a.HasAnnotation(zefra::Symbols::tag))
        return out;
    auto symbols = a.GetAnnotation<zefra::Symbols>();
    for (const auto& [start, note] : symbols->GetIndex()) {
        auto* s = dynamic_cast<const Symbol*>(note);
        if (s)
            out.push_back({start, s->GetType(), s->GetName(), s->GetFullName(), s->record});
    }
    return out;
}

const Found* FindSymbol(const std::vector<Found>& list, const std::wstring& full, Symbol::Type type)
{
    for (const auto& s : list)
        if (s.full == full && s.type == type)
            return &s;
    return nullptr;
}

// ---- names ---------------------------------------------------------------------

TEST(SymbolNames, DemanglesItaniumNamesOnly)
{
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"_Z3fooi", "foo(int)"},
        {"__Z3fooi", "foo(int)"}, // the extra underscore of 32-bit Windows and Mach-O
        {"_ZN6sample7Counter3AddEi", "sample::Counter::Add(int)"},
        {"_ZNKSt6vectorIiSaIiEE4sizeEv", "std::vector<int, std::allocator<int> >::size() const"},
        {"?foo@@YAHH@Z", ""},  // the other C++ ABI stays as written
        {"main", ""},
        {"_Zgarbage!", ""},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(zefra::DemangleName(c.in), c.out) << c.in;
    EXPECT_EQ(zefra::DemangleName("_Z" + std::string(zefra::kMaxDemangledInput, 'a')), "");
}

TEST(SymbolNames, ObfuscatedNames)
{
    EXPECT_FALSE(zefra::IsObfuscatedName("CreateFileA"));
    EXPECT_FALSE(zefra::IsObfuscatedName("caf\xc3\xa9_open"));       // readable UTF-8
    EXPECT_TRUE(zefra::IsObfuscatedName("a\x01" "b"));               // control character
    EXPECT_TRUE(zefra::IsObfuscatedName("\xff\xfe"));                // not UTF-8
    EXPECT_TRUE(zefra::IsObfuscatedName("\xe2\x80\x8b\xe2\x80\x8c")); // no ASCII at all
}

// Names are kept with one byte a character when ASCII, else as given: every
// character reads back, also those that are not ASCII, lone surrogates and
// NUL, in the name, the module or both.
TEST(SymbolNames, NameKeptOnceWhenItEndsTheFullName)
{
    const std::wstring nul(L"a\0b", 3);
    const struct {
        std::wstring name;
        std::wstring full;
    } cases[] = {
        {L"CreateFileA", L"kernel32.CreateFileA"}, // an import: the name ends the full name
        {L"main", L"main"},
        {L"", L"libc.exit"},
        {L"", L""},
        {L"other", L"kernel32.CreateFileA"},     // names made by hand need not match
        {L"A.CreateFileA", L"CreateFileA"},      // longer than the full name
        {L"caf\u00e9", L"mod.caf\u00e9"},        // not ASCII
        {L"caf\u00e9", L"kernel32.CreateFileA"},  // an own name that is not ASCII beside an ASCII full name
        {L"open", L"\u043c\u043e\u0434.open"},     // a module that is not ASCII
        {std::wstring(1, wchar_t(0xD800)) + L"x", L"m." + std::wstring(1, wchar_t(0xD800)) + L"x"}, // lone surrogates
        {std::wstring(1, wchar_t(0xDFFF)), L"kernel32.CreateFileA"},
        {L"\U0001F600", L"e.\U0001F600"},        // beyond the first plane
        {nul, L"m." + nul},                       // NUL inside a name
        {std::wstring(1, wchar_t(0x7F)), std::wstring(1, wchar_t(0x80))},
    };
    for (const auto& c : cases) {
        const Symbol s(0x10, 1, Symbol::IMPORT, c.name, c.full);
        EXPECT_EQ(s.GetName(), c.name) << c.full;
        EXPECT_EQ(s.GetFullName(), c.full) << c.name;
        const Symbol copy = s;
        EXPECT_EQ(copy.GetName(), c.name) << c.full;
        EXPECT_EQ(copy.GetFullName(), c.full) << c.name;
    }
}

TEST(SymbolNames, CompactTextSlices)
{
    const std::wstring wide = L"ab\u00e9" + std::wstring(1, wchar_t(0xD800));
    const struct {
        std::wstring text;
        std::size_t from, count;
        std::wstring slice;
    } cases[] = {
        {L"abcdef", 2, 3, L"cde"},
        {L"abcdef", 4, std::wstring::npos, L"ef"},
        {L"abcdef", 6, 1, L""},
        {L"abcdef", 9, 2, L""},
        {L"abcdef", 0, 0, L""},
        {wide, 1, 2, L"b\u00e9"},
        {wide, 3, 5, std::wstring(1, wchar_t(0xD800))},
        {wide, 4, 1, L""},
        {L"", 0, 3, L""},
    };
    for (const auto& c : cases) {
        const zefra::CompactText t(c.text);
        EXPECT_EQ(t.size(), c.text.size());
        EXPECT_EQ(t.Get(), c.text);
        EXPECT_EQ(t.Get(c.from, c.count), c.slice) << c.from << " " << c.count;
    }
}

// ---- ELF ---------------------------------------------------------------------------

// Defined functions by address as nm lists them (text symbols: T, t).
std::multimap<std::uint64_t, std::string> NmFunctions(const fs::path& path)
{
    std::multimap<std::uint64_t, std::string> out;
    std::istringstream in(RunCommand("nm --defined-only '" + path.string() + "'"));
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream l(line);
        std::string address, type, name;
        if (l >> address >> type >> name && (type == "T" || type == "t"))
            out.emplace(std::stoull(address, nullptr, 16), name);
    }
    return out;
}

TEST(SymbolsElf, MatchesTheToolchainReaders)
{
    const fs::path path = Fixture("sample-native.elf");
    ASSERT_TRUE(fs::exists(path)) << path;
    auto a = Analyse(ReadAll(path));
    const auto list = SymbolsOf(*a);
    auto mapping = a->GetMapping();

    // Every function nm lists is a function symbol at that address.
    const auto nm = NmFunctions(path);
    ASSERT_FALSE(nm.empty());
    for (const auto& [va, name] : nm) {
        const Found* s = FindSymbol(list, zefra::ConvertFromUtf8(name), Symbol::FUNCTION);
        ASSERT_TRUE(s) << name;
        EXPECT_EQ(mapping->Ea2Va(s->address), va) << name;
        EXPECT_NE(s->record, zefra::kNoAddress) << name; // the .symtab entry is mapped after the sections
    }

    // The entry point.
    const std::string header = RunCommand("readelf -hW '" + path.string() + "'");
    const auto at = header.find("Entry point address:");
    ASSERT_NE(at, std::string::npos);
    const std::uint64_t entry = std::stoull(header.substr(at + 20), nullptr, 16);
    const Found* ep = FindSymbol(list, L"EntryPoint", Symbol::ENTRY_POINT);
    ASSERT_TRUE(ep);
    EXPECT_EQ(mapping->Ea2Va(ep->address), entry);

    // Every relocated import, at its slot, with its library; its PLT stub.
    std::istringstream relocs(RunCommand("readelf -rW '" + path.string() + "'"));
    std::string line;
    int imports = 0;
    while (std::getline(relocs, line)) {
        std::istringstream l(line);
        std::string offset, info, type, value, name;
        if (!(l >> offset >> info >> type >> value >> name) || type.find("JUMP_SLOT") == std::string::npos)
            continue;
        const std::string function = name.substr(0, name.find('@'));
        const Found* s = FindSymbol(list, L"libc." + zefra::ConvertFromUtf8(function), Symbol::IMPORT);
        ASSERT_TRUE(s) << function;
        EXPECT_EQ(mapping->Ea2Va(s->address), std::stoull(offset, nullptr, 16));
        EXPECT_TRUE(FindSymbol(list, zefra::ConvertFromUtf8(function) + L"@plt", Symbol::FUNCTION)) << function;
        ++imports;
    }
    EXPECT_GT(imports, 0);
}

TEST(SymbolsElf, DemanglingFollowsItsOption)
{
    const fs::path path = Fixture("sample-cpp.elf");
    ASSERT_TRUE(fs::exists(path)) << path;
    auto on = Analyse(ReadAll(path));
    auto options = Quiet();
    options["dbg_demangle_symbols"] = false;
    auto off = Analyse(ReadAll(path), options);
    const auto withNames = SymbolsOf(*on);
    const auto raw = SymbolsOf(*off);
    const Found* add = FindSymbol(withNames, L"sample::Counter::Add(int)", Symbol::FUNCTION);
    const Found* mangled = FindSymbol(raw, L"_ZN6sample7Counter3AddEi", Symbol::FUNCTION);
    ASSERT_TRUE(add);
    ASSERT_TRUE(mangled);
    EXPECT_EQ(add->address, mangled->address);
    EXPECT_TRUE(FindSymbol(withNames, L"int sample::twice<int>(int)", Symbol::FUNCTION));
    EXPECT_FALSE(FindSymbol(withNames, L"_ZN6sample7Counter3AddEi", Symbol::FUNCTION));
}

// Names are made on the analysis' threads: the symbols, their order at one
// address and the numbers of unreadable names are those of one thread.
TEST(SymbolsElf, SameSymbolsOnOneOrManyThreads)
{
    const fs::path path = Fixture("sample-cpp.elf");
    ASSERT_TRUE(fs::exists(path)) << path;
    std::vector<std::uint8_t> bytes = ReadAll(path);
    // Some names spread over the tables made unreadable (a control
    // character in each).
    std::istringstream nm(RunCommand("nm --defined-only '" + path.string() + "'"));
    std::string line;
    int spoiled = 0, k = 0;
    while (std::getline(nm, line)) {
        const std::string name = line.substr(line.find_last_of(' ') + 1);
        if (k++ % 3 || name.size() < 4)
            continue;
        const std::string key = name + '\0';
        auto at = std::search(bytes.begin(), bytes.end(), key.begin(), key.end());
        if (at == bytes.end())
            continue;
        at[2] = 0x01;
        ++spoiled;
    }
    ASSERT_GE(spoiled, 3);
    auto dump = [&](int threads) {
        auto file = std::make_shared<zefra::FileBuffer>(bytes, L"sample", L"");
        auto a = std::make_shared<zefra::Analysis>(file, nullptr);
        a->SetOptionInt("num_threads", threads, true);
        for (const auto& [key, value] : Quiet())
            a->SetOption(key, value, true);
        a->Run();
        std::wostringstream out;
        for (const auto& s : SymbolsOf(*a))
            out << s.address << L' ' << int(s.type) << L' ' << s.name << L' ' << s.full << L' ' << s.record << L'\n';
        return out.str();
    };
    const std::wstring one = dump(1);
    EXPECT_NE(one.find(L"#obfuscated_id_#" + std::to_wstring(spoiled - 1)), std::wstring::npos);
    EXPECT_NE(one.find(L"sample::Counter::Add(int)"), std::wstring::npos);
    EXPECT_EQ(one, dump(8));
}

TEST(SymbolsElf, DebugSwitchKeepsWhatTheLoaderNeeds)
{
    const fs::path path = Fixture("sample-native.elf");
    ASSERT_TRUE(fs::exists(path)) << path;
    auto options = Quiet();
    options["dbg_disable"] = true;
    auto a = Analyse(ReadAll(path), options);
    const auto list = SymbolsOf(*a);
    EXPECT_FALSE(FindSymbol(list, L"main", Symbol::FUNCTION));
    EXPECT_TRUE(FindSymbol(list, L"EntryPoint", Symbol::ENTRY_POINT));
    EXPECT_TRUE(FindSymbol(list, L"libc.printf", Symbol::IMPORT));
}

// The exports of a shared library keep their versions, as readelf lists
// the dynamic symbols: the default version after "@@", the older ones a
// library keeps for old programs after "@" (realpath@@GLIBC_2.3 and
// realpath@GLIBC_2.2.5 are two functions).
TEST(SymbolsElf, ExportsKeepTheirVersions)
{
    const fs::path path = "/usr/lib/x86_64-linux-gnu/libc.so.6";
    if (!fs::exists(path))
        GTEST_SKIP() << "no " << path;
    auto options = Quiet();
    options["cfg_disable"] = true;
    options["dbg_demangle_symbols"] = false;
    auto a = Analyse(ReadAll(path), options);
    std::set<std::pair<std::uint64_t, std::wstring>> exports;
    for (const auto& s : SymbolsOf(*a))
        if (s.type == Symbol::EXPORT)
            exports.emplace(a->GetMapping()->Ea2Va(s.address), s.full);

    std::istringstream table(RunCommand("readelf --dyn-syms -W '" + path.string() + "'"));
    std::size_t defined = 0, versioned = 0;
    for (std::string line; std::getline(table, line);) {
        std::istringstream f(line);
        std::string number, value, size, type, bind, visibility, index, name;
        if (!(f >> number >> value >> size >> type >> bind >> visibility >> index >> name) || index == "UND" ||
            index == "ABS" || type == "TLS" || type == "SECTION" || number == "Num:" || number.back() != ':')
            continue;
        EXPECT_TRUE(exports.count({std::stoull(value, nullptr, 16), zefra::ConvertFromUtf8Lossy(name)})) << line;
        ++defined;
        versioned += name.find('@') != std::string::npos;
    }
    EXPECT_GT(defined, 2000u);
    EXPECT_GT(versioned, defined / 2);
    EXPECT_EQ(exports.size(), defined);
}

// MIPS imports functions through the global part of its GOT, without
// relocations: every undefined symbol readelf -A lists there is an import
// at its slot, and every lazy-binding stub it names (the symbol's value) is
// a function whose instructions are decoded as objdump decodes them.
TEST(SymbolsElf, MipsImportsAreTheirGotSlots)
{
    const fs::path folder = "/usr/mips-linux-gnu/lib";
    if (!fs::exists(folder / "libc.so.6"))
        GTEST_SKIP() << "no MIPS C library in " << folder;
    for (const char* library : {"libresolv.so.2", "libnsl.so.1", "libc.so.6"}) {
        const fs::path path = folder / library;
        SCOPED_TRACE(path.string());
        auto a = Analyse(ReadAll(path));
        auto mapping = a->GetMapping();
        std::set<std::pair<std::uint64_t, std::wstring>> imports, functions;
        for (const auto& s : SymbolsOf(*a)) {
            if (s.type == Symbol::IMPORT)
                imports.emplace(mapping->Ea2Va(s.address), s.name);
            else if (s.type == Symbol::FUNCTION)
                functions.emplace(mapping->Ea2Va(s.address), s.full);
        }
        std::istringstream got(RunCommand("readelf -A -W '" + path.string() + "'"));
        std::size_t undefined = 0;
        std::set<std::uint64_t> stubs;
        bool global = false;
        for (std::string line; std::getline(got, line);) {
            global = global || line.find("Global entries:") != std::string::npos;
            std::istringstream f(line);
            std::string address, access, initial, value, type, index, name;
            if (!global || !(f >> address >> access >> initial >> value >> type >> index >> name) || index != "UND")
                continue;
            ++undefined;
            EXPECT_TRUE(imports.count({std::stoull(address, nullptr, 16), zefra::ConvertFromUtf8(name)})) << line;
            const std::uint64_t stub = std::stoull(value, nullptr, 16);
            if (type == "FUNC" && stub) {
                stubs.insert(stub);
                EXPECT_TRUE(functions.count({stub, zefra::ConvertFromUtf8(name) + L"@plt"})) << line;
            }
        }
        EXPECT_GT(undefined, 10u);
        ASSERT_FALSE(stubs.empty());
        // The stubs are 16 bytes each.
        auto assembly = a->GetAnnotation<zefra::Assembly>();
        ASSERT_TRUE(assembly);
        std::istringstream listing(RunCommand("objdump -d -j .MIPS.stubs '" + path.string() + "'"));
        std::size_t decoded = 0, listed = 0;
        for (std::string line; std::getline(listing, line);) {
            const auto colon = line.find(":\t");
            if (colon == std::string::npos || line.find('<') != std::string::npos)
                continue;
            const std::uint64_t va = std::stoull(line.substr(0, colon), nullptr, 16);
            if (va < *stubs.begin() || va >= *stubs.rbegin() + 16)
                continue; // the section's padding after the last stub
            ++listed;
            decoded += assembly->GetInstructionAt(mapping->Va2Ea(va)) != nullptr;
        }
        EXPECT_EQ(listed, 4 * stubs.size());
        EXPECT_EQ(decoded, listed);
    }
}

// ---- PE ----------------------------------------------------------------------------

// Every export of the MinGW runtime DLLs as pefile reads them, by name or
// ordinal at its address: names that demangle to one text (a constructor's
// complete and base forms at one address) stay two exports.
class SymbolsPeExports : public ::testing::TestWithParam<const char*> {};

TEST_P(SymbolsPeExports, MatchPefile)
{
    const fs::path path = fs::path("/usr/lib/gcc") / GetParam();
    if (!fs::exists(path))
        GTEST_SKIP() << "no " << path;
    auto options = Quiet();
    options["cfg_disable"] = true;
    auto a = Analyse(ReadAll(path), options);
    std::multiset<std::pair<std::uint32_t, std::wstring>> ours;
    for (const auto& s : SymbolsOf(*a))
        if (s.type == Symbol::EXPORT)
            ours.emplace(a->GetMapping()->Ea2Rva(s.address), s.full);
    auto raw = Quiet();
    raw["cfg_disable"] = true;
    raw["dbg_demangle_symbols"] = false;
    auto b = Analyse(ReadAll(path), raw);
    std::set<std::pair<std::uint32_t, std::wstring>> rawNames;
    for (const auto& s : SymbolsOf(*b))
        if (s.type == Symbol::EXPORT)
            rawNames.emplace(b->GetMapping()->Ea2Rva(s.address), s.full);

    std::istringstream lines(RunCommand("/usr/bin/python3 " + std::string(buildpaths::SourceDir()) + "/tests/tools/pe_reference.py --exports '" +
                                        path.string() + "'"));
    std::size_t count = 0;
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("export=", 0) != 0)
            continue;
        std::istringstream f(line.substr(7));
        std::string rva, ordinal, name;
        std::getline(f, rva, ',');
        std::getline(f, ordinal, ',');
        std::getline(f, name);
        const std::wstring expected = zefra::ConvertFromUtf8Lossy(name.empty() ? "ord" + ordinal : name);
        EXPECT_TRUE(rawNames.count({static_cast<std::uint32_t>(std::stoul(rva)), expected})) << line;
        ++count;
    }
    EXPECT_GT(count, 10u);
    EXPECT_EQ(rawNames.size(), count);
    EXPECT_EQ(ours.size(), count); // demangled, none merged
}

INSTANTIATE_TEST_SUITE_P(MinGW, SymbolsPeExports,
                         ::testing::Values("x86_64-w64-mingw32/12-win32/libstdc++-6.dll",
                                           "x86_64-w64-mingw32/12-win32/libgcc_s_seh-1.dll",
                                           "i686-w64-mingw32/12-win32/libstdc++-6.dll",
                                           "i686-w64-mingw32/12-win32/libgomp-1.dll"));

class SymbolsPe : public ::testing::TestWithParam<const char*> {};

TEST_P(SymbolsPe, ImportsExportsAndDebugNames)
{
    const fs::path path = Fixture(GetParam());
    if (!fs::exists(path))
        GTEST_SKIP() << "no MinGW cross compiler built " << path;
    auto a = Analyse(ReadAll(path));
    const auto list = SymbolsOf(*a);
    EXPECT_TRUE(FindSymbol(list, L"EntryPoint", Symbol::ENTRY_POINT));
    EXPECT_TRUE(FindSymbol(list, L"kernel32.GetTickCount", Symbol::IMPORT));
    EXPECT_TRUE(FindSymbol(list, L"user32.MessageBoxA", Symbol::IMPORT));
    const Found* exported = FindSymbol(list, L"exported_function", Symbol::EXPORT);
    ASSERT_TRUE(exported);
    EXPECT_NE(exported->record, zefra::kNoAddress); // its export address table slot
    // The linker's COFF symbol table names the same function.
    const bool is32 = std::string(GetParam()).find("i686") != std::string::npos;
    const Found* debug = FindSymbol(list, is32 ? L"_exported_function" : L"exported_function", Symbol::FUNCTION);
    ASSERT_TRUE(debug);
    EXPECT_EQ(debug->address, exported->address);
    // Import slots hold one pointer each.
    auto symbols = a->GetAnnotation<zefra::Symbols>();
    auto at = symbols->GetSymbolsAt(FindSymbol(list, L"kernel32.GetTickCount", Symbol::IMPORT)->address);
    ASSERT_FALSE(at.empty());
    EXPECT_EQ(at.front()->GetSize(), is32 ? 4u : 8u);

    // x64: the runtime's __try blocks, as the cross toolchain's objdump reads
    // their scope tables ("User data": count, begin, end, filter, target),
    // and the exception edges the control flow draws from them.
    if (is32)
        return;
    std::istringstream dump(RunCommand("x86_64-w64-mingw32-objdump -x '" + path.string() + "'"));
    std::string line;
    struct Scope {
        std::uint32_t begin, end, target;
    };
    std::vector<Scope> scopes;
    while (std::getline(dump, line)) {
        if (line.find("User data:") == std::string::npos || !std::getline(dump, line))
            continue;
        std::istringstream l(line);
        std::string index;
        unsigned b[16];
        l >> index;
        int n = 0;
        while (n < 16 && l >> std::hex >> b[n])
            ++n;
        std::string tail; // the target: the record's last word, on the next line
        if (n == 16 && b[0] == 1 && b[1] == 0 && b[2] == 0 && b[3] == 0 && std::getline(dump, tail)) {
            std::istringstream t(tail);
            unsigned c[4];
            int m = 0;
            t >> index;
            while (m < 4 && t >> std::hex >> c[m])
                ++m;
            if (m == 4)
                scopes.push_back({b[4] | b[5] << 8 | b[6] << 16 | b[7] << 24, b[8] | b[9] << 8 | b[10] << 16 | b[11] << 24,
                                  c[0] | c[1] << 8 | c[2] << 16 | c[3] << 24});
        }
    }
    if (scopes.empty())
        GTEST_SKIP() << "objdump of the cross toolchain shows no scope table";
    auto excp = a->GetOrCreate<zefra::Exceptions>();
    auto cfg = a->GetOrCreate<zefra::CFG>();
    const auto& map = *a->GetMapping();
    for (const Scope& scope : scopes) {
        const Address start = map.Rva2Ea(scope.begin), target = map.Rva2Ea(scope.target);
        bool found = false;
        for (const auto& h : excp->FindHandlers(start))
            found = found || (h.tryStart == start && h.trySize == scope.end - scope.begin && h.target == target);
        EXPECT_TRUE(found) << std::hex << scope.begin;
        // Every block of the try block has an edge to the __except block,
        // which starts a block of its own; the blocks after it have none.
        ASSERT_NE(cfg->FindAt(target), nullptr) << std::hex << scope.target;
        auto edgeTo = [&](const zefra::BasicBlock& block) {
            for (const auto& e : block.Successors())
                if (e.kind == zefra::BasicBlock::EXCEPTION)
                    return e.address;
            return zefra::kNoAddress;
        };
        int blocks = 0;
        for (const zefra::BasicBlock* b = cfg->FindContaining(start); b && b->GetStart() < map.Rva2Ea(scope.end);
             b = cfg->GetNextBlock(*b), ++blocks)
            EXPECT_EQ(edgeTo(*b), target) << std::hex << b->GetStart();
        EXPECT_GT(blocks, 0);
        EXPECT_EQ(edgeTo(*cfg->FindAt(target)), zefra::kNoAddress);
        bool reached = false;
        for (const auto& e : cfg->FindAt(target)->Predecessors())
            reached = reached || e.kind == zefra::BasicBlock::EXCEPTION;
        EXPECT_TRUE(reached);
    }
}

INSTANTIATE_TEST_SUITE_P(Fixtures, SymbolsPe, ::testing::Values("sample-x86_64.exe", "sample-i686.exe"));

// ---- small PE files built here -------------------------------------------------------

using testsupport::Put16;
using testsupport::Put32;

// An x64 PE with .text at RVA 0x1000 (file 0x200) and .rdata at RVA 0x2000
// (file 0x400), the exception directory at the start of .rdata.
std::vector<std::uint8_t> MakePe64(std::uint32_t exceptionSize)
{
    std::vector<std::uint8_t> b(0x600, 0);
    b[0] = 'M';
    b[1] = 'Z';
    Put32(b, 0x3C, 0x40);
    Put32(b, 0x40, 0x00004550);
    Put16(b, 0x44, 0x8664);
    Put16(b, 0x46, 2);       // sections
    Put16(b, 0x54, 0xF0);    // optional header size
    Put16(b, 0x56, 0x22);    // executable, large address aware
    const std::size_t o = 0x58;
    Put16(b, o, 0x20B);
    Put32(b, o + 16, 0x1000); // entry
    Put32(b, o + 24, 0x40000000);
    Put32(b, o + 28, 0x1);    // image base 0x140000000
    Put32(b, o + 32, 0x1000);
    Put32(b, o + 36, 0x200);
    Put32(b, o + 56, 0x3000);
    Put32(b, o + 60, 0x200);
    Put16(b, o + 68, 3);
    Put32(b, o + 108, 16);
    Put32(b, o + 112 + 8 * 3, 0x2000);
    Put32(b, o + 112 + 8 * 3 + 4, exceptionSize);
    const std::size_t s = o + 0xF0;
    std::memcpy(&b[s], ".text", 5);
    Put32(b, s + 8, 0x200);
    Put32(b, s + 12, 0x1000);
    Put32(b, s + 16, 0x200);
    Put32(b, s + 20, 0x200);
    Put32(b, s + 36, 0x60000020);
    std::memcpy(&b[s + 40], ".rdata", 6);
    Put32(b, s + 48, 0x200);
    Put32(b, s + 52, 0x2000);
    Put32(b, s + 56, 0x200);
    Put32(b, s + 60, 0x400);
    Put32(b, s + 76, 0x40000040);
    for (std::size_t i = 0x200; i < 0x400; ++i)
        b[i] = 0xC3;
    return b;
}

// One function [0x1000, 0x1080) with an exception handler whose scope table
// holds `scopes` (begin, end, handler, target).
std::vector<std::uint8_t> MakeSehPe(const std::vector<std::array<std::uint32_t, 4>>& scopes, std::uint32_t count)
{
    auto b = MakePe64(12);
    const std::size_t pdata = 0x400, unwind = 0x400 + 0x100;
    Put32(b, pdata, 0x1000);
    Put32(b, pdata + 4, 0x1080);
    Put32(b, pdata + 8, 0x2100);
    b[unwind] = 0x09;             // version 1, exception handler
    Put32(b, unwind + 4, 0x1100); // the handler (no name known)
    Put32(b, unwind + 8, count);
    for (std::size_t i = 0; i < scopes.size(); ++i)
        for (int k = 0; k < 4; ++k)
            Put32(b, unwind + 12 + 16 * i + 4 * k, scopes[i][k]);
    return b;
}

TEST(ExceptionScopes, ScopeTableOfTheCHandler)
{
    auto a = Analyse(MakeSehPe({{0x1010, 0x1020, 1, 0x1030}, {0x1040, 0x1050, 0x1060, 0}, {0x1008, 0x1028, 0x1070, 0x1078}}, 3));
    ASSERT_TRUE(a->HasAnnotation(zefra::Exceptions::tag));
    auto excp = a->GetOrCreate<zefra::Exceptions>();
    ASSERT_EQ(excp->size(), 3u);
    // Inside two nested __try blocks: both handlers.
    auto both = excp->FindHandlers(0x1015);
    ASSERT_EQ(both.size(), 2u);
    // Where each goes: the __except block (the record's target), and for a
    // __finally its funclet (the record's filter field).
    std::set<std::pair<int, Address>> kinds;
    for (const auto& h : both)
        kinds.insert({h.kind, h.target});
    EXPECT_EQ(kinds, (std::set<std::pair<int, Address>>{{0, 0x1030}, {2, 0x1078}}));
    auto finally = excp->FindHandlers(0x1045);
    ASSERT_EQ(finally.size(), 1u);
    EXPECT_EQ(finally[0].kind, 1);
    EXPECT_EQ(finally[0].tryStart, 0x1040u);
    EXPECT_EQ(finally[0].trySize, 0x10u);
    EXPECT_EQ(finally[0].target, 0x1060u);
    EXPECT_TRUE(excp->FindHandlers(0x1055).empty());
}

// The control flow without its sweeps: only what the entry reaches and the
// handlers' targets are code. Blocks of a try block get an edge to each
// handler's target (both of nested ones; a __finally's funclet), and the
// targets, which nothing branches to, are decoded.
TEST(ExceptionScopes, ControlFlowEdgesToTheHandlers)
{
    auto b = MakeSehPe({{0x1010, 0x1020, 1, 0x1030}, {0x1040, 0x1050, 0x1060, 0}, {0x1008, 0x1028, 0x1070, 0x1078}}, 3);
    for (std::size_t i = 0x200; i < 0x22D; ++i)
        b[i] = 0x90; // nop
    b[0x22D] = 0xEB; // jmp 0x1040
    b[0x22E] = 0x11;
    for (std::size_t i = 0x240; i < 0x250; ++i)
        b[i] = 0x90; // then rets everywhere
    auto options = Quiet();
    for (const char* sweep : {"cfg_disable_linear_sweep", "cfg_disable_coderef_sweep", "cfg_disable_dataref_sweep"})
        options[sweep] = true;
    auto a = Analyse(b, options);
    auto cfg = a->GetOrCreate<zefra::CFG>();
    using E = zefra::BasicBlock;
    auto successors = [&](Address at) {
        std::vector<std::pair<Address, int>> out;
        if (const E* block = cfg->FindAt(at))
            for (const auto& e : block->Successors())
                out.push_back({e.address, e.kind});
        return out;
    };
    EXPECT_EQ(successors(0x1000), (std::vector<std::pair<Address, int>>{
                                      {0x1040, E::JUMP}, {0x1030, E::EXCEPTION}, {0x1078, E::EXCEPTION}}));
    EXPECT_EQ(successors(0x1040), (std::vector<std::pair<Address, int>>{{0x1060, E::EXCEPTION}}));
    for (Address target : {0x1030, 0x1060, 0x1078}) {
        const E* block = cfg->FindAt(target);
        ASSERT_NE(block, nullptr) << std::hex << target;
        ASSERT_EQ(block->Predecessors().size(), 1u);
        EXPECT_EQ(block->Predecessors()[0].kind, E::EXCEPTION);
    }
    EXPECT_EQ(cfg->FindContaining(0x102F), nullptr) << "nothing else was decoded";
}

TEST(ExceptionScopes, DamagedTablesAreNotBelieved)
{
    // A record outside its function: the data is not a scope table.
    auto outside = Analyse(MakeSehPe({{0x1010, 0x1020, 1, 0x1030}, {0x1000, 0x5000, 1, 0x1030}}, 2));
    EXPECT_EQ(outside->GetOrCreate<zefra::Exceptions>()->size(), 0u);
    // A count far beyond the file.
    auto huge = Analyse(MakeSehPe({{0x1010, 0x1020, 1, 0x1030}}, 0xFFFFFFFFu));
    EXPECT_EQ(huge->GetOrCreate<zefra::Exceptions>()->size(), 0u);
    // An exception directory larger than the file.
    auto big = MakeSehPe({{0x1010, 0x1020, 1, 0x1030}}, 1);
    Put32(big, 0x58 + 112 + 8 * 3 + 4, 0xFFFFFFF0u);
    auto a = Analyse(big);
    EXPECT_EQ(a->GetOrCreate<zefra::Exceptions>()->size(), 1u);
}

// ---- constants ---------------------------------------------------------------------

std::vector<std::uint8_t> Le32(std::uint32_t v)
{
    return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v >> 16),
            static_cast<std::uint8_t>(v >> 24)};
}

const zefra::ConstantSignature* Signature(const zefra::SigScanner& s, const std::wstring& name)
{
    for (const auto& sig : s.GetSignatures())
        if (sig.name == name)
            return &sig;
    return nullptr;
}

TEST(KnownConstants, TablesAreThoseOfTheAlgorithms)
{
    auto scanner = zefra::SigScanner::GetDefault();
    const struct {
        const wchar_t* name;
        std::size_t index; // byte offset
        std::vector<std::uint8_t> bytes;
    } cases[] = {
        {L"AES S-box", 0, {0x63, 0x7C, 0x77, 0x7B}},
        {L"AES inverse S-box", 0, {0x52, 0x09, 0x6A, 0xD5}},
        {L"AES Te0", 0, Le32(0xC66363A5)},
        {L"AES Td0", 0, Le32(0x51F4A750)},
        {L"CRC-32 table", 4, Le32(0x77073096)},
        {L"CRC-32C table", 4, Le32(0xF26B8303)},
        {L"MD5 T", 0, Le32(0xD76AA478)},
        {L"MD5 T", 63 * 4, Le32(0xEB86D391)},
        {L"SHA-256 K", 0, Le32(0x428A2F98)},
        {L"SHA-256 K", 63 * 4, Le32(0xC67178F2)},
        {L"SHA-256 initial state", 7 * 4, Le32(0x5BE0CD19)},
        {L"SHA-256 K (big-endian)", 0, {0x42, 0x8A, 0x2F, 0x98}},
    };
    for (const auto& c : cases) {
        const auto* sig = Signature(*scanner, c.name);
        ASSERT_TRUE(sig) << zefra::ConvertToUtf8(c.name);
        ASSERT_GE(sig->bytes.size(), c.index + c.bytes.size());
        EXPECT_TRUE(std::equal(c.bytes.begin(), c.bytes.end(), sig->bytes.begin() + c.index))
            << zefra::ConvertToUtf8(c.name) << " at " << c.index;
    }
    EXPECT_EQ(zefra::Ror13Hash("LoadLibraryA"), 0xEC0E4E8Eu);
    EXPECT_EQ(zefra::Ror13Hash("GetProcAddress"), 0x7C0DFCAAu);
}

TEST(KnownConstants, MatchOfASingleNumber)
{
    auto scanner = zefra::SigScanner::GetDefault();
    auto buffer = [](std::uint64_t v) {
        std::vector<std::uint8_t> b(16);
        for (int i = 0; i < 8; ++i) {
            b[i] = static_cast<std::uint8_t>(v >> (8 * i));
            b[15 - i] = static_cast<std::uint8_t>(v >> (8 * i));
        }
        return b;
    };
    auto md5 = buffer(0xD76AA478);
    auto m = scanner->Match(md5.data(), md5.size());
    ASSERT_TRUE(m);
    EXPECT_TRUE(m->flag);
    EXPECT_EQ(m->name, L"MD5 T[0]");
    auto sha512 = buffer(0x6A09E667F3BCC908ull);
    m = scanner->Match(sha512.data(), sha512.size());
    ASSERT_TRUE(m);
    EXPECT_EQ(m->name, L"SHA-512 H0");
    auto plain = buffer(0x12345678);
    EXPECT_FALSE(scanner->Match(plain.data(), plain.size()));
}

TEST(KnownConstants, FoundInRawBytesLongestFirst)
{
    std::mt19937 random(7);
    std::vector<std::uint8_t> bytes(64 * 1024);
    for (auto& b : bytes)
        b = static_cast<std::uint8_t>(random());
    auto place = [&](std::size_t at, const std::vector<std::uint8_t>& v) { std::copy(v.begin(), v.end(), bytes.begin() + at); };
    auto scanner = zefra::SigScanner::GetDefault();
    place(1001, Signature(*scanner, L"AES S-box")->bytes);        // tables: any alignment
    place(8000, Signature(*scanner, L"SHA-1 initial state")->bytes); // also holds the MD5 state
    place(12001, Le32(0xD76AA478));                               // a lone number off alignment: ignored in data
    place(16000, Le32(0xD76AA478));
    auto a = Analyse(bytes);
    auto cons = a->GetAnnotation<zefra::Constants>();
    ASSERT_TRUE(cons);
    ASSERT_TRUE(cons->GetScanner());
    std::map<Address, std::wstring> found;
    for (const auto& [start, c] : cons->GetElements())
        found[start] = c.GetName();
    EXPECT_EQ(found[1001], L"AES S-box");
    EXPECT_EQ(cons->FindAt(1001)->GetSize(), 256u);
    EXPECT_EQ(cons->FindAt(1001)->GetFamily(), "crypto");
    EXPECT_EQ(found[8000], L"SHA-1 initial state");
    EXPECT_EQ(found.count(12001), 0u);
    EXPECT_EQ(found[16000], L"MD5 T[0]");
    EXPECT_FALSE(cons->FindAt(16000)->GetFlag()); // data, not an instruction operand
}

TEST(KnownConstants, RealLibrary)
{
    const fs::path path = "/usr/lib/x86_64-linux-gnu/libcrypto.so.3";
    if (!fs::exists(path))
        GTEST_SKIP() << "no " << path;
    auto options = Quiet();
    options["cfg_disable"] = true;
    options["xref_disable"] = true;
    auto a = Analyse(ReadAll(path), options);
    auto cons = a->GetAnnotation<zefra::Constants>();
    ASSERT_TRUE(cons);
    std::set<std::wstring> names;
    bool operand = false;
    for (const auto& [start, c] : cons->GetElements()) {
        names.insert(c.GetName());
        operand = operand || (c.GetFlag() && c.GetName() == L"MD5 T[0]");
    }
    for (const wchar_t* n : {L"SHA-256 K", L"SHA-512 K", L"SHA-512 initial state", L"Blowfish P-array"})
        EXPECT_TRUE(names.count(n)) << zefra::ConvertToUtf8(n);
    EXPECT_TRUE(operand); // MD5 is written with immediates
}

TEST(KnownConstants, RepetitionIsBounded)
{
    std::vector<std::uint8_t> bytes;
    for (int i = 0; i < 300000; ++i) {
        auto w = Le32(0xEDB88320);
        bytes.insert(bytes.end(), w.begin(), w.end());
    }
    auto a = Analyse(bytes);
    auto cons = a->GetAnnotation<zefra::Constants>();
    ASSERT_TRUE(cons);
    EXPECT_EQ(cons->size(), 100000u);
    bool warned = false;
    for (const auto& e : a->GetLog())
        warned = warned || e.message.find("too many constants") != std::string::npos;
    EXPECT_TRUE(warned);
}

// ---- cross references --------------------------------------------------------------

TEST(CrossReferences, StructuresSymbolsAndCode)
{
    const fs::path path = Fixture("sample-native.elf");
    ASSERT_TRUE(fs::exists(path)) << path;
    auto a = Analyse(ReadAll(path));
    auto xref = a->GetAnnotation<zefra::CrossReference>();
    ASSERT_TRUE(xref);
    const auto list = SymbolsOf(*a);
    auto refsAt = [&](Address target) {
        const zefra::References* r = xref->FindAt(target);
        return r ? std::vector<zefra::Reference>(r->GetList().begin(), r->GetList().end())
                 : std::vector<zefra::Reference>{};
    };
    auto has = [&](Address target, Address from, int kind) {
        for (const auto& r : refsAt(target))
            if (r.address == from && r.kind == kind)
                return true;
        return false;
    };
    // The ELF header's e_entry field points at the entry point.
    const Found* ep = FindSymbol(list, L"EntryPoint", Symbol::ENTRY_POINT);
    ASSERT_TRUE(ep);
    EXPECT_TRUE(has(ep->address, a->GetMapping()->Off2Ea(0x18), 3));
    // main's symbol-table record names main.
    const Found* main = FindSymbol(list, L"main", Symbol::FUNCTION);
    ASSERT_TRUE(main);
    EXPECT_TRUE(has(main->address, main->record, 2));
    // Some instruction calls printf through its stub.
    const Found* plt = FindSymbol(list, L"printf@plt", Symbol::FUNCTION);
    ASSERT_TRUE(plt);
    bool called = false;
    for (const auto& r : refsAt(plt->address))
        called = called || (r.kind == 0 && (r.flags & 4));
    EXPECT_TRUE(called);
    // Every list is sorted by kind, then by referring address, without repeats.
    for (const auto& [target, element] : xref->GetElements()) {
        const auto& refs = element.GetList();
        for (std::size_t i = 1; i < refs.size(); ++i) {
            const auto& p = refs[i - 1];
            const auto& q = refs[i];
            ASSERT_TRUE(p.kind < q.kind || (p.kind == q.kind && p.address < q.address));
        }
    }
}

// The references are collected in parts on several threads (slices of the
// instructions, the symbol records and the structure fields together) and
// sorted in ranges of targets: every element is the one of a single thread,
// on programs of each kind with references of every kind, one of them with
// enough instructions for many slices.
TEST(CrossReferences, SameResultOnOneOrManyThreads)
{
    std::set<int> kinds;
    std::size_t mostInstructions = 0;
    for (const char* name : {"sample-cpp.elf", "libfuncs-x86_64.exe", "libfuncs-i686.exe"}) {
        SCOPED_TRACE(name);
        const fs::path path = Fixture(name);
        if (!fs::exists(path)) {
            ASSERT_STRNE(name, "sample-cpp.elf") << path;
            continue; // a cross compiler missing
        }
        auto dump = [&](int threads) {
            auto file = std::make_shared<zefra::FileBuffer>(ReadAll(path), L"sample", L"");
            auto a = std::make_shared<zefra::Analysis>(file, nullptr);
            a->SetOptionInt("num_threads", threads, true);
            a->Run();
            if (auto cfg = a->GetAnnotation<zefra::CFG>())
                mostInstructions = std::max(mostInstructions, cfg->GetInstructions().size());
            std::ostringstream out;
            for (const auto& [target, element] : a->GetOrCreate<zefra::CrossReference>()->GetElements())
                for (const auto& r : element.GetList()) {
                    out << target << ' ' << r.address << ' ' << int(r.kind) << ' ' << int(r.flags) << ' ' << r.size
                        << '\n';
                    kinds.insert(r.kind);
                }
            return out.str();
        };
        const std::string one = dump(1);
        EXPECT_FALSE(one.empty());
        EXPECT_EQ(one, dump(8));
    }
    EXPECT_EQ(kinds, (std::set<int>{0, 1, 2, 3}));
    EXPECT_GE(mostInstructions, 4096u * 4);
}

// The code and data references are those the instructions give one by one
// (the first of each target, kind and referring address), though they are
// read in place a region at a time: programs of several formats and
// architectures, with several code regions.
TEST(CrossReferences, CodeReferencesAreThoseOfTheInstructions)
{
    using Key = std::tuple<Address, int, Address>; // target, kind, referring address
    using ByKey = std::map<Key, std::pair<int, int>>; // -> flags, size
    for (const char* name : {"sample-cpp.elf", "libfuncs-i686.exe", "sample-arm64.macho", "thread-ppc.macho",
                             "sample-sparc-v8plus.elf"}) {
        SCOPED_TRACE(name);
        const fs::path path = Fixture(name);
        if (!fs::exists(path)) {
            ASSERT_STRNE(name, "sample-cpp.elf") << path;
            continue; // a cross compiler missing
        }
        auto a = Analyse(ReadAll(path));
        auto cfg = a->GetAnnotation<zefra::CFG>();
        auto xref = a->GetAnnotation<zefra::CrossReference>();
        ASSERT_TRUE(cfg && xref);
        ByKey expected, found;
        for (const zefra::Instruction& insn : cfg->GetInstructions())
            for (const zefra::Reference& r : insn.GetOutgoingReferences())
                expected.try_emplace(Key{r.address, r.kind, insn.GetStart()}, r.flags, r.size);
        for (const auto& [target, element] : xref->GetElements())
            for (const zefra::Reference& r : element.GetList())
                if (r.kind <= 1)
                    found.try_emplace(Key{target, r.kind, r.address}, r.flags, r.size);
        EXPECT_FALSE(expected.empty());
        EXPECT_TRUE(found == expected) << found.size() << " references, " << expected.size() << " expected";
    }
}

// Instructions that refer to one address twice, as the place they write
// and as their immediate ("mov dword [rip-10], SELF": both data references
// from the same instruction): the element keeps one of each pair, the one
// the instruction gives first, on one thread as on many.
TEST(CrossReferences, TiesKeepTheReferenceFoundFirst)
{
    std::vector<std::uint8_t> code;
    constexpr std::uint32_t kCount = 40000; // on one thread, more references than a chunk of the collection holds
    for (std::uint32_t i = 0; i < kCount; ++i) {
        const std::uint32_t self = 10 * i;
        code.insert(code.end(), {0xC7, 0x05, 0xF6, 0xFF, 0xFF, 0xFF}); // mov dword [rip-10], imm32
        auto imm = Le32(self);
        code.insert(code.end(), imm.begin(), imm.end());
    }
    code.push_back(0xC3);
    for (int threads : {1, 8}) {
        SCOPED_TRACE(threads);
        auto file = std::make_shared<zefra::FileBuffer>(code, L"code.bin", L"");
        auto a = std::make_shared<zefra::Analysis>(file, nullptr);
        a->SetOptionInt("architecture_force", zefra::ARCH_AMD64, true);
        a->SetOptionInt("num_threads", threads, true);
        for (const auto& [k, v] : Quiet())
            a->SetOption(k, v, true);
        a->Run();
        auto cfg = a->GetAnnotation<zefra::CFG>();
        auto xref = a->GetAnnotation<zefra::CrossReference>();
        ASSERT_TRUE(cfg && xref);
        std::size_t checked = 0;
        for (const zefra::Instruction& insn : cfg->GetInstructions()) {
            // Small numbers are not taken for addresses.
            if (insn.GetStart() % 10 || insn.GetStart() < 0x1000 || insn.GetStart() >= 10 * kCount)
                continue;
            const auto refs = insn.GetOutgoingReferences();
            // Both operands name the instruction itself, with different flags.
            ASSERT_EQ(refs.size(), 2u) << insn.GetStart();
            ASSERT_EQ(refs[0].address, insn.GetStart());
            ASSERT_EQ(refs[1].address, insn.GetStart());
            ASSERT_NE(refs[0].flags, refs[1].flags);
            const zefra::References* element = xref->FindAt(insn.GetStart());
            ASSERT_TRUE(element) << insn.GetStart();
            std::vector<zefra::Reference> mine;
            for (const auto& r : element->GetList())
                if (r.address == insn.GetStart())
                    mine.push_back(r);
            ASSERT_EQ(mine.size(), 1u) << insn.GetStart();
            EXPECT_EQ(mine[0].flags, refs[0].flags) << insn.GetStart();
            ++checked;
        }
        EXPECT_EQ(checked, kCount - 0x1000 / 10 - 1);
    }
}

// The component's elements read their lists in arrays the component keeps
// (of 8 bytes a reference where the addresses fit in 32 bits, of 16 where
// they do not); a copy owns its list and outlives the component, and
// elements moved, assigned and swapped keep theirs.
TEST(CrossReferences, CopiesOutliveTheComponent)
{
    using Flat = std::vector<std::tuple<Address, int, int, int>>;
    auto flat = [](const zefra::References& element) {
        Flat out;
        for (const zefra::Reference& r : element.GetList())
            out.emplace_back(r.address, r.kind, r.flags, r.size);
        return out;
    };
    std::vector<zefra::References> copies;
    std::vector<Flat> expected;
    for (const char* name : {"sample-native.elf", "libfuncs-x86_64.exe"}) {
        SCOPED_TRACE(name);
        const fs::path path = Fixture(name);
        if (!fs::exists(path)) {
            ASSERT_STRNE(name, "sample-native.elf") << path;
            continue; // a cross compiler missing
        }
        auto a = Analyse(ReadAll(path));
        auto xref = a->GetAnnotation<zefra::CrossReference>();
        ASSERT_TRUE(xref && xref->size() > 2);
        for (const auto& [target, element] : xref->GetElements()) {
            copies.push_back(element);
            expected.push_back(flat(element));
        }
    }
    ASSERT_EQ(copies.size(), expected.size());
    std::size_t references = 0;
    for (std::size_t i = 0; i < copies.size(); ++i) {
        EXPECT_EQ(flat(copies[i]), expected[i]) << i;
        references += expected[i].size();
    }
    EXPECT_GT(references, copies.size()) << "some element holds several references";

    // Lists borrowed in either width read the same references.
    const std::vector<zefra::Reference> wide = {{0x1234'5678'9ABCull, 8, 1, 2}, {0x10, 0, 3, 0}};
    const std::vector<zefra::NarrowReference> narrow = {{0x9ABC, 8, 1, 2}, {0x10, 0, 3, 0}};
    copies.push_back(zefra::References::Borrowed(0x40, 1, wide.data(), wide.size()));
    expected.push_back({{0x1234'5678'9ABCull, 1, 2, 8}, {0x10, 3, 0, 0}});
    copies.push_back(zefra::References::Borrowed(0x40, 1, narrow.data(), narrow.size()));
    expected.push_back({{0x9ABC, 1, 2, 8}, {0x10, 3, 0, 0}});
    for (std::size_t i = copies.size() - 2; i < copies.size(); ++i) {
        const zefra::References copy = copies[i];
        EXPECT_EQ(flat(copy), expected[i]);
        EXPECT_EQ(copy.GetList().back().address, 0x10u);
    }

    zefra::References moved(std::move(copies[0]));
    EXPECT_EQ(flat(moved), expected[0]);
    EXPECT_TRUE(copies[0].GetList().empty());
    copies[0] = copies[1];
    EXPECT_EQ(flat(copies[0]), expected[1]);
    copies[1] = zefra::References(7, 1, {{0x10, 2, 1, 4}});
    EXPECT_EQ(flat(copies[1]), (Flat{{0x10, 1, 4, 2}}));
    std::swap(copies[1], moved);
    EXPECT_EQ(flat(copies[1]), expected[0]);
    EXPECT_EQ(flat(moved), (Flat{{0x10, 1, 4, 2}}));
}

// ---- damaged files -------------------------------------------------------------------

TEST(SymbolAnalyses, DamagedCopiesNeverCrash)
{
    std::vector<std::vector<std::uint8_t>> seeds;
    for (const char* name : {"sample-native.elf", "sample-cpp.elf", "sample-x86_64.exe", "sample-i686.exe"})
        if (fs::exists(Fixture(name)))
            seeds.push_back(ReadAll(Fixture(name)));
    seeds.push_back(MakeSehPe({{0x1010, 0x1020, 1, 0x1030}}, 1));
    ASSERT_FALSE(seeds.empty());
    std::mt19937 random(1234);
    auto options = Quiet();
    options["cfg_disable"] = true;
    for (int round = 0; round < 120; ++round) {
        std::vector<std::uint8_t> bytes = seeds[round % seeds.size()];
        // Damage the headers and tables: random bytes at random places, and
        // sometimes a cut.
        const int changes = 1 + static_cast<int>(random() % 64);
        for (int i = 0; i < changes; ++i)
            bytes[random() % bytes.size()] = static_cast<std::uint8_t>(random());
        if (round % 5 == 0)
            bytes.resize(random() % bytes.size());
        auto a = Analyse(bytes, options);
        // The components are there (possibly empty), whatever the damage.
        EXPECT_TRUE(a->HasAnnotation(zefra::Symbols::tag)) << round;
        EXPECT_TRUE(a->HasAnnotation(zefra::Constants::tag)) << round;
    }
}

} // namespace

} // namespace symbols_test
