#include "engine/runs/BackupEngineSourceScanTask.h"

#include "core/BackupEngineError.h"
#include "core/runtime/RunDetached.h"
#include "engine/cache/BackupEngineManifestIndex.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string_view>
#include <unordered_set>
#include <utility>

namespace tess {

std::vector<BackupEngineSourceSnapshotContext> prepareSourceSnapshotContexts(const std::vector<std::string>& roots)
{
    std::vector<BackupEngineSourceSnapshotContext> contexts;
    for (const auto& root : roots)
        contexts.push_back({root, root, {}});
    return contexts;
}

void cleanUpSourceSnapshotContexts(std::vector<BackupEngineSourceSnapshotContext>& contexts)
{
    for (auto& context : contexts)
        if (auto cleanup = std::exchange(context.cleanup, {}))
            cleanup();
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

namespace {

// Eight bytes of a path at some offset as one number in their order (zeros past its end: no path holds
// a zero byte, so a path that ends there comes before every longer one, as in byte order), and the
// path's place in the list.
struct PathKey {
    std::uint64_t head = 0;
    std::size_t index = 0;
};

std::uint64_t pathBytesAt(std::string_view path, std::size_t offset)
{
    std::uint64_t head = 0;
    for (std::size_t k = 0; k < 8; ++k) {
        const std::size_t at = offset + k;
        head = (head << 8) | (at < path.size() ? static_cast<unsigned char>(path[at]) : 0u);
    }
    return head;
}

// Sorts the keys of [begin, end), whose paths agree on their first `offset` bytes, by their paths'
// bytes: eight bytes at a time, each run that agrees on them refined on the next eight. Each step
// compares numbers held in the keys, where a comparison of whole paths read both paths again from
// their start (a tree's paths share most of their leading bytes).
void sortPathKeys(std::vector<PathKey>& keys, const std::vector<std::string_view>& paths, std::size_t begin,
                  std::size_t end, std::size_t offset)
{
    while (end - begin > 1) {
        bool longer = false;
        for (std::size_t k = begin; k < end; ++k) {
            const auto path = paths[keys[k].index];
            keys[k].head = pathBytesAt(path, offset);
            longer = longer || path.size() > offset + 8;
        }
        std::sort(keys.begin() + static_cast<std::ptrdiff_t>(begin),
                  keys.begin() + static_cast<std::ptrdiff_t>(end),
                  [](const PathKey& a, const PathKey& b) { return a.head < b.head; });
        // Paths that all end within these bytes and agree on them are the same path: nothing to order.
        if (!longer)
            return;
        offset += 8;
        // Every run but the last is refined here; the last by the loop, without a deeper call.
        std::size_t run = begin;
        for (std::size_t k = begin + 1; k < end; ++k) {
            if (keys[k].head != keys[run].head) {
                if (k - run > 1)
                    sortPathKeys(keys, paths, run, k, offset);
                run = k;
            }
        }
        begin = run;
    }
}

// The order is found over indices and then applied by following its cycles, so each entry (some
// hundred bytes) moves about once instead of at every swap of the sort. The indices are as narrow as
// the list allows: the sort runs at the end of the scan, beside every other record of the tree.
template <typename Index>
void sortWorkingEntriesThroughIndices(std::vector<BackupEngineWorkingEntry>& entries,
                                      std::span<BackupEngineQueuedUpload> queued)
{
    std::vector<Index> order(entries.size());
    {
        std::vector<std::string_view> paths(entries.size());
        std::vector<PathKey> keys(entries.size());
        for (std::size_t i = 0; i < keys.size(); ++i) {
            paths[i] = entries[i].path;
            keys[i].index = i;
        }
        // The bytes every path shares are skipped at once.
        std::size_t shared = paths.empty() ? 0 : paths.front().size();
        for (const auto path : paths) {
            shared = std::min(shared, path.size());
            shared = static_cast<std::size_t>(
                std::mismatch(path.begin(), path.begin() + static_cast<std::ptrdiff_t>(shared),
                              paths.front().begin())
                    .first -
                path.begin());
        }
        sortPathKeys(keys, paths, 0, keys.size(), shared);
        for (std::size_t i = 0; i < order.size(); ++i)
            order[i] = static_cast<Index>(keys[i].index);
    }
    // A queued upload that reads its entry's path follows the entry to its new place.
    if (!queued.empty()) {
        const auto places = queuedUploadEntryPlaces(queued, entries);
        std::vector<Index> placeOf(order.size());
        for (std::size_t i = 0; i < order.size(); ++i)
            placeOf[order[i]] = static_cast<Index>(i);
        for (std::size_t k = 0; k < queued.size(); ++k)
            if (places[k] != kNotAnEntry)
                queued[k].sourcePath = BackupEngineExactText::readingFrom(entries[placeOf[places[k]]].path);
    }
    // Position i receives the entry now at order[i].
    for (std::size_t start = 0; start < order.size(); ++start) {
        if (order[start] == start)
            continue;
        BackupEngineWorkingEntry held = std::move(entries[start]);
        std::size_t position = start;
        while (order[position] != start) {
            const std::size_t from = order[position];
            entries[position] = std::move(entries[from]);
            order[position] = static_cast<Index>(position);
            position = from;
        }
        entries[position] = std::move(held);
        order[position] = static_cast<Index>(position);
    }
}

} // namespace

void sortWorkingEntriesByPath(std::vector<BackupEngineWorkingEntry>& entries,
                              std::span<BackupEngineQueuedUpload> queued)
{
    if (entries.size() <= std::numeric_limits<std::uint32_t>::max())
        sortWorkingEntriesThroughIndices<std::uint32_t>(entries, queued);
    else
        sortWorkingEntriesThroughIndices<std::size_t>(entries, queued);
}

BackupEngineSourceScanAccumulator readSourceRoots(const BackupEngineSourceScanTaskInputs& inputs)
{
    BackupEngineSourceScanAccumulator accumulator;
    accumulator.lastProgressReportAt = std::chrono::steady_clock::now();
    // Room the walk does not fill is never touched, so an estimate that is too large costs nothing.
    accumulator.workingEntries.reserve(inputs.expectedEntryCount);
    const auto checkStop = [&] {
        if (inputs.cancellationToken)
            inputs.cancellationToken->throwIfCancellationRequested();
    };
    // The newest snapshot's entries ascend by path already; they are searched where they lie.
    BackupEngineReuseEntries newestEntries;
    if (inputs.newestSnapshot && newestEntries.placeOrdered(inputs.newestSnapshot->entries))
        accumulator.unchangedItemsSnapshot = inputs.newestSnapshot;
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
        root.cancellationToken = inputs.cancellationToken;
        root.progress = inputs.progress;
        if (accumulator.unchangedItemsSnapshot)
            root.newestSnapshotEntries = &newestEntries;
        readSourceDirectory(root, accumulator);
    }
    checkStop();
    return accumulator;
}

BackupEngineSourceScanTaskResult decideSourceRoots(const BackupEngineSourceScanTaskInputs& inputs,
                                                   BackupEngineSourceScanAccumulator accumulator)
{
    // Only reused files ask the key sets; with nothing to reuse the lookups are not worth building.
    std::optional<BackupEnginePayloadKeyLookup> availableKeys;
    std::optional<BackupEnginePayloadKeyLookup> countedKeys;
    BackupEngineSourceScanInputs decision;
    decision.previousEntriesByPath = &inputs.reuseEntriesByPath;
    decision.availablePayloadKeys = &inputs.knownPayloadKeys;
    decision.countedPayloadKeys = &inputs.referencedPayloadKeys;
    decision.countsEveryReuse = inputs.pendingSnapshotExisted;
    decision.cancellationToken = inputs.cancellationToken;
    if (!inputs.reuseEntriesByPath.empty()) {
        decision.availablePayloadKeyIndex = inputs.knownPayloadKeyLookup
                                                ? inputs.knownPayloadKeyLookup.get()
                                                : &availableKeys.emplace(inputs.knownPayloadKeys);
        if (!inputs.pendingSnapshotExisted)
            decision.countedPayloadKeyIndex = inputs.referencedPayloadKeyLookup
                                                  ? inputs.referencedPayloadKeyLookup.get()
                                                  : &countedKeys.emplace(inputs.referencedPayloadKeys);
    }
    decideSourceDirectoryRead(decision, accumulator);
    if (inputs.cancellationToken)
        inputs.cancellationToken->throwIfCancellationRequested();

    auto final = accumulator.progress;
    final.currentPath.clear();
    if (inputs.progress)
        inputs.progress(final);

    // The join may move the list, so the queued uploads' entries are named by place across it (it
    // only appends).
    auto& queued = accumulator.queuedUploads;
    const auto places = queuedUploadEntryPlaces(queued, accumulator.workingEntries);
    auto entriesAsIn = joinUnchangedItems(accumulator);
    for (std::size_t k = 0; k < queued.size(); ++k)
        if (places[k] != kNotAnEntry)
            queued[k].sourcePath =
                BackupEngineExactText::readingFrom(accumulator.workingEntries[places[k]].path);
    sortWorkingEntriesByPath(accumulator.workingEntries, queued);
    return {std::move(accumulator.workingEntries), std::move(accumulator.queuedUploads),
            std::move(accumulator.warnings), accumulator.metrics, std::move(entriesAsIn)};
}

std::vector<BackupEngineWorkingEntry> workingEntriesOf(BackupEngineSourceScanTaskResult& result)
{
    if (result.entriesAsIn)
        return std::exchange(result.entriesAsIn, nullptr)->entries;
    return std::move(result.workingEntries);
}

BackupEngineSourceScanTaskResult scanSourceRoots(const BackupEngineSourceScanTaskInputs& inputs)
{
    return decideSourceRoots(inputs, readSourceRoots(inputs));
}

QCoro::Task<BackupEngineSourceScanTaskResult> runSourceScanTask(std::shared_ptr<const BackupEngineSourceScanTaskInputs> inputs,
                                                                std::stop_token token)
{
    // The worker holds the inputs alone, so a tree's reuse index is freed there and not on the main
    // thread once the scan is over.
    auto scan =
        runDetached([inputs = std::move(inputs)] { return scanSourceRoots(*inputs); }, std::move(token));
    auto result = co_await std::move(scan);
    co_return result;
}

QCoro::Task<BackupEngineSourceScanTaskResult>
runSourceScanDecisionTask(std::shared_ptr<const BackupEngineSourceScanTaskInputs> inputs,
                          BackupEngineSourceScanAccumulator read, std::stop_token token)
{
    auto held = std::make_shared<BackupEngineSourceScanAccumulator>(std::move(read));
    auto decision = runDetached(
        [inputs = std::move(inputs), held] { return decideSourceRoots(*inputs, std::move(*held)); },
        std::move(token));
    auto result = co_await std::move(decision);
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

} // namespace tess
