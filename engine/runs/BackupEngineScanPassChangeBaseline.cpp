#include "engine/runs/BackupEngineScanPassChangeBaseline.h"

#include "core/BackupEngineError.h"
#include "core/TessellariumRuntimeCoordinationSnapshot.h"
#include "core/runtime/Cancellation.h"
#include "core/runtime/RunDetached.h"
#include "engine/cache/BackupEngineManifestCache.h"
#include "engine/cache/BackupEngineManifestIndex.h"
#include "engine/publication/BackupEngineMultipartBuilds.h"
#include "engine/publication/BackupEngineQueuedUploads.h"
#include "engine/runs/BackupEngineScanPassFailures.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <string_view>
#include <unordered_set>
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

} // namespace

namespace {

// The pending snapshot's and Zira's entries where the committed ones leave a path free.
void completeReuseEntries(BackupEngineReuseEntries& reuse,
                          const std::vector<BackupEngineSnapshotEntry>* pendingEntries,
                          const BackupEngineEntriesByPath* warpEntries)
{
    if (pendingEntries) {
        // The pending snapshot's last entry for a path is its entry there, offered only when restorable.
        std::unordered_set<std::string_view> seen;
        seen.reserve(pendingEntries->size());
        for (auto entry = pendingEntries->rbegin(); entry != pendingEntries->rend(); ++entry)
            if (seen.insert(entry->path).second && isRestorableEntry(*entry))
                reuse.place(*entry);
    }
    if (warpEntries)
        for (const auto& [path, entry] : *warpEntries)
            if (isRestorableEntry(entry))
                reuse.place(entry);
}

} // namespace

BackupEngineReuseEntries reuseEntriesByPath(std::shared_ptr<const BackupEngineManifestsByKey> manifests,
                                            const std::set<std::string>& committedKeys,
                                            std::shared_ptr<const std::vector<BackupEngineSnapshotEntry>> pendingEntries,
                                            std::shared_ptr<const BackupEngineEntriesByPath> warpEntries)
{
    std::vector<const BackupEngineManifestPair*> ordered;
    std::size_t entryCount = 0;
    if (manifests)
        for (const auto& pair : *manifests)
            if (manifestPairHasKeyIn(pair, committedKeys)) {
                ordered.push_back(&pair);
                entryCount += pair.second->entries.size();
            }
    std::sort(ordered.begin(), ordered.end(),
              [](const auto* a, const auto* b) { return manifestPairIsNewer(*a, *b); });
    BackupEngineReuseEntries reuse;
    const std::size_t others =
        (pendingEntries ? pendingEntries->size() : 0) + (warpEntries ? warpEntries->size() : 0);
    // The first entry placed for a path stays: newer manifests come first, and each manifest is read
    // from its end, so its last entry for a path is the one kept. The newest one, in path order as
    // published, is searched where it lies; older ones then take slots only for the paths it lacks.
    std::size_t placedFrom = 0;
    if (!ordered.empty() && reuse.placeOrdered(ordered.front()->second->entries)) {
        placedFrom = 1;
        reuse.reserve(others);
    } else {
        reuse.reserve(entryCount + others);
    }
    for (std::size_t index = placedFrom; index < ordered.size(); ++index)
        for (auto entry = ordered[index]->second->entries.rbegin();
             entry != ordered[index]->second->entries.rend(); ++entry)
            reuse.place(*entry);
    completeReuseEntries(reuse, pendingEntries.get(), warpEntries.get());
    if (!ordered.empty())
        reuse.hold(std::move(manifests));
    if (pendingEntries)
        reuse.hold(std::move(pendingEntries));
    if (warpEntries)
        reuse.hold(std::move(warpEntries));
    return reuse;
}

std::optional<std::string> latestCommittedManifestKey(const BackupEngineManifestsByKey& manifestsByKey,
                                                      const std::set<std::string>& remoteManifestKeys,
                                                      const std::vector<std::string>& currentSourceRoots,
                                                      std::chrono::system_clock::time_point scanStartedAt)
{
    // The newest manifest of the current folders, where one dated more than the allowance after the
    // scan began (a clock that was set back) ranks below every other.
    const auto skewLimit = scanStartedAt + kBaselineClockSkewAllowance;
    const BackupEngineManifestPair* best = nullptr;
    for (const auto& pair : manifestsByKey)
        if (manifestPairMatchesSourceRoots(pair, remoteManifestKeys, currentSourceRoots) &&
            (!best || manifestPairOrderAroundReferenceDate(*best, pair, skewLimit)))
            best = &pair;
    if (!best)
        return std::nullopt;
    return best->first;
}

