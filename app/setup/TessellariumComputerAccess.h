#pragma once

#include <functional>
#include <stop_token>

#include <qcoro/qcorotask.h>

class QWidget;

namespace tess {

// How ready this computer is for the program, as guided setup needs to know it: how many of the four
// required items are in place (the program where its launch configuration expects it, the on-demand
// file system, the file-manager integration, launch at login with the required folders), whether the
// protected folders can be read, and whether a check or a preparation is under way.
struct TessellariumComputerAccessSummary {
    static constexpr int kRequiredCheckCount = 4;
    int completedRequiredCheckCount = 0;
    bool readsProtectedFolders = false;
    bool isChecking = false;
    bool isReady() const { return completedRequiredCheckCount == kRequiredCheckCount; }
    bool operator==(const TessellariumComputerAccessSummary&) const = default;
};

// What guided setup asks of the checks of this computer. Every entry is optional: unset, nothing is
// ready, preparing and checking do nothing and the step says the checklist is not available.
struct TessellariumComputerAccess {
    std::function<TessellariumComputerAccessSummary()> summary;
    // Prepares what the program may prepare itself; throws with a sentence when it could not.
    std::function<QCoro::Task<void>(std::stop_token)> prepare;
    // Checks every item again; the summary tells the outcome.
    std::function<QCoro::Task<void>(std::stop_token)> recheck;
    // The checklist the step shows under its card, made once for the window.
    std::function<QWidget*(QWidget* parent)> makeChecklist;

    TessellariumComputerAccessSummary current() const
    {
        return summary ? summary() : TessellariumComputerAccessSummary{};
    }
};

} // namespace tess
