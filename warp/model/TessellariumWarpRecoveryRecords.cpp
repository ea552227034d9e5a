/*
 * Turns manifests into compressed, digest-stamped records and back, and compares such records with
 * the current manifests. Size and SHA-256 are taken from the compressed bytes, so a reader can
 * check them before it decompresses anything. The comparison reuses the restoring decoder one
 * record at a time, while the payload listing makes a stricter check of its own. The folder check
 * works on plain JSON files instead of records. No state is kept between calls.
 */
#include "warp/model/TessellariumWarpRecoveryRecords.h"

#include "core/BackupEngineError.h"
#include "platform/base/AtomicFile.h"
#include "platform/base/Crypto.h"
#include "warp/model/TessellariumWarpJSON.h"
#include "warp/model/TessellariumWarpManifestCodec.h"

#include <algorithm>
#include <map>
#include <set>

namespace tess {

namespace {

constexpr const char* kRecoveredStage = "Seed recovery restore";
constexpr const char* kRequiredStage = "Recovery object metadata";

// Proves nothing by itself: callers compare the digest before this call and the manifest's key
// after it, since the key can only be read once the bytes are decoded.
TessellariumWarpManifest decompressedWarpManifest(std::span<const std::uint8_t> compressed)
{
    const auto json = processWarpManifestData(compressed, compression::CompressionOperation::decode,
                                              compression::CompressionAlgorithm::lzfse);
    return decodeWarpManifestJSON(json);
}

std::string lowercased(std::string text)
{
    // The lambda takes an unsigned char because std::tolower is undefined for negative values,
    // which a plain char can hold.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

} // namespace

std::vector<TessellariumRecoveryWarpManifestRecord>
makeRecoveryWarpManifestRecords(const std::vector<TessellariumWarpManifest>& manifests)
{
    std::vector<TessellariumRecoveryWarpManifestRecord> records;
    records.reserve(manifests.size());
    for (const auto& manifest : manifests) {
        const auto json = engine::canonicalJSONBytes(warpjson::encodeJSON(manifest));
        const auto compressed = processWarpManifestData(json, compression::CompressionOperation::encode,
                                                        compression::CompressionAlgorithm::lzfse);
        TessellariumRecoveryWarpManifestRecord record;
        record.manifestKey = manifest.manifestKey;
        record.compressedManifest = TessellariumRecoveryStoredManifest::ofStoredBytes(compressed);
        // Both values describe the compressed bytes, not the JSON or the Base64 text: JSON of 5000
        // bytes that packs into 900 is recorded as 900.
        record.compressedSize = static_cast<std::int64_t>(compressed.size());
        record.manifestSHA256 = crypto::sha256Hex(compressed);
        records.push_back(std::move(record));
    }
    return records;
}

std::vector<TessellariumWarpManifest>
decodeRecoveredWarpManifests(const std::vector<TessellariumRecoveryWarpManifestRecord>& records)
{
    std::vector<TessellariumWarpManifest> manifests;
    manifests.reserve(records.size());
    for (const auto& record : records) {
        const auto& key = record.manifestKey;
        const auto bytes = record.compressedManifest.storedBytes();
        if (!bytes)
            throw BackupEngineError::stageFailed(kRecoveredStage,
                                                 "Zira manifest " + key + " is not valid base64.");
        // Exactly as recorded: this program's writer records lower case.
        if (crypto::sha256Hex(*bytes) != record.manifestSHA256)
            throw BackupEngineError::stageFailed(kRecoveredStage,
                                                 "Zira manifest " + key + " failed checksum verification.");
        auto manifest = decompressedWarpManifest(*bytes);
        // The digest covers only the compressed bytes, and the record's key lies outside them. Two
        // records with swapped keys would both pass the checksum, and this comparison is what
        // refuses them.
        if (manifest.manifestKey != key)
            throw BackupEngineError::stageFailed(
                kRecoveredStage, "Zira manifest " + key + " contains a different manifest identity.");
        manifests.push_back(std::move(manifest));
    }
    return manifests;
}

std::vector<TessellariumPayloadReference>
requiredRecoveryWarpPayloadReferences(const std::vector<TessellariumRecoveryWarpManifestRecord>& records)
{
    TessellariumPayloadReferenceSet references;
    for (const auto& record : records) {
        const auto& key = record.manifestKey;
        const auto bytes = record.compressedManifest.storedBytes();
        // The test for missing bytes comes first because the other two dereference them. The size
        // is compared as a signed number, so a negative recorded size never matches. A digest
        // recorded as "AB12..." passes here, though decodeRecoveredWarpManifests would refuse it.
        if (!bytes || static_cast<std::int64_t>(bytes->size()) != record.compressedSize ||
            crypto::sha256Hex(*bytes) != lowercased(record.manifestSHA256))
            throw BackupEngineError::stageFailed(kRequiredStage,
                                                 "Zira manifest " + key +
                                                     " failed size or checksum validation. No recovery "
                                                     "checkpoint was created.");
        const auto manifest = decompressedWarpManifest(*bytes);
        if (manifest.manifestKey != key)
            throw BackupEngineError::stageFailed(kRequiredStage,
                                                 "Zira manifest " + key +
                                                     " contains a different manifest identity. No recovery "
                                                     "checkpoint was created.");
        for (const auto& entry : manifest.entries)
            if (entry.kind == TessellariumWarpEntryKind::file)
                for (auto& reference : entry.payloadReferences())
                    references.insert(std::move(reference));
    }
    std::vector<TessellariumPayloadReference> sorted(references.begin(), references.end());
    // Orders by the namespace's raw text first and by key within one namespace, so key "9" in
    // namespace "a" comes before key "1" in namespace "b". The result therefore doesn't depend on
    // the order in which the set is walked.
    std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) {
        const auto aSpace = rawValue(a.payloadNamespace);
        const auto bSpace = rawValue(b.payloadNamespace);
        return aSpace != bSpace ? aSpace < bSpace : a.key < b.key;
    });
    return sorted;
}

