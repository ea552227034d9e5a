#include "engine/runs/BackupEngineScanPassChangeStages.h"

#include "core/BackupEngineError.h"
#include "core/runtime/Cancellation.h"

#include "engine/runs/BackupEngineScanPassChangeBaseline.h"
#include "engine/runs/BackupEngineScanPassCompletion.h"
#include "engine/runs/BackupEngineScanPassFeed.h"
#include "engine/runs/BackupEngineScanPassFeedWindow.h"
#include "engine/runs/BackupEngineScanPassPackageFeed.h"
#include "engine/runs/BackupEngineScanPassPackagePlanning.h"

#include <algorithm>
#include <exception>
#include <utility>

namespace tess {

namespace {

// The installed feed environment with its feeding step taken by the engine's own package feed, which
// needs the pass frame and the changes that the environment's hook does not carry.
class JoinedScanPassFeedEnvironment final : public BackupEngineScanPassFeedEnvironment {
public:
    JoinedScanPassFeedEnvironment(BackupEngineScanPassFeedEnvironment& inner,
                                  BackupEngineScanPassPackageFeed& feed, BackupEngineScanPassFrame& frame,
                                  BackupEngineScanPassChanges& changes)
        : inner_(inner), feed_(feed), frame_(frame), changes_(changes)
    {
    }

    QCoro::Task<std::set<std::string>> listBackupObjectKeys(std::string prefix, std::stop_token token) override
    {
        return inner_.listBackupObjectKeys(std::move(prefix), token);
    }
    QCoro::Task<BackupEnginePayloadKeyList> listBackupPayloadKeys(std::string prefix,
                                                                  std::stop_token token) override
    {
        return inner_.listBackupPayloadKeys(std::move(prefix), token);
    }
    std::unordered_map<std::string, BackupEngineSnapshotEntry> warpBackupReferenceEntries() override
    {
        return inner_.warpBackupReferenceEntries();
    }
    RenterdLiveState renterdLiveState() override { return inner_.renterdLiveState(); }
    void requestLiveStateRefresh() override { inner_.requestLiveStateRefresh(); }
    QCoro::Task<void> beginDurableBackupUploadSession(std::stop_token token) override
    {
        return inner_.beginDurableBackupUploadSession(token);
    }
    BackupEngineMultipartCleanupServices multipartCleanupServices() override
    {
        return inner_.multipartCleanupServices();
    }
    QCoro::Task<void>
    reevaluatePendingSnapshotPublication(const BackupEngineScanPassEngineNeeds& engine) override
    {
        return inner_.reevaluatePendingSnapshotPublication(engine);
    }
    std::chrono::nanoseconds packageSelectionPause() override { return inner_.packageSelectionPause(); }

    QCoro::Task<void> feedScanPassPackage(const BackupEngineScanPassEngineNeeds&,
                                          BackupEngineScanPassFeedState& pass, std::stop_token) override
    {
        // The package feed records uploads in the working entries it is given; the pass keeps them.
        fedPackage = true;
        changes_.workingEntries = std::move(pass.workingEntries);
        changes_.preparationsAhead = pass.preparationsAhead.get();
        changes_.payloadKeysQueuedAhead = std::exchange(pass.payloadKeysQueuedAhead, {});
        changes_.nextPackagePayloadKeys = std::exchange(pass.nextPackagePayloadKeys, {});
        std::exception_ptr failure;
        try {
            // The package moves into the feed, which is its last reader.
            auto feeding = feed_.feedPackage(frame_, changes_, std::move(*pass.currentPackage));
            pass.currentPackage.reset();
            co_await std::move(feeding);
        } catch (...) {
            failure = std::current_exception();
        }
        pass.workingEntries = std::move(changes_.workingEntries);
        pass.pauseBeganAt = std::exchange(changes_.pauseBeganAt, std::nullopt);
        changes_.preparationsAhead = nullptr;
        changes_.nextPackagePayloadKeys = {};
        std::exchange(changes_.payloadKeysQueuedBeside, {}).forEach([&pass](const std::string& key) {
            pass.payloadKeysQueuedAhead.add(key);
        });
        if (failure)
            std::rethrow_exception(failure);
    }

