// libarchive, loaded the first time a file that is not an executable is
// looked at as an archive (engine internal). Most files a batch of samples
// holds are executables, which never need it, and the library with the
// libraries it brings (XML, ICU, the compressors) is a large part of every
// program's start when it is linked.
#pragma once

#include <archive.h>
#include <archive_entry.h>

#include <string>

namespace zefra {

// The library's functions the archive file system calls.
#define QUORIX_LIBARCHIVE_FUNCTIONS(X)                                                                           \
    X(archive_entry_filetype)                                                                                     \
    X(archive_entry_hardlink)                                                                                     \
    X(archive_entry_hardlink_utf8)                                                                                \
    X(archive_entry_hardlink_w)                                                                                   \
    X(archive_entry_is_encrypted)                                                                                 \
    X(archive_entry_mtime)                                                                                        \
    X(archive_entry_mtime_is_set)                                                                                 \
    X(archive_entry_pathname)                                                                                     \
    X(archive_entry_pathname_utf8)                                                                                \
    X(archive_entry_pathname_w)                                                                                   \
    X(archive_entry_size)                                                                                         \
    X(archive_entry_size_is_set)                                                                                  \
    X(archive_entry_strmode)                                                                                      \
    X(archive_entry_symlink_utf8)                                                                                 \
    X(archive_entry_symlink_w)                                                                                    \
    X(archive_error_string)                                                                                       \
    X(archive_filter_bytes)                                                                                       \
    X(archive_filter_code)                                                                                        \
    X(archive_filter_count)                                                                                       \
    X(archive_format)                                                                                             \
    X(archive_format_name)                                                                                        \
    X(archive_read_add_passphrase)                                                                                \
    X(archive_read_data)                                                                                          \
    X(archive_read_free)                                                                                          \
    X(archive_read_header_position)                                                                               \
    X(archive_read_new)                                                                                           \
    X(archive_read_next_header)                                                                                   \
    X(archive_read_open_memory)                                                                                   \
    X(archive_read_support_filter_all)                                                                            \
    X(archive_read_support_filter_bzip2)                                                                          \
    X(archive_read_support_filter_gzip)                                                                           \
    X(archive_read_support_filter_lz4)                                                                            \
    X(archive_read_support_filter_lzma)                                                                           \
    X(archive_read_support_filter_xz)                                                                             \
    X(archive_read_support_filter_zstd)                                                                           \
    X(archive_read_support_format_7zip)                                                                           \
    X(archive_read_support_format_ar)                                                                             \
    X(archive_read_support_format_cab)                                                                            \
    X(archive_read_support_format_cpio)                                                                           \
    X(archive_read_support_format_gnutar)                                                                         \
    X(archive_read_support_format_iso9660)                                                                        \
    X(archive_read_support_format_lha)                                                                            \
    X(archive_read_support_format_rar)                                                                            \
    X(archive_read_support_format_rar5)                                                                           \
    X(archive_read_support_format_raw)                                                                            \
    X(archive_read_support_format_tar)                                                                            \
    X(archive_read_support_format_xar)                                                                            \
    X(archive_read_support_format_zip)                                                                            \
    X(archive_read_support_format_zip_streamable)

// One member a function, of the function's own name and type.
struct LibArchiveApi {
#define QUORIX_LIBARCHIVE_MEMBER(name) decltype(&::name) name = nullptr;
    QUORIX_LIBARCHIVE_FUNCTIONS(QUORIX_LIBARCHIVE_MEMBER)
#undef QUORIX_LIBARCHIVE_MEMBER
};

// The file name the library is loaded by: the one of the major version of
// the headers the archive file system is built with.
inline constexpr const char* kLibArchiveLibrary = "libarchive.so.13";
static_assert(ARCHIVE_VERSION_NUMBER / 1000000 == 3, "the archive file system is written for libarchive 3");

// The functions, loaded on the first call (any thread; later calls return
// at once); null when the library or one of its functions cannot be
// loaded, for good: LibArchiveLoadError then says why.
const LibArchiveApi* LoadLibArchive();

// Why LoadLibArchive failed, naming the library; empty before it is tried
// and when it loaded.
std::string LibArchiveLoadError();

} // namespace zefra
