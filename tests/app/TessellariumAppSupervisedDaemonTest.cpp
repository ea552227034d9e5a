// The program's composition over a daemon its own supervisor launches: the daemon service rebuilt with
// the program's engine entries (every other entry the service's default, as in the program), so the
// recoveries the long waits run are the supervisor's real ones.
#include "app/TessellariumAppComposition.h"
#include "tests/app/HookedDaemonBundle.h"

#include "core/TessellariumMaintenanceCoordinator.h"
#include "core/TessellariumOwnerMutationFreezeGate.h"
#include "core/runtime/TaskHandle.h"
#include "engine/controller/BackupEngineController.h"
#include "engine/publication/BackupEngineProvisionalManifestResume.h"
#include "engine/runs/BackupEngineRunsEnvironment.h"
#include "engine/startup/BackupEngineStartupEnvironment.h"
#include "platform/process/ChildProcess.h"
#include "renterd/RenterdServiceError.h"
#include "renterd/client/RenterdDaemonClient.h"
#include "renterd/configuration/RenterdConfigurationPolicy.h"
#include "renterd/objects/RenterdObjectTransfer.h"
#include "tests/renterd/SupervisedDaemonFixture.h"
#include "tests/support/BackupEngineControllerTestAccess.h"
#include "tests/support/Failures.h"
#include "tests/support/LocalDaemonProcess.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using namespace tess;
using namespace std::chrono_literals;

namespace {

struct SupervisedComposition : test::SupervisedDaemonFixture {
    test::MemorySettings engineSettings;
    std::unique_ptr<TessellariumOwnerMutationFreezeGate> freezeGate;
    TessellariumMaintenanceCoordinator coordinator;
    std::unique_ptr<BackupEngineController> engine;
    std::optional<test::ScopedEnvironmentVariable> resources;

    // The waits below must end within a pause and a look of their deadline.
    test::PacedVirtualTime::Hold clockHold() const override
    {
        return test::PacedVirtualTime::Hold::whileRequestsAwaitAnswers;
    }

    void addCollaborators(RenterdService::Collaborators& c) override
    {
        installBackupEngineEntries(c, [this]() -> BackupEngineController& { return *engine; });
    }

    void SetUp() override
    {
        // The bundle's daemon behind a script that adds the test hooks to a launch.
        const auto folder = test::makeHookedDaemonBundle(home.path() / "resources");
        resources.emplace("TESSELLARIUM_RESOURCES", folder.c_str());
        test::SupervisedDaemonFixture::SetUp();
        freezeGate = std::make_unique<TessellariumOwnerMutationFreezeGate>(home.path() / "no-marker");
        engine = std::make_unique<BackupEngineController>(engineSettings, makeApplicationEngineEnvironment(),
                                                          *freezeGate, coordinator, true);
        installBackupEngineEnvironments(*engine, *service, *freezeGate, nullptr);
        engine->runScheduling().setSuspendedForTests(false);
    }

    void TearDown() override
    {
        test::SupervisedDaemonFixture::TearDown();
        engine.reset();
        coordinator.cancelAll();
        resources.reset();
    }

    void startDaemon()
    {
        ASSERT_TRUE(service->startRenterdIfAllowed(false, false, false));
        ASSERT_TRUE(test::driveEventLoopUntilWithin([&] { return answers(); }))
            << service->liveState.get().currentOperationDescription;
    }

    int port() const
    {
        return std::stoi(configuration.httpAddress.substr(configuration.httpAddress.rfind(':') + 1));
    }
    std::string password() const { return service->localAPIPassword(configuration); }

    // What a case of a daemon that keeps failing does to it, and what the wait that meets it ends with.
    struct Failing {
        const char* name;
        std::string path; // empty: nothing listens on the daemon's address
        int status;
        std::string body;
        int count; // reads the hook answers (-1: all)
        std::string error;
    };
    // `readsPerPass`: the slab-buffer reads one pass of the wait makes while they fail.
    static std::vector<Failing> failingDaemons(int readsPerPass)
    {
        const std::string notBack = "renterd did not become responsive again during backup upload recovery.";
        // The slab-buffer read fails and the recovery adopts the daemon, which answers otherwise: each
        // pass recovers and pauses, so a 20 s wait makes at most 80 passes that recover and one more at
        // the deadline, and a tight loop would use the hook's answers up. Each adoption's live-state
        // refresh reads the slab buffers too, in each of its two passes (its own and the one the refresh
        // loop it restarts asks for meanwhile); the refresh the wait's preparation asks for reads them
        // twice more. The bus failing whole, and no daemon at all: the recovery's own waits end at the
        // deadline.
        return {
            {"database is locked", "/api/bus/slabbuffers", 500, "database is locked",
             readsPerPass * (80 + 1) + 2, "renterd returned HTTP status 500: database is locked"},
            {"503 from the bus", "/api/bus/", 503, "service unavailable", -1, notBack},
            {"refused connections", "", 0, "", 0, notBack},
        };
    }

