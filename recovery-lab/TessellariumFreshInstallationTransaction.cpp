/*
 * Packs the funded setup into an archive bound to one transaction by a nonce, and carries it from
 * a staging folder to its final place among the saved setups. A single intent file records how far
 * the transaction has got; each change of it is written only if the file still holds the expected
 * previous intent. archiveFundedSetup drives the work: it checks the capability, reconciles what
 * an interrupted run left, stages seed copy, local state, manifest and receipt, then activates the
 * folder by rename. The receipt ties the archive's contents to the nonce, so a later call can
 * prove them again. Intents and receipts are authenticated with codes keyed by that nonce, so a
 * caller without it can read them but not confirm them.
 */
#include "recovery-lab/TessellariumFreshInstallationTransaction.h"

#include "core/BackupEngineError.h"
#include "core/TessellariumPathHelpers.h"
#include "core/TessellariumSeedPhraseWords.h"
#include "core/UUID.h"
#include "engine/model/TessellariumRecoveryLabArchiveValidation.h"
#include "platform/TimeSource.h"
#include "platform/base/AtomicFile.h"
#include "platform/base/Crypto.h"
#include "platform/base/OwnedDescriptor.h"
#include "recovery-lab/TessellariumRecoveryLabController.h"
#include "recovery-lab/TessellariumRecoveryLabSeedCopy.h"
#include "recovery-lab/TessellariumRecoveryLabStateFiles.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/xattr.h>
#include <system_error>
#include <unistd.h>

