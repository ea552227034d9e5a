/*
 * Combines contract, capacity, price and bucket figures into one snapshot of network usage and
 * monthly cost, and renders byte counts for the log. Object lists are first reduced to a summary,
 * directly or on a detached task, and that summary is one input of
 * makeNetworkUsageAndSpendingSnapshot. The snapshot splits stored bytes into retained and
 * prunable, and paid capacity into used, reusable and stranded, then prices these parts.
 * logPaidCapacityIncrease compares two such snapshots. Hastings amounts travel as decimal text,
 * byte totals as saturating unsigned integers.
 */
#include "renterd/configuration/RenterdNetworkUsageAndSpending.h"

#include "core/runtime/RunDetached.h"

#include "core/Decimal.h"
#include "core/HastingsAmounts.h"
#include "core/SaturatingArithmetic.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <set>

namespace tess {

namespace {

constexpr std::int64_t kBlocksPerMonth = 4320;

bool isHealthyContract(const RenterdContractResponse& contract)
{
    return contract.usability == "good" && (!contract.state || *contract.state == "active");
}

std::optional<double> minimumHealthOf(const RenterdBackupBucketObjectStatsResponse& stats)
{
    // An empty bucket has no object whose health could be the minimum, and a NaN or infinite
    // figure is no health either. These cases read as unknown, not as zero health.
    if (stats.numObjects == 0 || !stats.minHealth || !std::isfinite(*stats.minHealth))
        return std::nullopt;
    return stats.minHealth;
}

// A total with an operand that is not an amount is absent, kept as the empty text (itself no amount,
// so the total stays absent through later sums and reads as unknown where it is shown).
std::string sumOf(std::string_view a, std::string_view b)
{
    return addHastings(a, b).value_or(std::string());
}

std::string priceOfHost(const std::map<std::string, std::string>& prices, const std::string& host)
{
    const auto found = prices.find(host);
    // An unknown price counts as "0", so the contract adds no cost. An empty text here would be no
    // amount, which is different from a cost of nothing.
    return found == prices.end() ? std::string("0") : found->second;
}

} // namespace

std::string monthlyStorageCostHastings(const std::string& price, std::uint64_t bytes)
{
    if (bytes == 0)
        return "0";
    const auto value = Decimal::parse(price).value_or(Decimal());
    // The price applies per byte and block. A price of 2 for 1000 bytes gives 2 * 1000 * 4320 =
    // 8640000 hastings a month. Decimal arithmetic avoids the overflow that 64-bit integers would
    // meet with large contracts.
    return (value * Decimal(bytes) * Decimal(kBlocksPerMonth)).toString();
}

RenterdBackupBucketObjectSummary summarizeBackupBucketObjects(const std::vector<RenterdObjectMetadata>& objects,
                                                              const std::vector<RenterdSlabBufferResponse>& slabBuffers)
{
    // Sums saturate: a bucket's byte counts never wrap into a small figure.
    const auto add = [](std::uint64_t& total, std::int64_t size) {
        // A negative size counts as zero; cast directly, -1 would become the largest unsigned
        // value.
        const auto bytes = static_cast<std::uint64_t>(std::max<std::int64_t>(0, size));
        // The remaining room is compared before adding, because the sum itself could already have
        // wrapped. With 5 bytes of room left, adding 10 gives the maximum.
        total = bytes > std::numeric_limits<std::uint64_t>::max() - total ? std::numeric_limits<std::uint64_t>::max()
                                                                         : total + bytes;
    };
    RenterdBackupBucketObjectSummary summary;
    for (const auto& object : objects) {
        // Slashes at both ends are ignored, so "/manifest_1" and "manifest_1" fall in the same
        // group. Only the view shrinks, the object's key is untouched. A key made up of slashes
        // becomes empty and counts as other.
        std::string_view key = object.key;
        while (!key.empty() && key.front() == '/')
            key.remove_prefix(1);
        while (!key.empty() && key.back() == '/')
            key.remove_suffix(1);
        if (key.starts_with("manifest_")) {
            summary.manifestCount += 1;
            add(summary.manifestBytes, object.size);
        } else if (key.starts_with("payload_")) {
            summary.payloadCount += 1;
            add(summary.payloadBytes, object.size);
        } else {
            summary.otherCount += 1;
            add(summary.otherBytes, object.size);
        }
    }
    for (const auto& buffer : slabBuffers)
        add(summary.bufferedBytes, buffer.size);
    return summary;
}

void addBackupBucketObjectSummary(RenterdBackupBucketObjectSummary& total,
                                  const RenterdBackupBucketObjectSummary& part)
{
    total.manifestCount += part.manifestCount;
    total.payloadCount += part.payloadCount;
    total.otherCount += part.otherCount;
    // Byte totals saturate as in summarizeBackupBucketObjects, so a part that is already at the
    // maximum keeps the total there.
    total.manifestBytes = saturatingAdd(total.manifestBytes, part.manifestBytes);
    total.payloadBytes = saturatingAdd(total.payloadBytes, part.payloadBytes);
    total.otherBytes = saturatingAdd(total.otherBytes, part.otherBytes);
    total.bufferedBytes = saturatingAdd(total.bufferedBytes, part.bufferedBytes);
}

QCoro::Task<RenterdBackupBucketObjectSummary>
summarizeBackupBucketObjectsDetached(std::vector<RenterdObjectMetadata> objects,
                                     std::vector<RenterdSlabBufferResponse> slabBuffers, std::stop_token token)
{
    // The lists are moved into the closure, so the detached work owns its data and doesn't reach
    // into this coroutine's parameters. The token goes to runDetached only; the summary loop
    // itself doesn't look at it.
    auto summarize = [objects = std::move(objects), slabBuffers = std::move(slabBuffers)] {
        return summarizeBackupBucketObjects(objects, slabBuffers);
    };
    auto running = runDetached(std::move(summarize), token);
    co_return co_await std::move(running);
}

// The steps build on one another: stored bytes come first, then the prunable and capacity splits,
// then the cost per contract, and last the average price that needs total cost and total capacity.
RenterdNetworkUsageAndSpendingSnapshot makeNetworkUsageAndSpendingSnapshot(const RenterdNetworkUsageAndSpendingInputs& in)
{
    RenterdNetworkUsageAndSpendingSnapshot s;
    // These start as "0" because a default empty text is not an amount: the first sumOf would
    // return empty, and so would every later one.
    for (auto* text : {&s.monthlyActiveStorageCostHastings, &s.monthlyPaidCapacityStorageCostHastings,
                       &s.monthlyFreeReservedStorageCostHastings, &s.monthlyStrandedPaidCapacityStorageCostHastings,
                       &s.monthlyRetainedStorageCostHastings, &s.monthlyUploadedBackupBucketStorageCostHastings,
                       &s.monthlyUploadedWarpBucketStorageCostHastings, &s.monthlyUniqueCrossBucketStorageCostHastings,
                       &s.monthlyPrunableStorageCostHastings, &s.effectivePricePerTerabyteMonthHastings,
                       &s.contractPriceHastings, &s.uploadSpendHastings, &s.deletionSpendHastings,
                       &s.fundAccountSpendHastings, &s.sectorRootsSpendHastings, &s.totalSpendHastings})
        *text = "0";
    s.backupBucketPayloadBytesUsed = in.backupObjectSummary.payloadBytes;
    s.backupBucketManifestBytesUsed = in.backupObjectSummary.manifestBytes;
    s.backupBucketOtherBytesUsed = in.backupObjectSummary.otherBytes;
    s.backupBucketBufferedPackedBytesUsed = in.backupObjectSummary.bufferedBytes;
    s.backupBucketUploadedBytesUsed = in.backupBucketStats.totalSectorsSize;
    s.backupBucketUnfinishedObjectBytesUsed = in.backupBucketStats.totalUnfinishedObjectsSize;
    s.backupBucketMinimumObjectHealth = minimumHealthOf(in.backupBucketStats);
    s.warpBucketUploadedBytesUsed = in.warpBucketStats.totalSectorsSize;
    s.warpBucketUnfinishedObjectBytesUsed = in.warpBucketStats.totalUnfinishedObjectsSize;
    s.warpBucketMinimumObjectHealth = minimumHealthOf(in.warpBucketStats);
    s.protectedObjectHealth = in.protectedObjectHealth;
    s.crossBucketPhysicalFootprint = in.crossBucketPhysicalFootprint;
    s.isContractCapacityExact = in.isContractCapacityExact;

    const auto& contracts = in.activeContracts;
    s.activeContractCount = static_cast<std::int64_t>(contracts.size());
    std::map<std::string, const RenterdContractResponse*> byID;
    for (const auto& contract : contracts) {
        if (isHealthyContract(contract))
            ++s.goodContractCount;
        if (contract.windowStart)
            s.activeContractWindowStartHeights.push_back(*contract.windowStart);
        // The map points into in.activeContracts, which outlives this call. With a repeated id,
        // emplace keeps the first contract.
        byID.emplace(contract.id, &contract);
        s.networkStorageBytesUsed = saturatingAdd(s.networkStorageBytesUsed, contract.size);
    }
    // Sorted so that logPaidCapacityIncrease can compare two snapshots without mistaking a
    // different listing order for a change.
    std::sort(s.activeContractWindowStartHeights.begin(), s.activeContractWindowStartHeights.end());

    // Prunable bytes: what the daemon could prune, and of that what healthy contracts can give back.
    s.networkPrunableBytes = std::min(s.networkStorageBytesUsed, in.totalPrunable);
    std::uint64_t reclaimable = 0;
    std::set<std::string> seen;
    for (const auto& entry : in.prunableContracts) {
        // A repeated entry would otherwise count its bytes twice; the first one wins.
        if (!seen.insert(entry.id).second)
            continue;
        const auto found = byID.find(entry.id);
        if (found == byID.end() || !isHealthyContract(*found->second))
            continue;
        // A contract can't give back more than any of the three figures allows. Size 100, entry
        // size 80 and prunable 90 give 80.
        reclaimable =
            saturatingAdd(reclaimable, std::min({found->second->size, entry.size, entry.prunable}));
    }
    // Capped so that the subtraction on the next line can't wrap.
    s.networkReclaimablePrunableBytes = std::min(s.networkPrunableBytes, reclaimable);
    s.networkUnavailablePrunableBytes = s.networkPrunableBytes - s.networkReclaimablePrunableBytes;
    s.networkRetainedBytes =
        s.networkStorageBytesUsed > s.networkPrunableBytes ? s.networkStorageBytesUsed - s.networkPrunableBytes : 0;

    // Paid capacity: beyond what is stored, reusable on healthy contracts or stranded on the others.
    const auto paidOf = [&](const RenterdContractResponse& contract) {
        // A contract of unknown capacity is taken as paid for exactly what it stores. The result
        // is never below contract.size, so the later subtractions of it stay at zero or above.
        const auto found = in.capacityByContractID.find(contract.id);
        return found == in.capacityByContractID.end() ? contract.size : std::max(found->second, contract.size);
    };
    // Raised to at least the stored bytes, so free can't wrap. With capacity 150, 100 stored and
    // 30 unused on healthy contracts, free is 50, of which 30 are reusable and 20 stranded.
    s.networkContractCapacityBytes = std::max(in.totalCapacityBytes, s.networkStorageBytesUsed);
    const std::uint64_t free = s.networkContractCapacityBytes - s.networkStorageBytesUsed;
    std::uint64_t reusable = 0;
    for (const auto& contract : contracts)
        if (isHealthyContract(contract))
            reusable = saturatingAdd(reusable, paidOf(contract) - contract.size);
    // The per-contract sum may exceed the overall free figure, since the two come from separate
    // inputs. The cap keeps reusable plus stranded equal to free.
    s.networkFreeReservedBytes = std::min(free, reusable);
    s.networkStrandedPaidCapacityBytes = free - s.networkFreeReservedBytes;

    for (const auto& contract : contracts) {
        // One amount that doesn't parse empties only its own column here, and through it the grand
        // total below; the other columns stay usable.
        s.contractPriceHastings = sumOf(s.contractPriceHastings, contract.contractPrice);
        s.uploadSpendHastings = sumOf(s.uploadSpendHastings, contract.spending.uploads);
        s.deletionSpendHastings = sumOf(s.deletionSpendHastings, contract.spending.deletions);
        s.fundAccountSpendHastings = sumOf(s.fundAccountSpendHastings, contract.spending.fundAccount);
        s.sectorRootsSpendHastings = sumOf(s.sectorRootsSpendHastings, contract.spending.sectorRoots);
    }
    s.totalSpendHastings = sumOf(
        sumOf(sumOf(sumOf(s.contractPriceHastings, s.uploadSpendHastings), s.deletionSpendHastings),
                    s.fundAccountSpendHastings),
        s.sectorRootsSpendHastings);

    // Costs are added per contract because hosts differ in price. Unused capacity goes to free or
    // stranded by the same health test as the byte figures above.
    for (const auto& contract : contracts) {
        const std::string price = priceOfHost(in.hostStoragePrices, contract.hostKey);
        s.monthlyActiveStorageCostHastings =
            sumOf(s.monthlyActiveStorageCostHastings, monthlyStorageCostHastings(price, contract.size));
        const std::string unused = monthlyStorageCostHastings(price, paidOf(contract) - contract.size);
        if (isHealthyContract(contract))
            s.monthlyFreeReservedStorageCostHastings = sumOf(s.monthlyFreeReservedStorageCostHastings, unused);
        else
            s.monthlyStrandedPaidCapacityStorageCostHastings =
                sumOf(s.monthlyStrandedPaidCapacityStorageCostHastings, unused);
    }
    // Paid capacity is the sum of its three parts, so this has to follow the loop that fills them.
    s.monthlyPaidCapacityStorageCostHastings =
        sumOf(sumOf(s.monthlyActiveStorageCostHastings, s.monthlyFreeReservedStorageCostHastings),
                    s.monthlyStrandedPaidCapacityStorageCostHastings);

    // Unlike the reclaimable bytes above, this cost also covers prunable data on unhealthy
    // contracts, since it is being paid for there too.
    for (const auto& entry : in.prunableContracts) {
        const auto found = byID.find(entry.id);
        if (found == byID.end())
            continue;
        s.monthlyPrunableStorageCostHastings = sumOf(
            s.monthlyPrunableStorageCostHastings,
            monthlyStorageCostHastings(priceOfHost(in.hostStoragePrices, found->second->hostKey), entry.prunable));
    }
    s.monthlyRetainedStorageCostHastings =
        subtractHastingsClampingAtZero(s.monthlyActiveStorageCostHastings, s.monthlyPrunableStorageCostHastings)
            .value_or("0");

    // This is an average: the monthly cost of the whole paid capacity spread over its bytes.
    // Unused capacity therefore raises the price attributed to stored data.
    s.effectivePricePerTerabyteMonthHastings =
        pricePerTerabyteForHastings(s.monthlyPaidCapacityStorageCostHastings, s.networkContractCapacityBytes);
    const std::string& price = s.effectivePricePerTerabyteMonthHastings;
    // Bucket statistics don't say which hosts hold the data, so bucket costs are estimates at the
    // average price, not sums of host prices.
    s.monthlyUploadedBackupBucketStorageCostHastings = wholeHastingsForBytes(price, s.backupBucketUploadedBytesUsed);
    s.monthlyUploadedWarpBucketStorageCostHastings = wholeHastingsForBytes(price, s.warpBucketUploadedBytesUsed);
    const auto& footprint = s.crossBucketPhysicalFootprint;
    s.monthlyUniqueCrossBucketStorageCostHastings =
        footprint.isComplete() ? wholeHastingsForBytes(price, footprint.uniquePhysicalBytes)
            : "0";
    return s;
}

// Uses decimal units of 1000 with fewer decimals for the small ones: 1500 bytes read "2 KB" and
// 1234567 bytes read "1.2 MB".
std::string fileStyleByteCount(std::uint64_t bytes)
{
    if (bytes == 0)
        return "Zero KB";
    if (bytes < 1000)
        return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
    static const char* const units[] = {"KB", "MB", "GB", "TB", "PB", "EB"};
    // Display only: the amount was counted exactly; this is its rounded rendering.
    double value = static_cast<double>(bytes) / 1000.0;
    int unit = 0;
    // Moving up at 999.5 instead of 1000 avoids texts such as "1000 KB": 999600 bytes become "1.0
    // MB". The unit limit keeps the index inside the table.
    while (value >= 999.5 && unit < 5) {
        value /= 1000.0;
        ++unit;
    }
    char text[32];
    const int decimals = unit == 0 ? 0 : (unit == 1 ? 1 : 2);
    std::snprintf(text, sizeof text, "%.*f %s", decimals, value, units[unit]);
    return text;
}

// Writes one log line when the paid capacity has grown between two snapshots, with the likeliest
// cause the snapshots can show.
void logPaidCapacityIncrease(const std::function<void(const std::string&)>& logAction,
                             const RenterdNetworkUsageAndSpendingSnapshot& previous,
                             const RenterdNetworkUsageAndSpendingSnapshot& current)
{
    // Both totals must be exact; otherwise a contract whose capacity has just become known would
    // look like a new payment. The last test also keeps the subtraction in the message from
    // wrapping.
    if (!previous.isContractCapacityExact || !current.isContractCapacityExact ||
        current.networkContractCapacityBytes <= previous.networkContractCapacityBytes)
        return;
    std::string reason;
    // The order matters: replaced or renewed contracts can change retained bytes as well, so a
    // changed portfolio is tested first and data growth is named only when the portfolio looks the
    // same.
    if (previous.activeContractCount != current.activeContractCount ||
        previous.goodContractCount != current.goodContractCount ||
        previous.activeContractWindowStartHeights != current.activeContractWindowStartHeights)
        reason = "storage agreement replacement or renewal changed the active portfolio";
    else if (previous.networkRetainedBytes < current.networkRetainedBytes)
        reason = "retained data grew beyond reusable capacity on the required storage paths";
    else
        reason = "the exact active portfolio summary was unchanged; diagnostics should inspect its revisions";
    logAction(
        "ZIRE CAPACITY paid total increased by " +
        fileStyleByteCount(current.networkContractCapacityBytes - previous.networkContractCapacityBytes) +
        ": " + reason + ". Previously reusable: " + fileStyleByteCount(previous.networkFreeReservedBytes) +
        "; now reusable: " + fileStyleByteCount(current.networkFreeReservedBytes) + ".");
}

} // namespace tess
