#include "app/control-window/TessellariumSeedStepSetup.h"

#include "app/setup/TessellariumGuidedSetupStore.h"

namespace tess {

TessellariumSeedStepSetupStandIn& TessellariumSeedStepSetupStandIn::shared()
{
    static TessellariumSeedStepSetupStandIn standIn;
    return standIn;
}

void TessellariumSeedStepSetupStandIn::reset()
{
    isSeedVerified.set(false);
    verifiedSeedRecordKind.set(std::nullopt);
    isSeedSafetyAcknowledged.set(false);
    canStartCleanAfterSeedRecoveryFailure.set(false);
    completedAccessCheckCount.set(0);
}

TessellariumSeedStepSetup TessellariumSeedStepSetupStandIn::bindings(TessellariumGuidedSetupStore* store)
{
    using Choice = TessellariumGuidedSetupStore::StartChoice;
    using Step = TessellariumGuidedSetupStep;
    const auto submitted = [store] { return store && store->isSeedRecoverySubmitted.get(); };
    TessellariumSeedStepSetup setup;
    setup.isSeedVerified = [this] { return isSeedVerified.get(); };
    setup.verifiedSeedRecordKind = [this] { return verifiedSeedRecordKind.get(); };
    setup.isSeedSafetyAcknowledged = [this] { return isSeedSafetyAcknowledged.get(); };
    setup.canStartCleanAfterSeedRecoveryFailure = [this] {
        return canStartCleanAfterSeedRecoveryFailure.get();
    };
    setup.markSeedVerified = [this](TessellariumSeedRecordKind kind) {
        verifiedSeedRecordKind.set(kind);
        isSeedVerified.set(true);
    };
    setup.acknowledgeSeedSafety = [this] {
        if (!isSeedVerified.get() || !verifiedSeedRecordKind.get())
            return false;
        isSeedSafetyAcknowledged.set(true);
        return true;
    };
    // The account state refreshes on its own schedule; nothing more to start here.
    setup.continueAfterSeedSafetyAcknowledged = [] {};
    setup.setCurrentStep = [store](Step step) {
        if (store)
            store->currentStep.set(step);
    };
    // Setup again with this account: the seed counts as verified and acknowledged.
    const auto reuseCurrent = [this, store, submitted](Step step) {
        if (!store || submitted())
            return;
        store->chooseStart(Choice::reuseCurrent);
        store->isComplete.set(false);
        store->currentStep.set(step);
        verifiedSeedRecordKind.set(TessellariumSeedRecordKind::standard);
        isSeedVerified.set(true);
        isSeedSafetyAcknowledged.set(true);
        canStartCleanAfterSeedRecoveryFailure.set(false);
    };
    setup.reuseCurrentSetup = [reuseCurrent] { reuseCurrent(Step::start); };
    setup.prepareCleanStartWithRecoveredSeed = [reuseCurrent] { reuseCurrent(Step::macAccess); };
    setup.completeAfterSavedSetupRestore = [this, store, submitted] {
        if (!store || submitted())
            return;
        store->chooseStart(Choice::reuseCurrent);
        store->currentStep.set(Step::complete);
        store->isComplete.set(true);
        isSeedVerified.set(true);
        isSeedSafetyAcknowledged.set(true);
        canStartCleanAfterSeedRecoveryFailure.set(false);
    };
    setup.completedAccessCheckCount = [this] { return completedAccessCheckCount.get(); };
    // The Install Lab in its least form runs nothing the panels would wait for.
    setup.isInstallLabRunning = [] { return false; };
    return setup;
}

} // namespace tess
