// Files: bounds-checked reads, in-memory writes, atomic saves.
#include "engine/core/file.h"

#include "engine/core/atomicfile.h"
#include "engine/core/fdguard.h"
#include "engine/core/tasks.h"
#include "engine/core/text.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace zefra {

namespace {

// Answer of a 0-byte read when the file has no storage (an empty file).
const std::uint8_t kNoBytes[1] = {0};

std::filesystem::path Absolute(const std::filesystem::path& where)
{
    std::error_code ec;
    std::filesystem::path full = std::filesystem::absolute(where, ec);
    return ec ? where : full;
}

bool InRange(std::uint64_t offset, std::uint64_t n, std::uint64_t size)
{
    return offset <= size && n <= size - offset;
}

// Closes a descriptor on every path out of a scope.
// Opens a path for reading without blocking on FIFOs and refuses anything
// that is not a regular file; answers the descriptor and its size.
int OpenRegular(const std::filesystem::path& where, std::uint64_t& size)
{
    const int fd = ::open(where.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        throw std::system_error(errno, std::generic_category(), "cannot open " + where.string());
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        const int err = errno;
        ::close(fd);
        throw std::system_error(err, std::generic_category(), "cannot stat " + where.string());
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        throw std::system_error(S_ISDIR(st.st_mode) ? EISDIR : EINVAL, std::generic_category(),
                                "not a regular file: " + where.string());
    }
    size = static_cast<std::uint64_t>(st.st_size);
    return fd;
}

} // namespace

struct OpenedRegularFile {
    explicit OpenedRegularFile(const std::filesystem::path& where) { fd.fd = OpenRegular(where, size); }
    FdGuard fd;
    std::uint64_t size = 0;
};

namespace {

bool WriteAll(int fd, const std::uint8_t* p, std::size_t n)
{
    while (n > 0) {
        const ssize_t done = ::write(fd, p, std::min<std::size_t>(n, std::size_t{1} << 30));
        if (done < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        p += done;
        n -= static_cast<std::size_t>(done);
    }
    return true;
}

std::string ErrnoText(const std::string& what, int err)
{
    return what + ": " + std::generic_category().message(err);
}

// ------------------------------------------------------------- SIGBUS guard
//
// A mapped file that another process truncates leaves the pages past its new
// end without backing: touching one raises SIGBUS, which would end the
// program in the middle of any read of the file. The guard keeps a table of
// the live mappings that the signal handler walks without locks or
// allocation; a fault inside one of them maps anonymous zero pages over the
// vanished part (from the faulting page to the end of the mapping, all of it
// past the new end) and returns, so that the faulting instruction runs again
// and reads zeros. Faults anywhere else go to the handler that was there
// before, or take the default action.

struct GuardSlot {
    std::atomic<std::uintptr_t> begin{0};
    std::atomic<std::uintptr_t> end{0};
    std::atomic<bool> truncated{false};
};

constexpr std::size_t kGuardSlots = 4096;
std::array<GuardSlot, kGuardSlots> g_guardSlots;
std::mutex g_guardMutex;  // taken to claim and release slots, never by the handler
std::once_flag g_guardInstalled;
struct sigaction g_previousBusHandler {};
std::uintptr_t g_pageSize = 4096;

void OnBusError(int signal, siginfo_t* info, void* context)
{
    const auto address = reinterpret_cast<std::uintptr_t>(info ? info->si_addr : nullptr);
    for (GuardSlot& slot : g_guardSlots) {
        const std::uintptr_t begin = slot.begin.load(std::memory_order_acquire);
        if (begin == 0 || address < begin || address >= slot.end.load(std::memory_order_acquire))
            continue;
        const std::uintptr_t page = address & ~(g_pageSize - 1);
        const std::size_t length = slot.end.load(std::memory_order_acquire) - page;
        void* zeros = ::mmap(reinterpret_cast<void*>(page), length, PROT_READ | PROT_WRITE,
                             MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED | MAP_NORESERVE, -1, 0);
        if (zeros != MAP_FAILED) {
            slot.truncated.store(true, std::memory_order_release);
            return;
        }
        break;
    }
    if (g_previousBusHandler.sa_flags & SA_SIGINFO) {
        if (g_previousBusHandler.sa_sigaction) {
            g_previousBusHandler.sa_sigaction(signal, info, context);
            return;
        }
    } else if (g_previousBusHandler.sa_handler != SIG_DFL && g_previousBusHandler.sa_handler != SIG_IGN) {
        g_previousBusHandler.sa_handler(signal);
        return;
    }
    // The default action: returning runs the faulting instruction again,
    // which now ends the process as it would have without the guard.
    ::signal(signal, SIG_DFL);
}

void InstallBusGuard()
{
    std::call_once(g_guardInstalled, [] {
        const long page = ::sysconf(_SC_PAGESIZE);
        if (page > 0)
            g_pageSize = static_cast<std::uintptr_t>(page);
        struct sigaction action {};
        action.sa_sigaction = &OnBusError;
        action.sa_flags = SA_SIGINFO | SA_NODEFER;
        sigemptyset(&action.sa_mask);
        ::sigaction(SIGBUS, &action, &g_previousBusHandler);
    });
}

// Claims a slot for [base, base + length); throws when every slot is taken.
int GuardMapping(const std::uint8_t* base, std::size_t length)
{
    InstallBusGuard();
    std::lock_guard<std::mutex> lock(g_guardMutex);
    for (std::size_t i = 0; i < g_guardSlots.size(); ++i) {
        GuardSlot& slot = g_guardSlots[i];
        if (slot.begin.load(std::memory_order_relaxed) != 0)
            continue;
        slot.truncated.store(false, std::memory_order_relaxed);
        slot.end.store(reinterpret_cast<std::uintptr_t>(base) + length, std::memory_order_relaxed);
        slot.begin.store(reinterpret_cast<std::uintptr_t>(base), std::memory_order_release);
        return static_cast<int>(i);
    }
    throw std::system_error(EMFILE, std::generic_category(), "too many mapped files");
}

void ReleaseGuard(int slot)
{
    if (slot < 0)
        return;
    std::lock_guard<std::mutex> lock(g_guardMutex);
    g_guardSlots[static_cast<std::size_t>(slot)].begin.store(0, std::memory_order_release);
}

} // namespace

// ---------------------------------------------------------------- File

File::File(std::wstring path_, std::wstring name_, std::uint64_t size_)
    : m_path(std::move(path_)), m_name(std::move(name_)), m_size(size_)
{
}

File::~File() = default;

std::string File::ReadCopy(std::uint64_t offset, std::uint64_t n) const
{
    if (offset >= m_size)
        return std::string();
    const std::uint64_t count = std::min(n, m_size - offset);
    const std::uint8_t* p = Read(offset, count);
    if (!p)
        return std::string();
    return std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(count));
}

