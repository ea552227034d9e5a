#include "engine/recovery/BackupEngineRecoveryCheckpoints.h"

#include "core/BackupEngineError.h"
#include "core/TessellariumFirstResultTimeoutBox.h"
#include "core/TessellariumOperationGate.h"
#include "core/TessellariumOwnerMutationFreezeGate.h"
#include "core/TessellariumRuntimeCoordinationSnapshot.h"
#include "core/TessellariumSeedPhraseWords.h"
#include "core/runtime/Cancellation.h"
#include "core/runtime/RunDetached.h"
#include "core/runtime/Sleep.h"
#include "core/runtime/TaskHandle.h"
#include "core/runtime/WorkerBatches.h"
#include "engine/cache/BackupEngineManifestCache.h"
#include "engine/compaction/BackupEngineCompactionJournal.h"
#include "engine/controller/BackupEngineSafetyFaults.h"
#include "engine/model/BackupEngineOptionalPackedText.h"
#include "engine/model/EngineJSON.h"
#include "engine/publication/BackupEngineUploadAttempt.h"
#include "engine/publication/RenterdUploadErrorClassification.h"
#include "engine/recovery/BackupEngineRecoveryWarpManifests.h"
#include "engine/recovery/TessellariumCompactRecoveryLocator.h"
#include "engine/recovery/TessellariumCompactRecoveryObjectMetadata.h"
#include "engine/recovery/TessellariumJournaledRecoveryCheckpointReuseFailure.h"
#include "engine/recovery/TessellariumRecoveryAnchorChunk.h"
#include "engine/recovery/TessellariumRecoveryAnchorJournalFile.h"
#include "engine/recovery/TessellariumRecoveryAnchorPayloadSet.h"
#include "engine/recovery/TessellariumRecoveryBundleAuthenticationCacheFile.h"
#include "engine/recovery/TessellariumRecoveryBundleEncoding.h"
#include "engine/recovery/TessellariumRecoveryCheckpointSupport.h"
#include "engine/recovery/TessellariumRecoveryCleanupSafety.h"
#include "engine/recovery/TessellariumRecoveryDatabaseCopy.h"
#include "engine/recovery/TessellariumRecoveryImportRecords.h"
#include "engine/recovery/TessellariumRecoveryImportValidation.h"
#include "engine/recovery/TessellariumRecoveryKeptObjectRecords.h"
#include "engine/recovery/TessellariumRecoverySealedBundleFile.h"
#include "engine/recovery/TessellariumRecoverySealing.h"
#include "engine/recovery/TessellariumRecoveryStatusPresentation.h"
#include "engine/restore/BackupEngineSharedUtilities.h"
#include "engine/seedrecovery/BackupEngineJournaledCheckpointState.h"
#include "engine/startup/TessellariumRecoveryBundleRetention.h"
#include "engine/startup/TessellariumRecoveryGenerations.h"
#include "platform/EventLoop.h"
#include "platform/TimeSource.h"
#include "platform/base/AtomicFile.h"
#include "platform/base/Crypto.h"
#include "renterd/client/RenterdFailureClassification.h"
#include "renterd/records/RenterdJSON.h"
#include "renterd/records/RenterdObjectRecords.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <functional>
#include <limits>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace tess {

namespace {

// How long one anchor candidate's bundle may take to be read and validated before the next is tried.
constexpr std::chrono::seconds kCandidateValidationLimit{480};


using CheckpointBytes = std::vector<std::uint8_t>;
using CheckpointClock = std::chrono::system_clock;

constexpr const char* kCheckpointCreationTitle = "Creating a seed-recovery checkpoint";
constexpr const char* kCheckpointBundlePrefix = "_tessellarium/recovery/generation-";
constexpr std::int64_t kCheckpointKeepCount = 2;
constexpr double kCheckpointMaturitySeconds = 3600;
// How long a new bundle may take to reach its hosts: checks a quarter of a second apart.
constexpr auto kCheckpointDurabilityTimeLimit = std::chrono::seconds(900);
constexpr auto kCheckpointDurabilityCheckInterval = std::chrono::milliseconds(250);

std::span<const std::uint8_t> checkpointBytesOf(const std::string& text)
{
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::string checkpointFailureText(const std::exception_ptr& failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& error) {
        return error.what();
    } catch (...) {
        return "Unknown error.";
    }
}

BackupEngineError checkpointsNotAvailable()
{
    return BackupEngineError::stageFailed("Seed recovery checkpoint",
                                          "Seed-recovery checkpoints are not available in this build.");
}

// Identity of a stored object: its bucket (one of the checkpoint's two) and key.
struct CheckpointObjectIdentity {
    std::string_view bucket;
    // Packed: a checkpoint names every stored object of the snapshots it retains.
    BackupEnginePayloadKeyText key;
    friend bool operator<(const CheckpointObjectIdentity& a, const CheckpointObjectIdentity& b)
    {
        if (a.bucket != b.bucket)
            return a.bucket < b.bucket;
        return a.key < b.key;
    }
    bool operator==(const CheckpointObjectIdentity&) const = default;
};

// The stored objects a checkpoint retains, distinct and in (bucket, key) order, as the export judges
// them. A large tree's snapshot names a million objects: as a tree of text pairs each cost a node and
// a heap copy of its key (about 160 bytes), here it costs its 40-byte identity, and the identities
// the export has judged give their room back as it goes.
class CheckpointObjects {
public:
    void add(std::string_view bucket, std::string_view key)
    {
        items_.push_back({bucket, BackupEnginePayloadKeyText(key)});
        sorted_ = false;
    }
    // Sorts and makes distinct what was added; the export reads them only once this has run.
    void settle()
    {
        if (sorted_)
            return;
        std::sort(items_.begin() + static_cast<std::ptrdiff_t>(head_), items_.end());
        items_.erase(std::unique(items_.begin() + static_cast<std::ptrdiff_t>(head_), items_.end()),
                     items_.end());
        sorted_ = true;
    }
    std::size_t size() const { return items_.size() - head_; }
    bool empty() const { return size() == 0; }
    const CheckpointObjectIdentity& operator[](std::size_t index) const { return items_[head_ + index]; }
    // Lets go of the first `count` identities; their room goes back once they are half the list.
    void dropFront(std::size_t count)
    {
        head_ += std::min(count, size());
        if (head_ >= 4096 && head_ >= size()) {
            items_.erase(items_.begin(), items_.begin() + static_cast<std::ptrdiff_t>(head_));
            items_.shrink_to_fit();
            head_ = 0;
        }
    }
    // The distinct buckets named.
    std::set<std::string> buckets() const
    {
        std::set<std::string> names;
        for (std::size_t i = head_; i < items_.size(); ++i)
            names.emplace(items_[i].bucket);
        return names;
    }
    void clear()
    {
        std::vector<CheckpointObjectIdentity>().swap(items_);
        head_ = 0;
        sorted_ = true;
    }

private:
    std::vector<CheckpointObjectIdentity> items_;
    std::size_t head_ = 0;
    bool sorted_ = true;
};

// What the full locator of a new bundle carries beside the pinned object.
struct CheckpointBundleBootstrap {
    RenterdRecoveryBootstrapDatabaseState state;
    std::string compactObjectMetadataJSONBase64;
};

struct CheckpointRetainedManifests {
    std::vector<std::string> keys;
    std::vector<TessellariumRecoveryManifestRecord> records;
    CheckpointObjects objects;
};

std::string_view checkpointBucketOf(const std::optional<TessellariumPayloadNamespace>& payloadNamespace)
{
    return payloadNamespace.value_or(TessellariumPayloadNamespace::backup) ==
                   TessellariumPayloadNamespace::warp
               ? kRecoveryWarpBucket
               : kRecoveryBackupBucket;
}

bool isLiveCheckpointEntry(const TessellariumRecoveryAnchorJournalEntry& entry)
{
    return isLiveRecoveryAnchorJournalEntry(entry);
}

std::string checkpointAnchorStatusOfGeneration(const std::vector<TessellariumRecoveryAnchorJournalEntry>& entries,
                                     std::int64_t generation)
{
    std::vector<TessellariumRecoveryAnchorJournalEntry> live;
    for (const auto& entry : entries)
        if (entry.generation == generation && isLiveCheckpointEntry(entry))
            live.push_back(entry);
    if (live.empty())
        return "Not created";
    if (allAnchorEntriesConfirmed(live))
        return "confirmed";
    return anyAnchorEntryAwaitingBroadcast(live) ? "pendingBroadcastRetry" : "broadcasted";
}

// Whether the daemon's record of a bundle object (JSON text) says every slab is backed by host shards.
bool isFullyBackedBundleObject(const std::string& json)
{
    auto metadata = decodeRenterdJSON<RenterdObjectMetadata>(json);
    metadata.bucket = std::string(kRecoveryBackupBucket);
    return metadata.size <= 0 || makeRecoveryObjectMetadataRecord(metadata).isFullyBackedByRemoteShards;
}

CheckpointClock::time_point checkpointWholeSecond(CheckpointClock::time_point date)
{
    return std::chrono::floor<std::chrono::seconds>(date);
}

} // namespace

// ---- The refusing environment ----

QCoro::Task<std::string> BackupEngineRecoveryCheckpointEnvironment::walletSeedPhrase(std::stop_token)
{
    throw checkpointsNotAvailable();
    co_return {};
}

QCoro::Task<std::vector<std::string>> BackupEngineRecoveryCheckpointEnvironment::listBackupObjectKeys(std::string,
                                                                                                      std::stop_token)
{
    throw checkpointsNotAvailable();
    co_return {};
}

QCoro::Task<std::string> BackupEngineRecoveryCheckpointEnvironment::downloadBackupObject(std::string, std::stop_token)
{
    throw checkpointsNotAvailable();
    co_return {};
}

QCoro::Task<std::string> BackupEngineRecoveryCheckpointEnvironment::downloadPinnedObject(std::string, std::stop_token)
{
    throw checkpointsNotAvailable();
    co_return {};
}

namespace {

// Writes what a whole-object read answered where a streamed read would have put it.
std::string writeDownloadedBundle(const std::string& bytes, const std::filesystem::path& destination)
{
    std::FILE* out = std::fopen(destination.c_str(), "wb");
    if (!out)
        throw std::filesystem::filesystem_error("The recovery bundle read back could not be written", destination,
                                                std::error_code(errno, std::generic_category()));
    const bool written = std::fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size();
    const bool closed = std::fclose(out) == 0;
    if (!written || !closed)
        throw std::filesystem::filesystem_error("The recovery bundle read back could not be written", destination,
                                                std::error_code(EIO, std::generic_category()));
    return crypto::sha256Hex(checkpointBytesOf(bytes));
}

} // namespace

std::optional<std::set<std::string>> BackupEngineRecoveryCheckpointEnvironment::retentionKeptManifestKeys(
    const std::vector<BackupEngineSnapshotSummary>&, std::chrono::system_clock::time_point,
    const BackupEngineCachedManifestReader&)
{
    return std::nullopt;
}

std::optional<std::int64_t> BackupEngineRecoveryCheckpointEnvironment::highestArchivedRecoveryGeneration(const std::string&)
{
    return std::nullopt;
}

QCoro::Task<std::string> BackupEngineRecoveryCheckpointEnvironment::downloadBackupObjectToFile(
    std::string key, std::filesystem::path destination, std::stop_token token)
{
    auto download = downloadBackupObject(std::move(key), token);
    const std::string bytes = co_await std::move(download);
    co_return writeDownloadedBundle(bytes, destination);
}

QCoro::Task<std::string> BackupEngineRecoveryCheckpointEnvironment::downloadPinnedObjectToFile(
    std::string pinnedObjectJSON, std::filesystem::path destination, std::stop_token token)
{
    auto download = downloadPinnedObject(std::move(pinnedObjectJSON), token);
    const std::string bytes = co_await std::move(download);
    co_return writeDownloadedBundle(bytes, destination);
}

QCoro::Task<std::optional<std::string>>
BackupEngineRecoveryCheckpointEnvironment::objectMetadataJSON(std::string, std::string, std::stop_token)
{
    throw checkpointsNotAvailable();
    co_return std::nullopt;
}

QCoro::Task<void> BackupEngineRecoveryCheckpointEnvironment::ensureObjectMetadataBucket(std::string,
                                                                                        std::stop_token)
{
    co_return;
}

QCoro::Task<std::optional<std::string>>
BackupEngineRecoveryCheckpointEnvironment::objectMetadataJSONInEnsuredBucket(std::string key,
                                                                             std::string bucket,
                                                                             std::stop_token token)
{
    co_return co_await objectMetadataJSON(std::move(key), std::move(bucket), std::move(token));
}

QCoro::Task<std::optional<std::string>> BackupEngineRecoveryCheckpointEnvironment::pinnedObjectJSON(std::string,
                                                                                                    std::stop_token)
{
    throw checkpointsNotAvailable();
    co_return std::nullopt;
}

QCoro::Task<void> BackupEngineRecoveryCheckpointEnvironment::uploadRecoveryBundle(std::string, std::string,
                                                                                  std::int64_t, std::int64_t,
                                                                                  std::stop_token)
{
    throw checkpointsNotAvailable();
    co_return;
}

QCoro::Task<void> BackupEngineRecoveryCheckpointEnvironment::uploadRecoveryBundleFile(
    std::filesystem::path file, std::string key, std::int64_t minShards, std::int64_t totalShards,
    std::stop_token token)
{
    auto upload =
        uploadRecoveryBundle(readWholeFile(file), std::move(key), minShards, totalShards, std::move(token));
    co_await std::move(upload);
}

std::optional<std::string> BackupEngineRecoveryCheckpointEnvironment::automaticTransfersHeldBack()
{
    return std::nullopt;
}

QCoro::Task<void> BackupEngineRecoveryCheckpointEnvironment::beginDurableUploadSession(std::stop_token)
{
    throw checkpointsNotAvailable();
    co_return;
}

QCoro::Task<void> BackupEngineRecoveryCheckpointEnvironment::endDurableUploadSession()
{
    co_return;
}

QCoro::Task<void> BackupEngineRecoveryCheckpointEnvironment::recoverBeforeUploadRetry(TessellariumRecoveryUploadRetryKind,
                                                                                     std::stop_token)
{
    co_return;
}

QCoro::Task<void>
BackupEngineRecoveryCheckpointEnvironment::recoverBeforeDurabilityRead(std::chrono::system_clock::time_point,
                                                                       std::stop_token token)
{
    co_await recoverBeforeUploadRetry(TessellariumRecoveryUploadRetryKind::apiRecovery, token);
}

QCoro::Task<void> BackupEngineRecoveryCheckpointEnvironment::deleteBackupObject(std::string, std::stop_token)
{
    throw checkpointsNotAvailable();
    co_return;
}

QCoro::Task<RenterdRecoveryBootstrapDatabaseState>
BackupEngineRecoveryCheckpointEnvironment::makeRecoveryBootstrapDatabaseState(std::string, std::string,
                                                                              std::int64_t, std::stop_token)
{
    throw checkpointsNotAvailable();
}

QCoro::Task<std::optional<TessellariumRecoveryDatabaseCopy>>
BackupEngineRecoveryCheckpointEnvironment::exportRecoveryDatabaseCopy(std::stop_token)
{
    co_return std::nullopt;
}

QCoro::Task<std::string> BackupEngineRecoveryCheckpointEnvironment::broadcastRecoveryAnchor(std::vector<std::uint8_t>,
                                                                                            std::stop_token)
{
    throw checkpointsNotAvailable();
    co_return {};
}

QCoro::Task<std::vector<std::vector<std::uint8_t>>>
BackupEngineRecoveryCheckpointEnvironment::walletAnchorPayloads(bool, std::stop_token)
{
    throw checkpointsNotAvailable();
    co_return {};
}

TessellariumRecoveryAppConfiguration BackupEngineRecoveryCheckpointEnvironment::ownerRecoverySettings()
{
    throw checkpointsNotAvailable();
}

bool BackupEngineRecoveryCheckpointEnvironment::isSupportedBackupLevel(const std::map<std::string, std::int64_t>&)
{
    return false;
}

void BackupEngineRecoveryCheckpointEnvironment::log(const std::string&, bool) {}

