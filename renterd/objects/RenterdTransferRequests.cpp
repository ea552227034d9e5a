/*
 * Sends one request to the daemon over the transfer session and turns a failed upload or a refused
 * mutation into an exception. The guard on mutating requests runs twice, before sending and once
 * the answer is in, so a freeze that begins midway still keeps the result from the caller. Between
 * the two, a request without a body takes the client's plain transfer call, while one with a body
 * goes through the session delegate. There the end of the body can start finalization tracking,
 * which is ended before the upload's outcome is looked at; a phase object shared with the body
 * callback links the two.
 */
#include "renterd/objects/RenterdTransferRequests.h"

#include "core/TessellariumFreshInstallationOwnerMutationAuthorization.h"
#include "core/runtime/Cancellation.h"
#include "renterd/RenterdServiceError.h"
#include "renterd/client/RenterdDaemonClient.h"
#include "renterd/objects/RenterdDaemonLogTail.h"
#include "renterd/objects/RenterdGuardedRequests.h"
#include "renterd/objects/RenterdObjectTransfer.h"

namespace tess {

namespace {

// Runs at both guard moments, so one request has its permit checked twice. The daemon check is
// reached only if the authorization check returns.
void verifyTransferReleasePermit(const RenterdObjectTransfer::Needs& needs,
                                 const TessellariumFreshInstallationOwnerFreezeReleasePermit& permit)
{
    verifyFreshInstallationOwnerMutationAuthorization(TessellariumFreshInstallationOwnerMutationAuthorization{
        permit.transactionNonce, permit.expectedConfirmedRecoveryGeneration});
    needs.ensureProtectedCheckpointReadDaemonAvailable();
}

} // namespace

// Without a log path the end counts as 0, and readDaemonLogSince then gives no text for it.
std::uint64_t RenterdObjectTransfer::daemonLogEndOffset(const RenterdLaunchConfiguration& configuration) const
{
    if (configuration.logFilePath.empty())
        return 0;
    return renterdDaemonLogEndOffset(configuration.logFilePath);
}

// With no log path the cursor stays as the caller passed it, and nullopt tells that case from a
// log that was read.
std::optional<std::string>
RenterdObjectTransfer::readDaemonLogSince(std::uint64_t& cursor,
                                          const RenterdLaunchConfiguration& configuration) const
{
    if (configuration.logFilePath.empty())
        return std::nullopt;
    return readRenterdDaemonLogSince(cursor, configuration.logFilePath);
}

// A request that changes nothing passes the termination and freeze checks, but a permit it carries
// is verified all the same.
void RenterdObjectTransfer::guardTransferMutation(
    std::string_view method, std::string_view path,
    const std::optional<TessellariumFreshInstallationOwnerFreezeReleasePermit>& releasePermit,
    TransferGuardMoment moment)
{
    const bool mutates = isMutatingRenterdTransferRequest(method, path);
    // Termination stops only new mutations: the answer to one already sent is still handed on, and
    // clean-up requests go out even now.
    if (moment == TransferGuardMoment::beforeSending && mutates &&
        !isRenterdTransferCleanUpRequest(method, path) && needs_.didPrepareForApplicationTermination())
        throw RenterdServiceError::plain(RenterdServiceError::Kind::applicationTerminationInProgress);
    if (releasePermit)
        verifyTransferReleasePermit(needs_, *releasePermit);
    // A permit skips this check because it was verified just above. Without one, a mutation sent
    // before the freeze began fails here on its return, although the daemon may already have
    // carried it out.
    if (mutates && !releasePermit && needs_.isOwnerFreezeActive())
        throw RenterdServiceError::withText(
            RenterdServiceError::Kind::databaseMaintenanceFailed,
            moment == TransferGuardMoment::beforeSending
                ? "Fresh Installation owner freeze rejected a generic Ziz3 Oreve mutation request."
                : "Fresh Installation owner freeze rejected an in-flight Ziz3 Oreve mutation result.");
}

// The request is taken by value and emptied piece by piece as the body, handlers and prepared
// request are moved out. Its path, method and permit must stay in place, since the second guard
// reads them after the answer.
QCoro::Task<RenterdDataResponse> RenterdObjectTransfer::sendRenterdTransferRequest(RenterdTransferRequest r,
                                                                                   std::stop_token token)
{
    if (needs_.isNetworkSuspendedByInternetPolicy.get())
        throw CancellationError();
    // Bytes and long calls that change the daemon obey the same termination and owner-freeze guards as
    // the short API calls; a Fresh Installation's permit lets its own writes through the freeze.
    guardTransferMutation(r.method, r.path, r.releasePermit, TransferGuardMoment::beforeSending);

    // This refers into the request, which lives in the coroutine's frame, so it stays valid across
    // the awaits below.
    const RenterdLaunchConfiguration& configuration =
        r.sharedLaunchConfiguration ? *r.sharedLaunchConfiguration : r.launchConfiguration;
    const auto& address = configuration.httpAddress;
    auto request =
        r.madeRequest && RenterdDaemonClient::isAuthorizedDaemonRequest(*r.madeRequest, r.path, r.method,
                                                                        address, r.apiPassword)
            ? std::move(*r.madeRequest)
            : RenterdDaemonClient::makeAuthorizedDaemonRequest(r.path, r.method, address, r.apiPassword);
    // Set on a prepared request as on a fresh one, so a timeout the prepared one already carried
    // is replaced.
    request.timeoutInterval =
        std::chrono::duration<double>(r.requestTimeoutInterval.value_or(RenterdDaemonClient::kTransferRequestTimeout));
    if (r.contentType)
        request.setHeader("Content-Type", *r.contentType);

    // The body callback holds its own reference to the phase, which therefore lives as long as the
    // callback does.
    auto phase = std::make_shared<UploadFinalizationPhaseState>();
    std::function<void()> bodyFinished;
    if (r.tracksUploadFinalization) {
        // The stall watcher reads the daemon's log from where it ended as the request was made: what the
        // daemon logs while the body is still being sent is part of the same upload.
        bodyFinished = [this, lifetime = needs_.serviceLifetime, phase, configuration,
                        logSize = renterdDaemonLogEndOffset(configuration.logFilePath)] {
            // The callback keeps a plain pointer to this object, so the service's lifetime is
            // tested before the pointer is used. The configuration is captured as a copy for the
            // same reason.
            if (!lifetime.expired())
                beginTrackedUploadFinalization(phase, configuration, logSize);
        };
    }

    RenterdDataResponse answer;
    // Only presence counts: an empty string in uploadData or a length of 0 in uploadZeroBytes is
    // still a body and takes the other branch. Without a body, the progress handler, the
    // finalization callback and the following read go unused.
    if (!r.uploadFileURL && !r.uploadData && !r.uploadBytes && !r.uploadZeroBytes) {
        answer = co_await needs_.client.performTransferRequest(std::move(request), r.method, token);
    } else {
        // A file streams and may take long to digest after its last byte; only a body from memory has
        // its answer bounded after the body.
        const double postBody =
            r.uploadFileURL && !r.boundsAnswerAfterFileBody ? 0 : r.requestTimeoutInterval.value_or(0);
        // The order of the cases settles which source wins when several are set: a request with
        // both uploadZeroBytes and uploadBytes sends the zeros. A range counts only together with
        // a file.
        http::RequestBody body;
        if (r.uploadFileURL && r.uploadFileRange)
            body = http::FileRange{*r.uploadFileURL, r.uploadFileRange->first, r.uploadFileRange->second};
        else if (r.uploadFileURL)
            body = *r.uploadFileURL;
        else if (r.uploadData)
            body = std::move(*r.uploadData);
        else if (r.uploadZeroBytes)
            body = http::ZeroBytes{*r.uploadZeroBytes};
        else
            body = http::SharedBodyBytes{std::move(r.uploadBytes)};
        auto delegate = needs_.client.transferSessionDelegate();
        RenterdTransferSessionDelegate::UploadResult uploaded;
        std::exception_ptr failure;
        // Stays empty when no read follows. Otherwise the callback shares ownership of the read,
        // so it is still there when the upload's task is ready to carry it.
        std::function<void(http::Task&)> beforeStart;
        if (r.followingRead)
            beforeStart = [read = r.followingRead](http::Task& carrier) { read->attachTo(carrier); };
        // The failure is kept rather than let through, so that tracking ends on both paths before
        // the caller hears of it.
        try {
            auto upload = delegate->uploadBody(needs_.client.transferSession(), std::move(request),
                                               std::move(body), std::move(r.uploadProgressHandler),
                                               bodyFinished, postBody, token, std::move(beforeStart));
            uploaded = co_await upload;
        } catch (...) {
            failure = std::current_exception();
        }
        endTrackedUploadFinalization(*phase);
        if (failure)
            std::rethrow_exception(failure);
        // Any status from 200 to 299 passes; a 404 becomes an error that carries the text of the
        // answer's body. A caller that accepts only 200, such as uploadWarpFileObject, tests for
        // that itself.
        const int status = uploaded.response.statusCode;
        if (status < 200 || status > 299)
            throw RenterdServiceError::httpStatus(status, renterdResponseText(uploaded.body));
        answer = RenterdDataResponse{std::move(uploaded.body), std::move(uploaded.response)};
    }

    guardTransferMutation(r.method, r.path, r.releasePermit, TransferGuardMoment::afterAnswer);
    co_return answer;
}

} // namespace tess

namespace tess {

RenterdTransferRequest::RenterdTransferRequest() = default;
RenterdTransferRequest::RenterdTransferRequest(const RenterdTransferRequest&) = default;
RenterdTransferRequest::RenterdTransferRequest(RenterdTransferRequest&&) noexcept = default;
RenterdTransferRequest& RenterdTransferRequest::operator=(const RenterdTransferRequest&) = default;
RenterdTransferRequest& RenterdTransferRequest::operator=(RenterdTransferRequest&&) noexcept = default;
RenterdTransferRequest::~RenterdTransferRequest() = default;

} // namespace tess
