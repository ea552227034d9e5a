#pragma once

#include <exception>
#include <string>
#include <string_view>

namespace tess {

// Errors and stored failure sentences travel through the engine as text; these decide what such a
// text means. All are pure functions of their inputs.

// A daemon call that failed for a passing reason (a lost or refused connection, a time-out, a locked
// or closed database, an upload manager shutting down): worth a retry rather than a recorded failure.
bool isTransientRenterdError(const std::exception_ptr& error);

// A cleanup that only waits for a recovery checkpoint to be confirmed on chain.
bool isRecoveryConfirmationWaitMessage(std::string_view message);
// The same decision on a thrown error: stageFailed "Recovery cleanup safety" (the title exactly).
bool isRecoveryConfirmationPendingError(const std::exception_ptr& error);

// A stored failure that says a file changed while it was scanned or read.
bool isFileChangedDuringScanMessage(std::string_view message);

// A stored "not ready" failure whose cause has cleared: only while the engine runs, automatic
// transfers are allowed and the daemon is ready for uploads.
bool isResolvedReadinessBlockMessage(std::string_view message, bool isEnginePaused,
                                     bool allowsAutomaticTransfers, bool isDaemonReadyForUploads);

// A failure that is the internet usage policy's refusal of the work ("Internet usage failed. ..."):
// a wait for the person's policy or link, not a fault of the work itself.
bool isInternetUsageRefusalMessage(std::string_view message);

// Case-insensitive containment under full Unicode case folding.
bool containsIgnoringCase(std::string_view text, std::string_view phrase);
bool equalsIgnoringCase(std::string_view text, std::string_view other);
// The text lower-cased under Unicode rules (the root locale).
std::string lowercasedText(std::string_view text);
// The text without white space and line breaks at either end (Unicode white space).
std::string_view trimmedWhitespaceAndNewlines(std::string_view text);

} // namespace tess
