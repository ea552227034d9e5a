/*
 * Carries out compaction's storage and recovery requests against the renterd daemon. Object
 * transfers and deletions go through RenterdService and the payload upload helper, while
 * checkpoint work builds a short-lived BackupEngineRecoveryCheckpoints over an environment that
 * can answer chosen manifest reads from memory. That overlay lets a checkpoint describe a layout
 * before it is active. The recovery anchor journal is the state the checkpoint calls share, so the
 * methods that judge confirmation read it again on each call instead of remembering an earlier
 * answer.
 */
#include "engine/compaction/RenterdBackupEngineCompactionEnvironment.h"

#include "core/BackupEngineError.h"
#include "core/UUID.h"
#include "engine/cache/BackupEngineManifestCache.h"
#include "engine/publication/BackupEngineInterruptedMultipartCleanup.h"
#include "engine/publication/BackupEnginePayloadObjectUpload.h"
#include "engine/recovery/RenterdBackupEngineRecoveryCheckpointEnvironment.h"
#include "engine/recovery/TessellariumRecoveryAnchorJournalFile.h"
#include "engine/recovery/TessellariumRecoveryCleanupSafety.h"
#include "engine/recovery/TessellariumRecoveryStatusPresentation.h"
#include "engine/seedrecovery/BackupEngineCompactionRecoveryValidation.h"
#include "engine/startup/BackupEnginePayloadObjectAccess.h"
#include "engine/startup/BackupEngineStartupEnvironment.h"
#include "engine/startup/TessellariumRecoveryGenerations.h"
#include "platform/base/AtomicFile.h"
#include "renterd/RenterdService.h"
#include "renterd/configuration/TessellariumRedundancyPreset.h"
#include "renterd/configuration/TessellariumRedundancySettingsStore.h"
#include "renterd/objects/RenterdObjectTransfer.h"
#include "renterd/objects/RenterdStagedData.h"
#include "renterd/records/RenterdJSON.h"

#include <algorithm>
#include <fstream>

namespace tess {

namespace {

constexpr const char* kBucket = RenterdObjectTransfer::kBackupBucket;
// The daemon stores every shard of a slab as one sector of this size.
constexpr std::uint64_t kSectorBytes = 4194304;

// The generations whose every anchor journal entry is confirmed; a generation with one entry in any other
// state does not count.
std::set<std::int64_t> fullyConfirmedGenerations(const TessellariumRecoveryAnchorJournal& journal)
{
    // Both sets are needed because one generation can have several entries. With entries 7
    // confirmed, 7 in another state and 8 confirmed, the sets are {7, 8} and {7}, and the result
    // is {8}. An empty journal gives an empty set.
    std::set<std::int64_t> confirmed, unconfirmed;
    for (const auto& entry : journal.entries)
        (entry.status == "confirmed" ? confirmed : unconfirmed).insert(entry.generation);
    for (const auto generation : unconfirmed)
        confirmed.erase(generation);
    return confirmed;
}

// The checkpoint environment with some stored manifests read from memory instead: the candidate layout
// that is not active yet.
class CandidateLayoutCheckpointEnvironment final : public RenterdBackupEngineRecoveryCheckpointEnvironment {
public:
    CandidateLayoutCheckpointEnvironment(RenterdService& service,
                                         std::function<BackupEngineConfiguration()> heldConfiguration,
                                         std::map<std::string, std::string> manifests)
        : RenterdBackupEngineRecoveryCheckpointEnvironment(service, std::move(heldConfiguration)),
          manifests_(std::move(manifests))
    {
    }

    // Reads made through this environment look in the held manifests first, by exact key, and fall
    // through to the daemon for the rest. Listing is not overridden here, so a held manifest
    // replaces the bytes of a key but does not add that key to a listing.
    QCoro::Task<std::string> downloadBackupObject(std::string key, std::stop_token token) override
    {
        if (const auto found = manifests_.find(key); found != manifests_.end())
            co_return std::string(found->second); // a copy: the candidate may be read again
        // The qualified name reaches the base class's download; a plain call would dispatch back
        // to this override and recurse.
        auto download = RenterdBackupEngineRecoveryCheckpointEnvironment::downloadBackupObject(key, token);
        co_return co_await std::move(download);
    }

private:
    std::map<std::string, std::string> manifests_;
};

// The environment compaction gets when a daemon is present. It keeps no results between calls:
// each answer comes from the daemon, its live state or the anchor journal at the time of the call,
// so a resumed pass does not act on what an earlier pass saw.
class RenterdCompactionEnvironment final : public BackupEngineCompactionEnvironment {
public:
    RenterdCompactionEnvironment(RenterdService& service, RenterdCompactionEnvironmentNeeds engine,
                                 TessellariumRedundancySettingsStore* redundancySettings,
                                 std::function<void(const std::string&, bool)> logLine)
        : service_(service), engine_(std::move(engine)), redundancySettings_(redundancySettings),
          logLine_(std::move(logLine))
    {
    }

