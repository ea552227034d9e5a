#include "engine/recovery/TessellariumRecoveryImportValidation.h"

#include "core/BackupEngineError.h"
#include "core/TessellariumPathHelpers.h"
#include "core/TessellariumSeedPhraseWords.h"
#include "engine/model/EngineJSON.h"
#include "engine/recovery/TessellariumCompactRecoveryLocator.h"
#include "engine/recovery/TessellariumRecoveryCodec.h"
#include "engine/recovery/TessellariumRecoverySQLiteHeader.h"
#include "engine/restore/BackupEngineSharedUtilities.h"
#include "platform/base/Crypto.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string_view>

namespace tess {

namespace {

[[noreturn]] void failValidation(const std::string& message)
{
    throw BackupEngineError::stageFailed("Seed recovery validation", message);
}

using IdentityView = std::pair<std::string_view, std::string_view>;

// An object record's identity in place in the bundle's list: its bucket, and its key as the record
// holds it (packed, so a view of its text is not at hand). Ordered as the texts are.
struct RecordIdentity {
    std::string_view bucket;
    const BackupEnginePayloadKeyText* key = nullptr;
    friend bool operator<(const RecordIdentity& a, const RecordIdentity& b)
    {
        return a.bucket != b.bucket ? a.bucket < b.bucket : *a.key < *b.key;
    }
    friend bool operator==(const RecordIdentity& a, const RecordIdentity& b)
    {
        return a.bucket == b.bucket && *a.key == *b.key;
    }
    bool names(const IdentityView& identity) const
    {
        return bucket == identity.first && *key == identity.second;
    }
};

std::string bucketOf(const TessellariumPayloadReference& reference)
{
    return std::string(reference.payloadNamespace == TessellariumPayloadNamespace::warp ? kRecoveryWarpBucket
                                                                                         : kRecoveryBackupBucket);
}

bool hasDuplicates(std::vector<std::string> keys)
{
    std::sort(keys.begin(), keys.end());
    return std::adjacent_find(keys.begin(), keys.end()) != keys.end();
}

// The stored bytes of one manifest record, when its size and digest hold.
template <class Record> std::optional<std::vector<std::uint8_t>> verifiedManifestBytes(const Record& record)
{
    if (record.compressedSize < 1)
        return std::nullopt;
    auto bytes = record.compressedManifest.storedBytes();
    if (!bytes || static_cast<std::int64_t>(bytes->size()) != record.compressedSize ||
        crypto::sha256Hex(*bytes) != lowercasedPOSIX(record.manifestSHA256))
        return std::nullopt;
    return bytes;
}

// Whether a record's size and digest hold, read a slice at a time: a large tree's manifest is tens of
// MiB, which are not held decoded beside a bundle's own Base64 of them.
template <class Record> bool manifestRecordHolds(const Record& record)
{
    if (record.compressedSize < 1)
        return false;
    TessellariumRecoveryStoredManifest::Slices slices(record.compressedManifest);
    crypto::Sha256 hash;
    std::int64_t size = 0;
    for (;;) {
        const auto slice = slices.next();
        if (!slice)
            return false;
        if (slice->empty())
            break;
        hash.update(*slice);
        size += static_cast<std::int64_t>(slice->size());
    }
    return size == record.compressedSize &&
           crypto::lowerHex(hash.finish()) == lowercasedPOSIX(record.manifestSHA256);
}

bool isCleanIdentifier(const std::string& text)
{
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos || first != 0 || text.find_last_not_of(" \t\r\n") != text.size() - 1)
        return false;
    return text.find('/') == std::string::npos && text.find('\\') == std::string::npos;
}

bool isSafeImportKey(std::string_view key)
{
    return isSafeStorageKey(key) && key.find('\\') == std::string_view::npos;
}

// What an object record's own checks find wrong with it, said after its number; none when it holds.
std::optional<std::string_view> objectRecordFailure(const TessellariumRecoveryObjectMetadataRecord& record)
{
    if (record.bucket != kRecoveryBackupBucket && record.bucket != kRecoveryWarpBucket)
        return " uses an unsupported storage namespace.";
    if (!isSafeImportKey(record.key.str()))
        return " uses an unsafe storage key.";
    if (record.size < 0 || record.slabCount < 0)
        return " contains an invalid size or slab count.";
    if (record.health && !std::isfinite(*record.health))
        return " contains a non-finite health score.";
    if (!record.isFullyBackedByRemoteShards)
        return " is not fully backed by remote shards.";
    return std::nullopt;
}

std::string objectRecordPrefix(std::size_t index)
{
    return "Recovery object metadata record " + std::to_string(index + 1);
}

// The bundle's own list of object records, as the checks read it.
struct HeldObjectRecords {
    const std::vector<TessellariumRecoveryObjectMetadataRecord>& records;
    std::size_t size() const { return records.size(); }
    std::string_view bucketAt(std::size_t index) const { return records[index].bucket; }
    const BackupEnginePayloadKeyText& keyAt(std::size_t index) const { return records[index].key; }
    std::optional<std::pair<std::size_t, std::string>> firstFailure() const
    {
        for (std::size_t i = 0; i < records.size(); ++i)
            if (const auto failure = objectRecordFailure(records[i]))
                return std::pair{i, objectRecordPrefix(i) + std::string(*failure)};
        return std::nullopt;
    }
};

// A codec failure anywhere in the stream wins over what the text's decoding found, as when the whole
// text was decompressed first.
BackupEngineSnapshotManifest decodeStoredManifest(std::span<const std::uint8_t> bytes)
{
    RecoveryCodecDecodingStream text(bytes, compression::CompressionAlgorithm::lzfse);
    try {
        return decodeBackupEngineSnapshotManifestPieces([&text] { return text.next(); });
    } catch (...) {
        if (!text.failed())
            while (!text.next().empty()) {
            }
        throw;
    }
}

// The same without holding the entries: each goes to `entry` as it is read, from the record's bytes
// as the codec asks for them. None when the manifest must be decoded whole to be judged (any failure
// included, so that the whole decode reports it).
std::optional<std::vector<std::string>>
readStoredManifestEntries(const TessellariumRecoveryStoredManifest& stored,
                          const std::function<void(const BackupEngineSnapshotEntry&)>& entry)
{
    try {
        TessellariumRecoveryStoredManifest::Slices slices(stored);
        RecoveryCodecDecodingStream text(
            [&slices]() -> std::span<const std::uint8_t> {
                const auto slice = slices.next();
                if (!slice)
                    throw std::runtime_error("The manifest record's Base64 is invalid.");
                return *slice;
            },
            compression::CompressionAlgorithm::lzfse);
        auto roots = readBackupEngineSnapshotManifestEntriesPieces([&text] { return text.next(); }, entry);
        // The codec's own end is part of the stream's validity.
        if (roots && (text.failed() || !text.next().empty()))
            return std::nullopt;
        return roots;
    } catch (...) {
        return std::nullopt;
    }
}

} // namespace

