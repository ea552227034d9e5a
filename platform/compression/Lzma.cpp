/*
 * Runs liblzma behind the CompressionStream interface. The constructors only set up an
 * lzma_stream; every step of either direction then goes through one shared routine that lends the
 * caller's buffers to lzma_code and reports how much of each was used. All progress lives in that
 * lzma_stream, so steps must follow the stream's byte order.
 */
#include "platform/compression/Lzma.h"

#include "platform/compression/CompressionError.h"

#include <lzma.h>

#include <algorithm>

namespace tess::compression {

namespace {

constexpr std::uint32_t kPreset = 6;

// Unsupported options or checks come from the stream itself when decoding, hence corruptData; when
// encoding they mean the coder could not be set up.
[[noreturn]] void failWith(lzma_ret ret, bool decoding)
{
    switch (ret) {
    case LZMA_MEM_ERROR:
    case LZMA_OPTIONS_ERROR:
    case LZMA_UNSUPPORTED_CHECK:
    case LZMA_PROG_ERROR:
        throw CompressionError(decoding && ret != LZMA_MEM_ERROR && ret != LZMA_PROG_ERROR
                                   ? CompressionError::Kind::corruptData
                                   : CompressionError::Kind::initializationFailed);
    case LZMA_MEMLIMIT_ERROR:
        throw CompressionError(CompressionError::Kind::memoryLimitExceeded);
    case LZMA_BUF_ERROR:
        throw CompressionError(CompressionError::Kind::truncatedStream);
    default:
        throw CompressionError(CompressionError::Kind::corruptData);
    }
}

// LZMA_STREAM_INIT keeps lzma_end valid even if a constructor throws before its coder exists.
// Copying would leave two owners of the same internal state.
struct LzmaState {
    lzma_stream stream = LZMA_STREAM_INIT;
    ~LzmaState() { lzma_end(&stream); }

    CompressionStep run(std::span<const std::uint8_t> input, std::span<std::uint8_t> output, bool finalInput,
                        bool decoding)
    {
        stream.next_in = input.data();
        stream.avail_in = input.size();
        stream.next_out = output.data();
        stream.avail_out = output.size();
        const lzma_ret ret = lzma_code(&stream, finalInput ? LZMA_FINISH : LZMA_RUN);
        // Counts are the drop in what was available: 100 bytes offered with 30 left means 70
        // consumed.
        const CompressionStep step{input.size() - stream.avail_in, output.size() - stream.avail_out,
                                   ret == LZMA_STREAM_END ? CompressionStatus::end : CompressionStatus::ok};
        if (ret == LZMA_OK || ret == LZMA_STREAM_END)
            return step;
        // No progress possible: with more input to come that only means "wait"; at the final input the
        // stream was cut short.
        if (ret == LZMA_BUF_ERROR && !finalInput)
            return step;
        failWith(ret, decoding);
    }
};

} // namespace

struct LzmaEncoder::Impl : LzmaState {};
struct LzmaDecoder::Impl : LzmaState {};

LzmaEncoder::LzmaEncoder(CompressionLimits limits)
    : CompressionStream(limits), impl_(std::make_unique<Impl>())
{
    // Preset 6 has an 8 MiB window: a known input of 10000 bytes gets a 10000-byte dictionary, one
    // of 100 bytes gets 4096. The cast loses nothing, as the value is already below the 32-bit
    // dict_size.
    lzma_options_lzma options{};
    // Returns true on failure, not success.
    if (lzma_lzma_preset(&options, kPreset))
        failWith(LZMA_OPTIONS_ERROR, false);
    // A window no larger than the input finds every match the preset's window finds in it, so the
    // coded bytes are the preset's own; only the block header's dictionary size (and its CRC) names the
    // smaller window, which every xz decoder reads from there.
    if (limits.wholeInputBytes && *limits.wholeInputBytes < options.dict_size)
        options.dict_size =
            std::max<std::uint32_t>(LZMA_DICT_SIZE_MIN, static_cast<std::uint32_t>(*limits.wholeInputBytes));
    const lzma_filter filters[] = {{LZMA_FILTER_LZMA2, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
    const lzma_ret ret = lzma_stream_encoder(&impl_->stream, filters, LZMA_CHECK_CRC64);
    if (ret != LZMA_OK)
        failWith(ret, false);
}

// Defaulted here because unique_ptr needs the complete Impl to delete it.
LzmaEncoder::~LzmaEncoder() = default;

CompressionStep LzmaEncoder::step(std::span<const std::uint8_t> input, std::span<std::uint8_t> output,
                                  bool finalInput)
{
    return impl_->run(input, output, finalInput, false);
}

LzmaDecoder::LzmaDecoder(CompressionLimits limits)
    : CompressionStream(limits), impl_(std::make_unique<Impl>())
{
    // Without the concatenation flag, decoding ends after one stream. Exceeding the memory limit
    // shows up in a later step, not here.
    const lzma_ret ret = lzma_stream_decoder(&impl_->stream, kMemoryLimit, 0);
    if (ret != LZMA_OK)
        failWith(ret, false);
}

LzmaDecoder::~LzmaDecoder() = default;

CompressionStep LzmaDecoder::step(std::span<const std::uint8_t> input, std::span<std::uint8_t> output,
                                  bool finalInput)
{
    return impl_->run(input, output, finalInput, true);
}

std::vector<std::uint8_t> lzmaEncode(std::span<const std::uint8_t> input)
{
    LzmaEncoder stream;
    return processWhole(stream, input);
}

std::vector<std::uint8_t> lzmaDecode(std::span<const std::uint8_t> input, CompressionLimits limits)
{
    LzmaDecoder stream(limits);
    return processWhole(stream, input);
}

} // namespace tess::compression
