#include "warp/TessellariumWarpController.h"

#include "core/BackupEngineError.h"
#include "core/TessellariumActivityLogStore.h"
#include "core/TessellariumOwnerMutationFreezeGate.h"
#include "renterd/supervisor/RenterdConnectionSnapshot.h"

#include <algorithm>

namespace tess {

namespace {
constexpr const char* kWarpLogSource = "Zira";
}

TessellariumWarpController& TessellariumWarpController::shared()
{
    static TessellariumWarpController controller(
        [] { return sharedWarpRootURL(); },
        [](const std::string& source, const std::string& kind, const std::string& message) {
            TessellariumActivityLogStore::shared().append(source,
                                                          kind == "error"
                                                              ? TessellariumActivityLogEntryKind::error
                                                              : TessellariumActivityLogEntryKind::action,
                                                          message);
        });
    return controller;
}

TessellariumWarpController::TessellariumWarpController(std::function<std::filesystem::path()> warpRoot,
                                                       Log log)
    : warpRoot_(std::move(warpRoot)), log_(std::move(log))
{
}

void TessellariumWarpController::log(const std::string& kind, const std::string& message) const
{
    if (log_)
        log_(kWarpLogSource, kind, message);
}

QCoro::Task<void> TessellariumWarpController::processFinderHandoffRequests()
{
    std::vector<std::filesystem::path> files;
    try {
        const auto folder = finderHandoffFolder(warpRoot_());
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
            auto extension = entry.path().extension().string();
            std::transform(extension.begin(), extension.end(), extension.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
            if (extension == ".json" && entry.path().filename().string().front() != '.')
                files.push_back(entry.path());
        }
    } catch (...) {
        co_return;
    }
    std::sort(files.begin(), files.end());
    for (const auto& file : files)
        handleRequestFile(file);
    co_return;
}

void TessellariumWarpController::handleRequestFile(const std::filesystem::path& file)
{
    TessellariumFinderHandoffRequest request;
    try {
        request = readFinderHandoffRequestFile(file);
    } catch (const TessellariumFinderHandoffFileRefusal& refusal) {
        if (refusal.kind == TessellariumFinderHandoffFileRefusal::Kind::notTrusted) {
            // Not ours to move or delete; it is reported once and otherwise ignored.
            if (reportedUntrustedFiles_.insert(file.string()).second)
                log("error", std::string(refusal.what()) + " It was ignored.");
            return;
        }
        std::error_code error;
        std::filesystem::rename(file, file.parent_path() / ("." + file.filename().string() + ".unreadable"),
                                error);
        log("error", std::string(refusal.what()) + " It was set aside.");
        return;
    }
    std::error_code error;
    std::filesystem::remove(file, error);
    if (request.folderPaths.size() > kFinderHandoffMaximumPathCount) {
        // The refusal shows until Zira's next action: nothing was started and nothing changed.
        auto state = runtimeState.get();
        state.isWarping = false;
        state.isRestoring = false;
        state.presentationStage = TessellariumWarpPresentationStage::blocked;
        state.requestBlockReason = TessellariumWarpRequestBlockReason::tooManyFolders;
        runtimeState.set(state);
        log("error", "A Finder request with " + std::to_string(request.folderPaths.size()) +
                         " items was declined; at most 25 items are handled at once.");
        return;
    }
    // A request within the limit is Zira's next action: an earlier refusal for size no longer stands.
    if (auto state = runtimeState.get();
        state.presentationStage == TessellariumWarpPresentationStage::blocked) {
        state.presentationStage = TessellariumWarpPresentationStage::idle;
        state.requestBlockReason.reset();
        runtimeState.set(state);
    }
    auto received = receivedFinderHandoffRequests.get();
    received.push_back(request);
    receivedFinderHandoffRequests.set(std::move(received));
    log("error", "Zira is not available yet: the " + std::string(rawValue(request.action)) + " request for " +
                     std::to_string(request.folderPaths.size()) + " item(s) was declined.");
}

void TessellariumWarpController::applyFileProviderMaterializationState()
{
    // No File Provider extension writes a materialization state yet.
}

void TessellariumWarpController::requestFileProviderDomainRegistration()
{
    if (TessellariumOwnerMutationFreezeGate::shared().isActive() || didRequestFileProviderRegistration_)
        return;
    didRequestFileProviderRegistration_ = true;
    auto state = runtimeState.get();
    state.fileProviderDomainStatus = "The on-demand Zira files are not available yet.";
    runtimeState.set(state);
}

void TessellariumWarpController::scheduleRemoteDestructionMaintenance(std::chrono::system_clock::time_point,
                                                                      double)
{
    // Nothing has been warped, so no remote copy awaits destruction.
}

double
TessellariumWarpController::materializedCacheMaintenanceDelay(bool,
                                                              std::chrono::system_clock::time_point) const
{
    return 86400;
}

QCoro::Task<TessellariumWarpCacheMaintenanceReport>
TessellariumWarpController::runMaterializedCacheMaintenance(int, std::optional<std::string>,
                                                            std::optional<std::string>, bool, double)
{
    co_return TessellariumWarpCacheMaintenanceReport{};
}

QCoro::Task<TessellariumWarpManifest> TessellariumWarpController::warpFolder(std::filesystem::path folder)
{
    if (runtimeState.get().isRunning)
        throw BackupEngineError::stageFailed(kWarpLogSource, "Another Zira operation is already running.");
    // Nothing of the folder may be replaced by a marker before its data is stored and its manifest
    // written, and neither exists in this form.
    throw BackupEngineError::stageFailed(kWarpLogSource,
                                         "Zira is not available yet: " + folder.filename().string() +
                                             " was not warped and was left as it is.");
    co_return TessellariumWarpManifest{};
}

std::vector<std::string> TessellariumWarpController::refreshKnownWarpedFolders()
{
    return runtimeState.get().knownWarpedFolders;
}

QCoro::Task<std::vector<std::string>> TessellariumWarpController::knownWarpedFolders()
{
    co_return refreshKnownWarpedFolders();
}

} // namespace tess
