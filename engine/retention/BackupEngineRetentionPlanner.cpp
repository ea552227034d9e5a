/*
 * Decides which snapshots a policy keeps, from their summaries, a given time and, for mirror,
 * their manifests; it deletes nothing and holds no state. Summaries are sorted newest first and
 * cut into age buckets, and the picks of the hourly, weekly and long-term windows are united with
 * the newest snapshots and, outside the light and year presets, with the recent ones. That
 * date-based set feeds the reasons and the list of restore points to show. The set that decides
 * deletion starts from it and only adds keys: the oldest pick of each bucket and, under mirror,
 * the deleted-files pairs.
 */
#include "engine/retention/BackupEngineRetentionPlanner.h"

#include "engine/cache/BackupEngineManifestCache.h"

#include <algorithm>

namespace tess {

namespace {

using Summaries = std::vector<BackupEngineSnapshotSummary>;
using Preset = BackupEngineRetentionPolicyPreset;

// Bucket picks take the first match in this order, so equal dates are settled by the higher
// manifest key. Without that, the pick would depend on the order in which the caller listed the
// summaries.
Summaries newestFirst(const Summaries& summaries)
{
    auto sorted = summaries;
    std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) {
        if (a.createdAt != b.createdAt)
            return a.createdAt > b.createdAt;
        return a.manifestKey > b.manifestKey;
    });
    return sorted;
}

// Seconds from the snapshot back to now; negative for a snapshot made after now.
double ageSeconds(RetentionDate now, RetentionDate createdAt)
{
    return std::chrono::duration<double>(now - createdAt).count();
}

// One pick per bucket of the window [offset, offset + length) back from now, cut into `count` buckets.
std::set<std::string> windowPicks(const Summaries& sorted, RetentionDate now, double offset, double length,
                                  std::int64_t count, bool alsoOldest = false)
{
    // `sorted` must be newest first: the forward search below then meets a bucket's newest
    // snapshot first, and the reverse search its oldest.
    std::set<std::string> picks;
    // A window without length or without picks keeps nothing, and leaving here also keeps the
    // division below from seeing a zero count.
    if (!(length >= 1) || count < 1)
        return picks;
    const double step = length / static_cast<double>(count);
    for (std::int64_t i = 0; i < count; ++i) {
        // Both ends come from the same formula, so the far end of one bucket equals the near end
        // of the next and no age falls between them or into both. Three picks over 72 hours give
        // steps of 86400 seconds: a snapshot 24 hours old belongs to the second bucket, not the
        // first. One dated after now has a negative age and lands in no bucket.
        const double nearEnd = offset + step * static_cast<double>(i);
        const double farEnd = offset + step * static_cast<double>(i + 1);
        const auto inBucket = [&](const BackupEngineSnapshotSummary& summary) {
            const double age = ageSeconds(now, summary.createdAt);
            return age >= nearEnd && age < farEnd;
        };
        if (const auto newest = std::find_if(sorted.begin(), sorted.end(), inBucket); newest != sorted.end())
            picks.insert(newest->manifestKey);
        // In a bucket with a single snapshot both searches find the same one, and the set holds it
        // once.
        if (alsoOldest)
            if (const auto oldest = std::find_if(sorted.rbegin(), sorted.rend(), inBucket); oldest != sorted.rend())
                picks.insert(oldest->manifestKey);
    }
    return picks;
}

// The picks stay apart by window because the reasons need to know which window chose a key; the
// keep sets simply unite them.
struct Windows {
    std::set<std::string> hourly, weekly, longTerm;
};

// The comparison covers the whole policy, so the argument must already be normalized; a preset
// with one number changed no longer counts as consecutive.
bool isConsecutivePreset(const BackupEngineRetentionPolicy& normalized)
{
    return normalized == presetPolicy(Preset::light) || normalized == presetPolicy(Preset::year);
}

