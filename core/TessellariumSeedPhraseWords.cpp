/*
 * Brings seed text into one comparable form by splitting it at Unicode white space, joining the
 * words with single spaces and lower-casing the result. Words are not checked against any list.
 * Case mapping uses a fixed locale, so the user's language settings cannot change the outcome.
 */
#include "core/TessellariumSeedPhraseWords.h"

#include "core/IcuText.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>

namespace tess {

std::vector<std::string> splitSeedPhraseWords(std::string_view text)
{
    std::vector<std::string> words;
    std::string current;
    int32_t offset = 0;
    const auto length = static_cast<int32_t>(text.size());
    while (offset < length) {
        // U8_NEXT moves offset past one whole character, so start marks where its bytes begin.
        // Malformed bytes give a negative character and are copied into the word unchanged.
        const int32_t start = offset;
        UChar32 character = 0;
        U8_NEXT(text.data(), offset, length, character);
        if (character >= 0 && u_isUWhiteSpace(character)) {
            if (!current.empty())
                words.push_back(std::move(current));
            // A moved-from string has unspecified content, so it is cleared before the next word.
            current.clear();
        } else {
            current.append(
                text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(offset - start)));
        }
    }
    if (!current.empty())
        words.push_back(std::move(current));
    return words;
}

std::string lowercasedPOSIX(std::string_view text)
{
    // ASCII text has only A-Z to change, as the POSIX locale's case mapping changes it: the words and
    // hexadecimal digests this serves are ASCII, and a locale and two conversions cost far more.
    if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        std::string lowered(text);
        for (auto& c : lowered)
            if (c >= 'A' && c <= 'Z')
                c = static_cast<char>(c - 'A' + 'a');
        return lowered;
    }
    // Text with any non-ASCII byte takes the full Unicode mapping, which may change its length.
    return icutext::toUtf8(icutext::toUnicode(text).toLower(icu::Locale("en_US_POSIX")));
}

std::string uppercasedPOSIX(std::string_view text)
{
    return icutext::toUtf8(icutext::toUnicode(text).toUpper(icu::Locale("en_US_POSIX")));
}

std::string normalizedSeedPhrase(std::string_view text)
{
    std::string joined;
    for (const auto& word : splitSeedPhraseWords(text)) {
        if (!joined.empty())
            joined.push_back(' ');
        joined += word;
    }
    // Input such as "  Abandon  ABILITY " ends as "abandon ability", and input of white space
    // alone as an empty string.
    return lowercasedPOSIX(joined);
}

} // namespace tess
