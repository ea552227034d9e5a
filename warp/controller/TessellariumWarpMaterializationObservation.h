#pragma once

#include "core/TessellariumOperationGate.h"
#include "core/runtime/Published.h"
#include "warp-shared/TessellariumWarpMaterializationState.h"
#include "warp/model/TessellariumWarpJournalRecords.h"
#include "warp/model/TessellariumWarpRuntimeState.h"

#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace tess {

// Mirrors the open or save the File Provider extension reports in the shared materialization state
// into Zira's runtime state and into the operation gate, as a reflected warpMaterialize operation,
// while the state is fresh (at most 12 s old); a stale, missing or unreadable state clears that
// presentation again. The extension's error becomes Zira's unresolved materialization failure. Keeps
// nothing between calls. Main thread only.
class TessellariumWarpMaterializationObservation {
public:
    static constexpr std::chrono::seconds kFreshness{12};

    struct Needs {
        Published<TessellariumWarpRuntimeState>& runtimeState;
        TessellariumOperationGate& operationGate;
        std::function<std::filesystem::path()> warpRoot;
        std::function<bool()> ownerFreezeIsActive;
        std::function<void(const std::exception_ptr&, TessellariumWarpForegroundFailureKind)>
            recordForegroundFailure;
        std::function<std::optional<std::string>()> latestForegroundFailureDescription;
        // The Finder cues of cached items, and of the item a state names; either may be left empty.
        std::function<void()> refreshCachedFinderCues;
        std::function<void(const TessellariumWarpSharedMaterializationState&)> applyMaterializationFinderCue;
    };

    explicit TessellariumWarpMaterializationObservation(Needs needs);

    void applyFileProviderMaterializationState();
    // Ends a reflected open the program shows, unless Zira's own operation is shown.
    void clearMaterializationPresentation();

private:
    bool isFrozen() const;

    Needs needs_;
};

// The title a File Provider open or save shows in its phase.
std::string materializationOperationTitle(TessellariumWarpSharedMaterializationPhase phase);

} // namespace tess
