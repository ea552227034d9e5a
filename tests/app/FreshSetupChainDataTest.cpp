// A fresh start sets the daemon's chain data aside and, once the new setup is committed, discards it.
// A saved setup restored afterwards must still prove its database's chain position: the restore then
// finds it in the chain data the new setup's daemon synced from the network, not in the old files.

#include "recovery-lab/TessellariumRecoveryLabStateFiles.h"
#include "renterd/maintenance/RenterdConsensusDatabaseMaintenance.h"
#include "renterd/records/RenterdReportsAndJournals.h"
#include "renterd/seedrecovery/RenterdRecoveredMetadataRestore.h"
#include "renterd/seedrecovery/RenterdSQLiteConnection.h"
#include "renterd/supervisor/RenterdConsensusMaintenanceProcessBox.h"
#include "renterd/supervisor/RenterdLaunchConfiguration.h"
#include "tests/support/FileContents.h"
#include "tests/support/LocalDaemonProcess.h"
#include "tests/support/RunSync.h"
#include "tests/support/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace tess {
namespace {

namespace fs = std::filesystem;

TEST(FreshSetupChainData, ASavedSetupsCursorIsFoundInTheChainDataTheFreshSetupsDaemonSynced)
{
    test::TemporaryDirectory root;
    const fs::path bundled = fs::path(TESS_BUNDLE_RESOURCES_DIR) / "BundledDuv3Ozodozu";
    const fs::path program = root.path() / "Tessellarium";
    const fs::path daemon = program / "Renterd";
    auto settings = test::LocalDaemonProcess::Settings::in(root.path());
    settings.executable = bundled / "duv3ozodozu";
    settings.dataDirectory = daemon;
    settings.autopilotEnabled = false;
    const auto runDaemonUntilSyncedAt = [&](int height, bool mines) {
        test::LocalDaemonProcess running(settings);
        if (mines)
            ASSERT_EQ(running.post("/api/test/chain", nlohmann::json{{"advance", height}})->status, 200);
        ASSERT_TRUE(test::driveEventLoopUntilWithin([&] {
            const auto state = running.getJson("/api/bus/consensus/state");
            return state.value("synced", false) && state.value("blockHeight", 0) >= height;
        }));
        ASSERT_EQ(running.terminate(), 0) << running.output();
    };
    const auto retains = [&](const RenterdRecoveredConsensusCursor& cursor) {
        RenterdConsensusMaintenanceProcessBox box;
        const auto report = runConsensusMaintenanceHelper(bundled / "tessellarium-consensus-maintenance",
                                                          daemon / "consensus.db", 0, cursor.height,
                                                          cursor.blockIDHex, box, 120);
        return report.mode == "index-check" && report.indexPresent.value_or(false) &&
               report.blockPresent.value_or(false);
    };

    // The setup that is saved: its database taken at a block of the chain its daemon followed.
    runDaemonUntilSyncedAt(3, true);
    ASSERT_FALSE(HasFatalFailure());
    const fs::path saved = root.path() / "saved.sqlite";
    RenterdSQLiteConnection(daemon / "db" / "db.sqlite").backupInto(saved);
    const auto cursor = inspectRecoveredRenterdDatabaseBackup(test::readFileText(saved), daemon);
    ASSERT_TRUE(retains(cursor));

    // The fresh start: the setup's database went into its archive, the chain data aside, and the
    // committed new setup discarded it.
    fs::remove_all(daemon / "db");
    TessellariumRecoveryLabStateFiles files({[&] { return std::optional<fs::path>(program); },
                                             {},
                                             {},
                                             [](const std::string&) { return false; },
                                             {}});
    TessellariumRecoveryLabArchiveManifest archive;
    archive.archivePath =
        (program / TessellariumRecoveryLabStateFiles::kArchivesFolderName / "2027-01-01-000000-a1b2c3d4")
            .string();
    files.beginFreshSetupConsensusTransition(archive);
    EXPECT_FALSE(fs::exists(daemon / "consensus.db"));
    files.commitFreshSetupConsensusTransition();
    files.discardSupersededConsensus();
    EXPECT_FALSE(fs::exists(program / TessellariumRecoveryLabStateFiles::kConsensusTransitionFolderName));

    // The new setup's daemon (a seed of its own) syncs the network's chain into chain data of its own,
    // and that holds the saved setup's cursor.
    settings.seed.clear();
    runDaemonUntilSyncedAt(3, false);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(fs::exists(daemon / "consensus.db"));
    EXPECT_TRUE(retains(cursor));
}

} // namespace
} // namespace tess
