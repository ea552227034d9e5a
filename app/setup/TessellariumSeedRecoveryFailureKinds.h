#pragma once

#include "core/TessellariumSeedRecoveryNoticeKind.h"

#include <exception>
#include <string>

namespace tess {

// How a background seed recovery reads its failures: which ones it waits out and retries, and what the
// person is told about the others. Pure functions of the error.

// Whether a failure text reads as a passing network failure (a lost or offline connection, a time-out, a
// server out of reach, a failed secure connection).
bool isTransientNetworkFailureText(const std::string& text);

// A condition that passes by itself: the daemon being prepared or not ready yet, the internet policy or
// another run holding the recovery back, an upload attempt that ran out of time, a checkpoint still
// confirming, a daemon answer that asks to try again (408, 409, 425, 429, 500 and above), an answer the
// daemon garbled, a daemon not found running, a program that is ending, upload accounts not ready yet,
// the account service out of reach, or a connection that failed or was lost.
bool isTransientSeedRecoveryFailure(const std::exception_ptr& error);

// waitingForCheckpoint when the newest checkpoint is still confirming, else waitingForZiz3Oreve.
TessellariumSeedRecoveryNoticeKind seedRecoveryCheckpointFailureKind(const std::exception_ptr& error);

// The recovery stopped before installing anything because the newest checkpoint did not validate yet
// while an older one did: the owner chooses between waiting and that older generation.
bool isNewerRecoveryCheckpointUnavailableFailure(const std::exception_ptr& error);

// What the person is told of a failure that does not pass by itself: noCheckpoint when no confirmed
// recovery checkpoint exists for the seed, else restoreFailed.
TessellariumSeedRecoveryNoticeKind finalSeedRecoveryFailureKind(const std::exception_ptr& error);

} // namespace tess
