#pragma once

// Installing a recovered generation on this machine: the bundle's Backup manifests become the manifest
// cache through a staging folder (the cache holds the old set or the whole new one, never a mixture),
// behind SeedRecoveryLocalInstallJournal.json, which names the generation being installed until the
// whole install is committed. While it stands, destructive storage work stays blocked at launch and
// only a rerun of the same generation may continue. Also the check that decides whether an object the
// daemon holds is completely backed, which the metadata import uses.

#include "engine/journals/RecoveryJournalRecords.h"
#include "engine/recovery/TessellariumRecoveryBundle.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace tess {

struct RenterdObjectMetadata;

// A recovered Backup manifest: its key and its bytes exactly as the bucket stored them (LZFSE).
struct TessellariumRecoveredBackupManifest {
    std::string manifestKey;
    std::vector<std::uint8_t> compressedManifest;
    bool operator==(const TessellariumRecoveredBackupManifest&) const = default;
};

// The bundle's manifest records, checked one by one (safe unique key, Base64 of the stated size, digest,
// a valid manifest name, a readable manifest) in record order. stageFailed "Seed recovery restore".
std::vector<TessellariumRecoveredBackupManifest>
decodeRecoveredBackupManifests(const std::vector<TessellariumRecoveryManifestRecord>& records);

std::filesystem::path seedRecoveryLocalInstallJournalURL(const std::filesystem::path& engineDirectory);

// Writes the journal and proves it by reading it back, or accepts an existing journal of the same
// install (same generation, digest and key lists). An existing journal of another install, or one
// that cannot be read, is never overwritten.
void beginSeedRecoveryLocalInstall(const std::filesystem::path& engineDirectory,
                                   const TessellariumSeedRecoveryLocalInstallJournal& journal);

// The manifests replace the cache folder through a staging sibling in one exchange
// (commitRecoveredStateDirectory), checked before and after it (exactly the expected names, each a
// readable manifest); a failure puts the old folder back and leaves no staging folder. Returns the
// number of manifests installed.
std::int64_t installRecoveredBackupManifests(const std::filesystem::path& manifestCacheDirectory,
                                             const std::vector<TessellariumRecoveredBackupManifest>& manifests);

// The commit: removes the journal when there is one; throws when it is still there afterwards.
void clearSeedRecoveryLocalInstallJournal(const std::filesystem::path& engineDirectory);

// Whether the daemon's record describes an object it can read back completely: an empty object, or
// slabs that each keep at least their required number of shards with a root and a contract.
bool isCompleteRecoveredObject(const RenterdObjectMetadata& metadata);

} // namespace tess
