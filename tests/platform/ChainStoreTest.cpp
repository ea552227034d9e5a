/*
 * Exercises the chain store on real files in temporary directories. buildChain writes a synthetic
 * chain through ChainStoreWriter and closes it; the tests then reopen the file and look at it
 * through ChainStore, or at the raw bucket entries through the underlying transaction. They cover
 * block ids, best-chain lookup, pruning, refusal of unsuitable databases and read-only use.
 */
#include "platform/chainstore/ChainStore.h"
#include "platform/bbolt/BoltDB.h"
#include "platform/chainstore/ChainDB.h"
#include "platform/chainstore/ChainStoreError.h"
#include "platform/chainstore/ChainStoreWriter.h"
#include "tests/platform/BoltTestSupport.h"

#include <gtest/gtest.h>

namespace tess::chainstore {
namespace {

using tess::testing::readFile;
using tess::testing::TemporaryDirectory;

// Returns one index per block, and since heights start at 0 the vector position equals the height.
// Needs a fresh file, because the first block is built without a parent.
std::vector<ChainIndex> buildChain(const std::filesystem::path& file, int blocks)
{
    std::vector<ChainIndex> indices;
    auto db = ChainDB::open(file, {});
    ChainStoreWriter writer(*db);
    std::optional<ChainIndex> parent;
    for (int h = 0; h < blocks; ++h) {
        const auto block = ChainStoreWriter::syntheticBlock(parent, static_cast<std::uint64_t>(h),
                                                            1700000000 + 600 * static_cast<std::uint64_t>(h),
                                                            "state-" + std::to_string(h));
        // The returned index becomes the parent of the next block, which is what links the chain.
        parent = writer.appendBlock(block);
        indices.push_back(*parent);
    }
    // Flushed and closed before returning, so callers can open the same path themselves.
    db->flush();
    db->close();
    return indices;
}

TEST(ChainStoreTest, BlockIDIsBlake2b256OfTheHeader)
{
    // The known digest of empty input pins the hash function and its 256-bit output length.
    EXPECT_EQ(toHex(blake2b256("")), "0e5751c026e543b2e8ab2eb06099daa1d1e5df47778f7787faab45cdf12fe3a8");
    BlockHeader header;
    header.nonce = 7;
    header.timestamp = 9;
    EXPECT_EQ(header.encode().size(), 80u);
    EXPECT_EQ(BlockHeader::decode(header.encode()), header);
    EXPECT_EQ(header.id(), blake2b256(header.encode()));
    EXPECT_EQ(blockIDFromHex(toHex(header.id())), header.id());
    // An id is 32 bytes, so 64 hex digits: 63 are too few, and the next case has the right length
    // but ends in a character that is not hex.
    EXPECT_EQ(blockIDFromHex(std::string(63, 'a')), std::nullopt);
    EXPECT_EQ(blockIDFromHex(std::string(63, 'a') + "g"), std::nullopt);
}

TEST(ChainStoreTest, WriterBuildsBestChainAndPruneKeepsHeader)
{
    TemporaryDirectory dir;
    const auto file = dir.path() / "consensus.db";
    const auto chain = buildChain(file, 50);

    // Reopening means the checks read what reached the file, not state left in the writer.
    auto db = ChainDB::open(file, {});
    ChainStore store(*db);
    EXPECT_EQ(store.tip(), chain.back());
    for (const auto& index : chain) {
        ASSERT_EQ(store.bestIndex(index.height), index);
        ASSERT_TRUE(store.hasFullBlock(index.id));
    }
    // Fifty blocks occupy heights 0 to 49, so 50 is the first height past the tip.
    EXPECT_EQ(store.bestIndex(50), std::nullopt);
    // Each block names its parent.
    EXPECT_EQ(store.blockInfo(chain[10].id)->header->parentID, chain[9].id);

    // Taken before pruning, so the header that remains can be compared with the original.
    const auto before = store.blockInfo(chain[3].id);
    EXPECT_TRUE(store.pruneBlock(chain[3].id));
    EXPECT_FALSE(store.pruneBlock(chain[3].id)); // nothing left to prune
    db->flush();

    const auto after = store.blockInfo(chain[3].id);
    ASSERT_TRUE(after.has_value());
    EXPECT_FALSE(after->hasFullBlock);
    EXPECT_EQ(after->header, before->header);
    const auto raw =
        std::string(*db->tx()
                         .bucket(layout::kBlocksBucket)
                         ->get(std::string_view(reinterpret_cast<const char*>(chain[3].id.data()), 32)));
    // The pruned entry is 84 bytes: two leading bytes, the 80-byte header and two zero bytes. The
    // explicit lengths keep the strings exact, zero bytes included.
    EXPECT_EQ(raw, std::string("\x03\x01", 2) + before->header->encode() + std::string(2, '\0'));
    const auto state = db->tx()
                           .bucket(layout::kStatesBucket)
                           ->get(std::string_view(reinterpret_cast<const char*>(chain[3].id.data()), 32));
    // Pruning touches the block entry only; the state stored under the same id stays whole.
    EXPECT_EQ(state, std::string("\x02state-3"));
    EXPECT_TRUE(store.hasFullBlock(chain[4].id));
}

// Pruning must return false and leave the entry byte for byte the same, whether a full block has
// no separate header to keep or only the header is left.
TEST(ChainStoreTest, EntriesWithoutHeaderAreLeftAlone)
{
    struct Case {
        const char* name;
        std::string entry;
        bool full;
    };
    const std::vector<Case> cases{
        {"olderForm", std::string("\x02") + std::string(100, 'b'), true},
        {"noHeader", std::string("\x03\x00\x01", 3) + std::string(100, 'b'), true},
        {"headerOnly", std::string("\x03\x01", 2) + std::string(80, 'h') + std::string(2, '\0'), false}};
    TemporaryDirectory dir;
    const auto file = dir.path() / "consensus.db";
    buildChain(file, 2);
    auto db = ChainDB::open(file, {});
    ChainStore store(*db);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Hashing the case name gives each entry its own key, apart from the blocks already in the
        // chain.
        const BlockID id = blake2b256(c.name);
        const std::string_view key(reinterpret_cast<const char*>(id.data()), 32);
        db->tx().bucket(layout::kBlocksBucket)->put(key, c.entry);
        EXPECT_EQ(store.hasFullBlock(id), c.full);
        EXPECT_FALSE(store.pruneBlock(id));
        EXPECT_EQ(db->tx().bucket(layout::kBlocksBucket)->get(key), c.entry);
    }
    // Cut off where the header should begin, so parsing must throw rather than return a partial
    // entry.
    EXPECT_THROW(parseBlockEntry(std::string("\x03\x01", 2)), ChainStoreError);
    EXPECT_THROW(parseBlockEntry(std::string("\x07")), ChainStoreError);
}

TEST(ChainStoreTest, RefusesForeignLayouts)
{
    struct Case {
        const char* name;
        std::function<void(bbolt::BoltTx&)> prepare;
        ChainStoreError::Kind kind;
    };
    const std::vector<Case> cases{
        {"empty", [](bbolt::BoltTx&) {}, ChainStoreError::Kind::notInitialised},
        {"olderVersion",
         [](bbolt::BoltTx& tx) { tx.bucket("Version")->put("Version", std::string(1, '\x03')); },
         ChainStoreError::Kind::needsMigration},
        {"newerVersion",
         [](bbolt::BoltTx& tx) { tx.bucket("Version")->put("Version", std::string(1, '\x05')); },
         ChainStoreError::Kind::unsupportedVersion},
        {"otherNetwork", [](bbolt::BoltTx& tx) { tx.bucket("Network")->put("Network", "zen"); },
         ChainStoreError::Kind::wrongNetwork},
        {"oldDaemon", [](bbolt::BoltTx& tx) { tx.createBucket("ChangeLog"); },
         ChainStoreError::Kind::legacyDatabase},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TemporaryDirectory dir;
        const auto file = dir.path() / "consensus.db";
        // All other cases start from a valid one-block store, so the single change made by prepare
        // is what causes the refusal.
        if (std::string(c.name) != "empty") {
            buildChain(file, 1);
        }
        {
            // The raw handle lives in its own scope and is gone before ChainDB opens the file.
            auto db = bbolt::BoltDB::open(file);
            db->update(c.prepare);
        }
        // Opening stands outside the try block: it is expected to succeed, and the refusal must
        // come from the ChainStore constructor.
        auto db = ChainDB::open(file, {});
        try {
            ChainStore store(*db);
            ADD_FAILURE() << "accepted";
        } catch (const ChainStoreError& e) {
            EXPECT_EQ(e.kind(), c.kind) << e.what();
        }
    }
}

TEST(ChainStoreTest, ReadOnlyHandleNeverChangesTheFile)
{
    TemporaryDirectory dir;
    const auto file = dir.path() / "consensus.db";
    const auto chain = buildChain(file, 5);
    // Snapshot taken after buildChain has closed the file, so later differences can only come from
    // the read-only handle.
    const auto before = readFile(file);
    {
        ChainDB::Options options;
        options.readOnly = true;
        auto db = ChainDB::open(file, options);
        ChainStore store(*db);
        EXPECT_EQ(store.tip(), chain.back());
        EXPECT_THROW(store.pruneBlock(chain[0].id), ChainStoreError);
        // Flush and close are called on purpose after the refused prune, as both must leave the
        // bytes alone too.
        db->flush();
        db->close();
    }
    EXPECT_EQ(readFile(file), before);
}

} // namespace
} // namespace tess::chainstore
