/*
 * Talks to the account service: it encodes a request body, posts it to the path of the chosen call
 * and turns the JSON answer into a result or an error. Login, status, feedback and bug report
 * calls start from the request that makeAccountServiceRequest builds, add their own part where
 * they have one and go through send, which checks the address, performs the request and sorts HTTP
 * failures into transient and final ones. The free functions derive the account ID and login token
 * from a seed phrase, check addresses and decode the status reply.
 */
#include "renterd/account/TessellariumAccountService.h"

#include "core/TessellariumSettingsProviding.h"
#include "core/HastingsAmounts.h"
#include "platform/HttpSession.h"
#include "platform/TimeSource.h"
#include "platform/base/Crypto.h"
#include "platform/base/InternetDate.h"
#include "renterd/RenterdServiceError.h"
#include "renterd/RenterdServiceFailures.h"
#include "renterd/account/TessellariumAccountDeviceIdentityStore.h"
#include "renterd/client/RenterdDaemonClient.h"

#include <QString>
#include <QUrl>

#include <nlohmann/json.hpp>

namespace tess {

namespace {

using Json = nlohmann::json;

// Fixed once accounts exist; the account ID has a label of its own (TessellariumAccountDeviceIdentityStore).
constexpr std::string_view kLoginTokenLabel = "Tessellarium account login token v1";
// Another label would give existing seeds a different login token; the length check catches a
// character added or lost.
static_assert(kLoginTokenLabel.size() == 35);

// An error text that goes to the person or the log never carries the login token, whatever a service
// echoes back.
std::string withoutSecret(std::string text, const std::string& secret)
{
    // An empty secret would match at every position and the loop below would never end.
    if (secret.empty())
        return text;
    for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at))
        text.replace(at, secret.size(), "[login token]");
    return text;
}

// fromUtf8 puts replacement characters where bytes are malformed, so encoding the result again
// gives different bytes. The comparison uses this to detect a body that is not UTF-8.
std::optional<std::string> utf8Text(const std::string& bytes)
{
    const QByteArray raw(bytes.data(), static_cast<qsizetype>(bytes.size()));
    const QString decoded = QString::fromUtf8(raw);
    if (decoded.toUtf8() != raw)
        return std::nullopt;
    return decoded.toStdString();
}

// A non-object answer, a missing key and a value of the wrong type, such as a string where a bool
// is wanted, all end as the same invalidResponse, so callers need not handle the JSON library's
// exceptions.
template <class T> T required(const Json& json, const char* key)
{
    if (!json.is_object() || !json.contains(key))
        throw RenterdServiceError::plain(RenterdServiceError::Kind::invalidResponse);
    try {
        return json.at(key).get<T>();
    } catch (const Json::exception&) {
        throw RenterdServiceError::plain(RenterdServiceError::Kind::invalidResponse);
    }
}

Json parsed(const std::string& body)
{
    try {
        return Json::parse(body);
    } catch (const Json::exception&) {
        throw RenterdServiceError::plain(RenterdServiceError::Kind::invalidResponse);
    }
}

// idKey names the field holding the submission's ID, which differs between feedback and bug
// reports.
TessellariumSubmissionResult submissionResult(const std::string& body, const char* idKey)
{
    const auto json = parsed(body);
    return {required<bool>(json, "accepted"), required<std::string>(json, idKey),
            required<std::string>(json, "deliveryStatus")};
}

} // namespace

// Optional parts are left out when unset, not sent as null. A preset other than "saver" or
// "balanced" gets the 3x Maximum text. The strings must be UTF-8, since dump() throws on others.
std::string encodeAccountRequest(const TessellariumAccountLoginStartRequest& r)
{
    Json body{{"accountID", r.accountID},
              {"loginTokenHex", r.loginTokenHex},
              {"deviceID", r.deviceID},
              {"deviceIdentityVersion", 2},
              {"appVersion", r.appVersion},
              {"protectedBytes", r.protectedBytes},
              {"redundancyPreset", r.redundancyPreset},
              {"redundancyText", r.redundancyPreset == "saver"      ? "1.5x Saver"
                                 : r.redundancyPreset == "balanced" ? "2x Balanced"
                                                                    : "3x Maximum"},
              {"monthlyCostCents", r.monthlyCostCents},
              {"monthlyCostMicros", r.monthlyCostMicros},
              {"monthlyCostText", r.monthlyCostText},
              {"selectedStoragePricePer100GBHastings", r.selectedStoragePricePer100GBHastings},
              {"selectedStoragePricePer100GBText", r.selectedStoragePricePer100GBText},
              {"selectedStoragePricePer100GBTPText", r.selectedStoragePricePer100GBTPText},
              {"walletConfirmedBalanceHastings", r.walletConfirmedBalanceHastings},
              {"monthlyCostHastings", r.monthlyCostHastings},
              {"timestamp", r.timestamp}};
    if (r.walletAddress)
        body["walletAddress"] = *r.walletAddress;
    if (r.feedback)
        body["feedback"] = {{"email", r.feedback->email}, {"message", r.feedback->message}};
    if (r.report) {
        const auto& d = r.report->accountDetails;
        body["report"] = {{"email", r.report->email},
                          {"description", r.report->description},
                          {"diagnosticDisclosureAccepted", true},
                          {"diagnosticLogText", r.report->diagnosticLogText},
                          {"accountDetails",
                           {{"appVersion", d.appVersion},
                            {"systemVersion", d.systemVersion},
                            {"protectedDataText", d.protectedDataText},
                            {"monthlyCostText", d.monthlyCostText},
                            {"serviceStatus", d.serviceStatus}}}};
    }
    return body.dump();
}

