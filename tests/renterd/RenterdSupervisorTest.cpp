#include "core/TessellariumFreshInstallationOwnerMutationAuthorization.h"
#include "core/TessellariumMaintenanceCoordinator.h"
#include "core/TessellariumOperationGate.h"
#include "core/runtime/Cancellation.h"
#include "core/runtime/Sleep.h"
#include "platform/TimeSource.h"
#include "platform/base/AtomicFile.h"
#include "platform/base/DaemonBuildIdentity.h"
#include "platform/keychain/Keychain.h"
#include "platform/process/ChildProcess.h"
#include "renterd/RenterdServiceError.h"
#include "renterd/account/RenterdAccountActivity.h"
#include "renterd/client/RenterdFailureClassification.h"
#include "renterd/client/RenterdTransferSessionDelegate.h"
#include "renterd/internet/RenterdNetworkPolicyControl.h"
#include "renterd/livestate/RenterdLiveStateRefresher.h"
#include "renterd/seed/RenterdWalletSeedCustody.h"
#include "renterd/supervisor/RenterdConnectionSnapshot.h"
#include "tests/renterd/RenterdServiceFixture.h"
#include "tests/support/Failures.h"
#include "tests/support/FileContents.h"
#include "tests/support/LoopbackPort.h"
#include "tests/support/RunSync.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <csignal>
#include <fstream>

using namespace tess;
using namespace std::chrono_literals;
using test::kSeed;
using Kind = RenterdServiceError::Kind;
using test::ScriptedHttpServer;

namespace {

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
    RenterdCampaignFenceState fence;
    bool protectedLaunchAuthority = false;
    bool rollsBack = false;
    int rollBacks = 0;
    std::optional<Identity> identity;
    RenterdLaunchConfiguration configuration;
    std::vector<std::string> statuses;
    Subscription statusSubscription;
    // The bodies of the autopilot switches the daemon received.
    std::vector<std::string> autopilotSwitches;
    // What the daemon answers on its consensus and wallet routes (absent: 500).
    std::optional<nlohmann::json> consensusState;
    std::optional<nlohmann::json> walletState;
    // Requests under /api/hold are kept unanswered.
    std::vector<std::shared_ptr<ScriptedHttpServer::Connection>> heldConnections;
    // The flags of the internet policy's re-applications.
    std::vector<bool> policyApplications;
    // When set, the live-state refresh passes are this instead of the reads of the daemon.
    std::function<QCoro::Task<void>(std::stop_token)> refreshPass;

