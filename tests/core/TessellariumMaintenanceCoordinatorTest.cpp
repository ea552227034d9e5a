/*
 * Drives a coordinator that holds at most one pending job per kind, sleeps until the next planned
 * time and then runs the due jobs by rank. Time comes from a virtual clock that moves only when a
 * test advances it, and draining the event loop gives the coordinator its turn to plan or run.
 * Jobs log their label and the elapsed time in a shared list, so one comparison covers which jobs
 * ran, in what order and when. Two plain tests check the table of kinds and the planning function
 * without a coordinator.
 */
#include "core/TessellariumMaintenanceCoordinator.h"

#include "core/runtime/Cancellation.h"
#include "core/runtime/Sleep.h"
#include "platform/TimeSource.h"
#include "tests/support/RunSync.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <qcoro/qcorotask.h>

namespace maintenance_coordinator_test {

using namespace std::chrono_literals;
using tess::TessellariumMaintenanceCoordinator;
using tess::TessellariumMaintenanceJobSnapshot;
using tess::VirtualClock;
using Kind = tess::TessellariumMaintenanceJobKind;
using TimePoint = std::chrono::system_clock::time_point;

namespace {

struct JobRun {
    std::string label;
    std::chrono::seconds at;
    bool operator==(const JobRun&) const = default;
};

// Lets GoogleTest print a failed comparison as "retention@5s".
std::ostream& operator<<(std::ostream& out, const JobRun& run)
{
    return out << run.label << "@" << run.at.count() << "s";
}

class MaintenanceCoordinator : public ::testing::Test {
protected:
    // Members are built in the order of declaration, so the virtual clock is installed before the
    // start time is read and the coordinator is created. In teardown the coordinator likewise goes
    // before the clock.
    VirtualClock::Install clock{VirtualClock::Mode::manual};
    TimePoint start = tess::now();
    // Optional so that a test can destroy the coordinator in the middle of its run.
    std::optional<TessellariumMaintenanceCoordinator> coordinator{std::in_place};
    std::vector<JobRun> runs;

    std::chrono::seconds elapsed() const
    {
        return std::chrono::duration_cast<std::chrono::seconds>(tess::now() - start);
    }

    // A job that records when it ran, then does `then`.
    TessellariumMaintenanceCoordinator::Operation job(std::string label, std::function<void()> then = {})
    {
        // The captures live in the closure and not in the coroutine's frame, so the closure must
        // outlive the task it returns. elapsed() is read when the job runs, not when it is
        // scheduled.
        return [this, label, then](std::stop_token) -> QCoro::Task<void> {
            runs.push_back({label, elapsed()});
            if (then)
                then();
            // Makes the lambda a coroutine; without it there would be no task to return.
            co_return;
        };
    }

    void schedule(Kind kind, double delay, std::string label)
    {
        coordinator->schedule(kind, delay, job(std::move(label)));
    }

    // Lets the loop plan, then moves time forward waking whatever falls due.
    void runFor(std::chrono::seconds span)
    {
        // The loop must have planned its sleep before time moves, otherwise there would be no wake
        // to fall due.
        tess::test::drainEventLoop();
        const auto target = tess::now() + span;
        while (tess::now() < target) {
            // Going second by second gives a job its proper time in the log, including jobs
            // scheduled by other jobs on the way. One jump over the whole span would stamp them
            // all with its end.
            clock->advance(1s);
            tess::test::drainEventLoop();
        }
    }
};

} // namespace

TEST(MaintenanceJobKind, RawValuesRanksAndTolerances)
{
    struct Row {
        Kind kind;
        const char* raw;
        int rank;
        std::chrono::seconds tolerance;
    };
    // The rows follow the order of declaration, which is not the order of rank: deferredCompaction
    // stands fifth but has rank 6. The loop collects the kinds so that this order is checked as
    // well.
    const std::vector<Row> rows{
        {Kind::warpLocalReconciliation, "warpLocalReconciliation", 0, 30s},
        {Kind::backupRecoveryAndRetention, "backupRecoveryAndRetention", 1, 30s},
        {Kind::pendingSnapshotDiscardCleanup, "pendingSnapshotDiscardCleanup", 2, 30s},
        {Kind::pendingSnapshotDeletion, "pendingSnapshotDeletion", 3, 30s},
        {Kind::deferredCompaction, "deferredCompaction", 6, 900s},
        {Kind::commonDocumentsRetention, "commonDocumentsRetention", 4, 30s},
        {Kind::warpRemoteDestruction, "warpRemoteDestruction", 5, 900s},
        {Kind::worthwhileStoragePruning, "worthwhileStoragePruning", 7, 900s},
        {Kind::warpMaterializedCache, "warpMaterializedCache", 8, 900s},
    };
    std::vector<Kind> declared;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.raw);
        declared.push_back(row.kind);
        EXPECT_EQ(tess::rawValue(row.kind), row.raw);
        EXPECT_EQ(tess::tessellariumMaintenanceJobKind(row.raw), row.kind);
        EXPECT_EQ(tess::runRank(row.kind), row.rank);
        EXPECT_EQ(tess::batchTolerance(row.kind), row.tolerance);
    }
    EXPECT_EQ(tess::allTessellariumMaintenanceJobKinds(), declared);
    // Raw values are case-sensitive, so a capital first letter is already unknown.
    EXPECT_FALSE(tess::tessellariumMaintenanceJobKind("DeferredCompaction").has_value());
    EXPECT_FALSE(tess::tessellariumMaintenanceJobKind("").has_value());
}

