/*
 * Keeps the on-disk journal of recovery anchors and moves its entries from one broadcast status to
 * the next. An anchor is first journaled with its payload, then marked as broadcast or due for a
 * retry, then as seen or confirmed; other marks retire it. Each mark reads the file, changes one
 * entry and saves, with nothing cached between calls, so marks on the same file must not overlap
 * or one save would drop the other's change. The remaining functions derive transaction IDs,
 * rebroadcast timing and the bundles and digests to keep from the entries.
 */
#include "engine/recovery/TessellariumRecoveryAnchorJournalFile.h"

#include "core/BackupEngineError.h"
#include "core/TessellariumSeedPhraseWords.h"
#include "core/UUID.h"
#include "engine/model/EngineJSON.h"
#include "engine/restore/AtomicStagedReplace.h"
#include "engine/startup/TessellariumRecoveryGenerations.h"
#include "platform/TimeSource.h"
#include "platform/base/AtomicFile.h"
#include "platform/base/Crypto.h"

#include <algorithm>
#include <cctype>
#include <map>

namespace tess {

namespace {

using Entry = TessellariumRecoveryAnchorJournalEntry;


// Cuts the time to whole seconds, so every time that this code stamps on an entry has no fraction.
std::chrono::system_clock::time_point anchorJournalNow()
{
    return std::chrono::floor<std::chrono::seconds>(tess::now());
}

[[noreturn]] void failAnchorEntryNotFound(const std::string& stage, std::int64_t generation)
{
    throw BackupEngineError::stageFailed(stage, "No journaled recovery anchor exists for generation " +
                                                    std::to_string(generation) + ".");
}

// What sets one transition apart from another: the stage named when the entry is not found, and a
// status that, if the entry already has it, turns the call into a no-op.
struct AnchorTransitionRule {
    std::string stage;
    std::optional<std::string> unchangedStatus;
};

// One read, one change of one entry, one save.
Entry transitionAnchorEntry(std::int64_t generation, const std::optional<std::string>& digest, const std::filesystem::path& file,
                 const AnchorTransitionRule& rule, const std::function<void(Entry&)>& change)
{
    auto journal = readRecoveryAnchorJournal(file);
    const auto index = indexOfRecoveryAnchorJournalEntry(journal.entries, generation, digest);
    if (!index)
        failAnchorEntryNotFound(rule.stage, generation);
    Entry& entry = journal.entries[*index];
    // Leaves before the change, so nothing is written and updatedAt stays as it was. Confirming an
    // entry twice keeps the time and the note of the first confirmation.
    if (rule.unchangedStatus && entry.status == *rule.unchangedStatus)
        return entry;
    change(entry);
    // Keeps updatedAt from falling before createdAt when the clock was set back: created at 100
    // and changed at 90 gives 100.
    entry.updatedAt = std::max(anchorJournalNow(), entry.createdAt);
    // `entry` refers into the journal, so the saved journal holds the change. The caller gets the
    // entry only after the save has succeeded.
    saveRecoveryAnchorJournal(journal, file);
    return entry;
}


} // namespace

TessellariumRecoveryAnchorJournal readRecoveryAnchorJournal(const std::filesystem::path& file)
{
    // No file yet means an empty journal, not an error, so the first mark can start from nothing.
    if (!itemExists(file))
        return {};
    auto journal = decodeTessellariumRecoveryAnchorJournal(readWholeFileBytes(file));
    journal.validate();
    return journal;
}

void saveRecoveryAnchorJournal(const TessellariumRecoveryAnchorJournal& journal, const std::filesystem::path& file)
{
    // Validation runs before the folder or the file is touched, so a throw here leaves the disk as
    // it was.
    journal.validate();
    // A bare file name has an empty parent path, and then there is no folder to create.
    if (file.has_parent_path())
        std::filesystem::create_directories(file.parent_path());
    const auto bytes = encodeTessellariumRecoveryAnchorJournal(journal);
    writeFileAtomically(file, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), 0600);
    // The file is read back, compared byte for byte and decoded once more, so a normal return
    // means that the stored bytes are exactly the encoded ones and can be read as a journal.
    const auto readBack = readWholeFileBytes(file);
    if (readBack != bytes)
        throw BackupEngineError::stageFailed("Recovery anchor journal",
                                             "The recovery anchor retry journal did not persist exactly. Its previous "
                                             "state was preserved.");
    decodeTessellariumRecoveryAnchorJournal(readBack).validate();
}

