#include "CompressionTestSupport.h"

#include "platform/compression/Lzfse.h"
#include "platform/compression/LzfseFormat.h"

#include <gtest/gtest.h>

namespace {

using namespace tess::compression;
using namespace tess::compression::lzfse;
using namespace tess::compression::testing;

Bytes concat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// `size` bytes whose tail repeats `length` bytes from exactly `distance` bytes earlier, with random
// bytes everywhere else, so the only match worth taking is the far one.
Bytes farRepeat(std::size_t distance, std::size_t length)
{
    Bytes data = randomBytes(distance + length + 64, 11);
    std::copy_n(data.begin() + 32, length, data.begin() + 32 + static_cast<std::ptrdiff_t>(distance));
    return data;
}

TEST(LzfseEncoder, ChoosesBlockKindsBySizeAndRoundTrips)
{
    struct Case {
        const char* name;
        Bytes input;
        std::uint32_t firstMagic;
    };
    const Case cases[] = {
        {"empty", {}, kUncompressedMagic},
        {"one byte", {0x41}, kUncompressedMagic},
        {"seven bytes of text", textBytes(7, 1), kUncompressedMagic},
        // LZVN's end opcode alone takes 8 bytes, so it only pays for longer inputs.
        {"eight repeated bytes", Bytes(8, 'a'), kUncompressedMagic},
        {"64 repeated bytes", Bytes(64, 'a'), kLzvnMagic},
        {"100 bytes of text", textBytes(100, 2), kLzvnMagic},
        {"4095 bytes of text", textBytes(4095, 3), kLzvnMagic},
        {"4095 random bytes", randomBytes(4095, 4), kUncompressedMagic},
        {"4096 bytes of text", textBytes(4096, 5), kCompressedV2Magic},
        {"4096 random bytes", randomBytes(4096, 6), kUncompressedMagic},
        {"runs longer than one match", concat({Bytes(10000, 0), Bytes(7000, 1), textBytes(5000, 8)}),
         kCompressedV2Magic},
        {"several blocks of text", textBytes(600000, 9), kCompressedV2Magic},
        {"text then random then text",
         concat({textBytes(70000, 10), randomBytes(90000, 12), textBytes(70000, 13)}), kCompressedV2Magic},
        {"a repeat at the farthest distance", farRepeat(kMaxDValue, 2000), kUncompressedMagic},
        {"a repeat one byte beyond the farthest distance", farRepeat(kMaxDValue + 1, 2000),
         kUncompressedMagic},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes encoded = lzfseEncode(c.input);
        const auto blocks = lzfseBlocks(encoded);
        ASSERT_GE(blocks.size(), 2u);
        EXPECT_EQ(blocks.front().magic, c.firstMagic);
        EXPECT_EQ(blocks.back().magic, kEndOfStreamMagic);
        std::size_t raw = 0;
        std::size_t walked = 0;
        for (const BlockInfo& b : blocks) {
            raw += b.rawBytes;
            walked += b.headerBytes + b.payloadBytes;
            // An entropy-coded block is never bigger than the same bytes stored plainly.
            if (b.magic == kCompressedV2Magic) {
                EXPECT_LE(b.headerBytes + b.payloadBytes, kUncompressedHeaderSize + b.rawBytes);
            }
        }
        EXPECT_EQ(raw, c.input.size());
        EXPECT_EQ(walked, encoded.size());
        EXPECT_TRUE(lzfseDecode(encoded) == c.input);
    }
}

TEST(LzfseEncoder, FindsMatchesUpToTheFarthestDistanceAndNoFarther)
{
    // The repeat at the farthest distance saves most of its 20000 bytes; one byte farther it cannot be
    // used at all.
    const Bytes reachable = farRepeat(kMaxDValue, 20000);
    const Bytes unreachable = farRepeat(kMaxDValue + 1, 20000);
    const std::size_t reachableSize = lzfseEncode(reachable).size();
    const std::size_t unreachableSize = lzfseEncode(unreachable).size();
    EXPECT_LT(reachableSize + 15000, reachable.size());
    EXPECT_GT(unreachableSize, unreachable.size());
}

TEST(LzfseEncoder, LongRunsCostAFewBitsPerMaximalMatch)
{
    // 2 MiB of one byte is 889 matches of the longest length; each needs only its 11 extra bits.
    const Bytes zeros(std::size_t{2} << 20, 0);
    const Bytes encoded = lzfseEncode(zeros);
    EXPECT_LT(encoded.size(), 1400u);
    EXPECT_TRUE(lzfseDecode(encoded) == zeros);
}

TEST(LzfseEncoder, OutputDependsOnlyOnTheInput)
{
    const Bytes input = concat({textBytes(300000, 21), randomBytes(50000, 22), textBytes(300000, 23)});
    const Bytes once = lzfseEncode(input);
    EXPECT_EQ(lzfseEncode(input), once);
    for (std::size_t piece : {std::size_t{1} << 12, std::size_t{65537}, std::size_t{300001}}) {
        SCOPED_TRACE(piece);
        EXPECT_EQ(runInPieces(CompressionOperation::encode, CompressionAlgorithm::lzfse, input, piece, 4093),
                  once);
    }
}

TEST(LzfseEncoder, TellsWhetherTheStreamFitsALengthAsTheWholeStreamWould)
{
    struct Case {
        const char* name;
        Bytes input;
    };
    // Inputs that end otherwise than they start, so that an answer taken early on a wrong guess of the
    // rest shows; one small enough for LZVN, one too small for anything, one longer than the stretch
    // below which the answer may come early.
    const Case cases[] = {
        {"empty", {}},
        {"seven bytes of text", textBytes(7, 40)},
        {"3000 bytes of text", textBytes(3000, 41)},
        {"text", textBytes(300000, 42)},
        {"random", randomBytes(200000, 43)},
        {"text then random", concat({textBytes(200000, 44), randomBytes(180000, 45)})},
        {"random then text", concat({randomBytes(150000, 46), textBytes(200000, 47)})},
        {"zeros then random", concat({Bytes(100000, 0), randomBytes(90000, 48)})},
        {"text longer than a raw block's reach", textBytes(std::size_t{5} << 18, 49)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::uint64_t length = lzfseEncode(c.input).size();
        for (const std::uint64_t bound :
             {std::uint64_t{0}, length / 2, length - 1, length, length + 1, c.input.size() * 9 / 10,
              std::uint64_t{c.input.size()}, length * 2}) {
            SCOPED_TRACE(bound);
            EXPECT_EQ(lzfseEncodesWithin(c.input, bound), length <= bound);
        }
    }
}

} // namespace
