// The analysed bytes. A zefra::File is a fixed-size run of bytes with a
// display name and, when it came from disk, its own path. Readers get the
// bytes in place (a pointer that stays valid while the file object lives) or
// nothing when the range is not wholly inside the file; nothing is ever read
// past the end. Every change goes through the file's writer and lands in
// memory only: the disk copy changes when Save or SaveAs is called, and both
// write a temporary file beside the target and rename it over the target, so
// a failed save leaves the old file as it was.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace zefra {

// Writes `length` bytes at a file offset; answers whether they were written.
// A write that does not lie wholly inside the file is refused (the size of a
// file never changes).
using FileWriter = std::function<bool(std::uint64_t offset, const std::uint8_t* data, std::size_t length)>;

// A C string found in a file: its text and its length in bytes, terminator
// not counted (0 when no string was found, or the string is empty).
struct CStringResult {
    std::wstring text;
    std::size_t count = 0;
};

class File {
public:
    virtual ~File();

    File(const File&) = delete;
    File& operator=(const File&) = delete;

    // Own path on disk; empty for a file built in memory.
    const std::wstring& GetPath() const { return m_path; }
    // Display name (for a file on disk, its name without folder).
    const std::wstring& GetName() const { return m_name; }
    std::uint64_t GetSize() const { return m_size; }

    // `n` bytes at `offset` in place, or nullptr when [offset, offset + n)
    // is not wholly inside the file. A read of 0 bytes inside or at the end
    // of the file answers a valid (not dereferenceable) pointer.
    virtual const std::uint8_t* Read(std::uint64_t offset, std::uint64_t n) const = 0;

    // Copies of the bytes of [offset, offset + n) that lie inside the file:
    // shorter than n when the range runs past the end, empty when the offset
    // is at or past the end.
    std::string ReadCopy(std::uint64_t offset, std::uint64_t n) const;
    std::vector<std::uint8_t> ReadCopyVector(std::uint64_t offset, std::uint64_t n) const;

    // Zero-terminated strings at an offset whose terminator lies within
    // `limit` bytes (and inside the file). Empty text / count 0 when there is
    // none. The UTF-8 and UTF-16 readers also answer none when the bytes
    // before the terminator are not valid in that encoding. For UTF-16 the
    // terminator is a zero unit at an even distance from the offset.
    std::string ReadCStringAscii(std::uint64_t offset, std::size_t limit) const;
    CStringResult ReadCStringUtf8(std::uint64_t offset, std::size_t limit) const;
    CStringResult ReadCStringUtf16(std::uint64_t offset, std::size_t limit, bool littleEndian) const;

    // Writes through `writer` (a convenience; the writer itself may be
    // called directly).
    bool Write(std::uint64_t offset, const std::uint8_t* data, std::size_t length) const
    {
        return writer(offset, data, length);
    }

    // Writes the bytes back to the own path; false when the file has no path
    // or the write failed. Clears the dirty state on success.
    virtual bool Save();
    // Writes all bytes to `target`; false on failure. The file keeps its own
    // path and its dirty state (the copy on its own path is unchanged),
    // unless `target` is its own path, which is the same as Save.
    virtual bool SaveAs(const std::filesystem::path& target);

    // True once a write succeeded since the file was opened or last saved to
    // its own path.
    bool IsDirty() const { return m_dirty.load(std::memory_order_acquire); }
    void SetDirty(bool value) { m_dirty.store(value, std::memory_order_release); }

    // How many writes changed bytes of the file since it was made: every
    // writer counts each write of at least one byte, and saving does not
    // reset the count (unlike the dirty state). Equal counts at two moments
    // mean the same bytes, short of a truncation (WasTruncated). A snippet
    // answers its parent's count: its bytes are the parent's. Any thread.
    virtual std::uint64_t GetWriteCount() const { return m_writes.load(std::memory_order_acquire); }

    // The text of the last failed Save / SaveAs (empty after a success).
    std::string GetLastError() const;

    // True once the file was found shorter on disk than when it was opened
    // (another program truncated it under a mapping): the bytes past its new
    // end read as zeros since. Any thread.
    virtual bool WasTruncated() const { return false; }

    // The file's writer (offset, bytes, length) -> written. Set by every kind
    // of file; calling an empty writer throws std::bad_function_call.
    FileWriter writer;

protected:
    File(std::wstring path_, std::wstring name_, std::uint64_t size_);

    // Writes [0, size) to `target` through a temporary file in the same
    // folder, renamed over `target` once complete.
    bool WriteAllTo(const std::filesystem::path& target);
    void SetLastError(std::string text);
    // What every writer does once it changed bytes: the file turns dirty
    // and its write count grows.
    void NoteWrite()
    {
        m_writes.fetch_add(1, std::memory_order_acq_rel);
        SetDirty(true);
    }