// Compares decoded contents, not bytes, so a different layout of the same journal passes. The
// order of the entries counts, as it is a vector comparison.
void verifyInstalledRecoveryAnchorJournal(const std::filesystem::path& file, std::int64_t expectedVersion,
                                          const std::vector<Entry>& expectedEntries)
{
    bool matches;
    if (itemExists(file)) {
        auto installed = decodeTessellariumRecoveryAnchorJournal(readWholeFileBytes(file));
        installed.validate();
        matches = installed.version == expectedVersion && installed.entries == expectedEntries;
    } else {
        // A missing file stands for an empty version-1 journal and matches only that.
        matches = expectedVersion == 1 && expectedEntries.empty();
    }
    if (!matches)
        throw BackupEngineError::stageFailed(
            "Recovery Lab anchor import", "The installed recovery-anchor journal did not match the verified "
                                          "archive copy.");
}

void installArchivedRecoveryAnchorJournal(const std::filesystem::path& archived,
                                          const std::filesystem::path& active)
{
    // The archive is decoded and validated before anything is copied. The result is also the
    // reference that the verification callback compares the installed file with.
    auto journal = decodeTessellariumRecoveryAnchorJournal(readWholeFileBytes(archived));
    journal.validate();
    const auto folder = active.parent_path();
    // The copy is made in the destination's own folder under a random name, so two imports do not
    // pick the same one. That folder must already exist, because copy_file creates no directories.
    const auto temporary =
        folder / (".recovery-anchor-import-" + UUID::random().lowercaseUUIDString() + ".json");
    // Uses the non-throwing remove, so a failed cleanup neither hides the real error nor spoils a
    // finished import. A temporary file that is already gone is no error either.
    const auto removeTemporary = [&] {
        std::error_code ignored;
        std::filesystem::remove(temporary, ignored);
    };
    try {
        std::filesystem::copy_file(archived, temporary);
    } catch (...) {
        removeTemporary();
        throw;
    }
    // The exception is held back so that the temporary file is removed on success and on failure
    // alike, and is then thrown again unchanged.
    std::exception_ptr failure;
    try {
        RestoredItemCommitRequest request;
        request.stagedItemURL = temporary;
        request.destinationURL = active;
        request.verification = [&](const std::filesystem::path& file) {
            verifyInstalledRecoveryAnchorJournal(file, journal.version, journal.entries);
        };
        (void)commitRestoredItemAtomically(request);
    } catch (...) {
        failure = std::current_exception();
    }
    removeTemporary();
    if (failure)
        std::rethrow_exception(failure);
}

// With a digest, finds the first entry of the generation with that payload hash, ignoring case.
// Without one, finds the last entry of the generation. For the generations 4, 5, 5, asking for 5
// without a digest gives index 2.
std::optional<std::size_t> indexOfRecoveryAnchorJournalEntry(const std::vector<Entry>& entries, std::int64_t generation,
                                                             const std::optional<std::string>& digest)
{
    if (digest) {
        const std::string wanted = lowercasedPOSIX(*digest);
        for (std::size_t i = 0; i < entries.size(); ++i)
            if (entries[i].generation == generation && lowercasedPOSIX(entries[i].payloadSHA256) == wanted)
                return i;
        return std::nullopt;
    }
    // The index is tested and then lowered, so three entries are visited as 2, 1, 0 and an empty
    // list ends at once without wrapping the unsigned index into the body.
    for (std::size_t i = entries.size(); i-- > 0;)
        if (entries[i].generation == generation)
            return i;
    return std::nullopt;
}