TEST(MaintenanceJobKind, NextRunDateBatchesJobsWithinEachKindsTolerance)
{
    const TimePoint t = VirtualClock::defaultStart();
    struct Case {
        const char* name;
        std::vector<TessellariumMaintenanceJobSnapshot> snapshots;
        std::optional<TimePoint> expected;
    };
    // The window opens at the earliest due time and closes after that job's tolerance, the
    // smallest one if several share the time. The run is put at the last job inside it, and each
    // job taken in can only bring the closing time forward. In the last case it first closes at t
    // + 900 s; the retention job at t + 5 s cuts that to t + 35 s, so the job at t + 300 s stays
    // out.
    const std::vector<Case> cases{
        {"nothing pending", {}, std::nullopt},
        {"one job", {{Kind::pendingSnapshotDeletion, t}}, t},
        {"short tolerance bounds the window",
         {{Kind::backupRecoveryAndRetention, t},
          {Kind::deferredCompaction, t + 20s},
          {Kind::worthwhileStoragePruning, t + 40s}},
         t + 20s},
        {"a long tolerance waits for a later short one",
         {{Kind::warpMaterializedCache, t}, {Kind::commonDocumentsRetention, t + 600s}},
         t + 600s},
        {"a short tolerance does not wait for a later long one",
         {{Kind::commonDocumentsRetention, t}, {Kind::warpMaterializedCache, t + 600s}},
         t},
        {"the smallest tolerance among the earliest decides the window",
         {{Kind::warpRemoteDestruction, t},
          {Kind::warpLocalReconciliation, t},
          {Kind::deferredCompaction, t + 31s}},
         t},
        {"a later job's own tolerance caps the deadline",
         {{Kind::deferredCompaction, t},
          {Kind::commonDocumentsRetention, t + 5s},
          {Kind::warpRemoteDestruction, t + 300s}},
         t + 5s},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(TessellariumMaintenanceCoordinator::nextRunDate(c.snapshots), c.expected);
    }
}

TEST_F(MaintenanceCoordinator, ADelayOfZeroOrLessIsDueAtOnce)
{
    // NaN compares false with every number, so a test for "zero or less" alone would miss it.
    for (double delay : {0.0, -5.0, std::nan("")}) {
        runs.clear();
        schedule(Kind::pendingSnapshotDeletion, delay, "deletion");
        tess::test::drainEventLoop();
        EXPECT_EQ(runs, (std::vector<JobRun>{{"deletion", elapsed()}})) << delay;
        // With nothing left pending the coordinator keeps no loop waiting.
        EXPECT_FALSE(coordinator->hasWakeTask());
    }
}

TEST_F(MaintenanceCoordinator, APendingJobOnlyMovesEarlier)
{
    schedule(Kind::backupRecoveryAndRetention, 300, "first");
    // A request for a kind already pending is dropped unless it is strictly earlier, and its job
    // is dropped with it.
    schedule(Kind::backupRecoveryAndRetention, 900, "later request is absorbed");
    schedule(Kind::backupRecoveryAndRetention, 300, "equal request is absorbed");
    EXPECT_EQ(coordinator->pendingJobSnapshots(), (std::vector<TessellariumMaintenanceJobSnapshot>{
                                                      {Kind::backupRecoveryAndRetention, start + 300s}}));
    schedule(Kind::backupRecoveryAndRetention, 30, "earlier request replaces");
    // Runs past 300 s and 900 s as well, to show that neither the replaced job nor the absorbed
    // ones run later.
    runFor(1000s);
    EXPECT_EQ(runs, (std::vector<JobRun>{{"earlier request replaces", 30s}}));
    EXPECT_TRUE(coordinator->pendingJobSnapshots().empty());
}