// The light and year presets lay their windows one after another; every other policy starts all three
// at now.
Windows windowsOf(const Summaries& sorted, RetentionDate now, const BackupEngineRetentionPolicy& p, bool consecutive,
                  bool alsoOldest = false)
{
    const double hourly = static_cast<double>(p.hourlyLookbackHours) * 3600;
    const double weekly = static_cast<double>(p.weeklyLookbackDays) * 86400;
    const double monthly = static_cast<double>(p.monthlyLookbackDays) * 86400;
    Windows w;
    w.hourly = windowPicks(sorted, now, 0, hourly, p.hourlyKeepCount, alsoOldest);
    if (consecutive) {
        w.weekly = windowPicks(sorted, now, hourly, weekly, p.weeklyKeepCount, alsoOldest);
        // In a consecutive preset the monthly lookback is the reach of all three windows together,
        // not the length of the last one. Light covers days 0 to 3, then 3 to 24, and the
        // remaining 84 - 24 = 60 days give two buckets of 30 days.
        const double rest = monthly - (hourly + weekly);
        if (rest > 0)
            w.longTerm = windowPicks(sorted, now, hourly + weekly, rest, p.monthlyKeepCount, alsoOldest);
    } else {
        // These windows overlap, so one snapshot can be the pick of several of them and the united
        // set may be smaller than the sum of the counts.
        w.weekly = windowPicks(sorted, now, 0, weekly, p.weeklyKeepCount, alsoOldest);
        w.longTerm = windowPicks(sorted, now, 0, monthly, p.monthlyKeepCount, alsoOldest);
    }
    return w;
}

void unite(std::set<std::string>& into, const std::set<std::string>& from)
{
    into.insert(from.begin(), from.end());
}

// Compares metadata, not content: one differing value is enough, so a change that touches only the
// status change time, such as new permissions, counts too.
bool differ(const BackupEngineFilesystemPayloadIdentity& a, const BackupEngineFilesystemPayloadIdentity& b)
{
    return a.kind != b.kind || a.size != b.size || a.modificationTimeNanoseconds != b.modificationTimeNanoseconds ||
           a.statusChangeTimeNanoseconds != b.statusChangeTimeNanoseconds ||
           a.birthTimeNanoseconds != b.birthTimeNanoseconds;
}

} // namespace

// With fewer summaries than `count` all of them are kept; a count of zero or less keeps none.
std::set<std::string> newestManifestKeys(const Summaries& summaries, std::int64_t count)
{
    std::set<std::string> keys;
    if (count <= 0)
        return keys;
    const auto sorted = newestFirst(summaries);
    for (std::size_t i = 0; i < sorted.size() && static_cast<std::int64_t>(i) < count; ++i)
        keys.insert(sorted[i].manifestKey);
    return keys;
}

std::set<std::string> recentManifestKeys(const Summaries& summaries, RetentionDate now, double seconds)
{
    std::set<std::string> keys;
    if (!(seconds > 0))
        return keys;
    // The limit itself is outside: with 3600 seconds, a snapshot exactly one hour old is not
    // recent. A snapshot dated after now has a negative age and therefore counts as recent.
    for (const auto& summary : summaries)
        if (ageSeconds(now, summary.createdAt) < seconds)
            keys.insert(summary.manifestKey);
    return keys;
}

std::set<std::string> presetRetentionKeepSet(const Summaries& summaries, RetentionDate now,
                                             const BackupEngineRetentionPolicy& policy)
{
    // The newest snapshots are added apart from the windows, so they stay even when they are older
    // than every window or dated after now.
    auto keep = newestManifestKeys(summaries, policy.minimumNewestSnapshotsToKeep);
    const auto w = windowsOf(newestFirst(summaries), now, policy, true);
    unite(keep, w.hourly);
    unite(keep, w.weekly);
    unite(keep, w.longTerm);
    return keep;
}

std::set<std::string> retentionKeepSet(const BackupEngineRetentionPolicy& policy, const Summaries& summaries,
                                       RetentionDate now)
{
    const auto normalized = policy.normalized();
    // A consecutive preset is applied in its normalized form, any other policy with its numbers as
    // given. retentionKeptSnapshotKeys makes the same choice, so its extra picks come from the
    // same buckets as this set.
    if (isConsecutivePreset(normalized))
        return presetRetentionKeepSet(summaries, now, normalized);
    auto keep = newestManifestKeys(summaries, policy.minimumNewestSnapshotsToKeep);
    unite(keep, recentManifestKeys(summaries, now, static_cast<double>(policy.recentSnapshotGracePeriodHours) * 3600));
    const auto w = windowsOf(newestFirst(summaries), now, policy, false);
    unite(keep, w.hourly);
    unite(keep, w.weekly);
    unite(keep, w.longTerm);
    return keep;
}

