/*
 * Runs the maintenance helper as a separate process on a real consensus database and checks its
 * exit status, its output and the file it leaves behind. The database is built once for the suite,
 * and each test works on a private copy, so pruning in one test cannot affect another. Expected
 * block IDs come from the index list returned by the builder. After a prune, the file is reopened
 * through the chain-store classes to confirm that the JSON report matches what is stored.
 */
#include "platform/bbolt/BoltDB.h"
#include "platform/chainstore/ChainDB.h"
#include "platform/chainstore/ChainStore.h"
#include "tests/consensus-maintenance/ConsensusTestSupport.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace tess {
namespace {

using tess::testing::buildConsensusDatabase;
using tess::testing::readFile;
using tess::testing::runHelper;
using tess::testing::TemporaryDirectory;

// One 30,000-block database, built once with the chain-store writer and copied for each test.
class ConsensusHelperEndToEndTest : public ::testing::Test {
protected:
    // The chain runs from height 0 to this one inclusive, so it has 30,001 index entries.
    static constexpr std::uint64_t kTipHeight = 30000;

    // Building the chain is the costly step, so it happens once. The template file is only ever
    // copied; running the helper on it would change the starting point of later tests.
    static void SetUpTestSuite()
    {
        templateDir_ = std::make_unique<TemporaryDirectory>();
        chain_ = buildConsensusDatabase(templateDir_->path() / "consensus.db", kTipHeight);
    }
    static void TearDownTestSuite() { templateDir_.reset(); }

    void SetUp() override
    {
        // The folder has to exist first, because copy_file does not create parent folders. Keeping
        // the database in its own subfolder lets a test list everything the helper leaves beside
        // it.
        std::filesystem::create_directory(dir.path() / "data");
        std::filesystem::copy_file(templateDir_->path() / "consensus.db", file);
    }

    std::vector<std::string> dataFiles() const
    {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(dir.path() / "data")) {
            names.push_back(entry.path().filename().string());
        }
        return names;
    }

    // Runs one index check, which must succeed with nothing on standard error even when the answer
    // is negative. The checks are EXPECT because ASSERT cannot be used in a function that returns
    // a value; output that is not JSON makes parse throw and fails the test.
    nlohmann::json indexCheck(std::uint64_t height, const std::string& id)
    {
        const auto result = runHelper(
            {"-db", file.string(), "-check-index-height", std::to_string(height), "-check-index-id", id},
            dir.path());
        EXPECT_EQ(result.exitStatus, 0) << result.err;
        EXPECT_EQ(result.err, "");
        return nlohmann::json::parse(result.out);
    }

    static inline std::unique_ptr<TemporaryDirectory> templateDir_;
    // The position in the list equals the height, so chain_[42] is the index at height 42 and
    // back() is the tip.
    static inline std::vector<chainstore::ChainIndex> chain_;
    TemporaryDirectory dir;
    // Initialised from dir, so it must be declared after it.
    std::filesystem::path file = dir.path() / "data" / "consensus.db";
};

