// The live state's refresh against the local daemon that the supervisor launches: the paid capacity of
// the active contracts is verified in the background and kept, and a chain that stops moving while it
// syncs is restarted once from the daemon's committed state, and no more until it moves.

#include "platform/base/Paths.h"
#include "platform/process/ChildProcess.h"
#include "renterd/client/RenterdDaemonClient.h"
#include "renterd/livestate/RenterdContractCapacityCache.h"
#include "renterd/supervisor/RenterdSupervisor.h"
#include "tests/renterd/SupervisedDaemonFixture.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

using namespace tess;
using namespace std::chrono_literals;

namespace {

struct LiveStateEndToEnd : test::SupervisedDaemonFixture {
    void SetUp() override
    {
        SupervisedDaemonFixture::SetUp();
        ASSERT_TRUE(service->startRenterdIfAllowed(false, false, false));
        ASSERT_TRUE(test::driveEventLoopUntilWithin([&] { return answers() && service->liveState.get().isConsensusSynced; }));
    }

    void send(const std::string& method, const std::string& route, const nlohmann::json& request)
    {
        const auto password = service->localAPIPassword(configuration);
        test::runSync(service->client().sendDaemonRequest(method, route, request.dump(), 30.0,
                                                          configuration.httpAddress, password, std::nullopt, {}));
    }

    // The simulated network's chain reads as syncing while its marker file exists (every daemon of the
    // network shares it, so a restarted daemon still syncs).
    void setChainSynced(bool synced)
    {
        const auto marker = paths::localNetwork() / "chain-unsynced";
        if (synced)
            std::filesystem::remove(marker);
        else
            std::ofstream(marker) << "";
    }

    void refresh() { test::runSync(service->liveStateRefresher().requestLiveStateRefresh(true)); }

    std::optional<std::int64_t> daemonProcess() const
    {
        const auto process = service->supervisor().managedProcess();
        return process ? std::optional<std::int64_t>(process->processIdentifier()) : std::nullopt;
    }
};

} // namespace

TEST_F(LiveStateEndToEnd, ThePaidCapacityOfEveryActiveContractIsVerifiedInTheBackgroundAndKept)
{
    send("PUT", "/api/bus/autopilot", {{"enabled", true}});
    const auto verifiedLine = [&] {
        return std::any_of(log.begin(), log.end(), [](const std::string& line) {
            return line.starts_with("ZIRE Verified paid storage capacity for ");
        });
    };
    ASSERT_TRUE(test::driveEventLoopUntilWithin([&] {
        const auto& state = service->liveState.get();
        return state.activeContractCount > 0 && state.isNetworkContractCapacityExact && verifiedLine() &&
               !service->liveStateRefresher().isContractCapacityRefreshRunning();
    })) << service->liveState.get().activeContractCount;
    const auto& state = service->liveState.get();
    // What was verified is saved at once, so that the next launch starts exact.
    const auto saved = RenterdContractCapacityCache::loadSaved(settings);
    ASSERT_EQ(static_cast<std::int64_t>(saved.entriesByContractID.size()), state.activeContractCount);
    std::uint64_t total = 0;
    for (const auto& [id, entry] : saved.entriesByContractID) {
        EXPECT_TRUE(entry.verifiedAt) << id;
        total += entry.capacityBytes;
    }
    EXPECT_EQ(state.networkContractCapacityBytes, std::max(total, state.networkStorageBytesUsed));
}

TEST_F(LiveStateEndToEnd, AStalledChainIsRestartedOncePerHeightAndASyncedChainReArmsTheWatch)
{
    // Only the passes this test asks for run until the restart, so that the minute is counted from them.
    service->liveStateRefresher().stopRefresh();
    setChainSynced(false);
    refresh();
    // The pass connects bootstrap peers to a syncing daemon that has few; the restart needs one.
    ASSERT_TRUE(test::driveEventLoopUntilWithin([&] {
        const auto& state = service->liveState.get();
        return !state.isConsensusSynced && state.isApiResponsive && state.syncerPeerCount >= 1;
    }));
    const auto height = service->liveState.get().blockHeight.value_or(0);
    ASSERT_GT(height, 0);
    const auto before = daemonProcess();
    EXPECT_EQ(service->liveState.get().consensusSyncStallRecoveryCount, 0);

    // Less than a minute without progress is not yet a stall (the paced clock moves on by itself too).
    time->clock().advance(30s);
    refresh();
    EXPECT_EQ(service->liveState.get().consensusSyncStallRecoveryCount, 0);
    EXPECT_FALSE(service->liveStateRefresher().isRecoveringConsensusSyncStall());

    time->clock().advance(61s);
    refresh();
    EXPECT_EQ(service->liveState.get().consensusSyncStallRecoveryCount, 1);
    EXPECT_EQ(service->liveState.get().lastConsensusSyncStallRecoveryHeight, static_cast<std::uint64_t>(height));
    const auto restarted = "Consensus catch-up recovery restarted renterd successfully from block " +
                           std::to_string(height) + ".";
    ASSERT_TRUE(test::driveEventLoopUntilWithin(
        [&] { return logged(restarted) == 1 && !service->liveStateRefresher().isRecoveringConsensusSyncStall() && answers(); }))
        << service->liveState.get().lastErrorDescription.value_or("");
    EXPECT_EQ(logged("Consensus catch-up made no progress within the bounded recovery window at block " +
                     std::to_string(height) + ". Restarting renterd once from its committed database state."),
              1u);
    EXPECT_NE(daemonProcess(), before);

    // The same height ten minutes later: no second restart.
    time->clock().advance(10min);
    refresh();
    EXPECT_EQ(service->liveState.get().consensusSyncStallRecoveryCount, 1);
    EXPECT_FALSE(service->liveStateRefresher().isRecoveringConsensusSyncStall());

    // A synced chain is progress: the watch forgets the restart height, and a later stall at the same
    // height is restarted again.
    setChainSynced(true);
    // A refresh asked for while a background pass is in flight may be answered by that pass, which read
    // the chain before it was synced: wait for a pass that read it after.
    ASSERT_TRUE(test::driveEventLoopUntilWithin([&] {
        refresh();
        return service->liveState.get().isConsensusSynced;
    }));
    EXPECT_FALSE(service->liveState.get().lastConsensusSyncStallRecoveryHeight);
    setChainSynced(false);
    refresh();
    // The restarted daemon has its peers to find again.
    ASSERT_TRUE(test::driveEventLoopUntilWithin([&] { return service->liveState.get().syncerPeerCount >= 1; }));
    time->clock().advance(61s);
    refresh();
    ASSERT_TRUE(test::driveEventLoopUntilWithin([&] {
        return service->liveState.get().consensusSyncStallRecoveryCount == 2 &&
               !service->liveStateRefresher().isRecoveringConsensusSyncStall() && answers();
    })) << service->liveState.get().consensusSyncStallRecoveryCount;
}
