#include "engine/publication/BackupEngineFIFOPayloadUpload.h"

#include "core/BackupEngineError.h"
#include "core/TessellariumActivityLogStore.h"
#include "core/runtime/RunDetached.h"
#include "engine/controller/BackupEngineController.h"
#include "engine/publication/BackupEngineUploadAttempt.h"
#include "engine/restore/RestoreIntegrityChecks.h"
#include "platform/TimeSource.h"

#include <algorithm>
#include <span>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace tess {

namespace {

void logUpload(const std::string& message)
{
    TessellariumActivityLogStore::shared().append(BackupEngineController::kLogSource,
                                                  TessellariumActivityLogEntryKind::action, message);
}

class RenterdPayloadUploadEnvironment final : public BackupEnginePayloadUploadEnvironment {
public:
    RenterdPayloadUploadEnvironment(RenterdService& service, BackupEngineController& controller)
        : service_(service),
          retries_(makeRenterdPayloadUploadRetryEnvironment(
              service,
              [&controller](const std::function<void(BackupEngineLiveState&)>& change) {
                  controller.changeLiveState(change);
              },
              [&controller](const std::string& message) { controller.recordOperationFailure(message, true); }))
    {
    }

    BackupEnginePayloadUploadRetryEnvironment& retries() override { return *retries_; }

    QCoro::Task<void> uploadTransfer(BackupEngineQueuedUploadTransfer transfer, BackupEngineQueuedUpload queuedUpload,
                                     std::optional<std::filesystem::path> uploadFile, std::int64_t uploadSize,
                                     std::int64_t minShards, std::int64_t totalShards,
                                     BackupEngineUploadProgressHandler progress, std::stop_token token) override
    {
        return uploadQueuedTransfer(service_, std::move(transfer), std::move(queuedUpload), std::move(uploadFile),
                                    uploadSize, minShards, totalShards, std::move(progress), std::move(token));
    }

private:
    RenterdService& service_;
    std::unique_ptr<BackupEnginePayloadUploadRetryEnvironment> retries_;
};

QCoro::Task<std::string> sha256OfSourceFile(std::filesystem::path file, std::stop_token token)
{
    auto hashing = runDetached([file = std::move(file)] { return sha256HexOfFile(file); }, std::move(token));
    auto digest = co_await std::move(hashing);
    co_return digest;
}

void showProgress(BackupEngineController& controller, const std::string& path, std::int64_t sent,
                  std::int64_t total, double speed)
{
    auto samples = controller.uploadProgressSamples();
    controller.changeLiveState([&](BackupEngineLiveState& live) {
        trackUploadProgress(samples, live, path, sent, total, speed, tess::now());
    });
    controller.storeUploadProgressSamples(samples);
}

// What the codec made of a whole file, as the working entries record it.
struct PreparedShape {
    TessellariumPayloadEncoding encoding = TessellariumPayloadEncoding::raw;
    std::vector<TessellariumSparseExtent> sparseExtents;
};

// Steps after a stored upload: the source check, then the record of a part in its build (only the
// next part of the plan raises the count, so a part sent again after a failed journal save is not
// counted twice) or of a whole file in its working entries.
QCoro::Task<void> recordVerifiedTransfer(BackupEngineController& controller,
                                         BackupEnginePayloadUploadRetryEnvironment& retries,
                                         BackupEngineQueuedUploadTransfer transfer, BackupEngineQueuedUpload queued,
                                         std::optional<PreparedShape> prepared, std::int64_t uploadSize,
                                         std::vector<BackupEngineWorkingEntry>& workingEntries,
                                         std::span<const std::size_t> candidates, std::stop_token token)
{
    retries.verifySourceUnchanged(transfer);
    if (!queued.payloadParts.empty()) {
        if (const auto* found = controller.multipartBuilds().find(transfer.sourcePath)) {
            auto build = *found;
            const auto partCount = static_cast<std::int64_t>(build.payloadParts.size());
            const bool isNextPart = build.completedPayloadPartCount < partCount &&
                                    build.payloadParts[static_cast<std::size_t>(build.completedPayloadPartCount)]
                                            .key == transfer.payloadKey;
            if (isNextPart && build.completedPayloadPartCount + 1 == partCount) {
                retries.verifySourceUnchanged(transfer);
                auto hashing = sha256OfSourceFile(queued.fileURL, token);
                const auto digest = co_await std::move(hashing);
                retries.verifySourceUnchanged(transfer);
                build.completedPayloadPartCount = partCount;
                applyUploadedPayloadParts(build, workingEntries, digest);
                controller.multipartBuilds().erase(transfer.sourcePath);
            } else if (isNextPart) {
                build.completedPayloadPartCount += 1;
                controller.multipartBuilds().put(transfer.sourcePath, build);
            }
            controller.saveMultipartBuildJournal();
        }
        showProgress(controller, transfer.sourcePath, transfer.byteCount, transfer.byteCount, 0);
        co_return;
    }

    retries.verifySourceUnchanged(transfer);
    auto hashing = sha256OfSourceFile(queued.fileURL, token);
    const auto digest = co_await std::move(hashing);
    retries.verifySourceUnchanged(transfer);

    const auto primary = std::find_if(candidates.begin(), candidates.end(), [&](std::size_t index) {
        return workingEntries[index].snapshotEntry.path == transfer.sourcePath;
    });
    if (primary == candidates.end())
        throw BackupEngineError::withText(BackupEngineError::Kind::restoreSourceMissing, transfer.sourcePath);
    const auto identity = workingEntries[*primary].snapshotEntry.hardLinkIdentity;
    for (const std::size_t index : candidates) {
        auto& entry = workingEntries[index].snapshotEntry;
        const bool isSibling = identity && entry.hardLinkIdentity && *entry.hardLinkIdentity == *identity &&
                               entry.hardLinkPrimaryPath && *entry.hardLinkPrimaryPath == transfer.sourcePath;
        if (entry.path != transfer.sourcePath && !isSibling)
            continue;
        entry.payloadKey = transfer.payloadKey;
        entry.payloadParts.clear();
        entry.contentChecksumSHA256 = digest;
        entry.payloadEncoding = prepared ? prepared->encoding : TessellariumPayloadEncoding::raw;
        entry.storedSize = uploadSize;
        entry.sparseExtents = prepared ? prepared->sparseExtents : std::vector<TessellariumSparseExtent>{};
        entry.hasModificationTimeMetadata = true;
        entry.hasOwnershipMetadata = true;
        entry.hasPOSIXPermissionsMetadata = true;
        entry.hasBSDFlagsMetadata = true;
        entry.hasExtendedAttributesMetadata = true;
        entry.hasACLMetadata = true;
    }
}

} // namespace

