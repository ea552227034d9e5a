/*
 * Turns each choice of what to protect into a published selection, a rebuilt folder list and a
 * saved configuration. The setters edit a copy of the published selection, store it, call
 * rebuildSourceFolders and then updateSourceFolders, which ends in saveSourceFolderConfiguration.
 * That order matters because the save reads the published values back instead of taking them as
 * arguments. The setters turn back while the owner freeze is active, and a saved change of the
 * folder list also starts a discard of the pending snapshot. Confirmed protection times take a
 * shorter path to the same saveConfiguration call.
 */
#include "engine/runs/BackupEngineProtectionSelection.h"

#include "core/BackupEngineError.h"
#include "core/TessellariumPathHelpers.h"
#include "core/TessellariumOperationGate.h"
#include "engine/runs/BackupEngineRunScheduling.h"
#include "engine/runs/BackupEngineRunsEnvironment.h"

namespace tess {

namespace {

using Exclusion = BackupEngineOptionalSourceExclusion;

// The views refer to string literals, so what title, detailText and ruleDescription return stays
// valid for the whole run. The code here only hands the texts out and matches no path against
// them.
struct ExclusionTexts {
    Exclusion exclusion;
    std::string_view title;
    std::string_view detail;
    std::string_view rule;
};

constexpr ExclusionTexts kExclusionTexts[] = {
    {Exclusion::systemAndApplications, "macOS and apps", "Only exact macOS/app roots; same names elsewhere stay.",
     "/{System,Library,Applications,private,usr,bin,sbin,opt,cores,dev,Volumes,Network,.vol}/**"},
    {Exclusion::userLibraryAndAppData, "User Library and app data", "Only /Users/*/Library and /Users/*/Applications.",
     "/Users/*/{Library,Applications}/**"},
    {Exclusion::cachesLogsTemporaryTrash, "Temporary folder names", "Listed folder names, anywhere in a protected item.",
     "**/{Caches,Logs,.Trash,.Trashes,.cache,.TemporaryItems,.Spotlight-V100,.fseventsd,.DocumentRevisions-V100}/**"},
    {Exclusion::timeMachineBackups, "Time Machine backups", "Time Machine folder names, anywhere in protected items.",
     "**/{Backups.backupdb,.timemachine}/**"},
    {Exclusion::nestedMountedVolumes, "Nested mounted volumes", "Child folders located on a different mounted disk.",
     "filesystem-device(child) != filesystem-device(source)"},
    {Exclusion::tessellariumData, "Tessellarium data", "App-owned paths and .Tessellarium folders anywhere.",
     "**/.Tessellarium/** + Tessellarium Application Support, CloudStorage, Container, and Group Container roots"},
    {Exclusion::downloads, "Downloads", "Only /Users/<you>/Downloads and its contents.", "/Users/<you>/Downloads/**"},
    {Exclusion::developerBuildData, "Developer builds", "Listed build-folder names, anywhere in protected items.",
     "**/{.build,build,builds,DerivedData,node_modules,.gradle,.swiftpm,target,dist}/**"},
    {Exclusion::virtualMachines, "Virtual machines", "Files with listed VM extensions in protected items.",
     "**/*.{pvm,vmwarevm,vbox,utm,qcow2,vdi,vmdk}"},
    {Exclusion::largeGeneratedFiles, "Large generated files", "Files with listed generated extensions in protected items.",
     "**/*.{iso,dmg,img,qcow2,vdi,vmdk,o,a,dylib}"},
    {Exclusion::cloudOnlyPlaceholders, "Cloud-only files", "Cloud files whose contents are not downloaded.",
     "isCloudBacked == true && contentsAreLocal == false"},
};

// An exclusion with no row gets the texts of the first row, so a new enumerator needs its own row
// or it is shown as "macOS and apps".
const ExclusionTexts& textsOf(Exclusion exclusion)
{
    for (const auto& texts : kExclusionTexts)
        if (texts.exclusion == exclusion)
            return texts;
    return kExclusionTexts[0];
}

constexpr const char* kOwnerFreezeText = "Fresh Installation validation is preserving the saved owner configuration.";

// Vector equality goes element by element, so a different order counts as a change just as an
// added or removed folder does.
bool sameFolderLists(const std::vector<BackupEngineSourceFolder>& a, const std::vector<BackupEngineSourceFolder>& b)
{
    return a == b;
}

} // namespace

std::set<Exclusion> exclusions(BackupEngineSourceExclusionPreset preset)
{
    switch (preset) {
    case BackupEngineSourceExclusionPreset::systemData:
        return {Exclusion::tessellariumData, Exclusion::systemAndApplications, Exclusion::nestedMountedVolumes};
    case BackupEngineSourceExclusionPreset::temporaryFiles:
        return {Exclusion::cachesLogsTemporaryTrash};
    case BackupEngineSourceExclusionPreset::downloads:
        return {Exclusion::downloads};
    }
    // A value with no case gives an empty set, so switching it in setSourceExclusionPreset alters
    // no exclusion.
    return {};
}

std::string_view title(Exclusion exclusion)
{
    return textsOf(exclusion).title;
}

std::string_view detailText(Exclusion exclusion)
{
    return textsOf(exclusion).detail;
}

std::string_view ruleDescription(Exclusion exclusion)
{
    return textsOf(exclusion).rule;
}

// The setters ask this before they read or change the selection, so a refusal leaves only the new
// activity text behind.
bool BackupEngineProtectionSelection::refuseOwnerChangeDuringFreeze()
{
    if (!needs_.isOwnerFreezeActive())
        return false;
    needs_.changeLiveState(
        [](BackupEngineLiveState& state) { state.activityDescription = kOwnerFreezeText; });
    return true;
}

void BackupEngineProtectionSelection::storeProtectionSourceSelection(
    const BackupEngineProtectionSourceSelection& selection)
{
    needs_.protectionSourceSelection.set(selection.normalized());
}

bool BackupEngineProtectionSelection::applyProtectionSourceSelection(
    BackupEngineProtectionSourcePreset preset, bool isSelected,
    const std::optional<std::filesystem::path>& homeFolder)
{
    if (refuseOwnerChangeDuringFreeze())
        return false;
    // The switch is tried before the selection is edited, and the order of the && operands means
    // it is touched here only when Common Documents is being selected. On refusal the preset is
    // erased, in case it was already stored, and the folders are rebuilt and saved without it.
    if (preset == BackupEngineProtectionSourcePreset::commonDocuments && isSelected &&
        !needs_.runsEnvironment().setCommonDocumentsSourceEnabled(true)) {
        auto selection = needs_.protectionSourceSelection.get();
        selection.presets.erase(preset);
        storeProtectionSourceSelection(selection);
        needs_.rebuildSourceFolders();
        updateSourceFolders();
        return false;
    }
    auto selection = needs_.protectionSourceSelection.get();
    if (isSelected) {
        // Only a newly selected preset brings its exclusions, so ones the user switched off stay off.
        if (selection.presets.insert(preset).second)
            for (const auto exclusion : preselectedExclusions(preset))
                selection.optionalExclusions.insert(exclusion);
    } else {
        // Exclusions that came with the preset stay in the selection; deselecting removes the
        // preset alone.
        selection.presets.erase(preset);
    }
    // Without a home folder the stored one is kept, so a caller that only toggles a preset does
    // not lose it.
    if (homeFolder)
        selection.presetHomePath = resolvedPathText(homeFolder->string());
    storeProtectionSourceSelection(selection);
    needs_.markExclusionDefaultsCurrent();
    // Switching off comes after the selection is stored, the reverse of switching on, and its
    // result is ignored, so a deselection still returns true.
    if (preset == BackupEngineProtectionSourcePreset::commonDocuments && !isSelected)
        needs_.runsEnvironment().setCommonDocumentsSourceEnabled(false);
    needs_.rebuildSourceFolders();
    updateSourceFolders();
    return true;
}

void BackupEngineProtectionSelection::setOptionalSourceExclusion(Exclusion exclusion, bool isEnabled)
{
    if (refuseOwnerChangeDuringFreeze())
        return;
    // This is a copy, so nothing is published until setOptionalSourceExclusions stores the whole
    // set; that call repeats the freeze check.
    auto set = needs_.protectionSourceSelection.get().optionalExclusions;
    if (isEnabled)
        set.insert(exclusion);
    else
        set.erase(exclusion);
    setOptionalSourceExclusions(set);
}

void BackupEngineProtectionSelection::setSourceExclusionPreset(BackupEngineSourceExclusionPreset preset,
                                                               bool isEnabled)
{
    if (refuseOwnerChangeDuringFreeze())
        return;
    auto set = needs_.protectionSourceSelection.get().optionalExclusions;
    // The group is applied to one copy and stored once: turning systemData off removes its three
    // exclusions with a single rebuild and save.
    for (const auto member : exclusions(preset)) {
        if (isEnabled)
            set.insert(member);
        else
            set.erase(member);
    }
    setOptionalSourceExclusions(set);
}

void BackupEngineProtectionSelection::setOptionalSourceExclusions(const std::set<Exclusion>& set)
{
    if (refuseOwnerChangeDuringFreeze())
        return;
    // The given set replaces the old one, so an exclusion absent from it is switched off. Presets
    // and the home path carry over from the published selection.
    auto selection = needs_.protectionSourceSelection.get();
    selection.optionalExclusions = set;
    storeProtectionSourceSelection(selection);
    needs_.rebuildSourceFolders();
    updateSourceFolders();
}

void BackupEngineProtectionSelection::resetConsumerSetupChoices()
{
    // Unlike in the setters, a freeze here also throws, so a caller cannot take a refused reset
    // for a finished one.
    if (needs_.isOwnerFreezeActive()) {
        needs_.changeLiveState(
            [](BackupEngineLiveState& state) { state.activityDescription = kOwnerFreezeText; });
        throw BackupEngineError::stageFailed("Owner configuration", kOwnerFreezeText);
    }
    const auto gate = needs_.runsEnvironment().operationGate().state();
    const auto live = needs_.liveState.get();
    // Checked before the first change, so a refused reset leaves the choices intact. A foreground
    // operation still waiting at the gate counts as busy even when the active kind is idle.
    if (gate.activeKind != TessellariumOperationKind::idle || gate.pendingForegroundKind || live.isRunningBackup ||
        live.isRestoring || live.isSavingConfiguration)
        throw BackupEngineError::stageFailed("Reset setup choices", "Wait for the current Tessellarium operation to "
                                                                    "finish before resetting setup choices.");
    needs_.protectionSourceSelection.set(BackupEngineProtectionSourceSelection{});
    // The list is emptied directly and must be empty before updateSourceFolders below, which saves
    // whatever is published. If the saved configuration had folders, that save also starts the
    // pending snapshot discard.
    needs_.sourceFolders.set({});
    needs_.changeLiveState([](BackupEngineLiveState& state) { state.isEnginePaused = false; });
    // Common Documents is one of the choices: its switch goes off with the rest, so the next backup
    // protects nothing the person has not chosen again.
    (void)needs_.runsEnvironment().setCommonDocumentsSourceEnabled(false);
    updateSourceFolders();
    needs_.log("Reset consumer setup choices without changing the Tessellarium seed or deleting protected "
               "Backup or Zira "
               "data.");
}

void BackupEngineProtectionSelection::updateSourceFolders()
{
    if (refuseOwnerChangeDuringFreeze())
        return;
    saveSourceFolderConfiguration(false);
}

void BackupEngineProtectionSelection::saveSourceFolderConfiguration(bool fromEditor)
{
    needs_.refreshLastErrorPresentation();
    // Has to be cleared on both the refused and the successful path below, because
    // resetConsumerSetupChoices throws while it is set.
    needs_.changeLiveState([](BackupEngineLiveState& state) { state.isSavingConfiguration = true; });
    std::vector<BackupEngineSourceFolder> canonical;
    for (const auto& folder : needs_.sourceFolders.get())
        canonical.push_back({folder.id, resolvedPathText(folder.path)});
    BackupEngineConfiguration configuration;
    configuration.sourceFolders = canonical;
    // A pause outlives an empty folder list only when the editor saves. Paused with no folders
    // gives false through updateSourceFolders and true from the editor; with one folder the pause
    // is kept either way.
    configuration.isEnginePaused =
        needs_.liveState.get().isEnginePaused && (fromEditor || !canonical.empty());
    configuration.protectionSourceSelection = needs_.protectionSourceSelection.get();
    configuration.confirmedProtectionAtBySourcePath = needs_.confirmedProtectionAtBySourcePath.get();
    configuration = configuration.normalized();
    // Read before the save, since afterwards the old list could no longer be told from the new
    // one. With no saved configuration it stays empty, so a first save with folders counts as a
    // change.
    std::vector<BackupEngineSourceFolder> previous;
    if (const auto saved = needs_.loadSavedConfiguration())
        previous = saved->normalized().sourceFolders;
    // A refused save returns before the folders are published, so neither the discard nor the
    // schedule refresh is reached.
    if (!needs_.saveConfiguration(configuration)) {
        needs_.changeLiveState([](BackupEngineLiveState& state) { state.isSavingConfiguration = false; });
        return;
    }
    const auto count = std::to_string(configuration.sourceFolders.size());
    std::string text;
    if (fromEditor)
        text = "Saved " + count + " folder(s). The scheduled backup engine is " +
               (configuration.isEnginePaused ? "paused." : "active.");
    else
        text = configuration.sourceFolders.empty() ? "No source folders are protected yet."
                                                   : "Saved " + count + " protected source folder(s).";
    // The normalised list replaces the published one, so memory and the saved configuration hold
    // the same folders.
    needs_.sourceFolders.set(configuration.sourceFolders);
    needs_.changeLiveState([&](BackupEngineLiveState& state) {
        state.isEnginePaused = configuration.isEnginePaused;
        state.isSavingConfiguration = false;
        state.activityDescription = text;
    });
    needs_.log(fromEditor
                   ? "Saved " + count + " source folder(s) for future backup runs."
                   : "Saved " + count + " protected source folder(s) from the customer source manager.");
    // Both lists went through normalized(), so like is compared with like. When only exclusions
    // changed and the folders did not, the dropped small change and the pending snapshot are kept.
    if (!sameFolderLists(configuration.sourceFolders, previous)) {
        needs_.runScheduling.clearDroppedSmallChange();
        needs_.startPendingSnapshotDiscard(
            "Discarded the pending unpublished snapshot because the source-folder set changed.");
    }
    needs_.refreshSchedule();
}

// Bypasses saveSourceFolderConfiguration, so it sets no activity text or saving flag and starts no
// discard.
void BackupEngineProtectionSelection::recordConfirmedProtection(const std::vector<std::string>& sourceRoots,
                                                                std::chrono::system_clock::time_point time)
{
    auto confirmed = needs_.confirmedProtectionAtBySourcePath.get();
    for (const auto& root : sourceRoots) {
        // Roots and the folder paths below are resolved by the same function, so a date's key is
        // spelled like the path of its folder.
        const std::string path = resolveStandardizedFileURL(root).string();
        // An existing entry is not overwritten by emplace; the comparison then lets only a later
        // time in. With 10:00 stored, 09:00 changes nothing and 11:00 replaces it.
        auto [it, inserted] = confirmed.emplace(path, time);
        if (!inserted && it->second < time)
            it->second = time;
    }
    needs_.confirmedProtectionAtBySourcePath.set(confirmed);
    BackupEngineConfiguration configuration;
    for (const auto& folder : needs_.sourceFolders.get())
        configuration.sourceFolders.push_back({folder.id, resolveStandardizedFileURL(folder.path).string()});
    configuration.isEnginePaused = needs_.liveState.get().isEnginePaused;
    configuration.protectionSourceSelection = needs_.protectionSourceSelection.get();
    configuration.confirmedProtectionAtBySourcePath = confirmed;
    // A refused save records its own fault; the confirmation stays in memory for this launch.
    (void)needs_.saveConfiguration(configuration);
}

} // namespace tess