bool isPlausibleEmbeddedDatabaseBase64(std::string_view text)
{
    if (text.size() < 24 || text.size() % 4 != 0)
        return false;
    std::size_t padding = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '=') {
            if (i < text.size() - 2)
                return false;
            ++padding;
            continue;
        }
        const bool alphabet = c == '+' || c == '/' || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') ||
                              (c >= 'a' && c <= 'z');
        if (!alphabet || padding > 0)
            return false;
    }
    const auto head = engine::decodeBase64(text.substr(0, 24));
    const auto header = TessellariumRecoveryBundleEncoding::sqliteHeader();
    if (!head || head->size() < header.size() || !std::equal(header.begin(), header.end(), head->begin()))
        return false;
    return engine::decodeBase64(text.substr(text.size() - 4)).has_value();
}

void verifyRecoveryBundleMetadataChecksum(const TessellariumRecoveryBundle& bundle)
{
    if (recoveryBundleChecksumSHA256(bundle) != lowercasedPOSIX(bundle.checksumSHA256))
        failValidation("The recovery bundle metadata checksum is invalid.");
}

void validateRecoveryAppConfiguration(const TessellariumRecoveryAppConfiguration& c,
                                      const TessellariumRecoveryValidationServices& services)
{
    const std::string prefix = "The recovery app configuration contains";
    const auto& configuration = c.backupConfiguration;
    if (configuration.normalized() != configuration)
        failValidation(prefix + " non-canonical protected items.");
    const auto& selection = configuration.protectionSourceSelection;
    std::vector<std::string> paths;
    for (const auto& folder : configuration.sourceFolders)
        paths.push_back(folder.path);
    for (const auto& folder : selection.customSourceFolders)
        paths.push_back(folder.path);
    paths.insert(paths.end(), selection.customExclusionPaths.begin(), selection.customExclusionPaths.end());
    if (selection.presetHomePath)
        paths.push_back(*selection.presetHomePath);
    if (!allPathsCanonicalAbsolute(paths))
        failValidation(prefix + " a non-canonical path.");
    for (const auto& [path, date] : configuration.confirmedProtectionAtBySourcePath)
        if (!isCanonicalAbsolutePath(path))
            failValidation(prefix + " an invalid protection checkpoint.");
    if (!services.isSupportedBackupLevel || !services.isSupportedBackupLevel(c.backupLevel))
        failValidation(prefix + " an unsupported backup level.");
    static const std::set<std::string> policies{"automatic", "unlimited", "custom", "paused"};
    if (!policies.contains(c.internetPolicyRawValue))
        failValidation(prefix + " an unsupported internet policy.");
    for (const double speed : {c.customUploadMegabitsPerSecond, c.customDownloadMegabitsPerSecond})
        if (!std::isfinite(speed) || speed < 0.5 || speed > 500)
            failValidation(prefix + " an invalid internet limit.");
    if (c.commonDocumentsEnabled != selection.presets.contains(BackupEngineProtectionSourcePreset::commonDocuments))
        failValidation(prefix + " inconsistent Common Documents state.");
}

