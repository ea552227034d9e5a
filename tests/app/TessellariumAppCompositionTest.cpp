// The program's composition root, through the same functions TessellariumAppServices::shared() builds
// the process-wide daemon service and engine with, over a local daemon of the test's own: each entry
// whose component exists is the real one (docs/stand-ins.md lists the rest).
#include "app/TessellariumAppComposition.h"
#include "engine/controller/BackupEngineControllerPartNeeds.h"
#include "tests/support/TestDaemonListener.h"

#include "app/presentation/TessellariumRestoreBrowserBackupSide.h"
#include "core/BackupEngineError.h"
#include "core/TessellariumActivityLogStore.h"
#include "core/TessellariumMaintenanceCoordinator.h"
#include "core/TessellariumOperationGate.h"
#include "core/TessellariumOwnerMutationFreezeGate.h"
#include "core/TessellariumSeedPhraseWords.h"
#include "core/UUID.h"
#include "engine/cache/BackupEngineConsumerAccounting.h"
#include "engine/cache/BackupEngineManifestCache.h"
#include "engine/compaction/BackupEngineCompactionJournal.h"
#include "engine/compaction/RenterdBackupEngineCompactionEnvironment.h"
#include "engine/controller/BackupEngineController.h"
#include "engine/journals/BackupEngineCompactionJournalState.h"
#include "engine/journals/PersistAuthoritativeFile.h"
#include "engine/recovery/BackupEngineRecoveryCheckpoints.h"
#include "engine/recovery/RenterdBackupEngineRecoveryCheckpointEnvironment.h"
#include "engine/recovery/TessellariumCompactRecoveryLocator.h"
#include "engine/recovery/TessellariumRecoveryAnchorChunk.h"
#include "engine/recovery/TessellariumRecoveryAnchorJournalFile.h"
#include "engine/restore/BackupEngineRestoreBrowser.h"
#include "engine/restore/RenterdBackupEngineRestoreServices.h"
#include "engine/retention/BackupEngineRetentionPolicy.h"
#include "engine/runs/RenterdBackupEngineRunsEnvironment.h"
#include "engine/scan/BackupEngineSourceScan.h"
#include "engine/seedrecovery/BackupEngineSeedRecovery.h"
#include "engine/seedrecovery/BackupEngineSeedRecoveryInstall.h"
#include "engine/startup/BackupEngineStartupEnvironment.h"
#include "engine/startup/TessellariumRecoveryGenerations.h"
#include "platform/EventLoop.h"
#include "recovery-lab/TessellariumRecoveryLabController.h"
#include "recovery-lab/TessellariumRecoveryLabSeedCopy.h"
#include "recovery-lab/TessellariumRecoveryLabSeedFingerprint.h"
#include "recovery-lab/TessellariumRecoveryLabSeedRecoveryServices.h"
#include "renterd/RenterdServiceDefaults.h"
#include "renterd/RenterdServiceError.h"
#include "renterd/account/RenterdAccountActivity.h"
#include "renterd/account/TessellariumAccountService.h"
#include "renterd/account/TessellariumAccountUsageSnapshot.h"
#include "renterd/configuration/RenterdConfigurationPolicy.h"
#include "renterd/configuration/RenterdProtectedObjectHealth.h"
#include "renterd/configuration/TessellariumRedundancyPreset.h"
#include "renterd/configuration/TessellariumRedundancySettingsStore.h"
#include "renterd/internet/TessellariumInternetUsageService.h"
#include "renterd/livestate/RenterdLiveStateRefresher.h"
#include "renterd/records/RenterdJSON.h"
#include "renterd/records/RenterdObjectRecords.h"
#include "renterd/seed/RenterdWalletSeedCustody.h"
#include "tests/app/AppCompositionFixture.h"
#include "tests/engine-e2e/JournalKillKinds.h"
#include "tests/renterd-e2e/ObjectTransferFixture.h"
#include "tests/support/BackupEngineControllerTestAccess.h"
#include "tests/support/Failures.h"
#include "tests/support/FileContents.h"
#include "tests/support/GeneratorBytes.h"
#include "tests/support/KillPoint.h"
#include "tests/support/LiveHeapBytes.h"
#include "tests/support/PacedVirtualTime.h"
#include "tests/support/RunSync.h"
#include "tests/support/ScriptedHttpServer.h"
#include "tests/support/ScriptedPathMonitor.h"
#include "tests/support/SelfChildProcess.h"
#include "tests/support/SourceEntries.h"
#include "tests/warp-model/WarpModelSamples.h"
#include "warp-shared/TessellariumWarpSharedFreshMutationAdmission.h"
#include "warp-shared/TessellariumWarpSharedManifestIndexes.h"
#include "warp-shared/TessellariumWarpSharedMutationLock.h"
#include "warp/TessellariumWarpController.h"
#include "warp/model/TessellariumWarpManifestCodec.h"
#include "warp/send/TessellariumWarpSendPipeline.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <mutex>
#include <random>
#include <span>
#include <sys/stat.h>
#include <sys/wait.h>
#include <typeinfo>
#include <unistd.h>

using namespace tess;
using tess::test::AppComposition;
using tess::test::ProgramPath;

