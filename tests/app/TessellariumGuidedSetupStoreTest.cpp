// The guided setup store over settings of the test's own: what a relaunch reads back, the exact changes
// of the hand-offs to and from a background seed recovery, the requirements of completion and the owner
// freeze that keeps everything as it was. Then the step card's buttons and Finish's redirects.
#include "app/setup/TessellariumGuidedSetupStore.h"
#include "app/presentation/TessellariumGuidedSetupPresentation.h"
#include "tests/support/MemorySettings.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <stdexcept>

using namespace tess;
using tess::test::MemorySettings;

namespace {

using SetupStoreStep = TessellariumGuidedSetupStep;
using SetupStoreChoice = TessellariumGuidedSetupStore::StartChoice;
using SetupStoreKind = TessellariumGuidedSetupStore::SeedRecordKind;
using Store = TessellariumGuidedSetupStore;
using test::MemorySettings;

// Writes the two keys directly, past the store, so that a test can play any earlier or later
// family. It has to run before the store is constructed, since construction is what reads and
// migrates them.
void storeStep(MemorySettings& settings, std::int64_t version, std::int64_t step)
{
    settings.setValue(plist::Value(version), Store::kVersionKey);
    settings.setValue(plist::Value(step), Store::kCurrentStepKey);
}

} // namespace

// Each row plays one relaunch: old keys in, a store constructed over them, then the step in memory
// and both keys as rewritten.
TEST(TessellariumGuidedSetupStoreTest, ARelaunchReadsTheStepItsFamilyStoredAndWritesTheCurrentFamily)
{
    // Families before 4 had no step for preparing the computer: their numbers shift by one past start.
    struct Case {
        std::int64_t version;
        std::int64_t stored;
        SetupStoreStep expected;
    };
    // The same stored 1 means protect in family 3 (1 + 1 = 2) and macAccess in family 7, which is
    // read unshifted. A number that names no step, such as 9, falls back to start.
    for (const auto& c : {Case{3, 1, SetupStoreStep::protect}, Case{3, 2, SetupStoreStep::protection},
                          Case{1, 3, SetupStoreStep::recovery}, Case{3, 0, SetupStoreStep::start},
                          Case{0, 4, SetupStoreStep::start}, Case{7, 1, SetupStoreStep::macAccess},
                          Case{7, 4, SetupStoreStep::recovery}, Case{7, 9, SetupStoreStep::start},
                          // A family newer than this program starts over rather than guess.
                          Case{8, 3, SetupStoreStep::start}}) {
        MemorySettings settings;
        storeStep(settings, c.version, c.stored);
        Store store(settings);
        EXPECT_EQ(store.currentStep.get(), c.expected) << c.version << "/" << c.stored;
        // The version has to be rewritten together with the step. If 3/1 became step 2 but stayed
        // in family 3, the next launch would shift it again, to protection.
        EXPECT_EQ(settings.integer(Store::kVersionKey), Store::kVersion);
        EXPECT_EQ(settings.integer(Store::kCurrentStepKey), static_cast<std::int64_t>(c.expected));
    }
}

// A marker left beside a choice that is not a recovery would make the program wait for a recovery
// nobody started. Loading therefore drops it, and the clean start offer with it, but leaves the
// choice alone.
TEST(TessellariumGuidedSetupStoreTest, ARecoveryMarkerWithoutARecoveringChoiceIsClearedOnReload)
{
    MemorySettings settings;
    settings.setValue(plist::Value(std::string("newTessellarium")), Store::kStartChoiceKey);
    settings.setValue(plist::Value(true), Store::kSeedRecoverySubmittedKey);
    settings.setValue(plist::Value(true), Store::kCleanStartAvailableKey);
    Store store(settings);
    EXPECT_FALSE(store.isSeedRecoverySubmitted.get());
    // Looks for the key itself, since a stored false would also read as not submitted.
    EXPECT_FALSE(settings.object(Store::kSeedRecoverySubmittedKey));
    EXPECT_FALSE(store.canStartCleanAfterSeedRecoveryFailure.get());
    EXPECT_FALSE(settings.object(Store::kCleanStartAvailableKey));
    EXPECT_EQ(store.startChoice.get(), SetupStoreChoice::newTessellarium);
}

