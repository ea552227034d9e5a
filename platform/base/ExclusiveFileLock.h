#pragma once

#include <filesystem>
#include <optional>

namespace tess {

// An exclusive lock (flock) on a file, held by a descriptor of its own for as long as the object lives
// and let go by the kernel when the process ends, however it ends. Two holders in one process exclude
// each other as two processes do.
class ExclusiveFileLock {
public:
    // The lock, or none when another holder has it. The file is created owner-only when missing; its
    // folder must exist. Throws std::system_error when the file cannot be opened or locked otherwise.
    static std::optional<ExclusiveFileLock> tryAcquire(const std::filesystem::path& file);

    ExclusiveFileLock(ExclusiveFileLock&& other) noexcept;
    ExclusiveFileLock& operator=(ExclusiveFileLock&& other) noexcept;
    ExclusiveFileLock(const ExclusiveFileLock&) = delete;
    ExclusiveFileLock& operator=(const ExclusiveFileLock&) = delete;
    ~ExclusiveFileLock();

private:
    explicit ExclusiveFileLock(int descriptor) : descriptor_(descriptor) {}
    int descriptor_ = -1;
};

} // namespace tess