QCoro::Task<void> prepareScanPassChangeBaseline(const BackupEngineScanPassEngineNeeds& engine,
                                                BackupEngineScanPassFeedEnvironment& environment,
                                                BackupEngineScanPassFeedState& pass, std::stop_token token)
{
    std::string stage = "Remote payload listing";
    try {
        auto listing = environment.listBackupPayloadKeys("payload_", token);
        auto remotePayloadKeys = co_await std::move(listing);
        throwIfScanPassCancelled(pass, token);
        // Storage compaction moves payloads under its own keys; the manifests it activated name those, and
        // a file whose stored copy is one of them is reused like any other, not uploaded again.
        auto rewritten = environment.listBackupObjectKeys("_tessellarium/compaction/", token);
        auto rewrittenKeys = co_await std::move(rewritten);
        throwIfScanPassCancelled(pass, token);

        stage = "Published payload listing";
        const auto warpEntries =
            std::make_shared<const BackupEngineEntriesByPath>(environment.warpBackupReferenceEntries());
        std::set<std::string> warpKeys;
        for (const auto& [path, entry] : *warpEntries)
            for (auto& key : entry.payloadObjectKeys())
                warpKeys.insert(std::move(key));
        // Nothing reads the listing apart from the known keys it becomes; it is freed here. Its pages go
        // back at once: a large bucket's listing is the pass's largest block of freed memory before the
        // scan decides, and the decision, on a worker, may allocate from another arena than the one the
        // listing was built in on this thread, which would otherwise keep them resident through the
        // scan's peak.
        pass.knownPayloadKeys = std::make_shared<const BackupEnginePayloadKeyLookup>(
            remotePayloadKeys,
            std::initializer_list<const std::set<std::string>*>{&rewrittenKeys, &warpKeys});
        remotePayloadKeys = {};
        rewrittenKeys = {};
        relieveMemoryPressure();
        pass.referencedPayloadKeys.reset();
        if (!pass.pendingAtStart())
            pass.referencedPayloadKeys = std::make_shared<const BackupEnginePayloadKeyLookup>(
                std::initializer_list<const std::set<std::string>*>{&warpKeys},
                engine.manifestIndex.sharedReferencedPayloadKeys());
        throwIfScanPassCancelled(pass, token);

        stage = "Latest manifest load";
        const auto& manifests = engine.manifestIndex.manifestsByKey();
        const bool anyCommittedCached = std::any_of(pass.remoteManifestKeys.begin(), pass.remoteManifestKeys.end(),
                                                    [&](const std::string& key) { return manifests.contains(key); });
        if (!pass.remoteManifestKeys.empty() && !anyCommittedCached)
            throw std::runtime_error("No committed cached manifest could be decoded.");
        throwIfScanPassCancelled(pass, token);
        // The pending snapshot's entries are the pass's own: the scan, which may outlive a stopped pass
        // on its worker, holds a copy of them.
        pass.reuseEntriesByPath = reuseEntriesByPath(
            engine.manifestIndex.sharedManifestsByKey(), pass.remoteManifestKeys,
            pass.startingPendingSnapshot ? std::make_shared<const std::vector<BackupEngineSnapshotEntry>>(
                                               pass.startingPendingSnapshot->entries)
                                         : nullptr,
            warpEntries);

        stage = "Source snapshot preparation";
        pass.contexts = prepareSourceSnapshotContexts(engine.effectiveSourceRootURLs());
        pass.hasContexts = true;
    } catch (...) {
        std::rethrow_exception(scanPassStageError(std::current_exception(), stage));
    }

    pass.currentSourceRoots.clear();
    for (const auto& context : pass.contexts)
        pass.currentSourceRoots.push_back(context.liveRootURL.string());
    std::sort(pass.currentSourceRoots.begin(), pass.currentSourceRoots.end());
    pass.latestCommittedManifestKey =
        latestCommittedManifestKey(engine.manifestIndex.manifestsByKey(), pass.remoteManifestKeys,
                                   pass.currentSourceRoots, pass.scanStartedAt);
    pass.latestCommittedManifest.reset();
    if (pass.latestCommittedManifestKey)
        pass.latestCommittedManifest = engine.manifestIndex.sharedManifest(*pass.latestCommittedManifestKey);
    // The latest manifest's entries are the baseline in place; only a pending snapshot's are held apart.
    if (pass.startingPendingSnapshot)
        pass.baselineEntries = pass.startingPendingSnapshot->entries;
    else
        pass.baselineEntries.reset();
}

