#pragma once

#include "core/runtime/TaskHandle.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>

#include <qcoro/qcorotask.h>

namespace tess {

class RenterdService;

// One tracked upload's finalization phase: it begins when the request body has been sent and ends
// once, whatever the outcome of the request.
struct UploadFinalizationPhaseState {
    bool didBegin = false;
    TaskHandle<void> recoveryTask;
};

// Object transfer: uploads, downloads and listings through the daemon's worker and bus, the durable
// upload session and the recoveries between read attempts. Owns the upload state that outlives one
// request.
class RenterdObjectTransfer {
public:
    explicit RenterdObjectTransfer(RenterdService& service);
    RenterdObjectTransfer(const RenterdObjectTransfer&) = delete;
    RenterdObjectTransfer& operator=(const RenterdObjectTransfer&) = delete;

    // The body of a tracked upload has been sent: counts it as an upload in finalization and starts its
    // stall recovery. Does nothing when the phase began already.
    void beginTrackedUploadFinalization(const std::shared_ptr<UploadFinalizationPhaseState>& phase);
    // Ends the tracking of one request: cancels its recovery and, when it was counted, uncounts it.
    void endTrackedUploadFinalization(UploadFinalizationPhaseState& phase);
    // Tracked uploads in their finalization phase; never negative.
    std::int64_t activeUploadFinalizationCount() const { return activeUploadFinalizationCount_; }

    // The daemon went away or was stopped: no upload is in finalization and the durable upload
    // session with its packing override ends.
    void resetForStoppedDaemon();
    // Only the finalization count goes (the daemon's process ended or is being stopped).
    void clearUploadFinalization();

    // The recoveries between read attempts (the collaborators'); a failed read recovery never fails
    // its caller, a failed restart does.
    QCoro::Task<void> restartForDurableUploadRecovery(std::stop_token token);
    QCoro::Task<void> recoverForBackupObjectRead(std::stop_token token);

private:
    // Publishes the count and the operation text after every change.
    void publishUploadFinalizationState();

    RenterdService& service_;
    std::int64_t activeUploadFinalizationCount_ = 0;
    std::int64_t durableBackupUploadSessionDepth_ = 0;
    bool isDurableBackupUploadSessionActive_ = false;
    std::optional<bool> temporaryWarpUploadPackingOverride_;
};

} // namespace tess
