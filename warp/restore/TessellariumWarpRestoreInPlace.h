#pragma once

#include "core/TessellariumOperationGate.h"
#include "core/runtime/Published.h"
#include "renterd/records/RenterdUploadSettingsRecords.h"
#include "warp/model/TessellariumWarpJournalRecords.h"
#include "warp/model/TessellariumWarpManifest.h"
#include "warp/model/TessellariumWarpRuntimeState.h"

#include <chrono>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include <qcoro/qcorotask.h>

namespace tess {

class TessellariumWarpLocalMutations;

// A marker folder made the real folder again at its original place: every item of the Zira is
// downloaded into a staging folder beside it, proved against the manifest, journaled, swapped in for
// the marker folder in one atomic exchange and committed; the marker folder is kept aside until the
// commit, and the remote objects only go to the deferred clean-up. Until the swap the marker folder is
// never touched. Main thread only.
class TessellariumWarpRestoreInPlace {
public:
    struct Needs {
        Published<TessellariumWarpRuntimeState>& runtimeState;
        TessellariumOperationGate& operationGate;
        TessellariumWarpLocalMutations& localMutations;
        std::function<std::filesystem::path()> warpRoot;
        std::function<std::filesystem::path()> domainFolder;
        // Throw their refusal for the operation title.
        std::function<void(const std::string&)> requireReconciledWarpState;
        std::function<void(const std::string&)> requirePersistedStateSafe;
        // The mirrored Warps that are neither restored nor deleted (unreadable files are reported).
        std::function<std::vector<TessellariumWarpManifest>()> visibleManifests;
        std::function<RenterdUploadRedundancySettings()> redundancySettings;
        // The bytes of one stored object (the Backup bucket's for a reused payload).
        std::function<QCoro::Task<std::string>(std::string key, bool backupBucket, std::stop_token)> download;
        std::function<bool()> internetBlocksAutomaticTransfers;
        std::function<void(const std::exception_ptr&, TessellariumWarpForegroundFailureKind)>
            recordForegroundFailure;
        std::function<void(TessellariumWarpForegroundFailureKind)> resolveForegroundFailure;
        std::function<std::optional<std::string>()> latestForegroundFailureDescription;
        std::function<void()> refreshKnownWarpedFolders;
        std::function<void(const std::vector<std::string>&)> signalFileProviderEnumerators;
        std::function<void(double delaySeconds)> scheduleLocalReconciliation;
        std::function<void(std::chrono::system_clock::time_point, double defaultDelaySeconds)>
            scheduleRemoteDestructionMaintenance;
        std::function<void(const std::string& kind, const std::string& message)> log;
    };

    explicit TessellariumWarpRestoreInPlace(Needs needs);

    // The caller holds the gate as `warpRestore` and the network approval.
    QCoro::Task<TessellariumWarpRestoreReport> restoreWarpAtOriginalLocation(std::filesystem::path folder,
                                                                             std::stop_token token = {});

    // The folder's marker manifest when it may be restored; throws stageFailed "Zira restore".
    static TessellariumWarpManifest readRestorableMarkerManifest(const std::filesystem::path& folder);
    // The marker manifest of a Warp this installation shows, unchanged since; throws.
    TessellariumWarpManifest requireOwnedMarkerManifest(const std::filesystem::path& folder) const;
    // Throws (stage: the title) while an edit of the Zira waits for upload or a local or cached copy of one
    // of its files differs from what is stored.
    void ensureLocalWarpEditsAreDurable(const TessellariumWarpManifest& manifest,
                                        const std::string& title) const;

    static std::filesystem::path restoreStagingURL(const std::filesystem::path& folder,
                                                   const std::string& warpID);
    static std::filesystem::path markerDeleteCandidateURL(const std::filesystem::path& folder,
                                                          const std::string& warpID);

private:
    void log(const std::string& kind, const std::string& message) const;
    void setState(const std::function<void(TessellariumWarpRuntimeState&)>& change);
    std::optional<std::string> latestFailure() const;

    Needs needs_;
};

// Throws (stage: the title) while an edit of the Zira waits for upload or seed-recovery protection, or a
// local copy of one of its files (in its folder or in the on-demand files domain folder) differs from
// what is stored, or while its folder holds an item the Zira did not put there. Read-only.
void ensureLocalWarpEditsAreDurable(const TessellariumWarpManifest& manifest, const std::string& title,
                                    const std::filesystem::path& warpRoot,
                                    const std::filesystem::path& domainFolder);

} // namespace tess
