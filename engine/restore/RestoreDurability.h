#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <vector>

namespace tess {

// Flushes every file system that holds one of the folders (a folder that is gone counts for
// nothing) once, so that everything a restore wrote there is on the disk. A restore flushes once at
// its end instead of after every item: per-file flushes cost a disk round trip each, while one
// file-system flush writes the same data in one pass. Throws the stage failure "Restore commit"
// when a file system reports that it could not write.
void flushRestoredItems(const std::vector<std::filesystem::path>& folders);

// The time every flushRestoredItems of the process has taken so far, measured around each on the
// engine's clock. The flush waits for the device to take what the restore wrote, however fast the
// restore itself was: a measure of the restore's own speed can leave it out, as it leaves out the
// backup's pauses.
std::chrono::nanoseconds restoredItemsFlushTime();

// Whether a restored file of `size` bytes starts on its way to the disk as soon as it is written. Each
// start is a device submission of its own, made by the restore's write-back thread; for the small
// files of a tree (most of its files, a few per cent of its bytes) it cost about what writing them
// did, while the flush at the end of the restore takes them all in one pass anyway. Only the larger
// ones, whose writing would otherwise wait for that flush, gain from starting early.
bool restoredFileStartsWritingEarly(std::int64_t size) noexcept;

// Starts writing a committed file's bytes to the disk without waiting for them (EarlyWriteback), so
// that the flush at the end of the restore finds little left to write; a file too small for that
// (restoredFileStartsWritingEarly) is left to the flush without being opened. Best effort: a file
// that cannot be opened is left to that flush.
void startWritingRestoredFile(const std::filesystem::path& file, std::int64_t size) noexcept;

} // namespace tess
