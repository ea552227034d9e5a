/*
 * Runs the badges, menu and monitored folders for the file manager. Badge updates arrive as a file
 * in the shared folder; notifications, a repeating timer and each badge request all lead to the
 * same pass, which registers the badges, sets them, removes the file and records what was done.
 * Between updates, a badge request is answered from a cache of path sets that is rebuilt when it
 * is too old or an update has been applied. Menu actions write a request and then open the main
 * program. Callbacks reach the object through a shared cell that the destructor empties.
 */
#include "extensions/finder-sync/TessellariumFinderSyncExtension.h"

#include "core/TessellariumLanguageStore.h"
#include "core/UUID.h"
#include "extensions/finder-sync/TessellariumFinderSyncHandoff.h"
#include "extensions/finder-sync/TessellariumFinderSyncMenu.h"
#include "extensions/finder-sync/TessellariumFinderSyncWarpedRoots.h"
#include "platform/EventLoop.h"
#include "platform/base/AtomicFile.h"
#include "warp-shared/TessellariumWarpRootPaths.h"
#include "warp-shared/TessellariumWarpSharedLocations.h"
#include "warp-shared/TessellariumWarpSharedMutationLock.h"

namespace tess {

namespace {

using Reason = TessellariumWarpSharedFinderSyncAcknowledgementReason;

// Reads without taking the lock, so the file may be replaced right after. Removal therefore reads
// it again and compares.
std::optional<TessellariumWarpSharedFinderBadgeUpdate>
readPendingBadgeUpdate(const std::filesystem::path& warpRoot)
{
    try {
        return decodeFinderBadgeUpdate(
            readWholeFile(sharedWarpItemURL(sharedWarpNames::finderBadgeUpdate, warpRoot)));
    } catch (const std::exception&) {
        // Absent, unreadable or undecodable: nothing is pending; the file is read again next pass.
        return std::nullopt;
    }
}

} // namespace

// The keys repeat those that finderPresentationCopy looks up; a text added there is recorded only
// if it is added here too. Badge labels are left out because they are recorded by state.
std::map<std::string, std::string> presentationCopyTextsByKey(const FinderPresentationCopy& copy)
{
    return {
        {"finder.toolbar.name", copy.toolbarName},
        {"finder.toolbar.tooltip", copy.toolbarToolTip},
        {"finder.action.warp", copy.warpActionTitle},
        {"finder.action.restore", copy.restoreActionTitle},
        {"finder.action.download", copy.downloadActionTitle},
        {"finder.action.warp-folders", copy.warpFoldersActionTitle},
        {"finder.action.warp-maximum", copy.warpMaximumActionTitle},
    };
}

// Deletes the pending file only if it still holds the update that was applied. If update A was
// applied and B has been written meanwhile, the contents differ and B stays for the next pass.
void removeAppliedFinderBadgeUpdate(const TessellariumWarpSharedFinderBadgeUpdate& applied,
                                    const std::filesystem::path& warpRoot)
{
    try {
        // The second read and the removal both happen under the lock, so another holder of it
        // cannot replace the file between them.
        auto lock = acquireFinderBadgeUpdateLock(std::chrono::duration<double>(5.0), warpRoot);
        const auto current = readPendingBadgeUpdate(warpRoot);
        if (current && *current == applied) {
            std::error_code error;
            std::filesystem::remove(sharedWarpItemURL(sharedWarpNames::finderBadgeUpdate, warpRoot), error);
        }
        lock.release();
    } catch (const std::exception&) {
        // The lock was not had: the file stays and is applied again at the next pass.
    }
}

// The cell behind self_ has to exist before the body runs, since the observers and the timer take
// weak references to it. The launch identifier is drawn once per object, so records of one run
// share it even where the system reuses a process number.
TessellariumFinderSyncExtension::TessellariumFinderSyncExtension(
    findersync::Controller& controller, TessellariumFinderSyncEnvironment environment)
    : controller_(controller), environment_(std::move(environment)),
      processLaunchIdentifier_(UUID::random().uuidString()),
      self_(std::make_shared<TessellariumFinderSyncExtension*>(this))
{
    // A failed registration only skips the record; folders and observation are still set up. If an
    // update is already waiting, its record soon replaces the one written here.
    const auto copy = finderPresentationCopy(environment_);
    if (const auto registrations = registerFinderBadgeImages(controller_, copy))
        recordAcknowledgement(Reason::initialRegistration, copy, *registrations, std::nullopt);
    assignMonitoredDirectories();
    startBadgeUpdateObservation();
}

// The cell is emptied first. A callback that has already locked it keeps the cell alive, but then
// finds a null pointer and does nothing.
TessellariumFinderSyncExtension::~TessellariumFinderSyncExtension()
{
    *self_ = nullptr;
    badgeUpdateTimer_.cancel();
}

void TessellariumFinderSyncExtension::assignMonitoredDirectories()
{
    const auto directories = refreshFinderSyncDirectoryURLs(environment_);
    // Going through a set drops folders listed twice.
    controller_.setDirectoryURLs(std::set<std::string>(directories.begin(), directories.end()));
    lastDirectoryURLsRefreshAt_ = now();
}

void TessellariumFinderSyncExtension::startBadgeUpdateObservation()
{
    // Without a notification centre the timer still picks up badge updates. A language change then
    // shows in the badges only when the next update registers them again.
    if (environment_.notifications) {
        std::weak_ptr<TessellariumFinderSyncExtension*> weak = self_;
        badgeUpdateObservation_ = environment_.notifications->observe(
            kFinderBadgeUpdateNotificationName, [weak](const DistributedNotification&) {
                if (auto self = weak.lock(); self && *self)
                    (*self)->applySharedBadgeUpdate();
            });
        languageObservation_ = environment_.notifications->observe(
            TessellariumLanguageStore::changeNotificationName(), [weak](const DistributedNotification&) {
                if (auto self = weak.lock(); self && *self)
                    (*self)->refreshBadgeRegistrationForLanguage();
            });
    }
    // The timer also covers updates whose notification never arrived.
    scheduleBadgeUpdatePoll();
    // An update written while the extension was not running is applied at launch.
    applySharedBadgeUpdate();
}

// Each wake fires once and arms the next one, so this is called again from its own callback.
void TessellariumFinderSyncExtension::scheduleBadgeUpdatePoll()
{
    std::weak_ptr<TessellariumFinderSyncExtension*> weak = self_;
    badgeUpdateTimer_ = ScheduledWake::after(
        std::chrono::duration_cast<std::chrono::nanoseconds>(kBadgeUpdatePollPeriod), [weak] {
            // The local copy matters: arming the next wake replaces the timer this callback
            // belongs to, while the call after it still needs the pointer.
            auto self = weak.lock();
            if (!self || !*self)
                return;
            (*self)->scheduleBadgeUpdatePoll();
            (*self)->applySharedBadgeUpdate();
        });
}

// Applies a waiting update before looking at the cache. That drops the cache's load time, so the
// answer below comes from a cache built after the update.
void TessellariumFinderSyncExtension::requestBadgeIdentifierForURL(const std::string& url)
{
    applySharedBadgeUpdate();
    refreshVisualCueCacheIfStale();
    // The sets are searched for the exact path text, so the path is first brought to its standard
    // form.
    const auto path = standardizedPath(finderItemPath(url));
    std::string identifier;
    using State = TessellariumWarpSharedFinderBadgeState;
    // The first match wins, from the most urgent state to the most general. A warped root that is
    // also in the cached set gets "TessellariumCached"; a path in no set gets the empty
    // identifier, which removes a badge left from before.
    if (visualCueCache_.issuePaths.contains(path))
        identifier = finderBadgeIdentifier(State::issue);
    else if (visualCueCache_.openingPaths.contains(path))
        identifier = finderBadgeIdentifier(State::opening);
    else if (visualCueCache_.cachedPaths.contains(path))
        identifier = finderBadgeIdentifier(State::cached);
    else if (visualCueCache_.remoteOnlyPaths.contains(path))
        identifier = finderBadgeIdentifier(State::remoteOnly);
    else if (visualCueCache_.rootPaths.contains(path))
        identifier = finderBadgeIdentifier(State::warpedRoot);
    // The badge goes on the item exactly as the file manager named it.
    controller_.setBadgeIdentifier(identifier, url);
}

void TessellariumFinderSyncExtension::refreshVisualCueCacheIfStale()
{
    // A cache with no load time counts as stale, which covers both the first request and the one
    // after an update.
    if (visualCueCache_.loadedAt && now() - *visualCueCache_.loadedAt < kVisualCueCacheLifetime)
        return;
    // The folders have their own, separate age limit. It is checked only when the cache is
    // rebuilt, so a burst of badge requests does not look at the folders each time.
    refreshMonitoredDirectoriesIfStale();
    visualCueCache_ = buildFinderVisualCueCache(environment_);
}

void TessellariumFinderSyncExtension::refreshMonitoredDirectoriesIfStale()
{
    if (lastDirectoryURLsRefreshAt_ &&
        now() - *lastDirectoryURLsRefreshAt_ < kMonitoredDirectoryRefreshInterval)
        return;
    assignMonitoredDirectories();
}

std::string TessellariumFinderSyncExtension::toolbarItemName()
{
    return finderPresentationCopy(environment_).toolbarName;
}

std::string TessellariumFinderSyncExtension::toolbarItemToolTip()
{
    return finderPresentationCopy(environment_).toolbarToolTip;
}

findersync::SymbolImage TessellariumFinderSyncExtension::toolbarItemImage()
{
    // A symbol the system lacks gives an empty image, so the toolbar item is still returned.
    return findersync::systemSymbolImage("arrow.up.folder.fill", "Tessellarium")
        .value_or(findersync::SymbolImage{});
}

// The kind is ignored: toolbar and context menus get the same content.
findersync::Menu TessellariumFinderSyncExtension::menuForMenuKind(findersync::MenuKind)
{
    return buildFinderSyncMenu(environment_, controller_);
}

// The action names are the ones the menu puts on its items. An unknown name does nothing.
void TessellariumFinderSyncExtension::performAction(const std::string& action,
                                                    const findersync::MenuItem& sender)
{
    if (action == kFinderSyncWarpAction)
        warpSelectedItems(sender);
    else if (action == kFinderSyncRestoreAction)
        restoreSelectedItems(sender);
    else if (action == kFinderSyncMaterializeAction)
        materializeSelectedItems(sender);
}

void TessellariumFinderSyncExtension::warpSelectedItems(const findersync::MenuItem& sender)
{
    performMenuHandoff(sender, &handOffFinderSyncWarp);
}

void TessellariumFinderSyncExtension::restoreSelectedItems(const findersync::MenuItem& sender)
{
    performMenuHandoff(sender, &handOffFinderSyncRestore);
}

void TessellariumFinderSyncExtension::materializeSelectedItems(const findersync::MenuItem& sender)
{
    performMenuHandoff(sender, &handOffFinderSyncMaterialize);
}

// Prefers the targets stored in the menu item over the selection at the time of the click, which
// may have changed since the menu was built.
std::vector<std::string>
TessellariumFinderSyncExtension::menuItemTargetURLs(const findersync::MenuItem& item) const
{
    if (item.representedObject) {
        std::vector<std::string> urls;
        // Entries that are not file URLs are dropped: two files and a web address leave two
        // targets. If nothing is left, the current selection is used.
        for (const auto& value : *item.representedObject)
            if (findersync::pathOfFileURL(value))
                urls.push_back(value);
        if (!urls.empty())
            return urls;
    }
    return finderSyncSelectedURLs(controller_);
}

void TessellariumFinderSyncExtension::performMenuHandoff(const findersync::MenuItem& item, Sender sender)
{
    // The request has to be handed off before the program is opened, so that it is there to be
    // found. If the hand-off reports failure, the program is not opened.
    if (sender(environment_, menuItemTargetURLs(item)) && environment_.openMainApplication)
        environment_.openMainApplication();
}

// The pass that every trigger shares. It may run at any time and as often as wanted: with no
// folder or no pending file it returns before it touches a badge.
void TessellariumFinderSyncExtension::applySharedBadgeUpdate()
{
    const auto warpRoot = environment_.warpRoot ? environment_.warpRoot() : std::nullopt;
    if (!warpRoot)
        return;
    const auto update = readPendingBadgeUpdate(*warpRoot);
    if (!update)
        return;
    const auto copy = finderPresentationCopy(environment_);
    const auto registrations = registerFinderBadgeImages(controller_, copy);
    // The file is left in place, so a later pass tries the same update again.
    if (!registrations)
        return;
    // Clearing comes before setting, so a path that is in both lists ends with its new badge:
    // first the empty identifier, then for example "TessellariumCached".
    for (const auto& path : update->clearPaths)
        controller_.setBadgeIdentifier("", path);
    for (const auto& [path, state] : update->badgeStatesByPath)
        controller_.setBadgeIdentifier(std::string(finderBadgeIdentifier(state)), path);
    // Makes the next badge request rebuild the cache whatever its age; otherwise it could put the
    // old badge back.
    visualCueCache_.loadedAt.reset();
    // Removal comes after the badges are set, so an update interrupted halfway is applied again
    // and not lost.
    removeAppliedFinderBadgeUpdate(*update, *warpRoot);
    // Written even if the file could not be removed. An update applied twice is thus recorded
    // twice, the later record replacing the earlier.
    recordAcknowledgement(Reason::badgeUpdate, copy, *registrations, update);
}

void TessellariumFinderSyncExtension::refreshBadgeRegistrationForLanguage()
{
    // Off the main thread the method posts itself there and returns. The weak reference lets the
    // posted call do nothing if the object is gone by then.
    if (!eventloop::isMainThread()) {
        std::weak_ptr<TessellariumFinderSyncExtension*> weak = self_;
        eventloop::postToMainThread([weak] {
            if (auto self = weak.lock(); self && *self)
                (*self)->refreshBadgeRegistrationForLanguage();
        });
        return;
    }
    // The stored language is read afresh from the shared defaults by the copy itself.
    const auto copy = finderPresentationCopy(environment_);
    if (const auto registrations = registerFinderBadgeImages(controller_, copy))
        recordAcknowledgement(Reason::languageChange, copy, *registrations, std::nullopt);
}

// Gathers what was registered and, for an update, what was applied. Labels and texts go in as
// digests, so a reader can compare them with expected words without the words being in the file.
void TessellariumFinderSyncExtension::recordAcknowledgement(
    Reason reason, const FinderPresentationCopy& copy,
    const std::map<TessellariumWarpSharedFinderBadgeState, FinderBadgeRegistration>& registrations,
    const std::optional<TessellariumWarpSharedFinderBadgeUpdate>& update)
{
    const auto warpRoot = environment_.warpRoot ? environment_.warpRoot() : std::nullopt;
    if (!warpRoot)
        return;
    TessellariumWarpSharedFinderSyncPresentationAcknowledgement record;
    for (const auto& [state, registration] : registrations) {
        // Registration accepts an image only if it describes itself with its label, so the two
        // digests of a state are equal.
        const std::string key(rawValue(state));
        record.registeredBadgeLabelSHA256ByState[key] = sha256HexOfText(registration.label);
        record.registeredBadgeAccessibilityDescriptionSHA256ByState[key] =
            sha256HexOfText(registration.accessibilityDescription);
    }
    for (const auto& [key, text] : presentationCopyTextsByKey(copy))
        record.presentationCopySHA256ByKey[key] = sha256HexOfText(text);
    // Only a badge update fills these fields. For the other two reasons the path lists stay empty
    // and the two optional values are left out of the file.
    if (update) {
        for (const auto& [path, state] : update->badgeStatesByPath)
            record.badgeIdentifiersByPath[path] = finderBadgeIdentifier(state);
        record.badgeUpdateRequestIdentifier = update->requestIdentifier;
        record.badgeUpdateCreatedAt = update->createdAt;
        record.clearedPaths = update->clearPaths;
    }
    // A fresh identifier for every record tells two records of the same launch and reason apart.
    record.acknowledgementIdentifier = UUID::random().uuidString();
    record.acknowledgedAt = now();
    record.reason = reason;
    record.processIdentifier = environment_.processIdentifier ? environment_.processIdentifier() : 0;
    record.processLaunchIdentifier = processLaunchIdentifier_;
    record.selectedLanguageIdentifier = copy.selectedLanguage.rawValue();
    record.resolvedLanguageIdentifier = copy.resolvedLanguage.rawValue();
    writeFinderSyncPresentationAcknowledgement(record, *warpRoot);
}

} // namespace tess
