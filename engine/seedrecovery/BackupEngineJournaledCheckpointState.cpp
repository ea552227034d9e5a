#include "engine/seedrecovery/BackupEngineJournaledCheckpointState.h"

#include "core/BackupEngineError.h"
#include "engine/cache/BackupEngineManifestCache.h"
#include "engine/model/EngineJSON.h"
#include "platform/base/Crypto.h"

#include <algorithm>
#include <map>
#include <set>

namespace tess {

namespace {

constexpr const char* kReuseStage = "Recovery checkpoint reuse";

bool sameContents(const BackupEngineSnapshotManifest& current, const BackupEngineSnapshotManifest& recorded)
{
    return snapshotManifestMatches(current.sourceRoots, current.entries, recorded);
}

bool matches(const TessellariumRecoveryBundle& bundle,
             const BackupEngineJournaledCheckpointCurrentState& current)
{
    if (bundle.version != kRecoveryBundleVersion || !current.storedManifests)
        return false;
    if (!matchesCurrentConfiguration(bundle.appConfiguration, current.ownerSettings))
        return false;
    // The retained sets, each key once on either side.
    std::map<std::string, const TessellariumRecoveryManifestRecord*> recorded;
    for (const auto& record : bundle.retainedSnapshotManifests)
        if (!recorded.emplace(record.manifestKey, &record).second)
            return false;
    const std::set<std::string> expected(current.retainedManifestKeys.begin(),
                                         current.retainedManifestKeys.end());
    if (expected.size() != current.retainedManifestKeys.size() || expected.size() != recorded.size() ||
        !std::equal(expected.begin(), expected.end(), recorded.begin(),
                    [](const std::string& key, const auto& pair) { return key == pair.first; }))
        return false;
    if (current.warpManifestsMatch ? !current.warpManifestsMatch(bundle.retainedWarpManifests)
                                   : !bundle.retainedWarpManifests.empty())
        return false;
    std::map<std::string, const TessellariumRecoveryManifestRecord*> stored;
    for (const auto& record : *current.storedManifests)
        if (!stored.emplace(record.manifestKey, &record).second)
            return false;
    const auto sameAsStored = [&](const TessellariumRecoveryManifestRecord& record, const std::string& key) {
        const auto now = stored.find(key);
        if (now == stored.end())
            return false;
        // The same stored bytes need no decoding.
        if (now->second->manifestSHA256 == record.manifestSHA256 &&
            now->second->compressedManifest == record.compressedManifest)
            return true;
        return sameContents(decodeRecoveryManifestRecord(*now->second), decodeRecoveryManifestRecord(record));
    };
    // Each retained manifest, recorded against current, one pair at a time: a large tree's entries are
    // never held more than twice.
    for (const auto& key : expected)
        if (!sameAsStored(*recorded.at(key), key))
            return false;
    // A checkpoint that named another manifest latest still stands when the current latest one has its
    // contents.
    if (bundle.latestManifestKey != current.latestManifestKey) {
        const auto recordedLatest = recorded.find(bundle.latestManifestKey);
        if (recordedLatest == recorded.end() || !expected.contains(current.latestManifestKey) ||
            !sameAsStored(*recordedLatest->second, current.latestManifestKey))
            return false;
    }
    return true;
}

} // namespace

BackupEngineSnapshotManifest decodeRecoveryManifestRecord(const TessellariumRecoveryManifestRecord& record)
{
    const auto& key = record.manifestKey;
    const auto bytes = record.compressedManifest.storedBytes();
    if (!bytes)
        throw BackupEngineError::stageFailed(kReuseStage,
                                             "Recovery manifest " + key + " is not valid base64.");
    // The digest as recorded, letter case included: this bundle's own writer records lower case.
    if (crypto::sha256Hex(*bytes) != record.manifestSHA256)
        throw BackupEngineError::stageFailed(kReuseStage,
                                             "Recovery manifest " + key + " failed checksum verification.");
    if (!isValidManifestKey(key))
        throw BackupEngineError::withText(BackupEngineError::Kind::invalidManifestName, key);
    // Proved by the record's digest above; a manifest stored before the trailer may be among them.
    return decodeManifestFromStorage(*bytes, ManifestIntegrityTrailer::absentIfNeverWritten);
}

bool journaledCheckpointMatchesCurrentState(
    const TessellariumRecoveryBundle& bundle,
    const BackupEngineJournaledCheckpointCurrentState& current) noexcept
{
    try {
        return matches(bundle, current);
    } catch (...) {
        return false;
    }
}

} // namespace tess
