/*
 * Works out which stored objects the retained recovery bundles need and throws a refusal when the
 * evidence for destructive cleanup falls short. One path turns a bundle's records into key sets by
 * bucket, merges the sets of several bundles, and then demands at least one retained generation.
 * The other path compares the anchor journal with wallet payloads, matching the two by SHA-256
 * digest. Nothing is kept between calls. The wording of a refusal matters beyond its reader, since
 * isDeferrableRecoveryProtectionFailure searches it to tell a wait from a lasting block.
 */
#include "engine/recovery/TessellariumRecoveryCleanupSafety.h"

#include "core/BackupEngineError.h"
#include "core/TessellariumSeedPhraseWords.h"
#include "engine/recovery/TessellariumRecoveryAnchorChunk.h"
#include "engine/recovery/TessellariumRecoveryAnchorJournalFile.h"
#include "engine/recovery/TessellariumRecoveryAnchorPayloadSet.h"
#include "engine/startup/TessellariumRecoveryGenerations.h"
#include "platform/base/Crypto.h"
#include "renterd/objects/RenterdStagedData.h"

#include <algorithm>
#include <tuple>

namespace tess {

namespace {

// Refusals need this exact stage title: isDeferrableRecoveryProtectionFailure compares it before
// it looks at the message, and answers false for any other title.
BackupEngineError cleanupRefusal(const std::string& message)
{
    return BackupEngineError::stageFailed(kRecoveryCleanupSafetyStage, message);
}

bool containsIgnoringCase(const std::string& text, const std::string& part)
{
    return lowercasedPOSIX(text).find(lowercasedPOSIX(part)) != std::string::npos;
}

} // namespace

TessellariumRecoveryProtectedObjectKeys
retainedBundleProtectedObjectKeys(const std::string& bundleKey, std::int64_t generation,
                                  const std::vector<TessellariumRecoveryObjectMetadataRecord>& records)
{
    const std::string bundle = trimmedRenterdObjectKey(bundleKey);
    // The test follows the trimming, so a key that is nothing but outer slashes counts as empty
    // too.
    if (bundle.empty())
        throw cleanupRefusal("A retained recovery bundle has an empty object key.");
    TessellariumRecoveryProtectedObjectKeys keys;
    // The bundle is protected beside the objects its records name, so a bundle with no records
    // still yields one backup key and one generation.
    keys.backupObjectKeys.insert(bundle);
    keys.retainedGenerations.insert(generation);
    const std::string number = std::to_string(generation);
    for (const auto& record : records) {
        const std::string key = trimmedRenterdObjectKey(record.key.str());
        if (key.empty())
            throw cleanupRefusal("Recovery generation " + number + " contains an empty object key.");
        // An unknown bucket ends the whole call instead of being passed over: a skipped record
        // would leave its object out of the protected sets without anyone noticing.
        if (record.bucket == "tessellarium")
            keys.backupObjectKeys.insert(key);
        else if (record.bucket == "tessellarium-warped")
            keys.warpObjectKeys.insert(key);
        else
            throw cleanupRefusal("Recovery generation " + number + " references unsupported bucket " + record.bucket + ".");
    }
    return keys;
}

TessellariumRecoveryProtectedObjectKeys
mergeRecoveryProtectedObjectKeys(const std::vector<TessellariumRetainedRecoveryBundleEvidence>& evidence)
{
    // The members are sets, so an object shared by two bundles is held once. No evidence gives
    // empty sets, which requireRetainedRecoveryProtection then refuses.
    TessellariumRecoveryProtectedObjectKeys merged;
    for (const auto& bundle : evidence) {
        const auto& keys = bundle.protectedObjectKeys;
        merged.backupObjectKeys.insert(keys.backupObjectKeys.begin(), keys.backupObjectKeys.end());
        merged.warpObjectKeys.insert(keys.warpObjectKeys.begin(), keys.warpObjectKeys.end());
        merged.retainedGenerations.insert(keys.retainedGenerations.begin(), keys.retainedGenerations.end());
    }
    return merged;
}

std::string anchorPayloadFingerprint(const std::vector<std::vector<std::uint8_t>>& payloads)
{
    std::vector<std::string> digests;
    digests.reserve(payloads.size());
    for (const auto& payload : payloads)
        digests.push_back(crypto::sha256Hex(payload));
    // Sorting removes the payload order from the result, but repeats stay: the digests b, a, a are
    // joined as "a|a|b", so a payload held twice gives another fingerprint than the same payload
    // held once.
    std::sort(digests.begin(), digests.end());
    std::string joined;
    for (const auto& digest : digests)
        joined += (joined.empty() ? "" : "|") + digest;
    return crypto::sha256Hex(crypto::bytesOf(joined));
}

std::optional<std::int64_t>
anotherComputersRecoveryGeneration(const std::vector<std::vector<std::uint8_t>>& walletPayloads,
                                   const std::vector<TessellariumRecoveryAnchorJournalEntry>& entries,
                                   const std::string& seed)
{
    if (entries.empty())
        return std::nullopt;
    // Entries of any status count here, both for the oldest generation and for the digests.
    // Starting from the first entry is possible because an empty journal has already returned.
    std::int64_t oldestOwn = entries.front().generation;
    std::set<std::string> ownDigests;
    for (const auto& entry : entries) {
        oldestOwn = std::min(oldestOwn, entry.generation);
        ownDigests.insert(lowercasedPOSIX(entry.payloadSHA256));
    }
    const auto isOwn = [&](const std::vector<std::uint8_t>& payload) {
        return ownDigests.count(crypto::sha256Hex(payload)) > 0;
    };
    // With 5 as the oldest journaled generation and anchors of generations 4, 7 and 9, where 9 is
    // in the journal, 4 is too old, 7 is kept and 9 is recognised as this computer's own, so the
    // answer is 7.
    std::optional<std::int64_t> newest;
    for (const auto& assembled : reassembleAnchorPayloads(walletPayloads)) {
        std::int64_t generation = 0;
        try {
            generation = decodeRecoveryLocatorFromAnchor(assembled.payload, seed).generation;
        } catch (const std::exception&) {
            continue; // sealed under another seed, or no anchor of this program
        }
        // The cheap comparison comes first: an anchor that could not raise the answer is dropped
        // before its chunks are gathered and hashed.
        if (generation <= oldestOwn || (newest && generation <= *newest))
            continue;
        // A chunked anchor is journaled chunk by chunk: it is this computer's when one of its chunks is.
        const auto carried = anchorPayloadsOfLocator(walletPayloads, assembled.payload, generation);
        if (isOwn(assembled.payload) || std::any_of(carried.begin(), carried.end(), isOwn))
            continue;
        newest = generation;
    }
    return newest;
}

std::vector<TessellariumRecoveryAnchorJournalEntry>
journalEntriesConfirmedByWallet(const std::vector<TessellariumRecoveryAnchorJournalEntry>& entries,
                                const std::set<std::string>& confirmedPayloadDigests)
{
    // Digests are compared as text, so both sides are lowered first; otherwise a digest written in
    // capitals would never match.
    std::set<std::string> confirmed;
    for (const auto& digest : confirmedPayloadDigests)
        confirmed.insert(lowercasedPOSIX(digest));
    std::vector<TessellariumRecoveryAnchorJournalEntry> kept;
    // Entries already marked confirmed are left out, so a wallet that shows nothing new gives an
    // empty list.
    for (const auto& entry : entries)
        if (isLiveRecoveryAnchorJournalEntry(entry) && entry.status != "confirmed" &&
            confirmed.contains(lowercasedPOSIX(entry.payloadSHA256)))
            kept.push_back(entry);
    // Entries equal in both generation and digest keep their journal order, because the sort is
    // stable.
    std::stable_sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) {
        return std::tie(a.generation, a.payloadSHA256) < std::tie(b.generation, b.payloadSHA256);
    });
    return kept;
}

