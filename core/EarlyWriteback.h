#pragma once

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

    // The bytes written through `fd` start on their way to the disk soon: a duplicate of the descriptor
    // waits for the writeback thread (the caller keeps and closes its own).
    static void start(int fd) noexcept;
    // The files still waiting are left to the flush about to start, which writes them anyway: their
    // descriptors are closed without submitting them. One being submitted finishes.
    static void leaveWaitingToTheFlush() noexcept;
};

} // namespace tess
