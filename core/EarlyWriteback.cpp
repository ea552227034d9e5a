#include "core/EarlyWriteback.h"

#include "core/SerialQueue.h"

#include <atomic>
#include <cstdint>
#include <fcntl.h>
#include <mutex>
#include <unistd.h>
#include <utility>
#include <vector>

namespace tess {

namespace {

struct Writeback {
    SerialQueue queue{"early-writeback"};
    std::atomic<int> waiting{0};
    // Files handed over before the latest leaveWaitingToTheFlush() are only closed.
    std::atomic<std::uint64_t> generation{0};
    // Files gathered for the thread and not handed to it yet, with their bytes.
    std::mutex lock;
    std::vector<int> gathered;
    std::uint64_t gatheredBytes = 0;
    std::uint64_t handOvers = 0;
};

Writeback& writeback()
{
    // Never destroyed: a worker may hand a file over while the process ends.
    static auto* instance = new Writeback;
    return *instance;
}

void submit(int fd) noexcept
{
    (void)::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
}

void finished(Writeback& state, int count) noexcept
{
    state.waiting.fetch_sub(count);
}

} // namespace

void EarlyWriteback::start(int fd, std::uint64_t bytes) noexcept
{
    auto& state = writeback();
    if (state.waiting.load() >= kMostWaiting) {
        submit(fd);
        return;
    }
    const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) {
        submit(fd);
        return;
    }
    state.waiting.fetch_add(1);
    // Small files go to the thread a handful at a time: woken for each, the thread cost every small
    // file a wake-up on each side, about what submitting its few pages cost. A larger file goes at once,
    // with what was gathered before it, so that its bytes start on their way without waiting for others.
    std::vector<int> batch;
    {
        std::lock_guard guard(state.lock);
        state.gathered.push_back(copy);
        state.gatheredBytes += bytes;
        if (state.gathered.size() < kGatheredFiles && state.gatheredBytes < kGatheredBytes)
            return;
        batch.swap(state.gathered);
        state.gatheredBytes = 0;
        state.handOvers += 1;
    }
    const auto generation = state.generation.load();
    const int count = static_cast<int>(batch.size());
    try {
        state.queue.async([&state, batch, generation, count] {
            for (const int file : batch) {
                if (state.generation.load() == generation)
                    submit(file);
                ::close(file);
            }
            finished(state, count);
        });
    } catch (...) {
        for (const int file : batch) {
            submit(file);
            ::close(file);
        }
        finished(state, count);
    }
}

void EarlyWriteback::leaveWaitingToTheFlush() noexcept
{
    auto& state = writeback();
    state.generation.fetch_add(1);
    std::vector<int> gathered;
    {
        std::lock_guard guard(state.lock);
        gathered.swap(state.gathered);
        state.gatheredBytes = 0;
    }
    for (const int file : gathered)
        ::close(file);
    finished(state, static_cast<int>(gathered.size()));
}

std::uint64_t EarlyWriteback::handOversForTesting() noexcept
{
    auto& state = writeback();
    std::lock_guard guard(state.lock);
    return state.handOvers;
}

} // namespace tess