Entry markRecoveryAnchorBroadcastPending(std::span<const std::uint8_t> payload, std::int64_t generation,
                                        const std::filesystem::path& file)
{
    auto journal = readRecoveryAnchorJournal(file);
    const std::string base64 = engine::encodeBase64(payload);
    const std::string digest = crypto::sha256Hex(payload);
    const auto existing = indexOfRecoveryAnchorJournalEntry(journal.entries, generation, digest);
    if (existing) {
        const auto& status = journal.entries[*existing].status;
        // An anchor that is already out is returned untouched, so journaling the same payload
        // again cannot set it back to waiting.
        if (status == "confirmed" || status == "broadcasted")
            return journal.entries[*existing];
    }
    // Looks for an entry, normally of another generation, whose identical payload was already
    // broadcast or confirmed. The new entry then takes over that status and does not wait for a
    // broadcast of its own.
    const Entry* donor = nullptr;
    for (const auto& entry : journal.entries)
        if (lowercasedPOSIX(entry.payloadSHA256) == digest && (entry.status == "confirmed" || entry.status == "broadcasted")) {
            donor = &entry;
            break;
        }
    const auto now = anchorJournalNow();
    Entry entry;
    entry.version = 1;
    entry.generation = generation;
    entry.payloadBase64 = base64;
    entry.payloadSHA256 = digest;
    // Journaling a waiting entry again keeps its age and its retry count: after two failed tries
    // it goes back to journaledForBroadcast with retryCount still 2. The donor's count is used
    // only when there is no entry yet.
    entry.createdAt = existing ? journal.entries[*existing].createdAt : now;
    entry.updatedAt = std::max(now, entry.createdAt);
    entry.status = donor ? donor->status : "journaledForBroadcast";
    entry.retryCount = existing ? journal.entries[*existing].retryCount : donor ? donor->retryCount : 0;
    // The donor's note is taken along because it may hold the transaction ID, which later steps
    // read from this text.
    entry.lastErrorDescription = donor && donor->lastErrorDescription ? donor->lastErrorDescription
                                                                       : std::optional<std::string>(
                                                                             "Anchor helper broadcast is pending.");
    // `donor` points into journal.entries, and push_back may move that storage. Everything needed
    // from the donor must therefore be copied into `entry` before this point.
    if (existing)
        journal.entries[*existing] = entry;
    else
        journal.entries.push_back(entry);
    saveRecoveryAnchorJournal(journal, file);
    return entry;
}

Entry markRecoveryAnchorBroadcast(std::int64_t generation, const std::optional<std::string>& digest,
                                 const std::string& transactionID, const std::filesystem::path& file)
{
    return transitionAnchorEntry(generation, digest, file, {"Recovery anchor broadcast", std::nullopt}, [&](Entry& e) {
        e.status = "broadcasted";
        // The wording is a format, not just a message: recoveryAnchorTransactionSuffix and
        // journaledAnchorTransactionIDs search for "Sia transaction " and take the word after it
        // as the ID.
        e.lastErrorDescription = "Sia transaction " + transactionID;
    });
}

Entry markRecoveryAnchorBroadcastRetry(std::int64_t generation, const std::optional<std::string>& digest,
                                      const std::string& errorDescription, const std::filesystem::path& file)
{
    // No unchanged status is given, because every failed attempt has to raise the count and
    // restart the waiting time. The error text replaces the whole note.
    return transitionAnchorEntry(generation, digest, file, {"Recovery anchor broadcast", std::nullopt}, [&](Entry& e) {
        e.status = "pendingBroadcastRetry";
        e.retryCount += 1;
        e.lastErrorDescription = errorDescription;
    });
}

Entry markRecoveryAnchorConfirmed(std::int64_t generation, const std::optional<std::string>& digest,
                                 const std::filesystem::path& file)
{
    return transitionAnchorEntry(generation, digest, file, {"Recovery anchor confirmation", "confirmed"}, [](Entry& e) {
        // Must be read before the note is overwritten, since the old note is where the transaction
        // ID is kept.
        const auto suffix = recoveryAnchorTransactionSuffix(e);
        e.status = "confirmed";
        e.lastErrorDescription =
            "TSREC1 anchor is confirmed in wallet events and usable for seed-only recovery." + suffix;
    });
}

Entry markRecoveryAnchorSeenInWalletEvents(std::int64_t generation, const std::optional<std::string>& digest,
                                          const std::filesystem::path& file)
{
    // Runs even if the entry is already broadcasted. Each sighting moves updatedAt forward and so
    // starts the wait in isRecoveryAnchorDueForRebroadcast afresh.
    return transitionAnchorEntry(generation, digest, file, {"Recovery anchor wallet reconciliation", std::nullopt}, [](Entry& e) {
        const auto suffix = recoveryAnchorTransactionSuffix(e);
        e.status = "broadcasted";
        e.lastErrorDescription = "TSREC1 anchor is visible in renterd wallet events." + suffix;
    });
}

