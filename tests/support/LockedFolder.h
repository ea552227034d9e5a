#pragma once

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

namespace tess::test {

// Makes a folder's entries unremovable for this process (an immutable folder for root, a read-only
// one otherwise), or undoes it; false when this file system or process cannot.
inline bool lockFolder(const std::filesystem::path& path, bool locked)
{
    if (::geteuid() != 0)
        return ::chmod(path.c_str(), locked ? 0500 : 0700) == 0;
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY);
    if (fd < 0)
        return false;
    int flags = 0;
    bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (done) {
        flags = locked ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
        done = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    ::close(fd);
    return done;
}

} // namespace tess::test
