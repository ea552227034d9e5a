#pragma once

#include <cstddef>
#include <cstdint>

namespace tess {

// Starts the kernel's writeback of a file just written, from a thread of its own, so that a flush
// later finds little left to write. Submitting the writeback waits whenever the disk's queue is full
// (milliseconds at a time on a busy disk, now and then far longer), and the thread that wrote the file
// waited with it instead of going on to its next file. Best effort, never waited for: durability comes
// from the flush. Safe from any thread.
class EarlyWriteback {
public:
    // Files waiting for the writeback thread at most; past them, the caller submits its own file at
    // once, as it did before the thread took over, so a disk that cannot keep up slows the writers
    // down rather than piling up descriptors.
    static constexpr int kMostWaiting = 64;
    // Files are handed to the thread together once this many are gathered, or once they hold this many
    // bytes (a file at least this large goes at once).
    static constexpr std::size_t kGatheredFiles = 16;
    static constexpr std::uint64_t kGatheredBytes = 1024 * 1024;

    // The bytes written through `fd` (`bytes` of them; unknown counts as many) start on their way to
    // the disk soon: a duplicate of the descriptor waits for the writeback thread (the caller keeps and
    // closes its own), gathered with others while they are small.
    static void start(int fd, std::uint64_t bytes = kGatheredBytes) noexcept;
    // The files still waiting, gathered ones too, are left to the flush about to start, which writes
    // them anyway: their descriptors are closed without submitting them. One being submitted finishes.
    static void leaveWaitingToTheFlush() noexcept;
    // How many times gathered files went to the thread so far.
    static std::uint64_t handOversForTesting() noexcept;
};

} // namespace tess
