// Strings, entropy and digests, archives, carving and anomalies.
#include "engine/core/cryptoloader.h"
#include "engine/data/anomalies.h"
#include "engine/data/digest.h"
#include "engine/data/strings.h"
#include "engine/formats/archive.h"
#include "engine/formats/carving.h"
#include "engine/formats/libarchiveloader.h"
#include "engine/formats/pelite.h"
#include "engine/core/vfscache.h"
#include "engine/zefra.h"
#include "tests/support/analysisbuilder.h"
#include "tests/support/buildpaths.h"
#include "tests/support/commandoutput.h"
#include "tests/support/ondemandlibrary.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwctype>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <set>
#include <sstream>
#include <thread>
#include <tuple>

namespace dataanalyses_test {

namespace {

namespace fs = std::filesystem;

std::shared_ptr<zefra::FileBuffer> Buffer(std::vector<std::uint8_t> bytes, const wchar_t* name = L"test.bin")
{
    return std::make_shared<zefra::FileBuffer>(std::move(bytes), name, L"");
}

std::vector<std::uint8_t> Bytes(const std::string& text)
{
    return std::vector<std::uint8_t>(text.begin(), text.end());
}

std::shared_ptr<zefra::Analysis> Analyse(std::shared_ptr<zefra::File> file,
                                         std::vector<std::pair<std::string, zefra::OptionValue>> options = {})
{
    auto analysis = std::make_shared<zefra::Analysis>(std::move(file), nullptr);
    for (auto& [key, value] : options)
        analysis->SetOption(key, value, true);
    analysis->Run();
    return analysis;
}

// Fixture archives, written once per test run by the generator script.
const fs::path& ArchiveDir()
{
    static const fs::path dir = [] {
        fs::path d = fs::path(buildpaths::FixtureDir()) / "archives";
        const std::string command = "/usr/bin/python3 '" + std::string(buildpaths::SourceDir()) +
                                    "/tests/engine/fixtures/make_archives.py' '" + d.string() + "' > /dev/null";
        if (std::system(command.c_str()) != 0)
            ADD_FAILURE() << "the archive fixtures could not be made";
        return d;
    }();
    return dir;
}

std::shared_ptr<zefra::File> Fixture(const std::string& name)
{
    return std::make_shared<zefra::CFile>(ArchiveDir() / name);
}

// ---- digests -----------------------------------------------------------------------

TEST(Digests, KnownValues)
{
    const auto abc = Bytes("abc");
    EXPECT_EQ(zefra::ComputeMd5(abc.data(), abc.size()).getHash(), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(zefra::ComputeSha1(abc.data(), abc.size()).getHash(), "a9993e364706816aba3e25717850c26c9cd0d89d");
    EXPECT_EQ(zefra::ComputeSha256(abc.data(), abc.size()).getHash(),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    const auto digits = Bytes("123456789");
    EXPECT_EQ(zefra::ComputeCrc32(digits.data(), digits.size()).getHash(), "cbf43926");
    EXPECT_EQ(zefra::ComputeMd5(nullptr, 0).getHash(), "d41d8cd98f00b204e9800998ecf8427e");

    // Fed in pieces, the digest is the same.
    zefra::SHA256 pieces;
    pieces.Update(abc.data(), 1);
    pieces.Update(abc.data() + 1, 2);
    EXPECT_EQ(pieces.getHash(), zefra::ComputeSha256(abc.data(), 3).getHash());
}

// The crypto library is loaded the first time a digest is taken: reading a
// program's type leaves it out of the process, and a digest brings it in
// (and is right). Checked in a process of its own, which no earlier test
// loaded it into.
TEST(Digests, CryptoLibraryLoadedOnlyWhenADigestIsTaken)
{
    const fs::path program = "/usr/bin/true";
    if (!fs::exists(program))
        GTEST_SKIP() << "no " << program;
    testsupport::ExpectLoadedOnlyBy(
        zefra::kCryptoLibrary,
        [&]() -> std::string {
            auto analysis = std::make_shared<zefra::Analysis>(std::make_shared<zefra::CFile>(program), nullptr);
            analysis->RestrictRuns({zefra::FileType::tag});
            analysis->Run();
            return analysis->GetAnnotation<zefra::FileType>() ? "" : "the program's type was not read";
        },
        [&]() -> std::string {
            const auto abc = Bytes("abc");
            const std::string sha256 = zefra::ComputeSha256(abc.data(), abc.size()).getHash();
            if (sha256 != "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad")
                return "wrong digest " + sha256;
            return {};
        });
}

TEST(Digests, TlshNeedsEnoughVariedBytes)
{
    std::mt19937 random(7);
    std::vector<std::uint8_t> bytes(4096);
    for (auto& b : bytes)
        b = static_cast<std::uint8_t>(random());
    const std::string hash = zefra::ComputeTlsh(bytes.data(), bytes.size()).getHash(1);
    ASSERT_EQ(hash.size(), 72u) << hash;
    EXPECT_EQ(hash.substr(0, 2), "T1");
    EXPECT_EQ(zefra::ComputeTlsh(bytes.data(), bytes.size()).getHash(0), hash.substr(2));
    // A small change moves the digest only a little; another file a lot.
    EXPECT_EQ(zefra::ComputeTlsh(bytes.data(), 20).getHash(1), "");
    const std::vector<std::uint8_t> zeros(4096, 0);
    EXPECT_EQ(zefra::ComputeTlsh(zeros.data(), zeros.size()).getHash(1), "");
}

TEST(Digests, HistogramAndEntropy)
{
    std::vector<std::uint8_t> bytes;
    for (int i = 0; i < 1000; ++i)
        bytes.push_back(static_cast<std::uint8_t>(i % 3));
    const auto counts = zefra::ComputeHistogram(bytes.data(), bytes.size());
    ASSERT_EQ(counts.size(), 256u);
    EXPECT_EQ(counts[0], 334u);
    EXPECT_EQ(counts[1], 333u);
    EXPECT_EQ(counts[2], 333u);
    EXPECT_EQ(counts[3], 0u);

    std::vector<std::uint8_t> all;
    for (int i = 0; i < 512; ++i)
        all.push_back(static_cast<std::uint8_t>(i));
    EXPECT_EQ(zefra::ComputeEntropy(all.data(), all.size()), 255);
    const std::vector<std::uint8_t> zeros(512, 0);
    EXPECT_EQ(zefra::ComputeEntropy(zeros.data(), zeros.size()), 0);
    const std::vector<std::uint8_t> two = {0, 1, 0, 1};
    EXPECT_EQ(zefra::ComputeEntropy(two.data(), two.size()), 32); // one bit of eight
}

TEST(EntropyComponent, BlocksDigestsAndRanges)
{
    // 1024 zero bytes, then 1024 bytes of every value.
    std::vector<std::uint8_t> bytes(1024, 0);
    for (int i = 0; i < 1024; ++i)
        bytes.push_back(static_cast<std::uint8_t>(i));
    const auto copy = bytes;
    auto analysis = Analyse(Buffer(bytes), {{"num_threads", std::int64_t{1}}});
    auto entropy = analysis->GetAnnotation<zefra::Entropy>();
    ASSERT_TRUE(entropy);
    EXPECT_EQ(entropy->GetResolution(), 512u);
    EXPECT_EQ(entropy->GetValues(), (std::vector<std::uint8_t>{0, 0, 255, 255}));
    EXPECT_EQ(entropy->GetEntropyForRange(0, 1024), 0);
    EXPECT_EQ(entropy->GetEntropyForRange(1024, 2048), 255);
    EXPECT_EQ(entropy->GetEntropyForRange(512, 1536), 128); // half and half
    EXPECT_EQ(entropy->GetEntropyForRange(5000, 6000), 0);   // no file bytes
    EXPECT_EQ(entropy->GetMd5(), zefra::ComputeMd5(copy.data(), copy.size()).getHash());
    EXPECT_EQ(entropy->GetSha1(), zefra::ComputeSha1(copy.data(), copy.size()).getHash());
    EXPECT_EQ(entropy->GetSha256(), zefra::ComputeSha256(copy.data(), copy.size()).getHash());
    EXPECT_EQ(entropy->GetTlsh(), zefra::ComputeTlsh(copy.data(), copy.size()).getHash(1));
    EXPECT_EQ(entropy->GetImpHash(), "");

    // The resolution option, and the same values on several threads.
    auto fine = Analyse(Buffer(copy), {{"etpy_resolution", std::int64_t{256}}, {"num_threads", std::int64_t{8}}});
    EXPECT_EQ(fine->GetAnnotation<zefra::Entropy>()->GetValues().size(), 8u);
    EXPECT_EQ(fine->GetAnnotation<zefra::Entropy>()->GetSha256(), entropy->GetSha256());

    auto off = Analyse(Buffer(copy), {{"etpy_disable", true}});
    EXPECT_FALSE(off->HasAnnotation(zefra::Entropy::tag));
}

TEST(EntropyComponent, BlocksAcrossReadPiecesMatchDirectComputation)
{
    // Several megabytes read in pieces, with entropy blocks that straddle
    // the pieces (1000 does not divide a megabyte) and a short last block:
    // on one thread and on several, every value and digest is the one
    // computed directly on the whole bytes.
    std::mt19937 random(11);
    std::vector<std::uint8_t> bytes((std::size_t{2} << 20) + 777);
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<std::uint8_t>((i / 4096) % 3 == 0 ? 0 : random() % ((i / 4096) % 7 * 37 + 1));
    std::vector<std::uint8_t> expected;
    for (std::size_t at = 0; at < bytes.size(); at += 1000)
        expected.push_back(zefra::ComputeEntropy(bytes.data() + at, std::min<std::size_t>(1000, bytes.size() - at)));
    for (std::int64_t threads : {1, 3, 8}) {
        auto analysis = Analyse(Buffer(bytes), {{"etpy_resolution", std::int64_t{1000}},
                                                {"num_threads", threads},
                                                {"str_disable", true}});
        auto entropy = analysis->GetAnnotation<zefra::Entropy>();
        ASSERT_TRUE(entropy) << threads;
        EXPECT_EQ(entropy->GetValues(), expected) << threads;
        EXPECT_EQ(entropy->GetCrc32(), zefra::ComputeCrc32(bytes.data(), bytes.size()).getHash()) << threads;
        EXPECT_EQ(entropy->GetMd5(), zefra::ComputeMd5(bytes.data(), bytes.size()).getHash()) << threads;
        EXPECT_EQ(entropy->GetSha1(), zefra::ComputeSha1(bytes.data(), bytes.size()).getHash()) << threads;
        EXPECT_EQ(entropy->GetSha256(), zefra::ComputeSha256(bytes.data(), bytes.size()).getHash()) << threads;
        EXPECT_EQ(entropy->GetTlsh(), zefra::ComputeTlsh(bytes.data(), bytes.size()).getHash(1)) << threads;
    }
}

// ---- strings -------------------------------------------------------------------------

std::vector<std::uint8_t> Utf16(const std::string& ascii)
{
    std::vector<std::uint8_t> out;
    for (char c : ascii) {
        out.push_back(static_cast<std::uint8_t>(c));
        out.push_back(0);
    }
    return out;
}

TEST(StringScan, CodecsOffsetsAndMinimumLength)
{
    std::vector<std::uint8_t> bytes = {0, 1, 2};
    const auto ascii = Bytes("plain ascii text");
    bytes.insert(bytes.end(), ascii.begin(), ascii.end());
    bytes.insert(bytes.end(), {0, 0x01, 0x02});
    const std::size_t wideAt = bytes.size();
    const auto wide = Utf16("wide string");
    bytes.insert(bytes.end(), wide.begin(), wide.end());
    bytes.insert(bytes.end(), {0, 0, 0xFE});
    const std::size_t utf8At = bytes.size();
    const auto utf8 = Bytes("gr\xC3\xBC\xC3\x9F Gott \xE2\x82\xAC");
    bytes.insert(bytes.end(), utf8.begin(), utf8.end());
    bytes.insert(bytes.end(), {0x01, 'a', 'b', 'c', 0x02, 0xC3, 0x28, 'x'}); // too short; invalid UTF-8

    const auto found = zefra::ScanStrings(bytes.data(), bytes.size(), 4, 1);
    ASSERT_EQ(found.size(), 3u);
    EXPECT_EQ(found[0].offset, 3u);
    EXPECT_EQ(found[0].codec, zefra::String::ASCII);
    EXPECT_EQ(found[0].text, L"plain ascii text");
    EXPECT_EQ(found[1].offset, wideAt);
    EXPECT_EQ(found[1].codec, zefra::String::UTF16);
    EXPECT_EQ(found[1].size, wide.size());
    EXPECT_EQ(found[1].text, L"wide string");
    EXPECT_EQ(found[2].offset, utf8At);
    EXPECT_EQ(found[2].codec, zefra::String::UTF8);
    EXPECT_EQ(found[2].text, L"gr\u00FC\u00DF Gott \u20AC");
    EXPECT_EQ(found[2].size, utf8.size());

    // With a minimum of 3, "abc" counts too.
    const auto three = zefra::ScanStrings(bytes.data(), bytes.size(), 3, 1);
    ASSERT_EQ(three.size(), 4u);
    EXPECT_EQ(three[3].text, L"abc");
}

TEST(StringScan, SlicesGiveTheSameStringsAsOneScan)
{
    // Runs laid across the 8 MiB slice borders, of every codec and parity.
    std::mt19937 random(3);
    std::vector<std::uint8_t> bytes(20u << 20);
    for (auto& b : bytes)
        b = static_cast<std::uint8_t>(random() % 7 == 0 ? random() : 0);
    auto place = [&](std::vector<std::uint8_t> run, std::size_t at) {
        bytes[at - 1] = bytes[at - 2] = 0;
        std::copy(run.begin(), run.end(), bytes.begin() + at);
        bytes[at + run.size()] = bytes[at + run.size() + 1] = 0;
    };
    place(Bytes("across the border of two slices"), (8u << 20) - 10);
    place(Utf16("wide across the border"), (16u << 20) - 11);
    place(Utf16("wide at an even offset"), (16u << 20) - 9000);
    const auto one = zefra::ScanStrings(bytes.data(), bytes.size(), 4, 1);
    const auto many = zefra::ScanStrings(bytes.data(), bytes.size(), 4, 8);
    ASSERT_EQ(one.size(), many.size());
    for (std::size_t i = 0; i < one.size(); ++i) {
        ASSERT_EQ(one[i].offset, many[i].offset) << i;
        ASSERT_EQ(one[i].text, many[i].text) << i;
    }
    auto at = [&](std::size_t offset) {
        return std::count_if(one.begin(), one.end(), [&](const auto& s) { return s.offset == offset; });
    };
    EXPECT_EQ(at((8u << 20) - 10), 1);
    EXPECT_EQ(at((16u << 20) - 11), 1);
    EXPECT_EQ(at((16u << 20) - 9000), 1);
}

// The scanner as a plain byte-by-byte loop, for comparison with the one the
// engine runs (word-at-a-time spans, slices).
std::vector<zefra::FoundString> ReferenceScan(const std::vector<std::uint8_t>& d, std::size_t minChars)
{
    auto printable = [](std::uint8_t c) { return (c >= 0x20 && c < 0x7F) || c == '\t' || c == '\n' || c == '\r'; };
    // Length of a valid UTF-8 sequence of a printable character from U+00A0.
    auto utf8 = [&](std::size_t i, char32_t& cp) -> std::size_t {
        const std::uint8_t b = d[i];
        const std::size_t len = b >= 0xC2 && b <= 0xDF ? 2 : b >= 0xE0 && b <= 0xEF ? 3 : b >= 0xF0 && b <= 0xF4 ? 4 : 0;
        if (!len || i + len > d.size())
            return 0;
        cp = b & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
        for (std::size_t k = 1; k < len; ++k) {
            if ((d[i + k] & 0xC0) != 0x80)
                return 0;
            cp = (cp << 6) | (d[i + k] & 0x3F);
        }
        if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF) ||
            cp < 0xA0 || cp == 0xFFFD || cp == 0xFEFF)
            return 0;
        return len;
    };
    std::vector<zefra::FoundString> out;
    // A string that opens its run starts after the line breaks there (the
    // later pieces of a cut run do not).
    auto emit = [&](std::size_t at, std::size_t size, std::uint8_t codec, bool opensRun) {
        const std::size_t unit = codec == zefra::String::UTF16 ? 2 : 1;
        for (; opensRun && (d[at] == '\n' || d[at] == '\r'); at += unit)
            size -= unit;
        zefra::FoundString s;
        s.offset = at, s.size = size, s.codec = codec;
        out.push_back(s);
    };
    auto control = [](std::uint8_t c) { return c == '\t' || c == '\n' || c == '\r'; };
    for (std::size_t i = 0; i < d.size();) {
        const std::size_t first = i;
        std::size_t start = i, chars = 0, visible = 0;
        bool wide = false, text = false;
        for (;;) {
            char32_t cp = 0;
            std::size_t len = i < d.size() && printable(d[i]) ? 1 : i < d.size() ? utf8(i, cp) : 0;
            // Whether a character reads as text has its own test below.
            if (len > 1 && !zefra::IsTextCharacter(&d[i], len, cp, text, &d[start], d.data() + d.size()))
                len = 0;
            if (!len)
                break;
            wide = wide || len > 1;
            text = text || len > 1;
            visible += !control(d[i]);
            i += len;
            if (++chars == zefra::kMaxStringChars) {
                if (visible >= minChars)
                    emit(start, i - start, wide ? zefra::String::UTF8 : zefra::String::ASCII, start == first);
                start = i, chars = 0, visible = 0, wide = false;
            }
        }
        if (visible >= minChars)
            emit(start, i - start, wide ? zefra::String::UTF8 : zefra::String::ASCII, start == first);
        if (i == start)
            ++i;
    }
    for (std::size_t parity = 0; parity < 2; ++parity) {
        // A unit that may be text, or 0.
        auto unit = [&](std::size_t i) -> char32_t {
            return i + 1 < d.size() && d[i + 1] == 0 && (printable(d[i]) || d[i] >= 0xA0) ? d[i] : 0;
        };
        auto word = [](char32_t c) {
            return c == ' ' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        };
        for (std::size_t i = parity; i + 1 < d.size();) {
            const std::size_t first = i;
            std::size_t start = i, chars = 0, visible = 0;
            while (unit(i)) {
                // A Latin-1 character shows itself beside ASCII text.
                const char32_t c = unit(i), before = i > start ? unit(i - 2) : 0, after = unit(i + 2);
                if (c >= 0xA0 && !((word(before) || word(after)) && zefra::ReadsAsText(c, false, before, {after, 0})))
                    break;
                visible += !control(d[i]);
                i += 2;
                if (++chars == zefra::kMaxStringChars) {
                    if (visible >= minChars)
                        emit(start, i - start, zefra::String::UTF16, start == first);
                    start = i, chars = 0, visible = 0;
                }
            }
            if (visible >= minChars)
                emit(start, i - start, zefra::String::UTF16, start == first);
            if (i == start)
                i += 2;
        }
    }
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
        return a.offset != b.offset ? a.offset < b.offset : a.codec < b.codec;
    });
    return out;
}

