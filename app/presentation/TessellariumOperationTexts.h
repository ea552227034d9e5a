#pragma once

#include "core/TessellariumOperationGate.h"
#include "renterd/livestate/RenterdLiveState.h"
#include "warp/TessellariumWarpController.h"

#include <optional>
#include <string>

namespace tess {

// The sentence an operation shows when nothing more specific is known.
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
// Why Zira refused a request, as one sentence.
std::string warpBlockReasonSentence(const std::optional<TessellariumWarpRequestBlockReason>& reason);
// What keeps Ziz3 Oreve from taking uploads, as one sentence.
std::string ziz3OrevePreparationStatusLine(const RenterdLiveState& daemon);

} // namespace tess
