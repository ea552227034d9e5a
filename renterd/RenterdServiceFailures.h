#pragma once

#include "renterd/RenterdServiceError.h"

#include <string>
#include <utility>

namespace tess {

// The one-text failures that several sources raise alike, each in its own words.

// Saved state (a secret, a setting, a folder) that cannot be read or trusted: nothing goes on with it.
[[noreturn]] inline void refusePersistedState(std::string text)
{
    throw RenterdServiceError::withText(RenterdServiceError::Kind::persistedStateUnreadable, std::move(text));
}

// A wallet seed that could not be made, read back or verified.
[[noreturn]] inline void seedFailure(std::string text)
{
    throw RenterdServiceError::withText(RenterdServiceError::Kind::seedGenerationFailed, std::move(text));
}

// A step of the account's management that failed; returned so that the caller throws it.
inline RenterdServiceError accountFailure(std::string text)
{
    return RenterdServiceError::withText(RenterdServiceError::Kind::accountManagementFailed, std::move(text));
}

} // namespace tess
