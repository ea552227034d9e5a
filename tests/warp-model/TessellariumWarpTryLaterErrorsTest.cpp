/*
 * Checks which errors mean "try again later" and when backup work holds up warp work. A table puts
 * the same exception_ptr through three classifiers, for retry, network pause and deferred remote
 * cleanup, because their answers differ. ensureBackupUploadIsNotFinishing is then tried on each
 * activity twice, once strictly and once tolerating an upload that still finishes. The last test
 * merges failure records into a map that holds one record per kind.
 */
#include "warp/model/TessellariumWarpTryLaterErrors.h"

#include "core/BackupEngineError.h"
#include "core/runtime/Cancellation.h"
#include "platform/HttpSession.h"
#include "renterd/RenterdServiceError.h"
#include "tests/support/Failures.h"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

namespace tess {
namespace {

using EngineKind = BackupEngineError::Kind;

// E is deduced from the argument and taken by value, so the exception_ptr keeps the concrete type.
// Going through a base type would slice the error, and the classifiers could no longer tell the
// types apart.
template <class E> std::exception_ptr error(E e)
{
    return std::make_exception_ptr(std::move(e));
}

// The text is the same for every title, so a differing answer can come only from the title.
std::exception_ptr stage(const std::string& title)
{
    return error(BackupEngineError::stageFailed(title, "Something waited."));
}

TEST(WarpTryLaterErrors, ClassifiesEachErrorForRetryNetworkPauseAndCleanupDeferral)
{
    struct Case {
        const char* what;
        std::exception_ptr error;
        // In these rows a network error is also a blocker and a deferral, but not the other way
        // round: a 503 is a blocker and a deferral without counting as a network error.
        bool blocker, network, deferral;
    };
    // "Tessellarium busy" is matched in its exact letter case, while "Internet usage" matches in
    // capitals too. A cancelled task defers cleanup, but a cancelled URL request only blocks. A
    // pending checkpoint rotation or confirmation is the reverse: it defers cleanup and is no
    // transient blocker.
    const std::vector<Case> cases = {
        {"task cancelled", error(CancellationError()), true, false, true},
        {"termination",
         error(RenterdServiceError::plain(RenterdServiceError::Kind::applicationTerminationInProgress)), true,
         false, false},
        {"data task cancelled", error(http::URLError(http::URLErrorCode::cancelled)), true, false, false},
        {"busy", stage("Tessellarium busy"), true, false, true},
        {"busy in lower case", stage("tessellarium busy"), false, false, false},
        {"internet usage", stage("Internet usage"), true, true, true},
        {"internet usage in capitals", stage("INTERNET USAGE"), true, true, true},
        {"another stage", stage("Zira manifest"), false, false, false},
        {"preparation pending",
         error(BackupEngineError::withText(EngineKind::ziz3OrevePreparationPending, "Checking.")), true,
         false, true},
        {"daemon not ready", error(BackupEngineError::withText(EngineKind::renterdNotReady, "Starting.")),
         true, false, false},
        {"backup running", error(BackupEngineError::plain(EngineKind::backupAlreadyRunning)), true, false,
         true},
        {"restore running", error(BackupEngineError::plain(EngineKind::restoreAlreadyRunning)), true, false,
         true},
        {"rotation pending", error(BackupEngineError::recoveryCheckpointRotationPending(3)), false, false,
         true},
        {"confirmation pending",
         error(BackupEngineError::plain(EngineKind::recoveryCheckpointConfirmationPending)), false, false,
         true},
        {"another engine error", error(BackupEngineError::plain(EngineKind::noSourceFolders)), false, false,
         false},
        {"timed out", error(http::URLError(http::URLErrorCode::timedOut)), true, true, true},
        {"503", error(RenterdServiceError::httpStatus(503, "busy")), true, false, true},
        {"404", error(RenterdServiceError::httpStatus(404, "not found")), false, false, false},
        {"plain error", error(std::runtime_error("disk full")), false, false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(isTransientWarpBlocker(c.error), c.blocker) << c.what;
        EXPECT_EQ(isInternetUsageOrTransientNetworkError(c.error), c.network) << c.what;
        EXPECT_EQ(isExpectedRemoteCleanupDeferral(c.error), c.deferral) << c.what;
    }
}

TEST(WarpTryLaterErrors, TheBusyGateRefusesWhileBackupIsActiveOrItsUploadStillFinishes)
{
    using Kind = TessellariumOperationKind;
    struct Case {
        const char* what;
        TessellariumWarpBackupActivity activity;
        bool refusesWarping;
        bool refusesDeleting;
    };
    TessellariumWarpBackupActivity pendingOnly;
    // Both flags are needed: a pending snapshot alone, as in the next activity, does not refuse
    // warping.
    pendingOnly.pendingSnapshotExists = true;
    pendingOnly.isAwaitingUploadFinalization = true;
    TessellariumWarpBackupActivity pendingWithoutFinalization;
    pendingWithoutFinalization.pendingSnapshotExists = true;
    TessellariumWarpBackupActivity finishing;
    finishing.isUploadStillFinishing = true;
    TessellariumWarpBackupActivity restoreGate;
    // A backup or backup restore at the gate, or a restore in the engine, refuses both operations.
    // The tolerance covers the end of an upload, not active work.
    restoreGate.gateActiveKind = Kind::backupRestore;
    TessellariumWarpBackupActivity backupGate;
    backupGate.gateActiveKind = Kind::backup;
    TessellariumWarpBackupActivity engineRestoring;
    engineRestoring.isRestoring = true;
    TessellariumWarpBackupActivity otherGate;
    // A warp restore occupies the gate too, but it is not backup work, so this check lets it
    // through.
    otherGate.gateActiveKind = Kind::warpRestore;
    const std::vector<Case> cases = {
        {"nothing", {}, false, false},
        {"pending snapshot awaiting finalization", pendingOnly, true, false},
        {"pending snapshot alone", pendingWithoutFinalization, false, false},
        {"upload still finishing", finishing, true, false},
        {"gate runs a backup restore", restoreGate, true, true},
        {"gate runs a backup", backupGate, true, true},
        {"engine restores", engineRestoring, true, true},
        {"gate runs another kind", otherGate, false, false},
    };
    const auto refusal = [](const TessellariumWarpBackupActivity& activity, const std::string& operation,
                            bool tolerates) {
        // The expectations below rely on this giving "no failure" when nothing is thrown.
        return test::failureTextOf<BackupEngineError>(
            [&] { ensureBackupUploadIsNotFinishing(activity, operation, tolerates); });
    };
    for (const auto& c : cases) {
        // The operation's text goes into the sentence word for word, so it has to read well after
        // "starting" and bring no full stop of its own.
        EXPECT_EQ(refusal(c.activity, "warping folder", false),
                  c.refusesWarping
                      ? "Tessellarium busy failed. Backup is still finishing its Ziz3 Oreve upload. "
                        "Finish that operation before starting warping folder."
                      : "no failure")
            << c.what;
        // With tolerance on, the two cases of an upload still being finished pass here although
        // they refuse warping above.
        EXPECT_EQ(refusal(c.activity, "deleting warped files", true),
                  c.refusesDeleting
                      ? "Tessellarium busy failed. Backup is still finishing its Ziz3 Oreve upload. "
                        "Finish that operation before starting deleting warped files."
                      : "no failure")
            << c.what;
    }
}

TEST(WarpTryLaterErrors, MergingKeepsTheLaterRecordOfEachKindAndTheFirstOnEqualTimes)
{
    using FailureKind = TessellariumWarpForegroundFailureKind;
    // A fixed time, not the clock, keeps equal times exactly equal.
    const auto t = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));
    // The upload records run t, t+5, t+1: the second replaces the first, and the third is dropped
    // because it is earlier than the one kept. The restore pair has equal times, so only a
    // strictly later record may replace another.
    const std::vector<TessellariumWarpForegroundFailureRecord> records = {
        {1, FailureKind::restore, "first", t},
        {1, FailureKind::restore, "same time", t},
        {1, FailureKind::upload, "old upload", t},
        {1, FailureKind::upload, "new upload", t + std::chrono::seconds(5)},
        {1, FailureKind::upload, "older again", t + std::chrono::seconds(1)},
    };
    std::map<FailureKind, TessellariumWarpForegroundFailureRecord> byKind;
    mergeWarpForegroundFailuresByKind(records, byKind);
    ASSERT_EQ(byKind.size(), 2u);
    EXPECT_EQ(byKind.at(FailureKind::restore).description, "first");
    EXPECT_EQ(byKind.at(FailureKind::upload).description, "new upload");
}

} // namespace
} // namespace tess
