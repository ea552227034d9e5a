#pragma once

// The Fresh Installation archive transaction. While an outside harness freezes the owner's state, an
// archive of the funded setup is built in an owner-only work folder under an authenticated staging
// intent, sealed with a one-way receipt bound to the transaction's nonce, and moved to its place among
// the saved setups by one rename, then verified again where it lies. Every step re-derives its facts
// from disk, environment and nonce; nothing authenticated is cached. Failures are BackupEngineError
// stageFailed with the stage titles of the steps. Main thread only.

#include "core/TessellariumFreshInstallationOwnerMutationAuthorization.h"
#include "engine/model/TessellariumRecoveryEncodedRecords.h"
#include "recovery-lab/TessellariumFreshInstallationInheritedLock.h"
#include "recovery-lab/TessellariumFreshInstallationRecords.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tess {

// The facts the capability check reads, each afresh on every call.
struct TessellariumFreshInstallationCapabilityFacts {
    // The engine's suspension of automatic work for the harness.
    std::function<bool()> automaticSchedulingSuspended;
    // The owner-mutation freeze gate's flag.
    std::function<bool()> freezeIsActive;
    // The freeze marker beside the settings file; throws when the program folder is unknown.
    std::function<std::filesystem::path()> markerPath;
    std::function<FreshInstallationEnvironment()> environment = currentProcessEnvironment;
    // The harness's fixed lock folder; only tests of the check alone name another.
    std::filesystem::path lockDirectory = kFreshInstallationLockDirectory;
};

// Returns when the nonce and generation are those of the active Fresh Installation owner freeze
// (stage "Fresh Installation owner freeze" otherwise). Changes nothing.
void verifyFreshInstallationCapability(const TessellariumFreshInstallationCapabilityFacts& facts,
                                       const std::string& transactionNonce, std::int64_t expectedGeneration);
// Whether the persisted authority is valid and names the lock this process inherited. Never throws.
bool ownerFreezeAuthorityMatchesInheritedLock(const TessellariumFreshInstallationCapabilityFacts& facts,
                                              const std::filesystem::path& marker);

struct TessellariumFreshInstallationTransactionEnvironment {
    // The program's folder in Application Support.
    std::function<std::optional<std::filesystem::path>()> programFolder;
    // The capability check of the whole program (the engine's).
    std::function<void(const TessellariumFreshInstallationOwnerMutationAuthorization&)> verifyCapability;
    std::function<bool()> freezeIsActive;
    // The active wallet seed, read straight from the keyring while the freeze holds; none without one.
    std::function<std::optional<std::string>()> readActiveSeed;
    std::function<std::vector<std::uint8_t>()> sealingKey;
    // The saved setups' manifests, each validated against its folder; a stray file, a partial archive or
    // an invalid manifest among them throws (the strict inventory).
    std::function<std::vector<TessellariumRecoveryLabArchiveManifest>()> savedSetupManifests;
    // Proves that the owner's newest recovery checkpoint of `generation` can still be found from the
    // active seed (the local anchor journal's evidence); throws when it cannot. Left empty, the funded
    // archive's retirement refuses to end the transaction.
    std::function<void(std::int64_t generation)> proveConfirmedCheckpointReuse;
    // Quiesces the daemon service's own work for the capture (the launch authorisation revoked, its
    // lifecycle tasks cancelled) and throws unless no daemon process serves the data any more, so that
    // nothing is written into the daemon's data while it is copied. Runs with the verified capability.
    std::function<void(const TessellariumFreshInstallationOwnerMutationAuthorization&)>
        requireDaemonQuiescent;
    // Copies the active local state into the work folder (modes, owners, times and extended attributes
    // kept): the restorable settings, the engine's folder and the daemon's data but its consensus
    // database, and records in the manifest what it holds. The seed is written by the transaction.
    std::function<void(const std::filesystem::path& workDirectory, TessellariumRecoveryLabArchiveManifest&)>
        captureLocalState;
};

struct TessellariumFreshInstallationStaging {
    TessellariumFreshInstallationArchiveTransactionIntent intent;
    std::filesystem::path workDirectory;
    std::filesystem::path archive;
};

class TessellariumFreshInstallationArchiveTransaction {
public:
    static constexpr const char* kIntentFileName = ".FreshInstallationArchiveTransactionIntent.json";
    static constexpr const char* kStagingFolderName = ".FreshInstallationArchiveStaging";

    explicit TessellariumFreshInstallationArchiveTransaction(
        TessellariumFreshInstallationTransactionEnvironment environment);

    // The guarded archive of the funded setup: a new one staged, receipted and activated, or the one a
    // previous call activated verified again and reused. Returns its manifest.
    TessellariumRecoveryLabArchiveManifest
    archiveFundedSetup(const TessellariumFreshInstallationOwnerMutationAuthorization& authorization);

