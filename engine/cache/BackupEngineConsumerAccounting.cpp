/*
 * Walks the published snapshot summaries, looks each up among the installed manifests and gathers
 * the payload references they need, then merges in the Zira side's set. The revision is built from
 * the same sources without visiting entries, so a new input to the set must enter the revision
 * too. The retained-deleted count instead runs over every installed manifest, published or not,
 * and is kept between calls.
 */
#include "engine/cache/BackupEngineConsumerAccounting.h"

#include "engine/cache/BackupEngineManifestIndex.h"

namespace tess {

BackupEngineConsumerProtectedPayloadReferences
BackupEngineConsumerAccounting::protectedPayloadReferences() const
{
    BackupEngineConsumerProtectedPayloadReferences result;
    // From here on completeness can only be lost: nothing below turns a false back to true.
    result.isComplete = needs_.isSavedStateSafe();
    const auto& manifests = needs_.manifestIndex.manifestsByKey();
    for (const auto& summary : needs_.publishedSnapshotSummaries()) {
        // The manifest object itself is protected even when its contents are not known here.
        result.references.insert({TessellariumPayloadNamespace::backup, summary.manifestKey});
        const auto found = manifests.find(summary.manifestKey);
        // Without its manifest the snapshot's parts cannot be listed, but the other snapshots are
        // still gathered.
        if (found == manifests.end()) {
            result.isComplete = false;
            continue;
        }
        for (const auto& entry : found->second->entries) {
            if (entry.kind != BackupEngineSnapshotEntryKind::file)
                continue;
            // A part that names no namespace is counted under backup.
            for (const auto& part : entry.sortedPayloadParts())
                result.references.insert(
                    {part.payloadNamespace.value_or(TessellariumPayloadNamespace::backup), part.key});
        }
    }
    auto warp = needs_.warpAccounting();
    result.references.insert(warp.protectedReferences.begin(), warp.protectedReferences.end());
    result.isComplete = result.isComplete && warp.isProtectedSetComplete;
    return result;
}

BackupEngineConsumerProtectedPayloadReferencesRevision
BackupEngineConsumerAccounting::protectedPayloadReferencesRevision() const
{
    BackupEngineConsumerProtectedPayloadReferencesRevision revision;
    revision.manifestsRevision = needs_.manifestIndex.manifestsRevision();
    const auto& published = needs_.publishedSnapshotSummaries();
    revision.publishedManifestKeys.reserve(published.size());
    // The keys compare in order, so the same snapshots listed differently give another revision.
    for (const auto& summary : published)
        revision.publishedManifestKeys.push_back(summary.manifestKey);
    revision.isSavedStateSafe = needs_.isSavedStateSafe();
    revision.warpProtectedSelectionRevision = needs_.warpProtectedSelectionRevision();
    return revision;
}

std::uint64_t BackupEngineConsumerAccounting::retainedDeletedLogicalBytes()
{
    const auto warp = needs_.warpAccounting();
    const auto& index = needs_.manifestIndex;
    // Both revisions must match: a count made for index 4 and Zira 7 is not reused at 4 and 8.
    if (retainedDeletedBytes_ && retainedDeletedBytes_->indexRevision == index.revision() &&
        retainedDeletedBytes_->warpAccountingRevision == warp.revision)
        return retainedDeletedBytes_->bytes;
    std::vector<const BackupEngineSnapshotManifest*> manifests;
    manifests.reserve(index.manifestsByKey().size());
    // These pointers borrow the index's manifests, which must stay installed until the count is
    // done.
    for (const auto& [key, manifest] : index.manifestsByKey())
        manifests.push_back(&*manifest);
    const auto bytes = tess::retainedDeletedLogicalBytes(std::move(manifests), warp.activeReferences);
    retainedDeletedBytes_ = RetainedDeletedBytes{index.revision(), warp.revision, bytes};
    return bytes;
}

} // namespace tess