// Rethrows the exception to sort it by type, so error must not be null. Retryable are the
// transient HTTP answers, which send reports for status calls only, and failures to reach the
// service; other URL errors and exceptions are final.
bool isRetryableAccountServiceError(const std::exception_ptr& error)
{
    try {
        std::rethrow_exception(error);
    } catch (const TessellariumAccountTransientServiceError&) {
        return true;
    } catch (const http::URLError& urlError) {
        using Code = http::URLErrorCode;
        switch (urlError.code()) {
        case Code::timedOut:
        case Code::cannotFindHost:
        case Code::cannotConnectToHost:
        case Code::networkConnectionLost:
        case Code::dnsLookupFailed:
        case Code::notConnectedToInternet:
        case Code::resourceUnavailable:
        case Code::secureConnectionFailed:
            return true;
        default:
            return false;
        }
    } catch (...) {
        return false;
    }
}

// Goes through the canonical form, so "Alpha  BETA" and "alpha beta" give the same ID.
std::string accountIDForSeedPhrase(const std::string& seedPhrase)
{
    return deriveAccountID(canonicalAccountSeedPhrase(seedPhrase));
}

// Only outer whitespace is trimmed here, so unlike the account ID the token changes with letter
// case and inner spacing. Changing this normalisation would change tokens already in use. The 32
// derived bytes become 64 hex digits.
std::string accountLoginTokenHexForSeedPhrase(const std::string& seedPhrase)
{
    const std::string material = QString::fromStdString(seedPhrase).trimmed().toStdString();
    std::string token;
    for (const auto& pair :
         hexDigitPairsOfData(crypto::hkdfSha256(crypto::bytesOf(material), {}, crypto::bytesOf(kLoginTokenLabel), 32)))
        token += pair;
    return token;
}

// Only "updated" is mandatory. A price quote that fails a check is dropped as a whole while the
// rest of the reply is kept, so a bad quote does not fail a status report.
TessellariumAccountStatusReply decodeAccountStatusReply(const std::string& body,
                                                        std::chrono::system_clock::time_point receivedAt)
{
    const auto json = parsed(body);
    TessellariumAccountStatusReply reply;
    reply.updated = required<bool>(json, "updated");
    if (const auto status = json.find("serviceStatus"); status != json.end() && status->is_string()) {
        const auto text = QString::fromStdString(status->get<std::string>()).trimmed().toStdString();
        if (!text.empty())
            reply.serviceStatus = text;
    }
    const auto quote = json.find("usdPrice");
    if (quote == json.end() || !quote->is_object())
        return reply;
    const auto text = [&](const char* key) -> std::optional<std::string> {
        const auto found = quote->find(key);
        if (found == quote->end() || !found->is_string())
            return std::nullopt;
        return found->get<std::string>();
    };
    // Both prices are amounts of nano-dollars: a quote whose customer price is none is no quote.
    const auto customer = text("customerNanoUSDPerTP");
    const auto customerAmount = customer ? normalizedHastings(*customer) : std::nullopt;
    if (!customerAmount)
        return reply;
    TessellariumAccountUSDPrice price;
    price.customerNanoUSDPerTP = *customerAmount;
    const auto market = text("marketNanoUSDPerTP");
    // A missing market price falls back to the customer price: a customer price of 42 alone gives
    // 42 for both.
    price.marketNanoUSDPerTP = market ? normalizedHastings(*market).value_or(*customerAmount) : *customerAmount;
    if (const auto markup = quote->find("markupBPS"); markup != quote->end() && markup->is_number_integer())
        price.markupBPS = markup->get<std::int64_t>();
    const auto observed = text("observedAt");
    // A date that is present but unreadable rejects the quote, since the receipt time would make a
    // quote of unknown age look fresh. Only without a date text does the receipt time stand in.
    if (observed) {
        const auto date = parseInternetDate(*observed);
        if (!date)
            return reply;
        price.observedAt = *date;
    } else {
        price.observedAt = receivedAt;
    }
    price.source = text("source").value_or("Tessellarium account service");
    // The quote enters the reply only here, so the earlier returns leave no half-filled price
    // behind.
    reply.usdPrice = std::move(price);
    return reply;
}

