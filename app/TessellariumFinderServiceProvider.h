#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tess {

// The three file-manager services: warp the selected folders, restore warped folders, download items
// inside warped folders. The file manager's selection arrives as paths (over D-Bus or from the
// desktop entry's actions); each service keeps the items that qualify and hands them over as a Finder
// handoff request, the same file the extensions write.
class TessellariumFinderServiceProvider {
public:
    using WriteHandoff = std::function<bool(int action, const std::vector<std::string>& paths)>;

    // The program's: the shared Zira folder and the activity log; presentMainWindow shows the control window.
    explicit TessellariumFinderServiceProvider(std::function<void()> presentMainWindow);
    // warpRoot: the shared Zira folder; presentMainWindow: shows the control window after a handoff.
    TessellariumFinderServiceProvider(std::function<std::filesystem::path()> warpRoot,
                                      std::function<void()> presentMainWindow,
                                      std::function<void(const std::string&)> logError);

    // Each returns the error text for the person, or none when the request was handed over.
    std::optional<std::string> warpToTessellarium(const std::vector<std::string>& paths);
    std::optional<std::string> restoreFromTessellarium(const std::vector<std::string>& paths);
    std::optional<std::string> materializeFromTessellarium(const std::vector<std::string>& paths);

    std::vector<std::string> liveWarpedRootPaths() const;
    std::vector<std::string> warpCandidatePaths(const std::vector<std::string>& paths) const;
    std::vector<std::string> restoreCandidatePaths(const std::vector<std::string>& paths) const;
    std::vector<std::string> materializeCandidatePaths(const std::vector<std::string>& paths) const;

private:
    std::optional<std::string> handOff(int action, const std::vector<std::string>& candidates,
                                       const char* noneKey, const char* noneEnglish, const char* failedKey,
                                       const char* failedEnglish, const char* logPrefix);

    std::function<std::filesystem::path()> warpRoot_;
    std::function<void()> presentMainWindow_;
    std::function<void(const std::string&)> logError_;
};

std::vector<std::string> uniquePathsPreservingOrder(const std::vector<std::string>& paths);

} // namespace tess
