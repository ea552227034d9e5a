#pragma once

#include "core/TessellariumOperationGate.h"
#include "renterd/livestate/RenterdLiveState.h"
#include "warp/model/TessellariumWarpRuntimeState.h"

#include <optional>
#include <utility>
#include <string>

namespace tess {

// The sentence an operation shows when nothing more specific is known.
// The percent text of a fraction clamped to 0...1; "<1%" above 0 when it rounds to 0.
std::string activityPercentText(double fraction);
std::string defaultOperationDetail(TessellariumOperationKind kind);
// A customer detail with a step counter in front ("1 of 1: " unless it already starts with one).
std::string customerDetailLine(const std::optional<std::string>& text);
// The customer detail the gate publishes for a kind, else the kind's default, as a detail line.
std::string gateDetailLine(TessellariumOperationKind kind, const TessellariumOperationGateState& gate);
// The title of an operation that waits for the one running now.
std::string queuedTitle(TessellariumOperationKind pendingKind);
// The Zira kind to word Zira's activity by: the gate's shown kind when it is a Zira kind, else what
// Zira itself reports; idle when Zira does nothing.
TessellariumOperationKind warpStageCode(const TessellariumWarpRuntimeState& warp,
                                        const TessellariumOperationGateState& gate);
// The one word naming what Zira does now ("Warping", "Verifying", "Updating", ...).
std::string warpActivityTitle(const TessellariumWarpRuntimeState& warp, const TessellariumOperationGateState& gate);
// Zira's progress in a few characters: its stage's word, files done of all ("12/40") or a percentage;
// none when nothing is known.
std::optional<std::string> warpProgressText(const TessellariumWarpRuntimeState& warp);
// The program's short version and build; "0.0.0" and "0" when the program was given none.
std::pair<std::string, std::string> appVersionAndBuild();
// Why Zira refused a request, as one sentence.
std::string warpBlockReasonSentence(const std::optional<TessellariumWarpRequestBlockReason>& reason);
// What keeps Ziz3 Oreve from taking uploads, as one sentence.
std::string ziz3OrevePreparationStatusLine(const RenterdLiveState& daemon);

} // namespace tess