std::vector<std::uint8_t> File::ReadCopyVector(std::uint64_t offset, std::uint64_t n) const
{
    if (offset >= m_size)
        return {};
    const std::uint64_t count = std::min(n, m_size - offset);
    const std::uint8_t* p = Read(offset, count);
    if (!p)
        return {};
    return std::vector<std::uint8_t>(p, p + count);
}

std::string File::ReadCStringAscii(std::uint64_t offset, std::size_t limit) const
{
    if (offset >= m_size)
        return std::string();
    const std::uint64_t span = std::min<std::uint64_t>(limit, m_size - offset);
    const std::uint8_t* p = Read(offset, span);
    if (!p)
        return std::string();
    const auto* end = p + span;
    const auto* nul = std::find(p, end, std::uint8_t{0});
    if (nul == end)
        return std::string();
    return std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(nul - p));
}

CStringResult File::ReadCStringUtf8(std::uint64_t offset, std::size_t limit) const
{
    CStringResult result;
    if (offset >= m_size)
        return result;
    const std::uint64_t span = std::min<std::uint64_t>(limit, m_size - offset);
    const std::uint8_t* p = Read(offset, span);
    if (!p)
        return result;
    const auto* end = p + span;
    const auto* nul = std::find(p, end, std::uint8_t{0});
    if (nul == end)
        return result;
    std::wstring text;
    if (!TryConvertFromUtf8(std::string_view(reinterpret_cast<const char*>(p), static_cast<std::size_t>(nul - p)), text))
        return result;
    result.text = std::move(text);
    result.count = static_cast<std::size_t>(nul - p);
    return result;
}

CStringResult File::ReadCStringUtf16(std::uint64_t offset, std::size_t limit, bool littleEndian) const
{
    CStringResult result;
    if (offset >= m_size)
        return result;
    std::uint64_t span = std::min<std::uint64_t>(limit, m_size - offset);
    span &= ~std::uint64_t{1};
    const std::uint8_t* p = Read(offset, span);
    if (!p)
        return result;
    std::size_t units = 0;
    bool found = false;
    for (; units * 2 < span; ++units) {
        if (p[units * 2] == 0 && p[units * 2 + 1] == 0) {
            found = true;
            break;
        }
    }
    if (!found || !IsUtf16(p, units * 2, littleEndian))
        return result;
    result.text = ConvertFromUtf16(p, units * 2, littleEndian);
    result.count = units * 2;
    return result;
}

