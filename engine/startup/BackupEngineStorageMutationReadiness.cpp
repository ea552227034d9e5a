// The guard every mutating start-up step runs under, and the two small checks the start-up work shares.

#include "engine/startup/BackupEngineStorageMutationReadiness.h"

#include "core/runtime/Cancellation.h"
#include "core/runtime/Sleep.h"
#include "engine/publication/RenterdUploadErrorClassification.h"
#include "engine/startup/BackupEngineMessageClassification.h"
#include "engine/startup/BackupEngineStartupEnvironment.h"
#include "renterd/client/RenterdFailureClassification.h"

#include <chrono>

namespace tess {

// Nothing is reported to the caller: the task ends the same way whether the refresh was skipped,
// succeeded or failed.
QCoro::Task<void> BackupEngineStorageMutationReadiness::refreshLiveStateGuarded(std::stop_token token)
{
    if (token.stop_requested() || !needs_.startupEnvironment().mayRefreshLiveState() ||
        needs_.isOwnerFreezeActive())
        co_return;
    // A cancellation raised during the refresh is swallowed here too, so a caller that must stop
    // has to look at its token again afterwards.
    try {
        auto refresh = needs_.startupEnvironment().refreshLiveState(token);
        co_await std::move(refresh);
    } catch (...) {
        // Without the launch configuration or the password there is nothing to refresh with; the
        // next step reads the live state as it stands.
    }
}

bool BackupEngineStorageMutationReadiness::daemonShowsBackupBucketData() const
{
    return needs_.startupEnvironment().daemonFigures().showsBackupBucketData();
}

QCoro::Task<void>
BackupEngineStorageMutationReadiness::run(std::string label, std::string failureTitle,
                                          std::function<QCoro::Task<void>(std::stop_token)> operation,
                                          std::stop_token token)
{
    // A stop that came before the first try leaves no log line; one noticed later takes the
    // cancellation branch below and is logged.
    if (token.stop_requested())
        co_return;
    int retryCount = 0;
    for (;;) {
        // The exception is carried out of the handler because C++ does not allow co_await inside a
        // catch block, and the recovery below has to await.
        std::exception_ptr failure;
        try {
            // Catches a stop that came during the recovery or the pause of the previous round,
            // whose own exceptions are dropped, before the operation is started again.
            throwIfCancelled(token);
            // Each round calls the operation afresh, so it must tolerate being started again after
            // it failed part of the way through.
            auto step = operation(token);
            co_await std::move(step);
            co_return;
        } catch (...) {
            failure = std::current_exception();
        }
        const std::string description = localizedDescription(failure);
        // The order of the tests matters: an error that fits more than one of them takes the first
        // branch, so a cancellation is never retried or recorded as a failure.
        if (isCancellationError(failure)) {
            needs_.log(
                "Deferred " + label +
                " because the app lifecycle changed. No user data was changed; background maintenance will "
                "check again later.");
            co_return;
        }
        // This wait is recognised by the text of the error, not by its type, so rewording that
        // message can change the branch taken.
        if (isRecoveryConfirmationWaitMessage(description)) {
            needs_.log(
                "Deferred " + label +
                " until a background recovery checkpoint confirms. No customer operation was blocked and no "
                "user data was changed.");
            co_return;
        }
        if (isTransientRenterdError(failure)) {
            // Counts retries, not runs: the values 0 to 3 pass, so the operation runs at most five
            // times, and the fifth transient failure is logged as deferred.
            if (retryCount < 4) {
                try {
                    auto recover = needs_.startupEnvironment().recoverForBackupObjectRead(token);
                    co_await std::move(recover);
                } catch (...) {
                    // The next try decides.
                }
                try {
                    // The answer is dropped on purpose: ready or not, the pause and the next try
                    // follow.
                    auto ready = needs_.startupEnvironment().waitForRenterdChainReady(token);
                    (void)co_await std::move(ready);
                } catch (...) {
                }
                try {
                    auto pause = sleepFor(std::chrono::milliseconds(500), token);
                    co_await std::move(pause);
                } catch (...) {
                }
                ++retryCount;
                continue;
            }
            needs_.log("Deferred " + label + " while Ziz3 Oreve reconnects: " + description +
                       " No user data was changed; Tessellarium will check again before later storage work.");
            co_return;
        }
        // Reached at once by a failure that is not transient, even when earlier rounds were
        // retried.
        needs_.recordAutomaticFailure(failureTitle + ": " + description);
        co_return;
    }
}

} // namespace tess
