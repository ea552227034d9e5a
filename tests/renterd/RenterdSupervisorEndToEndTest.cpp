// The supervisor against the local daemon on real processes: each test gets its own Tessellarium home
// (keychain stand-in, data directory, simulated network) and a free loopback port.
#include "core/TessellariumOperationGate.h"
#include "core/TessellariumSeedPhraseWords.h"
#include "core/runtime/TaskHandle.h"
#include "platform/EventLoop.h"
#include "platform/TimeSource.h"
#include "platform/base/Paths.h"
#include "platform/process/ChildProcess.h"
#include "renterd/RenterdServiceError.h"
#include "renterd/client/RenterdAPIPassword.h"
#include "renterd/client/RenterdDaemonClient.h"
#include "renterd/configuration/RenterdConfigurationPolicy.h"
#include "renterd/protected/RenterdProtectedCheckpointReadDaemon.h"
#include "renterd/records/RenterdStateRecords.h"
#include "renterd/seed/RenterdSeedCreation.h"
#include "renterd/seed/RenterdSeedCustody.h"
#include "renterd/seed/RenterdWalletSeedCustody.h"
#include "renterd/supervisor/RenterdCommandLine.h"
#include "renterd/supervisor/RenterdProcessTable.h"
#include "tests/renterd/RenterdServiceFixture.h"
#include "tests/support/Failures.h"
#include "tests/support/LoopbackPort.h"
#include "tests/support/PacedVirtualTime.h"
#include "tests/support/RunSync.h"

#include <gtest/gtest.h>

#include <csignal>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <fstream>
#include <mutex>

using namespace tess;
using namespace std::chrono_literals;

namespace {

struct TimedLogEntry {
    std::string source, kind, message;
    std::chrono::system_clock::time_point at;
};

// A daemon the test starts itself, from the bundle with the program's own command line.
class ForeignDaemon {
public:
    ForeignDaemon(const std::filesystem::path& executable, std::vector<std::string> arguments,
                  std::map<std::string, std::string> environment)
    {
        auto state = state_;
        process = ChildProcess::launch(
            {executable, std::move(arguments), std::nullopt, std::move(environment)},
            [state](std::string_view chunk) {
                std::lock_guard lock(state->mutex);
                state->output.append(chunk);
                if (state->output.find("api: Listening on") != std::string::npos)
                    state->listening = true;
            },
            nullptr);
    }
    ~ForeignDaemon()
    {
        process->sendSignal(SIGKILL);
        process->waitUntilExit();
    }
    bool isListening() const { return state_->listening; }
    // Blocks until the process has ended and its last output has been read.
    void awaitEnd() const
    {
        process->waitUntilExit();
        process->waitForEndOfOutput(std::chrono::milliseconds(10000));
    }
    std::string output() const
    {
        std::lock_guard lock(state_->mutex);
        return state_->output;
    }

    std::shared_ptr<ChildProcess> process;

private:
    struct State {
        std::mutex mutex;
        std::string output;
        std::atomic<bool> listening = false;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

class SupervisorEndToEndTest : public ::testing::Test {
protected:
    test::TemporaryDirectory home;
    std::optional<test::ScopedEnvironmentVariable> homeVariable;
    std::unique_ptr<test::PacedVirtualTime> time;
    test::MemorySettings settings;
    std::vector<TimedLogEntry> log;
    std::vector<std::unique_ptr<RenterdService>> services;
    std::vector<std::string> statuses;
    std::vector<std::string> lastErrors;
    std::vector<Subscription> subscriptions;
    RenterdLaunchConfiguration configuration;
    bool freeze = false;
    bool protectedLaunchAuthority = false;

    void SetUp() override
    {
        homeVariable.emplace("TESSELLARIUM_HOME", home.path().c_str());
        // CTest names the bundle's resources; a direct run of the test program finds them here.
        ::setenv("TESSELLARIUM_RESOURCES", TESS_BUNDLE_RESOURCES_DIR, 0);
        resetActiveWalletSeedCache();
        time = std::make_unique<test::PacedVirtualTime>();
        auto& first = makeService();
        auto defaults = first.currentLaunchConfiguration();
        defaults.httpAddress = "127.0.0.1:" + std::to_string(test::reserveLoopbackPort());
        defaults.s3Address = "127.0.0.1:" + std::to_string(test::reserveLoopbackPort());
        configuration = first.persistLaunchConfiguration(defaults);
    }