bool File::Save()
{
    if (m_path.empty()) {
        SetLastError("the file has no path");
        return false;
    }
    if (!WriteAllTo(wstring2path(m_path)))
        return false;
    SetDirty(false);
    return true;
}

bool File::SaveAs(const std::filesystem::path& target)
{
    if (!m_path.empty() && target == wstring2path(m_path))
        return Save();
    return WriteAllTo(target);
}

std::string File::GetLastError() const
{
    std::lock_guard<std::mutex> lock(m_errorMutex);
    return m_lastError;
}

void File::SetLastError(std::string text)
{
    std::lock_guard<std::mutex> lock(m_errorMutex);
    m_lastError = std::move(text);
}

bool File::WriteAllTo(const std::filesystem::path& requested)
{
    namespace fs = std::filesystem;
    if (requested.empty()) {
        SetLastError("empty target path");
        return false;
    }
    // Save through a symbolic link to the file it names, so that the link
    // stays a link.
    fs::path target = requested;
    std::error_code ec;
    if (fs::is_symlink(fs::symlink_status(requested, ec))) {
        const fs::path resolved = fs::weakly_canonical(requested, ec);
        if (!ec)
            target = resolved;
        // A link to a device or a FIFO: writing there would send the bytes
        // away (or replace the device node), and replacing the link would
        // break what the link is for.
        struct stat named {};
        if (::stat(target.c_str(), &named) == 0 && !S_ISREG(named.st_mode)) {
            SetLastError(requested.string() + " is a link to " + target.string() +
                         ", which is not a regular file: nothing was saved");
            return false;
        }
    }
    fs::path folder = target.parent_path();
    if (folder.empty())
        folder = ".";

    std::string pattern = (folder / ("." + target.filename().string() + ".XXXXXX")).string();
    std::vector<char> tmpl(pattern.begin(), pattern.end());
    tmpl.push_back('\0');
    FdGuard out;
    out.fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
    if (out.fd < 0) {
        SetLastError(ErrnoText("cannot create a temporary file in " + folder.string(), errno));
        return false;
    }
    const std::string tempPath(tmpl.data());
    auto fail = [&](const std::string& what, int err) {
        SetLastError(ErrnoText(what, err));
        ::unlink(tempPath.c_str());
        return false;
    };

    // Keep the permissions of the file being replaced; a new file gets the
    // usual 0666 less the umask.
    if (::fchmod(out.fd, ReplacementMode(target)) != 0)
        return fail("cannot set permissions of " + tempPath, errno);

    constexpr std::uint64_t kChunk = std::uint64_t{1} << 20;
    for (std::uint64_t offset = 0; offset < m_size; offset += kChunk) {
        const std::uint64_t n = std::min(kChunk, m_size - offset);
        const std::uint8_t* p = Read(offset, n);
        if (!p)
            return fail("cannot read the file at offset " + std::to_string(offset), EIO);
        if (!WriteAll(out.fd, p, static_cast<std::size_t>(n)))
            return fail("cannot write " + tempPath, errno);
    }
    if (::fsync(out.fd) != 0)
        return fail("cannot flush " + tempPath, errno);
    const int fd = out.fd;
    out.fd = -1;
    if (::close(fd) != 0)
        return fail("cannot close " + tempPath, errno);
    if (::rename(tempPath.c_str(), target.c_str()) != 0)
        return fail("cannot replace " + target.string(), errno);
    // Make the rename itself durable.
    FdGuard dir;
    dir.fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir.fd >= 0)
        ::fsync(dir.fd);
    SetLastError(std::string());
    return true;
}

// ---------------------------------------------------------------- FileMapped

FileMapped::FileMapped(const std::filesystem::path& path_) : FileMapped(path_, OpenedRegularFile(path_)) {}

FileMapped::FileMapped(const std::filesystem::path& path_, const OpenedRegularFile& opened)
    : File(path2wstring(Absolute(path_)), path2wstring(path_.filename()), 0)
{
    const int fd = opened.fd.fd;
    const std::uint64_t length = opened.size;
    if (length > std::numeric_limits<std::size_t>::max())
        throw std::system_error(EFBIG, std::generic_category(), "file too large to map: " + path_.string());
    if (length > 0) {
        // Private, writable mapping: writes stay in this process (copy on
        // write) and never reach the disk; no swap is reserved up front, so a
        // huge file costs nothing until its pages are touched.
        void* p = ::mmap(nullptr, static_cast<std::size_t>(length), PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_NORESERVE, fd, 0);
        if (p == MAP_FAILED)
            throw std::system_error(errno, std::generic_category(), "cannot map " + path_.string());
        m_base = static_cast<std::uint8_t*>(p);
        try {
            m_guardSlot = GuardMapping(m_base, static_cast<std::size_t>(length));
        } catch (...) {
            ::munmap(m_base, static_cast<std::size_t>(length));
            throw;
        }
    }
    m_size = length;
    writer = [this](std::uint64_t offset, const std::uint8_t* data, std::size_t n) {
        if (!InRange(offset, n, m_size) || (n > 0 && !data))
            return false;
        if (n > 0) {
            std::memmove(m_base + offset, data, n);
            NoteWrite();
        }
        return true;
    };
}

