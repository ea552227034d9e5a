/*
 * Adds up the file bytes that only older snapshots still hold by walking the manifests from newest
 * to oldest and charging a stored part where it first turns up. The set of seen parts carries the
 * state between files and snapshots: it starts with the active references and the newest
 * snapshot's parts and grows during the walk. The result therefore depends on the order, which the
 * function sets up itself by sorting the pointers.
 */
#include "engine/startup/BackupEngineRetainedDeletedData.h"

#include "core/SaturatingArithmetic.h"

#include <algorithm>
#include <limits>

namespace tess {

namespace {

constexpr std::uint64_t kRetainedBytesMaximum = std::numeric_limits<std::uint64_t>::max();

TessellariumPayloadReference retainedPartIdentity(const BackupEngineSnapshotPayloadPart& part)
{
    // A part without a namespace counts as a backup one, so it equals a reference that names that
    // namespace outright.
    return {part.payloadNamespace.value_or(TessellariumPayloadNamespace::backup), part.key};
}

} // namespace

std::uint64_t retainedDeletedLogicalBytes(std::vector<const BackupEngineSnapshotManifest*> newestFirst,
                                          const TessellariumPayloadReferenceSet& activeReferences)
{
    // Only an older snapshot keeps anything: with none, the newest one's objects, a key a file, are
    // never gathered.
    if (newestFirst.size() < 2)
        return 0;
    std::stable_sort(newestFirst.begin(), newestFirst.end(),
                     [](const auto* a, const auto* b) { return a->createdAt > b->createdAt; });

    TessellariumPayloadReferenceSet seen = activeReferences;
    for (const auto& entry : newestFirst.front()->entries)
        if (entry.kind == BackupEngineSnapshotEntryKind::file)
            for (const auto& part : entry.sortedPayloadParts())
                seen.insert(retainedPartIdentity(part));

    std::uint64_t total = 0;
    for (auto it = newestFirst.begin() + 1; it != newestFirst.end(); ++it) {
        for (const auto& entry : (*it)->entries) {
            if (entry.kind != BackupEngineSnapshotEntryKind::file || entry.size < 1)
                continue;
            const auto size = static_cast<std::uint64_t>(entry.size);
            std::uint64_t all = 0;
            std::uint64_t fresh = 0;
            std::size_t partCount = 0;
            std::size_t freshCount = 0;
            for (const auto& part : entry.sortedPayloadParts()) {
                if (part.size < 1)
                    continue;
                ++partCount;
                all = saturatingAdd(all, static_cast<std::uint64_t>(part.size));
                // True only on the first sighting, so a part listed twice in one file adds to the
                // whole twice but is fresh once.
                if (seen.insert(retainedPartIdentity(part)).second) {
                    ++freshCount;
                    fresh = saturatingAdd(fresh, static_cast<std::uint64_t>(part.size));
                }
            }
            if (freshCount == 0)
                continue;
            // A fully fresh file is charged its whole size. So is one whose stored total hit the
            // maximum, since a ratio to a capped sum would mean nothing.
            if (freshCount == partCount || all == 0 || all == kRetainedBytesMaximum) {
                total = saturatingAdd(total, size);
                continue;
            }
            // Exact: fresh <= all and both factors fit 64 bits, so the product fits 128.
            const auto share = static_cast<std::uint64_t>(
                static_cast<unsigned __int128>(fresh) * static_cast<unsigned __int128>(size) / all);
            // A 1000-byte file with 400 stored bytes, 100 of them fresh, is charged 100 * 1000 /
            // 400 = 250. A share that rounds down to 0 becomes 1, and none exceeds the file's
            // size.
            total = saturatingAdd(total, std::clamp<std::uint64_t>(share, 1, size));
        }
    }
    return total;
}

} // namespace tess
