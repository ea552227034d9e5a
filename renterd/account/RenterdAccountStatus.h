#pragma once

#include "renterd/account/TessellariumAccountService.h"
#include "renterd/account/TessellariumAccountUsageSnapshot.h"

#include <exception>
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

class RenterdService;

class RenterdAccountStatus {
public:
    static constexpr double kHeartbeatIntervalSeconds = 300;

    explicit RenterdAccountStatus(RenterdService& service);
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
    static QCoro::Task<void> runAccountStatusHeartbeat(RenterdService* service, std::string heartbeatID,
                                                       std::uint64_t generation);
    // Whether an account service address is set; without one the account state reads "not signed
    // in" (an address of the wrong form: an account failure with its reason).
    bool showAccountServiceAddressInState();
    void recordAccountTransportInterruption(const std::exception_ptr& error, std::uint64_t generation);
    void throwIfStaleOrFrozen(std::uint64_t generation, const char* operationTitle) const;
    void ensureAutomaticTransfersAllowed(const std::string& operationName) const;
    std::optional<std::string> activeSeedPhrase() const;

    RenterdService& service_;
    std::unique_ptr<TessellariumAccountService> wire_;
};

} // namespace tess
