/*
 * Keeps the settings in one file, with a cache of what that file last held. Reads go through
 * `object` to `loadedValues`; a key the file lacks is looked up in the legacy defaults, and
 * finding it there can itself cause a write. Changes are made on a copy, and `writeSettingsFile`
 * compares the file with the cache before replacing it, so the cache takes new values only after
 * the file has them. The setters record failures in `latestPersistenceErrorDescription_`, while
 * the restore steps throw. The lock must be recursive because these methods call one another while
 * holding it.
 */
#include "core/TessellariumSettingsStore.h"

#include "core/BackupEngineError.h"
#include "core/TessellariumAuthoritativeFilePersistence.h"
#include "platform/UserDefaults.h"
#include "platform/base/Paths.h"

namespace tess {

namespace {

using Persistence = TessellariumAuthoritativeFilePersistence;
using PersistenceError = TessellariumAuthoritativeFilePersistenceError;
namespace fs = std::filesystem;

constexpr std::uint16_t kSettingsFileMode = 0600;

plist::Data encodeSettings(const plist::Dictionary& values)
{
    return plist::encodeBinary(plist::Value(values));
}

} // namespace

// The lambda runs once, and threads that call meanwhile wait for it, so none gets the store before
// the migration has been tried. Its result is not used: keys left behind can still be moved one by
// one by `legacyValue` when they are read.
TessellariumSettingsStore& TessellariumSettingsStore::shared()
{
    static TessellariumSettingsStore& store = []() -> TessellariumSettingsStore& {
        static TessellariumSettingsStore instance(UserDefaults::standard());
        if (instance.markerIsAbsent()) {
            std::lock_guard guard(instance.lock());
            instance.migrateLegacyValues(authoritativeSettingsKeys());
        }
        return instance;
    }();
    return store;
}

// Decides what is migrated at creation, because the set below is built from it. It is not a
// filter: `setValue` and `object` take other keys as well.
const std::vector<std::string>& TessellariumSettingsStore::authoritativeSettingsKeyList()
{
    static const std::vector<std::string> keys = {
        "TessellariumInternetUsagePolicy",
        "TessellariumCustomUploadMegabitsPerSecond",
        "TessellariumCustomDownloadMegabitsPerSecond",
        "TessellariumBackupRetentionPolicy",
        "SavedBackupConfigurationData",
        "SavedSourceDirectoryPaths",
        "TessellariumSourceExclusionDefaultsVersion",
        "TessellariumGuidedSetupCurrentStepV1",
        "TessellariumGuidedSetupStartChoiceV1",
        "TessellariumGuidedSetupSeedVerifiedV1",
        "TessellariumGuidedSetupVerifiedSeedRecordKindV1",
        "TessellariumGuidedSetupSeedSafetyAcknowledgedV1",
        "TessellariumGuidedSetupSeedRecoverySubmittedV1",
        "TessellariumGuidedSetupSeedRecoveryCleanStartAvailableV1",
        "TessellariumGuidedSetupCompletedV1",
        "TessellariumGuidedSetupVersion",
        "TessellariumPendingSnapshotDeletionManifestKeysV1",
        "TessellariumAutomaticBackupRetryJournalV1",
        "TessellariumICloudFreeBackupSourceEnabled",
        "TessellariumCommonDocumentsUnresolvedFailures.v2",
        "TessellariumWarpDeviceID",
        "TessellariumWarpUnresolvedForegroundFailures.v1",
        "TessellariumWarpFileProviderDomainRegistrationVersion",
        "TessellariumRenterdContractCapacityCache.v1",
        "TessellariumRenterdConsensusNextAutomaticSizeCheckAt.v1",
        "TessellariumWorthwhileContractPruningJournal.v1",
        "TessellariumRedundancyPreset.v1",
        "SavedDestinationDirectoryPath",
    };
    return keys;
}

const std::set<std::string>& TessellariumSettingsStore::authoritativeSettingsKeys()
{
    static const std::set<std::string> keys(authoritativeSettingsKeyList().begin(),
                                            authoritativeSettingsKeyList().end());
    return keys;
}

fs::path TessellariumSettingsStore::applicationSupportDirectory()
{
    return paths::root();
}

fs::path TessellariumSettingsStore::defaultSettingsURL()
{
    return paths::applicationSupport() / kSettingsFileName;
}

// Refuses a top level that is not a dictionary, such as an array, as well as content that cannot
// be written in binary form. `writeSettingsFile` also runs it on new bytes, so settings that could
// not be read back are refused before they reach the file.
plist::Dictionary TessellariumSettingsStore::decodeSettingsDictionary(const Bytes& bytes)
{
    plist::Value value = plist::decode(bytes);
    const auto* dictionary = value.asDictionary();
    if (dictionary == nullptr || !plist::isValidForBinaryFormat(value))
        throw plist::PlistError(plist::PlistError::Kind::readCorrupt);
    return *dictionary;
}

// Does not touch the file; the first access loads it. `legacyUserDefaults` must not be null,
// because the fallback and the removals dereference it unchecked.
TessellariumSettingsStore::TessellariumSettingsStore(std::shared_ptr<UserDefaults> legacyUserDefaults,
                                                     std::optional<fs::path> settingsURL)
    : legacyUserDefaults_(std::move(legacyUserDefaults)),
      settingsURL_(settingsURL ? std::move(*settingsURL) : defaultSettingsURL())
{
}

TessellariumSettingsStore::TessellariumSettingsStore(std::shared_ptr<UserDefaults> legacyUserDefaults,
                                                     std::optional<fs::path> settingsURL,
                                                     TessellariumOwnerMutationFreezeGate& freezeGate)
    : TessellariumSettingsStore(std::move(legacyUserDefaults), std::move(settingsURL))
{
    // Only the address is kept, so the gate must outlive the store. Without one,
    // `freezeGateIsActive` asks the shared gate.
    freezeGate_ = &freezeGate;
}

std::optional<std::string> TessellariumSettingsStore::latestPersistenceErrorDescription() const
{
    std::lock_guard guard(lock_);
    return latestPersistenceErrorDescription_;
}

void TessellariumSettingsStore::recordError(std::string description)
{
    latestPersistenceErrorDescription_ = std::move(description);
}

bool TessellariumSettingsStore::freezeGateIsActive() const
{
    return (freezeGate_ ? *freezeGate_ : TessellariumOwnerMutationFreezeGate::shared()).isActive();
}

// Compares the paths as text, without following links: `a/./b` equals `a/b`, but a symbolic link
// elsewhere that leads to the default file does not count as the default location.
bool TessellariumSettingsStore::isAtDefaultLocation() const
{
    try {
        return settingsURL_.lexically_normal() == defaultSettingsURL().lexically_normal();
    } catch (const std::exception&) {
        return false;
    }
}

// The marker is looked for beside this store's own file, so a store in `/tmp/x` heeds a marker in
// `/tmp/x` and not one at the default location.
TessellariumFreezeMarkerState TessellariumSettingsStore::freezeMarkerState() const
{
    return TessellariumOwnerMutationFreezeGate::examineMarker(
        settingsURL_.parent_path() / TessellariumOwnerMutationFreezeGate::kMarkerFileName);
}

// Either sign of a freeze is enough to refuse: the active gate, or a marker in any state other
// than `absent`. The marker is examined anew on each call, so the answer can change between two
// steps of one operation.
bool TessellariumSettingsStore::isWritable()
{
    std::lock_guard guard(lock_);
    if (isAtDefaultLocation() && freezeGateIsActive())
        return false;
    return markerIsAbsent();
}

// An empty dictionary and no value mean different things. A missing file gives an empty
// dictionary, which is cached; an unreadable one gives no value and is not cached, so the next
// call tries again.
std::optional<plist::Dictionary> TessellariumSettingsStore::loadedValues()
{
    std::lock_guard guard(lock_);
    // An answer from the cache leaves a recorded error in place, so a failed write still shows in
    // a later `synchronize`.
    if (cachedValues_)
        return cachedValues_;
    std::optional<AuthoritativeFileContents> contents;
    plist::Dictionary decoded;
    try {
        contents = Persistence::readAuthoritativeFile(settingsURL_);
        if (contents)
            decoded = decodeSettingsDictionary(contents->bytes);
    } catch (const std::exception&) {
        recordError(kUnreadableMessage);
        return std::nullopt;
    }
    if (!contents) {
        cachedValues_ = plist::Dictionary{};
        latestPersistenceErrorDescription_.reset();
        return cachedValues_;
    }
    cachedValues_ = std::move(decoded);
    latestPersistenceErrorDescription_.reset();
    // Repairing permissions changes the file, so it is skipped during a freeze. If it fails, the
    // values are still returned, but the recorded error makes `synchronize` give false until a
    // write or a reload clears it.
    if (markerIsAbsent() && !freezeGateIsActive()) {
        try {
            Persistence::repairAuthoritativeFilePermissions(settingsURL_, contents->identity,
                                                            kSettingsFileMode);
        } catch (const std::exception&) {
            recordError(kPermissionsMessage);
        }
    }
    return cachedValues_;
}

// The typed getters below go through here, so reading a key that the file lacks can move its
// legacy value into the file.
std::optional<plist::Value> TessellariumSettingsStore::object(const std::string& key)
{
    std::lock_guard guard(lock_);
    const auto values = loadedValues();
    if (!values)
        return std::nullopt; // an unreadable file gets no legacy fallback
    if (auto found = values->find(key); found != values->end())
        return found->second;
    return legacyValue(key);
}

// Returns a valid legacy value whether or not it can be moved. The file is written before the
// legacy entry is removed, so a failure between the two leaves the value in both places and not in
// neither. The marker is examined again before each change because a freeze may begin in between.
std::optional<plist::Value> TessellariumSettingsStore::legacyValue(const std::string& key)
{
    std::lock_guard guard(lock_);
    auto value = legacyUserDefaults_->object(key);
    if (!value || !plist::isValidForBinaryFormat(*value))
        return std::nullopt;
    if (!markerIsAbsent())
        return value;
    const auto current = loadedValues();
    if (!current)
        return value;
    plist::Dictionary copy = *current;
    copy.insert_or_assign(key, *value);
    if (!markerIsAbsent())
        return value;
    persistValues(copy);
    if (latestPersistenceErrorDescription_)
        return value; // the legacy entry stays where it is
    if (!markerIsAbsent())
        return value;
    legacyUserDefaults_->remove(key);
    if (!markerIsAbsent())
        return value;
    legacyUserDefaults_->synchronize();
    return value;
}

std::optional<std::string> TessellariumSettingsStore::string(const std::string& key)
{
    return plist::stringValue(object(key));
}

std::optional<std::vector<std::string>> TessellariumSettingsStore::stringArray(const std::string& key)
{
    return plist::stringArrayValue(object(key));
}

std::optional<plist::Data> TessellariumSettingsStore::data(const std::string& key)
{
    return plist::dataValue(object(key));
}

bool TessellariumSettingsStore::boolean(const std::string& key)
{
    return plist::booleanValue(object(key));
}

std::int64_t TessellariumSettingsStore::integer(const std::string& key)
{
    return plist::integerValue(object(key));
}

double TessellariumSettingsStore::doubleValue(const std::string& key)
{
    return plist::doubleValue(object(key));
}

void TessellariumSettingsStore::setValue(const std::optional<plist::Value>& value, const std::string& key)
{
    std::lock_guard guard(lock_);
    if (!isWritable()) {
        recordError(kFrozenMessage);
        return;
    }
    const auto current = loadedValues();
    if (!current)
        return;
    // Working on a copy keeps the cache equal to the file when the change is refused or the write
    // fails.
    plist::Dictionary copy = *current;
    if (!value) {
        copy.erase(key);
    } else if (plist::isValidForBinaryFormat(*value)) {
        copy.insert_or_assign(key, *value);
    } else {
        recordError("The value for " + key + " is not a valid settings value.");
        return;
    }
    persistValues(copy);
}

// If the legacy entry stayed, the next `object` call for this key would find it and write it back
// into the file.
void TessellariumSettingsStore::removeValue(const std::string& key)
{
    std::lock_guard guard(lock_);
    setValue(std::nullopt, key);
    // Every refusal on the way (frozen, unreadable, not persisted) leaves its error; only a removal
    // that reached the file also clears the legacy entry.
    if (!latestPersistenceErrorDescription_)
        legacyUserDefaults_->remove(key);
}

// The setters write at once, so there is nothing to flush. This loads the file if it is not cached
// and reports whether an error is on record, possibly from an earlier operation.
bool TessellariumSettingsStore::synchronize()
{
    std::lock_guard guard(lock_);
    loadedValues();
    return !latestPersistenceErrorDescription_.has_value();
}

// The values should have been loaded first: with no cache the file is expected to be empty or
// missing, and a file with settings in it is refused. Failures are only recorded, so callers look
// at the latest error afterwards.
void TessellariumSettingsStore::persistValues(const plist::Dictionary& values)
{
    std::lock_guard guard(lock_);
    if (!isWritable()) {
        recordError(kFrozenMessage);
        return;
    }
    try {
        const plist::Data bytes = encodeSettings(values);
        cachedValues_ = writeSettingsFile(bytes, cachedValues_.value_or(plist::Dictionary{}), nullptr);
        latestPersistenceErrorDescription_.reset();
    } catch (const std::exception& error) {
        recordError(error.what());
    }
}

// `expectedCurrentValues` is what the caller believes the file holds. If the cache has {A: 1} but
// the file now has {A: 2}, the write is refused and the foreign change survives. The freeze is
// left to the caller.
plist::Dictionary TessellariumSettingsStore::writeSettingsFile(const Bytes& bytes,
                                                               const plist::Dictionary& expectedCurrentValues,
                                                               const Action& beforeCommit)
{
    std::lock_guard guard(lock_);
    const plist::Dictionary candidate = decodeSettingsDictionary(bytes);
    const auto current = Persistence::readAuthoritativeFile(settingsURL_);
    // The comparison is between decoded values, so the same settings in another encoding still
    // match. A missing file matches only an empty expectation.
    if (current) {
        if (decodeSettingsDictionary(current->bytes) != expectedCurrentValues)
            throw PersistenceError(PersistenceError::Kind::existingAuthorityUnreadable, settingsURL_);
    } else if (!expectedCurrentValues.empty()) {
        throw PersistenceError(PersistenceError::Kind::existingAuthorityUnreadable, settingsURL_);
    }

    try {
        const auto written = Persistence::writeAuthoritativeFile(
            bytes, settingsURL_, kSettingsFileMode, current ? std::optional(current->identity) : std::nullopt,
            beforeCommit);
        plist::Dictionary readBack = decodeSettingsDictionary(written.bytes);
        if (readBack != candidate)
            throw PersistenceError(PersistenceError::Kind::persistedMismatch, settingsURL_);
        return readBack;
    } catch (...) {
        // When the failure came after our bytes were published (a failed folder flush or read-back),
        // the file now holds them: the cache follows the file, or every later write would be refused
        // as a change made behind the store's back. Any other content stays a foreign change.
        try {
            const auto now = Persistence::readAuthoritativeFile(settingsURL_);
            if (now && now->bytes == bytes)
                cachedValues_ = decodeSettingsDictionary(now->bytes);
        } catch (const std::exception&) {
        }
        throw;
    }
}

// Leaves the freeze check to the caller. The new content is the current settings with `removals`
// and `values` applied, or `values` alone when an unreadable file is being repaired.
void TessellariumSettingsStore::applyAndPersist(const plist::Dictionary& values,
                                                const std::set<std::string>& removals, bool repairUnreadable,
                                                const Action& beforeCommit)
{
    std::lock_guard guard(lock_);
    // Everything is checked before the file is read, so a single empty key or invalid value
    // rejects the whole change.
    for (const auto& [key, value] : values)
        if (key.empty() || !plist::isValidForBinaryFormat(value))
            throw PersistenceError(PersistenceError::Kind::candidateUnreadable, settingsURL_);
    for (const auto& key : removals)
        if (key.empty())
            throw PersistenceError(PersistenceError::Kind::candidateUnreadable, settingsURL_);

    std::optional<UnreadableSettingsRepair> repair;
    std::optional<plist::Data> serialized;
    try {
        plist::Dictionary next;
        if (repairUnreadable) {
            // A cached copy could hide that the file has since become unreadable, so this path
            // reads the disk again.
            cachedValues_.reset();
            if (auto loaded = loadedValues()) {
                next = std::move(*loaded);
            } else {
                if (beforeCommit)
                    beforeCommit();
                // The callback tells the repair step whether given bytes decode as settings.
                // `next` stays empty on this path, so nothing from the unreadable file is carried
                // over.
                repair = Persistence::prepareUnreadableSettingsRepair(
                    settingsURL_,
                    [](const Bytes& bytes) {
                        try {
                            decodeSettingsDictionary(bytes);
                            return true;
                        } catch (const std::exception&) {
                            return false;
                        }
                    },
                    beforeCommit);
            }
        } else {
            auto loaded = loadedValues();
            if (!loaded)
                throw PersistenceError(PersistenceError::Kind::existingAuthorityUnreadable, settingsURL_);
            next = std::move(*loaded);
        }

        // Removals come first, so a key named in both keeps its new value. From {A: 1, B: 2},
        // removing A and B while setting B to 3 gives {B: 3}.
        for (const auto& key : removals)
            next.erase(key);
        for (const auto& [key, value] : values)
            next.insert_or_assign(key, value);

        serialized = encodeSettings(next);
        if (beforeCommit)
            beforeCommit();

        plist::Dictionary result;
        // `writeSettingsFile` has to decode the file it finds, which an unreadable one does not
        // allow, so a repair writes directly with the identity kept in its record.
        if (!repair) {
            result =
                writeSettingsFile(*serialized, cachedValues_.value_or(plist::Dictionary{}), beforeCommit);
        } else {
            const auto written = Persistence::writeAuthoritativeFile(
                *serialized, settingsURL_, kSettingsFileMode, repair->originalIdentity, beforeCommit);
            result = decodeSettingsDictionary(written.bytes);
            if (beforeCommit)
                beforeCommit();
        }
        if (result != next)
            throw PersistenceError(PersistenceError::Kind::persistedMismatch, settingsURL_);
        cachedValues_ = std::move(result);
        latestPersistenceErrorDescription_.reset();
    } catch (const std::exception& failure) {
        // Once a repair has been prepared, a failure in a later step rolls it back. `serialized`
        // is still empty if the failure came before encoding. The cache is dropped so that the
        // next read shows what the rollback left.
        if (repair) {
            try {
                Persistence::rollBackUnreadableSettingsRepair(settingsURL_, *repair, serialized);
                cachedValues_.reset();
            } catch (const std::exception& rollbackError) {
                // This passes on the rollback error and not the first failure, because `throw`
                // rethrows the exception handled innermost.
                recordError(rollbackError.what());
                throw;
            }
        }
        recordError(failure.what());
        throw;
    }
}

// With {A: 1} in the file and {A: 2, B: 3} in the legacy defaults, the file becomes {A: 1, B: 3}
// and both legacy entries are removed. A marker, an unreadable file or a recorded error gives
// false.
bool TessellariumSettingsStore::migrateLegacyValues(const std::set<std::string>& keys)
{
    std::lock_guard guard(lock_);
    if (!markerIsAbsent())
        return false;
    const auto current = loadedValues();
    if (!current)
        return false;
    plist::Dictionary copy = *current;
    bool moved = false;
    for (const auto& key : keys) {
        if (copy.contains(key))
            continue; // the settings file's own value always wins
        auto value = legacyUserDefaults_->object(key);
        if (value && plist::isValidForBinaryFormat(*value)) {
            copy.insert_or_assign(key, std::move(*value));
            moved = true;
        }
    }
    if (moved) {
        if (!markerIsAbsent())
            return false;
        persistValues(copy);
    }
    if (latestPersistenceErrorDescription_)
        return false;
    // Reached only when no error is on record, so moved values are already in the file. Examining
    // the marker before each removal lets a freeze that begins midway keep the remaining entries.
    for (const auto& key : keys) {
        if (!markerIsAbsent())
            return false;
        legacyUserDefaults_->remove(key);
    }
    if (!markerIsAbsent())
        return false;
    legacyUserDefaults_->synchronize();
    return true;
}

// Needed after something else has changed the file: until the cache is renewed, writes are refused
// because the two differ. The old error is dropped first, so what remains describes this read.
void TessellariumSettingsStore::reload()
{
    std::lock_guard guard(lock_);
    cachedValues_.reset();
    latestPersistenceErrorDescription_.reset();
    loadedValues();
}

// Deletes the whole settings file and its previous copy, whatever keys they hold; `keys` names
// only the legacy entries to remove.
void TessellariumSettingsStore::clearAll(const std::set<std::string>& keys)
{
    std::lock_guard guard(lock_);
    if (!isWritable())
        throw BackupEngineError::stageFailed(TessellariumOwnerMutationFreezeGate::kStageTitle,
                                             kFrozenMessage);
    // The bytes are not decoded here, so this does not depend on the file holding valid settings.
    // They are passed on with the identity so that only the file just read is removed.
    if (const auto current = Persistence::readAuthoritativeFile(settingsURL_))
        Persistence::removeAuthoritativeFileIfUnchanged(settingsURL_, current->bytes, current->identity);
    const auto previous = Persistence::previousCopyURL(settingsURL_);
    if (const auto copy = Persistence::readAuthoritativeFile(previous))
        Persistence::removeAuthoritativeFileIfUnchanged(previous, copy->bytes, copy->identity);
    // An empty dictionary matches a missing file, so the next write passes the comparison in
    // `writeSettingsFile`.
    cachedValues_ = plist::Dictionary{};
    latestPersistenceErrorDescription_.reset();
    // Legacy entries left in place would return to the file through `object`.
    for (const auto& key : keys)
        legacyUserDefaults_->remove(key);
    legacyUserDefaults_->synchronize();
}

} // namespace tess
