#pragma once

// Small bridges between the UTF-8 strings of the program and ICU. Include only from .cpp files: it
// brings ICU's headers with it.

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace tess::icutext {

inline icu::UnicodeString toUnicode(std::string_view text)
{
    return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
}

inline std::string toUtf8(const icu::UnicodeString& text)
{
    std::string out;
    text.toUTF8String(out);
    return out;
}

// A locale identifier as the system gives it ("pt_BR", "zh-Hans-HK", "es-419"); English when ICU
// cannot read it.
inline icu::Locale locale(std::string_view identifier)
{
    std::string tag(identifier.substr(0, identifier.find_first_of(".@")));
    std::replace(tag.begin(), tag.end(), '_', '-');
    UErrorCode status = U_ZERO_ERROR;
    icu::Locale result = icu::Locale::forLanguageTag(tag, status);
    if (U_FAILURE(status) || result.isBogus() || tag.empty())
        return icu::Locale("en");
    return result;
}

// Cuts to the first `limit` user-perceived characters (grapheme clusters).
inline void cutToUserPerceivedCharacters(icu::UnicodeString& text, std::size_t limit)
{
    if (static_cast<std::size_t>(text.length()) <= limit)
        return;
    UErrorCode status = U_ZERO_ERROR;
    thread_local std::unique_ptr<icu::BreakIterator> characters(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (!characters) {
        text.truncate(static_cast<int32_t>(limit));
        return;
    }
    characters->setText(text);
    int32_t position = characters->first();
    for (std::size_t count = 0; count < limit && position != icu::BreakIterator::DONE; ++count)
        position = characters->next();
    if (position != icu::BreakIterator::DONE)
        text.truncate(position);
}

inline std::string firstUserPerceivedCharacters(std::string_view text, std::size_t limit)
{
    if (text.size() <= limit)
        return std::string(text);
    auto unicode = toUnicode(text);
    cutToUserPerceivedCharacters(unicode, limit);
    return toUtf8(unicode);
}

} // namespace tess::icutext
