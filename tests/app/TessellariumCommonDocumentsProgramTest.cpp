// Common Documents through the program's composition: the engine's protection choice turns it on, the
// customer's scan takes a sealed snapshot into the chosen synced folder, the restore point is listed and
// a document comes back byte for byte.
#include "tests/app/ProgramCommonDocumentsFixture.h"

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

} // namespace
