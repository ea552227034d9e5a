#pragma once

#include "core/TessellariumOperationGate.h"
#include "engine/controller/BackupEngineLiveState.h"
#include "engine/journals/BackupEngineRunJournalState.h"
#include "engine/model/BackupEngineSnapshotManifest.h"
#include "engine/runs/BackupEngineRunResults.h"
#include "engine/scan/BackupEngineSourceConfiguration.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <qcoro/qcorotask.h>

namespace tess {

class BackupEnginePendingSnapshot;
class BackupEngineRunScheduling;
class BackupEngineRunsEnvironment;
class BackupEngineSourceScanCancellationToken;
template <class T> class Published;

// One backup run's frame: admission, the daemon's readiness, the live state and the run journal, an
// interrupted publication completed first, the manifest sync, then the change stages (through the runs
// environment); the clean-up runs on every exit.
class BackupEngineScanPass {
public:
    // What the pass's frame needs of the engine.
    struct Needs {
        const Published<BackupEngineLiveState>& liveState;
        const Published<std::vector<BackupEngineSourceFolder>>& sourceFolders;
        std::function<void(const std::function<void(BackupEngineLiveState&)>&)> updateLiveState;
        std::function<void(const std::string&)> log;
        // The daemon's figures, the operation gate, Zira's reconciliation and the change stages.
        std::function<std::shared_ptr<BackupEngineRunsEnvironment>()> runsEnvironment;
        std::function<void(const std::string& operationName)> requirePersistedStateSafe;
        // The source scan's token.
        BackupEngineRunScheduling& runScheduling;
        const BackupEnginePendingSnapshot& pendingSnapshot;
        std::function<QCoro::Task<void>()> waitForPendingSnapshotStartupTasks;
        std::function<QCoro::Task<bool>()> waitForRenterdUploadReadiness;
        std::function<void()> resetCurrentUploadPresentation;
        std::function<void()> resetFinalizePresentation;
        std::function<void()> refreshLastErrorPresentation;
        std::function<void(BackupEngineRunJournalPhase phase, const std::string& reason)>
            recordRunJournalPhase;
        std::function<QCoro::Task<BackupEngineSnapshotSummary>(BackupEngineSnapshotPublicationReason)>
            publishPendingSnapshot;
        std::function<QCoro::Task<std::vector<std::string>>()> loadLocalManifestIndex;
        // The clean-up.
        std::function<void(const std::shared_ptr<BackupEngineSourceScanCancellationToken>&)>
            finishSourceScanPass;
        std::function<void(bool didBeginSession)> endDurableBackupUploadSessionIfBegun;
        std::function<void(TessellariumOperationKind)> finishSharedGateOperation;
        std::function<void(const TessellariumOperationReservation&)> finishSharedGateReservation;
        // Requested once the program prepares to end: every run stops with it.
        std::function<std::stop_token()> programEndStop;
    };

    explicit BackupEngineScanPass(Needs needs) : needs_(std::move(needs)) {}
    BackupEngineScanPass(const BackupEngineScanPass&) = delete;
    BackupEngineScanPass& operator=(const BackupEngineScanPass&) = delete;

    // `callerStop` is the stop of the task that runs the pass (a scheduled run's); a customer scan has
    // none of its own. Either stop, or the program's end, ends the run at its next waiting point.
    QCoro::Task<BackupEngineScanPassResult> run(std::string trigger, bool ignoresEnginePause,
                                                std::stop_token callerStop = {});

private:
    void cleanUp(BackupEngineScanPassFrame& frame);

    Needs needs_;
};

} // namespace tess