    QCoro::Task<std::vector<std::string>> listBackupObjectKeys(std::string prefix,
                                                               std::stop_token token) override
    {
        auto environment = checkpointEnvironment({});
        auto listing = environment->listBackupObjectKeys(std::move(prefix), token);
        co_return co_await std::move(listing);
    }

    QCoro::Task<std::optional<RenterdObjectMetadata>> objectMetadata(std::string key,
                                                                     std::stop_token token) override
    {
        const std::string bucket = kBucket;
        auto fetching = service_.fetchObjectMetadata(key, bucket, token);
        const auto json = co_await std::move(fetching);
        // No record means no such object and is an ordinary answer, which deletion and the
        // footprint rely on. A record that is there but does not decode is an error, not an
        // absence.
        if (!json)
            co_return std::nullopt;
        co_return decodeRenterdJSON<RenterdObjectMetadata>(*json);
    }

    QCoro::Task<std::string> downloadObject(std::string key, std::stop_token token) override
    {
        const std::string bucket = kBucket;
        auto download = service_.downloadObjectData(key, bucket, std::nullopt, token);
        co_return co_await std::move(download);
    }

    QCoro::Task<void> downloadObjectToFile(std::string key, std::filesystem::path destination,
                                           std::int64_t expectedSize, std::stop_token token) override
    {
        const std::string bucket = kBucket;
        // The time limit is derived from the expected size and handed on as fractional seconds, so
        // a caller that understates the size also shortens the time the download may take.
        const double seconds =
            std::chrono::duration<double>(payloadObjectDownloadTimeLimit(expectedSize)).count();
        auto download = service_.downloadObjectToFile(key, destination, bucket, seconds, {}, token);
        co_await std::move(download);
    }

    QCoro::Task<void> uploadObjectFile(std::string key, std::filesystem::path source, std::int64_t size,
                                       RenterdUploadRedundancySettings shape,
                                       std::function<void(std::int64_t, std::int64_t)> progress,
                                       std::stop_token token) override
    {
        // The upload reports three values and compaction wants the first two, so the adapter drops
        // the last. Without a progress callback the handler stays empty, which avoids wrapping and
        // later calling an empty function.
        BackupEngineUploadProgressHandler handler;
        if (progress)
            handler = [progress = std::move(progress)](std::int64_t sent, std::int64_t total, double) {
                progress(sent, total);
            };
        auto upload = uploadPayloadFile(service_, std::move(source), TessellariumPayloadNamespace::backup, key,
                                        size, shape.minShards, shape.totalShards, std::move(handler), token);
        co_await std::move(upload);
    }

    // The bytes go through a staging file so the upload takes the payload path with its stored-size check.
    QCoro::Task<void> uploadObject(std::string key, std::string bytes, RenterdUploadRedundancySettings shape,
                                   std::stop_token token) override
    {
        const auto folder = engine_.checkpoints.engineDirectoryURL() / "CompactionStaging";
        std::filesystem::create_directories(folder);
        // A random name for each upload keeps two staged payloads from overwriting each other, and
        // a file left by an interrupted run cannot be mistaken for this one.
        const auto file = folder / (UUID::random().lowercaseUUIDString() + ".payload");
        const auto size = static_cast<std::int64_t>(bytes.size());
        writeFileAtomically(file, bytes);
        // The failure is held rather than thrown at once, so the staging file is removed on both
        // paths before the caller sees the error.
        std::exception_ptr failure;
        try {
            auto upload = uploadPayloadFile(service_, file, TessellariumPayloadNamespace::backup, key, size,
                                            shape.minShards, shape.totalShards, {}, token);
            co_await std::move(upload);
        } catch (...) {
            failure = std::current_exception();
        }
        // The error-code form of remove does not throw for a file system error, so a failed
        // cleanup cannot replace the upload's own failure or turn a stored object into a reported
        // failure.
        std::error_code ignored;
        std::filesystem::remove(file, ignored);
        if (failure)
            std::rethrow_exception(failure);
    }

