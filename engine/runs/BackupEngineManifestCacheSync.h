#pragma once

#include "engine/controller/BackupEngineSafetyFaults.h"
#include "engine/model/BackupEngineSnapshotManifest.h"

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include <qcoro/qcorotask.h>

namespace tess {

class BackupEngineManifestIndex;
class BackupEnginePendingSnapshot;
class BackupEngineRunsEnvironment;

// The local manifest cache kept in step with the backup bucket: what is published and not cached is
// downloaded, what the bucket no longer lists is removed, and the index is read again when either
// changed.
class BackupEngineManifestCacheSync {
public:
    // What the sync needs of the engine.
    struct Needs {
        // The bucket's listing and downloads.
        std::function<std::shared_ptr<BackupEngineRunsEnvironment>()> runsEnvironment;
        BackupEngineManifestIndex& manifestIndex;
        // Only the provisional manifest key of an unfinished publication is read.
        const BackupEnginePendingSnapshot& pendingSnapshot;
        std::function<std::filesystem::path()> manifestCacheDirectory;
        std::function<void(std::span<const std::uint8_t> encodedManifest, const std::string& manifestKey)>
            writeCachedManifest;
        std::function<void(const std::string& manifestKey)> removeCachedManifest;
        // Reads the index from the cache again; answers the read's own error when the cache could not
        // be read (its fault is then recorded), else none.
        std::function<std::exception_ptr()> reloadLocalManifestIndex;
        std::function<void(BackupEnginePersistedStateSafetyFaultKind)> clearPersistedStateSafetyFault;
        std::function<void(const std::string&)> log;
    };

    explicit BackupEngineManifestCacheSync(Needs needs) : needs_(std::move(needs)) {}
    ~BackupEngineManifestCacheSync() { stop(); }
    BackupEngineManifestCacheSync(const BackupEngineManifestCacheSync&) = delete;
    BackupEngineManifestCacheSync& operator=(const BackupEngineManifestCacheSync&) = delete;

    std::vector<std::string> cachedManifestFileURLs() const;
    // The published manifest keys, sorted, once the cache holds each of them. Ends with
    // CancellationError once stop() was called.
    QCoro::Task<std::vector<std::string>> loadLocalManifestIndex();
    // Ends every sync still waiting for the daemon (a listing, a download) at once, with CancellationError,
    // and makes every later one end so: called by the owner before it frees what the sync uses. A
    // listing or download left waiting would otherwise resume into a freed owner when its answer comes,
    // or when the daemon service ends its unanswered requests after the owner.
    void stop() { stop_.request_stop(); }
    // The index's summaries, read from the cache again first when it changed on disk.
    std::vector<BackupEngineSnapshotSummary> currentSnapshotSummaries();

private:
    Needs needs_;
    std::stop_source stop_;
};

} // namespace tess
