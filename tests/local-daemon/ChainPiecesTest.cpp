#include "DaemonTestSupport.h"

#include "local-daemon/ConsensusStore.h"
#include "local-daemon/DaemonValues.h"
#include "local-daemon/LocalNetwork.h"
#include "local-daemon/SectorBuffers.h"
#include "local-daemon/SharedChain.h"
#include "platform/base/AtomicFile.h"
#include "platform/base/Crypto.h"
#include "platform/chainstore/ChainDB.h"
#include "platform/chainstore/ChainStore.h"

#include <algorithm>
#include <fcntl.h>
#include <unistd.h>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <thread>
#include <atomic>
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

// Uploads ask whether the chain is synced without looking at the folder each time: whoever changes the
// marker (this view, another daemon's view of the folder, a test writing or removing the file itself),
// the very next question must see it, however often the answer was asked before, and also once the
// network's folder itself was moved or replaced.
TEST(SharedChain, EveryChangeOfTheUnsyncedMarkerIsSeenByTheNextQuestion)
{
    TwoViews views;
    SharedChain a(views.networkA);
    SharedChain b(views.networkB);
    const auto marker = views.dir.path() / "network" / "chain-unsynced";
    struct Step {
        const char* change;
        std::function<void()> make;
        bool synced;
    };
    const std::vector<Step> steps = {
        {"this view marks the chain unsynced", [&] { a.setSynced(false); }, false},
        {"this view marks it synced", [&] { a.setSynced(true); }, true},
        {"the other view marks it unsynced", [&] { b.setSynced(false); }, false},
        {"the file is removed by hand", [&] { std::filesystem::remove(marker); }, true},
        {"the file is written in place", [&] { std::ofstream(marker) << ""; }, false},
        {"the other view marks it synced", [&] { b.setSynced(true); }, true},
        {"the file is renamed into place", [&] { tess::writeFileAtomically(marker, ""); }, false},
        {"the file is renamed away",
         [&] { std::filesystem::rename(marker, views.dir.path() / "network" / "elsewhere"); }, true},
        // The marker's path then names another folder than the one the views first found there.
        {"the folder is moved away and a new one with the marker takes its place",
         [&] {
             std::filesystem::rename(views.dir.path() / "network", views.dir.path() / "network-before");
             std::filesystem::create_directories(views.dir.path() / "network");
             std::ofstream(marker) << "";
         },
         false},
        {"the marker goes from the new folder", [&] { std::filesystem::remove(marker); }, true},
        {"another folder with the marker is renamed over the new one",
         [&] {
             std::filesystem::create_directories(views.dir.path() / "network-next");
             std::ofstream(views.dir.path() / "network-next" / "chain-unsynced") << "";
             std::filesystem::remove_all(views.dir.path() / "network");
             std::filesystem::rename(views.dir.path() / "network-next", views.dir.path() / "network");
         },
         false},
    };
    EXPECT_TRUE(a.synced());
    for (const auto& step : steps) {
        SCOPED_TRACE(step.change);
        step.make();
        for (int ask = 0; ask < 3; ++ask) {
            EXPECT_EQ(a.synced(), step.synced);
            EXPECT_EQ(b.synced(), step.synced);
        }
    }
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

TEST(LocalNetwork, SectorFilesKeepTheirPlaceHowEverTheFolderIsSpelled)
{
    // Sector files live at hosts/<host>/sectors/<first two of the root>/<root> under the network
    // folder; a daemon given the folder with a trailing slash reads what another one wrote.
    TemporaryDirectory dir;
    const std::filesystem::path folder = dir.path() / "network";
    const std::vector<std::filesystem::path> spellings = {folder, folder.string() + "/"};
    std::array<std::uint8_t, 32> host{};
    host.fill(0xab);
    std::vector<std::uint8_t> bytes(10000);
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<std::uint8_t>(i * 7 + 3);
    const Hash256 root = blake2b256(std::span<const std::uint8_t>(bytes));
    const std::string rootText = tess::crypto::lowerHex(root);
    const std::filesystem::path file =
        folder / "hosts" / tess::crypto::lowerHex(host) / "sectors" / rootText.substr(0, 2) / rootText;
    for (std::size_t writer = 0; writer < spellings.size(); ++writer) {
        SCOPED_TRACE(spellings[writer].string());
        LocalNetwork writing(spellings[writer]);
        writing.writeSector(host, root, bytes.data(), bytes.size());
        ASSERT_TRUE(std::filesystem::is_regular_file(file));
        for (const auto& spelling : spellings) {
            LocalNetwork reading(spelling);
            std::vector<std::uint8_t> part(1000);
            ASSERT_TRUE(reading.readSector(host, root, 4321, part.data(), part.size()));
            EXPECT_TRUE(std::equal(part.begin(), part.end(), bytes.begin() + 4321));
            std::array<std::uint8_t, 32> stranger{};
            EXPECT_FALSE(reading.readSector(stranger, root, 0, part.data(), part.size()));
            // A read past the sector's end is not a read of the sector.
            EXPECT_FALSE(reading.readSector(host, root, bytes.size() - 10, part.data(), part.size()));
        }
        EXPECT_TRUE(writing.removeSector(host, root));
        std::uint8_t one = 0;
        EXPECT_FALSE(writing.readSector(host, root, 0, &one, 1));
    }
}

TEST(LocalNetwork, ASectorReadInBlocksHandsOverEachBlockOnceItIsRead)
{
    TemporaryDirectory dir;
    LocalNetwork network(dir.path() / "network");
    std::array<std::uint8_t, 32> host{};
    host.fill(0x5c);
    std::vector<std::uint8_t> bytes(100000);
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<std::uint8_t>(i * 13 + i / 251);
    const Hash256 root = blake2b256(std::span<const std::uint8_t>(bytes));
    network.writeSector(host, root, bytes.data(), bytes.size());
    struct Case {
        std::uint64_t offset;
        std::size_t size;
        std::size_t block;
    };
    const Case cases[] = {
        {0, 100000, 100000}, // one block, the whole sector
        {7, 30000, 1 << 20}, // a block larger than the read
        {4096, 40000, 10000}, // blocks that divide the read
        {12345, 54321, 8192}, // a short last block
        {99999, 1, 3},        // the last byte
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.offset) + "+" + std::to_string(c.size) + " in " + std::to_string(c.block));
        std::vector<std::uint8_t> out(c.size);
        std::size_t next = 0;
        ASSERT_TRUE(network.readSector(host, root, c.offset, out.data(), out.size(), c.block,
                                       [&](std::size_t at, std::size_t size) {
                                           // In order, none larger than asked, each already read.
                                           EXPECT_EQ(at, next);
                                           EXPECT_LE(size, c.block);
                                           EXPECT_TRUE(std::equal(out.begin() + at, out.begin() + at + size,
                                                                  bytes.begin() + c.offset + at));
                                           next = at + size;
                                       }));
        EXPECT_EQ(next, c.size);
    }
    // A range past the sector's end is not a read of it, whatever was handed over before its end.
    std::vector<std::uint8_t> out(30000);
    std::size_t handed = 0;
    EXPECT_FALSE(network.readSector(host, root, 80000, out.data(), out.size(), 8192,
                                    [&](std::size_t, std::size_t size) { handed += size; }));
    EXPECT_LT(handed, out.size());
    std::array<std::uint8_t, 32> stranger{};
    EXPECT_FALSE(network.readSector(stranger, root, 0, out.data(), 10, 4, [&](std::size_t, std::size_t) {
        ADD_FAILURE() << "a block of a sector the host does not hold";
    }));
}

