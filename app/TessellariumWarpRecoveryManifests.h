#pragma once

// Zira in the engine's recovery checkpoints and seed recovery, as the program composes it: every new
// bundle carries the Zira manifests still shown, its reuse compares them with Zira's, a bundle's Zira
// records are read and proved with Zira's codec, and a recovery on a new computer installs them as
// Zira's mirror and device identity.

#include <functional>

namespace tess {

class BackupEngineController;
class TessellariumWarpController;

// Installs Zira's manifests on the recovery checkpoints the engine's runs hold (nothing without them).
// The controller is reached when a checkpoint or a recovery asks for it, not before.
void installWarpRecoveryManifests(BackupEngineController& engine,
                                  std::function<TessellariumWarpController&()> warp);

} // namespace tess
