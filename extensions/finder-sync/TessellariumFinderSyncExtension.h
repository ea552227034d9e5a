#pragma once

#include "extensions/finder-sync/TessellariumFinderPresentationCopy.h"
#include "extensions/finder-sync/TessellariumFinderSyncAcknowledgement.h"
#include "extensions/finder-sync/TessellariumFinderSyncEnvironment.h"
#include "extensions/finder-sync/TessellariumFinderVisualCueCache.h"
#include "platform/TimeSource.h"
#include "platform/findersync/FinderSyncHost.h"
#include "platform/notifications/DistributedNotificationCenter.h"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tess {

// The badge-and-menu extension: one per process, on the main thread. It answers the file manager's
// badge requests from a short-lived cache of the shared Zira state, tells it which folders to watch,
// builds the menu of a selection and hands the chosen action to the main program. The main program's
// badge update requests are applied as they come (notification, a 5-second poll, the start and every
// badge request) and acknowledged in the shared folder.
class TessellariumFinderSyncExtension : public findersync::Extension {
public:
    static constexpr std::chrono::duration<double> kBadgeUpdatePollPeriod{5.0};
    static constexpr std::chrono::duration<double> kVisualCueCacheLifetime{5.0};
    static constexpr std::chrono::duration<double> kMonitoredDirectoryRefreshInterval{30.0};

    // Registers the badges, gives the controller the folders to watch and starts following badge
    // updates and language changes; a pending badge update is applied before this returns.
    TessellariumFinderSyncExtension(findersync::Controller& controller,
                                    TessellariumFinderSyncEnvironment environment);
    ~TessellariumFinderSyncExtension() override;
    TessellariumFinderSyncExtension(const TessellariumFinderSyncExtension&) = delete;
    TessellariumFinderSyncExtension& operator=(const TessellariumFinderSyncExtension&) = delete;

    // findersync::Extension.
    void requestBadgeIdentifierForURL(const std::string& url) override;
    std::string toolbarItemName() override;
    std::string toolbarItemToolTip() override;
    findersync::SymbolImage toolbarItemImage() override;
    findersync::Menu menuForMenuKind(findersync::MenuKind kind) override;
    void performAction(const std::string& action, const findersync::MenuItem& sender) override;

    void warpSelectedItems(const findersync::MenuItem& sender);
    void restoreSelectedItems(const findersync::MenuItem& sender);
    void materializeSelectedItems(const findersync::MenuItem& sender);

    // Applies a pending badge update file: sets its badges (clears first), drops the cue cache's
    // load time, removes the file while it still holds exactly that update, and acknowledges.
    void applySharedBadgeUpdate();
    // Registers the badges again in the stored language (on the main thread; called elsewhere, it hops
    // there) and acknowledges that.
    void refreshBadgeRegistrationForLanguage();

    // The URLs a menu action works on: the item's own, else the file manager's selection.
    std::vector<std::string> menuItemTargetURLs(const findersync::MenuItem& item) const;

    const FinderVisualCueCache& visualCueCache() const { return visualCueCache_; }
    const std::string& processLaunchIdentifier() const { return processLaunchIdentifier_; }

private:
    using Sender = bool (*)(const TessellariumFinderSyncEnvironment&, const std::vector<std::string>&);
    void performMenuHandoff(const findersync::MenuItem& item, Sender sender);
    void refreshVisualCueCacheIfStale();
    void refreshMonitoredDirectoriesIfStale();
    void assignMonitoredDirectories();
    void startBadgeUpdateObservation();
    void scheduleBadgeUpdatePoll();
    void recordAcknowledgement(
        TessellariumWarpSharedFinderSyncAcknowledgementReason reason, const FinderPresentationCopy& copy,
        const std::map<TessellariumWarpSharedFinderBadgeState, FinderBadgeRegistration>& registrations,
        const std::optional<TessellariumWarpSharedFinderBadgeUpdate>& update);

    findersync::Controller& controller_;
    TessellariumFinderSyncEnvironment environment_;
    FinderVisualCueCache visualCueCache_;
    std::optional<std::chrono::system_clock::time_point> lastDirectoryURLsRefreshAt_;
    ScheduledWake badgeUpdateTimer_;
    std::string processLaunchIdentifier_;
    NotificationObservation badgeUpdateObservation_;
    NotificationObservation languageObservation_;
    std::shared_ptr<TessellariumFinderSyncExtension*> self_;
};

// Deletes the badge update file of the Zira folder when, under its lock (5 s), it still holds exactly
// `applied`; a newer update the main program merged in meanwhile stays for the next pass. Never fails.
void removeAppliedFinderBadgeUpdate(const TessellariumWarpSharedFinderBadgeUpdate& applied,
                                    const std::filesystem::path& warpRoot);
// The seven texts of the copy by their keys.
std::map<std::string, std::string> presentationCopyTextsByKey(const FinderPresentationCopy& copy);

} // namespace tess
