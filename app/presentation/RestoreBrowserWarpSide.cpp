#include "app/presentation/RestoreBrowserWarpSide.h"

#include "app/presentation/RestoreBrowserSearch.h"
#include "core/BackupEngineError.h"
#include "core/TessellariumPathHelpers.h"

namespace tess {

namespace {

BackupEngineSnapshotEntryKind browserKind(TessellariumWarpEntryKind kind)
{
    switch (kind) {
    case TessellariumWarpEntryKind::file:
        return BackupEngineSnapshotEntryKind::file;
    case TessellariumWarpEntryKind::directory:
        return BackupEngineSnapshotEntryKind::directory;
    case TessellariumWarpEntryKind::symlink:
        return BackupEngineSnapshotEntryKind::symlink;
    }
    return BackupEngineSnapshotEntryKind::file;
}

} // namespace

std::string warpBrowserFolderPath(const TessellariumWarpManifest& manifest)
{
    return resolveStandardizedFileURL(manifest.originalFolderPath).string();
}

std::vector<RestoreBrowserAuxiliaryEntry> warpBrowserEntries(const TessellariumWarpManifest& manifest)
{
    std::vector<RestoreBrowserAuxiliaryEntry> entries;
    entries.reserve(manifest.entries.size() + 1);
    for (const auto& entry : manifest.entries) {
        // The field is named relative, but a Zira manifest stores each item's absolute path in it.
        const auto trimmed = restoreBrowserTrimmedPath(entry.relativePath);
        if (!trimmed.starts_with("/"))
            throw BackupEngineError::stageFailed("Restore browser",
                                                 "Zira manifest entry path is not absolute.");
        entries.push_back({resolveStandardizedFileURL(trimmed).string(), browserKind(entry.kind), entry.size,
                           entry.modificationTimeNanoseconds, true});
    }
    // The folder itself last, so that it replaces any entry the manifest keeps for the same path.
    entries.push_back({warpBrowserFolderPath(manifest), BackupEngineSnapshotEntryKind::directory, 0,
                       manifest.rootMetadata.modificationTimeNanoseconds, true});
    return entries;
}

} // namespace tess
