/*
 * Decides which stored parts of interrupted multipart uploads can go and deletes them from the
 * backup bucket. It first gathers the keys still in use from manifests, the pending snapshot,
 * Zira, compaction, recovery and open builds, and then deletes only candidates outside that set. A
 * failure while gathering turns the run into a deferral without deletions, whereas a failed
 * deletion affects just its own key. In both cases the returned set is what the caller has to keep
 * tracking. The entry point for a single build turns its parts into candidates and takes the same
 * path.
 */
#include "engine/publication/BackupEngineInterruptedMultipartCleanup.h"

#include "core/BackupEngineError.h"
#include "core/TessellariumActivityLogStore.h"
#include "engine/compaction/BackupEngineCompactionJournal.h"
#include "engine/model/BackupEngineLogSource.h"
#include "engine/publication/BackupEngineMultipartBuilds.h"
#include "engine/publication/BackupEnginePendingSnapshot.h"
#include "renterd/RenterdService.h"
#include "renterd/RenterdServiceError.h"
#include "renterd/client/RenterdFailureClassification.h"
#include "renterd/objects/RenterdObjectTransfer.h"

#include <exception>
#include <stdexcept>

namespace tess {

namespace {

constexpr const char* kCleanupTitle = "Cleaning interrupted multipart Backup data";

void logMultipartCleanup(const std::string& message)
{
    TessellariumActivityLogStore::shared().append(kBackupEngineLogSource,
                                                  TessellariumActivityLogEntryKind::action, message);
}

std::runtime_error cleanupServiceUnavailable(const std::string& what)
{
    return std::runtime_error(what + " is not available.");
}

// Rethrows the captured exception to reach its type and status code; anything but a
// RenterdServiceError counts as a real failure.
bool isAbsentObjectError(const std::exception_ptr& error)
{
    try {
        std::rethrow_exception(error);
    } catch (const RenterdServiceError& e) {
        return e.statusCode() == 404;
    } catch (...) {
        return false;
    }
}

// The keys an unfinished compaction may still need: everything its journal names.
void addCompactionOwnedKeys(const BackupEngineCompactionJournal& compactionJournal,
                            std::set<std::string>& keys)
{
    const auto& journal = compactionJournal.state();
    // A missing or completed journal protects nothing; in every other phase its keys are added.
    if (!journal || journal->phase == BackupEngineCompactionJournalPhase::completed)
        return;
    keys.insert(journal->selectedBackupPayloadKeys.begin(), journal->selectedBackupPayloadKeys.end());
    keys.insert(journal->rewrittenBackupPayloadKeys.begin(), journal->rewrittenBackupPayloadKeys.end());
    // Both sides of a pair are kept, here and in the next map: an entry from A to B protects A as
    // well as B.
    if (journal->replacementObjectKeysByOriginalReference)
        for (const auto& [original, replacement] : *journal->replacementObjectKeysByOriginalReference) {
            keys.insert(original);
            keys.insert(replacement);
        }
    if (journal->candidateManifestKeysByActiveReference)
        for (const auto& [active, candidate] : *journal->candidateManifestKeysByActiveReference) {
            keys.insert(active);
            keys.insert(candidate);
        }
}

} // namespace

QCoro::Task<void> deleteBackupBucketObjectTreatingAbsentAsDeleted(RenterdService& service, std::string key,
                                                                  std::stop_token token)
{
    std::exception_ptr failure;
    try {
        auto removal = service.objectTransfer().deleteObject(key, "tessellarium", token);
        co_await std::move(removal);
    } catch (...) {
        failure = std::current_exception();
    }
    // A 404 falls through and the task ends normally, so removing the same key twice succeeds;
    // other failures reach the caller unchanged.
    if (failure && !isAbsentObjectError(failure))
        std::rethrow_exception(failure);
}

// The task uses services by reference across its waits, so the caller must keep that object alive
// until the task has finished. The key sets and the path are passed by value and live in the
// coroutine itself.
QCoro::Task<std::set<std::string>> cleanUpInterruptedMultipartPartKeys(
    BackupEngineMultipartNeeds engine, const BackupEngineMultipartCleanupServices& services,
    std::set<std::string> candidateKeys, std::optional<std::string> buildSourcePath,
    std::set<std::string> extraReferencedKeys)
{
    // Without candidates there is nothing to prove, so the manifest synchronisation and the other
    // services are not called.
    if (candidateKeys.empty())
        co_return std::set<std::string>{};

    std::set<std::string> protectedKeys;
    std::exception_ptr deferral;
    // Every step in this block has to succeed before a deletion is allowed. A single throw ends
    // the gathering, and the partly filled protectedKeys is then not used to choose deletions.
    try {
        engine.requirePersistedStateSafe(kCleanupTitle);
        // An uninstalled service becomes an ordinary failure with a readable name, which the
        // deferral line in the activity log then shows.
        if (!services.requireReconciledWarpState)
            throw cleanupServiceUnavailable("The reconciled Zira state");
        services.requireReconciledWarpState(kCleanupTitle);

        if (!services.loadLocalManifestIndex)
            throw cleanupServiceUnavailable("The manifest synchronisation");
        auto synchronisation = services.loadLocalManifestIndex();
        const auto manifestKeys = co_await std::move(synchronisation);
        for (const auto& manifestKey : manifestKeys)
            for (const auto& entry : engine.sharedCachedManifest(manifestKey)->entries)
                for (auto& key : entry.payloadObjectKeys())
                    protectedKeys.insert(std::move(key));

        protectedKeys.insert(extraReferencedKeys.begin(), extraReferencedKeys.end());
        // Read after the manifest synchronisation, which may have changed it.
        if (engine.pendingSnapshot.state()) {
            const auto& pending = *engine.pendingSnapshot.state();
            protectedKeys.insert(pending.pendingPayloadKeys.begin(), pending.pendingPayloadKeys.end());
            for (const auto& entry : pending.entries)
                for (auto& key : entry.backupPayloadParts())
                    protectedKeys.insert(std::move(key));
        }

        if (!services.warpReferencedBackupPayloadKeys)
            throw cleanupServiceUnavailable("The Zira reference list");
        const auto warpKeys = services.warpReferencedBackupPayloadKeys();
        protectedKeys.insert(warpKeys.begin(), warpKeys.end());

        addCompactionOwnedKeys(engine.compactionJournal, protectedKeys);

        if (!services.recoveryProtectedBackupObjectKeys)
            throw cleanupServiceUnavailable("The recovery protection");
        auto recovery = services.recoveryProtectedBackupObjectKeys();
        const auto recoveryKeys = co_await std::move(recovery);
        protectedKeys.insert(recoveryKeys.begin(), recoveryKeys.end());
    } catch (...) {
        deferral = std::current_exception();
    }

    // Read last, after every wait: builds may have changed meanwhile.
    std::set<std::string> otherBuildKeys;
    // With buildSourcePath set, that build does not protect its own parts, otherwise none of them
    // could be deleted; without it, every open build protects its parts. This runs outside the try
    // block because the deferral below needs otherBuildKeys too.
    for (const auto& [path, build] : engine.builds.builds())
        if (!buildSourcePath || path != *buildSourcePath)
            for (const auto& part : build.payloadParts)
                otherBuildKeys.insert(part.key);
    protectedKeys.insert(otherBuildKeys.begin(), otherBuildKeys.end());

    if (deferral) {
        logMultipartCleanup("Deferred interrupted multipart cleanup because ownership could not be proven safely: " +
                            localizedDescription(deferral));
        // Nothing was proven, so every candidate that no open build owns stays tracked.
        std::set<std::string> kept;
        // With candidates a, b and c, and b part of another open build, a and c are returned: b is
        // already tracked by that build.
        for (const auto& key : candidateKeys)
            if (!otherBuildKeys.contains(key))
                kept.insert(key);
        co_return kept;
    }

    std::vector<std::string> deletable;
    std::size_t preserved = 0;
    // Preserved keys are only counted and do not appear in the result, since another owner still
    // references them. With candidates a, b and c and b protected, a and c are tried, and if c
    // fails only c is returned.
    for (const auto& key : candidateKeys) {
        if (protectedKeys.contains(key))
            ++preserved;
        else
            deletable.push_back(key);
    }
    if (preserved > 0)
        logMultipartCleanup("Preserved " + std::to_string(preserved) +
                            " interrupted multipart payload part(s) because Backup, Zira, recovery, compaction, "
                            "pending, or another multipart state still references them.");

    std::set<std::string> remaining;
    // Each key has its own try block, so one failed removal does not stop the ones after it.
    for (const auto& key : deletable) {
        std::exception_ptr failure;
        try {
            // The check sits inside the try block, so a missing removal service leaves each
            // deletable key in the result instead of ending the task with an exception.
            if (!services.deleteBackupBucketObject)
                throw cleanupServiceUnavailable("The backup bucket removal");
            auto removal = services.deleteBackupBucketObject(key);
            co_await std::move(removal);
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            logMultipartCleanup("Deferred cleanup of interrupted multipart payload " + key + ": " +
                                localizedDescription(failure));
            remaining.insert(key);
        }
    }
    co_return remaining;
}

QCoro::Task<std::set<std::string>> cleanUpInterruptedMultipartParts(
    BackupEngineMultipartNeeds engine, const BackupEngineMultipartCleanupServices& services,
    BackupEngineMultipartBuildState build, std::set<std::string> extraReferencedKeys)
{
    std::set<std::string> candidates;
    // Passing the build's own sourcePath further down lifts the protection its entry among the
    // open builds would give these keys.
    for (const auto& part : build.payloadParts)
        candidates.insert(part.key);
    auto cleanup = cleanUpInterruptedMultipartPartKeys(std::move(engine), services, std::move(candidates),
                                                       build.sourcePath, std::move(extraReferencedKeys));
    co_return co_await std::move(cleanup);
}

} // namespace tess