    QCoro::Task<void> secureObjects(std::vector<std::string> keys, std::stop_token token) override
    {
        // With nothing to secure, it returns before contacting the daemon, so an empty batch
        // counts as already secured.
        if (keys.empty())
            co_return;
        const std::string bucket = kBucket;
        const std::string fillerPrefix = "__tessellarium_internal/flush_";
        auto waiting = service_.objectTransfer().waitForDurableNetworkCommit(
            std::move(keys), bucket, fillerPrefix, 900, std::nullopt, token);
        (void)co_await std::move(waiting);
    }

    // Asks for the deletion only of an object the daemon has: an absent one (a retry after an earlier pass
    // removed it) is already what the caller wants.
    QCoro::Task<void> deleteObject(std::string key, std::stop_token token) override
    {
        const std::string bucket = kBucket;
        auto looking = service_.fetchObjectMetadata(key, bucket, token);
        if (!co_await std::move(looking))
            co_return;
        auto removal = deleteBackupBucketObjectTreatingAbsentAsDeleted(service_, key, token);
        co_await std::move(removal);
        // The record is looked up again because the caller gives up its claim on the object once
        // this returns. If the object is still there the call throws, the journal keeps naming it,
        // and a later pass can repeat the deletion.
        auto fetching = service_.fetchObjectMetadata(key, bucket, token);
        if (co_await std::move(fetching))
            throw BackupEngineError::stageFailed(
                BackupEngineCompaction::kCleanupStage,
                "The staged object backup|" + key +
                    " still exists after deletion. Its ownership journal was "
                    "preserved for retry.");
    }

    // The daemon's live state as measured; while it holds no exact cross-bucket footprint (its
    // accounting pass does not measure one), the backup bucket's slabs are measured here. That estimate
    // leaves Zira's bucket out: compaction never rewrites an object there, so none of it can be saved.
    QCoro::Task<BackupEngineCompactionFootprint> footprint(std::stop_token token) override
    {
        const auto& live = service_.liveState.get();
        // These figures are copied out before the first await, so the fallback below works from
        // one reading of the live state even if that state changes while the listing runs.
        BackupEngineCompactionFootprint result;
        result.isExact = live.isCrossBucketFootprintExact();
        result.logicalObjectBytes = live.crossBucketLogicalObjectBytes;
        result.uniquePhysicalBytes = live.crossBucketUniquePhysicalBytes;
        result.retainedPhysicalBytes = static_cast<std::int64_t>(live.retainedPhysicalBytes());
        if (result.isExact)
            co_return result;
        // Each object's record is fetched in turn, so this path costs one request per key in the
        // bucket. Slabs shared between objects are counted once: two objects packed into a single
        // slab of 30 shards add 30 x 4194304 = 125829120 physical bytes, not twice that.
        std::vector<RenterdObjectMetadata> objects;
        auto listing = listBackupObjectKeys(std::string(), token);
        const auto keys = co_await std::move(listing);
        for (const auto& key : keys) {
            auto reading = objectMetadata(key, token);
            auto metadata = co_await std::move(reading);
            if (!metadata) // gone since the listing: not part of the footprint
                continue;
            objects.push_back(std::move(*metadata));
        }
        auto measured = measureCompactionFootprint(objects, kSectorBytes);
        // An inexact measurement has no dependable retained figure, so the daemon's own one is put
        // back. The result stays marked inexact, and callers must check that flag before relying
        // on the other numbers.
        if (!measured.isExact)
            measured.retainedPhysicalBytes = result.retainedPhysicalBytes;
        co_return measured;
    }

    std::int64_t checkpointTotalShards() override
    {
        // The preset is read at each call, so a change of setting applies to the next checkpoint.
        // Without a settings store the saver preset decides the shard count.
        const auto preset = redundancySettings_ ? redundancySettings_->selectedPreset.get()
                                                : TessellariumRedundancyPreset::saver;
        return traitsOf(preset).totalShards;
    }