bool BackupEngineRecoveryCheckpointEnvironment::isConsensusSynced()
{
    return false;
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> BackupEngineRecoveryCheckpointEnvironment::bufferedBackupBytes()
{
    return std::nullopt;
}

// ---- The checkpoints ----

struct BackupEngineRecoveryCheckpoints::Impl {
    Needs engine;
    std::shared_ptr<BackupEngineRecoveryCheckpointEnvironment> environment;
    std::optional<TessellariumSealedBundleReadFigures> lastReadFigures;
    std::optional<TessellariumRecoveryCheckpointTestFailure> testFailureMode;
    std::shared_ptr<BackupEngineRecoveryWarpManifests> installedWarpManifests;

    // The installed ones, else what the engine's needs name (checkpoints made for one piece of work).
    std::shared_ptr<BackupEngineRecoveryWarpManifests> warpManifests() const
    {
        if (installedWarpManifests)
            return installedWarpManifests;
        return engine.warpManifests ? engine.warpManifests() : nullptr;
    }

    // Whether the armed test failure is this one, which then fires once.
    bool firesTestFailure(TessellariumRecoveryCheckpointTestFailure mode)
    {
        if (testFailureMode != mode)
            return false;
        testFailureMode.reset();
        return true;
    }

    BackupEngineRecoveryCheckpointEnvironment& env() { return *environment; }

    TessellariumRecoveryValidationServices validationServices()
    {
        TessellariumRecoveryValidationServices services;
        // Without Zira a bundle that carries Zira manifests is refused (the default).
        if (auto warp = warpManifests())
            services.readWarpManifest = [warp](std::span<const std::uint8_t> json) {
                return warp->readWarpManifestIdentity(json);
            };
        services.isSupportedBackupLevel = [environment = environment](const std::map<std::string, std::int64_t>& level) {
            return environment->isSupportedBackupLevel(level);
        };
        return services;
    }

    std::filesystem::path journalURL() const
    {
        return engine.engineDirectoryURL() / std::string(kRecoveryAnchorJournalFileName);
    }

    // A checkpoint whose anchor is wholly confirmed is the newest one a recovery can start from.
    void publishConfirmedCheckpoint(const std::string& anchorStatus, CheckpointClock::time_point createdAt)
    {
        if (anchorStatus != "confirmed")
            return;
        engine.changeLiveState([createdAt](BackupEngineLiveState& state) {
            state.lastSuccessfulSeedRecoveryCheckpointAt = createdAt;
        });
    }

    void publishAnchorStatus(const std::string& status)
    {
        auto state = engine.liveState.get();
        state.latestRecoveryAnchorStatus = status;
        engine.publishLiveState(std::move(state));
    }

    // The bundle of this checkpoint in the live state, with how its upload stands when given.
    void publishBundle(std::int64_t generation, const std::string& key, const std::optional<std::string>& uploadStatus)
    {
        auto state = engine.liveState.get();
        state.latestRecoveryBundleGeneration = generation;
        state.latestRecoveryBundleKey = key;
        if (uploadStatus)
            state.latestRecoveryBundleUploadStatus = *uploadStatus;
        engine.publishLiveState(std::move(state));
    }

    // An upload or durability check that ended without a bundle on hosts: a wait while the internet
    // usage policy holds transfers back and the step was cancelled, otherwise a recorded failure.
    [[noreturn]] void failBundleStep(const std::string& phase, const std::string& stage, const std::exception_ptr& failure,
                                     std::int64_t generation, const std::string& key)
    {
        const auto held = env().automaticTransfersHeldBack();
        if (auto waiting = recoveryCheckpointWaitingError(failure, held.has_value(), held.value_or(""))) {
            publishBundle(generation, key, "Waiting for internet");
            publishAnchorStatus("Not created");
            throw *waiting;
        }
        const std::string message = recoveryCheckpointFailureMessage(phase, failure);
        publishBundle(generation, key, "Failed");
        publishAnchorStatus("Not created");
        engine.recordOperationFailure(message, true);
        throw BackupEngineError::stageFailed(stage, message);
    }

    void requireOwnerMutationOpen(const std::string& title)
    {
        if (engine.isOwnerFreezeActive())
            throw TessellariumOwnerMutationFreezeGate::freezeError(title);
    }

    // The retained Backup manifests as the bucket holds them: each key is checked before it names
    // anything, each manifest is decoded for the objects it uses.
    QCoro::Task<CheckpointRetainedManifests> loadRetainedManifests(std::optional<std::string> keyToLeaveOut,
                                                         std::optional<std::string> keyToInclude,
                                                         std::stop_token token)
    {
        auto listed = co_await env().listBackupObjectKeys("manifest_", token);
        // The snapshots retention keeps (and the latest, below): the ones it is about to delete are not
        // what a recovery from the seed should bring back.
        const auto kept = env().retentionKeptManifestKeys(
            engine.currentSnapshotSummaries(), tess::now(),
            [this](const std::string& key) { return engine.sharedCachedManifest(key); });
        std::set<std::string> keys;
        for (auto& key : listed)
            if (isValidManifestKey(key) && key != keyToLeaveOut && (!kept || kept->contains(key)))
                keys.insert(std::move(key));
        if (keyToInclude) {
            if (!isValidManifestKey(*keyToInclude))
                throw BackupEngineError::stageFailed("Recovery object metadata",
                                                     "Backup manifest " + *keyToInclude +
                                                         " has an unsafe storage key. No recovery checkpoint was created.");
            keys.insert(*keyToInclude);
        }
        CheckpointRetainedManifests retained;
        for (const auto& key : keys) {
            std::string stored = co_await env().downloadBackupObject(key, token);
            // A large tree's manifest takes a while to decode: on a worker, so that the main thread
            // goes on with what runs beside the checkpoint (the daemon's database copy among them).
            auto reading = runDetached(
                [key, stored = std::move(stored), objects = std::move(retained.objects)]() mutable {
                    // Only the entries' objects are wanted: they are read as the manifest is decoded,
                    // and its entries (a large tree's tens of MB) are held only when the manifest must
                    // be decoded whole to be judged. Entries seen before that are among the ones it
                    // gives.
                    const auto collect = [&objects](const BackupEngineSnapshotEntry& entry) {
                        if (entry.kind == BackupEngineSnapshotEntryKind::file)
                            for (const auto& part : entry.sortedPayloadParts())
                                objects.add(checkpointBucketOf(part.payloadNamespace), part.key);
                    };
                    // The hosts may still hold manifests stored before the trailer; a damaged trailer
                    // is refused all the same (its bytes do not end at the codec's end marker).
                    constexpr auto rule = ManifestIntegrityTrailer::absentIfNeverWritten;
                    if (!readManifestEntriesFromStorage(checkpointBytesOf(stored), collect, rule))
                        for (const auto& entry :
                             decodeManifestFromStorage(checkpointBytesOf(stored), rule).entries)
                            collect(entry);
                    TessellariumRecoveryManifestRecord record;
                    record.manifestKey = key;
                    record.compressedSize = static_cast<std::int64_t>(stored.size());
                    record.manifestSHA256 = crypto::sha256Hex(checkpointBytesOf(stored));
                    // The bytes as downloaded: the bundle's writer spells their Base64 as it writes.
                    record.compressedManifest =
                        TessellariumRecoveryStoredManifest::ofStoredBytes(std::move(stored));
                    return std::make_pair(std::move(objects), std::move(record));
                },
                token);
            auto read = co_await std::move(reading);
            retained.objects = std::move(read.first);
            retained.records.push_back(std::move(read.second));
            retained.keys.push_back(key);
        }
        co_return retained;
    }

    // The Zira manifests a new bundle carries (none without Zira), with the objects they use added to
    // the retained ones.
    std::vector<TessellariumRecoveryWarpManifestRecord>
    loadRetainedWarpManifests(CheckpointRetainedManifests& retained)
    {
        const auto warp = warpManifests();
        if (!warp)
            return {};
        auto records = warp->makeRecoveryWarpManifestRecords("Building seed-recovery metadata");
        for (auto& reference : warp->requiredPayloadReferences(records))
            retained.objects.add(checkpointBucketOf(reference.payloadNamespace), reference.key);
        return records;
    }

    // Object records read at once by the export (the API session's connections per host).
    static constexpr std::size_t kObjectMetadataReadsInFlight = 6;
    // Records read (under way, or decoding) ahead of the one judged: a few KiB each.
    static constexpr std::size_t kObjectMetadataRecordsAhead = 64;

    using ObjectMetadataExport = TessellariumRecoveryExportedObjectMetadata;

    // One object's record as the bundle takes it: decoded for its summary, and as canonical text.
    struct ExportedObjectRecord {
        TessellariumRecoveryObjectMetadataRecord record;
        std::vector<std::uint8_t> canonicalJSON;
        // What the import records' summary says of the canonical text, judged where it was made.
        bool importable = false;
    };
    static ExportedObjectRecord prepareExportedRecord(const std::string& json, const std::string& bucket)
    {
        // The daemon's own form gives the record and its canonical text in one pass over the text (an
        // object, so importable); any other body is parsed once into the value both are made from.
        ExportedObjectRecord plain;
        if (auto metadata = decodePlainRenterdObjectMetadataWithCanonicalText(json, plain.canonicalJSON)) {
            metadata->bucket = bucket;
            plain.record = makeRecoveryObjectMetadataRecord(*metadata);
            plain.importable = true;
            return plain;
        }
        engine::Json parsed;
        auto metadata = decodeRenterdObjectMetadataWithValue(json, parsed);
        metadata.bucket = bucket;
        ExportedObjectRecord prepared{makeRecoveryObjectMetadataRecord(metadata),
                                      engine::canonicalJSONBytes(parsed)};
        // The canonical text of a parsed value is always a JSON text, so it is importable exactly when
        // that value is an object: the text is not read a third time to say so.
        prepared.importable = parsed.is_object();
        return prepared;
    }

    // The export of objects that are exactly the standing kept records from some place on (a run's
    // first checkpoint of what its durable waits read; the records before that place are the waits'
    // others, such as a staging manifest's): the kept list's texts become the export's own as they
    // are, rather than a copy of each beside them, and its summaries the records, judged in order as
    // the export judges them. None when any object would be read.
    static std::optional<ObjectMetadataExport>
    exportOfKeptRecords(CheckpointObjects& objects, TessellariumRecoveryKeptObjectRecords& kept)
    {
        if (objects.empty())
            return std::nullopt;
        const auto& head = objects[0];
        const std::string firstKey = head.key.str();
        const std::size_t first = kept.lowerBound(head.bucket, firstKey);
        if (kept.size() - first != objects.size())
            return std::nullopt;
        for (std::size_t i = 0; i < objects.size(); ++i) {
            const auto& object = objects[i];
            const std::size_t place = first + i;
            if (!kept.stands(place) || kept.bucket(place) != object.bucket ||
                !(object.key == kept.key(place)))
                return std::nullopt;
        }
        // Every object is matched: the list goes before the records are made.
        const std::size_t count = objects.size();
        objects.clear();
        ObjectMetadataExport result;
        result.records.reserve(count);
        for (std::size_t i = 0; i < count; ++i) {
            auto record = kept.record(first + i);
            if (!record.isFullyBackedByRemoteShards)
                throw BackupEngineError::stageFailed("Recovery object metadata",
                                                     "Retained object " + record.key.str() +
                                                         " is not fully backed by remote host shards. No "
                                                         "recovery checkpoint was created.");
            result.records.push_back(std::move(record));
        }
        result.importRecords = kept.takeTexts(first);
        return result;
    }

    // Records handed to the workers at once: one full record takes a worker about as long as handing
    // it over and coming back takes this thread.
    static constexpr std::size_t kObjectMetadataRecordsPerDecodingBatch = 16;
    static constexpr std::size_t kObjectMetadataDecodingBatchesRunning = 2;

    struct ArrivedRecordText {
        std::string json;
        std::string bucket;
    };

    // Each object is let go of once its record is judged: a large tree's object list is not held
    // beside its records. The list is left empty, or partly read after a failure. A record `kept`
    // still holds for an object stands in for its read: it was read in this run, and it is judged and
    // carried exactly as the same text read now would be.
    QCoro::Task<ObjectMetadataExport>
    exportObjectMetadata(CheckpointObjects& objects, std::stop_token token,
                         TessellariumRecoveryKeptObjectRecords* kept = nullptr)
    {
        ObjectMetadataExport result;
        if (kept) {
            co_await kept->finish();
            if (kept->standing() == 0)
                kept = nullptr;
        }
        // Each bucket is made sure of once, before any of its records is read: the reads below then
        // skip the check that a read on its own makes.
        objects.settle();
        for (const auto& bucket : objects.buckets())
            co_await env().ensureObjectMetadataBucket(bucket, token);
        if (kept)
            if (auto whole = exportOfKeptRecords(objects, *kept))
                co_return std::move(*whole);
        std::shared_ptr<TessellariumRecoveryImportRecords::ForwardReader> keptTexts;
        if (kept)
            // The export is the kept texts' last reader: each block goes once its records are copied
            // into the export's own list, so the two lists are not held whole at once.
            keptTexts = std::make_shared<TessellariumRecoveryImportRecords::ForwardReader>(
                kept->texts(), TessellariumRecoveryImportRecords::ForwardReader::GivingBackReadBlocks{});
        const auto keptPlace = [&kept](const CheckpointObjectIdentity& object) -> std::optional<std::size_t> {
            return kept ? kept->placeOf(std::string(object.bucket), object.key.str()) : std::nullopt;
        };
        // The export's own texts wait on the disk beside the kept ones until the bundle is sealed: a
        // million records' texts are a quarter of a GiB, which would otherwise stay in memory through
        // the sealing.
        ImportRecordsCompression compressed(keptTexts, engine.engineDirectoryURL());
        // One record an object: the list takes its size at once instead of moving to a doubled one.
        result.records.reserve(objects.size());
        // A few records are read ahead of the one judged: a large tree retains many thousands of
        // objects, each a round trip to the daemon. A record that has come in is decoded on a worker
        // while the next reads go on, so that neither the daemon's connections nor this thread wait
        // for the decoding. Each is judged in the objects' order, and a read ahead that failed is made
        // again in its turn, so that its failure is the one an ordered read meets; no new read starts
        // while a failed one waits for that turn.
        using Text = std::optional<std::string>;
        using Read = std::optional<ExportedObjectRecord>;
        using Decodings = WorkerBatches<ArrivedRecordText, ExportedObjectRecord>;
        struct Reading {
            TaskHandle<Text> text;
            std::string bucket;
        };
        struct Arrived {
            // Empty when the read failed or the daemon has no such object.
            Decodings::Ticket preparing;
            bool readFailed = false;
        };
        // Records that came in are decoded a batch at a time, so that this thread, which sends and
        // reads every request, does not also hand each record to a worker and take it back.
        Decodings decodings(
            [](ArrivedRecordText& text) { return prepareExportedRecord(text.json, text.bucket); },
            kObjectMetadataRecordsPerDecodingBatch, kObjectMetadataDecodingBatchesRunning, token);
        std::deque<Reading> reading;
        std::deque<Arrived> arrived;
        std::size_t failedReadsAhead = 0;
        // The objects the reads ahead have passed (read, or kept and left for their turn), from the one
        // judged on.
        std::size_t ahead = 0;
        // The oldest record that came in can be judged without a wait for its worker.
        const auto oldestReady = [&] {
            if (arrived.empty())
                return false;
            const auto& oldest = arrived.front();
            return oldest.readFailed || !oldest.preparing.isValid() || decodings.isDone(oldest.preparing);
        };
        const auto startReads = [&] {
            while (failedReadsAhead == 0 && ahead < objects.size() &&
                   reading.size() < kObjectMetadataReadsInFlight &&
                   reading.size() + arrived.size() < kObjectMetadataRecordsAhead) {
                const auto& object = objects[ahead++];
                if (keptPlace(object))
                    continue;
                reading.push_back({TaskHandle<Text>::start([this, bucket = std::string(object.bucket),
                                                            key = object.key.str(), token](std::stop_token) {
                                       return env().objectMetadataJSONInEnsuredBucket(key, bucket, token);
                                   }),
                                   std::string(object.bucket)});
            }
        };
        // Each object judged leaves the list.
        for (; !objects.empty(); objects.dropFront(1), ahead = ahead > 0 ? ahead - 1 : 0) {
            const std::string bucket(objects[0].bucket);
            const std::string key = objects[0].key.str();
            if (const auto place = keptPlace(objects[0])) {
                // The reads ahead may not have passed it yet: it goes now.
                if (ahead == 0)
                    ++ahead;
                auto record = kept->record(*place);
                if (!record.isFullyBackedByRemoteShards)
                    throw BackupEngineError::stageFailed("Recovery object metadata",
                                                         "Retained object " + key +
                                                             " is not fully backed by remote host shards. No "
                                                             "recovery checkpoint was created.");
                result.records.push_back(std::move(record));
                compressed.addKept(bucket, key, kept->textIndex(*place), kept->importable(*place));
                if (compressed.idle() || compressed.full())
                    co_await compressed.startBatch();
                continue;
            }
            // Reads that come in are handed to the workers until this record is decoded (or until
            // nothing more is under way).
            for (;;) {
                startReads();
                if (reading.empty() || oldestReady())
                    break;
                Reading read = std::move(reading.front());
                reading.pop_front();
                Arrived came;
                Text json;
                try {
                    auto answer = read.text.takeResult();
                    json = co_await std::move(answer);
                } catch (...) {
                    if (token.stop_requested())
                        throw;
                    came.readFailed = true;
                    ++failedReadsAhead;
                }
                if (json)
                    came.preparing = decodings.add({std::move(*json), std::move(read.bucket)});
                arrived.push_back(std::move(came));
            }
            Arrived came = std::move(arrived.front());
            arrived.pop_front();
            Read prepared;
            bool readFailed = came.readFailed;
            if (came.readFailed) {
                --failedReadsAhead;
            } else if (came.preparing.isValid()) {
                try {
                    // A record whose batch is not full yet is wanted now: its batch starts here.
                    auto answer = decodings.take(std::move(came.preparing));
                    prepared = co_await std::move(answer);
                } catch (...) {
                    if (token.stop_requested())
                        throw;
                    readFailed = true;
                }
            }
            if (readFailed) {
                const auto json = co_await env().objectMetadataJSON(key, bucket, token);
                if (json)
                    prepared = prepareExportedRecord(*json, bucket);
            }
            if (!prepared)
                throw BackupEngineError::stageFailed("Recovery object metadata",
                                                     "Ziz3 Oreve has no metadata for retained object " + key +
                                                         ". No recovery checkpoint was created.");
            auto& record = prepared->record;
            record.key = key;
            if (!record.isFullyBackedByRemoteShards)
                throw BackupEngineError::stageFailed("Recovery object metadata",
                                                     "Retained object " + key +
                                                         " is not fully backed by remote host shards. No recovery "
                                                         "checkpoint was created.");
            result.records.push_back(std::move(record));
            compressed.add(bucket, key, std::move(prepared->canonicalJSON), prepared->importable);
            if (compressed.idle() || compressed.full())
                co_await compressed.startBatch();
        }
        result.importRecords = co_await compressed.finish();
        co_return result;
    }

    // The full records go into their compressed list on a worker, a batch at a time and in the order
    // judged, while the reads go on: the compression would otherwise take the export's thread for
    // every record. The list is held by whichever batch runs, so a failed export may leave it.
    class ImportRecordsCompression {
    public:
        using KeptTexts = std::shared_ptr<TessellariumRecoveryImportRecords::ForwardReader>;
        // `kept` gives the texts of kept records, read forward by the batches in their order; the
        // list's full blocks go to a file in `spillFolder` as they fill.
        ImportRecordsCompression(KeptTexts kept, const std::filesystem::path& spillFolder)
            : kept_(std::move(kept))
        {
            records_->spillFullBlocksTo(spillFolder);
        }

        void add(const std::string& bucket, const std::string& key, std::vector<std::uint8_t> json,
                 bool importable)
        {
            batch_.push_back({bucket, key, std::move(json), importable, std::nullopt});
        }
        // A kept record's text, taken from the kept list on the worker.
        void addKept(const std::string& bucket, const std::string& key, std::size_t textIndex,
                     bool importable)
        {
            batch_.push_back({bucket, key, {}, importable, textIndex});
        }
        bool idle() const { return !running_.isValid() || running_.isFinished(); }
        // The next batch is as large as one may grow while another runs: a record that comes faster
        // than the worker takes it (a kept one is taken without a read) waits for it instead, so
        // that a large tree's records do not pile up as one batch beside the list.
        bool full() const { return batch_.size() >= kRecordsPerBatchAtMost; }
        // Waits for the batch that ran (at once when it is idle) and starts the next.
        QCoro::Task<void> startBatch()
        {
            co_await ended();
            running_ = startAppending(records_, std::exchange(batch_, {}), kept_);
        }
        // The whole list, once every batch is in.
        QCoro::Task<TessellariumRecoveryImportRecords> finish()
        {
            co_await ended();
            auto last = appendOnWorker(records_, std::exchange(batch_, {}), kept_, true);
            co_await std::move(last);
            co_return std::move(*records_);
        }

    private:
        // A few hundred KiB of texts at most (as many as the kept records go to their list in), about a
        // millisecond of the worker's.
        static constexpr std::size_t kRecordsPerBatchAtMost = 64;
        struct Record {
            std::string bucket;
            std::string key;
            std::vector<std::uint8_t> json;
            bool importable = false;
            // The place of its text in the kept list, for a kept record.
            std::optional<std::size_t> keptText;
        };
        // Not a coroutine: the worker's function takes its values from plain parameters, never from a
        // coroutine frame's. One batch runs at a time, so the kept texts are read by one worker at a time.
        static QCoro::Task<void> appendOnWorker(std::shared_ptr<TessellariumRecoveryImportRecords> records,
                                                std::vector<Record> batch, KeptTexts kept, bool finishes)
        {
            return runDetached([records = std::move(records), batch = std::move(batch),
                                kept = std::move(kept), finishes]() mutable {
                for (auto& record : batch) {
                    if (record.keptText)
                        records->append(std::move(record.bucket), std::move(record.key),
                                        kept->metadataJSON(*record.keptText), record.importable);
                    else
                        records->append(std::move(record.bucket), std::move(record.key), record.json,
                                        record.importable);
                }
                if (finishes)
                    records->finish();
            });
        }
        static TaskHandle<void> startAppending(std::shared_ptr<TessellariumRecoveryImportRecords> records,
                                               std::vector<Record> batch, KeptTexts kept)
        {
            return TaskHandle<void>::start([records = std::move(records), batch = std::move(batch),
                                            kept = std::move(kept)](std::stop_token) mutable {
                return appendOnWorker(std::move(records), std::move(batch), std::move(kept), false);
            });
        }
        QCoro::Task<void> ended()
        {
            if (!running_.isValid())
                co_return;
            TaskHandle<void> running = std::move(running_);
            auto result = running.result();
            co_await std::move(result);
        }

        std::shared_ptr<TessellariumRecoveryImportRecords> records_ =
            std::make_shared<TessellariumRecoveryImportRecords>();
        std::vector<Record> batch_;
        TaskHandle<void> running_;
        KeptTexts kept_;
    };

    QCoro::Task<std::vector<std::string>> listBundleKeys(std::stop_token token)
    {
        auto listed = co_await env().listBackupObjectKeys(kCheckpointBundlePrefix, token);
        std::vector<std::pair<std::int64_t, std::string>> numbered;
        for (auto& key : listed) {
            const auto generation = recoveryGenerationFromBundleKey(key);
            // Only the keys this program writes name a bundle.
            if (generation && *generation >= 1 && key == recoveryBundleObjectKey(*generation))
                numbered.emplace_back(*generation, std::move(key));
        }
        std::sort(numbered.begin(), numbered.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
        std::vector<std::string> keys;
        for (auto& [generation, key] : numbered)
            keys.push_back(std::move(key));
        co_return keys;
    }

    void countRetry(const std::optional<std::string>& activity)
    {
        auto state = engine.liveState.get();
        ++state.retryCount;
        ++state.currentFlowRetryCount;
        if (activity)
            state.activityDescription = *activity;
        engine.publishLiveState(std::move(state));
    }

    void showActivity(const std::string& text)
    {
        auto state = engine.liveState.get();
        state.activityDescription = text;
        engine.publishLiveState(std::move(state));
    }

    // One timed attempt inside a durable session of its own. It holds what it uses: after a time-out the
    // attempt may still be waiting on the daemon when the loop has moved on.
    static QCoro::Task<void>
    uploadAttempt(std::shared_ptr<BackupEngineRecoveryCheckpointEnvironment> environment,
                  std::shared_ptr<const TessellariumRecoverySealedBundleFile> sealed, std::string key,
                  std::int64_t minShards, std::int64_t totalShards, std::stop_token token)
    {
        auto beginning = environment->beginDurableUploadSession(token);
        co_await std::move(beginning);
        std::exception_ptr failure;
        try {
            auto upload =
                environment->uploadRecoveryBundleFile(sealed->path(), key, minShards, totalShards, token);
            co_await std::move(upload);
        } catch (...) {
            failure = std::current_exception();
        }
        auto ending = environment->endDurableUploadSession();
        co_await std::move(ending);
        if (failure)
            std::rethrow_exception(failure);
    }

    // Up to five counted attempts of 360 s each, two seconds apart, plus one dedicated wait (with the
    // daemon's recovery) per kind of passing fault, all inside one durable upload session.
    QCoro::Task<void>
    uploadBundleWithRetries(std::shared_ptr<const TessellariumRecoverySealedBundleFile> shared,
                            std::string key, std::int64_t minShards, std::int64_t totalShards,
                            std::stop_token token)
    {
        struct Row {
            TessellariumRecoveryUploadRetryKind kind;
            int seconds;
            const char* text;
            bool (*applies)(const std::exception_ptr&);
        };
        static constexpr Row rows[] = {
            {TessellariumRecoveryUploadRetryKind::apiRecovery, 2,
             "API recovery before retrying the seed recovery bundle.", &isRetryableRenterdError},
            {TessellariumRecoveryUploadRetryKind::uploadAccounts, 5,
             "upload accounts before retrying the seed recovery bundle.", &isUploadAccountSyncError},
            {TessellariumRecoveryUploadRetryKind::hostPricing, 20,
             "host pricing before retrying the seed recovery bundle.", &isExpiredHostPriceError},
            {TessellariumRecoveryUploadRetryKind::hostHealth, 60,
             "host health before retrying the seed recovery bundle.", &isStalledHostUploadError},
            {TessellariumRecoveryUploadRetryKind::stalledUpload, 20,
             "to recover a stalled seed recovery bundle upload.", &isUploadTimeoutError},
        };
        constexpr int kAttempts = 5;
        constexpr double kAttemptSeconds = 360;
        auto beginning = env().beginDurableUploadSession(token);
        co_await std::move(beginning);
        std::exception_ptr outcome;
        try {
            std::set<TessellariumRecoveryUploadRetryKind> used;
            for (int attempt = 0;;) {
                showActivity("Uploading seed recovery bundle to Ziz3 Oreve.");
                env().log("Recovery bundle upload attempt " + std::to_string(attempt + 1) + "/" +
                              std::to_string(kAttempts) + " for " + key + ".",
                          false);
                std::exception_ptr failure;
                try {
                    std::function<QCoro::Task<void>(std::stop_token)> operation =
                        [environment = environment, shared, key, minShards, totalShards](std::stop_token stop) {
                            return uploadAttempt(environment, shared, key, minShards, totalShards, stop);
                        };
                    auto attemptTask = runUploadAttemptWithTimeout<void>(key, kAttemptSeconds, std::move(operation), token);
                    co_await std::move(attemptTask);
                    break;
                } catch (...) {
                    failure = std::current_exception();
                }
                const Row* chosen = nullptr;
                for (const auto& row : rows)
                    if (!used.contains(row.kind) && row.applies(failure)) {
                        chosen = &row;
                        break;
                    }
                if (chosen) {
                    const std::string text = "Waiting " + std::to_string(chosen->seconds) + "s for Ziz3 Oreve " + chosen->text;
                    countRetry(text);
                    env().log(text, false);
                    auto recovery = env().recoverBeforeUploadRetry(chosen->kind, token);
                    co_await std::move(recovery);
                    auto pause = sleepIgnoringCancellation(std::chrono::seconds(chosen->seconds), token);
                    co_await std::move(pause);
                    used.insert(chosen->kind);
                    continue;
                }
                if (attempt + 1 >= kAttempts)
                    std::rethrow_exception(failure);
                countRetry(std::nullopt);
                auto pause = sleepIgnoringCancellation(std::chrono::seconds(2), token);
                co_await std::move(pause);
                ++attempt;
            }
        } catch (...) {
            outcome = std::current_exception();
        }
        auto ending = env().endDurableUploadSession();
        co_await std::move(ending);
        if (outcome)
            std::rethrow_exception(outcome);
    }

    // A wait between attempts that a stop cuts short without ending the loop: the next attempt then
    // ends at once with the stop.
    static QCoro::Task<void> sleepIgnoringCancellation(std::chrono::seconds duration, std::stop_token token)
    {
        try {
            auto sleeping = sleepFor(duration, token);
            co_await std::move(sleeping);
        } catch (const CancellationError&) {
        }
    }

    // The daemon's database for the bundle, asked for while the objects' records are judged: the copy
    // reads the daemon's database, the judging reads records already read or read one by one, and
    // neither waits for the other. The copy is taken once the records have passed.
    using DatabaseCopying = TaskHandle<std::optional<TessellariumRecoveryDatabaseCopy>>;
    DatabaseCopying startDatabaseCopy(std::stop_token token)
    {
        return DatabaseCopying::startNow(
            [this, token](std::stop_token) { return env().exportRecoveryDatabaseCopy(token); });
    }

    // Records that failed end the checkpoint as before: the copy asked for beside them is let finish, so
    // that its temporary file goes with it, and is dropped unsaid.
    static QCoro::Task<void> dropDatabaseCopy(const DatabaseCopying& copying)
    {
        try {
            auto ending = copying.result();
            (void)co_await std::move(ending);
        } catch (...) {
        }
    }

    // A failed copy is no reason to give up the checkpoint (the bundle still carries every object's
    // record), but a bundle without it recovers only through the slower record import, so the failure
    // is logged.
    QCoro::Task<std::optional<TessellariumRecoveryDatabaseCopy>>
    takeDatabaseCopy(const DatabaseCopying& copying)
    {
        std::exception_ptr failure;
        try {
            auto taking = copying.takeResult();
            co_return co_await std::move(taking);
        } catch (const CancellationError&) {
            throw;
        } catch (...) {
            failure = std::current_exception();
        }
        env().log("The recovery bundle carries no copy of the storage daemon's database: " +
                      checkpointFailureText(failure),
                  false);
        co_return std::nullopt;
    }

    // The bytes of the bundle a locator names. Through the daemon's object index when asked; otherwise
    // a locator that carries the bundle's pinned description is read straight from its hosts, the one
    // path a new installation has, and nothing else is tried after that read fails. Importing recovered
    // records into the daemon is seed recovery's own road, never taken here.
    // The bytes go into `destination` as they arrive, never held whole; the answer is their SHA-256.
    QCoro::Task<std::string> readBundleIntoFile(const TessellariumRecoveryLocator& locator,
                                                bool readsThroughObjectIndex, std::filesystem::path destination,
                                                std::stop_token token)
    {
        const std::string generation = std::to_string(locator.generation);
        if (readsThroughObjectIndex) {
            env().log("Reading recovery bundle generation " + generation +
                          " through the current Ziz3 Oreve object index.",
                      false);
            auto download = env().downloadBackupObjectToFile(locator.bundleKey, destination, token);
            co_return co_await std::move(download);
        }
        const auto pinned = locator.bundlePinnedObjectJSONBase64
                                ? engine::decodeBase64(*locator.bundlePinnedObjectJSONBase64)
                                : std::nullopt;
        if (!pinned)
            throw BackupEngineError::stageFailed(
                "Seed recovery",
                "This non-mutating seed-recovery check will not import recovered renterd metadata into "
                "the active database for " +
                    locator.bundleKey +
                    ". Run the Recovery Lab restore path for a full fresh-Mac recovery test.");
        env().log("Using pinned direct-host recovery metadata for generation " + generation + ".", false);
        std::exception_ptr failure;
        try {
            auto download =
                env().downloadPinnedObjectToFile(std::string(pinned->begin(), pinned->end()), destination, token);
            co_return co_await std::move(download);
        } catch (const CancellationError&) {
            throw;
        } catch (...) {
            failure = std::current_exception();
        }
        const std::string text = checkpointFailureText(failure);
        env().log("Pinned direct-host recovery read for generation " + generation +
                      " failed. Refusing legacy metadata-import fallback for compact TSLOC7 seed recovery. " +
                      text,
                  false);
        throw BackupEngineError::stageFailed(
            "Seed recovery",
            "Pinned direct-host recovery failed for compact generation " + generation +
                ". Tessellarium will retry/fail clearly instead of falling back to metadata import or "
                "split/bootstrap recovery. " +
                text);
    }

    // The bundle bytes, proved to be the ones the locator names: its exact size and SHA-256. A failed
    // attempt is tried once more after 2 s.
    // The bundle is read into a scratch file beside the engine's state, gone with the last holder.
    QCoro::Task<std::shared_ptr<TessellariumRecoverySealedBundleFile>>
    downloadVerifiedBundle(const TessellariumRecoveryLocator& locator, const std::string& stageTitle,
                           bool readsThroughObjectIndex, std::stop_token token,
                           std::string* downloadedDigest = nullptr)
    {
        const std::string generation = std::to_string(locator.generation);
        std::vector<std::string> attempts;
        for (int attempt = 1; attempt <= 2; ++attempt) {
            std::exception_ptr failure;
            try {
                const auto folder = engine.engineDirectoryURL();
                std::filesystem::create_directories(folder);
                auto file = std::make_shared<TessellariumRecoverySealedBundleFile>(folder, kReadBackBundleFileName);
                file->close();
                auto reading = readBundleIntoFile(locator, readsThroughObjectIndex, file->path(), token);
                const std::string digest = lowercasedPOSIX(co_await std::move(reading));
                const auto size = static_cast<std::int64_t>(std::filesystem::file_size(file->path()));
                if (size != locator.bundleSize)
                    throw BackupEngineError::stageFailed(
                        stageTitle, "Recovery bundle size mismatch for generation " + generation +
                                        ": expected " + std::to_string(locator.bundleSize) +
                                        " byte(s), got " + std::to_string(size) + ".");
                // Digests are compared without regard to case, as everywhere in recovery.
                if (digest != lowercasedPOSIX(locator.bundleHashSHA256))
                    throw BackupEngineError::stageFailed(
                        stageTitle, "Recovery bundle hash mismatch for generation " + generation +
                                        ": expected " + locator.bundleHashSHA256 + ", got " + digest + ".");
                if (downloadedDigest)
                    *downloadedDigest = digest;
                co_return file;
            } catch (const CancellationError&) {
                throw;
            } catch (...) {
                failure = std::current_exception();
            }
            attempts.push_back("attempt " + std::to_string(attempt) + ": " + checkpointFailureText(failure));
            if (attempt == 1) {
                auto pause = sleepIgnoringCancellation(std::chrono::seconds(2), token);
                co_await std::move(pause);
            }
        }
        throw BackupEngineError::stageFailed(stageTitle,
                                             "Recovery bundle verification failed after 2 attempt(s). " +
                                                 attempts[0] + " | " + attempts[1]);
    }

    // Reads the bundle a locator names, proves its size and digest and opens it with the seed, keeping
    // the daemon database it carries when asked to.
    QCoro::Task<TessellariumOpenedRecoveryBundle>
    openBundle(const TessellariumRecoveryLocator& locator, const std::string& seed, bool keepsDatabase,
               std::stop_token token, std::string stageTitle = "Recovery bundle readback",
               bool readsThroughObjectIndex = false, bool keepsImportRecords = true,
               bool keepsObjectRecords = true)
    {
        auto download = downloadVerifiedBundle(locator, stageTitle, readsThroughObjectIndex, token);
        auto file = co_await std::move(download);
        // Read back from the file a sealed step at a time, in the memory the writer had: a bundle with a
        // large database export is never held whole, neither sealed nor as its plain stream.
        auto figures = std::make_shared<TessellariumSealedBundleReadFigures>();
        auto opening = runDetached(
            [file, seed, locator, keepsDatabase, keepsImportRecords, keepsObjectRecords, figures,
             services = validationServices()]() mutable {
                TessellariumSealedBundleFileReader reader(file->path());
                return openRecoveryBundleStreamed(std::ref(reader), seed, keepsDatabase, locator, services,
                                                  {}, keepsImportRecords, figures.get(), keepsObjectRecords);
            },
            token);
        auto opened = co_await std::move(opening);
        lastReadFigures = *figures;
        co_return opened;
    }

    // The read-back of a bundle just sealed: the object the locator names, proved by its size and
    // digest, opened with the seed and its stream run through the codec, must give back exactly the
    // plain stream the sealing hashed. That stream was validated before it was sealed, so nothing of it
    // is decoded or validated again here.
    QCoro::Task<void>
    verifyBundleReadback(const TessellariumRecoveryLocator& locator,
                         const TessellariumSealedRecoveryBundleSummary& sealed, const std::string& seed,
                         std::stop_token token,
                         std::optional<QCoro::Task<TessellariumMeasuredSealedBundleFile>> measuredAhead)
    {
        std::string downloadedDigest;
        auto download = downloadVerifiedBundle(locator, "Recovery bundle post-upload readback", false, token,
                                               &downloadedDigest);
        auto file = co_await std::move(download);
        const auto downloadedSize = static_cast<std::int64_t>(std::filesystem::file_size(file->path()));
        // Bytes read back with the digest of the sealed file measured ahead are those bytes: opening
        // and decoding them gives what it gave there, failure and figures alike. Others are measured.
        std::optional<TessellariumMeasuredSealedBundleFile> ahead;
        if (measuredAhead) {
            ahead = co_await std::move(*measuredAhead);
            measuredAhead.reset();
            if (ahead->sealedSHA256.empty() || ahead->sealedSHA256 != lowercasedPOSIX(downloadedDigest))
                ahead.reset();
        }
        if (!ahead) {
            auto measuring = runDetached(
                [file, seed, token] { return measureSealedRecoveryBundleFile(file->path(), seed, token); },
                token);
            ahead = co_await std::move(measuring);
        }
        if (ahead->failure)
            std::rethrow_exception(ahead->failure);
        lastReadFigures = ahead->figures;
        const auto& plain = ahead->plain;
        const bool same = sealed.size > 0 && isLowercaseSHA256Hex(sealed.sealedSHA256) &&
                          downloadedSize == sealed.size && downloadedDigest == sealed.sealedSHA256 &&
                          sealed.plainByteCount >= 1 && isLowercaseSHA256Hex(sealed.plainSHA256) &&
                          plain.byteCount == sealed.plainByteCount && plain.sha256 == sealed.plainSHA256;
        if (!same)
            throw BackupEngineError::stageFailedOfKind(
                BackupEngineError::Kind::recoveryBundleMismatch, "Recovery bundle post-upload readback",
                "The authenticated remote bundle differed from the exact locally prepared recovery state.");
    }

    // The same without the daemon database, and with the full object records checked and dropped:
    // only seed recovery imports them. The object records are checked as they are read and dropped
    // too: the reuse question reads neither, and a large tree's bundle has one for every object.
    QCoro::Task<TessellariumRecoveryBundle> readBundle(const TessellariumRecoveryLocator& locator,
                                                       const std::string& seed, std::stop_token token,
                                                       std::string stageTitle = "Recovery bundle readback",
                                                       bool readsThroughObjectIndex = false)
    {
        auto opening = openBundle(locator, seed, false, token, std::move(stageTitle), readsThroughObjectIndex,
                                  false, false);
        auto opened = co_await opening;
        co_return std::move(opened.bundle);
    }

    // The reuse decision: the newest journaled generation, when its authenticated bundle still
    // describes exactly the current state.
    QCoro::Task<std::optional<TessellariumRecoveryCheckpointResult>>
    reusableCheckpoint(const std::vector<TessellariumRecoveryAnchorJournalEntry>& entries,
                       const std::string& latestManifestKey, const std::vector<std::string>& retainedKeys,
                       const std::vector<TessellariumRecoveryManifestRecord>& storedManifests,
                       const TessellariumRecoveryAppConfiguration& configuration, const std::string& seed,
                       std::stop_token token)
    {
        if (entries.empty()) {
            env().log("No local journaled recovery checkpoint exists for " + latestManifestKey + ".", false);
            co_return std::nullopt;
        }
        std::int64_t generation = 0;
        for (const auto& entry : entries)
            generation = std::max(generation, entry.generation);
        // None of these answers whether the checkpoint still describes the current state: a later
        // attempt may reuse it, so each is indeterminate rather than a reason for a new generation.
        const auto indeterminate = [](std::string message) {
            return TessellariumJournaledRecoveryCheckpointReuseFailure(
                TessellariumJournaledRecoveryCheckpointReuseFailure::Case::indeterminate, std::move(message));
        };
        const bool hasLivePayloads = std::any_of(entries.begin(), entries.end(), [&](const auto& entry) {
            return entry.generation == generation && isLiveCheckpointEntry(entry);
        });
        if (!hasLivePayloads)
            throw indeterminate("Latest local journaled recovery checkpoint generation " +
                                std::to_string(generation) + " has no active anchor payloads.");
        TessellariumRecoveryLocator locator;
        TessellariumRecoveryBundle bundle;
        std::exception_ptr failure;
        try {
            locator = exactJournaledRecoveryLocator(generation, entries, seed);
            auto reading = readBundle(locator, seed, token);
            bundle = co_await reading;
        } catch (...) {
            failure = std::current_exception();
        }
        // A stop stays a stop: the closing program must not read as a checkpoint left to recheck.
        if (failure && isCancellationLikeError(failure))
            std::rethrow_exception(failure);
        if (failure)
            throw indeterminate(
                "Latest journaled generation " + std::to_string(generation) +
                " could not be authenticated from its existing bundle: " + checkpointFailureText(failure));
        // The journal may have changed while the bundle was read: only the exact payload set that led to
        // it may be reused.
        std::vector<std::vector<std::uint8_t>> payloads;
        for (const auto& entry : entries)
            if (entry.generation == generation && isLiveCheckpointEntry(entry))
                if (auto bytes = engine::decodeBase64(entry.payloadBase64))
                    payloads.push_back(std::move(*bytes));
        std::vector<TessellariumRecoveryAnchorJournalEntry> liveNow;
        try {
            for (const auto& entry : readRecoveryAnchorJournal(journalURL()).entries)
                if (entry.generation == generation && isLiveCheckpointEntry(entry))
                    liveNow.push_back(entry);
        } catch (const std::exception& error) {
            throw indeterminate(
                std::string("The recovery anchor journal changed or became unreadable after bundle "
                            "authentication: ") +
                error.what());
        }
        if (!anchorJournalEntriesMatchPayloads(generation, payloads, liveNow))
            throw indeterminate("The recovery anchor journal no longer contains the exact "
                                "non-empty payload set authenticated for reuse.");
        BackupEngineJournaledCheckpointCurrentState current;
        current.latestManifestKey = latestManifestKey;
        current.retainedManifestKeys = retainedKeys;
        current.ownerSettings = configuration;
        current.storedManifests = &storedManifests;
        // The bundle's Zira records must describe the manifests Zira shows now.
        if (auto warp = warpManifests())
            current.warpManifestsMatch =
                [warp](const std::vector<TessellariumRecoveryWarpManifestRecord>& recorded) {
                    return warp->recordsMatchCurrentState(recorded);
                };
        if (!journaledCheckpointMatchesCurrentState(bundle, current)) {
            env().log("Latest journaled generation " + std::to_string(generation) + " no longer matches " +
                          latestManifestKey +
                          ", current owner settings, or current Zira state; a newer checkpoint is required.",
                      false);
            co_return std::nullopt;
        }
        TessellariumRecoveryCheckpointResult result;
        result.generation = generation;
        result.bundleKey = locator.bundleKey;
        result.bundleSize = locator.bundleSize;
        result.bundleHashSHA256 = lowercasedPOSIX(locator.bundleHashSHA256);
        result.anchorStatus = checkpointAnchorStatusOfGeneration(entries, generation);
        result.createdAt = bundle.createdAt;
        result.disposition = TessellariumRecoveryCheckpointDisposition::reused;
        publishConfirmedCheckpoint(result.anchorStatus, bundle.createdAt);
        env().log("Reused journaled recovery checkpoint generation " + std::to_string(generation) + " for " +
                      latestManifestKey + " because nothing changed since it was anchored.",
                  false);
        co_return result;
    }

    // A new generation from the known ones: the bucket's bundles and every journal entry.
    QCoro::Task<std::int64_t> nextGeneration(const std::vector<TessellariumRecoveryAnchorJournalEntry>& entries,
                                             std::stop_token token)
    {
        std::set<std::int64_t> known;
        for (const auto& key : co_await listBundleKeys(token))
            if (const auto generation = recoveryGenerationFromBundleKey(key))
                known.insert(*generation);
        for (const auto& entry : entries)
            known.insert(entry.generation);
        // The wallet keeps every anchor this seed ever broadcast, when the bucket and the journal were
        // lost or replaced too: a generation it shows is never handed out again. A wallet or seed that
        // cannot be read only means fewer known generations.
        std::optional<std::string> seed;
        try {
            auto seedReading = env().walletSeedPhrase(token);
            seed = co_await std::move(seedReading);
            auto walletReading = env().walletAnchorPayloads(true, token);
            const auto payloads = co_await std::move(walletReading);
            for (const auto& assembled : reassembleAnchorPayloads(payloads)) {
                try {
                    known.insert(decodeRecoveryLocatorFromAnchor(assembled.payload, *seed).generation);
                } catch (const std::exception&) {
                    // Sealed under another seed, or no anchor of this program.
                }
            }
        } catch (const CancellationError&) {
            throw;
        } catch (...) {
        }
        // A setup of this seed archived by the Recovery Lab may come back with its own journal: its
        // generations are not handed out again either.
        const auto archived = seed ? env().highestArchivedRecoveryGeneration(*seed) : std::nullopt;
        co_return nextCompactRecoveryGeneration(known, archived);
    }

    // The daemon's metadata JSON of the bundle object once two reads in a row show it fully backed by
    // host shards: an accepted upload may still sit in the daemon's buffer. A passing daemon fault is
    // healed and the wait goes on; it ends at its deadline with the last thing still missing.
    QCoro::Task<std::string> waitUntilDurable(const std::string& key, std::stop_token token)
    {
        const auto deadline = tess::now() + kCheckpointDurabilityTimeLimit;
        std::string reason = "Recovery bundle has not reached Ziz3 Oreve yet.";
        const auto read = [this, &key](std::stop_token inner) {
            return env().objectMetadataJSON(key, std::string(kRecoveryBackupBucket), inner);
        };
        for (;;) {
            if (tess::now() >= deadline)
                throw BackupEngineError::stageFailed("Recovery bundle durability", reason);
            throwIfCancelled(token);
            std::exception_ptr failure;
            try {
                auto first = co_await read(token);
                if (!first) {
                    reason = "Recovery bundle object metadata is not visible yet.";
                } else if (!isFullyBackedBundleObject(*first)) {
                    reason = "Recovery bundle object exists but is not fully backed by host shards.";
                } else {
                    co_await sleepFor(kCheckpointDurabilityCheckInterval, token);
                    auto second = co_await read(token);
                    if (second && isFullyBackedBundleObject(*second))
                        co_return std::move(*second);
                    reason = "Recovery bundle remote shard metadata changed before confirmation.";
                }
            } catch (const CancellationError&) {
                throw;
            } catch (...) {
                failure = std::current_exception();
            }
            if (failure) {
                if (!isRetryableRenterdError(failure))
                    std::rethrow_exception(failure);
                // A recovery that fails ends the wait with its own error.
                auto recovery = env().recoverBeforeDurabilityRead(deadline, token);
                co_await std::move(recovery);
                reason = "Ziz3 Oreve API recovered from a transient recovery-bundle metadata error.";
            }
            co_await sleepFor(kCheckpointDurabilityCheckInterval, token);
        }
    }

    // The locator as the anchor will carry it: written in its compact form and read back, so that what
    // is read back after the upload is checked against exactly what a seed-only recovery will see.
    // The full locator of the bundle, and the compact form of it that is anchored: that form carries
    // only the generation, the digest and the pinned object, so a new installation reads the bundle
    // straight from its hosts; the bootstrap and the compacted object metadata stay with the full one.
    QCoro::Task<TessellariumRecoveryLocator> fitLocator(std::int64_t generation, const std::string& key,
                                                        std::int64_t bundleSize, const std::string& digest,
                                                        const CheckpointBundleBootstrap& bootstrap,
                                                        std::stop_token token)
    {
        const auto pinned = co_await env().pinnedObjectJSON(key, token);
        if (!pinned)
            throw BackupEngineError::stageFailed("Recovery bundle metadata",
                                                 "The recovery bundle object has no pinned-object metadata.");
        TessellariumRecoveryLocator locator;
        locator.version = kCompactLocatorVersion;
        locator.generation = generation;
        locator.bucketName = std::string(kRecoveryBackupBucket);
        locator.bundleKey = key;
        locator.bundleSize = bundleSize;
        locator.bundleHashSHA256 = digest;
        locator.bundlePinnedObjectJSONBase64 = engine::encodeBase64(checkpointBytesOf(*pinned));
        locator.bundleObjectMetadataJSONBase64 = bootstrap.compactObjectMetadataJSONBase64;
        locator.bundleBootstrapDatabaseState = bootstrap.state;
        locator.encryption = std::string(kRecoveryBundleEncryption);
        locator.redundancyShape = std::string(kCompactLocatorRedundancyShape);
        const auto decoded = decodeCompactLocator(encodeCompactLocator(locator));
        if (!decoded || decoded->generation != generation || decoded->bundleKey != key ||
            decoded->bundleSize != locator.bundleSize || decoded->bundleHashSHA256 != digest)
            throw BackupEngineError::stageFailed(
                "Recovery anchor", "The compact recovery locator does not match the uploaded bundle.");
        co_return *decoded;
    }

    struct Anchoring {
        std::string status;
        std::int64_t journaled = 0;
        std::int64_t broadcast = 0;
    };

    // Every payload is journaled before any is broadcast, so a crash between the two leaves work that
    // maintenance finishes; a failed broadcast leaves its entries pending a retry and says so.
    QCoro::Task<Anchoring> journalAndBroadcast(std::int64_t generation, const std::vector<CheckpointBytes>& payloads,
                                               const std::string& latestManifestKey, std::stop_token token)
    {
        const auto url = journalURL();
        Anchoring anchoring;
        if (firesTestFailure(TessellariumRecoveryCheckpointTestFailure::anchorJournalFailureOnce)) {
            const std::string message =
                "INTENTIONAL_TEST recovery anchor journaling failed after the recovery bundle became durable for " +
                latestManifestKey + ".";
            engine.changeLiveState(
                [](BackupEngineLiveState& state) { state.latestRecoveryBundleUploadStatus = "Durable"; });
            publishAnchorStatus("Failed: INTENTIONAL_TEST");
            engine.recordOperationFailure(message, true);
            throw BackupEngineError::stageFailed("Recovery anchor journal", message);
        }
        engine.advanceFinalizeProgress("Anchor journal",
                                       BackupEngineFinalizePresentationStage::recoveryAnchor, 0.90);
        publishAnchorStatus("Journaling anchor");
        std::vector<TessellariumRecoveryAnchorJournalEntry> entries;
        for (const auto& payload : payloads)
            entries.push_back(markRecoveryAnchorBroadcastPending(payload, generation, url));
        anchoring.journaled = static_cast<std::int64_t>(entries.size());
        engine.loadRecoveryAnchorJournal();

        engine.advanceFinalizeProgress("Anchor broadcast",
                                       BackupEngineFinalizePresentationStage::recoveryAnchor, 0.91);
        publishAnchorStatus("Broadcasting anchor");
        std::optional<std::string> pendingError;
        if (firesTestFailure(TessellariumRecoveryCheckpointTestFailure::anchorBroadcastFailureOnce))
            pendingError = checkpointFailureText(std::make_exception_ptr(BackupEngineError::stageFailed(
                "Recovery anchor broadcast",
                "INTENTIONAL_TEST recovery anchor broadcast request failed after durable journaling.")));
        const auto count = payloads.size();
        for (std::size_t i = 0; i < count; ++i) {
            const std::string digest = crypto::sha256Hex(payloads[i]);
            if (pendingError) {
                markRecoveryAnchorBroadcastRetry(generation, digest, *pendingError, url);
                continue;
            }
            if (!isRecoveryAnchorAwaitingBroadcast(entries[i]))
                continue;
            const std::string position = std::to_string(i + 1) + "/" + std::to_string(count);
            publishAnchorStatus("Broadcasting anchor " + position);
            engine.advanceFinalizeProgress(
                "Anchor " + position, BackupEngineFinalizePresentationStage::recoveryAnchor,
                std::min(0.91 + 0.02 * static_cast<double>(i + 1) /
                                    static_cast<double>(std::max<std::size_t>(count, 1)),
                         0.93));
            std::exception_ptr failure;
            std::string transactionID;
            try {
                transactionID = co_await env().broadcastRecoveryAnchor(payloads[i], token);
            } catch (...) {
                failure = std::current_exception();
            }
            if (failure) {
                pendingError = checkpointFailureText(failure);
                markRecoveryAnchorBroadcastRetry(generation, digest, *pendingError, url);
                continue;
            }
            markRecoveryAnchorBroadcast(generation, digest, transactionID, url);
            ++anchoring.broadcast;
        }
        engine.loadRecoveryAnchorJournal();
        const auto journal = readRecoveryAnchorJournal(url);
        anchoring.status = checkpointAnchorStatusOfGeneration(journal.entries, generation);
        if (pendingError) {
            anchoring.status = "pendingBroadcastRetry";
            env().log("Recovery anchor generation " + std::to_string(generation) +
                          " was journaled but its broadcast failed; background maintenance will broadcast it again: " +
                          *pendingError,
                      true);
        }
        publishAnchorStatus(anchoring.status);
        // Mining is observed later, never waited for here: the step says where the anchor stands.
        if (anchoring.status == "confirmed")
            engine.advanceFinalizeProgress("Anchor confirmed",
                                           BackupEngineFinalizePresentationStage::recoveryAnchor, 0.96);
        else
            engine.advanceFinalizeProgress(anchoring.status == "pendingBroadcastRetry" ? "Anchor rebroadcast"
                                                                                       : "Anchor pending",
                                           BackupEngineFinalizePresentationStage::recoveryAnchor, 0.94);
        co_return anchoring;
    }

    // The authentication of the retained bundles made this launch; see authenticateRetainedRecoveryBundles.
    std::optional<TessellariumRecoveryBundleAuthenticationCache> authenticationCacheThisLaunch;

    std::filesystem::path authenticationCacheURL() const
    {
        return engine.engineDirectoryURL() / std::string(kRecoveryBundleAuthenticationCacheFileName);
    }

    // The journal as the cache's tests read it: an absent or unreadable one holds no entries.
    std::vector<TessellariumRecoveryAnchorJournalEntry> journalEntriesForCache() const
    {
        try {
            return readRecoveryAnchorJournal(journalURL()).entries;
        } catch (const std::exception&) {
            return {};
        }
    }

    // Whether a cache still describes the retained set: the same seed, a retained set that is not empty
    // (unless nothing is listed), all of it still listed, and the one the journal expects when it
    // expects any.
    static bool cacheDescribesRetainedSet(const TessellariumRecoveryBundleAuthenticationCache& cache,
                                          const std::string& seedFingerprint,
                                          const std::vector<std::string>& availableKeys,
                                          const std::vector<TessellariumRecoveryAnchorJournalEntry>& entries)
    {
        if (cache.seedFingerprint != seedFingerprint)
            return false;
        if (cache.retainedBundleKeys.empty() && !availableKeys.empty())
            return false;
        for (const auto& key : cache.retainedBundleKeys)
            if (std::find(availableKeys.begin(), availableKeys.end(), key) == availableKeys.end())
                return false;
        const auto expected = retainedRecoveryBundleKeys(availableKeys, entries, kCheckpointKeepCount);
        return expected.empty() || expected == cache.retainedBundleKeys;
    }

    // The bundle counts and the retention status text after a pruning pass, and its log line.
    void publishPruneStatus(std::int64_t availableCount, const std::vector<std::string>& retainedKeys,
                            const std::optional<std::string>& statusText, const std::string& message)
    {
        const auto retainedCount = static_cast<std::int64_t>(retainedKeys.size());
        engine.changeLiveState([&](BackupEngineLiveState& state) {
            state.availableRecoveryBundleObjectCount = availableCount;
            state.retainedRecoveryBundleCount = retainedCount;
            state.recoveryBundlePruneStatus =
                statusText.value_or(recoveryBundleRetentionStatusText(availableCount, retainedCount));
        });
        env().log(message, false);
    }

    // A warning that an anchor had not been confirmed yet goes once that anchor, of the newest bundle,
    // has confirmed after all: the last error is worked out again from the failures still standing.
    void clearStaleWarningAfterConfirmation(std::int64_t generation)
    {
        const auto state = engine.liveState.get();
        if (!state.lastErrorDescription || !isStaleAnchorConfirmationWarning(*state.lastErrorDescription, generation) ||
            state.latestRecoveryAnchorStatus != "confirmed" || state.latestRecoveryBundleGeneration != generation)
            return;
        engine.refreshLastErrorPresentation();
        env().log("Recovery anchor generation " + std::to_string(generation) +
                      " confirmed after an earlier timeout; cleared the stale recovery warning.",
                  false);
    }

    struct DiscoverySource {
        std::string status;
        std::vector<CheckpointBytes> payloads;
    };

    // The wallet's anchors as discovery sources: the confirmed ones, then (when pending ones count)
    // those of events not confirmed yet. A wallet that cannot be read is an error of its own: it says
    // nothing about whether anchors exist.
    QCoro::Task<std::vector<DiscoverySource>> walletDiscoverySources(bool acceptsPendingAnchors,
                                                                     std::string stageTitle, std::stop_token token)
    {
        std::vector<DiscoverySource> sources;
        std::exception_ptr failure;
        try {
            auto confirmed = co_await env().walletAnchorPayloads(false, token);
            sources.push_back({"discoveredFromConfirmedWalletEvents", std::move(confirmed)});
            if (acceptsPendingAnchors) {
                auto withPending = co_await env().walletAnchorPayloads(true, token);
                sources.push_back({"discoveredFromWalletEventsIncludingUnconfirmed", std::move(withPending)});
            }
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure)
            throw BackupEngineError::stageFailed(stageTitle, "The wallet's recovery anchors could not be read: " +
                                                                 checkpointFailureText(failure));
        co_return sources;
    }

    // The newest bundle that the sources' anchors (in the given order) locate, read and opened with the
    // seed; only the given generation's when one is named. A payload another seed sealed does not open
    // and is skipped; a candidate that fails to read or open is noted and the next one tried.
    // One candidate's validation, given up after `limit`: the validation and the time-out race through
    // the one race box, the first to end resumes the caller once and the other is stopped. A time-out
    // says so.
    QCoro::Task<TessellariumOpenedRecoveryBundle> openBundleWithin(std::chrono::seconds limit,
                                                                   TessellariumRecoveryLocator locator, std::string seed,
                                                                   bool keepsDatabase, std::stop_token token,
                                                                   std::string stageTitle, bool readsThroughObjectIndex)
    {
        using Box = TessellariumFirstResultTimeoutBox<TessellariumOpenedRecoveryBundle>;
        const std::int64_t generation = locator.generation;
        auto race = Box::race(
            std::make_shared<Box>(),
            [this, locator, seed, keepsDatabase, stageTitle,
             readsThroughObjectIndex](std::stop_token inner) -> QCoro::Task<TessellariumOpenedRecoveryBundle> {
                co_return co_await openBundle(locator, seed, keepsDatabase, inner, stageTitle, readsThroughObjectIndex);
            },
            static_cast<double>(limit.count()),
            [stageTitle, generation] {
                return std::make_exception_ptr(BackupEngineError::stageFailed(
                    stageTitle, "Recovery anchor validation timed out for generation " + std::to_string(generation) +
                                    "."));
            },
            token);
        co_return co_await std::move(race);
    }

    QCoro::Task<TessellariumDecodedRecoveryBundle>
    discoverFromSources(std::vector<DiscoverySource> sources, std::string seedPhrase, std::string stageTitle,
                        std::optional<std::int64_t> generation, bool readsThroughObjectIndex,
                        std::stop_token token, bool keepsDaemonDatabase = false)
    {
        TessellariumAnchorFailureList failures;
        // The first failure of each generation that did not open, newest first.
        std::map<std::int64_t, std::string, std::greater<>> failedGenerations;
        // A payload is a candidate once, from the first source that holds it: the pending pool lists the
        // confirmed anchors again, and a bundle that did not open there would only be read (and waited
        // for) a second time.
        std::set<std::string> candidatePayloadDigests;
        for (const auto& source : sources) {
            struct Candidate {
                TessellariumRecoveryLocator locator;
                CheckpointBytes payload;
                TessellariumAnchorCandidateRank rank;
            };
            std::vector<Candidate> candidates;
            std::int64_t position = 0;
            for (auto& assembled : reassembleAnchorPayloads(source.payloads)) {
                // A payload that came whole names no generation: its place in the list stands in.
                const std::int64_t hint = assembled.generation.value_or(-position);
                ++position;
                if (!candidatePayloadDigests.insert(crypto::sha256Hex(assembled.payload)).second)
                    continue;
                try {
                    auto locator = decodeRecoveryLocatorFromAnchor(assembled.payload, seedPhrase);
                    if (!generation || locator.generation == *generation) {
                        const TessellariumAnchorCandidateRank rank{locator.generation,
                                                                   locator.bundlePinnedObjectJSONBase64.has_value(),
                                                                   assembled.payload.size(), hint};
                        candidates.push_back({std::move(locator), std::move(assembled.payload), rank});
                    }
                } catch (const std::exception&) {
                }
            }
            std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
                return isPreferredAnchorCandidate(a.rank, b.rank);
            });
            for (const auto& [locator, payload, rank] : candidates) {
                try {
                    auto reading = openBundleWithin(kCandidateValidationLimit, locator, seedPhrase,
                                                    keepsDaemonDatabase, token, stageTitle, readsThroughObjectIndex);
                    auto opened = co_await std::move(reading);
                    TessellariumDecodedRecoveryBundle decoded;
                    decoded.bundle = std::move(opened.bundle);
                    decoded.renterdSQLiteBackupData = std::move(opened.sqliteBackupData);
                    decoded.bundleHadRenterdSQLiteBackup = opened.hadSQLiteBackup;
                    decoded.locator = locator;
                    decoded.anchorStatus = source.status;
                    decoded.anchorPayloads = anchorPayloadsOfLocator(source.payloads, payload, locator.generation);
                    for (const auto& [failedGeneration, text] : failedGenerations)
                        if (failedGeneration > locator.generation)
                            decoded.newerGenerationFailures.emplace_back(failedGeneration, text);
                    co_return decoded;
                } catch (const CancellationError&) {
                    throw;
                } catch (const std::exception& error) {
                    failures.append("generation " + std::to_string(locator.generation) + ": " + error.what());
                    failedGenerations.emplace(locator.generation, error.what());
                }
            }
        }
        if (failures.empty())
            throw BackupEngineError::stageFailed(stageTitle,
                                                 "No confirmed recovery anchors were found for this seed.");
        throw BackupEngineError::stageFailed(stageTitle,
                                             "No valid recovery anchor could be validated. " + failures.summary());
    }
};

