/*
 * Applies the owner's edits to source folders, excluded paths and excluded file extensions. Most
 * edits copy the published selection, change the copy, store it through the protection selection
 * and then have the source folders rebuilt or updated from it. Folder edits also discard a pending
 * snapshot, because it was made for a different folder set. During an owner freeze nothing is
 * changed: adding exclusions throws, while the other edits return quietly.
 */
#include "engine/runs/BackupEngineSourceFolderEditor.h"

#include "core/BackupEngineError.h"
#include "core/UUID.h"
#include "engine/runs/BackupEngineProtectionSelection.h"
#include "engine/scan/BackupEngineSourceConfiguration.h"

#include <algorithm>

namespace tess {

namespace {

constexpr const char* kSourceChangeDiscardReason =
    "Discarded the pending unpublished snapshot because the source-folder set changed.";
// Applied to the merged list, not to one call's entries. The error text below repeats the number,
// so change both together.
constexpr std::size_t kMaximumExcludedFileExtensions = 128;

// Compares folders by path alone, so the random ids given to newly chosen folders do not make an
// already present path look new.
std::set<std::string> folderPathSet(const std::vector<BackupEngineSourceFolder>& folders)
{
    std::set<std::string> paths;
    for (const auto& folder : folders)
        paths.insert(folder.path);
    return paths;
}

bool liesStrictlyInsideFolder(const std::string& path, std::string folder)
{
    // The trailing slash keeps siblings apart: "/a/b" becomes "/a/b/", which matches "/a/b/c" but
    // neither "/a/bc" nor "/a/b" itself. The root "/" already ends in one and is left alone, and
    // the inequality below keeps it from lying inside itself.
    if (!folder.ends_with('/'))
        folder += '/';
    return path != folder && path.starts_with(folder);
}

} // namespace

void BackupEngineSourceFolderEditor::refuseThrowingOwnerChangeDuringFreeze()
{
    // For edits whose caller expects an exception when nothing was stored; the others use the
    // returned flag and leave quietly.
    if (needs_.protectionSelection.refuseOwnerChangeDuringFreeze())
        throw BackupEngineError::stageFailed("Owner configuration",
                                             "Fresh Installation validation is preserving the saved owner configuration.");
}

void BackupEngineSourceFolderEditor::addSourceFoldersInEditor(const std::vector<std::filesystem::path>& urls)
{
    if (needs_.protectionSelection.refuseOwnerChangeDuringFreeze())
        return;
    auto selection = needs_.protectionSourceSelection.get();
    // The stored folders are normalized before the comparison too, so differences that
    // normalization alone makes are not counted as the person's additions.
    const auto existing = normalizedSourceFolders(selection.customSourceFolders);
    auto combined = existing;
    for (const auto& url : urls)
        combined.push_back({UUID::random(), resolvedPathText(url.string())});
    const auto next = normalizedSourceFolders(combined);
    const auto before = folderPathSet(existing);
    const auto after = folderPathSet(next);
    // Both counts come from path sets. If "/a/b" was present and normalization leaves only "/a"
    // after adding it, one folder is added and one collapsed.
    const auto added = std::count_if(after.begin(), after.end(), [&](const auto& p) { return !before.contains(p); });
    const auto collapsed = std::count_if(before.begin(), before.end(), [&](const auto& p) { return !after.contains(p); });
    // Chosen folders select their preset as its card does: newly selected, it brings its exclusions,
    // and the defaults are then current, so that no later launch adds them to what the person sees now.
    bool newlySelected = false;
    // The insertion reports true only when the preset was not yet selected. Adding more folders
    // later therefore does not bring back default exclusions the person has since removed.
    if (!next.empty() && selection.presets.insert(BackupEngineProtectionSourcePreset::chooseFolders).second) {
        newlySelected = true;
        for (const auto exclusion : preselectedExclusions(BackupEngineProtectionSourcePreset::chooseFolders))
            selection.optionalExclusions.insert(exclusion);
    }
    selection.customSourceFolders = next;
    needs_.protectionSelection.storeProtectionSourceSelection(selection);
    if (newlySelected)
        needs_.protectionSelection.markExclusionDefaultsCurrent();
    needs_.rebuildSourceFolders();
    needs_.changeLiveState([](BackupEngineLiveState& state) {
        state.activityDescription = "Folders updated in the editor. Save to keep them across launches.";
    });
    // The selection has been stored by now in either case; choosing folders already covered merely
    // skips the log line and leaves the pending snapshot alone.
    if (next != existing) {
        std::string line = "Added " + std::to_string(added) + " source folder(s) to the backup engine editor.";
        if (collapsed > 0)
            line += " Collapsed " + std::to_string(collapsed) + " nested source folder(s) now covered by a parent.";
        needs_.log(line);
        needs_.startPendingSnapshotDiscard(kSourceChangeDiscardReason);
    }
}

void BackupEngineSourceFolderEditor::removeSourceFolderInEditor(const UUID& id)
{
    if (needs_.protectionSelection.refuseOwnerChangeDuringFreeze())
        return;
    const auto& folders = needs_.sourceFolders.get();
    const auto found = std::find_if(folders.begin(), folders.end(), [&](const auto& f) { return f.id == id; });
    if (found == folders.end())
        return;
    // Copied because `found` points into the published list, which the rebuild below may replace,
    // while the path is still needed for the log.
    const std::string path = found->path;
    auto selection = needs_.protectionSourceSelection.get();
    // Compares resolved paths, so each custom entry that resolves to the removed folder goes,
    // however it was written.
    std::erase_if(selection.customSourceFolders, [&](const auto& f) { return resolvedPathText(f.path) == path; });
    if (selection.customSourceFolders.empty())
        selection.presets.erase(BackupEngineProtectionSourcePreset::chooseFolders);
    const auto home = resolvedPathText(presetHomeDirectoryPath(selection));
    // A folder may come from a preset instead of the custom list. Removing the home directory or
    // the system root must clear that preset too, or the rebuild could bring the folder straight
    // back.
    if (path == home)
        selection.presets.erase(BackupEngineProtectionSourcePreset::allPersonalFiles);
    if (path == resolvedPathText(systemRootPath(home)))
        selection.presets.erase(BackupEngineProtectionSourcePreset::myMacFiles);
    needs_.protectionSelection.storeProtectionSourceSelection(selection);
    needs_.rebuildSourceFolders();
    // Read again after the rebuild, since remaining presets can still supply folders when no
    // custom one is left.
    const bool remain = !needs_.sourceFolders.get().empty();
    needs_.changeLiveState([&](BackupEngineLiveState& state) {
        state.activityDescription = remain ? "Folder removed from the editor. Save to persist the new session."
                                           : "No saved folders right now. Add folders and save when you are ready.";
    });
    needs_.log("Removed " + path + " from the backup engine editor.");
    needs_.startPendingSnapshotDiscard(kSourceChangeDiscardReason);
}

void BackupEngineSourceFolderEditor::saveSourceFoldersFromEditor()
{
    if (needs_.protectionSelection.refuseOwnerChangeDuringFreeze())
        return;
    // An empty list is never saved from here; the person is asked to add a folder instead.
    if (needs_.sourceFolders.get().empty()) {
        needs_.changeLiveState([](BackupEngineLiveState& state) {
            state.activityDescription = "Add at least one folder before saving.";
        });
        return;
    }
    needs_.protectionSelection.saveSourceFolderConfiguration(true);
}

void BackupEngineSourceFolderEditor::addCustomExclusions(const std::vector<std::filesystem::path>& urls)
{
    refuseThrowingOwnerChangeDuringFreeze();
    std::vector<std::string> roots;
    for (const auto& folder : needs_.sourceFolders.get())
        roots.push_back(resolvedPathText(folder.path));
    if (roots.empty())
        throw BackupEngineError::stageFailed("Add exclusion",
                                             "Choose something to protect before adding a custom exclusion.");
    // Paths are checked and gathered in local copies, so one bad entry throws before anything is
    // stored and none of the batch is kept. The set also drops duplicates and leaves the stored
    // list sorted.
    auto selection = needs_.protectionSourceSelection.get();
    std::set<std::string> paths(selection.customExclusionPaths.begin(), selection.customExclusionPaths.end());
    for (const auto& url : urls) {
        const auto path = resolvedPathText(url.string());
        // Tested before the containment check, which would also refuse a root itself but with a
        // less helpful message.
        if (std::find(roots.begin(), roots.end(), path) != roots.end())
            throw BackupEngineError::stageFailed("Add exclusion",
                                                 "Remove a protected location instead of excluding its root.");
        if (std::none_of(roots.begin(), roots.end(), [&](const auto& root) { return liesStrictlyInsideFolder(path, root); }))
            throw BackupEngineError::stageFailed("Add exclusion", "Choose an item inside one of the protected locations.");
        paths.insert(path);
    }
    selection.customExclusionPaths.assign(paths.begin(), paths.end());
    needs_.protectionSelection.storeProtectionSourceSelection(selection);
    needs_.protectionSelection.updateSourceFolders();
}

void BackupEngineSourceFolderEditor::removeCustomExclusionPath(const std::string& path)
{
    if (needs_.protectionSelection.refuseOwnerChangeDuringFreeze())
        return;
    // Exclusions are added in resolved form, so the argument must be resolved the same way to
    // match. A path that is not listed removes nothing.
    const auto resolved = resolvedPathText(path);
    auto selection = needs_.protectionSourceSelection.get();
    std::erase(selection.customExclusionPaths, resolved);
    needs_.protectionSelection.storeProtectionSourceSelection(selection);
    needs_.protectionSelection.updateSourceFolders();
}

void BackupEngineSourceFolderEditor::addExcludedFileExtensions(const std::vector<std::string>& entries)
{
    refuseThrowingOwnerChangeDuringFreeze();
    const auto refusal = [] {
        return BackupEngineError::stageFailed("Add extension exclusion",
                                              "Enter final file extensions such as zip, dmg, or tmp.");
    };
    if (entries.empty())
        throw refusal();
    const auto& current = needs_.protectionSourceSelection.get().customExcludedFileExtensions;
    std::set<std::string> merged(current.begin(), current.end());
    for (const auto& entry : entries) {
        const auto normalized = normalizedExcludedFileExtension(entry);
        // One invalid entry refuses the whole call, leaving the stored list unchanged.
        if (!normalized)
            throw refusal();
        merged.insert(*normalized);
    }
    // Duplicates have already merged, so they use no room: with 127 stored, adding one new and one
    // known extension gives 128 and passes, while two new ones give 129 and are refused.
    if (merged.size() > kMaximumExcludedFileExtensions)
        throw BackupEngineError::stageFailed("Add extension exclusion",
                                             "Keep the custom extension list to 128 entries or fewer.");
    setCustomExcludedFileExtensions({merged.begin(), merged.end()});
}

void BackupEngineSourceFolderEditor::removeExcludedFileExtension(const std::string& entry)
{
    if (needs_.protectionSelection.refuseOwnerChangeDuringFreeze())
        return;
    // Normalized like the stored entries so that the comparison matches; an entry that cannot be
    // normalized is ignored.
    const auto normalized = normalizedExcludedFileExtension(entry);
    if (!normalized)
        return;
    auto list = needs_.protectionSourceSelection.get().customExcludedFileExtensions;
    std::erase(list, *normalized);
    setCustomExcludedFileExtensions(list);
}

void BackupEngineSourceFolderEditor::setCustomExcludedFileExtensions(const std::vector<std::string>& list)
{
    if (needs_.protectionSelection.refuseOwnerChangeDuringFreeze())
        return;
    std::set<std::string> normalized;
    // Replaces the whole list. Entries that cannot be normalized are dropped silently here, unlike
    // in the adding method, which throws for them.
    for (const auto& entry : list)
        if (const auto value = normalizedExcludedFileExtension(entry))
            normalized.insert(*value);
    auto selection = needs_.protectionSourceSelection.get();
    selection.customExcludedFileExtensions.assign(normalized.begin(), normalized.end());
    needs_.protectionSelection.storeProtectionSourceSelection(selection);
    needs_.protectionSelection.updateSourceFolders();
}

} // namespace tess
