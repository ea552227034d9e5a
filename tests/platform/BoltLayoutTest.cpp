/*
 * Checks the bolt file format from both sides: pages assembled by hand must open and read back,
 * and a file written through BoltDB must decode to the expected raw pages. The hand-built path
 * runs from writeLeaf and bucketValue into a byte vector, then to disk, then through a
 * transaction. The write path lets the database go first and then inspects the bytes with the
 * format readers. The other tests cover refusals, each driven by a table of cases: unusable files,
 * misuse of transactions and buckets, and competing openers of one file.
 */
#include "platform/bbolt/BoltDB.h"
#include "platform/bbolt/BoltError.h"
#include "platform/bbolt/BoltFormat.h"
#include "platform/bbolt/BoltPage.h"
#include "tests/platform/BoltTestSupport.h"

#include <gtest/gtest.h>

namespace tess::bbolt {
namespace {

using namespace format;
using tess::testing::readFile;
using tess::testing::TemporaryDirectory;
using tess::testing::writeFile;

// Page n starts at byte n * P, so page 3 begins at 12288. New files are expected to use this size
// too, since the raw offsets in WritesPublishedLayout depend on it.
constexpr std::size_t P = 4096;

// Writes a leaf page image of (flags, key, value) elements at `p`, laid out as the format describes:
// elements first, each position relative to its own element, then keys and values.
std::size_t writeLeaf(std::uint8_t* p, PageID id,
                      const std::vector<std::tuple<std::uint32_t, std::string, std::string>>& items)
{
    // The count is stored in 16 bits, and the caller must supply a buffer large enough for the
    // header, the elements and the data, as no bounds are checked here.
    writePageHeader(p, {id, kLeafPage, static_cast<std::uint16_t>(items.size()), 0});
    std::size_t data = kPageHeaderSize + items.size() * kElementSize;
    for (std::size_t i = 0; i < items.size(); ++i) {
        const auto& [flags, key, value] = items[i];
        std::uint8_t* e = p + kPageHeaderSize + i * kElementSize;
        store<std::uint32_t>(e, flags);
        // With the three items of page 4 below, "a" gets 3 * kElementSize, "b" gets 2 *
        // kElementSize + 2 and "c" gets kElementSize + 3: each step loses one element and gains
        // the bytes already written.
        store<std::uint32_t>(e + 4, static_cast<std::uint32_t>(data - (kPageHeaderSize + i * kElementSize)));
        store<std::uint32_t>(e + 8, static_cast<std::uint32_t>(key.size()));
        store<std::uint32_t>(e + 12, static_cast<std::uint32_t>(value.size()));
        std::memcpy(p + data, key.data(), key.size());
        data += key.size();
        std::memcpy(p + data, value.data(), value.size());
        data += value.size();
    }
    // Offset just past the last value, which equals the number of bytes used from `p`.
    return data;
}

// Builds the value stored under a bucket's key: a header, then the bucket's whole page when it is
// inline. Root 0 marks the inline form; any other root names the page that holds the contents.
std::string bucketValue(PageID root, std::uint64_t sequence, const std::string& inlinePage = {})
{
    std::string v(kBucketHeaderSize, '\0');
    writeBucketHeader(reinterpret_cast<std::uint8_t*>(v.data()), {root, sequence});
    return v + inlinePage;
}

// A file assembled byte by byte from the published layout (as the storage daemon's store writes it)
// opens and reads: nested page bucket, inline bucket, sequence, empty value, trailing file space.
TEST(BoltLayoutTest, ReadsFileBuiltFromPublishedLayout)
{
    TemporaryDirectory dir;
    const auto file = dir.path() / "handmade.db";
    std::vector<std::uint8_t> bytes(8 * P, 0); // pages 5..7 are spare room past the high-water mark
    // Both metas describe the same tree and differ only in txid, 10 and 11, so the expected
    // tx.id() of 11 shows that the newer one is chosen.
    for (PageID id = 0; id < 2; ++id) {
        writePageHeader(&bytes[id * P], {id, kMetaPage, 0, 0});
        Meta meta;
        meta.pageSize = P;
        meta.root = {3, 0};
        meta.freelist = 2;
        // First page number not in use: pages 0 to 4 hold the two metas, the freelist, the root
        // leaf and the leaf of "top".
        meta.pgid = 5;
        meta.txid = 10 + id;
        writeMeta(&bytes[id * P + kPageHeaderSize], meta);
    }
    // A count of zero is an empty freelist; the spare pages lie beyond pgid and so need no entry.
    writePageHeader(&bytes[2 * P], {2, kFreelistPage, 0, 0});
    writeLeaf(&bytes[3 * P], 3, {{kBucketLeafFlag, "top", bucketValue(4, 7)}});
    // Sized exactly for one element plus one byte each of key and value, so writeLeaf fills it to
    // the end.
    std::string inlinePage(kPageHeaderSize + kElementSize + 2, '\0');
    writeLeaf(reinterpret_cast<std::uint8_t*>(inlinePage.data()), 0, {{0, "x", "y"}});
    // Keys must be in ascending byte order, because lookups in a bolt page rely on sorting.
    writeLeaf(&bytes[4 * P], 4,
              {{0, "a", "1"}, {0, "b", ""}, {kBucketLeafFlag, "c", bucketValue(0, 3, inlinePage)}});
    writeFile(file, bytes);

    // The handle goes out of scope at the end of each pass, before the same file is opened again
    // in the other mode.
    for (bool readOnly : {true, false}) {
        BoltOptions options;
        options.readOnly = readOnly;
        auto db = BoltDB::open(file, options);
        db->view([](BoltTx& tx) {
            EXPECT_EQ(tx.id(), 11u);
            BoltBucket* top = tx.bucket("top");
            ASSERT_NE(top, nullptr);
            EXPECT_EQ(top->sequence(), 7u);
            EXPECT_EQ(top->get("a"), "1");
            // A key with an empty value is present and yields "", whereas "c" below is a bucket
            // and get reports no value for it.
            EXPECT_EQ(top->get("b"), "");
            EXPECT_EQ(top->get("c"), std::nullopt);
            BoltBucket* c = top->bucket("c");
            ASSERT_NE(c, nullptr);
            EXPECT_EQ(c->sequence(), 3u);
            EXPECT_EQ(c->get("x"), "y");
            // check returns its findings as strings, so an empty vector means the hand-built pages
            // are consistent.
            EXPECT_EQ(tx.check(), std::vector<std::string>{});
        });
    }
}

// What we write follows the same layout: small buckets inline, meta written to txid mod 2, a stored
// freelist, pages carrying their own ids.
TEST(BoltLayoutTest, WritesPublishedLayout)
{
    TemporaryDirectory dir;
    const auto file = dir.path() / "ours.db";
    {
        // The inner scope destroys the handle before the file is read back as raw bytes.
        auto db = BoltDB::open(file);
        db->update([](BoltTx& tx) {
            BoltBucket& small = tx.createBucket("small");
            small.put("k", "v");
            small.setSequence(9);
            BoltBucket& large = tx.createBucket("large");
            // The values alone take 500 * 50 = 25000 bytes, more than six pages, so this bucket
            // cannot fit in one leaf and needs a branch page as its root.
            for (int i = 0; i < 500; ++i) {
                large.put("key" + std::to_string(i), std::string(50, 'x'));
            }
        });
    }
    const auto bytes = readFile(file);
    const Meta m0 = readMeta(&bytes[kPageHeaderSize]);
    const Meta m1 = readMeta(&bytes[P + kPageHeaderSize]);
    ASSERT_EQ(validateMeta(&bytes[kPageHeaderSize]), MetaStatus::valid);
    ASSERT_EQ(validateMeta(&bytes[P + kPageHeaderSize]), MetaStatus::valid);
    EXPECT_EQ(m0.pageSize, P);
    // Either meta page may hold the latest state, so the higher txid decides.
    const Meta& current = m0.txid > m1.txid ? m0 : m1;
    EXPECT_EQ(current.txid, 2u);
    // Txid 2 belongs in page 2 % 2 = 0.
    EXPECT_EQ(readPageHeader(&bytes[(current.txid % 2) * P]).flags, kMetaPage);
    // Must stop the test on failure, since the value is used as a page index on the next line.
    ASSERT_NE(current.freelist, kNoFreelist);
    EXPECT_EQ(readPageHeader(&bytes[current.freelist * P]).flags, kFreelistPage);
    // pgid counts pages from the start of the file, so the file has to be at least that many pages
    // long.
    EXPECT_GE(bytes.size(), current.pgid * P);

    const std::uint8_t* root = &bytes[current.root.root * P];
    ASSERT_EQ(readPageHeader(root).id, current.root.root);
    ASSERT_EQ(readPageHeader(root).count, 2);
    // Elements come back in key order, not creation order: "large" sorts before "small" although
    // it was created second.
    const auto large = tryLeafElement(root, P, 0);
    const auto small = tryLeafElement(root, P, 1);
    ASSERT_TRUE(large && small);
    EXPECT_EQ(large->key, "large");
    EXPECT_EQ(small->key, "small");
    EXPECT_EQ(small->flags, kBucketLeafFlag);
    const BucketHeader smallHeader =
        readBucketHeader(reinterpret_cast<const std::uint8_t*>(small->value.data()));
    // Root 0 shows that the bucket was stored inline, and 9 is the sequence set above.
    EXPECT_EQ(smallHeader, (BucketHeader{0, 9}));
    const BucketHeader largeHeader =
        readBucketHeader(reinterpret_cast<const std::uint8_t*>(large->value.data()));
    EXPECT_NE(largeHeader.root, 0u);
    EXPECT_EQ(readPageHeader(&bytes[largeHeader.root * P]).flags, kBranchPage);
}

TEST(BoltLayoutTest, RefusesFilesThatAreNotStores)
{
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        BoltError::Kind kind;
    };
    std::vector<std::uint8_t> zeros(4 * P, 0);
    // Only the first meta page is filled in; the second stays zero. The version error must still
    // be reported rather than the general invalidFile.
    std::vector<std::uint8_t> badVersion(4 * P, 0);
    Meta meta;
    meta.pageSize = P;
    meta.version = 1;
    writeMeta(&badVersion[kPageHeaderSize], meta);
    const std::vector<Case> cases{
        {"zeros", zeros, BoltError::Kind::invalidFile},
        {"badVersion", badVersion, BoltError::Kind::versionMismatch},
        {"tooShort", std::vector<std::uint8_t>(10, 1), BoltError::Kind::invalidFile}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TemporaryDirectory dir;
        writeFile(dir.path() / "x.db", c.bytes);
        BoltOptions options;
        options.readOnly = true;
        try {
            BoltDB::open(dir.path() / "x.db", options);
            ADD_FAILURE() << "opened";
        } catch (const BoltError& e) {
            EXPECT_EQ(e.kind(), c.kind) << e.what();
        }
    }
}

// Runs each forbidden call in a transaction of its own against one shared database, then checks
// that the original entry survived.
TEST(BoltLayoutTest, MisuseIsRefused)
{
    TemporaryDirectory dir;
    auto db = BoltDB::open(dir.path() / "misuse.db");
    db->update([](BoltTx& tx) { tx.createBucket("b").put("k", "v"); });
    struct Case {
        const char* name;
        std::function<void(BoltTx&)> action;
        BoltError::Kind kind;
        // Passed to begin; only the first case needs a read transaction, the others must fail for
        // reasons other than writability.
        bool writable;
    };
    const std::vector<Case> cases{
        {"putInReadTransaction", [](BoltTx& tx) { tx.bucket("b")->put("x", "y"); },
         BoltError::Kind::transactionNotWritable, false},
        {"createExistingBucket", [](BoltTx& tx) { tx.createBucket("b"); }, BoltError::Kind::bucketExists,
         true},
        {"emptyBucketName", [](BoltTx& tx) { tx.createBucket(""); }, BoltError::Kind::bucketNameRequired,
         true},
        {"emptyKey", [](BoltTx& tx) { tx.bucket("b")->put("", "v"); }, BoltError::Kind::keyRequired, true},
        {"keyTooLarge", [](BoltTx& tx) { tx.bucket("b")->put(std::string(kMaxKeySize + 1, 'k'), "v"); },
         BoltError::Kind::keyTooLarge, true},
        {"putOverBucket",
         [](BoltTx& tx) {
             // The nested bucket is created first so that the put meets an existing bucket under
             // the same key; the put is the call expected to throw.
             tx.bucket("b")->createBucket("n");
             tx.bucket("b")->put("n", "v");
         },
         BoltError::Kind::incompatibleValue, true},
        {"bucketOverValue", [](BoltTx& tx) { tx.bucket("b")->createBucket("k"); },
         BoltError::Kind::incompatibleValue, true},
        {"deleteMissingBucket", [](BoltTx& tx) { tx.deleteBucket("nope"); }, BoltError::Kind::bucketNotFound,
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto tx = db->begin(c.writable);
        try {
            c.action(*tx);
            ADD_FAILURE() << "accepted";
        } catch (const BoltError& e) {
            EXPECT_EQ(e.kind(), c.kind) << e.what();
        }
        // Discards what a case did before it threw, such as the nested bucket "n", so later cases
        // start from the same contents.
        tx->rollback();
    }
    auto readOnlyDb = std::unique_ptr<BoltDB>();
    // The writer has to release the file before the read-only open below can take its lock.
    db->close();
    BoltOptions options;
    options.readOnly = true;
    readOnlyDb = BoltDB::open(dir.path() / "misuse.db", options);
    EXPECT_THROW(readOnlyDb->begin(true), BoltError);
    readOnlyDb->view([](BoltTx& tx) { EXPECT_EQ(tx.bucket("b")->get("k"), "v"); });
}

// The file lock keeps writers apart and lets readers share; the wait ends after the time-out on the
// injected clock, never on the wall clock.
TEST(BoltLayoutTest, FileLockExcludesOtherOpeners)
{
    struct Case {
        const char* name;
        bool holderReadOnly;
        bool openerReadOnly;
        bool opens;
    };
    const std::vector<Case> cases{{"writerBlocksWriter", false, false, false},
                                  {"writerBlocksReader", false, true, false},
                                  {"readerBlocksWriter", true, false, false},
                                  {"readersShare", true, true, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TemporaryDirectory dir;
        const auto file = dir.path() / "locked.db";
        // Creates the file up front, so that read-only holders have something to open.
        BoltDB::open(file)->close();
        BoltOptions holderOptions;
        holderOptions.readOnly = c.holderReadOnly;
        auto holder = BoltDB::open(file, holderOptions);

        // Simulated time that moves only when the sleep callback runs. Both callbacks capture by
        // reference, so `now` and `waits` must outlive each open that uses them.
        auto now = std::chrono::steady_clock::time_point{};
        int waits = 0;
        BoltOptions options;
        options.readOnly = c.openerReadOnly;
        options.lockTimeout = std::chrono::seconds(10);
        options.now = [&] { return now; };
        // Advancing the clock here is what lets the time-out arrive; with a fixed `now` the
        // deadline would never be reached.
        options.sleep = [&](std::chrono::milliseconds d) {
            now += d;
            ++waits;
        };
        if (c.opens) {
            EXPECT_NO_THROW(BoltDB::open(file, options));
            // Sharing must succeed at the first attempt, without a single pause.
            EXPECT_EQ(waits, 0);
            continue;
        }
        try {
            BoltDB::open(file, options);
            ADD_FAILURE() << "opened a locked file";
        } catch (const BoltError& e) {
            EXPECT_EQ(e.kind(), BoltError::Kind::lockTimeout);
        }
        EXPECT_EQ(waits, 200); // 10 s of 50 ms pauses
        // Once the holder lets go, the same options that timed out must open the file.
        holder->close();
        EXPECT_NO_THROW(BoltDB::open(file, options));
    }
}

} // namespace
} // namespace tess::bbolt
