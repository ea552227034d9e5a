/*
 * Reads the files a transaction relies on, builds the keyed codes that bind records to one nonce,
 * and checks that records and saved archives still fit together. Record fields are turned into
 * length-prefixed messages behind a fixed label, and freshInstallationHMACHex turns such a message
 * into lowercase hex. The inventory check runs downwards: verifyBaselineArchiveInventory drops the
 * excluded manifests, freshInstallationArchiveInventory refuses leftover receipts and measures
 * each tree, and archiveInventoryHMAC sorts and keys the result. The two validate functions judge
 * shape alone and recompute no code, so authenticity needs a separate comparison. No state is kept
 * between calls.
 */
#include "recovery-lab/TessellariumFreshInstallationRecords.h"
#include "platform/base/FileIdentity.h"

#include "core/BackupEngineError.h"
#include "core/TessellariumPathHelpers.h"
#include "platform/base/Crypto.h"
#include "platform/base/InternetDate.h"
#include "platform/base/OwnedDescriptor.h"
#include "platform/base/Utf8.h"
#include "recovery-lab/TessellariumFreshInstallationInheritedLock.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <system_error>
#include <unistd.h>

namespace tess {

namespace fs = std::filesystem;

namespace {

// The program's own fixed labels, shared with the harness; each binds a code to one kind of record.
constexpr std::string_view kTransactionLabel = "tessellarium.fresh-installation.transaction.v1";
constexpr std::string_view kIntentLabel = "tessellarium.fresh-installation.intent.v1";
constexpr std::string_view kReceiptLabel = "tessellarium.fresh-installation.receipt.v1";
constexpr std::string_view kSeedIdentityLabel = "tessellarium.fresh-installation.seed-identity.v1";
constexpr std::string_view kInventoryLabel = "tessellarium.fresh-installation.archive-inventory.v1";
constexpr std::string_view kAbsentField = "<none>";
constexpr std::string_view kNoSeedMarker = "<seedless>";
constexpr std::size_t kAuthoritativeReadChunk = 65536;
constexpr std::size_t kTreeReadChunk = 65536;
constexpr std::size_t kLinkTargetBound = 1048576;

// Being noreturn, it lets a caller use a value right after the check that guards it, with no else
// branch.
[[noreturn]] void refuseRecordStep(const char* stage, const std::string& message)
{
    throw BackupEngineError::stageFailed(stage, message);
}

// Writes the lowest `bytes` bytes of value, highest first. With value 300 and bytes 8 the shifts
// run 56, 48 ... 8, 0 and append 0 0 0 0 0 0 1 44. bytes must be 1 to 8, since a shift of 64 or
// more is undefined for a 64-bit value.
void appendBigEndian(FreshInstallationMessage& message, std::uint64_t value, int bytes)
{
    for (int shift = (bytes - 1) * 8; shift >= 0; shift -= 8)
        message.push_back(static_cast<std::uint8_t>(value >> shift));
}

// An absent field still adds an entry to the message, so the fields after it keep their positions.
// In a validated intent the marker cannot be mistaken for a present path, which has to be
// absolute.
std::string optionalText(const std::optional<std::string>& value)
{
    return value ? *value : std::string(kAbsentField);
}

// Digits for a present number, the same marker as optionalText for an absent one. A present zero
// gives "0" and so stays distinct from no value.
template <class N> std::string optionalNumber(const std::optional<N>& value)
{
    return value ? std::to_string(*value) : std::string(kAbsentField);
}

// True for a direct child only: with a folder that resolves to /x/archives, /x/archives/one passes
// and /x/archives/one/two does not. Only the folder is resolved here; the path's parent is
// compared as written.
bool parentIs(const std::string& path, const fs::path& folder)
{
    return fs::path(path).parent_path() == resolveStandardizedFileURL(folder.string());
}

} // namespace

// ---- Authoritative files ----

AuthoritativeFile readAuthoritativeRecoveryLabFile(const fs::path& file, std::size_t bound)
{
    // The lstat record taken here is the reference for the whole read: the descriptor is compared
    // with it once before the first byte and once after the last. lstat describes a link itself,
    // so a link fails the regular-file test below.
    AuthoritativeFile result;
    if (::lstat(file.c_str(), &result.status) != 0)
        throw fs::filesystem_error("lstat", file, std::error_code(errno, std::generic_category()));
    // The type is tested before open, because opening something like a FIFO could block. The
    // negative size test must come before the cast, which would turn -1 into a huge unsigned
    // number.
    if (!S_ISREG(result.status.st_mode) || result.status.st_size < 0 ||
        static_cast<std::uint64_t>(result.status.st_size) > bound)
        refuseRecordStep(kRecoveryLabAuthorityStage,
                         "An authoritative Recovery Lab file was not one bounded regular file.");
    // O_NOFOLLOW makes the open fail if the last path component has become a link since the lstat.
    OwnedDescriptor descriptor(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!descriptor.valid())
        refuseRecordStep(kRecoveryLabAuthorityStage,
                         "An authoritative Recovery Lab file could not be opened without following links.");
    struct stat opened {};
    // The name may have been given to another file between lstat and open. fstat describes what
    // was really opened, so a swap is refused before any byte is read.
    if (::fstat(descriptor.get(), &opened) != 0 || !sameUnchangedObject(opened, result.status))
        refuseRecordStep(kRecoveryLabAuthorityStage,
                         "An authoritative Recovery Lab file changed before it was read.");
    std::vector<std::uint8_t> chunk(kAuthoritativeReadChunk);
    while (true) {
        const auto n = ::read(descriptor.get(), chunk.data(), chunk.size());
        if (n < 0) {
            // A read interrupted by a signal has delivered nothing, so it is simply repeated.
            if (errno == EINTR)
                continue;
            refuseRecordStep(kRecoveryLabAuthorityStage,
                             "An authoritative Recovery Lab file failed while it was read.");
        }
        if (n == 0)
            break;
        result.bytes.insert(result.bytes.end(), chunk.begin(), chunk.begin() + n);
        // The size was checked before opening, but the file can grow during the loop. Testing
        // after each chunk limits what is held in memory to the bound plus one chunk.
        if (result.bytes.size() > bound)
            refuseRecordStep(kRecoveryLabAuthorityStage,
                             "An authoritative Recovery Lab file exceeded its bounded size while read.");
    }
    struct stat after {};
    // The byte count must also equal the size first recorded: if lstat said 10 bytes and the loop
    // collected 6, the result is refused and no partial content reaches a decoder.
    if (::fstat(descriptor.get(), &after) != 0 || !sameUnchangedObject(after, result.status) ||
        result.bytes.size() != static_cast<std::size_t>(result.status.st_size))
        refuseRecordStep(kRecoveryLabAuthorityStage,
                         "An authoritative Recovery Lab file changed while it was read.");
    return result;
}

// Uses lstat, so a dangling link counts as present. Only ENOENT means absent; any other error,
// such as a denied search permission, throws, so a caller cannot take "could not look" for
// "nothing there".
std::optional<struct stat> inspectTransactionOwnedPath(const fs::path& path)
{
    struct stat status {};
    if (::lstat(path.c_str(), &status) == 0)
        return status;
    if (errno == ENOENT)
        return std::nullopt;
    refuseRecordStep(kFreshInstallationStagingStage,
                     "A transaction-owned filesystem object could not be inspected safely.");
}

// Flushes the directory itself, which is what makes a created, renamed or removed entry durable;
// syncing a file does not cover its name. The stage title comes from the caller, so a failure is
// reported under the step that needed the commit.
void fsyncTransactionDirectory(const fs::path& directory, const std::string& stageTitle)
{
    const auto path = resolveStandardizedFileURL(directory.string());
    OwnedDescriptor descriptor(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC));
    if (!descriptor.valid())
        throw BackupEngineError::stageFailed(
            stageTitle, "The transaction directory could not be opened without following links.");
    const bool synced = ::fsync(descriptor.get()) == 0;
    // Closed by hand through release so that the result of close can be seen. Both calls run
    // before either result is tested, so a failed fsync still closes the descriptor.
    const bool closed = ::close(descriptor.release()) == 0;
    if (!synced || !closed)
        throw BackupEngineError::stageFailed(
            stageTitle, "The transaction directory change could not be committed durably.");
}

