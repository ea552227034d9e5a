/*
 * Rebuilds a bundle object's metadata JSON so that it names only the contracts and hosts selected
 * by the bootstrap record. The selection is gathered into sets, the outer shape is checked, and
 * then each slice is either rebuilt shard by shard or copied as it is. For rebuilt slices the
 * shards that still have a selected contract are counted against the slab's minimum, so a slab
 * that could no longer be restored stops the whole result instead of being written.
 */
#include "engine/recovery/TessellariumCompactRecoveryObjectMetadata.h"

#include "engine/model/EngineJSON.h"
#include "platform/base/AsciiText.h"
#include "renterd/RenterdServiceError.h"

#include <set>

namespace tess {

namespace {

using engine::Json;

RenterdServiceError compactionFailure(std::string text)
{
    return RenterdServiceError::databaseMaintenanceFailure(std::move(text));
}

// A name that is absent in the source is skipped, so no null member appears in the result.
void copyMembers(const Json& from, Json& to, std::initializer_list<const char*> names)
{
    for (const char* name : names)
        if (const auto found = from.find(name); found != from.end())
            to[name] = *found;
}

bool isNonEmptyObject(const Json& value)
{
    return value.is_object() && !value.empty();
}

// Brings a host key to the bare form used for comparison: " ed25519:AB " becomes "ab". It serves
// lookups only; the output keeps the key's original spelling.
std::string normalizedHostKey(std::string key)
{
    for (std::size_t at; (at = key.find("ed25519:")) != std::string::npos;)
        key.erase(at, 8);
    return asciiLowercased(asciiTrimmed(key));
}

// The entries are compared as the record spells them. Only the JSON side is normalised, so a
// record entry in uppercase or with a key prefix would match nothing.
struct Selection {
    std::set<std::string> contracts;
    std::set<std::string> hosts;
};

// One shard with its root and, of its contracts, only the selected contracts of the selected hosts, the
// host keys and contract IDs as the daemon wrote them.
Json compactShard(const Json& shard, const Selection& selection, bool& recoverable)
{
    Json out = Json::object();
    // The root is copied before any test, so a shard that loses all its contracts still keeps its
    // place and root in the list.
    copyMembers(shard, out, {"root"});
    recoverable = false;
    const auto contracts = shard.is_object() ? shard.find("contracts") : shard.end();
    if (!isNonEmptyObject(shard) || contracts == shard.end() || !contracts->is_object())
        return out;
    Json kept = Json::object();
    for (const auto& [hostKey, ids] : contracts->items()) {
        if (!selection.hosts.contains(normalizedHostKey(hostKey)) || !ids.is_array())
            continue;
        Json keptIDs = Json::array();
        for (const auto& id : ids)
            if (id.is_string() &&
                selection.contracts.contains(asciiLowercased(asciiTrimmed(id.get<std::string>()))))
                keptIDs.push_back(id);
        // A host left without a selected contract is dropped entirely; an empty list would
        // otherwise make the shard count as recoverable.
        if (!keptIDs.empty())
            kept[hostKey] = std::move(keptIDs);
    }
    if (!kept.empty()) {
        out["contracts"] = std::move(kept);
        recoverable = true;
    }
    return out;
}

bool isRebuildableSlice(const Json& slice)
{
    if (!isNonEmptyObject(slice))
        return false;
    const auto slab = slice.find("slab");
    if (slab == slice.end() || !isNonEmptyObject(*slab))
        return false;
    const auto minShards = slab->find("minShards");
    const auto shards = slab->find("shards");
    if (minShards == slab->end() || !minShards->is_number_integer() || shards == slab->end() ||
        !shards->is_array())
        return false;
    // One shard that is not an object is enough to have the whole slice copied through rather than
    // rebuilt.
    for (const auto& shard : *shards)
        if (!shard.is_object())
            return false;
    return true;
}

} // namespace

std::string compactRecoveryObjectMetadataJSON(std::string_view metadataJSON,
                                              const RenterdRecoveryBootstrapDatabaseState& record)
{
    const Selection selection{
        {record.expectedContractIDHexes.begin(), record.expectedContractIDHexes.end()},
        {record.expectedHostPublicKeyHexes.begin(), record.expectedHostPublicKeyHexes.end()}};
    if (selection.contracts.empty() || selection.hosts.empty())
        throw compactionFailure("Recovery bootstrap metadata has no selected shards.");
    const Json input = Json::parse(metadataJSON);
    const auto slabs = input.is_object() ? input.find("slabs") : input.end();
    bool importable = isNonEmptyObject(input) && slabs != input.end() && slabs->is_array();
    // An empty slab list passes this check and comes out as an empty list.
    if (importable)
        for (const auto& slice : *slabs)
            importable = importable && slice.is_object();
    if (!importable)
        throw compactionFailure("Recovery bundle object metadata JSON is not importable.");

    Json root = Json::object();
    // Both spellings of the etag are taken, each only if present.
    copyMembers(input, root, {"encryptionKey", "eTag", "etag", "mimeType"});
    Json slices = Json::array();
    std::int64_t position = 0;
    for (const auto& slice : *slabs) {
        // Counts from 1 and includes slices copied through, so the number in the error text is the
        // slab's place in the input.
        ++position;
        if (!isRebuildableSlice(slice)) {
            // Such a slice keeps all its contracts, selected or not, and skips the minimum-shard
            // check.
            slices.push_back(slice);
            continue;
        }
        const auto& slab = slice.at("slab");
        const auto minShards = slab.at("minShards").get<std::int64_t>();
        Json shards = Json::array();
        std::int64_t recoverable = 0;
        for (const auto& shard : slab.at("shards")) {
            bool kept = false;
            shards.push_back(compactShard(shard, selection, kept));
            recoverable += kept ? 1 : 0;
        }
        // With a minimum of 10, a slab of 30 shards of which 9 kept a selected contract throws
        // here; with 10 it passes.
        if (recoverable < minShards)
            throw compactionFailure("Compact recovery metadata retained " + std::to_string(recoverable) +
                                    " recoverable shard(s) for slab " + std::to_string(position) + ", but " +
                                    std::to_string(minShards) + " are required.");
        Json outSlab = Json::object();
        outSlab["minShards"] = minShards;
        outSlab["shards"] = std::move(shards);
        copyMembers(slab, outSlab, {"encryptionKey"});
        Json outSlice = Json::object();
        outSlice["slab"] = std::move(outSlab);
        copyMembers(slice, outSlice, {"offset", "length", "limit"});
        slices.push_back(std::move(outSlice));
    }
    root["slabs"] = std::move(slices);
    return engine::canonicalJSONText(root);
}

} // namespace tess
