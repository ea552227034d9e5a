#include "warp-shared/TessellariumWarpSharedManifestMirror.h"

#include "core/TessellariumPathHelpers.h"
#include "warp-shared/TessellariumWarpSharedHandoff.h"
#include "warp-shared/TessellariumWarpSharedManifestCoding.h"
#include "warp-shared/TessellariumWarpSharedManifestIndexes.h"
#include "warp-shared/TessellariumWarpSharedVisibility.h"

#include <algorithm>

namespace tess {

namespace shared_manifest_mirror {
namespace {

constexpr const char* kMirrorFolderName = "ManifestMirror";
constexpr int kMostMarkerCandidates = 64;

bool isInAbsolutePathForm(const zira::TessellariumWarpSharedManifest& manifest)
{
    const auto absolute = [](const std::string& path) { return !path.empty() && path.front() == '/'; };
    return absolute(manifest.originalFolderPath) &&
           std::all_of(manifest.entries.begin(), manifest.entries.end(),
                       [&](const auto& entry) { return absolute(entry.relativePath); }) &&
           std::all_of(manifest.verificationSampleRelativePaths.begin(),
                       manifest.verificationSampleRelativePaths.end(), absolute);
}

// An identifier names a file directly in the mirror folder only when it is one plain file name.
bool namesAMirrorFile(const std::string& warpID)
{
    return !warpID.empty() && warpID != "." && warpID != ".." && warpID.find('/') == std::string::npos &&
           warpID.find('\0') == std::string::npos;
}

zira::TessellariumWarpSharedManifest readManifest(const std::filesystem::path& file)
{
    return decodeWarpSharedManifest(warp_shared_coding::readFileBytes(file));
}

} // namespace
} // namespace shared_manifest_mirror

std::optional<zira::TessellariumWarpSharedManifest> loadSharedManifest(const std::string& warpID,
                                                                       const std::filesystem::path& warpRoot)
{
    using namespace shared_manifest_mirror;
    if (!namesAMirrorFile(warpID))
        return std::nullopt;
    const auto file = warp_shared_coding::sharedFile(warpRoot, kMirrorFolderName) / (warpID + ".json");
    if (!std::filesystem::exists(file))
        return std::nullopt;
    auto manifest = readManifest(file);
    if (manifest.version != kWarpSharedManifestVersion || manifest.warpID != warpID ||
        manifest.deviceID.empty() || !isSafeRelativeObjectKey(manifest.manifestKey) ||
        !isInAbsolutePathForm(manifest))
        throw warpSharedFileError(TessellariumWarpSharedFileErrorCode::corruptFile);
    return manifest;
}

bool sharedManifestHasLiveMarker(const zira::TessellariumWarpSharedManifest& manifest,
                                 const std::set<std::string>& destroyedWarpIDs,
                                 const std::set<std::string>& destroyedManifestKeys)
{
    if (destroyedWarpIDs.contains(manifest.warpID) || destroyedManifestKeys.contains(manifest.manifestKey))
        return false;
    return readWarpMarker(manifest.originalFolderPath, manifest.warpID) ==
           TessellariumWarpMarkerReading::namesThisZira;
}

std::optional<std::filesystem::path> enclosingWarpMarkerRoot(const std::string& itemPath)
{
    using namespace shared_manifest_mirror;
    // Only a path that is absolute, or becomes so by its tilde, is looked up; nothing is made absolute
    // against the current folder.
    if (itemPath.empty() || (itemPath.front() != '/' && itemPath.front() != '~'))
        return std::nullopt;
    const auto standardized = resolveStandardizedFilePath(itemPath);
    if (standardized.empty() || standardized.front() != '/')
        return std::nullopt;
    std::error_code error;
    std::filesystem::path candidate(standardized);
    if (!std::filesystem::is_directory(candidate, error))
        candidate = candidate.parent_path();
    std::set<std::string> examined;
    for (int i = 0; i < kMostMarkerCandidates; ++i) {
        if (candidate.empty() || !examined.insert(candidate.string()).second)
            return std::nullopt;
        if (std::filesystem::exists(candidate / kWarpedMarkerFileName, error))
            return std::filesystem::path(resolveStandardizedFilePath(candidate.string()));
        const auto parent = candidate.parent_path();
        if (parent.empty() || parent == candidate)
            return std::nullopt;
        candidate = parent;
    }
    return std::nullopt;
}

inline namespace zira {

std::vector<TessellariumWarpSharedManifest> loadSharedWarpManifests(const std::filesystem::path& warpRoot)
{
    using namespace shared_manifest_mirror;
    std::vector<TessellariumWarpSharedManifest> manifests;
    std::error_code error;
    const auto folder = warp_shared_coding::sharedFile(warpRoot, kMirrorFolderName);
    for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end;
         it.increment(error)) {
        if (it->path().extension() != ".json")
            continue;
        try {
            auto manifest = readManifest(it->path());
            if (isInAbsolutePathForm(manifest))
                manifests.push_back(std::move(manifest));
        } catch (const std::exception&) {
            // A damaged mirror file is skipped here and left in place; the loaders that report report it.
        }
    }
    std::stable_sort(manifests.begin(), manifests.end(),
                     [](const auto& a, const auto& b) { return a.createdAt > b.createdAt; });
    return manifests;
}

std::vector<TessellariumWarpSharedManifest>
liveWarpedRootManifests(const std::vector<TessellariumWarpSharedManifest>& manifests,
                        const std::filesystem::path& warpRoot)
{
    // Unreadable tombstones count as none here; the marker test still has to pass.
    const auto destroyed = loadDestroyedSetsOrNone(warpRoot);
    std::vector<TessellariumWarpSharedManifest> live;
    for (const auto& manifest : manifests)
        if (sharedManifestHasLiveMarker(manifest, destroyed.warpIDs, destroyed.manifestKeys))
            live.push_back(manifest);
    return live;
}

} // namespace zira

} // namespace tess