BackupEngineRecoveryCheckpoints::BackupEngineRecoveryCheckpoints(
    Needs needs, std::shared_ptr<BackupEngineRecoveryCheckpointEnvironment> environment)
    : impl_(std::make_unique<Impl>(
          Impl{std::move(needs), std::move(environment), std::nullopt, std::nullopt, nullptr, std::nullopt}))
{
}

BackupEngineRecoveryCheckpoints::~BackupEngineRecoveryCheckpoints() = default;

void BackupEngineRecoveryCheckpoints::setWarpManifests(
    std::shared_ptr<BackupEngineRecoveryWarpManifests> warpManifests)
{
    impl_->installedWarpManifests = std::move(warpManifests);
}

std::shared_ptr<BackupEngineRecoveryWarpManifests> BackupEngineRecoveryCheckpoints::warpManifests() const
{
    return impl_->warpManifests();
}

std::filesystem::path BackupEngineRecoveryCheckpoints::anchorJournalURL() const
{
    return impl_->journalURL();
}

std::optional<TessellariumSealedBundleReadFigures> BackupEngineRecoveryCheckpoints::lastBundleReadFigures() const
{
    return impl_->lastReadFigures;
}

#ifdef TESS_ENGINE_TEST_HOOKS
void BackupEngineRecoveryCheckpoints::setRecoveryCheckpointTestFailureMode(
    std::optional<TessellariumRecoveryCheckpointTestFailure> mode)
{
    impl_->testFailureMode = mode;
}

