// When the consensus database maintenance runs unasked: the size check at the end of a refresh, the
// due date it moves, the readiness it waits for and what a run's outcome makes of the next check.
#include "renterd/maintenance/RenterdAutomaticConsensusMaintenance.h"
#include "core/TessellariumOperationGate.h"
#include "renterd/RenterdServiceError.h"
#include "renterd/protected/RenterdProtectedCheckpointReadDaemon.h"
#include "renterd/supervisor/RenterdLaunchConfiguration.h"
#include "renterd/supervisor/RenterdSupervisor.h"
#include "tests/renterd/RenterdServiceFixture.h"
#include "tests/support/RunSync.h"
#include "tests/support/UploadReadyLiveState.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>

using namespace tess;
using namespace std::chrono_literals;

namespace {

using Automatic = RenterdAutomaticConsensusMaintenance;
// Taken from the class under test, so the boundary cases below (one byte under, exactly at, one
// byte over) move with the constant if it changes.
constexpr std::uint64_t kTarget = Automatic::kLocalSizeTargetBytes;

// Puts a second maintenance object, with scripted runs, beside the one the service owns. Both work
// on the service's live state and ask the same gate and engine-error callbacks, so setting `gate`
// or `engineError` in a test takes effect at the next check without rebuilding anything.
struct AutomaticConsensusMaintenance : test::ServiceFixture {
    TessellariumOperationGateState gate;
    std::optional<std::string> engineError;
    test::TemporaryDirectory dataDirectory;
    RenterdLaunchConfiguration configuration;
    std::unique_ptr<Automatic> automatic;
    // Counts runs that were entered, including those that then throw.
    int runs = 0;
    bool runFails = false;
    // Read when a scripted run finishes, so a test has to fill it in before the events are
    // drained.
    RenterdConsensusDatabaseMaintenanceReport outcome;

    void SetUp() override
    {
        auto c = collaborators();
        // Both callbacks read the fixture's fields when called, not the values they had here.
        c.operationGateState = [this] { return gate; };
        c.backupEngineLastErrorDescription = [this] { return engineError; };
        service = std::make_unique<RenterdService>(settings, true, std::move(c));
        configuration = service->currentLaunchConfiguration();
        // Changes the fixture's copy, which the tests hand to each check; consensus.db is then
        // looked for in the temporary directory.
        configuration.dataDirectoryPath = dataDirectory.path().string();
        // A daemon that is running, synced and ready for uploads.
        service->updateLiveState([](RenterdLiveState& s) { test::makeUploadReady(s); });
        // If this did not hold, a due check would be put off for lack of readiness and the tests
        // would measure the wrong thing.
        ASSERT_EQ(service->liveState.get().uploadReadinessCode(), "ready");
        automatic = makeAutomatic();
    }

    // Members are destroyed in reverse order, so `serviceLifetime`, declared further down, would
    // otherwise go before the object that was given it. Resetting here also ends that object while
    // the service its callbacks call still exists.
    void TearDown() override { automatic.reset(); }

    // A maintenance of its own over the service's state, whose runs this fixture scripts.
    std::unique_ptr<Automatic> makeAutomatic()
    {
        const auto& c = service->collaborators();
        // Apart from the scripted run, the callbacks lead to the same sources the service uses, so
        // readiness is judged on real service state.
        return std::make_unique<Automatic>(Automatic::Needs{
            .serviceLifetime = serviceLifetime,
            .settings = settings,
            .liveState = service->liveState,
            .updateLiveState =
                [this](const std::function<void(RenterdLiveState&)>& change) { service->updateLiveState(change); },
            .maintenance = [this](std::stop_token) -> QCoro::Task<RenterdConsensusDatabaseMaintenanceReport> {
                ++runs;
                if (runFails)
                    throw RenterdServiceError::databaseMaintenanceFailure("Ziz3 Oreve did not come back.");
                co_return outcome;
            },
            .isOwnerFreezeActive = [this] { return service->isOwnerFreezeActive(); },
            .campaignFenceState = c.campaignFenceState,
            .operationGateState = c.operationGateState,
            .backupEngineLastErrorDescription = c.backupEngineLastErrorDescription,
            .didPrepareForApplicationTermination =
                [this] { return service->supervisor().didPrepareForApplicationTermination(); },
            .isRenterdStateReplacementActive = [this] { return service->supervisor().isRenterdStateReplacementActive(); },
            .logDaemonError = [this](const std::string& message) { service->appendActivity("renterd", "error", message); },
        });
    }
    // Member initialisers have finished before SetUp() runs, so makeAutomatic() can use this
    // although it is declared after `automatic`.
    std::shared_ptr<int> serviceLifetime = std::make_shared<int>(0);