std::vector<std::string> listArchiveDirectoryEntriesExactly(int directoryDescriptor)
{
    // closedir also closes the descriptor under its stream. Working on a duplicate leaves the
    // caller's descriptor open, though its read position moves along with this traversal.
    const int duplicate = ::fcntl(directoryDescriptor, F_DUPFD_CLOEXEC, 0);
    if (duplicate < 0)
        refuseRecordStep(kFreshInstallationReceiptStage,
                         "An archive directory could not be duplicated for exact traversal.");
    DIR* stream = ::fdopendir(duplicate);
    // fdopendir takes ownership only when it succeeds, so on failure the duplicate has to be
    // closed here.
    if (!stream) {
        ::close(duplicate);
        refuseRecordStep(kFreshInstallationReceiptStage,
                         "An archive directory could not be opened for exact traversal.");
    }
    // The duplicate shares its offset with the caller's descriptor: start from the first entry.
    ::rewinddir(stream);
    std::vector<std::string> names;
    // Failures inside the loop are noted and thrown only after closedir, because throwing at once
    // would leak the stream.
    const char* failure = nullptr;
    while (true) {
        // readdir returns null both at the end and on an error, and only errno tells them apart.
        // It is cleared before each call so that an old value is not read as a failure.
        errno = 0;
        const dirent* entry = ::readdir(stream);
        if (!entry) {
            if (errno != 0)
                failure = "An archive directory changed while its entries were read.";
            break;
        }
        const std::string name(entry->d_name);
        if (name == "." || name == "..")
            continue;
        // One badly encoded name fails the whole listing. Skipping it would give a result that
        // looks complete while leaving an entry out.
        if (!isWellFormedUtf8(name)) {
            failure = "An archive path was not valid UTF-8 and could not be authenticated.";
            break;
        }
        names.push_back(name);
    }
    ::closedir(stream);
    if (failure)
        refuseRecordStep(kFreshInstallationReceiptStage, failure);
    // std::string compares as unsigned bytes with a proper prefix first (char_traits<char>::compare).
    std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
        return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
            return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
        });
    });
    return names;
}

