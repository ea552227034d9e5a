/*
 * Checks when warp maintenance becomes due, on a virtual clock that no test here moves, so delays
 * can be compared almost exactly. The two schedule calls put jobs into a real coordinator, and
 * `dueIn` reads their due times back from it. The cache delay is returned directly as seconds and
 * schedules nothing the tests look at. Both calculations read their records through callbacks over
 * `pending` and `cached`, so a test changes the journal by assigning those members before the
 * call.
 */
#include "warp/controller/TessellariumWarpMaintenanceScheduling.h"

#include "platform/TimeSource.h"
#include "tests/support/RunSync.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace tess {
namespace {

using JobKind = TessellariumMaintenanceJobKind;
using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

// `scheduling` comes last because it is built from the coordinator and its callbacks read the
// members above it.
struct WarpMaintenanceScheduling : ::testing::Test {
    VirtualClock::Install clock{VirtualClock::Mode::manual};
    TessellariumMaintenanceCoordinator coordinator;
    // Read through a callback, so a change takes effect at the next call without rebuilding
    // `scheduling`.
    bool suspended = false;
    // None: the journal cannot be read.
    std::optional<std::vector<TessellariumWarpPendingRemoteDestructionRecord>> pending =
        std::vector<TessellariumWarpPendingRemoteDestructionRecord>{};
    std::optional<std::vector<TessellariumWarpSharedCachedItemRecord>> cached =
        std::vector<TessellariumWarpSharedCachedItemRecord>{};
    TessellariumWarpMaintenanceScheduling scheduling{TessellariumWarpMaintenanceScheduling::Needs{
        coordinator, [this] { return suspended; },
        [this] {
            if (!pending)
                throw std::runtime_error("The journal is damaged.");
            return *pending;
        },
        [this] {
            if (!cached)
                throw std::runtime_error("The journal is damaged.");
            return *cached;
        },
        [](std::stop_token) -> QCoro::Task<void> { co_return; },
        [](std::stop_token) -> QCoro::Task<void> { co_return; }}};

    // Seconds until the pending job of the kind is due; none without one.
    std::optional<double> dueIn(JobKind kind) const
    {
        // Takes the first job of the kind. A due time already past would come out negative.
        for (const auto& job : coordinator.pendingJobSnapshots())
            if (job.kind == kind)
                return std::chrono::duration<double>(job.notBefore - now()).count();
        return std::nullopt;
    }

    static TessellariumWarpPendingRemoteDestructionRecord completedAgo(std::chrono::milliseconds ago)
    {
        TessellariumWarpPendingRemoteDestructionRecord record;
        record.mutationCompletedAt = now() - ago;
        return record;
    }

