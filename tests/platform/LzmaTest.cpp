#include "CompressionTestSupport.h"

#include "platform/compression/CompressionError.h"
#include "platform/compression/Lzma.h"

#include <gtest/gtest.h>
#include <lzma.h>

namespace {

using namespace tess::compression;
using namespace tess::compression::testing;

// liblzma's own one-shot decoder, as an independent check of the container.
Bytes referenceDecode(const Bytes& input, std::size_t plainSize)
{
    Bytes out(plainSize + 1);
    std::uint64_t memlimit = UINT64_MAX;
    std::size_t inPos = 0;
    std::size_t outPos = 0;
    if (lzma_stream_buffer_decode(&memlimit, 0, nullptr, input.data(), &inPos, input.size(), out.data(),
                                  &outPos, out.size()) != LZMA_OK)
        throw std::runtime_error("reference decoder failed");
    out.resize(outPos);
    return out;
}

TEST(Lzma, RoundTripsInTheXzContainerAtPresetSix)
{
    struct Case {
        const char* name;
        Bytes plain;
    };
    const Case cases[] = {
        {"empty", {}},
        {"one byte", {0x2a}},
        {"text over one output chunk", textBytes(200000, 1)},
        {"random", randomBytes(70000, 2)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes encoded = lzmaEncode(c.plain);
        ASSERT_GE(encoded.size(), 12u + 12u);
        // Stream header magic, then flags naming CRC-64; the footer ends with "YZ".
        EXPECT_EQ(Bytes(encoded.begin(), encoded.begin() + 8),
                  (Bytes{0xfd, '7', 'z', 'X', 'Z', 0x00, 0x00, 0x04}));
        EXPECT_EQ(Bytes(encoded.end() - 2, encoded.end()), (Bytes{'Y', 'Z'}));
        // The first block's one filter is LZMA2 with the 8 MiB dictionary of preset 6.
        if (!c.plain.empty()) {
            EXPECT_EQ(Bytes(encoded.begin() + 13, encoded.begin() + 17), (Bytes{0x00, 0x21, 0x01, 0x16}));
        }
        EXPECT_EQ(referenceDecode(encoded, c.plain.size()), c.plain);
        EXPECT_EQ(lzmaDecode(encoded), c.plain);
    }
}

TEST(Lzma, RefusesTruncatedAndDamagedStreams)
{
    const Bytes plain = textBytes(20000, 3);
    const Bytes encoded = lzmaEncode(plain);
    // Every cut inside the stream header and the last blocks and index, and a cut every 97 bytes in
    // between: each decoding sets up a whole decoder, which costs under the sanitizers.
    for (std::size_t length = 0; length < encoded.size();
         length += (length < 96 || length + 96 >= encoded.size()) ? 1 : 97) {
        SCOPED_TRACE(length);
        try {
            lzmaDecode(Bytes(encoded.begin(), encoded.begin() + static_cast<std::ptrdiff_t>(length)));
            ADD_FAILURE() << "a truncated stream decoded";
        } catch (const CompressionError& e) {
            EXPECT_TRUE(e.kind() == CompressionError::Kind::truncatedStream ||
                        e.kind() == CompressionError::Kind::corruptData);
        }
    }
    // The check catches a changed payload byte.
    Bytes damaged = encoded;
    damaged[damaged.size() / 2] ^= 0x10;
    EXPECT_THROW(lzmaDecode(damaged), CompressionError);
}

TEST(Lzma, RefusesAStreamThatNeedsTooMuchMemory)
{
    // A stream made with a dictionary twice the decoder's cap needs more than the decoder allows
    // itself (no larger: the encoder's tables grow with the dictionary).
    lzma_options_lzma options;
    lzma_lzma_preset(&options, 6);
    options.dict_size = static_cast<std::uint32_t>(2 * LzmaDecoder::kMemoryLimit);
    const lzma_filter filters[] = {{LZMA_FILTER_LZMA2, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
    const Bytes plain = textBytes(1000, 4);
    Bytes encoded(lzma_stream_buffer_bound(plain.size()));
    std::size_t used = 0;
    ASSERT_EQ(lzma_stream_buffer_encode(const_cast<lzma_filter*>(filters), LZMA_CHECK_CRC64, nullptr,
                                        plain.data(), plain.size(), encoded.data(), &used, encoded.size()),
              LZMA_OK);
    encoded.resize(used);
    try {
        lzmaDecode(encoded);
        ADD_FAILURE() << "the memory limit was not applied";
    } catch (const CompressionError& e) {
        EXPECT_EQ(e.kind(), CompressionError::Kind::memoryLimitExceeded);
    }
}

} // namespace
