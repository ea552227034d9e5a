#pragma once

namespace tess {

// The guided-setup steps in their order; the raw values are 0 to 5. The guided-setup store names
// this type as its Step.
enum class TessellariumGuidedSetupStep : int {
    start = 0,
    macAccess,
    protect,
    protection,
    recovery,
    complete
};

} // namespace tess
