// A file descriptor closed when the guard goes out of scope.
#pragma once

#include <unistd.h>

namespace zefra {

struct FdGuard {
    int fd = -1;
    ~FdGuard()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

} // namespace zefra
