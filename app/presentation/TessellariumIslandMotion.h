#pragma once

#include "core/runtime/TaskHandle.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace tess {

class TessellariumConsumerWindowStateStore;

// The islands' spring: a response of 0.16 s and a damping fraction of 0.88, so a move settles in about
// half a second and overshoots by a fraction of a percent.
constexpr std::chrono::milliseconds kIslandSpringResponse{160};
constexpr double kIslandSpringDampingFraction = 0.88;
// After this long a move counts as settled and is drawn at its end.
constexpr std::chrono::milliseconds kIslandSpringSettleTime{600};
// A hidden island stays mounted this long, so that reopening it at once finds it in place.
constexpr std::chrono::milliseconds kIslandUnmountDelay{180};

// How far a move from 0 to 1 has come after `elapsed`.
double islandSpringProgress(std::chrono::nanoseconds elapsed);

// One animated value (an island's reveal, 0 hidden to 1 shown), read on the one time source.
struct TessellariumIslandMotion {
    double from = 0;
    double to = 0;
    std::optional<std::chrono::system_clock::time_point> startedAt;

    double value(std::chrono::system_clock::time_point now) const;
    bool isSettled(std::chrono::system_clock::time_point now) const;
    // Moves to `target` from wherever the value is now; with `animated` false it is there at once.
    void retarget(double target, std::chrono::system_clock::time_point now, bool animated);
};

// Brings the lower island's mounted and shown flags in line with whether it is expanded: opening mounts
// it first and shows it on the next turn of the event loop; closing hides it at once and unmounts it
// after the delay unless it was opened again meanwhile. The restore island follows the same pattern
// with the window's wide layout in place of the mounted flag. Main thread only.
class TessellariumIslandPresentationSync {
public:
    // `layoutWindow(wide)` lays the control window out wide (the restore island beside the column) or
    // compact; it does nothing when the layout is already the one asked for.
    TessellariumIslandPresentationSync(TessellariumConsumerWindowStateStore& store,
                                       std::function<void(bool wide)> layoutWindow = {});
    void syncLowerIsland(bool animated);
    // Opening the restore section widens the window, then shows the island (on the next turn when
    // animated); closing it hides the island at once and narrows the window after the delay unless
    // the section was opened again meanwhile.
    void syncRestoreIsland(bool animated);

private:
    void layoutWindow(bool wide) const;

    TessellariumConsumerWindowStateStore& store_;
    std::function<void(bool wide)> layoutWindow_;
    TaskHandle<void> unmount_;
    TaskHandle<void> narrow_;
    std::shared_ptr<std::uint64_t> restoreGeneration_ = std::make_shared<std::uint64_t>(0);
    // Bumped by every call, so that a step posted by an earlier one knows it is stale; held shared so
    // that a posted step finds out when this object is gone.
    std::shared_ptr<std::uint64_t> generation_ = std::make_shared<std::uint64_t>(0);
};

} // namespace tess