bool recoveryWarpManifestsMatch(const std::vector<TessellariumRecoveryWarpManifestRecord>& recorded,
                                const std::vector<TessellariumWarpManifest>& current) noexcept
{
    // The function is noexcept, so an exception that left it would end the program. Decoding
    // failures and even a failed allocation therefore end in the catch below as "no match".
    try {
        // Holds pointers into `current`, which stay valid because that vector isn't changed during
        // the call.
        std::map<std::string, const TessellariumWarpManifest*> now;
        for (const auto& manifest : current)
            if (!now.emplace(manifest.manifestKey, &manifest).second)
                return false;
        std::set<std::string> recordedKeys;
        for (const auto& record : recorded)
            if (!recordedKeys.insert(record.manifestKey).second)
                return false;
        // Equal counts plus the presence of each recorded key prove that the two key sets are the
        // same: {A, B} and {A, C} pass the count and fail at B. This settles a difference in keys
        // before any manifest is decompressed, and it means that at() below finds its key.
        if (recordedKeys.size() != now.size())
            return false;
        for (const auto& key : recordedKeys)
            if (!now.contains(key))
                return false;
        // One recorded manifest is decoded at a time.
        for (const auto& record : recorded) {
            // The decoder gives one manifest for each record or throws, so front() below has an
            // element to read.
            const auto decoded = decodeRecoveredWarpManifests({record});
            const auto& currentCopy = *now.at(record.manifestKey);
            // The recorded copy is the base: only the progress moves on without a new checkpoint.
            if (!(decoded.front().mergingProgress(currentCopy) == currentCopy))
                return false;
        }
        // Also reached when both sides are empty, which counts as a match.
        return true;
    } catch (...) {
        return false;
    }
}

void verifyStagedWarpManifestDirectory(const std::filesystem::path& folder,
                                       const std::set<std::string>& expectedWarpIDs)
{
    std::set<std::string> found;
    std::size_t files = 0;
    bool everyFileNamedByItsZira = true;
    // Looks only at the folder's own items and doesn't descend into subfolders.
    for (const auto& item : std::filesystem::directory_iterator(folder)) {
        // The comparison is exact, so "x.JSON" is passed over. If it held an expected manifest,
        // that identifier is then missing in the final test.
        if (item.path().extension() != ".json")
            continue;
        files += 1;
        const auto manifest = decodeWarpManifestJSON(readWholeFileBytes(item.path()));
        manifest.validateAbsolutePaths();
        if (!found.insert(manifest.warpID).second)
            throw BackupEngineError::stageFailed(kRecoveredStage, "The staged Zira manifest directory "
                                                                  "contains duplicate identifiers.");
        // A wrong file name is only noted here, so that a duplicate or a decoding failure found
        // later is reported ahead of it. A manifest with the identifier "abc" must lie in
        // "abc.json".
        everyFileNamedByItsZira =
            everyFileNamedByItsZira && item.path().filename() == manifest.warpID + ".json";
    }
    // Fails for a missing identifier as well as for an unexpected one: with {A, B} expected, both
    // {A} and {A, C} are refused. An empty folder passes only when nothing is expected.
    if (found != expectedWarpIDs || files != expectedWarpIDs.size() || !everyFileNamedByItsZira)
        throw BackupEngineError::stageFailed(kRecoveredStage,
                                             "The staged Zira manifest directory is incomplete.");
}

} // namespace tess
