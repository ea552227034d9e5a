#pragma once

#include "core/runtime/Published.h"
#include "recovery-lab/TessellariumRecoveryLabController.h"

#include <filesystem>
#include <memory>
#include <stop_token>

#include <qcoro/qcorotask.h>

namespace tess {

// What the diagnostics window's Recovery Lab card needs of the Recovery Lab: its published state, the
// refresh made each time the card comes on screen, and one operation per button of the card. The card
// never reaches the lab otherwise, so a new or changed lab operation is connected here, in one place,
// without touching the card. Each operation reports its progress only through the state; a refusal or
// failure is thrown, and the card logs it under its button's prefix.
class TessellariumRecoveryLabCardOperations {
public:
    virtual ~TessellariumRecoveryLabCardOperations() = default;

    virtual const Published<TessellariumRecoveryLabLiveState>& liveState() const = 0;
    virtual void refreshSeedAndSavedSetups() = 0;

    // "Prepare Test Backup + Zira Data": a fresh pair of test folders, backed up.
    virtual QCoro::Task<void> prepareTestData(std::stop_token token) = 0;
    // "Archive Local State + Start Fresh": this setup archived as a saved setup (its seed sealed), then
    // cleared for a new one.
    virtual QCoro::Task<void> archiveLocalStateAndStartFresh(std::stop_token token) = 0;
    // "Load Archived Recovery Anchors": at once, on the main thread.
    virtual void importArchivedRecoveryAnchors() = 0;
    // "Run Seed Recovery Dry Run": what a recovery from the archived seed would install, installing nothing.
    virtual QCoro::Task<void> runSeedRecoveryDryRun(std::stop_token token) = 0;
    // "Recover From Seed": the archived seed recovered as a customer's would be.
    virtual QCoro::Task<void> recoverFundedSeedFromArchive(std::stop_token token) = 0;
    // "Restore Latest Archive": the saved setup the lab picks put back in place of this one.
    virtual QCoro::Task<void> restoreLatestSavedSetup(std::stop_token token) = 0;
    // "Show Recovery Archives": the folder the saved setups are kept in; throws when there is none.
    virtual std::filesystem::path archivesDirectory() = 0;
};

// The card's operations over the program's Recovery Lab controller.
std::unique_ptr<TessellariumRecoveryLabCardOperations>
makeRecoveryLabCardOperations(TessellariumRecoveryLabController& lab);

} // namespace tess
