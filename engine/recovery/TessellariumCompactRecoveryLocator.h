#pragma once

// Where a recovery bundle lies and how to check it, in the compact form that is sealed into wallet
// anchors: "TSLOC2", version 7 (u16), generation (u32), the bundle's raw SHA-256, then the bundle's
// headerless compact pinned-object record. Everything else of the locator is rebuilt on decoding.

#include "engine/model/TessellariumRecoveryEncodedRecords.h"

#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tess {

struct RenterdObjectMetadata;
struct RenterdObjectRecordSummary;

inline constexpr std::string_view kCompactLocatorMagic = "TSLOC2";
inline constexpr std::int64_t kCompactLocatorVersion = 7;
inline constexpr std::string_view kRecoveryBackupBucket = "tessellarium";
inline constexpr std::string_view kRecoveryWarpBucket = "tessellarium-warped";
inline constexpr std::string_view kRecoveryBundleEncryption = "AES-256-GCM";
inline constexpr std::string_view kCompactLocatorRedundancyShape = "pinned-direct-minimal-binary-v1";

// "_tessellarium/recovery/generation-" + at least six digits + ".tsr". A negative generation names no
// bundle and is refused (stageFailed "Recovery checkpoint") rather than written as generation 0.
std::string recoveryBundleObjectKey(std::int64_t generation);

std::vector<std::uint8_t> encodeCompactLocator(const TessellariumRecoveryLocator& locator,
                                               std::int64_t compactVersion = kCompactLocatorVersion);
// None when the bytes do not begin with "TSLOC2"; throws when they do and cannot be decoded.
std::optional<TessellariumRecoveryLocator> decodeCompactLocator(std::span<const std::uint8_t> bytes);

// The generation of the next checkpoint: one above the largest positive generation in use, 1 when none.
std::int64_t nextCompactRecoveryGeneration(const std::set<std::int64_t>& knownGenerations,
                                           std::optional<std::int64_t> currentGeneration);

// A caller asking for one exact checkpoint names its positive generation and its lower-case digest.
void validateExactRecoveryBundleHash(std::optional<std::int64_t> generation,
                                     const std::optional<std::string>& bundleHash);

TessellariumRecoveryObjectMetadataRecord
makeRecoveryObjectMetadataRecord(const RenterdObjectMetadata& metadata);
// The same record from the record's summary, with the bucket and the (trimmed) key given.
TessellariumRecoveryObjectMetadataRecord
makeRecoveryObjectMetadataRecord(std::string bucket, std::string key,
                                 const RenterdObjectRecordSummary& summary);

// The SQL script text that a bootstrap state of `version` carries.
std::vector<std::uint8_t> bootstrapSQLScriptBytes(std::int64_t version, std::vector<std::uint8_t> decoded);

} // namespace tess
