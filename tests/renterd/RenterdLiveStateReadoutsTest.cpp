// The record's readouts and the money and size texts: pure functions of one record or one amount,
// checked as tables of the cases the program's texts are built from.
#include "renterd/configuration/TessellariumRedundancyPreset.h"
#include "renterd/livestate/RenterdLiveState.h"
#include "renterd/livestate/RenterdLiveStateRefresher.h"
#include "renterd/livestate/RenterdMoneyTexts.h"
#include "renterd/livestate/RenterdWorthwhilePruning.h"
#include "renterd/records/RenterdContractRecords.h"

#include <gtest/gtest.h>

#include <limits>

namespace live_state_readouts_test {

using namespace tess;
using namespace std::chrono_literals;

namespace {

using Stage = RenterdUploadReadinessStage;
using Health = RenterdProtectedObjectHealthCondition;

// A running, answering, synced, funded daemon with packing on: only the later stages remain.
RenterdLiveState funded()
{
    // Each value sits just past its gate, so a single change in a test row is enough to block. One
    // spendable hasting counts as funded although the confirmed balance is "0", and 15 good
    // contracts exactly meet the 15 that the initial record requires. The 20 ready accounts exceed
    // the 15 required.
    auto s = RenterdLiveState::initial();
    s.isProcessRunning = true;
    s.isApiResponsive = true;
    s.isConsensusSynced = true;
    s.walletConfirmedBalanceHastings = "0";
    s.walletSpendableBalanceHastings = "1";
    s.goodContractCount = 15;
    s.isUploadWorkerAccountReadinessKnown = true;
    s.uploadWorkerAccountTotalCount = 20;
    s.uploadWorkerAccountReadyCount = 20;
    return s;
}

// A fixed instant is passed to the readouts that take the time, so ages such as 2500 ms are exact
// and no result depends on when the tests run.
const auto kNow = std::chrono::system_clock::time_point(std::chrono::seconds(1'750'000'000));

} // namespace

TEST(RenterdLiveStateReadouts, TheInitialRecordReadsAsAnOfflineDaemonWithItsStartingFigures)
{
    const auto s = RenterdLiveState::initial();
    EXPECT_TRUE(s.isUploadPackingEnabled);
    EXPECT_EQ(s.requiredUploadShardCount, 15);
    EXPECT_EQ(s.minimumRequiredUploadShardCount, 10);
    EXPECT_EQ(s.uploadWorkerAccountRequiredReadyCount, 15);
    EXPECT_EQ(s.contractPeriodBlocks, 13104);
    EXPECT_EQ(s.renewWindowBlocks, 4032);
    // The amounts are decimal strings because hastings outgrow 64 bits: one coin is 10^24 of them,
    // while an unsigned 64-bit integer ends near 1.8 × 10^19. The loop takes pointers so that the
    // record's own fields are read rather than copied.
    for (const auto* amount : {&s.walletConfirmedBalanceHastings, &s.walletSpendableBalanceHastings,
                               &s.networkTotalSpendHastings, &s.networkMonthlyRetainedStorageCostHastings,
                               &s.networkEffectivePricePerTerabyteMonthHastings})
        EXPECT_EQ(*amount, "0");
    EXPECT_EQ(s.currentOperationDescription, "Launching renterd...");
    EXPECT_EQ(s.recoveredMetadataRestoreStatus, "Not running.");
    EXPECT_EQ(s.hostPriceSafetyStatus, "Not evaluated");
    EXPECT_EQ(s.consensusDatabaseMaintenanceStatus, "Not run yet.");
    EXPECT_EQ(s.worthwhilePruningStatus, "Idle");
    // Four optionals are tested in one expression, which holds only while none of them has a
    // value. A zero height would count as a value here, so "unknown" must stay an empty optional.
    EXPECT_FALSE(s.blockHeight || s.walletScanHeight || s.lastAccountingSnapshotDate || s.worthwhilePruningRequestedAt);

    EXPECT_EQ(s.uploadReadinessStage(), Stage::offline);
    EXPECT_EQ(s.uploadReadinessDescription(), "Ziz3 Oreve is offline.");
    // The code is coarser than the stage: an offline daemon, a starting one and a syncing one
    // share "starting", as the table in the next test shows.
    EXPECT_EQ(s.uploadReadinessCode(), "starting");
    EXPECT_FALSE(s.uploadReadinessProgressFraction());
    EXPECT_FALSE(s.uploadReadinessExpectedMinutes());
    EXPECT_EQ(s.daemonConnectionCondition(), RenterdDaemonConnectionCondition::unavailable);
    EXPECT_EQ(s.protectedObjectHealthCondition(), Health::notCalculated);
    EXPECT_EQ(s.uploadSpeedText(kNow), "Idle");
    EXPECT_EQ(s.storageUtilizationText(), "Zero %");
    EXPECT_EQ(s.nextPruneText(), "Nothing queued");
    EXPECT_EQ(s.spendAuditText(), "Waiting");
    EXPECT_EQ(s.pruneAuditText(), "No prune");

    // Equality covers the optional error and the order of the window starts.
    auto other = s;
    other.lastErrorDescription = "x";
    EXPECT_NE(other, s);
    auto a = s, b = s;
    a.activeContractWindowStartHeights = {1, 2};
    b.activeContractWindowStartHeights = {2, 1};
    EXPECT_NE(a, b);
}

TEST(RenterdLiveStateReadouts, StagesSentencesCodesAndProgressFollowTheFirstBlockingReason)
{
    // One row is a change to the funded record and the four readouts expected from it. An empty
    // sentence means that nothing blocks uploads, and an empty progress means that there is no
    // meaningful fraction to show.
    struct Case {
        const char* name;
        std::function<void(RenterdLiveState&)> change;
        Stage stage;
        std::optional<std::string> sentence;
        std::string code;
        std::optional<double> progress;
    };
    // Most rows disturb one gate. The rows that disturb several fix the precedence: an empty
    // wallet hides missing contracts and unknown accounts, and a stopped process hides missing
    // contracts in the stage.
    const std::vector<Case> cases = {
        {"unanswering API", [](auto& s) { s.isApiResponsive = false; }, Stage::starting, "Ziz3 Oreve is still starting.",
         "starting", std::nullopt},
        {"unsynced", [](auto& s) { s.isConsensusSynced = false; }, Stage::syncing,
         "Ziz3 Oreve is still syncing its network history.", "starting", std::nullopt},
        {"empty wallet",
         [](auto& s) { s.walletSpendableBalanceHastings = "0"; }, Stage::awaitingCredits,
         "Tessellarium Credits are still being added before uploads can start.", "starting", std::nullopt},
        {"unreadable balance counts as empty", [](auto& s) { s.walletSpendableBalanceHastings = "abc"; },
         Stage::awaitingCredits, "Tessellarium Credits are still being added before uploads can start.", "starting",
         std::nullopt},
        {"seal held", [](auto& s) { s.isCampaignCleanupRecoverySealSuspended = true; }, Stage::cleanupRecoveryHold,
         "Tessellarium is finishing a cleanup recovery checkpoint and is holding automatic actions.", "starting",
         std::nullopt},
        {"recovery testing", [](auto& s) { s.isContractFormationProtected = true; }, Stage::recoveryTestingHold,
         "Recovery testing is preserving this restored state before new storage setup begins.", "starting",
         std::nullopt},
        {"packing off", [](auto& s) { s.isUploadPackingEnabled = false; }, Stage::enablingUploadSettings,
         "Ziz3 Oreve is enabling efficient upload settings.", "starting", std::nullopt},
        {"packing off in durable mode", [](auto& s) {
             // Packing that is off blocks on its own, as the row above shows. Durable mode lifts
             // that gate, so both flags have to be set together to reach ready.
             s.isUploadPackingEnabled = false;
             s.isUsingDurableBackupUploadMode = true;
         },
         Stage::ready, std::nullopt, "ready", std::nullopt},
        {"14 of 15 contracts", [](auto& s) { s.goodContractCount = 14; }, Stage::preparingUploadCapacity,
         "Ziz3 Oreve is preparing upload capacity (14/15 ready). Usually within 60 minutes.", "uploadCapacity",
         14.0 / 15.0},
        {"one contract suffices when one is required", [](auto& s) {
             // The contract gate compares with the record's own requirement, not with a fixed 15.
             // The account gate still passes through the 20 ready accounts.
             s.requiredUploadShardCount = 1;
             s.goodContractCount = 1;
         },
         Stage::ready, std::nullopt, "ready", std::nullopt},
        {"no contract with none required", [](auto& s) {
             // A requirement of zero does not open the gate: at least one good contract is still
             // needed. The fraction would be 0/0, so no progress is given instead of a NaN.
             s.requiredUploadShardCount = 0;
             s.goodContractCount = 0;
         },
         Stage::preparingUploadCapacity,
         "Ziz3 Oreve is preparing upload capacity (0/0 ready). Usually within 60 minutes.", "uploadCapacity",
         std::nullopt},
        {"accounts unknown", [](auto& s) { s.isUploadWorkerAccountReadinessKnown = false; }, Stage::checkingUploadSetup,
         "Ziz3 Oreve is checking upload setup. Usually under 2 minutes.", "uploadPaths", std::nullopt},
        {"3 of 15 accounts ready", [](auto& s) { s.uploadWorkerAccountReadyCount = 3; }, Stage::finishingUploadSetup,
         "Ziz3 Oreve is finishing upload setup (3/15 ready). Usually under 2 minutes.", "uploadPaths", 0.2},
        {"ready", [](auto&) {}, Stage::ready, std::nullopt, "ready", std::nullopt},
        {"an unfunded wallet never gives a capacity code", [](auto& s) {
             // All three later gates fail at once here, yet the wallet decides both the stage and
             // the code. Without funds the code stays "starting" and no capacity progress is
             // shown.
             s.walletSpendableBalanceHastings = "0";
             s.goodContractCount = 0;
             s.isUploadWorkerAccountReadinessKnown = false;
         },
         Stage::awaitingCredits, "Tessellarium Credits are still being added before uploads can start.", "starting",
         std::nullopt},
        {"a funded wallet gives the capacity code even offline", [](auto& s) {
             // Stage and code are derived separately. The stage stops at the process that is not
             // running, while the code and the progress still look at the funded wallet and its
             // contracts: 3 of 15 gives 0.2.
             s.isProcessRunning = false;
             s.goodContractCount = 3;
         },
         Stage::offline, "Ziz3 Oreve is offline.", "uploadCapacity", 0.2},
    };
    for (const auto& c : cases) {
        // Every row starts from a fresh record, so a change made by one row cannot leak into the
        // next.
        auto s = funded();
        c.change(s);
        EXPECT_EQ(s.uploadReadinessStage(), c.stage) << c.name;
        EXPECT_EQ(s.uploadReadinessDescription(), c.sentence) << c.name;
        EXPECT_EQ(s.uploadReadinessCode(), c.code) << c.name;
        const auto progress = s.uploadReadinessProgressFraction();
        // This must be an ASSERT: the comparison below dereferences the expected optional, which
        // would be undefined if only the actual one had a value. A mismatch ends the whole test,
        // so later rows are not run.
        ASSERT_EQ(progress.has_value(), c.progress.has_value()) << c.name;
        if (progress) {
            EXPECT_DOUBLE_EQ(*progress, *c.progress) << c.name;
        }
    }
    // Stages are ordered: everything before syncing means the daemon is not up yet.
    EXPECT_LT(Stage::starting, Stage::syncing);
    // A scoped enum compares by its underlying values, so inserting or reordering stages can break
    // code that asks whether one stage comes before another.
    EXPECT_LT(Stage::finishingUploadSetup, Stage::ready);
}

TEST(RenterdLiveStateReadouts, ProtectedHealthActivityAndSpeedTexts)
{
    // The counts have to agree before a minimum is believed. With 3 references, 2 present and 0
    // missing, one object is unaccounted for and the result is incomplete, even with a minimum of
    // 0.9 and a complete set.
    struct HealthCase {
        std::int64_t references, present, missing, unresolved;
        std::optional<double> minimum;
        bool complete;
        Health expected;
    };
    // The minimum has sharp edges: 0.75 is still degraded and only a value above it is healthy. A
    // negative minimum reads as missing, while exactly 0 or infinity reads as incomplete. No
    // references at all is healthy and needs no minimum.
    for (const auto& c : std::vector<HealthCase>{
             {2, 2, 0, 0, 0.75, true, Health::degraded},
             {2, 2, 0, 0, 0.7500001, true, Health::healthy},
             {3, 2, 1, 0, 0.9, true, Health::missing},
             {2, 2, 0, 0, -0.1, true, Health::missing},
             {0, 0, 0, 0, std::nullopt, true, Health::healthy},
             {2, 2, 0, 0, 0.9, false, Health::incomplete},
             {2, 2, 0, 1, 0.9, true, Health::incomplete},
             {3, 2, 0, 0, 0.9, true, Health::incomplete},
             {2, 2, 0, 0, 0.0, true, Health::incomplete},
             {2, 2, 0, 0, std::numeric_limits<double>::infinity(), true, Health::incomplete},
         }) {
        auto s = RenterdLiveState::initial();
        // An untouched initial record reads as notCalculated, so the date of the measurement is
        // set along with the counts.
        s.protectedObjectHealthCalculatedAt = kNow;
        s.protectedObjectReferenceCount = c.references;
        s.protectedObjectPresentCount = c.present;
        s.protectedObjectMissingCount = c.missing;
        s.protectedObjectUnresolvedHealthCount = c.unresolved;
        s.protectedObjectMinimumHealth = c.minimum;
        s.isProtectedObjectReferenceSetComplete = c.complete;
        // The -9 only labels a row without a minimum in the failure message; it never reaches the
        // record.
        EXPECT_EQ(s.protectedObjectHealthCondition(), c.expected) << c.references << "/" << c.minimum.value_or(-9);
    }

    auto s = RenterdLiveState::initial();
    // Activity counts as recent for 2500 ms, the edge included, so 2600 ms is already too old.
    s.lastNetworkHostUploadActivityAt = kNow - 2500ms;
    EXPECT_TRUE(s.hasRecentHostUploadActivity(kNow));
    s.lastNetworkHostUploadActivityAt = kNow - 2600ms;
    EXPECT_FALSE(s.hasRecentHostUploadActivity(kNow));
    // A date ahead of the clock is not recent either. Without that rule a clock that stepped back
    // would show activity until it caught up.
    s.lastNetworkHostDownloadActivityAt = kNow + 1s;
    EXPECT_FALSE(s.hasRecentHostDownloadActivity(kNow));

    // While uploads are being finalised the measured rate is shown as long as its sample is at
    // most 8 s old. Units are decimal: 2,000,000 bytes a second read as 2.0 MB/s. At 8.1 s the
    // text falls back to "Measuring...".
    s.isAwaitingUploadFinalization = true;
    s.observedNetworkUploadBytesPerSecond = 2'000'000;
    s.observedNetworkUploadSpeedAt = kNow - 8s;
    EXPECT_EQ(s.uploadSpeedText(kNow), "2.0 MB/s");
    s.observedNetworkUploadSpeedAt = kNow - 8100ms;
    EXPECT_EQ(s.uploadSpeedText(kNow), "Measuring...");
    // Outside finalisation the stale rate plays no part: bytes still in the local buffer, even 5
    // of them, decide the text.
    s.isAwaitingUploadFinalization = false;
    s.backupBucketBufferedPackedBytesUsed = 5;
    EXPECT_EQ(s.uploadSpeedText(kNow), "Buffered Local");

    // Utilisation is payload plus manifest over uploaded bytes: (90 + 10) / 200 is 50.0%.
    s.backupBucketUploadedBytesUsed = 200;
    s.backupBucketPayloadBytesUsed = 90;
    s.backupBucketManifestBytesUsed = 10;
    EXPECT_EQ(s.storageUtilizationText(), "50.0%");
    // Tiny shares get three decimals. 1 of 200,000 bytes is 0.0005% and prints as "0.000%", which
    // stays distinct from the "Zero %" of the initial record; 1 of 2000 is 0.05% and prints as
    // "0.050%".
    s.backupBucketPayloadBytesUsed = 1;
    s.backupBucketManifestBytesUsed = 0;
    s.backupBucketUploadedBytesUsed = 200'000;
    EXPECT_EQ(s.storageUtilizationText(), "0.000%");
    s.backupBucketUploadedBytesUsed = 2000;
    EXPECT_EQ(s.storageUtilizationText(), "0.050%");

    s.spendActivityCountSinceLaunch = 1;
    EXPECT_EQ(s.spendAuditText(), "1 event");
    s.spendActivityCountSinceLaunch = 2;
    EXPECT_EQ(s.spendAuditText(), "2 events");
    // With no events the accounting date decides between the texts: "Waiting" before the first
    // snapshot, as in the initial record, and "Baseline" once there is one.
    s.spendActivityCountSinceLaunch = 0;
    s.lastAccountingSnapshotDate = kNow;
    EXPECT_EQ(s.spendAuditText(), "Baseline");

    // The fields build on each other here: the pending request alone waits for the idle threshold,
    // and the steps below turn the same record into one that prunes now. The audit text still
    // reads "Queued" then.
    s.isWorthwhilePruningPending = true;
    EXPECT_EQ(s.nextPruneText(), "Waiting for idle threshold");
    s.isContractPruningEnabled = true;
    s.networkReclaimablePrunableBytes = 10;
    s.isAutopilotPruning = true;
    EXPECT_EQ(s.nextPruneText(), "Now");
    EXPECT_EQ(s.pruneAuditText(), "Queued");
}

TEST(RenterdLiveStateReadouts, BlockCountsReadAsWeeksDaysOrHours)
{
    // The largest unit that divides the count exactly is used, at 6 blocks an hour, 144 a day and
    // 1008 a week. 4032 / 1008 is 4 weeks, 288 / 144 is 2 days, and 7 fits no unit and stays in
    // blocks. Negative counts read as 0.
    const std::vector<std::pair<std::int64_t, std::string>> cases = {
        {4032, "4 wk / 4032 blk"}, {13104, "13 wk / 13104 blk"}, {288, "2 d / 288 blk"}, {12, "2 hr / 12 blk"},
        {7, "7 blk"},               {0, "0 blk"},                {-5, "0 blk"},
    };
    for (const auto& [blocks, text] : cases)
        EXPECT_EQ(formatBlockCount(blocks), text) << blocks;
}

// The results fit a price given in billionths of a dollar per coin and an answer in micro-dollars:
// one coin at 3,500,000 is $0.0035, or 3500 micro-dollars.
TEST(RenterdMoneyTexts, HastingsBecomeDollarsCoinsAndMonthlyCostsExactly)
{
    const std::string coin = "1000000000000000000000000";
    // convertHastingsToUSDUnits
    EXPECT_EQ(convertHastingsToUSDUnits(coin, std::string("3500000")), 3500u);
    // A price of zero means no estimate, not a value of $0, so the caller gets an empty optional.
    // The formatter turns a missing conversion into "Estimating".
    EXPECT_EQ(convertHastingsToUSDUnits(coin, std::string("0")), std::nullopt);
    // Amounts are plain digit strings: exponent notation and the empty string are refused rather
    // than read in part.
    EXPECT_EQ(convertHastingsToUSDUnits("1e24", std::string("3500000")), std::nullopt);
    EXPECT_EQ(convertHastingsToUSDUnits("", std::string("3500000")), std::nullopt);
    EXPECT_EQ(convertHastingsToUSDUnits(coin, std::nullopt), std::nullopt);
    // 2.5 micro-dollars: half a micro-dollar rounds up.
    EXPECT_EQ(convertHastingsToUSDUnits("2500000000000000000", std::string("1000000000")), 3u);
    // An amount far beyond what a double holds exactly still converts exactly.
    EXPECT_EQ(convertHastingsToUSDUnits("123456789012345678901234567890", std::string("1000000000")),
              123456789012u);

    // The formatters run while the table is being built, so one that throws fails the test before
    // any row is compared.
    struct TextCase {
        std::string got, expected;
    };
    // Coins keep between four and six decimals: 1.5 prints as 1.5000 and 123.456789 keeps all six.
    // An unreadable amount is shown raw with an "H". Monthly costs round up to whole coins, so a
    // single hasting over one coin already reads as 2.
    for (const auto& c : std::vector<TextCase>{
             {formatHastingsAsUSD(coin, std::string("3500000"), 4), "$0.0035"},
             {formatHastingsAsUSD(coin, std::string("x"), 4), "Estimating"},
             {formatHastingsAsUSD(coin, std::nullopt, 4), "Estimating"},
             {formatHastingsAsUSD("0", std::string("3500000"), 4), "$0.00"},
             {formatHastingsAsUSD("25000000000000000000000000", std::string("2000000000"), 2), "$50.00"},
             {formatHastingsAsCoins("1500000000000000000000000", 6, 4), "1.5000 SC"},
             {formatHastingsAsCoins("0", 6, 4), "0 SC"},
             {formatHastingsAsCoins("abc", 6, 4), "abc H"},
             {formatHastingsAsCoins("1234567", 6, 4), "0.0000 SC"},
             {formatHastingsAsCoins("123456789000000000000000000", 6, 4), "123.456789 SC"},
             {formatMonthlyCoinCost("-1"), "Estimating"},
             {formatMonthlyCoinCost("0"), "0 TP / mo"},
             {formatMonthlyCoinCost("1000000000000000000000001"), "2 TP / mo"},
             {formatMonthlyCoinCost("1200000000000000000000000"), "2 TP / mo"},
         })
        EXPECT_EQ(c.got, c.expected);
}

TEST(RenterdMoneyTexts, StorageSegmentsAddUpToTheDisplayedTotal)
{
    struct Case {
        std::uint64_t total;
        // The segments stand in the order of the texts compared below: stored, retention, cleanup
        // pending, unavailable, free reserved.
        std::array<std::uint64_t, 5> segments;
        std::string unit, totalText;
        std::array<std::string, 5> texts;
        bool reconciles;
    };
    // The total picks one unit for all texts, and the leftover tenths go to the largest
    // remainders. For 333, 333 and 334 of 1000 bytes the whole tenths are 3 + 3 + 3, one short of
    // 10, and the 334 has the largest remainder, so it shows 0.4 KB.
    const std::vector<Case> cases = {
        {0, {0, 0, 0, 0, 0}, "GB", "0.0 GB", {"0.0 GB", "0.0 GB", "0.0 GB", "0.0 GB", "0.0 GB"}, true},
        {999, {999, 0, 0, 0, 0}, "B", "999 B", {"999 B", "0 B", "0 B", "0 B", "0 B"}, true},
        {1000, {333, 333, 334, 0, 0}, "KB", "1.0 KB", {"0.3 KB", "0.3 KB", "0.4 KB", "0.0 KB", "0.0 KB"}, true},
        // Equal remainders: the lower index gets the extra quantum first.
        {1000, {450, 450, 100, 0, 0}, "KB", "1.0 KB", {"0.5 KB", "0.4 KB", "0.1 KB", "0.0 KB", "0.0 KB"}, true},
        // Segments that do not add up are rounded one by one.
        {1000, {450, 450, 0, 0, 0}, "KB", "1.0 KB", {"0.5 KB", "0.5 KB", "0.0 KB", "0.0 KB", "0.0 KB"}, false},
        {1'250'000, {1'250'000, 0, 0, 0, 0}, "MB", "1.3 MB", {"1.3 MB", "0.0 MB", "0.0 MB", "0.0 MB", "0.0 MB"}, true},
    };
    for (const auto& c : cases) {
        const auto p = makeConsumerStorageAmountPresentation(c.total, c.segments[0], c.segments[1], c.segments[2],
                                                             c.segments[3], c.segments[4]);
        EXPECT_EQ(p.unitLabel, c.unit) << c.total;
        EXPECT_EQ(p.totalText, c.totalText) << c.total;
        // The extra parentheses are needed: the preprocessor would otherwise split the macro's
        // arguments at the commas inside the template list and the braces.
        EXPECT_EQ((std::array<std::string, 5>{p.storedText, p.retentionText, p.cleanupPendingText, p.unavailableText,
                                              p.freeReservedText}),
                  c.texts)
            << c.total;
        EXPECT_EQ(p.segmentsReconcileToTotal, c.reconciles) << c.total;
    }
}

TEST(RenterdSpendBookkeeping, DeltasAreExactAndAnUnreadableOperandLeavesNoTotal)
{
    RenterdNetworkUsageAndSpendingSnapshot earlier, later;
    earlier.contractPriceHastings = "100";
    later.contractPriceHastings = "123456789012345678901234567891";
    earlier.uploadSpendHastings = "50";
    // A category that falls yields "0" rather than -10, so a contract that leaves cannot cancel
    // out spending elsewhere in the total.
    later.uploadSpendHastings = "40"; // a contract left the active set
    // An unreadable amount in a snapshot makes that category's delta "0", unlike the unreadable
    // delta below, which voids the whole total.
    earlier.deletionSpendHastings = "x";
    later.deletionSpendHastings = "9";
    earlier.fundAccountSpendHastings = later.fundAccountSpendHastings = "7";
    earlier.sectorRootsSpendHastings = "0";
    later.sectorRootsSpendHastings = "1";
    const auto delta = spendDeltaBetween(earlier, later);
    // The fields are contract price, upload, deletion, account funding and sector roots. The first
    // has 30 digits, so the subtraction has to be done on the decimal value and not in a 64-bit
    // integer or a double.
    EXPECT_EQ(delta, (RenterdNetworkSpendDelta{"123456789012345678901234567791", "0", "0", "0", "1"}));
    EXPECT_EQ(spendDeltaTotalHastings(delta), "123456789012345678901234567792");
    auto broken = delta;
    broken.uploadSpendHastings = "12a";
    EXPECT_EQ(spendDeltaTotalHastings(broken), std::nullopt);

    // Sectors are 4,194,304 bytes and a started one counts whole.
    EXPECT_EQ(sectorCountForBytes(0), 0u);
    EXPECT_EQ(sectorCountForBytes(4'194'304), 1u);
    EXPECT_EQ(sectorCountForBytes(4'194'305), 2u);
    // Rounding up by first adding the sector size minus one would overflow for this input and give
    // a tiny count. The right answer for 2^64 - 1 bytes is 2^64 / 2^22, or 2^42.
    EXPECT_EQ(sectorCountForBytes(std::numeric_limits<std::uint64_t>::max()), std::uint64_t(1) << 42);
}

TEST(RenterdContractSummaries, UsabilityCountsAndWindowStarts)
{
    const auto contract = [](std::string usability, std::optional<std::string> state, std::optional<std::uint64_t> start) {
        RenterdContractResponse c;
        c.usability = std::move(usability);
        c.state = std::move(state);
        c.windowStart = start;
        return c;
    };
    EXPECT_EQ(summarizeContractUsability({}), RenterdContractUsabilitySummary{});
    // A contract is good only with the exact text "good" and a state other than pending, so "Good"
    // is left out and 2 remain. A missing state is not counted as active, which leaves 3. Start
    // heights come from every contract that has one, the pending one included, and are sorted.
    const auto summary = summarizeContractUsability({contract("good", std::nullopt, 300), contract("good", "pending", 100),
                                                     contract("Good", "active", 200), contract("bad", "active", std::nullopt),
                                                     contract("good", "active", std::nullopt)});
    EXPECT_EQ(summary.totalCount, 5);
    EXPECT_EQ(summary.goodCount, 2);
    EXPECT_EQ(summary.pendingCount, 1);
    EXPECT_EQ(summary.activeStateCount, 3);
    EXPECT_EQ(summary.windowStartHeights, (std::vector<std::uint64_t>{100, 200, 300}));
}

TEST(RenterdWorthwhilePruningRules, CandidatesRankByBytesAndTheNextTargetWraps)
{
    const auto active = [](std::string id, std::uint64_t size, std::string usability = "good",
                           std::optional<std::string> state = std::nullopt) {
        RenterdContractResponse c;
        c.id = std::move(id);
        c.size = size;
        c.usability = std::move(usability);
        c.state = std::move(state);
        return c;
    };
    const auto prunable = [](std::string id, std::uint64_t bytes, std::uint64_t size) {
        RenterdPrunableContractResponse p;
        p.id = std::move(id);
        p.prunable = bytes;
        p.size = size;
        return p;
    };
    const std::uint64_t MB = 1'000'000;
    // D is not good, E is pending and X is not among the active contracts, so all three drop out.
    // F claims 10,000 MB but is capped at the 4000 MB of its active record. A and B tie at 300 MB
    // and are ordered by ID, whatever the input order.
    const auto candidates = worthwhilePruningCandidates(
        {active("B", 900 * MB), active("A", 900 * MB), active("C", 900 * MB), active("D", 4000 * MB, "bad"),
         active("E", 4000 * MB, "good", "pending"), active("F", 4000 * MB)},
        {prunable("B", 300 * MB, 900 * MB), prunable("A", 300 * MB, 900 * MB), prunable("C", 500 * MB, 900 * MB),
         prunable("D", 1000 * MB, 4000 * MB), prunable("E", 1000 * MB, 4000 * MB), prunable("F", 10000 * MB, 10000 * MB),
         prunable("X", 50 * MB, 50 * MB)});
    EXPECT_EQ(candidates, (std::vector<RenterdWorthwhilePruningCandidate>{
                              {"F", 4000 * MB}, {"C", 500 * MB}, {"A", 300 * MB}, {"B", 300 * MB}}));
    // Without F the ranking is C, A, B, which the wrap-around checks below rely on.
    const std::vector<RenterdWorthwhilePruningCandidate> ranked(candidates.begin() + 1, candidates.end());
    EXPECT_EQ(selectWorthwhilePruningCandidate(ranked, std::string("A"))->contractID, "B");
    EXPECT_EQ(selectWorthwhilePruningCandidate(ranked, std::string("B"))->contractID, "C");
    // A contract that is no longer a candidate gives no position to continue from, so the choice
    // starts again at the top, just as it does without a previous attempt.
    EXPECT_EQ(selectWorthwhilePruningCandidate(ranked, std::string("gone"))->contractID, "C");
    EXPECT_EQ(selectWorthwhilePruningCandidate(ranked, std::nullopt)->contractID, "C");
    EXPECT_FALSE(selectWorthwhilePruningCandidate({}, std::nullopt));

    using Preset = TessellariumRedundancyPreset;
    // Each preset has a floor: 240, 320 and 480 MiB. The 5% of the second argument counts only
    // once it exceeds that floor; 5% of 1000 does not.
    EXPECT_EQ(worthwhilePruningThresholdBytes(Preset::saver, 0), 251658240u);
    EXPECT_EQ(worthwhilePruningThresholdBytes(Preset::balanced, 1000), 335544320u);
    EXPECT_EQ(worthwhilePruningThresholdBytes(Preset::maximum, 0), 503316480u);
    // 5% of 30 GB would be 1.5 GB, but the threshold is capped at 1 GiB.
    EXPECT_EQ(worthwhilePruningThresholdBytes(Preset::saver, 30'000'000'000ull), 1073741824u);
    // The percentage rounds up: 5% of 10,000,000,001 is 500,000,000.05 and becomes 500,000,001.
    EXPECT_EQ(worthwhilePruningThresholdBytes(Preset::saver, 10'000'000'001ull), 500'000'001u);
}

TEST(RenterdWorthwhilePruningRules, AJournalDecodesOnlyWhenItIsSafeToResume)
{
    // The version and the phase keep their defaults, which have to be valid for this journal to
    // decode.
    RenterdWorthwhilePruningJournal good;
    good.requestedAt = kNow;
    good.updatedAt = kNow + 5s;
    good.reason = "Deleted tessellarium/a.";
    good.thresholdBytes = 100;
    good.retryNotBefore = kNow + 60s;
    EXPECT_EQ(RenterdWorthwhilePruningJournal::decode(good.encode()), good);
    auto zeroObserved = good;
    // Zero observed bytes and no attempted contract are ordinary states of a fresh request, in
    // contrast to a zero threshold or an empty contract ID, which are refused below.
    zeroObserved.observedPrunableBytes = 0;
    zeroObserved.lastAttemptedContractID.reset();
    EXPECT_NO_THROW((void)RenterdWorthwhilePruningJournal::decode(zeroObserved.encode()));

    struct Case {
        const char* name;
        std::function<void(RenterdWorthwhilePruningJournal&)> change;
        std::string sentence;
    };
    const std::string unsafe = "Worthwhile-pruning journal values are not safe to resume.";
    // Each row spoils one field of a valid journal, so the sentence can only come from that field.
    // The version has its own sentence; the other faults share one.
    for (const auto& c : std::vector<Case>{
             {"version 4", [](auto& j) { j.version = 4; }, "Unsupported worthwhile-pruning journal version."},
             {"version 6", [](auto& j) { j.version = 6; }, "Unsupported worthwhile-pruning journal version."},
             {"threshold 0", [](auto& j) { j.thresholdBytes = 0; }, unsafe},
             {"blank reason", [](auto& j) { j.reason = " \n\t "; }, unsafe},
             {"phase done", [](auto& j) { j.phase = "done"; }, unsafe},
             {"requested after updated", [](auto& j) { j.requestedAt = j.updatedAt + 1s; }, unsafe},
             {"empty contract ID", [](auto& j) { j.lastAttemptedContractID = ""; }, unsafe},
         }) {
        auto journal = good;
        c.change(journal);
        // The check on the record and the one made while decoding have to give the same sentence.
        // Encoding does not refuse a bad journal, which is what lets the row reach the decoder at
        // all.
        EXPECT_EQ(journal.validationFailure(), c.sentence) << c.name;
        try {
            (void)RenterdWorthwhilePruningJournal::decode(journal.encode());
            // ADD_FAILURE records the failure without throwing, so the handler below is skipped
            // and the remaining rows still run.
            ADD_FAILURE() << c.name << " decoded";
        } catch (const std::exception& error) {
            EXPECT_EQ(std::string(error.what()), c.sentence) << c.name;
        }
    }
    EXPECT_THROW((void)RenterdWorthwhilePruningJournal::decode("not json"), std::exception);
    // The right version alone is not enough: a journal without its other fields is refused and not
    // filled up with defaults.
    EXPECT_THROW((void)RenterdWorthwhilePruningJournal::decode(R"({"version":5})"), std::exception);
}

TEST(WorthwhilePruning, RoundRobinOverCandidates)
{
    // The byte counts rise on purpose: C has the most, yet A comes first without a previous
    // attempt. The selection follows the order of the list it gets and does not rank again, so
    // callers must pass candidates already ranked.
    const std::vector<RenterdWorthwhilePruningCandidate> abc{{"A", 1}, {"B", 2}, {"C", 3}};
    struct Case {
        std::vector<RenterdWorthwhilePruningCandidate> candidates;
        std::optional<std::string> last;
        std::optional<std::string> expected;
    };
    // A lone candidate follows itself, so it can be tried again, and an empty list gives nothing
    // even when a previous ID is known.
    const Case cases[] = {
        {abc, "C", "A"},          {abc, "B", "C"},        {abc, "X", "A"},
        {abc, std::nullopt, "A"}, {{{"A", 1}}, "A", "A"}, {{}, "A", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto next = selectWorthwhilePruningCandidate(c.candidates, c.last);
        EXPECT_EQ(next ? std::optional(next->contractID) : std::nullopt, c.expected) << c.last.value_or("-");
    }
}

} // namespace live_state_readouts_test
