// Common Documents through the program's composition: the engine's protection choice turns it on, the
// customer's scan takes a sealed snapshot into the chosen synced folder, the restore point is listed and
// a document comes back byte for byte.
#include "tests/app/ProgramCommonDocumentsFixture.h"

#include "app/setup/TessellariumGuidedSetupStore.h"
#include "renterd/RenterdServiceDefaults.h"
#include "renterd/configuration/TessellariumRedundancySettingsStore.h"

#include <gtest/gtest.h>

using namespace tess;
using namespace tess::test;
namespace fs = std::filesystem;

namespace {

TEST_F(ProgramCommonDocuments, TurnedOnItBacksUpSealedIntoTheSyncedFolderAndRestoresByteForByte)
{
    // Chosen in the control window's row, then switched on as a protected item.
    ASSERT_TRUE(documents->setChosenSyncedFolder(synced));
    EXPECT_TRUE(documentSettings.string("TessellariumCommonDocumentsSyncedFolder"));
    ASSERT_TRUE(engine->applyProtectionSourceSelection(BackupEngineProtectionSourcePreset::commonDocuments, true));
    drainEventLoop();
    auto state = documents->liveState.get();
    EXPECT_TRUE(state.isSourceEnabled);
    EXPECT_TRUE(state.isAvailable());
    EXPECT_EQ(state.rootPath, (synced / ".Tessellarium").string());

    // The customer's scan ends with a Common Documents snapshot.
    const auto result = runSync(engine->runCustomerScan());
    ASSERT_TRUE(result.commonDocumentsBackupReport);
    EXPECT_EQ(result.commonDocumentsBackupReport->protectedItemCount, 2);
    EXPECT_FALSE(anyFileBelowHolds(synced, "charlie-secret-4521"));
    EXPECT_FALSE(anyFileBelowHolds(synced, "delta text"));

    // The restore point is listed from the folder.
    drainEventLoop();
    state = documents->liveState.get();
    ASSERT_EQ(state.snapshotCount, 1);
    EXPECT_TRUE(state.hasLoadedSnapshotState);
    const auto snapshotID = state.snapshotSummaries.front().snapshotID;
    EXPECT_EQ(state.snapshotSummaries.front().fileCount, 2);

    const auto destination = root.path() / "Restored";
    const auto restored = runSync(documents->restoreSnapshot(snapshotID, std::nullopt, destination));
    EXPECT_EQ(restored.verifiedFileCount, 2);
    for (const auto* name : {"Budget.csv", "Letters/Landlord.txt"}) {
        const auto original = documentsFolder / name;
        EXPECT_EQ(readFileBytes(destination / original.relative_path()), readFileBytes(original)) << name;
    }
    EXPECT_EQ(TessellariumOperationGate::shared().state().activeKind, TessellariumOperationKind::idle);
}

// A setup archived and taken out of service through the program's Recovery Lab: the engine forgets it
// and saves an empty configuration that reads back, says so in its status line and its log; Common
// Documents, which the archived setup protected, is switched off through its controller; and guided
// setup shows what the emptied settings hold, not the archived setup's completed progress.
TEST_F(ProgramCommonDocuments, AnArchivedSetupLeavesTheEngineEmptyCommonDocumentsOffAndGuidedSetupAtItsStart)
{
    ASSERT_TRUE(documents->setChosenSyncedFolder(synced));
    ASSERT_TRUE(
        engine->applyProtectionSourceSelection(BackupEngineProtectionSourcePreset::commonDocuments, true));
    drainEventLoop();
    ASSERT_TRUE(documents->liveState.get().isSourceEnabled);
    ASSERT_TRUE(engineSettings.data("SavedBackupConfigurationData"));
    TessellariumGuidedSetupStore setup(engineSettings);
    setup.completeReusedSetup();
    ASSERT_TRUE(setup.isComplete.get());

    TessellariumRedundancySettingsStore redundancy(
        engineSettings, [] { return false; },
        redundancySettingsNeeds([this]() -> RenterdService& { return *service; }));
    const auto stopDaemon = [this](std::stop_token) -> QCoro::Task<void> {
        // Stopped as the program's stop would: a daemon still running writes while its folder is copied.
        daemon->terminate();
        co_return;
    };
    auto lab = programRecoveryLab(
        redundancy, [](const std::string&, const std::string&, const std::string&) {}, stopDaemon, [] {});
    auto warp = programWarp();
    auto services = programArchiveServices(redundancy, stopDaemon, [] {});
    installSetupServiceReloads(services, setup, *documents, *warp);
    lab->installArchiveServices(std::move(services));
    (void)runSync(
        lab->archiveLocalStateAndReset(TessellariumRecoveryLabResetMode::stopAfterArchive,
                                       TessellariumRecoveryLabController::kArchiveCurrentSeedConfirmation));

    EXPECT_FALSE(documents->liveState.get().isSourceEnabled);
    EXPECT_EQ(engine->liveState().get().activityDescription,
              "Recovery Lab archived local backup state. This Mac is ready for fresh setup or seed-recovery "
              "testing.");
    EXPECT_TRUE(
        logged("Recovery Lab reset local backup-engine state after archiving files. Remote objects were "
               "not deleted."));
    const auto saved = engineSettings.data("SavedBackupConfigurationData");
    ASSERT_TRUE(saved);
    EXPECT_EQ(decodeBackupEngineConfiguration(*saved), BackupEngineConfiguration{}.normalized());
    EXPECT_TRUE(engine->sourceFolders().get().empty());
    EXPECT_FALSE(setup.isComplete.get());
    EXPECT_EQ(setup.currentStep.get(), TessellariumGuidedSetupStep::start);
    EXPECT_EQ(setup.startChoice.get(), std::nullopt);
    // The archive holds what the setup protected: its configuration among its settings.
    const auto manifests = lab->listArchiveManifests();
    ASSERT_EQ(manifests.size(), 1u);
    const auto& keys = manifests[0].archivedUserDefaultsKeys;
    EXPECT_NE(std::find(keys.begin(), keys.end(), "SavedBackupConfigurationData"), keys.end());
}

// Resetting the setup choices clears every choice of what to protect, Common Documents among them: its
// switch goes off through its controller, and the emptied configuration is what a relaunch reads.
TEST_F(ProgramCommonDocuments, ResettingTheSetupChoicesTurnsCommonDocumentsOff)
{
    ASSERT_TRUE(documents->setChosenSyncedFolder(synced));
    ASSERT_TRUE(
        engine->applyProtectionSourceSelection(BackupEngineProtectionSourcePreset::commonDocuments, true));
    drainEventLoop();
    ASSERT_TRUE(documents->liveState.get().isSourceEnabled);

    engine->resetConsumerSetupChoices();
    drainEventLoop();
    EXPECT_FALSE(documents->liveState.get().isSourceEnabled);
    EXPECT_EQ(engine->protectionSourceSelection().get(), BackupEngineProtectionSourceSelection{});
    EXPECT_TRUE(engine->sourceFolders().get().empty());
    // The synced folder stays chosen: only the switch is a setup choice.
    EXPECT_TRUE(documentSettings.string("TessellariumCommonDocumentsSyncedFolder"));
    EXPECT_TRUE(logged("Reset consumer setup choices without changing the Tessellarium seed or deleting "
                       "protected Backup or Zira data."));
}

} // namespace
