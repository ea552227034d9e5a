/*
 * Carries calls to the renterd daemon's HTTP API from a typed getter down to the session and back.
 * A getter names a route and a result type, getDecoded sends it as a GET and turns answer or
 * exception into an outcome, and sendDaemonRequest applies the admission rules around the exchange
 * that performDataRequest runs. Failures travel as exceptions until getDecoded catches them;
 * ensureBucket lets them through apart from a 404 on its first read. Termination, network
 * suspension and the owner freeze are read at each request, so the same call may be refused now
 * and admitted later.
 */
#include "core/TessellariumFreshInstallationOwnerMutationAuthorization.h"
#include "core/runtime/Cancellation.h"
#include "core/runtime/Continuation.h"
#include "renterd/RenterdRoutes.h"
#include "renterd/RenterdService.h"

#include "platform/base/Base64.h"
#include "platform/base/Utf8.h"
#include "renterd/RenterdServiceError.h"

#include <nlohmann/json.hpp>

#include <mutex>

namespace tess {

// The text of an error answer: the body trimmed, none when it is not UTF-8.
std::optional<std::string> renterdResponseText(std::string_view body)
{
    if (!isWellFormedUtf8(body))
        return std::nullopt;
    return asciiTrimmed(body);
}

// Address and route are joined without a separator, so the route has to begin with a slash. The
// result carries the default timeout, which sendDaemonRequest may replace, and no body or content
// type yet.
http::Request RenterdService::makeAuthorizedDaemonRequest(std::string_view route, std::string_view method,
                                                          std::string_view httpAddress,
                                                          std::string_view apiPassword)
{
    std::string url = "http://";
    url += httpAddress;
    url += route;
    if (!http::isValidRequestURL(url))
        throw RenterdServiceError::invalidURL(std::string(route));
    http::Request request;
    request.url = std::move(url);
    request.method = std::string(method);
    request.timeoutInterval = std::chrono::duration<double>(kAPIRequestTimeout);
    // HTTP Basic credentials are user, colon, password. The user name is empty here, so a password
    // of abc is encoded from the four characters :abc, and the colon has to stay.
    std::string credentials = ":";
    credentials += apiPassword;
    request.setHeader("Authorization", "Basic " + encodeBase64(credentials));
    return request;
}

// Wraps one callback-driven session task in an awaitable: callbacks gather the pieces in shared
// state, and completion resumes the continuation with a response or an exception. The status is
// not judged here, so a 404 comes back as an ordinary answer.
QCoro::Task<RenterdDataResponse> RenterdService::performDataRequest(std::shared_ptr<http::Session> session,
                                                                    http::Request request,
                                                                    std::optional<std::string> body,
                                                                    std::stop_token token)
{
    // Shared with the cancellation handler, which may run on whichever thread stops the token.
    struct DataTaskBox {
        std::mutex lock;
        std::shared_ptr<http::Task> task;
    };
    struct Collected {
        std::string body;
        std::optional<http::Response> response;
    };
    auto box = std::make_shared<DataTaskBox>();
    auto collected = std::make_shared<Collected>();
    Continuation<RenterdDataResponse> continuation;

    http::TaskCallbacks callbacks;
    callbacks.didReceiveResponse = [collected](const http::Response& response) {
        collected->response = response;
    };
    callbacks.didReceiveData = [collected](std::string_view bytes) { collected->body.append(bytes); };
    callbacks.didComplete = [collected, continuation](std::exception_ptr error) {
        // An error wins over whatever has arrived, so a transfer that breaks off after half a body
        // fails and the partial body is dropped. Completion without an error still needs a
        // response, or it becomes invalidResponse.
        if (error)
            continuation.resumeThrowing(error);
        else if (collected->response)
            continuation.resume(RenterdDataResponse{std::move(collected->body), *collected->response});
        else
            continuation.resumeThrowing(std::make_exception_ptr(
                RenterdServiceError::plain(RenterdServiceError::Kind::invalidResponse)));
    };
    http::RequestBody requestBody;
    if (body)
        requestBody = std::move(*body);
    auto task = session->makeTask(std::move(request), std::move(requestBody), std::move(callbacks));
    {
        // Stored before the stop callback is registered, because registration runs that callback
        // at once on a token already stopped; an empty box would leave it nothing to cancel.
        std::lock_guard guard(box->lock);
        box->task = task;
    }
    // A caller cancelled before the task exists still ends it at once, with the URL error cancelled,
    // instead of letting the request reach the daemon.
    std::stop_callback onStop(token, [box] {
        std::shared_ptr<http::Task> running;
        {
            // The pointer is copied out so that cancel runs without the lock held.
            std::lock_guard guard(box->lock);
            running = box->task;
        }
        if (running)
            running->cancel();
    });
    // The stop callback object stays in this frame throughout the wait and deregisters itself when
    // the coroutine ends.
    task->resume();
    co_return co_await continuation;
}

// Admits, sends and vets one request. The permit and the freeze are tested before sending and
// again after the answer, since the coroutine gives up control in between. Parameters are taken by
// value because they must outlive that suspension.
QCoro::Task<RenterdDataResponse> RenterdService::sendDaemonRequest(
    std::string method, std::string route, std::optional<std::string> body,
    std::optional<double> timeoutInterval, std::string httpAddress, std::string apiPassword,
    std::optional<TessellariumFreshInstallationOwnerFreezeReleasePermit> permit, std::stop_token token)
{
    if (didPrepareForApplicationTermination)
        throw RenterdServiceError::plain(RenterdServiceError::Kind::applicationTerminationInProgress);
    // Suspension is reported as a cancellation and not as a service error, so callers that stay
    // quiet about cancelled work stay quiet about this too.
    if (isNetworkSuspendedByInternetPolicy.get())
        throw CancellationError();
    // Throws unless the permit's nonce and recovery generation still authorise the change and the
    // protected daemon is available. It dereferences the permit, so it may be called only where
    // one was given.
    const auto verifyPermit = [this, &permit] {
        verifyFreshInstallationOwnerMutationAuthorization(
            TessellariumFreshInstallationOwnerMutationAuthorization{
                permit->transactionNonce, permit->expectedConfirmedRecoveryGeneration});
        ensureProtectedCheckpointReadDaemonAvailable();
    };
    if (permit)
        verifyPermit();
    // The comparison is exact: every method other than GET, HEAD included, counts as a change.
    const bool mutates = method != "GET";
    // While the freeze is active only reads reach the daemon, with or without a permit.
    if (mutates && ownerFreezeIsActive())
        throw RenterdServiceError::withText(
            RenterdServiceError::Kind::databaseMaintenanceFailed,
            "Fresh Installation owner freeze rejected a generic Ziz3 Oreve mutation request.");

    auto request = makeAuthorizedDaemonRequest(route, method, httpAddress, apiPassword);
    if (timeoutInterval)
        request.timeoutInterval = std::chrono::duration<double>(*timeoutInterval);
    // The header is set while body is still intact; the call below moves it away.
    if (body)
        request.setHeader("Content-Type", "application/json");

    auto answer = co_await performDataRequest(urlSession, std::move(request), std::move(body), token);

    if (permit)
        verifyPermit();
    // The daemon may already have applied the change; the answer is withheld all the same.
    if (mutates && ownerFreezeIsActive())
        throw RenterdServiceError::withText(
            RenterdServiceError::Kind::databaseMaintenanceFailed,
            "Fresh Installation owner freeze rejected an in-flight Ziz3 Oreve mutation result.");
    // 204 passes, while 199 and 304 are thrown. The freeze was tested first, so a change answered
    // with 500 under the freeze reports the freeze and not the status.
    const int status = answer.response.statusCode;
    if (status < 200 || status > 299)
        throw RenterdServiceError::httpStatus(status, renterdResponseText(answer.body));
    co_return answer;
}

// Shared path of the typed getters. Refusals, cancellation, bad statuses and decoding errors all
// end as a failure holding the original exception, so a caller has to look inside it to tell a
// cancelled call from a broken one.
template <class T>
QCoro::Task<RenterdOutcome<T>> RenterdService::getDecoded(std::string route, Address address,
                                                          Password password, std::stop_token token)
{
    std::exception_ptr failure;
    try {
        const std::string get = "GET";
        auto answer =
            co_await sendDaemonRequest(get, std::move(route), std::nullopt, std::nullopt, std::move(address),
                                       std::move(password), std::nullopt, token);
        // A std::string result takes the body undecoded, as getData needs; other types go through
        // the JSON decoder.
        if constexpr (std::is_same_v<T, std::string>)
            co_return RenterdOutcome<T>::success(std::move(answer.body));
        else
            co_return RenterdOutcome<T>::success(decodeRenterdJSON<T>(answer.body));
    } catch (...) {
        failure = std::current_exception();
    }
    co_return RenterdOutcome<T>::failure(failure);
}

// The getters are plain functions that hand back the task of getDecoded; the template argument
// decides how the body is decoded.
QCoro::Task<RenterdOutcome<RenterdBusStateResponse>> RenterdService::getBusState(Address a, Password p,
                                                                                 std::stop_token t)
{
    return getDecoded<RenterdBusStateResponse>("/api/bus/state", std::move(a), std::move(p), t);
}

QCoro::Task<RenterdOutcome<RenterdConsensusStateResponse>>
RenterdService::getConsensusState(Address a, Password p, std::stop_token t)
{
    return getDecoded<RenterdConsensusStateResponse>("/api/bus/consensus/state", std::move(a), std::move(p),
                                                     t);
}

QCoro::Task<RenterdOutcome<RenterdWalletStateResponse>> RenterdService::getWalletState(Address a, Password p,
                                                                                       std::stop_token t)
{
    return getDecoded<RenterdWalletStateResponse>("/api/bus/wallet", std::move(a), std::move(p), t);
}

QCoro::Task<RenterdOutcome<std::vector<RenterdContractResponse>>>
RenterdService::getContracts(Address a, Password p, std::stop_token t)
{
    return getDecoded<std::vector<RenterdContractResponse>>("/api/bus/contracts?filtermode=active",
                                                            std::move(a), std::move(p), t);
}

QCoro::Task<RenterdOutcome<RenterdPrunableContractsResponse>>
RenterdService::getPrunableContracts(Address a, Password p, std::stop_token t)
{
    return getDecoded<RenterdPrunableContractsResponse>("/api/bus/contracts/prunable", std::move(a),
                                                        std::move(p), t);
}

QCoro::Task<RenterdOutcome<RenterdContractRevisionResponse>>
RenterdService::getContractRevision(std::string contractID, Address a, Password p, std::stop_token t)
{
    // The identifier is placed between two fixed path segments, where a raw slash or question mark
    // would change which route is asked.
    return getDecoded<RenterdContractRevisionResponse>(
        "/api/bus/contract/" + renterdPathComponent(contractID) + "/revision", std::move(a), std::move(p), t);
}

QCoro::Task<RenterdOutcome<RenterdHostResponse>> RenterdService::getHost(std::string hostKey, Address a,
                                                                         Password p, std::stop_token t)
{
    return getDecoded<RenterdHostResponse>("/api/bus/host/" + renterdPathComponent(hostKey), std::move(a),
                                           std::move(p), t);
}

QCoro::Task<RenterdOutcome<RenterdUploadSettingsResponse>>
RenterdService::getUploadSettings(UploadSettingsRoute route, Address a, Password p, std::stop_token t)
{
    return getDecoded<RenterdUploadSettingsResponse>(
        route == UploadSettingsRoute::settings ? "/api/bus/settings/upload" : "/api/bus/params/upload",
        std::move(a), std::move(p), t);
}

QCoro::Task<RenterdOutcome<std::optional<RenterdUploadSettingsResponse>>>
RenterdService::getOptionalUploadSettings(Address a, Password p, std::stop_token t)
{
    // The optional covers only what decoding yields. A 404 still ends as a failure outcome,
    // because sendDaemonRequest throws before there is a body to decode.
    return getDecoded<std::optional<RenterdUploadSettingsResponse>>("/api/bus/settings/upload", std::move(a),
                                                                    std::move(p), t);
}

QCoro::Task<RenterdOutcome<RenterdBackupBucketObjectStatsResponse>>
RenterdService::getBucketObjectStats(std::string bucket, Address a, Password p, std::stop_token t)
{
    return getDecoded<RenterdBackupBucketObjectStatsResponse>(
        "/api/bus/stats/objects?bucket=" + renterdQueryValue(bucket), std::move(a), std::move(p), t);
}

QCoro::Task<RenterdOutcome<std::vector<RenterdSlabBufferResponse>>>
RenterdService::getSlabBuffers(Address a, Password p, std::stop_token t)
{
    return getDecoded<std::vector<RenterdSlabBufferResponse>>("/api/bus/slabbuffers", std::move(a),
                                                              std::move(p), t);
}

QCoro::Task<RenterdOutcome<RenterdAutopilotStateResponse>>
RenterdService::getAutopilotState(Address a, Password p, std::stop_token t)
{
    return getDecoded<RenterdAutopilotStateResponse>("/api/autopilot/state", std::move(a), std::move(p), t);
}

QCoro::Task<RenterdOutcome<RenterdWorkerUploadStatsResponse>>
RenterdService::getWorkerUploadStats(Address a, Password p, std::stop_token t)
{
    return getDecoded<RenterdWorkerUploadStatsResponse>("/api/worker/stats/uploads", std::move(a),
                                                        std::move(p), t);
}

QCoro::Task<RenterdOutcome<RenterdWorkerDownloadStatsResponse>>
RenterdService::getWorkerDownloadStats(Address a, Password p, std::stop_token t)
{
    return getDecoded<RenterdWorkerDownloadStatsResponse>("/api/worker/stats/downloads", std::move(a),
                                                          std::move(p), t);
}

QCoro::Task<RenterdOutcome<RenterdBandwidthSettingsResponse>>
RenterdService::getBandwidthSettings(Address a, Password p, std::stop_token t)
{
    return getDecoded<RenterdBandwidthSettingsResponse>("/api/worker/settings/bandwidth", std::move(a),
                                                        std::move(p), t);
}

QCoro::Task<RenterdOutcome<std::vector<RenterdWorkerAccountResponse>>>
RenterdService::getWorkerAccounts(Address a, Password p, std::stop_token t)
{
    return getDecoded<std::vector<RenterdWorkerAccountResponse>>("/api/worker/accounts", std::move(a),
                                                                 std::move(p), t);
}

QCoro::Task<RenterdOutcome<std::string>> RenterdService::getData(Address a, Password p, std::stop_token t)
{
    return getDecoded<std::string>("/api/bus/autopilot", std::move(a), std::move(p), t);
}

// Reads the bucket and creates it only on a 404, so a present bucket costs one request and a
// missing one two.
QCoro::Task<void> RenterdService::ensureBucket(std::string bucket, Address address, Password password,
                                               std::stop_token token)
{
    // Named strings: GCC 12 mishandles string literals inside a co_await expression.
    const std::string get = "GET";
    const std::string post = "POST";
    const std::string createRoute = "/api/bus/buckets";
    const std::string readRoute = "/api/bus/bucket/" + renterdPathComponent(bucket);
    // The finding is carried out of the handler in a flag because co_await is not allowed inside a
    // catch block.
    bool missing = false;
    try {
        co_await sendDaemonRequest(get, readRoute, std::nullopt, std::nullopt, address, password,
                                   std::nullopt, token);
    } catch (const RenterdServiceError& error) {
        // A 401, a 500 or a refusal by the service is thrown on; taking it for a missing bucket
        // would send a creation request on the strength of a failed read.
        if (!error.is(RenterdServiceError::Kind::httpStatus) || error.statusCode() != 404)
            throw;
        missing = true;
    }
    if (!missing)
        co_return;
    // Either sign of the protected daemon is enough to refuse. The test stands after the read, so
    // a bucket that exists is still accepted while that daemon is in use.
    if (protectedCheckpointReadDaemonIsAvailableForFreshInstallationOwnerFreeze ||
        protectedCheckpointReadDaemonProcessIdentifier)
        throw RenterdServiceError::withText(
            RenterdServiceError::Kind::databaseMaintenanceFailed,
            "The protected Fresh Installation checkpoint-read daemon will not create a missing bucket.");
    const std::string body = nlohmann::json{{"name", bucket}}.dump();
    co_await sendDaemonRequest(post, createRoute, body, std::nullopt, address, password, std::nullopt, token);
}

QCoro::Task<void> RenterdService::ensureWarpBucket(std::stop_token token)
{
    // Address and password come from one reading of the configuration, so they belong together
    // even if it changes during the wait.
    const auto configuration = currentLaunchConfiguration();
    const auto password = localAPIPassword(configuration);
    const std::string bucket = "tessellarium-warped";
    co_await ensureBucket(bucket, configuration.httpAddress, password, token);
}

} // namespace tess
