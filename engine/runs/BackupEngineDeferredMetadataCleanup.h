#pragma once

#include "core/runtime/TaskHandle.h"
#include "engine/controller/BackupEngineLiveState.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include <qcoro/qcorotask.h>

namespace tess {

class BackupEngineRunsEnvironment;
template <class T> class Published;

// The daemon's local records cleaned after a snapshot deletion. The daemon's own database keeps rows
// of a deleted snapshot's objects until it is edited while the daemon is stopped; that stops every
// transfer, so the cleanup waits until the user keeps the engine paused and nothing else holds the
// gate. A deletion while the engine runs only records that a cleanup is owed.
class BackupEngineDeferredMetadataCleanup {
public:
    using Date = std::chrono::system_clock::time_point;

    // What the cleanup needs of the engine.
    struct Needs {
        const Published<BackupEngineLiveState>& liveState;
        // The operation gate, the daemon's record cleanup and its live-state refresh.
        std::function<std::shared_ptr<BackupEngineRunsEnvironment>()> runsEnvironment;
        // While the owner freeze holds, the daemon's state is not refreshed after a cleanup.
        std::function<bool()> isOwnerMutationFreezeActive;
        std::function<bool()> isAutomaticSchedulingSuspended;
        std::function<void(const std::string&)> log;
    };

    explicit BackupEngineDeferredMetadataCleanup(Needs needs) : needs_(std::move(needs)) {}
    BackupEngineDeferredMetadataCleanup(const BackupEngineDeferredMetadataCleanup&) = delete;
    BackupEngineDeferredMetadataCleanup& operator=(const BackupEngineDeferredMetadataCleanup&) = delete;

    // Records that the daemon's local records of the deleted snapshot are owed a cleanup, and starts it
    // now or once the engine is paused and idle.
    void schedule(const std::string& manifestKey);
    // Starts the owed cleanup when the engine is paused and idle; otherwise a wake task checks again.
    void start();
    void scheduleWake();
    // Cancels a cleanup that has run for 30 s or more, so that a fresh one can start.
    void cancelStale(const std::string& context);
    // Forgets the owed cleanup and cancels its tasks; nothing else changes.
    void reset();

    const std::optional<std::string>& reason() const { return reason_; }
    bool isRunning() const { return task_.isValid() && !task_.isFinished(); }
    bool isWaiting() const { return wakeTask_.isValid() && !wakeTask_.isFinished(); }

private:
    bool isIdleWhilePaused();
    QCoro::Task<void> run(std::uint64_t generation, std::string reason, std::stop_token token);

    Needs needs_;
    std::optional<std::string> reason_;
    std::uint64_t generation_ = 0;
    std::optional<Date> startedAt_;
    // Set while a cleanup holds the gate for its edit of the daemon's database: from then on it is
    // never cancelled, since the daemon may be stopped with the edit half done.
    bool isEditing_ = false;
    TaskHandle<void> task_;
    TaskHandle<void> wakeTask_;
    // The tasks hold the cleanup through this token, weakly; it goes before them.
    std::shared_ptr<bool> lifetime_ = std::make_shared<bool>(true);
};

} // namespace tess
