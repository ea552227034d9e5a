#include "CompressionTestSupport.h"

#include "platform/base/Base64.h"
#include "platform/base/Crypto.h"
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

// `unit` over and over, cut to `size` bytes.
Bytes repeated(const Bytes& unit, std::size_t size)
{
    Bytes out;
    while (out.size() < size)
        out.insert(out.end(), unit.begin(), unit.end());
    out.resize(size);
    return out;
}

// Random bytes of a four-letter alphabet: short matches everywhere, at every distance.
Bytes fewSymbols(std::size_t size, std::uint32_t seed)
{
    Bytes out = randomBytes(size, seed);
    for (auto& b : out)
        b = static_cast<std::uint8_t>('a' + (b & 3));
    return out;
}

// The Base64 of records of 61 random bytes whose first 20 come from a few dozen values, as a database's
// pages in a recovery checkpoint: its matches are mostly four to six letters long and reach far back.
Bytes base64Records(std::size_t records, std::uint32_t seed)
{
    const Bytes pool = randomBytes(40 * 20, seed);
    const Bytes rest = randomBytes(records * 41, seed + 1);
    const Bytes picks = randomBytes(records, seed + 2);
    std::string plain;
    for (std::size_t i = 0; i < records; ++i) {
        const std::size_t from = (picks[i] % 40) * 20;
        plain.append(reinterpret_cast<const char*>(pool.data() + from), 20);
        plain.append(reinterpret_cast<const char*>(rest.data() + i * 41), 41);
    }
    const std::string text = tess::encodeBase64(plain);
    return Bytes(text.begin(), text.end());
}

TEST(LzfseEncoder, WritesTheSameStreamsAsWhenItsOutputWasFixed)
{
    // What the encoder writes is stored, so a speed-up of the match finders or of the entropy coder
    // must not change one of its choices unnoticed: a change of the parse is made on purpose, measured
    // against the reference encoder's sizes on the vectors, and brings this table up to date. The
    // digests were taken from the encoder when the parse last changed (LZVN takes matches one by one
    // instead of by a shortest path over the whole input: each of its streams here stays no larger than
    // the reference encoder's of the same input, 112/113, 512/526, 1908/2015 and 1234/1284 bytes; then
    // LZFSE priced its four-byte matches by the last block's tables, which only inputs of several blocks
    // see: few symbols 46100 -> 46024 and several blocks of text 82128 -> 82182 bytes, against the
    // reference encoder's 46577 and 83927, and the Base64 case, added then, 271443 -> 271327 against
    // 270875; the program's own texts gained more: a recovery checkpoint's Base64 1.9 %, a manifest 1.1 %);
    // each input leans on one set of choices: the size
    // classes, LZVN's opcode forms (riding literals, the three distance forms, repeats, long runs), the LZFSE
    // match finder's repeats, far matches and skipping, block limits and the fallback to stored bytes.
    struct Case {
        const char* name;
        Bytes input;
        std::size_t encodedSize;
        const char* sha256;
    };
    const Case cases[] = {
        {"seven bytes of text", textBytes(7, 60), 19,
         "99ba7bb5af821b9e4465fa1f6daba170591c7f370d4f368ab985e291f4b8c95c"},
        {"eight bytes of text", textBytes(8, 61), 20,
         "37e0595b28c513e05c95a9021e7a0aaaf06c060dbf739027726f47494fa56dc6"},
        {"100 bytes of text", textBytes(100, 62), 112,
         "198b33a726191a494066346c776416fd983235e1810fa3c07a350f033fd659da"},
        {"a short line again and again", repeated(textBytes(23, 63), 1500), 62,
         "3459a0a8191c85b7e4c445366d121a860612572ad97e06d4289660898d14464f"},
        {"text repeated from afar", repeated(textBytes(1300, 64), 4000), 512,
         "4f88cf5878731ee12c88dd489750b275900e958f2a5597fa72cfbd1badf6e7ff"},
        {"4095 bytes of few symbols", fewSymbols(4095, 65), 1908,
         "6f7ab85639576341ffe1313415aa867f20de1d9a57e530f096f7020cff51362f"},
        {"4095 bytes of text", textBytes(4095, 66), 1234,
         "1b70c61c5c4e9953fe0b56b2eb1dde4b9aa0bde80f09d474456deaa9cceab08c"},
        {"4096 bytes of text", textBytes(4096, 67), 1098,
         "e5f74f49c5ddef35e26290c361410a487d08d206f031a5dc543261f0a60ce644"},
        {"text, random bytes and text",
         concat({textBytes(40000, 68), randomBytes(30000, 69), textBytes(40000, 70)}), 47301,
         "1429332432b7f2dd46c58831d6188c929f6226910d3793f87f8ea805487bc5a2"},
        {"few symbols", fewSymbols(150000, 71), 46024,
         "dbc1c9521635d8f9cee5cf303694907987d1bf106b7bff20afcda28917cad7bd"},
        {"runs of one byte", concat({Bytes(70000, 0), Bytes(3000, 7), textBytes(2000, 72), Bytes(9000, 0)}),
         747, "a1aab40930490da28d126180ba4521e0ebc69d555c0ce8f8d48978fa38a1c4c0"},
        {"several blocks of text", textBytes(400000, 73), 82182,
         "d9519721d20cd3877ed1fac873afc3bf64e5d812a27c3b0c81987ebe5a2c9e83"},
        {"a repeat at the farthest distance", farRepeat(kMaxDValue, 6000), 262741,
         "1b8302c8a690e4b354622c42b8023b35a7905ab12575378174093bd8631dd68d"},
        {"Base64 of records that share fields", base64Records(6000, 75), 271327,
         "192ba0c40ee7edbecdf0bc6db170f6d6c3552e7f5fda297994cb7d974bf08ce5"},
        {"random bytes", randomBytes(70000, 74), 70020,
         "7bb4d3e156e720e13f3193f05434142f46d38f9d500235ddd94c0be5373ff18f"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes encoded = lzfseEncode(c.input);
        EXPECT_EQ(encoded.size(), c.encodedSize);
        EXPECT_EQ(tess::crypto::sha256Hex(encoded), c.sha256);
        EXPECT_TRUE(lzfseDecode(encoded) == c.input);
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
            EXPECT_EQ(LzfseTrial(c.input, bound).fits(), length <= bound);
        }
    }
}

