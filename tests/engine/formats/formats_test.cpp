// File types, structures and mappings of the format parsers, checked against
// independent readers (pefile for PE, readelf for ELF) on fixtures that the
// build compiles, and against damaged copies of those fixtures.
#include "engine/core/structure.h"
#include "engine/zefra.h"
#include "tests/support/buildpaths.h"
#include "tests/support/commandoutput.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <tuple>

namespace formats_test {

namespace {

namespace fs = std::filesystem;

std::shared_ptr<zefra::Analysis> Analyse(std::vector<std::uint8_t> bytes,
                                         std::map<std::string, zefra::OptionValue> options = {})
{
    auto file = std::make_shared<zefra::FileBuffer>(std::move(bytes), L"sample", L"");
    auto a = std::make_shared<zefra::Analysis>(file, nullptr);
    a->SetOptionInt("num_threads", 2, false);
    for (const auto& [k, v] : options)
        a->SetOption(k, v, true);
    a->Run();
    return a;
}

std::string Meta(const zefra::FileType& t, const std::string& key)
{
    for (const auto& g : t.GetMetadata())
        for (const auto& [k, v] : g.entries)
            if (k == key)
                return zefra::ConvertToUtf8(v);
    return {};
}

const zefra::StructAccess* FindStructure(const zefra::FileStructure& s, const std::wstring& name)
{
    for (const auto& [start, e] : s.GetElements())
        if (e.GetName() == name)
            return &e;
    return nullptr;
}

std::uint64_t Number(const zefra::FieldValue& v)
{
    return std::visit([](const auto& x) -> std::uint64_t {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_integral_v<T>)
            return static_cast<std::uint64_t>(x);
        else
            throw std::runtime_error("not a number");
    }, v);
}

using buildpaths::Fixture;

// What pefile reads of a PE file (tests/tools/pe_reference.py), by key.
std::multimap<std::string, std::string> PeReference(const fs::path& path)
{
    std::multimap<std::string, std::string> ref;
    std::istringstream lines(RunCommand("/usr/bin/python3 " + std::string(buildpaths::SourceDir()) + "/tests/tools/pe_reference.py '" +
                                        path.string() + "'"));
    for (std::string line; std::getline(lines, line);) {
        const auto eq = line.find('=');
        if (eq != std::string::npos)
            ref.emplace(line.substr(0, eq), line.substr(eq + 1));
    }
    return ref;
}

class PeFixture : public ::testing::TestWithParam<const char*> {};

TEST_P(PeFixture, MatchesAnIndependentReader)
{
    const fs::path path = Fixture(GetParam());
    if (!fs::exists(path))
        GTEST_SKIP() << "no MinGW cross compiler built " << path;
    const auto ref = PeReference(path);
    ASSERT_FALSE(ref.empty()) << "pefile gave nothing";
    const std::string one = ref.find("machine")->second;

    auto a = Analyse(ReadAll(path));
    auto t = a->GetAnnotation<zefra::FileType>();
    auto s = a->GetAnnotation<zefra::FileStructure>();
    ASSERT_TRUE(t && s);
    EXPECT_EQ(t->GetFiletypeName(), "PE");
    EXPECT_EQ(t->GetCategory(), zefra::CATEGORY_PROGRAM);
    const bool is64 = ref.find("magic")->second == "523";
    EXPECT_EQ(t->GetArchitecture(), is64 ? zefra::ARCH_AMD64 : zefra::ARCH_X86);
    EXPECT_EQ(t->GetImageBase(), std::stoull(ref.find("imagebase")->second));
    EXPECT_EQ(t->GetEntryPoint(), std::stoull(ref.find("entry")->second));
    EXPECT_EQ(a->GetMapping()->Ea2Va(t->GetEntryPoint()), t->GetImageBase() + std::stoull(ref.find("entry")->second));

    // Header fields through the structure tree.
    const zefra::StructAccess* nt = FindStructure(*s, L"IMAGE_NT_HEADERS");
    ASSERT_NE(nt, nullptr);
    const auto fileHeader = nt->Child("FileHeader");
    EXPECT_EQ(Number(fileHeader.Child("Machine").Read()), std::stoull(one));
    EXPECT_EQ(fileHeader.Child("Machine").GetAccess().ReadEnum(),
              is64 ? "IMAGE_FILE_MACHINE_AMD64" : "IMAGE_FILE_MACHINE_I386");
    EXPECT_EQ(Number(fileHeader.Child("TimeDateStamp").Read()), std::stoull(ref.find("timestamp")->second));
    EXPECT_EQ(Number(fileHeader.Child("NumberOfSections").Read()), std::stoull(ref.find("sections")->second));
    EXPECT_EQ(Number(nt->Child("OptionalHeader").Child("AddressOfEntryPoint").Read()),
              std::stoull(ref.find("entry")->second));

    // Sections: names, addresses and raw sizes, as headers and as regions.
    const zefra::StructAccess* table = FindStructure(*s, L"Section headers");
    ASSERT_NE(table, nullptr);
    auto [first, last] = ref.equal_range("section");
    std::size_t i = 0;
    for (auto it = first; it != last; ++it, ++i) {
        std::istringstream f(it->second);
        std::string name, va, raw, ptr;
        std::getline(f, name, ',');
        std::getline(f, va, ',');
        std::getline(f, raw, ',');
        std::getline(f, ptr, ',');
        const auto header = table->Child(i);
        EXPECT_EQ(std::get<std::string>(header.Child("Name").Read()), name);
        EXPECT_EQ(Number(header.Child("VirtualAddress").Read()), std::stoull(va));
        EXPECT_EQ(Number(header.Child("SizeOfRawData").Read()), std::stoull(raw));
        if (std::stoull(raw)) {
            const auto* region = a->GetMapping()->GetRegion(std::stoull(va));
            ASSERT_NE(region, nullptr) << name;
            if (name[0] != '/') { // a long name: objdump's, checked below
                EXPECT_EQ(region->GetName(), zefra::ConvertFromUtf8Lossy(name));
            }
            EXPECT_EQ(region->GetOffset(), std::stoull(ptr));
            EXPECT_EQ(a->GetMapping()->Ea2Off(std::stoull(va)), std::stoull(ptr));
        }
    }
    EXPECT_EQ(i, table->GetAccess().GetCount());

    // Imports, exports, version information, import and Rich hashes.
    EXPECT_EQ(Meta(*t, "Import hash"), ref.find("imphash")->second);
    // The digests component reports the same hashes.
    if (auto entropy = a->GetAnnotation<zefra::Entropy>()) {
        EXPECT_EQ(entropy->GetImpHash(), ref.find("imphash")->second);
        EXPECT_EQ(entropy->GetRichHash(), Meta(*t, "Rich hash"));
    } else {
        ADD_FAILURE() << "no digests";
    }
    std::set<std::wstring> names;
    for (const auto& [start, e] : s->GetElements())
        names.insert(e.GetName());
    for (auto [f2, l2] = ref.equal_range("import"); f2 != l2; ++f2) {
        const std::string function = f2->second.substr(f2->second.find('!') + 1);
        EXPECT_TRUE(names.count(zefra::ConvertFromUtf8Lossy(function))) << function;
    }
    for (auto [f3, l3] = ref.equal_range("export"); f3 != l3; ++f3)
        EXPECT_TRUE(names.count(zefra::ConvertFromUtf8Lossy(f3->second))) << f3->second;
    for (auto [f4, l4] = ref.equal_range("version"); f4 != l4; ++f4) {
        const auto eq = f4->second.find('=');
        EXPECT_EQ(Meta(*t, f4->second.substr(0, eq)), f4->second.substr(eq + 1));
    }
    EXPECT_EQ(Meta(*t, "CompanyName"), "Quorix test fixtures");
    if (ref.count("richhash")) {
        EXPECT_EQ(Meta(*t, "Rich hash"), ref.find("richhash")->second);
    }

    // The chain at the entry point field goes down to the field itself.
    const auto ep = nt->Child("OptionalHeader").Child("AddressOfEntryPoint");
    const auto chain = s->FullAccess(ep.GetStart());
    ASSERT_GE(chain.size(), 3u);
    EXPECT_EQ(chain.back().GetFieldName(), "AddressOfEntryPoint");
    EXPECT_EQ(s->GetFullPath(chain.back(), false), L"OptionalHeader.AddressOfEntryPoint");
    EXPECT_TRUE(t->GetLayout()->Has("IMAGE_DOS_HEADER"));
    EXPECT_EQ(Number((*t->GetLayout())["e_magic"].Read()), 0x5A4Du);
}

// Imported names belong to their library's name, which belongs to the
// import descriptors; resource entries to the directory that lists them.
// Every parent reference names a structure of the annotation.
TEST_P(PeFixture, StructuresNestUnderWhatListsThem)
{
    const fs::path path = Fixture(GetParam());
    if (!fs::exists(path))
        GTEST_SKIP() << "no MinGW cross compiler built " << path;
    std::multimap<std::string, std::string> ref; // library, imported name
    for (const auto& [key, value] : PeReference(path))
        if (key == "import")
            ref.emplace(value.substr(0, value.find('!')), value.substr(value.find('!') + 1));
    ASSERT_FALSE(ref.empty()) << "pefile gave no import";

    auto a = Analyse(ReadAll(path));
    auto s = a->GetAnnotation<zefra::FileStructure>();
    ASSERT_TRUE(s);
    std::map<std::uint64_t, const zefra::StructAccess*> byOffset;
    for (const auto& [start, e] : s->GetElements())
        byOffset.emplace(e.GetOffset(), &e);
    for (const auto& [start, e] : s->GetElements())
        EXPECT_TRUE(e.GetParent() == ~0ull || byOffset.count(e.GetParent())) << zefra::ConvertToUtf8(e.GetName());

    const zefra::StructAccess* descriptors = FindStructure(*s, L"Import descriptors");
    ASSERT_NE(descriptors, nullptr);
    EXPECT_EQ(descriptors->GetParent(), ~0ull);
    for (const auto& [dll, function] : ref) {
        const zefra::StructAccess* library = FindStructure(*s, zefra::ConvertFromUtf8Lossy(dll));
        ASSERT_NE(library, nullptr) << dll;
        EXPECT_EQ(library->GetParent(), descriptors->GetOffset()) << dll;
        bool found = false;
        for (const auto& [start, e] : s->GetElements())
            found = found || (e.GetName() == zefra::ConvertFromUtf8Lossy(function) && e.GetParent() == library->GetOffset());
        EXPECT_TRUE(found) << dll << "!" << function;
    }
    const zefra::StructAccess* thunks = FindStructure(*s, L"Import thunks of " + zefra::ConvertFromUtf8Lossy(ref.begin()->first));
    ASSERT_NE(thunks, nullptr);
    EXPECT_EQ(byOffset.at(thunks->GetParent())->GetName(), zefra::ConvertFromUtf8Lossy(ref.begin()->first));

    // Resource data entries sit below the root directory, through its
    // subdirectories.
    const zefra::StructAccess* root = FindStructure(*s, L"Resource directory");
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(root->GetParent(), ~0ull);
    std::size_t entries = 0;
    for (const auto& [start, e] : s->GetElements()) {
        if (e.GetName() != L"Resource data entry")
            continue;
        ++entries;
        const zefra::StructAccess* up = &e;
        int depth = 0;
        while (up->GetParent() != ~0ull && depth < 8) {
            up = byOffset.at(up->GetParent());
            ++depth;
        }
        EXPECT_EQ(up, root);
        EXPECT_EQ(depth, 3); // type, name and language directories
    }
    EXPECT_GT(entries, 0u);
}

// A library name placed inside the import descriptors overlaps them and is
// not listed: what belongs to it stands at the top level instead of naming
// a structure that is not there.
TEST(Formats, StructuresOfAContainerNotPlacedStandAtTheTopLevel)
{
    const fs::path path = Fixture("objects.exe");
    if (!fs::exists(path))
        GTEST_SKIP() << "no objects.exe fixture";
    auto bytes = ReadAll(path);
    // The fixture's layout (make_objects_pe.py): the descriptors at file
    // offset 0x600, RVA 0x2000. The name becomes "XY", over the time stamp.
    const std::uint32_t nameRva = 0x2004;
    std::memcpy(&bytes[0x600 + 12], &nameRva, 4);
    bytes[0x604] = 'X';
    bytes[0x605] = 'Y';
    bytes[0x606] = 0;
    auto a = Analyse(bytes);
    auto s = a->GetAnnotation<zefra::FileStructure>();
    ASSERT_TRUE(s);
    EXPECT_EQ(FindStructure(*s, L"XY"), nullptr);
    const zefra::StructAccess* function = FindStructure(*s, L"DeepFunctionName");
    ASSERT_NE(function, nullptr);
    EXPECT_EQ(function->GetParent(), ~0ull);

    // Unchanged, the same name sits below the library.
    a = Analyse(ReadAll(path));
    s = a->GetAnnotation<zefra::FileStructure>();
    const zefra::StructAccess* library = FindStructure(*s, L"needles.dll");
    ASSERT_NE(library, nullptr);
    EXPECT_EQ(FindStructure(*s, L"DeepFunctionName")->GetParent(), library->GetOffset());
}

INSTANTIATE_TEST_SUITE_P(Formats, PeFixture, ::testing::Values("sample-x86_64.exe", "sample-i686.exe"));

// Section names longer than eight characters ("/4" in the header) are read
// from the COFF string table, as objdump shows them: every section objdump
// lists is a region of its name at its address.
class PeSectionNames : public ::testing::TestWithParam<const char*> {};

TEST_P(PeSectionNames, MatchObjdump)
{
    const fs::path path = Fixture(GetParam());
    if (!fs::exists(path) || !fs::exists("/usr/bin/x86_64-w64-mingw32-objdump"))
        GTEST_SKIP() << "no MinGW fixture or objdump";
    auto a = Analyse(ReadAll(path), {{"cfg_disable", true}, {"str_disable", true}, {"etpy_disable", true}});
    auto t = a->GetAnnotation<zefra::FileType>();
    ASSERT_TRUE(t);
    std::istringstream lines(RunCommand("/usr/bin/x86_64-w64-mingw32-objdump -h '" + path.string() + "'"));
    std::size_t sections = 0, longNames = 0;
    for (std::string line; std::getline(lines, line);) {
        std::istringstream f(line);
        std::string index, name, size, vma;
        if (!(f >> index >> name >> size >> vma) || index.find_first_not_of("0123456789") != std::string::npos)
            continue;
        ++sections;
        longNames += name.size() > 8;
        const auto* region = a->GetMapping()->GetRegion(a->GetMapping()->Va2Ea(std::stoull(vma, nullptr, 16)));
        ASSERT_NE(region, nullptr) << name;
        EXPECT_EQ(region->GetName(), zefra::ConvertFromUtf8Lossy(name));
    }
    EXPECT_GT(longNames, 3u);
    std::size_t regions = 0;
    for (const auto& r : a->GetMapping()->GetRegions())
        regions += r.GetName() != L"header" && r.GetName() != L"overlay";
    EXPECT_EQ(regions, sections);
}

INSTANTIATE_TEST_SUITE_P(Formats, PeSectionNames,
                         ::testing::Values("sample-x86_64.exe", "sample-i686.exe", "libfuncs-x86_64.exe",
                                           "libfuncs-i686.exe"));

// Entry point, imports (library, name or ordinal, address table slot) and
// exports (name or ordinal, address) of the symbols list against pefile, on
// files of uncommon layouts that the fixture script writes: no sections (the
// image mapped whole, its code at the entry point), thousands of imports by
// ordinal and by name with a lookup table that ends its section, imports
// after a section whose file data is longer than its memory, imports in a
// file aligned to 128 bytes, exports in a data section and in the header
// page past SizeOfHeaders, tiny files without sections whose SizeOfImage or
// SizeOfOptionalHeader end before the imports and the code (the whole file
// is mapped, the directories read past the optional header), and import
// names read from FirstThunk where OriginalFirstThunk is 0xFFFFFFFF or an
// empty table. Then on the MinGW runtime DLLs, to see that the usual
// layouts still agree.
struct PefileSymbols {
    std::uint64_t entry = 0;
    std::set<std::pair<std::uint64_t, std::string>> imports, exports;
    std::string imphash;
};

PefileSymbols ReadWithPefile(const fs::path& path)
{
    PefileSymbols out;
    const std::string tool = "/usr/bin/python3 " + std::string(buildpaths::SourceDir()) + "/tests/tools/pe_reference.py ";
    std::istringstream imports(RunCommand(tool + "--imports '" + path.string() + "' 2>/dev/null"));
    for (std::string line; std::getline(imports, line);) {
        if (line.rfind("entry=", 0) == 0) {
            out.entry = std::stoull(line.substr(6));
        } else if (line.rfind("imphash=", 0) == 0) {
            out.imphash = line.substr(8);
        } else if (line.rfind("import=", 0) == 0) {
            // "import=<slot>,<library>,<name>" as "library.name", the
            // library in lower case without its extension.
            const auto comma = line.find(','), second = line.find(',', comma + 1);
            std::string library = line.substr(comma + 1, second - comma - 1);
            for (char& c : library)
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            if (const auto dot = library.rfind('.'); dot != std::string::npos && dot > 0)
                library.resize(dot);
            out.imports.emplace(std::stoull(line.substr(7, comma - 7)), library + "." + line.substr(second + 1));
        }
    }
    for (const PefileExport& e : PefileExports(path))
        out.exports.emplace(e.rva, e.name.empty() ? "ord" + e.ordinal : e.name);
    return out;
}

TEST(Formats, PeLayoutsMatchPefile)
{
    if (RunCommand("/usr/bin/python3 -c 'import pefile; print(1)' 2>/dev/null").empty())
        GTEST_SKIP() << "no pefile";
    const struct {
        fs::path path;
        std::size_t imports, exports; // at least, as pefile finds them
        bool code;                    // an instruction at the entry point
    } fixtures[] = {
        {Fixture("pe-layouts/sectionless-32.exe"), 2, 0, true},
        {Fixture("pe-layouts/sectionless-64.exe"), 2, 0, true},
        {Fixture("pe-layouts/imports-pastend-32.exe"), 1, 0, true},
        {Fixture("pe-layouts/imports-pastend-64.exe"), 1, 0, true},
        {Fixture("pe-layouts/imports-many-32.exe"), 3003, 0, false},
        {Fixture("pe-layouts/imports-many-64.exe"), 3003, 0, false},
        {Fixture("pe-layouts/imports-oversized-32.exe"), 4, 0, false},
        {Fixture("pe-layouts/imports-oversized-64.exe"), 4, 0, false},
        {Fixture("pe-layouts/imports-align80-32.exe"), 4, 0, false},
        {Fixture("pe-layouts/imports-align80-64.exe"), 4, 0, false},
        {Fixture("pe-layouts/exports-data-32.dll"), 0, 3, false},
        {Fixture("pe-layouts/exports-data-64.dll"), 0, 3, false},
        {Fixture("pe-layouts/exports-header-32.dll"), 0, 2, false},
        {Fixture("pe-layouts/exports-header-64.dll"), 0, 2, false},
        {Fixture("pe-layouts/tiny-image-32.exe"), 1, 0, true},
        {Fixture("pe-layouts/tiny-image-64.exe"), 1, 0, true},
        {Fixture("pe-layouts/tiny-optional-32.exe"), 3, 0, true},
        {Fixture("pe-layouts/tiny-optional-64.exe"), 3, 0, true},
        {Fixture("pe-layouts/imports-badlookup-32.exe"), 4, 0, false},
        {Fixture("pe-layouts/imports-badlookup-64.exe"), 4, 0, false},
    };
    std::vector<std::tuple<fs::path, std::size_t, std::size_t, bool>> cases;
    for (const auto& f : fixtures)
        cases.emplace_back(f.path, f.imports, f.exports, f.code);
    for (const char* folder : {"/usr/lib/gcc/x86_64-w64-mingw32/12-win32", "/usr/lib/gcc/i686-w64-mingw32/12-win32",
                               "/usr/x86_64-w64-mingw32/lib", "/usr/i686-w64-mingw32/lib"}) {
        std::error_code error;
        for (const auto& e : fs::directory_iterator(folder, error))
            if (e.path().extension() == ".dll")
                cases.emplace_back(e.path(), 10, 10, false);
    }
    for (const auto& [path, minImports, minExports, code] : cases) {
        SCOPED_TRACE(path.string());
        ASSERT_TRUE(fs::exists(path));
        const PefileSymbols want = ReadWithPefile(path);
        EXPECT_GE(want.imports.size(), minImports);
        EXPECT_GE(want.exports.size(), minExports);
        auto a = Analyse(ReadAll(path), {{"cfg_disable", !code}, {"str_disable", true}, {"etpy_disable", true},
                                         {"anom_disable", true}, {"dbg_demangle_symbols", false}});
        auto t = a->GetAnnotation<zefra::FileType>();
        auto symbols = a->GetAnnotation<zefra::Symbols>();
        ASSERT_TRUE(t && symbols);
        auto mapping = a->GetMapping();
        PefileSymbols got;
        for (const auto& [start, note] : symbols->GetIndex()) {
            const auto* s = dynamic_cast<const zefra::Symbol*>(note);
            if (!s)
                continue;
            const auto item = std::make_pair(std::uint64_t{mapping->Ea2Rva(start)}, zefra::ConvertToUtf8(s->GetFullName()));
            if (s->GetType() == zefra::Symbol::IMPORT)
                got.imports.insert(item);
            else if (s->GetType() == zefra::Symbol::EXPORT)
                got.exports.insert(item);
        }
        if (want.entry) {
            EXPECT_EQ(t->GetEntryPoint() == zefra::kNoAddress ? 0 : mapping->Ea2Rva(t->GetEntryPoint()), want.entry);
        }
        EXPECT_EQ(got.imports.size(), want.imports.size());
        EXPECT_TRUE(got.imports == want.imports);
        EXPECT_EQ(Meta(*t, "Import hash"), want.imphash);
        EXPECT_EQ(got.exports.size(), want.exports.size());
        EXPECT_TRUE(got.exports == want.exports);
        if (code && t->GetEntryPoint() != zefra::kNoAddress) {
            auto assembly = a->GetAnnotation<zefra::Assembly>();
            ASSERT_TRUE(assembly);
            EXPECT_TRUE(mapping->GetRegion(t->GetEntryPoint())->IsExecutable());
            EXPECT_NE(assembly->GetInstructionAt(t->GetEntryPoint()), nullptr);
        }
    }
}

// The section headers as readelf lists them.
struct ReadelfSection {
    int index = 0;
    std::string name, type, flags;
    std::uint64_t address = 0, offset = 0, size = 0, info = 0;
};

std::vector<ReadelfSection> ReadelfSections(const fs::path& path)
{
    std::vector<ReadelfSection> out;
    std::istringstream lines(RunCommand("readelf -SW '" + path.string() + "'"));
    for (std::string line; std::getline(lines, line);) {
        const auto open = line.find('['), bracket = line.find(']');
        if (open == std::string::npos || bracket == std::string::npos || line.find("Nr]") != std::string::npos)
            continue;
        std::istringstream f(line.substr(bracket + 1));
        std::vector<std::string> w;
        for (std::string word; f >> word;)
            w.push_back(word);
        if (w.size() < 9) // the null section has no name
            continue;
        ReadelfSection s;
        s.index = std::stoi(line.substr(open + 1, bracket - open - 1));
        s.name = w[0], s.type = w[1];
        s.address = std::stoull(w[2], nullptr, 16);
        s.offset = std::stoull(w[3], nullptr, 16);
        s.size = std::stoull(w[4], nullptr, 16);
        s.flags = w.size() == 10 ? w[6] : "";
        s.info = std::stoull(w[w.size() - 2]);
        out.push_back(s);
    }
    return out;
}

// What readelf says of the file's type ("DYN (Position-Independent
// Executable file)") against the engine's metadata.
std::string ExpectedElfType(const fs::path& path)
{
    const std::string header = RunCommand("readelf -hW '" + path.string() + "'");
    if (header.find("Position-Independent Executable") != std::string::npos)
        return "position-independent executable";
    if (header.find("DYN (Shared object") != std::string::npos)
        return "shared object";
    if (header.find("REL (Relocatable") != std::string::npos)
        return "relocatable";
    if (header.find("EXEC (Executable") != std::string::npos)
        return "executable";
    return "?";
}

// Executables and libraries against readelf: every allocated section with
// bytes is a region of its name at its address, thread-local data without
// bytes takes none (it used to push .init_array and __libc_subfreeres out),
// the sections the program does not load keep their names, and nothing is
// called overlay in files without appended data.
class ElfFile : public ::testing::TestWithParam<const char*> {};

TEST_P(ElfFile, SectionsMatchReadelf)
{
    const fs::path path = GetParam()[0] == '/' ? fs::path(GetParam()) : Fixture(GetParam());
    if (!fs::exists(path))
        GTEST_SKIP() << "no " << path;
    auto a = Analyse(ReadAll(path), {{"str_disable", true}, {"cfg_disable", true}, {"etpy_disable", true},
                                     {"anom_disable", true}, {"subf_disable", true}});
    auto t = a->GetAnnotation<zefra::FileType>();
    auto mapping = a->GetMapping();
    ASSERT_TRUE(t && mapping);
    EXPECT_EQ(t->GetFiletypeName(), "ELF");
    EXPECT_EQ(Meta(*t, "Type"), ExpectedElfType(path));
    for (const auto& w : t->GetWarnings())
        ADD_FAILURE() << w;
    std::set<std::wstring> regionNames;
    for (const auto& r : mapping->GetRegions())
        regionNames.insert(r.GetName());
    EXPECT_FALSE(regionNames.count(L"overlay"));

    int loaded = 0, unloaded = 0;
    for (const ReadelfSection& s : ReadelfSections(path)) {
        const std::wstring name = zefra::ConvertFromUtf8Lossy(s.name);
        if (s.size == 0 || s.type == "NOBITS" || s.type == "NULL")
            continue;
        if (s.flags.find('A') != std::string::npos) {
            const zefra::Address ea = mapping->Va2Ea(s.address);
            ASSERT_NE(ea, zefra::kNoAddress) << s.name;
            EXPECT_EQ(mapping->GetRegion(ea)->GetName(), name);
            EXPECT_EQ(mapping->Ea2Off(ea), s.offset) << s.name;
            ++loaded;
        } else {
            const zefra::Address ea = mapping->Off2Ea(s.offset);
            ASSERT_NE(ea, zefra::kNoAddress) << s.name;
            const zefra::Region* region = mapping->GetRegion(ea);
            EXPECT_EQ(region->GetName(), name);
            EXPECT_EQ(region->GetStart(), ea) << s.name;
            EXPECT_EQ(region->GetSize(), s.size) << s.name;
            EXPECT_FALSE(region->HasVirtualRange()) << s.name;
            ++unloaded;
        }
    }
    EXPECT_GT(loaded, 5);
    EXPECT_GT(unloaded, 0);

    if (std::string(GetParam()) == "sample-native.elf") {
        const std::string header = RunCommand("readelf -hW '" + path.string() + "'");
        const auto entryAt = header.find("Entry point address:");
        ASSERT_NE(entryAt, std::string::npos);
        const std::uint64_t entry = std::stoull(header.substr(header.find("0x", entryAt)), nullptr, 16);
        EXPECT_EQ(mapping->Ea2Va(t->GetEntryPoint()), entry);
        auto s = a->GetAnnotation<zefra::FileStructure>();
        EXPECT_NE(FindStructure(*s, L"ELF header"), nullptr);
        EXPECT_FALSE(Meta(*t, "Needed").empty());
    }
}

INSTANTIATE_TEST_SUITE_P(Formats, ElfFile,
                         ::testing::Values("sample-native.elf", "/usr/lib/x86_64-linux-gnu/libc.so.6",
                                           "/usr/lib/x86_64-linux-gnu/libstdc++.so.6"));

// A relocatable object has no addresses: its allocated sections are laid out
// one after the other, its header is no code, and each relocation is shown
// over the bytes it applies to, named by its type and symbol (readelf -r).
TEST(Formats, RelocatableObjectMatchesReadelf)
{
    const fs::path path = Fixture("sample-object.o");
    ASSERT_TRUE(fs::exists(path));
    auto a = Analyse(ReadAll(path), {{"str_disable", true}, {"etpy_disable", true}, {"anom_disable", true},
                                     {"dbg_demangle_symbols", false}});
    auto t = a->GetAnnotation<zefra::FileType>();
    auto mapping = a->GetMapping();
    auto s = a->GetAnnotation<zefra::FileStructure>();
    ASSERT_TRUE(t && mapping && s);
    EXPECT_EQ(Meta(*t, "Type"), ExpectedElfType(path));
    EXPECT_EQ(t->GetEntryPoint(), zefra::kNoAddress);
    EXPECT_FALSE(mapping->GetRegion(mapping->Off2Ea(0))->IsExecutable()); // the ELF header

    std::map<int, zefra::Address> placed; // section index -> address
    std::vector<ReadelfSection> sections = ReadelfSections(path);
    zefra::Address previousEnd = 0;
    for (const ReadelfSection& sec : sections) {
        if (sec.flags.find('A') == std::string::npos || sec.size == 0 || sec.type == "NOBITS")
            continue;
        const zefra::Address ea = mapping->Off2Ea(sec.offset);
        ASSERT_NE(ea, zefra::kNoAddress) << sec.name;
        const zefra::Region* region = mapping->GetRegion(ea);
        EXPECT_EQ(region->GetName(), zefra::ConvertFromUtf8Lossy(sec.name));
        EXPECT_EQ(region->GetStart(), ea);
        EXPECT_EQ(region->GetSize(), sec.size);
        EXPECT_TRUE(region->HasVirtualRange());
        EXPECT_EQ(region->IsExecutable(), sec.flags.find('X') != std::string::npos) << sec.name;
        EXPECT_GE(ea, previousEnd) << sec.name; // in section order, none overlapping
        previousEnd = ea + sec.size;
        placed[sec.index] = ea;
    }
    EXPECT_GE(placed.size(), 3u);

    // Symbols (readelf -s): the functions and objects of a section lie at
    // its address plus their value, and every function starts one.
    auto symbols = a->GetAnnotation<zefra::Symbols>();
    auto functions = a->GetAnnotation<zefra::Functions>();
    ASSERT_TRUE(symbols && functions);
    std::istringstream table(RunCommand("readelf -sW '" + path.string() + "'"));
    int named = 0;
    for (std::string line; std::getline(table, line);) {
        std::istringstream f(line);
        std::string number, value, size, type, bind, visibility, index, name;
        if (!(f >> number >> value >> size >> type >> bind >> visibility >> index >> name) ||
            (type != "FUNC" && type != "OBJECT") || !std::isdigit(static_cast<unsigned char>(index[0])))
            continue;
        ASSERT_TRUE(placed.count(std::stoi(index))) << line;
        const zefra::Address ea = placed[std::stoi(index)] + std::stoull(value, nullptr, 16);
        bool found = false;
        for (const zefra::Symbol* symbol : symbols->GetSymbolsAt(ea))
            found = found || (symbol->GetName() == zefra::ConvertFromUtf8Lossy(name) &&
                              symbol->GetType() == (type == "FUNC" ? zefra::Symbol::FUNCTION : zefra::Symbol::VARIABLE));
        EXPECT_TRUE(found) << line;
        if (type == "FUNC") {
            const zefra::Function* fn = functions->FindAt(ea);
            ASSERT_NE(fn, nullptr) << line;
            EXPECT_EQ(fn->GetName(), zefra::ConvertFromUtf8Lossy(name));
        }
        ++named;
    }
    EXPECT_GE(named, 3);

    // Relocations: "Relocation section '.rela.text' at offset 0x... contains N entries:"
    // then one line each: offset, info, type, symbol value, symbol name + addend.
    std::map<std::string, int> targetOf;
    for (const ReadelfSection& sec : sections)
        if (sec.type == "RELA" || sec.type == "REL")
            targetOf[sec.name] = static_cast<int>(sec.info);
    std::istringstream lines(RunCommand("readelf -rW '" + path.string() + "'"));
    int target = -1, checked = 0;
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("Relocation section '", 0) == 0) {
            const std::string name = line.substr(20, line.find('\'', 20) - 20);
            target = targetOf.count(name) ? targetOf[name] : -1;
            continue;
        }
        std::istringstream f(line);
        std::string offset, info, type;
        if (target < 0 || !(f >> offset >> info >> type) || type.rfind("R_", 0) != 0)
            continue;
        ASSERT_TRUE(placed.count(target)) << line;
        const zefra::Address at = placed[target] + std::stoull(offset, nullptr, 16);
        auto it = s->GetElements().find(at);
        ASSERT_NE(it, s->GetElements().end()) << line;
        EXPECT_EQ(zefra::ConvertToUtf8(it->second.GetName()).rfind(type, 0), 0u) << line;
        ++checked;
    }
    EXPECT_GT(checked, 3);
    // The call to the library names it.
    bool printfCall = false;
    for (const auto& [start, e] : s->GetElements())
        printfCall = printfCall || e.GetName() == L"R_X86_64_PLT32 printf - 0x4";
    EXPECT_TRUE(printfCall);
}

