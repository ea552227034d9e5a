/*
 * Keeps deferred jobs in a map by kind and runs them from one wake loop, a coroutine that sleeps
 * until a planned date and then works through what is due. Scheduling or cancelling a kind
 * replaces that loop so the wait is planned again, except while a job executes; the loop then
 * reads the map afresh after its batch. The state sits in a shared core which the loop reaches
 * through a weak pointer, so the coordinator can be destroyed while the loop is suspended. A
 * generation number tells the current loop from one that was replaced.
 */
#include "core/TessellariumMaintenanceCoordinator.h"

#include "core/RawValueTable.h"
#include "core/runtime/Cancellation.h"
#include "core/runtime/Sleep.h"
#include "core/runtime/TaskHandle.h"
#include "platform/TimeSource.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <stdexcept>
#include <tuple>
#include <utility>

namespace tess {

namespace {

using Kind = TessellariumMaintenanceJobKind;
using TimePoint = std::chrono::system_clock::time_point;

struct KindInfo {
    Kind kind;
    std::string_view raw;
    int rank;
    std::chrono::seconds tolerance;
};

// Rank is independent of row order: deferredCompaction stands fifth but has rank 6, so in a shared
// batch it runs after warpRemoteDestruction with rank 5.
constexpr KindInfo kinds[] = {
    {Kind::warpLocalReconciliation, "warpLocalReconciliation", 0, std::chrono::seconds(30)},
    {Kind::backupRecoveryAndRetention, "backupRecoveryAndRetention", 1, std::chrono::seconds(30)},
    {Kind::pendingSnapshotDiscardCleanup, "pendingSnapshotDiscardCleanup", 2, std::chrono::seconds(30)},
    {Kind::pendingSnapshotDeletion, "pendingSnapshotDeletion", 3, std::chrono::seconds(30)},
    {Kind::deferredCompaction, "deferredCompaction", 6, std::chrono::seconds(900)},
    {Kind::commonDocumentsRetention, "commonDocumentsRetention", 4, std::chrono::seconds(30)},
    {Kind::warpRemoteDestruction, "warpRemoteDestruction", 5, std::chrono::seconds(900)},
    {Kind::worthwhileStoragePruning, "worthwhileStoragePruning", 7, std::chrono::seconds(900)},
    {Kind::warpMaterializedCache, "warpMaterializedCache", 8, std::chrono::seconds(900)},
};

// Raw value, rank and tolerance all come through this lookup, so a new enumerator without a row
// makes each of them throw.
const KindInfo& info(Kind kind)
{
    if (const auto* entry = rawValueTableEntry(kinds, kind))
        return *entry;
    throw std::invalid_argument("Unknown maintenance job kind.");
}

// Adds a delay in seconds to a date without wrapping round; a delay too large for the clock
// lands on the latest date it can hold.
TimePoint dueAfter(TimePoint now, double delaySeconds)
{
    // The negated test also catches a delay that is not a number, since every comparison with one
    // is false.
    if (!(delaySeconds > 0))
        return now;
    // The limit is tested before the cast because converting a floating value outside the integer
    // range is undefined. An infinite delay ends here as well.
    const double limit = std::chrono::duration<double>(TimePoint::max() - now).count();
    if (delaySeconds >= limit)
        return TimePoint::max();
    return now + std::chrono::duration_cast<TimePoint::duration>(std::chrono::duration<double>(delaySeconds));
}

TimePoint plusTolerance(TimePoint date, std::chrono::seconds tolerance)
{
    // A negative tolerance counts as zero. The test below subtracts from the maximum instead of
    // adding to the date, so it cannot overflow itself.
    const auto span = std::max(tolerance, std::chrono::seconds(0));
    if (date > TimePoint::max() - span)
        return TimePoint::max();
    return date + span;
}

} // namespace

std::string_view rawValue(Kind kind)
{
    return info(kind).raw;
}

std::optional<Kind> tessellariumMaintenanceJobKind(std::string_view raw)
{
    return rawValueTableKind(kinds, raw);
}

const std::vector<Kind>& allTessellariumMaintenanceJobKinds()
{
    static const std::vector<Kind> all = rawValueTableKinds(kinds);
    return all;
}

int runRank(Kind kind)
{
    return info(kind).rank;
}

std::chrono::seconds batchTolerance(Kind kind)
{
    return info(kind).tolerance;
}

// ---------------------------------------------------------------------------------------------------

struct TessellariumMaintenanceCoordinator::Core : std::enable_shared_from_this<Core> {
    struct PendingJob {
        Kind kind;
        TimePoint notBefore;
        // Identifies one call of schedule. A replaced job keeps its kind but gets a new number,
        // which is how a batch notices that its copy is stale.
        std::int64_t sequence;
        Operation operation;
    };