std::optional<TessellariumRecoveryCheckpointTestFailure>
BackupEngineRecoveryCheckpoints::recoveryCheckpointTestFailureMode() const
{
    return impl_->testFailureMode;
}
#endif

std::string_view rawValue(TessellariumRecoveryCheckpointTestFailure failure)
{
    switch (failure) {
    case TessellariumRecoveryCheckpointTestFailure::bundleUploadFailureOnce:
        return "bundleUploadFailureOnce";
    case TessellariumRecoveryCheckpointTestFailure::anchorJournalFailureOnce:
        return "anchorJournalFailureOnce";
    case TessellariumRecoveryCheckpointTestFailure::anchorBroadcastFailureOnce:
        return "anchorBroadcastFailureOnce";
    }
    return {};
}

std::optional<TessellariumRecoveryCheckpointTestFailure> recoveryCheckpointTestFailureFromRawValue(std::string_view raw)
{
    for (const auto failure : {TessellariumRecoveryCheckpointTestFailure::bundleUploadFailureOnce,
                               TessellariumRecoveryCheckpointTestFailure::anchorJournalFailureOnce,
                               TessellariumRecoveryCheckpointTestFailure::anchorBroadcastFailureOnce})
        if (rawValue(failure) == raw)
            return failure;
    return std::nullopt;
}

void BackupEngineRecoveryCheckpoints::log(const std::string& message, bool isError)
{
    impl_->env().log(message, isError);
}

void BackupEngineRecoveryCheckpoints::requireRecoveryStateOpen(const std::string& title, bool andSavedState) const
{
    impl_->requireOwnerMutationOpen(title);
    if (andSavedState)
        impl_->engine.requirePersistedStateSafe(title);
}

QCoro::Task<std::vector<std::string>> BackupEngineRecoveryCheckpoints::listRecoveryBundleKeys(std::stop_token token)
{
    co_return co_await impl_->listBundleKeys(token);
}

