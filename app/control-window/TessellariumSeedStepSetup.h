#pragma once

#include "core/TessellariumGuidedSetupStep.h"
#include "core/runtime/Published.h"

#include <functional>
#include <optional>

namespace tess {

class TessellariumGuidedSetupStore;

// Which form of the seed the person proved to have written down.
enum class TessellariumSeedRecordKind { standard, passwordProtected };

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

// Until guided setup keeps the seed-step flags and the Install Lab counts its checks, the window holds
// them here, in memory only: a verification or acknowledgement is asked for again after a relaunch,
// no clean start is offered, and no access check counts as done, so a recovery from entered words
// first sends the person to the computer-access step. The operations that move setup go through the
// store's own where it has one and otherwise only publish the step.
class TessellariumSeedStepSetupStandIn {
public:
    static TessellariumSeedStepSetupStandIn& shared();

    Published<bool> isSeedVerified{false};
    Published<std::optional<TessellariumSeedRecordKind>> verifiedSeedRecordKind{std::nullopt};
    Published<bool> isSeedSafetyAcknowledged{false};
    Published<bool> canStartCleanAfterSeedRecoveryFailure{false};
    Published<int> completedAccessCheckCount{0};

    // The functions over this stand-in and the store (none: only the stand-in's own flags move).
    TessellariumSeedStepSetup bindings(TessellariumGuidedSetupStore* store);
    // Everything back to a first start (tests of one process share it).
    void reset();
};

} // namespace tess