    QCoro::Task<std::int64_t> createRecoveryCheckpoint(std::map<std::string, std::string> manifestBytesByKey,
                                                       std::int64_t minShards, std::int64_t totalShards,
                                                       std::stop_token token) override
    {
        // The same environment serves the listing, the manifest download and the checkpoint
        // itself. A second one without the candidate manifests would let the checkpoint mix old
        // and new layouts.
        auto environment = checkpointEnvironment(manifestBytesByKey);
        BackupEngineRecoveryCheckpoints checkpoints(engine_.checkpoints, environment);
        auto listing = environment->listBackupObjectKeys(std::string("manifest_"), token);
        auto keys = co_await std::move(listing);
        // The prefix listing can also return keys that merely start the same way; one of those
        // could otherwise win the maximum below and be decoded as a manifest.
        std::erase_if(keys, [](const std::string& key) { return !isValidManifestKey(key); });
        // Without a manifest there is nothing to anchor, so no checkpoint is made and 0 comes back
        // in place of a generation.
        if (keys.empty())
            co_return 0;
        // The latest manifest is the greatest key in plain string order, not the order of the
        // listing. Its bytes come through the overlay, so if that key has a candidate, the
        // candidate is what gets decoded and anchored.
        const auto latest = *std::max_element(keys.begin(), keys.end());
        auto download = environment->downloadBackupObject(latest, token);
        const auto stored = co_await std::move(download);
        const auto manifest =
            decodeManifestFromStorage(std::vector<std::uint8_t>(stored.begin(), stored.end()));
        auto creating =
            checkpoints.createRecoveryCheckpoint(manifest, latest, minShards, totalShards, true, token);
        const auto result = co_await std::move(creating);
        // Its anchor waits for the maintenance job's broadcast as a publication's does.
        if (result.anchorStatus == "pendingBroadcastRetry")
            engine_.checkpoints.scheduleRecoveryAndRetentionMaintenance(
                kRecoveryAnchorRebroadcastIntervalSeconds);
        co_return result.generation;
    }

    QCoro::Task<bool> isRecoveryCheckpointConfirmed(std::int64_t generation, std::stop_token token) override
    {
        BackupEngineRecoveryCheckpoints checkpoints(engine_.checkpoints, checkpointEnvironment({}));
        // The refresh has to finish before the journal is read, or an anchor confirmed since the
        // last look would still count as waiting. A generation with no entries in the journal
        // gives false.
        auto refreshing = checkpoints.refreshRecoveryAnchorStatus(token);
        (void)co_await std::move(refreshing);
        co_return fullyConfirmedGenerations(readRecoveryAnchorJournal(checkpoints.anchorJournalURL()))
            .contains(generation);
    }

    QCoro::Task<bool> isNewerRecoveryCheckpointConfirming(std::stop_token token) override
    {
        BackupEngineRecoveryCheckpoints checkpoints(engine_.checkpoints, checkpointEnvironment({}));
        // This refresh stands outside the try block, so its failure reaches the caller; only a
        // journal that cannot be read or interpreted is turned into the answer true.
        auto refreshing = checkpoints.refreshRecoveryCheckpointStatus(false, token);
        co_await std::move(refreshing);
        try {
            co_return isNewerRecoveryGenerationConfirming(
                anchorJournalGenerationDates(readRecoveryAnchorJournal(checkpoints.anchorJournalURL()).entries));
        } catch (const std::exception&) {
            // An unreadable journal proves nothing confirmed: checkpoint 1 could not be trusted either.
            co_return true;
        }
    }

    QCoro::Task<std::vector<std::string>> confirmedRecoveryBundleKeys(std::set<std::int64_t> generations,
                                                                      std::stop_token token) override
    {
        BackupEngineRecoveryCheckpoints checkpoints(engine_.checkpoints, checkpointEnvironment({}));
        auto validating = validateCompactionRecoveryGenerations(checkpoints, std::move(generations), token);
        co_return co_await std::move(validating);
    }

    QCoro::Task<std::optional<std::int64_t>> refreshCurrentLayoutCheckpoint(std::stop_token token) override
    {
        BackupEngineRecoveryCheckpoints checkpoints(engine_.checkpoints, checkpointEnvironment({}));
        // The checkpoint may be one already journaled, reused without reading the layout again: before the
        // superseded journal's protection can end on it, the daemon must still hold a backed record of
        // every object the current layout uses.
        auto preflight = checkpoints.exportRecoveryObjectMetadata(std::string(), token);
        co_await std::move(preflight);
        auto status = checkpoints.refreshRecoveryCheckpointStatus(true, token);
        co_await std::move(status);
        auto refreshing = checkpoints.refreshSeedRecoveryCheckpoint(
            "superseded failed storage compaction", 10, checkpointTotalShards(), false, false, token);
        const auto result = co_await std::move(refreshing);
        co_return result ? std::optional<std::int64_t>(result->generation) : std::nullopt;
    }

