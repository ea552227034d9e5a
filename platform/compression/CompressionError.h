#pragma once

#include <exception>
#include <string>

namespace tess::compression {

// The one error of the compression streams. Callers that need their own wording (the manifest and
// recovery codecs) catch it and throw their own error; the kind tells them what went wrong.
class CompressionError : public std::exception {
public:
    enum class Kind {
        // A stream could not be set up (the library refused its settings or had no memory).
        initializationFailed,
        // The input ended inside a block or a header.
        truncatedStream,
        // The input ended after a whole block, without the end-of-stream marker.
        missingEndMarker,
        // A block starts with a magic number that no block kind has.
        unknownBlockMagic,
        // A block header's sizes disagree with each other or with what its payload produces.
        inconsistentBlockSize,
        // The payload of a block cannot be decoded (bad tables, bad distances, bad opcodes, bad checks).
        corruptData,
        // The decoded or encoded output would pass the limit the caller set.
        outputLimitExceeded,
        // Decoding would need more working memory than the stream allows.
        memoryLimitExceeded,
        // The caller broke the stream's contract (more input after the final input, use after a failure).
        invalidUse,
    };

    explicit CompressionError(Kind kind);

    Kind kind() const { return kind_; }
    const char* what() const noexcept override { return message_.c_str(); }

    // The user-facing sentence of a kind.
    static std::string sentence(Kind kind);

private:
    Kind kind_;
    std::string message_;
};

} // namespace tess::compression
