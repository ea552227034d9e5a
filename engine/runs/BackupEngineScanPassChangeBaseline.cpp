#include "engine/runs/BackupEngineScanPassChangeBaseline.h"

#include "core/BackupEngineError.h"
#include "core/TessellariumActivityLogStore.h"
#include "core/runtime/Cancellation.h"
#include "engine/controller/BackupEngineController.h"
#include "engine/publication/BackupEngineQueuedUploads.h"
#include "engine/runs/BackupEngineScanPassFailures.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <utility>

namespace tess {

namespace {

constexpr auto kBaselineClockSkewAllowance = std::chrono::seconds(300);

void throwIfScanPassCancelled(const BackupEngineScanPassFeedState& pass, const std::stop_token& token)
{
    throwIfCancelled(token);
    if (pass.cancellationToken)
        pass.cancellationToken->throwIfCancellationRequested();
}

bool offeredForReuse(const BackupEngineSnapshotEntry& entry)
{
    if (entry.kind != BackupEngineSnapshotEntryKind::file)
        return true;
    const bool hasChecksum = entry.contentChecksumSHA256 && !entry.contentChecksumSHA256->empty();
    return hasChecksum && !entry.payloadObjectKeys().empty();
}

} // namespace

std::vector<BackupEngineSnapshotEntry> BackupEngineScanPassFeedState::scanEntries() const
{
    std::vector<BackupEngineSnapshotEntry> entries;
    entries.reserve(workingEntries.size());
    for (const auto& working : workingEntries)
        entries.push_back(working.snapshotEntry);
    return entries;
}

BackupEngineEntriesByPath reuseEntriesByPath(BackupEngineEntryIndex committed,
                                             const std::vector<BackupEngineSnapshotEntry>* pendingEntries,
                                             const BackupEngineEntriesByPath& warpEntries)
{
    BackupEngineEntriesByPath reuse;
    reuse.reserve(committed.size());
    while (!committed.empty()) {
        auto node = committed.extract(committed.begin());
        reuse.try_emplace(std::move(node.key()), std::move(node.mapped()));
    }
    if (pendingEntries)
        for (const auto& [path, entry] : manifestEntriesByPath(*pendingEntries))
            if (offeredForReuse(entry))
                reuse.try_emplace(path, entry);
    for (const auto& [path, entry] : warpEntries)
        if (offeredForReuse(entry))
            reuse.try_emplace(path, entry);
    return reuse;
}

std::optional<std::string>
latestCommittedManifestKey(const std::map<std::string, BackupEngineSnapshotManifest>& manifestsByKey,
                           const std::set<std::string>& remoteManifestKeys,
                           const std::vector<std::string>& currentSourceRoots,
                           std::chrono::system_clock::time_point scanStartedAt)
{
    const auto skewLimit = scanStartedAt + kBaselineClockSkewAllowance;
    const std::string* bestKey = nullptr;
    const BackupEngineSnapshotManifest* best = nullptr;
    for (const auto& [key, manifest] : manifestsByKey) {
        if (!remoteManifestKeys.contains(key))
            continue;
        auto roots = manifest.sourceRoots;
        std::sort(roots.begin(), roots.end());
        if (roots != currentSourceRoots)
            continue;
        if (best) {
            const bool skewed = manifest.createdAt > skewLimit;
            const bool bestSkewed = best->createdAt > skewLimit;
            const bool ranksHigher =
                skewed != bestSkewed
                    ? bestSkewed
                    : (manifest.createdAt != best->createdAt ? manifest.createdAt > best->createdAt : key > *bestKey);
            if (!ranksHigher)
                continue;
        }
        bestKey = &key;
        best = &manifest;
    }
    if (!bestKey)
        return std::nullopt;
    return *bestKey;
}

QCoro::Task<void> prepareScanPassChangeBaseline(BackupEngineController& controller,
                                                BackupEngineScanPassFeedEnvironment& environment,
                                                BackupEngineScanPassFeedState& pass, std::stop_token token)
{
    std::string stage = "Remote payload listing";
    try {
        auto listing = environment.listBackupObjectKeys("payload_", token);
        pass.remotePayloadKeys = co_await std::move(listing);
        throwIfScanPassCancelled(pass, token);

        stage = "Published payload listing";
        const auto warpEntries = environment.warpBackupReferenceEntries();
        std::set<std::string> warpKeys;
        for (const auto& [path, entry] : warpEntries)
            for (auto& key : entry.payloadObjectKeys())
                warpKeys.insert(std::move(key));
        pass.knownPayloadKeys = pass.remotePayloadKeys;
        pass.knownPayloadKeys.insert(warpKeys.begin(), warpKeys.end());
        pass.referencedPayloadKeys = warpKeys;
        pass.referencedPayloadKeys.insert(controller.localManifestIndex.referencedPayloadKeys.begin(),
                                          controller.localManifestIndex.referencedPayloadKeys.end());
        throwIfScanPassCancelled(pass, token);

        stage = "Latest manifest load";
        const auto& manifests = controller.localManifestIndex.manifestsByKey;
        auto committed = reusableEntriesByPath(manifests, pass.remoteManifestKeys);
        const bool anyCommittedCached = std::any_of(pass.remoteManifestKeys.begin(), pass.remoteManifestKeys.end(),
                                                    [&](const std::string& key) { return manifests.contains(key); });
        if (!pass.remoteManifestKeys.empty() && !anyCommittedCached)
            throw std::runtime_error("No committed cached manifest could be decoded.");
        throwIfScanPassCancelled(pass, token);
        pass.reuseEntriesByPath = reuseEntriesByPath(
            std::move(committed), pass.startingPendingSnapshot ? &pass.startingPendingSnapshot->entries : nullptr,
            warpEntries);

        stage = "Source snapshot preparation";
        pass.contexts = prepareSourceSnapshotContexts(controller);
        pass.hasContexts = true;
    } catch (...) {
        std::rethrow_exception(scanPassStageError(std::current_exception(), stage));
    }

    pass.currentSourceRoots.clear();
    for (const auto& context : pass.contexts)
        pass.currentSourceRoots.push_back(context.liveRootURL.string());
    std::sort(pass.currentSourceRoots.begin(), pass.currentSourceRoots.end());
    pass.latestCommittedManifestKey = latestCommittedManifestKey(
        controller.localManifestIndex.manifestsByKey, pass.remoteManifestKeys, pass.currentSourceRoots,
        pass.scanStartedAt);
    pass.latestCommittedManifest.reset();
    if (pass.latestCommittedManifestKey)
        pass.latestCommittedManifest = manifestFromLocalIndex(controller, *pass.latestCommittedManifestKey);
    if (pass.startingPendingSnapshot)
        pass.baselineEntries = pass.startingPendingSnapshot->entries;
    else if (pass.latestCommittedManifest)
        pass.baselineEntries = pass.latestCommittedManifest->entries;
    else
        pass.baselineEntries.reset();
}

QCoro::Task<void> releaseScanPassSources(BackupEngineScanPassFeedState& pass)
{
    if (pass.progressStream) {
        pass.progressStream->finish();
        if (pass.progressConsumer.isValid() && !pass.progressConsumer.isFinished()) {
            // The reader ends on its own once the stream is finished; its outcome does not matter.
            auto ended = pass.progressConsumer.result();
            try {
                co_await std::move(ended);
            } catch (...) {
            }
        }
        pass.progressStream.reset();
    }
    if (pass.hasContexts) {
        cleanUpSourceSnapshotContexts(pass.contexts);
        pass.hasContexts = false;
    }
}

QCoro::Task<void> scanScanPassSources(BackupEngineController& controller,
                                      BackupEngineScanPassFeedEnvironment& environment,
                                      BackupEngineScanPassFeedState& pass, std::stop_token token)
{
    std::exception_ptr failure;
    try {
        auto inputs = std::make_shared<BackupEngineSourceScanTaskInputs>();
        inputs->contexts = pass.contexts;
        inputs->exclusionContext = controller.makeSourceExclusionContext();
        // Only the scan reads the reuse index: it moves there rather than being copied.
        inputs->reuseEntriesByPath = std::move(pass.reuseEntriesByPath);
        pass.reuseEntriesByPath.clear();
        inputs->knownPayloadKeys = pass.knownPayloadKeys;
        inputs->referencedPayloadKeys = pass.referencedPayloadKeys;
        inputs->pendingSnapshotExisted = pass.pendingAtStart();
        inputs->cancellationToken = pass.cancellationToken;
        pass.progressStream = std::make_shared<BackupEngineSourceScanProgressStream>();
        inputs->progress = yieldSourceScanProgress(pass.progressStream);
        // The reader holds the controller only through the pass's lifetime: every exit finishes it.
        pass.progressConsumer = TaskHandle<void>::start(
            [stream = pass.progressStream, controllerPointer = &controller,
             scanToken = pass.cancellationToken](std::stop_token readerToken) {
                return consumeSourceScanProgress(
                    stream,
                    [controllerPointer, scanToken](const BackupEngineSourceScanProgress& progress) {
                        controllerPointer->applySourceScanProgress(progress, scanToken);
                    },
                    readerToken);
            });
        auto scan = runSourceScanTask(std::shared_ptr<const BackupEngineSourceScanTaskInputs>(std::move(inputs)), token);
        auto result = co_await std::move(scan);
        pass.workingEntries = std::move(result.workingEntries);
        pass.warnings = std::move(result.warnings);
        pass.metrics = result.metrics;
        pass.scanQueue = std::move(result.queuedUploads);
    } catch (...) {
        failure = scanPassStageError(std::current_exception(), "Source scan", true);
    }
    if (failure) {
        auto release = releaseScanPassSources(pass);
        co_await std::move(release);
        std::rethrow_exception(failure);
    }
    // The scan is over: its reader may stop.
    pass.progressStream->finish();
    {
        auto ended = pass.progressConsumer.result();
        try {
            co_await std::move(ended);
        } catch (...) {
        }
    }

    controller.changeLiveState([](BackupEngineLiveState& live) {
        live.isScanningSources = false;
        live.isStoppingSourceScan = false;
        live.currentSourceScanPath.reset();
    });
    for (const auto& warning : pass.warnings)
        TessellariumActivityLogStore::shared().append(BackupEngineController::kLogSource,
                                                      TessellariumActivityLogEntryKind::action, warning.message);
    controller.changeLiveState([](BackupEngineLiveState& live) { live.isSelectingSourceBatch = true; });
    try {
        const auto cleanupServices = environment.multipartCleanupServices();
        const auto live = environment.renterdLiveState();
        auto build = buildQueuedUploads(controller, cleanupServices, std::move(pass.scanQueue), pass.workingEntries,
                                        live, pass.knownPayloadKeys, token);
        pass.scanQueue = co_await std::move(build);
    } catch (...) {
        failure = scanPassStageError(std::current_exception(), "Multipart queue preparation", true);
    }
    if (failure) {
        auto release = releaseScanPassSources(pass);
        co_await std::move(release);
        std::rethrow_exception(failure);
    }
}

} // namespace tess
