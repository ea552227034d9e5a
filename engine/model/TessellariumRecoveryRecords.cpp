/*
 * Turns two recovery-checkpoint records into canonical JSON bytes and back. The protected-keys
 * record is coded by one private pair of helpers, used both when it stands alone and when it is
 * nested in the authentication cache, so its two appearances cannot drift apart. Each key written
 * here is read back under the same name, so a renamed key must change on both sides.
 */
#include "engine/model/TessellariumRecoveryRecords.h"

#include "engine/model/EngineJSON.h"

namespace tess {

using engine::Json;
using engine::JsonObjectReader;

namespace {

Json encodeKeys(const TessellariumRecoveryProtectedObjectKeys& keys)
{
    // A braced list of pairs that each start with a string becomes a JSON object, not an array of
    // arrays.
    return {{"backupObjectKeys", keys.backupObjectKeys},
            {"warpObjectKeys", keys.warpObjectKeys},
            {"retainedGenerations", keys.retainedGenerations}};
}

// The path prefixes the keys in reported failures: empty when the record is the whole document,
// the parent's key when it is nested. Repeats and order in the arrays are lost in the sets, so
// [3,1,3] decodes to 1 and 3 and would be written again as [1,3].
TessellariumRecoveryProtectedObjectKeys decodeKeys(const Json& value, const std::string& path)
{
    JsonObjectReader r(value, path);
    TessellariumRecoveryProtectedObjectKeys keys;
    for (auto& key : r.strings("backupObjectKeys"))
        keys.backupObjectKeys.insert(std::move(key));
    for (auto& key : r.strings("warpObjectKeys"))
        keys.warpObjectKeys.insert(std::move(key));
    for (const auto generation : engine::readList<std::int64_t>(
             r.required("retainedGenerations"), r.pathOf("retainedGenerations"), engine::readInt64))
        keys.retainedGenerations.insert(generation);
    return keys;
}

} // namespace

std::vector<std::uint8_t>
encodeTessellariumRecoveryProtectedObjectKeys(const TessellariumRecoveryProtectedObjectKeys& keys)
{
    return engine::canonicalJSONBytes(encodeKeys(keys));
}

TessellariumRecoveryProtectedObjectKeys
decodeTessellariumRecoveryProtectedObjectKeys(std::span<const std::uint8_t> bytes)
{
    return decodeKeys(engine::parseEngineJSON(bytes), "");
}

std::vector<std::uint8_t> encodeTessellariumRecoveryBundleAuthenticationCache(
    const TessellariumRecoveryBundleAuthenticationCache& cache)
{
    // The two bundle key lists are vectors, so unlike the sets they keep their order and any
    // repeats.
    return engine::canonicalJSONBytes(
        {{"seedFingerprint", cache.seedFingerprint},
         {"availableBundleKeys", cache.availableBundleKeys},
         {"confirmedAnchorFingerprint", cache.confirmedAnchorFingerprint},
         {"retainedBundleKeys", cache.retainedBundleKeys},
         {"protectedObjectKeys", encodeKeys(cache.protectedObjectKeys)},
         {"successfulAuthenticationCount", cache.successfulAuthenticationCount},
         {"lastAuthenticatedAt", engine::formatEngineDate(cache.lastAuthenticatedAt)}});
}

TessellariumRecoveryBundleAuthenticationCache
decodeTessellariumRecoveryBundleAuthenticationCache(std::span<const std::uint8_t> bytes)
{
    const Json json = engine::parseEngineJSON(bytes);
    JsonObjectReader r(json, "");
    // Filled field by field as a local, so a failure part way throws without handing the caller a
    // half-read cache.
    TessellariumRecoveryBundleAuthenticationCache cache;
    cache.seedFingerprint = r.string("seedFingerprint");
    cache.availableBundleKeys = r.strings("availableBundleKeys");
    cache.confirmedAnchorFingerprint = r.string("confirmedAnchorFingerprint");
    cache.retainedBundleKeys = r.strings("retainedBundleKeys");
    cache.protectedObjectKeys = decodeKeys(r.required("protectedObjectKeys"), "protectedObjectKeys");
    cache.successfulAuthenticationCount = r.int64("successfulAuthenticationCount");
    cache.lastAuthenticatedAt = r.date("lastAuthenticatedAt");
    return cache;
}

} // namespace tess
