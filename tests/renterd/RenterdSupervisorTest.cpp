#include "core/TessellariumOperationGate.h"
#include "core/runtime/Cancellation.h"
#include "platform/TimeSource.h"
#include "platform/base/AtomicFile.h"
#include "platform/base/DaemonBuildIdentity.h"
#include "platform/keychain/Keychain.h"
#include "platform/process/ChildProcess.h"
#include "renterd/RenterdServiceError.h"
#include "renterd/seed/RenterdWalletSeedCustody.h"
#include "tests/renterd/RenterdServiceFixture.h"
#include "tests/support/RunSync.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fstream>

using namespace tess;
using namespace std::chrono_literals;
using Kind = RenterdServiceError::Kind;
using test::ScriptedHttpServer;

namespace {

const std::string kSeed =
    "abandon ability able about above absent absorb abstract absurd abuse access accident";

struct Identity {
    std::string version = std::string(daemonbuild::kVersion);
    std::string commit = std::string(daemonbuild::kBuildIdentifier);
    std::uint64_t upload = 268435456;
    std::uint64_t download = 268435456;
    std::string network = "mainnet";
    int busStatus = 200;
};

// A service whose daemon is a scripted stand-in on the configured address, on a virtual clock.
struct SupervisorTest : test::ServiceFixture {
    VirtualClock::Install clock;
    Keychain::ScopedSharedFolder keychain{applicationSupport.path() / "Keychain"};
    TessellariumOperationGateState gate;
    bool schedulingSuspended = false;
    bool rollsBack = false;
    int rollBacks = 0;
    std::optional<Identity> identity;
    RenterdLaunchConfiguration configuration;
    std::vector<std::string> statuses;
    Subscription statusSubscription;
    // The bodies of the autopilot switches the daemon received.
    std::vector<std::string> autopilotSwitches;

    void SetUp() override
    {
        resetActiveWalletSeedCache();
        makeSupervisedService();
        server.setHandler([this](const ScriptedHttpServer::Received& r, const auto& connection) {
            if (!identity) {
                connection->respond(404, "not found");
            } else if (r.target == "/api/bus/state") {
                connection->respond(identity->busStatus, identity->busStatus != 200
                                                             ? std::string("Unauthorized\n")
                                                             : nlohmann::json{{"network", identity->network},
                                                                              {"version", identity->version},
                                                                              {"commit", identity->commit}}
                                                                   .dump());
            } else if (r.target == "/api/bus/autopilot" && r.method == "PUT") {
                autopilotSwitches.push_back(r.body);
                connection->respond(200, "");
            } else if (r.target == "/api/worker/memory") {
                connection->respond(
                    200, nlohmann::json{{"upload", {{"available", 1}, {"total", identity->upload}}},
                                        {"download", {{"available", 1}, {"total", identity->download}}}}
                             .dump());
            } else {
                connection->respond(404, "not found");
            }
        });
        auto defaults = service->currentLaunchConfiguration();
        defaults.httpAddress = address();
        configuration = service->persistLaunchConfiguration(defaults);
    }

    // A service of its own, with the test's neighbours, whose status texts are collected.
    void makeSupervisedService(bool hasDatabase = true)
    {
        statusSubscription = Subscription();
        auto c = collaborators();
        c.operationGateState = [this] { return gate; };
        c.isAutomaticSchedulingSuspended = [this] { return schedulingSuspended; };
        c.sharedWarpRoot = [this] { return applicationSupport.path() / "Zira"; };
        c.rollBackRecoveredMetadata = [this](const RenterdLaunchConfiguration&) {
            ++rollBacks;
            return rollsBack;
        };
        service.reset();
        service = std::make_unique<RenterdService>(settings, hasDatabase, std::move(c));
        statusSubscription = service->liveState.subscribe([this](const RenterdLiveState& state) {
            if (statuses.empty() || statuses.back() != state.currentOperationDescription)
                statuses.push_back(state.currentOperationDescription);
        });
    }

    RenterdSupervisor& supervisor() { return service->supervisor(); }

    // n restarts counted since the last stable state; the restarts themselves do not run.
    void countUnexpectedTerminations(int n)
    {
        for (int i = 0; i < n; ++i)
            supervisor().scheduleAutomaticRestart();
        supervisor().cancelLifecycleTasks();
    }
    void TearDown() override { resetActiveWalletSeedCache(); }

