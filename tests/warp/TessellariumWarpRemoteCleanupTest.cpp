/*
 * Runs one batch of the deferred remote cleanup over fakes held in memory and checks what it
 * deletes, what it keeps and what it reports. The fixture's fields are the fakes' shared state: a
 * test changes them, moves the manual clock past the 150-minute window, calls the batch through
 * one helper and then reads the same fields back. The setup must come before the clock is moved,
 * because it stamps the journal record with the current virtual time. The tests cover the edge of
 * the window, a Backup payload that a backup still names, and a table of reasons to keep the
 * record waiting.
 */
#include "warp/controller/TessellariumWarpRemoteCleanup.h"

#include "core/BackupEngineError.h"
#include "platform/TimeSource.h"
#include "renterd/RenterdServiceError.h"
#include "tests/support/RunSync.h"
#include "tests/support/TemporaryDirectory.h"
#include "tests/warp-model/WarpModelSamples.h"
#include "tests/warp/WarpTestGate.h"
#include "warp-shared/TessellariumWarpSharedLocations.h"
#include "warp-shared/TessellariumWarpSharedManifestIndexes.h"

#include <gtest/gtest.h>

#include <functional>

namespace tess {
namespace {

using namespace std::chrono_literals;

// One retired Zira (the sample: Zira payloads p1 and p2, a Backup payload, its manifest) waiting in a
// journal held in memory, over fakes of the engine and of both buckets (a Backup object stored as
// "tessellarium/" and its key) that record what they are asked.
struct WarpRemoteCleanup : ::testing::Test {
    test::TemporaryDirectory folder;
    // Time moves only when a test advances it, so the end of the window can be met to the second.
    VirtualClock::Install clock{VirtualClock::Mode::manual};
    test::WarpTestGate gate{folder.path()};
    Published<TessellariumWarpRuntimeState> state;
    std::vector<TessellariumWarpPendingRemoteDestructionRecord> journal;
    std::vector<TessellariumWarpManifest> active;
    // What the fakes hold, under the labels described above. Being an ordered set, it also hands
    // listings back in key order.
    std::set<std::string> stored;
    std::vector<std::string> deleted;
    std::vector<std::string> log;
    // What the engine was told stopped an attempt.
    std::vector<std::string> softened;
    int securingCalls = 0;
    // Asked anew at each securing call, so a case can swap in another answer, or a function that
    // throws, after the cleanup has been built.
    std::function<TessellariumRetiredWarpCleanupRecoveryGateResult()> copies;
    TessellariumRecoveryProtectedObjectKeys recoveryProtected;
    // Backup payloads the retained backups name.
    std::set<std::string> backupNamed;
    TessellariumWarpManifest manifest = test::sampleManifest();
    std::unique_ptr<TessellariumWarpRemoteCleanup> cleanup;

    // Both generation lists hold 3 and 4 and the flag is true, which lets the deletion go ahead.
    // The waiting case further down differs in having just 3 in the second list and a false flag.
    static TessellariumRetiredWarpCleanupRecoveryGateResult ready()
    {
        return {{3, 4}, {3, 4}, true, "Two current recovery copies are confirmed and retained."};
    }

