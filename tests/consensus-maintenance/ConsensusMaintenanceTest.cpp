/*
 * Runs the maintenance and index-check entry points on real database files in a temporary
 * directory and compares exact failure texts, report fields, file bytes and the directory listing.
 * A maintenance run prunes old blocks in the given file, compacts it into a copy beside it, checks
 * that copy and then puts it in place. The failure tests stop a run at successive points of that
 * order and look at what is left on disk. With R blocks retained and the tip at height T, the
 * tests expect full blocks below height T - R to go.
 */
#include "consensus-maintenance/ConsensusMaintenance.h"
#include "consensus-maintenance/ConsensusMaintenanceError.h"
#include "platform/bbolt/BoltCompaction.h"
#include "platform/bbolt/BoltDB.h"
#include "platform/bbolt/BoltFormat.h"
#include "platform/bbolt/BoltPage.h"
#include "platform/chainstore/ChainStore.h"
#include "tests/consensus-maintenance/ConsensusTestSupport.h"
#include "tests/support/Failures.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace tess {
namespace {

using tess::test::failureTextOf;
using tess::testing::buildConsensusDatabase;
using tess::testing::readFile;
using tess::testing::TemporaryDirectory;

// Sorted because directory iteration has no defined order, so the result can be compared with a
// fixed list. It lists one level only, which is enough to show a leftover copy beside the
// database.
std::vector<std::string> filesIn(const std::filesystem::path& dir)
{
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// The member order matters: file is initialised from dir.path(), so dir must be declared first.
// GoogleTest builds a new fixture for each test, so no test sees another's database.
class ConsensusMaintenanceTest : public ::testing::Test {
protected:
    TemporaryDirectory dir;
    std::filesystem::path file = dir.path() / "consensus.db";
};

TEST_F(ConsensusMaintenanceTest, ValidatesArgumentsInOrder)
{
    buildConsensusDatabase(file, 3);
    const std::string id(64, 'a');
    struct Case {
        const char* name;
        std::function<void()> run;
        std::string message;
    };
    // The expected text shows which check comes first when several arguments are wrong: an empty
    // path with count 999 reports the path, not the count. The ID length is measured after
    // trimming and after removing a lower-case 0x only, so "0X" plus 64 digits counts as 66, three
    // blanks as 0, and "0x" plus 63 digits as 63.
    const std::vector<Case> cases{
        {"missingDB", [&] { runConsensusMaintenance("", 999); }, "missing -db"},
        {"relativePath", [&] { runConsensusMaintenance("consensus.db", 20000); },
         "consensus db path must be absolute: consensus.db"},
        {"tooFewRetained", [&] { runConsensusMaintenance(file, 999); },
         "refusing unsafe retained block count 999"},
        {"missingDBIndexCheck", [&] { runConsensusIndexCheck("", 1, "x"); }, "missing -db"},
        {"upperCaseX", [&] { runConsensusIndexCheck(file, 1, "0X" + id); },
         "invalid requested block ID length 66"},
        {"blanksOnly", [&] { runConsensusIndexCheck(file, 1, "   "); },
         "invalid requested block ID length 0"},
        {"shortID", [&] { runConsensusIndexCheck(file, 1, "0x" + id.substr(1)); },
         "invalid requested block ID length 63"},
        {"missingFile", [&] { runConsensusMaintenance((dir.path() / "nope.db").string(), 20000); },
         "stat consensus db: stat " + (dir.path() / "nope.db").string() + ": No such file or directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(failureTextOf(c.run), c.message);
    }
    // The other side of the limit: 999 was refused above and 1000 is accepted. The tip at height 3
    // lies inside that window, so the run ends without pruning.
    EXPECT_EQ(failureTextOf([&] { runConsensusMaintenance(file, 1000); }), "no failure");
}

TEST(ConsensusMaintenanceIDTest, NormalisesRequestedBlockID)
{
    const std::string upper = "ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789";
    const std::string lower = "abcdef0123456789abcdef0123456789abcdef0123456789abcdef0123456789";
    // The 0x prefix is dropped and the digits are lowered, so that the result can match the
    // lower-case form of an ID.
    EXPECT_EQ(normalizedRequestedBlockID("0x" + upper), lower);
    EXPECT_EQ(normalizedRequestedBlockID("  \t" + upper + "\n"), lower);
    // Any 64 bytes pass; they simply fail to match later.
    EXPECT_EQ(normalizedRequestedBlockID(std::string(64, 'z')), std::string(64, 'z'));
}

TEST(ConsensusMaintenanceHeadroomTest, RequiresDatabaseSizePlusHeadroom)
{
    struct Case {
        std::int64_t size;
        std::int64_t available;
        std::string failure;
    };
    const std::int64_t max = std::numeric_limits<std::int64_t>::max();
    // The headroom is 268435456 bytes, so 1000 bytes need 268436456; exactly that much is enough
    // and one byte less is refused. The largest size that still fits is 9223372036854775807 -
    // 268435456 = 9223372036586340351, and one more would overflow the signed sum, which has to be
    // caught before adding.
    const std::vector<Case> cases{
        {1000, 1000 + kCompactionHeadroomBytes, "no failure"},
        {1000, 999 + kCompactionHeadroomBytes,
         "insufficient temporary disk space for atomic compaction: 268436455 bytes available, 268436456 "
         "bytes "
         "required"},
        {-1, max, "compaction headroom values must not be negative"},
        {9223372036586340351, max, "no failure"},
        {9223372036586340352, max, "compaction headroom exceeds supported size"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        // Both calls are made inside the lambda, so a throw from working out the space and one
        // from comparing it both end up as text.
        EXPECT_EQ(
            failureTextOf([&] { checkCompactionHeadroom(c.available, requiredCompactionSpace(c.size)); }),
            c.failure);
    }
    TemporaryDirectory dir;
    // This asks the real file system, so only a positive number can be expected; a path that does
    // not exist must throw rather than report zero.
    EXPECT_GT(availableDiskCapacity(dir.path()), 0);
    EXPECT_THROW(availableDiskCapacity(dir.path() / "missing"), std::exception);
}

TEST_F(ConsensusMaintenanceTest, TipWithinWindowChangesNothing)
{
    // The edge of the window: 1000 - 1000 gives a prune height of 0, and no block lies below
    // height 0. One block more would give the run something to prune.
    buildConsensusDatabase(file, 1000);
    const auto before = readFile(file);
    const auto report = runConsensusMaintenance(file, 1000);
    EXPECT_EQ(report.mode, "maintenance");
    EXPECT_EQ(report.tipHeight, 1000u);
    EXPECT_EQ(report.pruneBelowHeight, 0u);
    EXPECT_EQ(report.sizeBeforeBytes, static_cast<std::int64_t>(before.size()));
    // The later sizes are still filled in when nothing was done; they repeat the first one, so the
    // reclaimed amount comes out as 0.
    EXPECT_EQ(report.sizeAfterPruneBytes, report.sizeBeforeBytes);
    EXPECT_EQ(report.sizeAfterBytes, report.sizeBeforeBytes);
    EXPECT_EQ(report.reclaimedBytes, 0);
    EXPECT_FALSE(report.didPrune || report.didCompact || report.didReplace || report.didCheck);
    EXPECT_EQ(report.checkDescription, "tip is below retained window; no pruning needed");
    EXPECT_EQ(readFile(file), before);
    EXPECT_EQ(filesIn(dir.path()), std::vector<std::string>{"consensus.db"});
}

// A block below the window that cannot be pruned (its entry keeps no header) makes the verification of
// the compacted copy fail: the copy goes, the database in place stays the valid pruned original.
TEST_F(ConsensusMaintenanceTest, FailedVerificationLeavesDatabaseInPlace)
{
    // The returned chain starts at height 0, so an index into it is also a height. With tip 1100
    // and 1000 retained the limit is 100, which makes height 99 the last one that should lose its
    // full block.
    const auto chain = buildConsensusDatabase(file, 1100);
    {
        // The inner scope ends this handle before the maintenance opens the same file.
        auto db = bbolt::BoltDB::open(file);
        db->update([&](bbolt::BoltTx& tx) {
            // The key is the 32 raw bytes of the ID, not its hex text. The view points into chain,
            // which outlives the transaction.
            const std::string_view key(reinterpret_cast<const char*>(chain[99].id.data()), 32);
            tx.bucket("Blocks")->put(key, std::string("\x02") + std::string(113, 'b'));
        });
    }
    // The prefix shows that the failure came from checking the copy, so pruning and compaction had
    // already run.
    EXPECT_EQ(failureTextOf([&] { runConsensusMaintenance(file, 1000); }),
              "check compacted chain db: full block below retained window is still present at height 99");
    EXPECT_EQ(filesIn(dir.path()), std::vector<std::string>{"consensus.db"});

    chainstore::ChainDB::Options options;
    // Read-only, so that looking at the result cannot change it.
    options.readOnly = true;
    auto db = chainstore::ChainDB::open(file, options);
    chainstore::ChainStore store(*db);
    // The heights around the limit tell the steps apart: 98 was pruned, 99 is the damaged entry
    // that stayed, and 100 is the first height inside the window. The tip must not move in any
    // case.
    EXPECT_EQ(store.tip(), chain.back());
    EXPECT_FALSE(store.hasFullBlock(chain[98].id)); // pruned in place
    EXPECT_TRUE(store.hasFullBlock(chain[99].id));
    EXPECT_TRUE(store.hasFullBlock(chain[100].id));
    std::vector<std::string> problems;
    db->db().view([&](bbolt::BoltTx& tx) { problems = tx.check(); });
    EXPECT_EQ(problems, std::vector<std::string>{});
}

// Neither mode works through a symbolic link (the compaction would replace the link with a file and
// prune its target in place) nor on an empty file (opening it would write a new store into it); both
// are refused before anything is written.
TEST_F(ConsensusMaintenanceTest, RefusesLinksAndEmptyFilesWithoutWritingAnything)
{
    // With 1000 retained, heights below 500 would be pruned, so a refusal that came too late would
    // show as changed bytes.
    buildConsensusDatabase(file, 1500);
    const auto before = readFile(file);
    const auto link = dir.path() / "link.db";
    // The target is a valid database, so the link itself is the only thing left to refuse.
    std::filesystem::create_symlink(file, link);
    const auto empty = dir.path() / "empty.db";
    {
        // Opening and closing the stream is enough to create a file of length zero.
        std::ofstream create(empty);
    }
    const auto folder = dir.path() / "folder.db";
    std::filesystem::create_directory(folder);
    struct Case {
        const char* name;
        std::function<void()> run;
        std::string message;
    };
    const std::vector<Case> cases{
        {"linkMaintenance", [&] { runConsensusMaintenance(link, 1000); },
         "consensus db path is a symbolic link: " + link.string()},
        {"linkIndexCheck", [&] { runConsensusIndexCheck(link, 1, std::string(64, 'a')); },
         "consensus db path is a symbolic link: " + link.string()},
        {"emptyMaintenance", [&] { runConsensusMaintenance(empty, 1000); },
         "consensus db is empty: " + empty.string()},
        {"emptyIndexCheck", [&] { runConsensusIndexCheck(empty, 1, std::string(64, 'a')); },
         "consensus db is empty: " + empty.string()},
        {"folder", [&] { runConsensusMaintenance(folder, 1000); },
         "consensus db is not a regular file: " + folder.string()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(failureTextOf(c.run), c.message);
    }
    // Renaming a compacted copy over the link would have left a regular file here, with the target
    // no longer reached through it.
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    EXPECT_EQ(readFile(file), before);
    EXPECT_EQ(std::filesystem::file_size(empty), 0u);
    EXPECT_EQ(filesIn(dir.path()),
              (std::vector<std::string>{"consensus.db", "empty.db", "folder.db", "link.db"}));
}

// Every bucket and key of the file, with bucket sequences, in order.
std::vector<std::string> contentsOf(const std::filesystem::path& path)
{
    // Read-only, so taking the listing leaves the file as it is and can be done between two runs.
    bbolt::BoltOptions options;
    options.readOnly = true;
    auto db = bbolt::BoltDB::open(path, options);
    std::vector<std::string> lines;
    db->view([&](bbolt::BoltTx& tx) {
        tx.forEachBucket([&](std::string_view name, bbolt::BoltBucket& bucket) {
            bbolt::walkBoltBucket(bucket, {}, name, std::nullopt, bucket.sequence(),
                                  [&](const std::vector<std::string>& path, std::string_view key,
                                      std::optional<std::string_view> value, std::uint64_t sequence) {
                                      // An entry becomes "path/key=value", and a bucket, which has
                                      // no value, becomes "path/name#sequence". A lost bucket
                                      // sequence therefore shows as a difference just as a lost
                                      // key does.
                                      std::string line;
                                      for (const auto& part : path)
                                          line += part + "/";
                                      // The text is copied because the views belong to the
                                      // transaction, while the lines are used after it has ended.
                                      line += std::string(key);
                                      line +=
                                          value ? "=" + std::string(*value) : "#" + std::to_string(sequence);
                                      lines.push_back(line);
                                  });
        });
    });
    return lines;
}

// A compaction whose copy commits every few kilobytes gives the same database as one that commits once.
TEST_F(ConsensusMaintenanceTest, SplitCompactionGivesTheSameDatabase)
{
    buildConsensusDatabase(file, 1100);
    const auto split = dir.path() / "split.db";
    // Copied before either run, so both start from the same bytes and differ only in the commit
    // limit.
    std::filesystem::copy_file(file, split);
    ConsensusCompactionSettings small;
    small.transactionByteLimit = 4096;
    runConsensusMaintenance(file, 1000);
    const auto report = runConsensusMaintenance(split, 1000, small);
    EXPECT_TRUE(report.didCompact && report.didCheck && report.didReplace);
    // The contents are compared, not the bytes: each commit allocates pages, so a different number
    // of commits may place the same entries elsewhere in the file.
    EXPECT_EQ(contentsOf(split), contentsOf(file));
}

// A copy that cannot be made, and a copy that fails the key-value store's own check, are both taken
// away; the database in place stays the pruned original and passes its check.
TEST_F(ConsensusMaintenanceTest, FailedCompactionOrCheckRemovesTheCopy)
{
    buildConsensusDatabase(file, 1100);
    ConsensusCompactionSettings refused;
    // The fill percent is refused only when the copy is about to be made, which is after pruning.
    // The file is therefore already pruned when this run fails.
    refused.fillPercent = 0.05;
    EXPECT_EQ(failureTextOf([&] { runConsensusMaintenance(file, 1000, refused); }),
              "compact bolt db: invalid compaction fill percent 0.05");
    EXPECT_EQ(filesIn(dir.path()), std::vector<std::string>{"consensus.db"});
    // The failed run above has done the pruning, so the next run has no block left to remove and
    // must leave exactly these contents. It still goes on to compact, which is how the hook below
    // gets called.
    const auto pruned = contentsOf(file);

    ConsensusCompactionSettings damaging;
    std::filesystem::path seenCopy;
    // The hook runs once the copy is written and before it is checked, so what it does to the copy
    // is what the check sees.
    damaging.beforeCheck = [&](const std::filesystem::path& copy) {
        seenCopy = copy;
        // A bucket the chain verification never reads, on a page of its own, whose page type is then
        // made invalid: only the store's check can find it.
        std::uint64_t page = 0;
        std::uint32_t pageSize = 0;
        {
            auto db = bbolt::BoltDB::open(copy);
            db->update([](bbolt::BoltTx& tx) {
                // bbolt keeps a small bucket inline in its parent's entry, with root page 0. Sixty
                // entries of 6 key bytes and 40 value bytes come to 2760 bytes before their
                // headers; the assertion on the page number below confirms that the bucket got its
                // own page.
                auto& extra = tx.createBucket("Extra");
                for (int i = 0; i < 60; ++i)
                    extra.put("key" + std::to_string(100 + i), std::string(40, 'x'));
            });
            // Read after the update has committed, so it names the root page that already lists
            // the new bucket.
            const auto meta = db->meta();
            pageSize = meta.pageSize;
            auto bytes = readFile(copy);
            // A page starts at its number times the page size: page 5 of 4096-byte pages begins at
            // byte 20480.
            const std::uint8_t* root = bytes.data() + meta.root.root * pageSize;
            for (std::size_t i = 0; i < bbolt::format::readPageHeader(root).count; ++i) {
                const auto element = bbolt::format::tryLeafElement(root, pageSize, i);
                // A bucket's value in the root leaf starts with a header that holds the bucket's
                // own root page. If no entry matches, page stays 0 and the assertion below reports
                // it.
                if (element && element->key == "Extra")
                    page = bbolt::format::readBucketHeader(
                               reinterpret_cast<const std::uint8_t*>(element->value.data()))
                               .root;
            }
        }
        // Pages 0 and 1 are bbolt's meta pages, so a bucket's own page is 2 or higher. Without
        // this stop, the write below could land in a meta page and make the test pass for another
        // reason. A failing ASSERT leaves only this lambda, not the test.
        ASSERT_GE(page, 2u);
        auto bytes = readFile(copy);
        // In a bbolt page header the type flags follow the 8-byte page number, hence offset 8: for
        // page 7 of 4096-byte pages that is byte 28680. The value 0x20 is none of bbolt's page
        // types.
        bbolt::format::store<std::uint16_t>(&bytes[page * pageSize + 8], 0x20);
        tess::testing::writeFile(copy, bytes);
    };
    const auto message = failureTextOf([&] { runConsensusMaintenance(file, 1000, damaging); });
    // A match at position 0 means "starts with"; the rest of the message is the store's own
    // description of the damage, which is not fixed here.
    EXPECT_EQ(message.rfind("compacted chain db failed the key-value store consistency check: ", 0), 0u)
        << message;
    // Shows that the hook ran. Without it the next line would also pass for an empty path, which
    // does not exist either.
    EXPECT_FALSE(seenCopy.empty());
    EXPECT_FALSE(std::filesystem::exists(seenCopy));
    EXPECT_EQ(filesIn(dir.path()), std::vector<std::string>{"consensus.db"});
    EXPECT_EQ(contentsOf(file), pruned);
}

TEST_F(ConsensusMaintenanceTest, RefusesForeignDatabaseBeforeTouchingIt)
{
    buildConsensusDatabase(file, 1500);
    {
        auto db = bbolt::BoltDB::open(file);
        // The chain itself stays valid and long enough to prune; only the stored network name
        // differs, so that alone must cause the refusal.
        db->update([](bbolt::BoltTx& tx) { tx.bucket("Network")->put("Network", "zen"); });
    }
    // Taken after the edit above, so the comparison covers only what the maintenance run does.
    const auto before = readFile(file);
    const auto message = failureTextOf([&] { runConsensusMaintenance(file, 1000); });
    EXPECT_EQ(message.rfind("open chain store: ", 0), 0u) << message;
    EXPECT_EQ(readFile(file), before);
}

// Success returns 0 and writes only to the output stream; a failure returns 1 and writes one line
// to the error stream.
TEST(ConsensusMaintenanceMainTest, WritesReportOrErrorLine)
{
    TemporaryDirectory dir;
    const auto file = dir.path() / "consensus.db";
    const auto chain = buildConsensusDatabase(file, 10);
    std::ostringstream out;
    std::ostringstream err;
    EXPECT_EQ(consensusMaintenanceMain("helper",
                                       {"-db", file.string(), "-check-index-height", "10", "-check-index-id",
                                        chainstore::toHex(chain[10].id)},
                                       out, err),
              0);
    EXPECT_EQ(err.str(), "");
    EXPECT_NE(
        out.str().find("\"checkDescription\": \"exact recovered chain index and full block are present\""),
        std::string::npos);

    std::ostringstream out2;
    std::ostringstream err2;
    // Five retained blocks would be refused too, but the missing path is reported first, as in the
    // direct calls.
    EXPECT_EQ(consensusMaintenanceMain("helper", {"-retain-blocks", "5"}, out2, err2), 1);
    EXPECT_EQ(out2.str(), "");
    EXPECT_EQ(err2.str(), "missing -db\n");

    // A closed standard output turns into the error line.
    std::ostringstream closed;
    // A stream with badbit set drops what is written and by default throws nothing, so the failure
    // shows only if the stream's state is tested after writing.
    closed.setstate(std::ios::badbit);
    std::ostringstream err3;
    EXPECT_EQ(consensusMaintenanceMain(
                  "helper", {"-db", file.string(), "-check-index-id", std::string(64, 'a')}, closed, err3),
              1);
    EXPECT_EQ(err3.str(), "write report: standard output could not be written\n");
}

} // namespace
} // namespace tess
