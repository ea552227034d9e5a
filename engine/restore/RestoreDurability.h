#pragma once

#include <filesystem>
#include <vector>

namespace tess {

// Flushes every file system that holds one of the folders (a folder that is gone counts for
// nothing) once, so that everything a restore wrote there is on the disk. A restore flushes once at
// its end instead of after every item: per-file flushes cost a disk round trip each, while one
// file-system flush writes the same data in one pass. Throws the stage failure "Restore commit"
// when a file system reports that it could not write.
void flushRestoredItems(const std::vector<std::filesystem::path>& folders);

// Starts writing a committed file's bytes to the disk without waiting for them (EarlyWriteback), so
// that the flush at the end of the restore finds little left to write. Best effort: a file that
// cannot be opened is left to that flush.
void startWritingRestoredFile(const std::filesystem::path& file) noexcept;

} // namespace tess
