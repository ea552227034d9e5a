// The hand-over of a recovered daemon database to the running installation: the database may only
// replace the fresh one once this daemon's compact consensus holds the chain position it was taken at,
// and it is committed only after the daemon on it has replayed the short gap up to its tip. Until then
// the restore journal names the way back, which every failure after the daemon's stop takes.

#include "renterd/seedrecovery/RenterdSeedRecovery.h"

#include "core/runtime/Cancellation.h"
#include "core/runtime/RunDetached.h"
#include "core/runtime/Sleep.h"
#include "platform/TimeSource.h"
#include "platform/base/AtomicFile.h"
#include "renterd/RenterdServiceError.h"
#include "renterd/livestate/RenterdLiveState.h"
#include "renterd/livestate/RenterdLiveStateRefresher.h"
#include "renterd/maintenance/RenterdConsensusDatabaseMaintenance.h"
#include "renterd/records/RenterdReportsAndJournals.h"
#include "renterd/records/RenterdStateRecords.h"
#include "renterd/seedrecovery/RenterdRecoveredMetadataRestore.h"
#include "renterd/supervisor/RenterdConsensusMaintenanceProcessBox.h"
#include "renterd/supervisor/RenterdLaunchConfiguration.h"
#include "renterd/supervisor/RenterdSupervisor.h"

#include <algorithm>

namespace tess {

namespace {

namespace fs = std::filesystem;

RenterdServiceError handoffFailure(std::string text)
{
    return RenterdServiceError::databaseMaintenanceFailure(std::move(text));
}

// Keeps fractions of a second, down to the tick of the system clock: 1.5 becomes one and a half
// seconds, not one.
std::chrono::system_clock::duration secondsOf(double seconds)
{
    return std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::duration<double>(seconds));
}

} // namespace

QCoro::Task<RenterdRecoveredConsensusCursor>
RenterdSeedRecovery::inspectRecoveredRenterdDatabase(std::string databaseBytes, std::stop_token token,
                                                     std::optional<fs::path> folder)
{
    // The folder is settled before the work is detached, and the job gets its own copies of path
    // and bytes, so it does not reach back into this object while it runs.
    const fs::path dataDirectory =
        folder ? *folder : fs::path(needs_.currentLaunchConfiguration().dataDirectoryPath);
    auto inspection =
        runDetached([bytes = std::move(databaseBytes),
                     dataDirectory] { return inspectRecoveredRenterdDatabaseBackup(bytes, dataDirectory); },
                    token);
    co_return co_await inspection;
}

// Accepts a cancel only while a cancellable wait is under way and no state replacement is active;
// otherwise it returns false and changes nothing. Accepting just sets a flag, which the loop in
// waitForCompactConsensusForRecoveredMetadata looks at before and after it reads the chain, so the
// wait may end a pause later.
bool RenterdSeedRecovery::requestRecoveredMetadataPreparationCancellation()
{
    const auto& state = needs_.liveState.get();
    if (!state.isPreparingConsensusForRecoveredMetadata || !state.canCancelRecoveredMetadataPreparation ||
        needs_.supervisor.isRenterdStateReplacementActive())
        return false;
    cancellationRequested_ = true;
    needs_.updateLiveState([](RenterdLiveState& s) {
        s.recoveredMetadataRestoreStatus = "Cancelling saved setup preparation.";
        s.currentOperationDescription = "Cancelling saved setup preparation.";
    });
    return true;
}

