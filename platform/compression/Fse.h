#pragma once

// Finite State Entropy coding as the LZFSE format uses it: states of one symbol are contiguous, the
// decoder reads its bit stream backwards from the end of a payload, and the encoder writes it forwards
// while it walks the symbols in reverse. Internal to the LZFSE codec.

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

namespace tess::compression::fse {

// A decoder state: emit `symbol`, then the next state is `delta` plus the next `bits` bits, which `mask`
// (the low `bits` bits set) takes out of a wider read without a shift of its own.
// Trivial, so that a decoder's tables cost nothing until a block builds them.
struct DecoderEntry {
    std::int16_t delta;
    std::uint8_t bits;
    std::uint8_t symbol;
    std::uint32_t mask;
    static constexpr std::uint8_t kInvalid = 0xff;
    // A state no symbol owns.
    static constexpr DecoderEntry invalid() { return {0, kInvalid, 0, 0}; }
};

// A decoder state of an L, M or D stream: the value is `base` plus `valueBits` extra bits, read
// together with the state bits (state bits first), `totalBits` in all; the next state is `delta` plus
// the state bits, which `stateMask` takes out. Eight bytes, so that a state indexes its entry directly.
// Trivial, as `DecoderEntry` is.
struct ValueDecoderEntry {
    std::uint8_t totalBits;
    std::uint8_t valueBits;
    std::uint8_t stateMask;
    std::uint8_t delta;
    std::int32_t base;
    static constexpr std::uint8_t kInvalid = 0xff;
    static constexpr ValueDecoderEntry invalid() { return {kInvalid, 0, 0, 0, 0}; }
};

// An encoder state below `s0` writes `k - 1` bits and moves by `delta[1]`, any other `k` bits and
// `delta[0]`.
struct EncoderEntry {
    std::int16_t s0 = 0;
    std::int16_t k = 0;
    std::array<std::int16_t, 2> delta{};
};

// Builds a decoder table of `states` entries. False when the frequencies add up to more than the
// states. States that no symbol owns (the frequencies add up to less) stay invalid, so that a stream
// that reaches one is refused instead of decoded from garbage.
bool buildDecoderTable(int states, std::span<const std::uint16_t> frequencies, std::span<DecoderEntry> table);
// At most 256 states.
bool buildValueDecoderTable(int states, std::span<const std::uint16_t> frequencies,
                            std::span<const std::uint8_t> extraBits, std::span<const std::int32_t> baseValues,
                            std::span<ValueDecoderEntry> table);
// Frequencies must add up to `states` exactly.
void buildEncoderTable(int states, std::span<const std::uint16_t> frequencies, std::span<EncoderEntry> table);

// Scales symbol counts to frequencies that add up to `states` (a power of two), keeping every used
// symbol at one state or more and spending the states where they save the most bits. All counts zero
// gives all frequencies zero.
void normalizeFrequencies(int states, std::span<const std::uint32_t> counts,
                          std::span<std::uint16_t> frequencies);

// Reads a payload backwards: the last byte first, each byte's high bits first. Never reads outside
// [lower, end) of the buffer it was given.
class BackwardBitReader {
public:
    // `data` spans from the lowest byte the reader may touch to the end of the payload. `initialBits`
    // (-7..0) is the negated padding of the last byte. False when the payload is too short or the
    // padding bits are not zero.
    bool init(std::span<const std::uint8_t> data, std::int32_t initialBits);
    // Refills to at least 56 bits. False when the reader would pass the lower bound.
    //
    // The accumulator is the whole word at the read position: its low `bits_` bits are the ones still to
    // read, and the bits above them (already read) are left in place, so a refill is one load with no
    // merging, and `pull` masks what it returns instead of what it keeps.
    bool refill()
    {
        const int bytes = (63 - bits_) >> 3;
        // Also keeps the first refill after a seven-byte start from loading the byte past the payload.
        if (bytes == 0)
            return true;
        if (at_ - lower_ < bytes)
            return false;
        at_ -= bytes;
        accum_ = loadLittle64(at_);
        bits_ += 8 * bytes;
        return true;
    }
    // The next `bits` bits (0..56 after a refill) in the low bits of the result, with bits read before
    // them above: each caller masks its fields off with the masks its table entries carry.
    std::uint64_t pullUnmasked(int bits)
    {
        bits_ -= bits;
        return accum_ >> bits_;
    }
    // For a caller that takes several fields at once: the bits still to read are the low `available()`
    // bits of the word, a field that ends `available() - position` bits on starts at bit `position`,
    // `above(position)` brings it down to bit 0 (as `pullUnmasked` does), and `skip` then moves past them.
    std::uint64_t above(int position) const { return accum_ >> position; }
    void skip(int bits) { bits_ -= bits; }
    int available() const { return bits_; }

private:
    static std::uint64_t loadLittle64(const std::uint8_t* p)
    {
        std::uint64_t v;
        std::memcpy(&v, p, 8);
        if constexpr (std::endian::native == std::endian::big)
            v = __builtin_bswap64(v);
        return v;
    }
    const std::uint8_t* lower_ = nullptr;
    const std::uint8_t* at_ = nullptr;
    std::uint64_t accum_ = 0;
    int bits_ = 0;
};

// Collects bits least significant first into a buffer that the caller sized for the worst case plus
// `kSlack` bytes (whole words are stored). `flush` must run before more than 56 bits are pending;
// `finish` pads the last byte with zeros and returns the negated padding the decoder starts from.
class BitWriter {
public:
    static constexpr std::size_t kSlack = 8;
    explicit BitWriter(std::uint8_t* out) : start_(out), out_(out) {}
    void push(int bits, std::uint64_t value)
    {
        accum_ |= value << bits_;
        bits_ += bits;
    }
    void flush()
    {
        std::uint64_t word = accum_;
        if constexpr (std::endian::native == std::endian::big)
            word = __builtin_bswap64(word);
        std::memcpy(out_, &word, 8);
        const int bytes = bits_ >> 3;
        out_ += bytes;
        accum_ >>= 8 * bytes;
        bits_ &= 7;
    }
    std::int32_t finish()
    {
        flush();
        if (bits_ == 0)
            return 0;
        ++out_;
        const std::int32_t result = bits_ - 8;
        accum_ = 0;
        bits_ = 0;
        return result;
    }
    std::size_t size() const { return static_cast<std::size_t>(out_ - start_); }

private:
    std::uint8_t* start_;
    std::uint8_t* out_;
    std::uint64_t accum_ = 0;
    int bits_ = 0;
};

inline void encodeSymbol(int& state, const EncoderEntry& e, BitWriter& out)
{
    // Which side of `s0` a state falls on follows the data, not a pattern a branch predictor could
    // learn: it selects by index instead.
    const int low = static_cast<int>(state < e.s0);
    const int bits = e.k - low;
    out.push(bits, static_cast<std::uint64_t>(state) & ((std::uint64_t{1} << bits) - 1));
    state = e.delta[static_cast<std::size_t>(low)] + (state >> bits);
}

} // namespace tess::compression::fse
