#include "engine/publication/BackupEngineDurableManifestPublication.h"

#include "core/BackupEngineError.h"
#include "core/TessellariumRuntimeCoordinationSnapshot.h"
#include "engine/publication/BackupEnginePendingSnapshot.h"
#include "renterd/RenterdServiceError.h"
#include "renterd/client/RenterdFailureClassification.h"
#include "renterd/objects/RenterdBackedObjectRecords.h"
#include "renterd/objects/RenterdFoundObjectKeys.h"

#include <algorithm>
#include <iterator>
#include <utility>

namespace tess {

namespace {

constexpr double kDurableCommitTimeoutSeconds = 900;
constexpr std::int64_t kSampleSizeLimit = 104857600;
constexpr std::size_t kSampleCount = 2;
constexpr double kFinalRetryDelaySeconds = 30;

BackupEngineError publicationStageError(const char* stage, const std::exception_ptr& failure)
{
    return BackupEngineError::stageFailed(stage, localizedDescription(failure));
}

// What the publication's waits kept of an object it writes, renames or removes no longer stands.
void forgetKept(const BackupEngineManifestPublication& publication, const std::string& key)
{
    if (publication.keptRecords)
        publication.keptRecords->forget(key);
}

// Deletions of the clean-up never fail the publication: the error that caused them is what counts.
QCoro::Task<void> deleteQuietly(BackupEngineManifestPublicationEnvironment& environment,
                                const BackupEngineManifestPublication& publication, std::string key,
                                std::stop_token token)
{
    forgetKept(publication, key);
    try {
        co_await environment.deleteBackupObject(std::move(key), token);
    } catch (...) {
    }
}

std::vector<std::string> requiredKeys(const std::string& manifestKey, const BackupEnginePendingSnapshotState& pending)
{
    std::vector<std::string> keys{manifestKey};
    keys.insert(keys.end(), pending.pendingPayloadKeys.begin(), pending.pendingPayloadKeys.end());
    return keys;
}

// `manifestKey` and the publication's payload keys, which the wait takes: given again first when an
// earlier wait took them (or a failure to give them again left none for a retried publication). Keys
// in `found` are left out: a wait handed `found` counts them as on the network without naming them
// (an object stays there once it is, contract pruning being off through the waits), and a large
// tree's second wait would otherwise spell out a million keys it only skips, a text and heap block
// each on top of the run at its largest.
std::vector<std::string> takeWaitKeys(const std::string& manifestKey,
                                      BackupEngineManifestPublication& publication,
                                      const RenterdFoundObjectKeys* found = nullptr)
{
    auto& held = publication.pendingSnapshot.pendingPayloadKeys;
    if (publication.remakePayloadKeys && held.empty())
        held = publication.remakePayloadKeys();
    std::vector<std::string> keys;
    keys.push_back(manifestKey);
    if (found) {
        for (const auto& key : held)
            if (auto text = key.str(); !found->contains(text))
                keys.push_back(std::move(text));
    } else {
        keys.reserve(held.size() + 1);
        for (const auto& key : held)
            keys.push_back(key.str());
    }
    std::vector<BackupEnginePayloadKeyText>().swap(held);
    return keys;
}

// The first wait's keys: the publication's own, taken when they can be given again.
std::vector<std::string> firstWaitKeys(const std::string& manifestKey, BackupEngineManifestPublication& publication)
{
    if (!publication.remakePayloadKeys)
        return requiredKeys(manifestKey, publication.pendingSnapshot);
    return takeWaitKeys(manifestKey, publication);
}

std::optional<RenterdServiceError> serviceErrorOf(const std::exception_ptr& failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const RenterdServiceError& error) {
        return error;
    } catch (...) {
        return std::nullopt;
    }
}

// What the first wait's failure leads to once the staging object is gone: a retry of the whole
// publication when the daemon only held buffered data and the payloads are on the network, else the
// stage error.
QCoro::Task<void> applyFirstWaitRetryRule(BackupEngineManifestPublicationEnvironment& environment,
                                          const BackupEngineManifestPublication& publication,
                                          std::exception_ptr failure, std::stop_token token)
{
    const auto serviceError = serviceErrorOf(failure);
    if (!serviceError || !serviceError->is(RenterdServiceError::Kind::bufferedBackupDataDidNotReachNetwork) ||
        publication.attempt + 1 >= publication.maximumAttempts)
        throw publicationStageError("Durable snapshot publication", failure);
    const auto keys = spelledOut(publication.pendingSnapshot.pendingPayloadKeys);
    std::optional<bool> allPresent;
    try {
        allPresent = co_await environment.allPendingPayloadObjectsPresentRemotely(keys, token);
    } catch (...) {
    }
    const bool firstAttempt = publication.attempt == 0;
    if (allPresent.value_or(false)) {
        bool cleaned = false;
        try {
            cleaned = co_await environment.cleanStaleLocalSlabMetadata(keys, token);
        } catch (...) {
        }
        if (cleaned)
            environment.appendActivity(
                firstAttempt ? "All pending payload objects were already present remotely, so Tessellarium cleaned "
                               "stale local renterd slab metadata before retrying the publication."
                             : "All pending payload objects were already present remotely, so Tessellarium cleaned "
                               "stale local renterd slab metadata before the final durable publication retry.");
        if (firstAttempt)
            throw DurablePublicationRetrySignal(serviceError->text(), std::nullopt);
        throw DurablePublicationRetrySignal(serviceError->text(), kFinalRetryDelaySeconds);
    }
    if (firstAttempt)
        throw DurablePublicationRetrySignal(serviceError->text(), std::nullopt);
    throw publicationStageError("Durable snapshot publication", failure);
}

// The stored bytes, held or made again.
QCoro::Task<std::string> storedManifestBytes(const BackupEngineManifestPublication& publication)
{
    if (!publication.manifestBytes.empty() || !publication.remakeManifestBytes)
        co_return publication.manifestBytes;
    co_return co_await publication.remakeManifestBytes();
}

QCoro::Task<void> runPublication(BackupEngineManifestPublicationEnvironment& environment,
                                 BackupEngineManifestPublication& publication, std::stop_token token)
{
    using Stage = BackupEngineFinalizePresentationStage;
    const auto& staging = publication.stagingKey;
    const auto& finalKey = publication.finalManifestKey;
    const auto redundancy = publication.pendingSnapshot.capturedRedundancySettings;
    std::exception_ptr failure;
    // What the first wait found on the network is handed to the second: between the two only the
    // manifest moves, so a payload found stored stays stored and is not read again, unless the daemon
    // was recovered in between (see the second wait).
    RenterdFoundObjectKeys foundBacked;
    std::uint64_t recoveriesAfterFirstWait = 0;

    environment.beginRenterdNetworkWait("Waiting for renterd to confirm all pending snapshot data reached hosts.");
    environment.advanceFinalizeProgress("Manifest", Stage::general, 0.42);
    try {
        forgetKept(publication, staging);
        // Bytes that can be remade are not held through the waits: they go to the upload as they are,
        // without a copy beside them.
        std::string bytes;
        if (publication.remakeManifestBytes && !publication.manifestBytes.empty())
            bytes = std::exchange(publication.manifestBytes, std::string());
        else
            bytes = co_await storedManifestBytes(publication);
        co_await environment.uploadBackupObject(std::move(bytes), staging, redundancy, token);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure)
        throw publicationStageError("Snapshot manifest upload", failure);

    environment.advanceFinalizeProgress("Securing", Stage::securingRemoteData, 0.56);
    try {
        co_await environment.waitForDurableNetworkCommit(firstWaitKeys(staging, publication),
                                                         kDurableCommitTimeoutSeconds, redundancy, token,
                                                         &foundBacked, publication.keptRecords);
        recoveriesAfterFirstWait = environment.daemonRecoveriesStarted();
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // The retry rule and a retried publication name the keys the wait took; without them there is
        // nothing to retry with.
        bool haveKeys = true;
        if (publication.remakePayloadKeys && publication.pendingSnapshot.pendingPayloadKeys.empty()) {
            try {
                publication.pendingSnapshot.pendingPayloadKeys = publication.remakePayloadKeys();
            } catch (...) {
                haveKeys = false;
            }
        }
        co_await deleteQuietly(environment, publication, staging, token);
        if (!haveKeys)
            throw publicationStageError("Durable snapshot publication", failure);
        co_await applyFirstWaitRetryRule(environment, publication, failure, token);
    }

    environment.advanceFinalizeProgress("Publishing", Stage::general, 0.74);
    // The first wait's list of every payload key has gone: its pages go back before the journal is
    // replaced, whose check of the written text reads every key again into buffers mapped apart from
    // the freed ones, and would otherwise stack them on top.
    relieveMemoryPressure();
    try {
        // A daemon that lost the staging object gets it again; the second wait covers the final key.
        if (!co_await environment.backupObjectExists(staging, token)) {
            forgetKept(publication, staging);
            auto bytes = co_await storedManifestBytes(publication);
            co_await environment.uploadBackupObject(std::move(bytes), staging, redundancy, token);
        }
        environment.recordProvisionalManifestKey(finalKey);
        environment.recordRunJournalPhase(BackupEngineRunJournalPhase::finalizingSnapshot,
                                          "Published a provisional manifest and is securing its recovery checkpoint.",
                                          finalKey);
        forgetKept(publication, staging);
        forgetKept(publication, finalKey);
        co_await environment.renameBackupObject(staging, finalKey, token);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        co_await deleteQuietly(environment, publication, staging, token);
        throw publicationStageError("Snapshot manifest publication", failure);
    }

    environment.advanceFinalizeProgress("Securing", Stage::securingRemoteData, 0.80);
    // The journal's rewrite and check are over: their buffers go back before the last wait spells out
    // every payload key again, rather than stay with the process beneath that list.
    relieveMemoryPressure();
    try {
        // The staging manifest is gone after the rename; the final one is read like any other.
        foundBacked.erase(staging);
        // A recovery of the daemon since the first wait (the staging check's read, the rename, or
        // another caller's) may have left a payload that wait found on the network only in a slab
        // buffer again: the second wait reads every payload once more, as the wait itself does after a
        // recovery it sees.
        if (environment.daemonRecoveriesStarted() != recoveriesAfterFirstWait) {
            foundBacked.clear();
            if (publication.keptRecords)
                publication.keptRecords->forgetAll();
        }
        // The last wait that names the payloads takes their keys: from here a failure ends the
        // publication without another attempt, and nothing after reads them.
        co_await environment.waitForDurableNetworkCommit(takeWaitKeys(finalKey, publication, &foundBacked),
                                                         kDurableCommitTimeoutSeconds, redundancy, token,
                                                         &foundBacked, publication.keptRecords);
    } catch (...) {
        failure = std::current_exception();
    }
    // What the waits found stored is not read again: it goes before the samples and the local cache's
    // copy of the manifest, which is made again here at the publication's largest, and so does the
    // last wait's list of every key; their pages go back to the system before that copy is made.
    foundBacked.clear();
    relieveMemoryPressure();
    if (failure) {
        co_await deleteQuietly(environment, publication, staging, token);
        co_await deleteQuietly(environment, publication, finalKey, token);
        throw publicationStageError("Snapshot manifest durable publication", failure);
    }

    environment.advanceFinalizeProgress("Verifying", Stage::general, 0.82);
    std::vector<std::string> verified;
    try {
        if (publication.packedEntries.empty())
            verified = co_await reverifyRemoteSamples(environment, publication.manifest, token);
        else
            verified = co_await reverifyRemoteSamples(
                environment, publication.packedEntries.size(),
                BackupEnginePackedSnapshotEntries::Reader(publication.packedEntries), token);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        co_await deleteQuietly(environment, publication, staging, token);
        co_await deleteQuietly(environment, publication, finalKey, token);
        throw publicationStageError("Snapshot remote verification", failure);
    }
    if (!verified.empty()) {
        std::string paths;
        for (const auto& path : verified)
            paths += (paths.empty() ? "" : ", ") + path;
        environment.appendActivity("Verified " + std::to_string(verified.size()) +
                                   " random remote backup sample(s) after renterd reported durable storage: " + paths +
                                   ".");
    }

    environment.advanceFinalizeProgress("Caching", Stage::general, 0.84);
    try {
        const auto bytes = co_await storedManifestBytes(publication);
        environment.writeCachedManifest(finalKey, bytes);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // The cache never lists a manifest whose publication did not complete.
        co_await deleteQuietly(environment, publication, finalKey, token);
        throw publicationStageError("Local manifest cache write", failure);
    }
}

} // namespace

