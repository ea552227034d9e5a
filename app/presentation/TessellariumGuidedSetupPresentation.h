#pragma once

#include "app/presentation/TessellariumControlWindowPresentation.h"
#include "app/setup/TessellariumGuidedSetupStore.h"

#include <optional>
#include <string_view>
#include <vector>

namespace tess {

// What the guided setup section shows is a function of these published states only.
struct TessellariumGuidedSetupInputs {
    TessellariumGuidedSetupStep step = TessellariumGuidedSetupStep::start;
    std::optional<TessellariumGuidedSetupStore::StartChoice> startChoice;
    bool isSeedRecoverySubmitted = false;
    bool isSeedVerified = false;
    bool isSeedSafetyAcknowledged = false;
    bool isReusingCurrentAtStart = false;
    bool isAtStartChoice = true;
    // Setup makes a new account, whose words must be acknowledged as kept safe before it finishes.
    bool isStartingNew = false;
    // This computer already holds an account seed.
    bool activeSeedExists = false;
    bool isRecoveryLabRunning = false;
    bool isInstallLabRunning = false;
    bool fullDiskAccessGranted = false;
    // The required computer-access items that are ready, 0 to 4.
    int completedAccessCheckCount = 0;
    bool hasAnyProtectedSource = false;
    // The operation gate runs nothing and has no foreground request waiting.
    bool isOperationGateIdle = true;
};

// The system symbol that stands for a guided setup step in the lower island's setup row.
std::string_view guidedSetupStepSymbol(TessellariumGuidedSetupStep step);

// Resetting this computer's local state is offered without harm only while nothing else works on it;
// a submitted recovery can always be stopped by it.
bool guidedSetupResetAllowed(const TessellariumGuidedSetupInputs& in);
bool guidedSetupShowsResetTessellarium(const TessellariumGuidedSetupInputs& in);
bool guidedSetupShowsBack(const TessellariumGuidedSetupInputs& in);
bool guidedSetupShowsResetChoices(const TessellariumGuidedSetupInputs& in);
// The one sentence of the step card: what to do now.
TessellariumLocalizableText guidedSetupStepDetail(const TessellariumGuidedSetupInputs& in);

// The forward buttons of a step, in their order.
struct TessellariumGuidedSetupButton {
    enum class Action {
        continueReview,
        useCurrentAccount,
        newAccount,
        createNew,
        recover,
        continueFromMacAccess,
        prepareMac,
        continueToProtection,
        continueToRecovery,
        viewProgress,
        recoverAccount,
        showAndVerifySeed,
        finish
    };
    Action action;
    TessellariumLocalizableText title;
    TessellariumLocalizableText help;
    bool isEnabled = true;
    bool operator==(const TessellariumGuidedSetupButton&) const = default;
};
std::vector<TessellariumGuidedSetupButton> guidedSetupStepActions(const TessellariumGuidedSetupInputs& in);

// Where Finish sends the person when completion was refused, and the sentence it writes there.
struct TessellariumGuidedSetupFinishInputs {
    int completedAccessCheckCount = 0;
    bool hasAnyProtectedSource = false;
    bool isSeedRecoverySubmitted = false;
    bool sourcesReadable = true;
    bool commonDocumentsReady = true;
    std::optional<TessellariumGuidedSetupStore::StartChoice> startChoice;
};
struct TessellariumGuidedSetupFinishRedirect {
    enum class Line { macAccess, seedPanel, sourceSelection };
    TessellariumGuidedSetupStep step;
    Line line;
    TessellariumLocalizableText message;
    bool operator==(const TessellariumGuidedSetupFinishRedirect&) const = default;
};
TessellariumGuidedSetupFinishRedirect
guidedSetupFinishRedirect(const TessellariumGuidedSetupFinishInputs& in);

} // namespace tess