// Polls until the chain is synced and at least at targetHeight, pausing two seconds between
// rounds. With authorized set, the height comes from the guard's own reading and the live state is
// not refreshed; the pointer must stay valid until the wait has ended. Returning means ready;
// timeout and cancellation leave as exceptions.
QCoro::Task<void> RenterdSeedRecovery::waitForCompactConsensusForRecoveredMetadata(
    std::uint64_t targetHeight, bool canCancel, double timeoutSeconds, std::stop_token token,
    const RenterdRecoveredMetadataGuard* authorized)
{
    if (!authorized) {
        auto refresh = refreshLiveStateIfAllowed(token);
        co_await refresh;
    }
    // Cleared before the live state offers the cancel, so a request left from an earlier wait
    // cannot end this one, and one accepted from now on is not wiped out.
    cancellationRequested_ = false;
    {
        const auto height = needs_.liveState.get().blockHeight;
        // The starting height is kept between 0 and the target: with target 5000, a height of 7000
        // gives 5000, and a negative or missing height gives 0.
        const std::uint64_t start =
            height ? std::min<std::uint64_t>(targetHeight,
                                             static_cast<std::uint64_t>(std::max<std::int64_t>(*height, 0)))
                   : 0;
        needs_.updateLiveState([&](RenterdLiveState& s) {
            s.recoveredMetadataStartConsensusHeight = start;
            s.recoveredMetadataPreparationStartedAt = now();
            s.isPreparingConsensusForRecoveredMetadata = true;
            s.canCancelRecoveredMetadataPreparation = canCancel;
            s.recoveredMetadataTargetConsensusHeight = targetHeight;
            s.recoveredMetadataRestoreStatus = "Waiting for compact Ziz3 Oreve history.";
        });
    }
    // Every way out leaves the preparation fields idle and the cancel request cleared.
    struct Idle {
        RenterdSeedRecovery& owner;
        // The status text and the two heights are left alone, so the message set just before a
        // throw stays readable.
        ~Idle()
        {
            owner.cancellationRequested_ = false;
            owner.needs_.updateLiveState([](RenterdLiveState& s) {
                s.isPreparingConsensusForRecoveredMetadata = false;
                s.recoveredMetadataPreparationStartedAt.reset();
                s.canCancelRecoveredMetadataPreparation = false;
            });
        }
    } idle{*this};
    const auto deadline = now() + secondsOf(timeoutSeconds);
    // With canCancel false this check does nothing, neither for the token nor for the flag; the
    // hand-over of a recovered database waits that way.
    const auto stopIfCancelled = [&] {
        if (canCancel && (token.stop_requested() || cancellationRequested_)) {
            needs_.updateLiveState([](RenterdLiveState& s) {
                s.recoveredMetadataRestoreStatus = "Saved setup preparation cancelled.";
            });
            throw RenterdServiceError::plain(RenterdServiceError::Kind::savedSetupRestoreCancelled);
        }
    };
    // Holds the thousand of the last logged height, so the activity log gets one line per thousand
    // blocks: 41000 to 41999 share bucket 41, and 42000 logs again. Empty at first, so that the
    // first unready round is logged whatever its height.
    std::optional<std::uint64_t> loggedBucket;
    for (;;) {
        // Checked before the chain is read, so history that became ready during a pause reaching
        // past the deadline still counts as timed out.
        if (now() >= deadline) {
            needs_.updateLiveState([](RenterdLiveState& s) {
                s.recoveredMetadataRestoreStatus = "Timed out before compact consensus became ready.";
            });
            throw handoffFailure(
                "Compact Ziz3 Oreve consensus did not finish before recovered metadata replacement. No "
                "renterd database was replaced; retry seed recovery after synchronization completes.");
        }
        stopIfCancelled();
        std::uint64_t height = 0;
        bool ready = false;
        if (authorized) {
            auto reading = authorized->readChainState(token);
            const auto chain = co_await std::move(reading);
            height = chain.first.blockHeight;
            // Both halves are needed: the height alone may be passed while the daemon is still
            // syncing, and being synced does not by itself say that the recovered position was
            // reached.
            ready = chain.first.synced && height >= targetHeight;
        } else {
            auto refresh = refreshLiveStateIfAllowed(token);
            co_await refresh;
            const auto state = needs_.liveState.get();
            // A missing or negative height becomes 0 before the cast; a negative value turned
            // unsigned would be huge and pass the comparison with the target.
            height = static_cast<std::uint64_t>(std::max<std::int64_t>(state.blockHeight.value_or(0), 0));
            ready = state.isProcessRunning && state.isApiResponsive && state.isConsensusSynced &&
                    height >= targetHeight;
        }
        // A cancel accepted while the daemon was being asked has been promised to the customer ("stays
        // active"): it wins over a history that became ready in the same moment.
        stopIfCancelled();
        if (ready) {
            needs_.updateLiveState([](RenterdLiveState& s) {
                s.recoveredMetadataRestoreStatus =
                    "Compact consensus is synced and ready for recovered metadata.";
            });
            co_return;
        }
        const std::uint64_t bucket = height / 1000;
        if (!loggedBucket || *loggedBucket != bucket)
            needs_.appendActivity("Recovery", "action",
                                  "Seed recovery is waiting for compact Ziz3 Oreve consensus: block " +
                                      std::to_string(height) + ", recovered metadata cursor " +
                                      std::to_string(targetHeight) + ".");
        needs_.updateLiveState([&](RenterdLiveState& s) {
            s.currentOperationDescription =
                "Preparing Ziz3 Oreve recovery history at block " + std::to_string(height) + ".";
            s.recoveredMetadataRestoreStatus = "Syncing compact history: " + std::to_string(height) + " / " +
                                               std::to_string(targetHeight) + " minimum.";
        });
        auto pause = sleepFor(std::chrono::seconds(2), token);
        co_await pause;
        loggedBucket = bucket;
    }
}