namespace {

const std::string kStoredManifest = "manifest_20250101000000_Z.json.lzfse";
const std::string kLostManifest = "manifest_20250102000000_Z.json.lzfse";

TEST_F(AppComposition, EachEntryWhoseComponentExistsIsTheRealOne)
{
    // One row per entry of docs/stand-ins.md whose component exists; each check fails while the
    // program's composition leaves the stand-in in its place.
    struct Row {
        const char* entry;
        std::function<void()> check;
    };
    const auto& c = service->collaborators();
    const auto runs = [&] {
        return std::dynamic_pointer_cast<RenterdBackupEngineRunsEnvironment>(engine->runsEnvironment());
    };
    const std::vector<Row> rows = {
        {"runs environment", [&] { EXPECT_TRUE(runs()); }},
        {"start-up environment",
         [&] {
             EXPECT_TRUE(std::dynamic_pointer_cast<RenterdLaunchStartupEnvironment>(
                 BackupEngineControllerTestAccess::startupEnvironment(*engine)));
         }},
        {"scan pass feed environment",
         [&] {
             const auto& feed = *BackupEngineControllerTestAccess::scanPassFeedEnvironment(*engine);
             EXPECT_NE(typeid(feed), typeid(BackupEngineScanPassFeedEnvironment));
         }},
        {"publication checkpoints", [&] { EXPECT_TRUE(runs() && runs()->recoveryCheckpoints); }},
        {"refreshRecoveryCheckpointStatus",
         [&] {
             // The checkpoints' status refresh takes up an anchor journal written since the engine loaded
             // its own and publishes what the bucket holds; the base class's left both as they were.
             const auto journalFile = BackupEngineControllerTestAccess::engineDirectoryURL(*engine) /
                                      std::string(kRecoveryAnchorJournalFileName);
             (void)markRecoveryAnchorBroadcastPending(std::vector<std::uint8_t>(40, 7), 1, journalFile);
             BackupEngineControllerTestAccess::changeLiveState(*engine, [](BackupEngineLiveState& state) {
                 state.recoveryBundlePruneStatus = "stale";
                 state.latestRecoveryBundleGeneration = 0;
             });
             test::runSync(BackupEngineControllerTestAccess::startupEnvironment(*engine)
                               ->refreshRecoveryCheckpointStatus({}));
             EXPECT_EQ(engine->liveState().get().latestRecoveryBundleGeneration, 1);
             EXPECT_EQ(engine->liveState().get().recoveryBundlePruneStatus, "No recovery bundles");
             std::filesystem::remove(journalFile);
             BackupEngineControllerTestAccess::loadRecoveryAnchorJournal(*engine);
         }},
        {"isAutomaticSchedulingSuspended, campaignFenceState",
         [&] {
             for (const bool suspended : {false, true}) {
                 engine->runScheduling().setSuspendedForTests(suspended);
                 EXPECT_EQ(c.isAutomaticSchedulingSuspended(), suspended);
                 EXPECT_EQ(c.campaignFenceState().isAutomaticSchedulingExplicitlySuspendedForMCPTests,
                           suspended);
             }
         }},
        {"isProtectedLaunchAuthorizedUnderOwnerFreeze",
         [&] {
             EXPECT_EQ(c.isProtectedLaunchAuthorizedUnderOwnerFreeze(),
                       engine->isProtectedLaunchAuthorizedUnderOwnerFreeze());
         }},
        {"protectedObjectReferenceSelection, protectedObjectReferenceSelectionRevision",
         [&] {
             // Until Zira answers nothing of it is known, so the set is never whole; without a snapshot
             // and with the program's Zira (no Zira data) nothing is protected, and that answer is whole.
             EXPECT_FALSE(c.protectedObjectReferenceSelection()->isComplete);
             const auto before = c.protectedObjectReferenceSelectionRevision();
             ASSERT_TRUE(before);
             const auto warp = programWarp();
             ASSERT_TRUE(installWarpIntoBackupEngine(*engine, *engineEnvironment, engineWarpAnswers(*warp)));
             // Zira's answers make another selection, so what it is made of is another revision.
             const auto after = c.protectedObjectReferenceSelectionRevision();
             ASSERT_TRUE(after);
             EXPECT_NE(*after, *before);
             EXPECT_EQ(c.protectedObjectReferenceSelectionRevision(), after);
             const auto selection = c.protectedObjectReferenceSelection();
             ASSERT_TRUE(selection);
             EXPECT_TRUE(selection->references.empty());
             EXPECT_TRUE(selection->isComplete);
             EXPECT_FALSE(
                 BackupEngineControllerEnvironment().consumerWarpAccounting().isProtectedSetComplete);
             installWarpIntoBackupEngine(*engine, *engineEnvironment, {});
         }},
        {"isBackupBrowserLoadingTree",
         [&] {
             for (const bool loading : {true, false}) {
                 BackupEngineControllerTestAccess::changeLiveState(
                     *engine,
                     [loading](BackupEngineLiveState& state) { state.isBackupBrowserLoadingTree = loading; });
                 EXPECT_EQ(c.isBackupBrowserLoadingTree(), loading);
             }
         }},
        {"consumerWarpAccounting, hasKnownWarpedFolders, Zira manifests in compaction",
         [&] {
             // The program's Zira controller answers once installed: its share of the accounting is whole
             // over an empty mirror, it knows no folder, and compaction has its manifests to keep (the
             // engine alone has no reader, so compaction would leave everything once Zira knew a folder).
             EXPECT_FALSE(compactionNeeds(*engine).readWarpManifestMirror());
             const auto warp = programWarp();
             ASSERT_TRUE(installWarpIntoBackupEngine(*engine, *engineEnvironment, engineWarpAnswers(*warp)));
             EXPECT_TRUE(engineEnvironment->consumerWarpAccounting().isProtectedSetComplete);
             EXPECT_FALSE(engineEnvironment->hasKnownWarpedFolders());
             const auto mirror = compactionNeeds(*engine).readWarpManifestMirror();
             ASSERT_TRUE(mirror);
             EXPECT_TRUE(mirror->visibleEntries.empty());
             installWarpIntoBackupEngine(*engine, *engineEnvironment, {});
         }},
        {"setZiraWriteBoundaryOpen",
         [&] {
             // The launch opened the shared write boundary (no freeze marker); closing and opening it
             // again write and remove the exact sentinel. The engine's own default refuses.
             const auto sentinel = TessellariumWarpSharedFreshMutationAdmissionPaths::make().barrierFileURL;
             EXPECT_FALSE(std::filesystem::exists(sentinel));
             engineEnvironment->setZiraWriteBoundaryOpen(false);
             EXPECT_EQ(inspectWriteBoundarySentinel(sentinel),
                       TessellariumWarpSharedWriteBoundarySentinelState::exactSentinel);
             engineEnvironment->setZiraWriteBoundaryOpen(true);
             EXPECT_FALSE(std::filesystem::exists(sentinel));
             EXPECT_EQ(test::failureTextOf(
                           [] { BackupEngineControllerEnvironment().setZiraWriteBoundaryOpen(true); }),
                       "Zira write boundary failed. The shared Zira write boundary is unavailable.");
         }},
        {"restore services",
         [&] {
             const auto services = makeRenterdRestoreServices(*service);
             ASSERT_TRUE(services.isRetryableRenterdError);
             EXPECT_TRUE(services.isRetryableRenterdError(
                 std::make_exception_ptr(std::runtime_error("database is locked"))));
             ASSERT_TRUE(services.waitForLocalDatabaseMaintenanceToFinish);
             EXPECT_NO_THROW(test::runSync(services.waitForLocalDatabaseMaintenanceToFinish({})));
             // The restore's read preflight is the supervisor's: under the owner freeze it refuses.
             ASSERT_TRUE(services.recoverReachabilityForForegroundStorageRead);
             freeze = true;
             EXPECT_EQ(test::failureTextOf([&] {
                           test::runSync(services.recoverReachabilityForForegroundStorageRead(
                               "the backup restore", {}));
                       }),
                       "Fresh Installation owner freeze rejected generic Ziz3 Oreve reachability recovery.");
             freeze = false;
         }},
        {"idle database maintenance",
         [&] {
             // The daemon's own: under the owner freeze it is refused with the daemon's reason, never a
             // silent success nor the stand-in's "not available".
             freeze = true;
             const auto refusal = test::failureTextOf(
                 [&] { test::runSync(engine->runsEnvironment()->runIdleZiz3OreveDatabaseMaintenance()); });
             freeze = false;
             EXPECT_NE(refusal, "no failure");
             EXPECT_EQ(refusal.find("not available yet"), std::string::npos) << refusal;
         }},
        {"accountUsageEngineFigures",
         [&] {
             // The engine's own figures: its live state's snapshot count and the retained deleted
             // bytes it caches; the stand-in would report no snapshot at all.
             const auto figures = c.accountUsageEngineFigures();
             EXPECT_EQ(figures.manifestCount, engine->liveState().get().manifestCount);
             EXPECT_EQ(figures.retainedDeletedLogicalBytes, engine->consumerRetainedDeletedLogicalBytes());
         }},
        {"internetUsageState",
         [&] {
             // The program's policy, not the stand-in's missing network path.
             EXPECT_EQ(c.internetUsageState(), TessellariumInternetUsageService::shared().state.get());
             auto paused = TessellariumInternetUsageService::shared().state.get();
             const auto before = paused;
             paused.policy = TessellariumInternetUsagePolicy::paused;
             TessellariumInternetUsageService::shared().state.set(paused);
             EXPECT_TRUE(c.internetUsageState().blocksAutomaticTransfers());
             TessellariumInternetUsageService::shared().state.set(before);
         }},
        {"pending snapshot publication status",
         [&] {
             BackupEnginePendingSnapshotState pending;
             pending.capturedAt = pending.firstPendingChangeAt = pending.lastScanFinishedAt = tess::now();
             engine->runsEnvironment()->refreshPendingSnapshotPublicationStatus(pending, std::nullopt, 5, 1);
             EXPECT_TRUE(engine->liveState().get().pendingSnapshot.pendingSnapshotExists);
             EXPECT_EQ(engine->liveState().get().pendingSnapshot.pendingSnapshotDeltaBytesUsed, 5u);
             // The stage's record: the figures just shown, kept once the pending snapshot is gone and
             // forgotten when the next flow session starts.
             const auto record = engine->liveState().get().lastCompletedPendingSnapshotStageRecord;
             ASSERT_TRUE(record);
             EXPECT_EQ(record->capturedAt, pending.capturedAt);
             EXPECT_EQ(record->deltaBytesUsed, 5u);
             EXPECT_EQ(record->deltaPayloadCount, 1);
             engine->runsEnvironment()->refreshPendingSnapshotPublicationStatus(std::nullopt, std::nullopt, 0,
                                                                                0);
             EXPECT_FALSE(engine->liveState().get().pendingSnapshot.pendingSnapshotExists);
             EXPECT_EQ(engine->liveState().get().lastCompletedPendingSnapshotStageRecord, record);
             BackupEngineControllerTestAccess::beginFlowPresentation(*engine, tess::now());
             EXPECT_FALSE(engine->liveState().get().lastCompletedPendingSnapshotStageRecord);
         }},
        {"pending snapshot shown before its evaluation",
         [&] {
             // The figures a scan shows once it has saved its pending snapshot are read from the record
             // where it lies: a copy of it for the call stood beside a large tree's entries at the end of
             // its scan, every entry held twice (at a million files, 650 MiB instead of 500).
             constexpr std::int64_t kFiles = 20000;
             BackupEnginePendingSnapshotState pending;
             pending.capturedAt = pending.firstPendingChangeAt = pending.lastScanFinishedAt = tess::now();
             pending.entries.reserve(kFiles);
             for (std::int64_t index = 0; index < kFiles; ++index) {
                 BackupEngineSnapshotEntry entry;
                 entry.path =
                     "/source/a folder of photographs from the summer/" + std::to_string(index) + ".jpg";
                 entry.size = 3;
                 pending.entries.push_back(std::move(entry));
             }
             const auto before = test::liveHeapBytes();
             std::int64_t highest = before;
             bool notified = false;
             auto watch = engine->liveState().subscribe([&](const BackupEngineLiveState&) {
                 notified = true;
                 highest = std::max(highest, test::liveHeapBytes());
             });
             engine->runsEnvironment()->showPendingSnapshotBeforeEvaluation(pending, 7, 2);
             watch.cancel();
             const auto& shown = engine->liveState().get().pendingSnapshot;
             EXPECT_TRUE(shown.pendingSnapshotExists);
             EXPECT_EQ(shown.pendingSnapshotFileCount, kFiles);
             EXPECT_EQ(shown.pendingSnapshotLogicalBytesUsed, static_cast<std::uint64_t>(3 * kFiles));
             EXPECT_EQ(shown.pendingSnapshotDeltaBytesUsed, 7u);
             EXPECT_EQ(shown.pendingSnapshotDeltaPayloadCount, 2);
             // The entries take about 6 MB; what the live state's change holds is a few KB.
             ASSERT_TRUE(notified);
             EXPECT_LT(highest - before, 1 << 20) << (highest - before) << " bytes";
             engine->runsEnvironment()->refreshPendingSnapshotPublicationStatus(std::nullopt, std::nullopt, 0,
                                                                                0);
         }},
        {"recoverForDurableBackupPublication",
         [&] {
             // The supervisor's recovery: the daemon that answers on the configured address is adopted
             // (a stand-in that only returns would announce nothing).
             std::vector<std::string> statuses;
             auto watch = service->liveState.subscribe([&](const RenterdLiveState& state) {
                 statuses.push_back(state.currentOperationDescription);
             });
             test::runSync(c.recoverForDurableBackupPublication(configuration, password(), std::nullopt, {}));
             watch = Subscription();
             EXPECT_NE(
                 std::find(statuses.begin(), statuses.end(), "Connected to an existing renterd daemon."),
                 statuses.end())
                 << ::testing::PrintToString(statuses);
         }},
        {"snapshot deletion services",
         [&] {
             // The restore browser's backup side as the program builds it: its deletion lists the bucket
             // through the engine and finds a snapshot that is not there already gone; without the daemon's
             // services it would refuse before looking.
             TessellariumOperationGate::shared().setNetworkOperationCheck(
                 [](TessellariumOperationKind) -> QCoro::Task<void> { co_return; });
             TessellariumRestoreBrowserBackupSide side(*engine, TessellariumOperationGate::shared(),
                                                       service.get(),
                                                       &TessellariumInternetUsageService::shared());
             installSnapshotDeletionCheckpointSteps(side, *engine);
             EXPECT_NO_THROW(test::runSync(side.deleteSnapshot(kLostManifest)));
             EXPECT_TRUE(
                 logged("Snapshot " + kLostManifest +
                        " was already absent when delete was requested, so Tessellarium treated the delete "
                        "as a no-op."));
             EXPECT_FALSE(
                 BackupEngineControllerTestAccess::snapshotDeletionQueue(*engine).contains(kLostManifest));
         }},
        {"isRetentionPolicyMirror",
         [&] {
             // The retention policy store's choice; the engine's own default is never the mirror.
             auto& store = BackupEngineRetentionPolicyStore::shared();
             const auto before = store.policy.get();
             const auto environment = makeApplicationEngineEnvironment();
             store.policy.set(presetPolicy(BackupEngineRetentionPolicyPreset::mirror));
             EXPECT_TRUE(environment->isRetentionPolicyMirror());
             EXPECT_FALSE(BackupEngineControllerEnvironment().isRetentionPolicyMirror());
             store.policy.set(before);
             EXPECT_EQ(environment->isRetentionPolicyMirror(),
                       before.normalized() == presetPolicy(BackupEngineRetentionPolicyPreset::mirror));
         }},
        {"backupEngineLastErrorDescription",
         [&] {
             // The engine's own error, not the stand-in's "The backup engine is not available."
             auto state = engine->liveState().get();
             const auto before = state.lastErrorDescription;
             state.lastErrorDescription = "The engine's own error.";
             BackupEngineControllerTestAccess::publishLiveState(*engine, state);
             EXPECT_EQ(c.backupEngineLastErrorDescription(), "The engine's own error.");
             state.lastErrorDescription = before;
             BackupEngineControllerTestAccess::publishLiveState(*engine, state);
             EXPECT_EQ(c.backupEngineLastErrorDescription(), before);
         }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.entry);
        row.check();
    }
}

// Zira's answers as the program installs them: what its visible Warps hold reaches the engine's consumer
// accounting and, through it, the live state's protected objects; its known folders keep background
// maintenance allowed without a snapshot and are counted in the account's usage record by their size.
TEST_F(AppComposition, ZirasWarpedFoldersReachTheEnginesAccountingAndTheUsageRecord)
{
    using NS = TessellariumPayloadNamespace;
    auto docs = test::sampleManifest();
    docs.status = TessellariumWarpStatus::replaced;
    mirrorWarpManifest(docs);
    const auto uploading = test::secondSampleManifest(TessellariumWarpStatus::uploading);
    mirrorWarpManifest(uploading);
    const auto warp = programWarp();
    EXPECT_FALSE(engineEnvironment->hasKnownWarpedFolders()) << "Zira is not asked before it is installed";
    ASSERT_TRUE(installWarpIntoBackupEngine(*engine, *engineEnvironment, engineWarpAnswers(*warp)));
    EXPECT_FALSE(installWarpIntoBackupEngine(*engine, *std::make_shared<BackupEngineControllerEnvironment>(),
                                             engineWarpAnswers(*warp)));

    // Both are known folders, so background maintenance has something to keep; only the replaced one is
    // visible and holds objects.
    EXPECT_TRUE(engineEnvironment->hasKnownWarpedFolders());
    const auto references = engine->consumerProtectedPayloadReferences();
    EXPECT_TRUE(references.isComplete);
    EXPECT_EQ(references.references,
              (TessellariumPayloadReferenceSet{{NS::warp, docs.manifestKey},
                                               {NS::warp, "devices/device_1/payloads/p2"},
                                               {NS::backup, "payload_0123"},
                                               {NS::warp, "devices/device_1/payloads/p1"}}));
    const auto selection = service->collaborators().protectedObjectReferenceSelection();
    ASSERT_TRUE(selection);
    EXPECT_TRUE(selection->references.contains({RenterdProtectedObjectNamespace::warp, docs.manifestKey}));
    EXPECT_TRUE(selection->references.contains({RenterdProtectedObjectNamespace::backup, "payload_0123"}));

    // The usage record is given both known folders and counts the replaced one's 20 bytes; the one
    // still uploading protects nothing yet.
    RenterdService::Collaborators entries;
    installBackupEngineEntries(
        entries, [this]() -> BackupEngineController& { return *engine; },
        [&warp] { return warp->runtimeState.get().knownWarpedFolders; });
    const auto figures = entries.accountUsageEngineFigures();
    EXPECT_EQ(std::set<std::string>({figures.warpedFolders.at(0).status, figures.warpedFolders.at(1).status}),
              (std::set<std::string>{"replaced", "uploading"}));
    EXPECT_EQ(figures.warpedFolders.at(0).logicalBytesUsed + figures.warpedFolders.at(1).logicalBytesUsed,
              40u);
    EXPECT_EQ(makeAccountUsageSnapshot(service->liveState.get(), figures,
                                       TessellariumRedundancyPreset::balanced, tess::now())
                  .warpProtectedBytes,
              20u);

    // Storage compaction's reader: every entry of the visible Zira, nothing of the uploading one. The
    // Backup payload it reuses is what retention, snapshot deletion and the start-up cleanups (all through
    // the start-up environment) keep.
    const auto mirror = compactionNeeds(*engine).readWarpManifestMirror();
    ASSERT_TRUE(mirror);
    EXPECT_EQ(mirror->visibleEntries.size(), docs.entries.size());
    EXPECT_TRUE(mirror->unreadableFileNames.empty());
    EXPECT_EQ(engine->startupEnvironment()->warpReferencedBackupPayloadKeys(),
              std::set<std::string>{"payload_0123"});
    // While a local Zira change waits, all of them refuse, and so do the runs.
    writeFileBytes(warpRoot() / "LocalMutationJournal.json", test::sampleLocalMutationJournalText());
    const std::string waiting =
        "is waiting for Tessellarium to reconcile an interrupted local Zira transaction";
    EXPECT_NE(
        test::failureTextOf([&] { (void)compactionNeeds(*engine).readWarpManifestMirror(); }).find(waiting),
        std::string::npos);
    EXPECT_NE(test::failureTextOf([&] {
                  (void)engine->startupEnvironment()->warpReferencedBackupPayloadKeys();
              }).find(waiting),
              std::string::npos);
    EXPECT_EQ(test::failureTextOf(
                  [&] { engine->startupEnvironment()->requireReconciledWarpState("Deleting a snapshot"); }),
              "Zira recovery in progress failed. Deleting a snapshot " + waiting +
                  ". Every copy remains protected.");
    EXPECT_NE(test::failureTextOf([&] {
                  engine->runsEnvironment()->requireReconciledWarpState("Backing up");
              }).find(waiting),
              std::string::npos);
    std::filesystem::remove(warpRoot() / "LocalMutationJournal.json");

    // Both Warps restored here: nothing of them is protected any more, and the references in use follow
    // once the known folders are rebuilt.
    const auto revision = warp->consumerAccountingRevision();
    writeDestroyedManifestRecords(
        {{docs.warpID, docs.manifestKey, docs.originalFolderPath, tess::now()},
         {uploading.warpID, uploading.manifestKey, uploading.originalFolderPath, tess::now()}},
        warpRoot());
    (void)warp->refreshKnownWarpedFolders();
    EXPECT_FALSE(engineEnvironment->hasKnownWarpedFolders());
    EXPECT_TRUE(engine->consumerProtectedPayloadReferences().references.empty());
    EXPECT_EQ(warp->consumerAccountingRevision(), revision + 1);
    installWarpIntoBackupEngine(*engine, *engineEnvironment, {});
}

TEST_F(AppComposition, TheLiveStateMeasuresTheObjectsThePublishedSnapshotsProtect)
{
    test::runSync(service->objectTransfer().uploadBackupObject("stored manifest", kStoredManifest, {2, 3}));
    const auto summary = [](const std::string& key) {
        BackupEngineSnapshotSummary s;
        s.id = key;
        s.manifestKey = key;
        return s;
    };

    BackupEngineControllerTestAccess::publishBrowserSnapshotSummaries(*engine, {summary(kStoredManifest)});
    auto health = measuredHealth();
    ASSERT_TRUE(health.calculatedAt);
    EXPECT_EQ(health.referenceCount, 1);
    EXPECT_EQ(health.presentCount, 1);
    EXPECT_EQ(health.missingCount, 0);
    // The manifest is not in the local index: the set is known to be incomplete.
    EXPECT_FALSE(health.isReferenceSetComplete);

    BackupEngineControllerTestAccess::publishBrowserSnapshotSummaries(
        *engine, {summary(kStoredManifest), summary(kLostManifest)});
    health = measuredHealth();
    EXPECT_EQ(health.referenceCount, 2);
    EXPECT_EQ(health.presentCount, 1);
    EXPECT_EQ(health.missingCount, 1);

    // Once recorded by a refresh pass, a missing object is what the restart gate reads. A pass still
    // under way from before measured the older set; the pass here starts after it.
    test::driveEventLoopUntil([this] { return !service->liveStateRefresher().isRefreshingLiveState(); });
    test::runSync(service->liveStateRefresher().refreshLiveState(configuration, password()));
    EXPECT_EQ(service->liveState.get().protectedObjectHealthCondition(),
              RenterdProtectedObjectHealthCondition::missing);
}

TEST_F(AppComposition, AFailedUploadStopsTheFlowOnceAndTheSchedulerWaitsForTheNextSlot)
{
    writeFileAboveTheUploadGate(prepareForRuns());
    daemon->failRoute("PUT", "/api/worker/object/payload_", 500, "disk on fire", -1);

    const auto now = tess::now();
    const auto slot = backupEngineAutomaticBackupSlotStart(now);
    test::runSync(BackupEngineControllerTestAccess::runDueAutomaticBackup(*engine, slot));

    // The upload's failure is the run's outcome, recorded once as the unresolved failure.
    const auto& live = engine->liveState().get();
    ASSERT_TRUE(live.lastScanOutcomeDescription);
    EXPECT_NE(live.lastScanOutcomeDescription->find("big.bin"), std::string::npos)
        << *live.lastScanOutcomeDescription;
    EXPECT_EQ(live.activityDescription, *live.lastScanOutcomeDescription);
    ASSERT_TRUE(BackupEngineControllerTestAccess::runJournalState(*engine));
    EXPECT_EQ(BackupEngineControllerTestAccess::runJournalState(*engine)->phase,
              BackupEngineRunJournalPhase::failed);
    ASSERT_TRUE(engine->runScheduling().unresolvedFailure());
    EXPECT_NE(engine->runScheduling().unresolvedFailure()->find("FIFO payload upload"), std::string::npos)
        << *engine->runScheduling().unresolvedFailure();
    // The flow's counts are reset, so the scheduler sleeps to the next slot boundary instead of running
    // the same slot again five seconds later (and rewriting the run journal each time).
    EXPECT_EQ(live.currentFlowRemainingPayloadPartCount, 0);
    EXPECT_EQ(live.currentFlowRemainingPayloadBytesUsed, 0u);
    const auto after = tess::now();
    EXPECT_EQ(BackupEngineControllerTestAccess::nextAutomaticBackupDate(*engine, after),
              backupEngineAutomaticBackupSlotStart(after) + std::chrono::hours(3));
    EXPECT_FALSE(engine->liveState().get().isRunningBackup);
    EXPECT_EQ(TessellariumOperationGate::shared().state().activeKind, TessellariumOperationKind::idle);
}

TEST_F(AppComposition, AnUploadCutOffByAPausedPolicyEndsWithThePolicysRefusalAndTheSchedulerWaitsForIt)
{
    writeFileAboveTheUploadGate(prepareForRuns());
    // The person pauses all transfers once the package's upload has begun: the internet usage service
    // suspends the daemon service's network use, so the upload's next request is cut off.
    auto& internet = TessellariumInternetUsageService::shared();
    const auto before = internet.state.get();
    bool paused = false;
    auto watch = engine->liveState().subscribe([&](const BackupEngineLiveState& live) {
        if (paused || live.currentUploadTotalBytes == 0)
            return;
        paused = true;
        auto state = internet.state.get();
        state.policy = TessellariumInternetUsagePolicy::paused;
        internet.state.set(state);
        service->isNetworkSuspendedByInternetPolicy.set(true);
    });

    const auto slot = backupEngineAutomaticBackupSlotStart(tess::now());
    test::runSync(BackupEngineControllerTestAccess::runDueAutomaticBackup(*engine, slot));
    watch = Subscription();
    ASSERT_TRUE(paused);

    // The policy's refusal, not a plain cancellation, is what the run ended with; the slot waits for the
    // internet connection as a retry a minute on, and stays blocked while the pause lasts.
    const auto& live = engine->liveState().get();
    EXPECT_EQ(live.lastErrorDescription.value_or(""),
              "Internet usage failed. Backup is waiting: You paused all Tessellarium network transfers.");
    EXPECT_FALSE(live.isRunningBackup);
    EXPECT_EQ(TessellariumOperationGate::shared().state().activeKind, TessellariumOperationKind::idle);
    EXPECT_TRUE(live.isAutomaticBackupRetryPending);
    EXPECT_EQ(live.automaticBackupRetryReason.value_or(""), "Waiting for the internet connection to return.");
    ASSERT_TRUE(live.automaticBackupRetryAt);
    EXPECT_EQ(*live.automaticBackupRetryAt - tess::now(), std::chrono::seconds(60));
    EXPECT_FALSE(BackupEngineControllerTestAccess::isAutomaticBackupDue(*engine, tess::now()));
    EXPECT_FALSE(
        BackupEngineControllerTestAccess::isAutomaticBackupDue(*engine, *live.automaticBackupRetryAt));
    // The refusal is no failure of the run: the journal keeps the phase it was in.
    ASSERT_TRUE(BackupEngineControllerTestAccess::runJournalState(*engine));
    EXPECT_NE(BackupEngineControllerTestAccess::runJournalState(*engine)->phase,
              BackupEngineRunJournalPhase::failed);
    service->isNetworkSuspendedByInternetPolicy.set(false);
    internet.state.set(before);
}

TEST_F(AppComposition, TheProgramsStartupEnvironmentResumesAReplayPutOffUnderTheOwnerFreeze)
{
    // The launch load put the run-journal transition off while the freeze held; the start-up
    // reconciliation carries it out through the program's start-up environment, which resumes the
    // held pending snapshot's queue (the base environment's answer drops it).
    const auto source = prepareForRuns();
    BackupEnginePendingSnapshotState pending;
    pending.capturedAt = pending.firstPendingChangeAt = pending.lastScanFinishedAt = tess::now();
    pending.sourceRoots = {source.string()};
    pending.entries = {*test::sourceEntryOf(source)};
    pending.capturedRedundancySettings = {2, 3};
    engine->pendingSnapshot().save(pending);
    engine->pendingSnapshot().hold(pending);
    ASSERT_FALSE(BackupEngineControllerTestAccess::runJournalState(*engine));

    test::runSync(
        BackupEngineControllerTestAccess::startupEnvironment(*engine)->resumeInterruptedBackupQueue({}));

    ASSERT_TRUE(BackupEngineControllerTestAccess::runJournalState(*engine));
    EXPECT_EQ(BackupEngineControllerTestAccess::runJournalState(*engine)->phase,
              BackupEngineRunJournalPhase::waitingForRenterdNetwork);
    EXPECT_EQ(BackupEngineControllerTestAccess::runJournalState(*engine)->reason,
              "Recovered pending snapshot state and resumed waiting for renterd network clearance.");
}

// The internet usage service, once its policy finds the daemon usable again, wakes a backup that waits
// for the internet through the hook the composition root installs; the service's own default leaves it
// waiting.
TEST_F(AppComposition, ADaemonUsableAgainWakesTheBackupThatWaitsForTheInternet)
{
    // Live scheduling and internet use allowed, but no source folder, so that the woken slot starts no run.
    auto shared = TessellariumInternetUsageService::shared().state.get();
    shared.policy = TessellariumInternetUsagePolicy::unlimited;
    shared.pathStatus = TessellariumNetworkPathStatus::satisfied;
    TessellariumInternetUsageService::shared().state.set(shared);
    engine->runScheduling().setSuspendedForTests(false);
    test::MemorySettings internetSettings;
    TessellariumInternetUsageCollaborators around;
    around.setNetworkActivitySuspended = [](bool, std::string) -> QCoro::Task<bool> { co_return false; };
    around.applyBandwidthLimits = [](std::int64_t, std::int64_t, bool, std::stop_token) -> QCoro::Task<void> {
        co_return;
    };
    around.daemonView = [] {
        TessellariumDaemonNetworkView view;
        view.isApiResponsive = true;
        return view;
    };
    TessellariumInternetUsageService internet(
        internetSettings, std::make_unique<test::ScriptedPathMonitor>(),
        withInternetUsageDefaults(around, [this]() -> RenterdService& { return *service; }));
    auto allowed = internet.state.get();
    allowed.policy = TessellariumInternetUsagePolicy::unlimited;
    allowed.pathStatus = TessellariumNetworkPathStatus::satisfied;
    internet.state.set(allowed);
    installConnectivityRecovery(internet, *engine);
    ASSERT_TRUE(engine->runsEnvironment()->renterdUploadFigures().isUploadReady);
    ASSERT_TRUE(BackupEngineControllerTestAccess::scheduleAutomaticBackupRetry(
        *engine, tess::now(), "Internet usage is paused.", 600));

    test::runSync(internet.applyCurrentPolicyToRenterd(true));

    EXPECT_TRUE(logged("Internet is available again. Waking the waiting scheduled backup now."));
    internet.stop();
}

// The protection choice the composition root gives the engine's checkpoints is the one the daemon's
// upload settings follow; the policy's own default would read the process-wide store.
TEST_F(AppComposition, TheDaemonsUploadSettingsFollowTheEnginesProtectionChoice)
{
    test::MemorySettings choiceSettings;
    TessellariumRedundancySettingsStore choice(
        choiceSettings, [] { return false; },
        redundancySettingsNeeds([this]() -> RenterdService& { return *service; }));
    installBackupEngineEnvironments(*engine, *service, *freezeGate, &choice);
    EXPECT_EQ(&service->configurationPolicy().redundancySettingsStore(), &choice);
    // The fixture's environments again, before the test's store goes.
    test::driveEventLoopUntil([&] { return !engine->isStartupPendingSnapshotRecoveryRunning(); });
    installBackupEngineEnvironments(*engine, *service, *freezeGate, nullptr);
    test::driveEventLoopUntil([&] { return !engine->isStartupPendingSnapshotRecoveryRunning(); });
    service->configurationPolicy().installRedundancySettingsStore(
        TessellariumRedundancySettingsStore::shared());
}

TEST_F(AppComposition, TheMetadataCleanupOwedByADeletionWaitsForThePauseAndStartsWithIt)
{
    prepareForRuns();
    engine->scheduleDeferredSnapshotDeleteMetadataCleanup(kStoredManifest);
    EXPECT_TRUE(logged("Deferred local renterd metadata cleanup after deleting " + kStoredManifest +
                       " until the engine is paused."));
    EXPECT_FALSE(BackupEngineControllerTestAccess::isDeferredSnapshotDeleteMetadataCleanupRunning(*engine));
    EXPECT_TRUE(BackupEngineControllerTestAccess::isDeferredSnapshotDeleteMetadataCleanupWaiting(*engine));

    engine->toggleScheduledBackupPause();
    ASSERT_TRUE(engine->liveState().get().isEnginePaused);
    EXPECT_TRUE(logged("Starting deferred local renterd metadata cleanup after deleting " + kStoredManifest +
                       " because the engine is paused."));
    EXPECT_TRUE(BackupEngineControllerTestAccess::isDeferredSnapshotDeleteMetadataCleanupRunning(*engine));
    EXPECT_FALSE(BackupEngineControllerTestAccess::isDeferredSnapshotDeleteMetadataCleanupWaiting(*engine));
    ASSERT_TRUE(BackupEngineControllerTestAccess::deferredSnapshotDeleteMetadataCleanupReason(*engine));
    EXPECT_EQ(*BackupEngineControllerTestAccess::deferredSnapshotDeleteMetadataCleanupReason(*engine),
              "after deleting " + kStoredManifest);
    // The cleanup stops the daemon, which is the test's own here: it ends before its body begins.
    engine->resetRunState("Loading restored backup configuration.");
    EXPECT_FALSE(BackupEngineControllerTestAccess::deferredSnapshotDeleteMetadataCleanupReason(*engine));
}

// Each change of the daemon's upload shape, through the program's service, while another upload holds its
// own shape (as an upload does from its switch until its body is stored): a change that waits leaves the
// daemon as it is until the hold goes and then runs; one that stands aside leaves it as it is, and runs
// once nothing holds. Either way no upload is stored with another upload's settings.
TEST_F(AppComposition, EveryChangeOfTheDaemonsUploadShapeWaitsOrStandsAsideForAnUploadOfAnotherShape)
{
    prepareForRuns();
    using Shape = RenterdObjectTransfer::UploadShape;
    auto& transfer = service->objectTransfer();
    const auto settingsNow = [&] {
        return test::runSync(service->client().getUploadSettings(
            RenterdDaemonClient::UploadSettingsRoute::settings, configuration.httpAddress, password()));
    };
    const auto setSettings = [&](bool packing) {
        test::runSync(
            service->configurationPolicy().updateUploadSettings(packing, 2, 3, configuration, password()));
    };
    const auto holdSlabs = [&](bool hold) {
        ASSERT_EQ(daemon->post("/api/test/slabbuffers", {{"hold", hold}})->status, 200);
    };
    const auto preferred =
        uploadRedundancy(service->configurationPolicy().redundancySettingsStore().selectedPreset.get());
    const Shape packedTwoOfThree{true, {2, 3}}, directTwoOfThree{false, {2, 3}};

    struct Case {
        const char* name;
        bool packingBefore; // the daemon's packing (2-of-3) that the holding upload needs
        std::function<void()> arrange;
        std::function<QCoro::Task<void>()> change;
        bool waits;
        RenterdUploadSettingsResponse after; // the daemon once the change has run
        std::function<void()> thenCheck = [] {};
    };
    const std::vector<Case> cases = {
        {"the selected preset's packing",
         false,
         [] {},
         [&]() -> QCoro::Task<void> { co_await service->applyPreferredUploadPacking(); },
         true,
         {true, preferred}},
        {"the immutable recovery bundle",
         true,
         [] {},
         [&]() -> QCoro::Task<void> {
             (void)co_await transfer.uploadImmutableRecoveryBundleObject(std::string(3000, 'w'),
                                                                         "recovery/bundle-7", 10, 30);
         },
         true,
         {true, {2, 3}},
         [&] { EXPECT_TRUE(daemonHasObject("recovery/bundle-7")); }},
        {"the direct fallback of a required object",
         true,
         [&] {
             holdSlabs(true);
             test::runSync(
                 transfer.uploadBackupObject(std::string(5000, 'r'), "snapshots/required-7", {2, 3}));
         },
         [&]() -> QCoro::Task<void> {
             std::vector<std::string> keys{"snapshots/required-7"};
             (void)co_await transfer.promoteRequiredObjectsDirectly(
                 std::move(keys), "tessellarium", 2, 3, false, tess::now() + std::chrono::minutes(5));
         },
         true,
         {true, {2, 3}},
         [&] {
             EXPECT_TRUE(test::runSync(
                 transfer.requiredObjectsAreNetworkBacked({"snapshots/required-7"}, "tessellarium")));
             holdSlabs(false);
         }},
        {"the live state's protection settings",
         false,
         [] {},
         [&]() -> QCoro::Task<void> {
             co_await service->configurationPolicy().applyProtectionSettings(false, 2, 3, configuration,
                                                                             password());
         },
         false,
         {true, {10, preferred.totalShards}}},
        {"the slab flush's packing switch",
         false,
         [&] {
             holdSlabs(true);
             setSettings(true);
             test::runSync(
                 transfer.uploadBackupObject(std::string((8u << 20) - 100, 's'), "snapshots/full-7", {2, 3}));
             setSettings(false);
         },
         [&]() -> QCoro::Task<void> {
             try {
                 (void)co_await transfer.flushCompletedPackedSlabs(
                     "tessellarium", "__tessellarium_internal/flush_", false, 2);
             } catch (...) {
                 // The held slab never leaves the disk: the flush ends at its time-out.
             }
         },
         false,
         {true, {2, 3}},
         [&] { holdSlabs(false); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        setSettings(c.packingBefore);
        c.arrange();
        const RenterdUploadSettingsResponse before{c.packingBefore, {2, 3}};
        ASSERT_EQ(settingsNow(), before);
        const Shape heldShape = c.packingBefore ? packedTwoOfThree : directTwoOfThree;
        auto held = transfer.tryHoldUploadShape(heldShape);
        ASSERT_TRUE(held);
        // Another upload of the held shape is turned away once a change of another shape waits in line.
        const auto aChangeWaits = [&] { return !transfer.tryHoldUploadShape(heldShape).has_value(); };

        std::variant<std::monostate, std::monostate, std::exception_ptr> outcome;
        bool done = false;
        auto run = test::detail::capture<void>(c.change(), outcome, done);
        if (c.waits) {
            EXPECT_TRUE(test::driveEventLoopUntilWithin([&] { return done || aChangeWaits(); }));
            EXPECT_FALSE(done);
        } else {
            test::driveEventLoopUntil([&] { return done; });
        }
        EXPECT_EQ(settingsNow(), before);
        held.reset();
        if (!c.waits) {
            // Stood aside: it runs once nothing holds.
            done = false;
            run = test::detail::capture<void>(c.change(), outcome, done);
        }
        test::driveEventLoopUntil([&] { return done; });
        EXPECT_EQ(outcome.index(), 1u)
            << (outcome.index() == 2
                    ? test::failureTextOf([&] { std::rethrow_exception(std::get<2>(outcome)); })
                    : "");
        EXPECT_EQ(settingsNow(), c.after);
        c.thenCheck();
        // Nothing is left holding the daemon's shape.
        EXPECT_TRUE(transfer.tryHoldUploadShape({false, {1, 1}}));
    }
}

// The owner freeze's quiescence, as the program's service runs it, cancels a syncer-peer refresh that has
// not had its first turn: the refresh is over at once and never asks the daemon, and the next one runs.
TEST_F(AppComposition, TheOwnerFreezesQuiescenceEndsASyncPeerRefreshThatHasNotBegunAndTheNextOneRuns)
{
    auto& policy = service->configurationPolicy();
    const auto peerCount = [&] { return service->liveState.get().syncerPeerCount; };
    service->updateLiveState([](RenterdLiveState& s) { s.syncerPeerCount = -1; });
    policy.scheduleAutomaticSyncerPeerRefresh(configuration, password());
    ASSERT_TRUE(policy.isAutomaticSyncerPeerRefreshRunning());

    service->quiesceLifecycleForOwnerFreeze();
    EXPECT_FALSE(policy.isAutomaticSyncerPeerRefreshRunning());
    test::drainEventLoop();
    EXPECT_EQ(peerCount(), -1);

    (*clock).advance(std::chrono::seconds(31));
    policy.scheduleAutomaticSyncerPeerRefresh(configuration, password());
    EXPECT_TRUE(policy.isAutomaticSyncerPeerRefreshRunning());
    test::driveEventLoopUntil([&] { return !policy.isAutomaticSyncerPeerRefreshRunning(); });
    EXPECT_GE(peerCount(), 0);
}

// A Zira manifest stored through the program's Zira services: with packing, a durable upload of its own
// that stores it at the redundancy asked for, whatever the daemon's settings were; the direct
// re-publication inside a durable session that is open while the daemon takes the bytes and closed
// before a failure reaches the caller. Either way the stored bytes are the manifest's compressed JSON.
TEST_F(AppComposition, ZiraManifestsAreStoredInADurableSessionAtTheRedundancyAskedFor)
{
    prepareForRuns();
    auto& transfer = service->objectTransfer();
    MemorySettings warpSettings;
    const auto services = makeProgramWarpControllerServices(
        [this] { return warpRoot(); }, warpSettings, TessellariumOperationGate::shared(), coordinator,
        *freezeGate, TessellariumInternetUsageService::shared(), engine.get(), service.get(), nullptr, {});
    const auto settingsNow = [&] {
        return test::runSync(service->client().getUploadSettings(
            RenterdDaemonClient::UploadSettingsRoute::settings, configuration.httpAddress, password()));
    };
    const auto holdSlabs = [&](bool hold) {
        ASSERT_EQ(daemon->post("/api/test/slabbuffers", {{"hold", hold}})->status, 200);
    };
    const auto stored = [&](const std::string& key) {
        const auto bytes =
            test::runSync(service->downloadObjectData(key, RenterdObjectTransfer::kWarpBucket));
        return decodeWarpManifestJSON(processWarpManifestData(
            std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()),
            compression::CompressionOperation::decode, compression::CompressionAlgorithm::lzfse));
    };
    auto manifest = tess::test::sampleManifest();

    // With packing: the upload sets the shape it stores with, and the buffer it fills has that shape.
    test::runSync(
        service->configurationPolicy().updateUploadSettings(false, 2, 3, configuration, password()));
    holdSlabs(true);
    manifest.manifestKey = "devices/d/manifests/warp_20260101000000_packed.json.lzfse";
    test::runSync(uploadWarpManifest(services.transfers, manifest, true, 20, {}));
    EXPECT_EQ(settingsNow(), (RenterdUploadSettingsResponse{true, {10, 20}}));
    bool bufferOfThatShape = false;
    for (const auto& buffer : daemon->getJson("/api/bus/slabbuffers"))
        bufferOfThatShape |= buffer.value("filename", std::string()).starts_with("10-20-");
    EXPECT_TRUE(bufferOfThatShape);
    EXPECT_EQ(transfer.durableBackupUploadSessionDepth(), 0);
    holdSlabs(false);
    EXPECT_EQ(stored(manifest.manifestKey), manifest);

    // Directly: the daemon takes the bytes while the session is open.
    manifest.manifestKey = "devices/d/manifests/warp_20260101000000_direct.json.lzfse";
    ASSERT_EQ(
        daemon
            ->post("/api/test/routes",
                   {{"method", "PUT"}, {"path", "/api/worker/object/"}, {"action", "stall"}, {"count", 1}})
            ->status,
        200);
    std::variant<std::monostate, std::monostate, std::exception_ptr> outcome;
    bool done = false;
    auto run = test::detail::capture<void>(uploadWarpManifest(services.transfers, manifest, false, 20, {}),
                                           outcome, done);
    test::driveEventLoopUntil(
        [&] { return done || daemon->getJson("/api/test/state")["stalledCalls"] == 1; });
    EXPECT_EQ(transfer.durableBackupUploadSessionDepth(), 1);
    ASSERT_EQ(daemon->post("/api/test/release", nlohmann::json::object())->status, 200);
    test::driveEventLoopUntil([&] { return done; });
    ASSERT_EQ(outcome.index(), 1u) << test::failureTextOf(
        [&] { std::rethrow_exception(std::get<2>(outcome)); });
    EXPECT_EQ(transfer.durableBackupUploadSessionDepth(), 0);
    EXPECT_EQ(stored(manifest.manifestKey), manifest);

    // A direct upload the daemon refuses: the session is closed when the refusal arrives.
    ASSERT_EQ(daemon
                  ->post("/api/test/routes", {{"method", "PUT"},
                                              {"path", "/api/worker/object/"},
                                              {"status", 500},
                                              {"body", "INTENTIONAL_TEST refused"},
                                              {"count", 1}})
                  ->status,
              200);
    manifest.manifestKey = "devices/d/manifests/warp_20260101000000_refused.json.lzfse";
    std::int64_t depthAtFailure = -1;
    const auto refusal = test::errorOf<RenterdServiceError>(test::failureOf([&] {
        try {
            test::runSync(uploadWarpManifest(services.transfers, manifest, false, 20, {}));
        } catch (...) {
            depthAtFailure = transfer.durableBackupUploadSessionDepth();
            throw;
        }
    }));
    ASSERT_TRUE(refusal);
    EXPECT_EQ(refusal->kind(), RenterdServiceError::Kind::httpStatus);
    EXPECT_EQ(refusal->statusCode(), 500);
    EXPECT_EQ(depthAtFailure, 0);
}

// The Zira flush verification over the program's service: a first look that is not clean (an unfinished
// upload elsewhere in the Zira bucket) returns the storage figures read afresh through the live state's
// accounting, never the wait's figures nor an empty snapshot.
TEST_F(AppComposition, AWarpFlushWhoseFirstLookIsNotCleanReturnsTheStorageFiguresReadAfresh)
{
    auto& transfer = service->objectTransfer();
    test::runSync(transfer.uploadWarpObject(std::string(3000, 'p'), "payloads/p1", {2, 3}));
    test::runSync(transfer.uploadWarpObject(std::string(500, 'm'), "manifests/m1", {2, 3}));
    ASSERT_EQ(daemon->post("/api/test/slabbuffers/flush", {{"includeIncomplete", true}})->status, 200);
    ASSERT_EQ(daemon
                  ->post("/api/bus/multipart/create", {{"bucket", "tessellarium-warped"},
                                                       {"key", "other/open"},
                                                       {"mimeType", "application/octet-stream"}})
                  ->status,
              200);

    const auto figures =
        test::runSync(service->verifyWarpInternalFlush({{"payloads/p1", 3000}}, "manifests/m1", 600));
    EXPECT_GT(figures.goodContractCount, 0);
    EXPECT_GE(figures.warpBucketUploadedBytesUsed, 3500u);
    EXPECT_GT(figures.networkStorageBytesUsed, 0u);
    const auto accounted =
        test::runSync(service->liveStateRefresher().refreshStorageAccounting(configuration, password()));
    EXPECT_EQ(figures.warpBucketUploadedBytesUsed, accounted.warpBucketUploadedBytesUsed);
    EXPECT_EQ(figures.warpBucketUnfinishedObjectBytesUsed, accounted.warpBucketUnfinishedObjectBytesUsed);
}

// An upload-settings update through the program's service makes the live state measure its storage
// figures again; a refused update leaves what was measured.
TEST_F(AppComposition, AnUploadSettingsUpdateMakesTheStorageFiguresBeMeasuredAgain)
{
    test::runSync(service->objectTransfer().uploadBackupObject("stored manifest", kStoredManifest, {2, 3}));
    BackupEngineSnapshotSummary summary;
    summary.id = summary.manifestKey = kStoredManifest;
    BackupEngineControllerTestAccess::publishBrowserSnapshotSummaries(*engine, {summary});
    const auto& refresher = service->liveStateRefresher();
    const auto measured = [&] {
        return refresher.cachedProtectedObjectHealthSnapshot().calculatedAt.has_value();
    };
    ASSERT_TRUE(measuredHealth().calculatedAt);
    ASSERT_TRUE(measured());

    daemon->failRoute("PUT", "/api/bus/settings/upload", 500, "refused", 1);
    EXPECT_NE(test::failureTextOf([&] {
                  test::runSync(service->updateUploadSettings(true, 2, 3, configuration, password()));
              }),
              "no failure");
    EXPECT_TRUE(measured());

    test::runSync(service->updateUploadSettings(true, 2, 3, configuration, password()));
    EXPECT_FALSE(measured());
    test::runSync(service->liveStateRefresher().refreshStorageAccounting(configuration, password()));
    EXPECT_TRUE(measured());
}

// The start-up recovery the program's composition starts arms the queued snapshot deletions again once
// its reconciliation pass is over: they are due a second after it.
TEST_F(AppComposition, TheStartupRecoveryArmsTheQueuedDeletionsAgainOnceItEnds)
{
    // Live scheduling without a source folder: the start-up work has nothing of its own to back up.
    engine->runScheduling().setSuspendedForTests(false);
    BackupEngineControllerTestAccess::snapshotDeletionQueue(*engine).enqueue(kLostManifest);
    const auto ran = std::make_shared<bool>(false);
    engine->setPendingSnapshotDeletionJob([ran](std::stop_token) -> QCoro::Task<void> {
        *ran = true;
        co_return;
    });
    const auto deletionJob = [&]() -> std::optional<TessellariumMaintenanceJobSnapshot> {
        for (const auto& job : coordinator.pendingJobSnapshots())
            if (job.kind == TessellariumMaintenanceJobKind::pendingSnapshotDeletion)
                return job;
        return std::nullopt;
    };
    // Queuing armed the job; the launch's start-up work takes it over.
    coordinator.cancel(TessellariumMaintenanceJobKind::pendingSnapshotDeletion);
    ASSERT_FALSE(deletionJob());

    installBackupEngineEnvironments(*engine, *service, *freezeGate, nullptr);
    ASSERT_TRUE(engine->isStartupPendingSnapshotRecoveryRunning());
    test::driveEventLoopUntil([&] { return !engine->isStartupPendingSnapshotRecoveryRunning(); });
    const auto ended = tess::now();
    const auto pending = deletionJob();
    ASSERT_TRUE(pending);
    EXPECT_LE(pending->notBefore, ended + std::chrono::seconds(1));
    test::driveEventLoopUntil([&] { return *ran; });
}

// A chosen folder is backed up to a published snapshot whose recovery checkpoint is stored and anchored
// in the wallet; the anchor is confirmed once a block is mined and leads the seed alone back to the
// bundle; and a file of the snapshot comes back byte for byte through the program's restore browser.
TEST_F(ProgramPath, AChosenFolderIsBackedUpWithItsAnchoredCheckpointAndRestoredByteForByte)
{
    std::string report;
    for (int line = 0; report.size() < 300'000; ++line)
        report += "line " + std::to_string(line * 7919 % 100'003) + " of the quarterly report\n";
    test::writeFileBytes(folder / "report.txt", report);

    const std::string manifestKey = backUpNow();
    ASSERT_FALSE(manifestKey.empty());
    // The publication ended with generation 1 of the recovery checkpoint, broadcast but not yet mined.
    EXPECT_TRUE(daemonHasObject("_tessellarium/recovery/generation-000001.tsr"));
    EXPECT_EQ(engine->liveState().get().latestRecoveryAnchorStatus, "broadcasted");
    EXPECT_FALSE(daemon->getJson("/api/bus/wallet/pending").empty());
    mineAndRunRecoveryMaintenance();
    EXPECT_EQ(engine->liveState().get().latestRecoveryAnchorStatus, "confirmed");
    ASSERT_TRUE(checkpoints());
    const auto found = test::runSync(checkpoints()->discoverRecoveryAnchor(seed, "Seed recovery", {}));
    EXPECT_EQ(found.anchorStatus, "discoveredFromConfirmedWalletEvents");
    EXPECT_EQ(found.bundle.latestManifestKey, manifestKey);
    // The launch's recovery bundle inventory, as the program's start-up reconciliation asks for it.
    EXPECT_TRUE(test::runSync(
        BackupEngineControllerTestAccess::startupEnvironment(*engine)->refreshRecoveryBundleInventory(
            false, true, {})));
    EXPECT_EQ(engine->liveState().get().latestRecoveryBundleUploadStatus, "Durable");
    EXPECT_EQ(engine->liveState().get().recoveryBundlePruneStatus, "Retained latest 1");
    // Retention, compaction and the start-up cleanups reach the same recovery protection through it.
    const auto protectedKeys = test::runSync(BackupEngineControllerTestAccess::startupEnvironment(*engine)
                                                 ->authenticateRecoveryProtectionForCleanup({}));
    for (const auto& key : payloadsOf(manifestKey, (folder / "report.txt").string()))
        EXPECT_TRUE(protectedKeys.contains(key)) << key;
    EXPECT_TRUE(protectedKeys.contains("_tessellarium/recovery/generation-000001.tsr"));

    // The restore browser the program builds, as the person uses it.
    TessellariumRestoreBrowserBackupSide side(*engine, TessellariumOperationGate::shared(), service.get(),
                                              &TessellariumInternetUsageService::shared());
    test::runSync(side.browser().refreshBrowserSnapshots());
    test::runSync(side.browser().loadBrowserSnapshot(manifestKey));
    side.browser().updateBrowserSelection({(folder / "report.txt").string()});
    ASSERT_EQ(engine->liveState().get().backupBrowserSelectedPaths,
              std::vector<std::string>{(folder / "report.txt").string()});
    const auto destination = root.path() / "restored";
    (void)test::runSync(side.browser().restoreSelectedBrowserItems(destination));
    EXPECT_EQ(test::readFileText(destination / folder.relative_path() / "report.txt"), report);

    // The publication and the restore each wrote their cost line against the figures taken before them.
    const auto publication =
        std::count_if(TessellariumActivityLogStore::shared().entries().begin(),
                      TessellariumActivityLogStore::shared().entries().end(), [](const auto& entry) {
                          return entry.source == "renterd Billing" &&
                                 entry.message.find(" snapshot publication - (") != std::string::npos;
                      });
    EXPECT_GE(publication, 1);
    const auto restoreLines = costLines("the restore from " + manifestKey);
    ASSERT_EQ(restoreLines.size(), 1u);
    expectSpendLine(restoreLines.front(), "the restore from " + manifestKey);
}

// The restore browser's deletion with the checkpoint steps the program installs: while the newest
// checkpoint is unconfirmed the deletion only queues; once it is confirmed the snapshot goes, what the
// retained recovery bundles still need stays, and a checkpoint of what is left is made. (The browser's
// request runs the deletion at once instead of only queueing it, so that a backup the window calls
// deleted leaves its list: the side's deleteSnapshot says why.)
TEST_F(ProgramPath, ADeletionWaitsForAConfirmedCheckpointKeepsWhatRecoveryNeedsAndCheckpointsTheRest)
{
    const auto notes = folder / "notes.txt";
    test::writeFileBytes(notes, std::string(40'000, 'a'));
    const std::string older = backUpNow();
    ASSERT_FALSE(older.empty());
    mineAndRunRecoveryMaintenance();
    test::writeFileBytes(notes, std::string(40'000, 'b'));
    const std::string newer = backUpNow();
    ASSERT_FALSE(newer.empty());
    const auto olderOnly = payloadsOf(older, notes.string());
    ASSERT_EQ(olderOnly.size(), 1u);
    ASSERT_NE(olderOnly, payloadsOf(newer, notes.string()));

    TessellariumRestoreBrowserBackupSide side(*engine, TessellariumOperationGate::shared(), service.get(),
                                              &TessellariumInternetUsageService::shared());
    installSnapshotDeletionCheckpointSteps(side, *engine);

    // Generation 2 is broadcast but not mined: nothing is deleted, the deletion waits in the queue.
    test::runSync(side.deleteSnapshot(older));
    EXPECT_TRUE(daemonHasObject(older));
    EXPECT_TRUE(BackupEngineControllerTestAccess::snapshotDeletionQueue(*engine).contains(older));

    mineAndRunRecoveryMaintenance();
    ASSERT_EQ(engine->liveState().get().latestRecoveryAnchorStatus, "confirmed");
    test::runSync(side.deleteSnapshot(older));
    EXPECT_FALSE(daemonHasObject(older));
    // The preflight proved both confirmed bundles from the chain and kept that proof, owner-only.
    EXPECT_TRUE(engine->liveState().get().recoveryReferenceProtectionStatus.starts_with(
        "Protected by 2 independently authenticated recovery bundle(s); immutable set authenticated "));
    EXPECT_TRUE(std::filesystem::exists(BackupEngineControllerTestAccess::engineDirectoryURL(*engine) /
                                        "RecoveryBundleAuthenticationCache.json"));
    EXPECT_TRUE(daemonHasObject(newer));
    EXPECT_FALSE(BackupEngineControllerTestAccess::snapshotDeletionQueue(*engine).contains(older));
    // The deletion's cost line, against the figures taken when it began. It is written after the
    // deletion handed the gate back, so it may come a few turns later.
    EXPECT_TRUE(test::driveEventLoopUntilWithin(
        [&] { return !costLines("the manual snapshot deletion of " + older).empty(); }));
    const auto deletionLines = costLines("the manual snapshot deletion of " + older);
    ASSERT_EQ(deletionLines.size(), 1u);
    expectSpendLine(deletionLines.front(), "the manual snapshot deletion of " + older);
    // The index read again outside a run records the newest snapshot's stage with its own figures.
    const auto stage = engine->liveState().get().lastCompletedPublishToHostsStageRecord;
    ASSERT_TRUE(stage);
    EXPECT_EQ(stage->manifestKey, newer);
    const auto& offered = engine->backupBrowserSnapshotSummaries().get();
    ASSERT_EQ(offered.size(), 1u);
    EXPECT_EQ(stage->snapshotBytesUsed, offered.front().logicalBytesUsed);
    EXPECT_EQ(stage->snapshotFileCount, offered.front().fileCount);
    EXPECT_GE(stage->snapshotBytesUsed, 40'000u);
    EXPECT_FALSE(stage->startedAt);
    // The older file's payload is in the confirmed bundles of generations 1 and 2: it stays until they go.
    EXPECT_TRUE(daemonHasObject(*olderOnly.begin()));
    // The checkpoint of what is left: only the newer snapshot, in a new generation.
    EXPECT_TRUE(daemonHasObject("_tessellarium/recovery/generation-000003.tsr"));
    EXPECT_EQ(engine->liveState().get().latestRecoveryAnchorStatus, "broadcasted");
    mineAndRunRecoveryMaintenance();
    const auto found = test::runSync(checkpoints()->discoverRecoveryAnchor(seed, "Seed recovery", {}));
    EXPECT_EQ(found.locator.generation, 3);
    EXPECT_EQ(found.bundle.retainedManifestIndex, std::vector<std::string>{newer});
}

// The daemon's checkpoint environment whose hosts never give back the first bundle read straight from
// them (the newest, which the search tries first), as a bundle past its time limit or on hosts that
// are gone.
struct NewestBundleUnreadable : RenterdBackupEngineRecoveryCheckpointEnvironment {
    using RenterdBackupEngineRecoveryCheckpointEnvironment::RenterdBackupEngineRecoveryCheckpointEnvironment;
    std::optional<std::string> refused;
    QCoro::Task<std::string> downloadPinnedObjectToFile(std::string pinned, std::filesystem::path destination,
                                                        std::stop_token token) override
    {
        if (!refused)
            refused = pinned;
        if (pinned == *refused)
            throw BackupEngineError::stageFailed("Recovery bundle read",
                                                 "No host gave back the bundle's sectors.");
        co_return co_await RenterdBackupEngineRecoveryCheckpointEnvironment::downloadPinnedObjectToFile(
            std::move(pinned), std::move(destination), token);
    }
};

// The seed finds two confirmed checkpoints and, in the wallet as well, a chunk of another generation's
// anchor. The search keeps only the anchors of the generation it located. When the newest bundle does
// not validate, a recovery installs nothing and says which generations these are; the older one is
// installed only when it is the generation asked for.
TEST_F(ProgramPath, ASeedRecoveryWhoseNewestCheckpointDoesNotValidateSaysSoAndWaitsForTheOwnersChoice)
{
    const auto notes = folder / "notes.txt";
    test::writeFileBytes(notes, std::string(30'000, 'a'));
    ASSERT_FALSE(backUpNow().empty());
    mineAndRunRecoveryMaintenance();
    std::vector<std::uint8_t> strayLocator(300);
    for (std::size_t i = 0; i < strayLocator.size(); ++i)
        strayLocator[i] = static_cast<std::uint8_t>(i * 31 + 7);
    const auto stray = splitIntoAnchorPayloads(strayLocator, 9, 172);
    RenterdBackupEngineRecoveryCheckpointEnvironment wallet(*service, heldBackupConfigurationReader(*engine));
    (void)test::runSync(wallet.broadcastRecoveryAnchor(stray[0], {}));
    test::writeFileBytes(notes, std::string(30'000, 'b'));
    ASSERT_FALSE(backUpNow().empty());
    mineAndRunRecoveryMaintenance();
    ASSERT_EQ(engine->liveState().get().latestRecoveryAnchorStatus, "confirmed");

    const auto newest = test::runSync(checkpoints()->discoverRecoveryAnchor(seed, "Seed recovery", {}));
    EXPECT_EQ(newest.locator.generation, 2);
    EXPECT_TRUE(newest.newerGenerationFailures.empty());
    // The daemon held nothing back when the checkpoint was made, and the bundle says so.
    EXPECT_EQ(newest.bundle.partialSlabSummary,
              "No backup partial slabs remained at recovery checkpoint time.");
    ASSERT_FALSE(newest.anchorPayloads.empty());
    for (const auto& payload : newest.anchorPayloads) {
        EXPECT_NE(payload, stray[0]);
        if (const auto chunk = decodeAnchorChunkPayload(payload))
            EXPECT_EQ(chunk->generation, 2);
    }

    auto unreadable =
        std::make_shared<NewestBundleUnreadable>(*service, heldBackupConfigurationReader(*engine));
    auto checkpointsOverUnreadable =
        std::make_shared<BackupEngineRecoveryCheckpoints>(recoveryCheckpointNeeds(*engine), unreadable);
    const auto older =
        test::runSync(checkpointsOverUnreadable->discoverRecoveryAnchor(seed, "Seed recovery", {}));
    EXPECT_EQ(older.locator.generation, 1);
    ASSERT_FALSE(older.newerGenerationFailures.empty());
    EXPECT_EQ(older.newerGenerationFailures.front().first, 2);

    BackupEngineSeedRecovery recovery(seedRecoveryNeeds(*engine), checkpointsOverUnreadable, {});
    const auto dryRun = test::runSync(recovery.runSeedRecoveryDryRun(seed, std::nullopt, std::nullopt));
    EXPECT_EQ(dryRun.generation, 1);
    EXPECT_EQ(dryRun.newestUnvalidatedGeneration, 2);

    const auto journal =
        seedRecoveryLocalInstallJournalURL(BackupEngineControllerTestAccess::engineDirectoryURL(*engine));
    std::optional<BackupEngineError> refusal;
    try {
        (void)test::runSync(recovery.restoreMetadataFromSeed(seed, std::nullopt));
    } catch (const BackupEngineError& error) {
        refusal = error;
    }
    ASSERT_TRUE(refusal);
    EXPECT_EQ(refusal->kind(), BackupEngineError::Kind::newerRecoveryCheckpointUnavailable);
    EXPECT_EQ(refusal->generation(), 1);
    EXPECT_STREQ(
        refusal->what(),
        "Seed recovery failed. The newest recovery checkpoint, generation 2, could not be validated yet. "
        "Generation 1 can be recovered now, but it lacks the snapshots backed up after it. Wait a few "
        "minutes and try again, or choose to recover generation 1.");
    EXPECT_FALSE(std::filesystem::exists(journal));

    // Chosen, the older generation goes on to its install (here refused further on: this recovery has
    // no daemon to install into).
    const auto chosen = test::failureTextOf<BackupEngineError>(
        [&] { (void)test::runSync(recovery.restoreMetadataFromSeed(seed, 1)); });
    EXPECT_EQ(chosen.find("newest recovery checkpoint"), std::string::npos) << chosen;
    EXPECT_TRUE(std::filesystem::exists(journal)) << chosen;
}

// An install that stops behind its journal holds destructive storage work back at once, as the next
// launch would: the unfinished generation is a safety fault from that moment, the journal stays for the
// rerun, and the engine no longer shows itself restoring. Before the journal nothing is recorded.
TEST_F(ProgramPath, ASeedRecoveryInstallStoppedBehindItsJournalIsASafetyFaultAtOnce)
{
    test::writeFileBytes(folder / "notes.txt", std::string(30'000, 'a'));
    ASSERT_FALSE(backUpNow().empty());
    mineAndRunRecoveryMaintenance();
    ASSERT_EQ(engine->liveState().get().latestRecoveryAnchorStatus, "confirmed");
    const auto journal =
        seedRecoveryLocalInstallJournalURL(BackupEngineControllerTestAccess::engineDirectoryURL(*engine));
    const auto faults = [&]() -> const BackupEngineSafetyFaults& {
        return BackupEngineControllerTestAccess::persistedStateSafetyFaults(*engine);
    };
    const std::string fault =
        "Seed recovery generation 1 did not finish installing one complete local metadata "
        "generation. The journal and all remote data were preserved; rerun recovery with "
        "the same seed.";

    // Refused before the journal: another generation asked for.
    BackupEngineSeedRecovery restricted(seedRecoveryNeeds(*engine), checkpoints(), {});
    EXPECT_EQ(test::failureTextOf<BackupEngineError>(
                  [&] { (void)test::runSync(restricted.restoreMetadataFromSeed(seed, 7)); }),
              "Seed recovery restore failed. Recovered generation 1, but this restore was restricted to "
              "generation 7.");
    EXPECT_FALSE(std::filesystem::exists(journal));
    EXPECT_FALSE(faults().contains(BackupEnginePersistedStateSafetyFaultKind::seedRecoveryInstall));
    EXPECT_FALSE(engine->liveState().get().isRestoring);

    const auto daemonDatabaseFails = [] {
        BackupEngineSeedRecoveryEnvironment environment;
        environment.installRecoveredDaemonDatabase = [](std::string, std::stop_token) -> QCoro::Task<void> {
            throw std::runtime_error("The daemon stopped answering.");
            co_return;
        };
        return environment;
    };
    const auto recordImportFails = [] {
        BackupEngineSeedRecoveryEnvironment environment;
        environment.installRecoveredDaemonDatabase = [](std::string, std::stop_token) -> QCoro::Task<void> {
            co_return;
        };
        environment.objectMetadataJSON = [](std::string, std::string,
                                            std::stop_token) -> QCoro::Task<std::optional<std::string>> {
            co_return std::nullopt;
        };
        environment.importRecoveredObjectRecord = [](std::string, std::string, std::string, bool,
                                                     std::stop_token) -> QCoro::Task<void> {
            throw BackupEngineError::stageFailed("Seed recovery object metadata import",
                                                 "The daemon refused the record.");
            co_return;
        };
        return environment;
    };
    struct Case {
        const char* name;
        std::function<BackupEngineSeedRecoveryEnvironment()> environment;
        std::string failure;
    };
    for (const auto& c : std::vector<Case>{
             {"the daemon database hand-over fails", daemonDatabaseFails,
              "Seed recovery Ziz3 Oreve database restore failed. The daemon stopped answering."},
             {"an object record import fails", recordImportFails,
              "Seed recovery object metadata import failed. The daemon refused the record."}}) {
        SCOPED_TRACE(c.name);
        BackupEngineSeedRecovery recovery(seedRecoveryNeeds(*engine), checkpoints(), c.environment());
        std::vector<bool> restoring;
        auto watch = engine->liveState().subscribe(
            [&](const BackupEngineLiveState& state) { restoring.push_back(state.isRestoring); });
        EXPECT_EQ(test::failureTextOf<BackupEngineError>(
                      [&] { (void)test::runSync(recovery.restoreMetadataFromSeed(seed, std::nullopt)); }),
                  c.failure);
        EXPECT_TRUE(std::filesystem::exists(journal));
        ASSERT_TRUE(faults().contains(BackupEnginePersistedStateSafetyFaultKind::seedRecoveryInstall));
        EXPECT_EQ(faults().at(BackupEnginePersistedStateSafetyFaultKind::seedRecoveryInstall), fault);
        EXPECT_FALSE(engine->liveState().get().isRestoring);
        EXPECT_NE(std::find(restoring.begin(), restoring.end(), true), restoring.end())
            << "the install showed the engine restoring while it ran";
        EXPECT_EQ(engine->liveState().get().lastRestoreDescription,
                  "Recovering Tessellarium state from seed.");
    }
}

// With no recovery bundle stored at all (every checkpoint lost), nothing proves the remaining backups
// recoverable: a deletion waits in the queue instead of deleting, as it waits for a confirmation.
TEST_F(ProgramPath, ADeletionWithNoRecoveryBundleLeftWaitsInsteadOfDeleting)
{
    const auto notes = folder / "notes.txt";
    test::writeFileBytes(notes, std::string(30'000, 'a'));
    const std::string older = backUpNow();
    ASSERT_FALSE(older.empty());
    test::writeFileBytes(notes, std::string(30'000, 'b'));
    ASSERT_FALSE(backUpNow().empty());
    mineAndRunRecoveryMaintenance();
    for (const auto& key : test::runSync(checkpoints()->listRecoveryBundleKeys({})))
        test::runSync(service->deleteObject(key, "tessellarium"));
    ASSERT_TRUE(test::runSync(checkpoints()->listRecoveryBundleKeys({})).empty());

    TessellariumRestoreBrowserBackupSide side(*engine, TessellariumOperationGate::shared(), service.get(),
                                              &TessellariumInternetUsageService::shared());
    installSnapshotDeletionCheckpointSteps(side, *engine);
    test::runSync(side.deleteSnapshot(older));
    EXPECT_TRUE(daemonHasObject(older));
    for (const auto& payload : payloadsOf(older, notes.string()))
        EXPECT_TRUE(daemonHasObject(payload)) << payload;
    EXPECT_TRUE(BackupEngineControllerTestAccess::snapshotDeletionQueue(*engine).contains(older));
}

// Retention through the program's composition over the local daemon: under the mirror preset, a month
// after three backups the recovery-and-retention job (run by the maintenance coordinator) deletes the two
// older snapshots, keeps the newest and every payload it shares with them, protects what is left with a
// new recovery checkpoint, and the newest snapshot still restores.
TEST_F(ProgramPath, RetentionDeletesWhatThePresetDropsAndKeepsTheSharedPayloads)
{
    const auto notes = folder / "notes.txt";
    std::vector<std::string> keys;
    for (const char version : {'a', 'b', 'c'}) {
        test::writeFileBytes(notes, std::string(30'000, version));
        keys.push_back(backUpNow());
        ASSERT_FALSE(keys.back().empty());
        mineAndRunRecoveryMaintenance();
    }
    const auto photo = (folder / "photos" / "a.jpg").string();
    const auto shared = payloadsOf(keys.back(), photo);
    ASSERT_EQ(shared.size(), 1u);
    ASSERT_EQ(payloadsOf(keys.front(), photo), shared);

    test::MemorySettings policySettings;
    BackupEngineRetentionPolicyStore policies(policySettings, *freezeGate, [](bool, const std::string&) {});
    policies.select(presetPolicy(BackupEngineRetentionPolicyPreset::mirror));
    installBackupEngineRetention(*engine, engine->runsEnvironment()->operationGate(), policies, *freezeGate,
                                 coordinator);
    // A month on, the changed file's older versions are past the mirror's thirty days. The clock jumps
    // once the daemon's requests of the last backup have ended, so none of them times out.
    test::driveEventLoopUntil([this] {
        return service->objectTransfer().durableBackupUploadSessionDepth() == 0 &&
               !service->liveStateRefresher().isRefreshingLiveState() && eventloop::outstandingWork() == 0;
    });
    time->clock().advance(std::chrono::hours(24 * 31));
    engine->runScheduling().setSuspendedForTests(false);
    BackupEngineControllerTestAccess::scheduleRecoveryAndRetentionMaintenance(*engine, 1);
    time->clock().advance(std::chrono::seconds(2));
    const auto retentionQueued = [this] {
        for (const auto& job : coordinator.pendingJobSnapshots())
            if (job.kind == TessellariumMaintenanceJobKind::backupRecoveryAndRetention &&
                job.notBefore <= tess::now())
                return true;
        return false;
    };
    const auto retentionSaid = [] {
        for (const auto& entry : TessellariumActivityLogStore::shared().entries())
            if (entry.message.starts_with("Retention "))
                return entry.message;
        return std::string();
    };
    ASSERT_TRUE(test::driveEventLoopUntilWithin([&] {
        return !coordinator.isExecutingJob() && !retentionQueued() && !retentionSaid().empty();
    })) << engine->liveState().get().activityDescription
        << " / " << engine->liveState().get().lastErrorDescription.value_or("no error");
    // The two older snapshots' own payloads are still named by the retained recovery bundles, so they
    // stay until those are pruned.
    EXPECT_EQ(retentionSaid(), "Retention deleted 2 manifest(s), 0 payload(s), and 0 other object(s).");
    engine->runScheduling().setSuspendedForTests(true);
    coordinator.cancelAll();

    EXPECT_FALSE(daemonHasObject(keys[0]));
    EXPECT_FALSE(daemonHasObject(keys[1]));
    EXPECT_TRUE(daemonHasObject(keys[2]));
    EXPECT_TRUE(daemonHasObject(*shared.begin()));
    for (const auto& payload : payloadsOf(keys[2], notes.string()))
        EXPECT_TRUE(daemonHasObject(payload)) << payload;
    // What is left is covered by a checkpoint of its own.
    const auto bundles = test::runSync(checkpoints()->listRecoveryBundleKeys({}));
    EXPECT_TRUE(std::find(bundles.begin(), bundles.end(), "_tessellarium/recovery/generation-000004.tsr") !=
                bundles.end());

    TessellariumRestoreBrowserBackupSide side(*engine, TessellariumOperationGate::shared(), service.get(),
                                              &TessellariumInternetUsageService::shared());
    test::runSync(side.browser().refreshBrowserSnapshots());
    test::runSync(side.browser().loadBrowserSnapshot(keys[2]));
    side.browser().updateBrowserSelection({folder.string()});
    const auto destination = root.path() / "restored";
    (void)test::runSync(side.browser().restoreSelectedBrowserItems(destination));
    EXPECT_EQ(test::readFileText(destination / notes.relative_path()), std::string(30'000, 'c'));
    EXPECT_EQ(test::readFileText(destination / std::filesystem::path(photo).relative_path()),
              std::string(1'000, '\xff') + "tail");
}

// The account service, a scripted one on this machine, hears from the program's own daemon service:
// a live-state pass over the local daemon starts the heartbeat, whose report carries the account of the
// stored seed, the daemon's wallet and the size of the snapshot the engine published.
TEST_F(ProgramPath, TheAccountStatusCarriesThePublishedSnapshotAndTheDaemonsWallet)
{
    test::writeFileBytes(folder / "notes.txt", std::string(20'000, 'n'));
    ASSERT_FALSE(backUpNow().empty());
    const auto protectedBytes = engine->liveState().get().latestManifestLogicalBytesUsed;
    ASSERT_GT(protectedBytes, 0u);

    test::ScriptedHttpServer accountService;
    accountService.setHandler([](const auto&, const auto& connection) {
        connection->respond(200, R"({"updated":true})", {{"Content-Type", "application/json"}});
    });
    settings.values.insert_or_assign(TessellariumAccountService::kBaseAddressSettingsKey,
                                     plist::Value(accountService.url("")));
    // Automatic work as in the program: the fixture builds the engine with it suspended.
    engine->runScheduling().setSuspendedForTests(false);
    test::runSync(service->liveStateRefresher().refreshLiveState(configuration, password()));
    ASSERT_TRUE(test::driveEventLoopUntilWithin([&] { return !accountService.received().empty(); }));
    test::driveEventLoopUntil([&] { return !service->accountActivity().isSendingAccountTelemetry(); });

    const auto sent = accountService.received().front();
    EXPECT_EQ(sent.target, "/api/app-account/telemetry/");
    const auto body = nlohmann::json::parse(sent.body);
    EXPECT_EQ(body["accountID"], accountIDForSeedPhrase(seed));
    EXPECT_EQ(body["protectedBytes"], protectedBytes);
    ASSERT_TRUE(service->liveState.get().walletAddress);
    EXPECT_EQ(body["walletAddress"], *service->liveState.get().walletAddress);
    EXPECT_EQ(accountService.received().size(), 1u);
}

} // namespace

namespace {

constexpr std::int64_t kMebibyte = 1048576;

// The program's thresholds, with the rewrite floor scaled to a store this small (the whole store is
// 24 MiB where the program asks for 160 MiB).
BackupEngineCompactionLimits smallStoreLimits()
{
    BackupEngineCompactionLimits limits;
    limits.rewriteFloorBytes = 16 * kMebibyte;
    return limits;
}

// Small payloads spread thinly over the slabs of three backups, compacted through the program's own
// passes: the background pass after a backup stages the candidate layout behind recovery checkpoint 1,
// and the deferred-compaction job activates it behind checkpoint 2 and releases the old storage once
// both are confirmed in the wallet. The store's slabs fall as the projection predicts, and every
// snapshot restores byte for byte at each stage.
struct ProgramCompaction : ProgramPath {
    // Every deferred pass asks the operation gate, which reads upload readiness from the live state.
    test::PacedVirtualTime::Hold clockHold() const override
    {
        return test::PacedVirtualTime::Hold::whileRequestsAwaitAnswers;
    }

    // Per published snapshot, what it holds: path under the folder to bytes.
    std::vector<std::pair<std::string, std::map<std::string, std::string>>> snapshots;

    // The daemon's slabs under the backup bucket's objects: slab key to its physical bytes (one sector of
    // 4 MiB per shard), and each object's slabs.
    struct Slabs {
        std::map<std::string, std::uint64_t> physicalBySlab;
        std::map<std::string, std::set<std::string>> slabsByObject;
        std::uint64_t total() const
        {
            std::uint64_t bytes = 0;
            for (const auto& [slab, physical] : physicalBySlab)
                bytes += physical;
            return bytes;
        }
    };
    Slabs storedSlabs()
    {
        Slabs slabs;
        for (const auto& listed : test::runSync(service->objectTransfer().listBackupObjects(""))) {
            const auto key = listed.key.substr(listed.key.find_first_not_of('/'));
            const auto json = test::runSync(service->fetchObjectMetadata(key, "tessellarium", {}));
            if (!json)
                continue;
            const auto metadata = decodeRenterdJSON<RenterdObjectMetadata>(*json);
            auto& used = slabs.slabsByObject[key];
            for (const auto& slice : metadata.slabs.value_or(std::vector<RenterdObjectSlabSliceMetadata>{})) {
                const auto slab = slice.slab.encryptionKey.value_or("unknown slab of " + key);
                slabs.physicalBySlab[slab] =
                    slice.slab.shards ? slice.slab.shards->size() * 4 * kMebibyte : 0;
                used.insert(slab);
            }
        }
        return slabs;
    }

    void writeFiles(int run, std::mt19937& random)
    {
        for (int i = 0; i < 4; ++i) {
            std::string bytes(static_cast<std::size_t>(2 * kMebibyte + run * 4099 + i * 31), '\0');
            test::fillWithGeneratorDraws(bytes, random);
            test::writeFileBytes(folder / ("run" + std::to_string(run)) / (std::to_string(i) + ".bin"),
                                 bytes);
        }
    }

    // Every snapshot, restored through the program's restore browser, holds exactly its files.
    void expectEverySnapshotRestores(const std::string& stage)
    {
        SCOPED_TRACE(stage);
        TessellariumRestoreBrowserBackupSide side(*engine, TessellariumOperationGate::shared(), service.get(),
                                                  &TessellariumInternetUsageService::shared());
        test::runSync(side.browser().refreshBrowserSnapshots());
        int round = 0;
        for (const auto& [key, files] : snapshots) {
            test::runSync(side.browser().loadBrowserSnapshot(key));
            side.browser().updateBrowserSelection({folder.string()});
            const auto destination = root.path() / ("restored-" + stage + "-" + std::to_string(++round));
            (void)test::runSync(side.browser().restoreSelectedBrowserItems(destination));
            std::map<std::string, std::string> restored;
            const auto base = destination / folder.relative_path();
            for (const auto& item : std::filesystem::recursive_directory_iterator(base))
                if (item.is_regular_file())
                    restored[item.path().lexically_relative(base).string()] = test::readFileText(item.path());
            EXPECT_TRUE(restored == files)
                << key << ": " << restored.size() << " file(s) of " << files.size();
            std::filesystem::remove_all(destination);
        }
    }

    // Three backups of four small payloads each, each backup's payloads packed into one slab of its
    // own, each with its confirmed recovery checkpoint (the last one's left confirming when asked).
    void publishThinStore(bool confirmsTheLastCheckpoint = true)
    {
        std::filesystem::remove_all(folder / "photos");
        std::mt19937 random(20261219);
        std::map<std::string, std::string> files;
        for (int run = 0; run < 3; ++run) {
            writeFiles(run, random);
            for (int i = 0; i < 4; ++i) {
                const auto name = "run" + std::to_string(run) + "/" + std::to_string(i) + ".bin";
                files[name] = test::readFileText(folder / name);
            }
            const auto key = backUpNow();
            ASSERT_FALSE(key.empty());
            snapshots.emplace_back(key, files);
            if (run < 2 || confirmsTheLastCheckpoint)
                mineAndRunRecoveryMaintenance();
        }
    }

    // The snapshots' manifests and every payload they name, as the engine's cache holds them.
    std::set<std::string> namedBySnapshots() const
    {
        std::set<std::string> named;
        for (const auto& [key, held] : snapshots) {
            named.insert(key);
            for (const auto& entry :
                 BackupEngineControllerTestAccess::loadCachedManifest(*engine, key).entries)
                for (const auto& payload : entry.payloadObjectKeys())
                    named.insert(payload);
        }
        return named;
    }

    // Every stored manifest names only stored objects: no snapshot is half deleted or half written.
    void storedManifestsNameOnlyStoredObjects(const std::string& context)
    {
        const auto slabs = storedSlabs();
        for (const auto& [key, used] : slabs.slabsByObject) {
            if (!key.starts_with("manifest_"))
                continue;
            const auto bytes =
                test::runSync(service->downloadObjectData(key, "tessellarium", std::nullopt, {}));
            const auto manifest =
                decodeManifestFromStorage(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
            for (const auto& entry : manifest.entries)
                for (const auto& payload : entry.payloadObjectKeys())
                    EXPECT_TRUE(slabs.slabsByObject.contains(payload))
                        << key << " names " << payload << context;
        }
    }

    // The daemon killed with the program, and started again over its own folders as the next launch of
    // the program finds it: on an address of its own, which the launch configuration records.
    void killAndRestartTheDaemon()
    {
        const auto settings = daemon->settings();
        ::kill(daemon->pid(), SIGKILL);
        daemon.reset();
        daemon = std::make_unique<test::LocalDaemonProcess>(settings);
        configuration.httpAddress = daemon->address();
        configuration = service->persistLaunchConfiguration(configuration);
    }

    std::optional<BackupEngineCompactionJournalPhase> phase() const
    {
        const auto& held = BackupEngineControllerTestAccess::compactionJournal(*engine).state();
        return held ? std::optional(held->phase) : std::nullopt;
    }

    // The thin store staged by the program's background pass, waiting for checkpoint 1 of 2; from here the
    // engine schedules as the program's does.
    void stageThinStore()
    {
        publishThinStore();
        ASSERT_EQ(snapshots.size(), 3u);
        installBackupEngineCompaction(*engine, *service, nullptr, smallStoreLimits());
        engine->runScheduling().setSuspendedForTests(false);
        // After the last backup's maintenance pass, as the steps below it (see settleLiveState).
        settleLiveState();
        test::runSync(engine->runsEnvironment()->optimizeStorageInBackground());
        ASSERT_EQ(phase(), BackupEngineCompactionJournalPhase::preActivationCheckpointPending);
    }

    // The program's background pass over the published store with the given limits, staged behind
    // checkpoint 1 of 2; the keys of the originals it rewrites.
    std::set<std::string> stagedOriginals(const BackupEngineCompactionLimits& limits)
    {
        installBackupEngineCompaction(*engine, *service, nullptr, limits);
        engine->runScheduling().setSuspendedForTests(false);
        settleLiveState();
        test::runSync(engine->runsEnvironment()->optimizeStorageInBackground());
        EXPECT_EQ(phase(), BackupEngineCompactionJournalPhase::preActivationCheckpointPending)
            << engine->liveState().get().lastCompactionSummaryDescription.value_or("");
        std::set<std::string> originals;
        if (const auto& held = BackupEngineControllerTestAccess::compactionJournal(*engine).state();
            held && held->replacementObjectKeysByOriginalReference)
            for (const auto& [from, to] : *held->replacementObjectKeysByOriginalReference)
                originals.insert(from.substr(std::string("backup|").size()));
        return originals;
    }

    // The chain and the clock move on while the queued deferred job is held back (it would otherwise run
    // beside the test's own maintenance pass, and a jump of the clock would time out its requests); it
    // is queued again afterwards as the engine queues it.
    void whileTheDeferredJobIsHeld(const std::function<void()>& step)
    {
        coordinator.cancel(TessellariumMaintenanceJobKind::deferredCompaction);
        step();
        engine->scheduleDeferredCompactionResume(0, true);
    }

    // Checkpoint 1 of 2 mined: the deferred pass that sees it confirmed only records that, and the
    // activation, which uploads every manifest again, is the next queued pass's.
    void runConfirmingThenActivatingDeferredPasses()
    {
        runQueuedDeferredCompactionJob();
        ASSERT_EQ(phase(), BackupEngineCompactionJournalPhase::preActivationCheckpointConfirmed)
            << engine->liveState().get().lastErrorDescription.value_or("");
        EXPECT_EQ(
            engine->liveState().get().lastCompactionSummaryDescription,
            "Compaction checkpoint 1 of 2 is confirmed; verified layout activation is queued for the next "
            "cost-efficient maintenance pass.");
        runQueuedDeferredCompactionJob();
    }

    // The live state as a pass that ran to its end reads it: the pass in flight ends, and one more runs
    // when that one found upload readiness unknown.
    void settleLiveState()
    {
        auto& refresher = service->liveStateRefresher();
        ASSERT_TRUE(test::driveEventLoopUntilWithin([&] { return !refresher.isRefreshingLiveState(); }));
        if (service->liveState.get().isPreparingUploads())
            test::runSync(refresher.refreshLiveState(configuration, daemon->settings().password, {}));
    }

    // The deferred-compaction job as the program's maintenance coordinator runs it: once the delay its
    // journal's phase asked for has passed.
    void runQueuedDeferredCompactionJob()
    {
        const auto queued = [this]() -> std::optional<std::chrono::system_clock::time_point> {
            for (const auto& job : coordinator.pendingJobSnapshots())
                if (job.kind == TessellariumMaintenanceJobKind::deferredCompaction)
                    return job.notBefore;
            return std::nullopt;
        };
        // A job that came due while the clock moved on may already be running.
        const auto due = queued();
        ASSERT_TRUE(due || coordinator.isExecutingJob()) << "no deferred compaction job is queued";
        if (due && *due > tess::now()) {
            // The jump to just before the job's time times out the daemon requests in flight. A live-state
            // pass that lost its worker-account answer that way reads upload readiness as unknown, and the
            // job, asking the operation gate, would fail on a daemon that is in fact ready; the live state
            // is read again before the job's time comes.
            const auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(*due - tess::now());
            if (gap > std::chrono::seconds(1)) {
                time->clock().advance(gap - std::chrono::seconds(1));
                settleLiveState();
            }
            time->clock().advance(std::chrono::duration_cast<std::chrono::milliseconds>(*due - tess::now()));
        }
        time->clock().advance(std::chrono::seconds(1));
        const auto ran = [&] {
            const auto next = queued();
            return !coordinator.isExecutingJob() && (!next || *next > tess::now());
        };
        // A due job the coordinator holds back to run in one batch with a job due soon after (a
        // recovery maintenance pass within the compaction's tolerance) waits for that one's time; the
        // clock hurries through that wait, in which nothing runs.
        const auto held = [&] {
            const auto next = queued();
            const auto batch = TessellariumMaintenanceCoordinator::nextRunDate(coordinator.pendingJobSnapshots());
            return !coordinator.isExecutingJob() && next && *next <= tess::now() && batch && *batch > tess::now();
        };
        ASSERT_TRUE(test::driveEventLoopUntilWithin([&] { return ran() || held(); }));
        if (!ran()) {
            const test::PacedVirtualTime::Hurry hurry(*time, 40);
            ASSERT_TRUE(test::driveEventLoopUntilWithin(ran));
        }
    }
};

// The program's compaction deletes a staged object only when the daemon has it, and proves it gone: a
// retry over an object an earlier pass removed asks the daemon for no deletion at all.
TEST_F(ProgramCompaction, AStagedObjectIsDeletedOnlyWhenTheDaemonHasItAndIsProvedGone)
{
    const auto environment =
        makeRenterdCompactionEnvironment(*service, renterdCompactionEnvironmentNeeds(*engine), nullptr, {});
    const std::string staged = "_tessellarium/compaction/0123456789abcdef0123456789abcdef/payloads/staged";
    test::runSync(service->objectTransfer().uploadBackupObject(std::string(4000, 's'), staged, {2, 3}));
    ASSERT_TRUE(daemonHasObject(staged));
    test::runSync(environment->deleteObject(staged, {}));
    EXPECT_FALSE(daemonHasObject(staged));

    // Absent now: any deletion the daemon were asked for would be refused, and none is.
    daemon->failRoute("DELETE", "/api/", 500, "deletion refused", 1);
    test::runSync(environment->deleteObject(staged, {}));
    EXPECT_EQ(daemon->armedRouteHooks(), 1);
}

TEST_F(ProgramCompaction,
       ThinlySpreadPayloadsArePackedBehindTwoConfirmedCheckpointsAndTheSlabsFallAsProjected)
{
    publishThinStore();
    ASSERT_EQ(snapshots.size(), 3u);
    const auto& files = snapshots.back().second;
    const auto before = storedSlabs();
    std::set<std::string> originals;
    std::set<std::string> originalSlabs;
    for (const auto& [key, slabs] : before.slabsByObject)
        if (key.starts_with("payload_")) {
            originals.insert(key);
            originalSlabs.insert(slabs.begin(), slabs.end());
        }
    ASSERT_EQ(originals.size(), 12u);
    // Each backup packed its four payloads and its manifest into one slab of 10-of-15 shards.
    ASSERT_EQ(originalSlabs.size(), 3u);
    expectEverySnapshotRestores("before");

    // The program's thresholds, with the rewrite floor scaled to a store this small (the whole store is
    // 24 MiB where the program asks for 160 MiB).
    BackupEngineCompactionLimits limits;
    limits.rewriteFloorBytes = 16 * kMebibyte;
    installBackupEngineCompaction(*engine, *service, nullptr, limits);
    ASSERT_TRUE(engine->compaction());
    // From here the engine schedules as the program's does: the deferred job is queued and run by the
    // maintenance coordinator.
    engine->runScheduling().setSuspendedForTests(false);

    // With snapshots stored, nothing running and background transfers allowed, the program's scheduler
    // finds storage optimization due after a scheduled backup (none has ever finished).
    EXPECT_TRUE(engine->canRunBackgroundMaintenance());
    EXPECT_TRUE(BackupEngineControllerTestAccess::isAutomaticCompactionDue(*engine));

    // The background pass after a backup: staged, verified and covered by checkpoint 1, nothing active
    // changed in the bucket.
    settleLiveState();
    test::runSync(engine->runsEnvironment()->optimizeStorageInBackground());
    ASSERT_EQ(phase(), BackupEngineCompactionJournalPhase::preActivationCheckpointPending);
    const auto checkpoint1 = *BackupEngineControllerTestAccess::compactionJournal(*engine)
                                  .state()
                                  ->preActivationRecoveryGeneration;
    EXPECT_EQ(checkpoint1, 4);
    for (const auto& key : originals)
        EXPECT_TRUE(daemonHasObject(key)) << key;
    expectEverySnapshotRestores("staged");

    EXPECT_EQ(
        engine->liveState().get().lastCompactionSummaryDescription,
        "Compaction safely staged and verified its candidate layout and is waiting in the background for "
        "recovery checkpoint 1 of 2.");

    // Unconfirmed, the deferred job waits; once mined, one pass records the confirmation and the next
    // activates and asks for checkpoint 2.
    runQueuedDeferredCompactionJob();
    EXPECT_EQ(phase(), BackupEngineCompactionJournalPhase::preActivationCheckpointPending);
    EXPECT_EQ(engine->liveState().get().lastCompactionSummaryDescription,
              "Compaction is safely waiting in the background for recovery checkpoint 1 of 2.");
    whileTheDeferredJobIsHeld([&] { mineAndRunRecoveryMaintenance(); });
    runConfirmingThenActivatingDeferredPasses();
    ASSERT_EQ(phase(), BackupEngineCompactionJournalPhase::postActivationCheckpointPending)
        << engine->liveState().get().lastErrorDescription.value_or("");
    EXPECT_EQ(*BackupEngineControllerTestAccess::compactionJournal(*engine)
                   .state()
                   ->postActivationRecoveryGeneration,
              checkpoint1 + 1);
    for (const auto& key : originals)
        EXPECT_TRUE(daemonHasObject(key)) << key;
    expectEverySnapshotRestores("activated");

    // Old checkpoints name the old layout; they are pruned once the two newer ones have matured for an
    // hour, and only then does the old storage go.
    whileTheDeferredJobIsHeld([&] {
        mineAndRunRecoveryMaintenance();
        time->clock().advance(std::chrono::hours(2));
    });
    runQueuedDeferredCompactionJob();
    EXPECT_EQ(phase(), std::nullopt) << engine->liveState().get().lastErrorDescription.value_or("");
    EXPECT_TRUE(BackupEngineControllerTestAccess::compactionCompletion(*engine));
    // The finished pass says what it rewrote, prunes what the two newest checkpoints make old, and
    // queues nothing more.
    EXPECT_EQ(engine->liveState().get().lastCompactionRewrittenPayloadCount, 12);
    EXPECT_TRUE(engine->liveState().get().lastCompactionSummaryDescription.value_or("").starts_with(
        "Compaction rewrote 12 payload(s) ("));
    EXPECT_TRUE(
        logged("ZIRE Recovery maintenance retained 2 recovery bundle(s) and deleted 0 old bundle(s)."));
    EXPECT_EQ(engine->liveState().get().lastCompactionFinishedAt,
              BackupEngineControllerTestAccess::compactionCompletion(*engine)->finishedAt);
    EXPECT_FALSE(BackupEngineControllerTestAccess::isAutomaticCompactionDue(*engine));
    expectEverySnapshotRestores("released");

    // The twelve replacements fill one slab of 10-of-15 shards, exactly what the projection gives for
    // the batch; the three slabs the originals were spread over are gone. What else is stored: the
    // rewritten manifests, packed together, and the two checkpoints of the transaction (the older ones
    // were pruned before the old storage went). Nothing else is left in the bucket.
    const auto after = storedSlabs();
    std::uint64_t selectedBytes = 0;
    for (const auto& [name, bytes] : files)
        selectedBytes += bytes.size();
    const auto projected = projectedCompactionPhysicalBytes({{{10, 15}, selectedBytes}}, 4 * kMebibyte);
    ASSERT_TRUE(projected);
    EXPECT_EQ(*projected, 15 * 4 * kMebibyte);
    const auto named = namedBySnapshots();
    std::set<std::string> replacementSlabs, manifestSlabs, unreferenced;
    for (const auto& [key, slabs] : after.slabsByObject) {
        if (key.starts_with("_tessellarium/compaction/") && named.contains(key))
            replacementSlabs.insert(slabs.begin(), slabs.end());
        else if (key.starts_with("manifest_") && named.contains(key))
            manifestSlabs.insert(slabs.begin(), slabs.end());
        else if (key != "_tessellarium/recovery/generation-000004.tsr" &&
                 key != "_tessellarium/recovery/generation-000005.tsr")
            unreferenced.insert(key);
    }
    EXPECT_EQ(unreferenced, std::set<std::string>{});
    EXPECT_EQ(named.size(), 3u + 12u);
    std::uint64_t replacementPhysical = 0;
    for (const auto& slab : replacementSlabs)
        replacementPhysical += after.physicalBySlab.at(slab);
    EXPECT_EQ(replacementPhysical, *projected);
    for (const auto& slab : originalSlabs)
        EXPECT_FALSE(after.physicalBySlab.contains(slab));
    EXPECT_EQ(manifestSlabs.size(), 1u);
    EXPECT_EQ(before.total(), 6 * 15 * 4 * kMebibyte); // three backups' slabs and three checkpoints'
    EXPECT_EQ(after.total(), *projected + 3 * 15 * 4 * kMebibyte);
}

// A warped folder that reuses the first backup's payloads, as a warp of a backed-up folder does: the pass
// packs the other eight behind its two checkpoints and leaves the four a Zira names where they are.
TEST_F(ProgramCompaction, PayloadsAWarpedFolderNamesStayWhileTheRestIsCompacted)
{
    publishThinStore();
    ASSERT_EQ(snapshots.size(), 3u);
    auto zira = test::sampleManifest();
    zira.status = TessellariumWarpStatus::replaced;
    zira.entries.clear();
    std::set<std::string> named;
    for (const auto& entry :
         BackupEngineControllerTestAccess::loadCachedManifest(*engine, snapshots.front().first).entries) {
        if (entry.kind != BackupEngineSnapshotEntryKind::file ||
            entry.path.find("/run0/") == std::string::npos)
            continue;
        auto warped = test::entryAt(test::kRoot + "/" + std::filesystem::path(entry.path).filename().string(),
                                    TessellariumWarpEntryKind::file, entry.size);
        warped.payloadKey.reset();
        for (const auto& part : entry.sortedPayloadParts()) {
            warped.payloadParts.push_back(
                {part.key, part.offset, part.size, TessellariumPayloadNamespace::backup});
            named.insert(part.key);
        }
        warped.uploadStrategy = "reused-backup";
        zira.entries.push_back(warped);
    }
    ASSERT_EQ(named.size(), 4u);
    zira.verificationSampleRelativePaths = {zira.entries.front().relativePath};
    mirrorWarpManifest(zira);
    const auto warp = programWarp();
    ASSERT_TRUE(installWarpIntoBackupEngine(*engine, *engineEnvironment, engineWarpAnswers(*warp)));
    ASSERT_TRUE(engineEnvironment->hasKnownWarpedFolders());

    // Two of the three slabs packed into one gain a fifth of a store this small (the kept slab and the
    // checkpoints' stay), below the program's quarter: the threshold is scaled to it.
    auto limits = smallStoreLimits();
    limits.minimumGain = 0.15;
    const auto originals = stagedOriginals(limits);
    EXPECT_EQ(originals.size(), 8u);
    for (const auto& key : named)
        EXPECT_FALSE(originals.contains(key)) << key;

    // Through both checkpoints to the release of the old storage, as the program's deferred job goes.
    whileTheDeferredJobIsHeld([&] { mineAndRunRecoveryMaintenance(); });
    runConfirmingThenActivatingDeferredPasses();
    ASSERT_EQ(phase(), BackupEngineCompactionJournalPhase::postActivationCheckpointPending)
        << engine->liveState().get().lastErrorDescription.value_or("");
    whileTheDeferredJobIsHeld([&] {
        mineAndRunRecoveryMaintenance();
        time->clock().advance(std::chrono::hours(2));
    });
    runQueuedDeferredCompactionJob();
    EXPECT_EQ(phase(), std::nullopt) << engine->liveState().get().lastErrorDescription.value_or("");
    EXPECT_EQ(engine->liveState().get().lastCompactionRewrittenPayloadCount, 8);
    for (const auto& key : named)
        EXPECT_TRUE(daemonHasObject(key)) << key;
    for (const auto& key : originals)
        EXPECT_FALSE(daemonHasObject(key)) << key;
    expectEverySnapshotRestores("released");
    installWarpIntoBackupEngine(*engine, *engineEnvironment, {});
}

// A Zira warped after the run reuses an original the run rewrote: every original stays while a Zira names
// one, and they go once none does.
TEST_F(ProgramCompaction, AnOriginalAZiraNamesSinceTheRunStaysUntilNoZiraNamesIt)
{
    publishThinStore();
    ASSERT_EQ(snapshots.size(), 3u);
    const auto warp = programWarp();
    ASSERT_TRUE(installWarpIntoBackupEngine(*engine, *engineEnvironment, engineWarpAnswers(*warp)));
    const auto originals = stagedOriginals(smallStoreLimits());
    ASSERT_FALSE(originals.empty());
    whileTheDeferredJobIsHeld([&] { mineAndRunRecoveryMaintenance(); });
    runConfirmingThenActivatingDeferredPasses();
    ASSERT_EQ(phase(), BackupEngineCompactionJournalPhase::postActivationCheckpointPending)
        << engine->liveState().get().lastErrorDescription.value_or("");

    // The Zira names the first original, as a warp that reused it before the activation would.
    auto zira = test::sampleManifest();
    zira.status = TessellariumWarpStatus::replaced;
    zira.entries[1].payloadParts = {{*originals.begin(), 0, 10, TessellariumPayloadNamespace::backup}};
    mirrorWarpManifest(zira);
    (void)warp->refreshKnownWarpedFolders();
    whileTheDeferredJobIsHeld([&] {
        mineAndRunRecoveryMaintenance();
        time->clock().advance(std::chrono::hours(2));
    });
    runQueuedDeferredCompactionJob();
    // Checkpoint 2 is confirmed, and the release stops before it deletes anything.
    EXPECT_EQ(phase(), BackupEngineCompactionJournalPhase::postActivationCheckpointConfirmed);
    EXPECT_EQ(
        engine->liveState().get().lastCompactionSummaryDescription,
        "Storage optimization is keeping 1 old payload(s) that a Zira still names; they are released once "
        "no Zira names them.");
    for (const auto& key : originals)
        EXPECT_TRUE(daemonHasObject(key)) << key;

    // Restored here, the Zira names nothing any more: the old storage goes.
    writeDestroyedManifestRecords({{zira.warpID, zira.manifestKey, zira.originalFolderPath, tess::now()}},
                                  warpRoot());
    (void)warp->refreshKnownWarpedFolders();
    runQueuedDeferredCompactionJob();
    EXPECT_EQ(phase(), std::nullopt) << engine->liveState().get().lastErrorDescription.value_or("");
    for (const auto& key : originals)
        EXPECT_FALSE(daemonHasObject(key)) << key;
    expectEverySnapshotRestores("released");
    installWarpIntoBackupEngine(*engine, *engineEnvironment, {});
}

// The scheduled pass comes right after a backup whose checkpoint no block has confirmed yet: it uploads
// nothing, says it will try again and counts as finished; once the checkpoint is confirmed a pass over
// the same layout stages it.
TEST_F(ProgramCompaction,
       APassRightAfterABackupWhoseCheckpointIsStillConfirmingUploadsNothingAndALaterOneStages)
{
    publishThinStore(false);
    ASSERT_EQ(snapshots.size(), 3u);
    const auto before = storedSlabs();
    installBackupEngineCompaction(*engine, *service, nullptr, smallStoreLimits());
    // Scheduling as in the program: a pass leaves the daemon's upload packing as new backups want it.
    engine->runScheduling().setSuspendedForTests(false);
    test::runSync(engine->runsEnvironment()->optimizeStorageInBackground());
    EXPECT_EQ(phase(), std::nullopt);
    EXPECT_EQ(
        engine->liveState().get().lastCompactionSummaryDescription,
        "Compaction skipped: a current seed-recovery checkpoint is still confirming; compaction will retry "
        "during a later idle maintenance pass.");
    EXPECT_TRUE(engine->liveState().get().lastCompactionFinishedAt);
    EXPECT_EQ(storedSlabs().slabsByObject.size(), before.slabsByObject.size());
    for (const auto& [key, slabs] : storedSlabs().slabsByObject)
        EXPECT_FALSE(key.starts_with("_tessellarium/compaction/")) << key;

    mineAndRunRecoveryMaintenance();
    settleLiveState();
    test::runSync(engine->runsEnvironment()->optimizeStorageInBackground());
    EXPECT_EQ(phase(), BackupEngineCompactionJournalPhase::preActivationCheckpointPending)
        << engine->liveState().get().lastCompactionSummaryDescription.value_or("");
}

// ---- Compaction killed again and again ----
//
// A child process of this test binary is one launch of the program's engine over the parent's state
// and daemon: it confirms what the chain holds, then runs one storage-optimization pass (the background
// pass after a backup when no transaction is held, the deferred job's body when one is), and stops dead
// at a drawn moment: the k-th step the pass shows, the k-th step of a journal's replacement, or the k-th
// daemon request of a kind (an answer not read yet, a manifest written, an object deleted).

using test::kKillStep;

// The steps of the release of old storage, each a moment a kill may fall in.
const char* releaseStepKillKind(const std::string& text)
{
    for (const char* step :
         {"Confirming safe cleanup", "Checking safe cleanup", "Releasing old storage", "Finishing cleanup"})
        if (text == step)
            return "release-step";
    return nullptr;
}

// One launch of the program's engine in a child process, over the parent's state (its folders, found
// through the environment it inherits) and daemon, reporting the moments a kill may fall in: the steps a
// journal's replacement goes through and the daemon requests. `TESS_KILL_CHILD_KIND` and
// `TESS_KILL_CHILD_ORDINAL` name the moment it stops dead at.
struct KilledChildLaunch {
    test::PacedVirtualTime time{2};
    test::KillPoint point;
    test::MemorySettings serviceSettings, engineSettings;
    std::unique_ptr<BackupEngineController> engine;
    std::unique_ptr<RenterdService> service;
    std::optional<TessellariumOwnerMutationFreezeGate> freezeGate;
    TessellariumMaintenanceCoordinator coordinator;
    std::optional<test::DaemonRequestKillEvents> requests;

    explicit KilledChildLaunch(const std::filesystem::path& root, std::chrono::milliseconds later)
    {
        // Each launch comes later than the last: checkpoints confirmed before it have matured.
        time.clock().advance(later);
        point.kind = std::getenv("TESS_KILL_CHILD_KIND");
        point.ordinal = std::atoi(std::getenv("TESS_KILL_CHILD_ORDINAL"));
        RenterdService::Collaborators c;
        // The test's own daemon listens on the configured address.
        c.isDaemonListener = tess::test::listenerIsATestDaemon;
        c.ownerFreezeIsActive = [] { return false; };
        const auto support = root / "Application Support";
        c.applicationSupportDirectory = [folder = makeRenterdSharedFolder(support)] { return folder; };
        c.appendActivityLogEntry = [](const std::string&, const std::string&, const std::string&) {};
        c.restartForDurableUploadRecovery = [](std::stop_token) -> QCoro::Task<void> { co_return; };
        c.uploadFinalizationStallRecovery = [](RenterdLaunchConfiguration, std::uint64_t,
                                               std::stop_token) -> QCoro::Task<void> { co_return; };
        c.recoverForBackupObjectRead = [](std::stop_token) -> QCoro::Task<void> { co_return; };
        installBackupEngineEntries(c, [this]() -> BackupEngineController& { return *engine; });
        service = std::make_unique<RenterdService>(serviceSettings, true, std::move(c));
        service->updateLiveState(
            [](RenterdLiveState& s) { s.isProcessRunning = s.isApiResponsive = s.isConsensusSynced = true; });
        freezeGate.emplace(root / "no-marker");
        TessellariumOperationGate::shared().setNetworkOperationCheck(
            [](TessellariumOperationKind) -> QCoro::Task<void> { co_return; });
        auto internet = TessellariumInternetUsageService::shared().state.get();
        internet.pathStatus = TessellariumNetworkPathStatus::satisfied;
        internet.isExpensive = internet.isConstrained = false;
        TessellariumInternetUsageService::shared().state.set(internet);
        resetActiveWalletSeedCache();
        engine = std::make_unique<BackupEngineController>(engineSettings, makeApplicationEngineEnvironment(),
                                                          *freezeGate, coordinator, true);
        installBackupEngineEnvironments(*engine, *service, *freezeGate, nullptr);
        setJournalReplacementFaultInjectorForTesting([this](JournalReplacementStep step) {
            point.reached(test::journalReplacementKillKind(step));
            return false;
        });
        requests.emplace(point);
    }

    ~KilledChildLaunch()
    {
        requests.reset();
        setJournalReplacementFaultInjectorForTesting(nullptr);
        test::driveEventLoopUntil([&] {
            return service->objectTransfer().durableBackupUploadSessionDepth() == 0 &&
                   !service->liveStateRefresher().isRefreshingLiveState();
        });
        coordinator.cancelAll();
        engine.reset();
        test::drainEventLoop();
        service.reset();
        test::drainEventLoop();
        resetActiveWalletSeedCache();
    }
};

TEST(KilledCompactionChild, OnePassUntilKilled)
{
    const char* root = std::getenv("TESS_COMPACTION_CHILD_ROOT");
    if (!root)
        GTEST_SKIP() << "runs only as the child process of the killed-compaction test";
    const int launch = std::atoi(std::getenv("TESS_COMPACTION_CHILD_LAUNCH"));
    KilledChildLaunch child(root, std::chrono::hours(3 * launch));
    auto& engine = child.engine;
    auto& point = child.point;
    installBackupEngineCompaction(*engine, *child.service, nullptr, smallStoreLimits());
    // This launch schedules as the program's does.
    engine->runScheduling().setSuspendedForTests(false);
    auto steps =
        engine->liveState().subscribe([&point, last = std::string()](const BackupEngineLiveState& s) mutable {
            if (s.isCompactingStorage && s.currentCompactionPayloadPhase != last)
                point.showed(s.currentCompactionPayloadPhase,
                             releaseStepKillKind(s.currentCompactionPayloadPhase));
            last = s.currentCompactionPayloadPhase;
        });
    test::runSync(engine->runsEnvironment()->runRecoveryAndRetentionMaintenance({}));
    // An unfinished journal is carried on by the deferred job; a failed one (which the job leaves alone)
    // or none by the background pass after a scheduled backup.
    const auto& journal = BackupEngineControllerTestAccess::compactionJournal(*engine).state();
    if (journal && journal->phase != BackupEngineCompactionJournalPhase::failed)
        test::runSync(engine->compaction()->runDeferredCompactionJob({}));
    else
        test::runSync(engine->runsEnvironment()->optimizeStorageInBackground());
    steps.cancel();
    const auto& held = BackupEngineControllerTestAccess::compactionJournal(*engine).state();
    std::fprintf(stdout, "PASS-ENDED %s completed=%d\n",
                 held ? std::string(rawValue(held->phase)).c_str() : "none",
                 BackupEngineControllerTestAccess::compactionCompletion(*engine) ? 1 : 0);
    // What the pass ended on, for the parent's history: a run that stops making progress says why.
    std::fprintf(stdout, "PASS-ERROR %s\n",
                 engine->liveState().get().lastErrorDescription.value_or("").c_str());
    std::fflush(stdout);
}

// Twenty kills across the run and the resume of a compaction, each followed by a relaunch that picks up
// the journal where it stopped. Among them, one each: between two overwrites of the active manifests, in
// each step of the release, between two deletions of old payloads and of hidden candidates, and one that
// kills the daemon too with an answer in flight. After each kill every stored manifest names only stored
// objects, and at the end every snapshot restores byte for byte and the bucket holds nothing unreferenced.
TEST_F(ProgramCompaction, KilledTwentyTimesAcrossTheRunAndResumeItLosesNothingAManifestOrCheckpointNames)
{
    publishThinStore();
    ASSERT_EQ(snapshots.size(), 3u);
    std::uint32_t seed = std::random_device{}();
    if (const char* fixed = std::getenv("TESS_KILL_SEED"))
        seed = static_cast<std::uint32_t>(std::strtoul(fixed, nullptr, 10));
    SCOPED_TRACE("seed " + std::to_string(seed) + " (set TESS_KILL_SEED to run it again)");
    std::mt19937 random(seed);
    const std::vector<std::pair<std::string, int>> kinds = {{kKillStep, 12},        {"journal-copy", 6},
                                                            {"journal-write", 6},   {"journal-read-back", 6},
                                                            {"journal-removal", 6}, {"daemon-answer", 40}};
    // Moments of the resume that each get a kill of their own, in the order a transaction comes to
    // them: the kind, its ordinals, and the last phase the journal may hold for the moment to be still
    // ahead. A daemon kill stops the daemon too, at a daemon answer the program has not read yet.
    using Phase = BackupEngineCompactionJournalPhase;
    constexpr const char* kDaemonKill = "daemon-kill";
    struct Aimed {
        std::string kind;
        int first, last;
        Phase lastPhase;
        bool hit = false;
    };
    std::vector<Aimed> aimed = {
        // Between two overwrites of the active manifests.
        {"manifest-write", 2, 3, Phase::activatingManifests},
        // Each step of the release.
        {"release-step", 1, 1, Phase::deletingOldObjects},
        {"release-step", 2, 2, Phase::deletingOldObjects},
        {"release-step", 3, 3, Phase::deletingOldObjects},
        // Between two deletions of old payloads.
        {"payload-deletion", 2, 12, Phase::deletingOldObjects},
        {"release-step", 4, 4, Phase::completed},
        // Between two deletions of the hidden candidates.
        {"compaction-object-deletion", 2, 3, Phase::completed},
        {kDaemonKill, 8, 40, Phase::completed},
    };
    int kills = 0, launches = 0;
    bool completed = false;
    std::string history, where;
    // What the retained, anchored checkpoints name is still stored; while a newer one is still confirming
    // nothing is proved at that moment, and the release waits for the same proof.
    int provedCheckpoints = 0;
    const auto anchoredCheckpointsNameOnlyStoredObjects = [&] {
        std::optional<TessellariumRecoveryProtectedObjectKeys> protection;
        try {
            protection = test::runSync(checkpoints()->authenticateRecoveryProtectionForCleanup({}));
        } catch (const std::exception&) {
            return;
        }
        ++provedCheckpoints;
        const auto stored = storedSlabs();
        for (const auto& key : protection->backupObjectKeys)
            EXPECT_TRUE(stored.slabsByObject.contains(key)) << key << history;
    };
    int daemonKills = 0;
    const auto launchChild = [&](const std::string& kind, int ordinal) {
        const bool killsDaemon = kind == kDaemonKill;
        test::SelfChildProcess child({"KilledCompactionChild.OnePassUntilKilled",
                                      {"TESS_COMPACTION_CHILD_ROOT=" + root.path().string(),
                                       "TESS_COMPACTION_CHILD_LAUNCH=" + std::to_string(++launches),
                                       "TESS_KILL_CHILD_KIND=" + (killsDaemon ? "daemon-answer" : kind),
                                       "TESS_KILL_CHILD_ORDINAL=" + std::to_string(ordinal)},
                                      true});
        bool killed = false;
        if (child.readUntil("KILL-POINT ")) {
            if (killsDaemon) {
                killAndRestartTheDaemon();
                ++daemonKills;
            }
            child.kill();
            killed = true;
        }
        if (killed)
            where = test::killPointWhere(child.output());
        const int status = child.wait();
        if (!killed) {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << history << "\n" << child.output();
            completed = child.output().find("PASS-ENDED none completed=1") != std::string::npos;
            const auto& output = child.output();
            const auto lineAfter = [&output](const std::string& tag) {
                const auto at = output.find(tag);
                return at == std::string::npos
                           ? std::string()
                           : output.substr(at + tag.size(), output.find('\n', at) - at - tag.size());
            };
            history += "{" + lineAfter("PASS-ENDED ") + "}";
            if (const auto error = lineAfter("PASS-ERROR "); !completed && !error.empty())
                history += "<" + error + ">";
        }
        return killed;
    };
    const auto engineFolder = BackupEngineControllerTestAccess::engineDirectoryURL(*engine);
    const auto heldPhase = [&]() -> std::optional<BackupEngineCompactionJournalPhase> {
        const auto file = engineFolder / BackupEngineCompactionJournal::kFileName;
        if (!std::filesystem::exists(file))
            return std::nullopt;
        const auto text = test::readFileText(file);
        return decodeBackupEngineCompactionJournalState(
                   std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()))
            .phase;
    };
    // The parent's own engine stays idle meanwhile: the children own the state.
    while (kills < 20 && launches < 90) {
        ASSERT_EQ(daemon->post("/api/test/chain", nlohmann::json{{"advance", 1}})->status, 200);
        if (completed) {
            // A finished transaction leaves the layout assessed; it is offered again, so that the kills
            // go on over a transaction of their own.
            std::filesystem::remove(engineFolder / "CompactionCompletionState.json");
            completed = false;
            history += " (again)";
        }
        // Every other kill falls in the resume: the run is first taken to its first checkpoint untouched.
        const auto held = heldPhase();
        const bool inResume = held &&
                              *held >= BackupEngineCompactionJournalPhase::preActivationCheckpointPending &&
                              *held != BackupEngineCompactionJournalPhase::failed;
        if (kills % 2 == 1 && !inResume) {
            launchChild("none", 0);
            history += " clean";
            storedManifestsNameOnlyStoredObjects(history);
            continue;
        }
        // In the resume, the first aimed moment not hit yet that is still ahead; else a drawn kind.
        Aimed* target = nullptr;
        for (auto& moment : aimed)
            if (!target && !moment.hit && inResume && *held <= moment.lastPhase)
                target = &moment;
        std::string kind;
        int ordinal = 0;
        if (target) {
            kind = target->kind;
            ordinal = std::uniform_int_distribution<int>(target->first, target->last)(random);
        } else {
            const auto& [drawn, most] =
                kinds[std::uniform_int_distribution<std::size_t>(0, kinds.size() - 1)(random)];
            kind = drawn;
            // Daemon answers come from the launch's first moment on; the others are few in the resume.
            const bool few = inResume && kind != "daemon-answer";
            ordinal = std::uniform_int_distribution<int>(1, few ? std::min(most, 4) : most)(random);
        }
        const bool killed = launchChild(kind, ordinal);
        history += " " + kind + "#" + std::to_string(ordinal) + (killed ? "!" + where : "");
        if (killed) {
            ++kills;
            if (target)
                target->hit = true;
            anchoredCheckpointsNameOnlyStoredObjects();
        }
        storedManifestsNameOnlyStoredObjects(history);
    }
    // Relaunches that are left alone finish the transaction.
    for (int pass = 0; pass < 8 && !completed; ++pass) {
        ASSERT_EQ(daemon->post("/api/test/chain", nlohmann::json{{"advance", 1}})->status, 200);
        launchChild("none", 0);
    }
    std::printf("%d kill(s) in %d launch(es), %d with the anchored checkpoints proved:%s\n", kills, launches,
                provedCheckpoints, history.c_str());
    EXPECT_EQ(kills, 20) << history;
    ASSERT_TRUE(completed) << history;
    EXPECT_GT(provedCheckpoints, 0) << history;
    // Each aimed moment was among the kills (a moment the resume never comes to would show here).
    for (const auto& moment : aimed)
        EXPECT_TRUE(moment.hit) << moment.kind << "#" << moment.first << history;
    EXPECT_EQ(daemonKills, 1) << history;

    // The parent's engine reads what the children left: every snapshot restores, and nothing in the
    // bucket is unreferenced.
    BackupEngineControllerTestAccess::reloadLocalManifestIndex(*engine);
    expectEverySnapshotRestores("after the kills");
    const auto named = namedBySnapshots();
    std::vector<std::string> bundles;
    std::set<std::string> unreferenced;
    for (const auto& [key, used] : storedSlabs().slabsByObject) {
        if (key.starts_with("_tessellarium/recovery/"))
            bundles.push_back(key);
        else if (!named.contains(key))
            unreferenced.insert(key);
    }
    EXPECT_EQ(unreferenced, std::set<std::string>{}) << history;
    // The retained checkpoints (the two newest confirmed generations) name only stored objects; older
    // bundles are left for pruning once the newer ones have matured.
    const auto stored = storedSlabs();
    const auto protection = test::runSync(checkpoints()->authenticateRecoveryProtectionForCleanup({}));
    EXPECT_EQ(protection.retainedGenerations.size(), 2u) << history;
    for (const auto& key : protection.backupObjectKeys)
        EXPECT_TRUE(stored.slabsByObject.contains(key)) << key << history;
    EXPECT_GE(bundles.size(), 2u);
}

// ---- Retention killed again and again ----
//
// A child process of this test binary is one launch of the program's engine that runs the
// recovery-and-retention job once, as the maintenance coordinator runs it, under the mirror preset, and
// stops dead at a drawn moment (see KilledChildLaunch).
TEST(KilledRetentionChild, OneRunUntilKilled)
{
    const char* root = std::getenv("TESS_RETENTION_CHILD_ROOT");
    if (!root)
        GTEST_SKIP() << "runs only as the child process of the killed-retention test";
    // The retention's policy lives as long as the launch's engine, which holds it.
    TessellariumOwnerMutationFreezeGate policyFreeze(std::filesystem::path(root) / "no-marker");
    test::MemorySettings policySettings;
    BackupEngineRetentionPolicyStore policies(policySettings, policyFreeze, [](bool, const std::string&) {});
    policies.select(presetPolicy(BackupEngineRetentionPolicyPreset::mirror));
    KilledChildLaunch child(root,
                            std::chrono::seconds(std::atoll(std::getenv("TESS_RETENTION_CHILD_LATER"))));
    auto& engine = *child.engine;
    installBackupEngineRetention(engine, engine.runsEnvironment()->operationGate(), policies,
                                 *child.freezeGate, child.coordinator);
    engine.runScheduling().setSuspendedForTests(false);
    const auto queuedAt = tess::now() + std::chrono::seconds(1);
    BackupEngineControllerTestAccess::scheduleRecoveryAndRetentionMaintenance(engine, 1);
    // The job queued here has run once no job of its kind is due by its time; a job it queues again
    // comes minutes later.
    const auto stillQueued = [&] {
        for (const auto& job : child.coordinator.pendingJobSnapshots())
            if (job.kind == TessellariumMaintenanceJobKind::backupRecoveryAndRetention &&
                job.notBefore <= queuedAt)
                return true;
        return false;
    };
    test::driveEventLoopUntil([&] { return !child.coordinator.isExecutingJob() && !stillQueued(); });
    engine.runScheduling().setSuspendedForTests(true);
    std::fprintf(stdout, "RUN-ENDED %s\n", engine.liveState().get().activityDescription.c_str());
    std::fprintf(stdout, "RUN-ERROR %s\n",
                 engine.liveState().get().lastErrorDescription.value_or("").c_str());
    std::fflush(stdout);
}

// The text after the first `tag` in a child's output, to the end of that line.
std::string outputLineAfter(const std::string& output, const std::string& tag)
{
    const auto at = output.find(tag);
    return at == std::string::npos ? std::string()
                                   : output.substr(at + tag.size(), output.find('\n', at) - at - tag.size());
}

// The stored-state helpers of the compaction tests serve the retention kills too.
using ProgramRetention = ProgramCompaction;

// A retention run that drops two snapshots and the payloads of two pruned earlier, killed before and
// between its manifest deletions, before and between its payload deletions, while its checkpoint is
// written, in a journal's replacement, with a daemon answer unread and with the daemon itself killed (and
// started again) as the run prepares, each kill followed by a relaunch
// that goes on with the run: after each one no stored manifest names a missing object and the kept
// snapshot is stored; at the end the run has finished (the pruned snapshots and the payloads only they
// named are gone and a new checkpoint protects what is left), the kept snapshot restores byte for byte,
// and the bucket holds nothing that neither a manifest nor a retained checkpoint names.
TEST_F(ProgramRetention, ARunKilledAtItsDeletionsAndCheckpointFinishesOnRelaunchAndKeepsTheKeptSnapshotWhole)
{
    std::uint32_t seed = std::random_device{}();
    if (const char* fixed = std::getenv("TESS_KILL_SEED"))
        seed = static_cast<std::uint32_t>(std::strtoul(fixed, nullptr, 10));
    SCOPED_TRACE("seed " + std::to_string(seed) + " (set TESS_KILL_SEED to run it again)");
    std::mt19937 random(seed);
    const auto notes = folder / "notes.txt";
    const auto photo = test::readFileText(folder / "photos" / "a.jpg");
    const auto backUp = [&](char version) {
        test::writeFileBytes(notes, std::string(30'000, version));
        const auto key = backUpNow();
        ASSERT_FALSE(key.empty());
        snapshots.push_back({key, {{"notes.txt", std::string(30'000, version)}, {"photos/a.jpg", photo}}});
        mineAndRunRecoveryMaintenance();
    };
    int launches = 0;
    std::string history;
    // A daemon kill stops the daemon with the program, at a daemon answer the program has not read yet;
    // the next launch finds it started again on an address of its own.
    constexpr const char* kDaemonKill = "daemon-kill";
    const auto launchChild = [&](const std::string& kind, int ordinal) {
        ASSERT_EQ(daemon->post("/api/test/chain", nlohmann::json{{"advance", 1}})->status, 200);
        // The launch comes when the parent's clock is, and a little later each time.
        const auto later =
            std::chrono::duration_cast<std::chrono::seconds>(tess::now() - VirtualClock::defaultStart()) +
            std::chrono::hours(++launches);
        const bool killsDaemon = kind == kDaemonKill;
        test::SelfChildProcess child({"KilledRetentionChild.OneRunUntilKilled",
                                      {"TESS_RETENTION_CHILD_ROOT=" + root.path().string(),
                                       "TESS_RETENTION_CHILD_LATER=" + std::to_string(later.count()),
                                       "TESS_KILL_CHILD_KIND=" + (killsDaemon ? "daemon-answer" : kind),
                                       "TESS_KILL_CHILD_ORDINAL=" + std::to_string(ordinal)},
                                      true});
        const bool killed = child.readUntil("KILL-POINT ");
        if (killed && killsDaemon)
            killAndRestartTheDaemon();
        child.kill();
        const int status = child.wait();
        history += " " + kind + "#" + std::to_string(ordinal);
        if (killed) {
            history += "!";
            return;
        }
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << history << "\n" << child.output();
        history += "{" + outputLineAfter(child.output(), "RUN-ENDED ") + "}";
        if (const auto error = outputLineAfter(child.output(), "RUN-ERROR "); !error.empty())
            history += "<" + error + ">";
    };
    const auto newestGeneration = [&] {
        std::int64_t newest = 0;
        for (const auto& key : test::runSync(checkpoints()->listRecoveryBundleKeys({})))
            newest = std::max(newest, recoveryGenerationFromBundleKey(key).value_or(0));
        return newest;
    };
    // Waits for the daemon's requests of the last backup, so that no jump of the clock times one out.
    const auto quiet = [&] {
        test::driveEventLoopUntil([this] {
            return service->objectTransfer().durableBackupUploadSessionDepth() == 0 &&
                   !service->liveStateRefresher().isRefreshingLiveState() &&
                   eventloop::outstandingWork() == 0;
        });
    };

    // Three versions of the note; a month on, a launch left alone prunes the first two snapshots (their
    // payloads stay, named by the checkpoints retained then).
    for (const char version : {'a', 'b', 'c'}) {
        backUp(version);
        if (HasFatalFailure())
            return;
    }
    std::set<std::string> prunedEarlierPayloads;
    for (int i = 0; i < 2; ++i)
        for (const auto& key : payloadsOf(snapshots[i].first, notes.string()))
            prunedEarlierPayloads.insert(key);
    ASSERT_EQ(prunedEarlierPayloads.size(), 2u);
    quiet();
    time->clock().advance(std::chrono::hours(24 * 31));
    launchChild("none", 0);
    ASSERT_FALSE(daemonHasObject(snapshots[0].first)) << history;
    ASSERT_FALSE(daemonHasObject(snapshots[1].first)) << history;
    snapshots.erase(snapshots.begin(), snapshots.begin() + 2);
    BackupEngineControllerTestAccess::reloadLocalManifestIndex(*engine);
    // Two more versions: their checkpoints retire the ones that named the pruned snapshots' payloads.
    for (const char version : {'d', 'e'}) {
        backUp(version);
        if (HasFatalFailure())
            return;
    }
    mineAndRunRecoveryMaintenance();
    for (const auto& key : prunedEarlierPayloads)
        ASSERT_TRUE(daemonHasObject(key)) << key;
    const auto generationBefore = newestGeneration();
    const auto kept = snapshots.back();
    const std::vector<std::string> pruned = {snapshots[0].first, snapshots[1].first};
    quiet();
    time->clock().advance(std::chrono::hours(24 * 31));

    // The run killed at each of its moments in turn, every relaunch going on with it: first with the
    // daemon, at one of the first answers of the run's preparation (before its journal), then in the
    // replacement of the run's own journal (written once, before the first deletion: its new bytes
    // written or read back), then before and between the deletions, as the checkpoint is written, and
    // with a daemon answer unread in the launch that makes the checkpoint again (one that came earlier
    // could carry the run past the moments after it).
    std::vector<std::pair<std::string, int>> moments = {
        {kDaemonKill, std::uniform_int_distribution<int>(1, 4)(random)},
        {std::uniform_int_distribution<int>(0, 1)(random) ? "journal-write" : "journal-read-back", 1},
        {"manifest-deletion", 1},
        {"manifest-deletion", 2},
        {"payload-deletion", 1},
        {"payload-deletion", 2},
        {"checkpoint-write", 1},
        {"daemon-answer", std::uniform_int_distribution<int>(1, 40)(random)}};
    for (const auto& [kind, ordinal] : moments) {
        launchChild(kind, ordinal);
        storedManifestsNameOnlyStoredObjects(history);
        EXPECT_TRUE(daemonHasObject(kept.first)) << history;
    }
    // A relaunch left alone finishes the run; a block later its checkpoint is confirmed.
    launchChild("none", 0);
    mineAndRunRecoveryMaintenance();
    std::printf("retention kills:%s\n", history.c_str());
    // The aimed moments all came: each was a kill.
    for (const auto& [kind, ordinal] : moments)
        if (kind != "daemon-answer")
            EXPECT_NE(history.find(" " + kind + "#" + std::to_string(ordinal) + "!"), std::string::npos)
                << kind << "#" << ordinal << history;

    // The run finished: the pruned snapshots, and the payloads that only snapshots pruned earlier named,
    // are gone, and a checkpoint newer than the run's start protects what is left.
    for (const auto& key : pruned)
        EXPECT_FALSE(daemonHasObject(key)) << key << history;
    for (const auto& key : prunedEarlierPayloads)
        EXPECT_FALSE(daemonHasObject(key)) << key << history;
    EXPECT_GT(newestGeneration(), generationBefore) << history;
    BackupEngineControllerTestAccess::reloadLocalManifestIndex(*engine);
    snapshots = {kept};
    expectEverySnapshotRestores("after the retention kills");
    // Nothing is left that neither a stored manifest nor a retained checkpoint names.
    std::set<std::string> named;
    const auto protection = test::runSync(checkpoints()->authenticateRecoveryProtectionForCleanup({}));
    named.insert(protection.backupObjectKeys.begin(), protection.backupObjectKeys.end());
    std::set<std::string> unreferenced;
    const auto stored = storedSlabs();
    for (const auto& [key, used] : stored.slabsByObject)
        if (key.starts_with("manifest_"))
            for (const auto& entry :
                 BackupEngineControllerTestAccess::loadCachedManifest(*engine, key).entries)
                for (const auto& payload : entry.payloadObjectKeys())
                    named.insert(payload);
    for (const auto& [key, used] : stored.slabsByObject)
        if (!key.starts_with("manifest_") && !key.starts_with("_tessellarium/recovery/") &&
            !named.contains(key))
            unreferenced.insert(key);
    EXPECT_EQ(unreferenced, std::set<std::string>{}) << history;
}

// A second checkpoint whose anchors never reach the chain (its broadcast was lost) does not hold the
// transaction up for good: a later backup's checkpoint, confirmed in the wallet and opened through its
// confirmed anchors alone, retains every activated manifest and serves as checkpoint 2 of 2.
TEST_F(ProgramCompaction, ANewerConfirmedCheckpointThatRetainsTheActivatedManifestsServesAsTheSecond)
{
    stageThinStore();
    if (HasFatalFailure())
        return;
    whileTheDeferredJobIsHeld([&] { mineAndRunRecoveryMaintenance(); });
    runConfirmingThenActivatingDeferredPasses();
    ASSERT_EQ(phase(), BackupEngineCompactionJournalPhase::postActivationCheckpointPending);
    const auto second = *BackupEngineControllerTestAccess::compactionJournal(*engine)
                             .state()
                             ->postActivationRecoveryGeneration;

    // The engine forgets the second checkpoint's anchors, as after a broadcast that was lost.
    const auto anchorJournal = checkpoints()->anchorJournalURL();
    auto anchors = readRecoveryAnchorJournal(anchorJournal);
    ASSERT_GT(std::erase_if(anchors.entries, [&](const auto& entry) { return entry.generation == second; }),
              0u);
    saveRecoveryAnchorJournal(anchors, anchorJournal);
    // A backup since makes a checkpoint of its own over every manifest, the activated ones among them. It
    // uploads only the new file: the others' stored copies are the replacements the activated manifests
    // name.
    const auto payloads = [&] {
        std::set<std::string> keys;
        for (const auto& [key, slabs] : storedSlabs().slabsByObject)
            if (key.starts_with("payload_"))
                keys.insert(key);
        return keys;
    };
    const auto payloadsBefore = payloads();
    whileTheDeferredJobIsHeld([&] {
        test::writeFileBytes(folder / "later.txt", std::string(5000, 'l'));
        const auto key = backUpNow();
        ASSERT_FALSE(key.empty());
        auto files = snapshots.back().second;
        files["later.txt"] = std::string(5000, 'l');
        snapshots.emplace_back(key, files);
        mineAndRunRecoveryMaintenance();
        time->clock().advance(std::chrono::hours(2));
    });
    EXPECT_EQ(payloads().size(), payloadsBefore.size() + 1);
    runQueuedDeferredCompactionJob();
    EXPECT_TRUE(logged("Compaction adopted newer confirmed recovery checkpoint " +
                       std::to_string(second + 1) +
                       " after its authenticated bundle proved every activated Backup and Zira manifest."))
        << engine->liveState().get().lastCompactionSummaryDescription.value_or("");
    EXPECT_EQ(phase(), std::nullopt) << engine->liveState().get().lastErrorDescription.value_or("");
    EXPECT_EQ(engine->liveState().get().lastCompactionRewrittenPayloadCount, 12);
    expectEverySnapshotRestores("adopted");
}

// Old storage goes only behind checkpoints a new installation recovers from the seed alone. With both
// checkpoints of the transaction confirmed in the wallet and the journal, but the bundle of the second
// one unreadable, the release refuses and every original payload stays.
TEST_F(ProgramCompaction, OldStorageStaysWhileTheSeedAloneCannotRecoverTheTransactionsCheckpoints)
{
    stageThinStore();
    if (HasFatalFailure())
        return;
    std::set<std::string> originals;
    for (const auto& [from, to] : *BackupEngineControllerTestAccess::compactionJournal(*engine)
                                       .state()
                                       ->replacementObjectKeysByOriginalReference)
        originals.insert(from.substr(from.find('|') + 1));
    ASSERT_FALSE(originals.empty());
    whileTheDeferredJobIsHeld([&] { mineAndRunRecoveryMaintenance(); });
    runConfirmingThenActivatingDeferredPasses();
    ASSERT_EQ(phase(), BackupEngineCompactionJournalPhase::postActivationCheckpointPending);

    whileTheDeferredJobIsHeld([&] {
        mineAndRunRecoveryMaintenance();
        time->clock().advance(std::chrono::hours(2));
    });
    const auto second = *BackupEngineControllerTestAccess::compactionJournal(*engine)
                             .state()
                             ->postActivationRecoveryGeneration;
    daemon->failRoute("GET", "/api/worker/object/" + recoveryBundleObjectKey(second), 500,
                      "shard download failed", -1);
    runQueuedDeferredCompactionJob();
    EXPECT_EQ(
        engine->liveState().get().lastErrorDescription.value_or(""),
        "Storage compaction recovery failed. Both current-layout recovery checkpoints are not retained, so "
        "old payloads were preserved.");
    EXPECT_NE(phase(), std::nullopt);
    EXPECT_FALSE(BackupEngineControllerTestAccess::compactionCompletion(*engine));
    for (const auto& key : originals)
        EXPECT_TRUE(daemonHasObject(key)) << key;
}

// A failed transaction whose manifest another installation of the same seed removed since (this engine's
// own deletions and retention keep every manifest a journal names) is released through the program's
// passes once a confirmed checkpoint of the current layout exists, and releasing it deletes nothing.
TEST_F(ProgramCompaction, ASupersededFailedTransactionIsReleasedBehindAConfirmedCheckpointOfWhatIsLeft)
{
    stageThinStore();
    if (HasFatalFailure())
        return;
    // The pass failed, as one whose daemon went away does.
    auto failed = *BackupEngineControllerTestAccess::compactionJournal(*engine).state();
    failed.phase = BackupEngineCompactionJournalPhase::failed;
    failed.failedPayloads = {"The daemon went away."};
    BackupEngineControllerTestAccess::compactionJournal(*engine).replace(failed);
    mineAndRunRecoveryMaintenance();

    // The other installation removed the oldest snapshot; this engine's index no longer has it.
    const auto removed = snapshots.front().first;
    test::runSync(service->deleteObject(removed, "tessellarium"));
    BackupEngineControllerTestAccess::removeCachedManifest(*engine, removed);
    BackupEngineControllerTestAccess::reloadLocalManifestIndex(*engine);
    snapshots.erase(snapshots.begin());
    const auto storedData = [&] {
        std::set<std::string> keys;
        for (const auto& [key, slabs] : storedSlabs().slabsByObject)
            if (!key.starts_with("_tessellarium/recovery/"))
                keys.insert(key);
        return keys;
    };
    const auto before = storedData();

    // Each pass below asks the operation gate, which reads upload readiness from the live state. The
    // maintenance pass uploads its recovery bundle with packing off and then puts the daemon's settings
    // back; a live-state pass already running read them in between, and the refresh the upload asks for
    // afterwards is left to that pass's drain (which, in its last turn, runs no more). Until a pass runs
    // again packing reads off, and on a loaded machine the gate refused a step with "enabling efficient
    // upload settings". So each step starts on a settled live state, as the queued passes' steps do.
    settleLiveState();
    // The next pass finds the journal superseded and waits for a checkpoint of the current layout.
    auto report = test::runSync(engine->compaction()->optimizeStorage(false));
    const auto& held = BackupEngineControllerTestAccess::compactionJournal(*engine).state();
    ASSERT_TRUE(held);
    ASSERT_TRUE(held->postActivationRecoveryGeneration);
    const auto current = std::to_string(*held->postActivationRecoveryGeneration);
    EXPECT_EQ(report.skippedReason,
              "Deferred: A superseded storage-optimization transaction is safely waiting for "
              "current recovery checkpoint " +
                  current + ".");
    EXPECT_EQ(held->phase, BackupEngineCompactionJournalPhase::failed);
    EXPECT_TRUE(held->failedPayloads.empty());

    // Confirmed, the checkpoint is reused as it is; while the daemon holds no record of an object the
    // current layout uses, the journal is not released on it.
    mineAndRunRecoveryMaintenance();
    // An object the bucket's current manifests name: a payload of the newest one stored.
    const auto newest = snapshots.back().first;
    const auto stored = test::runSync(service->downloadObjectData(newest, "tessellarium", std::nullopt, {}));
    const auto manifest = decodeManifestFromStorage(std::vector<std::uint8_t>(stored.begin(), stored.end()));
    std::string named;
    for (const auto& entry : manifest.entries)
        if (named.empty() && !entry.payloadObjectKeys().empty())
            named = entry.payloadObjectKeys().front();
    ASSERT_FALSE(named.empty());
    settleLiveState();
    daemon->failRoute("GET", "/api/bus/object/" + named, 404, "object not found", 1);
    const auto refusal =
        test::failureTextOf([&] { (void)test::runSync(engine->compaction()->optimizeStorage(false)); });
    EXPECT_NE(refusal.find("has no metadata for retained object " + named + "."), std::string::npos)
        << refusal;
    EXPECT_EQ(daemon->armedRouteHooks(), 0);
    ASSERT_TRUE(BackupEngineControllerTestAccess::compactionJournal(*engine).state());
    EXPECT_EQ(BackupEngineControllerTestAccess::compactionJournal(*engine)
                  .state()
                  ->postActivationRecoveryGeneration,
              std::stoll(current));
    EXPECT_EQ(storedData(), before);

    // With the record back, the same confirmed checkpoint releases the journal.
    settleLiveState();
    report = test::runSync(engine->compaction()->optimizeStorage(false));
    EXPECT_EQ(report.skippedReason,
              "Recovered a superseded storage-optimization journal without deleting current data.");
    EXPECT_TRUE(
        logged("Released a superseded failed storage-optimization journal after confirmed current-layout "
               "recovery checkpoint " +
               current + "; no current object was deleted."));
    EXPECT_EQ(phase(), std::nullopt);
    EXPECT_EQ(storedData(), before);
    expectEverySnapshotRestores("released");
}

} // namespace

// The saved setups through the program's own services over this daemon service and engine: the keychain
// seal, the settings, the engine's reload, the gate and the reset flag are the program's; only the stop
// and start of the daemon, which is the test's own here, are recorded instead.
struct ProgramSavedSetups : ProgramPath {
    std::unique_ptr<TessellariumRedundancySettingsStore> redundancy;
    std::unique_ptr<TessellariumRecoveryLabController> lab;
    std::vector<std::string> daemonSteps;

    void SetUp() override
    {
        ProgramPath::SetUp();
        redundancy = std::make_unique<TessellariumRedundancySettingsStore>(
            settings, [] { return false; },
            redundancySettingsNeeds([this]() -> RenterdService& { return *service; }));
        lab = programRecoveryLab(
            *redundancy,
            [this](const std::string& source, const std::string& kind, const std::string& message) {
                log.push_back({source, kind, message});
            },
            [this](std::stop_token) -> QCoro::Task<void> {
                daemonSteps.push_back("stop");
                // Stopped as the program's stop would: the archive copies the daemon's folder and checks
                // every copied byte, and a daemon still running there writes while it is copied.
                daemon->terminate();
                co_return;
            },
            [this] { daemonSteps.push_back("start"); });
    }

    void TearDown() override
    {
        lab.reset();
        redundancy.reset();
        ProgramPath::TearDown();
    }

    static bool anyFileHolds(const std::filesystem::path& folder, const std::string& text)
    {
        for (const auto& entry : std::filesystem::recursive_directory_iterator(folder))
            if (entry.is_regular_file() && test::readFileText(entry.path()).find(text) != std::string::npos)
                return true;
        return false;
    }
};

TEST_F(ProgramSavedSetups, AResetKeepsTheSeedArchivesItSealedAndASeedRecoveryArchivesTheSeedItReplaces)
{
    const auto words = splitSeedPhraseWords(seed);
    // A maintenance job waiting on the state the archive takes away never runs.
    auto& maintenance = engine->maintenanceCoordinator();
    maintenance.schedule(TessellariumMaintenanceJobKind::deferredCompaction, 3600,
                         [](std::stop_token) -> QCoro::Task<void> { co_return; });
    ASSERT_FALSE(maintenance.pendingJobSnapshots().empty());
    const auto accountGeneration = service->accountActivity().accountStateGeneration();
    // A snapshot still being made belongs to the setup that is archived: it may not live on in memory
    // and be published into the emptied setup.
    engine->pendingSnapshot().hold(BackupEnginePendingSnapshotState{});
    test::runSync(
        lab->resetLocalStateKeepingSeed(TessellariumRecoveryLabController::kResetKeepingSeedConfirmation));
    for (const auto& job : maintenance.pendingJobSnapshots())
        EXPECT_NE(job.kind, TessellariumMaintenanceJobKind::deferredCompaction);
    EXPECT_FALSE(engine->pendingSnapshot().state());
    // The daemon service forgot the replaced state: account-status work begun before is abandoned.
    EXPECT_GT(service->accountActivity().accountStateGeneration(), accountGeneration);
    // The seed stays active and the account waits for its recovery; the engine read its emptied state.
    EXPECT_EQ(readCachedActiveWalletSeed(), seed);
    EXPECT_TRUE(service->seedCustody().currentAccountNeedsSeedRecoveryAfterLocalReset());
    EXPECT_TRUE(engine->sourceFolders().get().empty());
    EXPECT_EQ(TessellariumOperationGate::shared().state().activeKind, TessellariumOperationKind::idle);
    // The daemon stays stopped, with automatic starts suppressed, until the recovery starts it.
    EXPECT_EQ(daemonSteps, (std::vector<std::string>{"stop"}));
    EXPECT_TRUE(service->supervisor().isAutomaticStartSuppressed());
    EXPECT_FALSE(service->supervisor().isRenterdStateReplacementActive());
    // The committed reset made its own archive obsolete (the account is recovered from the kept seed),
    // and every setting of the settings file is cleared.
    EXPECT_TRUE(lab->listArchiveManifests().empty());
    EXPECT_FALSE(engineSettings.object("SavedBackupConfigurationData"));

    // The program's seed recovery archives the current setup, its seed sealed, before any seed replaces
    // it: afterwards no seed is active until the recovery installs the entered one.
    service->seedCustody().setCurrentAccountNeedsSeedRecoveryAfterLocalReset(false);
    auto recovery =
        makeProgramSeedRecoveryServices(*service, *engine, TessellariumOperationGate::shared(), *freezeGate,
                                        TessellariumInternetUsageService::shared(), *redundancy,
                                        BackupEngineRetentionPolicyStore::shared(), *lab);
    // The saved setup keeps the balance its account showed when it was saved.
    service->updateLiveState(
        [](RenterdLiveState& state) { state.accountState.confirmedWalletBalanceHastings = "1200"; });
    test::runSync(recovery.archiveLocalStateAndReset({}));
    const auto manifests = lab->listArchiveManifests();
    ASSERT_EQ(manifests.size(), 1u);
    ASSERT_TRUE(manifests[0].archivedSeedCopyPath);
    EXPECT_EQ(manifests[0].archivedEffectiveTPHastings, "1200");
    EXPECT_FALSE(anyFileHolds(manifests[0].archivePath, words.at(0) + " " + words.at(1)));
    for (const auto& manifest : manifests)
        EXPECT_EQ(
            readSealedSavedSetupSeedCopy(*manifest.archivedSeedCopyPath, savedSetupSealingKeyFromKeychain()),
            seed);
    EXPECT_FALSE(readCachedActiveWalletSeed());
    // The lookup of the active seed runs off the main thread: until it has seen the seed gone, the
    // earlier lookup's answer still stands.
    lab->refreshSeedAndSavedSetups();
    test::driveEventLoopUntil([this] { return !lab->liveState.get().activeSeedExists; });
    const auto rows = lab->savedSetupSummaries();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_TRUE(rows[0].canRestore);
    EXPECT_EQ(rows[0].seedFingerprint, recoveryLabSeedFingerprint(seed));
}

// The program's install and dry run of a seed recovery bundle run inside the Recovery Lab's own seed
// recovery: without that operation on the gate they refuse, and the gate stays as it was.
TEST_F(ProgramSavedSetups, TheBundleInstallAndDryRunNeedTheOuterSeedRecoveryToHoldTheGate)
{
    auto recovery =
        makeProgramSeedRecoveryServices(*service, *engine, TessellariumOperationGate::shared(), *freezeGate,
                                        TessellariumInternetUsageService::shared(), *redundancy,
                                        BackupEngineRetentionPolicyStore::shared(), *lab);
    ASSERT_EQ(TessellariumOperationGate::shared().state().activeKind, TessellariumOperationKind::idle);
    const std::string refusal =
        "Seed recovery failed. The outer seed-recovery workflow does not own the shared operation gate.";
    EXPECT_EQ(test::failureTextOf<BackupEngineError>([&] {
                  (void)test::runSync(recovery.restoreMetadataFromSeedRecoveryBundle(seed, std::nullopt, {}));
              }),
              refusal);
    EXPECT_EQ(test::failureTextOf<BackupEngineError>(
                  [&] { (void)test::runSync(recovery.runSeedRecoveryDryRun(seed, {})); }),
              refusal);
    EXPECT_EQ(TessellariumOperationGate::shared().state().activeKind, TessellariumOperationKind::idle);
    EXPECT_FALSE(engine->liveState().get().isRestoring);
    EXPECT_FALSE(std::filesystem::exists(
        seedRecoveryLocalInstallJournalURL(BackupEngineControllerTestAccess::engineDirectoryURL(*engine))));
}

// The program's seed recovery asks the owner freeze whether a Fresh Installation owns the state: while
// the harness freezes it, a recovery from entered words is refused before anything is archived or the
// seed is touched.
TEST_F(ProgramSavedSetups, ARecoveryFromEnteredWordsIsRefusedWhileAFreshInstallationOwnsTheState)
{
    // The harness's freeze: a gate whose marker cannot be placed fails closed, so it is active.
    TessellariumOwnerMutationFreezeGate frozen(std::nullopt);
    ASSERT_TRUE(frozen.isActive());
    lab->installSeedRecoveryServices(
        makeProgramSeedRecoveryServices(*service, *engine, TessellariumOperationGate::shared(), frozen,
                                        TessellariumInternetUsageService::shared(), *redundancy,
                                        BackupEngineRetentionPolicyStore::shared(), *lab));
    const auto archivesBefore = lab->listArchiveManifests().size();
    TessellariumSeedRecoveryRequest request;
    request.seedPhrase = seed;
    EXPECT_EQ(test::failureTextOf<BackupEngineError>(
                  [&] { (void)test::runSync(lab->recoverFromEnteredSeed(std::move(request))); }),
              "Recovery Lab failed. Cannot start another funded seed restore while the exact Fresh "
              "Installation transaction owns state.");
    EXPECT_EQ(lab->listArchiveManifests().size(), archivesBefore);
    EXPECT_EQ(readActiveWalletSeedPhrase(), seed);
    lab->installSeedRecoveryServices({});
}

TEST_F(ProgramSavedSetups, RecoveryLabTestDataNeverReplacesTheUsersSourcesAndStopsAtZirasRefusal)
{
    const auto testDataRoot = root.path() / "RecoveryLabTestData";
    auto services = makeProgramRecoveryLabTestDataServices(
        *service, *engine, TessellariumOperationGate::shared(), *freezeGate,
        TessellariumInternetUsageService::shared(), testDataRoot);
    // The local daemon forms no contracts, so it never reads as ready for paid uploads; the 900 s wait
    // itself is RecoveryLabUploadReadiness's.
    services.waitForUploadReadiness = [](std::stop_token) -> QCoro::Task<void> { co_return; };
    services.startDaemonIfAllowed = [this] { daemonSteps.push_back("start"); };
    // The composition root's Zira without the daemon's transfers, which refuses every warp: this run
    // proves that the test data stops at Zira's refusal before the backup sources are touched.
    auto warpServices = makeProgramWarpControllerServices(
        [this] { return root.path() / "Zira"; }, engineSettings, TessellariumOperationGate::shared(),
        coordinator, *freezeGate, TessellariumInternetUsageService::shared(), engine.get(), service.get(),
        nullptr, {});
    warpServices.transfers = {};
    TessellariumWarpController warp(std::move(warpServices));
    services.warpFolder = [&warp](std::filesystem::path folder) -> QCoro::Task<std::string> {
        auto warping = warp.warpFolder(std::move(folder));
        co_return (co_await std::move(warping)).manifestKey;
    };
    lab->installTestDataServices(std::move(services));

    // The user's own folder is a backup source: refused, nothing made or changed.
    EXPECT_EQ(test::failureTextOf<BackupEngineError>(
                  [&] { (void)test::runSync(lab->prepareRecoveryLabTestData()); }),
              "Recovery Lab failed. Recovery Lab test data replaces the backup sources, and " +
                  folder.string() +
                  " is not test data. Remove your own backup sources first; nothing was changed.");
    ASSERT_EQ(engine->sourceFolders().get().size(), 1u);
    EXPECT_TRUE(std::filesystem::is_empty(testDataRoot));

    // Without sources the run makes its folders and stops where Zira refuses to warp, before the backup
    // sources are touched.
    engine->resetConsumerSetupChoices();
    const auto text = test::failureTextOf<BackupEngineError>(
        [&] { (void)test::runSync(lab->prepareRecoveryLabTestData()); });
    EXPECT_EQ(text,
              "Zira failed. Zira is not available yet: Zira Source was not warped and was left as it is.");
    const auto& state = lab->liveState.get();
    EXPECT_EQ(state.statusDescription, "Recovery Lab preparation failed.");
    ASSERT_TRUE(state.preparedWarpSourcePath);
    EXPECT_EQ(std::filesystem::file_size(std::filesystem::path(*state.preparedWarpSourcePath) /
                                         "recovery-lab-warp-large.bin"),
              25165824u);
    // The large test files are extended without writing their zeros: they take no room on the disk.
    ASSERT_TRUE(state.preparedBackupSourcePath);
    const auto large =
        std::filesystem::path(*state.preparedBackupSourcePath) / "recovery-lab-backup-large.bin";
    EXPECT_EQ(std::filesystem::file_size(large), 100663296u);
    struct stat status {};
    ASSERT_EQ(::stat(large.c_str(), &status), 0);
    EXPECT_LT(status.st_blocks * 512, 1 << 20);
    EXPECT_TRUE(engine->sourceFolders().get().empty());
    EXPECT_EQ(daemonSteps, std::vector<std::string>{"start"});
}

TEST_F(ProgramPath, ResettingSetupChoicesEmptiesTheSourcesOnlyWhileNothingRuns)
{
    auto& gate = TessellariumOperationGate::shared();
    gate.beginReflectedOperation(TessellariumOperationKind::seedRecovery,
                                 "Restoring saved Tessellarium setup.");
    EXPECT_EQ(
        test::failureTextOf<BackupEngineError>([&] { engine->resetConsumerSetupChoices(); }),
        "Reset setup choices failed. Wait for the current Tessellarium operation to finish before resetting "
        "setup choices.");
    gate.finishReflectedOperation(TessellariumOperationKind::seedRecovery);
    EXPECT_EQ(engine->sourceFolders().get().size(), 1u);

    engine->resetConsumerSetupChoices();
    EXPECT_TRUE(engine->sourceFolders().get().empty());
    EXPECT_EQ(engine->protectionSourceSelection().get(), BackupEngineProtectionSourceSelection{});
    EXPECT_FALSE(engine->liveState().get().isEnginePaused);
    EXPECT_EQ(readCachedActiveWalletSeed(), seed);
    // Saved, so a relaunch reads no sources either.
    BackupEngineControllerTestAccess::loadSourceConfiguration(*engine);
    EXPECT_TRUE(engine->sourceFolders().get().empty());
}

namespace {

// A saved-setup restore's Zira locks are files of the shared Zira folder: one held elsewhere (an
// extension, another holder in this process) keeps the restore waiting until its time-out, and the
// restore's own handle excludes every other holder until it is let go.
TEST_F(AppComposition, ARestoresZiraLocksExcludeEveryOtherHolderOfTheirFiles)
{
    test::MemorySettings choiceSettings;
    TessellariumRedundancySettingsStore choice(
        choiceSettings, [] { return false; },
        redundancySettingsNeeds([this]() -> RenterdService& { return *service; }));
    auto services = programArchiveServices(
        choice, [](std::stop_token) -> QCoro::Task<void> { co_return; }, [] {});
    const auto root = service->collaborators().sharedWarpRoot();
    std::filesystem::create_directories(root);
    // Held the way Zira's own holders take them (the warp, a deletion, the cache upkeep, an extension).
    for (const char* name : {"warp-mutation.lock", "warp-cached-items.lock"}) {
        SCOPED_TRACE(name);
        const bool mutation = std::string(name) == "warp-mutation.lock";
        const auto zirasOwn = [&] {
            return mutation ? acquireWarpMutationLock(std::chrono::seconds(0), root)
                            : acquireWarpCachedItemsLock(std::chrono::seconds(0), root);
        };
        {
            auto other = zirasOwn();
            ASSERT_TRUE(other.isHeld());
            EXPECT_EQ(test::failureTextOf<BackupEngineError>([&] {
                          (void)test::runSync(services.acquireWarpLock(name, std::chrono::seconds(1), {}));
                      }),
                      std::string("Restore saved setup failed. The Zira lock ") + name +
                          " stayed held for 1 seconds.");
        }
        auto held = test::runSync(services.acquireWarpLock(name, std::chrono::seconds(1), {}));
        ASSERT_TRUE(held);
        EXPECT_EQ(test::failureTextOf<std::system_error>([&] { (void)zirasOwn(); }),
                  "Another Tessellarium file change is still finishing. Please try again.")
            << "the restore holds it";
        held.reset();
        EXPECT_TRUE(zirasOwn().isHeld()) << "let go with its handle";
    }
}

} // namespace
