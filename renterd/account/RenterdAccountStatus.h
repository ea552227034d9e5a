#pragma once

#include "renterd/account/TessellariumAccountService.h"
#include "renterd/account/TessellariumAccountUsageSnapshot.h"

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include <qcoro/qcorotask.h>

// The daemon service's account work: the one account request every call to the account service
// carries, the status report with its retries and the heartbeat that sends it every 300 s, the login
// start for "Manage account", and feedback and bug reports. Its state (the account-state generation,
// the shared report task and the heartbeat markers) lives in RenterdAccountActivity, which the
// supervisor also clears when network use stops. Main thread only.
namespace tess {

class RenterdAccountActivity;
class TessellariumSettingsProviding;
struct RenterdCampaignFenceState;
struct RenterdLiveState;
struct TessellariumAccountStateUpdate;
struct TessellariumAccountUsageEngineFigures;
struct TessellariumInternetUsageState;
template <class T>
class Published;
enum class TessellariumRedundancyPreset;
namespace http {
class Session;
}

class RenterdAccountStatus {
public:
    static constexpr double kHeartbeatIntervalSeconds = 300;

    // What the account work needs of the daemon service.
    struct Needs {
        // Expires when the service goes: the account work still running for it then ends untouched.
        std::weak_ptr<const void> serviceLifetime;
        TessellariumSettingsProviding& settings;
        // The daemon client's session for short API calls, which the account service's calls share.
        std::shared_ptr<http::Session> session;
        // The account tasks' state, which the supervisor also clears when network use stops.
        RenterdAccountActivity& activity;
        const Published<RenterdLiveState>& liveState;
        // One refresh of the live state with the current launch configuration; throws its failure.
        std::function<QCoro::Task<void>(std::stop_token)> refreshLiveState;
        // Applies an account state transition to the live state; false when it was refused.
        std::function<bool(const TessellariumAccountStateUpdate&)> applyAccountStateUpdate;
        std::function<TessellariumRedundancyPreset()> selectedRedundancyPreset;
        std::function<TessellariumAccountUsageEngineFigures()> accountUsageEngineFigures;
        std::function<TessellariumInternetUsageState()> internetUsageState;
        std::function<RenterdCampaignFenceState()> campaignFenceState;
        std::function<bool()> isOwnerFreezeActive;
        std::function<bool()> isAutomaticSchedulingSuspended;
        std::function<bool()> didPrepareForApplicationTermination;
        std::function<bool()> isRenterdStateReplacementActive;
        // The active seed phrase: as the keychain holds it (under the owner freeze, when nothing may be
        // migrated), and through the launch configuration otherwise.
        std::function<std::optional<std::string>()> readActiveWalletSeedPhrase;
        std::function<std::optional<std::string>()> activeWalletSeedPhrase;
        // An account action for the activity log.
        std::function<void(const std::string&)> logAccountAction;
    };

    explicit RenterdAccountStatus(Needs needs);
    ~RenterdAccountStatus();
    RenterdAccountStatus(const RenterdAccountStatus&) = delete;
    RenterdAccountStatus& operator=(const RenterdAccountStatus&) = delete;

    // ---- What the calls carry ----

    // The usage and cost record, computed now from the published states. Never throws.
    TessellariumAccountUsageSnapshot accountUsageSnapshot() const;
    // This machine's device ID; refused while the owner freeze is active, store failures as
    // RenterdServiceError.
    std::string ensureAccountDeviceIdentity() const;
    // The account ID and the login token of the stored wallet seed; "No persisted renterd wallet seed
    // phrase exists yet." without one.
    std::string accountIDOfPersistedSeed() const;
    std::string accountLoginTokenHex() const;
    TessellariumAccountLoginStartRequest
    makeAccountServiceRequest(std::optional<TessellariumBugReportPayload> report = std::nullopt,
                              std::optional<TessellariumFeedbackPayload> feedback = std::nullopt) const;

    // ---- The flows ----

    // Returns once the local wallet state is loaded, refreshing the live state for at most 15 s.
    QCoro::Task<void> awaitLocalAccountBalance(std::stop_token token = {});
    // Returns when a status report that started after this call's checks (or the one in flight) was
    // accepted.
    QCoro::Task<void> refreshAccountState(std::stop_token token = {});
    // The account website's login address for "Manage account".
    QCoro::Task<std::string> startAccountLogin(std::stop_token token = {});
    QCoro::Task<TessellariumSubmissionResult> submitFeedback(std::string email, std::string message,
                                                             std::stop_token token = {});
    QCoro::Task<TessellariumSubmissionResult> submitBugReport(std::string email, std::string description,
                                                              std::string diagnosticLogText,
                                                              std::stop_token token = {});

    // Called at the end of each live-state refresh pass: starts the heartbeat when one is due.
    void scheduleAccountStatusHeartbeatIfDue();
    // Abandons all account status work: the account changed under it.
    void resetAccountTelemetryState();

private:
    QCoro::Task<void> runAccountStatusReportTask(std::string taskID, std::stop_token token);
    QCoro::Task<void> sendAccountStatusReport(std::stop_token token);
    QCoro::Task<void> startAccountStatusReportAndWait(std::stop_token token);
    static QCoro::Task<void> runAccountStatusHeartbeat(RenterdAccountStatus* status, std::string heartbeatID,
                                                       std::uint64_t generation);
    // Whether an account service address is set; without one the account state reads "not signed
    // in" (an address of the wrong form: an account failure with its reason).
    bool showAccountServiceAddressInState();
    void recordAccountTransportInterruption(const std::exception_ptr& error, std::uint64_t generation);
    void throwIfStaleOrFrozen(std::uint64_t generation, const char* operationTitle) const;
    void ensureAutomaticTransfersAllowed(const std::string& operationName) const;
    std::optional<std::string> activeSeedPhrase() const;

    Needs needs_;
    std::unique_ptr<TessellariumAccountService> wire_;
};

} // namespace tess
