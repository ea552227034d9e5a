#include "CompressionTestSupport.h"

#include "platform/compression/CompressionError.h"
#include "platform/compression/Lzfse.h"
#include "platform/compression/Lzma.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <stdexcept>

namespace {

using namespace tess::compression;
using namespace tess::compression::testing;
using Kind = CompressionError::Kind;

const CompressionAlgorithm kAlgorithms[] = {CompressionAlgorithm::lzfse, CompressionAlgorithm::lzma};

const char* nameOf(CompressionAlgorithm a)
{
    return a == CompressionAlgorithm::lzfse ? "lzfse" : "lzma";
}

Bytes concat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// A stream of several blocks of different kinds that is still short enough to split at every size.
Bytes mixedLzfseStream(Bytes& plain)
{
    // Every split of the stream is tried, so it is kept just above the size from which the encoder
    // writes an LZFSE block rather than an LZVN one.
    const Bytes small = textBytes(700, 31);
    const Bytes large = textBytes(5000, 32);
    const Bytes smallStream = lzfseEncode(small); // one LZVN block
    const Bytes largeStream = lzfseEncode(large); // one LZFSE block
    EXPECT_EQ(std::string(smallStream.begin(), smallStream.begin() + 4), "bvxn");
    EXPECT_EQ(std::string(largeStream.begin(), largeStream.begin() + 4), "bvx2");
    plain = concat({small, large, small});
    const Bytes smallBlock(smallStream.begin(), smallStream.end() - 4);
    const Bytes largeBlock(largeStream.begin(), largeStream.end() - 4);
    Bytes raw = {'b', 'v', 'x', '-', 3, 0, 0, 0, 'e', 'n', 'd'};
    plain.insert(plain.end(), {'e', 'n', 'd'});
    return concat({smallBlock, largeBlock, smallBlock, raw, {'b', 'v', 'x', '$'}});
}

TEST(CompressionStream, DecodingGivesTheSameBytesForEveryInputSplit)
{
    Bytes plain;
    const Bytes stream = mixedLzfseStream(plain);
    for (std::size_t piece = 1; piece <= stream.size(); ++piece) {
        SCOPED_TRACE(piece);
        ASSERT_EQ(runInPieces(CompressionOperation::decode, CompressionAlgorithm::lzfse, stream, piece, 4096),
                  plain);
    }
}

TEST(CompressionStream, DecodingGivesTheSameBytesForEveryOutputSplit)
{
    Bytes plain;
    const Bytes stream = mixedLzfseStream(plain);
    for (std::size_t piece = 1; piece <= plain.size() + 1; ++piece) {
        SCOPED_TRACE(piece);
        ASSERT_EQ(runInPieces(CompressionOperation::decode, CompressionAlgorithm::lzfse, stream,
                              stream.size(), piece),
                  plain);
    }
    for (std::size_t piece : {1, 2, 3, 5, 7, 11, 13}) {
        SCOPED_TRACE(piece);
        ASSERT_EQ(
            runInPieces(CompressionOperation::decode, CompressionAlgorithm::lzfse, stream, piece, piece + 1),
            plain);
    }
}

// Sizes from one byte to several blocks (an LZFSE block covers up to 40000 literals or 10000 matches).
std::vector<std::size_t> pieceSizes()
{
    std::vector<std::size_t> sizes;
    for (std::size_t a = 1, b = 2; a < (std::size_t{3} << 20); std::tie(a, b) = std::pair(b, a + b))
        sizes.push_back(a);
    return sizes;
}

TEST(CompressionStream, LargeStreamsRoundTripThroughEveryPieceSize)
{
    // Several LZFSE blocks of each kind; the xz coder is slower, so it gets a shorter input.
    const Bytes lzfseInput = concat({textBytes(300000, 41), randomBytes(100000, 42), Bytes(200000, 7)});
    const Bytes lzmaInput = concat({textBytes(150000, 43), randomBytes(40000, 44), Bytes(100000, 7)});
    for (CompressionAlgorithm algorithm : kAlgorithms) {
        SCOPED_TRACE(nameOf(algorithm));
        const bool lzma = algorithm == CompressionAlgorithm::lzma;
        const Bytes& input = lzma ? lzmaInput : lzfseInput;
        const Bytes encoded = encodeBuffer(input, algorithm);
        std::size_t index = 0;
        for (std::size_t piece : pieceSizes()) {
            SCOPED_TRACE(piece);
            const std::size_t other = std::max<std::size_t>(piece / 3, 1);
            // Encoding is checked at every third size from 64 bytes on: byte-sized pieces of a whole
            // megabyte only repeat what the small-input tests cover.
            if (piece >= 64 && index++ % 3 == 0) {
                ASSERT_EQ(runInPieces(CompressionOperation::encode, algorithm, input, piece, other), encoded);
            }
            ASSERT_EQ(runInPieces(CompressionOperation::decode, algorithm, encoded, piece, other), input);
            ASSERT_EQ(runInPieces(CompressionOperation::decode, algorithm, encoded, other, piece), input);
        }
    }
}

TEST(CompressionStream, EncodingSmallInputsIsTheSameForEveryInputSplit)
{
    // Small inputs are held until their size is known, since it decides the block kind.
    for (const Bytes& input : {textBytes(4095, 51), textBytes(4500, 52)}) {
        const Bytes once = lzfseEncode(input);
        for (std::size_t piece = 1; piece <= input.size(); piece += (piece < 64 ? 1 : 61)) {
            SCOPED_TRACE(piece);
            ASSERT_EQ(runInPieces(CompressionOperation::encode, CompressionAlgorithm::lzfse, input, piece,
                                  1 + piece % 7),
                      once);
        }
    }
}

TEST(CompressionStream, TheOutputLimitIsEnforced)
{
    const Bytes text = textBytes(200000, 61);
    const Bytes zeros(std::size_t{8} << 20, 0);
    for (CompressionAlgorithm algorithm : kAlgorithms) {
        SCOPED_TRACE(nameOf(algorithm));
        struct Case {
            const char* name;
            const Bytes* plain;
            std::uint64_t limit;
            bool fits;
        };
        const Case cases[] = {
            {"exactly the decoded size", &text, text.size(), true},
            {"one byte under", &text, text.size() - 1, false},
            {"far under for a highly compressible stream", &zeros, 1 << 16, false},
            {"zero for an empty stream", nullptr, 0, true},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            const Bytes plain = c.plain ? *c.plain : Bytes{};
            const Bytes encoded = encodeBuffer(plain, algorithm);
            for (std::size_t piece : {std::size_t{1} << 10, std::size_t{1} << 20}) {
                const CompressionLimits limits{.maxOutputBytes = c.limit};
                if (c.fits) {
                    EXPECT_EQ(
                        runInPieces(CompressionOperation::decode, algorithm, encoded, piece, piece, limits),
                        plain);
                    continue;
                }
                try {
                    runInPieces(CompressionOperation::decode, algorithm, encoded, piece, piece, limits);
                    ADD_FAILURE() << "the limit was not enforced";
                } catch (const CompressionError& e) {
                    EXPECT_EQ(e.kind(), Kind::outputLimitExceeded);
                }
            }
        }
    }
}

// A decoder told how much its stream may give starts with a window of about that size; whatever the
// size, the stream decodes as an unbounded one does, a match still reaches as far back as the format
// allows, and a stream that gives more than it may still fails however far past its window it goes.
TEST(CompressionStream, ABoundedLzfseStreamDecodesAsAnUnboundedOne)
{
    Bytes mixedPlain;
    const Bytes mixed = mixedLzfseStream(mixedPlain);
    // The head of the text again at the farthest distance a match may reach.
    Bytes far = textBytes(262100, 71);
    far.insert(far.end(), far.begin(), far.begin() + 3000);
    struct Case {
        const char* name;
        Bytes plain;
        Bytes stream;
    };
    std::vector<Case> cases = {{"blocks of every kind", mixedPlain, mixed},
                               {"a match from far back", far, {}}};
    for (const std::size_t size :
         {std::size_t{1}, std::size_t{4095}, std::size_t{4096}, std::size_t{4097}, std::size_t{61440},
          std::size_t{70000}, std::size_t{520000}, std::size_t{600000}})
        cases.push_back({"text", textBytes(size, static_cast<std::uint32_t>(size)), {}});
    for (auto& c : cases) {
        if (c.stream.empty())
            c.stream = encodeBuffer(c.plain, CompressionAlgorithm::lzfse);
        SCOPED_TRACE(std::string(c.name) + " of " + std::to_string(c.plain.size()) + " bytes");
        for (const std::uint64_t slack : {0, 1, 5000}) {
            const CompressionLimits limits{.maxOutputBytes = c.plain.size() + slack};
            for (const auto& [in, out] :
                 {std::pair<std::size_t, std::size_t>{1 << 20, 1 << 20}, {977, 1 << 16}, {1 << 20, 333}}) {
                SCOPED_TRACE(std::to_string(slack) + " over, pieces " + std::to_string(in) + "/" +
                             std::to_string(out));
                ASSERT_EQ(runInPieces(CompressionOperation::decode, CompressionAlgorithm::lzfse, c.stream, in,
                                      out, limits),
                          c.plain);
            }
        }
        if (c.plain.size() < 2)
            continue;
        for (const std::uint64_t limit : {std::uint64_t{1}, std::uint64_t{c.plain.size() / 2}}) {
            try {
                runInPieces(CompressionOperation::decode, CompressionAlgorithm::lzfse, c.stream, 1 << 20,
                            1 << 20, CompressionLimits{.maxOutputBytes = limit});
                ADD_FAILURE() << "the limit " << limit << " was not enforced";
            } catch (const CompressionError& e) {
                EXPECT_EQ(e.kind(), Kind::outputLimitExceeded);
            }
        }
    }
}

TEST(CompressionStream, DecodersWaitForMoreInputUntilTheFinalFlag)
{
    for (CompressionAlgorithm algorithm : kAlgorithms) {
        SCOPED_TRACE(nameOf(algorithm));
        const Bytes plain = textBytes(50000, 71);
        const Bytes encoded = encodeBuffer(plain, algorithm);
        const std::span<const std::uint8_t> half(encoded.data(), encoded.size() / 2);
        auto stream = makeCompressionStream(CompressionOperation::decode, algorithm);
        Bytes out;
        auto sink = [&](std::span<const std::uint8_t> piece) {
            out.insert(out.end(), piece.begin(), piece.end());
        };
        // Without the flag a cut stream is only incomplete; the rest of it completes the output.
        EXPECT_EQ(processAll(*stream, half, false, sink), CompressionStatus::ok);
        EXPECT_EQ(processAll(*stream, std::span(encoded).subspan(half.size()), true, sink),
                  CompressionStatus::end);
        EXPECT_EQ(out, plain);

        // With the flag it is refused.
        auto cut = makeCompressionStream(CompressionOperation::decode, algorithm);
        EXPECT_THROW(processAll(*cut, half, true, sink), CompressionError);
    }
}

TEST(CompressionStream, APieceStaysWholeWhileItsSinkRunsAnotherStream)
{
    // processAll keeps the room its pieces come out of for the next call on the thread; a sink that
    // runs another stream through processAll before it is done with its piece, or a sink that throws,
    // must leave every piece as it was handed out, and the next calls as whole as the first.
    const Bytes outerPlain = textBytes(300000, 91);
    const Bytes innerPlain = concat({randomBytes(50000, 92), textBytes(50000, 93)});
    const Bytes outerStream = encodeBuffer(outerPlain, CompressionAlgorithm::lzfse);
    const Bytes innerStream = encodeBuffer(innerPlain, CompressionAlgorithm::lzfse);
    const auto decodeAll = [](const Bytes& encoded, std::size_t piece,
                              const std::function<void(std::span<const std::uint8_t>)>& sink) {
        auto stream = makeCompressionStream(CompressionOperation::decode, CompressionAlgorithm::lzfse);
        return processAll(*stream, encoded, true, sink, piece);
    };
    for (std::size_t piece : {std::size_t{4096}, std::size_t{262144}}) {
        SCOPED_TRACE(piece);
        Bytes outer;
        std::size_t innerRuns = 0;
        const auto status = decodeAll(outerStream, piece, [&](std::span<const std::uint8_t> bytes) {
            const Bytes before(bytes.begin(), bytes.end());
            Bytes inner;
            decodeAll(innerStream, piece, [&](std::span<const std::uint8_t> b) {
                inner.insert(inner.end(), b.begin(), b.end());
            });
            ASSERT_EQ(inner, innerPlain);
            ++innerRuns;
            ASSERT_TRUE(std::equal(bytes.begin(), bytes.end(), before.begin(), before.end()));
            outer.insert(outer.end(), bytes.begin(), bytes.end());
        });
        EXPECT_EQ(status, CompressionStatus::end);
        EXPECT_GT(innerRuns, 0u);
        EXPECT_EQ(outer, outerPlain);

        // A sink that throws gives the room back: the next call on the thread decodes as well.
        EXPECT_THROW(decodeAll(outerStream, piece, [](auto) { throw std::runtime_error("sink"); }),
                     std::runtime_error);
        Bytes again;
        decodeAll(innerStream, piece, [&](std::span<const std::uint8_t> b) {
            again.insert(again.end(), b.begin(), b.end());
            const Bytes copy(b.begin(), b.end());
            decodeAll(innerStream, 1024, [](auto) {});
            ASSERT_TRUE(std::equal(b.begin(), b.end(), copy.begin(), copy.end()));
        });
        EXPECT_EQ(again, innerPlain);
    }
}

TEST(CompressionStream, MisuseIsRefused)
{
    for (CompressionAlgorithm algorithm : kAlgorithms) {
        SCOPED_TRACE(nameOf(algorithm));
        Bytes buffer(64);
        auto afterFinal = makeCompressionStream(CompressionOperation::encode, algorithm);
        afterFinal->process({}, buffer, true);
        EXPECT_THROW(afterFinal->process({}, buffer, false), CompressionError);

        auto afterError = makeCompressionStream(CompressionOperation::decode, algorithm);
        const Bytes garbage = randomBytes(100, 81);
        EXPECT_THROW(processAll(*afterError, garbage, true, [](auto) {}), CompressionError);
        try {
            afterError->process({}, buffer, true);
            ADD_FAILURE() << "a failed stream went on";
        } catch (const CompressionError& e) {
            EXPECT_EQ(e.kind(), Kind::invalidUse);
        }
    }
}

TEST(CompressionStream, DecodingTheOtherAlgorithmOrRandomBytesFails)
{
    const Bytes plain = textBytes(70000, 91);
    struct Case {
        const char* name;
        Bytes input;
        CompressionAlgorithm decodeAs;
    };
    const Case cases[] = {
        {"lzma read as lzfse", encodeBuffer(plain, CompressionAlgorithm::lzma), CompressionAlgorithm::lzfse},
        {"lzfse read as lzma", encodeBuffer(plain, CompressionAlgorithm::lzfse), CompressionAlgorithm::lzma},
        {"random read as lzfse", randomBytes(5000, 92), CompressionAlgorithm::lzfse},
        {"random read as lzma", randomBytes(5000, 93), CompressionAlgorithm::lzma},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_THROW(decodeBuffer(c.input, c.decodeAs), CompressionError);
    }
}

} // namespace
