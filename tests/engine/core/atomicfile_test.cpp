// Permissions and file types of saves: a project file written atomically and
// a file saved over what is at its path (nothing, a regular file, a link to
// a device or to a regular file, a FIFO).
#include "engine/core/atomicfile.h"
#include "engine/core/file.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace atomicfile_test {

namespace fs = std::filesystem;

namespace {

class SaveModes : public testing::Test
{
protected:
    void SetUp() override
    {
        std::string pattern = (fs::temp_directory_path() / "zefra-modes-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        m_dir = pattern;
        m_oldMask = ::umask(022);
        // A device of our own where we may make one (so that nothing can
        // touch the system's), else the system's zero device.
        m_device = m_dir / "zero-device";
        if (::mknod(m_device.c_str(), S_IFCHR | 0666, makedev(1, 5)) != 0)
            m_device = "/dev/zero";
        else
            ::chmod(m_device.c_str(), 0666);
    }
    void TearDown() override
    {
        ::umask(m_oldMask);
        std::error_code ignored;
        fs::remove_all(m_dir, ignored);
    }

    // What is at a path before a save.
    enum class Before { Nothing, Regular0600, LinkToDevice, LinkToRegular0640, Fifo };

    struct Case
    {
        const char* name;
        Before before;
    };
    static constexpr Case Cases[] = {{"no file", Before::Nothing},
                                     {"regular file 0600", Before::Regular0600},
                                     {"link to a device", Before::LinkToDevice},
                                     {"link to a regular file 0640", Before::LinkToRegular0640},
                                     {"FIFO", Before::Fifo}};

    fs::path Prepare(Before before)
    {
        const fs::path path = m_dir / "target";
        fs::remove(path);
        fs::remove(m_dir / "real");
        switch (before) {
        case Before::Nothing:
            break;
        case Before::Regular0600:
            std::ofstream(path) << "old";
            ::chmod(path.c_str(), 0600);
            break;
        case Before::LinkToDevice:
            fs::create_symlink(m_device, path);
            break;
        case Before::LinkToRegular0640:
            std::ofstream(m_dir / "real") << "old";
            ::chmod((m_dir / "real").c_str(), 0640);
            fs::create_symlink(m_dir / "real", path);
            break;
        case Before::Fifo:
            ::mkfifo(path.c_str(), 0666);
            ::chmod(path.c_str(), 0666);
            break;
        }
        return path;
    }

    static std::string Content(const fs::path& path)
    {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    static struct stat LinkStatus(const fs::path& path)
    {
        struct stat status {};
        ::lstat(path.c_str(), &status);
        return status;
    }

    void ExpectDeviceUntouched()
    {
        struct stat device {};
        ASSERT_EQ(::stat(m_device.c_str(), &device), 0);
        EXPECT_TRUE(S_ISCHR(device.st_mode));
    }

    fs::path m_dir;
    fs::path m_device;
    mode_t m_oldMask = 022;
};

// A project file: whatever is at the path is replaced by a regular file
// (a link too, as it always was, keeping the permissions of the regular
// file it named); only a regular file lends its permissions, anything else
// gives way to the umask's.
TEST_F(SaveModes, AnAtomicWriteTakesPermissionsOnlyFromARegularFile)
{
    const mode_t expected[] = {0644, 0600, 0644, 0640, 0644};
    for (std::size_t i = 0; i < std::size(Cases); ++i) {
        SCOPED_TRACE(Cases[i].name);
        const fs::path path = Prepare(Cases[i].before);
        ASSERT_NO_THROW(zefra::WriteFileAtomically(path, "project"));
        const struct stat status = LinkStatus(path);
        EXPECT_TRUE(S_ISREG(status.st_mode));
        EXPECT_EQ(status.st_mode & 07777, expected[i]);
        EXPECT_EQ(Content(path), "project");
        if (Cases[i].before == Before::LinkToRegular0640) {
            EXPECT_EQ(Content(m_dir / "real"), "old");
        }
    }
    ExpectDeviceUntouched();
}

// A new file is never writable by others, whatever the umask: an open umask
// gives 0644, a stricter one is kept.
TEST_F(SaveModes, ANewFileIsNeverWritableByOthersWhateverTheUmask)
{
    const struct {
        mode_t umask;
        mode_t mode;
    } cases[] = {{0, 0644}, {002, 0644}, {022, 0644}, {027, 0640}, {077, 0600}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.umask);
        ::umask(c.umask);
        const fs::path project = Prepare(Before::Nothing);
        ASSERT_NO_THROW(zefra::WriteFileAtomically(project, "project"));
        EXPECT_EQ(LinkStatus(project).st_mode & 07777, c.mode);
        const fs::path saved = m_dir / "saved";
        fs::remove(saved);
        zefra::FileBuffer file(std::vector<std::uint8_t>{'n', 'e', 'w'}, L"buffer", L"");
        ASSERT_TRUE(file.SaveAs(saved)) << file.GetLastError();
        EXPECT_EQ(LinkStatus(saved).st_mode & 07777, c.mode);
    }
}

// A file saved as: a link to a regular file stays a link and that file gets
// the bytes; a link to a device is refused with the reason and nothing
// changes; anything else at the path is replaced by a regular file.
TEST_F(SaveModes, ASaveFollowsLinksOnlyToRegularFiles)
{
    struct Result
    {
        bool saved;
        mode_t mode;
    };
    const Result expected[] = {{true, 0644}, {true, 0600}, {false, 0}, {true, 0640}, {true, 0644}};
    for (std::size_t i = 0; i < std::size(Cases); ++i) {
        SCOPED_TRACE(Cases[i].name);
        const fs::path path = Prepare(Cases[i].before);
        zefra::FileBuffer file(std::vector<std::uint8_t>{'n', 'e', 'w'}, L"buffer", L"");
        ASSERT_EQ(file.SaveAs(path), expected[i].saved) << file.GetLastError();
        if (!expected[i].saved) {
            EXPECT_NE(file.GetLastError().find("not a regular file"), std::string::npos) << file.GetLastError();
            EXPECT_TRUE(fs::is_symlink(path));
            EXPECT_EQ(fs::read_symlink(path), m_device);
            continue;
        }
        const bool link = Cases[i].before == Before::LinkToRegular0640;
        EXPECT_EQ(fs::is_symlink(path), link);
        const fs::path written = link ? m_dir / "real" : path;
        const struct stat status = LinkStatus(written);
        EXPECT_TRUE(S_ISREG(status.st_mode));
        EXPECT_EQ(status.st_mode & 07777, expected[i].mode);
        EXPECT_EQ(Content(written), "new");
    }
    ExpectDeviceUntouched();
}

} // namespace

} // namespace atomicfile_test
