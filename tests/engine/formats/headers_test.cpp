// The PE and ELF headers that detection publishes with the file type: for
// every file they are what the bounded reader gives with its default limits
// (and, for ELF, with the parser's), also where the parser reads more
// entries than the analyses may see; absent for other formats, where the
// analyses read the file themselves; and detected anew after an edit.
#include "engine/formats/pelite.h"
#include "engine/zefra.h"
#include "tests/support/buildpaths.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace headers_test {

namespace {

namespace fs = std::filesystem;
using zefra::ElfLite;
using zefra::PeLite;

std::vector<std::uint8_t> ReadAll(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::shared_ptr<zefra::File> Buffer(std::vector<std::uint8_t> bytes)
{
    return std::make_shared<zefra::FileBuffer>(std::move(bytes), L"sample", L"");
}

// The type detected when the analysis is made (no run needed).
std::shared_ptr<zefra::FileType> TypeOf(const std::shared_ptr<zefra::Analysis>& analysis)
{
    return analysis->GetAnnotation<zefra::FileType>();
}

// A file with its analysis and the type detected for it.
struct Detected {
    std::shared_ptr<zefra::File> file;
    std::shared_ptr<zefra::Analysis> analysis;
    std::shared_ptr<zefra::FileType> type;
};

Detected Detect(std::vector<std::uint8_t> bytes)
{
    Detected d;
    d.file = Buffer(std::move(bytes));
    d.analysis = std::make_shared<zefra::Analysis>(d.file, nullptr);
    d.type = TypeOf(d.analysis);
    return d;
}

template <class T>
void Put(std::vector<std::uint8_t>& b, std::size_t at, T value)
{
    for (std::size_t i = 0; i < sizeof(T); ++i)
        b[at + i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(value) >> (8 * i));
}

// A PE32+ image of 120 sections, more than the analyses read
// (PeLite::kMaxSections). The sections past the 96th sit between the
// others' addresses and before them in the file, so that the spans and the
// headers' memory of the first 96 differ once they are left out.
std::vector<std::uint8_t> ManySectionsPe()
{
    constexpr std::size_t kSections = 120, kKept = PeLite::kMaxSections;
    constexpr std::size_t kTable = 0x58 + 0xF0, kData = 0x1600;
    std::vector<std::uint8_t> b(kData + kSections * 0x200, 0);
    b[0] = 'M', b[1] = 'Z';
    Put<std::uint32_t>(b, 0x3C, 0x40);
    std::memcpy(&b[0x40], "PE\0\0", 4);
    Put<std::uint16_t>(b, 0x44, 0x8664);
    Put<std::uint16_t>(b, 0x46, kSections);
    Put<std::uint32_t>(b, 0x48, 0x5F000000);
    Put<std::uint16_t>(b, 0x54, 0xF0);
    Put<std::uint16_t>(b, 0x56, 0x22);
    Put<std::uint16_t>(b, 0x58, 0x20B);
    Put<std::uint32_t>(b, 0x58 + 16, 0x2000);
    Put<std::uint64_t>(b, 0x58 + 24, 0x140000000ull);
    Put<std::uint32_t>(b, 0x58 + 32, 0x1000);
    Put<std::uint32_t>(b, 0x58 + 36, 0x200);
    Put<std::uint32_t>(b, 0x58 + 56, 0x200000);
    Put<std::uint32_t>(b, 0x58 + 60, kData);
    Put<std::uint32_t>(b, 0x58 + 108, 16);
    for (std::size_t i = 0; i < kSections; ++i) {
        const std::size_t at = kTable + 40 * i;
        const std::string name = ".s" + std::to_string(i);
        std::memcpy(&b[at], name.data(), name.size());
        const bool extra = i >= kKept;
        const std::size_t n = extra ? i - kKept : i;
        Put<std::uint32_t>(b, at + 8, 0x2000);                                               // VirtualSize
        Put<std::uint32_t>(b, at + 12, extra ? 0x1000 + 0x2000 * n : 0x2000 + 0x2000 * n); // VirtualAddress
        Put<std::uint32_t>(b, at + 16, 0x200);                                               // SizeOfRawData
        Put<std::uint32_t>(b, at + 20, kData + 0x200 * (extra ? n : kSections - kKept + n)); // PointerToRawData
        Put<std::uint32_t>(b, at + 36, 0x60000020);
    }
    return b;
}

// An ELF64 executable with more program and section headers than the
// analyses read by default (ElfLite::kMaxEntries), each section named, the
// name table at `nameTable`.
std::vector<std::uint8_t> ManyHeadersElf(std::uint16_t nameTable)
{
    constexpr std::size_t kSegments = 4100, kSections = 5000;
    constexpr std::size_t kPh = 64, kSh = kPh + 56 * kSegments, kStrings = kSh + 64 * kSections;
    const char strings[] = "\0.text\0.data";
    std::vector<std::uint8_t> b(kStrings + sizeof strings, 0);
    std::memcpy(&b[0], "\x7F" "ELF", 4);
    b[4] = 2, b[5] = 1, b[6] = 1;
    Put<std::uint16_t>(b, 16, 2);
    Put<std::uint16_t>(b, 18, 62);
    Put<std::uint32_t>(b, 20, 1);
    Put<std::uint64_t>(b, 24, 0x401000);
    Put<std::uint64_t>(b, 32, kPh);
    Put<std::uint64_t>(b, 40, kSh);
    Put<std::uint16_t>(b, 52, 64);
    Put<std::uint16_t>(b, 54, 56);
    Put<std::uint16_t>(b, 56, kSegments);
    Put<std::uint16_t>(b, 58, 64);
    Put<std::uint16_t>(b, 60, kSections);
    Put<std::uint16_t>(b, 62, nameTable);
    for (std::size_t i = 0; i < kSegments; ++i) {
        const std::size_t at = kPh + 56 * i;
        Put<std::uint32_t>(b, at, 4); // PT_NOTE
        Put<std::uint64_t>(b, at + 8, kStrings);
        Put<std::uint64_t>(b, at + 32, 1 + i % 7);
        Put<std::uint64_t>(b, at + 40, 1 + i % 7);
    }
    for (std::size_t i = 1; i < kSections; ++i) {
        const std::size_t at = kSh + 64 * i;
        Put<std::uint32_t>(b, at, i % 2 ? 1 : 7); // ".text" or ".data"
        Put<std::uint32_t>(b, at + 4, i == nameTable ? 3 : 1);
        Put<std::uint64_t>(b, at + 24, kStrings);
        Put<std::uint64_t>(b, at + 32, i == nameTable ? sizeof strings : 0);
    }
    std::memcpy(&b[kStrings], strings, sizeof strings);
    return b;
}

using buildpaths::Fixture;

// A file of the table of a test: its bytes, and whether the parser reads
// entries that the default limits leave out.
struct Case {
    std::string name;
    std::vector<std::uint8_t> bytes;
    bool cut = false;
    std::string firstName; // ELF: of section 1 within the default limits
};

// The cases and the fixtures the build made, if it made them.
std::vector<Case> WithFixtures(std::vector<Case> cases, std::initializer_list<const char*> fixtures)
{
    for (const char* name : fixtures)
        if (fs::exists(Fixture(name)))
            cases.push_back({name, ReadAll(Fixture(name)), false, ""});
    return cases;
}

TEST(PublishedHeaders, ArePeHeadersAsTheBoundedReaderGivesThem)
{
    for (const auto& c : WithFixtures({{"120 sections", ManySectionsPe(), true, ""}},
                                      {"sample-x86_64.exe", "sample-i686.exe", "pe-layouts/sectionless-64.exe"})) {
        SCOPED_TRACE(c.name);
        const auto [file, analysis, type] = Detect(c.bytes);
        ASSERT_EQ(type->GetFiletypeName(), "PE");
        const PeLite read = zefra::ReadPe(*file);
        ASSERT_TRUE(read.valid);
        const PeLite* published = zefra::PeHeadersOf(*type);
        ASSERT_NE(published, nullptr);
        EXPECT_TRUE(*published == read);
        EXPECT_EQ(*zefra::PeHeadersFor(type.get(), *file), read);
        EXPECT_EQ(zefra::PeHeadersFor(type.get(), *file).get(), published) << "read again";
        EXPECT_EQ(zefra::ElfHeadersOf(*type), nullptr);
        const PeLite all = zefra::ReadPe(*file, 0, PeLite::kAllSections);
        EXPECT_EQ(all == read, !c.cut);
        if (c.cut) {
            EXPECT_EQ(all.sections.size(), 120u);
            EXPECT_EQ(published->sections.size(), PeLite::kMaxSections);
            EXPECT_NE(all.headerSpan, published->headerSpan);
            EXPECT_NE(all.sections[0].span, published->sections[0].span);
        }
    }
}

TEST(PublishedHeaders, AreElfHeadersAsTheBoundedReaderGivesThem)
{
    // Name tables before and after the default limit: past it the
    // analyses' sections have no names, as ReadElf gives them.
    for (const auto& c : WithFixtures({{"names past the limit", ManyHeadersElf(4500), true, ""},
                                       {"names within the limit", ManyHeadersElf(1), true, ".text"}},
                                      {"sample-native.elf", "sample-object.o", "sample-sparc-v8plus.elf"})) {
        SCOPED_TRACE(c.name);
        const auto [file, analysis, type] = Detect(c.bytes);
        ASSERT_EQ(type->GetFiletypeName(), "ELF");
        const ElfLite read = zefra::ReadElf(*file);
        const ElfLite all = zefra::ReadElf(*file, 0, zefra::kParsedElfLimits);
        ASSERT_TRUE(read.valid);
        const ElfLite* published = zefra::ElfHeadersOf(*type);
        const ElfLite* parsed = zefra::ElfHeadersOf(*type, zefra::kParsedElfLimits);
        ASSERT_NE(published, nullptr);
        ASSERT_NE(parsed, nullptr);
        EXPECT_TRUE(*published == read);
        EXPECT_TRUE(*parsed == all);
        EXPECT_EQ(published->Extent(), read.Extent());
        EXPECT_EQ(zefra::ElfHeadersFor(type.get(), *file).get(), published);
        EXPECT_EQ(zefra::ElfHeadersFor(type.get(), *file, zefra::kParsedElfLimits).get(), parsed);
        // Other limits are not published: read as asked.
        const zefra::ElfReadLimits few{3, 5};
        EXPECT_EQ(zefra::ElfHeadersOf(*type, few), nullptr);
        EXPECT_TRUE(*zefra::ElfHeadersFor(type.get(), *file, few) == zefra::ReadElf(*file, 0, few));
        EXPECT_EQ(zefra::PeHeadersOf(*type), nullptr);
        EXPECT_EQ(all == read, !c.cut);
        if (c.cut) {
            EXPECT_EQ(published->sections.size(), ElfLite::kMaxEntries);
            EXPECT_EQ(published->segments.size(), ElfLite::kMaxEntries);
            EXPECT_EQ(parsed->sections.size(), 5000u);
            EXPECT_EQ(published->sections[1].nameText, c.firstName);
            EXPECT_EQ(parsed->sections[1].nameText, ".text");
        }
    }
}

// Files of other formats publish nothing; the analyses that read headers on
// any file read them themselves and get what the reader gives.
TEST(PublishedHeaders, AreAbsentForOtherTypes)
{
    const auto pe = ManySectionsPe();
    const auto elf = ManyHeadersElf(1);
    struct Forced {
        std::string name;
        std::vector<std::uint8_t> bytes;
        std::string forced;
        std::string type;
    };
    std::vector<Forced> cases = {
        {"text", std::vector<std::uint8_t>(300, 'a'), "", "Text"},
        {"raw bytes", std::vector<std::uint8_t>(300, 0x90), "", "unknown"},
        {"PE forced to unknown", pe, "unknown", "unknown"},
        {"ELF forced to unknown", elf, "unknown", "unknown"},
        {"PE bytes forced to ELF", pe, "ELF", "PE"}, // not ELF: detected as usual
    };
    if (fs::exists(Fixture("sample-x86_64.macho")))
        cases.push_back({"Mach-O", ReadAll(Fixture("sample-x86_64.macho")), "", "MachO"});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto file = Buffer(c.bytes);
        auto analysis = std::make_shared<zefra::Analysis>(file, nullptr);
        auto type = std::make_shared<zefra::FileType>(*analysis, file, c.forced);
        ASSERT_EQ(type->GetFiletypeName(), c.type);
        EXPECT_EQ(zefra::PeHeadersOf(*type) != nullptr, c.type == "PE");
        EXPECT_EQ(zefra::ElfHeadersOf(*type), nullptr);
        EXPECT_EQ(*zefra::PeHeadersFor(type.get(), *file), zefra::ReadPe(*file));
        EXPECT_EQ(*zefra::ElfHeadersFor(type.get(), *file), zefra::ReadElf(*file));
        EXPECT_EQ(*zefra::PeHeadersFor(nullptr, *file), zefra::ReadPe(*file));
    }
    // A type's headers are its own file's: another file is read.
    auto first = Buffer(pe);
    auto analysis = std::make_shared<zefra::Analysis>(first, nullptr);
    auto changed = pe;
    Put<std::uint32_t>(changed, 0x48, 7);
    auto other = Buffer(changed);
    const auto headers = zefra::PeHeadersFor(TypeOf(analysis).get(), *other);
    EXPECT_EQ(headers->timestamp, 7u);
}

// An edit of the bytes detects the type again at the next run: the new type
// publishes the new headers, and the one read before keeps its own.
TEST(PublishedHeaders, FollowAnEditOfTheBytes)
{
    auto analysis = std::make_shared<zefra::Analysis>(Buffer(ManySectionsPe()), nullptr);
    analysis->SetOptionInt("num_threads", 2, false);
    for (const char* off : {"cfg_disable", "str_disable", "etpy_disable", "anom_disable", "subf_disable"})
        analysis->SetOptionBool(off, true, true);
    analysis->Run();
    auto before = TypeOf(analysis);
    ASSERT_EQ(zefra::PeHeadersOf(*before)->timestamp, 0x5F000000u);

    ASSERT_TRUE(analysis->GetUndoRedoManager().Do(
        std::make_shared<zefra::FileWriteOperation>(0x48, std::vector<std::uint8_t>{0x11, 0x22, 0x33, 0x44})));
    analysis->Run();
    auto after = TypeOf(analysis);
    ASSERT_NE(after, before);
    EXPECT_EQ(zefra::PeHeadersOf(*after)->timestamp, 0x44332211u);
    EXPECT_EQ(*zefra::PeHeadersOf(*after), zefra::ReadPe(*analysis->GetFile()));
    EXPECT_EQ(zefra::PeHeadersOf(*before)->timestamp, 0x5F000000u);
}


// The image checksum, word by word as it is defined: 16-bit little-endian
// words (a last odd byte alone), the carry folded back after each, the two
// words of the field left out where the words begin at it, then the size.
std::uint32_t ChecksumWordByWord(const std::vector<std::uint8_t>& b, std::uint64_t field)
{
    std::uint64_t sum = 0;
    for (std::uint64_t i = 0; i < b.size(); i += 2) {
        if (i == field || i == field + 2)
            continue;
        sum += b[i] | (i + 1 < b.size() ? b[i + 1] << 8 : 0);
        sum = (sum & 0xFFFF) + (sum >> 16);
    }
    return static_cast<std::uint32_t>(sum + b.size());
}

TEST(PeChecksum, IsTheChecksumTheLinkerWroteIntoRealDlls)
{
    int checked = 0;
    for (const char* name : {"/usr/lib/gcc/x86_64-w64-mingw32/12-win32/libstdc++-6.dll",
                             "/usr/lib/gcc/x86_64-w64-mingw32/12-win32/libgcc_s_seh-1.dll",
                             "/usr/x86_64-w64-mingw32/lib/libwinpthread-1.dll"}) {
        if (!fs::exists(name))
            continue;
        auto file = std::make_shared<zefra::CFile>(fs::path(name));
        const PeLite pe = zefra::ReadPe(*file);
        ASSERT_TRUE(pe.valid) << name;
        ASSERT_NE(pe.checksum, 0u) << name;
        EXPECT_EQ(zefra::PeChecksum(*file, pe.checksumOffset), pe.checksum) << name;
        ++checked;
    }
    if (checked == 0)
        GTEST_SKIP() << "no MinGW DLLs installed";
}

TEST(PeChecksum, FoldsAsWordByWordOnAnyLengthAndFieldPlace)
{
    std::vector<std::uint8_t> noise(300001);
    std::uint32_t x = 12345;
    for (auto& b : noise) {
        x = x * 1103515245u + 12345u;
        b = static_cast<std::uint8_t>(x >> 24);
    }
    struct Case {
        const char* what;
        std::vector<std::uint8_t> bytes;
        std::uint64_t field;
    };
    const std::vector<Case> cases = {
        {"empty", {}, 0},
        {"one byte", {0xAB}, 0x58},
        {"shorter than a load", {1, 2, 3, 4, 5, 6, 7}, 2},
        {"field at the start", {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0x02, 0x03}, 0},
        {"field cut by the end", std::vector<std::uint8_t>(18, 0x80), 16},
        {"odd field: no word left out", std::vector<std::uint8_t>(64, 0x7F), 9},
        {"field beyond the end", std::vector<std::uint8_t>(40, 0x11), 1000},
        // Sums that are a multiple of 0xFFFF fold to 0xFFFF, never to 0.
        {"all ones", std::vector<std::uint8_t>(4096, 0xFF), 0x58},
        {"all zeros", std::vector<std::uint8_t>(4096, 0), 0x58},
        {"noise, odd length, many blocks", noise, 0xD8},
        {"noise, last field word cut", std::vector<std::uint8_t>(noise.begin(), noise.begin() + 131075), 131072},
    };
    for (const Case& c : cases) {
        auto file = Buffer(c.bytes);
        const std::uint32_t expected = c.bytes.empty() ? 0 : ChecksumWordByWord(c.bytes, c.field);
        EXPECT_EQ(zefra::PeChecksum(*file, c.field), expected) << c.what;
    }
}

} // namespace

} // namespace headers_test
