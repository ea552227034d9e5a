// Recovery from entered seed words: refusals before anything visible changes, the order of the steps,
// and that every way out releases the gate, clears the running flag and ends the transfer exactly once.
// The neighbours are scripted; the program's own road over the daemon is shown by the engine's
// end-to-end seed-recovery test.

#include "core/BackupEngineError.h"
#include "core/TessellariumOperationGate.h"
#include "core/runtime/Cancellation.h"
#include "platform/TimeSource.h"
#include "recovery-lab/TessellariumRecoveryLabController.h"
#include "recovery-lab/TessellariumRecoveryLabSeedRecoveryServices.h"
#include "tests/recovery-lab/RecoveryLabTestSupport.h"
#include "tests/support/Failures.h"
#include "tests/support/MemorySettings.h"
#include "tests/support/RunSync.h"
#include "tests/support/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace tess {
namespace {

namespace fs = std::filesystem;

// The defaults describe the plain request: whatever generation is newest, the current state
// archived first, and the words typed in rather than already installed.
TessellariumSeedRecoveryRequest requestFor(std::string phrase, std::optional<std::int64_t> expectedGeneration = std::nullopt,
                                           bool archivesCurrentStateFirst = true, bool usesInstalledSeed = false)
{
    TessellariumSeedRecoveryRequest request;
    request.seedPhrase = std::move(phrase);
    request.expectedGeneration = expectedGeneration;
    request.archivesCurrentStateFirst = archivesCurrentStateFirst;
    request.usesInstalledSeed = usesInstalledSeed;
    return request;
}

// Twelve words in normalised form, lower case with single spaces, which is the form an entered
// phrase is brought to.
constexpr const char* kSeed = "abandon ability able about above absent absorb abstract absurd abuse access accident";

// The scripted services write into these members through the fixture pointer, so the members must
// outlive the controller. TearDown therefore takes the controller down while they still exist.
struct RecoveryFromEnteredSeed : ::testing::Test {
    test::TemporaryDirectory home;
    test::MemorySettings settings;
    // Each scripted service adds its name when it is called, so comparing the list checks which
    // steps ran, how often and in what order.
    std::vector<std::string> steps;
    std::vector<std::string> logLines;
    // Status texts in the order the live state showed them, without immediate repeats.
    std::vector<std::string> statuses;
    // Stands in for the stored flag that a local reset leaves behind. The controller reads and
    // clears it only through the two services in scripted().
    bool needsRecovery = false;
    // When set, the scripted commit throws this text after it has recorded its step.
    std::optional<std::string> commitRefusal;
    // What the installed seed lookup answers; without a value there is no installed seed.
    std::optional<std::string> installed = std::string(kSeed);
    // Runs inside the anchor step, which lets a test act in the middle of a recovery, for example
    // by requesting a stop.
    std::function<void()> duringAnchorWait;
    std::unique_ptr<TessellariumRecoveryLabController> lab;
    std::optional<Subscription> subscription;

    void SetUp() override
    {
        lab = test::makeSeedlessRecoveryLab(settings, home.path(), logLines);
        // The seed lookup that construction starts has ended before a case compares the live state.
        test::driveEventLoopUntil([this] { return lab->liveState.get().didFinishActiveSeedLookup; });
        test::drainEventLoop();
        lab->installSeedRecoveryServices(scripted());
        // A state change that leaves the status text as it was adds nothing, so the list can be
        // compared without knowing how many times the state was set.
        subscription.emplace(lab->liveState.subscribe([this](const TessellariumRecoveryLabLiveState& state) {
            if (statuses.empty() || statuses.back() != state.statusDescription)
                statuses.push_back(state.statusDescription);
        }));
    }

    // The subscription ends first because its callback writes into statuses. After the controller
    // is gone the event loop is drained, so that work still queued runs while the fixture's
    // members are alive and not in a later test.
    void TearDown() override
    {
        subscription.reset();
        lab.reset();
        test::drainEventLoop();
    }

