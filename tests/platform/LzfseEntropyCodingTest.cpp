#include "platform/compression/Fse.h"
#include "platform/compression/LzfseFormat.h"

#include <gtest/gtest.h>

#include <array>
#include <random>
#include <vector>

namespace lzfse_entropy_test {

using namespace tess::compression;

// Fields written by the encoder's writer come back from the decoder's reader, last written first, at
// every width the coders use, with the bits read before each field left above it in the reader's word.
TEST(LzfseEntropyCoding, TheReaderGivesBackWhatTheWriterWroteAtEveryWidth)
{
    std::mt19937 rng(2612);
    struct Field {
        int bits;
        std::uint64_t value;
    };
    std::vector<Field> fields;
    for (int i = 0; i < 2000; ++i) {
        const int bits = static_cast<int>(rng() % 24); // up to the widest D field
        fields.push_back({bits, rng() & ((std::uint64_t{1} << bits) - 1)});
    }
    // As in a block, the reader may look below the payload (there, at the header): a refill takes in
    // up to seven bytes at a time, also when the bits left would do.
    constexpr std::size_t kBelow = 8;
    std::vector<std::uint8_t> buffer(kBelow + fields.size() * 3 + fse::BitWriter::kSlack);
    fse::BitWriter writer(buffer.data() + kBelow);
    for (const Field& f : fields) {
        writer.push(f.bits, f.value);
        writer.flush();
    }
    const std::int32_t initialBits = writer.finish();
    buffer.resize(kBelow + writer.size());

    fse::BackwardBitReader reader;
    ASSERT_TRUE(reader.init(buffer, initialBits));
    for (auto it = fields.rbegin(); it != fields.rend(); ++it) {
        ASSERT_TRUE(reader.refill());
        EXPECT_EQ(reader.pullUnmasked(it->bits) & ((std::uint64_t{1} << it->bits) - 1), it->value);
    }
}

// A refill fails exactly when fewer bytes are left below the read position than it needs, though the
// word may still hold unread bits: bytes are read from the end, one per 8-bit read here, and the first
// seven come with the start.
TEST(LzfseEntropyCoding, ARefillFailsOnceFewerBytesAreLeftThanItNeeds)
{
    for (std::size_t size = 7; size <= 24; ++size) {
        SCOPED_TRACE(size);
        std::vector<std::uint8_t> data(size);
        for (std::size_t i = 0; i < size; ++i)
            data[i] = static_cast<std::uint8_t>(0x30 + 7 * i);
        fse::BackwardBitReader reader;
        ASSERT_TRUE(reader.init(data, 0));
        std::size_t read = 0;
        while (reader.refill()) {
            ASSERT_LT(read, size);
            EXPECT_EQ(reader.pullUnmasked(8) & 0xff, data[size - 1 - read]);
            ++read;
        }
        // The start's seven bytes, then one per refill until the eighth-last byte was taken in.
        EXPECT_EQ(read, size - 6);
        EXPECT_EQ(reader.available(), 48);
    }
}

// A table rebuilt for a block whose frequencies leave states unowned marks those states invalid, also
// where the previous block's table had filled them; the owned ones are as a fresh build makes them.
TEST(LzfseEntropyCoding, StatesNoSymbolOwnsAreInvalidAfterAFullerTable)
{
    std::array<std::uint16_t, lzfse::kDSymbols> full{};
    full[0] = 100;
    full[5] = 150;
    full[63] = 6;
    std::array<std::uint16_t, lzfse::kDSymbols> partial{};
    partial[3] = 1;
    partial[9] = 200;

    std::array<fse::ValueDecoderEntry, lzfse::kDStates> reused;
    std::array<fse::ValueDecoderEntry, lzfse::kDStates> fresh;
    ASSERT_TRUE(fse::buildValueDecoderTable(lzfse::kDStates, full, lzfse::kDExtraBits, lzfse::kDBaseValue, reused));
    ASSERT_TRUE(
        fse::buildValueDecoderTable(lzfse::kDStates, partial, lzfse::kDExtraBits, lzfse::kDBaseValue, reused));
    ASSERT_TRUE(
        fse::buildValueDecoderTable(lzfse::kDStates, partial, lzfse::kDExtraBits, lzfse::kDBaseValue, fresh));
    for (std::size_t s = 0; s < reused.size(); ++s) {
        SCOPED_TRACE(s);
        EXPECT_EQ(reused[s].totalBits, s < 201 ? fresh[s].totalBits : fse::ValueDecoderEntry::kInvalid);
        EXPECT_EQ(reused[s].delta, fresh[s].delta);
        EXPECT_EQ(reused[s].base, fresh[s].base);
    }
    // The one state of symbol 3 reads all 8 state bits; symbol 9's 200 states read 1 or 0 bits.
    EXPECT_EQ(fresh[0].stateMask, 0xff);
    EXPECT_EQ(fresh[0].base, lzfse::kDBaseValue[3]);
    EXPECT_EQ(fresh[1].stateMask, 1);
    EXPECT_EQ(fresh[200].stateMask, 0);

    std::array<std::uint16_t, lzfse::kLiteralSymbols> literalFull{};
    literalFull['a'] = lzfse::kLiteralStates;
    std::array<std::uint16_t, lzfse::kLiteralSymbols> literalPartial{};
    literalPartial['b'] = 3;
    literalPartial['c'] = 500;
    std::array<fse::DecoderEntry, lzfse::kLiteralStates> literals;
    ASSERT_TRUE(fse::buildDecoderTable(lzfse::kLiteralStates, literalFull, literals));
    ASSERT_TRUE(fse::buildDecoderTable(lzfse::kLiteralStates, literalPartial, literals));
    for (std::size_t s = 0; s < literals.size(); ++s) {
        SCOPED_TRACE(s);
        if (s < 503) {
            EXPECT_EQ(literals[s].symbol, s < 3 ? 'b' : 'c');
            EXPECT_EQ(literals[s].mask, (1u << literals[s].bits) - 1);
        } else {
            EXPECT_EQ(literals[s].bits, fse::DecoderEntry::kInvalid);
        }
    }
}

} // namespace lzfse_entropy_test
