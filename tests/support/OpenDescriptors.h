#pragma once

#include <cerrno>
#include <filesystem>
#include <string>
#include <system_error>

#include <unistd.h>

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

// What the descriptor gives until every writer of it has closed its end (a pipe's writers include the
// processes that inherited it).
inline std::string readUntilEveryWriterCloses(int fd)
{
    std::string all;
    char buffer[65536];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return all;
        all.append(buffer, static_cast<std::size_t>(got));
    }
}

} // namespace tess::test
