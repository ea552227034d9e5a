// Buckets, object metadata reads and listings: the reads every write and scan starts with.

#include "renterd/objects/RenterdObjectTransfer.h"

#include "core/TessellariumOperationGate.h"
#include "core/runtime/Cancellation.h"
#include "core/runtime/RunDetached.h"
#include "core/runtime/Sleep.h"
#include "platform/TimeSource.h"
#include "platform/base/AsciiText.h"
#include "renterd/RenterdServiceError.h"
#include "renterd/client/RenterdDaemonClient.h"
#include "renterd/client/RenterdFailureClassification.h"
#include "renterd/client/RenterdRoutes.h"
#include "renterd/objects/RenterdGuardedRequests.h"
#include "renterd/objects/RenterdTransferRequests.h"
#include "renterd/records/RenterdDecodingError.h"
#include "renterd/records/RenterdJSON.h"

#include <nlohmann/json.hpp>

#include <set>

namespace tess {

namespace {

// The pause before read attempt n + 1: 2 s, 4 s, then 5 s.
std::chrono::nanoseconds transferReadPause(int attempt)
{
    return std::chrono::seconds(2) + std::min(std::chrono::seconds(2) * attempt, std::chrono::seconds(3));
}

} // namespace

QCoro::Task<void> RenterdObjectTransfer::prepareNextObjectReadAttempt(int attempt, std::exception_ptr failure,
                                                                      std::stop_token token)
{
    if (attempt == 7)
        std::rethrow_exception(failure);
    const bool transient = isTransientRenterdFailure(failure);
    if (!transient && !isInvalidRenterdResponseFailure(failure))
        std::rethrow_exception(failure);
    if (transient)
        co_await recoverForBackupObjectRead(token);
    try {
        co_await sleepFor(transferReadPause(attempt), token);
    } catch (const CancellationError&) {
        // The next attempt follows at once and meets the stop in its request.
    }
}

bool isRenterdObjectNotFoundAnswer(const RenterdServiceError& error)
{
    if (!error.is(RenterdServiceError::Kind::httpStatus) || error.statusCode() != 404 || !error.responseText())
        return false;
    return asciiLowercased(*error.responseText()) == "object not found";
}

bool RenterdObjectTransfer::bucketIsConfirmed(const std::string& bucket, const std::string& httpAddress) const
{
    return usesConfirmedUploadState() &&
           confirmedUploadState_.bucketIsConfirmed(httpAddress, bucket, tess::now());
}

QCoro::Task<void> RenterdObjectTransfer::ensureBucket(std::string bucket, RenterdLaunchConfiguration configuration,
                                                      std::string apiPassword, std::stop_token token)
{
    if (bucketIsConfirmed(bucket, configuration.httpAddress))
        co_return;
    const std::string get = "GET";
    const std::string post = "POST";
    const std::string createRoute = "/api/bus/buckets";
    const std::string readRoute = "/api/bus/bucket/" + renterdPathComponent(bucket);
    bool missing = false;
    try {
        co_await performGuardedAPIRequest(get, readRoute, configuration,
                                          apiPassword, std::nullopt, std::nullopt, token);
    } catch (const RenterdServiceError& error) {
        if (!error.is(RenterdServiceError::Kind::httpStatus) || error.statusCode() != 404)
            throw;
        missing = true;
    }
    if (!missing) {
        if (usesConfirmedUploadState())
            confirmedUploadState_.confirmBucket(configuration.httpAddress, bucket, tess::now());
        co_return;
    }
    if (needs_.isOwnerFreezeActive())
        throw RenterdServiceError::withText(
            RenterdServiceError::Kind::persistedStateUnreadable,
            "The protected Fresh Installation checkpoint-read daemon will not create a missing bucket.");
    const std::string body = nlohmann::json{{"name", bucket}}.dump();
    co_await performGuardedAPIRequest(post, createRoute, configuration, apiPassword, body, std::nullopt, token);
}

QCoro::Task<void> RenterdObjectTransfer::ensureBackupBucket(std::stop_token token)
{
    const auto configuration = needs_.currentLaunchConfiguration();
    const auto password = needs_.localAPIPassword(configuration);
    co_await ensureBucket(kBackupBucket, configuration, password, token);
}

QCoro::Task<std::optional<RenterdObjectMetadata>>
RenterdObjectTransfer::objectMetadataWithRecovery(std::string key, std::string bucket,
                                                  RenterdLaunchConfiguration configuration, std::string apiPassword,
                                                  bool onlyMetadata, std::stop_token token)
{
    const auto path = "/api/bus/object" + renterdObjectKeyPath("/" + trimmedRenterdObjectKey(key)) +
                      "?bucket=" + renterdQueryValue(bucket) + (onlyMetadata ? "&onlymetadata=true" : "");
    for (int attempt = 0;; ++attempt) {
        std::exception_ptr failure;
        try {
            RenterdTransferRequest request;
            request.path = path;
            request.method = "GET";
            request.launchConfiguration = configuration;
            request.apiPassword = apiPassword;
            auto answer = co_await sendRenterdTransferRequest(std::move(request), token);
            auto metadata = decodeRenterdJSON<RenterdObjectMetadata>(answer.body);
            metadata.key = trimmedRenterdObjectKey(metadata.key);
            co_return metadata;
        } catch (const RenterdServiceError& error) {
            if (isRenterdObjectNotFoundAnswer(error))
                co_return std::nullopt;
            failure = std::current_exception();
        } catch (...) {
            failure = std::current_exception();
        }
        auto next = prepareNextObjectReadAttempt(attempt, failure, token);
        co_await std::move(next);
    }
}

QCoro::Task<std::optional<RenterdObjectMetadata>> RenterdObjectTransfer::warpObjectMetadataOnly(std::string key,
                                                                                               std::stop_token token)
{
    const auto configuration = needs_.currentLaunchConfiguration();
    const auto password = needs_.localAPIPassword(configuration);
    co_await ensureBucket(kWarpBucket, configuration, password, token);
    co_return co_await objectMetadataWithRecovery(std::move(key), kWarpBucket, configuration, password, true, token);
}

QCoro::Task<RenterdObjectListResponse> RenterdObjectTransfer::fetchObjectListPage(std::string path,
                                                                                  RenterdLaunchConfiguration configuration,
                                                                                  std::string apiPassword,
                                                                                  std::stop_token token)
{
    const auto lifetime = needs_.serviceLifetime;
    for (int attempt = 0;; ++attempt) {
        std::exception_ptr failure;
        try {
            RenterdTransferRequest request;
            request.path = path;
            request.method = "GET";
            request.launchConfiguration = configuration;
            request.apiPassword = apiPassword;
            auto answer = co_await sendRenterdTransferRequest(std::move(request), token);
            // A page of a large bucket takes tens of milliseconds to decode: on a worker, so that the
            // uploads and their answers on the main thread do not wait behind a background listing.
            // The decode's result or error is the one it was on the main thread; a stop (the owner's
            // end among them) ends the wait at once, as it ends the request's, so nothing after it
            // runs against an owner that is gone.
            auto decoding = runDetached(
                [body = std::move(answer.body)] {
                    return decodeRenterdJSON<RenterdObjectListResponse>(body);
                },
                token);
            auto page = co_await std::move(decoding);
            if (lifetime.expired())
                throw CancellationError();
            co_return page;
        } catch (const RenterdDecodingError&) {
            throw;
        } catch (...) {
            failure = std::current_exception();
        }
        if (lifetime.expired())
            std::rethrow_exception(failure);
        auto next = prepareNextObjectReadAttempt(attempt, failure, token);
        co_await std::move(next);
    }
}

QCoro::Task<std::vector<RenterdObjectMetadata>>
RenterdObjectTransfer::listAllObjects(std::string prefix, std::string bucket, RenterdLaunchConfiguration configuration,
                                      std::string apiPassword, bool yieldsToOperationGate, std::stop_token token)
{
    std::vector<RenterdObjectMetadata> objects;
    const auto keep = [&objects](std::vector<RenterdObjectMetadata> page) -> QCoro::Task<void> {
        for (auto& object : page)
            objects.push_back(std::move(object));
        co_return;
    };
    co_await walkAllObjects(std::move(prefix), std::move(bucket), std::move(configuration),
                            std::move(apiPassword), yieldsToOperationGate, keep, token);
    co_return objects;
}

QCoro::Task<void> RenterdObjectTransfer::walkAllObjects(std::string prefix, std::string bucket,
                                                        RenterdLaunchConfiguration configuration,
                                                        std::string apiPassword, bool yieldsToOperationGate,
                                                        ObjectListPageConsumer consume, std::stop_token token)
{
    const auto gateTest = [&] {
        if (!yieldsToOperationGate)
            return;
        const auto gate = needs_.operationGateState();
        if (gate.activeKind != TessellariumOperationKind::idle || gate.pendingForegroundKind)
            throw CancellationError();
    };
    std::optional<std::string> previousMarker;
    std::set<std::string> usedMarkers;
    gateTest();
    const auto firstPath = "/api/bus/objects" + renterdObjectKeyPath("/" + prefix) +
                           "?bucket=" + renterdQueryValue(bucket) + "&limit=1000";
    auto path = firstPath;
    for (;;) {
        auto page = co_await fetchObjectListPage(path, configuration, apiPassword, token);
        gateTest();
        std::optional<std::string> candidate = page.nextMarker;
        if (!candidate && !page.objects.empty())
            candidate = page.objects.back().key;
        auto consuming = consume(std::move(page.objects));
        co_await std::move(consuming);
        if (!page.hasMore)
            co_return;
        // A daemon that reports more pages without moving on would be walked for ever.
        if (!candidate)
            throw RenterdServiceError::plain(RenterdServiceError::Kind::invalidResponse);
        const auto marker = asciiTrimmed(*candidate);
        if (marker.empty() || marker == previousMarker || usedMarkers.contains(marker))
            throw RenterdServiceError::plain(RenterdServiceError::Kind::invalidResponse);
        usedMarkers.insert(marker);
        previousMarker = marker;
        gateTest();
        path = firstPath + "&marker=" + renterdQueryValue(marker);
    }
}

QCoro::Task<std::vector<RenterdObjectMetadata>> RenterdObjectTransfer::listBackupObjects(std::string prefix,
                                                                                        std::stop_token token)
{
    co_await ensureBackupBucket(token);
    const auto configuration = needs_.currentLaunchConfiguration();
    const auto password = needs_.localAPIPassword(configuration);
    co_return co_await listAllObjects(trimmedRenterdObjectKey(prefix), kBackupBucket, configuration, password, false,
                                      token);
}

QCoro::Task<void> RenterdObjectTransfer::walkBackupObjects(std::string prefix, ObjectListPageConsumer consume,
                                                           std::stop_token token)
{
    co_await ensureBackupBucket(token);
    const auto configuration = needs_.currentLaunchConfiguration();
    const auto password = needs_.localAPIPassword(configuration);
    co_await walkAllObjects(trimmedRenterdObjectKey(prefix), kBackupBucket, configuration, password, false,
                            std::move(consume), token);
}

QCoro::Task<std::vector<std::string>> RenterdObjectTransfer::listBackupObjectKeys(std::string prefix,
                                                                                  bool trimsTrailingSlashes,
                                                                                  std::stop_token token)
{
    std::vector<std::string> keys;
    const auto keep = [&keys,
                       trimsTrailingSlashes](std::vector<RenterdObjectMetadata> page) -> QCoro::Task<void> {
        for (const auto& object : page) {
            std::string_view key = object.key;
            while (key.starts_with('/'))
                key.remove_prefix(1);
            while (trimsTrailingSlashes && key.ends_with('/'))
                key.remove_suffix(1);
            keys.emplace_back(key);
        }
        co_return;
    };
    co_await walkBackupObjects(std::move(prefix), keep, token);
    co_return keys;
}

} // namespace tess