TEST(StringScan, WordAtATimeScanMatchesByteByByteScan)
{
    // Text with tabs, DEL and controls inside words, UTF-8 and UTF-16 runs,
    // runs longer than the cut, zero padding of odd lengths and noise, laid
    // across the slice borders.
    std::mt19937 random(11);
    std::vector<std::uint8_t> bytes;
    const std::vector<std::vector<std::uint8_t>> pieces = {
        Bytes("plain words and more words"), Bytes("tab\tin\r\nside"), Bytes("del\x7Fhere"),
        Bytes("ctl\x01x"), Bytes("gr\xC3\xBC\xC3\x9F \xE2\x82\xAC\xF0\x9F\x98\x80"), Bytes("bad\xC3(utf\xE2\x82"),
        Bytes("\nAB\r\n\tC\n"), Utf16("wide text"), Utf16("\tab\n\nc"), Utf16("caf\xE9 \xA9 \xFF\xFF\xFF\xB1\xB1x"), std::vector<std::uint8_t>(zefra::kMaxStringChars + 77, 'w'),
        std::vector<std::uint8_t>(zefra::kMaxStringChars * 2 + 3, 0), std::vector<std::uint8_t>(13, 0)};
    while (bytes.size() < (17u << 20)) {
        if (random() % 3 == 0) {
            const auto& piece = pieces[random() % pieces.size()];
            bytes.insert(bytes.end(), piece.begin(), piece.end());
        } else {
            for (std::size_t n = random() % 200; n > 0; --n)
                bytes.push_back(static_cast<std::uint8_t>(random()));
        }
    }
    // 70 characters is more than the scanner's masks look ahead at once.
    for (std::size_t minChars : {1u, 4u, 9u, 70u}) {
        const auto expected = ReferenceScan(bytes, minChars);
        const auto got = zefra::ScanStrings(bytes.data(), bytes.size(), minChars, 4);
        ASSERT_EQ(got.size(), expected.size()) << minChars;
        for (std::size_t i = 0; i < got.size(); ++i) {
            ASSERT_EQ(got[i].offset, expected[i].offset) << i;
            ASSERT_EQ(got[i].size, expected[i].size) << i;
            ASSERT_EQ(got[i].codec, expected[i].codec) << i;
        }
    }
}

