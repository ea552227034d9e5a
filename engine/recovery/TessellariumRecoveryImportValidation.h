#pragma once

// The checks a recovery bundle passes as one unit before it is uploaded (no locator) and after it was
// opened for recovery (with the locator that led to it). The central rule is exact coverage: the object
// metadata the bundle carries names exactly the stored objects its retained manifests reference.
// Failures are stageFailed "Seed recovery validation" with the first violated rule.

#include "engine/model/BackupEngineSnapshotManifest.h"
#include "engine/recovery/TessellariumRecoveryBundle.h"

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tess {

// What a Zira manifest says about itself, read from its decompressed bytes.
struct TessellariumWarpManifestIdentity {
    std::string manifestKey;
    std::string warpID;
    std::string deviceID;
    std::vector<TessellariumPayloadReference> filePayloadReferences;
};

// What the checks need of subsystems built elsewhere. Until those land, each answer refuses: a bundle
// that carries Zira manifests, or a backup level that cannot be checked, is not valid.
struct TessellariumRecoveryValidationServices {
    // Throws when the bytes are not a Zira manifest.
    std::function<TessellariumWarpManifestIdentity(std::span<const std::uint8_t>)> readWarpManifest;
    // Whether the retention policy is normalised and one of the offered presets.
    std::function<bool(const std::map<std::string, std::int64_t>&)> isSupportedBackupLevel;
};

// A bundle's object records as its checks need them, taken as they are read instead of held: each
// record's bucket and key, and the first of the records' own failures (its namespace, key, numbers and
// backing), which the checks report where they would have found it in the held list. A large tree's
// bundle carries a record for each of its hundreds of thousands of objects, of which the reuse
// question keeps nothing; these cost a sixth of them.
class TessellariumRecoveryObjectRecordChecks {
public:
    void add(const TessellariumRecoveryObjectMetadataRecord& record);
    // The list starts again (a key that came again in the text): what it held goes.
    void clear();

    std::size_t size() const { return identities_.size(); }
    std::string_view bucketAt(std::size_t index) const { return *buckets_[identities_[index].bucket]; }
    const BackupEnginePayloadKeyText& keyAt(std::size_t index) const { return identities_[index].key; }
    // The place and text of the first record whose own checks fail.
    const std::optional<std::pair<std::size_t, std::string>>& firstFailure() const { return firstFailure_; }

private:
    struct Identity {
        std::uint32_t bucket = 0; // its place in buckets_
        BackupEnginePayloadKeyText key;
    };
    // The buckets the records name, each once (a few), and their places.
    std::map<std::string, std::uint32_t, std::less<>> bucketPlaces_;
    std::vector<const std::string*> buckets_;
    std::vector<Identity> identities_;
    std::optional<std::pair<std::size_t, std::string>> firstFailure_;
};

// The field is long enough for the SQLite header, its alphabet and padding are Base64's, its first 24
// characters decode to the SQLite header and its last group decodes.
bool isPlausibleEmbeddedDatabaseBase64(std::string_view text);

// Compares the bundle's checksum, in either case, with the one its records give.
void verifyRecoveryBundleMetadataChecksum(const TessellariumRecoveryBundle& bundle);

void validateRecoveryAppConfiguration(const TessellariumRecoveryAppConfiguration& configuration,
                                      const TessellariumRecoveryValidationServices& services);

void validateRecoveryImportMetadata(const TessellariumRecoveryBundle& bundle,
                                    const std::optional<TessellariumRecoveryLocator>& locator,
                                    const TessellariumRecoveryValidationServices& services);
// The same with the full records checked from their summaries, for a bundle whose records are not held
// as its list (they are streamed, or were read and dropped).
void validateRecoveryImportMetadata(const TessellariumRecoveryBundle& bundle,
                                    const std::vector<TessellariumRecoveryImportRecordSummary>& importRecords,
                                    const std::optional<TessellariumRecoveryLocator>& locator,
                                    const TessellariumRecoveryValidationServices& services);
// The same with the object records taken by `objectRecords` as they were read (the bundle's own list
// must then be empty): every failure is the one the held list gives.
void validateRecoveryImportMetadata(const TessellariumRecoveryBundle& bundle,
                                    const TessellariumRecoveryObjectRecordChecks& objectRecords,
                                    const std::vector<TessellariumRecoveryImportRecordSummary>& importRecords,
                                    const std::optional<TessellariumRecoveryLocator>& locator,
                                    const TessellariumRecoveryValidationServices& services);
// The same with the summaries read where the records are held: record `i` of `importRecordCount` is
// `importRecordAt(i)`.
void validateRecoveryImportMetadata(
    const TessellariumRecoveryBundle& bundle, std::size_t importRecordCount,
    const std::function<TessellariumRecoveryImportRecordView(std::size_t)>& importRecordAt,
    const std::optional<TessellariumRecoveryLocator>& locator,
    const TessellariumRecoveryValidationServices& services);

} // namespace tess