    void TearDown() override
    {
        // No daemon outlives its test, whoever started it.
        for (auto& service : services) {
            service->supervisor().cancelLifecycleTasks();
            service->liveStateRefresher().stopRefresh();
        }
        try {
            signalMatchingDaemonsNow(configuration, true);
            test::runSync(tess::waitForMatchingDaemonsToExit(configuration, 30s));
        } catch (const std::exception& error) {
            ADD_FAILURE() << error.what();
        }
        // A syncer-peer refresh a pass left behind ends on its own once the daemon is gone: its requests
        // fail at once, which takes turns of the loop.
        EXPECT_TRUE(test::driveEventLoopUntilWithin([&] {
            return std::none_of(services.begin(), services.end(), [](const auto& service) {
                return service->configurationPolicy().isAutomaticSyncerPeerRefreshRunning();
            });
        }));
        subscriptions.clear();
        services.clear();
        // The termination handling that the stop started may still wait on a request; its cancelled
        // task ends once the loop has turned.
        test::drainEventLoop();
        time.reset();
        resetActiveWalletSeedCache();
        homeVariable.reset();
    }

    RenterdService& makeService()
    {
        RenterdService::Collaborators c;
        c.ownerFreezeIsActive = [this] { return freeze; };
        c.isProtectedLaunchAuthorizedUnderOwnerFreeze = [this] { return protectedLaunchAuthority; };
        c.operationGateState = [] { return TessellariumOperationGateState{}; };
        c.applicationSupportDirectory = [] { return makeRenterdSharedFolder(paths::applicationSupport()); };
        c.appendActivityLogEntry = [this](const std::string& source, const std::string& kind,
                                          const std::string& message) {
            log.push_back({source, kind, message, now()});
        };
        services.push_back(std::make_unique<RenterdService>(settings, std::nullopt, std::move(c)));
        auto& service = *services.back();
        // The account whose seed these tests store was set up on this computer: it needs no recovery.
        service.seedCustody().setCurrentAccountNeedsSeedRecoveryAfterLocalReset(false);
        subscriptions.push_back(service.liveState.subscribe([this](const RenterdLiveState& state) {
            if (statuses.empty() || statuses.back() != state.currentOperationDescription)
                statuses.push_back(state.currentOperationDescription);
            if (state.lastErrorDescription &&
                (lastErrors.empty() || lastErrors.back() != *state.lastErrorDescription))
                lastErrors.push_back(*state.lastErrorDescription);
        }));
        return service;
    }

    static bool isRunningAndAnswering(const RenterdService& service)
    {
        const auto& state = service.liveState.get();
        return state.isProcessRunning && state.isApiResponsive && !service.supervisor().isPreparingLaunch() &&
               !service.supervisor().isStartupTaskRunning();
    }

    std::size_t loggedCount(const std::string& message) const
    {
        return static_cast<std::size_t>(std::count_if(
            log.begin(), log.end(), [&](const auto& entry) { return entry.message == message; }));
    }
    const TimedLogEntry* lastLogged(const std::string& message) const
    {
        for (auto it = log.rbegin(); it != log.rend(); ++it)
            if (it->message == message)
                return &*it;
        return nullptr;
    }
    bool showed(const std::string& status) const
    {
        return std::find(statuses.begin(), statuses.end(), status) != statuses.end();
    }

    std::filesystem::path executable() const
    {
        return services.front()->supervisor().bundledDaemonExecutableURL();
    }

    // A daemon started by the test with the program's command line plus extra arguments.
    std::unique_ptr<ForeignDaemon> startForeignDaemon(const std::string& seed, std::vector<std::string> extra)
    {
        ensureOwnerOnlyDirectory(configuration.dataDirectoryPath);
        auto arguments = buildDaemonArguments(configuration, false, false);
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        auto daemon = std::make_unique<ForeignDaemon>(
            executable(), std::move(arguments),
            buildDaemonEnvironment(currentProcessEnvironment(),
                                   services.front()->localAPIPassword(configuration), seed));
        EXPECT_TRUE(test::driveEventLoopUntilWithin([&] { return daemon->isListening() || !daemon->process->isRunning(); }))
            << daemon->output();
        EXPECT_TRUE(daemon->isListening()) << daemon->output();
        return daemon;
    }

    // A daemon that ignores SIGTERM, started by the test on a stored seed and adopted by the first service.
    std::unique_ptr<ForeignDaemon> adoptedDaemonIgnoringSIGTERM()
    {
        auto daemon = startForeignDaemon(storedSeed(), {"--test-hooks", "--test-ignore-sigterm"});
        auto& service = *services.front();
        [&] {
            ASSERT_TRUE(service.startRenterdIfAllowed(false, false, false));
            ASSERT_TRUE(test::driveEventLoopUntilWithin([&] { return isRunningAndAnswering(service); }))
                << ::testing::PrintToString(statuses);
        }();
        return daemon;
    }