TEST_F(MaintenanceCoordinator, JobsDueTogetherRunInRankOrderAcrossDifferentDueTimes)
{
    // The compaction may wait 900 s, so it joins the retention job at 5 s, whose 30 s tolerance
    // closes the window at 35 s and leaves the pruning for later. Within a pass rank decides:
    // retention (4) runs before compaction (6), although it fell due later.
    schedule(Kind::deferredCompaction, 0, "compaction");
    schedule(Kind::commonDocumentsRetention, 5, "retention");
    schedule(Kind::warpMaterializedCache, 600, "cache");
    schedule(Kind::worthwhileStoragePruning, 40, "pruning");
    // The compaction heads the list as the job due first, although the retention job has the lower
    // rank.
    EXPECT_EQ(coordinator->pendingJobSnapshots().front().kind, Kind::deferredCompaction);
    runFor(1000s);
    // Pruning (900 s tolerance) waits for the cache job due 560 s after it.
    EXPECT_EQ(runs, (std::vector<JobRun>{
                        {"retention", 5s}, {"compaction", 5s}, {"pruning", 600s}, {"cache", 600s}}));
}

TEST_F(MaintenanceCoordinator, AJobCancelledOrReplacedByAnEarlierJobOfThePassIsSkipped)
{
    // The reconciliation has rank 0 and runs first, so its changes hit jobs that are already due
    // in the same pass. The pass must therefore check that a job is still the pending one before
    // running it. The new retention job waits for its own time, while the destruction still runs
    // in this pass.
    coordinator->schedule(Kind::warpLocalReconciliation, 0, job("reconciliation", [this] {
                              coordinator->cancel(Kind::pendingSnapshotDeletion);
                              coordinator->cancel(Kind::commonDocumentsRetention);
                              schedule(Kind::commonDocumentsRetention, 10, "retention again");
                          }));
    schedule(Kind::pendingSnapshotDeletion, 0, "deletion");
    schedule(Kind::commonDocumentsRetention, 0, "retention");
    schedule(Kind::warpRemoteDestruction, 0, "destruction");
    runFor(60s);
    EXPECT_EQ(runs,
              (std::vector<JobRun>{{"reconciliation", 0s}, {"destruction", 0s}, {"retention again", 10s}}));
}

TEST_F(MaintenanceCoordinator, AJobThatSchedulesItsOwnKindFindsItsSlotFree)
{
    int passes = 0;
    // Captures itself by reference so that each run can schedule the next; the variable has to
    // live until runFor returns.
    std::function<void()> again = [&] {
        if (++passes < 3)
            coordinator->schedule(Kind::warpMaterializedCache, 30, job("cache", again));
    };
    // The slot must be emptied before the job runs. If it still held the entry due at 0 s, the new
    // request for 30 s would be absorbed as a later one and the chain would end after one run.
    coordinator->schedule(Kind::warpMaterializedCache, 0, job("cache", again));
    runFor(100s);
    EXPECT_EQ(runs, (std::vector<JobRun>{{"cache", 0s}, {"cache", 30s}, {"cache", 60s}}));
    EXPECT_TRUE(coordinator->pendingJobSnapshots().empty());
    EXPECT_FALSE(coordinator->hasWakeTask());
}

TEST_F(MaintenanceCoordinator, CancelOfAKindNotPendingChangesNothing)
{
    coordinator->cancel(Kind::deferredCompaction);
    EXPECT_FALSE(coordinator->hasWakeTask());
    schedule(Kind::deferredCompaction, 100, "compaction");
    tess::test::drainEventLoop();
    EXPECT_EQ(clock->pendingWakes(), 1u);
    coordinator->cancel(Kind::warpRemoteDestruction);
    // No drain comes before this check, so it sees the state straight after the cancel.
    EXPECT_EQ(clock->pendingWakes(), 1u) << "the sleeping loop was not woken";
    // This was the only pending job, so after the drain the loop ends and its sleep goes with it.
    coordinator->cancel(Kind::deferredCompaction);
    tess::test::drainEventLoop();
    EXPECT_FALSE(coordinator->hasWakeTask());
    EXPECT_EQ(clock->pendingWakes(), 0u);
    runFor(200s);
    EXPECT_TRUE(runs.empty());
}