Entry markRecoveryAnchorMissingFromWallet(std::int64_t generation, const std::string& digest,
                                         const std::filesystem::path& file)
{
    // An entry that already waits for a retry is left alone. Otherwise each wallet check would
    // renew updatedAt, and frequent checks could keep the entry from ever becoming due. The retry
    // count does not rise, as no broadcast was tried.
    return transitionAnchorEntry(generation, digest, file, {"Recovery anchor wallet reconciliation", "pendingBroadcastRetry"},
                      [](Entry& e) {
                          const auto suffix = recoveryAnchorTransactionSuffix(e);
                          e.status = "pendingBroadcastRetry";
                          e.lastErrorDescription = "The retained TSREC1 anchor is no longer visible in confirmed or "
                                                   "pending wallet events and must be rebroadcast." +
                                                   suffix;
                      });
}

Entry markRecoveryAnchorObsoleteBundlePruned(std::int64_t generation, const std::string& digest,
                                            const std::filesystem::path& file)
{
    // With this status the entry is no longer due for a rebroadcast, and
    // removingRedundantRecoveryAnchorEntries may drop it once its generation is not retained.
    return transitionAnchorEntry(generation, digest, file, {"Recovery anchor journal", std::nullopt}, [](Entry& e) {
        e.status = "obsoleteBundlePruned";
        e.lastErrorDescription = "Recovery bundle is outside the retained recovery window, so this old anchor is not "
                                 "retried.";
    });
}

Entry markRecoveryAnchorSupersededByCompactAnchor(std::int64_t generation, const std::string& digest,
                                                 const std::filesystem::path& file)
{
    // Takes the larger payload out of rebroadcasting while its entry stays in the journal. The
    // digest is required here, since one generation can have several entries and only the replaced
    // one may change.
    return transitionAnchorEntry(generation, digest, file, {"Recovery anchor journal", std::nullopt}, [](Entry& e) {
        e.status = "supersededByCompactAnchor";
        e.lastErrorDescription = "A smaller complete TSREC1 anchor group superseded this larger anchor payload.";
    });
}

// Pulls the transaction ID out of a note and returns it as a sentence to append to the next note,
// so the ID survives a change of wording. A note without a usable ID gives an empty string, and
// the new note then simply ends earlier.
std::string recoveryAnchorTransactionSuffix(const Entry& entry)
{
    static constexpr std::string_view kMarker = "Sia transaction ";
    if (!entry.lastErrorDescription)
        return {};
    const auto& note = *entry.lastErrorDescription;
    const auto at = note.find(kMarker);
    if (at == std::string::npos)
        return {};
    std::string rest = note.substr(at + kMarker.size());
    const auto start = rest.find_first_not_of(' ');
    if (start == std::string::npos)
        return {};
    rest = rest.substr(start, rest.find(' ', start) == std::string::npos ? std::string::npos : rest.find(' ', start) - start);
    // The sentence built below ends in a full stop, so a note that was already rewritten yields
    // the ID with that stop attached. Without the trim the 64-character test would fail and the ID
    // would be lost at the second transition.
    const auto trimmed = [&] {
        const auto first = rest.find_first_not_of(".,;:");
        if (first == std::string::npos)
            return std::string();
        const auto last = rest.find_last_not_of(".,;:");
        return rest.substr(first, last - first + 1);
    }();
    // Only 64 hex digits pass, so an ordinary word that happens to follow the marker is not
    // carried on as an ID.
    const bool hex64 = trimmed.size() == 64 && std::all_of(trimmed.begin(), trimmed.end(), [](char c) {
                           return std::isxdigit(static_cast<unsigned char>(c)) != 0;
                       });
    return hex64 ? " Sia transaction " + trimmed + "." : std::string();
}

bool isRecoveryAnchorAwaitingBroadcast(const Entry& entry)
{
    return entry.status == "journaledForBroadcast" || entry.status == "pendingBroadcastRetry";
}

