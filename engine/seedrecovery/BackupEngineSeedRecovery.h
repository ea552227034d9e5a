#pragma once

// The engine's side of a seed recovery: from the seed alone, the newest bundle its anchors locate is
// read and validated, then installed behind the local install journal (the Backup manifests into the
// manifest cache) and every object the recovered manifests use is made known to the new daemon, each
// import proven by reading the object's record back. Main thread only.

#include "core/BackupEngineError.h"
#include "core/runtime/Published.h"
#include "engine/controller/BackupEngineLiveState.h"
#include "engine/journals/RecoveryJournalRecords.h"
#include "engine/model/TessellariumRecoveryEncodedRecords.h"
#include "engine/recovery/TessellariumRecoveryBundle.h"
#include "engine/scan/BackupEngineSourceConfiguration.h"
#include "engine/seedrecovery/BackupEngineSeedRecoveryInstall.h"
#include "platform/Plist.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include <qcoro/qcorotask.h>

namespace tess {

class BackupEngineRetentionPolicyStore;
class TessellariumSettingsProviding;
class BackupEngineRecoveryCheckpoints;
class RenterdService;
class TessellariumInternetUsageService;
class TessellariumRedundancySettingsStore;

struct TessellariumSeedRecoveryRestoreReport {
    std::int64_t generation = 0;
    std::int64_t bundleVersion = 0;
    bool restoredAppConfiguration = false;
    std::int64_t manifestCount = 0;
    std::int64_t warpManifestCount = 0;
    bool restoredRenterdSQLiteBackup = false;
    std::int64_t requiredObjectMetadataCount = 0;
    std::int64_t verifiedExistingObjectMetadataCount = 0;
    std::int64_t importedObjectMetadataCount = 0;
    std::int64_t cachedManifestCount = 0;
    std::int64_t cachedWarpManifestCount = 0;
    std::string bundleKey;
    std::string verifiedBundleHashSHA256;
    bool operator==(const TessellariumSeedRecoveryRestoreReport&) const = default;
};

// What a recovery from the seed would install now, found without installing anything.
struct TessellariumSeedRecoveryDryRunReport {
    std::int64_t generation = 0;
    std::int64_t bundleVersion = 0;
    bool includesAppConfiguration = true;
    std::int64_t manifestCount = 0;
    std::int64_t warpManifestCount = 0;
    std::vector<std::string> retainedManifestKeys;
    std::vector<std::string> retainedWarpManifestKeys;
    // "bucket:key" of every object record the bundle carries, sorted.
    std::vector<std::string> objectMetadataIdentities;
    std::string bundleKey;
    std::int64_t bundleSize = 0;
    std::string verifiedBundleHashSHA256;
    std::string anchorStatus;
    std::int64_t anchorPayloadPublicBytes = 0;
    // Whether the public anchor payloads show a source path, a manifest key or the program's name.
    bool containsPrivateAnchorStrings = false;
    bool locatorHasBootstrapDatabaseState = false;
    bool locatorHasPinnedDirectMetadata = false;
    bool bundleHasRenterdSQLiteBackup = false;
    // A newer generation whose anchors were found but whose bundle did not validate, when there is one:
    // a recovery now would install the older generation above, and refuses unless it is chosen.
    std::optional<std::int64_t> newestUnvalidatedGeneration;
    bool operator==(const TessellariumSeedRecoveryDryRunReport&) const = default;
};

// What a dry run is asked to accept.
struct TessellariumSeedRecoveryDryRunRequest {
    std::optional<std::int64_t> exactGeneration;
    std::optional<std::string> exactBundleHashSHA256;
    bool acceptsPendingAnchors = false;
    // The bundle's object record (and bootstrap state) may be put into the daemon to read a bundle
    // whose locator carries no pinned direct-host description. That import is not built: such a bundle
    // is refused either way, and nothing in the daemon changes.
    bool allowsBundleRecordImport = false;
};

// What the recovery needs of the daemon. A member left empty refuses, so nothing is imported into a
// daemon the program has not named.
struct BackupEngineSeedRecoveryEnvironment {
    // The daemon's record of the object as JSON text; none when it has no such object.
    std::function<QCoro::Task<std::optional<std::string>>(std::string key, std::string bucket, std::stop_token)>
        objectMetadataJSON;
    // Writes a recovered record; with `replacesStaleRecord` an incomplete local record goes first.
    std::function<QCoro::Task<void>(std::string record, std::string key, std::string bucket,
                                    bool replacesStaleRecord, std::stop_token)>
        importRecoveredObjectRecord;
    // Stores a recovered manifest's bytes under its key with the bundle's protection level.
    std::function<QCoro::Task<void>(std::string bytes, std::string key, TessellariumRedundancyPreset protection,
                                    std::stop_token)>
        storeRecoveredManifest;
    // Puts the bundle's copy of the old daemon's database in place of the new daemon's fresh one, once
    // the new daemon's chain holds the copy's position; the fresh database comes back on any failure.
    std::function<QCoro::Task<void>(std::string database, std::stop_token)> installRecoveredDaemonDatabase;
    // Writes the nine settings of the owner's carried choices as one step (refused under the owner
    // freeze), reads one back, and makes every owner of a choice read its setting again.
    std::function<void(const plist::Dictionary&)> writeAppConfigurationSettings;
    std::function<std::optional<plist::Value>(const std::string& key)> readAppConfigurationSetting;
    std::function<void()> reloadOwnerChoices;
    // The owner's choices beyond the backup configuration as their owners hold them now: the retention
    // level, the redundancy preset, the internet policy and its two limits (the rest is left default).
    std::function<TessellariumRecoveryAppConfiguration()> activeOwnerChoices;
};

// The environment over the daemon service and the stores of the owner's choices, as the program
// composes it.
// `engineSettings` keeps the engine's configuration and the Common Documents switch; in the program every
// owner's settings are the one settings store, written then as one verified surface.
BackupEngineSeedRecoveryEnvironment makeRenterdSeedRecoveryEnvironment(RenterdService& service,
                                                                       TessellariumRedundancySettingsStore& redundancy,
                                                                       TessellariumInternetUsageService& internetUsage,
                                                                       TessellariumSettingsProviding& engineSettings,
                                                                       BackupEngineRetentionPolicyStore& retention);

// The nine settings of the carried choices: the normalised configuration's bytes, its source paths, the
// exclusion defaults version 3, the retention preset's record (an empty level is the default preset),
// the redundancy preset, the internet policy and its speeds, the Common Documents switch. Throws when
// the level is no preset.
plist::Dictionary recoveryAppConfigurationSettings(const TessellariumRecoveryAppConfiguration& configuration);


class BackupEngineSeedRecovery {
public:
    // What the seed recovery needs of the engine: its folders, the live state it reports in, the owner's
    // choices it proves active, and the state it reads again once the install is done.
    struct Needs {
        const Published<BackupEngineLiveState>& liveState;
        std::function<void(BackupEngineLiveState)> publishLiveState;
        std::function<bool()> isOwnerFreezeActive;
        // Throw stageFailed when there is no Application Support folder.
        std::function<std::filesystem::path()> engineDirectory;
        std::function<std::filesystem::path()> manifestCacheDirectory;
        // The saved source configuration read again, and the choices the engine then holds (not
        // normalised).
        std::function<void()> loadSourceConfiguration;
        std::function<BackupEngineConfiguration()> heldConfiguration;
        // The anchor journal as the engine last loaded it, and its reload from the engine folder.
        std::function<std::optional<TessellariumRecoveryAnchorJournal>()> loadedRecoveryAnchorJournal;
        std::function<void()> loadRecoveryAnchorJournal;
        // An install stopped behind its journal holds destructive storage work back at once, not only
        // from the next launch on; the rerun that completes it resolves the fault.
        std::function<void(BackupEnginePersistedStateSafetyFaultKind kind, const std::string& text)>
            recordPersistedStateSafetyFault;
        std::function<void(BackupEnginePersistedStateSafetyFaultKind kind)> resolvePersistedStateSafetyFault;
        std::function<void()> reloadLocalManifestIndex;
        // The recovered folders count as protected from the time their checkpoint was made: without it
        // a recovered computer would call a folder with a listed, restorable backup one with none.
        std::function<void(const std::vector<std::string>& sourceRoots,
                           std::chrono::system_clock::time_point time)>
            recordConfirmedProtection;
    };

