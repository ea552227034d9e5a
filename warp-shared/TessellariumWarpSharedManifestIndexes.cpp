#include "warp-shared/TessellariumWarpSharedManifestIndexes.h"

#include "platform/TimeSource.h"
#include "platform/base/AtomicFile.h"
#include "warp-shared/TessellariumWarpSharedManifestCoding.h"

#include <algorithm>
#include <map>
#include <unordered_set>

namespace tess {

namespace shared_manifest_indexes {
namespace {

using Code = TessellariumWarpSharedFileErrorCode;

constexpr const char* kVisibilityIndexFileName = "manifest-visibility-index.json";
constexpr const char* kDestroyedIndexFileName = "destroyed-manifest-index.json";

// Writes the bytes in place of the file (a temporary file beside it renamed over it) with the default
// permissions, so the extensions of the same user can read it, and reads them back.
void replaceAndReadBack(const std::filesystem::path& target, const std::string& bytes)
{
    std::filesystem::create_directories(target.parent_path());
    writeFileAtomically(target, bytes);
    if (warp_shared_coding::readFileBytes(target) != bytes)
        throw warpSharedFileError(Code::writeUnknown);
}

} // namespace
} // namespace shared_manifest_indexes

std::string encodeManifestVisibilityIndex(const TessellariumWarpSharedManifestVisibilityIndex& index)
{
    using warp_shared_coding::Json;
    return Json{{"generatedAt", warp_shared_coding::formatDate(index.generatedAt)},
                {"visibleWarpIDs", index.visibleWarpIDs}}
        .dump();
}

TessellariumWarpSharedManifestVisibilityIndex decodeManifestVisibilityIndex(std::string_view json)
{
    const auto document = warp_shared_coding::parseDocument(json);
    const warp_shared_coding::ObjectReader object(document, "");
    return {object.date("generatedAt"), object.strings("visibleWarpIDs")};
}

std::string encodeDestroyedManifestIndex(const TessellariumWarpSharedDestroyedManifestIndex& index)
{
    using warp_shared_coding::formatDate;
    using warp_shared_coding::Json;
    Json records = Json::array();
    for (const auto& record : index.records)
        records.push_back({{"warpID", record.warpID},
                           {"manifestKey", record.manifestKey},
                           {"originalFolderPath", record.originalFolderPath},
                           {"destroyedAt", formatDate(record.destroyedAt)}});
    return Json{
        {"version", index.version}, {"generatedAt", formatDate(index.generatedAt)}, {"records", records}}
        .dump();
}

TessellariumWarpSharedDestroyedManifestIndex decodeDestroyedManifestIndex(std::string_view json)
{
    using warp_shared_coding::ObjectReader;
    const auto document = warp_shared_coding::parseDocument(json);
    const ObjectReader object(document, "");
    TessellariumWarpSharedDestroyedManifestIndex index;
    index.version = object.int64("version");
    if (index.version != kDestroyedManifestIndexVersion)
        object.corrupted("version", "Unsupported restored-Zira tombstone index version.");
    index.generatedAt = object.date("generatedAt");
    const auto& list = object.array("records");
    for (std::size_t i = 0; i < list.size(); ++i) {
        const ObjectReader record(list[i], warp_shared_coding::joinCodingPath(object.pathOf("records"), i));
        index.records.push_back({record.string("warpID"), record.string("manifestKey"),
                                 record.string("originalFolderPath"), record.date("destroyedAt")});
    }
    return index;
}

void writeManifestVisibilityIndex(const std::vector<std::string>& visibleWarpIDs,
                                  const std::filesystem::path& warpRoot)
{
    const auto target =
        warp_shared_coding::sharedFile(warpRoot, shared_manifest_indexes::kVisibilityIndexFileName);
    const std::set<std::string> unique(visibleWarpIDs.begin(), visibleWarpIDs.end());
    const TessellariumWarpSharedManifestVisibilityIndex index{now(), {unique.begin(), unique.end()}};
    const auto bytes = encodeManifestVisibilityIndex(index);
    const auto expected = decodeManifestVisibilityIndex(bytes);
    shared_manifest_indexes::replaceAndReadBack(target, bytes);
    if (decodeManifestVisibilityIndex(warp_shared_coding::readFileBytes(target)) != expected)
        throw warpSharedFileError(TessellariumWarpSharedFileErrorCode::corruptFile);
}

std::optional<std::set<std::string>> loadVisibleWarpIDs(const std::filesystem::path& warpRoot)
{
    try {
        const auto target =
            warp_shared_coding::sharedFile(warpRoot, shared_manifest_indexes::kVisibilityIndexFileName);
        const auto index = decodeManifestVisibilityIndex(warp_shared_coding::readFileBytes(target));
        return std::set<std::string>(index.visibleWarpIDs.begin(), index.visibleWarpIDs.end());
    } catch (const std::exception&) {
        // The index only narrows what is presented: without it, callers present by their own rules.
        return std::nullopt;
    }
}

std::vector<TessellariumWarpSharedDestroyedManifestRecord>
loadDestroyedManifestRecords(const std::filesystem::path& warpRoot)
{
    const auto target =
        warp_shared_coding::sharedFile(warpRoot, shared_manifest_indexes::kDestroyedIndexFileName);
    // A link counts as a file here: a link that leads nowhere fails to read instead of reading as no
    // tombstones, which would present restored Warps again.
    if (!warp_shared_coding::itemStandsAt(target))
        return {};
    auto index = decodeDestroyedManifestIndex(warp_shared_coding::readFileBytes(target));
    validateDestroyedManifestIndex(index);
    return std::move(index.records);
}

void validateDestroyedManifestIndex(const TessellariumWarpSharedDestroyedManifestIndex& index)
{
    // Dates are instants of the system clock and always finite.
    std::unordered_set<std::string_view> warpIDs;
    std::unordered_set<std::string_view> manifestKeys;
    for (const auto& record : index.records) {
        const bool valid = !record.warpID.empty() && isSafeRelativeObjectKey(record.manifestKey) &&
                           isCanonicalAbsoluteWarpPath(record.originalFolderPath) &&
                           warpIDs.insert(record.warpID).second &&
                           manifestKeys.insert(record.manifestKey).second;
        if (!valid)
            throw warpSharedFileError(TessellariumWarpSharedFileErrorCode::corruptFile);
    }
}

void writeDestroyedManifestRecords(const std::vector<TessellariumWarpSharedDestroyedManifestRecord>& records,
                                   const std::filesystem::path& warpRoot)
{
    const auto target =
        warp_shared_coding::sharedFile(warpRoot, shared_manifest_indexes::kDestroyedIndexFileName);
    std::vector<TessellariumWarpSharedDestroyedManifestRecord> kept;
    std::map<std::string, std::size_t, std::less<>> keptByWarpID;
    for (const auto& record : records) {
        const auto [found, added] = keptByWarpID.try_emplace(record.warpID, kept.size());
        if (added)
            kept.push_back(record);
        else if (record.destroyedAt > kept[found->second].destroyedAt)
            kept[found->second] = record;
    }
    std::stable_sort(kept.begin(), kept.end(),
                     [](const auto& a, const auto& b) { return a.destroyedAt > b.destroyedAt; });
    const TessellariumWarpSharedDestroyedManifestIndex index{kDestroyedManifestIndexVersion, now(),
                                                             std::move(kept)};
    // An index that its own load would refuse is never written: it would take the place of a readable
    // one and block every later Zira operation.
    validateDestroyedManifestIndex(index);
    const auto bytes = encodeDestroyedManifestIndex(index);
    shared_manifest_indexes::replaceAndReadBack(target, bytes);
    loadDestroyedManifestRecords(warpRoot);
}

void recordDestroyedManifest(const std::string& warpID, const std::string& manifestKey,
                             const std::string& originalFolderPath,
                             std::chrono::system_clock::time_point destroyedAt,
                             const std::filesystem::path& warpRoot)
{
    if (warpID.empty() || !isSafeRelativeObjectKey(manifestKey) ||
        !isCanonicalAbsoluteWarpPath(originalFolderPath))
        throw warpSharedFileError(TessellariumWarpSharedFileErrorCode::writeInvalidFileName);
    auto records = loadDestroyedManifestRecords(warpRoot);
    std::erase_if(records, [&](const auto& record) {
        return record.warpID == warpID || record.manifestKey == manifestKey;
    });
    records.push_back({warpID, manifestKey, originalFolderPath, destroyedAt});
    writeDestroyedManifestRecords(records, warpRoot);
}

} // namespace tess
