// The files of compiled rule sets kept between runs: what was written comes
// back whole, and a file that is not exactly what was written for the kind
// and key asked for gives nothing.
#include "engine/data/rulecache.h"

#include "tests/support/tempfolder.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>

namespace {

namespace fs = std::filesystem;

std::string ReadBytes(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(RuleCacheFile, WrittenPayloadsComeBackWhole)
{
    testsupport::TempFolder folder("quorix-rulecache");
    std::string large(3 << 20, '\0');
    for (std::size_t i = 0; i < large.size(); ++i)
        large[i] = static_cast<char>(i * 7 + (i >> 11));
    // Keys are digests or, for the records of a rule file, its path: one
    // longer than any fixed buffer a header might be read into.
    const std::string longKey = "/" + std::string(3000, 'k') + "/rules.libsig";
    const struct {
        const char* name;
        std::string key;
        std::string payload;
    } cases[] = {
        {"empty", "k1", ""},
        {"short", "k2", std::string("a\0b", 3)},
        {"megabytes", "k3", large},
        {"long key", longKey, "payload"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path file = folder.Path() / (std::string(c.name) + ".bin");
        ASSERT_TRUE(zefra::WriteCacheFile(file, "test kind", c.key, c.payload));
        const auto read = zefra::ReadCacheFile(file, "test kind", c.key, 16 << 20);
        ASSERT_TRUE(read.has_value());
        EXPECT_TRUE(*read == c.payload);
    }
}

TEST(RuleCacheFile, AnythingButTheFileWrittenForKindAndKeyGivesNothing)
{
    testsupport::TempFolder folder("quorix-rulecache");
    const fs::path written = folder.Path() / "written.bin";
    const std::string payload(5000, 'p');
    ASSERT_TRUE(zefra::WriteCacheFile(written, "kind", "key", payload));
    const std::string bytes = ReadBytes(written);
    ASSERT_GT(bytes.size(), payload.size());

    std::string flipped = bytes;
    flipped[flipped.size() - 100] ^= 1;
    std::string header = bytes;
    header[10] ^= 1; // in the magic text
    std::string length = bytes;
    length[bytes.size() - payload.size() - 8] ^= 1; // the payload's length
    const struct {
        const char* name;
        std::string bytes;
        const char* kind;
        const char* key;
        std::size_t maxSize;
    } cases[] = {
        {"another kind", bytes, "other", "key", 1 << 20},
        {"another key", bytes, "kind", "keys", 1 << 20},
        {"larger than allowed", bytes, "kind", "key", bytes.size() - 1},
        {"empty", "", "kind", "key", 1 << 20},
        {"cut in the header", bytes.substr(0, 40), "kind", "key", 1 << 20},
        {"cut in the payload", bytes.substr(0, bytes.size() - 1), "kind", "key", 1 << 20},
        {"a byte more", bytes + "x", "kind", "key", 1 << 20},
        {"a payload byte changed", flipped, "kind", "key", 1 << 20},
        {"a header byte changed", header, "kind", "key", 1 << 20},
        {"the payload's length changed", length, "kind", "key", 1 << 20},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path file = folder.Path() / "damaged.bin";
        testsupport::WriteFile(file, c.bytes);
        EXPECT_FALSE(zefra::ReadCacheFile(file, c.kind, c.key, c.maxSize).has_value());
    }
    // The file as written, for comparison.
    EXPECT_TRUE(zefra::ReadCacheFile(written, "kind", "key", 1 << 20).has_value());
}

TEST(RuleCacheFile, WhatIsNoRegularFileIsNotRead)
{
    testsupport::TempFolder folder("quorix-rulecache");
    EXPECT_FALSE(zefra::ReadCacheFile(folder.Path() / "missing.bin", "kind", "key", 1 << 20).has_value());
    const fs::path directory = folder.Path() / "directory.bin";
    fs::create_directories(directory);
    EXPECT_FALSE(zefra::ReadCacheFile(directory, "kind", "key", 1 << 20).has_value());
    // A named pipe with no writer: opening it to read would wait for one.
    const fs::path pipe = folder.Path() / "pipe.bin";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    EXPECT_FALSE(zefra::ReadCacheFile(pipe, "kind", "key", 1 << 20).has_value());
}

} // namespace
