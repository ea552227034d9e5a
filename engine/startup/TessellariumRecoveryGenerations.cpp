/*
 * Reads generation numbers out of recovery bundle keys and judges anchor journal entries by
 * generation and status. The key parser and the test for live entries are the base the other
 * functions build on: grouping and filtering by them shows which generations are confirmed or
 * still waiting. One function checks a set of active anchors before a checkpoint is reused and
 * throws at the first rule broken. The archive probe is the one that touches the disk, and it
 * reports any trouble as false.
 */
#include "engine/startup/TessellariumRecoveryGenerations.h"

#include "core/BackupEngineError.h"
#include "engine/restore/BackupEngineSharedUtilities.h"
#include "engine/startup/BackupEngineMessageClassification.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace tess {

namespace {

constexpr std::string_view kGenerationMarker = "generation-";

// Digests that differ just in letter case or surrounding whitespace become equal, which the
// duplicate check below depends on.
std::string trimmedLowercaseDigest(const std::string& digest)
{
    return lowercasedText(trimmedWhitespaceAndNewlines(digest));
}

} // namespace

std::map<std::int64_t, std::vector<TessellariumRecoveryAnchorJournalEntry>>
groupAnchorJournalEntriesByGeneration(const std::vector<TessellariumRecoveryAnchorJournalEntry>& entries)
{
    std::map<std::int64_t, std::vector<TessellariumRecoveryAnchorJournalEntry>> groups;
    for (const auto& entry : entries)
        groups[entry.generation].push_back(entry);
    return groups;
}

std::optional<std::int64_t> recoveryGenerationFromBundleKey(std::string_view key)
{
    const auto marker = key.find(kGenerationMarker);
    if (marker == std::string_view::npos)
        return std::nullopt;
    std::string rest(key.substr(marker + kGenerationMarker.size()));
    // The search starts over after each removal, so a ".tsr" that forms when the rest closes up
    // goes too: "7.t.tsrsr" becomes "7.tsr" and then "7".
    for (auto found = rest.find(".tsr"); found != std::string::npos; found = rest.find(".tsr"))
        rest.erase(found, 4);
    std::string_view digits = rest;
    bool negative = false;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    // One sign has been taken off by now, so a second one, as in "--5", fails here, as does any
    // other text left after the number.
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    // Parsed with its sign so that the most negative value still fits.
    const std::string signedText = (negative ? "-" : "") + std::string(digits);
    std::int64_t value = 0;
    // from_chars accepts no leading plus, which is why the sign was taken off and just a minus put
    // back. A number beyond 64 bits reports an error and gives no generation.
    const auto [end, error] = std::from_chars(signedText.data(), signedText.data() + signedText.size(), value);
    if (error != std::errc() || end != signedText.data() + signedText.size())
        return std::nullopt;
    return value;
}

std::vector<std::int64_t> recoveryGenerationsFromBundleKeys(const std::vector<std::string>& keys)
{
    std::vector<std::int64_t> generations;
    // Keys without a generation are skipped, so the result can be shorter than the list and
    // positions do not match. Repeated generations stay.
    for (const auto& key : keys)
        if (const auto generation = recoveryGenerationFromBundleKey(key))
            generations.push_back(*generation);
    return generations;
}

bool isLiveRecoveryAnchorJournalEntry(const TessellariumRecoveryAnchorJournalEntry& entry)
{
    // Two statuses retire an entry; any other text, even an unfamiliar one, counts as live.
    return entry.status != "supersededByCompactAnchor" && entry.status != "obsoleteBundlePruned";
}

std::optional<std::int64_t>
newestUnconfirmedAnchorGenerationAbove(const std::vector<TessellariumRecoveryAnchorJournalEntry>& entries,
                                       std::optional<std::int64_t> confirmedGeneration)
{
    // With nothing confirmed there is no level to compare with, so the answer is none instead of
    // the newest generation overall.
    if (!confirmedGeneration)
        return std::nullopt;
    std::optional<std::int64_t> newest;
    // With 5 confirmed and entries 4 pending, 6 confirmed and 7 pending, the result is 7: 4 is too
    // old and 6 needs no more waiting.
    for (const auto& entry : entries)
        if (isLiveRecoveryAnchorJournalEntry(entry) && entry.status != "confirmed" &&
            entry.generation > *confirmedGeneration)
            newest = std::max(newest.value_or(entry.generation), entry.generation);
    return newest;
}