std::map<std::string, BackupEngineRetentionReason>
retentionReasonsByManifestKey(const Summaries& summaries, RetentionDate now, const BackupEngineRetentionPolicy& policy)
{
    using R = BackupEngineRetentionReason;
    const auto normalized = policy.normalized();
    const auto kept = retentionKeepSet(normalized, summaries, now);
    std::map<std::string, R> reasons;
    // The first reason a key gets stays.
    const auto assign = [&](const std::set<std::string>& keys, R reason) {
        assignRetentionReasonToUnassignedKeys(std::vector<std::string>(keys.begin(), keys.end()), reason, kept, reasons);
    };
    // The order of these calls is the priority of the reasons. A snapshot that is both the newest
    // overall and the pick of the first daily bucket reads as latest, and one picked by the daily
    // and weekly windows reads as daily.
    assign(newestManifestKeys(summaries, normalized.minimumNewestSnapshotsToKeep), R::latest);
    const bool consecutive = isConsecutivePreset(normalized);
    if (!consecutive)
        assign(recentManifestKeys(summaries, now, static_cast<double>(normalized.recentSnapshotGracePeriodHours) * 3600),
               R::recent);
    const auto w = windowsOf(newestFirst(summaries), now, normalized, consecutive);
    assign(w.hourly, R::daily);
    assign(w.weekly, R::weekly);
    assign(w.longTerm, R::longTerm);
    // A fallback for keys that are kept but got no reason from the rules above.
    assign(kept, R::recent);
    return reasons;
}

Summaries annotateSnapshotSummaries(const Summaries& summaries, const BackupEngineRetentionPolicy& policy,
                                    RetentionDate now, const std::set<std::string>& queuedManifestKeys)
{
    // Mirror has no windows, so its date-based reasons cover only the newest snapshot; the older
    // ones it shows are recognised by their deleted-file information below.
    const bool mirror = policy.normalized() == presetPolicy(Preset::mirror);
    const auto reasons = retentionReasonsByManifestKey(summaries, now, policy);
    Summaries shown;
    for (const auto& summary : summaries) {
        // A deletion that waits for a confirmed checkpoint has not happened: the backup is still stored
        // and restorable, so it stays listed, marked as waiting, until the deletion is done.
        if (queuedManifestKeys.contains(summary.manifestKey)) {
            shown.push_back(summary);
            // When no rule keeps the queued snapshot any longer, it retains whatever reason its
            // summary came with.
            if (const auto found = reasons.find(summary.manifestKey); found != reasons.end())
                shown.back().retentionReason = found->second;
            shown.back().isDeletionPending = true;
            continue;
        }
        std::optional<BackupEngineRetentionReason> reason;
        // Under mirror the deleted-file information goes first, so even the latest snapshot is
        // shown as deletedFiles when it carries it.
        if (mirror && summary.deletedFileRecoveryInfo)
            reason = BackupEngineRetentionReason::deletedFiles;
        else if (const auto found = reasons.find(summary.manifestKey); found != reasons.end())
            reason = found->second;
        // No reason means no restore point in the list, although the snapshot may still be stored,
        // for example as the oldest of its bucket.
        if (!reason)
            continue;
        shown.push_back(summary);
        shown.back().retentionReason = *reason;
        shown.back().isDeletionPending = false;
    }
    return shown;
}

