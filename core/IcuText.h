#pragma once

// Small bridges between the UTF-8 strings of the program and ICU. Include only from .cpp files: it
// brings ICU's headers with it.

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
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

} // namespace tess::icutext