QCoro::Task<void> BackupEngineRecoveryCheckpoints::exportRecoveryObjectMetadata(std::string manifestKeyToLeaveOut,
                                                                                std::stop_token token)
{
    (void)co_await exportedRecoveryObjectMetadata(std::move(manifestKeyToLeaveOut), std::nullopt, nullptr,
                                                  token);
}

QCoro::Task<TessellariumRecoveryExportedObjectMetadata>
BackupEngineRecoveryCheckpoints::exportedRecoveryObjectMetadata(
    std::optional<std::string> manifestKeyToLeaveOut, std::optional<std::string> manifestKeyToInclude,
    TessellariumRecoveryKeptObjectRecords* kept, std::stop_token token)
{
    auto retained = co_await impl_->loadRetainedManifests(std::move(manifestKeyToLeaveOut),
                                                          std::move(manifestKeyToInclude), token);
    co_return co_await impl_->exportObjectMetadata(retained.objects, token, kept);
}

namespace {

// The daemon's database copy, handed from the checkpoint to its sealing worker, which asks for it once
// the bundle's text reaches the database's field: the worker waits there until the copy (or its
// absence) is given, or until the checkpoint ends without giving it, which ends the sealing as a stop.
class CheckpointDatabaseHandOver {
public:
    // Gives the copy up for good if the frame that holds this goes before it gave one.
    struct EndsUngiven {
        std::shared_ptr<CheckpointDatabaseHandOver> handOver;
        ~EndsUngiven()
        {
            if (handOver)
                handOver->endUngiven();
        }
    };

    void give(std::shared_ptr<const TessellariumRecoveryDatabaseCopy> copy)
    {
        {
            const std::lock_guard lock(mutex_);
            if (given_ || ended_)
                return;
            copy_ = std::move(copy);
            if (copy_)
                reader_ = copy_->reader();
            given_ = true;
        }
        settled_.notify_all();
    }

    // The sealing worker's: the copy's reader, none without a copy.
    const TessellariumRecoveryBundleEncoding::DatabaseReader* databaseAtItsField()
    {
        std::unique_lock lock(mutex_);
        if (!given_ && !ended_) {
            // A wait on the copy, not on the processor: the pool's other work (the copy's own reads
            // among what may come) is not held up behind it on a machine of few cores.
            const eventloop::WorkerThreadWait waiting(2);
            settled_.wait(lock, [this] { return given_ || ended_; });
        }
        if (!given_)
            throw CancellationError();
        return copy_ ? &reader_ : nullptr;
    }

private:
    void endUngiven()
    {
        {
            const std::lock_guard lock(mutex_);
            ended_ = true;
        }
        settled_.notify_all();
    }

    std::mutex mutex_;
    std::condition_variable settled_;
    bool given_ = false;
    bool ended_ = false;
    std::shared_ptr<const TessellariumRecoveryDatabaseCopy> copy_;
    TessellariumRecoveryBundleEncoding::DatabaseReader reader_;
};

} // namespace

QCoro::Task<TessellariumRecoveryCheckpointResult> BackupEngineRecoveryCheckpoints::createRecoveryCheckpoint(
    BackupEngineSnapshotManifest latestManifest, std::string latestManifestKey, std::int64_t minShards,
    std::int64_t totalShards, bool forcesNewGeneration, std::stop_token token,
    std::shared_ptr<TessellariumRecoveryKeptObjectRecords> kept, bool acceptsEmptyWarpOnlyState,
    std::function<void()> afterBundleUpload)
{
    auto& d = *impl_;
    d.requireOwnerMutationOpen(kCheckpointCreationTitle);
    d.engine.requirePersistedStateSafe(kCheckpointCreationTitle);
    if (const auto warp = d.warpManifests())
        warp->requireSavedStateReadable(kCheckpointCreationTitle);
    const std::string seed = co_await d.env().walletSeedPhrase(token);
    const auto url = d.journalURL();
    // An unreadable journal is a fault of its own: it may hide an unconfirmed rotation or an anchor
    // already paid for, so nothing proceeds on it as if it were empty.
    std::vector<TessellariumRecoveryAnchorJournalEntry> entries;
    try {
        entries = readRecoveryAnchorJournal(url).entries;
    } catch (const std::exception& error) {
        throw BackupEngineError::stageFailed("Recovery anchor journal",
                                             std::string("The local recovery anchor journal could not be authenticated: ") +
                                                 error.what());
    }
    if (forcesNewGeneration) {
        // A new generation may not start while an earlier rotation may still be unconfirmed.
        std::vector<TessellariumRecoveryAnchorJournalEntry> live;
        std::optional<std::int64_t> confirmed;
        for (const auto& entry : entries)
            if (isLiveCheckpointEntry(entry)) {
                live.push_back(entry);
                if (entry.status == "confirmed")
                    confirmed = std::max(confirmed.value_or(0), entry.generation);
            }
        // With nothing confirmed yet, every unconfirmed live entry counts.
        if (const auto pending = firstUnconfirmedRecoveryAnchorEntry(
                live, confirmed.value_or(std::numeric_limits<std::int64_t>::min())))
            throw BackupEngineError::recoveryCheckpointRotationPending(pending->generation);
    }
    d.engine.refreshLastErrorPresentation();
    d.engine.advanceFinalizeProgress("Recovery", BackupEngineFinalizePresentationStage::recoveryBundle, 0.86);
    // The bundle under way is not the one last stored: its upload and its database copy are still to come.
    d.engine.changeLiveState([](BackupEngineLiveState& state) {
        state.latestRecoveryBundleUploadStatus = "Preparing";
        state.latestRecoveryBundleSQLiteBackupSize = std::nullopt;
        state.latestRecoveryAnchorStatus = "Preparing";
    });

    const auto configuration = d.env().ownerRecoverySettings();
    // A checkpoint of Zira alone retains no Backup manifest.
    const bool warpOnly = latestManifestKey == kWarpOnlyRecoveryStateKey;
    // With no journaled checkpoint to reuse (or none wanted) this call makes a new generation for
    // certain, so the daemon's database copy it will carry is asked for now: the copy reads the
    // daemon's database while the retained manifests are read and decoded and the generation is
    // numbered, none of which writes to it. Otherwise it is asked for once reuse was ruled out.
    Impl::DatabaseCopying databaseCopying;
    if (forcesNewGeneration || entries.empty())
        databaseCopying = d.startDatabaseCopy(token);
    CheckpointRetainedManifests retained;
    std::vector<TessellariumRecoveryWarpManifestRecord> warpRecords;
    std::int64_t generation = 0;
    std::exception_ptr gatheringFailure;
    try {
        if (!warpOnly)
            retained = co_await d.loadRetainedManifests(std::nullopt, latestManifestKey, token);
        warpRecords = d.loadRetainedWarpManifests(retained);
        if (warpOnly && warpRecords.empty() && !acceptsEmptyWarpOnlyState)
            throw BackupEngineError::stageFailed(
                kCheckpointCreationTitle,
                "No Zira manifest remains for a recovery checkpoint of Zira alone.");
        if (!forcesNewGeneration) {
            auto reuse = co_await d.reusableCheckpoint(entries, latestManifestKey, retained.keys,
                                                       retained.records, configuration, seed, token);
            if (reuse) {
                if (databaseCopying.isValid())
                    co_await Impl::dropDatabaseCopy(databaseCopying);
                d.publishBundle(reuse->generation, reuse->bundleKey, "Durable");
                d.publishAnchorStatus(reuse->anchorStatus);
                co_return *reuse;
            }
        } else {
            d.env().log("Creating a new independent recovery generation for " + latestManifestKey +
                            " instead of reusing a matching checkpoint.",
                        false);
        }
        relieveMemoryPressure();

        generation = co_await d.nextGeneration(entries, token);
    } catch (...) {
        gatheringFailure = std::current_exception();
    }
    if (gatheringFailure) {
        // A copy asked for early is let finish, so that its temporary file goes with it, and dropped.
        if (databaseCopying.isValid())
            co_await Impl::dropDatabaseCopy(databaseCopying);
        std::rethrow_exception(gatheringFailure);
    }
    const std::string key = recoveryBundleObjectKey(generation);
    // An inventory or status refresh begun before this generation existed would publish over it.
    d.engine.advanceRecoveryLiveStateRefreshGeneration();

    // Preparation.
    d.engine.advanceFinalizeProgress("Validating recovery metadata",
                                     BackupEngineFinalizePresentationStage::recoveryBundle, 0.85);
    d.engine.changeLiveState(
        [](BackupEngineLiveState& state) { state.latestRecoveryBundleSQLiteBackupSize.reset(); });
    if (!databaseCopying.isValid())
        databaseCopying = d.startDatabaseCopy(token);
    Impl::ObjectMetadataExport objects;
    std::exception_ptr exportFailure;
    try {
        objects = co_await d.exportObjectMetadata(retained.objects, token, kept.get());
    } catch (...) {
        exportFailure = std::current_exception();
    }
    if (exportFailure) {
        co_await Impl::dropDatabaseCopy(databaseCopying);
        // The bundle under way goes no further: shown so, not as still being prepared.
        d.publishBundle(generation, key, "Not uploaded: validation failed");
        d.publishAnchorStatus("Not created");
        std::rethrow_exception(exportFailure);
    }
    kept.reset();
    // From here on the bundle's records stand for the objects and the manifest: a large tree's entries
    // are not held beside them.
    retained.objects.clear();
    // What the export let go of (the kept summaries, the object list) goes back before the sealing's
    // buffers are made, rather than staying with the process beneath them.
    relieveMemoryPressure();
    TessellariumRecoveryBundle bundle;
    bundle.generation = generation;
    bundle.createdAt = checkpointWholeSecond(tess::now());
    bundle.latestManifestKey = latestManifestKey;
    bundle.retainedManifestIndex = retained.keys;
    bundle.retainedSnapshotManifests = std::move(retained.records);
    bundle.retainedWarpManifests = std::move(warpRecords);
    bundle.backupObjectMetadata = std::move(objects.records);
    auto importRecords =
        std::make_shared<const TessellariumRecoveryImportRecords>(std::move(objects.importRecords));
    bundle.sourceRoots = latestManifest.sourceRoots;
    if (const auto buffered = d.env().bufferedBackupBytes())
        bundle.partialSlabSummary = recoveryPartialSlabSummary(buffered->first, buffered->second);
    std::vector<BackupEngineSnapshotEntry>().swap(latestManifest.entries);
    bundle.appConfiguration = configuration;
    bundle.checksumSHA256 = recoveryBundleChecksumSHA256(bundle);
    // Shared with the sealing worker rather than copied into it.
    auto sealedBundle = std::make_shared<const TessellariumRecoveryBundle>(std::move(bundle));
    const auto bundleCreatedAt = sealedBundle->createdAt;
    // The sealed bundle goes into a file of its own as it is compressed and sealed, and is sent from
    // there: a large tree's bundle is never held in memory, neither whole nor as the request's body.
    std::shared_ptr<TessellariumRecoverySealedBundleFile> sealedFile;
    TessellariumSealedRecoveryBundleSummary sealed;
    std::exception_ptr failure;
    std::exception_ptr validationFailure;
    // The sealing begins before the daemon's database copy is over (its integrity check takes a
    // while): the text before the database's field, the object records that are most of a large
    // tree's bundle, is written and compressed meanwhile, and the sealing waits for the copy only at
    // that field. The copy is handed over, or its absence, once taken; a checkpoint that ends before
    // that (a stop) ends the waiting sealing with it.
    auto databaseHandOver = std::make_shared<CheckpointDatabaseHandOver>();
    CheckpointDatabaseHandOver::EndsUngiven handOverEnds{databaseHandOver};
    std::optional<QCoro::Task<TessellariumSealedRecoveryBundleSummary>> sealing;
    std::optional<QCoro::Task<void>> validating;
    try {
        sealedFile = std::make_shared<TessellariumRecoverySealedBundleFile>(d.engine.engineDirectoryURL());
        sealing.emplace(runDetached(
            [bundle = sealedBundle, importRecords, seed, handOver = databaseHandOver, file = sealedFile] {
                auto summary = sealRecoveryBundleInPiecesWithoutValidation(
                    *bundle, *importRecords, [&handOver] { return handOver->databaseAtItsField(); }, seed,
                    [&file](std::span<const std::uint8_t> piece) { file->write(piece); });
                file->close();
                return summary;
            },
            token));
        // The checks run on a worker of their own beside the compression, from its start: they read
        // what the compression reads and write nothing. The database goes into the stream at its field
        // and the bundle holds no text of its own for it, so nothing they check waits for the copy
        // (whether it comes or not only tells what that field will carry). A bundle that fails them
        // leaves only its sealed file, which goes unsent, and their failure is the one reported, as
        // when they ran first.
        validating.emplace(runDetached(
            [bundle = sealedBundle, importRecords, services = d.validationServices()] {
                validateRecoveryBundleForSealing(*bundle, *importRecords, false, services);
            },
            token));
    } catch (...) {
        failure = std::current_exception();
    }
    auto exported = co_await d.takeDatabaseCopy(databaseCopying);
    // Held by the sealing worker, which may outlive this frame after a stop.
    std::shared_ptr<const TessellariumRecoveryDatabaseCopy> database;
    if (exported)
        database = std::make_shared<const TessellariumRecoveryDatabaseCopy>(std::move(*exported));
    exported.reset();
    d.engine.changeLiveState(
        [size = database ? database->size() : std::nullopt](BackupEngineLiveState& state) {
            state.latestRecoveryBundleSQLiteBackupSize = size;
        });
    databaseHandOver->give(std::move(database));
    // From here only the sealing worker holds the copy, which goes when the sealing ends.
    handOverEnds.handOver.reset();
    databaseHandOver.reset();
    if (!failure) {
        try {
            sealed = co_await std::move(*sealing);
        } catch (...) {
            failure = std::current_exception();
        }
        try {
            co_await *validating;
        } catch (...) {
            validationFailure = std::current_exception();
        }
    }
    sealing.reset();
    validating.reset();
    if (validationFailure)
        failure = validationFailure;
    // Only the sealed file is needed from here on.
    importRecords.reset();
    sealedBundle.reset();
    d.publishBundle(generation, key, std::nullopt);
    if (failure) {
        const std::string message =
            "Encoded recovery metadata failed safety validation before upload: " + checkpointFailureText(failure);
        d.publishBundle(generation, key, "Not uploaded: validation failed");
        d.publishAnchorStatus("Not created");
        d.engine.recordOperationFailure(message, true);
        throw BackupEngineError::stageFailed("Recovery bundle validation", message);
    }
    const std::string digest = sealed.sealedSHA256;
    const auto bundleSize = sealed.size;
    // The read-back's opening and decoding of the bundle is a function of its bytes: it is run on the
    // sealed file beside the upload and the waits for the daemon, and serves the read-back when the
    // bytes read back are these (same digest), instead of after the download.
    std::optional<QCoro::Task<TessellariumMeasuredSealedBundleFile>> measuredAhead;
    if (sealedFile)
        measuredAhead.emplace(
            runDetached([file = sealedFile, seed,
                         token] { return measureSealedRecoveryBundleFile(file->path(), seed, token); },
                        token));

    // Upload and durability.
    if (d.firesTestFailure(TessellariumRecoveryCheckpointTestFailure::bundleUploadFailureOnce)) {
        sealedFile.reset();
        const std::string message =
            "INTENTIONAL_TEST recovery bundle upload failed before Tessellarium could claim seed recovery for " +
            latestManifestKey + ".";
        d.publishBundle(generation, key, "Failed: INTENTIONAL_TEST");
        d.publishAnchorStatus("Not created");
        d.engine.recordOperationFailure(message, true);
        throw BackupEngineError::stageFailed("Recovery bundle upload", message);
    }
    d.engine.advanceFinalizeProgress("Bundle upload", BackupEngineFinalizePresentationStage::recoveryBundle,
                                     0.87);
    d.publishBundle(generation, key, "Uploading");
    try {
        auto uploading = d.uploadBundleWithRetries(sealedFile, key, minShards, totalShards, token);
        co_await std::move(uploading);
    } catch (...) {
        failure = std::current_exception();
    }
    // An attempt cut off by its time-out may still hold the file; it goes with the last holder.
    sealedFile.reset();
    if (failure)
        d.failBundleStep("upload", "Recovery bundle upload", failure, generation, key);
    relieveMemoryPressure();
    if (afterBundleUpload)
        afterBundleUpload();
    d.engine.advanceFinalizeProgress("Bundle hosts", BackupEngineFinalizePresentationStage::recoveryBundle,
                                     0.88);
    d.publishBundle(generation, key, "Waiting for hosts");
    std::string objectMetadataJSON;
    try {
        auto durable = d.waitUntilDurable(key, token);
        objectMetadataJSON = co_await std::move(durable);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure)
        d.failBundleStep("durability check", "Recovery bundle durability", failure, generation, key);
    d.publishBundle(generation, key, "Durable");
    d.engine.advanceFinalizeProgress("Bundle durable", BackupEngineFinalizePresentationStage::recoveryBundle,
                                     0.89);

    // The bootstrap a fresh daemon would import to reach the bundle's shards, and the bundle object's
    // metadata cut down to it: a bundle whose slabs cannot keep their whole shape on distinct hosts
    // that this daemon's database knows is not anchored.
    CheckpointBundleBootstrap bootstrap;
    try {
        auto making = d.env().makeRecoveryBootstrapDatabaseState(key, objectMetadataJSON, totalShards, token);
        bootstrap.state = co_await std::move(making);
        bootstrap.compactObjectMetadataJSONBase64 = engine::encodeBase64(
            checkpointBytesOf(compactRecoveryObjectMetadataJSON(objectMetadataJSON, bootstrap.state)));
    } catch (const CancellationError&) {
        throw;
    } catch (...) {
        failure = std::current_exception();
    }
    std::string().swap(objectMetadataJSON);
    if (failure) {
        const std::string message = "The recovery bundle upload was retained without an anchor because its "
                                    "recovery bootstrap could not "
                                    "be made: " +
                                    checkpointFailureText(failure);
        d.publishBundle(generation, key, "Durable object retained; bootstrap failed");
        d.publishAnchorStatus("Not created");
        d.engine.recordOperationFailure(message, true);
        throw BackupEngineError::stageFailed("Recovery bootstrap", message);
    }

    // Locator, then the read-back that must succeed before anything is anchored.
    const auto locator = co_await d.fitLocator(generation, key, bundleSize, digest, bootstrap, token);
    const auto payloadSets = makeAnchorPayloadSets(locator, seed);
    d.engine.advanceFinalizeProgress("Bundle readback", BackupEngineFinalizePresentationStage::recoveryBundle,
                                     0.895);
    d.publishBundle(generation, key, "Authenticating remote readback");
    try {
        auto verifying = d.verifyBundleReadback(locator, sealed, seed, token, std::move(measuredAhead));
        co_await std::move(verifying);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        const std::string message =
            "The recovery bundle upload was retained without an anchor because exact seed-locator readback failed: " +
            checkpointFailureText(failure);
        d.publishBundle(generation, key, "Durable object retained; readback failed");
        d.publishAnchorStatus("Not created");
        d.engine.recordOperationFailure(message, true);
        // A bundle that read back as another one is a kind the engine acts on later: once a newer
        // generation is durable and anchored, the failed run it leaves is cleared.
        bool mismatch = false;
        try {
            std::rethrow_exception(failure);
        } catch (const BackupEngineError& error) {
            mismatch = error.kind() == BackupEngineError::Kind::recoveryBundleMismatch;
        } catch (...) {
        }
        throw BackupEngineError::stageFailedOfKind(mismatch ? BackupEngineError::Kind::recoveryBundleReadbackMismatch
                                                            : BackupEngineError::Kind::stageFailed,
                                                   "Recovery bundle post-upload readback", message);
    }
    d.publishBundle(generation, key, "Durable and authenticated");
    d.env().log("Authenticated exact remote readback for recovery checkpoint generation " + std::to_string(generation) +
                    " before anchor journaling.",
                false);

    std::vector<CheckpointBytes> payloads;
    for (const auto& set : payloadSets)
        payloads.insert(payloads.end(), set.anchorPayloads.begin(), set.anchorPayloads.end());
    const auto anchoring = co_await d.journalAndBroadcast(generation, payloads, latestManifestKey, token);
    d.publishBundle(generation, key, "Durable");
    d.publishConfirmedCheckpoint(anchoring.status, bundleCreatedAt);
    // A new bundle changes what protects the owner's data: the retained bundles are authenticated again
    // and the protection published at once, whatever status refresh runs meanwhile. The checkpoint is
    // anchored by now, so a refresh that fails is said and left to the next one, never the checkpoint's
    // failure. A refresh that a stop or the program's end cut off failed at nothing: the stop goes on to
    // the run, which says it stopped, instead of an error line here.
    std::exception_ptr protectionFailure;
    try {
        auto refreshing = refreshRecoveryProtection(std::nullopt, std::nullopt, 0, true, token);
        (void)co_await std::move(refreshing);
    } catch (const CancellationError&) {
        throw;
    } catch (...) {
        protectionFailure = std::current_exception();
    }
    if (protectionFailure && isCancellationLikeError(protectionFailure))
        std::rethrow_exception(protectionFailure);
    if (protectionFailure)
        d.env().log("The recovery protection was not refreshed after generation " + std::to_string(generation) +
                        " was anchored: " + checkpointFailureText(protectionFailure),
                    true);

    TessellariumRecoveryCheckpointResult result;
    result.generation = generation;
    result.bundleKey = key;
    result.bundleSize = bundleSize;
    result.bundleHashSHA256 = digest;
    result.anchorStatus = anchoring.status;
    result.createdAt = bundleCreatedAt;
    result.disposition = TessellariumRecoveryCheckpointDisposition::created;
    result.createdBundleCount = 1;
    result.createdAnchorJournalEntryCount = anchoring.journaled;
    result.broadcastAnchorCount = anchoring.broadcast;
    const auto keys = co_await d.listBundleKeys(token);
    result.retainedBundleCount = static_cast<std::int64_t>(
        retainedRecoveryBundleKeys(keys, readRecoveryAnchorJournal(url).entries, kCheckpointKeepCount).size());
    // A run that failed on an earlier checkpoint's readback is over once this one is durable and anchored.
    d.engine.clearSupersededRecoveryReadbackFailure();
    co_return result;
}