    std::wstring m_path;
    std::wstring m_name;
    std::uint64_t m_size = 0;
    std::atomic<bool> m_dirty{false};
    std::atomic<std::uint64_t> m_writes{0};

private:
    mutable std::mutex m_errorMutex;
    std::string m_lastError;
};

// A regular file opened for reading (file.cpp): its descriptor and size.
struct OpenedRegularFile;

// A file on disk mapped into memory, copy-on-write: changes stay in this
// process until saved. Opening is constant in time and memory whatever the
// size of the file. Throws std::system_error when the path cannot be opened
// or mapped.
//
// Another program may truncate the file while it is mapped; touching a page
// past the new end would then raise SIGBUS. The mapping is guarded: such a
// page is replaced by zeros (from there to the end of the mapping), the
// faulting read goes on, and WasTruncated() turns true. The guard chains to
// the SIGBUS handler that was installed before the first mapping was made.
class FileMapped : public File {
public:
    explicit FileMapped(const std::filesystem::path& path_);
    ~FileMapped() override;

    const std::uint8_t* Read(std::uint64_t offset, std::uint64_t n) const override;
    bool WasTruncated() const override;

private:
    friend std::shared_ptr<File> OpenFileForAnalysis(const std::filesystem::path& path);
    FileMapped(const std::filesystem::path& path_, const OpenedRegularFile& opened);

    std::uint8_t* m_base = nullptr;
    // The guard's slot of this mapping; -1 without one (an empty file).
    int m_guardSlot = -1;
};

// A file on disk read whole into memory: a copy of its bytes that nothing
// done to the file afterwards changes (a file that shrinks while it is read
// keeps the bytes read before its new end). A large file is read in slices
// on several threads. Throws std::system_error when the path cannot be
// opened or read, std::length_error or std::bad_alloc when it cannot be held
// in memory.
class CFile : public File {
public:
    explicit CFile(const std::filesystem::path& path_);

    const std::uint8_t* Read(std::uint64_t offset, std::uint64_t n) const override;

    // Frees the bytes, allocated with this alignment.
    struct FreeBytes {
        std::size_t align;
        void operator()(std::uint8_t* p) const;
    };

private:
    friend std::shared_ptr<File> OpenFileForAnalysis(const std::filesystem::path& path);
    CFile(const std::filesystem::path& path_, const OpenedRegularFile& opened);

    std::unique_ptr<std::uint8_t, FreeBytes> m_bytes;
};

// What decides whether a file on disk may be mapped rather than copied.
struct FileOnDiskFacts {
    std::uint32_t owner = 0;        // the owner's user id
    std::uint32_t mode = 0;         // permission bits (st_mode)
    bool readOnlyFileSystem = false;
    std::uint32_t user = 0;         // the effective user id of this process
};

// Whether nobody is expected to change the file's bytes in place while it
// is open, so that mapping it (FileMapped) shows the bytes it had when it was
// opened, as a copy would, without holding a second copy of them: a file on
// a read-only file system, or a file of the administrator (user 0) that
// neither its group nor others may write, opened by another user. Installed
// programs and libraries are such files, and installers replace them by
// renaming a new file over them, which leaves an open mapping on the old
// bytes. Any other file may be rewritten in place by its owner while it is
// open (a linker writing its output, a copy over it, a tool of the same
// user), and is read whole instead.
bool MayMapInPlace(const FileOnDiskFacts& facts);

// Opens a file on disk for analysis: mapped where MayMapInPlace allows it,
// else read whole (CFile). The decision and the bytes come from one open
// descriptor, so a file renamed over the path meanwhile cannot slip between
// them. Edits stay in this process either way. Throws as the two file
// classes do.
std::shared_ptr<File> OpenFileForAnalysis(const std::filesystem::path& path);

// Bytes in memory under a display name; `path` is usually empty (a buffer
// made from a transform, a download, a script, ...).
class FileBuffer : public File {
public:
    FileBuffer(std::vector<std::uint8_t> bytes_, std::wstring name_, std::wstring path_);

    const std::uint8_t* Read(std::uint64_t offset, std::uint64_t n) const override;

private:
    std::vector<std::uint8_t> m_bytes;
};

// A window [start, start + size) onto another file, clipped to that file's
// end. Reads and writes go to the other file (shifted by `start`); the
// snippet has no path of its own.
class FileSnippet : public File {
public:
    FileSnippet(std::shared_ptr<File> file, std::wstring name_, std::uint64_t start_, std::uint64_t size_);

    const std::uint8_t* Read(std::uint64_t offset, std::uint64_t n) const override;

    const std::shared_ptr<File>& GetParent() const { return m_parent; }
    std::uint64_t GetStart() const { return m_start; }
    bool WasTruncated() const override { return m_parent->WasTruncated(); }
    std::uint64_t GetWriteCount() const override { return m_parent->GetWriteCount(); }

private:
    std::shared_ptr<File> m_parent;
    std::uint64_t m_start = 0;
};

} // namespace zefra
