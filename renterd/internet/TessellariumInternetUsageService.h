#pragma once

#include "core/TessellariumInternetUsagePolicy.h"
#include "core/TessellariumUserInitiatedTransferKind.h"
#include "core/runtime/Published.h"
#include "platform/network/NetworkPathMonitor.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include <qcoro/qcorotask.h>

namespace tess {

class TessellariumSettingsProviding;
template <class T> class TaskHandle;

enum class TessellariumNetworkPathStatus { satisfied, unsatisfied, requiresConnection };

// The published record of the internet usage policy and the network path it applies to. Speeds are
// megabits per second; 0 or less means no limit.
struct TessellariumInternetUsageState {
    using Time = std::chrono::system_clock::time_point;

    TessellariumInternetUsagePolicy policy = TessellariumInternetUsagePolicy::automatic;
    TessellariumNetworkPathStatus pathStatus = TessellariumNetworkPathStatus::satisfied;
    bool isExpensive = false;
    bool isConstrained = false;
    // From "wifi", "wiredEthernet", "cellular", "loopback", "other", in that order.
    std::vector<std::string> availableInterfaceTypes;
    double customUploadMegabitsPerSecond = 20;
    double customDownloadMegabitsPerSecond = 50;
    double automaticUploadMegabitsPerSecond = 20;
    double automaticDownloadMegabitsPerSecond = 20;
    std::optional<Time> lastAutomaticAdjustmentAt;
    std::optional<Time> lastAppliedAt;
    std::optional<std::string> lastApplyErrorDescription;
    bool isUserApprovedTransferActive = false;
    bool isNetworkActivitySuspended = false;

    bool allowsAutomaticTransfers() const;
    // Whether automatic (background) transfers must wait now.
    bool blocksAutomaticTransfers() const { return !allowsAutomaticTransfers(); }
    // The automatic policy holds back because the link is metered or in Low Data Mode.
    bool isPausedForMeteredConnection() const;
    // A one-word badge.
    std::string shortStatusLabel() const;
    // The sentence that describes the policy and the network path for the user.
    std::string statusDescription() const;
    // Nothing while background transfers may run, else the status description.
    std::optional<std::string> automaticTransferBlockReason() const;
    // Defined out of line: one compiled copy, not one in every unit that copies the record.
    TessellariumInternetUsageState();
    TessellariumInternetUsageState(const TessellariumInternetUsageState&);
    TessellariumInternetUsageState(TessellariumInternetUsageState&&) noexcept;
    TessellariumInternetUsageState& operator=(const TessellariumInternetUsageState&);
    TessellariumInternetUsageState& operator=(TessellariumInternetUsageState&&) noexcept;
    ~TessellariumInternetUsageState();

    bool operator==(const TessellariumInternetUsageState&) const;
};

std::string_view displayLabel(TessellariumInternetUsagePolicy policy);

// The persisted choice: the policy (older texts read as their successors) and the two custom caps.
struct TessellariumInternetUsageSettings {
    TessellariumInternetUsagePolicy policy = TessellariumInternetUsagePolicy::automatic;
    double customUploadMegabitsPerSecond = 20;
    double customDownloadMegabitsPerSecond = 50;
};
TessellariumInternetUsageSettings loadInternetUsageSettings(TessellariumSettingsProviding& settings);

// Mbit/s to bytes per second (halves away from zero); 0 for 0 or less.
std::int64_t bytesPerSecondForMegabits(double megabitsPerSecond);
// The speed ladder's next limit for one direction under the automatic policy, from the current limit,
// the measured speed, the worker counts and whether the daemon reports an error.
double adaptedAutomaticSpeed(double limit, double measuredSpeed, std::int64_t workerCount,
                             std::int64_t healthyWorkerCount, bool daemonReportsError);

// What the policy reads of the daemon.
struct TessellariumDaemonNetworkView {
    bool isApiResponsive = false;
    double uploadSpeedMegabitsPerSecond = 0;
    double downloadSpeedMegabitsPerSecond = 0;
    std::int64_t uploaderCount = 0;
    std::int64_t healthyUploaderCount = 0;
    std::int64_t downloaderCount = 0;
    std::int64_t healthyDownloaderCount = 0;
    bool hasError = false;
    std::int64_t confirmedUploadBytesPerSecond = 0;
    std::int64_t confirmedDownloadBytesPerSecond = 0;
    bool isBandwidthPaused = false;
};

// The neighbours the service acts on. withInternetUsageDefaults (renterd/RenterdServiceDefaults.h)
// fills absent entries with the daemon service's own (the process-wide one for shared()); entries
// still absent do nothing.
struct TessellariumInternetUsageCollaborators {
    std::function<bool()> ownerFreezeIsActive;
    std::function<void(const std::string& source, const std::string& kind, const std::string& message)>
        appendActivity;
    std::function<QCoro::Task<bool>(bool suspended, std::string reason)> setNetworkActivitySuspended;
    std::function<QCoro::Task<void>(std::int64_t upload, std::int64_t download, bool paused, std::stop_token)>
        applyBandwidthLimits;
    std::function<TessellariumDaemonNetworkView()> daemonView;
    // Common Documents and Zira stop their network work for blocked internet. Default: nothing runs
    // until those controllers take part.
    std::function<void()> stopNetworkWorkForBlockedInternet;
    // The backup engine retries a backup that waits for connectivity. Default: nothing waits.
    std::function<void()> connectionIsUsableAgain;
};

// The single owner of the internet usage state: it watches the network path, keeps the policy and the
// custom caps in the settings, gates background transfers, adapts the automatic speeds, keeps the
// approvals of person-started transfers on metered links and applies the policy to the daemon.
// Main thread only.
class TessellariumInternetUsageService {
public:
    static constexpr const char* kPolicySettingsKey = "TessellariumInternetUsagePolicy";
    static constexpr const char* kCustomUploadSettingsKey = "TessellariumCustomUploadMegabitsPerSecond";
    static constexpr const char* kCustomDownloadSettingsKey = "TessellariumCustomDownloadMegabitsPerSecond";

