/*
 * Lets tests run the real backup controller against scripted surroundings on a virtual clock. The
 * fixture wires settings, freeze gate, operation gate and environments together before each test;
 * the test then scripts the fields of the runs environment and calls launch. From there the
 * controller calls the overrides, which note what they were asked and answer from those fields, or
 * fall back to the base class where no script is given. Small builders for times and queued
 * uploads save the tests from filling in records by hand.
 */
#pragma once

#include "core/TessellariumActivityLogStore.h"
#include "core/TessellariumMaintenanceCoordinator.h"
#include "core/TessellariumOperationGate.h"
#include "core/TessellariumOwnerMutationFreezeGate.h"
#include "core/TessellariumRuntimeCoordinationSnapshot.h"
#include "core/TessellariumSettingsProviding.h"
#include "core/UUID.h"
#include "engine/controller/BackupEngineController.h"
#include "engine/publication/BackupEngineUploadPlanning.h"
#include "engine/scan/BackupEngineSourceScan.h"
#include "platform/TimeSource.h"
#include "platform/base/InternetDate.h"
#include "tests/engine/UploadTestSupport.h"
#include "tests/support/MemorySettings.h"
#include "tests/support/RunSync.h"
#include "tests/support/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace tess::test {

// The text must be a date that parseInternetDate can read, because the result is dereferenced
// without a check.
inline std::chrono::system_clock::time_point utc(std::string_view text)
{
    return *parseInternetDate(text);
}

// A queued upload of `size` bytes, split into `parts` equal parts (the last one takes the rest) of which
// the first `completedParts` are uploaded; no parts is a whole-file upload.
inline BackupEngineQueuedUpload queuedUploadRecord(std::string sourcePath, std::string payloadKey,
                                                   std::int64_t size, std::int64_t parts = 0,
                                                   std::int64_t completedParts = 0)
{
    BackupEngineQueuedUpload upload;
    upload.sourcePath = std::move(sourcePath);
    upload.fileURL = upload.sourcePath.str();
    upload.payloadKey = std::move(payloadKey);
    upload.size = size;
    // With zero parts the loop never runs, so nothing is divided by zero. Size 10 in 3 parts gives
    // offsets 0, 3 and 6 and sizes 3, 3 and 4.
    for (std::int64_t i = 0; i < parts; ++i) {
        BackupEngineSnapshotPayloadPart part;
        // Adding 100000 and dropping the first digit pads the index to five digits: 7 becomes
        // 100007 and then 00007. Keys are unique up to index 99,999. The key is read from the
        // record because the parameter has been moved from.
        part.key = upload.payloadKey + "_part_" + std::to_string(100000 + i).substr(1);
        part.offset = size / parts * i;
        part.size = i + 1 == parts ? size - part.offset : size / parts;
        upload.payloadParts.push_back(part);
    }
    upload.completedPayloadPartCount = completedParts;
    return upload;
}

// The plan's active transfers, in order, whether it lists them or its records name them.
inline std::vector<BackupEngineQueuedUploadTransfer>
activeTransfersOf(const BackupEngineQueuedUploadBatchPlan& plan)
{
    std::vector<BackupEngineQueuedUploadTransfer> transfers;
    forEachActiveTransfer(plan, [&transfers](const BackupEngineQueuedUploadTransfer& transfer) {
        transfers.push_back(transfer);
    });
    return transfers;
}

// A daemon, Common Documents and scan pass that the test scripts.
struct ScriptedRunsEnvironment : BackupEngineRunsEnvironment {
    BackupEngineRenterdUploadFigures figures;
    // From this instant on, the reported figures say upload ready, so a test can let readiness
    // arrive by moving the clock. The stored figures stay unchanged.
    std::optional<std::chrono::system_clock::time_point> readyAt;
    bool refreshFails = false;
    bool accountsReady = true;
    double askedAccountTimeout = 0;
    int refreshCount = 0;
    int endedSessions = 0;
    // Not owned. The fixture's SetUp fills it in; operationGate() dereferences it, so a test using
    // this struct alone must set it first.
    TessellariumOperationGate* gate = nullptr;
    TessellariumInternetUsageState internet;
    bool renterdPreparedForTermination = false;
    BackupEngineCommonDocumentsState documents;
    // If this holds a coroutine lambda, its captures live in this member and not in the coroutine,
    // so do not replace it while a pass is still running. The same goes for publish.
    std::function<QCoro::Task<BackupEngineScanPassResult>(std::string)> scanPass;
    std::vector<std::string> scanTriggers;
    int commonDocumentsRuns = 0;
    BackupEnginePublicationReadiness status;
    int statusEvaluations = 0;
    int statusRefreshes = 0;
    // Empty both before the first refresh and after a refresh without a state; statusRefreshes
    // tells the two apart.
    std::optional<BackupEnginePendingSnapshotState> lastRefreshedState;
    std::function<QCoro::Task<void>(std::string)> publish;
    std::vector<std::string> publications;