    std::string storedSeed()
    {
        const auto seed = runDaemonSeedCommand(executable());
        storeActiveWalletSeed(normalizedSeedPhrase(seed.recoveryPhrase));
        return seed.recoveryPhrase;
    }

    // A stored seed whose address the configuration records, as a completed setup leaves them.
    void storedSeedWithAddress()
    {
        const auto seed = runDaemonSeedCommand(executable());
        storeActiveWalletSeed(normalizedSeedPhrase(seed.recoveryPhrase));
        ASSERT_TRUE(seed.address);
        configuration.generatedWalletAddress = seed.address;
        configuration = services.front()->persistLaunchConfiguration(configuration);
    }
};

TEST_F(SupervisorEndToEndTest, FreshStartCreatesTheSeedLaunchesWithItAndASecondStartAdopts)
{
    auto& service = *services.front();
    ASSERT_FALSE(readActiveWalletSeedPhrase());
    ASSERT_TRUE(service.startRenterdIfAllowed(false, false, true));
    ASSERT_TRUE(test::driveEventLoopUntilWithin([&] { return isRunningAndAnswering(service); }))
        << ::testing::PrintToString(statuses);

    // The seed command made a seed, which is in the keychain stand-in and recorded with its address.
    const auto seed = readActiveWalletSeedPhrase();
    ASSERT_TRUE(seed);
    EXPECT_EQ(splitSeedPhraseWords(*seed).size(), 12u);
    const auto recorded = service.currentLaunchConfiguration();
    ASSERT_TRUE(recorded.generatedWalletAddress);
    EXPECT_EQ(service.liveState.get().walletAddress, recorded.generatedWalletAddress);
    // The daemon derives its wallet from the seed it was launched with.
    const auto password = service.localAPIPassword(recorded);
    const auto wallet = test::runSync(service.client().getWalletState(recorded.httpAddress, password));
    EXPECT_EQ(wallet.address, *recorded.generatedWalletAddress);

    // The API answered with this build's identity within the wait.
    ASSERT_TRUE(service.supervisor().managedProcess());
    const auto pid = service.supervisor().managedProcess()->processIdentifier();
    EXPECT_TRUE(service.supervisor().didReachStableApiStateForCurrentLaunch());
    EXPECT_TRUE(test::runSync(service.supervisor().readRuntimeIdentity(recorded, password)));
    EXPECT_TRUE(showed("Preparing renterd..."));
    EXPECT_TRUE(showed("Launching renterd on " + recorded.httpAddress + "..."));
    EXPECT_EQ(listMatchingDaemonProcessIdentifiers(recorded), std::vector<std::int32_t>{pid});

    // The extensions' bucket is made on the launched daemon once; a second call finds it.
    const auto warpBuckets = [&] {
        const auto buckets = nlohmann::json::parse(
            test::runSync(service.sendDaemonRequest("GET", "/api/bus/buckets", std::nullopt, std::nullopt,
                                                    recorded.httpAddress, password))
                .body);
        return std::count_if(buckets.begin(), buckets.end(),
                             [](const auto& bucket) { return bucket.at("name") == "tessellarium-warped"; });
    };
    ASSERT_EQ(warpBuckets(), 0);
    test::runSync(service.ensureWarpBucket());
    test::runSync(service.ensureWarpBucket());
    EXPECT_EQ(warpBuckets(), 1);

    // A second start, as after the program restarted, adopts the running daemon instead of launching.
    auto& second = makeService();
    ASSERT_TRUE(second.startRenterdIfAllowed(false, false, true));
    ASSERT_TRUE(test::driveEventLoopUntilWithin([&] { return isRunningAndAnswering(second); }));
    // The first refresh pass may already have moved the text on to the configuration policy's work.
    EXPECT_TRUE(showed("Connected to an existing renterd daemon.")) << ::testing::PrintToString(statuses);
    EXPECT_FALSE(second.supervisor().managedProcess());
    EXPECT_EQ(listMatchingDaemonProcessIdentifiers(recorded), std::vector<std::int32_t>{pid});
    EXPECT_EQ(readActiveWalletSeedPhrase(), seed);

    // The owner stops its daemon politely.
    test::runSync(service.stopRenterd(false));
    EXPECT_EQ(service.liveState.get().currentOperationDescription, "renterd was stopped.");
    EXPECT_EQ(loggedCount("Stopped managed renterd process " + std::to_string(pid) + "."), 1u);
    EXPECT_TRUE(listMatchingDaemonProcessIdentifiers(recorded).empty());
}

TEST_F(SupervisorEndToEndTest, ADaemonOfAnotherIdentityIsReplaced)
{
    const auto seed = storedSeed();
    // Twice the memory this build launches with: the identity check must refuse it.
    auto foreign = startForeignDaemon(seed, {"--worker.uploadMaxMemory", "536870912"});
    const auto foreignPid = foreign->process->processIdentifier();

    auto& service = *services.front();
    ASSERT_TRUE(service.startRenterdIfAllowed(false, false, false));
    ASSERT_TRUE(test::driveEventLoopUntilWithin([&] { return isRunningAndAnswering(service); }))
        << ::testing::PrintToString(statuses);

    EXPECT_EQ(loggedCount("The existing Ziz3 Oreve runtime does not match this app build. Replacing it."),
              1u);
    EXPECT_EQ(
        loggedCount("The existing Ziz3 Oreve process could not be safely adopted. Stopping it before a clean "
                    "replacement launch."),
        1u);
    // It was stopped (SIGTERM, then SIGKILL if it lingered past the 10 s): only the new daemon is left.
    ASSERT_TRUE(service.supervisor().managedProcess());
    EXPECT_NE(service.supervisor().managedProcess()->processIdentifier(), foreignPid);
    EXPECT_EQ(listMatchingDaemonProcessIdentifiers(configuration),
              std::vector<std::int32_t>{service.supervisor().managedProcess()->processIdentifier()});
    EXPECT_TRUE(test::runSync(
        service.supervisor().readRuntimeIdentity(configuration, service.localAPIPassword(configuration))));
}

TEST_F(SupervisorEndToEndTest, KilledDaemonIsRestartedAfterTheBackOff)
{
    storedSeed();
    auto& service = *services.front();
    ASSERT_TRUE(service.startRenterdIfAllowed(false, false, false));
    ASSERT_TRUE(test::driveEventLoopUntilWithin([&] { return isRunningAndAnswering(service); }))
        << ::testing::PrintToString(statuses);
    const auto killed = service.supervisor().managedProcess();
    ASSERT_TRUE(killed);
    EXPECT_EQ(loggedCount("Starting renterd."), 1u);

    ASSERT_EQ(::kill(killed->processIdentifier(), SIGKILL), 0);
    ASSERT_TRUE(test::driveEventLoopUntilWithin([&] {
        return service.supervisor().managedProcess() && service.supervisor().managedProcess() != killed &&
               isRunningAndAnswering(service);
    })) << ::testing::PrintToString(statuses);

    EXPECT_TRUE(showed("renterd exited unexpectedly."));
    EXPECT_TRUE(showed("Retrying renterd in 1 seconds..."));
    ASSERT_FALSE(lastErrors.empty());
    EXPECT_TRUE(std::any_of(lastErrors.begin(), lastErrors.end(), [](const std::string& error) {
        return error.starts_with("renterd exited with code 9.");
    })) << ::testing::PrintToString(lastErrors);
    // The restart waited out its back-off on virtual time, then went through the start decision.
    EXPECT_EQ(loggedCount("Starting renterd."), 2u);
    const auto* error = lastLogged(lastErrors.front());
    const auto* restart = lastLogged("Starting renterd.");
    ASSERT_TRUE(error && restart);
    EXPECT_GE(restart->at - error->at, 1s);
    EXPECT_LT(restart->at - error->at, 2s);
    // The new launch answered: the back-off starts from the beginning again.
    EXPECT_EQ(service.supervisor().unexpectedTerminationCount(), 0);
    EXPECT_FALSE(service.liveState.get().lastErrorDescription);
}

TEST_F(SupervisorEndToEndTest, StopEscalatesToSIGKILLWhenTheDaemonIgnoresSIGTERM)
{
    auto stubborn = adoptedDaemonIgnoringSIGTERM();
    ASSERT_FALSE(HasFatalFailure());
    auto& service = *services.front();
    EXPECT_TRUE(showed("Connected to an existing renterd daemon.")) << ::testing::PrintToString(statuses);
    EXPECT_FALSE(service.supervisor().managedProcess());

    const auto start = now();
    test::runSync(service.stopRenterd(false));
    stubborn->awaitEnd();
    EXPECT_EQ(stubborn->process->terminationReason(), ChildProcessTerminationReason::uncaughtSignal);
    EXPECT_EQ(stubborn->process->terminationStatus(), SIGKILL);
    EXPECT_NE(stubborn->output().find("ignoring SIGTERM (test hook)"), std::string::npos);
    EXPECT_GE(now() - start, 10s);
    EXPECT_EQ(loggedCount("Stop path: adopted renterd instance."), 1u);
    EXPECT_EQ(loggedCount("Stopped adopted renterd process."), 1u);
    EXPECT_EQ(service.liveState.get().currentOperationDescription, "renterd was stopped.");
    EXPECT_FALSE(service.liveState.get().lastErrorDescription);
}

// One start or stop at a time on a data folder: a start asked by another part of the program while a
// stop is still under way (here the adopted daemon takes its time to end) is not begun beside it, so no
// second daemon comes up next to the one being stopped, or is signalled with it; once the stop has ended
// a start begins as usual.
TEST_F(SupervisorEndToEndTest, AStartAskedWhileAStopIsUnderWayWaitsForTheStop)
{
    auto stubborn = adoptedDaemonIgnoringSIGTERM();
    ASSERT_FALSE(HasFatalFailure());
    auto& service = *services.front();

    auto stop = TaskHandle<void>::start(
        [&service](std::stop_token) -> QCoro::Task<void> { co_await service.stopRenterd(true); });
    ASSERT_TRUE(test::driveEventLoopUntilWithin(
        [&] { return loggedCount("Stopping adopted renterd process.") > 0; }));
    ASSERT_FALSE(stop.isFinished());
    EXPECT_FALSE(service.startRenterdIfAllowed(true, false, false));
    EXPECT_FALSE(service.supervisor().isStartupTaskRunning());
    EXPECT_FALSE(service.supervisor().canStartRenterdManually());
    ASSERT_TRUE(test::driveEventLoopUntilWithin([&] { return stop.isFinished(); }));
    EXPECT_EQ(loggedCount("Starting renterd."), 1u);
    EXPECT_TRUE(listMatchingDaemonProcessIdentifiers(configuration).empty());
    // The stop kept its suppression: only an explicit start brings the daemon back.
    EXPECT_TRUE(service.supervisor().isAutomaticStartSuppressed());

    EXPECT_TRUE(service.startRenterdIfAllowed(true, false, false));
    ASSERT_TRUE(test::driveEventLoopUntilWithin([&] { return isRunningAndAnswering(service); }))
        << ::testing::PrintToString(statuses);
    ASSERT_TRUE(service.supervisor().managedProcess());
    EXPECT_EQ(listMatchingDaemonProcessIdentifiers(configuration),
              std::vector<std::int32_t>{service.supervisor().managedProcess()->processIdentifier()});
}

TEST_F(SupervisorEndToEndTest, ProtectedCheckpointReadDaemonLaunchesUnderTheFreezeAndProvesItsProcess)
{
    storedSeedWithAddress();
    auto& service = *services.front();
    const auto password = service.localAPIPassword(configuration);
    // A daemon of this data directory already runs: the protected launch stops it first.
    auto& earlier = makeService();
    ASSERT_TRUE(earlier.startRenterdIfAllowed(false, false, false));
    ASSERT_TRUE(test::driveEventLoopUntilWithin([&] { return isRunningAndAnswering(earlier); }));
    const auto earlierPid = earlier.supervisor().managedProcess()->processIdentifier();

    freeze = true;
    EXPECT_FALSE(service.ensureProtectedCheckpointReadDaemon()) << "not authorised after quiescence";
    service.protectedCheckpointReadDaemon().authorizeLaunchAfterGuardedTaskQuiescence();
    EXPECT_FALSE(service.ensureProtectedCheckpointReadDaemon()) << "no durable authority";
    protectedLaunchAuthority = true;
    ASSERT_TRUE(service.ensureProtectedCheckpointReadDaemon());
    auto launch = service.protectedCheckpointReadDaemon().takeLaunchTask();
    try {
        test::runSync(launch.result());
    } catch (const std::exception& error) {
        FAIL() << error.what();
    }

    ASSERT_TRUE(service.protectedCheckpointReadDaemon().isAvailableForFreshInstallationOwnerFreeze())
        << ::testing::PrintToString(lastErrors);
    ASSERT_TRUE(service.supervisor().managedProcess());
    const auto pid = service.supervisor().managedProcess()->processIdentifier();
    EXPECT_NE(pid, earlierPid);
    EXPECT_EQ(service.protectedCheckpointReadDaemon().processIdentifier(), pid);
    EXPECT_EQ(listMatchingDaemonProcessIdentifiers(configuration), std::vector<std::int32_t>{pid});
    EXPECT_FALSE(service.protectedCheckpointReadDaemon().launchTaskID());
    // An available protected daemon needs no second task.
    EXPECT_TRUE(service.ensureProtectedCheckpointReadDaemon());
    EXPECT_FALSE(service.protectedCheckpointReadDaemon().isLaunchTaskRunning());
    EXPECT_FALSE(service.protectedCheckpointReadDaemon().launchTaskID());

    test::runSync(service.proveProtectedCheckpointReadDaemonAPI());

    // What a Fresh Installation reads of the chain under the freeze: the protected daemon's own answers,
    // and none of them once its capability fails, whether before the requests, after the answers or
    // after the proof that the same process gave them.
    int verified = 0;
    std::optional<int> failsAt;
    const auto verify = [&] {
        if (++verified == failsAt)
            throw std::runtime_error("capability refused at check " + std::to_string(verified));
    };
    const auto [consensus, wallet] = test::runSync(
        service.protectedCheckpointReadDaemon().fetchConsensusAndWalletStateUnderAuthorization(verify));
    const auto direct = test::runSync(service.client().getWalletState(configuration.httpAddress, password));
    EXPECT_EQ(wallet.address, direct.address);
    EXPECT_EQ(
        consensus.blockHeight,
        test::runSync(service.client().getConsensusState(configuration.httpAddress, password)).blockHeight);
    for (const int check : {1, 2, 3}) {
        verified = 0;
        failsAt = check;
        EXPECT_EQ(test::failureTextOf<std::runtime_error>([&] {
                      (void)test::runSync(service.protectedCheckpointReadDaemon()
                                              .fetchConsensusAndWalletStateUnderAuthorization(verify));
                  }),
                  "capability refused at check " + std::to_string(check));
    }

    // The daemon refuses a password that is not its own: the proof fails with its status and text.
    const auto passwordFile = std::filesystem::path(configuration.dataDirectoryPath) / "Private" /
                              std::string(kRenterdAPIPasswordFileName);
    ASSERT_TRUE(std::filesystem::exists(passwordFile));
    std::ofstream(passwordFile, std::ios::trunc) << "0123456789ABCDEF0123456789ABCDEF";
    try {
        test::runSync(service.proveProtectedCheckpointReadDaemonAPI());
        ADD_FAILURE() << "a refused proof passed";
    } catch (const RenterdServiceError& error) {
        EXPECT_TRUE(error.is(RenterdServiceError::Kind::httpStatus));
        EXPECT_EQ(error.statusCode(), 401);
    }
    std::ofstream(passwordFile, std::ios::trunc) << password;

    // Another recorded identity than the managed process: the proof refuses before asking.
    service.protectedCheckpointReadDaemon().markAvailable(pid + 100000);
    try {
        test::runSync(service.proveProtectedCheckpointReadDaemonAPI());
        ADD_FAILURE() << "a proof for another process passed";
    } catch (const RenterdServiceError& error) {
        EXPECT_STREQ(error.what(),
                     "The Fresh Installation protected checkpoint-read Ziz3 Oreve daemon is unavailable.");
    }
    service.protectedCheckpointReadDaemon().markAvailable(pid);

    // The managed process is replaced by another (running) one while the proof waits for the daemon's
    // answer: the daemon answered, but not as the process that was proved.
    const auto standIn = ChildProcess::launch({"/bin/sleep", {"30"}, std::nullopt, std::nullopt}, {}, {});
    {
        auto proof = service.proveProtectedCheckpointReadDaemonAPI(); // runs until it waits for the answer
        const auto proved = service.supervisor().managedProcess();
        service.supervisor().installManagedProcess(standIn);
        service.protectedCheckpointReadDaemon().markAvailable(standIn->processIdentifier());
        try {
            test::runSync(std::move(proof));
            ADD_FAILURE() << "a proof across a replaced process passed";
        } catch (const RenterdServiceError& error) {
            EXPECT_STREQ(error.what(),
                         "The Fresh Installation protected Ziz3 Oreve process changed during its current API "
                         "proof.");
        }
        service.supervisor().installManagedProcess(proved);
        service.protectedCheckpointReadDaemon().markAvailable(pid);
    }
    standIn->sendSignal(SIGKILL);
    standIn->waitUntilExit();

    // The exact stop leaves nothing behind and marks the daemon unavailable. Its quiescing revoked the
    // launch's grant, which moved the generation: the stop answers the moved one.
    const auto generation = service.protectedCheckpointReadDaemon().launchAuthorizationGeneration();
    EXPECT_EQ(test::runSync(service.stopExactDaemon(false, configuration, true)), generation + 1);
    EXPECT_FALSE(service.protectedCheckpointReadDaemon().isLaunchAuthorizedAfterGuardedTaskQuiescence());
    EXPECT_TRUE(listMatchingDaemonProcessIdentifiers(configuration).empty());
    EXPECT_FALSE(service.protectedCheckpointReadDaemon().isAvailableForFreshInstallationOwnerFreeze());
    EXPECT_FALSE(service.protectedCheckpointReadDaemon().processIdentifier());
    EXPECT_TRUE(service.supervisor().isAutomaticStartSuppressed());
    EXPECT_FALSE(service.supervisor().managedProcess());
}

TEST_F(SupervisorEndToEndTest, ProtectedLaunchWhoseAuthorisationChangesDuringTheAPIWaitStopsItsDaemon)
{
    storedSeedWithAddress();
    auto& service = *services.front();
    service.localAPIPassword(configuration);
    freeze = true;
    protectedLaunchAuthority = true;
    service.protectedCheckpointReadDaemon().authorizeLaunchAfterGuardedTaskQuiescence();
    ASSERT_TRUE(service.ensureProtectedCheckpointReadDaemon());
    auto task = service.protectedCheckpointReadDaemon().takeLaunchTask();
    ASSERT_TRUE(
        test::driveEventLoopUntilWithin([&] { return service.supervisor().managedProcess() != nullptr || task.isFinished(); }));
    service.protectedCheckpointReadDaemon().revokeLaunchAuthorization();
    try {
        test::runSync(task.result());
        ADD_FAILURE() << "the launch survived a new authorisation";
    } catch (const RenterdServiceError& error) {
        EXPECT_STREQ(error.what(), "The Fresh Installation protected checkpoint-read Ziz3 Oreve daemon lost "
                                   "its exact launch guard.");
    } catch (const std::exception& error) {
        // Any other end is a failure; what the service published tells which path ended the launch.
        std::vector<std::string> logged;
        for (const auto& entry : log)
            logged.push_back(entry.message);
        ADD_FAILURE() << error.what() << "\nstatuses: " << ::testing::PrintToString(statuses)
                      << "\nerrors: " << ::testing::PrintToString(lastErrors)
                      << "\nlog: " << ::testing::PrintToString(logged);
    }
    EXPECT_TRUE(listMatchingDaemonProcessIdentifiers(configuration).empty());
    EXPECT_FALSE(service.protectedCheckpointReadDaemon().isAvailableForFreshInstallationOwnerFreeze());
    EXPECT_FALSE(service.supervisor().managedProcess());
}

TEST_F(SupervisorEndToEndTest, AdoptedDaemonThatDiesIsNoticedByTheRefreshAndReplacedByAManagedLaunch)
{
    const auto seed = storedSeed();
    auto foreign = startForeignDaemon(seed, {});
    auto& service = *services.front();
    ASSERT_TRUE(service.startRenterdIfAllowed(false, false, false));
    ASSERT_TRUE(test::driveEventLoopUntilWithin([&] { return isRunningAndAnswering(service); }))
        << ::testing::PrintToString(statuses);
    ASSERT_FALSE(service.supervisor().managedProcess());

    foreign->process->sendSignal(SIGKILL);
    foreign->awaitEnd();
    const std::string lost = "The running renterd process is no longer available. Resetting renterd state "
                             "and scheduling a restart.";
    ASSERT_TRUE(test::driveEventLoopUntilWithin([&] {
        return loggedCount(lost) > 0 && service.supervisor().managedProcess() &&
               isRunningAndAnswering(service);
    })) << ::testing::PrintToString(statuses);
    EXPECT_EQ(loggedCount(lost), 1u);
    EXPECT_TRUE(showed("renterd is offline."));
    EXPECT_TRUE(showed("Retrying renterd in 1 seconds..."));
    const auto pid = service.supervisor().managedProcess()->processIdentifier();
    EXPECT_EQ(listMatchingDaemonProcessIdentifiers(configuration), std::vector<std::int32_t>{pid});
}

// Two starts of this program overlapped on one data folder: the first daemon holds the address and the
// second launch cannot listen there (it says so and stays up until the test ends it). The first is the
// program's own daemon (its data folder, its API password), never "another program": a wait for whichever
// daemon answers, as a recovery's restart waits while the second launch is the managed one, gets its
// answer; nothing blames another program; once the second launch has ended the supervisor keeps the first
// daemon, with no address-in-use reason left that would fail the next wait.
TEST_F(SupervisorEndToEndTest, ADaemonOfThisProgramThatWonTheAddressIsNeverAnotherProgram)
{
    // With the address recorded, a launch derives nothing from the seed with the daemon's executable.
    storedSeedWithAddress();
    auto first = startForeignDaemon(readActiveWalletSeedPhrase().value_or(""), {});
    // The second launch: what a daemon prints when its address is taken, then it waits on a pipe nobody
    // writes until the test ends it.
    const auto resources = home.path() / "second-launch";
    std::filesystem::create_directories(resources / "BundledDuv3Ozodozu");
    const auto never = resources / "never-written";
    ASSERT_EQ(::mkfifo(never.c_str(), 0600), 0);
    {
        std::ofstream script(resources / "BundledDuv3Ozodozu" / "duv3ozodozu");
        script << "#!/bin/sh\necho \"failed to start the daemon: failed to listen on "
               << configuration.httpAddress << ": listen tcp " << configuration.httpAddress
               << ": bind: address already in use\"\nread line < '" << never.string() << "'\n";
    }
    std::filesystem::permissions(resources / "BundledDuv3Ozodozu" / "duv3ozodozu",
                                 std::filesystem::perms::owner_all);
    test::ScopedEnvironmentVariable secondLaunch("TESSELLARIUM_RESOURCES", resources.c_str());

    auto& service = *services.front();
    auto& supervisor = service.supervisor();
    const auto password = service.localAPIPassword(configuration);
    auto second = TaskHandle<void>::start([&supervisor](std::stop_token token) -> QCoro::Task<void> {
        co_await supervisor.prepareAndLaunchManagedDaemon(false, token);
    });
    ASSERT_TRUE(test::driveEventLoopUntilWithin([&] { return supervisor.managedProcess() != nullptr; }))
        << ::testing::PrintToString(statuses);
    const auto loser = supervisor.managedProcess();

    EXPECT_NO_THROW(test::runSync(supervisor.waitForAPIResponse(
        configuration, password, "renterd did not become responsive after enabling the recovered account.",
        true, 10)))
        << ::testing::PrintToString(lastErrors);

    loser->sendSignal(SIGKILL);
    ASSERT_TRUE(test::driveEventLoopUntilWithin([&] {
        return second.isFinished() && !supervisor.managedProcess() && !supervisor.isPreparingLaunch() &&
               service.liveState.get().isApiResponsive;
    })) << ::testing::PrintToString(statuses);
    EXPECT_EQ(loggedCount("Another program listens on " + configuration.httpAddress +
                          "; Tessellarium did not send it the daemon's API password."),
              0u);
    EXPECT_EQ(supervisor.cannotRunReason(), std::nullopt);
    EXPECT_NO_THROW(test::runSync(supervisor.waitForAPIResponse(configuration, password, "late.", true, 10)));
    EXPECT_EQ(listMatchingDaemonProcessIdentifiers(configuration),
              std::vector<std::int32_t>{first->process->processIdentifier()});
}

TEST_F(SupervisorEndToEndTest, RestoreRecoveryWithoutADaemonStartsOneAndWaitsForItsAPI)
{
    storedSeed();
    auto& service = *services.front();
    test::runSync(service.recoverForBackupRestore());

    EXPECT_FALSE(service.liveState.get().lastErrorDescription) << ::testing::PrintToString(lastErrors);
    EXPECT_TRUE(showed("Recovering renterd for backup restore."));
    EXPECT_EQ(loggedCount("Backup restore recovery is restarting renterd after losing API reachability."),
              1u);
    EXPECT_EQ(loggedCount("Starting renterd."), 1u);
    ASSERT_TRUE(service.supervisor().managedProcess());
    EXPECT_TRUE(service.liveState.get().isApiResponsive);
    EXPECT_TRUE(test::runSync(
        service.supervisor().readRuntimeIdentity(configuration, service.localAPIPassword(configuration))));
}

TEST_F(SupervisorEndToEndTest, QuarantineStopsTheDaemonRetainedAcrossTheOwnerFreeze)
{
    storedSeedWithAddress();
    auto& service = *services.front();
    ASSERT_TRUE(service.startRenterdIfAllowed(false, false, false));
    ASSERT_TRUE(test::driveEventLoopUntilWithin([&] { return isRunningAndAnswering(service); }))
        << ::testing::PrintToString(statuses);
    ASSERT_FALSE(listMatchingDaemonProcessIdentifiers(configuration).empty());

    freeze = true;
    service.startRetainedOwnerFreezeDaemonQuarantine();
    auto& protectedDaemon = service.protectedCheckpointReadDaemon();
    ASSERT_TRUE(test::driveEventLoopUntilWithin([&] { return !protectedDaemon.isQuarantineRunning(); }));
    EXPECT_TRUE(listMatchingDaemonProcessIdentifiers(configuration).empty());
    EXPECT_TRUE(service.supervisor().isAutomaticStartSuppressed());
    EXPECT_FALSE(protectedDaemon.quarantineTaskID());
    EXPECT_FALSE(service.supervisor().managedProcess());
    EXPECT_EQ(service.liveState.get().currentOperationDescription, "renterd was stopped.");
}

} // namespace
