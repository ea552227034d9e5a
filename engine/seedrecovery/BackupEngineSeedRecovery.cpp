/*
 * Recovers an installation from a seed phrase: discovery through `checkpoints_` yields a decoded
 * recovery bundle, which a dry run only reports on and a restore installs.
 * `restoreMetadataFromSeed` publishes live state and handles failure around
 * `installMetadataGeneration`, which does the ordered work. That order is validation, the local
 * install journal, the daemon database, the manifest caches, object records, manifest objects,
 * settings, the anchor journal, and last the removal of the install journal. While the install
 * journal stands, the generation counts as partly installed and the same seed must finish it. The
 * daemon and the settings owners are reached through the functions in `environment_`, which may be
 * empty and are tested before use.
 */
#include "engine/seedrecovery/BackupEngineSeedRecovery.h"

#include "core/BackupEngineError.h"
#include "core/TessellariumInternetUsagePolicy.h"
#include "core/TessellariumSettingsProviding.h"
#include "core/TessellariumSettingsStore.h"
#include "core/runtime/Cancellation.h"
#include "engine/model/EngineJSON.h"
#include "engine/recovery/BackupEngineRecoveryCheckpoints.h"
#include "engine/recovery/BackupEngineRecoveryWarpManifests.h"
#include "engine/recovery/TessellariumCompactRecoveryLocator.h"
#include "engine/recovery/TessellariumRecoveryAnchorChunk.h"
#include "engine/recovery/TessellariumRecoveryAnchorJournalFile.h"
#include "engine/restore/BackupEngineSharedUtilities.h"
#include "engine/retention/BackupEngineRetentionPolicy.h"
#include "engine/scan/BackupEngineSourceConfiguration.h"
#include "engine/scan/BackupEngineSourceExclusions.h"
#include "engine/seedrecovery/BackupEngineSeedRecoveryInstall.h"
#include "engine/startup/TessellariumRecoveryCheckpointHelpers.h"
#include "engine/startup/TessellariumRecoveryGenerations.h"
#include "platform/TimeSource.h"
#include "platform/base/AtomicFile.h"
#include "platform/base/Crypto.h"
#include "renterd/RenterdService.h"
#include "renterd/configuration/TessellariumRedundancyPreset.h"
#include "renterd/configuration/TessellariumRedundancySettingsStore.h"
#include "renterd/internet/TessellariumInternetUsageService.h"
#include "renterd/objects/RenterdObjectTransfer.h"
#include "renterd/records/RenterdJSON.h"
#include "renterd/records/RenterdObjectRecords.h"
#include "renterd/seedrecovery/RenterdSeedRecovery.h"
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>

#include <algorithm>
#include <cctype>

