#pragma once

// The recovery bundle: everything a new installation needs to rebuild its backups from the wallet seed
// alone, written as canonical JSON (sorted keys, no white space, "\/", whole-second UTC dates), then one
// LZFSE stream, then one AES-256-GCM combined box under the seed's bundle key (see
// TessellariumRecoveryBundleEncoding for the stream).

#include "engine/model/TessellariumRecoveryEncodedRecords.h"
#include "engine/recovery/TessellariumRecoveryMetadataJSONRecord.h"
#include "engine/scan/BackupEngineSourceConfiguration.h"
#include "renterd/configuration/TessellariumRedundancyPreset.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tess {

inline constexpr std::int64_t kRecoveryBundleVersion = 2;
inline constexpr std::string_view kRecoveryBundleCompression = "LZFSE";
inline constexpr std::string_view kWarpOnlyRecoveryStateKey = "_tessellarium/recovery/warp-only-state";

// A retained manifest's stored bytes, which the bundle's text carries as Base64. A record made for a
// new bundle holds the bytes themselves and the writer spells them as it writes: a large tree's manifest
// is tens of MB, its Base64 a third more, and the checkpoint held that text from the manifest's download
// to the bundle's upload. A record read from a bundle holds its text as written, so that a damaged one
// fails where its readers look, as it always did.
class TessellariumRecoveryStoredManifest {
public:
    // No bytes (the empty text).
    TessellariumRecoveryStoredManifest() = default;
    static TessellariumRecoveryStoredManifest ofStoredBytes(std::string bytes);
    static TessellariumRecoveryStoredManifest ofStoredBytes(std::span<const std::uint8_t> bytes);
    static TessellariumRecoveryStoredManifest ofBase64(std::string text);

    // The stored bytes; none where the text read is not Base64.
    std::optional<std::vector<std::uint8_t>> storedBytes() const;
    // The Base64 as a canonical JSON string, appended to `out` a stretch at a time with `filled` told
    // after each: the text the Base64 written whole would give.
    void appendCanonicalJSONString(std::vector<std::uint8_t>& out,
                                   const std::function<void(std::vector<std::uint8_t>&)>& filled) const;
    // Equal when the Base64 texts are: the same bytes held by both forms compare equal.
    bool operator==(const TessellariumRecoveryStoredManifest& other) const;

    // The stored bytes a slice at a time, never held whole beside a text read.
    class Slices {
    public:
        explicit Slices(const TessellariumRecoveryStoredManifest& manifest);
        // The next slice (valid until the next call), empty at the end; none where the Base64 fails.
        // The slices of a text are whole quanta, so the text is valid exactly when each slice is and
        // only the last one ends in padding.
        std::optional<std::span<const std::uint8_t>> next();

    private:
        std::string_view rest_;
        bool base64_;
        std::vector<std::uint8_t> slice_;
    };

private:
    std::string held_;
    bool base64_ = true;
};

struct TessellariumRecoveryManifestRecord {
    std::string manifestKey;
    TessellariumRecoveryStoredManifest compressedManifest;
    std::int64_t compressedSize = 0;
    std::string manifestSHA256;
    bool operator==(const TessellariumRecoveryManifestRecord&) const = default;
};

struct TessellariumRecoveryWarpManifestRecord {
    std::string manifestKey;
    TessellariumRecoveryStoredManifest compressedManifest;
    std::int64_t compressedSize = 0;
    std::string manifestSHA256;
    bool operator==(const TessellariumRecoveryWarpManifestRecord&) const = default;
};

struct TessellariumRecoveryAppConfiguration {
    BackupEngineConfiguration backupConfiguration;
    // The retention policy's integer fields by name, as the retention subsystem writes them.
    std::map<std::string, std::int64_t> backupLevel;
    TessellariumRedundancyPreset protectionLevel = TessellariumRedundancyPreset::balanced;
    std::string internetPolicyRawValue;
    double customUploadMegabitsPerSecond = 0;
    double customDownloadMegabitsPerSecond = 0;
    bool commonDocumentsEnabled = false;
    bool operator==(const TessellariumRecoveryAppConfiguration&) const = default;
};

