#include "platform/base/Base64.h"

#include <gtest/gtest.h>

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
    };
    for (const Case& c : cases) {
        std::size_t bad = 0;
        EXPECT_EQ(decodeBase64(c.text, &bad), c.bytes) << c.text;
        if (!c.bytes) {
            EXPECT_EQ(bad, c.badByte) << c.text;
        }
    }
    for (const std::string bytes : {"", "a", "ab", "abc", "TSREC1\x00\xff"}) {
        EXPECT_EQ(decodeBase64(encodeBase64(bytes)), bytes);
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