// Follows one recovery from the choice through the hand-off and a relaunch to its end, with the
// live values and the stored keys checked side by side.
TEST(TessellariumGuidedSetupStoreTest, TheHandoffKeepsALaterStepAndReplacesTheSetupSurfaceExactly)
{
    MemorySettings settings;
    Store store(settings);
    store.chooseStart(SetupStoreChoice::recoverExisting);
    store.markSeedVerified(SetupStoreKind::passwordProtected);
    // A step past the start is set on purpose, so that a hand-off which moved the person back
    // would be noticed.
    store.setCurrentStep(SetupStoreStep::protection);
    store.recordSeedRecoveryHandoff();
    EXPECT_EQ(store.currentStep.get(), SetupStoreStep::protection);
    // The recovered account becomes the current one, so the choice changes from recoverExisting to
    // reuseCurrent. That is also a choice under which the marker survives the reload below.
    EXPECT_EQ(store.startChoice.get(), SetupStoreChoice::reuseCurrent);
    EXPECT_TRUE(store.isSeedRecoverySubmitted.get());
    EXPECT_TRUE(store.isSeedVerified.get());
    // Nothing here called acknowledgeSeedSafety, yet after the hand-off the acknowledgement holds.
    EXPECT_TRUE(store.isSeedSafetyAcknowledged.get());
    // The kind of the words typed is not kept past the hand-off.
    EXPECT_FALSE(store.verifiedSeedRecordKind.get());
    EXPECT_FALSE(settings.object(Store::kVerifiedSeedRecordKindKey));
    EXPECT_TRUE(settings.boolean(Store::kSeedRecoverySubmittedKey));
    // A relaunch reads the same hand-off back.
    Store again(settings);
    EXPECT_TRUE(again.isSeedRecoverySubmitted.get());
    EXPECT_EQ(again.currentStep.get(), SetupStoreStep::protection);
    // Choices made meanwhile do not replace the recovery that goes on.
    again.chooseStart(SetupStoreChoice::newTessellarium);
    EXPECT_EQ(again.startChoice.get(), SetupStoreChoice::reuseCurrent);

    // A recovery that restored nothing protected sends the person to choose what to protect.
    EXPECT_FALSE(again.completeSeedRecoverySetup(false));
    EXPECT_EQ(again.currentStep.get(), SetupStoreStep::protect);
    EXPECT_FALSE(again.isSeedRecoverySubmitted.get());
    EXPECT_FALSE(settings.object(Store::kSeedRecoverySubmittedKey));
    EXPECT_FALSE(again.isComplete.get());
}

