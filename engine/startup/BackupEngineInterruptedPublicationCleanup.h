#pragma once

#include <filesystem>
#include <functional>
#include <set>
#include <stop_token>
#include <string>

#include <qcoro/qcorotask.h>

namespace tess {

class BackupEngineMultipartBuilds;
class BackupEnginePendingSnapshot;
class BackupEngineStartupEnvironment;

// Leftovers of an interrupted run: publication helper objects, and multipart builds that cannot be
// resumed without their pending snapshot.
class BackupEngineInterruptedPublicationCleanup {
public:
    // What the cleanup needs of the engine.
    struct Needs {
        const BackupEnginePendingSnapshot& pendingSnapshot;
        BackupEngineMultipartBuilds& multipartBuilds;
        std::function<BackupEngineStartupEnvironment&()> startupEnvironment;
        // Throws stageFailed for the operation while any saved state is recorded unsafe.
        std::function<void(const std::string& operationName)> requirePersistedStateSafe;
        // Whether the multipart journal is recorded unsafe.
        std::function<bool()> isMultipartJournalFaulted;
        // The engine's folder; throws when there is none.
        std::function<std::filesystem::path()> engineDirectory;
        // Records the multipart journal as unsafe, with the text.
        std::function<void(const std::string&)> recordMultipartJournalFault;
        // Removes the multipart journal's file and confirms it is gone; false (a fault recorded) otherwise.
        std::function<bool(const std::filesystem::path&)> removeMultipartJournalFile;
        // Adds keys to the deferred discard list (durably) and queues its cleanup; false when not saved.
        std::function<bool(const std::set<std::string>& keys, double delaySeconds)> scheduleDiscardCleanup;
        std::function<QCoro::Task<void>(std::stop_token)> cleanLocalObjectMetadataKeepingListedObjects;
        std::function<QCoro::Task<void>(std::stop_token)> refreshLiveStateGuarded;
        std::function<void()> resetRunPresentation;
        std::function<void()> refreshPendingSnapshotPresentation;
        std::function<void(const std::string&)> showActivity;
        std::function<void(const std::string&)> recordAutomaticFailure;
        std::function<void(const std::string&)> log;
    };

    explicit BackupEngineInterruptedPublicationCleanup(Needs needs) : needs_(std::move(needs)) {}
    BackupEngineInterruptedPublicationCleanup(const BackupEngineInterruptedPublicationCleanup&) = delete;
    BackupEngineInterruptedPublicationCleanup&
    operator=(const BackupEngineInterruptedPublicationCleanup&) = delete;

    // Removes the internal publication helper objects the backup bucket still lists.
    QCoro::Task<void> cleanPublicationHelpers(std::stop_token token = {});
    // Without a pending snapshot, the multipart builds are dropped: their uploaded pieces go to the deferred
    // deletion first, then the journal goes and the pieces nothing else references are removed.
    QCoro::Task<void> discardRecoveredMultipartBuilds(std::stop_token token = {});
    // True when the journal is confirmed gone.
    bool clearMultipartBuildJournal();

private:
    Needs needs_;
};

} // namespace tess