    QCoro::Task<void> refreshRecoveryStateWhileRotationPends(std::stop_token token) override
    {
        // Advanced before anything can return or fail, so older refreshes are superseded even when
        // no start-up environment exists or the chain is not ready.
        engine_.checkpoints.advanceRecoveryLiveStateRefreshGeneration();
        try {
            // The engine's own wait, over the same daemon service and owner freeze as its start-up.
            const auto startup = engine_.startupEnvironment();
            if (!startup)
                co_return;
            auto waiting = startup->waitForRenterdChainReady(token);
            if (!co_await std::move(waiting))
                co_return;
            BackupEngineRecoveryCheckpoints checkpoints(engine_.checkpoints, checkpointEnvironment({}));
            auto inventory = checkpoints.refreshRecoveryBundleInventory(true, false, token);
            (void)co_await std::move(inventory);
            auto status = checkpoints.refreshRecoveryCheckpointStatus(false, token);
            co_await std::move(status);
            auto authentication = checkpoints.refreshRecoveryBundleAuthentication(token);
            co_await std::move(authentication);
        } catch (...) {
            // What the refreshes find only feeds the windows; the compaction waits for the rotation either way.
        }
    }

    QCoro::Task<std::set<std::int64_t>> listedRecoveryGenerations(std::stop_token token) override
    {
        BackupEngineRecoveryCheckpoints checkpoints(engine_.checkpoints, checkpointEnvironment({}));
        auto listing = checkpoints.listRecoveryBundleKeys(token);
        std::set<std::int64_t> generations;
        // Keys that carry no generation are passed over, and several keys of one generation
        // collapse into a single member.
        for (const auto& key : co_await std::move(listing))
            if (const auto generation = recoveryGenerationFromBundleKey(key))
                generations.insert(*generation);
        co_return generations;
    }

    // Every fully confirmed generation newer than `generation` with a listed bundle, newest first, each
    // opened through the wallet's confirmed anchors of that generation alone; a bundle is taken only when
    // its locator names that generation and the listed key. One that cannot be opened so is skipped, so
    // an older confirmed checkpoint can still serve when the newest does not.
    QCoro::Task<std::vector<BackupEngineCompactionRecoveryCheckpointSummary>>
    confirmedCheckpointSummariesAbove(std::int64_t generation, std::stop_token token) override
    {
        std::vector<BackupEngineCompactionRecoveryCheckpointSummary> summaries;
        try {
            auto environment = checkpointEnvironment({});
            BackupEngineRecoveryCheckpoints checkpoints(engine_.checkpoints, environment);
            const auto confirmed =
                fullyConfirmedGenerations(readRecoveryAnchorJournal(checkpoints.anchorJournalURL()));
            // The set is ordered, so its last member is the highest confirmed generation. If even
            // that is not newer, the method ends here without listing bundles or reading the
            // wallet seed.
            if (confirmed.empty() || *confirmed.rbegin() <= generation)
                co_return summaries;
            std::map<std::int64_t, std::string> keyByGeneration;
            auto listing = checkpoints.listRecoveryBundleKeys(token);
            // Keys are stored trimmed because the locator's key is trimmed too before the
            // comparison below; a difference in form alone must not reject a valid bundle.
            for (const auto& key : co_await std::move(listing))
                if (const auto listed = recoveryGenerationFromBundleKey(key))
                    keyByGeneration[*listed] = trimmedRenterdObjectKey(key);
            auto reading = environment->walletSeedPhrase(token);
            const auto seed = co_await std::move(reading);
            // Walks down from the highest generation and stops at the first that is not newer.
            // With confirmed {4, 5, 7, 8} and generation 5, it tries 8, then 7, and ends at 5.
            for (auto candidate = confirmed.rbegin(); candidate != confirmed.rend() && *candidate > generation;
                 ++candidate) {
                const auto listed = keyByGeneration.find(*candidate);
                if (listed == keyByGeneration.end())
                    continue;
                TessellariumDecodedRecoveryBundle found;
                try {
                    auto discovering = checkpoints.discoverRecoveryAnchor(
                        seed, "Storage compaction recovery validation", *candidate, false, {}, token);
                    found = co_await std::move(discovering);
                } catch (...) {
                    // A failed discovery normally costs just this candidate. After a stop request
                    // it is rethrown to the outer handler, which returns an empty list, so a
                    // cancelled walk does not pass off a partial result as complete.
                    if (token.stop_requested())
                        throw;
                    continue;
                }
                // All three must hold: the anchor came from confirmed wallet events, the locator
                // names the generation asked for, and its bundle is the one listed in the bucket.
                // Dropping any of them could credit a generation with what another bundle retains.
                if (found.anchorStatus != "discoveredFromConfirmedWalletEvents" ||
                    found.locator.generation != *candidate ||
                    listed->second != trimmedRenterdObjectKey(found.locator.bundleKey))
                    continue;
                BackupEngineCompactionRecoveryCheckpointSummary summary;
                summary.generation = *candidate;
                summary.backupManifestKeys.insert(found.bundle.retainedManifestIndex.begin(),
                                                  found.bundle.retainedManifestIndex.end());
                for (const auto& record : found.bundle.retainedWarpManifests)
                    summary.warpManifestKeys.insert(record.manifestKey);
                summaries.push_back(std::move(summary));
            }
        } catch (...) {
            // Nothing proved: the compaction keeps waiting for its own checkpoint.
            summaries.clear();
        }
        co_return summaries;
    }