// StrictMode makes QUrl reject malformed text instead of repairing it. User info is refused
// because a name before the @ can be mistaken for the host.
bool isOpenableAccountPageAddress(const std::string& address)
{
    const QUrl url(QString::fromStdString(address), QUrl::StrictMode);
    return url.isValid() && url.scheme() == "https" && !url.host().isEmpty() && url.userInfo().isEmpty();
}

// An unset or blank address gives nullopt, while one that is set but unusable throws, so callers
// can tell "not set up" from "set up wrongly".
std::optional<std::string> accountServiceBaseAddress(TessellariumSettingsProviding& settings)
{
    const auto stored = settings.string(TessellariumAccountService::kBaseAddressSettingsKey);
    if (!stored || QString::fromStdString(*stored).trimmed().isEmpty())
        return std::nullopt;
    std::string base = QString::fromStdString(*stored).trimmed().toStdString();
    // The call paths begin with a slash, so the trailing ones are removed here to avoid doubled
    // slashes in the joined address.
    while (base.ends_with('/'))
        base.pop_back();
    const QUrl url(QString::fromStdString(base), QUrl::StrictMode);
    // The login token travels in the body: it goes only over an encrypted connection, or to a service
    // on this very machine.
    const bool secure = url.scheme() == "https" && !url.host().isEmpty();
    const bool local = url.scheme() == "http" && url.host() == "127.0.0.1";
    // A query or fragment is refused because the call path is appended as text and would end up
    // inside it.
    if (!url.isValid() || (!secure && !local) || !url.userInfo().isEmpty() || url.hasQuery() || url.hasFragment())
        throw accountFailure("The Tessellarium account service address must be an https address.");
    return base;
}

// The two optional callbacks get do-nothing defaults, because calling an empty std::function
// throws. makeAccountServiceRequest has no default and must be supplied.
TessellariumAccountService::TessellariumAccountService(TessellariumSettingsProviding& settings,
                                                       std::shared_ptr<http::Session> session,
                                                       Collaborators collaborators)
    : settings_(settings), collaborators_(std::move(collaborators)), session_(std::move(session))
{
    if (!collaborators_.ensureTransfersAllowed)
        collaborators_.ensureTransfersAllowed = [](const std::string&) {};
    if (!collaborators_.log)
        collaborators_.log = [](const std::string&) {};
}

QCoro::Task<std::string> TessellariumAccountService::send(Call call, TessellariumAccountLoginStartRequest body,
                                                          std::stop_token token)
{
    // Both tables are indexed by the numeric value of call, so their entries must stay in the
    // order of the Call enumerators; otherwise a request goes to another call's path.
    static constexpr const char* paths[] = {"/api/app-login/start/", "/api/app-account/telemetry/",
                                            "/api/app-feedback/", "/api/app-bug-reports/"};
    static constexpr const char* prefixes[] = {"Account login returned HTTP ", "Account status returned HTTP ",
                                               "Feedback returned HTTP ", "Bug report returned HTTP "};
    const auto index = static_cast<std::size_t>(call);
    const auto base = accountServiceBaseAddress(settings_);
    if (!base)
        throw accountFailure("Sign in to your Tessellarium account first: no account service is set up.");
    const std::string url = *base + paths[index];
    if (!http::isValidRequestURL(url))
        throw RenterdServiceError::invalidURL(url);
    const std::string secret = body.loginTokenHex;
    http::Request request;
    request.url = url;
    request.method = "POST";
    request.headers = {{"Content-Type", "application/json"}};
    request.timeoutInterval = std::chrono::duration<double>(call == Call::login || call == Call::status ? 15.0 : 30.0);
    RenterdDataResponse answer;
    try {
        auto perform = RenterdDaemonClient::performDataRequest(session_, std::move(request),
                                                               encodeAccountRequest(body), token);
        answer = co_await perform;
    } catch (const http::URLError& error) {
        // The error is passed on unchanged so that isRetryableAccountServiceError can still judge
        // it by its code.
        collaborators_.log(std::string(paths[index]) + " could not be reached: " + error.what());
        throw;
    }
    const int status = answer.response.statusCode;
    if (status >= 200 && status <= 299)
        co_return answer.body;
    // The service's own text becomes the error message, with the login token removed; the prefix
    // and status number stand in when the body is not UTF-8. The log gets the path and status but
    // not the body.
    const auto text = utf8Text(answer.body);
    const auto shown = text ? std::optional<std::string>(withoutSecret(*text, secret)) : std::nullopt;
    collaborators_.log(std::string(paths[index]) + " answered HTTP " + std::to_string(status) + ".");
    // Only a status report can end as transient: HTTP 503 for it may be retried, while 503 for
    // feedback, or 401 for a status report, becomes an account failure.
    if (call == Call::status && (status == 408 || status == 425 || status == 429 || (status >= 500 && status <= 599)))
        throw TessellariumAccountTransientServiceError(status, shown);
    throw accountFailure(shown ? *shown : prefixes[index] + std::to_string(status) + ".");
}