FileMapped::~FileMapped()
{
    // Released first: from here on a fault in this range is not ours.
    ReleaseGuard(m_guardSlot);
    if (m_base)
        ::munmap(m_base, static_cast<std::size_t>(m_size));
}

bool FileMapped::WasTruncated() const
{
    return m_guardSlot >= 0 &&
           g_guardSlots[static_cast<std::size_t>(m_guardSlot)].truncated.load(std::memory_order_acquire);
}

const std::uint8_t* FileMapped::Read(std::uint64_t offset, std::uint64_t n) const
{
    if (!InRange(offset, n, m_size))
        return nullptr;
    return m_base ? m_base + offset : kNoBytes;
}

// ---------------------------------------------------------------- CFile

namespace {

constexpr std::size_t kHugePage = std::size_t{1} << 21;
// A file of two slices or more is read in slices of one huge page each on
// several threads.
constexpr std::size_t kReadSlice = kHugePage;

// Room for `size` bytes, not initialised. A large array starts on a huge page
// and is advised to be backed by huge pages: the first write to a fresh page
// is what costs most in reading a file into memory.
std::unique_ptr<std::uint8_t, CFile::FreeBytes> AllocateBytes(std::size_t size)
{
    const std::size_t align = size >= 2 * kHugePage ? kHugePage : alignof(std::max_align_t);
    const std::size_t rounded = (size + align - 1) / align * align;
    if (rounded < size)
        throw std::bad_alloc();
    std::unique_ptr<std::uint8_t, CFile::FreeBytes> bytes(
        static_cast<std::uint8_t*>(::operator new(rounded, std::align_val_t{align})), CFile::FreeBytes{align});
    AdviseHugePages(bytes.get(), rounded);
    return bytes;
}

// Reads [offset, offset + n) of the descriptor into `out`; answers how many
// bytes there were (fewer when the file ends sooner).
std::size_t ReadAt(int fd, std::uint8_t* out, std::uint64_t offset, std::size_t n, const std::filesystem::path& where)
{
    std::size_t done = 0;
    while (done < n) {
        const std::size_t want = std::min<std::size_t>(n - done, std::size_t{1} << 30);
        const ssize_t got = ::pread(fd, out + done, want, static_cast<off_t>(offset + done));
        if (got < 0) {
            if (errno == EINTR || errno == EAGAIN)
                continue;
            throw std::system_error(errno, std::generic_category(), "cannot read " + where.string());
        }
        if (got == 0)
            break;
        done += static_cast<std::size_t>(got);
    }
    return done;
}

// Reads `size` bytes of the descriptor into `out`, in slices on up to one
// thread per core for a large file; answers how many bytes were read: the
// bytes up to the first slice that came back short (the file shrank while
// it was read).
std::size_t ReadWhole(int fd, std::uint8_t* out, std::size_t size, const std::filesystem::path& where)
{
    const std::size_t slices = (size + kReadSlice - 1) / kReadSlice;
    const std::size_t cores = std::clamp(CoresAvailable(), 1u, 64u);
    const int threads = static_cast<int>(std::min(cores, slices));
    if (threads <= 1)
        return ReadAt(fd, out, 0, size, where);
    std::vector<std::size_t> got(slices, 0);
    ForRanges(slices, 1, threads, [&](std::size_t first, std::size_t) {
        const std::size_t at = first * kReadSlice;
        got[first] = ReadAt(fd, out + at, at, std::min(kReadSlice, size - at), where);
    });
    std::size_t done = 0;
    for (std::size_t slice = 0; slice < slices; ++slice) {
        done += got[slice];
        if (got[slice] < std::min(kReadSlice, size - slice * kReadSlice))
            break;
    }
    return done;
}

} // namespace

void CFile::FreeBytes::operator()(std::uint8_t* p) const { ::operator delete(p, std::align_val_t{align}); }

CFile::CFile(const std::filesystem::path& path_) : CFile(path_, OpenedRegularFile(path_)) {}