    void makeFail(const Failing& f)
    {
        if (!f.path.empty()) {
            test::failLocalDaemonRoute(port(), password(), "GET", f.path, f.status, f.body, f.count);
            return;
        }
        // The daemon's process runs on, so the supervisor starts no other: only the address refuses.
        auto moved = configuration;
        moved.httpAddress = "127.0.0.1:" + std::to_string(test::reserveLoopbackPort());
        service->persistLaunchConfiguration(moved);
    }

    // Runs `wait` against each failing daemon in turn: it ends with the case's error no sooner than its
    // deadline (the pauses were kept) and at most a pause and a look later.
    void expectEachEndsAtItsDeadline(const std::function<void()>& beforeEach, bool armsDuringWait,
                                     int readsPerPass, const std::function<void(double timeout)>& wait)
    {
        constexpr double kTimeout = 20;
        for (const auto& f : failingDaemons(readsPerPass)) {
            SCOPED_TRACE(f.name);
            beforeEach();
            // A wait keeps the address it began with: nothing listening there is arranged before it starts.
            if (!armsDuringWait || f.path.empty())
                makeFail(f);
            else
                arm = [this, f] { makeFail(f); };
            const auto start = now();
            const auto failure = test::failureTextOf([&] { wait(kTimeout); });
            const auto took = std::chrono::duration<double>(now() - start).count();
            EXPECT_FALSE(arm) << "the daemon never began to fail";
            EXPECT_EQ(failure, f.error);
            EXPECT_GE(took, kTimeout);
            EXPECT_LE(took, kTimeout + 2);
            EXPECT_EQ(service->objectTransfer().durableNetworkCommitWaitDepth(), 0);
            if (f.count > 0) {
                EXPECT_EQ(test::armedLocalDaemonRouteHooks(port(), password()), 1)
                    << "the hook's reads were used up";
            }
            if (!f.path.empty())
                test::runSync(service->client().sendDaemonRequest(
                    "DELETE", "/api/test/routes", std::nullopt, RenterdDaemonClient::kAPIRequestTimeout,
                    configuration.httpAddress, password(), std::nullopt, {}));
        }
    }