    // The steps, in the order a transaction takes them.
    std::optional<TessellariumFreshInstallationArchiveTransactionIntent>
    reconcileArchiveTransaction(const std::string& nonce, std::int64_t generation);
    TessellariumFreshInstallationStaging
    beginArchiveStaging(TessellariumFreshInstallationArchiveTransactionKind kind, const std::string& nonce,
                        std::int64_t generation, const std::string& baselineInventory,
                        const std::string& fundedSeedIdentity,
                        const std::optional<TessellariumFreshInstallationArchiveTransactionIntent>& prior);
    void writeArchiveManifest(const TessellariumRecoveryLabArchiveManifest& manifest,
                              const std::filesystem::path& folder,
                              const std::filesystem::path& expectedArchive);
    void writeArchiveReceipt(const std::string& canonicalPath,
                             const std::optional<std::filesystem::path>& staged,
                             TessellariumFreshInstallationArchiveTransactionKind kind,
                             const std::string& nonce, std::int64_t generation,
                             const std::string& baselineInventory);
    std::pair<TessellariumFreshInstallationArchiveTransactionIntent, TessellariumRecoveryLabArchiveManifest>
    activateStagedArchive(const TessellariumFreshInstallationArchiveTransactionIntent& intent,
                          TessellariumFreshInstallationArchiveTransactionKind kind, const std::string& nonce,
                          std::int64_t generation);
    TessellariumRecoveryLabArchiveManifest
    verifyArchiveReceipt(const TessellariumFreshInstallationArchiveTransactionReceipt& receipt,
                         TessellariumFreshInstallationArchiveTransactionKind kind, const std::string& nonce,
                         std::int64_t generation);

    // The intent file.
    std::optional<TessellariumFreshInstallationArchiveTransactionIntent> readStagingIntent(bool required);
    TessellariumFreshInstallationArchiveTransactionIntent
    readAuthenticatedStagingIntent(const std::string& nonce, std::int64_t generation);
    void
    writeStagingIntent(const TessellariumFreshInstallationArchiveTransactionIntent& intent,
                       const std::optional<TessellariumFreshInstallationArchiveTransactionIntent>& expected);
    void retireStagingIntent(const TessellariumFreshInstallationArchiveTransactionIntent& completed,
                             const std::string& nonce, std::int64_t generation);
    void removeTransactionWorkDirectory(const TessellariumFreshInstallationArchiveTransactionIntent& intent,
                                        bool allowUnboundEmpty);

    // The disposable rollback archive a committed guarded restore left, retired under an intent in
    // phase retiringRollbackArchive: verified, moved by one rename into the intent's work-folder path
    // (its quarantine), deleted there, and the intent returned to fundedArchiveActivated without it.
    // Each step is found again on disk after a stop. Any other intent comes back unchanged. Refusals
    // are stageFailed "Fresh Installation archive retirement" and leave the intent file as it was.
    TessellariumFreshInstallationArchiveTransactionIntent
    retireRollbackArchive(const TessellariumFreshInstallationArchiveTransactionIntent& intent,
                          const std::string& nonce, std::int64_t generation);

    // The funded archive retired at the transaction's end, under an intent in phase
    // retiringFundedArchive (written by the harness), the same three states found again after a stop:
    // then the owner's own seed must be active again and the saved setups those the transaction began
    // with, and the intent file itself is retired, so that no transaction is left in force (none is
    // returned). Any other intent comes back unchanged. Every reconciliation finishes it first.
    std::optional<TessellariumFreshInstallationArchiveTransactionIntent>
    retireFundedArchive(const TessellariumFreshInstallationArchiveTransactionIntent& intent,
                        const std::string& nonce, std::int64_t generation);

    std::filesystem::path archivesDirectory() const;
    std::filesystem::path stagingRoot() const;
    std::filesystem::path intentPath() const;

    // The receipt in an archive folder read owner-only and strictly; none when there is none.
    std::optional<TessellariumFreshInstallationArchiveTransactionReceipt>
    readArchiveReceipt(const std::filesystem::path& archive, bool required);

private:
    std::filesystem::path applicationSupport() const;
    // Moves a verified retiring archive of the given kind into the intent's quarantine and deletes it
    // there, each step taken from what is on disk; refuses unless both places are empty at the end.
    void removeRetiringArchive(const TessellariumFreshInstallationArchiveTransactionIntent& intent,
                               const std::string& archivePath,
                               TessellariumFreshInstallationArchiveTransactionKind kind, const std::string& nonce,
                               std::int64_t generation);
    TessellariumRecoveryLabArchiveManifest readArchiveManifest(const std::filesystem::path& folder,
                                                               const std::filesystem::path& expectedArchive);
    std::optional<std::string> readSeedCopy(const std::filesystem::path& folder);
    // The manifest of a folder whose contents, tree and seed copy are those the receipt records.
    TessellariumRecoveryLabArchiveManifest
    contentsMatchingReceipt(const TessellariumFreshInstallationArchiveTransactionReceipt& receipt,
                            const std::filesystem::path& folder, const std::filesystem::path& expectedArchive,
                            TessellariumFreshInstallationArchiveTransactionKind kind,
                            const std::string& nonce, bool commitDurably);
    TessellariumFreshInstallationArchiveTransactionIntent
    authenticated(TessellariumFreshInstallationArchiveTransactionIntent intent, const std::string& nonce);

    TessellariumFreshInstallationTransactionEnvironment environment_;
};

} // namespace tess
