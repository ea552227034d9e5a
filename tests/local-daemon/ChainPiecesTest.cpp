#include "DaemonTestSupport.h"

#include "local-daemon/ConsensusStore.h"
#include "local-daemon/DaemonValues.h"
#include "local-daemon/LocalNetwork.h"
#include "local-daemon/SharedChain.h"
#include "platform/base/AtomicFile.h"
#include "platform/chainstore/ChainDB.h"
#include "platform/chainstore/ChainStore.h"

#include <fstream>
#include <gtest/gtest.h>

using namespace tess::localdaemon;
using namespace tess::localdaemon::test;

namespace {

// Two daemons' views of one network folder.
struct TwoViews {
    TemporaryDirectory dir;
    LocalNetwork networkA{dir.path() / "network"};
    LocalNetwork networkB{dir.path() / "network"};
};

ChainTransaction anchor(const std::string& id, const std::string& address)
{
    return ChainTransaction{id, address, "VFNSRUMx", 10};
}

TEST(SharedChain, EveryViewOfAFolderFollowsOneChainAndThePoolGoesIntoTheNextBlock)
{
    TwoViews views;
    SharedChain a(views.networkA);
    SharedChain b(views.networkB);
    EXPECT_EQ(a.tip(), b.tip());
    const std::uint64_t start = a.tip().height;

    a.broadcast(anchor(std::string(64, '1'), "w1"));
    b.broadcast(anchor(std::string(64, '2'), "w2"));
    ASSERT_EQ(a.pool().size(), 2U);
    EXPECT_EQ(a.pool()[0].id, std::string(64, '1')); // arrival order

    b.advance(3);
    a.refresh();
    ASSERT_EQ(a.size(), 4U);
    EXPECT_EQ(a.tip(), b.tip());
    EXPECT_EQ(a.tip().height, start + 3);
    EXPECT_TRUE(a.pool().empty());
    const auto mined = a.blockAt(start + 1);
    ASSERT_TRUE(mined);
    ASSERT_EQ(mined->transactions.size(), 2U);
    EXPECT_EQ(mined->transactions[1].address, "w2");
    EXPECT_TRUE(a.blockAt(start + 2)->transactions.empty());
    // Each block names its parent, and blocks with other contents have other IDs.
    EXPECT_EQ(a.blockAt(start + 2)->header.parentID, mined->id);
    EXPECT_NE(a.blockAt(start + 2)->id, a.blockAt(start + 3)->id);
}

TEST(SharedChain, CrashLeftoversAreNeitherReadNorMinedTwice)
{
    TwoViews views;
    SharedChain a(views.networkA);
    a.broadcast(anchor(std::string(64, 'a'), "w"));
    a.advance(1);
    const auto file = views.dir.path() / "network" / "chain" / "blocks.jsonl";
    // A block line cut short and a pool entry that was already mined, as a crash between appending a
    // block and emptying the pool leaves them.
    std::ofstream(file, std::ios::app) << "{\"height\":";
    tess::writeFileAtomically(views.dir.path() / "network" / "chain" / "pool" / "00000000000000000001.json",
                              R"({"id":")" + std::string(64, 'a') +
                                  R"(","address":"w","arbitraryData":"","minerFee":"1"})");
    SharedChain b(views.networkB);
    EXPECT_EQ(b.tip(), a.tip());
    b.broadcast(anchor(std::string(64, 'b'), "w"));
    b.advance(1);
    a.refresh();
    EXPECT_EQ(a.tip(), b.tip());
    ASSERT_EQ(a.tip().transactions.size(), 1U);
    EXPECT_EQ(a.tip().transactions[0].id, std::string(64, 'b'));
}

