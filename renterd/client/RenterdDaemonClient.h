#pragma once

#include "platform/BlockingHttpExchange.h"
#include "platform/HttpSession.h"
#include "renterd/TessellariumFreshInstallationOwnerFreezeReleasePermit.h"
#include "renterd/client/RenterdDataResponse.h"
#include "renterd/records/RenterdContractRecords.h"
#include "renterd/records/RenterdObjectRecords.h"
#include "renterd/records/RenterdStateRecords.h"
#include "renterd/records/RenterdTransferStatisticsRecords.h"
#include "renterd/records/RenterdUploadSettingsRecords.h"

#include <cstdint>
#include <functional>
#include <string_view>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <qcoro/qcorotask.h>

namespace tess {

class RenterdTransferSessionDelegate;
class RenterdDaemonClient;

// A read made exactly as the daemon client's sendDaemonRequest makes it ("GET", the API session's
// credentials, headers and time-out), sent on an upload's connection right behind the upload's body
// (HTTP/1.1 pipelining), so that it leaves without a turn of its own through the main thread and the
// daemon's thread that took the upload answers it next. sendDaemonRequest takes its answer in place of
// sending the same request again, with every check it makes of its own answers. Its answer counts only
// after an upload whose answer was whole with a 2xx status (the session's rule for a follow-up); after
// any other the request ends cancelled, and sendDaemonRequest would be asked only by a caller that took
// the failed upload as stored. Never attached, it sends nothing; dropped unused, its request ends.
class RenterdPipelinedRead {
public:
    ~RenterdPipelinedRead();
    RenterdPipelinedRead(const RenterdPipelinedRead&) = delete;
    RenterdPipelinedRead& operator=(const RenterdPipelinedRead&) = delete;

    // Makes the read ride on `carrier`, an upload task of the transfer session not resumed yet. Once;
    // nothing when the API session it was made for has ended since.
    void attachTo(http::Task& carrier);

private:
    friend class RenterdDaemonClient;
    struct State;
    explicit RenterdPipelinedRead(std::shared_ptr<State> state);
    std::shared_ptr<State> state_;
};

// The text of a daemon's error answer: the body with blanks and line ends trimmed; none when the body
// is not UTF-8. Never shortened or parsed.
std::optional<std::string> renterdResponseText(std::string_view body);

// The daemon client: the two URL sessions and every request the service sends, behind the admission
// rules (application termination, network suspension, the owner freeze and its permits). Requests
// never retry unless they say so and record nothing.
class RenterdDaemonClient {
public:
    static constexpr double kAPIRequestTimeout = 2;
    static constexpr double kAPIResourceTimeout = 4;
    static constexpr double kTransferRequestTimeout = 900;
    static constexpr double kTransferResourceTimeout = 14400;
    static constexpr int kTransferMaximumConnectionsPerHost = 12;
    static constexpr int kTransferReadAttempts = 8;
    // The most room an announced body gets at once (the length is the peer's word).
    static constexpr std::int64_t kLargestAnnouncedBodyRoom = 64 * 1024 * 1024;

    using Address = std::string;
    using Password = std::string;

    // What the client's admission rules and read retries need of the daemon service.
    struct Needs {
        // Once the application prepares to end, no request is admitted.
        std::function<bool()> didPrepareForApplicationTermination;
        // While the internet policy suspends network use, requests end as cancelled.
        std::function<bool()> isNetworkSuspendedByInternetPolicy;
        // Under the owner freeze only reads reach the daemon.
        std::function<bool()> isOwnerFreezeActive;
        // A permitted request runs only while the protected checkpoint-read daemon serves it (throws
        // otherwise); that daemon never creates a missing bucket.
        std::function<void()> ensureProtectedCheckpointReadDaemonAvailable;
        std::function<bool()> isProtectedCheckpointReadDaemonInUse;
        // The recoveries between two attempts of a transfer read: a restart after expired host prices
        // and the recovery after a transient failure.
        std::function<QCoro::Task<void>(std::stop_token)> restartForDurableUploadRecovery;
        std::function<QCoro::Task<void>(std::stop_token)> recoverForBackupObjectRead;
    };

    explicit RenterdDaemonClient(Needs needs);
    ~RenterdDaemonClient();
    RenterdDaemonClient(const RenterdDaemonClient&) = delete;
    RenterdDaemonClient& operator=(const RenterdDaemonClient&) = delete;

