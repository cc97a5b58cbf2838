#include "engine/core/file.h"

#include "engine/core/text.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <csignal>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

namespace file_test {

namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<std::uint8_t>;

// A fresh folder per test, removed afterwards.
class TempDir {
public:
    TempDir()
    {
        std::string pattern = (fs::temp_directory_path() / "zefra-file-XXXXXX").string();
        if (!::mkdtemp(pattern.data()))
            throw std::runtime_error("mkdtemp failed");
        path = pattern;
    }
    ~TempDir()
    {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
    fs::path path;
};

void WriteFile(const fs::path& p, const std::string& content)
{
    std::ofstream out(p, std::ios::binary);
    out << content;
}

std::string ReadFile(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

bool Write(zefra::File& f, std::uint64_t offset, const std::string& s)
{
    return f.writer(offset, reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

std::size_t CountEntries(const fs::path& dir)
{
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

// Every kind of file answers reads and writes the same way.
enum class Kind { Buffer, Mapped, Read, Snippet };

class AnyFile : public ::testing::TestWithParam<Kind> {
protected:
    std::shared_ptr<zefra::File> Make(const std::string& content)
    {
        const fs::path p = dir.path / "f.bin";
        switch (GetParam()) {
        case Kind::Buffer:
            return std::make_shared<zefra::FileBuffer>(Bytes(content.begin(), content.end()), L"buffer", L"");
        case Kind::Mapped:
            WriteFile(p, content);
            return std::make_shared<zefra::FileMapped>(p);
        case Kind::Read:
            WriteFile(p, content);
            return std::make_shared<zefra::CFile>(p);
        case Kind::Snippet: {
            const std::string framed = "<<" + content + ">>";
            auto outer = std::make_shared<zefra::FileBuffer>(Bytes(framed.begin(), framed.end()), L"outer", L"");
            return std::make_shared<zefra::FileSnippet>(outer, L"input", 2, content.size());
        }
        }
        return nullptr;
    }
    TempDir dir;
};

TEST_P(AnyFile, ReadsOnlyWhollyInsideRanges)
{
    auto f = Make("0123456789");
    ASSERT_EQ(f->GetSize(), 10u);
    ASSERT_NE(f->Read(0, 10), nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(f->Read(3, 4)), 4), "3456");
    EXPECT_NE(f->Read(10, 0), nullptr);  // empty read at the end
    EXPECT_EQ(f->Read(0, 11), nullptr);
    EXPECT_EQ(f->Read(9, 2), nullptr);
    EXPECT_EQ(f->Read(11, 0), nullptr);
    // Offsets and counts that overflow when added.
    EXPECT_EQ(f->Read(~0ull, 2), nullptr);
    EXPECT_EQ(f->Read(2, ~0ull), nullptr);
    EXPECT_EQ(f->Read(~0ull - 1, ~0ull - 1), nullptr);

    EXPECT_EQ(f->ReadCopy(7, 100), "789");  // clipped at the end
    EXPECT_EQ(f->ReadCopy(10, 1), "");
    EXPECT_EQ(f->ReadCopy(~0ull, ~0ull), "");
    EXPECT_EQ(f->ReadCopyVector(1, 2), (Bytes{'1', '2'}));
    EXPECT_TRUE(f->ReadCopyVector(50, 2).empty());
}

TEST_P(AnyFile, WritesInsideTheFileOnlyAndMarkTheFileDirty)
{
    auto f = Make("0123456789");
    EXPECT_FALSE(f->IsDirty());
    EXPECT_FALSE(Write(*f, 8, "abc"));  // would grow the file
    EXPECT_FALSE(Write(*f, ~0ull, "a"));
    EXPECT_FALSE(f->IsDirty());
    EXPECT_EQ(f->ReadCopy(0, 10), "0123456789");

    EXPECT_TRUE(Write(*f, 7, "abc"));
    EXPECT_TRUE(f->IsDirty());
    EXPECT_EQ(f->ReadCopy(0, 10), "0123456abc");
    EXPECT_EQ(f->GetSize(), 10u);
}

// The count tells the bytes changed where the dirty state cannot: it never
// goes back, not even when the file is saved.
TEST_P(AnyFile, CountsEveryWriteThatChangesBytes)
{
    auto f = Make("0123456789");
    EXPECT_EQ(f->GetWriteCount(), 0u);
    EXPECT_FALSE(Write(*f, 8, "abc"));  // refused
    EXPECT_TRUE(Write(*f, 4, ""));      // nothing written
    EXPECT_EQ(f->GetWriteCount(), 0u);

    EXPECT_TRUE(Write(*f, 1, "a"));
    EXPECT_TRUE(f->Write(2, reinterpret_cast<const std::uint8_t*>("b"), 1));
    EXPECT_EQ(f->GetWriteCount(), 2u);
    f->SetDirty(false);
    if (!f->GetPath().empty()) {
        ASSERT_TRUE(f->Save()) << f->GetLastError();
    }
    EXPECT_FALSE(f->IsDirty());
    EXPECT_EQ(f->GetWriteCount(), 2u);
    EXPECT_TRUE(Write(*f, 3, "c"));
    EXPECT_EQ(f->GetWriteCount(), 3u);
}

TEST_P(AnyFile, FindsCStringsWithinTheLimit)
{
    // "hi\0" then UTF-16LE "é" + terminator, then bytes without terminator.
    auto f = Make(std::string("hi\0\xE9\x00\x00\x00zz", 9));
    EXPECT_EQ(f->ReadCStringAscii(0, 3), "hi");
    EXPECT_EQ(f->ReadCStringAscii(0, 2), "");   // terminator beyond the limit
    EXPECT_EQ(f->ReadCStringAscii(7, 256), ""); // runs into the end of the file
    EXPECT_EQ(f->ReadCStringAscii(20, 256), "");

    auto u8 = f->ReadCStringUtf8(0, 256);
    EXPECT_EQ(u8.text, L"hi");
    EXPECT_EQ(u8.count, 2u);
    EXPECT_EQ(f->ReadCStringUtf8(3, 256).count, 0u);  // 0xE9 alone is not UTF-8

    auto u16 = f->ReadCStringUtf16(3, 256, true);
    EXPECT_EQ(u16.text, L"\u00E9");
    EXPECT_EQ(u16.count, 2u);
    EXPECT_EQ(f->ReadCStringUtf16(3, 3, true).count, 0u);  // terminator not within 3 bytes
}

INSTANTIATE_TEST_SUITE_P(Kinds, AnyFile, ::testing::Values(Kind::Buffer, Kind::Mapped, Kind::Read, Kind::Snippet));

TEST(FileOnDisk, OpeningFailuresThrowStandardExceptions)
{
    TempDir dir;
    EXPECT_THROW(zefra::FileMapped(dir.path / "missing"), std::system_error);
    EXPECT_THROW(zefra::CFile(dir.path / "missing"), std::system_error);
    EXPECT_THROW(zefra::FileMapped(dir.path), std::system_error);
    EXPECT_THROW(zefra::CFile(dir.path), std::system_error);
    // A FIFO must neither block nor be accepted.
    const fs::path fifo = dir.path / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_THROW(zefra::FileMapped{fifo}, std::system_error);
    EXPECT_THROW(zefra::CFile{fifo}, std::system_error);
}

TEST(FileOnDisk, KnowsItsPathAndName)
{
    TempDir dir;
    const fs::path p = dir.path / "name.bin";
    WriteFile(p, "x");
    zefra::FileMapped f(p);
    EXPECT_EQ(f.GetName(), L"name.bin");
    EXPECT_EQ(zefra::wstring2path(f.GetPath()), p);
    zefra::FileBuffer b(Bytes{1}, L"shown", L"");
    EXPECT_EQ(b.GetName(), L"shown");
    EXPECT_TRUE(b.GetPath().empty());
}

TEST(FileOnDisk, EmptyFilesOpenAndReadNothing)
{
    TempDir dir;
    const fs::path p = dir.path / "empty";
    WriteFile(p, "");
    zefra::FileMapped m(p);
    zefra::CFile c(p);
    for (zefra::File* f : {static_cast<zefra::File*>(&m), static_cast<zefra::File*>(&c)}) {
        EXPECT_EQ(f->GetSize(), 0u);
        EXPECT_NE(f->Read(0, 0), nullptr);
        EXPECT_EQ(f->Read(0, 1), nullptr);
        EXPECT_TRUE(f->ReadCStringAscii(0, 16).empty());
    }
}

// Bytes that differ from one offset to the next, so that a slice read to
// the wrong place or left out shows.
std::string Pattern(std::size_t size, std::uint32_t seed)
{
    std::string out(size, '\0');
    std::uint32_t x = seed;
    for (char& c : out) {
        x = x * 1664525u + 1013904223u;
        c = static_cast<char>(x >> 24);
    }
    return out;
}

// Large files are read in slices on several threads: sizes around the slice
// and huge-page boundaries come back whole and in order.
TEST(CFile, ReadsLargeFilesWholeAndInOrder)
{
    TempDir dir;
    const fs::path p = dir.path / "large.bin";
    constexpr std::size_t kMiB = std::size_t{1} << 20;
    for (const std::size_t size : {3 * kMiB + 5, 4 * kMiB - 1, 8 * kMiB, 8 * kMiB + 1, 21 * kMiB + 12345}) {
        const std::string content = Pattern(size, static_cast<std::uint32_t>(size));
        WriteFile(p, content);
        zefra::CFile f(p);
        ASSERT_EQ(f.GetSize(), size);
        EXPECT_TRUE(f.ReadCopy(0, size) == content) << size;
        EXPECT_EQ(f.Read(size, 1), nullptr);
    }
}

// The bytes are a copy: what happens to the file on disk afterwards, in
// place or by truncation, does not reach them.
TEST(CFile, KeepsItsBytesWhenTheFileChangesOnDisk)
{
    TempDir dir;
    const fs::path p = dir.path / "changing.bin";
    const std::string content = Pattern((std::size_t{9} << 20) + 7, 1);
    WriteFile(p, content);
    zefra::CFile f(p);
    {
        const int fd = ::open(p.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::pwrite(fd, "XXXX", 4, 0), 4);
        ASSERT_EQ(::ftruncate(fd, 100), 0);
        ::close(fd);
    }
    EXPECT_EQ(f.GetSize(), content.size());
    EXPECT_TRUE(f.ReadCopy(0, content.size()) == content);
    EXPECT_TRUE(Write(f, content.size() - 3, "end"));
    EXPECT_EQ(f.ReadCopy(content.size() - 4, 4), content.substr(content.size() - 4, 1) + "end");
}

// A file that has fewer bytes than its size said when it was opened (as one
// that shrinks while it is read): what was there is kept, nothing more.
TEST(CFile, KeepsWhatWasReadOfAFileShorterThanItsSize)
{
    // Attribute files report a page as their size and hold a line.
    const fs::path p = "/sys/kernel/mm/transparent_hugepage/enabled";
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0)
        GTEST_SKIP() << "no attribute file to read";
    const std::string text = ReadFile(p);
    ASSERT_LT(text.size(), static_cast<std::size_t>(st.st_size));
    zefra::CFile f(p);
    EXPECT_EQ(f.GetSize(), text.size());
    EXPECT_EQ(f.ReadCopy(0, st.st_size), text);
}

TEST(FileMapped, OpensAHugeSparseFileInConstantMemory)
{
    TempDir dir;
    const fs::path p = dir.path / "sparse";
    const std::uint64_t size = 4ull << 30;
    {
        const int fd = ::open(p.c_str(), O_CREAT | O_WRONLY, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
        ::close(fd);
    }
    struct rusage before {}, after {};
    ::getrusage(RUSAGE_SELF, &before);
    zefra::FileMapped f(p);
    ASSERT_EQ(f.GetSize(), size);
    const std::uint8_t* last = f.Read(size - 1, 1);
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(*last, 0);
    EXPECT_EQ(f.Read(size - 1, 2), nullptr);
    // A write lands in one private page only.
    EXPECT_TRUE(Write(f, size - 2, "ok"));
    EXPECT_EQ(f.ReadCopy(size - 2, 2), "ok");
    ::getrusage(RUSAGE_SELF, &after);
    EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 64 * 1024);  // kilobytes: far below the file size
    // The disk copy is untouched.
    EXPECT_EQ(fs::file_size(p), size);
}

// Another process truncates a mapped file under the program: the vanished
// bytes read as zeros (in every thread), the file says so, and what is left
// of it still reads as it was.
TEST(FileMapped, ATruncationUnderTheMappingReadsZerosInsteadOfKillingTheProgram)
{
    TempDir dir;
    const fs::path p = dir.path / "shrinking";
    const long page = ::sysconf(_SC_PAGESIZE);
    std::string content(static_cast<std::size_t>(page) * 4 + 100, '\0');
    for (std::size_t i = 0; i < content.size(); ++i)
        content[i] = static_cast<char>('a' + i % 26);
    WriteFile(p, content);

    auto mapped = std::make_shared<zefra::FileMapped>(p);
    zefra::FileSnippet tail(mapped, L"tail", static_cast<std::uint64_t>(page), content.size());
    ASSERT_EQ(mapped->ReadCopy(content.size() - 1, 1), content.substr(content.size() - 1));
    EXPECT_FALSE(mapped->WasTruncated());

    // A truncation by another process, as a sample's dropper does it.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0)
        ::_exit(::truncate(p.c_str(), page + 10) == 0 ? 0 : 1);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    // The size the file was opened with stays; the bytes past the new end
    // on disk are zeros, read from another thread first.
    std::string late;
    std::thread reader([&] { late = mapped->ReadCopy(static_cast<std::uint64_t>(page) * 3, 16); });
    reader.join();
    EXPECT_EQ(late, std::string(16, '\0'));
    EXPECT_TRUE(mapped->WasTruncated());
    EXPECT_TRUE(tail.WasTruncated());
    EXPECT_EQ(mapped->GetSize(), content.size());
    EXPECT_EQ(mapped->ReadCopy(content.size() - 4, 4), std::string(4, '\0'));
    // What is still on disk reads as before, and the gap can be written.
    EXPECT_EQ(mapped->ReadCopy(static_cast<std::uint64_t>(page), 10), content.substr(static_cast<std::size_t>(page), 10));
    EXPECT_TRUE(Write(*mapped, static_cast<std::uint64_t>(page) * 2, "kept"));
    EXPECT_EQ(mapped->ReadCopy(static_cast<std::uint64_t>(page) * 2, 4), "kept");

    // Another mapping of a file that was never truncated knows nothing of it.
    const fs::path other = dir.path / "other";
    WriteFile(other, "intact");
    EXPECT_FALSE(zefra::FileMapped(other).WasTruncated());
}

// The guard takes only faults inside the files it mapped: any other bus
// error still ends the program as it would without it.
TEST(FileMappedDeathTest, OtherBusErrorsStillEndTheProgram)
{
    TempDir dir;
    const fs::path guarded = dir.path / "guarded";
    WriteFile(guarded, "bytes");
    zefra::FileMapped keepsTheGuardInstalled(guarded);
    const fs::path p = dir.path / "raw";
    WriteFile(p, std::string(static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)) * 2, 'x'));
    EXPECT_EXIT(
        {
            const int fd = ::open(p.c_str(), O_RDONLY);
            const std::size_t length = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)) * 2;
            auto* bytes = static_cast<volatile const char*>(::mmap(nullptr, length, PROT_READ, MAP_PRIVATE, fd, 0));
            if (::truncate(p.c_str(), 0) != 0)
                ::_exit(2);
            const char c = bytes[length - 1];
            ::_exit(c == 'x' ? 3 : 4);
        },
        testing::KilledBySignal(SIGBUS), "");
}

