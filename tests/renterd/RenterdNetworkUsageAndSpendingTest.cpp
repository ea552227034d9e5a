/*
 * Checks the figures worked out from contracts, prices, capacities and bucket statistics, and the
 * log line written when paid capacity grows. The snapshot tests build an input, make one snapshot
 * and compare bytes and monthly costs with sums written out by hand. Byte counts and costs follow
 * separate paths: bytes are capped by totals, while costs are added up contract by contract. The
 * last part feeds two snapshots to the logger and expects a line only when both are exact and the
 * capacity rose.
 */
#include "renterd/configuration/RenterdNetworkUsageAndSpending.h"
#include "tests/renterd/RenterdServiceFixture.h"

#include <gtest/gtest.h>

#include <limits>

using namespace tess;

namespace {

// By default the contract is good and active, which is what counts as healthy. Each one carries a
// contract price of 100 and spending of 10, 1, 5 and 2, so the totals of a test scale with the
// number of contracts.
RenterdContractResponse usageContract(std::string id, std::string host, std::uint64_t size, std::string usability = "good",
                                 std::optional<std::string> state = "active")
{
    RenterdContractResponse c;
    c.id = std::move(id);
    c.hostKey = std::move(host);
    c.size = size;
    c.usability = std::move(usability);
    c.state = std::move(state);
    c.contractPrice = "100";
    c.spending = {"10", "1", "5", "2"};
    return c;
}

} // namespace

TEST(NetworkUsageAndSpending, NoContractsGiveZerosEverywhere)
{
    // Without contracts the capacity is zero, so the effective price has nothing to divide by and
    // must still come out as the text 0.
    const auto s = makeNetworkUsageAndSpendingSnapshot({});
    EXPECT_EQ(s.activeContractCount, 0);
    EXPECT_EQ(s.networkStorageBytesUsed, 0u);
    EXPECT_EQ(s.networkContractCapacityBytes, 0u);
    EXPECT_TRUE(s.activeContractWindowStartHeights.empty());
    const std::vector<std::pair<const char*, std::string>> texts = {
        {"active", s.monthlyActiveStorageCostHastings},
        {"paid", s.monthlyPaidCapacityStorageCostHastings},
        {"retained", s.monthlyRetainedStorageCostHastings},
        {"effective price", s.effectivePricePerTerabyteMonthHastings},
        {"total spend", s.totalSpendHastings},
        {"unique", s.monthlyUniqueCrossBucketStorageCostHastings}};
    for (const auto& [name, text] : texts)
        EXPECT_EQ(text, "0") << name;
}

