#pragma once

#include <ctime>
#include <sys/stat.h>
#include <sys/types.h>

namespace tess {

// What tells one version of a file from another without reading it: the file (device and inode; a
// replacement is a new file), its size and its modification and change times (a change of mode or
// owner moves the change time).
struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified{};
    timespec changed{};

    explicit FileIdentity(const struct stat& info)
        : device(info.st_dev), inode(info.st_ino), size(info.st_size), modified(info.st_mtim),
          changed(info.st_ctim)
    {
    }
    bool operator==(const FileIdentity& other) const
    {
        return device == other.device && inode == other.inode && size == other.size &&
               modified.tv_sec == other.modified.tv_sec && modified.tv_nsec == other.modified.tv_nsec &&
               changed.tv_sec == other.changed.tv_sec && changed.tv_nsec == other.changed.tv_nsec;
    }
};

// Still the same object, unchanged, as a step that trusts it needs: its identity above and its type,
// permissions, owner and group.
inline bool sameUnchangedObject(const struct stat& a, const struct stat& b)
{
    return FileIdentity(a) == FileIdentity(b) && a.st_mode == b.st_mode && a.st_uid == b.st_uid &&
           a.st_gid == b.st_gid;
}

// Whether a file's times are old enough to tell every later change: a file system stamps times at a
// coarse tick, so an edit in place within the tick of the last one may leave all of them as they
// were. The file system's times are the kernel's wall clock, which is what they are compared with.
inline bool fileTimesSettled(const struct stat& info)
{
    timespec current{};
    if (::clock_gettime(CLOCK_REALTIME, &current) != 0)
        return false;
    constexpr time_t kSettledSeconds = 2;
    return info.st_mtim.tv_sec + kSettledSeconds < current.tv_sec &&
           info.st_ctim.tv_sec + kSettledSeconds < current.tv_sec;
}

} // namespace tess
