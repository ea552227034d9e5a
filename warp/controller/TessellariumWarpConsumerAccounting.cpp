/*
 * Works out which stored objects the Warps hold, for three kinds of reader. Storage accounting
 * gets a cached selection with its own revision counter, and a failed read turns into an empty,
 * incomplete selection. The active set is pushed in from outside and has a second, independent
 * counter. Backup cleanup gets an uncached key set and an exception in place of a partial answer.
 * All three collect file entry payloads through one helper, so they agree on what an entry holds.
 */
#include "warp/controller/TessellariumWarpConsumerAccounting.h"

#include "core/BackupEngineError.h"
#include "platform/TimeSource.h"
#include "warp-shared/TessellariumWarpSharedLocations.h"

namespace tess {

namespace {

// The error code overload keeps a missing or unreadable item from throwing. It yields no date, and
// two such results compare equal, so an item that stays absent does not disturb the cache.
std::optional<std::filesystem::file_time_type> modificationDate(const std::filesystem::path& item)
{
    std::error_code error;
    const auto date = std::filesystem::last_write_time(item, error);
    if (error)
        return std::nullopt;
    return date;
}

TessellariumPayloadReferenceSet fileEntryReferences(const std::vector<TessellariumWarpManifest>& manifests)
{
    TessellariumPayloadReferenceSet references;
    for (const auto& manifest : manifests)
        for (const auto& entry : manifest.entries)
            if (entry.kind == TessellariumWarpEntryKind::file)
                for (auto& reference : entry.payloadReferences())
                    references.insert(std::move(reference));
    return references;
}

} // namespace

TessellariumWarpConsumerAccounting::CacheSignature
TessellariumWarpConsumerAccounting::consumerHealthCacheSignature() const
{
    CacheSignature signature;
    std::filesystem::path root;
    try {
        root = needs_.warpRoot();
    } catch (...) {
        // Both dates stay empty here, which equals the signature of a root where neither item
        // exists.
        return signature;
    }
    signature.mirrorDirectoryModificationDate =
        modificationDate(sharedWarpItemURL(sharedWarpNames::manifestMirrorFolder, root));
    signature.destroyedManifestIndexModificationDate =
        modificationDate(sharedWarpItemURL(sharedWarpNames::destroyedManifestIndex, root));
    return signature;
}

const TessellariumWarpConsumerAccounting::CachedSelection&
TessellariumWarpConsumerAccounting::currentConsumerHealthSelection()
{
    const auto at = now();
    // Taken before the manifests are read. A change that lands during the read then shows up as a
    // different signature on the next call, instead of being hidden behind a newer date.
    const auto signature = consumerHealthCacheSignature();
    // Both conditions must hold. With equal signatures, a selection computed at 12:00:00 is still
    // returned at 12:04:59 and is computed again at 12:05:00.
    if (consumerHealthCache_ && consumerHealthCache_->signature == signature &&
        at - consumerHealthCache_->computedAt < kConsumerHealthCacheLifetime)
        return *consumerHealthCache_;
    TessellariumProtectedObjectReferenceSelection selection;
    try {
        const auto visible = needs_.visibleManifests();
        selection.references = fileEntryReferences(visible.manifests);
        // The manifest object is held as well, even when the manifest has no file entry.
        for (const auto& manifest : visible.manifests)
            selection.references.insert({TessellariumPayloadNamespace::warp, manifest.manifestKey});
        selection.isComplete = visible.unreadableFileCount == 0;
    } catch (...) {
        // Which Warps are visible is not known: nothing is claimed complete.
        selection.references.clear();
        selection.isComplete = false;
    }
    // Must run before the cache is overwritten, since it compares old with new. An expired cache
    // that yields an equal selection keeps its revision; the first computation raises it from 0 to
    // 1.
    if (!consumerHealthCache_ || consumerHealthCache_->selection != selection)
        ++protectedSelectionRevision_;
    consumerHealthCache_ = CachedSelection{signature, at, std::move(selection)};
    return *consumerHealthCache_;
}

TessellariumProtectedObjectReferenceSelection
TessellariumWarpConsumerAccounting::protectedObjectReferencesForConsumerHealth()
{
    return currentConsumerHealthSelection().selection;
}

std::uint64_t TessellariumWarpConsumerAccounting::protectedSelectionRevision()
{
    // Called for its effect on the counter, which would otherwise lag behind changes in the
    // mirror.
    currentConsumerHealthSelection();
    return protectedSelectionRevision_;
}

void TessellariumWarpConsumerAccounting::refreshActivePayloadReferences(
    const std::vector<TessellariumWarpManifest>& manifests)
{
    auto references = fileEntryReferences(manifests);
    if (references == activeReferences_)
        return;
    activeReferences_ = std::move(references);
    ++revision_;
}

std::set<std::string> TessellariumWarpConsumerAccounting::warpReferencedBackupPayloadKeys()
{
    needs_.requireReconciledWarpState(kBackupReferencesTitle);
    const auto visible = needs_.visibleManifests();
    if (visible.unreadableFileCount > 0)
        throw BackupEngineError::stageFailed(
            "Saved Zira state", std::string(kBackupReferencesTitle) + " was stopped because " +
                                    std::to_string(visible.unreadableFileCount) +
                                    " saved Zira manifest file(s) cannot be read safely. Every local and "
                                    "remote object was preserved.");
    std::set<std::string> keys;
    // Manifest keys are not added here because they belong to the warp namespace. A payload shared
    // by several entries appears once.
    for (const auto& reference : fileEntryReferences(visible.manifests))
        if (reference.payloadNamespace == TessellariumPayloadNamespace::backup)
            keys.insert(reference.key);
    return keys;
}

} // namespace tess
