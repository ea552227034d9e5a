#pragma once

#include <cstddef>
#include <string>

namespace tess {

// Byte buffers of up to a few MiB that go from the thread that fills them to the one that consumes them
// and come back for the next body: a restore receives thousands of such bodies, and a fresh allocation of
// that size is mapped anew, faulted in page by page as it fills and unmapped when it goes. Safe from any
// thread.
class ReusableByteBuffers {
public:
    // Buffers larger than this (but see LargeBuffersHeld) are never kept; smaller than the next, one of
    // each thread's is kept for that thread's next small body (takeRoom): a small body costs no mapping.
    static constexpr std::size_t kLargestKept = 4 * 1024 * 1024 + 64 * 1024;
    static constexpr std::size_t kSmallestKept = 64 * 1024;
    // At most this many are kept (the restore's file window and a few more).
    static constexpr std::size_t kMostKept = 28;

    // An empty buffer that holds at least `capacity` bytes without growing: the smallest kept one that is
    // large enough and not more than about twice as large (a buffer that is not given back holds no
    // more room than its bytes need), a new one otherwise.
    static std::string take(std::size_t capacity);
    // The same buffer as take() would choose, already `size` bytes long, for a caller that overwrites
    // them (a body received in place): the bytes are whatever its earlier body left there, so only room
    // beyond the size it last had is cleared. Clearing the whole room cost each body a pass over its
    // memory before the receive wrote it once more. A body below kSmallestKept takes the calling
    // thread's kept small buffer when it is large enough (its room is then below kSmallestKept).
    static std::string takeRoom(std::size_t size);
    // Keeps the buffer's storage for a later take() when it is not too large and room is left; drops it
    // otherwise.
    static void give(std::string&& buffer);
    // Drops every kept buffer (at the end of the work that used them); of the threads' small ones, the
    // calling thread's.
    static void release();

    // While one of these lives, buffers above kLargestKept, up to kLargestKeptWhileHeld, are kept too,
    // kMostLargeBytesKept in all: a restore receives its larger payloads (up to 64 MiB each, two at a
    // time by its memory budget) into such buffers, and each fresh one was mapped, faulted in with its
    // pages cleared by the kernel, cleared once more to its length and unmapped again, around a body
    // that is received into it once. Outside such work a large buffer is never held back: the last
    // holder's end drops those kept.
    static constexpr std::size_t kLargestKeptWhileHeld = 64 * 1024 * 1024 + 64 * 1024;
    static constexpr std::size_t kMostLargeBytesKept = 2 * kLargestKeptWhileHeld;
    class LargeBuffersHeld {
    public:
        LargeBuffersHeld();
        ~LargeBuffersHeld();
        LargeBuffersHeld(const LargeBuffersHeld&) = delete;
        LargeBuffersHeld& operator=(const LargeBuffersHeld&) = delete;
    };
};

} // namespace tess