    // The retained bundles, each authenticated afresh against the wallet: what they name stays.
    QCoro::Task<std::set<std::string>> recoveryProtectedObjectKeys(std::stop_token token) override
    {
        BackupEngineRecoveryCheckpoints checkpoints(engine_.checkpoints, checkpointEnvironment({}));
        auto proving = checkpoints.authenticateRecoveryProtectionForCleanup(token);
        auto protection = co_await std::move(proving);
        // The check comes before the keys are handed out, because a caller deletes what the set
        // does not name; an unproved, shorter set would expose objects that are still needed.
        requireRetainedRecoveryProtection(protection);
        co_return std::move(protection.backupObjectKeys);
    }

    QCoro::Task<BackupEngineRecoveryCheckpointPruning>
    pruneRecoveryCheckpoints(std::stop_token token) override
    {
        BackupEngineRecoveryCheckpoints checkpoints(engine_.checkpoints, checkpointEnvironment({}));
        auto pruning = checkpoints.pruneRecoveryCheckpoints(token);
        const auto removed = co_await std::move(pruning);
        // Listed after the pruning, so the first count is what remains in the bucket. Removing 3
        // of 5 bundles reports 2 retained and 3 deleted.
        auto listing = checkpoints.listRecoveryBundleKeys(token);
        const auto retained = co_await std::move(listing);
        co_return BackupEngineRecoveryCheckpointPruning{static_cast<std::int64_t>(retained.size()),
                                                        static_cast<std::int64_t>(removed.size())};
    }

    QCoro::Task<void> applyPreferredUploadPacking(std::stop_token token) override
    {
        auto applying = service_.applyPreferredUploadPacking(token);
        co_await std::move(applying);
    }

    std::int64_t retainedPhysicalBytes() override
    {
        return static_cast<std::int64_t>(service_.liveState.get().retainedPhysicalBytes());
    }

    void log(const std::string& message) override
    {
        // Compaction's messages are passed on with the error flag off. Without a log function they
        // go to the base class's log instead of being dropped here.
        if (logLine_)
            logLine_(message, false);
        else
            BackupEngineCompactionEnvironment::log(message);
    }

private:
    std::shared_ptr<CandidateLayoutCheckpointEnvironment>
    checkpointEnvironment(std::map<std::string, std::string> manifests)
    {
        // A new environment for every call keeps candidate manifests confined to the operation
        // that supplied them. Checks made with an empty map therefore read the manifests the
        // bucket really stores.
        auto environment = std::make_shared<CandidateLayoutCheckpointEnvironment>(
            service_, engine_.heldConfiguration, std::move(manifests));
        environment->redundancySettings = redundancySettings_;
        environment->logLine = logLine_;
        return environment;
    }

    // Held by reference, as the redundancy settings are held by plain pointer: neither is owned
    // here, so both must outlive this object and any of its tasks still running. The settings
    // pointer may be null.
    RenterdService& service_;
    RenterdCompactionEnvironmentNeeds engine_;
    TessellariumRedundancySettingsStore* redundancySettings_;
    std::function<void(const std::string&, bool)> logLine_;
};

} // namespace

// Callers receive just the abstract interface. The service and, when given, the settings store
// must outlive the returned object; the engine needs and the log function are moved into it.
std::shared_ptr<BackupEngineCompactionEnvironment>
makeRenterdCompactionEnvironment(RenterdService& service, RenterdCompactionEnvironmentNeeds engine,
                                 TessellariumRedundancySettingsStore* redundancySettings,
                                 std::function<void(const std::string& message, bool isError)> logLine)
{
    return std::make_shared<RenterdCompactionEnvironment>(service, std::move(engine), redundancySettings,
                                                          std::move(logLine));
}

} // namespace tess
