#pragma once

#include "engine/controller/BackupEngineLiveState.h"
#include "engine/journals/BackupEnginePendingSnapshotState.h"
#include "engine/journals/BackupEngineRunJournalState.h"
#include "engine/model/BackupEnginePackedSnapshotEntries.h"
#include "engine/model/BackupEngineSnapshotManifest.h"
#include "renterd/records/RenterdUploadSettingsRecords.h"

#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <random>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <qcoro/qcorotask.h>

namespace tess {

class BackupEnginePendingSnapshot;
class RenterdBackedObjectRecords;
class RenterdFoundObjectKeys;
class RenterdService;

constexpr const char* kStagingManifestKeyPrefix = "__tessellarium_internal/staging_manifest_";
constexpr const char* kPublicationFlushKeyPrefix = "__tessellarium_internal/flush_";

// A staging manifest or a durable-commit filler: what an interrupted publication may leave behind.
bool isInternalPublicationHelperKey(std::string_view key);
// The staging key of a final manifest key.
std::string stagingManifestKey(const std::string& finalManifestKey);

// Asks the publication flow to publish again, after the delay when one is given: the daemon still
// held buffered data, but every payload was already on the network.
class DurablePublicationRetrySignal : public std::runtime_error {
public:
    DurablePublicationRetrySignal(std::string bufferedText, std::optional<double> delaySeconds);
    const std::string& bufferedText() const { return bufferedText_; }
    std::optional<double> delaySeconds() const { return delaySeconds_; }

private:
    std::string bufferedText_;
    std::optional<double> delaySeconds_;
};

// What a durable publication needs of the daemon, the journals, the cache and the presentation.
class BackupEngineManifestPublicationEnvironment {
public:
    virtual ~BackupEngineManifestPublicationEnvironment() = default;

    // The daemon.
    virtual QCoro::Task<void> uploadBackupObject(std::string bytes, std::string key,
                                                 RenterdUploadRedundancySettings redundancy, std::stop_token token) = 0;
    // Without redundancy the daemon's own settings apply. With `foundBacked`, the required objects in it
    // count as found on the network and are not read again, and those the wait finds there join it.
    // With `kept`, the records the wait reads of the objects it finds there are handed to it.
    virtual QCoro::Task<void>
    waitForDurableNetworkCommit(std::vector<std::string> requiredKeys, double timeout,
                                std::optional<RenterdUploadRedundancySettings> redundancy,
                                std::stop_token token, RenterdFoundObjectKeys* foundBacked,
                                RenterdBackedObjectRecords* kept) = 0;
    // How many daemon recoveries the waits' transfer has started so far: one between two waits may
    // leave an object the first found on the network only in a slab buffer again.
    virtual std::uint64_t daemonRecoveriesStarted() const = 0;
    // Whether the object exists in the backup bucket.
    virtual QCoro::Task<bool> backupObjectExists(std::string key, std::stop_token token) = 0;
    virtual QCoro::Task<void> renameBackupObject(std::string from, std::string to, std::stop_token token) = 0;
    virtual QCoro::Task<void> deleteBackupObject(std::string key, std::stop_token token) = 0;
    virtual QCoro::Task<bool> allPendingPayloadObjectsPresentRemotely(std::vector<std::string> keys,
                                                                      std::stop_token token) = 0;
    // Whether the cleaning succeeded.
    virtual QCoro::Task<bool> cleanStaleLocalSlabMetadata(std::vector<std::string> keys, std::stop_token token) = 0;

    // The engine.
    virtual void recordProvisionalManifestKey(const std::optional<std::string>& finalKey) = 0;
    virtual void recordRunJournalPhase(BackupEngineRunJournalPhase phase, const std::string& reason,
                                       const std::optional<std::string>& manifestKey) = 0;
    // Downloads, decodes and checks one entry's content against its size and SHA-256.
    virtual QCoro::Task<void> verifyRemoteEntry(BackupEngineSnapshotEntry entry, std::stop_token token) = 0;
    virtual void writeCachedManifest(const std::string& key, const std::string& bytes) = 0;

