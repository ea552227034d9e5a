#pragma once

// Every read and write in a Common Documents storage folder, and the scan of the source folders.
// The storage folder is flat: sealed manifests ("manifest_v4_" + snapshot ID + ".tsicloudmanifest"),
// sealed payloads ("payload_v4_" + 64 hexadecimal digits [+ "-" + 32] + ".tsicloudpayload"),
// deletion journals and hidden temporary files. A sealed file is the combined AES-256-GCM box (12-byte
// nonce, ciphertext, 16-byte tag) of one LZFSE stream, under the seed-derived key of its kind. No
// file is ever replaced: writes land in a hidden temporary file, move in place only where nothing is,
// and are read back exactly.
//
// The functions are synchronous unless they answer a task; the controller runs each synchronous one
// off the main thread with runCommonDocumentsFileWork. Failures are thrown: BackupEngineError cases,
// the file system's std::system_error / std::filesystem::filesystem_error, the cryptography's
// crypto::CryptoError, and CancellationError for a stop.

#include "common-documents/TessellariumCommonDocumentsBackupRecords.h"
#include "core/runtime/RunDetached.h"

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <qcoro/qcorotask.h>

namespace tess {

inline constexpr std::uint64_t kCommonDocumentsSingleFileLimitBytes = 26214400;      // 25 MiB
inline constexpr std::uint64_t kCommonDocumentsSnapshotBudgetBytes = 524288000;      // 500 MiB
inline constexpr std::size_t kCommonDocumentsListedSkippedFileLimit = 200;
inline constexpr std::size_t kCommonDocumentsCancellationCheckInterval = 64;

// The 22 lower-case file-name extensions a document may have.
const std::set<std::string, std::less<>>& commonDocumentsFileExtensions();

// The file browser's order of paths: letters without regard to case, runs of digits by their value;
// below 0, 0 or above 0.
int compareCommonDocumentsPathsLikeFileBrowser(std::string_view a, std::string_view b);

// Shared by one backup or restore run and its file operations: set once from the main thread, polled
// by the file work at fixed points. Never reset; the next run gets a new token.
class TessellariumCommonDocumentsBackupCancellationToken {
public:
    void cancel();
    bool isCancelled() const;

private:
    mutable std::mutex lock_;
    bool isCancelledStorage_ = false;
};
using CommonDocumentsCancellation = std::shared_ptr<TessellariumCommonDocumentsBackupCancellationToken>;

// Runs file work on the worker pool and continues on the caller's (main) thread with its value or
// error. The waiting task's own cancellation is not passed on: a running file operation stops only
// through its token, or by finishing.
template <class F> auto runCommonDocumentsFileWork(F work)
{
    return runDetached(std::move(work));
}

// The wallet seed of one storage operation (one deletion, one retention pass): the custody is asked at
// most once, on the first manifest that needs it. A custody without a seed fails with
// seedGenerationFailed "No persisted Tessellarium seed exists for Common Documents metadata.".
class CommonDocumentsSeedCache {
public:
    using Custody = std::function<std::optional<std::string>()>;
    explicit CommonDocumentsSeedCache(Custody custody) : custody_(std::move(custody)) {}
    const std::string& phrase();

private:
    Custody custody_;
    std::optional<std::string> seed_;
};

// What one pass over the deletion journals did; `failures` has one "<file name>: <reason>" line per
// removal that failed, in order.
struct CommonDocumentsJournalReconciliation {
    std::int64_t reconciledJournalCount = 0;
    std::int64_t deletedPayloadCount = 0;
    std::vector<std::string> failures;
    bool operator==(const CommonDocumentsJournalReconciliation&) const = default;
};

struct TessellariumCommonDocumentsBackupFileIO {
    TessellariumCommonDocumentsBackupFileIO() = delete;

    // What a manifest entry says of its payload; two entries naming one payload must agree on it.
    struct PayloadReferenceMetadata {
        std::uint64_t size = 0;
        std::string contentIdentity;
        bool operator==(const PayloadReferenceMetadata&) const = default;
    };
    // A manifest that retention keeps, as it was listed.
    struct ManifestDescriptor {
        std::filesystem::path url;
        std::string snapshotID;
        std::string displayName;
        CommonDocumentsDate createdAt;
        std::int64_t fileCount = 0;
        std::uint64_t totalLogicalBytes = 0;
    };

    // Throws CancellationError when the token was cancelled.
    static void checkCancellation(const TessellariumCommonDocumentsBackupCancellationToken& token);

    // --- Storage folder helpers

