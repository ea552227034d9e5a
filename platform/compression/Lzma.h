#pragma once

#include "platform/compression/CompressionCodec.h"

#include <memory>
#include <span>
#include <vector>

namespace tess::compression {

// The platform's LZMA stream: the xz container at preset 6 with a CRC-64 check, through liblzma. With
// `wholeInputBytes` known, the dictionary is no larger than the input (at least liblzma's 4 KiB).
class LzmaEncoder final : public CompressionStream {
public:
    explicit LzmaEncoder(CompressionLimits limits = {});
    ~LzmaEncoder() override;

protected:
    CompressionStep step(std::span<const std::uint8_t> input, std::span<std::uint8_t> output,
                         bool finalInput) override;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Decodes one xz stream. Its working memory is capped (128 MiB, far above the 9 MiB that preset 6
// needs), so a stream that declares a huge dictionary is refused instead of allocated.
class LzmaDecoder final : public CompressionStream {
public:
    static constexpr std::uint64_t kMemoryLimit = std::uint64_t{128} << 20;

    explicit LzmaDecoder(CompressionLimits limits = {});
    ~LzmaDecoder() override;

protected:
    CompressionStep step(std::span<const std::uint8_t> input, std::span<std::uint8_t> output,
                         bool finalInput) override;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

std::vector<std::uint8_t> lzmaEncode(std::span<const std::uint8_t> input);
std::vector<std::uint8_t> lzmaDecode(std::span<const std::uint8_t> input, CompressionLimits limits = {});

} // namespace tess::compression
