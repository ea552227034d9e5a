/*
 * Brings a lost daemon back for four backup purposes over one shared path: the purpose picks the
 * wording, then adoptOrRestartDaemon tries adoption, clears an outdated handle, asks for a start
 * and polls the API. Restore, object-read and payload-upload recoveries enter through
 * recoverForRetry, which adds the policy gates, a live state refresh and the recording of
 * failures. Durable publication calls the core directly, so its errors reach its caller. The path
 * shares the process handle, the lifecycle flags and the state replacement generation with the
 * rest of the supervisor and looks at them again after awaits, since other work can change them
 * meanwhile.
 */
#include "renterd/supervisor/RenterdSupervisor.h"

#include "core/runtime/Cancellation.h"
#include "core/runtime/Sleep.h"
#include "platform/TimeSource.h"
#include "platform/process/ChildProcess.h"
#include "renterd/RenterdServiceCollaborators.h"
#include "renterd/RenterdServiceError.h"
#include "renterd/client/RenterdFailureClassification.h"
#include "renterd/livestate/RenterdLiveState.h"
#include "renterd/livestate/RenterdLiveStateRefresher.h"
#include "renterd/objects/RenterdObjectTransfer.h"
#include "renterd/supervisor/RenterdProcessTable.h"

#include <algorithm>