    // Hides a storage folder from the user's view. On Linux a folder is hidden by its name: a name that
    // begins with a dot (the storage folder's own, ".Tessellarium") is hidden already; any other is
    // refused with ENOTSUP, and a missing folder with ENOENT. Refused while the owner-mutation freeze
    // is active, changing nothing.
    static void markCommonDocumentsStorageHidden(const std::filesystem::path& folder);
    // The list without the paths whose standardized form an earlier one had; the kept paths unchanged,
    // in order.
    static std::vector<std::filesystem::path>
    uniqueFileURLsByStandardizedPath(const std::vector<std::filesystem::path>& paths);

    // --- File work and its stops

    // Once every payload is stored, before the manifest: each entry's payload is a regular file of at
    // least one byte. Checks the token every 64 entries and once at the end.
    static void verifyPayloadFilesPresent(const std::vector<TessellariumCommonDocumentsBackupEntry>& entries,
                                          const TessellariumCommonDocumentsBackupCancellationToken& token,
                                          const std::filesystem::path& root);
    // Whether the error, or one of at most `depth` errors nested in it (std::nested_exception), says
    // that no space is left (ENOSPC).
    static bool isOutOfSpaceError(const std::exception_ptr& error, int depth = 4);

    // --- Sources and scan

    // Walks the roots off the main thread (hidden items neither reported nor entered; Linux has no
    // packages) and selects the documents of the 22 types within the size limits.
    static QCoro::Task<TessellariumCommonDocumentsBackupScanResult>
    scanSources(std::vector<std::filesystem::path> roots, CommonDocumentsCancellation token);
    // Throws fileChangedDuringBackup when the document's status no longer gives its content identity
    // (a missing document included).
    static void verifyContentIdentityUnchanged(const TessellariumCommonDocumentsBackupScannedFile& file);
    // The same for every selected document, off the main thread, checking the token every 64.
    static QCoro::Task<void> verifySourcesUnchanged(std::vector<TessellariumCommonDocumentsBackupScannedFile> files,
                                                    CommonDocumentsCancellation token);
    // ENOENT or ENOTDIR.
    static bool isMissingItemPOSIXError(int code);

    // --- Encrypted files

    // The first free payload name for the content identity: the digest name, else up to 32 names with a
    // random suffix. Creates nothing.
    static std::string reservePayloadName(std::string_view contentIdentity, const std::filesystem::path& root);
    // Reads the document (proved unchanged before and after), seals it and writes it at `destination`,
    // read back exactly. Returns true once it is on disk.
    static bool storePayload(const TessellariumCommonDocumentsBackupCancellationToken& token,
                             const std::filesystem::path& destination,
                             const TessellariumCommonDocumentsBackupScannedFile& file, std::string_view seedPhrase);
    // The sealed manifest, proved to open again; writes nothing.
    static std::vector<std::uint8_t> writeManifest(const TessellariumCommonDocumentsBackupManifest& manifest,
                                                   std::string_view seedPhrase);
    // Writes the sealed manifest at `destination` and validates what was read back.
    static void persistSealedManifest(const std::vector<std::uint8_t>& sealed, const std::filesystem::path& destination,
                                      std::string_view seedPhrase,
                                      const TessellariumCommonDocumentsBackupManifest& manifest);
    static void writeManifestFileExactly(const std::vector<std::uint8_t>& bytes, const std::filesystem::path& destination,
                                         const std::function<void(const std::vector<std::uint8_t>&)>& readBackCheck);
    static void writePayloadFileExactly(const std::vector<std::uint8_t>& bytes, const std::filesystem::path& destination);
    // Throws when the sealed bytes do not decode to a valid manifest of that snapshot ID and entry count.
    static void readManifest(const std::vector<std::uint8_t>& sealed, std::string_view seedPhrase,
                             const TessellariumCommonDocumentsBackupManifest& expected);
    // The opened manifest of sealed bytes, with every check of the format.
    static TessellariumCommonDocumentsBackupManifest openManifest(std::span<const std::uint8_t> sealed,
                                                                  std::string_view seedPhrase);
    // Only the identity of a sealed manifest (its snapshot ID and creation time), without its entries.
    static TessellariumCommonDocumentsBackupManifestHeader
    openManifestHeader(std::span<const std::uint8_t> sealed, std::string_view seedPhrase);
    // The document's bytes; "Size mismatch for <path>." under `stageTitle` when they are not
    // `expectedSize` long.
    static std::vector<std::uint8_t> readPayload(const std::filesystem::path& payloadFile, std::string_view seedPhrase,
                                                 std::uint64_t expectedSize, const std::string& stageTitle,
                                                 const std::string& pathForMessage);

    // --- Restore points

