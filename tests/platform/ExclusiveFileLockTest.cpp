#include "platform/base/ExclusiveFileLock.h"
#include "tests/support/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <system_error>
#include <unistd.h>

namespace tess {
namespace {

namespace fs = std::filesystem;

// Whether another process could take the lock now (it tries once and ends).
bool anotherProcessGetsIt(const fs::path& file)
{
    const pid_t child = ::fork();
    if (child == 0)
        ::_exit(ExclusiveFileLock::tryAcquire(file) ? 0 : 1);
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(ExclusiveFileLock, OneHolderAtATimeInThisProcessAndAcrossProcesses)
{
    test::TemporaryDirectory folder;
    const fs::path file = folder.path() / "instance.lock";
    {
        auto held = ExclusiveFileLock::tryAcquire(file);
        ASSERT_TRUE(held);
        struct stat status {};
        ASSERT_EQ(::stat(file.c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 0777, 0600u);
        EXPECT_FALSE(ExclusiveFileLock::tryAcquire(file));
        EXPECT_FALSE(anotherProcessGetsIt(file));
        // Moved, it is still held once.
        auto moved = std::move(*held);
        held.reset();
        EXPECT_FALSE(ExclusiveFileLock::tryAcquire(file));
    }
    // Let go with its holder: the next start takes it.
    EXPECT_TRUE(anotherProcessGetsIt(file));
    EXPECT_TRUE(ExclusiveFileLock::tryAcquire(file));
    // A lock file that cannot be made is an error, never a lock.
    EXPECT_THROW((void)ExclusiveFileLock::tryAcquire(folder.path() / "missing" / "instance.lock"), std::system_error);
    fs::create_symlink(file, folder.path() / "link.lock");
    EXPECT_THROW((void)ExclusiveFileLock::tryAcquire(folder.path() / "link.lock"), std::system_error);
}

} // namespace
} // namespace tess