    // Short API calls: 2 s without data, 4 s in all (longer when a request sets a longer time-out).
    const std::shared_ptr<http::Session>& urlSession() const { return urlSession_; }
    // Transfers: 900 s without data, 14400 s in all; its tasks report to the delegate.
    const std::shared_ptr<http::Session>& transferSession() const { return transferSession_; }
    // Transfer reads that worker threads carry out themselves (RenterdWorkerObjectRead): ended with the
    // transfer session's tasks.
    const std::shared_ptr<http::BlockingExchangeGroup>& workerReads() const { return workerReads_; }
    const std::shared_ptr<RenterdTransferSessionDelegate>& transferSessionDelegate() const
    {
        return transferSessionDelegate_;
    }
    // Ends every request in flight on both sessions.
    void cancelAllTasks();
    // Ends every request still waiting on the API session at once, with the URL error cancelled, so
    // that the frames waiting for them unwind before this call returns; later requests use a new
    // session.
    void endPendingRequests();

    // "http://" + httpAddress + route with the method, a 2 s time-out and Basic authorization with an
    // empty user name. Throws RenterdServiceError invalidURL (carrying the route) when that is no URL.
    // Every name inside the route must already be percent-encoded (RenterdRoutes.h).
    static http::Request makeAuthorizedDaemonRequest(std::string_view route, std::string_view method,
                                                     std::string_view httpAddress,
                                                     std::string_view apiPassword);
    // Whether `request` is the one makeAuthorizedDaemonRequest makes of these (without making it).
    static bool isAuthorizedDaemonRequest(const http::Request& request, std::string_view route,
                                          std::string_view method, std::string_view httpAddress,
                                          std::string_view apiPassword);

    // One data task on the session, cancelled when the token stops (the URL error cancelled then
    // ends the call). Throws the session's error, or invalidResponse when neither error nor answer came.
    static QCoro::Task<RenterdDataResponse> performDataRequest(std::shared_ptr<http::Session> session,
                                                               http::Request request,
                                                               std::optional<std::string> body = std::nullopt,
                                                               std::stop_token token = {});

    // Refuses a request during application termination (applicationTerminationInProgress) and a
    // network suspension (CancellationError).
    void admit() const;

    // Admits, builds and sends one request on the API session and requires a 2xx answer. Refuses
    // during application termination, a network suspension and, for anything but "GET", the owner
    // freeze before and after sending. A permit is verified before and after sending. With `pipelined`
    // (prepareDaemonRead) that carries this very request on this session, its answer is taken instead
    // of sending the request again; every check stays.
    QCoro::Task<RenterdDataResponse> sendDaemonRequest(
        std::string method, std::string route, std::optional<std::string> body,
        std::optional<double> timeoutInterval, std::string httpAddress, std::string apiPassword,
        std::optional<TessellariumFreshInstallationOwnerFreezeReleasePermit> permit = std::nullopt,
        std::stop_token token = {}, std::shared_ptr<RenterdPipelinedRead> pipelined = nullptr);
    // The "GET" of `route` that sendDaemonRequest would send, to ride on an upload. Throws
    // RenterdServiceError invalidURL as makeAuthorizedDaemonRequest does.
    std::shared_ptr<RenterdPipelinedRead> prepareDaemonRead(std::string_view route,
                                                            std::string_view httpAddress,
                                                            std::string_view apiPassword) const;
    // Whether `pipelined` rode on an upload of this session and its answer is still to be taken.
    bool canTakePipelinedRead(const RenterdPipelinedRead& pipelined) const;
    // The answer of `pipelined` (canTakePipelinedRead), with every check sendDaemonRequest makes of a
    // "GET" and its answer, for a caller that made the read of the very request it would send: an
    // upload's read-back, whose request was made of the same key, address and password as the upload.
    // It is not made again to be compared (that was a route, a head and two allocations for every
    // uploaded file, between one upload's answer and the next upload).
    QCoro::Task<RenterdDataResponse> takePipelinedRead(std::shared_ptr<RenterdPipelinedRead> pipelined,
                                                       std::stop_token token = {});

