// The scan pass's queue of files to feed is taken from its head one package at a time, and keeps the
// sums of what it still holds. Its records must keep their order through removals and the giving back
// of the places before the head, and its sums must be those of its records at every step; planning a
// package from it must leave the queue a copy's plan would defer.

#include "engine/publication/BackupEngineUploadQueue.h"

#include "engine/publication/BackupEngineUploadPlanning.h"
#include "renterd/livestate/RenterdLiveState.h"
#include "tests/engine/RunsTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace tess {
namespace {

constexpr std::int64_t kQueueMiB = 1048576;

BackupEngineQueuedUpload queueRecord(int index, std::int64_t size, std::int64_t parts = 0,
                                     std::int64_t completedParts = 0)
{
    return test::queuedUploadRecord("/src/q-" + std::to_string(index),
                                    "payload_" + std::to_string(2000000 + index), size, parts,
                                    completedParts);
}

// The paths of a queue's or a list's records, in order.
template <typename Records> std::vector<std::string> pathsOf(const Records& records)
{
    std::vector<std::string> paths;
    for (const auto& record : records)
        paths.push_back(record.sourcePath.str());
    return paths;
}

// The queue's sums against a walk over its records.
void expectSumsOfRecords(const BackupEngineUploadQueue& queue)
{
    std::uint64_t bytes = 0;
    std::int64_t parts = 0;
    for (const auto& record : queue) {
        addRemainingPayloadBytes(bytes, record);
        addRemainingPayloadPartCount(parts, record);
    }
    EXPECT_EQ(queue.remainingBytes(), bytes);
    EXPECT_EQ(queue.remainingPartCount(), parts);
}

TEST(UploadQueue, KeepsOrderAndSumsThroughRemovalsFromTheHead)
{
    const BackupEngineUploadQueue none;
    EXPECT_TRUE(none.empty());
    EXPECT_EQ(none.remainingBytes(), 0u);
    EXPECT_EQ(none.remainingPartCount(), 0);
    EXPECT_TRUE(none.records().empty());

    // Two records of the same file count twice: the queue does not make its records distinct.
    const auto twice = queueRecord(7, 5);
    BackupEngineUploadQueue queue(std::vector{queueRecord(1, 10), twice, twice, queueRecord(2, 0),
                                              queueRecord(3, 90 * kQueueMiB, 3, 1), queueRecord(4, 4)});
    EXPECT_EQ(queue.size(), 6u);
    EXPECT_EQ(queue.remainingBytes(), 10u + 5 + 5 + 0 + 60 * kQueueMiB + 4);
    EXPECT_EQ(queue.remainingPartCount(), 1 + 1 + 1 + 0 + 2 + 1);
    expectSumsOfRecords(queue);

    queue.dropFront(2);
    EXPECT_EQ(pathsOf(queue), (std::vector<std::string>{"/src/q-7", "/src/q-2", "/src/q-3", "/src/q-4"}));
    EXPECT_EQ(queue.front().sourcePath, "/src/q-7");
    EXPECT_EQ(queue[2].sourcePath, "/src/q-3");
    expectSumsOfRecords(queue);

    // A split file's remainder takes its place and its sums.
    queue.replace(2, queueRecord(3, 90 * kQueueMiB, 3, 2));
    EXPECT_EQ(queue[2].completedPayloadPartCount, 2);
    expectSumsOfRecords(queue);

    queue.dropFront(0);
    EXPECT_EQ(queue.size(), 4u);
    auto rest = queue.take();
    EXPECT_EQ(pathsOf(rest), (std::vector<std::string>{"/src/q-7", "/src/q-2", "/src/q-3", "/src/q-4"}));
    EXPECT_TRUE(queue.empty());
    EXPECT_EQ(queue.remainingBytes(), 0u);

    // Past the end: the queue empties.
    queue = std::move(rest);
    queue.dropFront(99);
    EXPECT_TRUE(queue.empty());
    EXPECT_EQ(queue.remainingBytes(), 0u);
    EXPECT_EQ(queue.remainingPartCount(), 0);
    EXPECT_TRUE(queue.take().empty());
}

TEST(UploadQueue, GivesBackThePlacesBeforeItsHeadWithoutChangingItsRecords)
{
    // Enough records that the places before the head are given back several times on the way.
    std::vector<BackupEngineQueuedUpload> records;
    for (int i = 0; i < 5000; ++i)
        records.push_back(queueRecord(i, i % 7));
    BackupEngineUploadQueue queue(records);
    // The records move within the list they came in, never to a second list made beside it: a large
    // tree's remaining records would be held twice at once.
    const BackupEngineQueuedUpload* const room = &queue.front();
    std::size_t head = 0;
    for (const std::size_t step : {1u, 127u, 900u, 1u, 1500u, 333u, 1000u, 1000u}) {
        queue.dropFront(step);
        head = std::min(records.size(), head + step);
        ASSERT_EQ(queue.size(), records.size() - head);
        EXPECT_TRUE(
            std::equal(queue.begin(), queue.end(), records.begin() + static_cast<std::ptrdiff_t>(head)));
        expectSumsOfRecords(queue);
        EXPECT_GE(&queue.front(), room);
        EXPECT_LT(&queue.front(), room + records.size());
    }
    EXPECT_EQ(pathsOf(queue.take()), pathsOf(std::vector(records.begin() + 4862, records.end())));
}

TEST(UploadQueue, PackagesTakenFromItLeaveWhatACopysPlanDefers)
{
    RenterdLiveState live;
    live.minimumRequiredUploadShardCount = 10; // a 160 MiB window
    struct Case {
        const char* name;
        std::vector<BackupEngineQueuedUpload> queue;
    };
    std::vector<BackupEngineQueuedUpload> manySmall;
    for (int i = 0; i < 600; ++i)
        manySmall.push_back(queueRecord(i, (i % 5) * kQueueMiB / 2));
    std::vector<BackupEngineQueuedUpload> withSplit(manySmall.begin(), manySmall.begin() + 140);
    withSplit.insert(withSplit.begin() + 3, queueRecord(9001, 500 * kQueueMiB, 10));
    withSplit.push_back(queueRecord(9002, 0));
    const std::vector<Case> cases = {
        {"many small files", manySmall},
        {"a split file among small ones", withSplit},
        {"empty files only", {queueRecord(1, 0), queueRecord(2, 0)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BackupEngineUploadQueue queue(c.queue);
        auto copy = c.queue;
        int packages = 0;
        while (!copy.empty()) {
            ASSERT_LT(++packages, 1000);
            const auto expected = planQueuedUploadBatch(copy, live);
            const auto plan = planQueuedUploadBatch(queue, live);
            EXPECT_EQ(pathsOf(plan.activeQueue), pathsOf(expected.activeQueue));
            // A package that takes the whole queue names its transfers by its records.
            EXPECT_EQ(plan.transfersFollowActiveQueue, expected.deferredQueue.empty());
            EXPECT_EQ(test::activeTransfersOf(plan), expected.activeTransfers);
            EXPECT_EQ(activeTransferCount(plan), expected.activeTransfers.size());
            EXPECT_TRUE(plan.deferredQueue.empty());
            ASSERT_EQ(pathsOf(queue), pathsOf(expected.deferredQueue));
            for (std::size_t i = 0; i < queue.size(); ++i)
                EXPECT_EQ(queue[i].completedPayloadPartCount,
                          expected.deferredQueue[i].completedPayloadPartCount);
            EXPECT_EQ(plan.remainingFileCount, expected.remainingFileCount);
            EXPECT_EQ(plan.remainingBytesUsed, expected.remainingBytesUsed);
            EXPECT_EQ(plan.remainingPartCount, expected.remainingPartCount);
            expectSumsOfRecords(queue);
            copy = expected.deferredQueue;
        }
        EXPECT_TRUE(queue.empty());
    }
}

TEST(UploadQueue, APlanWithoutPackageLeavesTheQueueAsItWas)
{
    RenterdLiveState full;
    full.minimumRequiredUploadShardCount = 10;
    full.backupBucketBufferedPackedBytesUsed = 150 * kQueueMiB; // less than a slab of room
    RenterdLiveState room;
    room.minimumRequiredUploadShardCount = 10;
    const std::vector<
        std::pair<const char*, std::pair<std::vector<BackupEngineQueuedUpload>, RenterdLiveState>>>
        cases = {
            {"no room", {{queueRecord(1, kQueueMiB), queueRecord(2, kQueueMiB)}, full}},
            {"only finished split files", {{queueRecord(3, 80 * kQueueMiB, 2, 2)}, room}},
        };
    for (const auto& [name, given] : cases) {
        SCOPED_TRACE(name);
        BackupEngineUploadQueue queue(given.first);
        const auto plan = planQueuedUploadBatch(queue, given.second);
        EXPECT_TRUE(plan.activeQueue.empty() || plan.activeTransfers.empty());
        EXPECT_EQ(queue, BackupEngineUploadQueue(given.first));
        const auto copied = planQueuedUploadBatch(given.first, given.second);
        EXPECT_EQ(plan.remainingFileCount, copied.remainingFileCount);
        EXPECT_EQ(plan.remainingBytesUsed, copied.remainingBytesUsed);
        expectSumsOfRecords(queue);
        EXPECT_EQ(plannedUploadPackageCountOf(queue, given.second),
                  plannedUploadPackageCount(given.first, given.second));
        EXPECT_EQ(plannedQueuedUploadBatchTransfers(queue, given.second),
                  plannedQueuedUploadBatchTransfers(given.first, given.second));
    }
}

TEST(UploadQueue, EmptyFilesGoWithThePackageInsteadOfGatheringAtTheHead)
{
    // Half the small files are empty, and a large file behind them keeps the queue from fitting
    // whole. At equal bytes the ranking prefers fewer files, so it never picks an empty file; kept
    // queued, they would gather at the head until each package held one file.
    RenterdLiveState live;
    live.minimumRequiredUploadShardCount = 10;
    std::vector<BackupEngineQueuedUpload> records;
    for (int i = 0; i < 1280; ++i)
        records.push_back(queueRecord(i, i % 2 ? 1024 : 0));
    records.push_back(queueRecord(5000, 1024 * kQueueMiB));
    BackupEngineUploadQueue queue(records);
    std::vector<std::string> fed;
    for (int package = 0; package < 10; ++package) {
        SCOPED_TRACE(package);
        const auto plan = planQueuedUploadBatch(queue, live);
        ASSERT_EQ(plan.activeQueue.size(), 128u);
        EXPECT_EQ(plan.activeTransfers.size(), 128u);
        for (const auto& record : plan.activeQueue)
            fed.push_back(record.sourcePath.str());
    }
    // Every small file went up once, in queue order, and only the large one is left.
    EXPECT_EQ(fed, pathsOf(std::vector(records.begin(), records.end() - 1)));
    EXPECT_EQ(pathsOf(queue), (std::vector<std::string>{"/src/q-5000"}));
    expectSumsOfRecords(queue);
}

} // namespace
} // namespace tess
