#include "CompressionTestSupport.h"

#include "platform/compression/CompressionError.h"
#include "platform/compression/Lzfse.h"
#include "platform/compression/LzfseFormat.h"

#include <gtest/gtest.h>
#include <optional>
#include <string>

namespace {

using namespace tess::compression;
using namespace tess::compression::lzfse;
using namespace tess::compression::testing;
using Kind = CompressionError::Kind;

Bytes bytesOf(const std::string& s)
{
    return Bytes(s.begin(), s.end());
}

void put32(Bytes& out, std::uint32_t v)
{
    append32(out, v);
}

Bytes rawBlock(const Bytes& data, std::optional<std::uint32_t> rawBytes = {})
{
    Bytes out;
    put32(out, kUncompressedMagic);
    put32(out, rawBytes.value_or(static_cast<std::uint32_t>(data.size())));
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

Bytes lzvnBlock(std::uint32_t rawBytes, const Bytes& payload, std::optional<std::uint32_t> payloadBytes = {})
{
    Bytes out;
    put32(out, kLzvnMagic);
    put32(out, rawBytes);
    put32(out, payloadBytes.value_or(static_cast<std::uint32_t>(payload.size())));
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

Bytes endOfStream()
{
    Bytes out;
    put32(out, kEndOfStreamMagic);
    return out;
}

Bytes concat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

const Bytes kLzvnEnd = {0x06, 0, 0, 0, 0, 0, 0, 0};
// More no-op opcodes than one opcode with its literals and the decoder's copy slack take.
const Bytes kLzvnNops(48, 0x0e);

// An LZFSE v2 block of our encoder (the first block of its stream) and the bytes it stands for.
struct V2Block {
    Bytes plain;
    Bytes block;
    std::size_t headerBytes = 0;
    BlockHeader header;
};

V2Block v2Block()
{
    V2Block b;
    b.plain = textBytes(6000, 7);
    const Bytes stream = lzfseEncode(b.plain);
    const auto blocks = lzfseBlocks(stream);
    if (blocks.size() != 2 || blocks[0].magic != kCompressedV2Magic)
        throw std::runtime_error("Expected one v2 block.");
    b.headerBytes = blocks[0].headerBytes;
    b.block.assign(stream.begin(),
                   stream.begin() + static_cast<std::ptrdiff_t>(b.headerBytes + blocks[0].payloadBytes));
    b.header = *parseV2Header(std::span(b.block).first(b.headerBytes));
    return b;
}

// The same block with a changed header, in v2 or v1 form.
Bytes withHeader(const V2Block& b, const BlockHeader& h, bool v1 = false)
{
    Bytes out;
    if (v1)
        writeV1Header(h, out);
    else
        writeV2Header(h, out);
    out.insert(out.end(), b.block.begin() + static_cast<std::ptrdiff_t>(b.headerBytes), b.block.end());
    return out;
}

Kind decodeFailure(const Bytes& stream)
{
    try {
        lzfseDecode(stream);
    } catch (const CompressionError& e) {
        return e.kind();
    }
    throw std::runtime_error("The stream decoded without an error.");
}

TEST(LzfseDecoder, DecodesEveryLzvnOpcode)
{
    // Each opcode next to the bytes it must produce, checked against plain loops.
    Bytes expected;
    auto literal = [&](const std::string& s) { expected.insert(expected.end(), s.begin(), s.end()); };
    auto copy = [&](std::size_t distance, std::size_t length) {
        for (std::size_t i = 0; i < length; ++i)
            expected.push_back(expected[expected.size() - distance]);
    };
    Bytes payload;
    auto op = [&](std::initializer_list<int> bytes) {
        for (int b : bytes)
            payload.push_back(static_cast<std::uint8_t>(b));
    };
    auto text = [&](const std::string& s) { payload.insert(payload.end(), s.begin(), s.end()); };

    op({0xe5}), text("hello"), literal("hello");                                  // short literal run
    op({0xe0, 4}), text("abcdefghijklmnopqrst"), literal("abcdefghijklmnopqrst"); // long literal run
    op({0x88, 0x02}), text("xy"), literal("xy"), copy(2, 4); // small distance, 2 literals
    op({0x0e});                                              // nop
    op({0xa4, 0x0d, 0x00}), copy(3, 20);                     // medium distance
    op({0x07, 0x19, 0x00}), copy(25, 3);                     // large distance
    op({0x46}), text("q"), literal("q"), copy(25, 3);        // previous distance
    op({0xf4}), copy(25, 4);                                 // short match, previous distance
    op({0x16});                                              // nop
    op({0xf0, 0x02}), copy(25, 18);                          // long match, previous distance
    payload.insert(payload.end(), kLzvnEnd.begin(), kLzvnEnd.end());

    const Bytes stream =
        concat({lzvnBlock(static_cast<std::uint32_t>(expected.size()), payload), endOfStream()});
    EXPECT_EQ(lzfseDecode(stream), expected);
}

TEST(LzfseDecoder, DecodesStreamsOfMixedBlocks)
{
    const V2Block v2 = v2Block();
    const Bytes v1 = withHeader(
        v2,
        [&] {
            BlockHeader h = v2.header;
            h.magic = kCompressedV1Magic;
            return h;
        }(),
        true);
    const Bytes lzvn = lzvnBlock(6, {0xe3, 'a', 'b', 'c', 0x00, 0x03, 0x06, 0, 0, 0, 0, 0, 0, 0});

    struct Case {
        const char* name;
        Bytes stream;
        Bytes plain;
    };
    const Case cases[] = {
        {"only the end marker", endOfStream(), {}},
        {"empty uncompressed block", concat({rawBlock({}), endOfStream()}), {}},
        {"uncompressed", concat({rawBlock(bytesOf("seven!!")), endOfStream()}), bytesOf("seven!!")},
        {"lzvn", concat({lzvn, endOfStream()}), bytesOf("abcabc")},
        {"v2", concat({v2.block, endOfStream()}), v2.plain},
        {"v1", concat({v1, endOfStream()}), v2.plain},
        {"every kind in a row",
         concat({rawBlock(bytesOf("seven!!")), lzvn, v2.block, v1, rawBlock({}), endOfStream()}),
         concat({bytesOf("seven!!"), bytesOf("abcabc"), v2.plain, v2.plain})},
        // The platform stream stops at the end marker and leaves what follows unread.
        {"bytes after the end marker", concat({rawBlock(bytesOf("x")), endOfStream(), bytesOf("junk")}),
         bytesOf("x")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(lzfseDecode(c.stream), c.plain);
    }
}

TEST(LzfseDecoder, LzvnMatchesMayReachIntoEarlierBlocks)
{
    // Distances count from the start of the stream's output, not of the block.
    const Bytes stream = concat({rawBlock(bytesOf("0123456789")),
                                 lzvnBlock(4, {0x08, 10, 0x06, 0, 0, 0, 0, 0, 0, 0}), endOfStream()});
    EXPECT_EQ(lzfseDecode(stream), bytesOf("01234567890123"));
}

TEST(LzfseDecoder, RefusesMalformedStreamsWithTheirReason)
{
    const V2Block v2 = v2Block();
    auto v2With = [&](auto change, bool v1 = false) {
        BlockHeader h = v2.header;
        if (v1)
            h.magic = kCompressedV1Magic;
        change(h);
        return concat({withHeader(v2, h, v1), endOfStream()});
    };
    Bytes wrongHeaderSize = concat({v2.block, endOfStream()});
    wrongHeaderSize[24] = static_cast<std::uint8_t>(wrongHeaderSize[24] + 1);

    struct Case {
        const char* name;
        Bytes stream;
        Kind kind;
    };
    const Case cases[] = {
        {"empty input", {}, Kind::missingEndMarker},
        {"cut inside a magic", bytesOf("bvx"), Kind::truncatedStream},
        {"no end marker after a whole block", rawBlock(bytesOf("abc")), Kind::missingEndMarker},
        {"unknown magic", concat({bytesOf("bvxZ"), endOfStream()}), Kind::unknownBlockMagic},
        {"unknown magic after a good block", concat({rawBlock(bytesOf("ab")), bytesOf("zvx-")}),
         Kind::unknownBlockMagic},
        {"uncompressed block longer than the input", concat({rawBlock(bytesOf("abc"), 200), endOfStream()}),
         Kind::truncatedStream},
        {"lzvn makes fewer bytes than its header says",
         concat({lzvnBlock(4, concat({{0xe3, 'a', 'b', 'c'}, kLzvnEnd})), endOfStream()}),
         Kind::inconsistentBlockSize},
        {"lzvn makes more bytes than its header says",
         concat({lzvnBlock(2, concat({{0xe3, 'a', 'b', 'c'}, kLzvnEnd})), endOfStream()}),
         Kind::inconsistentBlockSize},
        {"lzvn payload continues after its end opcode",
         concat({lzvnBlock(3, concat({{0xe3, 'a', 'b', 'c'}, kLzvnEnd, {0x0e}})), endOfStream()}),
         Kind::inconsistentBlockSize},
        {"lzvn payload without its end opcode", concat({lzvnBlock(3, {0xe3, 'a', 'b', 'c'}), endOfStream()}),
         Kind::inconsistentBlockSize},
        {"lzvn literals run past the payload", concat({lzvnBlock(5, {0xe5, 'a', 'b'}), endOfStream()}),
         Kind::inconsistentBlockSize},
        {"lzvn distance beyond the output",
         concat({lzvnBlock(6, concat({{0xe3, 'a', 'b', 'c', 0x00, 0x04}, kLzvnEnd})), endOfStream()}),
         Kind::corruptData},
        {"lzvn distance zero",
         concat({lzvnBlock(6, concat({{0xe3, 'a', 'b', 'c', 0x00, 0x00}, kLzvnEnd})), endOfStream()}),
         Kind::corruptData},
        {"lzvn previous distance before any match",
         concat({lzvnBlock(4, concat({{0xe1, 'a', 0xf3}, kLzvnEnd})), endOfStream()}), Kind::corruptData},
        {"lzvn undefined opcode",
         concat({lzvnBlock(3, concat({{0xe1, 'a', 0x1e}, kLzvnEnd})), endOfStream()}), Kind::corruptData},
        {"lzvn undefined opcode 0x70",
         concat({lzvnBlock(3, concat({{0xe1, 'a', 0x70, 1}, kLzvnEnd})), endOfStream()}), Kind::corruptData},
        {"lzvn undefined opcode 0xd0",
         concat({lzvnBlock(3, concat({{0xe1, 'a', 0xd0, 1}, kLzvnEnd})), endOfStream()}), Kind::corruptData},
        // The same faults with more payload after them than an opcode and its copies' slack take, where
        // the decoder reads opcodes without checking for the payload's end.
        {"lzvn makes more bytes than its header says, far from the payload's end",
         concat({lzvnBlock(2, concat({{0xe3, 'a', 'b', 'c'}, kLzvnNops, kLzvnEnd})), endOfStream()}),
         Kind::inconsistentBlockSize},
        {"lzvn match makes more bytes than its header says, far from the payload's end",
         concat(
             {lzvnBlock(5, concat({{0xe3, 'a', 'b', 'c', 0x00, 0x03}, kLzvnNops, kLzvnEnd})), endOfStream()}),
         Kind::inconsistentBlockSize},
        {"lzvn distance beyond the output, far from the payload's end",
         concat(
             {lzvnBlock(6, concat({{0xe3, 'a', 'b', 'c', 0x00, 0x04}, kLzvnNops, kLzvnEnd})), endOfStream()}),
         Kind::corruptData},
        {"lzvn distance zero, far from the payload's end",
         concat(
             {lzvnBlock(6, concat({{0xe3, 'a', 'b', 'c', 0x00, 0x00}, kLzvnNops, kLzvnEnd})), endOfStream()}),
         Kind::corruptData},
        {"lzvn previous distance before any match, far from the payload's end",
         concat({lzvnBlock(4, concat({{0xe1, 'a', 0xf3}, kLzvnNops, kLzvnEnd})), endOfStream()}),
         Kind::corruptData},
        {"lzvn undefined opcode, far from the payload's end",
         concat({lzvnBlock(3, concat({{0xe1, 'a', 0x70, 1}, kLzvnNops, kLzvnEnd})), endOfStream()}),
         Kind::corruptData},
        {"lzvn end opcode before the header's size is made, far from the payload's end",
         concat({lzvnBlock(4, concat({{0xe3, 'a', 'b', 'c'}, kLzvnEnd, kLzvnNops})), endOfStream()}),
         Kind::inconsistentBlockSize},
        {"v2 raw size one more than its matches make", v2With([](BlockHeader& h) { ++h.rawBytes; }),
         Kind::inconsistentBlockSize},
        {"v2 raw size one less than its matches make", v2With([](BlockHeader& h) { --h.rawBytes; }),
         Kind::inconsistentBlockSize},
        {"v2 header size field off by one", wrongHeaderSize, Kind::corruptData},
        {"v2 L state out of range", v2With([](BlockHeader& h) { h.lState = kLStates; }), Kind::corruptData},
        {"v2 D state out of range", v2With([](BlockHeader& h) { h.dState = kDStates; }), Kind::corruptData},
        {"v2 frequencies above the state count", v2With([](BlockHeader& h) { h.mFreq[0] += 1; }),
         Kind::corruptData},
        {"v2 literal frequencies above the state count",
         v2With([](BlockHeader& h) { h.literalFreq[255] = kLiteralStates; }), Kind::corruptData},
        {"v2 more literals than a block may hold",
         v2With([](BlockHeader& h) { h.literalCount = kMaxDecodedLiterals + 4; }), Kind::corruptData},
        {"v1 payload size disagrees with its parts", v2With([](BlockHeader& h) { ++h.payloadBytes; }, true),
         Kind::inconsistentBlockSize},
        {"v1 bit count out of range", v2With([](BlockHeader& h) { h.literalBits = 3; }, true),
         Kind::corruptData},
        {"v1 payload size beyond the format's limit",
         v2With(
             [](BlockHeader& h) {
                 h.lmdPayloadBytes = 1u << 30, h.payloadBytes = h.literalPayloadBytes + h.lmdPayloadBytes;
             },
             true),
         Kind::corruptData},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(decodeFailure(c.stream), c.kind);
    }
}

TEST(LzfseDecoder, MatchesOfEveryShortDistanceAndLengthDecodeExactly)
{
    // The decoder copies matches in whole words; distances under a word overlap their own output, and
    // lengths that are not whole words end inside one. Runs of every period from 1 to 20, each cut to
    // lengths around the word sizes and separated by random bytes, make the encoder use those distances
    // and lengths, in LZVN blocks (under 4 KiB) and LZFSE blocks (past a window turn-over, 1.5 MiB).
    auto build = [](std::size_t target) {
        Bytes data;
        const Bytes noise = randomBytes(1 << 16, 5);
        std::size_t at = 0;
        for (std::size_t round = 0; data.size() < target; ++round) {
            for (std::size_t period = 1; period <= 20 && data.size() < target; ++period) {
                const std::size_t length = 3 + (round * 7 + period * 5) % 41;
                data.insert(data.end(), noise.begin() + static_cast<std::ptrdiff_t>(at % 60000),
                            noise.begin() + static_cast<std::ptrdiff_t>(at % 60000 + period + 3));
                at += 131;
                for (std::size_t i = 0; i < length; ++i)
                    data.push_back(data[data.size() - period]);
            }
        }
        data.resize(target);
        return data;
    };
    for (std::size_t size : {std::size_t{700}, std::size_t{4000}, std::size_t{3} << 19}) {
        SCOPED_TRACE(size);
        const Bytes plain = build(size);
        const Bytes encoded = lzfseEncode(plain);
        EXPECT_EQ(lzfseBlocks(encoded).front().magic, size < 4096 ? kLzvnMagic : kCompressedV2Magic);
        EXPECT_LT(encoded.size(), plain.size());
        EXPECT_TRUE(lzfseDecode(encoded) == plain);
        EXPECT_TRUE(runInPieces(CompressionOperation::decode, CompressionAlgorithm::lzfse, encoded, 4099,
                                7919) == plain);
    }
}

// A short stream with one block of each kind, for exhaustive damage tests.
Bytes smallMixedStream()
{
    const V2Block v2 = v2Block();
    const Bytes lzvnStream = lzfseEncode(textBytes(300, 3));
    const Bytes lzvn(lzvnStream.begin(), lzvnStream.end() - 4);
    if (lzfseBlocks(lzvnStream).front().magic != kLzvnMagic)
        throw std::runtime_error("Expected an LZVN block.");
    return concat({rawBlock(bytesOf("seven!!")), lzvn, v2.block, endOfStream()});
}

TEST(LzfseDecoder, EveryTruncationIsRefused)
{
    const Bytes stream = smallMixedStream();
    std::vector<std::size_t> boundaries = {0};
    for (const BlockInfo& b : lzfseBlocks(stream))
        boundaries.push_back(boundaries.back() + b.headerBytes + b.payloadBytes);
    for (std::size_t length = 0; length < stream.size(); ++length) {
        SCOPED_TRACE(length);
        const Kind kind =
            decodeFailure(Bytes(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(length)));
        const bool atBoundary = std::find(boundaries.begin(), boundaries.end(), length) != boundaries.end();
        EXPECT_EQ(kind, atBoundary ? Kind::missingEndMarker : Kind::truncatedStream);
    }
}

TEST(LzfseDecoder, AStreamDecodedAfterAnotherSeesNothingThatOneLeft)
{
    // A decoder takes over the window, literals and block buffer of the one that ended before it on the
    // same thread, with the bytes they held. Each case is decoded right after a long stream of other
    // bytes: what it gives, or the reason it is refused, must be what a decoder of its own would give.
    const Bytes filler = textBytes(700'000, 5);
    const Bytes fillerStream = lzfseEncode(filler);
    const V2Block v2 = v2Block();
    struct Case {
        const char* name;
        Bytes stream;
        std::optional<Bytes> plain; // none: refused as corrupt
    };
    const Case cases[] = {
        {"lzvn distance beyond its own output",
         concat({lzvnBlock(6, concat({{0xe3, 'a', 'b', 'c', 0x00, 0x04}, kLzvnEnd})), endOfStream()}),
         std::nullopt},
        {"lzvn previous distance before any match",
         concat({lzvnBlock(4, concat({{0xe1, 'a', 0xf3}, kLzvnEnd})), endOfStream()}), std::nullopt},
        {"lzvn match into an earlier block",
         concat({rawBlock(bytesOf("0123456789")), lzvnBlock(4, {0x08, 10, 0x06, 0, 0, 0, 0, 0, 0, 0}),
                 endOfStream()}),
         bytesOf("01234567890123")},
        {"v2 block", concat({v2.block, endOfStream()}), v2.plain},
        {"a few raw bytes", concat({rawBlock(bytesOf("seven!!")), endOfStream()}), bytesOf("seven!!")},
        {"nothing", endOfStream(), Bytes{}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(lzfseDecode(fillerStream), filler);
        if (c.plain)
            EXPECT_EQ(lzfseDecode(c.stream), *c.plain);
        else
            EXPECT_EQ(decodeFailure(c.stream), Kind::corruptData);
    }
}

TEST(LzfseDecoder, DecodersAliveAtOnceOnOneThreadKeepTheirOwnBuffers)
{
    // One decoder stops halfway while others start and end on the same thread, taking and leaving
    // buffers: the first one's history and pending block must stay its own.
    const Bytes first = textBytes(900'000, 11);
    const Bytes firstStream = lzfseEncode(first);
    const Bytes other = textBytes(600'000, 12);
    const Bytes otherStream = lzfseEncode(other);
    auto halfway = makeCompressionStream(CompressionOperation::decode, CompressionAlgorithm::lzfse);
    Bytes out;
    Bytes room(4096);
    std::size_t offset = 0;
    const auto feed = [&](std::size_t until) {
        while (offset < until) {
            const std::size_t give = std::min<std::size_t>(1000, firstStream.size() - offset);
            const CompressionStep r = halfway->process(std::span(firstStream).subspan(offset, give), room,
                                                       offset + give == firstStream.size());
            offset += r.consumed;
            out.insert(out.end(), room.begin(), room.begin() + static_cast<std::ptrdiff_t>(r.produced));
            if (r.status == CompressionStatus::end)
                return;
        }
    };
    feed(firstStream.size() / 2);
    ASSERT_GT(out.size(), 0u);
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(lzfseDecode(otherStream), other);
    feed(firstStream.size());
    // The last bytes the stream holds come out with the final flag given again on empty input.
    for (;;) {
        const CompressionStep r = halfway->process({}, room, true);
        out.insert(out.end(), room.begin(), room.begin() + static_cast<std::ptrdiff_t>(r.produced));
        if (r.status == CompressionStatus::end)
            break;
    }
    EXPECT_EQ(out, first);
}

TEST(LzfseDecoder, FlippedBitsNeverEscapeTheDecoder)
{
    // Run under the sanitizer build: every outcome must be a decoded result or our own error, with no
    // access outside the decoder's buffers.
    const Bytes stream = smallMixedStream();
    const Bytes plain = lzfseDecode(stream);
    for (std::size_t i = 0; i < stream.size(); ++i) {
        for (int bit = 0; bit < 8; ++bit) {
            Bytes damaged = stream;
            damaged[i] ^= static_cast<std::uint8_t>(1 << bit);
            try {
                const Bytes out = lzfseDecode(damaged, {.maxOutputBytes = 1u << 24});
                EXPECT_LE(out.size(), std::size_t{1} << 24);
            } catch (const CompressionError&) {
            }
        }
    }
}

// The flipped streams of the next test are decoded in pieces this small: under the sanitizers every call
// costs several times as much, and 7-byte pieces took that test most of a minute there, so it takes a
// piece still far below one decoding step's output; the optimised build keeps the smaller one.
#if defined(__SANITIZE_ADDRESS__)
#define TESS_LZFSE_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TESS_LZFSE_TEST_SANITIZED 1
#endif
#endif
#ifdef TESS_LZFSE_TEST_SANITIZED
constexpr std::size_t kFlipPiece = 61;
#else
constexpr std::size_t kFlipPiece = 7;
#endif

TEST(LzfseDecoder, EveryRoomGivesTheSameBytesOrErrorAtEveryDamageAndLimit)
{
    // The decoder decodes ahead only as far as the room it is given; through processAll and through
    // `process`, in every room, it must give the same bytes or refuse with the same error, at the output
    // limit and one byte short of it, for every flipped bit of a short stream and for a stream long
    // enough to turn its window over.
    const Bytes shortStream = smallMixedStream();
    const Bytes longPlain = concat({textBytes(700000, 41), randomBytes(100000, 42), textBytes(900000, 43)});
    const Bytes longStream = lzfseEncode(longPlain);
    struct Case {
        const char* name;
        const Bytes& stream;
        std::vector<std::size_t> pieces;
        std::size_t flipPiece; // the piece size the flipped streams are decoded in, 0 for none
    };
    const Case cases[] = {
        {"short", shortStream, {1, 7, 61, 4096}, kFlipPiece},
        {"long", longStream, {4093, 262144, std::size_t{1} << 20}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes plain = lzfseDecode(c.stream);
        const std::uint64_t size = plain.size();
        for (const std::size_t piece : c.pieces) {
            SCOPED_TRACE(piece);
            for (const std::optional<std::uint64_t> limit : {std::optional<std::uint64_t>{}, std::optional{size},
                                                              std::optional{size - 1}}) {
                const CompressionLimits limits{.maxOutputBytes = limit};
                const DecodeOutcome all = decodeThroughProcessAll(c.stream, piece, limits);
                EXPECT_TRUE(all == decodeThroughProcess(c.stream, piece, limits));
                if (limit == size - 1)
                    EXPECT_EQ(all.failure, Kind::outputLimitExceeded);
                else
                    EXPECT_TRUE(all.bytes == plain && !all.failure);
            }
            if (piece != c.flipPiece)
                continue;
            for (std::size_t i = 0; i < c.stream.size(); ++i) {
                for (int bit = 0; bit < 8; ++bit) {
                    Bytes damaged = c.stream;
                    damaged[i] ^= static_cast<std::uint8_t>(1 << bit);
                    const CompressionLimits limits{.maxOutputBytes = std::uint64_t{1} << 24};
                    const DecodeOutcome all = decodeThroughProcessAll(damaged, piece, limits);
                    ASSERT_TRUE(all == decodeThroughProcess(damaged, piece, limits))
                        << "byte " << i << ", bit " << bit;
                }
            }
        }
    }
}

} // namespace