void validateRecoveryImportMetadata(const TessellariumRecoveryBundle& bundle,
                                    const std::optional<TessellariumRecoveryLocator>& locator,
                                    const TessellariumRecoveryValidationServices& services)
{
    std::vector<TessellariumRecoveryImportRecordSummary> summaries;
    summaries.reserve(bundle.fullObjectMetadataJSONRecords.size());
    for (const auto& record : bundle.fullObjectMetadataJSONRecords)
        summaries.push_back(summarizeImportRecord(record));
    validateRecoveryImportMetadata(bundle, summaries, locator, services);
}

void validateRecoveryImportMetadata(const TessellariumRecoveryBundle& bundle,
                                    const std::vector<TessellariumRecoveryImportRecordSummary>& importRecords,
                                    const std::optional<TessellariumRecoveryLocator>& locator,
                                    const TessellariumRecoveryValidationServices& services)
{
    validateRecoveryImportMetadata(
        bundle, importRecords.size(),
        [&importRecords](std::size_t index) {
            const auto& record = importRecords[index];
            return TessellariumRecoveryImportRecordView{record.bucket, record.key, record.importable};
        },
        locator, services);
}

namespace {

// The checks over object records held either way: `Records` gives each one's bucket and key by its
// place in the list, and the first record whose own checks fail.
template <class Records>
void validateRecoveryImportMetadataOf(
    const TessellariumRecoveryBundle& bundle, const Records& records, std::size_t importRecordCount,
    const std::function<TessellariumRecoveryImportRecordView(std::size_t)>& importRecordAt,
    const std::optional<TessellariumRecoveryLocator>& locator,
    const TessellariumRecoveryValidationServices& services)
{
    if (bundle.version != kRecoveryBundleVersion)
        failValidation("Unsupported recovery bundle version " + std::to_string(bundle.version) + ".");
    if (bundle.generation < 1)
        failValidation("The recovery bundle generation is invalid.");
    if (bundle.compression != kRecoveryBundleCompression || bundle.encryption != kRecoveryBundleEncryption)
        failValidation("The recovery bundle uses an unsupported compression or encryption scheme.");
    if (hasDuplicates(bundle.sourceRoots) || !allPathsCanonicalAbsolute(bundle.sourceRoots))
        failValidation("Recovery source roots must be unique absolute paths.");
    validateRecoveryAppConfiguration(bundle.appConfiguration, services);

    const bool warpOnly = bundle.latestManifestKey == kWarpOnlyRecoveryStateKey;
    const auto& index = bundle.retainedManifestIndex;
    const bool indexComplete =
        warpOnly ? index.empty() && bundle.retainedSnapshotManifests.empty() && bundle.sourceRoots.empty()
                 : !bundle.latestManifestKey.empty() &&
                       std::find(index.begin(), index.end(), bundle.latestManifestKey) != index.end();
    if (!indexComplete || hasDuplicates(index))
        failValidation("The retained recovery manifest index is incomplete or ambiguous.");
    std::vector<std::string> recordKeys;
    for (const auto& record : bundle.retainedSnapshotManifests)
        recordKeys.push_back(record.manifestKey);
    if (hasDuplicates(recordKeys) ||
        std::set<std::string>(recordKeys.begin(), recordKeys.end()) != std::set<std::string>(index.begin(), index.end()))
        failValidation("The recovery manifest index does not match its embedded snapshot manifests.");

    // The retained payloads are judged against the bundle's own list of records in the order of their
    // identities, rather than against a tree: a hundred thousand identities would otherwise be copied
    // into each of three sets, or held in a node each. The export writes the list in that order, and
    // it is then read where it lies; a list in another order is read through its places, sorted (8
    // bytes a record, where a view of each identity beside its place took 32). Each record notes
    // whether a retained payload is stored under it; a payload without a record is noted once. An
    // identity that comes again is a duplicate at each later record that names it, which fails the
    // checks of the records below before anything relies on the identities being distinct.
    const auto identityOf = [&records](std::size_t place) {
        return RecordIdentity{records.bucketAt(place), &records.keyAt(place)};
    };
    std::vector<std::size_t> places;
    bool recordsInOrder = true;
    for (std::size_t place = 1; recordsInOrder && place < records.size(); ++place)
        recordsInOrder = !(identityOf(place) < identityOf(place - 1));
    if (!recordsInOrder) {
        places.resize(records.size());
        for (std::size_t i = 0; i < places.size(); ++i)
            places[i] = i;
        std::stable_sort(places.begin(), places.end(),
                         [&](std::size_t a, std::size_t b) { return identityOf(a) < identityOf(b); });
    }
    const auto placeAt = [&](std::size_t rank) { return recordsInOrder ? rank : places[rank]; };
    std::optional<std::size_t> firstDuplicateRecord;
    for (std::size_t rank = 1; rank < records.size(); ++rank)
        if (identityOf(placeAt(rank)) == identityOf(placeAt(rank - 1)) &&
            (!firstDuplicateRecord || placeAt(rank) < *firstDuplicateRecord))
            firstDuplicateRecord = placeAt(rank);
    std::vector<bool> covered(records.size(), false);
    bool payloadWithoutRecord = false;
    const auto requirePayload = [&](std::string_view bucket, std::string_view key) {
        const BackupEnginePayloadKeyText soughtKey(key);
        const RecordIdentity identity{bucket, &soughtKey};
        // The first rank whose identity is not below the one sought.
        std::size_t low = 0;
        std::size_t high = records.size();
        while (low < high) {
            const std::size_t middle = low + (high - low) / 2;
            if (identityOf(placeAt(middle)) < identity)
                low = middle + 1;
            else
                high = middle;
        }
        if (low == records.size() || !(identityOf(placeAt(low)) == identity))
            payloadWithoutRecord = true;
        else
            covered[low] = true;
    };
    std::optional<std::vector<std::string>> latestSourceRoots;
    for (const auto& record : bundle.retainedSnapshotManifests) {
        const auto& key = record.manifestKey;
        if (!key.starts_with("manifest_") || key.find('/') != std::string::npos || key.find('\\') != std::string::npos)
            failValidation("Backup manifest " + key + " has an unsafe storage key.");
        if (!manifestRecordHolds(record))
            failValidation("Backup manifest " + key + " failed size or checksum validation.");
        // One manifest at a time, read entry by entry as its text comes out of the codec from its
        // Base64; only its references and roots outlive it. A manifest that must be decoded whole to be
        // judged is decoded from its bytes.
        const auto require = [&requirePayload](const BackupEngineSnapshotEntry& entry) {
            if (entry.kind == BackupEngineSnapshotEntryKind::file)
                for (const auto& part : entry.sortedPayloadParts())
                    requirePayload(
                        bucketOf(
                            {part.payloadNamespace.value_or(TessellariumPayloadNamespace::backup), part.key}),
                        part.key);
        };
        auto roots = readStoredManifestEntries(record.compressedManifest, require);
        if (!roots) {
            const auto bytes = verifiedManifestBytes(record);
            if (!bytes)
                failValidation("Backup manifest " + key + " failed size or checksum validation.");
            const auto manifest = decodeStoredManifest(*bytes);
            for (const auto& entry : manifest.entries)
                require(entry);
            roots = manifest.sourceRoots;
        }
        if (key == bundle.latestManifestKey)
            latestSourceRoots = std::move(roots);
    }
    if (!warpOnly && (!latestSourceRoots || *latestSourceRoots != bundle.sourceRoots))
        failValidation("Recovery source roots do not match the authenticated latest Backup manifest.");

    std::vector<std::string> warpKeys;
    for (const auto& record : bundle.retainedWarpManifests)
        warpKeys.push_back(record.manifestKey);
    if (hasDuplicates(warpKeys))
        failValidation("The recovery bundle contains duplicate Zira manifest records.");
    std::set<std::string> warpIDs;
    std::set<std::string> deviceIDs;
    for (const auto& record : bundle.retainedWarpManifests) {
        const auto& key = record.manifestKey;
        const auto bytes = key.empty() ? std::nullopt : verifiedManifestBytes(record);
        if (!bytes)
            failValidation("Zira manifest " + key + " failed size or checksum validation.");
        const auto decoded = transformWithCompressionStream(*bytes, compression::CompressionOperation::decode,
                                                            compression::CompressionAlgorithm::lzfse);
        // Zira's manifests cannot be read until Zira lands: such a bundle is not valid meanwhile.
        if (!services.readWarpManifest)
            failValidation("Zira recovery record " + key + " contains a different manifest identity.");
        const auto identity = services.readWarpManifest(decoded);
        const bool proven = identity.manifestKey == key && isCleanIdentifier(identity.warpID) &&
                            isCleanIdentifier(identity.deviceID) &&
                            key.starts_with("devices/" + identity.deviceID + "/manifests/") &&
                            warpIDs.insert(identity.warpID).second;
        if (!proven)
            failValidation("Zira recovery record " + key + " contains a different manifest identity.");
        deviceIDs.insert(identity.deviceID);
        for (const auto& reference : identity.filePayloadReferences)
            requirePayload(bucketOf(reference), reference.key);
    }
    if (deviceIDs.size() > 1)
        failValidation("The recovery bundle mixes Zira manifests from multiple device identities.");

    // The records in their list's order, each one's own checks before whether it comes again.
    const auto recordFailure = records.firstFailure();
    if (recordFailure && (!firstDuplicateRecord || recordFailure->first <= *firstDuplicateRecord))
        failValidation(recordFailure->second);
    if (firstDuplicateRecord)
        failValidation(objectRecordPrefix(*firstDuplicateRecord) + " duplicates an earlier object.");
    // Equal sets: every payload has a record and every record holds a payload.
    if (payloadWithoutRecord || std::find(covered.begin(), covered.end(), false) != covered.end())
        failValidation("Recovery object metadata does not exactly cover every retained Backup and Zira payload.");

    // The import records are compared with the records in the same order: where they lie when the
    // export wrote them in that order (strictly, so none comes twice), else through views sorted.
    bool importsInOrder = true;
    IdentityView previousImport;
    for (std::size_t index = 0; index < importRecordCount; ++index) {
        const auto record = importRecordAt(index);
        const bool valid = record.importable &&
                           (record.bucket == kRecoveryBackupBucket || record.bucket == kRecoveryWarpBucket) &&
                           isSafeImportKey(record.key);
        if (!valid)
            failValidation("Recovery import metadata is invalid or duplicated.");
        const IdentityView identity{record.bucket, record.key};
        if (index > 0 && !(previousImport < identity))
            importsInOrder = false;
        previousImport = identity;
    }
    std::vector<IdentityView> importIdentities;
    if (!importsInOrder) {
        importIdentities.reserve(importRecordCount);
        for (std::size_t index = 0; index < importRecordCount; ++index) {
            const auto record = importRecordAt(index);
            importIdentities.push_back({record.bucket, record.key});
        }
        std::sort(importIdentities.begin(), importIdentities.end());
        if (std::adjacent_find(importIdentities.begin(), importIdentities.end()) != importIdentities.end())
            failValidation("Recovery import metadata is invalid or duplicated.");
    }
    const auto importAt = [&](std::size_t rank) {
        if (!importsInOrder)
            return importIdentities[rank];
        const auto record = importRecordAt(rank);
        return IdentityView{record.bucket, record.key};
    };
    // The retained payloads are the records' identities now, each once.
    bool importsCover = importRecordCount == records.size();
    for (std::size_t rank = 0; importsCover && rank < records.size(); ++rank)
        importsCover = identityOf(placeAt(rank)).names(importAt(rank));
    if (!importsCover)
        failValidation("Recovery import metadata does not exactly cover every retained Backup and Zira payload.");

    if (bundle.renterdSQLiteBackupBase64 && !isPlausibleEmbeddedDatabaseBase64(*bundle.renterdSQLiteBackupBase64))
        failValidation("The embedded Ziz3 Oreve metadata database is invalid.");
    verifyRecoveryBundleMetadataChecksum(bundle);

    if (!locator)
        return;
    const auto& l = *locator;
    const auto& m = l.bundleObjectMetadata;
    const auto isHex64 = [](const std::string& t) { return t.size() == 64 && !containsNonHexCharacter(t); };
    const bool matches = l.version == kCompactLocatorVersion && l.generation == bundle.generation &&
                         l.createdAt == std::chrono::system_clock::time_point{} && l.bundleSize >= 1 &&
                         l.bucketName == kRecoveryBackupBucket && l.bundleKey == recoveryBundleObjectKey(bundle.generation) &&
                         m.size == l.bundleSize && m.key == l.bundleKey && m.bucket == l.bucketName && m.slabCount == 0 &&
                         (!m.health || std::isfinite(*m.health)) && m.isFullyBackedByRemoteShards &&
                         l.encryption == kRecoveryBundleEncryption && l.redundancyShape == kCompactLocatorRedundancyShape &&
                         !l.bundleObjectMetadataJSONBase64 && l.bundlePinnedObjectJSONBase64 &&
                         !l.bundleBootstrapDatabaseState && isHex64(l.bundleHashSHA256);
    if (!matches)
        throw BackupEngineError::stageFailedOfKind(BackupEngineError::Kind::recoveryBundleMismatch,
                                                   "Seed recovery validation",
                                                   "The recovery locator does not match the authenticated recovery "
                                                   "bundle.");
    if (!isImportableMetadataJSON({"", "", *l.bundlePinnedObjectJSONBase64}))
        failValidation("The recovery locator contains invalid object metadata.");
}

} // namespace

