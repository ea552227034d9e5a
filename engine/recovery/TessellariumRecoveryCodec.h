#pragma once

// The small in-memory codec of recovery data: compact locators before sealing and after opening, the
// compressed records inside a recovery bundle, and the Common Documents files. The byte streams are the
// raw LZFSE and LZMA streams of platform/compression, with nothing in front or after them. Failures are
// BackupEngineError manifestCompressionFailed with the codec's own sentence.

#include "platform/compression/CompressionStream.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace tess {

inline constexpr std::size_t kRecoveryCodecStepBytes = 65536;

// The whole input encoded or decoded in one call. An input that ends before its stream's end marker is
// a failure, never an endless loop or a partial result.
std::vector<std::uint8_t> transformWithCompressionStream(std::span<const std::uint8_t> input,
                                                         compression::CompressionOperation operation,
                                                         compression::CompressionAlgorithm algorithm);

// Decodes a whole input a step at a time, so that its output is never held whole. Each piece is valid
// until the next call; an empty piece means the stream ended. The same failures as
// transformWithCompressionStream, thrown where they are met (on construction, or from `next`).
class RecoveryCodecDecodingStream {
public:
    RecoveryCodecDecodingStream(std::span<const std::uint8_t> input,
                                compression::CompressionAlgorithm algorithm);
    // The same over an input handed out a piece at a time (each valid until the next is asked for; an
    // empty piece ends it), so that the input need not be held whole either.
    RecoveryCodecDecodingStream(std::function<std::span<const std::uint8_t>()> nextInput,
                                compression::CompressionAlgorithm algorithm);
    ~RecoveryCodecDecodingStream();
    RecoveryCodecDecodingStream(const RecoveryCodecDecodingStream&) = delete;
    RecoveryCodecDecodingStream& operator=(const RecoveryCodecDecodingStream&) = delete;

    std::span<const std::uint8_t> next();
    bool failed() const { return failed_; }

private:
    std::unique_ptr<compression::CompressionStream> stream_;
    std::function<std::span<const std::uint8_t>()> nextInput_;
    std::span<const std::uint8_t> input_;
    bool inputEnded_ = true;
    std::vector<std::uint8_t> step_;
    bool ended_ = false;
    bool failed_ = false;
};

// The codec's sentences, shared with the streaming bundle codec.
[[noreturn]] void throwRecoveryCodecInitializationFailure();
[[noreturn]] void throwRecoveryCodecProcessingFailure();

} // namespace tess
