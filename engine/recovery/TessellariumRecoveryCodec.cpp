/*
 * Encodes or decodes recovery bytes through the platform compression streams, either in one call
 * or as a decoder that hands out its output piece by piece. Both ways open their stream through
 * the same helper and turn a CompressionError into one of two engine errors: one for a stream that
 * cannot be opened, one for data that cannot be processed. Both also give the final flag once the
 * input is complete, which is how input that stops early is noticed.
 */
#include "engine/recovery/TessellariumRecoveryCodec.h"

#include "core/BackupEngineError.h"
#include "platform/base/Crypto.h"
#include "platform/compression/CompressionError.h"

#include <limits>
#include <memory>

namespace tess {

using compression::CompressionAlgorithm;
using compression::CompressionError;
using compression::CompressionOperation;

void throwRecoveryCodecInitializationFailure()
{
    throw BackupEngineError::withText(BackupEngineError::Kind::manifestCompressionFailed,
                                      "Tessellarium could not initialize the recovery codec.");
}

void throwRecoveryCodecProcessingFailure()
{
    throw BackupEngineError::withText(BackupEngineError::Kind::manifestCompressionFailed,
                                      "Tessellarium could not process the recovery payload with the built-in codec.");
}

namespace {

std::unique_ptr<compression::CompressionStream> openRecoveryCodecStream(CompressionOperation operation,
                                                                        CompressionAlgorithm algorithm)
{
    try {
        return compression::makeCompressionStream(operation, algorithm);
    } catch (const CompressionError&) {
        // The call never returns, so this path needs no return value.
        throwRecoveryCodecInitializationFailure();
    }
}

// Runs the whole input through the stream with the final flag given at once: the platform stream then
// fails on an input that ends early instead of waiting for more.
void runRecoveryCodecToEnd(compression::CompressionStream& stream, std::span<const std::uint8_t> input,
              const std::function<void(std::span<const std::uint8_t>)>& sink)
{
    try {
        // Running out of input without reaching the stream's end counts as a failure, just like an
        // error from the codec itself.
        if (compression::processAll(stream, input, true, sink, kRecoveryCodecStepBytes) !=
            compression::CompressionStatus::end)
            throwRecoveryCodecProcessingFailure();
    } catch (const CompressionError&) {
        throwRecoveryCodecProcessingFailure();
    }
}

} // namespace

std::vector<std::uint8_t> transformWithCompressionStream(std::span<const std::uint8_t> input,
                                                         CompressionOperation operation,
                                                         CompressionAlgorithm algorithm)
{
    auto stream = openRecoveryCodecStream(operation, algorithm);
    std::vector<std::uint8_t> output;
    runRecoveryCodecToEnd(*stream, input,
             [&](std::span<const std::uint8_t> piece) { output.insert(output.end(), piece.begin(), piece.end()); });
    return output;
}

// Only a view of the input is kept, so the bytes must outlive the decoder. inputEnded_ keeps its
// default of true, which is why next() never calls the unset nextInput_ here.
RecoveryCodecDecodingStream::RecoveryCodecDecodingStream(std::span<const std::uint8_t> input,
                                                         CompressionAlgorithm algorithm)
    : stream_(openRecoveryCodecStream(CompressionOperation::decode, algorithm)), input_(input),
      step_(kRecoveryCodecStepBytes)
{
}

// input_ starts empty and inputEnded_ false, so the first next() asks for the first piece.
RecoveryCodecDecodingStream::RecoveryCodecDecodingStream(
    std::function<std::span<const std::uint8_t>()> nextInput, CompressionAlgorithm algorithm)
    : stream_(openRecoveryCodecStream(CompressionOperation::decode, algorithm)),
      nextInput_(std::move(nextInput)), inputEnded_(false), step_(kRecoveryCodecStepBytes)
{
}

RecoveryCodecDecodingStream::~RecoveryCodecDecodingStream() = default;

std::span<const std::uint8_t> RecoveryCodecDecodingStream::next()
{
    // A failure sticks: later calls throw again and do not touch the broken stream.
    if (failed_)
        throwRecoveryCodecProcessingFailure();
    while (!ended_) {
        // An empty piece sets inputEnded_, and the same pass then gives the stream its final flag.
        if (input_.empty() && !inputEnded_) {
            input_ = nextInput_();
            inputEnded_ = input_.empty();
        }
        compression::CompressionStep step;
        try {
            // The final flag once the input is all there, as for a whole input: one that ends early
            // fails.
            step = stream_->process(input_, step_, inputEnded_);
        } catch (const CompressionError&) {
            failed_ = true;
            throwRecoveryCodecProcessingFailure();
        }
        input_ = input_.subspan(step.consumed);
        ended_ = step.status == compression::CompressionStatus::end;
        // Output goes out before the end is reported, since the last bytes and the end can arrive
        // in one step. A piece holds at most 65536 bytes, so 100000 decoded bytes take at least
        // two calls, and a further call returns the empty piece.
        if (step.produced > 0)
            return std::span<const std::uint8_t>(step_.data(), step.produced);
        // A piece taken whole: the next one is asked for.
        if (!ended_ && !inputEnded_ && input_.empty())
            continue;
        // Nothing produced, nothing consumed and no end: another pass would repeat itself forever,
        // so this is a failure.
        if (!ended_ && step.consumed == 0) {
            failed_ = true;
            throwRecoveryCodecProcessingFailure();
        }
    }
    return {};
}

} // namespace tess