TEST(StringScan, RunsAcrossSliceBordersAreFoundOnce)
{
    // Each run laid across the border of two slices at several shifts: the
    // border inside the run, on its first and on its last byte, inside a
    // UTF-8 character and between the two bytes of a UTF-16 unit. The scan
    // on several threads must give what the byte-by-byte scan gives, and
    // the run once, whole.
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        std::uint8_t codec;
        std::wstring text;
    };
    const Case cases[] = {
        {"ascii", Bytes("across the border"), zefra::String::ASCII, L"across the border"},
        {"utf-8", Bytes("gr\xC3\xBC\xC3\x9F \xE2\x82\xAC \xF0\x9F\x98\x80 end"), zefra::String::UTF8,
         L"gr\u00FC\u00DF \u20AC \U0001F600 end"},
        {"utf-16", Utf16("wide across"), zefra::String::UTF16, L"wide across"},
    };
    const std::size_t border = zefra::kScanSliceSize;
    std::mt19937 random(5);
    for (const auto& c : cases) {
        const std::size_t n = c.bytes.size();
        for (std::size_t shift : {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{3}, n / 2, n - 2, n - 1, n, n + 1}) {
            for (bool noise : {false, true}) {
                // Zeros, or bytes that are never text, around the run; odd
                // starts put UTF-16 runs at the other parity.
                std::vector<std::uint8_t> bytes(border + 4096, 0);
                if (noise)
                    for (auto& b : bytes)
                        b = static_cast<std::uint8_t>(random() % 8 + 1);
                const std::size_t at = border - shift;
                bytes[at - 1] = 0;
                std::copy(c.bytes.begin(), c.bytes.end(), bytes.begin() + at);
                bytes[at + n] = bytes[at + n + 1] = 0;
                const auto found = zefra::ScanStrings(bytes.data(), bytes.size(), 4, 4);
                const auto expected = ReferenceScan(bytes, 4);
                ASSERT_EQ(found.size(), expected.size()) << c.name << " shift " << shift << " noise " << noise;
                for (std::size_t i = 0; i < found.size(); ++i) {
                    EXPECT_EQ(found[i].offset, expected[i].offset) << c.name << " shift " << shift;
                    EXPECT_EQ(found[i].size, expected[i].size) << c.name << " shift " << shift;
                }
                const auto run = std::find_if(found.begin(), found.end(),
                                              [&](const auto& s) { return s.offset == at && s.codec == c.codec; });
                ASSERT_NE(run, found.end()) << c.name << " shift " << shift << " noise " << noise;
                EXPECT_EQ(run->size, n) << c.name << " shift " << shift;
                EXPECT_EQ(run->text, c.text) << c.name << " shift " << shift;
                EXPECT_EQ(std::count_if(found.begin(), found.end(),
                                        [&](const auto& s) { return s.offset >= at && s.offset < at + n; }),
                          1)
                    << c.name << " shift " << shift;
            }
        }
    }
}

TEST(StringScan, NonAsciiCharactersCountOnlyAsText)
{
    // Each case alone between zero bytes: the strings found, in order.
    const std::pair<const char*, std::vector<std::wstring>> cases[] = {
        // Code that is valid UTF-8: push ebp... after "c9 90", "c3 90" (ret; nop).
        {"\xC9\x90UWVS", {L"UWVS"}},
        {"\xC3\x90\xC3\x90PQRS\xC3\x90", {L"PQRS"}},
        {"ABCD\xC3\x90", {L"ABCD"}},
        {"\xE4\x90\x80\xC2\xB7\xCD\x80", {}},
        // Accented words, signs, other scripts, and what follows in the run.
        {"caf\xC3\xA9 au lait", {L"caf\u00E9 au lait"}},
        {"\xC3\x9C" "ber alles", {L"\u00DCber alles"}},
        {"\xC2\xA9 2024 Maker", {L"\u00A9 2024 Maker"}},
        {"100 \xE2\x82\xAC \xE2\x80\x94 paid", {L"100 \u20AC \u2014 paid"}},
        {"\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82 \xD0\xBC\xD0\xB8\xD1\x80",
         {L"\u041F\u0440\u0438\u0432\u0435\u0442 \u043C\u0438\u0440"}},
        {"\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E", {L"\u65E5\u672C\u8A9E"}},
        {"\xD0\x9F\xE6\x97\xA5xyzw", {L"xyzw"}}, // two scripts, three bytes each
    };
    for (const auto& [input, expected] : cases) {
        std::vector<std::uint8_t> bytes = {0, 0};
        const auto b = Bytes(input);
        bytes.insert(bytes.end(), b.begin(), b.end());
        bytes.insert(bytes.end(), {0, 0});
        std::vector<std::wstring> got;
        for (const auto& s : zefra::ScanStrings(bytes.data(), bytes.size(), 3, 1))
            if (s.codec != zefra::String::UTF16)
                got.push_back(s.text.ToWstring());
        EXPECT_EQ(got, expected) << input;
    }
}

TEST(StringScan, LongRunsAreCut)
{
    const std::vector<std::uint8_t> bytes(zefra::kMaxStringChars * 2 + 10, 'A');
    const auto found = zefra::ScanStrings(bytes.data(), bytes.size(), 4, 1);
    ASSERT_EQ(found.size(), 3u);
    EXPECT_EQ(found[0].size, zefra::kMaxStringChars);
    EXPECT_EQ(found[1].offset, zefra::kMaxStringChars);
    EXPECT_EQ(found[2].text.size(), 10u);

    // The pieces of a run follow each other: a piece that starts with a line
    // feed keeps it, where the run itself starts after its own.
    std::vector<std::uint8_t> lines(zefra::kMaxStringChars, 'A');
    lines[0] = '\n';
    for (const char c : std::string("\nBBBBBB"))
        lines.push_back(static_cast<std::uint8_t>(c));
    const auto pieces = zefra::ScanStrings(lines.data(), lines.size(), 4, 1);
    ASSERT_EQ(pieces.size(), 2u);
    EXPECT_EQ(pieces[0].offset, 1u);
    EXPECT_EQ(pieces[0].size, zefra::kMaxStringChars - 1);
    EXPECT_EQ(pieces[1].offset, zefra::kMaxStringChars);
    EXPECT_EQ(pieces[1].text.ToWstring(), L"\nBBBBBB");
}

// What the scanner takes for text: runs that are mostly line breaks between
// code bytes, and 16-bit tables that read as Latin-1, are not strings; real
// text with accents, tabs and line breaks is.
bool IsControl(wchar_t c)
{
    return c == L'\t' || c == L'\n' || c == L'\r';
}

template <class Text>
std::size_t VisibleChars(const Text& text)
{
    return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](wchar_t c) { return !IsControl(c); }));
}

TEST(StringText, ControlCharactersAndLatin1Tables)
{
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        std::vector<std::pair<std::uint8_t, std::wstring>> expected; // codec and text of each string, in order
    };
    const Case cases[] = {
        // Line breaks and tabs between code bytes: too few characters besides them.
        {"line feeds around two bytes", Bytes("\nAB\n"), {}},
        {"crlf and tab between bytes", Bytes("x\r\n\ty"), {}},
        {"tabs before three letters", Bytes("\t\t\t\tabc"), {}},
        {"wide line feeds around two units", Utf16("\nAB\n"), {}},
        {"wide tabs and crlf", Utf16("\t\r\n@!\t"), {}},
        // Text with tabs and line breaks stays whole.
        {"two words and a line break", Bytes("AB\n\nCD"), {{zefra::String::ASCII, L"AB\n\nCD"}}},
        {"lines", Bytes("line one\n\tline two\r\n"), {{zefra::String::ASCII, L"line one\n\tline two\r\n"}}},
        {"accented word and a line feed", Bytes("caf\xC3\xA9\n"), {{zefra::String::UTF8, L"caf\u00E9\n"}}},
        {"wide lines", Utf16("Hello,\r\n\tworld"), {{zefra::String::UTF16, L"Hello,\r\n\tworld"}}},
        // A string starts at its first character after line breaks, as in
        // strings(1), which keeps a tab.
        {"line feed before a name", Bytes("\nNT_TIB"), {{zefra::String::ASCII, L"NT_TIB"}}},
        {"line breaks before a line", Bytes("\r\n\r\nHello world\r\n"), {{zefra::String::ASCII, L"Hello world\r\n"}}},
        {"line feed and tab before a name", Bytes("\n\tName"), {{zefra::String::ASCII, L"\tName"}}},
        {"wide carriage return before a name", Utf16("\rNT_TIB"), {{zefra::String::UTF16, L"NT_TIB"}}},
        // 16-bit tables of values below 0x100 that read as Latin-1.
        {"table of 0xFF", Utf16("\xFF\xFF\xFF\xFF\xFF\xFF"), {}},
        {"table of 0xF3", Utf16("\xF3\xF3\xF3\xF3\xF3\xF3\xF3\xF3\xF3"), {}},
        {"consecutive values", Utf16("\xA0\xA1\xA2\xA3\xA4\xA5\xA6\xA7\xA8\xA9\xAA\xAB\xAC\xAD\xAE\xAF"), {}},
        {"repeated signs", Utf16("\xB1\xB1\xB1\xB1\xB1\xBB\xBB\xBB\xBB"), {}},
        {"letters without ASCII", Utf16("\xC4\xC5\xC6\xC7\xC8\xC9"), {}},
        {"table before a name", Utf16("\xFF\xFF\xFF\xFF" "NAME"), {{zefra::String::UTF16, L"NAME"}}},
        {"table after a name", Utf16("NAME\xF3\xF3\xF3\xF3\xB1\xB1"), {{zefra::String::UTF16, L"NAME"}}},
        // Real Latin-1 text in UTF-16.
        {"accented words", Utf16("Caf\xE9 cr\xE8me"), {{zefra::String::UTF16, L"Caf\u00E9 cr\u00E8me"}}},
        {"umlauts", Utf16("Gr\xF6\xDF" "e \xFC" "ber alles"), {{zefra::String::UTF16, L"Gr\u00F6\u00DF" L"e \u00FC" L"ber alles"}}},
        {"copyright", Utf16("\xA9 2024 Maker"), {{zefra::String::UTF16, L"\u00A9 2024 Maker"}}},
        {"signs beside words", Utf16("5 \xB5s \xB1" "1 at 20\xB0"), {{zefra::String::UTF16, L"5 \u00B5s \u00B1" L"1 at 20\u00B0"}}},
    };
    for (const auto& c : cases) {
        std::vector<std::uint8_t> bytes = {0, 0};
        bytes.insert(bytes.end(), c.bytes.begin(), c.bytes.end());
        bytes.insert(bytes.end(), {0, 0});
        std::vector<std::pair<std::uint8_t, std::wstring>> got;
        for (const auto& s : zefra::ScanStrings(bytes.data(), bytes.size(), 4, 1))
            got.emplace_back(s.codec, s.text.ToWstring());
        EXPECT_EQ(got, c.expected) << c.name;
    }
}

// A run that strings(1) prints: its offset and text.
struct PeerRun {
    std::size_t offset;
    std::string text;
};

std::vector<PeerRun> PeerStrings(const std::string& options, const std::string& path)
{
    std::vector<PeerRun> out;
    std::istringstream in(RunCommand("strings -a -t d -n 4 " + options + " '" + path + "' 2>/dev/null"));
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        PeerRun run{};
        fields >> run.offset;
        if (!fields || fields.get() != ' ')
            continue;
        std::getline(fields, run.text);
        out.push_back(std::move(run));
    }
    return out;
}

