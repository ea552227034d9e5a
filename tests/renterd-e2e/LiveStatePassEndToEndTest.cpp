// The whole live-state refresh pass against the local daemon: the pass reads the daemon's state and,
// with upload work due, brings the upload settings, the autopilot document and the storage-price
// ceiling to the policy, wakes the autopilot and ends with the syncer peers. The daemon forms contracts
// and answers in the background, so virtual time is paced by the wall clock.
#include "renterd/livestate/RenterdLiveStateRefresher.h"
#include "tests/renterd-e2e/ConfigurationPolicyEndToEndFixture.h"
#include "tests/support/PacedVirtualTime.h"

#include <gtest/gtest.h>

#include <algorithm>

using namespace tess;
using namespace std::chrono_literals;
using Preset = TessellariumRedundancyPreset;

namespace {

constexpr const char* kPassUploadRoute = "/api/bus/settings/upload";
constexpr const char* kPassAutopilotRoute = "/api/bus/autopilot";
constexpr const char* kPassGougingRoute = "/api/bus/settings/gouging";
constexpr const char* kPassDaemonWebPage = "<!DOCTYPE html>\n<html><body>404 page not found</body></html>";
constexpr const char* kPassSeededDocument =
    R"({"enabled":false,"futureKey":{"limit":18446744073709551615,"name":"kept"},)"
    R"("hosts":{"maxConsecutiveScanFailures":10,"maxDowntimeHours":336,"minProtocolVersion":"1.6.0"}})";

struct LiveStatePassAgainstLocalDaemon : test::LocalDaemonPolicyService {
    // A pass asks the daemon dozens of things, each with a 2 s time-out, while the daemon forms
    // contracts: at twice the wall clock's pace a loaded machine still answers in time.
    test::PacedVirtualTime time{2};

    void SetUp() override
    {
        startDaemon();
        const auto seeded = daemon->put(kPassAutopilotRoute, Json::parse(kPassSeededDocument));
        ASSERT_TRUE(seeded && seeded->status == 200);
        // The supervisor marks the daemon it launched or adopted as running.
        service->updateLiveState([](RenterdLiveState& state) { state.isProcessRunning = true; });
    }

    // One pass as the refresh loop runs it, and the syncer-peer refresh it leaves behind.
    void pass()
    {
        test::runSync(service->liveStateRefresher().refreshLiveState(configuration, apiPassword));
        test::driveEventLoopUntil([&] { return !policy().isAutomaticSyncerPeerRefreshRunning(); });
    }
    std::string ceiling() { return daemon->getJson(kPassGougingRoute)["maxStoragePrice"]; }
    Json uploadRedundancy() { return daemon->getJson(kPassUploadRoute)["redundancy"]; }
    std::vector<std::string> contractHosts()
    {
        std::vector<std::string> keys;
        for (const auto& c : daemon->getJson("/api/bus/contracts?filtermode=active"))
            keys.push_back(c["hostKey"]);
        return keys;
    }
    bool logged(const std::string& message) const
    {
        return std::any_of(log.begin(), log.end(), [&](const auto& entry) { return entry.message == message; });
    }
    const RenterdLiveState& state() const { return service->liveState.get(); }
};

} // namespace

TEST_F(LiveStatePassAgainstLocalDaemon, AFreshDaemonIsConfiguredFromThePresetAndFormsItsContracts)
{
    store->selectedPreset.set(Preset::balanced);
    const auto gougingBefore = daemon->getJson(kPassGougingRoute);
    ASSERT_EQ(gougingBefore["maxStoragePrice"], "1000000000000");
    // The autopilot's routes are not served yet when the pass first wakes it.
    daemon->failRoute("POST", "/api/autopilot/trigger", 404, kPassDaemonWebPage, 1);

    pass();

    EXPECT_TRUE(state().isConsensusSynced);
    EXPECT_FALSE(state().lastErrorDescription) << *state().lastErrorDescription;
    const auto upload = daemon->getJson(kPassUploadRoute);
    EXPECT_EQ(upload["packing"]["enabled"], true);
    EXPECT_EQ(upload["redundancy"], Json::parse(R"({"minShards":10,"totalShards":20})"));

    const auto document = daemon->getJson(kPassAutopilotRoute);
    EXPECT_EQ(document["enabled"], true);
    EXPECT_EQ(document["contracts"],
              Json::parse(R"({"amount":30,"period":13104,"renewWindow":4032,"download":64000000000,)"
                          R"("upload":128000000000,"storage":256000000000,"prune":false})"));
    EXPECT_EQ(document["futureKey"], Json::parse(R"({"limit":18446744073709551615,"name":"kept"})"));
    EXPECT_EQ(document["hosts"]["maxDowntimeHours"], 336);
    EXPECT_TRUE(state().isAutopilotEnabled);

    // The wake got past the web page and the autopilot formed its contracts.
    EXPECT_EQ(daemon->armedRouteHooks(), 0);
    EXPECT_EQ(contractHosts().size(), 30u);

    // The ceiling came down only after the daemon's evaluation found enough hosts under it; nothing
    // else of the gouging settings moved.
    EXPECT_EQ(ceiling(), "332500000000");
    EXPECT_TRUE(logged("ZIRE lowered the storage-price outlier ceiling after renterd found 46 usable hosts; 30 were "
                       "required."));
    EXPECT_TRUE(logged("Changed renterd's maximum storage price from 1000000000000 to 332500000000 hastings to "
                       "exclude storage-price outliers above the hosts in use."));
    auto gougingAfter = daemon->getJson(kPassGougingRoute);
    gougingAfter["maxStoragePrice"] = gougingBefore["maxStoragePrice"];
    EXPECT_EQ(gougingAfter, gougingBefore);

    // The pass ended with the syncer peers: the daemon started without any, so bootstrap peers were
    // connected and the count published.
    EXPECT_FALSE(daemon->getJson("/api/bus/syncer/peers").empty());
    EXPECT_GT(state().syncerPeerCount, 0);
}