bool isRecoveryAnchorDueForRebroadcast(const Entry& entry, std::chrono::system_clock::time_point now,
                                       double intervalSeconds)
{
    // Anchors already broadcast are included, because they may still be unconfirmed. Confirmed and
    // retired ones never become due.
    if (!isRecoveryAnchorAwaitingBroadcast(entry) && entry.status != "broadcasted")
        return false;
    const double age = std::chrono::duration<double>(now - entry.updatedAt).count();
    // With an interval of 600, an entry changed 599 seconds ago is not due and one changed 600
    // seconds ago is. A negative interval counts as 0, and an updatedAt in the future gives a
    // negative age, which is never due.
    return age >= std::max(intervalSeconds, 0.0);
}

std::vector<std::string> journaledAnchorTransactionIDs(const std::vector<Entry>& entries)
{
    static constexpr std::string_view kMarker = "Sia transaction ";
    // Several entries can name the same transaction, as when chunks travel together. The set drops
    // equal strings and returns the rest sorted.
    std::set<std::string> ids;
    for (const auto& entry : entries) {
        if (!entry.lastErrorDescription)
            continue;
        const auto at = entry.lastErrorDescription->find(kMarker);
        if (at == std::string::npos)
            continue;
        std::string rest = entry.lastErrorDescription->substr(at + kMarker.size());
        const auto start = rest.find_first_not_of(' ');
        if (start == std::string::npos)
            continue;
        const auto end = rest.find(' ', start);
        ids.insert(rest.substr(start, end == std::string::npos ? std::string::npos : end - start));
    }
    return {ids.begin(), ids.end()};
}

// True only if the entries are exactly the given payloads, one entry for each and in any order. An
// entry of another generation, an empty side or a generation below 1 gives false.
bool anchorJournalEntriesMatchPayloads(std::int64_t generation, const std::vector<std::vector<std::uint8_t>>& payloads,
                                       const std::vector<Entry>& entries)
{
    if (generation < 1 || payloads.empty() || entries.empty())
        return false;
    std::vector<std::string> payloadDigests;
    for (const auto& payload : payloads)
        payloadDigests.push_back(crypto::sha256Hex(payload));
    std::vector<std::string> entryDigests;
    for (const auto& entry : entries) {
        if (entry.generation != generation)
            return false;
        entryDigests.push_back(lowercasedPOSIX(entry.payloadSHA256));
    }
    std::sort(payloadDigests.begin(), payloadDigests.end());
    std::sort(entryDigests.begin(), entryDigests.end());
    // After sorting, equal digests are neighbours, so adjacent_find detects a repeated payload.
    // Payloads A, B match entries B, A, while A, A against A, A is refused.
    return std::adjacent_find(payloadDigests.begin(), payloadDigests.end()) == payloadDigests.end() &&
           payloadDigests == entryDigests;
}

std::optional<std::vector<Entry>>
confirmRecoveryAnchorGeneration(const std::set<std::string>& seenDigests, const std::set<std::string>& requiredDigests,
                                std::int64_t generation, const std::filesystem::path& file,
                                const std::vector<std::string>& transactionIDs,
                                const std::function<void(const std::string&)>& log)
{
    std::set<std::string> seen;
    for (const auto& digest : seenDigests)
        seen.insert(lowercasedPOSIX(digest));
    // All required digests must have been seen before any entry is touched. If two of three chunks
    // are visible, the result is none and the journal stays as it was.
    for (const auto& digest : requiredDigests)
        if (!seen.contains(lowercasedPOSIX(digest)))
            return std::nullopt;
    std::vector<Entry> confirmed;
    // Each mark saves the file on its own, so an error part way leaves the earlier entries
    // confirmed. Calling again is harmless for those, since a confirmed entry is not changed. With
    // no required digests the result is an empty list, not none.
    for (const auto& digest : requiredDigests)
        confirmed.push_back(markRecoveryAnchorConfirmed(generation, digest, file));
    std::string ids;
    for (const auto& id : transactionIDs)
        ids += (ids.empty() ? "" : ", ") + id;
    if (log)
        log("ZIRE Recovery anchor generation " + std::to_string(generation) + " confirmed as Sia transaction(s) " +
            (ids.empty() ? std::string("existing journaled transaction(s)") : ids) +
            "; seed-only recovery is now discoverable from chain-visible wallet events.");
    return confirmed;
}

