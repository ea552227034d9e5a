#pragma once

#include "renterd/account/TessellariumAccountState.h"

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include <qcoro/qcorotask.h>

namespace tess {

class TessellariumSettingsProviding;
namespace http {
class Session;
}

struct TessellariumFeedbackPayload {
    std::string email;
    std::string message;
};

struct TessellariumBugReportAccountDetails {
    std::string appVersion;
    std::string systemVersion;
    std::string protectedDataText;
    std::string monthlyCostText;
    std::string serviceStatus;
};

struct TessellariumBugReportPayload {
    std::string email;
    std::string description;
    std::string diagnosticLogText;
    TessellariumBugReportAccountDetails accountDetails;
};

// The one body every call to the account service carries.
struct TessellariumAccountLoginStartRequest {
    std::string accountID;
    std::string loginTokenHex;
    std::optional<std::string> walletAddress;
    std::string deviceID;
    std::string appVersion = "unknown";
    std::uint64_t protectedBytes = 0;
    std::string redundancyPreset = "maximum";
    std::int64_t monthlyCostCents = 0;
    std::uint64_t monthlyCostMicros = 0;
    std::string monthlyCostText = "Estimating";
    std::string selectedStoragePricePer100GBHastings = "0";
    std::string selectedStoragePricePer100GBText = "Estimating";
    std::string selectedStoragePricePer100GBTPText = "Estimating";
    std::string walletConfirmedBalanceHastings = "0";
    std::string monthlyCostHastings = "0";
    double timestamp = 0;
    std::optional<TessellariumBugReportPayload> report;
    std::optional<TessellariumFeedbackPayload> feedback;
};
std::string encodeAccountRequest(const TessellariumAccountLoginStartRequest& request);

struct TessellariumAccountLoginStartResponse {
    std::string loginURL;
    std::optional<std::string> expiresAt;
    std::int64_t acceptedStatusVersion = 0;
    std::string acceptedProtectedBytes;
    std::string acceptedMonthlyCostText;
    std::string accountStateUpdatedAt;
};
// What the account service answered to an accepted or refused status report: whether it recorded the
// report, and, when it gives them, its own short status of the account and its price quote of one TP
// (a quote that does not read as amounts is left out, never guessed).
struct TessellariumAccountStatusReply {
    bool updated = false;
    std::optional<std::string> serviceStatus;
    std::optional<TessellariumAccountUSDPrice> usdPrice;
};
// Decodes a status reply's body; `receivedAt` dates a quote that carries no date of its own.
TessellariumAccountStatusReply decodeAccountStatusReply(const std::string& body,
                                                        std::chrono::system_clock::time_point receivedAt);

struct TessellariumSubmissionResult {
    bool accepted = false;
    std::string id; // feedbackID or reportID
    std::string deliveryStatus;
    bool operator==(const TessellariumSubmissionResult&) const = default;
};

// Whether a failure of a call is worth retrying: a TessellariumAccountTransientServiceError (a status report
// answered 408, 425, 429 or 5xx) or a transport failure that may pass.
bool isRetryableAccountServiceError(const std::exception_ptr& error);

// The account ID (of the canonical phrase: words joined by single spaces, lower-cased) and the login
// token (of the phrase with the blanks around it trimmed) of a wallet seed: 64 lower-case hex digits
// each, derived with HKDF-SHA256 under labels of their own.
std::string accountIDForSeedPhrase(const std::string& seedPhrase);
std::string accountLoginTokenHexForSeedPhrase(const std::string& seedPhrase);

// Whether the account website's login address may be opened: an https address with a host and no
// user name or password in it. Anything else (another scheme, a relative or host-less address) is
// never handed to the browser.
bool isOpenableAccountPageAddress(const std::string& address);

// The account service's base address from the settings, checked: an https address, or an http one
// on 127.0.0.1 (a service on this machine). None when no address is set: the account is not signed
// in and nothing is sent. An address of any other form is refused with accountManagementFailed.
std::optional<std::string> accountServiceBaseAddress(TessellariumSettingsProviding& settings);

// The account service's four calls. The body is built fresh for each call by the request builder; the
// login token travels in the body only and never reaches a log or an error text.
class TessellariumAccountService {
public:
    static constexpr const char* kBaseAddressSettingsKey = "TessellariumAccountServiceBaseAddress";

    struct Collaborators {
        // The body of a call (without payloads); throws when it cannot be built (no seed, ...).
        std::function<TessellariumAccountLoginStartRequest()> makeAccountServiceRequest;
        // Feedback and bug reports wait while the internet policy holds background transfers back:
        // this throws the policy's refusal then. Default: nothing holds them back.
        std::function<void(const std::string& operationName)> ensureTransfersAllowed;
        std::function<void(const std::string& message)> log;
    };

    TessellariumAccountService(TessellariumSettingsProviding& settings, std::shared_ptr<http::Session> session,
                               Collaborators collaborators);

    QCoro::Task<TessellariumAccountLoginStartResponse> startLogin(std::stop_token token = {});
    // The same with a body the caller built, so that it can compare the reply with what it sent. The
    // reply is decoded, not judged: whether it confirms the status sent is the caller's rule.
    QCoro::Task<TessellariumAccountLoginStartResponse> startLogin(TessellariumAccountLoginStartRequest body,
                                                                  std::stop_token token);
    // The service's answer to the report; whether it recorded it is `updated`.
    QCoro::Task<TessellariumAccountStatusReply> reportAccountStatus(std::stop_token token = {});
    QCoro::Task<TessellariumSubmissionResult> submitFeedback(TessellariumFeedbackPayload feedback,
                                                             std::stop_token token = {});
    QCoro::Task<TessellariumSubmissionResult> submitBugReport(TessellariumBugReportPayload report,
                                                              std::stop_token token = {});

private:
    enum class Call { login, status, feedback, bugReport };
    QCoro::Task<std::string> send(Call call, TessellariumAccountLoginStartRequest body, std::stop_token token);

    TessellariumSettingsProviding& settings_;
    Collaborators collaborators_;
    // Last, so it goes first: its end completes a call still waiting, whose frame then logs through
    // the collaborators before it unwinds.
    std::shared_ptr<http::Session> session_;
};

} // namespace tess