// ---- Authentication codes ----

std::optional<std::vector<std::uint8_t>> freshInstallationNonceBytes(std::string_view nonce)
{
    // Two hex characters make one byte, so 64 characters give the 32-byte key. The length is
    // tested first because the decoder accepts any non-empty even length.
    if (nonce.size() != 64)
        return std::nullopt;
    return dataFromLowercaseHexText(nonce);
}

// Uppercase hex is refused, which leaves one spelling per digest and lets codes be compared as
// plain text.
bool isFreshInstallationDigestText(std::string_view text)
{
    return text.size() == 64 && dataFromLowercaseHexText(text).has_value();
}

// The 8-byte length keeps field borders in the message: "ab" then "c" differs from "a" then "bc",
// though the joined text is the same. The length counts bytes, not characters.
void appendLengthPrefixed(std::span<const std::uint8_t> bytes, FreshInstallationMessage& message)
{
    appendBigEndian(message, bytes.size(), 8);
    message.insert(message.end(), bytes.begin(), bytes.end());
}

void appendLengthPrefixed(std::string_view text, FreshInstallationMessage& message)
{
    appendLengthPrefixed(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), message);
}

// The key is the 32 decoded bytes, not the 64 characters. The message callback runs only once the
// nonce has decoded. Callers that must not go on with an empty result have to check the nonce
// first, as archiveInventoryHMAC does.
std::string freshInstallationHMACHex(std::string_view nonce,
                                     const std::function<FreshInstallationMessage()>& message)
{
    const auto key = freshInstallationNonceBytes(nonce);
    if (!key)
        return {};
    const auto bytes = message();
    const auto code = crypto::hmacSha256(crypto::ByteView(key->data(), key->size()),
                                         crypto::ByteView(bytes.data(), bytes.size()));
    return crypto::lowerHex(crypto::ByteView(code.data(), code.size()));
}

// A plain hash, not an HMAC: it gives a fixed name for the transaction that can be written down
// without the nonce. The label needs no length prefix, as it is constant and the bytes after it
// are always 32.
std::string freshInstallationTransactionCommitment(std::string_view nonce)
{
    const auto key = freshInstallationNonceBytes(nonce);
    if (!key)
        return {};
    crypto::Sha256 hash;
    hash.update(kTransactionLabel);
    hash.update(crypto::ByteView(key->data(), key->size()));
    const auto digest = hash.finish();
    return crypto::lowerHex(crypto::ByteView(digest.data(), digest.size()));
}

