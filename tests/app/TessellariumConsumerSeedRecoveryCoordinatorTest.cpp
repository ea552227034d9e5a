// The background seed recovery over scripted neighbours on a manual virtual clock: one attempt at a
// time, the waits it retries after 300 s, the failures that need the person, its completion, and the
// stop and the reset that keeps the seed. The program's wiring of the neighbours is the composition's
// (makeProgramSeedRecoveryEnvironment); the recovery itself is the Recovery Lab's, tested on its own.

#include "app/setup/TessellariumConsumerSeedRecoveryCoordinator.h"
#include "app/setup/TessellariumSeedRecoveryFailureKinds.h"

#include "core/BackupEngineError.h"
#include "core/runtime/Cancellation.h"
#include "core/runtime/Sleep.h"
#include "platform/HttpMessage.h"
#include "platform/TimeSource.h"
#include "renterd/RenterdServiceError.h"
#include "tests/support/Failures.h"
#include "tests/support/RunSync.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace tess {
namespace {

using namespace std::chrono_literals;
using Notice = TessellariumSeedRecoveryNoticeKind;

constexpr const char* kSeed = "legal winner thank year wave sausage worth useful legal winner thank yellow";

struct SeedRecoveryCoordinator : ::testing::Test {
    VirtualClock::Install clock{VirtualClock::Mode::manual};
    bool frozen = false;
    int accessCount = 4;
    bool needsRecovery = true;
    std::optional<std::string> keptSeed = std::string(kSeed);
    bool submitted = false;
    bool protectsSomething = false;
    bool reopens = false;
    bool installCheckRunning = false;
    bool barrier = false;
    TessellariumOperationKind gateKind = TessellariumOperationKind::idle;
    bool gateHoldsSubmitted = false;
    // What the next recovery does: nothing (success), throw this, or wait until released.
    std::exception_ptr recoveryFailure;
    bool recoveryWaits = false;
    bool failsBeforeTheSeedIsInstalled = false;
    std::vector<std::string> calls;
    std::vector<std::string> log;
    std::vector<Notice> waiting;
    std::vector<Notice> failures;
    int completions = 0;
    std::optional<std::string> status;
    std::optional<std::string> lastError;
    std::unique_ptr<TessellariumConsumerSeedRecoveryCoordinator> coordinator;

    // The owner's chosen generation as the settings keep it across a relaunch.
    std::optional<std::int64_t> chosenGeneration;
    // Whether the storage daemon runs and answers.
    bool daemonReady = false;

    void SetUp() override { coordinator = std::make_unique<TessellariumConsumerSeedRecoveryCoordinator>(environment()); }

