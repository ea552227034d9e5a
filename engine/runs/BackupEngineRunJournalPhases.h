#pragma once

#include "core/runtime/Published.h"
#include "engine/controller/BackupEngineLiveState.h"
#include "engine/journals/BackupEngineRunJournalState.h"
#include "engine/scan/BackupEngineSourceConfiguration.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tess {

class BackupEngineRunJournal;
class BackupEngineRunScheduling;

// Each phase a run reaches, written to the run journal with the figures a relaunch needs to continue
// or explain the run: the flow's counters, the source roots, the pending and multipart work kept and
// the daemon's staged bytes. Nothing is written under the owner freeze; a journal that cannot be
// written is recorded as unsafe saved state. Main thread only.
class BackupEngineRunJournalPhases {
public:
    // What the phases need of the engine.
    struct Needs {
        BackupEngineRunJournal& runJournal;
        const Published<BackupEngineLiveState>& liveState;
        const Published<std::vector<BackupEngineSourceFolder>>& sourceFolders;
        const BackupEngineRunScheduling& runScheduling;
        std::function<bool()> isOwnerFreezeActive;
        // The payload keys the pending snapshot waits for; none without a pending snapshot.
        std::function<std::optional<std::int64_t>()> pendingPayloadKeyCount;
        std::function<std::int64_t()> multipartBuildCount;
        std::function<std::uint64_t()> renterdStagedBytes;
        // The run journal's safety fault: recorded with its text when a write failed, cleared after one
        // that did not.
        std::function<void(const std::string& text)> recordJournalFault;
        std::function<void()> clearJournalFault;
        std::function<void(const std::string&)> log;
    };

    explicit BackupEngineRunJournalPhases(Needs needs) : needs_(std::move(needs)) {}
    BackupEngineRunJournalPhases(const BackupEngineRunJournalPhases&) = delete;
    BackupEngineRunJournalPhases& operator=(const BackupEngineRunJournalPhases&) = delete;

    void recordRunJournalPhase(BackupEngineRunJournalPhase phase, const std::string& reason,
                               const std::optional<std::string>& manifestKey,
                               const std::optional<std::string>& failureKind = std::nullopt);
    // The same record, its write going on beside the caller's next steps until
    // `settleRunJournalPhase` (or the next phase's record) waits for it; a write that failed is
    // recorded then, as above.
    // When the record staged by `stageRunJournalPhaseBeside` is the one made now (but for the time it
    // was made), that staged write goes on instead.
    void recordRunJournalPhaseBeside(BackupEngineRunJournalPhase phase, const std::string& reason);
    // Stages the record a package's save is to be followed by, before that save, with the flow's
    // queued counts the package leaves: its candidate is written and flushed beside the save, and the
    // journal is replaced only once `recordRunJournalPhaseBeside` finds the record made after the save
    // to be that one (else, or after `dropStagedRunJournalPhase`, the candidate goes unused).
    void stageRunJournalPhaseBeside(BackupEngineRunJournalPhase phase, const std::string& reason,
                                    std::int64_t queuedFileCount, std::uint64_t queuedBytesUsed);
    void dropStagedRunJournalPhase();
    // Waits for a write `recordRunJournalPhaseBeside` began and records how it went. Never throws.
    void settleRunJournalPhase();

private:
    BackupEngineRunJournalState makeRecord(BackupEngineRunJournalPhase phase, const std::string& reason,
                                           const std::optional<std::string>& manifestKey,
                                           const std::optional<std::string>& failureKind) const;
    void recordFailure(const std::exception& error);

    Needs needs_;
};

} // namespace tess
