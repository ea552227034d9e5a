#pragma once

// The Recovery Lab's hand controls as a window reaches them: its published state and one entry per
// control, each calling the one lab operation that control starts, with the confirmation and options only
// that control passes. A window holds this rather than the controller, so that it starts nothing else; a
// test of a window may play every entry itself. Each operation reports its progress only through the
// state; a refusal or failure is thrown as the operation throws it.

#include "core/runtime/Published.h"

#include <filesystem>
#include <functional>
#include <stop_token>

#include <qcoro/qcorotask.h>

namespace tess {

class TessellariumRecoveryLabController;
struct TessellariumRecoveryLabLiveState;

struct TessellariumRecoveryLabActions {
    using Operation = std::function<QCoro::Task<void>(std::stop_token)>;

    // What the lab publishes; outlives the actions.
    const Published<TessellariumRecoveryLabLiveState>* liveState = nullptr;
    // The lab looks again for its active seed and its saved setups.
    std::function<void()> refreshSeedAndSavedSetups;
    // A fresh pair of test folders, backed up.
    Operation prepareTestData;
    // This setup archived as a saved setup (its seed sealed in it), then cleared for a new one.
    Operation archiveLocalStateAndStartFresh;
    // The test archive's anchor journal over the engine's, at once.
    std::function<void()> importArchivedRecoveryAnchors;
    // What a recovery from the archived seed would install, installing nothing.
    Operation runSeedRecoveryDryRun;
    // The archived seed recovered as a customer's would be.
    Operation recoverFundedSeedFromArchive;
    // The saved setup the lab picks put back in place of this one (which is archived first).
    Operation restoreLatestSavedSetup;
    // The folder every saved setup is kept in; throws when there is none.
    std::function<std::filesystem::path()> archivesDirectory;
};

// The actions of `lab`, which must outlive them.
TessellariumRecoveryLabActions makeRecoveryLabActions(TessellariumRecoveryLabController& lab);

} // namespace tess