    TessellariumConsumerSeedRecoveryEnvironment environment()
    {
        TessellariumConsumerSeedRecoveryEnvironment e;
        e.readChosenGeneration = [this] { return chosenGeneration; };
        e.recordChosenGeneration = [this](std::optional<std::int64_t> generation) { chosenGeneration = generation; };
        e.freezeIsActive = [this] { return frozen; };
        e.completedAccessCheckCount = [this] { return accessCount; };
        e.accountNeedsRecovery = [this] { return needsRecovery; };
        e.readKeptSeed = [this] { return keptSeed; };
        e.recordSeedRecoveryHandoff = [this] {
            calls.push_back("handoff");
            submitted = true;
        };
        e.completeSeedRecoverySetup = [this](bool keepProgress) {
            calls.push_back(std::string("complete ") + (keepProgress ? "keeping progress" : "from protect"));
            submitted = false;
            return reopens;
        };
        e.returnToRecoveryAfterFailure = [this](bool cleanStart) {
            calls.push_back(std::string("back to recovery") + (cleanStart ? " with clean start" : ""));
        };
        e.clearStoppedRecoveryMarker = [this] {
            calls.push_back("clear marker");
            submitted = false;
            gateKind = TessellariumOperationKind::idle;
            gateHoldsSubmitted = false;
        };
        e.isSeedRecoverySubmitted = [this] { return submitted; };
        e.ziz3OreveIsReady = [this] { return daemonReady; };
        e.canStartCleanAfterSeedRecoveryFailure = [] { return true; };
        e.recoverFromSeed = [this](std::string phrase, bool archive, bool resume, std::function<void()> handoff,
                                   std::stop_token token) -> QCoro::Task<void> {
            calls.push_back("recover " + phrase.substr(0, phrase.find(' ')) + (archive ? " archiving" : "") +
                            (resume ? " resuming" : ""));
            if (recoveryFailure && failsBeforeTheSeedIsInstalled)
                std::rethrow_exception(recoveryFailure);
            // Only a recovery that installs the seed hands the setup off; a resumed one finds it installed.
            if (handoff && archive)
                handoff();
            while (recoveryWaits)
                co_await sleepFor(1s, token);
            if (recoveryFailure)
                std::rethrow_exception(recoveryFailure);
        };
        e.recoverGenerationWithInstalledSeed = [this](std::string phrase, std::int64_t generation,
                                                      std::stop_token) -> QCoro::Task<void> {
            calls.push_back("recover " + phrase.substr(0, phrase.find(' ')) + " generation " +
                            std::to_string(generation));
            if (recoveryFailure)
                std::rethrow_exception(recoveryFailure);
            co_return;
        };
        e.setRecoveryStatus = [this](const std::string& text) { status = text; };
        e.setRecoveryLastError = [this](std::optional<std::string> text) { lastError = std::move(text); };
        e.hasProtectedSource = [this] { return protectsSomething; };
        e.presentActionsSection = [this] { calls.push_back("present actions"); };
        e.operationGateIsIdle = [this] { return gateKind == TessellariumOperationKind::idle; };
        e.operationGateHoldsSubmittedRecovery = [this] {
            return gateHoldsSubmitted && gateKind == TessellariumOperationKind::seedRecovery;
        };
        e.ownerTransitionBarrierIsActive = [this] { return barrier; };
        e.beginLocalResetBarrier = [this] {
            calls.push_back("barrier on");
            barrier = true;
        };
        e.installLabCheckIsRunning = [this] { return installCheckRunning; };
        e.endLocalResetBarrierAndInspect = [this] {
            calls.push_back("barrier off, inspect");
            barrier = false;
        };
        e.resetLocalStateKeepingSeed = [this](std::stop_token) -> QCoro::Task<void> {
            calls.push_back("reset keeping seed");
            co_return;
        };
        e.log = [this](const std::string& kind, const std::string& message) { log.push_back(kind + ": " + message); };
        return e;
    }

    void TearDown() override
    {
        coordinator.reset();
        test::drainEventLoop();
    }

