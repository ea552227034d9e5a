#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tess {

// The words of a missing protected folder's sentence that every reader of a stored failure text
// recognises it by.
inline constexpr std::string_view kProtectedFolderGonePhrase =
    "is not there: it was moved, renamed or deleted.";

// The one error type of the backup engine and the services around it. It lives in core because the
// operation gate and the owner-mutation freeze gate throw it too.
class BackupEngineError : public std::exception {
public:
    enum class Kind {
        ziz3OrevePreparationPending,
        renterdNotReady,
        unsupportedFilesystemObject,
        fileChangedDuringBackup,
        missingPayloadKey,
        manifestNotFound,
        invalidManifestName,
        manifestCompressionFailed,
        restoreSourceMissing,
        invalidAPFSSnapshotMount,
        recoveryCheckpointRotationPending,
        compactionRollbackCleanupPending,
        stageFailed,
        uploadAttemptTimedOut,
        noSourceFolders,
        enginePaused,
        backupAlreadyRunning,
        restoreAlreadyRunning,
        sourceScanStopped,
        pendingSnapshotRescanScheduled,
        commonDocumentsStorageUnavailable,
        noConfirmedRecoveryCheckpoint,
        recoveryCheckpointConfirmationPending,
        invalidRestoreSelection,
        // A stage's failure (titled and worded as stageFailed) for which the system acts on the kind:
        // an authenticated recovery bundle that is not the one its locator or upload names, and the
        // post-upload readback of a new checkpoint that failed for that reason.
        recoveryBundleMismatch,
        recoveryBundleReadbackMismatch,
        // A seed recovery that found only an older checkpoint valid while a newer one did not validate:
        // nothing was installed, `generation()` is the older checkpoint the owner may choose and
        // `newestGeneration()` the one that did not validate (0 when not known).
        newerRecoveryCheckpointUnavailable,
    };

    // The cases that carry one text (a detail, a path, a key or a name).
    static BackupEngineError withText(Kind kind, std::string text);
    static BackupEngineError stageFailed(std::string stageTitle, std::string message);
    // A titled stage failure of one of the kinds that are worded as stageFailed.
    static BackupEngineError stageFailedOfKind(Kind kind, std::string stageTitle, std::string message);
    static BackupEngineError recoveryCheckpointRotationPending(std::int64_t generation);
    static BackupEngineError newerRecoveryCheckpointUnavailable(std::string stageTitle, std::string message,
                                                                std::int64_t olderGeneration,
                                                                std::int64_t newestGeneration = 0);
    static BackupEngineError compactionRollbackCleanupPending(std::string primaryFailure,
                                                              std::vector<std::string> cleanupFailures);
    static BackupEngineError uploadAttemptTimedOut(std::string objectName, double seconds);
    // A protected folder that is not there when its scan begins (moved, renamed, deleted, or its disk
    // gone): a change of the protected items like any other, so it waits and scans again like one, but
    // its sentence says which folder is missing and what the person can do, not that a file changed.
    static BackupEngineError protectedFolderGone(std::string path);
    // The cases without values.
    static BackupEngineError plain(Kind kind);

    Kind kind() const { return kind_; }
    // For `stageFailed`: the stage title; for the text cases: their text.
    const std::string& stageTitle() const { return first_; }
    const std::string& text() const { return first_; }
    const std::string& message() const { return second_; }
    std::int64_t generation() const { return integer_; }
    std::int64_t newestGeneration() const { return newestGeneration_; }
    const std::vector<std::string>& cleanupFailures() const { return list_; }
    double seconds() const { return seconds_; }
    // `fileChangedDuringBackup` for a protected folder that was not there (`text()` is its path).
    bool isProtectedFolderGone() const { return isProtectedFolderGone_; }

    const char* what() const noexcept override { return sentence_.c_str(); }
    const std::string& sentence() const { return sentence_; }

    bool isStageFailed(std::string_view title) const { return kind_ == Kind::stageFailed && first_ == title; }
    // stageFailed or one of the kinds worded as it: a stage title and a message.
    bool isTitledStageFailure() const
    {
        return kind_ == Kind::stageFailed || kind_ == Kind::recoveryBundleMismatch ||
               kind_ == Kind::recoveryBundleReadbackMismatch || kind_ == Kind::newerRecoveryCheckpointUnavailable;
    }

private:
    explicit BackupEngineError(Kind kind) : kind_(kind) {}
    void render();

    Kind kind_;
    std::string first_;
    std::string second_;
    std::int64_t integer_ = 0;
    std::int64_t newestGeneration_ = 0;
    double seconds_ = 0;
    bool isProtectedFolderGone_ = false;
    std::vector<std::string> list_;
    std::string sentence_;
};

// Persisted engine states whose content can be found unreadable or unsafe. The raw value is the
// display name, and a kind is made from its display name only.
enum class BackupEnginePersistedStateSafetyFaultKind {
    configuration,
    manifestCache,
    runJournal,
    pendingSnapshot,
    pendingPayloadIntegrity,
    compaction,
    recoveryAnchor,
    seedRecoveryInstall,
    multipartBuild,
};

std::string_view rawValue(BackupEnginePersistedStateSafetyFaultKind kind);
std::optional<BackupEnginePersistedStateSafetyFaultKind>
backupEnginePersistedStateSafetyFaultKind(std::string_view rawValue);
const std::vector<BackupEnginePersistedStateSafetyFaultKind>& allBackupEnginePersistedStateSafetyFaultKinds();

} // namespace tess
