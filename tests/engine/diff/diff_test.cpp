// The comparison of two files: the alignment of generated pairs whose edits
// are known, two builds of one program checked against their section
// headers (readelf), and the 'DIFF' component of two compared analyses.
#include "engine/diff/align.h"
#include "engine/diff/diff.h"
#include "engine/zefra.h"
#include "tests/support/buildpaths.h"
#include "tests/support/commandoutput.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <random>
#include <sstream>
#include <tuple>

namespace diff_test {

namespace {

namespace fs = std::filesystem;
using zefra::diff::Hunk;
using zefra::diff::HunkKind;

constexpr std::uint64_t kNone = ~std::uint64_t{0};

// ---- generated pairs ------------------------------------------------------------

// Base bytes are below 0x80 and every byte an edit brings in is at or above
// it, so that no edit can be explained in a second, equally short way.
std::vector<std::uint8_t> BaseBytes(std::size_t size, unsigned seed)
{
    std::mt19937 rng(seed);
    std::vector<std::uint8_t> bytes(size);
    for (auto& b : bytes)
        b = static_cast<std::uint8_t>(rng() & 0x7F);
    return bytes;
}

std::vector<std::uint8_t> NewBytes(std::size_t size, unsigned seed)
{
    std::mt19937 rng(seed);
    std::vector<std::uint8_t> bytes(size);
    for (auto& b : bytes)
        b = static_cast<std::uint8_t>(0x80 | (rng() & 0x7F));
    return bytes;
}

struct Edit {
    enum Kind { Insert, Delete, Change, Move } kind;
    std::uint64_t at;   // in the first file
    std::uint64_t size;
    std::uint64_t to = 0; // Move: where the block goes, in the first file
};

// The second file made from the first by the edits (sorted, apart), the
// hunks that must come out, and for each offset of the first file the
// offset of the second that it must align with.
struct Pair {
    std::vector<std::uint8_t> first, second;
    std::vector<Hunk> hunks;
    std::vector<std::uint64_t> aligned;
};

// A deleted run [p, p + k) that could not slide by one byte either way
// (moved on until it cannot).
std::uint64_t UnambiguousDeletion(const std::vector<std::uint8_t>& base, std::uint64_t p, std::uint64_t k)
{
    auto slides = [&](std::uint64_t q) {
        return (q > 0 && base[q - 1] == base[q + k - 1]) || (q + k < base.size() && base[q] == base[q + k]);
    };
    const bool atEnd = p + k >= base.size();
    while (slides(p))
        p = atEnd ? p - 1 : p + 1;
    return p;
}

// An insertion of `block` before base[p] that could not slide either.
std::uint64_t UnambiguousInsertion(const std::vector<std::uint8_t>& base, std::uint64_t p,
                                   const std::vector<std::uint8_t>& block)
{
    auto slides = [&](std::uint64_t q) {
        return (q > 0 && block.back() == base[q - 1]) || (q < base.size() && block.front() == base[q]);
    };
    const bool atEnd = p >= base.size();
    while (slides(p))
        p = atEnd ? p - 1 : p + 1;
    return p;
}

Pair MakePair(std::size_t size, std::vector<Edit> edits, unsigned seed = 7)
{
    Pair pair;
    pair.first = BaseBytes(size, seed);
    const auto& a = pair.first;
    auto& b = pair.second;
    pair.aligned.assign(a.size(), 0);

    // A move is a deletion and an insertion of the same bytes.
    std::vector<std::pair<Edit, std::vector<std::uint8_t>>> steps;
    for (const Edit& e : edits) {
        if (e.kind == Edit::Move) {
            const std::uint64_t from = UnambiguousDeletion(a, e.at, e.size);
            std::vector<std::uint8_t> block(a.begin() + from, a.begin() + from + e.size);
            steps.push_back({{Edit::Delete, from, e.size}, {}});
            steps.push_back({{Edit::Insert, UnambiguousInsertion(a, e.to, block), e.size}, block});
        } else if (e.kind == Edit::Insert) {
            std::vector<std::uint8_t> block = NewBytes(e.size, seed + static_cast<unsigned>(e.at));
            steps.push_back({{Edit::Insert, UnambiguousInsertion(a, e.at, block), e.size}, block});
        } else if (e.kind == Edit::Delete) {
            steps.push_back({{Edit::Delete, UnambiguousDeletion(a, e.at, e.size), e.size}, {}});
        } else {
            steps.push_back({e, {}});
        }
    }
    std::stable_sort(steps.begin(), steps.end(), [](const auto& x, const auto& y) { return x.first.at < y.first.at; });

    std::uint64_t p = 0; // next byte of the first file to copy
    auto copyTo = [&](std::uint64_t end) {
        for (; p < end; ++p) {
            pair.aligned[p] = b.size();
            b.push_back(a[p]);
        }
    };
    for (const auto& [e, block] : steps) {
        copyTo(e.at);
        if (e.kind == Edit::Insert) {
            pair.hunks.push_back({e.at, 0, b.size(), e.size, HunkKind::OnlySecond});
            b.insert(b.end(), block.begin(), block.end());
        } else if (e.kind == Edit::Delete) {
            pair.hunks.push_back({e.at, e.size, b.size(), 0, HunkKind::OnlyFirst});
            for (; p < e.at + e.size; ++p)
                pair.aligned[p] = b.size();
        } else {
            pair.hunks.push_back({e.at, e.size, b.size(), e.size, HunkKind::Changed});
            for (; p < e.at + e.size; ++p) {
                pair.aligned[p] = b.size();
                b.push_back(static_cast<std::uint8_t>(a[p] ^ 0x80));
            }
        }
    }
    copyTo(a.size());
    for (auto& offset : pair.aligned)
        offset = b.empty() ? kNone : std::min<std::uint64_t>(offset, b.size() - 1);
    return pair;
}

std::string Describe(const std::vector<Hunk>& hunks)
{
    static const char* names[] = {"changed", "replaced", "only-first", "only-second"};
    std::ostringstream out;
    for (const Hunk& h : hunks)
        out << names[static_cast<int>(h.kind)] << " [" << h.first << "+" << h.firstSize << "] [" << h.second << "+"
            << h.secondSize << "]\n";
    return out.str();
}

std::vector<Hunk> AlignPair(const Pair& pair)
{
    return zefra::diff::Align(pair.first.data(), pair.first.size(), pair.second.data(), pair.second.size());
}

TEST(Alignment, GeneratedPairsGiveTheirEditsAndAlignments)
{
    constexpr std::size_t MiB = 1 << 20;
    const struct Case {
        const char* name;
        std::size_t size;
        std::vector<Edit> edits;
    } cases[] = {
        {"identical", MiB, {}},
        {"one byte inserted", MiB, {{Edit::Insert, 500000, 1}}},
        {"bytes inserted near the start", MiB, {{Edit::Insert, 3, 7}}},
        {"a large block inserted", MiB, {{Edit::Insert, 300000, 200000}}},
        {"bytes deleted", MiB, {{Edit::Delete, 700001, 13}}},
        {"a large block deleted", MiB, {{Edit::Delete, 10000, 300000}}},
        {"bytes changed", MiB, {{Edit::Change, 123456, 40}}},
        {"the ends edited", MiB, {{Edit::Change, 0, 2}, {Edit::Insert, 5000, 3}, {Edit::Delete, MiB - 10, 10}}},
        {"bytes appended", MiB, {{Edit::Insert, MiB, 100}}},
        {"a block moved", MiB, {{Edit::Move, 100000, 5000, 700000}}},
        {"edits of every kind",
         MiB,
         {{Edit::Change, 0, 2},
          {Edit::Insert, 100000, 1},
          {Edit::Change, 200000, 3},
          {Edit::Delete, 300000, 1000},
          {Edit::Insert, 400000, 70000},
          {Edit::Change, 600000, 1},
          {Edit::Delete, 800000, 5},
          {Edit::Insert, 900000, 2},
          {Edit::Change, 900500, 64},
          {Edit::Delete, 901000, 64}}},
        // Small enough to be compared byte by byte without anchors.
        {"a small file", 5000, {{Edit::Insert, 10, 4}, {Edit::Change, 2000, 9}, {Edit::Delete, 4000, 17}}},
        {"everything inserted", 0, {{Edit::Insert, 0, 1000}}},
        {"everything deleted", 4000, {{Edit::Delete, 0, 4000}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Pair pair = MakePair(c.size, c.edits);
        const std::vector<Hunk> hunks = AlignPair(pair);
        ASSERT_EQ(hunks, pair.hunks) << "got\n" << Describe(hunks) << "expected\n" << Describe(pair.hunks);
        for (std::uint64_t x = 0; x < pair.first.size(); ++x)
            ASSERT_EQ(zefra::diff::AlignedOffset(hunks, x, pair.first.size(), pair.second.size()), pair.aligned[x])
                << "offset " << x;
        // Seen from the other file the same edits come out, mirrored.
        EXPECT_EQ(zefra::diff::Align(pair.second.data(), pair.second.size(), pair.first.data(), pair.first.size()),
                  zefra::diff::Mirror(pair.hunks));
    }
}

TEST(Alignment, StretchesTooDifferentToAlignByteByByte)
{
    constexpr std::uint64_t size = 1 << 20;
    const std::vector<std::uint8_t> first = BaseBytes(size, 3);

    // A block of other bytes, longer than the block it replaces: no anchor,
    // and far beyond the edits a byte comparison looks for.
    std::vector<std::uint8_t> second(first.begin(), first.begin() + 400000);
    const std::vector<std::uint8_t> other = NewBytes(120000, 9);
    second.insert(second.end(), other.begin(), other.end());
    second.insert(second.end(), first.begin() + 500000, first.end());
    auto hunks = zefra::diff::Align(first.data(), size, second.data(), second.size());
    ASSERT_EQ(hunks, (std::vector<Hunk>{{400000, 100000, 400000, 120000, HunkKind::Replaced}})) << Describe(hunks);
    // Inside the block the place is proportional; after it the shift holds.
    EXPECT_EQ(zefra::diff::AlignedOffset(hunks, 400000, size, second.size()), 400000u);
    EXPECT_EQ(zefra::diff::AlignedOffset(hunks, 450000, size, second.size()), 460000u);
    EXPECT_EQ(zefra::diff::AlignedOffset(hunks, 499999, size, second.size()), 519998u);
    EXPECT_EQ(zefra::diff::AlignedOffset(hunks, 500000, size, second.size()), 520000u);

    // The same sizes with every fourth byte changed: too many edits for the
    // byte comparison and no block left intact, but the bytes still stand
    // where they stood, so each changed byte is reported in place.
    second = first;
    std::vector<Hunk> expected;
    for (std::uint64_t at = 200000; at < 300000; at += 4) {
        second[at] ^= 0x80;
        expected.push_back({at, 1, at, 1, HunkKind::Changed});
    }
    hunks = zefra::diff::Align(first.data(), size, second.data(), size);
    EXPECT_EQ(hunks, expected);

    // A small stretch whose every byte differs is changed byte for byte
    // while the edits stay within the bound, and replaced whole beyond it.
    const std::vector<std::uint8_t> small = BaseBytes(300, 4);
    const std::vector<std::uint8_t> others = NewBytes(300, 5);
    EXPECT_EQ(zefra::diff::Align(small.data(), 300, others.data(), 300),
              (std::vector<Hunk>{{0, 300, 0, 300, HunkKind::Changed}}));
    zefra::diff::AlignOptions options;
    options.maxEdits = 299;
    EXPECT_EQ(zefra::diff::Align(small.data(), 300, others.data(), 300, options),
              (std::vector<Hunk>{{0, 300, 0, 300, HunkKind::Replaced}}));
}

// Whether the hunks describe the two runs: in order, apart, and with equal
// bytes in every stretch between them.
::testing::AssertionResult Describes(const std::vector<Hunk>& hunks, const std::vector<std::uint8_t>& first,
                                     const std::vector<std::uint8_t>& second)
{
    std::uint64_t a = 0, b = 0;
    auto equalUpTo = [&](std::uint64_t x, std::uint64_t y) {
        return x >= a && y >= b && x - a == y - b && std::equal(first.begin() + a, first.begin() + x, second.begin() + b);
    };
    for (const Hunk& h : hunks) {
        if (!equalUpTo(h.first, h.second))
            return ::testing::AssertionFailure() << "bytes differ before [" << h.first << "] [" << h.second << "]";
        a = h.first + h.firstSize;
        b = h.second + h.secondSize;
    }
    if (!equalUpTo(first.size(), second.size()))
        return ::testing::AssertionFailure() << "bytes differ after the last hunk";
    return ::testing::AssertionSuccess();
}

TEST(Alignment, ManyGapsTooDifferentToAlignStayWithinTheBudget)
{
    // Every other block of 2 KiB is other bytes: hundreds of gaps, each far
    // beyond the edits a byte comparison looks for. Once the budget of edit
    // tables is spent the rest is still described truly, block by block,
    // and the blocks left alone still align byte for byte.
    constexpr std::uint64_t size = 1 << 20, block = 2048;
    const std::vector<std::uint8_t> first = BaseBytes(size, 21);
    std::vector<std::uint8_t> second = first;
    const std::vector<std::uint8_t> other = NewBytes(size, 22);
    for (std::uint64_t at = 0; at < size; at += 2 * block)
        std::copy(other.begin() + at, other.begin() + at + block, second.begin() + at);
    zefra::diff::AlignOptions options;
    options.editCells = 1 << 20;
    options.editCellsPerByte = 0;
    const std::vector<Hunk> hunks = zefra::diff::Align(first.data(), size, second.data(), size, options);
    ASSERT_TRUE(Describes(hunks, first, second));
    EXPECT_TRUE(std::any_of(hunks.begin(), hunks.end(), [](const Hunk& h) { return h.kind == HunkKind::Replaced; }));
    for (std::uint64_t at = block; at < size; at += 2 * block)
        for (std::uint64_t x : {at + 1, at + block / 2, at + block - 2})
            ASSERT_EQ(zefra::diff::AlignedOffset(hunks, x, size, size), x) << x;
}

TEST(Alignment, OffsetsOutsideTheFilesAlignWithNothing)
{
    const std::vector<Hunk> none;
    EXPECT_EQ(zefra::diff::AlignedOffset(none, 0, 10, 10), 0u);
    EXPECT_EQ(zefra::diff::AlignedOffset(none, 10, 10, 10), kNone);
    EXPECT_EQ(zefra::diff::AlignedOffset(none, kNone, 10, 10), kNone);
    // An empty second file has no byte to align with.
    const std::vector<Hunk> all = {{0, 10, 0, 0, HunkKind::OnlyFirst}};
    EXPECT_EQ(zefra::diff::AlignedOffset(all, 3, 10, 0), kNone);
    // A first file longer than the second: its tail goes to the last byte.
    EXPECT_EQ(zefra::diff::AlignedOffset({{5, 5, 5, 0, HunkKind::OnlyFirst}}, 9, 10, 5), 4u);
    EXPECT_TRUE(zefra::diff::Align(nullptr, 0, nullptr, 0).empty());
}

// ---- two builds of one program ----------------------------------------------------

fs::path FixturePath(const std::string& name)
{
    return fs::path(buildpaths::FixtureDir()) / name;
}

struct Section {
    std::uint64_t offset;
    std::uint64_t size;
};

// The sections that have bytes in the file, by name, as readelf lists them.
std::map<std::string, Section> ReadSections(const fs::path& path)
{
    std::map<std::string, Section> sections;
    std::istringstream lines(RunCommand("readelf -SW '" + path.string() + "'"));
    for (std::string line; std::getline(lines, line);) {
        // "  [ 1] .interp  PROGBITS  <address> <offset> <size> ...": the
        // header line "[Nr]" and the unnamed null section are not sections.
        const auto open = line.find('[');
        const auto close = line.find(']');
        if (open == std::string::npos || close == std::string::npos || close < open ||
            line.find_first_of("0123456789", open) > close)
            continue;
        std::istringstream fields(line.substr(close + 1));
        std::string name, type, address, offset, size;
        if (!(fields >> name >> type >> address >> offset >> size) || name == "NULL" || type == "NOBITS" || type == "NULL")
            continue;
        sections[name] = {std::stoull(offset, nullptr, 16), std::stoull(size, nullptr, 16)};
    }
    return sections;
}

std::shared_ptr<zefra::Analysis> MakeAnalysis(std::shared_ptr<zefra::File> file)
{
    return std::make_shared<zefra::Analysis>(std::move(file), nullptr);
}

TEST(Alignment, TwoBuildsOfOneProgramAlignTheirCommonSections)
{
    const fs::path firstPath = FixturePath("sample-native.elf");
    const fs::path secondPath = FixturePath("sample-native-O2.elf");
    const std::vector<std::uint8_t> first = ReadAll(firstPath);
    const std::vector<std::uint8_t> second = ReadAll(secondPath);
    ASSERT_FALSE(first.empty());
    ASSERT_FALSE(second.empty());
    ASSERT_NE(first, second) << "the two builds should differ";
    const auto firstSections = ReadSections(firstPath);
    const auto secondSections = ReadSections(secondPath);
    ASSERT_FALSE(firstSections.empty());

    const std::vector<Hunk> hunks = zefra::diff::Align(first.data(), first.size(), second.data(), second.size());
    ASSERT_FALSE(hunks.empty());
    int common = 0;
    int differing = 0;
    for (const auto& [name, a] : firstSections) {
        const auto found = secondSections.find(name);
        if (found == secondSections.end())
            continue;
        const Section& b = found->second;
        const bool same = a.size == b.size && std::equal(first.begin() + a.offset, first.begin() + a.offset + a.size,
                                                         second.begin() + b.offset);
        if (!same) {
            // Something differs inside, so some hunk touches it.
            ++differing;
            EXPECT_TRUE(std::any_of(hunks.begin(), hunks.end(), [&](const Hunk& h) {
                return h.first < a.offset + a.size && a.offset < h.first + std::max<std::uint64_t>(h.firstSize, 1);
            })) << name;
            continue;
        }
        // A section both builds have alike aligns byte for byte, wherever
        // the two builds put it.
        ++common;
        for (std::uint64_t i = 0; i < a.size; ++i)
            ASSERT_EQ(zefra::diff::AlignedOffset(hunks, a.offset + i, first.size(), second.size()), b.offset + i)
                << name << " +" << i;
    }
    EXPECT_GE(common, 5);
    EXPECT_GE(differing, 1);

    // The two analyses show the differences at the addresses of their
    // mapping: each element covers bytes of one hunk, of that hunk's kind,
    // and every byte of a hunk that has an address is covered.
    auto left = MakeAnalysis(std::make_shared<zefra::CFile>(firstPath));
    auto right = MakeAnalysis(std::make_shared<zefra::CFile>(secondPath));
    zefra::SetComparisonPartner(*left, right);
    zefra::SetComparisonPartner(*right, left);
    left->Run();
    right->Run();
    for (const auto& [analysis, sideHunks] :
         {std::pair{left, hunks}, std::pair{right, zefra::diff::Mirror(hunks)}}) {
        auto diff = analysis->GetAnnotation<zefra::DiffAnnotation>();
        ASSERT_NE(diff, nullptr);
        EXPECT_EQ(diff->GetHunks(), sideHunks);
        auto mapping = analysis->GetMapping();
        std::uint64_t covered = 0;
        for (const zefra::DiffElement& e : diff->GetElements()) {
            const std::uint64_t offset = mapping->Ea2Off(e.GetStart());
            ASSERT_NE(offset, kNone);
            const auto h = std::find_if(sideHunks.begin(), sideHunks.end(),
                                        [&](const Hunk& h) { return offset >= h.first && offset < h.first + h.firstSize; });
            ASSERT_NE(h, sideHunks.end()) << offset;
            EXPECT_LE(offset + e.GetSize(), h->first + h->firstSize);
            const std::uint8_t kind = h->kind == HunkKind::Changed    ? zefra::DiffElement::CHANGED
                                      : h->kind == HunkKind::Replaced ? zefra::DiffElement::REPLACED
                                                                      : zefra::DiffElement::ONLY_HERE;
            EXPECT_EQ(e.kind, kind);
            EXPECT_EQ(e.GetCategory(), static_cast<int>(zefra::NoteCategory::DIFF));
            covered += e.GetSize();
        }
        std::uint64_t mapped = 0;
        for (const Hunk& h : sideHunks)
            for (std::uint64_t o = h.first; o < h.first + h.firstSize; ++o)
                mapped += mapping->Off2Ea(o) != kNone;
        EXPECT_EQ(covered, mapped);
    }
}

// ---- the component of two compared analyses --------------------------------------

std::shared_ptr<zefra::Analysis> Buffer(std::vector<std::uint8_t> bytes)
{
    return MakeAnalysis(std::make_shared<zefra::FileBuffer>(std::move(bytes), L"compared.bin", L""));
}

TEST(Comparison, ComparedAnalysesShowTheirDifferencesAndMirrorTheirAlignments)
{
    const Pair pair = MakePair(300000, {{Edit::Insert, 1000, 20}, {Edit::Change, 50000, 8}, {Edit::Delete, 90000, 300}});
    auto left = Buffer(pair.first);
    auto right = Buffer(pair.second);
    zefra::SetComparisonPartner(*left, right);
    zefra::SetComparisonPartner(*right, left);
    EXPECT_EQ(left->Run(), zefra::ANALYSIS_SUCCESS);
    EXPECT_EQ(right->Run(), zefra::ANALYSIS_SUCCESS);
    auto leftDiff = left->GetAnnotation<zefra::DiffAnnotation>();
    auto rightDiff = right->GetAnnotation<zefra::DiffAnnotation>();
    ASSERT_NE(leftDiff, nullptr);
    ASSERT_NE(rightDiff, nullptr);
    EXPECT_EQ(leftDiff->GetPartner(), right);
    EXPECT_TRUE(leftDiff->IsDisplayable());

    // A file without a format: addresses are file offsets.
    auto elements = [](const zefra::DiffAnnotation& diff) {
        std::vector<std::tuple<std::uint64_t, std::uint64_t, int>> out;
        for (auto it = diff.begin(); !it.AtEnd(); ++it) {
            auto* e = dynamic_cast<const zefra::DiffElement*>(it.Get());
            out.emplace_back(e->GetStart(), e->GetSize(), e->kind);
        }
        return out;
    };
    using E = std::tuple<std::uint64_t, std::uint64_t, int>;
    const auto& h = pair.hunks;
    EXPECT_EQ(elements(*leftDiff), (std::vector<E>{{h[1].first, 8, zefra::DiffElement::CHANGED},
                                                   {h[2].first, 300, zefra::DiffElement::ONLY_HERE}}));
    EXPECT_EQ(elements(*rightDiff), (std::vector<E>{{h[0].second, 20, zefra::DiffElement::ONLY_HERE},
                                                    {h[1].second, 8, zefra::DiffElement::CHANGED}}));
    // Looked up by address, inside and between the elements.
    auto at = [](const zefra::DiffAnnotation& diff, std::uint64_t a) {
        auto it = diff.find_or_next(a);
        return it.AtEnd() ? kNone : it.GetAddress();
    };
    EXPECT_EQ(at(*leftDiff, h[1].first + 3), h[1].first);
    EXPECT_EQ(at(*leftDiff, h[1].first + 8), h[2].first);
    EXPECT_EQ(at(*leftDiff, h[2].first + 300), kNone);
    EXPECT_EQ(leftDiff->find_or_previous(h[2].first + 1000).GetAddress(), h[2].first);

    for (std::uint64_t x = 0; x < pair.first.size(); ++x) {
        const std::uint64_t y = leftDiff->GetAlignment(x);
        ASSERT_EQ(y, pair.aligned[x]) << x;
        // Equal and changed bytes come back where they started.
        if (x < h[2].first || x >= h[2].first + 300) {
            ASSERT_EQ(rightDiff->GetAlignment(y), x) << x;
        }
    }
    EXPECT_EQ(leftDiff->GetAlignment(pair.first.size()), kNone);
}

TEST(Comparison, TheComparisonFollowsThePartnerAndEndsWithIt)
{
    std::vector<std::uint8_t> bytes = BaseBytes(20000, 5);
    auto left = Buffer(bytes);
    auto right = Buffer(bytes);
    zefra::SetComparisonPartner(*left, right);
    left->Run();
    auto diff = left->GetAnnotation<zefra::DiffAnnotation>();
    ASSERT_NE(diff, nullptr);
    EXPECT_TRUE(diff->empty());
    EXPECT_EQ(diff->GetAlignment(1234), 1234u);

    // The partner's bytes change; asked again, the comparison sees them.
    const std::uint8_t changed[] = {0xEE, 0xEF};
    ASSERT_TRUE(right->GetFile()->Write(777, changed, 2));
    left->Invalidate(zefra::DiffAnnotation::tag);
    left->Run();
    diff = left->GetAnnotation<zefra::DiffAnnotation>();
    ASSERT_EQ(diff->size(), 1u);
    EXPECT_EQ(diff->GetElements()[0].GetStart(), 777u);
    EXPECT_EQ(diff->GetElements()[0].GetSize(), 2u);

    // An empty partner: every byte is this file's own, and no offset has a
    // place to go.
    auto empty = Buffer({});
    zefra::SetComparisonPartner(*left, empty);
    left->Run();
    diff = left->GetAnnotation<zefra::DiffAnnotation>();
    ASSERT_EQ(diff->size(), 1u);
    EXPECT_EQ(diff->GetElements()[0].GetSize(), bytes.size());
    EXPECT_EQ(diff->GetElements()[0].kind, zefra::DiffElement::ONLY_HERE);
    EXPECT_EQ(diff->GetAlignment(0), kNone);

    // Once the partner is gone the differences go too.
    empty.reset();
    left->Invalidate(zefra::DiffAnnotation::tag);
    left->Run();
    EXPECT_FALSE(left->HasAnnotation(zefra::DiffAnnotation::tag));
    zefra::SetComparisonPartner(*left, right);
    left->Run();
    EXPECT_TRUE(left->HasAnnotation(zefra::DiffAnnotation::tag));
    zefra::SetComparisonPartner(*left, nullptr);
    left->Run();
    EXPECT_FALSE(left->HasAnnotation(zefra::DiffAnnotation::tag));

    // Without a comparison, and in an unknown mode, nothing is aligned.
    zefra::DiffAnnotation alone(*left);
    EXPECT_EQ(alone.GetAlignment(0), kNone);
    zefra::DiffAnnotation strange(*left, right, true, 7);
    zefra::ComputeContext ctx(*left, zefra::DiffAnnotation::tag);
    EXPECT_THROW(strange.Compute(ctx), std::runtime_error);
}

} // namespace

} // namespace diff_test
