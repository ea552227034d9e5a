/*
 * Pins how queued files are cut into parts and packed into upload packages that suit the daemon's
 * buffer. The live state supplies a shard count and the bytes already staged; from these come the
 * slab size, the window and the room left, and the planner then picks files or leading parts to
 * fill whole slabs. What it does not pick returns as the deferred queue, which can be planned
 * again to continue where the last package stopped. Later tests cover writing finished parts back
 * into snapshot entries, comparing source roots, and the agreement of the planner's different
 * entry points.
 */
#include "engine/publication/BackupEngineUploadPlanning.h"
#include "engine/publication/BackupEngineUploadQueue.h"

#include "renterd/livestate/RenterdLiveState.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

namespace tess {
namespace {

constexpr std::int64_t kMiB = 1048576;

// The planner's inputs are reduced to two numbers. With nothing staged the whole window is free,
// so a test that wants less room raises the staged bytes: at 10 shards, 120 MiB staged leaves 40
// MiB.
RenterdLiveState liveWith(std::int64_t shards, std::uint64_t staged = 0)
{
    RenterdLiveState live;
    live.minimumRequiredUploadShardCount = shards;
    live.backupBucketBufferedPackedBytesUsed = staged;
    return live;
}

// Path and key both derive from the name and the modification time is fixed, so two records differ
// exactly when their names or sizes do. No parts are set, so the file travels as one transfer.
BackupEngineQueuedUpload wholeFile(const std::string& name, std::int64_t size)
{
    BackupEngineQueuedUpload upload;
    upload.sourcePath = "/src/" + name;
    upload.fileURL = upload.sourcePath.str();
    upload.payloadKey = "payload_" + name;
    upload.size = size;
    upload.modificationTimeNanoseconds = 7;
    return upload;
}

// The parts come from the real planner and are copied back into the record, so tests of batching
// use the same sizes and keys as planning. The completed count is left alone: no part counts as
// sent yet.
BackupEngineQueuedUpload splitFile(const std::string& name, std::int64_t size, std::int64_t shards = 10)
{
    auto upload = wholeFile(name, size);
    upload.payloadParts = planPayloadParts(upload, liveWith(shards)).payloadParts;
    return upload;
}

TEST(UploadPlanning, PartsOfA250MiBFileAtTenShards)
{
    // 250 MiB is six parts of 40 MiB and a rest of 10 MiB, which starts at 6 × 40 = 240 MiB. Part
    // keys count from one, padded to six digits.
    const auto build = planPayloadParts(wholeFile("big", 250 * kMiB), liveWith(10));
    ASSERT_EQ(build.payloadParts.size(), 7u);
    for (std::size_t i = 0; i < 6; ++i)
        EXPECT_EQ(build.payloadParts[i].size, 40 * kMiB);
    EXPECT_EQ(build.payloadParts[6].size, 10 * kMiB);
    EXPECT_EQ(build.payloadParts[6].offset, 240 * kMiB);
    EXPECT_EQ(build.payloadParts[0].key, "payload_big_part_000001");
    EXPECT_EQ(build.payloadParts[6].key, "payload_big_part_000007");
    EXPECT_FALSE(build.payloadParts[0].payloadNamespace);
    EXPECT_EQ(build.completedPayloadPartCount, 0);
    EXPECT_EQ(build.sourcePath, "/src/big");
    // An empty file gets no parts at all, not one part of zero bytes.
    EXPECT_TRUE(planPayloadParts(wholeFile("empty", 0), liveWith(10)).payloadParts.empty());
}

TEST(UploadPlanning, PartSizeFollowsShardCount)
{
    // A part is 4 MiB for each shard, capped at 100 MiB: 20 shards give 80, 25 give 100, and 30
    // would give 120 but stay at 100. Zero shards fall back to 40 MiB, and so does 2^42, where the
    // product would be 2^64 and no longer fit.
    const struct {
        std::int64_t shards;
        std::int64_t partSize;
    } rows[] = {{0, 40 * kMiB}, {10, 40 * kMiB}, {20, 80 * kMiB}, {25, 100 * kMiB}, {30, 100 * kMiB},
                {std::int64_t{1} << 42, 40 * kMiB}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.shards);
        EXPECT_EQ(planPayloadParts(wholeFile("f", 1000 * kMiB), liveWith(row.shards)).payloadParts[0].size,
                  row.partSize);
    }
}

TEST(UploadPlanning, FeedWindowTable)
{
    // A slab is 4 MiB for each shard and the window is four slabs: 30 shards give 120 and 480 MiB.
    // Room is the window less the staged bytes, but drops to zero once less than one slab is free,
    // so 150 staged leaves 0, not 10. Staging 500 must not wrap below zero. At 2^41 shards the
    // slab, 2^63 bytes, still fits, but four of them do not, so only the window falls back to 160
    // MiB.
    const struct {
        std::int64_t shards;
        std::uint64_t staged;
        std::uint64_t window;
        std::uint64_t room;
        std::uint64_t slab;
    } rows[] = {
        {0, 0, 160 * kMiB, 160 * kMiB, 40 * kMiB},
        {10, 0, 160 * kMiB, 160 * kMiB, 40 * kMiB},
        {30, 0, 480 * kMiB, 480 * kMiB, 120 * kMiB},
        {10, 150 * kMiB, 160 * kMiB, 0, 40 * kMiB},
        {10, 120 * kMiB, 160 * kMiB, 40 * kMiB, 40 * kMiB},
        {10, 160 * kMiB, 160 * kMiB, 0, 40 * kMiB},
        {10, 500 * kMiB, 160 * kMiB, 0, 40 * kMiB},
        {std::int64_t{1} << 42, 0, 160 * kMiB, 160 * kMiB, 40 * kMiB},
        {std::int64_t{1} << 41, 0, 160 * kMiB, 160 * kMiB, (std::uint64_t{1} << 41) * 4 * kMiB},
    };
    for (const auto& row : rows) {
        // Both values are traced because several rows share 10 shards and differ in the staged
        // bytes alone.
        SCOPED_TRACE(row.shards);
        SCOPED_TRACE(row.staged);
        const auto window = renterdFeedWindow(liveWith(row.shards, row.staged));
        EXPECT_EQ(window.windowBytes, row.window);
        EXPECT_EQ(window.targetBytes, row.room);
        EXPECT_EQ(window.hardLimitBytes, row.room);
        EXPECT_EQ(window.slabBytes, row.slab);
    }
}

TEST(UploadPlanning, FullWindowDefersEverythingAsOnePackage)
{
    const std::vector<BackupEngineQueuedUpload> queue = {wholeFile("a", 5), wholeFile("b", 6)};
    // The two files need just 11 bytes and 10 MiB is free, but that is less than a slab, so the
    // window counts as full.
    const auto live = liveWith(10, 150 * kMiB);
    const auto plan = planQueuedUploadBatch(queue, live);
    EXPECT_TRUE(plan.activeQueue.empty());
    EXPECT_TRUE(plan.activeTransfers.empty());
    EXPECT_EQ(plan.deferredQueue, queue);
    EXPECT_EQ(plan.remainingFileCount, 2);
    EXPECT_EQ(plan.remainingBytesUsed, 11u);
    // A full window does not make the forecast zero: the waiting files still need a package. An
    // empty queue needs none.
    EXPECT_EQ(plannedUploadPackageCount(queue, live), 1);
    EXPECT_EQ(plannedUploadPackageCount({}, live), 0);
}

TEST(UploadPlanning, EverythingThatFitsGoesInQueueOrder)
{
    std::vector<BackupEngineQueuedUpload> queue;
    // The 30 files add up to 30,435 bytes, far below the room, so no selection is needed and the
    // queue's order must survive in both the records and the transfers.
    for (int i = 0; i < 30; ++i)
        queue.push_back(wholeFile("f" + std::to_string(i), 1000 + i));
    const auto plan = planQueuedUploadBatch(queue, liveWith(10));
    EXPECT_EQ(plan.activeQueue, queue);
    ASSERT_EQ(plan.activeTransfers.size(), 30u);
    for (int i = 0; i < 30; ++i)
        EXPECT_EQ(plan.activeTransfers[i].payloadKey, queue[i].payloadKey);
    EXPECT_TRUE(plan.deferredQueue.empty());
    EXPECT_EQ(plan.remainingFileCount, 0);
    EXPECT_EQ(plannedUploadPackageCount(queue, liveWith(10)), 1);
}

TEST(UploadPlanning, OversizedFirstFileFormsAPackageAlone)
{
    const std::vector<BackupEngineQueuedUpload> queue = {wholeFile("huge", 99 * kMiB), wholeFile("b", 70 * kMiB)};
    // 40 MiB of room left: the first file passes the limit, the second cannot join it.
    const auto plan = planQueuedUploadBatch(queue, liveWith(10, 120 * kMiB));
    // Neither file fits in 40 MiB. A package may still hold one oversized file, or such a file
    // could never be sent, and the 99 MiB one wins with two whole slabs against one in 70 MiB.
    ASSERT_EQ(plan.activeQueue.size(), 1u);
    EXPECT_EQ(plan.activeQueue[0].sourcePath, "/src/huge");
    ASSERT_EQ(plan.deferredQueue.size(), 1u);
    EXPECT_EQ(plan.deferredQueue[0].sourcePath, "/src/b");
    EXPECT_EQ(plan.remainingBytesUsed, static_cast<std::uint64_t>(70 * kMiB));
}

TEST(UploadPlanning, SplitFileOffersItsFirstPartEvenOverBudget)
{
    const auto upload = splitFile("big", 250 * kMiB);
    // The budget of 10 MiB is smaller than the first 40 MiB part, which is offered all the same;
    // otherwise a split file could wait for ever behind a small budget. The first option takes
    // nothing and returns the record unchanged, so the search can also pass the file over.
    const auto options = batchOptions(upload, 10 * kMiB);
    ASSERT_EQ(options.size(), 2u);
    EXPECT_EQ(options[0].bytesUsed, 0);
    EXPECT_EQ(options[0].resultingQueuedUpload, upload);
    EXPECT_EQ(options[1].bytesUsed, 40 * kMiB);
    ASSERT_EQ(options[1].transfers.size(), 1u);
    EXPECT_FALSE(options[1].transfers[0].completesLogicalFile);
    ASSERT_TRUE(options[1].resultingQueuedUpload);
    EXPECT_EQ(options[1].resultingQueuedUpload->completedPayloadPartCount, 1);
    // What remains is the same file's record, its first part counted: nothing else tells them apart.
    auto remaining = upload;
    remaining.completedPayloadPartCount = 1;
    EXPECT_EQ(*options[1].resultingQueuedUpload, remaining);
    EXPECT_NE(*options[1].resultingQueuedUpload, upload);
}

TEST(UploadPlanning, PackageTakesLeadingPartsAndDefersTheRest)
{
    auto upload = wholeFile("ten", 400 * kMiB);
    upload.payloadParts = planPayloadParts(upload, liveWith(10)).payloadParts;
    ASSERT_EQ(upload.payloadParts.size(), 10u);
    // 160 MiB of room with a 40 MiB slab: the best package is four whole parts.
    auto plan = planQueuedUploadBatch({upload}, liveWith(10));
    ASSERT_EQ(plan.activeQueue.size(), 1u);
    // The active record keeps its old completed count, since its parts are only chosen so far. The
    // advanced count appears in the deferred copy.
    EXPECT_EQ(plan.activeQueue[0], upload);
    ASSERT_EQ(plan.activeTransfers.size(), 4u);
    EXPECT_EQ(plan.activeTransfers[3].payloadKey, "payload_ten_part_000004");
    ASSERT_EQ(plan.deferredQueue.size(), 1u);
    EXPECT_EQ(plan.deferredQueue[0].completedPayloadPartCount, 4);
    auto remaining = upload;
    remaining.completedPayloadPartCount = 4;
    EXPECT_EQ(plan.deferredQueue[0], remaining);
    // Six parts of 40 MiB are left, so the bytes of a partly sent file are counted from its
    // completed parts, not from its full size.
    EXPECT_EQ(plan.remainingBytesUsed, static_cast<std::uint64_t>(240 * kMiB));

    // With 40 MiB of room, parts 1 to 3 of the remainder cannot all go: one part goes.
    plan = planQueuedUploadBatch(plan.deferredQueue, liveWith(10, 120 * kMiB));
    ASSERT_EQ(plan.activeTransfers.size(), 1u);
    // The completed count of four is the resume point, so part five is next and keeps the key it
    // was first given.
    EXPECT_EQ(plan.activeTransfers[0].payloadKey, "payload_ten_part_000005");
    EXPECT_EQ(plan.deferredQueue[0].completedPayloadPartCount, 5);
}

TEST(UploadPlanning, LastPartCompletesTheFile)
{
    auto upload = splitFile("big", 250 * kMiB);
    // Five of seven parts done leaves part six with 40 MiB and part seven with 10, hence the 50
    // MiB and two parts below.
    upload.completedPayloadPartCount = 5;
    const auto transfers = queuedUploadTransfers(upload);
    ASSERT_EQ(transfers.size(), 2u);
    EXPECT_FALSE(transfers[0].completesLogicalFile);
    EXPECT_TRUE(transfers[1].completesLogicalFile);
    EXPECT_EQ(transfers[1].byteCount, 10 * kMiB);
    EXPECT_EQ(transfers[1].fileOffset, 240 * kMiB);
    // The expected size is that of the whole file, while the byte count covers the part alone.
    EXPECT_EQ(transfers[1].expectedFileSize, 250 * kMiB);
    std::uint64_t bytes = 0;
    std::int64_t parts = 0;
    // These helpers add to the total they are given instead of replacing it, so the totals must
    // start at zero and can run over a whole queue.
    addRemainingPayloadBytes(bytes, upload);
    addRemainingPayloadPartCount(parts, upload);
    EXPECT_EQ(bytes, static_cast<std::uint64_t>(50 * kMiB));
    EXPECT_EQ(parts, 2);
    // An empty file adds nothing to the running count, which stays at two.
    addRemainingPayloadPartCount(parts, wholeFile("empty", 0));
    EXPECT_EQ(parts, 2);
}

TEST(UploadPlanning, OnlyTheFirst128RecordsAreConsidered)
{
    std::vector<BackupEngineQueuedUpload> queue;
    for (int i = 0; i < 200; ++i)
        queue.push_back(wholeFile("f" + std::to_string(i), kMiB));
    // 200 MiB do not fit in 160 MiB: selection over the first 128 records only, which ends on a slab
    // boundary (120 MiB, three 40 MiB slabs) rather than taking all 128 MiB.
    const auto plan = planQueuedUploadBatch(queue, liveWith(10));
    // The 80 deferred records are 8 left over from the considered 128 and the 72 beyond them.
    EXPECT_EQ(plan.activeQueue.size(), 120u);
    ASSERT_EQ(plan.deferredQueue.size(), 80u);
    // The leftovers come first and the unconsidered tail follows in its old order, so files passed
    // over now are at the front of the next package.
    for (int i = 0; i < 72; ++i)
        EXPECT_EQ(plan.deferredQueue[8 + i], queue[128 + i]);
    // Which eight of the equal files stay behind is left open; they must just come from the
    // considered head.
    for (int i = 0; i < 8; ++i)
        EXPECT_NE(std::find(queue.begin(), queue.begin() + 128, plan.deferredQueue[i]), queue.begin() + 128);
    EXPECT_EQ(plan.remainingFileCount, 80);
}

TEST(UploadPlanning, TiesPreferFewerFilesAndTheIncumbent)
{
    // 40 MiB of room, one slab. The 30 MiB cell is reached by a + b (two files) and then by c alone;
    // the state with fewer files replaces it, so the slab is filled by c + d.
    const std::vector<BackupEngineQueuedUpload> queue = {wholeFile("a", 15 * kMiB), wholeFile("b", 15 * kMiB),
                                                         wholeFile("c", 30 * kMiB), wholeFile("d", 10 * kMiB)};
    // When d is reached, the 30 MiB state holds c alone, so adding 10 MiB fills the slab with two
    // files. Had a + b stayed there, the same 40 MiB would have taken three.
    const auto plan = planQueuedUploadBatch(queue, liveWith(10, 120 * kMiB));
    std::set<std::string> active;
    for (const auto& upload : plan.activeQueue)
        active.insert(upload.sourcePath.str());
    EXPECT_EQ(active, (std::set<std::string>{"/src/c", "/src/d"}));
    EXPECT_EQ(plan.deferredQueue.size(), 2u);

    // More whole slabs outrank everything else: one file over the limit alone beats a full slab.
    const auto large = planQueuedUploadBatch({queue[2], queue[3], wholeFile("e", 100 * kMiB)},
                                             liveWith(10, 120 * kMiB));
    ASSERT_EQ(large.activeQueue.size(), 1u);
    EXPECT_EQ(large.activeQueue[0].sourcePath, "/src/e");
}

TEST(UploadPlanning, EmptyFilesStayQueuedUntilTheyAreFed)
{
    // Alone they make one package together.
    const std::vector<BackupEngineQueuedUpload> queue = {wholeFile("a", 0), wholeFile("b", 0), wholeFile("c", 0)};
    const auto plan = planQueuedUploadBatch(queue, liveWith(10));
    EXPECT_EQ(plan.activeQueue, queue);
    EXPECT_EQ(plan.activeTransfers.size(), 3u);
    EXPECT_TRUE(plan.deferredQueue.empty());
    EXPECT_EQ(plannedUploadPackageCount(queue, liveWith(10)), 1);

    // Beside files that fill the window, one left out of the package is deferred, never dropped.
    const std::vector<BackupEngineQueuedUpload> mixed = {wholeFile("big1", 100 * kMiB - 1),
                                                         wholeFile("big2", 100 * kMiB - 1), wholeFile("e", 0)};
    const auto first = planQueuedUploadBatch(mixed, liveWith(10));
    std::set<std::string> seen;
    for (const auto& upload : first.activeQueue)
        seen.insert(upload.sourcePath.str());
    for (const auto& upload : first.deferredQueue)
        seen.insert(upload.sourcePath.str());
    EXPECT_EQ(seen, (std::set<std::string>{"/src/big1", "/src/big2", "/src/e"}));
}

TEST(UploadPlanning, UploadedPartsRewriteTheFileAndItsHardLinks)
{
    const auto build = planPayloadParts(splitFile("big", 250 * kMiB), liveWith(10));
    // All entries share one hard link identity, so the primary path alone tells them apart. The
    // old key, the false metadata flag and the sparse extent are set so that the rewrite has
    // something visible to change.
    auto entryAt = [](const std::string& path, std::optional<std::string> primary) {
        BackupEngineWorkingEntry working;
        working.path = path;
        working.payloadKey = "payload_old";
        working.hasACLMetadata = false;
        working.setHardLinkIdentity(TessellariumHardLinkIdentity{1, 2});
        working.setHardLinkPrimaryPath(std::move(primary));
        working.setSparseExtents({{0, 0, 5}});
        return working;
    };
    std::vector<BackupEngineWorkingEntry> entries = {entryAt("/src/big", std::nullopt),
                                                     entryAt("/src/link", std::string("/src/big")),
                                                     entryAt("/src/other", std::string("/src/elsewhere"))};
    const auto untouched = entries;
    auto none = entries;
    auto build2 = build;
    build2.sourcePath = "/src/missing";
    // A build whose path matches no entry, neither as its own path nor as a primary path, must
    // change nothing.
    applyUploadedPayloadParts(build2, none, "ab");
    EXPECT_EQ(none, untouched);

    applyUploadedPayloadParts(build, entries, "abcd");
    // The file itself and the link that names it as primary both change. The single key gives way
    // to the parts, the stored size becomes the full 250 MiB, and the sparse extents are cleared.
    for (int i = 0; i < 2; ++i) {
        const auto& entry = entries[i];
        EXPECT_FALSE(entry.payloadKey);
        EXPECT_EQ(entry.payloadParts, build.payloadParts);
        EXPECT_EQ(entry.contentChecksumSHA256, "abcd");
        EXPECT_EQ(entry.storedSize, 250 * kMiB);
        EXPECT_TRUE(entry.hasACLMetadata);
        EXPECT_TRUE(entry.sparseExtents().empty());
    }
    // Same identity but a different primary path: sharing the identity is not enough to be
    // rewritten.
    EXPECT_EQ(entries[2], untouched[2]);
}

// Part counts and the last part's size at the edges of the piece size.
TEST(UploadPlanning, PartCountTable)
{
    // An exact multiple leaves no empty last part: 40 MiB is one part, and one byte more makes a
    // second part of one byte. The larger piece sizes work alike: at 20 shards 250 MiB is three
    // parts of 80 and one of 10, and at 30 shards two of 100 and one of 50.
    const struct {
        std::int64_t size;
        std::int64_t shards;
        std::size_t parts;
        std::int64_t lastPartSize;
    } rows[] = {
        {0, 10, 0, 0},
        {1, 10, 1, 1},
        {40 * kMiB, 10, 1, 40 * kMiB},
        {40 * kMiB + 1, 10, 2, 1},
        {250 * kMiB, 10, 7, 10 * kMiB},
        {250 * kMiB, 20, 4, 10 * kMiB},
        {250 * kMiB, 30, 3, 50 * kMiB},
        {300 * kMiB, 25, 3, 100 * kMiB},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::to_string(row.size) + " bytes at " + std::to_string(row.shards) + " shards");
        const auto parts = planPayloadParts(wholeFile("f", row.size), liveWith(row.shards)).payloadParts;
        ASSERT_EQ(parts.size(), row.parts);
        // The empty file's row ends here, since back() must not be called on an empty vector.
        if (parts.empty())
            continue;
        EXPECT_EQ(parts.back().size, row.lastPartSize);
        // The last part ends where the file does, and the loop below checks that each part begins
        // where the one before ended, so no byte is skipped or sent twice.
        EXPECT_EQ(parts.back().offset + parts.back().size, row.size);
        for (std::size_t i = 1; i < parts.size(); ++i)
            EXPECT_EQ(parts[i].offset, parts[i - 1].offset + parts[i - 1].size);
    }
}

