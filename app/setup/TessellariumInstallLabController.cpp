#include "app/setup/TessellariumInstallLabController.h"

#include "core/BackupEngineError.h"
#include "core/TessellariumActivityLogStore.h"
#include "core/TessellariumOwnerMutationFreezeGate.h"
#include "platform/base/Paths.h"
#include "renterd/supervisor/RenterdConnectionSnapshot.h"

namespace tess {

TessellariumInstallLabController& TessellariumInstallLabController::shared()
{
    static TessellariumInstallLabController controller(
        [] {
            return std::vector<std::filesystem::path>{paths::applicationSupport(), paths::appGroupContainer(),
                                                      sharedWarpRootURL()};
        },
        [](const std::string& source, const std::string& kind, const std::string& message) {
            TessellariumActivityLogStore::shared().append(source,
                                                          kind == "error"
                                                              ? TessellariumActivityLogEntryKind::error
                                                              : TessellariumActivityLogEntryKind::action,
                                                          message);
        },
        [] { return TessellariumOwnerMutationFreezeGate::shared().isActive(); });
    return controller;
}

TessellariumInstallLabController::TessellariumInstallLabController(
    std::function<std::vector<std::filesystem::path>()> directories, Log log,
    std::function<bool()> freezeIsActive)
    : directories_(std::move(directories)), log_(std::move(log)), freezeIsActive_(std::move(freezeIsActive))
{
}

void TessellariumInstallLabController::createRequiredLocalDirectories()
{
    for (const auto& directory : directories_()) {
        const bool existed = std::filesystem::exists(directory);
        std::filesystem::create_directories(directory);
        if (!existed)
            std::filesystem::permissions(directory, std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::replace);
    }
    auto state = liveState.get();
    state.statusDescription = "Local folders are ready.";
    liveState.set(state);
}

void TessellariumInstallLabController::prepareRequiredLocalDirectories()
{
    std::string description;
    try {
        if (localResetOwnerMutationBarrierIsActive)
            throw BackupEngineError::stageFailed("Reset Tessellarium",
                                                 "Mac integration is paused during local reset.");
        if (freezeIsActive_())
            throw BackupEngineError::stageFailed(
                "Fresh Installation owner freeze",
                "Preparing Mac integration directories is unavailable while the exact Fresh Installation "
                "transaction preserves owner state.");
        createRequiredLocalDirectories();
        return;
    } catch (const std::exception& error) {
        description = error.what();
    }
    auto state = liveState.get();
    state.lastErrorDescription = description;
    state.statusDescription = "Local setup needs attention.";
    liveState.set(state);
    if (log_)
        log_("Mac setup", "error", "Could not prepare required local directories: " + description);
}

QCoro::Task<void> TessellariumInstallLabController::refreshLiveState()
{
    ++liveStateRefreshCount_;
    co_return;
}

std::vector<std::string>
pendingExtensionBundleIdentifiers(const std::vector<TessellariumInstallLabExtensionState>& states)
{
    std::vector<std::string> pending;
    for (const auto& state : states)
        if (state.isEmbedded && !(state.isRegistered && state.isEnabled))
            pending.push_back(state.bundleIdentifier);
    return pending;
}

} // namespace tess
