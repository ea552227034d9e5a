// Leftovers of an interrupted run: publication helper objects and multipart builds that cannot be
// resumed without their pending snapshot.

#include "engine/startup/BackupEngineInterruptedPublicationCleanup.h"

#include "engine/publication/BackupEngineDurableManifestPublication.h"
#include "engine/publication/BackupEngineMultipartBuilds.h"
#include "engine/publication/BackupEnginePendingSnapshot.h"
#include "engine/startup/BackupEngineMessageClassification.h"
#include "engine/startup/BackupEngineStartupEnvironment.h"
#include "renterd/client/RenterdFailureClassification.h"

#include <algorithm>
#include <set>

namespace tess {

namespace {

// Five minutes, used both for the journal's abandoned parts and for the parts of recovered builds.
constexpr double kDeferredPartDeletionDelaySeconds = 300;

} // namespace

QCoro::Task<void> BackupEngineInterruptedPublicationCleanup::cleanPublicationHelpers(std::stop_token token)
{
    const std::string title = "Cleaning interrupted Backup publication data";
    // Both checks come before the listing, so unsafe saved state stops the operation before
    // anything is listed or deleted.
    needs_.requirePersistedStateSafe(title);
    needs_.startupEnvironment().requireReconciledWarpState(title);
    auto list = needs_.startupEnvironment().listBackupObjectKeys(token);
    const auto listed = co_await std::move(list);
    std::set<std::string> helpers;
    for (const auto& key : listed)
        if (isInternalPublicationHelperKey(key))
            helpers.insert(key);
    if (helpers.empty())
        co_return;
    // Deletes run one at a time, and a throw from one leaves the coroutine at once. The metadata
    // clean and the log line are therefore reached only after every delete has completed.
    for (const auto& key : helpers) {
        auto remove = needs_.startupEnvironment().deleteBackupObject(key, token);
        co_await std::move(remove);
    }
    auto clean = needs_.cleanLocalObjectMetadataKeepingListedObjects(token);
    co_await std::move(clean);
    needs_.log("Removed " + std::to_string(helpers.size()) +
               " stale internal renterd publication helper object(s).");
}

bool BackupEngineInterruptedPublicationCleanup::clearMultipartBuildJournal()
{
    // A journal already recorded as unsafe is left as it is; false tells the caller that nothing
    // was discarded.
    if (needs_.isMultipartJournalFaulted())
        return false;
    std::filesystem::path directory;
    try {
        directory = needs_.engineDirectory();
    } catch (const std::exception& error) {
        needs_.recordMultipartJournalFault(
            std::string("Multipart upload journal is unreadable and was preserved: ") + error.what());
        return false;
    }
    // The journal also carries the upload pieces of dropped builds whose removal is still owed; they move to
    // the deferred deletion first, or the journal stays.
    if (!needs_.multipartBuilds.abandonedPartKeys().empty() &&
        !needs_.scheduleDiscardCleanup(needs_.multipartBuilds.abandonedPartKeys(),
                                       kDeferredPartDeletionDelaySeconds))
        return false;
    if (!needs_.removeMultipartJournalFile(
            (directory / BackupEngineMultipartBuilds::kFileName).lexically_normal()))
        return false;
    // The builds in memory are forgotten last: each earlier return of false leaves them in place
    // beside a journal not confirmed gone.
    needs_.multipartBuilds.forget();
    return true;
}

QCoro::Task<void>
BackupEngineInterruptedPublicationCleanup::discardRecoveredMultipartBuilds(std::stop_token token)
{
    if (needs_.pendingSnapshot.state() || needs_.multipartBuilds.empty())
        co_return;
    // Copied by value because clearMultipartBuildJournal() calls forget() on the source, while the
    // cleanup loop and the final count still need the builds afterwards.
    std::vector<BackupEngineMultipartBuildState> builds;
    for (const auto& [path, build] : needs_.multipartBuilds.builds())
        builds.push_back(build);
    std::sort(builds.begin(), builds.end(),
              [](const auto& a, const auto& b) { return a.sourcePath < b.sourcePath; });

    // The journal is the only record of the uploaded parts; they go to the deferred deletion (kept on
    // disk) before it goes, so no part is left in the bucket with nothing that would remove it.
    std::set<std::string> partKeys;
    // The set merges keys that builds share: parts a, b in one build and b, c in another give
    // three keys to schedule, not four.
    for (const auto& build : builds)
        for (const auto& part : build.payloadParts)
            partKeys.insert(part.key);
    bool discarded = false;
    // With no uploaded parts there is nothing to schedule, so the journal can be cleared directly.
    // Otherwise clearing waits for the keys to be saved. The result stays false if either step
    // fails.
    if (partKeys.empty() || needs_.scheduleDiscardCleanup(partKeys, kDeferredPartDeletionDelaySeconds))
        discarded = clearMultipartBuildJournal();
    else
        needs_.recordAutomaticFailure(
            "Recovered multipart-build cleanup failed: the uploaded parts could not be "
            "recorded for later deletion, so the multipart upload journal was kept.");

    needs_.resetRunPresentation();
    // The failure is held instead of rethrown, so the live-state refresh and the presentation
    // update below still run after a failed cleanup.
    std::exception_ptr failure;
    try {
        // This runs even when the journal was kept. The first throw skips the remaining builds and
        // the metadata clean.
        for (const auto& build : builds) {
            auto cleanup = needs_.startupEnvironment().cleanupInterruptedMultipartBuild(build, {}, token);
            co_await std::move(cleanup);
        }
        auto clean = needs_.cleanLocalObjectMetadataKeepingListedObjects(token);
        co_await std::move(clean);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        const auto description = localizedDescription(failure);
        // A daemon that is not upload-ready, or an error text that points to a closed database or
        // a failed connection, counts as a skip and is only logged. Any other failure is recorded
        // as an automatic failure.
        if (!needs_.startupEnvironment().daemonFigures().isUploadReady ||
            containsIgnoringCase(description, "database is closed") ||
            containsIgnoringCase(description, "could not connect to the server"))
            needs_.log("Skipped recovered multipart-build cleanup because renterd was not ready.");
        else
            needs_.recordAutomaticFailure("Recovered multipart-build cleanup failed: " + description);
    }
    {
        auto refresh = needs_.refreshLiveStateGuarded(token);
        co_await std::move(refresh);
    }
    needs_.refreshPendingSnapshotPresentation();
    // The closing messages depend on the journal being gone, not on how the cleanup above ended.
    if (!discarded)
        co_return;
    needs_.showActivity(
        "Discarded interrupted pre-snapshot upload work and will rebuild it on the next scan.");
    needs_.log("Discarded " + std::to_string(builds.size()) +
               " interrupted multipart build(s) because no pending snapshot journal was available to resume "
               "them safely "
               "after relaunch.");
}

} // namespace tess