    static TessellariumInternetUsageService& shared();

    TessellariumInternetUsageService(TessellariumSettingsProviding& settings,
                                     std::unique_ptr<NetworkPathMonitor> monitor,
                                     TessellariumInternetUsageCollaborators collaborators = {});
    ~TessellariumInternetUsageService();
    TessellariumInternetUsageService(const TessellariumInternetUsageService&) = delete;
    TessellariumInternetUsageService& operator=(const TessellariumInternetUsageService&) = delete;

    Published<TessellariumInternetUsageState> state;
    // Asked before a person-started transfer on a metered or Low Data link; empty until the
    // application installs one, and an empty handler means "not approved".
    std::function<bool(TessellariumUserInitiatedTransferKind)> meteredTransferApprovalHandler;

    // Once per process: starts the path monitor and the speed adaptation loop. Later calls do nothing.
    void startMonitoring();
    bool didStartMonitoring() const { return didStartMonitoring_; }
    // The backup engine's recovery when an application of the policy finds the daemon usable again
    // (connectionIsUsableAgain); installed by the program's composition root.
    void installConnectionIsUsableAgain(std::function<void()> handler)
    {
        collaborators_.connectionIsUsableAgain = handler ? std::move(handler) : [] {};
    }
    // Common Documents' stop of its network work when internet use becomes blocked
    // (stopNetworkWorkForBlockedInternet); installed by the program's composition root.
    void installStopNetworkWorkForBlockedInternet(std::function<void()> handler)
    {
        collaborators_.stopNetworkWorkForBlockedInternet = handler ? std::move(handler) : [] {};
    }
    // At application termination, while the event loop still runs: ends the adaptation loop and every
    // application under way; later calls to apply the policy do nothing.
    void stop();

    void setPolicy(TessellariumInternetUsagePolicy policy);
    void setCustomSpeeds(double uploadMegabitsPerSecond, double downloadMegabitsPerSecond);
    // Re-reads the persisted choice after another component replaced the settings.
    void reloadSettings();
    // The settings the policy and its custom speeds are kept in.
    TessellariumSettingsProviding& settings() const { return settings_; }
    // Returns while the policy lets background transfers run now; otherwise throws stageFailed
    // "Internet usage" with "<operationName> is waiting: <reason>".
    void ensureAutomaticTransfersAllowed(const std::string& operationName) const;

    // Applies the policy to the daemon: stops it while the gate is closed, else lets it run with the
    // policy's limits. Applications run one at a time in the order asked. Never throws.
    QCoro::Task<void> applyCurrentPolicyToRenterd(bool force);
    // The same, forced, in a task of its own that nobody waits for.
    void applyCurrentPolicyToRenterdLater();
    // One step of the adaptation loop (the loop runs it every 5 s).
    QCoro::Task<void> adaptAutomaticSpeeds();

    // A person-started transfer: an approval ID when the person approved a metered link for it, none
    // when no approval was needed. An approval covers that transfer only: background work stays held
    // back, and it ends with endUserInitiatedTransfer of its ID.
    QCoro::Task<std::optional<std::string>> beginUserInitiatedTransfer(TessellariumUserInitiatedTransferKind kind,
                                                                       std::string operationName,
                                                                       bool skipsApprovalPrompt);
    void endUserInitiatedTransfer(const std::optional<std::string>& approvalID);

private:
    void applyPath(const NetworkPathState& path);
    void startDetached(std::function<QCoro::Task<void>(TessellariumInternetUsageService&)> work);
    static QCoro::Task<void> runApplication(std::weak_ptr<bool> alive, TessellariumInternetUsageService* service,
                                            std::shared_ptr<TaskHandle<void>> previous, bool force,
                                            std::stop_token token);
    QCoro::Task<void> applyBlocked(std::stop_token token);
    QCoro::Task<void> applyAllowed(bool force, std::stop_token token);
    static QCoro::Task<void> adaptationLoop(std::weak_ptr<bool> alive, TessellariumInternetUsageService* service,
                                            std::stop_token token);
    bool mayContinue(const std::stop_token& token) const;
    void update(const std::function<void(TessellariumInternetUsageState&)>& change);

    TessellariumSettingsProviding& settings_;
    std::unique_ptr<NetworkPathMonitor> monitor_;
    TessellariumInternetUsageCollaborators collaborators_;
    bool didStartMonitoring_ = false;
    bool isStopped_ = false;
    std::uint64_t monitorGeneration_ = 0;
    std::optional<NetworkPathState> lastPath_;
    std::set<std::string> activeUserTransferApprovalIDs_;
    std::shared_ptr<TaskHandle<void>> policyApplicationTask_;
    std::shared_ptr<TaskHandle<void>> adaptationTask_;
    std::vector<std::shared_ptr<TaskHandle<void>>> detachedTasks_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// The refusal of ensureAutomaticTransfersAllowed for a given state, for callers that hold one.
void ensureAutomaticTransfersAllowed(const TessellariumInternetUsageState& state, const std::string& operationName);

} // namespace tess
