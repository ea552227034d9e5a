#pragma once

#include <exception>
#include <optional>
#include <string>

namespace tess {

// How the engine sorts a failed daemon operation into the recovery it deserves. Every test is a pure
// function of the error; most look only at the error's sentence lower-cased, which for a daemon
// failure carries the daemon's own message. "host" and "timeout" count only as words (a plural "s"
// allowed), so a daemon address such as "localhost" or a word such as "ghost" never reads as a host
// failure.

// The daemon reports a failed slab, sector or object upload.
bool isRenterdUploadFailure(const std::exception_ptr& error);
// A passing daemon or connection fault; never a failed upload report, whatever else it names.
bool isRetryableRenterdError(const std::exception_ptr& error);
// Upload accounts that still need a sync (or the daemon's "not enough funds (5)").
bool isUploadAccountSyncError(const std::exception_ptr& error);
// Hosts refused the upload because their prices expired or are invalid.
bool isExpiredHostPriceError(const std::exception_ptr& error);
// A failed upload report whose cause is a host transport failure.
bool isStalledHostUploadError(const std::exception_ptr& error);
// An upload attempt that ran out of time, by type or by text.
bool isUploadTimeoutError(const std::exception_ptr& error);
// A cancelled task, application termination in progress, or a cancelled URL task.
bool isCancellationError(const std::exception_ptr& error);
// The internet usage policy's refusal (stage "Internet usage", case ignored).
bool isInternetUsageStageFailure(const std::exception_ptr& error);

// The sentence a user reads when a payload upload gives up: what went wrong with the file (named by
// the last component of the path, or "the current package"), then that the data remains local.
std::string payloadUploadFailureMessage(const std::optional<std::string>& sourcePath,
                                        const std::exception_ptr& error);

} // namespace tess
