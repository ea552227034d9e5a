// A journal's bytes are read back a piece at a time on several threads: each piece's digest must be
// that of its own slice of the bytes written, however the writer hands them over, and the read-back
// must refuse a file whose bytes differ anywhere, that ends early or that goes on.

#include "engine/journals/JournalPieceDigests.h"
#include "platform/base/Crypto.h"
#include "tests/support/FileContents.h"
#include "tests/support/GeneratorBytes.h"
#include "tests/support/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fcntl.h>
#include <filesystem>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

namespace tess {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// Sizes and offsets below are multiples of this constant plus a few bytes, so the cases keep their
// place around a piece boundary if the piece size changes.
constexpr std::size_t kPiece = kJournalReadBackPieceBytes;

// The seed is passed in, so a failing case can be repeated with the same bytes.
Bytes madeBytes(std::size_t size, unsigned seed)
{
    Bytes bytes(size);
    std::mt19937 generator(seed);
    test::fillWithGeneratorDraws(std::span<std::uint8_t>(bytes), generator);
    return bytes;
}

// handedOver must be at least 1, because the loop advances by it. The last hand-over is cut to
// what is left: 100 bytes taken 7 at a time make 14 calls of 7 and one of 2. With no bytes, add is
// not called and finish stands alone.
JournalWrittenDigests digestsOf(const Bytes& bytes, std::size_t handedOver, bool wantsWhole)
{
    DigestBeside digests(wantsWhole);
    for (std::size_t at = 0; at < bytes.size(); at += handedOver)
        digests.add(std::span(bytes).subspan(at, std::min(handedOver, bytes.size() - at)));
    return digests.finish();
}

TEST(JournalPieceDigests, EachPieceIsTheDigestOfItsOwnSliceWhateverTheWritesAre)
{
    struct Shape {
        const char* name;
        std::size_t size;
        std::size_t handedOver;
        bool wantsWhole;
    };
    for (const auto& shape :
         {Shape{"nothing", 0, 1, true}, Shape{"a small record, held and hashed once", 100, 7, false},
          Shape{"exactly one piece", kPiece, kPiece, true},
          Shape{"one byte past the first piece", kPiece + 1, 300 * 1024 + 1, true},
          Shape{"many small writes across several pieces", 3 * kPiece + kPiece / 2 + 5, 1000, true},
          Shape{"one write of several pieces, no whole digest", 2 * kPiece + 3, 2 * kPiece + 3, false}}) {
        SCOPED_TRACE(shape.name);
        const auto bytes = madeBytes(shape.size, static_cast<unsigned>(shape.size));
        const auto written = digestsOf(bytes, shape.handedOver, shape.wantsWhole);
        EXPECT_EQ(written.size, bytes.size());
        // The count is rounded up: kPiece + 1 bytes make two pieces, the second one byte long, and
        // no bytes make none. It has to be an ASSERT, since with a surplus piece the unsigned
        // subtraction below would wrap around.
        ASSERT_EQ(written.pieces.size(), (bytes.size() + kPiece - 1) / kPiece);
        for (std::size_t index = 0; index < written.pieces.size(); ++index) {
            const auto start = index * kPiece;
            const auto length = std::min(kPiece, bytes.size() - start);
            EXPECT_EQ(written.pieces[index], crypto::sha256(crypto::ByteView(bytes.data() + start, length)))
                << "piece " << index;
        }
        // A whole digest that was not asked for stays at its default value. When it was asked for
        // over no bytes, it is the SHA-256 of empty input, not the default.
        EXPECT_EQ(written.whole, shape.wantsWhole
                                     ? crypto::sha256(crypto::ByteView(bytes.data(), bytes.size()))
                                     : crypto::Sha256Digest{});
    }
}

TEST(JournalPieceDigests, TheReadBackRefusesAnyByteChangedAFileCutShortOrOneThatGoesOn)
{
    test::TemporaryDirectory folder;
    const auto file = folder.path() / "Records.jsonl";
    // A record after earlier ones, large enough to be read back on several threads.
    const std::string earlier = "{\"earlier\":1}\n";
    // Four full pieces and 12345 bytes over. No whole digest is requested, so the read-back has
    // only the piece digests and the size to judge by.
    const auto record = madeBytes(4 * kPiece + 12345, 7);
    const auto written = digestsOf(record, 64 * 1024 + 3, false);
    // The file is rebuilt from the untouched record on each call, so one case's change cannot
    // carry over into the next. The check starts at earlier.size(), where the record begins.
    const auto holds = [&](const std::function<void(std::string&)>& change) {
        std::string text = earlier + std::string(record.begin(), record.end());
        change(text);
        test::writeFileBytes(file, std::string_view(text));
        const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        // ASSERT_GE cannot be used here, because it returns without a value and this lambda
        // returns bool.
        EXPECT_GE(fd, 0);
        const bool result =
            descriptorHoldsWrittenPieces(fd, static_cast<off_t>(earlier.size()), written, file);
        ::close(fd);
        return result;
    };
    // The offset counts from the start of the record, not of the file. XOR with 0x20 alters the
    // byte whatever its value was, which assigning a fixed character would not guarantee.
    const auto flipAt = [&](std::size_t offset) {
        return [offset, &earlier](std::string& text) { text[earlier.size() + offset] ^= 0x20; };
    };
    struct Case {
        const char* name;
        std::function<void(std::string&)> change;
        bool holds;
    };
    const Case cases[] = {
        {"as written", [](std::string&) {}, true},
        {"an earlier record changed (not this one's)", [](std::string& text) { text[2] = 'E'; }, true},
        {"its first byte", flipAt(0), false},
        {"a byte inside a middle piece", flipAt(2 * kPiece + 777), false},
        {"the first byte of a piece", flipAt(3 * kPiece), false},
        {"its last byte", flipAt(record.size() - 1), false},
        {"cut one byte short", [](std::string& text) { text.pop_back(); }, false},
        {"cut back to the earlier records", [&earlier](std::string& text) { text.resize(earlier.size()); },
         false},
        {"one byte after it", [](std::string& text) { text.push_back('\n'); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(holds(c.change), c.holds);
    }

    // An empty record holds only where the file ends.
    const auto none = digestsOf({}, 1, true);
    test::writeFileBytes(file, std::string_view(earlier));
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_TRUE(descriptorHoldsWrittenPieces(fd, static_cast<off_t>(earlier.size()), none, file));
    // From offset 1 the rest of the earlier record still follows, so an empty record there does
    // not end the file.
    EXPECT_FALSE(descriptorHoldsWrittenPieces(fd, 1, none, file));
    ::close(fd);

    // A descriptor that cannot be read is an error of its own, not a difference.
    fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
    // Reading a write-only descriptor fails. The file is also far shorter than the record, but the
    // failed read has to surface as an exception and not as a false result.
    EXPECT_THROW(descriptorHoldsWrittenPieces(fd, 0, written, file), fs::filesystem_error);
    ::close(fd);
}

} // namespace
} // namespace tess