    std::map<Kind, PendingJob> pendingJobs;
    TaskHandle<void> wakeTask;
    // Raised whenever the current loop is superseded or dropped; a loop whose own number differs
    // must not touch wakeTask.
    std::int64_t wakeGeneration = 0;
    std::int64_t nextSequence = 0;
    // While true, schedule, cancel and resumeIfIdle do not replace the loop, since that would stop
    // the token the running job was given.
    bool isExecutingJob = false;

    static bool queueOrder(const PendingJob& a, const PendingJob& b)
    {
        return std::make_tuple(a.notBefore, runRank(a.kind), a.sequence) <
               std::make_tuple(b.notBefore, runRank(b.kind), b.sequence);
    }

    // Used within a batch, where every job is already due: rank comes before due time, unlike in
    // queueOrder. The sequence makes both orders total.
    static bool runOrder(const PendingJob& a, const PendingJob& b)
    {
        return std::make_tuple(runRank(a.kind), a.notBefore, a.sequence) <
               std::make_tuple(runRank(b.kind), b.notBefore, b.sequence);
    }

    std::vector<PendingJob> inQueueOrder() const
    {
        std::vector<PendingJob> jobs;
        for (const auto& [kind, job] : pendingJobs)
            jobs.push_back(job);
        std::sort(jobs.begin(), jobs.end(), queueOrder);
        return jobs;
    }

    std::vector<TessellariumMaintenanceJobSnapshot> snapshots() const
    {
        std::vector<TessellariumMaintenanceJobSnapshot> list;
        for (const auto& job : inQueueOrder())
            list.push_back({job.kind, job.notBefore});
        return list;
    }

    // Replaces the loop. The generation is raised and the handle moved out before the cancel, so
    // an old loop that unwinds during cancel() finds another generation in finishRun and leaves
    // the new plan alone. With nothing pending it only stops the old loop.
    void wake()
    {
        const std::int64_t generation = ++wakeGeneration;
        // The old loop, when asleep, unwinds right here and finds itself superseded.
        TaskHandle<void> previous = std::move(wakeTask);
        previous.cancel();
        if (pendingJobs.empty())
            return;
        wakeTask = TaskHandle<void>::start([weak = weak_from_this(), generation](std::stop_token token) {
            return runDueJobs(weak, generation, std::move(token));
        });
    }

    // Called by a loop that is about to end. If jobs are still pending and none executes, it
    // starts a fresh loop, so a stopped token does not leave them without a wake-up.
    void finishRun(std::int64_t generation)
    {
        if (generation != wakeGeneration)
            return;
        // The handle of the task running this; dropping it only requests a stop it no longer heeds.
        wakeTask = TaskHandle<void>();
        if (!pendingJobs.empty() && !isExecutingJob)
            wake();
    }

