#pragma once

#include "core/UUID.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tess {

enum class BackupEngineProtectionSourcePreset {
    commonDocuments,
    myMacFiles,
    allPersonalFiles,
    chooseFolders
};
std::string_view rawValue(BackupEngineProtectionSourcePreset value);
std::optional<BackupEngineProtectionSourcePreset> backupEngineProtectionSourcePreset(std::string_view raw);

enum class BackupEngineOptionalSourceExclusion {
    systemAndApplications,
    userLibraryAndAppData,
    cachesLogsTemporaryTrash,
    timeMachineBackups,
    nestedMountedVolumes,
    tessellariumData,
    downloads,
    developerBuildData,
    virtualMachines,
    largeGeneratedFiles,
    cloudOnlyPlaceholders,
};
std::string_view rawValue(BackupEngineOptionalSourceExclusion value);
std::optional<BackupEngineOptionalSourceExclusion> backupEngineOptionalSourceExclusion(std::string_view raw);
const std::vector<BackupEngineOptionalSourceExclusion>& allBackupEngineOptionalSourceExclusions();

// One protected folder: a stable id and a directory path (kept without a trailing "/", except "/").
struct BackupEngineSourceFolder {
    UUID id;
    std::string path;
    bool operator==(const BackupEngineSourceFolder&) const = default;
};

struct BackupEngineProtectionSourceSelection {
    std::set<BackupEngineProtectionSourcePreset> presets;
    std::vector<BackupEngineSourceFolder> customSourceFolders;
    std::set<BackupEngineOptionalSourceExclusion> optionalExclusions;
    std::vector<std::string> customExclusionPaths;
    std::vector<std::string> customExcludedFileExtensions;
    std::optional<std::string> presetHomePath;
    // Defined out of line: one compiled copy, not one in every unit that copies the record.
    BackupEngineProtectionSourceSelection();
    BackupEngineProtectionSourceSelection(const BackupEngineProtectionSourceSelection&);
    BackupEngineProtectionSourceSelection(BackupEngineProtectionSourceSelection&&) noexcept;
    BackupEngineProtectionSourceSelection& operator=(const BackupEngineProtectionSourceSelection&);
    BackupEngineProtectionSourceSelection& operator=(BackupEngineProtectionSourceSelection&&) noexcept;
    ~BackupEngineProtectionSourceSelection();

    bool operator==(const BackupEngineProtectionSourceSelection&) const;

    BackupEngineProtectionSourceSelection normalized() const;
};

struct BackupEngineConfiguration {
    static constexpr std::int64_t kVersion = 2;

    std::vector<BackupEngineSourceFolder> sourceFolders;
    bool isEnginePaused = false;
    BackupEngineProtectionSourceSelection protectionSourceSelection;
    std::map<std::string, std::chrono::system_clock::time_point> confirmedProtectionAtBySourcePath;
    bool operator==(const BackupEngineConfiguration&) const = default;

    BackupEngineConfiguration normalized() const;
};

std::vector<std::uint8_t> encodeBackupEngineConfiguration(const BackupEngineConfiguration& configuration);
// Validating decoder; throws engine::EngineDecodingError.
BackupEngineConfiguration decodeBackupEngineConfiguration(std::span<const std::uint8_t> bytes);

// The resolved path of a text path (tilde, current folder, "." and ".." handled).
std::string resolvedPathText(std::string_view path);
std::vector<BackupEngineSourceFolder>
normalizedSourceFolders(const std::vector<BackupEngineSourceFolder>& folders);
std::optional<std::string> normalizedExcludedFileExtension(std::string_view text);
// True when the path lies inside one of the folders (both made canonical); a folder's own path is not
// nested in it.
bool isPathNestedInAny(std::string_view path, const std::vector<std::string>& folderPaths);
std::set<BackupEngineOptionalSourceExclusion>
makeOptionalSourceExclusionSet(const std::vector<BackupEngineOptionalSourceExclusion>& exclusions);
// The exclusions switched on when a preset is newly selected.
std::set<BackupEngineOptionalSourceExclusion> preselectedExclusions(BackupEngineProtectionSourcePreset preset);
// The default optional exclusions of each selected preset made explicit, each once; the result is
// normalised.
BackupEngineConfiguration migratePresetExclusionDefaults(const BackupEngineConfiguration& configuration);

// The absolute file URL text of a directory ("file:///a%20b/") and the path it names.
std::string directoryFileURLString(std::string_view path);
std::optional<std::string> pathFromFileURLString(std::string_view url);

// The root folder that `myMacFiles` protects for a home. In a test build a test may name a test-data
// folder whose subfolders stand in for homes; other builds have no such folder and no way to name one.
std::string systemRootPath(std::string_view homePath);
#ifdef TESS_ENGINE_TEST_HOOKS
void setSystemRootTestDataFolderForTesting(std::optional<std::string> folder);
#endif

} // namespace tess
