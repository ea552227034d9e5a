// The cache pass over a folder warped by hand, with stored objects kept in the test's memory: what it
// decides for each kind of cached item, and what it refuses to touch.
#include "warp/controller/TessellariumWarpCacheMaintenance.h"

#include "core/BackupEngineError.h"
#include "core/runtime/Cancellation.h"
#include "core/runtime/Sleep.h"
#include "platform/TimeSource.h"
#include "platform/base/Crypto.h"
#include "tests/support/Failures.h"
#include "tests/support/RunSync.h"
#include "tests/support/TemporaryDirectory.h"
#include "tests/warp/WarpTestGate.h"
#include "tests/warp/WarpedFolder.h"
#include "warp-shared/TessellariumWarpCachedItemsJournal.h"
#include "warp-shared/TessellariumWarpSharedLocations.h"
#include "warp-shared/TessellariumWarpSharedManifestIndexes.h"
#include "warp/TessellariumWarpController.h"
#include "warp/controller/TessellariumWarpForegroundFailureStore.h"
#include "warp/model/TessellariumWarpManifestCodec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <tuple>
#include <variant>

namespace tess::test {
namespace {

using Outcome = TessellariumWarpCacheMaintenance::Outcome;

// Every callback given to the pass captures `this`, so a rig has to stay at one address for as
// long as its pass can run. Member order matters as well: `root` comes first because the folder
// and the gate are built from its path, and `cache` comes last so that it is destroyed before the
// state, gate and lists its callbacks use.
struct CacheRig {
    TemporaryDirectory root;
    WarpedFolder warped{root.path()};
    Published<TessellariumWarpRuntimeState> state;
    WarpTestGate gate{root.path() / "gate"};
    // Object key to bytes. Payload uploads and manifest uploads both land here, so a test can look
    // up a payload and the manifest that names it in one map.
    std::map<std::string, std::string> stored;
    std::vector<std::string> evictions, checkpoints, logged, contentRequests;
    // What the domain brings to the copy when asked for an item's newest contents.
    std::function<void()> bringNewestContents = [] {};
    // What the upload reports of its progress (sent, expected, speed), and each removal of superseded
    // payloads asked for (keys and file name), with the bytes each progress report left shown.
    std::vector<std::tuple<std::int64_t, std::int64_t, double>> progressReports;
    std::vector<std::pair<std::uint64_t, double>> shownAfterReports;
    std::vector<std::pair<std::vector<std::string>, std::string>> removals;
    std::unique_ptr<TessellariumWarpCacheMaintenance> cache;

    // `adjust` replaces what the test's own case needs before the pass is made.
    explicit CacheRig(bool removesSuperseded = false,
                      const std::function<void(TessellariumWarpCacheMaintenance::Needs&)>& adjust = {})
    {
        // The transfers are filled in before `needs` is built below, because `needs` is
        // initialised from this object as it stands at that point.
        TessellariumWarpSendTransfers transfers;
        transfers.uploadPayload = [this](std::filesystem::path file, std::string key, std::int64_t, bool,
                                         std::int64_t, TessellariumWarpSendTransfers::Progress progress,
                                         std::stop_token) -> QCoro::Task<RenterdObjectMetadata> {
            // Replays the progress a test has scripted before anything is stored. With an empty
            // list the upload simply stores the file.
            for (const auto& [sent, expected, speed] : progressReports) {
                progress(sent, expected, speed);
                // The shown state is read straight after the report, so a progress callback has to
                // update it before returning. One pair is added per report, in the same order as
                // `progressReports`.
                shownAfterReports.emplace_back(state.get().currentProcessedBytes,
                                               state.get().currentTransferSpeedBytesPerSecond);
            }
            // The file is read when the upload runs, not when the record was made, so `stored`
            // holds whatever bytes were in the file the pass handed over.
            stored[key] = readFileText(file);
            co_return RenterdObjectMetadata{};
        };
        transfers.uploadData = [this](std::string bytes, std::string key, bool, std::int64_t,
                                      std::stop_token) -> QCoro::Task<void> {
            stored[key] = std::move(bytes);
            co_return;
        };
        // Confirms any upload at once, so a pass made with the defaults never stays suspended
        // here. The owner tests further down replace it with a real wait.
        transfers.waitUntilDurable = [](std::map<std::string, std::int64_t>, std::string, double,
                                        std::stop_token) -> QCoro::Task<void> { co_return; };
        TessellariumWarpCacheMaintenance::Needs needs{
            .runtimeState = state,
            .operationGate = *gate.gate,
            .warpRoot = [this] { return warped.warpRoot; },
            .domainFolder = [this] { return domainFolder(); },
            .loadWarpManifest = [this](std::string) -> QCoro::Task<TessellariumWarpManifest> {
                // The id asked for is ignored and the mirror file is decoded afresh on each call,
                // so a test that rewrites or deletes the mirror also changes what this load finds.
                co_return decodeWarpManifestJSON(readWholeFileBytes(mirrorFile()));
            },
            .transfers = transfers,
            .persistManifestMirror = [this](const TessellariumWarpManifest& m) { warped.mirror(m); },
            .createRecoveryCheckpoint = [this](std::string reason, std::int64_t, std::int64_t,
                                               std::stop_token) -> QCoro::Task<void> {
                checkpoints.push_back(reason);
                co_return;
            },
            .evictCachedWarpItem = [this](std::string warpID, std::string path,
                                          std::string parent) -> QCoro::Task<void> {
                // Noted as "item in parent", which lets a test check both the identifier and the
                // container the pass worked out with a single string comparison.
                evictions.push_back(warpFileProviderEntryIdentifier(warpID, path) + " in " + parent);
                // The local copy is really deleted, as an eviction would do, so later steps and
                // later visits find it gone. Removing a file that is already missing is no error
                // here.
                std::filesystem::remove(fileProviderDomainItemURL(path, domainFolder()));
                co_return;
            },
            .requestFileProviderContentModification = [this](std::string item) -> QCoro::Task<void> {
                contentRequests.push_back(std::move(item));
                // Runs after the request is noted and before the task ends, so an edit brought by
                // the hook is on disk by the time the pass resumes.
                bringNewestContents();
                co_return;
            },
            .log = [this](const std::string& kind,
                          const std::string& message) { logged.push_back(kind + ": " + message); }};
        // Without this callback the pass keeps the replaced payload and logs that it did; with it
        // the old keys are handed over instead. The two write-back tests cover one side each.
        if (removesSuperseded)
            needs.removeSupersededPayloads = [this](std::vector<std::string> keys,
                                                    std::string fileName) -> QCoro::Task<void> {
                removals.emplace_back(std::move(keys), std::move(fileName));
                co_return;
            };
        // Runs after the defaults are in place and before `needs` is moved away, so a test can
        // replace any callback, and the pass is built with the replacement.
        if (adjust)
            adjust(needs);
        cache = std::make_unique<TessellariumWarpCacheMaintenance>(std::move(needs));
    }

