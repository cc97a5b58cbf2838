"""Reading the files of the data folders, the user's among them: regular
files only.

A named pipe would block its reader for ever, a device such as /dev/zero
never ends, and opening some devices has effects of its own. So a file is
looked at before it is opened, opened without blocking, and looked at again
once open (it may have been replaced meanwhile); anything but a regular file
(a symbolic link counts as what it names) is refused with OSError, and so is
a file larger than the limit.
"""

import errno
import os
import stat

# The largest file read unless the caller says otherwise: far above any
# script, module or list the program keeps in these folders.
MAX_SIZE = 16 << 20


def _kind(mode):
    if stat.S_ISDIR(mode):
        return "a folder"
    if stat.S_ISFIFO(mode):
        return "a named pipe"
    if stat.S_ISCHR(mode) or stat.S_ISBLK(mode):
        return "a device"
    if stat.S_ISSOCK(mode):
        return "a socket"
    return "a special file"


def _refuse(path, mode):
    return OSError(errno.EINVAL, "%s, not a regular file" % _kind(mode), str(path))


def is_regular(path):
    """Whether `path` names a regular file (links followed)."""
    try:
        return stat.S_ISREG(os.stat(path).st_mode)
    except (OSError, ValueError):
        return False


def _open_regular(path):
    """A descriptor of the regular file `path` and its fstat; OSError for
    anything else."""
    info = os.stat(path)
    if not stat.S_ISREG(info.st_mode):
        raise _refuse(path, info.st_mode)
    fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | getattr(os, "O_NOCTTY", 0) | getattr(os, "O_CLOEXEC", 0))
    try:
        info = os.fstat(fd)
        if not stat.S_ISREG(info.st_mode):
            raise _refuse(path, info.st_mode)
    except BaseException:
        os.close(fd)
        raise
    return fd, info


def read_head(path, size):
    """(the first `size` bytes, the file's size) of the regular file
    `path`; OSError for anything else and for a failed read."""
    fd, info = _open_regular(path)
    try:
        chunks = []
        got = 0
        while got < size:
            chunk = os.read(fd, min(1 << 16, size - got))
            if not chunk:
                break
            got += len(chunk)
            chunks.append(chunk)
        return b"".join(chunks), info.st_size
    finally:
        os.close(fd)


def read_regular(path, limit=MAX_SIZE):
    """The bytes of the regular file `path`; OSError for anything else, for
    a file over `limit` bytes and for a failed read."""
    fd, info = _open_regular(path)
    try:
        if info.st_size > limit:
            raise OSError(errno.EFBIG, "larger than %d bytes" % limit, str(path))
        chunks = []
        size = 0
        while True:
            chunk = os.read(fd, 1 << 16)
            if not chunk:
                break
            size += len(chunk)
            if size > limit:
                raise OSError(errno.EFBIG, "larger than %d bytes" % limit, str(path))
            chunks.append(chunk)
        return b"".join(chunks)
    finally:
        os.close(fd)
