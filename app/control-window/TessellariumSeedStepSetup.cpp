/*
 * Fills the table of functions through which the seed panels read and change guided setup; they
 * forward to the computer-access summary or to the store. The store is captured as a bare pointer,
 * so it has to outlive the returned functions.
 */
#include "app/control-window/TessellariumSeedStepSetup.h"

#include "app/setup/TessellariumComputerAccess.h"

namespace tess {

TessellariumSeedStepSetup seedStepSetupOverGuidedSetup(TessellariumGuidedSetupStore* store,
                                                       const TessellariumComputerAccess& access)
{
    TessellariumSeedStepSetup setup;
    // Copied out, so that the two lambdas below hold their own function and do not depend on
    // `access` staying alive. Without a summary function the count is 0 and the running flag
    // false.
    const auto summary = access.summary;
    setup.completedAccessCheckCount = [summary] { return summary ? summary().completedRequiredCheckCount : 0; };
    setup.isInstallLabRunning = [summary] { return summary && summary().isChecking; };
    // Without a store the functions below stay empty, which callers read as no; the two access
    // answers above still work.
    if (!store)
        return setup;
    setup.isSeedVerified = [store] { return store->isSeedVerified.get(); };
    setup.verifiedSeedRecordKind = [store] { return store->verifiedSeedRecordKind.get(); };
    setup.isSeedSafetyAcknowledged = [store] { return store->isSeedSafetyAcknowledged.get(); };
    setup.canStartCleanAfterSeedRecoveryFailure = [store] {
        return store->canStartCleanAfterSeedRecoveryFailure.get();
    };
    setup.markSeedVerified = [store](TessellariumSeedRecordKind kind) { store->markSeedVerified(kind); };
    setup.acknowledgeSeedSafety = [store] { return store->acknowledgeSeedSafety(); };
    setup.continueAfterSeedSafetyAcknowledged = [store] { store->continueAfterSeedSafetyAcknowledged(); };
    setup.setCurrentStep = [store](TessellariumGuidedSetupStep step) { store->setCurrentStep(step); };
    setup.reuseCurrentSetup = [store] { store->reuseCurrentSetup(); };
    setup.completeAfterSavedSetupRestore = [store] { store->completeAfterSavedSetupRestore(); };
    setup.prepareCleanStartWithRecoveredSeed = [store] { store->prepareCleanStartWithRecoveredSeed(); };
    return setup;
}

} // namespace tess