// Which single file a package takes when no two fit together: each row is decided by one rule of the
// ranking (more whole slabs, more bytes below a slab, an exact slab multiple, the smaller remainder, a
// full tie keeps the earlier file).
TEST(UploadPlanning, RankingTable)
{
    // A slab is 40 MiB in each row. Among 85, 80 and 100, all hold two slabs and 80 leaves nothing
    // over. Among 100, 85 and 90 the remainders are 20, 5 and 10, so 85 wins. 150 holds three
    // slabs and beats even the exact 80. Below one slab the rule turns round: more bytes are
    // better, so 30 beats 25.
    const struct {
        const char* name;
        std::uint64_t staged;
        std::vector<std::pair<const char*, std::int64_t>> files;
        const char* chosen;
    } rows[] = {
        {"below one slab, more bytes", 120 * kMiB, {{"b", 25 * kMiB}, {"a", 30 * kMiB}}, "a"},
        {"an exact slab multiple", 0, {{"y", 85 * kMiB}, {"x", 80 * kMiB}, {"z", 100 * kMiB}}, "x"},
        {"the smaller remainder", 0, {{"z", 100 * kMiB}, {"y", 85 * kMiB}, {"w", 90 * kMiB}}, "y"},
        {"more whole slabs", 0, {{"y", 85 * kMiB}, {"big", 150 * kMiB}, {"x", 80 * kMiB}}, "big"},
        {"a full tie", 120 * kMiB, {{"a", 30 * kMiB}, {"b", 30 * kMiB}, {"c", 30 * kMiB}}, "a"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<BackupEngineQueuedUpload> queue;
        for (const auto& [name, size] : row.files)
            queue.push_back(wholeFile(name, size));
        const auto plan = planQueuedUploadBatch(queue, liveWith(10, row.staged));
        // A size of one also confirms that the row's sizes keep any two files from fitting
        // together, without which the row would test something else.
        ASSERT_EQ(plan.activeQueue.size(), 1u);
        EXPECT_EQ(plan.activeQueue[0].sourcePath, std::string("/src/") + row.chosen);
        EXPECT_EQ(plan.deferredQueue.size(), queue.size() - 1);
        EXPECT_EQ(plan.remainingFileCount, static_cast<std::int64_t>(queue.size() - 1));
    }
}

TEST(UploadPlanning, SourceRootsMatch)
{
    const char* home = std::getenv("HOME");
    // Building a string from a null pointer is undefined, so the test stops here when HOME is not
    // set.
    ASSERT_NE(home, nullptr);
    BackupEngineSnapshotEntry folder;
    folder.kind = BackupEngineSnapshotEntryKind::directory;
    folder.path = std::string(home) + "/Documents/";
    // The tilde stands for the home folder and the closing slash is ignored, so both sides name
    // the same root.
    EXPECT_TRUE(sourceRootsMatch({"~/Documents"}, {folder}));
    auto extra = folder;
    extra.path = std::string(home) + "/Documents/a";
    // A further directory among the entries breaks the match, even one inside the listed root.
    EXPECT_FALSE(sourceRootsMatch({"~/Documents"}, {folder, extra}));
    auto file = folder;
    file.kind = BackupEngineSnapshotEntryKind::file;
    EXPECT_FALSE(sourceRootsMatch({"~/Documents"}, {file}));
    // Two empty lists are no match, so having no roots is never taken for having the same ones.
    EXPECT_FALSE(sourceRootsMatch({}, {}));
}

} // namespace
} // namespace tess

