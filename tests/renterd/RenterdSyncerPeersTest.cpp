/*
 * Runs the policy's search for syncer peers against a scripted daemon that keeps its own peer
 * list. A successful connect adds to that list, so the count the policy reads next follows from
 * what it did before, and one pass can be traced from its first read to the candidate where it
 * stops. The tests then compare three things: the connect requests in the order they arrived, the
 * live state, and the rotation index that the next pass starts from. Sync state and starting peers
 * have to be set before a pass runs, because they decide whether it looks for peers at all.
 */
#include "renterd/RenterdService.h"
#include "tests/renterd/RenterdConfigurationPolicyFixture.h"

#include <gtest/gtest.h>

using namespace tess;
using namespace std::chrono_literals;
using test::ConfigurationPolicyFixture;
using test::kPeersRoute;

namespace {

constexpr const char* kConnectRoute = "/api/bus/syncer/connect";

// Copies the listed address into a std::string so it compares directly with what connected()
// returns; at() throws for an index past the list instead of reading beyond it.
std::string bootstrapPeer(std::size_t index)
{
    return std::string(RenterdConfigurationPolicy::syncerBootstrapPeerAddresses.at(index));
}

// A daemon's syncer: its peers, and which connections succeed and add the peer.
struct SyncerPeers : ConfigurationPolicyFixture {
    // Served as it stands on each read of the peers route, so a test that assigns it changes what
    // the next pass sees.
    std::vector<std::string> peers;
    // Addresses answered with a 500 on connect; they are not added to the peers.
    std::set<std::string> refused;
    // Peers a successful connection brings besides the one connected.
    int extraPeersPerConnect = 0;

    void SetUp() override
    {
        // The base runs first, so nothing in its setup can replace the answer assigned below. The
        // lambda captures this rather than copies, which lets a test change the peers or refusals
        // after setup.
        ConfigurationPolicyFixture::SetUp();
        answer = [this](const test::ScriptedHttpServer::Received& r) -> Answer {
            if (r.target == kPeersRoute)
                return {200, Json(peers).dump()};
            if (r.target == kConnectRoute) {
                const auto address = Json::parse(r.body).get<std::string>();
                if (refused.count(address))
                    return {500, "couldn't connect to peer: refused"};
                peers.push_back(address);
                for (int i = 0; i < extraPeersPerConnect; ++i)
                    peers.push_back("10.0.0." + std::to_string(peers.size()) + ":9981");
                return {200, ""};
            }
            return {404, "not found"};
        };
    }
    void setSynced(bool synced)
    {
        service->updateLiveState([synced](RenterdLiveState& s) { s.isConsensusSynced = synced; });
    }
    void pass() { test::runSync(policy().refreshSyncerPeers(configuration, apiPassword)); }
    // Lists each connect attempt since the test began, refused ones included, in order of arrival.
    // Nothing clears it, so a test with several passes has to compare against the size it had
    // before.
    std::vector<std::string> connected() const
    {
        std::vector<std::string> addresses;
        for (const auto& r : requestsTo("POST", kConnectRoute))
            addresses.push_back(Json::parse(r.body).get<std::string>());
        return addresses;
    }
    const RenterdLiveState& state() const { return service->liveState.get(); }
};

} // namespace

TEST(SyncerBootstrapPeers, EightIPv4AddressesOnTheStandardPort)
{
    std::set<std::string_view> distinct;
    for (const auto address : RenterdConfigurationPolicy::syncerBootstrapPeerAddresses) {
        SCOPED_TRACE(std::string(address));
        // The port suffix takes five characters, so 17 to 19 leaves 12 to 14 for the dotted
        // address.
        EXPECT_GE(address.size(), 17u);
        EXPECT_LE(address.size(), 19u);
        EXPECT_TRUE(address.ends_with(":9981"));
        EXPECT_EQ(std::count(address.begin(), address.end(), '.'), 3);
        distinct.insert(address);
    }
    // Equal addresses collapse in the set, so a repeated entry does not count towards the eight.
    EXPECT_EQ(distinct.size(), 8u);
}

