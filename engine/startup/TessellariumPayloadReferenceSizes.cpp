/*
 * Works out how many bytes each stored object must hold to satisfy the manifests that refer to it,
 * and keeps the result in a map from reference to size. Backup and warp entries are first brought
 * to a common list of parts, then merged so that the largest demand remains. Other functions add
 * one known size with conflict checks, and put references or their sizes into a repeatable order
 * by their text form.
 */
#include "engine/startup/TessellariumPayloadReferenceSizes.h"

#include "engine/startup/TessellariumPayloadReferenceText.h"

#include <algorithm>

namespace tess {

namespace {

constexpr std::size_t kSampleTokenLimit = 20;

// Explicit parts take precedence over the single key. A key alone becomes one part at offset 0
// with the whole stored size and no namespace, so the caller's default applies; with neither, the
// entry contributes nothing.
std::vector<BackupEngineSnapshotPayloadPart> partsOf(const std::vector<BackupEngineSnapshotPayloadPart>& parts,
                                                     const std::optional<std::string>& payloadKey,
                                                     std::int64_t storedSize)
{
    if (!parts.empty())
        return parts;
    if (payloadKey)
        return {BackupEngineSnapshotPayloadPart{*payloadKey, 0, storedSize, std::nullopt}};
    return {};
}

// A new reference starts at 0 through operator[], and since the callers pass only positive sizes,
// the first one always replaces it. Sizes 300, 500 and 400 for one object leave 500.
void keepLarger(TessellariumPayloadReferenceSizeMap& map, TessellariumPayloadReference reference, std::int64_t size)
{
    auto& stored = map[std::move(reference)];
    stored = std::max(stored, size);
}

} // namespace

TessellariumPayloadReferenceSizeMap
payloadReferenceSizes(const std::vector<BackupEngineSnapshotManifest>& backupManifests,
                      const std::vector<TessellariumWarpPayloadEntryView>& warpEntries)
{
    TessellariumPayloadReferenceSizeMap map;
    for (const auto& manifest : backupManifests)
        for (const auto& entry : manifest.entries) {
            // Entries that are not files are skipped even if they carry a payload key.
            if (entry.kind != BackupEngineSnapshotEntryKind::file)
                continue;
            // Parts of size 0 or less are left out, so an object referenced only by such parts
            // does not appear in the map at all.
            for (const auto& part : partsOf(entry.payloadParts, entry.payloadKey, entry.storedSize))
                if (part.size > 0)
                    keepLarger(map, {part.payloadNamespace.value_or(TessellariumPayloadNamespace::backup), part.key},
                               part.size);
        }
    for (const auto& entry : warpEntries) {
        if (!entry.isFile)
            continue;
        const bool reachesExtentEnd = entry.uploadStrategy == "bundle-direct-unpacked";
        for (const auto& part : partsOf(entry.payloadParts, entry.payloadKey, entry.storedSize)) {
            // Offset 4096 with size 1000 demands 5096 bytes when the extent's end counts,
            // otherwise 1000. Several parts of one object therefore yield its furthest end, not
            // their sum.
            const std::int64_t size = reachesExtentEnd ? part.offset + part.size : part.size;
            if (size > 0)
                keepLarger(map, {part.payloadNamespace.value_or(TessellariumPayloadNamespace::warp), part.key}, size);
        }
    }
    return map;
}

std::optional<std::string> recordPayloadReferenceSize(TessellariumPayloadNamespace payloadNamespace,
                                                      const std::string& key, std::int64_t size,
                                                      bool largerSizeWins, TessellariumPayloadReferenceSizeMap& map)
{
    const TessellariumPayloadReference reference{payloadNamespace, key};
    // Zero is accepted here, unlike in payloadReferenceSizes, which drops it.
    if (size < 0)
        return "payload " + payloadReferenceText(reference) + " has an invalid negative size";
    const auto found = map.find(reference);
    if (found != map.end() && found->second != size) {
        // With 100 stored and 80 offered, the strict mode reports a conflict, while the other mode
        // keeps 100; an offer of 120 would raise it to 120.
        if (!largerSizeWins)
            return "payload " + payloadReferenceText(reference) + " has conflicting stored sizes";
        found->second = std::max(found->second, size);
        return std::nullopt;
    }
    // Reached only for a new reference or an equal size, so no differing value is overwritten.
    map[reference] = size;
    return std::nullopt;
}

std::vector<std::string> payloadReferenceSampleTokens(const std::vector<TessellariumPayloadReference>& references)
{
    std::vector<std::string> tokens;
    // The cut comes before the sort: the sample holds the first references of the list, not those
    // with the smallest texts.
    for (std::size_t i = 0; i < references.size() && i < kSampleTokenLimit; ++i)
        tokens.push_back(payloadReferenceText(references[i]));
    std::sort(tokens.begin(), tokens.end());
    return tokens;
}

void sortPayloadReferenceSizes(std::vector<std::pair<TessellariumPayloadReference, std::int64_t>>& pairs)
{
    std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) {
        return payloadReferenceText(a.first) < payloadReferenceText(b.first);
    });
}

void sortPayloadReferenceSizesLargestFirst(std::vector<std::pair<TessellariumPayloadReference, std::int64_t>>& pairs)
{
    // Equal sizes fall back to the text, so the result does not depend on the incoming order of
    // different references.
    std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) {
        if (a.second != b.second)
            return a.second > b.second;
        return payloadReferenceText(a.first) < payloadReferenceText(b.first);
    });
}

} // namespace tess
