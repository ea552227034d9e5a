#include "renterd/account/RenterdAccountStatus.h"

#include "core/BackupEngineError.h"
#include "core/UUID.h"
#include "core/runtime/Cancellation.h"
#include "core/runtime/Sleep.h"
#include "core/runtime/TaskHandle.h"
#include "platform/HttpSession.h"
#include "platform/TimeSource.h"
#include "renterd/RenterdServiceError.h"
#include "renterd/RenterdServiceFailures.h"
#include "renterd/RenterdText.h"
#include "renterd/account/RenterdAccountActivity.h"
#include "renterd/account/TessellariumAccountDeviceIdentityStore.h"
#include "core/runtime/Published.h"
#include "renterd/RenterdServiceCollaborators.h"
#include "renterd/client/RenterdFailureClassification.h"
#include "renterd/configuration/TessellariumRedundancyPreset.h"
#include "renterd/internet/TessellariumInternetUsageService.h"
#include "renterd/livestate/RenterdLiveState.h"

#include <QCoreApplication>
#include <QString>
#include <QSysInfo>
#include <QUrl>

#include <limits>

namespace tess {

namespace {

using namespace std::chrono_literals;

constexpr const char* kRefreshingTitle = "Refreshing Tessellarium account";
constexpr const char* kManageAccountTitle = "Manage account";
constexpr const char* kFeedbackTitle = "Submitting Tessellarium feedback";
constexpr const char* kBugReportTitle = "Submitting a Tessellarium bug report";
constexpr const char* kNoSeed = "No persisted renterd wallet seed phrase exists yet.";
constexpr const char* kNotSignedInStatus = "not signed in";
// An accepted report whose reply names no status of its own.
constexpr const char* kSignedInStatus = "signed in";

BackupEngineError freezeRefusal(const std::string& operationTitle)
{
    return BackupEngineError::stageFailed(
        "Fresh Installation owner freeze",
        operationTitle +
            " is unavailable while the exact Fresh Installation transaction preserves owner state.");
}

TessellariumAccountStateTransitionError staleGeneration()
{
    return TessellariumAccountStateTransitionError(
        TessellariumAccountStateTransitionError::Kind::staleAccountStateGeneration);
}

// The service is gone: the work that still runs for it ends without touching it.
void requireService(const std::weak_ptr<const void>& lifetime)
{
    if (lifetime.expired())
        throw CancellationError();
}

std::string trimmed(const std::string& text)
{
    return QString::fromStdString(text).trimmed().toStdString();
}

std::string applicationShortVersion()
{
    return QCoreApplication::applicationVersion().toStdString();
}

} // namespace

RenterdAccountStatus::RenterdAccountStatus(Needs needs) : needs_(std::move(needs))
{
    TessellariumAccountService::Collaborators c;
    c.makeAccountServiceRequest = [this] { return makeAccountServiceRequest(); };
    // Feedback and bug reports wait like every other transfer while the policy holds them back.
    c.ensureTransfersAllowed = [this](const std::string& operationName) {
        ensureAutomaticTransfersAllowed(operationName);
    };
    c.log = [this](const std::string& message) { needs_.logAccountAction(message); };
    wire_ = std::make_unique<TessellariumAccountService>(needs_.settings, needs_.session, std::move(c));
}

RenterdAccountStatus::~RenterdAccountStatus() = default;

// ---- What the calls carry ----

TessellariumAccountUsageSnapshot RenterdAccountStatus::accountUsageSnapshot() const
{
    return makeAccountUsageSnapshot(needs_.liveState.get(), needs_.accountUsageEngineFigures(),
                                    needs_.selectedRedundancyPreset(), now());
}

std::string RenterdAccountStatus::ensureAccountDeviceIdentity() const
{
    if (needs_.isOwnerFreezeActive())
        throw freezeRefusal("Creating or migrating Tessellarium account identity");
    const TessellariumAccountDeviceIdentityStore store([this] {
        needs_.logAccountAction(
            "Migrated this Mac's stable account identity to the signed data-protection Keychain.");
    });
    try {
        return store.loadOrCreateDeviceID();
    } catch (const TessellariumAccountDeviceIdentityStoreError& error) {
        using Kind = TessellariumAccountDeviceIdentityStoreError::Kind;
        switch (error.kind()) {
        case Kind::unreadableKeychainValue:
            throw RenterdServiceError::withText(RenterdServiceError::Kind::unreadableLegacyKeychainSecret,
                                                error.itemName());
        case Kind::keychainFailure:
            throw RenterdServiceError::keychainFailure(error.status());
        case Kind::migrationReadbackFailed:
            throw RenterdServiceError::withText(
                RenterdServiceError::Kind::seedGenerationFailed,
                "Tessellarium could not verify the migrated account device identity.");
        }
        throw;
    }
}

std::optional<std::string> RenterdAccountStatus::activeSeedPhrase() const
{
    // Under the owner freeze the keychain is read as it is: no migration may write to it.
    if (needs_.isOwnerFreezeActive())
        return needs_.readActiveWalletSeedPhrase();
    return needs_.activeWalletSeedPhrase();
}

std::string RenterdAccountStatus::accountIDOfPersistedSeed() const
{
    const auto seed = activeSeedPhrase();
    if (!seed)
        throw RenterdServiceError::withText(RenterdServiceError::Kind::seedGenerationFailed, kNoSeed);
    return accountIDForSeedPhrase(*seed);
}

std::string RenterdAccountStatus::accountLoginTokenHex() const
{
    const auto seed = activeSeedPhrase();
    if (!seed)
        throw RenterdServiceError::withText(RenterdServiceError::Kind::seedGenerationFailed, kNoSeed);
    return accountLoginTokenHexForSeedPhrase(*seed);
}

TessellariumAccountLoginStartRequest
RenterdAccountStatus::makeAccountServiceRequest(std::optional<TessellariumBugReportPayload> report,
                                                std::optional<TessellariumFeedbackPayload> feedback) const
{
    // Every call goes to the account service: without one set up the call fails here, before a device
    // identity is made for a request that is never sent.
    if (!accountServiceBaseAddress(needs_.settings))
        throw accountFailure("Sign in to your Tessellarium account first: no account service is set up.");
    const auto snapshot = accountUsageSnapshot();
    TessellariumAccountLoginStartRequest request;
    request.accountID = accountIDOfPersistedSeed();
    request.loginTokenHex = accountLoginTokenHex();
    const auto live = needs_.liveState.get();
    request.walletAddress = live.walletAddress;
    request.deviceID = ensureAccountDeviceIdentity();
    if (const auto version = applicationShortVersion(); !version.empty())
        request.appVersion = version;
    request.redundancyPreset =
        std::string(rawValue(needs_.selectedRedundancyPreset()));
    request.protectedBytes = snapshot.protectedBytes;
    request.monthlyCostCents = static_cast<std::int64_t>(
        std::min<std::uint64_t>(snapshot.monthlyCostCents, std::numeric_limits<std::int64_t>::max()));
    request.monthlyCostMicros = snapshot.monthlyCostMicros;
    request.monthlyCostText = snapshot.monthlyCostText;
    request.selectedStoragePricePer100GBHastings = snapshot.selectedStoragePricePer100GBHastings;
    request.selectedStoragePricePer100GBText = snapshot.selectedStoragePricePer100GBText;
    request.selectedStoragePricePer100GBTPText = snapshot.selectedStoragePricePer100GBTPText;
    request.walletConfirmedBalanceHastings = live.walletConfirmedBalanceHastings;
    request.monthlyCostHastings = snapshot.monthlyCostHastings;
    request.timestamp = std::chrono::duration<double>(now().time_since_epoch()).count();
    request.report = std::move(report);
    request.feedback = std::move(feedback);
    return request;
}

// ---- The flows ----

void RenterdAccountStatus::ensureAutomaticTransfersAllowed(const std::string& operationName) const
{
    tess::ensureAutomaticTransfersAllowed(needs_.internetUsageState(), operationName);
}

void RenterdAccountStatus::throwIfStaleOrFrozen(std::uint64_t generation, const char* operationTitle) const
{
    if (needs_.isOwnerFreezeActive())
        throw freezeRefusal(operationTitle);
    if (needs_.activity.accountStateGeneration() != generation ||
        needs_.isRenterdStateReplacementActive())
        throw staleGeneration();
}

QCoro::Task<void> RenterdAccountStatus::awaitLocalAccountBalance(std::stop_token token)
{
    const auto lifetime = needs_.serviceLifetime;
    if (needs_.liveState.get().hasLoadedWalletState)
        co_return;
    const auto deadline = now() + 15s;
    while (now() < deadline) {
        requireService(lifetime);
        if (!token.stop_requested() && !needs_.didPrepareForApplicationTermination() &&
            !needs_.isOwnerFreezeActive()) {
            try {
                auto refreshing = needs_.refreshLiveState(token);
                co_await refreshing;
            } catch (...) {
                // A failed refresh only means another look after the pause.
            }
        }
        requireService(lifetime);
        if (needs_.liveState.get().hasLoadedWalletState)
            co_return;
        throwIfCancelled(token);
        co_await sleepFor(200ms, token);
    }
    throw accountFailure("Ziz3 Oreve is still loading the local account balance. Please try again shortly.");
}

QCoro::Task<void> RenterdAccountStatus::refreshAccountState(std::stop_token token)
{
    const auto lifetime = needs_.serviceLifetime;
    if (needs_.isOwnerFreezeActive())
        throw freezeRefusal(kRefreshingTitle);
    const auto generation = needs_.activity.accountStateGeneration();
    if (needs_.isRenterdStateReplacementActive())
        throw accountFailure("Tessellarium account state is being replaced safely.");
    auto balance = awaitLocalAccountBalance(token);
    co_await balance;
    requireService(lifetime);
    throwIfStaleOrFrozen(generation, kRefreshingTitle);

    auto& activity = needs_.activity;
    if (activity.hasActiveAccountTelemetryTask()) {
        const auto rememberedID = activity.activeAccountTelemetryTaskID();
        std::exception_ptr failure;
        try {
            auto shared = activity.accountStatusReportResult();
            co_await shared;
        } catch (...) {
            failure = std::current_exception();
        }
        requireService(lifetime);
        if (!failure) {
            throwIfStaleOrFrozen(generation, kRefreshingTitle);
            co_return;
        }
        if (needs_.activity.accountStateGeneration() != generation ||
            needs_.isRenterdStateReplacementActive())
            throw staleGeneration();
        // A report cancelled under us is sent again while transfers may run; every other failure is
        // the answer.
        if (!isCancellationLikeError(failure) ||
            needs_.internetUsageState().blocksAutomaticTransfers())
            std::rethrow_exception(failure);
        if (rememberedID)
            needs_.activity.clearAccountStatusTaskIfCurrent(*rememberedID);
        if (needs_.activity.accountStateGeneration() != generation)
            throw staleGeneration();
    }
    auto reporting = startAccountStatusReportAndWait(token);
    co_await reporting;
    requireService(lifetime);
    throwIfStaleOrFrozen(generation, kRefreshingTitle);
}

QCoro::Task<void> RenterdAccountStatus::startAccountStatusReportAndWait(std::stop_token token)
{
    const std::string taskID = UUID::random().uuidString();
    auto task = TaskHandle<void>::start([this, lifetime = needs_.serviceLifetime, taskID](std::stop_token own) {
        if (lifetime.expired())
            return []() -> QCoro::Task<void> {
                throw accountFailure("Tessellarium account management stopped.");
                co_return;
            }();
        return runAccountStatusReportTask(taskID, own);
    });
    needs_.activity.storeAccountStatusReportTask(std::move(task), taskID);
    auto shared = needs_.activity.accountStatusReportResult();
    (void)token;
    co_await shared;
}

QCoro::Task<void> RenterdAccountStatus::runAccountStatusReportTask(std::string taskID, std::stop_token token)
{
    const auto lifetime = needs_.serviceLifetime;
    std::exception_ptr failure;
    for (int attempt = 0;; ++attempt) {
        failure = nullptr;
        try {
            auto sending = sendAccountStatusReport(token);
            co_await sending;
            break;
        } catch (...) {
            failure = std::current_exception();
        }
        if (lifetime.expired() || !isRetryableAccountServiceError(failure) || attempt == 2)
            break;
        try {
            co_await sleepFor(std::chrono::milliseconds(400 * (attempt + 1)), token);
        } catch (...) {
            failure = std::current_exception();
            break;
        }
    }
    if (!lifetime.expired())
        needs_.activity.clearAccountStatusTaskIfCurrent(taskID);
    if (failure)
        std::rethrow_exception(failure);
}

QCoro::Task<void> RenterdAccountStatus::sendAccountStatusReport(std::stop_token token)
{
    const auto lifetime = needs_.serviceLifetime;
    ensureAutomaticTransfersAllowed("Account status refresh");
    const auto generation = needs_.activity.accountStateGeneration();
    // The report speaks for this seed's account on this computer, so the account state names them
    // first; a state that already belongs to another account refuses, and nothing is reported for
    // this one until the daemon's local state has been replaced.
    needs_.applyAccountStateUpdate(TessellariumAccountStateUpdate::identityUpdate(
        TessellariumAccountIdentity{accountIDOfPersistedSeed(), ensureAccountDeviceIdentity()}));
    auto reporting = wire_->reportAccountStatus(token);
    const auto reply = co_await reporting;
    requireService(lifetime);
    if (needs_.activity.accountStateGeneration() != generation)
        throw CancellationError();
    if (!reply.updated)
        throw accountFailure("The Tessellarium account did not accept the current status.");
    // An accepted report is the account service's own word on the account: its status and price
    // replace what an earlier failure or interruption left, so the state recovers with the service.
    try {
        needs_.applyAccountStateUpdate(TessellariumAccountStateUpdate::serviceStatusUpdate(
            reply.serviceStatus.value_or(kSignedInStatus), reply.usdPrice, generation,
            needs_.activity.accountStateGeneration()));
    } catch (...) {
        // A refused transition leaves the state as it was.
    }
}

bool RenterdAccountStatus::showAccountServiceAddressInState()
{
    std::optional<std::string> address;
    std::optional<std::string> refusal;
    try {
        address = accountServiceBaseAddress(needs_.settings);
    } catch (const std::exception& error) {
        refusal = error.what();
    }
    if (address)
        return true;
    const auto generation = needs_.activity.accountStateGeneration();
    try {
        // With no account service nothing is ever sent: the account is not signed in, rather than
        // still being checked. An address of the wrong form is a failure the person can mend.
        needs_.applyAccountStateUpdate(
            refusal ? TessellariumAccountStateUpdate::accountFailure(*refusal, generation, generation)
                    : TessellariumAccountStateUpdate::serviceStatusUpdate(kNotSignedInStatus, std::nullopt,
                                                                          generation, generation));
    } catch (...) {
        // A refused transition leaves the state as it was.
    }
    return false;
}

void RenterdAccountStatus::scheduleAccountStatusHeartbeatIfDue()
{
    // Without an account service there is no heartbeat to start.
    if (!showAccountServiceAddressInState())
        return;
    auto& activity = needs_.activity;
    const auto fence = needs_.campaignFenceState();
    if (needs_.isAutomaticSchedulingSuspended() ||
        fence.isAutomaticSchedulingExplicitlySuspendedForMCPTests ||
        fence.isCampaignCleanupRecoverySealSuspensionPinned ||
        fence.suspendsAutomaticBackupSchedulingUntilCampaignAdmission)
        return;
    if (needs_.didPrepareForApplicationTermination() ||
        needs_.isRenterdStateReplacementActive())
        return;
    if (needs_.internetUsageState().blocksAutomaticTransfers())
        return;
    if (activity.isSendingAccountTelemetry())
        return;
    const auto& live = needs_.liveState.get();
    if (!live.isApiResponsive || !live.walletAddress)
        return;
    const auto current = now();
    if (activity.lastAccountTelemetryAttemptDate() != RenterdAccountActivity::distantPast() &&
        current - activity.lastAccountTelemetryAttemptDate() <
            std::chrono::duration<double>(kHeartbeatIntervalSeconds))
        return;
    try {
        if (!activeSeedPhrase())
            return;
    } catch (...) {
        return;
    }
    activity.setLastAccountTelemetryAttemptDate(current);
    const auto generation = activity.accountStateGeneration();
    const std::string heartbeatID = UUID::random().uuidString();
    activity.beginHeartbeat(
        heartbeatID, TaskHandle<void>::start([status = this, heartbeatID, generation](std::stop_token) {
            return runAccountStatusHeartbeat(status, heartbeatID, generation);
        }));
}

QCoro::Task<void> RenterdAccountStatus::runAccountStatusHeartbeat(RenterdAccountStatus* status,
                                                                  std::string heartbeatID,
                                                                  std::uint64_t generation)
{
    // The heartbeat's handle lives in the service's account activity, which cancels it when it goes;
    // from here on the account status (which the service owns) is touched only while the service
    // still exists.
    const auto lifetime = status->needs_.serviceLifetime;
    const auto stillCurrent = [&] {
        return !lifetime.expired() &&
               status->needs_.activity.activeAccountTelemetryHeartbeatID() == heartbeatID &&
               status->needs_.activity.accountStateGeneration() == generation &&
               !status->needs_.isRenterdStateReplacementActive();
    };
    if (stillCurrent()) {
        std::exception_ptr failure;
        try {
            auto refreshing = status->refreshAccountState();
            co_await refreshing;
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure && stillCurrent() && !isCancellationLikeError(failure)) {
            if (isRetryableAccountServiceError(failure)) {
                status->recordAccountTransportInterruption(failure, generation);
            } else {
                try {
                    status->needs_.applyAccountStateUpdate(TessellariumAccountStateUpdate::accountFailure(
                        localizedDescription(failure), generation,
                        status->needs_.activity.accountStateGeneration()));
                } catch (...) {
                    // A refused transition leaves the state as it was.
                }
            }
        }
    }
    if (!lifetime.expired())
        status->needs_.activity.endHeartbeatIfCurrent(heartbeatID);
}

void RenterdAccountStatus::recordAccountTransportInterruption(const std::exception_ptr& error,
                                                              std::uint64_t generation)
{
    try {
        needs_.applyAccountStateUpdate(
            TessellariumAccountStateUpdate::transportInterruption(
                localizedDescription(error), generation,
                needs_.activity.accountStateGeneration()));
    } catch (...) {
        // A refused transition leaves the state as it was.
    }
    // The next heartbeat is due 30 s from now instead of 300 s.
    needs_.activity.setLastAccountTelemetryAttemptDate(now() - 270s);
}

void RenterdAccountStatus::resetAccountTelemetryState()
{
    auto& activity = needs_.activity;
    activity.advanceAccountStateGeneration();
    activity.cancelAccountTelemetry();
    activity.setLastAccountTelemetryAttemptDate(RenterdAccountActivity::distantPast());
}

QCoro::Task<std::string> RenterdAccountStatus::startAccountLogin(std::stop_token token)
{
    const auto lifetime = needs_.serviceLifetime;
    if (needs_.isOwnerFreezeActive())
        throw freezeRefusal(kManageAccountTitle);
    ensureAutomaticTransfersAllowed(kManageAccountTitle);
    auto balance = awaitLocalAccountBalance(token);
    co_await balance;
    requireService(lifetime);
    if (needs_.isOwnerFreezeActive())
        throw freezeRefusal(kManageAccountTitle);
    auto body = makeAccountServiceRequest();
    const auto sentProtectedBytes = std::to_string(body.protectedBytes);
    const auto sentMonthlyCostText = body.monthlyCostText;
    auto starting = wire_->startLogin(std::move(body), token);
    const auto response = co_await starting;
    requireService(lifetime);
    if (needs_.isOwnerFreezeActive())
        throw freezeRefusal(kManageAccountTitle);
    if (response.acceptedStatusVersion != 1 || response.acceptedProtectedBytes != sentProtectedBytes ||
        response.acceptedMonthlyCostText != sentMonthlyCostText || response.accountStateUpdatedAt.empty())
        throw accountFailure(
            "The account website did not confirm the current protected-data status. Please try again.");
    // The address goes to the browser: only an https page of a named host is opened.
    if (!isOpenableAccountPageAddress(response.loginURL))
        throw RenterdServiceError::invalidURL(response.loginURL);
    co_return response.loginURL;
}

QCoro::Task<TessellariumSubmissionResult>
RenterdAccountStatus::submitFeedback(std::string email, std::string message, std::stop_token token)
{
    const auto lifetime = needs_.serviceLifetime;
    if (needs_.isOwnerFreezeActive())
        throw freezeRefusal(kFeedbackTitle);
    auto balance = awaitLocalAccountBalance(token);
    co_await balance;
    requireService(lifetime);
    if (needs_.isOwnerFreezeActive())
        throw freezeRefusal(kFeedbackTitle);
    auto submitting = wire_->submitFeedback({trimmed(email), trimmed(message)}, token);
    const auto result = co_await submitting;
    requireService(lifetime);
    if (needs_.isOwnerFreezeActive())
        throw freezeRefusal(kFeedbackTitle);
    if (!result.accepted)
        throw accountFailure("The feedback was not accepted.");
    co_return result;
}

QCoro::Task<TessellariumSubmissionResult> RenterdAccountStatus::submitBugReport(std::string email,
                                                                                std::string description,
                                                                                std::string diagnosticLogText,
                                                                                std::stop_token token)
{
    const auto lifetime = needs_.serviceLifetime;
    if (needs_.isOwnerFreezeActive())
        throw freezeRefusal(kBugReportTitle);
    auto balance = awaitLocalAccountBalance(token);
    co_await balance;
    requireService(lifetime);
    if (needs_.isOwnerFreezeActive())
        throw freezeRefusal(kBugReportTitle);
    const auto snapshot = accountUsageSnapshot();
    const auto version = applicationShortVersion();
    TessellariumBugReportPayload report;
    report.email = trimmed(email);
    report.description = trimmed(description);
    report.diagnosticLogText = std::move(diagnosticLogText);
    report.accountDetails.appVersion = "Version " + (version.empty() ? std::string("0.0.0") : version);
    report.accountDetails.systemVersion = QSysInfo::prettyProductName().toStdString();
    report.accountDetails.protectedDataText = renterdFileStyleByteCount(
        std::min<std::uint64_t>(snapshot.protectedBytes, std::numeric_limits<std::int64_t>::max()));
    report.accountDetails.monthlyCostText = snapshot.monthlyCostText;
    report.accountDetails.serviceStatus = needs_.liveState.get().accountState.serviceStatus;
    auto submitting = wire_->submitBugReport(std::move(report), token);
    const auto result = co_await submitting;
    requireService(lifetime);
    if (needs_.isOwnerFreezeActive())
        throw freezeRefusal(kBugReportTitle);
    if (!result.accepted)
        throw accountFailure("The bug report was not accepted.");
    co_return result;
}

} // namespace tess
