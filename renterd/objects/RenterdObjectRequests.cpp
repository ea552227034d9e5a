// The requests the object operations share: one request on the transfer session, the bus's object
// record, the daemon's upload settings and the autopilot wake.

#include "renterd/objects/RenterdObjectTransfer.h"

#include "core/runtime/Cancellation.h"
#include "core/runtime/RunDetached.h"
#include "core/runtime/Sleep.h"
#include "platform/TimeSource.h"
#include "renterd/RenterdServiceError.h"
#include "renterd/client/RenterdDaemonClient.h"
#include "renterd/client/RenterdFailureClassification.h"
#include "renterd/client/RenterdRoutes.h"
#include "renterd/client/RenterdTransferSessionDelegate.h"
#include "renterd/livestate/RenterdLiveStateRefresher.h"
#include "renterd/objects/RenterdTransferRequests.h"
#include "renterd/records/RenterdJSON.h"
#include "renterd/supervisor/RenterdLaunchConfiguration.h"

#include <nlohmann/json.hpp>

#include <utility>

namespace tess {

namespace {

bool isHttpStatus404(const RenterdServiceError& error)
{
    return error.is(RenterdServiceError::Kind::httpStatus) && error.statusCode() == 404;
}

} // namespace

QCoro::Task<std::string> RenterdObjectTransfer::sendObjectRequest(ObjectRequest spec, std::stop_token token)
{
    // The one transfer path: its suspension, termination and owner-freeze guards, its upload
    // bookkeeping and the client's retrying reads for requests without a body.
    RenterdTransferRequest request;
    request.path = spec.route;
    request.method = spec.method;
    request.launchConfiguration = needs_.currentLaunchConfiguration();
    request.apiPassword = needs_.localAPIPassword(request.launchConfiguration);
    request.uploadFileURL = spec.uploadFile;
    request.uploadData = spec.body;
    request.contentType = spec.contentType;
    request.tracksUploadFinalization = spec.tracksFinalization;
    request.requestTimeoutInterval = spec.timeout;
    request.boundsAnswerAfterFileBody = spec.boundsAnswerAfterFileBody;
    RenterdDataResponse answer;
    try {
        answer = co_await sendRenterdTransferRequest(std::move(request), token);
    } catch (const RenterdServiceError& error) {
        if (spec.statusRule == ObjectRequestStatusRule::exactly200WithoutText &&
            error.is(RenterdServiceError::Kind::httpStatus))
            throw RenterdServiceError::httpStatus(error.statusCode(), std::nullopt);
        throw;
    }
    const int status = answer.response.statusCode;
    if (spec.statusRule != ObjectRequestStatusRule::any2xx && status != 200)
        throw RenterdServiceError::httpStatus(status, std::nullopt);
    co_return std::move(answer.body);
}

std::string RenterdObjectTransfer::recordReadRoute(const std::string& key, const std::string& bucket,
                                                     bool onlyMetadata)
{
    return renterdBusObjectRoute(trimmedRenterdObjectKeyText(key), bucket, onlyMetadata);
}

std::shared_ptr<RenterdPipelinedRead>
RenterdObjectTransfer::prepareObjectRecordRead(const std::string& key, const std::string& bucket,
                                               bool onlyMetadata, const std::string& address,
                                               const std::string& apiPassword) const
{
    return needs_.client.prepareDaemonRead(recordReadRoute(key, bucket, onlyMetadata), address, apiPassword);
}

void RenterdObjectTransfer::prepareObjectUploadAhead(const std::string& key, const std::string& bucket)
{
    uploadMadeAhead_.reset();
    if (!lastUploadTarget_)
        return;
    const auto& [address, password] = *lastUploadTarget_;
    try {
        UploadMadeAhead ahead{key, bucket, address, password, {}};
        ahead.made.route = renterdWorkerObjectRoute(key, bucket);
        ahead.made.request =
            RenterdDaemonClient::makeAuthorizedDaemonRequest(ahead.made.route, "PUT", address, password);
        ahead.made.readBack = prepareObjectRecordRead(key, bucket, true, address, password);
        uploadMadeAhead_ = std::move(ahead);
    } catch (...) {
        // The upload's own turn makes its requests, and meets whatever failed here, itself.
    }
}

std::optional<RenterdObjectTransfer::ObjectUploadMadeAhead>
RenterdObjectTransfer::takeObjectUploadMadeAhead(const std::string& key, const std::string& bucket,
                                                 const std::string& httpAddress,
                                                 const std::string& apiPassword)
{
    if (!lastUploadTarget_ || lastUploadTarget_->first != httpAddress ||
        lastUploadTarget_->second != apiPassword)
        lastUploadTarget_.emplace(httpAddress, apiPassword);
    auto ahead = std::exchange(uploadMadeAhead_, std::nullopt);
    if (!ahead || ahead->key != key || ahead->bucket != bucket || ahead->httpAddress != httpAddress ||
        ahead->apiPassword != apiPassword)
        return std::nullopt;
    return std::move(ahead->made);
}

QCoro::Task<std::optional<std::string>> RenterdObjectTransfer::readObjectRecordTextOnce(
    std::string key, std::string bucket, bool onlyMetadata, std::string address, std::string apiPassword,
    std::stop_token token, std::shared_ptr<RenterdPipelinedRead> pipelined)
{
    std::string route = recordReadRoute(key, bucket, onlyMetadata);
    try {
        // Nothing here reads them again: handed on, not copied (every upload's read-back passes here).
        auto answer = co_await needs_.client.sendDaemonRequest(
            "GET", std::move(route), std::nullopt, std::nullopt, std::move(address), std::move(apiPassword),
            std::nullopt, token, std::move(pipelined));
        co_return std::move(answer.body);
    } catch (const RenterdServiceError& error) {
        if (isHttpStatus404(error))
            co_return std::nullopt;
        throw;
    }
}

QCoro::Task<std::optional<RenterdObjectMetadata>> RenterdObjectTransfer::readObjectMetadataOnce(
    std::string key, std::string bucket, bool onlyMetadata, std::string address, std::string apiPassword,
    std::stop_token token, std::shared_ptr<RenterdPipelinedRead> pipelined)
{
    auto reading =
        readObjectRecordTextOnce(std::move(key), std::move(bucket), onlyMetadata, std::move(address),
                                 std::move(apiPassword), token, std::move(pipelined));
    auto text = co_await std::move(reading);
    if (!text)
        co_return std::nullopt;
    if (onlyMetadata)
        co_return decodeRenterdJSON<RenterdObjectMetadata>(*text);
    // A full record lists every slab and shard: its decode is worth a worker, which leaves this
    // thread to the other reads under way. Its result or error is the one it was here; a stop ends
    // the wait at once, as it ends the request's.
    auto decoding = runDetached(
        [body = std::move(*text)] { return decodeRenterdJSON<RenterdObjectMetadata>(body); }, token);
    co_return co_await std::move(decoding);
}

QCoro::Task<std::optional<RenterdObjectMetadata>> RenterdObjectTransfer::readObjectMetadataIfPresent(
    std::string key, std::string bucket, bool onlyMetadata, RenterdLaunchConfiguration configuration,
    std::string apiPassword, std::stop_token token, std::shared_ptr<RenterdPipelinedRead> pipelined)
{
    // One recovery and one more read for a passing failure; the caller decides about the rest.
    for (int attempt = 0;; ++attempt) {
        std::exception_ptr failure;
        try {
            if (onlyMetadata) {
                // As readObjectMetadataOnce reads it, without a frame of its own between: every upload's
                // read-back passes here, and a record without its slabs is decoded at once.
                auto reading =
                    readObjectRecordTextOnce(key, bucket, true, configuration.httpAddress, apiPassword, token,
                                             std::exchange(pipelined, nullptr));
                auto text = co_await std::move(reading);
                if (!text)
                    co_return std::nullopt;
                co_return decodeRenterdJSON<RenterdObjectMetadata>(*text);
            }
            auto read = readObjectMetadataOnce(key, bucket, onlyMetadata, configuration.httpAddress,
                                               apiPassword, token, std::exchange(pipelined, nullptr));
            co_return co_await std::move(read);
        } catch (...) {
            failure = std::current_exception();
        }
        if (attempt > 0 || !isTransientRenterdFailure(failure))
            std::rethrow_exception(failure);
        co_await recoverForBackupObjectRead(token);
    }
}

QCoro::Task<std::optional<RenterdObjectMetadata>> RenterdObjectTransfer::readUploadedObjectRecord(
    const std::string& key, const std::string& bucket, const RenterdLaunchConfiguration& configuration,
    const std::string& apiPassword, std::shared_ptr<RenterdPipelinedRead> readBack, std::stop_token token)
{
    if (!readBack || !needs_.client.canTakePipelinedRead(*readBack))
        co_return co_await readObjectMetadataIfPresent(key, bucket, true, configuration, apiPassword, token,
                                                       std::move(readBack));
    // The first read of readObjectMetadataIfPresent: a missing object is none, and a passing failure
    // (of the read or of its record) has one recovery and one more read, which decides.
    std::exception_ptr failure;
    try {
        auto reading = needs_.client.takePipelinedRead(std::move(readBack), token);
        const auto answer = co_await std::move(reading);
        co_return decodeRenterdJSON<RenterdObjectMetadata>(answer.body);
    } catch (const RenterdServiceError& error) {
        if (isHttpStatus404(error))
            co_return std::nullopt;
        failure = std::current_exception();
    } catch (...) {
        failure = std::current_exception();
    }
    if (!isTransientRenterdFailure(failure))
        std::rethrow_exception(failure);
    co_await recoverForBackupObjectRead(token);
    auto reading =
        readObjectRecordTextOnce(key, bucket, true, configuration.httpAddress, apiPassword, token, nullptr);
    const auto text = co_await std::move(reading);
    if (!text)
        co_return std::nullopt;
    co_return decodeRenterdJSON<RenterdObjectMetadata>(*text);
}

QCoro::Task<RenterdUploadSettingsResponse>
RenterdObjectTransfer::getUploadSettings(RenterdLaunchConfiguration configuration, std::string apiPassword,
                                         std::stop_token token)
{
    co_return co_await needs_.client.getUploadSettings(RenterdDaemonClient::UploadSettingsRoute::settings,
                                                       configuration.httpAddress, apiPassword, token);
}

QCoro::Task<void> RenterdObjectTransfer::restoreFoundUploadSettings(RenterdUploadSettingsResponse found,
                                                                    std::string reason)
{
    const auto configuration = needs_.currentLaunchConfiguration();
    const auto password = needs_.localAPIPassword(configuration);
    auto restore = needs_.applyUploadPacking(found.uploadPackingEnabled, found.redundancy, std::move(reason),
                                             configuration, password, std::stop_token{});
    co_await std::move(restore);
}

QCoro::Task<void> RenterdObjectTransfer::prepareUploadRecovery(bool forceScan, std::stop_token token)
{
    std::optional<RenterdLaunchConfiguration> configuration;
    std::string password;
    try {
        configuration = needs_.currentLaunchConfiguration();
        password = needs_.localAPIPassword(*configuration);
    } catch (...) {
        if (const auto text = errorDescriptionUnlessCancelled(std::current_exception()))
            needs_.recordLastError("Failed to prepare renterd upload recovery: " + *text);
        co_return;
    }
    // The wake keeps its own throttle and never fails its caller.
    co_await needs_.triggerAutopilot(*configuration, password, forceScan, false, token);
}

QCoro::Task<void> RenterdObjectTransfer::refreshLiveStateIfAllowed(std::stop_token token)
{
    if (token.stop_requested() || needs_.didPrepareForApplicationTermination() ||
        needs_.isOwnerFreezeActive())
        co_return;
    try {
        const auto configuration = needs_.currentLaunchConfiguration();
        const auto password = needs_.localAPIPassword(configuration);
        co_await needs_.liveStateRefresher.refreshLiveState(configuration, password, token);
    } catch (...) {
        // The refresh keeps its own record of what failed; the operation's outcome stands.
    }
}

} // namespace tess
