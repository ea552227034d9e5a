/*
 * Builds the display text, symbols and tones of the renterd card from a live state passed in by
 * reference, keeping nothing between calls. Small helpers word byte counts, costs and modes, and
 * two predicates judge funding and contracts. The stage function walks from process to contracts
 * and stops at the first fact that does not hold. make() calls all of these and copies their
 * results, so dials, tiles and stage row describe the same moment.
 */
#include "app/diagnostics/TessellariumRenterdCardPresentation.h"

#include "core/HastingsAmounts.h"
#include "renterd/RenterdText.h"
#include "renterd/livestate/RenterdMoneyTexts.h"

#include <algorithm>
#include <limits>

namespace tess {

namespace {

using RenterdTone = TessellariumDiagnosticsTone;

std::string renterdCardBytes(std::uint64_t count)
{
    // A count above the largest signed 64-bit value is shown as that value.
    return renterdFileStyleByteCount(
        std::min<std::uint64_t>(count, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())));
}

// Cost tiles share the 6 and 4 given here. The Wallet tile calls the formatter itself with 4 and
// 2, so a change here leaves the wallet amount as it is.
std::string renterdCardCost(const std::string& hastings)
{
    return formatHastingsAsCoins(hastings, 6, 4);
}

// Amounts stay strings because one siacoin is 10^24 hastings, more than a 64-bit integer holds. An
// empty comparison result counts as not above zero, the same as an amount of "0".
bool renterdCardAboveZero(const std::string& hastings)
{
    const auto order = compareHastings(hastings, "0");
    return order && *order > 0;
}

// The pending flag is read only while pruning is disabled, so "Queued" cannot appear once pruning
// is enabled, even if the flag is still set.
std::string renterdCardPruningValue(const RenterdLiveState& s)
{
    if (s.isContractPruningEnabled)
        return s.isAutopilotPruning ? "Running" : "On";
    return s.isWorthwhilePruningPending ? "Queued" : "Idle";
}

// Two independent flags give four texts: the packing flag picks On or Off, the upload mode adds
// the suffix.
std::string renterdCardPackingValue(const RenterdLiveState& s)
{
    if (s.isUsingDurableBackupUploadMode)
        return s.isUploadPackingEnabled ? "On (Durable)" : "Off (Durable)";
    return s.isUploadPackingEnabled ? "On" : "Off";
}

} // namespace

bool renterdCardIsFunded(const RenterdLiveState& s)
{
    // One positive balance is enough: a confirmed "0" with a spendable "5" counts as funded.
    return renterdCardAboveZero(s.walletConfirmedBalanceHastings) ||
           renterdCardAboveZero(s.walletSpendableBalanceHastings);
}

bool renterdCardHasSufficientContracts(const RenterdLiveState& s)
{
    // With 30 shards required, 29 good contracts fail and 30 pass. A requirement of 0 or 1 goes to
    // the last line, since comparing with 0 would let a state without contracts pass.
    if (s.requiredUploadShardCount > 1)
        return s.goodContractCount >= s.requiredUploadShardCount;
    return s.goodContractCount >= 1;
}

// The order of the tests carries the meaning: a later stage is reported only when the earlier
// facts hold. A stopped process reads as offline even if the state still says synced, and missing
// funds hide missing contracts.
TessellariumRenterdProgressStage renterdCardProgressStage(const RenterdLiveState& s)
{
    if (!s.isProcessRunning)
        return {"Renterd Offline", "pause.circle.fill", RenterdTone::secondary};
    if (!s.isApiResponsive)
        return {"Starting Renterd", "clock.arrow.circlepath", RenterdTone::blue};
    if (!s.isConsensusSynced)
        return {"Syncing Sia", "arrow.trianglehead.2.clockwise.rotate.90", RenterdTone::blue};
    if (!renterdCardIsFunded(s))
        return {"Needs Wallet Funding", "exclamationmark.triangle.fill", RenterdTone::amber};
    if (!s.isAutopilotEnabled)
        return {"Enabling Autopilot", "shippingbox.circle.fill", RenterdTone::amber};
    if (!renterdCardHasSufficientContracts(s))
        return {"Forming Contracts", "shippingbox.circle.fill", RenterdTone::amber};
    return {"Renterd Ready", "bolt.circle.fill", RenterdTone::green};
}