DurablePublicationRetrySignal::DurablePublicationRetrySignal(std::string bufferedText,
                                                             std::optional<double> delaySeconds)
    : std::runtime_error("The durable snapshot publication will be retried because renterd still held " +
                         bufferedText + "."),
      bufferedText_(std::move(bufferedText)), delaySeconds_(delaySeconds)
{
}

bool isInternalPublicationHelperKey(std::string_view key)
{
    return key.starts_with(kStagingManifestKeyPrefix) || key.starts_with(kPublicationFlushKeyPrefix);
}

std::string stagingManifestKey(const std::string& finalManifestKey)
{
    return kStagingManifestKeyPrefix + finalManifestKey;
}

QCoro::Task<void> publishManifestDurably(BackupEngineManifestPublicationEnvironment& environment,
                                         BackupEngineManifestPublication& publication, std::stop_token token)
{
    std::exception_ptr failure;
    try {
        co_await runPublication(environment, publication, token);
    } catch (...) {
        failure = std::current_exception();
    }
    // A publication that did not complete may have left any object in any state.
    if (failure && publication.keptRecords)
        publication.keptRecords->forgetAll();
    environment.noteRenterdNetworkProgress();
    environment.setPublishingCurrentBatchToHosts(false);
    if (failure)
        std::rethrow_exception(failure);
}