TEST(NetworkUsageAndSpending, TheAccountingEdgeCases)
{
    RenterdNetworkUsageAndSpendingInputs in;
    // Only a and b are healthy: c is good but pending, and d is bad. No price is listed for d's
    // host, so d adds bytes but no cost.
    in.activeContracts = {usageContract("a", "h1", 1000), usageContract("b", "h2", 2000),
                          usageContract("c", "h3", 500, "good", "pending"), usageContract("d", "nohost", 100, "bad")};
    // d gets no window start, so four contracts yield three heights, sorted and with the repeated
    // 300 kept.
    in.activeContracts[0].windowStart = 300;
    in.activeContracts[1].windowStart = 100;
    in.activeContracts[2].windowStart = 300;
    // a prunable entry listed twice, and one for a contract that is not active.
    in.prunableContracts = {{"a", 400, 1000}, {"a", 400, 1000}, {"c", 200, 500}, {"zz", 50, 50}};
    in.totalPrunable = 5000; // more than everything stored
    // Capacity minus size leaves 500 for a, 400 for c and 200 for d, while b is 1000 short. These
    // entries add up to 3700, less than the 4300 given as the total below.
    in.capacityByContractID = {{"a", 1500}, {"b", 1000}, {"c", 900}, {"d", 300}};
    in.totalCapacityBytes = 4300;
    in.isContractCapacityExact = true;
    // The leading zeros of h3's price must not matter: it reads as 5.
    in.hostStoragePrices = {{"h1", "2"}, {"h2", "3"}, {"h3", "000005"}};
    // A bucket without objects has no minimum health even though 1.0 is filled in. The other
    // bucket has objects, but its health is not a number, which gives no minimum either.
    in.backupBucketStats.numObjects = 0;
    in.backupBucketStats.minHealth = 1.0;
    in.warpBucketStats.numObjects = 3;
    in.warpBucketStats.minHealth = std::numeric_limits<double>::quiet_NaN();
    // Exactly 10^12 bytes, one terabyte, so the monthly cost of this bucket must equal the
    // effective price per terabyte.
    in.backupBucketStats.totalSectorsSize = 1000000000000;

    const auto s = makeNetworkUsageAndSpendingSnapshot(in);
    EXPECT_EQ(s.activeContractCount, 4);
    EXPECT_EQ(s.goodContractCount, 2); // "good" but pending is not healthy
    EXPECT_EQ(s.activeContractWindowStartHeights, (std::vector<std::uint64_t>{100, 300, 300}));
    EXPECT_EQ(s.networkStorageBytesUsed, 3600u);
    EXPECT_EQ(s.networkPrunableBytes, 3600u); // capped at what is stored
    EXPECT_EQ(s.networkReclaimablePrunableBytes, 400u); // "a" once; "c" is not healthy
    // The capped 3600 less the 400 that can be reclaimed.
    EXPECT_EQ(s.networkUnavailablePrunableBytes, 3200u);
    EXPECT_EQ(s.networkRetainedBytes, 0u);
    // The given total is used, not the 3700 the entries by contract add up to.
    EXPECT_EQ(s.networkContractCapacityBytes, 4300u);
    // Free 700: healthy reusable is a's 500 (b's capacity is below its size); the rest is stranded.
    EXPECT_EQ(s.networkFreeReservedBytes, 500u);
    // Free space is 4300 - 3600 = 700, and 700 - 500 leaves 200.
    EXPECT_EQ(s.networkStrandedPaidCapacityBytes, 200u);
    // Costs per month: price x bytes x 4320.
    EXPECT_EQ(s.monthlyActiveStorageCostHastings, std::to_string((2 * 1000 + 3 * 2000 + 5 * 500 + 0) * 4320));
    EXPECT_EQ(s.monthlyFreeReservedStorageCostHastings, std::to_string(2 * 500 * 4320));
    EXPECT_EQ(s.monthlyStrandedPaidCapacityStorageCostHastings, std::to_string(5 * 400 * 4320)); // c's; d has no price
    // Paid cost is the sum of the three above: active 10500, free 1000 and stranded 2000, so 13500
    // x 4320 = 58320000.
    EXPECT_EQ(s.monthlyPaidCapacityStorageCostHastings, std::to_string((10500 + 1000 + 2000) * 4320));
    // Prunable cost counts the twice-listed entry twice.
    EXPECT_EQ(s.monthlyPrunableStorageCostHastings, std::to_string((2 * 400 * 2 + 5 * 200) * 4320));
    // 2600 is the prunable cost just checked, 1600 for a and 1000 for c. The cost stays above zero
    // although the retained bytes are 0, because the bytes subtract the capped total and the cost
    // subtracts the listed entries.
    EXPECT_EQ(s.monthlyRetainedStorageCostHastings, std::to_string((10500 - 2600) * 4320));
    // 58320000 x 10^12 / 4300, halves away from zero.
    EXPECT_EQ(s.effectivePricePerTerabyteMonthHastings, "13562790697674419");
    EXPECT_EQ(s.monthlyUploadedBackupBucketStorageCostHastings, "13562790697674419");
    EXPECT_EQ(s.monthlyUniqueCrossBucketStorageCostHastings, "0"); // no footprint calculated
    EXPECT_EQ(s.contractPriceHastings, "400");
    // Four times the contract price and four times each of the spending amounts, 472 in all.
    EXPECT_EQ(s.totalSpendHastings, std::to_string(400 + 40 + 4 + 20 + 8));
    EXPECT_FALSE(s.backupBucketMinimumObjectHealth);
    EXPECT_FALSE(s.warpBucketMinimumObjectHealth);
}

