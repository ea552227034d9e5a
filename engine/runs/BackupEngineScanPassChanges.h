#pragma once

#include "engine/model/BackupEngineSnapshotManifest.h"
#include "engine/scan/BackupEngineSourceScan.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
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
    // Set by a feed after which files stay queued: when its last upload was verified. The pause before
    // the next package runs from then, so the package's saves and refreshes go by within it.
    std::optional<std::chrono::system_clock::time_point> pauseBeganAt;
};

// The distinct backup payload keys of the entries, sorted; parts in the Zira namespace are left out.
std::vector<std::string> scanPassPendingPayloadKeys(const std::vector<BackupEngineWorkingEntry>& entries);

} // namespace tess
