#pragma once

#include "engine/controller/BackupEngineLiveState.h"
#include "engine/publication/BackupEnginePayloadObjectUpload.h"
#include "engine/publication/BackupEnginePayloadUploadRetries.h"
#include "engine/publication/BackupEngineUploadPlanning.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <vector>

#include <qcoro/qcorotask.h>

namespace tess {

class BackupEngineMultipartBuilds;
class BackupEnginePayloadPreparationsAhead;
class RenterdService;
struct BackupEngineUploadProgressSamples;

// What the first-in-first-out upload needs of the engine: the live state it shows its progress in, the
// multipart builds it records stored parts in (with their journal), the engine's progress samples of
// the current transfer and flow, and the failure record.
struct BackupEnginePayloadUploadNeeds {
    std::function<void(const std::function<void(BackupEngineLiveState&)>& change)> changeLiveState;
    BackupEngineMultipartBuilds& multipartBuilds;
    std::function<void()> saveMultipartBuildJournal;
    std::function<BackupEngineUploadProgressSamples()> uploadProgressSamples;
    std::function<void(const BackupEngineUploadProgressSamples& samples)> storeUploadProgressSamples;
    std::function<void()> resetCurrentUploadPresentation;
    std::function<void(const std::string& message, bool isAutomatic)> recordOperationFailure;
};

// What the first-in-first-out upload needs beside the engine: the failure policy's recoveries and the
// transfer of one object into the backup bucket.
class BackupEnginePayloadUploadEnvironment {
public:
    virtual ~BackupEnginePayloadUploadEnvironment() = default;
    virtual BackupEnginePayloadUploadRetryEnvironment& retries() = 0;
    // One transfer: a whole payload from `body`, or a part streamed from its stretch of the source.
    // The transfer and its record are lent for the call: an upload reads what it needs of them before
    // its first wait (each attempt copied both, a few allocations a file).
    virtual QCoro::Task<void> uploadTransfer(const BackupEngineQueuedUploadTransfer& transfer,
                                             const BackupEngineQueuedUpload& queuedUpload,
                                             BackupEnginePayloadUploadBody body, std::int64_t uploadSize,
                                             std::int64_t minShards, std::int64_t totalShards,
                                             BackupEngineUploadProgressHandler progress,
                                             std::stop_token token) = 0;
    // Called once the current transfer's request is under way, with the key of the transfer whose
    // turn comes next: what that turn will send may be made now, while the daemon works. Nothing may
    // be sent, checked or recorded here; the next turn still starts only after the current one ends.
    virtual void prepareNextTransfer(const std::string& payloadKey) { (void)payloadKey; }
};

// How long whole files' turns have waited, in all, for their payloads to be prepared (measured on the
// engine's clock since the program started): the preparation the workers ahead did not hide.
std::chrono::nanoseconds payloadPreparationWaitTime();

// The daemon service's transfers and recoveries, with the engine's live state and failure record.
std::unique_ptr<BackupEnginePayloadUploadEnvironment>
makeRenterdPayloadUploadEnvironment(RenterdService& service, const BackupEnginePayloadUploadNeeds& engine);

// Moves one package into the daemon, one transfer at a time in the given order: a whole file is
// prepared by the codec, each transfer is uploaded under its time limit, checked against its source
// file and recorded in the working entries, the multipart builds (and their journal) and the live
// state. A failure goes through the failure policy; the package ends with the first failure the
// policy gives up on. Transfers of files that are not in `queuedUploads` are passed over.
// The whole files after the one being sent are prepared ahead on worker threads, in a window bounded
// in files and bytes; each is still checked against its source in its own turn, and the PUTs stay
// one at a time in the given order. A file `ahead` prepared for exactly its transfer (during the pause
// before the package) is taken from there; the others stay there for a later package.
// `packageEntries`, when given, names (in increasing order) every working entry the package may fill
// in: those of its files and the hard links whose primary is one of them; only those are looked at,
// so that a package of a large tree costs what it holds.
// With `transfersFollowRecords`, `transfers` is empty and the package sends each record's own
// transfers (`queuedUploadTransfers`) in the records' order, made from the records in their turns.
QCoro::Task<void>
uploadQueuedPayloads(BackupEnginePayloadUploadNeeds engine, BackupEnginePayloadUploadEnvironment& environment,
                     std::vector<BackupEngineQueuedUploadTransfer> transfers,
                     std::vector<BackupEngineQueuedUpload> queuedUploads,
                     std::vector<BackupEngineWorkingEntry>& workingEntries, std::int64_t minShards,
                     std::int64_t totalShards, std::stop_token token = {},
                     BackupEnginePayloadPreparationsAhead* ahead = nullptr,
                     std::optional<std::span<const std::size_t>> packageEntries = std::nullopt,
                     bool transfersFollowRecords = false);

} // namespace tess