// Waits until the restored wallet has scanned up to the chain's tip, give or take three blocks.
// The condition is tested before the deadline in each round, so at least one reading is made, and
// the limit of 1800 seconds is half an hour.
QCoro::Task<void>
RenterdSeedRecovery::waitForRestoredMetadataCatchUp(std::stop_token token,
                                                    const RenterdRecoveredMetadataGuard* authorized)
{
    const auto deadline = now() + std::chrono::seconds(1800);
    for (;;) {
        if (authorized) {
            auto reading = authorized->readChainState(token);
            const auto [consensus, wallet] = co_await std::move(reading);
            // The 3 is added to the scan height instead of being taken from the tip, so small tips
            // need no special care. At tip 1000 a scan height of 997 is enough and 996 is not; a
            // synced chain at height 0 has nothing to scan.
            if (consensus.synced &&
                (consensus.blockHeight == 0 || wallet.scanHeight + 3 >= consensus.blockHeight))
                co_return;
        } else {
            auto refresh = refreshLiveStateIfAllowed(token);
            co_await refresh;
            const auto state = needs_.liveState.get();
            const std::int64_t tip = state.blockHeight.value_or(0);
            if (state.isProcessRunning && state.isApiResponsive && state.isConsensusSynced &&
                (tip == 0 || state.walletScanHeight.value_or(0) + 3 >= tip))
                co_return;
        }
        auto pause = sleepFor(std::chrono::seconds(1), token);
        co_await pause;
        if (now() >= deadline)
            throw handoffFailure(
                "Restored renterd metadata did not catch up against the existing fresh consensus in time.");
    }
}

// The form without a guard; it is refused while the owner freeze is active.
QCoro::Task<void> RenterdSeedRecovery::verifyRecoveredCursorInCompactConsensus(std::string databaseBytes,
                                                                               std::stop_token token)
{
    auto verifying = verifyRecoveredCursorInCompactConsensus(std::move(databaseBytes), std::nullopt, token);
    co_await std::move(verifying);
}

