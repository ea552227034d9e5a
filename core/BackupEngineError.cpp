/*
 * Builds the backup engine's errors with their user-facing sentence already made. Each factory
 * creates an error of one kind, fills the fields that kind uses and calls render() last, which
 * composes the sentence from the kind and those fields. Two predicates guard the general
 * factories, so a kind that needs values cannot be built without them there. The end of the file
 * maps persisted-state fault kinds to their texts and back through a single table.
 */
#include "core/BackupEngineError.h"

#include "core/RawValueTable.h"

#include <array>
#include <cmath>
#include <stdexcept>
#include <utility>

namespace tess {

namespace {

// Lists the kinds withText() accepts. A kind with a different set of values, such as stageFailed,
// is in neither this list nor the next one, so both general factories refuse it and it needs its
// own. A new kind falls to the default and is refused until it is listed.
bool carriesText(BackupEngineError::Kind kind)
{
    using K = BackupEngineError::Kind;
    switch (kind) {
    case K::ziz3OrevePreparationPending:
    case K::renterdNotReady:
    case K::unsupportedFilesystemObject:
    case K::fileChangedDuringBackup:
    case K::missingPayloadKey:
    case K::manifestNotFound:
    case K::invalidManifestName:
    case K::manifestCompressionFailed:
    case K::restoreSourceMissing:
    case K::invalidAPFSSnapshotMount:
        return true;
    default:
        return false;
    }
}

bool carriesNothing(BackupEngineError::Kind kind)
{
    using K = BackupEngineError::Kind;
    switch (kind) {
    case K::noSourceFolders:
    case K::enginePaused:
    case K::backupAlreadyRunning:
    case K::restoreAlreadyRunning:
    case K::sourceScanStopped:
    case K::pendingSnapshotRescanScheduled:
    case K::commonDocumentsStorageUnavailable:
    case K::noConfirmedRecoveryCheckpoint:
    case K::recoveryCheckpointConfirmationPending:
    case K::invalidRestoreSelection:
        return true;
    default:
        return false;
    }
}

} // namespace

// Throws std::invalid_argument for a kind outside carriesText(), before any error object is built.
// An empty text is accepted and simply leaves a gap in the sentence.
BackupEngineError BackupEngineError::withText(Kind kind, std::string text)
{
    if (!carriesText(kind))
        throw std::invalid_argument("BackupEngineError::withText needs a case that carries one text.");
    BackupEngineError error(kind);
    error.first_ = std::move(text);
    error.render();
    return error;
}

// Shares its kind with an ordinary changed file, so code that looks at the kind alone cannot tell
// them apart. The flag must be set before render(), which picks the sentence by it.
BackupEngineError BackupEngineError::protectedFolderGone(std::string path)
{
    BackupEngineError error(Kind::fileChangedDuringBackup);
    error.first_ = std::move(path);
    error.isProtectedFolderGone_ = true;
    error.render();
    return error;
}

BackupEngineError BackupEngineError::stageFailed(std::string stageTitle, std::string message)
{
    BackupEngineError error(Kind::stageFailed);
    error.first_ = std::move(stageTitle);
    error.second_ = std::move(message);
    error.render();
    return error;
}

// Keeps the two recovery bundle mismatch kinds and turns any other kind into stageFailed, where
// withText() would throw. Passing enginePaused, for example, gives a stageFailed error with the
// same title and message.
BackupEngineError BackupEngineError::stageFailedOfKind(Kind kind, std::string stageTitle, std::string message)
{
    BackupEngineError error(kind == Kind::recoveryBundleMismatch || kind == Kind::recoveryBundleReadbackMismatch
                                ? kind
                                : Kind::stageFailed);
    error.first_ = std::move(stageTitle);
    error.second_ = std::move(message);
    error.render();
    return error;
}

BackupEngineError BackupEngineError::recoveryCheckpointRotationPending(std::int64_t generation)
{
    BackupEngineError error(Kind::recoveryCheckpointRotationPending);
    error.integer_ = generation;
    error.render();
    return error;
}

// The generations are stored but do not appear in the sentence, which shows the stage title and
// message alone. Both are plain integers side by side, so swapping them compiles and does not show
// in the text.
BackupEngineError BackupEngineError::newerRecoveryCheckpointUnavailable(std::string stageTitle, std::string message,
                                                                        std::int64_t olderGeneration,
                                                                        std::int64_t newestGeneration)
{
    BackupEngineError error(Kind::newerRecoveryCheckpointUnavailable);
    error.first_ = std::move(stageTitle);
    error.second_ = std::move(message);
    error.integer_ = olderGeneration;
    error.newestGeneration_ = newestGeneration;
    error.render();
    return error;
}

// The sentence gives just the number of cleanup failures; their texts stay in `list_`. With three
// entries it speaks of "3 staged object cleanup(s)", followed at the end by the primary failure.
BackupEngineError
BackupEngineError::compactionRollbackCleanupPending(std::string primaryFailure,
                                                    std::vector<std::string> cleanupFailures)
{
    BackupEngineError error(Kind::compactionRollbackCleanupPending);
    error.first_ = std::move(primaryFailure);
    error.list_ = std::move(cleanupFailures);
    error.render();
    return error;
}

// `seconds` must be finite and fit a long long, because render() casts it. The stored value keeps
// its fraction: 90.9 stays 90.9 while the sentence says 90.
BackupEngineError BackupEngineError::uploadAttemptTimedOut(std::string objectName, double seconds)
{
    BackupEngineError error(Kind::uploadAttemptTimedOut);
    error.first_ = std::move(objectName);
    error.seconds_ = seconds;
    error.render();
    return error;
}

// Throws std::invalid_argument for a kind that carries values, which would otherwise produce a
// sentence with holes in it.
BackupEngineError BackupEngineError::plain(Kind kind)
{
    if (!carriesNothing(kind))
        throw std::invalid_argument("BackupEngineError::plain needs a case without values.");
    BackupEngineError error(kind);
    error.render();
    return error;
}

// Has to run after the fields are set, since the sentence is a snapshot that does not follow later
// changes. The switch has no default, so a kind added without a case here would leave `sentence_`
// untouched.
void BackupEngineError::render()
{
    using K = Kind;
    switch (kind_) {
    case K::ziz3OrevePreparationPending:
        // The text follows a finished sentence here, so it should read as a sentence of its own.
        // In cases such as missingPayloadKey it lands in the middle and should be a bare path or
        // name.
        sentence_ = "Ziz3 Oreve is still preparing for backup. " + first_;
        break;
    case K::renterdNotReady:
        sentence_ = "Ziz3 Oreve could not become ready for backup. " + first_;
        break;
    case K::unsupportedFilesystemObject:
        sentence_ = "The filesystem object at " + first_ + " is not a regular file, directory, or symlink.";
        break;
    case K::fileChangedDuringBackup:
        // The shared phrase has to supply the verb and close its sentence, because "Put it back"
        // starts a new one directly after it.
        sentence_ = isProtectedFolderGone_
                        ? "The protected folder " + first_ + " " + std::string(kProtectedFolderGonePhrase) +
                              " Put it back, or remove it from Protected; Tessellarium scans again "
                              "automatically."
                        : "The file changed while Tessellarium was backing it up: " + first_;
        break;
    case K::missingPayloadKey:
        sentence_ = "The manifest entry for " + first_ + " does not have a stored payload key.";
        break;
    case K::manifestNotFound:
        sentence_ = "The snapshot manifest " + first_ + " could not be found.";
        break;
    case K::invalidManifestName:
        sentence_ = "The snapshot manifest name " + first_ + " is invalid.";
        break;
    case K::manifestCompressionFailed:
        sentence_ = "Snapshot manifest compression failed. " + first_;
        break;
    case K::restoreSourceMissing:
        sentence_ = "The requested restore path " + first_ + " does not exist in the selected snapshot.";
        break;
    case K::invalidAPFSSnapshotMount:
        sentence_ = "Tessellarium could not mount the APFS snapshot. " + first_;
        break;
    case K::recoveryCheckpointRotationPending:
        sentence_ =
            "Recovery checkpoint generation " + std::to_string(integer_) +
            " is still confirming. Tessellarium will continue this maintenance safely in the background.";
        break;
    case K::compactionRollbackCleanupPending:
        sentence_ =
            "Storage compaction rollback is safely queued. The active layout was restored, but " +
            std::to_string(list_.size()) +
            " staged object cleanup(s) must retry before the journal can retire. Original failure: " + first_;
        break;
    // These four kinds read alike: title "Upload" and message "Disk full." give "Upload failed.
    // Disk full." A caller that must tell them apart has to use the kind, not the text.
    case K::stageFailed:
    case K::recoveryBundleMismatch:
    case K::recoveryBundleReadbackMismatch:
    case K::newerRecoveryCheckpointUnavailable:
        sentence_ = first_ + " failed. " + second_;
        break;
    // The braces limit the scope of `whole`; without them the later case labels would jump past
    // its initialization, which C++ rejects.
    case K::uploadAttemptTimedOut: {
        // Shown as whole seconds, the fraction dropped; the value is always a finite time-out.
        const double whole = std::trunc(seconds_);
        // Converted to an integer first, because std::to_string on a double would print six
        // decimals, as in "90.000000".
        sentence_ = "The renterd upload for " + first_ + " stalled for " +
                    std::to_string(static_cast<long long>(whole)) + " seconds.";
        break;
    }
    case K::noSourceFolders:
        sentence_ = "Add and save at least one source folder before running backups.";
        break;
    case K::enginePaused:
        sentence_ = "The backup engine is paused.";
        break;
    case K::backupAlreadyRunning:
        sentence_ = "A backup run is already active.";
        break;
    case K::restoreAlreadyRunning:
        sentence_ = "A restore is already active.";
        break;
    case K::sourceScanStopped:
        sentence_ = "The source scan was stopped safely.";
        break;
    case K::pendingSnapshotRescanScheduled:
        sentence_ = "The incomplete pending Backup was preserved and an automatic rescan was scheduled.";
        break;
    case K::commonDocumentsStorageUnavailable:
        sentence_ = "Free some Mac storage. Tessellarium will retry Common Documents automatically; existing "
                    "backups are safe.";
        break;
    case K::noConfirmedRecoveryCheckpoint:
        sentence_ = "No confirmed Tessellarium recovery checkpoint exists for this seed.";
        break;
    case K::recoveryCheckpointConfirmationPending:
        sentence_ =
            "A Tessellarium recovery checkpoint is still confirming. Recovery will continue automatically.";
        break;
    case K::invalidRestoreSelection:
        sentence_ = "Choose at least one path to restore.";
        break;
    }
}

namespace {

using FaultKind = BackupEnginePersistedStateSafetyFaultKind;

// Serves both lookups and the list of all kinds, so a new kind needs one row here to reach all
// three. Changing a text also changes what the reverse lookup recognizes, and the former text no
// longer matches.
constexpr RawValueEntry<FaultKind> kFaultKindNames[] = {
    {FaultKind::configuration, "Backup source configuration"},
    {FaultKind::manifestCache, "Backup manifest cache"},
    {FaultKind::runJournal, "Backup run journal"},
    {FaultKind::pendingSnapshot, "Pending Backup journal"},
    {FaultKind::pendingPayloadIntegrity, "Pending Backup payload state"},
    {FaultKind::compaction, "Storage optimization journal"},
    {FaultKind::recoveryAnchor, "Recovery anchor journal"},
    {FaultKind::seedRecoveryInstall, "Seed recovery local install journal"},
    {FaultKind::multipartBuild, "Multipart upload journal"},
};

} // namespace

// Gives an empty view for a kind without a row instead of failing. The table has static storage,
// so the view does not depend on the lifetime of any caller's object.
std::string_view rawValue(BackupEnginePersistedStateSafetyFaultKind kind)
{
    const auto* entry = rawValueTableEntry(kFaultKindNames, kind);
    return entry ? entry->raw : std::string_view();
}

// Reads the table the other way: "Backup run journal" gives runJournal.
std::optional<BackupEnginePersistedStateSafetyFaultKind>
backupEnginePersistedStateSafetyFaultKind(std::string_view raw)
{
    return rawValueTableKind(kFaultKindNames, raw);
}

// Built from the table on the first call and kept for the rest of the run, so callers may hold the
// reference. C++ runs this initialization once even when several threads arrive together.
const std::vector<BackupEnginePersistedStateSafetyFaultKind>& allBackupEnginePersistedStateSafetyFaultKinds()
{
    static const std::vector<BackupEnginePersistedStateSafetyFaultKind> all =
        rawValueTableKinds(kFaultKindNames);
    return all;
}

} // namespace tess
