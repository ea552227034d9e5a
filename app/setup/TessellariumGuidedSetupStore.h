#pragma once

#include "core/TessellariumGuidedSetupStep.h"
#include "core/runtime/Published.h"

#include <optional>
#include <string_view>

namespace tess {

class TessellariumSettingsProviding;

// Guided setup's state, in its least form: the saved flags, start choice and step are read from the
// settings and published; the setup steps themselves come with the guided-setup subsystem. Main
// thread only.
class TessellariumGuidedSetupStore {
public:
    enum class StartChoice { newTessellarium, recoverExisting, reuseCurrent };
    using Step = TessellariumGuidedSetupStep;

    static constexpr const char* kCompletedKey = "TessellariumGuidedSetupCompletedV1";
    static constexpr const char* kSeedRecoverySubmittedKey = "TessellariumGuidedSetupSeedRecoverySubmittedV1";
    static constexpr const char* kStartChoiceKey = "TessellariumGuidedSetupStartChoiceV1";
    static constexpr const char* kCurrentStepKey = "TessellariumGuidedSetupCurrentStepV1";

    static TessellariumGuidedSetupStore& shared();
    explicit TessellariumGuidedSetupStore(TessellariumSettingsProviding& settings);

    Published<bool> isComplete{false};
    Published<bool> isSeedRecoverySubmitted{false};
    Published<std::optional<StartChoice>> startChoice;
    Published<Step> currentStep{Step::start};

    // Reads the saved state again.
    void reload();
    // The start step's choice of whose account this is, saved; setup moves on to preparing this
    // computer. Ignored while a handed-off seed recovery is pending.
    void chooseStart(StartChoice choice);
    // Setup begins again for a new account: not complete, start choice new, no seed recovery handed
    // off, at the step after the start; saved. Refused while a handed-off seed recovery is pending.
    void startNewSetup();

private:
    TessellariumSettingsProviding& settings_;
};

std::string_view rawValue(TessellariumGuidedSetupStore::StartChoice choice);
std::optional<TessellariumGuidedSetupStore::StartChoice>
guidedSetupStartChoiceFromRawValue(std::string_view text);

} // namespace tess
