#pragma once

#include "recovery-lab/TessellariumRecoveryLabController.h"

namespace tess {

// What tests inspect of a Recovery Lab controller that the program never asks it for.
struct TessellariumRecoveryLabControllerTestAccess {
    // The lab's archive root, journals and consensus transition as they lie on disk.
    static TessellariumRecoveryLabStateFiles& stateFiles(TessellariumRecoveryLabController& lab)
    {
        return lab.stateFiles_;
    }
    // The transition recovery started at construction, if a journal was found (the destructor cancels
    // it).
    static const TaskHandle<void>&
    interruptedTransitionRecoveryTask(const TessellariumRecoveryLabController& lab)
    {
        return lab.transitionRecoveryTask_;
    }
};

} // namespace tess
