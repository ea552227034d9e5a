/*
 * Converts LZFSE block headers between their bytes and a BlockHeader, in the packed v2 layout and
 * the plain v1 layout, and maps lengths and distances to the symbols that entropy coding uses. For
 * v2, a reader takes the total size from v2HeaderSize, gathers that many bytes and hands exactly
 * those to parseV2Header. The parsers and writers mirror each other field by field, so a change of
 * offset, width or table order in one must be made in the other. Nothing is shared between calls
 * except the cached processor check at the end.
 */
#include "platform/compression/LzfseFormat.h"

#if TESS_LZFSE_BIT_MANIPULATION_CLONES
#include <cpuid.h>
#endif

#include <algorithm>

namespace tess::compression::lzfse {

namespace {

// Extracts bits counted from the least significant end. The width must stay below 64, because the
// mask is built by shifting a 64-bit one.
std::uint64_t field(std::uint64_t word, int offset, int bits)
{
    return (word >> offset) & ((std::uint64_t{1} << bits) - 1);
}

// Merges with OR, so the target bits must still be zero: callers start from a zero word and set
// each field once. A value wider than its field loses its high bits silently instead of spilling
// into the neighbouring field.
std::uint64_t setField(std::uint64_t word, int offset, int bits, std::uint64_t value)
{
    return word | ((value & ((std::uint64_t{1} << bits) - 1)) << offset);
}

// The v2 header stores each frequency with a fixed prefix code read from the least significant bit:
// 0..7 in 2, 3 or 5 bits, 8..23 in 8 bits and 24..1047 in 14 bits.
std::uint32_t frequencyCode(std::uint32_t value, int& bits)
{
    // The caller packs codes low bits first, so the low bits of each code must tell its length.
    // The value must not exceed 1047, the largest that fits 14 bits: 15 + (1023 << 4) = 16383.
    switch (value) {
    case 0:
        bits = 2;
        return 0;
    case 1:
        bits = 2;
        return 2;
    case 2:
        bits = 3;
        return 1;
    case 3:
        bits = 3;
        return 5;
    case 4:
        bits = 5;
        return 3;
    case 5:
        bits = 5;
        return 11;
    case 6:
        bits = 5;
        return 19;
    case 7:
        bits = 5;
        return 27;
    default:
        break;
    }
    // The low four bits are 0111 here and 1111 in the 14-bit form, with the offset above them. For
    // example, 10 becomes 7 + (2 << 4) = 39, and frequencyValue gets 8 + (39 >> 4) = 10 back.
    if (value < 24) {
        bits = 8;
        return 7 + ((value - 8) << 4);
    }
    bits = 14;
    return 15 + ((value - 24) << 4);
}

// Decodes the code in the lowest bits of the argument and reports its length, so that the caller
// can drop it. Higher bits may belong to later codes.
std::uint32_t frequencyValue(std::uint32_t code, int& bits)
{
    // Indexed by the next five bits. A code shorter than five bits is repeated for each setting of
    // the bits above it: the two-bit code 2, for value 1, sits at 2, 6, 10 and so on up to 30.
    static constexpr std::array<std::int8_t, 32> kBits = {2, 3, 2, 5, 2, 3, 2, 8, 2, 3, 2, 5, 2, 3, 2, 14,
                                                          2, 3, 2, 5, 2, 3, 2, 8, 2, 3, 2, 5, 2, 3, 2, 14};
    // The -1 entries belong to the 8-bit and 14-bit codes, whose value is computed from their
    // upper bits, so they are never returned.
    static constexpr std::array<std::int8_t, 32> kValues = {0, 2, 1, 4, 0, 3, 1, -1, 0, 2, 1, 5, 0, 3, 1, -1,
                                                            0, 2, 1, 6, 0, 3, 1, -1, 0, 2, 1, 7, 0, 3, 1, -1};
    const std::uint32_t low = code & 31;
    bits = kBits[low];
    if (bits == 8)
        return 8 + ((code >> 4) & 0xf);
    if (bits == 14)
        return 24 + ((code >> 4) & 0x3ff);
    return static_cast<std::uint32_t>(kValues[low]);
}

template <std::size_t N>
void appendFrequencies(std::vector<std::uint16_t>& all, const std::array<std::uint16_t, N>& t)
{
    all.insert(all.end(), t.begin(), t.end());
}

// The bases must be in ascending order. With bases 0, 1, 2, 4 and value 3, the search stops at
// index 3 and the result is symbol 2. A value below the first base would give -1.
int symbolFor(std::uint32_t value, const std::int32_t* base, int count)
{
    // The last symbol whose base value is not above the value.
    const std::int32_t* it = std::upper_bound(base, base + count, static_cast<std::int32_t>(value));
    return static_cast<int>(it - base) - 1;
}

void put16(std::vector<std::uint8_t>& out, std::uint16_t value)
{
    out.push_back(static_cast<std::uint8_t>(value));
    out.push_back(static_cast<std::uint8_t>(value >> 8));
}

std::uint16_t get16(const std::uint8_t* p)
{
    return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}

} // namespace

// Needs at least the first 32 bytes of the block, since it loads the eight bytes at offset 24. The
// result is unchecked input; parseV2Header later compares it with the span it is given.
std::uint32_t v2HeaderSize(std::span<const std::uint8_t> fixed)
{
    return static_cast<std::uint32_t>(field(load64(fixed.data() + 24), 0, 32));
}

std::optional<BlockHeader> parseV2Header(std::span<const std::uint8_t> header)
{
    if (header.size() < kV2FixedHeaderSize)
        return std::nullopt;
    const std::uint8_t* p = header.data();
    const std::uint64_t v0 = load64(p + 8);
    const std::uint64_t v1 = load64(p + 16);
    const std::uint64_t v2 = load64(p + 24);
    BlockHeader h;
    h.magic = kCompressedV2Magic;
    h.rawBytes = load32(p + 4);
    h.literalCount = static_cast<std::uint32_t>(field(v0, 0, 20));
    h.literalPayloadBytes = static_cast<std::uint32_t>(field(v0, 20, 20));
    h.matchCount = static_cast<std::uint32_t>(field(v0, 40, 20));
    // The three stored bits hold the count plus 7, giving a range of -7 to 0; a stored 4 means -3.
    h.literalBits = static_cast<std::int32_t>(field(v0, 60, 3)) - 7;
    for (int i = 0; i < 4; ++i)
        h.literalState[static_cast<std::size_t>(i)] = static_cast<std::uint16_t>(field(v1, 10 * i, 10));
    h.lmdPayloadBytes = static_cast<std::uint32_t>(field(v1, 40, 20));
    h.lmdBits = static_cast<std::int32_t>(field(v1, 60, 3)) - 7;
    h.lState = static_cast<std::uint16_t>(field(v2, 32, 10));
    h.mState = static_cast<std::uint16_t>(field(v2, 42, 10));
    h.dState = static_cast<std::uint16_t>(field(v2, 52, 10));
    // Not stored in v2, so it is derived here. Both parts are 20-bit fields, so the sum cannot
    // overflow.
    h.payloadBytes = h.literalPayloadBytes + h.lmdPayloadBytes;
    if (field(v2, 0, 32) != header.size())
        return std::nullopt;

    // A header of only the fixed part has all frequencies zero.
    std::size_t at = kV2FixedHeaderSize;
    if (at == header.size())
        return h;
    std::uint32_t accum = 0;
    int accumBits = 0;
    std::array<std::uint16_t*, 4> tables = {h.lFreq.data(), h.mFreq.data(), h.dFreq.data(),
                                            h.literalFreq.data()};
    std::array<int, 4> sizes = {kLSymbols, kMSymbols, kDSymbols, kLiteralSymbols};
    for (std::size_t t = 0; t < tables.size(); ++t) {
        for (int i = 0; i < sizes[t]; ++i) {
            // Refilling while a whole byte fits leaves at least 25 bits available until the input
            // runs out, more than the longest code of 14 bits.
            while (at < header.size() && accumBits + 8 <= 32) {
                accum |= static_cast<std::uint32_t>(header[at++]) << accumBits;
                accumBits += 8;
            }
            int bits = 0;
            const std::uint32_t value = frequencyValue(accum, bits);
            // Past the end of the input the accumulator reads as zeros, which would decode as
            // valid two-bit codes for frequency 0. Comparing with the bits really held turns a
            // truncated table into a failure.
            if (bits > accumBits)
                return std::nullopt;
            tables[t][i] = static_cast<std::uint16_t>(value);
            accum >>= bits;
            accumBits -= bits;
        }
    }
    // The tables must fill the header exactly, up to the padding of their last byte.
    if (accumBits >= 8 || at != header.size())
        return std::nullopt;
    return h;
}

// Reads fixed offsets without checking the length or the values, so the caller must pass a
// complete v1 header and validate the fields itself.
BlockHeader parseV1Header(std::span<const std::uint8_t> header)
{
    const std::uint8_t* p = header.data();
    BlockHeader h;
    h.magic = kCompressedV1Magic;
    h.rawBytes = load32(p + 4);
    h.payloadBytes = load32(p + 8);
    h.literalCount = load32(p + 12);
    h.matchCount = load32(p + 16);
    h.literalPayloadBytes = load32(p + 20);
    h.lmdPayloadBytes = load32(p + 24);
    h.literalBits = static_cast<std::int32_t>(load32(p + 28));
    for (std::size_t i = 0; i < 4; ++i)
        h.literalState[i] = get16(p + 32 + 2 * i);
    h.lmdBits = static_cast<std::int32_t>(load32(p + 40));
    h.lState = get16(p + 44);
    h.mState = get16(p + 46);
    h.dState = get16(p + 48);
    const std::uint8_t* q = p + 50;
    for (auto& f : h.lFreq)
        f = get16(q), q += 2;
    for (auto& f : h.mFreq)
        f = get16(q), q += 2;
    for (auto& f : h.dFreq)
        f = get16(q), q += 2;
    for (auto& f : h.literalFreq)
        f = get16(q), q += 2;
    return h;
}

void writeV2Header(const BlockHeader& h, std::vector<std::uint8_t>& out)
{
    const std::size_t start = out.size();
    append32(out, kCompressedV2Magic);
    append32(out, h.rawBytes);
    std::uint64_t v0 = 0;
    v0 = setField(v0, 0, 20, h.literalCount);
    v0 = setField(v0, 20, 20, h.literalPayloadBytes);
    v0 = setField(v0, 40, 20, h.matchCount);
    v0 = setField(v0, 60, 3, static_cast<std::uint64_t>(h.literalBits + 7));
    std::uint64_t v1 = 0;
    for (int i = 0; i < 4; ++i)
        v1 = setField(v1, 10 * i, 10, h.literalState[static_cast<std::size_t>(i)]);
    v1 = setField(v1, 40, 20, h.lmdPayloadBytes);
    v1 = setField(v1, 60, 3, static_cast<std::uint64_t>(h.lmdBits + 7));
    // The low 32 bits stay zero for now: they hold the header size, known only after the
    // variable-length frequencies are written.
    std::uint64_t v2 = 0;
    v2 = setField(v2, 32, 10, h.lState);
    v2 = setField(v2, 42, 10, h.mState);
    v2 = setField(v2, 52, 10, h.dState);
    const std::size_t packedAt = out.size();
    for (std::uint64_t word : {v0, v1, v2}) {
        append32(out, static_cast<std::uint32_t>(word));
        append32(out, static_cast<std::uint32_t>(word >> 32));
    }

    // The stream carries no table markers, so this order must match the order in which
    // parseV2Header fills its tables.
    std::vector<std::uint16_t> all;
    appendFrequencies(all, h.lFreq);
    appendFrequencies(all, h.mFreq);
    appendFrequencies(all, h.dFreq);
    appendFrequencies(all, h.literalFreq);
    std::uint32_t accum = 0;
    int accumBits = 0;
    for (std::uint16_t value : all) {
        int bits = 0;
        const std::uint32_t code = frequencyCode(value, bits);
        // At most 7 bits are left over from the previous round, so with a 14-bit code the
        // accumulator holds no more than 21 of its 32 bits.
        accum |= code << accumBits;
        accumBits += bits;
        while (accumBits >= 8) {
            out.push_back(static_cast<std::uint8_t>(accum));
            accum >>= 8;
            accumBits -= 8;
        }
    }
    if (accumBits > 0)
        out.push_back(static_cast<std::uint8_t>(accum));

    // Measured from where this header began, because the vector may already hold earlier blocks.
    // The four bytes go to offset 24 of the header, low byte first, where v2HeaderSize reads them.
    const auto size = static_cast<std::uint32_t>(out.size() - start);
    for (int i = 0; i < 4; ++i)
        out[packedAt + 16 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(size >> (8 * i));
}

void writeV1Header(const BlockHeader& h, std::vector<std::uint8_t>& out)
{
    append32(out, kCompressedV1Magic);
    append32(out, h.rawBytes);
    append32(out, h.payloadBytes);
    append32(out, h.literalCount);
    append32(out, h.matchCount);
    append32(out, h.literalPayloadBytes);
    append32(out, h.lmdPayloadBytes);
    // Unlike v2, the signed count is stored whole with no bias; the casts here and in
    // parseV1Header carry negative values through unchanged.
    append32(out, static_cast<std::uint32_t>(h.literalBits));
    for (std::uint16_t s : h.literalState)
        put16(out, s);
    append32(out, static_cast<std::uint32_t>(h.lmdBits));
    put16(out, h.lState);
    put16(out, h.mState);
    put16(out, h.dState);
    for (std::uint16_t f : h.lFreq)
        put16(out, f);
    for (std::uint16_t f : h.mFreq)
        put16(out, f);
    for (std::uint16_t f : h.dFreq)
        put16(out, f);
    for (std::uint16_t f : h.literalFreq)
        put16(out, f);
    // Two closing zero bytes that belong to the header's length, although parseV1Header does not
    // read them.
    put16(out, 0);
}

int lSymbol(std::uint32_t value)
{
    // Values below 16 are their own symbols, which skips the search and relies on the first
    // sixteen bases being 0 to 15.
    return value < 16 ? static_cast<int>(value) : symbolFor(value, kLBaseValue.data(), kLSymbols);
}

int mSymbol(std::uint32_t value)
{
    return value < 16 ? static_cast<int>(value) : symbolFor(value, kMBaseValue.data(), kMSymbols);
}

int dSymbol(std::uint32_t value)
{
    return symbolFor(value, kDBaseValue.data(), kDSymbols);
}

#if TESS_LZFSE_BIT_MANIPULATION_CLONES
bool hasBitManipulation()
{
    // The static local runs the detection once, on the first call, and its initialization is
    // thread-safe; later calls return the stored answer.
    static const bool has = [] {
        __builtin_cpu_init();
        // LZCNT is not among the features the compiler's check knows: its CPUID bit is read directly.
        unsigned eax = 0;
        unsigned ebx = 0;
        unsigned ecx = 0;
        unsigned edx = 0;
        // The query returns 0 when the processor lacks this leaf, and then the register is not
        // consulted. The test matters because older processors execute LZCNT as BSR, giving a
        // different number instead of a fault.
        const bool lzcnt = __get_cpuid(0x80000001u, &eax, &ebx, &ecx, &edx) != 0 && (ecx & bit_LZCNT) != 0;
        return lzcnt && __builtin_cpu_supports("bmi") && __builtin_cpu_supports("bmi2");
    }();
    return has;
}
#endif

} // namespace tess::compression::lzfse