// Field order and text form are part of the code, so reordering or reformatting one makes existing
// intents fail authentication. The intent's own receiptAuthenticationHMACSHA256 is left out, since
// a code cannot cover itself. A field added to the record is unprotected until it is added here
// too.
FreshInstallationMessage
intentAuthenticationMessage(const TessellariumFreshInstallationArchiveTransactionIntent& intent)
{
    FreshInstallationMessage message(kIntentLabel.begin(), kIntentLabel.end());
    for (const std::string& field :
         {std::to_string(intent.version), formatInternetDate(intent.createdAt),
          formatInternetDate(intent.updatedAt), std::string(recoveryRecordEnumName(intent.phase)),
          intent.transactionCommitmentSHA256, std::to_string(intent.expectedConfirmedRecoveryGeneration),
          intent.baselineArchiveInventoryHMACSHA256, intent.fundedSeedIdentityHMACSHA256,
          intent.fundedArchivePath, optionalText(intent.rollbackArchivePath),
          optionalText(intent.workDirectoryPath), optionalNumber(intent.workDirectoryDeviceID),
          optionalNumber(intent.workDirectoryInode), optionalNumber(intent.workDirectoryOwnerUserID)})
        appendLengthPrefixed(field, message);
    return message;
}

// Follows the rules of intentAuthenticationMessage under a different label, so an intent's code
// cannot stand in for a receipt's. The archive path is among the fields, which ties the code to
// one folder.
FreshInstallationMessage
receiptAuthenticationMessage(const TessellariumFreshInstallationArchiveTransactionReceipt& receipt)
{
    FreshInstallationMessage message(kReceiptLabel.begin(), kReceiptLabel.end());
    for (const std::string& field :
         {std::to_string(receipt.version), formatInternetDate(receipt.createdAt), receipt.archivePath,
          std::string(recoveryRecordEnumName(receipt.kind)), receipt.transactionCommitmentSHA256,
          std::to_string(receipt.expectedConfirmedRecoveryGeneration),
          receipt.baselineArchiveInventoryHMACSHA256, receipt.activeSeedIdentityHMACSHA256,
          receipt.archiveManifestSHA256, receipt.archivePayloadTreeHMACSHA256,
          std::to_string(receipt.archivePayloadEntryCount),
          std::to_string(receipt.archivePayloadLogicalBytes)})
        appendLengthPrefixed(field, message);
    return message;
}

// No seed and an empty seed give different codes: the first appends the 10-byte marker, the second
// a length of zero with nothing after it.
std::string freshInstallationSeedIdentityHMAC(std::string_view nonce,
                                              const std::optional<std::string>& normalizedSeed)
{
    return freshInstallationHMACHex(nonce, [&] {
        FreshInstallationMessage message(kSeedIdentityLabel.begin(), kSeedIdentityLabel.end());
        appendLengthPrefixed(normalizedSeed ? std::string_view(*normalizedSeed) : kNoSeedMarker, message);
        return message;
    });
}

// ---- Record shapes ----