namespace tess {

namespace {

// The stage names carried by the errors of `importRecoveredObjectMetadata`. The first covers
// reading a record from the daemon, also when it is read back after an import; the second covers
// decoding, importing and an import that did not take.
constexpr const char* kVerificationStage = "Seed recovery object metadata verification";
constexpr const char* kImportStage = "Seed recovery object metadata import";

// The bucket name comes out of the bundle, so it is held against the two buckets a recovery may
// write to before the daemon is asked anything. Another name fails the import as a whole; the
// record is not skipped.
bool isRecoveredBucket(const std::string& bucket)
{
    return bucket == kRecoveryBackupBucket || bucket == kRecoveryWarpBucket;
}

} // namespace

// Binds the recovery to the running services. Every function in the result captures its services
// by reference, so all the arguments must outlive the returned environment and each copy of it.
BackupEngineSeedRecoveryEnvironment makeRenterdSeedRecoveryEnvironment(RenterdService& service,
                                                                       TessellariumRedundancySettingsStore& redundancy,
                                                                       TessellariumInternetUsageService& internetUsage,
                                                                       TessellariumSettingsProviding& engineSettings,
                                                                       BackupEngineRetentionPolicyStore& retention)
{
    BackupEngineSeedRecoveryEnvironment environment;
    // This lambda and the ones like it below are coroutines. Their parameters are kept in the
    // coroutine frame, but `service` is reached through the closure, so the function object must
    // stay alive until the task it returned has finished.
    environment.objectMetadataJSON = [&service](std::string key, std::string bucket,
                                                std::stop_token token) -> QCoro::Task<std::optional<std::string>> {
        co_return co_await service.fetchObjectMetadata(std::move(key), std::move(bucket), token);
    };
    // `replacesStaleRecord` is true when the daemon already has a record under this key that is
    // incomplete, and false when it has none. `importRecoveredObjectMetadata` decides which from
    // its first look at the record.
    environment.importRecoveredObjectRecord = [&service](std::string record, std::string key, std::string bucket,
                                                         bool replacesStaleRecord,
                                                         std::stop_token token) -> QCoro::Task<void> {
        co_await service.seedRecovery().importRecoveredObjectRecord(std::move(record), std::move(key),
                                                                    std::move(bucket), replacesStaleRecord, token);
    };
    // The redundancy comes from the `protection` handed in, not from the preset selected at the
    // moment, because the recovered settings are restored only after the manifests are stored.
    environment.storeRecoveredManifest = [&service](std::string bytes, std::string key,
                                                    TessellariumRedundancyPreset protection,
                                                    std::stop_token token) -> QCoro::Task<void> {
        (void)co_await service.objectTransfer().uploadBackupObject(std::move(bytes), std::move(key),
                                                             uploadRedundancy(protection), token);
    };
    environment.installRecoveredDaemonDatabase = [&service](std::string database,
                                                            std::stop_token token) -> QCoro::Task<void> {
        co_await service.seedRecovery().verifyRecoveredCursorInCompactConsensus(std::move(database), token);
    };
    // Each key in the settings of the choice's owner; in the program they are all one settings store.
    const auto owner = [&redundancy, &internetUsage, &engineSettings, &retention](
                           const std::string& key) -> TessellariumSettingsProviding& {
        if (key == TessellariumRedundancySettingsStore::kSettingsKey)
            return redundancy.userDefaults;
        if (key == BackupEnginePersistedRetentionPolicy::kSettingsKey)
            return retention.settings();
        if (key == "TessellariumInternetUsagePolicy" || key == TessellariumInternetUsageService::kCustomUploadSettingsKey ||
            key == TessellariumInternetUsageService::kCustomDownloadSettingsKey)
            return internetUsage.settings();
        // Keys that no branch above claims, such as the backup configuration and the source folder
        // paths, belong to the engine's own settings.
        return engineSettings;
    };
    // `owner` is copied into the closure because the local variable is gone by the time this runs.
    // The references inside the copy still point at the objects the caller passed in.
    environment.writeAppConfigurationSettings = [owner](const plist::Dictionary& values) {
        // Collects the distinct stores behind the keys. When all nine values belong to one store
        // the set has one element and the single-step write can be used; with two different stores
        // it has two and each value is set on its own.
        std::set<TessellariumSettingsProviding*> owners;
        for (const auto& [key, value] : values)
            owners.insert(&owner(key));
        // The cast gives null when the single owner is some other implementation of the settings
        // interface. The code then falls through to the value-by-value path, as it does for
        // several owners.
        auto* store = owners.size() == 1 ? dynamic_cast<TessellariumSettingsStore*>(*owners.begin()) : nullptr;
        if (store) {
            // One settings file: the exact surface written as one step under the store's lock, then its
            // legacy values moved and its cache read again, each under the lock of its own.
            {
                std::lock_guard lock(store->lock());
                store->restoreAppConfigurationSettings(values);
            }
            // Only the keys just written are handed to the migration, so a restore does not move
            // legacy values of settings it did not touch.
            std::set<std::string> keys;
            for (const auto& [key, value] : values)
                keys.insert(key);
            {
                std::lock_guard lock(store->lock());
                (void)store->migrateLegacyValues(keys);
            }
            // The reload comes last, after both the write and the migration, so that the read-back
            // in `restoreRecoverySettings` meets the result of the two together.
            std::lock_guard lock(store->lock());
            store->reload();
            return;
        }
        // Without a single store there is no common step: each value goes to its owner, then each
        // owner is synchronized once, however many keys it has. The results of `synchronize` are
        // not looked at here; `restoreRecoverySettings` judges the write by reading every key
        // back.
        for (const auto& [key, value] : values)
            owner(key).setValue(value, key);
        for (auto* settings : owners)
            (void)settings->synchronize();
    };
    environment.readAppConfigurationSetting = [owner](const std::string& key) { return owner(key).object(key); };
    // The owners answer from state of their own, so after a write they must be told to read the
    // settings again. `restoreRecoverySettings` calls this after the read-back and before it asks
    // for `activeOwnerChoices`.
    environment.reloadOwnerChoices = [&redundancy, &internetUsage, &retention] {
        retention.reload();
        redundancy.reloadRedundancyPresetFromSettings();
        internetUsage.reloadSettings();
    };
    // Fills in only what these three owners hold: backup level, protection level and the internet
    // choices. The backup configuration and the common documents flag stay at their defaults here,
    // and `restoreRecoverySettings` adds them from the engine.
    environment.activeOwnerChoices = [&redundancy, &internetUsage, &retention] {
        TessellariumRecoveryAppConfiguration active;
        active.backupLevel = recoveryBackupLevel(retention.policy.get().normalized());
        active.protectionLevel = redundancy.selectedPreset.get();
        const auto internet = internetUsage.state.get();
        active.internetPolicyRawValue = std::string(rawValue(internet.policy));
        active.customUploadMegabitsPerSecond = internet.customUploadMegabitsPerSecond;
        active.customDownloadMegabitsPerSecond = internet.customDownloadMegabitsPerSecond;
        return active;
    };
    return environment;
}

// Maps a carried configuration to the settings keys without writing anything. The keys must stay
// in step with the `names` list in `restoreRecoverySettings`: a key added only here would be
// written but never read back, and a name added only there would be looked up among values that do
// not have it.
plist::Dictionary recoveryAppConfigurationSettings(const TessellariumRecoveryAppConfiguration& configuration)
{
    // Normalized once, so that the encoded configuration and the separate list of folder paths
    // below describe the same folders. With the folders /a and /b, both keys carry /a and /b in
    // that order.
    const auto normalized = configuration.backupConfiguration.normalized();
    const auto bytes = encodeBackupEngineConfiguration(normalized);
    plist::Array paths;
    for (const auto& folder : normalized.sourceFolders)
        paths.emplace_back(folder.path);
    // The level is turned into a retention policy and checked while the values are still being
    // built. If this throws, `restoreRecoverySettings` has not yet called the writer.
    const auto retention = BackupEnginePersistedRetentionPolicy::validated(recoveryRetentionPolicy(configuration.backupLevel));
    plist::Dictionary values;
    values.emplace("SavedBackupConfigurationData", plist::Value(plist::Data(bytes.begin(), bytes.end())));
    values.emplace("SavedSourceDirectoryPaths", plist::Value(std::move(paths)));
    values.emplace("TessellariumSourceExclusionDefaultsVersion", plist::Value(std::int64_t{3}));
    values.emplace(BackupEnginePersistedRetentionPolicy::kSettingsKey, plist::Value(plist::Data(retention.begin(), retention.end())));
    values.emplace(TessellariumRedundancySettingsStore::kSettingsKey,
                   plist::Value(std::string(rawValue(configuration.protectionLevel))));
    // The internet policy travels as its raw text and is not decoded here.
    // `restoreRecoverySettings` later compares it with the raw value of the policy the internet
    // service really holds.
    values.emplace("TessellariumInternetUsagePolicy", plist::Value(configuration.internetPolicyRawValue));
    values.emplace(TessellariumInternetUsageService::kCustomUploadSettingsKey,
                   plist::Value(configuration.customUploadMegabitsPerSecond));
    values.emplace(TessellariumInternetUsageService::kCustomDownloadSettingsKey,
                   plist::Value(configuration.customDownloadMegabitsPerSecond));
    values.emplace("TessellariumICloudFreeBackupSourceEnabled", plist::Value(configuration.commonDocumentsEnabled));
    return values;
}

// Restores the customer's choices and proves it twice. The read-back shows that the stores hold
// the exact values; the comparison after the reload shows that the owners act on them. A failure
// in either throws while the install journal is still on disk, so the generation stays unfinished
// and a rerun with the same seed repeats this step.
void BackupEngineSeedRecovery::restoreRecoverySettings(const TessellariumRecoveryAppConfiguration& configuration)
{
    constexpr const char* stage = "Seed recovery settings restore";
    // Every value is made before anything is written, so that a carried choice that cannot be written
    // (a retention level that is no preset) writes nothing.
    const auto values = recoveryAppConfigurationSettings(configuration);
    // All four functions are required before the first write. Testing each one where it is used
    // could leave settings written with no means to read them back or activate them.
    if (!environment_.writeAppConfigurationSettings || !environment_.readAppConfigurationSetting ||
        !environment_.reloadOwnerChoices || !environment_.activeOwnerChoices)
        throw BackupEngineError::stageFailed(stage, "Restoring the recovered settings is not available.");
    // A freeze on the owner's settings stops the restore before the write, so the settings keep
    // the values they had.
    if (needs_.isOwnerFreezeActive())
        throw BackupEngineError::stageFailed(stage, TessellariumSettingsStore::kFrozenMessage);
    environment_.writeAppConfigurationSettings(values);

    // Joins names for the error texts: backupLevel and internetPolicy become "backupLevel,
    // internetPolicy".
    const auto joined = [](const std::vector<std::string>& names) {
        std::string text;
        for (const auto& name : names)
            text += (text.empty() ? "" : ", ") + name;
        return text;
    };
    // In the order of the surface, each by the name of the choice it carries.
    static const std::vector<std::pair<std::string, std::string>> names = {
        {"SavedBackupConfigurationData", "backupConfiguration"},
        {"SavedSourceDirectoryPaths", "sourceFolders"},
        {"TessellariumSourceExclusionDefaultsVersion", "sourceExclusionDefaults"},
        {BackupEnginePersistedRetentionPolicy::kSettingsKey, "backupLevel"},
        {TessellariumRedundancySettingsStore::kSettingsKey, "protectionLevel"},
        {"TessellariumInternetUsagePolicy", "internetPolicy"},
        {TessellariumInternetUsageService::kCustomUploadSettingsKey, "uploadSpeedLimit"},
        {TessellariumInternetUsageService::kCustomDownloadSettingsKey, "downloadSpeedLimit"},
        {"TessellariumICloudFreeBackupSourceEnabled", "commonDocuments"},
    };
    // Gathers every key that differs instead of stopping at the first, so that one error names all
    // the choices that did not take. The comparison is with the very values that were written, not
    // with a fresh encoding.
    std::vector<std::string> unread;
    for (const auto& [key, name] : names)
        if (environment_.readAppConfigurationSetting(key) != values.at(key))
            unread.push_back(name);
    if (!unread.empty())
        throw BackupEngineError::stageFailed(stage, "The recovered settings file did not read back exactly for: " +
                                                        joined(unread) + ". The recovery transaction remains retryable.");

    // The owners and the engine's source configuration are loaded again only once the read-back
    // has passed, so that they do not take up values the stores did not keep. Both must come
    // before the comparison below, which would otherwise look at the choices from before the
    // restore.
    environment_.reloadOwnerChoices();
    needs_.loadSourceConfiguration();
    // The choices as their owners hold them now, against the carried ones read as the owners read them.
    auto active = environment_.activeOwnerChoices();
    // The source folders are not among the choices `activeOwnerChoices` can tell; the engine holds
    // them, so they are taken from there.
    active.backupConfiguration = needs_.heldConfiguration().normalized();
    // The flag is derived from the selected presets on both sides, here and for `carried` below.
    // The comparison therefore rests on the selection the engine uses and not on the separately
    // carried flag.
    active.commonDocumentsEnabled = active.backupConfiguration.protectionSourceSelection.presets.contains(
        BackupEngineProtectionSourcePreset::commonDocuments);
    // The carried choices go through the same conversions as the active ones, so a difference that
    // normalization alone makes is not reported as a failed activation. The backup level, for
    // instance, is turned into a policy, normalized and turned back into a level, just as the
    // active one was derived from the normalized policy.
    auto carried = configuration;
    carried.backupConfiguration = configuration.backupConfiguration.normalized();
    carried.backupLevel = recoveryBackupLevel(recoveryRetentionPolicy(configuration.backupLevel).normalized());
    carried.commonDocumentsEnabled = carried.backupConfiguration.protectionSourceSelection.presets.contains(
        BackupEngineProtectionSourcePreset::commonDocuments);
    // An empty result means that every compared choice is active. Otherwise the names go into the
    // error, which leaves the recovery to be retried.
    const auto inactive =
        differingSettingNames(carried, active, presetHomeDirectoryPath(BackupEngineProtectionSourceSelection{}));
    if (!inactive.empty())
        throw BackupEngineError::stageFailed(stage, "The recovered customer choices did not activate exactly for: " +
                                                        joined(inactive) + ". The recovery transaction remains retryable.");
}

// `checkpoints` may be null. The dry run and `restoreMetadataFromSeed` test for it and fail with a
// stage error, while `installMetadataGeneration` relies on its caller having done so.
BackupEngineSeedRecovery::BackupEngineSeedRecovery(
    Needs needs, std::shared_ptr<BackupEngineRecoveryCheckpoints> checkpoints,
    BackupEngineSeedRecoveryEnvironment environment)
    : needs_(std::move(needs)), checkpoints_(std::move(checkpoints)), environment_(std::move(environment))
{
}

// Goes through the records one at a time: look, import if needed, look again. Returns how many
// were imported and how many were already complete, so five records of which three were complete
// give 2 and 3. The first failure ends the run but leaves earlier imports in the daemon; a rerun
// finds those complete and counts them as verified, which is what lets a stopped recovery
// continue.
QCoro::Task<std::pair<std::int64_t, std::int64_t>>
BackupEngineSeedRecovery::importRecoveredObjectMetadata(std::vector<TessellariumRecoveryObjectMetadataJSONRecord> records,
                                                        std::stop_token token)
{
    std::int64_t imported = 0;
    std::int64_t verified = 0;
    const std::string count = std::to_string(records.size());
    std::int64_t position = 0;
    for (auto& record : records) {
        // Counted from 1 for the texts, so the second of five records reads "2 of 5".
        ++position;
        const std::string ordinal = std::to_string(position) + " of " + count;
        {
            auto state = needs_.liveState.get();
            state.activityDescription = "Verifying recovered object " + ordinal + ".";
            needs_.publishLiveState(std::move(state));
        }
        // Reads the daemon's record and says whether it is complete; none when there is no record.
        const auto inspect = [&]() -> QCoro::Task<std::optional<bool>> {
            // Since every record is inspected before it is imported, this test also keeps a record
            // with an unsupported bucket from ever reaching the import.
            if (!isRecoveredBucket(record.bucket))
                throw BackupEngineError::stageFailed(kVerificationStage,
                                                     "The recovery bundle names an unsupported storage namespace.");
            if (!environment_.objectMetadataJSON)
                throw BackupEngineError::stageFailed(kVerificationStage,
                                                     "Reading the storage daemon's object records is not available.");
            auto json = co_await environment_.objectMetadataJSON(record.key, record.bucket, token);
            // No record and an incomplete record are kept apart: the first gives nullopt, the
            // second false. Both lead to an import, but only the second is a replacement.
            if (!json)
                co_return std::nullopt;
            // Text that does not decode as object metadata throws here. On the first look this
            // becomes a verification failure, so an unreadable record is not taken for an absent
            // one and overwritten.
            co_return isCompleteRecoveredObject(decodeRenterdJSON<RenterdObjectMetadata>(*json));
        };
        std::optional<bool> existing;
        std::exception_ptr failure;
        try {
            existing = co_await inspect();
        } catch (const CancellationError&) {
            // Cancellation passes through unchanged, so that a recovery that was stopped is not
            // told as a storage failure.
            throw;
        } catch (...) {
            failure = std::current_exception();
        }
        // Errors of every other kind are wrapped, a `BackupEngineError` from `inspect` included,
        // so that the text names the record's position and bucket.
        if (failure)
            throw BackupEngineError::stageFailed(kVerificationStage, "Could not inspect record " + ordinal + " in " +
                                                                         record.bucket + ": " + engineErrorText(failure));
        // A complete record is kept as the daemon has it. The bundled copy is not decoded or
        // compared, so bad base64 in it does not matter in this case.
        if (existing && *existing) {
            ++verified;
            continue;
        }
        auto bytes = engine::decodeBase64(record.metadataJSONBase64);
        if (!bytes)
            throw BackupEngineError::stageFailed(kImportStage,
                                                 "Record " + ordinal + " in " + record.bucket + " is not valid base64.");
        try {
            if (!environment_.importRecoveredObjectRecord)
                throw BackupEngineError::stageFailed(kImportStage,
                                                     "Importing object records into the storage daemon is not available.");
            // Here `existing` is either empty or false, so `has_value()` says whether an
            // incomplete record is in the way. No record passes false; an incomplete one passes
            // true.
            co_await environment_.importRecoveredObjectRecord(std::string(bytes->begin(), bytes->end()), record.key,
                                                              record.bucket, existing.has_value(), token);
            // The import's own return is not taken as proof. The record counts as imported only
            // when the daemon gives it back complete.
            const auto after = co_await inspect();
            if (!after || !*after)
                throw BackupEngineError::stageFailed(kImportStage, "Record " + ordinal + " in " + record.bucket +
                                                                       " was not readable after import.");
        } catch (const CancellationError&) {
            throw;
        } catch (const BackupEngineError&) {
            // An error of the engine's own kind already names its stage and keeps it. Only foreign
            // exceptions are wrapped below with the record's position and bucket.
            throw;
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure)
            throw BackupEngineError::stageFailed(kImportStage, "Record " + ordinal + " in " + record.bucket +
                                                                   " failed safely: " + engineErrorText(failure));
        ++imported;
    }
    co_return std::pair{imported, verified};
}

// Uploads the recovered manifests that the daemon has no record for and returns how many that
// were: four manifests of which three are known give 1. It runs after
// `importRecoveredObjectMetadata`, so a manifest whose record that import brought back is not
// uploaded a second time.
QCoro::Task<std::int64_t>
BackupEngineSeedRecovery::restoreRecoveredManifestObjects(std::vector<TessellariumRecoveredBackupManifest> manifests,
                                                          TessellariumRedundancyPreset protection, std::stop_token token)
{
    std::int64_t stored = 0;
    for (auto& manifest : manifests) {
        // Tested inside the loop, so an empty list of manifests succeeds even where these
        // functions are not set.
        if (!environment_.objectMetadataJSON || !environment_.storeRecoveredManifest)
            throw BackupEngineError::stageFailed("Seed recovery Backup index install",
                                                 "Storing recovered manifests is not available.");
        // Any record under the key is enough to skip the upload; its contents are not examined
        // here.
        if (co_await environment_.objectMetadataJSON(manifest.manifestKey, std::string(kRecoveryBackupBucket), token))
            continue;
        co_await environment_.storeRecoveredManifest(
            std::string(manifest.compressedManifest.begin(), manifest.compressedManifest.end()), manifest.manifestKey,
            protection, token);
        ++stored;
    }
    co_return stored;
}

// Shorthand for a run limited by generation and bundle hash alone. Whether pending anchors count
// is left at the request type's default.
QCoro::Task<TessellariumSeedRecoveryDryRunReport> BackupEngineSeedRecovery::runSeedRecoveryDryRun(
    std::string normalizedSeedPhrase, std::optional<std::int64_t> exactGeneration,
    std::optional<std::string> exactBundleHashSHA256, std::stop_token token)
{
    TessellariumSeedRecoveryDryRunRequest request;
    request.exactGeneration = exactGeneration;
    request.exactBundleHashSHA256 = std::move(exactBundleHashSHA256);
    co_return co_await runSeedRecoveryDryRun(std::move(normalizedSeedPhrase), std::move(request), token);
}

// Uses the same discovery as a restore but ends in a report: this method installs no manifests,
// records or settings. With `acceptsPendingAnchors` it also hands the payloads of the local
// journal to the discovery.
QCoro::Task<TessellariumSeedRecoveryDryRunReport>
BackupEngineSeedRecovery::runSeedRecoveryDryRun(std::string normalizedSeedPhrase,
                                                TessellariumSeedRecoveryDryRunRequest request, std::stop_token token)
{
    // These refer into `request`, a by-value parameter that lives in the coroutine frame, so they
    // stay valid across the await below.
    const auto& exactGeneration = request.exactGeneration;
    const auto& exactBundleHashSHA256 = request.exactBundleHashSHA256;
    // The requested generation and hash are checked before any discovery starts, so a request that
    // fails this check costs no search.
    validateExactRecoveryBundleHash(exactGeneration, exactBundleHashSHA256);
    if (!checkpoints_)
        throw BackupEngineError::stageFailed("Seed recovery dry run", "Recovery checkpoints are not available.");
    // The local journal counts only with pending anchors; it is not read otherwise. A journal that is
    // missing adds nothing, and one that cannot be read or validated gives way to the one in memory.
    std::vector<std::vector<std::uint8_t>> localPayloads;
    if (request.acceptsPendingAnchors) {
        std::optional<TessellariumRecoveryAnchorJournal> journal;
        try {
            journal = readRecoveryAnchorJournal(checkpoints_->anchorJournalURL());
            journal->validate();
        } catch (const std::exception&) {
            journal = needs_.loadedRecoveryAnchorJournal();
        }
        // A requested generation 7 is passed as 7 with false. With none requested the call gets 0
        // with true, where the flag tells that the 0 is not a generation somebody asked for.
        localPayloads = journaledAnchorPayloads(journal, exactGeneration.value_or(0), !exactGeneration,
                                                recoveryAnchorChunkView);
    }
    // The database is kept only to say whether the bundle carries one; it is dropped unread.
    auto discovery = checkpoints_->discoverRecoveryAnchor(normalizedSeedPhrase, "Seed recovery dry run",
                                                          exactGeneration, request.acceptsPendingAnchors,
                                                          std::move(localPayloads), token, true);
    const TessellariumDecodedRecoveryBundle found = co_await discovery;
    const auto& bundle = found.bundle;
    const auto& locator = found.locator;
    // The generation number alone does not settle which bundle was found, so when a hash was
    // requested the locator must carry that hash as well.
    if (exactBundleHashSHA256 && locator.bundleHashSHA256 != *exactBundleHashSHA256)
        throw BackupEngineError::stageFailed(
            "Seed recovery dry run", "No valid recovery locator for generation " +
                                         std::to_string(locator.generation) +
                                         " with the requested bundle identity could be decrypted with "
                                         "the supplied seed.");
    TessellariumSeedRecoveryDryRunReport report;
    report.generation = locator.generation;
    report.bundleVersion = bundle.version;
    report.manifestCount = static_cast<std::int64_t>(bundle.retainedSnapshotManifests.size());
    report.warpManifestCount = static_cast<std::int64_t>(bundle.retainedWarpManifests.size());
    for (const auto& record : bundle.retainedSnapshotManifests)
        report.retainedManifestKeys.push_back(record.manifestKey);
    for (const auto& record : bundle.retainedWarpManifests)
        report.retainedWarpManifestKeys.push_back(record.manifestKey);
    // The bucket is part of the identity, so the same key in both buckets stays two entries.
    for (const auto& record : bundle.fullObjectMetadataJSONRecords)
        report.objectMetadataIdentities.push_back(record.bucket + ":" + record.key);
    // Sorted so that the lists in two reports on the same contents are equal whatever order the
    // bundle holds its records in.
    std::sort(report.retainedManifestKeys.begin(), report.retainedManifestKeys.end());
    std::sort(report.retainedWarpManifestKeys.begin(), report.retainedWarpManifestKeys.end());
    std::sort(report.objectMetadataIdentities.begin(), report.objectMetadataIdentities.end());
    report.bundleKey = locator.bundleKey;
    report.bundleSize = locator.bundleSize;
    report.verifiedBundleHashSHA256 = locator.bundleHashSHA256;
    // The hash is reported in lower case, as the install journal also records it. The parameter is
    // an unsigned char because `std::tolower` is undefined for negative values, which a plain char
    // may have.
    std::transform(report.verifiedBundleHashSHA256.begin(), report.verifiedBundleHashSHA256.end(),
                   report.verifiedBundleHashSHA256.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    report.anchorStatus = found.anchorStatus;
    // The payloads are public: a readable path, manifest key or the program's name would give away what
    // they seal. Bytes are searched as they are, which finds every UTF-8 text the check looks for.
    std::string publicText;
    // The payloads are joined without a separator, so a text that ends one payload and continues
    // in the next is found too. Their sizes are summed alongside: payloads of 80 and 120 bytes are
    // reported as 200 public bytes.
    for (const auto& payload : found.anchorPayloads) {
        report.anchorPayloadPublicBytes += static_cast<std::int64_t>(payload.size());
        publicText.append(payload.begin(), payload.end());
    }
    // Empty texts are left out because `find` reports an empty string at position 0 of any text; a
    // single empty source root would otherwise flag every report.
    const auto shows = [&](const std::string& text) { return !text.empty() && publicText.find(text) != std::string::npos; };
    report.containsPrivateAnchorStrings = std::any_of(bundle.sourceRoots.begin(), bundle.sourceRoots.end(), shows) ||
                                          std::any_of(bundle.retainedManifestIndex.begin(),
                                                      bundle.retainedManifestIndex.end(), shows) ||
                                          shows("tessellarium");
    report.locatorHasBootstrapDatabaseState = locator.bundleBootstrapDatabaseState.has_value();
    report.locatorHasPinnedDirectMetadata = locator.bundlePinnedObjectJSONBase64.has_value();
    report.bundleHasRenterdSQLiteBackup = found.renterdSQLiteBackupData.has_value();
    // The first entry is taken as the newest generation that failed to validate. A dry run only
    // reports it, whereas `installMetadataGeneration` stops on it unless the older generation was
    // chosen explicitly.
    if (!found.newerGenerationFailures.empty())
        report.newestUnvalidatedGeneration = found.newerGenerationFailures.front().first;
    checkpoints_->log("Seed recovery dry run validated recovery bundle generation " + std::to_string(report.generation) +
                          " with " + std::to_string(report.manifestCount) + " retained manifest(s) using " +
                          (request.acceptsPendingAnchors ? "pending-or-confirmed anchor validation."
                                                         : "confirmed-anchor validation."),
                      false);
    co_return report;
}

// Takes the current live state, lets `change` edit the copy and publishes the whole. Fields that
// `change` leaves alone keep their values, so each caller sets only what its step alters. `change`
// runs within the call, so it may capture locals by reference.
void BackupEngineSeedRecovery::publishRestoreProgress(
    const std::function<void(BackupEngineLiveState&)>& change)
{
    auto state = needs_.liveState.get();
    change(state);
    needs_.publishLiveState(std::move(state));
}

// Wraps the install with everything that must happen however it ends: `isRestoring` is lowered and
// the local manifest index is reloaded. Whether a failure leaves a safety fault behind depends on
// `unfinishedGeneration`. A failed discovery leaves it empty and records none; a failure while
// importing records of generation 7 records a fault for 7.
QCoro::Task<TessellariumSeedRecoveryRestoreReport>
BackupEngineSeedRecovery::restoreMetadataFromSeed(std::string normalizedSeedPhrase,
                                                  std::optional<std::int64_t> expectedGeneration,
                                                  std::stop_token token)
{
    // Tested before `isRestoring` is raised, because a throw at this point passes by the code that
    // lowers it again.
    if (!checkpoints_)
        throw BackupEngineError::stageFailed("Seed recovery", "Recovery checkpoints are not available.");
    // Shown restoring from the first look for the bundle on: the scheduler, retention and compaction
    // stand back for as long as the install may change what they would read.
    publishRestoreProgress([](BackupEngineLiveState& state) {
        state.isRestoring = true;
        state.activityDescription = "Recovering Tessellarium state from seed.";
        state.lastRestoreDescription = "Recovering Tessellarium state from seed.";
    });
    // Passed by reference into the install's coroutine and read after it has thrown, so it has to
    // live here, outside the task.
    std::optional<std::int64_t> unfinishedGeneration;
    TessellariumSeedRecoveryRestoreReport report;
    std::exception_ptr failure;
    try {
        auto installing = installMetadataGeneration(std::move(normalizedSeedPhrase), expectedGeneration,
                                                    unfinishedGeneration, token);
        report = co_await std::move(installing);
    } catch (...) {
        // Cancellation is caught as well: it too must lower `isRestoring` and record the fault
        // before it goes on to the caller.
        failure = std::current_exception();
    }
    if (failure) {
        // The journal stands for a generation that is only partly installed: destructive storage work
        // waits from now on, as it would after a relaunch, until the same seed finishes it.
        if (unfinishedGeneration)
            needs_.recordPersistedStateSafetyFault(
                BackupEnginePersistedStateSafetyFaultKind::seedRecoveryInstall,
                "Seed recovery generation " + std::to_string(*unfinishedGeneration) +
                    " did not finish installing one complete local metadata generation. The journal and all "
                    "remote data were preserved; rerun recovery with the same seed.");
        // Only the flag is lowered; the descriptions keep the text of the last step that was
        // published.
        publishRestoreProgress([](BackupEngineLiveState& state) { state.isRestoring = false; });
        try {
            // A failure late in the install comes after recovered manifests were put into the
            // local cache, so the index has to be read again on this path too.
            needs_.reloadLocalManifestIndex();
        } catch (...) {
            // The install's own failure is the one told.
        }
        // Rethrown with its original type, so the caller can still tell a newer checkpoint that is
        // not yet available from a failed stage or a cancellation.
        std::rethrow_exception(failure);
    }
    // The object count covers only records imported now. If eight of ten were already complete in
    // the daemon, the text says 2.
    const std::string counts = std::to_string(report.cachedManifestCount) + " backup manifest(s), " +
                               std::to_string(report.cachedWarpManifestCount) + " Zira manifest(s), and " +
                               std::to_string(report.importedObjectMetadataCount) +
                               " object metadata record(s)";
    // The result and the lowered `isRestoring` go out in one publication, so no published state
    // shows the restore finished without its outcome.
    publishRestoreProgress([&](BackupEngineLiveState& state) {
        state.latestRecoveryBundleGeneration = report.generation;
        state.latestRecoveryBundleKey = report.bundleKey;
        state.latestRecoveryBundleUploadStatus = "Durable";
        state.lastSuccessfulSeedRecoveryCheckpointAt = tess::now();
        state.activityDescription =
            "Recovered Tessellarium state from seed generation " + std::to_string(report.generation) + ".";
        state.lastRestoreDescription = "Recovered " + counts + ".";
        state.isRestoring = false;
    });
    checkpoints_->log("Seed recovery restore imported " + counts + " from generation " +
                          std::to_string(report.generation) + ".",
                      false);
    // Unlike on the failure path, an error from this reload reaches the caller, although the
    // install itself is complete by then.
    needs_.reloadLocalManifestIndex();
    co_return report;
}

// Does the install in two halves divided by the local install journal. Before it, bundle and
// manifests are only checked, so a failure costs nothing. After it, stores change step by step and
// `unfinishedGeneration` stays set until the journal is gone. A rerun goes through the steps again
// and skips object records that are complete and manifest objects that the daemon knows.
QCoro::Task<TessellariumSeedRecoveryRestoreReport> BackupEngineSeedRecovery::installMetadataGeneration(
    std::string normalizedSeedPhrase, std::optional<std::int64_t> expectedGeneration,
    std::optional<std::int64_t>& unfinishedGeneration, std::stop_token token)
{
    auto discovery = checkpoints_->discoverRecoveryAnchor(normalizedSeedPhrase, "Seed recovery", token, true);
    // Not const, because the daemon database inside is released further down. `bundle` refers into
    // this object, so it must live to the end of the method.
    TessellariumDecodedRecoveryBundle found = co_await discovery;
    const auto& bundle = found.bundle;
    // The expected generation does not steer the search; it only judges the result. If 6 was
    // expected and discovery returns 7, the install stops here with no local store changed.
    if (expectedGeneration && *expectedGeneration != bundle.generation)
        throw BackupEngineError::stageFailed("Seed recovery restore",
                                             "Recovered generation " + std::to_string(bundle.generation) +
                                                 ", but this restore was restricted to generation " +
                                                 std::to_string(*expectedGeneration) + ".");
    // The reader refuses other versions already; an install never trusts that alone, since a bundle of
    // another version names its object records differently.
    if (bundle.version != kRecoveryBundleVersion)
        throw BackupEngineError::stageFailed("Seed recovery restore",
                                             "The newest recovery bundle generation " +
                                                 std::to_string(bundle.generation) +
                                                 " is missing current importable object metadata.");
    // A newer checkpoint that did not validate (still being written, unreachable hosts, past its time
    // limit) would leave this installation without the snapshots it holds and nothing would say so: the
    // owner hears which generations these are and chooses to wait and retry or to take the older one.
    if (!found.newerGenerationFailures.empty()) {
        const auto& [newest, why] = found.newerGenerationFailures.front();
        const std::string older = std::to_string(bundle.generation);
        // An empty `expectedGeneration` compares unequal to any number, so having made no choice
        // stops the install as well. If 9 did not validate and 8 did, a call without a generation
        // throws, while a call with 8 goes on. Any other number was already refused above.
        if (expectedGeneration != bundle.generation) {
            checkpoints_->log("Seed recovery stopped before installing generation " + older + ": newer generation " +
                                  std::to_string(newest) + " did not validate: " + why,
                              true);
            throw BackupEngineError::newerRecoveryCheckpointUnavailable(
                "Seed recovery",
                "The newest recovery checkpoint, generation " + std::to_string(newest) +
                    ", could not be validated yet. Generation " + older +
                    " can be recovered now, but it lacks the snapshots backed up after it. Wait a few minutes "
                    "and try again, or choose to recover generation " + older + ".",
                bundle.generation, newest);
        }
        checkpoints_->log("Seed recovery is installing generation " + older + " as chosen; newer generation " +
                              std::to_string(newest) + " did not validate: " + why,
                          false);
    }
    // Everything is checked before any local store changes.
    const auto manifests = decodeRecoveredBackupManifests(bundle.retainedSnapshotManifests);
    // The Zira manifests too: a program without Zira would drop them, so it installs nothing.
    const auto warp = checkpoints_->warpManifests();
    std::vector<std::string> warpIDs;
    if (!bundle.retainedWarpManifests.empty()) {
        // The install step further down uses `warp` without testing it again. It may do so because
        // it runs under the same condition as this check, a bundle that carries Zira manifests.
        if (!warp)
            throw BackupEngineError::stageFailed(
                "Seed recovery Zira index install",
                "Zira manifests cannot be installed in this program. Existing "
                "local state was preserved.");
        warpIDs = warp->recoveredWarpIDs(bundle.retainedWarpManifests);
    }

    // The journal says what a finished install must hold: the generation, the bundle's hash in
    // lower case and the expected manifest keys and Zira IDs. The lists are sorted, so two
    // attempts at the same bundle record them alike.
    TessellariumSeedRecoveryLocalInstallJournal journal;
    journal.generation = bundle.generation;
    journal.createdAt = tess::now();
    journal.bundleHashSHA256 = found.locator.bundleHashSHA256;
    std::transform(journal.bundleHashSHA256.begin(), journal.bundleHashSHA256.end(), journal.bundleHashSHA256.begin(),
                   [](unsigned char c) { return char(std::tolower(c)); });
    for (const auto& manifest : manifests)
        journal.expectedBackupManifestKeys.push_back(manifest.manifestKey);
    std::sort(journal.expectedBackupManifestKeys.begin(), journal.expectedBackupManifestKeys.end());
    journal.expectedWarpIDs = warpIDs;
    std::sort(journal.expectedWarpIDs.begin(), journal.expectedWarpIDs.end());
    const auto engineDirectory = needs_.engineDirectory();
    // Looked up before the attempt to write, so that the handler below can tell a journal this run
    // left behind from one that an earlier run had already put there. Only the former sets
    // `unfinishedGeneration`.
    const bool hadJournal = itemExists(seedRecoveryLocalInstallJournalURL(engineDirectory));
    try {
        beginSeedRecoveryLocalInstall(engineDirectory, journal);
    } catch (...) {
        // A journal written but not proven stands on disk all the same: it is as unfinished as one
        // that was proven.
        if (!hadJournal && itemExists(seedRecoveryLocalInstallJournalURL(engineDirectory)))
            unfinishedGeneration = journal.generation;
        throw;
    }
    // From here on every exit by exception, cancellation included, is treated by the caller as a
    // partly installed generation.
    unfinishedGeneration = journal.generation;

    TessellariumSeedRecoveryRestoreReport report;
    report.generation = bundle.generation;
    report.bundleVersion = bundle.version;
    report.bundleKey = found.locator.bundleKey;
    report.verifiedBundleHashSHA256 = journal.bundleHashSHA256;
    report.manifestCount = static_cast<std::int64_t>(manifests.size());
    report.warpManifestCount = static_cast<std::int64_t>(bundle.retainedWarpManifests.size());
    // The old daemon's database brings back every contract and object record at once; without one the
    // records are imported one by one below, which only works where the daemon already knows the
    // contracts.
    if (found.renterdSQLiteBackupData) {
        publishRestoreProgress([](BackupEngineLiveState& state) {
            state.activityDescription = "Restoring Ziz3 Oreve metadata from seed recovery bundle.";
        });
        std::string database(found.renterdSQLiteBackupData->begin(), found.renterdSQLiteBackupData->end());
        // The bytes were copied into `database`, which is moved into the task. Dropping the source
        // now means that a possibly large database is not held twice while it is installed.
        found.renterdSQLiteBackupData.reset();
        std::exception_ptr failure;
        try {
            if (!environment_.installRecoveredDaemonDatabase)
                throw BackupEngineError::stageFailed("Seed recovery Ziz3 Oreve database restore",
                                                     "Installing a recovered storage daemon database is not available.");
            auto installing = environment_.installRecoveredDaemonDatabase(std::move(database), token);
            co_await installing;
        } catch (const CancellationError&) {
            throw;
        } catch (const BackupEngineError&) {
            // As with the object records, cancellation and the engine's own errors pass unchanged,
            // and only foreign exceptions are wrapped with this stage's name.
            throw;
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure)
            throw BackupEngineError::stageFailed("Seed recovery Ziz3 Oreve database restore", engineErrorText(failure));
        report.restoredRenterdSQLiteBackup = true;
        checkpoints_->log("Restored renterd metadata database from seed recovery generation " +
                              std::to_string(bundle.generation) + ".",
                          false);
    } else if (found.bundleHadRenterdSQLiteBackup) {
        // Importing record by record would install a generation without the contracts its database
        // carried.
        throw BackupEngineError::stageFailed(
            "Seed recovery restore", "The authenticated Ziz3 Oreve metadata database was not retained for "
                                     "restore.");
    } else {
        checkpoints_->log("Seed recovery generation " + std::to_string(bundle.generation) +
                              " has no renterd SQLite backup; using object-metadata import fallback.",
                          false);
    }
    // The cache is filled before the steps that talk to the daemon about single objects. If one of
    // those fails, the recovered manifests are already on disk under the standing journal.
    report.cachedManifestCount = installRecoveredBackupManifests(needs_.manifestCacheDirectory(), manifests);
    // A bundle without Zira manifests leaves Zira's own state as it is: an older bundle must not hide
    // the warped folders this computer knows.
    if (!bundle.retainedWarpManifests.empty()) {
        std::exception_ptr failure;
        try {
            report.cachedWarpManifestCount =
                warp->installRecoveredWarpManifests(bundle.retainedWarpManifests);
        } catch (const BackupEngineError&) {
            throw;
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure)
            throw BackupEngineError::stageFailed("Seed recovery Zira index install",
                                                 engineErrorText(failure));
    }
    // The records are gone through even when the database was installed above. Those it brought
    // back complete are counted as verified, and only the ones still absent or incomplete are
    // imported.
    report.requiredObjectMetadataCount = static_cast<std::int64_t>(bundle.fullObjectMetadataJSONRecords.size());
    publishRestoreProgress([](BackupEngineLiveState& state) {
        state.activityDescription = "Verifying recovered Ziz3 Oreve object metadata.";
    });
    auto importing = importRecoveredObjectMetadata(bundle.fullObjectMetadataJSONRecords, token);
    const auto [imported, verified] = co_await importing;
    report.importedObjectMetadataCount = imported;
    report.verifiedExistingObjectMetadataCount = verified;
    // Takes the protection level out of the bundle, because the owner's settings still hold the
    // old choice until the next step.
    auto restoring = restoreRecoveredManifestObjects(manifests, bundle.appConfiguration.protectionLevel, token);
    (void)co_await restoring;
    // The settings follow all the work on the daemon and the caches, so a failure in those steps
    // leaves the owner's choices as they were.
    restoreRecoverySettings(bundle.appConfiguration);
    report.restoredAppConfiguration = true;
    // The carried confirmations may predate the first backup's own (a checkpoint is written while that
    // backup finalizes): the checkpoint itself proves its folders protected as of its making.
    if (needs_.recordConfirmedProtection)
        needs_.recordConfirmedProtection(bundle.sourceRoots, bundle.createdAt);
    // The anchors that led here become this installation's journal of confirmed checkpoints, so that its
    // next checkpoint takes the generation after the recovered one instead of reusing a number the old
    // installation already anchored.
    if (found.anchorStatus == "discoveredFromConfirmedWalletEvents") {
        std::exception_ptr failure;
        try {
            const auto url = checkpoints_->anchorJournalURL();
            for (const auto& payload : found.anchorPayloads) {
                // Each payload is first entered as pending and then confirmed under its own
                // digest, all for the same generation. A bundle of generation 7 anchored in three
                // payloads thus goes through both calls three times.
                markRecoveryAnchorBroadcastPending(payload, bundle.generation, url);
                markRecoveryAnchorConfirmed(bundle.generation, crypto::sha256Hex(payload), url);
            }
            // The calls above worked on the file, so the engine loads its journal again to have
            // the same entries in memory.
            needs_.loadRecoveryAnchorJournal();
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure)
            throw BackupEngineError::stageFailed("Seed recovery local transaction commit", engineErrorText(failure));
    }
    // Removed only after every other step, the anchor journal included. A failure anywhere before
    // this leaves the mark that a rerun is needed.
    clearSeedRecoveryLocalInstallJournal(engineDirectory);
    // Reset after the removal has returned: if that throws, the value is still set and the caller
    // records the generation as unfinished.
    unfinishedGeneration.reset();
    // The rerun finished what a stopped one left: the sentence the launch showed for it goes too.
    needs_.resolvePersistedStateSafetyFault(BackupEnginePersistedStateSafetyFaultKind::seedRecoveryInstall);
    co_return report;
}

} // namespace tess
