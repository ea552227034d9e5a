#pragma once

#include "core/runtime/Published.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <qcoro/qcorotask.h>

namespace tess {

struct TessellariumInstallLabLiveState {
    std::string statusDescription = "Not checked.";
    std::optional<std::string> lastErrorDescription;
    bool operator==(const TessellariumInstallLabLiveState&) const = default;
};

struct TessellariumInstallLabExtensionState {
    std::string name;
    std::string bundleIdentifier;
    bool isEmbedded = false;
    bool isRegistered = false;
    bool isEnabled = false;
    std::string statusDescription;
    bool operator==(const TessellariumInstallLabExtensionState&) const = default;
};

// The Install Lab controller in its least form: it makes the program's local folders and reports
// them; the integration checks come with the guided-setup subsystem. Main thread only.
class TessellariumInstallLabController {
public:
    using Log =
        std::function<void(const std::string& source, const std::string& kind, const std::string& message)>;

    static TessellariumInstallLabController& shared();

    // directories: the required local folders; log: the activity log; freezeIsActive: the owner freeze.
    TessellariumInstallLabController(std::function<std::vector<std::filesystem::path>()> directories, Log log,
                                     std::function<bool()> freezeIsActive);

    Published<TessellariumInstallLabLiveState> liveState;
    bool localResetOwnerMutationBarrierIsActive = false;

    // Creates each folder with its parents (owner-only); the first failure is thrown.
    void createRequiredLocalDirectories();
    // The guarded preparation at launch; reports its failure in the live state and the activity log.
    void prepareRequiredLocalDirectories();
    QCoro::Task<void> refreshLiveState();
    int liveStateRefreshCount() const { return liveStateRefreshCount_; }

private:
    std::function<std::vector<std::filesystem::path>()> directories_;
    Log log_;
    std::function<bool()> freezeIsActive_;
    int liveStateRefreshCount_ = 0;
};

// The extensions embedded in the application that are not both registered and enabled, in order.
std::vector<std::string>
pendingExtensionBundleIdentifiers(const std::vector<TessellariumInstallLabExtensionState>& states);


} // namespace tess