    std::filesystem::path domainFolder() const { return root.path() / "Warped Files"; }
    std::filesystem::path mirrorFile() const
    {
        return warped.warpRoot / "ManifestMirror" / (warped.marker.warpID + ".json");
    }
    // Gives the full path inside the warped folder. Records and manifest entries hold this same
    // string in their `relativePath`, so comparisons in these tests go through this helper and not
    // through the short name.
    std::string path(const std::string& relative) const { return (warped.folder / relative).string(); }
    // The domain's local copy of an item, as an open leaves it.
    void cacheCopy(const std::string& relative, std::string_view bytes) const
    {
        // Writes to the place the domain assigns to the item, which is separate from the original
        // folder. Writing bytes that differ from the manifest's is how a test makes an edited
        // copy.
        writeFileBytes(fileProviderDomainItemURL(path(relative), domainFolder()), bytes);
    }
    TessellariumWarpSharedCachedItemRecord record(const std::string& relative) const
    {
        TessellariumWarpSharedCachedItemRecord made;
        made.warpID = warped.marker.warpID;
        made.relativePath = path(relative);
        // The size is 5 for any item, which fits "alpha" but not the four bytes of "beta". The
        // clean case for `inner/b.txt` still expects an eviction, so a copy's cleanliness must not
        // be judged by this field.
        made.size = 5;
        made.cachedAt = now();
        // As the pass lists it: read from the journal, dates in whole seconds.
        return normalizedWarpCachedItemRecord(made);
    }
    // Writes the given list as the journal under the warp root. Tests call it before a visit, so
    // that an emptied or kept journal afterwards says something about the pass.
    void journal(const std::vector<TessellariumWarpSharedCachedItemRecord>& records) const
    {
        writeWarpCachedItemRecords(records, warped.warpRoot);
    }
    // Reads the mirror from disk at the time of the call and returns a copy, so an entry taken
    // before a visit can be compared with one taken after it. An item the manifest does not list
    // gives nullopt.
    std::optional<TessellariumWarpEntry> mirroredEntry(const std::string& relative) const
    {
        for (const auto& entry : decodeWarpManifestJSON(readWholeFileBytes(mirrorFile())).entries)
            if (entry.relativePath == path(relative))
                return entry;
        return std::nullopt;
    }
    // Goes straight to one record, without the due time or limit that a whole pass applies. A
    // failure of the pass leaves `runSync` as an exception, which the refusal test relies on.
    Outcome visit(const TessellariumWarpSharedCachedItemRecord& r)
    {
        return runSync(cache->maintainCachedItem(r));
    }
};

TEST(TessellariumWarpCacheMaintenance, ACleanCopyIsEvictedFromTheContainerThatShowsItAndForgotten)
{
    CacheRig rig;
    struct Case {
        const char* item;
        std::string bytes;
        std::string parent;
    };
    // The two items differ in where they are shown. A file at the top belongs to the container
    // named "manifest:" plus the warp id, while a nested file belongs to the entry of its own
    // folder, here `inner`.
    const std::vector<Case> cases = {
        {"a.txt", "alpha", "manifest:" + rig.warped.marker.warpID},
        {"inner/b.txt", "beta", warpFileProviderEntryIdentifier(rig.warped.marker.warpID, rig.path("inner"))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.item);
        // One rig serves both cases, so the evictions are cleared to let the size check count this
        // case alone. Checkpoints and content requests are not cleared, so their emptiness covers
        // both cases.
        rig.evictions.clear();
        rig.cacheCopy(c.item, c.bytes);
        const auto record = rig.record(c.item);
        rig.journal({record});
        EXPECT_EQ(rig.visit(record), Outcome::evictedClean);
        ASSERT_EQ(rig.evictions.size(), 1u);
        EXPECT_EQ(rig.evictions[0],
                  warpFileProviderEntryIdentifier(record.warpID, record.relativePath) + " in " + c.parent);
        EXPECT_TRUE(loadWarpCachedItemRecords(rig.warped.warpRoot).empty());
        EXPECT_TRUE(rig.checkpoints.empty()) << "a clean copy stores nothing";
        EXPECT_TRUE(rig.contentRequests.empty()) << "nothing newer is asked of a clean copy";
    }
    // A record whose copy is gone is forgotten without an eviction.
    rig.evictions.clear();
    // No copy is written here: the loop's first case evicted `a.txt` and the rig's eviction
    // deleted the file. Only the record has to be put back.
    const auto gone = rig.record("a.txt");
    rig.journal({gone});
    EXPECT_EQ(rig.visit(gone), Outcome::alreadyEvicted);
    EXPECT_TRUE(rig.evictions.empty());
    EXPECT_TRUE(loadWarpCachedItemRecords(rig.warped.warpRoot).empty());
}

// The order under test is to ask the domain for the newest contents, store them under a new key,
// publish the manifest, and only then evict the copy and forget its record. The old payload key
// stays valid throughout, so a stop part-way loses neither version.
TEST(TessellariumWarpCacheMaintenance, AnEditedCopyBecomesANewGenerationBehindACheckpointAndKeepsTheOldOne)
{
    CacheRig rig;
    const auto before = rig.mirroredEntry("a.txt");
    // Both the entry and its key are dereferenced further down, so the test stops here if either
    // is absent.
    ASSERT_TRUE(before && before->payloadKey);
    rig.cacheCopy("a.txt", "alpha, edited");
    const auto record = rig.record("a.txt");
    rig.journal({record});
    // Asked for the newest contents first, the domain brings a later edit: that one is stored.
    rig.bringNewestContents = [&rig] { rig.cacheCopy("a.txt", "alpha, edited twice"); };

    EXPECT_EQ(rig.visit(record), Outcome::uploadedModified);
    EXPECT_EQ(rig.contentRequests,
              std::vector<std::string>{warpFileProviderEntryIdentifier(record.warpID, record.relativePath)});
    const auto after = rig.mirroredEntry("a.txt");
    ASSERT_TRUE(after && after->payloadKey);
    // A new key, not an overwrite: writing over the old object would destroy the previous contents
    // before the new manifest is published.
    EXPECT_NE(after->payloadKey, before->payloadKey);
    // Finding the second edit shows that the file was read after the domain was asked. Had the
    // pass read it first, "alpha, edited" would be stored. `at` throws if nothing was stored under
    // the key the mirror names.
    EXPECT_EQ(rig.stored.at(*after->payloadKey), "alpha, edited twice");
    EXPECT_EQ(after->contentChecksumSHA256, crypto::sha256Hex(crypto::bytesOf("alpha, edited twice")));
    EXPECT_EQ(after->uploadStrategy, "cache-writeback-direct");
    EXPECT_TRUE(rig.stored.count(rig.warped.marker.manifestKey)) << "the replacement manifest is published";
    // Comparing the whole list also proves that one edit makes exactly one checkpoint, with the
    // item's full path in its reason.
    EXPECT_EQ(rig.checkpoints, (std::vector<std::string>{"edited Zira file " + record.relativePath}));
    EXPECT_EQ(rig.evictions.size(), 1u);
    EXPECT_TRUE(loadWarpCachedItemRecords(rig.warped.warpRoot).empty());
    // The marker at the original place names the new generation too.
    const auto marker =
        decodeWarpManifestJSON(readWholeFileBytes(rig.warped.folder / ".tessellarium-warped.json"));
    // The entries of the two files are compared in full, so an update that reached the mirror but
    // not the original place, or changed other entries in only one of them, would fail here.
    EXPECT_EQ(marker.entries, decodeWarpManifestJSON(readWholeFileBytes(rig.mirrorFile())).entries);
    // The superseded generation is kept, and the log says so.
    EXPECT_NE(std::find(rig.logged.begin(), rig.logged.end(),
                        "action: Kept the superseded Zira payload " + *before->payloadKey + " of " +
                            record.relativePath + "."),
              rig.logged.end());
}

// Once the new generation is published and the copy evicted, the generation it replaced is handed to
// the cleanup with the file's name; the upload's progress shows the bytes sent (none below 0) and only a
// measured speed, and a report without a total changes nothing.
TEST(TessellariumWarpCacheMaintenance, AWriteBackHandsTheReplacedGenerationToTheCleanupAndShowsItsUpload)
{
    CacheRig rig(true);
    const auto before = rig.mirroredEntry("a.txt");
    ASSERT_TRUE(before && before->payloadKey);
    // Traced in order: 7 of 0 has no total and leaves 0 bytes and speed 0.0; -3 of 13 is raised to
    // 0, and its speed of 0.0 counts as not measured; 13 of 13 at 250.0 is shown as it is. The
    // text "alpha, edited" is 13 bytes long.
    rig.progressReports = {{7, 0, 9.0}, {-3, 13, 0.0}, {13, 13, 250.0}};
    rig.cacheCopy("a.txt", "alpha, edited");
    const auto record = rig.record("a.txt");
    rig.journal({record});

    EXPECT_EQ(rig.visit(record), Outcome::uploadedModified);
    ASSERT_EQ(rig.removals.size(), 1u);
    // Only the replaced key may be handed over. The key just published must not be in the list,
    // since the new manifest points at it. The name passed along is the bare file name, not the
    // full path.
    EXPECT_EQ(rig.removals[0].first, (std::vector<std::string>{*before->payloadKey}));
    EXPECT_EQ(rig.removals[0].second, "a.txt");
    EXPECT_TRUE(std::none_of(rig.logged.begin(), rig.logged.end(), [](const auto& line) {
        return line.find("Kept the superseded") != std::string::npos;
    }));
    ASSERT_EQ(rig.shownAfterReports.size(), 3u);
    EXPECT_EQ(rig.shownAfterReports[0], (std::pair<std::uint64_t, double>{0, 0.0}));
    EXPECT_EQ(rig.shownAfterReports[1], (std::pair<std::uint64_t, double>{0, 0.0}));
    EXPECT_EQ(rig.shownAfterReports[2], (std::pair<std::uint64_t, double>{13, 250.0}));
}

// For each refusal four things must hold: the exact message, the record still in the journal, no
// eviction, and the domain's copy still on disk. Dropping the record or the copy would lose the
// last trace of an unsaved edit.
TEST(TessellariumWarpCacheMaintenance, WhatCannotBeProvedSafeIsRefusedAndEveryCopyKept)
{
    // `arrange` may damage the rig and returns the record to visit. `error` carries "{path}" where
    // the message names the item, because the temporary folder is known only once the rig exists.
    struct Case {
        const char* name;
        std::function<TessellariumWarpSharedCachedItemRecord(CacheRig&)> arrange;
        std::string error;
    };
    // The first case names `inner`, the folder that holds `b.txt`. It is a real place in the
    // warped folder but not a file, so the pass has no file entry to compare a copy with.
    const std::vector<Case> cases = {
        {"the record names no file of the manifest", [](CacheRig& rig) { return rig.record("inner"); },
         "Zira cache safety failed. A cached Zira item is absent from its immutable manifest. Tessellarium "
         "preserved the item and stopped maintenance."},
        {"the mirror is gone and no tombstone explains it",
         [](CacheRig& rig) {
             // Only the mirror is deleted and no destroyed manifest is recorded. That record is
             // what separates this refusal from the restored case in the next test, where the same
             // deletion is accepted.
             std::filesystem::remove(rig.mirrorFile());
             return rig.record("a.txt");
         },
         "Zira cache safety failed. The local Zira manifest mirror is missing. Tessellarium preserved the "
         "cached item and its writeback journal."},
        {"a queued edit's copy is missing",
         [](CacheRig& rig) {
             auto record = rig.record("a.txt");
             // The path points into the staging folder, but no file is ever written there. The
             // missing copy alone has to cause the refusal, so the size and checksum below are
             // never compared with any bytes.
             record.pendingWritebackFilePath =
                 (warpPendingWritebackFolder(rig.warped.warpRoot) / "gone.txt").string();
             record.pendingWritebackSize = 5;
             record.pendingWritebackChecksumSHA256 = std::string(64, 'a');
             return record;
         },
         "Zira edit recovery failed. A queued local edit for {path} is missing from its protected staging "
         "path. Tessellarium preserved the journal and remote copy for repair."},
        {"a queued edit's copy no longer matches its record",
         [](CacheRig& rig) {
             const auto copy = warpPendingWritebackFolder(rig.warped.warpRoot) / "edit.txt";
             // The staged file holds 13 bytes while the record says 5, and its checksum is that of
             // "queued". Both size and checksum disagree, as when a staged file changes after it
             // was journalled.
             writeFileBytes(copy, std::string_view("changed since"));
             auto record = rig.record("a.txt");
             record.pendingWritebackFilePath = copy.string();
             record.pendingWritebackSize = 5;
             record.pendingWritebackChecksumSHA256 = crypto::sha256Hex(crypto::bytesOf("queued"));
             return record;
         },
         "Zira edit recovery failed. The queued local edit for {path} no longer matches its durable "
         "journal. Tessellarium preserved every available copy for repair."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a rig of its own, because some of them delete the mirror or write into
        // the staging folder.
        CacheRig rig;
        // An edited copy of `a.txt` is present in every case, also in those that fail for another
        // reason, so a wrong eviction would destroy something and be noticed by the last check.
        rig.cacheCopy("a.txt", "alpha, edited");
        const auto record = c.arrange(rig);
        rig.journal({record});
        const auto failure = failureOf([&] { (void)rig.visit(record); });
        ASSERT_TRUE(failure);
        auto expected = c.error;
        // Replaces the six characters of "{path}" with the item's full path. Messages without the
        // mark are compared unchanged.
        if (const auto at = expected.find("{path}"); at != std::string::npos)
            expected.replace(at, 6, record.relativePath);
        EXPECT_EQ(warpErrorDescription(failure), expected);
        EXPECT_EQ(loadWarpCachedItemRecords(rig.warped.warpRoot).size(), 1u);
        EXPECT_TRUE(rig.evictions.empty());
        EXPECT_TRUE(
            std::filesystem::exists(fileProviderDomainItemURL(rig.path("a.txt"), rig.domainFolder())));
    }
}

// A recorded destruction explains the missing mirror, so the record is only a leftover and can go.
// The outcome is the same as for a copy that is already gone, and no eviction is asked for.
TEST(TessellariumWarpCacheMaintenance, ARecordOfARestoredZiraIsForgottenWithoutTouchingAnything)
{
    CacheRig rig;
    const auto record = rig.record("a.txt");
    rig.journal({record});
    std::filesystem::remove(rig.mirrorFile());
    recordDestroyedManifest(rig.warped.marker.warpID, rig.warped.marker.manifestKey,
                            rig.warped.marker.originalFolderPath, now(), rig.warped.warpRoot);
    EXPECT_EQ(rig.visit(record), Outcome::alreadyEvicted);
    EXPECT_TRUE(loadWarpCachedItemRecords(rig.warped.warpRoot).empty());
    EXPECT_TRUE(rig.evictions.empty());
}

// Three records cover the three situations: a queued edit that is due whatever its age, an idle
// copy past the idle time, and a fresh copy that has to stay. Two passes then show the order and
// the limit.
TEST(TessellariumWarpCacheMaintenance, AQueuedEditGoesFirstAndTheLimitLeavesTheRestForAnotherPass)
{
    CacheRig rig;
    rig.cacheCopy("a.txt", "alpha");
    auto idle = rig.record("a.txt");
    // The idle time passed below is 172,800 seconds, which is 48 hours, so 49 hours makes this
    // copy due with an hour to spare.
    idle.cachedAt = normalizedWarpCachedItemRecord(rig.record("a.txt")).cachedAt - std::chrono::hours(49);
    const auto copy = warpPendingWritebackFolder(rig.warped.warpRoot) / "b.txt";
    writeFileBytes(copy, std::string_view("beta, edited"));
    auto queued = rig.record("inner/b.txt");
    queued.pendingWritebackFilePath = copy.string();
    // The length of "beta, edited" in bytes. Size and checksum must both match the staged file, or
    // the pass refuses the edit as the test above shows.
    queued.pendingWritebackSize = 12;
    queued.pendingWritebackChecksumSHA256 = crypto::sha256Hex(crypto::bytesOf("beta, edited"));
    auto fresh = rig.record("inner/c.bin");
    // The queued edit is written last in the journal, so its being handled first cannot come from
    // the journal's own order.
    rig.journal({normalizedWarpCachedItemRecord(idle), fresh, queued});

    // The leading 1 is the limit. Two records are due, the queued edit and the idle copy, but the
    // due count is taken after the limit and so reads 1, while all three count as scanned.
    const auto first =
        runSync(rig.cache->maintainMaterializedCache(1, std::nullopt, std::nullopt, true, 172'800));
    EXPECT_EQ(first.scannedRecordCount, 3);
    EXPECT_EQ(first.dueRecordCount, 1);
    EXPECT_EQ(first.uploadedModifiedCount, 1) << ::testing::PrintToString(first.failureDescriptions);
    EXPECT_FALSE(std::filesystem::exists(copy)) << "the stored edit's copy goes";
    // The mirror now carries the checksum of the staged bytes, so the edit was published from the
    // staging copy. No local copy of `inner/b.txt` was ever made in the domain folder.
    EXPECT_EQ(rig.mirroredEntry("inner/b.txt")->contentChecksumSHA256, queued.pendingWritebackChecksumSHA256);

    // The idle copy is evicted by the next pass; the fresh one is not due yet.
    const auto second =
        runSync(rig.cache->maintainMaterializedCache(0, std::nullopt, std::nullopt, true, 172'800));
    // The limit here is 0, which does not mean that nothing may be handled: the idle copy is still
    // taken. The edit stored by the first pass is no longer due, so the count is 1.
    EXPECT_EQ(second.dueRecordCount, 1);
    EXPECT_EQ(second.evictedCleanCount, 1) << ::testing::PrintToString(second.failureDescriptions);
    const auto left = loadWarpCachedItemRecords(rig.warped.warpRoot);
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].relativePath, fresh.relativePath);
    // Flag, title and gate are all checked, since a pass that left one of them set would look as
    // if it were still running or would block the next operation.
    EXPECT_FALSE(rig.state.get().isMaintainingCache);
    EXPECT_EQ(rig.state.get().currentOperationTitle, "Idle");
    EXPECT_EQ(rig.gate.gate->state().activeKind, TessellariumOperationKind::idle);
}

// Waits that resume once the test's clock moves on. Free functions with their arguments by value: what
// resumes holds nothing of the pass that asked, which may be gone by then.
QCoro::Task<void> waitForTheClock()
{
    co_await sleepFor(std::chrono::seconds(30));
}

QCoro::Task<TessellariumWarpManifest> readAfterTheClock(std::filesystem::path mirror)
{
    co_await sleepFor(std::chrono::seconds(30));
    co_return decodeWarpManifestJSON(readWholeFileBytes(mirror));
}

// The program quits while a pass waits (on a manifest read, the network's confirmation, a checkpoint or
// an eviction): the side that owns the pass goes first, and the wait answers later. The pass then ends
// without touching what went (the address checker sees any access), gives the gate back and leaves the
// cached copy and its record as they were.
TEST(TessellariumWarpCacheMaintenance, APassWhoseOwnerWentWhileItWaitedEndsWithoutTouchingIt)
{
    using Needs = TessellariumWarpCacheMaintenance::Needs;
    // `edited` picks the local bytes, and with them the path through the pass: an unchanged copy
    // goes on to eviction, an edited one to the checkpoint and the upload. It also says whether
    // the journal must show an edit in flight at the end.
    struct Case {
        const char* waitsOn;
        bool edited;
        std::function<void(Needs&, const std::filesystem::path& mirror)> adjust;
    };
    const std::vector<Case> cases{
        {"the manifest read", false,
         [](Needs& needs, const std::filesystem::path& mirror) {
             needs.loadWarpManifest = [mirror](std::string) { return readAfterTheClock(mirror); };
         }},
        {"the eviction", false,
         [](Needs& needs, const std::filesystem::path&) {
             // This replaces the rig's eviction and deletes nothing, so the copy is still on disk
             // even after the wait has answered. The record must stay too, because the pass has no
             // owner left to finish the job.
             needs.evictCachedWarpItem = [](std::string, std::string, std::string) {
                 return waitForTheClock();
             };
         }},
        {"the network's confirmation of an edit", true,
         [](Needs& needs, const std::filesystem::path&) {
             needs.transfers.waitUntilDurable = [](std::map<std::string, std::int64_t>, std::string, double,
                                                   std::stop_token) { return waitForTheClock(); };
             // The hold and its release are set to do nothing, so neither reaches back into the
             // rig while the confirmation is pending.
             needs.holdDurabilityWait = [](auto) {};
             needs.releaseDurabilityWait = [](const auto&) {};
         }},
        {"the checkpoint that protects an edit", true,
         [](Needs& needs, const std::filesystem::path&) {
             needs.createRecoveryCheckpoint = [](std::string, std::int64_t, std::int64_t, std::stop_token) {
                 return waitForTheClock();
             };
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.waitsOn);
        // In manual mode time moves only when the test advances it, so the waits cannot end early.
        // The clock is declared before the rig and therefore outlives it.
        VirtualClock::Install clock{VirtualClock::Mode::manual};
        std::filesystem::path mirror;
        CacheRig rig(false, [&](Needs& needs) { c.adjust(needs, mirror); });
        mirror = rig.mirrorFile();
        rig.cacheCopy("a.txt", c.edited ? "alpha, edited" : "alpha");
        auto idle = rig.record("a.txt");
        idle.cachedAt -= std::chrono::hours(49);
        idle = normalizedWarpCachedItemRecord(idle);
        rig.journal({idle});

        // Stays at monostate until the pass ends, then holds either its report or its exception.
        // It and `done` are declared before `runner`, which writes to them, so they outlive it.
        std::variant<std::monostate, TessellariumWarpCacheMaintenanceReport, std::exception_ptr> outcome;
        bool done = false;
        auto runner = detail::capture<TessellariumWarpCacheMaintenanceReport>(
            rig.cache->maintainMaterializedCache(0, std::nullopt, std::nullopt, true, 172'800), outcome,
            done);
        // Runs whatever is ready, which takes the pass as far as its wait on the clock and no
        // further.
        drainEventLoop();
        ASSERT_FALSE(done) << "the pass waits on the clock";
        // Seeing the gate held now gives the later check its meaning: idle at the end then proves
        // a release, not a gate that was never taken.
        ASSERT_EQ(rig.gate.gate->state().activeKind, TessellariumOperationKind::warpCacheMaintenance);

        // Only the pass is destroyed. Its coroutine is still suspended, and the state, gate and
        // folders of the rig live on for it to give back or leave alone.
        rig.cache.reset();
        // One minute is longer than the 30 seconds of the waits, so whichever one is pending
        // becomes ready.
        clock->advance(std::chrono::minutes(1));
        driveEventLoopUntil([&] { return done; });
        ASSERT_TRUE(std::holds_alternative<std::exception_ptr>(outcome))
            << "a pass without its owner reports nothing";
        // The kind of error matters: a cancelled pass must be told apart from one that failed on
        // the item itself.
        EXPECT_THROW(std::rethrow_exception(std::get<std::exception_ptr>(outcome)), CancellationError);
        EXPECT_EQ(rig.gate.gate->state().activeKind, TessellariumOperationKind::idle)
            << "the gate is free for the next operation";
        EXPECT_TRUE(
            std::filesystem::exists(fileProviderDomainItemURL(rig.path("a.txt"), rig.domainFolder())));
        const auto left = loadWarpCachedItemRecords(rig.warped.warpRoot);
        ASSERT_EQ(left.size(), 1u) << "the record stays for the next pass";
        EXPECT_EQ(left[0].id(), idle.id());
        // An edit stopped on its way keeps its in-flight mark: the next pass confirms it first.
        EXPECT_EQ(left[0].recoveryCheckpointPendingSince.has_value(), c.edited);
    }
}

// The daemon's answer to a manifest read, once the test's clock moves on: not a stored manifest, as
// after a restart that lost the read.
QCoro::Task<std::string> answerAfterTheClock()
{
    co_await sleepFor(std::chrono::seconds(30));
    co_return std::string("not a stored manifest");
}

// The same at the Zira side as the program makes it: its upkeep reads a manifest the mirror cannot vouch
// for from the daemon, the side goes while the read waits, and the answer that comes later reaches none
// of it.
TEST(TessellariumWarpCacheMaintenance, TheZiraSideGoesWhileItsUpkeepWaitsOnTheDaemonForAManifest)
{
    VirtualClock::Install clock{VirtualClock::Mode::manual};
    TemporaryDirectory root;
    WarpedFolder warped{root.path()};
    WarpTestGate gating{root.path() / "gate"};
    auto uploading = warped.marker;
    // The status is what keeps the mirrored manifest from being accepted as it is. It sends the
    // pass to the daemon, where the wait is.
    uploading.status = TessellariumWarpStatus::uploading;
    warped.mirror(uploading);
    const auto domainFolder = root.path() / "Warped Files";
    const auto relative = (warped.folder / "a.txt").string();
    writeFileBytes(fileProviderDomainItemURL(relative, domainFolder), std::string_view("alpha"));
    TessellariumWarpSharedCachedItemRecord record;
    record.warpID = warped.marker.warpID;
    record.relativePath = relative;
    record.size = 5;
    record.cachedAt = now() - std::chrono::hours(49);
    // The journal keeps dates in whole seconds, so the record is brought to that form now.
    // Otherwise the full comparison at the end could fail on a fraction of a second.
    record = normalizedWarpCachedItemRecord(record);
    writeWarpCachedItemRecords({record}, warped.warpRoot);

    TessellariumWarpControllerServices services;
    services.warpRoot = [at = warped.warpRoot] { return at; };
    // The controller is given plain pointers to the settings and the gate, so `gating` must
    // outlive it. The gate also has to be there after the controller has gone, when the resumed
    // pass gives it back.
    services.settings = &gating.settings;
    services.operationGate = gating.gate.get();
    services.fileProviderDomainFolder = [domainFolder] { return domainFolder; };
    // Transfers make the side that stores edits, and with it the upkeep.
    services.transfers.uploadPayload = [](std::filesystem::path, std::string, std::int64_t, bool,
                                          std::int64_t, TessellariumWarpSendTransfers::Progress,
                                          std::stop_token) -> QCoro::Task<RenterdObjectMetadata> {
        co_return RenterdObjectMetadata{};
    };
    services.downloadObjectData = [](std::string, std::string) { return answerAfterTheClock(); };
    // Held by pointer so that the test can destroy the whole controller in the middle of the wait,
    // with the pass it started still suspended.
    auto warp = std::make_unique<TessellariumWarpController>(std::move(services));

    std::variant<std::monostate, TessellariumWarpCacheMaintenanceReport, std::exception_ptr> outcome;
    bool done = false;
    auto runner = detail::capture<TessellariumWarpCacheMaintenanceReport>(
        warp->maintainMaterializedCache(0, std::nullopt, std::nullopt, true, 172'800), outcome, done);
    drainEventLoop();
    ASSERT_FALSE(done) << "the upkeep waits on the daemon";
    ASSERT_EQ(gating.gate->state().activeKind, TessellariumOperationKind::warpCacheMaintenance);

    warp.reset();
    clock->advance(std::chrono::minutes(1));
    driveEventLoopUntil([&] { return done; });
    ASSERT_TRUE(std::holds_alternative<std::exception_ptr>(outcome));
    // The answer that arrives is no manifest, yet the expected error is the cancellation and not a
    // complaint about the text.
    EXPECT_THROW(std::rethrow_exception(std::get<std::exception_ptr>(outcome)), CancellationError);
    EXPECT_EQ(gating.gate->state().activeKind, TessellariumOperationKind::idle);
    // The whole record is compared, not just its id, so any mark or date changed on the way would
    // show.
    EXPECT_EQ(loadWarpCachedItemRecords(warped.warpRoot), std::vector{record}) << "the record stays";
}

// Two looks around the hashing of an edited file must agree on everything an entry records of it, or
// the edit is not one stable file to publish; only the status-change time may move.
TEST(TessellariumWarpCachedFileReading, OnlyTheStatusChangeTimeMayMoveWhileAFileIsHashed)
{
    TessellariumWarpCachedFileReading before;
    before.status.type = TessellariumLinuxMetadataProfile::ObjectType::regularFile;
    before.status.size = 12;
    // The times end in single nanoseconds so that a change of 1 is a real difference; comparing at
    // a coarser step would miss the row that adds just one.
    before.status.modificationTimeNanoseconds = 1'700'000'000'000'000'001;
    before.status.statusChangeTimeNanoseconds = 1'700'000'000'000'000'002;
    before.status.ownerUserID = 501;
    before.status.ownerGroupID = 20;
    before.status.mode = S_IFREG | 0644;
    before.status.linkCount = 1;
    before.status.deviceID = 7;
    before.status.inode = 42;
    before.extendedAttributes = {{"user.a", "YQ=="}, {"user.b", "Yg=="}};
    before.aclText = "user::rw-\nuser:501:r--\ngroup::r--\nmask::r--\nother::r--";
    using Change = std::function<void(TessellariumWarpCachedFileReading&)>;
    // Each row changes one thing and says whether the two readings still agree. The status-change
    // time is the one change that may pass, since it can move without the contents or the recorded
    // attributes changing.
    for (const auto& [name, change, stable] : std::vector<std::tuple<std::string, Change, bool>>{
             {"nothing", [](auto&) {}, true},
             {"the status-change time", [](auto& r) { r.status.statusChangeTimeNanoseconds += 5; }, true},
             {"the link count", [](auto& r) { r.status.linkCount = 2; }, false},
             {"the mode", [](auto& r) { r.status.mode = S_IFREG | 0600; }, false},
             {"the kind of item",
              [](auto& r) { r.status.type = TessellariumLinuxMetadataProfile::ObjectType::directory; },
              false},
             {"the owner", [](auto& r) { r.status.ownerUserID = 502; }, false},
             {"the group", [](auto& r) { r.status.ownerGroupID = 21; }, false},
             {"the inode", [](auto& r) { r.status.inode = 43; }, false},
             {"the device", [](auto& r) { r.status.deviceID = 8; }, false},
             {"the size", [](auto& r) { r.status.size = 13; }, false},
             {"the modification time", [](auto& r) { r.status.modificationTimeNanoseconds += 1; }, false},
             {"the birth time", [](auto& r) { r.status.birthTimeNanoseconds = 1; }, false},
             {"one attribute's value", [](auto& r) { r.extendedAttributes[1].base64Value = "Yw=="; }, false},
             {"an attribute more",
              [](auto& r) {
                  // An attribute with an empty value still counts as one more, so the list's
                  // length matters and not only the values both readings share.
                  r.extendedAttributes.push_back({"user.c", ""});
              },
              false},
             {"the attributes' order",
              [](auto& r) { std::swap(r.extendedAttributes[0], r.extendedAttributes[1]); }, false},
             {"the ACL text", [](auto& r) { r.aclText = "user::rw-\ngroup::r--\nother::r--"; }, false},
             {"the ACL removed", [](auto& r) { r.aclText.reset(); }, false},
         }) {
        SCOPED_TRACE(name);
        // Every row starts from a new copy of the baseline, so a difference made by one row cannot
        // hide or cause the result of another.
        auto after = before;
        change(after);
        EXPECT_EQ(isStableCachedFileReading(before, after), stable);
    }
    // The row that removes the ACL expects a mismatch, and this is its counterpart: absent on both
    // sides is agreement, so files without an ACL can still be published.
    auto withoutACL = before;
    withoutACL.aclText.reset();
    EXPECT_TRUE(isStableCachedFileReading(withoutACL, withoutACL)) << "no ACL on either side";
}

// A cached file is read as the entry would record it; what stands at its place and is no file, or is
// gone, is refused with what was found.
TEST(TessellariumWarpCachedFileReading, ASnapshotIsTakenOfARegularFileOnly)
{
    TemporaryDirectory folder;
    // Only the two ids are set, because they and the file's path are what the expected payload key
    // below is made from.
    TessellariumWarpManifest manifest;
    manifest.deviceID = "device_1";
    manifest.warpID = "w";
    const auto file = folder.path() / "notes.txt";
    writeFileBytes(file, std::string_view("edited notes"));
    // Set explicitly, since the mode of a newly written file depends on the process's umask and
    // the check below wants exactly 0640.
    std::filesystem::permissions(file, std::filesystem::perms(0640));

    const auto snapshot = captureStableCachedFileSnapshot(file, manifest);
    EXPECT_EQ(snapshot.entry.relativePath, file.string());
    EXPECT_EQ(snapshot.entry.kind, TessellariumWarpEntryKind::file);
    EXPECT_EQ(snapshot.entry.size, 12);
    // The entry holds the permission bits alone. The file-type bits, which a status mode such as
    // S_IFREG | 0644 includes, are not part of it.
    EXPECT_EQ(snapshot.entry.posixPermissions, 0640);
    EXPECT_EQ(snapshot.entry.contentChecksumSHA256, crypto::sha256Hex(crypto::bytesOf("edited notes")));
    EXPECT_EQ(snapshot.entry.payloadKey, warpPayloadObjectKey("device_1", "w", file.string()));
    // Compared with a separate reading of the same file, which ties the snapshot's status to the
    // file on disk.
    EXPECT_EQ(snapshot.status.inode, TessellariumLinuxMetadataProfile::readItemStatus(file).inode);

    const auto inside = folder.path() / "inside";
    std::filesystem::create_directory(inside);
    EXPECT_EQ(failureTextOf([&] { (void)captureStableCachedFileSnapshot(inside, manifest); }),
              "Zira cache writeback failed. " + inside.string() +
                  " is no longer a regular file. The local item was preserved.");
    // Caught by hand because the error's code is what counts here, not its text. The explicit
    // failure covers the case where nothing is thrown.
    try {
        (void)captureStableCachedFileSnapshot(folder.path() / "gone.txt", manifest);
        ADD_FAILURE() << "a missing file was read";
    } catch (const std::system_error& error) {
        // Two error codes are equal only if number and category both agree, so ENOENT reported
        // under the system category would not pass.
        EXPECT_EQ(error.code(), std::error_code(ENOENT, std::generic_category()));
    }
}

// A failed write-back step tells the person what was kept; the log line names the error by its kind
// and number and what it concerned, which the person's message never carries.
TEST(TessellariumWarpCacheMaintenance, AFailedWritebackStepLogsTheErrorsKindAndNumber)
{
    // Builds an error with a cause: a full disk (ENOSPC, 28) at `/y`, thrown while a read error
    // (EIO, 5) is being handled. `throw_with_nested` attaches the exception in flight, so it must
    // be called inside the catch block.
    const auto nested = [] {
        try {
            throw std::system_error(EIO, std::generic_category(), "read");
        } catch (...) {
            try {
                std::throw_with_nested(std::filesystem::filesystem_error(
                    "copy", "/y", std::error_code(ENOSPC, std::generic_category())));
            } catch (...) {
                return std::current_exception();
            }
        }
    }();
    using Error = std::exception_ptr;
    // The detail names category and number, then the path if the error has one, then the cause.
    // The nested row thus gives code 28 with `/y` first and code 5 after "underlying=". A thrown
    // int is no standard exception, so nothing can be read from it.
    for (const auto& [name, error, detail] : std::vector<std::tuple<std::string, Error, std::string>>{
             {"a file error naming its path",
              std::make_exception_ptr(std::filesystem::filesystem_error(
                  "open", "/x", std::error_code(ENOENT, std::generic_category()))),
              "generic code 2; path=/x"},
             {"a file error without a path",
              std::make_exception_ptr(std::filesystem::filesystem_error(
                  "open", std::error_code(ENOENT, std::generic_category()))),
              "generic code 2"},
             {"a system error",
              std::make_exception_ptr(std::system_error(EACCES, std::system_category(), "x")),
              "system code 13"},
             {"one thrown from another", nested, "generic code 28; path=/y; underlying=generic code 5"},
             {"the program's own error",
              std::make_exception_ptr(BackupEngineError::stageFailed("Zira upload", "The daemon stopped.")),
              "Zira upload failed. The daemon stopped."},
             {"anything else", std::make_exception_ptr(5), "unknown error"},
         }) {
        SCOPED_TRACE(name);
        std::vector<std::pair<std::string, std::string>> logged;
        // The failure is returned, not thrown, and the log line is written during the call. The
        // caller decides when to throw it.
        const auto failure = makeWarpCacheWritebackFailure(
            "preparing the immutable payload", "/p", error,
            [&](const std::string& kind, const std::string& line) { logged.emplace_back(kind, line); });
        // Comparing the whole list also shows that exactly one line is logged, even for the error
        // that carries a second one inside it.
        EXPECT_EQ(logged,
                  (std::vector<std::pair<std::string, std::string>>{
                      {"error", "Zira cache writeback failed while preparing the immutable payload for "
                                "/p: " +
                                    detail}}));
        // The same text is expected for every row, so nothing of the underlying error may leak
        // into the person's message.
        EXPECT_EQ(
            std::string(failure.what()),
            "Zira cache writeback failed. Tessellarium could not finish preparing the immutable payload "
            "for /p. The edited local file and the prior remote copy were preserved.");
    }
}

} // namespace
} // namespace tess::test
