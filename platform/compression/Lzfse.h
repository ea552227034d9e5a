#pragma once

// One-shot LZFSE helpers over the streaming coder (see CompressionStream.h for the streaming form).

#include "platform/compression/CompressionStream.h"
#include "platform/compression/LzfseEncoder.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace tess::compression {

std::vector<std::uint8_t> lzfseEncode(std::span<const std::uint8_t> input);
// lzfseEncode(input) when it is at most `bound` bytes long, else nothing, read from where the input
// lies rather than copied through a stream, and given up once the blocks made so far are too long.
std::optional<std::vector<std::uint8_t>> lzfseEncodeWithin(std::span<const std::uint8_t> input,
                                                           std::uint64_t bound);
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
                                                          std::size_t sharedPrefix, std::uint64_t bound);

private:
    std::unique_ptr<LzfseEncoder::Impl> state_;
    bool fits_ = false;
};

// Fails with `CompressionError` on anything but one whole stream; `limits` caps the decoded size.
std::vector<std::uint8_t> lzfseDecode(std::span<const std::uint8_t> input, CompressionLimits limits = {});

} // namespace tess::compression
