#include "local-daemon/SectorBuffers.h"

#include "local-daemon/LocalNetwork.h"

#include <new>
#include <vector>

namespace tess::localdaemon {

namespace {

// Kept while no buffer is out: enough for the sectors of a few transfers, so an idle daemon holds little.
constexpr std::size_t kKeptBuffers = 16;
// Kept while transfers hold buffers: as many as they have held at once, up to this many in all. A
// restore's downloads, each reading chunks ahead, hold more than the idle number together; each one
// released past it was unmapped and the next read faulted a fresh one in page by page, the largest
// share of the daemon's own work outside the reads, decryption and sends.
constexpr std::size_t kMostBuffersWhileBusy = 48;

struct AlignedRelease {
    void operator()(std::uint8_t* bytes) const { ::operator delete[](bytes, std::align_val_t{kSectorBufferAlignment}); }
};
using RawSectorBuffer = std::unique_ptr<std::uint8_t[], AlignedRelease>;

struct SpareSectorBuffers {
    std::mutex mutex;
    std::vector<RawSectorBuffer> spare;
    // Buffers handed out and not yet given back.
    std::size_t out = 0;
};

SpareSectorBuffers& spareSectorBuffers()
{
    // Never destroyed: buffers may come back from threads that end after static destruction began.
    static auto* spares = [] {
        auto* made = new SpareSectorBuffers;
        made->spare.reserve(kMostBuffersWhileBusy);
        return made;
    }();
    return *spares;
}

RawSectorBuffer rawSectorBuffer()
{
    auto& spares = spareSectorBuffers();
    {
        std::lock_guard guard(spares.mutex);
        if (!spares.spare.empty()) {
            auto buffer = std::move(spares.spare.back());
            spares.spare.pop_back();
            ++spares.out;
            return buffer;
        }
    }
    RawSectorBuffer fresh(
        static_cast<std::uint8_t*>(::operator new[](kSectorSize, std::align_val_t{kSectorBufferAlignment})));
    std::lock_guard guard(spares.mutex);
    ++spares.out;
    return fresh;
}

void giveBack(std::uint8_t* raw)
{
    RawSectorBuffer buffer(raw);
    auto& spares = spareSectorBuffers();
    // A buffer that is not kept is unmapped after the lock is let go.
    std::lock_guard guard(spares.mutex);
    if (spares.out > 0)
        --spares.out;
    // Room for every buffer was made with the list: keeping one never allocates.
    if (spares.out + spares.spare.size() < kMostBuffersWhileBusy)
        spares.spare.push_back(std::move(buffer));
    // The last buffer of a busy spell is back: the list goes back to its idle size.
    if (spares.out == 0 && spares.spare.size() > kKeptBuffers)
        spares.spare.resize(kKeptBuffers);
}

} // namespace

std::size_t keptSectorBufferCount()
{
    auto& spares = spareSectorBuffers();
    std::lock_guard guard(spares.mutex);
    return spares.spare.size();
}

SectorBytes takeSectorBuffer()
{
    return SectorBytes(rawSectorBuffer().release(), giveBack);
}

SectorBytes SectorBufferBudget::take()
{
    {
        std::unique_lock lock(mutex_);
        released_.wait(lock, [&] { return out_ < limit_; });
        ++out_;
    }
    RawSectorBuffer raw;
    try {
        raw = rawSectorBuffer();
    } catch (...) {
        {
            std::lock_guard guard(mutex_);
            --out_;
        }
        released_.notify_one();
        throw;
    }
    return SectorBytes(raw.release(), [self = shared_from_this()](std::uint8_t* released) {
        giveBack(released);
        {
            std::lock_guard guard(self->mutex_);
            --self->out_;
        }
        self->released_.notify_one();
    });
}

} // namespace tess::localdaemon