TEST_F(MaintenanceCoordinator, CancelAllDuringTheSleepRunsNothing)
{
    schedule(Kind::deferredCompaction, 100, "compaction");
    schedule(Kind::worthwhileStoragePruning, 100, "pruning");
    tess::test::drainEventLoop();
    coordinator->cancelAll();
    // Checked without a drain: cancelAll ends the loop and its sleep at once.
    EXPECT_FALSE(coordinator->hasWakeTask());
    EXPECT_EQ(clock->pendingWakes(), 0u);
    runFor(200s);
    EXPECT_TRUE(runs.empty());
}

TEST_F(MaintenanceCoordinator, CancelAllDuringAJobLetsItFinishAndRunsNothingAfter)
{
    bool sawStop = false;
    coordinator->schedule(Kind::warpLocalReconciliation, 0, [&](std::stop_token token) -> QCoro::Task<void> {
        runs.push_back({"reconciliation", elapsed()});
        try {
            // The stop token is what ends this sleep early, by throwing CancellationError. The
            // clock does not move meanwhile, so the closing entry at 0 s shows that the stop ended
            // it and not the passing of 10 s.
            co_await tess::sleepFor(10s, token);
        } catch (const tess::CancellationError&) {
            sawStop = true;
        }
        runs.push_back({"reconciliation ends", elapsed()});
    });
    schedule(Kind::pendingSnapshotDeletion, 0, "deletion");
    // Brings the job to its sleep, so that cancelAll meets one that has started and not finished.
    tess::test::drainEventLoop();
    ASSERT_TRUE(coordinator->isExecutingJob());
    coordinator->cancelAll();
    // The job needs another turn of the event loop to catch the exception and finish.
    tess::test::drainEventLoop();
    EXPECT_TRUE(sawStop);
    EXPECT_FALSE(coordinator->isExecutingJob());
    runFor(60s);
    EXPECT_EQ(runs, (std::vector<JobRun>{{"reconciliation", 0s}, {"reconciliation ends", 0s}}));
}

TEST_F(MaintenanceCoordinator, AJobScheduledAfterCancelAllDuringAJobStillRuns)
{
    coordinator->schedule(Kind::warpLocalReconciliation, 0, [&](std::stop_token) -> QCoro::Task<void> {
        // Called from inside the job, this stops the very loop that is running it. The request
        // that follows must therefore still be picked up although the old loop is ending.
        coordinator->cancelAll();
        schedule(Kind::warpRemoteDestruction, 10, "destruction");
        co_return;
    });
    runFor(60s);
    EXPECT_EQ(runs, (std::vector<JobRun>{{"destruction", 10s}}));
}

TEST_F(MaintenanceCoordinator, AJobThatThrowsDoesNotStopTheOthers)
{
    coordinator->schedule(Kind::warpLocalReconciliation, 0, [](std::stop_token) -> QCoro::Task<void> {
        throw std::runtime_error("The journal could not be read.");
        // Never reached, but it makes the lambda a coroutine, so the exception is kept in the task
        // and appears when that is awaited, not while the job is being called.
        co_return;
    });
    schedule(Kind::pendingSnapshotDeletion, 0, "deletion");
    runFor(5s);
    EXPECT_EQ(runs, (std::vector<JobRun>{{"deletion", 0s}}));
}

TEST_F(MaintenanceCoordinator, ResumeIfIdlePlansAgainWithoutRunningEarly)
{
    schedule(Kind::pendingSnapshotDiscardCleanup, 300, "discard cleanup");
    tess::test::drainEventLoop();
    // The pending job keeps its due time and only the loop is replaced. If the old sleep stayed,
    // two wakes would be counted below.
    coordinator->resumeIfIdle();
    tess::test::drainEventLoop();
    EXPECT_EQ(clock->pendingWakes(), 1u) << "the superseded loop's sleep is gone";
    runFor(400s);
    EXPECT_EQ(runs, (std::vector<JobRun>{{"discard cleanup", 300s}}));
}

TEST_F(MaintenanceCoordinator, ACoordinatorThatGoesEndsItsLoop)
{
    schedule(Kind::deferredCompaction, 100, "compaction");
    tess::test::drainEventLoop();
    coordinator.reset();
    // Destroying the coordinator must remove its sleep at once, with no drain in between. Moving
    // the clock afterwards shows that nothing wakes for an object that is gone.
    EXPECT_EQ(clock->pendingWakes(), 0u);
    runFor(200s);
    EXPECT_TRUE(runs.empty());
}

} // namespace maintenance_coordinator_test
