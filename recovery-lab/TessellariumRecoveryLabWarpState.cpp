/*
 * Copies Zira's live items into an archive folder and puts them back, both by way of one filtered
 * listing of a folder's direct entries. That listing leaves out the coordination names, so neither
 * the copy nor the emptying before a restore touches those files. Copying and restoring stop at
 * the first exception and undo nothing themselves.
 */
#include "recovery-lab/TessellariumRecoveryLabWarpState.h"

#include "core/TessellariumPathHelpers.h"
#include "recovery-lab/TessellariumRecoveryLabPrivateStateCopy.h"
#include "recovery-lab/TessellariumRecoveryLabSetupChangeSupport.h"
#include "warp-shared/TessellariumWarpSharedLocations.h"

#include <algorithm>
#include <system_error>

namespace tess::recoverylab {

namespace fs = std::filesystem;

namespace {

// The folder's entries but its coordination items, sorted; none when nothing is there. A folder that cannot
// be listed throws.
std::vector<fs::path> setupEntriesOf(const fs::path& folder)
{
    std::vector<fs::path> entries;
    if (!existsUnfollowed(folder))
        return entries;
    for (const auto& entry : fs::directory_iterator(folder))
        if (!isWarpCoordinationItemName(entry.path().filename().string()))
            entries.push_back(entry.path());
    // Directory order is unspecified; sorting makes the copy and removal order repeatable.
    std::sort(entries.begin(), entries.end());
    return entries;
}

} // namespace

bool isWarpCoordinationItemName(const std::string& name)
{
    return name == sharedWarpNames::warpMutationLock || name == sharedWarpNames::warpCachedItemsLock ||
           name == sharedWarpNames::finderBadgeUpdateLock || name == sharedWarpNames::writeBoundarySentinel;
}

bool archiveCarriesWarpState(const fs::path& archive)
{
    // With the error code, a missing folder yields false instead of an exception.
    std::error_code error;
    return fs::is_directory(fs::symlink_status(archive / kArchivedWarpFolderName, error));
}

std::vector<std::string> copyWarpStateIntoArchive(const fs::path& warpRoot, const fs::path& archive,
                                                  const std::function<void()>& afterEachItem)
{
    const auto root = resolveStandardizedFileURL(warpRoot.string());
    const auto destination = archive / kArchivedWarpFolderName;
    fs::create_directories(destination);
    std::vector<std::string> copied;
    for (const auto& entry : setupEntriesOf(root)) {
        copyPrivateState(entry, destination / entry.filename(), afterEachItem);
        // Recorded only after its copy succeeded, and as the live path, not the one in the
        // archive.
        copied.push_back((root / entry.filename()).string());
    }
    std::sort(copied.begin(), copied.end());
    return copied;
}

void restoreWarpRoot(const fs::path& archivedWarp, const fs::path& liveRoot,
                     const std::function<void()>& afterEachItem)
{
    const auto root = resolveStandardizedFileURL(liveRoot.string());
    fs::create_directories(root);
    // The listing is complete before the first removal, so deleting cannot disturb a running
    // directory iteration. All old items go before any archived one arrives, so no copy meets a
    // leftover of the same name.
    for (const auto& entry : setupEntriesOf(root))
        fs::remove_all(entry);
    for (const auto& entry : setupEntriesOf(archivedWarp))
        copyPrivateState(entry, root / entry.filename(), afterEachItem);
}

} // namespace tess::recoverylab
