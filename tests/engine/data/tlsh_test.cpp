// TLSH counted in slices on threads against the TLSH library itself (through
// zefra::Tlsh, which feeds it the bytes as one stream): the same digest text
// on every input, around the slice borders, the length codes and the
// thresholds under which there is no digest.
#include "engine/data/digest.h"
#include "engine/data/tlsh.h"
#include "tests/support/buildpaths.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

namespace tlsh_test {

namespace {

namespace fs = std::filesystem;

std::string Library(const std::vector<std::uint8_t>& bytes, std::size_t size)
{
    return zefra::ComputeTlsh(bytes.data(), size).getHash(0);
}

std::vector<std::uint8_t> Random(std::size_t size, unsigned seed)
{
    std::mt19937 random(seed);
    std::vector<std::uint8_t> bytes(size);
    for (auto& b : bytes)
        b = static_cast<std::uint8_t>(random());
    return bytes;
}

// Bytes of little variety: runs of a few values with random lengths, so that
// the buckets are uneven and the quartiles far apart.
std::vector<std::uint8_t> Lumpy(std::size_t size, unsigned seed)
{
    std::mt19937 random(seed);
    std::vector<std::uint8_t> bytes(size);
    for (std::size_t i = 0; i < size;) {
        const std::uint8_t value = static_cast<std::uint8_t>(random() % 12 * 21);
        for (std::size_t run = 1 + random() % 9; run > 0 && i < size; --run)
            bytes[i++] = value;
    }
    return bytes;
}

std::vector<std::uint8_t> ReadFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(SlicedTlsh, EqualsTheLibraryAroundSliceBorders)
{
    // Slices of a few hundred bytes put many borders in every input; lengths
    // just under, at and over a multiple of the slice, and slices shorter
    // than the four bytes a window reaches back or than the 64 windows the
    // vector kernel takes at once. Both kernels (on a processor without the
    // vector instructions, both are the scalar one).
    const auto random = Random(20000, 1);
    const auto lumpy = Lumpy(20000, 2);
    for (const auto* bytes : {&random, &lumpy}) {
        for (std::size_t slice : {1, 3, 4, 5, 7, 63, 64, 65, 256, 1000, 4096}) {
            for (std::size_t size : {256, 257, 1023, 1024, 1025, 4095, 4096, 4097, 8191, 8192, 8193, 19999}) {
                if (slice < 8 && size > 1025) // thousands of tasks, and nothing new
                    continue;
                const std::string expected = Library(*bytes, size);
                ASSERT_FALSE(expected.empty()) << size;
                for (auto kernel : {zefra::TlshKernel::Best, zefra::TlshKernel::Scalar})
                    for (int threads : {1, 3})
                        EXPECT_EQ(zefra::SlicedTlsh(bytes->data(), size, threads, slice, kernel), expected)
                            << "slice " << slice << ", size " << size << ", threads " << threads << ", kernel "
                            << static_cast<int>(kernel);
            }
        }
    }

    // The slice size the program uses, with real threads.
    const auto large = Random(2 * zefra::kTlshSliceSize + 10, 3);
    for (std::size_t size : {zefra::kTlshSliceSize - 1, zefra::kTlshSliceSize, zefra::kTlshSliceSize + 1,
                             zefra::kTlshSliceSize + 4, 2 * zefra::kTlshSliceSize + 10})
        EXPECT_EQ(zefra::SlicedTlsh(large.data(), size, 8), Library(large, size)) << size;
}

TEST(SlicedTlsh, ChecksumCountsTheSlicesNoTaskHasTaken)
{
    // The tasks run one after the other in a set order: the checksum's
    // first, so that it counts every slice as its chain passes it (with the
    // chain cut, the slice across the cut in part), or last, so that it
    // finds every slice taken and only chains; and the chain cut or not.
    const auto bytes = Lumpy(50000, 7);
    for (std::size_t size : {std::size_t{300}, std::size_t{4099}, std::size_t{33333}, std::size_t{50000}}) {
        const std::string expected = Library(bytes, size);
        ASSERT_FALSE(expected.empty()) << size;
        for (auto kernel : {zefra::TlshKernel::Best, zefra::TlshKernel::Scalar}) {
            for (bool split : {false, true}) {
                for (bool checksumFirst : {true, false}) {
                    std::string text;
                    auto tasks = zefra::SlicedTlshTasks(bytes.data(), size, 0, text, 1000, kernel, split);
                    if (!checksumFirst)
                        std::reverse(tasks.begin(), tasks.end());
                    for (auto& task : tasks)
                        task();
                    EXPECT_EQ(text, expected) << "size " << size << ", kernel " << static_cast<int>(kernel)
                                              << ", split " << split << ", checksum first " << checksumFirst;
                }
            }
        }
    }
}

TEST(SlicedTlsh, NoDigestWhereTheLibraryGivesNone)
{
    // Too short, all zeros, and repeated patterns of every period up to
    // some that fill about half of the buckets (many of those, so that
    // some fill exactly half and some one more).
    const auto random = Random(300, 4);
    EXPECT_EQ(zefra::SlicedTlsh(random.data(), 255, 4, 64), "");
    EXPECT_EQ(zefra::SlicedTlsh(random.data(), 0, 4, 64), "");
    EXPECT_EQ(zefra::SlicedTlsh(nullptr, 0, 4, 64), "");
    const std::vector<std::uint8_t> zeros(100000, 0);
    EXPECT_EQ(Library(zeros, zeros.size()), "");
    EXPECT_EQ(zefra::SlicedTlsh(zeros.data(), zeros.size(), 4, 4096), "");

    int empty = 0, given = 0;
    std::mt19937 generator(8);
    for (std::size_t period = 1; period <= 40; ++period) {
        for (int variant = 0; variant < (period < 24 ? 1 : 40); ++variant) {
            std::vector<std::uint8_t> bytes(1000);
            for (std::size_t i = 0; i < period; ++i)
                bytes[i] = static_cast<std::uint8_t>(generator());
            for (std::size_t i = period; i < bytes.size(); ++i)
                bytes[i] = bytes[i - period];
            const std::string expected = Library(bytes, bytes.size());
            (expected.empty() ? empty : given)++;
            EXPECT_EQ(zefra::SlicedTlsh(bytes.data(), bytes.size(), 1, 300), expected) << period << " " << variant;
        }
    }
    // Both sides of the threshold were seen.
    EXPECT_GT(empty, 0);
    EXPECT_GT(given, 0);
}

TEST(SlicedTlsh, LengthCodesEqualTheLibrarysAtEveryStep)
{
    // The length code changes at these lengths (the first two ends of the
    // three logarithmic ranges among them): both sides of each, up to a few
    // megabytes.
    const auto bytes = Random(6 << 20, 5);
    std::vector<std::size_t> lengths = {256, 656, 3199, 3200};
    for (std::size_t step : {292u, 438u, 657u, 855u, 1111u, 3172u, 3476u, 3824u, 4206u, 190336u, 278671u, 1058253u,
                             5348906u})
        for (std::size_t length : {step - 1, step})
            lengths.push_back(length);
    for (std::size_t length : lengths)
        EXPECT_EQ(zefra::SlicedTlsh(bytes.data(), length, 4, 1 << 16), Library(bytes, length)) << length;
}

TEST(SlicedTlsh, LengthCodeStepsFollowTheFormula)
{
    // Past a few megabytes a digest is too slow to compare with the
    // library's at every step: there the length code is checked against
    // the algorithm's formula (in single precision), on both sides of each
    // step up to 4 GiB.
    const auto formula = [](std::uint32_t length) {
        const float ln = std::log(static_cast<float>(length));
        const double c = length <= 656    ? ln / 0.4054651
                         : length <= 3199 ? ln / 0.26236426 - 8.72777
                                          : ln / 0.095310180 - 62.5472;
        return static_cast<int>(std::floor(c));
    };
    for (std::uint64_t length = 256; length <= zefra::kTlshMaxLength;) {
        const int code = formula(static_cast<std::uint32_t>(length));
        // The last length of this code, by bisection.
        std::uint64_t low = length, high = zefra::kTlshMaxLength + 1;
        while (high - low > 1) {
            const std::uint64_t mid = (low + high) / 2;
            (formula(static_cast<std::uint32_t>(mid)) > code ? high : low) = mid;
        }
        EXPECT_EQ(zefra::TlshLengthCode(static_cast<std::uint32_t>(length)), code) << length;
        EXPECT_EQ(zefra::TlshLengthCode(static_cast<std::uint32_t>(low)), code) << low;
        length = high;
    }
    EXPECT_EQ(zefra::TlshLengthCode(256), 13);
    EXPECT_EQ(zefra::TlshLengthCode(zefra::kTlshMaxLength), 170);
}

TEST(SlicedTlsh, EqualsTheLibraryOnPrograms)
{
    // The programs the build makes, and a large real one.
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(buildpaths::FixtureDir()))
        if (entry.is_regular_file() && entry.file_size() >= 256)
            files.push_back(entry.path());
    ASSERT_GE(files.size(), 10u);
    if (fs::exists("/usr/bin/python3.11"))
        files.push_back("/usr/bin/python3.11");
    for (const auto& file : files) {
        const auto bytes = ReadFile(file);
        const std::string expected = Library(bytes, bytes.size());
        EXPECT_EQ(zefra::SlicedTlsh(bytes.data(), bytes.size(), 4, 1 << 16), expected) << file;
        EXPECT_EQ(zefra::SlicedTlsh(bytes.data(), bytes.size(), 4, 1 << 16, zefra::TlshKernel::Scalar), expected)
            << file;
        EXPECT_EQ(zefra::ComputeTlshText(bytes.data(), bytes.size(), 4), expected.empty() ? "" : "T1" + expected)
            << file;
    }
}

TEST(SlicedTlsh, WholeDigestTakesTheLibraryOrTheSlices)
{
    // Runs too short for a digest go to the library, the others to the
    // slices (one for a small file): the same text either way, with or
    // without the version prefix.
    for (std::size_t size : {std::size_t{255}, std::size_t{256}, std::size_t{300}, std::size_t{70000},
                             zefra::kTlshSliceSize - 1, zefra::kTlshSliceSize + 5}) {
        const auto bytes = Lumpy(size, 6);
        zefra::Tlsh library;
        library.Update(bytes.data(), bytes.size());
        EXPECT_EQ(zefra::ComputeTlshText(bytes.data(), size, 3, 1), library.getHash(1)) << size;
        EXPECT_EQ(zefra::ComputeTlshText(bytes.data(), size, 3, 0), library.getHash(0)) << size;
    }
    EXPECT_EQ(zefra::ComputeTlshText(nullptr, 0, 3), "");
}

} // namespace

} // namespace tlsh_test
