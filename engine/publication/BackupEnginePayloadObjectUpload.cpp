#include "engine/publication/BackupEnginePayloadObjectUpload.h"

#include "core/runtime/Cancellation.h"
#include "core/runtime/Sleep.h"
#include "engine/startup/BackupEnginePayloadObjectAccess.h"
#include "platform/base/FileChangeWatch.h"
#include "renterd/RenterdService.h"
#include "renterd/RenterdServiceError.h"
#include "renterd/client/RenterdDaemonClient.h"
#include "renterd/client/RenterdRoutes.h"
#include "renterd/objects/RenterdObjectTransfer.h"
#include "renterd/objects/RenterdTransferRequests.h"

#include <algorithm>
#include <utility>

namespace tess {

namespace {

constexpr int kSizeReadAttempts = 10;

std::string keyWithoutOuterSlashes(const std::string& key)
{
    const auto first = key.find_first_not_of('/');
    if (first == std::string::npos)
        return {};
    const auto last = key.find_last_not_of('/');
    return key.substr(first, last - first + 1);
}

// The launch configuration and the password an upload's requests go with.
struct UploadLook {
    std::shared_ptr<const RenterdLaunchConfiguration> configuration;
    std::string password;
};

// One PUT through the worker, its body streamed from the file (or a stretch of it), then the object's
// record read back until it reports the stored size. Keys are percent-encoded into the route so that a
// key holding "?", "#", "&", "%" or a blank names exactly that object.
// The bucket check, the PUT and the first read-back go to the daemon the launch configuration names as
// the upload starts: they are one exchange of a few hundred microseconds, and reading the settings
// file and the password again before each of them was about a tenth of the engine's own work on a
// small file. A read-back after a pause reads both anew.
// The first read-back goes on the PUT's own connection right behind its body, so that it needs no turn
// of its own here and the daemon's thread that stored the object answers it next; its answer is
// looked at only once the PUT's own answer passed every check below, and a PUT that failed ends it
// unread. `look` is the session's, when it looked just before with nothing awaited since.
QCoro::Task<void> putAndVerify(RenterdService& service, BackupEnginePayloadUploadBody body,
                               std::optional<std::pair<std::int64_t, std::int64_t>> range, std::string key,
                               std::string bucket, std::int64_t storedSize,
                               BackupEngineUploadProgressHandler progress, std::optional<UploadLook> look,
                               std::stop_token token)
{
    auto& transfer = service.objectTransfer();
    const auto trimmed = keyWithoutOuterSlashes(key);
    std::shared_ptr<const RenterdLaunchConfiguration> configuration;
    std::string password;
    // The settings file and the password's folder and file are asked about at one moment, with one
    // look at the watch's queue for the three (every file's upload passes here).
    const auto readTogether = [&] {
        const FileChangeWatch::SharedRead oneRead;
        configuration = service.sharedLaunchConfiguration();
        password = service.localAPIPassword(*configuration);
    };
    if (look) {
        configuration = std::move(look->configuration);
        password = std::move(look->password);
    } else {
        readTogether();
    }
    if (!transfer.bucketIsConfirmed(bucket, configuration->httpAddress))
        co_await transfer.ensureBucket(bucket, *configuration, password, token);
    if (service.isNetworkSuspendedByInternetPolicy.get())
        throw CancellationError();
    // The route and head of the PUT and its read-back, when they were made while the file before this
    // one was with the daemon and are still what this upload would make.
    auto ahead = transfer.takeObjectUploadMadeAhead(trimmed, bucket, configuration->httpAddress, password);
    RenterdTransferRequest request;
    if (ahead) {
        request.path = std::move(ahead->route);
        request.madeRequest = std::move(ahead->request);
    } else {
        request.path = renterdWorkerObjectRoute(trimmed, bucket);
    }
    request.method = "PUT";
    request.sharedLaunchConfiguration = configuration;
    request.apiPassword = password;
    if (body.bytes) {
        // Sent from where the prepared payload is: a try after a failure sends the same bytes again.
        request.uploadBytes = body.bytes;
    } else {
        request.uploadFileURL = std::move(body.file);
        request.uploadFileRange = range;
    }
    request.contentType = "application/octet-stream";
    request.requestTimeoutInterval = 900;
    request.uploadProgressHandler = std::move(progress);
    auto readBack =
        ahead ? std::move(ahead->readBack)
              : transfer.prepareObjectRecordRead(trimmed, bucket, true, configuration->httpAddress, password);
    request.followingRead = readBack;
    auto sending = transfer.sendRenterdTransferRequest(std::move(request), token);
    // The request is with the connection by now (or has failed, which the wait below reports).
    if (body.underWay)
        body.underWay();
    const auto answer = co_await std::move(sending);
    if (answer.response.statusCode != 200)
        throw RenterdServiceError::httpStatus(answer.response.statusCode, std::nullopt);

    for (int attempt = 1;; ++attempt) {
        // The stored PUT just answered for the bucket; a read again after a pause checks it anew.
        if (attempt > 1) {
            readTogether();
            transfer.forgetConfirmedUploadState();
            co_await transfer.ensureBucket(bucket, *configuration, password, token);
        }
        // Every text it reads lives here until it ends.
        auto reading = transfer.readUploadedObjectRecord(trimmed, bucket, *configuration, password,
                                                         std::exchange(readBack, nullptr), token);
        const auto metadata = co_await std::move(reading);
        if (metadata && metadata->size == storedSize) {
            if (service.collaborators().invalidateStorageUsageCaches)
                service.collaborators().invalidateStorageUsageCaches();
            co_return;
        }
        if (attempt == kSizeReadAttempts)
            throw RenterdServiceError::plain(RenterdServiceError::Kind::invalidResponse);
        co_await sleepFor(std::chrono::milliseconds(500), token);
    }
}

using SessionUpload = std::function<QCoro::Task<void>(std::optional<UploadLook>)>;

// The durable session and the packing around one upload; the session ends on every way out.
// While the daemon's packing stands confirmed the packing needs no request, and the one look at the
// launch configuration that tells so is the one the upload's requests go with: every file of a backup
// passes here, and a second look, moments later with nothing between, read the watch's queue and the
// environment again for the same answer. Otherwise the packing looks for itself and the upload after it.
QCoro::Task<void> uploadInDurableSession(RenterdService& service, SessionUpload upload,
                                         std::int64_t minShards, std::int64_t totalShards,
                                         std::stop_token token)
{
    auto& transfer = service.objectTransfer();
    co_await transfer.beginDurableBackupUploadSession(token);
    std::exception_ptr failure;
    try {
        const RenterdUploadRedundancySettings redundancy{minShards, totalShards};
        const RenterdObjectTransfer::UploadShape shape{true, redundancy};
        // The daemon stores the body with the settings in force while it runs. The shape every file
        // of a package shares is held at once, without a wait of its own before each PUT.
        auto held = transfer.tryHoldUploadShape(shape);
        if (!held)
            held = co_await transfer.holdUploadShape(shape);
        std::optional<UploadLook> look;
        {
            const FileChangeWatch::SharedRead oneRead;
            auto configuration = service.sharedLaunchConfiguration();
            if (transfer.uploadPackingIsConfirmed(redundancy, *configuration)) {
                auto password = service.localAPIPassword(*configuration);
                look = UploadLook{std::move(configuration), std::move(password)};
            }
        }
        if (!look)
            co_await transfer.enableUploadPackingForNewData(redundancy, token);
        co_await upload(std::move(look));
    } catch (...) {
        failure = std::current_exception();
        // Its retry reads the bucket and the packing again.
        transfer.forgetConfirmedUploadState();
    }
    co_await transfer.endDurableBackupUploadSession(token);
    if (failure)
        std::rethrow_exception(failure);
}

} // namespace

void prepareQueuedTransferAhead(RenterdService& service, const std::string& payloadKey)
{
    service.objectTransfer().prepareObjectUploadAhead(keyWithoutOuterSlashes(payloadKey),
                                                      RenterdObjectTransfer::kBackupBucket);
}

QCoro::Task<void> uploadQueuedTransfer(RenterdService& service,
                                       const BackupEngineQueuedUploadTransfer& transfer,
                                       const BackupEngineQueuedUpload& queuedUpload,
                                       BackupEnginePayloadUploadBody body, std::int64_t storedSize,
                                       std::int64_t minShards, std::int64_t totalShards,
                                       BackupEngineUploadProgressHandler progress, std::stop_token token)
{
    const bool wholeObject = transfer.fileOffset == 0 && transfer.byteCount == queuedUpload.size &&
                             queuedUpload.payloadParts.empty();
    if (wholeObject) {
        if (body.isEmpty())
            throw RenterdServiceError::plain(RenterdServiceError::Kind::invalidResponse);
        if (body.file) {
            co_await uploadPayloadFile(service, *body.file, TessellariumPayloadNamespace::backup,
                                       transfer.payloadKey, storedSize, minShards, totalShards,
                                       std::move(progress), token);
            co_return;
        }
        // A payload prepared in memory is one PUT: whole-file payloads never pass the single PUT limit.
        if (storedSize > kBackupEngineSinglePutLimitBytes)
            throw RenterdServiceError::plain(RenterdServiceError::Kind::invalidResponse);
        // The session runs the upload once: what it sends is handed on, not copied at each step.
        SessionUpload upload = [&service, body = std::move(body), key = transfer.payloadKey, storedSize,
                                progress = std::move(progress),
                                token](std::optional<UploadLook> look) mutable {
            return putAndVerify(service, std::move(body), std::nullopt, std::move(key),
                                RenterdObjectTransfer::kBackupBucket, storedSize, std::move(progress),
                                std::move(look), token);
        };
        co_await uploadInDurableSession(service, std::move(upload), minShards, totalShards, token);
        co_return;
    }
    // A part goes as its raw stretch of the source file, streamed rather than held in memory.
    const auto source = queuedUpload.readURL();
    const std::pair<std::int64_t, std::int64_t> range{transfer.fileOffset, transfer.byteCount};
    SessionUpload upload = [&service, source, range, key = transfer.payloadKey, size = transfer.byteCount,
                            progress = std::move(progress), token](std::optional<UploadLook> look) mutable {
        return putAndVerify(service, BackupEnginePayloadUploadBody(std::filesystem::path(source)), range,
                            std::move(key), RenterdObjectTransfer::kBackupBucket, size, std::move(progress),
                            std::move(look), token);
    };
    co_await uploadInDurableSession(service, std::move(upload), minShards, totalShards, token);
}

QCoro::Task<void> uploadPayloadFile(RenterdService& service, std::filesystem::path uploadFile,
                                    TessellariumPayloadNamespace payloadNamespace, std::string key,
                                    std::int64_t storedSize, std::int64_t minShards, std::int64_t totalShards,
                                    BackupEngineUploadProgressHandler progress, std::stop_token token)
{
    const auto bucket = payloadBucket(payloadNamespace);
    SessionUpload upload = [&service, uploadFile, key, bucket, storedSize, progress, payloadNamespace,
                            token](std::optional<UploadLook> look) -> QCoro::Task<void> {
        if (storedSize <= kBackupEngineSinglePutLimitBytes) {
            co_await putAndVerify(service, BackupEnginePayloadUploadBody(uploadFile), std::nullopt, key,
                                  bucket, storedSize, progress, std::move(look), token);
        } else if (payloadNamespace == TessellariumPayloadNamespace::warp) {
            co_await service.objectTransfer().uploadWarpObjectMultipart(uploadFile, key, storedSize, progress, token);
        } else {
            co_await service.objectTransfer().uploadBackupObjectMultipart(uploadFile, key, storedSize, progress,
                                                                          token);
        }
    };
    co_await uploadInDurableSession(service, std::move(upload), minShards, totalShards, token);
}

} // namespace tess
