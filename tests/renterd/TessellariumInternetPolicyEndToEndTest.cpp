// The internet usage policy against the local daemon launched by the supervisor: each policy and link
// state against what may run, the daemon stopped or its worker's bandwidth set, read back from the
// daemon's own bandwidth settings.

#include "core/BackupEngineError.h"
#include "renterd/RenterdServiceDefaults.h"
#include "renterd/client/RenterdDaemonClient.h"
#include "renterd/internet/RenterdNetworkPolicyControl.h"
#include "renterd/internet/TessellariumInternetUsageService.h"
#include "tests/renterd/SupervisedDaemonFixture.h"
#include "tests/support/ScriptedPathMonitor.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

using namespace tess;

namespace {

struct InternetPolicyEndToEnd : test::SupervisedDaemonFixture {
    test::ScriptedPathMonitor* monitor = nullptr;
    std::unique_ptr<TessellariumInternetUsageService> internet;

    void SetUp() override
    {
        SupervisedDaemonFixture::SetUp();
        auto scripted = std::make_unique<test::ScriptedPathMonitor>();
        monitor = scripted.get();
        TessellariumInternetUsageCollaborators c;
        c.ownerFreezeIsActive = [] { return false; };
        internet = std::make_unique<TessellariumInternetUsageService>(
            settings, std::move(scripted),
            withInternetUsageDefaults(std::move(c), [this]() -> RenterdService& { return *service; }));
        internet->meteredTransferApprovalHandler = [](TessellariumUserInitiatedTransferKind) { return true; };
    }
    void releaseServiceWatchers() override
    {
        internet.reset();
        test::drainEventLoop();
    }

    // The worker's bandwidth settings as the daemon itself reports them.
    std::pair<std::int64_t, std::int64_t> daemonBandwidth()
    {
        const auto answer = test::runSync(service->sendDaemonRequest("GET", "/api/worker/settings/bandwidth",
                                                                     std::nullopt, 5.0, configuration.httpAddress,
                                                                     service->localAPIPassword(configuration)));
        const auto json = nlohmann::json::parse(answer.body);
        return {json.at("uploadBytesPerSecond").get<std::int64_t>(), json.at("downloadBytesPerSecond").get<std::int64_t>()};
    }

    bool stopped() const
    {
        return !service->liveState.get().isProcessRunning && service->supervisor().managedProcess() == nullptr &&
               !service->supervisor().isStartupTaskRunning();
    }

    bool backgroundMayRun() const
    {
        try {
            internet->ensureAutomaticTransfersAllowed("Backup");
            return true;
        } catch (const BackupEngineError&) {
            return false;
        }
    }
};

} // namespace

TEST_F(InternetPolicyEndToEnd, EachPolicyAndLinkStopsTheDaemonOrSetsItsBandwidth)
{
    using Policy = TessellariumInternetUsagePolicy;
    using Limits = std::pair<std::int64_t, std::int64_t>;
    // Until the first path report the policy holds everything back; the report that follows lets the
    // policy start the daemon itself.
    internet->setCustomSpeeds(20, 50);
    internet->startMonitoring();

    struct Row {
        const char* name;
        Policy policy;
        NetworkPathState path;
        // Background transfers (backups, Common Documents, feedback) may run.
        bool background;
        // The daemon runs with these limits; none: it is stopped.
        std::optional<Limits> limits;
    };
    const NetworkPathState unmetered{true, false, false, {"wiredEthernet"}};
    const NetworkPathState metered{true, true, false, {"cellular"}};
    const NetworkPathState lowData{true, false, true, {"wifi"}};
    const Row rows[] = {
        {"custom, unmetered", Policy::custom, unmetered, true, Limits{2500000, 6250000}},
        {"automatic, metered", Policy::automatic, metered, false, std::nullopt},
        {"unlimited, metered", Policy::unlimited, metered, true, Limits{0, 0}},
        {"automatic, Low Data", Policy::automatic, lowData, false, std::nullopt},
        {"paused, unmetered", Policy::paused, unmetered, false, std::nullopt},
        {"automatic, unmetered", Policy::automatic, unmetered, true, Limits{2500000, 2500000}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        internet->setPolicy(row.policy);
        monitor->report(row.path);
        if (row.limits) {
            ASSERT_TRUE(test::driveEventLoopUntilWithin([&] {
                return answers() && internet->state.get().lastAppliedAt && !internet->state.get().isNetworkActivitySuspended &&
                       service->networkPolicyControl().confirmedBandwidth.get().uploadBytesPerSecond == row.limits->first &&
                       service->networkPolicyControl().confirmedBandwidth.get().downloadBytesPerSecond == row.limits->second;
            }));
            EXPECT_EQ(daemonBandwidth(), *row.limits);
            EXPECT_FALSE(service->isNetworkSuspendedByInternetPolicy.get());
        } else {
            // The daemon is stopped with the policy's own sentence.
            ASSERT_TRUE(test::driveEventLoopUntilWithin([&] {
                return stopped() && internet->state.get().isNetworkActivitySuspended &&
                       service->liveState.get().currentOperationDescription == internet->state.get().statusDescription();
            }));
            EXPECT_TRUE(service->isNetworkSuspendedByInternetPolicy.get());
        }
        EXPECT_EQ(backgroundMayRun(), row.background);
    }
    EXPECT_EQ(logged("Stopped Ziz3 Oreve network activity: Metered network: automatic transfers are paused."), 1u);

    // A restore the person approves on a metered link brings the daemon back for it; background work
    // still waits, and the daemon stops again when the restore ends.
    monitor->report(metered);
    ASSERT_TRUE(test::driveEventLoopUntilWithin([&] { return stopped() && internet->state.get().isNetworkActivitySuspended; }));
    const auto approval = test::runSync(
        internet->beginUserInitiatedTransfer(TessellariumUserInitiatedTransferKind::restore, "Restore", false));
    ASSERT_TRUE(approval);
    ASSERT_TRUE(test::driveEventLoopUntilWithin([&] { return answers(); }));
    EXPECT_FALSE(backgroundMayRun());
    ASSERT_TRUE(test::driveEventLoopUntilWithin([&] { return internet->state.get().lastAppliedAt && !internet->state.get().isNetworkActivitySuspended; }));
    internet->endUserInitiatedTransfer(approval);
    ASSERT_TRUE(test::driveEventLoopUntilWithin([&] { return stopped() && internet->state.get().isNetworkActivitySuspended; }));
}
