/*
 * Checks that an input cut into pieces and encoded on several threads gives the same bytes as a
 * run without helpers, and that those bytes decode back. The input goes in as a whole buffer,
 * through a read callback or through LzfsePieceWriter, and the finished stream is each piece's
 * blocks in input order, followed by one end marker. Some tests put in their own piece encoder or
 * helper starter to force an order, count the helpers asked for or make a piece fail. Real helper
 * threads come from a ThreadRunner, which has to outlive the runs that use its starter.
 */
#include "CompressionTestSupport.h"

#include "platform/compression/Lzfse.h"
#include "platform/compression/LzfseFormat.h"
#include "platform/compression/LzfsePieces.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

namespace {

using namespace tess::compression;
using namespace tess::compression::testing;

// The inputs are measured in this size, so a fill such as Bytes(kPiece, 'a') is exactly one piece
// and an encoder can tell the pieces apart by their first byte.
constexpr std::size_t kPiece = 65536;

// Helpers on threads of their own, joined when the test's runner goes.
class ThreadRunner {
public:
    // The join takes no lock, so no starter call may still be on its way when the runner goes.
    // Whatever the threads' work refers to must outlive the runner, and so be declared before it.
    ~ThreadRunner()
    {
        for (auto& thread : threads_)
            thread.join();
    }
    std::function<void(std::function<void()>)> starter()
    {
        // The returned function holds a plain pointer to this runner and must not be called once
        // the runner is gone.
        return [this](std::function<void()> work) {
            // Adding a thread may move the vector's storage, so calls from different threads have
            // to take turns.
            std::lock_guard guard(lock_);
            threads_.emplace_back(std::move(work));
        };
    }

private:
    std::mutex lock_;
    std::vector<std::thread> threads_;
};

// Left out, the starter is an empty function: pieces(1) has no helpers to call on and serves the
// tests as the reference run.
LzfsePieceSettings pieces(std::size_t atOnce, std::function<void(std::function<void()>)> starter = {})
{
    LzfsePieceSettings settings;
    settings.pieceBytes = kPiece;
    settings.piecesAtOnce = atOnce;
    settings.startHelper = std::move(starter);
    return settings;
}

Bytes joined(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& part : parts)
        out.insert(out.end(), part.begin(), part.end());
    return out;
}

Bytes endMarker()
{
    Bytes marker;
    // The marker is one 32-bit value, four bytes, which is why the tests below take a hand-out of
    // more than four bytes for a piece's blocks.
    lzfse::append32(marker, lzfse::kEndOfStreamMagic);
    return marker;
}

// Hands out `input` as a file's reads would.
std::function<std::size_t(std::span<std::uint8_t>)> readerOf(const Bytes& input)
{
    // The offset lives in the closure, so each readerOf call starts again at the first byte, while
    // the input is only referred to and must outlive the reader. With 65537 bytes and a 65536-byte
    // buffer the calls return 65536, then 1, then 0 for the end.
    return [&input, offset = std::size_t{0}](std::span<std::uint8_t> buffer) mutable {
        const std::size_t n = std::min(buffer.size(), input.size() - offset);
        std::copy_n(input.begin() + static_cast<std::ptrdiff_t>(offset), n, buffer.begin());
        offset += n;
        return n;
    };
}

std::function<void(std::span<const std::uint8_t>)> appenderTo(Bytes& out)
{
    return [&out](std::span<const std::uint8_t> bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); };
}

// Reads `input` through the streaming form, as a file would be read.
Bytes encodeByReading(const Bytes& input, const LzfsePieceSettings& settings)
{
    Bytes out;
    lzfseEncodeInPieces(readerOf(input), appenderTo(out), settings);
    return out;
}

// An encoder that fails the piece starting with `letter`, counting in `encoding` the pieces being
// encoded at the moment.
std::function<Bytes(std::span<const std::uint8_t>)> failingAt(char letter, std::atomic<int>& encoding)
{
    return [letter, &encoding](std::span<const std::uint8_t> piece) {
        ++encoding;
        // The destructor lowers the count on both ways out, the return and the throw, so a count
        // of zero means no call is still inside.
        struct Leave {
            std::atomic<int>& count;
            ~Leave() { --count; }
        } leave{encoding};
        if (piece.front() == static_cast<std::uint8_t>(letter))
            throw CompressionError(CompressionError::Kind::corruptData);
        return lzfseEncodePieceBlocks(piece);
    };
}

