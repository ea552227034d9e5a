#pragma once

#include "core/runtime/Published.h"
#include "engine/controller/BackupEngineLiveState.h"
#include "engine/controller/BackupEngineSafetyFaults.h"
#include "engine/journals/BackupEnginePendingSnapshotState.h"
#include "engine/journals/BackupEngineRunJournalState.h"
#include "engine/model/BackupEngineSnapshotManifest.h"
#include "engine/publication/BackupEnginePayloadReferenceInventory.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>

namespace tess {

class BackupEnginePendingSnapshot;
class BackupEngineRunScheduling;

// The small shared steps of publication (finalize progress, the stop rule, the end of a publication's
// presentation, the remembered failure), the payload reference inventory, and the removal of the
// pending and other journals with their absence confirmed.
class BackupEnginePublicationHelpers {
public:
    using Date = std::chrono::system_clock::time_point;
    using LiveStateChange = std::function<void(BackupEngineLiveState&)>;

    // What these steps need of the engine.
    struct Needs {
        const Published<BackupEngineLiveState>& liveState;
        std::function<void(const LiveStateChange&)> changeLiveState;
        std::function<void(BackupEngineLiveState)> publishLiveState;
        // The run flags: suspended for tests, the unresolved failure, a recovered queue continuation.
        BackupEngineRunScheduling& runScheduling;
        BackupEnginePendingSnapshot& pendingSnapshot;
        const BackupEngineSafetyFaults& safetyFaults;
        std::function<bool()> isOwnerFreezeActive;
        std::function<bool()> hasAnyBackupSource;
        std::function<Date(Date after)> nextAutomaticBackupDate;
        // The presentations a publication's end resets or refreshes.
        std::function<void()> noteRenterdNetworkWaitProgress;
        std::function<void()> resetFinalizePresentation;
        std::function<void()> resetCurrentUploadPresentation;
        std::function<void()> refreshLastErrorPresentation;
        std::function<void()> refreshPendingSnapshotPresentation;
        std::function<void()> startPendingSnapshotFinalizeWatcher;
        // Tells the runs' environment that no pending snapshot is left to publish.
        std::function<void()> clearPendingSnapshotPublicationStatus;
        std::function<void(BackupEnginePersistedStateSafetyFaultKind kind, const std::string& text)>
            recordPersistedStateSafetyFault;
        std::function<void(BackupEngineRunJournalPhase phase, const std::string& reason,
                           const std::optional<std::string>& manifestKey)>
            recordRunJournalPhase;
        // Throw stageFailed when there is no Application Support folder.
        std::function<std::filesystem::path()> engineDirectory;
        std::function<std::filesystem::path()> manifestCacheDirectory;
        std::function<BackupEngineSnapshotManifest(const std::string& manifestKey)> loadCachedManifest;
    };

    explicit BackupEnginePublicationHelpers(Needs needs);
    BackupEnginePublicationHelpers(const BackupEnginePublicationHelpers&) = delete;
    BackupEnginePublicationHelpers& operator=(const BackupEnginePublicationHelpers&) = delete;

    // The finalize progress never goes back here; a fraction outside 0...1 is clamped, NaN counts as 0.
    void advanceFinalizeProgress(const std::string& text, BackupEngineFinalizePresentationStage stage,
                                 double fraction);
    // Throws CancellationError when the token is stopped, scheduling is suspended for tests or the owner
    // freeze is active.
    void throwIfBackgroundWorkMustStop(const std::stop_token& token = {}) const;
    void endSnapshotPublicationPresentation(bool runEnds);
    void resolveUnresolvedBackupFailure();
    // Every payload object the cached Backup manifests and the visible Zira manifests reference, with its
    // stored size. Without a Zira mirror reader the inventory is refused ("not available").
    BackupEnginePayloadReferenceSizes livePayloadReferenceSizes();
    // Installs the reader of the visible Zira manifests once Zira's mirror can be read.
    void setWarpManifestMirrorReader(std::function<BackupEngineWarpManifestMirror()> reader)
    {
        readWarpManifestMirror_ = std::move(reader);
    }
    // None until one is installed.
    const std::function<BackupEngineWarpManifestMirror()>& warpManifestMirrorReader() const
    {
        return readWarpManifestMirror_;
    }

    // The pending journal and persisted-file removal with confirmed absence.
    void clearPendingSnapshotState(bool skipsPresentationRefresh);
    bool removePersistedStateFile(const std::filesystem::path& url,
                                  BackupEnginePersistedStateSafetyFaultKind kind, const std::string& label);
    void resumeInterruptedBackupQueue(const BackupEnginePendingSnapshotState& state);

private:
    Needs needs_;
    std::function<BackupEngineWarpManifestMirror()> readWarpManifestMirror_;
};

} // namespace tess