// Long backup operations bring a lost or stuck daemon back before they retry their own step: adopt what
// still answers, forget a handle that no longer runs, start again and wait a bounded time.
namespace tess {

namespace {

using namespace std::chrono_literals;

// The wording of one purpose. The constants below fill it by position, so a reordered field here
// would silently swap sentences there. The members point to string literals, which live as long as
// the program.
struct RecoveryRestartTexts {
    // Has no closing full stop: the process identifier and the rest of the sentence are appended
    // when a recovery begins.
    const char* staleHandlePrefix;
    // Logged when the process table still lists the process but its own handle says that it has
    // ended.
    const char* stoppedHandle;
    // Logged when neither a managed process nor another matching daemon was found.
    const char* lostReachability;
    // Becomes the current operation text of the live state at a reset; it is shown, not logged.
    const char* operation;
    // The text of the error thrown when the wait for the API runs out.
    const char* timeout;
};

constexpr RecoveryRestartTexts kBackupRestoreRecoveryTexts{
    "Backup restore recovery detected a stale managed renterd handle",
    "Backup restore recovery detected a stopped managed renterd handle. Resetting launch state before "
    "restarting renterd.",
    "Backup restore recovery is restarting renterd after losing API reachability.",
    "Recovering renterd for backup restore.",
    "renterd did not become responsive again during backup restore recovery.",
};

constexpr RecoveryRestartTexts kDurablePublicationRecoveryTexts{
    "Backup upload recovery detected a stale managed renterd handle",
    "Backup upload recovery detected a stopped managed renterd handle. Resetting launch state before "
    "restarting renterd.",
    "Backup upload recovery is restarting renterd after losing API reachability.",
    "Recovering renterd for durable backup publication.",
    "renterd did not become responsive again during backup upload recovery.",
};

constexpr RecoveryRestartTexts kBackupObjectReadRecoveryTexts{
    "Backup object-read recovery detected a stale managed renterd handle",
    "Backup object-read recovery detected a stopped managed renterd handle. Resetting launch state before "
    "restarting renterd.",
    "Backup object-read recovery is restarting renterd after losing API reachability.",
    "Recovering renterd for backup object reads.",
    "renterd did not become responsive again during backup object-read recovery.",
};

constexpr RecoveryRestartTexts kBackupPayloadUploadRecoveryTexts{
    "Backup payload upload recovery detected a stale managed renterd handle",
    "Backup payload upload recovery detected a stopped managed renterd handle. Resetting launch state before "
    "restarting renterd.",
    "Backup payload upload recovery is restarting renterd after losing API reachability.",
    "Recovering renterd for backup payload upload.",
    "renterd did not become responsive again during backup payload upload recovery.",
};

constexpr auto kRecoveryAPIWaitSeconds = 30.0;
// Kept above zero because waitForAPIResponse loops only while its deadline lies ahead: with zero
// it would end without a single read.
constexpr auto kRecoveryAPILeastWaitSeconds = 0.25;
constexpr auto kMaintenanceWaitLimit = 600s;
constexpr auto kMaintenancePollInterval = 250ms;

} // namespace

// Turns a purpose into its texts and runs the shared path with the live state refresh switched on.
// What that path throws passes through to the caller.
QCoro::Task<void>
RenterdSupervisor::runRecoveryRestartCore(RenterdLaunchConfiguration configuration, std::string apiPassword,
                                          RecoveryRestartPurpose purpose, std::stop_token token,
                                          std::optional<std::chrono::system_clock::time_point> deadline)
{
    // The last arm takes whatever the first three do not name, so a further purpose needs an arm
    // of its own or it would speak of payload uploads.
    const auto& texts = purpose == RecoveryRestartPurpose::backupRestore        ? kBackupRestoreRecoveryTexts
                        : purpose == RecoveryRestartPurpose::durablePublication ? kDurablePublicationRecoveryTexts
                        : purpose == RecoveryRestartPurpose::backupObjectRead   ? kBackupObjectReadRecoveryTexts
                                                                                : kBackupPayloadUploadRecoveryTexts;
    // Composed from the handle held when the recovery begins.
    std::string staleHandleSentence = texts.staleHandlePrefix;
    // With a handle for process 4242 the sentence goes on with " 4242". Without a handle durable
    // publication shows 0, and the other purposes show no number.
    if (renterdProcess_)
        staleHandleSentence += " " + std::to_string(renterdProcess_->processIdentifier());
    else if (purpose == RecoveryRestartPurpose::durablePublication)
        staleHandleSentence += " 0";
    staleHandleSentence += ". Resetting launch state before restarting renterd.";

    // Named, never a temporary in the call: GCC 12 destroys a braced temporary argument of a coroutine
    // call twice, which freed the texts' strings twice in the optimised program.
    AdoptOrRestartTexts restartTexts{std::move(staleHandleSentence), texts.stoppedHandle,
                                     texts.lostReachability, texts.operation, texts.timeout};
    co_await adoptOrRestartDaemon(std::move(configuration), std::move(apiPassword), std::move(restartTexts),
                                  true, token, deadline);
}

// Returns once a daemon of this build has answered, either by adoption or after the start. It ends
// with CancellationError when the service is gone, the token is stopped, a lifecycle transition is
// active or the state was replaced; errors of the process table and of the API wait pass through.
QCoro::Task<void>
RenterdSupervisor::adoptOrRestartDaemon(RenterdLaunchConfiguration configuration, std::string apiPassword,
                                        AdoptOrRestartTexts texts, bool refreshesLiveState, std::stop_token token,
                                        std::optional<std::chrono::system_clock::time_point> deadline)
{
    // A copy in the coroutine's own frame, so it can still be asked after the supervisor was
    // destroyed during an await.
    const auto weak = needs_.serviceLifetime;
    // Run after an await before members are touched again. The lifetime is asked first, because
    // the service may have gone while this coroutine was suspended.
    const auto ensureStillWanted = [&] {
        if (weak.expired())
            throw CancellationError();
        throwIfCancelled(token);
    };
    throwIfLifecycleTransitionActive();
    // Remembered because the flag alone cannot show a replacement that began and ended during an
    // await; ensureSameState compares both the flag and this number.
    const auto generation = renterdStateReplacementGeneration_;
    if (isRenterdStateReplacementActive_)
        throw CancellationError();
    const auto ensureSameState = [&] {
        if (isRenterdStateReplacementActive_ || renterdStateReplacementGeneration_ != generation)
            throw CancellationError();
    };

    // Tried first, so a daemon that merely needed longer is kept. A deadline bounds both the
    // polling in there and the wait for its live state refresh.
    const bool adopted = co_await adoptExistingDaemon(refreshesLiveState, token, deadline);
    ensureStillWanted();
    if (adopted)
        co_return;
    // Adoption may have suspended for seconds, so a start, a stop or a replacement can have begun
    // since the first look.
    throwIfLifecycleTransitionActive();
    ensureSameState();

    bool managedRunning = false;
    // The copied shared pointer keeps the process object alive over the await, even if the member
    // is cleared meanwhile.
    if (const auto handle = renterdProcess_) {
        // An unreadable process table throws here and ends the recovery before the handle is
        // touched.
        const bool listed =
            co_await tess::isMatchingDaemonProcessAlive(configuration, handle->processIdentifier(), token);
        ensureStillWanted();
        if (listed) {
            // Listed, yet ended according to the handle: the handle is forgotten and nothing is
            // signalled. If both agree that it runs, the handle stays.
            if (!handle->isRunning()) {
                needs_.logAction(texts.stoppedHandle);
                resetLaunchState(texts.operation);
            }
        } else {
            throwIfLifecycleTransitionActive();
            needs_.logAction(texts.staleHandle);
            resetLaunchState(texts.operation);
        }
        // A forgotten handle leaves no managed process.
        managedRunning = renterdProcess_ && renterdProcess_->isRunning();
    }
    // The member version answers false for an unreadable table. That leads at most to a reset of
    // the launch state, because the startup task reads the table strictly before it launches.
    const bool anyMatching = co_await isAnyMatchingDaemonRunning(configuration, token);
    ensureStillWanted();
    throwIfLifecycleTransitionActive();
    // Skipped while something still runs. A managed process that runs keeps its handle, which
    // makes the start below refuse, so all that is left for it is the wait for its API.
    if (!managedRunning && !anyMatching) {
        needs_.logAction(texts.lostReachability);
        resetLaunchState(texts.operation);
    }
    // No await lies between these checks and the start, so they still hold when it is asked. Its
    // answer is dropped: after a refusal a daemon that already runs can still satisfy the wait.
    throwIfLifecycleTransitionActive();
    ensureSameState();
    (void)startRenterdIfAllowed(true, false, false);
    ensureSameState();
    // Within the caller's deadline, with at least one look at the API.
    auto waitSeconds = kRecoveryAPIWaitSeconds;
    // A deadline 12 s away gives a wait of 12 s, one 90 s away is cut to 30 s, and one already
    // past is raised to 0.25 s.
    if (deadline)
        waitSeconds = std::clamp(std::chrono::duration<double>(*deadline - now()).count(),
                                 kRecoveryAPILeastWaitSeconds, kRecoveryAPIWaitSeconds);
    // No launched process is named, so an answer from whichever matching daemon holds the address
    // ends the wait. As a generic wait it is refused under the owner freeze.
    co_await waitForAPIResponse(configuration, apiPassword, texts.timeout, true, waitSeconds, token);
}

QCoro::Task<void> RenterdSupervisor::recoverForBackupRestore(std::stop_token token)
{
    co_await recoverForRetry(RecoveryRestartPurpose::backupRestore, token);
}

QCoro::Task<void> RenterdSupervisor::recoverForBackupObjectRead(std::stop_token token)
{
    co_await recoverForRetry(RecoveryRestartPurpose::backupObjectRead, token);
}

QCoro::Task<void> RenterdSupervisor::recoverForBackupPayloadUpload(std::stop_token token)
{
    co_await recoverForRetry(RecoveryRestartPurpose::backupPayloadUpload, token);
}

// A failed recovery does not throw to the caller: it is recorded as the last error, unless
// errorDescriptionUnlessCancelled gives no text for it. A plain return therefore does not prove
// that the daemon is back.
QCoro::Task<void> RenterdSupervisor::recoverForRetry(RecoveryRestartPurpose purpose, std::stop_token token)
{
    // An upload retry is not a read of what a Fresh Installation preserves: only the suspension stops it.
    const bool isPayloadUpload = purpose == RecoveryRestartPurpose::backupPayloadUpload;
    if (needs_.isNetworkSuspendedByInternetPolicy.get() || (!isPayloadUpload && needs_.isOwnerFreezeActive()))
        co_return;
    const auto weak = needs_.serviceLifetime;
    std::exception_ptr failure;
    try {
        // Only the two read purposes wait here. An upload goes straight on, and maintenance that
        // is still active then makes throwIfLifecycleTransitionActive cancel its recovery.
        if (!isPayloadUpload && isLocalDatabaseMaintenanceActive_) {
            co_await waitForLocalDatabaseMaintenanceToFinish(token);
            if (weak.expired())
                co_return;
        }
        // Read after the maintenance wait, so the recovery works with the settings of that moment.
        const auto configuration = currentLaunchConfiguration();
        const auto password = localAPIPassword(configuration);
        if (purpose == RecoveryRestartPurpose::backupObjectRead &&
            needs_.objectTransfer().isDurableBackupUploadSessionActive()) {
            // A durable upload session owns the daemon: its own recovery keeps the session's work in mind.
            auto recover = needs_.collaborators.recoverForDurableBackupPublication;
            // The callable was copied into a local first, so it stays alive in this frame until
            // the call has ended.
            co_await recover(configuration, password, std::nullopt, token);
        } else {
            co_await runRecoveryRestartCore(configuration, password, purpose, token);
        }
        if (weak.expired())
            co_return;
        // Still inside the try block: a refresh that throws is reported like a recovery that
        // failed.
        co_await needs_.liveStateRefresher.refreshLiveState(configuration, password, token);
        co_return;
    } catch (...) {
        failure = std::current_exception();
    }
    // Under the internet policy the daemon is expected to be out of reach, so its failure is not
    // shown as an error.
    if (weak.expired() || needs_.isNetworkSuspendedByInternetPolicy.get())
        co_return;
    // Three purposes come through here; durable publication does not, so the last arm can stand
    // for the payload upload.
    const char* prefix =
        purpose == RecoveryRestartPurpose::backupRestore
            ? "Failed to recover renterd reachability for one backup restore retry: "
        : purpose == RecoveryRestartPurpose::backupObjectRead
            ? "Failed to recover renterd reachability for one backup object-read retry: "
            : "Failed to recover renterd reachability for one backup payload upload retry: ";
    if (const auto description = errorDescriptionUnlessCancelled(failure))
        needs_.recordLastError(prefix + *description);
}

// Polls the flag until it clears. The owner freeze is looked at on entry only and makes this
// return at once, although maintenance may still be active then.
QCoro::Task<void> RenterdSupervisor::waitForLocalDatabaseMaintenanceToFinish(std::stop_token token)
{
    if (!isLocalDatabaseMaintenanceActive_ || needs_.isOwnerFreezeActive())
        co_return;
    const auto weak = needs_.serviceLifetime;
    const auto deadline = now() + kMaintenanceWaitLimit;
    // The flag is tested before the deadline in each round, so maintenance that ended during the
    // last sleep counts as finished and not as timed out.
    while (isLocalDatabaseMaintenanceActive_) {
        throwIfCancelled(token);
        if (now() >= deadline)
            throw RenterdServiceError::withText(RenterdServiceError::Kind::databaseMaintenanceFailed,
                                                "Timed out waiting for Ziz3 Oreve database maintenance to finish.");
        co_await sleepFor(kMaintenancePollInterval, token);
        // The loop condition reads a member, so the lifetime has to be asked before the next
        // round.
        if (weak.expired())
            throw CancellationError();
    }
}

// The caller's deadline bounds both the adoption and the API wait. Errors are not recorded here
// but reach the caller, which decides what they mean for its publication.
QCoro::Task<void> RenterdSupervisor::recoverForDurableBackupPublication(
    RenterdLaunchConfiguration configuration, std::string apiPassword, std::stop_token token,
    std::optional<std::chrono::system_clock::time_point> deadline)
{
    co_await runRecoveryRestartCore(std::move(configuration), std::move(apiPassword),
                                    RecoveryRestartPurpose::durablePublication, token, deadline);
}

} // namespace tess
