/*
 * Turns the manifest records of a recovered bundle into proven bytes, then puts them into the
 * manifest cache behind a journal file in the engine directory. Decoding touches no disk, so a bad
 * bundle can be refused before anything local changes. The journal has to be begun before the
 * cache is replaced and cleared only after the whole install has succeeded, since its presence
 * marks an unfinished install. That file is the state the journal functions share between calls
 * and across launches. A separate check judges from a daemon record alone whether an object has
 * enough shards to be read.
 */
#include "engine/seedrecovery/BackupEngineSeedRecoveryInstall.h"

#include "core/BackupEngineError.h"
#include "core/UUID.h"
#include "engine/cache/BackupEngineManifestCache.h"
#include "engine/model/BackupEngineSnapshotManifest.h"
#include "engine/model/EngineJSON.h"
#include "engine/restore/RecoveredStateDirectoryCommit.h"
#include "platform/base/AtomicFile.h"
#include "platform/base/Crypto.h"
#include "renterd/records/RenterdObjectRecords.h"

#include <algorithm>
#include <cctype>
#include <set>

namespace tess {

namespace {

namespace fs = std::filesystem;

constexpr const char* kRestoreStage = "Seed recovery restore";
// Also how a later launch finds an unfinished install: under another name, a journal already on
// disk would go unnoticed.
constexpr const char* kJournalFileName = "SeedRecoveryLocalInstallJournal.json";

// Lets SHA-256 digests in hexadecimal compare equal whatever their letter case. The lambda takes
// unsigned char because std::tolower is undefined for negative char values.
std::string lowered(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return text;
}

BackupEngineError restoreFailure(std::string message)
{
    return BackupEngineError::stageFailed(kRestoreStage, std::move(message));
}

// Decides whether a rerun may continue under a standing journal. The same generation with another
// bundle hash or other expected manifests counts as a different install.
bool describesSameInstall(const TessellariumSeedRecoveryLocalInstallJournal& a,
                          const TessellariumSeedRecoveryLocalInstallJournal& b)
{
    return a.generation == b.generation && lowered(a.bundleHashSHA256) == lowered(b.bundleHashSHA256) &&
           a.expectedBackupManifestKeys == b.expectedBackupManifestKeys && a.expectedWarpIDs == b.expectedWarpIDs;
}

// Throws on a journal that cannot be read or does not validate, so a damaged one is never taken
// for an absent one.
TessellariumSeedRecoveryLocalInstallJournal readJournal(const fs::path& url)
{
    auto journal = decodeTessellariumSeedRecoveryLocalInstallJournal(readWholeFileBytes(url));
    journal.validate();
    return journal;
}

// Exactly the expected names, each a readable manifest.
void validateStagedManifestDirectory(const fs::path& directory, const std::set<std::string>& expectedKeys)
{
    std::set<std::string> names;
    for (const auto& item : fs::directory_iterator(directory))
        names.insert(item.path().filename().string());
    // Set equality refuses a surplus file as well as a missing one: with a and b expected, both
    // {a} and {a, b, c} fail.
    if (names != expectedKeys)
        throw restoreFailure("The staged Backup manifest directory is incomplete.");
    for (const auto& name : names) {
        const auto bytes = readWholeFileBytes(directory / name);
        if (!isValidManifestKey(name))
            throw BackupEngineError::withText(BackupEngineError::Kind::invalidManifestName, name);
        // Bytes the bundle's own digest proved: a manifest stored before the trailer may be among them.
        (void)decodeManifestFromStorage(bytes, ManifestIntegrityTrailer::absentIfNeverWritten);
    }
}

} // namespace

// All or nothing: the first bad record throws and no partial list is returned. The result keeps
// the order of the records.
std::vector<TessellariumRecoveredBackupManifest>
decodeRecoveredBackupManifests(const std::vector<TessellariumRecoveryManifestRecord>& records)
{
    std::vector<TessellariumRecoveredBackupManifest> result;
    std::set<std::string> seen;
    for (const auto& record : records) {
        const std::string& key = record.manifestKey;
        // The key becomes a file name in the staging directory, so a separator could lead outside
        // it and a duplicate would overwrite an earlier manifest.
        if (!key.starts_with("manifest_") || key.find_first_of("/\\") != std::string::npos ||
            !seen.insert(key).second)
            throw restoreFailure("Recovery manifest " + key + " has an unsafe or duplicate storage key.");
        auto bytes = record.compressedManifest.storedBytes();
        if (!bytes || static_cast<std::int64_t>(bytes->size()) != record.compressedSize)
            throw restoreFailure("Recovery manifest " + key + " has invalid encoded bytes.");
        // The digest covers the stored, still compressed bytes, so it is checked before anything
        // tries to decode them.
        if (crypto::sha256Hex(*bytes) != lowered(record.manifestSHA256))
            throw restoreFailure("Recovery manifest " + key + " failed checksum verification.");
        // The engine's own rule for a manifest's name, the one every published key follows.
        if (!isValidManifestKey(key))
            throw BackupEngineError::withText(BackupEngineError::Kind::invalidManifestName, key);
        // Only proves the bytes are a readable manifest; the cache receives them unchanged.
        (void)decodeManifestFromStorage(*bytes, ManifestIntegrityTrailer::absentIfNeverWritten);
        result.push_back({key, std::move(*bytes)});
    }
    return result;
}

fs::path seedRecoveryLocalInstallJournalURL(const fs::path& engineDirectory)
{
    return engineDirectory / kJournalFileName;
}

// Returns with a journal for this install on disk, either newly written or left by an earlier
// attempt at the same one.
void beginSeedRecoveryLocalInstall(const fs::path& engineDirectory,
                                   const TessellariumSeedRecoveryLocalInstallJournal& journal)
{
    const fs::path url = seedRecoveryLocalInstallJournalURL(engineDirectory);
    if (itemExists(url)) {
        if (!itemExists(url))
            throw restoreFailure("The local seed-recovery install journal is missing.");
        // With generation 7 unfinished, a retry of the same bundle passes here and keeps the
        // journal as it is, while generation 8 is refused.
        if (describesSameInstall(readJournal(url), journal))
            return;
        throw restoreFailure("A different seed-recovery generation has an unfinished local install. Retry that "
                             "recovery generation before installing another one.");
    }
    // Validated before the directory is created, so an invalid journal leaves no trace on disk.
    journal.validate();
    fs::create_directories(engineDirectory);
    const auto bytes = encodeTessellariumSeedRecoveryLocalInstallJournal(journal);
    writeFileAtomically(url, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), 0600);
    if (!itemExists(url))
        throw restoreFailure("The local seed-recovery install journal is missing.");
    if (readWholeFileBytes(url) != bytes)
        throw restoreFailure("The local recovery transaction journal did not persist exactly. Existing app state "
                             "was preserved.");
    if (!describesSameInstall(readJournal(url), journal))
        throw restoreFailure("The saved recovery transaction journal did not validate. Existing app state was "
                             "preserved.");
}

