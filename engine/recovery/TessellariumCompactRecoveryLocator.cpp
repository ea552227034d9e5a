/*
 * Turns a recovery locator into its compact bytes and back, and holds the small rules for
 * generations, hashes and metadata that go with it. The encoder writes only generation, bundle
 * hash and pinned-object record; the decoder derives the bundle key from the generation and the
 * size from the pinned record, and fills the rest with constants. Both directions therefore depend
 * on the same field order and on recoveryBundleObjectKey giving the same name for a generation
 * each time. The functions share no state; refusals are thrown as stage failures.
 */
#include "engine/recovery/TessellariumCompactRecoveryLocator.h"

#include "core/BackupEngineError.h"
#include "engine/model/EngineJSON.h"
#include "engine/recovery/TessellariumCompactPinnedObject.h"
#include "platform/base/Crypto.h"
#include "renterd/objects/RenterdStagedData.h"
#include "renterd/records/RenterdObjectRecords.h"

#include <algorithm>
#include <cstdio>

namespace tess {

namespace {

// Strips every slash at both ends and keeps those inside: "/a/b//" becomes "a/b", and a key made
// only of slashes becomes empty.
std::string trimmingObjectKeySlashes(std::string_view key)
{
    while (!key.empty() && key.front() == '/')
        key.remove_prefix(1);
    while (!key.empty() && key.back() == '/')
        key.remove_suffix(1);
    return std::string(key);
}

} // namespace

std::string recoveryBundleObjectKey(std::int64_t generation)
{
    if (generation < 0)
        throw BackupEngineError::stageFailed("Recovery checkpoint", "Recovery generation " +
                                                                        std::to_string(generation) +
                                                                        " does not name a recovery bundle.");
    char digits[32];
    // Six is a minimum width, not a limit: 42 gives "generation-000042.tsr", while 1234567 keeps
    // its seven digits. Decoding rebuilds the key through this same format, so changing it would
    // make existing locators point at other names.
    std::snprintf(digits, sizeof digits, "%06lld", static_cast<long long>(generation));
    return std::string("_tessellarium/recovery/generation-") + digits + ".tsr";
}

std::vector<std::uint8_t> encodeCompactLocator(const TessellariumRecoveryLocator& locator, std::int64_t compactVersion)
{
    // A locator without the Base64 text and one whose text yields no bytes both end as an empty
    // optional, so the single check below refuses both.
    const std::optional<std::vector<std::uint8_t>> pinnedJSON =
        locator.bundlePinnedObjectJSONBase64 ? engine::decodeBase64(*locator.bundlePinnedObjectJSONBase64)
                                             : std::nullopt;
    if (compactVersion != kCompactLocatorVersion || !pinnedJSON)
        throw BackupEngineError::stageFailed("Recovery anchor",
                                             "Only the current TSLOC7 pinned-object locator can be encoded.");
    // The generation gets four bytes. Without this bound the high bits would be lost: 4294967296
    // would be written as 0.
    if (locator.generation < 0 || locator.generation > 0xffffffffLL)
        throw BackupEngineError::stageFailed("Recovery anchor",
                                             "Recovery generation is too large for compact pinned locator v7.");
    // The record goes in without its own tag and version because the locator's tag and version
    // already lead the bytes; the decoder must pass false for the header as well.
    const auto pinned = encodePinnedObjectBinary(*pinnedJSON, false);
    std::vector<std::uint8_t> out(kCompactLocatorMagic.begin(), kCompactLocatorMagic.end());
    appendCompactBigEndian(out, static_cast<std::uint64_t>(kCompactLocatorVersion), 2);
    appendCompactBigEndian(out, static_cast<std::uint64_t>(locator.generation), 4);
    // The digest is written without a length, so it has to be exactly 32 bytes. The pinned record
    // then starts at byte 44: 6 for the tag, 2 for the version, 4 for the generation and 32 for
    // the digest.
    const auto digest = decodeCompactHex(locator.bundleHashSHA256, 32, "bundle hash");
    out.insert(out.end(), digest.begin(), digest.end());
    out.insert(out.end(), pinned.begin(), pinned.end());
    return out;
}

std::optional<TessellariumRecoveryLocator> decodeCompactLocator(std::span<const std::uint8_t> bytes)
{
    if (!startsWithCompactTag(bytes, kCompactLocatorMagic))
        return std::nullopt;
    std::size_t cursor = kCompactLocatorMagic.size();
    const auto version = readCompactUInt16(bytes, cursor, "compact locator version");
    if (version != kCompactLocatorVersion)
        throw BackupEngineError::stageFailed("Seed recovery locator",
                                             "Unsupported compact locator version " + std::to_string(version) + ".");
    const auto generation = static_cast<std::int64_t>(readCompactUInt32(bytes, cursor, "generation"));
    // The reads above throw on cut fields, so the cursor cannot lie past the end here and the
    // unsigned subtraction cannot wrap.
    if (bytes.size() - cursor < 32)
        throw BackupEngineError::stageFailed("Seed recovery locator", "Compact bundle hash is truncated.");
    const std::string digest = crypto::lowerHex(bytes.subspan(cursor, 32));
    cursor += 32;
    TessellariumRecoveryLocator locator;
    locator.version = kCompactLocatorVersion;
    locator.generation = generation;
    // The compact form carries no creation time, so a decoded locator has an empty one.
    locator.createdAt = {};
    locator.bucketName = std::string(kRecoveryBackupBucket);
    // Set before the pinned record is decoded, since that call needs the key: the bytes hold none.
    locator.bundleKey = recoveryBundleObjectKey(generation);
    const auto pinned = decodePinnedObjectBinary(bytes.subspan(cursor), locator.bundleKey, false);
    locator.bundleSize = pinned.objectSize;
    locator.bundleHashSHA256 = digest;
    // Bucket, key and size repeat the values settled above. The empty optionals, the zero and the
    // true are fixed fillers, not read from the bytes and not measured on the network.
    locator.bundleObjectMetadata = {std::string(kRecoveryBackupBucket), locator.bundleKey, pinned.objectSize,
                                    std::nullopt, std::nullopt, 0, true};
    locator.bundlePinnedObjectJSONBase64 = engine::encodeBase64(pinned.json);
    locator.encryption = std::string(kRecoveryBundleEncryption);
    locator.redundancyShape = std::string(kCompactLocatorRedundancyShape);
    return locator;
}

std::int64_t nextCompactRecoveryGeneration(const std::set<std::int64_t>& knownGenerations,
                                           std::optional<std::int64_t> currentGeneration)
{
    // Starting at zero makes negative generations count for nothing. Known generations {3, 7} with
    // a current 9 give 10; an empty set without a current one gives 1.
    std::int64_t largest = 0;
    for (const auto g : knownGenerations)
        largest = std::max(largest, g);
    if (currentGeneration)
        largest = std::max(largest, *currentGeneration);
    if (largest <= 0)
        return 1;
    // The largest four-byte value can still be encoded but has no encodable successor, so the
    // range ends here instead of starting again at a low number.
    if (largest >= 0xffffffffLL)
        throw BackupEngineError::stageFailed(
            "Recovery checkpoint",
            "The compact recovery generation range is exhausted. Existing recovery state was preserved.");
    return largest + 1;
}

void validateExactRecoveryBundleHash(std::optional<std::int64_t> generation,
                                     const std::optional<std::string>& bundleHash)
{
    // Without a hash there is nothing to check, and the generation passes whatever it is.
    if (!bundleHash)
        return;
    const bool lowerHex64 = bundleHash->size() == 64 && std::all_of(bundleHash->begin(), bundleHash->end(), [](char c) {
                                return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
                            });
    // Generation 0 is refused here although the encoder accepts it. Uppercase digits fail too, as
    // the text is tested as it stands and not normalised.
    if (!generation || *generation <= 0 || !lowerHex64)
        throw BackupEngineError::stageFailed("Seed recovery locator",
                                             "An exact recovery-bundle hash requires its positive generation and 64 "
                                             "lowercase hexadecimal characters.");
}

TessellariumRecoveryObjectMetadataRecord makeRecoveryObjectMetadataRecord(const RenterdObjectMetadata& metadata)
{
    // The key is trimmed here because the overload stores the key it is given unchanged.
    return makeRecoveryObjectMetadataRecord(metadata.bucket, trimmingObjectKeySlashes(metadata.key),
                                            summarizeRenterdObjectRecord(metadata));
}

// Fully backed as the durable wait judges an object on the network: no bytes, or every slab holding
// max(1, minShards) shards with a root and a host with a contract (an absent or empty slab list holds
// none).
TessellariumRecoveryObjectMetadataRecord
makeRecoveryObjectMetadataRecord(std::string bucket, std::string key,
                                 const RenterdObjectRecordSummary& summary)
{
    TessellariumRecoveryObjectMetadataRecord record;
    record.bucket = std::move(bucket);
    record.key = std::move(key);
    record.size = summary.size;
    record.etag = summary.etag;
    record.health = summary.health;
    record.slabCount = summary.slabCount;
    record.isFullyBackedByRemoteShards = summary.networkBacked;
    return record;
}

std::vector<std::uint8_t> bootstrapSQLScriptBytes(std::int64_t version, std::vector<std::uint8_t> decoded)
{
    // The version is the only thing checked; the bytes are handed back as they came.
    if (version != 4)
        throw BackupEngineError::stageFailed("Seed recovery validation",
                                             "Unsupported Ziz3 Oreve bootstrap database state version " +
                                                 std::to_string(version) + ".");
    return decoded;
}

} // namespace tess