    // Returns a new set on each call, so a test can replace one service and install the result
    // without touching other tests. The anchoring of the computer's own checkpoint is left unset,
    // and the recovery then simply goes without that step.
    TessellariumRecoveryLabSeedRecoveryServices scripted()
    {
        TessellariumRecoveryLabSeedRecoveryServices s;
        s.freshInstallationOwnsState = [] { return false; };
        // The controller has to hand this identifier back when the transfer ends. "end approval"
        // in the steps therefore proves that the same transfer was closed, while "end -" would
        // mean that the identifier was lost.
        s.beginUserInitiatedTransfer = [this]() -> QCoro::Task<std::optional<std::string>> {
            steps.push_back("approve");
            co_return std::optional<std::string>("approval");
        };
        s.endUserInitiatedTransfer = [this](const std::optional<std::string>& id) { steps.push_back("end " + id.value_or("-")); };
        s.needsSeedRecoveryAfterLocalReset = [this] { return needsRecovery; };
        s.clearNeedsSeedRecoveryAfterLocalReset = [this] { needsRecovery = false; };
        // Only records that it was called and moves no files; the copying has its own tests.
        s.archiveLocalStateAndReset = [this](std::stop_token) -> QCoro::Task<void> {
            steps.push_back("archive");
            co_return;
        };
        // The two texts let a test see whether the check was told to tolerate something. The
        // recoveries with an already installed seed ask for that, those with typed words do not.
        s.ensureNoOtherCoreOperationIsActive = [this](const std::string&, bool tolerates) {
            steps.push_back(tolerates ? "check tolerant" : "check");
        };
        s.beginSeedRecovery = [this](std::string) {
            steps.push_back("gate");
            return TessellariumOperationKind::seedRecovery;
        };
        s.finishOperation = [this](TessellariumOperationKind) { steps.push_back("finish"); };
        // Keeps the first seven characters, which is exactly "abandon". Since one test types the
        // word with a capital letter, the recorded lower case shows that the phrase was normalised
        // before it was installed.
        s.installSeed = [this](std::string phrase, std::function<void()>, std::stop_token) -> QCoro::Task<void> {
            steps.push_back("install " + phrase.substr(0, 7));
            co_return;
        };
        s.installedSeedPhrase = [this] { return installed; };
        // Appears in the steps only when the seed is already installed; with typed words "install"
        // stands in its place.
        s.startDaemonIfAllowed = [this] { steps.push_back("start"); };
        s.waitForAuthoritativeRecoveryAnchorState = [this](std::stop_token) -> QCoro::Task<void> {
            steps.push_back("anchors");
            if (duringAnchorWait)
                duringAnchorWait();
            co_return;
        };
        s.ensureNetworkOperationCanStart = [this](std::stop_token) -> QCoro::Task<void> {
            steps.push_back("network");
            co_return;
        };
        // Holds generation 4 and nothing else. No expected generation or an expected 4 succeeds,
        // while 3 is refused with a stage error.
        s.restoreMetadataFromSeedRecoveryBundle = [this](std::string, std::optional<std::int64_t> expected,
                                                         std::stop_token) -> QCoro::Task<TessellariumSeedRecoveryRestoreReport> {
            steps.push_back("restore");
            if (expected && *expected != 4)
                throw BackupEngineError::stageFailed("Seed recovery", "Another generation.");
            // Three different numbers, so a state field that was filled from the wrong report
            // field is noticed.
            TessellariumSeedRecoveryRestoreReport report;
            report.generation = 4;
            report.bundleVersion = 2;
            report.manifestCount = 3;
            co_return report;
        };
        // Throws a plain runtime_error rather than the engine's own error type, so the tests also
        // cover failures the engine did not word itself.
        s.commitRecoveredAccountState = [this](std::stop_token) -> QCoro::Task<void> {
            steps.push_back("commit");
            if (commitRefusal)
                throw std::runtime_error(*commitRefusal);
            co_return;
        };
        return s;
    }

