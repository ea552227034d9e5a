// The retirement of a guarded restore's disposable rollback archive. The archive passes through three
// states on disk, each recognised when the retirement starts again after a stop: at its place among the
// saved setups, in quarantine at the intent's work-folder path (one rename, which keeps its device and
// inode, so the identity the intent recorded still names it), and gone. Only the last step rewrites the
// intent, so a refusal anywhere leaves the intent for the next restore to resume from.

#include "recovery-lab/TessellariumFreshInstallationTransaction.h"

#include "core/BackupEngineError.h"
#include "core/TessellariumPathHelpers.h"
#include "platform/TimeSource.h"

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
    // The funded archive's retirement is never resumed by a restore: only the rollback phase is.
    if (intent.phase != Phase::retiringRollbackArchive || !intent.workDirectoryPath)
        return intent;
    if (!intent.rollbackArchivePath)
        refuseRetirement("The canonical archive receipt was missing before quarantine.");
    const auto canonical = resolveStandardizedFileURL(*intent.rollbackArchivePath);
    const auto quarantine = resolveStandardizedFileURL(*intent.workDirectoryPath);

    if (const auto atPlace = inspectTransactionOwnedPath(canonical)) {
        if (inspectTransactionOwnedPath(quarantine))
            refuseRetirement(
                "Both canonical and quarantined transaction archives exist, so neither was changed.");
        if (!workDirectoryMatchesIntentIdentity(*atPlace, intent))
            refuseRetirement("The canonical archive changed after its retirement intent was committed.");
        // The intent's reader confined the path to the archive root; the receipt must be this
        // transaction's, of the rollback kind.
        const auto receipt = readArchiveReceipt(canonical, false);
        if (!receipt)
            refuseRetirement("The canonical archive receipt was missing before quarantine.");
        (void)verifyArchiveReceipt(*receipt, Kind::disposableRollback, nonce, generation);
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

} // namespace tess
