/*
 * Turns a pinned object's JSON into a compact big-endian byte record and back. Encoding checks the
 * JSON field by field and appends object key, slab count, then per slab its key, minimum shards,
 * offset, length, sector count and sectors. Decoding moves one cursor over the same layout, so
 * field order and widths must change in both directions together. With no header, one slab of
 * three sectors takes 32 + 2 + 43 + 3 × 64 = 269 bytes. Malformed input leaves either direction as
 * a stage-failed error, never as a partial result.
 */
#include "engine/recovery/TessellariumCompactPinnedObject.h"

#include "core/BackupEngineError.h"
#include "engine/model/EngineJSON.h"
#include "platform/base/Crypto.h"

#include <algorithm>
#include <cctype>
#include <limits>

namespace tess {

using engine::Json;

namespace {

// The stage tells which direction failed: encoding errors carry the first name, truncated or
// malformed records the second.
constexpr const char* kPinnedEncodeStage = "Recovery anchor";
constexpr const char* kPinnedDecodeStage = "Seed recovery locator";

[[noreturn]] void failPinnedEncode(const std::string& message)
{
    throw BackupEngineError::stageFailed(kPinnedEncodeStage, message);
}

[[noreturn]] void failPinnedDecode(const std::string& message)
{
    throw BackupEngineError::stageFailed(kPinnedDecodeStage, message);
}

void appendPinnedBytes(std::vector<std::uint8_t>& out, const std::vector<std::uint8_t>& bytes)
{
    out.insert(out.end(), bytes.begin(), bytes.end());
}

// The cursor moves only after a successful read; a short record throws and leaves it where it was.
std::vector<std::uint8_t> readPinnedBytes(std::span<const std::uint8_t> bytes, std::size_t& cursor, std::size_t count,
                                    std::string_view field)
{
    // Subtracting from the size cannot overflow as cursor + count could, but it needs the cursor
    // to be at or before the end. Reads keep that true, since they advance only over bytes they
    // have checked; a caller passing its own cursor must keep it too.
    if (bytes.size() - cursor < count)
        failPinnedDecode("Compact " + std::string(field) + " is truncated.");
    std::vector<std::uint8_t> out(bytes.begin() + static_cast<std::ptrdiff_t>(cursor),
                                  bytes.begin() + static_cast<std::ptrdiff_t>(cursor + count));
    cursor += count;
    return out;
}

std::uint64_t readPinnedInteger(std::span<const std::uint8_t> bytes, std::size_t& cursor, int count, std::string_view field)
{
    if (bytes.size() - cursor < static_cast<std::size_t>(count))
        failPinnedDecode("Compact " + std::string(field) + " is truncated.");
    std::uint64_t value = 0;
    // Most significant byte first: 01 02 becomes 1 × 256 + 2 = 258. At most eight bytes fit the
    // result.
    for (int i = 0; i < count; ++i)
        value = (value << 8) | bytes[cursor++];
    return value;
}

std::string removingEveryPiece(std::string text, std::string_view piece)
{
    // The search restarts from the beginning after each removal, so a piece formed by joining the
    // remaining ends goes too. The piece must not be empty, because an empty one is found forever.
    for (auto at = text.find(piece); at != std::string::npos; at = text.find(piece))
        text.erase(at, piece.size());
    return text;
}

// A JSON number as a whole signed value; fractions are cut toward zero, as an integer conversion does.
std::optional<long double> pinnedNumberValue(const Json& value)
{
    // Unsigned comes first because the library also reports unsigned numbers as integers, and
    // reading one above the signed maximum as signed would change its value.
    if (value.is_number_unsigned())
        return static_cast<long double>(value.get<std::uint64_t>());
    if (value.is_number_integer())
        return static_cast<long double>(value.get<std::int64_t>());
    // The fraction is still present in the returned value and goes only when the encoder casts it.
    // Range checks therefore see the uncut number: a shard count of 255.5 passes the limit of 256
    // and is stored as 255, while 0.5 is refused.
    if (value.is_number_float())
        return static_cast<long double>(value.get<double>());
    return std::nullopt;
}

} // namespace

// Bits above byteCount bytes are dropped without an error, so callers check the range first. For
// example, 258 in two bytes is 01 02, and 65536 would become 00 00.
void appendCompactBigEndian(std::vector<std::uint8_t>& out, std::uint64_t value, int byteCount)
{
    for (int i = byteCount - 1; i >= 0; --i)
        out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

bool startsWithCompactTag(std::span<const std::uint8_t> bytes, std::string_view tag)
{
    // The size test must come first, as the comparison reads as many bytes as the tag has.
    return bytes.size() >= tag.size() && std::equal(tag.begin(), tag.end(), bytes.begin(), [](char c, std::uint8_t b) {
               // The cast makes tag characters of 0x80 and above compare equal to their bytes
               // where char is signed.
               return static_cast<std::uint8_t>(c) == b;
           });
}

std::uint16_t readCompactUInt16(std::span<const std::uint8_t> bytes, std::size_t& cursor, std::string_view field)
{
    return static_cast<std::uint16_t>(readPinnedInteger(bytes, cursor, 2, field));
}

std::uint32_t readCompactUInt32(std::span<const std::uint8_t> bytes, std::size_t& cursor, std::string_view field)
{
    return static_cast<std::uint32_t>(readPinnedInteger(bytes, cursor, 4, field));
}

// Accepts surrounding blanks and either letter case, but then requires exactly two digits per
// byte, so 32 bytes need 64 digits. Failures are reported under the encoding stage.
std::vector<std::uint8_t> decodeCompactHex(std::string_view text, std::size_t byteCount, std::string_view field)
{
    // The cast is required because isspace is undefined for negative char values.
    const auto isBlank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    while (!text.empty() && isBlank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && isBlank(text.back()))
        text.remove_suffix(1);
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); });
    const bool valid = lower.size() == byteCount * 2 && std::all_of(lower.begin(), lower.end(), [](char c) {
                           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
                       });
    if (!valid)
        failPinnedEncode("Compact " + std::string(field) + " is not valid " + std::to_string(byteCount) + "-byte hex.");
    // Dereferenced without a test because the check above has left only lower-case hex of the
    // exact length.
    return *crypto::bytesFromHex(lower);
}

