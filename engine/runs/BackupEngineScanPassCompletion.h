#pragma once

#include "engine/controller/BackupEngineLiveState.h"
#include "engine/journals/BackupEngineRunJournalState.h"
#include "engine/model/BackupEngineSnapshotManifest.h"
#include "engine/runs/BackupEngineRunResults.h"
#include "engine/runs/BackupEngineRunsEnvironment.h"
#include "engine/scan/BackupEngineSourceScan.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <qcoro/qcorotask.h>

namespace tess {

class BackupEngineManifestIndex;
class BackupEngineMultipartBuilds;
class BackupEnginePayloadPreparationsAhead;
class BackupEnginePendingSnapshot;
class BackupEngineRunScheduling;
class BackupEngineScanPassPackageFeed;
template <class T> class Published;

// What the change stages of a scan pass (baseline, source scan, upload gate, package planning) hand to
// the feeding of its packages and to its completion. The feed changes `workingEntries` in place as
// payloads reach the daemon.
struct BackupEngineScanPassChanges {
    // The pass's source roots, sorted.
    std::vector<std::string> currentRoots;
    std::vector<BackupEngineWorkingEntry> workingEntries;
    // The latest published manifest of the backup bucket and its key, when one is cached.
    std::optional<std::string> latestManifestKey;
    // Shared with the manifest index, not a copy of its entries.
    std::shared_ptr<const BackupEngineSnapshotManifest> latestManifest;
    // The first dropped small change, when this pass's upload gate opened by its 24-hour rule.
    std::optional<std::chrono::system_clock::time_point> firstChangeAt;
    // Whether the entries match the latest manifest, when the planning already compared these same
    // entries with it and no package was fed since (feeding records uploads in the entries).
    std::optional<bool> matchesLatest;
    // The pass's files prepared ahead of the package being fed; none outside a feed.
    BackupEnginePayloadPreparationsAhead* preparationsAhead = nullptr;
    // Keys of the package being fed that were queued for the discard cleanup during the pause before
    // it; the feed takes them back with its own.
    BackupEnginePayloadKeyList payloadKeysQueuedAhead;
    // Set by a feed after which files stay queued: when its last upload was verified. The pause before
    // the next package runs from then, so the package's saves and refreshes go by within it.
    std::optional<std::chrono::system_clock::time_point> pauseBeganAt;
    // What the package feed carries from one package of the pass to the next, so that a package costs
    // what it changed: the pending snapshot's revision its last save left (none when the next save
    // compares every entry), and where the entries a package may fill in are found.
    struct PackageFeedMemory {
        std::optional<std::uint64_t> savedRevision;
        // Made at the pass's first package, for the entry count it had then.
        bool indexed = false;
        std::size_t indexedEntryCount = 0;
        bool entriesSortedByPath = false;
        // Entries filled in by another path's upload (hard links whose primary is another entry), by
        // that path, sorted.
        std::vector<std::pair<std::string, std::size_t>> followersByPrimaryPath;
    };
    PackageFeedMemory packageFeed;
};

// The distinct backup payload keys of the entries, sorted; parts in the Zira namespace are left out.
std::vector<std::string> scanPassPendingPayloadKeys(const std::vector<BackupEngineWorkingEntry>& entries);

// The end of a scan pass once package selection ends: no changes, a staged pending snapshot or a
// publication.
class BackupEngineScanPassCompletion {
public:
    using Date = std::chrono::system_clock::time_point;

    // What the completion needs of the engine.
    struct Needs {
        const Published<BackupEngineLiveState>& liveState;
        std::function<void(const std::function<void(BackupEngineLiveState&)>&)> updateLiveState;
        std::function<void(const std::string&)> log;
        // The live-state refreshes and the publication status shown.
        std::function<std::shared_ptr<BackupEngineRunsEnvironment>()> runsEnvironment;
        // The dropped small change the pass settles.
        BackupEngineRunScheduling& runScheduling;
        const BackupEnginePendingSnapshot& pendingSnapshot;
        // The pass's last save.
        BackupEngineScanPassPackageFeed& packageFeed;
        const BackupEngineManifestIndex& manifestIndex;
        std::function<BackupEngineSnapshotManifest(const std::string& manifestKey)> loadCachedManifest;
        const BackupEngineMultipartBuilds& multipartBuilds;
        std::function<void(bool skipsPresentationRefresh)> clearPendingSnapshotState;
        std::function<bool(const std::set<std::string>& keys, double delaySeconds)>
            schedulePendingSnapshotDiscardCleanup;
        std::function<void(const std::vector<std::string>& sourceRoots, Date time)> recordConfirmedProtection;
        std::function<void(bool clearsFailure)> clearRunJournalState;
        std::function<void(BackupEngineRunJournalPhase phase, const std::string& reason)>
            recordRunJournalPhase;
        std::function<QCoro::Task<std::optional<BackupEnginePublicationReadiness>>()>
            evaluatePendingSnapshotPublication;
        std::function<QCoro::Task<bool>()> isPendingSnapshotReadyForAutomaticFinalize;
        std::function<QCoro::Task<BackupEngineSnapshotSummary>(BackupEngineSnapshotPublicationReason)>
            publishPendingSnapshot;
    };

    explicit BackupEngineScanPassCompletion(Needs needs) : needs_(std::move(needs)) {}
    BackupEngineScanPassCompletion(const BackupEngineScanPassCompletion&) = delete;
    BackupEngineScanPassCompletion& operator=(const BackupEngineScanPassCompletion&) = delete;

    QCoro::Task<BackupEngineScanPassResult> complete(BackupEngineScanPassFrame& frame,
                                                     BackupEngineScanPassChanges& changes);

private:
    Needs needs_;
};

} // namespace tess