namespace tess {

namespace fs = std::filesystem;
using Intent = TessellariumFreshInstallationArchiveTransactionIntent;
using Phase = TessellariumFreshInstallationArchiveTransactionIntentPhase;
using Kind = TessellariumFreshInstallationArchiveTransactionKind;
using Receipt = TessellariumFreshInstallationArchiveTransactionReceipt;

namespace {

// Marked noreturn so that callers can dereference an optional or use a status straight after the
// check that refuses; a version that came back would let them run on with empty values.
[[noreturn]] void refuseTransactionStep(const char* stage, const std::string& message)
{
    throw BackupEngineError::stageFailed(stage, message);
}

// Generations count from 1, so 0 is refused even with a nonce that decodes, and a nonce that does
// not decode is refused whatever the generation.
bool isWellFormedCapability(const std::string& nonce, std::int64_t generation)
{
    return generation >= 1 && freshInstallationNonceBytes(nonce).has_value();
}

// Cuts times to whole seconds before they enter a record or a folder name. floor rounds towards
// the earlier second, so 10:15:42.9 becomes 10:15:42, and times before the epoch also move
// backwards rather than towards zero.
std::chrono::system_clock::time_point toWholeSeconds(std::chrono::system_clock::time_point at)
{
    return std::chrono::floor<std::chrono::seconds>(at);
}

// The mask 077 covers the group and other bits: 0600 & 077 is 0 and passes, 0640 & 077 is 040 and
// fails. The owner is compared with the effective user, the one file access is decided by.
bool isOwnerOnlyObject(const struct stat& status)
{
    return status.st_uid == ::geteuid() && (status.st_mode & 077) == 0;
}

// The digest every receipt records of its archive's manifest, read the way the saved setups read it.
std::string exactManifestSHA256(const TessellariumRecoveryLabArchiveManifest& manifest,
                                const std::filesystem::path& folder)
{
    return TessellariumRecoveryLabStateFiles({}).exactSavedSetupManifestSHA256(manifest, folder);
}

} // namespace

// ---- The copy of the owner's state ----

// ---- The capability ----

void verifyFreshInstallationCapability(const TessellariumFreshInstallationCapabilityFacts& facts,
                                       const std::string& transactionNonce, std::int64_t expectedGeneration)
{
    // Passes only if every check below holds, and leaves by exception otherwise. The live freeze
    // callbacks come first, then the persisted marker, then the nonce and the lock; each refusal
    // carries the owner-freeze stage.
    const auto refuseFreeze = [](const char* message) {
        refuseTransactionStep(kFreshInstallationOwnerFreezeStage, message);
    };
    // A callback that was never set counts as a freeze that is not active, so an incompletely
    // wired set of facts is refused rather than let through.
    if (!facts.automaticSchedulingSuspended || !facts.automaticSchedulingSuspended())
        refuseFreeze("The exact transaction-bound owner freeze is not active.");
    const bool frozen = facts.freezeIsActive && facts.freezeIsActive();
    if (!frozen || !isWellFormedCapability(transactionNonce, expectedGeneration))
        refuseFreeze("The exact transaction-bound owner freeze is not active.");
    // lstat does not follow a symbolic link, so this asks whether the marker entry itself exists.
    // What it holds is judged by the read that follows.
    const fs::path marker = facts.markerPath();
    struct stat status {};
    if (::lstat(marker.c_str(), &status) != 0)
        refuseFreeze("The persisted transaction-bound owner-freeze authority is missing.");
    const auto authority = readOwnerMutationFreezeAuthority(marker);
    // Binds the marker to one recovery generation: a freeze recorded for generation 4 does not
    // authorise a change asked for under generation 5, even with the right nonce.
    if (authority.expectedConfirmedRecoveryGeneration != expectedGeneration)
        refuseFreeze("The destructive Fresh mutation did not match the frozen recovery generation.");
    const auto environment = facts.environment ? facts.environment() : FreshInstallationEnvironment{};
    validateOwnerMutationFreezeAuthority(authority);
    // The marker holds a commitment to the nonce, so the commitment is recomputed from the
    // caller's nonce and compared. An empty result is refused on its own, because it could
    // otherwise equal an empty stored field.
    const auto commitment = freshInstallationTransactionCommitment(transactionNonce);
    if (commitment.empty() || commitment != authority.transactionCommitmentSHA256)
        refuseFreeze("The Fresh Installation owner-freeze capability did not match.");
    // The lock's identity is read afresh and compared with the one recorded at the freeze. A
    // marker left from a freeze under another lock object therefore does not pass, even when nonce
    // and generation agree.
    const auto current = readCurrentInheritedLockIdentity(environment, true, facts.lockDirectory);
    if (!(current == authority.inheritedLockIdentity))
        refuseFreeze("The inherited Fresh Installation lock object identity changed.");
}

bool ownerFreezeAuthorityMatchesInheritedLock(const TessellariumFreshInstallationCapabilityFacts& facts,
                                              const fs::path& marker)
{
    // A yes-or-no form of the marker and lock checks above. It looks at neither nonce nor
    // generation, so true means only that the marker is valid and belongs to the present lock. A
    // missing, unreadable or invalid marker raises a standard exception in the helpers and is
    // answered with false.
    try {
        const auto authority = readOwnerMutationFreezeAuthority(marker);
        validateOwnerMutationFreezeAuthority(authority);
        const auto environment = facts.environment ? facts.environment() : FreshInstallationEnvironment{};
        return readCurrentInheritedLockIdentity(environment, true, facts.lockDirectory) ==
               authority.inheritedLockIdentity;
    } catch (const std::exception&) {
        return false;
    }
}

// ---- Places ----

TessellariumFreshInstallationArchiveTransaction::TessellariumFreshInstallationArchiveTransaction(
    TessellariumFreshInstallationTransactionEnvironment environment)
    : environment_(std::move(environment))
{
}

// Owner-only permissions are set just when this call created the folder, since create_directories
// returns false for one that already exists; an existing folder keeps its mode. Errors of both
// calls are dropped, so a returned path does not prove that the folder is there. The path is
// standardized because the places below are built on it and later compared as paths.
fs::path TessellariumFreshInstallationArchiveTransaction::applicationSupport() const
{
    const auto folder = environment_.programFolder ? environment_.programFolder() : std::nullopt;
    if (!folder)
        refuseTransactionStep(kFreshInstallationOwnerFreezeStage,
                              "The Tessellarium Application Support directory is unavailable.");
    std::error_code ignored;
    if (fs::create_directories(*folder, ignored))
        fs::permissions(*folder, fs::perms::owner_all, ignored);
    return resolveStandardizedFileURL(folder->string());
}

// Created on demand. Other methods compare an archive's parent with this exact path to decide
// whether it is a direct child of the saved setups, so the result must stay in the same
// standardized form as the paths it is compared with.
fs::path TessellariumFreshInstallationArchiveTransaction::archivesDirectory() const
{
    const auto folder = applicationSupport() / TessellariumRecoveryLabController::kArchivesFolderName;
    std::error_code ignored;
    fs::create_directories(folder, ignored);
    return folder;
}

// Lies under the same program folder as the archives, which is what lets activation be a plain
// rename: a rename cannot cross file systems.
fs::path TessellariumFreshInstallationArchiveTransaction::stagingRoot() const
{
    const auto folder = applicationSupport() / kStagingFolderName;
    // EEXIST is tolerated because the folder may appear between the look and the mkdir. Whoever
    // made it, the inspection below decides whether it is used.
    if (!inspectTransactionOwnedPath(folder) && ::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        refuseTransactionStep(kFreshInstallationStagingStage,
                              "The Fresh Installation staging root could not be created owner-only.");
    // Looks again after creation, so an older folder meets the same test as a new one: it must be
    // a directory of this user with no group or other bits. A root with mode 0755 is refused,
    // since 0755 & 077 is 055.
    const auto status = inspectTransactionOwnedPath(folder);
    if (!status || !S_ISDIR(status->st_mode) || !isOwnerOnlyObject(*status))
        refuseTransactionStep(kFreshInstallationStagingStage,
                              "The dedicated owner-only staging root was unsafe.");
    return folder;
}

// One fixed name, so a program folder holds at most one transaction intent. The
// compare-before-write in writeStagingIntent depends on that.
fs::path TessellariumFreshInstallationArchiveTransaction::intentPath() const
{
    return applicationSupport() / kIntentFileName;
}

// ---- Reads ----

TessellariumRecoveryLabArchiveManifest
TessellariumFreshInstallationArchiveTransaction::readArchiveManifest(const fs::path& folder,
                                                                     const fs::path& expectedArchive)
{
    // The folder read and the archive path expected are separate because a staged manifest already
    // names its final place: during staging, folder is the work directory while expectedArchive is
    // where it will be moved.
    const auto file = readAuthoritativeRecoveryLabFile(
        folder / TessellariumRecoveryLabController::kArchiveManifestFileName, kAuthoritativeFileBound);
    auto manifest = decodeRecoveryRecord<TessellariumRecoveryLabArchiveManifest>(file.bytes);
    validateSavedSetupArchiveManifest(manifest, expectedArchive, archivesDirectory());
    return manifest;
}

std::optional<std::string>
TessellariumFreshInstallationArchiveTransaction::readSeedCopy(const fs::path& folder)
{
    // Gives none both when there is no copy and when reading the sealed copy yields no phrase. The
    // sealing key is asked for only once a copy is found, so an archive without a seed can be read
    // without the key.
    const auto copy = folder / kSavedSetupSeedCopyFileName;
    if (!inspectTransactionOwnedPath(copy))
        return std::nullopt;
    if (!environment_.sealingKey)
        refuseTransactionStep(kFreshInstallationArchiveStage,
                              "The saved setups' sealing key is not available.");
    const auto phrase = readSealedSavedSetupSeedCopy(copy, environment_.sealingKey());
    if (!phrase)
        return std::nullopt;
    // Normalized in the same way as the active seed in archiveFundedSetup, so that equal phrases
    // yield equal identity codes even if they were spelled with different spacing or the like.
    return normalizedSeedPhrase(*phrase);
}

namespace {

// An authority file of the transaction read owner-only and bounded; none when there is none.
std::optional<std::vector<std::uint8_t>> readOwnerOnlyTransactionFile(const fs::path& path, bool required,
                                                                      const char* stage, const char* missing,
                                                                      const char* notOwnerOnly)
{
    // Absence is an error only when the caller requires the file. A file that exists but fails the
    // checks is refused in either case, so none can be read as "not there" and never as "there but
    // unusable".
    if (!inspectTransactionOwnedPath(path)) {
        if (required)
            refuseTransactionStep(stage, missing);
        return std::nullopt;
    }
    auto file = readAuthoritativeRecoveryLabFile(path, kAuthoritativeFileBound);
    // Ownership and mode are judged on the status delivered together with the bytes, not on a
    // second look at the path, which might by then name another file.
    if (!isOwnerOnlyObject(file.status))
        refuseTransactionStep(stage, notOwnerOnly);
    return std::move(file.bytes);
}

} // namespace

// Reads and decodes only. That the receipt belongs to this transaction and matches the archive is
// for verifyArchiveReceipt or activateStagedArchive to establish.
std::optional<Receipt>
TessellariumFreshInstallationArchiveTransaction::readArchiveReceipt(const fs::path& archive, bool required)
{
    const auto bytes = readOwnerOnlyTransactionFile(
        archive / kFreshInstallationReceiptFileName, required, kFreshInstallationReceiptStage,
        "The required Fresh Installation transaction receipt is missing.",
        "The Fresh Installation transaction receipt is not owner-only.");
    if (!bytes)
        return std::nullopt;
    return decodeFreshInstallationReceipt(*bytes);
}

// Checks form and paths but not the authentication code, since that needs the nonce. Use the
// result to learn whether an intent exists; before acting on its contents, go through
// readAuthenticatedStagingIntent.
std::optional<Intent> TessellariumFreshInstallationArchiveTransaction::readStagingIntent(bool required)
{
    const auto bytes =
        readOwnerOnlyTransactionFile(intentPath(), required, kFreshInstallationStagingStage,
                                     "The authenticated Fresh Installation transaction intent is missing.",
                                     "The Fresh Installation transaction intent is not owner-only.");
    if (!bytes)
        return std::nullopt;
    auto intent = decodeFreshInstallationIntent(*bytes);
    validateFreshInstallationIntent(intent, archivesDirectory(), stagingRoot());
    return intent;
}

// Accepts the intent on disk only if its commitment and generation match the caller's and its
// code, recomputed with the nonce, equals the stored one. An intent of another transaction
// therefore stops the caller instead of being taken over or removed.
Intent
TessellariumFreshInstallationArchiveTransaction::readAuthenticatedStagingIntent(const std::string& nonce,
                                                                                std::int64_t generation)
{
    const auto intent = readStagingIntent(false);
    if (!intent)
        refuseTransactionStep(kFreshInstallationStagingStage,
                              "The authenticated Fresh Installation transaction intent is missing.");
    validateFreshInstallationIntent(*intent, archivesDirectory(), stagingRoot());
    const auto commitment = freshInstallationTransactionCommitment(nonce);
    if (commitment.empty() || intent->transactionCommitmentSHA256 != commitment ||
        intent->expectedConfirmedRecoveryGeneration != generation ||
        freshInstallationHMACHex(nonce, [&] { return intentAuthenticationMessage(*intent); }) !=
            intent->receiptAuthenticationHMACSHA256)
        refuseTransactionStep(kFreshInstallationReceiptStage,
                              "The owner-only Fresh Installation staging intent was not authentic.");
    return *intent;
}

// Seals an intent and must be the last step before writing it: a field changed afterwards would no
// longer fit the code, and the next authenticated read would refuse the intent.
Intent TessellariumFreshInstallationArchiveTransaction::authenticated(Intent intent, const std::string& nonce)
{
    intent.transactionCommitmentSHA256 = freshInstallationTransactionCommitment(nonce);
    // A filler of digest length while the message is built. The check below recomputes the code
    // with the real value in this field and must get the same result, so the authentication
    // message must not depend on it.
    intent.receiptAuthenticationHMACSHA256 = std::string(64, '0');
    intent.receiptAuthenticationHMACSHA256 =
        freshInstallationHMACHex(nonce, [&] { return intentAuthenticationMessage(intent); });
    validateFreshInstallationIntent(intent, archivesDirectory(), stagingRoot());
    if (!freshInstallationNonceBytes(nonce) ||
        intent.transactionCommitmentSHA256 != freshInstallationTransactionCommitment(nonce) ||
        intent.receiptAuthenticationHMACSHA256 !=
            freshInstallationHMACHex(nonce, [&] { return intentAuthenticationMessage(intent); }))
        refuseTransactionStep(kFreshInstallationReceiptStage,
                              "The owner-only Fresh Installation staging intent was not authentic.");
    return intent;
}

// ---- The intent file ----

void TessellariumFreshInstallationArchiveTransaction::writeStagingIntent(
    const Intent& intent, const std::optional<Intent>& expected)
{
    // Replaces the intent file as a compare and swap: expected is what the caller believes is on
    // disk, and none means no file may exist yet. The new bytes go to a temporary file, are
    // synced, renamed over the old one, made durable in the folder and read back.
    constexpr const char* stage = kFreshInstallationStagingStage;
    const auto path = intentPath();
    std::optional<Intent> current;
    if (inspectTransactionOwnedPath(path))
        current = decodeFreshInstallationIntent(
            readAuthoritativeRecoveryLabFile(path, kAuthoritativeFileBound).bytes);
    // Comparing whole records, not just phases, catches an update made in between by any other
    // writer. Nothing has been written at this point, so a refusal leaves the file as it was.
    if (current != expected)
        refuseTransactionStep(
            stage, "The authenticated Fresh Installation transaction intent changed before update.");
    const std::string bytes = encodeFreshInstallationRecord(intent);
    // The temporary file sits beside the target so that the rename stays within one file system.
    // The random name keeps a leftover from an interrupted write from blocking this one.
    const auto temporary =
        path.parent_path() / (".fresh-install-intent-" + UUID::random().lowercaseUUIDString() + ".tmp");
    // O_EXCL refuses an existing name and O_NOFOLLOW a link, so the bytes can go only into a file
    // created here, with owner-only mode from the start.
    OwnedDescriptor file(
        ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file.valid())
        refuseTransactionStep(stage, "The owner-only transaction-intent staging file could not be created.");
    // Used on failures before the rename has taken effect, when the old intent, if there was one,
    // is still in force and only the temporary file has to go.
    const auto discard = [&] {
        file.reset();
        std::error_code ignored;
        fs::remove(temporary, ignored);
    };
    // The bytes are synced before the rename. In the other order a power loss could leave the
    // final name pointing at a file whose contents never reached the disk. writeFully reports
    // failure with a value that tests true.
    if (writeFully(file.get(), bytes) || ::fsync(file.get()) != 0) {
        discard();
        refuseTransactionStep(stage, "The owner-only transaction-intent bytes could not be committed.");
    }
    // Released from its owner first, so that the result of close can be checked and the descriptor
    // is not closed a second time when the owner goes out of scope.
    if (::close(file.release()) != 0) {
        discard();
        refuseTransactionStep(stage, "The transaction-intent staging file could not be closed safely.");
    }
    // rename swaps the name in one step, so a reader meets either the complete old intent or the
    // complete new one.
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        discard();
        refuseTransactionStep(stage, "The transaction intent could not be activated atomically.");
    }
    // The rename is a change to the folder, which needs its own sync to survive a power loss. From
    // here on a refusal does not bring the old intent back: the new one may already be in place,
    // and the next reconciliation works from whatever the file holds.
    OwnedDescriptor folder(
        ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder.valid())
        refuseTransactionStep(stage, "The transaction-intent parent could not be opened for durable commit.");
    const bool synced = ::fsync(folder.get()) == 0;
    // close stands first in the condition so that the folder is closed even when the sync failed.
    if (::close(folder.release()) != 0 || !synced)
        refuseTransactionStep(stage, "The transaction-intent activation was not durably committed.");
    const auto readBack =
        decodeFreshInstallationIntent(readAuthoritativeRecoveryLabFile(path, kAuthoritativeFileBound).bytes);
    if (!(readBack == intent))
        refuseTransactionStep(stage, "The Fresh Installation transaction intent failed exact readback.");
}

// Removes the intent only if the file still holds exactly the one the caller finished with. This
// ends the transaction's record, so it must come after the work the intent describes has been
// settled; reconciliation finds nothing to resume once it is gone.
void TessellariumFreshInstallationArchiveTransaction::retireStagingIntent(const Intent& completed,
                                                                          const std::string& nonce,
                                                                          std::int64_t generation)
{
    constexpr const char* stage = kFreshInstallationStagingStage;
    if (!(readAuthenticatedStagingIntent(nonce, generation) == completed))
        refuseTransactionStep(stage, "The transaction intent changed before its final retirement.");
    const auto path = intentPath();
    const auto status = inspectTransactionOwnedPath(path);
    if (!status || !S_ISREG(status->st_mode) || ::unlink(path.c_str()) != 0)
        refuseTransactionStep(stage, "The exact completed transaction intent could not be retired.");
    if (inspectTransactionOwnedPath(path))
        refuseTransactionStep(stage, "The completed transaction intent remained after retirement.");
    // Without this sync a power loss could bring the removed entry back, and the next run would
    // find an intent for a transaction already ended.
    fsyncTransactionDirectory(path.parent_path(), stage);
}

// Deletes a work directory recursively, so each check before remove_all narrows what may be
// deleted: a direct child of the staging root, with the recorded object identity or else empty. A
// directory that is already gone is accepted, which lets an interrupted removal be repeated.
void TessellariumFreshInstallationArchiveTransaction::removeTransactionWorkDirectory(const Intent& intent,
                                                                                     bool allowUnboundEmpty)
{
    constexpr const char* stage = kFreshInstallationStagingStage;
    if (!intent.workDirectoryPath)
        refuseTransactionStep(stage, "The transaction intent did not identify one work directory.");
    const auto directory = resolveStandardizedFileURL(*intent.workDirectoryPath);
    const auto root = stagingRoot();
    // A path elsewhere is never deleted. If something exists there the call refuses; if nothing
    // does, there is nothing to remove.
    if (directory.parent_path() != root) {
        if (inspectTransactionOwnedPath(directory))
            refuseTransactionStep(stage, "The transaction work directory was outside its dedicated root.");
        return;
    }
    const auto status = inspectTransactionOwnedPath(directory);
    if (!status)
        return;
    // No device recorded means the run stopped after the first intent of beginArchiveStaging and
    // before the second. The directory then may exist but cannot have been filled yet, so one with
    // contents is not this transaction's and is left alone.
    if (!intent.workDirectoryDeviceID) {
        // The directory test comes first so that is_empty is not asked of a file or other object;
        // for a plain file, empty would only mean zero length.
        const bool empty = S_ISDIR(status->st_mode) && fs::is_empty(directory);
        if (!allowUnboundEmpty || !S_ISDIR(status->st_mode) || !isOwnerOnlyObject(*status) || !empty)
            refuseTransactionStep(
                stage, "An unbound transaction work directory was not exactly empty and owner-only.");
    } else if (!workDirectoryMatchesIntentIdentity(*status, intent)) {
        refuseTransactionStep(
            stage, "The transaction work directory no longer had its authenticated object identity.");
    }
    fs::remove_all(directory);
    if (inspectTransactionOwnedPath(directory))
        refuseTransactionStep(stage, "The transaction work directory remained after bounded cleanup.");
    fsyncTransactionDirectory(root, stage);
}

// ---- Staging ----

TessellariumFreshInstallationStaging TessellariumFreshInstallationArchiveTransaction::beginArchiveStaging(
    Kind kind, const std::string& nonce, std::int64_t generation, const std::string& baselineInventory,
    const std::string& fundedSeedIdentity, const std::optional<Intent>& prior)
{
    // Writes the intent twice around the creation of the work directory: first with the planned
    // paths, then with the identity of the directory actually made. The archive itself is only
    // named here, not created.
    const auto createdAt = toWholeSeconds(tess::now());
    fs::path archive = archivesDirectory() / formatRecoveryLabArchiveTimestamp(createdAt);
    std::error_code ignored;
    // The timestamp has a resolution of seconds, so two archives begun in the same second would
    // share a name. The second gets a dash and the first eight characters of a random UUID.
    if (fs::exists(archive, ignored))
        archive += "-" + UUID::random().lowercaseUUIDString().substr(0, 8);
    const fs::path work = stagingRoot() / (std::string(recoveryRecordEnumName(kind)) + "-building-" +
                                           UUID::random().lowercaseUUIDString());
    // Both places must be vacant before they are written into the intent, since reconciliation
    // later reads the presence of either one as a sign of how far this transaction got.
    if (inspectTransactionOwnedPath(archive) || inspectTransactionOwnedPath(work))
        refuseTransactionStep(kFreshInstallationStagingStage,
                              "A planned staging or activated archive path already exists.");
    const bool rollback = kind == Kind::disposableRollback;
    Intent first;
    first.version = 1;
    // A rollback archive continues the transaction of the funded one, so the time of the first
    // intent is carried over from prior rather than started anew.
    first.createdAt = prior ? toWholeSeconds(prior->createdAt) : createdAt;
    // Keeps updatedAt from falling before createdAt when the clock is set back: with createdAt
    // 12:00:05 and a clock now reading 12:00:03, updatedAt becomes 12:00:05.
    first.updatedAt = std::max(toWholeSeconds(tess::now()), first.createdAt);
    first.phase = rollback ? Phase::preparingRollbackArchive : Phase::preparingFundedArchive;
    first.expectedConfirmedRecoveryGeneration = generation;
    first.baselineArchiveInventoryHMACSHA256 = baselineInventory;
    first.fundedSeedIdentityHMACSHA256 = fundedSeedIdentity;
    // For a funded archive this is the new path. For a rollback archive it stays the path of the
    // funded archive already activated, and the new path goes into rollbackArchivePath below.
    first.fundedArchivePath =
        rollback ? (prior ? prior->fundedArchivePath : std::string()) : archive.string();
    if (rollback)
        first.rollbackArchivePath = archive.string();
    first.workDirectoryPath = work.string();
    first = authenticated(std::move(first), nonce);
    // On disk before the directory exists, so that a run stopping at any later point leaves a
    // directory some intent names. The other order could leave a directory that no record accounts
    // for.
    writeStagingIntent(first, prior);
    // A failure here leaves the first intent in place. The next reconciliation finds neither work
    // nor planned directory and then ends or steps back the transaction.
    if (::mkdir(work.c_str(), 0700) != 0)
        throw fs::filesystem_error("mkdir", work, std::error_code(errno, std::generic_category()));
    const auto status = inspectTransactionOwnedPath(work);
    if (!status || !S_ISDIR(status->st_mode) || !isOwnerOnlyObject(*status))
        refuseTransactionStep(kFreshInstallationStagingStage,
                              "The newly created archive work directory was not owner-only.");
    Intent second = first;
    // Device and inode stay the same when a directory is renamed within a file system, so this
    // identity serves both to recognise the work directory and to prove that the activated archive
    // is the same object.
    second.workDirectoryDeviceID = static_cast<std::uint64_t>(status->st_dev);
    second.workDirectoryInode = static_cast<std::uint64_t>(status->st_ino);
    second.workDirectoryOwnerUserID = static_cast<std::uint32_t>(status->st_uid);
    second.updatedAt = std::max(toWholeSeconds(tess::now()), second.createdAt);
    second = authenticated(std::move(second), nonce);
    writeStagingIntent(second, first);
    return {second, work, archive};
}

void TessellariumFreshInstallationArchiveTransaction::writeArchiveManifest(
    const TessellariumRecoveryLabArchiveManifest& manifest, const fs::path& folder,
    const fs::path& expectedArchive)
{
    constexpr const char* stage = "Recovery Lab archive";
    // Checked before anything is written, so an invalid manifest leaves no file behind. folder is
    // where it is written, expectedArchive the place it must name.
    validateSavedSetupArchiveManifest(manifest, expectedArchive, archivesDirectory());
    const std::string bytes = encodeFreshInstallationRecord(manifest);
    const auto file = folder / TessellariumRecoveryLabController::kArchiveManifestFileName;
    writeFileAtomically(file, bytes, 0600);
    const auto readBack = readAuthoritativeRecoveryLabFile(file, kAuthoritativeFileBound).bytes;
    if (std::string(readBack.begin(), readBack.end()) != bytes)
        refuseTransactionStep(stage, "The saved setup manifest could not be verified after writing.");
    // Equal bytes show that the write succeeded; decoding and encoding again shows that the record
    // itself survives the trip. A field that was written but lost in decoding would change the
    // second encoding and be refused.
    const auto decoded = decodeRecoveryRecord<TessellariumRecoveryLabArchiveManifest>(readBack);
    validateSavedSetupArchiveManifest(decoded, expectedArchive, archivesDirectory());
    if (encodeFreshInstallationRecord(decoded) != bytes)
        refuseTransactionStep(stage, "The saved setup manifest changed during its verified write.");
}

void TessellariumFreshInstallationArchiveTransaction::writeArchiveReceipt(
    const std::string& canonicalPath, const std::optional<fs::path>& staged, Kind kind,
    const std::string& nonce, std::int64_t generation, const std::string& baselineInventory)
{
    constexpr const char* stage = kFreshInstallationReceiptStage;
    // The inventory code is copied into the receipt as given, so its form is checked here along
    // with nonce and generation, before any of the archive is read.
    if (!isWellFormedCapability(nonce, generation) || !isFreshInstallationDigestText(baselineInventory))
        refuseTransactionStep(stage, "The owner-only Fresh Installation transaction authority was invalid.");
    if (!isCanonicalAbsolutePath(canonicalPath) ||
        fs::path(canonicalPath).parent_path() != archivesDirectory())
        refuseTransactionStep(stage, "The activated archive path was outside the exact Recovery Lab root.");
    // The receipt names the final path throughout, while files are read from and written to the
    // staged folder if there is one. The same receipt therefore stays valid, unchanged, after the
    // move.
    const fs::path location = staged ? *staged : fs::path(canonicalPath);
    // Manifest, seed and tree are taken from the folder itself, not from the caller, so the
    // receipt attests what was really written. All three must be complete by now.
    const auto manifest = readArchiveManifest(location, canonicalPath);
    const auto seed = readSeedCopy(location);
    // Taken before the receipt file exists, while contentsMatchingReceipt computes it with the
    // receipt in the folder and expects the same value. The third argument must therefore stay the
    // same in both calls.
    const auto tree = archiveTreeHMAC(location, nonce, true, false);
    Receipt receipt;
    receipt.version = 1;
    receipt.createdAt = manifest.createdAt;
    receipt.archivePath = resolveStandardizedFileURL(canonicalPath).string();
    receipt.kind = kind;
    receipt.transactionCommitmentSHA256 = freshInstallationTransactionCommitment(nonce);
    receipt.expectedConfirmedRecoveryGeneration = generation;
    receipt.baselineArchiveInventoryHMACSHA256 = baselineInventory;
    receipt.activeSeedIdentityHMACSHA256 = freshInstallationSeedIdentityHMAC(nonce, seed);
    receipt.archiveManifestSHA256 = exactManifestSHA256(manifest, location);
    receipt.archivePayloadTreeHMACSHA256 = tree.hmacSHA256;
    receipt.archivePayloadEntryCount = tree.entryCount;
    receipt.archivePayloadLogicalBytes = tree.logicalBytes;
    // Set last because the code covers the receipt's other fields; a value assigned after this
    // line would make the receipt fail its own check.
    receipt.receiptAuthenticationHMACSHA256 =
        freshInstallationHMACHex(nonce, [&] { return receiptAuthenticationMessage(receipt); });
    validateFreshInstallationReceipt(receipt, canonicalPath);
    if (receipt.transactionCommitmentSHA256 != freshInstallationTransactionCommitment(nonce) ||
        receipt.receiptAuthenticationHMACSHA256 !=
            freshInstallationHMACHex(nonce, [&] { return receiptAuthenticationMessage(receipt); }))
        refuseTransactionStep(
            stage, "The exact one-way Fresh Installation transaction receipt was missing or invalid.");
    const auto path = location / kFreshInstallationReceiptFileName;
    // A receipt is written once per archive and not replaced. Overwriting one would let a changed
    // archive be attested anew and pass as the first.
    if (inspectTransactionOwnedPath(path))
        refuseTransactionStep(
            stage, "A Fresh Installation transaction receipt already exists in the target archive.");
    writeFileAtomically(path, encodeFreshInstallationRecord(receipt), 0600);
    // Sets the mode to exactly 0600, whatever it was after the write, since readArchiveReceipt
    // refuses a receipt with any group or other bit.
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
    // Asked for as optional so that a receipt missing after the write ends in the readback refusal
    // below, like one that differs.
    const auto readBack = readArchiveReceipt(location, false);
    if (readBack)
        validateFreshInstallationReceipt(*readBack, canonicalPath);
    if (!readBack || !(*readBack == receipt))
        refuseTransactionStep(stage,
                              "The one-way Fresh Installation transaction receipt failed exact readback.");
}

// ---- Verification and activation ----

namespace {

// The receipt is this transaction's: its kind, the nonce's commitment, the generation and its own code.
void requireReceiptOfTransaction(const Receipt& receipt, Kind kind, const std::string& nonce,
                                 std::int64_t generation)
{
    // Proves only whose receipt this is. Whether the archive still holds what the receipt states
    // is a separate question, answered by contentsMatchingReceipt, and callers need both.
    if (!freshInstallationNonceBytes(nonce) || receipt.kind != kind ||
        freshInstallationTransactionCommitment(nonce) != receipt.transactionCommitmentSHA256 ||
        receipt.expectedConfirmedRecoveryGeneration != generation ||
        freshInstallationHMACHex(nonce, [&] { return receiptAuthenticationMessage(receipt); }) !=
            receipt.receiptAuthenticationHMACSHA256)
        refuseTransactionStep(
            kFreshInstallationReceiptStage,
            "The exact one-way Fresh Installation transaction receipt was missing or invalid.");
}

} // namespace

TessellariumRecoveryLabArchiveManifest
TessellariumFreshInstallationArchiveTransaction::contentsMatchingReceipt(const Receipt& receipt,
                                                                         const fs::path& folder,
                                                                         const fs::path& expectedArchive,
                                                                         Kind kind, const std::string& nonce,
                                                                         bool commitDurably)
{
    // Recomputes each recorded value from the folder and compares it with the receipt. folder and
    // expectedArchive differ while the archive is still staged. The caller must have authenticated
    // the receipt beforehand, as it is taken here as the measure.
    auto manifest = readArchiveManifest(folder, expectedArchive);
    const auto tree = archiveTreeHMAC(folder, nonce, true, commitDurably);
    const auto seed = readSeedCopy(folder);
    const auto manifestDigest = exactManifestSHA256(manifest, folder);
    // The last condition ties the seed copy to the kind: a funded archive must hold one and a
    // rollback archive must not. A rollback archive with a seed is refused even if every digest
    // agrees.
    const bool matches =
        receipt.createdAt == manifest.createdAt && receipt.archiveManifestSHA256 == manifestDigest &&
        receipt.archivePayloadTreeHMACSHA256 == tree.hmacSHA256 &&
        receipt.archivePayloadEntryCount == tree.entryCount &&
        receipt.archivePayloadLogicalBytes == tree.logicalBytes &&
        receipt.activeSeedIdentityHMACSHA256 == freshInstallationSeedIdentityHMAC(nonce, seed) &&
        seed.has_value() == (kind == Kind::fundedArchive);
    if (!matches)
        refuseTransactionStep(
            kFreshInstallationReceiptStage,
            "The nonce-bound archive contents no longer match their authenticated receipt.");
    return manifest;
}

TessellariumRecoveryLabArchiveManifest TessellariumFreshInstallationArchiveTransaction::verifyArchiveReceipt(
    const Receipt& receipt, Kind kind, const std::string& nonce, std::int64_t generation)
{
    // The path comes from the receipt, so it is first held to a direct child of the archives
    // folder that exists. Only then is the receipt authenticated and the archive, now in its final
    // place, compared with it.
    const auto archive = resolveStandardizedFileURL(receipt.archivePath);
    if (archive.parent_path() != archivesDirectory() || !inspectTransactionOwnedPath(archive))
        refuseTransactionStep(kFreshInstallationArchiveStage,
                              "The archive was not one saved setup of this Recovery Lab.");
    validateFreshInstallationReceipt(receipt, archive.string());
    requireReceiptOfTransaction(receipt, kind, nonce, generation);
    return contentsMatchingReceipt(receipt, archive, archive, kind, nonce, false);
}

std::pair<Intent, TessellariumRecoveryLabArchiveManifest>
TessellariumFreshInstallationArchiveTransaction::activateStagedArchive(const Intent& intent, Kind kind,
                                                                       const std::string& nonce,
                                                                       std::int64_t generation)
{
    constexpr const char* stage = kFreshInstallationStagingStage;
    // The caller's intent must equal the authenticated one on disk, so that activation does not
    // run on a copy that a later write has overtaken.
    if (!(readAuthenticatedStagingIntent(nonce, generation) == intent) || !intent.workDirectoryPath)
        refuseTransactionStep(stage, "The authenticated staging directory changed before activation.");
    const auto work = resolveStandardizedFileURL(*intent.workDirectoryPath);
    // The name alone is not enough: the directory must be the object recorded when it was created,
    // or another folder put under that name would be activated.
    const auto workStatus = inspectTransactionOwnedPath(work);
    if (!workStatus || !workDirectoryMatchesIntentIdentity(*workStatus, intent))
        refuseTransactionStep(stage, "The authenticated staging directory changed before activation.");
    const auto target =
        resolveStandardizedFileURL(kind == Kind::disposableRollback ? intent.rollbackArchivePath.value_or("")
                                                                    : intent.fundedArchivePath);
    // rename may silently replace an existing empty directory, so the target has to be vacant; the
    // call itself would not report every occupied place.
    if (inspectTransactionOwnedPath(target))
        refuseTransactionStep(stage, "The canonical activation path became occupied before commit.");
    // Read as optional so that a missing receipt is refused at the staging stage, with a message
    // of its own, before the saved setups are touched.
    const auto stagedReceipt = readArchiveReceipt(work, false);
    if (!stagedReceipt)
        refuseTransactionStep(stage, "The staged archive receipt was missing before activation.");
    validateFreshInstallationReceipt(*stagedReceipt, target.string());
    requireReceiptOfTransaction(*stagedReceipt, kind, nonce, generation);
    // The true asks for the contents to be committed to disk during the check. That has to happen
    // before the rename, or a power loss could leave a finished-looking archive with incomplete
    // files.
    const auto stagedManifest = contentsMatchingReceipt(*stagedReceipt, work, target, kind, nonce, true);
    // The capability is checked immediately before the one step that changes the saved setups.
    environment_.verifyCapability({nonce, generation});
    if (::rename(work.c_str(), target.c_str()) != 0)
        refuseTransactionStep(stage, "The verified staged archive could not be activated atomically.");
    // The move removes an entry from one folder and adds it to another, so both parents need a
    // sync for it to be durable.
    fsyncTransactionDirectory(work.parent_path(), stage);
    fsyncTransactionDirectory(target.parent_path(), stage);
    // Confirms that the old name is gone and the new one leads to the same device and inode as
    // recorded for the work directory.
    const auto targetStatus = inspectTransactionOwnedPath(target);
    if (inspectTransactionOwnedPath(work) || !targetStatus ||
        !workDirectoryMatchesIntentIdentity(*targetStatus, intent))
        refuseTransactionStep(
            stage, "The atomically activated archive did not retain its exact staged object identity.");
    // Verifies the archive again from its final place, starting with the receipt on disk. Whatever
    // goes wrong inside is reported as one readback refusal; the archive stays where it is and the
    // intent stays in its preparing phase, for reconciliation to judge.
    TessellariumRecoveryLabArchiveManifest activated;
    try {
        const auto placed = readArchiveReceipt(target, true);
        if (!(*placed == *stagedReceipt))
            throw std::runtime_error("receipt differs");
        activated = verifyArchiveReceipt(*placed, kind, nonce, generation);
    } catch (const std::exception&) {
        refuseTransactionStep(stage, "The activated archive failed exact receipt and tree readback.");
    }
    if (!(activated == stagedManifest))
        refuseTransactionStep(stage, "The activated archive failed exact receipt and tree readback.");
    // Records the activation only after it has been verified. If the run stops between the rename
    // and this write, the intent still says preparing while the archive stands at its target;
    // reconcileArchiveTransaction recognises that by the object identity.
    Intent advanced = intent;
    advanced.version = 1;
    advanced.phase =
        kind == Kind::fundedArchive ? Phase::fundedArchiveActivated : Phase::rollbackArchiveActivated;
    advanced.createdAt = toWholeSeconds(intent.createdAt);
    advanced.updatedAt = std::max(toWholeSeconds(tess::now()), advanced.createdAt);
    // The work directory no longer exists under its old name, so its path and identity leave the
    // intent together.
    advanced.workDirectoryPath.reset();
    advanced.workDirectoryDeviceID.reset();
    advanced.workDirectoryInode.reset();
    advanced.workDirectoryOwnerUserID.reset();
    advanced = authenticated(std::move(advanced), nonce);
    writeStagingIntent(advanced, intent);
    return {advanced, activated};
}

// ---- Reconciliation ----

std::optional<Intent>
TessellariumFreshInstallationArchiveTransaction::reconcileArchiveTransaction(const std::string& nonce,
                                                                             std::int64_t generation)
{
    // Brings an interrupted transaction to a definite state. None means nothing is outstanding and
    // a new archive may begin; an intent means the transaction stands at the phase it names. The
    // unauthenticated read only decides whether there is anything to do.
    const auto found = readStagingIntent(false);
    if (!found)
        return std::nullopt;
    // Authenticity and capability are both settled before the first change, so an intent of
    // another nonce or generation stops here with its directories untouched.
    const Intent intent = readAuthenticatedStagingIntent(nonce, generation);
    environment_.verifyCapability({nonce, generation});
    const auto programFolder = applicationSupport();
    // While the rollback journal exists, another operation still has a claim on this state, and
    // moving or deleting archives could take away what it needs.
    if (inspectTransactionOwnedPath(programFolder /
                                    TessellariumRecoveryLabController::kSetupRollbackJournalFileName))
        refuseTransactionStep(kFreshInstallationStagingStage,
                              "The existing Recovery Lab rollback journal still owns transaction state, "
                              "so no staged or activated archive was changed.");
    const auto verifyActivated = [&](const fs::path& archive, Kind kind) {
        const auto receipt = readArchiveReceipt(archive, true);
        (void)verifyArchiveReceipt(*receipt, kind, nonce, generation);
    };
    switch (intent.phase) {
    // Handed back as it is. archiveFundedSetup goes on only from the funded activation phase, so
    // it refuses when it gets this one.
    case Phase::retiringRollbackArchive:
        return intent;
    case Phase::retiringFundedArchive:
        // The transaction's end, announced and perhaps interrupted: finished before anything else.
        return retireFundedArchive(intent, nonce, generation);
    // The recorded phase is not taken as proof: the archive must still exist and pass its receipt,
    // contents included, before the intent is returned.
    case Phase::fundedArchiveActivated:
    case Phase::rollbackArchiveActivated: {
        const bool funded = intent.phase == Phase::fundedArchiveActivated;
        const auto archive = resolveStandardizedFileURL(funded ? intent.fundedArchivePath
                                                               : intent.rollbackArchivePath.value_or(""));
        if (!inspectTransactionOwnedPath(archive))
            refuseTransactionStep(kFreshInstallationStagingStage,
                                  "An activated transaction archive is missing or has work residue.");
        verifyActivated(archive, funded ? Kind::fundedArchive : Kind::disposableRollback);
        return intent;
    }
    case Phase::preparingFundedArchive:
    case Phase::preparingRollbackArchive:
        break;
    }
    // Only the preparing phases come this far. Which of the two directories exists tells where the
    // run stopped: the planned one alone means after the rename, the work one alone before it,
    // neither means before the mkdir or after a removal.
    const bool funded = intent.phase == Phase::preparingFundedArchive;
    const auto work = resolveStandardizedFileURL(intent.workDirectoryPath.value_or(""));
    const auto planned = resolveStandardizedFileURL(funded ? intent.fundedArchivePath
                                                           : intent.rollbackArchivePath.value_or(""));
    const auto workStatus = inspectTransactionOwnedPath(work);
    const auto plannedStatus = inspectTransactionOwnedPath(planned);
    // A rename moves the one directory, so this transaction's own steps cannot leave both. Which
    // one to keep cannot be told, hence neither is touched.
    if (workStatus && plannedStatus)
        refuseTransactionStep(
            kFreshInstallationStagingStage,
            "Both staged and canonical transaction directories exist, so neither was changed.");
    // Writes the intent's next phase without the work directory, expecting the present intent
    // still on disk. Call it only once that directory has been moved or removed, as nothing would
    // name it afterwards.
    const auto next = [&](Phase phase) {
        Intent advanced = intent;
        advanced.phase = phase;
        advanced.createdAt = toWholeSeconds(intent.createdAt);
        advanced.updatedAt = std::max(toWholeSeconds(tess::now()), advanced.createdAt);
        advanced.workDirectoryPath.reset();
        advanced.workDirectoryDeviceID.reset();
        advanced.workDirectoryInode.reset();
        advanced.workDirectoryOwnerUserID.reset();
        // Stepping back from an abandoned rollback archive also drops its planned path, so the
        // intent again describes just the funded archive.
        if (phase == Phase::fundedArchiveActivated && !funded)
            advanced.rollbackArchivePath.reset();
        advanced = authenticated(std::move(advanced), nonce);
        writeStagingIntent(advanced, intent);
        return advanced;
    };
    // The rename took place but the advance was not recorded. Identity and receipt are checked as
    // activation would have done, then the missing intent update is made up for.
    if (plannedStatus) {
        if (!workDirectoryMatchesIntentIdentity(*plannedStatus, intent))
            refuseTransactionStep(
                kFreshInstallationStagingStage,
                "The post-rename archive did not retain its authenticated staged identity.");
        verifyActivated(planned, funded ? Kind::fundedArchive : Kind::disposableRollback);
        return next(funded ? Phase::fundedArchiveActivated : Phase::rollbackArchiveActivated);
    }
    // A half-built archive is discarded, not continued. An empty directory without recorded
    // identity is allowed here, because a run can stop between the mkdir and the second intent.
    if (workStatus)
        removeTransactionWorkDirectory(intent, true);
    // With the funded archive given up, the transaction has produced nothing, so its intent goes
    // too and the caller may start afresh. A rollback archive given up still leaves the funded one
    // standing, so the intent returns to that phase instead.
    if (funded) {
        retireStagingIntent(intent, nonce, generation);
        return std::nullopt;
    }
    return next(Phase::fundedArchiveActivated);
}

// ---- The guarded archive ----

TessellariumRecoveryLabArchiveManifest TessellariumFreshInstallationArchiveTransaction::archiveFundedSetup(
    const TessellariumFreshInstallationOwnerMutationAuthorization& authorization)
{
    // Can be called again after an interruption with the same authorization: it either returns the
    // archive already activated or builds a new one. A failure during staging leaves the intent on
    // disk, and the next call settles it through reconciliation.
    const auto& nonce = authorization.transactionNonce;
    const auto generation = authorization.expectedConfirmedRecoveryGeneration;
    // The callback has to be present before reconciliation, which calls it without a test of its
    // own, as does activation later.
    if (!environment_.verifyCapability)
        refuseTransactionStep(kFreshInstallationOwnerFreezeStage,
                              "The exact transaction-bound owner freeze is not active.");
    environment_.verifyCapability(authorization);
    const auto remaining = reconcileArchiveTransaction(nonce, generation);
    const auto seed = environment_.readActiveSeed ? environment_.readActiveSeed() : std::nullopt;
    if (!seed || seed->empty())
        refuseTransactionStep(kFreshInstallationArchiveStage,
                              "The funded owner seed was unavailable before guarded archival.");
    // The identity is keyed with the nonce, so the intent can say which seed it concerns without
    // holding the phrase, and a resumed run can compare.
    const auto normalized = normalizedSeedPhrase(*seed);
    const auto fundedSeedIdentity = freshInstallationSeedIdentityHMAC(nonce, normalized);
    const auto manifests = environment_.savedSetupManifests
                               ? environment_.savedSetupManifests()
                               : std::vector<TessellariumRecoveryLabArchiveManifest>{};
    // An earlier run had already activated the funded archive. It is reused only if the phase is
    // exactly that and the active seed is still the same; otherwise the call refuses and does not
    // make a second archive.
    if (remaining) {
        if (remaining->phase != Phase::fundedArchiveActivated ||
            remaining->fundedSeedIdentityHMACSHA256 != fundedSeedIdentity)
            refuseTransactionStep(
                kFreshInstallationArchiveStage,
                "A prior nonce-bound archive transaction is not at its exact funded activation boundary.");
        const auto archive = resolveStandardizedFileURL(remaining->fundedArchivePath);
        // Optional here so that a missing receipt and one of the wrong kind end in the same
        // refusal.
        const auto receipt = readArchiveReceipt(archive, false);
        if (!receipt || receipt->kind != Kind::fundedArchive)
            refuseTransactionStep(kFreshInstallationArchiveStage,
                                  "The activated funded archive receipt was missing.");
        auto manifest = verifyArchiveReceipt(*receipt, Kind::fundedArchive, nonce, generation);
        // The baseline was taken before this archive existed, so its path is passed separately
        // from the saved setups. The check shows that the other setups are still those recorded at
        // the start.
        verifyBaselineArchiveInventory(manifests, {manifest.archivePath},
                                       remaining->baselineArchiveInventoryHMACSHA256, nonce);
        return manifest;
    }
    // The daemon is quiet before any archive file is written; the capability is checked again after it.
    if (!environment_.requireDaemonQuiescent)
        refuseTransactionStep(kFreshInstallationArchiveStage,
                              "The exact existing Ziz3 Oreve daemon could not be stopped before Fresh "
                              "Installation authority persistence.");
    environment_.requireDaemonQuiescent(authorization);
    environment_.verifyCapability(authorization);
    // Taken before staging begins, so that it describes the saved setups without the new archive.
    // The same value goes into the intent and the receipt.
    const auto baseline = freshInstallationArchiveInventory(manifests, nonce, true);
    // No prior intent is passed, so the first write requires that no intent file exists.
    // Reconciliation returned none just above, which is the state this relies on.
    const auto staging =
        beginArchiveStaging(Kind::fundedArchive, nonce, generation, baseline, fundedSeedIdentity, {});
    TessellariumRecoveryLabArchiveManifest manifest;
    manifest.version = 4;
    manifest.createdAt = toWholeSeconds(tess::now());
    // The final path, not the work directory: the manifest is written once and must be right after
    // the move without being edited, as an edit would break the receipt's digests.
    manifest.archivePath = staging.archive.string();
    manifest.notes = setupChangeArchiveManifestNotes();
    if (!environment_.sealingKey)
        refuseTransactionStep(kFreshInstallationArchiveStage,
                              "The saved setups' sealing key is not available.");
    writeSealedSavedSetupSeedCopy(staging.workDirectory / kSavedSetupSeedCopyFileName, normalized,
                                  environment_.sealingKey());
    // The file was written to the work directory, but its recorded path lies under the final
    // archive, where it will be found after activation.
    manifest.archivedSeedCopyPath = (staging.archive / kSavedSetupSeedCopyFileName).string();
    // Runs before manifest and receipt are written, so files it puts in the work directory are
    // there when the tree digest is taken.
    if (environment_.captureLocalState)
        environment_.captureLocalState(staging.workDirectory, manifest);
    // The manifest comes first because the receipt reads it back from the folder and records its
    // digest. After the receipt, nothing in the work directory may change, or activation will
    // refuse it.
    writeArchiveManifest(manifest, staging.workDirectory, staging.archive);
    writeArchiveReceipt(staging.archive.string(), staging.workDirectory, Kind::fundedArchive, nonce,
                        generation, baseline);
    // Returns the manifest read back from the activated archive, not the one filled in above; the
    // advanced intent stays on disk at the funded activation phase for the steps that follow.
    return activateStagedArchive(staging.intent, Kind::fundedArchive, nonce, generation).second;
}

} // namespace tess
