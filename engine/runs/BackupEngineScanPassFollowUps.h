#pragma once

#include "engine/controller/BackupEngineLiveState.h"
#include "engine/journals/BackupEngineRunJournalState.h"
#include "engine/journals/RecoveryJournalRecords.h"

#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <string>

namespace tess {

class BackupEngineRunJournal;
class BackupEngineRunScheduling;
template <class T> class Published;

// A stageFailed error of the stage "Internet usage": a refusal of the internet usage policy.
bool isInternetUsageRefusal(const std::exception_ptr& error);

// What a failed or stopped scan pass leaves behind: the automatic rescan after a changed file, the
// failure in the run journal, the safe stop's texts, and a recovery-readback failure that a newer
// durable checkpoint has made moot.
class BackupEngineScanPassFollowUps {
public:
    using Date = std::chrono::system_clock::time_point;

    // What the follow-ups need of the engine.
    struct Needs {
        const Published<BackupEngineLiveState>& liveState;
        std::function<void(const std::function<void(BackupEngineLiveState&)>&)> updateLiveState;
        std::function<void(const std::string&)> log;
        // The unresolved failure of the run.
        BackupEngineRunScheduling& runScheduling;
        const BackupEngineRunJournal& runJournal;
        std::function<void(BackupEngineRunJournalPhase phase, const std::string& reason,
                           const std::optional<std::string>& manifestKey,
                           const std::optional<std::string>& failureKind)>
            recordRunJournalPhase;
        std::function<void(bool clearsFailure)> clearRunJournalState;
        // The anchor journal as the engine last loaded it.
        const std::optional<TessellariumRecoveryAnchorJournal>& recoveryAnchorJournal;
        std::function<Date(Date)> automaticBackupSlotStart;
        std::function<bool(Date slotStart, const std::string& reason, double delaySeconds)>
            scheduleAutomaticBackupRetry;
    };

    explicit BackupEngineScanPassFollowUps(Needs needs) : needs_(std::move(needs)) {}
    BackupEngineScanPassFollowUps(const BackupEngineScanPassFollowUps&) = delete;
    BackupEngineScanPassFollowUps& operator=(const BackupEngineScanPassFollowUps&) = delete;

    // A changed file queues one automatic rescan (in the slot given, else the current one) unless a
    // failure is unresolved; any other error is left alone.
    void handleFileChangedDuringScan(const std::exception_ptr& error, std::optional<Date> slotStart);
    void recordScanPassFailureInRunJournal(const std::exception_ptr& error);
    void clearSupersededRecoveryReadbackFailure();
    void finishSafelyStoppedSourceScan();

private:
    Needs needs_;
};

} // namespace tess
