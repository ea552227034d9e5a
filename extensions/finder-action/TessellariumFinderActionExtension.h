#pragma once

#include "extensions/finder-sync/TessellariumFinderSyncEnvironment.h"
#include "platform/findersync/FinderActionHost.h"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

// The file manager's action on a selection: warp the selected folders, or (in the restore build)
// restore the selected warped folders. It keeps the selected items that fit the mode, writes one Finder
// handoff request into the shared Zira folder, opens the main program and completes the request; with
// nothing usable, or a request that cannot be written, it cancels the request with a localized error.
// The mode comes from the running program's bundle identifier alone.
namespace tess {

inline constexpr const char* kFinderActionBundleIdentifier = "io.quorvatel.Tessellarium.FinderAction";
inline constexpr const char* kFinderRestoreActionBundleIdentifier =
    "io.quorvatel.Tessellarium.FinderRestoreAction";
inline constexpr const char* kFinderActionErrorDomain = "io.quorvatel.Tessellarium.FinderAction";

class TessellariumFinderActionExtension {
public:
    enum class ErrorCode { selectionRejected = 1, handoffFailed = 2 };

    TessellariumFinderActionExtension(std::string bundleIdentifier,
                                      TessellariumFinderSyncEnvironment environment);

    // Returns at once; the request ends later, on the main thread, with one call on the context.
    void beginRequestWithExtensionContext(const std::shared_ptr<findersync::ExtensionContext>& context);

    bool isRestoreAction() const;
    std::vector<std::string> liveWarpedRootPaths() const;
    std::vector<std::string> finderActionRequestedPaths(const std::vector<std::string>& urls) const;
    void performFinderAction(const std::vector<std::string>& urls, findersync::ExtensionContext& context);
    findersync::ActionError finderActionSelectionError() const;
    findersync::ActionError finderActionHandoffError() const;

private:
    std::string localizedText(std::string_view key, std::string_view english) const;

    std::string bundleIdentifier_;
    TessellariumFinderSyncEnvironment environment_;
};

// The file URL an attachment delivered: a URL's text as it is, a URL's data representation decoded
// (absolute, no base); nothing for anything else.
std::optional<std::string> fileURLFromProviderItem(const std::optional<findersync::ProviderItem>& item);

// The action program: the selection from the command line, the result as the exit status (0 completed,
// else the error's code, its text on the standard error).
int runFinderActionProgram(const std::string& bundleIdentifier, const std::vector<std::string>& arguments);

} // namespace tess
