#pragma once

#include "core/BackupEngineError.h"

#include <filesystem>
#include <mutex>
#include <optional>
#include <string_view>

namespace tess {

// What lies under the freeze marker's name, examined without following a final symbolic link.
enum class TessellariumFreezeMarkerState { absent, present, uninspectable };

// The process-wide sign that a Fresh Installation transaction preserves the owner's state. While
// active, every owner-state change refuses unless its caller presents the transaction's capability,
// which the Fresh Installation subsystem verifies. Nothing lifts the freeze within a process.
class TessellariumOwnerMutationFreezeGate {
public:
    static constexpr const char* kMarkerFileName = ".FreshInstallationOwnerMutationFreeze.json";
    static constexpr const char* kStageTitle = "Fresh Installation owner freeze";

    // Created on first use from the marker beside the settings file.
    static TessellariumOwnerMutationFreezeGate& shared();
    // The marker beside the settings file; none when that folder cannot be determined.
    static std::optional<std::filesystem::path> defaultMarkerPath();
    static TessellariumFreezeMarkerState examineMarker(const std::filesystem::path& markerPath);

    // Active when something exists at the marker path or it cannot be examined, and also when the
    // path is unknown: the gate fails closed.
    explicit TessellariumOwnerMutationFreezeGate(const std::optional<std::filesystem::path>& markerPath);
    TessellariumOwnerMutationFreezeGate(const TessellariumOwnerMutationFreezeGate&) = delete;
    TessellariumOwnerMutationFreezeGate& operator=(const TessellariumOwnerMutationFreezeGate&) = delete;

    bool isActive() const;
    // Throws the freeze refusal built from the caller's action title while the freeze is active.
    void ensureMutationAllowed(std::string_view title) const;
    // Only the launch-time reading of the freeze authority calls this.
    void activate();

    static BackupEngineError freezeError(std::string_view title);

private:
    mutable std::mutex stateLock_;
    bool freshInstallationFreezeIsActive_ = true;
};

} // namespace tess