    // The typed reads. Each sends "GET" and decodes the body strictly; a failure of either is thrown.
    QCoro::Task<RenterdBusStateResponse> getBusState(Address, Password, std::stop_token = {});
    QCoro::Task<RenterdConsensusStateResponse> getConsensusState(Address, Password, std::stop_token = {});
    QCoro::Task<RenterdWalletStateResponse> getWalletState(Address, Password, std::stop_token = {});
    QCoro::Task<std::vector<RenterdContractResponse>> getContracts(Address, Password, std::stop_token = {});
    // Every contract the daemon knows, the ended and renewed ones too.
    QCoro::Task<std::vector<RenterdContractResponse>> getAllContracts(Address, Password,
                                                                      std::stop_token = {});
    QCoro::Task<RenterdPrunableContractsResponse> getPrunableContracts(Address, Password,
                                                                       std::stop_token = {});
    QCoro::Task<RenterdContractRevisionResponse> getContractRevision(std::string contractID, Address,
                                                                     Password, std::stop_token = {});
    QCoro::Task<RenterdHostResponse> getHost(std::string hostKey, Address, Password, std::stop_token = {});
    enum class UploadSettingsRoute { settings, params };
    QCoro::Task<RenterdUploadSettingsResponse> getUploadSettings(UploadSettingsRoute route, Address, Password,
                                                                 std::stop_token = {});
    // A body of JSON null gives an absent value.
    QCoro::Task<std::optional<RenterdUploadSettingsResponse>> getOptionalUploadSettings(Address, Password,
                                                                                        std::stop_token = {});
    QCoro::Task<RenterdBackupBucketObjectStatsResponse> getBucketObjectStats(std::string bucket, Address,
                                                                             Password, std::stop_token = {});
    QCoro::Task<std::vector<RenterdSlabBufferResponse>> getSlabBuffers(Address, Password,
                                                                       std::stop_token = {});
    QCoro::Task<RenterdAutopilotStateResponse> getAutopilotState(Address, Password, std::stop_token = {});
    QCoro::Task<RenterdWorkerUploadStatsResponse> getWorkerUploadStats(Address, Password,
                                                                       std::stop_token = {});
    QCoro::Task<RenterdWorkerDownloadStatsResponse> getWorkerDownloadStats(Address, Password,
                                                                           std::stop_token = {});
    QCoro::Task<RenterdBandwidthSettingsResponse> getBandwidthSettings(Address, Password,
                                                                       std::stop_token = {});
    QCoro::Task<std::vector<RenterdWorkerAccountResponse>> getWorkerAccounts(Address, Password,
                                                                             std::stop_token = {});
    // The autopilot configuration's raw body.
    QCoro::Task<std::string> getData(Address, Password, std::stop_token = {});

    // Reads the bucket and creates it when the daemon answers 404; the protected checkpoint-read daemon
    // never creates one.
    QCoro::Task<void> ensureBucket(std::string bucket, Address, Password, std::stop_token = {});
    // PUT /api/bus/autopilot {"enabled":false}.
    QCoro::Task<void> disableAutopilot(Address, Password, std::stop_token = {});

    // A request without a body on the transfer session with a 2xx check. "GET" (in any case) is tried
    // up to 8 times; transient failures and short bodies are retried after a recovery and a pause of
    // 2 s, 4 s, then 5 s. Every other method fails on its first error. With `firstAttemptFailure`, the
    // first attempt was already made elsewhere (on a worker) and failed with it: the attempts go on from
    // the second, by the same rules.
    QCoro::Task<RenterdDataResponse> performTransferRequest(http::Request request, std::string method,
                                                            std::stop_token token = {},
                                                            std::exception_ptr firstAttemptFailure = nullptr);
    // A transfer answer as performTransferRequest takes it: a 2xx status, and for a read ("GET") at least
    // the announced length; otherwise the error it fails with. Any thread.
    static RenterdDataResponse checkedTransferAnswer(RenterdDataResponse answer, bool isRead);
    // The same check of an answer whose body went elsewhere as it came: `bodyBytes` of it arrived, and
    // `errorBody` is an unsuccessful answer's own body (its text goes into the error).
    static void checkTransferAnswer(const http::Response& response, std::uint64_t bodyBytes,
                                    std::string_view errorBody, bool isRead);

    // Reads the daemon's current host download byte count; none when it cannot tell.
    using HostDownloadBytesReader = RenterdHostDownloadBytesReader;
    // One data task on the transfer session that fails with the URL error timedOut once the hosts
    // deliver nothing new for max(timeoutInterval, 1) s. The status code is the caller's to check.
    // With `successBodySink`, a 2xx answer's body goes there piece by piece as it arrives (on the
    // session's thread, one piece at a time) and is not collected; another answer's body is collected.
    using BodySink = std::function<void(std::string_view)>;
    QCoro::Task<RenterdDataResponse>
    performBoundedSeedRecoveryDataRequest(http::Request request, double timeoutInterval,
                                          std::optional<std::uint64_t> initialHostDownloadBytesTransferred,
                                          HostDownloadBytesReader hostDownloadBytesTransferredReader,
                                          std::stop_token token = {}, http::RequestBody body = {},
                                          BodySink successBodySink = {});

private:
    template <class T>
    QCoro::Task<T> getDecoded(std::string route, Address address, Password password, std::stop_token token);

    Needs needs_;
    std::shared_ptr<http::Session> urlSession_;
    std::shared_ptr<RenterdTransferSessionDelegate> transferSessionDelegate_;
    std::shared_ptr<http::Session> transferSession_;
    std::shared_ptr<http::BlockingExchangeGroup> workerReads_;
    // False once the client is gone: a read waiting out its pause between attempts may be resumed after
    // that (its sleep ends cancelled), and then it ends without touching the client.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);

    // The last active-contract list and its body: the live state reads the list after every upload, and
    // between two packed slabs the daemon answers it byte for byte the same.
    struct DecodedContracts {
        std::string body;
        std::vector<RenterdContractResponse> contracts;
    };
    std::shared_ptr<const DecodedContracts> lastContracts_;
};

} // namespace tess
