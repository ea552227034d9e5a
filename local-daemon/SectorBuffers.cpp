#include "local-daemon/SectorBuffers.h"

#include "local-daemon/LocalNetwork.h"

#include <new>
#include <vector>

namespace tess::localdaemon {

namespace {

// Enough for the sectors of a few transfers in flight at once.
constexpr std::size_t kKeptBuffers = 16;

struct AlignedRelease {
    void operator()(std::uint8_t* bytes) const { ::operator delete[](bytes, std::align_val_t{kSectorBufferAlignment}); }
};
using RawSectorBuffer = std::unique_ptr<std::uint8_t[], AlignedRelease>;

struct SpareSectorBuffers {
    std::mutex mutex;
    std::vector<RawSectorBuffer> spare;
};

SpareSectorBuffers& spareSectorBuffers()
{
    // Never destroyed: buffers may come back from threads that end after static destruction began.
    static auto* spares = new SpareSectorBuffers;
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
            return buffer;
        }
    }
    return RawSectorBuffer(static_cast<std::uint8_t*>(
        ::operator new[](kSectorSize, std::align_val_t{kSectorBufferAlignment})));
}

void giveBack(std::uint8_t* raw)
{
    RawSectorBuffer buffer(raw);
    auto& spares = spareSectorBuffers();
    std::lock_guard guard(spares.mutex);
    if (spares.spare.size() < kKeptBuffers)
        spares.spare.push_back(std::move(buffer));
}

} // namespace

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
