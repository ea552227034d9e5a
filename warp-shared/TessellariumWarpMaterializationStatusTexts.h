#pragma once

#include "warp-shared/TessellariumWarpMaterializationState.h"

#include <string>

namespace tess {

// The English sentence the main program shows for a File Provider open or save in progress: by phase,
// with the item's path (or "the selected Zira item" when it has none) and, while the storage daemon is
// being prepared, the ready and required account counts. The error text, fraction, Zira, activity and
// date do not enter it.
std::string materializationProgressText(const TessellariumWarpSharedMaterializationState& state);

} // namespace tess
