/*
 * Turns a file-manager selection into a handoff request. Each service filters the paths against
 * the live warped roots, then passes what is left to handOff, which writes the request and posts
 * the showing of the main window to the main thread. Problems come back as localized text, and a
 * failed write is logged too. The roots are loaded again for each selection, so the filters keep
 * no state between calls.
 */
#include "app/TessellariumFinderServiceProvider.h"

#include "core/TessellariumActivityLogStore.h"
#include "core/TessellariumConsumerMainCopy.h"
#include "core/TessellariumLanguageStore.h"
#include "platform/EventLoop.h"
#include "renterd/supervisor/RenterdConnectionSnapshot.h"
#include "warp-shared/TessellariumWarpSharedHandoff.h"
#include "warp-shared/TessellariumWarpSharedManifestMirror.h"

#include <set>

namespace tess {

// The set only records what was seen while the vector keeps first occurrences, so b, a, b becomes
// b, a.
std::vector<std::string> uniquePathsPreservingOrder(const std::vector<std::string>& paths)
{
    std::vector<std::string> unique;
    std::set<std::string> seen;
    for (const auto& path : paths)
        if (seen.insert(path).second)
            unique.push_back(path);
    return unique;
}

// Passes the shared folder as a callable, so the root is looked up on each use and not fixed at
// construction.
TessellariumFinderServiceProvider::TessellariumFinderServiceProvider(std::function<void()> presentMainWindow)
    : TessellariumFinderServiceProvider([] { return sharedWarpRootURL(); }, std::move(presentMainWindow),
                                        [](const std::string& message) {
                                            TessellariumActivityLogStore::shared().append(
                                                "Finder Service", TessellariumActivityLogEntryKind::error,
                                                message);
                                        })
{
}

TessellariumFinderServiceProvider::TessellariumFinderServiceProvider(
    std::function<std::filesystem::path()> warpRoot, std::function<void()> presentMainWindow,
    std::function<void(const std::string&)> logError)
    : warpRoot_(std::move(warpRoot)), presentMainWindow_(std::move(presentMainWindow)),
      logError_(std::move(logError))
{
}

std::vector<std::string> TessellariumFinderServiceProvider::liveWarpedRootPaths() const
{
    std::vector<std::string> roots;
    try {
        // Roots are standardized the same way as the selected paths, because the filters compare
        // the two as text.
        for (const auto& manifest : liveWarpedRootManifests(loadSharedWarpManifests(warpRoot_()), warpRoot_()))
            roots.push_back(standardizedPath(manifest.originalFolderPath));
    } catch (...) {
        // No readable Zira state: no live warped roots.
    }
    return roots;
}

// Keeps absolute paths of existing directories that no live root encloses. A root counts as
// enclosing itself, which the restore filter relies on, so with the root /data/a both /data/a and
// /data/a/b are dropped, while a directory /data/c is kept.
std::vector<std::string>
TessellariumFinderServiceProvider::warpCandidatePaths(const std::vector<std::string>& paths) const
{
    const auto roots = liveWarpedRootPaths();
    std::vector<std::string> kept;
    for (const auto& path : paths) {
        const auto standardized = standardizedPath(path);
        // With an error code, a missing or unreadable path merely fails the test; the throwing
        // overload would end the whole selection.
        std::error_code error;
        if (!standardized.empty() && standardized.front() == '/' &&
            std::filesystem::is_directory(standardized, error) && !enclosingRootPath(standardized, roots))
            kept.push_back(standardized);
    }
    return kept;
}

// Requires the marker file and an exact match with a live root. A marker in a folder that is not a
// live root is not enough, and a subfolder of a root does not qualify either: with the root
// /data/a, /data/a can pass but /data/a/b cannot.
std::vector<std::string>
TessellariumFinderServiceProvider::restoreCandidatePaths(const std::vector<std::string>& paths) const
{
    const auto roots = liveWarpedRootPaths();
    std::vector<std::string> kept;
    for (const auto& path : paths) {
        const auto standardized = standardizedPath(path);
        std::error_code error;
        if (std::filesystem::exists(std::filesystem::path(standardized) / kWarpedMarkerFileName, error) &&
            enclosingRootPath(standardized, roots) == standardized)
            kept.push_back(standardized);
    }
    return uniquePathsPreservingOrder(kept);
}

// The counterpart of the restore filter: a path must lie strictly below a live root, so with the
// root /data/a, /data/a/b passes and /data/a does not. The item itself is not looked up on disk;
// its location alone decides.
std::vector<std::string>
TessellariumFinderServiceProvider::materializeCandidatePaths(const std::vector<std::string>& paths) const
{
    const auto roots = liveWarpedRootPaths();
    std::vector<std::string> kept;
    for (const auto& path : paths) {
        const auto standardized = standardizedPath(path);
        const auto root = enclosingRootPath(standardized, roots);
        if (root && *root != standardized)
            kept.push_back(standardized);
    }
    return uniquePathsPreservingOrder(kept);
}

// The steps shared by the three services. The action is the integer value of the handoff enum and
// is cast back without a check, so callers must pass one of its values. None is returned once the
// request is written, not when the requested work is done.
std::optional<std::string> TessellariumFinderServiceProvider::handOff(
    int action, const std::vector<std::string>& candidates, const char* noneKey, const char* noneEnglish,
    const char* failedKey, const char* failedEnglish, const char* logPrefix)
{
    // Read on each call, so the texts follow a language changed since the last request.
    const auto selection = TessellariumLanguageStore::readStoredSelection();
    // Reached only when no selected item qualified; in a mixed selection the others are dropped
    // silently and the rest goes on. Nothing is written or logged here, and the window is not
    // shown.
    if (candidates.empty())
        return localizedString(noneKey, noneEnglish, selection);
    try {
        writeFinderHandoffRequest(static_cast<TessellariumWarpSharedHandoffAction>(action), candidates,
                                  warpRoot_());
    } catch (const std::exception& error) {
        const std::string message = logPrefix + std::string(error.what());
        // The task holds its own copy of the callback and the message, so it does not depend on
        // this provider still existing when it runs.
        eventloop::postToMainThread([log = logError_, message] {
            if (log)
                log(message);
        });
        return localizedString(failedKey, failedEnglish, selection);
    }
    // Posted after the write has returned, so the request is already in place when the window is
    // shown.
    eventloop::postToMainThread([present = presentMainWindow_] {
        if (present)
            present();
    });
    return std::nullopt;
}

std::optional<std::string>
TessellariumFinderServiceProvider::warpToTessellarium(const std::vector<std::string>& paths)
{
    return handOff(static_cast<int>(TessellariumWarpSharedHandoffAction::warpFolder),
                   warpCandidatePaths(paths), "consumer.finder-service.error.choose-warp-folders",
                   "Select one or more normal folders to Zira to Tessellarium.",
                   "consumer.finder-service.error.warp-handoff-failed",
                   "Tessellarium could not start this Zira action. Open Tessellarium and try again.",
                   "Zira handoff failed: ");
}

std::optional<std::string>
TessellariumFinderServiceProvider::restoreFromTessellarium(const std::vector<std::string>& paths)
{
    return handOff(static_cast<int>(TessellariumWarpSharedHandoffAction::restoreMarkerFolder),
                   restoreCandidatePaths(paths), "consumer.finder-service.error.choose-warped-item",
                   "Select a warped Tessellarium item to restore.",
                   "consumer.finder-service.error.restore-handoff-failed",
                   "Tessellarium could not start this Restore action. Open Tessellarium and try again.",
                   "Restore handoff failed: ");
}

// Selecting only a warped root leaves no candidates, so the person gets the text asking for an
// item inside it.
std::optional<std::string>
TessellariumFinderServiceProvider::materializeFromTessellarium(const std::vector<std::string>& paths)
{
    return handOff(static_cast<int>(TessellariumWarpSharedHandoffAction::materializeMarkerItem),
                   materializeCandidatePaths(paths), "consumer.finder-service.error.choose-warped-child",
                   "Select a file or subfolder inside a warped Tessellarium folder to download.",
                   "consumer.finder-service.error.download-handoff-failed",
                   "Tessellarium could not start this Download action. Open Tessellarium and try again.",
                   "Warped-item handoff failed: ");
}

} // namespace tess
