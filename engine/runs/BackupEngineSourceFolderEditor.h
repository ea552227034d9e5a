#pragma once

#include "core/runtime/Published.h"
#include "engine/controller/BackupEngineLiveState.h"
#include "engine/scan/BackupEngineSourceConfiguration.h"

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace tess {

class BackupEngineProtectionSelection;
struct UUID;

// The source-folder and custom-exclusion editor: folders added and removed (nested ones collapsed into
// their parent), saved on "Save", and the exclusions of paths and file extensions inside the protected
// locations. Each change goes through the protection selection it is given. Main thread only.
class BackupEngineSourceFolderEditor {
public:
    using LiveStateChange = std::function<void(BackupEngineLiveState&)>;

    // What the editor needs of the engine.
    struct Needs {
        BackupEngineProtectionSelection& protectionSelection;
        const Published<BackupEngineProtectionSourceSelection>& protectionSourceSelection;
        const Published<std::vector<BackupEngineSourceFolder>>& sourceFolders;
        std::function<void(const LiveStateChange&)> changeLiveState;
        // The source folders made again from the published selection.
        std::function<void()> rebuildSourceFolders;
        std::function<void(const std::string& message)> startPendingSnapshotDiscard;
        std::function<void(const std::string&)> log;
    };

    explicit BackupEngineSourceFolderEditor(Needs needs) : needs_(std::move(needs)) {}
    BackupEngineSourceFolderEditor(const BackupEngineSourceFolderEditor&) = delete;
    BackupEngineSourceFolderEditor& operator=(const BackupEngineSourceFolderEditor&) = delete;

    void addSourceFoldersInEditor(const std::vector<std::filesystem::path>& urls);
    void removeSourceFolderInEditor(const UUID& id);
    void saveSourceFoldersFromEditor();
    void addCustomExclusions(const std::vector<std::filesystem::path>& urls);
    void removeCustomExclusionPath(const std::string& path);
    void addExcludedFileExtensions(const std::vector<std::string>& entries);
    void removeExcludedFileExtension(const std::string& entry);
    void setCustomExcludedFileExtensions(const std::vector<std::string>& list);

private:
    // Throws the owner freeze's refusal, after showing it, while the freeze holds.
    void refuseThrowingOwnerChangeDuringFreeze();

    Needs needs_;
};

} // namespace tess