TEST_F(ConsensusHelperEndToEndTest, PruneKeepsExactlyTheWindowAndCompacts)
{
    // Measured before the run, since the helper puts a new file at the same path.
    const auto sizeBefore = static_cast<std::int64_t>(std::filesystem::file_size(file));
    const auto result = runHelper({"-db", file.string(), "-retain-blocks", "20000"}, dir.path());
    ASSERT_EQ(result.exitStatus, 0) << result.err;
    EXPECT_EQ(result.err, "");
    ASSERT_FALSE(result.out.empty());
    EXPECT_EQ(result.out.back(), '\n');
    EXPECT_EQ(result.out.substr(0, 4), "{\n  ");
    const auto report = nlohmann::json::parse(result.out);

    // The exact key order of a maintenance report. Comparing the full list also shows that the
    // index-check keys are absent.
    const std::vector<std::string> keys{"mode",
                                        "dbPath",
                                        "retainedBlocks",
                                        "tipHeight",
                                        "pruneBelowHeight",
                                        "sizeBeforeBytes",
                                        "sizeAfterPruneBytes",
                                        "sizeAfterBytes",
                                        "reclaimedBytes",
                                        "durationSeconds",
                                        "didPrune",
                                        "didCompact",
                                        "didReplace",
                                        "didCheck",
                                        "checkDescription"};
    std::vector<std::string> written;
    // Parsed a second time because nlohmann::json sorts keys by name, while ordered_json keeps
    // them as written.
    const auto ordered = nlohmann::ordered_json::parse(result.out);
    for (const auto& item : ordered.items()) {
        written.push_back(item.key());
    }
    EXPECT_EQ(written, keys);

    const auto sizeAfter = static_cast<std::int64_t>(std::filesystem::file_size(file));
    EXPECT_EQ(report["mode"], "maintenance");
    EXPECT_EQ(report["dbPath"], file.string());
    EXPECT_EQ(report["retainedBlocks"], 20000);
    EXPECT_EQ(report["tipHeight"], kTipHeight);
    // Tip 30000 less 20000 retained gives 10000, the lowest height that keeps its full block.
    EXPECT_EQ(report["pruneBelowHeight"], 10000);
    EXPECT_EQ(report["sizeBeforeBytes"], sizeBefore);
    EXPECT_GE(report["sizeAfterPruneBytes"].get<std::int64_t>(),
              sizeBefore); // pruning in place never shrinks
    EXPECT_EQ(report["sizeAfterBytes"], sizeAfter);
    EXPECT_LT(sizeAfter, sizeBefore);
    EXPECT_EQ(report["reclaimedBytes"], sizeBefore - sizeAfter);
    EXPECT_GE(report["durationSeconds"].get<double>(), 0.0);
    EXPECT_TRUE(report["didPrune"] && report["didCompact"] && report["didReplace"] && report["didCheck"]);
    EXPECT_FALSE(report["checkDescription"].get<std::string>().empty());
    EXPECT_EQ(dataFiles(), std::vector<std::string>{"consensus.db"}); // no temporary copy left

    chainstore::ChainDB::Options options;
    // Opened read-only because the test only inspects the result.
    options.readOnly = true;
    auto db = chainstore::ChainDB::open(file, options);
    chainstore::ChainStore store(*db);
    EXPECT_EQ(store.tip(), chain_.back());
    // Index entries and headers must survive at every height; only full blocks below 10000 go.
    // Block 9999 has lost its block and 10000 still has it. ASSERT ends the walk at the first
    // mismatch instead of reporting thousands.
    for (std::uint64_t h = 0; h <= kTipHeight; ++h) {
        ASSERT_EQ(store.bestIndex(h), chain_[h]);
        const auto info = store.blockInfo(chain_[h].id);
        ASSERT_TRUE(info.has_value());
        ASSERT_EQ(info->hasFullBlock, h >= 10000) << h;
        ASSERT_TRUE(info->header.has_value());
        ASSERT_EQ(info->header->id(), chain_[h].id);
    }
    std::vector<std::string> problems;
    db->db().view([&](bbolt::BoltTx& tx) {
        problems = tx.check();
        // Block 5 lies far below the window, yet its state record must remain. The bucket is keyed
        // by the raw 32-byte ID, not by its hex form.
        EXPECT_EQ(tx.bucket("States")
                      ->get(std::string_view(reinterpret_cast<const char*>(chain_[5].id.data()), 32))
                      ->size(),
                  201u);
    });
    EXPECT_EQ(problems, std::vector<std::string>{});
}

