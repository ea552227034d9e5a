// Common Documents through the program's composition: the engine's protection choice turns it on, the
// customer's scan takes a sealed snapshot into the chosen synced folder, the restore point is listed and
// a document comes back byte for byte.
#include "tests/app/AppCompositionFixture.h"

#include "app/TessellariumAppComposition.h"
#include "common-documents/TessellariumCommonDocumentsBackupController.h"
#include "tests/support/MemorySettings.h"

#include <gtest/gtest.h>

using namespace tess;
using namespace tess::test;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kProgramSeed =
    "legal winner thank year wave sausage worth useful legal winner thank yellow";

bool anyFileBelowHolds(const fs::path& folder, const std::string& text)
{
    for (const auto& item : fs::recursive_directory_iterator(folder))
        if (item.is_regular_file() && readFileText(item.path()).find(text) != std::string::npos)
            return true;
    return false;
}

// The program's engine with Common Documents installed as its source, over a synced folder and a
// documents folder of the test's own.
struct ProgramCommonDocuments : AppComposition {
    MemorySettings documentSettings;
    fs::path synced;
    fs::path documentsFolder;
    std::unique_ptr<TessellariumCommonDocumentsBackupController> documents;
    std::optional<TessellariumInternetUsageState> internetBefore;

    void SetUp() override
    {
        AppComposition::SetUp();
        synced = root.path() / "Syncthing";
        documentsFolder = root.path() / "Documents";
        fs::create_directories(synced);
        writeFileBytes(documentsFolder / "Budget.csv", std::string_view("month,amount\nmarch,charlie-secret-4521\n"));
        writeFileBytes(documentsFolder / "Letters" / "Landlord.txt", std::string_view("Dear landlord, delta text."));

        TessellariumCommonDocumentsBackupController::Needs needs;
        needs.settings = &documentSettings;
        needs.freezeGate = &*freezeGate;
        needs.operationGate = &TessellariumOperationGate::shared();
        needs.storagePlaces = [](const std::optional<fs::path>& chosen) {
            return TessellariumCommonDocumentsStoragePlaces::forThisComputer(chosen);
        };
        needs.defaultSources = [this] { return std::vector<fs::path>{documentsFolder}; };
        needs.seedPhrase = [] { return std::string(kProgramSeed); };
        needs.log = [](TessellariumActivityLogEntryKind kind, const std::string& message) {
            TessellariumActivityLogStore::shared().append("Common Documents", kind, message);
        };
        documents = std::make_unique<TessellariumCommonDocumentsBackupController>(std::move(needs));

        // The program's engine, whose environment asks this controller whether its source is on.
        engine.reset();
        engine = std::make_unique<BackupEngineController>(
            engineSettings,
            makeApplicationEngineEnvironment([this] { return documents->liveState.get().isSourceEnabled; }),
            *freezeGate, coordinator, true);
        installBackupEngineEnvironments(*engine, *service, *freezeGate, nullptr);
        installCommonDocuments(*engine, *documents);

        internetBefore = TessellariumInternetUsageService::shared().state.get();
        auto internet = *internetBefore;
        internet.policy = TessellariumInternetUsagePolicy::unlimited;
        internet.pathStatus = TessellariumNetworkPathStatus::satisfied;
        TessellariumInternetUsageService::shared().state.set(internet);
    }

    void TearDown() override
    {
        drainEventLoop();
        if (internetBefore)
            TessellariumInternetUsageService::shared().state.set(*internetBefore);
        AppComposition::TearDown();
        documents.reset();
    }
};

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
