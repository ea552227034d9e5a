#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace tess {

// The byte buffers of payloads prepared in memory, given back once nothing holds them and taken again
// by the next payloads of the same scan pass. Their pages were written before: a read into a fresh
// buffer first makes the system find, clear and map every page of it (and the buffer is cleared once
// more when it is sized), which cost about as much as the read itself. Buffers under
// `kSmallestKept` bytes are not kept (the allocator reuses those without new pages), and at most
// `bytesKept` bytes of room are kept: the smallest buffers go first. Safe from any thread; a buffer
// that comes back after its holder is gone is freed.
class TessellariumPayloadBuffers : public std::enable_shared_from_this<TessellariumPayloadBuffers> {
public:
    static constexpr std::size_t kSmallestKept = 65536;

    explicit TessellariumPayloadBuffers(std::size_t bytesKept);
    TessellariumPayloadBuffers(const TessellariumPayloadBuffers&) = delete;
    TessellariumPayloadBuffers& operator=(const TessellariumPayloadBuffers&) = delete;

    // `size` bytes: the kept buffer with the least room that holds them (its bytes are whatever it
    // held; only room it never used is cleared), else a new one of zeros.
    std::vector<std::uint8_t> take(std::size_t size);
    // An empty buffer with room for at least `room` bytes, kept or new.
    std::vector<std::uint8_t> takeEmpty(std::size_t room);
    void giveBack(std::vector<std::uint8_t> buffer);
    // The bytes, shared: the buffer comes back here once its last holder lets it go.
    std::shared_ptr<const std::vector<std::uint8_t>> share(std::vector<std::uint8_t> bytes);

private:
    std::optional<std::vector<std::uint8_t>> takeKept(std::size_t room);

    std::mutex lock_;
    std::vector<std::vector<std::uint8_t>> kept_;
    std::size_t keptBytes_ = 0;
    std::size_t bound_;
};

} // namespace tess
