#pragma once

#include "engine/controller/BackupEngineLiveState.h"
#include "engine/payload/TessellariumPayloadStorageCodec.h"
#include "engine/publication/BackupEngineUploadPlanning.h"

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include <qcoro/qcorotask.h>

namespace tess {

class RenterdService;

// What the FIFO upload's retries need of the daemon service, the live state and the activity log.
// The recoveries never throw out of the retry loop: a failure they report is their own business.
class BackupEnginePayloadUploadRetryEnvironment {
public:
    virtual ~BackupEnginePayloadUploadRetryEnvironment() = default;

    virtual void setActivityDescription(const std::string& text) = 0;
    virtual void appendActivity(const std::string& source, const std::string& text) = 0;
    // retryCount and currentFlowRetryCount of the live state, each by one.
    virtual void countRetry() = 0;
    // Stores the sentence as the engine's last error and logs it (an automatic run).
    virtual void recordOperationFailure(const std::string& message) = 0;

    virtual QCoro::Task<void> recoverForBackupPayloadUpload(std::stop_token token) = 0;
    virtual QCoro::Task<void> recoverUploadAccountsForRetry(std::stop_token token) = 0;
    virtual QCoro::Task<void> restartForDurableUploadRecovery(std::stop_token token) = 0;
    virtual QCoro::Task<void> prepareUploadRecovery(bool forceScan, std::stop_token token) = 0;
    // Reads the launch configuration and API password, then wakes the autopilot with a forced scan;
    // only the reads' errors leave it.
    virtual QCoro::Task<void> triggerForcedAutopilotScan(std::stop_token token) = 0;
    virtual void recordDaemonLastError(const std::string& text) = 0;

    // Whether the transfer's source still is what was queued; throws fileChangedDuringBackup when not.
    virtual void verifySourceUnchanged(const BackupEngineQueuedUploadTransfer& transfer);
    // True once the program is stopping: a failure then is the stop's doing, not the upload's.
    virtual bool isProgramStopping() { return false; }
};

// The environment of a running program: the daemon service's recoveries, the engine's live state and
// the shared activity log.
std::unique_ptr<BackupEnginePayloadUploadRetryEnvironment>
makeRenterdPayloadUploadRetryEnvironment(RenterdService& service,
                                         std::function<void(const std::function<void(BackupEngineLiveState&)>&)>
                                             updateLiveState,
                                         std::function<void(const std::string&)> recordOperationFailure);

// The source check before and after each attempt: the file is there, not a folder, and has the size,
// modification and status-change times it was queued with.
void verifyQueuedUploadSourceUnchanged(const BackupEngineQueuedUploadTransfer& transfer);

// The attempt's time-out: 240 s plus 4 s for every whole MiB stored.
double uploadAttemptTimeoutSeconds(std::int64_t storedBytes);

// Sends one transfer: the source check, the attempt and then `afterAttempt` (the checks and the
// recording that follow a stored upload); a failure of any of them gets the recovery, wait and retry
// of its class (each class once), up to four plain retries, or a give-up as stageFailed "FIFO payload
// upload" with a sentence that says the source data is still local. A cancellation, a changed source
// and any failure while the program is stopping (as a cancellation) end it at once. The prepared
// payload's temporary files are removed before an error leaves. The transfer is the caller's, which
// keeps it until the returned task is over (a copy for every file was three more allocations).
QCoro::Task<void>
uploadTransferWithRetries(BackupEnginePayloadUploadRetryEnvironment& environment,
                          const BackupEngineQueuedUploadTransfer& transfer,
                          std::optional<TessellariumPayloadStorageCodec::PreparedPayload> prepared,
                          std::function<QCoro::Task<void>(std::stop_token)> operation,
                          std::stop_token token = {}, std::function<QCoro::Task<void>()> afterAttempt = {});

} // namespace tess