// Keeping the current account counts its seed as verified when its words were confirmed before, or
// when nothing says this computer's seed is a new one; the seed an unfinished new setup made, its words
// never verified, stays to be verified, a relaunch between or not, and setup cannot complete with it.
TEST(TessellariumGuidedSetupStoreTest, KeepingTheCurrentSeedCountsAsVerifiedUnlessItIsANewSetupsUnverifiedOne)
{
    // Each row prepares a store with `before`, returns to the start step, relaunches if asked and
    // then chooses to keep the current account.
    struct Case {
        const char* name;
        std::function<void(Store&)> before;
        bool relaunch;
        // The choice expected after asking for reuseCurrent. It stays newTessellarium where the
        // new seed's words are unverified, so asking to keep the account cannot skip the
        // verification.
        SetupStoreChoice choice;
        bool verified;
    };
    const auto newSetup = [](Store& store) { store.startNewSetup(); };
    const auto verifiedNewSetup = [](Store& store) {
        store.startNewSetup();
        store.markSeedVerified(SetupStoreKind::standard);
    };
    for (const auto& c : {
             Case{"a first start", [](Store&) {}, false, SetupStoreChoice::reuseCurrent, true},
             Case{"a new setup, its words unverified", newSetup, false, SetupStoreChoice::newTessellarium,
                  false},
             Case{"the same after a relaunch", newSetup, true, SetupStoreChoice::newTessellarium, false},
             Case{"a new setup, its words verified", verifiedNewSetup, false, SetupStoreChoice::reuseCurrent,
                  true},
             Case{"a recovery chosen, then left",
                  [](Store& store) { store.chooseStart(SetupStoreChoice::recoverExisting); }, false,
                  SetupStoreChoice::reuseCurrent, true},
             Case{"a finished setup reviewed",
                  [](Store& store) {
                      // Finishes a setup and opens it again for review, so the row starts from a
                      // completed store rather than a fresh one.
                      store.completeReusedSetup();
                      store.reuseCurrentSetup();
                  },
                  false, SetupStoreChoice::reuseCurrent, true},
         }) {
        SCOPED_TRACE(c.name);
        MemorySettings settings;
        // Held in an optional so that emplace can destroy the store and construct another over the
        // same settings, which is all a relaunch is here.
        std::optional<Store> store(std::in_place, settings);
        c.before(*store);
        // The rows leave the store at different steps; going back to the start gives them the same
        // place to choose from.
        store->setCurrentStep(SetupStoreStep::start);
        if (c.relaunch)
            store.emplace(settings);
        store->chooseStart(SetupStoreChoice::reuseCurrent);
        EXPECT_EQ(store->currentStep.get(), SetupStoreStep::macAccess);
        EXPECT_EQ(store->startChoice.get(), c.choice);
        EXPECT_EQ(store->isSeedVerified.get(), c.verified);
        EXPECT_EQ(store->isSeedSafetyAcknowledged.get(), c.verified);
        EXPECT_EQ(settings.boolean(Store::kSeedVerifiedKey), c.verified);
        // All four requirements are passed as met, so the seed alone decides whether setup
        // completes.
        EXPECT_EQ(store->markCompleted(true, true, true, true), c.verified);
    }
}

// A finished setup must not be reopened by a late hand-off. The refusal is an exception, not a
// return value, so callers have to expect one.
TEST(TessellariumGuidedSetupStoreTest, ACompletedSetupRefusesANewHandoffAndChangesNothing)
{
    MemorySettings settings;
    Store store(settings);
    store.chooseStart(SetupStoreChoice::reuseCurrent);
    ASSERT_TRUE(store.markCompleted(true, true, true, true));
    // Taken after completion and compared below, to show that the refused call did not write the
    // step before it threw.
    const auto before = settings.object(Store::kCurrentStepKey);
    EXPECT_THROW(store.recordSeedRecoveryHandoff(), std::exception);
    EXPECT_TRUE(store.isComplete.get());
    EXPECT_FALSE(store.isSeedRecoverySubmitted.get());
    EXPECT_EQ(settings.object(Store::kCurrentStepKey), before);
    EXPECT_FALSE(settings.object(Store::kSeedRecoverySubmittedKey));
}

