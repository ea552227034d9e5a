/*
 * Decides whether an error means "wait and try again", in three separate senses, and holds the
 * gate check that raises one such error itself. The three questions share one classification, so
 * their answers for an error come from the same rules. The refusal thrown by the gate check
 * carries the stage title that the classification looks for, which makes it both a blocker and a
 * deferral. The merge at the end is independent of this and keeps the latest failure of each kind.
 */
#include "warp/model/TessellariumWarpTryLaterErrors.h"

#include "core/BackupEngineError.h"
#include "core/runtime/Cancellation.h"
#include "engine/startup/BackupEngineMessageClassification.h"
#include "renterd/client/RenterdFailureClassification.h"

#include <string_view>

namespace tess {

namespace {

// Used both to throw the refusal and to recognise it, so the two can't drift apart.
constexpr std::string_view kBusyStage = "Tessellarium busy";

// The three answers of one error, in the order transient blocker, network pause, expected deferral.
struct TryLater {
    bool blocker = false;
    bool network = false;
    bool deferral = false;
};

TryLater classify(const std::exception_ptr& error)
{
    // Rethrowing a null exception_ptr is undefined, so it is answered first, with all three false.
    if (!error)
        return {};
    try {
        std::rethrow_exception(error);
    } catch (const CancellationError&) {
        return {true, false, true};
    } catch (const BackupEngineError& failure) {
        using K = BackupEngineError::Kind;
        // Each branch returns, so a BackupEngineError never reaches the general tests below.
        switch (failure.kind()) {
        case K::stageFailed:
            if (failure.stageTitle() == kBusyStage)
                return {true, false, true};
            if (equalsIgnoringCase(failure.stageTitle(), "Internet usage"))
                return {true, true, true};
            return {};
        case K::ziz3OrevePreparationPending:
        case K::backupAlreadyRunning:
        case K::restoreAlreadyRunning:
            return {true, false, true};
        // A blocker but not a deferral, while the two checkpoint cases below are the reverse.
        // Neither answer can be derived from the other.
        case K::renterdNotReady:
            return {true, false, false};
        case K::recoveryCheckpointRotationPending:
        case K::recoveryCheckpointConfirmationPending:
            return {false, false, true};
        default:
            return {};
        }
    } catch (...) {
    }
    // Unlike a CancellationError, these count as a blocker only. Testing them first keeps a
    // cancelled request from being reported as a network pause.
    if (isCancellationLikeError(error))
        return {true, false, false};
    const bool daemon = isTransientRenterdFailure(error);
    // A transient URL error that isn't a transient renterd failure gives only the network answer.
    return {daemon, isTransientURLError(error), daemon};
}

} // namespace

void ensureBackupUploadIsNotFinishing(const TessellariumWarpBackupActivity& a, const std::string& operation,
                                      bool toleratesFinishingUpload)
{
    const bool active = a.isRunningBackup || a.isRestoring || a.isFinalizingSnapshot ||
                        a.isPublishingPendingSnapshot || a.isEvaluatingPendingSnapshotPublication ||
                        a.gateActiveKind == TessellariumOperationKind::backup ||
                        a.gateActiveKind == TessellariumOperationKind::backupRestore;
    // Running work refuses in every case, and the tolerance flag applies only to an upload that is
    // finishing. With nothing active and the upload still finishing, a tolerant caller passes and
    // another is refused. A pending snapshot that isn't awaiting finalization refuses nobody by
    // itself.
    bool refused = active;
    if (a.isUploadStillFinishing)
        refused = active || !toleratesFinishingUpload;
    else if (a.pendingSnapshotExists)
        refused = active || (a.isAwaitingUploadFinalization && !toleratesFinishingUpload);
    if (refused)
        throw BackupEngineError::stageFailed(std::string(kBusyStage),
                                             "Backup is still finishing its Ziz3 Oreve upload. Finish that "
                                             "operation before starting " +
                                                 operation + ".");
}

bool isTransientWarpBlocker(const std::exception_ptr& error)
{
    return classify(error).blocker;
}

bool isInternetUsageOrTransientNetworkError(const std::exception_ptr& error)
{
    return classify(error).network;
}

bool isExpectedRemoteCleanupDeferral(const std::exception_ptr& error)
{
    return classify(error).deferral;
}

void mergeWarpForegroundFailuresByKind(
    const std::vector<TessellariumWarpForegroundFailureRecord>& records,
    std::map<TessellariumWarpForegroundFailureKind, TessellariumWarpForegroundFailureRecord>& byKind)
{
    for (const auto& record : records) {
        // The map may already hold records from earlier calls. Only a strictly later record
        // replaces the stored one, so times 5, 9, 7 leave 9, and on a tie the first stays.
        const auto [stored, inserted] = byKind.emplace(record.kind, record);
        if (!inserted && stored->second.recordedAt < record.recordedAt)
            stored->second = record;
    }
}

} // namespace tess
