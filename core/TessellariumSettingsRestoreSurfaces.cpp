/*
 * Defines which settings keys change together and the store methods that apply such a group in one
 * file write. A method checks the freeze, or the authorization in the Fresh Installation case, and
 * the keys where a fixed set is demanded, then lets `applyAndPersist` or `writeSettingsFile`
 * replace the file under the store's lock. Those two do not look at the freeze themselves, so the
 * check has to happen here first. Failures are thrown, whereas the plain setters only record them.
 */
#include "core/TessellariumSettingsRestoreSurfaces.h"

#include "core/BackupEngineError.h"
#include "core/TessellariumAuthoritativeFilePersistence.h"
#include "core/TessellariumSettingsStore.h"

namespace tess {

namespace {

constexpr const char* kSurfaceMismatch =
    "The Setup transition did not provide its exact seed-free settings surface.";
constexpr const char* kAppConfigurationMismatch =
    "Seed recovery did not provide the exact app-configuration settings surface.";
constexpr const char* kNotAllowed = "The requested settings field is not in the exact restore allowlist.";
constexpr const char* kHandoffStage = "Seed recovery setup handoff";
constexpr const char* kCompletionStage = "Seed recovery setup completion";
constexpr const char* kAppConfigurationStage = "Seed recovery settings restore";
constexpr const char* kFreshInstallationStage = "Fresh Installation settings restore";

// Drops the values so that a dictionary can be compared with a fixed key set by `==`; a missing
// key and an extra key both make the sets differ.
std::set<std::string> keysOf(const plist::Dictionary& values)
{
    std::set<std::string> keys;
    for (const auto& [key, value] : values)
        keys.insert(key);
    return keys;
}

} // namespace

// `restoreAppConfigurationSettings` demands exactly this set: eight of the keys are refused, and
// so are all nine plus another.
const std::set<std::string>& appConfigurationSettingsKeys()
{
    static const std::set<std::string> keys = {
        "SavedBackupConfigurationData",
        "SavedSourceDirectoryPaths",
        "TessellariumSourceExclusionDefaultsVersion",
        "TessellariumBackupRetentionPolicy",
        "TessellariumRedundancyPreset.v1",
        "TessellariumInternetUsagePolicy",
        "TessellariumCustomUploadMegabitsPerSecond",
        "TessellariumCustomDownloadMegabitsPerSecond",
        "TessellariumICloudFreeBackupSourceEnabled",
    };
    return keys;
}

// Of the 28 keys the store lists as its own, two are left out here:
// `TessellariumGuidedSetupSeedRecoverySubmittedV1` and
// `TessellariumRenterdConsensusNextAutomaticSizeCheckAt.v1`.
const std::set<std::string>& restorableSettingsKeys()
{
    static const std::set<std::string> keys = [] {
        // Starting from the app-configuration set means that a key added there becomes part of
        // this set too.
        std::set<std::string> all = appConfigurationSettingsKeys();
        all.insert({
            "SavedDestinationDirectoryPath",
            "TessellariumPendingSnapshotDeletionManifestKeysV1",
            "TessellariumAutomaticBackupRetryJournalV1",
            "TessellariumWorthwhileContractPruningJournal.v1",
            "TessellariumRenterdContractCapacityCache.v1",
            "TessellariumCommonDocumentsUnresolvedFailures.v2",
            "TessellariumGuidedSetupCurrentStepV1",
            "TessellariumGuidedSetupStartChoiceV1",
            "TessellariumGuidedSetupSeedVerifiedV1",
            "TessellariumGuidedSetupVerifiedSeedRecordKindV1",
            "TessellariumGuidedSetupSeedSafetyAcknowledgedV1",
            "TessellariumGuidedSetupSeedRecoveryCleanStartAvailableV1",
            "TessellariumGuidedSetupCompletedV1",
            "TessellariumGuidedSetupVersion",
            "TessellariumWarpDeviceID",
            "TessellariumWarpUnresolvedForegroundFailures.v1",
            "TessellariumWarpFileProviderDomainRegistrationVersion",
        });
        return all;
    }();
    return keys;
}

const std::set<std::string>& freshInstallationRestorableSettingsKeys()
{
    static const std::set<std::string> keys = {"TessellariumWarpDeviceID",
                                               "TessellariumICloudFreeBackupSourceEnabled"};
    return keys;
}

// Sets seven guided-setup keys and removes two. The submitted key is among those set here, and
// completion removes it again.
const TessellariumSettingsSurface& setupHandoffSettingsSurface()
{
    static const TessellariumSettingsSurface surface{
        {"TessellariumGuidedSetupCurrentStepV1", "TessellariumGuidedSetupStartChoiceV1",
         "TessellariumGuidedSetupSeedVerifiedV1", "TessellariumGuidedSetupSeedSafetyAcknowledgedV1",
         "TessellariumGuidedSetupSeedRecoverySubmittedV1", "TessellariumGuidedSetupCompletedV1",
         "TessellariumGuidedSetupVersion"},
        {"TessellariumGuidedSetupVerifiedSeedRecordKindV1",
         "TessellariumGuidedSetupSeedRecoveryCleanStartAvailableV1"},
    };
    return surface;
}

// Covers the same nine keys as the hand-off, but sets six and removes three, because the submitted
// key has changed sides.
const TessellariumSettingsSurface& setupCompletionSettingsSurface()
{
    static const TessellariumSettingsSurface surface{
        {"TessellariumGuidedSetupCurrentStepV1", "TessellariumGuidedSetupStartChoiceV1",
         "TessellariumGuidedSetupSeedVerifiedV1", "TessellariumGuidedSetupSeedSafetyAcknowledgedV1",
         "TessellariumGuidedSetupCompletedV1", "TessellariumGuidedSetupVersion"},
        {"TessellariumGuidedSetupVerifiedSeedRecordKindV1", "TessellariumGuidedSetupSeedRecoverySubmittedV1",
         "TessellariumGuidedSetupSeedRecoveryCleanStartAvailableV1"},
    };
    return surface;
}

// Both key sets must match exactly. For the hand-off, seven values with two removals pass, while
// six values or a third removal are refused before anything is written.
void TessellariumSettingsStore::applySurface(const plist::Dictionary& values,
                                             const std::set<std::string>& removals,
                                             const std::set<std::string>& keysToSet,
                                             const std::set<std::string>& keysToRemove,
                                             const char* stageTitle)
{
    const bool matches = keysOf(values) == keysToSet && removals == keysToRemove;
    std::lock_guard guard(lock_);
    // The freeze is checked before the surface, so a frozen store always reports the freeze.
    if (!isWritable())
        throw BackupEngineError::stageFailed(stageTitle, kFrozenMessage);
    if (!matches)
        throw BackupEngineError::stageFailed(stageTitle, kSurfaceMismatch);
    applyAndPersist(values, removals, false, nullptr);

    // Dropping the cache forces `loadedValues` to read the file again, so the comparison is made
    // with the disk and not with memory. A file that cannot be read counts as unverified, and keys
    // outside the surface are ignored. A throw from this check does not undo the write.
    cachedValues_.reset();
    const auto stored = loadedValues();
    bool verified = stored.has_value();
    if (verified) {
        for (const auto& [key, value] : values) {
            const auto found = stored->find(key);
            verified = verified && found != stored->end() && found->second == value;
        }
        for (const auto& key : removals)
            verified = verified && !stored->contains(key);
    }
    if (!verified)
        throw TessellariumAuthoritativeFilePersistenceError(
            TessellariumAuthoritativeFilePersistenceError::Kind::persistedMismatch, settingsURL_);
}

void TessellariumSettingsStore::applySetupHandoffSurface(const plist::Dictionary& values,
                                                         const std::set<std::string>& removals)
{
    const auto& surface = setupHandoffSettingsSurface();
    applySurface(values, removals, surface.keysToSet, surface.keysToRemove, kHandoffStage);
}

void TessellariumSettingsStore::applySetupCompletionSurface(const plist::Dictionary& values,
                                                            const std::set<std::string>& removals)
{
    const auto& surface = setupCompletionSettingsSurface();
    applySurface(values, removals, surface.keysToSet, surface.keysToRemove, kCompletionStage);
}

// Merges the values into the current settings: keys not named keep their values, and no fixed key
// set is demanded. An unreadable file makes the call throw and is not repaired.
void TessellariumSettingsStore::applyValues(const plist::Dictionary& values)
{
    std::lock_guard guard(lock_);
    if (!isWritable())
        throw BackupEngineError::stageFailed(TessellariumOwnerMutationFreezeGate::kStageTitle,
                                             kFrozenMessage);
    applyAndPersist(values, {}, false, nullptr);
}

// Passes `true` for `repairUnreadable`, so an unreadable file may be replaced; the new file then
// holds just these nine keys. A readable file keeps its other keys, such as
// `TessellariumWarpDeviceID`.
void TessellariumSettingsStore::restoreAppConfigurationSettings(const plist::Dictionary& values)
{
    std::lock_guard guard(lock_);
    if (!isWritable())
        throw BackupEngineError::stageFailed(kAppConfigurationStage, kFrozenMessage);
    if (keysOf(values) != appConfigurationSettingsKeys())
        throw BackupEngineError::stageFailed(kAppConfigurationStage, kAppConfigurationMismatch);
    applyAndPersist(values, {}, true, nullptr);
}

// Does not ask `isWritable`; the authorization takes the place of that check. It is verified on
// entry, after the current values are copied, by the file layer through `beforeCommit`, and once
// more after the write.
void TessellariumSettingsStore::restoreFreshInstallationSetting(
    const plist::Value& value, const std::string& key,
    const TessellariumFreshInstallationOwnerMutationAuthorization& authorization)
{
    const auto verify = [&authorization] {
        verifyFreshInstallationOwnerMutationAuthorization(authorization);
    };
    verify();
    if (!freshInstallationRestorableSettingsKeys().contains(key) || !plist::isValidForBinaryFormat(value))
        throw BackupEngineError::stageFailed(kFreshInstallationStage, kNotAllowed);

    std::lock_guard guard(lock_);
    // An unreadable file ends the restore here, since there are no current values to carry over
    // into the new file.
    const auto current = loadedValues();
    if (!current)
        throw TessellariumAuthoritativeFilePersistenceError(
            TessellariumAuthoritativeFilePersistenceError::Kind::existingAuthorityUnreadable, settingsURL_);
    plist::Dictionary copy = *current;
    copy.insert_or_assign(key, value);
    verify();
    const plist::Data bytes = plist::encodeBinary(plist::Value(copy));
    auto readBack = writeSettingsFile(bytes, cachedValues_.value_or(plist::Dictionary{}), verify);
    // The file holds the new value from here on, so the cache follows it even when the last check
    // refuses; otherwise every later write would be refused as a change behind the store's back.
    cachedValues_ = std::move(readBack);
    verify();
    latestPersistenceErrorDescription_.reset();
}

} // namespace tess