// The spans [offset, end) that the strings of one codec family cover,
// strings that touch merged (long runs are cut into several strings).
std::vector<std::pair<std::size_t, std::size_t>> Covered(const zefra::FoundStrings& found, bool wide)
{
    std::vector<std::pair<std::size_t, std::size_t>> spans;
    for (const auto& s : found) {
        if ((s.codec == zefra::String::UTF16) != wide)
            continue;
        if (!spans.empty() && spans.back().second == s.offset)
            spans.back().second = s.offset + s.size;
        else
            spans.emplace_back(s.offset, s.offset + s.size);
    }
    std::sort(spans.begin(), spans.end());
    return spans;
}

bool Inside(const std::vector<std::pair<std::size_t, std::size_t>>& spans, std::size_t from, std::size_t to)
{
    auto it = std::upper_bound(spans.begin(), spans.end(), std::make_pair(from, ~std::size_t{0}));
    if (it == spans.begin())
        return false;
    --it;
    return it->first <= from && to <= it->second;
}

TEST(StringText, Python311AgainstStringsTool)
{
    const std::string path = "/usr/bin/python3.11";
    if (!std::filesystem::exists(path))
        GTEST_SKIP() << path << " is not installed";
    const auto bytes = ReadAll(path);
    ASSERT_FALSE(bytes.empty());
    const auto found = zefra::ScanStrings(bytes.data(), bytes.size(), 4, 4);

    // Our rule: four characters besides tabs and line breaks; a Latin-1
    // character of a UTF-16 string stands beside ASCII text.
    std::size_t narrow = 0, wide = 0, withControls = 0, latin1 = 0;
    for (const auto& s : found) {
        (s.codec == zefra::String::UTF16 ? wide : narrow) += 1;
        withControls += std::any_of(s.text.begin(), s.text.end(), IsControl);
        EXPECT_GE(VisibleChars(s.text), 4u) << "at " << s.offset;
        if (s.codec != zefra::String::UTF16)
            continue;
        auto word = [](wchar_t c) { return c == L' ' || (c < 0x80 && std::iswalnum(static_cast<wint_t>(c))); };
        for (std::size_t i = 0; i < s.text.size(); ++i) {
            if (s.text[i] < 0xA0)
                continue;
            ++latin1;
            const bool besideText = (i > 0 && word(s.text[i - 1])) || (i + 1 < s.text.size() && word(s.text[i + 1]));
            EXPECT_TRUE(besideText) << "UTF-16 string at " << s.offset;
        }
    }

    // strings(1) counts tabs as characters and reads neither line breaks nor
    // non-ASCII characters: each of its runs with four characters besides
    // tabs lies inside one of ours.
    const auto peerNarrow = PeerStrings("", path), peerWide = PeerStrings("-el", path);
    if (peerNarrow.empty())
        GTEST_SKIP() << "strings(1) is not installed";
    const auto narrowSpans = Covered(found, false), wideSpans = Covered(found, true);
    std::size_t peerShort = 0;
    for (const auto& [runs, spans, unit] : {std::tuple{&peerNarrow, &narrowSpans, 1u}, std::tuple{&peerWide, &wideSpans, 2u}}) {
        for (const auto& run : *runs) {
            if (std::count(run.text.begin(), run.text.end(), '\t') + 4 > static_cast<std::ptrdiff_t>(run.text.size())) {
                ++peerShort;
                continue;
            }
            EXPECT_TRUE(Inside(*spans, run.offset, run.offset + run.text.size() * unit))
                << (unit == 2 ? "UTF-16 " : "") << "run of strings(1) at " << run.offset << ": " << run.text;
        }
    }
    std::cout << path << ": " << narrow << " ASCII/UTF-8 and " << wide << " UTF-16 strings (" << withControls
              << " with tabs or line breaks, " << latin1 << " Latin-1 characters in UTF-16 strings); strings(1): "
              << peerNarrow.size() << " and " << peerWide.size() << " runs, " << peerShort
              << " of them with fewer than 4 characters besides tabs\n";
}

TEST(StringTags, Classification)
{
    const std::pair<const wchar_t*, const char*> cases[] = {
        {L"http://example.com/download.php?id=3", "URL"},
        {L"see www.example.org for help", "URL"},
        {L"mail admin@example.com now", "EMAIL"},
        {L"HKEY_LOCAL_MACHINE\\Software\\Run", "REGISTRY"},
        {L"Software\\Microsoft\\Windows\\CurrentVersion\\Run", "REGISTRY"},
        {L"C:\\Windows\\System32\\cmd.exe", "PATH"},
        {L"%APPDATA%\\evil\\run.exe", "PATH"},
        {L"/etc/passwd", "PATH"},
        {L"\\\\server\\share\\file", "PATH"},
        {L"192.168.1.20:8080", "IP"},
        {L"{6B29FC40-CA47-1067-B31D-00DD010662DA}", "GUID"},
        {L"4d5a90000300000004000000ffff0000", "HEXA"},
        {L"SGVsbG8gV29ybGQsIHRoaXMgaXM=", "BASE64"},
        {L"hklm\\System\\CurrentControlSet", "REGISTRY"},
        {L"  HKCU\\Console  ", "REGISTRY"},
        {L"HTTPS://EXAMPLE.COM/A", "URL"},
        {L"/usr", nullptr},
        {L"Hello world", nullptr},
        {L"999.1.1.1", nullptr},
        {L"10.0.0.255", "IP"},
        {L"1.2.3.0255", nullptr},
        {L"99999999999999999999.1.1.1", nullptr}, // once a signed overflow
        {L"ABCDEFGHIJKLMNOPQRST", nullptr},
        {L"0123456789012345", nullptr},
    };
    for (const auto& [text, tag] : cases) {
        const auto got = zefra::ClassifyString(text);
        if (tag)
            EXPECT_EQ(got.value_or("<none>"), tag) << zefra::ConvertToUtf8(text);
        else
            EXPECT_FALSE(got) << zefra::ConvertToUtf8(text) << " got " << *got;
    }
    // Long texts are read whole, in any case, whatever their length.
    for (const std::size_t padding : {200u, 255u, 256u, 5000u}) {
        const std::wstring path = std::wstring(padding, L'x');
        EXPECT_EQ(zefra::ClassifyString(L"HTTPS://EXAMPLE.COM/" + path).value_or("<none>"), "URL") << padding;
        EXPECT_EQ(zefra::ClassifyString(path + L" at Software\\Microsoft\\Run").value_or("<none>"), "REGISTRY")
            << padding;
    }
}

TEST(StringScores, MeaningfulTextOutranksNoise)
{
    auto score = [](const wchar_t* text) { return zefra::ScoreString(text, zefra::ClassifyString(text)); };
    EXPECT_GT(score(L"http://example.com/a"), score(L"The file could not be opened"));
    EXPECT_GT(score(L"The file could not be opened"), score(L"x#@!%^&*"));
    EXPECT_GT(score(L"GetProcAddress"), score(L"AAAAAAAAAAAA"));
    EXPECT_GT(score(L"kernel32.dll"), score(L"Q$%z"));
}

TEST(StringsComponent, OrderTagsAndOptions)
{
    std::vector<std::uint8_t> bytes(16, 0);
    for (const char* text : {"x#@!%^&*", "The file could not be opened", "http://example.com/a", "zzzz"}) {
        const auto b = Bytes(text);
        bytes.insert(bytes.end(), b.begin(), b.end());
        bytes.insert(bytes.end(), 4, 0);
    }
    auto analysis = Analyse(Buffer(bytes));
    auto strings = analysis->GetAnnotation<zefra::Strings>();
    ASSERT_TRUE(strings);
    const auto& list = strings->GetStrings();
    ASSERT_EQ(list.size(), 4u);
    EXPECT_EQ(list[0]->GetText(), L"http://example.com/a");
    EXPECT_EQ(list[0]->GetTag().value_or(""), "URL");
    EXPECT_EQ(list[0]->GetKind(), zefra::String::SCAN);
    for (std::size_t i = 1; i < list.size(); ++i)
        EXPECT_GE(list[i - 1]->score, list[i]->score);
    // The address index is in address order.
    std::vector<zefra::Address> starts;
    for (auto it = strings->begin(); !it.AtEnd(); ++it)
        starts.push_back(it.GetAddress());
    EXPECT_TRUE(std::is_sorted(starts.begin(), starts.end()));
    EXPECT_EQ(starts.front(), 16u);
    EXPECT_EQ(strings->GetTotalSize(), 8u + 28u + 20u + 4u);

    auto longer = Analyse(Buffer(bytes), {{"str_minsize", std::int64_t{10}}});
    EXPECT_EQ(longer->GetAnnotation<zefra::Strings>()->GetStrings().size(), 2u);
    auto off = Analyse(Buffer(bytes), {{"str_disable", true}});
    EXPECT_FALSE(off->HasAnnotation(zefra::Strings::tag));
    // A nonsense minimum is reported and the default used.
    auto bad = Analyse(Buffer(bytes), {{"str_minsize", std::int64_t{0}}});
    EXPECT_EQ(bad->GetAnnotation<zefra::Strings>()->GetStrings().size(), 4u);
    const auto log = bad->GetLog();
    EXPECT_TRUE(std::any_of(log.begin(), log.end(), [](const auto& e) { return e.code == 4; }));
}

TEST(StringsComponent, ListOrderHoldsWhereAddressesFallAsOffsetsRise)
{
    // Words of many scores and both codecs; the second half of the file is
    // mapped below the first, so that the address order is not the offset
    // order, and there are more strings than one worker builds.
    std::mt19937 random(7);
    const std::string alphabet = "etaoinshrdlucmfwyp ETAOIN0123456789.,:/\\_-#@!%";
    std::vector<std::uint8_t> bytes;
    for (int w = 0; w < 40000; ++w) {
        const std::size_t length = 4 + random() % 9;
        const std::size_t letters = w % 3 == 0 ? alphabet.size() : 18; // some words only lower-case letters
        for (std::size_t i = 0; i < length; ++i) {
            bytes.push_back(static_cast<std::uint8_t>(alphabet[random() % letters]));
            if (w % 5 == 0)
                bytes.push_back(0); // UTF-16
        }
        bytes.insert(bytes.end(), 2, 0);
    }
    bytes.resize(bytes.size() + (bytes.size() & 1));
    const std::uint64_t half = bytes.size() / 2;
    auto run = [&](std::int64_t threads) {
        auto analysis = testsupport::AnalysisBuilder(bytes)
                            .Mapping(0, {zefra::Region(0x800000, half, 0, half, 0x800000, true, L"high"),
                                         zefra::Region(0x1000, half, half, half, 0x1000, true, L"low")})
                            .Build();
        analysis->SetOptionInt("num_threads", threads, true);
        auto strings = std::make_shared<zefra::Strings>();
        zefra::ComputeContext context(*analysis, zefra::Strings::tag);
        strings->Compute(context);
        return strings;
    };
    const auto one = run(1), many = run(4);
    const auto& list = many->GetStrings();
    ASSERT_EQ(list.size(), 40000u);
    ASSERT_EQ(list.size(), one->GetStrings().size());
    std::set<int> scores;
    for (std::size_t i = 0; i < list.size(); ++i) {
        const zefra::String& s = *list[i];
        const zefra::String& t = *one->GetStrings()[i];
        ASSERT_TRUE(s.GetStart() == t.GetStart() && s.GetSubKind() == t.GetSubKind() && s.GetText() == t.GetText())
            << i;
        scores.insert(s.score);
        if (i == 0)
            continue;
        // Highest score first, then by address, then codec.
        const zefra::String& p = *list[i - 1];
        ASSERT_TRUE(p.score > s.score ||
                    (p.score == s.score && (p.GetStart() < s.GetStart() ||
                                            (p.GetStart() == s.GetStart() && p.GetSubKind() < s.GetSubKind()))))
            << i;
    }
    EXPECT_GT(scores.size(), 20u);
    // The address index holds every string, in address order.
    std::vector<zefra::Address> starts;
    for (auto it = many->begin(); !it.AtEnd(); ++it)
        starts.push_back(it.GetAddress());
    EXPECT_EQ(starts.size(), list.size());
    EXPECT_TRUE(std::is_sorted(starts.begin(), starts.end()));
    EXPECT_LT(starts.front(), 0x800000u); // the second half's strings first
}