    // The missing payloads' bytes and count the last evaluation was given.
    std::optional<std::pair<std::uint64_t, std::int64_t>> lastEvaluatedMissing;

    QCoro::Task<BackupEnginePublicationReadiness>
    pendingSnapshotPublicationStatus(const BackupEnginePendingSnapshotState&, std::uint64_t missingBytes,
                                     std::int64_t missingCount) override
    {
        ++statusEvaluations;
        lastEvaluatedMissing = std::pair(missingBytes, missingCount);
        co_return status;
    }
    void refreshPendingSnapshotPublicationStatus(const std::optional<BackupEnginePendingSnapshotState>& state,
                                                 const std::optional<BackupEnginePublicationReadiness>&, std::uint64_t,
                                                 std::int64_t) override
    {
        ++statusRefreshes;
        lastRefreshedState = state;
    }
    // Not a coroutine itself, so the reason is noted at the call, before the script or the base
    // class takes over.
    QCoro::Task<void> publishPendingSnapshot(std::string reason) override
    {
        publications.push_back(reason);
        if (publish)
            return publish(reason);
        return BackupEngineRunsEnvironment::publishPendingSnapshot(reason);
    }

    BackupEngineRenterdUploadFigures renterdUploadFigures() override
    {
        auto current = figures;
        if (readyAt && tess::now() >= *readyAt)
            current.isUploadReady = true;
        return current;
    }
    // Failed refreshes are counted too. The exception is thrown inside the coroutine, so it
    // reaches whoever awaits the task.
    QCoro::Task<void> refreshRenterdLiveState(std::stop_token) override
    {
        ++refreshCount;
        if (refreshFails)
            throw std::runtime_error("no launch configuration");
        co_return;
    }
    // Answers at once and never waits out the timeout, so a refusal takes no virtual time.
    QCoro::Task<bool> waitForUploadAccounts(double timeoutSeconds, std::stop_token) override
    {
        askedAccountTimeout = timeoutSeconds;
        co_return accountsReady;
    }
    QCoro::Task<void> endDurableBackupUploadSession() override
    {
        ++endedSessions;
        co_return;
    }
    // Saved Zira state counts as reconciled only when a test says so.
    bool warpReconciled = false;
    void requireReconciledWarpState(const std::string& title) override
    {
        if (!warpReconciled)
            BackupEngineRunsEnvironment::requireReconciledWarpState(title);
    }
    TessellariumOperationGate& operationGate() override { return *gate; }
    // Run at every awaited refresh of the daemon's live state: the daemon measuring anew.
    std::function<void()> onAwaitedLiveStateRefresh;
    // Requests that do not wait are ignored. For the others the callback runs before the task
    // ends, so figures it changes are in place when the caller resumes.
    QCoro::Task<void> requestLiveStateRefresh(bool waitsForCompletion, std::stop_token) override
    {
        if (waitsForCompletion && onAwaitedLiveStateRefresh)
            onAwaitedLiveStateRefresh();
        co_return;
    }
    TessellariumInternetUsageState internetUsageState() override { return internet; }
    bool didRenterdPrepareForApplicationTermination() override { return renterdPreparedForTermination; }
    BackupEngineCommonDocumentsState commonDocumentsState() override { return documents; }
    // Only counts the run and reports it; documents stays as the test set it.
    QCoro::Task<BackupEngineCommonDocumentsRunReport> createCommonDocumentsSnapshot() override
    {
        ++commonDocumentsRuns;
        co_return BackupEngineCommonDocumentsRunReport{3, tess::now()};
    }
    // The backup bucket's keys as the test lists them; none: the default refusal.
    std::optional<std::vector<std::string>> payloadKeys;
    QCoro::Task<std::vector<std::string>> listBackupObjectKeys(std::string prefix, std::stop_token token) override
    {
        if (!payloadKeys)
            return BackupEngineRunsEnvironment::listBackupObjectKeys(prefix, token);
        // This function returns the base class's task on one path, so it cannot use co_return
        // itself. The keys go in as a parameter, which the coroutine's frame keeps; a capture
        // would die with the temporary lambda.
        return [](std::vector<std::string> keys) -> QCoro::Task<std::vector<std::string>> { co_return keys; }(*payloadKeys);
    }
    // What a worker's listing gives for a prefix (none: the default, no worker can list); thrown when
    // `keysOnWorkerFail`.
    std::function<std::optional<std::vector<std::string>>(const std::string& prefix)> keysOnWorker;
    bool keysOnWorkerFail = false;
    QCoro::Task<std::optional<std::vector<std::string>>>
    listBackupObjectKeysOnWorker(std::string prefix, std::stop_token token) override
    {
        if (!keysOnWorker)
            co_return co_await BackupEngineRunsEnvironment::listBackupObjectKeysOnWorker(prefix, token);
        // Called before the failure check, so the script still sees the prefix of a listing that
        // then throws. Without a script keysOnWorkerFail has no effect.
        auto keys = keysOnWorker(prefix);
        if (keysOnWorkerFail)
            throw std::runtime_error("the worker's listing failed");
        co_return keys;
    }
    // The stop the last scan pass was handed.
    std::stop_token lastScanPassStop;
    QCoro::Task<BackupEngineScanPassResult> runScanPass(std::string trigger, bool,
                                                        std::stop_token stop) override
    {
        scanTriggers.push_back(trigger);
        // Kept before the script starts, because scanPass gets only the trigger; a script that
        // must notice a stop reads it here.
        lastScanPassStop = stop;
        if (scanPass)
            return scanPass(trigger);
        return BackupEngineRunsEnvironment::runScanPass(trigger, false, stop);
    }
};

