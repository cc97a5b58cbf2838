// Keeping the files a file type unpacks, for commands that unpack several
// entries of a container (or one entry several times).
#pragma once

#include "engine/core/filetype.h"

#include <cstdint>
#include <memory>

namespace zefra {

// While a guard of a file type lives, FileType::Open keeps each file it
// unpacks and hands the same file out again without unpacking it anew (a
// failed or refused open is never kept). The files go with the last guard
// of the file type. At most kMaxCachedBytes are kept; a larger file is
// handed out but not kept. Guards may live on any thread.
class VirtualFileCacheGuard {
public:
    static constexpr std::uint64_t kMaxCachedBytes = std::uint64_t{512} << 20;

    explicit VirtualFileCacheGuard(std::shared_ptr<const FileType> type);
    ~VirtualFileCacheGuard();
    VirtualFileCacheGuard(const VirtualFileCacheGuard&) = delete;
    VirtualFileCacheGuard& operator=(const VirtualFileCacheGuard&) = delete;

private:
    std::shared_ptr<const FileType> m_type;
};

} // namespace zefra
