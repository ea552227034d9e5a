#include "renterd/livestate/RenterdDataDirectoryDiskUsage.h"

#include <sys/stat.h>

namespace tess {

namespace {

// The blocks the file system allocated for the file (a sparse file counts only what it occupies);
// nothing when it cannot be examined.
std::uint64_t allocatedBytesOf(const std::filesystem::path& path)
{
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_blocks < 0)
        return 0;
    return static_cast<std::uint64_t>(info.st_blocks) * 512u;
}

} // namespace

std::uint64_t dataDirectoryAllocatedBytes(const std::filesystem::path& directory)
{
    namespace fs = std::filesystem;
    std::error_code error;
    fs::recursive_directory_iterator it(directory, fs::directory_options::skip_permission_denied, error);
    if (error)
        return 0;
    std::uint64_t total = 0;
    for (const fs::recursive_directory_iterator end; it != end;) {
        // The entry's own type, never its link target's: a link into another tree is not followed.
        std::error_code typeError;
        if (it->symlink_status(typeError).type() == fs::file_type::regular && !typeError)
            total += allocatedBytesOf(it->path());
        it.increment(error);
        if (error)
            // A folder that vanished or broke mid-walk: what was counted so far stands.
            break;
    }
    return total;
}

} // namespace tess
