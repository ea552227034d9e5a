/*
 * Runs update checks against an appcast feed and publishes their progress and result through one
 * state value. A check comes from a person or from a timer that rearms itself; both go through
 * beginCycle, whose coroutine fetches and parses the feed and ends in finishUpdateCycle unless it
 * was cancelled. An engaged cycle_ means a check is in flight, so a second request joins it or is
 * skipped. start() has to run before checkForUpdates can reach the feed, because it sets
 * hasUpdater_. The network gate holds back timed checks, while a person's check ignores it.
 */
#include "app/TessellariumUpdateService.h"

#include "app/presentation/TessellariumOperationTexts.h"

#include "core/runtime/Cancellation.h"
#include "core/runtime/Sleep.h"
#include "platform/EventLoop.h"
#include "platform/update/AppcastFeed.h"
#include "renterd/internet/TessellariumInternetUsageService.h"

#include <QCoreApplication>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QUrl>
#include <qcoro/qcoronetworkreply.h>

#include <cstdlib>

namespace tess {

using namespace std::chrono_literals;

namespace {

constexpr const char* kReadyText = "Automatic update checks are ready.";
constexpr const char* kWaitingText = "Automatic updates are waiting for an unmetered connection.";
constexpr const char* kAppStoreText = "Updates are managed by the Mac App Store.";

// A release-notes page is opened in the browser: only a web address with a host is offered.
std::optional<std::string> webPageLink(const std::string& link)
{
    // A relative link such as notes.html parses but fails on its empty scheme, and a link with a
    // user name before the host is refused too. What is returned is the given text, not QUrl's
    // normalized form.
    const QUrl url(QString::fromStdString(link), QUrl::StrictMode);
    if (!url.isValid() || (url.scheme() != "https" && url.scheme() != "http") || url.host().isEmpty() ||
        !url.userInfo().isEmpty())
        return std::nullopt;
    return link;
}

} // namespace

QCoro::Task<std::string> TessellariumUpdateService::fetchOverNetwork(std::string url)
{
    // Created on the first fetch and reused by later ones; the application object is its parent
    // and deletes it.
    static QNetworkAccessManager* manager = new QNetworkAccessManager(QCoreApplication::instance());
    QNetworkRequest request(QUrl(QString::fromStdString(url)));
    // Qt aborts the transfer when no bytes move for 60000 ms, which then shows up as a reply error
    // below.
    request.setTransferTimeout(60000);
    std::unique_ptr<QNetworkReply> reply(manager->get(request));
    co_await reply.get();
    if (reply->error() != QNetworkReply::NoError)
        throw std::runtime_error(reply->errorString().toStdString());
    const auto bytes = reply->readAll();
    co_return std::string(bytes.constData(), static_cast<std::size_t>(bytes.size()));
}

TessellariumUpdateService& TessellariumUpdateService::shared()
{
    std::optional<std::string> host;
    // A variable that is set but empty counts as unset, so the service gets no host and feedURL()
    // returns nothing.
    if (const char* configured = std::getenv("TESSELLARIUM_UPDATE_HOST"); configured && *configured)
        host = configured;
    TessellariumDistributionChannel channel = TessellariumDistributionChannel::website;
    if (const char* configured = std::getenv("TESSELLARIUM_DISTRIBUTION_CHANNEL"))
        if (std::string(configured) == "development")
            channel = TessellariumDistributionChannel::development;
    const auto [shortVersion, build] = appVersionAndBuild();
    // Constructed on the first call only: later calls read the environment again, but their values
    // no longer reach the service.
    static TessellariumUpdateService service(TessellariumInternetUsageService::shared(), host,
                                             fetchOverNetwork, shortVersion, build, channel);
    return service;
}

TessellariumUpdateService::TessellariumUpdateService(TessellariumInternetUsageService& internet,
                                                     std::optional<std::string> feedHost, FeedFetcher fetcher,
                                                     std::string shortVersion, std::string buildVersion,
                                                     TessellariumDistributionChannel channel)
    : internet_(internet), feedHost_(std::move(feedHost)), fetcher_(std::move(fetcher))
{
    auto initial = state.get();
    initial.shortVersion = std::move(shortVersion);
    initial.buildVersion = std::move(buildVersion);
    initial.distributionChannel = channel;
    state.set(initial);
}

TessellariumUpdateService::~TessellariumUpdateService() = default;

void TessellariumUpdateService::update(const std::function<void(TessellariumUpdateState&)>& change)
{
    // Edits a copy and sets it once, so the fields of one change are published together.
    auto next = state.get();
    change(next);
    state.set(std::move(next));
}

std::optional<std::string> TessellariumUpdateService::feedURL() const
{
    if (!feedHost_)
        return std::nullopt;
    auto host = *feedHost_;
    // The path begins with a slash, so those at the end of the host are removed first; a host
    // ending in two slashes loses both.
    while (!host.empty() && host.back() == '/')
        host.pop_back();
    return host + kFeedPath;
}

// A path that is not satisfied refuses under any policy. On a satisfied but expensive path,
// unlimited gives true and automatic gives false; a policy other than these two gives false.
bool TessellariumUpdateService::networkAllowsScheduledChecks(const TessellariumInternetUsageState& s)
{
    if (s.pathStatus != TessellariumNetworkPathStatus::satisfied)
        return false;
    return s.policy == TessellariumInternetUsagePolicy::unlimited ||
           (s.policy == TessellariumInternetUsagePolicy::automatic && !s.isExpensive && !s.isConstrained);
}

void TessellariumUpdateService::start()
{
    if (state.get().isStarted)
        return;
    // Set before the gate is read, because refreshNetworkGate writes its status text only once the
    // service is started. hasUpdater_ is still false at that point, so this first reading arms no
    // timer.
    update([](auto& s) { s.isStarted = true; });
    refreshNetworkGate();
    networkStateCancellable_ =
        internet_.state.subscribe([this](const TessellariumInternetUsageState&) { refreshNetworkGate(); });
    // Returns before hasUpdater_ is set, so this channel never arms the timer here or on later
    // gate changes.
    if (state.get().distributionChannel == TessellariumDistributionChannel::appStore) {
        update([](auto& s) { s.statusText = kAppStoreText; });
        return;
    }
    hasUpdater_ = true;
    update(
        [](auto& s) { s.statusText = s.allowsAutomaticChecksOnCurrentNetwork ? kReadyText : kWaitingText; });
    scheduleNextScheduledCheck();
}

void TessellariumUpdateService::stop()
{
    networkStateCancellable_.reset();
    foregroundCheckTimeoutTask_.reset();
    scheduledCheck_.reset();
}

void TessellariumUpdateService::refreshNetworkGate()
{
    const bool allowed = networkAllowsScheduledChecks(internet_.state.get());
    // Network notices that leave the answer unchanged stop here. Otherwise each of them would
    // restart the 24-hour wait below and could keep putting the timed check off.
    if (allowed == state.get().allowsAutomaticChecksOnCurrentNetwork)
        return;
    update([&](auto& s) {
        s.allowsAutomaticChecksOnCurrentNetwork = allowed;
        // While a check is running its progress text stays; the check's end writes the next one.
        if (s.isStarted && !s.isChecking &&
            s.distributionChannel != TessellariumDistributionChannel::appStore)
            s.statusText = allowed ? kReadyText : kWaitingText;
    });
    if (hasUpdater_)
        scheduleNextScheduledCheck();
}

// Tests the live network state rather than the published flag, and returns quietly for the kinds
// other than scheduled.
void TessellariumUpdateService::mayPerformScheduledCheck(CheckKind kind) const
{
    if (kind == CheckKind::scheduled && !networkAllowsScheduledChecks(internet_.state.get()))
        throw TessellariumUpdateError(1, "Automatic updates wait for an unmetered connection.");
}

void TessellariumUpdateService::scheduleNextScheduledCheck()
{
    // The wake arms the next one whether it began a cycle, found one in flight or was refused by
    // the gate, so one refusal does not end the series.
    scheduledCheck_ = ScheduledWake::after(kScheduledCheckInterval, [this] {
        try {
            mayPerformScheduledCheck(CheckKind::scheduled);
            if (!cycle_)
                beginCycle(CheckKind::scheduled);
        } catch (const TessellariumUpdateError&) {
            // Abandoned; the next gate change or interval asks again.
        }
        scheduleNextScheduledCheck();
    });
}

void TessellariumUpdateService::checkForUpdates()
{
    // Recorded before the cases are told apart, so an attempt that is turned away below still
    // shows when it was made and drops the previous error.
    update([](auto& s) {
        s.lastCheckStartedAt = tess::now();
        s.lastErrorDescription.reset();
    });
    if (state.get().distributionChannel == TessellariumDistributionChannel::appStore) {
        update([](auto& s) {
            s.statusText = kAppStoreText;
            s.lastCheckFinishedAt = tess::now();
        });
        return;
    }
    if (!hasUpdater_) {
        update([](auto& s) {
            s.statusText = "The updater has not started yet.";
            s.lastErrorDescription = "The updater has not started yet.";
            s.lastCheckFinishedAt = tess::now();
        });
        return;
    }
    // Joins the cycle in flight: its finish clears isChecking and reports for this request too.
    // cycleIsUserInitiated_ keeps the value of whoever began the cycle, which is how cancelCheck
    // knows to leave a scheduled one running.
    if (cycle_) {
        update([](auto& s) {
            s.isChecking = true;
            s.statusText = "An update check is already in progress.";
        });
        startCheckTimeout();
        return;
    }
    update([](auto& s) {
        s.isChecking = true;
        s.statusText = "Checking for updates...";
        s.lastCheckFinishedAt.reset();
    });
    // Started before the cycle, so that a cycle that ends early, for instance without a feed URL,
    // finds the timeout and cancels it.
    startCheckTimeout();
    beginCycle(CheckKind::userInitiated);
}

// The coroutine gathers a failure text, a newer version or neither; neither means up to date. The
// URL is worked out up front and captured by value, so the body keeps its own copy.
void TessellariumUpdateService::beginCycle(CheckKind kind)
{
    const auto url = feedURL();
    cycleIsUserInitiated_ = kind == CheckKind::userInitiated;
    cycle_ = TaskHandle<void>::start([this, url](std::stop_token token) -> QCoro::Task<void> {
        std::optional<std::string> failure;
        std::optional<std::string> newer;
        std::optional<std::string> releaseNotes;
        if (!url) {
            failure = "No update feed is configured for this copy of Tessellarium.";
        } else {
            std::optional<std::string> xml;
            try {
                auto fetch = fetcher_(*url);
                xml = co_await std::move(fetch);
            } catch (const CancellationError&) {
                // Nothing is published for a cancelled cycle, because cancelCheck writes the final
                // state itself.
                co_return;
            } catch (const std::exception&) {
                failure = kFeedUnreachableText;
            }
            // The fetcher may return normally, or fail in another way, although a stop was
            // requested; its late answer is dropped here.
            if (token.stop_requested())
                co_return;
            if (xml) {
                try {
                    const auto items = parseAppcastFeed(*xml);
                    if (const auto item = newestItemAbove(items, state.get().shortVersion)) {
                        // An item without a short version is shown under its version instead.
                        newer = item->shortVersion.empty() ? item->version : item->shortVersion;
                        releaseNotes = webPageLink(item->releaseNotesLink);
                    }
                } catch (const std::exception& error) {
                    failure = error.what();
                }
            }
        }
        if (token.stop_requested())
            co_return;
        // The cycle's handle is dropped once this body has returned.
        finishUpdateCycle(failure, newer, releaseNotes);
    });
}

void TessellariumUpdateService::cancelCheck()
{
    // A scheduled cycle that nobody joined leaves isChecking false, so it cannot be cancelled from
    // here.
    if (!state.get().isChecking)
        return;
    foregroundCheckTimeoutTask_.reset();
    if (cycle_ && cycleIsUserInitiated_) {
        // Released on the next turn, as a finished cycle's handle is.
        cycle_->cancel();
        auto abandoned = std::make_shared<TaskHandle<void>>(std::move(*cycle_));
        // Moving the handle out leaves the optional engaged. Without this reset the next check
        // would take the abandoned cycle for a running one and join it.
        cycle_.reset();
        eventloop::postToMainThread([abandoned] {});
    }
    update([](auto& s) {
        s.isChecking = false;
        s.lastCheckFinishedAt = tess::now();
        s.lastErrorDescription.reset();
        s.statusText = s.allowsAutomaticChecksOnCurrentNetwork ? kReadyText : kWaitingText;
    });
}

void TessellariumUpdateService::startCheckTimeout()
{
    // Ends only the wait the person sees. cycle_ is left alone, so a feed answer arriving after
    // the 60 s still goes through finishUpdateCycle and replaces the timeout text, and a check
    // asked for before that joins the same cycle.
    foregroundCheckTimeoutTask_ = TaskHandle<void>::start([this](std::stop_token token) -> QCoro::Task<void> {
        try {
            auto wait = sleepFor(60s, token);
            co_await std::move(wait);
        } catch (const CancellationError&) {
            co_return;
        }
        if (!state.get().isChecking)
            co_return;
        update([](auto& s) {
            s.isChecking = false;
            s.lastCheckFinishedAt = tess::now();
            s.lastErrorDescription = "The update check timed out. Try again later.";
            s.statusText = "The update check timed out. Try again later.";
        });
    });
}

void TessellariumUpdateService::finishUpdateCycle(const std::optional<std::string>& errorDescription,
                                                  std::optional<std::string> newerVersion,
                                                  std::optional<std::string> releaseNotesLink)
{
    if (foregroundCheckTimeoutTask_) {
        foregroundCheckTimeoutTask_->cancel();
    }
    update([&](auto& s) {
        s.isChecking = false;
        s.lastCheckFinishedAt = tess::now();
        // A finished cycle replaces the earlier offer, so one that failed clears it. The version
        // is copied, not moved, because the lines below still test it.
        s.availableVersion = newerVersion;
        s.availableReleaseNotesLink = newerVersion ? std::move(releaseNotesLink) : std::nullopt;
        if (errorDescription) {
            s.lastErrorDescription = *errorDescription;
            s.statusText = *errorDescription;
        } else {
            s.lastErrorDescription.reset();
            // A newer version of 2.4 gives "Tessellarium 2.4 is available."
            s.statusText = newerVersion ? "Tessellarium " + *newerVersion + " is available."
                                        : "Tessellarium is up to date.";
        }
    });
    // Released on the next turn: this may run inside the cycle's own body.
    if (cycle_) {
        auto finished = std::make_shared<TaskHandle<void>>(std::move(*cycle_));
        cycle_.reset();
        eventloop::postToMainThread([finished] {});
    }
}

} // namespace tess