TEST_F(ConsensusHelperEndToEndTest, IndexCheckAnswersWithoutChangingTheDatabase)
{
    // Prune first so that the check can also meet an index whose block is gone.
    ASSERT_EQ(runHelper({"-db", file.string(), "-retain-blocks", "20000"}, dir.path()).exitStatus, 0);
    // The bytes after pruning, not the template, are the baseline for the final comparison.
    const auto before = readFile(file);
    const std::string tipID = chainstore::toHex(chain_.back().id);

    std::string upperTip = tipID;
    for (char& c : upperTip) {
        // The cast to unsigned char is needed because toupper is undefined for negative values.
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    // The ID is accepted in upper case with a 0x prefix, and the report gives it back in plain
    // lower case.
    const auto yes = indexCheck(kTipHeight, "0x" + upperTip);
    EXPECT_EQ(yes["mode"], "index-check");
    EXPECT_EQ(yes["tipHeight"], kTipHeight);
    EXPECT_EQ(yes["requestedIndexHeight"], kTipHeight);
    EXPECT_EQ(yes["requestedIndexID"], tipID);
    EXPECT_EQ(yes["actualIndexID"], tipID);
    EXPECT_EQ(yes["indexPresent"], true);
    EXPECT_EQ(yes["blockPresent"], true);
    EXPECT_EQ(yes["didCheck"], true);
    EXPECT_EQ(yes["retainedBlocks"], 0);
    EXPECT_EQ(yes["sizeBeforeBytes"], static_cast<std::int64_t>(before.size()));
    EXPECT_EQ(yes["checkDescription"], "exact recovered chain index and full block are present");

    // A real ID at the wrong height: the report names the ID actually stored there and omits both
    // presence keys instead of writing false.
    const auto wrong = indexCheck(kTipHeight, chainstore::toHex(chain_[17].id));
    EXPECT_EQ(wrong["actualIndexID"], tipID);
    EXPECT_FALSE(wrong.contains("indexPresent"));
    EXPECT_FALSE(wrong.contains("blockPresent"));
    EXPECT_EQ(wrong["checkDescription"], "retained chain index does not match recovered block ID");

    // Height 42 is below 10000, so its index entry remains while its block is gone.
    const auto pruned = indexCheck(42, chainstore::toHex(chain_[42].id));
    EXPECT_EQ(pruned["indexPresent"], true);
    EXPECT_FALSE(pruned.contains("blockPresent"));
    EXPECT_EQ(pruned["checkDescription"], "recovered chain index exists but its full block is not retained");

    // One past the tip has no index, so there is no actual ID to report.
    const auto above = indexCheck(kTipHeight + 1, tipID);
    EXPECT_FALSE(above.contains("actualIndexID"));
    EXPECT_EQ(above["checkDescription"], "requested chain height is not retained");

    // A requested height of zero is treated as empty and its key is left out.
    const auto genesis = indexCheck(0, chainstore::toHex(chain_[0].id));
    EXPECT_FALSE(genesis.contains("requestedIndexHeight"));

    EXPECT_EQ(readFile(file), before);
}

TEST_F(ConsensusHelperEndToEndTest, ProcessContractForFailures)
{
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        int exitStatus;
        // For exit status 2 and for help this is only the beginning, as usage text follows; for
        // status 1 it is the whole of standard error.
        std::string errorStart;
    };
    const auto missing = (dir.path() / "data" / "missing.db").string();
    const std::vector<Case> cases{
        {"unknownFlag", {"-bogus"}, 2, "flag provided but not defined: -bogus\nUsage of "},
        {"badNumber",
         {"-db", file.string(), "-retain-blocks", "many"},
         2,
         "invalid value \"many\" for flag -retain-blocks: parse error\nUsage of "},
        {"help", {"-help"}, 0, "Usage of "},
        {"missingDatabase",
         {"-db", missing, "-retain-blocks", "20000"},
         1,
         "stat consensus db: stat " + missing + ": No such file or directory\n"},
        {"unsafeCount",
         {"-db", file.string(), "-retain-blocks", "999"},
         1,
         "refusing unsafe retained block count 999\n"},
    };
    const auto before = readFile(file);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = runHelper(c.arguments, dir.path());
        EXPECT_EQ(result.exitStatus, c.exitStatus);
        // Standard output stays empty in all these cases, including help, so a reader of the JSON
        // never meets usage text.
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err.substr(0, c.errorStart.size()), c.errorStart);
        if (c.exitStatus == 1) {
            EXPECT_EQ(result.err, c.errorStart); // exactly one line
        }
    }
    // None of the failures, including the refused count of 999, may alter the database.
    EXPECT_EQ(readFile(file), before);
}

} // namespace
} // namespace tess
