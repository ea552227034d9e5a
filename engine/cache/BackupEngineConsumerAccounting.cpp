#include "engine/cache/BackupEngineConsumerAccounting.h"

#include "engine/controller/BackupEngineController.h"

namespace tess {

BackupEngineConsumerWarpAccounting BackupEngineControllerEnvironment::consumerWarpAccounting()
{
    return {};
}

BackupEngineConsumerProtectedPayloadReferences BackupEngineController::consumerProtectedPayloadReferences()
{
    BackupEngineConsumerProtectedPayloadReferences result;
    result.isComplete = persistedStateSafetyFaults().empty();
    const auto& manifests = manifestIndex_.manifestsByKey();
    for (const auto& summary : backupBrowserSnapshotSummaries_.get()) {
        // The manifest object itself is protected even when its contents are not known here.
        result.references.insert({TessellariumPayloadNamespace::backup, summary.manifestKey});
        const auto found = manifests.find(summary.manifestKey);
        if (found == manifests.end()) {
            result.isComplete = false;
            continue;
        }
        for (const auto& entry : found->second.entries) {
            if (entry.kind != BackupEngineSnapshotEntryKind::file)
                continue;
            for (const auto& part : entry.sortedPayloadParts())
                result.references.insert(
                    {part.payloadNamespace.value_or(TessellariumPayloadNamespace::backup), part.key});
        }
    }
    auto warp = environment_->consumerWarpAccounting();
    result.references.insert(warp.protectedReferences.begin(), warp.protectedReferences.end());
    result.isComplete = result.isComplete && warp.isProtectedSetComplete;
    return result;
}

std::uint64_t BackupEngineController::consumerRetainedDeletedLogicalBytes()
{
    const auto warp = environment_->consumerWarpAccounting();
    auto& cache = manifestIndex_.retainedDeletedBytesCache;
    if (cache && cache->indexRevision == manifestIndex_.revision() &&
        cache->warpAccountingRevision == warp.revision)
        return cache->bytes;
    std::vector<BackupEngineSnapshotManifest> manifests;
    manifests.reserve(manifestIndex_.manifestsByKey().size());
    for (const auto& [key, manifest] : manifestIndex_.manifestsByKey())
        manifests.push_back(manifest);
    const auto bytes = retainedDeletedLogicalBytes(manifests, warp.activeReferences);
    cache =
        BackupEngineManifestIndex::RetainedDeletedBytesCache{manifestIndex_.revision(), warp.revision, bytes};
    return bytes;
}

} // namespace tess