TEST(Formats, BigEndianElfAndThinMachO)
{
    // A 32-bit big-endian ELF header with no program or section headers.
    std::vector<std::uint8_t> elf(52, 0);
    const std::uint8_t ident[] = {0x7F, 'E', 'L', 'F', 1, 2, 1};
    std::copy(std::begin(ident), std::end(ident), elf.begin());
    elf[17] = 2;    // ET_EXEC
    elf[19] = 8;    // EM_MIPS
    elf[24] = 0x00; elf[25] = 0x40; elf[26] = 0x01; elf[27] = 0x00; // e_entry 0x400100
    auto a = Analyse(elf);
    auto t = a->GetAnnotation<zefra::FileType>();
    EXPECT_EQ(t->GetFiletypeName(), "ELF");
    EXPECT_TRUE(t->GetLayout()->IsBigEndian());
    EXPECT_EQ(t->GetArchitecture(), zefra::ARCH_MIPS);
    EXPECT_EQ(Meta(*t, "Entry point"), "0x400100");

    // A 64-bit Mach-O with one __TEXT segment and LC_MAIN.
    std::vector<std::uint8_t> m(0x1000, 0);
    auto put32 = [&](std::size_t at, std::uint32_t v) { for (int i = 0; i < 4; ++i) m[at + i] = std::uint8_t(v >> (8 * i)); };
    auto put64 = [&](std::size_t at, std::uint64_t v) { for (int i = 0; i < 8; ++i) m[at + i] = std::uint8_t(v >> (8 * i)); };
    put32(0, 0xFEEDFACF); put32(4, 0x01000007); put32(12, 2); put32(16, 2); put32(20, 72 + 24);
    put32(32, 0x19); put32(36, 72); std::memcpy(&m[40], "__TEXT", 6);
    put64(56, 0x100000000ull); put64(64, 0x1000); put64(72, 0); put64(80, 0x1000); put32(88, 5); put32(92, 5);
    put32(104, 0x80000028); put32(108, 24); put64(112, 0x500);
    a = Analyse(m);
    t = a->GetAnnotation<zefra::FileType>();
    EXPECT_EQ(t->GetFiletypeName(), "MachO");
    EXPECT_EQ(t->GetArchitecture(), zefra::ARCH_AMD64);
    EXPECT_EQ(a->GetMapping()->Ea2Va(t->GetEntryPoint()), 0x100000500ull);
    EXPECT_TRUE(a->GetMapping()->GetRegion(t->GetEntryPoint())->IsExecutable());
}