    // A stored manifest (or deletion journal) opened and decoded with every check of the format; the
    // allocator gets back what reading it took.
    static TessellariumCommonDocumentsBackupManifest readStoredManifest(const std::filesystem::path& location,
                                                                        CommonDocumentsSeedCache& seed);
    // The location of a snapshot's manifest; stage "Common Documents" "Invalid Common Documents
    // snapshot ID." for an identifier that could name anything else.
    static std::filesystem::path manifestURL(const std::filesystem::path& root, std::string_view snapshotID);
    // The restore points of the folder, newest first, each with the reason the policy keeps it; under
    // keep-latest-only also those holding documents a newer snapshot no longer has. `seedPhrase` is
    // asked once, and only when there is a restore point. Off the main thread.
    static std::vector<TessellariumCommonDocumentsBackupSnapshotSummary>
    loadRestorePointSummaries(const std::filesystem::path& root, const BackupEngineRetentionPolicy& policy,
                              CommonDocumentsDate now, const std::function<std::optional<std::string>()>& seedPhrase);
    static std::optional<BackupEngineDeletedFileRecoveryInfo>
    deletedFileRecoveryInfo(const TessellariumCommonDocumentsBackupManifest& previous,
                            const TessellariumCommonDocumentsBackupManifest& current, CommonDocumentsDate now);
    static std::vector<TessellariumCommonDocumentsBackupSnapshotSummary>
    applyRetentionReasons(const std::vector<TessellariumCommonDocumentsBackupSnapshotSummary>& summaries,
                          const std::map<std::string, BackupEngineDeletedFileRecoveryInfo>& recoveryBySnapshotID,
                          const BackupEngineRetentionPolicy& policy, CommonDocumentsDate now);
    static std::optional<std::filesystem::path> newestManifestURL(const std::vector<std::filesystem::path>& listing);
    static TessellariumCommonDocumentsBackupStorageLayoutInspection
    inventoryStorageRoot(const std::optional<std::filesystem::path>& root,
                         const std::vector<std::filesystem::path>& legacyVisibleRoots);

    // --- Payload reuse and the sweep after an interrupted run

    // Content identity -> payload key from the newest restore point, for payloads whose reuse is
    // unambiguous (the key names one content identity and one size there) and whose file is a regular
    // file of at least one byte; the first entry of an identity decides. Interrupted deletions are
    // finished first; one that still needs cleanup stops the run ("Common Documents retention"). A
    // missing folder, or one without a restore point, gives an empty index.
    static std::map<std::string, std::string>
    loadReusablePayloadIndex(const std::filesystem::path& root,
                             const TessellariumCommonDocumentsBackupCancellationToken& token,
                             CommonDocumentsSeedCache::Custody seedCustody);
    // The payload keys every manifest and every deletion journal of the folder names.
    static std::set<std::string> referencedPayloadKeys(const std::filesystem::path& root, CommonDocumentsSeedCache& seed);
    // Removes every payload file (a regular file with a payload name) no manifest and no journal names;
    // a manifest that cannot be read stops it before anything is removed. Returns how many went.
    static std::int64_t removeUnreferencedPayloadFiles(const std::filesystem::path& root,
                                                       CommonDocumentsSeedCache::Custody seedCustody);

    // --- Restore staging

    // Writes the document's bytes into a hidden staging file beside `target`, gives it the entry's
    // metadata and moves it to `target` only while nothing is there, verifying it before and after
    // the move. Folders on the way are created inside `restoreRoot` only, never through a link. Every
    // way out removes the staging file.
    static void restoreIntoStaging(std::span<const std::uint8_t> data,
                                   const TessellariumCommonDocumentsBackupEntry& entry,
                                   const std::filesystem::path& target, const std::filesystem::path& restoreRoot);
    // A restored document: a regular file (its own status, not a link's target) of the entry's size,
    // modified within one second of the recorded time.
    static void verifyRestoredCommonDocument(const TessellariumCommonDocumentsBackupEntry& entry,
                                             const std::filesystem::path& item);

    // --- Names the storage folders may hold

    // Current manifests, payloads and deletion journals (".deleting-manifest_v4_" + anything).
    static bool isCurrentManifestName(std::string_view name);
    static bool isCurrentPayloadName(std::string_view name);
    static bool isCurrentDeletionJournalName(std::string_view name);
    // A current manifest, payload or deletion journal.
    static bool isCurrentStorageName(std::string_view name);
    // Manifests, deletion journals and payloads of the storage layout before the current one.
    static bool isLegacyStorageName(std::string_view name);
    // ".migration-" + a UUID + ".tmp".
    static bool isMigrationTemporaryName(std::string_view name);
    // Any name this program may have written in a storage folder: the above, a hidden temporary
    // write file of one of them, or a file manager's ".DS_Store".
    static bool isRecognisedStorageName(std::string_view name);

    // --- Deletion journals and cleanup

