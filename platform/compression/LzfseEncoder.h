#pragma once

#include "platform/compression/CompressionCodec.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace tess::compression {

// Encodes an LZFSE stream, choosing blocks as the format's reference encoder does: an input under 8
// bytes as one uncompressed block, an input under 4 KiB as one LZVN block (or uncompressed when LZVN
// does not make it smaller), anything larger as LZFSE v2 blocks, each of which falls back to an
// uncompressed block when entropy coding would make it bigger than its bytes. The output does not
// depend on how the input is split into pieces.
class LzfseEncoder final : public CompressionStream {
public:
    explicit LzfseEncoder(CompressionLimits limits = {});
    ~LzfseEncoder() override;

protected:
    CompressionStep step(std::span<const std::uint8_t> input, std::span<std::uint8_t> output,
                         bool finalInput) override;

private:
    friend class LzfseTrial;
    friend std::optional<std::vector<std::uint8_t>> lzfseEncodeWithin(std::span<const std::uint8_t> input,
                                                                      std::uint64_t bound,
                                                                      std::vector<std::uint8_t> into);
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// lzfseEncode(input) when it is at most `bound` bytes long, else nothing, read from where the input
// lies rather than copied through a stream, and given up once the blocks made so far are too long.
// The stream is written into `into` (emptied first), so that a caller can hand in a buffer with room.
std::optional<std::vector<std::uint8_t>> lzfseEncodeWithin(std::span<const std::uint8_t> input,
                                                           std::uint64_t bound,
                                                           std::vector<std::uint8_t> into = {});
// Whether lzfseEncode(sample) is at most `bound` bytes long, found without always encoding all of it
// (the answer comes as soon as the blocks made so far are too long, or the worst the rest could add
// fits), kept with the parse that gave it: a stream of an input that starts with the sample's first
// bytes goes on from where the test stopped, when it stopped early enough for everything it parsed to
// be the input's own, instead of parsing those bytes again.
class LzfseTrial {
public:
    LzfseTrial(std::span<const std::uint8_t> sample, std::uint64_t bound);
    ~LzfseTrial();
    LzfseTrial(LzfseTrial&&) noexcept;
    LzfseTrial& operator=(LzfseTrial&&) noexcept;

    bool fits() const { return fits_; }
    // lzfseEncodeWithin(input, bound), where `input` and the sample have their first `sharedPrefix` bytes
    // alike. Once only: the test's parse goes into the stream.
    std::optional<std::vector<std::uint8_t>> encodeWithin(std::span<const std::uint8_t> input,
                                                          std::size_t sharedPrefix, std::uint64_t bound,
                                                          std::vector<std::uint8_t> into = {});

private:
    std::unique_ptr<LzfseEncoder::Impl> state_;
    bool fits_ = false;
};

} // namespace tess::compression
