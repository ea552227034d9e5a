#pragma once

#include "core/TessellariumOperationGate.h"
#include "core/TessellariumUserInitiatedTransferKind.h"
#include "core/runtime/Published.h"
#include "warp/model/TessellariumWarpJournalRecords.h"
#include "warp/model/TessellariumWarpManifest.h"
#include "warp/model/TessellariumWarpRuntimeState.h"
#include "warp/model/TessellariumWarpTryLaterErrors.h"

#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include <qcoro/qcorotask.h>

namespace tess {

// The three ways user-visible Zira work starts: warping a folder, restoring a warped folder from its
// marker folder and opening one item inside a marker folder. Each checks that it may start, takes the
// network approval and the operation gate it needs, hands the work on and presents the outcome; the
// approval and the gate are always given back. Main thread only.
class TessellariumWarpEntryPoints {
public:
    struct Needs {
        Published<TessellariumWarpRuntimeState>& runtimeState;
        TessellariumOperationGate& operationGate;
        std::function<bool()> ownerFreezeIsActive;
        // Throw their refusal for the operation title.
        std::function<void(const std::string&)> requireReconciledWarpState;
        std::function<void(const std::string&)> requirePersistedStateSafe;
        std::function<QCoro::Task<std::optional<std::string>>(TessellariumUserInitiatedTransferKind,
                                                              std::string operationName, bool skipsPrompt)>
            beginUserInitiatedTransfer;
        std::function<void(const std::optional<std::string>&)> endUserInitiatedTransfer;
        std::function<bool()> internetBlocksAutomaticTransfers;
        std::function<TessellariumWarpBackupActivity()> backupActivity;
        // The work the entries hand on to.
        std::function<QCoro::Task<TessellariumWarpManifest>(std::filesystem::path, std::stop_token)>
            runWarpPipeline;
        std::function<QCoro::Task<TessellariumWarpRestoreReport>(std::filesystem::path markerFolder,
                                                                 TessellariumOperationKind heldKind)>
            restoreWarpAtOriginalLocation;
        std::function<TessellariumWarpManifest(const std::filesystem::path& markerFolder)>
            readOwnedMarkerManifest;
        // Downloads the selected entries into the destination in materialize mode, taking the gate itself.
        std::function<QCoro::Task<TessellariumWarpRestoreReport>(TessellariumWarpManifest,
                                                                 std::vector<std::string> selectedPaths,
                                                                 std::filesystem::path destination)>
            materializeWarpItems;
        std::function<QCoro::Task<void>(std::vector<TessellariumWarpEntry>, TessellariumWarpManifest,
                                        std::filesystem::path markerFolder)>
            recordMaterializedItemsAsCached;
        std::function<void(const std::exception_ptr&, TessellariumWarpForegroundFailureKind)>
            recordForegroundFailure;
        std::function<void(TessellariumWarpForegroundFailureKind)> resolveForegroundFailure;
        std::function<std::optional<std::string>()> latestForegroundFailureDescription;
        std::function<void(TessellariumWarpRequestBlockReason, const std::string&)> presentWarpNotStarted;
        std::function<void(const std::string& kind, const std::string& message)> log;
    };

    explicit TessellariumWarpEntryPoints(Needs needs);

    // The new Zira's manifest. One warp at a time: a second call while one runs is refused at once.
    QCoro::Task<TessellariumWarpManifest> warpFolder(std::filesystem::path folder);
    QCoro::Task<TessellariumWarpRestoreReport> restoreMarkerFolder(std::filesystem::path markerFolder,
                                                                   bool skipsMeteredNetworkPrompt);
    QCoro::Task<TessellariumWarpRestoreReport> materializeMarkerItem(std::filesystem::path item,
                                                                     bool skipsMeteredNetworkPrompt);

    // Asks the warp in flight to stop; false when none runs.
    bool cancelActiveWarp();

private:
    void log(const std::string& kind, const std::string& message) const;

    Needs needs_;
    std::optional<std::stop_source> activeWarp_;
};

} // namespace tess
