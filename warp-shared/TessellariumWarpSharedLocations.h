#pragma once

#include "renterd/supervisor/RenterdConnectionSnapshot.h"

#include <filesystem>
#include <string>
#include <string_view>

// Where the main program and the extensions find the shared Zira state: the folder `Zira` of the
// app-group container, found by sharedWarpRootURL (declared with the connection snapshot, whose writer,
// the daemon supervisor, sits below this library), and every file and folder in it. Each call resolves
// the location anew; nothing is cached and nothing is created.
namespace tess {

namespace sharedWarpNames {
// One shared Zira manifest per Zira.
inline constexpr std::string_view manifestMirrorFolder = "ManifestMirror";
// Staging folders of manifests brought back by seed recovery, this prefix and a UUID.
inline constexpr std::string_view recoveredWarpManifestsFolderPrefix = ".recovered-warp-manifests-";
inline constexpr std::string_view manifestVisibilityIndex = "manifest-visibility-index.json";
inline constexpr std::string_view destroyedManifestIndex = "destroyed-manifest-index.json";
inline constexpr std::string_view fileProviderMaterializationState =
    "file-provider-materialization-state.json";
inline constexpr std::string_view fileProviderCachedItems = "file-provider-cached-items.json";
// Edited contents waiting for upload, one "<UUID>.<extension or warp>" each.
inline constexpr std::string_view fileProviderPendingWritebackFolder = "FileProviderPendingWriteback";
// One Finder handoff request per "<UUID>.json".
inline constexpr std::string_view finderHandoffFolder = "FinderHandoff";
inline constexpr std::string_view finderBadgeUpdate = "finder-badge-update.json";
inline constexpr std::string_view finderSyncPresentationAcknowledgement =
    "finder-sync-presentation-acknowledgement.json";
inline constexpr std::string_view renterdConnection = kWarpConnectionSnapshotFileName;
inline constexpr std::string_view localMutationJournal = "LocalMutationJournal.json";
inline constexpr std::string_view pendingRemoteDestructionJournal = "PendingRemoteDestructionJournal.json";
inline constexpr std::string_view temporaryDownloadsFolder = "TemporaryDownloads";
inline constexpr std::string_view warpMutationLock = "warp-mutation.lock";
inline constexpr std::string_view warpCachedItemsLock = "warp-cached-items.lock";
inline constexpr std::string_view finderBadgeUpdateLock = "finder-badge-update.lock";
// The write boundary's sentinel while a Fresh Installation preserves the owner's state.
inline constexpr std::string_view writeBoundarySentinel =
    ".fresh-installation-file-provider-writeback.freeze";
} // namespace sharedWarpNames

// The standardized location of `name` (a file or folder name of sharedWarpNames) in the Zira folder.
std::filesystem::path sharedWarpItemURL(std::string_view name, const std::filesystem::path& warpRoot);
std::filesystem::path sharedWarpItemURL(std::string_view name);

// The folder in which the File Provider domain shows the warped items ("Warped Files" of the domain
// folder "Tessellarium-Tessellarium"), under the data root's CloudStorage folder. Never checks that it
// exists.
std::filesystem::path fileProviderDomainFolderURL();

// Where the domain shows the warped item whose absolute path before the warp was `absolutePath`: the
// path's standardized components below the domain folder ("/" is the domain folder itself).
std::filesystem::path fileProviderDomainItemURL(const std::string& absolutePath,
                                                const std::filesystem::path& domainFolder);
std::filesystem::path fileProviderDomainItemURL(const std::string& absolutePath);

} // namespace tess
