#pragma once

// The Recovery Lab's hand actions as a window reaches them: one entry per action, each ending with the
// outcome text the window shows and throwing what the operation refused or failed with. A window holds
// this rather than the controller, so that it starts nothing but these.

#include <functional>
#include <stop_token>
#include <string>

#include <qcoro/qcorotask.h>

namespace tess {

class TessellariumRecoveryLabController;

struct TessellariumRecoveryLabActions {
    using Action = std::function<QCoro::Task<std::string>(std::stop_token)>;
    // This setup saved as an archive and a fresh setup begun.
    Action archiveSetupAndStartFresh;
    // This setup saved and cleared, its seed kept for a recovery from it.
    Action resetSetupKeepingSeed;
    // The newest saved setup put in place of this one, which is saved first.
    Action restoreLatestSavedSetup;
    // A recovery rehearsed end to end: saved, started fresh, restored and compared.
    Action runHumanRecoveryTest;
};

// The actions of `lab`, which must outlive them.
TessellariumRecoveryLabActions makeRecoveryLabActions(TessellariumRecoveryLabController& lab);

} // namespace tess