    void startWithWords()
    {
        coordinator->startRecovery(
            kSeed, [this] { calls.push_back("background"); }, [this] { ++completions; },
            [this](Notice n) { waiting.push_back(n); }, [this](Notice n) { failures.push_back(n); });
        test::drainEventLoop();
    }
    std::size_t recoveries() const
    {
        return static_cast<std::size_t>(
            std::count_if(calls.begin(), calls.end(), [](const std::string& c) { return c.starts_with("recover "); }));
    }
    void advance(std::chrono::nanoseconds by)
    {
        (*clock).advance(by);
        test::drainEventLoop();
    }
};

TEST_F(SeedRecoveryCoordinator, EnteredWordsRecoverInTheBackgroundAndOnlyOneAttemptRunsAtATime)
{
    recoveryWaits = true;
    startWithWords();
    EXPECT_TRUE(coordinator->isRunning());
    // A second start, or any start under the owner freeze, only says that the recovery goes on.
    startWithWords();
    frozen = true;
    startWithWords();
    frozen = false;
    EXPECT_EQ(waiting, (std::vector<Notice>{Notice::alreadyContinuing, Notice::alreadyContinuing}));
    EXPECT_EQ(recoveries(), 1u);

    recoveryWaits = false;
    advance(1s);
    EXPECT_FALSE(coordinator->isRunning());
    EXPECT_EQ(completions, 1);
    EXPECT_TRUE(failures.empty());
    EXPECT_EQ(calls, (std::vector<std::string>{"recover legal archiving", "handoff", "background",
                                               "complete from protect"}));
}

// A setup that was complete but protects nothing is reopened at its protection step: the window shows
// the actions before the completion is told.
TEST_F(SeedRecoveryCoordinator, ARecoveryThatReopensTheSetupShowsTheActionsBeforeItCompletes)
{
    reopens = true;
    std::vector<std::string> order;
    coordinator->startRecovery(kSeed, nullptr, [&] { order = calls; }, nullptr, nullptr);
    test::drainEventLoop();
    ASSERT_FALSE(order.empty());
    EXPECT_EQ(order.back(), "present actions");
    protectsSomething = true;
    reopens = false;
    calls.clear();
    startWithWords();
    EXPECT_EQ(calls.back(), "complete keeping progress");
}

TEST_F(SeedRecoveryCoordinator, AResumeWaitsForComputerAccessAndAPendingRecoveryAndStartsOneAttempt)
{
    recoveryWaits = true;
    submitted = true;
    accessCount = 3;
    coordinator->resumePendingRecoveryIfReady(0);
    EXPECT_FALSE(coordinator->isRunning());
    accessCount = 4;
    submitted = false;
    coordinator->resumePendingRecoveryIfReady(0);
    EXPECT_FALSE(coordinator->isRunning());
    submitted = true;
    coordinator->resumePendingRecoveryIfReady(0);
    coordinator->resumePendingRecoveryIfReady(0);
    test::drainEventLoop();
    EXPECT_TRUE(coordinator->isRunning());
    EXPECT_EQ(recoveries(), 1u);
    EXPECT_EQ(calls.front(), "recover legal resuming");
}

// A passing condition with a recovery pending: the person is told it waits, the status says so, and
// the recovery tries again by itself 300 s later, not sooner. A stop during that wait ends it silently.
TEST_F(SeedRecoveryCoordinator, APassingConditionIsWaitedOutAndRetriedAfterFiveMinutes)
{
    submitted = true;
    recoveryFailure =
        std::make_exception_ptr(BackupEngineError::stageFailed("Tessellarium busy", "Another operation runs."));
    startWithWords();
    EXPECT_EQ(waiting, std::vector<Notice>{Notice::waitingForZiz3Oreve});
    EXPECT_TRUE(failures.empty());
    EXPECT_EQ(status, "Recovery is waiting for Ziz3 Oreve and will continue automatically.");
    EXPECT_EQ(lastError, std::nullopt);
    EXPECT_EQ(log, std::vector<std::string>{
                       "action: Recovery is waiting for Ziz3 Oreve and will continue automatically."});
    EXPECT_TRUE(coordinator->isRunning());
    advance(299s);
    EXPECT_EQ(recoveries(), 1u);
    advance(1s);
    EXPECT_EQ(recoveries(), 2u);
    EXPECT_EQ(calls.back().rfind("recover legal resuming", 0), 0u) << calls.back();

    // The next retry is stopped while it sleeps: no callback, no log line, the marker cleared.
    log.clear();
    EXPECT_TRUE(coordinator->isRunning());
    test::runSync(coordinator->stopSubmittedRecovery());
    EXPECT_FALSE(coordinator->isRunning());
    EXPECT_TRUE(log.empty());
    EXPECT_EQ(calls.back(), "clear marker");
    advance(600s);
    EXPECT_EQ(recoveries(), 2u);
}

// A recovery that waits for the storage daemon goes on as soon as the daemon comes up, not only after
// the five minutes: a Retry that met a daemon still restarting does not stay at 0 % once it answers. A
// daemon that answered all along ended nothing the recovery waited for: that wait keeps its five minutes.
TEST_F(SeedRecoveryCoordinator, ARecoveryWaitingForTheDaemonGoesOnOnceTheDaemonAnswers)
{
    const auto completedSetups = [this] {
        return std::count_if(calls.begin(), calls.end(),
                             [](const std::string& c) { return c.starts_with("complete"); });
    };
    for (const bool readyAllAlong : {false, true}) {
        SCOPED_TRACE(readyAllAlong ? "ready all along" : "comes up during the wait");
        SetUp();
        calls.clear();
        waiting.clear();
        submitted = true;
        daemonReady = readyAllAlong;
        recoveryFailure = std::make_exception_ptr(
            BackupEngineError::withText(BackupEngineError::Kind::renterdNotReady, "Not yet."));
        startWithWords();
        EXPECT_EQ(waiting, std::vector<Notice>{Notice::waitingForZiz3Oreve});
        advance(20s);
        EXPECT_EQ(recoveries(), 1u);
        recoveryFailure = nullptr;
        daemonReady = true;
        advance(1s);
        EXPECT_EQ(recoveries(), readyAllAlong ? 1u : 2u);
        EXPECT_EQ(completedSetups(), readyAllAlong ? 0 : 1);
        advance(279s);
        EXPECT_EQ(recoveries(), 2u);
        EXPECT_EQ(completedSetups(), 1);
        EXPECT_FALSE(coordinator->isRunning());
    }
}

// The ends of the anchor wait that a daemon brings about are waited out, and the recovery tries again by
// itself: a wallet scan unfinished at the wait's bound (the daemon still preparing), and a daemon that
// cannot take its address (another program may let it go).
TEST_F(SeedRecoveryCoordinator, TheAnchorWaitsEndsThatTheDaemonBringsAboutAreWaitedOut)
{
    const std::vector<std::pair<BackupEngineError::Kind, const char*>> ends = {
        {BackupEngineError::Kind::ziz3OrevePreparationPending,
         "The wallet scan did not become authoritative before the bounded recovery check ended."},
        {BackupEngineError::Kind::renterdNotReady,
         "Ziz3 Oreve could not listen on 127.0.0.1:9980: the address is in use by another program. Quit that "
         "program, or choose a free address with TESS_DAEMON_HTTP."},
    };
    for (const auto& [kind, text] : ends) {
        SCOPED_TRACE(text);
        waiting.clear();
        submitted = true;
        recoveryFailure = std::make_exception_ptr(BackupEngineError::withText(kind, text));
        const auto before = recoveries();
        startWithWords();
        EXPECT_EQ(waiting, std::vector<Notice>{Notice::waitingForZiz3Oreve});
        EXPECT_TRUE(failures.empty());
        EXPECT_EQ(lastError, std::nullopt);
        advance(300s);
        EXPECT_EQ(recoveries(), before + 2);
        test::runSync(coordinator->stopSubmittedRecovery());
        EXPECT_FALSE(coordinator->isRunning());
    }
}

// Which failures a background recovery waits out, and what it says of them and of the others.
TEST(SeedRecoveryFailureKinds, PassingConditionsAreWaitedOutAndTheOthersNamedByTheirKind)
{
    using E = BackupEngineError;
    using R = RenterdServiceError;
    struct Case {
        const char* name;
        std::exception_ptr error;
        bool transient;
        Notice notice; // while waiting for a transient one, else what the person is told
    };
    const auto engine = [](E::Kind kind) { return std::make_exception_ptr(E::plain(kind)); };
    const auto engineSaying = [](E::Kind kind) {
        return std::make_exception_ptr(E::withText(kind, "Not yet."));
    };
    const auto daemon = [](R::Kind kind) { return std::make_exception_ptr(R::plain(kind)); };
    const auto status = [](std::int64_t code) {
        return std::make_exception_ptr(R::httpStatus(code, std::nullopt));
    };
    const auto account = [](const char* text) {
        return std::make_exception_ptr(R::withText(R::Kind::accountManagementFailed, text));
    };
    const auto url = [](http::URLErrorCode code) { return std::make_exception_ptr(http::URLError(code)); };
    const std::vector<Case> cases = {
        {"checkpoint confirming", engine(E::Kind::recoveryCheckpointConfirmationPending), true,
         Notice::waitingForCheckpoint},
        {"daemon preparing", engineSaying(E::Kind::ziz3OrevePreparationPending), true,
         Notice::waitingForZiz3Oreve},
        {"daemon not ready", engineSaying(E::Kind::renterdNotReady), true, Notice::waitingForZiz3Oreve},
        {"backup running", engine(E::Kind::backupAlreadyRunning), true, Notice::waitingForZiz3Oreve},
        {"restore running", engine(E::Kind::restoreAlreadyRunning), true, Notice::waitingForZiz3Oreve},
        {"upload attempt timed out", std::make_exception_ptr(E::uploadAttemptTimedOut("bundle", 30)), true,
         Notice::waitingForZiz3Oreve},
        {"internet usage in capitals",
         std::make_exception_ptr(E::stageFailed("INTERNET USAGE", "Held back.")), true,
         Notice::waitingForZiz3Oreve},
        {"busy, exact", std::make_exception_ptr(E::stageFailed("Tessellarium busy", "Another runs.")), true,
         Notice::waitingForZiz3Oreve},
        {"busy in lower case", std::make_exception_ptr(E::stageFailed("tessellarium busy", "Another runs.")),
         false, Notice::restoreFailed},
        {"HTTP 429", status(429), true, Notice::waitingForZiz3Oreve},
        {"HTTP 503", status(503), true, Notice::waitingForZiz3Oreve},
        {"HTTP 404", status(404), false, Notice::restoreFailed},
        {"HTTP 499", status(499), false, Notice::restoreFailed},
        {"account service offline", account("The Internet connection appears to be offline."), true,
         Notice::waitingForZiz3Oreve},
        {"account service refused", account("The account was not found."), false, Notice::restoreFailed},
        {"invalid daemon answer", daemon(R::Kind::invalidResponse), true, Notice::waitingForZiz3Oreve},
        {"daemon not running", daemon(R::Kind::runningProcessNotFound), true, Notice::waitingForZiz3Oreve},
        {"program ending", daemon(R::Kind::applicationTerminationInProgress), true,
         Notice::waitingForZiz3Oreve},
        {"upload accounts not ready", daemon(R::Kind::foregroundUploadAccountsNotReady), true,
         Notice::waitingForZiz3Oreve},
        {"missing binary", daemon(R::Kind::missingBundledBinary), false, Notice::restoreFailed},
        {"connection lost", url(http::URLErrorCode::networkConnectionLost), true,
         Notice::waitingForZiz3Oreve},
        {"bad server response", url(http::URLErrorCode::badServerResponse), false, Notice::restoreFailed},
        {"no checkpoint", engine(E::Kind::noConfirmedRecoveryCheckpoint), false, Notice::noCheckpoint},
        {"manifest not found", engineSaying(E::Kind::manifestNotFound), false, Notice::restoreFailed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(isTransientSeedRecoveryFailure(c.error), c.transient);
        EXPECT_EQ(c.transient ? seedRecoveryCheckpointFailureKind(c.error)
                              : finalSeedRecoveryFailureKind(c.error),
                  c.notice);
    }
}

// A backup that holds the gate when the recovery comes is waited out: the person is not told that the
// recovery data could not be restored, nor sent back to the recovery step.
TEST_F(SeedRecoveryCoordinator, ARunHoldingTheGateIsWaitedOutNotReportedAsAFailedRestore)
{
    submitted = true;
    recoveryFailure =
        std::make_exception_ptr(BackupEngineError::plain(BackupEngineError::Kind::backupAlreadyRunning));
    startWithWords();
    EXPECT_EQ(waiting, std::vector<Notice>{Notice::waitingForZiz3Oreve});
    EXPECT_TRUE(failures.empty());
    EXPECT_EQ(lastError, std::nullopt);
    EXPECT_TRUE(std::none_of(calls.begin(), calls.end(),
                             [](const std::string& c) { return c.starts_with("back to recovery"); }));
    // Once the run is over the recovery goes on by itself and finishes.
    recoveryFailure = nullptr;
    advance(300s);
    EXPECT_EQ(recoveries(), 2u);
    EXPECT_TRUE(failures.empty());
    EXPECT_EQ(lastError, std::nullopt);
    EXPECT_FALSE(coordinator->isRunning());
}

// Failures that need the person: the kind decides the sentence; with a recovery pending the setup goes
// back to the recovery step, offering the clean start exactly when the kept seed's account needs it.
TEST_F(SeedRecoveryCoordinator, AFailureThatNeedsThePersonSaysWhichAndMovesThePendingSetupBack)
{
    struct Case {
        const char* name;
        bool submitted;
        bool needsRecovery;
        std::optional<std::string> keptSeed;
        std::exception_ptr failure;
        Notice notice;
        std::vector<std::string> setupCalls;
    };
    const auto noCheckpoint =
        std::make_exception_ptr(BackupEngineError::plain(BackupEngineError::Kind::noConfirmedRecoveryCheckpoint));
    const auto damaged = std::make_exception_ptr(std::runtime_error("The bundle did not authenticate."));
    const std::vector<Case> cases = {
        {"no backup, nothing pending", false, true, kSeed, noCheckpoint, Notice::noCheckpoint, {}},
        {"damaged, nothing pending", false, true, kSeed, damaged, Notice::restoreFailed, {}},
        {"no backup, pending", true, true, kSeed, noCheckpoint, Notice::noCheckpoint,
         {"back to recovery with clean start"}},
        {"damaged, pending, account fine", true, false, kSeed, damaged, Notice::restoreFailed, {"back to recovery"}},
        {"kept seed gone, pending", true, true, std::nullopt, nullptr, Notice::restoreFailed, {"back to recovery"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        calls.clear();
        failures.clear();
        log.clear();
        submitted = c.submitted;
        needsRecovery = c.needsRecovery;
        keptSeed = c.keptSeed;
        recoveryFailure = c.failure;
        failsBeforeTheSeedIsInstalled = !c.submitted;
        if (c.submitted)
            coordinator->resumePendingRecoveryIfReady(0);
        else
            coordinator->startRecovery(kSeed, nullptr, nullptr, nullptr, [this](Notice n) { failures.push_back(n); });
        test::drainEventLoop();
        EXPECT_FALSE(coordinator->isRunning());
        if (!c.submitted)
            EXPECT_EQ(failures, std::vector<Notice>{c.notice});
        std::vector<std::string> setup;
        for (const auto& call : calls)
            if (call.starts_with("back to recovery"))
                setup.push_back(call);
        EXPECT_EQ(setup, c.setupCalls);
        const std::string text = c.notice == Notice::noCheckpoint
                                     ? "No recovery checkpoint was found. Retry, or start clean with this seed and "
                                       "keep its account and funds."
                                     : "Recovery data could not be restored safely. Retry, restore a saved setup, or "
                                       "start clean with this seed.";
        EXPECT_EQ(status, text);
        EXPECT_EQ(lastError, text);
        ASSERT_EQ(log.size(), 1u);
        EXPECT_EQ(log[0].rfind("error: Background seed recovery needs attention: ", 0), 0u) << log[0];
        if (!c.keptSeed)
            EXPECT_EQ(log[0], "error: Background seed recovery needs attention: Recover seed failed. The submitted "
                              "recovery seed is no longer available in Keychain.");
    }
}

// A recovery stopped because the newest checkpoint did not validate keeps its own sentence (the older
// generation it names is the owner's choice); trying again runs the same recovery with the kept seed,
// and the chosen generation stays chosen through a passing wait.
TEST_F(SeedRecoveryCoordinator, ANewerCheckpointNotValidatedYetLeavesTheOwnerTryAgainOrTheOlderGeneration)
{
    const std::string sentence =
        "The newest recovery checkpoint, generation 5, could not be validated yet. Generation 4 can be recovered "
        "now, but it lacks the snapshots backed up after it. Wait a few minutes and try again, or choose to "
        "recover generation 4.";
    recoveryFailure = std::make_exception_ptr(
        BackupEngineError::newerRecoveryCheckpointUnavailable("Seed recovery", sentence, 4, 5));
    startWithWords();
    EXPECT_EQ(failures, std::vector<Notice>{Notice::restoreFailed});
    EXPECT_EQ(lastError, "Seed recovery failed. " + sentence);
    EXPECT_EQ(status, "Seed recovery failed. " + sentence);
    EXPECT_NE(std::find(calls.begin(), calls.end(), "back to recovery with clean start"), calls.end());
    submitted = false;

    calls.clear();
    ASSERT_TRUE(coordinator->retryWithKeptSeed(nullptr, nullptr, nullptr));
    test::drainEventLoop();
    EXPECT_EQ(calls,
              (std::vector<std::string>{"handoff", "recover legal resuming", "back to recovery with clean start"}));
    submitted = false;

    // Chosen, the older generation meets a passing condition first: it is waited out and the same
    // generation tried again.
    calls.clear();
    recoveryFailure =
        std::make_exception_ptr(BackupEngineError::stageFailed("Tessellarium busy", "Another operation runs."));
    ASSERT_TRUE(coordinator->recoverOlderGeneration(4, [this] { ++completions; }, nullptr, nullptr));
    test::drainEventLoop();
    EXPECT_EQ(calls, (std::vector<std::string>{"handoff", "recover legal generation 4"}));
    recoveryFailure = nullptr;
    advance(300s);
    EXPECT_EQ(calls.back(), "complete from protect");
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "recover legal generation 4"), 2);
    EXPECT_EQ(completions, 1);

    // Nothing starts without a kept seed, while another attempt runs, or for no generation.
    keptSeed.reset();
    EXPECT_FALSE(coordinator->retryWithKeptSeed(nullptr, nullptr, nullptr));
    keptSeed = std::string(kSeed);
    EXPECT_FALSE(coordinator->recoverOlderGeneration(0, nullptr, nullptr, nullptr));
}

// The older generation the owner chose is kept across a relaunch: the resume at launch recovers that
// generation, not the newest, until the recovery ends; trying the newest again gives the choice up.
TEST_F(SeedRecoveryCoordinator, AChosenOlderGenerationIsStillChosenAfterARelaunch)
{
    recoveryFailure =
        std::make_exception_ptr(BackupEngineError::stageFailed("Tessellarium busy", "Another operation runs."));
    ASSERT_TRUE(coordinator->recoverOlderGeneration(4, nullptr, nullptr, nullptr));
    test::drainEventLoop();
    EXPECT_EQ(chosenGeneration, 4);

    // The program ends while the attempt waits out the passing condition; the next launch resumes.
    coordinator.reset();
    test::drainEventLoop();
    recoveryFailure = nullptr;
    coordinator = std::make_unique<TessellariumConsumerSeedRecoveryCoordinator>(environment());
    calls.clear();
    coordinator->resumePendingRecoveryIfReady(0);
    test::drainEventLoop();
    EXPECT_EQ(calls, (std::vector<std::string>{"recover legal generation 4", "complete from protect"}));
    EXPECT_EQ(chosenGeneration, std::nullopt) << "a finished recovery spends the choice";

    // Chosen, then given up for the newest: a later resume takes the newest.
    recoveryFailure =
        std::make_exception_ptr(BackupEngineError::stageFailed("Tessellarium busy", "Another operation runs."));
    ASSERT_TRUE(coordinator->recoverOlderGeneration(3, nullptr, nullptr, nullptr));
    test::drainEventLoop();
    EXPECT_EQ(chosenGeneration, 3);
    coordinator.reset();
    test::drainEventLoop();
    coordinator = std::make_unique<TessellariumConsumerSeedRecoveryCoordinator>(environment());
    calls.clear();
    ASSERT_TRUE(coordinator->retryWithKeptSeed(nullptr, nullptr, nullptr));
    test::drainEventLoop();
    EXPECT_EQ(chosenGeneration, std::nullopt);
    recoveryFailure = nullptr;
    advance(300s);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "recover legal resuming"), 2);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "recover legal generation 3"), 0);
}

