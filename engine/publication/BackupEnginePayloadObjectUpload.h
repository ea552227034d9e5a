#pragma once

#include "engine/model/BackupEngineSnapshotManifest.h"
#include "engine/publication/BackupEngineUploadPlanning.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include <qcoro/qcorotask.h>

namespace tess {

class RenterdService;

// Whole payloads up to this stored size go as one PUT; larger ones as a multipart upload.
constexpr std::int64_t kBackupEngineSinglePutLimitBytes = 104857600;

using BackupEngineUploadProgressHandler = std::function<void(std::int64_t, std::int64_t, double)>;

// What the PUT of a whole payload sends: the prepared bytes from memory, or a prepared file streamed
// as it goes out.
struct BackupEnginePayloadUploadBody {
    std::optional<std::filesystem::path> file;
    std::shared_ptr<const std::vector<std::uint8_t>> bytes;
    // Called (by a single PUT of `bytes`) once its request is with the connection, before its answer:
    // work that need not come before the request runs while the daemon stores the body. It may be
    // called again for a try after a failure.
    std::function<void()> underWay;

    BackupEnginePayloadUploadBody() = default;
    BackupEnginePayloadUploadBody(std::nullopt_t) {}
    BackupEnginePayloadUploadBody(std::optional<std::filesystem::path> file) : file(std::move(file)) {}
    BackupEnginePayloadUploadBody(std::filesystem::path file) : file(std::move(file)) {}
    explicit BackupEnginePayloadUploadBody(std::shared_ptr<const std::vector<std::uint8_t>> bytes)
        : bytes(std::move(bytes))
    {
    }
    bool isEmpty() const { return !file && !bytes; }
};

// Sends one transfer of an upload package into the backup bucket inside a durable upload session,
// with the daemon's packing set to the redundancy, and returns only once the daemon's record of the
// object reports the stored size. A whole payload goes from `body` (the prepared payload); a part
// streams its stretch of the source file as it is, never through the codec. The transfer and its
// record are read only before the first wait, so the caller need keep them only for the call.
QCoro::Task<void>
uploadQueuedTransfer(RenterdService& service, const BackupEngineQueuedUploadTransfer& transfer,
                     const BackupEngineQueuedUpload& queuedUpload, BackupEnginePayloadUploadBody body,
                     std::int64_t storedSize, std::int64_t minShards, std::int64_t totalShards,
                     BackupEngineUploadProgressHandler progress, std::stop_token token = {});

// Makes the requests of the upload of `payloadKey` into the backup bucket ahead of its turn, while
// another upload is with the daemon; nothing is sent (RenterdObjectTransfer::prepareObjectUploadAhead).
void prepareQueuedTransferAhead(RenterdService& service, const std::string& payloadKey);

// A prepared payload file into the bucket of its namespace (compaction's rewritten objects).
QCoro::Task<void> uploadPayloadFile(RenterdService& service, std::filesystem::path uploadFile,
                                    TessellariumPayloadNamespace payloadNamespace, std::string key,
                                    std::int64_t storedSize, std::int64_t minShards, std::int64_t totalShards,
                                    BackupEngineUploadProgressHandler progress, std::stop_token token = {});


} // namespace tess
