// The retirement of a transaction archive: a guarded restore's disposable rollback archive, or, at the
// transaction's end, its funded archive. The archive passes through three
// states on disk, each recognised when the retirement starts again after a stop: at its place among the
// saved setups, in quarantine at the intent's work-folder path (one rename, which keeps its device and
// inode, so the identity the intent recorded still names it), and gone. Only the last step rewrites the
// intent (or, for the funded archive, retires it), so a refusal anywhere leaves the intent for the next
// guarded run to resume from.

#include "recovery-lab/TessellariumFreshInstallationTransaction.h"

#include "core/BackupEngineError.h"
#include "core/TessellariumPathHelpers.h"
#include "core/TessellariumSeedPhraseWords.h"
#include "platform/TimeSource.h"
#include "recovery-lab/TessellariumFreshInstallationRecords.h"

#include <cstdio>

namespace tess {

namespace fs = std::filesystem;
using Intent = TessellariumFreshInstallationArchiveTransactionIntent;
using Phase = TessellariumFreshInstallationArchiveTransactionIntentPhase;
using Kind = TessellariumFreshInstallationArchiveTransactionKind;

namespace {

constexpr const char* kRetirementStage = "Fresh Installation archive retirement";

[[noreturn]] void refuseRetirement(const std::string& message)
{
    throw BackupEngineError::stageFailed(kRetirementStage, message);
}

} // namespace

Intent TessellariumFreshInstallationArchiveTransaction::retireRollbackArchive(const Intent& intent,
                                                                              const std::string& nonce,
                                                                              std::int64_t generation)
{
    // A restore resumes only the rollback archive's retirement; the funded archive's is the
    // reconciliation's (retireFundedArchive).
    if (intent.phase != Phase::retiringRollbackArchive || !intent.workDirectoryPath)
        return intent;
    if (!intent.rollbackArchivePath)
        refuseRetirement("The canonical archive receipt was missing before quarantine.");
    removeRetiringArchive(intent, *intent.rollbackArchivePath, Kind::disposableRollback, nonce, generation);

    Intent successor = intent;
    successor.version = 1;
    const auto wholeSeconds = [](std::chrono::system_clock::time_point at) {
        return std::chrono::system_clock::time_point(std::chrono::floor<std::chrono::seconds>(at));
    };
    successor.createdAt = wholeSeconds(intent.createdAt);
    successor.updatedAt = std::max(wholeSeconds(tess::now()), successor.createdAt);
    successor.phase = Phase::fundedArchiveActivated;
    successor.expectedConfirmedRecoveryGeneration = generation;
    successor.rollbackArchivePath.reset();
    successor.workDirectoryPath.reset();
    successor.workDirectoryDeviceID.reset();
    successor.workDirectoryInode.reset();
    successor.workDirectoryOwnerUserID.reset();
    // The commitment and the authentication code over the finished record, validated against the
    // archive and staging roots and checked again before anything is written.
    successor = authenticated(std::move(successor), nonce);
    writeStagingIntent(successor, intent);
    return successor;
}

std::optional<Intent> TessellariumFreshInstallationArchiveTransaction::retireFundedArchive(
    const Intent& intent, const std::string& nonce, std::int64_t generation)
{
    if (intent.phase != Phase::retiringFundedArchive || !intent.workDirectoryPath)
        return intent;
    removeRetiringArchive(intent, intent.fundedArchivePath, Kind::fundedArchive, nonce, generation);
    // The transaction ends as it began: the owner's own seed active and every saved setup it found
    // exactly as it found them. Until both hold, the intent stays for the next run to look at again.
    const auto seed = environment_.readActiveSeed ? environment_.readActiveSeed() : std::nullopt;
    if (!seed || seed->empty() ||
        freshInstallationSeedIdentityHMAC(nonce, normalizedSeedPhrase(*seed)) !=
            intent.fundedSeedIdentityHMACSHA256)
        refuseRetirement("The funded owner seed was not exact after archive quarantine.");
    // Without its funded archive the owner's setup is found again from the seed alone: its checkpoint
    // must still be one the seed finds.
    if (!environment_.proveConfirmedCheckpointReuse)
        throw BackupEngineError::stageFailed("Durable recovery checkpoint reuse",
                                             "The saved state this proof reads is not available.");
    environment_.proveConfirmedCheckpointReuse(generation);
    const auto manifests = environment_.savedSetupManifests
                               ? environment_.savedSetupManifests()
                               : std::vector<TessellariumRecoveryLabArchiveManifest>{};
    verifyBaselineArchiveInventory(manifests, {}, intent.baselineArchiveInventoryHMACSHA256, nonce);
    environment_.verifyCapability({nonce, generation});
    retireStagingIntent(intent, nonce, generation);
    return std::nullopt;
}

void TessellariumFreshInstallationArchiveTransaction::removeRetiringArchive(const Intent& intent,
                                                                           const std::string& archivePath,
                                                                           Kind kind, const std::string& nonce,
                                                                           std::int64_t generation)
{
    const auto canonical = resolveStandardizedFileURL(archivePath);
    const auto quarantine = resolveStandardizedFileURL(*intent.workDirectoryPath);

    if (const auto atPlace = inspectTransactionOwnedPath(canonical)) {
        if (inspectTransactionOwnedPath(quarantine))
            refuseRetirement(
                "Both canonical and quarantined transaction archives exist, so neither was changed.");
        if (!workDirectoryMatchesIntentIdentity(*atPlace, intent))
            refuseRetirement("The canonical archive changed after its retirement intent was committed.");
        // The intent's reader confined the path to the archive root; the receipt must be this
        // transaction's, of the kind being retired.
        const auto receipt = readArchiveReceipt(canonical, false);
        if (!receipt)
            refuseRetirement("The canonical archive receipt was missing before quarantine.");
        (void)verifyArchiveReceipt(*receipt, kind, nonce, generation);
        environment_.verifyCapability({nonce, generation});
        if (std::rename(canonical.c_str(), quarantine.c_str()) != 0)
            refuseRetirement("The verified archive could not be quarantined atomically.");
        fsyncTransactionDirectory(canonical.parent_path(), kRetirementStage);
        fsyncTransactionDirectory(quarantine.parent_path(), kRetirementStage);
    }

    if (const auto quarantined = inspectTransactionOwnedPath(quarantine)) {
        if (!workDirectoryMatchesIntentIdentity(*quarantined, intent))
            refuseRetirement("The quarantined archive no longer had its authenticated object identity.");
        environment_.verifyCapability({nonce, generation});
        removeTransactionWorkDirectory(intent, false);
    }

    if (inspectTransactionOwnedPath(canonical) || inspectTransactionOwnedPath(quarantine))
        refuseRetirement("The transaction archive remained after quarantine retirement.");
}

} // namespace tess
