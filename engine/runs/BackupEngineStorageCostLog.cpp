// The cost lines around paid work on the storage network: what the work spent between two of the
// daemon's usage-and-spending snapshots, and what the stored data looks like afterwards.
#include "engine/runs/BackupEngineStorageCostLog.h"

#include "core/TessellariumActivityLogStore.h"
#include "engine/runs/BackupEngineRunsEnvironment.h"
#include "renterd/RenterdText.h"
#include "renterd/livestate/RenterdLiveStateRefresher.h"
#include "renterd/livestate/RenterdMoneyTexts.h"
#include "renterd/records/RenterdReportsAndJournals.h"

namespace tess {

namespace {

constexpr const char* kBillingLogSource = "renterd Billing";

// Amounts arrive here as decimal strings of hastings and are turned into coins only for display;
// the zero test in contractSpendDeltaText works on the raw string.
std::string coins(const std::string& hastings)
{
    return formatHastingsAsCoins(hastings, 6, 4);
}

// What the snapshot says about the stored data, from the logical size to the effective host rate; the
// two line shapes differ only in "hold" and "hold is".
std::string footprintText(const RenterdNetworkUsageAndSpendingSnapshot& s, const std::string& hold)
{
    const auto bytes = [](std::uint64_t count) { return renterdFileStyleByteCount(count); };
    // Logical size is payloads plus manifests only; the residue is printed beside it and never
    // added. With 900 bytes of payloads, 100 of manifests and 50 of residue, the line says 1000
    // logical.
    const auto logical = s.backupBucketPayloadBytesUsed + s.backupBucketManifestBytesUsed;
    std::string text = bytes(logical) + " logical (" + bytes(s.backupBucketPayloadBytesUsed) + " payloads, " +
                       bytes(s.backupBucketManifestBytesUsed) + " manifests). Legacy bucket residue is " +
                       bytes(s.backupBucketOtherBytesUsed) + ". Current uploaded snapshot footprint is " +
                       bytes(s.backupBucketUploadedBytesUsed) + ".";
    if (s.backupBucketBufferedPackedBytesUsed != 0)
        text += " " + bytes(s.backupBucketBufferedPackedBytesUsed) +
                " is still buffered locally in renterd partial slabs and is not fully on the storage network "
                "yet.";
    text += " Hosts occupy " + bytes(s.networkStorageBytesUsed) + ", with " + bytes(s.networkPrunableBytes) +
            " to prune and " + bytes(s.networkRetainedBytes) + " still non-prunable. Uploaded footprint " +
            hold + " " + coins(s.monthlyUploadedBackupBucketStorageCostHastings) + "/month, occupied " +
            hold + " " + coins(s.monthlyActiveStorageCostHastings) + "/month, to-prune " + hold + " " +
            coins(s.monthlyPrunableStorageCostHastings) + "/month, effective host rate " +
            coins(s.effectivePricePerTerabyteMonthHastings) + "/TB/month";
    // The text ends without a full stop because each caller continues the sentence: the baseline
    // line with a comma, the spend line with a full stop.
    return text;
}

} // namespace

std::string contractSpendDeltaText(const RenterdNetworkSpendDelta& delta)
{
    std::string pieces;
    const auto add = [&](const char* name, const std::string& amount) {
        // The comparison is on text, so only the exact string "0" drops a category; any other
        // string is formatted and listed.
        if (amount == "0")
            return;
        // The separator goes in front of every piece but the first, so setup and deletions without
        // uploads read "contract setup X, deletions Y" with no stray comma.
        pieces += (pieces.empty() ? "" : ", ") + std::string(name) + coins(amount);
    };
    add("contract setup ", delta.contractPriceHastings);
    add("uploads ", delta.uploadSpendHastings);
    add("deletions ", delta.deletionSpendHastings);
    add("account funding ", delta.fundAccountSpendHastings);
    add("sector roots ", delta.sectorRootsSpendHastings);
    if (pieces.empty())
        return "(no measurable renterd contract-spend delta reported)";
    return "(" + pieces + ")";
}

// Writes exactly one of three lines, depending on which of the two snapshots exist. The parameters
// are taken by value so that the coroutine frame owns them while the reading is awaited, whatever
// the caller does with its own copies.
QCoro::Task<void> logStorageCostSnapshot(std::shared_ptr<BackupEngineRunsEnvironment> environment,
                                         std::string label, BackupEngineStorageCostBaseline baseline,
                                         bool failed)
{
    const auto billing = [](const std::string& line) {
        TessellariumActivityLogStore::shared().append(kBillingLogSource,
                                                      TessellariumActivityLogEntryKind::action, line);
    };
    std::optional<RenterdNetworkUsageAndSpendingSnapshot> current;
    // A reading that throws, at the call or while awaited, is treated like one that returned
    // nothing, so it ends in the "unavailable" line and not in an exception to the caller.
    try {
        auto reading = environment->networkUsageAndSpendingSnapshot();
        current = co_await reading;
    } catch (...) {
        current.reset();
    }
    if (!current) {
        billing("ZIRE unavailable - " + label + " - renterd did not return a contract-spend snapshot.");
        co_return;
    }
    if (!baseline) {
        billing("ZIRE baseline - " + label + " - current snapshots keep " + footprintText(*current, "hold") +
                ", active-contract spend " + coins(current->totalSpendHastings) + ".");
        co_return;
    }
    // The baseline comes first and the current figures second, as the delta is what was spent from
    // one to the other.
    const auto delta = spendDeltaBetween(*baseline, *current);
    // An unreadable category is never counted as zero: the total then shows what was read.
    const auto total = spendDeltaTotalHastings(delta).value_or("unavailable");
    billing("ZIRE " + coins(total) + " - " + label + (failed ? " failed" : "") + " - " +
            contractSpendDeltaText(delta) + ". Current snapshots now store " +
            footprintText(*current, "hold is") + ". Active-contract spend to date " +
            coins(current->totalSpendHastings) + ".");
}

// The environment is asked for anew at each call, so the baseline and the later line each use the
// one installed at that moment.
BackupEngineStorageCostLog
engineStorageCostLog(std::function<std::shared_ptr<BackupEngineRunsEnvironment>()> runsEnvironment)
{
    BackupEngineStorageCostLog log;
    // This lambda is a coroutine, so its capture lives in the function object and not in the
    // coroutine frame. The capture is read only before the first co_await; after that the local
    // shared pointer keeps the environment alive.
    log.takeBaseline = [runsEnvironment]() -> QCoro::Task<BackupEngineStorageCostBaseline> {
        try {
            const auto environment = runsEnvironment();
            auto reading = environment->networkUsageAndSpendingSnapshot();
            auto figures = co_await std::move(reading);
            if (figures)
                co_return std::make_shared<const RenterdNetworkUsageAndSpendingSnapshot>(std::move(*figures));
        } catch (...) {
        }
        // No figures and a thrown error both end here with an empty baseline, which the write step
        // later reports as a baseline line without a delta.
        co_return BackupEngineStorageCostBaseline();
    };
    // A plain function, not a coroutine: it resolves the environment at once and hands it over by
    // value, so the returned task does not depend on this closure.
    log.write = [runsEnvironment](std::string label, BackupEngineStorageCostBaseline baseline, bool failed) {
        return logStorageCostSnapshot(runsEnvironment(), std::move(label), std::move(baseline), failed);
    };
    return log;
}

} // namespace tess
