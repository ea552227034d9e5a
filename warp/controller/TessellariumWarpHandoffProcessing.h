#pragma once

#include "core/runtime/Published.h"
#include "warp-shared/TessellariumWarpSharedHandoff.h"
#include "warp/model/TessellariumWarpJournalRecords.h"
#include "warp/model/TessellariumWarpRuntimeState.h"

#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>

#include <qcoro/qcorotask.h>

namespace tess {

// Drains the shared Zira folder's FinderHandoff queue: request files in file-name order, each path
// handed to its entry point one at a time, a request of more than 25 paths declined whole, a request
// stopped only for a "try later" reason left for the next pass, and a file that cannot be read moved
// aside so that it is never read again. The folder is the queue; nothing else is kept. Main thread only.
class TessellariumWarpHandoffProcessing {
public:
    struct Needs {
        Published<TessellariumWarpRuntimeState>& runtimeState;
        std::function<std::filesystem::path()> warpRoot;
        // Runs the entry point of the action for the standardized path and completes when it is done.
        std::function<QCoro::Task<void>(TessellariumWarpSharedHandoffAction, std::filesystem::path)> dispatch;
        std::function<void(const std::exception_ptr&, TessellariumWarpForegroundFailureKind)>
            recordForegroundFailure;
        std::function<std::optional<std::string>()> latestForegroundFailureDescription;
        std::function<void(TessellariumWarpRequestBlockReason, const std::string&)> presentWarpNotStarted;
        // kind "action" or "error"; the source is Zira's.
        std::function<void(const std::string& kind, const std::string& message)> log;
    };

    explicit TessellariumWarpHandoffProcessing(Needs needs);

    // One pass over the files listed at its start; a call during a pass, or while a Zira or a restore
    // runs, returns at once. Never throws.
    QCoro::Task<void> processFinderHandoffRequests();
    bool isProcessingHandoffRequests() const { return isProcessing_; }

private:
    // Handles one request file; a try-later stop leaves it in place for the next pass.
    QCoro::Task<void> processFile(std::filesystem::path file, std::set<std::string>& handled);
    void decline(const std::filesystem::path& file, TessellariumWarpSharedHandoffAction action,
                 std::size_t count);
    void removeRequestFile(const std::filesystem::path& file);
    void setAsideUnreadable(const std::filesystem::path& file, const std::string& description);
    void publishLastError(const std::string& description);
    void log(const std::string& kind, const std::string& message) const;

    Needs needs_;
    bool isProcessing_ = false;
    // Files another user could have written are not ours to move: each is reported once.
    std::set<std::string> reportedUntrustedFiles_;
};

} // namespace tess
