#pragma once

#include "warp/model/TessellariumWarpManifest.h"
#include "warp/model/TessellariumWarpRuntimeState.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <qcoro/qcorotask.h>

namespace tess {

class TessellariumSettingsProviding;

// The manifests this computer made, as Zira's saved state holds them: the local mirror of the shared
// Zira folder, the tombstones of restored and deleted Warps, a manifest found by its key (mirror first,
// the stored object next, the mirror again when the network fails) and the device namespace under
// which this computer's Zira objects live. Nothing here moves, repairs or rewrites a mirror file.
// Main thread only.
class TessellariumWarpSavedManifests {
public:
    struct Needs {
        // Throws when the shared Zira folder cannot be found.
        std::function<std::filesystem::path()> warpRoot;
        // None: no namespace is configured and none can be kept.
        TessellariumSettingsProviding* settings = nullptr;
        // Makes the settings read their file again before a namespace written is checked.
        std::function<void()> reloadSettings;
        std::function<bool()> ownerFreezeIsActive;
        std::function<void(const std::vector<std::string>& unreadableFiles)> reportUnreadableSavedManifests;
        // The bytes of one stored object of a bucket; none: every download fails.
        std::function<QCoro::Task<std::string>(std::string key, std::string bucket)> downloadObjectData;
    };

    struct Mirror {
        // Newest first; equal dates in listing order.
        std::vector<TessellariumWarpManifest> manifests;
        // File names, ascending; "manifest-directory" when the folder itself could not be read.
        std::vector<std::string> unreadable;
    };

    static constexpr const char* kWarpBucket = "tessellarium-warped";

    explicit TessellariumWarpSavedManifests(Needs needs);

    // Every ".json" file of the mirror folder that decodes and keeps its paths inside its folder.
    // Never fails.
    Mirror loadWarpManifestMirror() const;
    // The mirrored manifest of the key, after the unreadable files were reported; never fails.
    std::optional<TessellariumWarpManifest> mirroredManifest(const std::string& manifestKey) const;
    // Throws when the Zira was already restored or deleted here; an unreadable tombstone index counts
    // as empty.
    void ensureWarpNotAlreadyRestored(const TessellariumWarpManifest& manifest) const;
    // The manifest of the key: a trusted mirrored copy, else the stored object, else any mirrored copy.
    QCoro::Task<TessellariumWarpManifest> loadWarpManifest(std::string manifestKey);
    // This computer's namespace: the configured one, or the mirror's adopted, or a new one; written and
    // read back exactly. Throws stageFailed "Zira device identity" naming the title's work.
    std::string resolveWarpDeviceNamespace(const std::string& operationTitle);
    // One summary per Warp of the mirror that is neither restored nor deleted and holds a file, newest
    // first; the shared visibility index is kept to name the visible ones. Never fails.
    std::vector<TessellariumWarpSummary> buildKnownWarpedFolderSummaries();
    // A recovered bundle's manifests become the mirror (staged beside it, exchanged in one step and
    // checked), the visibility index names the visible ones, and their device namespace, trimmed, this
    // computer's (a blank one changes nothing). Refused under the owner freeze, read again before each
    // step that changes shared state (after the exchange the recovered mirror stays), and before anything
    // is written when two share a warpID, they name two namespaces or a path is out of place. Returns the
    // number installed.
    std::int64_t installRecoveredWarpManifests(const std::vector<TessellariumWarpManifest>& manifests);

private:
    std::optional<std::filesystem::path> warpRoot() const;
    void accept(const TessellariumWarpManifest& manifest) const;
    void persistNamespace(const std::string& deviceNamespace, const std::string& mismatchMessage);

    Needs needs_;
    // A read outlives these saved manifests when the program quits while it waits on the daemon: it looks at this
    // after its wait and ends before it touches anything of what went.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

} // namespace tess