QCoro::Task<TessellariumDecodedRecoveryBundle>
BackupEngineRecoveryCheckpoints::discoverRecoveryAnchor(std::string seedPhrase, std::string stageTitle,
                                                        std::stop_token token, bool keepsDaemonDatabase)
{
    auto& d = *impl_;
    auto reading = d.walletDiscoverySources(true, stageTitle, token);
    auto sources = co_await std::move(reading);
    try {
        Impl::DiscoverySource journal{"discoveredFromLocalRecoveryAnchorJournal", {}};
        for (const auto& entry : readRecoveryAnchorJournal(d.journalURL()).entries)
            if (isLiveCheckpointEntry(entry))
                if (auto payload = engine::decodeBase64(entry.payloadBase64))
                    journal.payloads.push_back(std::move(*payload));
        sources.push_back(std::move(journal));
    } catch (const std::exception&) {
        // A fresh installation has no journal, and an unreadable one adds nothing the wallet lacks.
    }
    auto discovery = d.discoverFromSources(std::move(sources), std::move(seedPhrase), std::move(stageTitle),
                                           std::nullopt, false, token, keepsDaemonDatabase);
    co_return co_await std::move(discovery);
}

QCoro::Task<TessellariumDecodedRecoveryBundle> BackupEngineRecoveryCheckpoints::discoverRecoveryAnchor(
    std::string seedPhrase, std::string stageTitle, std::optional<std::int64_t> exactGeneration,
    bool acceptsPendingAnchors, std::vector<std::vector<std::uint8_t>> localAnchorPayloads, std::stop_token token,
    bool keepsDaemonDatabase)
{
    auto& d = *impl_;
    auto reading = d.walletDiscoverySources(acceptsPendingAnchors, stageTitle, token);
    auto sources = co_await std::move(reading);
    if (acceptsPendingAnchors && !localAnchorPayloads.empty())
        sources.push_back({"discoveredFromLocalRecoveryAnchorJournal", std::move(localAnchorPayloads)});
    auto discovery = d.discoverFromSources(std::move(sources), std::move(seedPhrase), std::move(stageTitle),
                                           exactGeneration, false, token, keepsDaemonDatabase);
    co_return co_await std::move(discovery);
}

QCoro::Task<std::string> BackupEngineRecoveryCheckpoints::refreshRecoveryAnchorStatus(std::stop_token token)
{
    auto& d = *impl_;
    const auto url = d.journalURL();
    auto journal = readRecoveryAnchorJournal(url);
    if (journal.entries.empty()) {
        d.publishAnchorStatus("Not created");
        co_return "Not created";
    }
    // Both lists must be the daemon's real answers: a payload that only looks absent would be paid for twice.
    const auto confirmed = co_await d.env().walletAnchorPayloads(false, token);
    const auto everything = co_await d.env().walletAnchorPayloads(true, token);
    std::set<std::string> confirmedDigests;
    for (const auto& payload : confirmed)
        confirmedDigests.insert(crypto::sha256Hex(payload));
    std::set<std::string> seenDigests;
    for (const auto& payload : everything)
        seenDigests.insert(crypto::sha256Hex(payload));

    std::map<std::int64_t, std::set<std::string>> required;
    for (const auto& entry : journal.entries)
        if (isLiveCheckpointEntry(entry) && entry.status != "confirmed")
            required[entry.generation].insert(lowercasedPOSIX(entry.payloadSHA256));
    const auto log = [&d](const std::string& line) { d.env().log(line, false); };
    for (const auto& [generation, digests] : required)
        (void)confirmRecoveryAnchorGeneration(confirmedDigests, digests, generation, url,
                                              journaledAnchorTransactionIDs(journal.entries), log);

    journal = readRecoveryAnchorJournal(url);
    const auto now = tess::now();
    std::optional<std::string> seed;
    for (const auto& entry : journal.entries) {
        if (!isLiveCheckpointEntry(entry))
            continue;
        const std::string digest = lowercasedPOSIX(entry.payloadSHA256);
        // A broadcast anchor that the wallet shows neither mined nor pending left the pool: it goes out
        // again once its retry interval has passed, or its checkpoint would never be confirmed.
        if (entry.status == "broadcasted" && !seenDigests.contains(digest)) {
            try {
                markRecoveryAnchorMissingFromWallet(entry.generation, digest, url);
            } catch (const std::exception&) {
                // The entry keeps its status and is looked at again on the next pass.
            }
            continue;
        }
        if (!isRecoveryAnchorAwaitingBroadcast(entry))
            continue;
        if (seenDigests.contains(digest)) {
            markRecoveryAnchorSeenInWalletEvents(entry.generation, digest, url);
            continue;
        }
        if (!isRecoveryAnchorDueForRebroadcast(entry, now, kRecoveryAnchorRebroadcastIntervalSeconds))
            continue;
        const auto payload = engine::decodeBase64(entry.payloadBase64);
        if (!payload)
            continue;
        // Another anchor that counts already carries this locator: broadcasting it again would pay for a
        // duplicate, so the entry is superseded instead.
        if (!seed)
            seed = co_await d.env().walletSeedPhrase(token);
        if (isLocatorCarriedByAnotherLiveAnchor(entry, journal.entries, *seed, seenDigests)) {
            markRecoveryAnchorSupersededByCompactAnchor(entry.generation, digest, url);
            continue;
        }
        try {
            d.publishAnchorStatus("Broadcasting generation " + std::to_string(entry.generation));
            const auto transactionID = co_await d.env().broadcastRecoveryAnchor(*payload, token);
            markRecoveryAnchorBroadcast(entry.generation, digest, transactionID, url);
        } catch (const CancellationError&) {
            throw;
        } catch (const std::exception& error) {
            markRecoveryAnchorBroadcastRetry(entry.generation, digest, error.what(), url);
        }
    }
    d.engine.loadRecoveryAnchorJournal();
    journal = readRecoveryAnchorJournal(url);
    std::int64_t newest = 0;
    for (const auto& entry : journal.entries)
        if (isLiveCheckpointEntry(entry))
            newest = std::max(newest, entry.generation);
    const auto status = checkpointAnchorStatusOfGeneration(journal.entries, newest);
    d.publishAnchorStatus(status);
    d.clearStaleWarningAfterConfirmation(newest);
    co_return status;
}

namespace {

void addGeneration(std::vector<std::int64_t>& list, std::int64_t generation)
{
    if (std::find(list.begin(), list.end(), generation) == list.end())
        list.push_back(generation);
}

void sortNewestFirst(std::vector<std::int64_t>& list)
{
    std::sort(list.begin(), list.end(), std::greater<>());
}

bool isRetryCandidateStatus(const std::string& status)
{
    return status == "journaledForBroadcast" || status == "pendingBroadcastRetry" || status == "broadcasted";
}

} // namespace

QCoro::Task<BackupEngineRecoveryAnchorRetryReport>
BackupEngineRecoveryCheckpoints::retryJournaledRecoveryProtection(TessellariumOperationGate& gate,
                                                                  BackupEngineRecoveryAnchorRetryOptions options,
                                                                  std::stop_token token)
{
    auto& d = *impl_;
    d.requireOwnerMutationOpen("Publishing recovery checkpoints");
    const bool background = options.isBackgroundMaintenance;
    auto beginning = gate.beginOperation(
        TessellariumOperationKind::storageMaintenance, "Checking pending recovery protection.",
        background ? std::nullopt : std::optional<std::string>("1 of 1: Updating recovery protection."), background,
        !background, token);
    const auto kind = co_await std::move(beginning);
    BackupEngineRecoveryAnchorRetryReport report;
    std::exception_ptr failure;
    try {
        const auto url = d.journalURL();
        auto journal = readRecoveryAnchorJournal(url);

        // Which generations still have a bundle; an unknown (empty) set retires nothing.
        std::set<std::int64_t> retained;
        try {
            auto listing = d.listBundleKeys(token);
            for (const auto& key : co_await std::move(listing))
                if (const auto generation = recoveryGenerationFromBundleKey(key))
                    retained.insert(*generation);
        } catch (const CancellationError&) {
            throw;
        } catch (const std::exception&) {
            retained.clear();
        }

        auto readingConfirmed = d.env().walletAnchorPayloads(false, token);
        const auto confirmedPayloads = co_await std::move(readingConfirmed);
        auto readingAll = d.env().walletAnchorPayloads(true, token);
        const auto allPayloads = co_await std::move(readingAll);
        std::set<std::string> confirmed;
        for (const auto& payload : confirmedPayloads)
            confirmed.insert(crypto::sha256Hex(payload));
        std::set<std::string> seen;
        std::set<std::string> pending;
        for (const auto& payload : allPayloads) {
            auto digest = crypto::sha256Hex(payload);
            seen.insert(digest);
            if (!confirmed.contains(digest))
                pending.insert(std::move(digest));
        }

        for (const auto& entry : journal.entries) {
            const auto digest = lowercasedPOSIX(entry.payloadSHA256);
            if (entry.status != "confirmed" && confirmed.contains(digest)) {
                markRecoveryAnchorConfirmed(entry.generation, digest, url);
                addGeneration(report.reconciledGenerations, entry.generation);
                addGeneration(report.confirmedGenerations, entry.generation);
            }
        }
        for (const auto& entry : journal.entries) {
            const auto digest = lowercasedPOSIX(entry.payloadSHA256);
            if ((entry.status == "journaledForBroadcast" || entry.status == "pendingBroadcastRetry") &&
                !confirmed.contains(digest) && pending.contains(digest)) {
                markRecoveryAnchorSeenInWalletEvents(entry.generation, digest, url);
                addGeneration(report.reconciledGenerations, entry.generation);
                addGeneration(report.walletPendingGenerations, entry.generation);
            }
        }

        journal = readRecoveryAnchorJournal(url);
        // Without the seed an equivalent anchor cannot be proved, and the entry is broadcast instead.
        std::optional<std::string> seed;
        try {
            auto reading = d.env().walletSeedPhrase(token);
            seed = co_await std::move(reading);
        } catch (const CancellationError&) {
            throw;
        } catch (const std::exception&) {
            seed.reset();
        }

        std::vector<TessellariumRecoveryAnchorJournalEntry> candidates;
        for (const auto& entry : journal.entries)
            if (isRetryCandidateStatus(entry.status) && !pending.contains(lowercasedPOSIX(entry.payloadSHA256)))
                candidates.push_back(entry);
        std::stable_sort(candidates.begin(), candidates.end(),
                         [](const auto& a, const auto& b) { return a.generation > b.generation; });

        const std::int64_t limit = std::max<std::int64_t>(options.maximumBroadcastCount, 1);
        const double interval = std::max(options.rebroadcastInterval, kRecoveryAnchorRebroadcastIntervalSeconds);
        std::int64_t broadcastCount = 0;
        for (const auto& entry : candidates) {
            const auto generation = entry.generation;
            const auto digest = lowercasedPOSIX(entry.payloadSHA256);
            // A foreground request waits for at most the broadcast already under way.
            if (background && gate.state().pendingForegroundKind) {
                addGeneration(report.deferredGenerations, generation);
                break;
            }
            if (broadcastCount >= limit) {
                addGeneration(report.deferredGenerations, generation);
                continue;
            }
            if (!retained.empty() && !retained.contains(generation)) {
                try {
                    markRecoveryAnchorObsoleteBundlePruned(generation, digest, url);
                } catch (const std::exception&) {
                    // Looked at again on the next pass.
                }
                addGeneration(report.deferredGenerations, generation);
                continue;
            }
            if (seed && isLocatorCarriedByAnotherLiveAnchor(entry, journal.entries, *seed, seen)) {
                try {
                    markRecoveryAnchorSupersededByCompactAnchor(generation, digest, url);
                } catch (const std::exception&) {
                    // Looked at again on the next pass.
                }
                addGeneration(report.deferredGenerations, generation);
                continue;
            }
            const auto payload = engine::decodeBase64(entry.payloadBase64);
            static constexpr std::string_view kMagic = "TSREC1";
            if (!payload || payload->size() < kMagic.size() ||
                !std::equal(kMagic.begin(), kMagic.end(), payload->begin())) {
                report.failureDescriptions.push_back("generation " + std::to_string(generation) +
                                                     ": invalid TSREC1 payload");
                continue;
            }
            if (!isRecoveryAnchorDueForRebroadcast(entry, tess::now(), interval)) {
                addGeneration(report.deferredGenerations, generation);
                continue;
            }
            std::optional<std::string> broadcastFailure;
            std::string transactionID;
            try {
                d.publishAnchorStatus("Broadcasting generation " + std::to_string(generation));
                auto broadcasting = d.env().broadcastRecoveryAnchor(*payload, token);
                transactionID = co_await std::move(broadcasting);
            } catch (const CancellationError&) {
                throw;
            } catch (const std::exception& error) {
                broadcastFailure = error.what();
            }
            if (!broadcastFailure && transactionID.empty()) {
                addGeneration(report.deferredGenerations, generation);
                continue;
            }
            if (!broadcastFailure) {
                try {
                    markRecoveryAnchorBroadcast(generation, digest, transactionID, url);
                } catch (const std::exception& error) {
                    broadcastFailure = error.what();
                }
            }
            if (broadcastFailure) {
                // Its own failure ends the pass: the entry would otherwise look broadcast when it is not.
                markRecoveryAnchorBroadcastRetry(generation, digest, *broadcastFailure, url);
                report.failureDescriptions.push_back("generation " + std::to_string(generation) + ": " +
                                                     *broadcastFailure);
                continue;
            }
            ++broadcastCount;
            addGeneration(report.broadcastGenerations, generation);
            d.env().log("ZIRE Recovery anchor generation " + std::to_string(generation) +
                            " broadcasted as Sia transaction " + transactionID + ".",
                        false);
        }

        d.engine.loadRecoveryAnchorJournal();
        for (auto* list : {&report.reconciledGenerations, &report.confirmedGenerations,
                           &report.walletPendingGenerations, &report.broadcastGenerations,
                           &report.deferredGenerations})
            sortNewestFirst(*list);
        if (!report.failureDescriptions.empty() && options.recordsFailures)
            d.engine.recordOperationFailure("Recovery anchor retry finished with " +
                                                std::to_string(report.failureDescriptions.size()) +
                                                " failure(s).",
                                            true);
    } catch (...) {
        failure = std::current_exception();
    }
    gate.finish(kind);
    if (failure)
        std::rethrow_exception(failure);
    co_return report;
}

BackupEngineRecoveryPointCleanupEvaluation
BackupEngineRecoveryCheckpoints::evaluateRecoveryPointCleanup(const std::vector<std::string>& bundleKeys,
                                                              std::chrono::system_clock::time_point now) const
{
    auto& d = *impl_;
    std::vector<TessellariumRecoveryAnchorJournalEntry> entries;
    if (const auto& loaded = d.engine.loadedRecoveryAnchorJournal()) {
        entries = loaded->entries;
    } else {
        try {
            entries = readRecoveryAnchorJournal(d.journalURL()).entries;
        } catch (const std::exception&) {
            // Without live anchors nothing is retained, so nothing becomes prunable.
        }
    }
    const auto retained = retainedRecoveryBundleKeys(bundleKeys, entries, kCheckpointKeepCount);
    std::set<std::int64_t> compactionGenerations;
    if (const auto& compaction = d.engine.compactionJournal.state())
        compactionGenerations = compaction->referencedRecoveryGenerations();
    std::set<std::string> protectedKeys;
    for (const auto& key : bundleKeys)
        if (recoveryBundleKeyGenerationIsIn(key, compactionGenerations))
            protectedKeys.insert(key);
    BackupEngineRecoveryPointCleanupEvaluation evaluation;
    std::set<std::string> keep(retained.begin(), retained.end());
    keep.insert(protectedKeys.begin(), protectedKeys.end());
    evaluation.keepKeys.assign(keep.begin(), keep.end());
    sortRecoveryBundleKeysNewestFirst(evaluation.keepKeys);
    if (bundleKeys.size() <= static_cast<std::size_t>(kCheckpointKeepCount))
        return evaluation;
    const auto aged = settledRecoveryBundleKeys(retained, entries, now, kCheckpointMaturitySeconds);
    evaluation.nextCheckDelay = secondsUntilNewestRecoveryBundlesSettle(retained, entries, now, kCheckpointKeepCount,
                                                                        kCheckpointMaturitySeconds);
    evaluation.isDue = !prunableRecoveryBundleKeys(bundleKeys, aged, protectedKeys, kCheckpointKeepCount).empty();
    return evaluation;
}

void BackupEngineRecoveryCheckpoints::publishRecoveryBundlePruneStatus(const std::vector<std::string>& bundleKeys,
                                                                       const std::vector<std::string>& retainedKeys,
                                                                       const std::string& message)
{
    impl_->publishPruneStatus(static_cast<std::int64_t>(bundleKeys.size()), retainedKeys, std::nullopt, message);
}