TessellariumRenterdCardPresentation TessellariumRenterdCardPresentation::make(const RenterdLiveState& s)
{
    TessellariumRenterdCardPresentation card;
    // Dials appear in this order, and the negative side of each one is muted.
    card.dials = {
        s.isProcessRunning ? TessellariumDiagnosticsDial{"Daemon", "On", RenterdTone::green}
                           : TessellariumDiagnosticsDial{"Daemon", "Off", RenterdTone::muted},
        s.isApiResponsive ? TessellariumDiagnosticsDial{"API", "Live", RenterdTone::blue}
                          : TessellariumDiagnosticsDial{"API", "Wait", RenterdTone::muted},
        s.isConsensusSynced ? TessellariumDiagnosticsDial{"Synced", "Yes", RenterdTone::green}
                            : TessellariumDiagnosticsDial{"Synced", "No", RenterdTone::muted},
        // Full upload readiness, not only the stage row's funds, autopilot and contracts.
        s.uploadReadinessStage() == RenterdUploadReadinessStage::ready
            ? TessellariumDiagnosticsDial{"Ready", "Yes", RenterdTone::amber}
            : TessellariumDiagnosticsDial{"Ready", "No", RenterdTone::muted},
    };
    // Sets isLocalized to false as the fifth member. Tiles written as plain braces stop at four
    // members and so keep the struct's default of true; a new tile with fixed wording has to go
    // through this helper.
    const auto verbatim = [](std::string title, std::string value, std::string caption) {
        return TessellariumDiagnosticsMetricTile{std::move(title), std::move(value), std::move(caption), 190,
                                                 false};
    };
    // Actual Footprint uses the cross-bucket physical bytes only when the state calls that figure
    // exact, and the backup bucket's uploaded bytes otherwise. The two audit tiles caption
    // themselves with the last recorded activity, or a fixed phrase when there is none.
    card.tiles = {
        {"Local Storage", renterdCardBytes(s.dataSizeOnDiskBytes), "renterd data on disk", 170},
        {"Logical Data", renterdCardBytes(s.backupBucketPayloadBytesUsed + s.backupBucketManifestBytesUsed),
         "current manifests + payload bytes", 190},
        {"Actual Footprint",
         renterdCardBytes(s.isCrossBucketFootprintExact() ? s.crossBucketUniquePhysicalBytes
                                                          : s.backupBucketUploadedBytesUsed),
         "live slabs for kept objects", 190},
        {"Buffered Local", renterdCardBytes(s.backupBucketBufferedPackedBytesUsed),
         "packed bytes not yet on network", 190},
        {"Utilization", s.storageUtilizationText(), "logical data / actual footprint", 170},
        {"Packing", renterdCardPackingValue(s), "small-object slab packing", 170},
        {"Contract", formatBlockCount(s.contractPeriodBlocks), "new contract term", 170},
        {"Renew", formatBlockCount(s.renewWindowBlocks), "renewal lead time", 170},
        verbatim("Pruning", renterdCardPruningValue(s), "contract cleanup"),
        verbatim("Next Prune", s.nextPruneText(), "autopilot window"),
        {"Legacy Bucket", renterdCardBytes(s.backupBucketOtherBytesUsed), "old objects pending cleanup", 190},
        {"Host Occupied", renterdCardBytes(s.networkStorageBytesUsed), "current contract bytes on hosts",
         170},
        {"Footprint / Month", renterdCardCost(s.backupBucketMonthlyUploadedStorageCostHastings),
         "monthly cost of uploaded snapshot footprint", 190},
        {"Occupied / Month", renterdCardCost(s.networkMonthlyActiveStorageCostHastings),
         "current host contract hold", 190},
        {"To Prune", renterdCardBytes(s.networkPrunableBytes), "deleted bytes still in contracts", 190},
        verbatim("Pruned", renterdCardBytes(s.networkPrunedBytesSinceLaunch), "reclaimed this app run"),
        {"To Prune / Month", renterdCardCost(s.networkMonthlyPrunableStorageCostHastings),
         "deleted bytes still costing", 190},
        {"1 TB / Month", renterdCardCost(s.networkEffectivePricePerTerabyteMonthHastings),
         "effective current host mix", 190},
        {"Network Spend", renterdCardCost(s.networkTotalSpendHastings), "active contract spend", 170},
        verbatim("Spend Audit", s.spendAuditText(),
                 s.lastSpendActivityDescription.value_or("accounting sampled")),
        verbatim("Prune Audit", s.pruneAuditText(),
                 s.lastPruneActivityDescription.value_or("prune tracking")),
        {"Wallet", formatHastingsAsCoins(s.walletConfirmedBalanceHastings, 4, 2),
         s.walletAddress ? "Full address below" : "Waiting for address", 190},
    };
    // Judged separately from the "Ready" dial, which asks the state for its upload readiness, so
    // this row can say "Renterd Ready" while the dial still says "No".
    card.stage = renterdCardProgressStage(s);
    card.stageDetail = s.currentOperationDescription;
    card.stageError = s.lastErrorDescription;
    card.hasWalletAddress = s.walletAddress.has_value();
    // This text is filled even without an address, so code that needs a real address has to test
    // hasWalletAddress first.
    card.walletAddressText = s.walletAddress.value_or("Waiting for renterd wallet address...");
    return card;
}

} // namespace tess
