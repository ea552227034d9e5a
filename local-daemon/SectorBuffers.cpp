#include "local-daemon/SectorBuffers.h"

#include "local-daemon/LocalNetwork.h"

#include <array>
#include <new>
#include <sys/mman.h>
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
    // Buffers past the idle number once none is out, their pages handed back to the kernel lazily
    // (MADV_FREE): the kernel takes them when it needs the memory, and until then the next busy spell
    // reuses them without a page fault per page. Unmapping them instead faulted about 26 fresh buffers
    // in page by page in every restore of a 1 GiB tree.
    std::vector<RawSectorBuffer> resting;
    // Buffers handed out and not yet given back.
    std::size_t out = 0;
};

SpareSectorBuffers& spareSectorBuffers()
{
    // Never destroyed: buffers may come back from threads that end after static destruction began.
    static auto* spares = [] {
        auto* made = new SpareSectorBuffers;
        made->spare.reserve(kMostBuffersWhileBusy);
        made->resting.reserve(kMostBuffersWhileBusy);
        return made;
    }();
    return *spares;
}

RawSectorBuffer rawSectorBuffer()
{
    auto& spares = spareSectorBuffers();
    {
        std::lock_guard guard(spares.mutex);
        for (auto* list : {&spares.spare, &spares.resting})
            if (!list->empty()) {
                auto buffer = std::move(list->back());
                list->pop_back();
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
    // Those past the idle number at the end of a busy spell: rested outside the lock (handing their pages
    // to the kernel takes a while), in a list that never allocates (a deleter must not throw).
    std::array<RawSectorBuffer, kMostBuffersWhileBusy> extras;
    std::size_t extraCount = 0;
    {
        // A buffer that is not kept is unmapped after the lock is let go.
        std::lock_guard guard(spares.mutex);
        if (spares.out > 0)
            --spares.out;
        // Room for every buffer was made with the lists: keeping one never allocates.
        if (spares.out + spares.spare.size() + spares.resting.size() < kMostBuffersWhileBusy)
            spares.spare.push_back(std::move(buffer));
        // The last buffer of a busy spell is back: the ready list goes back to its idle size.
        if (spares.out == 0)
            while (spares.spare.size() > kKeptBuffers && extraCount < extras.size()) {
                extras[extraCount++] = std::move(spares.spare.back());
                spares.spare.pop_back();
            }
    }
    if (extraCount == 0)
        return;
    // A buffer whose pages the kernel cannot take lazily is unmapped, as every extra one was before.
    for (std::size_t i = 0; i < extraCount; ++i)
        if (::madvise(extras[i].get(), kSectorSize, MADV_FREE) != 0)
            extras[i].reset();
    std::lock_guard guard(spares.mutex);
    for (std::size_t i = 0; i < extraCount; ++i)
        if (extras[i] && spares.out + spares.spare.size() + spares.resting.size() < kMostBuffersWhileBusy)
            spares.resting.push_back(std::move(extras[i]));
}

} // namespace

std::size_t keptSectorBufferCount()
{
    auto& spares = spareSectorBuffers();
    std::lock_guard guard(spares.mutex);
    return spares.spare.size();
}

std::size_t restingSectorBufferCount()
{
    auto& spares = spareSectorBuffers();
    std::lock_guard guard(spares.mutex);
    return spares.resting.size();
}

SectorBytes takeSectorBuffer()
{
    return SectorBytes(rawSectorBuffer().release(), giveBack);
}

std::size_t SectorBufferBudget::outCount()
{
    std::lock_guard guard(mutex_);
    return out_;
}

SectorBytes SectorBufferBudget::tryTake()
{
    {
        std::lock_guard guard(mutex_);
        if (out_ >= limit_)
            return {};
        ++out_;
    }
    return handOut();
}

SectorBytes SectorBufferBudget::take()
{
    {
        std::unique_lock lock(mutex_);
        released_.wait(lock, [&] { return out_ < limit_; });
        ++out_;
    }
    return handOut();
}

SectorBytes SectorBufferBudget::handOut()
{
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