TEST(LzfseEncoder, EncodesAnInputWhereItLiesAsTheStreamDoes)
{
    struct Case {
        const char* name;
        Bytes input;
    };
    // The whole-input encoder keeps the stream's window bounds without its copy: one input more than
    // the window holds makes it move the window on through the input, as a stream compacts its own.
    const Case cases[] = {
        {"empty", {}},
        {"3000 bytes of text", textBytes(3000, 80)},
        {"text then random", concat({textBytes(200000, 81), randomBytes(120000, 82)})},
        {"more than a window of text and few symbols",
         concat({textBytes(std::size_t{3} << 20, 83), fewSymbols(std::size_t{3} << 19, 84)})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes streamed = lzfseEncode(c.input);
        const std::uint64_t length = streamed.size();
        const auto whole = lzfseEncodeWithin(c.input, length);
        ASSERT_TRUE(whole);
        EXPECT_TRUE(*whole == streamed);
        EXPECT_TRUE(lzfseEncodeWithin(c.input, length + 1) == whole);
        // Written into a buffer that held other bytes, with room or without: the same stream.
        for (const std::size_t held : {std::size_t{0}, std::size_t{100}, c.input.size() + 4096})
            EXPECT_TRUE(lzfseEncodeWithin(c.input, length, Bytes(held, 0x77)) == whole);
        // Too long by one byte, or by far: given up, also when the blocks made first are too long.
        for (const std::uint64_t bound : {length - 1, length / 3}) {
            SCOPED_TRACE(bound);
            EXPECT_FALSE(lzfseEncodeWithin(c.input, bound));
        }
    }
}

TEST(LzfseEncoder, GoesOnFromAFitTestOfTheSameHeadAsAFreshStreamWould)
{
    struct Case {
        const char* name;
        Bytes sample;
        Bytes input;
        std::size_t sharedPrefix;
    };
    // The sample and the input share a head and then differ, so that a parse taken over from the test
    // that had read past the shared bytes would show; the test of text stops early inside a long head,
    // past a short one (which leaves nothing to take over), and the test of random bytes at its end.
    const Bytes head = textBytes(131072, 90);
    const Bytes tail = textBytes(200000, 91);
    const Case cases[] = {
        {"text head, random bytes after it in the sample", concat({head, randomBytes(262144, 92)}),
         concat({head, tail}), head.size()},
        {"text head, other text after it in the input", concat({head, textBytes(262144, 93)}),
         concat({head, randomBytes(70000, 94), tail}), head.size()},
        {"a shared head shorter than the test's parse", concat({textBytes(9000, 95), textBytes(300000, 96)}),
         concat({textBytes(9000, 95), tail}), 9000},
        {"random bytes that do not fit", randomBytes(200000, 97), concat({randomBytes(200000, 97), tail}),
         200000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::uint64_t sampleBound = c.sample.size() * 9 / 10;
        const std::uint64_t length = lzfseEncode(c.input).size();
        for (const std::uint64_t bound : {length, length - 1}) {
            SCOPED_TRACE(bound);
            LzfseTrial trial(c.sample, sampleBound);
            EXPECT_EQ(trial.fits(), lzfseEncode(c.sample).size() <= sampleBound);
            EXPECT_TRUE(trial.encodeWithin(c.input, c.sharedPrefix, bound, Bytes(c.input.size(), 0x77)) ==
                        lzfseEncodeWithin(c.input, bound));
        }
    }
}

} // namespace
