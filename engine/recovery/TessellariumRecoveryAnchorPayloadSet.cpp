/*
 * Turns a recovery locator into sealed payloads for the wallet and finds locators again among
 * journaled payloads. On the way out the locator is encoded compactly, compressed if that helps,
 * sealed under a key derived from the seed and split. On the way back a payload is opened with the
 * same seed and key purpose, then read as plain, LZFSE or LZMA in turn. The two functions that
 * search the journal build on that decoder and treat a payload it rejects as carrying no locator.
 * Nothing here touches the journal file or keeps state between calls.
 */
#include "engine/recovery/TessellariumRecoveryAnchorPayloadSet.h"

#include "core/BackupEngineError.h"
#include "engine/model/EngineJSON.h"
#include "engine/recovery/TessellariumCompactPinnedObject.h"
#include "engine/recovery/TessellariumCompactRecoveryLocator.h"
#include "engine/recovery/TessellariumRecoveryAnchorChunk.h"
#include "engine/recovery/TessellariumRecoveryCodec.h"
#include "engine/recovery/TessellariumRecoverySealing.h"
#include "engine/startup/TessellariumRecoveryGenerations.h"
#include "platform/base/Crypto.h"

#include <algorithm>
#include <exception>

namespace tess {

using compression::CompressionAlgorithm;
using compression::CompressionOperation;

std::vector<TessellariumRecoveryAnchorPayloadSet> makeAnchorPayloadSets(const TessellariumRecoveryLocator& locator,
                                                                         std::string_view seedPhrase)
{
    // Checked before any encoding or sealing, so a locator without pinned-object metadata produces
    // no payload at all.
    if (!locator.bundlePinnedObjectJSONBase64)
        throw BackupEngineError::stageFailed("Recovery anchor", "The current TSLOC7 pinned-object metadata is "
                                                                "unavailable.");
    const auto compact = encodeCompactLocator(locator);
    // The digest is taken over the compact bytes before compression and sealing, so it does not
    // depend on which compression wins.
    return {buildAnchorPayloadSet(kRecoveryAnchorRolePinnedDirect, compact, crypto::sha256Hex(compact), seedPhrase,
                                  locator.generation)};
}

// Stores `plaintextSHA256` as given, without comparing it to `compactLocator`; the caller must
// pass the digest of those same bytes.
TessellariumRecoveryAnchorPayloadSet buildAnchorPayloadSet(std::string_view role,
                                                           std::span<const std::uint8_t> compactLocator,
                                                           std::string plaintextSHA256, std::string_view seedPhrase,
                                                           std::int64_t generation)
{
    struct Candidate {
        std::string name;
        std::vector<std::uint8_t> bytes;
    };
    // The uncompressed form always competes, so a compression that makes a short locator longer is
    // not used: with sizes 300, 310 and 320 for None, LZFSE and LZMA, None wins.
    std::vector<Candidate> candidates{
        {"None", std::vector<std::uint8_t>(compactLocator.begin(), compactLocator.end())},
        {"LZFSE", transformWithCompressionStream(compactLocator, CompressionOperation::encode, CompressionAlgorithm::lzfse)},
        {"LZMA", transformWithCompressionStream(compactLocator, CompressionOperation::encode, CompressionAlgorithm::lzma)},
    };
    // Shortest wins; a tie goes to the name that sorts first, so LZFSE before LZMA before None.
    const auto chosen = std::min_element(candidates.begin(), candidates.end(), [](const auto& a, const auto& b) {
        return a.bytes.size() != b.bytes.size() ? a.bytes.size() < b.bytes.size() : a.name < b.name;
    });
    // Compression has to come before sealing, since encrypted bytes hardly shrink. The name of the
    // winner is not put into the sealed bytes, which is why decodeRecoveryLocatorFromAnchor has to
    // try the forms one after another.
    const auto sealed = sealWithSeedDerivedKey(chosen->bytes, seedPhrase, TessellariumSeedKeyPurpose::recoveryLocator);
    TessellariumRecoveryAnchorPayloadSet set;
    set.role = std::string(role);
    set.plaintextSHA256 = std::move(plaintextSHA256);
    set.compressionName = chosen->name;
    set.rawByteCount = static_cast<std::int64_t>(compactLocator.size());
    set.compressedByteCount = static_cast<std::int64_t>(chosen->bytes.size());
    set.encryptedByteCount = static_cast<std::int64_t>(sealed.size());
    set.anchorPayloads = splitIntoAnchorPayloads(sealed, generation, kRecoveryAnchorMaximumPayloadBytes);
    return set;
}

// Accepts one payload in the single form; chunked payloads must first go through
// reassembleAnchorPayloads, as exactJournaledRecoveryLocator does. Errors from opening the seal
// pass on unchanged, and so do those of the first, uncompressed decoding.
TessellariumRecoveryLocator decodeRecoveryLocatorFromAnchor(std::span<const std::uint8_t> payload,
                                                            std::string_view seedPhrase)
{
    if (!startsWithCompactTag(payload, kRecoveryAnchorSingleTag))
        throw BackupEngineError::stageFailed("Seed recovery locator", "The recovery anchor is missing the TSREC1 prefix.");
    const auto plaintext = openWithSeedDerivedKey(payload.subspan(kRecoveryAnchorSingleTag.size()), seedPhrase,
                                                  TessellariumSeedKeyPurpose::recoveryLocator);
    // An empty result means the plaintext is not a compact locator as it stands, so it may still
    // be a compressed one.
    if (auto locator = decodeCompactLocator(plaintext))
        return *locator;
    std::vector<std::string> records;
    const std::pair<const char*, CompressionAlgorithm> decompressors[] = {{"LZFSE", CompressionAlgorithm::lzfse},
                                                                          {"LZMA", CompressionAlgorithm::lzma}};
    for (const auto& [name, algorithm] : decompressors) {
        std::vector<std::uint8_t> decompressed;
        // Each algorithm's failure is recorded instead of thrown, because the wrong algorithm is
        // expected to fail: for an LZMA payload the LZFSE attempt comes first. The reasons
        // surface, joined by " | ", when both have failed.
        try {
            decompressed = transformWithCompressionStream(plaintext, CompressionOperation::decode, algorithm);
        } catch (const std::exception& error) {
            records.push_back(std::string(name) + ": " + error.what());
            continue;
        }
        try {
            if (auto locator = decodeCompactLocator(decompressed))
                return *locator;
            records.push_back(std::string(name) + ": decompressed data was not a current TSLOC7 recovery locator");
        } catch (const std::exception& error) {
            records.push_back(std::string(name) + ": " + error.what());
        }
    }
    std::string joined;
    for (const auto& record : records)
        joined += (joined.empty() ? "" : " | ") + record;
    throw BackupEngineError::stageFailed("Seed recovery locator",
                                         "The decrypted recovery locator could not be decoded. " + joined);
}

TessellariumRecoveryLocator
exactJournaledRecoveryLocator(std::int64_t generation, const std::vector<TessellariumRecoveryAnchorJournalEntry>& entries,
                              std::string_view seedPhrase)
{
    // Entries are not filtered by their own generation here; the generation inside the opened
    // locator decides below. Entries whose Base64 does not decode are passed over.
    std::vector<std::vector<std::uint8_t>> payloads;
    for (const auto& entry : entries)
        if (auto bytes = engine::decodeBase64(entry.payloadBase64))
            payloads.push_back(std::move(*bytes));
    std::vector<TessellariumRecoveryLocator> kept;
    for (const auto& reassembled : reassembleAnchorPayloads(payloads)) {
        try {
            auto locator = decodeRecoveryLocatorFromAnchor(reassembled.payload, seedPhrase);
            if (locator.generation == generation)
                kept.push_back(std::move(locator));
        } catch (const std::exception&) {
            // Not a locator under this seed: another installation's or a damaged payload.
        }
    }
    const auto isLowerHex64 = [](const std::string& text) {
        return text.size() == 64 &&
               std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
    };
    // Several copies are fine as long as they are equal; two different locators of the generation
    // make the result ambiguous. The empty check must stay first, because the later conditions
    // read `kept.front()`. The bundle key has to name the same generation, and a digest with
    // upper-case letters is refused.
    const bool exact = !kept.empty() &&
                       std::all_of(kept.begin(), kept.end(), [&](const auto& l) { return l == kept.front(); }) &&
                       recoveryGenerationFromBundleKey(kept.front().bundleKey) == generation &&
                       kept.front().bundleSize > 0 && isLowerHex64(kept.front().bundleHashSHA256);
    if (!exact)
        throw BackupEngineError::stageFailed("Durable recovery checkpoint reuse",
                                             "The exact encrypted recovery locator is missing, ambiguous, or malformed.");
    return kept.front();
}

bool isLocatorCarriedByAnotherLiveAnchor(const TessellariumRecoveryAnchorJournalEntry& entry,
                                         const std::vector<TessellariumRecoveryAnchorJournalEntry>& entries,
                                         std::string_view seedPhrase, const std::set<std::string>& walletDigests)
{
    const auto locatorOf = [seedPhrase](const TessellariumRecoveryAnchorJournalEntry& e)
        -> std::optional<TessellariumRecoveryLocator> {
        try {
            const auto bytes = engine::decodeBase64(e.payloadBase64);
            if (!bytes)
                return std::nullopt;
            return decodeRecoveryLocatorFromAnchor(*bytes, seedPhrase);
        } catch (...) {
            // A payload that does not open or decode carries no locator to compare.
            return std::nullopt;
        }
    };
    const auto own = locatorOf(entry);
    // Without a locator of its own the entry has nothing to compare, so the answer is false. This
    // includes a payload lacking the single-form tag.
    if (!own)
        return false;
    for (const auto& other : entries) {
        // Skipping equal digests also skips `entry` itself when it is in the list.
        if (other.payloadSHA256 == entry.payloadSHA256 || other.generation != entry.generation ||
            other.status == "supersededByCompactAnchor" || other.status == "obsoleteBundlePruned")
            continue;
        // An entry that is neither confirmed nor broadcast in the journal still counts when its
        // digest is in the wallet's set, so a journal that lags behind the wallet does not hide
        // it. These cheap tests run before the seal is opened.
        if (other.status != "confirmed" && other.status != "broadcasted" && !walletDigests.contains(other.payloadSHA256))
            continue;
        const auto carried = locatorOf(other);
        // Four fields decide, not the whole locator: two anchors pointing to the same bundle match
        // even if other locator fields differ.
        if (carried && carried->generation == own->generation && carried->bundleKey == own->bundleKey &&
            carried->bundleSize == own->bundleSize && carried->bundleHashSHA256 == own->bundleHashSHA256)
            return true;
    }
    return false;
}

} // namespace tess
