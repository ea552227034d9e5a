#pragma once

#include <cstdint>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <system_error>
#include <vector>

// Whole-file reads and writes for small state files. A write goes to a private temporary file in the
// same folder, is flushed, and is renamed over the target in one step, so readers see the old or the
// new complete file.
namespace tess {

// A file written under a temporary name beside its target and not yet published. It is created
// exclusively and never through a symbolic link, with its permission bits from the first moment (and
// set again, so the process's umask cannot narrow them). Until a publish succeeds, destroying the
// object removes the temporary file. Each step answers an error code, empty on success, so that a
// caller with its own error type and its own checks between the steps builds on the same sequence.
class StagedFile {
public:
    // `temporary` is relative to the folder open as `folder` (AT_FDCWD: an ordinary path). `mode`:
    // the file's permission bits; none keeps 0666 less the process's umask.
    StagedFile(std::filesystem::path temporary, std::optional<mode_t> mode, int folder = AT_FDCWD);
    ~StagedFile();
    StagedFile(const StagedFile&) = delete;
    StagedFile& operator=(const StagedFile&) = delete;

    // Why the file could not be created; empty when it was.
    std::error_code creationError() const { return creationError_; }
    // The open file, for callers that check it further (fstat); -1 once closed.
    int descriptor() const { return fd_; }
    const std::filesystem::path& temporaryPath() const { return temporary_; }

    std::error_code write(std::span<const std::uint8_t> bytes);
    std::error_code write(std::string_view bytes);
    // Flushes the written bytes to the storage device.
    std::error_code sync();
    // Closes the file; publishing closes it too when still open.
    std::error_code close();
    // Renames the file to `target` (relative to the same folder), replacing any file of that name.
    std::error_code publish(const std::filesystem::path& target);
    // Renames the file to `target` only when no file of that name exists (EEXIST when one does).
    std::error_code publishExclusively(const std::filesystem::path& target);

private:
    std::filesystem::path temporary_;
    int folder_;
    int fd_ = -1;
    bool published_ = false;
    std::error_code creationError_;
};

// Writes all of `bytes` to an open file, resuming after interruptions and short writes.
std::error_code writeFully(int fd, std::string_view bytes);

// Flushes a folder's entries (a file renamed into it or removed from it) to the storage device.
std::error_code syncFolder(const std::filesystem::path& folder);

// A fresh temporary name beside `path` (".<name>.tmp-<random hex>"), where its replacement is staged.
std::filesystem::path stagingPathBeside(const std::filesystem::path& path);

// Stages `bytes` under a fresh temporary name beside `path` (stagingPathBeside), flushes
// them, renames the file over `path` and flushes the folder. Failures throw
// std::filesystem::filesystem_error with the path; the temporary file never stays behind.
// mode: as for StagedFile.
void writeFileAtomically(const std::filesystem::path& path, std::string_view bytes,
                         std::optional<mode_t> mode = std::nullopt);
// The same with the bytes of the file at `from`, copied a piece at a time. A `from` that cannot be read
// throws as readWholeFile does.
void copyFileAtomically(const std::filesystem::path& from, const std::filesystem::path& to,
                        std::optional<mode_t> mode = std::nullopt);
// The two above without the folder's flush: the new name is durable only after the caller flushes the
// folder (syncFolder), once after several renames in one folder.
void writeFileLeavingFolderUnflushed(const std::filesystem::path& path, std::string_view bytes,
                                     std::optional<mode_t> mode = std::nullopt);
// A test seam: told of each file the four writes above have staged and flushed, with its target, the
// moment before the rename that publishes it (published false) and the moment after (true); empty (as in
// the program) to stop.
void setStagedFileObserverForTesting(
    std::function<void(const std::filesystem::path& target, bool published)> observer);
void copyFileLeavingFolderUnflushed(const std::filesystem::path& from, const std::filesystem::path& to,
                                    std::optional<mode_t> mode = std::nullopt);

std::string readWholeFile(const std::filesystem::path& path);
std::vector<std::uint8_t> readWholeFileBytes(const std::filesystem::path& path);
// Hands the file's bytes to `onPiece` in order, a piece of at most 64 KiB at a time, until the file
// ends or `onPiece` answers false. Throws as readWholeFile does when the file cannot be read.
void readFileInPieces(const std::filesystem::path& path,
                      const std::function<bool(std::span<const std::uint8_t>)>& onPiece);
// Whether the file at `path` holds exactly `expected`, read a piece at a time so that checking a
// large file never holds a second copy of it. Throws as readWholeFile does when it cannot be read.
bool fileHoldsExactly(const std::filesystem::path& path, std::span<const std::uint8_t> expected);

// Whether anything (a link included, whatever it points at) stands at `path`.
bool itemExists(const std::filesystem::path& path);

} // namespace tess
