// Replacing a file's content as one step, through a temporary file renamed
// over it.
#include "engine/core/atomicfile.h"

#include <cerrno>
#include <fstream>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zefra {

// Read from the system where it tells it: setting the umask to read it would
// give a file another thread creates in between the wrong permissions.
mode_t CurrentUmask()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("Umask:", 0) == 0) {
            try {
                return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8) & 0777);
            } catch (const std::exception&) {
                // A value that does not parse ends the search and leaves the answer to the umask
                // calls below.
                break;
            }
        }
    }
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return mask;
}

mode_t ReplacementMode(const std::filesystem::path& target)
{
    struct stat old {};
    if (::stat(target.c_str(), &old) == 0 && S_ISREG(old.st_mode))
        return old.st_mode & 07777;
    // With a umask of 077 this gives 0600.
    return 0644 & ~CurrentUmask();
}

void WriteFileAtomically(const std::filesystem::path& target, const std::string& content)
{
    namespace fs = std::filesystem;
    fs::path folder = target.parent_path();
    // A bare file name has an empty parent path, which could be neither searched nor opened below.
    if (folder.empty())
        folder = ".";
    // In the target's own folder, because rename cannot move a file to another file system.
    std::string pattern = (folder / ("." + target.filename().string() + ".XXXXXX")).string();
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    const int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0)
        throw std::system_error(errno, std::generic_category(), "cannot create a file in " + folder.string());
    const std::string temp(name.data());
    auto fail = [&](const std::string& what) {
        // Saved first, since close and unlink may overwrite errno.
        const int err = errno;
        ::close(fd);
        ::unlink(temp.c_str());
        throw std::system_error(err, std::generic_category(), what);
    };
    // Set explicitly because mkostemp creates the file as 0600. The mask drops the set-user-ID,
    // set-group-ID and sticky bits: 04755 becomes 0755.
    if (::fchmod(fd, ReplacementMode(target) & 0777) != 0)
        fail("cannot set the permissions of " + temp);
    const char* p = content.data();
    std::size_t left = content.size();
    while (left > 0) {
        const ssize_t done = ::write(fd, p, left);
        if (done < 0) {
            if (errno == EINTR)
                continue;
            fail("cannot write " + temp);
        }
        // write may take fewer bytes than asked, so the loop goes on from where it stopped.
        p += done;
        left -= static_cast<std::size_t>(done);
    }
    // Before the rename, so that a crash cannot leave the target's name on unwritten content.
    if (::fsync(fd) != 0)
        fail("cannot flush " + temp);
    if (::close(fd) != 0) {
        // Not through fail, which would close fd a second time.
        const int err = errno;
        ::unlink(temp.c_str());
        throw std::system_error(err, std::generic_category(), "cannot close " + temp);
    }
    if (::rename(temp.c_str(), target.c_str()) != 0) {
        const int err = errno;
        ::unlink(temp.c_str());
        throw std::system_error(err, std::generic_category(), "cannot replace " + target.string());
    }
    // Flushes the renamed entry itself. Errors are ignored, as the target is already replaced.
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
}

} // namespace zefra