// Adds two demands to the overload below: the service must have accepted status version 1 and must
// say when the account state was updated.
QCoro::Task<TessellariumAccountLoginStartResponse> TessellariumAccountService::startLogin(std::stop_token token)
{
    auto starting = startLogin(collaborators_.makeAccountServiceRequest(), token);
    auto response = co_await starting;
    if (response.acceptedStatusVersion != 1 || response.accountStateUpdatedAt.empty())
        throw RenterdServiceError::plain(RenterdServiceError::Kind::invalidResponse);
    co_return response;
}

// expiresAt is optional and skipped unless it is text; the other fields are required. The login
// address is checked before the response is returned, so a caller does not receive one that
// isOpenableAccountPageAddress refuses.
QCoro::Task<TessellariumAccountLoginStartResponse>
TessellariumAccountService::startLogin(TessellariumAccountLoginStartRequest body, std::stop_token token)
{
    auto exchange = send(Call::login, std::move(body), token);
    const auto json = parsed(co_await exchange);
    TessellariumAccountLoginStartResponse response;
    response.loginURL = required<std::string>(json, "loginURL");
    if (json.contains("expiresAt") && json.at("expiresAt").is_string())
        response.expiresAt = json.at("expiresAt").get<std::string>();
    response.acceptedStatusVersion = required<std::int64_t>(json, "acceptedStatusVersion");
    response.acceptedProtectedBytes = required<std::string>(json, "acceptedProtectedBytes");
    response.acceptedMonthlyCostText = required<std::string>(json, "acceptedMonthlyCostText");
    response.accountStateUpdatedAt = required<std::string>(json, "accountStateUpdatedAt");
    if (!isOpenableAccountPageAddress(response.loginURL))
        throw accountFailure("The Tessellarium account service answered with a login address that is not https.");
    co_return response;
}

// The clock is read after the answer has arrived, as this time stands in for a quote's missing
// observation date.
QCoro::Task<TessellariumAccountStatusReply> TessellariumAccountService::reportAccountStatus(std::stop_token token)
{
    auto exchange = send(Call::status, collaborators_.makeAccountServiceRequest(), token);
    const auto body = co_await exchange;
    co_return decodeAccountStatusReply(body, now());
}

// The transfer check comes first, so a refusal builds and sends nothing. Since this is a
// coroutine, the refusal reaches the caller when it awaits the task. Login and status calls make
// no such check here.
QCoro::Task<TessellariumSubmissionResult> TessellariumAccountService::submitFeedback(TessellariumFeedbackPayload feedback,
                                                                                     std::stop_token token)
{
    collaborators_.ensureTransfersAllowed("Feedback");
    auto body = collaborators_.makeAccountServiceRequest();
    body.feedback = std::move(feedback);
    auto exchange = send(Call::feedback, std::move(body), token);
    co_return submissionResult(co_await exchange, "feedbackID");
}

// Works like submitFeedback but reads the ID from "reportID". An HTTP 503 here ends as an account
// failure, since send treats such answers as transient for status reports alone.
QCoro::Task<TessellariumSubmissionResult> TessellariumAccountService::submitBugReport(TessellariumBugReportPayload report,
                                                                                      std::stop_token token)
{
    collaborators_.ensureTransfersAllowed("Bug report");
    auto body = collaborators_.makeAccountServiceRequest();
    body.report = std::move(report);
    auto exchange = send(Call::bugReport, std::move(body), token);
    co_return submissionResult(co_await exchange, "reportID");
}

} // namespace tess