TEST(StringsComponent, TextsComeBackFromTheirNarrowForm)
{
    // One case per width the characters are kept in, and the borders of each.
    const std::wstring cases[] = {
        L"",
        L"plain ascii",
        L"caf\u00e9 \u00ff",               // Latin-1: one byte a character
        L"\u0100 and \uffff",              // two bytes
        L"a\U0001F600b",                   // beyond the BMP: four bytes
        std::wstring(1, static_cast<wchar_t>(-2)) + L"x", // whatever a wchar_t holds
        L"a\xd800b",                        // a lone surrogate: no UTF-8
    };
    for (const auto& text : cases) {
        const zefra::String s(0x40, text.size(), zefra::String::USER, zefra::String::NONE, text);
        EXPECT_EQ(s.GetText(), text);
        EXPECT_EQ(s.GetName(), text);
        EXPECT_EQ(s.GetCharCount(), text.size());
        const zefra::String copy = s;
        EXPECT_EQ(copy.GetText(), text);
        const auto cut = s.GetDisplayText(2, L"..", static_cast<zefra::AsciiCharset>(5));
        EXPECT_EQ(cut, text.size() <= 2 ? text : text.substr(0, 2) + L"..");
        // UTF-8 straight from the kept characters, as from the wide text.
        std::string utf8, expected;
        EXPECT_EQ(zefra::TryConvertToUtf8(s.GetChars(), utf8), zefra::TryConvertToUtf8(text, expected));
        EXPECT_EQ(utf8, expected);
    }
    // Scanned strings: each of the buffers the scan fills gives back the
    // text the scanner decodes, whatever the codec.
    std::vector<std::uint8_t> bytes(8, 0);
    auto add = [&](const std::vector<std::uint8_t>& b) {
        bytes.insert(bytes.end(), b.begin(), b.end());
        bytes.insert(bytes.end(), 8, 0);
    };
    add(Bytes("an ascii string"));
    add(Bytes("gr\xc3\xbc\xc3\x9f\x65 aus M\xc3\xbcnchen"));
    add(Bytes("\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e\xe3\x81\xae\xe3\x83\x86\xe3\x82\xad\xe3\x82\xb9\xe3\x83\x88"));
    for (const wchar_t c : std::wstring(L"wide text \u00e9t\u00e9"))
        bytes.insert(bytes.end(), {static_cast<std::uint8_t>(c), 0});
    bytes.insert(bytes.end(), 8, 0);
    const auto found = zefra::ScanStrings(bytes.data(), bytes.size(), 4, 1);
    auto analysis = Analyse(Buffer(bytes));
    auto strings = analysis->GetAnnotation<zefra::Strings>();
    ASSERT_TRUE(strings);
    ASSERT_EQ(strings->size(), found.size());
    std::size_t i = 0;
    std::set<std::uint8_t> codecs;
    for (auto it = strings->begin(); !it.AtEnd(); ++it, ++i) {
        const auto* s = dynamic_cast<const zefra::String*>(it.Get());
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->GetText(), found[i].text);
        EXPECT_EQ(s->GetChars(), found[i].text);
        EXPECT_EQ(s->GetSize(), found[i].size);
        codecs.insert(s->GetSubKind());
    }
    EXPECT_EQ(codecs.size(), 3u);

    // A copy of a scanned string keeps its characters once the component
    // and the analysis that held them are gone; so do copies of copies.
    std::vector<zefra::String> copies;
    std::vector<std::wstring> texts;
    for (const auto& s : strings->GetStrings()) {
        copies.push_back(*s);
        texts.push_back(s->GetText());
    }
    strings.reset();
    analysis.reset();
    for (std::size_t k = 0; k < copies.size(); ++k) {
        EXPECT_EQ(copies[k].GetText(), texts[k]);
        zefra::String assigned;
        assigned = copies[k];
        EXPECT_EQ(assigned.GetChars(), texts[k]);
        const zefra::String moved = std::move(assigned);
        EXPECT_EQ(moved.GetText(), texts[k]);
        EXPECT_EQ(moved.GetCharCount(), texts[k].size());
    }
}

TEST(StringsComponent, LookupsOverOverlappingStrings)
{
    // Strings sharing starts, nested, overlapping, and one far longer than
    // the others (it is found by another path than the short ones).
    struct Made {
        zefra::Address start;
        std::uint64_t size;
    };
    const Made made[] = {{0x100, 8}, {0x104, 2}, {0x100, 3}, {0x10C, 4}, {0x80, 0x20000}, {0x110, 1},
                         {0x104, 12}, {0x200, 4}, {0x90, 0x10}, {0x100, 8}};
    std::vector<zefra::String> list;
    for (std::size_t k = 0; k < std::size(made); ++k)
        list.emplace_back(made[k].start, made[k].size, zefra::String::USER, zefra::String::ASCII,
                          L"s" + std::to_wstring(k));
    auto analysis = Analyse(Buffer(std::vector<std::uint8_t>(16, 0)));
    const auto strings = zefra::Strings::FromList(std::move(list));

    // Address order; strings starting together stay in list order.
    std::vector<const zefra::String*> order;
    for (auto it = strings->begin(); !it.AtEnd(); ++it)
        order.push_back(dynamic_cast<const zefra::String*>(it.Get()));
    std::vector<std::wstring> names;
    for (const auto* s : order)
        names.push_back(s->GetText());
    EXPECT_EQ(names, (std::vector<std::wstring>{L"s4", L"s8", L"s0", L"s2", L"s9", L"s1", L"s6", L"s3", L"s5",
                                                L"s7"}));

    auto at = [](const zefra::Annotation::iterator& it) -> const zefra::Note* { return it.AtEnd() ? nullptr : it.Get(); };
    for (zefra::Address a = 0x70; a < 0x20100; a += (a < 0x220 ? 1 : 0x1000)) {
        const zefra::String *holding = nullptr, *firstHolding = nullptr, *after = nullptr, *startingAt = nullptr;
        std::size_t firstHoldingAt = order.size(), afterAt = order.size();
        for (std::size_t k = 0; k < order.size(); ++k) {
            const auto* s = order[k];
            if (s->Contains(a)) {
                holding = s;
                if (!firstHolding)
                    firstHolding = s, firstHoldingAt = k;
            }
            if (!after && s->GetStart() > a)
                after = s, afterAt = k;
            if (!startingAt && s->GetStart() == a)
                startingAt = s;
        }
        const std::size_t nextAt = firstHolding ? firstHoldingAt : afterAt;
        const zefra::String* previous = startingAt ? startingAt : nextAt == 0 ? nullptr : order[nextAt - 1];
        SCOPED_TRACE(a);
        EXPECT_EQ(at(strings->find(a)), holding);
        EXPECT_EQ(at(strings->find_or_next(a)), firstHolding ? firstHolding : after);
        EXPECT_EQ(at(strings->find_or_previous(a)), previous);
        const auto contained = strings->FindContaining(a);
        EXPECT_EQ(contained == strings->GetIndex().end() ? nullptr : contained->second, holding);
        const auto found = strings->GetIndex().find(a);
        EXPECT_EQ(found == strings->GetIndex().end() ? nullptr : found->second, startingAt);
    }
}

TEST(StringDanger, TextsOfTellingStrings)
{
    const std::pair<const wchar_t*, const wchar_t*> cases[] = {
        {L"Software\\Microsoft\\Windows\\CurrentVersion\\Run", L"autostart registry key"},
        {L"CreateRemoteThread", L"process injection API"},
        {L"isdebuggerpresent", L"anti-debugging API"},
        {L"cmd.exe /c del %s", L"shell command"},
        {L"vssadmin.exe Delete Shadows /All /Quiet", L"backup deletion command"},
        {L"http://abcdefghijklmnop.onion/pay", L"Tor hidden service"},
        {L"/etc/ld.so.preload", L"library preload hijack"},
        {L"The file could not be opened", L""},
        {L"CreateThread", L""},
        {L"Run", L""},
    };
    for (const auto& [text, danger] : cases)
        EXPECT_EQ(zefra::StringDanger(text), danger) << zefra::ConvertToUtf8(text);

    // A sign at the very end of the longest text looked at, and past it.
    const std::wstring longest = std::wstring(1024 - 18, L'a') + L"IsDebuggerPresent!";
    EXPECT_EQ(zefra::StringDanger(longest), L"anti-debugging API");
    EXPECT_EQ(zefra::StringDanger(longest + L"!"), L"");
}

TEST(StringsComponent, KindsAndDangerOnAnExecutable)
{
    // Import and section names lie in the PE's parsed structures; code and
    // data of the sections do not.
    auto analysis = Analyse(std::make_shared<zefra::CFile>(fs::path(buildpaths::FixtureDir()) / "sample-x86_64.exe"));
    auto strings = analysis->GetAnnotation<zefra::Strings>();
    ASSERT_TRUE(strings);
    auto kindOf = [&](const std::wstring& text) {
        for (const auto& s : strings->GetStrings())
            if (s->GetText() == text)
                return static_cast<int>(s->GetKind());
        return -1;
    };
    EXPECT_EQ(kindOf(L"GetTickCount"), zefra::String::METADATA);
    EXPECT_EQ(kindOf(L"KERNEL32.dll"), zefra::String::METADATA);
    EXPECT_EQ(kindOf(L".rdata"), zefra::String::METADATA);
    EXPECT_EQ(kindOf(L"!This program cannot be run in DOS mode.\r\r\n$"), zefra::String::METADATA); // the stub
    EXPECT_EQ(kindOf(L"ATUWVSH"), zefra::String::SCAN); // code bytes in .text

    std::vector<std::uint8_t> bytes(16, 0);
    const auto run = Bytes("Software\\Microsoft\\Windows\\CurrentVersion\\Run");
    bytes.insert(bytes.end(), run.begin(), run.end());
    bytes.insert(bytes.end(), 4, 0);
    auto raw = Analyse(Buffer(bytes));
    const auto& list = raw->GetAnnotation<zefra::Strings>()->GetStrings();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]->GetDanger(), L"autostart registry key");
    EXPECT_EQ(list[0]->GetKind(), zefra::String::SCAN);
}