std::size_t openDescriptors()
{
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                                  std::filesystem::directory_iterator()));
}

TEST(LocalNetwork, ASectorReadAgainReadsWhatItsNameHoldsNow)
{
    // Reads keep sector files open between them; whatever happened to the name since, by this daemon or
    // another one on the folder, the next read answers for the name as it is now.
    TwoViews views;
    LocalNetwork& reader = views.networkA;
    std::array<std::uint8_t, 32> host{};
    host.fill(0x3d);
    auto bytesOf = [](std::uint8_t seed) {
        std::vector<std::uint8_t> bytes(20000);
        for (std::size_t i = 0; i < bytes.size(); ++i)
            bytes[i] = static_cast<std::uint8_t>(i * seed + seed);
        return bytes;
    };
    auto readBack = [&](const Hash256& root) -> std::optional<std::vector<std::uint8_t>> {
        std::vector<std::uint8_t> out(20000);
        if (!reader.readSector(host, root, 0, out.data(), out.size()))
            return std::nullopt;
        return out;
    };
    enum class Then { sameBytes, otherBytes, missing };
    using Change = std::function<void(const Hash256&, const std::vector<std::uint8_t>&)>;
    struct Case {
        const char* name;
        // What happens to the sector between the two reads, given other bytes for it.
        Change change;
        Then then;
    };
    const std::vector<Case> cases = {
        {"unchanged", [](const Hash256&, const std::vector<std::uint8_t>&) {}, Then::sameBytes},
        {"written again here",
         [&](const Hash256& root, const std::vector<std::uint8_t>& other) {
             reader.writeSector(host, root, other.data(), other.size());
         },
         Then::otherBytes},
        {"written again by another daemon",
         [&](const Hash256& root, const std::vector<std::uint8_t>& other) {
             views.networkB.writeSector(host, root, other.data(), other.size(), false);
         },
         Then::otherBytes},
        {"removed here",
         [&](const Hash256& root, const std::vector<std::uint8_t>&) { ASSERT_TRUE(reader.removeSector(host, root)); },
         Then::missing},
        {"removed by another daemon",
         [&](const Hash256& root, const std::vector<std::uint8_t>&) {
             ASSERT_TRUE(views.networkB.removeSector(host, root));
         },
         Then::missing},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        const auto first = bytesOf(static_cast<std::uint8_t>(2 * i + 3));
        const auto second = bytesOf(static_cast<std::uint8_t>(2 * i + 4));
        const Hash256 root = blake2b256(std::span<const std::uint8_t>(first));
        reader.writeSector(host, root, first.data(), first.size());
        ASSERT_EQ(readBack(root), first);
        cases[i].change(root, second);
        const auto again = readBack(root);
        switch (cases[i].then) {
        case Then::sameBytes:
            EXPECT_EQ(again, first);
            break;
        case Then::otherBytes:
            EXPECT_EQ(again, second);
            break;
        case Then::missing:
            EXPECT_FALSE(again);
            break;
        }
    }

    // Many sectors read in turn keep only some files open, and each read still gives its own bytes;
    // once they are removed here, none stays open.
    const std::size_t before = openDescriptors();
    std::vector<Hash256> roots;
    for (std::uint8_t seed = 100; seed < 200; ++seed) {
        const auto bytes = bytesOf(seed);
        roots.push_back(blake2b256(std::span<const std::uint8_t>(bytes)));
        reader.writeSector(host, roots.back(), bytes.data(), bytes.size());
    }
    for (int pass = 0; pass < 2; ++pass)
        for (std::size_t i = 0; i < roots.size(); ++i)
            ASSERT_EQ(readBack(roots[i]), bytesOf(static_cast<std::uint8_t>(100 + i)));
    EXPECT_LE(openDescriptors(), before + 32);
    for (const Hash256& root : roots)
        EXPECT_TRUE(reader.removeSector(host, root));
    EXPECT_LE(openDescriptors(), before);
}

