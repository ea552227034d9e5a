#include "core/ReusableByteBuffers.h"

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <sys/mman.h>
#include <utility>
#include <vector>

namespace tess {

namespace {

struct Kept {
    std::mutex lock;
    std::vector<std::string> buffers;
    // Buffers above kLargestKept, kept only while a LargeBuffersHeld lives, and the room they hold.
    std::vector<std::string> large;
    std::size_t largeBytes = 0;
    int holders = 0;
};

// The calling thread's one buffer below kSmallestKept, for the small bodies a thread receives and
// writes one after another (most of a restore's files): a fresh one for each was allocated, cleared to
// its length and often faulted in anew, as the freed ones went back to the system in between.
thread_local std::string smallSpare;

Kept& kept()
{
    static Kept* instance = new Kept; // never destroyed: a worker may give a buffer back during exit
    return *instance;
}

// A buffer too large to keep is mapped anew for each body and faulted in page by page as the body
// fills it: asked to, the system backs it with large pages, a fault for 2 MiB instead of 4 KiB.
void preferLargePages(std::string& buffer)
{
    constexpr std::uintptr_t kLargePage = std::uintptr_t{2} << 20;
    const auto start = reinterpret_cast<std::uintptr_t>(buffer.data());
    const std::uintptr_t first = (start + kLargePage - 1) & ~(kLargePage - 1);
    const std::uintptr_t end = (start + buffer.capacity()) & ~(kLargePage - 1);
    if (end > first)
        (void)::madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE);
}

// Takes out of `list` the smallest buffer that holds `capacity` bytes and is at most `roomiest`, so that
// larger ones stay for larger bodies; empty without one.
std::string takeSmallestFitting(std::vector<std::string>& list, std::size_t capacity, std::size_t roomiest)
{
    auto best = list.end();
    for (auto it = list.begin(); it != list.end(); ++it)
        if (it->capacity() >= capacity && it->capacity() <= roomiest &&
            (best == list.end() || it->capacity() < best->capacity()))
            best = it;
    std::string buffer;
    if (best != list.end()) {
        std::swap(*best, list.back());
        buffer = std::move(list.back());
        list.pop_back();
    }
    return buffer;
}

// The kept buffer that suits a body of `capacity` bytes, with the size it last had; empty without one.
std::string keptBufferFor(std::size_t capacity)
{
    if (capacity > ReusableByteBuffers::kLargestKept && capacity <= ReusableByteBuffers::kLargestKeptWhileHeld) {
        auto& pool = kept();
        std::lock_guard guard(pool.lock);
        std::string buffer = takeSmallestFitting(pool.large, capacity, 2 * capacity);
        // None found leaves an empty text, whose capacity is its own small room.
        if (buffer.capacity() >= capacity)
            pool.largeBytes -= buffer.capacity();
        return buffer;
    }
    if (capacity >= ReusableByteBuffers::kSmallestKept && capacity <= ReusableByteBuffers::kLargestKept) {
        auto& pool = kept();
        std::lock_guard guard(pool.lock);
        return takeSmallestFitting(pool.buffers, capacity,
                                   std::max(2 * capacity, capacity + ReusableByteBuffers::kSmallestKept));
    }
    return {};
}

} // namespace

std::string ReusableByteBuffers::take(std::size_t capacity)
{
    std::string buffer = keptBufferFor(capacity);
    buffer.clear();
    if (buffer.capacity() < capacity) {
        buffer.reserve(capacity);
        if (capacity > kLargestKept)
            preferLargePages(buffer);
    }
    return buffer;
}

std::string ReusableByteBuffers::takeRoom(std::size_t size)
{
    if (size > 0 && size < kSmallestKept && smallSpare.capacity() >= size) {
        // Only bytes beyond the size it last had are cleared, as for a kept buffer.
        std::string buffer = std::move(smallSpare);
        smallSpare = std::string();
        buffer.resize(size);
        return buffer;
    }
    std::string buffer = keptBufferFor(size);
    if (buffer.capacity() < size) {
        buffer.reserve(size);
        if (size > kLargestKept)
            preferLargePages(buffer);
    }
    buffer.resize(size);
    return buffer;
}

void ReusableByteBuffers::give(std::string&& buffer)
{
    std::string taken = std::move(buffer);
    buffer.clear();
    if (taken.capacity() > kLargestKept && taken.capacity() <= kLargestKeptWhileHeld) {
        auto& pool = kept();
        std::lock_guard guard(pool.lock);
        if (pool.holders > 0 && pool.largeBytes + taken.capacity() <= kMostLargeBytesKept) {
            pool.largeBytes += taken.capacity();
            pool.large.push_back(std::move(taken));
        }
        return;
    }
    if (taken.capacity() > kLargestKept)
        return;
    if (taken.capacity() < kSmallestKept) {
        // The larger of the two stays the thread's spare; a text's own small room is not worth keeping.
        if (taken.capacity() > smallSpare.capacity())
            smallSpare = std::move(taken);
        return;
    }
    // Its bytes stay: takeRoom() hands them on to be overwritten rather than cleared.
    auto& pool = kept();
    std::lock_guard guard(pool.lock);
    if (pool.buffers.size() < kMostKept) {
        pool.buffers.push_back(std::move(taken));
        return;
    }
    // Full: the smallest kept one makes room for a larger one.
    const auto smallest =
        std::min_element(pool.buffers.begin(), pool.buffers.end(),
                         [](const auto& a, const auto& b) { return a.capacity() < b.capacity(); });
    if (smallest->capacity() < taken.capacity())
        std::swap(*smallest, taken);
}

void ReusableByteBuffers::release()
{
    std::vector<std::string> dropped;
    std::vector<std::string> droppedLarge;
    {
        auto& pool = kept();
        std::lock_guard guard(pool.lock);
        dropped.swap(pool.buffers);
        droppedLarge.swap(pool.large);
        pool.largeBytes = 0;
    }
    smallSpare = std::string();
}

ReusableByteBuffers::LargeBuffersHeld::LargeBuffersHeld()
{
    auto& pool = kept();
    std::lock_guard guard(pool.lock);
    pool.holders += 1;
}

ReusableByteBuffers::LargeBuffersHeld::~LargeBuffersHeld()
{
    std::vector<std::string> dropped;
    {
        auto& pool = kept();
        std::lock_guard guard(pool.lock);
        pool.holders -= 1;
        if (pool.holders == 0) {
            dropped.swap(pool.large);
            pool.largeBytes = 0;
        }
    }
}

} // namespace tess