    // consensus.db of that many bytes (sparse: nothing is written).
    void consensusOfSize(std::uint64_t bytes)
    {
        const auto file = dataDirectory.path() / "consensus.db";
        // resize_file() needs an existing file, hence the single byte first. An existing file is
        // grown or shrunk in place, which lets a test change the size between two checks.
        if (!std::filesystem::exists(file))
            std::ofstream(file).put('\0');
        std::filesystem::resize_file(file, bytes);
    }

    // A check that starts a run returns before the run has reported, so the drain is what makes
    // `runs` and the outcome visible to the assertions. Tests that look at the state in between
    // call the check directly.
    void check()
    {
        automatic->checkConsensusDatabaseSizeIfDue(configuration);
        test::drainEvents();
    }
    const RenterdLiveState& state() const { return service->liveState.get(); }
    // Gives none both when nothing is saved and when the saved value is not a date. The cast
    // brings the date to the system clock's precision so that it compares with now().
    std::optional<RenterdLiveState::Time> savedDueDate()
    {
        const auto saved = settings.object(RenterdAutomaticConsensusMaintenance::kNextAutomaticSizeCheckSettingsKey);
        if (!saved || !saved->asDate())
            return std::nullopt;
        return std::chrono::time_point_cast<std::chrono::system_clock::duration>(*saved->asDate());
    }
};

} // namespace