    BackupEngineSeedRecovery(Needs needs, std::shared_ptr<BackupEngineRecoveryCheckpoints> checkpoints,
                             BackupEngineSeedRecoveryEnvironment environment);

    // (imported, verified existing). Records are handled one after another; the first failure ends the
    // walk and what was imported before it stays.
    QCoro::Task<std::pair<std::int64_t, std::int64_t>>
    importRecoveredObjectMetadata(std::vector<TessellariumRecoveryObjectMetadataJSONRecord> records,
                                  std::stop_token token = {});

    // The bundle carries the Backup manifests but no record of their stored objects: a manifest the new
    // daemon does not hold is stored again from the bundle's verified bytes, so that the bucket (which
    // the manifest cache follows) names every recovered snapshot. Returns the number stored.
    QCoro::Task<std::int64_t> restoreRecoveredManifestObjects(std::vector<TessellariumRecoveredBackupManifest> manifests,
                                                              TessellariumRedundancyPreset protection,
                                                              std::stop_token token = {});

    // Finds, reads and authenticates the newest bundle the seed's anchors locate, and says what it would
    // install; nothing is installed: no journal, manifest, record, setting or daemon database changes.
    // With an exact generation another one is refused; with an exact bundle hash (which needs its
    // positive generation and 64 lower-case hexadecimal digits, checked before anything else) so is a
    // bundle of another hash.
    // Only confirmed anchors count, and a locator without a pinned direct-host description is refused.
    QCoro::Task<TessellariumSeedRecoveryDryRunReport>
    runSeedRecoveryDryRun(std::string normalizedSeedPhrase, std::optional<std::int64_t> exactGeneration,
                          std::optional<std::string> exactBundleHashSHA256, std::stop_token token = {});
    // With pending anchors accepted, pending wallet anchors count too and the local anchor journal adds
    // the payloads of its exact (or newest) generation; a journal that cannot be read gives way to the
    // one held in memory. Only the exact generation's anchors are searched.
    QCoro::Task<TessellariumSeedRecoveryDryRunReport>
    runSeedRecoveryDryRun(std::string normalizedSeedPhrase, TessellariumSeedRecoveryDryRunRequest request,
                          std::stop_token token = {});

