// Leftovers of an interrupted run: publication helper objects and multipart builds that cannot be
// resumed without their pending snapshot.

#include "core/TessellariumOwnerMutationFreezeGate.h"
#include "engine/controller/BackupEngineController.h"
#include "engine/publication/BackupEngineDurableManifestPublication.h"
#include "engine/startup/BackupEngineMessageClassification.h"
#include "renterd/client/RenterdFailureClassification.h"

#include <algorithm>
#include <set>

namespace tess {

namespace {

constexpr double kDeferredPartDeletionDelaySeconds = 300;

} // namespace

QCoro::Task<void> BackupEngineController::cleanInterruptedPublicationHelpers(std::stop_token token)
{
    const std::string title = "Cleaning interrupted Backup publication data";
    requirePersistedStateSafe(title);
    startupEnvironment_->requireReconciledWarpState(title);
    auto list = startupEnvironment_->listBackupObjectKeys(token);
    const auto listed = co_await std::move(list);
    std::set<std::string> helpers;
    for (const auto& key : listed)
        if (isInternalPublicationHelperKey(key))
            helpers.insert(key);
    if (helpers.empty())
        co_return;
    for (const auto& key : helpers) {
        auto remove = startupEnvironment_->deleteBackupObject(key, token);
        co_await std::move(remove);
    }
    auto clean = cleanLocalObjectMetadataKeepingListedBackupObjects(token);
    co_await std::move(clean);
    log("Removed " + std::to_string(helpers.size()) + " stale internal renterd publication helper object(s).");
}

bool BackupEngineController::clearMultipartBuildJournal()
{
    using FaultKind = BackupEnginePersistedStateSafetyFaultKind;
    if (safetyFaults_.contains(FaultKind::multipartBuild))
        return false;
    std::filesystem::path directory;
    try {
        directory = engineDirectoryURL();
    } catch (const std::exception& error) {
        recordPersistedStateSafetyFault(FaultKind::multipartBuild,
                                        std::string("Multipart upload journal is unreadable and was preserved: ") +
                                            error.what());
        return false;
    }
    // The journal also carries the upload pieces of dropped builds whose removal is still owed; they move to
    // the deferred deletion first, or the journal stays.
    if (!multipartBuilds_.abandonedPartKeys().empty() &&
        !schedulePendingSnapshotDiscardCleanup(multipartBuilds_.abandonedPartKeys(), kDeferredPartDeletionDelaySeconds))
        return false;
    if (!removePersistedStateFile((directory / BackupEngineMultipartBuilds::kFileName).lexically_normal(), FaultKind::multipartBuild,
                                  "multipart upload journal"))
        return false;
    multipartBuilds_.forget();
    return true;
}

QCoro::Task<void> BackupEngineController::discardRecoveredMultipartBuilds(std::stop_token token)
{
    if (pendingSnapshot_.state() || multipartBuilds_.empty())
        co_return;
    std::vector<BackupEngineMultipartBuildState> builds;
    for (const auto& [path, build] : multipartBuilds_.builds())
        builds.push_back(build);
    std::sort(builds.begin(), builds.end(),
              [](const auto& a, const auto& b) { return a.sourcePath < b.sourcePath; });

    // The journal is the only record of the uploaded parts; they go to the deferred deletion (kept on
    // disk) before it goes, so no part is left in the bucket with nothing that would remove it.
    std::set<std::string> partKeys;
    for (const auto& build : builds)
        for (const auto& part : build.payloadParts)
            partKeys.insert(part.key);
    bool discarded = false;
    if (partKeys.empty() || schedulePendingSnapshotDiscardCleanup(partKeys, kDeferredPartDeletionDelaySeconds))
        discarded = clearMultipartBuildJournal();
    else
        recordOperationFailure("Recovered multipart-build cleanup failed: the uploaded parts could not be recorded "
                               "for later deletion, so the multipart upload journal was kept.",
                               true);

    resetRunPresentation();
    std::exception_ptr failure;
    try {
        for (const auto& build : builds) {
            auto cleanup = startupEnvironment_->cleanupInterruptedMultipartBuild(build, {}, token);
            co_await std::move(cleanup);
        }
        auto clean = cleanLocalObjectMetadataKeepingListedBackupObjects(token);
        co_await std::move(clean);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        const auto description = localizedDescription(failure);
        if (!startupEnvironment_->daemonFigures().isUploadReady ||
            containsIgnoringCase(description, "database is closed") ||
            containsIgnoringCase(description, "could not connect to the server"))
            log("Skipped recovered multipart-build cleanup because renterd was not ready.");
        else
            recordOperationFailure("Recovered multipart-build cleanup failed: " + description, true);
    }
    {
        auto refresh = refreshRenterdLiveStateGuarded(token);
        co_await std::move(refresh);
    }
    refreshPendingSnapshotPresentation();
    if (!discarded)
        co_return;
    updateLiveState([](BackupEngineLiveState& state) {
        state.activityDescription = "Discarded interrupted pre-snapshot upload work and will rebuild it on the next scan.";
    });
    log("Discarded " + std::to_string(builds.size()) +
        " interrupted multipart build(s) because no pending snapshot journal was available to resume them safely "
        "after relaunch.");
}

} // namespace tess
