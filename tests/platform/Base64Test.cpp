#include "platform/base/Base64.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace {

using tess::decodeBase64;
using tess::encodeBase64;

TEST(Base64, DecodesOnlyPaddedStandardText)
{
    struct Case {
        std::string text;
        std::optional<std::string> bytes;
        std::size_t badByte = 0;
    };
    const std::vector<Case> cases = {
        {"", std::string()},
        {"VFNSRUMx", std::string("TSREC1")},
        {"VFNSRUMxQw==", std::string("TSREC1C")},
        {"VFNSRUMxQzE=", std::string("TSREC1C1")},
        {"VFNSRUMxQw", std::nullopt, 8},   // padding left out
        {"VFNS-UMx", std::nullopt, 4},     // URL alphabet
        {"VFNSRUMx\n", std::nullopt, 8},   // line break
        {"VF=SRUMx", std::nullopt, 3},     // padding inside
        {"VFNSRUMxQ===", std::nullopt, 9}, // padding for a lone sextet
        {"Zm9v=Zm9v", std::nullopt, 4},    // padding at the start of a quantum
        {"Zm8=Zm9v", std::nullopt, 4},     // text after the padding
        {"VFNS\xc3\xa9Mx", std::nullopt, 4}, // a byte above ASCII
        {std::string("VF\0SRUMx", 8), std::nullopt, 2}, // a NUL byte
        // The same faults after whole quanta, where the text is read four letters at a time.
        {"Zm9vYmFyZ-9v", std::nullopt, 9},
        {"Zm9vYmFyZm9\xff", std::nullopt, 11},
        {"Zm9vYg==Zm9v", std::nullopt, 8},
        {"Zm9vYmFy=m9v", std::nullopt, 8},
        {"Zm9vYmFyZm9", std::nullopt, 8},
        {"Zm9vYmFyZm", std::nullopt, 8},
        {"Zm9vYmFyZ", std::nullopt, 8},
        {"Zm9vYmFy-m9", std::nullopt, 8}, // a bad letter before the short end is the one told
        {"Zm9vYmFyZm9vYmE=", std::string("foobarfooba")},
    };
    for (const Case& c : cases) {
        std::size_t bad = 0;
        EXPECT_EQ(decodeBase64(c.text, &bad), c.bytes) << c.text;
        if (!c.bytes) {
            EXPECT_EQ(bad, c.badByte) << c.text;
        }
    }
    for (const Case& c : cases) {
        std::size_t bad = 0;
        const auto bytes = tess::decodeBase64Bytes(c.text, &bad);
        EXPECT_EQ(bytes.has_value(), c.bytes.has_value()) << c.text;
        if (bytes && c.bytes) {
            EXPECT_EQ(std::string(bytes->begin(), bytes->end()), *c.bytes) << c.text;
        } else if (!c.bytes) {
            EXPECT_EQ(bad, c.badByte) << c.text;
        }
    }
    // Every length up to several quanta, so that each rest of one or two bytes follows whole quanta.
    for (std::size_t length = 0; length <= 40; ++length) {
        std::string bytes;
        for (std::size_t i = 0; i < length; ++i)
            bytes.push_back(static_cast<char>(0xF0 ^ (i * 37)));
        const std::string text = encodeBase64(bytes);
        EXPECT_EQ(text.size(), (length + 2) / 3 * 4) << length;
        EXPECT_EQ(decodeBase64(text), bytes) << length;
    }
    // Every byte value, so that every letter of the alphabet is read back.
    std::string everyByte;
    for (int value = 0; value < 256; ++value)
        everyByte.push_back(static_cast<char>(value));
    EXPECT_EQ(decodeBase64(encodeBase64(everyByte)), everyByte);
}

TEST(Base64, EncodesWithTheStandardAlphabetAndPadding)
{
    // RFC 4648's test vectors, and the bytes that use '+' and '/'.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {"\xfb\xff", "+/8="},
        {":s3cret", "OnMzY3JldA=="},
    };
    for (const auto& [bytes, text] : cases)
        EXPECT_EQ(encodeBase64(bytes), text) << text;
}

} // namespace