namespace tess {
namespace {

// The head of a large tree of small files: a package of the first 128 records takes them all while
// they stay below one slab, and from a slab on the search decides. Each row is planned from a copy,
// from a queue given up to it and from the scan pass's queue, and looked at ahead; all must agree.
TEST(UploadPlanning, SmallFilesBelowASlabGoWholeAndFromASlabOnTheSearchDecides)
{
    const auto files = [](std::vector<std::int64_t> sizes) {
        std::vector<BackupEngineQueuedUpload> queue;
        for (std::size_t i = 0; i < sizes.size(); ++i)
            queue.push_back(wholeFile("f" + std::to_string(i), sizes[i]));
        return queue;
    };
    // The list is taken by value and returned longer, so nested calls build a queue from the
    // innermost group outwards.
    const auto repeated = [](std::vector<std::int64_t> sizes, std::size_t count, std::int64_t size) {
        sizes.insert(sizes.end(), count, size);
        return sizes;
    };
    // Every third record is empty, 43 of them, and the other 85 hold 200 KiB each, about 16.6 MiB
    // in all. With the 39 MiB file behind them the queue passes the 40 MiB of room, so it cannot
    // simply go whole.
    std::vector<std::int64_t> emptyAndSmall;
    for (int i = 0; i < 128; ++i)
        emptyAndSmall.push_back(i % 3 == 0 ? 0 : 200 * 1024);
    emptyAndSmall.push_back(39 * kMiB);
    // The sizes put the first 128 records just at the edge. 127 × 330,000 is 41,910,000 bytes, and
    // the next file adds the 33,040 missing from 40 MiB, so all 128 go. The rows past an edge put
    // one extra byte at index 127, which is then deferred along with the file at 128. In the last
    // row the room is 160 MiB, so that byte would fit, but it would spoil an exact two slabs.
    const struct {
        const char* name;
        std::vector<BackupEngineQueuedUpload> queue;
        std::uint64_t staged;
        // The records the package leaves out, first the considered ones it leaves, in queue order.
        std::vector<std::size_t> deferred;
    } rows[] = {
        {"small files below a slab", files(repeated(repeated({}, 200, 100 * 1024), 1, 50 * kMiB)), 120 * kMiB,
         [] {
             // Indexes 128 to 200 are the 72 small files beyond the considered head and the 50 MiB
             // file at the end.
             std::vector<std::size_t> tail;
             for (std::size_t i = 128; i < 201; ++i)
                 tail.push_back(i);
             return tail;
         }()},
        {"empty files among them", files(emptyAndSmall), 120 * kMiB, {128}},
        {"exactly one slab",
         files(repeated(repeated(repeated({}, 127, 330000), 1, 40 * kMiB - 127 * 330000), 1, kMiB)),
         120 * kMiB,
         {128}},
        // Together one byte past the limit: the search leaves out the one byte.
        {"one byte past the limit",
         files(repeated(repeated(repeated(repeated({}, 126, 300000), 1, 40 * kMiB - 126 * 300000), 1, 1), 1,
                        kMiB)),
         120 * kMiB,
         {127, 128}},
        // Within the limit but one byte past two slabs: the search ends on the slab boundary instead.
        {"one byte past two slabs",
         files(repeated(repeated(repeated(repeated({}, 126, 660000), 1, 80 * kMiB - 126 * 660000), 1, 1), 1,
                        100 * kMiB)),
         0,
         {127, 128}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto live = liveWith(10, row.staged);
        const auto plan = planQueuedUploadBatch(row.queue, live);
        std::vector<BackupEngineQueuedUpload> active;
        std::vector<BackupEngineQueuedUploadTransfer> transfers;
        // The expected package is the first 128 records less the listed ones, kept in queue order,
        // so a right choice in a wrong order fails too.
        for (std::size_t i = 0; i < 128; ++i)
            if (std::find(row.deferred.begin(), row.deferred.end(), i) == row.deferred.end()) {
                active.push_back(row.queue[i]);
                transfers.push_back(queuedWholeFileTransfer(row.queue[i]));
            }
        std::vector<BackupEngineQueuedUpload> deferred;
        for (const auto i : row.deferred)
            deferred.push_back(row.queue[i]);
        EXPECT_EQ(plan.activeQueue, active);
        EXPECT_EQ(plan.activeTransfers, transfers);
        EXPECT_EQ(plan.deferredQueue, deferred);
        EXPECT_EQ(plan.remainingFileCount, static_cast<std::int64_t>(deferred.size()));

        // This overload may take the queue apart, so it is handed a copy, and the row's own queue
        // stays whole for the calls below.
        auto given = row.queue;
        EXPECT_EQ(planQueuedUploadBatch(std::move(given), live), plan);
        BackupEngineUploadQueue scanQueue(row.queue);
        const auto fromScanQueue = planQueuedUploadBatch(scanQueue, live);
        EXPECT_EQ(fromScanQueue.activeQueue, active);
        EXPECT_EQ(fromScanQueue.activeTransfers, transfers);
        EXPECT_EQ(fromScanQueue.remainingFileCount, static_cast<std::int64_t>(deferred.size()));
        // Here the queue itself is changed: the package is taken out of it, and what it still
        // holds must be the deferred records in the same order.
        EXPECT_EQ(std::vector(scanQueue.begin(), scanQueue.end()), deferred);
        // The look-ahead starts from a new queue, because scanQueue has already given up its
        // package, and must name the same transfers as the real plan.
        EXPECT_EQ(plannedQueuedUploadBatchTransfers(BackupEngineUploadQueue(row.queue), live), transfers);
    }
}

} // namespace
} // namespace tess