TEST(SharedChain, MinesOnlyWhenTheTipIsOlderThanTheInterval)
{
    TemporaryDirectory dir;
    LocalNetwork network(dir.path() / "network");
    std::filesystem::create_directories(dir.path() / "network" / "chain");
    // A chain whose only block is long past.
    std::ofstream(dir.path() / "network" / "chain" / "blocks.jsonl")
        << R"({"height":7,"parent":")" << std::string(64, '0')
        << R"(","nonce":7,"timestamp":1000,"commitment":")" << std::string(64, '0')
        << R"(","transactions":[]})"
        << "\n";
    SharedChain chain(network);
    EXPECT_EQ(chain.tip().height, 7U);
    EXPECT_FALSE(chain.mineIfDue(std::chrono::seconds(0)));
    EXPECT_TRUE(chain.mineIfDue(std::chrono::minutes(10)));
    EXPECT_EQ(chain.tip().height, 8U);
    EXPECT_FALSE(chain.mineIfDue(std::chrono::minutes(10)));
    EXPECT_GE(chain.tip().time(), nowSeconds() - std::chrono::minutes(1));
}

TEST(ConsensusStore, FollowsTheFolderChainAndKnowsWhichCursorsItCanContinue)
{
    TemporaryDirectory dir;
    LocalNetwork network(dir.path() / "network");
    SharedChain chain(network);
    chain.advance(4);
    const auto file = dir.path() / "consensus.db";
    const ChainBlock checkpoint = *chain.blockAt(chain.tip().height - 2);
    {
        ConsensusStore store(file, chain, checkpoint);
        EXPECT_EQ(store.tip().height, checkpoint.height);
        EXPECT_EQ(store.sync(chain), 2U);
        chain.advance(1);
        EXPECT_EQ(store.sync(chain), 1U);
        EXPECT_EQ(store.tip(), (tess::chainstore::ChainIndex{chain.tip().height, chain.tip().id}));

        struct Case {
            const char* name;
            tess::chainstore::ChainIndex cursor;
            bool expected;
        };
        const auto below = *chain.blockAt(checkpoint.height - 1);
        const std::vector<Case> cases = {
            {"tip", {chain.tip().height, chain.tip().id}, true},
            {"checkpoint", {checkpoint.height, checkpoint.id}, true},
            {"below the checkpoint", {below.height, below.id}, false},
            {"other block at a stored height", {checkpoint.height, chain.tip().id}, false},
            {"zero", {}, false},
        };
        for (const Case& c : cases)
            EXPECT_EQ(store.canContinueFrom(c.cursor), c.expected) << c.name;
    }
    // Our store reads the file: the best chain from the checkpoint on, every block in full.
    {
        auto db = tess::chainstore::ChainDB::open(file, readOnlyOptions());
        tess::chainstore::ChainStore reader(*db);
        EXPECT_EQ(reader.tip().height, chain.tip().height);
        for (std::uint64_t h = checkpoint.height; h <= chain.tip().height; ++h) {
            EXPECT_EQ(reader.bestIndex(h)->id, chain.blockAt(h)->id) << h;
            EXPECT_TRUE(reader.hasFullBlock(chain.blockAt(h)->id)) << h;
        }
        EXPECT_FALSE(reader.bestIndex(checkpoint.height - 1));
    }
    // A pruned block can no longer be continued from.
    {
        auto db = tess::chainstore::ChainDB::open(file, {});
        tess::chainstore::ChainStore writer(*db);
        ASSERT_TRUE(writer.pruneBlock(checkpoint.id));
        db->flush();
    }
    {
        ConsensusStore reopened(file, chain, checkpoint);
        EXPECT_FALSE(reopened.canContinueFrom({checkpoint.height, checkpoint.id}));
        EXPECT_TRUE(reopened.canContinueFrom({chain.tip().height, chain.tip().id}));
    }

    // A database of another folder's chain is refused.
    TemporaryDirectory other;
    LocalNetwork otherNetwork(other.path() / "network");
    SharedChain otherChain(otherNetwork);
    EXPECT_THROW(ConsensusStore(file, otherChain, otherChain.first()), std::runtime_error);
}

} // namespace