    // The table test also calls this by hand between its cases, so it puts back the objects, the
    // journal, the tombstone and the answers that a case may have changed. The gate, the runtime
    // state and the clock carry on from one case to the next.
    void SetUp() override
    {
        stored = {manifest.manifestKey, "devices/device_1/payloads/p1", "devices/device_1/payloads/p2",
                  "tessellarium/payload_0123"};
        copies = ready;
        active.clear();
        deleted.clear();
        recoveryProtected = {};
        backupNamed.clear();
        securingCalls = 0;
        softened.clear();
        TessellariumWarpPendingRemoteDestructionRecord record;
        record.manifest = manifest;
        record.destinationRootPath = manifest.originalFolderPath;
        // The clock is not set back between cases. Stamping the record with the present virtual
        // time starts its window afresh, so advancing 9000 seconds reaches the end again in each
        // case.
        record.mutationCompletedAt = record.createdAt = record.updatedAt = now();
        // Differs on purpose from the empty redundancy settings handed to the cleanup below, so
        // using the wrong ones is noticed by the fake that secures the copies.
        record.redundancySettings = {10, 20};
        journal = {record};
        // Writes the tombstone that proves the local change was finished. Without it the batch
        // pauses and leaves the remote objects alone, as the first case of the table shows.
        recordDestroyedManifest(manifest.warpID, manifest.manifestKey, manifest.originalFolderPath, now(),
                                folder.path());

        TessellariumWarpRemoteCleanupServices services;
        services.secureRecoveryCopies =
            [this](std::string, std::chrono::system_clock::time_point,
                   RenterdUploadRedundancySettings redundancy,
                   std::stop_token) -> QCoro::Task<TessellariumRetiredWarpCleanupRecoveryGateResult> {
            // Counted before the answer is asked for, so a call whose answer throws is counted
            // too.
            ++securingCalls;
            // The record's own redundancy, not the current preset's.
            EXPECT_EQ(redundancy, (RenterdUploadRedundancySettings{10, 20}));
            co_return copies();
        };
        services.anchorJournalGenerationDates = [] { return TessellariumAnchorJournalGenerationDates{}; };
        services.recoveryProtectedObjectKeys =
            [this](std::stop_token) -> QCoro::Task<TessellariumRecoveryProtectedObjectKeys> {
            co_return recoveryProtected;
        };
        services.backupReferencedPayloadKeys =
            [this](TessellariumPayloadNamespace wanted) -> QCoro::Task<std::set<std::string>> {
            // The names are given for the Backup namespace alone. A question about the other
            // namespace gets an empty set, so a Backup key can't protect an object of the Zira's
            // own bucket through this fake.
            co_return wanted == TessellariumPayloadNamespace::backup ? backupNamed : std::set<std::string>{};
        };
        services.compactionProtectedObjectKeys = [](TessellariumPayloadNamespace) {
            return std::set<std::string>{};
        };
        services.deleteObject = [this](std::string key, std::string bucket,
                                       std::stop_token) -> QCoro::Task<void> {
            // Key "payload_0123" in bucket "tessellarium" becomes "tessellarium/payload_0123",
            // while a key of the Zira's bucket keeps its bare text. One set can then stand for
            // both buckets.
            const auto label = bucket == "tessellarium" ? bucket + "/" + key : key;
            deleted.push_back(label);
            stored.erase(label);
            co_return;
        };
        services.listWarpObjectKeys = [this](std::string prefix,
                                             std::stop_token) -> QCoro::Task<std::vector<std::string>> {
            std::vector<std::string> keys;
            for (const auto& key : stored)
                if (key.starts_with(prefix))
                    keys.push_back(key);
            co_return keys;
        };
        services.listBackupObjectKeys = [this](std::string,
                                               std::stop_token) -> QCoro::Task<std::vector<std::string>> {
            std::vector<std::string> keys;
            // The requested prefix is ignored and the whole Backup side is listed. "tessellarium/"
            // has 13 characters, so cutting them off turns "tessellarium/payload_0123" back into
            // the key "payload_0123".
            for (const auto& key : stored)
                if (key.starts_with("tessellarium/"))
                    keys.push_back(key.substr(13));
            co_return keys;
        };
        services.softenDeferredRecoveryMaintenanceError = [this](const std::string& description) {
            softened.push_back(description);
        };
        // Loading hands out a copy of the journal and persisting replaces it whole, so a test sees
        // just what the cleanup chose to save.
        cleanup = std::make_unique<TessellariumWarpRemoteCleanup>(TessellariumWarpRemoteCleanup::Needs{
            .runtimeState = state,
            .operationGate = *gate.gate,
            .warpRoot = [this] { return folder.path(); },
            .loadRecords = [this] { return journal; },
            .persistRecords = [this](const auto& records) { journal = records; },
            .refreshPendingStatus = [](auto) {},
            .activeManifests = [this]() -> QCoro::Task<std::vector<TessellariumWarpManifest>> {
                co_return active;
            },
            .downloadObjectData = [this](std::string key, std::string) -> QCoro::Task<std::string> {
                // A missing object is answered with status 404, the reply by which a deleted
                // manifest is proved absent. The lookup uses the bare key, which is how the
                // manifest is stored here.
                if (!stored.contains(key))
                    throw RenterdServiceError::httpStatus(404, "object not found");
                co_return std::string("stored");
            },
            .redundancySettings = {},
            .recordForegroundFailure = [](const std::exception_ptr&,
                                          TessellariumWarpForegroundFailureKind) {},
            .latestForegroundFailureDescription = [] { return std::optional<std::string>{}; },
            .log = [this](const std::string&, const std::string& message) { log.push_back(message); },
            .services = std::move(services)});
    }

