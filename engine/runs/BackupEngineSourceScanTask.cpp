#include "engine/runs/BackupEngineSourceScanTask.h"

#include "core/BackupEngineError.h"
#include "core/runtime/RunDetached.h"
#include "engine/controller/BackupEngineController.h"

#include <sys/stat.h>

#include <algorithm>
#include <utility>

namespace tess {

std::vector<BackupEngineSourceSnapshotContext> prepareSourceSnapshotContexts(const BackupEngineController& controller)
{
    std::vector<BackupEngineSourceSnapshotContext> contexts;
    for (const auto& root : controller.effectiveSourceRootURLs())
        contexts.push_back({root, root, {}});
    return contexts;
}

void cleanUpSourceSnapshotContexts(std::vector<BackupEngineSourceSnapshotContext>& contexts)
{
    for (auto& context : contexts)
        if (auto cleanup = std::exchange(context.cleanup, {}))
            cleanup();
}

std::optional<BackupEngineSnapshotManifest> manifestFromLocalIndex(const BackupEngineController& controller,
                                                                   const std::string& manifestKey)
{
    const auto& manifests = controller.localManifestIndex.manifestsByKey;
    const auto found = manifests.find(manifestKey);
    if (found == manifests.end())
        return std::nullopt;
    return found->second;
}

void BackupEngineSourceScanProgressStream::yield(const BackupEngineSourceScanProgress& progress)
{
    std::optional<Continuation<void>> waiter;
    {
        std::lock_guard guard(lock_);
        if (finished_)
            return;
        latest_ = progress;
        waiter = std::exchange(waiter_, std::nullopt);
    }
    if (waiter)
        waiter->resume();
}

void BackupEngineSourceScanProgressStream::finish()
{
    std::optional<Continuation<void>> waiter;
    {
        std::lock_guard guard(lock_);
        finished_ = true;
        waiter = std::exchange(waiter_, std::nullopt);
    }
    if (waiter)
        waiter->resume();
}

QCoro::Task<std::optional<BackupEngineSourceScanProgress>>
BackupEngineSourceScanProgressStream::next(std::stop_token token)
{
    for (;;) {
        std::optional<Continuation<void>> waiter;
        {
            std::lock_guard guard(lock_);
            if (latest_)
                co_return std::exchange(latest_, std::nullopt);
            if (finished_)
                co_return std::nullopt;
            waiter_.emplace(token);
            waiter = waiter_;
        }
        co_await *waiter;
    }
}

BackupEngineSourceScanTaskResult scanSourceRoots(const BackupEngineSourceScanTaskInputs& inputs)
{
    BackupEngineSourceScanAccumulator accumulator;
    accumulator.lastProgressReportAt = std::chrono::steady_clock::now();
    const auto checkStop = [&] {
        if (inputs.cancellationToken)
            inputs.cancellationToken->throwIfCancellationRequested();
    };

    auto contexts = inputs.contexts;
    std::sort(contexts.begin(), contexts.end(), [](const auto& a, const auto& b) {
        return a.liveRootURL.string() < b.liveRootURL.string();
    });
    for (const auto& context : contexts) {
        checkStop();
        const auto rootPath = context.liveRootURL.string();
        std::optional<std::uint64_t> device;
        struct stat status {};
        if (::lstat(rootPath.c_str(), &status) == 0)
            device = static_cast<std::uint64_t>(status.st_dev);
        if (const auto reason = exclusionReason(rootPath, true, device, inputs.exclusionContext))
            throw BackupEngineError::stageFailed("Source root", "Rejected " + rootPath + ": " + *reason + ".");

        BackupEngineSourceScanInputs root;
        root.liveRootURL = context.liveRootURL;
        root.scanRootURL = context.scanRootURL;
        root.exclusionContext = &inputs.exclusionContext;
        root.rootDevice = device;
        root.previousEntriesByPath = &inputs.reuseEntriesByPath;
        root.availablePayloadKeys = &inputs.knownPayloadKeys;
        root.countedPayloadKeys = &inputs.referencedPayloadKeys;
        root.countsEveryReuse = inputs.pendingSnapshotExisted;
        root.cancellationToken = inputs.cancellationToken;
        root.progress = inputs.progress;
        scanSourceDirectory(root, accumulator);
    }
    checkStop();

    auto final = accumulator.progress;
    final.currentPath.clear();
    if (inputs.progress)
        inputs.progress(final);

    std::sort(accumulator.workingEntries.begin(), accumulator.workingEntries.end(),
              [](const auto& a, const auto& b) { return a.snapshotEntry.path < b.snapshotEntry.path; });
    return {std::move(accumulator.workingEntries), std::move(accumulator.queuedUploads),
            std::move(accumulator.warnings), accumulator.metrics};
}

QCoro::Task<BackupEngineSourceScanTaskResult> runSourceScanTask(std::shared_ptr<const BackupEngineSourceScanTaskInputs> inputs,
                                                                std::stop_token token)
{
    auto scan = runDetached([inputs] { return scanSourceRoots(*inputs); }, std::move(token));
    auto result = co_await std::move(scan);
    co_return result;
}

std::function<void(const BackupEngineSourceScanProgress&)>
yieldSourceScanProgress(std::shared_ptr<BackupEngineSourceScanProgressStream> stream)
{
    return [stream = std::move(stream)](const BackupEngineSourceScanProgress& progress) { stream->yield(progress); };
}

QCoro::Task<void> consumeSourceScanProgress(std::shared_ptr<BackupEngineSourceScanProgressStream> stream,
                                            std::function<void(const BackupEngineSourceScanProgress&)> apply,
                                            std::stop_token token)
{
    for (;;) {
        std::optional<BackupEngineSourceScanProgress> progress;
        try {
            auto waiting = stream->next(token);
            progress = co_await std::move(waiting);
        } catch (const CancellationError&) {
            co_return;
        }
        if (!progress || token.stop_requested())
            co_return;
        if (apply)
            apply(*progress);
    }
}

void finishSourceScanProgressStream(const std::shared_ptr<BackupEngineSourceScanProgressStream>& stream,
                                    TaskHandle<void>& consumer)
{
    if (stream)
        stream->finish();
    consumer.cancel();
}

} // namespace tess
