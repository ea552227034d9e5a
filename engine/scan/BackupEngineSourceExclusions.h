#pragma once

#include "engine/scan/BackupEngineSourceConfiguration.h"

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tess {

struct BackupEngineSourceExclusionContext {
    std::set<BackupEngineOptionalSourceExclusion> optionalExclusions;
    std::vector<std::string> customExclusionPaths;
    std::set<std::string> excludedFileExtensions;
    std::string homePath;
    std::string systemRootPath;
    std::set<std::string> presetRootPaths;
    // Folders the program keeps its own data in (Application Support, the app-group container, caches,
    // temporary files); never backed up.
    std::vector<std::string> ownDataPaths;
    bool operator==(const BackupEngineSourceExclusionContext&) const = default;
};

enum class BackupEngineSourceExclusionPreset { systemData, temporaryFiles, downloads };

// Built from the selection once per scan pass; the home is the preset home.
BackupEngineSourceExclusionContext
makeSourceExclusionContext(const BackupEngineProtectionSourceSelection& selection,
                           const std::string& presetHomePath);
// The preset home of a selection: its presetHomePath, else the user's home folder.
std::string presetHomeDirectoryPath(const BackupEngineProtectionSourceSelection& selection);

// The reason text when the item is excluded, none when it is not. Never throws. `itemDevice`, when
// given, is the device the item's own status (not following a symlink) names: a walk that has read it
// already spares the nested-volume test a second status call per item.
std::optional<std::string> exclusionReason(const std::string& itemPath, bool isSourceRoot,
                                           std::optional<std::uint64_t> rootDevice,
                                           const BackupEngineSourceExclusionContext& context,
                                           std::optional<std::uint64_t> itemDevice = std::nullopt);

bool isBuiltInProtectedRoot(std::string_view path);
// The Linux pseudo file systems, runtime, temporary and removable-media mount points.
bool isLinuxSystemMountPath(std::string_view path);

} // namespace tess