// ---- archives ----------------------------------------------------------------------------

std::string Text(const std::shared_ptr<zefra::File>& file)
{
    return file ? file->ReadCopy(0, file->GetSize()) : std::string();
}

std::string Hello()
{
    std::string s;
    for (int i = 0; i < 10; ++i)
        s += "Hello from inside the archive.\n";
    return s;
}

TEST(Archives, ListAndUnpack)
{
    struct Case {
        const char* file;
        const char* format;
        std::vector<std::pair<std::wstring, std::uint64_t>> entries;
    };
    const Case cases[] = {
        {"plain.zip", "zip", {{L"hello.txt", 310}, {L"dir/binary.bin", 1024}}},
        {"plain.tar", "tar", {{L"docs/hello.txt", 310}, {L"binary.bin", 1024}}},
        {"plain.tar.gz", "tar.gz", {{L"docs/hello.txt", 310}, {L"binary.bin", 1024}}},
        {"hello.txt.gz", "gzip", {{L"hello.txt", 0}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        auto vfs = zefra::ArchiveFileSystem::Open(Fixture(c.file));
        ASSERT_TRUE(vfs);
        EXPECT_EQ(vfs->GetFormatName(), c.format);
        EXPECT_TRUE(vfs->IsListingComplete()) << vfs->GetListingError();
        const auto files = vfs->GetFiles();
        ASSERT_EQ(files.size(), c.entries.size());
        for (std::size_t i = 0; i < files.size(); ++i) {
            EXPECT_EQ(files[i].GetPath(), c.entries[i].first);
            EXPECT_EQ(files[i].GetSize(), c.entries[i].second);
        }
        const auto first = vfs->Open(files[0], L"");
        ASSERT_EQ(first.status, zefra::FileUnpackingResult::SUCCESS) << first.message;
        EXPECT_EQ(Text(first.file), Hello());
        if (files.size() > 1) {
            const auto second = vfs->Open(files[1], L"");
            ASSERT_EQ(second.status, zefra::FileUnpackingResult::SUCCESS) << second.message;
            ASSERT_EQ(second.file->GetSize(), 1024u);
            EXPECT_EQ(second.file->Read(0, 1024)[300], 300 % 256);
        }
    }
    EXPECT_EQ(zefra::ArchiveFileSystem::Open(Fixture("plain.zip"))->GetFiles()[0].date, "2020-01-02 03:04:06");
}

// An entry is marked compressed when its bytes are: a deflated zip member and
// every member of a compressed tar, not a stored zip member nor a plain tar's.
TEST(Archives, CompressedEntriesAreMarked)
{
    struct Case {
        const char* file;
        std::vector<bool> compressed;
    };
    const Case cases[] = {
        {"plain.zip", {true, false}},
        {"plain.tar", {false, false}},
        {"plain.tar.gz", {true, true}},
        {"hello.txt.gz", {true}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const auto files = zefra::ArchiveFileSystem::Open(Fixture(c.file))->GetFiles();
        ASSERT_EQ(files.size(), c.compressed.size());
        for (std::size_t i = 0; i < files.size(); ++i)
            EXPECT_EQ(files[i].compression != 0, c.compressed[i]) << i;
    }
}

// Links of a tar show as links with their target; opening one opens what
// it leads to inside the archive (a symbolic link from its own folder, a
// hard link from the root), and never what lies outside.
TEST(Archives, LinksShowTheirTargets)
{
    auto vfs = zefra::ArchiveFileSystem::Open(Fixture("links.tar"));
    ASSERT_TRUE(vfs);
    std::map<std::wstring, zefra::VirtualFile> byPath;
    for (const auto& f : vfs->GetFiles())
        byPath.emplace(f.GetPath(), f);
    const struct {
        const wchar_t* path;
        const wchar_t* link;
        bool hard;
        const wchar_t* leadsTo; // empty: out of the archive
        const char* opens;      // the content, or a word of the failure
    } cases[] = {
        {L"docs/hello.txt", L"", false, L"", nullptr},
        {L"docs/same.txt", L"hello.txt", false, L"docs/hello.txt", ""},
        {L"up/again.txt", L"../docs/same.txt", false, L"docs/same.txt", ""},
        {L"copy.txt", L"docs/hello.txt", true, L"docs/hello.txt", ""},
        {L"docs/passwd", L"../../etc/passwd", false, L"", "outside"},
        {L"shadow", L"/etc/shadow", false, L"", "outside"},
        {L"escape.txt", L"../outside.txt", true, L"", "outside"},
        {L"loop.txt", L"loop.txt", false, L"loop.txt", "links in a row"},
        {L"missing.txt", L"docs/nothere.txt", false, L"docs/nothere.txt", "not a file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(zefra::ConvertToUtf8(c.path));
        auto it = byPath.find(c.path);
        ASSERT_NE(it, byPath.end());
        const zefra::VirtualFile& f = it->second;
        EXPECT_EQ(f.link, c.link);
        EXPECT_EQ(f.hardLink, c.hard);
        EXPECT_EQ(f.GetLinkedPath(), c.leadsTo);
        if (!c.opens)
            continue;
        EXPECT_NE(f.attributes.find(zefra::ConvertToUtf8(c.link)), std::string::npos) << f.attributes;
        const auto opened = vfs->Open(f, L"");
        if (*c.opens == '\0') {
            ASSERT_EQ(opened.status, zefra::FileUnpackingResult::SUCCESS) << opened.message;
            EXPECT_EQ(Text(opened.file), Hello());
        } else {
            EXPECT_EQ(opened.status, zefra::FileUnpackingResult::FAILURE);
            EXPECT_FALSE(opened.file);
            EXPECT_NE(opened.message.find(c.opens), std::string::npos) << opened.message;
        }
    }
    // The links that leave the archive are anomalies, one each.
    auto analysis = Analyse(Fixture("links.tar"));
    std::size_t outside = 0;
    for (const auto& record : analysis->GetAnnotation<zefra::Anomalies>()->GetRecords())
        outside += record->name == L"LinkOutsideArchive";
    EXPECT_EQ(outside, 3u);
}

TEST(Archives, ContainerPathsResolve)
{
    const struct {
        const wchar_t* folder;
        const wchar_t* path;
        const wchar_t* resolved;
    } cases[] = {
        {L"", L"a/b", L"a/b"},           {L"x", L"a/b", L"x/a/b"},     {L"x/y", L"../c", L"x/c"},
        {L"x", L"./a//b/", L"x/a/b"},    {L"x", L"..", L"."},          {L"x", L"../..", L""},
        {L"", L"/etc/passwd", L""},      {L"x", L"C:\\Windows", L""},  {L"x\\y", L"..\\z", L"x/z"},
        {L"", L"a/../../b", L""},        {L"/abs", L"a", L""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(zefra::VirtualFile::ResolvePath(c.folder, c.path), c.resolved)
            << zefra::ConvertToUtf8(c.folder) << " + " << zefra::ConvertToUtf8(c.path);
}

TEST(Archives, Passwords)
{
    auto vfs = zefra::ArchiveFileSystem::Open(Fixture("encrypted.zip"));
    ASSERT_TRUE(vfs);
    ASSERT_EQ(vfs->GetFiles().size(), 1u);
    EXPECT_TRUE(vfs->HasEncryptedEntries());
    const auto entry = vfs->GetFiles()[0];
    EXPECT_EQ(vfs->Open(entry, L"").status, zefra::FileUnpackingResult::PASSWORD_NEEDED);
    const auto wrong = vfs->Open(entry, L"not it");
    EXPECT_EQ(wrong.status, zefra::FileUnpackingResult::PASSWORD_NEEDED);
    EXPECT_FALSE(wrong.message.empty());
    EXPECT_FALSE(wrong.file);
    const auto right = vfs->Open(entry, L"secret");
    ASSERT_EQ(right.status, zefra::FileUnpackingResult::SUCCESS) << right.message;
    EXPECT_EQ(Text(right.file), Hello());
}

// While a cache guard of the file type lives, an entry unpacks once: later
// opens, on any thread, hand out the same file; the wrong password of an
// encrypted entry is never cached. Without a guard every open unpacks anew.
TEST(Archives, CacheGuardKeepsUnpackedFilesWhileItLives)
{
    for (const char* name : {"plain.zip", "encrypted.zip"}) {
        SCOPED_TRACE(name);
        auto analysis = Analyse(Fixture(name));
        const std::shared_ptr<const zefra::FileType> type = analysis->GetOrCreate<zefra::FileType>();
        ASSERT_FALSE(type->GetVirtualFileSystem().empty());
        const zefra::VirtualFile entry = type->GetVirtualFileSystem().back();
        const std::wstring password = std::string(name) == "encrypted.zip" ? L"secret" : L"";
        const auto first = type->Open(entry, password).file;
        ASSERT_TRUE(first);
        EXPECT_NE(type->Open(entry, password).file, first) << "no guard, no cache";
        {
            zefra::VirtualFileCacheGuard guard(type);
            if (!password.empty()) {
                EXPECT_EQ(type->Open(entry, L"wrong").status, zefra::FileUnpackingResult::PASSWORD_NEEDED);
            }
            const auto kept = type->Open(entry, password).file;
            ASSERT_TRUE(kept);
            EXPECT_NE(kept, first);
            EXPECT_EQ(Text(kept), Text(first));
            std::vector<std::shared_ptr<zefra::File>> seen(4);
            std::vector<std::thread> threads;
            for (auto& slot : seen)
                threads.emplace_back([&slot, &type, &entry] { slot = type->Open(entry, L"").file; });
            for (auto& thread : threads)
                thread.join();
            for (const auto& file : seen)
                EXPECT_EQ(file, kept);
            {
                zefra::VirtualFileCacheGuard nested(type);
            }
            EXPECT_EQ(type->Open(entry, L"").file, kept) << "the outer guard still lives";
        }
        EXPECT_NE(type->Open(entry, password).file, first);
        if (!password.empty()) {
            EXPECT_EQ(type->Open(entry, L"").status, zefra::FileUnpackingResult::PASSWORD_NEEDED)
                << "the cache went with the last guard";
        }
    }
}

TEST(Archives, HostileArchivesAreBounded)
{
    // Truncated: what can be listed is listed, the rest is an error, never a crash.
    auto truncated = zefra::ArchiveFileSystem::Open(Fixture("truncated.zip"));
    ASSERT_TRUE(truncated);
    for (const auto& f : truncated->GetFiles())
        (void)truncated->Open(f, L""); // may fail; must not crash
    EXPECT_FALSE(truncated->IsListingComplete() && truncated->GetFiles().size() == 2);

    // A compression bomb: the entries declare 256 MiB; unpacking stops at the limit.
    auto bomb = zefra::ArchiveFileSystem::Open(Fixture("bomb.zip"));
    ASSERT_TRUE(bomb);
    EXPECT_EQ(bomb->GetDeclaredSize(), 256u << 20);
    const auto capped = bomb->Open(bomb->GetFiles()[0], L"", 1u << 20);
    EXPECT_EQ(capped.status, zefra::FileUnpackingResult::FAILURE);
    EXPECT_NE(capped.message.find("compression bomb"), std::string::npos) << capped.message;
    EXPECT_FALSE(capped.file);

    // Bytes that are no archive, and a missing entry.
    EXPECT_FALSE(zefra::ArchiveFileSystem::Open(Buffer(Bytes("just some text, not an archive at all"))));
    auto vfs = zefra::ArchiveFileSystem::Open(Fixture("plain.zip"));
    EXPECT_EQ(vfs->Open(zefra::VirtualFile(L"nothere.txt", 1), L"").status, zefra::FileUnpackingResult::FAILURE);
}

// Opening an entry of an uncompressed tar or a zip starts at the entry's
// own header: the work of an open does not grow with the entries before it.
TEST(Archives, OpeningAnEntryReadsOnlyItsOwnHeader)
{
    constexpr std::size_t kEntries = 10000; // as the fixture script writes them by default
    for (const char* name : {"many.zip", "many.tar"}) {
        SCOPED_TRACE(name);
        auto vfs = zefra::ArchiveFileSystem::Open(Fixture(name));
        ASSERT_TRUE(vfs);
        const auto files = vfs->GetFiles();
        ASSERT_EQ(files.size(), kEntries);
        for (std::size_t index : {std::size_t{0}, kEntries / 2, kEntries - 1}) {
            char expected[32];
            std::snprintf(expected, sizeof expected, "entry %06zu\n", index);
            const std::uint64_t before = zefra::ArchiveFileSystem::HeadersRead();
            const auto opened = vfs->Open(files[index], L"");
            const std::uint64_t headers = zefra::ArchiveFileSystem::HeadersRead() - before;
            ASSERT_EQ(opened.status, zefra::FileUnpackingResult::SUCCESS) << index << ": " << opened.message;
            EXPECT_EQ(Text(opened.file), expected) << index;
            EXPECT_LE(headers, 2u) << "entry " << index << " of " << kEntries;
        }
        // A name the listing does not have is still looked for, and not found.
        EXPECT_EQ(vfs->Open(zefra::VirtualFile(L"d009/e999999.txt", 1), L"").status,
                  zefra::FileUnpackingResult::FAILURE);
    }
}

TEST(Archives, FileTypeOffersTheFileSystem)
{
    auto analysis = Analyse(Fixture("plain.zip"));
    auto type = analysis->GetAnnotation<zefra::FileType>();
    ASSERT_TRUE(type);
    EXPECT_EQ(type->GetFiletypeName(), "zip");
    EXPECT_EQ(type->GetCategory(), zefra::CATEGORY_ARCHIVE);
    ASSERT_EQ(type->GetVirtualFileSystem().size(), 2u);
    const auto result = type->Open(type->GetVirtualFileSystem()[0], L"");
    ASSERT_EQ(result.status, 0) << result.message;
    EXPECT_EQ(Text(result.file), Hello());
}

TEST(Archives, ExecutablesAreNotSearchedForArchives)
{
    // A damaged executable followed by a zip: the archive library would walk
    // the whole file looking for a self-extractor; the file stays a file of
    // no known type and the zip is carved out of it instead.
    const auto zip = ReadAll(ArchiveDir() / "plain.zip");
    for (const std::string& head : {std::string("MZ"), std::string("\x7F" "ELF")}) {
        std::vector<std::uint8_t> bytes = Bytes(head);
        bytes.resize(4096, 0);
        const std::size_t zipAt = bytes.size();
        bytes.insert(bytes.end(), zip.begin(), zip.end());
        EXPECT_FALSE(zefra::ArchiveFileSystem::Open(Buffer(bytes))) << head;
        auto analysis = Analyse(Buffer(bytes));
        auto type = analysis->GetAnnotation<zefra::FileType>();
        ASSERT_TRUE(type);
        EXPECT_NE(type->GetCategory(), zefra::CATEGORY_ARCHIVE) << head;
        EXPECT_TRUE(type->GetVirtualFileSystem().empty()) << head;
        auto subFiles = analysis->GetAnnotation<zefra::SubFiles>();
        ASSERT_TRUE(subFiles);
        const zefra::SubFile* carved = subFiles->FindAt(zipAt);
        ASSERT_TRUE(carved) << head;
        ASSERT_TRUE(carved->GetFileType());
        EXPECT_EQ(carved->GetFileType()->GetFiletypeName(), "zip");
    }
}

// The archive library is loaded the first time a file that is not an
// executable is looked at as an archive: a whole analysis of a program
// leaves it out of the process, and a zip brings it in. Checked in a
// process of its own, which no earlier test loaded it into.
TEST(Archives, LibraryLoadedOnlyWhenAFileIsLookedAtAsAnArchive)
{
    const fs::path program = "/usr/bin/true";
    if (!fs::exists(program))
        GTEST_SKIP() << "no " << program;
    const fs::path zip = ArchiveDir() / "plain.zip";
    testsupport::ExpectLoadedOnlyBy(
        zefra::kLibArchiveLibrary,
        [&]() -> std::string {
            auto analysis = Analyse(std::make_shared<zefra::CFile>(program));
            if (!analysis->GetAnnotation<zefra::FileType>() || !analysis->HasAnnotation(zefra::SubFiles::tag))
                return "the program was not analysed";
            return {};
        },
        [&]() -> std::string {
            auto type = Analyse(std::make_shared<zefra::CFile>(zip))->GetAnnotation<zefra::FileType>();
            if (!type || type->GetFiletypeName() != "zip" || type->GetVirtualFileSystem().size() != 2)
                return "the zip was not read";
            return {};
        });
}

// ---- carving ------------------------------------------------------------------------------

std::vector<std::uint8_t> TinyPng()
{
    std::vector<std::uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    auto chunk = [&](const char* type, std::vector<std::uint8_t> data) {
        const std::uint32_t n = static_cast<std::uint32_t>(data.size());
        png.insert(png.end(), {std::uint8_t(n >> 24), std::uint8_t(n >> 16), std::uint8_t(n >> 8), std::uint8_t(n)});
        png.insert(png.end(), type, type + 4);
        png.insert(png.end(), data.begin(), data.end());
        png.insert(png.end(), 4, 0); // CRC (not checked by the carver)
    };
    chunk("IHDR", {0, 0, 0, 1, 0, 0, 0, 1, 8, 0, 0, 0, 0});
    chunk("IDAT", {0x78, 0x9C, 0x63, 0, 0, 0, 1, 0, 1});
    chunk("IEND", {});
    return png;
}

TEST(Carving, FindsEmbeddedFilesWithTheirSizes)
{
    const auto png = TinyPng();
    const auto zip = ReadAll(ArchiveDir() / "plain.zip");
    const auto elf = ReadAll("/bin/true");
    ASSERT_GT(elf.size(), 1000u);
    std::vector<std::uint8_t> bytes(100, 0x41);
    const std::size_t pngAt = bytes.size();
    bytes.insert(bytes.end(), png.begin(), png.end());
    bytes.insert(bytes.end(), 33, 0);
    const std::size_t zipAt = bytes.size();
    bytes.insert(bytes.end(), zip.begin(), zip.end());
    bytes.insert(bytes.end(), 7, 0xCC);
    const std::size_t elfAt = bytes.size();
    bytes.insert(bytes.end(), elf.begin(), elf.end());
    // A broken PNG (no IEND) and a lone zip header are not carved.
    bytes.insert(bytes.end(), png.begin(), png.end() - 12);
    bytes.insert(bytes.end(), {'P', 'K', 3, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});

    auto file = Buffer(bytes);
    bool truncated = true;
    const auto carved = zefra::CarveFiles(*file, truncated);
    EXPECT_FALSE(truncated);
    ASSERT_EQ(carved.size(), 3u);
    EXPECT_EQ(carved[0].kind, "png");
    EXPECT_EQ(carved[0].offset, pngAt);
    EXPECT_EQ(carved[0].size, png.size());
    EXPECT_EQ(carved[1].kind, "zip");
    EXPECT_EQ(carved[1].offset, zipAt);
    EXPECT_EQ(carved[1].size, zip.size());
    EXPECT_EQ(carved[2].kind, "elf");
    EXPECT_EQ(carved[2].offset, elfAt);
    EXPECT_EQ(carved[2].size, elf.size());

    // As a component: each with its bytes and its own file type.
    auto analysis = Analyse(file);
    auto subFiles = analysis->GetAnnotation<zefra::SubFiles>();
    ASSERT_TRUE(subFiles);
    ASSERT_EQ(subFiles->size(), 3u);
    const zefra::SubFile* zipFile = subFiles->FindAt(zipAt);
    ASSERT_TRUE(zipFile);
    EXPECT_EQ(zipFile->GetFile()->GetSize(), zip.size());
    ASSERT_TRUE(zipFile->GetFileType());
    EXPECT_EQ(zipFile->GetFileType()->GetFiletypeName(), "zip");
    EXPECT_EQ(zipFile->GetFileType()->GetVirtualFileSystem().size(), 2u);
    const zefra::SubFile* elfFile = subFiles->FindAt(elfAt);
    ASSERT_TRUE(elfFile && elfFile->GetFileType());
    EXPECT_EQ(elfFile->GetFileType()->GetCategory(), zefra::CATEGORY_PROGRAM);

    auto off = Analyse(Buffer(bytes), {{"subf_disable", true}});
    EXPECT_FALSE(off->HasAnnotation(zefra::SubFiles::tag));
}

// Headers are looked for many places at a time: a file is found wherever it
// starts, across the boundaries of those groups of places and in the last
// bytes, looked at one by one, among bytes that start headers of other kinds.
TEST(Carving, FindsAFileAtEveryPlaceAmongFalseStarts)
{
    const std::vector<std::uint8_t> gif = {'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0, 0, 0, 0, 0x3B};
    const std::vector<std::uint8_t> filler = {'M', 'Z', 'P', 'K', 0x7F, 'E', 0xFF, 0xD8, 'B', 'M', 'G', 0x89, '7'};
    for (const auto& [kind, blob] : {std::pair{"png", TinyPng()}, std::pair{"gif", gif}}) {
        for (std::size_t lead = 1; lead <= 48; ++lead) {
            for (std::size_t trail = 2; trail <= 48; ++trail) {
                std::vector<std::uint8_t> bytes;
                for (std::size_t i = 0; i < lead; ++i)
                    bytes.push_back(filler[i % filler.size()]);
                bytes.insert(bytes.end(), blob.begin(), blob.end());
                for (std::size_t i = 0; i < trail; ++i)
                    bytes.push_back(filler[(i + 5) % filler.size()]);
                bool truncated = true;
                const auto carved = zefra::CarveFiles(*Buffer(bytes), truncated);
                ASSERT_EQ(carved.size(), 1u) << kind << " after " << lead << " bytes, before " << trail;
                EXPECT_EQ(carved[0].kind, kind);
                EXPECT_EQ(carved[0].offset, lead) << kind << " before " << trail;
                EXPECT_EQ(carved[0].size, blob.size());
                EXPECT_FALSE(truncated);
            }
        }
    }
}

// The icon and bitmap resources of the MinGW samples, placed where pefile
// finds their data; each is a bitmap without its file header ("DIB"), the
// icon's stored height counting its mask.
TEST(Carving, IconAndBitmapResourcesOfPeFiles)
{
    for (const char* name : {"sample-x86_64.exe", "sample-i686.exe"}) {
        SCOPED_TRACE(name);
        const fs::path path = fs::path(buildpaths::FixtureDir()) / name;
        if (!fs::exists(path))
            GTEST_SKIP() << "the MinGW fixtures were not built";
        const std::string script =
            "import pefile,sys\n"
            "pe=pefile.PE(sys.argv[1])\n"
            "for t in pe.DIRECTORY_ENTRY_RESOURCE.entries:\n"
            "    for n in t.directory.entries:\n"
            "        for l in n.directory.entries:\n"
            "            d=l.data.struct\n"
            "            print(t.id, pe.get_offset_from_rva(d.OffsetToData), d.Size)\n";
        std::vector<zefra::CarvedFile> expected;
        std::istringstream lines(
            RunCommand("/usr/bin/python3 -c \"" + script + "\" '" + path.string() + "' 2>/dev/null"));
        for (unsigned type = 0, offset = 0, size = 0; lines >> type >> offset >> size;)
            if (type == 2 || type == 3)
                expected.push_back({offset, size, type == 3 ? "icon" : "bitmap"});
        ASSERT_EQ(expected.size(), 2u);

        auto file = std::make_shared<zefra::CFile>(path);
        auto analysis = Analyse(file);
        const auto type = analysis->GetAnnotation<zefra::FileType>();
        const auto carved = zefra::CarvePeResources(*file, *zefra::PeHeadersFor(type.get(), *file));
        ASSERT_EQ(carved.size(), expected.size());
        for (std::size_t i = 0; i < carved.size(); ++i) {
            EXPECT_EQ(carved[i].offset, expected[i].offset);
            EXPECT_EQ(carved[i].size, expected[i].size);
            EXPECT_EQ(carved[i].kind, expected[i].kind);
        }

        auto subFiles = analysis->GetAnnotation<zefra::SubFiles>();
        ASSERT_TRUE(subFiles);
        for (const auto& resource : expected) {
            const zefra::SubFile* sub = subFiles->FindAt(analysis->GetMapping()->Off2Ea(resource.offset));
            ASSERT_TRUE(sub && sub->GetFileType());
            EXPECT_EQ(sub->GetSize(), resource.size);
            EXPECT_EQ(sub->GetFileType()->GetFiletypeName(), "DIB");
            const auto layout = sub->GetFileType()->GetLayout();
            ASSERT_TRUE(layout);
            EXPECT_EQ(layout->Has("biAndMask"), resource.kind == "icon");
            EXPECT_EQ(std::get<std::uint32_t>((*layout)["BitmapInfoHeader"]["biHeight"].Read(0)),
                      resource.kind == "icon" ? 64u : 8u);
        }
    }
}

// A resource directory that lists itself and counts more entries than the
// file holds: the walk ends, with the resources it could read and nothing
// outside the file.
TEST(Carving, HostileResourceDirectoriesAreBounded)
{
    const fs::path path = fs::path(buildpaths::FixtureDir()) / "sample-x86_64.exe";
    if (!fs::exists(path))
        GTEST_SKIP() << "the MinGW fixtures were not built";
    auto bytes = ReadAll(path);
    auto file = Buffer(bytes);
    const auto pe = zefra::ReadPe(*file, 0, zefra::PeLite::kAllSections);
    const std::uint64_t root = pe.Rva2Off(pe.directories[2].first);
    ASSERT_LT(root + 24, bytes.size());
    // The first type entry leads back to the root directory; 0xFFFF more
    // entries are claimed than the file has.
    const std::uint32_t loop = 0x80000000u;
    std::memcpy(&bytes[root + 16 + 4], &loop, 4);
    bytes[root + 14] = 0xFF;
    bytes[root + 15] = 0xFF;
    bytes[root + 16] = 3;
    auto hostile = Buffer(bytes);
    const auto carved = zefra::CarvePeResources(*hostile, zefra::ReadPe(*hostile, 0, zefra::PeLite::kAllSections));
    EXPECT_LE(carved.size(), zefra::CarvePeResources(*file, pe).size());
    for (const auto& resource : carved)
        EXPECT_LE(resource.offset + resource.size, bytes.size());
}

// ---- anomalies ----------------------------------------------------------------------------

std::vector<std::wstring> AnomalyNames(const std::shared_ptr<zefra::Analysis>& analysis)
{
    std::vector<std::wstring> names;
    auto anomalies = analysis->GetAnnotation<zefra::Anomalies>();
    if (anomalies)
        for (const auto& record : anomalies->GetRecords())
            names.push_back(record->name);
    return names;
}

bool Has(const std::vector<std::wstring>& names, const wchar_t* name)
{
    return std::find(names.begin(), names.end(), name) != names.end();
}

// A PE32 image of one section: writable and executable, entry point in no
// section, its data running past the end of the file.
std::vector<std::uint8_t> OddPe()
{
    std::vector<std::uint8_t> pe(0x200, 0);
    auto put16 = [&](std::size_t at, std::uint16_t v) { pe[at] = v & 0xFF, pe[at + 1] = v >> 8; };
    auto put32 = [&](std::size_t at, std::uint32_t v) {
        for (int i = 0; i < 4; ++i)
            pe[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
    };
    pe[0] = 'M', pe[1] = 'Z';
    put32(0x3C, 0x80);
    put32(0x80, 0x4550);
    put16(0x84, 0x14C);   // i386
    put16(0x86, 1);       // one section
    put16(0x94, 0xE0);    // optional header size
    put16(0x96, 0x102);
    const std::size_t opt = 0x98;
    put16(opt, 0x10B);
    put32(opt + 16, 0x9000); // entry point
    put32(opt + 28, 0x400000);
    put32(opt + 32, 0x1000);
    put32(opt + 36, 0x200);
    put32(opt + 56, 0x2000);
    put32(opt + 60, 0x200);
    put32(opt + 92, 16);
    const std::size_t sec = opt + 0xE0;
    std::memcpy(&pe[sec], ".text\0\0\0", 8);
    put32(sec + 8, 0x1000);
    put32(sec + 12, 0x1000);
    put32(sec + 16, 0x1000); // raw size: past the end
    put32(sec + 20, 0x200);
    put32(sec + 36, 0xE0000020);
    return pe;
}

TEST(AnomalyScanners, PeElfAndArchiveLayouts)
{
    auto pe = Analyse(Buffer(OddPe(), L"odd.exe"));
    const auto peNames = AnomalyNames(pe);
    EXPECT_TRUE(Has(peNames, L"WritableExecutableSection"));
    EXPECT_TRUE(Has(peNames, L"EntryPointOutsideSections"));
    EXPECT_TRUE(Has(peNames, L"SectionBeyondEndOfFile"));
    auto anomalies = pe->GetAnnotation<zefra::Anomalies>();
    for (const auto& record : anomalies->GetRecords()) {
        EXPECT_GE(record->level, 0);
        EXPECT_LE(record->level, 3);
        EXPECT_FALSE(record->description.empty());
        EXPECT_TRUE(record->script.empty()); // native scanners have no Python file
        EXPECT_FALSE(record->locations.empty());
    }
    // Every place of a record is an instance that refers to it.
    const auto& first = anomalies->GetRecords().front();
    const auto* instance = anomalies->GetAnomalyAt(first->locations.front().first);
    ASSERT_TRUE(instance);
    EXPECT_TRUE(std::any_of(anomalies->GetRecords().begin(), anomalies->GetRecords().end(),
                            [&](const auto& r) { return r == instance->GetRecord(); }));

    // A truncated ELF file.
    auto elf = ReadAll("/bin/true");
    elf.resize(elf.size() / 2);
    const auto elfNames = AnomalyNames(Analyse(Buffer(elf, L"true")));
    EXPECT_TRUE(Has(elfNames, L"SectionHeadersBeyondEndOfFile") || Has(elfNames, L"SegmentBeyondEndOfFile"));

    // A sound ELF file has no error-level anomaly.
    auto sound = Analyse(Buffer(ReadAll("/bin/true"), L"true"));
    auto soundAnomalies = sound->GetAnnotation<zefra::Anomalies>();
    ASSERT_TRUE(soundAnomalies);
    for (const auto& record : soundAnomalies->GetRecords())
        EXPECT_LT(record->level, zefra::ANOMALY_ERROR) << zefra::ConvertToUtf8(record->name);

    EXPECT_TRUE(Has(AnomalyNames(Analyse(Fixture("bomb.zip"))), L"CompressionBomb"));
    EXPECT_TRUE(Has(AnomalyNames(Analyse(Fixture("encrypted.zip"))), L"EncryptedEntries"));

    // Sections packed at a file alignment below 512 lie where their headers
    // say, not rounded down onto each other.
    for (const char* name : {"imports-align80-32.exe", "imports-align80-64.exe"}) {
        const auto path = std::filesystem::path(buildpaths::FixtureDir()) / "pe-layouts" / name;
        if (!std::filesystem::exists(path))
            continue;
        EXPECT_FALSE(Has(AnomalyNames(Analyse(std::make_shared<zefra::CFile>(path))), L"OverlappingSections"))
            << name;
    }

    auto off = Analyse(Buffer(OddPe()), {{"anom_disable", true}});
    EXPECT_FALSE(off->HasAnnotation(zefra::Anomalies::tag));
}

TEST(AnomalyScanners, RegisteredScannersReportWithTheirScript)
{
    class Probe : public zefra::AnomalyScanner {
    public:
        std::string GetName() const override { return "test_probe"; }
        std::wstring GetScript() const override { return L"/data/anomalies/probe.py"; }
        void Scan(zefra::AnomalyScanContext& ctx) const override
        {
            if (ctx.GetFile().GetSize() == 77)
                ctx.ReportAtOffsets(zefra::ANOMALY_ODD, L"Probe", L"Test", L"size 77", {{5, 2}, {10, 1}});
        }
    };
    zefra::RegisterAnomalyScanner(std::make_shared<Probe>());
    auto analysis = Analyse(Buffer(std::vector<std::uint8_t>(77, 1)));
    auto anomalies = analysis->GetAnnotation<zefra::Anomalies>();
    ASSERT_TRUE(anomalies);
    ASSERT_EQ(anomalies->GetRecords().size(), 1u);
    const auto& record = anomalies->GetRecords()[0];
    EXPECT_EQ(record->script, L"/data/anomalies/probe.py");
    EXPECT_EQ(record->locations.size(), 2u);
    EXPECT_EQ(anomalies->size(), 2u);
    ASSERT_TRUE(anomalies->GetAnomalyAt(10));
    EXPECT_EQ(anomalies->GetAnomalyAt(10)->GetRecord()->name, L"Probe");
}

} // namespace

} // namespace dataanalyses_test