struct TessellariumRecoveryBundle {
    std::int64_t version = kRecoveryBundleVersion;
    std::int64_t generation = 0;
    std::chrono::system_clock::time_point createdAt;
    std::string latestManifestKey;
    std::vector<std::string> retainedManifestIndex;
    std::vector<TessellariumRecoveryManifestRecord> retainedSnapshotManifests;
    std::vector<TessellariumRecoveryWarpManifestRecord> retainedWarpManifests;
    std::vector<TessellariumRecoveryObjectMetadataRecord> backupObjectMetadata;
    std::vector<TessellariumRecoveryObjectMetadataJSONRecord> fullObjectMetadataJSONRecords;
    std::optional<std::string> renterdSQLiteBackupBase64;
    // The canonical JSON text of an object carried unchanged; never written by this program.
    std::optional<std::string> accountSpendCheckpointJSON;
    std::string partialSlabSummary;
    std::vector<std::string> sourceRoots;
    TessellariumRecoveryAppConfiguration appConfiguration;
    std::string compression = std::string(kRecoveryBundleCompression);
    std::string encryption = "AES-256-GCM";
    std::string checksumSHA256;
    // Defined out of line: one compiled copy, not one in every unit that copies the record.
    TessellariumRecoveryBundle();
    TessellariumRecoveryBundle(const TessellariumRecoveryBundle&);
    TessellariumRecoveryBundle(TessellariumRecoveryBundle&&) noexcept;
    TessellariumRecoveryBundle& operator=(const TessellariumRecoveryBundle&);
    TessellariumRecoveryBundle& operator=(TessellariumRecoveryBundle&&) noexcept;
    ~TessellariumRecoveryBundle();

    bool operator==(const TessellariumRecoveryBundle&) const;

    TessellariumRecoveryBundle withSQLiteBackupBase64(std::optional<std::string> value) const;
};

class TessellariumRecoveryImportRecords;
class TessellariumRecoveryObjectRecordChecks;

// The canonical JSON text of the bundle.
std::vector<std::uint8_t> encodeTessellariumRecoveryBundle(const TessellariumRecoveryBundle& bundle);
// How the writer treats the database field: as the bundle holds it, left out, or written by
// `writeValue` (called between the field's quotes once everything before it was written).
struct TessellariumRecoveryBundleDatabaseField {
    enum class Mode { asHeld, leftOut, streamed };
    Mode mode = Mode::asHeld;
    std::function<void()> writeValue;
    // With `streamed`, when given: asked once the text reaches the field's place whether it carries
    // the field at all; without, the field is left out there, and the text is that of `leftOut`.
    // The text before that place is the same either way.
    std::function<bool()> carriedAtItsPlace;
};

// The same text handed to `write` in pieces of a few hundred KiB; the two object lists are written
// record by record, never as one tree. With `importRecords` the full records come from there (the
// bundle's own list must then be empty).
void writeTessellariumRecoveryBundle(const TessellariumRecoveryBundle& bundle,
                                     const TessellariumRecoveryImportRecords* importRecords,
                                     const std::function<void(std::span<const std::uint8_t>)>& write,
                                     const TessellariumRecoveryBundleDatabaseField& database = {});

// Version 2 only ("The recovery bundle version is not supported." at `version`); every required key must
// be present and typed; a null optional reads as absent. Throws engine::EngineDecodingError.
TessellariumRecoveryBundle decodeTessellariumRecoveryBundle(std::span<const std::uint8_t> json);
// The same from a text handed out in pieces (an empty piece ends it). With `importRecord` each full
// record goes there as it is read, and the bundle's list stays empty; with `objectRecords` the same
// for the object records.
TessellariumRecoveryBundle decodeTessellariumRecoveryBundle(
    const std::function<std::span<const std::uint8_t>()>& nextPiece,
    const std::function<void(TessellariumRecoveryObjectMetadataJSONRecord)>& importRecord,
    TessellariumRecoveryObjectRecordChecks* objectRecords = nullptr);

// SHA-256 over the canonical texts of the snapshot records, the Zira records, the account checkpoint
// ("null" when absent) and the app configuration, in that order.
std::string recoveryBundleChecksumSHA256(const TessellariumRecoveryBundle& bundle);

// Whether the owner's current settings are still those a bundle recorded: equal but for the times at
// which sources were last confirmed protected, which may only have moved on for the same sources.
bool matchesCurrentConfiguration(const TessellariumRecoveryAppConfiguration& bundled,
                                 const TessellariumRecoveryAppConfiguration& current);
// The names of the settings in which the current configuration is not the bundle's, in a fixed order:
// "protectedItems", "automaticBackupPaused", "protectedItemPresets", "customProtectedItems",
// "protectedItemExclusions", "customExcludedItems", "customExcludedFileTypes", "protectedItemHome" (an
// absent home path counting as `defaultHomePath`), "protectedItemConfirmations" (dates included),
// "backupLevel", "protectionLevel", "internetPolicy", "uploadSpeedLimit", "downloadSpeedLimit",
// "commonDocuments". Empty when the bundle's settings took effect exactly.
std::vector<std::string> differingSettingNames(const TessellariumRecoveryAppConfiguration& bundled,
                                               const TessellariumRecoveryAppConfiguration& current,
                                               const std::string& defaultHomePath);

} // namespace tess