    // Deletes a snapshot: earlier deletions are finished first, the manifest moves to a journal name
    // (hiding the snapshot at once), the payloads no other snapshot needs go, then the journal, then
    // whatever no visible restore point needs in the app-owned roots. Not cancellable. An unknown
    // identifier changes nothing of that snapshot.
    static TessellariumCommonDocumentsBackupDeleteReport
    deleteSnapshot(const std::filesystem::path& root, std::string_view snapshotID,
                   const std::vector<std::filesystem::path>& appOwnedRoots, CommonDocumentsSeedCache::Custody seedCustody);
    // Finishes every deletion journal of the folder, once every active restore point is proved whole:
    // removes the payloads only journals name, then the journals. A root without a journal is not read.
    static CommonDocumentsJournalReconciliation
    reconcileDeletionJournals(const std::filesystem::path& root, CommonDocumentsSeedCache& seed,
                              const TessellariumCommonDocumentsBackupCancellationToken* token = nullptr);
    // Whether the folder holds a deletion journal still to be finished.
    static bool hasPendingDeletionJournal(const std::filesystem::path& root);

    // Same size and same bytes, compared 64 KiB at a time.
    static bool filesAreIdentical(const std::filesystem::path& a, const std::filesystem::path& b);
    // Closes both descriptors, ignoring failures; the second is closed whatever the first did. A
    // negative descriptor is not open and is left alone.
    static void closeBothFileHandles(int first, int second) noexcept;
    // Removes everything of the app-owned roots that the referenced names of the active root do not
    // keep, only once every item of every root is understood and every referenced name is present.
    // With no referenced names every root goes whole, the active one included.
    static TessellariumCommonDocumentsProtectionCleanupReport
    cleanUpUnprotectedStorage(const std::filesystem::path& activeRoot,
                              const std::vector<std::filesystem::path>& appOwnedRoots,
                              const std::set<std::string>& referencedNames);
    // The payload keys of the kept manifests, each proved consistent and present.
    static std::set<std::string>
    validateRetainedPayloads(const std::vector<ManifestDescriptor>& kept, const std::filesystem::path& root,
                             CommonDocumentsSeedCache& seed,
                             const TessellariumCommonDocumentsBackupCancellationToken* token = nullptr);
    // The documents' paths of each asked snapshot, in entry order; equal paths of different snapshots
    // share one string.
    using SharedDocumentPath = std::shared_ptr<const std::string>;
    static std::map<std::string, std::vector<SharedDocumentPath>>
    documentPathsBySnapshot(const std::filesystem::path& root, const std::set<std::string>& snapshotIDs,
                            CommonDocumentsSeedCache& seed,
                            const TessellariumCommonDocumentsBackupCancellationToken* token = nullptr);

    // --- Retention

    // Prunes the folder's restore points by the policy at `now`: earlier deletions are finished first,
    // every restore point is read and every payload of the kept ones proved present before anything is
    // journaled; the dropped ones are journaled and finished together, then the payloads no kept
    // restore point names go, and what no kept restore point needs in the app-owned roots. A failure
    // stops the pass where it is ("Common Documents retention"); what it journaled is finished later.
    static TessellariumCommonDocumentsRetentionApplicationResult
    applyRetention(const std::filesystem::path& root, const std::vector<std::filesystem::path>& appOwnedRoots,
                   const BackupEngineRetentionPolicy& policy, CommonDocumentsDate now,
                   CommonDocumentsSeedCache::Custody seedCustody,
                   const TessellariumCommonDocumentsBackupCancellationToken* token = nullptr);
    // Removes every payload file whose name is not referenced; a payload name that is not a plain
    // regular file stops it. Returns how many went.
    static std::int64_t
    removeUnreferencedPayloads(const std::filesystem::path& root,
                               const std::set<std::string>& referencedPayloadKeys,
                               const TessellariumCommonDocumentsBackupCancellationToken* token = nullptr);
    // Whether any of the storage locations holds something of Common Documents (a manifest, payload,
    // deletion journal, legacy item, a hidden temporary copy of one or an import temporary), or is not
    // a plain folder. Each distinct location is looked at once; a missing one holds nothing.
    static bool storageRootsHoldCommonDocumentsItems(const std::vector<std::filesystem::path>& locations);

    // --- Steps a kill may fall between, for the tests that kill the program

    // Told each step before it is taken, from the thread that takes it: "payload-temporary",
    // "manifest-temporary" (a hidden temporary file is written), "payload-move", "manifest-move" (it
    // moves in place), "journal-move" (a manifest moves to its deletion journal), "payload-removal",
    // "journal-removal" and "cleanup-removal". None by default.
    static void setStorageStepObserverForTesting(std::function<void(std::string_view step)> observer);
    static void noteStorageStep(std::string_view step);
};

} // namespace tess
