/*
 * Carries out one Finder action request: it collects the selected file URLs, keeps the folders the
 * action may work on, writes them as a handoff request and opens the main program. The attachments
 * load through callbacks that share a locked Collection, and the last one to finish posts the rest
 * of the work to the main thread. From there performFinderAction ends the request by completing it
 * or cancelling it with a localized error. runFinderActionProgram drives this with the Qt event
 * loop and turns the outcome into the exit code.
 */
#include "extensions/finder-action/TessellariumFinderActionExtension.h"

#include "core/TessellariumConsumerMainCopy.h"
#include "extensions/finder-sync/TessellariumFinderSyncProgram.h"
#include "extensions/finder-sync/TessellariumFinderSyncWarpedRoots.h"
#include "platform/EventLoop.h"
#include "platform/findersync/FinderSyncHost.h"
#include "platform/notifications/DistributedNotificationCenter.h"
#include "warp-shared/TessellariumWarpRootPaths.h"
#include "warp-shared/TessellariumWarpSharedHandoff.h"

#include <QCoreApplication>

#include <cstdio>
#include <map>
#include <mutex>

namespace tess {

namespace {

// The selection being loaded: the attachments' URLs by their position, and how many loads are still out.
struct Collection {
    std::mutex lock;
    // Ordered by position, so reading it back restores the selection's order. A load without a
    // usable URL leaves a gap: of three attachments with the second failing, keys 0 and 2 remain.
    std::map<std::size_t, std::string> urlsByIndex;
    std::size_t outstanding = 0;
};

} // namespace

// Accepts a URL as text or as raw bytes, and returns it unchanged, not as a path, once
// pathOfFileURL can read it. An item of another kind gives none.
std::optional<std::string> fileURLFromProviderItem(const std::optional<findersync::ProviderItem>& item)
{
    if (!item)
        return std::nullopt;
    if (const auto* text = std::get_if<std::string>(&*item))
        return findersync::pathOfFileURL(*text) ? std::optional(*text) : std::nullopt;
    if (const auto* bytes = std::get_if<std::vector<std::uint8_t>>(&*item)) {
        std::string text(bytes->begin(), bytes->end());
        return findersync::pathOfFileURL(text) ? std::optional(text) : std::nullopt;
    }
    return std::nullopt;
}

TessellariumFinderActionExtension::TessellariumFinderActionExtension(
    std::string bundleIdentifier, TessellariumFinderSyncEnvironment environment)
    : bundleIdentifier_(std::move(bundleIdentifier)), environment_(std::move(environment))
{
}

// Any identifier other than the restore one selects the Zira action.
bool TessellariumFinderActionExtension::isRestoreAction() const
{
    return bundleIdentifier_ == kFinderRestoreActionBundleIdentifier;
}

// The extension must outlive the request, because the posted work holds a plain this pointer; the
// context is kept alive by the shared pointer captured with it.
void TessellariumFinderActionExtension::beginRequestWithExtensionContext(
    const std::shared_ptr<findersync::ExtensionContext>& context)
{
    std::vector<const findersync::ItemProvider*> providers;
    for (const auto& input : context->inputItems())
        if (const auto* item = std::get_if<findersync::ExtensionItem>(&input))
            for (const auto& provider : item->attachments)
                if (provider.hasItemConformingTo(findersync::kFileURLTypeIdentifier))
                    providers.push_back(&provider);
    if (providers.empty()) {
        context->cancelRequest(finderActionSelectionError());
        return;
    }
    auto collection = std::make_shared<Collection>();
    // The full count is set before the first load starts. If it grew inside the loop, a callback
    // that ran at once would bring it from 1 to 0 and deliver the first URL alone.
    collection->outstanding = providers.size();
    auto deliver = [this, collection, context] {
        std::vector<std::string> urls;
        {
            // The lock covers only the copying of the URLs and is released before the action runs.
            std::lock_guard guard(collection->lock);
            for (const auto& [index, url] : collection->urlsByIndex)
                urls.push_back(url);
        }
        performFinderAction(urls, *context);
    };
    for (std::size_t index = 0; index < providers.size(); ++index) {
        providers[index]->loadItem(findersync::kFileURLTypeIdentifier,
                                   [collection, index, deliver](std::optional<findersync::ProviderItem> item,
                                                                std::optional<std::string>) {
                                       bool last = false;
                                       {
                                           // The count goes down under the same lock that guards
                                           // the map, so exactly one callback sees zero and it
                                           // sees the URLs of all the others. A failed load is
                                           // counted too; otherwise the request would never be
                                           // delivered.
                                           std::lock_guard guard(collection->lock);
                                           if (const auto url = fileURLFromProviderItem(item))
                                               collection->urlsByIndex[index] = *url;
                                           last = --collection->outstanding == 0;
                                       }
                                       // Whatever order the loads finished in, the URLs go on in the
                                       // attachments' order.
                                       if (last)
                                           eventloop::postToMainThread(deliver);
                                   });
    }
}

std::vector<std::string> TessellariumFinderActionExtension::liveWarpedRootPaths() const
{
    // Every live marker counts here, whatever its manifest's status.
    return liveFinderSyncWarpedRootPaths(environment_, true);
}

// Drops unsuitable items without an error, so a mixed selection goes on with the rest. With
// /home/a/Docs as the only live root, restore accepts /home/a/Docs but not /home/a/Docs/Sub, while
// the Zira action refuses both and accepts an existing folder /home/a/Pics.
std::vector<std::string>
TessellariumFinderActionExtension::finderActionRequestedPaths(const std::vector<std::string>& urls) const
{
    // Read once, so that the whole selection is judged against the same roots.
    const auto roots = liveWarpedRootPaths();
    std::vector<std::string> accepted;
    for (const auto& url : urls) {
        const auto path = standardizedPath(finderItemPath(url));
        if (path.empty())
            continue;
        std::error_code error;
        // Restore needs both the marker file in the folder and a live root at exactly that path; a
        // marker file alone is not enough. The error_code overloads make a path that cannot be
        // examined count as unsuitable instead of throwing.
        if (isRestoreAction()) {
            if (std::filesystem::exists(std::filesystem::path(path) / kWarpedMarkerFileName, error) &&
                enclosingRootPath(path, roots) == path)
                accepted.push_back(path);
        } else if (std::filesystem::is_directory(path, error) && !enclosingRootPath(path, roots)) {
            accepted.push_back(path);
        }
    }
    return standardizedUniquePaths(accepted);
}

// Ends the request on each path: a selection error when no path is left, a handoff error when the
// request cannot be written, completion otherwise. Hooks of the environment may be unset and are
// tested before each call.
void TessellariumFinderActionExtension::performFinderAction(const std::vector<std::string>& urls,
                                                            findersync::ExtensionContext& context)
{
    const auto paths = finderActionRequestedPaths(urls);
    if (paths.empty()) {
        context.cancelRequest(finderActionSelectionError());
        return;
    }
    // The throws in this block lead to the one handler below, which logs the technical reason and
    // gives the user only the localized message.
    try {
        const auto warpRoot = environment_.warpRoot ? environment_.warpRoot() : std::nullopt;
        if (!warpRoot)
            throw std::runtime_error("The shared Zira folder could not be located.");
        const auto action = isRestoreAction() ? TessellariumWarpSharedHandoffAction::restoreMarkerFolder
                                              : TessellariumWarpSharedHandoffAction::warpFolder;
        const bool written =
            environment_.notifications
                ? writeFinderHandoffRequest(action, paths, *warpRoot, *environment_.notifications)
                : writeFinderHandoffRequest(action, paths, *warpRoot);
        if (!written)
            throw std::runtime_error("The request holds no path.");
    } catch (const std::exception& error) {
        if (environment_.systemLog)
            environment_.systemLog("Tessellarium Finder Action handoff failed: " + std::string(error.what()));
        context.cancelRequest(finderActionHandoffError());
        return;
    }
    // Comes after the write, so the request is already in place when the main program opens.
    // Without this hook the request still completes.
    if (environment_.openMainApplication)
        environment_.openMainApplication();
    context.completeRequest();
}

// Asks the environment again on each call and caches nothing. Unset hooks fall back to the system
// default language, a default locale environment and a bundle with an empty path.
std::string TessellariumFinderActionExtension::localizedText(std::string_view key,
                                                             std::string_view english) const
{
    const auto selection = environment_.storedLanguage
                               ? environment_.storedLanguage()
                               : TessellariumLanguage(TessellariumLanguage::systemDefault);
    const auto locale =
        environment_.localeEnvironment ? environment_.localeEnvironment() : TessellariumLocaleEnvironment{};
    const Bundle bundle = environment_.resources ? environment_.resources() : Bundle(std::filesystem::path());
    return localizedString(key, english, selection, bundle, locale);
}

findersync::ActionError TessellariumFinderActionExtension::finderActionSelectionError() const
{
    const auto text = isRestoreAction()
                          ? localizedText("consumer.finder-service.error.choose-warped-item",
                                          "Select a warped Tessellarium item to restore.")
                          : localizedText("consumer.finder-service.error.choose-warp-folders",
                                          "Select one or more normal folders to Zira to Tessellarium.");
    // The code also serves as the program's return value when runFinderActionProgram ends with
    // this error.
    return {kFinderActionErrorDomain, static_cast<int>(ErrorCode::selectionRejected), text};
}

findersync::ActionError TessellariumFinderActionExtension::finderActionHandoffError() const
{
    const auto text =
        isRestoreAction()
            ? localizedText(
                  "consumer.finder-service.error.restore-handoff-failed",
                  "Tessellarium could not start this Restore action. Open Tessellarium and try again.")
            : localizedText(
                  "consumer.finder-service.error.warp-handoff-failed",
                  "Tessellarium could not start this Zira action. Open Tessellarium and try again.");
    return {kFinderActionErrorDomain, static_cast<int>(ErrorCode::handoffFailed), text};
}

// Needs an existing QCoreApplication, because exec runs its event loop. Returns 0 for a completed
// request and the error's code for a cancelled one.
int runFinderActionProgram(const std::string& bundleIdentifier, const std::vector<std::string>& arguments)
{
    auto environment = TessellariumFinderSyncEnvironment::process(extensionResourcesFolder("finder-action"));
    TessellariumFinderActionExtension extension(bundleIdentifier, std::move(environment));
    auto context = findersync::extensionContextForArguments(arguments);
    // Set before the request is posted, since a request without file URLs is cancelled at once.
    // Posting the quit lets the code that finished the request return first.
    context->onFinished = [] { eventloop::postToMainThread([] { QCoreApplication::quit(); }); };
    // Runs only once exec has started the loop. Capturing by reference works because extension and
    // context live in this function, which stays in exec meanwhile.
    eventloop::postToMainThread([&] { extension.beginRequestWithExtensionContext(context); });
    QCoreApplication::exec();
    if (context->completed())
        return 0;
    if (const auto& error = context->error()) {
        std::fprintf(stderr, "%s\n", error->localizedDescription.c_str());
        return error->code;
    }
    // Reached when the loop ended with the request neither completed nor cancelled with an error.
    return 1;
}

} // namespace tess
