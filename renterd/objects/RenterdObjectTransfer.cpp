/*
 * Counts and publishes the upload state that outlives a single request: uploads in finalization,
 * nested durable sessions and daemon recoveries started. The constructor wraps the recovery
 * callbacks so that each call through them raises one counter, and the later methods go through
 * those wrapped callbacks. Begin and end calls move the counts up and down, while the reset
 * methods zero them outright, so an end may arrive after its count is already gone.
 */
#include "renterd/objects/RenterdObjectTransfer.h"

#include <algorithm>

namespace tess {

RenterdObjectTransfer::RenterdObjectTransfer(Needs needs) : needs_(std::move(needs))
{
    // Every recovery the transfer starts is counted where it starts, whichever step asks for it.
    for (auto* recovery : {&needs_.restartForDurableUploadRecovery, &needs_.recoverForBackupObjectRead}) {
        // An unset callback stays unset; wrapping it would make it look callable.
        if (!*recovery)
            continue;
        *recovery = [this, inner = std::move(*recovery)](std::stop_token token) {
            // Raised before the recovery runs, so one that fails still counts, and a wait
            // comparing the count sees that the daemon may have changed.
            ++daemonRecoveriesStarted_;
            return inner(token);
        };
    }
    if (auto& recover = needs_.recoverForDurableBackupPublication) {
        recover = [this, inner = std::move(recover)](
                      RenterdLaunchConfiguration configuration, std::string apiPassword,
                      RenterdServiceCollaborators::Deadline deadline, std::stop_token token) {
            ++daemonRecoveriesStarted_;
            return inner(std::move(configuration), std::move(apiPassword), deadline, token);
        };
    }
}

void RenterdObjectTransfer::beginTrackedUploadFinalization(
    const std::shared_ptr<UploadFinalizationPhaseState>& phase, RenterdLaunchConfiguration configuration,
    std::uint64_t logSize)
{
    if (!phase || phase->didBegin)
        return;
    phase->didBegin = true;
    activeUploadFinalizationCount_ += 1;
    publishUploadFinalizationState();
    // A long upload is when the account's status report falls due most often; the heartbeat starts it
    // only when it is due and may run.
    needs_.scheduleAccountStatusHeartbeatIfDue();
    // The task gets its own copy of the callback and so does not reach through this object while
    // it runs.
    auto recovery = needs_.uploadFinalizationStallRecovery;
    phase->recoveryTask = TaskHandle<void>::start(
        [recovery, configuration = std::move(configuration), logSize](std::stop_token token) -> QCoro::Task<void> {
            try {
                co_await recovery(configuration, logSize, token);
            } catch (...) {
            }
        });
}

void RenterdObjectTransfer::endTrackedUploadFinalization(UploadFinalizationPhaseState& phase)
{
    phase.recoveryTask.cancel();
    if (!phase.didBegin)
        return;
    // A reset may have zeroed the count while this upload was open: 0 - 1 would give -1, and the
    // clamp keeps it at 0.
    activeUploadFinalizationCount_ = std::max<std::int64_t>(0, activeUploadFinalizationCount_ - 1);
    publishUploadFinalizationState();
}

void RenterdObjectTransfer::publishUploadFinalizationState()
{
    needs_.publishUploadFinalizationState();
}

void RenterdObjectTransfer::beginDurableBackupUploadSession()
{
    durableBackupUploadSessionDepth_ += 1;
    isDurableBackupUploadSessionActive_ = true;
    needs_.updateLiveState([](RenterdLiveState& state) { state.isUsingDurableBackupUploadMode = true; });
}

void RenterdObjectTransfer::resetForStoppedDaemon()
{
    // Every nested level goes at once: a depth of 3 becomes 0, not 2.
    durableBackupUploadSessionDepth_ = 0;
    isDurableBackupUploadSessionActive_ = false;
    confirmedUploadState_.forget();
    temporaryWarpUploadPackingOverride_.reset();
    needs_.updateLiveState([](RenterdLiveState& state) { state.isUsingDurableBackupUploadMode = false; });
    clearUploadFinalization();
}

void RenterdObjectTransfer::clearUploadFinalization()
{
    // The phases themselves keep didBegin, so their later ends still run and rely on the clamp
    // there.
    activeUploadFinalizationCount_ = 0;
    needs_.updateLiveState([](RenterdLiveState& state) { state.isAwaitingUploadFinalization = false; });
}

void RenterdObjectTransfer::forgetCountersOfReplacedState()
{
    durableNetworkCommitWaitDepth_ = 0;
    durableBackupUploadSessionDepth_ = 0;
    isDurableBackupUploadSessionActive_ = false;
    needs_.updateLiveState([](RenterdLiveState& state) { state.isUsingDurableBackupUploadMode = false; });
    clearUploadFinalization();
}

QCoro::Task<void> RenterdObjectTransfer::restartForDurableUploadRecovery(std::stop_token token)
{
    // The local copy keeps the callable alive in this coroutine's frame across the suspension.
    auto restart = needs_.restartForDurableUploadRecovery;
    co_await restart(token);
}

QCoro::Task<void> RenterdObjectTransfer::recoverForBackupObjectRead(std::stop_token token)
{
    auto recover = needs_.recoverForBackupObjectRead;
    try {
        // A cancellation is swallowed here too, so a caller learns of a stop only from its token
        // or its next request.
        co_await recover(token);
    } catch (...) {
        // The read recovery never fails its caller; the next attempt tells whether it helped.
    }
}

} // namespace tess