const std::vector<BackupEngineSnapshotEntry>* BackupEngineScanPassFeedState::baseline() const
{
    if (baselineEntries)
        return &*baselineEntries;
    if (latestCommittedManifest)
        return &latestCommittedManifest->entries;
    return nullptr;
}

void BackupEngineScanPassFeedState::takeWorkingEntries()
{
    if (std::exchange(workingEntriesAreLatest, false))
        workingEntries = latestCommittedManifest->entries;
}

QCoro::Task<void> releaseScanPassSources(BackupEngineScanPassFeedState& pass)
{
    if (pass.earlyTreeRead) {
        auto abandon = abandonScanPassTreeRead(pass);
        co_await std::move(abandon);
    }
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

namespace {

std::vector<std::pair<std::string, std::string>>
treeReadRoots(const std::vector<BackupEngineSourceSnapshotContext>& contexts)
{
    std::vector<std::pair<std::string, std::string>> roots;
    for (const auto& context : contexts)
        roots.emplace_back(context.liveRootURL.string(), context.scanRootURL.string());
    std::sort(roots.begin(), roots.end());
    return roots;
}

} // namespace

void beginScanPassTreeRead(const BackupEngineScanPassEngineNeeds& engine, BackupEngineScanPassFeedState& pass)
{
    auto early = std::make_shared<BackupEngineScanPassEarlyTreeRead>();
    auto inputs = std::make_shared<BackupEngineSourceScanTaskInputs>();
    try {
        inputs->contexts = prepareSourceSnapshotContexts(engine.effectiveSourceRootURLs());
        inputs->exclusionContext = engine.makeSourceExclusionContext();
    } catch (...) {
        // The stages that prepare these report the failure in their own words.
        return;
    }
    // The newest snapshot's items (keys sort by time), with a little room for growth.
    if (const auto& manifests = engine.manifestIndex.manifestsByKey(); !manifests.empty()) {
        const std::size_t last = manifests.rbegin()->second->entries.size();
        inputs->expectedEntryCount = last + last / 16;
        inputs->newestSnapshot = engine.manifestIndex.sharedManifest(manifests.rbegin()->first);
    }
    early->roots = treeReadRoots(inputs->contexts);
    early->exclusionContext = inputs->exclusionContext;
    early->stop = std::make_shared<BackupEngineSourceScanCancellationToken>();
    inputs->cancellationToken = early->stop;
    pass.progressStream = std::make_shared<BackupEngineSourceScanProgressStream>();
    inputs->progress = yieldSourceScanProgress(pass.progressStream);
    early->read.emplace(runDetached([inputs] { return readSourceRoots(*inputs); }));
    pass.earlyTreeRead = std::move(early);
}

QCoro::Task<void> abandonScanPassTreeRead(BackupEngineScanPassFeedState& pass)
{
    auto early = std::exchange(pass.earlyTreeRead, nullptr);
    if (!early || !early->read)
        co_return;
    early->stop->requestCancellation();
    auto reading = std::move(*early->read);
    early->read.reset();
    try {
        (void)co_await std::move(reading);
    } catch (...) {
    }
}

QCoro::Task<void> scanScanPassSources(const BackupEngineScanPassEngineNeeds& engine,
                                      BackupEngineScanPassFeedEnvironment& environment,
                                      BackupEngineScanPassFeedState& pass, std::stop_token token)
{
    std::exception_ptr failure;
    try {
        auto inputs = std::make_shared<BackupEngineSourceScanTaskInputs>();
        inputs->contexts = pass.contexts;
        inputs->exclusionContext = engine.makeSourceExclusionContext();
        // Only the scan reads the reuse index: it moves there rather than being copied.
        inputs->reuseEntriesByPath = std::move(pass.reuseEntriesByPath);
        pass.reuseEntriesByPath.clear();
        // The scan asks the baseline's flat lookups and holds no copy of the key sets; the queue builder
        // still reads the known keys afterwards, and nothing reads the referenced ones. Only a reused
        // file asks them: with nothing to reuse, the scan gets neither.
        if (!inputs->reuseEntriesByPath.empty()) {
            inputs->knownPayloadKeyLookup = pass.knownPayloadKeys;
            inputs->referencedPayloadKeyLookup = pass.referencedPayloadKeys;
        }
        pass.referencedPayloadKeys.reset();
        inputs->pendingSnapshotExisted = pass.pendingAtStart();
        inputs->cancellationToken = pass.cancellationToken;
        // An early read of other sources or under other exclusions is of no use; it is stopped first,
        // and the scan reports to a stream of its own.
        std::optional<BackupEngineScanPassEarlyTreeRead> early;
        if (pass.earlyTreeRead && pass.earlyTreeRead->read &&
            pass.earlyTreeRead->roots == treeReadRoots(inputs->contexts) &&
            pass.earlyTreeRead->exclusionContext == inputs->exclusionContext) {
            early = std::move(*pass.earlyTreeRead);
            pass.earlyTreeRead.reset();
        } else if (pass.earlyTreeRead) {
            auto abandon = abandonScanPassTreeRead(pass);
            co_await std::move(abandon);
            pass.progressStream.reset();
        }
        if (!pass.progressStream)
            pass.progressStream = std::make_shared<BackupEngineSourceScanProgressStream>();
        inputs->progress = yieldSourceScanProgress(pass.progressStream);
        // The reader holds the engine only through the pass's lifetime: every exit finishes it.
        pass.progressConsumer =
            TaskHandle<void>::start([stream = pass.progressStream, apply = engine.applySourceScanProgress,
                                     scanToken = pass.cancellationToken](std::stop_token readerToken) {
                return consumeSourceScanProgress(
                    stream,
                    [apply, scanToken](const BackupEngineSourceScanProgress& progress) {
                        apply(progress, scanToken);
                    },
                    readerToken);
            });
        std::shared_ptr<const BackupEngineSourceScanTaskInputs> scanInputs(std::move(inputs));
        BackupEngineSourceScanTaskResult result;
        if (early) {
            // The tree was read under the early read's own flag: a stop asked for meanwhile is seen here.
            auto reading = std::move(*early->read);
            early->read.reset();
            auto read = co_await std::move(reading);
            throwIfScanPassCancelled(pass, token);
            auto decision = runSourceScanDecisionTask(std::move(scanInputs), std::move(read), token);
            result = co_await std::move(decision);
        } else {
            auto scan = runSourceScanTask(std::move(scanInputs), token);
            result = co_await std::move(scan);
        }
        // A tree that is the latest snapshot's, item for item, is left in the manifest index where the
        // pass finds nothing to do with it (no pending snapshot, no upload, no open or abandoned
        // multipart build, the same roots); any other pass gets the list it works on.
        pass.workingEntriesAreLatest =
            result.entriesAsIn && result.entriesAsIn == pass.latestCommittedManifest &&
            !pass.pendingAtStart() && result.queuedUploads.empty() && engine.multipartBuilds.empty() &&
            engine.multipartBuilds.abandonedPartKeys().empty() &&
            pass.currentSourceRoots == pass.latestCommittedManifest->sourceRoots;
        if (pass.workingEntriesAreLatest)
            result.entriesAsIn.reset();
        pass.workingEntries = workingEntriesOf(result);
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
    engine.changeLiveState([](BackupEngineLiveState& live) {
        live.isScanningSources = false;
        live.isStoppingSourceScan = false;
        live.currentSourceScanPath.reset();
    });
    for (const auto& warning : pass.warnings)
        engine.log(warning.message);
    engine.changeLiveState([](BackupEngineLiveState& live) { live.isSelectingSourceBatch = true; });
    try {
        // The person could still ask for the stop while the scan's last reports were shown: it is the
        // outcome, as it came before anything was uploaded.
        if (pass.cancellationToken)
            pass.cancellationToken->throwIfCancellationRequested();
        const auto cleanupServices = environment.multipartCleanupServices();
        const auto live = environment.renterdLiveState();
        // The queue builder reads the known keys last.
        auto build = engine.buildQueuedUploads(cleanupServices, pass.scanQueue.take(), pass.workingEntries,
                                               live, std::move(pass.knownPayloadKeys), token);
        pass.knownPayloadKeys.reset();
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