    // Runs the coroutine to its end before returning, and what it throws reaches the caller. The
    // default token can never report a stop.
    TessellariumSeedRecoveryRestoreReport recover(TessellariumSeedRecoveryRequest request, std::stop_token token = {})
    {
        return test::runSync(lab->recoverFromEnteredSeed(std::move(request), token));
    }
};

TEST_F(RecoveryFromEnteredSeed, RefusalsBeforeTheGateChangeNothingVisibleAndEndTheTransferOnce)
{
    // The expected steps tell how far a refused request came: none at all, or the approval and its
    // release.
    struct Case {
        const char* name;
        TessellariumSeedRecoveryRequest request;
        std::function<void()> arrange;
        std::string failure;
        std::vector<std::string> steps;
    };
    // The rows cover both sides of the approval. A phrase of eleven words and a state owned by a
    // Fresh Installation are refused before the transfer is approved, so there is nothing to end.
    // The other two are refused after it, so the transfer must be ended once.
    const std::vector<Case> cases = {
        {"eleven words", requestFor("abandon ability able about above absent absorb abstract absurd abuse access"), {},
         "Recover seed failed. Enter a complete Tessellarium seed phrase.", {}},
        {"no archive, no installed seed, no reset", requestFor(kSeed, std::nullopt, false, false), {},
         "Recover seed failed. Tessellarium refused the no-archive recovery path because existing local account "
         "state is present.",
         {"approve", "end approval"}},
        {"a Fresh Installation owns the state", requestFor(kSeed),
         [this] { lab->installSeedRecoveryServices([this] {
             auto s = scripted();
             // This flag is the only difference from the plain script, so the refusal can come
             // from nothing else.
             s.freshInstallationOwnsState = [] { return true; };
             return s;
         }()); },
         "Recovery Lab failed. Cannot start another funded seed restore while the exact Fresh Installation "
         "transaction owns state.",
         {}},
        {"the archive is not built", requestFor(kSeed),
         [this] { lab->installSeedRecoveryServices([this] {
             auto s = scripted();
             // Calling an empty std::function would throw bad_function_call, so the controller has
             // to test for the missing service and refuse in its own words.
             s.archiveLocalStateAndReset = nullptr;
             return s;
         }()); },
         "Recovery Lab failed. Archiving the current setup is not available in this version of Tessellarium.",
         {"approve", "end approval"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        steps.clear();
        // Puts the plain script back, because the previous row may have installed an altered one.
        lab->installSeedRecoveryServices(scripted());
        if (c.arrange)
            c.arrange();
        // Taken after the row's arrangement, so that only the recovery itself can account for a
        // difference.
        const auto before = lab->liveState.get();
        EXPECT_EQ(test::failureTextOf<BackupEngineError>([&] { (void)recover(c.request); }), c.failure);
        EXPECT_EQ(steps, c.steps);
        // Compares the whole state. An early refusal reaches the caller as an exception and must
        // leave no error text, status or running flag on the screen.
        EXPECT_EQ(lab->liveState.get(), before);
    }
}

TEST_F(RecoveryFromEnteredSeed, ASuccessfulRecoveryArchivesFirstRunsTheStepsInOrderAndClearsTheResetFlag)
{
    needsRecovery = false;
    // Letter case, spacing and line breaks do not matter; the phrase is used normalised.
    const auto report = recover(requestFor("  Abandon ability able about\nabove absent absorb abstract absurd abuse access ACCIDENT "));
    EXPECT_EQ(report.generation, 4);
    // The archive is finished before the check and the gate, and the gate is released only after
    // the commit. The transfer ends last, so it spans all the work.
    EXPECT_EQ(steps, (std::vector<std::string>{"approve", "archive", "check", "gate", "install abandon", "anchors",
                                               "network", "restore", "commit", "finish", "end approval"}));
    const auto state = lab->liveState.get();
    EXPECT_FALSE(state.isRunning);
    EXPECT_EQ(state.lastSeedDryRunGeneration, 4);
    EXPECT_EQ(state.lastSeedDryRunManifestCount, 3);
    EXPECT_EQ(state.lastSeedRecoveryBundleVersion, 2);
    EXPECT_EQ(state.statusDescription, "Seed recovery restored generation 4.");
    EXPECT_EQ(logLines, std::vector<std::string>{"Setup/action: Recovered Tessellarium from entered seed at generation 4."});
    // The list begins with the idle text and ends with the result, so a waiting or restoring text
    // left standing after a success would fail here.
    EXPECT_EQ(statuses, (std::vector<std::string>{"Recovery Lab is idle.", "Preparing Ziz3 Oreve with entered seed.",
                                                  "Waiting for confirmed seed-recovery anchors.",
                                                  "Restoring Tessellarium metadata from seed recovery bundle.",
                                                  "Seed recovery restored generation 4."}));

    // After a reset that kept the seed nothing is archived, and the flag is cleared by the success.
    steps.clear();
    // The request still asks for an archive first, but the flag says that the state was already
    // archived and reset, so the second step is the check and not "archive".
    needsRecovery = true;
    (void)recover(requestFor(kSeed));
    EXPECT_EQ(steps.at(1), "check");
    EXPECT_FALSE(needsRecovery);
}

// The recovered computer anchors a checkpoint of its own after the commit and before the gate goes, so
// no backup of its own uploads first. The recovery stands when that anchor cannot be made: the log says
// what the account's other computers may then do until the first backup anchors one.
TEST_F(RecoveryFromEnteredSeed, TheRecoveredComputerAnchorsItsOwnCheckpointBeforeTheGateIsReleased)
{
    struct Case {
        const char* name;
        std::optional<std::string> refusal;
        std::vector<std::string> logLines;
    };
    // The rows share one expected step list and one final status; only the log may tell them
    // apart.
    const std::vector<Case> cases = {
        {"anchored",
         std::nullopt,
         {"Setup/action: Recovered Tessellarium from entered seed at generation 4."}},
        {"refused",
         "The wallet has no funds for the anchor.",
         {"Setup/error: Recovered from entered seed, but this computer's own recovery checkpoint could not "
          "be "
          "anchored, so until its first backup anchors one another computer of this account may clean up "
          "what "
          "this computer stores: The wallet has no funds for the anchor.",
          "Setup/action: Recovered Tessellarium from entered seed at generation 4."}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        steps.clear();
        logLines.clear();
        statuses.clear();
        auto services = scripted();
        // Holds a reference to the row, which is sound because the rows outlive the loop and each
        // pass installs its own services.
        services.anchorRecoveredComputer = [this, &c](std::stop_token) -> QCoro::Task<void> {
            steps.push_back("anchor own checkpoint");
            if (c.refusal)
                throw std::runtime_error(*c.refusal);
            co_return;
        };
        lab->installSeedRecoveryServices(std::move(services));
        // Set again in each pass, since a successful recovery clears it. It is also why "archive"
        // is absent from the steps below.
        needsRecovery = true;
        EXPECT_EQ(recover(requestFor(kSeed)).generation, 4);
        // The own checkpoint comes between "commit" and "finish" in both rows, so a refused anchor
        // neither repeats a step nor skips the release.
        EXPECT_EQ(steps, (std::vector<std::string>{"approve", "check", "gate", "install abandon", "anchors",
                                                   "network", "restore", "commit", "anchor own checkpoint",
                                                   "finish", "end approval"}));
        // The refusal is logged as an error before the line that reports the success, and the
        // recovery still returns generation 4.
        EXPECT_EQ(logLines, c.logLines);
        // The list was emptied at the start of the pass, so this text belongs to the present
        // recovery. It has to appear in both rows and so cannot depend on the anchor's success.
        EXPECT_NE(
            std::find(statuses.begin(), statuses.end(), "Anchoring this computer's own recovery checkpoint."),
            statuses.end());
        EXPECT_EQ(lab->liveState.get().statusDescription, "Seed recovery restored generation 4.");
        EXPECT_FALSE(needsRecovery);
    }
}

// The recovered account goes back to normal work only through the commit; one that is refused (its
// consensus or wallet not ready) fails the recovery, which stays to be retried: the reset flag stays.
TEST_F(RecoveryFromEnteredSeed, ARefusedCommitFailsTheRecoveryAndKeepsItToBeRetried)
{
    needsRecovery = true;
    commitRefusal = "Seed recovery restored metadata, but Ziz3 Oreve consensus or wallet state is not ready yet. "
                    "Tessellarium preserved recovery protection and did not enable paid work.";
    // The commit's text arrives unchanged; only the status adds words in front of it.
    EXPECT_EQ(test::failureTextOf<std::runtime_error>([&] { (void)recover(requestFor(kSeed)); }), *commitRefusal);
    // With the flag still set, a retry goes straight on without archiving the half-recovered
    // state.
    EXPECT_TRUE(needsRecovery);
    // The failure comes late, yet the transfer must still be the last thing closed.
    EXPECT_EQ(steps.back(), "end approval");
    EXPECT_NE(std::find(steps.begin(), steps.end(), "commit"), steps.end());
    EXPECT_FALSE(lab->liveState.get().isRunning);
    EXPECT_EQ(lab->liveState.get().statusDescription, "Seed recovery failed: " + *commitRefusal);
}

TEST_F(RecoveryFromEnteredSeed, FailuresAfterTheGateAreReportedAndCancellationIsNot)
{
    // The submitted seed is no longer the installed one.
    installed.reset();
    // Asks for no archive and for the installed seed, the combination a retry uses. The fixture
    // now has no installed seed to compare with.
    EXPECT_EQ(test::failureTextOf<BackupEngineError>([&] { (void)recover(requestFor(kSeed, std::nullopt, false, true)); }),
              "Recover seed failed. The submitted recovery seed is no longer installed on this Mac.");
    // The missing seed is found behind the gate but before the daemon is started, so "start" and
    // "anchors" are absent while the gate and the transfer are still released.
    EXPECT_EQ(steps, (std::vector<std::string>{"approve", "check tolerant", "gate", "finish", "end approval"}));
    EXPECT_FALSE(lab->liveState.get().isRunning);
    EXPECT_EQ(lab->liveState.get().lastErrorDescription,
              "Recover seed failed. The submitted recovery seed is no longer installed on this Mac.");
    // An assertion that ends the test, because the next check reads the first element.
    ASSERT_EQ(logLines.size(), 1u);
    // The message keeps its own "Recover seed failed." behind the log's introduction, so both
    // appear.
    EXPECT_EQ(logLines[0], "Setup/error: Seed recovery from entered seed failed: Recover seed failed. The submitted "
                           "recovery seed is no longer installed on this Mac.");

    // An expected generation that is not the newest is refused by the restore.
    installed = kSeed;
    steps.clear();
    // Expects generation 3 while the scripted restore holds 4.
    EXPECT_EQ(test::failureTextOf<BackupEngineError>([&] { (void)recover(requestFor(kSeed, 3, false, true)); }),
              "Seed recovery failed. Another generation.");
    EXPECT_EQ(steps.back(), "end approval");

    // A stop during the anchor wait: the stopped status, a cancellation, no log line, the gate released.
    std::stop_source stop;
    duringAnchorWait = [&] { stop.request_stop(); };
    // The scripted wait ignores its token, so it is wrapped: the original runs first and triggers
    // the stop, and then throwIfCancelled turns the stop into a CancellationError inside that
    // step.
    lab->installSeedRecoveryServices([this] {
        auto s = scripted();
        auto wait = s.waitForAuthoritativeRecoveryAnchorState;
        // The captured copy of the wait lives in this closure and not in the coroutine's frame, so
        // the installed service has to stay in place until the step has ended.
        s.waitForAuthoritativeRecoveryAnchorState = [wait](std::stop_token token) -> QCoro::Task<void> {
            co_await wait(token);
            throwIfCancelled(token);
        };
        return s;
    }());
    steps.clear();
    logLines.clear();
    // The failures above left their error text in the live state. It is removed here, otherwise
    // the check that a stop reports no error would find the old one.
    lab->liveState.set([&] {
        auto state = lab->liveState.get();
        state.lastErrorDescription.reset();
        return state;
    }());
    EXPECT_THROW((void)recover(requestFor(kSeed, std::nullopt, false, true), stop.get_token()), CancellationError);
    EXPECT_EQ(lab->liveState.get().statusDescription, "Seed recovery stopped for confirmed local reset.");
    EXPECT_FALSE(lab->liveState.get().lastErrorDescription);
    EXPECT_TRUE(logLines.empty());
    // Nothing after the anchor wait ran, so neither "network" nor "restore" appears, but a stop
    // closes the gate and the transfer just as a failure does.
    EXPECT_EQ(steps, (std::vector<std::string>{"approve", "check tolerant", "gate", "start", "anchors", "finish",
                                               "end approval"}));
}

// The restore stopped because the newest checkpoint did not validate: the owner reads why, the older
// generation is offered, and choosing it (that generation expected, the seed already installed) recovers
// it and withdraws the offer.
TEST_F(RecoveryFromEnteredSeed, ANewestCheckpointThatDidNotValidateOffersTheOlderGenerationUntilItIsChosen)
{
    const std::string why = "The newest recovery checkpoint, generation 5, could not be validated yet. Generation 4 "
                            "can be recovered now, but it lacks the snapshots backed up after it. Wait a few minutes "
                            "and try again, or choose to recover generation 4.";
    lab->installSeedRecoveryServices([this, why] {
        auto s = scripted();
        auto restore = s.restoreMetadataFromSeedRecoveryBundle;
        s.restoreMetadataFromSeedRecoveryBundle = [restore, why](std::string phrase, std::optional<std::int64_t> expected,
                                                                 std::stop_token token)
            -> QCoro::Task<TessellariumSeedRecoveryRestoreReport> {
            // An empty optional also differs from 4, so a request that names no generation is
            // refused like one for the newest. The error carries the 4 as a value of its own, so
            // the offer need not be read out of the text.
            if (expected != 4)
                throw BackupEngineError::newerRecoveryCheckpointUnavailable("Seed recovery", why, 4);
            // For generation 4 the work goes on to the plain script, which records "restore" and
            // returns its usual report.
            co_return co_await restore(std::move(phrase), expected, token);
        };
        return s;
    }());
    needsRecovery = true;
    EXPECT_EQ(test::failureTextOf<BackupEngineError>([&] { (void)recover(requestFor(kSeed)); }),
              "Seed recovery failed. " + why);
    auto state = lab->liveState.get();
    EXPECT_EQ(state.seedRecoveryOlderGenerationOnOffer, 4);
    // The words stand twice because the status adds its introduction to a message that already
    // begins with the failed stage.
    EXPECT_EQ(state.statusDescription, "Seed recovery failed: Seed recovery failed. " + why);
    EXPECT_TRUE(needsRecovery);

    // Feeds back the generation read from the state, as a choice of the offer would, with no
    // archive and the seed taken as installed.
    const auto report = recover(requestFor(kSeed, state.seedRecoveryOlderGenerationOnOffer, false, true));
    EXPECT_EQ(report.generation, 4);
    state = lab->liveState.get();
    // Tests that the optional is empty: once the older generation is recovered, the offer must not
    // stay on the screen.
    EXPECT_FALSE(state.seedRecoveryOlderGenerationOnOffer);
    EXPECT_EQ(state.statusDescription, "Seed recovery restored generation 4.");
    EXPECT_FALSE(needsRecovery);
}

} // namespace
} // namespace tess
