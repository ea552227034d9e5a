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
#include <string>
#include <vector>

#include <qcoro/qcorotask.h>

namespace tess {

// Opening one item of a Zira chosen in the restore browser: admitted like every Zira download, asked
// about a metered link, held in the gate as an open, its manifest found by key and the one item
// downloaded to the caller's destination. A network interruption leaves no lasting fault; any other
// failure stays shown until an open succeeds. Main thread only.
class TessellariumWarpItemOpening {
public:
    struct Needs {
        Published<TessellariumWarpRuntimeState>& runtimeState;
        TessellariumOperationGate& operationGate;
        std::function<bool()> ownerFreezeIsActive;
        std::function<void(const std::string&)> requireReconciledWarpState;
        std::function<void(const std::string&)> requirePersistedStateSafe;
        std::function<QCoro::Task<std::optional<std::string>>(TessellariumUserInitiatedTransferKind,
                                                              std::string operationName, bool skipsPrompt)>
            beginUserInitiatedTransfer;
        std::function<void(const std::optional<std::string>&)> endUserInitiatedTransfer;
        std::function<bool()> internetBlocksAutomaticTransfers;
        std::function<TessellariumWarpBackupActivity()> backupActivity;
        std::function<QCoro::Task<TessellariumWarpManifest>(std::string manifestKey)> loadWarpManifest;
        // The restore core in open mode: each entry laid out under the destination by its full path,
        // the gate already held.
        std::function<QCoro::Task<TessellariumWarpRestoreReport>(
            TessellariumWarpManifest, std::vector<std::string> entryPaths, std::filesystem::path destination,
            TessellariumOperationKind heldKind)>
            restoreWarpItems;
        std::function<void(const std::exception_ptr&, TessellariumWarpForegroundFailureKind)>
            recordForegroundFailure;
        std::function<void(TessellariumWarpForegroundFailureKind)> resolveForegroundFailure;
        std::function<std::optional<std::string>()> latestForegroundFailureDescription;
        std::function<void(const std::string& kind, const std::string& message)> log;
    };

    static constexpr const char* kOperationTitle = "Opening a warped item";

    explicit TessellariumWarpItemOpening(Needs needs);

    QCoro::Task<TessellariumWarpRestoreReport> openWarpedItem(std::string manifestKey, std::string entryPath,
                                                              std::filesystem::path destination,
                                                              bool skipsMeteredPrompt);

private:
    void presentFailure(const std::exception_ptr& failure, const std::string& displayName);

    Needs needs_;
};

} // namespace tess
