#pragma once

#include <exception>
#include <optional>
#include <string>

namespace tess {

// How callers of the daemon tell cancellation from failure and a passing fault from a lasting one.
// Every test is a pure function of the error and may be called from any thread.

// A cancelled task (also a network suspended by the internet policy), application termination in
// progress, or a cancelled data task.
bool isCancellationLikeError(const std::exception_ptr& error);

// The error's sentence for a person, none for a cancellation-like error. A sentence that is only
// blanks falls back to the error's default rendering (its type and case).
std::optional<std::string> errorDescriptionUnlessCancelled(const std::exception_ptr& error);

// The type and case of an error as the program prints it when it has no sentence of its own, for
// example "RenterdServiceError.invalidResponse" or "URLError(-1001)".
std::string defaultErrorRendering(const std::exception_ptr& error);

// The error's own sentence (what() of a standard exception), empty for none or for anything else.
std::string localizedDescription(const std::exception_ptr& error);

// A time-out or an unreachable, lost or offline connection.
bool isTransientURLError(const std::exception_ptr& error);

// Whether the text of a daemon's status 500 names a passing condition (a locked database, a worker
// shutting down, an account that needs a resync, expired host prices, ...). Case is ignored.
bool isTransientRenterdErrorText(const std::optional<std::string>& text);

// A transient URL error, upload accounts not ready yet, a 502/503/504, or a 500 whose text is a
// transient daemon phrase.
bool isTransientRenterdFailure(const std::exception_ptr& error);

// The daemon answered something that could not be read as its answer.
bool isInvalidRenterdResponseFailure(const std::exception_ptr& error);

// The daemon refused because the hosts' prices expired or are invalid.
bool isExpiredOrInvalidHostPriceError(const std::exception_ptr& error);

} // namespace tess