// A universal Mach-O file (the script's two thin executables behind a fat
// header) lists its slices as virtual files that unpack to the thin files,
// and is analysed as its first slice of a known processor, in place: main
// is a function at its entry point, and the function it calls is decoded.
// A slice of an unknown processor is passed over; with none known nothing
// is mapped as code.
TEST(Formats, UniversalMachOAnalysesItsFirstKnownSlice)
{
    const auto fat = ReadAll(Fixture("sample-universal.macho"));
    const auto x86 = ReadAll(Fixture("sample-x86_64.macho"));
    const auto arm = ReadAll(Fixture("sample-arm64.macho"));
    ASSERT_FALSE(fat.empty() || x86.empty() || arm.empty());
    const struct {
        const char* what;
        std::vector<std::size_t> unknown; // slices whose cputype is made unknown
        int architecture;
        std::uint64_t sliceOffset, twice;
    } cases[] = {
        {"as built", {}, zefra::ARCH_AMD64, 0x4000, 0x100000410},
        {"first slice unknown", {0}, zefra::ARCH_ARM64, 0x8000, 0x100000418},
        {"no slice known", {0, 1}, zefra::ARCH_NONE, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto bytes = fat;
        for (std::size_t slice : c.unknown)
            bytes[8 + 20 * slice] = 0x7F; // cputype 0x7F000007 / 0x7F00000C
        auto a = Analyse(bytes, {{"str_disable", true}, {"etpy_disable", true}, {"anom_disable", true}});
        auto t = a->GetAnnotation<zefra::FileType>();
        ASSERT_TRUE(t);
        EXPECT_EQ(t->GetFiletypeName(), "MachO");
        EXPECT_EQ(t->GetCategory(), zefra::CATEGORY_PROGRAM);
        EXPECT_EQ(t->GetArchitecture(), c.architecture);

        // The slices as virtual files, unpacked to the thin files' bytes.
        const auto& files = t->GetVirtualFileSystem();
        ASSERT_EQ(files.size(), 2u);
        EXPECT_EQ(files[0].GetSize(), x86.size());
        EXPECT_EQ(files[1].GetSize(), arm.size());
        for (std::size_t i = 0; i < 2; ++i) {
            const auto unpacked = t->Open(files[i], L"");
            ASSERT_EQ(unpacked.status, zefra::FileUnpackingResult::SUCCESS) << unpacked.message;
            const auto& want = i == 0 ? x86 : arm;
            const std::uint8_t* got = unpacked.file->Read(0, want.size());
            ASSERT_NE(got, nullptr);
            EXPECT_TRUE(std::equal(want.begin(), want.end(), got)) << i;
        }
        if (c.unknown.empty()) {
            EXPECT_EQ(files[0].GetPath(), L"x86_64");
            EXPECT_EQ(files[1].GetPath(), L"arm64");
        }

        auto mapping = a->GetMapping();
        if (c.architecture == zefra::ARCH_NONE) {
            EXPECT_EQ(t->GetEntryPoint(), zefra::kNoAddress);
            for (const auto& r : mapping->GetRegions())
                EXPECT_FALSE(r.IsCode());
            continue;
        }
        // The entry point is main in the analysed slice; its header is no code.
        EXPECT_EQ(mapping->Ea2Va(t->GetEntryPoint()), 0x100000400u);
        EXPECT_EQ(mapping->Ea2Off(t->GetEntryPoint()), c.sliceOffset + 0x400);
        EXPECT_FALSE(mapping->GetRegion(mapping->Va2Ea(0x100000000))->IsExecutable());
        auto functions = a->GetAnnotation<zefra::Functions>();
        auto assembly = a->GetAnnotation<zefra::Assembly>();
        ASSERT_TRUE(functions && assembly);
        EXPECT_NE(functions->FindAt(t->GetEntryPoint()), nullptr);
        EXPECT_NE(assembly->GetInstructionAt(mapping->Va2Ea(c.twice)), nullptr);
        EXPECT_EQ(assembly->GetInstructionAt(mapping->Va2Ea(0x100000000)), nullptr); // the header
    }

    // The same magic starts a Java class file; it is no Mach-O file.
    std::vector<std::uint8_t> java = {0xCA, 0xFE, 0xBA, 0xBE, 0x00, 0x00, 0x00, 0x34};
    java.resize(256, 0);
    EXPECT_NE(Analyse(java)->GetAnnotation<zefra::FileType>()->GetFiletypeName(), "MachO");
}

// Executables without LC_MAIN start where LC_UNIXTHREAD sets the program
// counter of the processor's thread state (eip, rip, pc, srr0): the entry
// point is there, in code, and main and the function it calls are decoded.
TEST(Formats, MachOThreadStateGivesTheEntryPoint)
{
    const struct {
        const char* file;
        int architecture;
        std::uint64_t entry, twice;
    } cases[] = {
        {"thread-i386.macho", zefra::ARCH_X86, 0x1400, 0x140F},
        {"thread-x86_64.macho", zefra::ARCH_AMD64, 0x100000400, 0x100000410},
        {"thread-arm.macho", zefra::ARCH_ARM, 0x1400, 0x1410},
        {"thread-arm64.macho", zefra::ARCH_ARM64, 0x100000400, 0x100000418},
        {"thread-ppc.macho", zefra::ARCH_PPC, 0x1400, 0x1424},
        {"thread-ppc64.macho", zefra::ARCH_PPC64, 0x100000400, 0x100000424},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        auto a = Analyse(ReadAll(Fixture(c.file)), {{"str_disable", true}, {"etpy_disable", true}});
        auto t = a->GetAnnotation<zefra::FileType>();
        ASSERT_TRUE(t);
        EXPECT_EQ(t->GetFiletypeName(), "MachO");
        EXPECT_EQ(t->GetArchitecture(), c.architecture);
        EXPECT_TRUE(t->GetWarnings().empty()) << t->GetWarnings().front();
        auto mapping = a->GetMapping();
        ASSERT_NE(t->GetEntryPoint(), zefra::kNoAddress);
        EXPECT_EQ(mapping->Ea2Va(t->GetEntryPoint()), c.entry);
        EXPECT_EQ(mapping->Ea2Off(t->GetEntryPoint()), 0x400u);
        EXPECT_TRUE(mapping->GetRegion(t->GetEntryPoint())->IsExecutable());
        auto functions = a->GetAnnotation<zefra::Functions>();
        auto assembly = a->GetAnnotation<zefra::Assembly>();
        ASSERT_TRUE(functions && assembly);
        EXPECT_NE(functions->FindAt(t->GetEntryPoint()), nullptr);
        EXPECT_NE(assembly->GetInstructionAt(t->GetEntryPoint()), nullptr);
        EXPECT_NE(assembly->GetInstructionAt(mapping->Va2Ea(c.twice)), nullptr);
    }
}

// Damaged thread commands: a state that runs past its command, one too
// short to hold the program counter, only states of another processor, a
// counter outside the file's segments, a file that ends inside the command.
// None gives an entry point or crashes, and each says why.
TEST(Formats, MachOBadThreadStatesAreReported)
{
    const auto good = ReadAll(Fixture("thread-x86_64.macho"));
    ASSERT_FALSE(good.empty());
    // The thread command is the first load command, after the 32-byte header:
    // cmd, cmdsize, flavor, count, then the 42 words of the state.
    auto put32 = [](std::vector<std::uint8_t>& m, std::size_t at, std::uint32_t v) {
        for (int i = 0; i < 4; ++i)
            m[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
    };
    const struct {
        const char* what;
        std::function<void(std::vector<std::uint8_t>&)> damage;
        const char* warning;
    } cases[] = {
        {"state past its command", [&](auto& m) { put32(m, 44, 0x40000000); }, "runs past the end of its load command"},
        {"state too short", [&](auto& m) { put32(m, 44, 8); }, "ends before its program counter"},
        {"another processor's state", [&](auto& m) { put32(m, 40, 1); }, "no thread state of flavor 4"},
        {"no state at all",
         [&](auto& m) { put32(m, 16, 4); put32(m, 36, 8); put32(m, 40, 0x11); put32(m, 44, 176 - 8); },
         "no thread state of flavor 4"},
        {"counter outside the segments", [&](auto& m) { put32(m, 48 + 16 * 8, 0xDEAD0000); },
         "lies outside every region"},
        {"file ends in the command", [&](auto& m) { m.resize(100); }, "bad size"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto bytes = good;
        c.damage(bytes);
        auto a = Analyse(bytes, {{"str_disable", true}, {"etpy_disable", true}});
        auto t = a->GetAnnotation<zefra::FileType>();
        ASSERT_TRUE(t);
        EXPECT_EQ(t->GetFiletypeName(), "MachO");
        EXPECT_EQ(t->GetEntryPoint(), zefra::kNoAddress);
        bool warned = false;
        for (const auto& w : t->GetWarnings())
            warned = warned || w.find(c.warning) != std::string::npos;
        EXPECT_TRUE(warned) << (t->GetWarnings().empty() ? std::string("no warning") : t->GetWarnings().front());
    }
}

// The format parsers reach the file type through what the engine installs
// the first time it is needed. Each test runs in a process of its own, so
// here the names are asked for before any analysis exists, as the status
// bar does.
TEST(Formats, TypeNamesAreKnownBeforeAnyAnalysis)
{
    const std::vector<std::string> names = zefra::FileType::GetKnownFiletypes();
    const std::set<std::string> known(names.begin(), names.end());
    for (const char* name : {"unknown", "PE", "ELF", "MachO", "Text"})
        EXPECT_TRUE(known.count(name)) << name;
    EXPECT_GT(names.size(), 5u) << "the image formats are missing";
}

TEST(Formats, RawTextForcedTypeAndArchitecture)
{
    std::vector<std::uint8_t> raw(300);
    for (std::size_t i = 0; i < raw.size(); ++i)
        raw[i] = static_cast<std::uint8_t>(i * 7);
    auto a = Analyse(raw);
    auto t = a->GetAnnotation<zefra::FileType>();
    EXPECT_EQ(t->GetFiletypeName(), "unknown");
    EXPECT_FALSE(t->IsText());
    ASSERT_EQ(a->GetMapping()->GetRegions().size(), 1u);
    EXPECT_EQ(a->GetMapping()->Ea2Off(299), 299u);

    const std::string script = "#!/usr/bin/env python3\nprint('h\xc3\xa9llo')\n";
    a = Analyse(std::vector<std::uint8_t>(script.begin(), script.end()));
    t = a->GetAnnotation<zefra::FileType>();
    EXPECT_TRUE(t->IsText());
    EXPECT_EQ(t->GetFiletypeName(), "Python");
    EXPECT_EQ(Meta(*t, "Encoding"), "UTF-8");

    // Forcing happens on the first run, whatever was detected at creation.
    a = Analyse(raw, {{"filetype_force", std::string("Text")}, {"architecture_force", std::int64_t{2}}});
    t = a->GetAnnotation<zefra::FileType>();
    EXPECT_TRUE(t->IsText());
    EXPECT_EQ(t->GetArchitecture(), zefra::ARCH_AMD64);
    EXPECT_EQ(t->GetPointerSize(), 8u);
    a = Analyse(raw, {{"filetype_force", std::string("PE")}});
    t = a->GetAnnotation<zefra::FileType>();
    EXPECT_EQ(t->GetFiletypeName(), "unknown");
    bool warned = false;
    for (const auto& e : a->GetLog())
        warned = warned || e.message.find("not of the forced type PE") != std::string::npos;
    EXPECT_TRUE(warned);
}

// The type detected when the analysis is made serves its first run while
// nothing the detection read changed: the same object, its warnings logged
// as a new detection's are. A write in between makes the run detect the new
// bytes, even when the file was saved since (and is no longer dirty).
TEST(Formats, TheFirstRunKeepsTheTypeDetectedAtCreationWhileTheBytesStay)
{
    auto make = [](std::vector<std::uint8_t> bytes) {
        auto a = std::make_shared<zefra::Analysis>(
            std::make_shared<zefra::FileBuffer>(std::move(bytes), L"sample", L""), nullptr);
        a->SetOptionInt("num_threads", 2, false);
        return a;
    };
    auto damaged = ReadAll(Fixture("thread-x86_64.macho"));
    ASSERT_GT(damaged.size(), 100u);
    damaged.resize(100);
    auto a = make(damaged);
    const auto created = a->GetAnnotation<zefra::FileType>();
    ASSERT_TRUE(created);
    ASSERT_FALSE(created->GetWarnings().empty());
    EXPECT_TRUE(a->GetLog().empty());
    a->Run();
    EXPECT_EQ(a->GetAnnotation<zefra::FileType>(), created);
    std::vector<std::string> logged;
    for (const auto& e : a->GetLog())
        if (e.tag == zefra::FileType::tag && e.code == 1)
            logged.push_back(e.message);
    EXPECT_EQ(logged, created->GetWarnings());

    const auto pe = ReadAll(Fixture("sample-x86_64.exe"));
    ASSERT_FALSE(pe.empty());
    for (const bool saved : {false, true}) {
        SCOPED_TRACE(saved ? "saved" : "not saved");
        a = make(pe);
        const auto before = a->GetAnnotation<zefra::FileType>();
        ASSERT_EQ(before->GetFiletypeName(), "PE");
        const std::uint8_t junk[] = {'X', 'X'};
        ASSERT_TRUE(a->GetFile()->Write(0, junk, sizeof junk));
        if (saved)
            a->GetFile()->SetDirty(false); // as saving does
        a->Run();
        const auto after = a->GetAnnotation<zefra::FileType>();
        EXPECT_NE(after, before);
        EXPECT_EQ(after->GetFiletypeName(), "unknown");
        EXPECT_EQ(a->GetMapping()->GetRegions().size(), 1u);
        EXPECT_EQ(before->GetFiletypeName(), "PE"); // left as it was
    }
}

// JPEG: the entropy-coded data after each start of scan is walked to the
// next marker (0xFF 0x00 is a data byte, restart markers and fill bytes
// belong to the data), so that a progressive file's later scans, the end of
// the image and what follows it are seen.
TEST(Formats, JpegScansAreWalkedToTheEnd)
{
    using B = std::vector<std::uint8_t>;
    auto segment = [](std::uint8_t marker, B body) {
        B out = {0xFF, marker, 0, static_cast<std::uint8_t>(body.size() + 2)};
        out.insert(out.end(), body.begin(), body.end());
        return out;
    };
    const B scanData = {0x12, 0xFF, 0x00, 0x34, 0xFF, 0xD0, 0x56, 0xFF, 0xFF}; // stuffing, RST0, fill
    B jpeg = {0xFF, 0xD8};
    for (const B& part : {segment(0xE0, {'J', 'F', 'I', 'F', 0, 1, 1, 0, 0, 1, 0, 1, 0, 0}),
                          segment(0xC2, {8, 0, 16, 0, 32, 1, 1, 0x11, 0}), segment(0xC4, {0, 1, 0}),
                          segment(0xDA, {1, 1, 0, 0, 63, 0}), scanData, segment(0xC4, {0x10, 1, 0}),
                          segment(0xDA, {1, 1, 0, 1, 63, 0}), scanData, B{0xFF, 0xD9}, B{'P', 'K', 3, 4, 0, 0}})
        jpeg.insert(jpeg.end(), part.begin(), part.end());

    auto names = [](const zefra::FileType& t) {
        std::vector<std::wstring> out;
        for (const auto& [start, e] : t.GetElements())
            out.push_back(e.GetName());
        return out;
    };
    auto a = Analyse(jpeg);
    auto t = a->GetAnnotation<zefra::FileType>();
    ASSERT_TRUE(t);
    EXPECT_EQ(t->GetFiletypeName(), "JPEG");
    const std::vector<std::wstring> expected = {L"SOI", L"Segment 0xE0", L"Segment 0xC2", L"Segment 0xC4", L"SOS",
                                                L"Scan data 1", L"Segment 0xC4", L"SOS", L"Scan data 2", L"EOI",
                                                L"Trailing data"};
    EXPECT_EQ(names(*t), expected);
    EXPECT_EQ(Meta(*t, "Scans"), "2");
    EXPECT_EQ(Meta(*t, "Progressive"), "yes");
    EXPECT_EQ(Meta(*t, "Width"), "32");
    EXPECT_EQ(Meta(*t, "Trailing data"), "6 bytes after the end of the image");
    EXPECT_TRUE(t->GetWarnings().empty());
    const auto& scan = std::next(t->GetElements().begin(), 5)->second;
    EXPECT_EQ(scan.GetSize(), scanData.size());

    // Cut inside the second scan: what was read stays, and the missing end
    // is said.
    jpeg.resize(jpeg.size() - 12);
    a = Analyse(jpeg);
    t = a->GetAnnotation<zefra::FileType>();
    EXPECT_EQ(t->GetFiletypeName(), "JPEG");
    EXPECT_EQ(Meta(*t, "Scans"), "2");
    EXPECT_EQ(names(*t).back(), L"Scan data 2");
    bool said = false;
    for (const auto& w : t->GetWarnings())
        said = said || w.find("no end marker") != std::string::npos;
    EXPECT_TRUE(said);
}

TEST(Formats, IconBitmapHasTheBitmapLayout)
{
    // A 4x8 (two 4x4 halves) 32-bit icon bitmap: header, colour image, AND mask.
    std::vector<std::uint8_t> dib(40 + 4 * 4 * 4 + 4 * 4, 0);
    auto put32 = [&](std::size_t at, std::uint32_t v) { for (int i = 0; i < 4; ++i) dib[at + i] = std::uint8_t(v >> (8 * i)); };
    put32(0, 40); put32(4, 4); put32(8, 8); dib[12] = 1; dib[14] = 32;
    auto a = Analyse(dib);
    auto t = a->GetAnnotation<zefra::FileType>();
    EXPECT_EQ(t->GetFiletypeName(), "DIB");
    EXPECT_EQ(t->GetCategory(), zefra::CATEGORY_IMAGE);
    const auto& layout = *t->GetLayout();
    ASSERT_TRUE(layout.Has("BitmapInfoHeader") && layout.Has("biImageData") && layout.Has("biAndMask"));
    const auto interval = layout["biImageData"].GetFileInterval();
    EXPECT_EQ(interval.first, 40u);
    EXPECT_EQ(interval.second, 104u);
    EXPECT_EQ(Number(layout["BitmapInfoHeader"]["biHeight"].Read()), 8u);
    // An access built on the layout reads the same file.
    zefra::FieldAccess again(layout, zefra::U32(), 8, 0, "h");
    EXPECT_EQ(Number(again.Read()), 8u);
}

TEST(Formats, CompositeFieldsBitsAndPointers)
{
    std::vector<std::uint8_t> bytes = {0x05, 0x80, 0x10, 0x00, 0x00, 0x00};
    auto file = std::make_shared<zefra::FileBuffer>(bytes, L"b", L"");
    auto bits = std::make_shared<zefra::BitField>("", 2, false, std::vector<std::string>{"A", "", "C"});
    zefra::FieldAccess access(file, bits, 0, 0, "flags");
    EXPECT_EQ(std::get<std::uint16_t>(access.Read()), 0x8005);
    EXPECT_TRUE(std::get<bool>(access[0].Read()));
    EXPECT_FALSE(std::get<bool>(access[1].Read()));
    EXPECT_EQ(access[1].GetField()->GetName(), "<null>");
    EXPECT_TRUE(std::get<bool>(access[15].Read()));
    EXPECT_TRUE(access[2].Write(false));
    EXPECT_EQ(file->Read(0, 1)[0], 0x01);
    EXPECT_THROW(access[16], std::out_of_range);

    auto st = std::make_shared<zefra::Structure>("S");
    st->Add("flags", bits).Add("ptr", std::make_shared<zefra::PointerField>(zefra::FIELD_POINTER_OFFSET32, "", nullptr));
    zefra::FieldAccess sa(file, st, 0, 0, "s");
    EXPECT_EQ(sa.GetSize(), 6u);
    EXPECT_EQ(sa.GetCount(), 2u);
    EXPECT_EQ(sa["ptr"].GetOffset(), 2u);
    auto a = std::make_shared<zefra::Analysis>(file, nullptr);
    EXPECT_EQ(sa["ptr"].GetTarget(*a), a->GetMapping()->Off2Ea(0x10));
    auto arr = std::make_shared<zefra::ArrayField>("", zefra::U16(), 3);
    zefra::FieldAccess aa(file, arr, 0, 0, "a");
    EXPECT_EQ(std::get<std::uint16_t>(aa[2].Read()), 0u);
    EXPECT_THROW(aa[3], std::out_of_range);
}

// Damaged copies of every fixture: truncated at many lengths and with random
// bytes changed (seeded). Parsing must end, without a crash, every time.
TEST(Formats, DamagedFilesNeverCrash)
{
    std::vector<std::vector<std::uint8_t>> seeds;
    for (const char* name : {"sample-x86_64.exe", "sample-i686.exe", "sample-native.elf"})
        if (fs::exists(Fixture(name)))
            seeds.push_back(ReadAll(Fixture(name)));
    ASSERT_FALSE(seeds.empty());
    std::mt19937 rng(20260101);
    for (const auto& seed : seeds) {
        const std::size_t cap = std::min<std::size_t>(seed.size(), 0x3000);
        for (std::size_t cut = 0; cut < cap; cut += 61)
            Analyse(std::vector<std::uint8_t>(seed.begin(), seed.begin() + cut));
        for (int round = 0; round < 60; ++round) {
            auto bytes = seed;
            const int changes = 1 + static_cast<int>(rng() % 16);
            for (int c = 0; c < changes; ++c) {
                // Mostly in the headers, where the counts and offsets are.
                const std::size_t at = rng() % 2 ? rng() % std::min<std::size_t>(bytes.size(), 0x600) : rng() % bytes.size();
                bytes[at] = static_cast<std::uint8_t>(rng() % 3 == 0 ? 0xFF : rng());
            }
            auto a = Analyse(bytes);
            auto s = a->GetOrCreate<zefra::FileStructure>();
            for (const auto& [start, e] : s->GetElements())
                s->FullAccess(start + e.GetSize() / 2);
        }
    }
}

TEST(Formats, ResourceLoopAndHugeCountsAreBounded)
{
    const fs::path path = Fixture("sample-x86_64.exe");
    if (!fs::exists(path))
        GTEST_SKIP() << "no MinGW fixture";
    auto bytes = ReadAll(path);
    auto a = Analyse(bytes);
    auto s = a->GetAnnotation<zefra::FileStructure>();
    const zefra::StructAccess* root = FindStructure(*s, L"Resource directory");
    ASSERT_NE(root, nullptr);
    // Point the first entry of the root back at the root itself.
    const std::uint64_t entry = root->GetOffset() + 16;
    const std::uint32_t loop = 0x80000000u;
    std::memcpy(&bytes[entry + 4], &loop, 4);
    // And claim 0xFFFF sections.
    const std::uint32_t lfanew = bytes[0x3C] | (bytes[0x3D] << 8);
    bytes[lfanew + 6] = 0xFF;
    bytes[lfanew + 7] = 0xFF;
    a = Analyse(bytes);
    auto t = a->GetAnnotation<zefra::FileType>();
    EXPECT_EQ(t->GetFiletypeName(), "PE");
    bool warned = false;
    for (const auto& w : t->GetWarnings())
        warned = warned || w.find("section table") != std::string::npos;
    EXPECT_TRUE(warned);
}

} // namespace

} // namespace formats_test
