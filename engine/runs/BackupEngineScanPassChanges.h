#pragma once

#include "engine/model/BackupEngineSnapshotManifest.h"
#include "engine/scan/BackupEngineSourceScan.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tess {

class BackupEnginePayloadPreparationsAhead;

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
    // The whole payloads of the package expected after the one being fed, as its plan named them
    // before this feed; and the keys that the feed's queueing of them beside its upload added, which
    // the next package's feed takes back with its own (see payloadKeysQueuedAhead).
    BackupEnginePayloadKeyList nextPackagePayloadKeys;
    BackupEnginePayloadKeyList payloadKeysQueuedBeside;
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
std::vector<BackupEnginePayloadKeyText>
scanPassPendingPayloadKeys(const std::vector<BackupEngineWorkingEntry>& entries);
// Whether that list would name any key, found without making it.
bool scanPassNamesAPayloadKey(const std::vector<BackupEngineWorkingEntry>& entries);
// Whether `held` is exactly that list (it is sorted and distinct, each key an entry names is in it, and
// each of its keys is named), found without making it: for a large tree a second list of a key a file
// beside the held one.
bool scanPassEntriesNameExactlyTheKeys(const std::vector<BackupEngineWorkingEntry>& entries,
                                       const std::vector<BackupEnginePayloadKeyText>& held);

} // namespace tess
