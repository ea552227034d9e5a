#pragma once

#include "engine/runs/BackupEngineScanPassFeed.h"
#include "engine/startup/BackupEngineSnapshotEntryIndex.h"

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <unordered_map>
#include <vector>

#include <qcoro/qcorotask.h>

namespace tess {

using BackupEngineEntriesByPath = std::unordered_map<std::string, BackupEngineSnapshotEntry>;

// The newest committed manifest of exactly these (sorted) roots. A manifest created more than 300 s
// after the scan started (a clock that ran ahead) ranks below every other.
std::optional<std::string> latestCommittedManifestKey(const BackupEngineManifestsByKey& manifestsByKey,
                                                      const std::set<std::string>& remoteManifestKeys,
                                                      const std::vector<std::string>& currentSourceRoots,
                                                      std::chrono::system_clock::time_point scanStartedAt);

// The entries a scan may reuse: the committed entries are those of the cached manifests whose keys
// are given, newest manifest first (equal times: greater key first), a newer manifest's entry winning
// over an older one's and, within one manifest, the last entry for a path winning; they are completed
// (never replaced) by the pending snapshot's entries and then by Zira's. A file entry without a
// checksum or without a payload key is not offered for reuse.
// The index holds shares of the three lists and points into them.
BackupEngineReuseEntries reuseEntriesByPath(std::shared_ptr<const BackupEngineManifestsByKey> manifests,
                                            const std::set<std::string>& committedKeys,
                                            std::shared_ptr<const std::vector<BackupEngineSnapshotEntry>> pendingEntries,
                                            std::shared_ptr<const BackupEngineEntriesByPath> warpEntries);
// Lists the stored payloads, gathers what Zira and the published manifests reference, loads the
// committed entries, prepares the source contexts and picks the latest committed manifest and the
// baseline. Each failure names its stage.
QCoro::Task<void> prepareScanPassChangeBaseline(const BackupEngineScanPassEngineNeeds& engine,
                                                BackupEngineScanPassFeedEnvironment& environment,
                                                BackupEngineScanPassFeedState& pass,
                                                std::stop_token token = {});

// Begins reading the source trees off the main thread (the first half of the scan), with the pass's
// progress stream, before the baseline lists the stored payloads. What cannot be prepared now is left
// to the scan, which then reads the trees itself and fails at its own stage.
void beginScanPassTreeRead(const BackupEngineScanPassEngineNeeds& engine,
                           BackupEngineScanPassFeedState& pass);
// Stops an early read no scan will use and waits for its end; its outcome is dropped.
QCoro::Task<void> abandonScanPassTreeRead(BackupEngineScanPassFeedState& pass);

// Scans the sources off the main thread with live progress, logs the scan's warnings and turns its
// queue into the upload queue. On failure the stream, its reader and the contexts are finished
// before the stage's error leaves.
QCoro::Task<void> scanScanPassSources(const BackupEngineScanPassEngineNeeds& engine,
                                      BackupEngineScanPassFeedEnvironment& environment,
                                      BackupEngineScanPassFeedState& pass, std::stop_token token = {});

// Ends the progress stream and waits for its reader; then cleans up the source contexts once.
QCoro::Task<void> releaseScanPassSources(BackupEngineScanPassFeedState& pass);

} // namespace tess
