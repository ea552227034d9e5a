#pragma once

#include "core/runtime/Published.h"
#include "engine/controller/BackupEngineLiveState.h"

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tess {

class BackupEngineRunScheduling;
class BackupEngineRunsEnvironment;
class TessellariumSettingsProviding;

// The text trimmed of white space and newlines, or nothing when that leaves it empty.
std::optional<std::string> trimmedNonEmptyText(std::string_view text);

// The retry an automatic backup is owed after a slot could not run (the daemon not ready, the internet
// policy refusing, another operation holding the gate), its journal in the settings, which lets the
// retry survive a relaunch, and the recording of an operation's failure, which may itself owe one.
// The slot owed a retry is kept in the run scheduling it is given. Main thread only.
class BackupEngineAutomaticBackupRetry {
public:
    using Date = std::chrono::system_clock::time_point;
    using LiveStateChange = std::function<void(BackupEngineLiveState&)>;

    static constexpr const char* kJournalKey = "TessellariumAutomaticBackupRetryJournalV1";

    // What the retry needs of the engine.
    struct Needs {
        const Published<BackupEngineLiveState>& liveState;
        std::function<void(const LiveStateChange&)> changeLiveState;
        BackupEngineRunScheduling& runScheduling;
        TessellariumSettingsProviding& settings;
        // Nothing is owed or saved under the owner freeze.
        std::function<bool()> isOwnerFreezeActive;
        // The internet usage policy, as now installed.
        std::function<BackupEngineRunsEnvironment&()> runsEnvironment;
        std::function<bool()> hasAnyBackupSource;
        // The failure storage optimisation recorded last; it is shown before any other.
        std::function<std::optional<std::string>()> latestCompactionFailure;
        // Ends the scheduler and plans it again, so that it waits for the owed retry.
        std::function<void()> restartScheduler;
        // The engine's activity log: an action, an error.
        std::function<void(const std::string&)> log;
        std::function<void(const std::string&)> logError;
    };

    explicit BackupEngineAutomaticBackupRetry(Needs needs) : needs_(std::move(needs)) {}
    BackupEngineAutomaticBackupRetry(const BackupEngineAutomaticBackupRetry&) = delete;
    BackupEngineAutomaticBackupRetry& operator=(const BackupEngineAutomaticBackupRetry&) = delete;

    // Owes the slot a retry after the delay (a retry already owed keeps its slot); false while
    // automatic work is suspended or the owner freeze holds.
    bool scheduleAutomaticBackupRetry(Date slotStart, const std::string& reason, double delaySeconds);
    void clearAutomaticBackupRetry();
    void saveAutomaticRetryJournal();
    // A retry while the daemon's setup finishes, with the scheduler planned again for it.
    bool scheduleZiz3OreveSetupRetry();
    // True when the internet usage policy refuses automatic transfers now: a retry is owed then.
    bool deferAutomaticBackupForInternetUsage(Date slotStart);
    // Shows and logs an operation's failure; an automatic run refused by the internet policy owes a retry.
    void recordOperationFailure(const std::string& message, bool isAutomatic);

private:
    bool isAutomaticSchedulingSuspended() const;

    Needs needs_;
};

} // namespace tess