TEST(TessellariumGuidedSetupStoreTest, CompletionNeedsEveryRequirementAndPersistsBeforeItIsPublished)
{
    struct Case {
        const char* what;
        SetupStoreChoice choice;
        bool acknowledge;
        // In the order markCompleted takes them: something is protected, the items can be read,
        // the engine is idle, the computer is ready.
        bool protectedSource, readable, idle, ready;
        bool completes;
    };
    // The failing rows differ from a completing one in a single value, so each failure names its
    // requirement. Readability is the one that depends on the choice: it is required for a new
    // account and not for the current one.
    for (const auto& c : {
             Case{"everything ready, current account", SetupStoreChoice::reuseCurrent, false, true, true,
                  true, true, true},
             Case{"nothing protected", SetupStoreChoice::reuseCurrent, false, false, true, true, true, false},
             Case{"the engine still saves", SetupStoreChoice::reuseCurrent, false, true, true, false, true,
                  false},
             Case{"the computer is not ready", SetupStoreChoice::reuseCurrent, false, true, true, true, false,
                  false},
             // Keeping the current account keeps its items even where one cannot be read now.
             Case{"unreadable, current account", SetupStoreChoice::reuseCurrent, false, true, false, true,
                  true, true},
             Case{"new account, words not acknowledged", SetupStoreChoice::newTessellarium, false, true, true,
                  true, true, false},
             Case{"new account, words acknowledged", SetupStoreChoice::newTessellarium, true, true, true,
                  true, true, true},
             Case{"new account, unreadable", SetupStoreChoice::newTessellarium, true, true, false, true, true,
                  false},
         }) {
        MemorySettings settings;
        Store store(settings);
        store.chooseStart(c.choice);
        if (c.acknowledge) {
            // A new account needs its words both verified and acknowledged; the row that skips
            // this block has every other requirement met and still does not complete.
            store.markSeedVerified(SetupStoreKind::standard);
            ASSERT_TRUE(store.acknowledgeSeedSafety()) << c.what;
        }
        EXPECT_EQ(store.markCompleted(c.protectedSource, c.readable, c.idle, c.ready), c.completes) << c.what;
        EXPECT_EQ(store.isComplete.get(), c.completes) << c.what;
        // The live value, the stored flag and a store constructed anew must agree, also when
        // completion is refused: a flag written too early would show up as a finished setup at the
        // next launch.
        EXPECT_EQ(settings.boolean(Store::kCompletedKey), c.completes) << c.what;
        EXPECT_EQ(Store(settings).isComplete.get(), c.completes) << c.what;
    }
}

// While the freeze is active the store still answers reads but refuses changes, in memory as well
// as in the settings.
TEST(TessellariumGuidedSetupStoreTest, UnderTheOwnerFreezeNothingMovesAndAReloadWritesNothing)
{
    MemorySettings settings;
    // Keys of an older family are the telling case, because loading them would normally rewrite
    // both.
    storeStep(settings, 3, 1);
    bool frozen = true;
    Store::Collaborators collaborators;
    // Captures `frozen` by reference, so the flag has to outlive the store; it is declared first
    // for that reason.
    collaborators.freezeIsActive = [&] { return frozen; };
    Store store(settings, collaborators);
    // Read as the current family, but the preserved keys stay exactly as they were.
    EXPECT_EQ(store.currentStep.get(), SetupStoreStep::protect);
    EXPECT_EQ(settings.integer(Store::kVersionKey), 3);
    EXPECT_EQ(settings.integer(Store::kCurrentStepKey), 1);
    // The calls refuse in different ways: these three return without a word, markCompleted answers
    // false and the hand-off throws.
    store.chooseStart(SetupStoreChoice::newTessellarium);
    store.setCurrentStep(SetupStoreStep::recovery);
    store.goBack();
    EXPECT_FALSE(store.markCompleted(true, true, true, true));
    EXPECT_THROW(store.recordSeedRecoveryHandoff(), std::exception);
    EXPECT_EQ(store.currentStep.get(), SetupStoreStep::protect);
    EXPECT_FALSE(store.startChoice.get());
    EXPECT_FALSE(settings.object(Store::kStartChoiceKey));
    EXPECT_EQ(settings.integer(Store::kCurrentStepKey), 1);
}

namespace {

// Folds title, order and enabled state into one list, so a single comparison also catches a button
// that is missing, extra or wrongly enabled.
std::vector<std::string> stepButtonTitles(const TessellariumGuidedSetupInputs& in)
{
    std::vector<std::string> titles;
    for (const auto& button : guidedSetupStepActions(in))
        titles.push_back(button.title.english + (button.isEnabled ? "" : " (disabled)"));
    return titles;
}

} // namespace