    TessellariumWarpRemoteDestructionMaintenanceReport run()
    {
        auto report = test::runSync(cleanup->runBatch(25, std::nullopt, true, {}));
        // The gate has to be free again after each batch, including one that waited or failed, or
        // later operations would find it held.
        EXPECT_EQ(gate.gate->state().activeKind, TessellariumOperationKind::idle);
        return report;
    }
};

TEST_F(WarpRemoteCleanup, InsideTheWindowNothingIsAskedAndAtItsEndTheZirasOwnObjectsGo)
{
    // 150 minutes are 9000 seconds. At 8999 the record still waits, and one more second is enough,
    // so the end of the window counts as outside it.
    clock.clock()->advance(8999s);
    EXPECT_EQ(run().statusDescription,
              "Remote Zira cleanup is waiting for its 150-minute maintenance window.");
    // Recovery copies are not even asked for while the window is open.
    EXPECT_EQ(securingCalls, 0);

    clock.clock()->advance(1s);
    const auto report = run();
    EXPECT_EQ(report.statusDescription,
              "Remote Zira data was deleted and verified absent after two recovery copies confirmed.");
    EXPECT_TRUE(report.didFinishRemoteDestruction);
    // The manifest, p1, p2 and the reused Backup payload make four.
    EXPECT_EQ(report.deletedRemoteObjectCount, 4);
    EXPECT_EQ(report.confirmedRecoveryGenerations, (std::vector<std::int64_t>{3, 4}));
    // Zira's bucket first, in key order, then the Backup payload the Zira reused, which no backup names.
    EXPECT_EQ(deleted,
              (std::vector<std::string>{manifest.manifestKey, "devices/device_1/payloads/p1",
                                        "devices/device_1/payloads/p2", "tessellarium/payload_0123"}));
    EXPECT_TRUE(stored.empty());
    EXPECT_TRUE(journal.empty());
    EXPECT_EQ(state.get().currentOperationTitle, "Zira cleanup complete");
}

// The reused Backup payload a retained backup names is the backup's to keep (and its retention's to
// delete later): it stays, yet the Zira's own objects are all gone, so the record is finished rather than
// kept waiting for as long as the backup keeps its history.
TEST_F(WarpRemoteCleanup, AReusedPayloadABackupStillNamesStaysWithoutHoldingTheRecord)
{
    backupNamed = {"payload_0123"};
    clock.clock()->advance(9000s);
    const auto report = run();
    EXPECT_TRUE(report.didFinishRemoteDestruction) << report.statusDescription;
    // Four objects were stored and the one the backup names stays, which leaves three deletions.
    EXPECT_EQ(report.deletedRemoteObjectCount, 3);
    EXPECT_EQ(stored, (std::set<std::string>{"tessellarium/payload_0123"}));
    EXPECT_TRUE(journal.empty());
    // The whole log is searched because the place of this line among other messages is not part of
    // what is being checked.
    EXPECT_NE(std::find(log.begin(), log.end(),
                        "ZIRE destroyed 3 unreferenced Zira object(s) for Docs; 1 shared payload object(s) "
                        "remain protected."),
              log.end());
}

// A shared payload stays while anything names it, and so does the record; what nothing names (the
// manifest too) may go meanwhile.
TEST_F(WarpRemoteCleanup, EveryReasonToWaitKeepsWhatIsNamedAndTheRecord)
{
    const std::set<std::string> sharedKept{"devices/device_1/payloads/p2"};
    // Each case changes the fixture after a fresh setup and gives the status expected from the
    // batch and the objects expected to be left.
    struct Case {
        const char* name;
        std::function<void(WarpRemoteCleanup&)> arrange;
        std::string status;
        // None: every object stays.
        std::optional<std::set<std::string>> kept;
    };
    const std::vector<Case> cases{
        {"no tombstone proves the local change",
         [](auto& t) {
             std::filesystem::remove(
                 sharedWarpItemURL(sharedWarpNames::destroyedManifestIndex, t.folder.path()));
         },
         "Remote Zira cleanup is paused because local deletion did not finish. Remote data remains "
         "protected.",
         std::nullopt},
        {"the second recovery copy is still confirming",
         [](auto& t) {
             t.copies = [] {
                 return TessellariumRetiredWarpCleanupRecoveryGateResult{
                     {3, 4},
                     {3},
                     false,
                     "Waiting in the background for the current recovery copy to confirm."};
             };
         },
         "Waiting in the background for the current recovery copy to confirm.", std::nullopt},
        {"a retained checkpoint still names a payload",
         [](auto& t) { t.recoveryProtected.warpObjectKeys = {"devices/device_1/payloads/p2"}; },
         "Remote cleanup remains queued while 1 shared payload object(s) are still referenced.", sharedKept},
        {"an active Zira shares a payload",
         [](auto& t) {
             // The copy is cut down to the sample's second entry, which names p2 and the Backup
             // payload. Both objects stay, yet the status speaks of one, since a Backup payload
             // that is still named does not hold the record back.
             auto other = t.manifest;
             other.entries = {other.entries[1]};
             t.active = {other};
         },
         // The shared file's Backup part is that Zira's too.
         "Remote cleanup remains queued while 1 shared payload object(s) are still referenced.",
         std::set<std::string>{"devices/device_1/payloads/p2", "tessellarium/payload_0123"}},
        {"the recovery copies cannot be secured",
         [](auto& t) {
             // The thrown text has to reach the record, while the status stays a milder one. This
             // case must remain the last in the table, because the check after the loop reads the
             // journal it leaves behind.
             t.copies = []() -> TessellariumRetiredWarpCleanupRecoveryGateResult {
                 throw BackupEngineError::stageFailed(
                     "Recovery checkpoint rotation",
                     "Tessellarium could not create the next background recovery "
                     "copy. Remote data was preserved.");
             };
         },
         "Remote data is safe. Deferred cleanup will retry after recovery maintenance is ready.",
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        // Comes after the setup, which has just stamped the record, and brings that record exactly
        // to the end of its window.
        clock.clock()->advance(9000s);
        c.arrange(*this);
        const auto before = stored;
        const auto report = run();
        EXPECT_EQ(report.statusDescription, c.status);
        EXPECT_FALSE(report.didFinishRemoteDestruction);
        // With no expected set given, the comparison falls back to the objects stored before the
        // batch, so a single deletion would fail the case.
        EXPECT_EQ(stored, c.kept.value_or(before));
        // With one checkpoint-protected payload, 4 stored less 1 kept gives 3. With the shared
        // file, 4 less 2 gives 2, and where everything stays the count is 0.
        EXPECT_EQ(report.deletedRemoteObjectCount, static_cast<std::int64_t>(before.size() - stored.size()));
        ASSERT_EQ(journal.size(), 1u);
        EXPECT_EQ(journal.front().manifest.warpID, manifest.warpID);
        // Only a failed attempt tells the engine, with the reason it leaves on the record: the engine's
        // error for a recovery copy that could not be made yet is no error of the program's.
        EXPECT_EQ(softened, journal.front().lastErrorDescription
                                ? std::vector{*journal.front().lastErrorDescription}
                                : std::vector<std::string>{});
    }
    // A failed attempt leaves its reason on the record.
    EXPECT_NE(journal.front().lastErrorDescription.value_or("").find("could not create the next background"),
              std::string::npos);
}

} // namespace
} // namespace tess
