#include "core/TessellariumSeedPhraseWords.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace tess {
namespace {

// ASCII goes letter by letter; other text through the POSIX locale's case mapping, context and all.
TEST(SeedPhraseWords, LowercasedPOSIXMapsOnlyWhatThePOSIXLocaleMaps)
{
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"Abandon ABILITY able", "abandon ability able"},
        {"DEADbeef09", "deadbeef09"},
        {"@AZ[`az{\x7f", "@az[`az{\x7f"},
        {"\xC3\x80" "B", "\xC3\xA0" "b"},                                           // ÀB
        {"\xCE\xA3\xCE\x91\xCE\xA3 A", "\xCF\x83\xCE\xB1\xCF\x82 a"},               // ΣΑΣ: a final sigma
        {"X\xFF", "x\xEF\xBF\xBD"},                                                  // not UTF-8
    };
    for (const auto& [text, lowered] : cases)
        EXPECT_EQ(lowercasedPOSIX(text), lowered) << text;
}

} // namespace
} // namespace tess
