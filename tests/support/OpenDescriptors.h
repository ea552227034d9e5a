#pragma once

#include <filesystem>
#include <system_error>

namespace tess::test {

// How many of this process's descriptors are open on the file.
inline int descriptorsOpenOn(const std::filesystem::path& file)
{
    int count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        if (std::filesystem::read_symlink(entry.path(), error) == file)
            count += 1;
    }
    return count;
}

} // namespace tess::test