TEST_F(AutomaticConsensusMaintenance, TheSizeDecidesTheNextCheckAndADueLargeDatabaseStartsMaintenance)
{
    // `pending` and `nextIn` describe the moment between the check and the drain; `runs` is
    // compared after the drain.
    struct Case {
        const char* what;
        std::optional<std::uint64_t> size; // none: the file cannot be read
        bool pending;
        std::chrono::seconds nextIn;
        int runs;
    };
    // The target itself counts as large: kTarget - 1 waits a day, kTarget starts a run. That run
    // first gets a provisional next check in 900 s, before its outcome is known. An unreadable
    // file is treated like a small one.
    const Case cases[] = {
        {"no consensus.db", std::nullopt, false, 86400s, 0},
        {"just below the target", kTarget - 1, false, 86400s, 0},
        {"at the target", kTarget, true, 900s, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Clears away the previous case's file, so that the case without a size really finds none.
        std::filesystem::remove(dataDirectory.path() / "consensus.db");
        if (c.size)
            consensusOfSize(*c.size);
        // Each case is a new launch whose check is due at once.
        settings.removeValue(RenterdAutomaticConsensusMaintenance::kNextAutomaticSizeCheckSettingsKey);
        automatic = makeAutomatic();
        runs = 0;
        outcome = {};
        // The scripted run leaves the file at kTarget, so the 1000 expected at the end can come
        // only from the report and not from measuring again.
        outcome.sizeAfterBytes = 1000;
        const auto started = now();
        automatic->checkConsensusDatabaseSizeIfDue(configuration);
        // Asserted before the drain, while a started run has not yet reported; afterwards the last
        // case would already have lost its pending flag.
        EXPECT_EQ(state().isAutomaticConsensusDatabaseMaintenancePending, c.pending);
        // The same date must be held by the object, shown in the live state and saved in the
        // settings, where the next launch finds it.
        EXPECT_EQ(automatic->nextAutomaticConsensusDatabaseSizeCheckAt(), started + c.nextIn);
        EXPECT_EQ(state().nextAutomaticConsensusDatabaseSizeCheckAt, started + c.nextIn);
        EXPECT_EQ(savedDueDate(), started + c.nextIn);
        if (c.size) {
            EXPECT_EQ(state().currentConsensusDatabaseSizeBytes, *c.size);
        }
        test::drainEvents();
        EXPECT_EQ(runs, c.runs);
    }
    // The run left a small database: no longer pending, checked again in a day.
    EXPECT_FALSE(state().isAutomaticConsensusDatabaseMaintenancePending);
    EXPECT_EQ(state().currentConsensusDatabaseSizeBytes, 1000u);
    // The outcome replaces the provisional 900 s with a full day.
    EXPECT_EQ(automatic->nextAutomaticConsensusDatabaseSizeCheckAt(), now() + 86400s);
    EXPECT_FALSE(automatic->isAutomaticMaintenanceRunning());
}

TEST_F(AutomaticConsensusMaintenance, ADueCheckWaitsAMinuteForADaemonAndASystemThatAreReady)
{
    consensusOfSize(kTarget);
    // Each entry switches one obstacle on or off, so the same function also undoes it. For
    // uploads, 30 good contracts leave the daemon ready and 3 do not.
    const std::vector<std::pair<const char*, std::function<void(bool)>>> blockers = {
        {"chain not synced",
         [this](bool on) { service->updateLiveState([on](RenterdLiveState& s) { s.isConsensusSynced = !on; }); }},
        {"uploads not ready",
         [this](bool on) { service->updateLiveState([on](RenterdLiveState& s) { s.goodContractCount = on ? 3 : 30; }); }},
        {"an operation holds the gate",
         [this](bool on) { gate.activeKind = on ? TessellariumOperationKind::backup : TessellariumOperationKind::idle; }},
        {"a foreground request waits",
         [this](bool on) {
             gate.pendingForegroundKind = on ? std::optional(TessellariumOperationKind::backupRestore) : std::nullopt;
         }},
        {"the engine shows an error",
         [this](bool on) { engineError = on ? std::optional<std::string>("Backup failed.") : std::nullopt; }},
        {"recovered metadata is being prepared",
         [this](bool on) {
             service->updateLiveState([on](RenterdLiveState& s) { s.isPreparingConsensusForRecoveredMetadata = on; });
         }},
    };
    for (const auto& [what, block] : blockers) {
        SCOPED_TRACE(what);
        block(true);
        // The previous round set the next check 60 s ahead; a day goes well past that, so each
        // round's check is due and only the obstacle can stop it.
        timers->advance(86400s);
        const auto started = now();
        check();
        EXPECT_TRUE(state().isAutomaticConsensusDatabaseMaintenancePending);
        // 60 s marks a postponed start, against the 900 s set when a run starts. The database
        // stays pending, so the need is not forgotten.
        EXPECT_EQ(automatic->nextAutomaticConsensusDatabaseSizeCheckAt(), started + 60s);
        EXPECT_EQ(runs, 0);
        // Lifts the obstacle so the next one is tested alone, and so nothing but the due date
        // holds back the checks after the loop.
        block(false);
    }
    // Not due: measured (this launch did already), nothing starts and the due date stays.
    const auto due = automatic->nextAutomaticConsensusDatabaseSizeCheckAt();
    // With the due date 60 s after the last round, 59 s falls one second short. The further second
    // lands exactly on the date, which already counts as due.
    timers->advance(59s);
    check();
    EXPECT_EQ(runs, 0);
    EXPECT_EQ(automatic->nextAutomaticConsensusDatabaseSizeCheckAt(), due);
    timers->advance(1s);
    check();
    EXPECT_EQ(runs, 1);
}

TEST_F(AutomaticConsensusMaintenance, TheFirstCheckOfALaunchMeasuresEvenWhenNotDue)
{
    const auto later = now() + 3600s;
    // Saved before the new object is made, as if an earlier launch had left a due date one hour
    // away.
    settings.setValue(plist::Value(plist::dateFrom(later)), RenterdAutomaticConsensusMaintenance::kNextAutomaticSizeCheckSettingsKey);
    automatic = makeAutomatic();
    consensusOfSize(kTarget + 5);
    check();
    EXPECT_EQ(state().currentConsensusDatabaseSizeBytes, kTarget + 5);
    EXPECT_TRUE(state().isAutomaticConsensusDatabaseMaintenancePending);
    // Measuring marks the large database as pending, but neither starts a run nor moves the saved
    // date.
    EXPECT_EQ(automatic->nextAutomaticConsensusDatabaseSizeCheckAt(), later);
    EXPECT_EQ(runs, 0);
    // Later checks before the due date do not measure again.
    consensusOfSize(10);
    check();
    // The file now holds 10 bytes, so the old figure shows that the second check did not look at
    // it.
    EXPECT_EQ(state().currentConsensusDatabaseSizeBytes, kTarget + 5);
}

TEST_F(AutomaticConsensusMaintenance, ARunsOutcomeSetsThePendingFlagTheNextCheckAndTheWarning)
{
    // The file stays this large throughout, so every round's check finds a reason to start; the
    // differences between rounds come from the scripted outcome.
    consensusOfSize(kTarget + 10);
    struct Case {
        const char* what;
        bool fails;
        bool didRun;
        std::uint64_t after;
        bool pending;
        std::chrono::seconds nextIn;
        bool warns;
    };
    // The warning needs a run that really took place and a size strictly above the target: kTarget
    // stays pending without a warning, kTarget + 1 warns. A skipped run at kTarget + 10 does not
    // warn. In the failed case the report is never returned, so its size plays no part.
    const Case cases[] = {
        {"still exactly at the target", false, true, kTarget, true, 900s, false},
        {"still above the target", false, true, kTarget + 1, true, 900s, true},
        {"skipped for free space", false, false, kTarget + 10, true, 900s, false},
        {"made small", false, true, 5000, false, 86400s, false},
        {"failed", true, false, 0, true, 900s, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Longer than either delay, 900 s or a day, that the round before can have set.
        timers->advance(86400s);
        // The warning is counted per round, so an entry left by an earlier round would spoil the
        // count.
        log.clear();
        runFails = c.fails;
        outcome = {};
        outcome.didRun = c.didRun;
        outcome.didSkip = !c.didRun;
        outcome.sizeAfterBytes = c.after;
        const auto started = now();
        check();
        EXPECT_EQ(state().isAutomaticConsensusDatabaseMaintenancePending, c.pending);
        EXPECT_EQ(automatic->nextAutomaticConsensusDatabaseSizeCheckAt(), started + c.nextIn);
        const bool warned = std::count(log.begin(), log.end(),
                                       test::LogEntry{"renterd", "error",
                                                      "Automatic Ziz3 Oreve database maintenance completed but "
                                                      "consensus.db remains above the 1.2 GB local target."}) == 1;
        EXPECT_EQ(warned, c.warns);
    }
}

// The service's own check, which its refresh pass ends with: held back while the engine shows an
// error, and silent once termination began.
TEST_F(AutomaticConsensusMaintenance, TheServicesOwnCheckHoldsBackForTheEngineAndStopsWithTermination)
{
    auto& own = service->automaticConsensusMaintenance();
    consensusOfSize(kTarget);
    engineError = "Backup failed.";
    // Called without a drain, because the running flag is set or left alone within the call
    // itself.
    own.checkConsensusDatabaseSizeIfDue(configuration);
    EXPECT_FALSE(own.isAutomaticMaintenanceRunning());
    EXPECT_TRUE(state().isAutomaticConsensusDatabaseMaintenancePending);
    EXPECT_EQ(own.nextAutomaticConsensusDatabaseSizeCheckAt(), now() + 60s);

    service->supervisor().prepareForApplicationTermination();
    timers->advance(60s);
    own.checkConsensusDatabaseSizeIfDue(configuration);
    // The 60 s have brought the clock exactly to the due date, so a check that still worked would
    // have moved the date on. Finding it equal to now() shows the call did nothing.
    EXPECT_EQ(own.nextAutomaticConsensusDatabaseSizeCheckAt(), now()) << "nothing is checked once termination began";
}

// Quiescing for the owner freeze takes a due maintenance that has not begun out of the service's hands:
// it no longer counts as running, the quiescence awaits its end, and it never touches the database,
// which stays as large and as pending as it was.
TEST_F(AutomaticConsensusMaintenance, QuiescingForTheOwnerFreezeEndsADueMaintenanceBeforeItBegins)
{
    consensusOfSize(kTarget);
    auto& own = service->automaticConsensusMaintenance();
    own.checkConsensusDatabaseSizeIfDue(configuration);
    // The maintenance counts as running as soon as it is scheduled. No events may be processed
    // between the check and the quiescing, or the service's real maintenance could begin on the
    // file.
    ASSERT_TRUE(own.isAutomaticMaintenanceRunning());
    ASSERT_TRUE(state().isAutomaticConsensusDatabaseMaintenancePending);

    service->quiesceLifecycleForOwnerFreeze();
    EXPECT_FALSE(own.isAutomaticMaintenanceRunning());
    test::runSync(service->protectedCheckpointReadDaemon().awaitGuardedTaskQuiescence({}));
    // Gives anything still queued its chance to run before the file size is compared.
    test::drainEvents();
    EXPECT_EQ(std::filesystem::file_size(dataDirectory.path() / "consensus.db"), kTarget);
    EXPECT_TRUE(state().isAutomaticConsensusDatabaseMaintenancePending);
    EXPECT_EQ(state().currentConsensusDatabaseSizeBytes, kTarget);
}