QCoro::Task<std::vector<std::string>>
BackupEngineRecoveryCheckpoints::pruneRecoveryCheckpoints(std::stop_token token,
                                                          BackupEngineRecoveryPointPruningResult* details)
{
    auto& d = *impl_;
    const std::string title = "Pruning recovery checkpoints";
    d.requireOwnerMutationOpen(title);
    d.engine.requirePersistedStateSafe(title);
    d.engine.changeLiveState(
        [](BackupEngineLiveState& state) { state.recoveryBundlePruneStatus = "Pruning"; });
    const auto keys = co_await d.listBundleKeys(token);
    const auto url = d.journalURL();
    // The checkpoints an unfinished compaction depends on stay whatever their age.
    std::set<std::int64_t> compactionGenerations;
    if (const auto& compaction = d.engine.compactionJournal.state())
        compactionGenerations = compaction->referencedRecoveryGenerations();
    std::vector<std::string> compactionCheckpoints;
    for (const auto& key : keys)
        if (recoveryBundleKeyGenerationIsIn(key, compactionGenerations))
            compactionCheckpoints.push_back(key);
    const auto retainedList = [&](const std::vector<std::string>& kept) {
        std::vector<std::string> list = kept;
        for (const auto& key : compactionCheckpoints)
            if (std::find(list.begin(), list.end(), key) == list.end())
                list.push_back(key);
        sortRecoveryBundleKeysNewestFirst(list);
        return list;
    };
    if (keys.size() <= static_cast<std::size_t>(kCheckpointKeepCount)) {
        d.publishPruneStatus(static_cast<std::int64_t>(keys.size()),
                             retainedList(retainedRecoveryBundleKeys(
                                 keys, readRecoveryAnchorJournal(url).entries, kCheckpointKeepCount)),
                             std::nullopt, "Recovery maintenance found no old recovery points to remove.");
        if (details)
            *details = {retainedList(retainedRecoveryBundleKeys(keys, readRecoveryAnchorJournal(url).entries,
                                                                kCheckpointKeepCount)),
                        {},
                        {}};
        co_return std::vector<std::string>{};
    }
    // Only bundles proved recoverable from the seed and the chain count as the ones that stay.
    auto validation = validateRetainedRecoveryBundles(std::nullopt, std::nullopt, std::nullopt, token);
    const auto evidence = co_await std::move(validation);
    std::vector<std::string> validated;
    for (const auto& bundle : evidence)
        validated.push_back(bundle.bundleKey);
    d.requireOwnerMutationOpen(title);
    const auto journal = readRecoveryAnchorJournal(url);
    const auto retained = retainedRecoveryBundleKeys(validated, journal.entries, kCheckpointKeepCount);
    // Only generations whose every live anchor was confirmed an hour ago or earlier count as matured.
    const auto now = tess::now();
    const auto matured =
        settledRecoveryBundleKeys(retained, journal.entries, now, kCheckpointMaturitySeconds);
    // The next pass runs as soon as the confirmed newest checkpoints have matured.
    if (const auto wait = secondsUntilNewestRecoveryBundlesSettle(
            retained, journal.entries, now, kCheckpointKeepCount, kCheckpointMaturitySeconds))
        d.engine.scheduleRecoveryAndRetentionMaintenance(std::ceil(*wait));
    std::vector<std::string> removed;
    std::vector<std::string> failures;
    const std::set<std::string> preserved(compactionCheckpoints.begin(), compactionCheckpoints.end());
    for (const auto& key : prunableRecoveryBundleKeys(keys, matured, preserved, kCheckpointKeepCount)) {
        d.requireOwnerMutationOpen(title);
        try {
            co_await d.env().deleteBackupObject(key, token);
            removed.push_back(key);
        } catch (const CancellationError&) {
            throw;
        } catch (const std::exception& error) {
            failures.push_back(key + ": " + error.what());
            d.env().log("Recovery checkpoint pruning could not remove " + key + ": " + error.what(), true);
        }
    }
    // The local journal forgets the settled anchors of the bundles that are gone; an anchor still on its
    // way to the chain stays whatever its generation.
    std::vector<std::string> left;
    for (const auto& key : keys)
        if (std::find(removed.begin(), removed.end(), key) == removed.end())
            left.push_back(key);
    const auto leftGenerations = recoveryGenerationsFromBundleKeys(left);
    const std::set<std::int64_t> remaining(leftGenerations.begin(), leftGenerations.end());
    const auto before = readRecoveryAnchorJournal(url);
    const auto after = removingRedundantRecoveryAnchorEntries(before, remaining);
    if (const auto dropped = before.entries.size() - after.entries.size(); dropped > 0) {
        // Saved state found unsafe while the bundles went keeps the journal as it stands: its entries of
        // the bundles gone are dropped by a later pass.
        d.engine.requirePersistedStateSafe("Saving recovery anchor state");
        saveRecoveryAnchorJournal(after, url);
        d.env().log("Recovery maintenance removed " + std::to_string(dropped) +
                        " redundant local anchor journal entr" + (dropped == 1 ? "y" : "ies") +
                        "; public anchors remain on the blockchain.",
                    false);
    }
    // An anchor still waiting for its broadcast that leads to a bundle gone is not paid for again; the
    // next pass drops it.
    if (!remaining.empty())
        for (const auto& entry : after.entries)
            if (!remaining.contains(entry.generation) && isRecoveryAnchorAwaitingBroadcast(entry))
                markRecoveryAnchorObsoleteBundlePruned(entry.generation, entry.payloadSHA256, url);
    d.engine.loadRecoveryAnchorJournal();
    std::sort(removed.begin(), removed.end());
    const auto kept = retainedList(validated);
    if (!compactionCheckpoints.empty())
        d.env().log("Recovery bundle pruning preserved " + std::to_string(compactionCheckpoints.size()) +
                        " additional storage-optimization checkpoint(s).",
                    false);
    d.publishPruneStatus(
        static_cast<std::int64_t>(keys.size() - removed.size()), kept,
        failures.empty() ? std::nullopt
                         : std::optional("Pruned with " + std::to_string(failures.size()) + " failure(s)"),
        "Recovery bundle pruning retained " + std::to_string(kept.size()) + " bundle(s), deleted " +
            std::to_string(removed.size()) + ", failed " + std::to_string(failures.size()) + ".");
    if (!removed.empty())
        d.env().log("Pruned " + std::to_string(removed.size()) +
                        " recovery bundle(s) after two newer generations were confirmed.",
                    false);
    if (details)
        *details = {kept, removed, failures};
    co_return removed;
}

QCoro::Task<std::optional<TessellariumRecoveryCheckpointResult>>
BackupEngineRecoveryCheckpoints::createSeedRecoveryCheckpoint(std::string reason, std::int64_t minShards,
                                                              std::int64_t totalShards, std::stop_token token)
{
    impl_->engine.requirePersistedStateSafe("Creating a seed-recovery checkpoint");
    co_return co_await refreshSeedRecoveryCheckpoint(std::move(reason), minShards, totalShards, false, false,
                                                     std::move(token));
}

QCoro::Task<std::optional<TessellariumRecoveryCheckpointResult>>
BackupEngineRecoveryCheckpoints::refreshSeedRecoveryCheckpoint(std::string reason, std::int64_t minShards,
                                                               std::int64_t totalShards, bool forcesNewGeneration,
                                                               bool refreshesWhenNothingRemains, std::stop_token token)
{
    auto& d = *impl_;
    const std::string title = "Refreshing a seed-recovery checkpoint";
    d.requireOwnerMutationOpen(title);
    d.engine.requirePersistedStateSafe(title);
    const auto summaries = d.engine.currentSnapshotSummaries();
    // Without snapshots the Zira manifests that remain are what a recovery from the seed must find.
    const auto warp = d.warpManifests();
    const std::size_t warpManifestCount =
        summaries.empty() && warp ? warp->makeRecoveryWarpManifestRecords(title).size() : 0;
    if (summaries.empty() && warpManifestCount == 0 && !refreshesWhenNothingRemains) {
        d.env().log("Skipped seed-recovery checkpoint refresh after " + reason +
                        " because no backup snapshots or Zira manifests remain.",
                    false);
        co_return std::nullopt;
    }
    // With nothing left to protect, a caller that needs a new generation anyway (the deferred cleanup
    // of the last retired Zira waits for two taken after its change) gets one of the empty Zira-only
    // state: the seed then finds that nothing remains, not the retired Zira.
    const bool warpOnly = summaries.empty();
    const std::string manifestKey =
        warpOnly ? std::string(kWarpOnlyRecoveryStateKey) : summaries.front().manifestKey;
    // The checkpoint reads the latest manifest's roots alone: they are taken from the index's own
    // manifest (read and checked as a copy would be) rather than from a copy of a large tree's entries.
    BackupEngineSnapshotManifest manifest;
    if (!warpOnly)
        manifest.sourceRoots = d.engine.sharedCachedManifest(manifestKey)->sourceRoots;
    if (warpOnly)
        d.env().log("Refreshing seed-recovery checkpoint after " + reason + " for " +
                        std::to_string(warpManifestCount) +
                        " Zira manifest(s) with no normal backup snapshot.",
                    false);
    else
        d.env().log("Refreshing seed-recovery checkpoint after " + reason + " for retained snapshot " +
                        manifestKey + ".",
                    false);
    relieveMemoryPressure();
    auto creation =
        createRecoveryCheckpoint(std::move(manifest), manifestKey, minShards, totalShards,
                                 forcesNewGeneration, token, nullptr, refreshesWhenNothingRemains);
    auto result = co_await creation;
    relieveMemoryPressure();
    // A durable bundle whose anchor could not be broadcast is not yet found from the seed: the
    // maintenance job broadcasts it again once the retry interval has passed, and the log says so.
    if (result.anchorStatus == "pendingBroadcastRetry") {
        d.engine.scheduleRecoveryAndRetentionMaintenance(kRecoveryAnchorRebroadcastIntervalSeconds);
        d.env().log("Seed-recovery checkpoint generation " + std::to_string(result.generation) + " after " + reason +
                        " is stored, but its recovery anchor could not be broadcast yet; background maintenance "
                        "will broadcast it again.",
                    true);
    } else {
        d.env().log("Seed-recovery checkpoint generation " + std::to_string(result.generation) +
                        " refreshed after " + reason + (warpOnly ? " for Zira-only state." : "."),
                    false);
    }
    co_return result;
}

QCoro::Task<TessellariumRetiredWarpCleanupRecoveryGateResult>
BackupEngineRecoveryCheckpoints::secureRecoveryCopiesForDeferredCleanup(
    std::string label, std::chrono::system_clock::time_point mutationCompletedAt, std::int64_t minShards,
    std::int64_t totalShards, std::stop_token token)
{
    auto& d = *impl_;
    constexpr const char* kRotation = "Recovery checkpoint rotation";
    constexpr std::int64_t kPair = 2;
    auto refreshing = refreshRecoveryCheckpointStatus(false, token);
    co_await std::move(refreshing);
    const auto dates = anchorJournalGenerationDates(readRecoveryAnchorJournal(d.journalURL()).entries);
    // Observed and confirmed as the batch rule counts them; an empty batch set is never ready by itself.
    auto result = retiredWarpCleanupRecoveryGate(dates.all, dates.confirmed, dates.unconfirmed,
                                                 mutationCompletedAt, {}, kPair);
    result.mayProceed = false;
    const auto outcome =
        newestConfirmedRecoveryGenerations(dates.confirmed, dates.unconfirmed, mutationCompletedAt, kPair);
    if (const auto* pair = std::get_if<std::vector<std::int64_t>>(&outcome)) {
        auto pruning = pruneRecoveryCheckpoints(token);
        (void)co_await std::move(pruning);
        auto validation = validateRetainedRecoveryBundles(std::nullopt, std::nullopt, std::nullopt, token);
        const auto evidence = co_await std::move(validation);
        std::set<std::int64_t> retained;
        for (const auto& bundle : evidence)
            retained.insert(bundle.generation);
        if (evidence.size() != static_cast<std::size_t>(kPair) ||
            !std::all_of(pair->begin(), pair->end(), [&](std::int64_t g) { return retained.contains(g); }))
            throw BackupEngineError::stageFailed(kRotation,
                                                 "Both current recovery copies were not retained after "
                                                 "validation, so remote data was preserved.");
        d.env().log("Confirmed both independent current-state recovery generations after " + label +
                        "; deferred remote cleanup may proceed.",
                    false);
        result.confirmedGenerations = *pair;
        result.mayProceed = true;
        result.status = "Two current recovery copies are confirmed and retained.";
        co_return result;
    }
    if (std::holds_alternative<TessellariumRecoveryGenerationsPending>(outcome)) {
        result.status = "Waiting in the background for the current recovery copy to confirm.";
        co_return result;
    }
    // A new generation of its own: a copy reused from before the change would not count.
    const std::string copy = result.confirmedGenerations.empty() ? "1" : "2";
    // The copy is made even when nothing remains to protect: after the last Zira of a computer without
    // backups there is no other generation to wait for. A failure of the copy is passed on as it is, so
    // that the cleanup that waits for it can withdraw the error the checkpoint showed: it is retried.
    auto creating = refreshSeedRecoveryCheckpoint(label + ", background recovery copy " + copy + " of 2",
                                                  minShards, totalShards, true, true, token);
    const auto created = co_await std::move(creating);
    if (!created)
        throw BackupEngineError::stageFailed(kRotation, "Tessellarium could not create the next background "
                                                        "recovery copy. Remote data was preserved.");
    result.observedGenerations.push_back(created->generation);
    std::sort(result.observedGenerations.begin(), result.observedGenerations.end());
    result.observedGenerations.erase(
        std::unique(result.observedGenerations.begin(), result.observedGenerations.end()),
        result.observedGenerations.end());
    result.status = "Recovery copy " + std::to_string(created->generation) +
                    " was broadcast. Background maintenance will check its confirmation later.";
    co_return result;
}

QCoro::Task<std::vector<TessellariumRetainedRecoveryBundleEvidence>>
BackupEngineRecoveryCheckpoints::validateRetainedRecoveryBundles(
    std::optional<std::vector<std::string>> candidateKeys,
    std::optional<std::vector<std::vector<std::uint8_t>>> walletPayloads,
    std::optional<std::vector<TessellariumRecoveryAnchorJournalEntry>> journalEntries, std::stop_token token)
{
    auto& d = *impl_;
    const std::string title = "Recovery retention validation";
    std::vector<std::string> candidates;
    if (candidateKeys) {
        candidates = std::move(*candidateKeys);
    } else {
        auto listing = d.listBundleKeys(token);
        candidates = co_await std::move(listing);
    }
    if (candidates.empty())
        co_return std::vector<TessellariumRetainedRecoveryBundleEvidence>{};
    auto seedReading = d.env().walletSeedPhrase(token);
    const std::string seed = co_await std::move(seedReading);
    if (!walletPayloads) {
        auto walletReading = d.env().walletAnchorPayloads(false, token);
        walletPayloads = co_await std::move(walletReading);
    }
    std::map<std::string, CheckpointBytes> payloadIndex;
    for (const auto& payload : *walletPayloads)
        payloadIndex.emplace(crypto::sha256Hex(payload), payload);

    // An unreadable journal counts as empty: every candidate is then refused and the callers keep
    // every recovery object.
    const auto url = d.journalURL();
    std::vector<TessellariumRecoveryAnchorJournalEntry> entries;
    if (journalEntries) {
        entries = std::move(*journalEntries);
    } else {
        try {
            entries = readRecoveryAnchorJournal(url).entries;
        } catch (const std::exception&) {
        }
    }
    // What the chain already shows confirmed is written down before anything relies on it.
    bool marked = false;
    for (const auto& entry : entries)
        if (isLiveCheckpointEntry(entry) && entry.status != "confirmed" &&
            payloadIndex.contains(lowercasedPOSIX(entry.payloadSHA256))) {
            (void)markRecoveryAnchorConfirmed(entry.generation, entry.payloadSHA256, url);
            marked = true;
        }
    if (marked)
        d.engine.loadRecoveryAnchorJournal();
    relieveMemoryPressure();

    std::vector<TessellariumRetainedRecoveryBundleEvidence> accepted;
    std::vector<std::string> failures;
    for (const auto& key : candidates) {
        const auto generation = recoveryGenerationFromBundleKey(key);
        if (!generation)
            continue;
        const std::string number = std::to_string(*generation);
        std::exception_ptr failure;
        try {
            std::set<std::string> digests;
            for (const auto& entry : entries)
                if (entry.generation == *generation && isLiveCheckpointEntry(entry))
                    digests.insert(lowercasedPOSIX(entry.payloadSHA256));
            std::vector<CheckpointBytes> confirmed;
            for (const auto& digest : digests)
                if (const auto found = payloadIndex.find(digest); found != payloadIndex.end())
                    confirmed.push_back(found->second);
            if (confirmed.empty())
                throw BackupEngineError::stageFailed(
                    title, "Generation " + number + " has no confirmed journal-matched TSREC1 anchor.");
            std::vector<Impl::DiscoverySource> sources;
            sources.push_back({"discoveredFromConfirmedWalletEvents", std::move(confirmed)});
            auto discovery = d.discoverFromSources(std::move(sources), seed, title, *generation, true, token);
            const auto decoded = co_await std::move(discovery);
            if (decoded.locator.bundleKey != key ||
                decoded.anchorStatus != "discoveredFromConfirmedWalletEvents")
                throw BackupEngineError::stageFailed(
                    title, "Generation " + number + " did not resolve to its confirmed immutable bundle.");
            accepted.push_back(
                {decoded.locator.bundleKey, decoded.locator.generation,
                 retainedBundleProtectedObjectKeys(decoded.locator.bundleKey, decoded.locator.generation,
                                                   decoded.bundle.backupObjectMetadata)});
        } catch (const CancellationError&) {
            throw;
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure)
            failures.push_back("generation " + number + ": " + checkpointFailureText(failure));
        relieveMemoryPressure();
        if (accepted.size() >= static_cast<std::size_t>(kCheckpointKeepCount))
            break;
    }
    if (accepted.empty() && !failures.empty()) {
        std::string joined;
        for (const auto& text : failures)
            joined += (joined.empty() ? "" : " | ") + text;
        d.env().log("Recovery retention found no independently validated bundle and preserved every recovery "
                    "object. " +
                        joined,
                    false);
    }
    co_return accepted;
}

QCoro::Task<std::vector<std::string>> BackupEngineRecoveryCheckpoints::refreshRecoveryProtection(
    std::optional<std::vector<std::string>> bundleKeys,
    std::optional<std::vector<std::vector<std::uint8_t>>> walletEvidence, std::uint64_t refreshGeneration,
    bool forcesPublication, std::stop_token token)
{
    auto& d = *impl_;
    std::vector<std::string> keys;
    if (bundleKeys) {
        keys = std::move(*bundleKeys);
    } else {
        auto listing = d.listBundleKeys(token);
        keys = co_await std::move(listing);
    }
    auto authentication = authenticateRetainedRecoveryBundles(std::move(keys), std::move(walletEvidence),
                                                              refreshGeneration, forcesPublication, token);
    const auto cache = co_await std::move(authentication);
    if (forcesPublication || refreshGeneration == d.engine.currentRecoveryLiveStateRefreshGeneration())
        publishRecoveryProtection(cache, true);
    co_return cache.retainedBundleKeys;
}

QCoro::Task<TessellariumRecoveryBundleAuthenticationCache>
BackupEngineRecoveryCheckpoints::authenticateRetainedRecoveryBundles(
    std::vector<std::string> availableKeys,
    std::optional<std::vector<std::vector<std::uint8_t>>> walletEvidence, std::uint64_t refreshGeneration,
    bool persistsRegardless, std::stop_token token)
{
    auto& d = *impl_;
    auto seedReading = d.env().walletSeedPhrase(token);
    const std::string seed = co_await std::move(seedReading);
    const std::string seedFingerprint = recoveryAuthenticationSeedFingerprint(seed);
    const auto entries = d.journalEntriesForCache();
    if (!walletEvidence) {
        auto walletReading = d.env().walletAnchorPayloads(false, token);
        walletEvidence = co_await std::move(walletReading);
    }
    const std::string anchorFingerprint = anchorPayloadFingerprint(*walletEvidence);
    const auto vouches = [&](const TessellariumRecoveryBundleAuthenticationCache& cache, bool fromFile) {
        return (!fromFile || cache.successfulAuthenticationCount > 0) &&
               d.cacheDescribesRetainedSet(cache, seedFingerprint, availableKeys, entries) &&
               cache.confirmedAnchorFingerprint == anchorFingerprint;
    };
    const bool mayPersist =
        persistsRegardless || refreshGeneration == d.engine.currentRecoveryLiveStateRefreshGeneration();

    std::optional<TessellariumRecoveryBundleAuthenticationCache> vouching;
    if (d.authenticationCacheThisLaunch && vouches(*d.authenticationCacheThisLaunch, false))
        vouching = d.authenticationCacheThisLaunch;
    else if (auto stored = readRecoveryBundleAuthenticationCache(d.authenticationCacheURL());
             stored && vouches(*stored, true))
        vouching = std::move(stored);
    if (vouching) {
        vouching->availableBundleKeys = availableKeys;
        if (mayPersist)
            saveRecoveryBundleAuthenticationCache(*vouching);
        d.env().log("Reused the recovery bundle authentication of " +
                        std::to_string(vouching->retainedBundleKeys.size()) +
                        " retained bundle(s); nothing changed since it was made.",
                    false);
        co_return *vouching;
    }

    auto validation = validateRetainedRecoveryBundles(availableKeys, *walletEvidence, entries, token);
    const auto evidence = co_await std::move(validation);
    std::vector<std::string> retainedKeys;
    for (const auto& bundle : evidence)
        retainedKeys.push_back(bundle.bundleKey);
    const auto previous = d.authenticationCacheThisLaunch
                              ? d.authenticationCacheThisLaunch
                              : readRecoveryBundleAuthenticationCache(d.authenticationCacheURL());
    TessellariumRecoveryBundleAuthenticationCache result;
    result.seedFingerprint = seedFingerprint;
    result.availableBundleKeys = availableKeys;
    result.confirmedAnchorFingerprint = anchorFingerprint;
    result.retainedBundleKeys = retainedKeys;
    result.protectedObjectKeys = mergeRecoveryProtectedObjectKeys(evidence);
    const bool foundNone = retainedKeys.empty() && !availableKeys.empty();
    const auto isAvailable = [&](const std::string& key) {
        return std::find(availableKeys.begin(), availableKeys.end(), key) != availableKeys.end();
    };
    if (foundNone)
        result.successfulAuthenticationCount = 0;
    else if (previous && previous->seedFingerprint == seedFingerprint &&
             previous->confirmedAnchorFingerprint == anchorFingerprint &&
             previous->retainedBundleKeys == retainedKeys &&
             std::all_of(retainedKeys.begin(), retainedKeys.end(), isAvailable))
        result.successfulAuthenticationCount =
            previous->successfulAuthenticationCount == std::numeric_limits<std::int64_t>::max()
                ? previous->successfulAuthenticationCount
                : previous->successfulAuthenticationCount + 1;
    else
        result.successfulAuthenticationCount = 1;
    result.lastAuthenticatedAt = tess::now();
    if (!foundNone && mayPersist)
        saveRecoveryBundleAuthenticationCache(result);
    co_return result;
}

void BackupEngineRecoveryCheckpoints::saveRecoveryBundleAuthenticationCache(
    const TessellariumRecoveryBundleAuthenticationCache& cache)
{
    tess::saveRecoveryBundleAuthenticationCache(cache, impl_->authenticationCacheURL());
    impl_->authenticationCacheThisLaunch = cache;
}

