// Planning a package from a queue given up to it (the scan pass's own queue) moves the records it
// takes or defers unchanged instead of copying them; the plan must be the one planning a copy makes,
// and a queue that forms no package must be left as it was. The look ahead at the next package names
// that plan's transfers.

#include "engine/publication/BackupEngineUploadPlanning.h"

#include "renterd/livestate/RenterdLiveState.h"
#include "tests/engine/RunsTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace tess {
namespace {

constexpr std::int64_t kMovingPlanMiB = 1048576;

BackupEngineQueuedUpload movingPlanUpload(int index, std::int64_t size, std::int64_t parts = 0,
                                          std::int64_t completedParts = 0)
{
    return test::queuedUploadRecord("/src/file-" + std::to_string(index),
                                    "payload_" + std::to_string(1000000 + index), size, parts,
                                    completedParts);
}

TEST(QueueMovingPlan, PlansAsACopyWouldAndLeavesAQueueWithoutPackageAsItWas)
{
    RenterdLiveState room;
    room.minimumRequiredUploadShardCount = 10; // a 160 MiB window
    RenterdLiveState full = room;
    full.backupBucketBufferedPackedBytesUsed = 150 * kMovingPlanMiB; // no room left

    std::vector<BackupEngineQueuedUpload> manySmall;
    for (int i = 0; i < 300; ++i)
        manySmall.push_back(movingPlanUpload(i, kMovingPlanMiB));
    std::vector<BackupEngineQueuedUpload> fewSmall(manySmall.begin(), manySmall.begin() + 20);

    struct Case {
        const char* name;
        std::vector<BackupEngineQueuedUpload> queue;
        RenterdLiveState live;
        bool formsPackage;
    };
    const std::vector<Case> cases = {
        {"everything fits", fewSmall, room, true},
        {"more than the considered records", manySmall, room, true},
        {"a split file and records behind it",
         {movingPlanUpload(1, 250 * kMovingPlanMiB, 7, 2), movingPlanUpload(2, 3), movingPlanUpload(3, 0)}, room,
         true},
        {"no room", manySmall, full, false},
        {"only finished split files", {movingPlanUpload(1, 80 * kMovingPlanMiB, 2, 2)}, room, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto copied = planQueuedUploadBatch(c.queue, c.live);
        auto given = c.queue;
        const auto moved = planQueuedUploadBatch(std::move(given), c.live);
        EXPECT_EQ(moved, copied);
        EXPECT_EQ(!copied.activeQueue.empty() && !copied.activeTransfers.empty(), c.formsPackage);
        if (!c.formsPackage) {
            EXPECT_EQ(given, c.queue);
        }
        // The look ahead during the pause before a package names the transfers that package will
        // have, without copying the queue (of a whole queue that fits, its first 128 records').
        const auto ahead = plannedQueuedUploadBatchTransfers(c.queue, c.live);
        const auto named = std::min(ahead.size(), copied.activeTransfers.size());
        EXPECT_EQ(ahead, std::vector(copied.activeTransfers.begin(), copied.activeTransfers.begin() + named));
        EXPECT_EQ(ahead.size(), std::min<std::size_t>(copied.activeTransfers.size(), 128));
    }
}

} // namespace
} // namespace tess
