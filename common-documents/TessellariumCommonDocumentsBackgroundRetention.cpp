/*
 * Turns requests for Common Documents retention into jobs on the maintenance coordinator and
 * carries a job through to its report. A request stores its root in deferredRetentionRootURL_ and
 * queues the job; the job may replace that root, then hands it to a run that probes the known
 * locations, consults the gate and calls applyRetention. The deferred root and the re-check phase
 * outlive a single job, and other main-thread work can change them during a co_await, so the retry
 * root and the phase are read again after waiting. Results reach the controller through the
 * ControllerNeeds callbacks; isFrozen must be set, since it is called without a check for an empty
 * function.
 */
#include "common-documents/TessellariumCommonDocumentsBackgroundRetention.h"

#include "core/BackupEngineError.h"
#include "core/TessellariumActivityLogStore.h"
#include "core/TessellariumMaintenanceCoordinator.h"
#include "core/TessellariumOperationGate.h"
#include "core/TessellariumSharedConstants.h"
#include "platform/EventLoop.h"
#include "platform/TimeSource.h"
#include "platform/base/AtomicFile.h"

#include <algorithm>

namespace tess {

namespace fs = std::filesystem;
using FileIO = TessellariumCommonDocumentsBackupFileIO;
using Mode = TessellariumCommonDocumentsBackupStorageMode;
using Phase = TessellariumCommonDocumentsPrivateRootRecheckState::Phase;
using LogKind = TessellariumActivityLogEntryKind;

namespace {

// The job holds the retention weakly: a job that outlives it does nothing.
QCoro::Task<void> retentionJob(std::weak_ptr<TessellariumCommonDocumentsBackgroundRetention> weak)
{
    // The shared pointer lives in the coroutine frame, so the object cannot go away while the job
    // is suspended.
    if (const auto retention = weak.lock())
        co_await retention->runRetentionJob();
}

// Test storage counts as private, so a job under the test hooks targets the current root just as
// one in the app container does.
bool isPrivateStorage(Mode mode)
{
    return mode == Mode::appUbiquityContainer || mode == Mode::mcpTestStorage;
}

double secondsOf(std::chrono::system_clock::duration duration)
{
    return std::chrono::duration<double>(duration).count();
}

} // namespace

TessellariumCommonDocumentsBackgroundRetention::TessellariumCommonDocumentsBackgroundRetention(
    ProgramNeeds program, ControllerNeeds controller)
    : program_(std::move(program)), controller_(std::move(controller))
{
}

void TessellariumCommonDocumentsBackgroundRetention::log(LogKind kind, const std::string& message) const
{
    if (controller_.log)
        controller_.log(kind, message);
    else
        TessellariumActivityLogStore::shared().append(std::string(kCommonDocumentsSourceName), kind, message);
}

bool TessellariumCommonDocumentsBackgroundRetention::isSuspended() const
{
    return program_.isSuspendedByTestHarness && program_.isSuspendedByTestHarness();
}

// weak_from_this gives an empty pointer unless a shared_ptr owns this object, and the queued job
// would then do nothing. The object must therefore be made with make_shared.
void TessellariumCommonDocumentsBackgroundRetention::schedule(double delaySeconds)
{
    if (!program_.coordinator)
        return;
    program_.coordinator->schedule(TessellariumMaintenanceJobKind::commonDocumentsRetention, delaySeconds,
                                   [weak = weak_from_this()](std::stop_token) { return retentionJob(weak); });
}

bool TessellariumCommonDocumentsBackgroundRetention::requestBackgroundRetention(const fs::path& root)
{
    if (!isSuspended() && program_.coordinator) {
        // The newest request wins: a root still waiting from an earlier request is replaced.
        deferredRetentionRootURL_ = root;
        schedule(kRequestDelaySeconds);
        return true;
    }
    // A refused request also forgets the waiting root and puts the re-check back to idle, so
    // nothing from before the suspension is taken up later.
    deferredRetentionRootURL_.reset();
    privateRootRecheckState_ = {};
    // Removing the pending job plans the coordinator's wait again.
    if (program_.coordinator)
        program_.coordinator->cancel(TessellariumMaintenanceJobKind::commonDocumentsRetention);
    return false;
}

void TessellariumCommonDocumentsBackgroundRetention::scheduleLaunchRetentionIfNeeded(const fs::path& root,
                                                                                     bool rootChanged)
{
    // The flag is cleared before the conditions below, so a new root gets its own launch request
    // even if the old root has had one.
    if (rootChanged)
        hasScheduledLaunchRetention_ = false;
    const auto known =
        controller_.knownStorageRoots ? controller_.knownStorageRoots(root) : std::vector<fs::path>{};
    const bool anyExists =
        std::any_of(known.begin(), known.end(), [](const fs::path& place) { return itemExists(place); });
    if (isMCPEnabledByEnvironment() || controller_.isFrozen() || !anyExists || hasScheduledLaunchRetention_)
        return;
    // Set before the work is posted, so a second refresh that comes before the posted call runs
    // does not post another. The posted call clears it again if a freeze has begun or the request
    // is refused, which lets a later refresh try once more.
    hasScheduledLaunchRetention_ = true;
    eventloop::postToMainThread([weak = weak_from_this(), root] {
        const auto self = weak.lock();
        if (!self)
            return;
        if (self->controller_.isFrozen() || !self->requestBackgroundRetention(root))
            self->hasScheduledLaunchRetention_ = false;
    });
}

void TessellariumCommonDocumentsBackgroundRetention::resetAfterLocalStateChange()
{
    hasScheduledLaunchRetention_ = false;
    privateRootRecheckState_ = {};
}

QCoro::Task<void> TessellariumCommonDocumentsBackgroundRetention::runRetentionJob()
{
    // Keeps the object alive across the waits below when the caller holds no shared pointer of its
    // own.
    const auto keepAlive = shared_from_this();
    std::optional<TessellariumCommonDocumentsResolvedStorageRoot> current;
    try {
        current = controller_.resolveStorageRoot();
    } catch (const std::exception&) {
        // No current root: the requested one, if any, is the target.
    }
    const bool exists = current && itemExists(current->root);
    const bool isPrivate = exists && isPrivateStorage(current->mode);
    // Private storage is always the current root; on the cloud drive fallback the requested root is.
    if (isPrivate)
        deferredRetentionRootURL_ = current->root;
    else if (exists && !deferredRetentionRootURL_)
        deferredRetentionRootURL_ = current->root;

    const auto now = tess::now();
    // The re-check runs idle, pending, completed, and then stays completed until a reset. For
    // example, a first job on the cloud drive fallback at 12:00:00 sets notBefore to 12:01:30; if
    // its run takes 20 seconds, the next job is scheduled 70 seconds ahead. That job finds the
    // time reached, marks the re-check completed and runs retention on whichever root applies by
    // then.
    switch (privateRootRecheckState_.phase) {
    case Phase::pending:
        // Reading notBefore without a check relies on the pending phase being entered with a time,
        // as the idle case does.
        if (isPrivate || now >= *privateRootRecheckState_.notBefore)
            privateRootRecheckState_ = {Phase::completed, std::nullopt};
        break;
    case Phase::idle:
        if (current && current->mode == Mode::userICloudDriveFallback && !isMCPEnabledByEnvironment())
            privateRootRecheckState_ = {Phase::pending, now + kPrivateRootRecheckDelay};
        break;
    case Phase::completed:
        break;
    }

    // The run takes its root by value, because a request made while it waits may overwrite the
    // member.
    if (deferredRetentionRootURL_)
        co_await runBackgroundRetention(*deferredRetentionRootURL_);

    // Read again: other work may have changed it while the run waited.
    if (privateRootRecheckState_.phase == Phase::pending)
        schedule(std::max(0.0, secondsOf(*privateRootRecheckState_.notBefore - tess::now())));
}

QCoro::Task<bool> TessellariumCommonDocumentsBackgroundRetention::anyKnownStorageRootHoldsItems(fs::path root)
{
    auto locations =
        controller_.knownStorageRoots ? controller_.knownStorageRoots(root) : std::vector<fs::path>{root};
    try {
        co_return co_await runCommonDocumentsFileWork([locations = std::move(locations)] {
            return FileIO::storageRootsHoldCommonDocumentsItems(locations);
        });
    } catch (const std::exception&) {
        // A location that cannot be looked at is left to the pass, which judges it safely.
        co_return true;
    }
}

QCoro::Task<void> TessellariumCommonDocumentsBackgroundRetention::runBackgroundRetention(fs::path root)
{
    if (isSuspended())
        co_return;
    const bool holdsItems = co_await anyKnownStorageRootHoldsItems(root);
    // A switch or freeze that came during the probe takes effect at once.
    if (isSuspended() || controller_.isFrozen() || !holdsItems || !program_.gate)
        co_return;
    auto& gate = *program_.gate;
    // Zero when no foreground operation has finished yet. If the last one finished 12 seconds ago,
    // 30 - 12 leaves 18 seconds, and the job comes back after 18 seconds. With 0.4 seconds left
    // the delay is raised to 1 second, and with a busy gate it is the full 30.
    std::chrono::system_clock::duration remainingQuiet{0};
    if (const auto finished = gate.lastForegroundOperationFinishedAt())
        remainingQuiet = std::max<std::chrono::system_clock::duration>(
            std::chrono::system_clock::duration{0}, kQuietTime - (tess::now() - *finished));
    const bool gateIsIdle = gate.state().activeKind == TessellariumOperationKind::idle;
    if (!gateIsIdle || remainingQuiet > std::chrono::system_clock::duration{0}) {
        // Waiting is a later job, never a sleep.
        if (!isSuspended())
            schedule(!gateIsIdle ? kQuietTime.count() : std::max(1.0, secondsOf(remainingQuiet)));
        co_return;
    }
    // Asked at the moment of the retry, so a root requested while this run waited is kept instead
    // of being overwritten by the root of this run.
    const auto retryRoot = [&] { return deferredRetentionRootURL_.value_or(root); };
    TessellariumOperationKind kind = TessellariumOperationKind::idle;
    try {
        kind = co_await gate.beginOperation(TessellariumOperationKind::commonDocumentsMaintenance,
                                            kGateDetail, std::string(kGateCustomerDetail), true, true);
    } catch (const std::exception&) {
        log(LogKind::action, "Deferred Common Documents retention will retry after other work finishes.");
        (void)requestBackgroundRetention(retryRoot());
        // The gate was not obtained, so there is nothing to finish on this exit.
        co_return;
    }
    // The failure is stored rather than handled inside the catch, so both outcomes reach the
    // single gate.finish at the end.
    std::exception_ptr failure;
    TessellariumCommonDocumentsRetentionReport report;
    try {
        report = co_await applyRetention(root);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) {
        // Passing no failure removes the one an earlier run may have recorded.
        if (controller_.settleRetentionFailure)
            controller_.settleRetentionFailure(std::nullopt);
        log(LogKind::action, "ZIRE background retention removed " +
                                 std::to_string(report.prunedSnapshotCount) + " old snapshot(s) and " +
                                 std::to_string(report.prunedPayloadCount) + " unshared payload(s).");
    } else {
        const std::string description = commonDocumentsFailureSentence(failure);
        if (controller_.settleRetentionFailure)
            controller_.settleRetentionFailure(description);
        log(LogKind::error, "Background retention preserved all data and will retry later: " + description);
        (void)requestBackgroundRetention(retryRoot());
    }
    gate.finish(kind);
}

QCoro::Task<TessellariumCommonDocumentsRetentionReport>
TessellariumCommonDocumentsBackgroundRetention::applyRetention(fs::path root)
{
    // Thrown before the policy is read or any file work starts; this order is what keeps every
    // snapshot while the choice cannot be read.
    if (program_.isRetentionPolicyUnreadable && program_.isRetentionPolicyUnreadable())
        throw BackupEngineError::stageFailed(
            "Retention safety",
            "The saved retention choice is unreadable. Tessellarium preserved every snapshot and "
            "will not run retention until a retention mode is selected again.");
    const auto policy =
        controller_.retentionPolicy ? controller_.retentionPolicy() : BackupEngineRetentionPolicy{};
    auto locations =
        controller_.knownStorageRoots ? controller_.knownStorageRoots(root) : std::vector<fs::path>{root};
    const auto now = tess::now();
    // The seed is read here, on the main thread, once for the whole pass.
    const auto seed = controller_.seedPhrase ? controller_.seedPhrase() : std::nullopt;
    auto result =
        co_await runCommonDocumentsFileWork([root, locations = std::move(locations), policy, now, seed] {
            // The worker gets a function that returns the copied seed, so it never calls the
            // controller's seed callback off the main thread.
            return FileIO::applyRetention(root, locations, policy, now, [seed] { return seed; });
        });
    // Only the summaries are moved out of the result; its cleanup report and retention report are
    // still read below.
    if (controller_.publishRetainedRestorePoints)
        controller_.publishRetainedRestorePoints(root, std::move(result.snapshotSummaries));
    if (result.protectionCleanupReport.removedRootCount > 0 ||
        result.protectionCleanupReport.removedItemCount > 0)
        log(LogKind::action,
            "ZIRE Removed app-owned Common Documents storage that had no Restore reference.");
    co_return result.report;
}

} // namespace tess