    // The presentation.
    virtual void beginRenterdNetworkWait(const std::string& text) = 0;
    virtual void noteRenterdNetworkProgress() = 0;
    virtual void advanceFinalizeProgress(const std::string& text, BackupEngineFinalizePresentationStage stage,
                                         double fraction) = 0;
    virtual void setPublishingCurrentBatchToHosts(bool publishing) = 0;
    virtual void appendActivity(const std::string& text) = 0;
};

struct BackupEngineManifestPublication {
    std::string manifestBytes;
    // Gives the same stored bytes again (read back from where they wait outside memory, or made again
    // from `manifest`). With it the bytes are let go once the staging object is written, and given
    // again only for a re-upload and for the local cache: a large tree's compressed manifest is
    // otherwise held through both durability waits, where the run is at its largest. None:
    // `manifestBytes` is held throughout.
    std::function<QCoro::Task<std::string>()> remakeManifestBytes;
    std::string stagingKey;
    BackupEnginePendingSnapshotState pendingSnapshot;
    // Gives the pending snapshot's payload keys again, the same ones. With it the first durability wait
    // takes `pendingSnapshot`'s keys instead of a copy of them, and they are given again only for a
    // retry and for the second wait: a large tree's keys are otherwise held once more through the
    // first wait and the journal's replacement after it, where the run is at its largest. None: the
    // keys are held throughout, up to the second wait.
    std::function<std::vector<BackupEnginePayloadKeyText>()> remakePayloadKeys;
    std::int64_t attempt = 0;
    std::int64_t maximumAttempts = 3;
    std::string finalManifestKey;
    BackupEngineSnapshotManifest manifest;
    // The manifest's entries held packed, for a publication that holds them so through the waits
    // (`manifest.entries` is then empty): a large tree's entries at half the room. Empty: the
    // manifest's own entries are read.
    BackupEnginePackedSnapshotEntries packedEntries;
    // Where the durable waits hand the records they read, for the run's recovery checkpoint; the
    // publication tells it of every object it writes, renames or removes. None: nothing is kept.
    RenterdBackedObjectRecords* keptRecords = nullptr;
};

// Staging upload, durability wait, journaled marker, rename, second wait, random samples checked on
// the network, local cache. Any failure after the staging upload removes what it created remotely.
// Throws stageFailed or DurablePublicationRetrySignal. The publication is read, never copied (it holds
// every entry of the snapshot twice): the caller keeps it alive until the task has ended. Only its
// `manifestBytes` change, emptied after the staging upload when they can be remade, and its pending
// snapshot's payload keys, which the second durability wait takes (no attempt follows that wait), and
// the first one too when they can be remade (given again on that wait's failure, for a retry).
QCoro::Task<void> publishManifestDurably(BackupEngineManifestPublicationEnvironment& environment,
                                         BackupEngineManifestPublication& publication, std::stop_token token = {});

// Whether an entry may be a remote sample: a file of at most 100 MiB with a checksum and a payload.
bool isRemoteSampleCandidate(const BackupEngineSnapshotEntry& entry);
// At most two random sample candidates, downloaded and checked one after another; the verified paths.
// The manifest is read, never copied: the caller keeps it alive until the task has ended.
QCoro::Task<std::vector<std::string>> reverifyRemoteSamples(BackupEngineManifestPublicationEnvironment& environment,
                                                            const BackupEngineSnapshotManifest& manifest,
                                                            std::stop_token token = {});
// The same over the `entryCount` entries `entryAt` gives, each reference read before the next call.
QCoro::Task<std::vector<std::string>>
reverifyRemoteSamples(BackupEngineManifestPublicationEnvironment& environment, std::size_t entryCount,
                      std::function<const BackupEngineSnapshotEntry&(std::size_t)> entryAt,
                      std::stop_token token = {});

// Writes the pending snapshot with the marker set (or cleared), then reloads the manifest index so
// that a provisional manifest stays out of it.
void recordProvisionalManifestKey(BackupEnginePendingSnapshot& pendingSnapshot,
                                  const std::function<void()>& reloadManifestIndex,
                                  const std::optional<std::string>& finalKey);

} // namespace tess
