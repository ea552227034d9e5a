#pragma once

#include <string>
#include <string_view>
#include <vector>

// The one form in which a wallet seed is stored and compared.
namespace tess {

// Splits at every white-space or line-break character, dropping empty pieces; order and case kept.
std::vector<std::string> splitSeedPhraseWords(std::string_view text);

// The words joined by single spaces and lower-cased with the en_US_POSIX locale.
std::string normalizedSeedPhrase(std::string_view text);

// Lower- and upper-casing with the en_US_POSIX locale.
std::string lowercasedPOSIX(std::string_view text);
std::string uppercasedPOSIX(std::string_view text);

} // namespace tess