TEST(LzfsePieces, EveryInputDecodesBackAndTheBytesDependOnlyOnThePieceSize)
{
    struct Case {
        const char* name;
        Bytes input;
    };
    const Case cases[] = {
        {"empty", {}},
        {"one byte", {0x41}},
        {"a small text (one LZVN block)", textBytes(3000, 1)},
        {"one piece less a byte", textBytes(kPiece - 1, 2)},
        {"exactly one piece", textBytes(kPiece, 3)},
        {"one piece and a byte (the last piece is an uncompressed block)", textBytes(kPiece + 1, 4)},
        // Text, random bytes (their blocks stored as they are) and text again, ending in a short piece.
        {"pieces of every block kind",
         joined({textBytes(kPiece, 5), randomBytes(kPiece, 6), textBytes(2 * kPiece + 2000, 7)})},
        {"many pieces of repeated bytes", Bytes(9 * kPiece + 17, 'z')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The reference for this case. The runs below change the number of pieces at once, the
        // output buffer and the way of reading, and must still match it byte for byte.
        const Bytes alone = lzfseEncodeInPieces(c.input, pieces(1));
        EXPECT_EQ(lzfseDecode(alone), c.input);
        // Made anew for each case, so its threads are joined before the next case starts.
        ThreadRunner runner;
        EXPECT_EQ(lzfseEncodeInPieces(c.input, pieces(4, runner.starter())), alone);
        // Into a buffer that held other bytes; by reading, pieces read into the buffers of those before.
        EXPECT_EQ(lzfseEncodeInPieces(c.input, pieces(4, runner.starter()), Bytes(5000, 0x77)), alone);
        EXPECT_EQ(encodeByReading(c.input, pieces(3, runner.starter())), alone);
    }
}

// Hands `input` to a piece writer in writes of the sizes given, over and over, then finishes it.
Bytes encodeByWriting(const Bytes& input, const std::vector<std::size_t>& writeSizes,
                      const LzfsePieceSettings& settings)
{
    Bytes out;
    LzfsePieceWriter writer(appenderTo(out), settings);
    std::size_t offset = 0;
    for (std::size_t turn = 0; offset < input.size(); ++turn) {
        // The sizes are used in a circle and the last write is cut to what is left. With 1000, 7,
        // 0 and 65533 the offset goes 1000, 1007, 1007, 66540, so the fourth write runs over the
        // first piece's end at 65536. A nonempty input needs at least one size above zero, or the
        // offset would never reach the end.
        const std::size_t n = std::min(writeSizes[turn % writeSizes.size()], input.size() - offset);
        writer.write(std::span(input).subspan(offset, n));
        offset += n;
    }
    writer.finish();
    return out;
}

TEST(LzfsePieces, AWriterMakesTheStreamOfItsBytesWhateverTheWritesAre)
{
    // The extra 300 bytes shift what follows off the piece bounds: the second and third pieces
    // each hold both text and random bytes, and a sixth piece of 300 bytes ends the input.
    const Bytes mixed =
        joined({textBytes(kPiece + 300, 12), randomBytes(kPiece, 13), textBytes(3 * kPiece, 14)});
    struct Case {
        const char* name;
        Bytes input;
        std::vector<std::size_t> writes;
    };
    const Case cases[] = {
        {"nothing written", {}, {1}},
        {"empty writes only", {}, {0}},
        {"one write of a short text", textBytes(3000, 15), {3000}},
        {"exactly two pieces in one write", textBytes(2 * kPiece, 16), {2 * kPiece}},
        {"writes that cross the pieces' ends", mixed, {1000, 7, 0, kPiece - 3, 65}},
        {"writes of a piece and a byte", mixed, {kPiece + 1}},
        {"single bytes, then a large write", textBytes(kPiece + 2, 17), {1, 1, 1, kPiece}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes alone = lzfseEncodeInPieces(c.input, pieces(1));
        EXPECT_EQ(lzfseDecode(alone), c.input);
        EXPECT_EQ(encodeByWriting(c.input, c.writes, pieces(1)), alone);
        ThreadRunner runner;
        EXPECT_EQ(encodeByWriting(c.input, c.writes, pieces(3, runner.starter())), alone);
    }
}

TEST(LzfsePieces, AWriterGoingUnfinishedHandsOutNoEndMarker)
{
    const Bytes input = textBytes(2 * kPiece + 10, 18);
    ThreadRunner runner;
    Bytes out;
    {
        // Two whole pieces and ten bytes stay below the four pieces allowed at once. The inner
        // scope ends the writer without finish() before the output is looked at.
        LzfsePieceWriter writer(appenderTo(out), pieces(4, runner.starter()));
        writer.write(input);
    }
    EXPECT_TRUE(out.empty());
}

TEST(LzfsePieces, TheStreamIsEachPiecesOwnBlocksInOrder)
{
    const Bytes first = textBytes(kPiece, 8);
    const Bytes second = textBytes(kPiece, 9);
    const Bytes last = textBytes(5000, 10);
    ThreadRunner runner;
    const Bytes stream = lzfseEncodeInPieces(joined({first, second, last}), pieces(3, runner.starter()));
    // The expected blocks are made from each piece alone, so a match also shows that the
    // neighbours had no influence on a piece's bytes.
    const Bytes firstBlocks = lzfseEncodePieceBlocks(first);
    const Bytes secondBlocks = lzfseEncodePieceBlocks(second);
    const Bytes lastBlocks = lzfseEncodePieceBlocks(last);
    EXPECT_EQ(stream, joined({firstBlocks, secondBlocks, lastBlocks, endMarker()}));
    // A piece refers to nothing outside itself: its blocks alone are its stream.
    EXPECT_EQ(lzfseDecode(joined({secondBlocks, endMarker()})), second);
    // For an input of exactly one piece, the plain encoder's stream is the same as well.
    EXPECT_EQ(joined({firstBlocks, endMarker()}), lzfseEncode(first));
}

TEST(LzfsePieces, APieceFinishedEarlyWaitsForTheOnesBeforeIt)
{
    // The first piece's encoding ends only once the second one's has: the stream still comes in order.
    const Bytes input = joined({Bytes(kPiece, 'a'), Bytes(kPiece, 'b'), Bytes(kPiece, 'c')});
    std::promise<void> secondDone;
    std::shared_future<void> secondDoneSeen = secondDone.get_future().share();
    ThreadRunner runner;
    auto settings = pieces(3, runner.starter());
    // The wait for 'b' blocks the thread that encodes 'a', so this needs a second thread at work
    // and would hang with one piece at a time. The promise can be set only once, which holds
    // because a single piece starts with 'b'.
    settings.encodePiece = [&](std::span<const std::uint8_t> piece) {
        Bytes blocks = lzfseEncodePieceBlocks(piece);
        if (piece.front() == 'a')
            secondDoneSeen.wait();
        if (piece.front() == 'b')
            secondDone.set_value();
        return blocks;
    };
    std::vector<std::uint8_t> order;
    lzfseEncodeInPieces(
        readerOf(input),
        [&](std::span<const std::uint8_t> bytes) {
            // Leaves out the end marker. Each other hand-out gets a marker of its own, which makes
            // it a stream that decodes alone, and its first byte names the piece.
            if (bytes.size() > 4)
                order.push_back(
                    lzfseDecode(joined({Bytes(bytes.begin(), bytes.end()), endMarker()})).front());
        },
        settings);
    EXPECT_EQ(order, (std::vector<std::uint8_t>{'a', 'b', 'c'}));
}

TEST(LzfsePieces, HoldsNoMorePiecesThanItsBound)
{
    const Bytes input = textBytes(12 * kPiece + 100, 11);
    ThreadRunner runner;
    const std::size_t atOnce = 3;
    std::size_t read = 0;
    std::size_t handedOut = 0;
    std::size_t mostHeld = 0;
    auto reader = readerOf(input);
    lzfseEncodeInPieces(
        [&](std::span<std::uint8_t> buffer) {
            const std::size_t n = reader(buffer);
            // Held pieces are those read but not yet handed out, the new one included: 3 - 0 = 3
            // after the third read, and 4 - 1 = 3 if the first piece goes out before the fourth
            // read. The empty read at the end is not a piece. The counters are plain integers, so
            // the two callbacks must not run at the same time.
            if (n > 0)
                mostHeld = std::max(mostHeld, ++read - handedOut);
            return n;
        },
        [&](std::span<const std::uint8_t> bytes) {
            if (bytes.size() > 4)
                ++handedOut;
        },
        pieces(atOnce, runner.starter()));
    EXPECT_EQ(handedOut, read);
    // Equality also shows that the run makes full use of its bound, where a run that held fewer
    // pieces would pass a mere upper limit.
    EXPECT_EQ(mostHeld, atOnce);
}

TEST(LzfsePieces, AStreamMadeAheadAsksForFewHelpersUntilItsDemandIsRaised)
{
    // The helpers asked for are kept, never run: each one stays counted as running, so the number asked
    // for is the most the run would have had at work at once, and the caller encodes every piece itself.
    const Bytes input = textBytes(12 * kPiece + 100, 5);
    const Bytes wide = encodeByReading(input, pieces(6));
    struct Case {
        const char* name;
        bool withDemand;
        std::optional<std::size_t> raisedAfterPiece;
        std::size_t helpersAskedFor;
    };
    for (const Case& c :
         {Case{"no demand", false, std::nullopt, 5}, Case{"never raised", true, std::nullopt, 1},
          Case{"raised before the start", true, 0, 5}, Case{"raised at the fifth piece", true, 4, 5}}) {
        SCOPED_TRACE(c.name);
        std::vector<std::function<void()>> asked;
        auto settings = pieces(6, [&](std::function<void()> work) { asked.push_back(std::move(work)); });
        // The caller encodes too, so the expected helper counts are one below the limits: 6 - 1 =
        // 5 without a demand or once it is raised, and 2 - 1 = 1 while it is there but not raised.
        settings.piecesAtOnceAhead = 2;
        auto demand = c.withDemand ? std::make_shared<LzfseDemand>() : nullptr;
        settings.demand = demand;
        std::size_t piecesRead = 0;
        std::size_t askedBeforeRaise = 0;
        auto reader = readerOf(input);
        Bytes out;
        lzfseEncodeInPieces(
            [&](std::span<std::uint8_t> buffer) {
                // piecesRead grows with every read, so the comparison is true at one read only. A
                // value of 4 raises the demand at the start of the fifth read, after four pieces
                // have been read.
                if (demand && c.raisedAfterPiece && piecesRead == *c.raisedAfterPiece) {
                    askedBeforeRaise = asked.size();
                    demand->raise();
                }
                ++piecesRead;
                return reader(buffer);
            },
            appenderTo(out), settings);
        EXPECT_EQ(out, wide);
        EXPECT_EQ(asked.size(), c.helpersAskedFor);
        if (c.raisedAfterPiece && *c.raisedAfterPiece > 0)
            EXPECT_EQ(askedBeforeRaise, 1u);
    }
}

TEST(LzfsePieces, AFailedPieceFailsTheStreamAfterThePiecesBeforeIt)
{
    const Bytes input = joined(
        {Bytes(kPiece, 'a'), Bytes(kPiece, 'b'), Bytes(kPiece, 'c'), Bytes(kPiece, 'd'), Bytes(kPiece, 'e')});
    for (const std::size_t atOnce : {1, 2, 4}) {
        SCOPED_TRACE(atOnce);
        // Declared before the runner, so the threads are joined before the counter they change
        // goes away.
        std::atomic<int> encoding = 0;
        ThreadRunner runner;
        auto settings = pieces(atOnce, runner.starter());
        settings.encodePiece = failingAt('c', encoding);
        Bytes out;
        bool failed = false;
        try {
            lzfseEncodeInPieces(input, settings); // the form over a buffer
        } catch (const CompressionError& error) {
            failed = error.kind() == CompressionError::Kind::corruptData;
        }
        EXPECT_TRUE(failed);
        // The reading form hands out the pieces before the failed one, and no end marker.
        failed = false;
        try {
            lzfseEncodeInPieces(readerOf(input), appenderTo(out), settings);
        } catch (const CompressionError& error) {
            failed = error.kind() == CompressionError::Kind::corruptData;
        }
        EXPECT_TRUE(failed);
        // Only the blocks of 'a' and 'b' may come out, at every number of pieces at once, even
        // where 'd' was encoded before the failure of 'c' was met.
        const Bytes before =
            joined({lzfseEncodePieceBlocks(Bytes(kPiece, 'a')), lzfseEncodePieceBlocks(Bytes(kPiece, 'b'))});
        EXPECT_EQ(out, before);
        // No piece is still being encoded once the call has returned: their input may be the caller's.
        EXPECT_EQ(encoding.load(), 0);
        // The writing form too, in one write or a piece at a time, and it takes nothing after.
        for (const std::size_t writeBytes : {input.size(), kPiece}) {
            SCOPED_TRACE(writeBytes);
            out.clear();
            failed = false;
            {
                LzfsePieceWriter writer(appenderTo(out), settings);
                // The failure may show in a write or only in finish(), depending on how far the
                // encoding has come, so both are inside the try.
                try {
                    for (std::size_t at = 0; at < input.size(); at += writeBytes)
                        writer.write(std::span(input).subspan(at, writeBytes));
                    writer.finish();
                } catch (const CompressionError& error) {
                    failed = error.kind() == CompressionError::Kind::corruptData;
                }
                // The failure stays with the writer: later calls throw as well instead of adding
                // bytes or an end marker after the gap.
                EXPECT_THROW(writer.write(Bytes(10, 'f')), CompressionError);
                EXPECT_THROW(writer.finish(), CompressionError);
            }
            EXPECT_TRUE(failed);
            EXPECT_EQ(out, before);
            EXPECT_EQ(encoding.load(), 0);
        }
    }
}

TEST(LzfsePieces, AReadFailurePassesThrough)
{
    ThreadRunner runner;
    int reads = 0;
    EXPECT_THROW(lzfseEncodeInPieces(
                     [&](std::span<std::uint8_t> buffer) -> std::size_t {
                         // The reader never reports an end, so the throw at the third read is what
                         // stops the run, with two pieces already read.
                         if (++reads == 3)
                             throw std::runtime_error("read");
                         std::fill(buffer.begin(), buffer.end(), 'x');
                         return buffer.size();
                     },
                     [](std::span<const std::uint8_t>) {}, pieces(2, runner.starter())),
                 std::runtime_error);
}

} // namespace