namespace {

// The JSON string text of a record's Base64 is the Base64 encodeBase64 gives with each "/" written
// "\/", appended after what the buffer held, for every length of the last quantum.
TEST(Base64, AJSONStringTextIsTheBase64WithItsSlashesEscaped)
{
    struct Case {
        std::vector<std::uint8_t> bytes;
        std::string text;
    };
    const std::vector<Case> cases = {
        {{}, ""},
        {{0xFF}, "\\/w=="},
        {{0xFF, 0xFF}, "\\/\\/8="},
        {{0xFF, 0xFF, 0xFF}, "\\/\\/\\/\\/"},
        {{'f', 'o', 'o', 'b', 'a', 'r'}, "Zm9vYmFy"},
        {{0xFB, 0xF0, 0x3F}, "+\\/A\\/"},
    };
    for (const auto& c : cases) {
        std::vector<std::uint8_t> out{'"'};
        tess::appendBase64JSONStringText(out, c.bytes);
        EXPECT_EQ(std::string(out.begin(), out.end()), "\"" + c.text) << c.text;
    }
    std::vector<std::uint8_t> every(3 * 256 + 2);
    for (std::size_t i = 0; i < every.size(); ++i)
        every[i] = static_cast<std::uint8_t>(i * 7 + i / 256);
    std::string escaped;
    for (const char c :
         encodeBase64(std::string_view(reinterpret_cast<const char*>(every.data()), every.size())))
        escaped += c == '/' ? std::string("\\/") : std::string(1, c);
    std::vector<std::uint8_t> out;
    tess::appendBase64JSONStringText(out, every);
    EXPECT_EQ(std::string(out.begin(), out.end()), escaped);
}

// Both encoders against the alphabet read letter by letter, over quanta that hold every value of
// twelve bits in each half of a quantum, followed by the two shorter last quanta: a letter taken from
// the wrong place, or a "/" left unescaped or escaped twice, changes some quantum's text.
TEST(Base64, EveryTwelveBitValueInEitherHalfOfAQuantumEncodesLetterByLetter)
{
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::vector<std::uint8_t> bytes;
    for (std::uint32_t value = 0; value < 4096; ++value)
        for (const std::uint32_t quantum :
             {value << 12 | (4095 - value), (value * 7 + 1) % 4096 << 12 | value}) {
            bytes.push_back(static_cast<std::uint8_t>(quantum >> 16));
            bytes.push_back(static_cast<std::uint8_t>(quantum >> 8));
            bytes.push_back(static_cast<std::uint8_t>(quantum));
        }
    for (const std::size_t tail : {0, 1, 2}) {
        std::vector<std::uint8_t> input = bytes;
        for (std::size_t extra = 0; extra < tail; ++extra)
            input.push_back(static_cast<std::uint8_t>(0xFC + extra));
        std::string expected;
        std::string expectedJSON;
        for (std::size_t at = 0; at < input.size(); at += 3) {
            const std::size_t count = std::min<std::size_t>(3, input.size() - at);
            std::uint32_t v = std::uint32_t{input[at]} << 16;
            if (count > 1)
                v |= std::uint32_t{input[at + 1]} << 8;
            if (count > 2)
                v |= input[at + 2];
            for (std::size_t letter = 0; letter < 4; ++letter) {
                const char c = letter <= count ? alphabet[(v >> (18 - 6 * letter)) & 0x3F] : '=';
                expected += c;
                expectedJSON += c == '/' ? std::string("\\/") : std::string(1, c);
            }
        }
        EXPECT_EQ(encodeBase64(std::string_view(reinterpret_cast<const char*>(input.data()), input.size())),
                  expected)
            << tail;
        std::vector<std::uint8_t> out{'"'};
        tess::appendBase64JSONStringText(out, input);
        EXPECT_EQ(std::string(out.begin(), out.end()), "\"" + expectedJSON) << tail;
    }
}

} // namespace