std::optional<std::set<std::string>>
confirmedAnchorDigestsOfNewestGenerations(const std::vector<std::string>& bundleKeys,
                                          const std::vector<TessellariumRecoveryAnchorJournalEntry>& entries,
                                          std::int64_t keepCount)
{
    std::set<std::string> result;
    // An empty set means there is nothing to collect, which callers can tell apart from the
    // missing value returned for a mismatch.
    if (keepCount < 1 || bundleKeys.empty())
        return result;
    const auto groups = groupAnchorJournalEntriesByGeneration(entries);
    std::set<std::int64_t> seen;
    std::int64_t accepted = 0;
    for (const auto& key : bundleKeys) {
        const auto generation = recoveryGenerationFromBundleKey(key);
        // A key without a generation, a second key for the same generation or a generation unknown
        // to the journal voids the whole answer, including digests already gathered. Keys after
        // the point where enough generations were found are not checked.
        if (!generation || seen.contains(*generation) || !groups.contains(*generation))
            return std::nullopt;
        seen.insert(*generation);
        std::vector<const TessellariumRecoveryAnchorJournalEntry*> live;
        for (const auto& entry : groups.at(*generation))
            if (isLiveRecoveryAnchorJournalEntry(entry))
                live.push_back(&entry);
        // A generation that is retired or partly unconfirmed is passed over and does not count.
        // With keepCount 2 and keys for 9, 8 and 7, where 9 is still pending, the digests come
        // from 8 and 7.
        if (live.empty() || std::any_of(live.begin(), live.end(), [](const auto* e) { return e->status != "confirmed"; }))
            continue;
        for (const auto* entry : live)
            result.insert(lowercasedText(entry->payloadSHA256));
        if (++accepted >= keepCount)
            return result;
    }
    // Reached when the keys run out first, so the set may cover fewer than keepCount generations.
    return result;
}

std::vector<std::string>
validateActiveAnchorsForCheckpointReuse(std::int64_t expected, std::int64_t decoded,
                                        const std::vector<TessellariumRecoveryAnchorJournalEntry>& activeEntries)
{
    const auto fail = [](const std::string& message) {
        return BackupEngineError::stageFailed("Durable recovery checkpoint reuse", message);
    };
    const auto b = std::to_string(decoded);
    if (decoded < 1)
        throw fail("The decoded recovery generation is invalid.");
    // Both numbers must be positive and equal; a newer decoded generation is refused just like an
    // older one.
    if (expected <= 0 || expected != decoded)
        throw fail("Expected confirmed generation " + std::to_string(expected) +
                   ", but current state resolves to generation " + b + ".");
    if (activeEntries.empty())
        throw fail("Generation " + b + " has no active recovery anchors.");
    if (std::any_of(activeEntries.begin(), activeEntries.end(), [decoded](const auto& e) { return e.generation != decoded; }))
        throw fail("Active recovery anchors span more than generation " + b + ".");
    // Being broadcast is enough at this point, confirmation is not required. Any other status,
    // retired ones included, is refused.
    if (std::any_of(activeEntries.begin(), activeEntries.end(),
                    [](const auto& e) { return e.status != "confirmed" && e.status != "broadcasted"; }))
        throw fail("Every active anchor for generation " + b + " must already be broadcast.");
    std::vector<std::string> digests;
    for (const auto& entry : activeEntries) {
        // Cleaned up before the check, so an upper-case digest passes and is returned in lower
        // case.
        auto digest = trimmedLowercaseDigest(entry.payloadSHA256);
        if (!isLowercaseSHA256Hex(digest))
            throw fail("Generation " + b + " has an invalid anchor payload identity.");
        digests.push_back(std::move(digest));
    }
    // adjacent_find compares neighbours, so duplicates are found just because the list is sorted
    // first. Sorting also makes the result independent of the order of the entries.
    std::sort(digests.begin(), digests.end());
    if (std::adjacent_find(digests.begin(), digests.end()) != digests.end())
        throw fail("Generation " + b + " has duplicate active anchor payload identities.");
    return digests;
}

bool isLowercaseSHA256Hex(std::string_view text)
{
    // 64 hex digits stand for the 32 bytes of a SHA-256 digest.
    return text.size() == 64 && !containsNonLowercaseHexCharacter(text);
}

bool archiveHasConfirmedRecoveryAnchor(const TessellariumRecoveryLabArchiveManifest& archive)
{
    try {
        const auto file = std::filesystem::path(archive.archivePath) / "BackupEngine" / "RecoveryAnchorJournal.json";
        std::ifstream stream(file, std::ios::binary);
        if (!stream)
            return false;
        // With exceptions turned off, broken JSON gives a discarded value, which is not an object
        // and so ends in false.
        const auto root = nlohmann::json::parse(stream, nullptr, false);
        if (!root.is_object())
            return false;
        const auto entries = root.find("entries");
        if (entries == root.end() || !entries->is_array())
            return false;
        // A single entry that is not an object disqualifies the whole journal, even if another one
        // is confirmed. An empty list passes here and then gives false below.
        if (!std::all_of(entries->begin(), entries->end(), [](const auto& e) { return e.is_object(); }))
            return false;
        return std::any_of(entries->begin(), entries->end(), [](const auto& e) {
            const auto status = e.find("status");
            return status != e.end() && status->is_string() && status->template get<std::string>() == "confirmed";
        });
    } catch (...) {
        return false;
    }
}

} // namespace tess
