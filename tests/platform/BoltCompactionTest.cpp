/*
 * Copies a filled database into fresh ones under several transaction limits and fill percents, and
 * compares both sides as text. fillSource builds the source, and dump flattens a database into one
 * line per bucket or key, so equal vectors mean equal contents in equal order. dump also runs the
 * consistency check on what it reads, so each comparison tests the structure too. The growth of
 * the meta page's txid tells how many transactions a copy committed.
 */
#include "platform/bbolt/BoltCompaction.h"
#include "platform/bbolt/BoltDB.h"
#include "tests/platform/BoltTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tess::bbolt {
namespace {

using tess::testing::TemporaryDirectory;

// Every bucket (with its sequence) and every key, as "a/b:key" lines, in walk order.
std::vector<std::string> dump(BoltDB& db)
{
    std::vector<std::string> lines;
    db.view([&](BoltTx& tx) {
        tx.forEachBucket([&](std::string_view name, BoltBucket& bucket) {
            // The top-level bucket goes in as an entry with an empty path and no value, so it
            // prints like a nested bucket, for example "top seq 7".
            walkBoltBucket(bucket, {}, name, std::nullopt, bucket.sequence(),
                           [&](const std::vector<std::string>& path, std::string_view key,
                               std::optional<std::string_view> value, std::uint64_t sequence) {
                               std::string line;
                               for (const auto& part : path)
                                   line += part + "/";
                               line += std::string(key);
                               // An empty value still prints "=", which keeps a key holding
                               // nothing distinct from a bucket, printed with its sequence.
                               line += value ? "=" + std::string(*value) : " seq " + std::to_string(sequence);
                               lines.push_back(line);
                           });
        });
        EXPECT_EQ(tx.check(), std::vector<std::string>{});
    });
    return lines;
}

// Three levels of nested buckets with sequences, values from empty to larger than a page.
void fillSource(BoltDB& db)
{
    db.update([](BoltTx& tx) {
        BoltBucket& top = tx.createBucket("top");
        top.setSequence(7);
        for (int i = 0; i < 300; ++i)
            top.put("key" + std::to_string(1000 + i), std::string(static_cast<std::size_t>(i % 50), 'v'));
        BoltBucket& middle = top.createBucket("middle");
        middle.setSequence(42);
        middle.put("large", std::string(9000, 'L'));
        middle.put("empty", "");
        BoltBucket& inner = middle.createBucket("inner");
        // The largest 64-bit value shows up a sequence that is narrowed or turned signed along the
        // way.
        inner.setSequence(std::numeric_limits<std::uint64_t>::max());
        for (int i = 0; i < 40; ++i)
            inner.put("n" + std::to_string(i), "value " + std::to_string(i));
        // Has no keys to copy, so only its own entry can show that it survived.
        middle.createBucket("emptyBucket");
        tx.createBucket("second").put("only", "one");
    });
}

// A transaction limit far below the data's size makes the copy commit many times, and the copy still
// holds exactly what the source holds: nested buckets, their sequences and every key.
TEST(BoltCompaction, CopySplitAcrossTransactionsKeepsEverything)
{
    TemporaryDirectory dir;
    auto source = BoltDB::open(dir.path() / "source.db");
    fillSource(*source);
    const auto expected = dump(*source);
    // 343 keys and 5 buckets give 348 lines; the bound guards against comparing two nearly empty
    // dumps.
    ASSERT_GT(expected.size(), 340u);

    struct Case {
        const char* name;
        std::int64_t limit;
        bool splits;
    };
    const Case cases[] = {
        {"no limit", 0, false},
        {"limit above the data", std::int64_t{1} << 30, false},
        {"limit of a few entries", 256, true},
        {"limit below one entry", 1, true}, // every entry commits alone, the large value included
    };
    for (const auto& c : cases) {
        const auto destinationFile = dir.path() / (std::string(c.name) + ".db");
        auto destination = BoltDB::open(destinationFile);
        const auto txidBefore = destination->meta().txid;
        copyBoltDBWithFillPercent(*destination, *source, c.limit, 0.9);
        const auto commits = destination->meta().txid - txidBefore;
        // The keys and values in "top" alone come to about 9,450 bytes, so a limit of 256 leads to
        // well over 10 commits. The exact count depends on how entries are grouped.
        if (c.splits) {
            EXPECT_GT(commits, 10u) << c.name;
        } else {
            EXPECT_EQ(commits, 1u) << c.name;
        }
        EXPECT_EQ(dump(*destination), expected) << c.name;
        destination->close();
        // Reading through a new handle shows that the copy reached the file and not just the open
        // database's memory.
        auto reopened = BoltDB::open(destinationFile);
        EXPECT_EQ(dump(*reopened), expected) << c.name;
    }
}

TEST(BoltCompaction, FillPercentOutsideItsRangeIsRefusedBeforeAnythingIsWritten)
{
    TemporaryDirectory dir;
    auto source = BoltDB::open(dir.path() / "source.db");
    fillSource(*source);
    // NaN is false in every ordered comparison, so a check written as "below minimum or above
    // maximum" would let it pass. Only the error kind is compared for it, hence the null message.
    const std::pair<double, const char*> refused[] = {
        {0.05, "invalid compaction fill percent 0.05"},
        {1.01, "invalid compaction fill percent 1.01"},
        {-1, "invalid compaction fill percent -1.00"},
        {std::nan(""), nullptr},
    };
    for (const auto& [fill, message] : refused) {
        auto destination = BoltDB::open(dir.path() / "refused.db");
        const auto txidBefore = destination->meta().txid;
        try {
            copyBoltDBWithFillPercent(*destination, *source, 256, fill);
            ADD_FAILURE() << fill << " was accepted";
        } catch (const BoltCompactionError& error) {
            EXPECT_EQ(error.kind(), BoltCompactionError::Kind::invalidFillPercent);
            if (message) {
                EXPECT_STREQ(error.what(), message);
            }
        }
        EXPECT_EQ(destination->meta().txid, txidBefore);
        EXPECT_TRUE(dump(*destination).empty());
    }
    // The bounds themselves are accepted.
    for (double fill : {0.1, 1.0}) {
        auto destination = BoltDB::open(dir.path() / ("bound" + std::to_string(fill) + ".db"));
        copyBoltDBWithFillPercent(*destination, *source, 0, fill);
        EXPECT_EQ(dump(*destination), dump(*source));
    }
}

} // namespace
} // namespace tess::bbolt
