#pragma once

#include "core/TessellariumOperationGate.h"
#include "core/runtime/Published.h"
#include "warp/model/TessellariumWarpJournalRecords.h"
#include "warp/model/TessellariumWarpManifest.h"
#include "warp/model/TessellariumWarpRuntimeState.h"

#include <chrono>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <qcoro/qcorotask.h>

// Every change of a warped folder on this computer (a restore in place, a deletion) is written down in
// LocalMutationJournal.json before its first destructive step, and committed after its last: the
// Zira is then hidden by a tombstone, its remote objects wait in the pending remote destruction
// journal, and the leftovers and the journal go. A launch that finds a journal finishes or undoes its
// change from what it finds on disk, and keeps everything it cannot prove. Main thread only.
namespace tess {

class TessellariumWarpLocalMutations {
public:
    struct Needs {
        Published<TessellariumWarpRuntimeState>& runtimeState;
        // None: the start-up recovery takes no gate operation (tests of the journal alone).
        TessellariumOperationGate* operationGate = nullptr;
        std::function<std::filesystem::path()> warpRoot;
        // Where the on-demand files domain shows warped items.
        std::function<std::filesystem::path()> domainFolder;
        std::function<bool()> isAutomaticSchedulingSuspended;
        std::function<void(std::optional<std::vector<TessellariumWarpPendingRemoteDestructionRecord>>)>
            refreshPendingRemoteDestructionStatus;
        std::function<void(std::chrono::system_clock::time_point, double defaultDelaySeconds)>
            scheduleRemoteDestructionMaintenance;
        std::function<void(double delaySeconds)> scheduleLocalReconciliation;
        std::function<void(const std::vector<std::string>&)> signalFileProviderEnumerators;
        // Rebuilds the published warped folders and the shared visibility index.
        std::function<void()> refreshKnownWarpedFolders;
        std::function<void(const std::filesystem::path&)> notifyFileSystemChanged;
        std::function<void(const std::exception_ptr&, TessellariumWarpForegroundFailureKind)>
            recordForegroundFailure;
        std::function<void(TessellariumWarpForegroundFailureKind)> resolveForegroundFailure;
        std::function<std::optional<std::string>()> latestForegroundFailureDescription;
        std::function<void(const std::string& kind, const std::string& message)> log;
        // A test seam: told each durable step by name ("journal-written", "tombstoned", "queued", ...).
        std::function<void(const std::string& step)> passedStep;
    };

    explicit TessellariumWarpLocalMutations(Needs needs);

    std::filesystem::path journalFile() const;
    // Validated, written atomically, read back byte for byte and decoded again; throws.
    void persistLocalMutationJournal(const TessellariumWarpLocalMutationJournal& journal);
    // None without a file; a file that cannot be read, decoded or validated throws and stays.
    std::optional<TessellariumWarpLocalMutationJournal> loadLocalMutationJournal() const;
    void removeLocalMutationJournal();

    // The pending remote destruction journal replaced by the records, read back exactly.
    void persistPendingRemoteDestructionJournal(
        const std::vector<TessellariumWarpPendingRemoteDestructionRecord>& records);
    std::vector<TessellariumWarpPendingRemoteDestructionRecord> loadPendingRemoteDestructionRecords() const;

    // The tombstone that hides the Zira everywhere, its local traces removed.
    void persistVerifiedLocalDestructionTombstone(const TessellariumWarpManifest& manifest);
    // Tombstone, pending remote record, leftovers, journal: each step may be repeated.
    void commitLocalMutation(const TessellariumWarpLocalMutationJournal& journal);

    // Start-up: the journal's change finished or undone; never throws.
    QCoro::Task<void> recoverInterruptedLocalMutation();

    void passed(const std::string& step) const;

private:
    void log(const std::string& kind, const std::string& message) const;
    void reportFailure(const std::exception_ptr& error);
    // The file manager's badges of the folder and of every item placed under it cleared.
    void clearWarpFinderBadges(const TessellariumWarpManifest& manifest, const std::string& folder);
    void rollBackUncommittedRestore(const TessellariumWarpLocalMutationJournal& journal);

    Needs needs_;
};

// Whether the folder's marker file decodes to the manifest of that Zira (same identifier and key); throws
// the read or decode error of a marker file that exists, false when there is none.
bool folderHoldsMarkerOfManifest(const std::filesystem::path& folder,
                                 const TessellariumWarpManifest& manifest);

} // namespace tess