    std::string password() { return service->localAPIPassword(configuration); }

    bool logged(const std::string& message) const
    {
        return std::any_of(log.begin(), log.end(),
                           [&](const auto& entry) { return entry.message == message; });
    }

    // A real process that has already ended the given way, installed as the managed one.
    std::shared_ptr<ChildProcess> endedManagedProcess(const std::string& script)
    {
        auto process = ChildProcess::launch({"/bin/sh", {"-c", script}, {}, {}}, nullptr, nullptr);
        process->waitUntilExit();
        supervisor().installManagedProcess(process);
        return process;
    }
};

TEST_F(SupervisorTest, RuntimeIdentityProbeAcceptsOnlyThisBuild)
{
    struct Case {
        const char* name;
        Identity identity;
        bool expected;
    };
    Identity otherNetwork;
    otherNetwork.network = "zen";
    Identity earlier;
    earlier.version = "v2.9.2";
    Identity otherCommit;
    otherCommit.commit += "x";
    Identity bigUpload;
    bigUpload.upload = 536870912;
    Identity bigDownload;
    bigDownload.download = 536870912;
    const std::vector<Case> cases = {
        {"this build", Identity{}, true},
        {"another network", otherNetwork, true},
        {"an earlier version", earlier, false},
        {"another build", otherCommit, false},
        {"512 MiB upload memory", bigUpload, false},
        {"512 MiB download memory", bigDownload, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        identity = c.identity;
        EXPECT_EQ(test::runSync(supervisor().readRuntimeIdentity(configuration, password())), c.expected);
    }

    identity = Identity{};
    identity->busStatus = 401;
    try {
        test::runSync(supervisor().readRuntimeIdentity(configuration, password()));
        FAIL() << "a refused probe answered";
    } catch (const RenterdServiceError& error) {
        EXPECT_EQ(error.kind(), Kind::httpStatus);
        EXPECT_EQ(error.statusCode(), 401);
    }
    service->isNetworkSuspendedByInternetPolicy.set(true);
    EXPECT_THROW(test::runSync(supervisor().readRuntimeIdentity(configuration, password())),
                 CancellationError);
}

TEST_F(SupervisorTest, APIWaitPollsOnVirtualTimeUntilTheIdentityMatchesOrTheDeadline)
{
    const auto failureOf = [&](double seconds) -> std::string {
        try {
            test::runSync(supervisor().waitForAPIResponse(configuration, password(), "late.", true, seconds));
        } catch (const RenterdServiceError& error) {
            EXPECT_EQ(error.kind(), Kind::databaseMaintenanceFailed);
            return error.what();
        }
        return "answered";
    };

    // Another build answers: it counts as no answer until the deadline, probed every 0.25 s.
    identity = Identity{};
    identity->version = "v1.0.0";
    auto start = now();
    EXPECT_EQ(failureOf(5), "late.");
    EXPECT_GE(now() - start, 5s);
    const auto received = server.received();
    const auto probes = std::count_if(received.begin(), received.end(),
                                      [](const auto& r) { return r.target == "/api/bus/state"; });
    EXPECT_GE(probes, 20);
    EXPECT_LE(probes, 21);

    // A time-out of 0 fails at once without a probe.
    const auto before = server.received().size();
    EXPECT_EQ(failureOf(0), "late.");
    EXPECT_EQ(server.received().size(), before);

    // The right build answers at once: responsive, error cleared, no managed launch touched.
    identity = Identity{};
    service->recordLastError("old failure");
    countUnexpectedTerminations(3);
    start = now();
    EXPECT_EQ(failureOf(120), "answered");
    EXPECT_EQ(now(), start);
    EXPECT_TRUE(service->liveState.get().isApiResponsive);
    EXPECT_FALSE(service->liveState.get().lastErrorDescription);
    EXPECT_FALSE(supervisor().didReachStableApiStateForCurrentLaunch());
    EXPECT_EQ(supervisor().unexpectedTerminationCount(), 3);
    EXPECT_TRUE(service->liveStateRefresher().isRefreshScheduled()); // a generic wait starts the watching
    service->liveStateRefresher().stopRefresh();

    // A requested stop ends the wait as a cancellation; the freeze refuses a generic wait.
    supervisor().requestTermination();
    EXPECT_THROW(
        test::runSync(supervisor().waitForAPIResponse(configuration, password(), "late.", true, 120)),
        CancellationError);
    service->markRenterdStopped();
    EXPECT_FALSE(supervisor().didRequestTermination());
    freeze = true;
    EXPECT_EQ(failureOf(120), "Fresh Installation owner freeze rejected generic Ziz3 Oreve API recovery.");
}

TEST_F(SupervisorTest, RestartBackOffDoublesToOneMinuteAndStopsWhenTheDaemonMayNotRun)
{
    const std::vector<int> delays = {1, 2, 4, 8, 16, 32, 60, 60, 60};
    for (std::size_t n = 0; n < delays.size(); ++n) {
        EXPECT_EQ(RenterdSupervisor::automaticRestartDelay(static_cast<std::int64_t>(n + 1)).count(),
                  delays[n]);
        supervisor().scheduleAutomaticRestart();
        EXPECT_EQ(service->liveState.get().currentOperationDescription,
                  "Retrying renterd in " + std::to_string(delays[n]) + " seconds...");
    }
    EXPECT_EQ(RenterdSupervisor::automaticRestartDelay(INT64_MAX).count(), 60);

    struct Gate {
        const char* name;
        std::function<void(RenterdService&, bool)> set;
    };
    const std::vector<Gate> gates = {
        {"requested stop",
         [](RenterdService& s, bool on) {
             if (on)
                 s.supervisor().requestTermination();
             else
                 s.markRenterdStopped();
         }},
        {"suppressed starts",
         [](RenterdService& s, bool on) { s.supervisor().setAutomaticStartSuppressed(on); }},
        {"internet policy", [](RenterdService& s, bool on) { s.isNetworkSuspendedByInternetPolicy.set(on); }},
        {"owner freeze", [this](RenterdService&, bool on) { freeze = on; }},
    };
    for (const auto& g : gates) {
        SCOPED_TRACE(g.name);
        const auto count = supervisor().unexpectedTerminationCount();
        g.set(*service, true);
        supervisor().scheduleAutomaticRestart();
        EXPECT_EQ(supervisor().unexpectedTerminationCount(), count);
        g.set(*service, false);
    }
}

TEST_F(SupervisorTest, TerminationHandlingExplainsTheExitAndDecidesAboutARestart)
{
    struct Case {
        const char* name;
        std::string script;
        std::string output;
        std::function<void(RenterdService&)> prepare;
        std::string lastError; // empty: none
        std::string logLine;   // empty: none expected
        bool restarts;
        std::string finalStatus; // when no restart follows
    };
    const std::vector<Case> cases = {
        {"crash at start", "exit 3", "", nullptr,
         "renterd exited with code 3. renterd failed during startup. Another process may already be using "
         "ports "
         "9980, 9981, or 8080.",
         "", true, ""},
        {"crash with output", "exit 1", "time\tERROR\tnode\tbind: address already in use {\"port\": 1}\n",
         nullptr, "renterd exited with code 1. Last renterd output: bind: address already in use", "", true,
         ""},
        {"killed", "kill -KILL $$", "", nullptr,
         "renterd exited with code 9. renterd failed during startup. Another process may already be using "
         "ports "
         "9980, 9981, or 8080.",
         "", true, ""},
        {"clean exit", "exit 0", "t\tINFO\tnode\thttp server shut down successfully\n", nullptr, "",
         "renterd stopped cleanly and will be restarted automatically.", true, ""},
        {"requested stop", "exit 0", "", [](RenterdService& s) { s.supervisor().requestTermination(); }, "",
         "", false, "renterd stopped with the app."},
        {"internet policy", "exit 0", "",
         [](RenterdService& s) { s.isNetworkSuspendedByInternetPolicy.set(true); }, "", "", false,
         "Ziz3 Oreve network activity is stopped by internet policy."},
        {"cursor mismatch without a journal", "exit 1",
         "failed to sync chain state after multiple attempts: missing block at index 0\n", nullptr,
         "renterd detected a consensus cursor mismatch outside a journaled seed-recovery handoff. Automatic "
         "restart is paused to protect local state.",
         "", false, "Ziz3 Oreve history needs safe recovery."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        makeSupervisedService(); // no terminations counted, nothing suppressed, no last error
        log.clear();
        auto process = endedManagedProcess(c.script);
        supervisor().resetOutputCapture();
        supervisor().handleDaemonOutputText(c.output);
        if (c.prepare)
            c.prepare(*service);
        test::runSync(supervisor().handleDaemonTermination(process));

        EXPECT_FALSE(supervisor().managedProcess());
        EXPECT_FALSE(service->liveState.get().isProcessRunning);
        EXPECT_EQ(service->liveState.get().lastErrorDescription.value_or(""), c.lastError);
        if (!c.logLine.empty()) {
            EXPECT_TRUE(logged(c.logLine));
        }
        EXPECT_EQ(supervisor().unexpectedTerminationCount(), c.restarts ? 1 : 0);
        const auto expectedStatus =
            c.restarts ? std::string("Retrying renterd in 1 seconds...") : c.finalStatus;
        EXPECT_EQ(service->liveState.get().currentOperationDescription, expectedStatus);
        EXPECT_FALSE(supervisor().didRequestTermination());
        supervisor().cancelLifecycleTasks();
    }
    EXPECT_TRUE(supervisor().isAutomaticStartSuppressed()); // the mismatch pauses automatic starts

    // With a journaled handoff the fresh database comes back and a restart follows.
    supervisor().setAutomaticStartSuppressed(false);
    rollsBack = true;
    auto process = endedManagedProcess("exit 1");
    supervisor().resetOutputCapture();
    supervisor().handleDaemonOutputText(
        "failed to sync chain state after multiple attempts: missing block at index 0\n");
    test::runSync(supervisor().handleDaemonTermination(process));
    EXPECT_EQ(rollBacks, 2);
    EXPECT_EQ(service->liveState.get().recoveredMetadataRestoreStatus,
              "Rolled back safely; seed recovery can retry after synchronization.");
    EXPECT_EQ(service->liveState.get().currentOperationDescription, "Retrying renterd in 1 seconds...");
    EXPECT_TRUE(std::find(statuses.begin(), statuses.end(),
                          "Restarting fresh Ziz3 Oreve state after safe recovery rollback.") !=
                statuses.end());

    // A callback of a process that is no longer the managed one changes nothing but the log.
    auto stale = endedManagedProcess("exit 0");
    auto current = endedManagedProcess("exit 0");
    const auto before = service->liveState.get();
    test::runSync(supervisor().handleDaemonTermination(stale));
    EXPECT_EQ(supervisor().managedProcess(), current);
    EXPECT_EQ(service->liveState.get(), before);
    EXPECT_TRUE(logged("Ignored a stale termination callback from superseded renterd process " +
                       std::to_string(stale->processIdentifier()) + "."));
    supervisor().forgetCurrentLaunch();
}

TEST_F(SupervisorTest, AdoptionProvesTheIdentityAndAnotherBuildIsNotAdopted)
{
    identity = Identity{};
    EXPECT_TRUE(test::runSync(supervisor().adoptExistingDaemon(false)));
    EXPECT_EQ(service->liveState.get().currentOperationDescription,
              "Connected to an existing renterd daemon.");
    EXPECT_TRUE(service->liveState.get().isApiResponsive);
    EXPECT_EQ(supervisor().unexpectedTerminationCount(), 0);

    identity->commit = "deadbeef+other";
    log.clear();
    EXPECT_FALSE(test::runSync(supervisor().adoptExistingDaemon(false)));
    EXPECT_TRUE(logged("The existing Ziz3 Oreve runtime does not match this app build. Replacing it."));

    // Nothing answers and no matching process exists: one probe, no wait, no log line.
    identity.reset();
    log.clear();
    const auto start = now();
    EXPECT_FALSE(test::runSync(supervisor().adoptExistingDaemon(false)));
    EXPECT_EQ(now(), start);
    EXPECT_TRUE(log.empty());

    freeze = true;
    identity = Identity{};
    EXPECT_FALSE(test::runSync(supervisor().adoptExistingDaemon(false)));
}

TEST_F(SupervisorTest, AdoptionSwitchesTheAutopilotOffThroughTheDaemonWhereContractsMustNotForm)
{
    identity = Identity{};
    ASSERT_TRUE(test::runSync(supervisor().adoptExistingDaemon(false)));
    EXPECT_TRUE(autopilotSwitches.empty()) << "an ordinary adoption leaves the autopilot alone";

    // A Recovery Lab seed recovery: until its contracts are known, none may form. With no seed recovery
    // wired in, the default suppression still switches the autopilot off.
    const auto privateFolder = std::filesystem::path(configuration.dataDirectoryPath) / "Private";
    std::filesystem::create_directories(privateFolder);
    std::ofstream(privateFolder / "recovery-lab-fresh-seed-recovery.txt") << "1";
    ASSERT_TRUE(test::runSync(supervisor().adoptExistingDaemon(false)));
    EXPECT_TRUE(supervisor().isRecoveryLabSeedRecoveryMode());
    EXPECT_EQ(autopilotSwitches, std::vector<std::string>{R"({"enabled":false})"});

    // A suspended schedule switches it off as well, through the same request.
    std::filesystem::remove(privateFolder / "recovery-lab-fresh-seed-recovery.txt");
    schedulingSuspended = true;
    ASSERT_TRUE(test::runSync(supervisor().adoptExistingDaemon(false)));
    EXPECT_EQ(autopilotSwitches, (std::vector<std::string>{R"({"enabled":false})", R"({"enabled":false})"}));
}

TEST_F(SupervisorTest, ResetsForgetTheLaunchAndShowTheirTexts)
{
    auto process = endedManagedProcess("exit 0");
    service->recordLastError("boom");
    supervisor().resetLaunchState("Recovering renterd for backup restore.");
    EXPECT_FALSE(supervisor().managedProcess());
    EXPECT_FALSE(supervisor().hasOutputPipe());
    EXPECT_EQ(service->liveState.get().currentOperationDescription, "Recovering renterd for backup restore.");
    EXPECT_FALSE(service->liveState.get().lastErrorDescription);

    countUnexpectedTerminations(4);
    for (const auto& [shards, required] : std::vector<std::pair<int, int>>{{10, 15}, {20, 20}}) {
        service->updateLiveState([shards](RenterdLiveState& s) {
            s.requiredUploadShardCount = shards;
            s.isProcessRunning = true;
        });
        supervisor().requestTermination();
        supervisor().setAutomaticStartSuppressed(true);
        service->markRenterdStopped();
        const auto& state = service->liveState.get();
        EXPECT_EQ(state.uploadWorkerAccountRequiredReadyCount, required);
        EXPECT_EQ(state.currentOperationDescription, "renterd was stopped.");
        EXPECT_FALSE(state.isProcessRunning);
        EXPECT_FALSE(supervisor().didRequestTermination());
        EXPECT_TRUE(supervisor().isAutomaticStartSuppressed());
        EXPECT_EQ(supervisor().unexpectedTerminationCount(), 4);
    }

    // The lifecycle guard refuses restarts while anything of the kind is under way.
    supervisor().setAutomaticStartSuppressed(false);
    EXPECT_NO_THROW(service->throwIfLifecycleTransitionActive());
    supervisor().setLocalDatabaseMaintenanceActive(true);
    EXPECT_THROW(service->throwIfLifecycleTransitionActive(), CancellationError);
}

TEST_F(SupervisorTest, RefreshCadenceFollowsTheGateAndTheDaemon)
{
    const auto at = VirtualClock::defaultStart();
    struct Case {
        const char* name;
        TessellariumOperationKind active;
        bool awaitingFinalization, responsive, synced, migrating, pending;
        std::optional<std::chrono::milliseconds> hostActivityAgo;
        std::chrono::milliseconds expected;
    };
    using K = TessellariumOperationKind;
    const std::vector<Case> cases = {
        {"idle and synced", K::idle, false, true, true, false, false, std::nullopt, 15000ms},
        {"idle, hosts busy", K::idle, false, true, true, false, false, 2000ms, 1000ms},
        {"idle, hosts quiet", K::idle, false, true, true, false, false, 3000ms, 15000ms},
        {"idle, syncing", K::idle, false, true, false, false, false, std::nullopt, 10000ms},
        {"idle, finalizing", K::idle, true, true, false, false, false, std::nullopt, 500ms},
        {"idle, migrating", K::idle, false, true, true, true, false, std::nullopt, 1000ms},
        {"idle, foreground pending", K::idle, false, true, true, false, true, std::nullopt, 1000ms},
        {"backup, synced", K::backup, false, true, true, false, false, std::nullopt, 1000ms},
        {"backup, syncing", K::backup, false, true, false, false, false, std::nullopt, 10000ms},
        {"backup, not answering", K::backup, false, false, false, false, false, std::nullopt, 1000ms},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TessellariumOperationGateState gateState;
        gateState.activeKind = c.active;
        if (c.pending)
            gateState.pendingForegroundKind = K::backupRestore;
        RenterdLiveState state;
        state.isAwaitingUploadFinalization = c.awaitingFinalization;
        state.isApiResponsive = c.responsive;
        state.isConsensusSynced = c.synced;
        state.isAutopilotMigrating = c.migrating;
        if (c.hostActivityAgo)
            state.lastNetworkHostUploadActivityAt = at - *c.hostActivityAgo;
        EXPECT_EQ(RenterdLiveStateRefresher::liveStateRefreshPause(gateState, state, at), c.expected);
    }
}

// The seed a launch uses: the stored one as it is, a new one only where nothing could belong to another.
struct WalletSeedForLaunchTest : SupervisorTest {
    std::filesystem::path seedCommand = applicationSupport.path() / "duv3ozodozu";
    std::filesystem::path ran = applicationSupport.path() / "seed-command-ran";

    void SetUp() override
    {
        SupervisorTest::SetUp();
        writeFileAtomically(
            seedCommand,
            "#!/bin/sh\ntouch '" + ran.string() +
                "'\necho 'Recovery Phrase: Abandon  ability able about above absent absorb abstract "
                "absurd abuse access accident'\necho 'Address addr:1'\n",
            0700);
    }
    RenterdWalletSeedForLaunch seedFor(bool allowsCreation)
    {
        return test::runSync(
            service->seedCustody().walletSeedForLaunch(seedCommand, configuration, allowsCreation));
    }
    std::string refusal(bool allowsCreation)
    {
        try {
            seedFor(allowsCreation);
        } catch (const RenterdServiceError& error) {
            return error.what();
        }
        return "no refusal";
    }
};

TEST_F(WalletSeedForLaunchTest, StoredSeedIsNormalisedAndUsedWithTheRecordedAddress)
{
    storeActiveWalletSeed(
        "ABANDON  ability able about above absent absorb abstract absurd abuse access accident");
    resetActiveWalletSeedCache();
    configuration.generatedWalletAddress = "addr:recorded";
    EXPECT_EQ(seedFor(false), (RenterdWalletSeedForLaunch{kSeed, "addr:recorded"}));
    EXPECT_FALSE(std::filesystem::exists(ran));
}

TEST_F(WalletSeedForLaunchTest, NoSeedIsCreatedWithoutPermissionOrBesidePrivateState)
{
    try {
        seedFor(false);
        FAIL() << "a seed was returned";
    } catch (const RenterdServiceError& error) {
        EXPECT_EQ(error.kind(), Kind::newSeedGenerationRequiresExplicitSetup);
    }
    const std::string refused =
        "The active Tessellarium seed is unavailable while existing private backup state is still present. "
        "Tessellarium refused to create a different seed; recover the existing seed to continue.";
    configuration.generatedWalletAddress = "addr:old";
    EXPECT_EQ(refusal(true), refused);
    configuration.generatedWalletAddress.reset();
    const auto engineState =
        std::filesystem::path(configuration.dataDirectoryPath).parent_path() / "BackupEngine";
    std::filesystem::create_directories(engineState);
    std::filesystem::permissions(engineState, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace);
    writeFileAtomically(engineState / "state.json", "{}", 0600);
    EXPECT_EQ(refusal(true), refused);
    std::filesystem::remove_all(engineState);
    schedulingSuspended = true;
    try {
        seedFor(true);
        FAIL() << "a seed was created while scheduling was suspended";
    } catch (const RenterdServiceError& error) {
        EXPECT_EQ(error.kind(), Kind::newSeedGenerationRequiresExplicitSetup);
    }
    EXPECT_FALSE(std::filesystem::exists(ran));
    EXPECT_FALSE(readActiveWalletSeedPhrase());
}

TEST_F(WalletSeedForLaunchTest, NewSeedComesFromTheSeedCommandAndIsStored)
{
    makeSupervisedService(false); // no metadata database: the account waits for its seed
    ASSERT_TRUE(service->seedCustody().currentAccountNeedsSeedRecoveryAfterLocalReset());
    const auto seed = seedFor(true);
    EXPECT_EQ(seed.seedPhrase,
              "Abandon  ability able about above absent absorb abstract absurd abuse access accident");
    EXPECT_EQ(seed.walletAddress, "addr:1");
    EXPECT_EQ(readActiveWalletSeedPhrase(), kSeed);
    EXPECT_FALSE(service->seedCustody().currentAccountNeedsSeedRecoveryAfterLocalReset());
}

} // namespace