// Builds the complete set in a staging directory beside the cache and hands it over in one commit,
// with a check of names and contents. The random suffix keeps files from an interrupted attempt
// out of this one.
std::int64_t installRecoveredBackupManifests(const fs::path& manifestCacheDirectory,
                                             const std::vector<TessellariumRecoveredBackupManifest>& manifests)
{
    fs::create_directories(manifestCacheDirectory.parent_path());
    const fs::path staging =
        manifestCacheDirectory.parent_path() / (".recovered-backup-manifests-" + UUID::random().uuidString());
    fs::create_directory(staging);
    fs::permissions(staging, fs::perms::owner_all, fs::perm_options::replace);
    std::set<std::string> expected;
    // Held rather than thrown on, so that the staging directory is removed after failure and
    // success alike.
    std::exception_ptr failure;
    try {
        for (const auto& manifest : manifests) {
            writeFileAtomically(staging / manifest.manifestKey,
                                std::string_view(reinterpret_cast<const char*>(manifest.compressedManifest.data()),
                                                 manifest.compressedManifest.size()),
                                0600);
            expected.insert(manifest.manifestKey);
        }
        commitRecoveredStateDirectory(staging, manifestCacheDirectory, [&expected](const fs::path& directory) {
            validateStagedManifestDirectory(directory, expected);
        });
    } catch (...) {
        failure = std::current_exception();
    }
    // A cleanup error must neither hide the real failure nor turn a finished commit into one.
    std::error_code ignored;
    fs::remove_all(staging, ignored);
    if (failure)
        std::rethrow_exception(failure);
    return static_cast<std::int64_t>(manifests.size());
}

// A journal already gone counts as success, so the call can be repeated.
void clearSeedRecoveryLocalInstallJournal(const fs::path& engineDirectory)
{
    const fs::path url = seedRecoveryLocalInstallJournalURL(engineDirectory);
    if (!itemExists(url))
        return;
    std::error_code ignored;
    fs::remove(url, ignored);
    // The commit holds only once the journal is gone: one left behind would block destructive work
    // at the next launch over a generation that is in fact complete, and say nothing of why now.
    if (itemExists(url))
        throw restoreFailure("The completed local recovery transaction journal could not be cleared safely.");
}

// Judges only what the record says; no host is asked. One slab short of shards makes the whole
// object incomplete.
bool isCompleteRecoveredObject(const RenterdObjectMetadata& metadata)
{
    // An empty object needs no slabs.
    if (metadata.size < 1)
        return true;
    if (!metadata.slabs || metadata.slabs->empty())
        return false;
    for (const auto& slice : *metadata.slabs) {
        const auto& shards = slice.slab.shards;
        if (!shards || shards->empty())
            return false;
        // A missing minimum, or one below 2, counts as 1, so a slab without any usable shard never
        // passes.
        const std::int64_t required = slice.slab.minShards && *slice.slab.minShards >= 2 ? *slice.slab.minShards : 1;
        std::int64_t usable = 0;
        for (const auto& shard : *shards) {
            if (!shard.root || shard.root->empty() || !shard.contracts)
                continue;
            // One non-empty contract list is enough for a shard to count. With a minimum of 10 and
            // 30 shards listed, 10 such shards pass and 9 do not.
            if (std::any_of(shard.contracts->begin(), shard.contracts->end(),
                            [](const auto& host) { return !host.second.empty(); }))
                ++usable;
        }
        if (usable < required)
            return false;
    }
    return true;
}

} // namespace tess