    bool fedPackage = false;

private:
    BackupEngineScanPassFeedEnvironment& inner_;
    BackupEngineScanPassPackageFeed& feed_;
    BackupEngineScanPassFrame& frame_;
    BackupEngineScanPassChanges& changes_;
};

} // namespace

QCoro::Task<BackupEngineScanPassResult>
BackupEngineScanPassChangeStages::run(BackupEngineScanPassFrame& frame)
{
    const auto installed = feedEnvironment_;
    const auto& engine = needs_.engine;
    auto pass = makeScanPassFeedState(frame);
    BackupEngineScanPassChanges changes;
    JoinedScanPassFeedEnvironment environment(*installed, needs_.packageFeed, frame, changes);

    // The trees are read while the baseline waits for the daemon's payload listing.
    beginScanPassTreeRead(engine, pass);
    std::exception_ptr baselineFailure;
    try {
        auto baseline = prepareScanPassChangeBaseline(engine, environment, pass);
        co_await std::move(baseline);
    } catch (...) {
        baselineFailure = std::current_exception();
    }
    if (baselineFailure) {
        auto abandon = abandonScanPassTreeRead(pass);
        co_await std::move(abandon);
        if (pass.progressStream)
            pass.progressStream->finish();
        std::rethrow_exception(baselineFailure);
    }
    // The state saved after every package names the current roots, sorted, as the last save does:
    // a journal of the pass's packages without them is not the pass's state, and no package save
    // after it could be recorded as a change of it.
    changes.currentRoots = pass.currentSourceRoots;
    std::sort(changes.currentRoots.begin(), changes.currentRoots.end());
    // The scan releases its sources itself when it fails.
    auto scanning = scanScanPassSources(engine, environment, pass);
    co_await std::move(scanning);

    std::exception_ptr failure;
    bool gateOpened = false;
    try {
        // A closed gate releases the sources itself.
        auto gate = passScanPassUploadGate(engine, environment, pass);
        gateOpened = co_await std::move(gate);
        // The frame's clean-up ends a session the gate began.
        frame.didBeginDurableUploadSession = frame.didBeginDurableUploadSession || pass.didBeginDurableSession;
        if (gateOpened) {
            // Every package's save carries the first unpublished change time: a pass that ends
            // between packages keeps the day-old change's time, not this scan's, or its forced
            // publication would come up to a day later than the dropped scan promised.
            changes.firstChangeAt = pass.fallbackFirstPendingChangeAt;
            planScanPassPackages(engine, environment, pass);
            auto feeding = feedScanPassPackages(engine, environment, pass);
            co_await std::move(feeding);
        }
    } catch (...) {
        failure = std::current_exception();
        frame.didBeginDurableUploadSession = frame.didBeginDurableUploadSession || pass.didBeginDurableSession;
    }
    if (gateOpened || failure) {
        auto release = releaseScanPassSources(pass);
        co_await std::move(release);
    }
    if (failure)
        std::rethrow_exception(failure);
    if (!gateOpened)
        co_return BackupEngineScanPassResult{BackupEngineScanPassResultType::droppedBelowThreshold, std::nullopt};
    // A stop or a pause asked once everything was fed (in the turn after the last package, or with
    // nothing to feed) comes before the publication, which uploads the manifest and the recovery checkpoint:
    // the run ends stopped, and the pending snapshot saved after the last package waits for the finalize
    // watcher or the next pass. A stop that ended the feed-window wait leaves files queued; that pass
    // completes as staged and publishes nothing.
    if (pass.scanQueue.empty()) {
        if (frame.isHeldByPause && frame.isHeldByPause())
            throw BackupEngineError::plain(BackupEngineError::Kind::enginePaused);
        if (frame.runStop.stop_requested())
            throw CancellationError();
    }

    changes.workingEntries = std::move(pass.workingEntries);
    changes.latestManifestKey = pass.latestCommittedManifestKey;
    changes.latestManifest = std::move(pass.latestCommittedManifest);
    // Entries no package changed were compared with the latest manifest by the planning already.
    if (!environment.fedPackage)
        changes.matchesLatest = pass.matchesLatest;
    auto completion = needs_.completion.complete(frame, changes);
    co_return co_await std::move(completion);
}

} // namespace tess
