#pragma once

// What every codec's stream is: the step contract and the output limit the codecs build on. The
// codecs include this alone; CompressionStream.h makes a stream of either codec.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

namespace tess::compression {

enum class CompressionAlgorithm { lzfse, lzma };
enum class CompressionOperation { encode, decode };

// `ok`: call again (with more input, more output room, or the final flag). `end`: every output byte of
// the stream has been handed out; input after the end marker is left unconsumed.
enum class CompressionStatus { ok, end };

struct CompressionStep {
    std::size_t consumed = 0;
    std::size_t produced = 0;
    CompressionStatus status = CompressionStatus::ok;
    bool operator==(const CompressionStep&) const = default;
};

struct CompressionLimits {
    // The most bytes the stream may hand out in all. A stream that would hand out more fails with
    // `outputLimitExceeded` instead, so a hostile stream cannot make its caller allocate without end.
    std::optional<std::uint64_t> maxOutputBytes;
    // The size of everything the caller will encode, when it is known before the first byte. An encoder
    // may size its working memory to it (LZMA's history window: a few hundred bytes need no 8 MiB of
    // dictionary and 90 MiB of match finder); the decoded bytes are the same either way.
    std::optional<std::uint64_t> wholeInputBytes;
    bool operator==(const CompressionLimits&) const = default;
};

// One compression or decompression in progress: the caller pushes input and pulls output in pieces of
// any size. The stream keeps only bounded working memory of its own (a history window and at most one
// block), whatever the sizes of the whole input and output.
//
// Contract of `process`:
// - It takes some of `input` (`consumed`) and writes some output to the front of `output` (`produced`).
// - `finalInput` says that `input` holds everything that is left. Once it was given, it must be given
//   on every later call, with no new input.
// - When decoding, a stream whose input ended before its end marker fails once `finalInput` is given;
//   without the flag it answers `ok` without progress and waits for more input.
// - Errors are thrown as `CompressionError`; after one, the stream only throws `invalidUse`.
class CompressionStream {
public:
    explicit CompressionStream(CompressionLimits limits = {});
    virtual ~CompressionStream();
    CompressionStream(const CompressionStream&) = delete;
    CompressionStream& operator=(const CompressionStream&) = delete;

    CompressionStep process(std::span<const std::uint8_t> input, std::span<std::uint8_t> output,
                            bool finalInput);

    bool finished() const { return finished_; }

protected:
    // One step of the codec itself; `process` wraps it with the output limit and the failure state.
    virtual CompressionStep step(std::span<const std::uint8_t> input, std::span<std::uint8_t> output,
                                 bool finalInput) = 0;

private:
    CompressionLimits limits_;
    std::uint64_t totalConsumed_ = 0;
    std::uint64_t totalProduced_ = 0;
    bool finished_ = false;
    bool failed_ = false;
    bool sawFinal_ = false;
};

// Runs `input` through `stream`, handing every produced piece (at most `chunkSize` bytes each) to
// `sink` as soon as it is made. Returns `end` when the stream ended. With `finalInput` the stream is
// driven to its end (or its error); without it, until the input is used up and no more output comes.
CompressionStatus processAll(CompressionStream& stream, std::span<const std::uint8_t> input, bool finalInput,
                             const std::function<void(std::span<const std::uint8_t>)>& sink,
                             std::size_t chunkSize = 65536);

// The whole of `input` run through `stream` to its end, as one buffer.
std::vector<std::uint8_t> processWhole(CompressionStream& stream, std::span<const std::uint8_t> input);

} // namespace tess::compression