void validateRecoveryImportMetadata(
    const TessellariumRecoveryBundle& bundle, std::size_t importRecordCount,
    const std::function<TessellariumRecoveryImportRecordView(std::size_t)>& importRecordAt,
    const std::optional<TessellariumRecoveryLocator>& locator,
    const TessellariumRecoveryValidationServices& services)
{
    validateRecoveryImportMetadataOf(bundle, HeldObjectRecords{bundle.backupObjectMetadata},
                                     importRecordCount, importRecordAt, locator, services);
}

void validateRecoveryImportMetadata(const TessellariumRecoveryBundle& bundle,
                                    const TessellariumRecoveryObjectRecordChecks& objectRecords,
                                    const std::vector<TessellariumRecoveryImportRecordSummary>& importRecords,
                                    const std::optional<TessellariumRecoveryLocator>& locator,
                                    const TessellariumRecoveryValidationServices& services)
{
    if (!bundle.backupObjectMetadata.empty())
        throw std::invalid_argument("The object records come either from the bundle or from their checks.");
    validateRecoveryImportMetadataOf(
        bundle, objectRecords, importRecords.size(),
        [&importRecords](std::size_t index) {
            const auto& record = importRecords[index];
            return TessellariumRecoveryImportRecordView{record.bucket, record.key, record.importable};
        },
        locator, services);
}

void TessellariumRecoveryObjectRecordChecks::add(const TessellariumRecoveryObjectMetadataRecord& record)
{
    if (!firstFailure_)
        if (const auto failure = objectRecordFailure(record))
            firstFailure_ =
                std::pair{identities_.size(), objectRecordPrefix(identities_.size()) + std::string(*failure)};
    auto bucket = bucketPlaces_.find(record.bucket);
    if (bucket == bucketPlaces_.end()) {
        bucket = bucketPlaces_.emplace(record.bucket, static_cast<std::uint32_t>(buckets_.size())).first;
        buckets_.push_back(&bucket->first);
    }
    identities_.push_back({bucket->second, record.key});
}

void TessellariumRecoveryObjectRecordChecks::clear()
{
    buckets_.clear();
    bucketPlaces_.clear();
    std::vector<Identity>().swap(identities_);
    firstFailure_.reset();
}

} // namespace tess