std::set<std::string> deletedFileRetentionKeepSet(std::vector<BackupEngineRetentionPathSnapshot> snapshots,
                                                  RetentionDate now)
{
    std::set<std::string> keep;
    // The rule compares neighbours in time, so a single snapshot proves nothing.
    if (snapshots.size() < 2)
        return keep;
    std::stable_sort(snapshots.begin(), snapshots.end(), [](const auto& a, const auto& b) {
        if (a.createdAt != b.createdAt)
            return a.createdAt < b.createdAt;
        return a.manifestKey < b.manifestKey;
    });
    // 2,592,000 seconds are 30 days of 86,400 seconds.
    const auto cutoff = now - std::chrono::seconds(2'592'000);
    for (std::size_t i = 0; i + 1 < snapshots.size(); ++i) {
        const auto& older = snapshots[i];
        const auto& newer = snapshots[i + 1];
        // The newer snapshot dates the change, since it is the first to show it. A pair made 40
        // and 10 days ago is still examined; one made 50 and 31 days ago is not. Later pairs may
        // still qualify, so the loop goes on.
        if (newer.createdAt < cutoff)
            continue;
        // A path of any kind that is gone from the newer snapshot is enough; paths that only the
        // newer one has do not matter, because nothing was lost.
        bool keeps = std::any_of(older.entryPaths.begin(), older.entryPaths.end(),
                                 [&](const std::string& path) { return !newer.entryPaths.contains(path); });
        // Runs only if no path vanished, stops at the first difference, and compares just the
        // paths that are files in both snapshots.
        for (auto it = older.fileIdentityByPath.begin(); !keeps && it != older.fileIdentityByPath.end(); ++it) {
            const auto other = newer.fileIdentityByPath.find(it->first);
            keeps = other != newer.fileIdentityByPath.end() && differ(it->second, other->second);
        }
        if (keeps) {
            // The older snapshot still has the earlier state and the newer one marks when it
            // ended. If only one stayed, the next pass would compare other neighbours and could
            // miss the change.
            keep.insert(older.manifestKey);
            keep.insert(newer.manifestKey);
        }
    }
    return keep;
}

BackupEngineRetentionPathSnapshot retentionPathSnapshot(const BackupEngineSnapshotSummary& summary,
                                                        const BackupEngineSnapshotManifest& manifest)
{
    BackupEngineRetentionPathSnapshot view;
    view.manifestKey = summary.manifestKey;
    view.createdAt = summary.createdAt;
    // A manifest never lists a path twice; should one do so anyway, the later entry wins and nothing stops.
    for (const auto& entry : manifest.entries) {
        // Every entry counts for vanished paths, but only files get an identity, so a directory
        // whose times changed does not keep a pair.
        view.entryPaths.insert(entry.path);
        if (entry.kind == BackupEngineSnapshotEntryKind::file)
            view.fileIdentityByPath[entry.path] = {entry.kind, entry.size, entry.modificationTimeNanoseconds,
                                                   entry.statusChangeTimeNanoseconds, entry.birthTimeNanoseconds};
    }
    return view;
}

std::set<std::string> retentionKeptSnapshotKeys(const Summaries& summaries, RetentionDate now,
                                                const BackupEngineRetentionPolicy& policy,
                                                const BackupEngineCachedManifestReader& sharedCachedManifest)
{
    auto keep = retentionKeepSet(policy, summaries, now);
    // The newest snapshot of a bucket is what a restore point shows, but a pass that keeps only it loses
    // every older point once passes repeat: each day the next newest crosses into the bucket and
    // displaces the one before, so nothing ever ages into the later buckets. Keeping the oldest of each
    // bucket as well lets snapshots move through every window, and the preset keeps what it promises.
    const auto normalized = policy.normalized();
    const bool consecutive = isConsecutivePreset(normalized);
    // Under light, snapshots 25, 30 and 47 hours old share the second daily bucket: the 25-hour
    // one is kept as its newest, the 47-hour one as its oldest, and the 30-hour one gets no pick
    // from it.
    const auto edges = windowsOf(newestFirst(summaries), now, consecutive ? normalized : policy, consecutive, true);
    unite(keep, edges.hourly);
    unite(keep, edges.weekly);
    unite(keep, edges.longTerm);
    // Leaving here spares every other policy the loading of manifests.
    if (normalized != presetPolicy(Preset::mirror))
        return keep;
    std::vector<BackupEngineRetentionPathSnapshot> views;
    views.reserve(summaries.size());
    // Every snapshot is loaded, not just the recent ones, because the pairs are formed from
    // neighbours in the complete sequence.
    for (const auto& summary : summaries)
        views.push_back(retentionPathSnapshot(summary, *sharedCachedManifest(summary.manifestKey)));
    unite(keep, deletedFileRetentionKeepSet(std::move(views), now));
    return keep;
}

} // namespace tess
