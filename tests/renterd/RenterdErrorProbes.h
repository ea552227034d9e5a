#pragma once

#include "platform/HttpSession.h"
#include "renterd/RenterdServiceError.h"
#include "tests/support/Failures.h"

#include <gtest/gtest.h>

#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

// Small probes the daemon-service tests share: what a call threw.
namespace tess::test {

// The service error inside `error`, none for null or for any other error.
inline std::optional<RenterdServiceError> serviceError(const std::exception_ptr& error)
{
    return errorOf<RenterdServiceError>(error);
}

// The raw code of the URL error inside `error`; none for null (a transfer wrongly reported as a
// success carries no error) or for any other error.
inline std::optional<int> urlCode(const std::exception_ptr& error)
{
    const auto urlError = errorOf<http::URLError>(error);
    return urlError ? std::optional<int>(urlError->rawCode()) : std::nullopt;
}

// The sentence of the service error `action` throws ("no refusal" when it throws none); with
// `expectedKind`, the error must also be of that kind.
inline std::string refusalOf(const std::function<void()>& action,
                             std::optional<RenterdServiceError::Kind> expectedKind = std::nullopt)
{
    try {
        action();
    } catch (const RenterdServiceError& error) {
        if (expectedKind) {
            EXPECT_EQ(error.kind(), *expectedKind);
        }
        return error.what();
    }
    return "no refusal";
}

} // namespace tess::test