void validateFreshInstallationIntent(const TessellariumFreshInstallationArchiveTransactionIntent& intent,
                                     const fs::path& archivesDirectory, const fs::path& stagingDirectory)
{
    using Phase = TessellariumFreshInstallationArchiveTransactionIntentPhase;
    // Throws, so each check below ends the function at its first failure, and later checks may
    // rely on earlier ones.
    const auto invalid = [] {
        refuseRecordStep(kFreshInstallationReceiptStage,
                         "The persisted Fresh Installation staging intent was invalid.");
    };
    // Equal timestamps are accepted, as for an intent that has not been updated since it was
    // created.
    if (intent.version != 1 || intent.updatedAt < intent.createdAt ||
        intent.expectedConfirmedRecoveryGeneration < 1)
        invalid();
    // The authentication code is checked here only for being 64 lowercase hex characters, not for
    // matching the intent's content.
    for (const auto* digest :
         {&intent.transactionCommitmentSHA256, &intent.baselineArchiveInventoryHMACSHA256,
          &intent.fundedSeedIdentityHMACSHA256, &intent.receiptAuthenticationHMACSHA256})
        if (!isFreshInstallationDigestText(*digest))
            invalid();
    if (!isCanonicalAbsolutePath(intent.fundedArchivePath) ||
        !parentIs(intent.fundedArchivePath, archivesDirectory))
        invalid();
    // The rollback archive must be a second folder beside the funded one; one path may not fill
    // both roles.
    if (intent.rollbackArchivePath && (!isCanonicalAbsolutePath(*intent.rollbackArchivePath) ||
                                       !parentIs(*intent.rollbackArchivePath, archivesDirectory) ||
                                       *intent.rollbackArchivePath == intent.fundedArchivePath))
        invalid();
    if (intent.workDirectoryPath && (!isCanonicalAbsolutePath(*intent.workDirectoryPath) ||
                                     !parentIs(*intent.workDirectoryPath, stagingDirectory)))
        invalid();
    // Device, inode and owner are only useful together, because workDirectoryMatchesIntentIdentity
    // needs all three. A device and inode without an owner count as 2 and are refused; 0 and 3
    // pass.
    const int identityFields = int(intent.workDirectoryDeviceID.has_value()) +
                               int(intent.workDirectoryInode.has_value()) +
                               int(intent.workDirectoryOwnerUserID.has_value());
    if (identityFields != 0 && identityFields != 3)
        invalid();
    const bool work = intent.workDirectoryPath.has_value();
    const bool identity = identityFields == 3;
    const bool rollback = intent.rollbackArchivePath.has_value();
    bool fits = false;
    // Each phase allows one combination of fields. The preparing phases need a work directory but
    // accept it with or without an identity, the activated phases allow neither, and the retiring
    // phases require both. For example, retiringFundedArchive with a path but no identity is
    // refused. An identity without a path fits no phase. fits starts false, so a phase value
    // outside these cases is refused as well.
    switch (intent.phase) {
    case Phase::preparingFundedArchive:
        fits = work && !rollback;
        break;
    case Phase::fundedArchiveActivated:
        fits = !work && !identity && !rollback;
        break;
    case Phase::preparingRollbackArchive:
        fits = work && rollback;
        break;
    case Phase::rollbackArchiveActivated:
        fits = !work && !identity && rollback;
        break;
    case Phase::retiringRollbackArchive:
        fits = work && identity && rollback;
        break;
    case Phase::retiringFundedArchive:
        fits = work && identity && !rollback;
        break;
    }
    if (!fits)
        invalid();
}

// Tells whether the directory found is the one the intent recorded, not merely one at the same
// path. The presence tests come before the dereferences, so an intent without an identity gives
// false. The owner must be both the recorded user and the current effective user.
bool workDirectoryMatchesIntentIdentity(const struct stat& status,
                                        const TessellariumFreshInstallationArchiveTransactionIntent& intent)
{
    return S_ISDIR(status.st_mode) && status.st_uid == ::geteuid() && intent.workDirectoryDeviceID &&
           intent.workDirectoryInode && intent.workDirectoryOwnerUserID &&
           *intent.workDirectoryDeviceID == static_cast<std::uint64_t>(status.st_dev) &&
           *intent.workDirectoryInode == static_cast<std::uint64_t>(status.st_ino) &&
           *intent.workDirectoryOwnerUserID == static_cast<std::uint32_t>(status.st_uid);
}

// The path must equal the expected one as exact text, so a receipt copied in from another archive
// folder is refused. At least one payload entry is required, while a total of zero logical bytes
// is accepted.
void validateFreshInstallationReceipt(const TessellariumFreshInstallationArchiveTransactionReceipt& receipt,
                                      const std::string& expectedArchivePath)
{
    const bool valid = receipt.version == 1 && isCanonicalAbsolutePath(receipt.archivePath) &&
                       receipt.archivePath == expectedArchivePath &&
                       receipt.expectedConfirmedRecoveryGeneration >= 1 &&
                       receipt.archivePayloadEntryCount >= 1 &&
                       isFreshInstallationDigestText(receipt.transactionCommitmentSHA256) &&
                       isFreshInstallationDigestText(receipt.baselineArchiveInventoryHMACSHA256) &&
                       isFreshInstallationDigestText(receipt.activeSeedIdentityHMACSHA256) &&
                       isFreshInstallationDigestText(receipt.archiveManifestSHA256) &&
                       isFreshInstallationDigestText(receipt.archivePayloadTreeHMACSHA256) &&
                       isFreshInstallationDigestText(receipt.receiptAuthenticationHMACSHA256);
    if (!valid)
        refuseRecordStep(kFreshInstallationReceiptStage,
                         "The persisted Fresh Installation transaction receipt was invalid.");
}

