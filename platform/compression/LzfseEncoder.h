#pragma once

#include "platform/compression/CompressionStream.h"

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
                                                                      std::uint64_t bound);
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace tess::compression