TEST(TessellariumGuidedSetupPresentationTest, EachStepOffersItsButtonsInOrder)
{
    using Titles = std::vector<std::string>;
    // Default inputs stand for the start step on a computer without a seed, which is why there is
    // no current account to offer.
    TessellariumGuidedSetupInputs fresh;
    EXPECT_EQ(stepButtonTitles(fresh), (Titles{"Create new", "Recover"}));
    auto seeded = fresh;
    seeded.activeSeedExists = true;
    EXPECT_EQ(stepButtonTitles(seeded), (Titles{"Use current account", "New account", "Recover"}));
    auto reviewing = seeded;
    // Both flags are set by hand, as the inputs are plain values and neither follows from the
    // other here.
    reviewing.isReusingCurrentAtStart = true;
    reviewing.isAtStartChoice = false;
    EXPECT_EQ(stepButtonTitles(reviewing), (Titles{"Continue"}));

    TessellariumGuidedSetupInputs access;
    access.step = SetupStoreStep::macAccess;
    // One short of the four required checks, so the step still asks for preparation; 4 below turns
    // the button into Continue.
    access.completedAccessCheckCount = 3;
    EXPECT_EQ(stepButtonTitles(access), (Titles{"Prepare Mac"}));
    access.isInstallLabRunning = true;
    EXPECT_EQ(stepButtonTitles(access), (Titles{"Preparing (disabled)"}));
    access.isInstallLabRunning = false;
    access.completedAccessCheckCount = 4;
    EXPECT_EQ(stepButtonTitles(access), (Titles{"Continue"}));

    TessellariumGuidedSetupInputs protect;
    protect.step = SetupStoreStep::protect;
    EXPECT_EQ(stepButtonTitles(protect), (Titles{"Continue (disabled)"}));
    EXPECT_EQ(guidedSetupStepActions(protect)[0].help.english, "Choose an item first.");
    // With a recovery handed off, Continue no longer waits for an item, since the recovery may
    // bring its own, and Back is withdrawn.
    protect.isSeedRecoverySubmitted = true;
    EXPECT_EQ(stepButtonTitles(protect), (Titles{"Continue"}));
    EXPECT_FALSE(guidedSetupShowsBack(protect));

    TessellariumGuidedSetupInputs recovery;
    recovery.step = SetupStoreStep::recovery;
    recovery.startChoice = SetupStoreChoice::newTessellarium;
    recovery.isStartingNew = true;
    EXPECT_EQ(stepButtonTitles(recovery), (Titles{"Show and verify seed"}));
    // Verifying the words brings up Finish but does not enable it; the acknowledgement does that
    // as a second step.
    recovery.isSeedVerified = true;
    EXPECT_EQ(stepButtonTitles(recovery), (Titles{"Finish (disabled)"}));
    recovery.isSeedSafetyAcknowledged = true;
    EXPECT_EQ(stepButtonTitles(recovery), (Titles{"Finish"}));
    // The acknowledgement set above stays true, yet the button asks for the recovery: for this
    // choice it does not stand in for words that were never entered.
    recovery.startChoice = SetupStoreChoice::recoverExisting;
    recovery.isStartingNew = false;
    recovery.isSeedVerified = false;
    EXPECT_EQ(stepButtonTitles(recovery), (Titles{"Recover account"}));
    // Finish is offered at once although isSeedVerified is false, because the handed-off recovery
    // goes on in the background.
    recovery.isSeedRecoverySubmitted = true;
    EXPECT_EQ(stepButtonTitles(recovery), (Titles{"View progress", "Finish"}));

    TessellariumGuidedSetupInputs complete;
    complete.step = SetupStoreStep::complete;
    EXPECT_TRUE(stepButtonTitles(complete).empty());
}