    // The owner's carried choices into the settings, read back exactly, taken up by their owners and
    // proven active. A failure after the write leaves the settings written (a rerun writes them again).
    void restoreRecoverySettings(const TessellariumRecoveryAppConfiguration& configuration);

    // Finds the newest bundle from the seed and installs it, the engine shown restoring throughout.
    // With an expected generation any other generation is refused before anything local changes. When
    // a newer generation's anchors were found but its bundle did not validate, the older one found is
    // installed only as the expected generation: otherwise `newerRecoveryCheckpointUnavailable` (naming
    // the older generation) says so first. A failure after the install began leaves the journal and
    // records the unfinished install as a safety fault, so that destructive storage work waits and only
    // a rerun of the same generation continues.
    QCoro::Task<TessellariumSeedRecoveryRestoreReport>
    restoreMetadataFromSeed(std::string normalizedSeedPhrase, std::optional<std::int64_t> expectedGeneration,
                            std::stop_token token = {});

private:
    // The install itself; `unfinishedGeneration` names the generation while its journal stands.
    QCoro::Task<TessellariumSeedRecoveryRestoreReport>
    installMetadataGeneration(std::string normalizedSeedPhrase,
                              std::optional<std::int64_t> expectedGeneration,
                              std::optional<std::int64_t>& unfinishedGeneration, std::stop_token token);
    void publishRestoreProgress(const std::function<void(BackupEngineLiveState&)>& change);

    Needs needs_;
    std::shared_ptr<BackupEngineRecoveryCheckpoints> checkpoints_;
    BackupEngineSeedRecoveryEnvironment environment_;
};

} // namespace tess