std::vector<std::uint8_t> encodePinnedObjectBinary(std::span<const std::uint8_t> pinnedObjectJSON, bool includeHeader)
{
    // With exceptions turned off, bad syntax yields a discarded value, which the check below turns
    // into the stage error.
    const Json json = Json::parse(pinnedObjectJSON.begin(), pinnedObjectJSON.end(), nullptr, false);
    // A missing member arrives as null and fails, while an empty array passes, so an object
    // without slabs is written with a count of zero.
    const auto isArrayOfObjects = [](const Json* value) {
        return value && value->is_array() &&
               std::all_of(value->begin(), value->end(), [](const Json& e) { return e.is_object(); });
    };
    // Looks a key up without operator[], which must not be used for an absent key on a const
    // object. The argument has to be an object already, hence the order of the tests below.
    const auto member = [](const Json& object, const char* key) -> const Json* {
        const auto it = object.find(key);
        return it == object.end() ? nullptr : &*it;
    };
    if (json.is_discarded() || !json.is_object() || !member(json, "encryptionKey") ||
        !member(json, "encryptionKey")->is_string() || !isArrayOfObjects(member(json, "slabs")))
        failPinnedEncode("Pinned object metadata is not valid JSON.");

    std::vector<std::uint8_t> out;
    if (includeHeader) {
        out.insert(out.end(), kCompactPinnedObjectMagic.begin(), kCompactPinnedObjectMagic.end());
        appendCompactBigEndian(out, 1, 2);
    }
    appendPinnedBytes(out, decodeCompactHex(json["encryptionKey"].get<std::string>(), 32, "pinned object encryption key"));
    const Json& slabs = json["slabs"];
    // 65535 is the largest count the two-byte field can hold.
    if (slabs.size() > 65535)
        failPinnedEncode("Pinned object has too many slabs.");
    appendCompactBigEndian(out, slabs.size(), 2);
    for (std::size_t i = 0; i < slabs.size(); ++i) {
        const Json& slab = slabs[i];
        const std::string index = std::to_string(i);
        const Json* key = member(slab, "encryptionKey");
        const Json* minShards = member(slab, "minShards");
        const Json* offset = member(slab, "offset");
        const Json* length = member(slab, "length");
        const Json* sectors = member(slab, "sectors");
        if (!key || !key->is_string() || !minShards || !minShards->is_number() || !offset || !offset->is_number() ||
            !length || !length->is_number() || !isArrayOfObjects(sectors))
            failPinnedEncode("Pinned slab " + index + " is missing required fields.");
        const auto shards = pinnedNumberValue(*minShards);
        // The count is stored in one byte, and zero shards could not describe a readable slab.
        if (!shards || *shards < 1 || *shards >= 256)
            failPinnedEncode("Pinned slab " + index + " has an invalid minimum shard count.");
        const auto offsetValue = pinnedNumberValue(*offset);
        const auto lengthValue = pinnedNumberValue(*length);
        // Limits are compared before the casts below, because converting an out-of-range floating
        // value to an integer is undefined.
        constexpr long double kMax32 = 4294967295.0L;
        if (!offsetValue || !lengthValue || *offsetValue < 0 || *lengthValue < 0 || *offsetValue > kMax32 ||
            *lengthValue > kMax32)
            failPinnedEncode("Pinned slab " + index + " offset or length is too large.");
        if (sectors->size() > 65535)
            failPinnedEncode("Pinned slab " + index + " has too many sectors.");
        appendPinnedBytes(out, decodeCompactHex(key->get<std::string>(), 32, "pinned slab encryption key"));
        out.push_back(static_cast<std::uint8_t>(static_cast<std::uint64_t>(*shards)));
        appendCompactBigEndian(out, static_cast<std::uint64_t>(*offsetValue), 4);
        appendCompactBigEndian(out, static_cast<std::uint64_t>(*lengthValue), 4);
        appendCompactBigEndian(out, sectors->size(), 2);
        for (std::size_t j = 0; j < sectors->size(); ++j) {
            const Json& sector = (*sectors)[j];
            const Json* root = member(sector, "root");
            const Json* hostKey = member(sector, "hostKey");
            if (!root || !root->is_string() || !hostKey || !hostKey->is_string())
                failPinnedEncode("Pinned sector " + std::to_string(j) + " in slab " + index + " is missing required fields.");
            appendPinnedBytes(out, decodeCompactHex(root->get<std::string>(), 32, "pinned sector root"));
            // The key-type prefix is left out of the record to save space; decoding puts it back.
            appendPinnedBytes(out, decodeCompactHex(removingEveryPiece(hostKey->get<std::string>(), "ed25519:"), 32,
                                              "pinned sector host key"));
        }
    }
    return out;
}