// Each row is a setup that cannot finish, and the redirect must give the step to open, the line
// that carries the message and its wording.
TEST(TessellariumGuidedSetupPresentationTest, FinishSendsThePersonToTheStepThatStillNeedsWork)
{
    using Line = TessellariumGuidedSetupFinishRedirect::Line;
    struct Case {
        const char* what;
        TessellariumGuidedSetupFinishInputs in;
        SetupStoreStep step;
        Line line;
        std::string message;
    };
    // The base has no start choice, which makes it a row of its own: nothing else is lacking, so
    // it gets the general message on the recovery step.
    TessellariumGuidedSetupFinishInputs ready;
    ready.completedAccessCheckCount = 4;
    ready.hasAnyProtectedSource = true;
    auto notReady = ready;
    notReady.completedAccessCheckCount = 3;
    auto nothing = ready;
    nothing.hasAnyProtectedSource = false;
    auto noCloud = ready;
    noCloud.commonDocumentsReady = false;
    auto unreadableNoCloud = noCloud;
    // Two faults at once: the cloud folder's message wins over the one about readable items, as it
    // names what to enable.
    unreadableNoCloud.sourcesReadable = false;
    auto newAccount = ready;
    newAccount.startChoice = SetupStoreChoice::newTessellarium;
    // The table covers one cause per row apart from the double fault, so a change in the order of
    // checks is caught only between those two.
    for (const auto& c : {
             Case{"3 of 4", notReady, SetupStoreStep::macAccess, Line::macAccess,
                  "Finish the required highlighted Mac access items. This page rechecks automatically."},
             Case{"nothing protected", nothing, SetupStoreStep::protect, Line::sourceSelection,
                  "Choose at least one readable protected item."},
             Case{"no cloud folder", noCloud, SetupStoreStep::protect, Line::sourceSelection,
                  "Common Documents needs iCloud Drive. Enable it or choose another item."},
             Case{"unreadable and no cloud folder", unreadableNoCloud, SetupStoreStep::protect,
                  Line::sourceSelection,
                  "Common Documents needs iCloud Drive. Enable it or choose another item."},
             Case{"new account", newAccount, SetupStoreStep::recovery, Line::seedPanel,
                  "Verify the recovery words and confirm they are saved safely away from this Mac."},
             Case{"no choice", ready, SetupStoreStep::recovery, Line::seedPanel,
                  "Review is ready to finish after the required setup items are available."},
         }) {
        const auto redirect = guidedSetupFinishRedirect(c.in);
        EXPECT_EQ(redirect.step, c.step) << c.what;
        EXPECT_EQ(redirect.line, c.line) << c.what;
        EXPECT_EQ(redirect.message.english, c.message) << c.what;
    }
}

// Showing the reset and allowing it are separate answers: a running task leaves the button in
// sight but disabled.
TEST(TessellariumGuidedSetupPresentationTest,
     ResetTessellariumIsOfferedWithASeedAndAllowedOnlyWhileNothingElseWorks)
{
    TessellariumGuidedSetupInputs in;
    // No seed on this computer and no recovery handed off: the header holds only the caption and Hide.
    EXPECT_FALSE(guidedSetupShowsResetTessellarium(in));
    in.activeSeedExists = true;
    EXPECT_TRUE(guidedSetupShowsResetTessellarium(in));
    EXPECT_TRUE(guidedSetupResetAllowed(in));
    // Pointers to members let the loop raise one busy flag at a time on a fresh copy, so each is
    // shown to block the reset by itself.
    for (const auto busy : {&TessellariumGuidedSetupInputs::isInstallLabRunning,
                            &TessellariumGuidedSetupInputs::isRecoveryLabRunning}) {
        auto working = in;
        working.*busy = true;
        EXPECT_TRUE(guidedSetupShowsResetTessellarium(working));
        EXPECT_FALSE(guidedSetupResetAllowed(working));
    }
    auto gateBusy = in;
    // An operation outside the two setup tasks blocks the reset as well, through the gate.
    gateBusy.isOperationGateIdle = false;
    EXPECT_FALSE(guidedSetupResetAllowed(gateBusy));
    // A handed-off recovery can always be stopped by the reset.
    gateBusy.isSeedRecoverySubmitted = true;
    EXPECT_TRUE(guidedSetupResetAllowed(gateBusy));

    // Reset choices: only on the protect step of a setup that keeps the current account.
    TessellariumGuidedSetupInputs protect;
    protect.step = SetupStoreStep::protect;
    protect.startChoice = SetupStoreChoice::reuseCurrent;
    EXPECT_TRUE(guidedSetupShowsResetChoices(protect));
    protect.startChoice = SetupStoreChoice::newTessellarium;
    EXPECT_FALSE(guidedSetupShowsResetChoices(protect));
    auto protection = protect;
    protection.step = SetupStoreStep::protection;
    // The copy came with newTessellarium, which would already hide the button. Setting
    // reuseCurrent again leaves the step as the only reason for the answer.
    protection.startChoice = SetupStoreChoice::reuseCurrent;
    EXPECT_FALSE(guidedSetupShowsResetChoices(protection));
}
