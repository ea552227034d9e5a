#pragma once

#include <cerrno>
#include <filesystem>
#include <set>
#include <string>
#include <system_error>

#include <sys/types.h>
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

// The files named `name` that another process's descriptors are open on, as the kernel names them: a
// file moved since it was opened under its new name, one removed with " (deleted)" after it.
inline std::set<std::string> filesNamedOpenIn(pid_t pid, const std::string& name)
{
    std::set<std::string> files;
    std::error_code error;
    for (std::filesystem::directory_iterator entry("/proc/" + std::to_string(pid) + "/fd", error), end;
         !error && entry != end; entry.increment(error)) {
        std::error_code unreadable;
        const auto target = std::filesystem::read_symlink(entry->path(), unreadable);
        const auto file = target.filename().string();
        if (!unreadable && (file == name || file == name + " (deleted)"))
            files.insert(target.string());
    }
    return files;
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