// The order is fixed: read the cursor from the bytes, wait for consensus to reach it, stop the
// daemon, check the exact block, install, restart, wait for the wallet, remove the journal. Errors
// before the try block leave directly, since no database has been replaced by then. Errors inside
// it go through rollBackAfterFailedHandoff first and are then passed on unchanged.
QCoro::Task<void> RenterdSeedRecovery::verifyRecoveredCursorInCompactConsensus(
    std::string databaseBytes, std::optional<RenterdRecoveredMetadataGuard> guard, std::stop_token token)
{
    // While the owner state is frozen only the transaction's own hand-over, under its capability, may
    // change the daemon's metadata.
    if (needs_.isOwnerFreezeActive() || guard) {
        if (!guard)
            throw handoffFailure(
                "Recovered Ziz3 Oreve metadata cannot change while Fresh Installation owns state without "
                "its exact authorization.");
        guard->verify();
    }
    // Repeated between the steps, because an authorization checked once may have ended while the
    // coroutine was suspended. Without a guard it does nothing.
    const auto verify = [&guard] {
        if (guard)
            guard->verify();
    };
    const auto configuration = needs_.currentLaunchConfiguration();
    const fs::path consensus =
        fs::path(standardizedFilePath(configuration.dataDirectoryPath)) / "consensus.db";
    // The contracts come along with the database: they are the other computer's as much as this one's.
    auto inspecting = runDetached(
        [bytes = databaseBytes, dataDirectory = fs::path(configuration.dataDirectoryPath)] {
            // The job works on a copy of the bytes, since the original is still needed for the
            // install further down.
            std::vector<std::string> contractIDs;
            auto cursor = inspectRecoveredRenterdDatabaseBackup(bytes, dataDirectory, &contractIDs);
            return std::make_pair(cursor, std::move(contractIDs));
        },
        token);
    auto inspected = co_await inspecting;
    const RenterdRecoveredConsensusCursor cursor = inspected.first;
    const std::vector<std::string> takenOverContractIDs = std::move(inspected.second);
    // Under the freeze the live state is not refreshed: the waits read the protected daemon itself.
    const RenterdRecoveredMetadataGuard* authorized = guard && guard->readChainState ? &*guard : nullptr;
    // A guard that cannot read the chain is refused here, before the long wait; falling back to
    // the live state would mean refreshing it under the freeze.
    if (guard && !authorized)
        throw handoffFailure(
            "The Fresh Installation protected checkpoint-read Ziz3 Oreve daemon is unavailable.");
    // The pointer refers to the guard held by this coroutine, which outlives the wait. The limit
    // of 21600 seconds is six hours, and the false makes
    // requestRecoveredMetadataPreparationCancellation refuse for as long as this wait lasts.
    auto waiting =
        waitForCompactConsensusForRecoveredMetadata(cursor.height, false, 21600, token, authorized);
    co_await waiting;
    needs_.updateLiveState([](RenterdLiveState& s) {
        s.recoveredMetadataRestoreStatus = "Verifying exact recovered cursor in compact consensus.";
    });
    if (guard) {
        // Nothing is replaced yet: a failed exact stop is told as it is, without the way back.
        auto stop = guard->stopProtectedDaemon(token);
        co_await std::move(stop);
    } else {
        auto stop = needs_.stopRenterd(true);
        co_await stop;
    }
    noteRecoveredMetadataHandOverStep("daemon-stopped");

    // A handler may not contain co_await, so the exception is kept here and the rollback is
    // awaited after the try block has ended.
    std::exception_ptr failure;
    try {
        verify();
        // The daemon is stopped, so its consensus database is closed and the helper may read it.
        auto checking = consensusRetainsCursor(consensus, cursor, token);
        // Reaching the height did not prove that this chain holds the same block there, so the ID
        // is compared as well. The message shows the last eight characters of the ID, which must
        // therefore be at least that long.
        if (!co_await checking)
            throw handoffFailure(
                "Compact consensus does not retain recovered cursor " + std::to_string(cursor.height) + ":" +
                cursor.blockIDHex.substr(cursor.blockIDHex.size() - 8) +
                ". Fresh renterd state was left unchanged; retry from the newest recovery checkpoint.");
        // Named before the database that holds them is in place, so that no cleanup of this computer
        // ever sees them as its own alone; a rolled-back hand-over leaves only IDs no contract here has.
        recordTakenOverContracts(configuration.dataDirectoryPath, takenOverContractIDs);
        // The install runs to its end even when the caller was cancelled: it leaves either no journal or
        // one that names the way back.
        auto install = installRecoveredRenterdMetadata(std::move(databaseBytes), cursor, configuration, {});
        co_await install;
        // A guard that no longer holds throws here with the new database already in place; the
        // journal still exists, so the rollback can undo the install.
        verify();
        // Live state and cached storage figures were gathered on the replaced database, so both
        // are dropped before the daemon starts on the new one.
        needs_.resetLiveStateAfterDatabaseReplacement();
        needs_.invalidateStorageUsageCaches();
        needs_.updateLiveState([](RenterdLiveState& s) {
            s.recoveredMetadataRestoreStatus = "Replaying the short recovered metadata gap.";
        });
        if (guard) {
            auto relaunch = guard->relaunchProtectedDaemon(token);
            co_await std::move(relaunch);
            noteRecoveredMetadataHandOverStep("daemon-restarted");
        } else {
            needs_.startRenterdIfAllowed(true, false, false);
            // Noted as soon as the start was asked for; whether the daemon answers is settled by
            // the wait that follows.
            noteRecoveredMetadataHandOverStep("daemon-restarted");
            auto api = waitForAPIAfterMetadataCleanup(token);
            co_await api;
        }
        auto catchUp = waitForRestoredMetadataCatchUp(token, authorized);
        co_await catchUp;
        verify();
        // This is the commit. It stays the last step of the block because a failure before it
        // still finds the journal with the way back, and once the journal is gone that way is
        // closed.
        removeRecoveredMetadataRestoreJournal(needs_.currentLaunchConfiguration());
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        auto rollBack = rollBackAfterFailedHandoff(guard, token);
        co_await rollBack;
        // The caller gets the error that broke the hand-over; trouble during the rollback shows in
        // the status and activity log instead.
        std::rethrow_exception(failure);
    }
    needs_.updateLiveState([](RenterdLiveState& s) {
        s.recoveredMetadataRestoreStatus = "Recovered metadata is synced against compact consensus.";
    });
    needs_.appendActivity(
        "renterd", "action",
        "Seed recovery verified exact compact-consensus cursor " + std::to_string(cursor.height) +
            ", restored renterd metadata, and replayed only the short remaining chain gap.");
}

