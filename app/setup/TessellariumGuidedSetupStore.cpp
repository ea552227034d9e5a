/*
 * Keeps the state of the guided setup twice, as observable values in memory and as settings, and
 * moves both together through its steps. Construction reloads the settings, repairing what no
 * longer fits; after that, start choices, seed confirmations and recovery results each change both
 * sides. Transitions that a background recovery depends on are written first, read back, and shown
 * in memory only once they held. A submitted recovery also holds the operation gate, and clearing
 * its marker releases that hold. Under the owner freeze the setup's transitions either do nothing
 * or throw.
 */
#include "app/setup/TessellariumGuidedSetupStore.h"

#include "core/BackupEngineError.h"
#include "core/TessellariumOperationGate.h"
#include "core/TessellariumOwnerMutationFreezeGate.h"
#include "core/TessellariumSettingsStore.h"
#include "core/runtime/TaskHandle.h"
#include "renterd/RenterdService.h"
#include "renterd/account/RenterdAccountStatus.h"

namespace tess {

namespace {

using StoreChoice = TessellariumGuidedSetupStore::StartChoice;
using StoreSeedKind = TessellariumGuidedSetupStore::SeedRecordKind;
using StoreStep = TessellariumGuidedSetupStep;

// The stage says which transition failed; the two freeze messages tell a refusal, where nothing
// was written, from a write that did not read back.
constexpr const char* kHandoffStage = "Seed recovery setup handoff";
constexpr const char* kCompletionStage = "Seed recovery setup completion";
constexpr const char* kSetupResetStage = "Reset Tessellarium";
constexpr const char* kFrozenSetupMessage =
    "The Fresh Installation owner freeze preserved Guided Setup state.";
constexpr const char* kFrozenRecoveryMessage =
    "The Fresh Installation owner freeze preserved the submitted recovery.";

plist::Value stepValue(StoreStep step)
{
    return plist::Value(static_cast<std::int64_t>(step));
}

// The step a stored number means under the version that stored it. Versions before 4 had no step for
// preparing this computer, so their numbers shift by one past the start.
StoreStep reloadedStep(bool completed, std::int64_t version, std::int64_t stored)
{
    // Completion outranks the stored number, so a finished setup stays finished whatever version
    // wrote it. Version 0 starts over without looking at the number. As an example, 2 stored under
    // version 3 means protection, while 4 under version 3 was no known step and gives start.
    if (completed)
        return StoreStep::complete;
    if (version == 0)
        return StoreStep::start;
    if (version >= 1 && version <= 3) {
        switch (stored) {
        case 1:
            return StoreStep::protect;
        case 2:
            return StoreStep::protection;
        case 3:
            return StoreStep::recovery;
        default:
            return StoreStep::start;
        }
    }
    // A newer family than this program knows starts over rather than guess.
    if (version > TessellariumGuidedSetupStore::kVersion)
        return StoreStep::start;
    // A number outside the known steps also falls back to start.
    return guidedSetupStepFromRawValue(stored).value_or(StoreStep::start);
}

// The seed-free surfaces of the three exact changes.
std::set<std::string> completionRemovals()
{
    return {TessellariumGuidedSetupStore::kVerifiedSeedRecordKindKey,
            TessellariumGuidedSetupStore::kSeedRecoverySubmittedKey,
            TessellariumGuidedSetupStore::kCleanStartAvailableKey};
}

// The settings shared by the handoff, the completion and the stop of a recovery; only completion
// and step differ between them. In all three the account counts as the current one, with its seed
// verified and acknowledged. The version goes along with the step because reloadedStep reads the
// step number by it.
plist::Dictionary reusedSurface(bool completed, StoreStep step)
{
    return {
        {TessellariumGuidedSetupStore::kCompletedKey, plist::Value(completed)},
        {TessellariumGuidedSetupStore::kCurrentStepKey, stepValue(step)},
        {TessellariumGuidedSetupStore::kStartChoiceKey,
         plist::Value(std::string(rawValue(StoreChoice::reuseCurrent)))},
        {TessellariumGuidedSetupStore::kSeedVerifiedKey, plist::Value(true)},
        {TessellariumGuidedSetupStore::kSeedSafetyAcknowledgedKey, plist::Value(true)},
        {TessellariumGuidedSetupStore::kVersionKey, plist::Value(TessellariumGuidedSetupStore::kVersion)},
    };
}

} // namespace

// These words are the stored form. Changing one makes a choice stored earlier read as none on the
// next reload.
std::string_view rawValue(TessellariumGuidedSetupStore::StartChoice choice)
{
    switch (choice) {
    case StoreChoice::newTessellarium:
        return "newTessellarium";
    case StoreChoice::recoverExisting:
        return "recoverExisting";
    case StoreChoice::reuseCurrent:
        return "reuseCurrent";
    }
    return "newTessellarium";
}

std::string_view rawValue(TessellariumGuidedSetupStore::SeedRecordKind kind)
{
    return kind == StoreSeedKind::passwordProtected ? "passwordProtected" : "standard";
}

std::optional<TessellariumGuidedSetupStore::StartChoice>
guidedSetupStartChoiceFromRawValue(std::string_view text)
{
    // Compares against rawValue, so each spelling is kept in one place. A new choice has to be
    // added to this list too, or its stored text is not recognised.
    for (auto choice :
         {StoreChoice::newTessellarium, StoreChoice::recoverExisting, StoreChoice::reuseCurrent})
        if (rawValue(choice) == text)
            return choice;
    return std::nullopt;
}

std::optional<TessellariumGuidedSetupStore::SeedRecordKind>
guidedSetupSeedRecordKindFromRawValue(std::string_view text)
{
    for (auto kind : {StoreSeedKind::standard, StoreSeedKind::passwordProtected})
        if (rawValue(kind) == text)
            return kind;
    return std::nullopt;
}

std::optional<TessellariumGuidedSetupStep> guidedSetupStepFromRawValue(std::int64_t value)
{
    // Takes complete as the highest step number and the steps as running without gaps from 0; the
    // cast below relies on both.
    if (value < 0 || value > static_cast<std::int64_t>(StoreStep::complete))
        return std::nullopt;
    return static_cast<StoreStep>(value);
}

TessellariumGuidedSetupStore& TessellariumGuidedSetupStore::shared()
{
    // Built on first use. The constructor already reloads and may write settings, so the freeze
    // check has to be among the collaborators from the start, not added later.
    static TessellariumGuidedSetupStore store(TessellariumSettingsStore::shared(), [] {
        Collaborators c;
        c.freezeIsActive = [] { return TessellariumOwnerMutationFreezeGate::shared().isActive(); };
        c.operationGate = &TessellariumOperationGate::shared();
        c.refreshAccountState = [] {
            // The store lives as long as the process: the refresh runs to its end, its result dropped.
            static std::vector<TaskHandle<void>> refreshes;
            // Finished refreshes are dropped whenever a new one is asked for, so the list does not
            // grow with the number of refreshes.
            std::erase_if(refreshes, [](const TaskHandle<void>& task) { return task.isFinished(); });
            // The lambda captures nothing, so the coroutine does not depend on the lambda object
            // still existing after its first suspension. A failed refresh ends quietly, leaving
            // setup unaffected.
            refreshes.push_back(TaskHandle<void>::start([](std::stop_token token) -> QCoro::Task<void> {
                try {
                    co_await RenterdService::shared().accountStatus().refreshAccountState(token);
                } catch (...) {
                }
            }));
        };
        return c;
    }());
    return store;
}

// With no collaborators there is no freeze, no gate to hold and no account refresh; each use
// checks that its collaborator is there.
TessellariumGuidedSetupStore::TessellariumGuidedSetupStore(TessellariumSettingsProviding& settings)
    : TessellariumGuidedSetupStore(settings, Collaborators{})
{
}

TessellariumGuidedSetupStore::TessellariumGuidedSetupStore(TessellariumSettingsProviding& settings,
                                                           Collaborators collaborators)
    : settings_(settings), collaborators_(std::move(collaborators))
{
    reload();
}

bool TessellariumGuidedSetupStore::isFrozen() const
{
    return collaborators_.freezeIsActive && collaborators_.freezeIsActive();
}

bool TessellariumGuidedSetupStore::isStartingNew() const
{
    return startChoice.get() == StoreChoice::newTessellarium;
}

bool TessellariumGuidedSetupStore::holdsUnverifiedNewSeed() const
{
    // True while a new setup has a seed whose words were not confirmed. chooseStart uses it to
    // keep such a seed from being taken as an already verified one.
    return !isComplete.get() && isStartingNew() && !isSeedVerified.get();
}

bool TessellariumGuidedSetupStore::isReusingCurrentAtStart() const
{
    // The state reuseCurrentSetup leaves behind: the start step with the current account already
    // chosen. isAtStartChoice excludes it, so the start step stands for two different situations.
    return !isComplete.get() && currentStep.get() == StoreStep::start &&
           startChoice.get() == StoreChoice::reuseCurrent;
}

bool TessellariumGuidedSetupStore::isAtStartChoice() const
{
    return currentStep.get() == StoreStep::start && !isReusingCurrentAtStart();
}

void TessellariumGuidedSetupStore::write(const char* key, plist::Value value)
{
    settings_.setValue(std::move(value), key);
}

std::optional<std::int64_t> TessellariumGuidedSetupStore::chosenRecoveryGeneration() const
{
    // Zero and negative numbers read as no choice, which matches the setter: it removes the key
    // for them instead of storing them.
    const auto value = settings_.integer(kChosenRecoveryGenerationKey);
    return value > 0 ? std::optional<std::int64_t>(value) : std::nullopt;
}

void TessellariumGuidedSetupStore::setChosenRecoveryGeneration(std::optional<std::int64_t> generation)
{
    if (generation && *generation > 0)
        write(kChosenRecoveryGenerationKey, plist::Value(*generation));
    else
        settings_.removeValue(kChosenRecoveryGenerationKey);
}

void TessellariumGuidedSetupStore::releaseGateHold()
{
    if (collaborators_.operationGate)
        collaborators_.operationGate->releaseSubmittedSeedRecoveryHold();
}

// Memory, setting and gate hold end together; a hold left behind would keep blocking other work
// for a recovery that no longer exists. This does not check the freeze itself, so callers must
// have done so.
void TessellariumGuidedSetupStore::clearSubmittedMarker()
{
    isSeedRecoverySubmitted.set(false);
    settings_.removeValue(kSeedRecoverySubmittedKey);
    releaseGateHold();
}

void TessellariumGuidedSetupStore::clearCleanStart()
{
    canStartCleanAfterSeedRecoveryFailure.set(false);
    settings_.removeValue(kCleanStartAvailableKey);
}

// Works in two passes. The first fills memory from the settings and runs even under the freeze, so
// the state can be shown. The second writes corrections back and is skipped while frozen.
void TessellariumGuidedSetupStore::reload()
{
    const bool frozen = isFrozen();
    const bool completed = settings_.boolean(kCompletedKey);
    isComplete.set(completed);
    currentStep.set(
        reloadedStep(completed, settings_.integer(kVersionKey), settings_.integer(kCurrentStepKey)));
    const auto choiceText = settings_.string(kStartChoiceKey);
    const auto choice = choiceText ? guidedSetupStartChoiceFromRawValue(*choiceText) : std::nullopt;
    startChoice.set(choice);
    isSeedVerified.set(settings_.boolean(kSeedVerifiedKey));
    const auto kindText = settings_.string(kVerifiedSeedRecordKindKey);
    verifiedSeedRecordKind.set(kindText ? guidedSetupSeedRecordKindFromRawValue(*kindText) : std::nullopt);
    // A completed setup counts as acknowledged even if its setting is missing; the last lines of
    // the method then store that.
    isSeedSafetyAcknowledged.set(completed || settings_.boolean(kSeedSafetyAcknowledgedKey));
    const bool storedSubmitted = settings_.boolean(kSeedRecoverySubmittedKey);
    // A submitted marker counts only beside a choice that can involve a recovery. With a new setup
    // or no choice it is stale: memory shows no recovery, and the second pass removes the marker
    // and releases the gate.
    const bool recovering = choice == StoreChoice::recoverExisting || choice == StoreChoice::reuseCurrent;
    isSeedRecoverySubmitted.set(storedSubmitted && recovering);
    // Starting clean is an offer after a failed recovery of an existing account, so it lapses once
    // setup is complete, another choice is made or a recovery is submitted again.
    const bool cleanStartPossible =
        !completed && choice == StoreChoice::recoverExisting && !isSeedRecoverySubmitted.get();
    canStartCleanAfterSeedRecoveryFailure.set(cleanStartPossible &&
                                              settings_.boolean(kCleanStartAvailableKey));
    // A recovery of an existing account that is still going on is shown where it was entered.
    if (isSeedRecoverySubmitted.get() && !completed && choice == StoreChoice::recoverExisting)
        currentStep.set(StoreStep::recovery);
    if (frozen)
        return;
    if (storedSubmitted && !isSeedRecoverySubmitted.get())
        clearSubmittedMarker();
    if (!cleanStartPossible)
        clearCleanStart();
    // Version and translated step are both stored, or an old number would be misread next time.
    // Step 1 under version 2 becomes protect here; with only the version updated, the next reload
    // would take that 1 by today's numbering.
    write(kVersionKey, plist::Value(kVersion));
    write(kCurrentStepKey, stepValue(currentStep.get()));
    if (completed)
        write(kSeedSafetyAcknowledgedKey, plist::Value(true));
}

void TessellariumGuidedSetupStore::setCurrentStep(StoreStep step)
{
    if (isFrozen())
        return;
    currentStep.set(step);
    write(kCurrentStepKey, stepValue(step));
}

// The common body of the start transitions. It clears a submitted marker and any clean-start offer
// without asking, so callers decide beforehand whether the freeze or a running recovery forbids
// the change. An empty completed leaves the completion flag alone, in memory and in the settings.
void TessellariumGuidedSetupStore::applyStartState(StoreChoice choice, std::optional<bool> completed,
                                                   KindOnStart kind, StoreStep step)
{
    // Keeping the current account counts its seed as verified and its safe keeping as acknowledged;
    // any other choice asks for both again.
    const bool keepsAccount = choice == StoreChoice::reuseCurrent;
    if (completed)
        isComplete.set(*completed);
    startChoice.set(choice);
    clearSubmittedMarker();
    clearCleanStart();
    isSeedVerified.set(keepsAccount);
    // The kind of seed has three treatments: reread takes memory from the setting, cleared empties
    // both, and kept touches neither.
    if (kind == KindOnStart::reread) {
        const auto kindText = settings_.string(kVerifiedSeedRecordKindKey);
        verifiedSeedRecordKind.set(kindText ? guidedSetupSeedRecordKindFromRawValue(*kindText)
                                            : std::nullopt);
    } else if (kind == KindOnStart::cleared) {
        verifiedSeedRecordKind.set(std::nullopt);
    }
    isSeedSafetyAcknowledged.set(keepsAccount);
    if (completed)
        write(kCompletedKey, plist::Value(*completed));
    write(kStartChoiceKey, plist::Value(std::string(rawValue(choice))));
    write(kSeedVerifiedKey, plist::Value(keepsAccount));
    if (kind == KindOnStart::cleared)
        settings_.removeValue(kVerifiedSeedRecordKindKey);
    write(kSeedSafetyAcknowledgedKey, plist::Value(keepsAccount));
    currentStep.set(step);
    write(kCurrentStepKey, stepValue(step));
}

void TessellariumGuidedSetupStore::chooseStart(StartChoice choice)
{
    // A seed recovery already handed off keeps its choice.
    if (isFrozen() || isSeedRecoverySubmitted.get())
        return;
    // The seed on this computer is the one this unfinished new setup made, and its words were never
    // confirmed: keeping it is going on with that new account, whose words are still to be verified and
    // their safe keeping acknowledged. Counting them as verified would let setup finish with words the
    // person never saw, and losing this computer would then lose the account.
    if (choice == StoreChoice::reuseCurrent && holdsUnverifiedNewSeed()) {
        setCurrentStep(StoreStep::macAccess);
        return;
    }
    // Keeping the current account keeps the kind of seed it verified before. Whose account it is has
    // been decided: setup goes on by preparing this computer.
    applyStartState(choice, std::nullopt,
                    choice == StoreChoice::reuseCurrent ? KindOnStart::kept : KindOnStart::cleared,
                    StoreStep::macAccess);
}

// Reopens setup for the account already here: completion is withdrawn, but the seed stays verified
// and its stored kind is read again. It stops at the start step rather than moving on to preparing
// the computer.
void TessellariumGuidedSetupStore::reuseCurrentSetup()
{
    if (isFrozen() || isSeedRecoverySubmitted.get())
        return;
    applyStartState(StoreChoice::reuseCurrent, false, KindOnStart::reread, StoreStep::start);
}

void TessellariumGuidedSetupStore::startNewSetup()
{
    if (isFrozen() || isSeedRecoverySubmitted.get())
        return;
    applyStartState(StoreChoice::newTessellarium, false, KindOnStart::cleared, StoreStep::macAccess);
}

// The counterpart of reuseCurrentSetup: the same account and the same seed facts, but setup ends
// as complete at once, without the conditions markCompleted asks for.
void TessellariumGuidedSetupStore::completeReusedSetup()
{
    if (isFrozen() || isSeedRecoverySubmitted.get())
        return;
    applyStartState(StoreChoice::reuseCurrent, true, KindOnStart::reread, StoreStep::complete);
}

// Unlike the other start transitions, this one does not refuse while a recovery is submitted:
// applyStartState clears the marker and releases the gate hold. Callers must therefore be done
// with that recovery. The seed counts as verified, but its kind is forgotten.
void TessellariumGuidedSetupStore::prepareCleanStartWithCurrentSeed()
{
    if (isFrozen())
        return;
    applyStartState(StoreChoice::reuseCurrent, false, KindOnStart::cleared, StoreStep::macAccess);
}

void TessellariumGuidedSetupStore::returnFromCompletionStep(bool macAccessReady)
{
    // Acts only when the step says complete while setup itself is not completed, for instance when
    // the conditions of markCompleted were not met.
    if (isFrozen() || isComplete.get() || currentStep.get() != StoreStep::complete)
        return;
    setCurrentStep(macAccessReady ? StoreStep::start : StoreStep::macAccess);
}

void TessellariumGuidedSetupStore::goBack()
{
    // With a recovery submitted, protect cannot be left backwards; it is the step
    // recordSeedRecoveryHandoff uses when setup had not got further.
    if (isFrozen() || isComplete.get() ||
        (isSeedRecoverySubmitted.get() && currentStep.get() == StoreStep::protect))
        return;
    const auto raw = static_cast<int>(currentStep.get());
    // Steps are consecutive numbers, so going back is minus one, and step 0 stays at 0.
    setCurrentStep(static_cast<StoreStep>(raw > 0 ? raw - 1 : 0));
}

void TessellariumGuidedSetupStore::markSeedVerified(SeedRecordKind kind)
{
    if (isFrozen())
        return;
    isSeedVerified.set(true);
    verifiedSeedRecordKind.set(kind);
    write(kSeedVerifiedKey, plist::Value(true));
    write(kVerifiedSeedRecordKindKey, plist::Value(std::string(rawValue(kind))));
}

bool TessellariumGuidedSetupStore::acknowledgeSeedSafety()
{
    // Needs the kind as well as the verified flag. After prepareCleanStartWithCurrentSeed the seed
    // counts as verified but has no kind, so this returns false until markSeedVerified has run.
    if (isFrozen() || !isSeedVerified.get() || !verifiedSeedRecordKind.get())
        return false;
    isSeedSafetyAcknowledged.set(true);
    write(kSeedSafetyAcknowledgedKey, plist::Value(true));
    return true;
}

// Starts the refresh and does not wait for it. Both seed flags must be set first, so the account
// is not looked up for a seed that is still unconfirmed.
void TessellariumGuidedSetupStore::refreshAccountAfterSafetyAcknowledgement()
{
    if (isFrozen() || !isSeedVerified.get() || !isSeedSafetyAcknowledged.get())
        return;
    if (collaborators_.refreshAccountState)
        collaborators_.refreshAccountState();
}

bool TessellariumGuidedSetupStore::markCompleted(bool hasProtectedSource, bool protectedItemsReadable,
                                                 bool engineIdle, bool macAccessReady)
{
    if (isFrozen())
        return false;
    const auto choice = startChoice.get();
    // Some conditions depend on the choice. Keeping the current account excuses unreadable
    // protected items, a submitted recovery stands in for a protected source that may still come
    // back with it, and the safety acknowledgement is asked only of a new setup. So reuseCurrent
    // with a submitted recovery completes with no source and unreadable items, given a verified
    // seed, an idle engine and Mac access.
    const bool met = choice.has_value() && (protectedItemsReadable || choice == StoreChoice::reuseCurrent) &&
                     (hasProtectedSource || isSeedRecoverySubmitted.get()) && engineIdle && macAccessReady &&
                     isSeedVerified.get() &&
                     (choice != StoreChoice::newTessellarium || isSeedSafetyAcknowledged.get());
    if (!met)
        return false;
    const plist::Dictionary values{{kCompletedKey, plist::Value(true)},
                                   {kCurrentStepKey, stepValue(StoreStep::complete)}};
    if (auto* store = dynamic_cast<TessellariumSettingsStore*>(&settings_)) {
        // One persisted change, read back by the store; it refuses under the owner freeze itself.
        store->applyValues(values);
    } else {
        for (const auto& [key, value] : values)
            settings_.setValue(value, key);
        // Other settings providers get the same guarantee by hand: flush, then compare each value
        // with what was meant.
        bool exact = settings_.synchronize();
        for (const auto& [key, value] : values) {
            const auto stored = settings_.object(key);
            exact = exact && stored && *stored == value;
        }
        if (!exact)
            throw BackupEngineError::stageFailed(
                "Guided Setup completion", "The completed Guided Setup state did not read back exactly.");
    }
    // Memory follows only after the settings held. A throw above leaves the setup showing as
    // unfinished, so completing can be tried again.
    currentStep.set(StoreStep::complete);
    isComplete.set(true);
    return true;
}

// Writes one whole transition and throws unless it took effect. Values and removals must not share
// a key: the value is set after the removal, and the check that the key is gone would then fail.
void TessellariumGuidedSetupStore::applyExactly(Surface surface, const plist::Dictionary& values,
                                                const std::set<std::string>& removals)
{
    if (auto* store = dynamic_cast<TessellariumSettingsStore*>(&settings_)) {
        // The settings store knows two surfaces, so completing a recovery and clearing a stopped
        // one both go through the completion surface.
        if (surface == Surface::handoff)
            store->applySetupHandoffSurface(values, removals);
        else
            store->applySetupCompletionSurface(values, removals);
        return;
    }
    for (const auto& key : removals)
        settings_.removeValue(key);
    for (const auto& [key, value] : values)
        settings_.setValue(value, key);
    const bool flushed = settings_.synchronize();
    // This surface is judged more leniently than the others: a successful flush with the marker
    // gone is enough, even if another value did not read back.
    if (surface == Surface::stoppedMarker) {
        // Only the marker decides whether the stopped recovery could come back.
        if (!flushed || settings_.object(kSeedRecoverySubmittedKey))
            throw BackupEngineError::stageFailed(kSetupResetStage,
                                                 "The stopped recovery marker did not clear durably.");
        return;
    }
    // A failed flush counts as inexact even if the values compare equal, since they might not
    // survive a relaunch.
    bool exact = flushed;
    for (const auto& [key, value] : values) {
        const auto stored = settings_.object(key);
        exact = exact && stored && *stored == value;
    }
    for (const auto& key : removals)
        exact = exact && !settings_.object(key);
    if (exact)
        return;
    if (surface == Surface::handoff)
        throw BackupEngineError::stageFailed(kHandoffStage,
                                             "The seed-free Guided Setup handoff did not read back exactly.");
    throw BackupEngineError::stageFailed(kCompletionStage,
                                         "The completed Guided Setup transition did not read back exactly.");
}

// Makes the recovery durable before it counts as submitted. Settings are written and checked
// first, then memory follows, and the gate hold comes last. If the write throws, memory still
// shows no submitted recovery and this call has taken no hold.
void TessellariumGuidedSetupStore::recordSeedRecoveryHandoff()
{
    if (isFrozen())
        throw BackupEngineError::stageFailed(kHandoffStage, kFrozenSetupMessage);
    if (isComplete.get()) {
        // The freeze may have come meanwhile; it names the refusal then.
        if (isFrozen())
            throw BackupEngineError::stageFailed(kHandoffStage, kFrozenSetupMessage);
        throw BackupEngineError::stageFailed(
            kHandoffStage, "Completed Guided Setup cannot be replaced by a new background handoff.");
    }
    // Setup goes on beside the recovery, so a person already at protection or recovery stays
    // there. From start or macAccess, for example, the step becomes protect.
    const auto current = currentStep.get();
    const StoreStep step =
        current == StoreStep::protection || current == StoreStep::recovery ? current : StoreStep::protect;
    auto values = reusedSurface(false, step);
    values.insert_or_assign(kSeedRecoverySubmittedKey, plist::Value(true));
    applyExactly(Surface::handoff, values, {kVerifiedSeedRecordKindKey, kCleanStartAvailableKey});
    isComplete.set(false);
    currentStep.set(step);
    startChoice.set(StoreChoice::reuseCurrent);
    isSeedRecoverySubmitted.set(true);
    canStartCleanAfterSeedRecoveryFailure.set(false);
    isSeedVerified.set(true);
    verifiedSeedRecordKind.set(std::nullopt);
    isSeedSafetyAcknowledged.set(true);
    // No other exclusive work may start before the recovery resumes.
    if (collaborators_.operationGate)
        collaborators_.operationGate->holdSubmittedSeedRecovery();
}

// Ends a submitted recovery that succeeded. Without one it returns false and writes nothing, so a
// second call is harmless. If the write throws, both the marker in memory and the gate hold
// remain.
bool TessellariumGuidedSetupStore::completeSeedRecoverySetup(bool keepProgress)
{
    if (isFrozen())
        throw BackupEngineError::stageFailed(kCompletionStage, kFrozenSetupMessage);
    if (!isSeedRecoverySubmitted.get())
        return false;
    const bool wasComplete = isComplete.get();
    // A recovery that restored nothing protected sends the person to choose what to protect.
    const bool completed = keepProgress && wasComplete;
    // Keeping progress leaves an unfinished setup at its present step: at recovery it stays at
    // recovery. Without it, the step is protect even for a setup that was finished.
    const StoreStep step =
        keepProgress ? (wasComplete ? StoreStep::complete : currentStep.get()) : StoreStep::protect;
    applyExactly(Surface::completion, reusedSurface(completed, step), completionRemovals());
    isComplete.set(completed);
    currentStep.set(step);
    startChoice.set(StoreChoice::reuseCurrent);
    isSeedRecoverySubmitted.set(false);
    canStartCleanAfterSeedRecoveryFailure.set(false);
    isSeedVerified.set(true);
    verifiedSeedRecordKind.set(std::nullopt);
    isSeedSafetyAcknowledged.set(true);
    releaseGateHold();
    // True only when a finished setup was reopened: complete before and progress not kept. An
    // unfinished setup returns false either way.
    return wasComplete && !keepProgress;
}

// Puts the person back where the words are entered. The choice becomes recoverExisting and the
// marker goes because reload keeps a clean-start offer only under those two conditions; otherwise
// a relaunch would drop it. These are plain writes without a read-back, so a failure here does not
// throw as the handoff does.
void TessellariumGuidedSetupStore::returnToRecoveryAfterFailure(bool cleanStartAvailable)
{
    if (isFrozen())
        return;
    isComplete.set(false);
    currentStep.set(StoreStep::recovery);
    startChoice.set(StoreChoice::recoverExisting);
    clearSubmittedMarker();
    canStartCleanAfterSeedRecoveryFailure.set(cleanStartAvailable);
    write(kCleanStartAvailableKey, plist::Value(cleanStartAvailable));
    write(kCompletedKey, plist::Value(false));
    write(kCurrentStepKey, stepValue(StoreStep::recovery));
    write(kStartChoiceKey, plist::Value(std::string(rawValue(StoreChoice::recoverExisting))));
}

// Withdraws a recovery that was stopped. Having none submitted is no error, but the freeze is, so
// the caller learns that the marker stayed.
void TessellariumGuidedSetupStore::clearStoppedRecoveryMarker()
{
    if (isFrozen())
        throw BackupEngineError::stageFailed(kSetupResetStage, kFrozenRecoveryMessage);
    if (!isSeedRecoverySubmitted.get())
        return;
    // Completion and step are written back as they stand: stopping a recovery does not move setup.
    // Only after the marker is gone from the settings does memory change and the gate open, so
    // other work cannot start while a relaunch could still resume the recovery.
    applyExactly(Surface::stoppedMarker, reusedSurface(isComplete.get(), currentStep.get()),
                 completionRemovals());
    startChoice.set(StoreChoice::reuseCurrent);
    isSeedRecoverySubmitted.set(false);
    canStartCleanAfterSeedRecoveryFailure.set(false);
    isSeedVerified.set(true);
    verifiedSeedRecordKind.set(std::nullopt);
    isSeedSafetyAcknowledged.set(true);
    releaseGateHold();
}

} // namespace tess