// ---- Inventories ----

std::string archiveInventoryHMAC(std::vector<FreshInstallationInventoryEntry> entries, std::string_view nonce)
{
    // An invalid nonce throws here because freshInstallationHMACHex would return empty text, and a
    // caller could then compare two empty texts and find them equal.
    if (!freshInstallationNonceBytes(nonce))
        refuseRecordStep(kFreshInstallationReceiptStage,
                         "The owner-only Fresh Installation transaction nonce was invalid.");
    // Archive paths are the program's own ASCII names, for which canonical composition changes nothing.
    std::sort(entries.begin(), entries.end(),
              [](const auto& a, const auto& b) { return a.archivePath < b.archivePath; });
    // Entries are sorted first, so the order in which manifests were found does not affect the
    // code. Each entry adds four prefixed fields. An empty list still gives a full 64-character
    // code, computed over the label alone.
    return freshInstallationHMACHex(nonce, [&] {
        FreshInstallationMessage message(kInventoryLabel.begin(), kInventoryLabel.end());
        for (const auto& entry : entries) {
            appendLengthPrefixed(entry.archivePath, message);
            appendLengthPrefixed(entry.tree.hmacSHA256, message);
            appendLengthPrefixed(std::to_string(entry.tree.entryCount), message);
            appendLengthPrefixed(std::to_string(entry.tree.logicalBytes), message);
        }
        return message;
    });
}

std::string
freshInstallationArchiveInventory(const std::vector<TessellariumRecoveryLabArchiveManifest>& manifests,
                                  std::string_view nonce, bool rejectExistingReceipts)
{
    std::vector<FreshInstallationInventoryEntry> entries;
    for (const auto& manifest : manifests) {
        const auto folder = resolveStandardizedFileURL(manifest.archivePath);
        const auto receiptPath = folder / kFreshInstallationReceiptFileName;
        struct stat status {};
        // With rejectExistingReceipts false the lstat is not made at all. With it true, any
        // receipt found ends the call: a sound one at the inventory refusal below, a damaged one
        // earlier with its own read, decoding or shape error.
        if (rejectExistingReceipts && ::lstat(receiptPath.c_str(), &status) == 0) {
            const auto file = readAuthoritativeRecoveryLabFile(receiptPath, kAuthoritativeFileBound);
            // Mask 077 covers every group and other permission bit: mode 0600 gives 0 and passes,
            // mode 0640 leaves 040 and is refused.
            if (file.status.st_uid != ::geteuid() || (file.status.st_mode & 077) != 0)
                refuseRecordStep(kFreshInstallationReceiptStage,
                                 "The Fresh Installation transaction receipt is not owner-only.");
            const auto receipt = decodeFreshInstallationReceipt(file.bytes);
            validateFreshInstallationReceipt(receipt, folder.string());
            refuseRecordStep(kFreshInstallationInventoryStage,
                             "A prior Fresh Installation transaction receipt still exists. It was retained "
                             "and this drill stopped.");
        }
        // The tree is read from the resolved folder, but the entry keeps the path as the manifest
        // spells it, so a different spelling of the same folder changes the inventory code.
        entries.push_back({manifest.archivePath, archiveTreeHMAC(folder, nonce, false, false)});
    }
    return archiveInventoryHMAC(std::move(entries), nonce);
}

// Recomputes the inventory without the leftOut archives and compares it with the earlier code. The
// comparison shows that something differs, not which archive. leftOut has to use the manifests'
// exact spelling; a name that matches no manifest has no effect.
void verifyBaselineArchiveInventory(const std::vector<TessellariumRecoveryLabArchiveManifest>& manifests,
                                    const std::set<std::string>& leftOut, const std::string& expected,
                                    std::string_view nonce)
{
    std::vector<TessellariumRecoveryLabArchiveManifest> kept;
    for (const auto& manifest : manifests)
        if (!leftOut.contains(manifest.archivePath))
            kept.push_back(manifest);
    // Passing true means a receipt in any kept archive stops the check before the codes are
    // compared, so archives that hold this transaction's own receipts must be listed in leftOut.
    if (freshInstallationArchiveInventory(kept, nonce, true) != expected)
        refuseRecordStep(
            kFreshInstallationInventoryStage,
            "A pre-existing saved setup was added, removed, or changed. Every archive was retained.");
}

} // namespace tess
