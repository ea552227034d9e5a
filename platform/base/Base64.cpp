#include "platform/base/Base64.h"

#include <array>
#include <cstdint>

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

} // namespace

std::string encodeBase64(std::string_view bytes)
{
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t v = (static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes[i])) << 16) |
                                (static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes[i + 1])) << 8) |
                                static_cast<std::uint8_t>(bytes[i + 2]);
        for (int shift = 18; shift >= 0; shift -= 6)
            out.push_back(kAlphabet[(v >> shift) & 0x3F]);
    }
    const std::size_t rest = bytes.size() - i;
    if (rest > 0) {
        std::uint32_t v = static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes[i])) << 16;
        if (rest == 2)
            v |= static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes[i + 1])) << 8;
        out.push_back(kAlphabet[(v >> 18) & 0x3F]);
        out.push_back(kAlphabet[(v >> 12) & 0x3F]);
        out.push_back(rest == 2 ? kAlphabet[(v >> 6) & 0x3F] : '=');
        out.push_back('=');
    }
    return out;
}

std::optional<std::string> decodeBase64(std::string_view text, std::size_t* badByte)
{
    auto bad = [&](std::size_t at) -> std::optional<std::string> {
        if (badByte != nullptr)
            *badByte = at;
        return std::nullopt;
    };
    std::string out;
    out.reserve(text.size() / 4 * 3);
    std::uint32_t value = 0;
    int bits = 0;
    std::size_t padding = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '=') {
            // Padding only ends a quantum: at most two, and nothing after it.
            if (i % 4 < 2 || ++padding > 2)
                return bad(i);
            continue;
        }
        if (padding > 0)
            return bad(i);
        const std::uint8_t letter = kLetterValues[static_cast<unsigned char>(c)];
        if (letter == 0xFF)
            return bad(i);
        value = (value << 6) | letter;
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((value >> bits) & 0xFF));
        }
    }
    if (text.size() % 4 != 0)
        return bad(text.size() - text.size() % 4);
    return out;
}

} // namespace tess
