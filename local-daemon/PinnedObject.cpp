// Pinned object descriptions: an object as keys, ranges and sector hosts, and reads from one alone.
#include "local-daemon/DaemonCore.h"

#include "local-daemon/DaemonCoreSupport.h"
#include "local-daemon/StoredObjectReader.h"

#include <cstring>

namespace tess::localdaemon {

namespace {

// Gives 64 lower-case digits without a prefix, a form that pinnedKey reads back.
std::string rawHex(const std::array<std::uint8_t, 32>& bytes)
{
    return crypto::lowerHex(std::span<const std::uint8_t>(bytes.data(), bytes.size()));
}

// Gives malformed descriptions a 400 answer with a common prefix. Since it does not return, the
// code after a failed check can rely on the checked condition, as pinnedKey does when it
// dereferences its optional.
[[noreturn]] void pinnedDecodeFailure(const std::string& detail)
{
    throw ApiError(400, "couldn't decode request type (api.PinnedObject): " + detail);
}

// A key of the pinned description: bare 64 hex digits (the bus's "key:"/"skey:" forms are taken too).
Key256 pinnedKey(const Json& value, const std::string& what)
{
    // Checked before get, which would throw the JSON library's own exception for another type
    // instead of the 400 answer.
    if (!value.is_string())
        pinnedDecodeFailure(what + " must be a string");
    const auto key = parseKeyText(value.get<std::string>());
    if (!key)
        pinnedDecodeFailure(what + " is not 64 hexadecimal digits");
    return *key;
}

// Reads a required whole number from 0 to max. The order of the checks matters: operator[] on a
// const Json needs the key to exist, and get needs a known type. Negative, fractional and quoted
// numbers are not unsigned and fail; index serves the message alone.
std::uint64_t pinnedNumber(const Json& slab, const char* name, std::uint64_t max, std::size_t index)
{
    if (!slab.contains(name) || !slab[name].is_number_unsigned() || slab[name].get<std::uint64_t>() > max)
        pinnedDecodeFailure("slab " + std::to_string(index) + " has an invalid " + name);
    return slab[name].get<std::uint64_t>();
}

} // namespace

// Builds the description that openPinnedObject takes, with one entry per slice: the slab's key,
// the range within the slab, and the root and host of its sectors. The network is asked only for a
// sector whose host the database cannot name.
Json DaemonCore::pinnedObject(const std::string& bucket, const std::string& key)
{
    if (key == "/")
        throw ApiError(400, "object key is required");
    // Held until the function returns, so the object row and the nested slice and sector queries
    // run under one lock.
    auto lock = db_.lock();
    auto row =
        db_.one("SELECT o.id, o.key, o.mime_type FROM objects o JOIN buckets b ON b.id = o.db_bucket_id "
                "WHERE b.name = ? AND o.object_id = ?",
                bucket, key);
    // An unknown bucket and an unknown key both end here, since the join yields no row for either.
    if (!row)
        throw ApiError(404, "object not found");
    const Blob objectKey = (*row)[1].asBlob();
    Key256 rawObjectKey{};
    // The first byte of a 33-byte blob is skipped and the other 32 are taken. A blob of another
    // size leaves the array zero-filled. Slab keys are unpacked the same way.
    if (objectKey.size() == 33)
        std::memcpy(rawObjectKey.data(), objectKey.data() + 1, rawObjectKey.size());
    Json slabs = Json::array();
    // The order by object_index carries meaning: the description holds no object offsets, and
    // openPinnedObject rebuilds them by adding up the lengths in list order.
    for (const auto& slice :
         db_.q("SELECT sl.offset, sl.length, s.id, s.key, s.min_shards, s.db_buffered_slab_id "
               "FROM slices sl JOIN slabs s ON s.id = sl.db_slab_id "
               "WHERE sl.db_object_id = ? ORDER BY sl.object_index",
               (*row)[0].asInt())) {
        Key256 slabKey{};
        const Blob slabKeyBlob = slice[3].asBlob();
        if (slabKeyBlob.size() == 33)
            std::memcpy(slabKey.data(), slabKeyBlob.data() + 1, slabKey.size());
        // A slab still in a slab buffer has no sectors on hosts yet: its description cannot be read from
        // the network, which a reader of the description finds out from the empty list.
        Json sectors = Json::array();
        if (slice[5].isNull()) {
            // Ordered by slab_index, because openPinnedObject takes a sector's place in the list
            // as its shard number.
            for (const auto& sector :
                 db_.q("SELECT s.root, (SELECT c.host_key FROM contract_sectors cs JOIN contracts c ON "
                       "c.id = cs.db_contract_id WHERE cs.db_sector_id = s.id ORDER BY c.id LIMIT 1), "
                       "(SELECT h.public_key FROM host_sectors hs JOIN hosts h ON h.id = hs.db_host_id "
                       "WHERE hs.db_sector_id = s.id ORDER BY h.id LIMIT 1) "
                       "FROM sectors s WHERE s.db_slab_id = ? ORDER BY s.slab_index",
                       slice[2].asInt())) {
                // A contract's host wins over one from host_sectors. If the chosen value is not 32
                // bytes long, the first holder the network reports takes its place.
                Blob host = sector[1].isNull() ? sector[2].asBlob() : sector[1].asBlob();
                if (host.size() != 32) {
                    Hash256 root{};
                    const Blob r = sector[0].asBlob();
                    if (r.size() == root.size())
                        std::memcpy(root.data(), r.data(), root.size());
                    const auto holders = network_.holdersOf(root);
                    // With no holder, 32 zero bytes fill in, so the sector keeps its place in the
                    // list and the shards after it do not move up.
                    host =
                        holders.empty() ? Blob(32, 0) : Blob(holders.front().begin(), holders.front().end());
                }
                sectors.push_back(Json{{"root", crypto::lowerHex(sector[0].asBlob())},
                                       {"hostKey", "ed25519:" + crypto::lowerHex(host)}});
            }
        }
        slabs.push_back(Json{{"encryptionKey", rawHex(slabKey)},
                             {"minShards", slice[4].asInt()},
                             {"sectors", sectors},
                             {"offset", slice[0].asInt()},
                             {"length", slice[1].asInt()}});
    }
    const std::string mime = (*row)[2].asText();
    return Json{{"key", key},
                {"mimeType", mime.empty() ? "application/octet-stream" : mime},
                {"encryptionKey", rawHex(rawObjectKey)},
                {"slabs", slabs}};
}

// Checks the whole description and turns it into read slices without touching the database.
// Malformed input ends in a 400 answer and a needed sector that no host holds in a 500, both
// before a reader exists.
std::unique_ptr<ObjectReader> DaemonCore::openPinnedObject(const Json& pinned)
{
    if (!pinned.is_object())
        pinnedDecodeFailure("the body is not a JSON object");
    if (!pinned.contains("encryptionKey"))
        pinnedDecodeFailure("encryptionKey is missing");
    const Key256 objectKey = pinnedKey(pinned["encryptionKey"], "encryptionKey");
    if (!pinned.contains("slabs") || !pinned["slabs"].is_array())
        pinnedDecodeFailure("slabs must be an array");
    std::vector<ReadSlice> slices;
    // Running start of the next slice: lengths 100 and 50 give starts 0 and 100, and leave 150 as
    // the total passed to the reader.
    std::uint64_t objectOffset = 0;
    for (std::size_t i = 0; i < pinned["slabs"].size(); ++i) {
        const Json& slab = pinned["slabs"][i];
        if (!slab.is_object() || !slab.contains("encryptionKey") || !slab.contains("sectors") ||
            !slab["sectors"].is_array())
            pinnedDecodeFailure("slab " + std::to_string(i) + " is missing required fields");
        ReadSlice slice;
        slice.objectOffset = objectOffset;
        slice.slabKey = pinnedKey(slab["encryptionKey"], "slab " + std::to_string(i) + " encryptionKey");
        const std::uint64_t minShards = pinnedNumber(slab, "minShards", 255, i);
        // The 32-bit limits on offset and length keep their 64-bit sum from wrapping in the range
        // check below.
        slice.slabOffset = pinnedNumber(slab, "offset", 0xFFFFFFFFULL, i);
        slice.length = pinnedNumber(slab, "length", 0xFFFFFFFFULL, i);
        // Having at least minShards sectors, together with the range check below, keeps the shard
        // indexes used later inside slice.shards.
        if (minShards == 0 || slab["sectors"].size() < minShards)
            throw ApiError(400, "slab " + std::to_string(i) + " does not contain enough sectors");
        // The data of a slab is its first minShards shards; a range beyond them is not in the slab.
        if (slice.slabOffset + slice.length > minShards * kSectorSize)
            throw ApiError(400, "slab " + std::to_string(i) + ": offset and length exceed the slab's data");
        for (const auto& sector : slab["sectors"]) {
            if (!sector.is_object() || !sector.contains("root") || !sector["root"].is_string() ||
                !sector.contains("hostKey") || !sector["hostKey"].is_string())
                pinnedDecodeFailure("a sector of slab " + std::to_string(i) + " is missing required fields");
            std::string hostText = sector["hostKey"].get<std::string>();
            // The prefix is optional: a bare host key is taken too.
            if (hostText.rfind("ed25519:", 0) == 0)
                hostText = hostText.substr(8);
            const std::string rootText = sector["root"].get<std::string>();
            // The copies below read a fixed 32 bytes from each decoded value, so both lengths must
            // be settled here.
            if (!isHex(rootText, 32) || !isHex(hostText, 32))
                pinnedDecodeFailure("a sector of slab " + std::to_string(i) +
                                    " has an invalid root or host key");
            Hash256 root{};
            PublicKey host{};
            const auto rootBytes = fromHex(rootText);
            const auto hostBytes = fromHex(hostText);
            std::memcpy(root.data(), rootBytes.data(), root.size());
            std::memcpy(host.data(), hostBytes.data(), host.size());
            slice.shards.emplace_back(root, std::vector<PublicKey>{host});
        }
        // Every sector the range needs must be on some host before the first byte is sent.
        if (slice.length > 0) {
            // With 4 MiB sectors, offset 3 MiB and length 2 MiB touch shards 0 and 1. The -1 below
            // keeps a range that ends exactly on a sector boundary from counting the next shard;
            // with length 0 it could wrap, hence the guard above.
            const std::size_t firstShard = static_cast<std::size_t>(slice.slabOffset / kSectorSize);
            const std::size_t lastShard =
                static_cast<std::size_t>((slice.slabOffset + slice.length - 1) / kSectorSize);
            for (std::size_t shard = firstShard; shard <= lastShard; ++shard) {
                const auto& [root, hosts] = slice.shards[shard];
                // A zero-length read with no buffer, made only for its result. The named host is
                // tried first, and any other holder of the root will do. Shards outside the range
                // are not checked.
                if (!network_.readSector(hosts.front(), root, 0, nullptr, 0) &&
                    network_.holdersOf(root).empty())
                    throw ApiError(500, "couldn't download object: no host holds sector " +
                                            crypto::lowerHex(root));
            }
        }
        objectOffset += slice.length;
        slices.push_back(std::move(slice));
    }
    // A missing or non-string mimeType becomes an empty string instead of an error.
    const std::string mime =
        pinned.value("mimeType", Json()).is_string() ? pinned["mimeType"].get<std::string>() : std::string();
    // An all-zero object key stands for an object stored without object encryption.
    const std::optional<Key256> key = objectKey == Key256{} ? std::nullopt : std::optional<Key256>(objectKey);
    return std::make_unique<StoredObjectReader>(*this, objectOffset, std::string(), mime, nowSeconds(), key,
                                                std::move(slices));
}

} // namespace tess::localdaemon
