#pragma once

// The LZFSE stream format: block magics, the header of a compressed block (the v1 form with plain
// frequency tables and the packed v2 form), and the tables that turn literal lengths (L), match
// lengths (M) and match distances (D) into symbols. Shared by the decoder, the encoder and the tests;
// not part of the platform's public interface.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

// The coders' inner loops are built a second time for x86-64 processors with BMI1, BMI2 and LZCNT.
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define TESS_LZFSE_BIT_MANIPULATION_CLONES 1
#else
#define TESS_LZFSE_BIT_MANIPULATION_CLONES 0
#endif

namespace tess::compression::lzfse {

// Little-endian "bvx$", "bvx-", "bvx1", "bvx2", "bvxn".
inline constexpr std::uint32_t kEndOfStreamMagic = 0x24787662;
inline constexpr std::uint32_t kUncompressedMagic = 0x2d787662;
inline constexpr std::uint32_t kCompressedV1Magic = 0x31787662;
inline constexpr std::uint32_t kCompressedV2Magic = 0x32787662;
inline constexpr std::uint32_t kLzvnMagic = 0x6e787662;

inline constexpr int kLSymbols = 20;
inline constexpr int kMSymbols = 20;
inline constexpr int kDSymbols = 64;
inline constexpr int kLiteralSymbols = 256;
inline constexpr int kLStates = 64;
inline constexpr int kMStates = 64;
inline constexpr int kDStates = 256;
inline constexpr int kLiteralStates = 1024;

inline constexpr std::uint32_t kMatchesPerBlock = 10000;
inline constexpr std::uint32_t kLiteralsPerBlock = 4 * kMatchesPerBlock;
// Decoders give a block a little room above the encoder's own literal limit.
inline constexpr std::uint32_t kMaxDecodedLiterals = kLiteralsPerBlock + 64;

inline constexpr std::uint32_t kMaxLValue = 315;
inline constexpr std::uint32_t kMaxMValue = 2359;
inline constexpr std::uint32_t kMaxDValue = 262139;
inline constexpr std::uint32_t kMaxLzvnDistance = 65535;

inline constexpr std::size_t kUncompressedHeaderSize = 8;
inline constexpr std::size_t kLzvnHeaderSize = 12;
// The v1 header is the reference's in-memory record: 770 bytes of fields padded to a multiple of four.
inline constexpr std::size_t kV1HeaderSize = 772;
inline constexpr std::size_t kV2FixedHeaderSize = 32;
// 360 frequencies of at most 14 bits each.
inline constexpr std::size_t kV2MaxHeaderSize = kV2FixedHeaderSize + (360 * 14 + 7) / 8;
inline constexpr std::uint32_t kV2FieldLimit = (1u << 20) - 1;

inline constexpr std::array<std::uint8_t, kLSymbols> kLExtraBits = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                                                    0, 0, 0, 0, 0, 0, 2, 3, 5, 8};
inline constexpr std::array<std::int32_t, kLSymbols> kLBaseValue = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,
                                                                    10, 11, 12, 13, 14, 15, 16, 20, 28, 60};
inline constexpr std::array<std::uint8_t, kMSymbols> kMExtraBits = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                                                    0, 0, 0, 0, 0, 0, 3, 5, 8, 11};
inline constexpr std::array<std::int32_t, kMSymbols> kMBaseValue = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,
                                                                    10, 11, 12, 13, 14, 15, 16, 24, 56, 312};
inline constexpr std::array<std::uint8_t, kDSymbols> kDExtraBits = {
    0,  0,  0,  0,  1,  1,  1,  1,  2,  2,  2,  2,  3,  3,  3,  3,  4,  4,  4,  4,  5,  5,
    5,  5,  6,  6,  6,  6,  7,  7,  7,  7,  8,  8,  8,  8,  9,  9,  9,  9,  10, 10, 10, 10,
    11, 11, 11, 11, 12, 12, 12, 12, 13, 13, 13, 13, 14, 14, 14, 14, 15, 15, 15, 15};
inline constexpr std::array<std::int32_t, kDSymbols> kDBaseValue = {
    0,     1,     2,     3,     4,     6,     8,     10,     12,     16,     20,     24,    28,
    36,    44,    52,    60,    76,    92,    108,   124,    156,    188,    220,    252,   316,
    380,   444,   508,   636,   764,   892,   1020,  1276,   1532,   1788,   2044,   2556,  3068,
    3580,  4092,  5116,  6140,  7164,  8188,  10236, 12284,  14332,  16380,  20476,  24572, 28668,
    32764, 40956, 49148, 57340, 65532, 81916, 98300, 114684, 131068, 163836, 196604, 229372};

// The fields of a compressed block, whichever header form carried them.
struct BlockHeader {
    std::uint32_t magic = kCompressedV2Magic;
    std::uint32_t rawBytes = 0;
    std::uint32_t payloadBytes = 0;
    std::uint32_t literalCount = 0;
    std::uint32_t matchCount = 0;
    std::uint32_t literalPayloadBytes = 0;
    std::uint32_t lmdPayloadBytes = 0;
    std::int32_t literalBits = 0; // -7..0: minus the padding bits of the last literal payload byte
    std::array<std::uint16_t, 4> literalState{};
    std::int32_t lmdBits = 0;
    std::uint16_t lState = 0;
    std::uint16_t mState = 0;
    std::uint16_t dState = 0;
    std::array<std::uint16_t, kLSymbols> lFreq{};
    std::array<std::uint16_t, kMSymbols> mFreq{};
    std::array<std::uint16_t, kDSymbols> dFreq{};
    std::array<std::uint16_t, kLiteralSymbols> literalFreq{};
    bool operator==(const BlockHeader&) const = default;
};

inline std::uint32_t load32(const std::uint8_t* p)
{
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

inline std::uint64_t load64(const std::uint8_t* p)
{
    return static_cast<std::uint64_t>(load32(p)) | static_cast<std::uint64_t>(load32(p + 4)) << 32;
}

inline void append32(std::vector<std::uint8_t>& out, std::uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// The size of a v2 header as its fixed part states it (`fixed` holds at least 32 bytes).
std::uint32_t v2HeaderSize(std::span<const std::uint8_t> fixed);
// Reads a whole v2 header (exactly its stated size); nothing when its frequency tables do not decode.
std::optional<BlockHeader> parseV2Header(std::span<const std::uint8_t> header);
// Reads a v1 header (exactly `kV1HeaderSize` bytes).
BlockHeader parseV1Header(std::span<const std::uint8_t> header);
// Appends the header in v2 or v1 form; v2 needs every count within its 20-bit fields.
void writeV2Header(const BlockHeader& header, std::vector<std::uint8_t>& out);
void writeV1Header(const BlockHeader& header, std::vector<std::uint8_t>& out);

// The symbol whose range holds an L, M or D value (values must be within the format's maxima).
#if TESS_LZFSE_BIT_MANIPULATION_CLONES
// Whether this processor has BMI1, BMI2 and LZCNT, found once per process (and safely while static
// objects are still being constructed).
bool hasBitManipulation();
#endif

int lSymbol(std::uint32_t value);
int mSymbol(std::uint32_t value);
int dSymbol(std::uint32_t value);

} // namespace tess::compression::lzfse