// An unsynced daemon looks for peers while it has fewer than four; a synced one looks only when it
// has none.
TEST_F(SyncerPeers, WhetherToLookDependsOnSyncAndPeerCount)
{
    struct Case {
        bool synced;
        int peerCount;
        bool looks;
    };
    for (const auto& c : std::vector<Case>{{false, 3, true}, {false, 4, false}, {true, 1, false}, {true, 0, true}}) {
        SCOPED_TRACE(std::to_string(c.synced) + " " + std::to_string(c.peerCount));
        setSynced(c.synced);
        peers.clear();
        for (int i = 0; i < c.peerCount; ++i)
            peers.push_back("10.1.1." + std::to_string(i) + ":9981");
        const auto before = connected().size();
        pass();
        EXPECT_EQ(connected().size() > before, c.looks);
        // When the pass looks, the count has to include peers gained on the way: three unsynced
        // peers plus one successful connect report 4, the list's size after the pass.
        EXPECT_EQ(state().syncerPeerCount, c.looks ? static_cast<std::int64_t>(peers.size()) : c.peerCount);
    }
}

// With sync already reached, a single successful connect is enough, so only candidate 0 is tried
// and the rotation moves by one rather than four.
TEST_F(SyncerPeers, ASyncedDaemonReconnectedIsLoggedAndThePassEnds)
{
    setSynced(true);
    pass();
    EXPECT_EQ(connected(), std::vector<std::string>{bootstrapPeer(0)});
    EXPECT_EQ(state().syncerPeerCount, 1);
    EXPECT_TRUE(state().lastSuccessfulSyncerPeerBootstrapAt);
    EXPECT_EQ(log, (std::vector<test::LogEntry>{
                       {"renterd", "action", "Ziz3 Oreve consensus reconnected through an official bootstrap peer."}}));
    EXPECT_EQ(policy().nextAutomaticSyncerBootstrapPeerIndex(), 1);
}

TEST_F(SyncerPeers, AnUnsyncedDaemonWithFewPeersTriesFourAndKeepsLooking)
{
    setSynced(false);
    // A refusal uses up one of the four tries but does not stop the pass: candidates 0, 2 and 3
    // connect, which leaves three peers, one short of the four that would end the search.
    refused = {bootstrapPeer(1)};
    pass();
    EXPECT_EQ(connected(), (std::vector<std::string>{bootstrapPeer(0), bootstrapPeer(1), bootstrapPeer(2),
                                                     bootstrapPeer(3)}));
    EXPECT_EQ(state().syncerPeerCount, 3);
    EXPECT_TRUE(state().lastSuccessfulSyncerPeerBootstrapAt);
    EXPECT_EQ(state().currentOperationDescription, "Ziz3 Oreve is finding sync peers.");
    // Single connects set the bootstrap time but write no log entry while the peer set is still
    // too small.
    EXPECT_TRUE(log.empty());
    EXPECT_EQ(policy().nextAutomaticSyncerBootstrapPeerIndex(), 4);
}

TEST_F(SyncerPeers, FourPeersAfterAConnectEndTheColdReplayPass)
{
    setSynced(false);
    // The connected peer and its three extras make four at once, so the remaining candidates are
    // not tried.
    extraPeersPerConnect = 3;
    pass();
    EXPECT_EQ(connected().size(), 1u);
    EXPECT_EQ(state().syncerPeerCount, 4);
    EXPECT_EQ(log.back().message, "Ziz3 Oreve consensus connected to a bounded official peer set for cold replay.");
    EXPECT_NE(state().currentOperationDescription, "Ziz3 Oreve is finding sync peers.");
}

