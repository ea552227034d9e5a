#include "platform/compression/CompressionCodec.h"

#include "platform/compression/CompressionError.h"

#include <memory>

namespace tess::compression {

CompressionStream::CompressionStream(CompressionLimits limits) : limits_(limits) {}

CompressionStream::~CompressionStream() = default;

CompressionStep CompressionStream::process(std::span<const std::uint8_t> input,
                                           std::span<std::uint8_t> output, bool finalInput)
{
    if (failed_ || (sawFinal_ && !finalInput))
        throw CompressionError(CompressionError::Kind::invalidUse);
    if (finished_)
        return {0, 0, CompressionStatus::end};
    sawFinal_ = sawFinal_ || finalInput;
    try {
        std::span<std::uint8_t> room = output;
        std::uint8_t probe = 0;
        bool probing = false;
        if (limits_.maxOutputBytes) {
            const std::uint64_t remaining = *limits_.maxOutputBytes - totalProduced_;
            if (remaining == 0 && !output.empty()) {
                // At the limit, one more byte decides: the stream either ends without it or breaks the limit.
                room = std::span<std::uint8_t>(&probe, 1);
                probing = true;
            } else if (room.size() > remaining) {
                room = room.first(static_cast<std::size_t>(remaining));
            }
        }
        CompressionStep result = step(input, room, finalInput);
        if (probing && result.produced > 0)
            throw CompressionError(CompressionError::Kind::outputLimitExceeded);
        // A codec that can neither take input nor give output while it has all its input and room to
        // write has nothing more to give: report it instead of letting the caller spin.
        if (finalInput && result.status == CompressionStatus::ok && result.consumed == 0 &&
            result.produced == 0 && !room.empty())
            throw CompressionError(CompressionError::Kind::truncatedStream);
        totalConsumed_ += result.consumed;
        totalProduced_ += result.produced;
        finished_ = result.status == CompressionStatus::end;
        return result;
    } catch (...) {
        failed_ = true;
        throw;
    }
}

namespace {

// The room processAll hands its pieces out of, kept per thread for the next call: a restore runs
// thousands of small streams, and a fresh room for each (up to a quarter MiB) was mapped, faulted in and
// unmapped around less work than that. A call from within a sink, while the room is in use, takes one
// of its own.
struct PieceRoom {
    std::unique_ptr<std::uint8_t[]> bytes;
    std::size_t size = 0;
    bool inUse = false;
};

constexpr std::size_t kLargestKeptPieceRoom = std::size_t{1} << 20;

PieceRoom& pieceRoom()
{
    thread_local PieceRoom room;
    return room;
}

} // namespace

CompressionStatus processAll(CompressionStream& stream, std::span<const std::uint8_t> input, bool finalInput,
                             const std::function<void(std::span<const std::uint8_t>)>& sink,
                             std::size_t chunkSize)
{
    // Never cleared first: the stream writes what the sink is given.
    const std::size_t size = chunkSize == 0 ? 1 : chunkSize;
    PieceRoom& kept = pieceRoom();
    std::unique_ptr<std::uint8_t[]> own;
    std::uint8_t* buffer = nullptr;
    struct Release {
        PieceRoom* room = nullptr;
        ~Release()
        {
            if (room)
                room->inUse = false;
        }
    } release;
    if (!kept.inUse && size <= kLargestKeptPieceRoom) {
        if (kept.size < size) {
            kept.bytes = std::make_unique_for_overwrite<std::uint8_t[]>(size);
            kept.size = size;
        }
        kept.inUse = true;
        release.room = &kept;
        buffer = kept.bytes.get();
    } else {
        own = std::make_unique_for_overwrite<std::uint8_t[]>(size);
        buffer = own.get();
    }
    std::size_t offset = 0;
    for (;;) {
        const CompressionStep result =
            stream.process(input.subspan(offset), std::span<std::uint8_t>(buffer, size), finalInput);
        offset += result.consumed;
        if (result.produced > 0)
            sink(std::span<const std::uint8_t>(buffer, result.produced));
        if (result.status == CompressionStatus::end)
            return CompressionStatus::end;
        // Without the final flag, no progress means the stream waits for input that the caller has not
        // given yet; with it, `process` throws rather than stall.
        if (result.consumed == 0 && result.produced == 0)
            return CompressionStatus::ok;
    }
}

std::vector<std::uint8_t> processWhole(CompressionStream& stream, std::span<const std::uint8_t> input)
{
    std::vector<std::uint8_t> output;
    processAll(stream, input, true, [&](std::span<const std::uint8_t> piece) {
        output.insert(output.end(), piece.begin(), piece.end());
    });
    return output;
}

} // namespace tess::compression
