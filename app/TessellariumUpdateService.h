#pragma once

#include "core/runtime/Published.h"
#include "core/runtime/TaskHandle.h"
#include "platform/TimeSource.h"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include <qcoro/qcorotask.h>

namespace tess {

class TessellariumInternetUsageService;
struct TessellariumInternetUsageState;

enum class TessellariumDistributionChannel { appStore, website, development };

struct TessellariumUpdateState {
    std::string shortVersion = "0.0.0";
    std::string buildVersion = "0";
    TessellariumDistributionChannel distributionChannel = TessellariumDistributionChannel::website;
    std::string statusText = "Not checked";
    bool isStarted = false;
    bool isChecking = false;
    bool allowsAutomaticChecksOnCurrentNetwork = false;
    std::optional<std::chrono::system_clock::time_point> lastCheckStartedAt;
    std::optional<std::chrono::system_clock::time_point> lastCheckFinishedAt;
    std::optional<std::string> lastErrorDescription;
    // The newer version the feed offers, when there is one. It is only offered: nothing is downloaded.
    std::optional<std::string> availableVersion;
    // That version's release-notes page, when the feed names a web page (http or https) for it.
    std::optional<std::string> availableReleaseNotesLink;
    bool operator==(const TessellariumUpdateState&) const = default;
};

// A refused scheduled check (the network gate).
class TessellariumUpdateError : public std::runtime_error {
public:
    TessellariumUpdateError(int code, const std::string& sentence) : std::runtime_error(sentence), code(code)
    {
    }
    int code;
};

// Keeps the program up to date by reading the appcast feed and offering a newer version; it never
// downloads or installs code. Scheduled checks run only on a network the internet usage policy treats
// as unmetered; a check the person started is bounded by 60 s. Main thread only.
class TessellariumUpdateService {
public:
    enum class CheckKind { userInitiated, scheduled, informationOnly };
    // Fetches the feed at the URL; throws on a transport failure.
    using FeedFetcher = std::function<QCoro::Task<std::string>(std::string url)>;

    // What a check that could not fetch the feed records (the transport's own sentence is in English
    // only and names no update check).
    static constexpr const char* kFeedUnreachableText = "The update feed could not be reached.";

    // Fetches over the network (Qt's access manager), bounded by the check's minute.
    static QCoro::Task<std::string> fetchOverNetwork(std::string url);

    static constexpr const char* kFeedPath = "/updates/appcast.xml";
    static constexpr std::chrono::hours kScheduledCheckInterval{24};

    static TessellariumUpdateService& shared();

    // feedHost: the update endpoint (scheme and host); none leaves updates unconfigured.
    TessellariumUpdateService(TessellariumInternetUsageService& internet, std::optional<std::string> feedHost,
                              FeedFetcher fetcher, std::string shortVersion, std::string buildVersion,
                              TessellariumDistributionChannel channel);
    ~TessellariumUpdateService();

    Published<TessellariumUpdateState> state;

    void start();
    void stop();
    void checkForUpdates();
    // The person gave up the check they started: it stops waiting, and a cycle it started is
    // abandoned, so no answer of it comes later. A scheduled cycle it joined runs on.
    void cancelCheck();
    void refreshNetworkGate();
    // Throws TessellariumUpdateError (code 1) for a scheduled check on a refused network.
    void mayPerformScheduledCheck(CheckKind kind) const;
    void startCheckTimeout();
    void finishUpdateCycle(const std::optional<std::string>& errorDescription,
                           std::optional<std::string> newerVersion,
                           std::optional<std::string> releaseNotesLink = std::nullopt);

    std::optional<std::string> feedURL() const;

    static bool networkAllowsScheduledChecks(const TessellariumInternetUsageState& state);

private:
    void beginCycle(CheckKind kind);
    void scheduleNextScheduledCheck();
    void update(const std::function<void(TessellariumUpdateState&)>& change);

    TessellariumInternetUsageService& internet_;
    std::optional<std::string> feedHost_;
    FeedFetcher fetcher_;
    std::optional<Subscription> networkStateCancellable_;
    std::optional<TaskHandle<void>> foregroundCheckTimeoutTask_;
    std::optional<TaskHandle<void>> cycle_;
    bool cycleIsUserInitiated_ = false;
    std::optional<ScheduledWake> scheduledCheck_;
    bool hasUpdater_ = false;
};

} // namespace tess