TEST_F(SeedRecoveryCoordinator, TheKeptSeedsHandoffRefusesQuietlyUnlessEverythingIsReady)
{
    struct Case {
        const char* name;
        std::function<void(SeedRecoveryCoordinator&)> change;
    };
    const std::vector<Case> refusals = {
        {"frozen", [](auto& f) { f.frozen = true; }},
        {"computer access not ready", [](auto& f) { f.accessCount = 3; }},
        {"account needs no recovery", [](auto& f) { f.needsRecovery = false; }},
        {"no kept seed", [](auto& f) { f.keptSeed.reset(); }},
        {"empty kept seed", [](auto& f) { f.keptSeed = std::string(); }},
    };
    for (const auto& c : refusals) {
        SCOPED_TRACE(c.name);
        frozen = false;
        accessCount = 4;
        needsRecovery = true;
        keptSeed = kSeed;
        c.change(*this);
        calls.clear();
        EXPECT_FALSE(coordinator->startCurrentSeedSetupHandoff(nullptr, nullptr, nullptr));
        EXPECT_FALSE(coordinator->retryCurrentSeedHandoff());
        EXPECT_TRUE(calls.empty());
    }
    frozen = false;
    accessCount = 4;
    needsRecovery = true;
    keptSeed = kSeed;
    calls.clear();
    EXPECT_TRUE(coordinator->startCurrentSeedSetupHandoff([this] { ++completions; }, nullptr, nullptr));
    test::drainEventLoop();
    EXPECT_EQ(calls, (std::vector<std::string>{"handoff", "recover legal resuming", "complete from protect"}));
    EXPECT_EQ(completions, 1);
}

