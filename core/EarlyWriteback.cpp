#include "core/EarlyWriteback.h"

#include "core/SerialQueue.h"

#include <atomic>
#include <cstdint>
#include <fcntl.h>
#include <unistd.h>

namespace tess {

namespace {

struct Writeback {
    SerialQueue queue{"early-writeback"};
    std::atomic<int> waiting{0};
    // Files handed over before the latest leaveWaitingToTheFlush() are only closed.
    std::atomic<std::uint64_t> generation{0};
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

void finished(Writeback& state) noexcept
{
    state.waiting.fetch_sub(1);
}

} // namespace

void EarlyWriteback::start(int fd) noexcept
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
    const auto generation = state.generation.load();
    try {
        state.queue.async([&state, copy, generation] {
            if (state.generation.load() == generation)
                submit(copy);
            ::close(copy);
            finished(state);
        });
    } catch (...) {
        ::close(copy);
        finished(state);
        submit(fd);
    }
}

void EarlyWriteback::leaveWaitingToTheFlush() noexcept
{
    writeback().generation.fetch_add(1);
}

} // namespace tess
