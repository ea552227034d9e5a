// Steps of the engine's flows that the program runs through its own composition: each case reaches the
// step through the engine and environments the program builds, over a local daemon of the test's own.

#include "app/TessellariumAppComposition.h"
#include "app/presentation/TessellariumRestoreBrowserBackupSide.h"
#include "core/TessellariumMaintenanceCoordinator.h"
#include "core/TessellariumOperationGate.h"
#include "engine/controller/BackupEngineController.h"
#include "engine/journals/BackupEngineRunJournalState.h"
#include "tests/app/AppCompositionFixture.h"
#include "tests/support/BackupEngineControllerTestAccess.h"
#include "tests/support/FileContents.h"
#include "tests/support/PacedVirtualTime.h"
#include "tests/support/RunSync.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace tess {
namespace {

using test::AppComposition;

// A run journal left failed by an earlier launch: a cancelled upload's wrapped text (in the older
// platform's wording or this program's own) and a changed file are retried, not kept as the customer's
// failure; any other failure, one that merely names another error 1 among them, stays recorded until a
// later Backup succeeds.
TEST_F(AppComposition, ALaunchRetriesOnlyTheFailuresThatAreNotTheCustomersAndKeepsTheRest)
{
    const std::string ending =
        " The source data remains local, and Tessellarium did not finalize a snapshot.";
    struct Case {
        std::string reason;
        bool kept;
    };
    for (const auto& [reason, kept] : std::vector<Case>{
             {"FIFO payload upload failed. The operation couldn't be completed. (CancellationError error "
              "1.)" +
                  ending,
              false},
             {"FIFO payload upload failed. The operation was cancelled." + ending, false},
             {"The file changed while Tessellarium was backing it up: /src/a", false},
             {"FIFO payload upload failed. The operation couldn't be completed. (NSPOSIXErrorDomain error "
              "1.)" +
                  ending,
              true},
         }) {
        SCOPED_TRACE(reason);
        BackupEngineRunJournalState journal;
        journal.phase = BackupEngineRunJournalPhase::failed;
        journal.runStartedAt = journal.updatedAt = std::chrono::floor<std::chrono::seconds>(tess::now());
        journal.reason = reason;
        const auto directory = BackupEngineControllerTestAccess::engineDirectoryURL(*engine);
        engine.reset();
        std::filesystem::create_directories(directory);
        test::writeFileBytes(directory / "RunJournalState.json", encodeBackupEngineRunJournalState(journal));
        engine = std::make_unique<BackupEngineController>(engineSettings, makeApplicationEngineEnvironment(),
                                                          *freezeGate, coordinator, true);
        installBackupEngineEnvironments(*engine, *service, *freezeGate, nullptr);
        EXPECT_EQ(engine->runScheduling().unresolvedFailure().has_value(), kept);
    }
}

// Queued deletions go one batch a run: of five queued snapshots already gone from the bucket, a run
// takes the first four in order and leaves the fifth queued, with the job armed again for it.
TEST_F(AppComposition, TheQueuedDeletionsGoOneBatchOfFourARun)
{
    // The daemon answers in real time; the program's waits run on a paced clock.
    test::PacedVirtualTime time;
    engine->runScheduling().setSuspendedForTests(false);
    TessellariumRestoreBrowserBackupSide side(*engine, TessellariumOperationGate::shared(), service.get(),
                                              &TessellariumInternetUsageService::shared());
    installSnapshotDeletionCheckpointSteps(side, *engine);
    std::vector<std::string> keys;
    for (int i = 1; i <= 5; ++i)
        keys.push_back("manifest_2026010100000" + std::to_string(i) + "_" + std::string(32, 'a') +
                       ".json.lzfse");
    for (auto key = keys.rbegin(); key != keys.rend(); ++key)
        BackupEngineControllerTestAccess::snapshotDeletionQueue(*engine).enqueue(*key);
    coordinator.cancel(TessellariumMaintenanceJobKind::pendingSnapshotDeletion);
    // Past the quiet the job waits for after foreground work, an earlier test's included.
    if (const auto finished = TessellariumOperationGate::shared().lastForegroundOperationFinishedAt())
        if (*finished + std::chrono::seconds(31) > tess::now())
            time.clock().advance(*finished + std::chrono::seconds(31) - tess::now());

    test::runSync(side.runQueuedDeletions({}));

    EXPECT_EQ(BackupEngineControllerTestAccess::snapshotDeletionQueue(*engine).keys(),
              std::set<std::string>{keys.back()});
    bool armed = false;
    for (const auto& job : coordinator.pendingJobSnapshots())
        armed = armed || job.kind == TessellariumMaintenanceJobKind::pendingSnapshotDeletion;
    EXPECT_TRUE(armed);
}

// The source folders are kept shortest first, counting characters as a person sees them: a folder of
// two accented letters comes before one of three plain letters, though it takes more bytes.
TEST_F(AppComposition, SourceFoldersAreOrderedByTheCharactersOfTheirPaths)
{
    const auto parent = root.path() / "folders";
    const auto accented = parent / "\xc3\xa9\xc3\xa9";
    const auto plain = parent / "abc";
    std::filesystem::create_directories(accented);
    std::filesystem::create_directories(plain);
    engine->addSourceFoldersInEditor({plain, accented});
    engine->saveSourceFoldersFromEditor();
    const auto& folders = engine->sourceFolders().get();
    ASSERT_EQ(folders.size(), 2u);
    EXPECT_TRUE(folders[0].path.ends_with("/folders/\xc3\xa9\xc3\xa9")) << folders[0].path;
    EXPECT_TRUE(folders[1].path.ends_with("/folders/abc")) << folders[1].path;
}

} // namespace
} // namespace tess