TEST(LocalNetwork, ASectorNoLongerInThePageCacheReadsBackWhole)
{
    // A small read the page cache cannot answer at once reads the whole sector into the cache first, so
    // that the objects packed beside it are read from memory; a large one reads its own bytes. Every
    // range of a sector dropped from the cache comes back exact, however it lies in the sector.
    TemporaryDirectory dir;
    LocalNetwork network(dir.path() / "network");
    std::array<std::uint8_t, 32> host{};
    host.fill(0x5c);
    SectorBytes sector = takeSectorBuffer();
    for (std::size_t i = 0; i < kSectorSize; ++i)
        sector.get()[i] = static_cast<std::uint8_t>(i * 131 + (i >> 12));
    const Hash256 root = blake2b256(std::span<const std::uint8_t>(sector.get(), 64));
    network.writeSector(host, root, sector.get(), kSectorSize);
    const std::string rootText = tess::crypto::lowerHex(root);
    const std::filesystem::path file = dir.path() / "network" / "hosts" / tess::crypto::lowerHex(host) / "sectors" /
                                       rootText.substr(0, 2) / rootText;
    const bool cacheCounted = cachedPagesOfFile(file).has_value();
    constexpr std::uint64_t kSectorPages = kSectorSize / 4096;
    struct Range {
        std::uint64_t offset;
        std::size_t size;
        std::size_t block;
    };
    for (const Range range : {Range{0, 1, 1}, Range{4095, 2, 2}, Range{1 << 20, 300000, 300000},
                              Range{kSectorSize - 5000, 5000, 5000}, Range{0, kSectorSize, kSectorSize},
                              Range{100, kSectorSize - 200, 256 << 10}}) {
        SCOPED_TRACE(std::to_string(range.offset) + "+" + std::to_string(range.size) + " in " +
                     std::to_string(range.block));
        ASSERT_TRUE(dropFileFromPageCache(file));
        std::vector<std::uint8_t> part(range.size);
        ASSERT_TRUE(network.readSector(host, root, range.offset, part.data(), part.size(), range.block,
                                       [](std::size_t, std::size_t) {}));
        EXPECT_TRUE(std::equal(part.begin(), part.end(), sector.get() + range.offset));
        if (cacheCounted && range.size < (1 << 20)) {
            EXPECT_EQ(cachedPagesOfFile(file), kSectorPages);
        }
        // Read again from the cache the first read filled.
        std::vector<std::uint8_t> again(range.size);
        ASSERT_TRUE(network.readSector(host, root, range.offset, again.data(), again.size()));
        EXPECT_EQ(again, part);
    }

    // Small reads of one cold sector side by side, as a restore's downloads of objects packed together
    // make them: one reads the sector whole, the others their own bytes, all exact; afterwards a cold
    // read reads the sector whole again.
    ASSERT_TRUE(dropFileFromPageCache(file));
    std::vector<std::thread> readers;
    std::atomic<int> wrong{0};
    for (std::size_t r = 0; r < 8; ++r)
        readers.emplace_back([&, r] {
            const std::uint64_t offset = r * (kSectorSize / 8) + 777 * r;
            std::vector<std::uint8_t> part(20000);
            if (!network.readSector(host, root, offset, part.data(), part.size()) ||
                !std::equal(part.begin(), part.end(), sector.get() + offset))
                ++wrong;
        });
    for (auto& reader : readers)
        reader.join();
    EXPECT_EQ(wrong.load(), 0);
    ASSERT_TRUE(dropFileFromPageCache(file));
    std::uint8_t one = 0;
    ASSERT_TRUE(network.readSector(host, root, 12345, &one, 1));
    EXPECT_EQ(one, sector.get()[12345]);
    if (cacheCounted) {
        EXPECT_EQ(cachedPagesOfFile(file), kSectorPages);
    }

    ASSERT_TRUE(dropFileFromPageCache(file));
    std::vector<std::uint8_t> past(10);
    EXPECT_FALSE(network.readSector(host, root, kSectorSize - 5, past.data(), past.size()));
}

