/*
 * Checks the warp controller's answers and state changes without running a real warp. The fixture
 * wires a controller to a temporary shared folder, a real operation gate, a maintenance
 * coordinator and a log kept in memory. Tests write manifests and journals straight into that
 * folder, then ask the controller to refresh or answer, and compare its results, its runtime state
 * and the gate. Running work is imitated by setting flags in the runtime state, and ageing by
 * moving a manual clock. The order of steps matters throughout, because the references for storage
 * accounting follow a refresh, while the protected selection is cached between calls.
 */
#include "warp/TessellariumWarpController.h"

#include "core/BackupEngineError.h"
#include "core/TessellariumMaintenanceCoordinator.h"
#include "platform/TimeSource.h"
#include "platform/base/AtomicFile.h"
#include "tests/support/Failures.h"
#include "tests/support/FileContents.h"
#include "tests/support/RunSync.h"
#include "tests/support/TemporaryDirectory.h"
#include "tests/warp-model/WarpModelSamples.h"
#include "tests/warp/WarpTestGate.h"
#include "warp-shared/TessellariumWarpSharedManifestIndexes.h"

#include <gtest/gtest.h>

namespace tess {
namespace {

// The time is passed in rather than read, so each age is exact. A speed is still shown when it is
// 8 seconds old and gone at 9, and a speed of zero gives no text even when fresh. Units are
// decimal and trailing zeros are dropped: 1,500,000 gives "1.5 MB/s", where a division by
// 1,048,576 would give about 1.43, and 3,000,000 gives "3 MB/s". Kilobytes are rounded to whole
// numbers, so 1536 reads "2 KB/s".
TEST(WarpTransferSpeedText, ShowsARecentSpeedInKilobytesOrMegabytesPerSecond)
{
    const auto at = std::chrono::system_clock::time_point(std::chrono::seconds(1'000'000));
    struct Case {
        double speed;
        int secondsAgo;
        std::optional<std::string> text;
    };
    for (const auto& c :
         {Case{1536, 2, "2 KB/s"}, Case{1536, 8, "2 KB/s"}, Case{1536, 9, std::nullopt},
          Case{0, 1, std::nullopt}, Case{1'500'000, 0, "1.5 MB/s"}, Case{3'000'000, 0, "3 MB/s"}}) {
        TessellariumWarpRuntimeState state;
        state.currentTransferSpeedBytesPerSecond = c.speed;
        state.currentTransferSpeedUpdatedAt = at - std::chrono::seconds(c.secondsAgo);
        EXPECT_EQ(currentTransferSpeedText(state, at), c.text) << c.speed << " " << c.secondsAgo;
    }
}

// The controller as the program builds it, over a gate, a coordinator, settings and a shared folder of
// the test's own.
struct WarpRuntimeQueries : ::testing::Test {
    // Members are built in this order and destroyed in reverse. The clock comes first so that it
    // is in place before anything else is built, and the folder must precede the gate, which takes
    // its path.
    VirtualClock::Install clock{VirtualClock::Mode::manual};
    test::TemporaryDirectory folder;
    test::WarpTestGate gating{folder.path()};
    TessellariumMaintenanceCoordinator coordinator;
    bool internetBlocked = false;
    std::vector<std::string> log;
    // Declared last so that it is destroyed first: its services hold raw pointers to the settings,
    // gate and coordinator, and callbacks that capture this fixture.
    std::unique_ptr<TessellariumWarpController> warp;

    std::filesystem::path root() const { return folder.path() / "Zira"; }