    void SetUp() override
    {
        resetActiveWalletSeedCache();
        makeSupervisedService();
        server.setHandler([this](const ScriptedHttpServer::Received& r, const auto& connection) {
            if (r.target.starts_with("/api/hold")) {
                heldConnections.push_back(connection);
            } else if (!identity) {
                connection->respond(404, "not found");
            } else if (r.target == "/api/bus/state") {
                connection->respond(identity->busStatus, identity->busStatus != 200
                                                             ? std::string("Unauthorized\n")
                                                             : nlohmann::json{{"network", identity->network},
                                                                              {"version", identity->version},
                                                                              {"commit", identity->commit}}
                                                                   .dump());
            } else if (r.target == "/api/bus/consensus/state" || r.target == "/api/bus/wallet") {
                const auto& answer = r.target == "/api/bus/wallet" ? walletState : consensusState;
                connection->respond(answer ? 200 : 500, answer ? answer->dump() : std::string("unavailable"));
            } else if (r.target == "/api/bus/autopilot" && r.method == "PUT") {
                autopilotSwitches.push_back(r.body);
                connection->respond(200, "");
            } else if (r.target == "/api/bus/autopilot") {
                // The document as a daemon keeps it; the seed-recovery switch-off reads it first.
                connection->respond(200, R"({"enabled":true})");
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
        c.campaignFenceState = [this] { return fence; };
        c.isProtectedLaunchAuthorizedUnderOwnerFreeze = [this] { return protectedLaunchAuthority; };
        c.sharedWarpRoot = [this] { return applicationSupport.path() / "Zira"; };
        c.rollBackRecoveredMetadata = [this](const RenterdLaunchConfiguration&) {
            ++rollBacks;
            return rollsBack;
        };
        c.applyCurrentPolicyToRenterd = [this](bool flag, std::stop_token) -> QCoro::Task<void> {
            policyApplications.push_back(flag);
            co_return;
        };
        if (refreshPass)
            c.liveStateRefreshPass = [this](RenterdLaunchConfiguration, std::string, std::stop_token token) {
                return refreshPass(token);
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

// Another program that holds the daemon's port gets no request, and so never the API password: the
// probe ends before its first request and says why in the log, once for as long as the port stays
// taken; once the daemon is the listener again the probe reads it (and a later refusal is logged anew).
TEST_F(SupervisorTest, AListenerThatIsNotTheDaemonNeverGetsThePassword)
{
    identity = Identity{};
    listenerIsTheDaemon = false;
    const std::string refusal = "Another program listens on " + configuration.httpAddress +
                                "; Tessellarium did not send it the daemon's API password.";
    const auto refusals = [&] {
        return std::count_if(log.begin(), log.end(), [&](const auto& entry) { return entry.message == refusal; });
    };
    for (int attempt = 0; attempt < 2; ++attempt)
        EXPECT_ANY_THROW(test::runSync(supervisor().readRuntimeIdentity(configuration, password(), {}, 4242)));
    EXPECT_TRUE(server.received().empty());
    EXPECT_EQ(refusals(), 1);
    // Each probe for the process also asked whether the listener is another daemon of this data
    // directory (the program's own, never told as another program); here it is not.
    EXPECT_EQ(listenerChecks, (std::vector<std::optional<std::int32_t>>{4242, std::nullopt, 4242, std::nullopt}));

    listenerIsTheDaemon = true;
    EXPECT_TRUE(test::runSync(supervisor().readRuntimeIdentity(configuration, password())));
    EXPECT_FALSE(server.received().empty());
    EXPECT_EQ(listenerChecks.back(), std::nullopt);
    listenerIsTheDaemon = false;
    EXPECT_ANY_THROW(test::runSync(supervisor().readRuntimeIdentity(configuration, password())));
    EXPECT_EQ(refusals(), 2);
}

// A daemon that has not bound its port yet is no other program: while nothing listens on the address
// the probe ends without a request and tells nothing, so the log never blames another program for a
// daemon that is still starting; once something that is not the daemon holds the port it says so.
TEST_F(SupervisorTest, NothingListeningYetIsNotToldAsAnotherProgram)
{
    identity = Identity{};
    listenerIsTheDaemon = false;
    auto unbound = configuration;
    unbound.httpAddress = "127.0.0.1:" + std::to_string(test::reserveLoopbackPort());
    const auto refusals = [&](const RenterdLaunchConfiguration& probed) {
        const std::string refusal = "Another program listens on " + probed.httpAddress +
                                    "; Tessellarium did not send it the daemon's API password.";
        return std::count_if(log.begin(), log.end(),
                             [&](const auto& entry) { return entry.message == refusal; });
    };
    EXPECT_ANY_THROW(test::runSync(supervisor().readRuntimeIdentity(unbound, password(), {}, 4242)));
    EXPECT_EQ(refusals(unbound), 0);
    EXPECT_ANY_THROW(test::runSync(supervisor().readRuntimeIdentity(configuration, password(), {}, 4242)));
    EXPECT_EQ(refusals(configuration), 1);
    EXPECT_TRUE(server.received().empty());
}

// Before a read the person started, a daemon that answers is adopted and the read goes on; while the API
// was not answering the status and the log say the daemon is being started for the operation, named by
// its trimmed title ("a storage read" when it has none). Under the owner freeze nothing is tried.
TEST_F(SupervisorTest, TheForegroundReadPreflightAdoptsADaemonThatAnswers)
{
    identity = Identity{};
    for (const auto& [given, title] : std::vector<std::pair<std::string, std::string>>{
             {"the backup restore", "the backup restore"}, {" \n ", "a storage read"}}) {
        SCOPED_TRACE(title);
        service->updateLiveState([](RenterdLiveState& state) { state.isApiResponsive = false; });
        test::runSync(supervisor().recoverReachabilityForForegroundStorageRead(given));
        EXPECT_TRUE(std::any_of(log.begin(), log.end(),
                                [&](const auto& entry) { return entry.message == "Starting Ziz3 Oreve before " + title; }));
    }
    freeze = true;
    EXPECT_EQ(test::failureTextOf([&] { test::runSync(supervisor().recoverReachabilityForForegroundStorageRead("x")); }),
              "Fresh Installation owner freeze rejected generic Ziz3 Oreve reachability recovery.");
    freeze = false;
}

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
        {"crash with output", "exit 1", "time\tERROR\tnode\tdatabase is locked {\"port\": 1}\n",
         nullptr, "renterd exited with code 1. Last renterd output: database is locked", "", true, ""},
        // Another program holds the address: the error says so, not only what the daemon printed.
        {"address taken", "exit 1", "time\tERROR\tnode\tbind: address already in use {\"port\": 1}\n",
         nullptr,
         "Ziz3 Oreve could not listen on " + address() +
             ": the address is in use by another program. Quit that program, or choose a free address with "
             "TESS_DAEMON_HTTP.",
         "", true, ""},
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

// ---- Stop, network suspension and the small tasks of other components ----

TEST_F(SupervisorTest, NetworkSuspensionPausesTheAccountStatusAndCancelsEveryRequestInFlight)
{
    // Held requests stay held: nothing times out while the clock stands still.
    VirtualClock::Install still{VirtualClock::Mode::manual};
    auto& account = service->accountActivity();
    account.setLastAccountTelemetryAttemptDate(now());
    const std::string get = "GET";
    std::exception_ptr telemetryFailure, apiFailure;
    bool telemetryEnded = false, apiEnded = false;
    auto ask = [&](std::string route, std::exception_ptr& failure, bool& ended) {
        return TaskHandle<void>::start([&, route](std::stop_token token) -> QCoro::Task<void> {
            try {
                auto sending =
                    service->sendDaemonRequest(get, route, std::nullopt, std::nullopt,
                                               configuration.httpAddress, password(), std::nullopt, token);
                co_await std::move(sending);
            } catch (...) {
                failure = std::current_exception();
            }
            ended = true;
        });
    };
    account.storeAccountStatusReportTask(ask("/api/hold/telemetry", telemetryFailure, telemetryEnded), "task-1");
    account.beginHeartbeat("heartbeat-1", TaskHandle<void>());
    auto api = ask("/api/hold/state", apiFailure, apiEnded);
    http::Request upload;
    upload.url = server.url("/api/hold/upload");
    upload.method = "PUT";
    std::optional<RenterdTransferSessionDelegate::Outcome<RenterdTransferSessionDelegate::UploadResult>>
        uploaded;
    service->client().transferSessionDelegate()->startUpload(
        *service->client().transferSession(), upload, std::nullopt, std::string(1024, 'u'), {}, {},
        std::nullopt, [&](auto outcome) { uploaded = std::move(outcome); });
    test::driveEventLoopUntil([&] { return heldConnections.size() == 3; });
    ASSERT_TRUE(account.isSendingAccountTelemetry());

    service->pauseAccountStatusForNetworkSuspension();

    const auto& paused = service->liveState.get().accountState;
    EXPECT_EQ(paused.serviceStatus, "reconnecting");
    EXPECT_EQ(paused.accountServiceErrorDescription,
              "Account status is paused while Tessellarium network use is disabled.");
    EXPECT_EQ(paused.publicationRevision, 1u);
    EXPECT_EQ(account.accountStateGeneration(), 1u);
    EXPECT_EQ(account.lastAccountTelemetryAttemptDate(), RenterdAccountActivity::distantPast());
    EXPECT_FALSE(account.hasActiveAccountTelemetryTask());
    EXPECT_FALSE(account.activeAccountTelemetryTaskID());
    EXPECT_FALSE(account.activeAccountTelemetryHeartbeatID());
    EXPECT_FALSE(account.isSendingAccountTelemetry());
    test::driveEventLoopUntil([&] { return telemetryEnded && apiEnded && uploaded.has_value(); });
    EXPECT_TRUE(isCancellationLikeError(telemetryFailure));
    EXPECT_TRUE(isCancellationLikeError(apiFailure));
    ASSERT_FALSE(uploaded->value);
    EXPECT_TRUE(isCancellationLikeError(uploaded->error));

    // A second pause raises the generation again; the state it shows is the same and is not republished.
    service->pauseAccountStatusForNetworkSuspension();
    EXPECT_EQ(account.accountStateGeneration(), 2u);
    EXPECT_EQ(service->liveState.get().accountState.publicationRevision, 1u);
    // An update of a superseded request is refused and changes nothing.
    EXPECT_THROW(service->liveStateRefresher().applyAccountStateUpdate(
                     TessellariumAccountStateUpdate::transportInterruption("late", 1, 2)),
                 TessellariumAccountStateTransitionError);
    EXPECT_EQ(service->liveState.get().accountState, paused);
}

TEST_F(SupervisorTest, OnlyTheSavingStopKeepsWhatARunningCapacityRefreshVerified)
{
    VirtualClock::Install still{VirtualClock::Mode::manual};
    auto& refresher = service->liveStateRefresher();
    const RenterdContractCapacityCacheEntry verified{4096, VirtualClock::defaultStart(),
                                                     VirtualClock::defaultStart()};
    const auto refreshThatWaits = [](std::stop_token token) -> QCoro::Task<void> {
        co_await sleepFor(std::chrono::hours(1), token);
    };
    const auto saved = [&] { return RenterdContractCapacityCache::loadSaved(settings).entriesByContractID; };

    refresher.startContractCapacityRefresh(refreshThatWaits);
    refresher.recordContractCapacity("dropped", verified);
    service->markRenterdStopped(false);
    EXPECT_FALSE(refresher.isContractCapacityRefreshRunning());
    EXPECT_TRUE(saved().empty());
    EXPECT_EQ(service->liveState.get().currentOperationDescription, "renterd was stopped.");

    refresher.startContractCapacityRefresh(refreshThatWaits);
    refresher.recordContractCapacity("kept", verified);
    service->markRenterdStopped(true);
    EXPECT_FALSE(refresher.isContractCapacityRefreshRunning());
    const auto afterSavingStop = saved();
    ASSERT_EQ(afterSavingStop.size(), 2u);
    EXPECT_EQ(afterSavingStop.at("kept"), verified);
    EXPECT_EQ(service->liveState.get().currentOperationDescription, "renterd was stopped.");

    // Without a running refresh there is nothing of a refresh's to save.
    refresher.recordContractCapacity("later", verified);
    service->markRenterdStopped(true);
    EXPECT_EQ(saved().count("later"), 0u);
}

TEST_F(SupervisorTest, DiagnosticsStopSuppressesAutomaticStartsAndThePolicyIsAppliedAgain)
{
    supervisor().startDiagnosticsStopTask();
    EXPECT_TRUE(supervisor().isDiagnosticsStopTaskRunning());
    test::driveEventLoopUntil([&] { return !supervisor().isDiagnosticsStopTaskRunning(); });
    EXPECT_TRUE(supervisor().isAutomaticStartSuppressed());
    EXPECT_TRUE(logged("Stopping renterd."));
    EXPECT_TRUE(
        logged("No adopted renterd process matched the current launch configuration. Marking renterd as "
               "stopped."));
    EXPECT_EQ(service->liveState.get().currentOperationDescription, "renterd was stopped.");

    supervisor().startPolicyReapplicationTask();
    test::driveEventLoopUntil([&] { return !supervisor().isPolicyReapplicationTaskRunning(); });
    EXPECT_EQ(policyApplications, std::vector<bool>{true});

    // A service that is gone before its diagnostics stop ran is not touched.
    log.clear();
    supervisor().startDiagnosticsStopTask();
    statusSubscription = Subscription();
    service.reset();
    test::drainEvents();
    EXPECT_TRUE(log.empty());
}

// ---- Daemon loss ----

TEST_F(SupervisorTest, ManagedProcessGoneBeforeItsAPIAnsweredIsRestartedUnlessStopped)
{
    struct Case {
        const char* name;
        bool policy, stopRequested, suppressed, durableSession;
        bool restarts;
        std::string status; // the final one when no restart follows
    };
    const std::vector<Case> cases = {
        {"internet policy", true, false, false, false, false,
         "Ziz3 Oreve network activity is stopped by internet policy."},
        {"requested stop", false, true, false, false, false, "renterd was stopped."},
        {"suppressed starts", false, false, true, false, false, "renterd was stopped."},
        {"requested stop with a durable upload", false, true, false, true, true, ""},
        {"suppressed starts with a durable upload", false, false, true, true, true, ""},
        {"unexpected", false, false, false, false, true, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        makeSupervisedService();
        log.clear();
        statuses.clear();
        auto process = endedManagedProcess("exit 0");
        const auto pid = process->processIdentifier();
        service->isNetworkSuspendedByInternetPolicy.set(c.policy);
        if (c.stopRequested)
            supervisor().requestTermination();
        supervisor().setAutomaticStartSuppressed(c.suppressed);
        if (c.durableSession)
            service->objectTransfer().beginDurableBackupUploadSession();

        supervisor().handleManagedProcessDisappearedBeforeAPI(pid);

        EXPECT_FALSE(supervisor().managedProcess());
        EXPECT_FALSE(service->liveState.get().isProcessRunning);
        EXPECT_FALSE(supervisor().didRequestTermination());
        EXPECT_EQ(supervisor().isAutomaticRestartPending(), c.restarts);
        const std::string line = "Managed renterd process " + std::to_string(pid) +
                                 " disappeared before the API became reachable. Resetting renterd state and "
                                 "scheduling a restart.";
        EXPECT_EQ(logged(line), c.restarts);
        if (c.restarts) {
            EXPECT_FALSE(supervisor().isAutomaticStartSuppressed());
            EXPECT_NE(std::find(statuses.begin(), statuses.end(), "renterd is offline."), statuses.end());
            EXPECT_EQ(service->liveState.get().currentOperationDescription,
                      "Retrying renterd in 1 seconds...");
        } else {
            EXPECT_EQ(service->liveState.get().currentOperationDescription, c.status);
        }
        supervisor().cancelLifecycleTasks();
    }
}

TEST_F(SupervisorTest, RunningDaemonLostEndsADurableSessionAndIsRestartedUnlessStopped)
{
    struct Case {
        const char* name;
        bool policy, stopRequested, durableSession;
        std::int64_t shards, requiredReady;
        bool restarts;
        std::string shownStatus;
    };
    const std::vector<Case> cases = {
        {"outside a session", false, false, false, 10, 15, true, "renterd is offline."},
        {"during a durable upload", false, false, true, 30, 30, true,
         "Restarting renterd for durable upload recovery."},
        {"requested stop", false, true, true, 20, 20, false, "renterd was stopped."},
        {"internet policy", true, false, false, 10, 15, false, "renterd was stopped."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        makeSupervisedService();
        log.clear();
        statuses.clear();
        service->updateLiveState([&](RenterdLiveState& state) {
            state.requiredUploadShardCount = c.shards;
            state.isProcessRunning = true;
            state.isApiResponsive = true;
            state.uploadWorkerAccountReadyCount = 7;
        });
        service->isNetworkSuspendedByInternetPolicy.set(c.policy);
        if (c.stopRequested)
            supervisor().requestTermination();
        if (c.durableSession)
            service->objectTransfer().beginDurableBackupUploadSession();

        supervisor().handleRunningDaemonLost();

        const auto& state = service->liveState.get();
        EXPECT_FALSE(state.isProcessRunning);
        EXPECT_FALSE(state.isApiResponsive);
        EXPECT_EQ(state.uploadWorkerAccountReadyCount, 0);
        EXPECT_EQ(state.uploadWorkerAccountRequiredReadyCount, c.requiredReady);
        EXPECT_FALSE(service->objectTransfer().isDurableBackupUploadSessionActive());
        EXPECT_EQ(service->objectTransfer().durableBackupUploadSessionDepth(), 0);
        EXPECT_FALSE(state.isUsingDurableBackupUploadMode);
        EXPECT_NE(std::find(statuses.begin(), statuses.end(), c.shownStatus), statuses.end())
            << ::testing::PrintToString(statuses);
        if (!c.durableSession || !c.restarts) {
            EXPECT_EQ(std::find(statuses.begin(), statuses.end(),
                                "Restarting renterd for durable upload recovery."),
                      statuses.end());
        }
        EXPECT_EQ(supervisor().isAutomaticRestartPending(), c.restarts);
        EXPECT_EQ(logged("The running renterd process is no longer available. Resetting renterd state and "
                         "scheduling a restart."),
                  c.restarts);
        supervisor().cancelLifecycleTasks();
    }
}

TEST_F(SupervisorTest, RefreshHandsAManagedProcessThatNeverAnsweredToTheLossHandling)
{
    // A process of ours that is no daemon: the process table does not list it as one.
    auto process = ChildProcess::launch({"/bin/sleep", {"30"}, {}, {}}, nullptr, nullptr);
    supervisor().installManagedProcess(process);
    service->liveStateRefresher().scheduleLiveStateRefresh(configuration, password());
    const std::string line = "Managed renterd process " + std::to_string(process->processIdentifier()) +
                             " disappeared before the API became reachable. Resetting renterd state and "
                             "scheduling a restart.";
    test::driveEventLoopUntil([&] { return logged(line); });
    supervisor().cancelLifecycleTasks();
    EXPECT_FALSE(supervisor().managedProcess());
    EXPECT_FALSE(service->liveStateRefresher().isRefreshScheduled());
    process->sendSignal(SIGKILL);
    process->waitUntilExit();
}

TEST_F(SupervisorTest, RefreshHandsAnAdoptedDaemonThatWentAwayToTheLossHandling)
{
    identity = Identity{};
    consensusState = nlohmann::json{{"blockHeight", 10}, {"synced", true}};
    // Time moves only when the test says so: the refresh waits out its pauses, never a request's time-out.
    VirtualClock::Install paced{VirtualClock::Mode::manual};
    ASSERT_TRUE(test::runSync(supervisor().adoptExistingDaemon(true)));
    ASSERT_TRUE(service->liveStateRefresher().isRefreshScheduled());
    paced->advance(15s);
    test::drainEvents();
    EXPECT_TRUE(service->liveState.get().isApiResponsive);
    EXPECT_FALSE(logged("The running renterd process is no longer available. Resetting renterd state and "
                        "scheduling a restart."));

    identity.reset(); // nothing answers any more, and no daemon process serves the data directory
    paced->advance(15s);
    test::driveEventLoopUntil([&] {
        return logged("The running renterd process is no longer available. Resetting renterd state and "
                      "scheduling a restart.");
    });
    EXPECT_TRUE(supervisor().isAutomaticRestartPending());
    supervisor().cancelLifecycleTasks();
    EXPECT_FALSE(service->liveStateRefresher().isRefreshScheduled());
    EXPECT_FALSE(service->liveState.get().isApiResponsive);
    EXPECT_NE(std::find(statuses.begin(), statuses.end(), "renterd is offline."), statuses.end());
}

// A refresh before any daemon ran (as at every launch) has nothing to lose: it neither says a daemon
// went away nor schedules a restart of its own.
TEST_F(SupervisorTest, ARefreshBeforeAnyDaemonRanLosesNothing)
{
    VirtualClock::Install paced{VirtualClock::Mode::manual};
    identity.reset();
    ASSERT_FALSE(service->liveState.get().isProcessRunning);
    test::runSync(service->liveStateRefresher().refreshLiveState(configuration, password(), {}));
    EXPECT_FALSE(logged("The running renterd process is no longer available. Resetting renterd state and "
                        "scheduling a restart."));
    EXPECT_FALSE(supervisor().isAutomaticRestartPending());
    supervisor().cancelLifecycleTasks();
}

TEST_F(SupervisorTest, RecoveredMetadataHandoffIsCommittedOnceConsensusAndTheWalletScanCaughtUp)
{
    const auto folder = std::filesystem::path(configuration.dataDirectoryPath) / "RecoveryBootstrap";
    const auto journal = folder / "RecoveredMetadataRestoreJournal.json";
    const auto writeJournal = [&] {
        std::filesystem::create_directories(folder);
        std::ofstream(journal) << "{}";
    };
    const std::string committed =
        "Committed the crash-safe recovered renterd metadata handoff after consensus "
        "and wallet scanning synchronized.";
    struct Case {
        const char* name;
        std::optional<std::uint64_t> height;
        std::optional<bool> synced;
        std::optional<std::uint64_t> scan;
        bool commits;
    };
    const std::vector<Case> cases = {
        {"three blocks behind", 1000, true, 997, true},
        {"four blocks behind", 1000, true, 996, false},
        {"ahead", 1000, true, 1200, true},
        {"not synced", 1000, false, 1000, false},
        {"consensus failed", std::nullopt, std::nullopt, 1000, false},
        {"wallet failed", 1000, true, std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        makeSupervisedService();
        log.clear();
        writeJournal();
        supervisor().commitRecoveredMetadataHandoffIfSynced(c.height, c.synced, c.scan, configuration);
        EXPECT_EQ(std::filesystem::exists(journal), !c.commits);
        EXPECT_EQ(logged(committed), c.commits);
        EXPECT_EQ(service->liveState.get().recoveredMetadataRestoreStatus,
                  c.commits ? "Recovered metadata is synced against compact consensus." : "Not running.");
        std::filesystem::remove(journal);
    }

    // Without a journal there is nothing to commit.
    log.clear();
    supervisor().commitRecoveredMetadataHandoffIfSynced(1000, true, 1000, configuration);
    EXPECT_TRUE(log.empty());

    // A journal that cannot be removed is reported and kept; the commit is not claimed.
    std::filesystem::create_directories(journal / "evidence");
    supervisor().commitRecoveredMetadataHandoffIfSynced(1000, true, 1000, configuration);
    EXPECT_TRUE(std::filesystem::exists(journal));
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log.front().source, "Recovery");
    EXPECT_EQ(log.front().kind, "error");
    EXPECT_TRUE(log.front().message.starts_with(
        "Recovered renterd metadata is synced, but its completed rollback journal could not be removed: "))
        << log.front().message;
    EXPECT_EQ(service->liveState.get().recoveredMetadataRestoreStatus, "Not running.");
    std::filesystem::remove_all(journal);

    // The refresh pass commits it when the daemon reports the figures.
    VirtualClock::Install still{VirtualClock::Mode::manual};
    writeJournal();
    identity = Identity{};
    consensusState = nlohmann::json{{"blockHeight", 1000}, {"synced", true}};
    walletState =
        nlohmann::json{{"spendable", "0"}, {"confirmed", "0"}, {"address", "addr"}, {"scanHeight", 997}};
    test::runSync(service->liveStateRefresher().refreshLiveState(configuration, password()));
    EXPECT_FALSE(std::filesystem::exists(journal));
    EXPECT_TRUE(logged(committed));
    EXPECT_EQ(service->liveState.get().recoveredMetadataRestoreStatus,
              "Recovered metadata is synced against compact consensus.");
}

// ---- Recovery restarts ----

TEST_F(SupervisorTest, RestoreRecoveryIsSilentUnderThePolicyAndGivesUpOnLongMaintenance)
{
    service->isNetworkSuspendedByInternetPolicy.set(true);
    test::runSync(service->recoverForBackupRestore());
    EXPECT_TRUE(log.empty());
    EXPECT_FALSE(service->liveState.get().lastErrorDescription);
    EXPECT_FALSE(supervisor().isStartupTaskRunning());

    service->isNetworkSuspendedByInternetPolicy.set(false);
    supervisor().setLocalDatabaseMaintenanceActive(true);
    const auto start = now();
    test::runSync(service->recoverForBackupRestore());
    EXPECT_GE(now() - start, 600s);
    EXPECT_LT(now() - start, 601s);
    EXPECT_EQ(
        service->liveState.get().lastErrorDescription,
        "Failed to recover renterd reachability for one backup restore retry: Timed out waiting for Ziz3 "
        "Oreve database maintenance to finish.");
    EXPECT_FALSE(supervisor().isStartupTaskRunning());
}

TEST_F(SupervisorTest, RecoveryRestartForgetsAStaleHandleRestartsAndWaitsThirtySeconds)
{
    struct Case {
        const char* name;
        bool restore;
        bool withHandle;
        std::string operation, lostReachability, timeout;
    };
    const std::vector<Case> cases = {
        {"publication with a stale handle", false, true, "Recovering renterd for durable backup publication.",
         "Backup upload recovery is restarting renterd after losing API reachability.",
         "renterd did not become responsive again during backup upload recovery."},
        {"restore with a stale handle", true, true, "Recovering renterd for backup restore.",
         "Backup restore recovery is restarting renterd after losing API reachability.",
         "renterd did not become responsive again during backup restore recovery."},
        {"restore without a handle", true, false, "Recovering renterd for backup restore.",
         "Backup restore recovery is restarting renterd after losing API reachability.",
         "renterd did not become responsive again during backup restore recovery."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        makeSupervisedService();
        log.clear();
        statuses.clear();
        std::optional<std::int32_t> pid;
        if (c.withHandle)
            pid = endedManagedProcess("exit 0")->processIdentifier();
        const auto start = now();
        std::string failure;
        if (c.restore) {
            test::runSync(service->recoverForBackupRestore());
            failure = service->liveState.get().lastErrorDescription.value_or("");
        } else {
            failure = test::failureTextOf([&] {
                test::runSync(service->recoverForDurableBackupPublication(configuration, password()));
            });
        }
        supervisor().cancelLifecycleTasks();
        EXPECT_EQ(failure,
                  c.restore
                      ? "Failed to recover renterd reachability for one backup restore retry: " + c.timeout
                      : c.timeout);
        EXPECT_GE(now() - start, 30s);
        EXPECT_FALSE(supervisor().managedProcess());
        EXPECT_NE(std::find(statuses.begin(), statuses.end(), c.operation), statuses.end());
        const auto position = [&](const std::string& message) {
            return std::find_if(log.begin(), log.end(), [&](const auto& e) { return e.message == message; }) -
                   log.begin();
        };
        const auto staleLine = std::string(c.restore ? "Backup restore" : "Backup upload") +
                               " recovery detected a stale managed renterd handle " +
                               std::to_string(pid.value_or(0)) +
                               ". Resetting launch state before restarting renterd.";
        const auto lost = position(c.lostReachability);
        ASSERT_LT(lost, static_cast<std::ptrdiff_t>(log.size()));
        if (c.withHandle) {
            EXPECT_LT(position(staleLine), lost);
        } else {
            EXPECT_EQ(position(staleLine), static_cast<std::ptrdiff_t>(log.size()));
        }
        EXPECT_LT(lost, position("Starting renterd."));
        for (const auto& entry : log)
            EXPECT_EQ(entry.message.find("stopped managed renterd handle"), std::string::npos);
    }
}

// A recovery given its step's deadline ends there even while the adopted daemon's live-state refresh
// is still reading it (a slow daemon's two passes took a commit wait seconds past its deadline); the
// refresh cut short leaves no drain behind, and without a deadline the recovery still waits for it.
TEST_F(SupervisorTest, ARecoveryEndsAtItsDeadlineWhileTheAdoptionsRefreshRunsOn)
{
    identity = Identity{};
    int begun = 0, cut = 0;
    refreshPass = [&](std::stop_token token) -> QCoro::Task<void> {
        ++begun;
        try {
            co_await sleepFor(40s, token);
        } catch (const CancellationError&) {
            ++cut;
        }
    };
    struct Case {
        const char* name;
        std::optional<std::chrono::seconds> deadline; // from the start of the recovery
        std::chrono::seconds took;
        int cut;
    };
    const std::vector<Case> cases = {
        {"deadline during the refresh", 5s, 5s, 1},
        {"deadline already passed", -1s, 0s, 1},
        // Its own pass and the one the refresh loop asks for meanwhile.
        {"no deadline", std::nullopt, 80s, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        makeSupervisedService();
        log.clear();
        begun = cut = 0;
        const auto start = now();
        std::optional<std::chrono::system_clock::time_point> deadline;
        if (c.deadline)
            deadline = start + *c.deadline;
        test::runSync(
            supervisor().recoverForDurableBackupPublication(configuration, password(), {}, deadline));
        EXPECT_EQ(now() - start, c.took);
        EXPECT_EQ(cut, c.cut);
        EXPECT_GE(begun, 1);
        EXPECT_FALSE(logged("Starting renterd.")) << "the daemon that answers is adopted";
        service->liveStateRefresher().stopRefresh();
        test::drainEvents();
        EXPECT_FALSE(service->liveStateRefresher().isRefreshingLiveState())
            << "a refresh still holds the drain";
        supervisor().cancelLifecycleTasks();
    }
}

TEST_F(SupervisorTest, RecoveryRestartAdoptsADaemonThatAnswersAndGivesWayToLifecycleTransitions)
{
    std::optional<VirtualClock::Install> still{VirtualClock::Mode::manual};
    identity = Identity{};
    consensusState = nlohmann::json{{"blockHeight", 10}, {"synced", true}};
    statuses.clear();
    test::runSync(service->recoverForBackupRestore());
    // The adoption is announced; the refresh that follows describes the daemon it found.
    EXPECT_NE(std::find(statuses.begin(), statuses.end(), "Connected to an existing renterd daemon."), statuses.end())
        << ::testing::PrintToString(statuses);
    EXPECT_EQ(service->liveState.get().currentOperationDescription, "Wallet is empty and needs Siacoin funding.");
    EXPECT_FALSE(service->liveState.get().lastErrorDescription);
    EXPECT_FALSE(logged("Starting renterd."));
    for (const auto& entry : log)
        EXPECT_EQ(entry.message.find("recovery"), std::string::npos) << entry.message;
    test::runSync(service->recoverForDurableBackupPublication(configuration, password()));
    EXPECT_FALSE(logged("Starting renterd."));
    still.reset();

    struct Transition {
        const char* name;
        std::function<void(RenterdSupervisor&)> begin;
    };
    const std::vector<Transition> transitions = {
        {"requested stop", [](RenterdSupervisor& s) { s.requestTermination(); }},
        {"suppressed starts", [](RenterdSupervisor& s) { s.setAutomaticStartSuppressed(true); }},
        {"state replacement", [](RenterdSupervisor& s) { s.beginRenterdStateReplacement(); }},
    };
    for (const auto& t : transitions) {
        SCOPED_TRACE(t.name);
        makeSupervisedService();
        log.clear();
        t.begin(supervisor());
        EXPECT_NO_THROW(test::runSync(service->recoverForBackupRestore()));
        EXPECT_FALSE(service->liveState.get().lastErrorDescription);
        EXPECT_THROW(test::runSync(service->recoverForDurableBackupPublication(configuration, password())),
                     CancellationError);
        EXPECT_FALSE(logged("Starting renterd."));
    }
}

// ---- The managed launch's failures ----

// The bundle's resources for one test: empty, or with a stand-in daemon that never answers.
class ScopedResources {
public:
    explicit ScopedResources(const std::filesystem::path& folder) : folder_(folder)
    {
        if (const char* value = std::getenv("TESSELLARIUM_RESOURCES"))
            previous_ = value;
        std::filesystem::create_directories(folder_ / "BundledDuv3Ozodozu");
        ::setenv("TESSELLARIUM_RESOURCES", folder_.c_str(), 1);
    }
    ~ScopedResources()
    {
        if (previous_)
            ::setenv("TESSELLARIUM_RESOURCES", previous_->c_str(), 1);
        else
            ::unsetenv("TESSELLARIUM_RESOURCES");
    }
    void installSilentDaemon() const { installDaemonScript("#!/bin/sh\nsleep 30\n"); }
    void installDaemonScript(const std::string& script) const
    {
        writeFileAtomically(folder_ / "BundledDuv3Ozodozu" / "duv3ozodozu", script, 0700);
    }

private:
    std::filesystem::path folder_;
    std::optional<std::string> previous_;
};

// A daemon that cannot take its address (another program holds it) ends at once; the launch does not
// wait out its two minutes, and the error says the address is in use.
TEST_F(SupervisorTest, ADaemonWhoseAddressIsTakenSaysSoAtOnce)
{
    ScopedResources resources(applicationSupport.path() / "resources-address-taken");
    resources.installDaemonScript("#!/bin/sh\n"
                                  "echo \"failed to start the daemon: failed to listen on $RENTERD_HTTP: listen tcp "
                                  "127.0.0.1:1: bind: address already in use\"\n"
                                  "exit 1\n");
    storeActiveWalletSeed(kSeed);
    makeSupervisedService();
    identity.reset();
    const auto started = tess::now();
    test::runSync(supervisor().prepareAndLaunchManagedDaemon(false, {}));
    // The error is shown as the process's output is read; the restart is planned once its end is seen.
    ASSERT_TRUE(test::driveEventLoopUntilWithin([&] {
        return service->liveState.get().lastErrorDescription.value_or("").find("in use") != std::string::npos &&
               (supervisor().isAutomaticRestartPending() || supervisor().isPreparingLaunch());
    }));
    EXPECT_LT(tess::now() - started, std::chrono::seconds(120));
    const std::string held =
        "Ziz3 Oreve could not listen on " + configuration.httpAddress +
        ": the address is in use by another program. Quit that program, or choose a free "
        "address with TESS_DAEMON_HTTP.";
    EXPECT_EQ(service->liveState.get().lastErrorDescription.value_or(""), held);
    // Waits for what only a running daemon brings learn it from the supervisor, in the same words, until
    // a daemon answers on that address.
    EXPECT_EQ(supervisor().cannotRunReason(), held);
    // A wait for whichever daemon runs ends with that reason instead of sitting out its bound.
    const auto waited = tess::now();
    try {
        test::runSync(supervisor().waitForAPIResponse(configuration, password(), "late.", true, 900));
        ADD_FAILURE() << "a daemon answered on a held address";
    } catch (const RenterdServiceError& error) {
        EXPECT_EQ(error.kind(), RenterdServiceError::Kind::databaseMaintenanceFailed);
        EXPECT_EQ(std::string(error.what()), held);
    }
    EXPECT_LT(tess::now() - waited, std::chrono::seconds(120));
    // It is tried again later, as any daemon that ended (the wait above): the other program may let the
    // address go.
    supervisor().cancelLifecycleTasks();
    if (const auto process = supervisor().managedProcess()) {
        process->removeTerminationHandler();
        process->sendSignal(SIGKILL);
        process->waitUntilExit();
    }
    supervisor().recordAPIAnswer(false);
    EXPECT_EQ(supervisor().cannotRunReason(), std::nullopt);
    deleteActiveWalletSeed();
}

TEST_F(SupervisorTest, ManagedLaunchFailuresShowTheirTextsAndRestartOnlyWhenTheyShould)
{
    struct Case {
        const char* name;
        bool executable, seed, answers, stopRequested;
        TessellariumOperationKind gateKind;
        bool restarts;
        std::string shownStatus, lastError, logLine; // empty: none
        bool processLeftRunning;
        // A Recovery Lab setup change is bringing up its fresh daemon.
        bool recoveryLabTransition = false;
    };
    using K = TessellariumOperationKind;
    const std::vector<Case> cases = {
        {"missing executable", false, true, false, false, K::idle, true, "renterd failed to launch.",
         "The bundled renterd binary is missing from the app resources.", "", false},
        {"missing executable during a seed recovery", false, true, false, false, K::seedRecovery, true,
         "Ziz3 Oreve is reconnecting in the background.", "",
         "Setup or seed recovery kept its verified account state while Ziz3 Oreve retried an interrupted "
         "startup "
         "in the background.",
         false},
        {"missing executable during a Recovery Lab fresh-consensus transition", false, true, false, false,
         K::idle, true, "Ziz3 Oreve is reconnecting in the background.", "",
         "Setup or seed recovery kept its verified account state while Ziz3 Oreve retried an interrupted "
         "startup in the background.",
         false, true},
        {"missing executable, this build's daemon answers", false, true, true, false, K::idle, false,
         "Connected to an existing renterd daemon.", "", "", false},
        {"missing executable after a stop request", false, true, false, true, K::idle, false,
         "Preparing renterd...", "", "", false},
        {"no seed and none may be made", true, false, false, false, K::idle, false,
         "Waiting for an account choice.", "", "", false},
        {"launched but silent for 120 s", true, true, false, false, K::idle, true,
         "Ziz3 Oreve is still starting. Retrying automatically.", "",
         "The owned Ziz3 Oreve process needed longer to expose its API. Tessellarium kept the account safe "
         "and "
         "scheduled automatic recovery.",
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedResources resources(applicationSupport.path() / (std::string("resources-") + c.name));
        if (c.executable)
            resources.installSilentDaemon();
        deleteActiveWalletSeed();
        if (c.seed)
            storeActiveWalletSeed(kSeed);
        makeSupervisedService();
        if (c.recoveryLabTransition)
            service->allowRecoveryLabFreshConsensusTransitionStart();
        log.clear();
        statuses.clear();
        gate.activeKind = c.gateKind;
        identity = c.answers ? std::optional<Identity>(Identity{}) : std::nullopt;
        consensusState = nlohmann::json{{"blockHeight", 10}, {"synced", true}};
        if (c.stopRequested)
            supervisor().requestTermination();
        // Only the silent daemon's 120 s wait needs time to pass by itself.
        std::optional<VirtualClock::Install> still;
        if (!c.processLeftRunning)
            still.emplace(VirtualClock::Mode::manual);

        test::runSync(supervisor().prepareAndLaunchManagedDaemon(false, {}));

        const auto& state = service->liveState.get();
        EXPECT_FALSE(supervisor().isPreparingLaunch());
        EXPECT_NE(std::find(statuses.begin(), statuses.end(), c.shownStatus), statuses.end())
            << ::testing::PrintToString(statuses);
        EXPECT_EQ(state.lastErrorDescription.value_or(""), c.lastError);
        if (!c.logLine.empty()) {
            EXPECT_TRUE(logged(c.logLine));
        }
        EXPECT_EQ(supervisor().isAutomaticRestartPending(), c.restarts);
        if (c.restarts) {
            EXPECT_EQ(state.currentOperationDescription, "Retrying renterd in 1 seconds...");
        } else if (c.answers) {
            // The adoption's text was shown (above); the refresh that follows it describes the daemon
            // it found: synced, with a wallet nobody has read yet.
            EXPECT_EQ(state.currentOperationDescription, "Wallet is empty and needs Siacoin funding.");
        } else {
            EXPECT_EQ(state.currentOperationDescription, c.shownStatus);
        }
        EXPECT_EQ(state.isProcessRunning, c.processLeftRunning || c.answers);
        EXPECT_EQ(state.isApiResponsive, c.answers);
        const auto process = supervisor().managedProcess();
        EXPECT_EQ(process && process->isRunning(), c.processLeftRunning);
        supervisor().cancelLifecycleTasks();
        if (process) {
            process->removeTerminationHandler();
            process->sendSignal(SIGKILL);
            process->waitUntilExit();
        }
    }
    deleteActiveWalletSeed();
}

// ---- The automatic restart ----

TEST_F(SupervisorTest, AutomaticRestartReconnectsReplacesOrForgetsTheOwnedProcessBeforeItStarts)
{
    VirtualClock::Install still{VirtualClock::Mode::manual};
    // The restart is for the saved account.
    storeActiveWalletSeed(kSeed);
    enum class Handle { ended, silent, answering };
    struct Case {
        const char* name;
        Handle handle;
        std::function<void(RenterdService&)> meanwhile; // after scheduling, before the back-off ends
        bool starts;
        std::vector<std::string> logLines;
        std::string shownStatus; // empty: none expected
    };
    const auto silentLine = "The owned Ziz3 Oreve process stayed unavailable through its recovery window. "
                            "Tessellarium is replacing "
                            "it cleanly.";
    const std::vector<Case> cases = {
        {"handle of an ended process", Handle::ended, nullptr, true, {}, "renterd was stopped."},
        {"owned process that does not answer",
         Handle::silent,
         nullptr,
         true,
         {silentLine},
         "Reconnecting to Ziz3 Oreve."},
        {"owned process that answers",
         Handle::answering,
         nullptr,
         false,
         {},
         "Connected to an existing renterd daemon."},
        {"stop requested during the back-off",
         Handle::ended,
         [](RenterdService& s) { s.supervisor().requestTermination(); },
         false,
         {},
         ""},
        {"internet policy during the back-off",
         Handle::ended,
         [](RenterdService& s) { s.isNetworkSuspendedByInternetPolicy.set(true); },
         false,
         {},
         ""},
        {"owner freeze during the back-off",
         Handle::ended,
         [this](RenterdService&) { freeze = true; },
         false,
         {},
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        freeze = false;
        makeSupervisedService();
        log.clear();
        statuses.clear();
        std::shared_ptr<ChildProcess> process;
        if (c.handle == Handle::ended) {
            process = endedManagedProcess("exit 0");
        } else {
            process = ChildProcess::launch({"/bin/sleep", {"30"}, {}, {}}, nullptr, nullptr);
            supervisor().installManagedProcess(process);
        }
        identity = c.handle == Handle::answering ? std::optional<Identity>(Identity{}) : std::nullopt;
        consensusState = nlohmann::json{{"blockHeight", 10}, {"synced", true}};

        supervisor().scheduleAutomaticRestart();
        ASSERT_EQ(service->liveState.get().currentOperationDescription, "Retrying renterd in 1 seconds...");
        if (c.meanwhile)
            c.meanwhile(*service);
        test::drainEvents(); // the restart task is asleep on its back-off
        still->advance(1s);
        test::driveEventLoopUntil([&] { return !supervisor().isAutomaticRestartPending(); });
        test::drainEvents();

        EXPECT_EQ(logged("Starting renterd."), c.starts) << ::testing::PrintToString(statuses);
        for (const auto& line : c.logLines)
            EXPECT_TRUE(logged(line)) << line;
        if (!c.shownStatus.empty()) {
            EXPECT_NE(std::find(statuses.begin(), statuses.end(), c.shownStatus), statuses.end())
                << ::testing::PrintToString(statuses);
        }
        if (c.handle == Handle::silent) {
            EXPECT_TRUE(logged("Managed renterd process handle " +
                               std::to_string(process->processIdentifier()) +
                               " was stale. Marking renterd as stopped."));
        }
        // Forgotten when it had ended or was replaced; kept when it answered or nothing happened.
        const bool kept = c.handle == Handle::answering || !c.starts;
        EXPECT_EQ(supervisor().managedProcess() == process, kept);
        supervisor().cancelLifecycleTasks();
        if (process->isRunning()) {
            process->sendSignal(SIGKILL);
            process->waitUntilExit();
        }
    }
    freeze = false;
    deleteActiveWalletSeed();
}

// ---- The quarantine of a daemon retained across an owner freeze ----

TEST_F(SupervisorTest, QuarantineKeepsAutomaticStartsSuppressedAndClearsItsSlot)
{
    // A completed setup's configuration, which records the wallet address.
    configuration.generatedWalletAddress = "addr:quarantine";
    configuration = service->persistLaunchConfiguration(configuration);
    freeze = true;
    auto& protectedDaemon = service->protectedCheckpointReadDaemon();

    // The configuration cannot be read: nothing is stopped, automatic starts stay suppressed.
    const auto file =
        std::filesystem::path(configuration.dataDirectoryPath) / std::string(kRenterdLaunchSettingsFileName);
    const auto savedBytes = test::readFileBytes(file);
    const std::string saved(savedBytes.begin(), savedBytes.end());
    writeFileAtomically(file, "not a configuration", 0600);
    service->startRetainedOwnerFreezeDaemonQuarantine();
    ASSERT_TRUE(protectedDaemon.quarantineTaskID());
    test::driveEventLoopUntil([&] { return !protectedDaemon.isQuarantineRunning(); });
    EXPECT_TRUE(supervisor().isAutomaticStartSuppressed());
    EXPECT_FALSE(protectedDaemon.quarantineTaskID());
    EXPECT_FALSE(logged("Stopping renterd."));

    // Readable: the exact daemon is stopped (none runs here) and starts stay suppressed after it.
    writeFileAtomically(file, saved, 0600);
    makeSupervisedService();
    log.clear();
    service->startRetainedOwnerFreezeDaemonQuarantine();
    test::driveEventLoopUntil(
        [&] { return !service->protectedCheckpointReadDaemon().isQuarantineRunning(); });
    EXPECT_TRUE(logged("Stopping renterd."));
    EXPECT_TRUE(supervisor().isAutomaticStartSuppressed());
    EXPECT_FALSE(service->protectedCheckpointReadDaemon().quarantineTaskID());
    EXPECT_EQ(service->liveState.get().currentOperationDescription, "renterd was stopped.");
    freeze = false;
}

} // namespace

namespace {

TEST_F(SupervisorTest, APendingRecoveryLabSetupChangeKeepsEveryOtherStartOut)
{
    // Launch recovery is about to put the previous setup back; a daemon started now would run on the
    // setup that is being replaced.
    for (const char* journal :
         {"RecoveryLabArchiveTransaction.json", "RecoveryLabConsensusTransition.json"}) {
        SCOPED_TRACE(journal);
        test::writeFileBytes(applicationSupport.path() / journal, "{}");
        log.clear();
        EXPECT_FALSE(service->startRenterdIfAllowed(true, false, false));
        EXPECT_EQ(service->liveState.get().currentOperationDescription,
                  "Recovering an interrupted setup transition.");
        EXPECT_TRUE(log.empty());
        std::filesystem::remove(applicationSupport.path() / journal);
    }
}

// Under the owner freeze no start runs; one that needs the saved account keeps that daemon stopped
// (once: a quarantine under way is not started again), unless the protected launch is authorised.
TEST_F(SupervisorTest, StartsUnderTheOwnerFreezeNeverRunAndThoseNeedingTheAccountQuarantineItsDaemon)
{
    auto& protectedDaemon = service->protectedCheckpointReadDaemon();
    freeze = true;
    EXPECT_FALSE(service->startRenterdIfAllowed(true, false, true));
    EXPECT_FALSE(protectedDaemon.quarantineTaskID());
    protectedLaunchAuthority = true;
    EXPECT_FALSE(service->startRenterdIfAllowed(true, false, false));
    EXPECT_FALSE(protectedDaemon.quarantineTaskID());

    protectedLaunchAuthority = false;
    EXPECT_FALSE(service->startRenterdIfAllowed(false, false, false));
    const auto quarantine = protectedDaemon.quarantineTaskID();
    ASSERT_TRUE(quarantine);
    EXPECT_FALSE(service->startRenterdIfAllowed(true, false, false));
    EXPECT_EQ(protectedDaemon.quarantineTaskID(), quarantine);
    test::driveEventLoopUntil([&] { return !protectedDaemon.isQuarantineRunning(); });
    EXPECT_FALSE(logged("Starting renterd."));
    EXPECT_TRUE(supervisor().isAutomaticStartSuppressed());
    freeze = false;
}

// Which starts wait: the internet policy holds every start back; an account reset here that kept its
// seed lets only its seed recovery's explicit start through (a start without an account is not about
// it), and every refusal while it waits says so; a test campaign's suspensions hold back the starts
// without an account.
TEST_F(SupervisorTest, StartsWaitForTheInternetPolicyTheAccountsRecoveryAndATestCampaign)
{
    // The starts that go ahead with the account have one.
    storeActiveWalletSeed(kSeed);
    struct Case {
        const char* name;
        bool needsRecovery = false;
        bool networkSuspended = false;
        bool schedulingSuspended = false;
        bool sealPinned = false;
        bool seedRecoveryRuns = false;
        bool explicitRequest = false;
        bool withoutAccount = false;
        bool starts = false;
        const char* status = "before";
    };
    constexpr const char* waits = "Waiting for the current account to be recovered.";
    const std::vector<Case> cases = {
        {.name = "network suspended", .networkSuspended = true, .explicitRequest = true},
        {.name = "network suspended, account waits", .needsRecovery = true, .networkSuspended = true,
         .explicitRequest = true, .status = waits},
        {.name = "account waits, automatic start", .needsRecovery = true, .status = waits},
        {.name = "account waits, explicit start", .needsRecovery = true, .explicitRequest = true, .status = waits},
        {.name = "account waits, seed recovery's automatic start", .needsRecovery = true,
         .seedRecoveryRuns = true, .status = waits},
        {.name = "account waits, seed recovery's own start", .needsRecovery = true, .seedRecoveryRuns = true,
         .explicitRequest = true, .starts = true},
        {.name = "account waits, start without an account", .needsRecovery = true, .withoutAccount = true,
         .starts = true},
        {.name = "scheduling suspended, start without an account", .schedulingSuspended = true,
         .explicitRequest = true, .withoutAccount = true},
        {.name = "scheduling suspended, account waits", .needsRecovery = true, .schedulingSuspended = true,
         .withoutAccount = true, .status = waits},
        {.name = "scheduling suspended, start with the account", .schedulingSuspended = true,
         .explicitRequest = true, .starts = true},
        {.name = "seal pinned, start without an account", .sealPinned = true, .explicitRequest = true,
         .withoutAccount = true},
        {.name = "seal pinned, start with the account", .sealPinned = true, .explicitRequest = true,
         .starts = true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        service->seedCustody().setCurrentAccountNeedsSeedRecoveryAfterLocalReset(c.needsRecovery);
        service->isNetworkSuspendedByInternetPolicy.set(c.networkSuspended);
        schedulingSuspended = c.schedulingSuspended;
        fence.isCampaignCleanupRecoverySealSuspensionPinned = c.sealPinned;
        gate.activeKind = c.seedRecoveryRuns ? TessellariumOperationKind::seedRecovery : TessellariumOperationKind::idle;
        service->updateLiveState([](RenterdLiveState& state) {
            state.currentOperationDescription = "before";
            state.lastErrorDescription = "earlier failure";
        });
        log.clear();

        EXPECT_EQ(service->startRenterdIfAllowed(c.explicitRequest, false, c.withoutAccount), c.starts);
        EXPECT_EQ(logged("Starting renterd."), c.starts);
        if (!c.starts) {
            EXPECT_EQ(service->liveState.get().currentOperationDescription, c.status);
            EXPECT_EQ(service->liveState.get().lastErrorDescription.has_value(), c.status != waits);
        }
        supervisor().cancelLifecycleTasks();
    }
    service->isNetworkSuspendedByInternetPolicy.set(false);
    deleteActiveWalletSeed();
}

// A start for the saved account reads it first: with none saved it waits for an account choice, and
// one that cannot be read safely is said so, with its reason; neither starts or adopts a daemon. A
// start that needs no account goes ahead either way.
TEST_F(SupervisorTest, AStartForTheSavedAccountWaitsUntilThereIsOneThatCanBeRead)
{
    enum class Saved { none, readable, unreadable };
    struct Case {
        const char* name;
        Saved saved;
        bool withoutAccount;
        bool starts;
        const char* status; // when refused
        bool keepsAnError;
    };
    const std::vector<Case> cases = {
        {"no account saved", Saved::none, false, false, "Waiting for an account choice.", false},
        {"the account cannot be read", Saved::unreadable, false, false,
         "The saved account could not be read safely.", true},
        {"the account is saved", Saved::readable, false, true, "", false},
        {"no account, none needed", Saved::none, true, true, "", false},
        {"an unreadable account, none needed", Saved::unreadable, true, true, "", false},
    };
    const auto legacySeedFile =
        std::filesystem::path(configuration.dataDirectoryPath) / "Private" / "renterd-wallet-seed-phrase.txt";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        deleteActiveWalletSeed();
        resetActiveWalletSeedCache();
        std::filesystem::remove(legacySeedFile);
        if (c.saved == Saved::readable)
            storeActiveWalletSeed(kSeed);
        if (c.saved == Saved::unreadable) {
            // A seed file of an earlier version that is not text: it is neither used nor replaced.
            std::filesystem::create_directories(legacySeedFile.parent_path());
            std::ofstream(legacySeedFile, std::ios::binary) << std::string("\xff\xfe seed", 7);
        }
        service->updateLiveState([](RenterdLiveState& state) {
            state.currentOperationDescription = "before";
            state.lastErrorDescription = "earlier failure";
        });
        log.clear();

        EXPECT_EQ(service->startRenterdIfAllowed(true, false, c.withoutAccount), c.starts);
        EXPECT_EQ(logged("Starting renterd."), c.starts);
        EXPECT_EQ(supervisor().isStartupTaskRunning(), c.starts);
        if (!c.starts) {
            const auto& state = service->liveState.get();
            EXPECT_EQ(state.currentOperationDescription, c.status);
            EXPECT_EQ(state.lastErrorDescription.has_value(), c.keepsAnError);
            EXPECT_NE(state.lastErrorDescription.value_or(""), "earlier failure");
        }
        if (c.saved == Saved::unreadable) {
            EXPECT_TRUE(std::filesystem::exists(legacySeedFile));
        }
        supervisor().cancelLifecycleTasks();
    }
    std::filesystem::remove(legacySeedFile);
    deleteActiveWalletSeed();
}

// A stop under the owner freeze takes back the protected daemon's launch authorisation: what ran
// before the stop cannot be launched again, or count as available, on the earlier grant.
TEST_F(SupervisorTest, AStopUnderTheOwnerFreezeRevokesTheProtectedLaunch)
{
    auto& protectedDaemon = service->protectedCheckpointReadDaemon();
    protectedDaemon.authorizeLaunchAfterGuardedTaskQuiescence();
    protectedDaemon.markAvailable(4242);
    const auto generation = protectedDaemon.launchAuthorizationGeneration();
    test::runSync(service->stopRenterd(false));
    EXPECT_TRUE(protectedDaemon.isLaunchAuthorizedAfterGuardedTaskQuiescence()) << "no freeze, nothing revoked";

    freeze = true;
    test::runSync(service->stopRenterd(false));
    EXPECT_FALSE(protectedDaemon.isLaunchAuthorizedAfterGuardedTaskQuiescence());
    EXPECT_EQ(protectedDaemon.launchAuthorizationGeneration(), generation + 1);
    EXPECT_FALSE(protectedDaemon.isAvailableForFreshInstallationOwnerFreeze());
    freeze = false;
}

// Quiescing for the owner freeze stops all of the service's own work, not only some of it: a
// start-up not yet begun, a contract capacity refresh and an account telemetry report under way are
// cancelled and handed to the quiescence, which awaits them; the report's identifiers are forgotten and
// the next heartbeat is due at once; a queued storage pruning is dropped; and the bandwidth settings'
// generation moves, so that an answer read before is not recorded. Once the clock has passed every time
// they waited for, none of them has gone on against the state that follows.
TEST_F(SupervisorTest, QuiescingStopsEveryTaskOfTheServiceAndNoneGoesOnAfterwards)
{
    VirtualClock::Install manual(VirtualClock::Mode::manual);
    struct Work {
        bool began = false;
        bool wentOn = false;
    };
    Work capacity, telemetry, pruning;
    const auto waitingAnHour = [](Work& work) {
        return [&work](std::stop_token token) -> QCoro::Task<void> {
            work.began = true;
            co_await tess::sleepFor(std::chrono::hours(1), token);
            work.wentOn = true;
        };
    };
    auto& refresher = service->liveStateRefresher();
    auto& activity = service->accountActivity();
    auto& coordinator = TessellariumMaintenanceCoordinator::shared();
    refresher.startContractCapacityRefresh(waitingAnHour(capacity));
    activity.storeAccountStatusReportTask(TaskHandle<void>::start(waitingAnHour(telemetry)), "telemetry");
    activity.setLastAccountTelemetryAttemptDate(tess::now());
    coordinator.schedule(TessellariumMaintenanceJobKind::worthwhileStoragePruning, 60,
                         [&pruning](std::stop_token) -> QCoro::Task<void> {
                             pruning.began = true;
                             co_return;
                         });
    test::drainEventLoop();
    ASSERT_TRUE(capacity.began);
    ASSERT_TRUE(telemetry.began);
    ASSERT_TRUE(service->startRenterdIfAllowed(true, false, true));
    ASSERT_TRUE(supervisor().isStartupTaskRunning());
    const auto bandwidth = service->networkPolicyControl().bandwidthSettingsMutationGeneration();
    log.clear();

    freeze = true;
    service->quiesceLifecycleForOwnerFreeze();
    EXPECT_FALSE(supervisor().isStartupTaskRunning());
    EXPECT_FALSE(refresher.isContractCapacityRefreshRunning());
    EXPECT_FALSE(activity.hasActiveAccountTelemetryTask());
    EXPECT_FALSE(activity.activeAccountTelemetryTaskID());
    EXPECT_EQ(activity.lastAccountTelemetryAttemptDate(), RenterdAccountActivity::distantPast());
    for (const auto& job : coordinator.pendingJobSnapshots())
        EXPECT_NE(job.kind, TessellariumMaintenanceJobKind::worthwhileStoragePruning);
    EXPECT_EQ(service->networkPolicyControl().bandwidthSettingsMutationGeneration(), bandwidth + 1);

    test::runSync(service->protectedCheckpointReadDaemon().awaitGuardedTaskQuiescence({}));
    (*manual).advance(std::chrono::hours(2));
    test::drainEventLoop();
    EXPECT_FALSE(capacity.wentOn);
    EXPECT_FALSE(telemetry.wentOn);
    EXPECT_FALSE(pruning.began);
    EXPECT_FALSE(logged("Starting renterd."));
    EXPECT_FALSE(supervisor().isStartupTaskRunning());
    freeze = false;
}

// Quiescing and a replacement of the daemon's state both take the protected launch's grant back and move
// its generation, so that nothing granted before either can launch: not a later start, and not a launch
// already under way, which finds the generation moved when its own exact stop returns.
TEST_F(SupervisorTest, QuiescingAndAStateReplacementRevokeTheProtectedLaunchForGood)
{
    // The saved setup a protected daemon would launch from: its configuration, wallet address and seed.
    configuration.generatedWalletAddress = "addr:restored";
    configuration = service->persistLaunchConfiguration(configuration);
    (void)service->localAPIPassword(configuration);
    storeActiveWalletSeed(kSeed);
    auto& protectedDaemon = service->protectedCheckpointReadDaemon();
    freeze = true;
    protectedLaunchAuthority = true;

    // Quiescing also makes live-state and account work that suspended before it drop what it reads; a
    // replacement drops the account telemetry of the replaced state.
    struct Case {
        const char* name;
        std::function<void()> revoke;
        std::uint64_t replacementGenerations;
        std::uint64_t databaseGenerations;
        std::uint64_t accountGenerations;
    };
    for (const auto& c : std::vector<Case>{
             {"quiescing for the owner freeze", [&] { protectedDaemon.quiesceLifecycleForOwnerFreeze(); }, 0,
              1, 1},
             {"a state replacement", [&] { service->beginRenterdStateReplacement(); }, 1, 0, 1}}) {
        SCOPED_TRACE(c.name);
        protectedDaemon.authorizeLaunchAfterGuardedTaskQuiescence();
        const auto generation = protectedDaemon.launchAuthorizationGeneration();
        const auto replacement = supervisor().renterdStateReplacementGeneration();
        const auto database = service->liveStateDatabaseGeneration;
        const auto account = service->accountActivity().accountStateGeneration();
        c.revoke();
        EXPECT_FALSE(protectedDaemon.isLaunchAuthorizedAfterGuardedTaskQuiescence());
        EXPECT_EQ(protectedDaemon.launchAuthorizationGeneration(), generation + 1);
        EXPECT_EQ(supervisor().renterdStateReplacementGeneration(), replacement + c.replacementGenerations);
        EXPECT_EQ(service->liveStateDatabaseGeneration, database + c.databaseGenerations);
        EXPECT_EQ(service->accountActivity().accountStateGeneration(), account + c.accountGenerations);
        if (supervisor().isRenterdStateReplacementActive()) {
            EXPECT_TRUE(supervisor().isAutomaticStartSuppressed());
            supervisor().endRenterdStateReplacement();
        }
        EXPECT_FALSE(protectedDaemon.ensureProtectedCheckpointReadDaemon());
        EXPECT_FALSE(protectedDaemon.launchTaskID());
    }

    // A launch suspended in its own exact stop while the lifecycle is quiesced again gives up.
    protectedDaemon.authorizeLaunchAfterGuardedTaskQuiescence();
    auto launching = protectedDaemon.launchProtectedCheckpointReadDaemon(
        protectedDaemon.launchAuthorizationGeneration(), supervisor().renterdStateReplacementGeneration());
    protectedDaemon.quiesceLifecycleForOwnerFreeze();
    EXPECT_EQ(
        test::failureTextOf([&] { test::runSync(std::move(launching)); }),
        "The retained Fresh Installation owner freeze could not authorize its protected Ziz3 Oreve launch.");
    EXPECT_FALSE(protectedDaemon.isLaunchAuthorizedAfterGuardedTaskQuiescence());
    EXPECT_FALSE(logged("Starting renterd."));
    deleteActiveWalletSeed();
    freeze = false;
}

// The extensions' connection snapshot is owed, not written, while the owner freeze or a test campaign
// holds automatic work back.
TEST_F(SupervisorTest, TheConnectionSnapshotWaitsWhileAutomaticWorkIsHeldBack)
{
    const auto snapshot = applicationSupport.path() / "Zira" / std::string(kWarpConnectionSnapshotFileName);
    std::filesystem::create_directories(snapshot.parent_path());
    struct Case {
        const char* name;
        bool freeze = false;
        bool scheduling = false;
        bool sealPinned = false;
    };
    for (const auto& c : std::vector<Case>{{.name = "owner freeze", .freeze = true},
                                           {.name = "scheduling suspended", .scheduling = true},
                                           {.name = "seal suspension pinned", .sealPinned = true}}) {
        SCOPED_TRACE(c.name);
        freeze = c.freeze;
        schedulingSuspended = c.scheduling;
        fence.isCampaignCleanupRecoverySealSuspensionPinned = c.sealPinned;
        service->persistWarpConnectionSnapshot();
        EXPECT_TRUE(supervisor().hasDeferredWarpConnectionSnapshot());
        EXPECT_FALSE(std::filesystem::exists(snapshot));
    }
    freeze = false;
    schedulingSuspended = false;
    fence = {};
    service->persistWarpConnectionSnapshot();
    EXPECT_FALSE(supervisor().hasDeferredWarpConnectionSnapshot());
    EXPECT_TRUE(std::filesystem::exists(snapshot));
}

// Under the owner freeze the start decision brings up one daemon only: the protected checkpoint-read
// daemon, while an armed saved-setup restore holds its capability and it still verifies. An arming
// that fails holds nothing, the held capability keeps every start from quarantining the daemon the
// restore launches, and the end of the restore takes the routing away.
TEST_F(SupervisorTest, UnderTheOwnerFreezeOnlyTheArmedRestoresOwnStartReachesTheProtectedDaemon)
{
    // The restored setup's configuration, which records its wallet address.
    configuration.generatedWalletAddress = "addr:restored";
    configuration = service->persistLaunchConfiguration(configuration);
    auto& protectedDaemon = service->protectedCheckpointReadDaemon();
    const TessellariumFreshInstallationOwnerMutationAuthorization authorization{std::string(64, 'a'), 3};
    bool capabilityStands = true;
    setFreshInstallationOwnerMutationAuthorizationVerifier([&](const std::string& nonce, std::int64_t generation) {
        if (!capabilityStands || nonce != authorization.transactionNonce ||
            generation != authorization.expectedConfirmedRecoveryGeneration)
            throw std::runtime_error("The Fresh Installation capability no longer matches.");
    });
    const auto restoresOwnStart = [&] { return service->startRenterdIfAllowed(true, false, false, true); };
    const auto arm = [&] {
        return test::failureTextOf(
            [&] { test::runSync(service->armFreshInstallationSavedSetupRestore(authorization)); });
    };
    freeze = true;
    protectedLaunchAuthority = true;

    // Not armed: the restore's start brings up nothing, and keeps no daemon stopped either.
    EXPECT_FALSE(restoresOwnStart());
    EXPECT_FALSE(protectedDaemon.launchTaskID());
    EXPECT_FALSE(protectedDaemon.quarantineTaskID());

    // An arming whose capability fails before or after the grant holds nothing.
    capabilityStands = false;
    EXPECT_EQ(arm(), "The Fresh Installation capability no longer matches.");
    EXPECT_FALSE(supervisor().freshInstallationSavedSetupRestoreAuthorization());
    capabilityStands = true;
    protectedLaunchAuthority = false;
    EXPECT_EQ(arm(), "The durable Fresh Installation owner-freeze authority was unavailable after guarded-task "
                     "quiescence.");
    EXPECT_FALSE(supervisor().freshInstallationSavedSetupRestoreAuthorization());
    protectedLaunchAuthority = true;

    ASSERT_EQ(arm(), "no failure");
    EXPECT_EQ(supervisor().freshInstallationSavedSetupRestoreAuthorization(), authorization);
    EXPECT_TRUE(protectedDaemon.isLaunchAuthorizedAfterGuardedTaskQuiescence());

    // Armed: a start needs the capability to verify at the moment it is asked, and while the restore
    // runs none quarantines the daemon it is about to launch, not even one the durable authority does
    // not cover.
    protectedLaunchAuthority = false;
    capabilityStands = false;
    EXPECT_FALSE(restoresOwnStart());
    EXPECT_FALSE(service->startRenterdIfAllowed(false, false, false));
    EXPECT_FALSE(protectedDaemon.launchTaskID());
    EXPECT_FALSE(protectedDaemon.quarantineTaskID());
    protectedLaunchAuthority = true;
    capabilityStands = true;
    // Any start while it verifies, the restore's own or another's, reaches the protected daemon only.
    for (const bool own : {true, false}) {
        SCOPED_TRACE(own ? "the restore's own start" : "another start");
        EXPECT_TRUE(own ? restoresOwnStart() : service->startRenterdIfAllowed(true, false, false));
        EXPECT_TRUE(protectedDaemon.launchTaskID());
        EXPECT_FALSE(logged("Starting renterd.")) << "the ordinary launch never runs under the freeze";
        auto launch = protectedDaemon.takeLaunchTask();
        launch.cancel();
        test::driveEventLoopUntil([&] { return launch.isFinished(); });
    }

    // The restore ended: the same start is refused again (the launch slot is empty, so a routed start
    // would have made a new launch and answered true).
    service->endFreshInstallationSavedSetupRestore();
    EXPECT_FALSE(supervisor().freshInstallationSavedSetupRestoreAuthorization());
    EXPECT_FALSE(restoresOwnStart());
    freeze = false;
    setFreshInstallationOwnerMutationAuthorizationVerifier({});
}

// The protected daemon of a restored saved setup: the launch is granted only after guarded-task
// quiescence under the freeze and its durable authority, the capability is verified around the grant,
// and a start that the start decision did not queue, or that it queued without a launch, is refused.
TEST_F(SupervisorTest, ASavedSetupRestoreGrantsTheProtectedLaunchOnlyUnderTheFreezeAndItsAuthority)
{
    // The restored setup's configuration, which records its wallet address.
    configuration.generatedWalletAddress = "addr:restored";
    configuration = service->persistLaunchConfiguration(configuration);
    auto& protectedDaemon = service->protectedCheckpointReadDaemon();
    int verifications = 0;
    int queued = 0;
    const auto verify = [&] { ++verifications; };
    const auto grant = [&](std::function<bool()> queueStart) {
        return test::failureTextOf<RenterdServiceError>([&] {
            test::runSync(protectedDaemon.queueProtectedLaunchForSavedSetupRestore(verify, std::move(queueStart)));
        });
    };
    const auto before = protectedDaemon.launchAuthorizationGeneration();

    // No freeze: nothing is granted and nothing is asked to start.
    EXPECT_EQ(grant([&] { return ++queued > 0; }),
              "The durable Fresh Installation owner-freeze authority was unavailable after guarded-task "
              "quiescence.");
    EXPECT_FALSE(protectedDaemon.isLaunchAuthorizedAfterGuardedTaskQuiescence());
    EXPECT_EQ(protectedDaemon.launchAuthorizationGeneration(), before);
    EXPECT_EQ(queued, 0);
    EXPECT_EQ(verifications, 1);

    // The freeze without its durable authority for this process: the same.
    freeze = true;
    EXPECT_EQ(grant([&] { return ++queued > 0; }),
              "The durable Fresh Installation owner-freeze authority was unavailable after guarded-task "
              "quiescence.");
    EXPECT_FALSE(protectedDaemon.isLaunchAuthorizedAfterGuardedTaskQuiescence());

    // Both, and no daemon of the saved configuration: granted (the generation moves once), the
    // capability verified before and after; a start the decision did not queue is refused.
    protectedLaunchAuthority = true;
    verifications = 0;
    EXPECT_EQ(grant([] { return false; }),
              "The exact Fresh Installation saved-setup restore could not queue its protected Ziz3 Oreve process.");
    EXPECT_TRUE(protectedDaemon.isLaunchAuthorizedAfterGuardedTaskQuiescence());
    EXPECT_EQ(protectedDaemon.launchAuthorizationGeneration(), before + 1);
    EXPECT_EQ(verifications, 2);
    EXPECT_FALSE(protectedDaemon.isLaunchTaskRunning());

    // Queued, but the durable authority went meanwhile: no launch task is made and the proof finds no
    // protected daemon.
    EXPECT_EQ(grant([&] {
                  protectedLaunchAuthority = false;
                  return true;
              }),
              "The Fresh Installation protected checkpoint-read Ziz3 Oreve daemon is unavailable.");
    EXPECT_FALSE(protectedDaemon.launchTaskID());
    EXPECT_EQ(protectedDaemon.launchAuthorizationGeneration(), before + 2);

    // Revoked: a start is refused before anything is launched.
    protectedDaemon.revokeLaunchAuthorization();
    EXPECT_EQ(test::failureTextOf<RenterdServiceError>(
                  [&] { test::runSync(protectedDaemon.startProtectedCheckpointReadDaemon()); }),
              "Guarded owner tasks were not quiescent before protected Ziz3 Oreve launch.");
    EXPECT_FALSE(protectedDaemon.launchTaskID());
    freeze = false;
}

} // namespace

