#pragma once

#include "extensions/finder-sync/TessellariumFinderSyncEnvironment.h"
#include "platform/findersync/FinderSyncHost.h"

// The menu the file manager shows for a selection: Restore for selected warped roots, Download for
// selected items inside them, and otherwise one Zira item for plain folders. An item names its action
// and carries the items it acts on; the actions filter them again before anything is handed over.
namespace tess {

inline constexpr const char* kFinderSyncWarpAction = "warpSelectedItems:";
inline constexpr const char* kFinderSyncRestoreAction = "restoreSelectedItems:";
inline constexpr const char* kFinderSyncMaterializeAction = "materializeSelectedItems:";

// Every kind of menu gets the same menu for the same selection.
findersync::Menu buildFinderSyncMenu(const TessellariumFinderSyncEnvironment& environment,
                                     const findersync::Controller& controller);

} // namespace tess
