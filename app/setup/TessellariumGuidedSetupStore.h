#pragma once

#include "core/TessellariumGuidedSetupStep.h"
#include "core/runtime/Published.h"
#include "platform/Plist.h"

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace tess {

class TessellariumOperationGate;
class TessellariumSettingsProviding;

// How far the first-run guided setup has come: the step shown, how the person started (a new
// account, recovering an existing one, or keeping the seed already on this computer), whether the
// seed was verified and its safe keeping acknowledged, whether a seed recovery was handed to the
// background, whether a clean start is offered after a failed recovery, and whether setup is
// complete. Every field is written through to the settings, so that setup resumes where it stopped
// after a relaunch. While the owner freeze of a Fresh Installation is in force every transition is a
// no-op and a reload writes nothing, so the preserved keys stay exactly as they were. Main thread
// only.
class TessellariumGuidedSetupStore {
public:
    enum class StartChoice { newTessellarium, recoverExisting, reuseCurrent };
    // The 12-word seed, or the 24 words protected by a password.
    enum class SeedRecordKind { standard, passwordProtected };
    using Step = TessellariumGuidedSetupStep;

    static constexpr const char* kCompletedKey = "TessellariumGuidedSetupCompletedV1";
    static constexpr const char* kVersionKey = "TessellariumGuidedSetupVersion";
    static constexpr const char* kCurrentStepKey = "TessellariumGuidedSetupCurrentStepV1";
    static constexpr const char* kStartChoiceKey = "TessellariumGuidedSetupStartChoiceV1";
    static constexpr const char* kSeedVerifiedKey = "TessellariumGuidedSetupSeedVerifiedV1";
    static constexpr const char* kVerifiedSeedRecordKindKey =
        "TessellariumGuidedSetupVerifiedSeedRecordKindV1";
    static constexpr const char* kSeedSafetyAcknowledgedKey =
        "TessellariumGuidedSetupSeedSafetyAcknowledgedV1";
    static constexpr const char* kSeedRecoverySubmittedKey = "TessellariumGuidedSetupSeedRecoverySubmittedV1";
    static constexpr const char* kCleanStartAvailableKey =
        "TessellariumGuidedSetupSeedRecoveryCleanStartAvailableV1";
    // The older recovery generation the owner chose for a submitted recovery.
    static constexpr const char* kChosenRecoveryGenerationKey = "TessellariumGuidedSetupChosenRecoveryGenerationV1";
    // The version of this key family that this store writes.
    static constexpr std::int64_t kVersion = 7;

    struct Collaborators {
        // The Fresh Installation owner freeze; unset, never frozen.
        std::function<bool()> freezeIsActive;
        // The operation gate of the process whose settings these are: it shows a handed-off recovery
        // as held while the marker is on. Unset (a store over other settings), nothing is held.
        TessellariumOperationGate* operationGate = nullptr;
        // Asks the daemon service for the account's state again; its result is not awaited.
        std::function<void()> refreshAccountState;
    };

    // The process-wide store over the process-wide settings store, freeze and operation gate.
    static TessellariumGuidedSetupStore& shared();
    explicit TessellariumGuidedSetupStore(TessellariumSettingsProviding& settings);
    TessellariumGuidedSetupStore(TessellariumSettingsProviding& settings, Collaborators collaborators);

    Published<Step> currentStep{Step::start};
    Published<std::optional<StartChoice>> startChoice;
    Published<bool> isSeedVerified{false};
    Published<std::optional<SeedRecordKind>> verifiedSeedRecordKind;
    Published<bool> isSeedSafetyAcknowledged{false};
    Published<bool> isSeedRecoverySubmitted{false};
    Published<bool> canStartCleanAfterSeedRecoveryFailure{false};
    Published<bool> isComplete{false};

    bool isStartingNew() const;
    // The current setup is being reviewed from its start step.
    bool isReusingCurrentAtStart() const;
    // The start step waits for a choice.
    bool isAtStartChoice() const;

    // Reads the saved state again and repairs combinations that cannot hold (a recovery marker
    // without a recovering choice, a clean start offered where none can be).
    void reload();
    void setCurrentStep(Step step);
    // The older generation a submitted recovery is to recover, kept across a relaunch; none: the newest.
    std::optional<std::int64_t> chosenRecoveryGeneration() const;
    void setChosenRecoveryGeneration(std::optional<std::int64_t> generation);
    // Records the start choice and moves on to preparing this computer. Keeping the current account
    // counts its seed as verified and acknowledged; the other choices clear both. Keeping the seed an
    // unfinished new setup made, its words not yet verified, goes on with that new setup instead: the
    // words stay to be verified. Ignored while a handed-off recovery is pending.
    void chooseStart(StartChoice choice);
    // Restarts setup at its start step to review the current account, not complete.
    void reuseCurrentSetup();
    // Setup begins again for a new account, at the step after the start.
    void startNewSetup();
    // Completes setup with the current account, as after a saved setup was restored.
    void completeReusedSetup();
    // Setup begins again with the seed already on this computer, at preparing this computer; a
    // pending recovery does not stop it.
    void prepareCleanStartWithCurrentSeed();
    // A step "complete" that setup did not reach is left again: for the start step when this
    // computer is ready, else for preparing it.
    void returnFromCompletionStep(bool macAccessReady);
    void goBack();
    void markSeedVerified(SeedRecordKind kind);
    // False when there is no verified seed whose safe keeping could be acknowledged.
    bool acknowledgeSeedSafety();
    void refreshAccountAfterSafetyAcknowledgement();
    // The names the control window's seed panels call these by.
    void continueAfterSeedSafetyAcknowledged() { refreshAccountAfterSafetyAcknowledgement(); }
    void completeAfterSavedSetupRestore() { completeReusedSetup(); }
    void prepareCleanStartWithRecoveredSeed() { prepareCleanStartWithCurrentSeed(); }
    // Completes setup when every requirement holds, persisted and read back before it is published.
    // False when one does not hold or under the freeze; throws when the completion does not persist.
    bool markCompleted(bool hasProtectedSource, bool protectedItemsReadable, bool engineIdle,
                       bool macAccessReady);

    // The handoffs to and from a background seed recovery: each but the return after a failure
    // replaces the guided-setup settings (never the seed, which stays with the daemon's custody) in
    // one exact change that is read back before anything is published.
    //
    // A seed recovery goes on in the background; throws for a completed setup and under the freeze.
    void recordSeedRecoveryHandoff();
    // A submitted recovery succeeded: keepProgress when the restored state protects something. True
    // when a setup that was complete was reopened at choosing what to protect.
    bool completeSeedRecoverySetup(bool keepProgress);
    // A submitted recovery needs the person: back to the recovery step, recovering an existing
    // account, the clean start offered as given.
    void returnToRecoveryAfterFailure(bool cleanStartAvailable);
    // The submitted marker cleared exactly, before a reset that keeps the seed.
    void clearStoppedRecoveryMarker();

private:
    bool isFrozen() const;
    // The seed on this computer was made by a new setup not yet finished, and its words were not
    // verified.
    bool holdsUnverifiedNewSeed() const;
    void clearSubmittedMarker();
    void clearCleanStart();
    void releaseGateHold();
    void write(const char* key, plist::Value value);
    // What becomes of the verified seed's kind when setup starts over: kept as published, read again
    // from the saved state, or cleared.
    enum class KindOnStart { kept, reread, cleared };
    // The state every start of setup leaves: the choice, no pending recovery or clean start, the seed
    // verified and acknowledged exactly when the current account is kept, completion when given, and
    // the step setup goes on at.
    void applyStartState(StartChoice choice, std::optional<bool> completed, KindOnStart kind, Step step);
    enum class Surface { handoff, completion, stoppedMarker };
    void applyExactly(Surface surface, const plist::Dictionary& values,
                      const std::set<std::string>& removals);

    TessellariumSettingsProviding& settings_;
    Collaborators collaborators_;
};

std::string_view rawValue(TessellariumGuidedSetupStore::StartChoice choice);
std::string_view rawValue(TessellariumGuidedSetupStore::SeedRecordKind kind);
std::optional<TessellariumGuidedSetupStore::StartChoice>
guidedSetupStartChoiceFromRawValue(std::string_view text);
std::optional<TessellariumGuidedSetupStore::SeedRecordKind>
guidedSetupSeedRecordKindFromRawValue(std::string_view text);
// 0 to 5; any other number gives no step.
std::optional<TessellariumGuidedSetupStep> guidedSetupStepFromRawValue(std::int64_t value);

} // namespace tess