// The record holds neither the object's key nor a sign of whether it has a header. The caller
// supplies the key, and expectHeader must match the includeHeader used for encoding, or every
// field is read from the wrong position.
TessellariumDecodedPinnedObject decodePinnedObjectBinary(std::span<const std::uint8_t> record,
                                                         std::string_view objectKey, bool expectHeader)
{
    std::size_t cursor = 0;
    if (expectHeader) {
        if (!startsWithCompactTag(record, kCompactPinnedObjectMagic))
            failPinnedDecode("The pinned-object binary locator has an invalid magic value.");
        cursor = kCompactPinnedObjectMagic.size();
        const auto version = readCompactUInt16(record, cursor, "pinned object version");
        if (version != 1)
            failPinnedDecode("Unsupported pinned-object binary locator version " + std::to_string(version) + ".");
    }
    const auto objectEncryptionKey = readPinnedBytes(record, cursor, 32, "pinned object encryption key");
    const auto slabCount = readCompactUInt16(record, cursor, "pinned slab count");
    // Starting from an array rather than null keeps a record with zero slabs as an empty list in
    // the JSON.
    Json slabs = Json::array();
    std::int64_t objectSize = 0;
    for (std::uint32_t i = 0; i < slabCount; ++i) {
        const auto slabKey = readPinnedBytes(record, cursor, 32, "pinned slab encryption key");
        const auto minShards = readPinnedBytes(record, cursor, 1, "pinned slab minimum shards").front();
        const auto offset = readCompactUInt32(record, cursor, "pinned slab offset");
        const auto length = readCompactUInt32(record, cursor, "pinned slab length");
        const auto sectorCount = readCompactUInt16(record, cursor, "pinned sector count");
        // A slab needs at least its minimum number of shards to be rebuilt, so a minimum of 10
        // with 9 sectors is refused.
        if (minShards < 1 || sectorCount < minShards)
            failPinnedDecode("Pinned slab " + std::to_string(i) + " does not contain enough sectors.");
        Json sectors = Json::array();
        for (std::uint32_t j = 0; j < sectorCount; ++j) {
            const auto root = readPinnedBytes(record, cursor, 32, "pinned sector root");
            const auto host = readPinnedBytes(record, cursor, 32, "pinned sector host key");
            sectors.push_back({{"hostKey", "ed25519:" + crypto::lowerHex(host)}, {"root", crypto::lowerHex(root)}});
        }
        slabs.push_back({{"encryptionKey", crypto::lowerHex(slabKey)},
                         {"length", length},
                         {"minShards", minShards},
                         {"offset", offset},
                         {"sectors", std::move(sectors)}});
        // The size is the sum of slab lengths: 100 and 50 give 150. Even 65535 slabs of the
        // largest four-byte length stay far below the signed 64-bit limit.
        objectSize += length;
    }
    // The record must be consumed exactly; leftover bytes mean that it does not match this layout.
    if (cursor != record.size())
        failPinnedDecode("The pinned-object binary locator has trailing unread bytes.");
    std::string key(objectKey);
    // The key in the JSON starts with a slash: "a/b" becomes "/a/b", a key that already has one is
    // kept, and an empty key becomes "/".
    if (!key.starts_with('/'))
        key.insert(key.begin(), '/');
    // The MIME type is a fixed value, since encoding does not store the one from the source JSON.
    const Json object = {{"encryptionKey", crypto::lowerHex(objectEncryptionKey)},
                         {"key", key},
                         {"mimeType", "application/octet-stream"},
                         {"slabs", std::move(slabs)}};
    return {engine::canonicalJSONBytes(object), objectSize};
}

} // namespace tess