    void SetUp() override
    {
        TessellariumWarpControllerServices s;
        s.warpRoot = [this] { return root(); };
        s.log = [this](const std::string& source, const std::string& kind, const std::string& message) {
            log.push_back(source + " " + kind + ": " + message);
        };
        s.settings = &gating.settings;
        s.operationGate = gating.gate.get();
        s.maintenance = &coordinator;
        // Read through the fixture at each call, so a test can switch the policy after the
        // controller has been built.
        s.internetBlocksAutomaticTransfers = [this] { return internetBlocked; };
        warp = std::make_unique<TessellariumWarpController>(std::move(s));
    }
    // Writes a manifest where the controller looks for it. The file is named by the warp ID, so
    // two manifests need different IDs to stand side by side. The controller's state does not
    // change until it is asked to read the mirror.
    void mirror(const TessellariumWarpManifest& manifest)
    {
        std::filesystem::create_directories(root() / "ManifestMirror");
        test::writeFileBytes(root() / "ManifestMirror" / (manifest.warpID + ".json"),
                             encodeWarpManifestJSON(manifest));
    }
};

TEST_F(WarpRuntimeQueries, KnownFoldersAndTheirSearchPathsComeFromTheMirror)
{
    const auto docs = test::sampleManifest();
    mirror(docs);
    const auto known = warp->refreshKnownWarpedFolders();
    ASSERT_EQ(known.size(), 1u);
    EXPECT_EQ(warp->runtimeState.get().knownWarpedFolders, known);
    const auto paths = test::runSync(warp->warpSearchPathsByManifestKey());
    ASSERT_EQ(paths.size(), 1u);
    // The paths are compared as a list, so they must come in the order of the manifest's entries.
    std::vector<std::string> expected;
    for (const auto& entry : docs.entries)
        expected.push_back(entry.relativePath);
    EXPECT_EQ(paths.at(docs.manifestKey), expected);

    // While a warp runs, an emptied mirror does not hide the folders; otherwise it does.
    std::filesystem::remove_all(root() / "ManifestMirror");
    // This is a copy, and setting it replaces the whole state. It still carries the known folder
    // when the flag is cleared below, so the empty result there must come from reading the mirror
    // again and not from the state handed in.
    auto state = warp->runtimeState.get();
    state.isWarping = true;
    warp->runtimeState.set(state);
    EXPECT_EQ(warp->refreshKnownWarpedFolders(), known);
    state.isWarping = false;
    warp->runtimeState.set(state);
    EXPECT_TRUE(warp->refreshKnownWarpedFolders().empty());
    EXPECT_TRUE(test::runSync(warp->warpSearchPathsByManifestKey()).empty());
}

TEST_F(WarpRuntimeQueries, TheInternetPolicyStopCancelsTheDurabilityWaitAndSaysWhyOnlyWhileWarping)
{
    // The test and the controller share this box. The stop comes before anything waits on it, so
    // the box has to remember the cancellation and end a race that starts later.
    auto box = std::make_shared<TessellariumFirstResultTimeoutBox<void>>();
    warp->setActiveWarpDurabilityWaitCancellationBox(box);
    const auto before = warp->runtimeState.get();
    warp->stopWarpForInternetPolicy();
    EXPECT_EQ(warp->runtimeState.get(), before) << "nothing visible changes without a warp";
    bool cancelled = false;
    // The box and the flag are parameters, not captures, because the closure is a temporary that
    // is gone after this statement while the coroutine may still be suspended. Parameters live in
    // the coroutine's frame. The flag is a reference and must outlive the task.
    auto waiting = [](std::shared_ptr<TessellariumFirstResultTimeoutBox<void>> b,
                      bool& out) -> QCoro::Task<void> {
        try {
            // The work sleeps for an hour and this test never advances the clock, so the wait is
            // expected to end through the cancellation alone.
            co_await TessellariumFirstResultTimeoutBox<void>::race(
                b, [](std::stop_token) -> QCoro::Task<void> { co_await sleepFor(std::chrono::hours(1)); },
                3600, {});
        } catch (const CancellationError&) {
            out = true;
        }
    }(box, cancelled);
    test::driveEventLoopUntil([&] { return cancelled; });
    EXPECT_TRUE(cancelled) << "the wait for the network's confirmation ended at once";

    // The gate needs a running operation for the stop to have a detail to replace. It is held here
    // by hand and must be finished at the end of the test.
    auto held =
        test::runSync(gating.gate->beginOperation(TessellariumOperationKind::warpUpload, "Uploading."));
    auto state = warp->runtimeState.get();
    state.isWarping = true;
    warp->runtimeState.set(state);
    warp->stopWarpForInternetPolicy();
    // The stop writes two different texts, one in the controller's runtime state and one in the
    // gate's. No pipeline runs in this test, so nothing clears the warping flag after the request.
    EXPECT_EQ(warp->runtimeState.get().currentOperationDetail, "Stopping because internet use is paused.");
    EXPECT_TRUE(warp->runtimeState.get().isWarping) << "the pipeline ends the warp itself";
    EXPECT_EQ(gating.gate->state().detail, "Stopping Zira because internet use is paused.");
    gating.gate->finish(held);
}

TEST_F(WarpRuntimeQueries, TheRecoveryLabResetClearsTheSharedFilesFailuresAndPendingJobs)
{
    // Everything the reset should clear is put in place first, next to two files it must leave, so
    // that a reset which removed the whole root would fail as well.
    std::filesystem::create_directories(root() / "ManifestMirror");
    std::filesystem::create_directories(root() / "FinderHandoff");
    for (const char* file :
         {"manifest-visibility-index.json", "destroyed-manifest-index.json",
          "PendingRemoteDestructionJournal.json", "LocalMutationJournal.json", "other.json"})
        test::writeFileBytes(root() / file, std::string_view("{}"));
    warp->recordForegroundFailure(std::make_exception_ptr(std::runtime_error("Upload broke.")),
                                  TessellariumWarpForegroundFailureKind::upload);
    warp->scheduleRemoteDestructionJob(60);
    warp->resetLocalWarpStateForRecoveryLab();
    EXPECT_FALSE(itemExists(root() / "ManifestMirror"));
    EXPECT_FALSE(itemExists(root() / "FinderHandoff"));
    EXPECT_FALSE(itemExists(root() / "PendingRemoteDestructionJournal.json"));
    EXPECT_TRUE(itemExists(root() / "LocalMutationJournal.json")) << "the journals of local changes stay";
    EXPECT_TRUE(itemExists(root() / "other.json"));
    EXPECT_TRUE(coordinator.pendingJobSnapshots().empty());
    // Foreground failures are kept in the settings and not only in memory, so the reset has to
    // clear the stored entry too.
    EXPECT_FALSE(gating.settings.object("TessellariumWarpUnresolvedForegroundFailures.v1"));
    EXPECT_EQ(warp->runtimeState.get().currentOperationTitle, "Recovery Lab reset");
    EXPECT_EQ(warp->runtimeState.get().currentOperationDetail,
              "Local Zira state was archived for seed-recovery testing.");
    EXPECT_FALSE(warp->runtimeState.get().lastErrorDescription);
    EXPECT_EQ(log.back(),
              "Zira action: Recovery Lab reset local Zira state after archiving files. Remote Zira "
              "objects were not deleted.");
}

TEST_F(WarpRuntimeQueries, OpeningAnItemIsAdmittedAndGatedAndItsStandInKeepsEveryFile)
{
    const auto docs = test::sampleManifest();
    mirror(docs);
    // The failure must reach the caller as text, leave its title in the runtime state and still
    // release the gate, which is why the gate is checked for idle afterwards.
    EXPECT_EQ(test::failureTextOf([&] {
                  (void)test::runSync(warp->openWarpedItem(docs.manifestKey, test::kRoot + "/a.txt",
                                                           folder.path() / "out", false));
              }),
              "Zira materialize failed. Opening warped items is not available yet: Docs was left as it is.");
    EXPECT_EQ(warp->runtimeState.get().currentOperationTitle, "Open failed");
    EXPECT_EQ(gating.gate->state().activeKind, TessellariumOperationKind::idle);
    // An interruption, here a blocking internet policy, leaves no lasting fault.
    warp->resolveForegroundFailure(TessellariumWarpForegroundFailureKind::materialization);
    internetBlocked = true;
    (void)test::failureTextOf([&] {
        (void)test::runSync(
            warp->openWarpedItem(docs.manifestKey, test::kRoot + "/a.txt", folder.path() / "out", false));
    });
    EXPECT_EQ(warp->runtimeState.get().currentOperationTitle, "Open paused");
    // The failure of the first attempt was resolved before this one, so a description found here
    // could only come from the paused attempt.
    EXPECT_FALSE(warp->latestUnresolvedForegroundFailureDescription());
    // Covers both attempts: neither the failed nor the paused one may leave anything at the
    // destination.
    EXPECT_FALSE(itemExists(folder.path() / "out"));

    // A verified Zira whose folder is gone cannot be proved whole, so deleting it keeps its record.
    EXPECT_EQ(test::failureTextOf([&] { (void)test::runSync(warp->deleteWarpedFiles(docs.manifestKey)); }),
              "No such file or directory");
    const auto known = warp->refreshKnownWarpedFolders();
    ASSERT_EQ(known.size(), 1u);
    EXPECT_EQ(known.front().manifestKey, docs.manifestKey);
    // The deletion stopped before the item was recorded as destroyed. Such a record would hide the
    // folder from the refresh above.
    EXPECT_FALSE(itemExists(root() / "destroyed-manifest-index.json"));
    EXPECT_EQ(gating.gate->state().activeKind, TessellariumOperationKind::idle);
}

// What the visible Warps hold in the storage shared with Backup, from the mirror: a verified Zira counts
// with its manifest object and every file's payloads (a part without a namespace is Zira's), a failed
// one not at all.
TEST_F(WarpRuntimeQueries, TheVisibleWarpsReferencesAnswerTheStorageAccountingAndBackupsCleanup)
{
    using NS = TessellariumPayloadNamespace;
    const auto docs = test::sampleManifest();
    mirror(docs);
    // The failed manifest gets a payload key of its own, so that counting it by mistake would show
    // up as an extra reference in the sets below.
    auto failed = test::secondSampleManifest(TessellariumWarpStatus::failed);
    failed.entries[1].payloadParts[1].key = "payload_failed";
    mirror(failed);
    (void)warp->refreshKnownWarpedFolders();

    const TessellariumPayloadReferenceSet files{{NS::warp, "devices/device_1/payloads/p2"},
                                                {NS::backup, "payload_0123"},
                                                {NS::warp, "devices/device_1/payloads/p1"}};
    EXPECT_EQ(warp->activePayloadReferencesForConsumerAccounting(), files);
    EXPECT_EQ(warp->consumerAccountingRevision(), 1u);
    // The same references again change no revision; a change raises it once.
    (void)warp->refreshKnownWarpedFolders();
    EXPECT_EQ(warp->consumerAccountingRevision(), 1u);
    auto protectedSet = files;
    // Accounting covers the three payloads only, while the protected selection adds the manifest
    // object itself under the warp namespace, which makes four references.
    protectedSet.insert({NS::warp, docs.manifestKey});
    const auto selection = warp->protectedObjectReferencesForConsumerHealth();
    EXPECT_EQ(selection.references, protectedSet);
    EXPECT_TRUE(selection.isComplete);
    // The selection's revision changes only with the selection as it is taken up.
    const auto selectionRevision = warp->consumerHealthProtectedSelectionRevision();
    EXPECT_GT(selectionRevision, 0u);
    // Only keys from the backup namespace are answered, as plain strings, so the two device
    // payloads and the manifest key are absent.
    EXPECT_EQ(warp->warpReferencedBackupPayloadKeys(), std::set<std::string>{"payload_0123"});

    // An unreadable mirror file: the cached selection stands while both dates are unchanged for less
    // than 300 s, then it is made again, incomplete.
    const auto mirrorFolder = root() / "ManifestMirror";
    // Adding a file changes the folder's modification date, which would make the selection again
    // at once. Putting the old date back leaves age as the only reason for renewal: at 299 seconds
    // the cached selection still stands, and one second more reaches 300.
    const auto date = std::filesystem::last_write_time(mirrorFolder);
    test::writeFileBytes(mirrorFolder / "broken.json", std::string_view("{"));
    std::filesystem::last_write_time(mirrorFolder, date);
    clock->advance(std::chrono::seconds(299));
    EXPECT_EQ(warp->protectedObjectReferencesForConsumerHealth(), selection);
    EXPECT_EQ(warp->consumerHealthProtectedSelectionRevision(), selectionRevision);
    clock->advance(std::chrono::seconds(1));
    // Asking for the revision is enough to renew an expired selection, since no other call comes
    // between the clock's step and this one.
    EXPECT_EQ(warp->consumerHealthProtectedSelectionRevision(), selectionRevision + 1)
        << "the selection made again is incomplete";
    // The references are the same four as before, so the revision rose because the completeness
    // flag alone changed.
    const auto incomplete = warp->protectedObjectReferencesForConsumerHealth();
    EXPECT_EQ(incomplete.references, protectedSet);
    EXPECT_FALSE(incomplete.isComplete);
    // Backup's cleanup gets no answer while a file may hide a reference.
    EXPECT_EQ(
        test::failureTextOf<BackupEngineError>([&] { (void)warp->warpReferencedBackupPayloadKeys(); }),
        "Saved Zira state failed. Reading Zira references to Backup storage was stopped because 1 saved "
        "Zira manifest file(s) cannot be read safely. Every local and remote object was preserved.");
    std::filesystem::remove(mirrorFolder / "broken.json");
    // A changed date makes the selection again at once: the Zira restored here counts no more.
    writeDestroyedManifestRecords({{docs.warpID, docs.manifestKey, docs.originalFolderPath, tess::now()}},
                                  root());
    // The verified manifest is now recorded as destroyed and the failed one never counted, so
    // nothing is left. The selection is complete again because the unreadable file has been
    // removed.
    const auto afterRestore = warp->protectedObjectReferencesForConsumerHealth();
    EXPECT_TRUE(afterRestore.references.empty());
    EXPECT_TRUE(afterRestore.isComplete);
    (void)warp->refreshKnownWarpedFolders();
    EXPECT_TRUE(warp->activePayloadReferencesForConsumerAccounting().empty());
    // The revision went from 1 to 2 over the whole test: the first set of references, then the
    // empty one.
    EXPECT_EQ(warp->consumerAccountingRevision(), 2u);

    // An interrupted local change leaves the references uncertain: Backup's cleanup is refused.
    test::writeFileBytes(root() / "LocalMutationJournal.json", test::sampleLocalMutationJournalText());
    // No reference is left and every mirror file can be read by now, so the journal alone causes
    // this refusal.
    EXPECT_EQ(
        test::failureTextOf<BackupEngineError>([&] { (void)warp->warpReferencedBackupPayloadKeys(); }),
        "Zira recovery in progress failed. Reading Zira references to Backup storage is waiting for "
        "Tessellarium to reconcile an interrupted local Zira transaction. Every copy remains protected.");
    // A journal that does not load says so, rather than that a recovery waits which nothing could run.
    test::writeFileBytes(root() / "LocalMutationJournal.json", std::string_view("{}"));
    EXPECT_EQ(test::failureTextOf<BackupEngineError>([&] { (void)warp->warpReferencedBackupPayloadKeys(); }),
              "Saved Zira state failed. Reading Zira references to Backup storage was stopped because the "
              "local Zira transaction journal cannot be read safely. Every local and remote copy was "
              "preserved.");
}

} // namespace
} // namespace tess
