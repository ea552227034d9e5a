#pragma once

#include "core/runtime/Published.h"
#include "engine/controller/BackupEngineLiveState.h"
#include "engine/scan/BackupEngineSourceConfiguration.h"
#include "engine/scan/BackupEngineSourceExclusions.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tess {

// The members of a group of optional exclusions that the editor switches as one.
std::set<BackupEngineOptionalSourceExclusion> exclusions(BackupEngineSourceExclusionPreset preset);

// The catalogue texts the editor shows for an optional exclusion.
std::string_view title(BackupEngineOptionalSourceExclusion exclusion);
std::string_view detailText(BackupEngineOptionalSourceExclusion exclusion);
std::string_view ruleDescription(BackupEngineOptionalSourceExclusion exclusion);

class BackupEngineRunScheduling;
class BackupEngineRunsEnvironment;

// What the person chose to protect (presets, folders, exclusions) and its saving as the engine's
// configuration: each change is normalised, published, turned into source folders and saved, and a
// change of the folder set discards the unpublished pending snapshot. Nothing changes while the owner
// freeze preserves the saved owner configuration. The published values stay with the engine, which
// gives them here. Main thread only.
class BackupEngineProtectionSelection {
public:
    using LiveStateChange = std::function<void(BackupEngineLiveState&)>;
    using ConfirmedProtectionDates = std::map<std::string, std::chrono::system_clock::time_point>;

    // What the protection selection needs of the engine.
    struct Needs {
        Published<BackupEngineProtectionSourceSelection>& protectionSourceSelection;
        Published<std::vector<BackupEngineSourceFolder>>& sourceFolders;
        Published<ConfirmedProtectionDates>& confirmedProtectionAtBySourcePath;
        const Published<BackupEngineLiveState>& liveState;
        std::function<void(const LiveStateChange&)> changeLiveState;
        BackupEngineRunScheduling& runScheduling;
        // Common Documents as a source and the operation gate, as now installed.
        std::function<BackupEngineRunsEnvironment&()> runsEnvironment;
        std::function<bool()> isOwnerFreezeActive;
        // Records that the saved exclusions follow the current defaults.
        std::function<void()> markExclusionDefaultsCurrent;
        // The source folders made again from the published selection.
        std::function<void()> rebuildSourceFolders;
        std::function<std::optional<BackupEngineConfiguration>()> loadSavedConfiguration;
        // False when the configuration was not saved (the failure is shown).
        std::function<bool(const BackupEngineConfiguration&)> saveConfiguration;
        std::function<void()> refreshLastErrorPresentation;
        std::function<void(const std::string& message)> startPendingSnapshotDiscard;
        std::function<void()> refreshSchedule;
        std::function<void(const std::string&)> log;
    };

    explicit BackupEngineProtectionSelection(Needs needs) : needs_(std::move(needs)) {}
    BackupEngineProtectionSelection(const BackupEngineProtectionSelection&) = delete;
    BackupEngineProtectionSelection& operator=(const BackupEngineProtectionSelection&) = delete;

    // False when the preset could not be applied (the owner freeze, Common Documents refused).
    bool
    applyProtectionSourceSelection(BackupEngineProtectionSourcePreset preset, bool isSelected,
                                   const std::optional<std::filesystem::path>& homeFolder = std::nullopt);
    void setOptionalSourceExclusion(BackupEngineOptionalSourceExclusion exclusion, bool isEnabled);
    void setSourceExclusionPreset(BackupEngineSourceExclusionPreset preset, bool isEnabled);
    void setOptionalSourceExclusions(const std::set<BackupEngineOptionalSourceExclusion>& exclusions);
    // Saves the source folders as the configuration.
    void updateSourceFolders();
    // Clears what to protect and un-pauses the engine; throws under the owner freeze or while any
    // operation runs or waits.
    void resetConsumerSetupChoices();

    // While the owner freeze holds, shows that the saved owner configuration is preserved; true then.
    bool refuseOwnerChangeDuringFreeze();
    // Publishes the selection, normalised.
    void storeProtectionSourceSelection(const BackupEngineProtectionSourceSelection& selection);
    // Records that the selection carries the presets' exclusion defaults, so a launch adds none.
    void markExclusionDefaultsCurrent() { needs_.markExclusionDefaultsCurrent(); }
    // Saves the source folders, the selection and the pause as the configuration; `fromEditor` when the
    // folder editor's "Save" asked for it.
    void saveSourceFolderConfiguration(bool fromEditor);
    // Keeps the later of the stored and the given time for each root, then saves the configuration.
    void recordConfirmedProtection(const std::vector<std::string>& sourceRoots,
                                   std::chrono::system_clock::time_point time);

private:
    Needs needs_;
};

} // namespace tess