TEST(SectorBuffers, GivenBackBuffersAreKeptForAsManyAsWereHeldUntilNoneIsOut)
{
    const auto holdAndGiveBack = [](std::size_t count) {
        std::vector<SectorBytes> held;
        for (std::size_t i = 0; i < count; ++i)
            held.push_back(takeSectorBuffer());
    };
    // Once none is out, 16 are kept, whatever was held before; the rest of the 48 kept while any was
    // out rest.
    holdAndGiveBack(64);
    ASSERT_EQ(keptSectorBufferCount(), 16u);
    ASSERT_EQ(restingSectorBufferCount(), 32u);
    {
        // The next busy spell takes the kept ones first, then the resting ones, before any fresh one;
        // a resting buffer holds what is written to it, every page of it.
        std::vector<SectorBytes> held;
        for (std::size_t i = 0; i < 20; ++i)
            held.push_back(takeSectorBuffer());
        EXPECT_EQ(keptSectorBufferCount(), 0u);
        EXPECT_EQ(restingSectorBufferCount(), 28u);
        for (const auto& buffer : held) {
            for (std::size_t i = 0; i < kSectorSize; i += 4096)
                buffer[i] = static_cast<std::uint8_t>(i / 4096 + 1);
            std::size_t wrong = 0;
            for (std::size_t i = 0; i < kSectorSize; i += 4096)
                wrong += buffer[i] != static_cast<std::uint8_t>(i / 4096 + 1);
            EXPECT_EQ(wrong, 0u);
        }
    }
    ASSERT_EQ(keptSectorBufferCount(), 16u);
    ASSERT_EQ(restingSectorBufferCount(), 32u);
    struct Case {
        std::size_t held;
        std::size_t keptWhileOneIsOut; // up to 48 exist in all while any is out
    };
    const Case cases[] = {{20, 19}, {30, 29}, {60, 47}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.held);
        std::vector<SectorBytes> held;
        for (std::size_t i = 0; i < c.held; ++i)
            held.push_back(takeSectorBuffer());
        EXPECT_EQ(keptSectorBufferCount(), 0u);
        std::set<const std::uint8_t*> addresses;
        for (const auto& buffer : held)
            addresses.insert(buffer.get());
        SectorBytes stillOut = held.back();
        held.clear();
        EXPECT_EQ(keptSectorBufferCount(), c.keptWhileOneIsOut);
        // The next transfers get those buffers again, no fresh ones.
        for (std::size_t i = 0; i < c.keptWhileOneIsOut; ++i) {
            held.push_back(takeSectorBuffer());
            EXPECT_EQ(addresses.count(held.back().get()), 1u);
        }
        held.clear();
        EXPECT_EQ(keptSectorBufferCount(), c.keptWhileOneIsOut);
        stillOut.reset();
        EXPECT_EQ(keptSectorBufferCount(), 16u);
        EXPECT_EQ(restingSectorBufferCount(), 32u);
    }
}

} // namespace
