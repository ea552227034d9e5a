#include "platform/base/Base64.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace tess {

namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Each byte's value in the alphabet, or 0xFF for a byte outside it: a recovery bundle's read-back
// decodes megabytes of Base64, and a search of the alphabet per letter took most of that time.
constexpr std::array<std::uint8_t, 256> kLetterValues = [] {
    std::array<std::uint8_t, 256> values{};
    values.fill(0xFF);
    for (std::size_t index = 0; index < kAlphabet.size(); ++index)
        values[static_cast<unsigned char>(kAlphabet[index])] = static_cast<std::uint8_t>(index);
    return values;
}();

std::uint32_t letterValue(char c)
{
    return kLetterValues[static_cast<unsigned char>(c)];
}

// The two letters of each 12 bits, and whether either is "/": a quantum's three bytes become its four
// letters in two look-ups instead of four shifts and masks, and a JSON string's quantum without a "/"
// (nearly all of them) is written whole, without a test per letter. A recovery bundle's seal encodes
// every kept object record this way, tens of MB on the thread that feeds its compressors.
struct LetterPair {
    char first;
    char second;
};

constexpr std::array<LetterPair, 4096> kLetterPairs = [] {
    std::array<LetterPair, 4096> pairs{};
    for (std::size_t index = 0; index < pairs.size(); ++index)
        pairs[index] = {kAlphabet[index >> 6], kAlphabet[index & 0x3F]};
    return pairs;
}();

constexpr std::array<std::uint8_t, 4096> kPairHasSlash = [] {
    std::array<std::uint8_t, 4096> slashes{};
    for (std::size_t index = 0; index < slashes.size(); ++index)
        slashes[index] = kAlphabet[index >> 6] == '/' || kAlphabet[index & 0x3F] == '/';
    return slashes;
}();

// The four letters of a whole quantum `v` (24 bits) at `to`.
void putQuantum(char* to, std::uint32_t v)
{
    std::memcpy(to, &kLetterPairs[v >> 12], 2);
    std::memcpy(to + 2, &kLetterPairs[v & 0xFFF], 2);
}

} // namespace

std::string encodeBase64(std::string_view bytes)
{
    // Written into room made once, a quantum at a time: a bundle's seal encodes tens of MB of records,
    // and a capacity check per letter cost more than the encoding itself.
    std::string out((bytes.size() + 2) / 3 * 4, '\0');
    const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
    char* to = out.data();
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3, to += 4)
        putQuantum(to, (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8) | in[i + 2]);
    const std::size_t rest = bytes.size() - i;
    if (rest > 0) {
        std::uint32_t v = std::uint32_t{in[i]} << 16;
        if (rest == 2)
            v |= std::uint32_t{in[i + 1]} << 8;
        to[0] = kAlphabet[v >> 18];
        to[1] = kAlphabet[(v >> 12) & 0x3F];
        to[2] = rest == 2 ? kAlphabet[(v >> 6) & 0x3F] : '=';
        to[3] = '=';
    }
    return out;
}

void appendBase64JSONStringText(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> bytes)
{
    const std::size_t start = out.size();
    // Room for every letter escaped, cut back to what was written: the texts that come this way (a
    // bundle's records, a database slice) are a few hundred KiB at most.
    out.resize(start + (bytes.size() + 2) / 3 * 8);
    auto* to = out.data() + start;
    const auto put = [&to](std::uint32_t value) {
        const char letter = kAlphabet[value];
        if (letter == '/')
            *to++ = '\\';
        *to++ = static_cast<std::uint8_t>(letter);
    };
    const auto* in = bytes.data();
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t v = (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8) | in[i + 2];
        if (!(kPairHasSlash[v >> 12] | kPairHasSlash[v & 0xFFF])) {
            putQuantum(reinterpret_cast<char*>(to), v);
            to += 4;
            continue;
        }
        put(v >> 18);
        put((v >> 12) & 0x3F);
        put((v >> 6) & 0x3F);
        put(v & 0x3F);
    }
    const std::size_t rest = bytes.size() - i;
    if (rest > 0) {
        std::uint32_t v = std::uint32_t{in[i]} << 16;
        if (rest == 2)
            v |= std::uint32_t{in[i + 1]} << 8;
        put(v >> 18);
        put((v >> 12) & 0x3F);
        if (rest == 2)
            put((v >> 6) & 0x3F);
        else
            *to++ = '=';
        *to++ = '=';
    }
    out.resize(static_cast<std::size_t>(to - out.data()));
}

namespace {

template <class Out> std::optional<Out> decodeInto(std::string_view text, std::size_t* badByte)
{
    auto bad = [&](std::size_t at) -> std::optional<Out> {
        if (badByte != nullptr)
            *badByte = at;
        return std::nullopt;
    };
    // Room for every letter's bits, so that a text cut short of a quantum fails only at its end.
    Out out((text.size() + 3) / 4 * 3, 0);
    auto* to = out.data();
    using Byte = std::remove_reference_t<decltype(*to)>;
    std::size_t i = 0;
    // Whole quanta of four letters, none of them padding, go four at a time: a letter outside the
    // alphabet sets the high bit of the quantum's union. The quantum that holds padding or a bad
    // letter, and all after it, take the letter-by-letter reading below, which tells which byte failed.
    for (; i + 4 <= text.size(); i += 4, to += 3) {
        const std::uint32_t a = letterValue(text[i]), b = letterValue(text[i + 1]),
                            c = letterValue(text[i + 2]), d = letterValue(text[i + 3]);
        if (((a | b | c | d) & 0x80) != 0)
            break;
        const std::uint32_t v = (a << 18) | (b << 12) | (c << 6) | d;
        to[0] = static_cast<Byte>(v >> 16);
        to[1] = static_cast<Byte>((v >> 8) & 0xFF);
        to[2] = static_cast<Byte>(v & 0xFF);
    }
    std::uint32_t value = 0;
    int bits = 0;
    std::size_t padding = 0;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '=') {
            // Padding only ends a quantum: at most two, and nothing after it.
            if (i % 4 < 2 || ++padding > 2)
                return bad(i);
            continue;
        }
        if (padding > 0)
            return bad(i);
        const std::uint32_t letter = letterValue(c);
        if (letter == 0xFF)
            return bad(i);
        value = (value << 6) | letter;
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            *to++ = static_cast<Byte>((value >> bits) & 0xFF);
        }
    }
    if (text.size() % 4 != 0)
        return bad(text.size() - text.size() % 4);
    out.resize(static_cast<std::size_t>(to - out.data()));
    return out;
}

} // namespace

std::optional<std::string> decodeBase64(std::string_view text, std::size_t* badByte)
{
    return decodeInto<std::string>(text, badByte);
}

std::optional<std::vector<std::uint8_t>> decodeBase64Bytes(std::string_view text, std::size_t* badByte)
{
    return decodeInto<std::vector<std::uint8_t>>(text, badByte);
}

} // namespace tess
