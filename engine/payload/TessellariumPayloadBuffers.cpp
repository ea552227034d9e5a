/*
 * Keeps used byte buffers for reuse, so that large blocks need not be allocated anew each time.
 * Buffers leave through the take methods and return through giveBack, either directly or when the
 * last holder of a shared buffer lets go. One lock guards the kept list and its byte total, which
 * must equal the sum of the kept capacities.
 */
#include "engine/payload/TessellariumPayloadBuffers.h"

#include <algorithm>
#include <utility>

namespace tess {

TessellariumPayloadBuffers::TessellariumPayloadBuffers(std::size_t bytesKept) : bound_(bytesKept) {}

std::optional<std::vector<std::uint8_t>> TessellariumPayloadBuffers::takeKept(std::size_t room)
{
    if (room < kSmallestKept)
        return std::nullopt;
    std::lock_guard guard(lock_);
    auto best = kept_.end();
    // Picks the tightest fit, leaving larger buffers for larger requests.
    for (auto it = kept_.begin(); it != kept_.end(); ++it)
        if (it->capacity() >= room && (best == kept_.end() || it->capacity() < best->capacity()))
            best = it;
    if (best == kept_.end())
        return std::nullopt;
    std::vector<std::uint8_t> found = std::move(*best);
    kept_.erase(best);
    keptBytes_ -= found.capacity();
    return found;
}

std::vector<std::uint8_t> TessellariumPayloadBuffers::take(std::size_t size)
{
    if (auto kept = takeKept(size)) {
        // Never reallocates, as the capacity is at least size. Earlier bytes may remain in a kept
        // buffer, whereas a fresh one is all zeros.
        kept->resize(size);
        return std::move(*kept);
    }
    return std::vector<std::uint8_t>(size);
}

std::vector<std::uint8_t> TessellariumPayloadBuffers::takeEmpty(std::size_t room)
{
    if (auto kept = takeKept(room)) {
        kept->clear();
        return std::move(*kept);
    }
    std::vector<std::uint8_t> fresh;
    fresh.reserve(room);
    return fresh;
}

void TessellariumPayloadBuffers::giveBack(std::vector<std::uint8_t> buffer)
{
    const std::size_t room = buffer.capacity();
    if (room < kSmallestKept || room > bound_)
        return;
    // Declared before the guard, so the dropped buffers are freed only after the lock is released.
    std::vector<std::vector<std::uint8_t>> dropped;
    std::lock_guard guard(lock_);
    // Smaller buffers make room for a larger one, smallest first; when they cannot, it is not kept.
    std::size_t smaller = 0;
    for (const auto& kept : kept_)
        if (kept.capacity() < room)
            smaller += kept.capacity();
    // With a bound of 100 and 60 and 20 kept, a 50 is refused (80 - 20 + 50 = 110) and the 20
    // stays.
    if (keptBytes_ - smaller + room > bound_)
        return;
    while (keptBytes_ + room > bound_) {
        const auto smallest = std::min_element(kept_.begin(), kept_.end(), [](const auto& a, const auto& b) {
            return a.capacity() < b.capacity();
        });
        keptBytes_ -= smallest->capacity();
        dropped.push_back(std::move(*smallest));
        kept_.erase(smallest);
    }
    keptBytes_ += room;
    kept_.push_back(std::move(buffer));
}

std::shared_ptr<const std::vector<std::uint8_t>>
TessellariumPayloadBuffers::share(std::vector<std::uint8_t> bytes)
{
    return std::shared_ptr<const std::vector<std::uint8_t>>(
        new std::vector<std::uint8_t>(std::move(bytes)),
        [owner = weak_from_this()](const std::vector<std::uint8_t>* shared) {
            // Owns the vector again, so it is deleted even when the pool is already gone.
            std::unique_ptr<std::vector<std::uint8_t>> held(const_cast<std::vector<std::uint8_t>*>(shared));
            if (const auto buffers = owner.lock())
                buffers->giveBack(std::move(*held));
        });
}

} // namespace tess