// The first value holds the confirmed digests of the newest generations, or none if they can't be
// determined. The second holds the digests of the newest generation while it is not yet fully
// confirmed.
std::pair<std::optional<std::set<std::string>>, std::set<std::string>>
recoveryProtectionAnchorDigests(const std::vector<std::string>& bundleKeysNewestFirst, const std::vector<Entry>& entries,
                                std::int64_t keepCount)
{
    if (entries.empty())
        return {std::nullopt, {}};
    auto confirmed = confirmedAnchorDigestsOfNewestGenerations(bundleKeysNewestFirst, entries, keepCount);
    if (!confirmed)
        return {std::nullopt, {}};
    // Takes the highest generation that can be read from a key instead of relying on the first
    // key, which may not parse.
    std::optional<std::int64_t> newest;
    for (const auto& key : bundleKeysNewestFirst)
        if (const auto g = recoveryGenerationFromBundleKey(key))
            newest = std::max(newest.value_or(*g), *g);
    if (!newest)
        return {confirmed, {}};
    std::set<std::string> pending;
    // A generation counts as a whole: if one of its three live chunks is unconfirmed, all three
    // digests are returned as pending, the confirmed ones too. If the newest generation has no
    // live entry, the set is empty.
    bool allConfirmed = true;
    for (const auto& entry : entries)
        if (entry.generation == *newest && isLiveRecoveryAnchorJournalEntry(entry)) {
            pending.insert(lowercasedPOSIX(entry.payloadSHA256));
            allConfirmed = allConfirmed && entry.status == "confirmed";
        }
    return {confirmed, allConfirmed ? std::set<std::string>{} : pending};
}

std::vector<std::string> retainedRecoveryBundleKeys(const std::vector<std::string>& bundleKeysNewestFirst,
                                                    const std::vector<Entry>& entries, std::int64_t keepCount)
{
    // Besides answering a request for nothing, this keeps the stop test below valid: the list
    // grows one key at a time and could step past a limit of 0 without ever equalling it.
    if (keepCount < 1)
        return {};
    std::map<std::int64_t, bool> fullyConfirmed;
    for (const auto& entry : entries)
        if (isLiveRecoveryAnchorJournalEntry(entry)) {
            // Starts at true and is lowered by the first live entry that is not confirmed.
            // Generation 7 with one confirmed and one broadcasted chunk ends as false.
            auto [it, inserted] = fullyConfirmed.try_emplace(entry.generation, true);
            it->second = it->second && entry.status == "confirmed";
        }
    std::vector<std::string> kept;
    for (const auto& key : bundleKeysNewestFirst) {
        const auto generation = recoveryGenerationFromBundleKey(key);
        if (!generation)
            continue;
        const auto it = fullyConfirmed.find(*generation);
        // A generation without live entries is not in the map and is passed over like an
        // unconfirmed one. Passed keys do not use up the limit: for generations 9, 8, 7, 6 with 8
        // unconfirmed and keepCount 2, the bundles of 9 and 7 are kept.
        if (it != fullyConfirmed.end() && it->second)
            kept.push_back(key);
        if (static_cast<std::int64_t>(kept.size()) == keepCount)
            break;
    }
    return kept;
}

// Works on a copy and writes nothing; the caller has to save the result for it to take effect.
TessellariumRecoveryAnchorJournal removingRedundantRecoveryAnchorEntries(const TessellariumRecoveryAnchorJournal& journal,
                                                                        const std::set<std::int64_t>& retainedGenerations)
{
    // An empty set is taken as "retention unknown", not as "retain nothing"; otherwise every
    // confirmed entry would be dropped.
    if (retainedGenerations.empty())
        return journal;
    TessellariumRecoveryAnchorJournal result{journal.version, {}};
    // Entries outside the retained generations stay while their broadcast is still under way.
    // Confirmed, pruned and superseded ones are left out, and the order of the rest is kept, which
    // lookups without a digest depend on.
    for (const auto& entry : journal.entries)
        if (retainedGenerations.contains(entry.generation) || entry.status == "journaledForBroadcast" ||
            entry.status == "pendingBroadcastRetry" || entry.status == "broadcasted")
            result.entries.push_back(entry);
    result.validate();
    return result;
}

} // namespace tess
