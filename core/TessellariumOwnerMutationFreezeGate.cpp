/*
 * Turns the presence of a marker file into a freeze flag that other code asks before it changes
 * owner state. The constructor looks at the disk once; later questions read only the flag under
 * the mutex, so a marker that appears or vanishes afterwards changes nothing here. The flag can
 * move from false to true through activate, and no method moves it back.
 */
#include "core/TessellariumOwnerMutationFreezeGate.h"

#include "platform/base/Paths.h"

#include <cerrno>
#include <exception>
#include <string>
#include <sys/stat.h>

namespace tess {

TessellariumOwnerMutationFreezeGate& TessellariumOwnerMutationFreezeGate::shared()
{
    static TessellariumOwnerMutationFreezeGate gate(defaultMarkerPath());
    return gate;
}

std::optional<std::filesystem::path> TessellariumOwnerMutationFreezeGate::defaultMarkerPath()
{
    try {
        // The file name is added only to be stripped again by parent_path, so the marker lands
        // directly in the application support folder.
        return (paths::applicationSupport() / "Settings.plist").parent_path() / kMarkerFileName;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

TessellariumFreezeMarkerState
TessellariumOwnerMutationFreezeGate::examineMarker(const std::filesystem::path& markerPath)
{
    errno = 0;
    struct stat status {};
    if (::lstat(markerPath.c_str(), &status) == 0)
        return TessellariumFreezeMarkerState::present;
    // Only ENOENT proves absence. An error such as EACCES yields uninspectable, which the
    // constructor counts as frozen.
    return errno == ENOENT ? TessellariumFreezeMarkerState::absent
                           : TessellariumFreezeMarkerState::uninspectable;
}

TessellariumOwnerMutationFreezeGate::TessellariumOwnerMutationFreezeGate(
    const std::optional<std::filesystem::path>& markerPath)
{
    std::lock_guard guard(stateLock_);
    freshInstallationFreezeIsActive_ =
        !markerPath || examineMarker(*markerPath) != TessellariumFreezeMarkerState::absent;
}

bool TessellariumOwnerMutationFreezeGate::isActive() const
{
    std::lock_guard guard(stateLock_);
    return freshInstallationFreezeIsActive_;
}

void TessellariumOwnerMutationFreezeGate::ensureMutationAllowed(std::string_view title) const
{
    // isActive takes stateLock_ itself and the mutex is not recursive, so it must not be held
    // here.
    if (isActive())
        throw freezeError(title);
}

void TessellariumOwnerMutationFreezeGate::activate()
{
    std::lock_guard guard(stateLock_);
    freshInstallationFreezeIsActive_ = true;
}

BackupEngineError TessellariumOwnerMutationFreezeGate::freezeError(std::string_view title)
{
    return BackupEngineError::stageFailed(
        kStageTitle,
        std::string(title) +
            " is unavailable while the exact Fresh Installation transaction preserves owner state.");
}

} // namespace tess