TEST_F(SyncerPeers, TheRotationWalksTheListFourAtATime)
{
    setSynced(false);
    struct Case {
        std::int64_t start;
        std::vector<std::size_t> considered;
        std::int64_t next;
    };
    // The index wraps at the end of the eight addresses: starting at 6, the pass considers 6, 7, 0
    // and 1, and the next start is (6 + 4) mod 8 = 2.
    const std::vector<Case> cases = {
        {0, {0, 1, 2, 3}, 4},
        {4, {4, 5, 6, 7}, 0},
        {6, {6, 7, 0, 1}, 2},
        {7, {7, 0, 1, 2}, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.start);
        // Peers left from the previous case would be skipped as known or would end the pass early.
        peers.clear();
        policy().setNextAutomaticSyncerBootstrapPeerIndex(c.start);
        const auto before = connected().size();
        pass();
        const auto all = connected();
        const std::vector<std::string> tried(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
        std::vector<std::string> expected;
        for (const auto index : c.considered)
            expected.push_back(bootstrapPeer(index));
        EXPECT_EQ(tried, expected);
        EXPECT_EQ(policy().nextAutomaticSyncerBootstrapPeerIndex(), c.next);
    }
}

TEST_F(SyncerPeers, KnownCandidatesAreSkippedButStillCounted)
{
    setSynced(false);
    // Three known peers keep the unsynced daemon below four. Of the candidates 2 to 5 only 5 is
    // unknown, yet the index still moves by four, from 2 to 6.
    peers = {bootstrapPeer(2), bootstrapPeer(3), bootstrapPeer(4)};
    policy().setNextAutomaticSyncerBootstrapPeerIndex(2);
    // Were this connect to succeed, it would bring the fourth peer and end the search.
    refused = {bootstrapPeer(5)};
    pass();
    EXPECT_EQ(connected(), std::vector<std::string>{bootstrapPeer(5)});
    EXPECT_EQ(policy().nextAutomaticSyncerBootstrapPeerIndex(), 6);
    EXPECT_EQ(state().currentOperationDescription, "Ziz3 Oreve is finding sync peers.");
}

TEST_F(SyncerPeers, TheFreezeAndAFailedFirstReadChangeNothing)
{
    freeze = true;
    pass();
    EXPECT_TRUE(server.received().empty());
    freeze = false;
    // Replaces the whole script, so the peers read itself fails and the pass has no count to act
    // on.
    answer = [](const auto&) { return Answer{500, "boom"}; };
    pass();
    EXPECT_EQ(policy().nextAutomaticSyncerBootstrapPeerIndex(), 0);
    EXPECT_EQ(state().syncerPeerCount, 0);
    EXPECT_NE(state().currentOperationDescription, "Ziz3 Oreve is finding sync peers.");
}

TEST_F(SyncerPeers, TheScheduleStartsOnePassAtMostEveryThirtySeconds)
{
    setSynced(true);
    // One peer is enough for a synced daemon, so each pass is a single read of the peers route and
    // the number of reads counts the passes.
    peers = {"10.1.1.1:9981"};
    policy().scheduleAutomaticSyncerPeerRefresh(configuration, apiPassword);
    EXPECT_TRUE(policy().isAutomaticSyncerPeerRefreshRunning());
    test::runEventsUntil([&] { return !policy().isAutomaticSyncerPeerRefreshRunning(); });
    clock->advance(10s);
    policy().scheduleAutomaticSyncerPeerRefresh(configuration, apiPassword);
    EXPECT_FALSE(policy().isAutomaticSyncerPeerRefreshRunning());
    // Together with the ten seconds before, 31 have passed since the first start, just over the
    // limit.
    clock->advance(21s);
    policy().scheduleAutomaticSyncerPeerRefresh(configuration, apiPassword);
    EXPECT_TRUE(policy().isAutomaticSyncerPeerRefreshRunning());
    test::runEventsUntil([&] { return !policy().isAutomaticSyncerPeerRefreshRunning(); });
    EXPECT_EQ(requestsTo("GET", kPeersRoute).size(), 2u);
}

TEST_F(SyncerPeers, APassCancelledBeforeItBeginsEndsAndTheNextOneRuns)
{
    setSynced(true);
    peers = {"10.1.1.1:9981"};
    policy().scheduleAutomaticSyncerPeerRefresh(configuration, apiPassword);
    // The owner freeze's quiescence comes before the pass's first turn: its body never runs.
    policy().cancelAutomaticSyncerPeerRefresh();
    // The running flag has to clear although the body never ran; if it stayed set, the later
    // schedule could not be told from a pass still under way.
    test::runEventsUntil([&] { return !policy().isAutomaticSyncerPeerRefreshRunning(); });
    EXPECT_FALSE(policy().isAutomaticSyncerPeerRefreshRunning());
    EXPECT_TRUE(requestsTo("GET", kPeersRoute).empty());
    // Moves beyond the thirty-second spacing, so the interval cannot hold back the second pass.
    clock->advance(31s);
    policy().scheduleAutomaticSyncerPeerRefresh(configuration, apiPassword);
    EXPECT_TRUE(policy().isAutomaticSyncerPeerRefreshRunning());
    test::runEventsUntil([&] { return !policy().isAutomaticSyncerPeerRefreshRunning(); });
    EXPECT_EQ(requestsTo("GET", kPeersRoute).size(), 1u);
}
