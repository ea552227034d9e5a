#include "renterd/livestate/RenterdLiveStateRefresher.h"

#include "renterd/configuration/RenterdProtectedObjectHealth.h"

#include "core/HastingsAmounts.h"
#include "core/TessellariumOperationGate.h"
#include "core/TessellariumRuntimeCoordinationSnapshot.h"
#include "core/runtime/Cancellation.h"
#include "platform/TimeSource.h"
#include "renterd/RenterdServiceError.h"
#include "renterd/client/RenterdDaemonClient.h"
#include "renterd/configuration/RenterdConfigurationPolicy.h"
#include "renterd/configuration/RenterdNetworkUsageAndSpending.h"
#include "renterd/objects/RenterdObjectTransfer.h"
#include "renterd/supervisor/RenterdLaunchConfiguration.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <set>

namespace tess {

namespace {

// A selection of this many references and more gives its freed memory back once the tally has it.
constexpr std::size_t kReleasedSelectionSize = 100000;

bool isPositiveWalletAmount(const std::string& hastings)
{
    return compareHastings(hastings, "0").value_or(0) > 0;
}

// The same rule as the usage snapshot's and host-price safety's.
bool isGoodActiveContract(const RenterdContractResponse& contract)
{
    return contract.usability == "good" && (!contract.state || *contract.state == "active");
}

// A bucket nobody has written to yet (Zira's, before its first upload) holds nothing: the daemon's
// "bucket not found" answer counts as empty statistics, every other failure is thrown.
QCoro::Task<RenterdBackupBucketObjectStatsResponse> readBucketStatsOrEmpty(RenterdDaemonClient& client,
                                                                           std::string bucket, std::string address,
                                                                           std::string apiPassword,
                                                                           std::stop_token token)
{
    try {
        co_return co_await client.getBucketObjectStats(bucket, address, apiPassword, token);
    } catch (const RenterdServiceError& error) {
        const auto text = error.responseText().value_or("");
        if (!error.is(RenterdServiceError::Kind::httpStatus) || text.find("bucket not found") == std::string::npos)
            throw;
    }
    co_return RenterdBackupBucketObjectStatsResponse{};
}

} // namespace

bool RenterdLiveStateRefresher::isUploadWorkDue(bool durableSessionActive, const TessellariumOperationGateState& gate,
                                                std::int64_t goodContractCount, std::int64_t requiredUploadShardCount,
                                                std::optional<double> protectedMinimumHealth)
{
    if (durableSessionActive)
        return true;
    if (gate.activeKind == TessellariumOperationKind::warpUpload ||
        gate.activeKind == TessellariumOperationKind::seedRecovery)
        return true;
    if (goodContractCount < std::max<std::int64_t>(1, requiredUploadShardCount))
        return true;
    return protectedMinimumHealth && *protectedMinimumHealth <= 0.75;
}

std::optional<double> RenterdLiveStateRefresher::protectedObjectMinimumHealth() const
{
    if (!lastNetworkUsageAndSpendingSnapshot_)
        return std::nullopt;
    return lastNetworkUsageAndSpendingSnapshot_->protectedObjectHealth.minimumHealth;
}

QCoro::Task<void> RenterdLiveStateRefresher::runConfigurationPolicySteps(RenterdLaunchConfiguration configuration,
                                                                         std::string apiPassword, std::stop_token token)
{
    const auto weak = needs_.serviceLifetime;
    const auto isCurrent = [&] {
        return !weak.expired() && !token.stop_requested() && !needs_.isOwnerFreezeActive();
    };
    auto& client = needs_.client;
    const auto& address = configuration.httpAddress;

    bool funded = false;
    try {
        const auto wallet = co_await client.getWalletState(address, apiPassword, token);
        funded = isPositiveWalletAmount(wallet.confirmed) || isPositiveWalletAmount(wallet.spendable);
    } catch (...) {
    }
    if (!isCurrent() || !funded)
        co_return;

    // An unreadable contract list says nothing about a shortage: the wake waits for a pass that reads it.
    std::optional<std::int64_t> goodContractCount;
    try {
        const auto contracts = co_await client.getContracts(address, apiPassword, token);
        goodContractCount = std::count_if(contracts.begin(), contracts.end(), isGoodActiveContract);
    } catch (...) {
    }
    if (!isCurrent())
        co_return;
    const std::int64_t required = std::max<std::int64_t>(1, needs_.liveState.get().requiredUploadShardCount);
    const bool contractsShort = goodContractCount && *goodContractCount < required;
    // The forming status ends once the daemon reports enough good contracts for an upload.
    if (goodContractCount && !contractsShort)
        needs_.updateLiveState([](RenterdLiveState& state) {
            if (state.currentOperationDescription == RenterdConfigurationPolicy::kFormingContractsDescription)
                state.currentOperationDescription = RenterdConfigurationPolicy::kContractsFormedDescription;
        });
    const auto minimumHealth = protectedObjectMinimumHealth();
    const bool healthShort = minimumHealth && *minimumHealth <= 0.75;
    const bool durableSession = needs_.objectTransfer().isDurableBackupUploadSessionActive();
    const auto gate = needs_.operationGateState();
    if (!isUploadWorkDue(durableSession, gate, goodContractCount.value_or(required), required, minimumHealth))
        co_return;

    auto& policy = needs_.configurationPolicy();
    // The durable session owns the upload settings while it runs; a failed read skips the step.
    if (!durableSession) {
        std::optional<RenterdUploadSettingsResponse> settings;
        try {
            settings = co_await client.getUploadSettings(RenterdDaemonClient::UploadSettingsRoute::settings, address,
                                                         apiPassword, token);
        } catch (...) {
        }
        if (!isCurrent())
            co_return;
        if (settings) {
            auto apply = policy.applyProtectionSettings(settings->uploadPackingEnabled, settings->redundancy.minShards,
                                                        settings->redundancy.totalShards, configuration, apiPassword,
                                                        token);
            co_await apply;
            if (!isCurrent())
                co_return;
        }
    }

    std::optional<std::string> autopilotDocument;
    try {
        autopilotDocument = co_await client.getData(address, apiPassword, token);
    } catch (...) {
    }
    if (!isCurrent())
        co_return;
    bool documentEnabled = false;
    if (autopilotDocument) {
        const auto parsed = nlohmann::json::parse(*autopilotDocument, nullptr, false);
        documentEnabled = parsed.is_object() && parsed.value("enabled", false) == true;
        auto defaults = policy.applyAutopilotContractDefaults(*autopilotDocument, configuration, apiPassword, token);
        co_await defaults;
        if (!isCurrent())
            co_return;
    }
    const bool autopilotEnabled = needs_.liveState.get().isAutopilotEnabled || documentEnabled;
    if (autopilotEnabled && (contractsShort || healthShort)) {
        auto wake = policy.triggerAutopilot(configuration, apiPassword, false, true, token);
        co_await wake;
    }
}

QCoro::Task<RenterdNetworkUsageAndSpendingSnapshot>
RenterdLiveStateRefresher::refreshStorageAccounting(RenterdLaunchConfiguration configuration, std::string apiPassword,
                                                    std::stop_token token)
{
    const auto weak = needs_.serviceLifetime;
    auto building = buildStorageAccountingSnapshot(std::move(configuration), std::move(apiPassword), std::nullopt, token);
    auto snapshot = co_await building;
    if (weak.expired())
        throw CancellationError();
    // An on-demand snapshot is kept as the latest figures; the refresh pass records its own.
    lastNetworkUsageAndSpendingSnapshot_ = snapshot;
    co_return snapshot;
}

QCoro::Task<RenterdNetworkUsageAndSpendingSnapshot> RenterdLiveStateRefresher::buildStorageAccountingSnapshot(
    RenterdLaunchConfiguration configuration, std::string apiPassword,
    std::optional<std::vector<RenterdContractResponse>> activeContracts, std::stop_token token)
{
    const auto weak = needs_.serviceLifetime;
    auto& client = needs_.client;
    const auto& address = configuration.httpAddress;
    // What this measurement reads is kept for later passes only while no change of the stored objects
    // came in between.
    const auto usageGeneration = storageUsageGeneration_;
    const auto unchangedSinceStart = [&] { return storageUsageGeneration_ == usageGeneration; };
    RenterdNetworkUsageAndSpendingInputs inputs;
    const auto prunable = co_await client.getPrunableContracts(address, apiPassword, token);
    inputs.prunableContracts = prunable.contracts;
    inputs.totalPrunable = prunable.totalPrunable;
    if (activeContracts)
        inputs.activeContracts = std::move(*activeContracts);
    else
        inputs.activeContracts = co_await client.getContracts(address, apiPassword, token);
    inputs.backupBucketStats = co_await readBucketStatsOrEmpty(client, RenterdObjectTransfer::kBackupBucket, address,
                                                               apiPassword, token);
    inputs.warpBucketStats = co_await readBucketStatsOrEmpty(client, RenterdObjectTransfer::kWarpBucket, address,
                                                             apiPassword, token);
    if (weak.expired())
        throw CancellationError();

    auto& policy = needs_.configurationPolicy();
    // The capacity cache answers at once; contracts it has not verified yet count at their size (the
    // figures are not exact then) and are verified in the background.
    const auto capacity = contractCapacity(inputs.activeContracts, configuration, apiPassword);
    inputs.capacityByContractID = capacity.capacityByContractID;
    inputs.totalCapacityBytes = capacity.totalCapacityBytes;
    inputs.isContractCapacityExact = capacity.exact;
    std::set<std::string> hostKeys;
    for (const auto& contract : inputs.activeContracts)
        hostKeys.insert(contract.hostKey);
    auto prices = policy.fetchHostStoragePrices({hostKeys.begin(), hostKeys.end()}, configuration, apiPassword, token);
    inputs.hostStoragePrices = co_await prices;
    if (weak.expired())
        throw CancellationError();

    // The bucket's composition costs a whole listing: measured at most every 30 s, and every time
    // while data is still on its way to the network.
    const auto started = now();
    const auto& state = needs_.liveState.get();
    const bool bypassesCache =
        needs_.objectTransfer().isDurableBackupUploadSessionActive() || state.isAwaitingUploadFinalization ||
        state.backupBucketBufferedPackedBytesUsed != 0 || state.backupBucketUnfinishedObjectBytesUsed != 0;
    // While uploads are in flight the buffered bytes are read on every pass, but the objects are
    // listed again only once the last in-flight listing is older than ten times what it took (2 to 30 s):
    // a pass after every uploaded file would otherwise list the whole bucket each time, which makes a
    // backup's cost grow with the square of its files. The counts then trail by at most that spacing.
    // While a backup's upload session is open (the scan pass's, with each of a package's files in a
    // session of its own inside it), the listing waits for its longest spacing: during a file's upload
    // it holds the daemon's database against that upload and every file queued behind it, and in the
    // pauses between packages, where the program otherwise sits idle, it would list the whole bucket
    // again after nearly every package (most of what those pauses cost the engine and the daemon).
    // Once the session ends, the first pass takes it at the usual spacing.
    const bool backupSessionOpen = needs_.objectTransfer().durableBackupUploadSessionDepth() >= 1;
    const auto inFlightListingIsFresh = [&] {
        if (!bypassesCache || !inFlightBucketListing_)
            return false;
        const auto spacing = backupSessionOpen ? std::chrono::system_clock::duration(std::chrono::seconds(30))
                                               : std::clamp<std::chrono::system_clock::duration>(
                                                     inFlightBucketListing_->took * 10,
                                                     std::chrono::seconds(2), std::chrono::seconds(30));
        return started >= inFlightBucketListing_->takenAt &&
               started - inFlightBucketListing_->takenAt < spacing;
    };
    if (!bypassesCache && cachedBackupBucketSummary_ && started - lastBackupBucketUsageRefreshDate_ < std::chrono::seconds(30)) {
        inputs.backupObjectSummary = *cachedBackupBucketSummary_;
    } else if (inFlightListingIsFresh()) {
        auto slabBuffers = co_await client.getSlabBuffers(address, apiPassword, token);
        if (weak.expired())
            throw CancellationError();
        auto summary = inFlightBucketListing_->summary;
        summary.bufferedBytes = summarizeBackupBucketObjects({}, slabBuffers).bufferedBytes;
        inputs.backupObjectSummary = summary;
    } else {
        // Summed page by page: a bucket of 100,000 objects would otherwise hold every record at once
        // (about 40 MB) only to add up their sizes.
        RenterdBackupBucketObjectSummary summary;
        // A page's sum runs on a worker whatever becomes of the service meanwhile: a service gone by
        // its end stops the walk before the next page is asked for, and the slab buffers after it.
        const auto sumPage = [&summary, &weak,
                              token](std::vector<RenterdObjectMetadata> page) -> QCoro::Task<void> {
            auto summarizing = summarizeBackupBucketObjectsDetached(std::move(page), {}, token);
            addBackupBucketObjectSummary(summary, co_await std::move(summarizing));
            if (weak.expired())
                throw CancellationError();
        };
        auto listing = needs_.objectTransfer().walkAllObjects(
            "", RenterdObjectTransfer::kBackupBucket, configuration, apiPassword, false, sumPage, token);
        co_await std::move(listing);
        if (weak.expired())
            throw CancellationError();
        auto slabBuffers = co_await client.getSlabBuffers(address, apiPassword, token);
        summary.bufferedBytes = summarizeBackupBucketObjects({}, slabBuffers).bufferedBytes;
        inputs.backupObjectSummary = summary;
        if (weak.expired())
            throw CancellationError();
        if (unchangedSinceStart()) {
            cachedBackupBucketSummary_ = inputs.backupObjectSummary;
            lastBackupBucketUsageRefreshDate_ = started;
        }
        // While a backup's uploads are under way a file's end lands during almost every listing; the
        // in-flight counts trail by their spacing by design, so such a listing stands as what it was.
        const bool backupUploadsUnderWay =
            bypassesCache && needs_.objectTransfer().isDurableBackupUploadSessionActive();
        if (unchangedSinceStart() || backupUploadsUnderWay) {
            if (bypassesCache)
                inFlightBucketListing_ =
                    InFlightBucketListing{inputs.backupObjectSummary, started, now() - started};
            else
                inFlightBucketListing_.reset();
        }
    }
    // The cross-bucket footprint is kept from the previous snapshot until stored objects change.
    if (lastNetworkUsageAndSpendingSnapshot_ && !storageUsageCachesInvalidated_)
        inputs.crossBucketPhysicalFootprint = lastNetworkUsageAndSpendingSnapshot_->crossBucketPhysicalFootprint;
    // A health that cannot be measured now leaves the last measured one in the figures.
    try {
        auto refreshing = refreshProtectedObjectHealth(configuration, apiPassword, token);
        co_await refreshing;
    } catch (...) {
        if (token.stop_requested())
            throw;
    }
    if (weak.expired())
        throw CancellationError();
    inputs.protectedObjectHealth = cachedProtectedObjectHealthSnapshot();
    if (unchangedSinceStart())
        storageUsageCachesInvalidated_ = false;
    co_return makeNetworkUsageAndSpendingSnapshot(inputs);
}

QCoro::Task<void> RenterdLiveStateRefresher::refreshProtectedObjectHealth(RenterdLaunchConfiguration configuration,
                                                                          std::string apiPassword,
                                                                          std::stop_token token)
{
    // Two whole listings are never taken while an operation holds the gate or waits for it, and
    // neither is the selection made that they would be measured against.
    const auto gateIsIdle = [this] {
        const auto gate = needs_.operationGateState();
        return gate.activeKind == TessellariumOperationKind::idle && !gate.pendingForegroundKind;
    };
    if (!gateIsIdle())
        co_return;
    // The browser's load of a large snapshot lays out a tree of every item; the selection, a reference
    // for every payload of every snapshot, is not made beside it but in a pass after the load (the
    // next pass comes within the refresh's own pause), and the last health measured stands until then.
    if (needs_.isBackupBrowserLoadingTree && needs_.isBackupBrowserLoadingTree())
        co_return;
    const auto started = now();
    const auto& cached = cachedProtectedObjectHealthSnapshot_;
    const auto isCurrent = [&cached, started] {
        return cached.calculatedAt && started - *cached.calculatedAt < std::chrono::seconds(300);
    };
    // A health measured for what the selection is still made of stands until it is 300 s old: the
    // selection would equal the one measured, and making it costs every payload of every snapshot.
    const auto& revising = needs_.protectedObjectReferenceSelectionRevision;
    auto revision = revising ? revising() : std::nullopt;
    if (revision && revision == cachedProtectedObjectReferenceSelectionRevision_ && isCurrent())
        co_return;
    // A pass that gave way to an operation left its selection's entries for the next pass, as long as
    // the selection is still made of the same; otherwise the selection is made again.
    std::optional<RenterdProtectedObjectHealthTally> tally;
    RenterdProtectedObjectReferenceSelectionDigest selectionDigest{};
    if (auto& held = heldProtectedObjectHealthTally_; held && revision && held->revision == *revision) {
        selectionDigest = held->selectionDigest;
        tally.emplace(std::move(held->tally));
        held.reset();
        tally->forget(RenterdProtectedObjectNamespace::backup);
        tally->forget(RenterdProtectedObjectNamespace::warp);
    } else {
        held.reset();
        const auto& selecting = needs_.protectedObjectReferenceSelection;
        auto selection = selecting ? selecting() : std::nullopt;
        // Without the engine nothing is known to be protected; the cache stays as it is.
        if (!selection)
            co_return;
        selectionDigest = digestOfProtectedObjectReferenceSelection(*selection);
        if (selectionDigest == cachedProtectedObjectReferenceSelectionDigest_ && isCurrent()) {
            cachedProtectedObjectReferenceSelectionRevision_ = std::move(revision);
            co_return;
        }
        // The selection's keys move into the tally: only its digest is kept of it.
        const std::size_t referenceCount = selection->references.size();
        tally.emplace(std::move(selection->references), selection->isComplete);
        // A large selection was a node and a key's block a reference, freed as the tally took them: their
        // pages go back now rather than stay resident under the listings and whatever holds the gate next
        // (a restore of the snapshot they name among them).
        if (referenceCount >= kReleasedSelectionSize)
            relieveMemoryPressure();
    }

    const auto weak = needs_.serviceLifetime;
    // Both buckets listed in full, giving way to the operation gate; Zira's bucket may not exist yet.
    // Each page is measured as it comes and let go: only the references' entries are held.
    auto& transfer = needs_.objectTransfer();
    const RenterdBucketObjectWalker walker = [&transfer](std::string bucket, RenterdLaunchConfiguration c,
                                                         std::string password,
                                                         RenterdBucketObjectPageConsumer consume,
                                                         std::stop_token stop) {
        return transfer.walkAllObjects("", std::move(bucket), std::move(c), std::move(password), true,
                                       std::move(consume), stop);
    };
    // An operation that takes the gate while a page is on its way makes the measurement worthless.
    const auto measureIn =
        [&tally, &gateIsIdle](RenterdProtectedObjectNamespace bucket) -> RenterdBucketObjectPageConsumer {
        return [&tally, &gateIsIdle, bucket](std::vector<RenterdObjectMetadata> page) -> QCoro::Task<void> {
            if (!gateIsIdle())
                throw CancellationError();
            tally->add(bucket, page);
            co_return;
        };
    };
    try {
        auto backup = walkProtectedBackupBucketObjects(
            walker, configuration, apiPassword, measureIn(RenterdProtectedObjectNamespace::backup), token);
        co_await std::move(backup);
        if (weak.expired())
            throw CancellationError();
        try {
            auto warp = walkProtectedWarpBucketObjects(
                walker, configuration, apiPassword, measureIn(RenterdProtectedObjectNamespace::warp), token);
            co_await std::move(warp);
        } catch (const RenterdServiceError& error) {
            if (!error.is(RenterdServiceError::Kind::httpStatus) || error.statusCode() != 404)
                throw;
            tally->forget(RenterdProtectedObjectNamespace::warp);
        }
        if (weak.expired())
            throw CancellationError();
    } catch (const CancellationError&) {
        // Giving way to an operation (a restore reserves the gate just after the list that made this
        // selection) is no reason to collect every payload of every snapshot again afterwards.
        if (!weak.expired() && revision)
            heldProtectedObjectHealthTally_.emplace(
                HeldProtectedObjectHealthTally{*revision, selectionDigest, std::move(*tally)});
        throw;
    }
    cachedProtectedObjectHealthSnapshot_ = tally->snapshot(started);
    cachedProtectedObjectReferenceSelectionDigest_ = selectionDigest;
    cachedProtectedObjectReferenceSelectionRevision_ = std::move(revision);
}

} // namespace tess
