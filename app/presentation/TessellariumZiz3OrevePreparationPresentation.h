#pragma once

#include "renterd/livestate/RenterdLiveState.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace tess {

// Whether Ziz3 Oreve is being made ready for network work (the daemon starting, a recovered setup
// catching up with the chain, uploads being prepared), how far it has come, how long it may still take
// and one English sentence for the person. Pure: the caller passes the clock.
struct TessellariumZiz3OrevePreparationPresentation {
    using Time = std::chrono::system_clock::time_point;

    bool isVisible = false;
    // "recovery", "starting", "uploadCapacity", "uploadPaths" or "ready".
    std::string phaseIdentifier = "ready";
    // 0...1 and 0...100; absent while unknown.
    std::optional<double> fraction;
    std::optional<int> percent;
    // The expected, or at most allowed, minutes still to go.
    std::optional<std::int64_t> expectedMinutes;
    // Empty when not visible.
    std::string detailText;

    bool operator==(const TessellariumZiz3OrevePreparationPresentation&) const = default;
};

// hasActiveSeed and isRecoveryLabRunning come from the Recovery Lab's live state.
TessellariumZiz3OrevePreparationPresentation
makeZiz3OrevePreparationPresentation(bool hasActiveSeed, bool isRecoveryLabRunning,
                                     const RenterdLiveState& daemon,
                                     std::chrono::system_clock::time_point now);

namespace ziz3OrevePreparation {

// The minutes left when `fraction` of the work took the time since `startedAt`, rounded up, at least 1
// and at most `cap`; 0 once the work is done; none while the fraction or the start is unknown.
std::optional<std::int64_t> remainingMinutes(std::optional<std::chrono::system_clock::time_point> startedAt,
                                             std::chrono::system_clock::time_point now, std::int64_t cap,
                                             std::optional<double> fraction);
// "45 min", "2 hr", "1 hr 30 min".
std::string durationText(std::int64_t minutes);

} // namespace ziz3OrevePreparation

} // namespace tess
