#include "renterd/client/RenterdDaemonClient.h"

#include "core/ReusableByteBuffers.h"
#include "core/TessellariumFreshInstallationOwnerMutationAuthorization.h"
#include "core/runtime/Cancellation.h"
#include "core/runtime/Continuation.h"
#include "core/runtime/Sleep.h"
#include "platform/base/AsciiText.h"
#include "platform/base/Base64.h"
#include "platform/base/Utf8.h"
#include "renterd/RenterdServiceError.h"
#include "renterd/RenterdText.h"
#include "renterd/client/RenterdFailureClassification.h"
#include "renterd/client/RenterdPinnedRecoveryRequestBox.h"
#include "renterd/client/RenterdRoutes.h"
#include "renterd/client/RenterdTransferSessionDelegate.h"
#include "renterd/records/RenterdJSON.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <mutex>
#include <utility>

namespace tess {

namespace {

// The most room a body's announced length reserves before its bytes arrive.
constexpr std::int64_t kLargestAnnouncedBodyRoom = RenterdDaemonClient::kLargestAnnouncedBodyRoom;

// A session whose requests may wait `request` seconds for data and `resource` seconds in all.
http::SessionConfiguration sessionConfiguration(double request, double resource)
{
    http::SessionConfiguration configuration;
    configuration.timeoutIntervalForRequest = std::chrono::duration<double>(request);
    configuration.timeoutIntervalForResource = std::chrono::duration<double>(resource);
    return configuration;
}

http::SessionConfiguration transferSessionConfiguration()
{
    auto configuration = sessionConfiguration(RenterdDaemonClient::kTransferRequestTimeout,
                                              RenterdDaemonClient::kTransferResourceTimeout);
    configuration.httpMaximumConnectionsPerHost = RenterdDaemonClient::kTransferMaximumConnectionsPerHost;
    return configuration;
}

// "Basic " and the Base64 of ":" + password. Every request carries it and the password seldom changes:
// the last one's text is kept per thread and made again only for another password.
const std::string& basicAuthorization(std::string_view apiPassword)
{
    struct Made {
        std::string password;
        std::string header;
    };
    thread_local std::optional<Made> last;
    if (!last || last->password != apiPassword) {
        std::string credentials = ":";
        credentials += apiPassword;
        last = Made{std::string(apiPassword), "Basic " + encodeBase64(credentials)};
    }
    return last->header;
}

// Collects one data task's answer into the continuation: its body and head, else its error (or
// invalidResponse when neither came).
http::TaskCallbacks collectingCallbacks(const Continuation<RenterdDataResponse>& continuation)
{
    // The continuation goes with what is collected, so that each callback holds one pointer only and
    // keeps it in place instead of in a block of its own (every daemon request makes these).
    struct Collected {
        explicit Collected(const Continuation<RenterdDataResponse>& resumed) : continuation(resumed) {}
        std::string body;
        std::optional<http::Response> response;
        Continuation<RenterdDataResponse> continuation;
    };
    auto collected = std::make_shared<Collected>(continuation);
    http::TaskCallbacks callbacks;
    callbacks.didReceiveResponse = [collected](http::Response& response) {
        // An announced body gets its whole room at once, from a buffer that already served another body
        // when there is one: growing it piece by piece copied it over and over, and each fresh buffer's
        // pages were faulted in one by one. The room is capped: the length is the peer's word.
        if (response.expectedContentLength > 0 && collected->body.empty())
            collected->body = ReusableByteBuffers::take(static_cast<std::size_t>(
                std::min<std::int64_t>(response.expectedContentLength, kLargestAnnouncedBodyRoom)));
        // Kept as it is: the task has no more use of it (every upload's read-back passes here).
        collected->response = std::move(response);
    };
    callbacks.didReceiveData = [collected](std::string_view bytes) { collected->body.append(bytes); };
    callbacks.didComplete = [collected](std::exception_ptr error) {
        const auto& continuation = collected->continuation;
        if (error)
            continuation.resumeThrowing(error);
        else if (collected->response)
            continuation.resume(
                RenterdDataResponse{std::move(collected->body), std::move(*collected->response)});
        else
            continuation.resumeThrowing(std::make_exception_ptr(
                RenterdServiceError::plain(RenterdServiceError::Kind::invalidResponse)));
    };
    return callbacks;
}

} // namespace

struct RenterdPipelinedRead::State {
    std::weak_ptr<http::Session> session;
    http::Request request;
    Continuation<RenterdDataResponse> continuation;
    std::shared_ptr<http::Task> task;
    bool taken = false;
};

RenterdPipelinedRead::RenterdPipelinedRead(std::shared_ptr<State> state) : state_(std::move(state)) {}

RenterdPipelinedRead::~RenterdPipelinedRead()
{
    if (state_->task && !state_->taken)
        state_->task->cancel();
}

void RenterdPipelinedRead::attachTo(http::Task& carrier)
{
    auto session = state_->session.lock();
    if (state_->task || !session)
        return;
    // The task keeps the request; the answer's taker compares with the task's own.
    state_->task = session->makeFollowUpTask(carrier, std::move(state_->request),
                                             collectingCallbacks(state_->continuation));
    state_->task->resume();
}

std::shared_ptr<RenterdPipelinedRead>
RenterdDaemonClient::prepareDaemonRead(std::string_view route, std::string_view httpAddress,
                                       std::string_view apiPassword) const
{
    auto state = std::make_shared<RenterdPipelinedRead::State>();
    state->session = urlSession_;
    state->request = makeAuthorizedDaemonRequest(route, "GET", httpAddress, apiPassword);
    return std::shared_ptr<RenterdPipelinedRead>(new RenterdPipelinedRead(std::move(state)));
}

bool RenterdDaemonClient::canTakePipelinedRead(const RenterdPipelinedRead& pipelined) const
{
    const auto& ridden = *pipelined.state_;
    return ridden.task && !ridden.taken && ridden.session.lock() == urlSession_;
}

QCoro::Task<RenterdDataResponse>
RenterdDaemonClient::takePipelinedRead(std::shared_ptr<RenterdPipelinedRead> pipelined, std::stop_token token)
{
    // A "GET" without a permit: the owner freeze and the permit's checks do not apply to it.
    admit();
    const auto ridden = pipelined->state_;
    if (!canTakePipelinedRead(*pipelined))
        throw RenterdServiceError::plain(RenterdServiceError::Kind::invalidResponse);
    ridden->taken = true;
    RenterdDataResponse answer;
    {
        // As performDataRequest's wait: a stop ends the request and the wait at once.
        std::stop_callback onStop(token, [task = ridden->task, continuation = ridden->continuation] {
            task->cancel();
            continuation.resumeThrowing(
                std::make_exception_ptr(http::URLError(http::URLErrorCode::cancelled)));
        });
        answer = co_await ridden->continuation;
    }
    const int status = answer.response.statusCode;
    if (status < 200 || status > 299)
        throw RenterdServiceError::httpStatus(status, renterdResponseText(answer.body));
    co_return answer;
}

RenterdDataResponse RenterdDaemonClient::checkedTransferAnswer(RenterdDataResponse answer, bool isRead)
{
    checkTransferAnswer(answer.response, answer.body.size(), answer.body, isRead);
    return answer;
}

void RenterdDaemonClient::checkTransferAnswer(const http::Response& response, std::uint64_t bodyBytes,
                                              std::string_view errorBody, bool isRead)
{
    const int status = response.statusCode;
    const bool success = status >= 200 && status <= 299;
    const auto expected = response.expectedContentLength;
    if (isRead && success && expected > 0 && bodyBytes < static_cast<std::uint64_t>(expected))
        throw RenterdServiceError::plain(RenterdServiceError::Kind::invalidResponse);
    if (!success)
        throw RenterdServiceError::httpStatus(status, renterdResponseText(errorBody));
}

// The text of an error answer: the body trimmed, none when it is not UTF-8.
std::optional<std::string> renterdResponseText(std::string_view body)
{
    if (!isWellFormedUtf8(body))
        return std::nullopt;
    return asciiTrimmed(body);
}

http::Request RenterdDaemonClient::makeAuthorizedDaemonRequest(std::string_view route,
                                                               std::string_view method,
                                                               std::string_view httpAddress,
                                                               std::string_view apiPassword)
{
    // Made at its whole length at once: growing it piece by piece took the allocator up to three
    // times a request, against the worker threads that free the answers.
    constexpr std::string_view scheme = "http://";
    std::string url;
    url.reserve(scheme.size() + httpAddress.size() + route.size());
    url += scheme;
    url += httpAddress;
    url += route;
    if (!http::isValidRequestURL(url))
        throw RenterdServiceError::invalidURL(std::string(route));
    http::Request request;
    request.url = std::move(url);
    request.method = std::string(method);
    request.timeoutInterval = std::chrono::duration<double>(kAPIRequestTimeout);
    // Room for the one header a request may add (an upload's content type) without a second block.
    request.headers.reserve(2);
    request.headers.emplace_back("Authorization", basicAuthorization(apiPassword));
    return request;
}

bool RenterdDaemonClient::isAuthorizedDaemonRequest(const http::Request& request, std::string_view route,
                                                    std::string_view method, std::string_view httpAddress,
                                                    std::string_view apiPassword)
{
    constexpr std::string_view scheme = "http://";
    const std::string_view url = request.url;
    if (request.method != method || url.size() != scheme.size() + httpAddress.size() + route.size() ||
        !url.starts_with(scheme) || url.substr(scheme.size(), httpAddress.size()) != httpAddress ||
        url.substr(scheme.size() + httpAddress.size()) != route)
        return false;
    if (request.timeoutInterval != std::chrono::duration<double>(kAPIRequestTimeout) ||
        request.headers.size() != 1)
        return false;
    const auto& header = request.headers.front();
    return header.first == "Authorization" && header.second == basicAuthorization(apiPassword);
}

QCoro::Task<RenterdDataResponse>
RenterdDaemonClient::performDataRequest(std::shared_ptr<http::Session> session, http::Request request,
                                        std::optional<std::string> body, std::stop_token token)
{
    // Shared with the cancellation handler, which may run on whichever thread stops the token.
    struct DataTaskBox {
        std::mutex lock;
        std::shared_ptr<http::Task> task;
    };
    auto box = std::make_shared<DataTaskBox>();
    Continuation<RenterdDataResponse> continuation;
    auto callbacks = collectingCallbacks(continuation);
    http::RequestBody requestBody;
    if (body)
        requestBody = std::move(*body);
    auto task = session->makeTask(std::move(request), std::move(requestBody), std::move(callbacks));
    {
        std::lock_guard guard(box->lock);
        box->task = task;
    }
    // The session belongs to its owner alone: when the owner goes, the session's end completes this
    // task at once, so the waiting frame unwinds instead of staying suspended on a session nobody runs.
    session.reset();
    // A caller cancelled before the task exists still ends it at once, with the URL error cancelled,
    // instead of letting the request reach the daemon. The wait ends with the stop itself: the task's
    // own completion comes only on a later turn of the event loop, which an owner cancelling in its
    // destructor never gives it, and the frame would stay suspended for good.
    std::stop_callback onStop(token, [box, continuation] {
        std::shared_ptr<http::Task> running;
        {
            std::lock_guard guard(box->lock);
            running = box->task;
        }
        if (running)
            running->cancel();
        continuation.resumeThrowing(std::make_exception_ptr(http::URLError(http::URLErrorCode::cancelled)));
    });
    task->resume();
    co_return co_await continuation;
}

QCoro::Task<RenterdDataResponse> RenterdDaemonClient::sendDaemonRequest(
    std::string method, std::string route, std::optional<std::string> body,
    std::optional<double> timeoutInterval, std::string httpAddress, std::string apiPassword,
    std::optional<TessellariumFreshInstallationOwnerFreezeReleasePermit> permit, std::stop_token token,
    std::shared_ptr<RenterdPipelinedRead> pipelined)
{
    admit();
    const auto verifyPermit = [this, &permit] {
        verifyFreshInstallationOwnerMutationAuthorization(
            TessellariumFreshInstallationOwnerMutationAuthorization{
                permit->transactionNonce, permit->expectedConfirmedRecoveryGeneration});
        needs_.ensureProtectedCheckpointReadDaemonAvailable();
    };
    if (permit)
        verifyPermit();
    const bool mutates = method != "GET";
    // While the freeze is active only reads reach the daemon, with or without a permit.
    if (mutates && needs_.isOwnerFreezeActive())
        throw RenterdServiceError::withText(
            RenterdServiceError::Kind::databaseMaintenanceFailed,
            "Fresh Installation owner freeze rejected a generic Ziz3 Oreve mutation request.");

    RenterdDataResponse answer;
    // The read that went with an upload is this very request on this very session, or it is not used.
    // It is compared with what this call would make without making it: the next upload waits for it.
    if (pipelined && !body && !timeoutInterval && canTakePipelinedRead(*pipelined) &&
        isAuthorizedDaemonRequest(pipelined->state_->task->originalRequest(), route, method, httpAddress,
                                  apiPassword)) {
        // An answer outside 2xx throws there as it would below.
        answer = co_await takePipelinedRead(std::move(pipelined), token);
    } else {
        auto request = makeAuthorizedDaemonRequest(route, method, httpAddress, apiPassword);
        if (timeoutInterval)
            request.timeoutInterval = std::chrono::duration<double>(*timeoutInterval);
        if (body)
            request.setHeader("Content-Type", "application/json");
        answer = co_await performDataRequest(urlSession_, std::move(request), std::move(body), token);
    }

    if (permit)
        verifyPermit();
    // The daemon may already have applied the change; the answer is withheld all the same.
    if (mutates && needs_.isOwnerFreezeActive())
        throw RenterdServiceError::withText(
            RenterdServiceError::Kind::databaseMaintenanceFailed,
            "Fresh Installation owner freeze rejected an in-flight Ziz3 Oreve mutation result.");
    const int status = answer.response.statusCode;
    if (status < 200 || status > 299)
        throw RenterdServiceError::httpStatus(status, renterdResponseText(answer.body));
    co_return answer;
}

RenterdDaemonClient::RenterdDaemonClient(Needs needs)
    : needs_(std::move(needs)), urlSession_(std::make_shared<http::Session>(
                             sessionConfiguration(kAPIRequestTimeout, kAPIResourceTimeout))),
      transferSessionDelegate_(std::make_shared<RenterdTransferSessionDelegate>()),
      transferSession_(std::make_shared<http::Session>(transferSessionConfiguration())),
      workerReads_(std::make_shared<http::BlockingExchangeGroup>())
{
    // An upload's read-back follows its PUT at once: over the PUT's own connection the daemon's thread
    // that just answered takes it, instead of waking another one.
    urlSession_->shareIdleConnectionsWith(*transferSession_);
}

RenterdDaemonClient::~RenterdDaemonClient()
{
    *alive_ = false;
    // As the transfer session's end completes its tasks, the reads that workers run end with it.
    workerReads_->endAll();
}

void RenterdDaemonClient::cancelAllTasks()
{
    urlSession_->cancelAllTasks();
    transferSession_->cancelAllTasks();
    workerReads_->endAll();
}

void RenterdDaemonClient::endPendingRequests()
{
    // A request holds no session of its own, so the old session ends here, and its end completes every
    // task it still runs.
    auto ending = std::exchange(urlSession_, std::make_shared<http::Session>(urlSession_->configuration()));
    ending.reset();
    urlSession_->shareIdleConnectionsWith(*transferSession_);
}

void RenterdDaemonClient::admit() const
{
    if (needs_.didPrepareForApplicationTermination())
        throw RenterdServiceError::plain(RenterdServiceError::Kind::applicationTerminationInProgress);
    if (needs_.isNetworkSuspendedByInternetPolicy())
        throw CancellationError();
}

template <class T>
QCoro::Task<T> RenterdDaemonClient::getDecoded(std::string route, Address address, Password password,
                                               std::stop_token token)
{
    const std::string get = "GET";
    auto answer = co_await sendDaemonRequest(get, std::move(route), std::nullopt, std::nullopt,
                                             std::move(address), std::move(password), std::nullopt, token);
    if constexpr (std::is_same_v<T, std::string>)
        co_return std::move(answer.body);
    else
        co_return decodeRenterdJSON<T>(answer.body);
}

QCoro::Task<RenterdBusStateResponse> RenterdDaemonClient::getBusState(Address a, Password p,
                                                                      std::stop_token t)
{
    return getDecoded<RenterdBusStateResponse>("/api/bus/state", std::move(a), std::move(p), t);
}

QCoro::Task<RenterdConsensusStateResponse> RenterdDaemonClient::getConsensusState(Address a, Password p,
                                                                                  std::stop_token t)
{
    return getDecoded<RenterdConsensusStateResponse>("/api/bus/consensus/state", std::move(a), std::move(p),
                                                     t);
}

QCoro::Task<RenterdWalletStateResponse> RenterdDaemonClient::getWalletState(Address a, Password p,
                                                                            std::stop_token t)
{
    return getDecoded<RenterdWalletStateResponse>("/api/bus/wallet", std::move(a), std::move(p), t);
}

QCoro::Task<std::vector<RenterdContractResponse>> RenterdDaemonClient::getContracts(Address a, Password p,
                                                                                    std::stop_token t)
{
    const std::string get = "GET";
    std::string route = "/api/bus/contracts?filtermode=active";
    auto answer = co_await sendDaemonRequest(get, std::move(route), std::nullopt, std::nullopt, std::move(a),
                                             std::move(p), std::nullopt, t);
    // The same bytes decode to the same records (or fail the same way, which is never kept): only a
    // changed list is parsed again.
    auto last = lastContracts_;
    if (!last || last->body != answer.body) {
        auto contracts = decodeRenterdJSON<std::vector<RenterdContractResponse>>(answer.body);
        last = std::make_shared<const DecodedContracts>(
            DecodedContracts{std::move(answer.body), std::move(contracts)});
        lastContracts_ = last;
    }
    co_return last->contracts;
}

QCoro::Task<std::vector<RenterdContractResponse>> RenterdDaemonClient::getAllContracts(Address a, Password p,
                                                                                       std::stop_token t)
{
    return getDecoded<std::vector<RenterdContractResponse>>("/api/bus/contracts?filtermode=all", std::move(a),
                                                            std::move(p), t);
}

QCoro::Task<RenterdPrunableContractsResponse> RenterdDaemonClient::getPrunableContracts(Address a, Password p,
                                                                                        std::stop_token t)
{
    return getDecoded<RenterdPrunableContractsResponse>("/api/bus/contracts/prunable", std::move(a),
                                                        std::move(p), t);
}

QCoro::Task<RenterdContractRevisionResponse>
RenterdDaemonClient::getContractRevision(std::string contractID, Address a, Password p, std::stop_token t)
{
    return getDecoded<RenterdContractRevisionResponse>(
        "/api/bus/contract/" + renterdPathComponent(contractID) + "/revision", std::move(a), std::move(p), t);
}

QCoro::Task<RenterdHostResponse> RenterdDaemonClient::getHost(std::string hostKey, Address a, Password p,
                                                              std::stop_token t)
{
    return getDecoded<RenterdHostResponse>("/api/bus/host/" + renterdPathComponent(hostKey), std::move(a),
                                           std::move(p), t);
}

QCoro::Task<RenterdUploadSettingsResponse>
RenterdDaemonClient::getUploadSettings(UploadSettingsRoute route, Address a, Password p, std::stop_token t)
{
    return getDecoded<RenterdUploadSettingsResponse>(
        route == UploadSettingsRoute::settings ? "/api/bus/settings/upload" : "/api/bus/params/upload",
        std::move(a), std::move(p), t);
}

QCoro::Task<std::optional<RenterdUploadSettingsResponse>>
RenterdDaemonClient::getOptionalUploadSettings(Address a, Password p, std::stop_token t)
{
    return getDecoded<std::optional<RenterdUploadSettingsResponse>>("/api/bus/settings/upload", std::move(a),
                                                                    std::move(p), t);
}

QCoro::Task<RenterdBackupBucketObjectStatsResponse>
RenterdDaemonClient::getBucketObjectStats(std::string bucket, Address a, Password p, std::stop_token t)
{
    return getDecoded<RenterdBackupBucketObjectStatsResponse>(
        "/api/bus/stats/objects?bucket=" + renterdQueryValue(bucket), std::move(a), std::move(p), t);
}

QCoro::Task<std::vector<RenterdSlabBufferResponse>> RenterdDaemonClient::getSlabBuffers(Address a, Password p,
                                                                                        std::stop_token t)
{
    return getDecoded<std::vector<RenterdSlabBufferResponse>>("/api/bus/slabbuffers", std::move(a),
                                                              std::move(p), t);
}

QCoro::Task<RenterdAutopilotStateResponse> RenterdDaemonClient::getAutopilotState(Address a, Password p,
                                                                                  std::stop_token t)
{
    return getDecoded<RenterdAutopilotStateResponse>("/api/autopilot/state", std::move(a), std::move(p), t);
}

QCoro::Task<RenterdWorkerUploadStatsResponse> RenterdDaemonClient::getWorkerUploadStats(Address a, Password p,
                                                                                        std::stop_token t)
{
    return getDecoded<RenterdWorkerUploadStatsResponse>("/api/worker/stats/uploads", std::move(a),
                                                        std::move(p), t);
}

QCoro::Task<RenterdWorkerDownloadStatsResponse>
RenterdDaemonClient::getWorkerDownloadStats(Address a, Password p, std::stop_token t)
{
    return getDecoded<RenterdWorkerDownloadStatsResponse>("/api/worker/stats/downloads", std::move(a),
                                                          std::move(p), t);
}

QCoro::Task<RenterdBandwidthSettingsResponse> RenterdDaemonClient::getBandwidthSettings(Address a, Password p,
                                                                                        std::stop_token t)
{
    return getDecoded<RenterdBandwidthSettingsResponse>("/api/worker/settings/bandwidth", std::move(a),
                                                        std::move(p), t);
}

QCoro::Task<std::vector<RenterdWorkerAccountResponse>>
RenterdDaemonClient::getWorkerAccounts(Address a, Password p, std::stop_token t)
{
    return getDecoded<std::vector<RenterdWorkerAccountResponse>>("/api/worker/accounts", std::move(a),
                                                                 std::move(p), t);
}

QCoro::Task<std::string> RenterdDaemonClient::getData(Address a, Password p, std::stop_token t)
{
    return getDecoded<std::string>("/api/bus/autopilot", std::move(a), std::move(p), t);
}

QCoro::Task<void> RenterdDaemonClient::ensureBucket(std::string bucket, Address address, Password password,
                                                    std::stop_token token)
{
    // Named strings: GCC 12 mishandles string literals inside a co_await expression.
    const std::string get = "GET";
    const std::string post = "POST";
    const std::string createRoute = "/api/bus/buckets";
    const std::string readRoute = "/api/bus/bucket/" + renterdPathComponent(bucket);
    bool missing = false;
    try {
        co_await sendDaemonRequest(get, readRoute, std::nullopt, std::nullopt, address, password,
                                   std::nullopt, token);
    } catch (const RenterdServiceError& error) {
        if (!error.is(RenterdServiceError::Kind::httpStatus) || error.statusCode() != 404)
            throw;
        missing = true;
    }
    if (!missing)
        co_return;
    if (needs_.isProtectedCheckpointReadDaemonInUse())
        throw RenterdServiceError::withText(
            RenterdServiceError::Kind::databaseMaintenanceFailed,
            "The protected Fresh Installation checkpoint-read daemon will not create a missing bucket.");
    const std::string body = nlohmann::json{{"name", bucket}}.dump();
    co_await sendDaemonRequest(post, createRoute, body, std::nullopt, address, password, std::nullopt, token);
}

QCoro::Task<void> RenterdDaemonClient::disableAutopilot(Address address, Password password,
                                                        std::stop_token token)
{
    const std::string put = "PUT";
    const std::string route = "/api/bus/autopilot";
    const std::string body = R"({"enabled":false})";
    co_await sendDaemonRequest(put, route, body, std::nullopt, std::move(address), std::move(password),
                               std::nullopt, token);
}
QCoro::Task<RenterdDataResponse>
RenterdDaemonClient::performTransferRequest(http::Request request, std::string method, std::stop_token token,
                                            std::exception_ptr firstAttemptFailure)
{
    const bool isRead = asciiUppercased(method) == "GET";
    const int budget = isRead ? kTransferReadAttempts : 1;
    const auto alive = alive_;
    for (int attempt = 0;; ++attempt) {
        std::exception_ptr failure = attempt == 0 ? firstAttemptFailure : nullptr;
        if (!failure) {
            try {
                auto answer = co_await performDataRequest(transferSession_, request, std::nullopt, token);
                co_return checkedTransferAnswer(std::move(answer), isRead);
            } catch (...) {
                failure = std::current_exception();
            }
        }

        if (!isRead || attempt + 1 == budget)
            std::rethrow_exception(failure);
        const bool transient = isTransientRenterdFailure(failure);
        // Cancellation is neither, so it is never retried.
        if (!isInvalidRenterdResponseFailure(failure) && !transient)
            std::rethrow_exception(failure);

        auto text = errorDescriptionUnlessCancelled(failure);
        const auto lower = asciiLowercased(text ? *text : localizedDescription(failure));
        if (lower.find("prices expired") != std::string::npos ||
            lower.find("prices are invalid") != std::string::npos)
            co_await needs_.restartForDurableUploadRecovery(token); // a failed restart ends the request
        else if (transient)
            co_await needs_.recoverForBackupObjectRead(token);
        if (!*alive)
            throw CancellationError();

        const auto pause =
            std::chrono::seconds(2) + std::min(std::chrono::seconds(2) * attempt, std::chrono::seconds(3));
        try {
            co_await sleepFor(pause, token);
        } catch (const CancellationError&) {
            // The next attempt sees the cancellation and ends with it.
        }
        if (!*alive)
            throw CancellationError();
    }
}

QCoro::Task<RenterdDataResponse> RenterdDaemonClient::performBoundedSeedRecoveryDataRequest(
    http::Request request, double timeoutInterval,
    std::optional<std::uint64_t> initialHostDownloadBytesTransferred,
    HostDownloadBytesReader hostDownloadBytesTransferredReader, std::stop_token token, http::RequestBody body,
    BodySink successBodySink)
{
    auto box = std::make_shared<RenterdPinnedRecoveryRequestBox>();
    std::stop_callback onCancel(token, [box] { box->cancel(); });
    Continuation<RenterdDataResponse> continuation;
    box->installContinuation(continuation);

    struct Collected {
        std::string body;
        std::optional<http::Response> response;
        BodySink sink;
        bool sinks = false;
    };
    auto collected = std::make_shared<Collected>();
    collected->sink = std::move(successBodySink);
    http::TaskCallbacks callbacks;
    callbacks.didReceiveResponse = [collected](const http::Response& response) {
        collected->response = response;
        collected->sinks = collected->sink && response.statusCode >= 200 && response.statusCode <= 299;
        if (collected->sinks)
            return;
        // An announced body gets its whole room at once, from a buffer that already served another body
        // when there is one: growing it piece by piece copied it over and over, and each fresh buffer's
        // pages were faulted in one by one. The room is capped: the length is the peer's word.
        if (response.expectedContentLength > 0 && collected->body.empty())
            collected->body = ReusableByteBuffers::take(static_cast<std::size_t>(
                std::min<std::int64_t>(response.expectedContentLength, kLargestAnnouncedBodyRoom)));
    };
    callbacks.didReceiveData = [collected](std::string_view bytes) {
        if (collected->sinks)
            collected->sink(bytes);
        else
            collected->body.append(bytes);
    };
    callbacks.didComplete =
        [collected, weak = std::weak_ptr<RenterdPinnedRecoveryRequestBox>(box)](std::exception_ptr error) {
            if (auto box = weak.lock())
                box->complete(std::move(collected->body), collected->response, error);
        };
    auto task = transferSession_->makeTask(std::move(request), std::move(body), std::move(callbacks));
    box->setTask(task);
    box->armTimeout(timeoutInterval);
    if (hostDownloadBytesTransferredReader) {
        box->setProgressTask(TaskHandle<void>::start(
            [weak = std::weak_ptr<RenterdPinnedRecoveryRequestBox>(box), timeoutInterval,
             initialHostDownloadBytesTransferred,
             reader = std::move(hostDownloadBytesTransferredReader)](std::stop_token progressToken) {
                return RenterdPinnedRecoveryRequestBox::monitorHostDownloadProgress(
                    weak, timeoutInterval, initialHostDownloadBytesTransferred, reader, progressToken);
            }));
    }
    task->resume();
    co_return co_await continuation;
}

} // namespace tess