    // A record with a write-back path does not count as clean; its age then no longer decides the
    // delay.
    static TessellariumWarpSharedCachedItemRecord cachedAgo(std::chrono::seconds ago,
                                                            bool pendingWriteback = false)
    {
        TessellariumWarpSharedCachedItemRecord record;
        record.warpID = "w";
        record.relativePath = "/Docs/a";
        record.cachedAt = now() - ago;
        if (pendingWriteback)
            record.pendingWritebackFilePath = "/pending/a";
        return record;
    }
};

TEST_F(WarpMaintenanceScheduling, RemoteCleanupIsDueTwoAndAHalfHoursAfterTheEarliestMutation)
{
    struct Case {
        const char* what;
        std::optional<std::vector<TessellariumWarpPendingRemoteDestructionRecord>> records;
        double defaultDelay;
        std::optional<double> dueIn;
    };
    // The due time is 9000 s after the earliest mutation: one hour ago leaves 9000 - 3600 = 5400,
    // two hours ago leaves 1800. Three hours ago is past due, so the caller's default delay is
    // used, 900 or 1. With 0.2 s left the job is not yet due, so the default of 900 is ignored and
    // the rest is raised to 1.
    const std::vector<Case> cases = {
        {"one hour ago", std::vector{completedAgo(hours(1))}, 1, 5400},
        {"the earliest of two counts", std::vector{completedAgo(minutes(30)), completedAgo(hours(2))}, 1,
         1800},
        {"already due, at launch", std::vector{completedAgo(hours(3))}, 900, 900},
        {"already due, after a restore", std::vector{completedAgo(hours(3))}, 1, 1},
        {"0.2 s is raised to 1 s", std::vector{completedAgo(seconds(9000) - std::chrono::milliseconds(200))},
         900, 1},
        {"an unreadable journal comes back in 6 h", std::nullopt, 1, 21600},
        {"an empty journal withdraws the job", std::vector<TessellariumWarpPendingRemoteDestructionRecord>{},
         1, std::nullopt},
    };
    for (const auto& c : cases) {
        coordinator.cancel(JobKind::warpRemoteDestruction);
        // A job already due later is replaced by an earlier one only; begin each case without one.
        pending = c.records;
        scheduling.scheduleRemoteDestructionMaintenance(now(), c.defaultDelay);
        const auto due = dueIn(JobKind::warpRemoteDestruction);
        ASSERT_EQ(due.has_value(), c.dueIn.has_value()) << c.what;
        if (due)
            EXPECT_NEAR(*due, *c.dueIn, 0.001) << c.what;
    }

    // A test hook's suspension withdraws the pending job and schedules none.
    pending = std::vector{completedAgo(hours(1))};
    scheduling.scheduleRemoteDestructionMaintenance(now(), 1);
    // Makes sure that a job exists, so that its absence after the suspension shows a withdrawal.
    ASSERT_TRUE(dueIn(JobKind::warpRemoteDestruction));
    suspended = true;
    scheduling.scheduleRemoteDestructionMaintenance(now(), 1);
    EXPECT_FALSE(dueIn(JobKind::warpRemoteDestruction));
    scheduling.scheduleLocalReconciliation(0);
    EXPECT_FALSE(dueIn(JobKind::warpLocalReconciliation));
    suspended = false;
    // The same call that scheduled nothing while suspended now yields a job due at once.
    scheduling.scheduleLocalReconciliation(0);
    EXPECT_EQ(dueIn(JobKind::warpLocalReconciliation), 0);
}

TEST_F(WarpMaintenanceScheduling, TheCachePassWaitsForTheOldestCleanItemOrComesSoonForPendingEdits)
{
    // `atLaunch` is the delay with the first argument false, `afterRun` with it true. They differ
    // where work is already waiting: 15 minutes at launch, 6 hours after a run, so a record that a
    // pass leaves behind does not bring the next pass back at once.
    struct Case {
        const char* what;
        std::optional<std::vector<TessellariumWarpSharedCachedItemRecord>> records;
        double atLaunch;
        double afterRun;
    };
    // A clean item is due 48 h after it was cached, and a wait still ahead is kept between 900 s
    // and 86400 s. Cached 43 h ago leaves 5 h, or 18000 s, used as it is; 47 h 50 min ago leaves
    // 600 s, raised to 900; 18 h ago leaves 30 h, or 108000 s, cut to 86400. With items of 2 h and
    // 49 h the older one decides, and it is past due.
    const std::vector<Case> cases = {
        {"no records", std::vector<TessellariumWarpSharedCachedItemRecord>{}, 86400, 86400},
        {"an unreadable journal counts as none", std::nullopt, 86400, 86400},
        {"a record waiting for write-back", std::vector{cachedAgo(hours(1)), cachedAgo(hours(1), true)}, 900,
         21600},
        {"oldest clean 47 h 50 min ago: 600 s raised", std::vector{cachedAgo(hours(47) + minutes(50))}, 900,
         900},
        {"oldest clean 1 h ago: 47 h capped", std::vector{cachedAgo(hours(1))}, 86400, 86400},
        {"oldest clean 49 h ago: already due", std::vector{cachedAgo(hours(2)), cachedAgo(hours(49))}, 900,
         21600},
        {"due in 30 h: capped", std::vector{cachedAgo(hours(18))}, 86400, 86400},
        {"due in 5 h", std::vector{cachedAgo(hours(43))}, 18000, 18000},
    };
    for (const auto& c : cases) {
        cached = c.records;
        EXPECT_NEAR(scheduling.materializedCacheMaintenanceDelay(false, now()), c.atLaunch, 0.001) << c.what;
        EXPECT_NEAR(scheduling.materializedCacheMaintenanceDelay(true, now()), c.afterRun, 0.001) << c.what;
    }
    auto waiting = cachedAgo(hours(1));
    // Without the checkpoint this record would give 86400, like the clean one cached an hour ago.
    // The checkpoint alone brings the pass forward to 900.
    waiting.recoveryCheckpointPendingSince = now();
    cached = std::vector{waiting};
    EXPECT_EQ(scheduling.materializedCacheMaintenanceDelay(false, now()), 900)
        << "a recovery checkpoint waits";
}

} // namespace
} // namespace tess
