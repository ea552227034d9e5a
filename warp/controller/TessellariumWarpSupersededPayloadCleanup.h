#pragma once

#include "core/runtime/Published.h"
#include "engine/model/TessellariumRecoveryRecords.h"
#include "warp/model/TessellariumWarpManifest.h"
#include "warp/model/TessellariumWarpRuntimeState.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include <qcoro/qcorotask.h>

namespace tess {

// The payloads an edited Zira file's new generation replaced, deleted from the Zira bucket once nothing
// names them any more: no retained backup, unfinished compaction, authenticated recovery bundle or Zira
// manifest that destructive cleanup must respect (the cleanup-safety manifest set, which the deferred
// remote cleanup uses too). A payload still named, or one whose cleanup waits for a recovery copy to
// confirm, is remembered in the Zira folder and tried again by a later pass, so a superseded
// generation never stays on the network for good. Main thread only.
class TessellariumWarpSupersededPayloadCleanup {
public:
    struct Needs {
        Published<TessellariumWarpRuntimeState>& runtimeState;
        std::function<std::filesystem::path()> warpRoot;
        // This computer's Zira device namespace; throws when it cannot be settled.
        std::function<std::string(const std::string& operationTitle)> deviceNamespace;
        // The Warps still shown, from the local mirror (its unreadable files reported).
        std::function<std::vector<TessellariumWarpManifest>()> visibleManifests;
        std::function<QCoro::Task<TessellariumWarpManifest>(std::string manifestKey)> loadWarpManifest;
        std::function<QCoro::Task<std::vector<std::string>>(std::string prefix, std::stop_token)>
            listWarpObjectKeys;
        // The Zira payload keys the retained Backup manifests name; throws while they cannot be read.
        std::function<QCoro::Task<std::set<std::string>>()> backupReferencedWarpPayloadKeys;
        std::function<std::set<std::string>()> compactionProtectedWarpObjectKeys;
        std::function<QCoro::Task<TessellariumRecoveryProtectedObjectKeys>(std::stop_token)>
            recoveryProtectedObjectKeys;
        std::function<QCoro::Task<void>(std::string key, std::string bucket, std::stop_token)> deleteObject;
        std::function<void(const std::string& kind, const std::string& message)> log;
    };

    explicit TessellariumWarpSupersededPayloadCleanup(Needs needs);

    // Every manifest of this device's Zira namespace that is stored and not destroyed, with every Zira
    // still shown, one per key, ascending by key. Throws when any of them cannot be read.
    QCoro::Task<std::vector<TessellariumWarpManifest>> loadWarpManifestsForCleanupSafety();

    // Deletes the obsolete keys nothing names; keys kept are remembered for a later pass. Throws
    // "Zira cache cleanup" when a deletion failed (after trying the others), and any error of the
    // reference sets before anything was deleted (the keys are remembered then too).
    QCoro::Task<void> removeSupersededWarpPayloads(std::vector<std::string> obsoleteKeys,
                                                   std::string fileName);

    // The remembered keys tried again; a failure is logged and they stay remembered. Never throws.
    QCoro::Task<void> retryRememberedSupersededPayloads();

    // The keys remembered for a later pass, in the order they were superseded.
    std::vector<std::string> rememberedSupersededPayloadKeys() const;

private:
    void remember(const std::vector<std::string>& keys);
    void forget(const std::set<std::string>& keys);
    void writeRemembered(const std::vector<std::string>& keys) const;
    std::filesystem::path rememberedFile() const;

    Needs needs_;
    // A cleanup outlives its owner when the program quits while it waits on the daemon: it looks at this
    // after each wait and ends before it touches anything of what went.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

} // namespace tess