// Answers whether the compact consensus holds the very block at which the given database was
// taken. An unreadable file, an unsound cursor or a failed helper all give false; cancellation is
// the one outcome that leaves as an exception.
QCoro::Task<bool> RenterdSeedRecovery::isDatabaseCursorRetainedByCompactConsensus(fs::path database,
                                                                                  std::stop_token token)
{
    const fs::path consensus =
        fs::path(standardizedFilePath(needs_.currentLaunchConfiguration().dataDirectoryPath)) /
        "consensus.db";
    std::exception_ptr failure;
    bool retained = false;
    try {
        auto reading = runDetached([database] {
            try {
                return readWholeFile(database);
            } catch (const std::exception&) {
                throw handoffFailure("The saved setup database could not be read.");
            }
        });
        auto bytes = co_await reading;
        auto inspecting = inspectRecoveredRenterdDatabase(std::move(bytes), token);
        const RenterdRecoveredConsensusCursor cursor = co_await inspecting;
        auto checking = consensusRetainsCursor(consensus, cursor, token);
        retained = co_await checking;
    } catch (const CancellationError&) {
        failure = std::current_exception();
    } catch (...) {
        // A check that fails answers "not retained", never a failure of its caller.
        retained = false;
    }
    // A requested stop is looked at even when an answer was found or another error was turned into
    // false, so a check that was cut short does not pass for a plain no.
    if (failure || token.stop_requested())
        throwIfCancelled(token);
    // Reached with a cancellation error although the token shows no stop; it is handed on rather
    // than answered with false.
    if (failure)
        std::rethrow_exception(failure);
    co_return retained;
}

// Lets a separate helper process look in the consensus database for the block at the cursor's
// height with the cursor's ID. The callers that prepare or hand over a database stop the daemon,
// or have its absence proven, before they call this.
QCoro::Task<bool> RenterdSeedRecovery::consensusRetainsCursor(fs::path consensus,
                                                              RenterdRecoveredConsensusCursor cursor,
                                                              std::stop_token token)
{
    const fs::path helper = consensusMaintenanceHelperExecutable();
    // Shared because the stop callback and the detached job both need it, and the job may still be
    // running when this coroutine has gone.
    auto box = std::make_shared<RenterdConsensusMaintenanceProcessBox>();
    // Stays registered until the coroutine ends. If the token was stopped already, the callback
    // runs right here, before the job is started.
    std::stop_callback terminateOnStop(token, [box] { box->terminate(); });
    auto checking = runDetached([helper, consensus, cursor, box] {
        return runConsensusMaintenanceHelper(helper, consensus, 0, cursor.height, cursor.blockIDHex, *box,
                                             120);
    });
    // A field missing from the report counts as false, so an incomplete answer cannot pass for a
    // retained block.
    const auto report = co_await checking;
    // Only the index check's own answer counts: a report of another mode proves nothing of this block.
    co_return report.mode == "index-check" && report.indexPresent.value_or(false) &&
        report.blockPresent.value_or(false);
}