QCoro::Task<std::vector<std::string>>
BackupEngineRecoveryCheckpoints::retainedRecoveryBundleKeysAfterRelaunch(
    std::vector<std::string> availableKeys, std::stop_token token)
{
    auto& d = *impl_;
    auto seedReading = d.env().walletSeedPhrase(token);
    const std::string seedFingerprint =
        recoveryAuthenticationSeedFingerprint(co_await std::move(seedReading));
    const auto entries = d.journalEntriesForCache();
    auto candidate = d.authenticationCacheThisLaunch
                         ? d.authenticationCacheThisLaunch
                         : readRecoveryBundleAuthenticationCache(d.authenticationCacheURL());
    // No wallet is read here: the anchors and the count are left to the next full authentication.
    if (candidate && !candidate->retainedBundleKeys.empty() &&
        d.cacheDescribesRetainedSet(*candidate, seedFingerprint, availableKeys, entries)) {
        candidate->availableBundleKeys = availableKeys;
        d.authenticationCacheThisLaunch = candidate;
        publishRecoveryProtection(*candidate, true);
        co_return candidate->retainedBundleKeys;
    }
    auto keys = retainedRecoveryBundleKeys(availableKeys, entries, kCheckpointKeepCount);
    std::vector<std::int64_t> generations;
    for (const auto& key : keys)
        if (const auto generation = recoveryGenerationFromBundleKey(key))
            generations.push_back(*generation);
    d.engine.changeLiveState([&](BackupEngineLiveState& state) {
        state.recoveryProtectedBackupObjectCount = 0;
        state.recoveryProtectedWarpObjectCount = 0;
        state.recoveryProtectedGenerations = generations;
        state.recoveryReferenceProtectionStatus =
            keys.empty() ? "No confirmed recovery bundles"
                         : "Confirmed checkpoints found; deep verification waits for idle maintenance";
    });
    co_return keys;
}

void BackupEngineRecoveryCheckpoints::publishRecoveryProtection(
    const TessellariumRecoveryBundleAuthenticationCache& cache, bool authenticated)
{
    const auto& keys = cache.protectedObjectKeys;
    std::vector<std::int64_t> generations(keys.retainedGenerations.rbegin(), keys.retainedGenerations.rend());
    std::string status =
        recoveryProtectionSummaryText(static_cast<std::int64_t>(keys.retainedGenerations.size()));
    if (authenticated)
        status += "; immutable set authenticated " + std::to_string(cache.successfulAuthenticationCount) +
                  " time(s)";
    impl_->engine.changeLiveState([&](BackupEngineLiveState& state) {
        state.recoveryProtectedBackupObjectCount = static_cast<std::int64_t>(keys.backupObjectKeys.size());
        state.recoveryProtectedWarpObjectCount = static_cast<std::int64_t>(keys.warpObjectKeys.size());
        state.recoveryProtectedGenerations = generations;
        state.recoveryReferenceProtectionStatus = status;
    });
}

std::string recoveryProtectionSummaryText(std::int64_t count)
{
    if (count < 1)
        return "No confirmed recovery bundles";
    return "Protected by " + std::to_string(count) + " independently authenticated recovery bundle(s)";
}

QCoro::Task<void> BackupEngineRecoveryCheckpoints::refreshRecoveryBundleAuthentication(std::stop_token token)
{
    auto& d = *impl_;
    const auto refreshGeneration = d.engine.currentRecoveryLiveStateRefreshGeneration();
    const auto current = [&] {
        return refreshGeneration == d.engine.currentRecoveryLiveStateRefreshGeneration();
    };
    std::exception_ptr failure;
    try {
        auto refreshing = refreshRecoveryProtection(std::nullopt, std::nullopt, refreshGeneration, false, token);
        (void)co_await std::move(refreshing);
        co_return;
    } catch (const CancellationError&) {
        co_return;
    } catch (...) {
        failure = std::current_exception();
    }
    if (!current())
        co_return;
    const std::string status = "Cleanup blocked: " + checkpointFailureText(failure);
    d.engine.changeLiveState(
        [&status](BackupEngineLiveState& state) { state.recoveryReferenceProtectionStatus = status; });
}

QCoro::Task<bool> BackupEngineRecoveryCheckpoints::refreshRecoveryBundleInventory(bool reportsFailures,
                                                                                  bool afterRelaunch,
                                                                                  std::stop_token token)
{
    auto& d = *impl_;
    if (!d.env().isConsensusSynced())
        co_return false;
    const auto refreshGeneration = d.engine.currentRecoveryLiveStateRefreshGeneration();
    const auto current = [&] {
        return refreshGeneration == d.engine.currentRecoveryLiveStateRefreshGeneration();
    };
    const auto recordFailure = [&](const std::exception_ptr& failure) {
        if (!reportsFailures)
            return;
        d.engine.changeLiveState(
            [](BackupEngineLiveState& state) { state.recoveryBundlePruneStatus = "Recovery check failed"; });
        d.env().log("Failed to refresh recovery bundle status after relaunch: " +
                        checkpointFailureText(failure),
                    false);
    };
    std::vector<std::string> keys;
    std::vector<std::string> retained;
    std::exception_ptr failure;
    try {
        auto listing = d.listBundleKeys(token);
        keys = co_await std::move(listing);
        if (afterRelaunch && keys.empty()) {
            // Nothing is listed, so nothing needs the seed to be vouched for.
            if (current())
                publishRecoveryProtection({}, false);
        } else if (afterRelaunch) {
            auto relaunch = retainedRecoveryBundleKeysAfterRelaunch(keys, token);
            retained = co_await std::move(relaunch);
        } else {
            auto refreshing = refreshRecoveryProtection(keys, std::nullopt, refreshGeneration, false, token);
            retained = co_await std::move(refreshing);
        }
    } catch (const CancellationError&) {
        throw;
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        recordFailure(failure);
        co_return false;
    }
    if (!current())
        co_return false;
    const auto available = static_cast<std::int64_t>(keys.size());
    const auto newest = keys.empty() ? std::nullopt : recoveryGenerationFromBundleKey(keys.front());
    if (!newest) {
        const bool expected = !d.journalEntriesForCache().empty() ||
                              d.engine.liveState.get().latestRecoveryBundleGeneration > 0;
        d.engine.changeLiveState([&](BackupEngineLiveState& state) {
            state.availableRecoveryBundleObjectCount = 0;
            state.retainedRecoveryBundleCount = static_cast<std::int64_t>(retained.size());
            state.latestRecoveryBundleKey.reset();
            if (expected) {
                state.latestRecoveryBundleUploadStatus = reportsFailures ? "Unavailable" : "Checking storage";
                state.recoveryBundlePruneStatus =
                    reportsFailures ? "Recovery bundle unavailable" : "Checking recovery bundles";
            } else {
                state.latestRecoveryBundleUploadStatus = "Not created";
                state.recoveryBundlePruneStatus = "No recovery bundles";
            }
        });
        co_return !expected;
    }
    const std::int64_t known = d.engine.liveState.get().latestRecoveryBundleGeneration;
    d.engine.changeLiveState([&](BackupEngineLiveState& state) {
        state.availableRecoveryBundleObjectCount = available;
        state.retainedRecoveryBundleCount = static_cast<std::int64_t>(retained.size());
    });
    if (known >= 1 && *newest < known) {
        // The listing lags behind what the engine already knew: confirmed older bundles stay protected
        // while reconciliation tries again.
        d.engine.changeLiveState([&](BackupEngineLiveState& state) {
            state.latestRecoveryBundleKey.reset();
            state.latestRecoveryBundleUploadStatus = reportsFailures ? "Unavailable" : "Checking storage";
            state.recoveryBundlePruneStatus =
                reportsFailures ? "Latest recovery bundle unavailable" : "Checking recovery bundles";
        });
        if (reportsFailures)
            d.env().log(
                "Recovery bundle inventory listed generation " + std::to_string(*newest) +
                    ", but the durable journal expects generation " + std::to_string(known) +
                    ". Confirmed fallback bundles remain protected while reconciliation retries later.",
                false);
        co_return false;
    }
    d.publishBundle(*newest, keys.front(), std::nullopt);
    std::optional<std::string> metadata;
    try {
        auto reading = d.env().objectMetadataJSON(keys.front(), std::string(kRecoveryBackupBucket), token);
        metadata = co_await std::move(reading);
    } catch (const CancellationError&) {
        throw;
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        recordFailure(failure);
        co_return false;
    }
    if (!current())
        co_return false;
    const bool durable = metadata && isFullyBackedBundleObject(*metadata);
    d.engine.changeLiveState([&](BackupEngineLiveState& state) {
        state.latestRecoveryBundleUploadStatus = durable ? "Durable" : "Checking durability";
        state.recoveryBundlePruneStatus =
            recoveryBundleRetentionStatusText(available, static_cast<std::int64_t>(retained.size()));
    });
    co_return true;
}

QCoro::Task<std::optional<std::int64_t>>
BackupEngineRecoveryCheckpoints::anotherComputersRecoveryGeneration(std::stop_token token)
{
    auto& d = *impl_;
    auto seedReading = d.env().walletSeedPhrase(token);
    const std::string seed = co_await std::move(seedReading);
    const auto entries = readRecoveryAnchorJournal(d.journalURL()).entries;
    auto walletReading = d.env().walletAnchorPayloads(true, token);
    const auto payloads = co_await std::move(walletReading);
    co_return tess::anotherComputersRecoveryGeneration(payloads, entries, seed);
}

QCoro::Task<TessellariumRecoveryProtectedObjectKeys>
BackupEngineRecoveryCheckpoints::authenticateRecoveryProtectionForCleanup(std::stop_token token)
{
    auto& d = *impl_;
    auto listing = d.listBundleKeys(token);
    const auto keys = co_await std::move(listing);
    if (keys.empty()) {
        // The one place the authentication is forgotten: no bundle is left to vouch for.
        d.authenticationCacheThisLaunch.reset();
        std::error_code ignored;
        std::filesystem::remove(d.authenticationCacheURL(), ignored);
        publishRecoveryProtection({}, false);
        co_return TessellariumRecoveryProtectedObjectKeys{};
    }
    // An unreadable journal ends the preflight: it cannot vouch for any bundle.
    const auto entries = readRecoveryAnchorJournal(d.journalURL()).entries;
    auto walletReading = d.env().walletAnchorPayloads(false, token);
    auto confirmed = co_await std::move(walletReading);
    confirmed = checkRecoveryCleanupAnchorEvidence(keys, entries, std::nullopt, std::move(confirmed));
    std::set<std::string> confirmedDigests;
    for (const auto& payload : confirmed)
        confirmedDigests.insert(crypto::sha256Hex(payload));

    // Each retained bundle downloaded, opened with the seed and matched to the wallet's confirmed anchors
    // of its generation, unless the seed, those anchors and the retained set are what the last such
    // authentication saw.
    auto authentication = authenticateRetainedRecoveryBundles(
        keys, confirmed, d.engine.currentRecoveryLiveStateRefreshGeneration(), true, token);
    const auto cache = co_await std::move(authentication);

    // An entry the wallet confirmed since the journal was last brought up to date waits for nothing.
    std::set<std::pair<std::int64_t, std::string>> confirmedSince;
    for (const auto& entry : journalEntriesConfirmedByWallet(entries, confirmedDigests))
        confirmedSince.insert({entry.generation, entry.payloadSHA256});
    const auto stillPending = [&](std::int64_t above) -> std::optional<TessellariumRecoveryAnchorJournalEntry> {
        for (const auto& entry : entries)
            if (isLiveCheckpointEntry(entry) && entry.status != "confirmed" && entry.generation > above &&
                !confirmedSince.contains({entry.generation, entry.payloadSHA256}))
                return entry;
        return std::nullopt;
    };
    if (cache.retainedBundleKeys.empty()) {
        if (const auto entry = stillPending(0))
            throw BackupEngineError::stageFailed(kRecoveryCleanupSafetyStage,
                                                 "Recovery generation " + std::to_string(entry->generation) +
                                                     " is still " + entry->status +
                                                     "; destructive cleanup will retry after confirmation.");
        throw BackupEngineError::stageFailed(kRecoveryCleanupSafetyStage,
                                             "Recovery bundle objects exist, but none could be independently "
                                             "authenticated; destructive cleanup was blocked.");
    }
    if (const auto entry = stillPending(*cache.protectedObjectKeys.retainedGenerations.begin()))
        throw BackupEngineError::stageFailed(
            kRecoveryCleanupSafetyStage, "Newer recovery generation " + std::to_string(entry->generation) +
                                             " is still " + entry->status +
                                             "; destructive cleanup will retry after confirmation.");
    publishRecoveryProtection(cache, true);
    co_return cache.protectedObjectKeys;
}

QCoro::Task<void>
BackupEngineRecoveryCheckpoints::refreshRecoveryCheckpointStatus(bool authenticatesRetainedBundles,
                                                                 std::stop_token token)
{
    auto& d = *impl_;
    using Entry = TessellariumRecoveryAnchorJournalEntry;
    if (d.engine.persistedStateSafetyFaults.contains(
            BackupEnginePersistedStateSafetyFaultKind::recoveryAnchor) ||
        !d.env().isConsensusSynced())
        co_return;
    const auto refreshGeneration = d.engine.currentRecoveryLiveStateRefreshGeneration();
    const auto current = [&] {
        return refreshGeneration == d.engine.currentRecoveryLiveStateRefreshGeneration();
    };
    const auto url = d.journalURL();
    TessellariumRecoveryAnchorJournal journal;
    try {
        journal = readRecoveryAnchorJournal(url);
    } catch (const std::exception&) {
        co_return;
    }
    if (journal.entries.empty()) {
        d.engine.publishRecoveryAnchorJournal(std::move(journal));
        // Without an anchor no checkpoint can be found from the seed.
        d.engine.changeLiveState(
            [](BackupEngineLiveState& state) { state.lastSuccessfulSeedRecoveryCheckpointAt.reset(); });
        co_return;
    }

    // The evidence asked for: the payloads of the confirmed retained generations (all payloads while
    // no such set can be named) and those of the newest generation while it is not fully confirmed.
    std::vector<std::string> keys;
    std::optional<std::set<std::string>> filter;
    std::set<std::string> newestDigests;
    std::vector<std::vector<std::uint8_t>> eventPayloads;
    std::set<std::string> inEvents;
    std::set<std::string> inPending;
    const auto asked = [&](const std::string& digest) {
        return !filter || filter->contains(digest) || newestDigests.contains(digest);
    };
    try {
        auto listing = d.listBundleKeys(token);
        keys = co_await std::move(listing);
        std::tie(filter, newestDigests) =
            recoveryProtectionAnchorDigests(keys, journal.entries, kCheckpointKeepCount);
        if (!filter || !filter->empty() || !newestDigests.empty()) {
            auto events = d.env().walletAnchorPayloads(false, token);
            eventPayloads = co_await std::move(events);
            auto everything = d.env().walletAnchorPayloads(true, token);
            const auto withPending = co_await std::move(everything);
            for (const auto& payload : eventPayloads)
                if (const auto digest = crypto::sha256Hex(payload); asked(digest))
                    inEvents.insert(digest);
            for (const auto& payload : withPending)
                if (const auto digest = crypto::sha256Hex(payload);
                    asked(digest) && !inEvents.contains(digest))
                    inPending.insert(digest);
        }
    } catch (...) {
        co_return;
    }
    if (!current())
        co_return;

    std::vector<std::string> retained;
    if (authenticatesRetainedBundles) {
        try {
            auto refreshing = refreshRecoveryProtection(keys, eventPayloads, refreshGeneration, false, token);
            retained = co_await std::move(refreshing);
        } catch (const CancellationError&) {
            co_return;
        } catch (...) {
            retained.clear();
        }
        if (!current())
            co_return;
    } else {
        for (const auto& key : keys) {
            const auto generation = recoveryGenerationFromBundleKey(key);
            if (generation &&
                std::any_of(journal.entries.begin(), journal.entries.end(), [&](const Entry& entry) {
                    return entry.generation == *generation && asked(lowercasedPOSIX(entry.payloadSHA256));
                }))
                retained.push_back(key);
        }
    }
    d.engine.changeLiveState([&](BackupEngineLiveState& state) {
        state.retainedRecoveryBundleCount = static_cast<std::int64_t>(retained.size());
        state.recoveryBundlePruneStatus = recoveryBundleRetentionStatusText(
            state.availableRecoveryBundleObjectCount, static_cast<std::int64_t>(retained.size()));
        if (retained.empty())
            return;
        const auto newest = recoveryGenerationFromBundleKey(retained.front());
        if (!newest || *newest < state.latestRecoveryBundleGeneration)
            return;
        state.latestRecoveryBundleGeneration = *newest;
        state.latestRecoveryBundleKey = retained.front();
        if (state.latestRecoveryBundleUploadStatus == "Not created")
            state.latestRecoveryBundleUploadStatus = "Durable";
    });

    // Each entry moves to the status the evidence shows; an entry whose change fails keeps its status.
    std::set<std::int64_t> retainedGenerations;
    for (const auto& key : retained)
        if (const auto generation = recoveryGenerationFromBundleKey(key))
            retainedGenerations.insert(*generation);
    bool changed = false;
    std::set<std::int64_t> newlyConfirmed;
    for (const auto& entry : journal.entries) {
        const std::string digest = lowercasedPOSIX(entry.payloadSHA256);
        try {
            if (!retainedGenerations.empty() && isRecoveryAnchorAwaitingBroadcast(entry) &&
                !retainedGenerations.contains(entry.generation)) {
                markRecoveryAnchorObsoleteBundlePruned(entry.generation, digest, url);
                changed = true;
                continue;
            }
            if (entry.status == "supersededByCompactAnchor" || entry.status == "obsoleteBundlePruned" ||
                !asked(digest) || !retainedGenerations.contains(entry.generation))
                continue;
            if (inEvents.contains(digest)) {
                if (entry.status != "confirmed") {
                    markRecoveryAnchorConfirmed(entry.generation, digest, url);
                    changed = true;
                    newlyConfirmed.insert(entry.generation);
                }
            } else if (inPending.contains(digest)) {
                if (entry.status != "broadcasted") {
                    markRecoveryAnchorSeenInWalletEvents(entry.generation, digest, url);
                    changed = true;
                }
            } else if (entry.status == "broadcasted") {
                // Only a broadcast the wallet lost goes out again: a confirmed anchor that a partial
                // wallet listing leaves out would otherwise be paid for twice.
                markRecoveryAnchorMissingFromWallet(entry.generation, digest, url);
                changed = true;
            }
        } catch (const std::exception&) {
        }
    }
    if (changed) {
        try {
            journal = readRecoveryAnchorJournal(url);
        } catch (const std::exception&) {
            // What was read before the changes is published.
        }
    }
    if (!authenticatesRetainedBundles) {
        const auto kept = retainedRecoveryBundleKeys(keys, journal.entries, kCheckpointKeepCount);
        d.engine.changeLiveState([&](BackupEngineLiveState& state) {
            state.retainedRecoveryBundleCount = static_cast<std::int64_t>(kept.size());
            state.availableRecoveryBundleObjectCount = static_cast<std::int64_t>(keys.size());
            state.recoveryBundlePruneStatus = recoveryBundleRetentionStatusText(
                static_cast<std::int64_t>(keys.size()), static_cast<std::int64_t>(kept.size()));
        });
    }
    d.engine.publishRecoveryAnchorJournal(journal);

    // The newest generation fully confirmed: a warning that its anchor was late goes.
    std::int64_t newest = 0;
    for (const auto& entry : journal.entries)
        newest = std::max(newest, entry.generation);
    const bool newestIsLatest =
        newest >= 1 && newest == d.engine.liveState.get().latestRecoveryBundleGeneration;
    const bool newestConfirmed =
        newestIsLatest && checkpointAnchorStatusOfGeneration(journal.entries, newest) == "confirmed";
    // When the newest checkpoint became wholly confirmed: its live entries' latest change; none while
    // the newest is not confirmed, or without entries.
    if (journal.entries.empty() || newestIsLatest) {
        std::optional<CheckpointClock::time_point> confirmedAt;
        if (newestConfirmed)
            for (const auto& entry : journal.entries)
                if (entry.generation == newest && isLiveCheckpointEntry(entry))
                    confirmedAt = std::max(confirmedAt.value_or(entry.updatedAt), entry.updatedAt);
        d.engine.changeLiveState([confirmedAt](BackupEngineLiveState& state) {
            state.lastSuccessfulSeedRecoveryCheckpointAt = confirmedAt;
        });
    }
    if (newestConfirmed)
        d.clearStaleWarningAfterConfirmation(newest);
    // Zira hears of a generation that confirmed just now: a warp that timed out waiting for it may be
    // run again, and the deferred cleanup waiting on two confirmed copies looks again soon.
    if (newestConfirmed && newlyConfirmed.contains(newest))
        if (const auto warp = d.warpManifests())
            warp->recoveryGenerationConfirmed(newest);
}

} // namespace tess