TEST_F(SeedRecoveryCoordinator, AStopWhileAnUnrelatedOperationHoldsTheGateKeepsTheMarker)
{
    submitted = true;
    gateKind = TessellariumOperationKind::backup;
    EXPECT_EQ(test::failureTextOf<BackupEngineError>([&] { test::runSync(coordinator->stopSubmittedRecovery()); }),
              "Reset Tessellarium failed. Recovery is still stopping. Try Reset again in a moment.");
    EXPECT_TRUE(submitted);
    // The gate held for the submitted recovery itself is released by clearing the marker.
    gateKind = TessellariumOperationKind::seedRecovery;
    gateHoldsSubmitted = true;
    test::runSync(coordinator->stopSubmittedRecovery());
    EXPECT_FALSE(submitted);
    frozen = true;
    submitted = true;
    EXPECT_EQ(test::failureTextOf<BackupEngineError>([&] { test::runSync(coordinator->stopSubmittedRecovery()); }),
              "Reset Tessellarium failed. The Fresh Installation owner freeze preserved the submitted recovery.");
}

// The reset waits at most 30 s for a running check of the computer's access, and whichever way it ends
// it lifts its barrier and looks at the installation again.
TEST_F(SeedRecoveryCoordinator, TheResetThatKeepsTheSeedGivesARunningCheckThirtySecondsAndAlwaysLiftsItsBarrier)
{
    installCheckRunning = true;
    auto reset = coordinator->resetKeepingSeed();
    advance(29s);
    EXPECT_TRUE(barrier);
    advance(2s);
    EXPECT_EQ(test::failureTextOf<BackupEngineError>([&] { test::runSync(std::move(reset)); }),
              "Reset Tessellarium failed. Mac access did not finish its current bounded check.");
    EXPECT_FALSE(barrier);
    EXPECT_EQ(calls, (std::vector<std::string>{"barrier on", "barrier off, inspect"}));

    installCheckRunning = false;
    calls.clear();
    test::runSync(coordinator->resetKeepingSeed());
    EXPECT_EQ(calls, (std::vector<std::string>{"barrier on", "reset keeping seed", "barrier off, inspect"}));
    barrier = true;
    EXPECT_EQ(test::failureTextOf<BackupEngineError>([&] { test::runSync(coordinator->resetKeepingSeed()); }),
              "Reset Tessellarium failed. Another protected owner transition is already running.");
}

// A reset given up while it waits for the computer's check ends then, not at the check's deadline: it
// resets nothing, and still lifts its barrier and looks at the installation again.
TEST_F(SeedRecoveryCoordinator, TheResetThatKeepsTheSeedEndsWhenItIsCancelledWhileItWaitsForTheCheck)
{
    installCheckRunning = true;
    std::stop_source stop;
    auto reset = coordinator->resetKeepingSeed(stop.get_token());
    advance(1s);
    EXPECT_TRUE(barrier);
    stop.request_stop();
    test::drainEventLoop();
    EXPECT_FALSE(barrier) << "the cancelled reset waited on";
    EXPECT_TRUE(reset.isReady());
    EXPECT_THROW(test::runSync(std::move(reset)), CancellationError);
    EXPECT_EQ(calls, (std::vector<std::string>{"barrier on", "barrier off, inspect"}));
}

} // namespace
} // namespace tess
