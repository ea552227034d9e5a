#pragma once

#include "core/TessellariumOperationGate.h"
#include "core/runtime/Published.h"
#include "warp/model/TessellariumWarpManifest.h"
#include "warp/model/TessellariumWarpRuntimeState.h"
#include "warp/restore/TessellariumWarpFileInstallation.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <qcoro/qcorotask.h>

namespace tess {

class TessellariumWarpTransferPresentation;

// Selected items of a Zira brought back from the network into a folder: folders and links first, then
// the regular files, at most 12 downloading at once, then hard links from their restored primaries,
// and last the folders' recorded metadata, deepest first. It serves opening an item into a chosen folder
// (each item laid out by its whole original path), materializing items of a marker folder in place
// (each placeholder replaced only while it still is one) and a whole-folder restore. It publishes its
// progress in the runtime state; it never touches remote data, marker files or journals, and what it
// placed before a failure stays for its caller to judge. Main thread only.
class TessellariumWarpItemRestore {
public:
    static constexpr std::size_t kFileWindow = 12;

    struct Needs {
        Published<TessellariumWarpRuntimeState>& runtimeState;
        TessellariumOperationGate& operationGate;
        TessellariumWarpTransferPresentation& transfer;
        // The shared Zira folder (its TemporaryDownloads folder holds every download) and the folder
        // the on-demand files domain shows warped items in (where placeholders point).
        std::function<std::filesystem::path()> warpRoot;
        std::function<std::filesystem::path()> domainFolder;
        TessellariumWarpObjectFileDownload download;
        // Takes up an open the on-demand files extension reports; may be empty.
        std::function<void()> applyMaterializationState;
        std::function<std::optional<std::string>()> latestForegroundFailureDescription;
        std::function<void(const std::string& kind, const std::string& message)> log;
    };

    struct Request {
        TessellariumWarpManifest manifest;
        std::vector<std::string> selectedPaths;
        std::filesystem::path destination;
        TessellariumOperationKind operationKind = TessellariumOperationKind::warpMaterialize;
        // Each item under the destination by its whole original path, instead of under a folder named
        // after the Zira.
        bool preservesOriginalPaths = false;
        // The items stand at their targets as placeholders, which are replaced in place.
        bool replacesPlaceholders = false;
        // The gate kind the caller holds already; none: the restore takes and gives back the gate.
        std::optional<TessellariumOperationKind> heldOperationKind;
        // The progress shown at the end, and the cap of every item-count fraction before it.
        double completionProgressFraction = 1.0;
    };

    explicit TessellariumWarpItemRestore(Needs needs);

    QCoro::Task<TessellariumWarpRestoreReport> restoreWarpItems(Request request);

private:
    struct Run;

    QCoro::Task<TessellariumWarpRestoreReport> restoreAdmitted(Request request,
                                                               std::chrono::system_clock::time_point started);
    void placeDirectoriesAndLinks(Run& run);
    QCoro::Task<void> restoreRegularFiles(Run& run);
    void placeHardLinks(Run& run);
    void applyFolderMetadata(Run& run);
    void publishItemStep(Run& run);
    void setDetail(Run& run, const std::string& detail);
    void endRestorePresentation();

    Needs needs_;
    // Held weakly by the file tasks' progress reports, which may outlive a destroyed restore.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

} // namespace tess
