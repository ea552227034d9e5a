#pragma once

#include "app/setup/TessellariumGuidedSetupStore.h"
#include "core/TessellariumGuidedSetupStep.h"

#include <functional>
#include <optional>

namespace tess {

struct TessellariumComputerAccess;

// Which form of the seed the person proved to have written down.
using TessellariumSeedRecordKind = TessellariumGuidedSetupStore::SeedRecordKind;

// What the seed panels need of guided setup and of this computer's preparation beyond the store's published
// flags: the seed-step facts and operations. Each is a function so that the panels can sit in the
// setup and recovery panel and inside guided setup's own recovery step alike. An empty function
// answers no (nothing verified, acknowledged or allowed, no access check counted) and changes nothing.
struct TessellariumSeedStepSetup {
    std::function<bool()> isSeedVerified;
    std::function<std::optional<TessellariumSeedRecordKind>()> verifiedSeedRecordKind;
    std::function<bool()> isSeedSafetyAcknowledged;
    std::function<bool()> canStartCleanAfterSeedRecoveryFailure;
    std::function<void(TessellariumSeedRecordKind)> markSeedVerified;
    // False when refused (nothing changed).
    std::function<bool()> acknowledgeSeedSafety;
    std::function<void()> continueAfterSeedSafetyAcknowledged;
    std::function<void(TessellariumGuidedSetupStep)> setCurrentStep;
    std::function<void()> reuseCurrentSetup;
    std::function<void()> completeAfterSavedSetupRestore;
    std::function<void()> prepareCleanStartWithRecoveredSeed;
    // 0 to 4: the computer-access checks done.
    std::function<int()> completedAccessCheckCount;
    std::function<bool()> isInstallLabRunning;
};

// The seed-step facts over guided setup's store, which keeps them across relaunches, and the checks of
// this computer; without a store every answer is no and nothing changes.
TessellariumSeedStepSetup seedStepSetupOverGuidedSetup(TessellariumGuidedSetupStore* store,
                                                       const TessellariumComputerAccess& access);

} // namespace tess
