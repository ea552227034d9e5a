#include "engine/publication/BackupEngineQueuedUploads.h"

#include "core/runtime/RunDetached.h"
#include "engine/publication/BackupEngineMultipartBuilds.h"
#include "engine/restore/RestoreIntegrityChecks.h"
#include "renterd/livestate/RenterdLiveState.h"

#include <cstddef>
#include <stdexcept>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace tess {

BackupEngineFallbackBatchSelection
fallbackBatchSelection(const std::vector<BackupEngineQueuedUpload>& queue,
                       const std::vector<std::vector<BackupEngineQueuedUploadBatchOption>>& options)
{
    if (queue.empty() || options.empty() || options.front().empty())
        throw std::invalid_argument("The fallback package choice needs a queue and the first upload's options.");
    BackupEngineFallbackBatchSelection selection;
    selection.choices.assign(options.size(), 0);
    if (options.front().size() > 1)
        selection.choices[0] = 1;
    const auto& chosen = options.front()[selection.choices[0]];
    selection.bytesUsed = chosen.bytesUsed;
    selection.selectedFileCount = chosen.selectedFileCount;
    return selection;
}

bool multipartBuildMatches(const BackupEngineMultipartBuildState& build, const BackupEngineQueuedUpload& upload)
{
    return build.sourcePath == upload.sourcePath && build.size == upload.size &&
           build.modificationTimeNanoseconds == upload.modificationTimeNanoseconds &&
           build.statusChangeTimeNanoseconds == upload.statusChangeTimeNanoseconds;
}

QCoro::Task<std::vector<BackupEngineQueuedUpload>> buildQueuedUploads(
    BackupEngineMultipartNeeds engine, const BackupEngineMultipartCleanupServices& cleanupServices,
    std::vector<BackupEngineQueuedUpload> queue, std::vector<BackupEngineWorkingEntry>& workingEntries,
    const RenterdLiveState& live, std::shared_ptr<const BackupEnginePayloadKeyLookup> knownPayloadKeys,
    std::stop_token token)
{
    // Only open builds are looked up by path; the queue does not move until they are settled, so the
    // index names its paths in place instead of copying a tree's worth of them.
    std::unordered_map<std::string_view, const BackupEngineQueuedUpload*> queuedByPath;
    if (!engine.builds.empty())
        for (const auto& upload : queue)
            queuedByPath.emplace(upload.sourcePath, &upload);

    // Only the clean-up of abandoned parts and of open builds asks what the scan's entries reference;
    // with neither, a large unchanged tree is not walked for its keys.
    std::set<std::string> referencedByWorkingEntries;
    if (!engine.builds.abandonedPartKeys().empty() || !engine.builds.empty())
        for (const auto& entry : workingEntries)
            for (auto& key : entry.backupPayloadParts())
                referencedByWorkingEntries.insert(std::move(key));

    // Parts of builds dropped earlier whose removal did not happen: tried again first.
    if (!engine.builds.abandonedPartKeys().empty()) {
        auto retry =
            cleanUpInterruptedMultipartPartKeys(engine, cleanupServices, engine.builds.abandonedPartKeys(),
                                                std::nullopt, referencedByWorkingEntries);
        engine.builds.replaceAbandonedPartKeys(co_await std::move(retry));
    }

    // The open builds, settled one at a time; the map is read again after every wait.
    std::vector<std::string> buildPaths;
    for (const auto& [path, build] : engine.builds.builds())
        buildPaths.push_back(path);
    for (const auto& path : buildPaths) {
        const auto* found = engine.builds.find(path);
        if (!found)
            continue;
        const auto build = *found;
        const auto queued = queuedByPath.find(path);
        if (queued != queuedByPath.end() && multipartBuildMatches(build, *queued->second))
            continue;
        bool usedBySnapshot = false;
        if (queued == queuedByPath.end())
            for (const auto& part : build.payloadParts)
                usedBySnapshot = usedBySnapshot || referencedByWorkingEntries.contains(part.key);
        if (!usedBySnapshot) {
            auto cleanup =
                cleanUpInterruptedMultipartParts(engine, cleanupServices, build, referencedByWorkingEntries);
            const auto left = co_await std::move(cleanup);
            engine.builds.addAbandonedPartKeys(left);
        }
        engine.builds.erase(path);
    }

    // The queue keeps its order and is narrowed in place: a second queue beside it would hold every
    // queued file twice at the scan's end.
    std::size_t kept = 0;
    const auto keep = [&](std::size_t index) {
        if (index != kept)
            queue[kept] = std::move(queue[index]);
        ++kept;
    };
    for (std::size_t index = 0; index < queue.size(); ++index) {
        auto& upload = queue[index];
        if (upload.size < kBackupEngineMultipartThresholdBytes) {
            keep(index);
            continue;
        }
        const auto* stored = engine.builds.find(upload.sourcePath.str());
        auto build = stored ? *stored : planPayloadParts(upload, live);
        // The bucket is the truth: the leading parts it lists, whatever the journal counted.
        std::int64_t completed = 0;
        for (const auto& part : build.payloadParts) {
            if (!knownPayloadKeys || !knownPayloadKeys->contains(part.key))
                break;
            ++completed;
        }
        build.completedPayloadPartCount = completed;
        if (completed < static_cast<std::int64_t>(build.payloadParts.size())) {
            engine.builds.put(upload.sourcePath.str(), build);
            upload.payloadParts = build.payloadParts;
            upload.completedPayloadPartCount = completed;
            keep(index);
            continue;
        }
        auto hashing = runDetached([file = upload.readURL()] { return sha256HexOfFile(file); }, token);
        const auto digest = co_await std::move(hashing);
        applyUploadedPayloadParts(build, workingEntries, digest);
        engine.builds.erase(queue[index].sourcePath.str());
    }
    queue.erase(queue.begin() + static_cast<std::ptrdiff_t>(kept), queue.end());

    // A part an open build plans again is that build's, not an abandoned one.
    for (const auto& [path, build] : engine.builds.builds())
        for (const auto& part : build.payloadParts)
            engine.builds.eraseAbandonedPartKey(part.key);
    engine.saveMultipartBuildJournal();
    co_return queue;
}

} // namespace tess