bool isRemoteSampleCandidate(const BackupEngineSnapshotEntry& entry)
{
    return entry.kind == BackupEngineSnapshotEntryKind::file && entry.size <= kSampleSizeLimit &&
           entry.contentChecksumSHA256 && !entry.sortedPayloadParts().empty();
}

QCoro::Task<std::vector<std::string>> reverifyRemoteSamples(BackupEngineManifestPublicationEnvironment& environment,
                                                            const BackupEngineSnapshotManifest& manifest,
                                                            std::stop_token token)
{
    co_return co_await reverifyRemoteSamples(
        environment, manifest.entries.size(),
        [&manifest](std::size_t index) -> const BackupEngineSnapshotEntry& {
            return manifest.entries[index];
        },
        token);
}

QCoro::Task<std::vector<std::string>>
reverifyRemoteSamples(BackupEngineManifestPublicationEnvironment& environment, std::size_t entryCount,
                      std::function<const BackupEngineSnapshotEntry&(std::size_t)> entryAt,
                      std::stop_token token)
{
    // The candidates are chosen by their place in the manifest and only the samples are copied: a
    // copy of every candidate would hold a large tree's file entries once more.
    std::vector<std::size_t> candidates;
    for (std::size_t index = 0; index < entryCount; ++index)
        if (isRemoteSampleCandidate(entryAt(index)))
            candidates.push_back(index);
    std::random_device random;
    std::mt19937_64 generator(random());
    std::shuffle(candidates.begin(), candidates.end(), generator);
    if (candidates.size() > kSampleCount)
        candidates.resize(kSampleCount);
    std::vector<BackupEngineSnapshotEntry> samples;
    for (const auto index : candidates)
        samples.push_back(entryAt(index));
    candidates.clear();
    candidates.shrink_to_fit();
    std::vector<std::string> verified;
    for (const auto& entry : samples) {
        co_await environment.verifyRemoteEntry(entry, token);
        verified.push_back(entry.path);
    }
    co_return verified;
}

void recordProvisionalManifestKey(BackupEnginePendingSnapshot& pendingSnapshot,
                                  const std::function<void()>& reloadManifestIndex,
                                  const std::optional<std::string>& finalKey)
{
    pendingSnapshot.recordProvisionalManifestKey(finalKey);
    reloadManifestIndex();
}

} // namespace tess