TEST(NetworkUsageAndSpending, ACapacityBelowTheStoredBytesLeavesNothingFree)
{
    RenterdNetworkUsageAndSpendingInputs in;
    in.activeContracts = {usageContract("a", "h", 1000)};
    in.totalCapacityBytes = 10;
    const auto s = makeNetworkUsageAndSpendingSnapshot(in);
    // The capacity is raised to the 1000 bytes stored. Subtracting 1000 from 10 in unsigned
    // arithmetic would wrap round to a huge free figure.
    EXPECT_EQ(s.networkContractCapacityBytes, 1000u);
    EXPECT_EQ(s.networkFreeReservedBytes, 0u);
    EXPECT_EQ(s.networkStrandedPaidCapacityBytes, 0u);
}

TEST(NetworkUsageAndSpending, ByteCountsReadAsFileSizes)
{
    // Units are powers of 1000. Kilobytes are shown whole, so 1500 reads as 2 KB, megabytes have
    // one decimal and gigabytes two. Zero and one have wordings of their own.
    EXPECT_EQ(fileStyleByteCount(0), "Zero KB");
    EXPECT_EQ(fileStyleByteCount(1), "1 byte");
    EXPECT_EQ(fileStyleByteCount(999), "999 bytes");
    EXPECT_EQ(fileStyleByteCount(1500), "2 KB");
    EXPECT_EQ(fileStyleByteCount(1500000), "1.5 MB");
    EXPECT_EQ(fileStyleByteCount(2250000000), "2.25 GB");
}

// The service is needed because the capacity message goes through its action log, which the
// fixture collects.
struct PaidCapacityLog : test::ServiceFixture {
    void SetUp() override { makeService(); }
};

TEST_F(PaidCapacityLog, OneLineWithItsReasonOnlyForAnExactIncrease)
{
    RenterdNetworkUsageAndSpendingSnapshot before;
    before.isContractCapacityExact = true;
    before.networkContractCapacityBytes = 1000000000;
    before.networkFreeReservedBytes = 500000000;
    // Starting from a copy keeps every other field equal, so a case differs from the earlier
    // snapshot only in the two figures below and in its own change.
    auto after = before;
    after.networkContractCapacityBytes = 3000000000;
    after.networkFreeReservedBytes = 1500000;

    struct Case {
        const char* name;
        std::function<void(RenterdNetworkUsageAndSpendingSnapshot&)> change;
        std::optional<std::string> reason;
    };
    // Each change is applied to a snapshot whose capacity has already grown from 1 GB to 3 GB. A
    // case without a reason must log nothing: one loses exactness, the other drops the capacity to
    // 999 bytes, below the earlier one.
    const std::vector<Case> cases = {
        {"portfolio changed", [](auto& n) { n.activeContractWindowStartHeights = {7}; },
         "storage agreement replacement or renewal changed the active portfolio"},
        {"retained grew", [](auto& n) { n.networkRetainedBytes = 1; },
         "retained data grew beyond reusable capacity on the required storage paths"},
        {"unchanged", [](auto&) {}, "the exact active portfolio summary was unchanged; diagnostics should inspect its revisions"},
        {"not exact", [](auto& n) { n.isContractCapacityExact = false; }, std::nullopt},
        {"fell", [&](auto& n) { n.networkContractCapacityBytes = 999; }, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Lines from the previous case would otherwise count towards the single line expected
        // here.
        log.clear();
        auto current = after;
        c.change(current);
        logPaidCapacityIncrease([&](const std::string& message) { service->logAction(message); }, before,
                                current);
        if (!c.reason) {
            EXPECT_TRUE(log.empty());
            continue;
        }
        ASSERT_EQ(log.size(), 1u);
        // The increase is 3000000000 - 1000000000 bytes, printed as 2.00 GB; the reusable figures
        // are the free reserved bytes before and after.
        EXPECT_EQ(log[0].message, "ZIRE CAPACITY paid total increased by 2.00 GB: " + *c.reason +
                                      ". Previously reusable: 500.0 MB; now reusable: 1.5 MB.");
    }
}
