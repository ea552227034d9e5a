#pragma once

#include "platform/compression/CompressionCodec.h"

#include <memory>

namespace tess::compression {

// Decodes an LZFSE stream: uncompressed, LZVN and LZFSE (v1 and v2 header) blocks in any order, up to
// the end-of-stream block. Works in bounded memory: a 512 KiB window that keeps 256 KiB of history, and
// for an LZFSE block its header and payload (at most about 2 MiB, as the format's 20-bit sizes allow).
// Every distance, length, table and state is checked before use, so no input makes it read or write out
// of bounds.
class LzfseDecoder final : public CompressionStream {
public:
    explicit LzfseDecoder(CompressionLimits limits = {});
    ~LzfseDecoder() override;

protected:
    CompressionStep step(std::span<const std::uint8_t> input, std::span<std::uint8_t> output,
                         bool finalInput) override;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace tess::compression