struct NoBoundaryEnvironment : BackupEngineControllerEnvironment {
    std::filesystem::path program;
    bool commonDocuments = false;
    std::optional<std::filesystem::path> programFolder() override { return program; }
    void setZiraWriteBoundaryOpen(bool) override {}
    bool isCommonDocumentsSourceEnabled() override { return commonDocuments; }
    bool warpedFolders = false;
    bool hasKnownWarpedFolders() override { return warpedFolders; }
};

// A controller with a private engine folder, a manual virtual clock and a scripted environment.
struct RunsFixture : ::testing::Test {
    TemporaryDirectory folder;
    VirtualClock::Install clock{utc("2026-03-07T12:00:00Z"), VirtualClock::Mode::manual};
    std::shared_ptr<NoBoundaryEnvironment> environment = std::make_shared<NoBoundaryEnvironment>();
    std::shared_ptr<ScriptedRunsEnvironment> runs = std::make_shared<ScriptedRunsEnvironment>();
    MemorySettings settings;
    // The gate gets raw pointers to the settings, this object and relief, so it is declared after
    // them and destroyed before them.
    std::unique_ptr<TessellariumOwnerMutationFreezeGate> freeze;
    std::unique_ptr<TessellariumIdleMemoryReliefCoordinator> relief;
    std::unique_ptr<TessellariumOperationGate> gate;
    TessellariumMaintenanceCoordinator coordinator;
    std::unique_ptr<BackupEngineController> controller;

    void SetUp() override
    {
        environment->program = folder.path() / "Tessellarium";
        std::filesystem::create_directories(environment->program);
        freeze = std::make_unique<TessellariumOwnerMutationFreezeGate>(folder.path() / "no-marker");
        relief = std::make_unique<TessellariumIdleMemoryReliefCoordinator>([] {});
        TessellariumOperationGate::Environment gateEnvironment;
        gateEnvironment.settings = &settings;
        gateEnvironment.freezeGate = freeze.get();
        gateEnvironment.idleRelief = relief.get();
        gateEnvironment.relieveMemory = [] {};
        // Reads the program folder at each call, so a test may change it after SetUp.
        gateEnvironment.runtimeFolder = [this] { return std::optional<std::filesystem::path>(environment->program); };
        gate = std::make_unique<TessellariumOperationGate>(std::move(gateEnvironment));
        gate->setNetworkOperationCheck([](TessellariumOperationKind) -> QCoro::Task<void> { co_return; });
        runs->gate = gate.get();
    }

    // The controller goes first, then the coordinator's work is cancelled, and the event loop is
    // drained last so that what is still queued runs while the gate, environments and settings
    // exist.
    void TearDown() override
    {
        controller.reset();
        coordinator.cancelAll();
        drainEventLoop();
        (void)runSync(TessellariumActivityLogStore::shared().exportRecentText());
    }

    // Launches the engine; with a source folder unless told otherwise. Scheduling starts only when
    // the test asks for it.
    BackupEngineController& launch(bool withSource = true)
    {
        // A second launch builds the new controller before the assignment destroys the old one, so
        // reset controller first if the two must not overlap. The returned reference ends with its
        // controller.
        controller = std::make_unique<BackupEngineController>(settings, environment, *freeze, coordinator, true);
        // Put in place before the suspension is lifted, so that runs meet the script from the
        // start.
        controller->setRunsEnvironment(runs);
        controller->runScheduling().setSuspendedForTests(false);
        if (withSource) {
            const auto source = folder.path() / "Documents";
            std::filesystem::create_directories(source);
            // The id is new at every launch although the folder is the same, so do not expect it
            // to match across launches.
            controller->publishSourceFolders({BackupEngineSourceFolder{UUID::random(), source.string()}});
        }
        return *controller;
    }

    // Counts exact matches in the shared log, which nothing here empties between tests; compare
    // the counts before and after a step instead of relying on a total.
    static int loggedCount(const std::string& message)
    {
        int count = 0;
        for (const auto& entry : TessellariumActivityLogStore::shared().entries())
            if (entry.message == message)
                ++count;
        return count;
    }
};

} // namespace tess::test