std::vector<std::vector<std::uint8_t>>
checkRecoveryCleanupAnchorEvidence(const std::vector<std::string>& bundleKeysNewestFirst,
                                   const std::vector<TessellariumRecoveryAnchorJournalEntry>& entries,
                                   std::optional<std::int64_t> protectedGeneration,
                                   std::vector<std::vector<std::uint8_t>> confirmedWalletPayloads)
{
    // This refusal carries the "will retry after confirmation" phrase and so counts as deferrable.
    // The one further down lacks it and counts as a lasting block.
    if (const auto newer = newestUnconfirmedAnchorGenerationAbove(entries, protectedGeneration))
        throw cleanupRefusal("Newer recovery generation " + std::to_string(*newer) +
                             " is still awaiting confirmation; destructive cleanup will retry after confirmation.");
    const auto required = confirmedAnchorDigestsOfNewestGenerations(bundleKeysNewestFirst, entries, 2);
    if (required) {
        std::set<std::string> present;
        for (const auto& payload : confirmedWalletPayloads)
            present.insert(crypto::sha256Hex(payload));
        // One absent digest is enough to refuse. Extra wallet payloads that the journal does not
        // ask for do no harm.
        for (const auto& digest : *required)
            if (!present.contains(lowercasedPOSIX(digest)))
                throw cleanupRefusal("Confirmed wallet history is missing a required recovery checkpoint record; "
                                     "destructive cleanup remains blocked.");
    }
    return confirmedWalletPayloads;
}

bool isDeferrableRecoveryProtectionFailure(const std::exception_ptr& failure, const std::filesystem::path& journalURL)
{
    // Rethrowing is how the type behind an exception_ptr is found. The pointer must hold an
    // exception, since rethrowing a null one is undefined.
    try {
        std::rethrow_exception(failure);
    } catch (const BackupEngineError& error) {
        if (error.kind() != BackupEngineError::Kind::stageFailed || error.stageTitle() != kRecoveryCleanupSafetyStage)
            return false;
        // The phrase must stay word for word, capitals aside, in
        // checkRecoveryCleanupAnchorEvidence and kNoRetainedRecoveryProtectionMessage; rewording
        // it in one place would turn a wait into a failure.
        if (containsIgnoringCase(error.message(), "destructive cleanup will retry after confirmation"))
            return true;
        if (!containsIgnoringCase(error.message(), "none could be independently authenticated"))
            return false;
        // A bundle that could not be authenticated is worth waiting for only while an anchor may
        // still be confirmed, so the journal is read at this moment rather than taken from the
        // caller.
        try {
            const auto journal = readRecoveryAnchorJournal(journalURL);
            return std::any_of(journal.entries.begin(), journal.entries.end(), [](const auto& entry) {
                return isLiveRecoveryAnchorJournalEntry(entry) && entry.status != "confirmed";
            });
        } catch (const std::exception&) {
            return false;
        }
    } catch (...) {
        return false;
    }
}

void requireRetainedRecoveryProtection(const TessellariumRecoveryProtectedObjectKeys& protection)
{
    // Generations are tested rather than keys because retainedBundleProtectedObjectKeys adds one
    // for the bundle it is given, whatever its records hold.
    if (protection.retainedGenerations.empty())
        throw BackupEngineError::stageFailed(kRecoveryCleanupSafetyStage,
                                             kNoRetainedRecoveryProtectionMessage);
}

} // namespace tess
