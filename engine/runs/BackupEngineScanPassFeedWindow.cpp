#include "engine/runs/BackupEngineScanPassFeedWindow.h"

#include "core/runtime/Cancellation.h"
#include "core/runtime/Sleep.h"
#include "engine/publication/BackupEnginePayloadPreparationsAhead.h"
#include "engine/publication/BackupEnginePendingSnapshot.h"
#include "engine/publication/BackupEngineUploadPlanning.h"
#include "engine/restore/BackupEngineSharedUtilities.h"
#include "engine/runs/BackupEngineScanPassPackagePlanning.h"
#include "platform/TimeSource.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <utility>

namespace tess {

namespace {

// Time spent in the pauses below, measured around each one on the engine's clock: the pauses are
// part of how the pass paces the daemon, and a measure of the pass's own speed leaves them out.
std::atomic<std::int64_t> feedWindowPausedNanoseconds{0};

constexpr auto kFeedWindowRecheckInterval = std::chrono::seconds(1);
constexpr auto kFeedWindowLongestWait = std::chrono::seconds(12);

// A pause whose interruption is ignored: the next step sees the cancellation. `during` runs once the
// pause has begun, so that work the next step relies on is done within the pause rather than after it;
// the pause still lasts its whole span, and work that outlasts it is not counted as paused. A pause
// that began earlier (`since`) waits only for the rest of its span.
QCoro::Task<void> feedWindowPause(std::chrono::nanoseconds span, std::stop_token token,
                                  std::function<void()> during = {},
                                  std::optional<std::chrono::system_clock::time_point> since = std::nullopt)
{
    const auto startedAt = since.value_or(tess::now());
    std::chrono::nanoseconds overrun{0};
    try {
        const auto gone = std::chrono::duration_cast<std::chrono::nanoseconds>(tess::now() - startedAt);
        auto pause = sleepFor(std::max(span - gone, std::chrono::nanoseconds{0}), token);
        if (during && !token.stop_requested()) {
            during();
            overrun = std::chrono::duration_cast<std::chrono::nanoseconds>(tess::now() - startedAt) - span;
        }
        co_await std::move(pause);
    } catch (const CancellationError&) {
    }
    const auto paused = std::chrono::duration_cast<std::chrono::nanoseconds>(tess::now() - startedAt) -
                        std::max(overrun, std::chrono::nanoseconds{0});
    feedWindowPausedNanoseconds.fetch_add(std::max<std::int64_t>(0, paused.count()),
                                          std::memory_order_relaxed);
}

} // namespace

std::chrono::nanoseconds scanPassFeedWindowPausedTime()
{
    return std::chrono::nanoseconds(feedWindowPausedNanoseconds.load(std::memory_order_relaxed));
}

bool scanPassFeedWindowHasRoom(const RenterdLiveState& live)
{
    return renterdFeedWindowHasRoom(live);
}

QCoro::Task<bool> waitForScanPassFeedWindow(const BackupEngineScanPassEngineNeeds& engine,
                                            BackupEngineScanPassFeedEnvironment& environment,
                                            BackupEngineScanPassFeedState& pass, std::stop_token token)
{
    // The run's stop (or the engine's pause, seen at each test) ends the wait as its deadline would, and
    // the stop cuts its pauses short; the next package's feed sees either before it sends anything.
    if (!token.stop_possible())
        token = pass.runStop;
    bool isFirstTest = true;
    while (true) {
        if (scanPassFeedWindowHasRoom(environment.renterdLiveState())) {
            engine.changeLiveState([](BackupEngineLiveState& live) {
                live.isSelectingSourceBatch = true;
                live.activityDescription = "Selecting the next package from the scan queue.";
            });
            pass.feedWindowWaitDeadline.reset();
            // The next package's whole payloads are queued for the discard cleanup while the pause runs:
            // its upload then finds them queued and does not wait for the list's save. Found at once,
            // room lets the pause run from the last package's last verified upload.
            const auto since = isFirstTest ? std::exchange(pass.pauseBeganAt, std::nullopt) : std::nullopt;
            auto pause = feedWindowPause(
                environment.packageSelectionPause(), token,
                [&engine, &pass] {
                    // Without keys of its own, the write still carries the last package's take-back.
                    engine.queuePayloadKeysAheadOfUpload(std::exchange(pass.plannedWholePayloadKeys, {}))
                        .forEach([&pass](const std::string& key) { pass.payloadKeysQueuedAhead.add(key); });
                },
                since);
            co_await std::move(pause);
            auto turn = yieldToEventLoop();
            co_await std::move(turn);
            co_return true;
        }
        // A daemon still busy gets its whole pause once it has room again.
        pass.pauseBeganAt.reset();
        // The evaluation below may publish: the last package's run-journal record is settled first.
        if (engine.settleRunJournalPhase)
            engine.settleRunJournalPhase();
        if (isFirstTest) {
            engine.changeLiveState([](BackupEngineLiveState& live) {
                live.isSelectingSourceBatch = false;
                live.activityDescription = "Renterd is still using the current feed window. Waiting for renterd to "
                                           "clear staged data before taking the next package.";
            });
            engine.log("Waiting for renterd to clear enough staged data for the next package from the "
                       "current scan queue.");
            pass.feedWindowWaitDeadline = tess::now() + kFeedWindowLongestWait;
            isFirstTest = false;
        }
        if (token.stop_requested() || pass.mustStop() || !pass.feedWindowWaitDeadline ||
            tess::now() >= *pass.feedWindowWaitDeadline) {
            engine.log("Stopped package selection because renterd kept the full feed window busy. The "
                       "next scan will continue feeding the remaining queue.");
            pass.feedWindowWaitDeadline.reset();
            co_return false;
        }
        auto pause = feedWindowPause(kFeedWindowRecheckInterval, token);
        co_await std::move(pause);
        environment.requestLiveStateRefresh();
        // The evaluation reads the pending entries, which wait in the journal between packages: the
        // pass's own entries are what was saved, so they are taken from there rather than from the file.
        const auto& working = pass.workingEntries;
        engine.pendingSnapshot.restoreParkedEntriesFrom(
            working.size(),
            [&working](std::size_t index) -> const BackupEngineSnapshotEntry& { return working[index]; });
        try {
            auto reevaluation = environment.reevaluatePendingSnapshotPublication(engine);
            co_await std::move(reevaluation);
        } catch (...) {
            // The status only refreshes the presentation; the wait goes on either way.
        }
    }
}

QCoro::Task<void> feedScanPassPackages(const BackupEngineScanPassEngineNeeds& engine,
                                       BackupEngineScanPassFeedEnvironment& environment,
                                       BackupEngineScanPassFeedState& pass, std::stop_token token)
{
    // Keys queued ahead for a package that is not fed after all go back, as the feed's own would.
    // However the feed ends, what follows it finds the last package's run-journal record settled; a
    // take-back the last package left to the next write is written here too.
    const auto settleRunJournal = [&engine] {
        if (engine.settleRunJournalPhase)
            engine.settleRunJournalPhase();
    };
    const auto takeBackUnused = [&engine, &pass, &settleRunJournal] {
        pass.plannedWholePayloadKeys = {};
        engine.takeBackPayloadKeysAfterRecording(std::exchange(pass.payloadKeysQueuedAhead, {}));
        settleRunJournal();
    };
    const auto ensurePreparations = [&pass] {
        if (!pass.preparationsAhead)
            pass.preparationsAhead = std::make_shared<BackupEnginePayloadPreparationsAhead>(
                BackupEnginePayloadPreparationsAhead::largeFilesAheadForThisMachine());
    };
    try {
        {
            // The queue's announcement is shown before the first package replaces it.
            auto turn = yieldToEventLoop();
            co_await std::move(turn);
        }
        bool selected = selectScanPassPackage(engine, environment, pass, true);
        // A pass that feeds works on a list of its own (an empty queue selects nothing).
        if (selected)
            pass.takeWorkingEntries();
        while (selected) {
            // A large file still queued is compressed while the packages before it go up, rather than in
            // its own turn with the upload waiting on one worker.
            ensurePreparations();
            for (const auto& transfer :
                 pass.preparationsAhead->largeWholeFilesAhead(pass.scanQueue.records()))
                pass.preparationsAhead->startLargeFile(transfer, token);
            // Without a pause of any length before the next package, its first files are prepared while
            // this one goes up, as the plan names them now; the pause's own plan keeps those it names too.
            // Their whole payloads are queued for the discard cleanup beside this upload too, so that the
            // pause and the next package find them written.
            pass.nextPackagePayloadKeys = {};
            if (!pass.scanQueue.empty()) {
                auto planned =
                    plannedQueuedUploadBatchTransfers(pass.scanQueue, environment.renterdLiveState());
                pass.nextPackagePayloadKeys = scanPassWholePayloadKeys(planned);
                pass.preparationsAhead->startAfterPackage(std::move(planned), token);
            }
            {
                // The package just announced is shown before it is fed.
                auto turn = yieldToEventLoop();
                co_await std::move(turn);
            }
            auto feed = environment.feedScanPassPackage(engine, pass, token);
            co_await std::move(feed);
            pass.nextPackagePayloadKeys = {};
            if (pass.scanQueue.empty()) {
                takeBackUnused();
                co_return;
            }
            // The pause before the next package prepares the whole files its plan names now, and queues
            // their keys for the discard cleanup.
            // The large files further on keep the preparations started for them.
            ensurePreparations();
            {
                const auto planned =
                    plannedQueuedUploadBatchTransfers(pass.scanQueue, environment.renterdLiveState());
                auto prepared = planned;
                for (auto& transfer : pass.preparationsAhead->largeWholeFilesAhead(pass.scanQueue.records()))
                    prepared.push_back(std::move(transfer));
                pass.preparationsAhead->start(prepared, token);
                pass.plannedWholePayloadKeys = scanPassWholePayloadKeys(planned);
            }
            auto wait = waitForScanPassFeedWindow(engine, environment, pass, token);
            const bool room = co_await std::move(wait);
            pass.plannedWholePayloadKeys = {};
            if (!room) {
                pass.preparationsAhead->drop();
                takeBackUnused();
                co_return;
            }
            selected = selectScanPassPackage(engine, environment, pass, false);
        }
        takeBackUnused();
    } catch (...) {
        settleRunJournal();
        throw;
    }
}

} // namespace tess