TEST(FileSave, WritesStayInMemoryUntilSaved)
{
    TempDir dir;
    const fs::path p = dir.path / "a.bin";
    WriteFile(p, "hello world");
    for (int mapped = 0; mapped < 2; ++mapped) {
        WriteFile(p, "hello world");
        std::unique_ptr<zefra::File> f;
        if (mapped)
            f = std::make_unique<zefra::FileMapped>(p);
        else
            f = std::make_unique<zefra::CFile>(p);
        ASSERT_TRUE(Write(*f, 0, "HELLO"));
        EXPECT_EQ(ReadFile(p), "hello world");
        // Saving a mapped file over itself: the mapping keeps reading the
        // bytes it had, and the disk gets them all.
        ASSERT_TRUE(f->Save()) << f->GetLastError();
        EXPECT_FALSE(f->IsDirty());
        EXPECT_EQ(ReadFile(p), "HELLO world");
        EXPECT_EQ(f->ReadCopy(0, 11), "HELLO world");
        ASSERT_TRUE(Write(*f, 6, "W"));
        ASSERT_TRUE(f->Save());
        EXPECT_EQ(ReadFile(p), "HELLO World");
        EXPECT_EQ(CountEntries(dir.path), 1u);  // no temporary left behind
    }
}

TEST(FileSave, SaveAsWritesACopyAndKeepsTheOwnPath)
{
    TempDir dir;
    const fs::path p = dir.path / "a.bin";
    const fs::path copy = dir.path / "b.bin";
    WriteFile(p, "abc");
    WriteFile(copy, "an older, longer content");
    ::chmod(copy.c_str(), 0640);
    zefra::CFile f(p);
    ASSERT_TRUE(Write(f, 0, "X"));
    ASSERT_TRUE(f.SaveAs(copy));
    EXPECT_EQ(ReadFile(copy), "Xbc");
    EXPECT_EQ(fs::status(copy).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    EXPECT_EQ(ReadFile(p), "abc");
    EXPECT_TRUE(f.IsDirty());
    EXPECT_EQ(zefra::wstring2path(f.GetPath()), p);
    // SaveAs to the own path is a save.
    ASSERT_TRUE(f.SaveAs(p));
    EXPECT_FALSE(f.IsDirty());
    EXPECT_EQ(ReadFile(p), "Xbc");
}

TEST(FileSave, SavingThroughASymlinkKeepsTheLink)
{
    TempDir dir;
    const fs::path real = dir.path / "real.bin";
    const fs::path link = dir.path / "link.bin";
    WriteFile(real, "abc");
    fs::create_symlink(real, link);
    zefra::FileBuffer f(Bytes{'x', 'y'}, L"buffer", L"");
    ASSERT_TRUE(f.SaveAs(link));
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(ReadFile(real), "xy");
}

// A file that stops giving bytes half way: its save must fail cleanly.
class FailingFile : public zefra::File {
public:
    FailingFile() : File(L"", L"failing", 3u << 20) { writer = [](std::uint64_t, const std::uint8_t*, std::size_t) { return false; }; }
    const std::uint8_t* Read(std::uint64_t offset, std::uint64_t n) const override
    {
        static const std::vector<std::uint8_t> zeros(1u << 20, 'z');
        if (offset >= (2u << 20) || n > zeros.size())
            return nullptr;
        return zeros.data();
    }
};

TEST(FileSave, AFailedSaveLeavesTheTargetIntact)
{
    TempDir dir;
    const fs::path target = dir.path / "keep.bin";
    WriteFile(target, "precious");

    FailingFile failing;
    EXPECT_FALSE(failing.SaveAs(target));
    EXPECT_FALSE(failing.GetLastError().empty());
    EXPECT_EQ(ReadFile(target), "precious");
    EXPECT_EQ(CountEntries(dir.path), 1u);

    zefra::FileBuffer ok(Bytes{'n', 'e', 'w'}, L"buffer", L"");
    // A folder that does not exist, a target that is a folder.
    EXPECT_FALSE(ok.SaveAs(dir.path / "missing" / "x.bin"));
    fs::create_directory(dir.path / "sub");
    EXPECT_FALSE(ok.SaveAs(dir.path / "sub"));
    EXPECT_TRUE(fs::is_directory(dir.path / "sub"));
    EXPECT_EQ(CountEntries(dir.path), 2u);
    // An in-memory file has no own path to save to.
    EXPECT_FALSE(ok.Save());

    if (::geteuid() != 0) {
        // A folder we may not write to (root may write anywhere).
        fs::permissions(dir.path, fs::perms::owner_read | fs::perms::owner_exec);
        EXPECT_FALSE(ok.SaveAs(target));
        fs::permissions(dir.path, fs::perms::owner_all);
        EXPECT_EQ(ReadFile(target), "precious");
    }
}

TEST(FileSnippet, IsClippedToItsFileAndWritesThrough)
{
    const std::string content = "0123456789";
    auto outer = std::make_shared<zefra::FileBuffer>(Bytes(content.begin(), content.end()), L"outer", L"");
    zefra::FileSnippet past(outer, L"input", 8, 100);
    EXPECT_EQ(past.GetSize(), 2u);
    EXPECT_EQ(past.ReadCopy(0, 10), "89");
    zefra::FileSnippet beyond(outer, L"input", 50, 10);
    EXPECT_EQ(beyond.GetSize(), 0u);
    EXPECT_EQ(beyond.Read(0, 1), nullptr);

    zefra::FileSnippet mid(outer, L"input", 3, 4);
    EXPECT_EQ(mid.GetName(), L"input");
    EXPECT_FALSE(Write(mid, 3, "ab"));  // past the window, though inside the outer file
    EXPECT_EQ(outer->ReadCopy(0, 10), "0123456789");
    EXPECT_TRUE(Write(mid, 1, "ab"));
    EXPECT_EQ(outer->ReadCopy(0, 10), "0123ab6789");
    EXPECT_TRUE(outer->IsDirty());
    EXPECT_TRUE(mid.IsDirty());

    // A write to the outer file may change the snippet's bytes: both
    // answer the outer file's count, whichever of them was written.
    EXPECT_EQ(mid.GetWriteCount(), 1u);
    EXPECT_TRUE(Write(*outer, 9, "z"));
    EXPECT_EQ(outer->GetWriteCount(), 2u);
    EXPECT_EQ(mid.GetWriteCount(), 2u);

    EXPECT_THROW(zefra::FileSnippet(nullptr, L"x", 0, 1), std::invalid_argument);
}

// Mapped only where nobody changes the bytes in place while the file is
// open; everything else is a copy.
TEST(OpenFileForAnalysis, MapsOnlyFilesNobodyRewritesInPlace)
{
    constexpr std::uint32_t kRoot = 0, kUser = 1000, kOther = 1001;
    struct Case {
        const char* what;
        zefra::FileOnDiskFacts facts;
        bool mapped;
    };
    const Case cases[] = {
        {"an installed program, opened by a user", {kRoot, S_IFREG | 0755, false, kUser}, true},
        {"an installed file without execute bits", {kRoot, S_IFREG | 0444, false, kUser}, true},
        {"the administrator's file its group may write", {kRoot, S_IFREG | 0775, false, kUser}, false},
        {"the administrator's file anybody may write", {kRoot, S_IFREG | 0757, false, kUser}, false},
        {"the administrator's file, opened by the administrator", {kRoot, S_IFREG | 0755, false, kRoot}, false},
        {"the user's own sample", {kUser, S_IFREG | 0644, false, kUser}, false},
        {"the user's own sample, write bits off", {kUser, S_IFREG | 0444, false, kUser}, false},
        {"another user's file", {kOther, S_IFREG | 0644, false, kUser}, false},
        {"anything on a read-only file system", {kUser, S_IFREG | 0666, true, kUser}, true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(zefra::MayMapInPlace(c.facts), c.mapped) << c.what;
}

// A file of the user's own is copied: rewriting or truncating it on disk
// afterwards changes nothing the analysis reads.
TEST(OpenFileForAnalysis, CopiesTheUsersOwnFile)
{
    TempDir dir;
    const fs::path p = dir.path / "sample.bin";
    const std::string content = Pattern((std::size_t{3} << 20) + 11, 7);
    WriteFile(p, content);
    const std::shared_ptr<zefra::File> f = zefra::OpenFileForAnalysis(p);
    ASSERT_NE(dynamic_cast<zefra::CFile*>(f.get()), nullptr);
    EXPECT_EQ(f->GetPath(), zefra::path2wstring(fs::absolute(p)));
    {
        const int fd = ::open(p.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::pwrite(fd, "XXXX", 4, 0), 4);
        ASSERT_EQ(::ftruncate(fd, 100), 0);
        ::close(fd);
    }
    EXPECT_TRUE(f->ReadCopy(0, content.size()) == content);
    EXPECT_THROW(zefra::OpenFileForAnalysis(dir.path / "missing.bin"), std::system_error);
    EXPECT_THROW(zefra::OpenFileForAnalysis(dir.path), std::system_error);
}

// The administrator's installed file, opened by another user, is mapped:
// same bytes, no copy, and edits stay in this process. Run in a child that
// gives up the administrator's rights, when the tests run with them. When
// no mapping can be made it is copied.
TEST(OpenFileForAnalysis, MapsTheAdministratorsFileForAnotherUser)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs the administrator's rights to make such a file";
    TempDir dir;
    ASSERT_EQ(::chmod(dir.path.c_str(), 0755), 0);
    const fs::path p = dir.path / "installed.bin";
    const std::string content = Pattern((std::size_t{2} << 20) + 3, 9);
    WriteFile(p, content);
    ASSERT_EQ(::chmod(p.c_str(), 0755), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        constexpr uid_t kNobody = 65534;
        if (::setresgid(kNobody, kNobody, kNobody) != 0 || ::setresuid(kNobody, kNobody, kNobody) != 0)
            ::_exit(10);
        try {
            const std::shared_ptr<zefra::File> f = zefra::OpenFileForAnalysis(p);
            if (!dynamic_cast<zefra::FileMapped*>(f.get()))
                ::_exit(11);
            if (f->ReadCopy(0, content.size()) != content)
                ::_exit(12);
            const std::uint8_t edit[] = {'E', 'D'};
            if (!f->Write(5, edit, 2) || f->ReadCopy(5, 2) != "ED")
                ::_exit(13);
            // With every mapping slot taken, the file is copied instead.
            std::vector<std::unique_ptr<zefra::FileMapped>> held;
            try {
                for (;;)
                    held.push_back(std::make_unique<zefra::FileMapped>(p));
            } catch (const std::system_error&) {
            }
            const std::shared_ptr<zefra::File> copied = zefra::OpenFileForAnalysis(p);
            if (!dynamic_cast<zefra::CFile*>(copied.get()) || copied->ReadCopy(0, content.size()) != content)
                ::_exit(15);
        } catch (...) {
            ::_exit(14);
        }
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "10 rights not given up, 11 copied, 12 other bytes, 13 edit refused, 14 threw, "
                                     "15 no copy without a mapping slot";
    EXPECT_TRUE(ReadFile(p) == content) << "the edit reached the disk";
}

TEST(FileWriter, AnEmptyWriterThrows)
{
    FailingFile f;
    f.writer = nullptr;
    const std::uint8_t b = 0;
    EXPECT_THROW(f.Write(0, &b, 1), std::bad_function_call);
}

} // namespace

} // namespace file_test