    std::function<void()> arm;
};

TEST_F(SupervisedComposition, ACommitWaitOverADaemonThatKeepsFailingEndsWithItsErrorAtItsDeadline)
{
    startDaemon();
    // A pass reads the slab buffers, and once more after the recovery its failed read runs; the pass's
    // own recovery follows: two reads and two adoptions.
    expectEachEndsAtItsDeadline([] {}, false, 2 + 2 * 2,
                                [&](double timeout) {
                                    test::runSync(service->objectTransfer().waitForDurableNetworkCommit(
                                        {"snapshots/required"}, "tessellarium",
                                        "__tessellarium_internal/flush_", timeout, std::nullopt));
                                });
}

TEST_F(SupervisedComposition, ASlabFlushOverADaemonThatKeepsFailingEndsWithItsErrorAtItsDeadline)
{
    startDaemon();
    // A completed slab the daemon keeps on its disk: the flush starts its wait for it, and the daemon
    // begins to fail once it does.
    const auto send = [&](std::string method, std::string path, std::string body) {
        test::runSync(service->client().sendDaemonRequest(
            std::move(method), std::move(path), std::move(body), RenterdDaemonClient::kAPIRequestTimeout,
            configuration.httpAddress, password(), std::nullopt, {}));
    };
    // A daemon restarted by an earlier case has let its slabs go: each case holds a new one.
    int slabs = 0;
    const auto holdACompletedSlab = [&] {
        if (!answers())
            startDaemon();
        send("POST", "/api/test/slabbuffers", R"({"hold":true})");
        send("PUT", "/api/bus/autopilot", R"({"enabled":true})");
        const auto buffers =
            test::runSync(service->client().getSlabBuffers(configuration.httpAddress, password()));
        if (std::none_of(buffers.begin(), buffers.end(), [](const auto& b) { return b.complete; }))
            test::runSync(service->objectTransfer().uploadBackupObject(
                std::string((8u << 20) - 100, 's'), "snapshots/held-" + std::to_string(++slabs), {2, 3}));
    };
    auto watch = service->liveState.subscribe([&](const RenterdLiveState& state) {
        if (arm && state.currentOperationDescription ==
                       "Pushing completed packed backup slabs to the storage network.")
            std::exchange(arm, {})();
    });
    // A pass reads the slab buffers once, and its recovery adopts the daemon once.
    expectEachEndsAtItsDeadline(holdACompletedSlab, true, 1 + 2, [&](double timeout) {
        (void)test::runSync(service->objectTransfer().flushCompletedPackedSlabs(
            "tessellarium", "__tessellarium_internal/flush_", false, timeout));
    });
    watch = Subscription();
}

// The restart for durable upload recovery, as the program's service runs it, puts packing back on only
// while no upload of another shape holds the daemon's settings: an upload with packing off that is still
// being stored keeps them.
TEST_F(SupervisedComposition, TheRestartLeavesPackingOffWhileAnUploadWithPackingOffHoldsTheDaemon)
{
    startDaemon();
    test::runSync(service->configurationPolicy().updateUploadSettings(false, 2, 3, configuration, password()));
    auto held = service->objectTransfer().tryHoldUploadShape({false, {2, 3}});
    ASSERT_TRUE(held);
    const auto before = service->supervisor().managedProcess()->processIdentifier();

    test::runSync(service->collaborators().restartForDurableUploadRecovery({}));

    ASSERT_TRUE(service->supervisor().managedProcess());
    EXPECT_NE(service->supervisor().managedProcess()->processIdentifier(), before);
    const auto settings = test::runSync(service->client().getUploadSettings(
        RenterdDaemonClient::UploadSettingsRoute::settings, configuration.httpAddress, password()));
    EXPECT_EQ(settings, (RenterdUploadSettingsResponse{false, {2, 3}}));
}

// A publication whose first durable wait found data still buffered asks, through the program's engine,
// whether the pending payloads are in the bucket, and cleans stale slab residue, with the start-up
// reconciliation's own rules; the clean-up is the daemon-database edit, around which the daemon restarts.
TEST_F(SupervisedComposition,
       APublicationsBufferedDataRetryChecksThePendingPayloadsAndCleansTheStaleSlabResidue)
{
    startDaemon();
    test::runSync(service->ensureBucket("tessellarium", configuration.httpAddress, password()));
    const auto publication = engine->runsEnvironment()->makeManifestPublicationEnvironment();
    ASSERT_TRUE(publication);
    const auto startup = BackupEngineControllerTestAccess::startupEnvironment(*engine);
    // Exactly one slab of this shape: stored on the hosts whole, it leaves nothing in a slab buffer.
    test::runSync(
        service->objectTransfer().uploadBackupObject(std::string(8u << 20, 'k'), "payload_kept", {2, 3}));

    struct Case {
        std::vector<std::string> keys;
        bool present;
    };
    // No key proves nothing: an empty list is never "all present".
    for (const auto& [keys, present] : std::vector<Case>{{{}, false},
                                                         {{"payload_kept", "payload_kept"}, true},
                                                         {{"payload_kept", "payload_missing"}, false}}) {
        SCOPED_TRACE(::testing::PrintToString(keys));
        EXPECT_EQ(test::runSync(publication->allPendingPayloadObjectsPresentRemotely(keys, {})), present);
    }

    // One byte left in the daemon's slab buffer by an object that is gone.
    test::runSync(service->objectTransfer().uploadBackupObject("z", "payload_gone", {2, 3}));
    test::runSync(service->deleteObject("payload_gone", "tessellarium", {}));
    const auto buffered = [&] {
        const auto usage = test::runSync(startup->backupBucketUsage({}));
        EXPECT_TRUE(usage);
        EXPECT_EQ(usage ? usage->unfinishedObjectBytes : 1, 0u);
        return usage ? usage->slabBufferBytes : 0;
    };
    ASSERT_EQ(buffered(), 1u);
    const auto before = service->supervisor().managedProcess()->processIdentifier();

    // A pending payload that is missing: cleaning now could lose data, so nothing is touched.
    EXPECT_FALSE(test::runSync(publication->cleanStaleLocalSlabMetadata({"payload_missing"}, {})));
    EXPECT_EQ(buffered(), 1u);
    EXPECT_EQ(service->supervisor().managedProcess()->processIdentifier(), before);

    // Every pending payload present: the residue is cleaned and the bucket's objects keep their data.
    // The answer comes from the live-state figures, which show the residue before the edit; a pass
    // running across the daemon's restart read them from before it, so only a pass begun after the
    // edit may answer, and it does.
    test::runSync(service->liveStateRefresher().requestLiveStateRefresh(true));
    ASSERT_EQ(service->liveState.get().backupBucketBufferedPackedBytesUsed, 1u);
    auto running = TaskHandle<void>::start([&](std::stop_token token) {
        return service->liveStateRefresher().refreshLiveState(configuration, password(), token);
    });
    EXPECT_TRUE(test::runSync(publication->cleanStaleLocalSlabMetadata({"payload_kept"}, {})));
    EXPECT_EQ(service->liveState.get().backupBucketBufferedPackedBytesUsed, 0u);
    EXPECT_EQ(service->liveState.get().backupBucketUnfinishedObjectBytesUsed, 0u);
    EXPECT_EQ(buffered(), 0u);
    EXPECT_NE(service->supervisor().managedProcess()->processIdentifier(), before);
    EXPECT_EQ(test::runSync(service->downloadObjectData("payload_kept", "tessellarium", std::nullopt, {})),
              std::string(8u << 20, 'k'));
}

} // namespace
