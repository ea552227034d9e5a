#include "platform/compression/Lzma.h"

#include "platform/compression/CompressionError.h"

#include <lzma.h>

namespace tess::compression {

namespace {

constexpr std::uint32_t kPreset = 6;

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
    const lzma_ret ret = lzma_easy_encoder(&impl_->stream, kPreset, LZMA_CHECK_CRC64);
    if (ret != LZMA_OK)
        failWith(ret, false);
}

LzmaEncoder::~LzmaEncoder() = default;

CompressionStep LzmaEncoder::step(std::span<const std::uint8_t> input, std::span<std::uint8_t> output,
                                  bool finalInput)
{
    return impl_->run(input, output, finalInput, false);
}

LzmaDecoder::LzmaDecoder(CompressionLimits limits)
    : CompressionStream(limits), impl_(std::make_unique<Impl>())
{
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
