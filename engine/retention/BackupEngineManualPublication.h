#pragma once

#include "core/runtime/Published.h"
#include "engine/controller/BackupEngineLiveState.h"

#include <qcoro/qcorotask.h>

#include <functional>
#include <string>

namespace tess {

class TessellariumOperationGate;
struct BackupEngineSnapshotSummary;

// The engineering actions on the pending snapshot and the source folders, and when they may be offered.
class BackupEngineManualPublication {
public:
    // What these actions need of the engine.
    struct Needs {
        const Published<BackupEngineLiveState>& liveState;
        std::function<bool()> isOwnerFreezeActive;
        // Throws while any saved state is recorded unsafe; `hasSafetyFaults` tells without throwing.
        std::function<void(const std::string& operationName)> requirePersistedStateSafe;
        std::function<bool()> hasSafetyFaults;
        std::function<bool()> hasPendingSnapshot;
        std::function<bool()> hasSourceFolders;
        std::function<bool()> isAutomaticSchedulingSuspended;
        // The gate of the runs' environment at the time of asking (the environment may be replaced).
        std::function<TessellariumOperationGate&()> operationGate;
        // The publication itself, forced by hand.
        std::function<QCoro::Task<BackupEngineSnapshotSummary>()> publishPendingSnapshot;
        std::function<void(const std::string& message, bool isAutomatic)> recordOperationFailure;
    };

    explicit BackupEngineManualPublication(Needs needs);
    BackupEngineManualPublication(const BackupEngineManualPublication&) = delete;
    BackupEngineManualPublication& operator=(const BackupEngineManualPublication&) = delete;

    // The pending snapshot published at once, refused under the owner freeze or a persisted-state fault;
    // a failure is recorded, then thrown.
    QCoro::Task<BackupEngineSnapshotSummary> publishPendingSnapshotNow();
    // Whether that action and the source folders' "Save" are offered: nothing else runs or waits.
    bool canPublishPendingSnapshotNow() const;
    bool canSaveSourceConfiguration() const;

private:
    Needs needs_;
};

} // namespace tess
