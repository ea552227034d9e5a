// Hand-offs that keep a large tree's lists from being held twice: the package selection moves the
// deferred queue back into the pass and keeps only its counts, and the provisional manifest marker is
// set on the pending snapshot in memory, put back when its journal cannot be saved.

#include "engine/journals/BackupEnginePendingSnapshotState.h"
#include "engine/journals/PersistAuthoritativeFile.h"
#include "engine/publication/BackupEngineDurableManifestPublication.h"
#include "engine/publication/BackupEngineUploadPlanning.h"
#include "engine/publication/BackupEngineUploadQueue.h"
#include "engine/runs/BackupEngineScanPassChanges.h"
#include "engine/runs/BackupEngineScanPassPackagePlanning.h"
#include "platform/base/AtomicFile.h"
#include "tests/engine/RunsTestSupport.h"
#include "tests/support/BackupEngineControllerTestAccess.h"

namespace tess::test {
namespace {

// The sizes below are products of this 64-bit constant, so the largest, 250 MiB, is computed in 64
// bits and compares directly with the planner's signed sizes.
constexpr std::int64_t kHandoffMiB = 1024 * 1024;

// Builds a queue record whose payload key is padded to a fixed width: "a" becomes "payload_" plus
// 31 zeros and "a", "big" gets 29 zeros. The min keeps the unsigned subtraction from wrapping
// round for a name longer than 32 characters; such a name gets no zeros and a longer key.
BackupEngineQueuedUpload handoffUpload(const std::string& name, std::int64_t size, std::int64_t parts = 0,
                                       std::int64_t completedParts = 0)
{
    return queuedUploadRecord(
        "/src/" + name, "payload_" + std::string(32 - std::min<std::size_t>(32, name.size()), '0') + name,
        size, parts, completedParts);
}

// Gives the selection the same live state that the test hands straight to the planner, so a
// difference between the two results comes from the hand-off and not from a different window.
struct WindowOnlyFeedEnvironment : BackupEngineScanPassFeedEnvironment {
    RenterdLiveState live;
    RenterdLiveState renterdLiveState() override { return live; }
};

struct LargeTreeHandoffs : RunsFixture {
    void TearDown() override
    {
        // The injector is set through a free function and so outlives the fixture. Clearing it
        // before the base teardown keeps a test that ended early from failing journal writes made
        // during that teardown or by a later test.
        setJournalReplacementFaultInjectorForTesting(nullptr);
        RunsFixture::TearDown();
    }
};

TEST_F(LargeTreeHandoffs, TheSelectedPackageHandsItsDeferredQueueToThePassWithItsCounts)
{
    struct Case {
        const char* name;
        std::vector<BackupEngineQueuedUpload> queue;
    };
    // Against the 160 MiB window set below, the first queue needs 10 MiB and fits whole. The
    // second adds up to 185 MiB, so something has to wait. In the third, "big" has one of its five
    // parts done, so deferred work must be counted in the parts still left and not in files alone.
    const std::vector<Case> cases = {
        {"everything fits one package", {handoffUpload("a", 10 * kHandoffMiB), handoffUpload("b", 0)}},
        {"whole files deferred",
         {handoffUpload("a", 60 * kHandoffMiB), handoffUpload("b", 60 * kHandoffMiB),
          handoffUpload("c", 60 * kHandoffMiB), handoffUpload("d", 5 * kHandoffMiB)}},
        {"a split file deferred with its parts left",
         {handoffUpload("a", 150 * kHandoffMiB), handoffUpload("big", 250 * kHandoffMiB, 5, 1),
          handoffUpload("c", 1)}},
    };
    auto& engine = launch();
    WindowOnlyFeedEnvironment feed;
    feed.live.minimumRequiredUploadShardCount = 10; // a 160 MiB window
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The plan is made from the case's own queue, which stays untouched; the pass gets a copy,
        // because the selection replaces the pass's queue with what is left over.
        const auto expected = planQueuedUploadBatch(c.queue, feed.live);
        std::uint64_t deferredBytes = 0;
        std::int64_t deferredParts = 0;
        // The package no longer carries the deferred list, so its expected totals are added up
        // here from the plan, record by record.
        for (const auto& upload : expected.deferredQueue) {
            addRemainingPayloadBytes(deferredBytes, upload);
            addRemainingPayloadPartCount(deferredParts, upload);
        }

        BackupEngineScanPassFeedState pass;
        pass.currentSourceRoots = {"/src"};
        pass.scanQueue = c.queue;
        ASSERT_TRUE(selectScanPassPackage(BackupEngineControllerTestAccess::scanPassEngineNeeds(engine), feed,
                                          pass, true));
        // Stops the case here when no package was made, since the next line dereferences the
        // optional.
        ASSERT_TRUE(pass.currentPackage.has_value());
        const auto& package = *pass.currentPackage;
        EXPECT_EQ(package.activeQueue, expected.activeQueue);
        // A package that takes the whole queue names its transfers by its records.
        EXPECT_EQ(package.transfersFollowActiveQueue, expected.deferredQueue.empty());
        // The helper yields the transfers in either form, listed in the package or implied by its
        // active records, so one comparison serves all the cases. The count on the next line has
        // to agree with it.
        EXPECT_EQ(test::activeTransfersOf(package), expected.activeTransfers);
        EXPECT_EQ(activeTransferCount(package), expected.activeTransfers.size());
        // The queue left for later packages is the pass's; the package keeps its counts only.
        ASSERT_EQ(pass.scanQueue.size(), expected.deferredQueue.size());
        for (std::size_t i = 0; i < pass.scanQueue.size(); ++i) {
            EXPECT_EQ(pass.scanQueue[i].sourcePath, expected.deferredQueue[i].sourcePath);
            // Progress has to survive the move. If a split file came back with a completed count
            // of zero, its finished parts would be counted as work again.
            EXPECT_EQ(pass.scanQueue[i].completedPayloadPartCount, expected.deferredQueue[i].completedPayloadPartCount);
        }
        EXPECT_TRUE(package.deferredQueue.empty());
        EXPECT_EQ(package.remainingFileCount, static_cast<std::int64_t>(expected.deferredQueue.size()));
        EXPECT_EQ(package.remainingBytesUsed, deferredBytes);
        EXPECT_EQ(package.remainingPartCount, deferredParts);
        // One engine serves all the cases, so these figures must be replaced at each selection;
        // totals added to those of the case before would fail here.
        const auto& live = engine.liveState().get();
        EXPECT_EQ(live.currentFlowDeferredPayloadFileCount, static_cast<std::int64_t>(expected.deferredQueue.size()));
        EXPECT_EQ(live.currentFlowDeferredPayloadBytesUsed, deferredBytes);
        // Unlike the package's own remaining count, this figure includes the transfers about to
        // run. With nothing deferred it equals the number of active transfers.
        EXPECT_EQ(live.currentFlowRemainingPayloadPartCount,
                  deferredParts + static_cast<std::int64_t>(expected.activeTransfers.size()));
        EXPECT_EQ(live.activityDescription, expected.deferredQueue.empty()
                                                ? "Prepared the final batch from the scan queue."
                                                : "Prepared batch 1 of 1 from the scan queue.");
    }
}

// The pass's last save lends the held keys to its record only when they are exactly the list the
// entries' keys make: a list held with a key too many, too few, another, out of order or twice is not
// the pass's, and the record's own is made.
TEST(LargeTreeHandoffKeys, TheHeldKeysAreThePassesOnlyWhenTheyAreExactlyTheListItsEntriesMake)
{
    // Makes a file entry that names one whole-file key, a list of part keys, or nothing. Parts are
    // 10 bytes each and laid end to end, so two parts start at offsets 0 and 10.
    const auto entry = [](const std::string& name, std::optional<std::string> key,
                          std::vector<std::string> parts = {}) {
        BackupEngineWorkingEntry working;
        working.path = "/src/" + name;
        working.kind = BackupEngineSnapshotEntryKind::file;
        if (key)
            working.payloadKey = *key;
        std::int64_t offset = 0;
        for (const auto& part : parts) {
            working.payloadParts.push_back({part, offset, 10, std::nullopt});
            offset += 10;
        }
        // An entry stored in parts is named by its part keys alone, so a whole-file key passed
        // along with parts is dropped.
        if (!parts.empty())
            working.payloadKey.reset();
        return working;
    };
    using Keys = std::vector<BackupEnginePayloadKeyText>;
    // The list these make is sorted and free of repeats: the keys come in as b, a, none, a and two
    // parts, and go out as a, b, part 1, part 2. Two entries share "payload_a" on purpose.
    const std::vector<BackupEngineWorkingEntry> entries = {
        entry("a", "payload_b"), entry("b", "payload_a"), entry("c", std::nullopt), entry("d", "payload_a"),
        entry("e", std::nullopt, {"payload_e_part_000001", "payload_e_part_000002"})};
    struct Case {
        const char* name;
        std::vector<BackupEngineWorkingEntry> entries;
        Keys held;
        bool exactly;
    };
    // Each wrong list defeats a weaker check. Swapping "payload_b" for "payload_x" keeps the
    // length at four, leaving out the last part still holds only named keys, and a reordered or
    // repeated key would pass a comparison of sets.
    const std::vector<Case> cases = {
        {"the same keys",
         entries,
         {"payload_a", "payload_b", "payload_e_part_000001", "payload_e_part_000002"},
         true},
        {"one held key too many",
         entries,
         {"payload_a", "payload_b", "payload_c", "payload_e_part_000001", "payload_e_part_000002"},
         false},
        {"one named key not held", entries, {"payload_a", "payload_b", "payload_e_part_000001"}, false},
        {"another key",
         entries,
         {"payload_a", "payload_x", "payload_e_part_000001", "payload_e_part_000002"},
         false},
        {"held out of order",
         entries,
         {"payload_b", "payload_a", "payload_e_part_000001", "payload_e_part_000002"},
         false},
        {"held twice",
         entries,
         {"payload_a", "payload_a", "payload_b", "payload_e_part_000001", "payload_e_part_000002"},
         false},
        {"no keys at all", {entry("c", std::nullopt)}, {}, true},
        {"keys held for entries that name none", {entry("c", std::nullopt)}, {"payload_a"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(scanPassEntriesNameExactlyTheKeys(c.entries, c.held), c.exactly);
        // The list the last save would make otherwise.
        EXPECT_EQ(scanPassPendingPayloadKeys(c.entries) == c.held, c.exactly);
        // The quick question and the full list must agree on emptiness. Only the last two cases,
        // whose single entry has no key, answer false.
        EXPECT_EQ(scanPassNamesAPayloadKey(c.entries), !scanPassPendingPayloadKeys(c.entries).empty());
    }
}

TEST_F(LargeTreeHandoffs, TheProvisionalMarkerIsPutBackInMemoryWhenItsJournalCannotBeSaved)
{
    auto& engine = launch();
    BackupEnginePendingSnapshotState pending;
    pending.version = BackupEnginePendingSnapshotState::kVersion;
    pending.capturedAt = pending.firstPendingChangeAt = pending.lastScanFinishedAt = tess::now();
    pending.sourceRoots = {"/src"};
    BackupEngineSnapshotEntry folder;
    folder.path = "/src";
    folder.kind = BackupEngineSnapshotEntryKind::directory;
    BackupEngineSnapshotEntry file;
    file.path = "/src/a";
    file.kind = BackupEngineSnapshotEntryKind::file;
    file.size = 5;
    file.contentChecksumSHA256 = std::string(64, 'a');
    file.payloadKey = "payload_" + std::string(32, '1');
    pending.entries = {folder, file};
    // Names the same key as the file entry above, so the snapshot's key list and its entries
    // agree.
    pending.pendingPayloadKeys = {*file.payloadKey};
    pending.capturedRedundancySettings = {10, 30};
    // Journal and memory start out equal to the local copy, which carries no marker. That copy is
    // the yardstick for both sides in every check below.
    engine.pendingSnapshot().save(pending);
    engine.pendingSnapshot().hold(pending);
    const auto journal =
        BackupEngineControllerTestAccess::engineDirectoryURL(engine) / "PendingSnapshotState.json";
    const std::string key = "manifest_20260307120000_" + std::string(32, 'f') + ".json.lzfse";
    const auto reloadIndex = [&engine] {
        BackupEngineControllerTestAccess::reloadLocalManifestIndex(engine);
    };

    // Each case must name a step, because the loop dereferences it without asking. The successful
    // save is tried after the loop instead.
    struct Case {
        const char* name;
        std::optional<JournalReplacementStep> failingStep;
    };
    const Case cases[] = {
        {"the new journal cannot be written", JournalReplacementStep::writeTarget},
        {"the written journal reads back wrong", JournalReplacementStep::readBackTarget},
        {"the previous copy cannot be kept", JournalReplacementStep::writePreviousCopy},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto step = *c.failingStep;
        // Fails the one chosen step and lets the others run. The step is captured by value, so the
        // stored function does not refer to a variable of this loop pass.
        setJournalReplacementFaultInjectorForTesting([step](JournalReplacementStep s) { return s == step; });
        EXPECT_THROW(recordProvisionalManifestKey(engine.pendingSnapshot(), reloadIndex, key),
                     BackupEngineError);
        setJournalReplacementFaultInjectorForTesting(nullptr);
        ASSERT_TRUE(engine.pendingSnapshot().state().has_value());
        // Compares the whole record, so a rollback that cleared the marker but disturbed another
        // field would show. It also means the next case starts from the same state.
        EXPECT_EQ(*engine.pendingSnapshot().state(), pending);
        // Reads the file itself: whichever step failed, the journal on disk must still decode to
        // the state saved before the attempt.
        EXPECT_EQ(decodeBackupEnginePendingSnapshotState(readWholeFileBytes(journal)), pending);
    }

    // Saved: memory and the journal carry the marker, and clearing it works the same way.
    recordProvisionalManifestKey(engine.pendingSnapshot(), reloadIndex, key);
    EXPECT_EQ(engine.pendingSnapshot().state()->provisionalManifestKey, key);
    EXPECT_EQ(decodeBackupEnginePendingSnapshotState(readWholeFileBytes(journal)).provisionalManifestKey, key);
    // An empty optional removes the marker through the same call, after which memory and journal
    // must equal the starting state in full.
    recordProvisionalManifestKey(engine.pendingSnapshot(), reloadIndex, std::nullopt);
    EXPECT_EQ(*engine.pendingSnapshot().state(), pending);
    EXPECT_EQ(decodeBackupEnginePendingSnapshotState(readWholeFileBytes(journal)), pending);
}

// Three ways of encoding are held to one text: from a whole state, from a header with entries
// fetched by index, and either of these with a size given in advance.
TEST(PendingSnapshotJournalText, EntriesReadFromTheirOwnerAndAnExpectedSizeWriteTheSameText)
{
    BackupEnginePendingSnapshotState state;
    state.version = BackupEnginePendingSnapshotState::kVersion;
    state.capturedAt = state.firstPendingChangeAt = state.lastScanFinishedAt = utc("2026-03-07T12:00:00Z");
    state.sourceRoots = {"/src"};
    state.capturedRedundancySettings = {10, 30};
    state.provisionalManifestKey = "manifest_20260307120000_" + std::string(32, 'f') + ".json.lzfse";
    BackupEngineSnapshotEntry folder;
    folder.path = "/src";
    folder.kind = BackupEngineSnapshotEntryKind::directory;
    std::vector<BackupEngineSnapshotEntry> many{folder};
    for (int i = 0; i < 40; ++i) {
        BackupEngineSnapshotEntry file;
        // The quotation marks have to be escaped in JSON, so the written path is longer than the
        // raw one and a size estimated from raw lengths would fall short.
        file.path = "/src/f" + std::to_string(i) + "/\"quoted\"";
        file.kind = BackupEngineSnapshotEntryKind::file;
        file.size = i;
        // Adding 10 keeps the number at two digits, 10 to 49, so each key has 32 characters after
        // its prefix.
        file.payloadKey = "payload_" + std::string(30, 'a') + std::to_string(10 + i);
        many.push_back(file);
    }
    // Covers no entries, one entry with no separator, and 41 entries (the folder and 40 files).
    const std::vector<std::vector<BackupEngineSnapshotEntry>> lists = {{}, {folder}, many};
    for (const auto& entries : lists) {
        SCOPED_TRACE(entries.size());
        auto whole = state;
        whole.entries = entries;
        const auto expected = encodeBackupEnginePendingSnapshotState(whole);
        // The return type is spelled out because a lambda would otherwise deduce a value and copy
        // each entry. The reference points into the list being looped over, which outlives the
        // calls.
        const auto entryAt = [&entries](std::size_t index) -> const BackupEngineSnapshotEntry& { return entries[index]; };
        // The header's own entries are ignored when the entries come from elsewhere.
        auto header = state;
        // Two entries match none of the list lengths 0, 1 and 41, so text written from the
        // header's own entries could not equal the expected text.
        header.entries = {folder, folder};
        // The expected size may be absent, far too small, exact or ten times too large. It must
        // neither cut the text short nor leave padding behind.
        for (const std::size_t expectedBytes : {std::size_t{0}, std::size_t{1}, expected.size(), 10 * expected.size()}) {
            EXPECT_EQ(encodeBackupEnginePendingSnapshotState(header, entries.size(), entryAt, expectedBytes), expected);
            EXPECT_EQ(encodeBackupEnginePendingSnapshotState(whole, expectedBytes), expected);
        }
    }
}

} // namespace
} // namespace tess::test
