#pragma once

#include "core/TessellariumOperationGate.h"

#include <optional>
#include <string>

namespace tess {

// The sentence an operation shows when nothing more specific is known.
std::string defaultOperationDetail(TessellariumOperationKind kind);
// A customer detail with a step counter in front ("1 of 1: " unless it already starts with one).
std::string customerDetailLine(const std::optional<std::string>& text);
// The customer detail the gate publishes for a kind, else the kind's default, as a detail line.
std::string gateDetailLine(TessellariumOperationKind kind, const TessellariumOperationGateState& gate);

} // namespace tess