CFile::CFile(const std::filesystem::path& path_, const OpenedRegularFile& opened)
    : File(path2wstring(Absolute(path_)), path2wstring(path_.filename()), 0)
{
    const int fd = opened.fd.fd;
    const std::uint64_t length = opened.size;
    if (length > static_cast<std::uint64_t>(std::numeric_limits<std::ptrdiff_t>::max()))
        throw std::length_error("file too large to read: " + path_.string());
    if (length > 0) {
        m_bytes = AllocateBytes(static_cast<std::size_t>(length));
        m_size = ReadWhole(fd, m_bytes.get(), static_cast<std::size_t>(length), path_);
    }
    writer = [this](std::uint64_t offset, const std::uint8_t* data, std::size_t n) {
        if (!InRange(offset, n, m_size) || (n > 0 && !data))
            return false;
        if (n > 0) {
            std::memmove(m_bytes.get() + offset, data, n);
            NoteWrite();
        }
        return true;
    };
}

const std::uint8_t* CFile::Read(std::uint64_t offset, std::uint64_t n) const
{
    if (!InRange(offset, n, m_size))
        return nullptr;
    return m_size == 0 ? kNoBytes : m_bytes.get() + offset;
}

// ---------------------------------------------------------------- choosing

bool MayMapInPlace(const FileOnDiskFacts& facts)
{
    if (facts.readOnlyFileSystem)
        return true;
    constexpr std::uint32_t kAdministrator = 0;
    return facts.owner == kAdministrator && facts.user != kAdministrator && (facts.mode & (S_IWGRP | S_IWOTH)) == 0;
}

std::shared_ptr<File> OpenFileForAnalysis(const std::filesystem::path& path)
{
    const OpenedRegularFile opened(path);
    struct stat st {};
    struct statvfs mount {};
    FileOnDiskFacts facts;
    if (::fstat(opened.fd.fd, &st) == 0) {
        facts.owner = st.st_uid;
        facts.mode = st.st_mode;
        facts.user = ::geteuid();
        facts.readOnlyFileSystem = ::fstatvfs(opened.fd.fd, &mount) == 0 && (mount.f_flag & ST_RDONLY) != 0;
        // Mapping needs a size the address space can hold; otherwise the
        // copy reports why the file cannot be held.
        if (MayMapInPlace(facts) && opened.size <= std::numeric_limits<std::size_t>::max()) {
            // A mapping that cannot be made (no address space, every guard
            // slot taken) leaves the copy, which opens what mapping cannot.
            try {
                return std::shared_ptr<File>(new FileMapped(path, opened));
            } catch (const std::system_error&) {
            }
        }
    }
    return std::shared_ptr<File>(new CFile(path, opened));
}

// ---------------------------------------------------------------- FileBuffer

FileBuffer::FileBuffer(std::vector<std::uint8_t> bytes_, std::wstring name_, std::wstring path_)
    : File(std::move(path_), std::move(name_), bytes_.size()), m_bytes(std::move(bytes_))
{
    writer = [this](std::uint64_t offset, const std::uint8_t* data, std::size_t n) {
        if (!InRange(offset, n, m_size) || (n > 0 && !data))
            return false;
        if (n > 0) {
            std::memmove(m_bytes.data() + offset, data, n);
            NoteWrite();
        }
        return true;
    };
}

const std::uint8_t* FileBuffer::Read(std::uint64_t offset, std::uint64_t n) const
{
    if (!InRange(offset, n, m_size))
        return nullptr;
    return m_bytes.empty() ? kNoBytes : m_bytes.data() + offset;
}

// ---------------------------------------------------------------- FileSnippet

FileSnippet::FileSnippet(std::shared_ptr<File> file, std::wstring name_, std::uint64_t start_, std::uint64_t size_)
    : File(std::wstring(), std::move(name_), 0), m_parent(std::move(file)), m_start(start_)
{
    if (!m_parent)
        throw std::invalid_argument("file snippet without a file");
    const std::uint64_t parentSize = m_parent->GetSize();
    if (m_start > parentSize)
        m_start = parentSize;
    m_size = std::min(size_, parentSize - m_start);
    writer = [this](std::uint64_t offset, const std::uint8_t* data, std::size_t n) {
        if (!InRange(offset, n, m_size))
            return false;
        if (!m_parent->writer(m_start + offset, data, n))
            return false;
        if (n > 0)
            NoteWrite();
        return true;
    };
}

const std::uint8_t* FileSnippet::Read(std::uint64_t offset, std::uint64_t n) const
{
    if (!InRange(offset, n, m_size))
        return nullptr;
    return m_parent->Read(m_start + offset, n);
}

} // namespace zefra