    // Static and given a weak pointer, so the coroutine does not keep the core alive. Each turn
    // plans a date, sleeps if it lies ahead, collects the due jobs and runs them one by one. The
    // core is locked again after each suspension.
    static QCoro::Task<void> runDueJobs(std::weak_ptr<Core> weak, std::int64_t generation,
                                        std::stop_token token)
    {
        for (;;) {
            {
                auto core = weak.lock();
                if (!core)
                    co_return;
                if (token.stop_requested() || core->pendingJobs.empty()) {
                    core->finishRun(generation);
                    co_return;
                }
                auto target = nextRunDate(core->snapshots());
                if (!target)
                    target = core->inQueueOrder().front().notBefore;
                const TimePoint now = tess::now();
                if (*target > now) {
                    const auto interval = std::chrono::duration_cast<std::chrono::nanoseconds>(*target - now);
                    core.reset(); // never held across a suspension: the coordinator may go meanwhile
                    bool cancelled = false;
                    try {
                        co_await sleepFor(interval, token);
                    } catch (const CancellationError&) {
                        cancelled = true;
                    }
                    if (cancelled) {
                        if (auto again = weak.lock())
                            again->finishRun(generation);
                        co_return;
                    }
                }
            }
            auto core = weak.lock();
            if (!core)
                co_return;
            if (token.stop_requested()) {
                core->finishRun(generation);
                co_return;
            }
            // The clock is read again after the sleep, and every job due by then is taken, not
            // just those the plan counted on. The jobs are copied because the map can change while
            // one of them runs.
            const TimePoint reading = tess::now();
            std::vector<PendingJob> due;
            for (const auto& [kind, job] : core->pendingJobs) {
                if (job.notBefore <= reading)
                    due.push_back(job);
            }
            std::sort(due.begin(), due.end(), runOrder);
            core.reset();

            for (auto& job : due) {
                // Skips the rest of the batch after a stop; skipped jobs were not erased here, so
                // those still in the map remain pending.
                if (token.stop_requested())
                    continue;
                {
                    auto owner = weak.lock();
                    if (!owner)
                        co_return;
                    // An earlier job of the batch may have cancelled or replaced this kind while
                    // it ran. A different sequence means the pending entry is a newer one with its
                    // own due time.
                    auto found = owner->pendingJobs.find(job.kind);
                    if (found == owner->pendingJobs.end() || found->second.sequence != job.sequence)
                        continue;
                    // Erased before it runs, so that the job can schedule its own kind again: a
                    // still pending entry, already due, would win over the new request and drop
                    // it.
                    owner->pendingJobs.erase(found);
                    owner->isExecutingJob = true;
                }
                try {
                    co_await job.operation(token);
                } catch (...) {
                    // A job handles its own errors; one that escapes must not end maintenance for
                    // every other kind.
                }
                auto owner = weak.lock();
                if (!owner)
                    co_return;
                owner->isExecutingJob = false;
                // A loop superseded by cancelAll while its job ran may be the only one left: jobs
                // scheduled during the job did not wake anybody, so they are planned from here.
                if (generation != owner->wakeGeneration && !owner->wakeTask.isValid() &&
                    !owner->pendingJobs.empty()) {
                    owner->wake();
                    co_return;
                }
            }
            if (token.stop_requested()) {
                if (auto owner = weak.lock())
                    owner->finishRun(generation);
                co_return;
            }
        }
    }
};

TessellariumMaintenanceCoordinator& TessellariumMaintenanceCoordinator::shared()
{
    static TessellariumMaintenanceCoordinator instance;
    return instance;
}

TessellariumMaintenanceCoordinator::TessellariumMaintenanceCoordinator() : core_(std::make_shared<Core>()) {}

// Does the same as cancelAll. A job that is suspended now still holds its own operation and finds
// the core gone when it resumes.
TessellariumMaintenanceCoordinator::~TessellariumMaintenanceCoordinator()
{
    core_->pendingJobs.clear();
    ++core_->wakeGeneration;
    TaskHandle<void> running = std::move(core_->wakeTask);
    running.cancel();
}

void TessellariumMaintenanceCoordinator::schedule(Kind kind, double delaySeconds, Operation operation)
{
    Core& core = *core_;
    const TimePoint due = dueAfter(tess::now(), delaySeconds);
    // The earlier or equal due time wins. With a job pending for 10:00, a request for 10:05 is
    // dropped and one for 09:55 replaces it. Even a dropped request starts a loop if none exists.
    if (auto found = core.pendingJobs.find(kind);
        found != core.pendingJobs.end() && found->second.notBefore <= due) {
        if (!core.wakeTask.isValid() && !core.isExecutingJob)
            core.wake();
        return;
    }
    const std::int64_t sequence = ++core.nextSequence;
    core.pendingJobs.insert_or_assign(kind, Core::PendingJob{kind, due, sequence, std::move(operation)});
    if (!core.isExecutingJob)
        core.wake();
}

void TessellariumMaintenanceCoordinator::cancel(Kind kind)
{
    if (core_->pendingJobs.erase(kind) != 0 && !core_->isExecutingJob)
        core_->wake();
}

// Replaces the loop so that the remaining wait is computed anew from the current clock.
void TessellariumMaintenanceCoordinator::resumeIfIdle()
{
    if (!core_->pendingJobs.empty() && !core_->isExecutingJob)
        core_->wake();
}

// The map is emptied before the stop so that an unwinding loop finds nothing to plan.
// isExecutingJob is left alone, because a job still running clears it when it completes.
void TessellariumMaintenanceCoordinator::cancelAll()
{
    core_->pendingJobs.clear();
    ++core_->wakeGeneration;
    TaskHandle<void> running = std::move(core_->wakeTask);
    running.cancel();
}

std::vector<TessellariumMaintenanceJobSnapshot>
TessellariumMaintenanceCoordinator::pendingJobSnapshots() const
{
    return core_->snapshots();
}

// Delays the earliest job as far as its tolerance allows in order to batch it with later ones.
// Example: a 900 s kind due at 0 s, a 30 s kind at 300 s and a 900 s kind at 600 s. The window
// ends at 900 s, the second job pulls the deadline to 330 s, and the run date is 300 s; the third
// job waits for a later run.
std::optional<TimePoint> TessellariumMaintenanceCoordinator::nextRunDate(
    const std::vector<TessellariumMaintenanceJobSnapshot>& snapshots)
{
    if (snapshots.empty())
        return std::nullopt;
    TimePoint earliest = TimePoint::max();
    for (const auto& snapshot : snapshots)
        earliest = std::min(earliest, snapshot.notBefore);
    // When several jobs share the earliest date, the narrowest tolerance among them sets the
    // window.
    std::optional<std::chrono::seconds> windowTolerance;
    for (const auto& snapshot : snapshots) {
        if (snapshot.notBefore == earliest)
            windowTolerance = std::min(windowTolerance.value_or(batchTolerance(snapshot.kind)),
                                       batchTolerance(snapshot.kind));
    }
    const TimePoint windowEnd = plusTolerance(earliest, windowTolerance.value_or(std::chrono::seconds(30)));
    TimePoint deadline = windowEnd;
    // A job inside the window may be less patient than the first one, so its own limit can shorten
    // the wait.
    for (const auto& snapshot : snapshots) {
        if (snapshot.notBefore <= windowEnd)
            deadline = std::min(deadline, plusTolerance(snapshot.notBefore, batchTolerance(snapshot.kind)));
    }
    // The run falls on the last due time within the deadline, not on the deadline itself, so a
    // lone job runs exactly when due.
    TimePoint runDate = earliest;
    for (const auto& snapshot : snapshots) {
        if (snapshot.notBefore <= deadline)
            runDate = std::max(runDate, snapshot.notBefore);
    }
    return runDate;
}

// Can be false while a job executes: cancelAll drops the handle but lets the job complete.
bool TessellariumMaintenanceCoordinator::hasWakeTask() const
{
    return core_->wakeTask.isValid();
}

bool TessellariumMaintenanceCoordinator::isExecutingJob() const
{
    return core_->isExecutingJob;
}

} // namespace tess
