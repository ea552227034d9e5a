/*
 * Restores the bytes of one file by way of a hidden staging file next to its target.
 * restoreIntoStaging writes the staging file, applies the recorded metadata and then hands it to
 * an atomic commit, whose callback checks the item with verifyRestoredCommonDocument before the
 * flags are restored and the metadata is verified. A failed check throws, and a scope guard
 * removes the staging file on the way out.
 */
#include "common-documents/TessellariumCommonDocumentsBackupFileIO.h"

#include "core/BackupEngineError.h"
#include "core/UUID.h"
#include "engine/restore/AtomicStagedReplace.h"
#include "engine/restore/BackupEngineSharedUtilities.h"
#include "engine/restore/RestoreDestinationSafety.h"
#include "engine/restore/RestoredMetadata.h"
#include "platform/base/AtomicFile.h"

#include <cstdlib>
#include <sys/stat.h>

namespace tess {

namespace fs = std::filesystem;
using FileIO = TessellariumCommonDocumentsBackupFileIO;

namespace {

// One second in nanoseconds. A recorded time of 5 s accepts a restored time of exactly 6 s, but
// not one a nanosecond later.
constexpr std::int64_t kModificationTimeTolerance = 1'000'000'000;

BackupEngineError restoreFailure(std::string message)
{
    return BackupEngineError::stageFailed("Common Documents restore", std::move(message));
}

// What the entry records, as the restore's metadata steps apply and compare it. The status-change
// time cannot be set and plays no part. A process that may not give files away keeps them its own.
TessellariumFilesystemMetadataSnapshot metadataRecordOf(const TessellariumCommonDocumentsBackupEntry& entry)
{
    TessellariumFilesystemMetadataSnapshot record;
    record.itemDescription = entry.absolutePath;
    record.expectedKind = TessellariumFilesystemMetadataSnapshot::ItemKind::regularFile;
    copyRecordedMetadata(entry, record);
    return record;
}

// Staging in the target's own folder keeps both names in one directory for the commit. The random
// UUID keeps two restores of the same file from sharing a staging name.
fs::path stagingLocationFor(const fs::path& target)
{
    return target.parent_path() / ("." + target.filename().string() + ".tessellarium-common-documents-restore-" +
                                   UUID::random().uuidString());
}

} // namespace

void FileIO::verifyRestoredCommonDocument(const TessellariumCommonDocumentsBackupEntry& entry, const fs::path& item)
{
    // The item itself is examined and not what a link points to, so a symbolic link fails the
    // regular-file check.
    const struct stat status = lstatOrThrow(item);
    if (!S_ISREG(status.st_mode))
        throw restoreFailure("Restored item for " + entry.absolutePath + " is not a regular file.");
    const auto size = static_cast<std::uint64_t>(status.st_size < 0 ? 0 : status.st_size);
    if (size != entry.size)
        throw restoreFailure("Restored size mismatch for " + entry.absolutePath + ".");
    // Joins seconds and nanoseconds into one count: 12 s and 500 ns become 12'000'000'500.
    const std::int64_t modified =
        static_cast<std::int64_t>(status.st_mtim.tv_sec) * 1'000'000'000 + status.st_mtim.tv_nsec;
    if (std::llabs(modified - entry.modificationTimeNanoseconds) > kModificationTimeTolerance)
        throw restoreFailure("Restored modification time mismatch for " + entry.absolutePath + ".");
}

void FileIO::restoreIntoStaging(std::span<const std::uint8_t> data, const TessellariumCommonDocumentsBackupEntry& entry,
                                const fs::path& target, const fs::path& restoreRoot)
{
    createRestoreDirectorySafely(target.parent_path(), restoreRoot);
    const fs::path staging = stagingLocationFor(target);
    removeItem(staging);
    // The guard keeps a reference to staging, so it is declared after that path and destroyed
    // before it. It runs after a successful commit as well as during a throw.
    struct RemoveStaging {
        const fs::path& path;
        ~RemoveStaging() { removeItem(path); }
    } removeStaging{staging};

    writeFileAtomically(staging, std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
    const auto record = metadataRecordOf(entry);
    // Metadata follows the write, because writing the contents would set a new modification time.
    applyRestoredMetadata(record, staging);

    RestoredItemCommitRequest request;
    request.stagedItemURL = staging;
    request.destinationURL = target;
    request.restoreRootURL = restoreRoot;
    // The commit is asked to insist that nothing exists at the target, so this path is not meant
    // for replacing a file.
    request.requiresAbsentDestination = true;
    // The callback captures entry and record by reference, which holds because the commit is
    // called while both are still in scope.
    request.verification = [&entry, &record](const fs::path& item) {
        verifyRestoredCommonDocument(entry, item);
        restoreFileFlagsAndVerifyMetadata(record, item);
    };
    commitRestoredItemAtomically(request);
}

} // namespace tess