// Makes sure that the public chain history holds the saved setup's cursor before private state is
// touched. Existing history is checked first; if that is not enough, the current daemon syncs
// further and the check is repeated, but under a guard the restore is refused instead. On success
// the function returns with a state replacement begun and without having started the daemon again
// after its last stop.
QCoro::Task<void>
RenterdSeedRecovery::prepareSavedSetupHistory(fs::path database, std::stop_token token,
                                              std::optional<RenterdSavedSetupHistoryGuard> guard)
{
    const auto verify = [&guard] {
        if (guard)
            guard->verify();
    };
    verify();
    // A guarded restore works on the default configuration, not on the current one, and the
    // inspection below is given that same folder so that both look at one installation.
    const auto configuration =
        guard ? RenterdLaunchConfiguration::defaultConfiguration() : needs_.currentLaunchConfiguration();
    verify();
    const fs::path dataDirectory(standardizedFilePath(configuration.dataDirectoryPath));
    const fs::path consensus = dataDirectory / "consensus.db";
    // A database without a sound cursor names no position in the chain to prepare for: refused before
    // anything is published or the daemon touched.
    auto reading = runDetached([database] { return readWholeFile(database); });
    auto bytes = co_await reading;
    verify();
    auto inspecting = inspectRecoveredRenterdDatabase(
        std::move(bytes), token, guard ? std::optional<fs::path>(dataDirectory) : std::nullopt);
    const RenterdRecoveredConsensusCursor cursor = co_await inspecting;
    const std::string height = std::to_string(cursor.height);

    needs_.updateLiveState([](RenterdLiveState& s) {
        s.recoveredMetadataRestoreStatus = "Preparing public history for the saved setup.";
    });
    needs_.appendActivity(
        "Recovery Lab", "action",
        "Saved-setup restore is waiting for public Ziz3 Oreve history to retain exact cursor " + height +
            " before changing private state.");
    std::exception_ptr failure;
    // Serves the closing activity line alone, which tells a direct match from one found after
    // syncing.
    bool retainedDirectly = false;
    try {
        bool retained = false;
        std::error_code ignored;
        // A failed lookup reads as no history: without a guard the daemon is then asked to sync,
        // with one the restore is refused.
        const bool hasHistory = fs::exists(consensus, ignored);
        if (hasHistory && guard) {
            // No daemon may be stopped (or started) the ordinary way under the freeze: none may run.
            verify();
            auto proving = guard->proveDaemonAbsent(token);
            co_await std::move(proving);
            verify();
        } else if (hasHistory) {
            // The helper needs the consensus database closed, so the daemon is stopped before the
            // check.
            auto stop = needs_.stopRenterd(true);
            co_await stop;
        }
        if (hasHistory) {
            auto checking = consensusRetainsCursor(consensus, cursor, token);
            retained = co_await checking;
            verify();
            retainedDirectly = retained;
        }
        // Getting more history would take a running daemon, which the freeze forbids, so a guarded
        // restore ends here if the block was not found.
        if (!retained && guard)
            throw handoffFailure("The retained public Ziz3 Oreve history does not contain the saved setup "
                                 "cursor; seedless Fresh Installation restore retained B+F without launching "
                                 "an unauthenticated daemon.");
        if (!retained) {
            // The current setup's daemon brings the public history to the cursor; nothing private has
            // changed, so the customer may still call the restore off here.
            (void)needs_.startRenterdIfAllowed(true, false, false);
            // Waits at most 1800 seconds, half an hour, and accepts a cancel. It reads the live
            // state, as no guard can be present on this path.
            auto waiting = waitForCompactConsensusForRecoveredMetadata(cursor.height, true, 1800, token);
            co_await waiting;
            auto stop = needs_.stopRenterd(true);
            co_await stop;
            // The wait compared heights and not blocks: with a cursor at 500, a daemon at 600
            // passes it even if its block 500 is another one. The ID decides here, after the
            // daemon was stopped again.
            auto checking = consensusRetainsCursor(consensus, cursor, token);
            if (!co_await checking)
                throw handoffFailure(
                    "The current compact Ziz3 Oreve history does not retain saved-setup cursor " + height +
                    ":" + cursor.blockIDHex.substr(cursor.blockIDHex.size() - 8) +
                    ". The active setup was not changed.");
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // Rethrown locally just to learn its kind: savedSetupRestoreCancelled gets the wording for
        // a cancel, and whatever else was thrown keeps the flag false and is shown as a failure.
        bool cancelled = false;
        try {
            std::rethrow_exception(failure);
        } catch (const RenterdServiceError& error) {
            cancelled = error.is(RenterdServiceError::Kind::savedSetupRestoreCancelled);
        } catch (...) {
        }
        needs_.updateLiveState([cancelled](RenterdLiveState& s) {
            s.recoveredMetadataRestoreStatus =
                cancelled ? "Saved setup preparation cancelled; current setup remains active."
                          : "Saved setup history preparation failed; current setup remains active.";
        });
        // Under a guard the transaction owns every launch: the restore's own failure path decides.
        if (!guard)
            (void)needs_.startRenterdIfAllowed(true, false, false);
        std::rethrow_exception(failure);
    }
    // Begun after the last check that can refuse, so a failed preparation leaves no replacement
    // open. Nothing in this function ends it; that falls to whoever goes on with the restore.
    needs_.beginRenterdStateReplacement();
    needs_.updateLiveState([](RenterdLiveState& s) {
        s.recoveredMetadataRestoreStatus =
            "Saved setup cursor verified; private state can be restored safely.";
    });
    needs_.appendActivity("Recovery Lab", "action",
                          "Verified saved-setup cursor " + height +
                              (retainedDirectly
                                   ? " directly in retained public Ziz3 Oreve history before private state "
                                     "replacement."
                                   : " against public Ziz3 Oreve history before private state replacement."));
}

// Stops the daemon, puts the earlier database back and starts the daemon again, in that order, so
// that files are not exchanged under a running process. Each step has its own try block, so a
// failure in one does not keep the next from running, and the caller can still rethrow the error
// that led here.
QCoro::Task<void>
RenterdSeedRecovery::rollBackAfterFailedHandoff(const std::optional<RenterdRecoveredMetadataGuard>& guard,
                                                std::stop_token token)
{
    // The way back runs whatever the caller's stop says: a half-installed database must not stay.
    (void)token;
    try {
        // A failed exact stop does not keep the fresh database from coming back.
        if (guard) {
            // The empty braces make a stop token that can never be triggered, so a cancelled
            // caller does not cut the way back short.
            auto stop = guard->stopProtectedDaemon({});
            co_await std::move(stop);
        } else {
            auto stop = needs_.stopRenterd(true);
            co_await stop;
        }
    } catch (...) {
    }
    bool rollbackFailed = false;
    try {
        // The activity line is written if the call reports true; on false there is no restored
        // database to announce, and the daemon is started again all the same.
        if (rollBackRecoveredMetadata(needs_.currentLaunchConfiguration()))
            needs_.appendActivity("Recovery", "action",
                                  "Recovered metadata handoff failed safely; Tessellarium restored the fresh "
                                  "pre-recovery renterd database.");
    } catch (...) {
        // Remembered so that the closing status below does not cover up the request for attention.
        rollbackFailed = true;
        needs_.updateLiveState([](RenterdLiveState& s) {
            s.recoveredMetadataRestoreStatus = "Recovery rollback needs attention.";
        });
        needs_.appendActivity("Recovery", "error",
                              "Fresh renterd database rollback failed after recovered metadata handoff: " +
                                  seedRecoveryFailureText(std::current_exception()));
    }
    // Tried even when the rollback failed. An error here is dropped, because the caller is about
    // to report the failure that started all this.
    try {
        if (guard) {
            auto relaunch = guard->relaunchProtectedDaemon({});
            co_await std::move(relaunch);
        } else {
            needs_.startRenterdIfAllowed(true, false, false);
            auto api = waitForAPIAfterMetadataCleanup({});
            co_await api;
        }
    } catch (...) {
    }
    if (!rollbackFailed)
        needs_.updateLiveState([](RenterdLiveState& s) {
            s.recoveredMetadataRestoreStatus =
                "Recovered metadata was not committed; fresh state remains safe.";
        });
}

} // namespace tess
