#pragma once

#include <functional>
#include <string>

#include <qcoro/qcorotask.h>

namespace tess {

struct BackupEngineStartupDaemonFigures;

// The last step of a scheduled slot: the daemon's consensus database gets its maintenance when nothing
// holds the operation gate and the daemon is fully synced; the slot never fails because of it.
class BackupEngineIdleDatabaseMaintenance {
public:
    // What the maintenance step needs of the engine and the daemon.
    struct Needs {
        // Whether the operation gate holds no operation.
        std::function<bool()> isOperationGateIdle;
        std::function<BackupEngineStartupDaemonFigures()> daemonFigures;
        // The daemon's database maintenance; may throw.
        std::function<QCoro::Task<void>()> runDatabaseMaintenance;
        std::function<void(const std::string&)> log;
        // An activity-log line of the error kind.
        std::function<void(const std::string&)> logError;
    };

    explicit BackupEngineIdleDatabaseMaintenance(Needs needs) : needs_(std::move(needs)) {}
    BackupEngineIdleDatabaseMaintenance(const BackupEngineIdleDatabaseMaintenance&) = delete;
    BackupEngineIdleDatabaseMaintenance& operator=(const BackupEngineIdleDatabaseMaintenance&) = delete;

    // Never fails: a skip is logged, a failure is logged as an error.
    QCoro::Task<void> run();

private:
    Needs needs_;
};

} // namespace tess