std::unique_ptr<BackupEnginePayloadUploadEnvironment>
makeRenterdPayloadUploadEnvironment(RenterdService& service, BackupEngineController& controller)
{
    return std::make_unique<RenterdPayloadUploadEnvironment>(service, controller);
}

QCoro::Task<void> uploadQueuedPayloads(BackupEngineController& controller,
                                       BackupEnginePayloadUploadEnvironment& environment,
                                       std::vector<BackupEngineQueuedUploadTransfer> transfers,
                                       std::vector<BackupEngineQueuedUpload> queuedUploads,
                                       std::vector<BackupEngineWorkingEntry>& workingEntries, std::int64_t minShards,
                                       std::int64_t totalShards, std::stop_token token)
{
    // Both indexes name the package's own records by position and read their paths where the records
    // hold them: a large tree's last package holds most of its files, and copies of their paths as
    // keys would cost about as much as the records themselves.
    std::unordered_map<std::string_view, std::size_t> queuedByPath;
    queuedByPath.reserve(queuedUploads.size());
    for (std::size_t index = 0; index < queuedUploads.size(); ++index) {
        const std::string& path = queuedUploads[index].sourcePath;
        if (!queuedByPath.emplace(path, index).second)
            throw BackupEngineError::stageFailed("FIFO payload upload",
                                                 "The upload package names " + path + " twice.");
    }

    // The entries an uploaded file may fill in: its own and its hard links'. Found in one pass over
    // the pass's entries per package; a pass per uploaded file would make a large tree quadratic.
    // They are kept in one list grouped by queued record, in entry order within each group.
    std::vector<std::pair<std::size_t, std::size_t>> candidatePairs;
    candidatePairs.reserve(queuedUploads.size());
    for (std::size_t index = 0; index < workingEntries.size(); ++index) {
        const auto& entry = workingEntries[index].snapshotEntry;
        if (const auto own = queuedByPath.find(entry.path); own != queuedByPath.end())
            candidatePairs.emplace_back(own->second, index);
        if (entry.hardLinkPrimaryPath && *entry.hardLinkPrimaryPath != entry.path)
            if (const auto primary = queuedByPath.find(*entry.hardLinkPrimaryPath); primary != queuedByPath.end())
                candidatePairs.emplace_back(primary->second, index);
    }
    std::stable_sort(candidatePairs.begin(), candidatePairs.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::size_t> candidateIndexes;
    candidateIndexes.reserve(candidatePairs.size());
    std::vector<std::size_t> candidateStarts(queuedUploads.size() + 1, 0);
    for (const auto& [queuedIndex, entryIndex] : candidatePairs) {
        candidateIndexes.push_back(entryIndex);
        candidateStarts[queuedIndex + 1] += 1;
    }
    std::vector<std::pair<std::size_t, std::size_t>>().swap(candidatePairs);
    for (std::size_t index = 0; index < queuedUploads.size(); ++index)
        candidateStarts[index + 1] += candidateStarts[index];

    for (auto& transfer : transfers) {
        const auto found = queuedByPath.find(transfer.sourcePath);
        if (found == queuedByPath.end())
            continue;
        const std::size_t queuedIndex = found->second;
        const BackupEngineQueuedUpload& queued = queuedUploads[queuedIndex];

        const auto startedAt = tess::now();
        controller.changeLiveState([&](BackupEngineLiveState& live) {
            live.currentQueueItemPath = transfer.sourcePath;
            live.currentUploadBytesSent = 0;
            live.currentUploadTotalBytes = transfer.byteCount;
            live.currentUploadSpeedBytesPerSecond = 0;
        });
        auto samples = controller.uploadProgressSamples();
        samples.currentUploadStartedAt = startedAt;
        samples.currentUploadLastProgressAt = startedAt;
        samples.currentUploadLastProgressBytesSent = 0;
        controller.storeUploadProgressSamples(samples);

        // Only a whole file goes through the codec; a part is sent as its raw stretch of the file.
        const bool isWholeFile =
            transfer.fileOffset == 0 && transfer.byteCount == queued.size && queued.payloadParts.empty();
        std::optional<TessellariumPayloadStorageCodec::PreparedPayload> prepared;
        if (isWholeFile) {
            auto preparation = runDetached(
                [transfer, file = queued.fileURL] {
                    verifyQueuedUploadSourceUnchanged(transfer);
                    auto payload = TessellariumPayloadStorageCodec::preparePayload(file, transfer.byteCount);
                    try {
                        verifyQueuedUploadSourceUnchanged(transfer);
                    } catch (...) {
                        payload.removeTemporaryFiles();
                        throw;
                    }
                    return payload;
                },
                token);
            prepared = co_await std::move(preparation);
        }
        const std::optional<std::filesystem::path> uploadFile =
            prepared ? std::optional<std::filesystem::path>(prepared->uploadURL) : std::nullopt;
        const std::int64_t uploadSize = prepared ? prepared->storedSize : transfer.byteCount;

        if (prepared && (prepared->encoding != TessellariumPayloadEncoding::raw || !prepared->sparseExtents.empty())) {
            const auto saving = std::max<std::int64_t>(0, prepared->originalSize - prepared->storedSize);
            logUpload("ZIRE prepared " + transfer.sourcePath + " as " +
                      (prepared->encoding == TessellariumPayloadEncoding::lzfse ? "lzfse" : "raw") +
                      " payload; stored " + std::to_string(prepared->storedSize) + " of " +
                      std::to_string(prepared->originalSize) + " bytes, saving " + std::to_string(saving) +
                      " bytes before Ziz3 Oreve protection.");
        }

        std::string text;
        const auto part = std::find_if(queued.payloadParts.begin(), queued.payloadParts.end(),
                                       [&](const auto& p) { return p.key == transfer.payloadKey; });
        if (part != queued.payloadParts.end())
            text = "Uploading part " + std::to_string(part - queued.payloadParts.begin() + 1) + " of " +
                   std::to_string(queued.payloadParts.size()) + " for " + transfer.sourcePath + ".";
        else if (queued.size < kBackupEngineMultipartThresholdBytes)
            text = "Uploading " + transfer.sourcePath + " through renterd.";
        else
            text = "Uploading " + transfer.sourcePath + " through renterd via multipart transfer.";
        controller.changeLiveState([&](BackupEngineLiveState& live) { live.activityDescription = text; });
        logUpload(text);

        BackupEngineUploadProgressHandler progress;
        if (isWholeFile)
            progress = [&controller, path = transfer.sourcePath](std::int64_t sent, std::int64_t total, double speed) {
                showProgress(controller, path, sent, total, speed);
            };
        auto operation = [&environment, transfer, queued, uploadFile, uploadSize, minShards, totalShards,
                          progress](std::stop_token attemptToken) {
            return environment.uploadTransfer(transfer, queued, uploadFile, uploadSize, minShards, totalShards,
                                              progress, std::move(attemptToken));
        };
        std::optional<PreparedShape> shape;
        if (prepared)
            shape = PreparedShape{prepared->encoding, prepared->sparseExtents};
        const std::span<const std::size_t> candidates(candidateIndexes.data() + candidateStarts[queuedIndex],
                                                      candidateStarts[queuedIndex + 1] - candidateStarts[queuedIndex]);
        auto afterAttempt = [&controller, &environment, &workingEntries, candidates, transfer, queued, shape,
                             uploadSize, token] {
            return recordVerifiedTransfer(controller, environment.retries(), transfer, queued, shape, uploadSize,
                                          workingEntries, candidates, token);
        };
        auto sending = uploadTransferWithRetries(environment.retries(), transfer, prepared, operation, token,
                                                 afterAttempt);
        co_await std::move(sending);

        const auto counted = static_cast<std::uint64_t>(std::max<std::int64_t>(0, transfer.byteCount));
        std::uint64_t flowBytes = 0;
        controller.changeLiveState([&](BackupEngineLiveState& live) {
            live.currentFlowUploadedPayloadPartCount += 1;
            live.currentFlowUploadedPayloadBytesUsed += counted;
            live.currentBatchUploadedPayloadPartCount += 1;
            live.currentBatchUploadedPayloadBytesUsed += counted;
            flowBytes = live.currentFlowUploadedPayloadBytesUsed;
        });
        auto flowSamples = controller.uploadProgressSamples();
        controller.changeLiveState(
            [&](BackupEngineLiveState& live) { trackFlowUploadProgress(flowSamples, live, flowBytes, tess::now()); });
        controller.storeUploadProgressSamples(flowSamples);

        if (transfer.completesLogicalFile) {
            controller.changeLiveState([](BackupEngineLiveState& live) {
                live.uploadedFileCount += 1;
                live.currentFlowUploadedPayloadFileCount += 1;
                live.currentBatchUploadedPayloadFileCount += 1;
            });
            logUpload("Verified renterd upload for " + transfer.sourcePath + ".");
        } else {
            logUpload("Verified renterd upload for one staged part of " + transfer.sourcePath + ".");
        }
        if (prepared)
            prepared->removeTemporaryFiles();
        // A sent transfer is not read again; its texts go while the rest of the package is sent, as
        // the entries gain their checksums.
        transfer = BackupEngineQueuedUploadTransfer{};
    }
    controller.resetCurrentUploadPresentation();
}

} // namespace tess
