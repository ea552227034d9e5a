#pragma once

#include "platform/compression/CompressionStream.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace tess {

// Turns a whole snapshot manifest between its JSON bytes and its compressed bytes. Every failure is
// BackupEngineError manifestCompressionFailed with one of two fixed sentences; a failed call never
// hands out a partial result.
std::vector<std::uint8_t> runManifestCodec(std::span<const std::uint8_t> bytes,
                                           compression::CompressionOperation operation,
                                           compression::CompressionAlgorithm algorithm);
// The two sentences a manifest codec fails with: the stream could not be set up, or the data could not
// be processed.
struct ManifestCodecSentences {
    const char* initializationFailed;
    const char* processingFailed;
};
// The same with the sentences of another kind of manifest (Zira's).
std::vector<std::uint8_t> runManifestCodec(std::span<const std::uint8_t> bytes,
                                           compression::CompressionOperation operation,
                                           compression::CompressionAlgorithm algorithm,
                                           const ManifestCodecSentences& sentences);
// Decompresses a whole compressed manifest a piece at a time, so that its text is never held whole.
// Each piece is valid until the next call; an empty piece means the stream ended. The same failures as
// runManifestCodec, thrown where they are met (on construction, or from `next`).
class ManifestDecodingStream {
public:
    // Whether the pages of `input` the codec is done with go back to the system as the stream moves on.
    enum class ReadInput { kept, released };
    // With `released`, `input` is a buffer its owner reads once, front to back, and not again before its
    // end (its released pages read as zeros): a large tree's compressed manifest then does not stay
    // resident beside the entries made of it.
    ManifestDecodingStream(std::span<const std::uint8_t> input, compression::CompressionAlgorithm algorithm,
                           ReadInput readInput = ReadInput::kept);
    ~ManifestDecodingStream();
    ManifestDecodingStream(const ManifestDecodingStream&) = delete;
    ManifestDecodingStream& operator=(const ManifestDecodingStream&) = delete;

    std::span<const std::uint8_t> next();
    // Reads the rest of the stream: throws when the rest cannot be decompressed.
    void drain();
    bool failed() const { return failed_; }

private:
    void releaseReadInput();

    std::unique_ptr<compression::CompressionStream> stream_;
    std::span<const std::uint8_t> whole_;
    std::span<const std::uint8_t> input_;
    std::vector<std::uint8_t> chunk_;
    ReadInput readInput_;
    std::size_t releasedUpTo_ = 0;
    bool ended_ = false;
    bool failed_ = false;
};

// Compresses the bytes `writeInput` hands to the function it is given, a piece at a time, so that the
// whole input is never held. The same failures as runManifestCodec; a failure of `writeInput` itself
// comes out as it is.
std::vector<std::uint8_t>
runManifestEncoder(const std::function<void(const std::function<void(std::span<const std::uint8_t>)>&)>& writeInput,
                   compression::CompressionAlgorithm algorithm);
// The same, appended to `output`: a caller that knows about how large the result is reserves it, and
// the bytes are made where they are kept, with no copy of them beside. What does not fit the room
// reserved is made in pieces beside and joined once at the end, the text's own bytes moved once,
// with `roomAfter` bytes left free after the stream for what the caller appends to it then.
void runManifestEncoder(
    const std::function<void(const std::function<void(std::span<const std::uint8_t>)>&)>& writeInput,
    compression::CompressionAlgorithm algorithm, std::string& output, std::size_t roomAfter = 0);

} // namespace tess