TEST_F(LiveStatePassAgainstLocalDaemon, OnceContractsSufficeAPassLeavesTheDaemonAloneUntilWorkIsDue)
{
    pass();
    ASSERT_EQ(contractHosts().size(), 30u);
    ASSERT_EQ(uploadRedundancy()["totalShards"], 15);

    // A preset chosen while nothing is due waits for work: the pass only reads.
    store->selectedPreset.set(Preset::maximum);
    time.clock().advance(61s);
    pass();
    EXPECT_EQ(uploadRedundancy()["totalShards"], 15);

    // A Zira upload holding the gate is work due: the next pass brings the settings to the preset, and
    // a pass within the minute after sends nothing more.
    gate.activeKind = TessellariumOperationKind::warpUpload;
    pass();
    EXPECT_EQ(uploadRedundancy(), Json::parse(R"({"minShards":10,"totalShards":30})"));
    EXPECT_EQ(daemon->put(kPassUploadRoute, Json::parse(R"({"packing":{"enabled":true,"slabBufferMaxSizeSoft":4294967296},)"
                                                    R"("redundancy":{"minShards":10,"totalShards":20}})"))
                  ->status,
              200);
    pass();
    EXPECT_EQ(uploadRedundancy()["totalShards"], 20);
    time.clock().advance(61s);
    pass();
    EXPECT_EQ(uploadRedundancy()["totalShards"], 30);
    EXPECT_FALSE(state().lastErrorDescription) << *state().lastErrorDescription;
}

TEST_F(LiveStatePassAgainstLocalDaemon, ACeilingIsRaisedThroughThePassForPrepaidContractsWhoseHostsGotDearer)
{
    pass();
    ASSERT_EQ(ceiling(), "332500000000");
    const auto hosts = contractHosts();
    ASSERT_EQ(hosts.size(), 30u);
    for (const auto& [index, price] : std::vector<std::pair<int, const char*>>{
             {0, "400000000000"}, {1, "400000000000"}, {2, "600000000000"}}) {
        const auto set = daemon->post("/api/test/hosts", Json{{"hostKey", hosts[index]}, {"storagePrice", price}});
        ASSERT_TRUE(set && set->status == 200);
    }
    ASSERT_EQ(daemon->post("/api/autopilot/trigger", Json{{"forceScan", true}})->status, 200);
    ASSERT_EQ(daemon->post("/api/test/contracts", Json{{"capacity", 1000000000}})->status, 200);
    ASSERT_EQ(contractHosts().size(), 33u);

    // Within the six hours the ceiling is not evaluated again, even with work due.
    gate.activeKind = TessellariumOperationKind::warpUpload;
    time.clock().advance(61s);
    pass();
    EXPECT_EQ(ceiling(), "332500000000");

    time.clock().advance(6h);
    pass();
    EXPECT_EQ(ceiling(), "420000000000");
    EXPECT_EQ(state().hostPriceSafetyStatus, "Recovered verified prepaid capacity within the safety bound");
    EXPECT_TRUE(logged("Changed renterd's maximum storage price from 332500000000 to 420000000000 hastings to use "
                       "storage already paid for in contracts whose hosts' storage price rose above it."));
}

TEST_F(LiveStatePassAgainstLocalDaemon, WhileACampaignSuspendsAutomaticWorkThePassChangesNothing)
{
    suspended = true;
    store->selectedPreset.set(Preset::maximum);
    const auto uploadBefore = daemon->getJson(kPassUploadRoute);
    const auto documentBefore = daemon->getJson(kPassAutopilotRoute);
    const auto gougingBefore = daemon->getJson(kPassGougingRoute);

    pass();

    EXPECT_TRUE(state().isConsensusSynced);
    EXPECT_EQ(daemon->getJson(kPassUploadRoute), uploadBefore);
    EXPECT_EQ(daemon->getJson(kPassAutopilotRoute), documentBefore);
    EXPECT_EQ(daemon->getJson(kPassGougingRoute), gougingBefore);
    EXPECT_TRUE(contractHosts().empty());
    EXPECT_FALSE(state().lastErrorDescription);
}

TEST_F(LiveStatePassAgainstLocalDaemon, TheRefreshLoopRunsThePolicyWithoutBeingAsked)
{
    service->liveStateRefresher().scheduleLiveStateRefresh(configuration, apiPassword);
    test::driveEventLoopUntilWithin([&] { return state().isAutopilotEnabled && state().syncerPeerCount > 0; });
    service->liveStateRefresher().stopRefresh();
    EXPECT_TRUE(state().isAutopilotEnabled);
    EXPECT_EQ(daemon->getJson(kPassAutopilotRoute)["enabled"], true);
    EXPECT_EQ(uploadRedundancy()["totalShards"], 15);
}
