#pragma once

#include "renterd/records/RenterdJSON.h"
#include "renterd/records/RenterdUploadSettingsRecords.h"

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tess {

struct RenterdObjectShardMetadata {
    std::optional<std::string> root;
    std::optional<std::map<std::string, std::vector<std::string>>> contracts;
    bool operator==(const RenterdObjectShardMetadata&) const = default;
};

struct RenterdObjectSlabMetadata {
    std::optional<std::string> encryptionKey;
    std::optional<double> health;
    std::optional<std::int64_t> minShards;
    std::optional<std::vector<RenterdObjectShardMetadata>> shards;
    bool operator==(const RenterdObjectSlabMetadata&) const = default;
};

struct RenterdObjectSlabSliceMetadata {
    RenterdObjectSlabMetadata slab;
    std::optional<std::int64_t> offset;
    std::optional<std::int64_t> length;
    bool operator==(const RenterdObjectSlabSliceMetadata&) const = default;
};

// One stored object. modTime must be an internet date-time with whole seconds and a zone; anything
// else fails the whole record. An absent slabs member and an empty one stay distinguishable.
struct RenterdObjectMetadata {
    std::string bucket;
    std::string key;
    std::int64_t size = 0;
    std::optional<std::string> etag; // JSON key "eTag"
    std::optional<std::chrono::system_clock::time_point> modTime;
    std::optional<std::string> mimeType;
    std::optional<double> health;
    std::optional<std::vector<RenterdObjectSlabSliceMetadata>> slabs;
    // Defined out of line: one compiled copy, not one in every unit that copies the record.
    RenterdObjectMetadata();
    RenterdObjectMetadata(const RenterdObjectMetadata&);
    RenterdObjectMetadata(RenterdObjectMetadata&&) noexcept;
    RenterdObjectMetadata& operator=(const RenterdObjectMetadata&);
    RenterdObjectMetadata& operator=(RenterdObjectMetadata&&) noexcept;
    ~RenterdObjectMetadata();

    bool operator==(const RenterdObjectMetadata&) const;
};

// The one (minimum, total) shape the object's slabs were uploaded with: each slab that names a minimum
// above 0 and holds at least that many shards gives (minimum, shards held); a slab that does not is
// left out, so a slab that lost shards does not hide the shape of the rest. None without slabs, when no
// slab qualifies, or when the slabs differ.
std::optional<RenterdUploadRedundancySettings> uniformRedundancyShape(const RenterdObjectMetadata& object);

// The record as decodeRenterdJSON reads it, and in `value` the body's JSON value as a plain parse reads
// it (nlohmann's own numbers), from one parse of the body: a recovery export takes both of every record.
RenterdObjectMetadata decodeRenterdObjectMetadataWithValue(std::string_view body, nlohmann::json& value);
// The same record, and in `canonical` the canonical text of that value (compact, keys sorted at every
// level, "/" written as "\/", integers exactly, other numbers in their shortest round-trip form), read
// in one pass over a body of the daemon's plain form with its keys in order; nothing for any other body
// (`canonical` then holds no meaning), which takes the parse above.
std::optional<RenterdObjectMetadata>
decodePlainRenterdObjectMetadataWithCanonicalText(std::string_view body,
                                                  std::vector<std::uint8_t>& canonical);

// What a check of whether objects are stored on the network, and whoever keeps the records it reads,
// take of one record: a hundred thousand of them are read in a row, and the record's slabs name every
// shard's hosts and contracts, which nothing after the check looks at again.
struct RenterdObjectRecordSummary {
    std::int64_t size = 0;
    std::optional<std::string> etag;
    std::optional<double> health;
    std::int64_t slabCount = 0;
    // No bytes to store (size below 1), or slabs listed, not empty and every one network-backed.
    bool networkBacked = false;
    bool operator==(const RenterdObjectRecordSummary&) const = default;
};

// The summary of the record decodeRenterdJSON reads from a body of the daemon's plain form, read in one
// pass without the slabs' shards and contracts; given `canonical`, also that body's canonical text as
// decodePlainRenterdObjectMetadataWithCanonicalText writes it, with the keys in order. Nothing for a
// body that reader or the plain record's reader would not take: the record's own decode then decides.
std::optional<RenterdObjectRecordSummary>
decodePlainRenterdObjectRecordSummary(std::string_view body, std::vector<std::uint8_t>* canonical = nullptr);

// A listing page; the one record with defaults (no objects, no more pages).
struct RenterdObjectListResponse {
    std::vector<RenterdObjectMetadata> objects;
    bool hasMore = false;
    std::optional<std::string> nextMarker;
    bool operator==(const RenterdObjectListResponse&) const = default;
};

// Both read straight into their fields as the body is parsed (a full record names every shard of every
// slab), with the same results and errors as every other record's decode.
template <> RenterdObjectMetadata decodeRenterdJSON<RenterdObjectMetadata>(std::string_view body);
template <> RenterdObjectListResponse decodeRenterdJSON<RenterdObjectListResponse>(std::string_view body);

struct RenterdBackupBucketObjectStatsResponse {
    std::uint64_t numObjects = 0;
    std::uint64_t numUnfinishedObjects = 0;
    std::optional<double> minHealth;
    std::uint64_t totalObjectsSize = 0;
    std::uint64_t totalUnfinishedObjectsSize = 0;
    std::uint64_t totalSectorsSize = 0;
    std::uint64_t totalUploadedSize = 0;
    bool operator==(const RenterdBackupBucketObjectStatsResponse&) const = default;
};

struct RenterdSlabBufferResponse {
    bool complete = false;
    std::string filename;
    std::int64_t size = 0;
    std::int64_t maxSize = 0;
    bool locked = false;
    bool operator==(const RenterdSlabBufferResponse&) const = default;
};

struct RenterdObjectsRenameRequest {
    std::string bucket;
    bool force = false;
    std::string from;
    std::string to;
    std::string mode;
    bool operator==(const RenterdObjectsRenameRequest&) const = default;
};

struct RenterdMultipartCreateRequest {
    std::string bucket;
    std::string key;
    bool operator==(const RenterdMultipartCreateRequest&) const = default;
};

struct RenterdMultipartCreateResponse {
    std::string uploadID;
    bool operator==(const RenterdMultipartCreateResponse&) const = default;
};

struct RenterdMultipartCompletedPart {
    std::int64_t partNumber = 0;
    std::string eTag;
    bool operator==(const RenterdMultipartCompletedPart&) const = default;
};

struct RenterdMultipartCompleteRequest {
    std::string bucket;
    std::string key;
    std::string uploadID;
    std::vector<RenterdMultipartCompletedPart> parts;
    bool operator==(const RenterdMultipartCompleteRequest&) const = default;
};

struct RenterdMultipartCompleteResponse {
    std::string eTag;
    // The upload counts as completed only with an ETag that is not empty once blanks, line ends and
    // double quotes are trimmed.
    bool hasUsableETag() const;
    bool operator==(const RenterdMultipartCompleteResponse&) const = default;
};

struct RenterdMultipartAbortRequest {
    std::string bucket;
    std::string key;
    std::string uploadID;
    bool operator==(const RenterdMultipartAbortRequest&) const = default;
};

struct RenterdMultipartListPartsRequest {
    std::string bucket;
    std::string key;
    std::string uploadID;
    std::optional<std::int64_t> partNumberMarker;
    std::optional<std::int64_t> limit;
    bool operator==(const RenterdMultipartListPartsRequest&) const = default;
};

struct RenterdMultipartListPartItem {
    std::int64_t partNumber = 0;
    std::int64_t size = 0;
    bool operator==(const RenterdMultipartListPartItem&) const = default;
};

struct RenterdMultipartListPartsResponse {
    bool hasMore = false;
    std::optional<std::int64_t> nextMarker;
    std::vector<RenterdMultipartListPartItem> parts;
    bool operator==(const RenterdMultipartListPartsResponse&) const = default;
};

struct RenterdAutopilotTriggerRequest {
    bool forceScan = false;
    bool operator==(const RenterdAutopilotTriggerRequest&) const = default;
};

// The object key as the bus bodies carry it: every leading and trailing "/" removed, then one "/" in
// front ("" and "///" become "/").
std::string normalizedRenterdObjectKey(std::string_view key);

} // namespace tess
